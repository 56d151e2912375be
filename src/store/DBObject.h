// Object records of the object store: a 48-byte header followed by packed field records, all in
// one heap block. Field records follow each other unaligned, so every access goes byte-wise.
#pragma once

#include <cstddef>
#include <cstdint>

struct datastore_info;

using db_oid_t = uint64_t;
using db_uint64_t = uint64_t;
using db_uint32_t = uint32_t;
using db_int32_t = int32_t;
using db_uint16_t = uint16_t;
using db_pgnum_t = uint32_t;

// Value types of a field.
enum dbfield_enum : uint16_t {
    DBF_INT8 = 1,
    DBF_UINT8 = 2,
    DBF_INT16 = 3,
    DBF_UINT16 = 4,
    DBF_INT32 = 5,
    DBF_UINT32 = 6,
    DBF_INT64 = 7,
    DBF_UINT64 = 8,
    DBF_FLOAT32 = 9,
    DBF_FLOAT64 = 10,
    DBF_STRING = 11,
    DBF_DATE = 12,
    DBF_UNUSED = 13,
    DBF_RAW = 14,
    DBF_STRING_ID = 15,  // packed form of a uniqued string only
};

// Object header. size never exceeds kDBObjMaxSize; used_bytes of a storable record never
// exceeds kDBObjMaxUsed.
struct db_obj {
    db_oid_t oid;
    uint32_t size;
    uint32_t used_bytes;
    uint64_t mtime;
    db_oid_t parent_oid;
    uint64_t docId;
    uint32_t flags;
    uint32_t extra;  // holder's word; stored only while DB_OBJ_HAS_EXTRA is set
};
static_assert(sizeof(db_obj) == 48);

// Head of one field record; data_len value bytes follow it directly.
struct __attribute__((packed)) db_field {
    uint16_t type;
    uint16_t flags;
    uint32_t name_id;
    uint32_t data_len;
};
static_assert(sizeof(db_field) == 12 && alignof(db_field) == 1);

// The version-2 name of the same layout.
using external_db_obj = db_obj;

struct db_field_lookup_pair {
    uint32_t name_id;
    uint32_t slot;
};

// Object flags.
enum : uint32_t {
    DB_OBJ_SYSTEM = 0x1,
    DB_OBJ_CORE_MARK = 0x4,
    DB_OBJ_NEW = 0x8,
    DB_OBJ_MAP_TYPE_1 = 0x20,
    DB_OBJ_HAS_EXTRA = 0x80,
    DB_OBJ_SORTED_FIELDS = 0x100,
    DB_OBJ_TEXT_MATCHED = 0x8000,
};

// Field flags.
enum : uint16_t {
    DB_FIELD_TAG_4 = 0x4,
    DB_FIELD_TAG_8 = 0x8,
    DB_FIELD_UNIQUED = 0x10,
    DB_FIELD_ARRAY_VAL = 0x20,
    DB_FIELD_LOCALIZED_STR = 0x80,
    DB_FIELD_VALUE_TABLE = 0x100,
    DB_FIELD_PROTECTED = 0x200,
    DB_FIELD_BOOLEAN = 0x400,
    DB_FIELD_UNPROTECT = 0x800,
    DB_FIELD_UNTAGGED_FALLBACK = 0x1000,
};

// Options of db2_add_field.
enum : int {
    DB_ADD_REPLACE = 0x1,        // replace unless protected
    DB_ADD_APPEND = 0x2,         // append to an array field
    DB_ADD_RAW = 0x4,            // string stored as given: no check, no decomposition, no lookup
    DB_ADD_FORCE_REPLACE = 0x8,  // replace whatever its protection
};

// Store header flags the records and the codec read.
enum : uint32_t {
    DB_STORE_WRITE_ERROR = 0x2,
    DB_STORE_READ_ERROR = 0x4,
    DB_STORE_READ_ONLY = 0x8,
    DB_STORE_LENIENT = 0x20,
    DB_STORE_BAD_ID_SEEN = 0x40,
};

inline constexpr uint32_t kDBObjHeaderSize = sizeof(db_obj);
inline constexpr uint32_t kDBObjMaxSize = 0x10000;
inline constexpr uint32_t kDBObjMaxUsed = 65515;
inline constexpr uint32_t kDBFieldMaxValue = 0x4000;
inline constexpr uint32_t kDBFieldMaxLocalizedValue = 60000;
inline constexpr uint32_t kDBIdAbsent = 0xFFFFFFFE;
inline constexpr uint32_t kDBIdFailed = 0xFFFFFFFF;

// Localized entries: text, these two bytes, the language tag, a NUL.
inline constexpr uint8_t kDBLocalizedSeparator[2] = {0x16, 0x02};

// Value bytes of a field record.
inline uint8_t *db_field_data(db_field *f) { return reinterpret_cast<uint8_t *>(f) + 12; }
inline const uint8_t *db_field_data(const db_field *f) {
    return reinterpret_cast<const uint8_t *>(f) + 12;
}
inline uint8_t *db_obj_bytes(db_obj *o) { return reinterpret_cast<uint8_t *>(o); }
