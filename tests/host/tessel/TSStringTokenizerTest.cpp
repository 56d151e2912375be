// The word tokenizer: English, German compounds, CJK, attribute words and derived forms; its
// words and numbers against ICU's word breaks over tricky, random and corpus text.
#include <gtest/gtest.h>
#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <vector>

#include "TSTestUtil.h"

namespace {

struct Token {
    std::string text;
    TSOptionFlags attr;
};

// Ranges count UTF-16 units, so the text is cut out of the string object itself and then turned
// into UTF-8; the same numbers would be wrong as offsets into bytes.
std::string piece(TSStringRef s, TSRange r) {
    OwnedString sub(TSStringCreateWithSubstring(nullptr, s, r));
    return utf8(sub);
}

// Sets the string anew and then asks for batches until one comes back with 0 tokens. Afterwards
// the tokenizer still holds this string, which is what the calls to parts() build on.
std::vector<Token> tokens(TSStringTokenizerRef tok, TSStringRef s, TSOptionFlags optionWord = 1) {
    TSStringTokenizerSetStringWithOptions(tok, s, TSRangeMake(0, TSStringGetLength(s)), optionWord);
    std::vector<Token> out;
    TSRange ranges[3];
    TSOptionFlags attrs[3];
    // Small batches: the tokenizer must resume where the last batch ended.
    while (TSIndex n = _TSStringTokenizerTokenize(tok, 3, ranges, attrs))
        for (TSIndex i = 0; i < n; ++i) out.push_back({piece(s, ranges[i]), attrs[i]});
    return out;
}

// Looks up the first place where the word occurs and asks for its parts. The tokenizer must
// already be set to the same string, because the range passed on is a position in it.
std::vector<std::string> parts(TSStringTokenizerRef tok, TSStringRef s, const char *word) {
    OwnedString w(make_string(word));
    TSRange at = TSStringFind(s, w, 0);
    TSRange ranges[16];
    TSOptionFlags attrs[16];
    TSIndex n = _TSStringTokenizerTokenizeCompoundWord(tok, at, 16, ranges, attrs);
    std::vector<std::string> out;
    // Part ranges count from the start of the compound, so its location is added to get back to
    // the string. A "!" after a part marks the standalone attribute, which lets one list of
    // strings check both text and attribute.
    for (TSIndex i = 0; i < n; ++i)
        out.push_back(piece(s, TSRangeMake(at.location + ranges[i].location, ranges[i].length)) +
                      (attrs[i] & kTSTokenAttributeStandalonePart ? "!" : ""));
    return out;
}

// The tokenizer starts on an empty range; the tests give it a string before they read tokens.
Owned<TSStringTokenizerRef> make_tokenizer() {
    return Owned<TSStringTokenizerRef>(
        TSStringTokenizerCreate(nullptr, TSSTR(""), TSRangeMake(0, 0), 0x8080, nullptr));
}

TEST(TSStringTokenizer, EnglishWordsNumbersAndDerivedForms) {
    auto tok = make_tokenizer();
    ASSERT_NE(tok.ref, nullptr);
    OwnedString s(make_string("Don't panic: 42 files, e.g. the U.S.A report!"));
    std::vector<Token> t = tokens(tok, s);
    std::vector<std::string> words;
    for (auto &x : t) words.push_back(x.text);
    // Punctuation between letters stays in the word, as in "Don't" and "e.g", but the period after
    // "e.g" is followed by a space and is left out. Spaces and other marks give no tokens.
    EXPECT_EQ(words, (std::vector<std::string>{"Don't", "panic", "42", "files", "e.g", "the",
                                               "U.S.A", "report"}));
    // Checked for equality and not by a bit test, so a number must carry no other attribute.
    EXPECT_EQ(t[2].attr, (TSOptionFlags)kTSTokenAttributeNumber);
    EXPECT_EQ(t[1].attr, (TSOptionFlags)kTSTokenAttributeWord);
    EXPECT_TRUE(t[0].attr & kTSTokenAttributeHasDerivedTokens);

    // Derived forms are written to a string of their own, and the ranges that come back index this
    // string, not the source text.
    Owned<TSMutableStringRef> derived(TSStringCreateMutable(nullptr, 0));
    TSRange r[4];
    TSOptionFlags a[4];
    TSIndex n =
        _TSStringTokenizerGetDerivedTokens(tok, TSRangeMake(0, 5), 4, r, a, nullptr, derived);
    // The first range is read next, so a wrong count ends the test here.
    ASSERT_EQ(n, 1);
    // "Don't" has one derived form, the word without its apostrophe.
    EXPECT_EQ(piece(derived, r[0]), "Dont");
    EXPECT_EQ(_TSStringTokenizerGetDerivedTokens(tok, TSRangeMake(7, 5), 4, r, a, nullptr, derived),
              0);
    // Out-of-range tokens are refused.
    EXPECT_EQ(_TSStringTokenizerTokenizeCompoundWord(tok, TSRangeMake(40, 50), 4, r, a), 0);
    // The legacy option word reports no compounds or derived forms.
    for (auto &x : tokens(tok, s, 0))
        EXPECT_TRUE(x.attr == kTSTokenAttributeWord || x.attr == kTSTokenAttributeNumber);
}

TEST(TSStringTokenizer, GermanCompoundsSplitIntoParts) {
    auto tok = make_tokenizer();
    OwnedString s(
        make_string("Die Donaudampfschifffahrt hat einen Hausschlüssel und eine Geburtstagsfeier, "
                    "kein Quatschwort."));
    std::vector<Token> t = tokens(tok, s);
    auto attr_of = [&](const char *w) {
        for (auto &x : t)
            if (x.text == w) return x.attr;
        return (TSOptionFlags)~0UL;
    };
    EXPECT_TRUE(attr_of("Donaudampfschifffahrt") & kTSTokenAttributeCompound);
    EXPECT_TRUE(attr_of("Hausschlüssel") & kTSTokenAttributeCompound);
    // Equality with the bare word attribute shows that no split was found, so the compound bit
    // must be absent.
    EXPECT_EQ(attr_of("Quatschwort"), (TSOptionFlags)kTSTokenAttributeWord);
    EXPECT_EQ(attr_of("Die"), (TSOptionFlags)kTSTokenAttributeWord);
    // The split goes on past two parts, and none of them has the "!" of a standalone part.
    EXPECT_EQ(parts(tok, s, "Donaudampfschifffahrt"),
              (std::vector<std::string>{"Donau", "dampf", "schiff", "fahrt"}));
    EXPECT_EQ(parts(tok, s, "Hausschlüssel"), (std::vector<std::string>{"Haus", "schlüssel"}));
    // The linking s stays with the part before it, so the parts put together give the whole word
    // without gaps.
    EXPECT_EQ(parts(tok, s, "Geburtstagsfeier"),
              (std::vector<std::string>{"Geburts", "tags", "feier"}));
    // Asking for the parts of a word that does not split is allowed and gives the word itself.
    EXPECT_EQ(parts(tok, s, "Quatschwort"), (std::vector<std::string>{"Quatschwort"}));  // one part
}

// ASCII words take their own path through the tokenizer: the lexicon split keeps its bounds (six
// to 64 units, any case), and the parts of every compound of one batch are found in any order.
TEST(TSStringTokenizer, AsciiCompoundsKeepTheRules) {
    auto tok = make_tokenizer();
    // 16 times four letters make 64 units, the longest word that may still be split. With one more
    // "haus" the word has 68.
    std::string haus16;
    for (int i = 0; i < 16; ++i) haus16 += "haus";
    // The eight words probe the rules: upper case, a word without a split, one of five units that
    // is too short, one at and one beyond the upper bound, a change of case inside a word, an
    // apostrophe, and a compound once more as the last word.
    const std::string text = "HAUPTBAHNHOF bahnhof bahnh " + haus16 + " " + haus16 +
                             "haus fooBar it's Hauptbahnhof";
    OwnedString s(make_string(text.c_str()));
    // Set up by hand because tokens() reads in batches of three, and here the eight tokens must
    // come from a single batch.
    TSStringTokenizerSetStringWithOptions(tok, s, TSRangeMake(0, TSStringGetLength(s)),
                                          1);
    TSRange ranges[16];
    TSOptionFlags attrs[16];
    const TSIndex n = _TSStringTokenizerTokenize(tok, 16, ranges, attrs);  // one batch
    ASSERT_EQ(n, 8);
    const TSOptionFlags compound = kTSTokenAttributeWord | kTSTokenAttributeCompound;
    // The attributes are compared exactly, in text order. The word of 68 units is expected as a
    // plain word, not refused or cut.
    const TSOptionFlags expected[] = {compound, kTSTokenAttributeWord, kTSTokenAttributeWord,
                                      compound, kTSTokenAttributeWord, compound,
                                      kTSTokenAttributeWord | kTSTokenAttributeHasDerivedTokens,
                                      compound};
    for (TSIndex i = 0; i < n; ++i) EXPECT_EQ(attrs[i], expected[i]) << piece(s, ranges[i]);
    auto parts_at = [&](TSIndex i) {
        // More room than any of these words can have parts, so the array size does not limit the
        // result. The range comes from the batch above and not from a search, as "Hauptbahnhof"
        // and "HAUPTBAHNHOF" must be told apart by position.
        TSRange r[80];
        TSOptionFlags a[80];
        const TSIndex k = _TSStringTokenizerTokenizeCompoundWord(tok, ranges[i], 80, r, a);
        std::vector<std::string> out;
        for (TSIndex j = 0; j < k; ++j)
            out.push_back(
                piece(s, TSRangeMake(ranges[i].location + r[j].location, r[j].length)) +
                (a[j] & kTSTokenAttributeStandalonePart ? "!" : ""));
        return out;
    };
    // Asked last to first, so that every lookup passes the end of the batch's parts.
    EXPECT_EQ(parts_at(7), (std::vector<std::string>{"Haupt", "bahnhof"}));
    // "fooBar" is split where a small letter meets a capital.
    EXPECT_EQ(parts_at(5), (std::vector<std::string>{"foo", "Bar"}));
    // 64 units in parts of four give 16.
    EXPECT_EQ(parts_at(3).size(), 16u);
    EXPECT_EQ(parts_at(4).size(), 1u);  // 68 units: too long to split
    // Parts are ranges of the source, so they keep its capitals even though the split ignores
    // case.
    EXPECT_EQ(parts_at(0), (std::vector<std::string>{"HAUPT", "BAHNHOF"}));
}

TEST(TSStringTokenizer, MixedTokensAndCompatibilityCharacters) {
    auto tok = make_tokenizer();
    OwnedString s(make_string("mp3player KestrumIndex \xEF\xAC\x81le \xEF\xBC\xA1\xEF\xBC\xA2"));
    std::vector<Token> t = tokens(tok, s);
    // Tokens 2 and 3 are read by index below.
    ASSERT_GE(t.size(), 4u);
    // A run of digits inside a word is a part of its own and is the one marked as standalone; the
    // letters on both sides are not.
    EXPECT_EQ(parts(tok, s, "mp3player"), (std::vector<std::string>{"mp", "3!", "player"}));
    EXPECT_EQ(parts(tok, s, "KestrumIndex"), (std::vector<std::string>{"Kestrum", "Index"}));
    // The attribute has to be this one bit, without the word bit, so code that looks for words
    // must test for it separately.
    EXPECT_EQ(t[2].attr, (TSOptionFlags)kTSTokenAttributeNeedsNormalization) << t[2].text;  // "ﬁle"
    EXPECT_EQ(t[3].attr, (TSOptionFlags)kTSTokenAttributeNeedsNormalization)
        << t[3].text;  // fullwidth
    // After compatibility decomposition the word is ordinary.
    Owned<TSMutableStringRef> kd(
        TSStringCreateMutableCopy(nullptr, 0, OwnedString(make_string("\xEF\xAC\x81le"))));
    // The ligature is one unit and becomes two, so the word grows from 3 units to 4. Ranges found
    // in the first string do not fit the normalized one, which is why it is tokenized afresh.
    TSStringNormalize(kd, kTSStringNormalizationFormKD);
    std::vector<Token> again = tokens(tok, kd);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].text, "file");
    EXPECT_EQ(again[0].attr, (TSOptionFlags)kTSTokenAttributeWord);
}

