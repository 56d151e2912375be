// The term lookup's driver: per pattern a walk of the trie nodes (pattern walk, whole-dictionary
// walk, range prefix), the collection of the flat pages met, then one reading of the pages in
// file order with every entry tested against every pattern (many pages: by several threads, each
// recording a piece of them apart, the pieces' records then appended in file order). Everything
// the lookup allocates hangs off one heap context made before the guarded region and freed after
// it; a thread that reads pages runs in a guarded region of its own.
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include "base/KILog.h"
#include "common/icu/ICUUtils.h"
#include "host/dispatch/Dispatch.h"
#include "contentindex/ContentIndexLookupInternal.h"
#include "paths/FileTree.h"
#include "postings/TermTrie.h"

using namespace bt_detail;

TermLookupStats gTermLookupStats;
ci_lookup::PageReaders ci_lookup::gPageReaders;

namespace ci_lookup {

namespace {

constexpr uint32_t kInitialBuckets = 64;  // a bucket carries its walks' follows: ~220 bytes
constexpr uint32_t kRecentBuckets = 10;
constexpr uint64_t kReadAhead = 262144;
constexpr uint64_t kReadAheadGap = 1048576;

uint64_t page_offset(uint32_t encoded) {
    const nextptr p = bt_decode(encoded);
    return p.kind == FLAT ? uint64_t(p.next) * 64 : 0;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Advises the kernel that the 256 KiB from offset will be read, unless a lookup advised them
// lately (their pages are then most likely cached, and the advice would only walk them).
void read_ahead(Trie *t, uint64_t offset) {
    const StorageWindow &w = t->flatStore._window1;
    if (!w.memory || offset < w.mappedStart || offset >= w.mappedEnd) return;
    const uint64_t chunk = offset / kReadAhead + 1;
    std::atomic<uint64_t> &slot = t->advised[chunk % kTrieAdvisedSlots];
    if (slot.load(std::memory_order_relaxed) == chunk) return;
    slot.store(chunk, std::memory_order_relaxed);
    const uint64_t from = offset & ~4095ull;
    const uint64_t to = std::min(offset + kReadAhead, w.mappedEnd);
    (void)madvise(static_cast<uint8_t *>(w.memory) + (from - w.mappedStart), size_t(to - from),
                  MADV_WILLNEED);
}

// The LEB128 number at p (at most five bytes); its byte count, 0 when longer or cut off.
uint32_t leb128(const uint8_t *p, uint32_t n, uint32_t *value) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < 5 && i < n; ++i) {
        v |= uint32_t(p[i] & 0x7F) << (7 * i);
        if (!(p[i] & 0x80)) {
            *value = v;
            return i + 1;
        }
    }
    return 0;
}

// A range: the tag byte and field id lead to the node whose subtree holds the values.
void find_range(LookupContext *c) {
    const QueryNode *q = c->pattern;
    const auto *lo = reinterpret_cast<const uint8_t *>(q->term);
    const auto *hi = reinterpret_cast<const uint8_t *>(q->upperTerm);
    if (!lo || !hi || lo[0] != hi[0] || (lo[0] != 2 && lo[0] != 3)) return;
    const uint32_t loLen = uint32_t(strnlen(q->term, kTrieMaxTermLength + 1));
    const uint32_t hiLen = uint32_t(strnlen(q->upperTerm, kTrieMaxTermLength + 1));
    uint32_t loField = 0, hiField = 0;
    const uint32_t n = leb128(lo + 1, loLen - 1, &loField);
    const uint32_t m = leb128(hi + 1, hiLen - 1, &hiField);
    if (!n || n != m || loField != hiField || loField == 0 || std::memcmp(lo, hi, n + 1) != 0)
        return;
    nextptr node = c->node;
    for (uint32_t i = 0; i <= n; ++i) {
        const nextptr child = child_of(c->t, node, c->map[lo[i]]);
        c->term[c->termLen++] = lo[i];
        c->term[c->termLen] = 0;
        if (child.kind == FLAT) {
            if (child.next) findAddFlatBucket(c, child, nullptr, 0, nullptr, 0);
            return;
        }
        node = child;
    }
    findMatchRangeChars(c, node);
}

void make_current(LookupContext *c, uint32_t i) {
    c->pattern = &c->patterns[i];
    c->pq = c->postings[i];
    c->xq = c->positions ? c->positions[i] : nullptr;
}

// What the walks that reached a page go on with, tested on the page's own byte values (unmap
// gives the term bytes back): an entry may hold byte b at k below depth when allows(k, b);
// highest[k] is the largest such page byte (-1: none). plainDepth: how many of the plain follows
// the ASCII bytes an entry has from byte plainFrom on are tested against (0: none).
struct PageFollows {
    const uint8_t *unmap = nullptr;
    const Follows *next = nullptr, *plain = nullptr;
    uint32_t depth = 0, plainDepth = 0, plainFrom = 0;
    int highest[kFollowDepth];
    bool allows(uint32_t k, uint8_t b) const { return next->at[k].has(unmap[b]); }
    bool ascii(uint8_t b) const { return unmap[b] < 0x80; }
    bool plain_allows(uint32_t k, uint8_t b) const { return plain->at[k].has(unmap[b]); }
};

// Whether the ASCII bytes an entry's rest (valid bytes of raw) has from byte plainFrom on pass the
// plain follows. An entry whose rest ends before them fails; a byte outside them fails at its
// place (*fail), as every entry sharing the bytes up to it does.
bool plain_run_passes(const PageFollows &f, const uint8_t *raw, uint32_t valid, uint32_t *fail) {
    for (uint32_t k = 0, at = f.plainFrom; k < f.plainDepth; ++k, ++at) {
        if (at >= valid) return false;
        if (!f.ascii(raw[at])) return true;
        if (!f.plain_allows(k, raw[at])) {
            *fail = at;
            return false;
        }
    }
    return true;
}

// Sets c's tail test for page b: when b serves one pattern that matches a field's text with a
// localized search context, and b's prefix spells that field's term prefix (so that every entry's
// text starts right after it), an entry whose last bytes fail the context's tail cannot match and
// is passed over before its bytes are unmapped.
void tail_test_setup(LookupContext *c, const FlatBucket &b) {
    c->tailCtx = nullptr;
    if (c->count > 64 || !b.patterns || (b.patterns & (b.patterns - 1))) return;
    const QueryNode &q = c->patterns[__builtin_ctzll(b.patterns)];
    // The pattern's test is then termFieldMatch's default rule and the context's match.
    if ((q.flags & (kQNPathKindMask | kQNRange | kQNRegex)) || !q.term ||
        !std::strcmp(q.term, "*") || !q.icu || q.regex || !q.icu->tail.count ||
        q.propertyId == 0 || q.propertyId == 1 || q.propertyId == 5)
        return;
    // The field's prefix as termFieldMatch reads it: 0x01, 0x02 for a whole value, the field.
    uint8_t field[8] = {0x01};
    uint32_t n = 1;
    if (q.flags & kQNFullValue) field[n++] = 0x02;
    for (uint32_t v = q.propertyId;; v >>= 7) {
        field[n++] = uint8_t((v & 0x7F) | (v >= 0x80 ? 0x80 : 0));
        if (v < 0x80) break;
    }
    const uint8_t *prefix = c->prefixes + b.prefix;
    if (b.prefixLen < n || std::memcmp(prefix, field, n) != 0) return;
    // Where the prefix holds the text's end, every entry has the same text: nothing to gain.
    for (uint32_t k = n; k < b.prefixLen; ++k)
        if (prefix[k] <= 1) return;
    c->tailCtx = q.icu;
    c->tailTextAt = n;
}

// Whether the entry whose bytes past b's prefix are raw[0, valid) (mapped) fails c's tail test.
bool tail_test_rejects(const LookupContext *c, const FlatBucket &b, const uint8_t *raw,
                       uint32_t valid) {
    const uint8_t *prefix = c->prefixes + b.prefix + c->tailTextAt;
    const uint32_t before = b.prefixLen - c->tailTextAt;
    // The text ends at its first byte 0 or 1, else with the term.
    uint32_t end = valid;
    for (const uint8_t stop : {c->map[0], c->map[1]})
        if (const void *at = std::memchr(raw, stop, end))
            end = uint32_t(static_cast<const uint8_t *>(at) - raw);
    const uint8_t *unmap = c->unmap;
    return icu_search_tail_walk(c->tailCtx->tail, before + end, [&](size_t i) {
               return i < before ? prefix[i] : unmap[raw[i - before]];
           }) == kICUTailRejects;
}

// Decodes the entries from the iterator's cursor to end and tests those the follows allow. The
// first `valid` bytes of raw are those the first entry may share; prev: the length it may share
// at most. 0 at end, 1 when the page's reading ends early (a term too long, or past the last
// byte any walk takes), -1 on a damaged page.
int scan_entries(LookupContext *c, const FlatBucket &b, const PageFollows &f,
                 FlatStorePageIterator &it, uint64_t end, uint8_t *raw, uint32_t valid,
                 uint32_t prev, bool first, uint64_t off) {
    const uint32_t depth = f.depth;
    // The last entry examined failed at byte `fail` (kNone: it did not fail), with a byte above
    // every allowed one when `above`. Entries are sorted, so one that shares that byte fails too,
    // and so does one that goes on past it with a larger byte when it was above.
    constexpr uint32_t kNone = UINT32_MAX;
    uint32_t fail = kNone;
    bool above = false;
    FlatStorePageEntry e;
    const uint64_t pageEnd = it.pageEnd;
    it.pageEnd = end;
    // The first `mapped` bytes of the term past the page's prefix hold the current entry's bytes
    // unmapped: entries share their front with the one before, so only the rest is unmapped anew.
    uint32_t mapped = 0;
    const uint8_t *const unmap = c->unmap;
    while (!canceled(c) && FlatStorePageIteratorGetNext(&it, &e)) {
        if (e.pfxLen > prev || (e.len == 0 && !first)) {
            kiLogError(LOG_CI, "invalid flat store page (0x%llx)", (unsigned long long)off);
            return -1;
        }
        first = false;
        if (mapped > e.pfxLen) mapped = e.pfxLen;
        const uint32_t len = b.prefixLen + e.pfxLen + e.len;
        if (len > kTrieMaxTermLength) return 1;  // a term too long for the buffer ends the page
        prev = e.pfxLen + e.len;
        if (fail != kNone && (e.pfxLen > fail || (above && e.pfxLen == fail))) {
            // Past the last byte any walk takes at the first place, no later entry can match.
            if (above && fail == 0) return 1;
            if (e.pfxLen < valid) valid = e.pfxLen;
            continue;
        }
        KI_CHECK(__FILE__, e.pfxLen <= valid, "entry.pfxLen <= valid");
        std::memcpy(raw + e.pfxLen, e.bytes, e.len);
        valid = prev;
        fail = kNone;
        for (uint32_t k = e.pfxLen; k < depth && k < valid; ++k)
            if (!f.allows(k, raw[k])) {
                fail = k;
                above = int(raw[k]) > f.highest[k];
                break;
            }
        if (fail != kNone || valid < depth || len == 0) continue;
        if (!plain_run_passes(f, raw, valid, &fail)) {
            above = false;  // a larger byte there may begin a mark
            continue;
        }
        if (c->tailCtx && tail_test_rejects(c, b, raw, valid)) continue;
        uint8_t *to = c->term + b.prefixLen;
        for (uint32_t k = mapped; k < valid; ++k) to[k] = unmap[raw[k]];
        mapped = valid;
        c->termLen = len;
        c->term[len] = 0;
        for (uint32_t j = 0; j < c->count && !canceled(c); ++j) {
            if (j < 64 && !(b.patterns & (uint64_t(1) << j))) continue;
            make_current(c, j);
            _findTermIDsContextMatchPatterns(c, e.first, e.second);
        }
    }
    if (canceled(c)) return -1;
    it.pageEnd = pageEnd;
    if (it.pageCursor != end) {
        kiLogError(LOG_CI, "invalid flat store page (0x%llx)", (unsigned long long)off);
        return -1;
    }
    return 0;
}

// Pages with less entry data are read whole: their runs would save little.
constexpr uint32_t kRunIndexMinData = 2048;
// A first-byte run of at least this many entries gets second-byte runs.
constexpr uint32_t kSubRunMinEntries = 16;

// Decodes the whole page once for its runs, into c's scratch arrays. 1 when made, 0 when the page
// is read whole instead (a term too long for the buffer, an entry out of order), -1 when damaged.
int make_runs(LookupContext *c, const FlatBucket &b, const uint8_t *page, int32_t version,
              uint64_t off) {
    std::vector<PageRunStart> &leads = c->runLeads, &subs = c->runSubs;
    leads.clear();
    subs.clear();
    FlatStorePageIterator it;
    FlatStorePageIteratorInit(&it, page, version, c->mode != kTermInfoTypeId);
    FlatStorePageEntry e;
    uint32_t prev = 0, entries = 0;
    bool first = true;
    const auto close_lead = [&](uint32_t at) {
        if (leads.empty()) return;
        PageRunStart &l = leads.back();
        l.end = at;
        if (l.subEnd > l.subBegin) subs.back().end = at;
        if (entries < kSubRunMinEntries) {
            subs.resize(l.subBegin);
            l.subEnd = l.subBegin;
        }
    };
    for (;;) {
        const PageRunStart here{uint32_t(it.pageCursor), 0, it.first, it.second, 0, 0, 0};
        if (!FlatStorePageIteratorGetNext(&it, &e)) break;
        if (e.pfxLen > prev || (e.len == 0 && !first)) {
            kiLogError(LOG_CI, "invalid flat store page (0x%llx)", (unsigned long long)off);
            return -1;
        }
        const uint32_t rest = e.pfxLen + e.len;
        if (b.prefixLen + rest > kTrieMaxTermLength) return 0;
        const bool wasFirst = first;
        first = false;
        prev = rest;
        if (rest == 0) continue;  // the page's prefix itself, first if anywhere
        if (e.pfxLen == 0) {
            close_lead(here.cursor);
            leads.push_back(here);
            leads.back().byte = e.bytes[0];
            leads.back().subBegin = leads.back().subEnd = uint32_t(subs.size());
            entries = 1;
            if (rest == 1) continue;
        } else {
            if (leads.empty() || wasFirst) return 0;
            ++entries;
            if (e.pfxLen >= 2) continue;
            if (rest == 1) return 0;  // a lone first byte after longer entries: out of order
        }
        PageRunStart &l = leads.back();
        if (l.subEnd > l.subBegin) subs.back().end = here.cursor;
        subs.push_back(here);
        subs.back().byte = e.bytes[1 - e.pfxLen];
        l.subEnd = uint32_t(subs.size());
    }
    if (it.pageCursor != it.pageEnd) {
        kiLogError(LOG_CI, "invalid flat store page (0x%llx)", (unsigned long long)off);
        return -1;
    }
    close_lead(uint32_t(it.pageCursor));
    return 1;
}

// The page's run index: the published one, else one made now (published when the cache has
// room, else kept as c->ownRuns until the page is read). NULL with *rc 0 when the page is read
// whole.
const PageRunIndex *page_runs(LookupContext *c, const FlatBucket &b, const uint8_t *page,
                              int32_t version, uint64_t off, uint32_t pageEnd, int *rc) {
    *rc = 0;
    PageRunCache &cache = c->t->pageRuns;
    std::atomic<PageRunIndex *> &slot = cache.slots[(off / 64) % kPageRunSlots];
    PageRunIndex *head = slot.load(std::memory_order_acquire);
    for (const PageRunIndex *r = head; r; r = r->next)
        if (r->offset == off) return r->pageEnd == pageEnd ? r : nullptr;
    const int made = make_runs(c, b, page, version, off);
    if (made <= 0) {
        *rc = made;
        return nullptr;
    }
    const size_t count = c->runLeads.size() + c->runSubs.size();
    auto *r = new (std::nothrow) PageRunIndex{off, pageEnd, uint32_t(c->runLeads.size()),
                                              uint32_t(count), nullptr, nullptr};
    if (!r) return nullptr;
    r->runs = static_cast<PageRunStart *>(std::malloc(std::max<size_t>(count, 1) *
                                                      sizeof(PageRunStart)));
    if (!r->runs) {
        delete r;
        return nullptr;
    }
    if (!c->runLeads.empty())
        std::memcpy(r->runs, c->runLeads.data(), c->runLeads.size() * sizeof(PageRunStart));
    if (!c->runSubs.empty())
        std::memcpy(r->runs + r->leads, c->runSubs.data(),
                    c->runSubs.size() * sizeof(PageRunStart));
    gTermLookupStats.runIndexesMade.fetch_add(1, std::memory_order_relaxed);
    const uint64_t size = sizeof(PageRunIndex) + count * sizeof(PageRunStart);
    if (cache.bytes.fetch_add(size, std::memory_order_relaxed) + size > kPageRunCacheBytes) {
        cache.bytes.fetch_sub(size, std::memory_order_relaxed);
        c->ownRuns = r;
        return r;
    }
    r->next = head;
    while (!slot.compare_exchange_weak(r->next, r, std::memory_order_release,
                                       std::memory_order_acquire)) {
        // Another lookup published meanwhile: its index for this page serves, else retry on top.
        for (const PageRunIndex *o = r->next; o; o = o->next)
            if (o->offset == off) {
                cache.bytes.fetch_sub(size, std::memory_order_relaxed);
                c->ownRuns = r;
                return r;
            }
    }
    return r;
}

void drop_own_runs(LookupContext *c) {
    if (c->ownRuns) freePageRunIndex(c->ownRuns);
    c->ownRuns = nullptr;
}

// Reads one page: 0 when its entries were decoded to its used end, -1 when the reading ends.
int read_page(LookupContext *c, const FlatBucket &b) {
    const uint64_t off = page_offset(b.node);
    const int32_t version = c->t->flatStore.version;
    auto *head = static_cast<uint8_t *>(storageResolvePtr(&c->t->flatStore, off, kFlatPageHeader));
    if (!head) {
        kiLogError(LOG_CI, "can't resolve flat store page");
        return -1;
    }
    const uint64_t size =
        version == 63 ? uint64_t(storePageDataSize(version, head)) + 8 : uint64_t(64) << head[2];
    if (size < 16 || (size & (size - 1)) || size > kFlatMaxDataSize + kFlatPageHeader) {
        kiLogError(LOG_CI, "bad flat store page size: %x", unsigned(size - 8));
        return -1;
    }
    const uint32_t end = storePageEnd(version, head);
    const uint64_t used = c->mode == kTermInfoTypeId ? size : uint64_t(end) + kFlatPageHeader;
    auto *page = static_cast<uint8_t *>(storageResolvePtr(&c->t->flatStore, off, used));
    if (!page || off + used > c->flatMax) {
        kiLogError(LOG_CI, "can't resolve flat store page");
        return -1;
    }
    if (end > size - kFlatPageHeader) {
        kiLogError(LOG_CI, "invalid flat store page (0x%llx)", (unsigned long long)off);
        return -1;
    }
    gTermLookupStats.pagesRead.fetch_add(1, std::memory_order_relaxed);
    PageFollows f;
    f.unmap = c->unmap;
    f.next = &b.next;
    f.plain = &b.plain;
    f.depth = b.next.depth;
    // The map is one-to-one: the largest page byte allowed is the largest image of a byte taken.
    for (uint32_t k = 0; k < f.depth; ++k) {
        f.highest[k] = -1;
        const ByteSet &taken = b.next.at[k];
        for (uint32_t w = 0; w < 4; ++w)
            for (uint64_t bits = taken.bits[w]; bits; bits &= bits - 1)
                f.highest[k] = std::max(f.highest[k], int(c->map[w * 64 + __builtin_ctzll(bits)]));
    }
    // Past the follows every entry meets, the plain ones still test ASCII runs.
    if (b.plain.depth && b.plain.from + b.plain.depth > f.depth) {
        f.plainDepth = b.plain.depth;
        f.plainFrom = b.plain.from;
    }
    // The entries' own bytes, front-coded: each scan keeps the current entry's.
    uint8_t raw[kTrieKeyBuffer];
    FlatStorePageIterator it;
    FlatStorePageIteratorInit(&it, page, version, c->mode != kTermInfoTypeId);
    if ((f.depth == 0 && f.plainDepth == 0) || end < kRunIndexMinData) {
        const int rc = scan_entries(c, b, f, it, it.pageEnd, raw, 0, 0, true, off);
        return rc < 0 ? -1 : 0;
    }
    int rc = 0;
    const PageRunIndex *runs = page_runs(c, b, page, version, off, end, &rc);
    if (rc < 0) return -1;
    if (!runs) {
        rc = scan_entries(c, b, f, it, it.pageEnd, raw, 0, 0, true, off);
        return rc < 0 ? -1 : 0;
    }
    // Only the runs whose first (and second) byte the walks allow hold entries that can match;
    // each starts where decoding restarts, with the bytes it shares known from its run.
    const auto scan_run = [&](const PageRunStart &s, uint32_t valid) {
        it.pageCursor = s.cursor;
        it.first = s.first;
        it.second = s.second;
        return scan_entries(c, b, f, it, s.end, raw, valid, valid, false, off);
    };
    // Byte k (0 or 1) of a run's entries, after an ASCII byte when k is 1 and asciiBefore. The
    // plain follows test it as byte k - plainFrom of the ASCII run from plainFrom on.
    const auto plain_tests = [&](uint32_t k, bool asciiBefore) {
        return k >= f.plainFrom && k - f.plainFrom < f.plainDepth &&
               (k == f.plainFrom || asciiBefore);
    };
    const auto passes = [&](uint32_t k, uint8_t byte, bool asciiBefore) {
        if (k < f.depth && !f.allows(k, byte)) return false;
        return !(plain_tests(k, asciiBefore) && f.ascii(byte) &&
                 !f.plain_allows(k - f.plainFrom, byte));
    };
    for (uint32_t i = 0; i < runs->leads && rc == 0 && !canceled(c); ++i) {
        const PageRunStart &l = runs->runs[i];
        if (!passes(0, l.byte, false)) continue;
        const bool asciiLead = f.ascii(l.byte);
        if ((f.depth < 2 && !plain_tests(1, asciiLead)) || l.subEnd == l.subBegin) {
            rc = scan_run(l, 0);
            continue;
        }
        // The lone lead byte, shorter than the follows, is no match.
        raw[0] = l.byte;
        for (uint32_t k = l.subBegin; k < l.subEnd && rc == 0; ++k) {
            const PageRunStart &s = runs->runs[runs->leads + k];
            if (passes(1, s.byte, asciiLead)) rc = scan_run(s, 1);
        }
    }
    drop_own_runs(c);
    if (canceled(c)) return -1;
    return rc < 0 ? -1 : 0;
}

// Reads the pages order[begin, end) of the lookup `from` (its order and buckets) into c's
// queues: 0 when every page was read, -1 when the reading ended early (a damaged page, a cancel).
int read_range(LookupContext *c, const LookupContext &from, size_t begin, size_t end) {
    const std::vector<std::pair<uint64_t, uint32_t>> &order = from.order;
    read_ahead(c->t, order[begin].first);
    for (size_t i = begin; i < end; ++i) {
        if (canceled(c)) return -1;
        const FlatBucket &b = from.buckets[order[i].second];
        std::memcpy(c->term, c->prefixes + b.prefix, b.prefixLen + 1);
        c->termLen = b.prefixLen;
        if (i + 1 < end) {
            const uint64_t here = order[i].first;
            const uint64_t next = order[i + 1].first;
            if (next != here && next > here + kReadAheadGap) read_ahead(c->t, next);
        }
        tail_test_setup(c, b);
        const int rc = read_page(c, b);
        c->tailCtx = nullptr;
        if (rc != 0) return -1;
    }
    return 0;
}

}  // namespace

