// Burst trie insertion: front-coded flat pages (append, merge of one term, growth by doubling),
// compact nodes that grow through 4, 8, 16 and 32 slots and then turn fat, bursting a full 64 KiB
// page, and the descent that merges one term. Mappings move when a file grows: every address is
// recomputed from a node number after any allocation.
#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/KILog.h"
#include "common/files/ExpandMap.h"
#include "common/streams/VInt.h"
#include "contentindex/BurstTrie.h"
#include "contentindex/BurstTrieInternal.h"
#include "host/faults/ContentIndexExceptionHandler.h"

using namespace bt_detail;

namespace {

// A block holds 64 << code bytes: code 0 is 64 bytes, code 6 is 4096, and the largest code, 10,
// gives the 65536 bytes of kMaxBlock.
constexpr uint32_t kMaxBlockCode = 10;
constexpr uint64_t kMaxBlock = 64ull << kMaxBlockCode;

// Four bytes of seven bits each reach 2^28 - 1, so anything larger is counted as five bytes. These
// sizes must agree with what the VInt writers emit, because room in a page is checked with them
// before the entry is written.
uint32_t vsize32(uint32_t v) { return v < (1u << 28) ? uint32_t(v2_vint64_size(v)) : 5; }
uint32_t vsize64(uint64_t v) { return uint32_t(v2_vint64_size(v)); }

// ---- Page header ----

uint64_t block_size(int32_t version, const uint8_t *page) {
    // The stored data size leaves the header out, while the storage calls work on whole blocks, so
    // the header is added back here.
    return uint64_t(storePageDataSize(version, page)) + kFlatPageHeader;
}

// The end counts data bytes after the header, so 0 means an empty page. Version 63 keeps it in 32
// bits, other versions in 16, which is enough because the data of a 64 KiB block is shorter than
// 65536 by the header.
void set_page_end(int32_t version, uint8_t *page, uint32_t end) {
    if (version == 63) {
        std::memcpy(page, &end, 4);
    } else {
        const uint16_t e = uint16_t(end);
        std::memcpy(page, &e, 2);
    }
}

// Outside version 63 just the exponent is stored, so size must be a power of two from 64 up: 4096
// has 12 trailing zero bits and gives code 6. Version 63 stores the data size itself, which must
// stay even because storePageDataSize rejects a set low bit.
void set_block_size(int32_t version, uint8_t *page, uint64_t size) {
    if (version == 63) {
        const uint32_t data = uint32_t(size - kFlatPageHeader);
        std::memcpy(page + 4, &data, 4);
    } else {
        page[2] = uint8_t(__builtin_ctzll(size) - 6);
    }
}

// ---- Entries ----

struct RawEntry {
    // Front coding: pfx bytes are taken from the term before this one and len bytes follow in the
    // page. After "apple", the term "apply" is stored as pfx 4, len 1 and the byte "y".
    uint32_t len, pfx;
    // Points into the mapped page, so it goes stale when the mapping moves; a caller that grows
    // the page must rebase it.
    const uint8_t *bytes;
    uint32_t termId;
    uint32_t next;  // cursor after the entry
};

// One uncompacted entry at cursor of data (pageEnd bytes).
RawEntry read_entry(const uint8_t *data, uint32_t pageEnd, uint32_t cursor) {
    bool bad = false;
    size_t c = cursor;
    RawEntry e{};
    e.len = v2_readVInt32(data, &c, pageEnd, &bad);
    e.pfx = v2_readVInt32(data, &c, pageEnd, &bad);
    // An empty suffix is legal just in the first entry, where it stands for a term that ends
    // exactly at this page. Later on it would mean a term equal to, or a prefix of, its
    // predecessor, which breaks the ascending order.
    KI_CHECK(__FILE__, !bad && (e.len > 0 || cursor == 0),
             "entry->len > 0 || pageCursor == "
             "v2_vInt32Size(0)",
             "len:%d cursor:%d, pe:%d", int(e.len), int(cursor), int(pageEnd));
    KI_CHECK(__FILE__, c + e.len <= pageEnd, "pageCursor<=pageEnd");
    e.bytes = data + c;
    c += e.len;
    e.termId = v2_readVInt32(data, &c, pageEnd, &bad);
    KI_CHECK(__FILE__, !bad && c <= pageEnd, "pageCursor<=pageEnd");
    e.next = uint32_t(c);
    return e;
}

uint32_t shared_prefix(const uint8_t *a, uint32_t an, const uint8_t *b, uint32_t bn) {
    const uint32_t m = an < bn ? an : bn;
    uint32_t i = 0;
    while (i < m && a[i] == b[i]) ++i;
    return i;
}

// Unsigned byte order, with the shorter string first when one is a prefix of the other: "ab" sorts
// before "abc". The page scan depends on this being the order in which entries are stored.
int compare_bytes(const uint8_t *a, uint32_t an, const uint8_t *b, uint32_t bn) {
    const uint32_t m = an < bn ? an : bn;
    if (int r = m ? std::memcmp(a, b, m) : 0) return r;
    return an < bn ? -1 : (an > bn ? 1 : 0);
}

// Must mirror write_entry byte for byte, and be called with the same bases, since the caller
// decides from it whether the page has room. For an id entry with len 3, pfx 2 and id 300 it gives
// 1 + 1 + 3 + 2 = 7.
uint32_t entry_size(const bt_merge_state *ms, uint32_t len, uint32_t pfx, uint64_t first,
                    uint64_t second) {
    uint32_t size = vsize32(len) + vsize32(pfx) + len;
    if (ms->type == kTermInfoTypeCompact)
        return size + vsize64(first - ms->prevFirst) +
               vsize64(second ? second - ms->prevSecond : 0);
    return size + vsize32(uint32_t(first));
}

// Writes an entry at out; the compacted deltas move the merge state's bases.
uint32_t write_entry(bt_merge_state *ms, uint8_t *out, uint32_t len, uint32_t pfx,
                     const uint8_t *suffix, uint64_t first, uint64_t second) {
    size_t c = v2_writeVInt32(out, 0, len);
    c = v2_writeVInt32(out, c, pfx);
    if (len) std::memmove(out + c, suffix, len);
    c += len;
    if (ms->type == kTermInfoTypeCompact) {
        // The subtraction is unsigned, so prevFirst must not exceed first. The first entry of a
        // page needs both bases at 0, so that it carries absolute values and the page can be
        // decoded on its own.
        c = v2_writeVInt64(out, c, first - ms->prevFirst);
        // A zero second is written as 0 and leaves its base alone, so the next nonzero value is
        // still counted from the last nonzero one: 50, 0, 60 is stored as 50, 0, 10.
        c = v2_writeVInt64(out, c, second ? second - ms->prevSecond : 0);
        ms->prevFirst = first;
        if (second) ms->prevSecond = second;
    } else {
        c = v2_writeVInt32(out, c, uint32_t(first));
    }
    return uint32_t(c);
}

// last is the term that the next entry is front-coded against, without the bytes consumed by the
// nodes above the page. The strict bound leaves room for the terminating zero.
void set_last(bt_merge_state *ms, const uint8_t *s, uint32_t n) {
    KI_CHECK(__FILE__, n < kTrieKeyBuffer, "n < kTrieKeyBuffer");
    if (n) std::memmove(ms->last, s, n);
    ms->last[n] = 0;
    ms->lastLen = n;
}

// A zero length and a zero page number make the next bt_mergeCallback descend from the root. The
// delta bases are not touched here; callers reset them where that is needed.
void clear_cache(bt_merge_state *ms) {
    ms->pageOffset = {0, FLAT};
    ms->cursor = 0;
    ms->cachedPrefixLen = 0;
}

void mark_page(Trie *t, const uint8_t *page) { dirtyStoragePage(&t->flatStore, page); }

// At least doubles, so a page filled one entry at a time is relocated just a few times. A 64-byte
// block that needs 200 data bytes goes to 128 and then to 256.
uint64_t new_block_size(uint64_t size, uint32_t need) {
    uint64_t s = size * 2;
    while (s < uint64_t(need) + kFlatPageHeader) s *= 2;
    return s;
}

// Grows a page whose data must hold need bytes: in place when it can, else (with newNumber) by
// moving it. The page number after the growth, 0 when it failed.
uint32_t reallocBlock(Trie *t, nextptr ptr, uint32_t need, uint32_t *newNumber) {
    storage_t *fs = &t->flatStore;
    uint8_t *page = flat_page(t, ptr.next);
    const int32_t v = fs->version;
    const uint64_t size = block_size(v, page);
    KI_CHECK(__FILE__, size > 8, "pageSize");
    KI_CHECK(__FILE__, storePageEnd(v, page) <= storePageDataSize(v, page),
             "storePageEnd(version,page) <= storePageDataSize(version,page)");
    const uint64_t reSize = new_block_size(size, need);
    // Marked dirty before the storage calls, while this address still holds; afterwards the page
    // is looked up again by number.
    mark_page(t, page);
    // Page numbers count units of 64 bytes, which is why each block offset has to be a multiple of
    // 64.
    const uint64_t offset = uint64_t(ptr.next) * 64;
    if (storageExtendOffset(fs, offset, size, reSize)) {
        page = flat_page(t, ptr.next);
        set_block_size(v, page, reSize);
        mark_page(t, page);
        return ptr.next;
    }
    // Without newNumber the caller has no way to repoint the slot that refers to this page, so a
    // move is refused and the page stays as it was.
    if (!newNumber) return 0;
    KI_CHECK(__FILE__, reSize <= kMaxBlock, "reSize<=4096*16");
    offset_t touched[kStorageDirtyListSize];
    uint32_t count = 0;
    const offset_t moved = storageGrowOffset(fs, offset, size, reSize, touched, &count);
    if (!moved) return 0;
    dirtyStorageOffsets(fs, touched, count);
    KI_CHECK(__FILE__, moved < fs->_freeRegion && moved % 64 == 0,
             "flatStoreGetOffset(*newOffset) < storageGetCount(store)");
    *newNumber = uint32_t(moved / 64);
    // The block has a new number and the file may be mapped elsewhere, so the address is taken
    // afresh. The copied header still describes the old size until the next line corrects it.
    page = flat_page(t, *newNumber);
    set_block_size(v, page, reSize);
    mark_page(t, page);
    return *newNumber;
}

bool extendBlock(Trie *t, nextptr ptr, uint32_t need) {
    return reallocBlock(t, ptr, need, nullptr) != 0;
}

// Room for need data bytes in the page at *ptr (step 6.4 of the merge of one term); false when
// the page cannot grow (cache cleared) or failed to (err set).
bool grow_for(Trie *t, bt_merge_state *ms, nextptr *ptr, uint32_t need, uint32_t *newNumber) {
    uint8_t *p = flat_page(t, ptr->next);
    const int32_t v = t->flatStore.version;
    const uint32_t ps = storePageDataSize(v, p);
    const uint32_t end = storePageEnd(v, p);
    // Past this limit the page has to burst. err stays 0, which is how callers tell a full page
    // from a failed allocation.
    if (need > kFlatMaxDataSize) {
        clear_cache(ms);
        return false;
    }
    // Moving is allowed just when the caller can receive the new number. Otherwise the second
    // branch tries to grow in place, and if that fails the page is reported as full.
    if (newNumber && ps <= kFlatMaxDataSize - 1) {
        uint32_t number = ptr->next;
        if (!reallocBlock(t, *ptr, need, &number)) {
            ms->err = -1;
            return false;
        }
        if (number != ptr->next) {
            *newNumber = number;
            // The cached page has to follow the move, or the next term with the same prefix would
            // be merged into the block that was given up.
            ptr->next = number;
            ms->pageOffset = *ptr;
        }
    } else if (ps + kFlatPageHeader < kMaxBlock && extendBlock(t, *ptr, need)) {
    } else {
        clear_cache(ms);
        return false;
    }
    p = flat_page(t, ptr->next);
    KI_CHECK(__FILE__, end < storePageDataSize(v, p) || end == 0, "pageEnd < pageSize");
    KI_CHECK(__FILE__, end == storePageEnd(v, p), "(int)pageEnd==storePageEnd(version,page)");
    KI_CHECK(__FILE__, need <= storePageDataSize(v, p), "pageEnd + newEntrySize <= pageSize");
    return true;
}

// ---- Compact nodes ----

void set_errno_err(bt_merge_state *ms) { ms->err = errno ? errno : -1; }

// A new page for the rest of a term that reaches an empty slot: a compact-mode block in a
// compacted run, else a block sized for len suffix bytes. 0 with err set on failure.
uint32_t new_page(Trie *t, bt_merge_state *ms, uint32_t len) {
    offset_t touched[kStorageDirtyListSize];
    uint32_t count = 0;
    uint32_t n;
    if (ms->type == kTermInfoTypeCompact) {
        n = flatStoreNewBlockForCompact(&t->flatStore, ms->lastCompactBlock, touched, &count);
        // Remembered so that the next compact block can cut this one back to its used length. From
        // then on nothing may be appended to it.
        if (n) ms->lastCompactBlock = n;
    } else {
        n = flatStoreNewBlock(&t->flatStore, len, touched, &count);
    }
    dirtyStorageOffsets(&t->flatStore, touched, count);
    if (!n) set_errno_err(ms);
    return n;
}

// The term ending at a node: word is its termInfo. fromBurst carries the values of a re-inserted
// entry; otherwise the run hands out the next id.
void set_term_here(Trie *t, bt_merge_state *ms, uint32_t *word, bool fromBurst, uint64_t first,
                   uint64_t second, uint64_t info[2]) {
    // In an id run the word is the term id itself and 0 means that no term ends here, so ids
    // handed out must not be 0. A term already present keeps its id, and ms->first does not
    // advance.
    if (ms->type == kTermInfoTypeId) {
        if (fromBurst) {
            KI_CHECK(__FILE__, *word == 0, "getNum(t->baseFat[s].termInfo.termId.ptr)==0");
            *word = uint32_t(first);
        } else if (*word == 0) {
            *word = uint32_t(ms->first++);
        }
        if (info) info[0] = *word, info[1] = ms->second;
        return;
    }
    if (!fromBurst) first = ms->first, second = ms->second;
    if (info) info[0] = first, info[1] = second;
    // In a compacted run the word is an encoded pointer to a page with a single entry of empty
    // suffix. An existing page is left as it is, although info already reports the values of this
    // run.
    if (*word != 0) return;
    // The word may move with the arena or the fat array only on their growth, not here.
    const uint32_t block = new_page(t, ms, 0);
    if (!block) return;
    // The new page starts with absolute values, so the bases left by the previous page must not
    // leak into its first delta.
    ms->prevFirst = ms->prevSecond = 0;
    uint8_t *page = flat_page(t, block);
    const uint32_t end = write_entry(ms, page + kFlatPageHeader, 0, 0, nullptr, first, second);
    set_page_end(t->flatStore.version, page, end);
    mark_page(t, page);
    *word = bt_encode({block, FLAT});
    // A zero cursor stops bt_mergeCallback from caching a page for this term, which ended in a
    // node and not in a page reached through a slot.
    ms->cursor = 0;
    ms->cachedPrefixLen = 0;
}

// Adds the child for s[0] to compact node number (no child there yet) and puts the rest of s in
// a new page: merged (a run's term) or appended (a re-inserted entry). The node's pointer after.
nextptr add_child(Trie *t, bt_merge_state *ms, uint32_t number, const uint8_t *s, uint32_t n,
                  uint64_t info[2], bool merge, uint64_t first, uint64_t second) {
    const nextptr self{number, COMPACT};
    const uint8_t c = s[0];
    // Fills the page before any slot refers to it, so that a failure leaves the node without a
    // dangling child. The block is sized for n - 1 bytes, hence a full result without err would be
    // a broken invariant.
    const auto fill_page = [&](uint32_t *slotValue) -> bool {
        uint32_t page = new_page(t, ms, n - 1);
        if (!page) return false;
        const bool full =
            merge ? mergeEntryFlat(t, ms, s + 1, n - 1, info, {page, FLAT}, 0, &page)
                  : appendStringFlat(t, ms, {page, FLAT}, n - 1, s + 1, &page, first, second);
        KI_CHECK(__FILE__, !full || ms->err, "ms->err");
        if (ms->err) return false;
        *slotValue = bt_encode({page, FLAT});
        return true;
    };
    uint8_t *node = compact_node(t, number);
    // Byte 36 is the number of children in use and byte 37 the number of slots allocated.
    const uint32_t count = node[36], size = node[37];
    if (count == size && size < kCompactMaxSlots) {
        const uint32_t grown = newbase(t, size * 2, ms->outOfSpace, ms->outOfSpaceContext);
        if (!grown) {
            set_errno_err(ms);
            return self;
        }
        // newbase may have moved the arena, so the old node is located again before it is copied.
        node = compact_node(t, number);
        uint8_t *to = static_cast<uint8_t *>(t->bases.memory) + uint64_t(grown) * 4;
        std::memcpy(to, node, kCompactFixedPart + 4 * count);
        // The copy brought the old slot count with it, so it is overwritten with the doubled one.
        to[37] = uint8_t(size * 2);
        // The byte count must repeat the formula in newbase: 4 slots take (16 + 41) & ~3 = 56
        // bytes, 8 slots take 72. The old node is gone after this, so the parent has to store the
        // returned number even if a later step sets err.
        mfree(number * 4, (4 * size + 41) & ~3u, &t->bases);
        // The second pass finds a free slot, so the recursion goes one level deep.
        return add_child(t, ms, grown, s, n, info, merge, first, second);
    }
    if (count == size) {
        // The 33rd child: the node turns fat.
        const uint32_t index = t->baseFatCount + 1;
        if (index >= t->fatCapacity) {
            void *map = t->baseFat;
            size_t capacity = 0;
            if (expandUnsafeMapNew(&map, t->directoryFile, t->fatCapacity, kFatNodeBytes, &capacity,
                                   false, ms->outOfSpace, ms->outOfSpaceContext) != 0 ||
                map == MAP_FAILED) {
                // A failed expansion can still have changed the mapping, so the pointer is stored
                // on this path too.
                t->baseFat = map == MAP_FAILED ? nullptr : static_cast<uint32_t *>(map);
                if (!t->baseFat) {
                    // The old mapping is gone: without the fat array nothing can go on.
                    t->invalid = true;
                }
                set_errno_err(ms);
                return self;
            }
            t->baseFat = static_cast<uint32_t *>(map);
            t->fatCapacity = uint32_t(capacity);
        }
        uint32_t slotValue = 0;
        if (!fill_page(&slotValue)) return self;
        // The count advances once the page is filled. If that failed, the compact node is still
        // intact and the fat entry is simply not counted.
        t->baseFatCount = index;
        node = compact_node(t, number);
        uint32_t *fat = fat_node(t, index);
        std::memset(fat, 0, kFatNodeBytes);
        fat[0] = *compact_word(node, 0);
        // Compact children are packed in ascending byte order, so walking the bytes upward and
        // taking the next child for each set bit puts every pointer in its direct slot, 1 + byte.
        // Slot 0 is the term word.
        for (uint32_t b = 0, k = 0; b < 256; ++b)
            if (compact_has(node, uint8_t(b))) fat[1 + b] = compact_child(node, k++);
        fat[1 + c] = slotValue;
        // 168 is the size of a 32-slot node by the formula in newbase: (4 * 32 + 41) & ~3.
        mfree(number * 4, 168, &t->bases);
        return {index, FAT};
    }
    uint32_t slotValue = 0;
    if (!fill_page(&slotValue)) return self;
    node = compact_node(t, number);
    uint32_t *bm = reinterpret_cast<uint32_t *>(node + 4);
    bm[c >> 5] |= 1u << (c & 31);
    // The slot is the position of c among the children in byte order. With children "a" and "c",
    // adding "b" gives k = 1, and one pointer moves from slot 1 to slot 2.
    const uint32_t k = compact_slot(node, c);
    std::memmove(node + kCompactFixedPart + 4 * (k + 1), node + kCompactFixedPart + 4 * k,
                 4 * (count - k));
    node[36] = uint8_t(count + 1);
    KI_CHECK(__FILE__, node[37] >= node[36], "t->size>=t->count");
    set_compact_child(node, k, slotValue);
    return self;
}

nextptr mergeEntry(Trie *t, bt_merge_state *ms, uint32_t number, const uint8_t *s, uint32_t n,
                   uint64_t info[2]);
void mergeEntryFat(Trie *t, bt_merge_state *ms, uint32_t index, const uint8_t *s, uint32_t n,
                   uint64_t info[2]);

// Merges s[1..] into the child page of a slot; the slot's new value (the page may move or burst).
uint32_t merge_into_page(Trie *t, bt_merge_state *ms, nextptr child, const uint8_t *s, uint32_t n,
                         uint64_t info[2]) {
    // Takes the new number if the page moves while growing. The slot must then be rewritten even
    // when the merge reports a full page.
    uint32_t number = child.next;
    const bool full = mergeEntryFlat(t, ms, s + 1, n - 1, info, child, 0, &number);
    uint32_t value = bt_encode({number, FLAT});
    if (!full || ms->err) return value;
    // The full page becomes a compact node holding the same entries, and the term is merged again
    // from that node with the same suffix. The failed attempt used up no id, so the retry starts
    // clean.
    const nextptr burst = burst2(t, ms, {number, FLAT});
    // Without a node the page was not touched, so the slot keeps pointing at it.
    if (burst.next == 0) return value;
    // Taken before the error check: by now the old page has been freed, so even after a failure
    // the slot has to lead to the node.
    value = bt_encode(burst);
    if (ms->err) return value;
    const nextptr r = burst.kind == COMPACT ? mergeEntry(t, ms, burst.next, s + 1, n - 1, info)
                                            : bt_mergeEntry(t, ms, burst, info, s + 1, n - 1);
    return r.next ? bt_encode(r) : value;
}

// Returns nothing because a fat node keeps its index for good; just the slot inside it can change.
void mergeEntryFat(Trie *t, bt_merge_state *ms, uint32_t index, const uint8_t *s, uint32_t n,
                   uint64_t info[2]) {
    if (ms->err) return;
    if (n == 0) {
        set_term_here(t, ms, fat_node(t, index), false, 0, 0, info);
        return;
    }
    const uint8_t c = s[0];
    const nextptr child = bt_decode(fat_node(t, index)[1 + c]);
    uint32_t value;
    switch (child.kind) {
        case FAT:
            mergeEntryFat(t, ms, child.next, s + 1, n - 1, info);
            return;
        case COMPACT: {
            const nextptr r = mergeEntry(t, ms, child.next, s + 1, n - 1, info);
            if (r.next == 0) return;
            value = bt_encode(r);
            break;
        }
        case FLAT:
            // An empty slot is the word 0, which decodes to FLAT with page 0. Fat nodes have such
            // slots, while a compact node lists just the children it has.
            if (child.next) {
                value = merge_into_page(t, ms, child, s, n, info);
            } else {
                uint32_t page = new_page(t, ms, n - 1);
                if (!page) return;
                const bool full = mergeEntryFlat(t, ms, s + 1, n - 1, info, {page, FLAT}, 0, &page);
                KI_CHECK(__FILE__, !full || ms->err, "ms->err");
                value = bt_encode({page, FLAT});
            }
            break;
        default:
            KI_CHECK(__FILE__, false, "0");
            return;
    }
    // Looked up again, since the descent may have expanded the fat array and moved it.
    fat_node(t, index)[1 + c] = value;
}

nextptr mergeEntry(Trie *t, bt_merge_state *ms, uint32_t number, const uint8_t *s, uint32_t n,
                   uint64_t info[2]) {
    const nextptr self{number, COMPACT};
    if (ms->err) return self;
    uint8_t *node = compact_node(t, number);
    if (n == 0) {
        set_term_here(t, ms, compact_word(node, 0), false, 0, 0, info);
        return self;
    }
    const uint8_t c = s[0];
    // A zero byte is not accepted in a term on its way through a compact node.
    KI_CHECK(__FILE__, c != 0, "*string");
    if (!compact_has(node, c)) return add_child(t, ms, number, s, n, info, true, 0, 0);
    const nextptr child = bt_decode(compact_child(node, compact_slot(node, c)));
    uint32_t value;
    switch (child.kind) {
        case FAT:
            mergeEntryFat(t, ms, child.next, s + 1, n - 1, info);
            return self;
        case COMPACT: {
            const nextptr r = mergeEntry(t, ms, child.next, s + 1, n - 1, info);
            if (r.next == 0) return self;
            value = bt_encode(r);
            break;
        }
        case FLAT:
            KI_CHECK(__FILE__, child.next != 0, "ptr.next");
            value = merge_into_page(t, ms, child, s, n, info);
            break;
        default:
            KI_CHECK(__FILE__, false, "0");
            return self;
    }
    // The descent may have grown the arena, so neither the node address nor a slot address taken
    // before it can be used for the store.
    node = compact_node(t, number);
    set_compact_child(node, compact_slot(node, c), value);
    return self;
}

}  // namespace

