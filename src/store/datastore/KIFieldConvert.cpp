// Field bytes from property values and property values from fields, and the small converters
// (Converter, DBTypeConverter, UTF8Str) that own the bytes of one conversion.
#include "store/datastore/KIFieldConvert.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/KILog.h"
#include "common/unicode/UnicodeConv.h"
#include "store/ObjectCodec.h"
#include "store/datastore/DBInterface.h"

namespace {

// Element size of a scalar field type (0 for strings, raw bytes and unknown types).
uint32_t element_size(uint16_t type) {
    // Zero is a usable answer: the array loop in _decodeSDBField stops on it at once, and its
    // length check before a scalar then lets the field through to createValue, which returns null
    // for a type it does not know.
    switch (type) {
        case DBF_INT8:
        case DBF_UINT8:
            return 1;
        case DBF_INT16:
        case DBF_UINT16:
            return 2;
        case DBF_INT32:
        case DBF_UINT32:
        case DBF_FLOAT32:
        case DBF_STRING_ID:
            return 4;
        case DBF_INT64:
        case DBF_UINT64:
        case DBF_FLOAT64:
        case DBF_DATE:
            return 8;
        default:
            return 0;
    }
}

// Copies through memcpy because field data may start at an address that is not aligned for T. The
// caller must have checked that sizeof(T) bytes are there.
template <class T>
T load(const uint8_t *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Bytes the string library refuses become an empty string, so callers can put the result into a
// collection without a null test. The caller owns the reference.
TSStringRef utf8(const char *s, size_t n) {
    TSStringRef str = TSStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t *>(s),
                                              TSIndex(n), kTSStringEncodingUTF8, false);
    return str ? str : TSStringCreateWithCString(nullptr, "", kTSStringEncodingUTF8);
}

// Text and language of one localized entry "text\x16\x02lang".
void split_localized(const char *s, size_t n, TSStringRef *text, TSStringRef *lang) {
    // The search runs from the back, so the last marker splits the entry and an earlier one stays
    // in the text. For "abc\x16\x02en" n is 7 and the marker is at i = 3: the text is the first 3
    // bytes, the language the 2 bytes from offset 5. Without a marker the whole entry is text and
    // the language is empty.
    for (size_t i = n; i-- > 0;) {
        if (s[i] == 0x16 && i + 1 < n && s[i + 1] == 0x02) {
            *text = utf8(s, i);
            *lang = utf8(s + i + 2, n - i - 2);
            return;
        }
    }
    *text = utf8(s, n);
    *lang = utf8("", 0);
}

// Builds a dictionary from language to text. Two entries with the same language leave the later
// one, and an entry without a language sits under the empty string. The caller owns the result.
TSTypeRef decode_localized_dictionary(datastore_info *store, const db_field *field,
                                      const uint8_t *data) {
    TSMutableDictionaryRef dict = TSDictionaryCreateMutable(
        nullptr, 0, &kTSTypeDictionaryKeyCallBacks, &kTSTypeDictionaryValueCallBacks);
    auto add = [&](const char *s, size_t n) {
        TSStringRef text, lang;
        // Both strings come back owned. The dictionary retains what it stores, so the two releases
        // below leave it as the sole holder.
        split_localized(s, n, &text, &lang);
        TSDictionarySetValue(dict, lang, text);
        TSRelease(text);
        TSRelease(lang);
    };
    if (field->flags & DB_FIELD_UNIQUED) {
        // Uniqued data is a row of 4-byte string ids. With data_len 10 the ids at 0 and 4 are read
        // and the last two bytes are ignored. An id the store cannot resolve is skipped and does
        // not fail the field.
        for (uint32_t i = 0; i + 4 <= field->data_len; i += 4) {
            const char *s = db_get_string_for_id(store, load<uint32_t>(data + i));
            if (s) add(s, std::strlen(s));
        }
    } else {
        const char *p = reinterpret_cast<const char *>(data), *end = p + field->data_len;
        while (p < end) {
            // The search is bounded by the field's end, so an entry without its NUL cannot lead
            // the read into the next field.
            const char *nul = static_cast<const char *>(std::memchr(p, 0, size_t(end - p)));
            if (!nul) {  // a cut entry: the field decodes to nothing
                TSRelease(dict);
                return nullptr;
            }
            add(p, size_t(nul - p));
            p = nul + 1;
        }
    }
    return dict;
}

}  // namespace

