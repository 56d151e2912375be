// Unicode conversion: decomposition and precomposition against ICU, the "/" and NUL rules,
// surrogates, full outputs, malformed and random UTF-8, case partners and the table counts.
#include "common/unicode/UnicodeConv.h"

#include <gtest/gtest.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ScratchDir.h"
#include "common/unicode/UnicodeTables.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Units = std::vector<uint16_t>;

// The output bytes are already cut to the count the converter reported, so the terminator is not
// among them.
struct Encoded {
    int err;
    Bytes bytes;
};
// Passes the input length in bytes (two per unit) and tells the converter about `capacity` bytes,
// while the buffer has eight more, filled with 0xEE, that must come back unchanged. With `alt`
// left at 0 a slash becomes '_' and the call reports EINVAL, so tests that expect success on a
// slash have to pass a replacement.
Encoded encode(const Units &u, int flags, uint16_t alt = 0, size_t capacity = 256) {
    Bytes out(capacity + 8, 0xEE);
    // A start value that no test expects: if the converter left the count unset, the resize below
    // would produce 999 bytes and the comparison would fail.
    size_t written = 999;
    int err = utf8_encodestr(u.data(), u.size() * 2, out.data(), &written, capacity, alt, flags);
    for (size_t i = capacity; i < out.size(); ++i)
        EXPECT_EQ(out[i], 0xEE) << "written past the end";
    // Has to follow the guard check, because trimming first would drop the guard bytes.
    out.resize(written);
    return {err, out};
}

// `combining` is the value the converter stores through its own output argument; it stays -1 if
// nothing was stored.
struct Decoded {
    int err;
    Units units;
    int32_t combining;
};
// `capacity` and the written count are in bytes, the vector is in units, hence the halving: the
// default of 512 gives 256 usable units and four guard units of 0xEEEE.
Decoded decode(const Bytes &b, int flags, size_t capacity = 512) {
    Units out(capacity / 2 + 4, 0xEEEE);
    size_t written = 999;
    int32_t seen = -1;
    int err = utf8_decodestr(b.data(), b.size(), out.data(), &written, capacity, &seen, flags);
    for (size_t i = capacity / 2; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEEEE) << "past the end";
    out.resize(written / 2);
    return {err, out, seen};
}

// True for characters introduced up to Unicode 3.2. ICU reports age 0.0 for an unassigned code
// point, which the first test rejects; 3.2 passes and 4.0 does not. This keeps newer characters
// known to the linked ICU out of the comparisons.
bool assigned32(UChar32 c) {
    UVersionInfo v;
    u_charAge(c, v);
    return v[0] != 0 && (v[0] < 3 || (v[0] == 3 && v[1] <= 2));
}

TEST(UnicodeConv, AccentDecomposesAndRecomposes) {
    Encoded e = encode({0x00E9}, UTF_DECOMPOSED);
    EXPECT_EQ(e.err, 0);
    EXPECT_EQ(e.bytes, (Bytes{0x65, 0xCC, 0x81}));
    Decoded d = decode({0x65, 0xCC, 0x81}, UTF_PRECOMPOSED);
    EXPECT_EQ(d.err, 0);
    EXPECT_EQ(d.units, Units{0x00E9});
    // The flag is 1 because the input held a separate mark, even though composition has absorbed
    // it. The precomposed input further down gives 0.
    EXPECT_EQ(d.combining, 1);
    // Without precomposition the mark stays; with decomposition a precomposed input splits.
    EXPECT_EQ(decode({0x65, 0xCC, 0x81}, 0).units, (Units{0x65, 0x301}));
    EXPECT_EQ(decode({0xC3, 0xA9}, UTF_DECOMPOSED).units, (Units{0x65, 0x301}));
    EXPECT_EQ(decode({0xC3, 0xA9}, 0).combining, 0);
    // Reverse byte order on the UTF-16 side.
    EXPECT_EQ(decode({0x65, 0xCC, 0x81}, UTF_PRECOMPOSED | UTF_REVERSE_ENDIAN).units,
              Units{0xE900});
    EXPECT_EQ(encode({0xE900}, UTF_DECOMPOSED | UTF_REVERSE_ENDIAN).bytes,
              (Bytes{0x65, 0xCC, 0x81}));
}