// The pages of one lookup read on several threads: the page list is cut into pieces of
// consecutive pages that the readers take in order, each piece recording into queues of its
// own; the pieces' records are then appended in page order, as one reader would have made them.
// Lives on the heap off the lookup context, so that a caught fault loses nothing it owns.
struct PageReading {
    enum State { kUnread, kRead, kStopped, kFaulted, kThrew };
    struct Piece {
        size_t begin = 0, end = 0;
        std::vector<OQueue_offset_t> pq, xq;
        std::vector<OQueue_offset_t *> pp, xp;
        std::vector<FirstRecord> firsts;
        State state = kUnread;  // written by the piece's reader, read after every reader ended
        std::exception_ptr error;
    };
    std::vector<std::unique_ptr<LookupContext>> readers;
    std::vector<Piece> pieces;
    std::atomic<size_t> next{0};               // the next piece to take
    std::atomic<size_t> stopAt{SIZE_MAX};      // the first piece that ended early: none later runs

    ~PageReading() {
        for (Piece &p : pieces)
            for (size_t j = 0; j < p.pq.size(); ++j) {
                oqdispose_offset_t(&p.pq[j]);
                oqdispose_offset_t(&p.xq[j]);
            }
        for (auto &r : readers) drop_own_runs(r.get());
    }
    void stop_from(size_t piece) {
        size_t at = stopAt.load(std::memory_order_relaxed);
        while (piece < at && !stopAt.compare_exchange_weak(at, piece, std::memory_order_relaxed)) {
        }
    }
};

