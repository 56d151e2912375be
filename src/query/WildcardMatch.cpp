// The wildcard matcher of last resort: compares bytes, decodes a character only when two differ
// and an equivalence (case, width, ligature, stroke, ring, quotes, diaeresis, marks) may still
// make them equal. One restart point replaces backtracking; a step budget of about three times
// the text's length bounds the work.
#include "query/WildcardMatch.h"

#include <unicode/uchar.h>

#include <cstddef>

#include "common/icu/QueryUnicode.h"

using ki::query::decode_one_unit;
using ki::query::map_case_unit;
using ki::query::unit_combinable;

namespace {

using Byte = unsigned char;

// Digits count as separators here, since 32 to 64 covers '0' to '9', and so do the bytes 0 and 1.
// Callers for which a digit must not end a word test is_digit as well.
bool is_separator(Byte b) {
    return b <= 1 || (b >= 9 && b <= 13) || (b >= 32 && b <= 64) || (b >= 91 && b <= 96) ||
           (b >= 123 && b <= 126);
}
bool is_digit(Byte b) { return b >= '0' && b <= '9'; }
Byte lower(Byte b) { return (b >= 'A' && b <= 'Z') ? static_cast<Byte>(b + 32) : b; }
bool is_upper(uint32_t c) { return c >= 'A' && c <= 'Z'; }
// Byte 1 ends the text just as the NUL does, but the main loop in run() stops only at the NUL, so
// the two are told apart there.
bool ends_text(Byte b) { return b == 0 || b == 1; }

// Length of the character at p, never past a NUL.
size_t char_len(const Byte *p) {
    // The length comes from the lead byte alone; a stray continuation byte counts as one. Cutting
    // at a NUL keeps a truncated character from carrying a pointer past the terminator.
    Byte b = *p;
    size_t n = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    for (size_t i = 1; i < n; ++i)
        if (p[i] == 0) return i;
    return n;
}

// Works on the raw bytes: U+2E80 to U+2FFF, U+3000 to U+EFFF and U+F000 to U+FAFF. Full-width
// forms start with EF BC or EF BD and stay outside, so compare() can still fold them.
bool east_asian(const Byte *p) {
    if (p[0] == 0xE2) return p[1] >= 0xBA && p[1] <= 0xBF;
    if (p[0] >= 0xE3 && p[0] <= 0xEE) return true;
    if (p[0] == 0xEF) return p[1] >= 0x80 && p[1] <= 0xAB;
    return false;
}

// Yields a single UTF-16 unit, so a character above U+FFFF fails here. In compare() such a failure
// becomes kFailure, unless the bytes were equal and no decoding was needed.
bool decode(const Byte *p, size_t n, uint32_t &c) {
    if (n == 1 && p[0] < 0x80) {
        c = p[0];
        return true;
    }
    uint16_t u;
    if (!decode_one_unit(p, n, u)) return false;
    c = u;
    return true;
}

bool is_double_quote_form(uint32_t c) {
    return c == 0x201C || c == 0x201D || c == 0x201F || c == 0x2033;
}
bool is_single_quote_form(uint32_t c) {
    return c == 0x60 || c == 0x2018 || c == 0x2019 || c == 0x201B || c == 0x2032;
}
bool is_diaeresis(const Byte *p) { return p[0] == 0xCC && p[1] == 0x88; }

// Tests the mapping in both directions and then the two mapped values, so a pair is found even
// when the mapping leads from only one of the characters to the other.
bool case_equal(uint32_t a, uint32_t b) {
    auto ua = static_cast<uint16_t>(a), ub = static_cast<uint16_t>(b);
    return a == map_case_unit(ub) || b == map_case_unit(ua) ||
           map_case_unit(ua) == map_case_unit(ub);
}

// A character equal to two ASCII letters and, when diaeresis is set, also to its first letter
// followed by U+0308. So U+00E6 matches "ae" (2 bytes of text) and "a" with CC 88 (3 bytes).
struct Ligature {
    uint32_t cp;
    Byte first, second;
    bool diaeresis;
};
const Ligature kLigatures[] = {
    {0xC6, 'A', 'E', true},  {0xE6, 'a', 'e', true},   {0x152, 'O', 'E', true},
    {0x153, 'o', 'e', true}, {0x132, 'I', 'J', false}, {0x133, 'i', 'j', false},
};

// The outcome of one comparison, with the bytes to advance on each side. The two differ when one
// character equals several, and one of them may be 0 when a mark is skipped.
struct Step {
    int result;  // 1 match, 0 mismatch, -1 decoding failure
    size_t pat, txt;
};
constexpr Step kMismatch{0, 0, 0};
constexpr Step kFailure{-1, 0, 0};

// The state of one match: both strings as NUL-ended bytes, and the rules. The pointers also serve
// as lower limits wherever code looks backwards.
struct Matcher {
    const Byte *pattern, *text;
    bool ci, di, word, anchored;

