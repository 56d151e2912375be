// Building search contexts: a wildcard pattern compiled once against one locale's collation into
// parts (stars, literals, lists of equivalent forms, optional marks, a word anchor), so that
// matching compares only bytes and character categories. A built context is read-only.
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/KILog.h"
#include "common/icu/ICUUtils.h"

using ki::query::icu_category_group;
using ki::query::icu_is_combining_mark;

namespace {

constexpr size_t kMaxPieces = 1024;
// Limits for case variants in add_literal, in UTF-16 units and UTF-8 bytes. A text beyond the
// first stays a plain literal; a variant beyond the second is left out.
constexpr size_t kCaseUnits = 32;
constexpr size_t kCaseBytes = 32;
// Characters of a segment read to cut it into pieces; the rest stays in the last piece. Each
// character costs a sort key of the prefix before it, so this bounds the work per segment.
constexpr size_t kMaxPieceChars = 1024;

// Returns -1 for an empty text and a negative value for a malformed start, which group_of_first
// turns into an empty mask.
UChar32 first_char(const char *s, size_t len) {
    if (!len) return -1;
    UChar32 c;
    size_t i = 0;
    U8_NEXT(reinterpret_cast<const uint8_t *>(s), i, len, c);
    return c;
}

uint32_t group_of_first(const char *s, size_t len) {
    UChar32 c = first_char(s, len);
    return c < 0 ? 0 : icu_category_group(c);
}

// An empty result can mean that the text adds nothing to the collation or that no key could be
// made.
std::vector<uint8_t> key_of(const UCollator *coll, const char *s, size_t len) {
    uint8_t stack[32];
    size_t n = 0;
    uint8_t *key = icu_build_pattern_key(coll, s, len, stack, sizeof stack, &n);
    std::vector<uint8_t> out;
    if (key) out.assign(key, key + n);
    if (key && key != stack) free(key);
    return out;
}

bool all_nonspacing(const std::string &s) {
    if (s.empty()) return false;
    for (size_t i = 0; i < s.size();) {
        UChar32 c;
        U8_NEXT(reinterpret_cast<const uint8_t *>(s.data()), i, s.size(), c);
        if (c < 0 || u_charType(c) != U_NON_SPACING_MARK) return false;
    }
    return true;
}

// Removes marks that stand as characters of their own. A precomposed "é" is one letter and stays;
// malformed bytes are kept too.
std::string strip_marks(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        size_t start = i;
        UChar32 c;
        U8_NEXT(reinterpret_cast<const uint8_t *>(s.data()), i, s.size(), c);
        if (c >= 0 && icu_is_combining_mark(c)) continue;
        out.append(s, start, i - start);
    }
    return out;
}

// A piece stores only where it starts. It ends where the next one starts, or at the end of the
// segment and its key.
struct Piece {
    size_t text;  // start in the segment
    size_t key;   // start in the segment's sort key
};

class Builder {
public:
    explicit Builder(icu_search_context *ctx) : ctx_(ctx) {}

    void add_kind(uint32_t kind);
    void add_segment(std::string seg, bool escaped);
    void add_literal(std::string text, const std::vector<uint8_t> &slot_key);
    void add_list(term_expansions *set, const char *pattern_text, size_t pattern_len);
    void append_part(uint32_t kind, term_expansions *set, char *string, uint32_t mask);

private:
    std::vector<Piece> icu_term_key_starts(const std::string &seg, const std::vector<uint8_t> &key,
                                           icu_rules_node *rules0);
    // The anchor can only be the first part, so a pattern that begins with a star gets none.
    bool anchor_first() const { return ctx_->count == 0 && ctx_->word && !ctx_->term; }

    icu_search_context *ctx_;
};