namespace {

// Reader w of c's page reading: takes pieces in order until none is left or one before ended
// early. Faults and failed checks are caught in the reader's own region (the trie is then
// marked invalid), exceptions inside it; neither leaves the reader.
void read_pieces(LookupContext *c, size_t w) {
    PageReading &r = *c->reading;
    LookupContext *rc = r.readers[w].get();
    size_t at = SIZE_MAX;  // the piece being read
    const int guarded = bt_guarded(c->t, [&]() -> int {
        try {
            for (;;) {
                const size_t p = r.next.fetch_add(1, std::memory_order_relaxed);
                if (p >= r.pieces.size() || p > r.stopAt.load(std::memory_order_relaxed)) return 0;
                at = p;
                PageReading::Piece &piece = r.pieces[p];
                rc->postings = piece.pp.data();
                rc->positions = c->positions ? piece.xp.data() : nullptr;
                rc->firsts = piece.firsts.data();
                const bool read = read_range(rc, *c, piece.begin, piece.end) == 0;
                piece.state = read ? PageReading::kRead : PageReading::kStopped;
                at = SIZE_MAX;
                if (!read) r.stop_from(p);
            }
        } catch (...) {
            if (at != SIZE_MAX) {
                r.pieces[at].state = PageReading::kThrew;
                r.pieces[at].error = std::current_exception();
                r.stop_from(at);
                at = SIZE_MAX;
            }
        }
        return 0;
    });
    if (guarded != 0 && at != SIZE_MAX) {
        r.pieces[at].state = PageReading::kFaulted;
        r.stop_from(at);
    }
    drop_own_runs(rc);
}

// Appends a piece's records to c's queues. Records end in page order: a piece's first record of
// a pattern is dropped where the reading before it recorded that value last.
void append_piece(LookupContext *c, const PageReading::Piece &p) {
    for (uint32_t j = 0; j < c->count; ++j) {
        const OQueue_offset_t &from = p.pq[j];
        if (from.top == 0) continue;
        OQueue_offset_t *to = c->postings[j];
        OQueue_offset_t *toPositions = c->positions ? c->positions[j] : nullptr;
        int64_t k = 0, x = 0;
        if (to->top > 0 && (to->offsets[to->top - 1] & ~(3ull << 62)) == p.firsts[j].value) {
            k = 1;
            x = p.firsts[j].positioned ? 1 : 0;
        }
        for (; k < from.top; ++k) oqpush_offset_t(to, from.offsets[k]);
        if (toPositions)
            for (; x < p.xq[j].top; ++x) oqpush_offset_t(toPositions, p.xq[j].offsets[x]);
    }
}

// How many threads read c's pages: 1 where one thread reads them (few pages, a single
// processor, a regular expression, whose matcher keeps state, or more patterns than a page's
// mask holds).
size_t page_readers(const LookupContext *c) {
    const size_t pages = c->order.size();
    const uint32_t minPages = std::max<uint32_t>(gPageReaders.minPages.load(), 2);
    size_t n = std::min<size_t>(gPageReaders.threads.load(), ki_dispatch_cpu_count());
    if (n < 2 || pages < minPages || c->count > 64) return 1;
    for (uint32_t j = 0; j < c->count; ++j)
        if (c->patterns[j].regex) return 1;
    return std::min(n, pages / (minPages / 2));
}

constexpr size_t kPiecesPerReader = 4;

// Sets up c's page reading for n readers; false (nothing set up) without memory.
bool make_reading(LookupContext *c, size_t n) {
    try {
        c->reading = new PageReading;
        PageReading &r = *c->reading;
        const size_t pages = c->order.size();
        const size_t count = std::min(pages, n * kPiecesPerReader);
        r.pieces.resize(count);
        for (size_t p = 0; p < count; ++p) {
            PageReading::Piece &piece = r.pieces[p];
            piece.begin = pages * p / count;
            piece.end = pages * (p + 1) / count;
            piece.pq.resize(c->count);
            piece.xq.resize(c->count);
            piece.pp.resize(c->count);
            piece.xp.resize(c->count);
            piece.firsts.resize(c->count);
            for (uint32_t j = 0; j < c->count; ++j) {
                oqinit_offset_t(&piece.pq[j], 4);
                oqinit_offset_t(&piece.xq[j], 4);
                piece.pp[j] = &piece.pq[j];
                piece.xp[j] = c->positions && c->positions[j] ? &piece.xq[j] : nullptr;
            }
        }
        for (size_t w = 0; w < n; ++w) {
            auto reader = std::make_unique<LookupContext>();
            reader->t = c->t;
            reader->stop = c->stop;
            reader->mode = c->mode;
            reader->map = c->map;
            reader->unmap = c->unmap;
            reader->flatMax = c->flatMax;
            reader->patterns = c->patterns;
            reader->count = c->count;
            reader->prefixes = c->prefixes;
            r.readers.push_back(std::move(reader));
        }
        return true;
    } catch (const std::bad_alloc &) {
        delete c->reading;
        c->reading = nullptr;
        return false;
    }
}

// Reads c's pages on n threads: 0, kTrieDamaged when a fault or a failed check ended a piece (or
// a reader found the trie marked invalid); an exception a reader caught is thrown again here.
// The queues then hold what one reader would have recorded up to the piece that ended early.
int read_in_parallel(LookupContext *c, size_t n) {
    ki_dispatch_apply(n, ki_dispatch_get_global_queue(KI_QUEUE_PRIORITY_HIGH, 0),
                      [c](size_t w) { read_pieces(c, w); });
    for (const PageReading::Piece &p : c->reading->pieces) {
        if (p.state == PageReading::kUnread) return kTrieDamaged;
        append_piece(c, p);
        switch (p.state) {
        case PageReading::kRead:
            continue;
        case PageReading::kStopped:
            return 0;
        case PageReading::kThrew:
            std::rethrow_exception(p.error);
        default:
            return kTrieDamaged;
        }
    }
    return 0;
}

int read_pages(LookupContext *c) {
    auto start = std::chrono::steady_clock::now();
    // The pages in file order, by offset and then collection order; the buckets stay in place.
    std::vector<std::pair<uint64_t, uint32_t>> &order = c->order;
    order.clear();
    for (size_t i = 0; i < c->buckets.size(); ++i)
        order.push_back({page_offset(c->buckets[i].node), uint32_t(i)});
    std::sort(order.begin(), order.end());
    // A page collected more than once (walks far apart in the call reach it) is read once, for
    // every pattern that reached it and with what all of them go on with.
    size_t kept = 0;
    for (size_t i = 0; i < order.size(); ++i) {
        if (kept && order[kept - 1].first == order[i].first) {
            FlatBucket &k = c->buckets[order[kept - 1].second];
            const FlatBucket &b = c->buckets[order[i].second];
            k.patterns |= b.patterns;
            k.next.merge(b.next);
            k.plain.merge(b.plain);
            continue;
        }
        order[kept++] = order[i];
    }
    order.resize(kept);
    c->prefixes = c->slab.data();
    kiLogInfo(LOG_CI, "sort flat pages: %f seconds", seconds_since(start));
    start = std::chrono::steady_clock::now();
    int rc = 0;
    const size_t readers = page_readers(c);
    if (readers > 1 && make_reading(c, readers))
        rc = read_in_parallel(c, readers);
    else
        (void)read_range(c, *c, 0, order.size());
    kiLogInfo(LOG_CI, "resolve flat page terms: %f seconds", seconds_since(start));
    return rc;
}

bool leading_star(const QueryNode &q) {
    return !(q.flags & (kQNPathKindMask | kQNRange)) && q.term && q.term[0] == '*';
}

int run(LookupContext *c) {
    const auto start = std::chrono::steady_clock::now();
    bool wholeWalked = false;
    // The one whole-dictionary walk collects its pages for every leading-star pattern.
    uint64_t starPatterns = 0;
    for (uint32_t i = 0; i < c->count && i < 64; ++i)
        if (leading_star(c->patterns[i])) starPatterns |= uint64_t(1) << i;
    for (uint32_t i = 0; i < c->count && !canceled(c); ++i) {
        make_current(c, i);
        QueryNode *q = c->pattern;
        c->walking = c->count > 64 ? kAllPatterns : uint64_t(1) << i;
        if (q->flags & kQNPathKindMask) {
            if (c->store && q->term && q->propertyId) {
                const int err = directoryStoreGetFileListOffsets(
                    c->store, c->overlay, int(q->propertyId),
                    reinterpret_cast<const uint64_t *>(q->term), c->pq,
                    (q->flags & kQNPathKindMask) == kQNPathRecursive);
                if (err) kiLogError(LOG_CI, "file list of a scope failed: %d", err);
            }
            continue;
        }
        if (!q->term) continue;
        c->cursor = reinterpret_cast<const uint8_t *>(q->term);
        c->termLen = 0;
        c->term[0] = 0;
        c->node = bt_decode(c->t->root);
        if (q->flags & kQNRange) {
            find_range(c);
        } else if (c->cursor[0] == '*') {
            // One walk of the text terms serves every such pattern: later ones meet only the
            // collected pages.
            if (!wholeWalked) {
                wholeWalked = true;
                if (c->count <= 64) c->walking = starPatterns;
                findMatchTermWildcard(c, c->node, 4, true);
            }
        } else if (!q->icu) {
            findMatchTerm(c, false);
        } else {
            find_search_items(c);
        }
    }
    kiLogInfo(LOG_CI, "resolve trie terms: %f seconds", seconds_since(start));
    return !canceled(c) && !c->buckets.empty() ? read_pages(c) : 0;
}

}  // namespace