    bool letter_equal(Byte a, Byte b) const { return ci ? lower(a) == lower(b) : a == b; }

    // Compares the pattern character at p (length pl) with the text character at t.
    Step compare(const Byte *p, size_t pl, const Byte *t) const {
        size_t tl = char_len(t);
        if (pl == tl && __builtin_memcmp(p, t, pl) == 0) return {1, pl, tl};
        // Differing East Asian characters get none of the equivalences below. This also keeps the
        // kana voicing marks U+3099 and U+309A, whose bytes start with E3, from being skipped as
        // combining marks further down.
        if (east_asian(p) || east_asian(t)) return kMismatch;
        bool p_ascii = p[0] < 0x80, t_ascii = t[0] < 0x80;
        uint32_t pc = 0, tc = 0;
        bool decoded = false;
        if (ci) {
            if (p_ascii && t_ascii) {
                if (lower(p[0]) == lower(t[0])) return {1, 1, 1};
            } else {
                // Decoding waits until at least one side is non-ASCII. The decoded flag saves the
                // later tests from doing it again.
                if (!decode(p, pl, pc) || !decode(t, tl, tc)) return kFailure;
                decoded = true;
                if (case_equal(pc, tc)) return {1, pl, tl};
                // Sharp s (U+00DF) takes two letters of the other side. Only lowercase "ss" is
                // accepted, and only under the case rule.
                if (pc == 0xDF && t[0] == 's' && t[1] == 's') return {1, pl, 2};
                if (tc == 0xDF && p[0] == 's' && p[1] == 's') return {1, 2, tl};
            }
        }
        bool multi = p[0] >= 0xC0 || t[0] >= 0xC0;
        // Two ASCII characters that still differ can only be a mismatch, so most pairs leave here
        // undecoded. Quotes in the pattern go on to the quote rules.
        if (!multi && p[0] != '"' && p[0] != '\'' && p[0] != '`') return kMismatch;
        if (!decoded && (!decode(p, pl, pc) || !decode(t, tl, tc))) return kFailure;

        // Width: full-width forms fold to ASCII.
        bool pf = pc >= 0xFF01 && pc <= 0xFF5E, tf = tc >= 0xFF01 && tc <= 0xFF5E;
        // U+FF21 minus 0xFEE0 is 0x41, 'A'. The folded values replace pc and tc, so the ligature
        // and quote tests below see the ASCII character too.
        if (pf || tf) {
            if (pf) pc -= 0xFEE0;
            if (tf) tc -= 0xFEE0;
            if (pc == tc) return {1, pl, tl};
            if (ci && case_equal(pc, tc)) return {1, pl, tl};
        }
        // O with stroke against "oe" or "o" with a diaeresis.
        if ((pc == 0xD8 || pc == 0xF8) && (tc == 'O' || tc == 'o')) {
            if (t[1] == 'e') return {1, pl, 2};
            if (is_diaeresis(t + 1)) return {1, pl, 1};
        }
        if ((tc == 0xD8 || tc == 0xF8) && (pc == 'O' || pc == 'o')) {
            if (p[1] == 'e') return {1, 2, tl};
            if (is_diaeresis(p + 1)) return {1, 1, tl};
        }
        for (const Ligature &lig : kLigatures) {
            // The first letter is compared through the decoded value and the second through the
            // raw byte after it; a NUL there fails the test, so nothing beyond the terminator is
            // read.
            if (pc == lig.cp && tc < 0x80 && letter_equal(static_cast<Byte>(tc), lig.first)) {
                if (t[1] && letter_equal(t[1], lig.second)) return {1, pl, 2};
                if (lig.diaeresis && is_diaeresis(t + 1)) return {1, pl, 3};
            }
            if (tc == lig.cp && pc < 0x80 && letter_equal(static_cast<Byte>(pc), lig.first)) {
                if (p[1] && letter_equal(p[1], lig.second)) return {1, 2, tl};
                if (lig.diaeresis && is_diaeresis(p + 1)) return {1, 3, tl};
            }
        }
        // From here on the rules hold only when diacritics are ignored.
        if (!di) return kMismatch;
        // A ring equals a second 'a': the pattern "a" with U+030A matches the text "aa", the
        // letters first and then the ring against the other 'a'. Against other characters the ring
        // is a mismatch and does not reach the mark rule below.
        if (pc == 0x30A) return (tc == 'A' || tc == 'a') ? Step{1, pl, tl} : kMismatch;
        if (tc == 0x30A) return (pc == 'A' || pc == 'a') ? Step{1, pl, tl} : kMismatch;
        // A typographic quote equals only the ASCII quote of its kind. Two different typographic
        // forms, such as U+201C and U+201D, do not match each other.
        if (is_double_quote_form(pc)) return tc == '"' ? Step{1, pl, tl} : kMismatch;
        if (is_double_quote_form(tc)) return pc == '"' ? Step{1, pl, tl} : kMismatch;
        if (is_single_quote_form(pc)) return tc == '\'' ? Step{1, pl, tl} : kMismatch;
        if (is_single_quote_form(tc)) return pc == '\'' ? Step{1, pl, tl} : kMismatch;
        // The base letters have already been matched, so the one before t tells whether this
        // diaeresis may stand for an 'e': "u" with U+0308 matches "ue". The pointer tests protect
        // the reads at index -1. Without the case rule the two base letters must be the same byte.
        if (pc == 0x308 && p > pattern && t > text) {
            Byte before = lower(t[-1]);
            if (before == 'a' || before == 'o' || before == 'u') {
                if (lower(static_cast<Byte>(tc < 0x80 ? tc : 0)) == 'e') {
                    if (ci || p[-1] == t[-1]) return {1, pl, 1};
                } else if (before == 'a' && lower(static_cast<Byte>(tc < 0x80 ? tc : 0)) == 'a') {
                    // Returning here keeps "a" with a diaeresis from matching "aa" by way of the
                    // mark rule at the end.
                    return kMismatch;
                }
            }
        }
        if (tc == 0x308 && p > pattern && t > text) {
            Byte before = lower(p[-1]);
            if (before == 'a' || before == 'o' || before == 'u') {
                if (lower(static_cast<Byte>(pc < 0x80 ? pc : 0)) == 'e') {
                    if (ci || p[-1] == t[-1]) return {1, 1, tl};
                } else if (before == 'a' && lower(static_cast<Byte>(pc < 0x80 ? pc : 0)) == 'a') {
                    return kMismatch;
                }
            }
        }
        bool pm = pc >= 0x80 && unit_combinable(pc), tm = unit_combinable(tc);
        // A mark on one side is passed while the other side stays put. Pattern "e", U+0301, "t"
        // against "et": the mark meets 't' and gives {1, 2, 0}, then 't' meets 't'. At least one
        // length is above 0, so the loop advances.
        if (pm || tm) return {1, pm ? pl : 0, tm ? tl : 0};
        return kMismatch;
    }

