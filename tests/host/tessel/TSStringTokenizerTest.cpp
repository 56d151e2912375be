// The word tokenizer: English, German compounds, CJK, attribute words and derived forms.
#include <gtest/gtest.h>

#include <vector>

#include "TSTestUtil.h"

namespace {

struct Token {
    std::string text;
    TSOptionFlags attr;
};

std::string piece(TSStringRef s, TSRange r) {
    OwnedString sub(TSStringCreateWithSubstring(nullptr, s, r));
    return utf8(sub);
}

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

std::vector<std::string> parts(TSStringTokenizerRef tok, TSStringRef s, const char *word) {
    OwnedString w(make_string(word));
    TSRange at = TSStringFind(s, w, 0);
    TSRange ranges[16];
    TSOptionFlags attrs[16];
    TSIndex n = _TSStringTokenizerTokenizeCompoundWord(tok, at, 16, ranges, attrs);
    std::vector<std::string> out;
    for (TSIndex i = 0; i < n; ++i)
        out.push_back(piece(s, TSRangeMake(at.location + ranges[i].location, ranges[i].length)) +
                      (attrs[i] & kTSTokenAttributeStandalonePart ? "!" : ""));
    return out;
}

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
    EXPECT_EQ(words, (std::vector<std::string>{"Don't", "panic", "42", "files", "e.g", "the",
                                               "U.S.A", "report"}));
    EXPECT_EQ(t[2].attr, (TSOptionFlags)kTSTokenAttributeNumber);
    EXPECT_EQ(t[1].attr, (TSOptionFlags)kTSTokenAttributeWord);
    EXPECT_TRUE(t[0].attr & kTSTokenAttributeHasDerivedTokens);

    Owned<TSMutableStringRef> derived(TSStringCreateMutable(nullptr, 0));
    TSRange r[4];
    TSOptionFlags a[4];
    TSIndex n =
        _TSStringTokenizerGetDerivedTokens(tok, TSRangeMake(0, 5), 4, r, a, nullptr, derived);
    ASSERT_EQ(n, 1);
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
    EXPECT_EQ(attr_of("Quatschwort"), (TSOptionFlags)kTSTokenAttributeWord);
    EXPECT_EQ(attr_of("Die"), (TSOptionFlags)kTSTokenAttributeWord);
    EXPECT_EQ(parts(tok, s, "Donaudampfschifffahrt"),
              (std::vector<std::string>{"Donau", "dampf", "schiff", "fahrt"}));
    EXPECT_EQ(parts(tok, s, "Hausschlüssel"), (std::vector<std::string>{"Haus", "schlüssel"}));
    EXPECT_EQ(parts(tok, s, "Geburtstagsfeier"),
              (std::vector<std::string>{"Geburts", "tags", "feier"}));
    EXPECT_EQ(parts(tok, s, "Quatschwort"), (std::vector<std::string>{"Quatschwort"}));  // one part
}

