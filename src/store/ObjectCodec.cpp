// Object codec: packs db_obj records for pages and unpacks them. Packing sorts the fields by
// name id and writes differences; unpacking trusts nothing but the announced byte count.
#include "store/ObjectCodec.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/KIErrors.h"
#include "base/KILog.h"
#include "common/streams/VInt.h"
#include "store/TraceProbes.h"

namespace {

// Field records and packed data are unaligned, so values are copied out instead of read through a
// cast pointer.
template <typename T>
T load(const uint8_t *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <typename T>
void put(uint8_t *p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// Size in bytes of one element of a fixed-size type; 0 for the variable ones.
constexpr uint8_t kElementSize[16] = {1, 1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 0, 8, 0, 0, 4};

struct TagMapping {
    uint16_t flag;
    uint8_t extra;
};
// Each field flag here has its own bit in the tag's high byte, so the mapping works in both
// directions. DB_FIELD_UNIQUED and DB_FIELD_BOOLEAN are absent because the tag's type byte
// expresses them, as 15 and 0.
constexpr TagMapping kTagMap[] = {
    {0x80, 0x01}, {0x20, 0x02},  {0x08, 0x04},  {0x100, 0x08},
    {0x04, 0x10}, {0x800, 0x20}, {0x200, 0x40}, {0x1000, 0x80},
};

// Tag of a name id from table 0: (0, 0) for the two invalid ids and for unknown ids.
uint16_t tag_for_name_id(StoreTables *store, uint32_t nameId) {
    // Bit 31 is not part of the id. The two values refused next are kDBIdAbsent and kDBIdFailed
    // without that bit.
    const uint32_t id = nameId & 0x7FFFFFFF;
    if (id == 0x7FFFFFFE || id == 0x7FFFFFFF) return 0;
    const uint8_t *entry = store->entry_for_id(kDBTableFieldNames, id);
    if (entry == nullptr) {
        if (store->lenient()) store->note_bad_id();
        return 0;
    }
    // A table-0 entry holds its 4-byte id first and the 16-bit tag after it.
    return load<uint16_t>(entry + 4);
}

// One field queued for sorting. The type is the tag's type, so a boolean is 0 and a uniqued string
// 15, whatever the record says. The pointer leads into the source object, which must stay
// unchanged until packing ends.
struct PackedField {
    uint32_t name_id;
    uint8_t extras;
    uint8_t type;
    const db_field *field;
};

// The key of a value for tables 2 and 3: varint length, then the bytes.
uint32_t unique_value(StoreTables *store, int table, const uint8_t *value, uint32_t len,
                      bool create) {
    // The bound keeps the 32-bit key length from overflowing. Keys up to 2048 bytes are built on
    // the stack and longer ones on the heap, where they are freed once data_id has returned.
    if (len >= kDBObjMaxSize) return kDBIdFailed;
    uint8_t small[2048];
    const size_t keyLen = ldb_sizeVInt32(len) + len;
    uint8_t *key = keyLen <= sizeof small ? small : static_cast<uint8_t *>(std::malloc(keyLen));
    if (key == nullptr) return kDBIdFailed;
    const size_t at = ldb_writeVInt32(key, 0, len);
    std::memcpy(key + at, value, len);
    const uint32_t id = store->data_id(table, key, static_cast<uint32_t>(keyLen), create);
    if (key != small) std::free(key);
    return id;
}

// Table 4 key: varint of (name id varint + value length), the name id varint, the value.
uint32_t unique_localized_value(StoreTables *store, uint32_t nameId, const uint8_t *value,
                                uint32_t len, bool create) {
    // The name id is part of the key, so equal values under different names get separate entries.
    // With one-byte varints, a name id and 8 value bytes give an inner length of 9 and a key of 10
    // bytes. Inflater::copy_uniqued takes the name id off again.
    if (len >= kDBObjMaxSize) return kDBIdFailed;
    const uint32_t inner = static_cast<uint32_t>(ldb_sizeVInt32(nameId)) + len;
    const size_t keyLen = ldb_sizeVInt32(inner) + inner;
    uint8_t small[2048];
    uint8_t *key = keyLen <= sizeof small ? small : static_cast<uint8_t *>(std::malloc(keyLen));
    if (key == nullptr) return kDBIdFailed;
    size_t at = ldb_writeVInt32(key, 0, inner);
    at = ldb_writeVInt32(key, at, nameId);
    std::memcpy(key + at, value, len);
    const uint32_t id =
        store->data_id(kDBTableLocalizedValues, key, static_cast<uint32_t>(keyLen), create);
    if (key != small) std::free(key);
    return id;
}

// Zero is refused as well, because readers treat a zero id as damage.
bool id_usable(uint32_t id) { return id != kDBIdAbsent && id != kDBIdFailed && id != 0; }

// Writes the value of one field as its tag says. 0, kErrInvalid or kErrNoSpace.
int write_value(StoreTables *store, uint8_t *out, size_t *offset, const PackedField &pf) {
    // The caller has already written the length where has_length asks for one. The offset is
    // passed back only on success, so after an error the buffer content must be dropped.
    const db_field *f = pf.field;
    const uint8_t *v = db_field_data(f);
    const uint32_t len = f->data_len;
    size_t o = *offset;
    // Numeric elements become one varint each, while the length written before them counts bytes
    // in memory. Three 32-bit values are announced as 12 and followed by three varints; the reader
    // steps through the 12 bytes by element size.
    if ((pf.extras & 0x03) == LDB_EXTRA_ARRAY) {
        switch (pf.type) {
            case 3:
            case 4:
                // A partial last element would make the loop read past the value.
                if (len % 2) return ki::kErrInvalid;
                for (uint32_t i = 0; i < len; i += 2)
                    o = ldb_writeVInt32(out, o, load<uint16_t>(v + i));
                break;
            case 5:
            case 6:
                if (len % 4) return ki::kErrInvalid;
                for (uint32_t i = 0; i < len; i += 4)
                    o = ldb_writeVInt32(out, o, load<uint32_t>(v + i));
                break;
            case 7:
            case 8:
                if (len % 8) return ki::kErrInvalid;
                for (uint32_t i = 0; i < len; i += 8)
                    o = ldb_writeVInt64(out, o, load<uint64_t>(v + i));
                break;
            case 15: {
                // A uniqued string array packs to one id, with the whole list of ids kept as a
                // single value in the table. No length precedes it.
                const uint32_t id = unique_value(store, kDBTableFieldValues2, v, len, true);
                if (!id_usable(id)) return ki::kErrNoSpace;
                o = ldb_writeVInt32(out, o, id);
                break;
            }
            default:
                std::memcpy(out + o, v, len);
                o += len;
        }
    } else if (pf.extras & LDB_EXTRA_LOCALIZED) {
        // DB_FIELD_VALUE_TABLE selects the table keyed by value alone; otherwise the key includes
        // the name id. The reader makes the same choice from the flag in the tag.
        if (pf.type == 15) {
            const uint32_t id = (f->flags & DB_FIELD_VALUE_TABLE)
                                    ? unique_value(store, kDBTableFieldValues, v, len, true)
                                    : unique_localized_value(store, pf.name_id, v, len, true);
            if (!id_usable(id)) return ki::kErrNoSpace;
            o = ldb_writeVInt32(out, o, id);
        } else {
            std::memcpy(out + o, v, len);
            o += len;
        }
    } else {
        const uint8_t size = kElementSize[pf.type];
        // Fixed-size values must have exactly their type's size. A boolean may be wider, but an
        // empty one is refused because its first byte is read below.
        if (size != 0 && len != size && !(pf.type == 0 && len > 0)) return ki::kErrInvalid;
        switch (pf.type) {
            case 0: {
                // A boolean of any width keeps its truth in the one byte it packs to.
                uint8_t b = v[0];
                // The 4-byte boolean 00 01 00 00 has a zero first byte, yet must pack to 1. A
                // one-byte value keeps its byte as it is.
                if (len > 1) b = std::any_of(v, v + len, [](uint8_t c) { return c != 0; });
                out[o++] = b;
                break;
            }
            case 1:
            case 2:
                out[o++] = v[0];
                break;
            case 3:
            case 4:
                o = ldb_writeVInt32(out, o, load<uint16_t>(v));
                break;
            case 5:
            case 6:
            // A lone uniqued string already holds its 4-byte string id as its value, so it packs
            // like a 32-bit number.
            case 15:
                o = ldb_writeVInt32(out, o, load<uint32_t>(v));
                break;
            case 7:
            case 8:
                o = ldb_writeVInt64(out, o, load<uint64_t>(v));
                break;
            default:  // 9, 10, 12 fixed raw; 11, 13, 14 raw after their length
                std::memcpy(out + o, v, len);
                o += len;
        }
    }
    *offset = o;
    return 0;
}

// The writer's view, taken from the field record. Uniqued strings need no length because an id
// stands in for their bytes, and fixed-size values get theirs from the type.
bool has_length(const db_field *f) {
    const uint16_t fl = f->flags;
    if ((fl & (DB_FIELD_ARRAY_VAL | DB_FIELD_UNIQUED)) == DB_FIELD_ARRAY_VAL) return true;
    if (f->type == DBF_UNUSED || f->type == DBF_RAW) return true;
    return f->type == DBF_STRING && !(fl & DB_FIELD_UNIQUED);
}

// Whether a reader expects a length before the value, from the tag alone. A field for which
// this differs from has_length (a boolean string, 0x80 without 0x20, 0x10 on another type)
// would pack to bytes that read back as something else.
bool tag_has_length(uint8_t type, uint8_t extras) {
    // Type 15 is left out because its packed value is a single id varint, even for arrays and
    // localized text.
    if (extras & (LDB_EXTRA_ARRAY | LDB_EXTRA_LOCALIZED)) return type != 15;
    return type == 11 || type == 13 || type == 14;
}

// A size of 0 frees the block. On failure the old block is freed too, because Inflater::reserve
// drops its pointer then; an allocator passed to inflateDBO2 has to dispose of the old block in
// the same way.
void *heap_allocator(void *, void *old, size_t, size_t newSize) {
    if (newSize == 0) {
        std::free(old);
        return nullptr;
    }
    void *p = std::realloc(old, newSize);
    if (p == nullptr) std::free(old);
    return p;
}

// Inflation state: the growing object and its allocator.
struct Inflater {
    StoreTables *store;
    DBOAllocator alloc;
    void *context;
    db_obj *obj = nullptr;
    const uint8_t *in;
    size_t size;  // bytes readable in 'in' (count word included)
    // Next unread byte, counted from the start of the packed block, so it begins at 4, behind the
    // count word.
    size_t at;

    // Room for need more bytes after used_bytes, doubling the block.
    bool reserve(size_t need) {
        // Growing may move the object, so pointers into it are stale after this call and must be
        // rebuilt from offsets. used_bytes stays as it is; the caller advances it once the value
        // is written.
        const size_t want = static_cast<size_t>(obj->used_bytes) + need;
        if (want > kDBObjMaxSize) {
            kiLogError(LOG_SDB, "packed object inflates past %u bytes", kDBObjMaxSize);
            return false;
        }
        // A 128-byte block that needs 130 bytes grows to 256. From 40048 bytes, a need of 50000
        // doubles to 80096 and is cut to 65536, which still suffices because larger needs were
        // refused above.
        size_t newSize = obj->size;
        while (newSize < want) newSize <<= 1;
        // Doubling from 4N + 48 can overshoot; no object block is larger than the maximum.
        newSize = std::min<size_t>(newSize, kDBObjMaxSize);
        if (newSize == obj->size) return true;
        void *p = alloc(context, obj, obj->size, newSize);
        if (p == nullptr) {
            // The allocator has disposed of the old block, so fail must not hand it back a second
            // time.
            obj = nullptr;
            return false;
        }
        obj = static_cast<db_obj *>(p);
        obj->size = static_cast<uint32_t>(newSize);
        return true;
    }
    uint8_t *tail() { return db_obj_bytes(obj) + obj->used_bytes; }
    bool v32(uint32_t *v) { return ldb_readVInt32(in, size, &at, v); }
    bool v64(uint64_t *v) { return ldb_readVInt64(in, size, &at, v); }
    bool raw(uint8_t *dst, size_t n) {
        // Compared by subtraction, so a huge n cannot wrap the sum.
        if (n > size - at) return false;
        std::memcpy(dst, in + at, n);
        at += n;
        return true;
    }
    // Copies the value of entry id of a value table into the field at the tail. For table 4 the
    // entry must carry nameId, which is not part of the value.
    bool copy_uniqued(int table, uint32_t id, uint32_t nameId, db_field *&f, size_t fOff);
    // Can be called after a failed reserve, when there is no object left to release.
    void fail() {
        if (obj != nullptr) alloc(context, obj, obj->size, 0);
        obj = nullptr;
    }
};

bool Inflater::copy_uniqued(int table, uint32_t id, uint32_t nameId, db_field *&f, size_t fOff) {
    const uint8_t *key = getDBFForUniquedValue(store, table, id);
    if (key == nullptr) {
        if (store->lenient()) store->note_bad_id();
        kiLogError(LOG_SDB, "unknown uniqued value id %u in table %d", id, table);
        return false;
    }
    size_t k = 0;
    uint32_t len = ldb_readVInt32(key, &k);
    // Table 4 values start with the name id they were stored under. A mismatch means the id
    // belongs to another field's value, so the object is refused.
    if (table == kDBTableLocalizedValues) {
        const size_t idStart = k;
        const uint32_t stored = ldb_readVInt32(key, &k);
        if (stored == 0 || stored != nameId) {
            kiLogError(LOG_SDB, "uniqued value %u carries name id %u, field has %u", id, stored,
                       nameId);
            return false;
        }
        const size_t idLen = k - idStart;
        // The announced length must cover the name id, or the subtraction would wrap to a huge
        // length.
        if (len < idLen) return false;
        len -= static_cast<uint32_t>(idLen);
    }
    // Every uniqued value is a list of u32 value ids, and 0 is never an id.
    for (uint32_t i = 0; i < len / 4; ++i) {
        if (load<uint32_t>(key + k + 4 * i) == 0) {
            kiLogError(LOG_SDB, "uniqued value %u of table %d holds a zero id", id, table);
            return false;
        }
    }
    // reserve may move the object. f is a reference, so rebuilding it here also renews the
    // caller's pointer.
    if (!reserve(len)) return false;
    f = reinterpret_cast<db_field *>(db_obj_bytes(obj) + fOff);
    std::memcpy(tail(), key + k, len);
    f->data_len = len;
    obj->used_bytes += len;
    return true;
}

}  // namespace

// The ldb varints are the library's form B (common/streams/VInt.h), byte for byte.
size_t ldb_sizeVInt32(uint32_t v) { return v2_vint64_size(v); }
size_t ldb_sizeVInt64(uint64_t v) { return v2_vint64_size(v); }

size_t ldb_writeVInt32(uint8_t *b, size_t off, uint32_t v) { return v2_writeVInt32(b, off, v); }
size_t ldb_writeVInt64(uint8_t *b, size_t off, uint64_t v) { return v2_writeVInt64(b, off, v); }
// Small values use the same encoding as the general writers, so readers need no second form.
size_t ldb_writeSmallVInt32(uint8_t *b, size_t off, uint32_t v) {
    return v2_writeVInt32(b, off, v);
}
size_t ldb_writeSmallVInt64(uint8_t *b, size_t off, uint64_t v) {
    return v2_writeVInt64(b, off, v);
}

// These two read without a bound and suit keys that already sit in the store's tables. Packed
// input goes through the overloads with a size.
uint32_t ldb_readVInt32(const uint8_t *b, size_t *offset) { return v2_readVInt32(b, offset); }
uint64_t ldb_readVInt64(const uint8_t *b, size_t *offset) { return v2_readVInt64(b, offset); }

bool ldb_readVInt32(const uint8_t *b, size_t size, size_t *offset, uint32_t *value) {
    bool malformed = false;
    const uint32_t v = v2_readVInt32(b, offset, size, &malformed);
    // On malformed input the caller's value is left untouched.
    if (malformed) return false;
    *value = v;
    return true;
}

bool ldb_readVInt64(const uint8_t *b, size_t size, size_t *offset, uint64_t *value) {
    bool malformed = false;
    const uint64_t v = v2_readVInt64(b, offset, size, &malformed);
    if (malformed) return false;
    *value = v;
    return true;
}

// Builds the 16-bit tag, type in the low byte and extras in the high one. A string with flags 0xB0
// (uniqued, array, localized) gives type 15 and extras 0x03, so 0x030F. Boolean is tested first
// and replaces the type, so the original width is lost. Flags outside the map, apart from these
// two, do not survive.
uint16_t ldbFlagsForTypeAndFieldFlags(uint16_t type, uint16_t flags) {
    uint8_t t = static_cast<uint8_t>(type);
    if (flags & DB_FIELD_BOOLEAN)
        t = 0;
    else if (type == DBF_STRING && (flags & DB_FIELD_UNIQUED))
        t = DBF_STRING_ID;
    uint8_t extras = 0;
    for (const TagMapping &m : kTagMap)
        if (flags & m.flag) extras |= m.extra;
    return static_cast<uint16_t>(extras << 8 | t);
}

// Reverses the packing: 0x030F gives DBF_STRING with flags 0xB0. Tag 0, which tag_for_name_id also
// returns for unknown ids, gives a DBF_INT8 with DB_FIELD_BOOLEAN.
void ldbTypeAndFieldFlagsForTag(uint16_t tag, uint16_t *type, uint16_t *flags) {
    const uint8_t t = tag & 0xFF, extras = static_cast<uint8_t>(tag >> 8);
    uint16_t fl = 0;
    for (const TagMapping &m : kTagMap)
        if (extras & m.extra) fl |= m.flag;
    if (t == 0) {
        *type = DBF_INT8;
        fl |= DB_FIELD_BOOLEAN;
    } else if (t == DBF_STRING_ID) {
        *type = DBF_STRING;
        fl |= DB_FIELD_UNIQUED;
    } else {
        *type = t;
    }
    *flags = fl;
}

// Validates and collects the fields, sorts them by name id, then writes the header and the fields.
// The output pointer stays null unless packing succeeds, and the caller releases the buffer with
// ldb_free.
int serializeDBO(StoreTables *store, const db_obj *obj, uint8_t **out) {
    if (out == nullptr) return ki::kErrInvalid;
    *out = nullptr;
    if (obj == nullptr || obj->used_bytes < kDBObjHeaderSize || obj->used_bytes > obj->size)
        return ki::kErrInvalid;
    PackedField fields[kLDBMaxFields];
    size_t count = 0;
    const uint8_t *base = reinterpret_cast<const uint8_t *>(obj);
    for (uint32_t off = kDBObjHeaderSize; off < obj->used_bytes;) {
        if (obj->used_bytes - off < sizeof(db_field)) return ki::kErrInvalid;
        const auto *f = reinterpret_cast<const db_field *>(base + off);
        // Subtraction keeps a large data_len from wrapping. With 100 bytes used and a record at
        // 48, the value may take at most 40 bytes.
        if (f->data_len > obj->used_bytes - off - sizeof(db_field)) return ki::kErrInvalid;
        if (f->type == 0 || f->type > 15) return ki::kErrInvalid;
        if (count == kLDBMaxFields) {
            kiLogError(LOG_SDB, "object %llu has more than %zu fields; not stored",
                       static_cast<unsigned long long>(obj->oid), kLDBMaxFields);
            return ki::kErrTooBig;
        }
        const uint32_t id = f->name_id & 0x7FFFFFFF;
        // inflateDBO2 masks name ids with this limit, so a larger id would come back changed.
        if (id >= kLDBNameIdLimit) {
            kiLogError(LOG_SDB, "object %llu: name id %u too large to pack; not stored",
                       static_cast<unsigned long long>(obj->oid), id);
            return ki::kErrTooBig;
        }
        const uint16_t mine = ldbFlagsForTypeAndFieldFlags(f->type, f->flags);
        // The packed form carries neither type nor flags; the reader takes both from the name's
        // table entry. The field's own tag must therefore equal the stored one.
        const uint16_t tags = tag_for_name_id(store, f->name_id);
        KI_ASSERT((tags >> 8) == (mine >> 8), "tags.info.extras==this_tag.info.extras");
        KI_ASSERT((tags & 0xFF) == (mine & 0xFF), "tags.info.type==this_tag.info.type");
        // The writer goes by the field and the reader by the tag. If they disagree about a length,
        // the bytes after it would be misread.
        if (has_length(f) != tag_has_length(mine & 0xFF, static_cast<uint8_t>(mine >> 8))) {
            kiLogError(LOG_SDB, "object %llu: field type %u flags %x cannot be packed",
                       static_cast<unsigned long long>(obj->oid), f->type, f->flags);
            return ki::kErrInvalid;
        }
        fields[count++] = {id, static_cast<uint8_t>(mine >> 8), static_cast<uint8_t>(mine), f};
        off += sizeof(db_field) + f->data_len;
    }
    // Ascending ids make the differences positive, and repeated ids end up side by side where the
    // write loop detects them.
    std::stable_sort(fields, fields + count, [](const PackedField &a, const PackedField &b) {
        return a.name_id < b.name_id;
    });
    KI_PROBE_DBOSTORAGE(count, obj->used_bytes);

    // Varints can take more bytes than the numbers they hold, so the buffer is larger than the
    // object. A 12-byte field head alone adds 48 bytes of room for its id difference and length.
    auto *buf = static_cast<uint8_t *>(std::malloc(4 * static_cast<size_t>(obj->used_bytes)));
    if (buf == nullptr) return ki::kErrNoMemory;
    // Leaves room for the count word, which is filled in once the final size is known.
    size_t o = 4;
    o = ldb_writeVInt64(buf, o, obj->oid);
    // Only the low eight flags are stored. That includes DB_OBJ_HAS_EXTRA, which tells the reader
    // whether the extra word follows, but not DB_OBJ_SORTED_FIELDS.
    o = ldb_writeVInt32(buf, o, obj->flags & 0xFF);
    o = ldb_writeVInt64(buf, o, obj->docId);
    o = ldb_writeVInt64(buf, o, obj->parent_oid);
    o = ldb_writeVInt64(buf, o, obj->mtime);
    if (obj->flags & DB_OBJ_HAS_EXTRA) o = ldb_writeVInt32(buf, o, obj->extra);
    uint32_t last = 0;
    for (size_t i = 0; i < count; ++i) {
        const PackedField &pf = fields[i];
        KI_PROBE_DBFSTORAGE(pf.field->data_len);
        // A zero difference would end the list early: the object would be stored truncated.
        if (pf.name_id <= last) {
            kiLogError(LOG_SDB, "object %llu: name id %u twice or zero; not stored",
                       static_cast<unsigned long long>(obj->oid), pf.name_id);
            std::free(buf);
            return ki::kErrInvalid;
        }
        // Ids 5, 9 and 12 are written as 5, 4 and 3, and the reader adds them up again.
        o = ldb_writeVInt32(buf, o, pf.name_id - last);
        last = pf.name_id;
        if (has_length(pf.field)) o = ldb_writeVInt32(buf, o, pf.field->data_len);
        if (int err = write_value(store, buf, &o, pf)) {
            std::free(buf);
            return err;
        }
    }
    // The count leaves out its own four bytes, so the reader adds 4 to get the readable size.
    put<uint32_t>(buf, static_cast<uint32_t>(o - 4));
    *out = buf;
    return 0;
}

void ldb_free(uint8_t *buffer) { std::free(buffer); }

// The object comes from realloc, so the caller releases it with std::free.
db_obj *inflateDBO(StoreTables *store, const uint8_t *packed) {
    return inflateDBO2(store, packed, heap_allocator, nullptr);
}

// Rebuilds an object in a block from the given allocator, growing it as values unpack. Returns
// null on damaged input or failed allocation, after handing back a block it still holds. The
// caller must have the count word and as many bytes as it announces readable, since that count is
// the sole bound on reading.
db_obj *inflateDBO2(StoreTables *store, const uint8_t *packed, DBOAllocator allocator,
                    void *context) {
    if (packed == nullptr || allocator == nullptr) return nullptr;
    const uint32_t n = load<uint32_t>(packed);
    if (n > kLDBMaxPackedBytes) {
        kiLogError(LOG_SDB, "packed object announces %u bytes", n);
        return nullptr;
    }
    Inflater in{store, allocator, context, nullptr, packed, size_t{n} + 4, 4};
    // Packed values usually widen, so the first block is sized generously: 20 packed bytes give 4
    // * 20 + 48 = 128.
    size_t initial = 4 * static_cast<size_t>(n) + kDBObjHeaderSize;
    if (initial > kDBObjMaxSize) initial = kDBObjMaxSize;
    in.obj = static_cast<db_obj *>(allocator(context, nullptr, 0, initial));
    if (in.obj == nullptr) return nullptr;
    // Valid only until the first reserve, which may move the object; the field loop goes through
    // in.obj instead.
    db_obj *o = in.obj;
    std::memset(o, 0, kDBObjHeaderSize);
    o->size = static_cast<uint32_t>(initial);
    o->used_bytes = kDBObjHeaderSize;
    uint32_t flags = 0, extra = 0;
    // The reads run left to right in the order serializeDBO writes them, and the extra word is
    // read only when the flags just read announce it.
    if (!in.v64(&o->oid) || !in.v32(&flags) || !in.v64(&o->docId) || !in.v64(&o->parent_oid) ||
        !in.v64(&o->mtime) || ((flags & DB_OBJ_HAS_EXTRA) && !in.v32(&extra))) {
        kiLogError(LOG_SDB, "packed object header runs past its %u bytes", n);
        in.fail();
        return nullptr;
    }
    o->flags = flags;
    o->extra = extra;

    uint32_t running = 0;
    while (in.at < in.size) {
        uint32_t diff;
        if (!in.v32(&diff)) {
            kiLogError(LOG_SDB, "packed object field list runs past its %u bytes", n);
            in.fail();
            return nullptr;
        }
        // A zero difference ends the list before the announced size is used up.
        if (diff == 0) break;
        running += diff;
        const uint16_t tag = tag_for_name_id(store, running);
        const uint8_t t = tag & 0xFF, extras = static_cast<uint8_t>(tag >> 8);
        uint16_t type, fflags;
        ldbTypeAndFieldFlagsForTag(tag, &type, &fflags);
        // The type limit also keeps the later kElementSize lookups within its 16 entries.
        if (t > 15 || !in.reserve(sizeof(db_field))) {
            in.fail();
            return nullptr;
        }
        // Kept as an offset because reserving room for the value can move the record.
        const size_t fOff = in.obj->used_bytes;
        auto *f = reinterpret_cast<db_field *>(in.tail());
        f->type = type;
        f->flags = fflags;
        f->name_id = running & (kLDBNameIdLimit - 1);
        // The length stays 0 until the value is complete. Advancing used_bytes below makes tail()
        // point to where the value goes.
        f->data_len = 0;
        in.obj->used_bytes += sizeof(db_field);

        bool ok = true;
        const bool array = (extras & 0x03) == LDB_EXTRA_ARRAY;
        const bool localized = (extras & LDB_EXTRA_LOCALIZED) != 0;
        // The packed value is just an id here, so the real bytes are copied out of the value
        // table. The table choice mirrors write_value.
        if ((array || localized) && t == 15) {
            uint32_t id;
            const int table = array                             ? kDBTableFieldValues2
                              : (fflags & DB_FIELD_VALUE_TABLE) ? kDBTableFieldValues
                                                                : kDBTableLocalizedValues;
            ok = in.v32(&id) && in.copy_uniqued(table, id, running & 0x7FFFFFFF, f, fOff);
        } else if (array && t <= 8 && t != 0 && t != 1 && t != 2) {
            uint32_t len;
            // The length counts unpacked bytes, so room for the whole array is reserved before its
            // elements are read.
            ok = in.v32(&len) && in.reserve(len);
            const uint8_t es = kElementSize[t];
            // Without this check the last element would be written past the reserved length.
            if (ok && len % es) ok = false;
            for (uint32_t done = 0; ok && done < len; done += es) {
                uint8_t *dst = in.tail() + done;
                if (es == 8) {
                    uint64_t v;
                    ok = in.v64(&v);
                    if (ok) put<uint64_t>(dst, v);
                } else {
                    uint32_t v;
                    // A 16-bit element above 65535 is treated as damage instead of being cut to
                    // its low bits.
                    ok = in.v32(&v) && (es == 4 || v <= 0xFFFF);
                    if (ok && es == 4) put<uint32_t>(dst, v);
                    if (ok && es == 2) put<uint16_t>(dst, static_cast<uint16_t>(v));
                }
            }
            if (ok) {
                // The record may have moved in reserve, so its pointer is rebuilt before the
                // length is set.
                f = reinterpret_cast<db_field *>(db_obj_bytes(in.obj) + fOff);
                f->data_len = len;
                in.obj->used_bytes += len;
            }
        } else if (array || localized || t == 11 || t == 13 || t == 14 || t == 9 || t == 10 ||
                   t == 12 || t <= 2) {
            // Raw bytes: with a length when the field carries one, else of the type's size.
            uint32_t len = 0;
            // These conditions must agree with tag_has_length, or the reader would lose its place
            // in the stream.
            if (array || localized || t == 11 || t == 13 || t == 14)
                ok = in.v32(&len);
            else
                len = kElementSize[t];
            ok = ok && in.reserve(len);
            if (ok) {
                f = reinterpret_cast<db_field *>(db_obj_bytes(in.obj) + fOff);
                ok = in.raw(in.tail(), len);
            }
            if (ok) {
                f->data_len = len;
                in.obj->used_bytes += len;
            }
        } else {
            // Single varint values: 16, 32 (and string ids), 64 bits.
            const uint8_t es = kElementSize[t];
            ok = in.reserve(es);
            if (ok) f = reinterpret_cast<db_field *>(db_obj_bytes(in.obj) + fOff);
            if (ok && es == 8) {
                uint64_t v;
                ok = in.v64(&v);
                if (ok) put<uint64_t>(in.tail(), v);
            } else if (ok) {
                uint32_t v;
                ok = in.v32(&v) && (es == 4 || v <= 0xFFFF);
                if (ok && es == 4) put<uint32_t>(in.tail(), v);
                if (ok && es == 2) put<uint16_t>(in.tail(), static_cast<uint16_t>(v));
            }
            if (ok) {
                f->data_len = es;
                in.obj->used_bytes += es;
            }
        }
        if (!ok) {
            // The object is already gone when growing it failed, so its id can be logged only
            // while it exists.
            if (in.obj != nullptr)
                kiLogError(LOG_SDB, "packed object %llu damaged at byte %zu of %u",
                           static_cast<unsigned long long>(in.obj->oid), in.at, n);
            in.fail();
            return nullptr;
        }
    }
    // The packed order is ascending by name id, and the stored flag byte has no room for this
    // mark, so it is set again here.
    in.obj->flags |= DB_OBJ_SORTED_FIELDS;
    return in.obj;
}

// With create false the value is looked up without asking the store to add it. Table 4 also needs
// the field's name id, stripped of bit 31 as in serializeDBO, so both build the same key. Other
// tables than the three value tables yield kDBIdFailed.
uint32_t getUniquedDBFValue(StoreTables *store, int table, const db_field *field, bool create) {
    if (store == nullptr || field == nullptr) return kDBIdFailed;
    if (table == kDBTableLocalizedValues)
        return unique_localized_value(store, field->name_id & 0x7FFFFFFF, db_field_data(field),
                                      field->data_len, create);
    if (table != kDBTableFieldValues && table != kDBTableFieldValues2) return kDBIdFailed;
    return unique_value(store, table, db_field_data(field), field->data_len, create);
}

uint32_t getLocalizedUniquedDBFValue(StoreTables *store, const db_field *field, bool create) {
    return getUniquedDBFValue(store, kDBTableLocalizedValues, field, create);
}

// Returns a pointer into the store's own entry, past its 4-byte id, to the length-prefixed key. It
// is not a copy, so the caller must neither change nor free it.
const uint8_t *getDBFForUniquedValue(StoreTables *store, int table, uint32_t id) {
    if (store == nullptr || table < kDBTableFieldValues || table > kDBTableLocalizedValues)
        return nullptr;
    const uint8_t *entry = store->entry_for_id(table, id & 0x7FFFFFFF);
    return entry ? entry + 4 : nullptr;
}

// Rebuilds a field record from a table 4 entry. The result lies in the caller's buffer when it
// fits, otherwise in a heap block that the caller frees, so the returned pointer has to be
// compared with the buffer.
db_field *getRawLocalizedUniquedField(StoreTables *store, uint32_t id, void *buffer,
                                      size_t bufferSize) {
    const uint8_t *key = getDBFForUniquedValue(store, kDBTableLocalizedValues, id);
    if (key == nullptr) {
        if (store != nullptr && store->lenient()) store->note_bad_id();
        return nullptr;
    }
    size_t k = 0;
    uint32_t len = ldb_readVInt32(key, &k);
    const size_t idStart = k;
    const uint32_t nameId = ldb_readVInt32(key, &k);
    // The length covers the name id varint, so a smaller one is damaged and would wrap in the
    // subtraction.
    if (len < k - idStart) return nullptr;
    len -= static_cast<uint32_t>(k - idStart);
    void *dst = buffer;
    // Twenty value bytes need a buffer of at least 32, counting the 12-byte field head.
    if (dst == nullptr || bufferSize < size_t{len} + sizeof(db_field)) {
        dst = std::malloc(size_t{len} + sizeof(db_field));
        if (dst == nullptr) return nullptr;
    }
    auto *f = static_cast<db_field *>(dst);
    f->type = DBF_STRING;
    // The flags are set from the table's role, not read from the name's tag, so other flags of the
    // original field are not restored.
    f->flags = DB_FIELD_UNIQUED | DB_FIELD_LOCALIZED_STR;
    f->name_id = nameId;
    f->data_len = len;
    std::memcpy(db_field_data(f), key + k, len);
    return f;
}
