// Collation expansions: sorted sets of equivalent strings and a trie keyed by sort-key bytes that
// holds them, built once per locale slot from the collator's tailoring rules plus case variants,
// quote classes and half-width katakana. Built under rule_lock, read-only afterwards.
#include <unicode/uchar.h>
#include <unicode/uloc.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/KILog.h"
#include "common/icu/ICUUtils.h"
#include "common/icu/QueryUnicode.h"

namespace {

// Longest stored item is 253 bytes: term_expansions_insert turns away lengths of 254 and up, so
// the length always fits the single byte in front of the item.
constexpr size_t kExpansionMax = 254;  // items are shorter than this
constexpr size_t kTokenMax = 32;       // code points of a rule element
// Counts UTF-16 units in normalize_pair but UTF-8 bytes in add_pair and add_variant; the work
// buffers in normalize_pair and cased are multiples of it.
constexpr size_t kPairUnits = 32;
// parse starts at depth 0 and follows imports while depth is below 4, so imports met at depth 4
// are dropped; this also ends tailorings that import each other.
constexpr int kImportDepth = 4;  // "[import ...]" levels followed

// Ill-formed UTF-8 makes U8_NEXT yield a negative c; such bytes are stepped over and never count
// as marks.
bool item_has_mark(const uint8_t *s, size_t len) {
    for (size_t i = 0; i < len;) {
        UChar32 c;
        U8_NEXT(s, i, len, c);
        if (c >= 0 && ki::query::icu_is_combining_mark(c)) return true;
    }
    return false;
}

// <0 when a sorts before b: bytes over the shorter length, then the longer one first.
int item_order(const uint8_t *a, const uint8_t *b) {
    // Byte 0 of an item is its length. "ab" against "abc" ties on two bytes, then 2 < 3 returns 1,
    // so "abc" comes first, the reverse of strcmp order.
    size_t la = a[0], lb = b[0];
    int c = memcmp(a + 1, b + 1, la < lb ? la : lb);
    if (c) return c;
    if (la == lb) return 0;
    return la > lb ? -1 : 1;
}

// Position of byte b in the packed children array: the number of bitmap bits set below b. For b =
// 65, words 0 and 1 are counted whole, then the mask 1 picks bit 64 out of word 2.
unsigned popcount_below(const icu_rules_node *n, unsigned b) {
    unsigned count = 0;
    for (unsigned w = 0; w < b / 32; ++w) count += __builtin_popcount(n->bitmap[w]);
    uint32_t mask = (b % 32) ? ((1u << (b % 32)) - 1) : 0;
    return count + __builtin_popcount(n->bitmap[b / 32] & mask);
}

bool has_child(const icu_rules_node *n, unsigned b) { return n->bitmap[b / 32] & (1u << (b % 32)); }

// The bitmap test has to come first, since popcount_below also gives an index for an absent byte,
// and that slot belongs to a higher byte or lies past the end.
const icu_rules_node *child_of(const icu_rules_node *n, unsigned b) {
    return has_child(n, b) ? n->children[popcount_below(n, b)] : nullptr;
}

// Code points that UTF-8 cannot encode, such as lone surrogates, are left out, so the result may
// be shorter than expected or empty.
std::string to_utf8(const UChar32 *cps, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        uint8_t buf[4];
        int32_t len = 0;
        UBool err = false;
        U8_APPEND(buf, len, 4, cps[i], err);
        if (!err) out.append(reinterpret_cast<char *>(buf), static_cast<size_t>(len));
    }
    return out;
}

std::string utf16_to_utf8(const UChar *s, int32_t n) {
    std::string out;
    UErrorCode status = U_ZERO_ERROR;
    int32_t need = 0;
    u_strToUTF8(nullptr, 0, &need, s, n, &status);
    if (need <= 0) return out;
    // The sizing call leaves a buffer overflow error in status, and ICU functions return at once
    // when handed a failure, so it is cleared before the real conversion.
    status = U_ZERO_ERROR;
    out.resize(static_cast<size_t>(need));
    u_strToUTF8(out.data(), need, &need, s, n, &status);
    // The buffer has exactly the needed bytes and no room ICU knows of for a terminator, so the
    // "not terminated" warning is the normal outcome here. A real failure gives an empty string.
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) out.clear();
    return out;
}

