// Field operations of an in-memory object. Every walk checks each record against used_bytes,
// so a damaged record list is reported (or, when deleting, cut off) instead of overrun.
#include "store/DBFields.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/KIErrors.h"
#include "base/KILog.h"
#include "common/unicode/UnicodeConv.h"
#include "store/ObjectCodec.h"

namespace {

constexpr const char *kLanguagesName = "kQVItemLanguages";
constexpr const char *kKindName = "kQVItemKind";
constexpr const char *kDisplayNameName = "kQVItemDisplayName";
constexpr const char *kDefaultLanguages[] = {"en", nullptr};

uint8_t *base(db_obj *o) { return db_obj_bytes(o); }
db_field *field_at(db_obj *o, uint32_t off) { return reinterpret_cast<db_field *>(base(o) + off); }

// True when a whole record starts at off (off < used_bytes).
bool record_ok(const db_obj *o, uint32_t off) {
    if (o->used_bytes - off < sizeof(db_field)) return false;
    uint32_t len;
    std::memcpy(&len, reinterpret_cast<const uint8_t *>(o) + off + 8, 4);
    return len <= o->used_bytes - off - sizeof(db_field);
}

bool header_ok(const db_obj *o) {
    return o->used_bytes >= kDBObjHeaderSize && o->used_bytes <= o->size &&
           o->size <= kDBObjMaxSize;
}

uint32_t next_offset(db_obj *o, uint32_t off) {
    return off + static_cast<uint32_t>(sizeof(db_field)) + field_at(o, off)->data_len;
}

// A zero-ended id list from the field-name table, freed when it is not the inline buffer.
struct IdList {
    uint32_t inline_ids[16];
    uint32_t *ids = nullptr;
    IdList() = default;
    IdList(const IdList &) = delete;
    IdList &operator=(const IdList &) = delete;
    ~IdList() {
        if (ids != inline_ids) std::free(ids);
    }
    bool load(StoreTables *store, const char *name) {
        ids = store->field_ids(name, inline_ids, 16);
        return ids != nullptr && ids[0] != 0;
    }
    void single(uint32_t id) {
        if (ids != inline_ids) std::free(ids);
        inline_ids[0] = id;
        inline_ids[1] = 0;
        ids = inline_ids;
    }
    bool has(uint32_t id) const {
        for (const uint32_t *p = ids; *p; ++p)
            if (*p == id) return true;
        return false;
    }
};

enum class Walk { Found, Absent, Damaged };

// First record at or after off carrying an id of list; off receives its offset (or, when
// damaged, the offset of the bad record).
Walk find_record(db_obj *o, const IdList &list, uint32_t *off) {
    for (uint32_t at = kDBObjHeaderSize; at < o->used_bytes; at = next_offset(o, at)) {
        if (!record_ok(o, at)) {
            *off = at;
            return Walk::Damaged;
        }
        if (list.has(field_at(o, at)->name_id)) {
            *off = at;
            return Walk::Found;
        }
    }
    return Walk::Absent;
}

void remove_record(db_obj *o, uint32_t off) {
    const uint32_t next = next_offset(o, off);
    std::memmove(base(o) + off, base(o) + next, o->used_bytes - next);
    o->used_bytes -= next - off;
}

int check_limits(const db_obj *o, uint16_t flags, size_t length) {
    const size_t limit =
        (flags & DB_FIELD_LOCALIZED_STR) ? kDBFieldMaxLocalizedValue : kDBFieldMaxValue;
    if (length > limit) return ki::kErrTooBig;
    if (o->used_bytes + length + sizeof(db_field) > kDBObjMaxUsed) return ki::kErrTooBig;
    return 0;
}

struct FreeDelete {
    void operator()(char *p) const { std::free(p); }
};

// One localized entry: text up to sep (the 0x16 byte) or to its NUL when untagged.
struct LocalizedEntry {
    const char *text = nullptr;
    const char *sep = nullptr;  // NULL for an untagged entry
    const char *tag = nullptr;  // NUL-terminated; NULL or "" for an untagged entry
};

// Splits a NUL-terminated entry of length len (NUL not counted) at its last 0x16 0x02.
LocalizedEntry split_entry(const char *s, size_t len, size_t sepHint) {
    LocalizedEntry e;
    e.text = s;
    const char *sep = nullptr;
    if (sepHint != 0 && sepHint != 255 && sepHint < len && s[sepHint] == 0x16) {
        sep = s + sepHint;
    } else {
        for (size_t i = len; i-- > 0;)
            if (s[i] == 0x16) {
                sep = s + i;
                break;
            }
    }
    if (sep != nullptr && sep + 1 < s + len && sep[1] == 0x02) {
        e.sep = sep;
        e.tag = sep + 2;
    }
    return e;
}

// Walks the entries of a localized field, calling fn(entry) until it returns true.
template <typename Fn>
void for_each_entry(StoreTables *store, const db_field *field, const char *data, Fn &&fn) {
    if (field->flags & DB_FIELD_UNIQUED) {
        for (uint32_t i = 0; i + 4 <= field->data_len; i += 4) {
            uint32_t id;
            std::memcpy(&id, data + i, 4);
            const uint8_t *entry = store->entry_for_id(kDBTableValues, id);
            if (entry == nullptr) {
                if (store->lenient()) store->note_bad_id();
                continue;
            }
            const char *s = reinterpret_cast<const char *>(entry + 4);
            if (fn(split_entry(s, std::strlen(s), store->value_separator(id)))) return;
        }
        return;
    }
    const char *p = data, *end = data + field->data_len;
    while (p < end) {
        const auto *nul = static_cast<const char *>(std::memchr(p, 0, end - p));
        if (nul == nullptr) return;  // an unterminated entry is not handed out
        if (fn(split_entry(p, nul - p, 0))) return;
        p = nul + 1;
    }
}

// Whether the item's languages (a type-11 array field) hold lang, exactly or canonically.
bool item_has_language(StoreTables *store, db_obj *obj, db_field *languages, const char *lang) {
    if (languages == nullptr && obj != nullptr) {
        db_field *f = nullptr;
        if (db2_get_field(store, obj, kLanguagesName, &f, nullptr) == 0) languages = f;
    }
    if (languages == nullptr || languages->type != DBF_STRING ||
        !(languages->flags & DB_FIELD_ARRAY_VAL))
        return false;
    char want[32];
    get_canonical_language_identifier_for_string(lang, want, sizeof want);
    const auto same = [&](const char *s) {
        if (std::strcmp(s, lang) == 0) return true;
        char have[32];
        get_canonical_language_identifier_for_string(s, have, sizeof have);
        return std::strcmp(have, want) == 0;
    };
    const char *data = reinterpret_cast<const char *>(db_field_data(languages));
    if (languages->flags & DB_FIELD_UNIQUED) {
        for (uint32_t i = 0; i + 4 <= languages->data_len; i += 4) {
            uint32_t id;
            std::memcpy(&id, data + i, 4);
            const uint8_t *entry = store->entry_for_id(kDBTableValues, id);
            if (entry != nullptr && same(reinterpret_cast<const char *>(entry + 4))) return true;
        }
        return false;
    }
    const char *p = data, *end = data + languages->data_len;
    while (p < end) {
        const auto *nul = static_cast<const char *>(std::memchr(p, 0, end - p));
        if (nul == nullptr) return false;
        if (same(p)) return true;
        p = nul + 1;
    }
    return false;
}

}  // namespace