// UTF-8 of a string, in the caller's buffer when it fits and otherwise in a malloc block, so the
// caller must free the result exactly when it differs from buffer. *length counts the NUL: "abc"
// gives 4. Null, a value that is not a string, and a failed allocation all give the empty string
// in buffer with length 1; a zero capacity leaves buffer unwritten.
const char *fastUTF8String(TSTypeRef value, uint32_t *length, char *buffer, size_t capacity) {
    if (value && TSGetTypeID(value) == TSStringGetTypeID()) {
        TSStringRef s = static_cast<TSStringRef>(value);
        const TSIndex n = TSStringGetLength(s);
        // ASCII text held as bytes is its own UTF-8.
        if (const char *ascii = TSStringGetCStringPtr(s, kTSStringEncodingUTF8)) {
            // For ASCII the number of UTF-16 units equals the number of bytes, so n serves as the
            // byte count and n + 1 leaves room for the NUL.
            char *out =
                size_t(n) + 1 <= capacity ? buffer : static_cast<char *>(std::malloc(n + 1));
            if (out) {
                std::memcpy(out, ascii, size_t(n));
                out[n] = 0;
                *length = uint32_t(n + 1);
                return out;
            }
        } else {
            // A UTF-16 unit takes at most 3 bytes (a pair 4): a buffer that long takes one pass.
            TSIndex used = 0;
            // With n = 10 the worst case is 31 bytes: a 32-byte buffer is converted straight into,
            // with 31 as the limit. A smaller buffer first costs a measuring pass with no output,
            // which sets used to the exact size.
            if (size_t(n) * 3 + 1 > capacity)
                TSStringGetBytes(s, TSRangeMake(0, n), kTSStringEncodingUTF8, 0, false, nullptr, 0,
                                 &used);
            else
                used = TSIndex(capacity - 1);
            char *out =
                size_t(used) + 1 <= capacity ? buffer : static_cast<char *>(std::malloc(used + 1));
            if (out) {
                // used goes in as the byte limit and comes back as the bytes written, which is why
                // the NUL and *length are set only after this call.
                TSStringGetBytes(s, TSRangeMake(0, n), kTSStringEncodingUTF8, 0, false,
                                 reinterpret_cast<uint8_t *>(out), used, &used);
                out[used] = 0;
                *length = uint32_t(used + 1);
                return out;
            }
        }
    }
    if (capacity) buffer[0] = 0;
    *length = 1;
    return buffer;
}

// Turns a property value into field bytes plus their type and flags. The result follows the
// ownership rule of fastUTF8String: free it only when it is not buffer. Null means there is
// nothing to store, and *type and *length may then be unset, so test the pointer first. An empty
// data object is different: it gives buffer with length 0.
const void *fastFieldFromTSType(TSTypeRef value, dbfield_enum *type, uint16_t *flags,
                                uint32_t *length, void *buffer, size_t capacity) {
    *flags = 0;
    if (!value) return nullptr;
    const TSTypeID id = TSGetTypeID(value);
    auto copy = [&](const void *bytes, size_t n) -> const void * {
        void *out = n <= capacity ? buffer : std::malloc(n ? n : 1);
        if (!out) return nullptr;
        if (n) std::memcpy(out, bytes, n);
        *length = uint32_t(n);
        return out;
    };
    if (id == TSStringGetTypeID()) {
        *type = DBF_STRING;
        return fastUTF8String(value, length, static_cast<char *>(buffer), capacity);
    }
    if (id == TSDataGetTypeID()) {
        TSDataRef d = static_cast<TSDataRef>(value);
        *type = DBF_RAW;
        return copy(TSDataGetBytePtr(d), size_t(TSDataGetLength(d)));
    }
    if (id == TSNumberGetTypeID()) {
        TSNumberRef n = static_cast<TSNumberRef>(value);
        const TSNumberType t = TSNumberGetType(n);
        // Floating-point numbers are recognised before the integer path, which would lose their
        // fraction. A 32-bit float keeps its 4 bytes here, though createValue later widens it to a
        // 64-bit number.
        if (t == kTSNumberFloat32Type || t == kTSNumberFloatType) {
            float f;
            if (!TSNumberGetValue(n, kTSNumberFloat32Type, &f)) return nullptr;
            *type = DBF_FLOAT32;
            return copy(&f, 4);
        }
        if (t == kTSNumberFloat64Type || t == kTSNumberDoubleType) {
            double d;
            if (!TSNumberGetValue(n, kTSNumberFloat64Type, &d)) return nullptr;
            *type = DBF_FLOAT64;
            return copy(&d, 8);
        }
        // Number types not caught above are stored as 64-bit integers, whatever their original
        // width. A value the library cannot deliver as one is not stored.
        int64_t v;
        if (!TSNumberGetValue(n, kTSNumberSInt64Type, &v)) return nullptr;
        *type = DBF_INT64;
        return copy(&v, 8);
    }
    if (id == TSDateGetTypeID()) {
        const double at = TSDateGetAbsoluteTime(static_cast<TSDateRef>(value));
        *type = DBF_DATE;
        return copy(&at, 8);
    }
    // A boolean takes one byte, 0 or 1, and the flag is what tells it from a small integer:
    // without it createValue would return the number 1 and not true.
    if (id == TSBooleanGetTypeID()) {
        const uint8_t b = TSBooleanGetValue(static_cast<TSBooleanRef>(value)) ? 1 : 0;
        *type = DBF_INT8;
        *flags = DB_FIELD_BOOLEAN;
        return copy(&b, 1);
    }
    if (id == TSNullGetTypeID()) {
        kiLogDebug(LOG_SDB, "skipping TSNull");
        return nullptr;
    }
    kiLogInfo(LOG_SDB, "no type conversion for %@", value);
    return nullptr;
}