TEST(TSStringTokenizer, CjkTextSegmentsIntoWordsAndIdeographParts) {
    auto tok = make_tokenizer();
    OwnedString s(
        make_string("\xE6\x9D\xB1\xE4\xBA\xAC\xE9\x83\xBD\xE3\x81\xAB\xE4\xBD\x8F\xE3\x82\x93\xE3"
                    "\x81\xA7\xE3\x81\x84\xE3\x81\xBE\xE3\x81\x99"));  // 東京都に住んでいます
    std::vector<Token> t = tokens(tok, s);
    // A lower bound, since the exact number of words is left open; the first token is the one
    // checked by name.
    ASSERT_GE(t.size(), 3u);
    std::string joined;
    for (auto &x : t) joined += x.text;
    EXPECT_EQ(joined, utf8(s));                        // every character belongs to one token
    EXPECT_EQ(t[0].text, "\xE6\x9D\xB1\xE4\xBA\xAC");  // 東京
    // Here the compound bit means that the word can be taken apart into its ideographs, as the
    // next check does.
    EXPECT_TRUE(t[0].attr & kTSTokenAttributeCompound);
    EXPECT_EQ(parts(tok, s, "\xE6\x9D\xB1\xE4\xBA\xAC"),
              (std::vector<std::string>{"\xE6\x9D\xB1", "\xE4\xBA\xAC"}));
    OwnedString zh(
        make_string("\xE6\x88\x91\xE4\xBB\xAC\xE5\x96\x9C\xE6\xAC\xA2\xE6\x90\x9C\xE7\xB4"
                    "\xA2"));  // 我们喜欢搜索
    std::vector<Token> z = tokens(tok, zh);
    // Six ideographs: one token would mean no segmentation and six a cut after every character.
    // The bounds accept any grouping in between of two to four words.
    EXPECT_GE(z.size(), 2u);
    EXPECT_LE(z.size(), 4u);
}