// ---- Page headers and iterators ----

uint32_t storePageEnd(int32_t version, const uint8_t *page) {
    if (version == 63) {
        uint32_t e;
        std::memcpy(&e, page, 4);
        return e;
    }
    uint16_t e;
    std::memcpy(&e, page, 2);
    return e;
}

uint32_t storePageDataSize(int32_t version, const uint8_t *page) {
    if (version == 63) {
        uint32_t d;
        std::memcpy(&d, page + 4, 4);
        // The low bit of the size field marks a compressed page, which this code cannot read.
        KI_CHECK(__FILE__, !(d & 1), "!compressed");
        return d;
    }
    const uint32_t code = page[2];
    // Bounds the shift: a larger code would describe a block above 64 KiB. Code 3 gives 512 bytes
    // less the header.
    KI_CHECK(__FILE__, code <= kMaxBlockCode, "pageSize > 0", "code %u", code);
    return (64u << code) - kFlatPageHeader;
}

void FlatStorePageIteratorInit(FlatStorePageIterator *it, const uint8_t *page, int32_t version,
                               bool compacted) {
    it->compacted = compacted;
    it->first = it->second = 0;
    // The iterator points into the page without copying it, so the page must stay in place for as
    // long as the iteration runs. burstFlat hands it a private copy for that reason.
    it->data = page + kFlatPageHeader;
    it->pageCursor = 0;
    it->pageEnd = storePageEnd(version, page);
}

