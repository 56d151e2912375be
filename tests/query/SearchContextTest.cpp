// Search contexts: how patterns compile into parts, and how texts match them (stars, lists,
// optional marks, word starts and word ends), plus the locale cache, expansions and regexes.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TestLog.h"
#include "common/icu/ICUUtils.h"

namespace {

// Compiles patterns into search contexts, prints their parts with describe and matches them
// against UTF-8 texts, mostly from tables that pair a pattern and its options with expected
// results. The quick test of a text's last bytes is measured against the full walk over the parts,
// which serves as the reference. Further tests cover what matching rests on: cached locales and
// their collators, sort keys, expansion sets and the rule trie, and regexes. Contexts, locales and
// regexes are counted references that the test releases; a context with parts put in by hand also
// needs icu_search_tail_build before its tail can be tested.
struct Options {
    bool ci = false, di = false, word = false, term = false;
};
// The values follow the field order ci, di, word, term. Reordering the fields of Options would
// change the meaning of these constants without a compile error.
constexpr Options kNone{};
constexpr Options kCase{true, false, false, false};
constexpr Options kMarks{false, true, false, false};
constexpr Options kWord{false, false, true, false};
constexpr Options kCaseMarks{true, true, false, false};
constexpr Options kTermWord{false, false, true, true};
constexpr Options kWordCase{true, false, true, false};
constexpr Options kMarksWord{false, true, true, false};

// The caller releases the result with icu_ctx_release. The four flags are plain bools in a row, so
// unpacking them here keeps the tables free of arguments that could be swapped unnoticed.
icu_search_context *make(const char *pattern, Options o, const char *locale = "en") {
    return icu_search_context_create(pattern, locale, o.ci, o.di, o.word, o.term);
}

// Parts as text: E empty, S star, T trailing star, M optional marks, W word anchor,
// L(text) literal, X[alternatives|...] list.
std::string describe(const icu_search_context *ctx) {
    std::string s;
    for (uint32_t i = 0; i < icu_search_context_item_get_item_count(ctx); ++i) {
        const icu_search_part &p = ctx->parts[i];
        if (!s.empty()) s += ' ';
        // There is no default case: a part kind without a case of its own prints no letter, so a
        // new kind needs one here before kBuilds can expect it.
        switch (p.kind) {
            case kICUPartEmpty:
                s += 'E';
                break;
            case kICUPartStar:
                s += 'S';
                break;
            case kICUPartTrailingStar:
                s += 'T';
                break;
            case kICUPartOptionalMarks:
                s += 'M';
                break;
            case kICUPartWordAnchor:
                s += 'W';
                break;
            case kICUPartLiteral:
                s += "L(" + std::string(p.string) + ")";
                break;
            case kICUPartList:
                s += "X[";
                // Items carry their length in byte 0 and their text from byte 1 on, so the text is
                // taken by length and not up to a terminator: {2, 'a', 'b'} prints as "ab".
                for (uint32_t j = 0; j < p.expansions->count; ++j)
                    s += (j ? "|" : "") +
                         std::string(reinterpret_cast<const char *>(p.expansions->items[j] + 1),
                                     p.expansions->items[j][0]);
                s += "]";
                break;
        }
    }
    return s;
}

struct BuildCase {
    const char *pattern;
    Options options;
    const char *parts;
};

// A star at the end becomes T, an earlier one S, and a run of stars counts as one. An escaped star
// is literal, and a lone backslash at the end stands for itself. Ignoring case turns letters into
// lists but leaves digits and signs literal: "a1-" gives X[A|a] L(1-). Ignoring marks puts M after
// a letter, except before a trailing star, which takes the marks anyway: "ab*" gives L(a) M L(b)
// T. Whole words begin with W unless a star comes first or term is set.
const BuildCase kBuilds[] = {
    {"", kNone, "E"},
    {"**", kNone, "T"},
    {"a*", kNone, "L(a) T"},
    {"*a", kNone, "S L(a)"},
    {"abc", kNone, "L(abc)"},
    {"a\\*b", kNone, "L(a*b)"},
    {"a\\\\b", kNone, "L(a\\b)"},
    {"a\\", kNone, "L(a\\)"},
    {"a*b*", kNone, "L(a) S L(b) T"},
    {"a", kCase, "X[A|a]"},
    {"a1-", kCase, "X[A|a] L(1-)"},
    {"12.5", kCase, "L(12.5)"},
    {"e\u0301", kMarks, "L(e) M"},
    {"ab", kMarks, "L(a) M L(b) M"},
    {"ab*", kMarks, "L(a) M L(b) T"},
    {"foo", kWord, "W L(foo)"},
    {"*foo", kWord, "S L(foo)"},
    {"foo*", kWord, "W L(foo) T"},
    {"a", kWordCase, "W X[A|a]"},
    {"foo", kTermWord, "L(foo)"},
};

TEST(SearchContext, BuildsParts) {
    for (const auto &c : kBuilds) {
        icu_search_context *ctx = make(c.pattern, c.options);
        EXPECT_EQ(describe(ctx), c.parts) << c.pattern;
        icu_ctx_release(ctx);
    }
    icu_search_context *ctx = make("foo", kWord);
    // parts[0] is the anchor and parts[1] the literal "foo". Both must carry the same start mask,
    // which describe does not print.
    EXPECT_EQ(ctx->parts[0].start_mask, ctx->parts[1].start_mask);
    EXPECT_EQ(ctx->parts[0].start_mask, 0x3eu);
    icu_ctx_release(ctx);
}

// A raw pattern knows no locale, options or inner stars; a star is special only at its end, so
// "a*c" is one literal and does not match "abc". The empty raw pattern has no parts and fails even
// on the empty text, whereas the empty pattern in kBuilds has the part E and matches it.
TEST(SearchContext, RawContexts) {
    struct Raw {
        const char *pattern, *parts;
        std::vector<std::pair<const char *, int>> texts;
    } const kRaw[] = {
        {"abc*", "L(abc) T", {{"abcdef", 1}, {"abc", 1}, {"ab", 0}}},
        {"a*c", "L(a*c)", {{"a*c", 1}, {"abc", 0}}},
        {"*", "T", {{"", 1}, {"xyz", 1}}},
        {"", "", {{"", 0}, {"x", 0}}},
    };
    for (const auto &r : kRaw) {
        icu_search_context *ctx = icu_search_context_create_raw(r.pattern);
        EXPECT_EQ(describe(ctx), r.parts) << r.pattern;
        for (const auto &[text, expected] : r.texts)
            EXPECT_EQ(icu_search_context_match(ctx, text), expected) << r.pattern << " / " << text;
        icu_ctx_release(ctx);
    }
}

struct MatchCase {
    const char *pattern;
    Options options;
    const char *locale;
    std::vector<const char *> matching, failing;
};

// Without stars or word options the whole text must be used up, and a byte 1 counts as its end:
// "abc\x01tail" matches "abc". "a*c" takes "abcc" because the star may run past the first c, but
// not "abcd". With whole words a change from small to capital letter is a boundary, and a run of
// capitals gives its last letter to the word that follows: "HTMLParser" holds HTML and Parser but
// not ML, and "ABCdef" holds Cdef but not def.
const MatchCase kMatches[] = {
    {"", kNone, "en", {""}, {"a"}},
    {"*", kNone, "en", {"", "anything"}, {}},
    {"**", kNone, "en", {"", "x"}, {}},
    {"a*", kNone, "en", {"a", "abc"}, {"ba"}},
    {"*a", kNone, "en", {"a", "ba"}, {"ab"}},
    {"a*c", kNone, "en", {"ac", "abc", "abcc"}, {"abcd", "xabc"}},
    {"abc", kNone, "en", {"abc", "abc\x01tail"}, {"abcd", "ab", "ABC"}},
    {"ab", kCase, "en", {"AB", "aB", "Ab", "ab"}, {"abc"}},
    {"e", kMarks, "en", {"e", "e\u0301"}, {"f"}},
    {"e\u0301x", kMarks, "en", {"ex", "e\u0301x"}, {"e"}},
    {"a", kMarks, "en", {"a\u030a"}, {}},
    {"a", kMarks, "sv", {"a"}, {"a\u030a"}},
    {"a*", kMarks, "sv", {"ab"}, {"a\u030a"}},
    // Expansions from the language's tailoring, imports included.
    {"aa", kCase, "da", {"a\u030a", "A\u030a", "aa", "AA"}, {"ab"}},
    {"a\u030a", kCase, "da", {"aa", "a\u030a"}, {"a"}},
    {"*baer*", kCaseMarks, "de@collation=phonebook", {"Ba\u0308renhaus", "baer"}, {"bar"}},
    // Whole words, not terms.
    {"bar",
     kWord,
     "en",
     {"foo bar", "foo-bar", "foo2bar", "foo_bar", "(bar)", "bar baz"},
     {"foobar", "foo\u0301bar", "foo barbaz", "fooe\u0301bar"}},
    {"Bar", kWord, "en", {"fooBar", "FOOBar", "xBar"}, {"foobar"}},
    {"BAR", kWord, "en", {"fooBAR", "fooBARBaz"}, {"FOOBAR", "fooBARbaz"}},
    {"Parser", kWord, "en", {"HTMLParser"}, {}},
    {"HTML", kWord, "en", {"HTMLParser"}, {}},
    {"ML", kWord, "en", {}, {"HTMLParser"}},
    {"def", kWord, "en", {}, {"ABCdef"}},
    {"Cdef", kWord, "en", {"ABCdef"}, {}},
    {"\u672c", kWord, "en", {"\u65e5\u672c\u8a9e"}, {}},
    {"2", kWord, "en", {"a2", "1 2", "2a"}, {"12", "22"}},
    {".x", kWord, "en", {"a.x"}, {"a..x"}},
    {"foo", kWord, "en", {"foo", "fooBar", "foo1", "foo.x"}, {"foobar", "fooe\u0301"}},
    // A combining mark belongs to the letter before it when a word's end is tested.
    {"cafe\u0301",
     kWord,
     "en",
     {"cafe\u0301", "cafe\u0301 noir", "cafe\u0301-x", "cafe\u0301Bar"},
     {"cafe\u0301s"}},
    {"cafe", kMarksWord, "en", {"cafe\u0301", "cafe\u0301 noir"}, {"cafe\u0301s", "cafes"}},
    {"foo*", kWord, "en", {"foobar", "x foobar"}, {"xfoobar"}},
    {"bar", kTermWord, "en", {"bar", "bar x", "barX"}, {"barx"}},
};

TEST(SearchContext, MatchesTexts) {
    for (const auto &c : kMatches) {
        // One context serves all texts of a row, so a match must leave nothing in it that changes
        // the next answer.
        icu_search_context *ctx = make(c.pattern, c.options, c.locale);
        for (const char *t : c.matching)
            EXPECT_EQ(icu_search_context_match(ctx, t), 1)
                << c.pattern << " (" << c.locale << ") should match " << t << " parts "
                << describe(ctx);
        for (const char *t : c.failing)
            EXPECT_EQ(icu_search_context_match(ctx, t), 0)
                << c.pattern << " (" << c.locale << ") should not match " << t << " parts "
                << describe(ctx);
        icu_ctx_release(ctx);
    }
}

// The tail test may only answer as the walk over the parts does: tricky names
// (case, composed and decomposed marks, ligatures, sharp s, dots, an empty stem, a field suffix
// after byte 1) and random ones made of such pieces, under every modifier and a few languages.
TEST(SearchContext, TailTestNeverRejectsAMatch) {
    // The loop that extends the texts picks from this list by index modulo its size, so adding or
    // removing an entry changes which ending a text gets. The pattern "*\xa9" is a lone UTF-8
    // continuation byte.
    const char *const kPatterns[] = {
        "*.txt", "*.TXT", "*.1", "*.md", "*x", "*.\u00e9", "*.e\u0301", "*\u00df", "*ss", "*ae",
        "*\u00e6", "*.\u00c5", "*a\u030a", "*\u00f8", "*oe", "*fi", "*\ufb01", "*t*t", "a.txt",
        "\u00e9", "*.", "*..txt", "*\\*", "*.t\\*t", "tx*", "*\"a\"", "*\u0130", "*i", "*\uff54",
        "*k", "*\u212a", "*\u0301", "*.1\u0301", "*a", "a*.txt", "*ch", "*\xa9", "",
    };
    // Some of these are not well-formed UTF-8: "\xff.txt" begins with a byte that UTF-8 does not
    // use, and "a.tx\xc3" stops after a lead byte. "\xcc\x81txt" is a combining mark with no
    // letter before it.
    const char *const kTexts[] = {
        "", ".txt", "a.txt", "A.TXT", "a.Txt", "a.t\u0301xt", "a.txt\u0301",
        "a.t\u0301x\u0301t\u0301",
        "a.txt\x01\x03", "a.txt\x01", "a.tx\x01t", "a.b.txt", "a.txt.gz", "..txt", "readme.md",
        "x.\u00e9", "x.e\u0301", "x.E\u0301", "x.e", "x.\u00c9", "x.\u00df", "x.SS", "x.ss",
        "x.\u00e6", "x.AE", "x.ae", "x.\u00c5", "x.a\u030a", "x.A\u030a", "x.aa", "x.\u00f8",
        "x.oe", "x.o\u0308", "\ufb01", "fi", "FI", "x.1", "x.1\u0301", "x.\u00b9", "x.\uff11",
        "tt", "t*t", "x*", "x.t*t", "\"a\"", "\u201ca\u201d", "\u0130", "i\u0307", "i", "I",
        "\uff54", "t", "T", "k", "K", "\u212a", "\u0301", "a\u0301\u0301", "x.", "x", "\xff.txt",
        "a.tx\xc3", "\xcc\x81txt", "x.S\u0301S", "x.s\u0301s", "x.a\u0301e", "x.A\u0301E",
        "x.o\u0301e", "x.f\u0301i", "xCh", "xcH", "xch",
    };
    const char *const kPieces[] = {
        "a", "A", "t", "T", "x", "X", "e", ".", "1", "s", "S", "k", "i", "o", "\u0301", "\u0308",
        "\u030a", "\u00e9", "\u00df", "\u00e6", "\u00c5", "\u00f8", "\ufb01", "\uff54", "\u212a",
        "\u0130", "\u00b9", "\x01", "-", " ", "\xc3", "*",
    };
    std::vector<std::string> texts(std::begin(kTexts), std::end(kTexts));
    // The seed is fixed and the sequence of mt19937 is laid down by the C++ standard, so each run
    // tests the same texts and a failure can be repeated.
    std::mt19937 rng(49);
    for (int i = 0; i < 2000; ++i) {
        std::string t;
        // Draws 0 to 8 pieces, so empty texts occur too. The count is drawn once, in the loop's
        // first clause, and then one number per piece.
        for (size_t n = rng() % 9; n > 0; --n) t += kPieces[rng() % std::size(kPieces)];
        texts.push_back(t);
    }
    // Each text once more ending in what a pattern spells, every other one with a field suffix.
    for (size_t i = 0, n = texts.size(); i < n; ++i) {
        // A copy and not a reference, because the ending must not change the stored text and
        // push_back may move the vector's storage. n was read before the loop started, so texts
        // added here are not extended again.
        std::string t = texts[i];
        // Leaves out stars and backslashes, escaped stars included: the pattern *.t\*t adds ".tt".
        for (const char *p = kPatterns[i % std::size(kPatterns)]; *p; ++p)
            if (*p != '*' && *p != '\\') t += *p;
        texts.push_back(i % 2 ? t + "\x01\x03" : t);
    }
    size_t matched = 0, rejected = 0, decided = 0;
    // The tailorings differ in what they keep apart: Swedish treats a with a ring as a letter of
    // its own, Danish also equates it with "aa", Turkish pairs dotted and dotless i in its own
    // way, and traditional Spanish sorts "ch" as one letter.
    for (const char *locale : {"en", "de", "da", "sv", "tr", "es@collation=traditional"})
        for (Options o : {kNone, kCase, kMarks, kCaseMarks, kWord}) {
            for (const char *pattern : kPatterns) {
                icu_search_context *ctx = make(pattern, o, locale);
                for (const std::string &t : texts) {
                    const int walk = icu_search_context_match_parts(ctx, t.c_str());
                    const int tail = icu_search_tail_check(ctx, t.c_str());
                    matched += walk;
                    rejected += tail == kICUTailRejects;
                    decided += tail == kICUTailMatches;
                    // Compares the tail's answer with the walk's 0 or 1, which relies on
                    // kICUTailRejects being 0 and kICUTailMatches being 1. kICUTailUnknown is
                    // acceptable on any text, since it leaves the decision to the walk.
                    ASSERT_TRUE(tail == kICUTailUnknown || tail == walk)
                        << pattern << " (" << locale << ", ci " << o.ci << " di " << o.di
                        << ") walk " << walk << " tail " << tail << " on " << t << ", parts "
                        << describe(ctx);
                    EXPECT_EQ(icu_search_context_match(ctx, t.c_str()), walk);
                }
                if (o.word) {
                    // A whole-word match may stop inside the text, as "foo" does in "foo.x", so
                    // bytes at the end cannot rule it out and the tail has to stay empty.
                    EXPECT_EQ(ctx->tail.count, 0u) << pattern;
                }
                icu_ctx_release(ctx);
            }
        }
    // The table holds matches to protect, and the tail turns most texts away and takes some.
    EXPECT_GT(matched, 1000u);
    // Without these lower bounds a tail test that answered kICUTailUnknown to everything would
    // pass the loops above.
    EXPECT_GT(rejected, 100000u);
    EXPECT_GT(decided, 100u);
}

// Ignoring diacritics, a list passes marks before and between an alternative's bytes; the
// builder always puts optional marks after a list, so only contexts made by hand show it.
TEST(SearchContext, TailTestPassesMarksInsideLists) {
    struct HandBuilt {
        std::vector<const char *> alternatives;
        const char *literal;  // before the list, or after a star when null
        const char *text;
    } const kHandBuilt[] = {
        {{"ab", "AB"}, nullptr, "xa\u0301b"},
        {{"t", "T"}, "a", "a\u0301t"},
    };
    for (const auto &h : kHandBuilt) {
        // An empty raw pattern yields a context without parts, so the array put in below replaces
        // nothing.
        icu_search_context *ctx = icu_search_context_create_raw("");
        term_expansions *set = nullptr;
        // The result must be kept at every step, as the set is reached through the returned
        // pointer; null starts a new one.
        for (const char *a : h.alternatives) set = term_expansions_insert(set, a, strlen(a));
        ctx->parts = static_cast<icu_search_part *>(calloc(2, sizeof(icu_search_part)));
        ctx->capacity = ctx->count = 2;
        // The fields are kind, expansions, string and start mask, so a literal fills the third and
        // a list the second. Array, set and copied string belong to the context from here on,
        // which is why nothing but ctx is released at the end.
        ctx->parts[0] = h.literal
                            ? icu_search_part{kICUPartLiteral, nullptr, strdup(h.literal), 0x3e}
                            : icu_search_part{kICUPartStar, nullptr, nullptr, 0};
        ctx->parts[1] = {kICUPartList, set, nullptr, 0x3e | 0x1c0};
        // Set ahead of icu_search_tail_build, so that the tail is built for a context that ignores
        // marks.
        ctx->diacritic_insensitive = 1;
        icu_search_tail_build(ctx);
        // Establishes that the text does match; only then is a rejection by the tail wrong. In the
        // first case the star takes x and the list takes a, the mark and b.
        ASSERT_EQ(icu_search_context_match_parts(ctx, h.text), 1) << h.text;
        EXPECT_NE(icu_search_tail_check(ctx, h.text), kICUTailRejects) << h.text;
        icu_ctx_release(ctx);
    }
}

TEST(SearchContext, TailTestAnswersByTheLastBytes) {
    constexpr int R = kICUTailRejects, M = kICUTailMatches, U = kICUTailUnknown;
    // For "*.txt" ignoring case and marks, "a.TXT" ends in the right bytes and matches, while
    // "txt" lacks the dot and is rejected. "a.tx\x01t" is rejected too, because it ends at byte 1
    // and so reads "a.tx". Marks inside the tail leave the answer open, but if marks count, as for
    // "*.1" with kNone, they are a plain difference and the text is rejected.
    struct Tail {
        const char *pattern;
        Options options;
        const char *locale;
        std::vector<std::pair<const char *, int>> texts;
    } const kTails[] = {
        {"*.txt",
         kCaseMarks,
         "en",
         {{"a.TXT", M},
          {"a.txt\x01\x03", M},
          {".txt", M},
          {"a.t\u0301xt\u0301", U},
          {"a.md", R},
          {"a.txt.gz", R},
          {"txt", R},
          {"a.tx\x01t", R}}},
        {"*.1", kCaseMarks, "en", {{"a.1", M}, {"a.\u0301""1", U}, {"a.2", R}, {"a1", R}}},
        {"*.1", kNone, "en", {{"a.1", M}, {"a.1\u0301", R}, {"a.\u0301""1", R}}},
        // Swedish keeps the ring apart from the a: the walk turns "xa\u030a" away.
        {"*a", kCaseMarks, "sv", {{"xA", M}, {"xa\u030a", U}}},
        {"a.txt", kNone, "en", {{"a.txt", U}, {"a.txT", R}}},     // no star: the front is open
        {"a*.txt", kNone, "en", {{"b.txt", U}}},                  // nor after a second star
        {"*\u00e9", kCase, "en", {{"x\u00c9", U}, {"x\u00e8", R}}},  // not ASCII
        {"tx*", kCaseMarks, "en", {{"abc", U}}},  // a trailing star leaves the end open
        {"*.txt", kWord, "en", {{"a.md", U}}},     // a word may end before the text
    };
    for (const auto &c : kTails) {
        icu_search_context *ctx = make(c.pattern, c.options, c.locale);
        for (const auto &[text, answer] : c.texts)
            EXPECT_EQ(icu_search_tail_check(ctx, text), answer) << c.pattern << " / " << text;
        icu_ctx_release(ctx);
    }
}

TEST(SearchContext, ListTakesTheFirstFittingAlternativeOnly) {
    // A list {ab, a} followed by the literal "bc": no retry with the shorter alternative.
    icu_search_context *ctx = icu_search_context_create_raw("");
    // Inserted shorter first, yet the set tries "ab" before "a"; the result for "abc" below
    // depends on that order.
    term_expansions *set = term_expansions_insert(nullptr, "a", 1);
    set = term_expansions_insert(set, "ab", 2);
    ctx->parts = static_cast<icu_search_part *>(calloc(2, sizeof(icu_search_part)));
    ctx->capacity = ctx->count = 2;
    ctx->parts[0] = {kICUPartList, set, nullptr, 0x3e};
    ctx->parts[1] = {kICUPartLiteral, nullptr, strdup("bc"), 0x3e};
    // The list takes "ab", which leaves "c" where "bc" is needed. Taking "a" would have fitted but
    // is not tried. In "abbc" the remainder after "ab" is "bc", so that text matches.
    EXPECT_EQ(icu_search_context_match(ctx, "abc"), 0);
    EXPECT_EQ(icu_search_context_match(ctx, "abbc"), 1);
    icu_ctx_release(ctx);
}

// The returned code tells the kind of the item: 4 for a list with its alternatives and their
// count, 3 for a literal with its text, 1 for a star. It is 0 for a word anchor as well as for an
// index past the end, so a loop over the items must stop by the item count and not at the first 0.
TEST(SearchContext, InfoForTermLookups) {
    icu_search_context *ctx = make("a*b", kCase);
    ASSERT_EQ(icu_search_context_item_get_item_count(ctx), 3u);
    const void *items = nullptr;
    uint32_t count = 0;
    // Starts as a non-null text, so the null expected below must have been written by the call.
    const char *source = "unset";
    EXPECT_EQ(icu_search_context_item_get_info(ctx, 0, &items, &count, &source), 4);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(source, nullptr);
    EXPECT_EQ(icu_search_context_item_get_info(ctx, 1, &items, &count, &source), 1);
    EXPECT_EQ(icu_search_context_item_get_info(ctx, 3, &items, &count, &source), 0);
    icu_ctx_release(ctx);
    ctx = make("ab", kWord);
    EXPECT_EQ(icu_search_context_item_get_info(ctx, 0, &items, &count, &source), 0);
    EXPECT_EQ(icu_search_context_item_get_info(ctx, 1, &items, &count, &source), 3);
    EXPECT_STREQ(static_cast<const char *>(items), "ab");
    icu_ctx_release(ctx);
    EXPECT_EQ(icu_search_context_item_get_item_count(nullptr), 0u);
    EXPECT_EQ(icu_search_context_match(nullptr, "a"), 0);
}

TEST(SearchContext, HostilePatternsStayBounded) {
    std::string pattern;
    // The text has no b, so the match must fail, but 200 stars over 20000 equal letters could be
    // laid out in a huge number of ways if each star were retried. There is no time check here: a
    // matcher that retries them all shows up as a run that does not end.
    for (int i = 0; i < 200; ++i) pattern += "*a";
    pattern += "*b";
    std::string text(20000, 'a');
    for (Options o : {kNone, kCase, kMarks, kWord}) {
        icu_search_context *ctx = make(pattern.c_str(), o);
        EXPECT_EQ(icu_search_context_match(ctx, text.c_str()), 0);
        icu_ctx_release(ctx);
    }
    // A long pattern of combining marks is cut into a bounded number of pieces.
    std::string marks = "e";
    // The mark takes two bytes in UTF-8, so the pattern is 10001 bytes long; after being cut up it
    // must still match itself.
    for (int i = 0; i < 5000; ++i) marks += "\u0301";
    icu_search_context *ctx = make(marks.c_str(), kCase);
    EXPECT_EQ(icu_search_context_match(ctx, marks.c_str()), 1);
    icu_ctx_release(ctx);
}

TEST(ICULocale, CacheAndSlots) {
    icu_locale *a = _icu_locale_create(nullptr);
    icu_locale *b = _icu_locale_create("");
    icu_locale *c = _icu_locale_create("en");
    // Null and the empty name stand for the default locale, which these two lines expect to be
    // "en". Equal pointers show that one cached object is handed out.
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    icu_locale *t = icu_locale_create(TSSTR("en"));
    EXPECT_EQ(t, a);
    // A create call counts as a reference even when it returns a cached locale, so t is released
    // although it equals a.
    icu_locale_release(t);
    // A name without a collation gets "@collation=search" added, whereas one that names a
    // collation, such as phonebook below, is kept as it is.
    EXPECT_STREQ(icu_local_id(a), "en@collation=search");
    icu_locale *d = _icu_locale_create("de@collation=phonebook");
    EXPECT_STREQ(icu_local_id(d), "de@collation=phonebook");
    std::string huge(400, 'x');
    icu_locale *e = _icu_locale_create(huge.c_str());
    EXPECT_EQ(e, a);  // too long for an id: the default
    // The longest name that takes the search suffix, and one byte more.
    const std::string fits(238, 'x');
    // 238 characters and the 17 of "@collation=search" make 255, or 256 bytes with the terminator.
    // One character more falls back to the default locale, as the next lookup shows.
    icu_locale *g = _icu_locale_create(fits.c_str());
    EXPECT_EQ(icu_local_id(g), fits + "@collation=search");
    icu_locale *h = _icu_locale_create((fits + "x").c_str());
    EXPECT_EQ(h, a);
    // Names asked in turn on one thread each get their own locale.
    for (int round = 0; round < 2; ++round) {
        // Alternating the names would expose a shortcut that returns the thread's last locale
        // without comparing its name. d and a are still held, so these lookups have to find the
        // very same objects.
        icu_locale *x = _icu_locale_create("de@collation=phonebook");
        icu_locale *y = _icu_locale_create("en");
        EXPECT_EQ(x, d);
        EXPECT_EQ(y, a);
        icu_locale_release(x);
        icu_locale_release(y);
    }
    icu_locale_release(g);
    icu_locale_release(h);
    EXPECT_EQ(icu_local_id(nullptr), nullptr);
    EXPECT_EQ(icu_locale_get_collation(nullptr, true, true), nullptr);

    // Racing threads publish one collator per slot.
    icu_locale *f = _icu_locale_create("fr");
    // Each thread writes to its own element and the vector keeps its size while they run, so no
    // lock is needed; the results are read after the joins.
    std::vector<UCollator *> seen(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { seen[i] = icu_locale_get_collation(f, false, true); });
    for (auto &t : threads) t.join();
    for (UCollator *s : seen) EXPECT_EQ(s, seen[0]);
    ASSERT_NE(seen[0], nullptr);
    // ICU calls do nothing when they are handed a status that already holds an error, so it has to
    // start as U_ZERO_ERROR.
    UErrorCode status = U_ZERO_ERROR;
    // The two flags ignore marks and case, in that order. Ignoring case alone gives secondary
    // strength, at which marks still count. Ignoring marks alone needs the case level switched on,
    // because primary strength by itself would drop case together with the marks.
    EXPECT_EQ(ucol_getAttribute(seen[0], UCOL_STRENGTH, &status), UCOL_SECONDARY);
    EXPECT_EQ(ucol_getAttribute(icu_locale_get_collation(f, true, false), UCOL_CASE_LEVEL, &status),
              UCOL_ON);
    // a, b, c and e are the same locale, but four create calls took four references to it, so it
    // is released four times here.
    for (icu_locale *l : {a, b, c, d, e, f}) icu_locale_release(l);
}

TEST(ICULocaleDeathTest, BadKindIsFatal) {
    icu_regex dead;
    // Zero lies outside the range that the checked condition allows, so retain and release must
    // stop before they touch the count.
    dead._type = 0;  // destroyed
    dead.refcount.store(1);
    dead.re = nullptr;
    // EXPECT_DEATH reads this as a regular expression; the characters in it stand for themselves
    // there.
    const char *kText = "b->_type>kICUBaseType&&b->_type<kICUBaseEndType";
    // The block runs in a child process, so turning the log to stderr does not touch the other
    // tests. It is needed because EXPECT_DEATH looks for the text on stderr.
    EXPECT_DEATH(
        {
            kitest::log_to_stderr();
            icu_ctx_retain(&dead);
        },
        kText);
    EXPECT_DEATH(
        {
            kitest::log_to_stderr();
            icu_ctx_release(&dead);
        },
        kText);
    EXPECT_EQ(icu_ctx_retain(nullptr), nullptr);
    icu_ctx_release(nullptr);
}

TEST(ICULocale, SortKeys) {
    icu_locale *loc = _icu_locale_create("en");
    UCollator *coll = icu_locale_get_collation(loc, true, true);
    uint8_t buf[32];
    // Starts at 99, so the 0 expected for the empty pattern must have been written by the call.
    size_t len = 99;
    // The key is placed in buf if it fits and otherwise in a heap block that the caller frees.
    // Comparing the result with buf is how a caller knows which of the two it has.
    uint8_t *key = icu_build_pattern_key(coll, "", 0, buf, sizeof buf, &len);
    EXPECT_EQ(key, buf);
    EXPECT_EQ(len, 0u);
    std::string text(100, 'q');
    key = icu_build_pattern_key(coll, text.data(), text.size(), buf, sizeof buf, &len);
    ASSERT_NE(key, buf);
    EXPECT_GT(len, sizeof buf);
    size_t small = 0;
    uint8_t *k2 = icu_build_pattern_key(coll, "q", 1, buf, sizeof buf, &small);
    EXPECT_EQ(k2, buf);
    // Holds only if the length leaves out the zero byte with which ICU ends a sort key; counting
    // it would compare that zero with the key byte of the second q. The long key lies on the heap,
    // so building the short one in buf did not overwrite it.
    EXPECT_EQ(memcmp(key, buf, small), 0);  // primary keys of prefixes are prefixes
    free(key);
    // Case and marks vanish at primary strength.
    size_t l1, l2;
    uint8_t b1[32], b2[32];
    icu_build_pattern_key(coll, "E", 1, b1, sizeof b1, &l1);
    // The length is in bytes: one for the e and two for the mark.
    icu_build_pattern_key(coll, "e\u0301", 3, b2, sizeof b2, &l2);
    EXPECT_EQ(l1, l2);
    EXPECT_EQ(memcmp(b1, b2, l1), 0);
    icu_locale_release(loc);
}

// Returns the alternatives in their stored order, so comparing the result checks the order as well
// as the contents.
std::vector<std::string> items(const term_expansions *set) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < set->count; ++i)
        out.emplace_back(reinterpret_cast<const char *>(set->items[i] + 1), set->items[i][0]);
    return out;
}