// Takes over the set reference and the string, and gives both up if the array cannot grow. The
// capacity goes 2, 4, 8 and so on.
void Builder::append_part(uint32_t kind, term_expansions *set, char *string, uint32_t mask) {
    if (ctx_->count == ctx_->capacity) {
        uint32_t cap = ctx_->capacity ? ctx_->capacity * 2 : 2;
        auto *grown =
            static_cast<icu_search_part *>(realloc(ctx_->parts, cap * sizeof(icu_search_part)));
        if (!grown) {
            term_expansions_release(set);
            free(string);
            return;
        }
        ctx_->parts = grown;
        ctx_->capacity = cap;
    }
    ctx_->parts[ctx_->count++] = {kind, set, string, mask};
}

// Folds neighbours that a star already covers: marks then star, star then marks and star then star
// all become one star. The matcher needs this, because its star scan searches for the start mask
// of the next part, and a star or marks part has an empty one.
void Builder::add_kind(uint32_t kind) {
    if (ctx_->count) {
        icu_search_part &last = ctx_->parts[ctx_->count - 1];
        if (last.kind == kICUPartOptionalMarks) {
            if (kind == kICUPartOptionalMarks) return;
            if (kind == kICUPartStar) {
                last.kind = kICUPartStar;
                return;
            }
        } else if (last.kind == kICUPartStar) {
            if (kind == kICUPartStar || kind == kICUPartOptionalMarks) return;
        }
    }
    append_part(kind, nullptr, nullptr, 0);
}

// Takes a reference of its own to the set, so the caller keeps its own. The start mask joins the
// groups of all alternatives' first characters, which lets the matcher reject a position before it
// compares bytes.
void Builder::add_list(term_expansions *set, const char *pattern_text, size_t pattern_len) {
    if (anchor_first()) append_part(kICUPartWordAnchor, nullptr, nullptr, 0);
    uint32_t mask = 0;
    bool equal_alternative = false;
    for (uint32_t i = 0; i < set->count; ++i) {
        // An item is a length byte followed by that many bytes of text.
        const uint8_t *item = set->items[i];
        mask |= group_of_first(reinterpret_cast<const char *>(item + 1), item[0]);
        if (pattern_text && item[0] == pattern_len &&
            memcmp(item + 1, pattern_text, pattern_len) == 0)
            equal_alternative = true;
    }
    // When no alternative equals the pattern's own text, a copy is kept beside the list so that
    // the exact spelling still matches.
    char *copy = nullptr;
    if (pattern_text && !equal_alternative) {
        copy = strndup(pattern_text, pattern_len);
        mask |= group_of_first(pattern_text, pattern_len);
    }
    append_part(kICUPartList, term_expansions_retain(set), copy, mask);
}