std::u16string utf8_to_utf16(const std::string &s) {
    std::u16string out;
    UErrorCode status = U_ZERO_ERROR;
    int32_t need = 0;
    u_strFromUTF8(nullptr, 0, &need, s.data(), static_cast<int32_t>(s.size()), &status);
    if (need <= 0) return out;
    status = U_ZERO_ERROR;
    out.resize(static_cast<size_t>(need));
    u_strFromUTF8(out.data(), need, &need, s.data(), static_cast<int32_t>(s.size()), &status);
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) out.clear();
    return out;
}

// Copies the key into a vector so that callers need not care whether it was built in the stack
// buffer or elsewhere; a pointer other than the stack one is freed here. No key gives an empty
// vector, which callers treat as "skip".
std::vector<uint8_t> sort_key(const UCollator *coll, const std::string &s) {
    uint8_t stack[64];
    size_t len = 0;
    uint8_t *key = icu_build_pattern_key(coll, s.data(), s.size(), stack, sizeof stack, &len);
    std::vector<uint8_t> out;
    if (key) out.assign(key, key + len);
    if (key && key != stack) free(key);
    return out;
}

}  // namespace

// Expects c >= 0, which item_has_mark and is_lone_mark check after decoding. The kana voicing
// marks and the supplementary variation selectors are named outright; other BMP code points go by
// unit_combinable, those above by their combining class.
bool ki::query::icu_is_combining_mark(UChar32 c) {
    return (c >= 0x3099 && c <= 0x309C) || (c >= 0xE0100 && c <= 0xE01EF) ||
           (c <= 0xFFFF && unit_combinable(static_cast<uint32_t>(c))) ||
           (c > 0xFFFF && u_getCombiningClass(c) != 0);
}

term_expansions *term_expansions_retain(term_expansions *set) {
    // Relaxed order is enough because the caller already holds a reference; the ordering that
    // matters for freeing is in term_expansions_release.
    if (set) set->refcount.fetch_add(1, std::memory_order_relaxed);
    return set;
}

// Returns the set to store back, since a NULL set is replaced by a new one with one reference.
// Duplicates and failed allocations leave the items as they were, though a set just created is
// still returned, empty.
term_expansions *term_expansions_insert(term_expansions *set, const char *str, size_t length) {
    // SIZE_MAX stands for "NUL-terminated, measure it".
    if (length == SIZE_MAX) length = strlen(str);
    if (length >= kExpansionMax) {
        // Longer items cannot be recorded in a length byte; the set stays as it is.
        kiLogDebug(LOG_QUERY, "expansion of %zu bytes not added", length);
        return set;
    }
    if (!set) {
        set = new term_expansions();
        set->refcount.store(1);
        set->count = set->capacity = 0;
        set->items = nullptr;
        set->flags = 0;
    }
    // Two extra bytes: the length in front and a NUL behind. "ab" is stored as 02 61 62 00.
    auto *item = static_cast<uint8_t *>(malloc(length + 2));
    if (!item) return set;
    item[0] = static_cast<uint8_t>(length);
    memcpy(item + 1, str, length);
    item[length + 1] = 0;
    uint32_t at = 0;
    // Stops at the first item that sorts after the new one, so at is both the place to insert and
    // proof that no equal item exists.
    while (at < set->count) {
        int c = item_order(set->items[at], item);
        if (c == 0) {
            free(item);
            return set;
        }
        if (c > 0) break;
        ++at;
    }
    // Capacity runs 2, 4, 8 and so on. A failed realloc leaves the old array valid, so only the
    // new item is given up.
    if (set->count == set->capacity) {
        uint32_t cap = set->capacity ? set->capacity * 2 : 2;
        auto *grown = static_cast<uint8_t **>(realloc(set->items, cap * sizeof(uint8_t *)));
        if (!grown) {
            free(item);
            return set;
        }
        set->items = grown;
        set->capacity = cap;
    }
    memmove(set->items + at + 1, set->items + at, (set->count - at) * sizeof(uint8_t *));
    set->items[at] = item;
    ++set->count;
    // The flag covers the whole set: one item with a mark turns it on, and later inserts never
    // clear it.
    if (item_has_mark(item + 1, length)) set->flags |= kExpansionHasMark;
    return set;
}

