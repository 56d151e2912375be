// The tail test of search contexts: the bytes a matching text must end with, taken from the parts
// after the last star. It may only reject texts the walk over the parts rejects too, so a part it
// cannot follow exactly ends the steps there; it accepts only where the walk cannot fail.
#include <cstring>

#include "common/icu/ICUUtils.h"

namespace {

using Step = icu_search_tail::Step;

void add_byte(Step &s, uint8_t b) { s.bits[b >> 6] |= uint64_t(1) << (b & 63); }
bool all_ascii(const Step &s) { return !s.bits[2] && !s.bits[3]; }

struct TailBuilder {
    icu_search_tail &tail;
    bool skip = false;   // marks may stand right of the next byte
    bool exact = true;   // the steps so far spell the parts they come from, in ASCII

    // Adds the step for a byte that one of bytes[k] stands for; false when no step may follow.
    // A run of bytes of 0x80 and above is skipped back over only onto an ASCII byte: the marks a
    // part takes are such bytes, and the byte left of them then ends exactly where they begin.
    bool add(const uint8_t *const *bytes, uint32_t n, uint32_t at) {
        if (tail.count == icu_search_tail::kMaxSteps) return false;
        Step s{};
        for (uint32_t k = 0; k < n; ++k) add_byte(s, bytes[k][at]);
        if (skip && !all_ascii(s)) return false;
        exact = exact && all_ascii(s);
        s.skip_high = skip;
        skip = false;
        tail.steps[tail.count++] = s;
        return true;
    }

    // A literal's bytes, from the last.
    bool literal(const char *text) {
        if (!text || !*text) return false;
        const auto *p = reinterpret_cast<const uint8_t *>(text);
        for (size_t j = strlen(text); j-- > 0;)
            if (!add(&p, 1, uint32_t(j))) return false;
        return true;
    }

    // A list whose alternatives (and pattern text) are all of one length: at each place, any of
    // their bytes there. Where marks may come between an alternative's bytes, only single bytes
    // are followed, the marks before them skipped with the next step.
    bool list(const icu_search_context *ctx, const icu_search_part &part) {
        const uint8_t *alts[64];
        uint32_t n = 0, len = 0;
        const term_expansions *set = part.expansions;
        const uint32_t items = set ? set->count : 0;
        if (items + (part.string ? 1 : 0) > 64) return false;
        for (uint32_t i = 0; i < items; ++i) {
            const uint8_t *item = set->items[i];
            if (n && item[0] != len) return false;
            len = item[0];
            alts[n++] = item + 1;
        }
        if (part.string) {
            const size_t sl = strlen(part.string);
            if (n && sl != len) return false;
            len = uint32_t(sl);
            alts[n++] = reinterpret_cast<const uint8_t *>(part.string);
        }
        const bool pass_marks =
            ctx->diacritic_insensitive && !(set && (set->flags & kExpansionHasMark));
        if (n == 0 || len == 0 || (pass_marks && len > 1)) return false;
        // Alternatives of several bytes are followed byte by byte, any with any: wider than they.
        exact = exact && len == 1;
        for (uint32_t j = len; j-- > 0;)
            if (!add(alts, n, j)) return false;
        skip = skip || pass_marks;
        return true;
    }
};

}  // namespace

void icu_search_tail_build(icu_search_context *ctx) {
    icu_search_tail &tail = ctx->tail;
    tail.count = 0;
    tail.decides = false;
    if (ctx->word) return;
    TailBuilder b{tail};
    for (uint32_t i = ctx->count; i-- > 0;) {
        const icu_search_part &part = ctx->parts[i];
        bool more = false;
        switch (part.kind) {
            case kICUPartEmpty:
                more = true;
                break;
            case kICUPartOptionalMarks:
                b.skip = more = true;
                break;
            case kICUPartLiteral:
                more = b.literal(part.string);
                break;
            case kICUPartList:
                more = b.list(ctx, part);
                break;
            case kICUPartStar:
                // The star's scan stops at every character start, and an ASCII byte is always
                // one; there the first part after it fits its character groups (it spells that
                // byte), optional marks that meet none pass, and the rest follows byte by byte.
                tail.decides = i == 0 && b.exact && tail.count != 0;
                break;
            default:  // a trailing star or the word anchor: the end stays open
                break;
        }
        if (!more) return;
    }
}

int icu_search_tail_check(const icu_search_context *ctx, const char *text) {
    const icu_search_tail &tail = ctx->tail;
    if (!tail.count) return kICUTailUnknown;
    const auto *t = reinterpret_cast<const uint8_t *>(text);
    // The text ends at its first byte 0 or 1.
    size_t end = strlen(text);
    if (const void *one = memchr(text, 1, end)) end = size_t(static_cast<const char *>(one) - text);
    return icu_search_tail_walk(tail, end, [t](size_t i) { return t[i]; });
}

int icu_search_context_match(const icu_search_context *ctx, const char *text) {
    if (ctx && text) {
        const int known = icu_search_tail_check(ctx, text);
        if (known != kICUTailUnknown) return known;
    }
    return icu_search_context_match_parts(ctx, text);
}