    // Position of the next attempt in word mode after a mismatch at q; null ends the loop.
    const Byte *next_word(const Byte *q, size_t consumed) const {
        // The first character is the one behind a leading backslash, because that is what the text
        // has to show.
        const Byte *first = pattern[0] == '\\' && pattern[1] ? pattern + 1 : pattern;
        const Byte *stop = q;
        size_t stop_len = 1;
        Byte stop_byte = *q;
        // A number is passed as a whole, so an attempt does not begin in the middle of one.
        // Pattern "12" on "345 12" mismatches at '3', runs to the space and starts again at the
        // '1'.
        if (is_digit(pattern[0]) && is_digit(*q)) {
            while (is_digit(*stop)) ++stop;
            stop_byte = *stop;
        } else {
            for (bool first_char = true;; first_char = false) {
                Byte b = *stop;
                if (b < 0x80) {
                    if (is_separator(b)) {
                        stop_byte = b;
                        break;
                    }
                    // After the first character, anything but a lowercase letter starts a new
                    // word. With "bar" on "fooBar" the scan passes "foo" and the next attempt
                    // begins at 'B'.
                    if (!first_char && !(b >= 'a' && b <= 'z')) return stop;
                    ++stop;
                    continue;
                }
                size_t n = char_len(stop);
                uint32_t c = 0;
                bool ok = decode(stop, n, c);
                // A full-width separator acts like its ASCII form (U+FF0E becomes '.'), but takes
                // three bytes, which stop_len records.
                if (ok && c >= 0xFF00 && c <= 0xFF5F) {
                    auto folded = static_cast<Byte>(c - 0xFEE0);
                    if (is_separator(folded)) {
                        stop_byte = folded;
                        stop_len = 3;
                        break;
                    }
                    if (!first_char && !(folded >= 'a' && folded <= 'z')) return stop;
                    stop += n;
                    continue;
                }
                if (ok && c == 0x3000) return stop + n;
                return stop + n;  // any other non-ASCII character: the attempt starts after it
            }
        }
        if (ends_text(*stop)) return nullptr;
        bool at_mismatch = stop == q;
        // When the pattern itself begins with the separator found, the attempt must start on it
        // and not after it. A non-ASCII first character also starts there, except when the
        // separator is the mismatch itself, where staying would gain nothing.
        if ((stop_byte == *first || *first >= 0x80) && !(at_mismatch && stop_byte != *first)) {
            const Byte *a = stop;
            if (consumed >= 2) {
                // Goes back to the second position of the failed attempt, so overlapping matches
                // are not lost. Pattern "--a" on "---a" fails at index 2 with 2 bytes consumed;
                // back is 1 and the next attempt starts at index 1, where it matches.
                size_t back = consumed - 1;
                a = static_cast<size_t>(a - text) > back ? a - back : text;
            }
            return a;
        }
        return stop + stop_len;
    }