// ---- Blocks ----

uint32_t flatStoreNewBlock(storage_t *store, uint32_t len, offset_t *touched, uint32_t *count) {
    // The 23 extra bytes leave space for the header and the entry's integers. A suffix of 41 bytes
    // still fits a 64-byte block, while 42 needs 65 and gets 128.
    uint64_t size = 64;
    while (size < uint64_t(len) + 23) size *= 2;
    if (size > kMaxBlock) {
        errno = EINVAL;
        return 0;
    }
    const offset_t offset = storageAllocOffset(store, size, touched, count);
    if (!offset) return 0;
    KI_CHECK(__FILE__, offset % 64 == 0, "offset % 64 == 0");
    auto *page = static_cast<uint8_t *>(storageResolvePtr(store, offset, kFlatPageHeader));
    if (!page) return 0;
    set_page_end(store->version, page, 0);
    set_block_size(store->version, page, size);
    dirtyStoragePage(store, page);
    return uint32_t(offset / 64);
}

uint32_t flatStoreNewBlockForCompact(storage_t *store, uint32_t previous, offset_t *, uint32_t *) {
    if (previous) {
        const uint64_t at = uint64_t(previous) * 64;
        if (at < store->_freeRegion) {
            auto *page = static_cast<uint8_t *>(storageResolvePtr(store, at, kFlatPageHeader));
            KI_CHECK(__FILE__, page != nullptr, "page");
            // Rounds header plus used data up to 64 bytes: with end 100, (100 + 71) & ~63 = 128
            // bytes are kept.
            const uint64_t trimmed =
                at + ((uint64_t(storePageEnd(store->version, page)) + 71) & ~63ull);
            // Lowering the free region gives back everything above the trimmed page, so nothing
            // still in use may lie beyond it. This is why compact blocks are opened one after
            // another, each closed before the next.
            if (trimmed < store->_freeRegion) store->_freeRegion = trimmed;
        }
    }
    const offset_t offset = storageAllocOffsetFromEnd(store, kMaxBlock);
    if (!offset) return 0;
    KI_CHECK(__FILE__, offset % 64 == 0, "offset % 64 == 0");
    auto *page = static_cast<uint8_t *>(storageResolvePtr(store, offset, kFlatPageHeader));
    if (!page) return 0;
    set_page_end(store->version, page, 0);
    set_block_size(store->version, page, kMaxBlock);
    dirtyStoragePage(store, page);
    return uint32_t(offset / 64);
}

