// Tokenizer: the span and suffix rules on compound parts, the unit limits, kana voicing marks, the
// second pass over compatibility characters, English, German and CJK text through the host,
// query tokens and their wildcard joining, the metadata preference, and decomposed UTF-8.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "PostingsTestUtil.h"
#include "postings/CITokenizer.h"

namespace {

using Tok = std::pair<std::string, int>;  // text, kind
using Toks = std::vector<Tok>;

struct Collect {
    Toks tokens;
    std::vector<std::string> wholes;
    int stopAfter = -1;  // stop when this many tokens were seen
};

int collect(const UniChar *chars, TSIndex n, int kind, void *context) {
    auto *c = static_cast<Collect *>(context);
    c->tokens.push_back({pt::utf8(chars, n), kind});
    return c->stopAfter >= 0 && int(c->tokens.size()) >= c->stopAfter ? 1 : 0;
}

void whole(const UniChar *chars, TSIndex n, void *context) {
    static_cast<Collect *>(context)->wholes.push_back(pt::utf8(chars, n));
}

Toks tokens_of(const std::string &text, bool emitEmpty = false) {
    pt::Tokenizer t;
    Collect c;
    pt::Obj s = pt::str(text);
    CITokenizerGetTokens(t.t, s.as<TSStringRef>(), emitEmpty, nullptr, collect, &c);
    return c.tokens;
}

// Parts of equal length cut out of text (ASCII), every part ordinary unless marked.
std::vector<CITokenPart> parts_of(const std::vector<int> &lengths,
                                  const std::vector<size_t> &standalone = {}) {
    std::vector<CITokenPart> parts;
    TSIndex at = 0;
    for (size_t i = 0; i < lengths.size(); ++i) {
        TSOptionFlags attr = 0;
        for (size_t s : standalone)
            if (s == i) attr = kCITokenStandalonePart;
        parts.push_back({at, lengths[i], attr});
        at += lengths[i];
    }
    return parts;
}

Toks emit_parts(const std::u16string &token, const std::vector<CITokenPart> &parts,
                int stopAfter = -1) {
    Collect c;
    c.stopAfter = stopAfter;
    CITokenizerEmitParts(reinterpret_cast<const UniChar *>(token.data()), TSIndex(token.size()),
                         parts.data(), TSIndex(parts.size()), collect, &c);
    return c.tokens;
}

// n parts of len units each: "A", "B", ... repeated to the part's length.
std::u16string lettered(int n, int len) {
    std::u16string s;
    for (int i = 0; i < n; ++i) s.append(size_t(len), char16_t(u'A' + i));
    return s;
}
std::string suffix_from(const std::u16string &s, size_t at, size_t end) {
    std::string out;
    for (size_t i = at; i < end; ++i) out += char(s[i]);
    return out;
}

TEST(CITokenizer, SpanAndSuffixRuleTable) {
    struct Case {
        const char *what;
        int parts, len;
        std::vector<int> suffixStarts;  // part indices whose suffixes are emitted
    };
    const Case cases[] = {
        {"3 parts: ABC, BC, C", 3, 1, {1, 2}},
        {"8 parts: every later part", 8, 10, {1, 2, 3, 4, 5, 6, 7}},
        {"10 parts of 4: 2nd-6th and last three", 10, 4, {1, 2, 3, 4, 5, 7, 8, 9}},
        {"9 parts of 3: 27 units, 3 a part", 9, 3, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"10 parts of 7: 70 units, none", 10, 7, {}},
        {"9 parts of 2: 2 a part, none", 9, 2, {}},
        {"16 parts of 3: 48 units", 16, 3, {1, 2, 3, 4, 5, 13, 14, 15}},
    };
    for (const Case &c : cases) {
        const std::u16string token = lettered(c.parts, c.len);
        Toks want{{suffix_from(token, 0, token.size()), kCITokenWord}};
        for (int k : c.suffixStarts)
            want.push_back({suffix_from(token, size_t(k * c.len), token.size()), kCITokenDerived});
        EXPECT_EQ(emit_parts(token, parts_of(std::vector<int>(size_t(c.parts), c.len))), want)
            << c.what;
    }
}

TEST(CITokenizer, StandalonePartsSplitSpansAndVoicingMarksAreDropped) {
    // abc 1 def: the marked part stands alone between two spans of one part.
    EXPECT_EQ(emit_parts(u"abc1def", parts_of({3, 1, 3}, {1})),
              (Toks{{"abc", 0}, {"1", 0}, {"def", 0}}));
    // ab cd 9 ef: the span ends where the stand-alone part starts.
    EXPECT_EQ(emit_parts(u"abcd9ef", parts_of({2, 2, 1, 2}, {2})),
              (Toks{{"abcd", 0}, {"cd", 1}, {"9", 0}, {"ef", 0}}));
    // A part that starts with U+3099 loses it; one made only of U+3099/U+309A is not emitted.
    const std::u16string kana = u"\u304B\u3099\u304D\u309A";
    EXPECT_EQ(emit_parts(kana, parts_of({1, 2, 1})),
              (Toks{{pt::utf8(reinterpret_cast<const UniChar *>(kana.data()), 4), 0},
                    {"\u304D\u309A", 1}}));
    EXPECT_EQ(emit_parts(u"\u3099\u309A", parts_of({2})), Toks{});
    // A stop asked by the callback ends the emission at once.
    EXPECT_EQ(emit_parts(u"AABBCC", parts_of({2, 2, 2}), 2), (Toks{{"AABBCC", 0}, {"BBCC", 1}}));
    // Parts outside the token are ignored whole.
    EXPECT_EQ(emit_parts(u"AB", parts_of({1, 5})), Toks{});
}

TEST(CITokenizer, UnitLimitOfTokens) {
    const std::string longest(256, 'a'), tooLong(257, 'b');
    EXPECT_EQ(tokens_of(longest + " word " + tooLong + " end"),
              (Toks{{longest, 0}, {"word", 0}, {"end", 0}}));
}

TEST(CITokenizer, EnglishWordsNumbersAndDerivedTokens) {
    // "fox's" has a derived form without the apostrophe, reported before the word itself.
    EXPECT_EQ(tokens_of("The fox's 2024 tail, e.g. fine."), (Toks{{"The", 0},
                                                                  {"foxs", 1},
                                                                  {"fox's", 0},
                                                                  {"2024", 0},
                                                                  {"tail", 0},
                                                                  {"eg", 1},
                                                                  {"e.g", 0},
                                                                  {"fine", 0}}));
    // Camel case and letter-digit changes make parts; the digit run stands alone.
    EXPECT_EQ(tokens_of("iPhone15Pro"), (Toks{{"iPhone", 0}, {"Phone", 1}, {"15", 0}, {"Pro", 0}}));
}

TEST(CITokenizer, GermanCompoundsGiveTheWordAndItsSuffixes) {
    EXPECT_EQ(tokens_of("Die Haustür im Kinderzimmer"), (Toks{{"Die", 0},
                                                              {"Haustür", 0},
                                                              {"tür", 1},
                                                              {"im", 0},
                                                              {"Kinderzimmer", 0},
                                                              {"zimmer", 1}}));
    EXPECT_EQ(tokens_of("Bahnhofstraße"), (Toks{{"Bahnhofstraße", 0}, {"straße", 1}}));
}

TEST(CITokenizer, IdeographWordsGiveTheirSuffixes) {
    // The host splits an ideograph word character by character: the word, then each suffix.
    const Toks toks = tokens_of("東京都に行きました");
    ASSERT_FALSE(toks.empty());
    EXPECT_EQ(toks.front().second, kCITokenWord);
    for (size_t i = 0; i < toks.size(); ++i) {
        if (toks[i].second != kCITokenDerived) continue;
        // A suffix is the tail of the last word emitted.
        size_t w = i;
        while (w > 0 && toks[w].second != kCITokenWord) --w;
        const std::string &word = toks[w].first;
        EXPECT_TRUE(
            word.size() > toks[i].first.size() &&
            word.compare(word.size() - toks[i].first.size(), std::string::npos, toks[i].first) == 0)
            << toks[i].first << " of " << word;
    }
    bool sawTokyo = false;
    for (size_t i = 0; i + 1 < toks.size(); ++i)
        if (toks[i] == Tok{"東京", 0} && toks[i + 1] == Tok{"京", 1}) sawTokyo = true;
    EXPECT_TRUE(sawTokyo);
}

TEST(CITokenizer, CompatibilityCharactersGoThroughASecondPass) {
    // The ligature and the full-width letters need normalising: the words come out decomposed.
    EXPECT_EQ(tokens_of("\uFB01le ＡＢＣ plain"), (Toks{{"file", 0}, {"ABC", 0}, {"plain", 0}}));
}

TEST(CITokenizer, EmptyStringsAndStops) {
    pt::Tokenizer t;
    pt::Obj empty = pt::str("");
    Collect c;
    CITokenizerGetTokens(t.t, empty.as<TSStringRef>(), true, whole, collect, &c);
    EXPECT_EQ(c.tokens, (Toks{{"", 0}}));
    EXPECT_EQ(c.wholes, std::vector<std::string>{""});
    Collect none;
    CITokenizerGetTokens(t.t, empty.as<TSStringRef>(), false, whole, collect, &none);
    EXPECT_TRUE(none.tokens.empty() && none.wholes.empty());
    // The whole string comes first; a stop ends the string.
    pt::Obj s = pt::str("one two three");
    Collect stop;
    stop.stopAfter = 2;
    CITokenizerGetTokens(t.t, s.as<TSStringRef>(), false, whole, collect, &stop);
    EXPECT_EQ(stop.wholes, std::vector<std::string>{"one two three"});
    EXPECT_EQ(stop.tokens, (Toks{{"one", 0}, {"two", 0}}));
    // A reset tokenizer goes on with the next string as new.
    CITokenizerReset(t.t);
    Collect again;
    CITokenizerGetTokens(t.t, s.as<TSStringRef>(), false, nullptr, collect, &again);
    EXPECT_EQ(again.tokens.size(), 3u);
}

// Tokens and the whole string as a property is tokenized (emitEmpty), through tokenizer t.
Collect property_tokens(CITokenizer *t, const std::string &text, int stopAfter = -1) {
    Collect c;
    c.stopAfter = stopAfter;
    pt::Obj s = pt::str(text);
    CITokenizerGetTokens(t, s.as<TSStringRef>(), true, whole, collect, &c);
    return c;
}

// A tokenizer met again by short strings hands out their kept tokens: the same tokens, kinds and
// order as tokenizing afresh, over rounds in changing orders with strings enough between them to
// take each other's slots, with stops on the way, and under metadata of each kind.
TEST(CITokenizer, KeptTokensAreTheTokensOfAFreshTokenizing) {
    const std::vector<std::string> &samples = pt::tokenizer_samples();
    pt::FreshTokenizer fresh;
    std::vector<Collect> want, wantFirst;
    for (const std::string &s : samples) {
        want.push_back(property_tokens(fresh.t, s));
        wantFirst.push_back(property_tokens(fresh.t, s, 1));
    }
    pt::Tokenizer kept;
    std::vector<size_t> order(samples.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        if (round == 2) std::reverse(order.begin(), order.end());
        for (size_t i : order) {
            if (round == 3) {
                // Kept, then a stop on the first token (which ends only a second pass), then the
                // whole string again.
                (void)property_tokens(kept.t, samples[i]);
                EXPECT_EQ(property_tokens(kept.t, samples[i], 1).tokens, wantFirst[i].tokens)
                    << samples[i];
            }
            const Collect got = property_tokens(kept.t, samples[i]);
            EXPECT_EQ(got.tokens, want[i].tokens) << samples[i];
            EXPECT_EQ(got.wholes, want[i].wholes) << samples[i];
        }
        for (int k = 0; k < 600; ++k)
            (void)property_tokens(kept.t, "name" + std::to_string(k * 7919) + ".txt");
    }
    // Under a language, and after it, the tokens are those of a fresh tokenizer in the same state.
    for (const char *language : {"ja", "de", "sv", "en_US_POSIX"}) {
        SCOPED_TRACE(language);
        pt::Obj metadata = pt::list_dict({{"Language", pt::str(language)}});
        pt::Tokenizer other;
        CITokenizerSetMetadata(other.t, metadata.as<TSDictionaryRef>());
        CITokenizerSetMetadata(kept.t, metadata.as<TSDictionaryRef>());
        for (size_t i = 0; i < samples.size(); ++i)
            EXPECT_EQ(property_tokens(kept.t, samples[i]).tokens,
                      property_tokens(other.t, samples[i]).tokens)
                << samples[i];
        CITokenizerSetMetadata(kept.t, nullptr);
        for (size_t i = 0; i < samples.size(); ++i)
            EXPECT_EQ(property_tokens(kept.t, samples[i]).tokens, want[i].tokens) << samples[i];
    }
}

void query_collect(const UniChar *chars, TSIndex n, void *context) {
    static_cast<std::vector<std::string> *>(context)->push_back(chars ? pt::utf8(chars, n)
                                                                      : "<none>");
}

TEST(CITokenizer, QueryJoiningRules) {
    struct Case {
        const char *what;
        std::vector<std::u16string> tokens;  // kind 0 unless it starts with '~' (kind 1)
        std::vector<std::string> want;
    };
    const std::u16string full(256, u'x');
    const Case cases[] = {
        {"two words", {u"foo", u"bar"}, {"foo", "bar"}},
        {"a token starting with *", {u"foo", u"*bar"}, {"foo*bar"}},
        {"buffer ending in *", {u"foo*", u"bar"}, {"foo*bar"}},
        {"escaped star", {u"foo\\*", u"bar"}, {"foo\\*", "bar"}},
        {"derived tokens ignored", {u"foo", u"~oo", u"*x"}, {"foo*x"}},
        {"a token that does not fit", {full, u"*y"}, {std::string(256, 'x'), "*y"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> got;
        CIQueryJoin join;
        join.callback = query_collect;
        join.context = &got;
        for (const std::u16string &t : c.tokens) {
            const bool derived = t[0] == u'~';
            const std::u16string text = derived ? t.substr(1) : t;
            CIQueryJoinToken(&join, reinterpret_cast<const UniChar *>(text.data()),
                             TSIndex(text.size()), derived ? kCITokenDerived : kCITokenWord);
        }
        CIQueryJoinFlush(&join);
        EXPECT_EQ(got, c.want) << c.what;
    }
}

TEST(CITokenizer, QueryTokensThroughTheHost) {
    pt::Tokenizer t;
    auto run = [&](const std::string &q) {
        std::vector<std::string> got;
        pt::Obj s = pt::str(q);
        CITokenizerGetQueryTokens(t.t, s.as<TSStringRef>(), query_collect, &got);
        return got;
    };
    EXPECT_EQ(run(""), std::vector<std::string>{"<none>"});
    EXPECT_EQ(run("  hello\tworld\n"), (std::vector<std::string>{"hello", "world"}));
    // Words of one run between white space are not joined without a star.
    EXPECT_EQ(run("state-of-art"), (std::vector<std::string>{"state", "of", "art"}));
    // Compound suffixes never become query tokens.
    EXPECT_EQ(run("Haustür"), std::vector<std::string>{"Haustür"});
    // Stars, which the host's word breaker drops, keep their wildcard pieces together.
    const struct {
        const char *query;
        std::vector<std::string> want;
    } stars[] = {
        {"pea*", {"pea*"}},
        {"*ear", {"*ear"}},
        {"p*r plum", {"p*r", "plum"}},
        {"*", {"*"}},
        {"pea* *", {"pea*", "*"}},
        {"pea\\* plum", {"pea", "plum"}},  // an escaped star is no wildcard piece
    };
    for (const auto &c : stars) EXPECT_EQ(run(c.query), c.want) << c.query;
}

TEST(CITokenizer, MetadataPreferenceIsReadOnceAndDefaultsToTrue) {
    // Each child starts afresh: the preference is read once per process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            TSPreferencesSetAppValue(TSSTR("TOKENIZER_METADATA"), kTSBooleanFalse,
                                     TSSTR(kTSPreferencesMetadataServerDomain));
            const bool first = CITokenizerMetadataEnabled();
            TSPreferencesSetAppValue(TSSTR("TOKENIZER_METADATA"), kTSBooleanTrue,
                                     TSSTR(kTSPreferencesMetadataServerDomain));
            std::exit(!first && !CITokenizerMetadataEnabled() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            TSPreferencesSetAppValue(TSSTR("TOKENIZER_METADATA"), nullptr,
                                     TSSTR(kTSPreferencesMetadataServerDomain));
            std::exit(CITokenizerMetadataEnabled() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(CITokenizer, DecomposedUTF8) {
    uint8_t buffer[64];
    pt::Obj s = pt::str("café/x");
    uint8_t *out = createUTF8StringDecomposed(s.get(), buffer, sizeof buffer);
    ASSERT_EQ(out, buffer);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out)), "cafe\xCC\x81/x");
    // Too small a buffer: a heap block of the right size.
    uint8_t small[4];
    out = createUTF8StringDecomposed(s.get(), small, sizeof small);
    ASSERT_NE(out, nullptr);
    EXPECT_NE(out, small);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out)), "cafe\xCC\x81/x");
    free(out);
    pt::Obj n = pt::num(3);
    EXPECT_EQ(createUTF8StringDecomposed(n.get(), buffer, sizeof buffer), nullptr);
    EXPECT_EQ(createUTF8StringDecomposed(nullptr, buffer, sizeof buffer), nullptr);
}

}  // namespace