// Reads one string at *cursor and moves the cursor past it, so repeated calls walk an array. On
// "ab\0cd" the first call gives "ab" and moves 3 bytes, the second gives "cd" and stops at end. At
// or past the end it gives an empty string and leaves the cursor alone.
TSStringRef createString(datastore_info *store, uint16_t flags, const uint8_t **cursor,
                         const uint8_t *end) {
    if (!cursor || !*cursor || *cursor >= end) return utf8("", 0);
    const uint8_t *p = *cursor;
    if (flags & DB_FIELD_UNIQUED) {
        // A remainder too short for an id is consumed whole. The array loop in _decodeSDBField
        // relies on the cursor moving on each call and would otherwise never finish.
        if (end - p < 4) {
            *cursor = end;
            return utf8("", 0);
        }
        const char *s = db_get_string_for_id(store, load<uint32_t>(p));
        *cursor = p + 4;
        return s ? utf8(s, std::strlen(s)) : utf8("", 0);
    }
    const auto *nul = static_cast<const uint8_t *>(std::memchr(p, 0, size_t(end - p)));
    const uint8_t *stop = nul ? nul : end;
    *cursor = nul ? nul + 1 : end;
    return utf8(reinterpret_cast<const char *>(p), size_t(stop - p));
}

// Decodes one element. It gets no length, so the caller must know that the bytes for the type are
// present. Integers are widened to 64 bits and turned into an object once, after the switch. The
// caller owns the result.
TSTypeRef createValue(datastore_info *store, uint16_t type, uint16_t flags, const uint8_t *data) {
    const bool boolean = flags & DB_FIELD_BOOLEAN;
    int64_t i = 0;
    switch (type) {
        case DBF_INT8:
            i = load<int8_t>(data);
            break;
        case DBF_UINT8:
            i = load<uint8_t>(data);
            break;
        case DBF_INT16:
            i = load<int16_t>(data);
            break;
        case DBF_UINT16:
            i = load<uint16_t>(data);
            break;
        case DBF_INT32:
            i = load<int32_t>(data);
            break;
        case DBF_UINT32:
            i = load<uint32_t>(data);
            break;
        case DBF_INT64:
        case DBF_UINT64:
            i = load<int64_t>(data);
            break;
        case DBF_FLOAT32:
        case DBF_FLOAT64: {
            const double d = type == DBF_FLOAT32 ? double(load<float>(data)) : load<double>(data);
            if (boolean) return TSRetain(d != 0 ? kTSBooleanTrue : kTSBooleanFalse);
            return TSNumberCreate(nullptr, kTSNumberFloat64Type, &d);
        }
        case DBF_STRING: {
            const uint8_t *cursor = data;
            const size_t n = std::strlen(reinterpret_cast<const char *>(data)) + 1;
            return createString(store, flags, &cursor, data + n);
        }
        case DBF_DATE:
            return TSDateCreate(nullptr, load<double>(data));
        default:
            return nullptr;  // stored bytes of an unknown type decode to none
    }
    // The boolean constants are shared objects. Retaining them lets callers release the result
    // just as they release a newly created number.
    if (boolean) return TSRetain(i != 0 ? kTSBooleanTrue : kTSBooleanFalse);
    return TSNumberCreate(nullptr, kTSNumberSInt64Type, &i);
}

