// Compressed sets of 32- or 64-bit keys: a 16-way trie over 4-bit key groups under a shared
// prefix, with bitmap and run-length leaves. No locking inside: the embedding object serialises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace ki::vs {

// Word of a comb-level slot: 0, a child level's address | 1, or a leaf's address.
using SlotWord = uintptr_t;

struct CombLevel_s {
    SlotWord children[16];
};

constexpr unsigned kLevelsPerBlock = 63;

// One allocation of the level chain: the previously newest block, then 63 levels.
struct chain_s {
    chain_s *previous;
    CombLevel_s levels[kLevelsPerBlock];
};

// Allocator of every allocation of a set; nullptr is the default (heap) allocator.
using SetAllocator = const void *;

struct malloc_chain_s {
    chain_s *first = nullptr;  // newest block
    uint32_t used = 0;         // levels taken from the newest block
    SetAllocator allocator = nullptr;
};

template <typename K>
struct KIValueSet {
    K prefix = 0;              // key bits above the top level shared by every key
    uint32_t sharedDepth = 0;  // leading 4-bit groups held by prefix; depth of the top level
    malloc_chain_s chain;
    CombLevel_s top{};
    uint8_t empty = 1;  // 1 until the first insertion (and again after a clear)
};

using KIValueSet64 = KIValueSet<uint64_t>;
using KIValueSet32 = KIValueSet<uint32_t>;

// Walk callback: (values, count, context) -> true asks to stop (honoured by bitmap leaves only).
template <typename K>
using KIValueSetApplyFn = bool (*)(const K *values, size_t count, void *context);

// Makes an empty set with its first chain block; false when that block can't be allocated
// (the set is then unusable but safe to destroy).
template <typename K>
[[nodiscard]] bool KIValueSetInit(KIValueSet<K> *s, SetAllocator allocator);
template <typename K>
void KIValueSetDestroy(KIValueSet<K> *s);
template <typename K>
void KIValueSetClear(KIValueSet<K> *s);

template <typename K>
[[nodiscard]] bool KIValueSetContains(const KIValueSet<K> *s, std::type_identity_t<K> key);
// True when the key was new.
template <typename K>
bool KIValueSetInsert(KIValueSet<K> *s, std::type_identity_t<K> key);
// True when the key was there.
template <typename K>
bool KIValueSetRemove(KIValueSet<K> *s, std::type_identity_t<K> key);
template <typename K>
[[nodiscard]] bool KIValueSetIsEmpty(const KIValueSet<K> *s);

// Every value in ascending order, in batches of at most batchSize that never span two leaves.
template <typename K>
void KIValueSetIterate(const KIValueSet<K> *s, KIValueSetApplyFn<K> callback, void *context,
                       size_t batchSize);

// Number of keys, counted leaf by leaf (runs whole) until at least limit: exact below limit.
template <typename K>
[[nodiscard]] uint64_t KIValueSetCount(const KIValueSet<K> *s, uint64_t limit);

// Deep copy of src into dst, which must be freshly made with KIValueSetInit; false when an
// allocation failed (dst then holds part of src and must be destroyed).
template <typename K>
[[nodiscard]] bool KIValueSetCopy(KIValueSet<K> *dst, const KIValueSet<K> *src);

// Bulk insertion of ascending keys (repeats allowed; out-of-order keys are still inserted
// correctly, only more slowly). Keys already present, or repeated in the input, are inserted
// into collector when one is given. Returns the number of distinct keys that were new.
size_t _KIValueSetAddSortedValues(KIValueSet64 *s, const uint64_t *keys, size_t n,
                                  KIValueSet64 *collector);

// Checks every structural invariant the operations rely on (leaf kinds by shift, well-formed
// run-length entries, entry counts at rest). Used on sets read from outside and by tests.
template <typename K>
[[nodiscard]] bool KIValueSetCheck(const KIValueSet<K> *s);

// Bytes held by the set (blocks and leaves), for memory accounting.
template <typename K>
[[nodiscard]] size_t KIValueSetFootprint(const KIValueSet<K> *s);

template <typename K>
class ValueIterator;

// Walks a set in key order, handing values out in caller-sized batches without allocating.
// The set must not change while the iterator is in use.
template <typename K>
class KIValueSetIterator {
public:
    explicit KIValueSetIterator(const KIValueSet<K> *s);
    ~KIValueSetIterator();
    KIValueSetIterator(const KIValueSetIterator &) = delete;
    KIValueSetIterator &operator=(const KIValueSetIterator &) = delete;

    // Stores up to n next values; 0 at the end.
    size_t Next(K *buffer, size_t n);

private:
    struct Frame {
        const CombLevel_s *level;
        unsigned slot;  // next slot to visit
        unsigned depth;
        K prefix;
    };
    bool advance_to_next_leaf();
    void drop_leaf_iterator();

    const KIValueSet<K> *set_;
    bool done_ = false;
    bool started_ = false;
    int sp_ = -1;
    Frame stack_[17];
    ValueIterator<K> *leaf_ = nullptr;
    alignas(16) unsigned char storage_[64];
};

extern template class KIValueSetIterator<uint32_t>;
extern template class KIValueSetIterator<uint64_t>;

}  // namespace ki::vs