const char *db2_field_name(StoreTables *store, uint32_t name_id) {
    if (store == nullptr) return nullptr;
    const uint8_t *entry = store->entry_for_id(kDBTableFieldNames, name_id & 0x7FFFFFFF);
    return entry ? reinterpret_cast<const char *>(entry + 6) : nullptr;
}

db_uint32_t db2_get_field_id(StoreTables *store, const char *name, uint16_t type,
                             uint16_t field_flags) {
    if (store == nullptr || name == nullptr || *name == 0) return kDBIdAbsent;
    return store->field_id(name, ldbFlagsForTypeAndFieldFlags(type, field_flags),
                           !store->read_only());
}

int db2_create_static_strings(StoreTables *store, DBStaticFieldIds *ids) {
    if (store == nullptr || ids == nullptr) return ki::kErrInvalid;
    ids->languages = db2_get_field_id(store, kLanguagesName, DBF_STRING, 0x330);
    ids->kind = db2_get_field_id(store, kKindName, DBF_STRING, 0x12B0);
    ids->display_name = db2_get_field_id(store, kDisplayNameName, DBF_STRING, 0x12A0);
    return 0;
}

void db2_validate_obj(StoreTables *, db_obj *, bool) {}

int db2_add_field(StoreTables *store, db_obj **objp, int options, const char *name,
                  db_uint32_t name_id, int field_flags, dbfield_enum type, const void *value,
                  db_int32_t length) {
    if (store == nullptr || objp == nullptr || *objp == nullptr) return ki::kErrInvalid;
    if (store->read_only()) return ki::kErrReadOnly;
    if (type == 0 || type > 15) return ki::kErrInvalid;
    const bool named = name != nullptr && *name != 0;
    if (!named && name_id == 0) return ki::kErrInvalid;
    uint16_t flags = static_cast<uint16_t>(field_flags);
    if ((flags & DB_FIELD_UNIQUED) && type != DBF_STRING) return ki::kErrInvalid;
    if (length < 0 || (value == nullptr && length > 0)) return ki::kErrInvalid;
    db_obj *obj = *objp;
    if (!header_ok(obj)) return ki::kErrInvalid;
    if (int err = check_limits(obj, flags, static_cast<size_t>(length))) return err;

    IdList ids;
    uint32_t id;
    if (named) {
        if (options & DB_ADD_APPEND) flags |= DB_FIELD_ARRAY_VAL;
        const bool known = ids.load(store, name);
        id = store->field_id(name, ldbFlagsForTypeAndFieldFlags(type, flags), true);
        if (id == kDBIdFailed || id == kDBIdAbsent || id == 0) return ki::kErrNoSpace;
        if (!known) ids.single(id);
    } else {
        const uint8_t *entry = store->entry_for_id(kDBTableFieldNames, name_id & 0x7FFFFFFF);
        if (entry == nullptr && store->lenient()) store->note_bad_id();
        KI_ASSERT(entry != nullptr, "unknown name id %u", name_id);
        uint16_t tag;
        std::memcpy(&tag, entry + 4, 2);
        KI_ASSERT(tag == ldbFlagsForTypeAndFieldFlags(type, flags),
                  "name id %u has tag %x, field %x", name_id, tag,
                  ldbFlagsForTypeAndFieldFlags(type, flags));
        KI_ASSERT(!(options & DB_ADD_APPEND) || (flags & DB_FIELD_ARRAY_VAL),
                  "append to name id %u without the array flag", name_id);
        id = name_id;
        ids.single(id);
    }
    KI_ASSERT(!(flags & DB_FIELD_LOCALIZED_STR) || (flags & DB_FIELD_ARRAY_VAL),
              "localized field flags %x without the array flag", flags);
    KI_ASSERT(id != kDBIdFailed && id != kDBIdAbsent, "invalid name id %x", id);

    const void *val = value;
    size_t vlen = static_cast<size_t>(length);
    std::unique_ptr<char, FreeDelete> decomposed;
    uint32_t valueId = 0;
    if (type == DBF_STRING && !(options & DB_ADD_RAW)) {
        if (vlen > 0) {
            char *out = nullptr;
            size_t outLen = 0;
            if (int err = check_and_decompose_string(static_cast<const char *>(value), vlen, &out,
                                                     &outLen))
                return err;
            if (out != value) decomposed.reset(out);
            val = out;
            vlen = outLen;
            // Decomposition lengthens text: the limits hold for what is stored.
            if (int err = check_limits(obj, flags, vlen)) return err;
        }
        if (flags & DB_FIELD_UNIQUED) {
            const char *s = static_cast<const char *>(val);
            const std::string text(s ? s : "", s ? strnlen(s, vlen) : 0);
            if (text.empty()) {
                valueId = kDBIdAbsent;
            } else {
                valueId = store->value_id(text.c_str(), true);
                if (valueId == kDBIdFailed) return ki::kErrNoSpace;
                if (valueId == kDBIdAbsent) return ki::kErrNotFound;
            }
            val = &valueId;
            vlen = sizeof valueId;
            // A short string becomes a longer id: the object limit holds for what is stored.
            if (int err = check_limits(obj, flags, vlen)) return err;
        }
    }

    const uint32_t need = static_cast<uint32_t>(vlen + sizeof(db_field));
    if (obj->size - obj->used_bytes < need) {
        const uint32_t newSize = std::min<uint32_t>(2 * need + obj->size, kDBObjMaxSize);
        auto *grown = static_cast<db_obj *>(std::realloc(obj, newSize));
        if (grown == nullptr) return ki::kErrNoMemory;
        obj = grown;
        obj->size = newSize;
        *objp = obj;
    }

    uint32_t off = 0;
    db_field *f = nullptr;
    switch (find_record(obj, ids, &off)) {
        case Walk::Damaged:
            kiLogInfo(LOG_SDB, "db_add_field: ERR: dbf is not valid! (dbf %p dbo %p size 0x%x)\n",
                      static_cast<void *>(field_at(obj, off)), static_cast<void *>(obj), obj->size);
            return ki::kErrInvalid;
        case Walk::Found: {
            f = field_at(obj, off);
            const bool replace =
                (options & DB_ADD_FORCE_REPLACE) ||
                ((options & DB_ADD_REPLACE) &&
                 (f->flags & (DB_FIELD_PROTECTED | DB_FIELD_UNPROTECT)) != DB_FIELD_PROTECTED);
            const uint32_t oldEnd = next_offset(obj, off);
            if (replace) {
                std::memmove(base(obj) + off + sizeof(db_field) + vlen, base(obj) + oldEnd,
                             obj->used_bytes - oldEnd);
                obj->used_bytes = obj->used_bytes - (oldEnd - off) +
                                  static_cast<uint32_t>(sizeof(db_field) + vlen);
                f->type = type;
                f->flags = flags;
                f->data_len = static_cast<uint32_t>(vlen);
                if (vlen) std::memcpy(db_field_data(f), val, vlen);
                break;
            }
            if (!(options & DB_ADD_APPEND)) return ki::kErrExists;
            const size_t limit =
                (f->flags & DB_FIELD_LOCALIZED_STR) ? kDBFieldMaxLocalizedValue : kDBFieldMaxValue;
            if (f->data_len + vlen > limit) return ki::kErrTooBig;
            if (f->type != type) {
                kiLogError(LOG_SDB, "types don't match dbf_flags:%x dfb_type:%d flags:%x type:%d",
                           f->flags, f->type, flags, type);
                return ki::kErrInvalid;
            }
            if (!(f->flags & DB_FIELD_ARRAY_VAL))
                kiLogInfo(LOG_SDB,
                          "original field not an array, dbf_flags:%x dfb_type:%d flags:%x type:%d",
                          f->flags, f->type, flags, type);
            std::memmove(base(obj) + oldEnd + vlen, base(obj) + oldEnd, obj->used_bytes - oldEnd);
            if (vlen) std::memcpy(base(obj) + oldEnd, val, vlen);
            f->data_len += static_cast<uint32_t>(vlen);
            obj->used_bytes += static_cast<uint32_t>(vlen);
            f->flags = static_cast<uint16_t>(f->flags | flags | DB_FIELD_ARRAY_VAL);
            break;
        }
        case Walk::Absent:
            f = field_at(obj, obj->used_bytes);
            f->type = type;
            f->flags = flags;
            f->data_len = static_cast<uint32_t>(vlen);
            if (vlen) std::memcpy(db_field_data(f), val, vlen);
            obj->used_bytes += need;
            break;
    }
    KI_ASSERT(f->flags == flags, "field flags %x after the add, given %x", f->flags, flags);
    f->name_id = id;
    return 0;
}