TEST(Expansions, SetsAndTrie) {
    // SIZE_MAX as the length means up to the terminator. The next call gives the same text with
    // length 2, and the set keeps it once.
    term_expansions *s = term_expansions_insert(nullptr, "ab", SIZE_MAX);
    s = term_expansions_insert(s, "ab", 2);
    s = term_expansions_insert(s, "a", 1);
    EXPECT_EQ(items(s), (std::vector<std::string>{"ab", "a"}));
    s = term_expansions_insert(s, "b", 1);
    EXPECT_EQ(items(s), (std::vector<std::string>{"ab", "a", "b"}));
    EXPECT_FALSE(s->flags & kExpansionHasMark);
    s = term_expansions_insert(s, "e\u0301", SIZE_MAX);
    EXPECT_TRUE(s->flags & kExpansionHasMark);
    std::string big(300, 'x');
    // 300 does not fit in the one byte that holds an item's length. The set comes back usable with
    // its four items: "ab", "a", "b" and the e with its mark.
    s = term_expansions_insert(s, big.data(), big.size());  // refused: too long for an item
    EXPECT_EQ(s->count, 4u);
    term_expansions_release(s);

    icu_rules_node *root = icu_rules_node_create(256);
    // k2 is the path halfway to k1 and gets no entry of its own, so looking it up must find
    // nothing even though the node exists. k1 is stored twice with different texts and has to
    // return both.
    const uint8_t k1[] = {5, 6, 7}, k2[] = {5, 6}, k3[] = {5, 9};
    icu_rule_insert(root, k1, 3, "x", 1);
    icu_rule_insert(root, k1, 3, "y", 1);
    icu_rule_insert(root, k3, 2, "z", 1);
    // Starts at 0 to show that a zero byte is an ordinary step in a key and does not end it.
    for (int b = 0; b < 256; ++b) {  // grow one node to 256 children
        const uint8_t k[] = {1, static_cast<uint8_t>(b)};
        icu_rule_insert(root, k, 2, "w", 1);
    }
    icu_expansion_result r = icu_rules_find_expansions(root, k1, 3, nullptr);
    EXPECT_EQ(r.count, 2u);
    EXPECT_EQ(icu_rules_find_expansions(root, k2, 2, nullptr).count, 0u);
    EXPECT_EQ(icu_rules_find_expansions(root, k3, 2, nullptr).count, 1u);
    const uint8_t k4[] = {1, 200};
    EXPECT_EQ(icu_rules_find_expansions(root, k4, 2, nullptr).count, 1u);
    // Gives the length of the longest stored key with which the given bytes begin: {5, 6, 7, 8, 9}
    // begins with the stored {5, 6, 7}, so 3, while {42} begins no stored key, so 0.
    EXPECT_EQ(_icu_rules_max_expansion(root, k1, 3, 0), 3u);
    const uint8_t k5[] = {5, 6, 7, 8, 9};
    EXPECT_EQ(_icu_rules_max_expansion(root, k5, 5, 0), 3u);
    const uint8_t k6[] = {42};
    EXPECT_EQ(_icu_rules_max_expansion(root, k6, 1, 0), 0u);
    icu_rules_base_free(root);
}