TEST(TSStringTokenizer, MetadataAndRefusals) {
    auto tok = make_tokenizer();
    // Keys and values are parallel arrays with one entry in each.
    const void *k[] = {TSSTR("Language")}, *v[] = {TSSTR("de_DE")};
    Owned<TSDictionaryRef> meta(TSDictionaryCreate(nullptr, k, v, 1, &kTSTypeDictionaryKeyCallBacks,
                                                   &kTSTypeDictionaryValueCallBacks));
    // A language given as metadata must not upset plain word breaking: the two words still come
    // out as two.
    _TSStringTokenizerSetMetadata(tok, meta);
    EXPECT_EQ(tokens(tok, TSSTR("zwei Worte")).size(), 2u);
    // Null and an object of the wrong type are both accepted without a crash, and the tokenizer
    // goes on working, as the calls after them show.
    _TSStringTokenizerSetMetadata(tok, nullptr);
    _TSStringTokenizerSetMetadata(tok, (TSDictionaryRef)(const void *)TSSTR("not a dictionary"));
    EXPECT_EQ(tokens(tok, TSSTR("")).size(), 0u);
    // 2 + 5 = 7 is beyond the three units, so the tokenizer is left with no text and not with the
    // "c" that does exist.
    TSStringTokenizerSetStringWithOptions(tok, TSSTR("abc"), TSRangeMake(2, 5),
                                          1);  // bad range: empty
    TSRange r;
    // The attribute array may be null when the caller wants ranges alone.
    EXPECT_EQ(_TSStringTokenizerTokenize(tok, 1, &r, nullptr), 0);
    EXPECT_EQ(TSStringTokenizerCreate(nullptr, TSSTR(""), TSRangeMake(0, 0), 3, nullptr),
              nullptr);  // unit 3
    // A sub-range: ranges index into the whole string.
    TSStringTokenizerSetStringWithOptions(tok, TSSTR("skip this word"), TSRangeMake(5, 9), 1);
    // Units 5 to 13 are "this word", so the first token starts at 5 and not at 0.
    ASSERT_EQ(_TSStringTokenizerTokenize(tok, 1, &r, nullptr), 1);
    EXPECT_EQ(r.location, 5);
}