int db2_add_localized_string_field(StoreTables *store, db_obj **objp, const char *name,
                                   int field_flags, const char *const *values,
                                   const db_int32_t *lengths, size_t count,
                                   const char *const *languages) {
    if (count == 0) return 0;
    if (store == nullptr || objp == nullptr || *objp == nullptr || name == nullptr ||
        values == nullptr || lengths == nullptr || languages == nullptr)
        return ki::kErrInvalid;
    if (store->read_only()) return ki::kErrReadOnly;
    const uint16_t flags =
        static_cast<uint16_t>(field_flags | DB_FIELD_LOCALIZED_STR | DB_FIELD_ARRAY_VAL);
    const uint32_t id = db2_get_field_id(store, name, DBF_STRING, flags);
    if (id == kDBIdFailed || id == kDBIdAbsent || id == 0) return ki::kErrNoSpace;
    for (size_t i = 0; i < count; ++i) {
        if (values[i] == nullptr || lengths[i] < 0 || languages[i] == nullptr)
            return ki::kErrInvalid;
        size_t textLen = static_cast<size_t>(lengths[i]);
        if (textLen > 0 && values[i][textLen - 1] == 0) --textLen;
        const size_t tagLen = std::strlen(languages[i]);
        const size_t len = textLen + 2 + tagLen + 1;
        if (len > kDBFieldMaxLocalizedValue) return ki::kErrTooBig;
        char local[1024];
        std::unique_ptr<char, FreeDelete> heap;
        char *entry = local;
        if (len > sizeof local) {
            heap.reset(static_cast<char *>(std::malloc(len)));
            if (!heap) return ki::kErrNoMemory;
            entry = heap.get();
        }
        std::memcpy(entry, values[i], textLen);
        std::memcpy(entry + textLen, kDBLocalizedSeparator, 2);
        std::memcpy(entry + textLen + 2, languages[i], tagLen + 1);
        if (int err = db2_add_field(store, objp, DB_ADD_APPEND, nullptr, id, flags, DBF_STRING,
                                    entry, static_cast<db_int32_t>(len)))
            return err;
    }
    return 0;
}

