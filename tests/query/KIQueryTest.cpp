// Query objects: kinds and refusals at creation, the working tree's rewrites, scope lists, name
// spaces, the preparations runs share, timing, and the attribute-name tables.
#include "query/KIQuery.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "query/QueryAttrRewrite.h"

namespace {

using ki::query::query_create;
using ki::query::query_release;
using ki::query::query_tree_describe;

// Checks query objects from creation to release, mostly by walking a table of cases in one loop.
// make() converts plain strings and lists, calls query_create and drops its own references
// straight away, so a query has to hold on to whatever it needs. Made ties a query to a scope,
// which also covers an ASSERT that leaves the test early. Objects returned by S() and strings()
// belong to the caller, while values(), number() and date() turn results back into plain C++
// values for comparison.
TSStringRef S(const std::string &s) {
    return TSStringCreateWithCString(nullptr, s.c_str(), kTSStringEncodingUTF8);
}

// The array retains what is appended, so each string's own reference is dropped inside the loop.
// An empty vector gives an empty array, not null, which the scope list test depends on.
TSArrayRef strings(const std::vector<std::string> &v) {
    TSMutableArrayRef a = TSArrayCreateMutable(nullptr, 0, &kTSTypeArrayCallBacks);
    for (const std::string &s : v) {
        TSStringRef str = S(s);
        TSArrayAppendValue(a, str);
        TSRelease(str);
    }
    return a;
}

std::vector<std::string> values(TSArrayRef a) {
    std::vector<std::string> out;
    // Testing the array first makes null read as an empty list.
    for (TSIndex i = 0; a && i < TSArrayGetCount(a); ++i) {
        char buf[128];
        TSStringGetCString(static_cast<TSStringRef>(TSArrayGetValueAtIndex(a, i)), buf, sizeof buf,
                           kTSStringEncodingUTF8);
        out.emplace_back(buf);
    }
    return out;
}

// Holds the one reference that make() returns. Do not copy it, because both copies would release
// the same reference.
struct Made {
    KIQueryRef q = nullptr;
    ~Made() { query_release(q); }
};

// An empty list is passed on as null, so a case cannot tell an empty array from a missing one; a
// test that needs the difference calls query_create itself. The caller owns the returned query,
// which is null when creation is refused.
KIQueryRef make(const std::string &text, uint32_t options = 0, int64_t mpg = 0,
                std::vector<std::string> fetch = {}, std::vector<std::string> grouping = {},
                std::vector<std::string> lifting = {}, const char *filter = nullptr) {
    TSStringRef s = S(text);
    TSArrayRef f = fetch.empty() ? nullptr : strings(fetch);
    TSArrayRef g = grouping.empty() ? nullptr : strings(grouping);
    TSArrayRef l = lifting.empty() ? nullptr : strings(lifting);
    TSStringRef fs = filter ? S(filter) : nullptr;
    KIQueryRef q =
        query_create(s, nullptr, nullptr, nullptr, f, nullptr, options, mpg, g, l, fs, nullptr);
    // This runs after a refusal too, so refused cases leave no inputs behind.
    for (TSTypeRef o :
         {static_cast<TSTypeRef>(s), static_cast<TSTypeRef>(f), static_cast<TSTypeRef>(g),
          static_cast<TSTypeRef>(l), static_cast<TSTypeRef>(fs)})
        if (o) TSRelease(o);
    return q;
}

// The kind depends on the prefix, option bit 0x800 and the mpg count together. '#' makes a
// counting query and '@' a coalescing one; without a prefix, a nonzero count makes a grouped one.
// The bit selects the server form: the same plain text with a count of 5 is Grouped with options 0
// and GroupedServer with 0x800.
TEST(QueryCreate, KindsAndStoredCounts) {
    struct Case {
        const char *text;
        uint32_t options;
        int64_t mpg;
        std::vector<std::string> fetch;
        uint32_t kind;
        int64_t storedMpg;
    };
    const Case cases[] = {
        {"kQVItemDisplayName == \"a\"", 0, 0, {}, kKIQueryKindPlain, 0},
        {"#kQVItemDisplayName == \"a\"", 0x800, 0, {}, kKIQueryKindCountingServer, 0},
        {"#kQVItemDisplayName == \"a\"", 0x800, 7, {}, kKIQueryKindCountingServer, 7},
        {"#kQVItemDisplayName == \"a\"", 0, 7, {}, kKIQueryKindCounting, 7},
        {"@kQVItemDisplayName == \"a\"", 0, 0, {"kQVItemTitle"}, kKIQueryKindCoalescing, 0},
        {"kQVItemDisplayName == \"a\"", 0x800, 5, {}, kKIQueryKindGroupedServer, 5},
        {"kQVItemDisplayName == \"a\"", 0, 5, {}, kKIQueryKindGrouped, 5},
    };
    for (const Case &c : cases) {
        Made m{make(c.text, c.options, c.mpg, c.fetch)};
        ASSERT_NE(m.q, nullptr) << c.text;
        EXPECT_EQ(ki_query_get_kind(m.q), c.kind) << c.text;
        EXPECT_EQ(ki_query_get_mpg(m.q), c.storedMpg) << c.text;
        char buf[128];
        TSStringGetCString(ki_query_get_querystring(m.q), buf, sizeof buf, kTSStringEncodingUTF8);
        EXPECT_STREQ(buf, c.text);  // the caller's string, prefix included
    }
}

// Text that parses is still refused when it reduces to constant false, as \"a\" && false does. A
// prefix is accepted only on the main string: '#' or '@' on a grouping, lifting or filter string
// refuses the whole query.
TEST(QueryCreate, Refusals) {
    struct Case {
        const char *text;
        std::vector<std::string> fetch, grouping, lifting;
        const char *filter;
    };
    const Case cases[] = {
        {"", {}, {}, {}, nullptr},
        {"(((", {}, {}, {}, nullptr},
        {"kQVItemDisplayName ==", {}, {}, {}, nullptr},
        {"false", {}, {}, {}, nullptr},
        {"kQVItemDisplayName == \"a\" && false", {}, {}, {}, nullptr},
        {"kQVItemFSInvisible != \"*\"", {}, {}, {}, nullptr},
        {"_kQVItemFSContentType == \"base.utf8-plain-text\"", {}, {}, {}, nullptr},
        {"@kQVItemDisplayName == \"a\"", {}, {}, {}, nullptr},  // coalescing without attributes
        {"a == 1", {}, {"#b == 2"}, {}, nullptr},               // prefixed grouping string
        {"a == 1", {}, {"b == "}, {}, nullptr},
        {"a == 1", {}, {}, {"@c == 3"}, nullptr},
        {"a == 1", {}, {}, {}, "#d == 4"},
        {"a == 1", {}, {}, {}, "(("},
    };
    for (const Case &c : cases)
        EXPECT_EQ(make(c.text, 0, 0, c.fetch, c.grouping, c.lifting, c.filter), nullptr) << c.text;
    // Arguments of the wrong kind.
    TSStringRef s = S("a == 1");
    EXPECT_EQ(query_create(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr,
                           nullptr, nullptr, nullptr),
              nullptr);
    // A string stands where the first scope list belongs, so creation has to look at the object's
    // type and not just test for null.
    EXPECT_EQ(query_create(s, nullptr, reinterpret_cast<TSArrayRef>(s), nullptr, nullptr, nullptr,
                           0, 0, nullptr, nullptr, nullptr, nullptr),
              nullptr);
    TSRelease(s);
}

TEST(QueryCreate, WorkingTreeRewrites) {
    struct Case {
        const char *text;
        std::vector<std::string> fetch;
        const char *working;
    };
    // Asking for invisible items also has to find names that start with a dot, so == 1 and != 0
    // both gain the name term, while == 0 and != 1 both become a plain == 0. The value 7 is
    // neither state, so its leaf counts as false and drops out of the OR, leaving b == 2. A
    // constant true drops out of an AND in the same way.
    const Case cases[] = {
        {"@kQVItemDisplayName == \"a\"",
         {"kQVItemTitle", "kQVItemAuthors"},
         "(kQVItemDisplayName==\"a\" && (kQVItemTitle==\"*\" || kQVItemAuthors==\"*\"))"},
        {"kQVItemFSInvisible == 1", {}, "(kQVItemFSInvisible==\"1\" || kQVItemFSName==\".*\")"},
        {"kQVItemFSInvisible != 0", {}, "(kQVItemFSInvisible==\"1\" || kQVItemFSName==\".*\")"},
        {"kQVItemFSInvisible == 0", {}, "kQVItemFSInvisible==\"0\""},
        {"kQVItemFSInvisible != 1", {}, "kQVItemFSInvisible==\"0\""},
        {"kQVItemFSInvisible == \"*\"",
         {},
         "(kQVItemFSInvisible==\"0\" || (kQVItemFSInvisible==\"1\" || kQVItemFSName==\".*\"))"},
        {"a == 1 && (kQVItemFSInvisible == 7 || b == 2)", {}, "(a==\"1\" && b==\"2\")"},
        {"a == 1 && true", {}, "a==\"1\""},
    };
    for (const Case &c : cases) {
        Made m{make(c.text, 0, 0, c.fetch)};
        ASSERT_NE(m.q, nullptr) << c.text;
        EXPECT_EQ(query_tree_describe(ki_query_get_working(m.q)), c.working) << c.text;
        // The parsed tree is kept exactly as parsed.
        std::string text = c.text[0] == '@' ? c.text + 1 : c.text;
        // A fresh parse without the '@' is the reference. For the '@' case it shows that the
        // attribute terms were added to the working tree alone.
        query_node_t parsed = db_make_query_node(text.c_str());
        EXPECT_EQ(query_tree_describe(ki_query_get_original(m.q)), query_tree_describe(parsed));
        db_free_query_node(parsed);
    }
}

// Creation clears bit 0x800 when the query can match one group at most. One exact type does that,
// and ANDing another term only narrows it further. A wildcard such as base.jp* may match several
// types, and an OR lets in items of other types, so there the bit stays.
TEST(QueryCreate, ServerGroupingOffForOneGroup) {
    struct Case {
        const char *text;
        bool kept;
    };
    const Case cases[] = {
        {"kQVItemContentType == \"base.jpeg\"", false},
        {"kQVItemContentType == \"base.jpeg\" && kQVItemDisplayName == \"a\"", false},
        {"kQVItemContentType == \"base.jp*\"", true},
        {"kQVItemContentType == \"base.jpeg\" || kQVItemDisplayName == \"a\"", true},
        {"kQVItemContentTypeTree == \"base.image\"", false},   // a grouped type
        {"kQVItemContentTypeTree == \"base.archive\"", true},  // not a grouped type
        {"_kQVItemGroupId == 4", false},
    };
    for (const Case &c : cases) {
        Made m{make(c.text, 0x800, 3)};
        ASSERT_NE(m.q, nullptr) << c.text;
        EXPECT_EQ((ki_query_get_options(m.q) & 0x800) != 0, c.kept) << c.text;
    }
}

// The merged list holds the first list's entries followed by the second's. Option 0x400 is what
// makes ki_query_islive true here; live scopes are a separate question that depends on the lists,
// as the second query shows without that option.
TEST(QueryCreate, ScopeListsAndLiveScopes) {
    TSStringRef s = S("a == 1");
    TSArrayRef one = strings({"/v/a"}), two = strings({"/v/b", "/v/c"}), empty = strings({});
    KIQueryRef both = query_create(s, nullptr, one, two, nullptr, nullptr, 0x400, 0, nullptr,
                                   nullptr, nullptr, nullptr);
    ASSERT_NE(both, nullptr);
    EXPECT_EQ(values(both->mergedScopes), (std::vector<std::string>{"/v/a", "/v/b", "/v/c"}));
    EXPECT_TRUE(ki_queryHasLiveScopes(both));
    EXPECT_TRUE(ki_query_islive(both));
    KIQueryRef second = query_create(s, nullptr, nullptr, two, nullptr, nullptr, 0, 0, nullptr,
                                     nullptr, nullptr, nullptr);
    EXPECT_EQ(values(second->mergedScopes), (std::vector<std::string>{"/v/b", "/v/c"}));
    EXPECT_TRUE(ki_queryHasLiveScopes(second));  // no first list
    // Here the first list is present but empty and there is no second list, which must not count
    // as having live scopes.
    KIQueryRef none = query_create(s, nullptr, empty, nullptr, nullptr, nullptr, 0, 0, nullptr,
                                   nullptr, nullptr, nullptr);
    EXPECT_FALSE(ki_queryHasLiveScopes(none));
    EXPECT_FALSE(ki_query_islive(none));
    for (KIQueryRef q : {both, second, none}) query_release(q);
    for (TSTypeRef o : {static_cast<TSTypeRef>(s), static_cast<TSTypeRef>(one),
                        static_cast<TSTypeRef>(two), static_cast<TSTypeRef>(empty)})
        TSRelease(o);
}

TEST(QueryObject, RetainReleaseAndNameSpaces) {
    KIQueryRef q = make("a == 1");
    ASSERT_NE(q, nullptr);
    // Retaining returns the same pointer, so the count goes from 1 to 2. The release below takes
    // it back to 1 and the query stays usable until the last line.
    EXPECT_EQ(ki::query::query_retain(q), q);
    EXPECT_EQ(q->refcount.load(), 2);
    query_release(q);
    EXPECT_EQ(q->refcount.load(), 1);

    TSMutableArrayRef numbers = TSArrayCreateMutable(nullptr, 0, &kTSTypeArrayCallBacks);
    TSStringRef word = S("x");
    int64_t a = 7, b = -3;
    TSNumberRef na = TSNumberCreate(nullptr, kTSNumberSInt64Type, &a);
    TSNumberRef nb = TSNumberCreate(nullptr, kTSNumberSInt64Type, &b);
    // The string is there to be skipped: three entries go in, and only the two numbers come out,
    // in their order.
    TSArrayAppendValue(numbers, word);
    TSArrayAppendValue(numbers, na);
    TSArrayAppendValue(numbers, nb);
    ki::query::query_set_name_spaces(q, numbers);
    uint32_t n = 0;
    int64_t *spaces = ki::query::query_copy_name_spaces(q, &n);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(spaces[0], 7);
    EXPECT_EQ(spaces[1], -3);
    // The copy is the caller's and comes from malloc, so it is returned with free.
    free(spaces);
    ki::query::query_set_name_spaces(q, nullptr);
    // n still holds 2 from the call above, so the zero below shows that the count is written even
    // when null is returned.
    EXPECT_EQ(ki::query::query_copy_name_spaces(q, &n), nullptr);
    EXPECT_EQ(n, 0u);
    for (TSTypeRef o : {static_cast<TSTypeRef>(numbers), static_cast<TSTypeRef>(word),
                        static_cast<TSTypeRef>(na), static_cast<TSTypeRef>(nb)})
        TSRelease(o);
    query_release(q);
}

// Four threads ask for the plan of one query at the same time. They must all get the same array,
// which shows that it is prepared once and then shared.
TEST(QueryObject, RunsShareOnePreparationAndLeaveTheQueryAlone) {
    Made m{make("kQVItemFSName == \"report*\" || kQVItemTextContent == \"budget\"")};
    ASSERT_NE(m.q, nullptr);
    const std::string before = query_tree_describe(ki_query_get_working(m.q));
    // Both vectors get their full size before the threads start. Each thread then writes only its
    // own element and nothing is reallocated, so no lock is needed.
    std::vector<const ki_querynode_pair *> seen(4);
    std::vector<int64_t> counts(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            seen[i] = ki::query::query_node_pairs(m.q, &counts[i], false);
            // A run works on its own copy of the tree.
            query_node_t mine = ki::query::query_copy_working_tree(m.q);
            // The optimizer edits the tree it is given. On the shared tree this would race with
            // the other threads and change the description compared below.
            db_optimize_query_tree(&mine);
            db_free_query_node(mine);
        });
    for (std::thread &t : threads) t.join();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(seen[i], seen[0]);
        // A file-system name OR text content needs two sources, so the plan has two pairs.
        EXPECT_EQ(counts[i], 2);
    }
    EXPECT_EQ(query_tree_describe(ki_query_get_working(m.q)), before);

    // Scaled batch counts saturate instead of wrapping.
    ki::query::query_set_batching(m.q, UINT32_MAX / 2, 10, 20, 0.5f, 1, 1);
    // UINT32_MAX / 2 is 2147483647, and four times that is 8589934588, which does not fit in 32
    // bits, so the result stays at the maximum. The next stage gives 10 * 4 = 40.
    EXPECT_EQ(ki::query::query_scaled_batch_count(m.q, 0, 4), UINT32_MAX);
    EXPECT_EQ(ki::query::query_scaled_batch_count(m.q, 1, 4), 40u);
    const KIQueryBatching *b = query_batchingParameters(m.q);
    // The stored parameters stay unscaled; scaling happens only in the value returned by
    // query_scaled_batch_count.
    EXPECT_EQ(b[2].count, 20u);
    EXPECT_FLOAT_EQ(b[0].seconds, 0.5f);
}

