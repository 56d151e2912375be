// Splits of the live index at the end of indexing, each followed by its compaction, and the
// reopen that must accept the lists they leave.
#include <gtest/gtest.h>
#include <kestrum/KIMaintenance.h>

#include <string>

#include "contentindex/ContentIndexCommon.h"
#include "core/index/KICISelect.h"
#include "core/index/KICompact.h"
#include "core/index/KILiveIndex.h"
#include "core/index/KIMerge.h"
#include "core/index/MergeTestUtil.h"
#include "core/index/OpenIndexFixture.h"
#include "core/index/UpdateTestUtil.h"
#include "core/sched/KIScheduler.h"

namespace {

using namespace updatetest;
using mergetest::drain;
using mergetest::holders;
using mergetest::text_of;

struct RootsEnvironment : ::testing::Environment {
    void TearDown() override { ki_remove_all_global_schedulers(); }
};
const auto *const kRoots = ::testing::AddGlobalTestEnvironment(new RootsEnvironment);

struct Split : indextest::OpenIndex {
    void SetUp() override {
        indextest::OpenIndex::SetUp();
        ASSERT_NE(KISetScanCount(index, 0, false), 0);
    }
    void add(uint64_t first, uint64_t count) {
        for (uint64_t oid = first; oid < first + count; ++oid) {
            ASSERT_EQ(directoryStoreSetParent(index->dirStore, oid, 2), 0);
            Value attrs = dict({{"kQVItemContentTypeTree", array({str("public.item")})},
                                {"kQVItemTextContent", str(text_of(oid).c_str())}});
            ASSERT_TRUE(KISetAttributes(index, oid, attrs.as<TSDictionaryRef>(), nullptr));
        }
        drain_updates();
    }
    // A sync, then a split of the live index with the compaction and merges it queues.
    void sync_and_split() {
        ki_merge_sync(index);
        _KIIssueSplit(index, true);
        drain(index, kKIQueueFlush);
        for (int i = 0; i < 3; ++i) drain(index, kKIQueueCompaction);
    }
};

TEST_F(Split, TwoSplitsAtTheEndOfIndexingReopenWithEveryItem) {
    add(100, 20);
    sync_and_split();
    add(200, 20);
    sync_and_split();
    const uint32_t live = ki_list_load(&index->liveSet)->count;
    reopen();
    EXPECT_EQ(ki_list_load(&index->liveSet)->count, live);
    for (uint64_t first : {100u, 200u})
        for (uint64_t oid = first; oid < first + 20; ++oid)
            EXPECT_EQ(holders(index, oid), 1) << oid;
}

// A record whose live count lags the lists (as such a swap left it) is refused with a clear error,
// and the refusal loses no stored data.
TEST_F(Split, ARecordBehindTheListsIsRefusedAndTheFilesStay) {
    add(100, 20);
    sync_and_split();
    ASSERT_EQ(KICloseIndex(index), 0);
    index = nullptr;
    kitest::Bytes record = dir.read("tmp.kestrum.state");
    ASSERT_EQ(record.size(), 4096u);
    ASSERT_GE(record[6], 2u);
    record[6]--;
    ASSERT_TRUE(dir.write("tmp.kestrum.state", record));
    auto before = indextest::snapshot(dir);
    EXPECT_LT(host.open(dir.fd(), &index), 0);
    EXPECT_EQ(index, nullptr);
    EXPECT_STREQ(_KIGetErrorString(), "open meta info error");
    // The object store's header records its last open; every other file stays byte for byte.
    auto after = indextest::snapshot(dir);
    ASSERT_TRUE(after.count(".store.db"));
    EXPECT_EQ(after[".store.db"].size(), before[".store.db"].size());
    after.erase(".store.db");
    before.erase(".store.db");
    EXPECT_EQ(after, before);
}

// A kill after the split's sync saved the grown list and before its content indexes committed
// leaves the meta info a list behind the record: the open takes the record's lists, and the index
// goes on taking items.
TEST_F(Split, AMetaInfoBehindTheRecordOpensWithTheRecordsLists) {
    add(100, 20);
    sync_and_split();
    const uint32_t live = ki_list_load(&index->liveSet)->count;
    ASSERT_GE(live, 2u);
    ASSERT_EQ(KICloseIndex(index), 0);
    index = nullptr;
    kitest::Bytes meta = dir.read("indexState");
    ASSERT_EQ(meta.size(), 28u);
    for (size_t at : {16u, 24u}) {  // the clean and the shadow live counts
        ASSERT_EQ(meta[at], live);
        meta[at] = uint8_t(live - 1);
    }
    ASSERT_TRUE(dir.write("indexState", meta));
    reopen();
    EXPECT_EQ(ki_list_load(&index->liveSet)->count, live);
    ASSERT_NE(KISetScanCount(index, 0, false), 0);
    add(200, 20);
    ki_merge_sync(index);
    reopen();
    for (uint64_t first : {100u, 200u})
        for (uint64_t oid = first; oid < first + 20; ++oid)
            EXPECT_EQ(holders(index, oid), 1) << oid;
}

}  // namespace