// A word as ICU's root word rules give it, or as the tokenizer reports it: units and kind. A
// token that needs normalising carries only that bit, so its kind is open.
enum SpanKind { kSpanWord, kSpanNumber, kSpanEither };
struct Span {
    int32_t start, end;
    SpanKind kind;
    // An open kind equals both others, so this is not a true equivalence: word and number each
    // equal "either" but not one another. That is enough for comparing two lists place by place;
    // don't use it for sets or sorting.
    bool operator==(const Span &o) const {
        return start == o.start && end == o.end &&
               (kind == o.kind || kind == kSpanEither || o.kind == kSpanEither);
    }
};
// Called by the test library when it prints a failed comparison, not by name here, which is why
// the compiler is told that it may look unused.
[[maybe_unused]] std::ostream &operator<<(std::ostream &out, const Span &s) {
    return out << "[" << s.start << "," << s.end << (s.kind == kSpanNumber ? " #" : "") << "]";
}

// The reference result. The base is added to the positions, so that words of a cut-out piece can
// be compared with positions in the full text.
std::vector<Span> icu_words(const std::u16string &text, TSIndex base = 0) {
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> b(
        icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), err));
    EXPECT_TRUE(U_SUCCESS(err));
    // This constructor borrows the characters, and false says that no closing zero is promised.
    // Both the text and u must stay alive while the iterator runs.
    icu::UnicodeString u(false, text.data(), int32_t(text.size()));
    b->setText(u);
    std::vector<Span> out;
    int32_t start = 0;
    // ICU gives boundaries, so a segment lies between two of them; start takes the old end before
    // the next boundary is fetched.
    for (int32_t end = b->next(); end != icu::BreakIterator::DONE; start = end, end = b->next()) {
        // The status describes the segment that ends at the current boundary, so it has to be read
        // before moving on.
        const int32_t status = b->getRuleStatus();
        // Statuses below this limit are spaces and punctuation, which the tokenizer does not
        // report, so they are dropped here too.
        if (status >= UBRK_WORD_NONE_LIMIT)
            out.push_back({int32_t(base) + start, int32_t(base) + end,
                           status >= UBRK_WORD_NUMBER && status < UBRK_WORD_NUMBER_LIMIT
                               ? kSpanNumber
                               : kSpanWord});
    }
    return out;
}