TEST(UnicodeConv, Hangul) {
    uint16_t out[kUnicodeMaxDecomposition];
    // U+AC01 is the first syllable plus one, so it splits into the first lead, the first vowel and
    // the first trailing consonant, each three bytes in UTF-8.
    EXPECT_EQ(encode({0xAC01}, UTF_DECOMPOSED).bytes,
              (Bytes{0xE1, 0x84, 0x80, 0xE1, 0x85, 0xA1, 0xE1, 0x86, 0xA8}));
    EXPECT_EQ(decode({0xEA, 0xB0, 0x81}, UTF_DECOMPOSED).units, (Units{0x1100, 0x1161, 0x11A8}));
    // A trailing consonant joins a syllable that has none. U+AC01 already has one, so the next
    // line expects 0, the value for "does not compose".
    EXPECT_EQ(unicode_combine(0xAC00, 0x11A8), 0xAC01);
    EXPECT_EQ(unicode_combine(0xAC01, 0x11A8), 0);
    EXPECT_EQ(unicode_combine(0x1100, 0x1161), 0xAC00);
    // Lead 18 and vowel 20 give 0xAC00 + (18 * 21 + 20) * 28 = 0xD788. Adding trailing consonant
    // 27 gives 0xD7A3, the last syllable.
    EXPECT_EQ(unicode_combine(0x1112, 0x1175), 0xD788);
    EXPECT_EQ(unicode_combine(0xD788, 0x11C2), 0xD7A3);
    EXPECT_EQ(unicode_recursive_decompose(0xAC01, out), 0u) << "Hangul is arithmetic only";
    for (uint16_t s = 0xAC00; s <= 0xD7A3; ++s) {
        ASSERT_TRUE(unicode_decomposeable(s));
        // Encoding without flags keeps the syllable whole, so the split seen here is the work of
        // the decoder alone.
        Decoded d = decode(encode({s}, 0).bytes, UTF_DECOMPOSED);
        ASSERT_TRUE(d.units.size() == 2 || d.units.size() == 3);
        uint16_t c = unicode_combine(d.units[0], d.units[1]);
        // Composition takes one pair at a time: lead and vowel first, then the trailing consonant
        // if there is one. A syllable without a trailing consonant yields two units and skips this
        // step.
        if (d.units.size() == 3) c = unicode_combine(c, d.units[2]);
        ASSERT_EQ(c, s);
    }
}

