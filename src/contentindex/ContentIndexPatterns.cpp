// Term pattern matching in the burst trie: the byte-by-byte pattern walk (case pairs, skipped
// combining marks, ligature and quote equivalents), the wildcard and range walks, the search-item
// walk of localized patterns and the single-term tests. Every walk appends to the context's term
// buffer and restores it (and the cursor and node) before returning; the trie bounds its depth.
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "base/KILog.h"
#include "common/icu/ICUUtils.h"
#include "common/unicode/UnicodeConv.h"
#include "contentindex/ContentIndexLookupInternal.h"
#include "query/WildcardMatch.h"

using namespace bt_detail;

namespace ci_lookup {

namespace {

// ASCII characters that have equivalents: " ' A I O ` a i o s.
constexpr auto kExpansionsCheck = [] {
    std::array<uint8_t, 128> t{};
    for (char ch : {'"', '\'', 'A', 'I', 'O', '`', 'a', 'i', 'o', 's'}) t[uint8_t(ch)] = 1;
    return t;
}();

// An equivalent of pattern bytes key: the alternatives always tried and those tried only for a
// case-insensitive pattern; need: flags the row requires, forbid: flags that rule it out.
struct Equivalent {
    const char *key;
    uint32_t need, forbid;
    const char *alts[6];
    const char *altsC[4];
};
constexpr uint32_t C = kQNCaseInsensitive, D = kQNDiacriticInsensitive;
// Ä, Å, Ö and İ appear decomposed, as the index stores them.
const Equivalent kEquivalents[] = {
    {"\"", D, 0, {"\u201C", "\u201D", "\u201F", "\u2033"}, {}},
    {"'", D, 0, {"\u2018", "\u2019", "\u201B", "\u2032", "`"}, {}},
    {"`", D, 0, {"\u2018", "\u2019", "\u201B", "\u2032", "'"}, {}},
    {"AA", 0, 0, {"A\u030A"}, {}},
    {"AE", 0, 0, {"A\u0308", "\u00C6"}, {}},
    {"A\u030A", 0, 0, {"AA"}, {}},
    {"A\u0308", 0, 0, {"AE", "\u00C6"}, {}},
    {"IJ", 0, 0, {"\u0132"}, {}},
    {"OE", 0, 0, {"\u00D8", "O\u0308", "\u0152"}, {}},
    {"O\u0308", 0, 0, {"OE", "\u0152"}, {}},
    {"aa", 0, 0, {"a\u030A"}, {"A\u030A"}},
    {"ae", 0, 0, {"a\u0308", "\u00E6"}, {"A\u0308", "\u00C6"}},
    {"a\u030A", 0, 0, {"aa"}, {"AA"}},
    {"a\u0308", 0, 0, {"ae", "\u00E6"}, {"AE", "\u00C6"}},
    {"i", C, D, {"I\u0307"}, {}},
    {"i", C, 0, {"\u0131"}, {}},
    {"ij", 0, 0, {"\u0133"}, {"\u0132"}},
    {"oe", 0, 0, {"\u00F8", "o\u0308", "\u0153"}, {"\u00D8", "O\u0308", "\u0152"}},
    {"o\u0308", 0, 0, {"oe", "\u00F8", "\u0153"}, {"OE", "\u00D8", "\u0152"}},
    {"ss", 0, 0, {"\u00DF"}, {}},
    {"\u00C6", 0, 0, {"AE", "A\u0308"}, {}},
    {"\u00D8", 0, 0, {"OE", "O\u0308", "\u0152"}, {}},
    {"\u00DF", 0, 0, {"ss"}, {}},
    {"\u00E6", 0, 0, {"ae", "a\u0308"}, {"AE", "A\u0308"}},
    {"\u00F8", 0, 0, {"oe", "o\u0308", "\u0153"}, {"OE", "O\u0308", "\u0152"}},
    {"\u0132", 0, 0, {"IJ"}, {}},
    {"\u0133", 0, 0, {"ij"}, {"IJ"}},
    {"\u0152", 0, 0, {"OE", "O\u0308"}, {}},
    {"\u0153", 0, 0, {"oe", "o\u0308"}, {"OE", "O\u0308"}},
#define KI_SINGLE_QUOTES \
    { "\u2018", "\u2019", "\u201B", "\u2033", "\"" }
#define KI_DOUBLE_QUOTES \
    { "\u2018", "\u2019", "\u201B", "\u2032", "`", "'" }
    {"\u2018", D, 0, KI_SINGLE_QUOTES, {}},
    {"\u2019", D, 0, KI_SINGLE_QUOTES, {}},
    {"\u201B", D, 0, KI_SINGLE_QUOTES, {}},
    {"\u2032", D, 0, KI_SINGLE_QUOTES, {}},
    {"\u201B", D, 0, KI_DOUBLE_QUOTES, {}},
    {"\u201C", D, 0, KI_DOUBLE_QUOTES, {}},
    {"\u201D", D, 0, KI_DOUBLE_QUOTES, {}},
    {"\u2032", D, 0, KI_DOUBLE_QUOTES, {}},
#undef KI_SINGLE_QUOTES
#undef KI_DOUBLE_QUOTES
};

const uint8_t *B(const char *s) { return reinterpret_cast<const uint8_t *>(s); }

// The LEB128 number at p; more than five bytes is a failed check.
uint32_t leb128_at(const uint8_t *p, uint32_t avail, uint32_t *bytes) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < avail; ++i) {
        KI_CHECK(__FILE__, i < 5, "(b4 & 0x80) == 0");
        v |= uint32_t(p[i] & 0x7F) << (7 * i);
        if (!(p[i] & 0x80)) {
            if (bytes) *bytes = i + 1;
            return v;
        }
    }
    if (bytes) *bytes = avail;
    return v;
}

bool ends_with(const uint8_t *t, uint32_t n, const char *suffix) {
    const uint32_t k = uint32_t(std::strlen(suffix));
    return n >= k && std::memcmp(t + n - k, suffix, k) == 0;
}

uint32_t pattern_flags(const LookupContext *c) { return c->pattern->flags; }

