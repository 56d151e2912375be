// Term lookup over a burst trie: the pattern walk (case pairs, ligatures, skipped marks),
// wildcards, ranges, the whole-dictionary walk shared by '*' patterns, the recording rules, page
// reading (once per collection, through its cached runs, on one thread or several) and damaged
// tries. Each case runs over a small trie, whose terms
// all sit in pages below the root, and over a burst one, where filler terms push them into nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ContentIndexTestUtil.h"
#include "ScratchDir.h"
#include "TestLog.h"
#include "contentindex/ContentIndexLookupInternal.h"
#include "contentindex/ContentIndexTermLookup.h"
#include "postings/TermTrie.h"
#include "common/icu/ICUUtils.h"

namespace {

using kitest::ScratchDir;
using Terms = std::set<std::string>;

const uint8_t *U(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

std::string mapped(const std::string &s) {
    std::string out;
    for (char c : s) out += char(tcm[uint8_t(c)]);
    return out;
}

const std::string kNaiveDecomposed = "nai\xCC\x88ve";
const std::string kNumberField = std::string("\x02\x05", 2);

std::string number(int v) {
    char buf[8];
    snprintf(buf, sizeof buf, "%04x", v);
    return kNumberField + buf;
}

// The terms every trie holds.
std::vector<std::string> base_terms() {
    return {"strasse",
            "Strasse",
            "stra\xC3\x9F"
            "e",
            "Stra\xC3\x9F"
            "e",
            "strassen",
            "naive",
            kNaiveDecomposed,
            "nativ",
            "ab",
            "axb",
            "ayyb",
            "abc",
            "ba",
            "a*",
            "best",
            "rest",
            "st",
            "dog",
            std::string("dog\x01\x02", 5),
            "cat",
            std::string("ca\x03", 3),
            number(0x10),
            number(0x20),
            number(0x30),
            number(0x40),
            std::string("\x03\x05", 2) + "0030",
            "zebra",
            "x"};
}

enum class Layout { Small, Burst };

struct Index {
    ScratchDir dir{"term-lookup"};
    Trie t;
    std::map<uint64_t, std::string> byId;  // term id (or posting offset) -> term
    std::map<std::string, uint64_t> positionsOf;

    explicit Index(Layout layout, int type = kTermInfoTypeId)
        : Index(layout, type, base_terms()) {}
    // Compacted: every shareOffsets terms in a row record one postings offset.
    Index(Layout layout, int type, std::vector<std::string> terms, size_t shareOffsets = 1) {
        bt_initTrie(&t, true);
        EXPECT_TRUE(bt_openTrie(&t, dir.fd(), "1.", type, false, false, 95));
        if (layout == Layout::Burst) {
            char buf[48];
            for (int i = 0; i < 3000; ++i) {
                for (const char *p : {"st", "na", "ax", "z"}) {
                    snprintf(buf, sizeof buf, "%s%04d-filler-bytes-to-burst-pages", p, i);
                    terms.push_back(buf);
                }
            }
        }
        std::sort(terms.begin(), terms.end(),
                  [](const std::string &a, const std::string &b) { return mapped(a) < mapped(b); });
        auto *mc = new bt_merge_context;
        bt_mcontext_init(mc, &t, type, 1, nullptr, nullptr);
        EXPECT_EQ(bt_guarded(&t,
                             [&] {
                                 for (size_t i = 0; i < terms.size(); ++i) {
                                     const std::string m = mapped(terms[i]);
                                     if (type == kTermInfoTypeCompact) {
                                         mc->ms.first = 1000 * (i / shareOffsets + 1);
                                         mc->ms.second = i % 2 ? 0 : 77 + i;
                                         positionsOf[terms[i]] = mc->ms.second;
                                     }
                                     const uint64_t id =
                                         bt_mergeCallback(uint16_t(m.size()), U(m), mc);
                                     if (!id) return -1;
                                     byId[id] = terms[i];
                                 }
                                 return 0;
                             }),
                  0);
        EXPECT_EQ(mc->ms.err, 0);
        delete mc;
    }
    ~Index() { bt_freeTrie(&t); }

    struct Result {
        std::vector<std::vector<uint64_t>> values, positions;
        int rc = 0;
        bool renamed = false;
    };
    Result lookup(std::vector<QueryNode> patterns, bool withPositions = false,
                  const KICancelFlag *stop = nullptr) {
        const size_t n = patterns.size();
        std::vector<OQueue_offset_t> pq(n), xq(n);
        std::vector<OQueue_offset_t *> pp(n), xp(n);
        for (size_t i = 0; i < n; ++i) {
            oqinit_offset_t(&pq[i], 4);
            oqinit_offset_t(&xq[i], 4);
            pp[i] = &pq[i];
            xp[i] = &xq[i];
        }
        Result r;
        r.renamed = bt_findBulk(&t, nullptr, nullptr, uint32_t(n), patterns.data(), pp.data(),
                                withPositions ? xp.data() : nullptr, stop, &r.rc);
        for (size_t i = 0; i < n; ++i) {
            r.values.emplace_back(pq[i].offsets, pq[i].offsets + pq[i].top);
            r.positions.emplace_back(xq[i].offsets, xq[i].offsets + xq[i].top);
            oqdispose_offset_t(&pq[i]);
            oqdispose_offset_t(&xq[i]);
        }
        return r;
    }
    // The terms recorded for one pattern; a value recorded twice shows as "<dup>".
    Terms terms_of(const std::vector<uint64_t> &values) {
        Terms out;
        for (uint64_t v : values) {
            const auto it = byId.find(v & ~kPrefixTermBit);
            const std::string s = it == byId.end() ? "<unknown>" : it->second;
            if (!out.insert(s).second) out.insert("<dup>");
        }
        return out;
    }
    Terms find(const QueryNode &q) {
        Result r = lookup({q});
        EXPECT_EQ(r.rc, 0);
        return terms_of(r.values[0]);
    }
};

QueryNode term(const char *s, uint32_t flags = 0, uint32_t property = kQNAnyProperty) {
    return QueryNode{flags, property, s, nullptr, uint32_t(strlen(s)), 0, nullptr, nullptr};
}
QueryNode range(const std::string &lo, const std::string &hi, uint32_t flags) {
    // The strings live in the test table for the call's duration.
    return QueryNode{kQNRange | flags,    kQNAnyProperty, lo.c_str(), hi.c_str(),
                     uint32_t(lo.size()), 0,              nullptr,    nullptr};
}

struct PatternCase {
    const char *name;
    const char *pattern;
    uint32_t flags;
    uint32_t property;
    Terms expected;
};

const PatternCase kPatternCases[] = {
    {"exact", "strasse", 0, kQNAnyProperty, {"strasse"}},
    {"case and ligature",
     "strasse",
     kQNCaseInsensitive,
     kQNAnyProperty,
     {"strasse", "Strasse",
      "stra\xC3\x9F"
      "e",
      "Stra\xC3\x9F"
      "e"}},
    {"sharp s in the pattern",
     "stra\xC3\x9F"
     "e",
     0,
     kQNAnyProperty,
     {"stra\xC3\x9F"
      "e"}},
    {"skipped mark", "naive", kQNDiacriticInsensitive, kQNAnyProperty, {"naive", kNaiveDecomposed}},
    {"marks count without the flag", "naive", 0, kQNAnyProperty, {"naive"}},
    {"inner wildcard", "a*b", 0, kQNAnyProperty, {"ab", "axb", "ayyb"}},
    {"trailing wildcard", "ba*", 0, kQNAnyProperty, {"ba"}},
    {"escaped star", "a\\*", 0, kQNAnyProperty, {"a*"}},
    {"absent", "strassenbahn", 0, kQNAnyProperty, {}},
    {"property 0 takes property 2 terms", "dog", 0, 0, {"dog", std::string("dog\x01\x02", 5)}},
    {"property 0 with positions wanted", "dog", kQNPositions, 0, {"dog"}},
    {"property 2 follows the suffix", "dog", 0, 2, {std::string("dog\x01\x02", 5)}},
};

class Patterns : public ::testing::TestWithParam<Layout> {};

TEST_P(Patterns, EachPatternReachesExactlyItsTerms) {
    Index ix(GetParam());
    for (const PatternCase &c : kPatternCases)
        EXPECT_EQ(ix.find(term(c.pattern, c.flags, c.property)), c.expected) << c.name;
}

TEST_P(Patterns, RangesHonourTheirBounds) {
    Index ix(GetParam());
    const std::string n10 = number(0x10), n20 = number(0x20), n30 = number(0x30),
                      n40 = number(0x40), n30same = number(0x30);
    const std::string date30 = std::string("\x03\x05", 2) + "0030";
    const std::string field0 = std::string("\x02\x00", 2) + "0010";
    const std::string field0hi = std::string("\x02\x00", 2) + "0040";
    const std::string text1 = std::string("\x01\x05", 2) + "0010";
    const std::string text1hi = std::string("\x01\x05", 2) + "0040";
    struct RangeCase {
        const char *name;
        QueryNode q;
        Terms expected;
    };
    const RangeCase cases[] = {
        {"both exclusive", range(n10, n40, 0), {n20, n30}},
        {"both inclusive", range(n20, n40, kQNLowerInclusive | kQNUpperInclusive), {n20, n30, n40}},
        {"lower inclusive", range(n20, n40, kQNLowerInclusive), {n20, n30}},
        {"upper inclusive", range(n10, n30, kQNUpperInclusive), {n20, n30}},
        {"equal bounds are one term", range(n30, n30same, 0), {n30}},
        {"different tag bytes", range(n10, date30, kQNLowerInclusive), {}},
        {"field id 0", range(field0, field0hi, kQNLowerInclusive), {}},
        {"tag byte 1", range(text1, text1hi, kQNLowerInclusive), {}},
    };
    for (const RangeCase &c : cases) EXPECT_EQ(ix.find(c.q), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Layouts, Patterns, ::testing::Values(Layout::Small, Layout::Burst));

TEST(TermLookup, OnlyTheFirstStarPatternWalksTheNodes) {
    // In the burst trie "st" ends at an inner node: the second pattern meets only page terms.
    struct Case {
        Layout layout;
        Terms second;
    };
    for (const Case &c :
         {Case{Layout::Small, {"best", "rest", "st"}}, Case{Layout::Burst, {"best", "rest"}}}) {
        Index ix(c.layout);
        Index::Result r = ix.lookup({term("*st"), term("*st")});
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(ix.terms_of(r.values[0]), (Terms{"best", "rest", "st"}));
        EXPECT_EQ(ix.terms_of(r.values[1]), c.second);
    }
}

TEST(TermLookup, APageIsReadOncePerCollection) {
    Index ix(Layout::Small);
    struct Case {
        const char *name;
        std::vector<std::string> patterns;
        uint64_t pagesRead;
    };
    // Every root child is a page of its own in the small trie.
    const Case cases[] = {
        {"same page twice in a row", {"best", "best"}, 1},
        {"ten other pages between",
         {"best", "cat", "dog", "strasse", "naive", "rest", "ab", "Strasse", "zebra", "x",
          number(0x10), "best"},
         11},
    };
    for (const Case &c : cases) {
        std::vector<QueryNode> qs;
        for (const std::string &p : c.patterns) qs.push_back(term(p.c_str()));
        const uint64_t before = gTermLookupStats.pagesRead.load();
        Index::Result r = ix.lookup(qs);
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(gTermLookupStats.pagesRead.load() - before, c.pagesRead) << c.name;
        // A page read twice still records its match once per queue.
        EXPECT_EQ(ix.terms_of(r.values.front()), Terms{"best"}) << c.name;
        EXPECT_EQ(ix.terms_of(r.values.back()), Terms{c.patterns.back()}) << c.name;
    }
}

TEST_P(Patterns, RegexAndSearchContextTestTheTermText) {
    Index ix(GetParam());
    icu_regex *re = icu_regex_create("^st.*e$", -1, 0);
    ASSERT_NE(re, nullptr);
    QueryNode rq = term("*", kQNRegex, 0);
    rq.regex = re;
    EXPECT_EQ(ix.find(rq), (Terms{"strasse",
                                  "stra\xC3\x9F"
                                  "e"}));
    icu_ctx_release(re);
    struct SearchCase {
        const char *pattern;
        bool ci, di;
        Terms expected;
    };
    const SearchCase cases[] = {
        {"strasse", false, false, {"strasse"}},
        {"strasse", true, false, {"strasse", "Strasse"}},
        {"naive", false, true, {"naive", kNaiveDecomposed}},
        {"nati*", false, false, {"nativ"}},
    };
    for (const SearchCase &c : cases) {
        icu_search_context *ctx =
            icu_search_context_create(c.pattern, "en", c.ci, c.di, false, false);
        ASSERT_NE(ctx, nullptr);
        QueryNode q = term(c.pattern,
                           (c.ci ? uint32_t(kQNCaseInsensitive) : 0u) |
                               (c.di ? uint32_t(kQNDiacriticInsensitive) : 0u),
                           0);
        q.icu = ctx;
        EXPECT_EQ(ix.find(q), c.expected) << c.pattern;
        icu_ctx_release(ctx);
    }
}

// count distinct words of one to four pieces drawn at random, some in field form (01 02) or as
// prefix terms (03).
template <size_t N>
std::set<std::string> random_words(const char *const (&pieces)[N], size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::set<std::string> out;
    while (out.size() < count) {
        std::string w;
        const int n = 1 + int(rng() % 4);
        for (int i = 0; i < n; ++i) w += pieces[rng() % N];
        switch (rng() % 12) {
            case 0: w += std::string("\x01\x02", 2); break;
            case 1: w += std::string("\x03", 1); break;
            default: break;
        }
        out.insert(w);
    }
    return out;
}

// A vocabulary of words built from pieces that fold into each other (case pairs, precomposed and
// decomposed marks, sharp s and ss, Hebrew points, a ligature), many sharing first letters, some
// joined by separators ("st.ra", as a word breaker keeps "this.run").
std::vector<std::string> folding_vocabulary(size_t count, uint32_t seed) {
    static const char *const kPieces[] = {
        "st", "St", "ST", "ra", "Ra", "ss", "\xC3\x9F", "e", "E", "\xC3\xA9", "e\xCC\x81", "na",
        "Na", "i", "I", "\xC3\xAF", "i\xCC\x88", "ve", "u", "\xC3\xBC", "u\xCC\x88", "ab",
        "Ab", "AB", "o", "\xC3\xB6", "o\xCC\x88", "oe", "\xEF\xAC\x81", "fi", "\xD7\xA9",
        "\xD7\xA9\xD6\xB8", "\xD7\x9C", "\xD7\x95\xD6\xB9", "m", "me", "Me", "d", "x", "1",
        ".", "_", "-"};
    std::set<std::string> out = random_words(kPieces, count, seed);
    // A mark between the letters of a two-letter alternative (ss for the sharp s).
    for (const char *w : {"stras\xCC\x81se", "Stras\xCC\x81se", "stras\xCC\x81sen", "straS\xCC\x81se",
                          "straS\xCC\x88Se", "straSs\xCC\x81" "e", "straSsa", "straSx"})
        out.insert(w);
    // Marks right below "st" and "na" (inner nodes of the burst layout): the page that holds a
    // mark's lead byte holds every mark beginning with it, one or two of them, before the next
    // letter or another one.
    for (const char *w :
         {"st\xCC\x81ra", "st\xCC\x88ra", "st\xCC\xA7ra", "st\xCC\x81\xCC\x88ra",
          "st\xCC\x80rb", "St\xCC\x8Ara", "st\xE3\x82\x99ra", "st\xE3\x82\x9Ara",
          "na\xCC\x81i", "na\xCC\x88ive", "na\xCD\x80ive", "na\xCC\x81\xCC\xA7ive", "naab", "NaAb",
          "na\xCC\x8A" "b", "na\xCC\x8A" "be", "naeve", "Naeve", "na\xCC\x88ve", "naevus", "xaab",
          "xAAb", "xa\xCC\x8A" "b", "xaeve", "xa\xCC\x88ve", "xa\xCC\x88vE"})
        out.insert(w);
    // A three-byte mark or a Hebrew point right after a first letter, and words that go on from
    // a mark with ASCII letters the pattern does not spell or with characters that are no marks.
    for (const char *w :
         {"e\xE3\x82\x99" "d", "u\xE3\x82\x9A" "d", "e\xD6\xB8" "d", "e\xCC\x81" "dx",
          "e\xCC\x81x", "e\xCC\x81\xC2\xB7" "d", "e\xCC\x81\xCE\xBC" "d", "na\xCC\x81ivx",
          "na\xCC\x81iv", "st\xCC\x81rx", "st\xE3\x82\x99rx"})
        out.insert(w);
    return {out.begin(), out.end()};
}

// Words mixing ASCII letters with full-width forms (U+FF01 to U+FF5E), the Kelvin sign,
// question marks and Cyrillic case pairs, many under "st", "re" and "me".
std::vector<std::string> width_vocabulary(size_t count, uint32_t seed) {
    static const char *const kPieces[] = {
        "s", "S", "\xEF\xBD\x93", "\xEF\xBC\xB3", "t", "T", "\xEF\xBD\x94", "\xEF\xBC\xB4",
        "re", "\xEF\xBD\x92\xEF\xBD\x85", "r\xEF\xBD\x85", "?", "\xEF\xBC\x9F", "k", "K",
        "\xE2\x84\xAA", "\xEF\xBD\x8B", "me", "\xEF\xBD\x8D\xEF\xBD\x85", "e", "1", "\xEF\xBC\x91",
        "\xD0\xB4", "\xD0\x94", "\xD0\xB0"};
    const std::set<std::string> out = random_words(kPieces, count, seed);
    return {out.begin(), out.end()};
}

// Search-context lookups test only the page entries that go on as some walk spells them; over
// large pages and burst ones, compacted or not, they find what testing every term with the
// context finds, also the terms a word-based context takes past a word end ("me" takes "me.x",
// "me_d", "meSt", "me1") when the pattern ends at an inner node.
TEST(TermLookup, SearchContextsFindWhatTheirMatcherAcceptsOverEveryTerm) {
    struct Case {
        const char *pattern;
        bool ci, di, word;
        bool nodeFlags = true;  // the node carries the context's case and diacritic flags
        const char *locale = "en";
    };
    const Case cases[] = {
        {"strasse", true, false, true},   {"stra\xC3\x9F" "e", true, true, true},
        {"STRA", true, false, false},      {"stra*", true, false, true},
        {"na\xC3\xAFve", false, true, true}, {"naive", true, true, true},
        {"n*ve", true, true, true},        {"\xC3\xBC" "ab", true, true, true},
        {"uab", false, true, false},       {"oe", true, false, true},
        {"fi", true, true, true},          {"\xEF\xAC\x81", false, false, true},
        {"\xD7\xA9\xD7\x9C", false, true, true},   {"\xD7\xA9\xD6\xB8", false, false, true},
        {"Me*", false, false, true},       {"me", true, false, true},
        {"m", true, false, true},          {"ab", false, false, true},
        {"x1", true, true, true},          {"e\xCC\x81" "d", true, true, true},
        {"stra\xC3\x9F" "e", true, true, true, false},
        {"ra", false, false, true},        {"St", true, false, true},
        {"na", false, true, true},         {"st", false, false, true},
        // A mark may stand right after a letter, before the next one: "e\xCC\x81d" for "ed".
        {"ed", false, true, true},         {"id", true, true, true},
        {"ud", false, true, false},        {"ove", false, true, true},
        {"ive", true, true, true},         {"eme", false, true, true},
        {"stra", false, true, false},      {"stra", true, true, true},
        {"naive", false, true, false},     {"nai*", true, true, true},
        // Languages where ASCII letters pair up as one: "aa" is "a\xCC\x8A", "ae" is "a\xCC\x88".
        {"naab", true, true, true, true, "da"}, {"naab", true, true, true},
        {"na\xCC\x8A" "b", false, true, false, true, "da"},
        {"naeve", true, true, true, true, "de@collation=phonebook"}, {"naeve", true, true, true},
        {"xaab", true, true, true, true, "da"}, {"xaeve", true, true, false, true, "de@collation=phonebook"},
    };
    for (int type : {int(kTermInfoTypeId), int(kTermInfoTypeCompact)}) {
        for (size_t size : {size_t(300), size_t(6000)}) {
            // The burst layout adds fillers that make "st" and "na" inner nodes, and here "stra"
            // too, so that pages hang inside the letters of a list's alternative ("ss").
            const Layout layout = size > 300 ? Layout::Burst : Layout::Small;
            std::vector<std::string> vocabulary = folding_vocabulary(size, uint32_t(size));
            for (int i = 0; layout == Layout::Burst && i < 2000; ++i)
                vocabulary.push_back("stra" + std::to_string(i) + "-filler-bytes-to-burst-pages");
            Index ix(layout, type, vocabulary);
            std::vector<std::string> words;
            for (const auto &[id, w] : ix.byId) words.push_back(w);
            for (const Case &c : cases) {
                icu_search_context *ctx =
                    icu_search_context_create(c.pattern, c.locale, c.ci, c.di, c.word, true);
                ASSERT_NE(ctx, nullptr) << c.pattern;
                const uint32_t flags = (c.ci ? uint32_t(kQNCaseInsensitive) : 0u) |
                                       (c.di ? uint32_t(kQNDiacriticInsensitive) : 0u);
                QueryNode q = term(c.pattern, c.nodeFlags ? flags : 0u, 0);
                q.icu = ctx;
                Terms expected;
                for (const std::string &w : words) {
                    const uint8_t *text =
                        termFieldMatch(0, U(w), uint32_t(w.size()), true, false, false);
                    if (text && icu_search_context_match(ctx, reinterpret_cast<const char *>(text)))
                        expected.insert(w);
                }
                EXPECT_EQ(ix.find(q), expected)
                    << c.pattern << " (" << c.locale << ") over " << size << ", type " << type;
                icu_ctx_release(ctx);
            }
        }
    }
}

// Plain patterns (no search context) are tested with the glob test alone: wherever the trie keeps
// a term, on a page or at an inner node the pattern reaches, the lookup finds what testing every
// term with it finds.
TEST(TermLookup, PlainPatternsFindWhatTheGlobTestAcceptsOverEveryTerm) {
    constexpr uint32_t C = kQNCaseInsensitive, D = kQNDiacriticInsensitive;
    struct Case {
        const char *pattern;
        uint32_t flags;
    };
    const Case cases[] = {
        {"st", 0},         {"St", C},          {"st", C | D},       {"na", D},
        {"me", C},         {"m", 0},           {"ra", 0},           {"stra*", C},
        {"st*e", C | D},   {"n*ve", C | D},    {"na\xC3\xAFve", D}, {"naive", C | D},
        {"oe", C},         {"fi", C | D},      {"\xEF\xAC\x81", 0}, {"x1", C},
        {"\xD7\xA9\xD7\x9C", D}, {"me*", 0},   {"ab", C | D},       {"u\xCC\x88" "ab", D},
        // A question mark is an ordinary character; full-width forms stand for their ASCII
        // characters both ways, and with case ignored the Kelvin sign for k.
        {"re?", 0},        {"re?", C},         {"?", 0},            {"re\\?", 0},
        {"r*?", 0},        {"\xEF\xBC\x9F", 0}, {"re", 0},           {"s", C},
        {"\xEF\xBD\x93\xEF\xBD\x94", 0},   {"\xEF\xBD\x93t", C},  {"\xEF\xBC\xB3T", C | D},
        {"\xEF\xBD\x92\xEF\xBD\x85?", C}, {"k", C},           {"\xE2\x84\xAA", C},
        {"\xEF\xBD\x8B", C}, {"\xEF\xBD\x8D\xEF\xBD\x85", C | D}, {"\xEF\xBC\x91", 0},
        {"\xEF\xBD\x93*", 0},
        // Either case of a letter stands for the other.
        {"\xD0\x94", C},  {"\xD0\xB4\xD0\x90", C},
    };
    for (int type : {int(kTermInfoTypeId), int(kTermInfoTypeCompact)}) {
        for (size_t size : {size_t(300), size_t(6000)}) {
            const Layout layout = size > 300 ? Layout::Burst : Layout::Small;
            // Some words also in a name's field form (01 01), which a field-0 pattern leaves.
            std::vector<std::string> words = folding_vocabulary(size, uint32_t(size));
            for (std::string &w : width_vocabulary(size / 2, uint32_t(size) + 1))
                words.push_back(std::move(w));
            // Enough words below "д" to make it an inner node in the burst layout.
            for (size_t i = 0; layout == Layout::Burst && i < 2000; ++i)
                words.push_back("\xD0\xB4" + std::to_string(i));
            std::sort(words.begin(), words.end());
            words.erase(std::unique(words.begin(), words.end()), words.end());
            for (size_t i = 0, n = words.size(); i < n; i += 3)
                if (words[i].back() > 0x03) words.push_back(words[i] + std::string("\x01\x01", 2));
            Index ix(layout, type, words);
            for (const Case &c : cases)
                for (uint32_t field : {0u, 1u, uint32_t(kQNAnyProperty)}) {
                    const QueryNode q = term(c.pattern, c.flags, field);
                    Terms expected;
                    for (const auto &[id, w] : ix.byId) {
                        const uint32_t p = termPropertyID(U(w), uint32_t(w.size()));
                        if ((field == kQNAnyProperty || p == field || (field == 0 && p == 2)) &&
                            termMatch(U(w), uint32_t(w.size()),
                                      reinterpret_cast<const uint8_t *>(c.pattern),
                                      uint32_t(strlen(c.pattern)), c.flags))
                            expected.insert(w);
                    }
                    EXPECT_EQ(ix.find(q), expected) << c.pattern << " field " << field << " over "
                                                    << size << ", type " << type;
                }
        }
    }
}

// A glob on a field's whole values (names) with its search context's flags.
struct FieldGlob {
    const char *text;
    bool ci, di;
};
// Field 46 is written as a period, which the tail of "*.txt" looks for.
const std::string kName46("\x01\x02\x2E", 3), kWord46("\x01\x2E", 2),
    kName300("\x01\x02\xAC\x02", 4);

// The lookup of each glob on fields 46 and 300 finds what walking its search context over every
// term's text finds.
void expect_walk_answers(Index &ix, const FieldGlob *begin, const FieldGlob *end,
                         const std::string &where) {
    for (const FieldGlob *c = begin; c != end; ++c)
        for (uint32_t field : {46u, 300u}) {
            const std::string term = (field == 46 ? kName46 : kName300) + c->text;
            icu_search_context *ctx =
                icu_search_context_create(c->text, "en", c->ci, c->di, false, true);
            const uint32_t flags = kQNFullValue | (c->ci ? uint32_t(kQNCaseInsensitive) : 0u) |
                                   (c->di ? uint32_t(kQNDiacriticInsensitive) : 0u);
            QueryNode q = ::term(term.c_str(), flags, field);
            q.icu = ctx;
            Terms expected;
            for (const auto &[id, w] : ix.byId) {
                const uint8_t *text =
                    termFieldMatch(field, U(w), uint32_t(w.size()), true, true, false);
                if (text &&
                    icu_search_context_match_parts(ctx, reinterpret_cast<const char *>(text)))
                    expected.insert(w);
            }
            EXPECT_FALSE(expected.empty()) << c->text;
            EXPECT_EQ(ix.find(q), expected) << c->text << " field " << field << " " << where;
            icu_ctx_release(ctx);
        }
}

// The terms of names on fields 46 and 300, with word terms of field 46 beside some of them.
std::vector<std::string> field_terms(const std::set<std::string> &names, std::mt19937 &rng) {
    std::vector<std::string> terms;
    for (const std::string &n : names) {
        terms.push_back(kName46 + n);
        if (rng() % 4 == 0) terms.push_back(kName300 + n);
        if (rng() % 4 == 0) terms.push_back(kWord46 + n);
    }
    return terms;
}

// Globs on a field's whole values (names): the lookup finds what walking the search context
// over every term's text finds, whether the pages' prefixes hold the field's (and the tail test
// runs on the entries' own bytes) or stop short of it, with texts cut by a byte 1 and values of
// other fields and word terms of the same field beside them.
TEST(TermLookup, FieldGlobsFindWhatTheWalkAcceptsOverEveryValue) {
    static const char *const kPieces[] = {
        "a", "A", "t", "T", "x", "txt", "TXT", ".", "1", "md", "e", "\xCC\x81", "\xC3\xA9",
        "\xC3\x9F", "ss", "\x01", "\xC3\xA6", "-", "tx", ".1", ".md", ".txt", ".TXT", ".e\xCC\x81"};
    const FieldGlob cases[] = {
        {"*.txt", true, true}, {"*.TXT", false, false}, {"*.1", true, true},  {"*x", true, false},
        {"*.e\xCC\x81", false, true}, {"*\xC3\x9F", true, true}, {"*t*t", true, true},
        {"a*", true, true},   {"*", true, true},        {"*.md", false, true},
    };
    for (size_t size : {size_t(300), size_t(6000)}) {
        std::mt19937 rng{uint32_t(size)};
        std::set<std::string> names;
        while (names.size() < size) {
            std::string n;
            for (size_t k = 1 + rng() % 5; k > 0; --k) n += kPieces[rng() % std::size(kPieces)];
            if (n[0] > 0x01) names.insert(n);
        }
        // Enough values cut by a byte 1 to burst pages until their prefix holds it.
        for (size_t i = 0; size > 300 && i < 30000; ++i)
            names.insert("a.txt\x01" + std::to_string(i));
        Index ix(size > 300 ? Layout::Burst : Layout::Small, kTermInfoTypeId,
                 field_terms(names, rng));
        expect_walk_answers(ix, std::begin(cases), std::end(cases),
                            "over " + std::to_string(size));
    }
}

// Names in long runs that share their fronts (the text's end among them, by a byte 1, or
// not), in case pairs, with precomposed and decomposed marks, ASCII and not: the tail test
// that reads each entry's own bytes, and remembers what the entries before told it, answers as
// the walk does, for globs led by a star and for those whose first bytes the walk follows.
TEST(TermLookup, GlobTailsOverNamesWithSharedFronts) {
    static const char *const kFronts[] = {"report", "Report", "r\xC3\xA9sum\xC3\xA9",
                                          "re\xCC\x81sume\xCC\x81", "notes.t", "\xC3\x89t\xC3\xA9"};
    static const char *const kEnds[] = {"",         ".txt",   ".TXT",          ".tx",
                                        ".txt.bak", ".tXt",   ".t\xCC\x81xt",  "\x01.txt",
                                        "\x01",     "\x01z",  "\xC3\x89",       "e\xCC\x81",
                                        "\xCC\x81", "-1.txt", "\x01\x01.txt"};
    const FieldGlob cases[] = {
        {"*.txt", true, true},        {"*.txt", false, false},  {"*.TXT", false, false},
        {"*t", true, false},          {"*\xC3\xA9", true, true}, {"*e\xCC\x81", false, false},
        {"*\xC3\x89", false, true},   {"*.t*t", true, true},    {"r*.txt", true, true},
        {"re*t", false, true},        {"*0.txt", false, false}, {"*\xC3\xA9*", false, false},
    };
    std::mt19937 rng{7};
    for (const Layout layout : {Layout::Small, Layout::Burst}) {
        std::set<std::string> names;
        const int runs = layout == Layout::Small ? 4 : 120;
        for (const char *front : kFronts)
            for (int i = 0; i < runs; ++i)
                for (const char *end : kEnds) {
                    names.insert(std::string(front) + end);
                    names.insert(std::string(front) + std::to_string(i) + end);
                }
        Index ix(layout, kTermInfoTypeId, field_terms(names, rng));
        expect_walk_answers(ix, std::begin(cases), std::end(cases),
                            layout == Layout::Small ? "small" : "burst");
    }
}

TEST(TermLookup, PositionsQueueRulesAndPrefixTerms) {
    Index ix(Layout::Small);
    // No positions offsets in this dictionary: only the prefix term is recorded, marked.
    Index::Result r = ix.lookup({term("ca*", 0, 0)}, true);
    ASSERT_EQ(r.rc, 0);
    ASSERT_EQ(r.values[0].size(), 1u);
    EXPECT_TRUE(r.values[0][0] & kPrefixTermBit);
    EXPECT_EQ(ix.terms_of(r.values[0]), Terms{std::string("ca\x03", 3)});
    EXPECT_TRUE(r.positions[0].empty());
    // Without a positions queue both terms go in.
    r = ix.lookup({term("ca*", 0, 0)});
    EXPECT_EQ(ix.terms_of(r.values[0]), (Terms{"cat", std::string("ca\x03", 3)}));
}

TEST(TermLookup, CompactedDictionaryRecordsOffsetsAndPositions) {
    for (Layout layout : {Layout::Small, Layout::Burst}) {
        Index ix(layout, kTermInfoTypeCompact);
        Index::Result r = ix.lookup(
            {term("strasse", kQNCaseInsensitive, 0), term("a*b", 0, 0), term("st", 0, 0)}, true);
        ASSERT_EQ(r.rc, 0);
        for (size_t i = 0; i < r.values.size(); ++i) {
            // Each recorded term pairs with its own positions offset; terms without one are left
            // out when a positions queue is given.
            std::vector<uint64_t> expected;
            for (uint64_t v : r.values[i]) expected.push_back(ix.positionsOf[ix.byId[v]]);
            EXPECT_EQ(r.positions[i], expected);
            for (uint64_t p : r.positions[i]) EXPECT_NE(p, 0u);
        }
        Terms all;
        for (const auto &v : r.values)
            for (const std::string &s : ix.terms_of(v)) all.insert(s);
        Terms withPositions;
        for (const std::string &s : Terms{"strasse", "Strasse",
                                          "stra\xC3\x9F"
                                          "e",
                                          "Stra\xC3\x9F"
                                          "e",
                                          "ab", "axb", "ayyb", "st"})
            if (ix.positionsOf[s]) withPositions.insert(s);
        EXPECT_EQ(all, withPositions);
        r = ix.lookup({term("a*b", 0, 0)});
        EXPECT_EQ(ix.terms_of(r.values[0]), (Terms{"ab", "axb", "ayyb"}));
    }
}

TEST(TermLookup, EmptyCallCancelAndRenamedByte) {
    Index ix(Layout::Burst);
    ix.t.renamed = true;
    Index::Result r = ix.lookup({});
    EXPECT_TRUE(r.renamed);
    KICancelFlag stop;
    stop.set();
    r = ix.lookup({term("strasse", kQNCaseInsensitive), term("*st")}, false, &stop);
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(r.values[0].empty());
    EXPECT_TRUE(r.values[1].empty());
}

TEST(TermLookup, SingleTermTests) {
    struct PropertyCase {
        std::string term;
        uint32_t property;
    };
    const PropertyCase props[] = {
        {"a", 0},
        {"plain", 0},
        {std::string("word\x01\x01", 6), 1},
        {std::string("word\x01\x01\x03", 7), 1},
        {std::string("word\x01\x05", 6), 5},
        {std::string("word\x01\x81\x01", 7), 129},
        {std::string("\x01\x07value", 7), 7},
        {std::string("\x01\x02\x09value", 8), 2},
        {std::string("caf\xC3\xA9", 5), 0},
    };
    for (const PropertyCase &c : props)
        EXPECT_EQ(termPropertyID(U(c.term), uint32_t(c.term.size())), c.property) << c.term;

    struct FieldCase {
        uint32_t p;
        std::string term;
        bool plain, full, alt;
        int textAt;  // -1: rejected
    };
    const FieldCase fields[] = {
        {0, "plain", false, false, false, 0},
        {0, std::string("w\x01\x02", 3), false, false, false, -1},
        {0, std::string("w\x01\x02", 3), true, false, false, 0},
        {0, std::string("w\x01", 2), false, false, true, 0},
        {1, std::string("w\x01\x01\x03", 4), false, false, false, 0},
        {1, std::string("w\x01\x04", 3), false, false, true, 0},
        {5, std::string("w\x01\x05", 3), false, false, false, -1},
        {5, std::string("w\x01\x05", 3), false, false, true, 0},
        {7, std::string("\x01\x07value", 7), false, false, false, 2},
        {7, std::string("\x01\x02\x07value", 8), false, true, false, 3},
        {7, std::string("\x01\x02\x07value", 8), false, false, false, -1},
        {8, std::string("\x01\x07value", 7), false, false, false, -1},
    };
    for (const FieldCase &c : fields) {
        const uint8_t *t = U(c.term);
        const uint8_t *r = termFieldMatch(c.p, t, uint32_t(c.term.size()), c.plain, c.full, c.alt);
        EXPECT_EQ(r ? int(r - t) : -1, c.textAt) << c.p << " " << c.term;
    }

    struct GlobCase {
        std::string pattern, term;
        uint32_t flags;
        bool match;
    };
    const GlobCase globs[] = {
        {"a*b", "axxb", 0, true},
        {"a*b", "axxc", 0, false},
        {"*", std::string("w\x01\x02", 3), 0, false},
        {"STRASSE", "Strasse", kQNCaseInsensitive, true},
        {std::string("\x01\x07v*", 4), std::string("\x01\x07value", 7), 0, true},
        {std::string("\x01\x07v*", 4), std::string("\x01\x08value", 7), 0, false},
        {std::string("\x01\x87\x01v*", 5), std::string("\x01\x87\x02value", 8), 0, false},
    };
    for (const GlobCase &c : globs)
        EXPECT_EQ(termMatch(U(c.term), uint32_t(c.term.size()), U(c.pattern),
                            uint32_t(c.pattern.size()), c.flags),
                  c.match)
            << c.pattern << " " << c.term;
}

// Search-context patterns over large pages: their walks know the bytes past a page's prefix, so
// the pages are read through their runs (one first byte, two, a prefix ending in a page, a
// word inside the fillers, case folded).
struct ContextPattern {
    const char *text;
    bool ci, word;
};
const ContextPattern kRunPatterns[] = {
    {"st01", false, false}, {"st2", false, true},  {"NA29", true, false}, {"ax0", false, false},
    {"z2999", false, true}, {"filler", false, true}, {"strasse", true, true}};

struct ContextQueries {
    std::vector<icu_search_context *> contexts;
    std::vector<QueryNode> nodes;
    explicit ContextQueries(const ContextPattern *begin, const ContextPattern *end) {
        for (const ContextPattern *p = begin; p != end; ++p) {
            icu_search_context *ctx =
                icu_search_context_create(p->text, "en", p->ci, false, p->word, true);
            EXPECT_NE(ctx, nullptr) << p->text;
            contexts.push_back(ctx);
            QueryNode q = term(p->text, p->ci ? uint32_t(kQNCaseInsensitive) : 0u, 0);
            q.icu = ctx;
            nodes.push_back(q);
        }
    }
    ~ContextQueries() {
        for (icu_search_context *ctx : contexts) icu_ctx_release(ctx);
    }
    // What the context's matcher accepts among the index's terms.
    Terms expected(const Index &ix, size_t i) const {
        Terms out;
        for (const auto &[id, w] : ix.byId) {
            const uint8_t *text = termFieldMatch(0, U(w), uint32_t(w.size()), true, false, false);
            if (text && icu_search_context_match(contexts[i], reinterpret_cast<const char *>(text)))
                out.insert(w);
        }
        return out;
    }
};

TEST(TermLookup, PageRunsAreReusedAndDroppedWhenTheWriteLockIsTaken) {
    for (int type : {kTermInfoTypeId, kTermInfoTypeCompact}) {
        Index ix(Layout::Burst, type);
        ContextQueries qs(std::begin(kRunPatterns), std::end(kRunPatterns));
        const auto check = [&](const char *when) {
            Index::Result r = ix.lookup(qs.nodes);
            ASSERT_EQ(r.rc, 0) << when;
            for (size_t i = 0; i < qs.nodes.size(); ++i)
                EXPECT_EQ(ix.terms_of(r.values[i]), qs.expected(ix, i))
                    << when << " " << kRunPatterns[i].text << " type " << type;
        };
        const uint64_t made0 = gTermLookupStats.runIndexesMade.load();
        check("first");
        const uint64_t made1 = gTermLookupStats.runIndexesMade.load();
        EXPECT_GT(made1, made0);
        check("again");
        EXPECT_EQ(gTermLookupStats.runIndexesMade.load(), made1) << "runs made again";

        // New terms land in the pages read (inside runs, at a run's start, past the last run);
        // the merge holds the write lock as every writer does.
        std::vector<std::string> added = {"st0150-new", "st01", "st2000-filler-a", "na2999-z",
                                          "z29990", "ax0000", "Strasse-new", "z0000-filler"};
        std::sort(added.begin(), added.end(), [](const std::string &x, const std::string &y) {
            return mapped(x) < mapped(y);
        });
        auto *mc = new bt_merge_context;
        bt_mcontext_init(mc, &ix.t, type, ix.byId.size() + 1, nullptr, nullptr);
        ix.t.dglock.lock();
        const int rc = bt_guarded(&ix.t, [&] {
            for (size_t i = 0; i < added.size(); ++i) {
                const std::string m = mapped(added[i]);
                if (type == kTermInfoTypeCompact) mc->ms.first = 1000 * (ix.byId.size() + 10 + i);
                const uint64_t id = bt_mergeCallback(uint16_t(m.size()), U(m), mc);
                if (!id) return -1;
                ix.byId[id] = added[i];
            }
            return 0;
        });
        ix.t.dglock.unlock();
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(mc->ms.err, 0);
        delete mc;
        for (const auto &slot : ix.t.pageRuns.slots) EXPECT_EQ(slot.load(), nullptr);
        check("after the merge");
    }
}

TEST(TermLookup, ConcurrentLookupsShareThePageRuns) {
    Index ix(Layout::Burst, kTermInfoTypeCompact);
    ContextQueries qs(std::begin(kRunPatterns), std::end(kRunPatterns));
    std::vector<Terms> expected;
    for (size_t i = 0; i < qs.nodes.size(); ++i) expected.push_back(qs.expected(ix, i));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int n = 0; n < 8; ++n)
        threads.emplace_back([&, n] {
            for (int round = 0; round < 20; ++round) {
                const size_t i = size_t(n + round) % qs.nodes.size();
                Index::Result r = ix.lookup({qs.nodes[i]});
                if (r.rc != 0 || ix.terms_of(r.values[0]) != expected[i]) wrong.fetch_add(1);
            }
        });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(TermLookup, DamagedTrieGivesAnErrorNeverACrash) {
    kitest::QuietLog quiet;
    std::mt19937 rng(32);
    const std::vector<QueryNode> patterns = {
        term("strasse", kQNCaseInsensitive | kQNDiacriticInsensitive), term("*st"), term("na*"),
        term("a*b", 0, 0)};
    const std::string lo = number(0x10), hi = number(0x40);
    const ContextQueries runs(std::begin(kRunPatterns), std::end(kRunPatterns));
    for (int round = 0; round < 40; ++round) {
        Index ix(Layout::Burst, round % 2 ? kTermInfoTypeCompact : kTermInfoTypeId);
        auto *flat = static_cast<uint8_t *>(ix.t.flatStore._window1.memory);
        const uint64_t used = ix.t.flatStore._freeRegion;
        for (int k = 0; k < 1 + round % 8; ++k)
            flat[64 + rng() % (used - 64)] ^= uint8_t(1 + rng() % 255);
        if (round % 5 == 0 && ix.t.bases.freeRegion > 8) {
            auto *nodes = static_cast<uint8_t *>(ix.t.bases.memory);
            nodes[8 + rng() % (ix.t.bases.freeRegion - 8)] ^= 0xFF;
        }
        if (round % 7 == 0) ix.t.baseFat[kFatNodeWords + 1 + tcm['s']] = 0xFFFFFFF7;
        std::vector<QueryNode> qs = patterns;
        qs.push_back(range(lo, hi, kQNLowerInclusive));
        qs.insert(qs.end(), runs.nodes.begin(), runs.nodes.end());  // pages read by their runs
        Index::Result r = ix.lookup(qs, round % 3 == 0);
        EXPECT_TRUE(r.rc == 0 || r.rc == kTrieDamaged) << r.rc;
        if (r.rc == kTrieDamaged) {
            EXPECT_EQ(ix.lookup(patterns).rc, kTrieDamaged);
        }
    }
}

// The pages of a lookup read by `threads` threads at most, split from two pages on.
struct PageReaderSetting {
    uint32_t threads, minPages;
    explicit PageReaderSetting(uint32_t n)
        : threads(ci_lookup::gPageReaders.threads.exchange(n)),
          minPages(ci_lookup::gPageReaders.minPages.exchange(2)) {}
    ~PageReaderSetting() {
        ci_lookup::gPageReaders.threads = threads;
        ci_lookup::gPageReaders.minPages = minPages;
    }
};

// Names over many pages: long runs that share their fronts, case pairs, precomposed and
// decomposed marks, non-ASCII, texts cut by a byte 1; as field terms (fields 46 and 300, word
// terms) beside the filler words of the burst layout.
std::vector<std::string> many_page_names(std::mt19937 &rng) {
    static const char *const kFronts[] = {"report", "Report", "r\xC3\xA9sum\xC3\xA9",
                                          "re\xCC\x81sume\xCC\x81", "IMG_", "img_", "\xC3\x89t\xC3\xA9",
                                          "notes.t", "data-", "caf\xC3\xA9", "\xD7\xA9\xD7\x9C"};
    static const char *const kEnds[] = {".txt", ".TXT", ".tXt", ".t\xCC\x81xt", ".c", "",
                                        ".jpg", "\x01.txt", "e\xCC\x81", "\xC3\xA9", ".tar.gz"};
    std::set<std::string> names;
    for (const char *front : kFronts)
        for (int i = 0; i < 3000; ++i)
            names.insert(front + std::to_string(rng() % 100000) + kEnds[rng() % 11]);
    return field_terms(names, rng);
}

QueryNode name_glob(const std::string &text, uint32_t field, bool ci, bool di,
                    icu_search_context *ctx) {
    const uint32_t flags = kQNFullValue | (ci ? uint32_t(kQNCaseInsensitive) : 0u) |
                           (di ? uint32_t(kQNDiacriticInsensitive) : 0u);
    QueryNode q = term(text.c_str(), flags, field);
    q.icu = ctx;
    return q;
}

// Leading-star patterns whose pages are many, one or several in a call, with search contexts
// (case and diacritic modifiers) or plain: the pages read on several threads record exactly what
// one thread records, value for value and in its order, positions too, also where a piece's first
// record repeats the value the piece before recorded last.
TEST(TermLookup, PagesReadOnSeveralThreadsRecordWhatOneReaderRecords) {
    struct Case {
        std::vector<FieldGlob> globs;  // on field 46 (and 300 for the second of two)
        const char *plain;             // a plain pattern on any field beside them, or NULL
    };
    const Case cases[] = {
        {{{"*.txt", true, true}}, nullptr},
        {{{"*.txt", false, false}}, nullptr},
        {{{"*\xC3\xA9", true, true}}, nullptr},
        {{{"*e\xCC\x81", false, false}}, nullptr},
        {{{"*\xD7\x9C*", false, true}}, nullptr},
        {{{"*.t*t", true, true}, {"*0.txt", false, false}}, nullptr},
        {{{"*.TXT", false, true}}, "*s"},
        {{}, "*ages"},
    };
    std::mt19937 rng{49};
    for (const int type : {int(kTermInfoTypeId), int(kTermInfoTypeCompact)}) {
        Index ix(Layout::Burst, type, many_page_names(rng), 3);
        for (const Case &c : cases) {
            std::vector<icu_search_context *> contexts;
            std::vector<std::string> texts;
            std::vector<QueryNode> qs;
            for (const FieldGlob &g : c.globs) {
                texts.push_back((qs.empty() ? kName46 : kName300) + g.text);
                contexts.push_back(icu_search_context_create(g.text, "en", g.ci, g.di, false, true));
            }
            for (size_t i = 0; i < c.globs.size(); ++i)
                qs.push_back(name_glob(texts[i], i ? 300 : 46, c.globs[i].ci, c.globs[i].di,
                                       contexts[i]));
            if (c.plain) qs.push_back(term(c.plain, kQNCaseInsensitive));
            const std::string what = std::string(c.globs.empty() ? c.plain : c.globs[0].text) +
                                     " type " + std::to_string(type);
            for (const bool positions : {false, true}) {
                Index::Result one;
                {
                    PageReaderSetting serial(1);
                    const uint64_t before = gTermLookupStats.pagesRead.load();
                    one = ix.lookup(qs, positions);
                    const uint64_t pages = gTermLookupStats.pagesRead.load() - before;
                    ASSERT_GE(pages, 8u) << what;
                }
                ASSERT_EQ(one.rc, 0) << what;
                size_t found = 0;
                for (const auto &v : one.values) found += v.size();
                EXPECT_TRUE(found > 0 || positions) << what;  // ids carry no positions
                for (const uint32_t threads : {2u, 3u, 4u, 8u}) {
                    PageReaderSetting several(threads);
                    const Index::Result r = ix.lookup(qs, positions);
                    EXPECT_EQ(r.rc, 0) << what;
                    EXPECT_EQ(r.values, one.values) << what << " on " << threads;
                    EXPECT_EQ(r.positions, one.positions) << what << " on " << threads;
                }
            }
            for (icu_search_context *ctx : contexts) icu_ctx_release(ctx);
        }
    }
}

// A damaged page in the middle of the pages (its size, its entries) ends the reading there with
// the records made before it and the same return as one reader; a page that faults (the file cut
// under its mapping) returns kTrieDamaged; a cancel returns 0 with a prefix of each queue. Every
// reader has ended when the lookup returns (the queues are freed right after).
TEST(TermLookup, SeveralReadersEndAsOneReaderDoes) {
    kitest::QuietLog quiet;
    enum Damage { kPageSize, kEntries, kCutFile };
    icu_search_context *ctx = icu_search_context_create("*.txt", "en", true, true, false, true);
    const std::string text = kName46 + "*.txt";
    const std::vector<QueryNode> qs = {name_glob(text, 46, true, true, ctx),
                                       term("*s", kQNCaseInsensitive)};
    for (const Damage d : {kPageSize, kEntries, kCutFile}) {
        std::mt19937 rng{7};
        Index ix(Layout::Burst, kTermInfoTypeCompact, many_page_names(rng));
        // The page read halfway: the collected pages in file order are the pages read.
        std::vector<uint64_t> pages;
        for (uint64_t off = 64; off < ix.t.flatStore._freeRegion;) {
            auto *head = static_cast<uint8_t *>(ix.t.flatStore._window1.memory) + off;
            pages.push_back(off);
            off += uint64_t(64) << head[2];
        }
        const uint64_t at = pages[pages.size() / 2];
        auto *page = static_cast<uint8_t *>(ix.t.flatStore._window1.memory) + at;
        switch (d) {
            case kPageSize: page[2] = 0x3F; break;
            case kEntries: std::memset(page + kFlatPageHeader + 40, 0xFF, 24); break;
            case kCutFile:
                ASSERT_EQ(ftruncate(citest::fd_of(ix.t.flatStore.file), off_t(at + 4096)), 0);
                break;
        }
        Index::Result one;
        for (const uint32_t threads : {1u, 2u, 4u, 8u}) {
            PageReaderSetting setting(threads);
            ix.t.invalid = false;  // a fault marked it: the next lookup meets the cut file again
            const Index::Result r = ix.lookup(qs, true);
            EXPECT_EQ(ix.t.invalid.load(), d == kCutFile) << d << " on " << threads;
            if (threads == 1) {
                EXPECT_EQ(r.rc, d == kCutFile ? kTrieDamaged : 0) << d;
                one = r;
                continue;
            }
            EXPECT_EQ(r.rc, one.rc) << d << " on " << threads;
            if (d != kCutFile) {
                EXPECT_EQ(r.values, one.values) << d << " on " << threads;
                EXPECT_EQ(r.positions, one.positions) << d << " on " << threads;
            }
        }
    }
    // Canceled while the pages are read: what each queue holds is the front of its answer.
    std::mt19937 rng{7};
    Index ix(Layout::Burst, kTermInfoTypeId, many_page_names(rng));
    PageReaderSetting setting(4);
    const Index::Result full = ix.lookup(qs);
    for (int round = 0; round < 20; ++round) {
        KICancelFlag stop;
        std::thread canceler([&] {
            for (int k = 0; k < round * 50; ++k) std::this_thread::yield();
            stop.set();
        });
        const Index::Result r = ix.lookup(qs, false, &stop);
        canceler.join();
        EXPECT_EQ(r.rc, 0);
        for (size_t i = 0; i < qs.size(); ++i) {
            ASSERT_LE(r.values[i].size(), full.values[i].size());
            EXPECT_TRUE(std::equal(r.values[i].begin(), r.values[i].end(), full.values[i].begin()))
                << "round " << round << " pattern " << i;
        }
    }
    icu_ctx_release(ctx);
}

}  // namespace
