// Exported query objects: creation from strings of every kind, refusals as NULL, and balanced
// retain/release (the ASan run's leak check fails the suite on a query left behind).
#include <gtest/gtest.h>
#include <kestrum/KIQuery.h>

#include <string>
#include <vector>

namespace {

// Creates queries through the exported functions and checks which texts and argument combinations
// are refused as null. S returns a string the caller owns, and array_of takes over such
// references, so nested lists can be written in one expression. A table drives creation from plain
// text, while the second test covers an item set, a filter and null arguments. What a test creates
// it must also release, or the leak check fails.
TSStringRef S(const char *s) {
    return TSStringCreateWithCString(nullptr, s, kTSStringEncodingUTF8);
}

// Takes over one reference to each item: the array holds its own after the append, so the one
// passed in is dropped. The result belongs to the caller and may itself be an item of an outer
// array_of.
TSArrayRef array_of(std::vector<TSTypeRef> items) {
    TSMutableArrayRef a = TSArrayCreateMutable(nullptr, 0, &kTSTypeArrayCallBacks);
    for (TSTypeRef v : items) {
        TSArrayAppendValue(a, v);
        TSRelease(v);
    }
    return a;
}

TEST(QueryApi, CreateFromEveryKindOfString) {
    // The second entry is itself an array, so scopes are tested with nested lists as well as plain
    // strings.
    TSArrayRef scopes = array_of({S("/v/a"), array_of({S("/v/b"), S("/v/b/x")})});
    TSArrayRef second = array_of({S("/v/c")});
    TSArrayRef fetch = array_of({S("kQVItemDisplayName"), S("kQVItemTitle")});
    TSArrayRef grouping = array_of({S("_kQVItemGroupId == 15")});
    TSArrayRef lifting = array_of({S("kQVItemTextContent == \"one\"")});
    struct Case {
        const char *text;
        TSArrayRef scopes, second, fetch, grouping, lifting;
        uint32_t options;
        int64_t mpg;
        bool made;
    };
    // The two rows with the same "@" text differ only in the fetch list: with it a query is made,
    // without it the text is refused. The other refusals are a constant false, an unfinished
    // comparison, and "a == 1" with an "@" term as its grouping.
    const Case cases[] = {
        {"kQVItemDisplayName == \"a*\"cd", nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, true},
        {"#kQVItemTextContent == \"x\"", nullptr, nullptr, nullptr, nullptr, nullptr, 0x800, 5,
         true},
        {"@kQVItemContentType == \"base.pdf\"", nullptr, nullptr, fetch, nullptr, nullptr, 0, 0,
         true},
        {"kQVItemFSSize > 3", scopes, second, nullptr, nullptr, nullptr, 0x200, 0, true},
        {"kQVItemFSSize > 3", nullptr, nullptr, fetch, grouping, lifting, 0x2000, 3, true},
        {"@kQVItemContentType == \"base.pdf\"", nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0,
         false},
        {"false", nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, false},
        {"a == ", nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, false},
        {"a == 1", nullptr, nullptr, nullptr, array_of({S("@b == 1")}), nullptr, 0, 0, false},
    };
    for (const Case &c : cases) {
        TSStringRef s = S(c.text);
        KIQueryRef q = KIQueryCreate(s, c.scopes, c.second, c.fetch, nullptr, c.options, c.mpg,
                                     c.grouping, c.lifting, nullptr);
        EXPECT_EQ(q != nullptr, c.made) << c.text;
        if (q) {
            // Retain returns the same pointer and adds a reference, so two releases are needed
            // below to balance creation and retain.
            EXPECT_EQ(KIQueryRetain(q), q);
            KIQuerySetBatchingParameters(q, 10, 20, 30, 0.1f, 0.2f, 0.3f);
            KIQueryRelease(q);
            KIQueryRelease(q);
        }
        TSRelease(s);
    }
    for (TSArrayRef a : {scopes, second, fetch, grouping, lifting}) TSRelease(a);
    // The last row builds its grouping in place and no variable holds it. Index 8 is that ninth
    // row and has to follow it if rows are added or moved.
    TSRelease(cases[8].grouping);
}

TEST(QueryApi, ItemsFilterAndNullArguments) {
    oid_t ids[] = {5, 6, 9};
    RLEOIDArrayRef items = RLEOIDArrayCreate(nullptr, ids, 3);
    TSStringRef s = S("kQVItemDisplayName == \"a\"");
    TSStringRef filter = S("kQVItemTitle == \"b\"");
    KIQueryRef q = KIQueryCreateWithItems(s, items, nullptr, nullptr, nullptr, nullptr, 0, 0,
                                          nullptr, nullptr, filter, nullptr);
    ASSERT_NE(q, nullptr);
    TSRelease(items);  // the query keeps its own reference
    TSMutableArrayRef spaces = TSArrayCreateMutable(nullptr, 0, &kTSTypeArrayCallBacks);
    int64_t n = 4;
    TSNumberRef num = TSNumberCreate(nullptr, kTSNumberSInt64Type, &n);
    TSArrayAppendValue(spaces, num);
    TSRelease(num);
    _KIQuerySetRVNameSpaces(q, spaces);
    TSRelease(spaces);
    KIQueryRelease(q);
    // The query text was accepted above, so the refusal is meant to come from the unbalanced
    // brackets in the filter.
    TSStringRef bad = S("((");
    EXPECT_EQ(KIQueryCreateWithItems(s, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr,
                                     nullptr, bad, nullptr),
              nullptr);
    EXPECT_EQ(
        KIQueryCreate(nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr),
        nullptr);
    // Retain, release and the setters all take a null query, so a caller can pass on a refused
    // creation unchecked.
    EXPECT_EQ(KIQueryRetain(nullptr), nullptr);
    KIQueryRelease(nullptr);
    KIQuerySetBatchingParameters(nullptr, 1, 2, 3, 1, 2, 3);
    _KIQuerySetRVNameSpaces(nullptr, nullptr);
    for (TSStringRef o : {s, filter, bad}) TSRelease(o);
}

}  // namespace