// Adds a text as a list of its case forms if case is ignored and the forms differ, otherwise as a
// literal. slot_key is the key of text under the context's own flags.
void Builder::add_literal(std::string text, const std::vector<uint8_t> &slot_key) {
    UCollator *slot_coll =
        icu_locale_get_collation(ctx_->locale, ctx_->diacritic_insensitive, ctx_->case_insensitive);
    if (ctx_->diacritic_insensitive && slot_coll) {
        std::string bare = strip_marks(text);
        // The bare text replaces the marked one only if the key stays the same. So "e" with a
        // separate acute becomes "e" where the accent is ignorable, but stays whole in a language
        // that sorts the pair as its own letter. A text of marks alone is kept.
        if (!bare.empty() && bare.size() != text.size() &&
            key_of(slot_coll, bare.data(), bare.size()) == slot_key)
            text = bare;
    }
    if (ctx_->case_insensitive) {
        UChar u[kCaseUnits + 1];
        int32_t n = 0;
        UErrorCode status = U_ZERO_ERROR;
        u_strFromUTF8(u, kCaseUnits, &n, text.data(), static_cast<int32_t>(text.size()), &status);
        if (U_SUCCESS(status) && n <= static_cast<int32_t>(kCaseUnits)) {
            term_expansions *set = nullptr;
            for (int upper = 0; upper < 2; ++upper) {
                // Case mapping can lengthen a text: "ß" becomes "SS", and some characters become
                // three.
                UChar m[kCaseUnits * 3];
                UErrorCode st = U_ZERO_ERROR;
                int32_t mn = upper ? u_strToUpper(m, kCaseUnits * 3, u, n, ctx_->case_locale, &st)
                                   : u_strToLower(m, kCaseUnits * 3, u, n, ctx_->case_locale, &st);
                if (U_FAILURE(st)) continue;
                char b[kCaseBytes + 1];
                int32_t bn = 0;
                st = U_ZERO_ERROR;
                u_strToUTF8(b, kCaseBytes, &bn, m, mn, &st);
                if (U_FAILURE(st) || bn > static_cast<int32_t>(kCaseBytes)) continue;
                // A form equal to the text adds nothing. For "a" only "A" differs, which gives a
                // list of both; for "1" neither form differs, the set stays null and the text
                // becomes a literal.
                if (static_cast<size_t>(bn) == text.size() &&
                    memcmp(b, text.data(), text.size()) == 0)
                    continue;
                set = term_expansions_insert(set, b, static_cast<size_t>(bn));
                set = term_expansions_insert(set, text.data(), text.size());
            }
            if (set) {
                add_list(set, nullptr, 0);
                term_expansions_release(set);
                return;
            }
        }
    }
    // Adjacent literals merge, "1" and "2" into "12", and the start mask of the first stays right.
    // When diacritics are ignored, add_segment puts a marks part after each piece, which keeps
    // them apart.
    if (ctx_->count && ctx_->parts[ctx_->count - 1].kind == kICUPartLiteral) {
        icu_search_part &last = ctx_->parts[ctx_->count - 1];
        size_t old = strlen(last.string);
        auto *grown = static_cast<char *>(realloc(last.string, old + text.size() + 1));
        if (!grown) return;
        memcpy(grown + old, text.data(), text.size() + 1);
        last.string = grown;
        return;
    }
    if (anchor_first()) append_part(kICUPartWordAnchor, nullptr, nullptr, 0);
    append_part(kICUPartLiteral, nullptr, strndup(text.data(), text.size()),
                group_of_first(text.data(), text.size()));
}

// Cuts the segment where the sort key of a growing prefix gains bytes. If "a" and "b" each add one
// byte, "ab" gives the starts {0,0} and {1,1}. rules0 must belong to the collator that made key,
// since its expansions are measured in that key's bytes.
std::vector<Piece> Builder::icu_term_key_starts(const std::string &seg,
                                                const std::vector<uint8_t> &key,
                                                icu_rules_node *rules0) {
    std::vector<Piece> pieces;
    bool prev_agree = false;
    size_t L = 0, P = 0, chars = 0, e = 0;
    while (e < seg.size() && pieces.size() < kMaxPieces && chars < kMaxPieceChars) {
        UChar32 c;
        U8_NEXT(reinterpret_cast<const uint8_t *>(seg.data()), e, seg.size(), c);
        ++chars;
        std::vector<uint8_t> pk = key_of(ctx_->collator, seg.data(), e);
        // A prefix whose key does not begin the whole key stops inside a unit of collation. In a
        // language that sorts "ch" as one letter, a segment "ch" gets no piece after "c"; after
        // "h" the keys agree and one piece starts at 0.
        bool agree = pk.size() <= key.size() &&
                     (pk.empty() || memcmp(pk.data(), key.data(), pk.size()) == 0);
        if (!agree) {
            if (prev_agree) {
                pieces.push_back({L, P});
                L = e;
            }
        } else {
            if (!prev_agree || pk.size() != P) {
                pieces.push_back({L, P});
                L = e;
            } else {
                L = e;  // adds no key bytes: joins the piece before it
            }
            P = pk.size();
        }
        prev_agree = agree;
    }
    // The loop ended without agreement, so the remaining text gets a piece of its own.
    if (!prev_agree && pieces.size() < kMaxPieces) pieces.push_back({L, P});
    if (pieces.empty()) pieces.push_back({0, 0});
    // Join pieces that one expansion of the rules spans.
    if (rules0) {
        std::vector<Piece> joined;
        // With key starts 0, 1, 2 and an expansion of 2 bytes from the first, the target is 2: the
        // second piece is dropped and its text falls to the first. Index pieces.size() stands for
        // the end of the key. A target between two starts joins nothing.
        for (size_t i = 0; i < pieces.size();) {
            joined.push_back(pieces[i]);
            size_t ks = pieces[i].key;
            size_t m = ks < key.size()
                           ? _icu_rules_max_expansion(rules0, key.data() + ks, key.size() - ks, 0)
                           : 0;
            size_t next = i + 1;
            if (m) {
                size_t target = ks + m;
                for (size_t j = i + 1; j <= pieces.size(); ++j) {
                    size_t kj = j < pieces.size() ? pieces[j].key : key.size();
                    if (kj == target) {
                        next = j;
                        break;
                    }
                    if (kj > target) break;
                }
            }
            i = next;
        }
        pieces.swap(joined);
    }
    return pieces;
}