// Picks the shape of the result in a fixed order: raw bytes, localized text, array, string, then
// scalar. A non-null languages list reduces a localized field to one string; without it the field
// becomes a dictionary by language. Null means the field has no value to show, and callers leave
// it out. A non-null result is owned by the caller.
TSTypeRef _decodeSDBField(datastore_info *store, db_obj *object, db_field *field,
                          const uint8_t *data, const char **languages, bool uniquedById) {
    if (!field || !data || field->type == 0 || field->type > DBF_STRING_ID ||
        field->type == DBF_UNUSED)
        return nullptr;
    const uint32_t len = field->data_len;
    // These two types leave before the flags are looked at, so their stored bytes come back
    // unchanged even with an array or localized flag set.
    if (field->type == DBF_RAW || field->type == DBF_STRING_ID)
        return TSDataCreate(nullptr, data, TSIndex(len));
    if (field->flags & DB_FIELD_LOCALIZED_STR) {
        if (languages) {
            char *text = nullptr;
            const char *end = nullptr;
            if (db_get_localized_string(store, object, nullptr, field, languages, &text, &end) ==
                    0 &&
                text && end >= text)
                return utf8(text, size_t(end - text));
            // A failed language lookup still yields a string: with a languages list, a localized
            // field never decodes to null.
            return utf8("", 0);
        }
        // The single-id form needs both the caller's request and uniqued data. Fields flagged
        // DB_FIELD_VALUE_TABLE are decoded to their full dictionary even when ids were asked for.
        if (!uniquedById || !(field->flags & DB_FIELD_UNIQUED) ||
            (field->flags & DB_FIELD_VALUE_TABLE))
            return decode_localized_dictionary(store, field, data);
        // The id of the whole value in the store's localized-value table (the field's data are
        // the ids of its entries' strings): the number its content-index term carries.
        StoreTables *tables = store ? db_store_tables(store) : nullptr;
        // The second lookup, with true as its last argument, runs only when the first reports the
        // id as absent. Any other outcome, failure included, goes straight to the test below.
        uint32_t id = getLocalizedUniquedDBFValue(tables, field, false);
        if (id == kDBIdAbsent) id = getLocalizedUniquedDBFValue(tables, field, true);
        if (id == 0 || id == kDBIdAbsent || id == kDBIdFailed) return nullptr;
        // The id is wrapped in a dictionary with one empty-string key, so a localized field keeps
        // its dictionary form and the id stands where the text would.
        TSStringRef empty = utf8("", 0);
        const int64_t v = id;
        TSNumberRef n = TSNumberCreate(nullptr, kTSNumberSInt64Type, &v);
        const void *keys[1] = {empty};
        const void *values[1] = {n};
        TSTypeRef d = TSDictionaryCreate(nullptr, keys, values, 1, &kTSTypeDictionaryKeyCallBacks,
                                         &kTSTypeDictionaryValueCallBacks);
        TSRelease(empty);
        TSRelease(n);
        return d;
    }
    const uint8_t *end = data + len;
    if (field->flags & DB_FIELD_ARRAY_VAL) {
        TSMutableArrayRef array = TSArrayCreateMutable(nullptr, 0, &kTSTypeArrayCallBacks);
        if (field->type == DBF_STRING) {
            const uint8_t *cursor = data;
            while (cursor < end) {
                TSStringRef s = createString(store, field->flags, &cursor, end);
                TSArrayAppendValue(array, s);
                TSRelease(s);
            }
        } else {
            const uint32_t size = element_size(field->type);
            // Only whole elements are decoded: a field of 10 bytes with 4-byte elements gives
            // those at 0 and 4. The test of size also ends the loop for types without an element
            // size, where off would never advance.
            for (uint32_t off = 0; size && off + size <= len; off += size) {
                TSTypeRef v = createValue(store, field->type, field->flags, data + off);
                if (v) TSArrayAppendValue(array, v), TSRelease(v);
            }
        }
        return array;
    }
    if (field->type == DBF_STRING) {
        const uint8_t *cursor = data;
        return createString(store, field->flags, &cursor, end);
    }
    // createValue reads the full width of the type without a check of its own, so this test keeps
    // it inside the field's data.
    if (len < element_size(field->type)) return nullptr;  // a cut scalar decodes to none
    return createValue(store, field->type, field->flags, data);
}