// Every BMP character of the data's version decomposes as ICU's canonical decomposition does,
// outside the two blocks that are never decomposed.
TEST(UnicodeConv, DecompositionMatchesIcu) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2 *nfd = icu::Normalizer2::getNFDInstance(status);
    ASSERT_TRUE(U_SUCCESS(status));
    // Stops at U+FFFD because the decoder refuses U+FFFE and U+FFFF with EINVAL.
    for (uint32_t c = 0x20; c <= 0xFFFD; ++c) {
        // Skipped characters do not survive the round trip below as themselves: lone surrogates
        // are refused on decoding, '/' is replaced while encoding, and U+2400 decodes to a NUL
        // unit.
        if ((c >= 0xD800 && c <= 0xDFFF) || c == '/' || c == 0x2400 ||
            !assigned32(static_cast<UChar32>(c)))
            continue;
        auto u = static_cast<uint16_t>(c);
        // Inside these blocks the character itself is the expected result, whatever ICU says.
        // U+2126, for instance, has a canonical mapping in ICU but has to come through unchanged.
        bool never = (c >= 0x2000 && c <= 0x2FFF) || (c >= 0xF900 && c <= 0xFAFF);
        icu::UnicodeString want;
        if (never) {
            want = icu::UnicodeString(static_cast<UChar32>(c));
        } else {
            nfd->normalize(icu::UnicodeString(static_cast<UChar32>(c)), want, status);
        }
        // Only the encoder is asked to decompose. Decoding with no flags returns the units as they
        // were written, so a mismatch points to the encoder.
        Decoded d = decode(encode({u}, UTF_DECOMPOSED).bytes, 0);
        ASSERT_EQ(d.err, 0) << std::hex << c;
        Units wantUnits(want.getBuffer(), want.getBuffer() + want.length());
        ASSERT_EQ(d.units, wantUnits) << std::hex << c;
        bool decomposes = !never && want != icu::UnicodeString(static_cast<UChar32>(c));
        // The predicate must agree with the conversion in both directions: true exactly where the
        // expected text differs from the character itself.
        ASSERT_EQ(unicode_decomposeable(u) != 0, decomposes) << std::hex << c;
    }
    EXPECT_FALSE(unicode_decomposeable(0x2126));
    EXPECT_FALSE(unicode_decomposeable(0xF900));
    EXPECT_EQ(encode({0x2126, 0xF900}, UTF_DECOMPOSED).bytes,
              (Bytes{0xE2, 0x84, 0xA6, 0xEF, 0xA4, 0x80}));
    // These loops pin the lower limits: nothing below U+00C0 decomposes and nothing below U+0300
    // counts as combining.
    for (uint16_t c = 0; c < 0xC0; ++c) EXPECT_FALSE(unicode_decomposeable(c));
    for (uint16_t c = 0; c < 0x300; ++c) EXPECT_FALSE(unicode_combinable(c));
    EXPECT_TRUE(unicode_combinable(0x300));
    EXPECT_TRUE(unicode_combinable(0x903));
    // Not reported as combining, although the marks of the composition table reach up to U+309A.
    // Being combinable and having composites are separate questions.
    EXPECT_FALSE(unicode_combinable(0x3099));
}

// Every base and mark of the composing marks compose as ICU composes them.
TEST(UnicodeConv, CompositionMatchesIcu) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2 *nfc = icu::Normalizer2::getNFCInstance(status);
    ASSERT_TRUE(U_SUCCESS(status));
    size_t pairs = 0;
    // Walks the marks the table holds; a mark absent from it is not tried here, so the count of
    // marks is checked elsewhere against a fixed figure.
    for (size_t k = 0; k < kUnicodeTableCounts.precompMarks; ++k) {
        uint16_t mark = __TSUniCharPrecompSourceTable[k].mark;
        ASSERT_GE(mark, 0x300);
        ASSERT_LE(mark, 0x309A);
        // A 32-bit counter is needed, since a 16-bit one would wrap from 0xFFFF to 0 and the loop
        // would not end.
        for (uint32_t base = 0; base <= 0xFFFF; ++base) {
            UChar32 want = nfc->composePair(static_cast<UChar32>(base), mark);
            // ICU answers a negative value for a pair without a composite. That, a composite
            // outside the BMP and one newer than Unicode 3.2 all become 0, which is what
            // `unicode_combine` returns for no composite.
            if (want < 0 || want > 0xFFFF || !assigned32(want)) want = 0;
            uint16_t got = unicode_combine(static_cast<uint16_t>(base), mark);
            ASSERT_EQ(got, static_cast<uint16_t>(want)) << std::hex << base << "+" << mark;
            pairs += got != 0;
        }
    }
    // Equality means that the pairs found by trying every base account for the whole slot count of
    // the destination table.
    EXPECT_EQ(pairs, kUnicodeTableCounts.precompSlots);
    EXPECT_EQ(unicode_combine('e', 0x2000), 0);
    EXPECT_EQ(unicode_combine('=', 0x338), 0x2260);
}