void push_byte(LookupContext *c, uint8_t b) {
    c->term[c->termLen++] = b;
    c->term[c->termLen] = 0;
}
void pop_bytes(LookupContext *c, uint32_t to) {
    c->termLen = to;
    c->term[to] = 0;
}

// The term that ends at the current node, tested with the glob test (pattern walk, step 1).
void test_node_term(LookupContext *c) {
    if (c->termLen == 0) return;
    const uint32_t word = node_word(c->t, c->node);
    if (!word) return;
    const QueryNode *q = c->pattern;
    if (!termMatch(c->term, c->termLen, B(q->term), q->termLength, q->flags)) return;
    if (c->mode != kTermInfoTypeId)
        findAddFlatBucket(c, bt_decode(word), nullptr, 0, nullptr, 0);
    else
        findHandleMatch(c, word, 0, c->term, c->termLen, false);
}

// Follows one pattern byte (findMatchTermChar).
void findMatchTermChar(LookupContext *c, nextptr node, uint8_t b) {
    if (c->termLen >= kTrieMaxTermLength) return;
    const nextptr child = child_of(c->t, node, c->map[b]);
    if (child.kind == FLAT && !child.next) return;
    const uint32_t len = c->termLen;
    const uint8_t *cursor = c->cursor;
    push_byte(c, b);
    ++c->cursor;
    if (child.kind == FLAT) {
        findAddFlatBucket(c, child, nullptr, 0, nullptr, 0);
    } else {
        const nextptr saved = c->node;
        c->node = child;
        findMatchTerm(c, false);
        c->node = saved;
    }
    c->cursor = cursor;
    pop_bytes(c, len);
}

// Follows an equivalent: replacement walked from the current node in place of n pattern bytes.
void findMatchTermExpansion(LookupContext *c, uint32_t n, const uint8_t *replacement) {
    const uint32_t len = c->termLen;
    const uint8_t *cursor = c->cursor;
    const nextptr saved = c->node;
    nextptr node = c->node;
    bool whole = true;
    for (const uint8_t *r = replacement; *r; ++r) {
        if (c->termLen >= kTrieMaxTermLength) {
            whole = false;
            break;
        }
        const nextptr child = child_of(c->t, node, c->map[*r]);
        if (child.kind == FLAT && !child.next) {
            whole = false;
            break;
        }
        push_byte(c, *r);
        if (child.kind == FLAT) {
            findAddFlatBucket(c, child, nullptr, 0, nullptr, 0);
            whole = false;
            break;
        }
        node = child;
    }
    if (whole) {
        c->cursor += n;
        c->node = node;
        findMatchTerm(c, false);
    }
    c->cursor = cursor;
    c->node = saved;
    pop_bytes(c, len);
}

// Follows one combining mark of the index term that the pattern lacks.
void findMatchIgnoringDiacritics(LookupContext *c, nextptr node) {
    if (c->termLen + 2 > kTrieMaxTermLength) return;
    const uint32_t len = c->termLen;
    const nextptr saved = c->node;
    for (const MarkRange &m : kMarkRanges) {
        const nextptr lead = child_of(c->t, node, c->map[m.lead]);
        if (lead.kind == FLAT) {
            if (lead.next) {
                push_byte(c, m.lead);
                findAddFlatBucket(c, lead, nullptr, 0, nullptr, 0);
                pop_bytes(c, len);
            }
            continue;
        }
        for (uint32_t b = m.lo; b <= m.hi && !canceled(c); ++b) {
            const nextptr mark = child_of(c->t, lead, c->map[b]);
            if (mark.kind == FLAT && !mark.next) continue;
            push_byte(c, m.lead);
            push_byte(c, uint8_t(b));
            if (mark.kind == FLAT) {
                findAddFlatBucket(c, mark, nullptr, 0, nullptr, 0);
            } else {
                c->node = mark;
                findMatchTerm(c, false);
                c->node = saved;
            }
            pop_bytes(c, len);
        }
    }
}

// Tries every equivalent whose key stands at the cursor.
void follow_equivalents(LookupContext *c) {
    const uint32_t flags = pattern_flags(c);
    for (const Equivalent &e : kEquivalents) {
        if ((flags & e.need) != e.need || (flags & e.forbid)) continue;
        const size_t n = std::strlen(e.key);
        if (std::strncmp(reinterpret_cast<const char *>(c->cursor), e.key, n) != 0) continue;
        for (const char *alt : e.alts)
            if (alt) findMatchTermExpansion(c, uint32_t(n), B(alt));
        if (flags & kQNCaseInsensitive)
            for (const char *alt : e.altsC)
                if (alt) findMatchTermExpansion(c, uint32_t(n), B(alt));
    }
}

uint32_t utf8_length(uint8_t lead) {
    const uint8_t hi = lead >> 4;
    return hi < 8 ? 1 : hi < 12 ? 0 : hi < 14 ? 2 : hi == 14 ? 3 : 4;
}

// Decodes the character at p (n bytes); 0 for a malformed one.
uint32_t decode_char(const uint8_t *p, uint32_t n) {
    uint32_t v = p[0] & (0xFF >> (n + 1));
    for (uint32_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        v = (v << 6) | (p[i] & 0x3F);
    }
    return v;
}

void _findMatchTermWildcard(LookupContext *c, nextptr child, uint8_t b, bool testNodes) {
    KI_CHECK(__FILE__, c->termLen + 1 < kTrieKeyBuffer, "max depth exceeded",
             "max depth exceeded: %d", int(c->termLen));
    const uint32_t len = c->termLen;
    push_byte(c, c->unmap[b]);
    if (child.kind == FLAT) {
        if (child.next) findAddFlatBucket(c, child, nullptr, 0, nullptr, 0);
    } else {
        const nextptr saved = c->node;
        c->node = child;
        if (testNodes)
            findMatchTermWildcard(c, child, 0, true);
        else
            findMatchTerm(c, false);
        c->node = saved;
    }
    pop_bytes(c, len);
}

