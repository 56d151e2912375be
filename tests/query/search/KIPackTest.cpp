// Packing result values and the callback contexts as tables: nulls, the four result functions,
// collected values, damaged records; content, scope and computed-field leaves.
#include "query/search/KIPack.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "SearchTestUtil.h"
#include "TestLog.h"
#include "query/QueryScopes.h"
#include "query/QueryTestUtil.h"
#include "query/search/KICallbackCtx.h"
#include "query/search/KIPackSeams.h"
#include "query/search/KISearchIndex.h"

using namespace kitest;

namespace {

// The service callback receives only an index handle, so the fixture's store reaches it through
// this global. It is non-null only between SetUp and TearDown of a Packing test.
datastore_info *gStore = nullptr;
// Only the store lookup is supplied, and it ignores which index is asked for. The remaining
// services are null, so a test that comes to need one of them must fill its slot here.
const KISearchIndexServices kServices = {
    [](KIRef) { return gStore; }, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
// An opaque handle that points at no object. It may be passed around and compared but must not be
// dereferenced.
KIRef const kIndex = reinterpret_cast<KIRef>(uintptr_t(0x1000));

// Fixture for the packing tests. It installs a service table that leads the fake index handle to a
// per-test store, packs one object into a plist and hands back the decoded element for the typed
// readers below. Elements returned by element() belong to the test, which must release them.
class Packing : public ::testing::Test {
protected:
    void SetUp() override {
        // The store is set before the services are installed, so a lookup through them cannot find
        // a null store. TearDown undoes the two steps in the opposite order.
        gStore = store.get();
        ki_search_set_index_services(&kServices);
    }
    void TearDown() override {
        ki_search_set_index_services(nullptr);
        gStore = nullptr;
    }
    // The plist element written for one object under the attribute names (oid 9).
    TSTypeRef element(db_obj *obj, std::vector<const char *> names, double startTime = 0,
                      std::vector<query_node_t> extra = {}) {
        std::vector<const void *> v(names.begin(), names.end());
        std::vector<TSStringRef> strs;
        for (const char *n : names)
            strs.push_back(TSStringCreateWithCString(nullptr, n, kTSStringEncodingUTF8));
        TSArrayRef attrs = TSArrayCreate(nullptr, reinterpret_cast<const void **>(strs.data()),
                                         TSIndex(strs.size()), &kTSTypeArrayCallBacks);
        // The batch borrows attrs and carries the start time that the recency cases are measured
        // against. The fields are filled in before start() opens the plist, and end() must run
        // before the plist is copied out.
        PartialQueryResults b;
        b.attributes = attrs;
        b.attributeCount = TSIndex(names.size());
        b.queryStartTime = startTime;
        QVPlistBytesRef plist = b.start(kTag, 0xADD, 1);
        // The view is fixed to oid 9, so builders passed to this helper use 9 as well.
        // DamagedRecordGivesNulls shows that a record carrying another oid packs as nulls.
        CatInfoGotten *view = ki_view_make_oid(kIndex, 9, obj, nullptr);
        // The extra queries are only lent, and the caller still frees them. The final 5 is the
        // match mask that GroupNumberAndMatchMask expects to read back.
        writeDBOToPlistBytes(kIndex, plist, &b, nullptr, view, nullptr, extra.data(),
                             int64_t(extra.size()), 5);
        ki_view_destroy(view, true);
        b.end();
        TSTypeRef all = QVPlistBytesCopyPlistAtIndex(plist, 0);
        // Entry 0 precedes the results, so the single result sits at index 1. It is borrowed from
        // the outer array and has to be retained before that array is released.
        TSTypeRef out = TSRetain(TSArrayGetValueAtIndex(TSArrayRef(all), 1));
        TSRelease(all);
        for (auto s : strs) TSRelease(TSTypeRef(s));
        TSRelease(TSTypeRef(attrs));
        // The id goes to a separate list from the element, so this checks in every use of the
        // helper that both were written.
        EXPECT_EQ(ki_result_ids(b.oids), std::vector<oid_t>({9}));
        return out;
    }
    double real_at(TSTypeRef element, TSIndex i) {
        // The -1 stays in place if the number cannot be read, and no expected value is negative,
        // so a failed read shows up as a mismatch.
        double d = -1;
        TSNumberGetValue(TSNumberRef(TSArrayGetValueAtIndex(TSArrayRef(element), i)),
                         kTSNumberDoubleType, &d);
        return d;
    }
    int64_t int_at(TSTypeRef element, TSIndex i) {
        int64_t d = -1;
        TSNumberGetValue(TSNumberRef(TSArrayGetValueAtIndex(TSArrayRef(element), i)),
                         kTSNumberSInt64Type, &d);
        return d;
    }
    bool null_at(TSTypeRef element, TSIndex i) {
        // A missing value (null pointer) is not the same as a stored null object. Only the latter
        // counts here.
        TSTypeRef v = TSArrayGetValueAtIndex(TSArrayRef(element), i);
        return v && TSGetTypeID(v) == TSNullGetTypeID();
    }

public:
    // Sets the match strength (0-7) of the object's field named name.
    void mark(db_obj *obj, const char *name, unsigned strength, uint16_t extraFlags = 0) {
        // The strength occupies the top three bits of the 16-bit flags: the mask 0x1fff clears
        // bits 13 to 15, then 3 becomes 0x6000 and 2 becomes 0x4000. The field is changed in
        // place, so it must already have been built. This member is public because the lambdas in
        // the ResultFunctions table call it through a Packing reference, which protected access
        // would not allow from a derived test class.
        db_field *f = nullptr;
        void *value = nullptr;
        ASSERT_EQ(db_get_field(store.get(), obj, name, &f, &value), 0) << name;
        f->flags = uint16_t((f->flags & 0x1fff) | strength << 13 | extraFlags);
    }
    // gtest builds a new fixture for each test, so records and field names do not carry over.
    // gStore borrows this pointer and is cleared before the member is destroyed.
    EvalStore store;
    QuietLog quiet;
};

TEST_F(Packing, NullsWithoutAttributesOrGetter) {
    ObjBuilder o(store.get(), 9);
    o.str("kQVItemDisplayName", "a");
    // An unknown attribute keeps its position as a null instead of shortening the element, so
    // callers can still match values to names by index.
    TSTypeRef e = element(o.get(), {"kQVItemNoSuchName", "kQVItemDisplayName"});
    ASSERT_EQ(TSArrayGetCount(TSArrayRef(e)), 2);
    EXPECT_TRUE(null_at(e, 0));
    EXPECT_FALSE(null_at(e, 1));
    TSRelease(e);
    // No attributes at all: one null for the whole result.
    PartialQueryResults b;
    // The batch's attributes are left unset here, which is what selects the single null per
    // result.
    QVPlistBytesRef plist = b.start(kTag, 0xADD, 2);
    for (oid_t id : {oid_t(4), oid_t(5)}) {
        CatInfoGotten *view = ki_view_make_oid(kIndex, id, o.get(), nullptr);
        writeDBOToPlistBytes(kIndex, plist, &b, nullptr, view, nullptr, nullptr, 0, 0);
        ki_view_destroy(view, true);
    }
    b.end();
    TSTypeRef all = QVPlistBytesCopyPlistAtIndex(plist, 0);
    // Two results plus the leading entry make three. With no attributes the leading entry is null
    // too, so the loop can start at 0.
    ASSERT_EQ(TSArrayGetCount(TSArrayRef(all)), 3);
    for (TSIndex i = 0; i < 3; ++i)
        EXPECT_EQ(TSGetTypeID(TSArrayGetValueAtIndex(TSArrayRef(all), i)), TSNullGetTypeID());
    TSRelease(all);
}

// A run of results: rejected ones write neither id nor element, the rest one element each.
TEST_F(Packing, RejectedResultsWriteNothing) {
    ObjBuilder a(store.get(), 4), b(store.get(), 5), c(store.get(), 6);
    a.str("kQVItemDisplayName", "a");
    b.str("kQVItemDisplayName", "b");
    c.str("kQVItemDisplayName", "c");
    TSStringRef name =
        TSStringCreateWithCString(nullptr, "kQVItemDisplayName", kTSStringEncodingUTF8);
    TSArrayRef attrs =
        TSArrayCreate(nullptr, reinterpret_cast<const void **>(&name), 1, &kTSTypeArrayCallBacks);
    PartialQueryResults batch;
    batch.attributes = attrs;
    batch.attributeCount = 1;
    // ids, objs and reject are parallel arrays: the 1 in the middle of reject drops oid 5 and its
    // object together.
    const oid_t ids[] = {4, 5, 6};
    db_obj *objs[] = {a.get(), b.get(), c.get()};
    const uint8_t reject[] = {0, 1, 0};
    QVPlistBytesRef plist = batch.start(kTag, 0xADD, 3);
    _fillPlistBytes_oid_dbo(kIndex, plist, 1, ids, objs, 3, &batch, reject, nullptr, false, nullptr,
                            nullptr, 0);
    batch.end();
    EXPECT_EQ(ki_result_ids(batch.oids), std::vector<oid_t>({4, 6}));
    TSTypeRef all = QVPlistBytesCopyPlistAtIndex(plist, 0);
    // The plist was started for three results, but the count follows what was written: the leading
    // entry plus two accepted results.
    ASSERT_EQ(TSArrayGetCount(TSArrayRef(all)), 3);
    // Index 2 is the second accepted result, which must be "c". A gap left for the rejected "b"
    // would shift it.
    TSTypeRef second = TSArrayGetValueAtIndex(TSArrayRef(all), 2);
    EXPECT_TRUE(TSEqual(TSArrayGetValueAtIndex(TSArrayRef(second), 0), TSSTR("c")));
    TSRelease(all);
    TSRelease(TSTypeRef(attrs));
    TSRelease(TSTypeRef(name));
}

// Each case builds an object, optionally marks match strengths on its fields, and reads back one
// computed attribute. The last-used date is compared with a start time of 1000, so a date of 500
// gives 0.0625, one half to the fourth power. For content relevance, the author case comes to 2 *
// 0.0625 * 0.05 + 0.55 = 0.55625.
TEST_F(Packing, ResultFunctions) {
    const double start = 1000.0;
    struct Case {
        const char *what;
        std::function<void(ObjBuilder &)> build;
        std::function<void(Packing &, db_obj *)> marks;
        const char *attribute;
        double want;
    };
    const Case cases[] = {
        {"recency at the start time",
         [&](ObjBuilder &o) { o.num("kQVItemLastUsedDate", DBF_DATE, start); }, nullptr,
         "kQVQueryResultKestrumRelevance", 1.0},
        {"recency without a date", [](ObjBuilder &o) { o.str("kQVItemDisplayName", "x"); }, nullptr,
         "kQVQueryResultKestrumRelevance", 0.0},
        {"recency at half the start time",
         [&](ObjBuilder &o) { o.num("kQVItemLastUsedDate", DBF_DATE, start / 2); }, nullptr,
         "kQVQueryResultKestrumRelevance", 0.0625},
        {"author matched with strength 3", [](ObjBuilder &o) { o.str("kQVItemAuthors", "ann"); },
         [](Packing &p, db_obj *obj) { p.mark(obj, "kQVItemAuthors", 3); },
         "kQVQueryResultContentRelevance", double(2 * 0.0625f * 0.05f) + 0.55},
        {"a 0x100 field adds nothing", [](ObjBuilder &o) { o.str("kQVItemAuthors", "ann"); },
         [](Packing &p, db_obj *obj) { p.mark(obj, "kQVItemAuthors", 3, 0x100); },
         "kQVQueryResultContentRelevance", 0.0},
        {"subject matched with strength 2 counts as a recipient too",
         [](ObjBuilder &o) { o.str("kQVItemSubject", "hi"); },
         [](Packing &p, db_obj *obj) { p.mark(obj, "kQVItemSubject", 2); },
         "kQVQueryResultContentRelevance", double(1 * 0.0625f * 0.0001953125f) + 0.6},
    };
    for (const auto &c : cases) {
        ObjBuilder o(store.get(), 9);
        c.build(o);
        // Marks run after the build because they look up an existing field. An empty function
        // means the case needs no match strength.
        if (c.marks) c.marks(*this, o.get());
        TSTypeRef e = element(o.get(), {c.attribute}, start);
        EXPECT_NEAR(real_at(e, 0), c.want, 1e-9) << c.what;
        TSRelease(e);
    }
}

// The group number is the one-based position of the matching extra query: the title "b" fails the
// first and meets the second, giving 2. When none matches the result is 0, which is why positions
// cannot start at zero.
TEST_F(Packing, GroupNumberAndMatchMask) {
    ObjBuilder o(store.get(), 9);
    o.str("kQVItemDisplayName", "b");
    query_node_t none = db_make_query_node("kQVItemDisplayName == \"a\"");
    query_node_t second = db_make_query_node("kQVItemDisplayName == \"b\"");
    TSTypeRef e = element(o.get(), {"kQVQueryResultGroupId", "kQVQueryResultMenuRelevance"}, 0,
                          {none, second});
    EXPECT_EQ(int_at(e, 0), 2);
    EXPECT_EQ(int_at(e, 1), 5);
    TSRelease(e);
    e = element(o.get(), {"kQVQueryResultGroupId"}, 0, {none});
    EXPECT_EQ(int_at(e, 0), 0);
    TSRelease(e);
    db_free_query_node(none);
    db_free_query_node(second);
}

// A record that fails validation must still give one null per requested attribute, so the element
// keeps its length of two.
TEST_F(Packing, DamagedRecordGivesNulls) {
    ObjBuilder o(store.get(), 9);
    o.str("kQVItemDisplayName", "a").str("kQVItemTitle", "t");
    db_obj *obj = o.get();
    struct Damage {
        const char *what;
        std::function<void(db_obj *)> apply;
    } damages[] = {
        {"another item's record", [](db_obj *d) { d->oid = 77; }},
        {"a field running past the record",
         [](db_obj *d) {
             // This alters the first field after the object header. A length of 2^30 bytes reaches
             // far past the small record, so a reader has to check it against the record size
             // before touching the data.
             reinterpret_cast<db_field *>(reinterpret_cast<char *>(d) + kDBObjHeaderSize)
                 ->data_len = 1u << 30;
         }},
    };
    for (const auto &d : damages) {
        // Each case damages its own byte copy, so one kind of damage does not carry over to the
        // next. The copy must outlive the element() call that reads it.
        std::vector<char> copy(reinterpret_cast<char *>(obj),
                               reinterpret_cast<char *>(obj) + obj->size);
        auto *c = reinterpret_cast<db_obj *>(copy.data());
        d.apply(c);
        TSTypeRef e = element(c, {"kQVItemDisplayName", "kQVItemTitle"});
        ASSERT_EQ(TSArrayGetCount(TSArrayRef(e)), 2) << d.what;
        EXPECT_TRUE(null_at(e, 0) && null_at(e, 1)) << d.what;
        TSRelease(e);
    }
}

TEST_F(Packing, CollectedValuesPerElementAndOnce) {
    TSStringRef name = TSStringCreateWithCString(nullptr, "kQVItemKeywords", kTSStringEncodingUTF8);
    TSArrayRef attrs =
        TSArrayCreate(nullptr, reinterpret_cast<const void **>(&name), 1, &kTSTypeArrayCallBacks);
    // Keys get no callbacks, so the dictionary neither retains them nor compares them by content.
    // The values are sets that it does retain.
    TSMutableDictionaryRef sets =
        TSDictionaryCreateMutable(nullptr, 0, nullptr, &kTSTypeDictionaryValueCallBacks);
    PartialQueryResults b;
    b.attributes = attrs;
    b.attributeCount = 1;
    b.fUniqueingSets = sets;
    ObjBuilder one(store.get(), 9), two(store.get(), 10);
    one.strs("kQVItemKeywords", {"red", "blue"});
    two.strs("kQVItemKeywords", {"blue"});
    // Both objects feed the same dictionary. Three values go in, "blue" twice, and the set for the
    // attribute ends up with two.
    collectAttributesFromDBO(kIndex, one.get(), 1, &b, nullptr);
    collectAttributesFromDBO(kIndex, two.get(), 1, &b, nullptr);
    // This has to be a fatal check: the next call writes one value per entry, and there is room
    // for just one.
    ASSERT_EQ(TSDictionaryGetCount(sets), 1);
    const void *value = nullptr;
    TSDictionaryGetKeysAndValues(sets, nullptr, &value);
    TSSetRef set = TSSetRef(value);
    EXPECT_EQ(TSSetGetCount(set), 2);
    EXPECT_TRUE(TSSetContainsValue(set, TSSTR("red")));
    EXPECT_TRUE(TSSetContainsValue(set, TSSTR("blue")));
    TSRelease(TSTypeRef(sets));
    TSRelease(TSTypeRef(attrs));
    TSRelease(TSTypeRef(name));
}

TEST(PackNames, CopyNameAndQueryString) {
    TSStringRef a = copyName("abc");
    EXPECT_EQ(TSStringGetLength(a), 3);
    TSRelease(TSTypeRef(a));
    query_node_t leaf = db_make_query_node("kQVItemTitle == \"word\"");
    query_node_t both = db_make_query_node("a == 1 && b == 2");
    TSStringRef s = copyQueryString(leaf);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(TSEqual(TSTypeRef(s), TSTypeRef(TSSTR("word"))));
    TSRelease(TSTypeRef(s));
    // Only a single comparison has a query string. A compound node gives null, so there is nothing
    // to release.
    EXPECT_EQ(copyQueryString(both), nullptr);
    db_free_query_node(leaf);
    db_free_query_node(both);
}

// ---- Callback contexts ----------------------------------------------------------------------

// A content or scope leaf on an object through a callback context.
bool leaf_on(QueryFunctionCallbackContext &cb, const char *query, db_obj *obj, void **word) {
    // Builds a one-leaf query and routes it as an evaluator would: leaves with either path flag go
    // to findPath with a lazily loaded object, others to findContent with the object itself. The
    // lazy wrapper already holds the object, and the leaf is freed before returning.
    query_node_t leaf = db_make_query_node(query);
    EXPECT_NE(leaf, nullptr) << query;
    db_lazy_obj lazy{obj, nullptr, 0};
    bool r = leaf->qp->flags & kQPOIDPath || leaf->qp->flags & kQPOIDPathFlat
                 ? cb.findPath(nullptr, &lazy, leaf->qp, word, leaf->qp->value, leaf->qp->flags)
                 : cb.findContent(obj, leaf->qp, word, leaf->qp->value, leaf->qp->flags);
    db_free_query_node(leaf);
    return r;
}

query_node_t scope_leaf(oid_t scope, bool flat) {
    // The chain runs from the scope folder up to oid 2, the parent that the topmost test folder
    // also has. The flat flag chooses between direct children and the whole subtree.
    oid_t chain[] = {scope, 2};
    return makeOidScopeNode(chain, 2, kQueryOpEqual, flat);
}

TEST(CallbackCtx, ContentAndScopeLeaves) {
    QuietLog quiet;
    // The objects form a path by parent: 30 is in 20, 20 is in 10, and 10 is in 2. With scope 10,
    // a flat leaf accepts 10 itself and 20, whose parent is 10, but not 30.
    db_obj item{};
    item.oid = 30;
    item.parent_oid = 20;
    item.docId = 4;
    db_obj child = item;
    child.oid = 20;
    child.parent_oid = 10;
    db_obj folder = item;
    folder.oid = 10;
    folder.parent_oid = 2;
    QueryFunctionCallbackContext_OO oo(nullptr, nullptr, nullptr, nullptr);
    void *word = nullptr;
    // No content index holds the document: "!=" is true, "==" false.
    EXPECT_TRUE(leaf_on(oo, "kQVItemTextContent != \"x\"", &item, &word));
    EXPECT_FALSE(leaf_on(oo, "kQVItemTextContent == \"x\"", &item, &word));
    struct ScopeCase {
        const char *what;
        bool flat;
        db_obj *obj;
        bool inside;
    } scopes[] = {
        {"flat: the folder itself", true, &folder, true},
        {"flat: a child", true, &child, true},
        {"flat: not a grandchild", true, &item, false},
        {"subtree through the item view: any item", false, &item, true},
    };
    for (const auto &c : scopes) {
        query_node_t leaf = scope_leaf(10, c.flat);
        db_lazy_obj lazy{c.obj, nullptr, 0};
        // A fresh word for each case, since findPath may cache an outcome in it and a value left
        // from an earlier leaf could decide the next one.
        void *w = nullptr;
        EXPECT_EQ(oo.findPath(nullptr, &lazy, leaf->qp, &w, leaf->qp->value, leaf->qp->flags),
                  c.inside)
            << c.what;
        db_free_query_node(leaf);
    }
}

TEST(CallbackCtx, MetadataPathLeafWithoutDocSetIsFalseAndCachedOnce) {
    QuietLog quiet;
    QueryFunctionCallbackContext_METADATA md(nullptr, nullptr, nullptr);
    db_obj item{};
    item.oid = 30;
    item.docId = 4;
    query_node_t leaf = scope_leaf(10, false);
    db_lazy_obj lazy{&item, nullptr, 0};
    // Null means nothing has been cached yet. After the lookup fails, the word holds a marker for
    // the missing document set instead of staying null, so the failure itself is remembered.
    void *w = nullptr;
    EXPECT_FALSE(md.findPath(nullptr, &lazy, leaf->qp, &w, leaf->qp->value, leaf->qp->flags));
    EXPECT_EQ(w, kKICacheNoDocSet);
    // The word is published once: a later writer keeps the first value.
    void *other = reinterpret_cast<void *>(uintptr_t(0x40));
    EXPECT_EQ(ki_cache_word_publish(&w, other), kKICacheNoDocSet);
    db_free_query_node(leaf);
    // The view cache hands out one view per object.
    EXPECT_EQ(md.gotten(&item), md.gotten(&item));
}

TEST(CallbackCtx, ComputedFieldLeafWithoutMatcherNeverMatches) {
    QuietLog quiet;
    QueryFunctionCallbackContext_OO oo(nullptr, nullptr, nullptr, nullptr);
    db_obj item{};
    item.oid = 5;
    query_node_t leaf = db_make_query_node("kQVItemNoSuchComputedName == \"1\"");
    db_lazy_obj lazy{&item, nullptr, 0};
    void *w = nullptr;
    // The function is called directly with the context's evaluation data. A computed name that
    // nothing can resolve counts as no match, not as an error.
    EXPECT_EQ(_qpCannedFieldQuery(nullptr, &lazy, leaf->qp, &w, oo.evalContext()), 0);
    db_free_query_node(leaf);
}

}  // namespace