// These limits are in place without any call to query_set_batching.
TEST(QueryObject, BatchingDefaults) {
    Made m{make("a == 1")};
    const KIQueryBatching *b = query_batchingParameters(m.q);
    EXPECT_FLOAT_EQ(b[0].seconds, 0.5f);
    EXPECT_EQ(b[0].count, 3000u);
    EXPECT_FLOAT_EQ(b[1].seconds, 1.0f);
    EXPECT_EQ(b[2].count, 3000u);
}

// Both copy calls hand over an array and the trees in it: free each tree first, then the array.
TEST(QueryObject, GroupingAndLiftingCopies) {
    Made m{make("a == 1", 0, 0, {}, {"kQVItemTitle == \"x\"", "kQVItemTitle == \"y\""},
                {"kQVItemTextContent == \"two words\"", "kQVItemTextContent == \"one\""})};
    ASSERT_NE(m.q, nullptr);
    query_node_t *trees = nullptr;
    int64_t n = 0;
    ki_query_copy_grouping(m.q, &trees, &n);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(query_tree_describe(trees[1]), "kQVItemTitle==\"y\"");
    for (int64_t i = 0; i < n; ++i) db_free_query_node(trees[i]);
    free(trees);

    QueryScopeEnv env;
    // The first pass frees everything it received, so the second would read freed memory if the
    // query had handed out its own trees.
    for (int pass = 0; pass < 2; ++pass) {  // prepared once, copied each time
        ki_query_copy_lifting(env, m.q, &trees, &n);
        ASSERT_EQ(n, 2);
        // A dropped string leaves a null in its slot, so positions still match the list given at
        // creation and callers must check each entry.
        EXPECT_EQ(trees[0], nullptr);  // splits into two terms: dropped
        ASSERT_NE(trees[1], nullptr);
        EXPECT_EQ(query_tree_describe(trees[1]), "kQVItemTextContent==\"one\"");
        for (int64_t i = 0; i < n; ++i) db_free_query_node(trees[i]);
        free(trees);
    }
    Made plain{make("a == 1")};
    // trees still points at the array freed above and n is 2, so the checks show that both are
    // reset for a query without grouping strings.
    ki_query_copy_grouping(plain.q, &trees, &n);
    EXPECT_EQ(trees, nullptr);
    EXPECT_EQ(n, 0);
}