TSTypeRef decodeSDBField(datastore_info *store, db_obj *object, db_field *field,
                         const uint8_t *data, const char **languages) {
    return _decodeSDBField(store, object, field, data, languages, false);
}

// Decodes an object's fields into one dictionary owned by the caller. A field whose flags meet
// excluded is dropped even if idSet lists it. Otherwise it needs all bits of required, or a place
// in idSet; required 0 therefore admits the rest. A null object gives an empty dictionary.
TSMutableDictionaryRef decodeDBOToDictionary(datastore_info *store, db_obj *object,
                                             uint16_t required, uint16_t excluded,
                                             const uint32_t *idSet, size_t idCount, int keyMode,
                                             uint32_t specialFieldId, bool uniquedById) {
    const bool byName = keyMode == kKIKeyByName;
    // Name keys are string objects that must be retained and compared by content. The other modes
    // use integers from ki_int_key, which are not objects, so the dictionary gets no key
    // callbacks.
    TSMutableDictionaryRef dict =
        TSDictionaryCreateMutable(nullptr, 0, byName ? &kTSTypeDictionaryKeyCallBacks : nullptr,
                                  &kTSTypeDictionaryValueCallBacks);
    if (!dict || !object) return dict;
    unsigned cursor = 0;
    const char *name = nullptr;
    db_field *field = nullptr;
    while (db_next_field(store, object, &cursor, &name, &field) == kDBMore) {
        if (field->flags & excluded) continue;
        if ((field->flags & required) != required) {
            bool listed = false;
            for (size_t i = 0; idSet && i < idCount && !listed; ++i)
                listed = idSet[i] == field->name_id;
            if (!listed) continue;
        }
        // No languages are passed, so localized fields arrive as dictionaries and keep all their
        // languages.
        TSTypeRef value =
            _decodeSDBField(store, object, field, db_field_data(field), nullptr, uniquedById);
        if (!value) continue;
        const uint32_t noSearch = (field->flags & DB_FIELD_VALUE_TABLE) ? kKIKeyNoSearch : 0;
        if (byName) {
            TSStringRef key = TSStringCreateWithCString(nullptr, name, kTSStringEncodingUTF8);
            if (key) TSDictionarySetValue(dict, key, value), TSRelease(key);
        } else {
            // By default the key is the name_id stored in the field. kKIKeyByFieldId replaces it
            // with the id the store gives for the name, and only in that mode can specialFieldId
            // mark a key. The kKIKeyNoSearch bit is added in both.
            uint32_t key = field->name_id;
            if (keyMode == kKIKeyByFieldId) {
                key = db_get_id_for_field(store, name);
                if (key == specialFieldId) key |= kKIKeySpecial;
            }
            TSDictionarySetValue(dict, ki_int_key(key | noSearch), value);
        }
        TSRelease(value);
    }
    // The change date comes from the object's header and not from a field, so excluded and idSet
    // have no effect on it. It is left out when mtime is 0 or when required asks for
    // DB_FIELD_UNPROTECT.
    if (object->mtime && !(required & DB_FIELD_UNPROTECT)) {
        // mtime counts microseconds from 1970: 1500000 becomes 1.5 seconds, and the subtraction
        // then moves it to the date library's own epoch.
        TSDateRef date =
            TSDateCreate(nullptr, double(object->mtime) / 1e6 - kTSAbsoluteTimeIntervalSince1970);
        if (byName) {
            TSStringRef key = TSStringCreateWithCString(nullptr, "kQVItemAttributeChangeDate",
                                                        kTSStringEncodingUTF8);
            // Set after the loop, so under name keys the header's date replaces a field of the
            // same name.
            TSDictionarySetValue(dict, key, date);
            TSRelease(key);
        } else {
            const uint32_t id = db_get_id_for_field(store, "kQVItemAttributeChangeDate");
            TSDictionarySetValue(dict, ki_int_key(id | kKIKeyNoSearch), date);
        }
        TSRelease(date);
    }
    return dict;
}