// ---- Append and merge of one term into a page ----

bool appendStringFlat(Trie *t, bt_merge_state *ms, nextptr ptr, uint32_t n, const uint8_t *s,
                      uint32_t *newNumber, uint64_t first, uint64_t second) {
    // Adds s behind the last entry without searching, so terms for a page must arrive in ascending
    // order and ms->last must be the last term written to it. True means the page is full, or that
    // it failed if err is set; nothing was written in either case.
    Page pg = checked_page(t, ptr);
    uint32_t pfx = 0;
    if (pg.end == 0) {
        ms->prevFirst = ms->prevSecond = 0;
    } else {
        pfx = shared_prefix(ms->last, ms->lastLen, s, n);
        // A term that shares all its bytes with its predecessor would be a duplicate or out of
        // order.
        KI_CHECK(__FILE__, pfx < n, "entry.len");
    }
    const uint32_t len = n - pfx;
    const uint32_t size = entry_size(ms, len, pfx, first, second);
    if (pg.end + size > pg.dataSize) {
        // The page has reached the size limit or this entry would pass it, so the caller has to
        // burst it instead.
        if (pg.dataSize >= kFlatMaxDataSize || pg.end + size > kFlatMaxDataSize) return true;
        mark_page(t, pg.p);
        uint32_t number = ptr.next;
        if (!reallocBlock(t, ptr, pg.end + size, &number)) {
            ms->err = -1;
            return true;
        }
        if (newNumber) *newNumber = number;
        ptr.next = number;
        const uint32_t end = pg.end;
        // Both the page number and the mapping may have changed, so address and sizes are read
        // again; the growth itself must not alter the end.
        pg = checked_page(t, ptr);
        KI_CHECK(__FILE__, end == pg.end, "(int)pageEnd==storePageEnd(version,page)");
    }
    const uint32_t w =
        write_entry(ms, pg.p + kFlatPageHeader + pg.end, len, pfx, s + pfx, first, second);
    set_page_end(t->flatStore.version, pg.p, pg.end + w);
    mark_page(t, pg.p);
    set_last(ms, s, n);
    return false;
}

