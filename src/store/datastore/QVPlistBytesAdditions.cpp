// Stored fields into plist bytes. The field record is read by its layout (u16 type, u16 flags,
// u32 name id, u32 length, value); a value shorter than its type needs is written as null.
#include "store/datastore/QVPlistBytesAdditions.h"

#include <cstring>

#include "base/KILog.h"
#include "store/DBObject.h"
#include "store/datastore/DBInterface.h"

namespace {

// Element sizes by type; 0 for types without a fixed size.
constexpr uint8_t kSDBTypeSizes[16] = {0, 1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 0, 8, 0, 0, 0};

// Copies the bytes out because a field may start at any address, where a direct cast could be a
// misaligned read. It checks no bounds, so each caller must first know that sizeof(T) bytes are
// there.
template <typename T>
T load(const uint8_t *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// One uniqued string by id: by the id when the builder knows it, else with the store's text.
Boolean add_uniqued(QVPlistBytesRef plist, datastore_info *store, uint32_t id) {
    if (QVPlistBytesAddRawInternedCStringKey(plist, id)) return true;
    // With no store, or no text for the id, the empty string stands in, so the id is still handed
    // to the builder.
    const char *text = store ? db_get_string_for_id(store, id) : nullptr;
    return QVPlistBytesAddRawInternedCStringKeyWithString(plist, id, text ? text : "", -1);
}

// One scalar of a fixed-size type at p (the caller checked that its bytes are there).
Boolean add_scalar(QVPlistBytesRef plist, uint16_t type, uint16_t flags, const uint8_t *p) {
    // The flag turns numbers into true or false by comparing them with zero. Dates ignore it.
    const bool asBoolean = (flags & DB_FIELD_BOOLEAN) != 0;
    int64_t i;
    switch (type) {
        case DBF_INT8:
            i = load<int8_t>(p);
            break;
        case DBF_UINT8:
            i = load<uint8_t>(p);
            break;
        case DBF_INT16:
            i = load<int16_t>(p);
            break;
        case DBF_UINT16:
            i = load<uint16_t>(p);
            break;
        case DBF_INT32:
            i = load<int32_t>(p);
            break;
        case DBF_UINT32:
            i = load<uint32_t>(p);
            break;
        case DBF_INT64:
        case DBF_UINT64:
            i = load<int64_t>(p);
            break;
        case DBF_FLOAT32: {
            const float f = load<float>(p);
            return asBoolean ? QVPlistBytesAddBoolean(plist, f != 0.0f)
                             : QVPlistBytesAddReal(plist, f);
        }
        case DBF_FLOAT64: {
            const double d = load<double>(p);
            return asBoolean ? QVPlistBytesAddBoolean(plist, d != 0.0)
                             : QVPlistBytesAddReal(plist, d);
        }
        case DBF_DATE:
            return QVPlistBytesAddDate(plist, load<double>(p));
        default:
            return QVPlistBytesAddNull(plist);
    }
    return asBoolean ? QVPlistBytesAddBoolean(plist, i != 0) : QVPlistBytesAddInteger(plist, i);
}

}  // namespace

// The order of the tests decides which reading wins: raw data first, then the localized flag
// whatever the type, then strings, then fixed-size values. A null field still appends a null, so
// the plist gets a value for it.
Boolean QVPlistBytesAddSDBFieldLocalized(QVPlistBytesRef plist, datastore_info *store,
                                         db_obj *object, db_field *second, db_field *field,
                                         const void *data, const char **languages) {
    if (plist == nullptr) return false;
    if (field == nullptr) return QVPlistBytesAddNull(plist);
    const auto *header = reinterpret_cast<const uint8_t *>(field);
    const uint16_t type = load<uint16_t>(header);
    const uint16_t flags = load<uint16_t>(header + 2);
    const uint32_t length = load<uint32_t>(header + 8);
    // The length comes from the field's header even when the caller passes the value separately,
    // so data must hold at least that many bytes.
    const auto *value = static_cast<const uint8_t *>(data ? data : header + 12);
    const uint8_t *end = value + length;

    // This range test also keeps the later index into the 16-entry kSDBTypeSizes within bounds.
    if (type == 0 || type > 15) return QVPlistBytesAddNull(plist);
    if (type == DBF_RAW) return QVPlistBytesAddData(plist, value, length);

    if (flags & DB_FIELD_LOCALIZED_STR) {
        // Preset to the field's own value, so a successful lookup that leaves start alone yields
        // that text.
        char *start = const_cast<char *>(reinterpret_cast<const char *>(value));
        const char *stop = nullptr;
        const int err =
            store ? db_get_localized_string(store, object, second, field, languages, &start, &stop)
                  : -1;
        // A failed lookup gives an empty string rather than a null, so the reader still finds a
        // string here.
        if (err != 0 || start == nullptr) return QVPlistBytesAddInternedCString(plist, "", 0);
        size_t n;
        if (stop != nullptr) {
            // A stop at or before start counts as empty; the plain difference would wrap to a huge
            // size_t.
            n = stop > start ? static_cast<size_t>(stop - start) : 0;
        } else if (reinterpret_cast<const uint8_t *>(start) >= value &&
                   reinterpret_cast<const uint8_t *>(start) < end) {
            // Inside the field's own value: never past its end, NUL or not.
            n = strnlen(start, static_cast<size_t>(end - reinterpret_cast<const uint8_t *>(start)));
        } else {
            // Text outside the value has no known end here, so it must be NUL-terminated.
            n = std::strlen(start);
        }
        return (flags & DB_FIELD_UNIQUED) ? QVPlistBytesAddInternedCString(plist, start, n)
                                          : QVPlistBytesAddCString(plist, start, n);
    }

    if (type == DBF_STRING) {
        if (!(flags & DB_FIELD_ARRAY_VAL)) {
            if (flags & DB_FIELD_UNIQUED) {
                // The value of a uniqued string is a 4-byte id, not text.
                return length >= 4 ? add_uniqued(plist, store, load<uint32_t>(value))
                                   : QVPlistBytesAddNull(plist);
            }
            const auto *text = reinterpret_cast<const char *>(value);
            // Ends at the first NUL or at length: 5 bytes "abcd" plus NUL give 4 characters, and a
            // value without a NUL gives all 5.
            return QVPlistBytesAddCString(plist, text, strnlen(text, length));
        }
        if (!QVPlistBytesBeginArray(plist)) return false;
        if (flags & DB_FIELD_UNIQUED) {
            // A trailing part shorter than an id is skipped: 10 bytes give two ids and leave 2
            // bytes unread.
            for (const uint8_t *p = value; end - p >= 4; p += 4) {
                add_uniqued(plist, store, load<uint32_t>(p));
            }
        } else {
            // Strings lie back to back, each ended by a NUL that the last may lack. The 5 bytes
            // "ab", NUL, NUL, "c" give "ab", "" and "c", with p at offsets 0, 3 and 4, then 6,
            // which ends the loop.
            for (const uint8_t *p = value; p < end;) {
                const auto *text = reinterpret_cast<const char *>(p);
                const size_t n = strnlen(text, static_cast<size_t>(end - p));
                QVPlistBytesAddCString(plist, text, n);
                p += n + 1;
            }
        }
        return QVPlistBytesEndArray(plist);
    }

    // Types 13 and 15 have no size and no value form here.
    const size_t size = kSDBTypeSizes[type];
    if (size == 0) return QVPlistBytesAddNull(plist);
    if (flags & DB_FIELD_ARRAY_VAL) {
        if (!QVPlistBytesBeginArray(plist)) return false;
        // Only whole elements are read, as add_scalar requires: with size 4 and length 10, those
        // at 0 and 4, since 8 + 4 exceeds 10.
        for (size_t i = 0; i + size <= length; i += size) add_scalar(plist, type, flags, value + i);
        return QVPlistBytesEndArray(plist);
    }
    // Only a short value is refused; of a longer one, add_scalar reads the first size bytes.
    if (length < size) {
        kiLogError(LOG_SDB, "Field of type %u has %u bytes", unsigned{type}, length);
        return QVPlistBytesAddNull(plist);
    }
    return add_scalar(plist, type, flags, value);
}
