// Term lookup over a content index's burst trie: every term pattern of a query is walked through
// the trie nodes in one pass, the flat pages the walks reach are collected and then read once
// each, in file order, with every entry tested against every pattern. Terms are kept unmapped
// in the lookup; the trie holds them through the byte-order map.
//
// What the lookup needs of a content index is only what bt_findBulk takes: the trie (its type,
// flat store, locks and renamed byte), the forward directory store and its overlay. The caller
// compares the returned renamed byte with the trie's after the call and repeats the lookup when
// a compaction swapped the trie files meanwhile.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/KICancel.h"
#include "common/sort/PQueue.h"
#include "contentindex/BurstTrie.h"

struct icu_search_context;
struct icu_regex;
class DirectoryOverlayView;

// Flag word of a term pattern.
enum : uint32_t {
    kQNCaseInsensitive = 0x1,
    kQNDiacriticInsensitive = 0x2,
    kQNRange = 0x4,
    kQNLowerInclusive = 0x10,
    kQNUpperInclusive = 0x20,
    kQNPositions = 0x40,
    kQNSingleTerm = 0x80,  // a range with equal bounds, looked up as its lower bound
    kQNPathKindMask = 0x300,
    kQNPathRecursive = 0x100,
    kQNPath = 0x200,
    kQNFullValue = 0x400,
    kQNAltSuffix = 0x800,
    kQNPositions2 = 0x1000,
    kQNRegex = 0x2000,
};
constexpr uint32_t kQNAnyProperty = 0xFFFFFFFFu;
// Set in a recorded value when the term ends in 0x03 (a prefix term).
constexpr uint64_t kPrefixTermBit = 0x4000000000000000ull;

// One term pattern of a content-index query (48 bytes).
struct QueryNode {
    uint32_t flags;
    uint32_t propertyId;    // all ones: any; for an object-id path: the number of ids
    const char *term;       // NUL-terminated; a range's lower bound; a path's ids (uint64_t)
    const char *upperTerm;  // a range's upper bound
    uint32_t termLength;
    uint32_t matchType;       // option bits of the term matchers (kQNMatch...); not read here
    icu_search_context *icu;  // may be NULL
    icu_regex *regex;         // may be NULL
};
static_assert(sizeof(QueryNode) == 48);

// Resolves every pattern against the trie, appending to postings[i] (and positions[i], when
// positions is not NULL) what each matching term records. A range whose bounds are equal has its
// flag word replaced by kQNSingleTerm (it is looked up as that one term). Returns the trie's
// renamed byte as read when the lookup began. *result (may be NULL): 0, or kTrieDamaged when a
// fault or a failed check ended the lookup (the queues then hold a partial result for the caller to
// discard).
bool bt_findBulk(Trie *t, ForwardDirectoryStore *store, DirectoryOverlayView *overlay,
                 uint32_t count, QueryNode *patterns, OQueue_offset_t **postings,
                 OQueue_offset_t **positions, const KICancelFlag *stop, int *result = nullptr);

// Single-term tests of the pattern matching.
// The glob test of a pattern against a term (both NUL-terminated; lengths exclude the NUL);
// flags: the pattern's (case and diacritic bits).
bool termMatch(const uint8_t *term, uint32_t length, const uint8_t *pattern, uint32_t patternLength,
               uint32_t flags);
// The property id a term carries (its suffix, or an attribute value's field id).
uint32_t termPropertyID(const uint8_t *term, uint32_t length);
// The field rule after a pattern's term matched: a term of property id prop passes when the
// pattern takes any property or that one, or is a content pattern without positions and the
// term a whole value (id 2).
bool termFieldPasses(const QueryNode &q, uint32_t prop);
// The text of term to match for property id p, or NULL when the term is not of that field.
const uint8_t *termFieldMatch(uint32_t p, const uint8_t *term, uint32_t length, bool plainOnly,
                              bool fullValue, bool altSuffix);

// Process-wide counters of the lookups (pages read, one per collected page per reading).
struct TermLookupStats {
    std::atomic<uint64_t> lookups{0};
    std::atomic<uint64_t> pagesRead{0};
    std::atomic<uint64_t> runIndexesMade{0};  // page run indexes made (published or not)
};
extern TermLookupStats gTermLookupStats;