TEST(Expansions, QuoteClassesWithDiacriticsIgnored) {
    icu_locale *loc = _icu_locale_create("en");
    icu_rules_node *rules = icu_locale_get_rules(loc, true, false);
    ASSERT_NE(rules, nullptr);
    // The flags must be the same as for the rules above, because the keys looked up in the trie
    // have to come from a collator of the same strength as the keys stored in it.
    UCollator *coll = icu_locale_get_collation(loc, true, false);
    for (const char *q : {"\"", "'"}) {
        uint8_t buf[32];
        size_t len;
        uint8_t *key = icu_build_pattern_key(coll, q, 1, buf, sizeof buf, &len);
        icu_expansion_result r = icu_rules_find_expansions(rules, key, len, nullptr);
        EXPECT_EQ(r.count, q[0] == '"' ? 5u : 6u) << q;
    }
    // A pattern quote then matches every form.
    icu_search_context *ctx = icu_search_context_create("\"a\"", "en", false, true, false, false);
    EXPECT_EQ(icu_search_context_match(ctx, "\u201ca\u201d"), 1) << describe(ctx);
    EXPECT_EQ(icu_search_context_match(ctx, "\"a\""), 1);
    icu_ctx_release(ctx);
    icu_locale_release(loc);
}

TEST(ICURegex, FindCopyAndLimits) {
    EXPECT_EQ(icu_regex_create("(unclosed", -1, 0), nullptr);
    icu_regex *re = icu_regex_create("ABC", -1, UREGEX_CASE_INSENSITIVE);
    ASSERT_NE(re, nullptr);
    EXPECT_TRUE(icu_regex_find(re, "xxabcxx", -1, 0));
    // The last argument is where the search starts: from offset 3 just "bcxx" is left.
    EXPECT_FALSE(icu_regex_find(re, "xxabcxx", -1, 3));
    EXPECT_FALSE(icu_regex_find(re, "xxabcxx", 4, 0));  // explicit length: "xxab"
    std::string longer(5000, 'x');
    longer += "abc";
    EXPECT_TRUE(icu_regex_find(re, longer.c_str(), -1, 0));
    // The text has 5003 bytes, so a length of 5002 cuts off the final c.
    EXPECT_FALSE(icu_regex_find(re, longer.c_str(), 5002, 0));
    icu_regex *copy = icu_regex_copy(re);
    ASSERT_NE(copy, nullptr);
    // The original goes first, so the search below shows that the copy works without it.
    icu_ctx_release(re);
    EXPECT_TRUE(icu_regex_find(copy, "ABC", -1, 0));
    EXPECT_FALSE(icu_regex_find(nullptr, "ABC", -1, 0));
    // The byte 0xff does not occur in UTF-8; such a text counts as no match.
    EXPECT_FALSE(icu_regex_find(copy, "\xff", -1, 0));
    icu_ctx_release(copy);
    // Catastrophic backtracking stops at the step limit with no match.
    icu_regex *evil = icu_regex_create("(a+)+$", -1, 0);
    std::string as(40, 'a');
    as += "!";
    EXPECT_FALSE(icu_regex_find(evil, as.c_str(), -1, 0));
    icu_ctx_release(evil);
}

}  // namespace

