// The wildcard matcher: every listed equivalence and word rule as one table of cases.
#include <gtest/gtest.h>

#include <string>

#include "query/WildcardMatch.h"

namespace {

constexpr uint32_t C = kMatchCaseInsensitive, D = kMatchDiacriticInsensitive, W = kMatchWord,
                   A = kMatchAnchored;

struct MatchCase {
    const char *pattern;
    const char *text;
    uint32_t flags;
    int expected;
};

// Texts and patterns are canonically decomposed, as the callers hand them over.
const MatchCase kCases[] = {
    // Empty patterns and stars.
    {"", "", 0, 1},
    {"", "x", 0, 0},
    {"", " x", W, 1},
    {"", "\u3000x", W, 1},
    {"", "x", W, 0},
    {"*", "", 0, 1},
    {"*", "anything", 0, 1},
    {"a*", "a", 0, 1},
    {"a**", "a", 0, 1},
    {"a*", "ba", 0, 0},
    {"\\*", "*", 0, 1},
    {"\\*", "a", 0, 0},
    {"\\\\", "\\", 0, 1},
    {"*\\.b", ".a.b", 0, 1},
    {"*aa", "aaa", 0, 1},
    {"*e\u0301a", "e\u0301e\u0301a", 0, 1},
    {"a*c", "abc", 0, 1},
    {"a*c", "abcd", 0, 0},
    {"?", "?", 0, 1},
    {"?", "x", 0, 0},
    {"[a]", "[a]", 0, 1},
    {"e*", "e\u0301", 0, 0},  // a trailing star cannot begin inside a character
    {"e*", "e\u0301", D, 1},
    // A suffix after a star, ignoring diacritics, passes over the marks ending the text.
    {"*e", "cafe\u0301", D, 1},
    {"*e", "cafe\u0301", C | D, 1},
    {"*E", "cafe\u0301", C | D, 1},
    {"*e", "cafe\u0301", C, 0},
    {"*e", "cafe\u0301", 0, 0},
    {"*fe", "cafe\u0301s", D, 0},
    {"*e", "cafe\u0301 noir", D | W, 1},
    {"*e", "cafe\u0301 noir", W, 0},
    {"a", "a\x01tail", 0, 1},  // byte 1 ends a text
    // Only NUL ends the text in the main loop; the skip after a star follows that too.
    {"*b", "a\001b", 0, 1},
    {"*b", "a\001b", C, 1},
    {"*B", "xa\001b", C, 1},
    // Step budget: the match needs more than three steps per text byte.
    {"*aaaaaaaab", "aaaaaaaaaaaaaaaaaaab", 0, 0},
    {"*aab", "aaaab", 0, 1},
    // Case and sharp s (only lower-case "ss").
    {"abc", "ABC", 0, 0},
    {"abc", "ABC", C, 1},
    {"stra\u00dfe", "strasse", C, 1},
    {"STRA\u00dfe", "strasse", C, 1},
    {"strasse", "stra\u00dfe", C, 1},
    {"stra\u00dfe", "STRASSE", C, 0},
    {"ss", "\u00df", C, 1},
    {"SS", "\u00df", C, 0},
    {"\u03b1", "\u0391", C, 1},
    {"\u00e9", "\u00c9", C, 1},
    {"*B", "xxxab", C, 1},
    // Ligatures, O with stroke and width, with no flags.
    {"\u00c6", "AE", 0, 1},
    {"\u00c6", "A\u0308", 0, 1},
    {"AE", "\u00c6", 0, 1},
    {"\u00e6", "AE", 0, 0},
    {"\u00e6", "AE", C, 1},
    {"\u00c6", "ae", 0, 0},
    {"\u00c6", "a\u0308", C, 1},
    {"\u0132", "IJ", 0, 1},
    {"\u0132", "I\u0308", 0, 0},
    {"\u00f8", "oe", 0, 1},
    {"\u00f8", "OE", 0, 0},
    {"oe", "\u00f8", 0, 1},
    // With the diaeresis the stroke takes only the "o"; the mark is left for the next step.
    {"\u00f8", "o\u0308", 0, 0},
    {"\u00f8", "o\u0308", D, 1},
    {"o\u0308", "\u00f8", D, 1},
    {"\uff21", "A", 0, 1},
    {"\uff21", "a", 0, 0},
    {"\uff21", "a", C, 1},
    {"A", "\uff21", 0, 1},
    // East Asian characters match only themselves.
    {"\u65e5", "\u65e5", C | D, 1},
    {"\u30ab", "\uff76", C | D, 0},
    // Diacritic-insensitive: marks, the ring, quotes, the diaeresis as "e".
    {"resume", "re\u0301sume\u0301", D, 1},
    {"resume", "re\u0301sume\u0301", 0, 0},
    {"re\u0301sume\u0301", "resume", D, 1},
    {"a", "a\u030a", D, 1},
    {"ab", "a\u030ab", D, 0},
    {"a\u030ab", "ab", D, 0},
    {"aa", "a\u030a", D, 1},
    {"a\u030a", "aa", D, 1},
    {"a\u0308", "ae", D, 1},
    {"a\u0308", "Ae", D, 0},
    {"a\u0308", "Ae", C | D, 1},
    {"a\u0308*", "ab", D, 1},
    {"a\u0308*", "aa", D, 0},
    {"o\u0308", "oe", D, 1},
    {"u\u0308", "ue", D, 1},
    {"ae", "a\u0308", D, 1},
    {"\u304b*", "\u304b\u3099", D, 0},  // a trailing star never starts at a kana mark
    {"\u201c", "\"", D, 1},
    {"\"", "\u201d", D, 1},
    {"\u201c", "x", D, 0},
    {"\u201c", "\"", 0, 0},
    {"\u201c", "\u201d", D, 0},
    {"'", "`", D, 1},
    {"`", "'", D, 1},
    {"\u2019", "'", D, 1},
    {"'", "\u2018", D, 1},
    // Word mode.
    {"bar", "foo bar", W, 1},
    {"bar", "foo-bar", W, 1},
    {"bar", "foo2bar", W, 1},
    {"bar", "foobar", W, 0},
    {"Bar", "fooBar", W, 1},
    {"foo", "fooBar", W, 1},
    {"foo", "foo12", W, 1},
    {"foo", "foo bar", W, 1},
    {"foo", "foobar", W, 0},
    {"HTML", "HTMLParser", W, 1},
    {"Parser", "HTMLParser", W, 1},
    {"A", "ABc", W, 1},
    {"AB", "ABC", W, 1},
    {"AB", "ABCD", W, 0},
    {"AB", "ABc", W, 0},
    {"foo", "foobar foo", W, 0},
    {"12", "a 12", W, 1},
    {"2", "12", W, 0},
    {"2", "1 2", W, 1},
    {"foo", "foo\u0391", W, 1},  // an upper-case letter of any script starts a word
    {"foo", "foo\u0301", W, 0},  // a mark belongs to the letter before it
    {"foo", "foo\u0301", W | D, 1},
    // A separator equal to the pattern's first character starts the next attempt, moved back
    // over what the failed attempt had consumed.
    {"--x", "a---x", W, 1},
    {"\u00f8", "a oe", W, 1},
    {"bar", "foo\uff0cbar", W, 1},
    {"bar", "foo\u3000bar", W, 1},
    {"bar*", "foo barbaz", W, 1},
    // Anchored word mode: only the attempt at the start.
    {"bar", "foo bar", W | A, 0},
    {"foo", "foo bar", W | A, 1},
    // Characters outside the Basic Multilingual Plane.
    {"a", "\U0001F600", 0, 0},
    {"*a", "\U0001F600a", 0, 0},
    {"\U0001F600", "\U0001F600", 0, 1},
};

TEST(WildcardMatch, TableOfCases) {
    for (const auto &c : kCases)
        EXPECT_EQ(matche(c.pattern, c.text, c.flags), c.expected)
            << "pattern «" << c.pattern << "» text «" << c.text << "» flags " << c.flags;
}

TEST(WildcardMatch, HostileInputStaysBounded) {
    // Many stars against a long text of near misses: the budget ends it with a non-match.
    std::string text(200000, 'a');
    std::string pattern;
    for (int i = 0; i < 500; ++i) pattern += "*a";
    pattern += "*b";
    for (uint32_t flags : {0u, C, C | D, W, W | C | D}) {
        EXPECT_EQ(matche(pattern.c_str(), text.c_str(), flags), 0) << flags;
        EXPECT_EQ(matche("*b", text.c_str(), flags), 0) << flags;
    }
    text += "b";
    EXPECT_EQ(matche("*b", text.c_str(), 0), 1);
    // Truncated multi-byte sequences at the very end are never read past.
    EXPECT_EQ(matche("\xc3", "\xc3", 0), 1);
    EXPECT_EQ(matche("a\xe2", "a\xe2\x80", C | D), 0);
    EXPECT_EQ(matche(nullptr, "a", 0), 0);
}

}  // namespace