bool mergeEntryFlat(Trie *t, bt_merge_state *ms, const uint8_t *s, uint32_t n, uint64_t info[2],
                    nextptr ptr, uint32_t startCursor, uint32_t *newNumber) {
    // Scans for s from startCursor and either finds it or inserts it in order. A nonzero
    // startCursor resumes where the previous term stopped and needs ms->last to be the term just
    // before that point, so terms of a run must come in ascending order. False means merged, with
    // info filled; true means full or failed.
    KI_CHECK(__FILE__, n < kTrieKeyBuffer, "n < kTrieKeyBuffer");
    Page pg = checked_page(t, ptr);
    if (startCursor) {
        KI_CHECK(__FILE__, ms->pageOffset.next == ptr.next, "ms->pageOffset.next==_ptr.next");
    } else {
        ms->pageOffset = ptr;
        ms->lastLen = 0;
    }
    const bool compacted = ms->type == kTermInfoTypeCompact;
    // Reached by descent, a filled compacted page cannot be extended: neither its last term nor
    // its delta bases are known here, and the space after its end may have been given back.
    // Reporting it full makes the caller burst it.
    if (compacted && pg.end != 0 && !startCursor) {
        clear_cache(ms);
        ms->prevFirst = ms->prevSecond = 0;
        return true;
    }
    uint32_t cursor = startCursor;
    KI_CHECK(__FILE__, cursor <= pg.end, "pageCursor<=pageEnd");
    uint8_t full[kTrieKeyBuffer];
    uint32_t at = cursor;  // where the new entry goes
    RawEntry follower{};
    bool insert = false;
    if (!compacted) {
        KI_CHECK(__FILE__, ms->type == kTermInfoTypeId, "ms->type == kTermInfoTypeId");
        const uint8_t *data = pg.p + kFlatPageHeader;
        while (cursor < pg.end) {
            const RawEntry e = read_entry(data, pg.end, cursor);
            KI_CHECK(__FILE__,
                     e.pfx <= ms->lastLen && e.pfx + e.len < kTrieKeyBuffer &&
                         (cursor == 0 || e.len > 0),
                     "entry.pfxLen <= lastLen");
            // Entries hold just suffixes, so each term is rebuilt from its predecessor in
            // ms->last. This is why the scan updates last at every step and cannot start at an
            // arbitrary offset.
            std::memcpy(full, ms->last, e.pfx);
            std::memcpy(full + e.pfx, e.bytes, e.len);
            const uint32_t fl = e.pfx + e.len;
            const int r = compare_bytes(full, fl, s, n);
            // The term is already there: its stored id is returned and ms->first is not used up.
            if (r == 0) {
                info[0] = e.termId;
                info[1] = ms->second;
                ms->cursor = e.next;
                if (!startCursor) ms->cachedPrefixLen = n;
                set_last(ms, s, n);
                return false;
            }
            // The first larger term marks the insertion point; ms->last still holds the term
            // before it, which the new entry is coded against.
            if (r > 0) {
                follower = e;
                insert = true;
                at = cursor;
                break;
            }
            set_last(ms, full, fl);
            cursor = e.next;
        }
        if (!insert) at = pg.end;
    } else {
        at = pg.end;
    }
    // Records how many bytes of the term this page took. bt_mergeCallback subtracts it from the
    // whole length to get the cached prefix.
    if (!startCursor) ms->cachedPrefixLen = n;
    uint32_t pfx = 0;
    if (at != 0) {
        pfx = shared_prefix(ms->last, ms->lastLen, s, n);
        // s sorts after its predecessor and differs from it, so at least one byte of suffix
        // remains.
        KI_CHECK(__FILE__, pfx != n, "newEntry.len");
    }
    const uint32_t len = n - pfx;
    // The id is read here, but ms->first advances only after room is certain. A burst and retry
    // thus gives the term the same id.
    const uint32_t termId = uint32_t(ms->first);
    const uint32_t size = compacted ? entry_size(ms, len, pfx, ms->first, ms->second)
                                    : entry_size(ms, len, pfx, termId, 0);
    if (compacted && pg.end != 0 && pg.end + size > kCompactPageDataSize) {
        clear_cache(ms);
        ms->prevFirst = ms->prevSecond = 0;
        return true;
    }
    if (pg.end + size > pg.dataSize) {
        // Growth may remap the file or move the page, so the position of the follower's bytes is
        // kept as an offset and turned back into a pointer afterwards.
        const uint32_t followerAt =
            follower.next ? uint32_t(follower.bytes - (pg.p + kFlatPageHeader)) : 0;
        if (!grow_for(t, ms, &ptr, pg.end + size, newNumber)) {
            if (!ms->err) ms->prevFirst = ms->prevSecond = 0;
            return true;
        }
        pg = checked_page(t, ptr);
        if (insert) follower.bytes = pg.p + kFlatPageHeader + followerAt;
    }
    uint8_t *data = pg.p + kFlatPageHeader;
    if (compacted) {
        info[0] = ms->first;
        info[1] = ms->second;
        const uint32_t w = write_entry(ms, data + at, len, pfx, s + pfx, ms->first, ms->second);
        set_page_end(t->flatStore.version, pg.p, pg.end + w);
        mark_page(t, pg.p);
        ms->cursor = pg.end + w;
        set_last(ms, s, n);
        return false;
    }
    ms->first++;
    info[0] = termId;
    info[1] = ms->second;
    // Built on the stack because the bytes at the insertion point still belong to the follower.
    // Three integers of at most 5 bytes each fit in the 16 extra bytes.
    uint8_t entry[kTrieKeyBuffer + 16];
    uint32_t w = write_entry(ms, entry, len, pfx, s + pfx, termId, 0);
    if (!insert) {
        std::memcpy(data + at, entry, w);
        set_page_end(t->flatStore.version, pg.p, pg.end + w);
        mark_page(t, pg.p);
        ms->cursor = pg.end + w;
        set_last(ms, s, n);
        return false;
    }
    // The follower shares i more bytes with the new entry than with the one before it.
    uint32_t i = 0;
    // When follower.pfx is smaller than pfx, the follower parts from both neighbours at the same
    // byte and its entry stays valid. When they are equal it may share more with the new term:
    // between "bar" and "cat", inserting "cab" gives i = 2, and "cat" is rewritten as pfx 2 with
    // suffix "t".
    if (follower.pfx == pfx) {
        i = shared_prefix(follower.bytes, follower.len, s + pfx, len);
        KI_CHECK(__FILE__, i < follower.len, "i < entry.len");
        KI_CHECK(__FILE__, i <= len, "i<=newEntry.len");
    }
    KI_CHECK(__FILE__, len > 0 || pfx == 0, "newEntry.len");
    uint32_t restStart = at;
    uint32_t fw = 0;
    uint8_t reenc[kTrieKeyBuffer + 16];
    if (i > 0) {
        KI_CHECK(__FILE__, follower.len - i > 0, "entry.len > 0");
        // For an id entry write_entry reads just the type, so the other fields can stay unset, and
        // ms is not disturbed.
        bt_merge_state scratch;
        scratch.type = kTermInfoTypeId;
        fw = write_entry(&scratch, reenc, follower.len - i, follower.pfx + i, follower.bytes + i,
                         follower.termId, 0);
        // Dropping i suffix bytes outweighs any growth of the prefix integer. The room check
        // counted the new entry alone, so a longer follower would overrun it.
        KI_CHECK(__FILE__, fw <= follower.next - at, "len2 <= len1");
        restStart = follower.next;
    }
    // Entries behind the follower need no change, because the follower's full term is the same as
    // before. With end 20, at 10, w 5 and a follower shrinking from 6 bytes to 4, the tail is 4
    // bytes, moves from 16 to 19, and the new end is 23.
    const uint32_t tail = pg.end - restStart;
    // The tail moves first, since the two copies below write over the place it came from.
    std::memmove(data + at + w + fw, data + restStart, tail);
    std::memcpy(data + at, entry, w);
    if (fw) std::memcpy(data + at + w, reenc, fw);
    const uint32_t newEnd = at + w + fw + tail;
    set_page_end(t->flatStore.version, pg.p, newEnd);
    mark_page(t, pg.p);
    if (i > 0) {
        const RawEntry copy = read_entry(data, newEnd, at + w);
        KI_CHECK(__FILE__, copy.len == follower.len - i, "entry.len==entryCopy.len");
        KI_CHECK(__FILE__, copy.pfx == follower.pfx + i, "entry.pfxLen==entryCopy.pfxLen");
    }
    // The next term resumes at the follower, whose prefix now refers to the term stored in
    // ms->last.
    ms->cursor = at + w;
    set_last(ms, s, n);
    return false;
}