// With required and excluded both 0 every decodable field is taken, and the change date is added
// whenever the object has one. current chooses ids over texts for localized uniqued fields.
TSMutableDictionaryRef getOldAttrs(datastore_info *store, db_obj *object, uint32_t whereFromsId,
                                   bool current) {
    return decodeDBOToDictionary(store, object, 0, 0, nullptr, 0, kKIKeyByFieldId, whereFromsId,
                                 current);
}

// Packs the strings into one block: n pointers first, then the texts they point to. The caller
// keeps the block and passes it in again for reuse; a later call overwrites or moves it, so
// earlier pointers die with that call. False means that no block exists, either because the array
// was empty or because the first allocation failed.
bool KIFlattenArrayToCStringVector(TSArrayRef array, char ***buffer, size_t *capacity,
                                   size_t *count) {
    const TSIndex n = array ? TSArrayGetCount(array) : 0;
    if (n == 0 && !*buffer) return false;
    // An upper bound: the pointers plus the largest possible UTF-8 size and a NUL for each string.
    // An element that is not a string counts as length 0 and becomes "".
    size_t need = sizeof(char *) * size_t(n);
    for (TSIndex i = 0; i < n; ++i) {
        TSTypeRef v = TSArrayGetValueAtIndex(array, i);
        const TSIndex len = TSGetTypeID(v) == TSStringGetTypeID()
                                ? TSStringGetLength(static_cast<TSStringRef>(v))
                                : 0;
        need += size_t(TSStringGetMaximumSizeForEncoding(len, kTSStringEncodingUTF8)) + 1;
    }
    size_t cap = *buffer ? *capacity : 0;
    // Capacity starts at 2048 and doubles until it fits: a need of 5000 goes through 4096 to 8192.
    // A block that is already large enough is kept as it is.
    if (cap == 0) cap = 2048;
    while (cap < need) cap *= 2;
    if (!*buffer || cap > *capacity) {
        void *grown = std::realloc(*buffer, cap);
        // A failed realloc leaves the old block valid and still the caller's. The call then
        // reports success with a count of 0, so the count must be read as well as the result.
        if (!grown) return *buffer != nullptr && (*count = 0, true);
        *buffer = static_cast<char **>(grown);
        *capacity = cap;
    }
    char **vec = *buffer;
    char *text = reinterpret_cast<char *>(vec + n);
    char *limit = reinterpret_cast<char *>(vec) + *capacity;
    for (TSIndex i = 0; i < n; ++i) {
        uint32_t len = 0;
        const char *s =
            fastUTF8String(TSArrayGetValueAtIndex(array, i), &len, text, size_t(limit - text));
        if (s != text) {  // cannot happen with the sizing above; keep the vector sound anyway
            std::free(const_cast<char *>(s));
            *text = 0;
            len = 1;
        }
        // len includes the NUL, so the next text starts right behind this one's terminator.
        vec[i] = text;
        text += len;
    }
    *count = size_t(n);
    return true;
}

