// Property values to field bytes and back. Fields are read byte-wise (records are unaligned);
// decoded dictionaries take string keys (mode 0) or integer keys stored in the key pointer
// without retain (modes 1 and 2).
#pragma once

#include <host/Tessel.h>

#include <cstddef>
#include <cstdint>

#include "store/DBObject.h"

struct datastore_info;

// Key modes of decodeDBOToDictionary.
enum : int {
    kKIKeyByName = 0,
    kKIKeyByNameId = 1,
    kKIKeyByFieldId = 2,
};
// Bits added to integer keys.
constexpr uint32_t kKIKeyNoSearch = 0x80000000u;
constexpr uint32_t kKIKeySpecial = 0x20000000u;
constexpr uint32_t kKIKeyBackupPath = 0x10000000u;

// The field bytes of value: buffer when they fit in capacity, else a malloc block the caller
// frees (compare with buffer); NULL when the value has no field form.
const void *fastFieldFromTSType(TSTypeRef value, dbfield_enum *type, uint16_t *flags,
                                uint32_t *length, void *buffer, size_t capacity);
// NUL-terminated UTF-8 of a string (length counts the NUL); "" in buffer for anything else.
const char *fastUTF8String(TSTypeRef value, uint32_t *length, char *buffer, size_t capacity);

TSTypeRef createValue(datastore_info *store, uint16_t type, uint16_t flags, const uint8_t *data);
// Advances *cursor past the string (4 bytes for a uniqued id, else past the NUL, never past end).
TSStringRef createString(datastore_info *store, uint16_t flags, const uint8_t **cursor,
                         const uint8_t *end);
// A new value for the field, or NULL (no data, unknown type, cut entry).
TSTypeRef _decodeSDBField(datastore_info *store, db_obj *object, db_field *field,
                          const uint8_t *data, const char **languages, bool uniquedById);
TSTypeRef decodeSDBField(datastore_info *store, db_obj *object, db_field *field,
                         const uint8_t *data, const char **languages);
TSMutableDictionaryRef decodeDBOToDictionary(datastore_info *store, db_obj *object,
                                             uint16_t required, uint16_t excluded,
                                             const uint32_t *idSet, size_t idCount, int keyMode,
                                             uint32_t specialFieldId, bool uniquedById);
TSMutableDictionaryRef getOldAttrs(datastore_info *store, db_obj *object, uint32_t whereFromsId,
                                   bool current);
// Integer keys of the decoded dictionaries.
inline const void *ki_int_key(uint32_t key) {
    return reinterpret_cast<const void *>(uintptr_t(key));
}

// Lays out count pointers then the strings in *buffer (malloc, grown by doubling from 2048).
// False only for an empty array without a block.
bool KIFlattenArrayToCStringVector(TSArrayRef array, char ***buffer, size_t *capacity,
                                   size_t *count);

// UTF-8 [start, end) to UTF-16: the units written. Stops when either side is used up; at a
// malformed sequence writes "?" when room remains and stops.
size_t ConvertUTF8toUTF16(const uint8_t *sourceStart, const uint8_t *sourceEnd, uint16_t *destStart,
                          uint16_t *destEnd);
// UTF-16 to UTF-8 as it stands, NUL-terminated on success: 0 or the converter's error.
int ConvertUTF16toUTF8(const uint16_t *sourceStart, const uint16_t *sourceEnd, char *destStart,
                       char *destEnd);
// UTF-16 to canonically decomposed UTF-8, always NUL-terminated when there is room for it.
int16_t ConvertUTF16toCanonicalUTF8(const uint16_t *sourceStart, const uint16_t *sourceEnd,
                                    char *destStart, char *destEnd);

// A value wrapper with a 1024-byte inline buffer and a heap buffer for longer values.
class Converter {
public:
    Converter() = default;
    Converter(const Converter &) = delete;
    Converter &operator=(const Converter &) = delete;
    virtual ~Converter();

    const void *data() const { return data_; }
    uint32_t length() const { return length_; }

protected:
    void adopt(const void *bytes, uint32_t length);
    alignas(8) char inline_[1024];
    const void *data_ = nullptr;
    uint32_t length_ = 0;
};

// The field bytes, type and extra flags of one property value; data() is NULL when the value
// has no field form.
class DBTypeConverter : public Converter {
public:
    explicit DBTypeConverter(TSTypeRef value);
    dbfield_enum type() const { return type_; }
    uint16_t flags() const { return flags_; }

private:
    dbfield_enum type_ = DBF_UNUSED;
    uint16_t flags_ = 0;
};

// NUL-terminated UTF-8 of a string value; "" (length 1) for anything else. length() counts the
// terminating zero byte.
class UTF8Str : public Converter {
public:
    explicit UTF8Str(TSTypeRef value);
    const char *c_str() const { return static_cast<const char *>(data_); }
};
using KIUTF8Str = UTF8Str;