// Calls visit(child, mapped byte) for every child of node from byte first on, in byte order.
template <class Visit>
void for_children(LookupContext *c, nextptr node, uint32_t first, Visit &&visit) {
    // A node is resolved again after each visit only: the arena may move under a visit.
    if (node.kind == FAT) {
        const uint32_t *fat = fat_node(c->t, node.next);
        for (uint32_t b = first; b < 256 && !canceled(c); ++b) {
            const uint32_t v = fat[1 + b];
            if (!v) continue;
            visit(bt_decode(v), uint8_t(b));
            fat = fat_node(c->t, node.next);
        }
        return;
    }
    KI_CHECK(__FILE__, node.kind == COMPACT && node.next != 0, "0");
    const uint8_t *cn = compact_node(c->t, node.next);
    const uint32_t count = cn[36];
    uint32_t bitmap[8];
    std::memcpy(bitmap, cn + 4, sizeof bitmap);
    // Children are stored in byte order: the set bits below first only count slots.
    uint32_t k = 0;
    for (uint32_t w = 0; w < 8 && k < count && !canceled(c); ++w) {
        for (uint32_t bits = bitmap[w]; bits && k < count && !canceled(c); bits &= bits - 1) {
            const uint32_t b = w * 32 + uint32_t(__builtin_ctz(bits));
            const uint32_t v = compact_child(cn, k++);
            if (b < first) continue;
            visit(bt_decode(v), uint8_t(b));
            cn = compact_node(c->t, node.next);
        }
    }
}

// Compares a with b byte by byte as strings: <0, 0, >0.
int compare_bytes(const uint8_t *a, uint32_t an, const uint8_t *b, uint32_t bn) {
    const uint32_t n = an < bn ? an : bn;
    const int r = std::memcmp(a, b, n);
    if (r) return r;
    return an < bn ? -1 : an > bn ? 1 : 0;
}

void _findMatchRangeChars(LookupContext *c, nextptr child, uint8_t b) {
    if (c->termLen >= kTrieMaxTermLength) return;
    const QueryNode *q = c->pattern;
    const uint8_t *lo = B(q->term);
    const uint8_t *hi = B(q->upperTerm);
    const uint32_t loLen = uint32_t(std::strlen(q->term));
    const uint32_t hiLen = uint32_t(std::strlen(q->upperTerm));
    const uint32_t len = c->termLen;
    push_byte(c, c->unmap[b]);
    const uint8_t *t = c->term;
    const uint32_t n = c->termLen;
    bool pruned = false;
    for (uint32_t i = 0; i < n && i < loLen; ++i) {
        if (t[i] != lo[i]) {
            pruned = t[i] < lo[i];
            break;
        }
    }
    if (!pruned) {
        uint32_t i = 0;
        for (; i < n && i < hiLen; ++i)
            if (t[i] != hi[i]) break;
        if (i < n && i < hiLen)
            pruned = t[i] > hi[i];
        else
            pruned = n > hiLen;
    }
    if (!pruned) {
        if (child.kind == FLAT) {
            if (child.next) findAddFlatBucket(c, child, nullptr, 0, nullptr, 0);
        } else {
            const uint32_t word = node_word(c->t, child);
            if (word) {
                const int a = compare_bytes(t, n, lo, loLen);
                const int z = compare_bytes(t, n, hi, hiLen);
                const bool in = (a > 0 || (a == 0 && (q->flags & kQNLowerInclusive))) &&
                                (z < 0 || (z == 0 && (q->flags & kQNUpperInclusive)));
                if (in) {
                    if (c->mode != kTermInfoTypeId) {
                        findAddFlatBucket(c, bt_decode(word), nullptr, 0, nullptr, 0);
                    } else {
                        const nextptr saved = c->node;
                        c->node = child;
                        _findTermIDsContextMatchPatterns(c, word, 0);
                        c->node = saved;
                    }
                }
            }
            findMatchRangeChars(c, child);
        }
    }
    pop_bytes(c, len);
}

// ---- Search-item walk of a pattern with a localized search context ----

// A walk's term bytes: short ones are kept inline, and the bytes are always NUL-terminated.
using TermBytes = std::basic_string<uint8_t>;

struct Position {
    nextptr node;
    TermBytes prefix;
};
using LevelList = std::vector<Position>;

// How a search-item walk of s relates to what the pattern accepts: nothing known, s spelled
// exactly inside an item (a page reached within s goes on with the rest of s), or s spelled
// exactly as a whole item (a page reached at its end goes on with the next item).
enum class Spelled { kOpen, kInside, kItem };

// Walks s from position p: a complete walk to an inner node goes to next, a flat page reached is
// collected with the bytes consumed and, when known, the bytes the walk goes on with. The first
// `done` bytes of s may be walked already, to the inner node from.
void trie_resolve_sub_string(LookupContext *c, const Position &p, const uint8_t *s, uint32_t n,
                             LevelList *next, Spelled spelled, nextptr from, uint32_t done) {
    if (p.prefix.size() + n > kTrieMaxTermLength) return;
    nextptr out{};
    uint32_t walked = _trie_resolve_string(c, from, s + done, n - done, &out);
    if (walked) walked += done;
    if (walked == 0 && n != 0) return;
    if (walked < n || (n != 0 && out.kind == FLAT)) {
        const uint32_t used = walked < n ? walked : n;
        Follows follows, plain;
        if (c->exactWalk && spelled != Spelled::kOpen) {
            // Where marks may stand between characters, only the rest of the character is known,
            // but ASCII text holds no marks: an entry's ASCII bytes spell s and what follows.
            uint32_t k = walked;
            for (; k < n && (!c->marksBetween || (s[k] & 0xC0) == 0x80); ++k) follows.push(s[k]);
            if (k == n && spelled == Spelled::kItem) follows.append(c->itemFollows);
            if (c->marksBetween) {
                for (k = walked; k < n; ++k) plain.push(s[k]);
                if (spelled == Spelled::kItem) plain.append(c->itemPlain);
            }
        }
        findAddFlatBucket(c, out, p.prefix.data(), uint32_t(p.prefix.size()), s, used, &follows,
                          c->marksBetween ? &plain : &follows);
        return;
    }
    Position q{out, p.prefix};
    q.prefix.insert(q.prefix.end(), s, s + n);
    next->push_back(std::move(q));
}
void trie_resolve_sub_string(LookupContext *c, const Position &p, const uint8_t *s, uint32_t n,
                             LevelList *next, Spelled spelled = Spelled::kOpen) {
    trie_resolve_sub_string(c, p, s, n, next, spelled, p.node, 0);
}