void term_expansions_release(term_expansions *set) {
    if (!set) return;
    // fetch_sub returns the count before the decrement, so 1 means the last reference.
    // Acquire-release order makes the other holders' earlier writes visible before the memory is
    // freed.
    if (set->refcount.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    for (uint32_t i = 0; i < set->count; ++i) free(set->items[i]);
    free(set->items);
    delete set;
}

icu_rules_node *icu_rules_node_create(uint16_t capacity) {
    // Zeroed memory is already a valid empty node: no bits set, count 0, no expansions.
    auto *n = static_cast<icu_rules_node *>(calloc(1, sizeof(icu_rules_node)));
    if (!n) return nullptr;
    // Capacity must not be 0, because icu_rule_insert grows a node by doubling.
    n->capacity = capacity ? capacity : 1;
    n->children = static_cast<icu_rules_node **>(calloc(n->capacity, sizeof(icu_rules_node *)));
    if (!n->children) {
        free(n);
        return nullptr;
    }
    return n;
}

// Walks the key byte by byte, creating missing nodes, and puts the string in the set at the last
// one. The root comes back even if an allocation fails; nodes made up to then stay in the trie
// without the string.
icu_rules_node *icu_rule_insert(icu_rules_node *node, const uint8_t *key, size_t key_length,
                                const char *str, size_t length) {
    if (!node) return nullptr;
    key_length %= 256;
    icu_rules_node *cur = node;
    for (size_t i = 0; i < key_length; ++i) {
        unsigned b = key[i];
        // One index serves both cases: the slot of an existing child, or the slot where a new one
        // belongs. Setting b's own bit does not change it, as only lower bits are counted.
        unsigned idx = popcount_below(cur, b);
        if (!has_child(cur, b)) {
            // A node has at most one child per byte value, so doubling from 1 ends at 256. The
            // root is created with 256 slots and never grows.
            if (cur->count + 1u > cur->capacity) {
                unsigned cap = cur->capacity * 2u;
                KI_ASSERT(cap <= 256, "size <= 256");
                auto *grown = static_cast<icu_rules_node **>(
                    realloc(cur->children, cap * sizeof(icu_rules_node *)));
                if (!grown) return node;
                cur->children = grown;
                cur->capacity = static_cast<uint16_t>(cap);
            }
            icu_rules_node *child = icu_rules_node_create(1);
            if (!child) return node;
            // Children must stay in the order of their bitmap bits. With children 0x20 and 0x41,
            // adding 0x30 gives index 1 and moves 0x41 to slot 2; array, bit and count change
            // together or lookups hit the wrong child.
            memmove(cur->children + idx + 1, cur->children + idx,
                    (cur->count - idx) * sizeof(icu_rules_node *));
            cur->children[idx] = child;
            cur->bitmap[b / 32] |= 1u << (b % 32);
            ++cur->count;
        }
        cur = cur->children[idx];
    }
    cur->expansions = term_expansions_insert(cur->expansions, str, length);
    return node;
}

// A hit needs expansions exactly at the end of the key; a key that is merely the beginning of a
// longer one yields none. The node in the result can be passed back as start to go on with further
// key bytes. The items are borrowed from the trie without taking a reference.
icu_expansion_result icu_rules_find_expansions(icu_rules_node *node, const uint8_t *key,
                                               size_t key_length, icu_rules_node *start) {
    icu_expansion_result none{nullptr, 0, 0, nullptr};
    const icu_rules_node *cur = start ? start : node;
    if (!cur) return none;
    for (size_t i = 0; i < key_length; ++i)
        if (!(cur = child_of(cur, key[i]))) return none;
    if (!cur->expansions) return none;
    return {cur->expansions->items, cur->expansions->count, 0, const_cast<icu_rules_node *>(cur)};
}

// Finds the longest prefix of the key that has expansions and returns its depth, counted on from
// the depth passed in. With depth 3 and a match after two bytes the result is 5; 0 means no match.
// Expansions on the starting node itself are not considered.
size_t _icu_rules_max_expansion(const icu_rules_node *node, const uint8_t *key, size_t key_length,
                                size_t depth) {
    size_t best = 0;
    const icu_rules_node *cur = node;
    for (size_t i = 0; cur && i < key_length; ++i) {
        cur = child_of(cur, key[i]);
        ++depth;
        if (cur && cur->expansions) best = depth;
    }
    return best;
}

void icu_rules_base_free(icu_rules_node *node) {
    if (!node) return;
    for (unsigned i = 0; i < node->count; ++i) icu_rules_base_free(node->children[i]);
    // Drops only the trie's reference, so a set that someone else retained outlives the trie.
    term_expansions_release(node->expansions);
    free(node->children);
    free(node);
}

// Files every member under the key of every member, itself included, without requiring the keys to
// agree. Characters the collator tells apart therefore still find each other, unlike in add_pair.
void icu_rules_add_expansions(icu_rules_node *base, const UCollator *coll, const UChar32 *cps,
                              size_t n) {
    for (size_t i = 0; i < n; ++i) {
        std::vector<uint8_t> key = sort_key(coll, to_utf8(&cps[i], 1));
        if (key.empty()) continue;
        for (size_t j = 0; j < n; ++j) {
            std::string s = to_utf8(&cps[j], 1);
            icu_rule_insert(base, key.data(), key.size(), s.data(), s.size());
        }
    }
}

namespace {

// Builds a rules base: reads the tailoring syntax and hands related pairs to the pair handler.
class RulesBuilder {
public:
    // Borrows the collator and the root. The locale name is the collator's own storage, so the
    // collator must outlive the builder; without a name, "" selects ICU's root casing rules.
    RulesBuilder(const UCollator *coll, icu_rules_node *root, bool case_insensitive)
        : coll_(coll), root_(root), case_(case_insensitive) {
        UErrorCode status = U_ZERO_ERROR;
        const char *loc = ucol_getLocaleByType(coll, ULOC_VALID_LOCALE, &status);
        case_locale_ = U_SUCCESS(status) && loc ? loc : "";
        status = U_ZERO_ERROR;
        nfkd_ = unorm2_getNFKDInstance(&status);
        // Without a normalizer, normalize_pair returns early and the rules contribute no pairs.
        if (U_FAILURE(status)) nfkd_ = nullptr;
    }

    void parse(const std::u32string &rules, int depth = 0);
    void add_pair(std::string a, std::string b);

private:
    void relation(const std::vector<UChar32> &element, bool primary);
    void normalize_pair(const std::vector<UChar32> &a, const std::vector<UChar32> &b);
    void add_variant(const std::vector<uint8_t> &key, const std::string &s);
    std::string cased(const std::string &s, bool upper);

    const UCollator *coll_;
    icu_rules_node *root_;
    bool case_;
    const char *case_locale_;
    const UNormalizer2 *nfkd_;
    // Left side of the coming relations. It is set by a reset or a primary relation and kept
    // through weaker ones, so "&a << b << c" relates a to b and a to c.
    std::vector<UChar32> anchor_;
};

// True for a string of exactly one code point that is a combining mark or one of the variation
// selectors U+FE00 to U+FE0F. The string must not be empty, because U8_NEXT reads a byte before
// any check.
bool is_lone_mark(const std::string &s) {
    UChar32 c;
    size_t i = 0;
    U8_NEXT(reinterpret_cast<const uint8_t *>(s.data()), i, s.size(), c);
    if (i != s.size() || c < 0) return false;
    return ki::query::icu_is_combining_mark(c) || (c >= 0xFE00 && c <= 0xFE0F);
}

bool all_ascii(const std::string &s) {
    for (unsigned char ch : s)
        if (ch >= 0x80) return false;
    return true;
}

bool has_width_form(const std::u16string &s) {
    for (char16_t u : s)
        if (u >= 0xFF00 && u <= 0xFFEF) return true;
    return false;
}

std::u16string to_utf16_units(const std::vector<UChar32> &cps) {
    std::u16string out;
    for (UChar32 c : cps) {
        if (c <= 0xFFFF) {
            out.push_back(static_cast<char16_t>(c));
        } else {
            out.push_back(static_cast<char16_t>(U16_LEAD(c)));
            out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
        }
    }
    return out;
}

// Turns both sides into NFKD so that the stored strings are decomposed: "ae" and U+00E4 become
// "ae" and "a" plus U+0308.
void RulesBuilder::normalize_pair(const std::vector<UChar32> &a, const std::vector<UChar32> &b) {
    std::u16string ua = to_utf16_units(a), ub = to_utf16_units(b);
    if (ua.size() > kPairUnits || ub.size() > kPairUnits || !nfkd_) return;
    auto normalize = [this](const std::u16string &s) {
        // Holds 32 * 18 = 576 units. If that is too small or normalizing fails, the result is an
        // empty string, which add_pair refuses.
        UChar buf[kPairUnits * 18];
        UErrorCode status = U_ZERO_ERROR;
        int32_t n = unorm2_normalize(nfkd_, reinterpret_cast<const UChar *>(s.data()),
                                     static_cast<int32_t>(s.size()), buf, sizeof buf / 2, &status);
        if (U_FAILURE(status)) return std::u16string();
        return std::u16string(reinterpret_cast<char16_t *>(buf), static_cast<size_t>(n));
    };
    std::u16string na = normalize(ua), nb = normalize(ub);
    auto u8 = [](const std::u16string &s) {
        return utf16_to_utf8(reinterpret_cast<const UChar *>(s.data()),
                             static_cast<int32_t>(s.size()));
    };
    // Equal after NFKD means nothing is left to relate, except for width forms: U+FF76 and U+30AB
    // both normalize to U+30AB, so that pair is added in its original spelling.
    if (na == nb) {
        if (has_width_form(ua) || has_width_form(ub)) add_pair(u8(ua), u8(ub));
        return;
    }
    add_pair(u8(na), u8(nb));
}

// Cases the whole string by the collator's locale, and the length may change (U+00DF becomes
// "SS"). Failure gives an empty string, which add_variant ignores.
std::string RulesBuilder::cased(const std::string &s, bool upper) {
    std::u16string u = utf8_to_utf16(s);
    if (u.empty()) return std::string();
    UChar out[kPairUnits * 4];
    UErrorCode status = U_ZERO_ERROR;
    auto *src = reinterpret_cast<const UChar *>(u.data());
    int32_t n = upper ? u_strToUpper(out, kPairUnits * 4, src, static_cast<int32_t>(u.size()),
                                     case_locale_, &status)
                      : u_strToLower(out, kPairUnits * 4, src, static_cast<int32_t>(u.size()),
                                     case_locale_, &status);
    if (U_FAILURE(status)) return std::string();
    return utf16_to_utf8(out, n);
}

void RulesBuilder::add_variant(const std::vector<uint8_t> &key, const std::string &s) {
    if (s.empty() || s.size() > kPairUnits) return;
    // A variant is filed only if the collator gives it the pair's own key. When the collator
    // distinguishes case, "AE" has another key than "ae" and is dropped here.
    if (sort_key(coll_, s) != key) return;
    icu_rule_insert(root_, key.data(), key.size(), s.data(), s.size());
}

void RulesBuilder::add_pair(std::string a, std::string b) {
    if (a.empty() || b.empty() || a.size() > kPairUnits || b.size() > kPairUnits) return;
    // A mark has no use as an expansion by itself, so the other string takes its place and both
    // sides become the same; the second insert below is then a duplicate. Two lone marks add
    // nothing.
    if (is_lone_mark(a)) {
        if (is_lone_mark(b)) return;
        a = b;
    } else if (is_lone_mark(b)) {
        b = a;
    }
    // Skips pairs in which both sides are plain ASCII of two or more bytes; "a" with "aa" still
    // passes.
    if (a.size() >= 2 && b.size() >= 2 && all_ascii(a) && all_ascii(b)) return;
    std::vector<uint8_t> ka = sort_key(coll_, a);
    // The rules only propose pairs; the collator decides. Unless both strings have the same key at
    // its strength, nothing is stored, which is why parse need not tell the weaker relations
    // apart.
    if (ka.empty() || ka != sort_key(coll_, b)) return;
    icu_rule_insert(root_, ka.data(), ka.size(), a.data(), a.size());
    icu_rule_insert(root_, ka.data(), ka.size(), b.data(), b.size());
    if (!case_) return;
    // Changes the case of the first code point only: "ae" gives "Ae" and "AE" gives "aE". Strings
    // under two units are left to the whole-string variants, and an unchanged first letter gives
    // an empty string that add_variant drops.
    auto first_changed = [](const std::string &s, bool upper) {
        std::u16string u = utf8_to_utf16(s);
        if (u.size() < 2) return std::string();
        UChar32 c0;
        size_t i = 0;
        U16_NEXT(u.data(), i, u.size(), c0);
        UChar32 m = upper ? u_toupper(c0) : u_tolower(c0);
        if (m == c0) return std::string();
        std::vector<UChar32> head{m};
        std::string rest = utf16_to_utf8(reinterpret_cast<const UChar *>(u.data() + i),
                                         static_cast<int32_t>(u.size() - i));
        return to_utf8(head.data(), 1) + rest;
    };
    std::string lower = cased(a, false), upper = cased(a, true);
    add_variant(ka, lower);
    add_variant(ka, first_changed(lower, true));
    add_variant(ka, upper);
    add_variant(ka, first_changed(upper, false));
    add_variant(ka, cased(b, false));
    add_variant(ka, cased(b, true));
}

void RulesBuilder::relation(const std::vector<UChar32> &element, bool primary) {
    // '/' marks an extension, '|' a prefix, each from the second code point on.
    size_t ext = element.size(), pre = element.size();
    for (size_t i = 1; i < element.size(); ++i) {
        if (element[i] == '/' && ext == element.size()) ext = i;
        if (element[i] == '|' && pre == element.size()) pre = i;
    }
    // A primary difference never makes strings equal, so no pair is made; the element becomes the
    // new anchor without its extension. One with a prefix leaves the anchor alone.
    if (primary) {
        if (pre == element.size()) anchor_.assign(element.begin(), element.begin() + ext);
        return;
    }
    // The extension is appended to the anchor: "&c << k/h" pairs "ch" with "k".
    if (ext < element.size()) {
        std::vector<UChar32> a = anchor_, e(element.begin(), element.begin() + ext);
        a.insert(a.end(), element.begin() + ext + 1, element.end());
        normalize_pair(a, e);
    } else if (pre < element.size() && pre + 1 < element.size()) {
        std::vector<UChar32> p(element.begin(), element.begin() + pre);
        std::vector<UChar32> a = p, b = p;
        a.insert(a.end(), anchor_.begin(), anchor_.end());
        a.insert(a.end(), element.begin() + pre + 2, element.end());
        b.insert(b.end(), element.begin() + pre + 1, element.end());
        normalize_pair(a, b);
    } else {
        normalize_pair(anchor_, element);
    }
}

int hex_value(UChar32 c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The tailoring of a collator, as code points.
std::u32string tailoring_rules(const UCollator *coll) {
    std::u32string rules;
    // A call without a buffer only returns the length; a collator without tailoring gives 0 and so
    // an empty string.
    int32_t len = ucol_getRulesEx(coll, UCOL_TAILORING_ONLY, nullptr, 0);
    if (len <= 0) return rules;
    std::vector<UChar> buf(static_cast<size_t>(len) + 1);
    len = ucol_getRulesEx(coll, UCOL_TAILORING_ONLY, buf.data(), len + 1);
    for (int32_t i = 0; i < len;) {
        UChar32 c;
        U16_NEXT(buf.data(), i, len, c);
        rules.push_back(static_cast<char32_t>(c));
    }
    return rules;
}

// The tailoring that an "[import tag]" names (a language tag such as "da-u-co-standard").
std::u32string imported_rules(const std::u32string &tag) {
    std::string ascii;
    for (char32_t c : tag) {
        // Language tags are ASCII, so a tag with anything else imports nothing.
        if (c >= 0x80) return {};
        ascii.push_back(static_cast<char>(c));
    }
    char id[128];
    int32_t parsed = 0;
    UErrorCode status = U_ZERO_ERROR;
    uloc_forLanguageTag(ascii.c_str(), id, sizeof id, &parsed, &status);
    // The warning means the name filled the buffer without a terminator, so id could not be passed
    // on as a C string.
    if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) return {};
    UCollator *coll = ucol_open(id, &status);
    if (U_FAILURE(status) || !coll) {
        if (coll) ucol_close(coll);
        return {};
    }
    std::u32string rules = tailoring_rules(coll);
    ucol_close(coll);
    return rules;
}

void RulesBuilder::parse(const std::u32string &rules, int depth) {
    enum class Pending { None, Reset, Primary, Other };
    Pending pending = Pending::None;
    std::vector<UChar32> element;
    auto finish = [&]() {
        if (pending == Pending::Reset) {
            // A reset replaces the anchor even when its element is empty; a relation without an
            // element is ignored.
            anchor_ = element;
        } else if (pending != Pending::None && !element.empty()) {
            relation(element, pending == Pending::Primary);
        }
        element.clear();
        pending = Pending::None;
    };
    auto push = [&](UChar32 c) {
        // Elements longer than the limit keep their first code points.
        if (element.size() < kTokenMax) element.push_back(c);
    };
    size_t n = rules.size();
    for (size_t i = 0; i < n;) {
        UChar32 c = static_cast<UChar32>(rules[i]);
        if (c == '#') {
            while (i < n && rules[i] != '\n' && rules[i] != '\r') ++i;
            continue;
        }
        if (c == '&') {
            finish();
            pending = Pending::Reset;
            ++i;
            continue;
        }
        if (c == '<' || c == '=') {
            finish();
            size_t run = 0;
            if (c == '<')
                while (i < n && rules[i] == '<') ++run, ++i;
            else
                ++i;
            // Only a single '<' is primary. "<<", "<<<" and "=" are treated alike and left to the
            // key comparison in add_pair.
            pending = (c == '<' && run == 1) ? Pending::Primary : Pending::Other;
            if (i < n && rules[i] == '*') ++i;  // star lists: relate each element alike
            continue;
        }
        if (c == '[') {
            // Brackets nest ("[suppressContractions [a-b]]").
            size_t end = i + 1;
            // Stops on the matching bracket, or at n when it is missing, in which case the rest of
            // the text is consumed.
            for (int level = 1; end < n; ++end) {
                if (rules[end] == '[') ++level;
                if (rules[end] == ']' && --level == 0) break;
            }
            std::u32string name = rules.substr(i + 1, end - i - 1);
            // These positions have no text, so a fixed code point stands in for each within the
            // element. Brackets not handled here are skipped without ending the element, so
            // "&[before 1]a" resets to "a" just like "&a".
            if (name == U"last tertiary ignorable" || name == U"last primary ignorable") {
                push(1);
            } else if (name == U"variable top") {
                push(2);
            } else if (name == U"last regular") {
                push(0x10425);
            } else if (name.rfind(U"import ", 0) == 0 && depth < kImportDepth) {
                // The relation before the import must be completed first. The nested parse has its
                // own element and operator but shares anchor_, which is saved and put back so that
                // later rules still refer to the outer anchor.
                finish();
                std::vector<UChar32> anchor = anchor_;
                parse(imported_rules(name.substr(7)), depth + 1);
                anchor_ = anchor;
            }
            i = end < n ? end + 1 : n;
            continue;
        }
        if (c == '\'') {
            ++i;
            if (i < n && rules[i] == '\'') {  // '' is a literal apostrophe
                push('\'');
                ++i;
                continue;
            }
            // Inside quotes, operators, brackets and spaces are ordinary text and go into the
            // element.
            while (i < n && rules[i] != '\'') {
                UChar32 q = static_cast<UChar32>(rules[i]);
                if (q == '\\' && i + 1 < n && (rules[i + 1] == 'u' || rules[i + 1] == 'U')) {
                    size_t digits = rules[i + 1] == 'u' ? 4 : 8;
                    UChar32 v = 0;
                    size_t k = 0;
                    for (; k < digits && i + 2 + k < n; ++k) {
                        int h = hex_value(static_cast<UChar32>(rules[i + 2 + k]));
                        if (h < 0) break;
                        v = v * 16 + h;
                    }
                    if (k == digits && v <= 0x10FFFF) push(v);
                    i += 2 + k;
                    continue;
                }
                push(q);
                ++i;
            }
            if (i < n) ++i;
            continue;
        }
        if (c == '\\' && i + 1 < n) {
            push(static_cast<UChar32>(rules[i + 1]));
            i += 2;
            continue;
        }
        // Unquoted white space and format characters do not end an element: "a b" reads as "ab".
        if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || u_charType(c) == U_FORMAT_CHAR) {
            ++i;
            continue;
        }
        push(c);
        ++i;
    }
    // No operator follows the last element, so it is handled here.
    finish();
}

}  // namespace