// ---- Bursting ----

uint32_t newbase(Trie *t, uint32_t slots, ExpandNoSpaceCallback cb, void *context) {
    KI_CHECK(__FILE__, slots != 0, "size");
    // Equals 40 + 4 * slots bytes: the term word, a 32-byte child bitmap, the two counters,
    // padding and the child pointers. The places that free a node repeat this size.
    const uint32_t request = (4 * slots + 41) & ~3u;
    const uint32_t offset = mmalloc(request, &t->bases, cb, context);
    if (!offset) {
        if (!errno) errno = ENOMEM;
        return 0;
    }
    // Nodes are numbered in 4-byte units of the arena, and 0 is left to mean failure.
    const uint32_t number = offset / 4;
    KI_CHECK(__FILE__, uint64_t(number) * 4 + request <= t->bases.size, "offset<t->bases.size");
    uint8_t *node = static_cast<uint8_t *>(t->bases.memory) + uint64_t(number) * 4;
    // Zeroing gives an empty bitmap, a child count of 0 and a term word that says no term ends
    // here.
    std::memset(node, 0, request);
    node[37] = uint8_t(slots);
    KI_CHECK(__FILE__, node[37] != 0, "b->size");
    return number;
}

namespace {

void free_buffer(void *p) { free(p); }

nextptr burstFlat(Trie *t, bt_merge_state *ms, nextptr page, nextptr node) {
    const Page pg = checked_page(t, page);
    const int32_t v = t->flatStore.version;
    const uint64_t blockBytes = uint64_t(pg.dataSize) + kFlatPageHeader;
    // The entries are read from a heap copy, because the block is freed before they are
    // re-inserted and the new pages may reuse it or move the mapping.
    auto *copy = static_cast<uint8_t *>(malloc(kFlatPageHeader + pg.end + 1));
    KI_CHECK(__FILE__, copy != nullptr, "copy");
    const int32_t slot = CICleanUpThreadLoc();
    CICleanUpPush(slot, free_buffer, copy);
    std::memcpy(copy, pg.p, kFlatPageHeader + pg.end);
    mark_page(t, pg.p);
    storageFreeOffset(&t->flatStore, uint64_t(page.next) * 64, blockBytes);
    FlatStorePageIterator it;
    FlatStorePageIteratorInit(&it, copy, v, ms->type == kTermInfoTypeCompact);
    KI_CHECK(__FILE__, it.pageEnd == pg.end, "oldPageEnd == iter.pageEnd");
    uint8_t full[kTrieKeyBuffer];
    uint32_t fullLen = 0;
    FlatStorePageEntry e;
    bool stopped = false;
    while (FlatStorePageIteratorGetNext(&it, &e)) {
        // An entry that asks for more prefix bytes than the last term has, or that builds too long
        // a term, cannot be decoded. The loop ends there, and the check below tolerates unread
        // bytes just for this case and for errors.
        if (e.pfxLen + e.len > kTrieMaxTermLength || e.pfxLen > fullLen) {
            stopped = true;
            break;
        }
        std::memcpy(full + e.pfxLen, e.bytes, e.len);
        fullLen = e.pfxLen + e.len;
        const nextptr r = insertFromBurst(t, ms, full, fullLen, e.first, e.second, node);
        if (ms->err) break;
        // The node may have been replaced by a larger or a fat one, so the next entry must start
        // from the returned pointer.
        node = r;
    }
    KI_CHECK(__FILE__, stopped || ms->err || it.pageCursor == it.pageEnd,
             "iter.pageCursor==iter.pageEnd");
    CICleanUpPop(slot);  // frees the copy
    return node;
}

}  // namespace