// The same with one optional combining mark after each character of s.
void _trie_resolve_sub_string_ignore_diacritics(LookupContext *c, const Position &p,
                                                const uint8_t *s, uint32_t n, LevelList *next) {
    if (n == 0) {
        next->push_back(p);
        return;
    }
    uint32_t k = utf8_length(s[0]);
    if (k == 0 || k > n) k = 1;
    LevelList one;
    trie_resolve_sub_string(c, p, s, k, &one, Spelled::kInside);
    for (const Position &q : one) {
        _trie_resolve_sub_string_ignore_diacritics(c, q, s + k, n - k, next);
        if (k == n) continue;
        for (const MarkRange &m : kMarkRanges) {
            const nextptr lead = child_of(c->t, q.node, c->map[m.lead]);
            if (lead.kind == FLAT) {
                if (lead.next) {
                    const uint8_t l = m.lead;
                    findAddFlatBucket(c, lead, q.prefix.data(), uint32_t(q.prefix.size()), &l, 1);
                }
                continue;
            }
            for (uint32_t b = m.lo; b <= m.hi; ++b) {
                const uint8_t mark[2] = {m.lead, uint8_t(b)};
                LevelList after;
                trie_resolve_sub_string(c, q, mark, 2, &after);
                for (const Position &r : after)
                    _trie_resolve_sub_string_ignore_diacritics(c, r, s + k, n - k, next);
            }
        }
    }
}

// Whether the first `lead` bytes of an n-byte mark lead from p to a flat page. It is collected
// once for every mark that begins so: an entry there goes on with any character beginning with
// those bytes (continuation bytes to the character's end), then with what follows the marks item.
bool mark_page_within(LookupContext *c, const Position &p, const uint8_t *mark, uint32_t lead,
                      uint32_t n) {
    if (p.prefix.size() + n > kTrieMaxTermLength) return false;
    nextptr out{};
    if (_trie_resolve_string(c, p.node, mark, lead, &out) != lead || out.kind != FLAT) return false;
    if (!out.next) return true;
    Follows follows, plain;
    if (c->exactWalk) {
        for (uint32_t k = lead; k < n; ++k) {
            ByteSet any;
            for (uint32_t b = 0x80; b <= 0xBF; ++b) any.add(uint8_t(b));
            if (follows.depth < kFollowDepth) follows.at[follows.depth++] = any;
        }
        follows.append(c->itemFollows);
        // ASCII text right after the character holds no more marks: it spells what follows.
        plain = c->itemPlain;
        plain.from = n - lead;
    }
    findAddFlatBucket(c, out, p.prefix.data(), uint32_t(p.prefix.size()), mark, lead, &follows,
                      &plain);
    return true;
}

// Extends list in place by every child path that spells one combining mark.
void extend_by_marks(LookupContext *c, LevelList *list) {
    static const uint8_t kMarks[][3] = {{0xE3, 0x82, 0x99}, {0xE3, 0x82, 0x9A}, {0xE3, 0x82, 0x9B},
                                        {0xE3, 0x82, 0x9C}, {0xEF, 0xBE, 0x9E}, {0xEF, 0xBE, 0x9F}};
    for (size_t i = 0; i < list->size() && !canceled(c); ++i) {
        LevelList found;
        const Position &p = (*list)[i];  // the list grows only after p's marks are walked
        for (const MarkRange &m : kMarkRanges) {
            const nextptr lead = child_of(c->t, p.node, c->map[m.lead]);
            if (lead.kind == FLAT) {
                if (lead.next) mark_page_within(c, p, &m.lead, 1, 2);
                continue;
            }
            for (uint32_t b = m.lo; b <= m.hi; ++b) {
                const uint8_t mark[2] = {m.lead, uint8_t(b)};
                trie_resolve_sub_string(c, p, mark, 2, &found, Spelled::kItem, lead, 1);
            }
        }
        for (const auto &mark : kMarks) {
            if (mark_page_within(c, p, mark, 1, 3) || mark_page_within(c, p, mark, 2, 3)) continue;
            trie_resolve_sub_string(c, p, mark, 3, &found, Spelled::kItem);
        }
        for (Position &q : found) list->push_back(std::move(q));
    }
}

// Runs walk with the context's term and node set to the frontier position p, then restores them.
template <class Walk>
void walk_at(LookupContext *c, const Position &p, Walk &&walk) {
    const uint32_t len = c->termLen;
    std::memcpy(c->term, p.prefix.data(), p.prefix.size());
    c->termLen = uint32_t(p.prefix.size());
    c->term[c->termLen] = 0;
    const nextptr saved = c->node;
    c->node = p.node;
    walk();
    c->node = saved;
    pop_bytes(c, len);
}

void walk_subtree_from(LookupContext *c, const Position &p) {
    walk_at(c, p, [&] { findMatchTermWildcard(c, p.node, 0, true); });
}

// Walks every term below the children of the inner node, where the current term ends, whose
// (unmapped) byte passes keep: a test that takes terms going on past the text it spelled takes
// them wherever the trie keeps them, so they are tested here as a flat page holding them would
// have them tested.
template <class Keep>
void walk_continuations(LookupContext *c, nextptr node, Keep &&keep) {
    if (node.kind == FLAT) return;
    for_children(c, node, 0, [&](nextptr child, uint8_t b) {
        if (keep(c->unmap[b])) _findMatchTermWildcard(c, child, b, true);
    });
}

// The terms below a final frontier position that go on past a word end (a word-based context).
void walk_word_continuations(LookupContext *c, const Position &p) {
    if (p.prefix.empty()) return;
    const uint8_t last = p.prefix.back();
    walk_at(c, p, [&] {
        walk_continuations(c, p.node, [last](uint8_t b) { return word_may_end_between(last, b); });
    });
}