namespace {

// Marks after a letter are tested once per thread and locale and then remembered: every answer
// must equal the one a fresh thread computes, whatever the order, the locale switches between
// calls, or the evictions of a busy thread.
TEST(SearchContext, RememberedMarkAnswersEqualFreshOnes) {
    const char *bases[] = {"a", "A", "e", "o", "u", "i", "n", "c", "s", "\u00df", "\u0131",
                           "\u0130", "\u03c3", "\u03c2", "\uff45", "\ufb01", "\u03b1"};
    const char *marks[] = {"\u0301", "\u0308", "\u030a", "\u0327", "\u0303",
                           "\u0301\u0308", "\u0323\u0302",
                           // Longer than any remembered text.
                           "\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301"
                           "\u0301\u0301\u0301\u0301\u0301\u0301"};
    const char *locales[] = {"en", "sv", "da", "tr", "de"};
    const Options options[] = {kMarks, kCaseMarks};
    // Keeps the context alive for the later rounds together with the answer of a thread that had
    // nothing remembered; the contexts are released in the last loop.
    struct Probe {
        icu_search_context *ctx;
        std::string text;
        int fresh;
    };
    // Filled with the locale as the outermost loop, so each locale owns one block of 2 * 17 * 8 =
    // 272 probes. The index arithmetic at the end depends on this order.
    std::vector<Probe> probes;
    for (const char *loc : locales)
        for (const Options &o : options)
            for (const char *b : bases)
                for (const char *m : marks) {
                    icu_search_context *ctx = make(b, o, loc);
                    const std::string text = std::string(b) + m;
                    int fresh = -1;
                    // A new thread starts with an empty memory, since answers are remembered per
                    // thread. It is joined at once, so fresh is written before it is read and the
                    // captured locals are still alive.
                    std::thread([&] { fresh = icu_search_context_match(ctx, text.c_str()); }).join();
                    probes.push_back({ctx, text, fresh});
                }
    // What the locales make of a ring above: a separate letter in Swedish, a mark in English.
    auto fresh_of = [&](const char *loc, const char *text) {
        icu_search_context *ctx = make("a", kMarks, loc);
        int r = -1;
        std::thread([&] { r = icu_search_context_match(ctx, text); }).join();
        icu_ctx_release(ctx);
        return r;
    };
    // Pins two answers to known values; the other checks compare the matcher with itself and would
    // not notice a mistake shared by both sides.
    EXPECT_EQ(fresh_of("en", "a\u030a"), 1);
    EXPECT_EQ(fresh_of("sv", "a\u030a"), 0);

    // This thread now goes through all 1360 probes three times, so the later rounds can meet both
    // remembered answers and evicted ones.
    for (int round = 0; round < 3; ++round)
        for (const Probe &p : probes)
            EXPECT_EQ(icu_search_context_match(p.ctx, p.text.c_str()), p.fresh) << p.text;
    // Every call on another locale than the one before.
    const size_t stride = probes.size() / std::size(locales);
    for (size_t i = 0; i < stride; ++i)
        for (size_t l = 0; l < std::size(locales); ++l) {
            // Steps through indexes 0, 272, 544 and so on, where letter, mark and options stay the
            // same and just the locale changes. An answer remembered without its locale would come
            // out wrong here.
            const Probe &p = probes[l * stride + i];
            EXPECT_EQ(icu_search_context_match(p.ctx, p.text.c_str()), p.fresh)
                << locales[l] << " " << p.text;
        }
    for (const Probe &p : probes) icu_ctx_release(p.ctx);
}

TEST(SearchContext, SharedAcrossThreads) {
    // One built context, one rules base per slot, matched and fetched from many threads at once.
    icu_locale *loc = _icu_locale_create("de");
    icu_search_context *ctx =
        icu_search_context_create("*stra\u00dfe*", "de", true, true, false, false);
    std::vector<icu_rules_node *> rules(8);
    // The elements start at zero, and each thread adds to its own, so plain ints are enough.
    std::vector<int> hits(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            rules[i] = icu_locale_get_rules(loc, false, false);
            for (int k = 0; k < 500; ++k)
                hits[i] += icu_search_context_match(ctx, "Hauptstra\u00dfe 5") +
                           icu_search_context_match(ctx, "Bahnhof");
        });
    for (auto &t : threads) t.join();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(rules[i], rules[0]);
        // Each of the 500 rounds adds 1 for the street name and 0 for "Bahnhof", so a lost match
        // lowers the sum and a false one raises it.
        EXPECT_EQ(hits[i], 500);
    }
    icu_ctx_release(ctx);
    icu_locale_release(loc);
}

}  // namespace
