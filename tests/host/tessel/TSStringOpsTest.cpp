// String search, editing, external buffers, normalization, case mapping and conversions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "TSTestUtil.h"

namespace {

// Positions and lengths count UTF-16 units, not bytes or visible characters. The expected length
// is that of the matched text, which can differ from the pattern's length.
struct FindCase {
    const char *text, *pattern;
    TSStringCompareFlags options;
    TSIndex location, length;  // kTSNotFound: no match
};
// Anchored allows a match at the start, or at the end when Backwards is added: "bc" in "abcabc"
// fails with the first and gives 4 with both. Under Nonliteral the four-unit pattern "café"
// matches five units of decomposed text, and plain "cafe" finds nothing there because the match
// would end between the e and its accent. The empty pattern expects no match rather than a match
// at 0.
const FindCase kFinds[] = {
    {"hello world", "world", 0, 6, 5},
    {"hello world", "World", 0, kTSNotFound, 0},
    {"hello world", "World", kTSCompareCaseInsensitive, 6, 5},
    {"abcabc", "bc", kTSCompareBackwards, 4, 2},
    {"abcabc", "bc", kTSCompareAnchored, kTSNotFound, 0},
    {"abcabc", "ab", kTSCompareAnchored, 0, 2},
    {"abcabc", "bc", kTSCompareAnchored | kTSCompareBackwards, 4, 2},
    {"Caf\xC3\xA9 noir", "cafe", kTSCompareCaseInsensitive | kTSCompareDiacriticInsensitive, 0, 4},
    {"cafe\xCC\x81!", "caf\xC3\xA9", kTSCompareNonliteral, 0, 5},    // decomposed é spans 2 units
    {"cafe\xCC\x81", "cafe", kTSCompareNonliteral, kTSNotFound, 0},  // would split é
    {"x\xF0\x9F\x98\x80y", "y", 0, 3, 1},                            // after a surrogate pair
    {"abc", "", 0, kTSNotFound, 0},
};

TEST(TSStringOps, FindHonoursOptions) {
    for (const auto &c : kFinds) {
        OwnedString t(make_string(c.text)), p(make_string(c.pattern));
        TSRange r = TSStringFind(t, p, c.options);
        EXPECT_EQ(r.location, c.location) << c.text << " / " << c.pattern;
        // The length is compared for hits alone; on a miss the table's 0 is a filler and nothing
        // is claimed about what the range holds.
        if (c.location != kTSNotFound) {
            EXPECT_EQ(r.length, c.length) << c.text << " / " << c.pattern;
        }
    }
    OwnedString t(make_string("one two one"));
    TSRange r;
    // The text has 11 units, so this range runs from unit 1 exactly to the end. It leaves out the
    // first "one" at 0, and the hit at 8 is still reported from the start of the string, not from
    // the start of the range.
    EXPECT_TRUE(TSStringFindWithOptions(t, TSSTR("one"), TSRangeMake(1, 10), 0, &r));
    EXPECT_EQ(r.location, 8);
    // 5 + 10 = 15 passes the end at 11. The search reports failure although an "one" lies within
    // the part of the range that does exist.
    EXPECT_FALSE(TSStringFindWithOptions(t, TSSTR("one"), TSRangeMake(5, 10), 0, &r));  // bad range
    EXPECT_TRUE(TSStringHasPrefix(t, TSSTR("one ")));
    EXPECT_TRUE(TSStringHasSuffix(t, TSSTR(" one")));
    // The suffix is longer than the string, so a comparison that starts at length minus suffix
    // length would begin before unit 0.
    EXPECT_FALSE(TSStringHasSuffix(TSSTR("ne"), TSSTR("one")));
}

// The edits build on one another, so the ranges below hold only for the text left by the line
// before.
TEST(TSStringOps, MutableEditsAndImmutableRefusal) {
    // The 0 is no upper limit on the length: the appends that follow grow the string well past it.
    Owned<TSMutableStringRef> m(TSStringCreateMutable(nullptr, 0));
    TSStringAppendCString(m, "hello", kTSStringEncodingUTF8);
    TSStringAppend(m, TSSTR(" world"));
    TSStringInsert(m, 0, TSSTR(">> "));
    // Units 3 to 7 are "hello", moved there by the three units inserted in front. Five units give
    // way to two, so the tail has to close up by three.
    TSStringReplace(m, TSRangeMake(3, 5),
                    TSSTR("j\xC3\xB6"));  // not a constant's job: UTF-8 literal
    EXPECT_EQ(utf8(m), ">> j\xC3\xB6 world");
    // Removes the ">> " again, which leaves "jö world" with 8 units.
    TSStringDelete(m, TSRangeMake(0, 3));
    // %@ takes a string object and %d a plain int; the formatted text goes onto the end of what is
    // already there.
    TSStringAppendFormat(m, nullptr, TSSTR(" %d%@"), 42, TSSTR("!"));
    const UniChar euro = 0x20AC;
    TSStringAppendCharacters(m, &euro, 1);
    EXPECT_EQ(utf8(m), "j\xC3\xB6 world 42!\xE2\x82\xAC");
    // The start, 5, is inside the text but the end is not. The whole call is dropped instead of
    // being cut to fit, so the length stays 8 + 4 + 1 = 13.
    TSStringDelete(m, TSRangeMake(5, 100));  // out of range: refused
    EXPECT_EQ(TSStringGetLength(m), 13);
    // The result is the number of replacements. The o of "world" is the one hit, since ö is a
    // different unit, and the "oo" just put in is not searched again, or the count would go on
    // rising.
    EXPECT_EQ(
        TSStringFindAndReplace(m, TSSTR("o"), TSSTR("oo"), TSRangeMake(0, TSStringGetLength(m)), 0),
        1);
    EXPECT_EQ(utf8(m), "j\xC3\xB6 woorld 42!\xE2\x82\xAC");

    Owned<TSStringRef> frozen(TSStringCreateCopy(nullptr, m));
    EXPECT_TRUE(TSEqual(frozen, m));
    // The cast gets an immutable string past the compiler, so the refusal has to happen at run
    // time, from the object itself. The text must come out unchanged.
    TSStringAppend((TSMutableStringRef)(void *)frozen.ref, TSSTR("x"));
    EXPECT_EQ(utf8(frozen), "j\xC3\xB6 woorld 42!\xE2\x82\xAC");
    // The same attempt on a constant string, which must be left as it is too.
    TSStringAppend((TSMutableStringRef)(void *)TSSTR("const"), TSSTR("x"));
    EXPECT_EQ(utf8(TSSTR("const")), "const");

    // The ends hold a space, a tab, a newline and U+2028, the line separator; each has to count as
    // whitespace. The space between the two words is not at an end and stays.
    Owned<TSMutableStringRef> padded(
        TSStringCreateMutableCopy(nullptr, 0, TSSTR(" \t two words\n\xE2\x80\xA8")));
    TSStringTrimWhitespace(padded);
    EXPECT_EQ(utf8(padded), "two words");
}

TEST(TSStringOps, ExternalCharactersEditInPlaceUntilTheyOutgrowTheBuffer) {
    // Eight units of room with two in use. Later edits are checked by looking straight into this
    // array.
    UniChar buffer[8] = {'a', 'b'};
    Owned<TSMutableStringRef> m(
        TSStringCreateMutableWithExternalCharactersNoCopy(nullptr, buffer, 2, 8, kTSAllocatorNull));
    // An equal address proves that the string works on the caller's array and made no copy.
    EXPECT_EQ(TSStringGetCharactersPtr(m), buffer);
    TSStringAppend(m, TSSTR("cd"));
    // 2 + 2 = 4 units still fit in 8, so the append has to show up in the caller's array, with the
    // d at index 3.
    EXPECT_EQ(buffer[3], 'd');
    EXPECT_EQ(TSStringGetLength(m), 4);
    TSStringAppend(m, TSSTR("efghij"));  // 10 units > 8: moves to own storage
    EXPECT_NE(TSStringGetCharactersPtr(m), buffer);
    EXPECT_EQ(utf8(m), "abcdefghij");
    UniChar other[4] = {'x', 'y'};
    // Swapping in a new buffer replaces the text as well: the ten units from before are gone and
    // the two in the new array are the content, with room for four.
    TSStringSetExternalCharactersNoCopy(m, other, 2, 4);
    EXPECT_EQ(utf8(m), "xy");
    // "xy" is already in form KD, so normalizing has nothing to change and must not move the text
    // out of the caller's buffer.
    TSStringNormalize(m, kTSStringNormalizationFormKD);
    EXPECT_EQ(TSStringGetCharactersPtr(m), other);
    // A length of 9 cannot lie within a capacity of 8, so creation gives null instead of a string
    // that reads past the array.
    EXPECT_EQ(
        TSStringCreateMutableWithExternalCharactersNoCopy(nullptr, buffer, 9, 8, kTSAllocatorNull),
        nullptr);
}

struct TransformCase {
    const char *in;
    int op;  // 0..3 normalization forms, 4 lower, 5 upper, 6 capitalize, 7 fold
             // case+diacritics+width
    const char *out;
};
// A transform may change the length: "straße" has 6 units and "STRASSE" 7. Some literals are cut
// in two after a hex escape because the next letter is itself a hex digit; \x9F followed directly
// by e would be read as one longer escape.
const TransformCase kTransforms[] = {
    {"caf\xC3\xA9", kTSStringNormalizationFormD, "cafe\xCC\x81"},
    {"cafe\xCC\x81", kTSStringNormalizationFormC, "caf\xC3\xA9"},
    {"\xEF\xAC\x81le", kTSStringNormalizationFormKD, "file"},  // ﬁ ligature
    {"\xEF\xBC\xA1\xC3\xA9", kTSStringNormalizationFormKC, "A\xC3\xA9"},
    {"\xC3\x84PFEL", 4, "\xC3\xA4pfel"},
    {"stra\xC3\x9F"
     "e",
     5, "STRASSE"},
    {"hello world", 6, "Hello World"},
    {"\xEF\xBC\xA1"
     "B\xC3\x89",
     7, "abe"},
};

TEST(TSStringOps, NormalizationAndCaseMapping) {
    for (const auto &c : kTransforms) {
        // The temporary source string lives until the end of this full statement, so the mutable
        // copy is finished before the source is released.
        Owned<TSMutableStringRef> m(
            TSStringCreateMutableCopy(nullptr, 0, OwnedString(make_string(c.in))));
        // The op is handed on as the form itself, so this branch relies on the four normalization
        // constants being 0 to 3 and on the other ops starting at 4.
        if (c.op <= 3)
            TSStringNormalize(m, c.op);
        else if (c.op == 4)
            TSStringLowercase(m, nullptr);
        else if (c.op == 5)
            TSStringUppercase(m, nullptr);
        else if (c.op == 6)
            TSStringCapitalize(m, nullptr);
        else
            TSStringFold(m,
                         kTSCompareCaseInsensitive | kTSCompareDiacriticInsensitive |
                             kTSCompareWidthInsensitive,
                         nullptr);
        // Comparing UTF-8 bytes keeps "é" and "e" plus U+0301 apart; a comparison that treats them
        // as equal could not test forms C and D.
        EXPECT_EQ(utf8(m), c.out) << c.in << " op " << c.op;
    }
    // Turkish dotted capital I lowers differently by locale.
    Owned<TSLocaleRef> tr(TSLocaleCreate(nullptr, TSSTR("tr_TR")));
    // The locale is used below, so a failed creation ends the test here.
    ASSERT_NE(tr.ref, nullptr);
    Owned<TSMutableStringRef> m(TSStringCreateMutableCopy(nullptr, 0, TSSTR("I")));
    TSStringLowercase(m, tr);
    EXPECT_EQ(utf8(m), "\xC4\xB1");  // dotless ı
    // Creation gives null for an identifier that is not accepted, so a caller has to check the
    // result before use.
    EXPECT_EQ(TSLocaleCreate(nullptr, TSSTR("")), nullptr);
    EXPECT_EQ(TSLocaleCreate(nullptr, TSSTR("../etc")), nullptr);
}

TEST(TSStringOps, LocalizedCompareUsesTheLocale) {
    Owned<TSLocaleRef> sv(TSLocaleCreate(nullptr, TSSTR("sv")));
    Owned<TSLocaleRef> de(TSLocaleCreate(nullptr, TSSTR("de")));
    OwnedString a(make_string("\xC3\xA4")), z(make_string("z"));  // ä sorts after z in Swedish
    // Both strings are one unit long, as ä is in its composed form, so this range covers the whole
    // of the first one.
    TSRange all = TSRangeMake(0, 1);
    // Strings, range and options are the same in both calls and the expected results are opposite,
    // so a compare that ignored its locale argument would fail one of them. German sorts ä next to
    // a, before z.
    EXPECT_EQ(TSStringCompareWithOptionsAndLocale(a, z, all, kTSCompareLocalized, sv),
              kTSCompareGreaterThan);
    EXPECT_EQ(TSStringCompareWithOptionsAndLocale(a, z, all, kTSCompareLocalized, de),
              kTSCompareLessThan);
}

TEST(TSStringOps, SplitJoinSubstringAndNumbers) {
    // Three separators make four parts: "a", "", "b" and "". Empty parts are kept, between two
    // separators as well as after the last one.
    Owned<TSArrayRef> parts(
        TSStringCreateArrayBySeparatingStrings(nullptr, TSSTR("a,,b,"), TSSTR(",")));
    ASSERT_EQ(TSArrayGetCount(parts), 4);
    EXPECT_EQ(utf8((TSStringRef)TSArrayGetValueAtIndex(parts, 2)), "b");
    EXPECT_EQ(utf8((TSStringRef)TSArrayGetValueAtIndex(parts, 3)), "");
    // Joining puts a separator between parts and none after the last. The + at the end of "a++b+"
    // comes from the empty fourth part, so a split followed by a join loses nothing.
    OwnedString joined(TSStringCreateByCombiningStrings(nullptr, parts, TSSTR("+")));
    EXPECT_EQ(utf8(joined), "a++b+");
    // The range counts UTF-16 units: the euro sign is unit 1 although it takes three bytes in the
    // source, and y is unit 2.
    OwnedString sub(TSStringCreateWithSubstring(nullptr,
                                                OwnedString(make_string("x\xE2\x82\xAC"
                                                                        "yz")),
                                                TSRangeMake(1, 2)));
    EXPECT_EQ(utf8(sub),
              "\xE2\x82\xAC"
              "y");
    // 2 + 2 = 4 is past the length 3, which gives null instead of the shorter "c".
    EXPECT_EQ(TSStringCreateWithSubstring(nullptr, TSSTR("abc"), TSRangeMake(2, 2)), nullptr);
    // Leading spaces and a sign are accepted, and the number ends at the first character that is
    // no digit.
    EXPECT_EQ(TSStringGetIntValue(TSSTR("  -42abc")), -42);
    // A value too large for 32 bits stops at the maximum instead of wrapping round.
    EXPECT_EQ(TSStringGetIntValue(TSSTR("99999999999")), INT32_MAX);
    // With no number at the start the result is 0, so a caller can't tell this case from a real
    // zero.
    EXPECT_EQ(TSStringGetIntValue(TSSTR("x1")), 0);
    EXPECT_DOUBLE_EQ(TSStringGetDoubleValue(TSSTR(" +2.5e3 ")), 2500.0);
}

// Two results have to be kept apart: the return value counts the units converted, and the last
// argument receives the bytes produced.
TEST(TSStringOps, GetBytesStopsAtWholeCharacters) {
    OwnedString s(
        make_string("a\xE2\x82\xAC"
                    "b"));
    uint8_t buf[8];
    TSIndex used = 0;
    // 3 bytes of room: 'a' fits, the 3-byte euro sign does not.
    EXPECT_EQ(
        TSStringGetBytes(s, TSRangeMake(0, 3), kTSStringEncodingUTF8, 0, false, buf, 3, &used), 1);
    EXPECT_EQ(used, 1);
    // Without a buffer the call measures: the capacity of 0 is no bound here, and the three units
    // need 1 + 3 + 1 = 5 bytes.
    EXPECT_EQ(
        TSStringGetBytes(s, TSRangeMake(0, 3), kTSStringEncodingUTF8, 0, false, nullptr, 0, &used),
        3);
    EXPECT_EQ(used, 5);
    // Latin-1 has no euro sign, so the loss byte '?' takes its place and the conversion goes on to
    // the end.
    EXPECT_EQ(TSStringGetBytes(s, TSRangeMake(0, 3), kTSStringEncodingISOLatin1, '?', false, buf, 8,
                               &used),
              3);
    EXPECT_EQ(std::string((char *)buf, (size_t)used), "a?b");
    // With a loss byte of 0 there is no substitute. Conversion stops before the first character
    // that the encoding lacks, so "a" alone is converted.
    EXPECT_EQ(
        TSStringGetBytes(s, TSRangeMake(0, 3), kTSStringEncodingASCII, 0, false, buf, 8, &used), 1);
    EXPECT_EQ(
        TSStringGetBytes(s, TSRangeMake(0, 3), kTSStringEncodingUTF16BE, 0, false, buf, 8, &used),
        3);
    // The a takes bytes 0 and 1 and the euro sign follows at once with its high byte first. A byte
    // order mark in front would have moved it to index 4.
    EXPECT_EQ(buf[2], 0x20);
    EXPECT_EQ(buf[3], 0xAC);
}

// One text in each storage form: compact (8-bit when it fits), grown by appends from an ASCII
// start, and a caller's wide buffer. Every form must give the same bytes.
struct StringForms {
    // The third form borrows this storage, so the text must not be changed or freed while the
    // forms are alive.
    std::u16string units;
    std::vector<TSStringRef> forms;
    explicit StringForms(std::u16string text) : units(std::move(text)) {
        const auto *u = reinterpret_cast<const UniChar *>(units.data());
        const TSIndex n = TSIndex(units.size());
        forms.push_back(TSStringCreateWithCharacters(nullptr, u, n));
        // Starts from two ASCII letters and deletes them at the end, so the text equals the others
        // but has been through growth and a shift. The cut at n / 2 may fall inside a surrogate
        // pair: for "x😀y", n is 4 and the high half arrives in one append, the low half in the
        // next.
        TSMutableStringRef grown = TSStringCreateMutable(nullptr, 0);
        TSStringAppendCString(grown, "ab", kTSStringEncodingASCII);
        TSStringAppendCharacters(grown, u, n / 2);
        TSStringAppendCharacters(grown, u + n / 2, n - n / 2);
        TSStringDelete(grown, TSRangeMake(0, 2));
        forms.push_back(grown);
        // Length and capacity are both n, so the caller's buffer is exactly full.
        forms.push_back(TSStringCreateMutableWithExternalCharactersNoCopy(
            nullptr, const_cast<UniChar *>(u), n, n, kTSAllocatorNull));
    }
    ~StringForms() {
        // The destructor body runs before the members are destroyed, so the form that borrows the
        // text is released while the text still exists.
        for (TSStringRef f : forms) TSRelease(f);
    }
};

struct EncodedCase {
    const char *name;
    std::u16string units;
    std::string utf8, utf8Lossy;  // without and with '?' for an unpaired surrogate
};

std::vector<EncodedCase> encoded_cases() {
    std::u16string longText;
    std::string longUtf8;
    // 600 rounds of five units, with 1, 1, 1, 2 and 3 bytes each: 3000 units become 4800 bytes,
    // which is long enough to cross any small internal buffer.
    for (int i = 0; i < 3000; ++i) {
        const char16_t c = u"aZ \u00E9\u20AC"[i % 5];
        longText += c;
        longUtf8 += c == u'\u00E9'   ? "\xC3\xA9"
                    : c == u'\u20AC' ? "\xE2\x82\xAC"
                                     : std::string(1, char(c));
    }
    return {
        {"empty", u"", "", ""},
        {"ascii", u"kQVItemFSName", "kQVItemFSName", "kQVItemFSName"},
        {"embedded zero", std::u16string(u"a\0b", 3), std::string("a\0b", 3),
         std::string("a\0b", 3)},
        {"latin-1", u"Gr\u00FC\u00DFe \u00FF", "Gr\u00FC\u00DFe \u00FF", "Gr\u00FC\u00DFe \u00FF"},
        {"bmp", u"\u0101\u20AC\uFFFD", "\xC4\x81\xE2\x82\xAC\xEF\xBF\xBD",
         "\xC4\x81\xE2\x82\xAC\xEF\xBF\xBD"},
        {"pair", u"x\xD83D\xDE00y", "x\xF0\x9F\x98\x80y", "x\xF0\x9F\x98\x80y"},
        {"unpaired high", std::u16string{u'a', char16_t(0xD83D), u'b'}, "a", "a?b"},
        {"unpaired low", u"a\xDE00\xD83D", "a", "a??"},
        {"long mixed", longText, longUtf8, longUtf8},
        {"long ascii", std::u16string(5000, u'q'), std::string(5000, 'q'), std::string(5000, 'q')},
    };
}

// Units consumed by each whole-character prefix of UTF-8 bytes (a 4-byte sequence is a pair).
std::vector<std::pair<size_t, size_t>> prefixes(const std::string &bytes) {
    // The entry for nothing converted comes first, so even a bound of 0 has a cut to match. For
    // "x😀y" the list is 0/0, 1/1, 5/3, 6/4, as bytes/units.
    std::vector<std::pair<size_t, size_t>> out{{0, 0}};
    size_t b = 0, u = 0;
    while (b < bytes.size()) {
        const uint8_t lead = uint8_t(bytes[b]);
        // The lead byte gives the sequence length. This holds for well-formed UTF-8 alone, which
        // the expected strings are. A '?' put in for a surrogate counts as one byte and one unit,
        // which is right as well.
        const size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        b += n;
        u += n == 4 ? 2 : 1;
        out.emplace_back(b, u);
    }
    return out;
}

TEST(TSStringOps, GetBytesGivesTheSameBytesInEveryFormAndAtEveryBound) {
    const TSStringEncoding encodings[] = {kTSStringEncodingUTF8, kTSStringEncodingASCII,
                                          kTSStringEncodingISOLatin1, kTSStringEncodingUTF16LE};
    for (const EncodedCase &c : encoded_cases()) {
        SCOPED_TRACE(c.name);
        StringForms s(c.units);
        const TSIndex n = TSIndex(c.units.size());
        for (TSStringRef form : s.forms) {
            ASSERT_NE(form, nullptr);
            ASSERT_EQ(TSStringGetLength(form), n);
            for (uint8_t loss : {uint8_t(0), uint8_t('?')}) {
                const std::string &want = loss ? c.utf8Lossy : c.utf8;
                // Starts at -1 so that a call which leaves the count unset can't pass by chance.
                TSIndex used = -1;
                // Measures first. The units expected are those of the last cut, which is fewer
                // than n when conversion stops at an unpaired surrogate.
                EXPECT_EQ(TSStringGetBytes(form, TSRangeMake(0, n), kTSStringEncodingUTF8, loss,
                                           false, nullptr, 0, &used),
                          TSIndex(prefixes(want).back().second));
                EXPECT_EQ(used, TSIndex(want.size()));
                // Every bound stops after the last whole character that fits.
                const auto cuts = prefixes(want);
                // Filled with a byte that none of the expected strings contains, and four longer
                // than needed, so the byte after the output can be read even when the whole text
                // fits.
                std::vector<uint8_t> buf(want.size() + 4, 0xEE);
                // Bounds 0 to 40 are tried one by one, then steps of 997 keep the long texts
                // quick. The last bound allowed is one more than the text needs.
                for (size_t bound = 0; bound <= want.size() + 1; bound += bound < 40 ? 1 : 997) {
                    // Finds the largest cut that fits the bound. For "x😀y" and a bound of 4 that
                    // is 1 byte, since the emoji needs bytes 1 to 4 and so a bound of 5.
                    size_t k = 0;
                    while (k + 1 < cuts.size() && cuts[k + 1].first <= bound) ++k;
                    EXPECT_EQ(TSStringGetBytes(form, TSRangeMake(0, n), kTSStringEncodingUTF8, loss,
                                               false, buf.data(), TSIndex(bound), &used),
                              TSIndex(cuts[k].second))
                        << bound;
                    // Ends the test on a mismatch, because the next checks use this count as an
                    // index.
                    ASSERT_EQ(used, TSIndex(cuts[k].first)) << bound;
                    EXPECT_EQ(std::string(buf.begin(), buf.begin() + used), want.substr(0, used));
                    // The bounds rise, so no earlier pass of this loop should have written here,
                    // and the filler is still in place unless the call overran its count.
                    EXPECT_EQ(buf[size_t(used)], 0xEE) << "wrote past the bytes it reports";
                }
            }
        }
        // Other encodings and inner ranges: every form agrees with the caller's-buffer form.
        TSStringRef wide = s.forms.back();
        for (TSStringEncoding enc : encodings)
            for (uint8_t loss : {uint8_t(0), uint8_t('?')})
                for (TSIndex from : {TSIndex(0), TSIndex(n > 1 ? 1 : 0)}) {
                    const TSRange r = TSRangeMake(from, n - from);
                    // Four bytes a unit is more than these encodings need, so the bound plays no
                    // part here; the extra four keep the buffers from being empty for the empty
                    // text.
                    std::vector<uint8_t> want(size_t(n) * 4 + 4), got(want.size());
                    TSIndex wantUsed = 0, gotUsed = 0;
                    const TSIndex wantUnits = TSStringGetBytes(
                        wide, r, enc, loss, false, want.data(), TSIndex(want.size()), &wantUsed);
                    for (TSStringRef form : s.forms) {
                        EXPECT_EQ(TSStringGetBytes(form, r, enc, loss, false, got.data(),
                                                   TSIndex(got.size()), &gotUsed),
                                  wantUnits)
                            << enc << " " << int(loss) << " " << from;
                        // The counts must agree before the bytes are compared, since one length
                        // serves for both buffers.
                        ASSERT_EQ(gotUsed, wantUsed);
                        EXPECT_EQ(0, std::memcmp(got.data(), want.data(), size_t(gotUsed)));
                    }
                }
    }
}

TEST(TSCharacterSet, PredefinedAndBuiltSets) {
    TSCharacterSetRef ws = TSCharacterSetGetPredefined(kTSCharacterSetWhitespaceAndNewline);
    ASSERT_NE(ws, nullptr);
    // Asking again gives the same object, so a predefined set is shared; the test does not release
    // it.
    EXPECT_EQ(ws, TSCharacterSetGetPredefined(kTSCharacterSetWhitespaceAndNewline));
    // Beyond the ASCII ones the set must hold U+3000, the ideographic space, and U+2028, the line
    // separator.
    for (UniChar c : {(UniChar)' ', (UniChar)'\t', (UniChar)'\n', (UniChar)0x3000, (UniChar)0x2028})
        EXPECT_TRUE(TSCharacterSetIsCharacterMember(ws, c)) << c;
    EXPECT_FALSE(TSCharacterSetIsCharacterMember(ws, 'a'));
    EXPECT_FALSE(TSCharacterSetIsCharacterMember(
        TSCharacterSetGetPredefined(kTSCharacterSetWhitespace), '\n'));
    // U+20000 does not fit into a 16-bit UniChar, so it has to go through the call for long
    // characters.
    EXPECT_TRUE(TSCharacterSetIsLongCharacterMember(
        TSCharacterSetGetPredefined(kTSCharacterSetLetter), 0x20000));
    // U+0663 is the Arabic-Indic digit three: decimal digits are not just 0 to 9.
    EXPECT_TRUE(TSCharacterSetIsCharacterMember(
        TSCharacterSetGetPredefined(kTSCharacterSetDecimalDigit), 0x0663));
    EXPECT_EQ(TSCharacterSetGetPredefined(99), nullptr);
    Owned<TSCharacterSetRef> vowels(
        TSCharacterSetCreateWithCharactersInString(nullptr, TSSTR("aeiou")));
    Owned<TSCharacterSetRef> others(TSCharacterSetCreateInvertedSet(nullptr, vowels));
    EXPECT_TRUE(TSCharacterSetIsCharacterMember(vowels, 'e'));
    EXPECT_FALSE(TSCharacterSetIsCharacterMember(others, 'e'));
    TSRange r;
    // In "xyzzy eat" the e is at 6 and the a at 7; y is not in the set. The forward search gives
    // 6, and the backward one below meets the a first and gives 7.
    EXPECT_TRUE(TSStringFindCharacterFromSet(TSSTR("xyzzy eat"), vowels, TSRangeMake(0, 9), 0, &r));
    EXPECT_EQ(r.location, 6);
    EXPECT_TRUE(TSStringFindCharacterFromSet(TSSTR("xyzzy eat"), vowels, TSRangeMake(0, 9),
                                             kTSCompareBackwards, &r));
    EXPECT_EQ(r.location, 7);
    EXPECT_FALSE(TSStringFindCharacterFromSet(TSSTR("xyz"), vowels, TSRangeMake(0, 3), 0, &r));
}

}  // namespace