// Whether the continuation walk from p passes through q (an equal q counts once, for the
// earlier of the two).
bool continues_past_word_end(const Position &p, const Position &q, bool earlier) {
    const size_t n = p.prefix.size();
    if (n == 0 || p.node.kind == FLAT || q.prefix.size() < n ||
        !std::equal(p.prefix.begin(), p.prefix.end(), q.prefix.begin()))
        return false;
    if (q.prefix.size() == n) return earlier;
    return word_may_end_between(p.prefix.back(), q.prefix[n]);
}

// The final test of a frontier position.
void test_position(LookupContext *c, const Position &p) {
    const uint32_t word = node_word(c->t, p.node);
    if (!word) return;
    if (c->mode != kTermInfoTypeId) {
        findAddFlatBucket(c, bt_decode(word), p.prefix.data(), uint32_t(p.prefix.size()), nullptr,
                          0);
        return;
    }
    if (p.prefix.empty()) return;
    const QueryNode *q = c->pattern;
    const uint8_t *term = p.prefix.c_str();
    const uint32_t n = uint32_t(p.prefix.size());
    const bool plain = !(q->flags & (kQNPositions2 | kQNSingleTerm | kQNPositions));
    const uint8_t *text = termFieldMatch(q->propertyId, term, n, plain, q->flags & kQNFullValue,
                                         q->flags & kQNAltSuffix);
    if (!text) return;
    if (!icu_search_context_match(q->icu, reinterpret_cast<const char *>(text))) return;
    findHandleMatch(c, word, 0, term, n, true);
}

// Whether the search-item walk spells, byte by byte, every text the context accepts through its
// literals and lists: a list whose own pattern text is none of its alternatives is matched on
// that text as well, which the walk never follows.
bool spelled_by_walk(const icu_search_context *icu, uint32_t items) {
    for (uint32_t i = 0; i < items; ++i) {
        const void *str = nullptr;
        uint32_t count = 0;
        const char *source = nullptr;
        const int kind = icu_search_context_item_get_info(icu, i, &str, &count, &source);
        if ((kind == 4 || kind == 5) && source) return false;
    }
    return true;
}

// Appends to *out what every text item i accepts spells, byte position by byte position (an
// alternative's bytes at each position): false when the item's texts are not all of one length,
// or it is a star, marks or empty, and nothing after it is known.
bool spell_item(const icu_search_context *icu, uint32_t i, Follows *out) {
    const void *str = nullptr;
    uint32_t count = 0;
    const char *source = nullptr;
    const int kind = icu_search_context_item_get_info(icu, i, &str, &count, &source);
    if (kind == 3) {
        const auto *s = static_cast<const uint8_t *>(str);
        if (!s || !s[0]) return false;
        for (; *s; ++s) out->push(*s);
        return true;
    }
    if ((kind != 4 && kind != 5) || count == 0) return false;
    auto *const *alts = static_cast<uint8_t *const *>(str);
    const uint32_t len = alts[0][0];
    for (uint32_t k = 0; k < count; ++k)
        if (alts[k][0] != len) return false;
    if (len == 0) return false;
    Follows item;
    for (uint32_t j = 0; j < len && j < kFollowDepth; ++j) {
        for (uint32_t k = 0; k < count; ++k) item.at[j].add(alts[k][1 + j]);
        item.depth = j + 1;
    }
    out->append(item);
    return true;
}

}  // namespace

const ByteSet &mark_lead_bytes() {
    // A two-byte lead is taken when a value it decodes to with its continuation byte is a mark,
    // as the search's matcher decodes text (overlong forms included); every longer lead is taken.
    static const ByteSet leads = [] {
        ByteSet s;
        for (uint32_t lead = 0xC0; lead <= 0xDF; ++lead)
            for (uint32_t v = 0; v < 64; ++v)
                if (ki::query::icu_is_combining_mark(UChar32((lead & 0x1F) << 6 | v))) {
                    s.add(uint8_t(lead));
                    break;
                }
        for (uint32_t lead = 0xE0; lead <= 0xF4; ++lead) s.add(uint8_t(lead));
        return s;
    }();
    return leads;
}

uint32_t other_char_forms(const uint8_t *p, uint32_t n, bool caseInsensitive, CharForm *out) {
    static constexpr uint8_t kKelvin[] = {0xE2, 0x84, 0xAA}, kLongS[] = {0xC5, 0xBF};
    uint8_t base = 0;
    if (n == 1 && p[0] >= 0x21 && p[0] <= 0x7E) {
        base = p[0];
    } else if (n == 3 && p[0] == 0xEF && (p[1] == 0xBC || p[1] == 0xBD) && (p[2] & 0xC0) == 0x80) {
        const uint32_t ch = decode_char(p, 3);
        if (ch >= 0xFF01 && ch <= 0xFF5E) base = uint8_t(ch - 0xFEE0);
    } else if (caseInsensitive && n == 3 && std::memcmp(p, kKelvin, 3) == 0) {
        base = 'k';
    } else if (caseInsensitive && n == 2 && std::memcmp(p, kLongS, 2) == 0) {
        base = 's';
    }
    if (!base) return 0;
    CharForm all[2 * kMaxCharForms];
    uint32_t count = 0;
    auto add = [&](const uint8_t *bytes, uint8_t len) {
        CharForm &f = all[count++];
        f = {};
        std::memcpy(f.bytes, bytes, len);
        f.len = len;
    };
    auto add_ascii = [&](uint8_t a) {
        add(&a, 1);
        const uint32_t wide = 0xFEE0 + a;
        const uint8_t w[3] = {0xEF, uint8_t(0x80 | ((wide >> 6) & 0x3F)),
                              uint8_t(0x80 | (wide & 0x3F))};
        add(w, 3);
    };
    const uint8_t lower = base >= 'A' && base <= 'Z' ? uint8_t(base + 32) : base;
    if (caseInsensitive && lower >= 'a' && lower <= 'z') {
        add_ascii(lower);
        add_ascii(uint8_t(lower - 32));
        if (lower == 'k') add(kKelvin, 3);
        if (lower == 's') add(kLongS, 2);
    } else {
        add_ascii(base);
    }
    uint32_t k = 0;
    for (uint32_t i = 0; i < count; ++i)
        if (all[i].len != n || std::memcmp(all[i].bytes, p, n) != 0) out[k++] = all[i];
    return k;
}