// Gives -1 for a missing key, which keeps it apart from a real 0. The dictionary owns the value,
// so only the key is released.
double number(TSDictionaryRef d, const char *key) {
    TSStringRef k = S(key);
    auto v = static_cast<TSNumberRef>(TSDictionaryGetValue(d, k));
    TSRelease(k);
    double out = -1;
    if (v) TSNumberGetValue(v, kTSNumberFloat64Type, &out);
    return out;
}
// A missing date is -1 because 0 is a real value here: the reference date.
double date(TSDictionaryRef d, const char *key) {
    TSStringRef k = S(key);
    auto v = static_cast<TSDateRef>(TSDictionaryGetValue(d, k));
    TSRelease(k);
    return v ? TSDateGetAbsoluteTime(v) : -1;
}

// Timing exists only for queries created with option 0x2000; without it the copy is null.
TEST(QueryTiming, DictionaryAndFirstBatch) {
    Made off{make("a == 1")};
    EXPECT_EQ(ki_query_copyTimingInfo(off.q), nullptr);

    Made m{make("a == 1", 0x2000)};
    TSDictionaryRef d = ki_query_copyTimingInfo(m.q);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(TSDictionaryGetCount(d), 18);
    EXPECT_EQ(date(d, "kKIEndTimeFirstBatch"), 0);  // no batch yet: the reference date
    EXPECT_EQ(date(d, "kKIStartTime"), query_startTime(m.q));
    TSRelease(d);

    // Phases that took no time: the next batch sets the first-batch fields again.
    query_updateTimingOnInitialResults(m.q);
    // This time is added before the first batch that counts, so it belongs in both the total and
    // the first-batch field.
    kiquery_addtermtime(m.q, 0.25);
    kiquery_addscopetime(m.q, 0.5);
    query_updateTimingOnInitialResults(m.q);
    // Added after the first batch, so only the total may grow.
    kiquery_addtermtime(m.q, 1.0);
    kiquery_addsdbpages(m.q, 3);
    query_updateTimingOnInitialResults(m.q);  // a second batch changes nothing
    d = ki_query_copyTimingInfo(m.q);
    // The total is 0.25 + 1.0 = 1.25, while the first-batch value stays 0.25. These fractions are
    // exact in binary, so comparing for equality is sound.
    EXPECT_EQ(number(d, "kKITermTime"), 1.25);
    EXPECT_EQ(number(d, "kKITermTimeFirstBatch"), 0.25);
    EXPECT_EQ(number(d, "kKIScopeTimeFirstBatch"), 0.5);
    EXPECT_EQ(number(d, "kKISDBPages"), 3);
    EXPECT_GT(date(d, "kKIEndTimeFirstBatch"), 0);
    TSRelease(d);
}