// Returns the number of units written and adds no terminator. It stops at the end of the input,
// when the output is full, or at the first malformed sequence, which leaves one '?' and drops the
// rest.
size_t ConvertUTF8toUTF16(const uint8_t *sourceStart, const uint8_t *sourceEnd, uint16_t *destStart,
                          uint16_t *destEnd) {
    if (!sourceStart || !sourceEnd || !destStart || !destEnd) return 0;
    const uint8_t *s = sourceStart;
    uint16_t *d = destStart;
    while (s < sourceEnd && d < destEnd) {
        const uint8_t lead = *s;
        size_t n = lead < 0x80             ? 1
                   : (lead & 0xE0) == 0xC0 ? 2
                   : (lead & 0xF0) == 0xE0 ? 3
                   : (lead & 0xF8) == 0xF0 ? 4
                                           : 0;
        // The mask keeps the payload bits of the lead byte, and each following byte adds six. E2
        // 82 AC starts with 2, becomes 0x82 and then 0x20AC.
        uint32_t cp = n == 1 ? lead : n == 2 ? lead & 0x1F : n == 3 ? lead & 0x0F : lead & 0x07;
        // The length is checked before any following byte is read, so a sequence cut off by the
        // end of the input counts as malformed.
        bool ok = n != 0 && size_t(sourceEnd - s) >= n;
        for (size_t i = 1; ok && i < n; ++i) {
            ok = (s[i] & 0xC0) == 0x80;
            cp = (cp << 6) | (s[i] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are malformed too.
        static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
        ok = ok && cp >= kMin[n] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
        if (!ok) {
            *d++ = u'?';
            break;
        }
        // Such values need two units, and a pair is never split: with one unit left the output
        // ends before it. U+1F600 less 0x10000 is 0xF600, which gives 0xD83D and 0xDE00.
        if (cp >= 0x10000) {
            if (destEnd - d < 2) break;
            cp -= 0x10000;
            *d++ = uint16_t(0xD800 + (cp >> 10));
            *d++ = uint16_t(0xDC00 + (cp & 0x3FF));
        } else {
            *d++ = uint16_t(cp);
        }
        s += n;
    }
    return size_t(d - destStart);
}

namespace {
// The shared encoder: "/" stays "/", output NUL-terminated (capacity counts the NUL).
int encode_utf16(const uint16_t *start, const uint16_t *end, char *dest, char *destEnd, int flags) {
    // An empty output range is refused because the terminator needs a byte; with capacity 0 the
    // index capacity - 1 below would wrap around.
    if (!start || !end || end < start || !dest || !destEnd || destEnd <= dest) return EINVAL;
    size_t written = 0;
    const size_t capacity = size_t(destEnd - dest);
    const int err =
        utf8_encodestr(start, size_t(end - start) * 2, reinterpret_cast<uint8_t *>(dest), &written,
                       capacity, u'/', flags);
    // Runs on errors too, so a truncated result is still a terminated string. The clamp puts the
    // NUL on the last byte when the output filled the buffer.
    dest[std::min(written, capacity - 1)] = '\0';
    return err;
}
}  // namespace

int ConvertUTF16toUTF8(const uint16_t *sourceStart, const uint16_t *sourceEnd, char *destStart,
                       char *destEnd) {
    return encode_utf16(sourceStart, sourceEnd, destStart, destEnd, 0);
}

// Like ConvertUTF16toUTF8, but characters are written in decomposed form. Null input is not taken
// for empty: it reaches the encoder and gives EINVAL.
int16_t ConvertUTF16toCanonicalUTF8(const uint16_t *sourceStart, const uint16_t *sourceEnd,
                                    char *destStart, char *destEnd) {
    if (sourceStart && sourceStart == sourceEnd && destStart && destEnd > destStart) {
        *destStart = '\0';
        return 0;
    }
    // ASCII characters have no decomposition, so pure ASCII text takes the plain encoder and gets
    // the same bytes.
    bool ascii = sourceStart && sourceEnd;
    for (const uint16_t *p = sourceStart; ascii && p < sourceEnd; ++p) ascii = *p < 0x80;
    if (ascii) return int16_t(ConvertUTF16toUTF8(sourceStart, sourceEnd, destStart, destEnd));
    return int16_t(encode_utf16(sourceStart, sourceEnd, destStart, destEnd, UTF_DECOMPOSED));
}

Converter::~Converter() {
    // data_ points either into the object itself or to a malloc block from the conversion
    // functions, and only the latter may be freed.
    if (data_ && data_ != inline_) std::free(const_cast<void *>(data_));
}

// Takes over the bytes without freeing what was held before, so it is meant to be called once,
// from a constructor.
void Converter::adopt(const void *bytes, uint32_t length) {
    data_ = bytes;
    length_ = length;
}

// Small values live in inline_ and larger ones on the heap. A value with no field form leaves null
// data and length 0, and type_ then says nothing about it.
DBTypeConverter::DBTypeConverter(TSTypeRef value) {
    uint32_t len = 0;
    const void *bytes = fastFieldFromTSType(value, &type_, &flags_, &len, inline_, sizeof inline_);
    adopt(bytes, bytes ? len : 0);
}

// The stored length includes the NUL. A value that is not a string is held as the empty string
// with length 1.
UTF8Str::UTF8Str(TSTypeRef value) {
    uint32_t len = 0;
    const char *s = fastUTF8String(value, &len, inline_, sizeof inline_);
    adopt(s, len);
}