namespace {

// Follows the other forms of the n-byte pattern character at the cursor in its place; false when
// it has none.
bool follow_other_forms(LookupContext *c, uint32_t n) {
    CharForm forms[kMaxCharForms];
    const uint32_t k = other_char_forms(c->cursor, n, pattern_flags(c) & kQNCaseInsensitive, forms);
    for (uint32_t i = 0; i < k; ++i) findMatchTermExpansion(c, n, forms[i].bytes);
    return k != 0;
}

}  // namespace

void find_search_items(LookupContext *c) {
    const QueryNode *q = c->pattern;
    LevelList frontier;
    if (q->propertyId < 7) {
        frontier.push_back({c->node, {}});
    } else if (q->term[0] == 1) {
        const uint8_t *s = B(q->term);
        const uint32_t avail = uint32_t(std::strlen(q->term));
        uint32_t n = 1, bytes = 0;
        if (avail > 1) {
            const uint32_t field = leb128_at(s + 1, avail - 1, &bytes);
            n += bytes;
            if (field == 2 && n < avail) {
                leb128_at(s + n, avail - n, &bytes);
                n += bytes;
            }
        }
        if (n <= avail) {
            nextptr out{};
            const uint32_t walked = _trie_resolve_string(c, c->node, s, n, &out);
            if (walked && walked < n)
                findAddFlatBucket(c, out, s, walked, nullptr, 0);
            else if (walked == n && out.kind != FLAT)
                frontier.push_back({out, TermBytes(s, s + n)});
            else if (walked == n && out.next)
                findAddFlatBucket(c, out, s, n, nullptr, 0);
        }
    }
    const uint32_t items = icu_search_context_item_get_item_count(q->icu);
    c->exactWalk = spelled_by_walk(q->icu, items);
    // Marks may stand before any character of a diacritic-insensitive pattern.
    c->marksBetween = (q->flags & kQNDiacriticInsensitive) || q->icu->diacritic_insensitive;
    // Each item's kind and what it spells, for what follows every item before it.
    struct ItemSpell {
        int kind;
        bool spelled;
        Follows bytes;
    };
    std::vector<ItemSpell> spells(items);
    for (uint32_t k = 0; k < items; ++k) {
        spells[k].kind = icu_search_context_item_get_info(q->icu, k, nullptr, nullptr, nullptr);
        spells[k].spelled = spell_item(q->icu, k, &spells[k].bytes);
    }
    int lastKind = -1;
    for (uint32_t i = 0; i < items && !frontier.empty() && !canceled(c); ++i) {
        c->itemFollows = c->itemPlain = {};
        if (!c->marksBetween) {
            for (uint32_t k = i + 1; k < items && c->itemFollows.depth < kFollowDepth; ++k) {
                if (!spells[k].spelled) break;
                c->itemFollows.append(spells[k].bytes);
            }
        } else {
            // Marks may come first, and a marks item takes nothing else: the next byte is the
            // first of the next other item, or the first of a mark.
            uint32_t k = i + 1;
            while (k < items && spells[k].kind == 2) ++k;
            if (k < items && spells[k].spelled && spells[k].bytes.depth) {
                c->itemFollows.at[0] = spells[k].bytes.at[0];
                c->itemFollows.at[0].merge(mark_lead_bytes());
                c->itemFollows.depth = 1;
            }
            // ASCII text passes every marks item empty.
            for (k = i + 1; k < items && c->itemPlain.depth < kFollowDepth; ++k) {
                if (spells[k].kind == 2) continue;
                if (!spells[k].spelled) break;
                c->itemPlain.append(spells[k].bytes);
            }
        }
        const void *str = nullptr;
        uint32_t count = 0;
        const char *source = nullptr;
        const int kind = icu_search_context_item_get_info(q->icu, i, &str, &count, &source);
        KI_CHECK(__FILE__, kind != 0, "kSearchItemTypeInvalid!=item_type");
        lastKind = kind;
        LevelList next;
        switch (kind) {
            case 1:
                for (const Position &p : frontier) walk_subtree_from(c, p);
                break;
            case 2:
                extend_by_marks(c, &frontier);
                next = std::move(frontier);
                break;
            case 3: {
                const auto *s = static_cast<const uint8_t *>(str);
                const uint32_t n = uint32_t(std::strlen(static_cast<const char *>(str)));
                for (const Position &p : frontier)
                    trie_resolve_sub_string(c, p, s, n, &next, Spelled::kItem);
                break;
            }
            case 4:
            case 5: {
                auto *const *alts = static_cast<uint8_t *const *>(str);
                for (const Position &p : frontier)
                    for (uint32_t k = 0; k < count; ++k) {
                        const uint8_t *a = alts[k] + 1;
                        const uint32_t n = alts[k][0];
                        const bool several = n > utf8_length(a[0]);
                        if (kind == 4 && (q->flags & kQNDiacriticInsensitive) && several)
                            _trie_resolve_sub_string_ignore_diacritics(c, p, a, n, &next);
                        else
                            trie_resolve_sub_string(c, p, a, n, &next, Spelled::kItem);
                    }
                break;
            }
            default:
                break;
        }
        frontier = std::move(next);
    }
    c->exactWalk = c->marksBetween = false;
    c->itemFollows = c->itemPlain = {};
    if (canceled(c)) return;
    LevelList suffixes;
    if (!frontier.empty() && lastKind != 1) {
        const bool alt = q->flags & kQNAltSuffix;
        const uint32_t p = q->propertyId;
        const bool positions = q->flags & (kQNPositions | kQNPositions2);
        const char *s1 = nullptr, *s2 = nullptr;
        if (alt && p == 0) s1 = "\x01";
        if (alt && p == 1) s1 = "\x01\x04", s2 = "\x01\x04\x03";
        if (alt && p == 5) s1 = "\x01\x05", s2 = "\x01\x05\x03";
        if (!alt && p == 0 && !positions) s1 = "\x01\x02";
        if (!alt && p == 1) s1 = "\x01\x01", s2 = "\x01\x01\x03";
        if (!alt && p > 6 && p != kQNAnyProperty) s1 = "\x01\x03";
        for (const Position &pos : frontier)
            for (const char *s : {s1, s2})
                if (s) trie_resolve_sub_string(c, pos, B(s), uint32_t(std::strlen(s)), &suffixes);
    }
    // A word-based context takes terms past a word end below a final position; a position that
    // such a walk from another one passes through is met by that walk alone.
    const bool continuations = lastKind != 1 && q->icu->word && !(q->flags & kQNAltSuffix);
    std::vector<bool> covered(frontier.size());
    for (size_t j = 0; continuations && j < frontier.size(); ++j)
        for (size_t i = 0; i < frontier.size() && !covered[j]; ++i)
            covered[j] = i != j && continues_past_word_end(frontier[i], frontier[j], i < j);
    for (size_t j = 0; j < frontier.size(); ++j)
        if (!covered[j]) test_position(c, frontier[j]);
    for (const Position &p : suffixes) test_position(c, p);
    for (size_t j = 0; continuations && j < frontier.size(); ++j)
        if (!covered[j]) walk_word_continuations(c, frontier[j]);
}