// Four threads make 5000 additions each, 20000 in all. A plain read, add and write would lose some
// of them whenever two threads overlap. Sums of whole numbers this small are exact in a double, so
// a single lost addition fails the test.
TEST(QueryTiming, ConcurrentAdditionsAreNotLost) {
    Made m{make("a == 1", 0x2000)};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                kiquery_addsdbtime(m.q, 1.0);
                kiquery_addsdbobjects(m.q, 1);
            }
        });
    for (std::thread &t : threads) t.join();
    TSDictionaryRef d = ki_query_copyTimingInfo(m.q);
    EXPECT_EQ(number(d, "kKIAttributeTime"), 20000.0);
    EXPECT_EQ(number(d, "kKISDBObjects"), 20000.0);
    TSRelease(d);
}

// With onlyIfChanged set, null means that no name was renamed and the caller can keep its own
// list; otherwise an unchanged list comes back as a copy. An empty list gives null even without
// the flag. later selects the table that renames kQVItemFSName, and a name without an entry keeps
// its place in the list.
TEST(QueryAttributeNames, FetchListRemapping) {
    struct Case {
        std::vector<std::string> names;
        bool onlyIfChanged, later;
        bool null;
        std::vector<std::string> out;
    };
    const Case cases[] = {
        {{"kQVItemDisplayName"}, true, false, true, {}},
        {{"kQVItemDisplayName"}, true, true, true, {}},
        {{"kQVItemDisplayName"}, false, false, false, {"kQVItemDisplayName"}},
        {{"kQVItemFSName", "kQVItemTitle"},
         true,
         true,
         false,
         {"_kQVItemFileName", "kQVItemTitle"}},
        {{"kQVItemFSSize"}, true, false, false, {"kQVItemLogicalSize"}},
        {{}, false, false, true, {}},
    };
    for (const Case &c : cases) {
        TSArrayRef in = strings(c.names);
        TSArrayRef out = ki_attrs_remapping_copy(in, c.onlyIfChanged, c.later);
        EXPECT_EQ(out == nullptr, c.null);
        if (out) {
            EXPECT_EQ(values(out), c.out);
            TSRelease(out);
        }
        TSRelease(in);
    }
    TSArrayRef legacy = strings({"_kQVItemGroupId", "a"});
    TSArrayRef out = ki_legacy_attrs_remapping_copy(legacy, true);
    EXPECT_EQ(values(out), (std::vector<std::string>{"_kQVItemSyntheticGroupId", "a"}));
    TSRelease(out);
    TSRelease(legacy);
    // These totals pin the size of both tables, so adding or removing a name means updating the
    // number here.
    EXPECT_EQ(TSDictionaryGetCount(rewriteDict()), 37);
    EXPECT_EQ(TSDictionaryGetCount(ki_ferrow_attr_rewriteDict()), 19);
}