nextptr burst2(Trie *t, bt_merge_state *ms, nextptr page) {
    if (ms->err) return {0, FLAT};
    // Allocated before the page is touched, so running out of space here leaves the page and its
    // entries as they were.
    const uint32_t number = newbase(t, 4, ms->outOfSpace, ms->outOfSpaceContext);
    if (!number) {
        set_errno_err(ms);
        return {0, COMPACT};
    }
    KI_CHECK(__FILE__, page.kind == FLAT, "oldPtr.kind == FLAT");
    // Re-inserting the entries moves the delta bases to those of old terms, so the values of the
    // running merge are put back afterwards.
    const uint64_t pf = ms->prevFirst, psd = ms->prevSecond;
    const nextptr r = burstFlat(t, ms, page, {number, COMPACT});
    ms->prevFirst = pf;
    ms->prevSecond = psd;
    return r;
}

// Puts one entry of a burst page under node, keeping its stored values instead of drawing a new
// id. It returns what the parent has to point at, since a page may move or burst and a compact
// node may be replaced.
nextptr insertFromBurst(Trie *t, bt_merge_state *ms, const uint8_t *s, uint32_t n, uint64_t first,
                        uint64_t second, nextptr node) {
    if (!s) return node;
    if (ms->err) return {0, FLAT};
    switch (node.kind) {
        case FLAT: {
            uint32_t number = node.next;
            const bool full = appendStringFlat(t, ms, node, n, s, &number, first, second);
            node.next = number;
            if (!full || ms->err) return node;
            // Entries that share a long prefix can fill a single child again, so that child is
            // burst in turn and the same entry is tried once more one level down.
            const nextptr burst = burst2(t, ms, node);
            if (ms->err) return burst.next ? burst : node;
            kiLogInfo(LOG_CI, "Re-burst!");
            return insertFromBurst(t, ms, s, n, first, second, burst);
        }
        case FAT: {
            if (n == 0) {
                set_term_here(t, ms, fat_node(t, node.next), true, first, second, nullptr);
                return node;
            }
            const uint8_t c = s[0];
            const nextptr child = bt_decode(fat_node(t, node.next)[1 + c]);
            if (child.kind == FLAT && child.next == 0) {
                uint32_t page = new_page(t, ms, n - 1);
                if (!page) return node;
                (void)appendStringFlat(t, ms, {page, FLAT}, n - 1, s + 1, &page, first, second);
                // Linked just when the entry was written, so a failure leaves the slot empty.
                if (!ms->err) fat_node(t, node.next)[1 + c] = bt_encode({page, FLAT});
                return node;
            }
            const nextptr r = insertFromBurst(t, ms, s + 1, n - 1, first, second, child);
            if (r.next && (r.kind != child.kind || r.next != child.next))
                fat_node(t, node.next)[1 + c] = bt_encode(r);
            return node;
        }
        case COMPACT: {
            uint8_t *cn = compact_node(t, node.next);
            if (n == 0) {
                set_term_here(t, ms, compact_word(cn, 0), true, first, second, nullptr);
                return node;
            }
            const uint8_t c = s[0];
            if (!compact_has(cn, c))
                return add_child(t, ms, node.next, s, n, nullptr, false, first, second);
            const nextptr child = bt_decode(compact_child(cn, compact_slot(cn, c)));
            const nextptr r = insertFromBurst(t, ms, s + 1, n - 1, first, second, child);
            if (r.next == 0) return node;
            if (r.kind != child.kind || r.next != child.next) {
                // The recursion may have moved the arena; the node is located again before the
                // changed child is stored.
                cn = compact_node(t, node.next);
                set_compact_child(cn, compact_slot(cn, c), bt_encode(r));
            }
            return node;
        }
        default:
            KI_CHECK(__FILE__, false, "0");
            return node;
    }
}