int db2_delete_fields_with_flags(StoreTables *store, db_obj **objp, db_uint16_t mask) {
    if (store == nullptr || store->read_only()) return ki::kErrReadOnly;
    if (objp == nullptr || *objp == nullptr) return ki::kErrNotFound;
    db_obj *obj = *objp;
    if (!header_ok(obj)) return ki::kErrInvalid;
    for (uint32_t off = kDBObjHeaderSize; off < obj->used_bytes;) {
        if (!record_ok(obj, off)) {
            obj->used_bytes = off;
            return ki::kErrNotFound;
        }
        if ((field_at(obj, off)->flags & mask) == mask)
            remove_record(obj, off);
        else
            off = next_offset(obj, off);
    }
    return 0;
}

int db2_delete_field_weak(StoreTables *store, db_obj **objp, const char *name, bool weak) {
    if (store == nullptr || store->read_only()) return ki::kErrReadOnly;
    if (objp == nullptr || *objp == nullptr || name == nullptr) return ki::kErrNotFound;
    db_obj *obj = *objp;
    if (!header_ok(obj)) return ki::kErrInvalid;
    IdList ids;
    if (!ids.load(store, name)) return ki::kErrNotFound;
    uint32_t off = 0;
    switch (find_record(obj, ids, &off)) {
        case Walk::Damaged:
            obj->used_bytes = off;
            return ki::kErrNotFound;
        case Walk::Absent:
            return ki::kErrNotFound;
        case Walk::Found:
            break;
    }
    if (weak && (field_at(obj, off)->flags & DB_FIELD_PROTECTED)) return 1;
    remove_record(obj, off);
    return 0;
}

