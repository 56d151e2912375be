// Reference-counted ICU objects of the query engine: collation locales with their four collator
// slots, expansion sets and rules tries, search contexts and regular expressions. Every object
// begins with a kind word and a count; icu_ctx_release destroys by kind when the count hits zero.
#pragma once

#include <host/Tessel.h>
#include <unicode/ucol.h>
#include <unicode/uregex.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

enum : uint32_t {
    kICUBaseType = 0x10000000,
    kICULocaleType = 0x10000001,
    kICUSearchType = 0x10000002,
    kICURegexType = 0x10000003,
    kICURangeType = 0x10000004,  // reserved: never created
    kICUBaseEndType = 0x10000005,
};

struct icu_ctx_base {
    uint32_t _type;                 // one of the kinds above; 0 once destroyed
    std::atomic<int32_t> refcount;  // 1 at creation
};

// Expansion set: unique items, each a length byte (0..253), the bytes and a NUL, sorted so that
// of two items beginning alike the longer comes first.
struct term_expansions {
    std::atomic<int32_t> refcount;
    uint32_t count;
    uint32_t capacity;
    uint8_t **items;
    uint8_t flags;  // bit 0: some item holds a combining mark
};
constexpr uint8_t kExpansionHasMark = 0x1;

// Node of a rules trie keyed by collation sort-key bytes.
struct icu_rules_node {
    term_expansions *expansions;  // strings whose whole key ends here, or null
    uint32_t bitmap[8];           // bit b: a child for key byte b exists
    uint16_t count;
    uint16_t capacity;
    icu_rules_node **children;  // in increasing key-byte order, indexed by popcount below b
};

struct icu_expansion_result {
    uint8_t **items;
    uint32_t count;
    uint32_t reserved;
    icu_rules_node *node;
};

struct icu_locale : icu_ctx_base {
    char *id;                                // collator id, UTF-8
    std::atomic<UCollator *> collators[4];   // by slot, opened on first use
    std::atomic<icu_rules_node *> rules[4];  // by slot, built on first use
};

enum : uint32_t {
    kICUPartStar = 0,
    kICUPartTrailingStar = 1,
    kICUPartOptionalMarks = 2,
    kICUPartLiteral = 3,
    kICUPartList = 4,
    kICUPartWordAnchor = 5,
    kICUPartEmpty = 6,
};

struct icu_search_part {
    uint32_t kind;
    term_expansions *expansions;  // list parts: retained
    char *string;                 // literal text, or a list's pattern text (may be null)
    uint32_t start_mask;          // category groups a matching text may begin with
};

// What every text a context matches ends with, read back from the text's end (its first byte 0
// or 1): step k takes the k-th byte from the end, after skipping a run of bytes of 0x80 and above
// (combining marks) where skip_high is set. A handful of byte tests that reject most texts
// before the walk over the parts; no steps: nothing known. With decides set the steps spell, in
// ASCII, all the parts after a leading star, the only one: a text they take without skipping a
// byte matches.
struct icu_search_tail {
    static constexpr uint32_t kMaxSteps = 16;
    struct Step {
        uint64_t bits[4];  // bit b: byte b may stand here
        bool skip_high;
    };
    Step steps[kMaxSteps];
    uint32_t count;
    bool decides;
};

struct icu_search_context : icu_ctx_base {
    uint32_t count;
    uint32_t capacity;
    char *pattern;
    icu_search_part *parts;
    icu_locale *locale;       // retained; null for a raw context
    UCollator *collator;      // the locale's slot-0 collator; null for a raw context
    const char *case_locale;  // valid locale of that collator, for case mapping
    uint8_t case_insensitive;
    uint8_t diacritic_insensitive;
    uint8_t word;
    uint8_t term;
    icu_search_tail tail;  // made with the parts, read-only after
};

struct icu_regex : icu_ctx_base {
    URegularExpression *re;
};

// Header operations (any kind).
icu_ctx_base *icu_ctx_retain(icu_ctx_base *obj);
void icu_ctx_release(icu_ctx_base *obj);

// Locales and their collators.
icu_locale *icu_locale_retain(icu_locale *loc);
void icu_locale_release(icu_locale *loc);
// A retained locale for a framework string (null or empty: "en"); the collator id is the name
// with "@collation=search" appended unless it already holds an '@'.
icu_locale *icu_locale_create(TSStringRef name);
icu_locale *_icu_locale_create(const char *name);
const char *icu_local_id(const icu_locale *loc);
UCollator *icu_locale_get_collation(icu_locale *loc, bool diacritic_insensitive,
                                    bool case_insensitive);
