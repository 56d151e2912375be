// Properties, the store cookie, the largest object id, idle signals and unavailability of an open
// index, over its real object store.
#include "core/index/KIProperties.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <random>
#include <thread>
#include <vector>

#include "OpenIndexFixture.h"
#include "contentindex/ContentIndexCommon.h"
#include "core/index/KISizes.h"
#include "core/index/KIStoreMetadata.h"
#include "store/DBCommon.h"
#include "store/datastore/DBInterface.h"

namespace {

using indextest::OpenIndex;

struct Str {
    TSStringRef s;
    explicit Str(const char *text)
        : s(TSStringCreateWithCString(nullptr, text, kTSStringEncodingUTF8)) {}
    ~Str() { TSRelease(s); }
    operator TSStringRef() const { return s; }
};

struct Properties : OpenIndex {
    // Brings the store and the dictionary to a clean state.
    void settle() {
        ASSERT_EQ(ki_store_propery_cache(index), 0);
        ASSERT_EQ(db_sync_datastore(index->store, false), 0);
        ASSERT_FALSE(db_is_dirty(index->store));
    }
    bool dirty() {
        KIMutexLock lock(index->propertyLock);
        return index->propertiesDirty;
    }
};

TEST_F(Properties, SettingAValueToItselfDirtiesNothing) {
    Str key("kKITestKey"), value("one"), same("one");
    ki_set_property(index, key, value, false, true);
    EXPECT_TRUE(dirty());
    EXPECT_TRUE(db_is_dirty(index->store));
    settle();

    ki_set_property(index, key, value, false, true);  // the same object
    ki_set_property(index, key, same, false, true);   // an equal one
    EXPECT_FALSE(dirty());
    EXPECT_FALSE(db_is_dirty(index->store));

    TSTypeRef got = KICopyProperty(index, key);
    ASSERT_NE(got, nullptr);
    EXPECT_TRUE(TSEqual(got, value));
    TSRelease(got);
}

TEST_F(Properties, NullRemovesAndReadOnlyKeepsEverything) {
    Str key("kKITestKey"), value("v");
    KISetProperty(index, key, value);
    KISetProperty(index, key, kTSNull);
    EXPECT_EQ(KICopyProperty(index, key), nullptr);
    KISetProperty(index, key, value);

    index->options |= kKIOptionReadOnly;
    Str other("w");
    KISetProperty(index, key, other);
    KISetProperty(index, key, nullptr);
    index->options &= ~kKIOptionReadOnly;
    TSTypeRef got = KICopyProperty(index, key);
    ASSERT_NE(got, nullptr);
    EXPECT_TRUE(TSEqual(got, value));
    TSRelease(got);

    TSDictionaryRef all = KICopyProperties(index);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(TSDictionaryGetCount(all), 1);
    TSRelease(all);
}

TEST_F(Properties, StoredPropertiesAndCookieSurviveACommittedReopen) {
    Str key("kKITestKey"), value("kept");
    ki_set_property(index, key, value, true, true);
    TSUUIDRef cookie = static_cast<TSUUIDRef>(TSRetain(KIGetStoreCookie(index)));
    ASSERT_NE(cookie, nullptr);
    EXPECT_TRUE(KIHasPersistentStoreCookie(index));
    ASSERT_EQ(db_sync_datastore(index->store, false), 0);
    reopen();
    EXPECT_TRUE(TSEqual(KIGetStoreCookie(index), cookie));
    TSRelease(cookie);
    TSTypeRef got = KICopyProperty(index, key);
    ASSERT_NE(got, nullptr);
    EXPECT_TRUE(TSEqual(got, value));
    TSRelease(got);

    // The metadata object carries its version.
    db_obj *meta = ki_create_indexmetadata(index, false);
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->flags & DB_OBJ_SYSTEM, DB_OBJ_SYSTEM);
    db_field *f = nullptr;
    void *v = nullptr;
    ASSERT_EQ(db_get_field(index->store, meta, "_kStoreMetadataVersion", &f, &v), 0);
    uint32_t version = 0;
    memcpy(&version, v, sizeof version);
    EXPECT_EQ(version, 0x1000du);
    db_release_obj(meta);
}