    // Character at p as a code point (marks between 0300 and 036F not skipped); 0xFFFF when
    // it cannot be decoded.
    uint32_t cp_at(const Byte *p) const {
        uint32_t c;
        return decode(p, char_len(p), c) ? c : 0xFFFF;
    }
    static bool basic_mark(uint32_t c) { return c >= 0x300 && c <= 0x36F; }
    const Byte *back_over_marks(const Byte *p) const {
        // p points after a character; returns the start of the last non-mark character.
        while (p > text) {
            const Byte *q = p - 1;
            while (q > text && (*q & 0xC0) == 0x80) --q;
            // Bytes of the form 10xxxxxx were stepped over, so q is at a lead byte unless the text
            // starts with stray ones.
            if (!basic_mark(cp_at(q))) return q;
            p = q;
        }
        return text;
    }

    // Tells whether a word may end between the character before t and the one at t. A change
    // between digit and non-digit counts ("img" in "img12"), and so does lowercase before
    // uppercase ("foo" in "fooBar"). A mark at t, or a character that cannot be decoded, is no
    // boundary.
    bool boundary(const Byte *t) const {
        const Byte *p1 = back_over_marks(t);
        uint32_t c1 = cp_at(p1), c2 = ends_text(*t) ? 0 : cp_at(t);
        if (c1 >= 0xFFFF || c2 >= 0xFFFF || basic_mark(c2)) return false;
        bool d1 = c1 < 0x80 && is_digit(static_cast<Byte>(c1));
        bool d2 = c2 < 0x80 && is_digit(static_cast<Byte>(c2));
        if (d1 != d2) return true;
        if (c1 >= 'a' && c1 <= 'z') return u_isupper(static_cast<UChar32>(c2));
        if (is_upper(c1) && is_upper(c2)) {
            // Handles a run of capitals followed by a word: in "XMLParser" the boundary lies
            // between 'L' and 'P', because 'M' is uppercase and 'a' is not. At the start of the
            // text the missing character counts as uppercase.
            uint32_t c0 = p1 == text ? c1 : cp_at(back_over_marks(p1));
            const Byte *q = t + char_len(t);
            while (!ends_text(*q) && basic_mark(cp_at(q))) q += char_len(q);
            uint32_t c3 = ends_text(*q) ? 0 : cp_at(q);
            return is_upper(c0) && !is_upper(c3);
        }
        return false;
    }