void findMatchTerm(LookupContext *c, bool escaped) {
    if (canceled(c)) return;
    if (!escaped) test_node_term(c);
    const nextptr node = c->node;
    const uint8_t b = c->cursor[0];
    const uint32_t flags = pattern_flags(c);
    if (b >= 0x80 && b < 0xC0) {
        findMatchTermChar(c, node, b);
        return;
    }
    if (b >= 0xC0) {
        uint32_t n = utf8_length(b);
        for (uint32_t i = 1; i < n; ++i)
            if (!c->cursor[i]) n = i;
        const uint32_t ch = decode_char(c->cursor, n);
        if (flags & kQNDiacriticInsensitive) {
            const uint8_t *cursor = c->cursor;
            if (ch >= 0x300 && ch <= 0x36F) c->cursor += n;
            findMatchIgnoringDiacritics(c, node);
            c->cursor = cursor;
        }
        // The glob test takes either case for the other, so an upper-case character follows
        // its lower case too.
        if (!follow_other_forms(c, n) && (flags & kQNCaseInsensitive) && ch && ch < 0xFFFF) {
            const uint16_t mapped = map_case(uint16_t(ch));
            if (mapped != ch) {
                uint8_t out[16];
                size_t written = 0;
                if (utf8_encodestr(&mapped, 2, out, &written, sizeof(out), '/', UTF_DECOMPOSED) ==
                    0) {
                    out[written] = 0;
                    findMatchTermExpansion(c, n, out);
                }
            }
        }
        findMatchTermChar(c, node, b);
        follow_equivalents(c);
        return;
    }
    if (b == 0) {
        // The glob test ends a term's text at 0x01, where its field suffix starts.
        if (c->termLen) walk_continuations(c, node, [](uint8_t next) { return next == 0x01; });
        return;
    }
    if (!escaped) {
        if (b == '\\' && c->cursor[1] != 0) {
            ++c->cursor;
            findMatchTerm(c, true);
            --c->cursor;
            return;
        }
        if (b == '*') {
            findMatchTermWildcard(c, node, 0, c->cursor[1] == 0);
            return;
        }
    }
    if (flags & kQNDiacriticInsensitive) findMatchIgnoringDiacritics(c, node);
    findMatchTermChar(c, node, b);
    follow_other_forms(c, 1);
    if (kExpansionsCheck[b]) follow_equivalents(c);
}

void findMatchTermWildcard(LookupContext *c, nextptr node, uint32_t firstByte, bool testNodes) {
    if (canceled(c)) return;
    if (testNodes && c->termLen) {
        const uint32_t word = node_word(c->t, node);
        if (word && c->mode != kTermInfoTypeId) {
            findAddFlatBucket(c, bt_decode(word), nullptr, 0, nullptr, 0);
        } else if (word) {
            const nextptr saved = c->node;
            c->node = node;
            _findTermIDsContextMatchPatterns(c, word, 0);
            c->node = saved;
        }
    }
    for_children(c, node, firstByte,
                 [&](nextptr child, uint8_t b) { _findMatchTermWildcard(c, child, b, testNodes); });
}

void findMatchRangeChars(LookupContext *c, nextptr node) {
    if (canceled(c)) return;
    for_children(c, node, 0, [&](nextptr child, uint8_t b) { _findMatchRangeChars(c, child, b); });
}