// The caller owns the trie and frees it with icu_rules_base_free. NULL comes back only for a NULL
// collator or when the root cannot be allocated; later allocation failures just leave entries out.
icu_rules_node *icu_rules_create_from_collator(const UCollator *coll, bool case_insensitive,
                                               bool diacritic_insensitive) {
    if (!coll) return nullptr;
    icu_rules_node *root = icu_rules_node_create(256);
    if (!root) return nullptr;
    // The tailoring with its imports: this ICU data also carries the whole root order as rules,
    // which would relate every letter to its width and script variants and flood the sets.
    RulesBuilder builder(coll, root, case_insensitive);
    builder.parse(tailoring_rules(coll));
    if (diacritic_insensitive) {
        // Members of each class are filed under each other's keys, so a straight quote also finds
        // the curly ones. The counts passed below must match these arrays.
        static const UChar32 kDouble[] = {0x22, 0x201C, 0x201D, 0x201F, 0x2033};
        static const UChar32 kSingle[] = {0x27, 0x60, 0x2018, 0x2019, 0x201B, 0x2032};
        icu_rules_add_expansions(root, coll, kDouble, 5);
        icu_rules_add_expansions(root, coll, kSingle, 6);
    }
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2 *nfkd = unorm2_getNFKDInstance(&status);
    for (UChar32 c = 0xFF65; nfkd && c <= 0xFF9E; ++c) {
        if (ki::query::unit_decomposeable(static_cast<uint32_t>(c))) continue;
        UChar norm[8];
        // Cleared on every round, as a failure left from one character would make ICU refuse all
        // that follow.
        status = U_ZERO_ERROR;
        UChar src = static_cast<UChar>(c);
        int32_t n = unorm2_normalize(nfkd, &src, 1, norm, 8, &status);
        if (U_FAILURE(status) || n != 1) continue;
        std::vector<uint8_t> k1 = sort_key(coll, to_utf8(&c, 1));
        UChar32 folded = norm[0];
        std::vector<uint8_t> k2 = sort_key(coll, to_utf8(&folded, 1));
        // Both widths are related only when the collator already gives them one key, as it may for
        // U+FF76 and U+30AB. The four inserts that follow then reach one node and leave two items.
        if (k1.empty() || k1 != k2) continue;
        UChar32 pair[2] = {c, folded};
        icu_rules_add_expansions(root, coll, pair, 2);
    }
    return root;
}