int db2_delete_field(StoreTables *store, db_obj **objp, const char *name) {
    return db2_delete_field_weak(store, objp, name, false);
}

namespace {

int found_field(db_obj *obj, const IdList &ids, db_field **field, void **value) {
    uint32_t off = 0;
    if (header_ok(obj) && find_record(obj, ids, &off) == Walk::Found) {
        db_field *f = field_at(obj, off);
        if (field) *field = f;
        if (value) *value = db_field_data(f);
        return 0;
    }
    if (field) *field = nullptr;
    if (value) *value = nullptr;
    return ki::kErrNotFound;
}

}  // namespace

int db2_get_field(StoreTables *store, db_obj *obj, const char *name, db_field **field,
                  void **value) {
    IdList ids;
    if (store == nullptr || obj == nullptr || name == nullptr || !ids.load(store, name)) {
        if (field) *field = nullptr;
        if (value) *value = nullptr;
        return ki::kErrNotFound;
    }
    return found_field(obj, ids, field, value);
}

int db2_get_field_by_id(StoreTables *, db_obj *obj, const db_uint32_t *idList, db_field **field,
                        void **value) {
    if (obj == nullptr || idList == nullptr) {
        if (field) *field = nullptr;
        if (value) *value = nullptr;
        return ki::kErrNotFound;
    }
    IdList ids;
    ids.ids = const_cast<uint32_t *>(idList);
    const int err = found_field(obj, ids, field, value);
    ids.ids = ids.inline_ids;  // the list is the caller's
    return err;
}

int db2_get_offsets_for_fields(StoreTables *, db_obj *obj, const db_field_lookup_pair *pairs,
                               size_t count, db_field **out) {
    if (obj == nullptr || pairs == nullptr || out == nullptr || count == 0 || !header_ok(obj))
        return 0;
    const bool sorted = (obj->flags & DB_OBJ_SORTED_FIELDS) != 0;
    size_t j = 0;
    for (uint32_t off = kDBObjHeaderSize; off < obj->used_bytes; off = next_offset(obj, off)) {
        if (!record_ok(obj, off)) break;
        db_field *f = field_at(obj, off);
        const uint32_t id = f->name_id;
        if (sorted) {
            while (j < count && pairs[j].name_id < id) ++j;
            if (j == count) break;
            for (size_t k = j; k < count && pairs[k].name_id == id; ++k) out[pairs[k].slot] = f;
        } else {
            const db_field_lookup_pair *hit = std::lower_bound(
                pairs, pairs + count, id,
                [](const db_field_lookup_pair &p, uint32_t v) { return p.name_id < v; });
            for (; hit != pairs + count && hit->name_id == id; ++hit) out[hit->slot] = f;
        }
    }
    return 0;
}