// ASCII words take their own path through the tokenizer: the lexicon split keeps its bounds (six
// to 64 units, any case), and the parts of every compound of one batch are found in any order.
TEST(TSStringTokenizer, AsciiCompoundsKeepTheRules) {
    auto tok = make_tokenizer();
    std::string haus16;
    for (int i = 0; i < 16; ++i) haus16 += "haus";
    const std::string text = "HAUPTBAHNHOF bahnhof bahnh " + haus16 + " " + haus16 +
                             "haus fooBar it's Hauptbahnhof";
    OwnedString s(make_string(text.c_str()));
    TSStringTokenizerSetStringWithOptions(tok, s, TSRangeMake(0, TSStringGetLength(s)),
                                          1);
    TSRange ranges[16];
    TSOptionFlags attrs[16];
    const TSIndex n = _TSStringTokenizerTokenize(tok, 16, ranges, attrs);  // one batch
    ASSERT_EQ(n, 8);
    const TSOptionFlags compound = kTSTokenAttributeWord | kTSTokenAttributeCompound;
    const TSOptionFlags expected[] = {compound, kTSTokenAttributeWord, kTSTokenAttributeWord,
                                      compound, kTSTokenAttributeWord, compound,
                                      kTSTokenAttributeWord | kTSTokenAttributeHasDerivedTokens,
                                      compound};
    for (TSIndex i = 0; i < n; ++i) EXPECT_EQ(attrs[i], expected[i]) << piece(s, ranges[i]);
    auto parts_at = [&](TSIndex i) {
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
    EXPECT_EQ(parts_at(5), (std::vector<std::string>{"foo", "Bar"}));
    EXPECT_EQ(parts_at(3).size(), 16u);
    EXPECT_EQ(parts_at(4).size(), 1u);  // 68 units: too long to split
    EXPECT_EQ(parts_at(0), (std::vector<std::string>{"HAUPT", "BAHNHOF"}));
}

TEST(TSStringTokenizer, MixedTokensAndCompatibilityCharacters) {
    auto tok = make_tokenizer();
    OwnedString s(make_string("mp3player KestrumIndex \xEF\xAC\x81le \xEF\xBC\xA1\xEF\xBC\xA2"));
    std::vector<Token> t = tokens(tok, s);
    ASSERT_GE(t.size(), 4u);
    EXPECT_EQ(parts(tok, s, "mp3player"), (std::vector<std::string>{"mp", "3!", "player"}));
    EXPECT_EQ(parts(tok, s, "KestrumIndex"), (std::vector<std::string>{"Kestrum", "Index"}));
    EXPECT_EQ(t[2].attr, (TSOptionFlags)kTSTokenAttributeNeedsNormalization) << t[2].text;  // "ﬁle"
    EXPECT_EQ(t[3].attr, (TSOptionFlags)kTSTokenAttributeNeedsNormalization)
        << t[3].text;  // fullwidth
    // After compatibility decomposition the word is ordinary.
    Owned<TSMutableStringRef> kd(
        TSStringCreateMutableCopy(nullptr, 0, OwnedString(make_string("\xEF\xAC\x81le"))));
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
    ASSERT_GE(t.size(), 3u);
    std::string joined;
    for (auto &x : t) joined += x.text;
    EXPECT_EQ(joined, utf8(s));                        // every character belongs to one token
    EXPECT_EQ(t[0].text, "\xE6\x9D\xB1\xE4\xBA\xAC");  // 東京
    EXPECT_TRUE(t[0].attr & kTSTokenAttributeCompound);
    EXPECT_EQ(parts(tok, s, "\xE6\x9D\xB1\xE4\xBA\xAC"),
              (std::vector<std::string>{"\xE6\x9D\xB1", "\xE4\xBA\xAC"}));
    OwnedString zh(
        make_string("\xE6\x88\x91\xE4\xBB\xAC\xE5\x96\x9C\xE6\xAC\xA2\xE6\x90\x9C\xE7\xB4"
                    "\xA2"));  // 我们喜欢搜索
    std::vector<Token> z = tokens(tok, zh);
    EXPECT_GE(z.size(), 2u);
    EXPECT_LE(z.size(), 4u);
}

TEST(TSStringTokenizer, MetadataAndRefusals) {
    auto tok = make_tokenizer();
    const void *k[] = {TSSTR("Language")}, *v[] = {TSSTR("de_DE")};
    Owned<TSDictionaryRef> meta(TSDictionaryCreate(nullptr, k, v, 1, &kTSTypeDictionaryKeyCallBacks,
                                                   &kTSTypeDictionaryValueCallBacks));
    _TSStringTokenizerSetMetadata(tok, meta);
    EXPECT_EQ(tokens(tok, TSSTR("zwei Worte")).size(), 2u);
    _TSStringTokenizerSetMetadata(tok, nullptr);
    _TSStringTokenizerSetMetadata(tok, (TSDictionaryRef)(const void *)TSSTR("not a dictionary"));
    EXPECT_EQ(tokens(tok, TSSTR("")).size(), 0u);
    TSStringTokenizerSetStringWithOptions(tok, TSSTR("abc"), TSRangeMake(2, 5),
                                          1);  // bad range: empty
    TSRange r;
    EXPECT_EQ(_TSStringTokenizerTokenize(tok, 1, &r, nullptr), 0);
    EXPECT_EQ(TSStringTokenizerCreate(nullptr, TSSTR(""), TSRangeMake(0, 0), 3, nullptr),
              nullptr);  // unit 3
    // A sub-range: ranges index into the whole string.
    TSStringTokenizerSetStringWithOptions(tok, TSSTR("skip this word"), TSRangeMake(5, 9), 1);
    ASSERT_EQ(_TSStringTokenizerTokenize(tok, 1, &r, nullptr), 1);
    EXPECT_EQ(r.location, 5);
}

}  // namespace
