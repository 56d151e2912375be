// Pieces of the value sets shared by the trie code and the byte form: leaf classes, the writer
// and reader interfaces, key-width arithmetic and the module word of the invariant checks.
#pragma once

#include "base/KIAlloc.h"
#include "common/valuesets/KIValueSet.h"

#include <cstring>

namespace ki::vs {

// Broken internal invariants (never caller errors) are failed checks (KI_CHECK) under this module
// word, with the function's name as their message.
inline constexpr char kCheckModule[] = "KIValueSetInternals";

// Zero-filled memory from the set's allocator; nullptr when it is exhausted.
void *vs_alloc(SetAllocator allocator, size_t size);
void vs_free(SetAllocator allocator, void *p);

template <typename K>
constexpr int kKeyBits = int(sizeof(K) * 8);

// Shift of the 4-bit group decoded by a level at depth d.
template <typename K>
constexpr int level_shift(unsigned depth) {
    return kKeyBits<K> - 4 - 4 * int(depth);
}
template <typename K>
constexpr K low_mask(int bits) {
    return bits >= kKeyBits<K> ? ~K(0) : K((K(1) << bits) - 1);
}
// Bits at and above `bit`.
template <typename K>
constexpr K high_mask(int bit) {
    return bit >= kKeyBits<K> ? K(0) : K(~K(0) << bit);
}
// The top 4·d bits: the part of a key the prefix holds at shared depth d.
template <typename K>
constexpr K shared_mask(unsigned depth) {
    return high_mask<K>(kKeyBits<K> - 4 * int(depth));
}
// Shared depth given by the first insertion: the top level at shift 12.
template <typename K>
constexpr uint32_t kFirstSharedDepth = uint32_t(kKeyBits<K> / 4 - 4);

// Deepest level a set may hold: its leaves are written with tag depth + 1, which readers
// accept below 16.
constexpr unsigned kMaxDepth = 14;

inline bool slot_is_level(SlotWord w) { return (w & 1) != 0; }
inline CombLevel_s *slot_level(SlotWord w) {
    return reinterpret_cast<CombLevel_s *>(w & ~SlotWord(1));
}
inline SlotWord level_slot(CombLevel_s *l) { return reinterpret_cast<SlotWord>(l) | 1; }

// Takes a zeroed level from the chain, allocating a new block when the newest is used up.
CombLevel_s *take_level(malloc_chain_s *chain);

// Writer of the byte form.
class DeflateCtx {
public:
    virtual void write_vint(uint64_t value) = 0;
    virtual void write_vint32(uint32_t value) = 0;
    virtual void write_bytes(const void *bytes, size_t length) = 0;
    virtual ~DeflateCtx() = default;
};

// Reader of the byte form: each read reports false (or a short count) past the end.
class InflateCtx {
public:
    virtual bool read_vint32(uint32_t &value) = 0;
    virtual bool read_vint(uint64_t &value) = 0;
    virtual size_t read_bytes(void *destination, size_t length) = 0;
    virtual ~InflateCtx() = default;
};

// Leaf kinds, numbered as the byte form writes them.
enum class LeafKind : uint32_t { Bitmap = 0, Rle16 = 2, Rle32 = 4, Rle64 = 8 };

// The leaf a slot gets at a level with this shift.
constexpr LeafKind leaf_kind_for_shift(int shift) {
    return shift <= 12   ? LeafKind::Bitmap
           : shift <= 15 ? LeafKind::Rle16
           : shift <= 31 ? LeafKind::Rle32
                         : LeafKind::Rle64;
}

// Input of a bulk merge: ascending full keys; only keys with (key & fMask) == fPfx belong to
// the subtree being filled, whose leaves use key & ~fMask.
template <typename K>
struct FlatContextWithPfx {
    const K *cur;
    const K *end;
    K fPfx;
    K fMask;
    bool belongs() const { return cur != end && (*cur & fMask) == fPfx; }
};

// Receives keys found present during a bulk merge, as prefixBits | low key.
template <typename K>
struct CollectorContext {
    K prefixBits;
    KIValueSet<K> *set;
};

template <typename K>
class ValueIterator {
public:
    virtual K nextKey() = 0;
    virtual bool hasMore() = 0;
    virtual ~ValueIterator() = default;
};
constexpr size_t kLeafIteratorStorage = 64;

template <typename K>
class KeyHolder {
public:
    virtual bool AddKey(K key, K mask) = 0;
    virtual size_t AddSortedKeysWithContext(FlatContextWithPfx<K> &input,
                                            CollectorContext<K> *collector) = 0;
    virtual bool ContainsKey(K key, K mask) const = 0;
    virtual bool RemoveKey(K key, K mask) = 0;
    virtual void Apply(size_t n, K prefix, KIValueSetApplyFn<K> callback, void *context) const = 0;
    // Every item as a range of low keys, ascending (bursting moves runs whole).
    virtual void ApplyRuns(void (*callback)(K first, K last, void *context),
                           void *context) const = 0;
    // Adds the low keys first..last, all above every key the leaf holds.
    virtual void AppendRange(K first, K last) = 0;
    virtual bool IsEmpty() const = 0;
    // Keys held (runs counted whole).
    virtual uint64_t Count() const = 0;
    // Entries in use; a bitmap answers 61 so that it never bursts.
    virtual unsigned GetRawCount() const = 0;
    virtual void Serialize(DeflateCtx &writer) const = 0;
    virtual ~KeyHolder() = default;
    virtual ValueIterator<K> *valueIterator(K prefix, void *storage) const = 0;
    virtual LeafKind Kind() const = 0;
    virtual size_t Size() const = 0;
    // Copy into memory of Size() bytes.
    virtual KeyHolder *CloneInto(void *memory) const = 0;
    // The leaf with room for `entries` more run-length entries or `keys` more bitmap keys: this
    // one, or a larger copy or a full bitmap that replaces it (this one is then freed). Fitted
    // gives back room a bulk merge did not use the same way.
    virtual KeyHolder *WithRoom(unsigned entries, uint64_t keys, SetAllocator allocator) = 0;
    virtual KeyHolder *Fitted(SetAllocator allocator) = 0;
    // Every invariant the operations rely on, for a leaf at a level with this shift.
    virtual bool Check(int shift) const = 0;
};

template <typename K>
inline KeyHolder<K> *slot_leaf(SlotWord w) {
    return reinterpret_cast<KeyHolder<K> *>(w);
}
template <typename K>
void destroy_leaf(KeyHolder<K> *leaf, SetAllocator allocator);

// Error codes of the reader.
enum : int {
    kReadTruncated = 1,       // bytes missing, or a leaf count of 62 or more
    kReadDuplicateSlot = 12,  // two entries for one slot
    kReadBadDepth = 13,       // shared depth or entry depth out of range
    kReadBadKind = 14,        // unknown leaf kind
    kReadInvalid = 22,        // entries, prefixes or leaves that break the set's invariants
    kReadNoMemory = 55,
};

// Reads one leaf body for a level with this shift, converting a run-length leaf of another
// width into the kind the shift calls for. Returns 0 with *out set (nullptr for a leaf with no
// entries) or one of the codes above.
int read_leaf(InflateCtx &reader, int shift, SetAllocator allocator, KeyHolder<uint64_t> **out);

}  // namespace ki::vs