void findAddFlatBucket(LookupContext *c, nextptr page, const uint8_t *p1, uint32_t n1,
                       const uint8_t *p2, uint32_t n2, const Follows *next,
                       const Follows *plain) {
    if (!plain) plain = next;
    KI_CHECK(__FILE__, page.kind == FLAT && page.next != 0, "ptr.kind==FLAT");
    const uint64_t off = uint64_t(page.next) * 64;
    KI_CHECK(__FILE__, off < c->flatMax, "flatStoreGetOffset(child) < ctx->flat_max");
    const size_t n = c->buckets.size();
    for (size_t k = n > kRecentBuckets ? n - kRecentBuckets : 0; k < n; ++k)
        if (page_offset(c->buckets[k].node) == off) {
            c->buckets[k].patterns |= c->walking;
            if (next)
                c->buckets[k].next.merge(*next);
            else
                c->buckets[k].next.depth = 0;
            if (plain)
                c->buckets[k].plain.merge(*plain);
            else
                c->buckets[k].plain.depth = 0;
            return;
        }
    const uint8_t *a = p1 || p2 ? p1 : c->term;
    const uint32_t an = p1 || p2 ? n1 : c->termLen;
    const uint32_t bn = p1 || p2 ? n2 : 0;
    KI_CHECK(__FILE__, an + bn <= kTrieMaxTermLength, "prefix length");
    const uint32_t at = uint32_t(c->slab.size());
    if (an) c->slab.insert(c->slab.end(), a, a + an);
    if (bn) c->slab.insert(c->slab.end(), p2, p2 + bn);
    c->slab.push_back(0);
    c->buckets.push_back({bt_encode(page), at, an + bn, c->walking, next ? *next : Follows{},
                          plain ? *plain : Follows{}});
}

