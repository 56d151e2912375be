// Reading a burst trie: exact lookup, the ordered walk of every term (a node's own term first,
// then its children in byte order, pages entry by entry) and the walk of the terms below a
// prefix. All run under the trie's read lock, which keeps every mapping in place; the walk's
// depth is bounded by the longest term, so a damaged node cycle ends in a failed check.
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/KILog.h"
#include "contentindex/BurstTrie.h"
#include "contentindex/BurstTrieInternal.h"

using namespace bt_detail;

namespace {

constexpr uint64_t kReleaseBehind = 0x10001;

struct Walk {
    Trie *t;
    KICancelFlag *stop;
    DumpCallback cb;
    void *context;
    bool compacted;
    bool releaseBehind;
    uint64_t releasePosition;
    const uint8_t *filter;  // only terms beginning with these bytes (NULL: all)
    uint32_t filterLen;
    // Holds the bytes on the path to the current node. Deeper calls write only at or beyond their
    // own depth, so nothing needs restoring on return.
    uint8_t key[kTrieKeyBuffer + 8];
};

bool stopped(const Walk &w) { return ki_canceled(w.stop); }

// The callback gets the walk's own buffer, which the next term overwrites, so it has to copy what
// it keeps. The filter is needed because a page reached before the prefix is used up also holds
// terms that differ in the remaining bytes.
void report(Walk &w, uint32_t len, uint64_t first, uint64_t second) {
    if (w.filter && (len < w.filterLen || std::memcmp(w.key, w.filter, w.filterLen) != 0)) return;
    w.key[len] = 0;
    w.cb(len, w.key, first, second, w.context);
}

void walk_flat(Walk &w, nextptr ptr, uint32_t depth) {
    const Page pg = checked_page(w.t, ptr);
    KI_CHECK(__FILE__, pg.dataSize > 0, "pageSize > 0");
    FlatStorePageIterator it;
    FlatStorePageIteratorInit(&it, pg.p, w.t->flatStore.version, w.compacted);
    FlatStorePageEntry e;
    uint32_t prev = 0;
    bool cut = false;
    while (!stopped(w) && FlatStorePageIteratorGetNext(&it, &e)) {
        // Front coding: after "car", the term "cat" is stored as pfxLen 2 and "t". A pfxLen above
        // the previous length would leave bytes of an older term in the key.
        KI_CHECK(__FILE__, e.pfxLen <= prev, "entry.pfxLen <= lastLen");
        // A term over the limit ends this page quietly: cut exempts it from the check below that
        // the iterator reached the page's end.
        if (depth + e.pfxLen + e.len > kTrieMaxTermLength) {
            cut = true;
            break;
        }
        std::memcpy(w.key + depth + e.pfxLen, e.bytes, e.len);
        prev = e.pfxLen + e.len;
        report(w, depth + prev, e.first, e.second);
    }
    KI_CHECK(__FILE__, cut || stopped(w) || it.pageCursor == it.pageEnd,
             "*canceled || iter.pageCursor==iter.pageEnd");
    if (!w.releaseBehind) return;
    const uint64_t end = uint64_t(ptr.next) * 64 + kFlatPageHeader + pg.end;
    // With end 70000 and a release position of 0, the distance passes 65537 and to becomes 69632,
    // a multiple of 4096, so the partly read last page stays.
    if (end >= w.releasePosition + kReleaseBehind) {
        const StorageWindow &win = w.t->flatStore._window1;
        const uint64_t to = end & ~4095ull;
        if (win.memory && to <= win.mappedEnd && w.releasePosition >= win.mappedStart)
            (void)madvise(
                static_cast<uint8_t *>(win.memory) + (w.releasePosition - win.mappedStart),
                size_t(to - w.releasePosition), MADV_DONTNEED);
        // Advances even if the window did not cover the range, which is then left alone.
        w.releasePosition = to;
    }
}

// In a compact trie the word points to a page holding the node's own term, walked at the same
// depth; otherwise it is the value itself, and 0 means no term.
void node_term(Walk &w, uint32_t word, uint32_t depth) {
    if (w.compacted) {
        const nextptr p = bt_decode(word);
        if (p.kind == FLAT && p.next) walk_flat(w, p, depth);
    } else if (word) {
        report(w, depth, word, 0);
    }
}

void walk_node(Walk &w, nextptr node, uint32_t depth);

void walk_child(Walk &w, nextptr child, uint32_t depth) {
    switch (child.kind) {
        case FLAT:
            if (child.next) walk_flat(w, child, depth);
            break;
        case COMPACT:
        case FAT:
            walk_node(w, child, depth);
            break;
        default:
            KI_CHECK(__FILE__, false, "0");
    }
}

void walk_node(Walk &w, nextptr node, uint32_t depth) {
    KI_CHECK(__FILE__, depth <= kTrieMaxTermLength, "depth<=kTrieMaxTermLength");
    if (node.kind == FAT) {
        node_term(w, fat_node(w.t, node.next)[0], depth);
        for (uint32_t b = 0; b < 256 && !stopped(w); ++b) {
            // Word 0 is the node's own term, so the child for byte 97 is word 98.
            const uint32_t v = fat_node(w.t, node.next)[1 + b];
            if (!v) continue;
            w.key[depth] = uint8_t(b);
            walk_child(w, bt_decode(v), depth + 1);
        }
        return;
    }
    KI_CHECK(__FILE__, node.kind == COMPACT && node.next != 0, "0");
    const uint8_t *cn = compact_node(w.t, node.next);
    node_term(w, *reinterpret_cast<const uint32_t *>(cn), depth);
    uint32_t k = 0;
    // Children are stored densely in byte order and k counts those passed: with 'a' and 'c'
    // present they are children 0 and 1. Reaching cn[36] ends the scan early.
    for (uint32_t b = 0; b < 256 && k < cn[36] && !stopped(w); ++b) {
        if (!compact_has(cn, uint8_t(b))) continue;
        w.key[depth] = uint8_t(b);
        walk_child(w, bt_decode(compact_child(cn, k++)), depth + 1);
    }
}

// Looks s up in one page: 0 with the values, or ENOENT. Front coding spares the rebuilding of
// entries: with matched the bytes the previous entry (below s) shares with s, an entry sharing
// more with its predecessor is still below s, one sharing less is above it, and only an entry
// sharing exactly matched bytes is compared, from there on.
int find_in_page(Trie *t, nextptr page, const uint8_t *s, uint32_t n, uint64_t *first,
                 uint64_t *second) {
    const Page pg = checked_page(t, page);
    FlatStorePageIterator it;
    FlatStorePageIteratorInit(&it, pg.p, t->flatStore.version, t->type == kTermInfoTypeCompact);
    FlatStorePageEntry e;
    uint32_t prev = 0, matched = 0;
    while (FlatStorePageIteratorGetNext(&it, &e)) {
        KI_CHECK(__FILE__, e.pfxLen <= prev && e.pfxLen + e.len < kTrieKeyBuffer,
                 "entry.pfxLen <= lastLen");
        prev = e.pfxLen + e.len;
        // Looking for "cat" among "car", "cart", "cat": "car" sets matched to 2, "cart" with
        // pfxLen 3 is skipped, and "cat" with pfxLen 2 is compared from its "t" and found.
        if (e.pfxLen < matched) break;
        if (e.pfxLen > matched) continue;
        const uint32_t rest = n - matched;
        const uint32_t limit = e.len < rest ? e.len : rest;
        uint32_t m = 0;
        while (m < limit && e.bytes[m] == s[matched + m]) ++m;
        if (m == e.len && m == rest) {
            *first = e.first;
            *second = e.second;
            return 0;
        }
        // Either s ends inside this entry or the entry has the larger byte; both put it above s,
        // and later entries are higher still.
        if (m == rest || (m < e.len && e.bytes[m] > s[matched + m])) break;
        matched += m;
    }
    return ENOENT;
}

}  // namespace