// The tokenizer's words of text[range], in batches of batch tokens.
std::vector<Span> tokenizer_words(TSStringTokenizerRef tok, const std::u16string &text,
                                  TSRange range, TSIndex batch) {
    OwnedString s(TSStringCreateWithCharacters(
        nullptr, reinterpret_cast<const UniChar *>(text.data()), TSIndex(text.size())));
    // Word and number spans come with option word 1. The whole string is passed and the range
    // selects the part, so positions count from the start of the string.
    TSStringTokenizerSetStringWithOptions(tok, s, range, 1);
    std::vector<Span> out;
    std::vector<TSRange> ranges(static_cast<size_t>(batch));
    std::vector<TSOptionFlags> attrs(static_cast<size_t>(batch));
    while (TSIndex n = _TSStringTokenizerTokenize(tok, batch, ranges.data(), attrs.data()))
        for (TSIndex i = 0; i < n; ++i) {
            const TSRange r = ranges[size_t(i)];
            const TSOptionFlags a = attrs[size_t(i)];
            // The normalization bit is tested first: such a token says nothing of its kind, and
            // without this it would be taken for a plain word and differ from ICU's number.
            out.push_back({int32_t(r.location), int32_t(r.location + r.length),
                           a & kTSTokenAttributeNeedsNormalization ? kSpanEither
                           : a & kTSTokenAttributeNumber           ? kSpanNumber
                                                                   : kSpanWord});
        }
    return out;
}