icu_rules_node *icu_locale_get_rules(icu_locale *loc, bool diacritic_insensitive,
                                     bool case_insensitive);
// Sort key of UTF-8 text: the caller's buffer, or a heap block the caller frees.
uint8_t *icu_build_pattern_key(const UCollator *coll, const char *text, size_t length,
                               uint8_t *buffer, size_t buffer_size, size_t *key_length);

// Expansion sets and the rules trie.
term_expansions *term_expansions_insert(term_expansions *set, const char *str, size_t length);
void term_expansions_release(term_expansions *set);
term_expansions *term_expansions_retain(term_expansions *set);
icu_rules_node *icu_rules_node_create(uint16_t capacity);
icu_rules_node *icu_rule_insert(icu_rules_node *node, const uint8_t *key, size_t key_length,
                                const char *str, size_t length);
icu_expansion_result icu_rules_find_expansions(icu_rules_node *node, const uint8_t *key,
                                               size_t key_length, icu_rules_node *start);
size_t _icu_rules_max_expansion(const icu_rules_node *node, const uint8_t *key, size_t key_length,
                                size_t depth);
void icu_rules_base_free(icu_rules_node *node);
void icu_rules_add_expansions(icu_rules_node *base, const UCollator *coll, const UChar32 *cps,
                              size_t n);
icu_rules_node *icu_rules_create_from_collator(const UCollator *coll, bool case_insensitive,
                                               bool diacritic_insensitive);

// Search contexts.
icu_search_context *icu_search_context_create(const char *pattern, const char *locale_name,
                                              bool case_insensitive, bool diacritic_insensitive,
                                              bool word, bool term);
icu_search_context *icu_search_context_create_raw(const char *pattern);
uint32_t icu_search_context_item_get_item_count(const icu_search_context *ctx);
int icu_search_context_item_get_info(const icu_search_context *ctx, uint32_t index,
                                     const void **out_string, uint32_t *out_count,
                                     const char **out_source);
int icu_search_context_match(const icu_search_context *ctx, const char *text);
// The walk over the parts alone, without the tail test that icu_search_context_match runs first.
int icu_search_context_match_parts(const icu_search_context *ctx, const char *text);
// Fills ctx->tail from the parts (no steps for a word context, whose matches may end early).
void icu_search_tail_build(icu_search_context *ctx);
// What the tail tells of text: kICUTailRejects when its last bytes fail the steps, kICUTailMatches
// when they decide a match, else kICUTailUnknown. Either answer is the walk's over the parts.
enum : int { kICUTailRejects = 0, kICUTailMatches = 1, kICUTailUnknown = 2 };
int icu_search_tail_check(const icu_search_context *ctx, const char *text);
// The same for a text of end bytes (up to its first byte 0 or 1) that at(i) reads, for callers
// whose text is not in one piece.
template <class At>
int icu_search_tail_walk(const icu_search_tail &tail, size_t end, At &&at) {
    bool skipped = false;
    for (uint32_t k = 0; k < tail.count; ++k) {
        const icu_search_tail::Step &s = tail.steps[k];
        if (s.skip_high)
            for (; end && at(end - 1) >= 0x80; --end) skipped = true;
        if (!end) return kICUTailRejects;
        const uint8_t b = at(--end);
        if (!((s.bits[b >> 6] >> (b & 63)) & 1)) return kICUTailRejects;
    }
    // Marks skipped may change a letter in this language: the walk decides.
    return tail.decides && !skipped ? kICUTailMatches : kICUTailUnknown;
}

// Regular expressions.
UChar *UTF16FromUTF8(const char *text, int32_t length, UChar *buffer, int32_t *capacity);
icu_regex *icu_regex_create(const char *pattern, int32_t length, uint32_t flags);
icu_regex *icu_regex_copy(const icu_regex *re);
bool icu_regex_find(icu_regex *re, const char *text, int32_t length, int32_t start);

namespace ki::query {
// Destroys a search context whose count reached zero (kind already cleared).
void icu_search_context_destroy(icu_search_context *ctx);
// Group bit set (over ICU general categories) of a code point.
uint32_t icu_category_group(UChar32 c);
// Combining marks as the search contexts see them.
bool icu_is_combining_mark(UChar32 c);
}  // namespace ki::query
