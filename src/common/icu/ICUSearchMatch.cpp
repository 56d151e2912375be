// Matching UTF-8 texts against built search contexts: a backtracking walk over the parts with
// at most one pending alternative per star or word anchor. Bytes 0 and 1 end a text. A step
// budget bounds the backtracking of hostile patterns; running out of it is a non-match.
#include <unicode/uchar.h>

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

constexpr uint32_t kLetters = 0x3e;
constexpr uint32_t kSeparators = 0x7000;
constexpr size_t kStackStates = 32;
constexpr uint64_t kMinSteps = 1u << 20;
constexpr uint64_t kMaxSteps = 1u << 24;

bool at_end(const uint8_t *p) { return *p == 0 || *p == 1; }

// Decodes the character at p (never past a terminator); a malformed byte is one U+FFFD.
size_t char_at(const uint8_t *p, UChar32 &c) {
    uint8_t b = p[0];
    if (b < 0x80) {
        c = b;
        return 1;
    }
    size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (len == 0 || b > 0xF4) {
        c = 0xFFFD;
        return 1;
    }
    UChar32 v = b & (0x7F >> len);
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) {
            c = 0xFFFD;
            return 1;
        }
        v = (v << 6) | (p[i] & 0x3F);
    }
    c = v;
    return len;
}

// Start of the character before p (not before begin).
const uint8_t *prev_char(const uint8_t *begin, const uint8_t *p) {
    const uint8_t *q = p;
    int steps = 0;
    while (q > begin && steps < 4) {
        --q;
        ++steps;
        if ((*q & 0xC0) != 0x80) break;
    }
    return q;
}

int8_t category(UChar32 c) {
    static const std::array<int8_t, 128> ascii = [] {
        std::array<int8_t, 128> t{};
        for (UChar32 a = 0; a < 128; ++a) t[size_t(a)] = static_cast<int8_t>(u_charType(a));
        return t;
    }();
    return c >= 0 && c < 128 ? ascii[size_t(c)] : static_cast<int8_t>(u_charType(c));
}
bool is_letter(UChar32 c) { return (1u << category(c)) & kLetters; }
bool in_mask(UChar32 c, uint32_t mask) { return icu_category_group(c) & mask; }

const uint8_t *skip_marks(const uint8_t *p) {
    while (!at_end(p)) {
        UChar32 c;
        size_t n = char_at(p, c);
        if (!icu_is_combining_mark(c)) break;
        p += n;
    }
    return p;
}

// First position at or after p whose character lies in the mask; null at the end.
const uint8_t *first_in_mask(const uint8_t *p, uint32_t mask) {
    while (!at_end(p)) {
        UChar32 c;
        size_t n = char_at(p, c);
        if (in_mask(c, mask)) return p;
        p += n;
    }
    return nullptr;
}

// Answers of marks_keep_primary on this thread, by locale id and the bytes of a character with
// its marks. Two sort keys per lookup cost far more than this, and texts repeat a few pairs.
// The id fixes the collator (slot 0 is opened from it alone), so a freed locale whose address
// comes back for another id never answers from the old one's entries.
class MarkAnswers {
public:
    // The cached answer for bytes under the locale id: 1 the marks keep the key, 0 they change
    // it, -1 unknown.
    int find(const char *id, const uint8_t *bytes, size_t len) {
        if (len > kMaxBytes || !id) return -1;
        if (id_ != id) {
            id_ = id;
            for (Slot &s : slots_) s.len = 0;
        }
        const Slot &s = slots_[slot_of(bytes, len)];
        return s.len == len && memcmp(s.bytes, bytes, len) == 0 ? s.same : -1;
    }
    void store(const uint8_t *bytes, size_t len, bool same) {
        if (len > kMaxBytes) return;
        Slot &s = slots_[slot_of(bytes, len)];
        s.len = static_cast<uint8_t>(len);
        s.same = same;
        memcpy(s.bytes, bytes, len);
    }

private:
    static constexpr size_t kMaxBytes = 30;
    static constexpr size_t kSlots = 64;
    struct Slot {
        uint8_t len = 0;  // 0: empty (a cached text is never empty)
        uint8_t same = 0;
        uint8_t bytes[kMaxBytes];
    };
    static size_t slot_of(const uint8_t *bytes, size_t len) {
        uint32_t h = 2166136261u;
        for (size_t i = 0; i < len; ++i) h = (h ^ bytes[i]) * 16777619u;
        return (h ^ (h >> 16)) & (kSlots - 1);
    }
    std::string id_;
    std::array<Slot, kSlots> slots_{};
};

