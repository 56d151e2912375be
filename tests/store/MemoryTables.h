// In-memory string tables behind the store interface, built on the uniquing tables: entries
// live in stable heap blocks in the layout the codec and the field operations read.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "store/HashTable.h"
#include "store/ObjectCodec.h"
#include "store/StoreTables.h"

// Tables are picked by index: 0 holds names with a tag, 1 holds values, and 2 to 4 hold keys that
// carry a length prefix. An id is the entry's position in its table plus one, so id lookups index
// a vector while key lookups go through the hash.
class MemoryTables final : public StoreTables {
public:
    uint32_t flags = 0;
    DBStaticFieldIds ids;

    MemoryTables() {
        tables_[0].hash = create_hash_table(2);
        tables_[1].hash = create_hash_table(0);
        for (int i = 2; i < 5; ++i) tables_[i].hash = create_field_hash_table();
    }
    // This body runs before the members are destroyed, so the hash tables are shut down while the
    // entry blocks they point into still exist.
    ~MemoryTables() override {
        for (auto &t : tables_) shutdown_hash_table(t.hash);
    }

    uint32_t header_flags() const override { return flags; }
    void note_bad_id() override {
        if (lenient()) flags |= 0x40;
    }
    const char *path() const override { return "/memory/store.db"; }

    const uint8_t *entry_for_id(int table, uint32_t id) override {
        if (table < 0 || table > 4) return nullptr;
        // The top bit is not part of the index: 0x80000003 and 3 reach the same entry.
        id &= 0x7FFFFFFF;
        const auto &t = tables_[table];
        if (id == 0 || id > t.entries.size()) return nullptr;
        return t.entries[id - 1].get();
    }

    uint32_t field_id(const char *name, uint16_t tag, bool create) override {
        if (name == nullptr || *name == 0) return kDBIdAbsent;
        uint8_t extra[2];
        std::memcpy(extra, &tag, 2);
        if (void *e = hash_lookup_extended(tables_[0].hash, name, extra)) return id_of(e);
        if (!create || read_only()) return kDBIdAbsent;
        const size_t len = std::strlen(name);
        // Checked only after the lookup and the create test, so an unknown overlong name gives
        // kDBIdAbsent when create is false.
        if (len >= 2048) return kDBIdFailed;
        uint8_t *entry = add(0, 2 + len + 1);
        // Tag and name are filled in before the insert, because the hash works on the key bytes
        // inside the entry itself.
        std::memcpy(entry + 4, extra, 2);
        std::memcpy(entry + 6, name, len + 1);
        (void)hash_insert_extended(tables_[0].hash, reinterpret_cast<char *>(entry + 6), extra,
                                   entry);
        return id_of(entry);
    }

    uint32_t *field_ids(const char *name, uint32_t *buffer, size_t capacity) override {
        void *local[8];
        size_t n = 0;
        void **all = hash_lookup_all(tables_[0].hash, name, &n, local, 8);
        if (all == nullptr) return nullptr;
        // One slot beyond the ids is needed for the closing 0, which is no entry's id. With a
        // capacity of 8, seven ids fit the buffer and eight go to the heap; the caller must free a
        // result that differs from its buffer.
        uint32_t *out = n + 1 <= capacity
                            ? buffer
                            : static_cast<uint32_t *>(std::malloc((n + 1) * sizeof(uint32_t)));
        for (size_t i = 0; i < n; ++i) out[i] = id_of(all[i]);
        out[n] = 0;
        if (all != local) std::free(all);
        return out;
    }

    uint32_t value_id(const char *value, bool create) override {
        if (value == nullptr || *value == 0) return kDBIdAbsent;
        if (void *e = hash_lookup(tables_[1].hash, value)) return id_of(e);
        if (!create || read_only()) return kDBIdAbsent;
        const size_t len = std::strlen(value);
        if (len >= 2048) return kDBIdFailed;
        uint8_t *entry = add(1, len + 1);
        std::memcpy(entry + 4, value, len + 1);
        // Position of the last 0x16 byte, or the full length if there is none: "ab", 0x16, "c"
        // gives 2 and "abc" gives 3.
        size_t sep = len;
        for (size_t i = len; i-- > 0;)
            if (value[i] == 0x16) {
                sep = i;
                break;
            }
        // Pushed once per new entry, which keeps this vector in step with the ids; positions from
        // 255 up are stored as 255.
        tables_[1].separators.push_back(static_cast<uint8_t>(sep >= 255 ? 255 : sep));
        (void)hash_insert(tables_[1].hash, reinterpret_cast<char *>(entry + 4), entry);
        return id_of(entry);
    }

    uint8_t value_separator(uint32_t id) override {
        id &= 0x7FFFFFFF;
        const auto &s = tables_[1].separators;
        return id == 0 || id > s.size() ? 0 : s[id - 1];
    }

    uint32_t data_id(int table, const void *key, uint32_t length, bool create) override {
        if (table < 2 || table > 4 || key == nullptr) return kDBIdFailed;
        const auto *k = static_cast<const uint8_t *>(key);
        // The length includes the prefix: the bytes 3, a, b, c need a length of 4.
        if (fieldLen(k) != length) return kDBIdFailed;
        if (void *e = hash_field_lookup(tables_[table].hash, k)) return id_of(e);
        if (!create || read_only()) return kDBIdAbsent;
        if (length >= 2048) return kDBIdFailed;
        uint8_t *entry = add(table, length);
        std::memcpy(entry + 4, key, length);
        (void)hash_field_insert(tables_[table].hash, entry + 4, entry);
        return id_of(entry);
    }

    const DBStaticFieldIds &static_ids() const override { return ids; }

    size_t count(int table) const { return tables_[table].entries.size(); }

private:
    struct Table {
        _TermTable *hash = nullptr;
        std::vector<std::unique_ptr<uint8_t[]>> entries;
        std::vector<uint8_t> separators;
    };
    Table tables_[5];

    static uint32_t id_of(const void *entry) {
        uint32_t id;
        std::memcpy(&id, entry, 4);
        return id;
    }
    uint8_t *add(int table, size_t bytes) {
        auto &t = tables_[table];
        // Growing the vector moves only the owning pointers, so entry addresses held by the hash
        // stay valid.
        t.entries.emplace_back(new uint8_t[4 + bytes]);
        uint8_t *entry = t.entries.back().get();
        const uint32_t id = static_cast<uint32_t>(t.entries.size());
        std::memcpy(entry, &id, 4);
        return entry;
    }
};
