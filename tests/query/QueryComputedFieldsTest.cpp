// Computed values over a stand-in index: object facts, content types and groups, labels by
// format version, matched-field reports, accumulated sizes, the raw record by credential, and
// cached text under a writer that truncates it.
#include "query/QueryComputedFields.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ComputedTestUtil.h"
#include "QueryTestUtil.h"
#include "core/user/KIUserCtx.h"

namespace {

std::string describe(TSTypeRef v) {
    if (!v) return "(none)";
    const TSTypeID t = TSGetTypeID(v);
    if (t == TSStringGetTypeID()) {
        char buf[1024] = {};
        TSStringGetCString(static_cast<TSStringRef>(v), buf, sizeof buf, kTSStringEncodingUTF8);
        return buf;
    }
    if (t == TSNumberGetTypeID()) {
        int64_t n = 0;
        TSNumberGetValue(static_cast<TSNumberRef>(v), kTSNumberSInt64Type, &n);
        return std::to_string(n);
    }
    if (t == TSBooleanGetTypeID()) return v == kTSBooleanTrue ? "true" : "false";
    if (t == TSDateGetTypeID())
        return "date " + std::to_string(static_cast<long long>(
                             TSDateGetAbsoluteTime(static_cast<TSDateRef>(v))));
    if (t == TSNullGetTypeID()) return "null";
    if (t == TSArrayGetTypeID()) {
        std::string out = "[";
        auto a = static_cast<TSArrayRef>(v);
        for (TSIndex i = 0; i < TSArrayGetCount(a); ++i)
            out += (i ? "," : "") + describe(TSArrayGetValueAtIndex(a, i));
        return out + "]";
    }
    return "?";
}

// The getter of a computed field by name, its value described ("(none)" when it returned false).
std::string get(KIRef index, const char *name, KIUserCtxRef user, uint64_t oid, db_obj *object,
                CatInfoGotten *view) {
    const ki_cannedattr_struct *entry = in_word_set(name, static_cast<unsigned>(std::strlen(name)));
    EXPECT_NE(entry, nullptr) << name;
    if (!entry) return "";
    bool returned = false;
    TSTypeRef v = fetch_value(
        [&](QVPlistBytesRef out) {
            return entry->getter(index, name, user, oid, object, view, out);
        },
        &returned);
    const std::string text = returned ? describe(v) : "(none)";
    if (v) TSRelease(v);
    return text;
}

// Sets match counts (and flag 0x100) on the named fields of an object.
void mark(datastore_info *store, db_obj *object, const char *name, uint16_t flags) {
    unsigned cursor = 0;
    const char *n = nullptr;
    db_field *field = nullptr;
    while (db_next_field(store, object, &cursor, &n, &field) == ki::kErrMore && field)
        if (n && std::strcmp(n, name) == 0) field->flags |= flags;
}

struct Fixture {
    SeamsScope seams;
    EvalStore store;
    kitest::ScratchDir dir{"computed"};
    TestIndex index;
    Fixture() { index.store = store.get(); }
    uint64_t add_path(uint64_t oid, const std::string &name) {
        index.paths[oid] = dir.path(name);
        return oid;
    }
};

TEST(ComputedValues, ObjectFactsAndTypes) {
    Fixture f;
    ASSERT_EQ(mkdir(f.dir.path("folder").c_str(), 0755), 0);
    ASSERT_TRUE(f.dir.write("notes.txt", "n"));
    ASSERT_TRUE(f.dir.write("data.db", "d"));
    ASSERT_TRUE(f.dir.write("blob.qqq", "q"));
    f.add_path(10, "folder");
    f.add_path(11, "notes.txt");
    f.add_path(12, "data.db");
    f.add_path(13, "blob.qqq");
    f.add_path(14, "gone");  // never made
    const uint64_t mtime = 1000000ull * (978307200 + 5000);
    ObjBuilder object(f.store.get(), 11, mtime);
    struct Case {
        const char *name;
        uint64_t oid;
        bool withObject;
        std::string expected;
    };
    const Case cases[] = {
        {"_kQVItemFileId", 11, true, "11"},
        {"kQVItemAttributeChangeDate", 11, true, "date 5000"},
        {"kQVItemAttributeChangeDate", 11, false, "(none)"},
        {"_kQVItemFSContentType", 10, false, "base.folder"},
        {"_kQVItemFSContentType", 11, false, "base.plain-text"},
        {"_kQVItemFSContentType", 13, false, "null"},
        {"_kQVItemFSContentType", 14, false, "(none)"},
        {"_kQVItemFSGroupId", 11, false, "18"},      // a listed type
        {"_kQVItemFSGroupId", 12, false, "14"},      // a tree without a listed type
        {"_kQVItemFSGroupId", 13, false, "(none)"},  // no tree: group 0
        {"_kQVItemFSDisplayKind", 11, false, "base.plain-text"},
        {"_kQVItemFSDisplayName", 11, false, "notes.txt"},
        {"_kQVItemServerVersion", 11, false, "6.1.0-test"},
        {"_kQVItemOnBootVolume", 11, false, "true"},
        {"_kQVItemCachedIcon", 11, true, "(none)"},
        {"kQVStoreLastHealthCheck", 11, false, "null"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(c.oid));
        db_obj *o = c.withObject ? object.get() : nullptr;
        CatInfoGotten_OID view(f.index.ref(), c.oid, o, nullptr);
        EXPECT_EQ(get(f.index.ref(), c.name, nullptr, c.oid, o, &view), c.expected);
        view.clearObject();
    }
    // Without an item view the content type, group and kind have no value.
    EXPECT_EQ(ki_groupValue(f.index.ref(), 11, nullptr, nullptr), 0);
    TSTypeRef none = copyFSContentType(f.index.ref(), 11, nullptr, nullptr);
    EXPECT_EQ(none, nullptr);
}

TEST(ComputedValues, ContentTypeIsComputedOncePerView) {
    Fixture f;
    ASSERT_TRUE(f.dir.write("a.txt", "a"));
    f.add_path(20, "a.txt");
    CatInfoGotten_OID view(f.index.ref(), 20, nullptr);
    TSTypeRef first = copyFSContentType(f.index.ref(), 20, nullptr, &view);
    ASSERT_TRUE(f.dir.write("a.txt", "a"));
    ASSERT_EQ(rename(f.dir.path("a.txt").c_str(), f.dir.path("a.db").c_str()), 0);
    TSTypeRef second = copyFSContentType(f.index.ref(), 20, nullptr, &view);
    EXPECT_EQ(first, second);
    TSRelease(first);
    TSRelease(second);
}

TEST(ComputedValues, SyntheticGroupResolvesStoredFourteenThroughTheTree) {
    Fixture f;
    struct Case {
        uint8_t stored;
        std::initializer_list<const char *> tree;  // empty: no tree field
        std::string expected;
    };
    const Case cases[] = {
        {3, {"t.five"}, "3"},
        {14, {"t.none", "t.five"}, "5"},
        {14, {"t.none"}, "14"},
        {14, {}, "14"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        ObjBuilder object(f.store.get(), 30);
        object.num("_kQVItemGroupId", DBF_UINT8, c.stored);
        if (c.tree.size()) object.strs("kQVItemContentTypeTree", c.tree, DB_FIELD_UNIQUED);
        f.index.groups = {{db_get_id_for_string(f.store.get(), "t.five"), 5}};
        EXPECT_EQ(
            get(f.index.ref(), "_kQVItemSyntheticGroupId", nullptr, 30, object.get(), nullptr),
            c.expected);
    }
    ObjBuilder bare(f.store.get(), 31);
    EXPECT_EQ(get(f.index.ref(), "_kQVItemSyntheticGroupId", nullptr, 31, bare.get(), nullptr),
              "(none)");
}

TEST(ComputedValues, LabelIdsByFormatVersion) {
    Fixture f;
    ObjBuilder object(f.store.get(), 40);
    object.num("kQVLabel_user_red", DBF_UINT8, uint8_t{1});
    object.raw("kQVLabel_user_blue", DBF_UINT8, "\1", 1, DB_FIELD_TAG_4);
    object.num("kQVItemTitle", DBF_UINT8, uint8_t{1});
    for (const auto &[version, expected] :
         std::vector<std::pair<int, std::string>>{{72, "[red,blue]"}, {73, "[blue]"}}) {
        f.index.ciVersion = version;
        EXPECT_EQ(get(f.index.ref(), "kQVItemLabelIDs", nullptr, 40, object.get(), nullptr),
                  expected)
            << version;
    }
}

TEST(ComputedValues, MatchedFieldReports) {
    Fixture f;
    ObjBuilder marked(f.store.get(), 50);
    marked.str("kQVItemDisplayName", "Report")
        .str("kQVItemKeywords", "plans")
        .str("kQVItemAuthors", "someone")
        .str("kQVItemComment", "hidden");
    mark(f.store.get(), marked.get(), "kQVItemKeywords", 0x2000);
    mark(f.store.get(), marked.get(), "kQVItemDisplayName", 0x4000);
    mark(f.store.get(), marked.get(), "kQVItemComment", 0x2000 | 0x100);  // left out of reports
    f.index.displayNameId = db_get_id_for_field(f.store.get(), "kQVItemDisplayName");
    ObjBuilder textOnly(f.store.get(), 51, 0, DB_OBJ_TEXT_MATCHED);
    textOnly.str("kQVItemDisplayName", "Other");
    ObjBuilder none(f.store.get(), 52);
    none.str("kQVItemDisplayName", "None");
    struct Case {
        const char *name;
        db_obj *object;
        std::string expected;
    };
    const Case cases[] = {
        {"kQVQueryResultMatchedFields", marked.get(), "[kQVItemDisplayName,kQVItemKeywords]"},
        {"kQVQueryResultMatchedFields", textOnly.get(), "[kQVItemTextContent]"},
        {"kQVQueryResultMatchedFields", nullptr, "[]"},
        {"kQVQueryResultMatchedDisplayNameField", marked.get(), "true"},
        {"kQVQueryResultMatchedDisplayNameField", textOnly.get(), "false"},
        {"kQVQueryResultTopMatchedField", marked.get(), "[kQVItemDisplayName,Report]"},
        {"kQVQueryResultTopMatchedField", textOnly.get(), "[kQVItemTextContent]"},
        {"kQVQueryResultTopMatchedField", none.get(), "(none)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(get(f.index.ref(), c.name, nullptr, 50, c.object, nullptr), c.expected);
    }
}

TEST(ComputedValues, AccumulatedSizesClampNegativesAndQueueOneRecount) {
    Fixture f;
    for (int g = 0; g < 18; ++g) f.index.sizes[g] = 100 * (g + 1);
    EXPECT_EQ(get(f.index.ref(), "kQVStoreAccumulatedSizes", nullptr, 1, nullptr, nullptr),
              "[100,200,300,400,500,600,700,800,900,1000,1100,1200,1300,1400,1500,1600,1700,1800]");
    EXPECT_EQ(f.index.recomputes, 0);
    f.index.sizes[2] = -5;
    f.index.sizes[7] = -1;
    EXPECT_EQ(get(f.index.ref(), "kQVStoreAccumulatedSizes", nullptr, 1, nullptr, nullptr),
              "[100,200,0,400,500,600,700,0,900,1000,1100,1200,1300,1400,1500,1600,1700,1800]");
    EXPECT_EQ(f.index.recomputes, 1);
}

KIUserCtxRef user_with(uint64_t token, const QVCredential &credential) {
    KIUserCtxRef user = ki::user_ctx_create(nullptr, token, nullptr, nullptr, nullptr, nullptr,
                                            credential, nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(user, nullptr);
    return user;
}

TEST(ComputedValues, RawRecordOnlyForRoot) {
    Fixture f;
    ObjBuilder object(f.store.get(), 60, 1000000ull * (978307200 + 7));
    object.str("kQVItemDisplayName", "Raw");
    object.get()->parent_oid = 6;
    f.index.ancestors = {3, 2};
    QVCredential root{}, other{};
    other.uid = 501;
    KIUserCtxRef rootUser = user_with(0, root);
    KIUserCtxRef otherUser = user_with(0, other);
    KIUserCtxRef tokenUser = user_with(77, QVCredential{});
    ki::KIUserCtxRemoveCredential(tokenUser);
    ASSERT_FALSE(ki::user_ctx_has_credential(tokenUser));
    bool returned = false;
    TSTypeRef dict = fetch_value(
        [&](QVPlistBytesRef out) {
            return ki_getSDBInfo(f.index.ref(), "_kQVItemSDBInfo", rootUser, 60, object.get(),
                                 nullptr, out);
        },
        &returned);
    ASSERT_TRUE(returned);
    ASSERT_NE(dict, nullptr);
    auto d = static_cast<TSDictionaryRef>(dict);
    EXPECT_EQ(describe(TSDictionaryGetValue(d, TSSTR("kQVItemDisplayName"))), "Raw");
    EXPECT_EQ(describe(TSDictionaryGetValue(d, TSSTR("oid"))), "60");
    EXPECT_EQ(describe(TSDictionaryGetValue(d, TSSTR("parent_oid"))), "6");
    EXPECT_EQ(describe(TSDictionaryGetValue(d, TSSTR("oid_path"))), "/2/3/6/60");
    EXPECT_EQ(describe(TSDictionaryGetValue(d, TSSTR("kQVItemAttributeChangeDate"))), "date 7");
    TSRelease(dict);
    for (KIUserCtxRef user : {otherUser, tokenUser, KIUserCtxRef{nullptr}})
        EXPECT_EQ(get(f.index.ref(), "_kQVItemSDBInfo", user, 60, object.get(), nullptr), "(none)");
    TSRelease(rootUser);
    TSRelease(otherUser);
    TSRelease(tokenUser);
}

TEST(ComputedValues, SnapshotDatesAndCollectors) {
    Fixture f;
    ObjBuilder object(f.store.get(), 70);
    const double newest = 100, oldest = 50, plain = 7;
    object.raw("_kRetrovaneNewestSnapshot_a", DBF_DATE, &newest, 8, DB_FIELD_UNTAGGED_FALLBACK);
    object.raw("_kRetrovaneOldestSnapshot_a", DBF_DATE, &oldest, 8, DB_FIELD_UNTAGGED_FALLBACK);
    object.raw("_kRetrovaneNewestSnapshot_b", DBF_DATE, &plain, 8);  // without 0x1000
    EXPECT_EQ(
        get(f.index.ref(), "_kQVItemAllNewestSnapshotDates", nullptr, 70, object.get(), nullptr),
        "[date 100]");
    EXPECT_EQ(
        get(f.index.ref(), "_kQVItemAllOldestSnapshotDates", nullptr, 70, object.get(), nullptr),
        "[date 50]");
    TSMutableSetRef set = TSSetCreateMutable(nullptr, 0, &kTSTypeSetCallBacks);
    EXPECT_TRUE(ki_CollectRVLifeEnd(f.index.ref(), 70, object.get(), set, nullptr));
    EXPECT_TRUE(ki_CollectRVLifeBegin(f.index.ref(), 70, object.get(), set, nullptr));
    EXPECT_EQ(TSSetGetCount(set), 2);
    TSRelease(set);
}

// ---- Cached text --------------------------------------------------------------------------------

TEST(CachedText, ReadsAtMostTheLimit) {
    Fixture f;
    f.index.textCacheDir = f.dir.path();
    const std::string big(200 * 1024, 'z');
    ASSERT_TRUE(f.dir.write("80.txt", big));
    bool returned = false;
    TSTypeRef data = fetch_value(
        [&](QVPlistBytesRef out) {
            return ki_getCachedTextContent(f.index.ref(), "_kQVItemCachedTextContent", nullptr, 80,
                                           nullptr, nullptr, out);
        },
        &returned);
    ASSERT_TRUE(returned);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(TSDataGetLength(static_cast<TSDataRef>(data)), TSIndex{131072});
    TSRelease(data);
    ASSERT_TRUE(f.dir.write("81.txt", ""));
    for (uint64_t oid : {81, 82})  // empty and missing
        EXPECT_EQ(get(f.index.ref(), "_kQVItemCachedTextContent", nullptr, oid, nullptr, nullptr),
                  "(none)")
            << oid;
}

TEST(CachedText, TruncatingWriterNeverFaultsReaders) {
    Fixture f;
    f.index.textCacheDir = f.dir.path();
    const std::string big(200 * 1024, 'w');
    ASSERT_TRUE(f.dir.write("90.txt", big));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        const std::string path = f.dir.path("90.txt");
        for (int round = 0; round < 300; ++round) {
            ASSERT_EQ(truncate(path.c_str(), round % 3 == 0 ? 0 : 4096), 0);
            ASSERT_TRUE(f.dir.write("90.txt", big));
        }
        stop = true;
    });
    std::vector<std::thread> readers;
    std::atomic<int> reads{0};
    for (int t = 0; t < 8; ++t)
        readers.emplace_back([&] {
            while (!stop) {
                QVPlistBytesRef out = QVPlistBytesCreateMutable(nullptr, 0);
                (void)ki_getCachedTextContent(f.index.ref(), "_kQVItemCachedTextContent", nullptr,
                                              90, nullptr, nullptr, out);
                TSRelease(out);
                reads++;
            }
        });
    writer.join();
    for (std::thread &r : readers) r.join();
    EXPECT_GT(reads.load(), 0);
}

}  // namespace
