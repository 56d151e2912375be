// The query layer's seams over an open index: installed by the open, and computed fields read
// the index's own store, sizes and properties through them.
#include "core/index/KIQuerySeams.h"

#include <gtest/gtest.h>
#include <host/QVPlistBytes.h>

#include <string>

#include "OpenIndexFixture.h"
#include "core/index/KISizes.h"
#include "core/user/KIUserCtx.h"
#include "query/QueryComputedFields.h"
#include "query/QueryComputedSeams.h"
#include "store/DBCommon.h"
#include "store/datastore/DBInterface.h"

namespace {

using indextest::OpenIndex;

// The value a computed field's getter appends, or NULL.
TSTypeRef fetch(KIRef index, const char *name, KIUserCtxRef user, uint64_t oid) {
    // The lookup wants the length passed beside the name. The check after it is EXPECT because a
    // function that returns a value can't use ASSERT, so an unknown name carries on and the getter
    // call tests entry again.
    const ki_cannedattr_struct *entry = in_word_set(name, static_cast<unsigned>(std::strlen(name)));
    EXPECT_NE(entry, nullptr) << name;
    QVPlistBytesRef plist = QVPlistBytesCreateMutable(nullptr, 0);
    QVPlistBytesBeginPlist(plist);
    // The array makes a getter that appends nothing visible: the plist stays well formed and the
    // array comes back empty.
    QVPlistBytesBeginArray(plist);
    const bool ok = entry && entry->getter(index, name, user, oid, nullptr, nullptr, plist);
    QVPlistBytesEndArray(plist);
    QVPlistBytesEndPlist(plist);
    TSTypeRef all = QVPlistBytesCopyPlistAtIndex(plist, 0);
    TSRelease(plist);
    TSTypeRef out = nullptr;
    // The element is borrowed from the array, so it is retained before the array is released. The
    // caller owns the result and must release it.
    if (ok && all && TSArrayGetCount(static_cast<TSArrayRef>(all)) > 0)
        out = TSRetain(TSArrayGetValueAtIndex(static_cast<TSArrayRef>(all), 0));
    if (all) TSRelease(all);
    return out;
}

using QuerySeams = OpenIndex;

TEST_F(QuerySeams, AnOpenIndexInstallsTheCoreTable) {
    // Compares addresses: the installed table must be the core table itself, not one with equal
    // contents.
    EXPECT_EQ(&ki_query_seams(), ki_core_query_seams());
    EXPECT_EQ(ki_query_seams().datastore(index), index->store);
    EXPECT_EQ(ki_query_seams().contentIndexVersion(index), index->metaInfo.version);
}

TEST_F(QuerySeams, GettersReadTheIndexsStoreAndSizes) {
    db_obj *obj = db_create_obj(index->store, 128);
    obj->oid = 4242;
    // The length 5 counts the four letters of "seen" and its terminating NUL.
    ASSERT_EQ(db_add_field(index->store, &obj, 0, "kQVItemTitle", 0, 0, DBF_STRING, "seen", 5), 0);
    ASSERT_EQ(db_store_obj(index->store, obj, 0), 0);
    db_release_obj(obj);

    QVCredential root{};
    KIUserCtxRef user = ki::user_ctx_create(nullptr, 0, nullptr, nullptr, nullptr, nullptr, root,
                                            nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(user, nullptr);
    TSTypeRef info = fetch(index, "_kQVItemSDBInfo", user, 4242);
    ASSERT_NE(info, nullptr);
    TSTypeRef title =
        TSDictionaryGetValue(static_cast<TSDictionaryRef>(info), TSSTR("kQVItemTitle"));
    ASSERT_NE(title, nullptr);
    EXPECT_TRUE(TSEqual(title, TSSTR("seen")));
    TSRelease(info);
    TSRelease(user);

    int64_t sizes[kKISizeGroups] = {};
    // Slot 3 is set and the value is expected at array index 2, so the reported array runs one
    // behind the slots.
    sizes[3] = 77;
    ki_set_sizes(index, sizes);
    // No user is passed, and this test stores no object 1: the sizes come from the index, not from
    // an item.
    TSTypeRef accumulated = fetch(index, "kQVStoreAccumulatedSizes", nullptr, 1);
    ASSERT_NE(accumulated, nullptr);
    auto array = static_cast<TSArrayRef>(accumulated);
    ASSERT_EQ(TSArrayGetCount(array), 18);
    int64_t third = 0;
    TSNumberGetValue(static_cast<TSNumberRef>(TSArrayGetValueAtIndex(array, 2)),
                     kTSNumberSInt64Type, &third);
    EXPECT_EQ(third, 77);
    TSRelease(accumulated);

    // Only presence is checked.
    TSTypeRef health = fetch(index, "kQVStoreLastHealthCheck", nullptr, 1);
    ASSERT_NE(health, nullptr);
    TSRelease(health);
}

}  // namespace