// Makes failure messages readable as ASCII: a unit outside the printable range is shown by its
// number, and an emoji appears as its two surrogates.
std::string show(const std::u16string &text) {
    std::string out;
    for (char16_t c : text) {
        // An escape takes six characters and a closing zero, so 12 is enough.
        char buf[12];
        if (c >= 0x20 && c < 0x7F) {
            out += char(c);
        } else {
            snprintf(buf, sizeof buf, "\\u%04X", unsigned(c));
            out += buf;
        }
    }
    return out;
}

void expect_icu_words(TSStringTokenizerRef tok, const std::u16string &text) {
    const std::vector<Span> want = icu_words(text);
    EXPECT_EQ(tokenizer_words(tok, text, TSRangeMake(0, TSIndex(text.size())), 256), want)
        << show(text);
    // Batches of one make the tokenizer stop and resume after each token; the words must not
    // depend on where a batch ends.
    EXPECT_EQ(tokenizer_words(tok, text, TSRangeMake(0, TSIndex(text.size())), 1), want)
        << show(text);
    // A sub-range is a text of its own: its first and last units have no neighbours.
    if (text.size() > 2) {
        // Leaves off one unit at both ends. That may cut a surrogate pair in two, but ICU gets the
        // same cut text, so both see the same stray half. Base 1 moves ICU's positions back to the
        // full string.
        const std::u16string inner = text.substr(1, text.size() - 2);
        EXPECT_EQ(tokenizer_words(tok, text, TSRangeMake(1, TSIndex(inner.size())), 2),
                  icu_words(inner, 1))
            << show(text);
    }
}

// Words and numbers are ICU's, where the tokenizer scans plain ASCII words itself and where the
// text around them (inner punctuation, "_", marks, Katakana, Hebrew, emoji, format characters,
// other scripts' digits) leaves the decision to ICU.
TEST(TSStringTokenizer, WordsAreIcuWordBreaks) {
    auto tok = make_tokenizer();
    // The rows put joining characters between letters, digits and other scripts, and at the edges
    // of words. One literal is cut after \x0B because the f behind it would be read as another hex
    // digit.
    const char16_t *cases[] = {
        u"don't panic",
        u"e.g. U.S.A. i.e.",
        u"1,000.50 3.14 1.a a.1 1'a a'1 3, ,3 .5 5.",
        u"a_b __ _ _a a_ snake_case_name x86_64 _1 1_ a_1 1_a __init__ _x_ a__b 1__",
        u"a._b a_.b a.b_c a_b.c 1_.2 a_\u0301 _\u30A2 \u30A2_ \u05D0_ a_@b _@ @_",
        u"a:b 10:30 a;b 1;2 a,b",
        u"C++ e-mail user@example.com http://example.com/a_b?c=d#x",
        u"a12 12a 1a2 a1b 0x1F",
        u"'quoted' \"dq\" word. .word end, (paren) [x] {y} <z>",
        u"a  b\tc\r\nd\ne\x0B"
        u"f\x0C"
        u"g",
        u"abc\u0301 x.\u0301y a\u0301.b na\u00EFve caf\u00E9s",
        u"\u30A2\u30A4\u30A6abc abc\u30A2 \uFF71\uFF72",
        u"\u05E7\u05D5\"\u05DD a\"\u05D0 \u05E9' \u05D0'b",
        u"\U0001F44D\U0001F3FD ok \U0001F468\u200D\U0001F469",
        u"\U0001F1E9\U0001F1EA de a\u200Db a\u00ADb hello\u2060world 1\u200D2",
        u"\u0661\u0662\u0663 1\u0661 a\uFF10 \uFF21\uFF22 \u0E01\u0E02\u0E03abc",
        u"x\uFF1Ay a\uFE55b a\u2019b 1\u2019000 a\u00A0b a\u3000b a\u0085b a\u2028b",
        u"\u6771\u4EAC\u90FDabc def\u6771 \u0434\u0430 abc\u0434",
        u"'a' 'a 'a'b' .a. ,1, ;a; :a: a'' ''a a.. ..a",
        u"end.",
        u".",
        u"_",
        u"a",
        u"7",
        u"",
        u"\u0301a",
        u"a\u0301",
    };
    for (const char16_t *c : cases) expect_icu_words(tok, c);

    // Random texts from the same kinds of units, mostly ASCII.
    const std::u16string pieces[] = {
        u"a",          u"Z",          u"q",      u"word",   u"Ab",     u"0",      u"9",
        u"42",         u" ",          u"  ",     u"\t",     u"\r\n",   u"\n",     u".",
        u",",          u";",          u":",      u"'",      u"\"",     u"_",      u"-",
        u"/",          u"(",          u"!",      u"@",      u"#",      u"__",     u"\u0301",
        u"\u00E9",     u"\u30A2",     u"\u30FC", u"\u4E00", u"\u05D0", u"\u200D", u"\u00AD",
        u"\U0001F600", u"\U0001F1E6", u"\u00A0", u"\uFF1A", u"\u2019", u"\uFF10", u"\u0E01",
        u"\u0661",     u"\u2060",     u"\u3000", u"\u0434", u"\uFE55",
    };
    // The fixed seed and the plain remainders give the same texts on every platform, so a failing
    // round can be repeated. The standard's distributions would not promise that.
    std::mt19937 rng(4049);
    for (int round = 0; round < 20000; ++round) {
        std::u16string text;
        // 1 to 24 pieces. Some hold two to four units, so a text can be longer than 24.
        const size_t n = 1 + rng() % 24;
        for (size_t i = 0; i < n; ++i) {
            // Three picks in four among the first 27 pieces (ASCII).
            const size_t k = rng() % 4 ? rng() % 27 : rng() % std::size(pieces);
            text += pieces[k];
        }
        expect_icu_words(tok, text);
        // Stops after the first bad text, so one mistake does not print thousands of messages.
        if (HasFailure()) break;
    }
}

