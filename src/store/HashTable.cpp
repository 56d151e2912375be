// Uniquing tables and SuperFastHash. The first key of each front slot lives only there; later
// keys of the slot go to the buckets, and a re-inserted key moves back to the front.
#include "store/HashTable.h"

#include <cstdlib>
#include <cstring>

#include "base/KIErrors.h"
#include "base/KIHash.h"
#include "base/KILog.h"
#include "store/ObjectCodec.h"

namespace {

// The top bit of a word marks a taken slot, so a zeroed word means free and the stored hash keeps
// 31 bits. Comparisons and modulo steps mask this bit first.
constexpr uint32_t kUsed = 0x80000000u;

// Key kinds of the table.
struct StringKey {
    static size_t length(const uint8_t *k) {
        return std::strlen(reinterpret_cast<const char *>(k));
    }
    static bool equal(const uint8_t *a, const uint8_t *b) {
        return std::strcmp(reinterpret_cast<const char *>(a), reinterpret_cast<const char *>(b)) ==
               0;
    }
};
// The length takes in the varint prefix, so the hash covers prefix and bytes together.
struct FieldKey {
    static size_t length(const uint8_t *k) { return fieldLen(k); }
    static bool equal(const uint8_t *a, const uint8_t *b) { return fieldCmp(a, b) == 0; }
};

// Holds the lock for the scope, so the early returns in lookup and hash_lookup_all release it too.
struct ReadLock {
    explicit ReadLock(pthread_rwlock_t *l) : lock(l) { pthread_rwlock_rdlock(lock); }
    ~ReadLock() { pthread_rwlock_unlock(lock); }
    pthread_rwlock_t *lock;
};
struct WriteLock {
    explicit WriteLock(pthread_rwlock_t *l) : lock(l) { pthread_rwlock_wrlock(lock); }
    ~WriteLock() { pthread_rwlock_unlock(lock); }
    pthread_rwlock_t *lock;
};

// A view that joins a _TermTable to a key kind and holds no state of its own, so a temporary is
// made per call. One table must be used with one kind throughout, because the kind decides how a
// stored pointer is measured, hashed and compared.
template <typename Kind>
struct Table {
    _TermTable *t;

    // Extra bytes stay out of the hash. Keys with equal text but different extra bytes therefore
    // share a front slot and a probe start, which hash_lookup_all relies on.
    uint32_t hash(const uint8_t *key) const {
        return super_fast_hash(key, static_cast<int64_t>(Kind::length(key)));
    }
    // The extra bytes lie directly before the key in its entry. A null extra matches whatever is
    // stored there.
    bool extra_equal(const uint8_t *stored, const void *extra) const {
        return extra == nullptr || std::memcmp(stored - t->extra_bytes, extra, t->extra_bytes) == 0;
    }
    // The 31 hash bits are compared first, so the key bytes are read only for likely matches.
    bool matches(const TermBucket &b, uint32_t h, const uint8_t *key, const void *extra) const {
        return (b.word & kUsed) && (b.word & ~kUsed) == (h & ~kUsed) && extra_equal(b.key, extra) &&
               Kind::equal(b.key, key);
    }

    // Probe result: the bucket index and whether it holds an equal key.
    struct Probe {
        uint32_t slot;
        bool found;
        // True when the very first bucket was free; insert then skips the growth check.
        bool start_free;
    };
    // Probes linearly and wraps at the end of the array. A free bucket ends the search, which is
    // valid because no operation empties a bucket. If the walk comes back to its start, the result
    // names that taken bucket, so the caller must test the bucket's used bit before writing there.
    Probe find(uint32_t h, const uint8_t *key, const void *extra) const {
        const _HashTable &ht = t->table;
        const uint32_t start = (h & ~kUsed) % ht.size;
        if (!(ht.buckets[start].word & kUsed)) return {start, false, true};
        uint32_t slot = start;
        do {
            const TermBucket &b = ht.buckets[slot];
            if (!(b.word & kUsed)) return {slot, false, false};
            if (matches(b, h, key, extra)) return {slot, true, false};
            slot = slot + 1 == ht.size ? 0 : slot + 1;
        } while (slot != start);
        return {start, false, false};
    }