// A label number becomes part of the attribute's name, so comparing with 3 turns into a presence
// test: == 3 gives label_attribute(3) == \"*\", and != 3 keeps its operator. The value 9 is not
// mapped, so that leaf stays as written.
TEST(QueryAttributeNames, StoreFieldRemapping) {
    const std::string label3 = ki::query::label_attribute(3);
    struct Case {
        const char *query;
        bool later;
        std::string expected;
    };
    const Case cases[] = {
        {"kQVItemFSSize > 10", false, "kQVItemLogicalSize>\"10\""},
        {"kQVItemFSName == \"a\"", false, "kQVItemFSName==\"a\""},
        {"kQVItemFSName == \"a\"", true, "_kQVItemFileName==\"a\""},
        {"kQVItemFSLabel == 3", false, label3 + "==\"*\""},
        {"kQVItemFSLabel != 3", false, label3 + "!=\"*\""},
        {"kQVItemFSLabel == 9", false, "kQVItemFSLabel==\"9\""},
    };
    for (const Case &c : cases) {
        query_node_t t = db_make_query_node(c.query);
        // The tree is passed by address because the remapping may put another node at the root;
        // the pointer it leaves is the one to describe and free.
        queryRemapFieldsForStore(&t, c.later ? ki_ferrow_attr_rewriteDict() : ki_attr_rewriteDict(),
                                 nullptr);
        EXPECT_EQ(query_tree_describe(t), c.expected) << c.query;
        db_free_query_node(t);
    }
    // Label 0: "*" and "0" turn into the any-label and no-label queries.
    struct LabelCase {
        const char *query;
        bool any;
    };
    // Not being 0 means having some label, so != 0 expects the same as == \"*\", and == 0 the same
    // as != \"*\".
    const LabelCase labels[] = {{"kQVItemFSLabel == \"*\"", true},
                                {"kQVItemFSLabel != \"*\"", false},
                                {"kQVItemFSLabel == 0", false},
                                {"kQVItemFSLabel != 0", true}};
    for (const LabelCase &c : labels) {
        query_node_t t = db_make_query_node(c.query);
        queryRemapFieldsForStore(&t, ki_attr_rewriteDict(), nullptr);
        std::string text = query_tree_describe(t);
        // Finding labels 7 and 1 in the text shows that the single leaf was expanded, without
        // fixing the order or shape of the result.
        EXPECT_NE(text.find(ki::query::label_attribute(7)), std::string::npos) << c.query;
        EXPECT_NE(text.find(ki::query::label_attribute(1)), std::string::npos) << c.query;
        // The no-label query is the any-label query negated.
        EXPECT_EQ(text[0] == '!' || text.find("!=") != std::string::npos, !c.any) << text;
        db_free_query_node(t);
    }
}

}  // namespace