TEST(UnicodeConv, SlashAndNul) {
    Encoded e = encode({'a', '/', 'b'}, 0);
    // The error does not stop the conversion: the slash is replaced by '_' and 'b' still follows,
    // so a caller gets EINVAL together with complete output.
    EXPECT_EQ(e.err, EINVAL);
    EXPECT_EQ(e.bytes, (Bytes{'a', '_', 'b'}));
    EXPECT_EQ(encode({'a', '/', 'b'}, 0, ':').bytes, (Bytes{'a', ':', 'b'}));
    // Passing '/' as its own replacement keeps the slash and clears the error.
    EXPECT_EQ(encode({'a', '/'}, 0, '/').err, 0);
    Encoded nul = encode({'x', 0, 'y'}, 0, '/');
    EXPECT_EQ(nul.err, 0);
    // A NUL unit is written as U+2400, and decoding turns U+2400 back into NUL. A genuine U+2400
    // in UTF-8 input therefore also decodes to NUL.
    EXPECT_EQ(nul.bytes, (Bytes{'x', 0xE2, 0x90, 0x80, 'y'}));
    EXPECT_EQ(decode(nul.bytes, 0).units, (Units{'x', 0, 'y'}));
    // A NUL byte ends the input.
    EXPECT_EQ(decode({'a', 0, 'b'}, 0).units, Units{'a'});
    // Terminator handling: written count excludes it, flag 2 leaves it out.
    uint8_t buf[8];
    memset(buf, 0xEE, sizeof buf);
    size_t written = 0;
    const uint16_t ab[] = {'a', 'b'};
    // Three bytes are just enough for two letters and the terminator. The call below gets two
    // bytes and no terminator, and the third byte must keep its fill value.
    ASSERT_EQ(utf8_encodestr(ab, 4, buf, &written, 3, '/', 0), 0);
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(buf[2], 0);
    memset(buf, 0xEE, sizeof buf);
    ASSERT_EQ(utf8_encodestr(ab, 4, buf, &written, 2, '/', UTF_NO_NULL_TERM), 0);
    EXPECT_EQ(buf[2], 0xEE);
    // An input length of one byte is half a unit, so there is nothing to convert and the result is
    // an empty success.
    ASSERT_EQ(utf8_encodestr(ab, 1, buf, &written, 8, '/', 0), 0);
    EXPECT_EQ(written, 0u);
}

// ASCII is judged on the unit in the input's byte order: a swapped 'a' is 'a', a unit whose low
// byte looks like ASCII is not.
TEST(UnicodeConv, AsciiUnitsInEitherByteOrder) {
    // In the first row 0x2F00 swaps to '/', which is then replaced by ':'. In the second, 0x4100
    // is read natively as U+4100 and takes three bytes although its high byte equals 'A'. The last
    // row straddles the step from one byte (0x7F) to two (0x80).
    const struct {
        Units in;
        int flags;
        Bytes out;
    } kCases[] = {
        {{0x6100, 0x2F00, 0x0000, 0x7A00}, UTF_REVERSE_ENDIAN, {'a', ':', 0xE2, 0x90, 0x80, 'z'}},
        {{0x4100, 'b'}, 0, {0xE4, 0x84, 0x80, 'b'}},
        {{'b', 0x0041}, UTF_REVERSE_ENDIAN, {0xE6, 0x88, 0x80, 0xE4, 0x84, 0x80}},
        {{0x7F, 0x80, 0x01}, 0, {0x7F, 0xC2, 0x80, 0x01}},
    };
    for (const auto &c : kCases) {
        Encoded e = encode(c.in, c.flags, ':');
        EXPECT_EQ(e.err, 0);
        EXPECT_EQ(e.bytes, c.out) << c.flags;
    }
}

