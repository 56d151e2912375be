// The lookup context shared by the term lookup's driver and its pattern matchers. It lives on
// the heap outside the guarded region, so a caught fault loses nothing it owns.
#pragma once

#include <atomic>
#include <utility>
#include <vector>

#include "contentindex/BurstTrieInternal.h"
#include "contentindex/ContentIndexTermLookup.h"

namespace ci_lookup {

struct MarkRange {
    uint8_t lead, lo, hi;
};
// Combining marks followed when diacritics are ignored (the on-disk and the update-set walks).
inline constexpr MarkRange kMarkRanges[] = {
    {0xCC, 0x80, 0xBF}, {0xCD, 0x80, 0xDF}, {0xD6, 0x91, 0xBF}, {0xD7, 0x80, 0x84}};

// One character's UTF-8 bytes, NUL-ended.
struct CharForm {
    uint8_t bytes[5];
    uint8_t len;
};
inline constexpr uint32_t kMaxCharForms = 4;
// The other characters the glob test takes for the character at p (n bytes): an ASCII character
// and its full-width form (U+FF01 to U+FF5E) stand for each other and, with case ignored, for the
// other case of either and for the letters whose case partner is that ASCII letter (the Kelvin
// sign for k, the long s for s). Returns how many were written to out, 0 for any other character.
uint32_t other_char_forms(const uint8_t *p, uint32_t n, bool caseInsensitive, CharForm *out);

// Whether a word-based context can still accept a term that goes on past the last byte of the
// text it spelled with the byte next: it takes a term whose first words it spells ("foo" takes
// "foo.bar", "foo-bar", "fooBar", "foo12"), and no word ends between two lowercase ASCII
// letters or two digits. Bytes below 0x20 start the field suffixes, which have walks of their
// own.
inline bool word_may_end_between(uint8_t last, uint8_t next) {
    if (next < 0x20) return false;
    const auto lower = [](uint8_t b) { return b >= 'a' && b <= 'z'; };
    const auto digit = [](uint8_t b) { return b >= '0' && b <= '9'; };
    return !(lower(last) && lower(next)) && !(digit(last) && digit(next));
}

// A set of byte values.
struct ByteSet {
    uint64_t bits[4] = {};
    void add(uint8_t b) { bits[b >> 6] |= uint64_t(1) << (b & 63); }
    bool has(uint8_t b) const { return (bits[b >> 6] >> (b & 63)) & 1; }
    void merge(const ByteSet &o) {
        for (int i = 0; i < 4; ++i) bits[i] |= o.bits[i];
    }
};

// The bytes (unmapped) the walks that reach a page go on with past its prefix, position by
// position: byte k of a matching entry's rest lies in at[k] for every k below depth, and an
// entry whose rest is shorter cannot match. Depth 0: nothing known. from: for the follows of an
// ASCII run (see FlatBucket), how many bytes of the rest come before the run.
inline constexpr uint32_t kFollowDepth = 6;
struct Follows {
    ByteSet at[kFollowDepth];
    uint32_t depth = 0;
    uint32_t from = 0;
    void push(uint8_t b) {
        if (depth < kFollowDepth) at[depth++].add(b);
    }
    void append(const Follows &o) {
        for (uint32_t k = 0; k < o.depth && depth < kFollowDepth; ++k) at[depth++] = o.at[k];
    }
    // What either of two walks allows.
    void merge(const Follows &o) {
        if (o.depth < depth) depth = o.depth;
        if (o.from != from) depth = 0;
        for (uint32_t k = 0; k < depth; ++k) at[k].merge(o.at[k]);
    }
};

// The first bytes (unmapped) of the characters the marks of a diacritic-insensitive search pass
// over, a superset: every lead byte of a character longer than two bytes is taken.
const ByteSet &mark_lead_bytes();

// A collected flat page: its node pointer, the term bytes above it (offset into the slab), the
// patterns whose walks reached it (bit j: pattern j), the only ones its entries can match, and
// what those walks go on with: next for every entry; plain for the run of ASCII bytes an entry
// has from byte plain.from of its rest on, where no combining mark can stand (byte k of that
// run lies in plain.at[k]).
struct FlatBucket {
    uint32_t node;
    uint32_t prefix;
    uint32_t prefixLen;
    uint64_t patterns;
    Follows next;
    Follows plain;
    bool allows(uint8_t b) const { return next.depth == 0 || next.at[0].has(b); }
};
// Every pattern, for lookups of more patterns than a bucket's mask holds.
inline constexpr uint64_t kAllPatterns = ~uint64_t(0);

// The first value a piece of the pages recorded for a pattern, as it came (before the prefix
// term bit), and whether a positions offset went with it: the reading before the piece may have
// recorded that value last, and then the piece's first record is dropped.
struct FirstRecord {
    uint64_t value = 0;
    bool positioned = false;
};

// How many threads at most read the collected pages of one lookup (1: the calling thread alone),
// and how many pages a lookup must have before more than one reads them. Settable for tests and
// benchmarks.
struct PageReaders {
    std::atomic<uint32_t> threads{4};
    std::atomic<uint32_t> minPages{256};
};
extern PageReaders gPageReaders;

struct PageReading;

struct LookupContext {
    Trie *t = nullptr;
    const KICancelFlag *stop = nullptr;
    ForwardDirectoryStore *store = nullptr;
    DirectoryOverlayView *overlay = nullptr;
    int mode = kTermInfoTypeId;      // 0: entries carry term ids; else posting offsets
    const uint8_t *map = nullptr;    // unmapped byte -> trie byte
    const uint8_t *unmap = nullptr;  // trie byte -> unmapped byte
    uint64_t flatMax = 0;            // used end of the flat store
    uint8_t term[kTrieKeyBuffer + 8] = {};
    uint32_t termLen = 0;
    QueryNode *patterns = nullptr;
    uint32_t count = 0;
    OQueue_offset_t **postings = nullptr;
    OQueue_offset_t **positions = nullptr;
    std::vector<FlatBucket> buckets;
    std::vector<std::pair<uint64_t, uint32_t>> order;  // pages to read: offset, bucket
    std::vector<uint8_t> slab;  // bucket prefixes, NUL-terminated, freed at once
    const uint8_t *prefixes = nullptr;  // the slab's bytes while the pages are read
    nextptr node{};
    const uint8_t *cursor = nullptr;
    QueryNode *pattern = nullptr;
    OQueue_offset_t *pq = nullptr;
    OQueue_offset_t *xq = nullptr;
    uint64_t walking = kAllPatterns;  // the patterns the running walk collects pages for
    // The running search-item walk spells, byte by byte, every text its pattern accepts through
    // literals and lists (see find_search_items); itemFollows: what the search items after the
    // one being walked spell.
    bool exactWalk = false;
    Follows itemFollows;
    Follows itemPlain;  // the same for ASCII text, which holds no marks
    bool marksBetween = false;  // marks may stand between the pattern's characters
    // The page being read serves one pattern whose tail test runs on its entries' own bytes
    // (see tail_test_setup): that pattern's search context, and the term bytes before its text.
    const icu_search_context *tailCtx = nullptr;
    uint32_t tailTextAt = 0;
    // A page's runs while they are made: kept here so that a caught fault leaks none.
    std::vector<PageRunStart> runLeads, runSubs;
    PageRunIndex *ownRuns = nullptr;  // a page's runs not published, freed after its reading
    // Reading a piece of the pages for a lookup: each pattern's first record there.
    FirstRecord *firsts = nullptr;
    PageReading *reading = nullptr;  // the pages read on several threads, freed after the lookup
};

inline bool canceled(const LookupContext *c) { return ki_canceled(c->stop); }

// Driver side (ContentIndexTermLookup.cpp).
// next: what the walk goes on with past the page's prefix; NULL: nothing known. plain: what it
// goes on with in ASCII bytes (see FlatBucket); NULL: next.
void findAddFlatBucket(LookupContext *c, nextptr page, const uint8_t *p1, uint32_t n1,
                       const uint8_t *p2, uint32_t n2, const Follows *next = nullptr,
                       const Follows *plain = nullptr);
void findHandleMatch(LookupContext *c, uint64_t value, uint64_t positions, const uint8_t *term,
                     uint32_t length, bool skipPropertyCheck);

// Matchers (ContentIndexPatterns.cpp).
void findMatchTerm(LookupContext *c, bool escaped);
void findMatchTermWildcard(LookupContext *c, nextptr node, uint32_t firstByte, bool testNodes);
void findMatchRangeChars(LookupContext *c, nextptr node);
// The search-item walk of a pattern with a localized search context.
void find_search_items(LookupContext *c);
void _findTermIDsContextMatchPatterns(LookupContext *c, uint64_t value, uint64_t positions);
// Bytes of s walked from node (through the map): 0 at a missing child; fewer than n with the
// flat page reached as *out; n with the node reached.
uint32_t _trie_resolve_string(LookupContext *c, nextptr node, const uint8_t *s, uint32_t n,
                              nextptr *out);

}  // namespace ci_lookup