TEST_F(Properties, TheCloseCommitsTheCookieAndASetCookieIsStored) {
    TSUUIDRef first = static_cast<TSUUIDRef>(TSRetain(KIGetStoreCookie(index)));
    reopen();  // the close commits the store with the content indexes
    EXPECT_TRUE(TSEqual(KIGetStoreCookie(index), first));
    TSRelease(first);

    TSUUIDRef chosen = TSUUIDCreate(nullptr);
    KISetStoreCookie(index, chosen);
    EXPECT_TRUE(TSEqual(KIGetStoreCookie(index), chosen));
    const TSUUIDBytes b = TSUUIDGetUUIDBytes(chosen);
    EXPECT_EQ(memcmp(ki_storecookie(index), &b, 16), 0);
    ASSERT_EQ(db_sync_datastore(index->store, false), 0);
    reopen();
    EXPECT_TRUE(TSEqual(KIGetStoreCookie(index), chosen));
    TSRelease(chosen);
}

TEST_F(Properties, LargestOidCoversTheStore) {
    db_obj *obj = db_create_obj(index->store, 64);
    obj->oid = 0x123456;
    ASSERT_EQ(db_store_obj(index->store, obj, 0), 0);
    db_release_obj(obj);
    EXPECT_EQ(KIGetLargestOid(index), 0x123456);
}

TEST_F(Properties, TwoReasonsToBeUnavailableTellTheHostOnce) {
    _ki_makeUnavailable(index, false, true, "first");
    ki_recycleForBadIndex(index, nullptr, "second");
    EXPECT_EQ(counts.unavailable.load(), 1);
    EXPECT_EQ(counts.lastReason.load(), 1) << "the next open rebuilds";
    EXPECT_TRUE(index->unavailable.load());
    // Queued work now runs canceled: a size request answers 0.
    std::atomic<int64_t> size{-1};
    EXPECT_EQ(
        KICalculateSize(
            index,
            [](void *c, uint64_t s) { static_cast<std::atomic<int64_t> *>(c)->store(int64_t(s)); },
            &size),
        0);
    EXPECT_TRUE(eventually([&] { return size.load() >= 0; }));
    EXPECT_EQ(size.load(), 0);
}

TEST_F(Properties, SizeIsTheStoreSizeAndTheContentIndexes) {
    std::atomic<int64_t> size{-1};
    ASSERT_EQ(
        KICalculateSize(
            index,
            [](void *c, uint64_t s) { static_cast<std::atomic<int64_t> *>(c)->store(int64_t(s)); },
            &size),
        0);
    ASSERT_TRUE(eventually([&] { return size.load() >= 0; }));
    uint64_t expected = db_get_size(index->store);
    for (ContentIndexList *list : {index->syncSet, index->liveSet})
        for (uint32_t i = 0; i < list->count; ++i)
            expected += ContentIndexCalculateSize(list->items[i], false);
    EXPECT_GT(expected, db_get_size(index->store)) << "a created index has content indexes";
    EXPECT_EQ(uint64_t(size.load()), expected);
}

TEST_F(Properties, TheThirdIdleSignalFlushesOnlyAnIndexSyncedLongAgo) {
    struct Case {
        double syncedAgo;
        bool flushed;
    };
    for (const Case c : {Case{600, true}, Case{10, false}}) {
        db_obj *item = db_create_obj(index->store, 64);
        item->oid = 7000 + uint64_t(c.syncedAgo);
        ASSERT_EQ(db_store_obj(index->store, item, 0), 0);  // the index is dirty
        db_release_obj(item);
        const uint8_t before = ki::testing::index_state_record(index).state();
        index->inactivityCount.store(0);
        index->idleFlush.store(false);
        index->lastSyncTime = TSAbsoluteTimeGetCurrent() - c.syncedAgo;
        for (int i = 1; i <= 3; i++) {
            KIIndexInactive(index);
            ASSERT_TRUE(eventually([&] { return index->inactivityCount.load() == i; })) << i;
            if (i == 1) {
                EXPECT_TRUE(index->idleFlush.load()) << "the first signal arms a flush";
            }
        }
        EXPECT_EQ(!index->idleFlush.load(), c.flushed) << c.syncedAgo;
        // A flush that ran took the record out of dirty (a fast flush, or a sync when the live
        // index asked for one); otherwise it stands.
        if (c.flushed) {
            EXPECT_TRUE(eventually([&] {
                return ki::testing::index_state_record(index).state() != kKIIndexStateDirty;
            }));
        } else {
            EXPECT_EQ(ki::testing::index_state_record(index).state(), before);
        }
    }
}

