// Node and page accessors shared by the trie's insertion, its walks and the term lookup. Only
// the trie's own files and its readers in this area include this header.
#pragma once

#include <cstring>

#include "base/KILog.h"
#include "contentindex/BurstTrie.h"

namespace bt_detail {

inline uint8_t *flat_page(Trie *t, uint32_t number) {
    const uint64_t offset = uint64_t(number) * 64;
    KI_CHECK(__FILE__, number != 0 && offset < t->flatStore._freeRegion,
             "flatStoreGetOffset(ptr) < storageGetCount(&t->flatStore)", "offset: %lld",
             (long long)offset);
    auto *p = static_cast<uint8_t *>(storageResolvePtr(&t->flatStore, offset, kFlatPageHeader));
    KI_CHECK(__FILE__, p != nullptr, "page");
    return p;
}

// A resolved page with its sizes checked: the block a power of two above 8, pageEnd inside it,
// and the whole block inside the used region.
struct Page {
    uint8_t *p;
    uint32_t end;
    uint32_t dataSize;
};
inline Page checked_page(Trie *t, nextptr ptr) {
    KI_CHECK(__FILE__, ptr.kind == FLAT, "ptr.kind==FLAT");
    uint8_t *p = flat_page(t, ptr.next);
    const int32_t v = t->flatStore.version;
    const uint32_t end = storePageEnd(v, p);
    const uint32_t ps = storePageDataSize(v, p);
    KI_CHECK(
        __FILE__,
        ps >= end && ps && (__builtin_popcount(ps + kFlatPageHeader) == 1) &&
            ps <= kFlatMaxDataSize,
        "pageSize >= pageEnd && pageSize && (__builtin_popcount(pageSize+int_sizeof(*page)) == "
        "1)",
        "ps:%d, pe:%d, pk:%d, po:%llx", int(ps), int(end), int(ptr.kind),
        (unsigned long long)ptr.next * 64);
    // Compacted pages may be trimmed: only their entries must lie in the used region.
    const uint64_t used = t->type == kTermInfoTypeCompact ? end : ps;
    KI_CHECK(__FILE__, uint64_t(ptr.next) * 64 + used + kFlatPageHeader <= t->flatStore._freeRegion,
             "flatStoreGetOffset(ptr) < freeRegion", "offset: %lld, freeRegion: %lld, kind:%d",
             (long long)ptr.next * 64, (long long)t->flatStore._freeRegion, int(ptr.kind));
    return {p, end, ps};
}

inline uint8_t *compact_node(Trie *t, uint32_t number) {
    KI_CHECK(__FILE__, number <= 0x3FFFFFFF, "offset<=0x3FFFFFFF");
    KI_CHECK(__FILE__, uint64_t(number) * 4 + kCompactFixedPart <= t->bases.size,
             "offset<t->bases.size");
    uint8_t *n = static_cast<uint8_t *>(t->bases.memory) + uint64_t(number) * 4;
    const uint8_t size = n[37];
    KI_CHECK(__FILE__,
             n[36] <= size && size <= kCompactMaxSlots &&
                 uint64_t(number) * 4 + kCompactFixedPart + 4ull * size <= t->bases.size,
             "t->size>=t->count");
    return n;
}

inline uint32_t *compact_word(uint8_t *node, uint32_t i) {
    return reinterpret_cast<uint32_t *>(node) + i;
}

inline uint32_t compact_slot(const uint8_t *node, uint8_t c) {
    const uint32_t *bm = reinterpret_cast<const uint32_t *>(node + 4);
    uint32_t k = 0;
    for (uint32_t w = 0; w < uint32_t(c >> 5); ++w) k += __builtin_popcount(bm[w]);
    const uint32_t bit = c & 31;
    if (bit) k += __builtin_popcount(bm[c >> 5] & ((1u << bit) - 1));
    return k;
}

inline bool compact_has(const uint8_t *node, uint8_t c) {
    const uint32_t *bm = reinterpret_cast<const uint32_t *>(node + 4);
    return (bm[c >> 5] >> (c & 31)) & 1;
}

inline uint32_t compact_child(const uint8_t *node, uint32_t k) {
    uint32_t v;
    std::memcpy(&v, node + kCompactFixedPart + 4 * k, 4);
    return v;
}
inline void set_compact_child(uint8_t *node, uint32_t k, uint32_t v) {
    std::memcpy(node + kCompactFixedPart + 4 * k, &v, 4);
}

inline uint32_t *fat_node(Trie *t, uint32_t index) {
    KI_CHECK(__FILE__, index <= t->baseFatCount && index < t->fatCapacity,
             "ptr.next<=getNum(t->baseFatCount)", "s: %d, c: %d", int(index), int(t->baseFatCount));
    return t->baseFat + size_t(index) * kFatNodeWords;
}

// The child of node for byte c; FLAT 0 when there is none.
inline nextptr child_of(Trie *t, nextptr node, uint8_t c) {
    if (node.kind == FAT) return bt_decode(fat_node(t, node.next)[1 + c]);
    KI_CHECK(__FILE__, node.kind == COMPACT && node.next != 0, "0");
    const uint8_t *cn = compact_node(t, node.next);
    if (!compact_has(cn, c)) return {0, FLAT};
    return bt_decode(compact_child(cn, compact_slot(cn, c)));
}

inline uint32_t node_word(Trie *t, nextptr node) {
    if (node.kind == FAT) return fat_node(t, node.next)[0];
    return *reinterpret_cast<const uint32_t *>(compact_node(t, node.next));
}

// Runs body under the read lock inside the trie's guard.
template <class Body>
inline int as_reader(Trie *t, Body &&body) NO_THREAD_SAFETY_ANALYSIS {
    if (t->invalid.load(std::memory_order_acquire)) return kTrieDamaged;
    t->readersWaiting.fetch_add(1, std::memory_order_acq_rel);
    t->dglock.lock_shared();
    t->readersWaiting.fetch_sub(1, std::memory_order_acq_rel);
    struct Unlock {
        Trie *t;
        ~Unlock() NO_THREAD_SAFETY_ANALYSIS { t->dglock.unlock_shared(); }
    } unlock{t};  // also when body throws
    if (!t->baseFat || !t->flatStore._window1.memory || t->flatStore.closed) {
        kiLogInfo(LOG_CI, "Skipping because index is shut down");
        return t->baseFat ? 0 : kTrieDamaged;
    }
    return bt_guarded(t, body);
}

}  // namespace bt_detail
