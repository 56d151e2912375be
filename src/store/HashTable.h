// Uniquing tables: hash tables over keys that live inside string-table entries (never copied),
// 128 direct-mapped front slots before a linearly probed bucket array. Each table has its own
// read-write lock: lookups share it, inserts hold it exclusively.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

struct TermBucket {
    const uint8_t *key;
    uint32_t word;  // hash & 0x7FFFFFFF, bit 31 when used
};

struct _HashTable {
    TermBucket *buckets;
    uint32_t size;   // number of buckets
    uint32_t count;  // keys held, front slots included
};

struct _TermTable {
    pthread_rwlock_t lock;
    uint64_t extra_bytes;   // bytes between an entry's id and its key
    TermBucket front[128];  // guarded by lock
    _HashTable table;       // guarded by lock
};

inline constexpr uint32_t kTermTableInitialBuckets = 1024;

// A table of NUL-terminated string keys / of length-prefixed keys (ldb varint length, bytes).
_TermTable *create_hash_table(uint64_t extraBytes);
_TermTable *create_field_hash_table();
void shutdown_hash_table(_TermTable *table);

// 0 when added; kErrExists when an equal key is held (then it moves to its front slot);
// kErrNoMemory when the table is full and cannot grow; kErrInvalid without table or key. entry
// must be key - extra_bytes - 4. extra (extra_bytes bytes) joins the key's identity when given.
[[nodiscard]] int hash_insert_extended(_TermTable *table, const char *key, const void *extra,
                                       const void *entry);
[[nodiscard]] int hash_insert(_TermTable *table, const char *key, const void *entry);
[[nodiscard]] int hash_field_insert(_TermTable *table, const uint8_t *key, const void *entry);
// The entry address of an equal key, or NULL.
void *hash_lookup_extended(_TermTable *table, const char *key, const void *extra);
void *hash_lookup(_TermTable *table, const char *key);
void *hash_field_lookup(_TermTable *table, const uint8_t *key);
// Entry addresses of every key equal to key whatever its extra bytes: in buffer while it holds
// them (capacity 0 counts as 2), else in a heap array the caller frees. NULL and *count 0 when
// none match.
void **hash_lookup_all(_TermTable *table, const char *key, size_t *count, void **buffer,
                       size_t capacity);

// Total length of a length-prefixed key; 0 when equal, else non-zero.
size_t fieldLen(const uint8_t *key);
int fieldCmp(const uint8_t *a, const uint8_t *b);