void _findTermIDsContextMatchPatterns(LookupContext *c, uint64_t value, uint64_t positions) {
    const QueryNode *q = c->pattern;
    const uint8_t *term = c->term;
    const uint32_t len = c->termLen;
    if ((q->flags & kQNPathKindMask) || len == 0 || !q->term) return;
    bool accepted = false;
    if (q->flags & kQNRange) {
        const uint8_t *lo = B(q->term);
        if (term[0] != lo[0] || (lo[0] != 2 && lo[0] != 3) || !q->upperTerm) return;
        const uint8_t *hi = B(q->upperTerm);
        const int a = compare_bytes(term + 1, len - 1, lo + 1, uint32_t(std::strlen(q->term)) - 1);
        const int z =
            compare_bytes(term + 1, len - 1, hi + 1, uint32_t(std::strlen(q->upperTerm)) - 1);
        accepted = (a > 0 || (a == 0 && (q->flags & kQNLowerInclusive))) &&
                   (z < 0 || (z == 0 && (q->flags & kQNUpperInclusive)));
    } else if (!std::strcmp(q->term, "*") && !(q->flags & kQNRegex)) {
        const bool plain = !(q->flags & (kQNPositions2 | kQNSingleTerm | kQNPositions));
        accepted = termFieldMatch(q->propertyId, term, len, plain, q->flags & kQNFullValue,
                                  q->flags & kQNAltSuffix) != nullptr;
    } else if (q->icu && !q->regex) {
        const bool plain = !(q->flags & (kQNPositions2 | kQNSingleTerm | kQNPositions));
        const uint8_t *text = termFieldMatch(q->propertyId, term, len, plain,
                                             q->flags & kQNFullValue, q->flags & kQNAltSuffix);
        if (text && icu_search_context_match(q->icu, reinterpret_cast<const char *>(text)))
            findHandleMatch(c, value, positions, term, len, true);
        return;
    } else if (!q->regex) {
        if (q->propertyId == 1 && termPropertyID(term, len) != 1) return;
        accepted = termMatch(term, len, B(q->term), q->termLength, q->flags);
    } else {
        const uint8_t *text = term;
        uint32_t n = len;
        uint32_t prop;
        if (term[0] == 1 && len > 1) {
            const uint32_t at = term[1] == 2 ? 2 : 1;
            uint32_t bytes = 0;
            prop = leb128_at(term + at, len - at, &bytes);
            text = term + at + bytes;
            n = len - at - bytes;
        } else {
            prop = termPropertyID(term, len);
        }
        if (prop != q->propertyId) return;
        while (n && (text[n - 1] == 0x01 || text[n - 1] == 0x03)) --n;
        if (n == 0 || text[n - 1] <= 5) return;
        if (!icu_regex_find(q->regex, reinterpret_cast<const char *>(text), int32_t(n), 0)) return;
        findHandleMatch(c, value, positions, term, len, true);
        return;
    }
    if (accepted && !(q->flags & kQNRegex)) findHandleMatch(c, value, positions, term, len, false);
}

uint32_t _trie_resolve_string(LookupContext *c, nextptr node, const uint8_t *s, uint32_t n,
                              nextptr *out) {
    *out = node;
    if (n < 1) return 0;
    nextptr at = node;
    for (uint32_t i = 0; i < n; ++i) {
        const nextptr child = child_of(c->t, at, c->map[s[i]]);
        if (child.kind == FLAT && !child.next) return 0;
        if (child.kind == FLAT) {
            *out = child;
            return i + 1 < n ? i + 1 : n;
        }
        at = child;
    }
    *out = at;
    return n;
}

}  // namespace ci_lookup

using ci_lookup::leb128_at;

bool termMatch(const uint8_t *term, uint32_t length, const uint8_t *pattern, uint32_t patternLength,
               uint32_t flags) {
    if (length == 0 || patternLength == 0) return false;
    const uint32_t mflags = flags & (kMatchCaseInsensitive | kMatchDiacriticInsensitive);
    if (pattern[0] > 4) {
        if (pattern[0] == '*' && termPropertyID(term, length) == 2) return false;
        return matche(reinterpret_cast<const char *>(pattern), reinterpret_cast<const char *>(term),
                      mflags) != 0;
    }
    if (length < 2 || patternLength < 2 || term[0] != pattern[0] || term[1] != pattern[1])
        return false;
    uint32_t k = 2;
    if (pattern[1] == 2) {
        if (length < 3 || patternLength < 3 || term[2] != pattern[2]) return false;
        k = 3;
    }
    for (uint32_t more = 0; more < 4 && (pattern[k - 1] & 0x80); ++more, ++k)
        if (k >= length || k >= patternLength || term[k] != pattern[k]) return false;
    return matche(reinterpret_cast<const char *>(pattern + k),
                  reinterpret_cast<const char *>(term + k), mflags) != 0;
}

uint32_t termPropertyID(const uint8_t *term, uint32_t length) {
    if (length < 2) return 0;
    if (term[0] <= 3) return leb128_at(term + 1, length - 1, nullptr);
    if (term[length - 1] & 0x80) return 0;
    uint32_t i = length - 2;
    if (length >= 3 && term[length - 2] == 0x01 && term[length - 1] == 0x03) i = length - 3;
    const uint32_t limit = length >= 6 ? length - 6 : 1;
    while (i > limit && (term[i] & 0x80)) --i;
    if (i < 1 || term[i] != 0x01) return 0;
    return leb128_at(term + i + 1, length - i - 1, nullptr);
}

bool termFieldPasses(const QueryNode &q, uint32_t prop) {
    return q.propertyId == kQNAnyProperty || prop == q.propertyId ||
           (q.propertyId == 0 && prop == 2 && !(q.flags & (kQNPositions | kQNPositions2)));
}

const uint8_t *termFieldMatch(uint32_t p, const uint8_t *term, uint32_t length, bool plainOnly,
                              bool fullValue, bool altSuffix) {
    if (length == 0) return nullptr;
    using ci_lookup::ends_with;
    switch (p) {
        case 5:
            return altSuffix && (ends_with(term, length, "\x01\x05") ||
                                 ends_with(term, length, "\x01\x05\x03"))
                       ? term
                       : nullptr;
        case 1: {
            if (term[0] < 4) return nullptr;
            const char *a = altSuffix ? "\x01\x04" : "\x01\x01";
            const char *b = altSuffix ? "\x01\x04\x03" : "\x01\x01\x03";
            return ends_with(term, length, a) || ends_with(term, length, b) ? term : nullptr;
        }
        case 0:
            if (term[0] < 4) return nullptr;
            if (altSuffix)
                return term[length - 1] == 0x01 && (length < 2 || term[length - 2] != 0x01)
                           ? term
                           : nullptr;
            return term[length - 1] >= 6 || (plainOnly && ends_with(term, length, "\x01\x02"))
                       ? term
                       : nullptr;
        default: {
            if (term[0] != 1 || length < 2) return nullptr;
            const uint32_t at = fullValue ? 2 : 1;
            if (fullValue != (term[1] == 2) || length <= at) return nullptr;
            uint32_t bytes = 0;
            const uint32_t field = leb128_at(term + at, length - at, &bytes);
            return field == p ? term + at + bytes : nullptr;
        }
    }
}