int bt_findTerm(Trie *t, const uint8_t *term, uint32_t n, uint64_t *first, uint64_t *second) {
    *first = *second = 0;
    return as_reader(t, [&]() -> int {
        nextptr ptr = bt_decode(t->root);
        for (uint32_t i = 0;; ++i) {
            // Tested before the end of the term, because a term may end exactly at a page, which
            // then holds it as an entry with no remaining bytes.
            if (ptr.kind == FLAT) {
                if (!ptr.next) return ENOENT;
                return find_in_page(t, ptr, term + i, n - i, first, second);
            }
            if (i == n) {
                const uint32_t word = node_word(t, ptr);
                if (!word) return ENOENT;
                if (t->type == kTermInfoTypeCompact)
                    return find_in_page(t, bt_decode(word), term, 0, first, second);
                *first = word;
                return 0;
            }
            ptr = child_of(t, ptr, term[i]);
            KI_CHECK(__FILE__, ptr.kind != kNextPtrInvalid, "0");
        }
    });
}

namespace {
int walk(Trie *t, bool releaseBehind, KICancelFlag *stop, DumpCallback cb, void *context,
         const uint8_t *prefix, uint32_t n) {
    std::unique_ptr<Walk> w(new (std::nothrow) Walk);
    if (!w) return ENOMEM;
    *w = Walk{t, stop,   cb, context, t->type == kTermInfoTypeCompact, releaseBehind,
              0, prefix, n,  {}};
    const int rc = as_reader(t, [&]() -> int {
        nextptr ptr = bt_decode(t->root);
        uint32_t i = 0;
        // The descent stops early at a page. For the prefix "car" and a page hanging below "c", i
        // is 1 and the whole page is walked, the filter keeping "car" and dropping "cat".
        for (; i < n && ptr.kind != FLAT; ++i) {
            ptr = child_of(t, ptr, prefix[i]);
            w->key[i] = prefix[i];
        }
        walk_child(*w, ptr, i);
        return 0;
    });
    return rc;
}
}  // namespace

int dumpTrie(Trie *t, bool releaseBehind, KICancelFlag *stop, DumpCallback cb, void *context) {
    return walk(t, releaseBehind, stop, cb, context, nullptr, 0);
}

int dumpTrie1(Trie *t, KICancelFlag *stop, DumpCallback cb, void *context) {
    return walk(t, false, stop, cb, context, nullptr, 0);
}

int bt_findPrefix(Trie *t, const uint8_t *prefix, uint32_t n, KICancelFlag *stop, DumpCallback cb,
                  void *context) {
    // The walk reports no term over this length, so such a prefix matches nothing; the test also
    // bounds the bytes that walk copies into key.
    if (n > kTrieMaxTermLength) return 0;
    return walk(t, false, stop, cb, context, n ? prefix : nullptr, n);
}