namespace {

// Appends keep the text whichever form each side is in, including a string appended to itself.
TEST(TSStringOps, AppendAcrossForms) {
    Owned<TSMutableStringRef> m(TSStringCreateMutable(nullptr, 0));
    std::string expect;
    // The first three pieces need 7, 8 and 16 bits a unit in turn, so the text outgrows a narrow
    // form early and later narrow pieces join a wide text.
    for (int i = 0; i < 200; ++i) {
        const char *piece = i % 3 == 0 ? "ab" : i % 3 == 1 ? "\xC3\xA9" : "\xE2\x82\xAC";
        TSStringAppendCString(m, piece, kTSStringEncodingUTF8);
        expect += piece;
    }
    EXPECT_EQ(utf8(m), expect);
    // Source and target are one object: the length to copy must be fixed before the text grows,
    // and the source has to survive a move of the storage.
    TSStringAppend(m, m);
    EXPECT_EQ(utf8(m), expect + expect);
    Owned<TSMutableStringRef> narrow(TSStringCreateMutableCopy(nullptr, 0, TSSTR("x")));
    TSStringAppend(narrow, narrow);
    // The omega does not fit in 8 bits, so the text has to become 16-bit, which the pointer taken
    // in the next append depends on.
    const UniChar omega = 0x3A9;
    TSStringAppendCharacters(narrow, &omega, 1);
    // The source pointer leads into the string's own storage. Growing may move that storage, so
    // the three units must be copied before the old block is let go.
    TSStringAppendCharacters(narrow, TSStringGetCharactersPtr(narrow), 3);  // from itself
    EXPECT_EQ(utf8(narrow), "xx\xCE\xA9xx\xCE\xA9");
}

}  // namespace