TEST_F(Properties, ConcurrentPropertiesCookieAndIdleCallsAgree) {
    std::vector<std::thread> threads;
    TSUUIDRef seen[8] = {};
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            char name[32];
            snprintf(name, sizeof name, "k%d", t);
            Str key(name);
            for (int i = 0; i < 50; i++) {
                TSNumberRef n = TSNumberCreate(nullptr, kTSNumberSInt32Type, &i);
                KISetProperty(index, key, n);
                TSRelease(n);
                if (i % 10 == 0) KIIndexInactive(index);
            }
            seen[t] = KIGetStoreCookie(index);
        });
    for (auto &t : threads) t.join();
    for (int t = 1; t < 8; t++) EXPECT_EQ(seen[t], seen[0]) << "one cookie per open index";
    TSDictionaryRef all = KICopyProperties(index);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(TSDictionaryGetCount(all), 8);
    TSRelease(all);
}

}  // namespace

namespace {

TEST_F(Properties, LowSpacePostsTheDeviceNumberInsteadOfTellingTheHost) {
    struct Seen {
        std::atomic<int> posts{0};
        int32_t device = -1;
    } seen;
    TSStringRef name =
        TSStringCreateWithCString(nullptr, kKILowDiskSpaceNotification, kTSStringEncodingUTF8);
    TSNotificationCenterAddObserver(
        TSNotificationCenterGetLocalCenter(), &seen,
        [](TSNotificationCenterRef, void *observer, TSStringRef, const void *,
           TSDictionaryRef info) {
            auto *s = static_cast<Seen *>(observer);
            TSStringRef key =
                TSStringCreateWithCString(nullptr, "DeviceNumber", kTSStringEncodingUTF8);
            auto n = static_cast<TSNumberRef>(TSDictionaryGetValue(info, key));
            if (n) TSNumberGetValue(n, kTSNumberSInt32Type, &s->device);
            TSRelease(key);
            s->posts++;
        },
        name, nullptr);
    _ki_makeUnavailable(index, true, false, "flush cache err");
    _ki_makeUnavailable(index, true, false, "again");
    TSNotificationCenterRemoveEveryObserver(TSNotificationCenterGetLocalCenter(), &seen);
    TSRelease(name);
    struct stat st;
    ASSERT_EQ(fstat(index->dirFd, &st), 0);
    EXPECT_EQ(seen.posts.load(), 1);
    EXPECT_EQ(seen.device, int32_t(st.st_dev));
    EXPECT_EQ(counts.unavailable.load(), 0);
}

}  // namespace

namespace {

// Corrupt metadata fields: every reader answers with a usable value and never trusts the bytes.
TEST_F(Properties, CorruptMetadataFieldsAreNeverTrusted) {
    std::mt19937 random(40);
    const std::string xml = [] {
        return std::string(
            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key>"
            "<string>b</string></dict></plist>");
    }();
    std::vector<std::string> values = {"",
                                       "x",
                                       xml.substr(0, xml.size() / 2),
                                       "<plist><array/></plist>",
                                       std::string(15, '\x01'),
                                       std::string(17, '\x02'),
                                       std::string(75, '\x03')};
    for (int i = 0; i < 40; i++) {
        std::string v = xml;
        for (int k = 0; k < 4; k++) v[random() % v.size()] = char(random());
        values.push_back(v.substr(0, random() % (v.size() + 1)));
    }
    for (const std::string &v : values) {
        for (const char *field :
             {"kQVStoreProperties", "kQVStoreUUID", "kQVStoreAccumulatedSizes"}) {
            db_obj *meta = ki_create_indexmetadata(index, true);
            ASSERT_NE(meta, nullptr);
            ASSERT_EQ(db_add_field(index->store, &meta, DB_ADD_REPLACE, field, 0, 0x108, DBF_RAW,
                                   v.data(), int32_t(v.size())),
                      0);
            ASSERT_EQ(db_update_obj(index->store, meta, 0), 0);
            db_release_obj(meta);
        }
        // Readers start afresh, as after an open.
        {
            KIMutexLock lock(index->propertyLock);
            if (index->properties) TSRelease(index->properties);
            index->properties = nullptr;
        }
        if (TSUUIDRef old = index->storeCookie.exchange(nullptr)) TSRelease(old);

        TSDictionaryRef all = KICopyProperties(index);
        ASSERT_NE(all, nullptr) << v.size();
        TSRelease(all);
        EXPECT_NE(KIGetStoreCookie(index), nullptr);
        (void)ki_restore_sizes(index);
        Str key("k"), value("v");
        KISetProperty(index, key, value);
        TSTypeRef got = KICopyProperty(index, key);
        ASSERT_NE(got, nullptr);
        EXPECT_TRUE(TSEqual(got, value));
        TSRelease(got);
    }
}

}  // namespace