// Whether the marks from p to after leave the primary key of the character at base unchanged.
bool marks_keep_primary(const icu_search_context *ctx, const uint8_t *base, const uint8_t *p,
                        const uint8_t *after) {
    thread_local MarkAnswers answers;
    const char *id = icu_local_id(ctx->locale);
    const size_t whole = static_cast<size_t>(after - base);
    if (int known = answers.find(id, base, whole); known >= 0) return known;
    uint8_t b1[32], b2[32];
    size_t l1 = 0, l2 = 0;
    uint8_t *k1 = icu_build_pattern_key(ctx->collator, reinterpret_cast<const char *>(base),
                                        static_cast<size_t>(p - base), b1, sizeof b1, &l1);
    uint8_t *k2 = icu_build_pattern_key(ctx->collator, reinterpret_cast<const char *>(base),
                                        whole, b2, sizeof b2, &l2);
    bool same = k1 && k2 && l1 == l2 && memcmp(k1, k2, l1) == 0;
    if (k1 && k2 && id) answers.store(base, whole, same);
    if (k1 && k1 != b1) free(k1);
    if (k2 && k2 != b2) free(k2);
    return same;
}

// Marks at p: the position after them, or null when they change the primary key of the
// character before them (a separate letter in this language).
const uint8_t *ignorable_marks(const icu_search_context *ctx, const uint8_t *begin,
                               const uint8_t *p) {
    const uint8_t *after = skip_marks(p);
    if (after == p || p == begin || !ctx->collator) return after;
    return marks_keep_primary(ctx, prev_char(begin, p), p, after) ? after : nullptr;
}

// The next word start after the word start p, for a pattern whose first part has this mask.
const uint8_t *next_word_start(const uint8_t *p, uint32_t mask) {
    UChar32 c;
    if (at_end(p)) return nullptr;
    size_t n = char_at(p, c);
    if (!(mask & kLetters)) {
        bool prev_in = in_mask(c, mask);
        for (p += n; !at_end(p); p += n) {
            n = char_at(p, c);
            bool in = in_mask(c, mask);
            if (in && !prev_in) return p;
            prev_in = in;
        }
        return nullptr;
    }
    auto pass_lower = [](const uint8_t *q) {
        while (!at_end(q)) {
            UChar32 d;
            size_t m = char_at(q, d);
            if (category(d) != U_LOWERCASE_LETTER && !icu_is_combining_mark(d)) break;
            q += m;
        }
        return q;
    };
    if (!is_letter(c)) return first_in_mask(p + n, mask);
    if (category(c) == U_LOWERCASE_LETTER) return first_in_mask(pass_lower(p), mask);
    for (p += n; !at_end(p);) {
        n = char_at(p, c);
        if (icu_is_combining_mark(c)) {
            p += n;
            continue;
        }
        int8_t cat = category(c);
        if (cat == U_LOWERCASE_LETTER) return first_in_mask(pass_lower(p), mask);
        if (cat == U_OTHER_LETTER) return p;
        if (!is_letter(c)) return first_in_mask(p, mask);
        // An upper-case letter followed by a lower-case one starts a word.
        UChar32 d;
        const uint8_t *q = skip_marks(p + n);
        if (!at_end(q)) {
            char_at(q, d);
            if (category(d) == U_LOWERCASE_LETTER) return p;
        }
        p += n;
    }
    return nullptr;
}

bool word_end(const uint8_t *begin, const uint8_t *cur) {
    if (at_end(cur)) return true;
    UChar32 c1, c0;
    size_t n1 = char_at(cur, c1);
    if ((1u << category(c1)) & kSeparators) return true;
    if (cur == begin) return false;
    // c0 is the last character that is not a combining mark: marks belong to the letter before
    // them, so "café" does not end a word inside "cafés".
    const uint8_t *q0 = prev_char(begin, cur);
    char_at(q0, c0);
    while (q0 > begin && icu_is_combining_mark(c0)) {
        q0 = prev_char(begin, q0);
        char_at(q0, c0);
    }
    if (!is_letter(c0)) return category(c1) != category(c0);
    if (is_letter(c1)) {
        int8_t k1 = category(c1);
        if (k1 == U_OTHER_LETTER) return true;
        if (k1 != U_UPPERCASE_LETTER) return false;
        if (category(c0) != U_UPPERCASE_LETTER) return true;
        const uint8_t *q = skip_marks(cur + n1);
        if (at_end(q)) return false;
        UChar32 c2;
        char_at(q, c2);
        return category(c2) == U_LOWERCASE_LETTER;
    }
    return !icu_is_combining_mark(c1);
}

