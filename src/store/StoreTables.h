// What object records and the object codec need of an open store: its header flags and its five
// string tables. The datastore implements this; tests supply a small in-memory one.
#pragma once

#include <cstddef>
#include <cstdint>

// Ids of the three field names every store registers (0 until registered).
struct DBStaticFieldIds {
    uint32_t languages = 0;     // "kQVItemLanguages", type 11, flags 0x330
    uint32_t kind = 0;          // "kQVItemKind", type 11, flags 0x12B0
    uint32_t display_name = 0;  // "kQVItemDisplayName", type 11, flags 0x12A0
};

// Tables: 0 field names (entry: u32 id, u16 tag, name, NUL); 1 string values (u32 id, string,
// NUL); 2, 3, 4 uniqued values (u32 id, key: ldb varint length then the bytes). Only the low 31
// bits of an id count. Lookups answer kDBIdAbsent (0xFFFFFFFE) when absent and kDBIdFailed
// (0xFFFFFFFF) when an entry could not be added.
class StoreTables {
public:
    virtual ~StoreTables() = default;

    // The store's header flags word (read-only 0x8, lenient 0x20, ...).
    virtual uint32_t header_flags() const = 0;
    // Records that an id unknown to its table was met (flag 0x40; lenient stores only).
    virtual void note_bad_id() = 0;
    // The store's path, for log lines.
    virtual const char *path() const = 0;

    // Address of the entry of id in table (its u32 id word first), or NULL when the table does
    // not hold it.
    virtual const uint8_t *entry_for_id(int table, uint32_t id) = 0;
    // Table 0: id of (name, tag), added when create is set and the store is writable.
    virtual uint32_t field_id(const char *name, uint16_t tag, bool create) = 0;
    // Table 0: zero-ended list of every id of name, in buffer when count + 1 <= capacity, else
    // in a heap block the caller frees; NULL when the name has none.
    virtual uint32_t *field_ids(const char *name, uint32_t *buffer, size_t capacity) = 0;
    // Table 1: id of a NUL-terminated string value (kDBIdAbsent for the empty string).
    virtual uint32_t value_id(const char *value, bool create) = 0;
    // Table 1: position of the last 0x16 byte of the string of id, its length when it has none;
    // 0 and 255 mean "scan".
    virtual uint8_t value_separator(uint32_t id) = 0;
    // Tables 2 to 4: id of a key (varint length first; length counts the whole key).
    virtual uint32_t data_id(int table, const void *key, uint32_t length, bool create) = 0;
    virtual const DBStaticFieldIds &static_ids() const = 0;

    bool read_only() const { return (header_flags() & 0x8) != 0; }
    bool lenient() const { return (header_flags() & 0x20) != 0; }
};

inline constexpr int kDBTableFieldNames = 0;
inline constexpr int kDBTableValues = 1;
inline constexpr int kDBTableFieldValues = 2;
inline constexpr int kDBTableFieldValues2 = 3;
inline constexpr int kDBTableLocalizedValues = 4;