int db2_next_field(StoreTables *store, db_obj *obj, unsigned int *cursor, const char **name,
                   db_field **field) {
    if (obj == nullptr || cursor == nullptr || !header_ok(obj)) return ki::kErrInvalid;
    const uint32_t off = *cursor == 0 ? kDBObjHeaderSize : *cursor;
    if (off >= obj->used_bytes) return 0;
    if (off < kDBObjHeaderSize || !record_ok(obj, off)) return ki::kErrInvalid;
    db_field *f = field_at(obj, off);
    if (name != nullptr) {
        *name = db2_field_name(store, f->name_id);
        if (*name == nullptr) {
            kiLogInfo(LOG_SDB,
                      "%s : ERR: XXXdbg - whoa dude... can't get name ptr for name id %d\n",
                      store ? store->path() : "", f->name_id);
            return ki::kErrNotFound;
        }
    }
    if (field) *field = f;
    *cursor = next_offset(obj, off);
    return ki::kErrMore;
}

int db2_get_localized_string(StoreTables *store, db_obj *obj, db_field *languages_field,
                             db_field *field, const char **languages, char **text,
                             const char **text_end) {
    if (store == nullptr || field == nullptr || text == nullptr || field->type != DBF_STRING ||
        !(field->flags & DB_FIELD_LOCALIZED_STR))
        return ki::kErrInvalid;
    char *const saved = *text;
    const char *data = saved ? saved : reinterpret_cast<const char *>(db_field_data(field));
    const char *const *list = languages ? languages : kDefaultLanguages;
    const bool firstIsEn = list[0] != nullptr && std::strcmp(list[0], "en") == 0;

    LocalizedEntry answer, fallback;
    bool found = false, haveFallback = false;
    int nameKind = -1;  // 0 other, 1 kind, 2 display name; looked up when first needed
    for (size_t i = 0;; ++i) {
        const char *P = list[i];
        bool untaggedSeen = false;
        for_each_entry(store, field, data, [&](const LocalizedEntry &e) {
            if (e.tag != nullptr && *e.tag != 0) {
                if (P != nullptr && std::strcmp(e.tag, P) == 0) {
                    answer = e;
                    return found = true;
                }
                if (P != nullptr && P[0] != 0 && e.tag[0] == P[0] && P[1] != 0 &&
                    e.tag[1] == P[1]) {
                    const size_t pl = std::strlen(P), tl = std::strlen(e.tag);
                    if (P[2] != '_' && P[2] != '-' &&
                        ((pl == 2 && tl == 2) || (pl == 3 && std::strncmp(e.tag, P, 3) == 0))) {
                        answer = e;
                        return found = true;
                    }
                    if (e.tag[2] == 0 || e.tag[2] == '-' || e.tag[2] == '_') {
                        fallback = e;
                        haveFallback = true;
                    }
                }
                return false;
            }
            if (P == nullptr || *P == 0) {
                answer = e;
                return found = true;
            }
            untaggedSeen = true;
            fallback = e;
            haveFallback = true;
            return false;
        });
        if (found) break;
        if (P == nullptr || firstIsEn || list[i + 1] == nullptr) break;
        if (untaggedSeen && !(field->flags & DB_FIELD_UNTAGGED_FALLBACK)) {
            if (nameKind < 0) {
                const char *n = db2_field_name(store, field->name_id);
                nameKind = n == nullptr                            ? 0
                           : std::strcmp(n, kKindName) == 0        ? 1
                           : std::strcmp(n, kDisplayNameName) == 0 ? 2
                                                                   : 0;
            }
            if (nameKind == 1) break;
            if (nameKind == 2 && item_has_language(store, obj, languages_field, P)) break;
        }
    }
    if (!found && haveFallback) {
        answer = fallback;
        found = true;
    }
    if (!found) {
        *text = saved;
        return ki::kErrNotFound;
    }
    *text = const_cast<char *>(answer.text);
    if (text_end) *text_end = answer.sep;
    return 0;
}