// Bytes of text at p that the list's first fitting alternative covers, or -1.
long match_list(const icu_search_context *ctx, const icu_search_part &part, const uint8_t *p) {
    const term_expansions *set = part.expansions;
    UChar32 c;
    bool fits = false;
    if (!at_end(p)) {
        char_at(p, c);
        fits = in_mask(c, part.start_mask);
    }
    if (fits && set) {
        bool pass_marks = ctx->diacritic_insensitive && !(set->flags & kExpansionHasMark);
        for (uint32_t i = 0; i < set->count; ++i) {
            const uint8_t *item = set->items[i];
            size_t len = item[0];
            if (len && p[0] < item[1]) break;
            const uint8_t *t = p;
            size_t j = 0;
            while (j < len) {
                if (!at_end(t) && *t == item[1 + j]) {
                    ++t;
                    ++j;
                    continue;
                }
                if (pass_marks && *t >= 0x80) {
                    UChar32 m;
                    size_t mn = char_at(t, m);
                    if (icu_is_combining_mark(m)) {
                        t += mn;
                        continue;
                    }
                }
                break;
            }
            if (j == len) return t - p;
        }
    }
    if (part.string) {
        size_t len = strlen(part.string);
        for (size_t j = 0; j < len; ++j)
            if (at_end(p + j) || p[j] != static_cast<uint8_t>(part.string[j])) return -1;
        return static_cast<long>(len);
    }
    return -1;
}

enum Resume : uint8_t { kDispatch, kStarScan, kNextWord };

struct State {
    Resume resume;
    uint32_t level;
    const uint8_t *cur;
};

}  // namespace

int icu_search_context_match_parts(const icu_search_context *ctx, const char *text) {
    if (!ctx || !ctx->count || !text) return 0;
    const auto *begin = reinterpret_cast<const uint8_t *>(text);
    State local[kStackStates];
    std::vector<State> heap;
    State *alts = local;
    if (ctx->count > kStackStates) {
        heap.resize(ctx->count);
        alts = heap.data();
    }
    size_t depth = 0;
    uint64_t budget = (strlen(text) + 1) * (ctx->count + 1) * 8;
    if (budget < kMinSteps) budget = kMinSteps;
    if (budget > kMaxSteps) budget = kMaxSteps;

    State st{kDispatch, 0, begin};
    for (;;) {
        if (budget-- == 0) {
            kiLogDebug(LOG_QUERY, "search context gave up after its step budget");
            return 0;
        }
        bool fail = false;
        if (st.resume == kStarScan) {
            const icu_search_part &next = ctx->parts[st.level + 1];
            const uint8_t *hit = at_end(st.cur) ? nullptr : first_in_mask(st.cur, next.start_mask);
            if (!hit) {
                fail = true;
            } else {
                UChar32 c;
                size_t n = char_at(hit, c);
                if (depth < ctx->count) alts[depth++] = {kStarScan, st.level, hit + n};
                st = {kDispatch, st.level + 1, hit};
            }
        } else if (st.resume == kNextWord) {
            const uint8_t *start = next_word_start(st.cur, ctx->parts[0].start_mask);
            if (!start) {
                fail = true;
            } else {
                if (depth < ctx->count) alts[depth++] = {kNextWord, 0, start};
                st = {kDispatch, 1, start};
            }
        } else if (st.level == ctx->count) {
            if (at_end(st.cur)) return 1;
            if (ctx->word && word_end(begin, st.cur)) return 1;
            fail = true;
        } else {
            const icu_search_part &part = ctx->parts[st.level];
            switch (part.kind) {
                case kICUPartStar:
                    KI_ASSERT(st.level + 1 < ctx->count, "star at the end");
                    st.resume = kStarScan;
                    break;
                case kICUPartTrailingStar:
                    if (!ctx->diacritic_insensitive) return 1;
                    if (ignorable_marks(ctx, begin, st.cur)) return 1;
                    fail = true;
                    break;
                case kICUPartOptionalMarks: {
                    const uint8_t *after = ignorable_marks(ctx, begin, st.cur);
                    if (!after)
                        fail = true;
                    else
                        st = {kDispatch, st.level + 1, after};
                    break;
                }
                case kICUPartLiteral: {
                    const auto *lit = reinterpret_cast<const uint8_t *>(part.string);
                    const uint8_t *t = st.cur;
                    while (*lit && !at_end(t) && *t == *lit) ++t, ++lit;
                    if (*lit)
                        fail = true;
                    else
                        st = {kDispatch, st.level + 1, t};
                    break;
                }
                case kICUPartList: {
                    long n = match_list(ctx, part, st.cur);
                    if (n < 0)
                        fail = true;
                    else
                        st = {kDispatch, st.level + 1, st.cur + n};
                    break;
                }
                case kICUPartWordAnchor: {
                    KI_ASSERT(st.level == 0 && ctx->count > 1, "word anchor not first");
                    const uint8_t *start = first_in_mask(begin, part.start_mask);
                    if (!start) return 0;
                    alts[depth++] = {kNextWord, 0, start};
                    st = {kDispatch, 1, start};
                    break;
                }
                case kICUPartEmpty:
                    st = {kDispatch, st.level + 1, st.cur};
                    break;
                default:
                    KI_ASSERT(false, "part kind %u", part.kind);
            }
        }
        if (fail) {
            if (depth == 0) return 0;
            st = alts[--depth];
        }
    }
}
