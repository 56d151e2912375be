// Term query nodes: the bytes of their terms, the value encoders and numbers read from text, the
// query-term cutting, and node equality and hash.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ContentIndexTestUtil.h"
#include "TestLog.h"
#include "common/unicode/n2s.h"
#include "contentindex/CIQueryNode.h"

namespace {

using pt::bytes;
using pt::Obj;

// Disposes its node when the scope ends, so a test that leaves early through a failed ASSERT still
// frees it. Keep one owner per node: two owners of the same pointer would dispose it twice.
struct NodeOwner {
    ContentIndexQueryNodeRef n;
    explicit NodeOwner(ContentIndexQueryNodeRef node) : n(node) {}
    ~NodeOwner() { ContentIndexQueryNodeDispose(n); }
};

// The string is built from the returned length, not from a terminator. Expected terms are put
// together from this output, so the tables check prefixes, order and the choice of value rather
// than the encoding itself.
std::string flat(TSTypeRef v) {
    char b[kFlattenedValueSize];
    const size_t n = FlattenTSTypeToBuffer(v, b);
    return std::string(b, n);
}
// The number is created with the double type even for whole values, so flat_double(3) gives the
// bytes of 3 held as a double.
std::string flat_double(double d) {
    Obj n(TSNumberCreate(nullptr, kTSNumberDoubleType, &d));
    return flat(n.get());
}
std::string flat_date(double d) {
    Obj n(TSDateCreate(nullptr, d));
    return flat(n.get());
}
// Takes over the malloc'd string and frees it after copying. A null becomes "<null>", because
// building a std::string from a null pointer is undefined; the comparison then fails with a
// readable text.
std::string owned(char *s) {
    std::string r = s ? std::string(s) : std::string("<null>");
    free(s);
    return r;
}

struct Fixture {
    citest::Segment seg;
    ContentIndexPtr ci;
    Fixture() { ci = seg.create(); }
};

// The excluded words go in as bare pointers and must outlive the call, which the string literals
// in the cases do. With no excluded words the count is 0.
ContentIndexQueryNodeRef for_string(ContentIndexPtr ci, const std::string &text, uint32_t field,
                                    uint32_t flags, std::vector<const char *> excluded = {}) {
    Obj s = pt::str(text);
    return _CIQueryNodeForString(ci, s.as<TSStringRef>(), field, flags, excluded.data(),
                                 uint32_t(excluded.size()), nullptr, false);
}

// One expected pattern: its term bytes, upper term (or none) and field.
struct P {
    // Compared both as a C string and by length, so a term must end in a zero byte and hold none
    // before it.
    std::string term;
    // This one has no unchecked state: a case that gives just a term, such as {"acorn"}, also
    // demands that upperTerm is null.
    std::string upper = "<none>";
    // The 64-bit type leaves room for a marker outside the int32 range, since -1 is a field value
    // that some cases really expect.
    int64_t field = INT64_MIN;  // INT64_MIN: not checked
    int64_t flags = -1;         // -1: not checked
};
struct NodeCase {
    const char *name;
    std::function<ContentIndexQueryNodeRef(ContentIndexPtr)> build;
    // The outer list holds the entries in order, the inner one the patterns of an entry. An empty
    // list expects a node that exists but has no entries, not a null result.
    std::vector<std::vector<P>> entries;
    int64_t matchFlags = -1;
    int64_t docSetFlags = -1;
};

// Value parts for the open ends of a range: they follow the type and field bytes where a bound is
// missing.
const std::string kMin = "-001_", kMax = "7FF";

TEST(CIQueryNode, NodeAndTermBytes) {
    Fixture f;
    f.ci->keepFullProperties = 1;
    // Attribute terms start with type bytes, then the field id in groups of seven bits, lowest
    // group first, with 0x80 set on every byte but the last. 200 is 0x48 + 1 * 128, which gives C8
    // 01; 0x10000000 has four empty groups below its 1, which gives 80 80 80 80 01. In the range
    // cases a leading 2 marks a number and a leading 3 a date.
    const NodeCase cases[] = {
        {"lone star on attribute 7",
         [](ContentIndexPtr ci) { return for_string(ci, "*", 7, 0); },
         {{{bytes({1, 2, 7, '*'}), "<none>", -1, 0},
           {bytes({4, 7, '*'}), "<none>", -1, 0},
           {bytes({2, 7, '*'}), "<none>", -1, 0},
           {bytes({3, 7, '*'}), "<none>", -1, 0}}},
         0,
         0},
        {"word on field 200",
         [](ContentIndexPtr ci) { return for_string(ci, "x", 200, 0x4); },
         {{{bytes({1, 0xC8, 0x01, 'x'}), "<none>", 200}}}},
        {"word on field 0x10000000",
         [](ContentIndexPtr ci) { return for_string(ci, "x", 0x10000000, 0x4); },
         {{{bytes({1, 0x80, 0x80, 0x80, 0x80, 0x01, 'x'}), "<none>", 0x10000000}}}},
        // The query tokenizer drops a lone full stop; the wildcard form keeps the text whole.
        {"lone full stop on an attribute",
         [](ContentIndexPtr ci) { return for_string(ci, ".", 1, 0x2000); },
         {}},
        {"lone full stop in the content is kept",
         [](ContentIndexPtr ci) { return for_string(ci, ".", 0, 0x2000); },
         {{{"*", ".", 0, 0x2000}}}},
        {"one of two excluded",
         [](ContentIndexPtr ci) {
             // Exclusion works on whole words: "the" goes, while "acorn" stays although it begins
             // with the excluded "a".
             return for_string(ci, "acorn the", 0, 0, {"a", "the"});
         },
         {{{"acorn"}}}},
        {"single excluded term kept",
         [](ContentIndexPtr ci) {
             return for_string(ci, "the", 0, 0, {"a", "the"});
         },
         {{{"the"}}}},
        {"all excluded kept",
         [](ContentIndexPtr ci) {
             // Dropping both words would leave nothing to search for, so both stay, in the order
             // of the text and each in its own entry.
             return for_string(ci, "the a", 0, 0, {"a", "the"});
         },
         {{{"the"}}, {{"a"}}}},
        // The query tokenizer drops stars; the raw-path form hands the text over as it is.
        {"short prefix on field 3",
         [](ContentIndexPtr ci) { return for_string(ci, "ab*", 3, 0x18); },
         {{{"ab", "<none>", 5, 0x18 | 0x800}}},
         0x18,
         0},
        {"short prefix over a combining mark",
         [](ContentIndexPtr ci) {
             // Three code points and four bytes before the star, yet still a short prefix like
             // "ab*", because the combining accent does not count as a letter. The literal is
             // split since b is a hex digit and would otherwise be read as part of the \x81
             // escape.
             return for_string(ci,
                               "e\xcc\x81"
                               "b*",
                               1, 0x18);
         },
         {{{"e\xcc\x81"
            "b",
            "<none>", 1, 0x18 | 0x800}}},
         0x18,
         0},
        {"escaped star is no prefix",
         [](ContentIndexPtr ci) { return for_string(ci, "ab\\*", 3, 0x18); },
         {{{bytes({1, 3}) + "ab\\*", "<none>", 3, 0x18}}}},
        {"three letters are no short prefix",
         [](ContentIndexPtr ci) { return for_string(ci, "abc*", 3, 0x18); },
         {{{bytes({1, 3}) + "abc*", "<none>", 3, 0x18}}}},
        {"two content words: phrase",
         [](ContentIndexPtr ci) { return for_string(ci, "hello world", 0, 0); },
         {{{"hello", "<none>", 0, 0xC0}}, {{"world", "<none>", 0, 0xC0}}},
         0xC0,
         0},
        {"two content words: proximity",
         [](ContentIndexPtr ci) { return for_string(ci, "hello world", 0, 0x1000); },
         {{{"hello"}}, {{"world"}}},
         0x1080,
         0},
        {"one content word with a leading star",
         [](ContentIndexPtr ci) { return for_string(ci, "*ello", 0, 0x8); },
         {{{"*ello", "<none>", 0, 0x88}}},
         0x88,
         0},
        {"whole value that reads as a number",
         [](ContentIndexPtr ci) { return for_string(ci, "3", 9, 0); },
         {{{bytes({1, 2, 9, '3'}), "<none>", 9, 0x480},
           {bytes({3, 9}) + flat_date(3), bytes({3, 9}) + flat_date(3), -1, 0x34},
           {bytes({2, 9}) + flat_double(3), bytes({2, 9}) + flat_double(3), -1, 0x34}}},
         0,
         0},
        {"whole value that is no number",
         [](ContentIndexPtr ci) { return for_string(ci, "abc", 9, 0); },
         {{{bytes({1, 2, 9}) + "abc", "<none>", 9, 0x480}}}},
        {"range node: lowest number term on field 5",
         [](ContentIndexPtr ci) {
             // The missing lower bound takes its type from the upper one: 10 is a number, so the
             // lowest term also starts with 2. The two bools show in the flags: (false, true)
             // gives 0x24 here, (true, false) gives 0x14 in the next case.
             Obj hi = pt::num(10);
             return _CIQueryNodeForRange(ci, nullptr, hi.get(), 5, false, true);
         },
         {{{bytes({2, 5}) + kMin, bytes({2, 5}) + flat_double(10), -1, 0x24}}}},
        {"range node: highest date term on field 300",
         [](ContentIndexPtr ci) {
             Obj lo = pt::date(1000);
             return _CIQueryNodeForRange(ci, lo.get(), nullptr, 300, true, false);
         },
         {{{bytes({3, 0xAC, 0x02}) + flat_date(1000), bytes({3, 0xAC, 0x02}) + kMax, -1, 0x14}}}},
        {"text bounds 0.7 and 0.1: floats outside the doubles",
         [](ContentIndexPtr ci) {
             // A text bound yields a date pattern and a number pattern. For the number, the float
             // is taken when it widens the range: 0.7f is about 0.69999999, below 0.7, and 0.1f is
             // about 0.1000000015, above 0.1. The lower bound is greater than the upper here, and
             // the patterns are still built.
             Obj lo = pt::str("0.7"), hi = pt::str("0.1");
             return _CIQueryNodeForRange(ci, lo.get(), hi.get(), 4, true, true);
         },
         {{{bytes({3, 4}) + flat_date(0.7), bytes({3, 4}) + flat_date(0.1)},
           {bytes({2, 4}) + flat_double(double(0.7f)),
            bytes({2, 4}) + flat_double(double(0.1f))}}}},
        {"text lower bound 0.1 stays the double",
         [](ContentIndexPtr ci) {
             // As a lower bound 0.1f would lie above 0.1 and cut off the double 0.1 itself, so the
             // double is kept.
             Obj lo = pt::str("0.1");
             return _CIQueryNodeForRange(ci, lo.get(), nullptr, 4, true, true);
         },
         {{{bytes({3, 4}) + flat_date(0.1), bytes({3, 4}) + kMax},
           {bytes({2, 4}) + flat_double(0.1), bytes({2, 4}) + kMax}}}},
        {"range node on field 0",
         [](ContentIndexPtr ci) {
             // The value is a valid bound, so the empty node comes from the field id alone. The
             // refused ids 0, 0xFFFFFFFF and 0x80000001 are the same ones for which
             // copyMinimumTerm returns null.
             Obj v = pt::num(1);
             return _CIQueryNodeForRange(ci, v.get(), v.get(), 0, true, true);
         },
         {}},
        {"range node without bounds",
         [](ContentIndexPtr ci) {
             return _CIQueryNodeForRange(ci, nullptr, nullptr, 5, true, true);
         },
         {}},
        {"range node on field -1",
         [](ContentIndexPtr ci) {
             Obj v = pt::num(1);
             return _CIQueryNodeForRange(ci, v.get(), v.get(), 0xFFFFFFFF, true, true);
         },
         {}},
        {"range node on field 0x80000001",
         [](ContentIndexPtr ci) {
             Obj v = pt::num(1);
             return _CIQueryNodeForRange(ci, v.get(), v.get(), 0x80000001, true, true);
         },
         {}},
        {"string bound over 255 bytes",
         [](ContentIndexPtr ci) {
             // 300 ones read as a number of about 1.1e299, which a double can hold, so it is the
             // length and not the content that leaves the node empty.
             Obj v = pt::str(std::string(300, '1'));
             return _CIQueryNodeForRange(ci, v.get(), nullptr, 5, true, true);
         },
         {}},
        {"localized fields: ids -1 and 0x80000001 give no pattern",
         [](ContentIndexPtr) {
             // The two arrays run in parallel: id 6 belongs to number 2. Skipping the first id
             // must not shift the numbers, or the one remaining pattern would hold 1.
             const uint32_t ids[] = {0xFFFFFFFF, 6, 0x80000001};
             const int32_t numbers[] = {1, 2, 3};
             return _CIQueryNodeForLocalizedFields(nullptr, ids, numbers, 3);
         },
         {{{bytes({4, 6}) + flat_double(2), bytes({4, 6}) + flat_double(2), -1, 0x34}}},
         0x400000,
         0},
    };
    kitest::QuietLog quiet;
    for (const NodeCase &c : cases) {
        SCOPED_TRACE(c.name);
        NodeOwner node(c.build(f.ci));
        // The lines below dereference the node and index into its entries and patterns, so a null
        // node or a wrong count has to end the test here.
        ASSERT_NE(node.n, nullptr);
        ASSERT_EQ(node.n->entryCount, int32_t(c.entries.size()));
        if (c.matchFlags >= 0) {
            EXPECT_EQ(node.n->matchFlags, uint32_t(c.matchFlags));
        }
        if (c.docSetFlags >= 0) {
            EXPECT_EQ(node.n->docSetFlags, uint32_t(c.docSetFlags));
        }
        for (size_t e = 0; e < c.entries.size(); ++e) {
            const QueryNodeEntry &entry = node.n->entries[e];
            ASSERT_EQ(entry.patternCount, int32_t(c.entries[e].size())) << "entry " << e;
            for (size_t p = 0; p < c.entries[e].size(); ++p) {
                const QueryNode &q = entry.patterns[p];
                const P &x = c.entries[e][p];
                // Building the string stops at the first zero byte, so the separate length check
                // below catches a termLength that disagrees with the terminator.
                EXPECT_EQ(std::string(q.term), x.term) << e << "/" << p;
                EXPECT_EQ(q.termLength, x.term.size());
                EXPECT_EQ(q.upperTerm ? std::string(q.upperTerm) : "<none>", x.upper)
                    << e << "/" << p;
                if (x.field != INT64_MIN) {
                    EXPECT_EQ(qn_field(q), int32_t(x.field)) << e << "/" << p;
                }
                if (x.flags >= 0) {
                    EXPECT_EQ(q.flags, uint32_t(x.flags)) << e << "/" << p;
                }
            }
        }
    }
}

TEST(CIQueryNode, ValueTermsAndNumberTexts) {
    // The bool picks the type byte: true gives 2 for numbers, false gives 3 for dates. Field 300
    // is 0x2C + 2 * 128, hence AC 02.
    EXPECT_EQ(owned(copyMinimumTerm(true, 5)), bytes({2, 5}) + "-001_");
    EXPECT_EQ(owned(copyMaximumTerm(false, 300)), bytes({3, 0xAC, 0x02}) + "7FF");
    {
        kitest::QuietLog quiet;
        for (uint32_t bad : {0u, 0xFFFFFFFFu, 0x80000001u}) {
            EXPECT_EQ(copyMinimumTerm(true, bad), nullptr) << bad;
            // A valid number, so the null result below can come from the field id alone.
            Obj n = pt::num(1);
            EXPECT_EQ(copyNumberTermFromNumber(n.get(), bad), nullptr) << bad;
        }
    }
    struct TextCase {
        std::string text;
        // When false, the reader must return null, and the loop moves on before integer and value
        // are looked at.
        bool number;
        bool integer;
        double value;
    };
    // A star or a byte 1 ends the number, while letters after the digits spoil it. 0x1A is 16 + 10
    // = 26 and the leading zero makes 017 octal, 8 + 7 = 15. A leading byte 1 with a field id is
    // skipped: 85 01 is field 5 + 128 = 133, and the value is the 7 after it. Six continuation
    // bytes are more than an id may have, so that text is refused.
    const TextCase texts[] = {
        {"12", true, true, 12},
        {"12*", true, true, 12},
        {"12\x01", true, true, 12},
        {"1.5", true, false, 1.5},
        {"0x1A", true, true, 26},
        {"017", true, true, 15},
        {"12abc", false, false, 0},
        {"", false, false, 0},
        {"*", false, false, 0},
        {bytes({1, 5}) + "42", true, true, 42},
        {bytes({1, 0x85, 0x01}) + "7", true, true, 7},
        {bytes({1, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}) + "7", false, false, 0},
    };
    for (const TextCase &t : texts) {
        SCOPED_TRACE(t.text);
        TSNumberRef n = copyTSNumberTermFromString(t.text.c_str());
        ASSERT_EQ(n != nullptr, t.number);
        if (!n) continue;
        EXPECT_EQ(bool(!TSNumberIsFloatType(n)), t.integer);
        double d = 0;
        // Reading as a double works for integer numbers too, and these small values convert
        // exactly, so a plain equality will do.
        ASSERT_TRUE(TSNumberGetValue(n, kTSNumberDoubleType, &d));
        EXPECT_EQ(d, t.value);
        TSRelease(n);
    }
    TSNumberRef f = copyTSNumberFloatTermFromString("0.7*");
    ASSERT_NE(f, nullptr);
    float v = 0;
    ASSERT_TRUE(TSNumberGetValue(f, kTSNumberFloat32Type, &v));
    // Compared with the float constant: 0.7f widened to a double is not equal to 0.7.
    EXPECT_EQ(v, 0.7f);
    TSRelease(f);
    EXPECT_EQ(copyTSNumberFloatTermFromString("x"), nullptr);
}

TEST(CIQueryNode, FillerFailsCleanlyOnMixedOrForeignBounds) {
    Obj n = pt::num(1), d = pt::date(5), s = pt::str("abc"), a = pt::array({});
    // In turn: no bounds at all, a number with a date, a text that is no number, and a type that
    // has no range term.
    const std::pair<TSTypeRef, TSTypeRef> bad[] = {
        {nullptr, nullptr}, {n.get(), d.get()}, {s.get(), nullptr}, {a.get(), a.get()}};
    for (const auto &[lo, hi] : bad) {
        // Zeroed first, so that a pointer still null afterwards shows that the filler left no
        // half-built pattern behind. There are two slots because text bounds can fill both a date
        // and a number pattern.
        QueryNode p[2] = {};
        // A valid field, so the refusal can come from the bounds alone.
        p[0].propertyId = p[1].propertyId = 5;
        EXPECT_EQ(FillQueryNodeRangePatternsCopy(p, lo, hi), 0);
        EXPECT_EQ(p[0].term, nullptr);
        EXPECT_EQ(p[0].upperTerm, nullptr);
        EXPECT_EQ(p[1].term, nullptr);
    }
}

TEST(CIQueryNode, OidPathAndDisposal) {
    // The last id needs more than 32 bits, so a path that narrowed its ids would fail the
    // comparison below.
    const uint64_t ids[] = {2, 77, 1234567890123ull};
    NodeOwner sub(ContentIndexQueryNodeForOidPath(nullptr, ids, 3, true));
    NodeOwner dir(ContentIndexQueryNodeForOidPath(nullptr, ids, 3, false));
    const QueryNode &q = sub.n->entries[0].patterns[0];
    EXPECT_EQ(q.flags, uint32_t(kQNPathRecursive));
    EXPECT_EQ(dir.n->entries[0].patterns[0].flags, uint32_t(kQNPath));
    // In a path pattern propertyId holds the number of ids, not a field. The equality test below
    // relies on this to find the last id.
    EXPECT_EQ(q.propertyId, 3u);
    // The term is an array of 64-bit ids with zero bytes inside, so it is compared by size and not
    // as a C string.
    EXPECT_EQ(memcmp(q.term, ids, sizeof ids), 0);
    // The node holds a copy of its own, so the caller's array may go away before the node does.
    EXPECT_NE(static_cast<const void *>(q.term), static_cast<const void *>(ids));
    ContentIndexQueryNodeDispose(nullptr);
    Fixture f;
    NodeOwner empty(for_string(f.ci, "", 0, 0));
    EXPECT_EQ(empty.n->entryCount, 0);
}

TEST(CIQueryTerms, SeparatorsLongWordsAndOrder) {
    // Starts at 7 so that the check below proves the count is set to 0 even when no terms are
    // returned.
    uint32_t count = 7;
    Obj blank = pt::str("   \t ");
    EXPECT_EQ(ContentIndexCopyQueryTerms(blank.as<TSStringRef>(), 0, false, nullptr, &count),
              nullptr);
    EXPECT_EQ(count, 0u);

    std::string text;
    for (int i = 0; i < 20; ++i) text += "w" + std::to_string(i) + " ";
    std::string longWord;  // 116 syllables of three jamo each: 1044 bytes decomposed
    for (int i = 0; i < 116; ++i) longWord += "\xea\xb0\x81";
    text += longWord;
    Obj many = pt::str(text);
    char **words = ContentIndexCopyQueryTerms(many.as<TSStringRef>(), 0, false, nullptr, &count);
    // The overlong word is dropped whole, not cut to fit, and the words before it keep their
    // order.
    ASSERT_EQ(count, 20u);
    for (uint32_t i = 0; i < count; ++i) {
        // The array and its words are separate allocations: each word is freed in the loop, the
        // array after it.
        EXPECT_EQ(std::string(words[i]), "w" + std::to_string(i));
        free(words[i]);
    }
    free(words);

    // Cutting three bytes removes one syllable: 115 * 9 = 1035 bytes decomposed, while the text
    // itself has just 345.
    Obj fits = pt::str(longWord.substr(3));  // 1035 bytes
    words = ContentIndexCopyQueryTerms(fits.as<TSStringRef>(), 0, true, nullptr, &count);
    ASSERT_EQ(count, 1u);
    // The length of the decomposed form shows that terms come back decomposed.
    EXPECT_EQ(strlen(words[0]), 1035u);
    free(words[0]);
    free(words);
}

// Nodes built from generated texts, fields and flags.
ContentIndexQueryNodeRef generated(ContentIndexPtr ci, std::mt19937 &rng) {
    // The moduli below must match the sizes of these arrays: 7 words, 5 fields, 5 flag sets.
    static const char *kWords[] = {"alpha", "beta", "gamma", "*", "12", "x*", "delta epsilon"};
    const uint32_t fields[] = {0, 1, 3, 7, 200};
    const uint32_t flagsOf[] = {0, 0x1, 0x3, 0x10, 0x1000};
    // The language leaves open the order in which a call's arguments draw from rng, so the node
    // that a seed stands for may differ from one compiler to another.
    switch (rng() % 3) {
        case 0:
            return for_string(ci, kWords[rng() % 7], fields[rng() % 5], flagsOf[rng() % 5]);
        case 1: {
            // The lower bound lies in 0 to 49 and the upper in 50 to 99, so the range is never
            // inverted. About half of the nodes leave the lower end open.
            Obj lo = pt::num(int64_t(rng() % 50)), hi = pt::num(int64_t(50 + rng() % 50));
            return _CIQueryNodeForRange(ci, rng() % 2 ? lo.get() : nullptr, hi.get(), 2 + rng() % 4,
                                        rng() % 2, rng() % 2);
        }
        default: {
            // The path uses the first one to three of these ids; the middle one varies from 3 to
            // 5.
            const uint64_t ids[] = {2, 3 + rng() % 3, 9};
            return ContentIndexQueryNodeForOidPath(ci, ids, 1 + rng() % 3, rng() % 2);
        }
    }
}

TEST(CIQueryNode, EqualNodesHashEqualAndOneFieldBreaksEquality) {
    EXPECT_EQ(SuperFastHash("", 0), 0u);
    // A null pointer gives 0 even with a length of 3, so the data is not read.
    EXPECT_EQ(SuperFastHash(nullptr, 3), 0u);
    Fixture f;
    f.ci->keepFullProperties = 1;
    for (uint32_t seed = 0; seed < 200; ++seed) {
        // Two generators with the same seed give two nodes with equal contents in separate memory,
        // so equality cannot rest on comparing pointers.
        std::mt19937 a(seed), b(seed);
        NodeOwner x(generated(f.ci, a)), y(generated(f.ci, b));
        ASSERT_TRUE(ContentIndexQueryNodeEquals(x.n, y.n)) << seed;
        // Equal nodes must hash equal, or a hash table would miss a node that it holds. Nothing is
        // asked of the hashes of unequal nodes.
        ASSERT_EQ(ContentIndexQueryNodeHash(x.n), ContentIndexQueryNodeHash(y.n)) << seed;
        EXPECT_TRUE(ContentIndexQueryNodeEquals(x.n, x.n));
        // Without an entry there is no pattern to alter below.
        if (y.n->entryCount < 1) continue;
        // Applying the same XOR twice restores the old value, so each change to y stands alone.
        y.n->docSetFlags ^= 3;
        EXPECT_FALSE(ContentIndexQueryNodeEquals(x.n, y.n)) << seed;
        y.n->docSetFlags ^= 3;
        QueryNode &q = y.n->entries[0].patterns[0];
        if (qn_is_path(q)) {
            auto *ids = const_cast<uint64_t *>(reinterpret_cast<const uint64_t *>(q.term));
            // Changes the last id of the path, so the comparison has to cover its full length.
            ids[q.propertyId - 1] += 1;
            EXPECT_FALSE(ContentIndexQueryNodeEquals(x.n, y.n)) << seed;
            ids[q.propertyId - 1] -= 1;
        } else if (q.upperTerm) {
            const char *upper = q.upperTerm;
            q.upperTerm = nullptr;
            EXPECT_FALSE(ContentIndexQueryNodeEquals(x.n, y.n)) << seed;
            // Checked both ways round, as the null may be on either side of the comparison.
            EXPECT_FALSE(ContentIndexQueryNodeEquals(y.n, x.n)) << seed;
            q.upperTerm = upper;
            // Flips one bit in the last byte and keeps the length, so the comparison has to read
            // the upper term to its end.
            const_cast<char *>(upper)[strlen(upper) - 1] ^= 1;
            EXPECT_FALSE(ContentIndexQueryNodeEquals(x.n, y.n)) << seed;
            const_cast<char *>(upper)[strlen(upper) - 1] ^= 1;
        } else {
            q.matchType ^= kQNMatchWord;
            EXPECT_FALSE(ContentIndexQueryNodeEquals(x.n, y.n)) << seed;
            q.matchType ^= kQNMatchWord;
        }
        // Equal again: each change was undone, and the differences above came from those changes
        // alone.
        EXPECT_TRUE(ContentIndexQueryNodeEquals(x.n, y.n)) << seed;
    }
}

}  // namespace