// The same over corpus text when a corpus is present (KESTRUM_CORPUS, default /tmp/kcorpus).
TEST(TSStringTokenizer, CorpusWordsAreIcuWordBreaks) {
    const char *env = getenv("KESTRUM_CORPUS");
    // A variable that is set but empty counts as not set.
    const std::string dir = env && *env ? env : "/tmp/kcorpus";
    // The list lies beside the corpus directory and not in it: the name is the directory's with an
    // ending added.
    std::ifstream manifest(dir + ".manifest.tsv");
    // The test is skipped, not failed, when the list can't be opened, so it can run on machines
    // without a corpus.
    if (!manifest) GTEST_SKIP() << "no corpus at " << dir;
    auto tok = make_tokenizer();
    std::string line;
    size_t files = 0;
    // n counts lines of the list and files the texts really compared, so skipped entries do not
    // use up the limit of 400.
    for (size_t n = 0; std::getline(manifest, line) && files < 400; ++n) {
        if (n % 97) continue;
        // The name ends at the first tab. Without a tab, find gives npos and the whole line is the
        // name. Binary mode keeps line ends as they are, as they take part in the word breaks.
        std::ifstream in(dir + "/" + line.substr(0, line.find('\t')), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string bytes = ss.str();
        OwnedString s(TSStringCreateWithBytes(nullptr,
                                              reinterpret_cast<const uint8_t *>(bytes.data()),
                                              TSIndex(bytes.size()), kTSStringEncodingUTF8, false));
        // A file that is not valid UTF-8 gives no string, and one that can't be opened gives no
        // bytes; both are passed over and not counted.
        if (!s.ref || bytes.empty()) continue;
        // ICU gets the units that the string itself hands out, so both sides work on the same text
        // and their positions can be compared.
        std::u16string text(size_t(TSStringGetLength(s)), u'\0');
        TSStringGetCharacters(s, TSRangeMake(0, TSIndex(text.size())),
                              reinterpret_cast<UniChar *>(text.data()));
        ++files;
        EXPECT_EQ(tokenizer_words(tok, text, TSRangeMake(0, TSIndex(text.size())), 256),
                  icu_words(text))
            << line;
        if (HasFailure()) break;
    }
}

}  // namespace