    // Needs the write lock. Rehashes from the stored words without reading a key, and leaves the
    // front slots alone. When the allocation fails the table stays as it was, so callers must
    // probe again and check the result.
    void grow() {
        _HashTable &ht = t->table;
        const uint32_t newSize = ht.size * 2;
        auto *nb = static_cast<TermBucket *>(std::calloc(newSize, sizeof(TermBucket)));
        if (nb == nullptr) return;  // probes stay longer; the array still has free buckets
        for (uint32_t i = 0; i < ht.size; ++i) {
            const TermBucket &b = ht.buckets[i];
            if (!(b.word & kUsed)) continue;
            const uint32_t start = (b.word & ~kUsed) % newSize;
            uint32_t probe = start;
            while (nb[probe].word & kUsed) {
                probe = probe + 1 == newSize ? 0 : probe + 1;
                KI_ASSERT(probe != start, "probe!=start");
            }
            nb[probe] = b;
        }
        std::free(ht.buckets);
        ht.buckets = nb;
        ht.size = newSize;
    }
    // Due above three quarters: with 1024 buckets at 769 keys, since 769 * 4 = 3076 exceeds 3072.
    // The count includes front keys, and 64-bit products keep it from wrapping.
    bool growth_due() const { return uint64_t{t->table.count} * 4 > uint64_t{t->table.size} * 3; }

    int insert(const uint8_t *key, const void *extra, const void *entry) {
        WriteLock guard(&t->lock);
        // The entry address is not stored. entry_of computes it back from the key, so the entry
        // must have exactly this layout: a 4-byte id, the extra bytes, the key.
        KI_ASSERT(entry == key - t->extra_bytes - sizeof(uint32_t),
                  "data == name - ht->extra_bytes - sizeof(db_uint32_t)");
        const uint32_t h = hash(key);
        TermBucket &front = t->front[h & 127];
        if (!(front.word & kUsed)) {
            front = {key, (h & ~kUsed) | kUsed};
            ++t->table.count;
            return 0;
        }
        if (matches(front, h, key, extra)) return ki::kErrExists;
        Probe p = find(h, key, extra);
        // Say A holds the front and B a bucket. Inserting B again puts B in front and A into a
        // bucket, while B's bucket stays filled so that probe chains remain whole. Inserting A
        // again then finds B's old bucket and rewrites it. The key count does not change in either
        // case.
        if (p.found) {
            // Promote the re-inserted key; the displaced front key goes back to the buckets.
            const TermBucket old = front;
            front = t->table.buckets[p.slot];
            Probe q = find(old.word, old.key, old.key - t->extra_bytes);
            if (!q.found && (t->table.buckets[q.slot].word & kUsed)) {
                grow();
                q = find(old.word, old.key, old.key - t->extra_bytes);
            }
            t->table.buckets[q.slot] = old;
            KI_ASSERT(t->table.buckets[q.slot].word & kUsed, "bucket.used");
            return ki::kErrExists;
        }
        if (!p.start_free) {
            // A walked probe: grow when due, or when it came back to a taken start.
            if (growth_due() || (t->table.buckets[p.slot].word & kUsed)) {
                grow();
                // The start index depends on the table size, so the earlier slot means nothing
                // after growth.
                p = find(h, key, extra);
            }
        }
        KI_ASSERT(p.slot < t->table.size, "slot<table->size");
        // Full, and it could not grow.
        if (t->table.buckets[p.slot].word & kUsed) return ki::kErrNoMemory;
        t->table.buckets[p.slot] = {key, (h & ~kUsed) | kUsed};
        ++t->table.count;
        return 0;
    }

    // With extra_bytes 2, the entry starts 6 bytes before its key.
    void *entry_of(const uint8_t *key) const {
        return const_cast<uint8_t *>(key - t->extra_bytes - sizeof(uint32_t));
    }

    // An empty front slot settles a miss at once: the first key with those low 7 hash bits goes
    // there, and the slot is not emptied afterwards. The lock covers the table's slots and is
    // released on return, so the caller must keep the entry's memory alive by other means.
    void *lookup(const uint8_t *key, const void *extra) const {
        ReadLock guard(&t->lock);
        const uint32_t h = hash(key);
        const TermBucket &front = t->front[h & 127];
        if (!(front.word & kUsed)) return nullptr;
        if (matches(front, h, key, extra)) return entry_of(front.key);
        const Probe p = find(h, key, extra);
        return p.found ? entry_of(t->table.buckets[p.slot].key) : nullptr;
    }
};

// Zeroed memory makes the front slots and buckets start out free.
_TermTable *new_table(uint64_t extraBytes) {
    auto *t = static_cast<_TermTable *>(std::calloc(1, sizeof(_TermTable)));
    if (t == nullptr) return nullptr;
    t->table.buckets =
        static_cast<TermBucket *>(std::calloc(kTermTableInitialBuckets, sizeof(TermBucket)));
    // The lock is initialized only after the buckets exist, so the failure path has no lock to
    // destroy; freeing a null bucket pointer is harmless.
    if (t->table.buckets == nullptr || pthread_rwlock_init(&t->lock, nullptr) != 0) {
        std::free(t->table.buckets);
        std::free(t);
        return nullptr;
    }
    t->table.size = kTermTableInitialBuckets;
    t->extra_bytes = extraBytes;
    return t;
}

const uint8_t *bytes(const char *s) { return reinterpret_cast<const uint8_t *>(s); }

}  // namespace