    const Byte *skip_combining(const Byte *p, bool keep_kana) const {
        while (*p >= 0x80) {
            uint32_t c;
            size_t n = char_len(p);
            if (!decode(p, n, c) || !unit_combinable(c)) break;
            // The voicing marks make a different kana, so a caller may ask to stop at them.
            if (keep_kana && (c == 0x3099 || c == 0x309A)) break;
            p += n;
        }
        return p;
    }

    bool is_ideographic_space(const Byte *p) const {
        return p[0] == 0xE3 && p[1] == 0x80 && p[2] == 0x80;
    }

    // Decides the match from where the loop left both pointers. What is left of the pattern must
    // be empty or stars, and the text must have ended or, in word mode, have reached the end of a
    // word.
    int final_test(const Byte *p, const Byte *t) const {
        // Marks after the last matched letter belong to it: "cafe" matches "cafe" with U+0301 once
        // the mark is passed.
        if (!*p && di) t = skip_combining(t, false);
        if (di && (ends_text(*t) || (word && *t < 0x80 && is_separator(*t))))
            p = skip_combining(p, true);
        bool end = ends_text(*t);
        if (!end && word) {
            if (*t < 0x80 && is_separator(*t) && !is_digit(*t)) end = true;
            if (is_ideographic_space(t)) end = true;
            // A pattern that ends in a separator has its word end behind it, so "foo-" matches at
            // the start of "foo-bar".
            if (!*p && t > text && t[-1] < 0x80 && is_separator(t[-1]) && !is_digit(t[-1]))
                end = true;
        }
        if (end) {
            const Byte *r = p;
            while (*r == '*') ++r;
            if (!*r) return 1;
        }
        if (word && !*p && t > text && boundary(t)) return 1;
        return 0;
    }