TEST(UnicodeConv, Surrogates) {
    Bytes four = {0xF0, 0x9F, 0x98, 0x80};  // U+1F600
    Decoded d = decode(four, UTF_DECOMPOSED | UTF_PRECOMPOSED);
    EXPECT_EQ(d.units, (Units{0xD83D, 0xDE00}));
    EXPECT_EQ(encode(d.units, UTF_DECOMPOSED).bytes, four);
    // The encoder accepts an unpaired surrogate, high or low, and writes it as three bytes. The
    // decoder refuses that form, so such names do not round-trip.
    EXPECT_EQ(encode({0xD83D, 'a'}, 0).bytes, (Bytes{0xED, 0xA0, 0xBD, 'a'}));
    EXPECT_EQ(encode({0xDE00}, 0).bytes, (Bytes{0xED, 0xB8, 0x80}));
    EXPECT_EQ(decode({0xED, 0xA0, 0xBD}, 0).err, EINVAL) << "surrogate code points are refused";
}

// An output that ends exactly after the last character: one more of any length is refused
// whole, and nothing is written past the end.
TEST(UnicodeConv, FullOutput) {
    // Each entry is the first unit of the next character and that character's length in UTF-8.
    const struct {
        uint16_t next;
        size_t bytes;
    } kNext[] = {{'z', 1}, {0x00E9, 2}, {0x20AC, 3}, {0xD83D, 4}};
    for (const auto &n : kNext) {
        Units in = {'a', 'b', n.next};
        // The fourth case is a character outside the BMP, so its low surrogate has to follow to
        // make it four bytes long.
        if (n.next == 0xD83D) in.push_back(0xDE00);
        Encoded e = encode(in, 0, '/', 3);  // room for "ab" and the NUL
        EXPECT_EQ(e.err, ENAMETOOLONG) << n.bytes;
        EXPECT_EQ(e.bytes, (Bytes{'a', 'b'}));
        // Without a terminator the two bytes are filled by "ab" itself, and the next call adds
        // exactly the length of the third character.
        EXPECT_EQ(encode(in, UTF_NO_NULL_TERM, '/', 2).err, ENAMETOOLONG);
        Encoded fits = encode(in, UTF_NO_NULL_TERM, '/', 2 + n.bytes);
        EXPECT_EQ(fits.err, 0) << n.bytes;
    }
    // A decomposition that does not fit is not split.
    Encoded e = encode({'a', 0x00E9}, UTF_DECOMPOSED, '/', 4);
    // 'a', 'e' and the two-byte mark would fill all four bytes and leave none for the NUL. The 'e'
    // alone would fit, but it is withheld with its mark.
    EXPECT_EQ(e.err, ENAMETOOLONG);
    EXPECT_EQ(e.bytes, Bytes{'a'});
    // Four bytes hold two units; the UTF-16 side reserves no room for a terminator.
    Decoded d = decode({'a', 'b', 'c'}, 0, 4);
    EXPECT_EQ(d.err, ENAMETOOLONG);
    EXPECT_EQ(d.units, (Units{'a', 'b'}));
    Decoded pair = decode({'a', 0xF0, 0x9F, 0x98, 0x80}, 0, 4);
    EXPECT_EQ(pair.err, ENAMETOOLONG);
    EXPECT_EQ(pair.units, Units{'a'}) << "a surrogate pair is written whole";
}