// Turns the text between two stars into parts: undoes escapes, cuts the text by its sort key, then
// looks up each piece in the rules for the context's flags.
void Builder::add_segment(std::string seg, bool escaped) {
    if (seg.empty()) return;
    if (escaped) {
        std::string plain;
        for (size_t i = 0; i < seg.size(); ++i) {
            // Drops the backslash and takes the next byte as it is, so "a\*b" becomes "a*b". A
            // backslash at the very end stays. This must come after the split at stars, or an
            // escaped star would act as a wildcard.
            if (seg[i] == '\\' && i + 1 < seg.size()) ++i;
            plain.push_back(seg[i]);
        }
        seg.swap(plain);
    }
    if (!ctx_->collator) {
        // No collation for this locale: the segment is matched as plain bytes.
        std::vector<uint8_t> none;
        add_literal(seg, none);
        return;
    }
    std::vector<uint8_t> key = key_of(ctx_->collator, seg.data(), seg.size());
    // Cutting uses slot 0 whatever the flags are, because ctx_->collator is that slot's collator.
    // The lookup further down uses the slot of the flags.
    icu_rules_node *rules0 = icu_locale_get_rules(ctx_->locale, true, true);
    std::vector<Piece> pieces = icu_term_key_starts(seg, key, rules0);
    bool di = ctx_->diacritic_insensitive, ci = ctx_->case_insensitive;
    icu_rules_node *rules = icu_locale_get_rules(ctx_->locale, di, ci);
    UCollator *slot_coll = icu_locale_get_collation(ctx_->locale, di, ci);
    for (size_t i = 0; i < pieces.size(); ++i) {
        size_t tb = pieces[i].text;
        size_t te = i + 1 < pieces.size() ? pieces[i + 1].text : seg.size();
        size_t kb = pieces[i].key;
        size_t ke = i + 1 < pieces.size() ? pieces[i + 1].key : key.size();
        // Clamps the key range so that the iterators below stay inside the key and in order.
        if (kb > key.size()) kb = key.size();
        if (ke > key.size() || ke < kb) ke = key.size();
        std::string text = seg.substr(tb, te - tb);
        // With both flags set the slot is the one that made key, so the piece's bytes can be cut
        // from it. Other slots need a key of their own.
        std::vector<uint8_t> pkey = (di && ci)
                                        ? std::vector<uint8_t>(key.begin() + kb, key.begin() + ke)
                                        : key_of(slot_coll, text.data(), text.size());
        icu_expansion_result found{nullptr, 0, 0, nullptr};
        if (rules && !pkey.empty())
            found = icu_rules_find_expansions(rules, pkey.data(), pkey.size(), nullptr);
        if (found.count == 1) {
            const uint8_t *item = found.items[0];
            // A single alternative takes the place of the pattern's own spelling.
            add_literal(std::string(reinterpret_cast<const char *>(item + 1), item[0]), pkey);
        } else if (found.count > 1) {
            // The set belongs to the rules; add_list retains it for the part.
            add_list(found.node->expansions, text.data(), text.size());
        } else {
            if (i + 1 < pieces.size()) {
                size_t ne = i + 2 < pieces.size() ? pieces[i + 2].text : seg.size();
                std::string next = seg.substr(te, ne - te);
                // A piece without expansions takes in a following piece made only of nonspacing
                // marks. The key is made again for the joined text, because add_literal compares
                // the unmarked form against it.
                if (all_nonspacing(next)) {
                    text += next;
                    ++i;
                    pkey = key_of(slot_coll, text.data(), text.size());
                }
            }
            add_literal(text, pkey);
        }
        // Lets "cafe" match a text whose letters carry separate marks. Repeated marks parts fold
        // in add_kind.
        if (di) add_kind(kICUPartOptionalMarks);
    }
}