// ---- Descent ----

nextptr bt_getOffset(Trie *t, uint32_t n, const uint8_t *term, uint32_t *depth) {
    // A nonzero page means the rest of the term, from *depth on, is to be sought there. If "c"
    // leads to a compact node and its child "a" is page 7, "cat" returns page 7 with depth 2,
    // leaving "t".
    nextptr ptr = bt_decode(t->root);
    *depth = 0;
    if (n == 0) return ptr.kind == FLAT ? ptr : nextptr{0, ptr.kind};
    for (uint32_t i = 0; i < n; ++i) {
        nextptr child;
        if (ptr.kind == FAT) {
            child = bt_decode(fat_node(t, ptr.next)[1 + term[i]]);
        } else if (ptr.kind == COMPACT) {
            const uint8_t *cn = compact_node(t, ptr.next);
            // No child for this byte, so the term is absent; page 0 tells the caller so.
            if (!compact_has(cn, term[i])) return {0, COMPACT};
            child = bt_decode(compact_child(cn, compact_slot(cn, term[i])));
        } else {
            KI_CHECK(__FILE__, false, "0");
            return {0, FLAT};
        }
        KI_CHECK(__FILE__, child.kind != kNextPtrInvalid, "0");
        if (child.kind == FLAT) {
            *depth = i + 1;
            return child;
        }
        // The term ends exactly on a node, so its data is in that node's term word and there is no
        // page to return.
        if (i + 1 == n) return {0, child.kind};
        ptr = child;
    }
    return {0, ptr.kind};
}

nextptr bt_mergeEntry(Trie *t, bt_merge_state *ms, nextptr node, uint64_t info[2], const uint8_t *s,
                      uint32_t n) {
    // The caller must store the result in place of node. A page is refused here because a full one
    // can be turned into a node just by the code that owns its slot, which is why the root has to
    // be a node.
    switch (node.kind) {
        case COMPACT: {
            KI_CHECK(__FILE__, node.next != 0, "ptr.next");
            const nextptr r = mergeEntry(t, ms, node.next, s, n, info);
            KI_CHECK(__FILE__, r.kind || ms->err, "ptr.kind || ms->err");
            return r;
        }
        case FAT:
            mergeEntryFat(t, ms, node.next, s, n, info);
            return node;
        case FLAT:
            KI_CHECK(__FILE__, false, "ptr.kind");
            return node;
        default:
            KI_CHECK(__FILE__, false, "0");
            return node;
    }
}

void bt_mcontext_init(bt_merge_context *mc, Trie *t, int type, uint64_t firstTermId,
                      ExpandNoSpaceCallback cb, void *context) {
    mc->trie = t;
    bt_merge_state &ms = mc->ms;
    ms.type = type;
    ms.err = 0;
    ms.first = firstTermId;
    ms.second = 0;
    ms.cursor = 0;
    ms.pageOffset = {0, FLAT};
    ms.cachedPrefixLen = 0;
    ms.prevFirst = ms.prevSecond = 0;
    // The buffers for the last term and the cached prefix are not cleared; their zero lengths say
    // that nothing in them is valid yet.
    ms.lastLen = 0;
    ms.lastCompactBlock = 0;
    ms.outOfSpace = cb;
    ms.outOfSpaceContext = context;
}

// Terms of a run must arrive in ascending order, as the cached cursor moves just forward through a
// page. It returns the first info value, or 0 once an error is recorded, and that error makes
// later calls return at once.
uint64_t bt_mergeCallback(uint16_t n, const uint8_t *term, bt_merge_context *mc) {
    Trie *t = mc->trie;
    bt_merge_state *ms = &mc->ms;
    if (ms->err) return 0;
    gTrieMergeStats.terms.fetch_add(1, std::memory_order_relaxed);
    if (n == 0 || n > kTrieMaxTermLength) {
        ms->err = EINVAL;
        return 0;
    }
    uint64_t info[2] = {0, 0};
    const uint32_t l = ms->cachedPrefixLen;
    // With "ca" cached, "cat" goes straight to the cached page and merges "t" from the saved
    // cursor. A term equal to the prefix has no suffix left and takes the descent.
    const bool hit =
        l != 0 && l < n && ms->pageOffset.next != 0 && std::memcmp(term, ms->cachedPrefix, l) == 0;
    if (hit) {
        // No newNumber is passed because the slot that refers to the page is unknown on this path.
        // A page that cannot grow in place reports full, and the descent below handles the move or
        // the burst.
        if (!mergeEntryFlat(t, ms, term + l, n - l, info, ms->pageOffset, ms->cursor, nullptr))
            return info[0];
        if (ms->err) return 0;
        ms->prevFirst = ms->prevSecond = 0;
    } else {
        clear_cache(ms);
        ms->prevFirst = ms->prevSecond = 0;
    }
    const nextptr root = bt_decode(t->root);
    const nextptr r = bt_mergeEntry(t, ms, root, info, term, n);
    // Stored before the error check, because the old root node may already have been freed when a
    // later step failed.
    if (r.next && (r.kind != root.kind || r.next != root.next)) t->root = bt_encode(r);
    if (ms->err) return 0;
    // The descent left the length of the string its last page took: the path above is the rest.
    // A term that is its page's whole path (an empty first entry) caches that page too: in a
    // compacted run a term reaching a page that holds entries by descent bursts it, so the terms
    // that continue it would otherwise burst one level deeper each.
    if (ms->pageOffset.kind == FLAT && ms->pageOffset.next && ms->cursor) {
        // If the page took "t" of "cat", rest is 1 and the cached prefix becomes "ca", of length
        // 2.
        const uint32_t rest = ms->cachedPrefixLen;
        if (rest <= n) {
            ms->cachedPrefixLen = n - rest;
            std::memcpy(ms->cachedPrefix, term, n - rest);
            ms->cachedPrefix[n - rest] = 0;
        }
    }
    return info[0];
}