_TermTable *create_hash_table(uint64_t extraBytes) { return new_table(extraBytes); }
_TermTable *create_field_hash_table() { return new_table(0); }

// Frees the table but not the entries its keys point into. No other thread may still be using the
// table, since its lock is destroyed here.
void shutdown_hash_table(_TermTable *table) {
    if (table == nullptr) return;
    pthread_rwlock_destroy(&table->lock);
    std::free(table->table.buckets);
    std::free(table);
}

int hash_insert_extended(_TermTable *table, const char *key, const void *extra, const void *entry) {
    if (table == nullptr || key == nullptr) return ki::kErrInvalid;
    return Table<StringKey>{table}.insert(bytes(key), extra, entry);
}

// Without extra bytes the text alone is the identity, so a key held with any extra bytes counts as
// existing.
int hash_insert(_TermTable *table, const char *key, const void *entry) {
    return hash_insert_extended(table, key, nullptr, entry);
}

int hash_field_insert(_TermTable *table, const uint8_t *key, const void *entry) {
    if (table == nullptr || key == nullptr) return ki::kErrInvalid;
    return Table<FieldKey>{table}.insert(key, nullptr, entry);
}

void *hash_lookup_extended(_TermTable *table, const char *key, const void *extra) {
    if (table == nullptr || key == nullptr) return nullptr;
    return Table<StringKey>{table}.lookup(bytes(key), extra);
}

void *hash_lookup(_TermTable *table, const char *key) {
    return hash_lookup_extended(table, key, nullptr);
}

void *hash_field_lookup(_TermTable *table, const uint8_t *key) {
    if (table == nullptr || key == nullptr) return nullptr;
    return Table<FieldKey>{table}.lookup(key, nullptr);
}

// Equal texts hash alike, so one front slot and one probe run cover the matches. When the result
// differs from buffer, the caller owns it.
void **hash_lookup_all(_TermTable *table, const char *key, size_t *count, void **buffer,
                       size_t capacity) {
    // Cleared first, so the null returns below leave a zero count.
    if (count != nullptr) *count = 0;
    if (table == nullptr || key == nullptr || count == nullptr) return nullptr;
    if (capacity == 0) capacity = 2;
    Table<StringKey> tt{table};
    ReadLock guard(&table->lock);
    const uint32_t h = tt.hash(bytes(key));
    const TermBucket &front = table->front[h & 127];
    if (!(front.word & kUsed)) return nullptr;

    void **out = buffer;
    size_t n = 0, cap = buffer ? capacity : 0;
    bool failed = false;
    // With a caller's buffer of 2, a third match allocates 4 pointers and copies the first 2;
    // later growth reallocates that heap array. On failure out still points to the earlier array,
    // which is freed after the walk.
    const auto add = [&](const uint8_t *k) {
        if (n == cap) {
            const size_t newCap = cap ? cap * 2 : capacity;
            void **grown =
                static_cast<void **>(out == buffer ? std::malloc(newCap * sizeof(void *))
                                                   : std::realloc(out, newCap * sizeof(void *)));
            if (grown == nullptr) {
                failed = true;
                return;
            }
            if (out == buffer && n) std::memcpy(grown, buffer, n * sizeof(void *));
            out = grown;
            cap = newCap;
        }
        out[n++] = tt.entry_of(k);
    };
    // A front match does not end the search, because the same text with other extra bytes may sit
    // in the buckets.
    if (tt.matches(front, h, bytes(key), nullptr)) add(front.key);
    const _HashTable &ht = table->table;
    const uint32_t start = (h & ~kUsed) % ht.size;
    uint32_t slot = start;
    do {
        const TermBucket &b = ht.buckets[slot];
        if (!(b.word & kUsed)) break;
        if (tt.matches(b, h, bytes(key), nullptr)) add(b.key);
        slot = slot + 1 == ht.size ? 0 : slot + 1;
    } while (slot != start && !failed);
    if (failed || n == 0) {
        if (out != buffer) std::free(out);
        return nullptr;
    }
    *count = n;
    return out;
}

// Reads the prefix without a bound, so the key must be well formed. A one-byte prefix announcing 5
// bytes gives 6.
size_t fieldLen(const uint8_t *key) {
    size_t at = 0;
    const uint32_t len = ldb_readVInt32(key, &at);
    return at + len;
}

// Unequal lengths decide first, so memcmp stays inside both keys. The resulting order is by
// length, then by bytes.
int fieldCmp(const uint8_t *a, const uint8_t *b) {
    const size_t la = fieldLen(a), lb = fieldLen(b);
    if (la != lb) return la < lb ? -1 : 1;
    return std::memcmp(a, b, la);
}