// Sets the fields so that a context which never gets a locale or a part can still be released. The
// pattern is copied, null counts as empty, and the count of 1 is the caller's.
icu_search_context *new_context(const char *pattern) {
    auto *ctx = new icu_search_context();
    ctx->_type = kICUSearchType;
    ctx->refcount.store(1);
    ctx->count = ctx->capacity = 0;
    ctx->parts = nullptr;
    ctx->pattern = strdup(pattern ? pattern : "");
    ctx->locale = nullptr;
    ctx->collator = nullptr;
    ctx->case_locale = "";
    ctx->case_insensitive = ctx->diacritic_insensitive = ctx->word = ctx->term = 0;
    ctx->tail.count = 0;
    return ctx;
}

}  // namespace

namespace {

// Returns the whole mask that holds the character's category bit, so related categories compare as
// one group: "A" and "a" have the bits 2 and 4, and both give 0x3e. The masks share no bits, so
// their order does not matter.
uint32_t category_group_of(UChar32 c) {
    uint32_t bit = 1u << u_charType(c);
    static const uint32_t kGroups[] = {0x3e, 0x1c0, 0xe00, 0x7000, 0x78001, 0xf000000};
    for (uint32_t g : kGroups)
        if (bit & g) return g;
    return bit;  // punctuation: each category alone
}

}  // namespace

uint32_t ki::query::icu_category_group(UChar32 c) {
    // The matchers ask for most bytes of every term they test: ASCII comes from a table.
    static const std::array<uint32_t, 128> ascii = [] {
        std::array<uint32_t, 128> t{};
        for (UChar32 a = 0; a < 128; ++a) t[size_t(a)] = category_group_of(a);
        return t;
    }();
    return c >= 0 && c < 128 ? ascii[size_t(c)] : category_group_of(c);
}

// Builds the parts from left to right. The flags, locale and collator are set before the first
// segment because the builder reads them from the context. For "a*" the parts are the forms of "a"
// and a trailing star.
icu_search_context *icu_search_context_create(const char *pattern, const char *locale_name,
                                              bool case_insensitive, bool diacritic_insensitive,
                                              bool word, bool term) {
    icu_search_context *ctx = new_context(pattern);
    Builder b(ctx);
    // An empty pattern needs no locale; its single part makes it match only an empty text.
    if (!*ctx->pattern) {
        b.add_kind(kICUPartEmpty);
        return ctx;
    }
    ctx->locale = _icu_locale_create(locale_name);
    ctx->case_insensitive = case_insensitive;
    ctx->diacritic_insensitive = diacritic_insensitive;
    ctx->word = word;
    ctx->term = term;
    // Borrowed from the locale, whose reference the context holds until it is destroyed. This also
    // keeps case_locale valid below.
    ctx->collator = icu_locale_get_collation(ctx->locale, true, true);
    if (ctx->collator) {
        UErrorCode status = U_ZERO_ERROR;
        const char *loc = ucol_getLocaleByType(ctx->collator, ULOC_VALID_LOCALE, &status);
        if (U_SUCCESS(status) && loc) ctx->case_locale = loc;
    }
    const std::string pat = ctx->pattern;
    std::string seg;
    bool escaped = false;
    for (size_t i = 0; i < pat.size(); ++i) {
        char ch = pat[i];
        if (ch == '\\' && i + 1 < pat.size()) {
            // Both bytes stay in the segment, so an escaped star does not split it; add_segment
            // removes the backslash later. A last lone backslash is an ordinary character.
            seg.push_back(ch);
            seg.push_back(pat[++i]);
            escaped = true;
        } else if (ch == '*') {
            b.add_segment(seg, escaped);
            seg.clear();
            escaped = false;
            b.add_kind(kICUPartStar);
        } else {
            seg.push_back(ch);
        }
    }
    b.add_segment(seg, escaped);
    // The matcher asserts that an ordinary star has a part after it, so a last one gets a kind of
    // its own.
    if (ctx->count && ctx->parts[ctx->count - 1].kind == kICUPartStar)
        ctx->parts[ctx->count - 1].kind = kICUPartTrailingStar;
    // The anchor looks for word starts by the group of the first real part, which is not known
    // when the anchor is added.
    if (ctx->count > 1 && ctx->parts[0].kind == kICUPartWordAnchor)
        ctx->parts[0].start_mask = ctx->parts[1].start_mask;
    icu_search_tail_build(ctx);
    return ctx;
}

