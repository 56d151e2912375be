// Strings: encodings in and out, UTF-16 lengths, the compact form, comparison options.
#include <gtest/gtest.h>

#include <cstring>

#include "TSTestUtil.h"

namespace {

// Besides the text, a row pins down how the string is stored, seen from outside by which of the
// two direct pointers can be had.
struct RoundTripCase {
    const char *utf8;
    TSIndex units;       // UTF-16 length
    bool cStringPtr;     // held as ASCII: the UTF-8 pointer is available in place
    bool charactersPtr;  // held in 16 bits
};
// The widest character decides the form for the whole string: one euro sign makes the é beside it
// 16-bit too. With é as the widest, the text is 8-bit and neither pointer is given, because its
// byte E9 is not the UTF-8 spelling. In the last row nine characters make 10 units, the emoji
// counting twice.
const RoundTripCase kRoundTrips[] = {
    {"", 0, true, false},
    {"plain ascii", 11, true, false},
    {"caf\xC3\xA9", 4, false, false},       // Latin-1 stays 8-bit
    {"\xE2\x82\xAC 5", 3, false, true},     // U+20AC
    {"\xF0\x9F\x98\x80!", 3, false, true},  // U+1F600: a surrogate pair
    {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 3, false, true},
    {"\xF0\x9F\x98\x80\xF0\x9F\x98\x81", 4, false, true},  // as many units as bytes / 2
    {"a\xE2\x82\xAC b\xC3\xA9 \xF0\x9F\x98\x80 c", 10, false, true},
};

TEST(TSString, Utf8RoundTripsAndUtf16Lengths) {
    for (const auto &c : kRoundTrips) {
        OwnedString s(make_string(c.utf8));
        ASSERT_NE(s.ref, nullptr) << c.utf8;
        EXPECT_EQ(TSStringGetLength(s), c.units) << c.utf8;
        EXPECT_EQ(utf8(s), c.utf8);
        // A null pointer here is no error. It says that the text is not held in that form, and the
        // caller has to copy it out instead.
        EXPECT_EQ(TSStringGetCStringPtr(s, kTSStringEncodingUTF8) != nullptr, c.cStringPtr)
            << c.utf8;
        EXPECT_EQ(TSStringGetCharactersPtr(s) != nullptr, c.charactersPtr) << c.utf8;
        std::u16string units(static_cast<size_t>(c.units), u'\0');
        TSStringGetCharacters(s, TSRangeMake(0, c.units),
                              reinterpret_cast<UniChar *>(units.data()));
        // The copy is built from 16-bit units while the original came from UTF-8. Equality and
        // hash must depend on the text and not on the way it was made, or a dictionary would miss
        // a key that is equal.
        OwnedString back(TSStringCreateWithCharacters(
            nullptr, reinterpret_cast<UniChar *>(units.data()), c.units));
        EXPECT_TRUE(TSEqual(s, back)) << c.utf8;
        EXPECT_EQ(TSHash(s), TSHash(back)) << c.utf8;
    }
}

TEST(TSString, InvalidUtf8IsRefused) {
    // One bad sequence refuses the whole input: the row with "abc" has three good characters and
    // still gives null, with no repair or shortened text.
    const char *kBad[] = {
        "\x80",              // lone continuation
        "\xC0\xAF",          // overlong '/'
        "\xE0\x80\xAF",      // overlong
        "\xED\xA0\x80",      // surrogate U+D800
        "\xF4\x90\x80\x80",  // beyond U+10FFFF
        "abc\xE2\x82",       // truncated
        "\xFF",
    };
    for (const char *b : kBad) EXPECT_EQ(make_string(b), nullptr) << testing::PrintToString(b);
    // E9 is above 7F, so it is not ASCII, although it would be é in Latin-1.
    EXPECT_EQ(TSStringCreateWithCString(nullptr, "\xE9", kTSStringEncodingASCII), nullptr);
    EXPECT_EQ(TSStringCreateWithCString(nullptr, nullptr, kTSStringEncodingUTF8), nullptr);
    // Three bytes can't be split into whole 16-bit units.
    EXPECT_EQ(
        TSStringCreateWithBytes(nullptr, (const uint8_t *)"abc", 3, kTSStringEncodingUTF16, false),
        nullptr);
    EXPECT_EQ(
        TSStringCreateWithBytes(nullptr, (const uint8_t *)"abc", -1, kTSStringEncodingUTF8, false),
        nullptr);
}

TEST(TSString, OtherEncodingsDecode) {
    const uint8_t latin1[] = {'c', 'a', 'f', 0xE9};
    // FE FF marks the bytes as big-endian, so 00 68 is h and 20 AC the euro sign. The mark is used
    // up and does not become part of the text.
    const uint8_t be[] = {0xFE, 0xFF, 0x00, 'h', 0x20, 0xAC};
    const uint8_t le[] = {'h', 0x00, 0xAC, 0x20};
    // Big-endian 0001F600 is one code point beyond 16 bits, so one four-byte unit becomes a
    // surrogate pair and the length below is 2.
    const uint8_t u32[] = {0x00, 0x01, 0xF6, 0x00};
    OwnedString a(TSStringCreateWithBytes(nullptr, latin1, 4, kTSStringEncodingISOLatin1, false));
    OwnedString b(TSStringCreateWithBytes(nullptr, be, 6, kTSStringEncodingUTF16, true));
    OwnedString c(TSStringCreateWithBytes(nullptr, le, 4, kTSStringEncodingUTF16LE, false));
    OwnedString d(TSStringCreateWithBytes(nullptr, u32, 4, kTSStringEncodingUTF32BE, false));
    EXPECT_EQ(utf8(a), "caf\xC3\xA9");
    // The 8-bit form can be lent out as Latin-1 as it stands, while the same text gives no UTF-8
    // pointer.
    EXPECT_STREQ(TSStringGetCStringPtr(a, kTSStringEncodingISOLatin1), "caf\xE9");
    EXPECT_EQ(utf8(b), "h\xE2\x82\xAC");
    EXPECT_TRUE(TSEqual(b, c));
    EXPECT_EQ(TSStringGetLength(d), 2);
    char buf[8];
    // There is room enough; the call fails because Latin-1 has no euro sign.
    EXPECT_FALSE(TSStringGetCString(b, buf, sizeof buf, kTSStringEncodingISOLatin1));
    EXPECT_FALSE(TSStringGetCString(a, buf, 4, kTSStringEncodingUTF8));  // needs 6 bytes
    // Four letters take 5 bytes and the closing zero makes 6, so this size fits exactly.
    EXPECT_TRUE(TSStringGetCString(a, buf, 6, kTSStringEncodingUTF8));
}

TEST(TSString, LoneSurrogateDoesNotEncodeAsUtf8) {
    // Creation from units accepts an unpaired surrogate; the trouble shows when the text has to be
    // encoded.
    const UniChar units[] = {'a', 0xD800, 'b'};
    OwnedString s(TSStringCreateWithCharacters(nullptr, units, 3));
    char buf[16];
    EXPECT_FALSE(TSStringGetCString(s, buf, sizeof buf, kTSStringEncodingUTF8));
    // The raw reference is passed because a variadic argument is not converted from the wrapper to
    // the type that %@ expects.
    OwnedString shown(TSStringCreateWithFormat(nullptr, nullptr, TSSTR("%@"), s.ref));
    EXPECT_EQ(utf8(shown),
              "a\xEF\xBF\xBD"
              "b");  // formatting substitutes U+FFFD
}

struct CompareCase {
    const char *a, *b;
    TSStringCompareFlags options;
    TSComparisonResult expected;
};
// Without options the first differing unit decides: "file2" is greater than "file10" as '2' is
// above '1', while Numerically compares 2 with 10. Leading zeros don't count there, so "file007"
// equals "file7". Ignoring case does not turn ß into "ss", so "Straße" stays greater than
// "STRASSE". Decomposed é starts with a plain e and sorts below the composed one unless Nonliteral
// is set.
const CompareCase kCompares[] = {
    {"abc", "abc", 0, kTSCompareEqualTo},
    {"abc", "abd", 0, kTSCompareLessThan},
    {"ab", "abc", 0, kTSCompareLessThan},
    {"B", "a", 0, kTSCompareLessThan},  // literal order is by UTF-16 unit
    {"B", "a", kTSCompareCaseInsensitive, kTSCompareGreaterThan},
    {"HELLO", "hello", kTSCompareCaseInsensitive, kTSCompareEqualTo},
    {"Stra\xC3\x9F"
     "e",
     "STRASSE", kTSCompareCaseInsensitive, kTSCompareGreaterThan},
    {"caf\xC3\xA9", "cafe", 0, kTSCompareGreaterThan},
    {"caf\xC3\xA9", "cafe", kTSCompareDiacriticInsensitive, kTSCompareEqualTo},
    {"CAF\xC3\x89", "cafe", kTSCompareDiacriticInsensitive | kTSCompareCaseInsensitive,
     kTSCompareEqualTo},
    {"cafe\xCC\x81", "caf\xC3\xA9", kTSCompareNonliteral, kTSCompareEqualTo},
    {"cafe\xCC\x81", "caf\xC3\xA9", 0, kTSCompareLessThan},
    {"file2", "file10", 0, kTSCompareGreaterThan},
    {"file2", "file10", kTSCompareNumerically, kTSCompareLessThan},
    {"file007", "file7", kTSCompareNumerically, kTSCompareEqualTo},
    {"\xEF\xBC\xA1", "A", kTSCompareWidthInsensitive, kTSCompareEqualTo},  // fullwidth A
    {"a", "B", kTSCompareLocalized, kTSCompareLessThan},
    {"\xC3\xA9t\xC3\xA9", "ete", kTSCompareLocalized | kTSCompareDiacriticInsensitive,
     kTSCompareEqualTo},
    {"x10", "x9", kTSCompareLocalized | kTSCompareNumerically, kTSCompareGreaterThan},
};

TEST(TSString, CompareHonoursOptions) {
    for (const auto &c : kCompares) {
        OwnedString a(make_string(c.a)), b(make_string(c.b));
        EXPECT_EQ(TSStringCompare(a, b, c.options), c.expected)
            << c.a << " vs " << c.b << " opts " << c.options;
        // Swapping the sides must turn the result round. The minus sign works because less and
        // greater are opposite numbers and equal is zero.
        EXPECT_EQ(TSStringCompare(b, a, c.options), -c.expected) << c.b << " vs " << c.a;
    }
}

TEST(TSString, WrongTypeIsRefused) {
    int three = 3;
    TSNumberRef n = TSNumberCreate(nullptr, kTSNumberIntType, &three);
    // Goes through void pointers to hand a number object to the string calls, which have to check
    // the type at run time and answer with 0, null or false.
    auto notAString = static_cast<TSStringRef>(static_cast<const void *>(n));
    EXPECT_EQ(TSStringGetLength(notAString), 0);
    EXPECT_EQ(TSStringGetCStringPtr(notAString, kTSStringEncodingUTF8), nullptr);
    char buf[8];
    EXPECT_FALSE(TSStringGetCString(notAString, buf, sizeof buf, kTSStringEncodingUTF8));
    EXPECT_EQ(TSStringCreateCopy(nullptr, notAString), nullptr);
    // The number is held by a bare reference, so it is released by hand. The checks above are
    // EXPECTs, which do not leave the test, so this line is reached even when one fails.
    TSRelease(n);
}

}  // namespace