void findHandleMatch(LookupContext *c, uint64_t value, uint64_t positions, const uint8_t *term,
                     uint32_t length, bool skipPropertyCheck) {
    KI_CHECK(__FILE__, length != 0, "invalid len");
    if (c->mode == kTermInfoTypeId) value &= 0xFFFFFFFFull;
    OQueue_offset_t *pq = c->pq;
    if (pq->top > 0 && (pq->offsets[pq->top - 1] & ~(3ull << 62)) == value) return;
    const QueryNode *q = c->pattern;
    const uint32_t prop = termPropertyID(term, length);
    if (!skipPropertyCheck && !termFieldPasses(*q, prop)) return;
    if (value == 0) return;
    const bool prefixTerm = term[length - 1] == 0x03;
    const bool positioned = c->xq && positions && prop == 0;
    if (!positioned && c->xq && !prefixTerm && prop == 0) return;
    if (c->firsts && pq->top == 0) c->firsts[q - c->patterns] = {value, positioned};
    if (prefixTerm) value |= kPrefixTermBit;
    oqpush_offset_t(pq, value);
    if (positioned) oqpush_offset_t(c->xq, positions);
}

}  // namespace ci_lookup

using namespace ci_lookup;

bool bt_findBulk(Trie *t, ForwardDirectoryStore *store, DirectoryOverlayView *overlay,
                 uint32_t count, QueryNode *patterns, OQueue_offset_t **postings,
                 OQueue_offset_t **positions, const KICancelFlag *stop, int *result) {
    const bool renamed = t->renamed.load(std::memory_order_acquire);
    if (result) *result = 0;
    if (count == 0) return renamed;
    gTermLookupStats.lookups.fetch_add(1, std::memory_order_relaxed);
    auto *c = new (std::nothrow) LookupContext;
    if (!c) {
        if (result) *result = ENOMEM;
        return renamed;
    }
    c->t = t;
    c->stop = stop;
    c->store = store;
    c->overlay = overlay;
    c->patterns = patterns;
    c->count = count;
    c->postings = postings;
    c->positions = positions;
    c->buckets.reserve(kInitialBuckets);
    c->order.reserve(kInitialBuckets);
    c->slab.reserve(size_t(kInitialBuckets) * 16);
    for (uint32_t i = 0; i < count; ++i) {
        QueryNode &q = patterns[i];
        if (!(q.flags & kQNRange)) continue;
        if (q.term == q.upperTerm || (q.term && q.upperTerm && !std::strcmp(q.term, q.upperTerm)))
            q.flags = kQNSingleTerm;
    }
    const int rc = as_reader(t, [&]() -> int {
        // Read under the lock: a compaction swapping its files in meanwhile changes them.
        c->mode = t->type;
        const bool legacy = t->flatStore.version == 63;
        c->map = legacy ? tcmn.data() : tcm.data();
        c->unmap = legacy ? tcmn.data() : tcmr.data();
        c->flatMax = t->flatStore._freeRegion;
        return run(c);
    });
    drop_own_runs(c);
    delete c->reading;
    delete c;
    if (result) *result = rc;
    return renamed;
}