// Matches byte for byte, with no locale, case folding or escapes. Only one star at the end is
// special: "a*b*" gives the literal "a*b" and a trailing star. An empty pattern gives no parts,
// and such a context matches nothing.
icu_search_context *icu_search_context_create_raw(const char *pattern) {
    icu_search_context *ctx = new_context(pattern);
    Builder b(ctx);
    size_t len = strlen(ctx->pattern);
    bool trailing = len && ctx->pattern[len - 1] == '*';
    if (trailing) --len;
    if (len)
        b.append_part(kICUPartLiteral, nullptr, strndup(ctx->pattern, len),
                      group_of_first(ctx->pattern, len));
    if (trailing) b.append_part(kICUPartTrailingStar, nullptr, nullptr, 0);
    icu_search_tail_build(ctx);
    return ctx;
}

// Reached from icu_ctx_release with the last reference. The collator is not closed here, since it
// belongs to the locale.
void ki::query::icu_search_context_destroy(icu_search_context *ctx) {
    for (uint32_t i = 0; i < ctx->count; ++i) {
        icu_search_part &p = ctx->parts[i];
        if (p.kind == kICUPartList) term_expansions_release(p.expansions);
        free(p.string);
    }
    icu_locale_release(ctx->locale);
    free(ctx->parts);
    free(ctx->pattern);
    delete ctx;
}

uint32_t icu_search_context_item_get_item_count(const icu_search_context *ctx) {
    return ctx ? ctx->count : 0;
}

// Returns a code for the part's kind, or 0 for a bad index or a word anchor. The outputs are
// written only for literals and lists, and each may be null. What they point to belongs to the
// context.
int icu_search_context_item_get_info(const icu_search_context *ctx, uint32_t index,
                                     const void **out_string, uint32_t *out_count,
                                     const char **out_source) {
    if (!ctx || index >= ctx->count) return 0;
    const icu_search_part &p = ctx->parts[index];
    switch (p.kind) {
        case kICUPartStar:
        case kICUPartTrailingStar:
            return 1;
        case kICUPartOptionalMarks:
            return 2;
        case kICUPartEmpty:
            return 6;
        case kICUPartLiteral:
            if (out_string) *out_string = p.string;
            if (out_count) *out_count = 1;
            if (out_source) *out_source = nullptr;
            return 3;
        case kICUPartList:
            // For a list the output is an array of length-prefixed items, not a C string as for a
            // literal.
            if (out_string) *out_string = p.expansions->items;
            if (out_count) *out_count = p.expansions->count;
            if (out_source) *out_source = p.string;
            return (p.expansions->flags & kExpansionHasMark) ? 5 : 4;
        default:
            return 0;
    }
}