TEST(UnicodeConv, MalformedUtf8IsRefused) {
    const Bytes kBad[] = {
        {0x80},                    // continuation byte without a lead
        {0xBF, 'a'},               //
        {0xC0, 0x80},              // overlong NUL
        {0xC1, 0xBF},              // overlong two-byte
        {0xE0, 0x80, 0x80},        // overlong three-byte
        {0xF0, 0x80, 0x80, 0x80},  // overlong four-byte
        {0xED, 0xB0, 0x80},        // low surrogate
        {0xEF, 0xBF, 0xBE},        // U+FFFE
        {0xEF, 0xBF, 0xBF},        // U+FFFF
        {0xF4, 0x90, 0x80, 0x80},  // above U+10FFFF
        {0xF8, 0x88, 0x80, 0x80, 0x80},
        {0xFF},
        {0xE2, 0x82},  // truncated
        {'a', 0xC3},   // truncated at the end
        {0xC3, 'A'},   // bad continuation
        {0xE2, 0x28, 0xA1},
    };
    // Both readers of UTF-8 have to give the same verdict on each row.
    for (const auto &b : kBad) {
        Decoded d = decode(b, UTF_DECOMPOSED);
        EXPECT_EQ(d.err, EINVAL) << testing::PrintToString(b);
        std::string s(b.begin(), b.end());
        // The length given to the string check includes the terminator. For the truncated rows
        // this NUL also stands where a continuation byte was due.
        s.push_back(0);
        char *out = nullptr;
        size_t len = 0;
        EXPECT_EQ(check_and_decompose_string(s.data(), s.size(), &out, &len), EINVAL)
            << testing::PrintToString(b);
        // A sequence running past the given length is refused too.
    }
    char *out = nullptr;
    size_t len = 0;
    // Length 3 ends right after the lead byte 0xC3. The matching 0xA9 is in memory but outside the
    // length, so it must not complete the sequence.
    EXPECT_EQ(check_and_decompose_string("ab\xC3\xA9", 3, &out, &len), EINVAL);
}

TEST(UnicodeConv, CheckAndDecomposeString) {
    const char *ascii = "plain/ascii";
    char *out = nullptr;
    size_t len = 0;
    ASSERT_EQ(check_and_decompose_string(ascii, strlen(ascii) + 1, &out, &len), 0);
    // Text that needs no change is returned as the input pointer itself, which must not be freed.
    // When the pointer differs, as below, the result is a new buffer that the caller frees.
    EXPECT_EQ(out, ascii);
    EXPECT_EQ(len, strlen(ascii) + 1);
    const char *composedOnly = "d\xC3\xA9j\xC3\xA0/vu \xE2\x82\xAC";  // déjà/vu €
    ASSERT_EQ(check_and_decompose_string(composedOnly, strlen(composedOnly) + 1, &out, &len), 0);
    ASSERT_NE(out, composedOnly);
    EXPECT_STREQ(out, "de\xCC\x81ja\xCC\x80/vu \xE2\x82\xAC");
    EXPECT_EQ(len, strlen(out) + 1);
    free(out);
    const char *decomposedAlready = "e\xCC\x81 \xE2\x82\xAC";
    // Seven bytes cover the text without its NUL, so input with nothing to decompose needs no
    // terminator.
    ASSERT_EQ(check_and_decompose_string(decomposedAlready, 7, &out, &len), 0);
    EXPECT_EQ(out, decomposedAlready);
    EXPECT_EQ(check_and_decompose_string(ascii, 0, &out, &len), 0);
    EXPECT_EQ(out, ascii);
    EXPECT_EQ(len, 0u);
    // Hangul grows from 3 to 9 bytes a syllable: the buffer has to grow.
    std::string hangul;
    for (int i = 0; i < 200; ++i) hangul += "\xEA\xB0\x81";
    ASSERT_EQ(check_and_decompose_string(hangul.c_str(), hangul.size() + 1, &out, &len), 0);
    EXPECT_EQ(len, 200u * 9 + 1);
    free(out);
    // A long text grows its buffer several times over.
    std::string longHangul;
    for (int i = 0; i < 100000; ++i) longHangul += "\xEA\xB0\x81";
    ASSERT_EQ(check_and_decompose_string(longHangul.c_str(), longHangul.size() + 1, &out, &len), 0);
    EXPECT_EQ(len, 100000u * 9 + 1);
    free(out);
}