    int run() const {
        const Byte *p = pattern, *t = text, *attempt = text, *restart = nullptr;
        // Pattern bytes matched in the current attempt, which next_word uses to step back.
        size_t consumed = 0;
        size_t k = 0, over = 0;
        // Moves the start one character on and returns to the pattern position after the last
        // star. It needs restart to be set. p is reset even at the end of the text, so final_test
        // then sees the part still unmatched.
        auto next_attempt = [&]() {
            p = restart;
            if (!*attempt) return false;
            attempt += char_len(attempt);
            t = attempt;
            consumed = 0;
            return true;
        };
        while (*p && *t) {
            // k climbs to the text's length without a separate strlen, then over counts the extra
            // steps. For a text of 10 bytes the loop runs at most 31 times (10 plus 21), and the
            // next pass gives up with no match.
            if (text[k])
                ++k;
            else if (over++ > 2 * k)
                return 0;
            const Byte *pc = p;
            bool escaped = false;
            // A backslash makes the next character literal, a star included. One at the very end
            // of the pattern stands for itself.
            if (*p == '\\' && p[1]) {
                pc = p + 1;
                escaped = true;
            }
            if (!escaped && *p == '*') {
                while (*p == '*') ++p;
                if (!*p) {
                    uint32_t c = 0xFFFF;
                    if (*t >= 0x80) c = cp_at(t);
                    // A final star takes the rest of the text, but may not split a letter from its
                    // mark. Without the diacritic rule "e*" does not match "e" with U+0301.
                    bool inside = c == 0x3099 || c == 0x309A || (!di && basic_mark(c));
                    if (!inside) return 1;
                    while (p > pattern && p[-1] == '*') --p;  // the star stays unmatched
                    if (restart) {
                        if (!next_attempt()) break;
                        continue;
                    }
                    break;
                }
                // Only the latest star is remembered: the part before it was matched as early as
                // possible, which leaves the most text for the rest.
                restart = p;
                attempt = t;
                consumed = 0;
                continue;
            }
            size_t pl = char_len(pc);
            // Jumps to the next possible start in a single budget step. The scan halts at a
            // non-ASCII byte, because that character may still be equivalent to the wanted one.
            if (ci && restart && p == restart && *pc < 0x80 && *t < 0x80 &&
                lower(*pc) != lower(*t)) {
                const Byte *q = t;
                while (*q < 0x80 && !ends_text(*q) && lower(*q) != lower(*pc)) ++q;
                // Reaching the end over ASCII alone, no later attempt can match this character.
                if (!*q) {
                    t = q;
                    break;
                }
                // At a byte 1 (which does not end the text here) the attempts before it fail
                // alike; the next one starts at that byte.
                t = attempt = q;
            }
            Step s = compare(pc, pl, t);
            // A character that cannot be decoded fails the whole match, not just this attempt.
            if (s.result < 0) return 0;
            if (s.result == 1) {
                p = pc + s.pat;
                t += s.txt;
                consumed += s.pat;
                if (restart && !*p) {
                    // Ignoring diacritics, the marks of the last matched letter are part of it.
                    const Byte *e = di ? skip_combining(t, false) : t;
                    // After a star the pattern must also finish at an end. "*ab" on "abab"
                    // completes at index 2 with text left over, so it tries again and succeeds on
                    // the second "ab".
                    bool done = word ? is_separator(*e) : ends_text(*e);
                    if (!done && !next_attempt()) break;
                }
                continue;
            }
            // A mismatch is retried one character on after a star, or at the next word in word
            // mode. Otherwise the pattern has to match from the start of the text, and the loop
            // ends.
            if (restart) {
                if (!next_attempt()) break;
            } else if (word && !anchored) {
                const Byte *n = next_word(t, consumed);
                if (!n) break;
                t = attempt = n;
                p = pattern;
                consumed = 0;
            } else {
                break;
            }
        }
        return final_test(p, t);
    }
};

}  // namespace

int matche(const char *pattern, const char *text, uint32_t flags) {
    if (!pattern || !text) return 0;
    // Anchored takes effect only together with the word flag; alone it changes nothing, as the
    // other mode is tied to the text's start already.
    Matcher m{reinterpret_cast<const Byte *>(pattern),
              reinterpret_cast<const Byte *>(text),
              (flags & kMatchCaseInsensitive) != 0,
              (flags & kMatchDiacriticInsensitive) != 0,
              (flags & kMatchWord) != 0,
              (flags & (kMatchWord | kMatchAnchored)) == (kMatchWord | kMatchAnchored)};
    return m.run();
}
