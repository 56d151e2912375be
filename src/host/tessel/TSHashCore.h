// The hash table under dictionaries, sets and bags: entries kept in insertion order in a vector,
// an open-addressed slot array (linear probing) of entry indexes over it. Removal marks an entry
// dead; dead entries go when the table is rebuilt.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "host/tessel/TSInternal.h"

namespace ts {

struct HashCore {
    struct Entry {
        const void *key;
        const void *value;
        TSIndex count;  // bags: occurrences
        TSHashCode hash;
        bool live;
    };

    TSEqualCallBack equal = nullptr;  // NULL: pointer identity
    TSHashCallBack hasher = nullptr;  // NULL: address hash
    std::vector<Entry> entries;
    std::vector<int32_t> slots;  // -1 empty
    size_t live = 0;

    TSHashCode hash_of(const void *key) const {
        return hasher ? hasher(key) : hash_mix(reinterpret_cast<uintptr_t>(key));
    }
    bool same(const void *a, const void *b) const { return a == b || (equal && equal(a, b)); }

    Entry *find(const void *key) {
        if (slots.empty() || live == 0) return nullptr;
        TSHashCode h = hash_of(key);
        size_t mask = slots.size() - 1;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            int32_t s = slots[i];
            if (s < 0) return nullptr;
            Entry &e = entries[static_cast<size_t>(s)];
            if (e.live && e.hash == h && same(e.key, key)) return &e;
        }
    }
    const Entry *find(const void *key) const { return const_cast<HashCore *>(this)->find(key); }

    // Room for one more entry: callers make it before retaining what they insert, so that a failed
    // allocation leaves nothing retained and not stored. The insert after it allocates nothing.
    void make_room() {
        if ((entries.size() + 1) * 2 > slots.size()) rebuild(live + 1);
        if (entries.size() == entries.capacity())
            entries.reserve(std::max<size_t>(4, 2 * entries.size()));
    }

    // Adds an entry for a key known to be absent.
    void insert(const void *key, const void *value, TSIndex count = 1) {
        make_room();
        TSHashCode h = hash_of(key);
        entries.push_back({key, value, count, h, true});
        place(h, static_cast<int32_t>(entries.size() - 1));
        ++live;
    }

    void remove(Entry *e) {
        e->live = false;
        --live;
        if (live == 0) {
            entries.clear();
            std::fill(slots.begin(), slots.end(), -1);
        } else if (entries.size() > 16 && entries.size() > 2 * live) {
            try {
                rebuild(live);
            } catch (...) {
                // Compacting is optional: without memory for it the dead entry stays.
            }
        }
    }

    void clear() {
        entries.clear();
        slots.clear();
        live = 0;
    }

    void reserve(size_t n) {
        if (n * 2 > slots.size()) rebuild(n);
    }

    template <class F>
    void for_each(F &&f) const {
        for (const Entry &e : entries)
            if (e.live) f(e);
    }

private:
    void place(TSHashCode h, int32_t index) {
        size_t mask = slots.size() - 1;
        size_t i = h & mask;
        while (slots[i] >= 0) i = (i + 1) & mask;
        slots[i] = index;
    }
    // Both arrays are made before either is replaced: a failed allocation leaves the table as it
    // was.
    void rebuild(size_t want) {
        std::vector<Entry> kept;
        kept.reserve(want);
        for (const Entry &e : entries)
            if (e.live) kept.push_back(e);
        size_t n = 8;
        while (n < want * 2 + 2) n *= 2;
        std::vector<int32_t> fresh(n, -1);
        entries.swap(kept);
        slots.swap(fresh);
        for (size_t i = 0; i < entries.size(); ++i) place(entries[i].hash, static_cast<int32_t>(i));
    }
};

// Describes one collection member: objects with indentation, others through their callback or as
// an address.
void describe_member(std::string &out, const void *value, TSCopyDescriptionCallBack describe,
                     int level);

}  // namespace ts