// Random bytes: no crash, no write past the output, and whatever decodes encodes back to the
// same bytes.
TEST(UnicodeConv, RandomInputRoundTrips) {
    // The fixed seed makes each run draw the same inputs.
    std::mt19937 rng(5);
    const uint8_t kPieces[][4] = {{0xC3, 0xA9}, {0xE2, 0x82, 0xAC}, {0xF0, 0x9F, 0x98, 0x80},
                                  {0xCC, 0x81}, {0xEA, 0xB0, 0x81}, {'/'}};
    for (int round = 0; round < 20000; ++round) {
        Bytes b;
        size_t n = rng() % 24;
        while (b.size() < n) {
            uint32_t r = rng() % 10;
            if (r < 4) {
                // A raw byte may be 0, which is why the expected bytes are cut at the first NUL
                // further down.
                b.push_back(static_cast<uint8_t>(rng()));
            } else if (r < 6) {
                b.push_back(static_cast<uint8_t>('a' + rng() % 26));
            } else {
                const uint8_t *p = kPieces[rng() % 6];
                // Pieces shorter than four bytes are padded with zeros in the array, so the length
                // comes from the lead byte: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4 and '/' gives
                // 1.
                size_t len = p[0] < 0x80 ? 1 : p[0] < 0xE0 ? 2 : p[0] < 0xF0 ? 3 : 4;
                b.insert(b.end(), p, p + len);
            }
        }
        Bytes upToNul(b.begin(), std::find(b.begin(), b.end(), 0));
        for (int flags : {0, int{UTF_DECOMPOSED}, int{UTF_PRECOMPOSED}}) {
            // Inputs are at most 26 bytes long, so 64 units leave ample room and any error other
            // than EINVAL is a failure.
            Decoded d = decode(b, flags, 2 * 64);
            if (d.err != 0) {
                ASSERT_EQ(d.err, EINVAL);
                continue;
            }
            // Decomposing or composing may change the text, so equality with the input is demanded
            // for the plain pass alone. The other two still go through the error and guard checks.
            if (flags != 0) continue;
            Encoded e = encode(d.units, UTF_NO_NULL_TERM, '/', 256);
            ASSERT_EQ(e.err, 0);
            ASSERT_EQ(e.bytes, upToNul);
        }
        std::string s(b.begin(), b.end());
        char *out = nullptr;
        size_t len = 0;
        int err = check_and_decompose_string(s.data(), s.size(), &out, &len);
        ASSERT_TRUE(err == 0 || err == EINVAL) << err;
        if (err == 0 && out != s.data()) free(out);
    }
}

TEST(UnicodeConv, MapCase) {
    const struct {
        uint16_t in, out;
    } kCases[] = {{'a', 'A'},       {'A', 'a'},       {'z', 'Z'},       {'0', '0'},
                  {'_', '_'},       {0x00C0, 0x00E0}, {0x00E0, 0x00C0}, {0x00E5, 0x00C5},
                  {0x0600, 0x0600}, {0x0130, 0x0069}, {0x212A, 0x006B}, {0x1E00, 0x1E01},
                  {0xFF21, 0xFF41}, {0xFF5A, 0xFF3A}, {0x24D0, 0x24B6}, {0x0587, 0x0587},
                  {0x4E00, 0x4E00}, {0x0531, 0x0561}, {0x03A3, 0x03C3}};
    // The map swaps case in both directions and returns characters without a partner unchanged. It
    // is not its own inverse everywhere: U+212A goes to 'k', while 'k' goes to 'K'.
    for (const auto &c : kCases) EXPECT_EQ(map_case(c.in), c.out) << std::hex << c.in;
    // Both ASCII maps and the table agree with a case-insensitive comparison of letters.
    for (uint16_t c = 'A'; c <= 'Z'; ++c) EXPECT_EQ(map_case(map_case(c)), c);
    // Neighbours may compare equal but must not descend; a search that uses `case_cmp` relies on
    // this order.
    for (size_t i = 1; i < kUnicodeTableCounts.caseEntries; ++i)
        ASSERT_LE(case_cmp(&case_mapping_table[i - 1], &case_mapping_table[i]), 0);
}

