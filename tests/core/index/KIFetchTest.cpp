// Fetches: the placeholder alone, the path without an object pass, refused entries among allowed
// ones, private items left out by the flags, a fetch behind pending updates, KIGetAttributes for
// a user context, and a process that cannot act as the user.
#include "core/index/KIFetch.h"

#include <gtest/gtest.h>
#include <kestrum/RLEOIDArray.h>

#include <cstring>
#include <string>

#include "base/KILog.h"
#include "core/index/BulkTestUtil.h"
#include "core/index/KISetAttributes.h"
#include "support/TestLog.h"

namespace {

using namespace bulktest;
using updatetest::array;
using updatetest::str;

struct RootsEnvironment : ::testing::Environment {
    void TearDown() override { ki_remove_all_global_schedulers(); }
};
const auto *const kRoots = ::testing::AddGlobalTestEnvironment(new RootsEnvironment);

// A token user context that may see allowed and not denied (from its caches).
struct User {
    RLEOIDMutableArrayRef allowed = RLEOIDArrayCreateMutable(nullptr, 0);
    RLEOIDMutableArrayRef denied = RLEOIDArrayCreateMutable(nullptr, 0);
    KIUserCtxRef ref = nullptr;
    User(std::initializer_list<uint64_t> yes, std::initializer_list<uint64_t> no) {
        for (uint64_t id : yes) RLEOIDArrayAddOid(allowed, id);
        for (uint64_t id : no) RLEOIDArrayAddOid(denied, id);
        ref = KIUserCtxCreate(nullptr, 7, nullptr, nullptr, nullptr, allowed, QVCredential{},
                              denied, nullptr, nullptr, nullptr);
    }
    ~User() {
        TSRelease(ref);
        TSRelease(allowed);
        TSRelease(denied);
    }
};

struct Fetch : ::testing::Test {
    BulkIndex b;
    KIResultQueueRef queue = KIResultQueueCreate(0);
    void SetUp() override { install_recorders(); }
    void TearDown() override {
        KIResultQueueRelease(queue);
        remove_recorders();
    }
    // The one batch of job, as the caller gets it (freed here).
    template <class Read>
    void answer(KIJobRef job, uint32_t kind, Read &&read) {
        ASSERT_NE(job, nullptr);
        KIResultBatch *batch = next_batch(queue);
        ASSERT_NE(batch, nullptr);
        ASSERT_NE(batch, kKIResultQueueEndMarker);
        EXPECT_EQ(batch->kind, kind);
        EXPECT_EQ(batch->job, job);
        read(batch);
        KIResultBatchFree(batch);
        KICancel(b.index, job);
    }
    Value attributes(const std::vector<oid_t> &ids, std::vector<const char *> names,
                     KIUserCtxRef user = nullptr, uint32_t flags = 0, const void *tag = nullptr) {
        TSMutableArrayRef n = TSArrayCreateMutable(nullptr, 0, &kTSTypeArrayCallBacks);
        for (const char *name : names) TSArrayAppendValue(n, str(name).ref);
        Value out;
        answer(KIBulkGetAttributes(b.index, ids.data(), TSIndex(ids.size()), user, n, queue, tag,
                                   flags),
               kKIResultBatchAttributes, [&](KIResultBatch *batch) { out = batch_value(batch); });
        TSRelease(n);
        return out;
    }
    std::vector<std::string> paths(const std::vector<oid_t> &ids, KIUserCtxRef user = nullptr) {
        std::vector<std::string> out;
        answer(KIBulkGetPath(b.index, ids.data(), TSIndex(ids.size()), user, queue),
               kKIResultBatchPaths, [&](KIResultBatch *batch) {
                   EXPECT_EQ(batch->secondary, ids.size());
                   const char *block = reinterpret_cast<const char *>(batch->primary);
                   for (size_t i = 0; i < ids.size(); ++i) out.emplace_back(block + i * 1024);
               });
        return out;
    }
};

// The plist value as text: null, strings, arrays in brackets.
std::string show(TSTypeRef v) {
    if (!v || TSGetTypeID(v) == TSNullGetTypeID()) return "null";
    if (TSGetTypeID(v) == TSStringGetTypeID()) {
        char buf[1100] = "";
        TSStringGetCString(static_cast<TSStringRef>(v), buf, sizeof buf, kTSStringEncodingUTF8);
        return std::string("\"") + buf + "\"";
    }
    if (TSGetTypeID(v) == TSArrayGetTypeID()) {
        auto a = static_cast<TSArrayRef>(v);
        std::string s = "[";
        for (TSIndex i = 0; i < TSArrayGetCount(a); ++i)
            s += (i ? ", " : "") + show(TSArrayGetValueAtIndex(a, i));
        return s + "]";
    }
    return "?";
}

TEST_F(Fetch, ThePlaceholderAloneGetsNullNoNamesButTheFileSystemOnesAndAnEmptyPath) {
    const std::vector<oid_t> only{0};
    EXPECT_EQ(show(attributes(only, {"kQVItemTitle"}).ref), "[null]");
    EXPECT_EQ(paths(only), (std::vector<std::string>{""}));
    answer(KIBulkGetAttributeNames(b.index, only.data(), 1, nullptr, queue, nullptr, 0),
           kKIResultBatchNames, [](KIResultBatch *batch) {
               Value v = batch_value(batch);
               ASSERT_EQ(TSGetTypeID(v.ref), TSArrayGetTypeID());
               auto a = v.as<TSArrayRef>();
               ASSERT_EQ(TSArrayGetCount(a), 15);
               EXPECT_EQ(show(TSArrayGetValueAtIndex(a, 0)), "\"kQVItemFSName\"");
               EXPECT_EQ(show(TSArrayGetValueAtIndex(a, 14)), "\"kQVItemFSLabel\"");
           });
}

TEST_F(Fetch, ThePathAloneReadsNoObjectsAndAStoredAttributeDoes) {
    const uint64_t f = b.item("doc");
    ASSERT_NE(f, 0u);
    b.store_object(f, "title");
    const int before = ki::testing::gFetchObjectPasses.load();
    const std::string path = b.host.volumeDir.path("doc");
    EXPECT_EQ(show(attributes({0, f}, {"kQVItemPath"}).ref), "[null, [\"" + path + "\"]]");
    EXPECT_EQ(ki::testing::gFetchObjectPasses.load(), before);
    EXPECT_EQ(show(attributes({0, f}, {"kQVItemTitle", "kQVItemPath"}).ref),
              "[null, [\"title\", \"" + path + "\"]]");
    EXPECT_EQ(ki::testing::gFetchObjectPasses.load(), before + 1);
}

TEST_F(Fetch, ARefusedEntryBetweenAllowedOnesIsEmptyAndKeepsTheirPlaces) {
    const uint64_t a = b.item("a"), r = b.item("r"), c = b.item("c");
    ASSERT_NE(a * r * c, 0u);
    for (uint64_t id : {a, r, c}) b.store_object(id, id == a ? "A" : id == r ? "R" : "C");
    User user({a, c}, {r});
    EXPECT_EQ(show(attributes({0, a, r, c}, {"kQVItemTitle"}, user.ref).ref),
              "[null, [\"A\"], null, [\"C\"]]");
    EXPECT_EQ(
        paths({0, a, r, c}, user.ref),
        (std::vector<std::string>{"", b.host.volumeDir.path("a"), "", b.host.volumeDir.path("c")}));
}

TEST_F(Fetch, FlagsLeaveOutRemindersAndCalendarItemsButStillAnswerTheirPaths) {
    const uint64_t todo = b.item("todo"), event = b.item("event");
    ASSERT_NE(todo * event, 0u);
    auto stamp = [&](uint64_t id, bool excluded, const char *type) {
        b.store_object(id, "t");
        db_obj *o = nullptr;
        ASSERT_EQ(db_get_obj(b.index->store, id, &o), 0);
        const uint8_t group = 6, one = 1;
        ASSERT_EQ(
            db_add_field(b.index->store, &o, 0, "_kQVItemGroupId", 0, 0x108, DBF_UINT8, &group, 1),
            0);
        if (excluded) {
            ASSERT_EQ(db_add_field(b.index->store, &o, 0, "_kQVItemDirviewExcluded", 0, 0,
                                   DBF_UINT8, &one, 1),
                      0);
        }
        ASSERT_EQ(db_add_field(b.index->store, &o, 0, "kQVItemContentType", 0, 0, DBF_STRING, type,
                               std::strlen(type) + 1),
                  0);
        ASSERT_EQ(db_update_obj(b.index->store, o, 3), 0);
        std::free(o);
    };
    stamp(todo, true, ki_todo_content_type());
    stamp(event, false, "base.calendar-event");
    const std::string tp = b.host.volumeDir.path("todo"), ep = b.host.volumeDir.path("event");
    struct Case {
        uint32_t flags;
        std::string expected;
    };
    const Case cases[] = {
        {0, "[null, [\"t\", \"" + tp + "\"], [\"t\", \"" + ep + "\"]]"},
        {0x400000, "[null, [null, \"" + tp + "\"], [\"t\", \"" + ep + "\"]]"},
        {0x200000, "[null, [\"t\", \"" + tp + "\"], [null, \"" + ep + "\"]]"},
        {0x100000, "[null, [\"t\", \"" + tp + "\"], [\"t\", \"" + ep + "\"]]"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(
            show(attributes({0, todo, event}, {"kQVItemTitle", "kQVItemPath"}, nullptr, c.flags)
                     .ref),
            c.expected)
            << std::hex << c.flags;
}

TEST_F(Fetch, AFetchForItemsWithPendingUpdatesWaitsBehindThem) {
    BulkIndex later(false);  // its updates wait until resumed
    const int tag = 0;
    ASSERT_TRUE(bulk_titles(later.index, {9}, {"fresh"}, 0, nullptr, nullptr, nullptr, &tag));
    TSMutableArrayRef names = TSArrayCreateMutable(nullptr, 0, &kTSTypeArrayCallBacks);
    TSArrayAppendValue(names, str("kQVItemTitle").ref);
    const oid_t ids[] = {0, 9};
    kitest::LogCapture log(LOG_GENERAL, 4);
    KIJobRef job = KIBulkGetAttributes(later.index, ids, 2, nullptr, names, queue, &tag, 0);
    EXPECT_TRUE(log.contains("Stalled getAttr")) << log.text();
    EXPECT_EQ(KIResultQueueDequeue(queue, 0.2), nullptr);
    later.resume();
    KIResultBatch *batch = next_batch(queue);
    ASSERT_NE(batch, nullptr);
    EXPECT_EQ(show(batch_value(batch).ref), "[null, [\"fresh\"]]");
    KIResultBatchFree(batch);
    KICancel(later.index, job);
    TSRelease(names);
}

TEST_F(Fetch, OneItemForAUserContextIsAnsweredOnlyWhenItMaySeeIt) {
    const uint64_t mine = b.item("mine"), theirs = b.item("theirs");
    ASSERT_NE(mine * theirs, 0u);
    b.store_object(mine, "m");
    b.store_object(theirs, "t");
    User user({mine}, {theirs});
    Value names = array({str("kQVItemTitle")});
    Value yes(KIGetAttributes(b.index, mine, user.ref, names.as<TSArrayRef>()));
    Value no(KIGetAttributes(b.index, theirs, user.ref, names.as<TSArrayRef>()));
    EXPECT_EQ(show(yes.ref), "[null, [\"m\"]]");
    EXPECT_EQ(show(no.ref), "[null, null]");
}

TEST_F(Fetch, AProcessThatCannotActAsTheUserRefusesTheRequestAndGoesOn) {
    const uint64_t f = b.item("f");
    ASSERT_NE(f, 0u);
    b.store_object(f, "x");
    User user({f}, {});
    ki::testing::gFetchCannotActAsUser = true;
    kitest::LogCapture log;
    EXPECT_EQ(show(attributes({0, f}, {"kQVItemTitle"}, user.ref).ref), "[null, null]");
    EXPECT_EQ(paths({0, f}, user.ref), (std::vector<std::string>{"", ""}));
    Value names = array({str("kQVItemTitle")});
    Value one(KIGetAttributes(b.index, f, user.ref, names.as<TSArrayRef>()));
    EXPECT_EQ(show(one.ref), "[null, null]");
    ki::testing::gFetchCannotActAsUser = false;
    EXPECT_GE(log.count("needs root"), 3u) << log.text();
    EXPECT_EQ(show(attributes({0, f}, {"kQVItemTitle"}).ref), "[null, [\"x\"]]");
}

TEST_F(Fetch, BadArgumentsGiveNoJob) {
    const oid_t ids[] = {0, 1};
    Value names = array({str("kQVItemTitle")});
    EXPECT_EQ(
        KIBulkGetAttributes(nullptr, ids, 2, nullptr, names.as<TSArrayRef>(), queue, nullptr, 0),
        nullptr);
    EXPECT_EQ(KIBulkGetAttributes(b.index, ids, 2, nullptr, nullptr, queue, nullptr, 0), nullptr);
    EXPECT_EQ(KIBulkGetAttributes(b.index, nullptr, 2, nullptr, names.as<TSArrayRef>(), queue,
                                  nullptr, 0),
              nullptr);
    EXPECT_EQ(KIBulkGetPath(b.index, ids, 2, nullptr, nullptr), nullptr);
    EXPECT_EQ(KIBulkGetAttributeNames(b.index, ids, -1, nullptr, queue, nullptr, 0), nullptr);
}

}  // namespace