TEST(UnicodeConv, CanonicalLanguageIdentifier) {
    const struct {
        const char *in;
        size_t capacity;
        const char *out;
    } kCases[] = {{"en_US", 32, "en-US"}, {"en-us", 32, "en-US"}, {"fr", 32, "fr"},
                  {"", 32, ""},           {"en_US", 3, "en"},     {"zh_Hant_TW", 32, "zh-Hant-TW"}};
    for (const auto &c : kCases) {
        char buf[64];
        // Filling with 'x' makes a missing terminator show up as a longer string. In the row with
        // capacity 3 only "en" and its NUL fit.
        memset(buf, 'x', sizeof buf);
        get_canonical_language_identifier_for_string(c.in, buf, c.capacity);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
    char buf[8];
    get_canonical_language_identifier_for_string("@@@@", buf, sizeof buf);
    EXPECT_STREQ(buf, "@@@@") << "falls back to the input";
}

TEST(UnicodeConv, WholeStringHelpers) {
    std::string utf8;
    // No flags are passed, yet the é comes out as 'e' plus a mark. Getting the original string
    // back therefore needs the precomposition flag below.
    ASSERT_EQ(ki::utf16_to_utf8(u"caf\u00e9/\U0001F600", utf8), 0);
    EXPECT_EQ(utf8, "cafe\xCC\x81/\xF0\x9F\x98\x80");
    std::u16string back;
    ASSERT_EQ(ki::utf8_to_utf16(utf8, back, UTF_PRECOMPOSED), 0);
    EXPECT_EQ(back, u"caf\u00e9/\U0001F600");
    EXPECT_EQ(ki::utf8_to_utf16("\xC3", back), EINVAL);
}

// The generator's printed counts are the compiled tables' counts; they are compared with the
// reference figures of the tables' shape.
TEST(UnicodeTables, GeneratorCountsMatchTheReference) {
    kitest::ScratchDir dir;
    const std::string path = dir.path("unicode_tables_check.cpp");
    // Turns leak detection off for the generator process alone; the setting does not reach this
    // test's own process.
    std::string command =
        std::string("ASAN_OPTIONS=detect_leaks=0 ") + KI_UNICODE_TABLE_GEN + " " + path;
    FILE *p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[512] = "";
    // The line has to be read before `pclose`, which ends the stream and yields the exit status.
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    ASSERT_EQ(pclose(p), 0);
    unsigned decomposition, first, last, multiple, marks, markFirst, markLast, slots, cases;
    int several;
    // The result counts converted fields, so a change in the wording of the printed line fails
    // here instead of leaving variables unset.
    ASSERT_EQ(sscanf(line,
                     "UnicodeTableGen: decomposition %u (U+%x..U+%x), multiple units %u, "
                     "precomposition marks %u (U+%x..U+%x), destination slots %u, case entries "
                     "%u (%d characters with several)",
                     &decomposition, &first, &last, &multiple, &marks, &markFirst, &markLast,
                     &slots, &cases, &several),
              10)
        << line;
    EXPECT_EQ(decomposition, kUnicodeTableCounts.decomposition);
    EXPECT_EQ(marks, kUnicodeTableCounts.precompMarks);
    EXPECT_EQ(slots, kUnicodeTableCounts.precompSlots);
    EXPECT_EQ(cases, kUnicodeTableCounts.caseEntries);

    // Fixed figures as a second yardstick: the comparison above would still pass if generator and
    // compiled tables changed together.
    EXPECT_EQ(decomposition, 970u);
    EXPECT_EQ(first, 0xC0u);
    EXPECT_EQ(last, 0xFB4Eu);
    EXPECT_EQ(marks, 53u);
    EXPECT_EQ(markFirst, 0x300u);
    EXPECT_EQ(markLast, 0x309Au);
    EXPECT_EQ(cases, 1402u);
    // The reference destination table has 920 slots; the primary composites of these characters
    // in ICU's data are 917 (CompositionMatchesIcu checks each of them).
    EXPECT_EQ(slots, 917u);
    EXPECT_EQ(several, kUnicodeTableCounts.severalPartnerChars);
}

}  // namespace
