// Use dates, the reimport check, the hold queue and restoring cache data, over a real store.
#include "core/index/KIItemOps.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cmath>

#include "OpenIndexFixture.h"
#include "core/index/KIStoreMetadata.h"
#include "paths/FileTree.h"
#include "store/DBCommon.h"
#include "store/datastore/DBInterface.h"

namespace {

using indextest::OpenIndex;

// Each operation takes the address of obj and can put another object there, so the tests read obj
// afresh after a call and teardown releases whatever it holds last.
struct ItemOps : OpenIndex {
    db_obj *obj = nullptr;
    void SetUp() override {
        OpenIndex::SetUp();
        obj = db_create_obj(index->store, 256);
        obj->oid = 500;
    }
    void TearDown() override {
        if (obj) db_release_obj(obj);
        OpenIndex::TearDown();
    }
    // Copies a stored field out as doubles, sized by its byte length: 16 bytes give two dates. An
    // absent field gives an empty vector, so a size check also catches one that was never written.
    std::vector<double> dates(const char *name) {
        db_field *f = nullptr;
        void *v = nullptr;
        if (db_get_field(index->store, obj, name, &f, &v) != 0 || !f) return {};
        std::vector<double> out(f->data_len / sizeof(double));
        memcpy(out.data(), v, out.size() * sizeof(double));
        return out;
    }
    // A missing field reads as 0, the same as a stored zero.
    uint32_t use_count() {
        db_field *f = nullptr;
        void *v = nullptr;
        uint32_t n = 0;
        if (db_get_field(index->store, obj, "kQVItemUseCount", &f, &v) == 0 && f)
            memcpy(&n, v, sizeof n);
        return n;
    }
};

TEST_F(ItemOps, TwoUsesOnOneDayLeaveOneDayAndCountTwo) {
    const double noon = 800000000.0 + 12 * 3600;  // an absolute time
    markItemAsUsed(index->store, &obj, noon, 0);
    markItemAsUsed(index->store, &obj, noon + 60, 0);
    const std::vector<double> days = dates("kQVItemUsedDates");
    ASSERT_EQ(days.size(), 1u);
    // The stored day must lie in the 24 hours that end at noon, above 799956800 and up to
    // 800043200, so the check holds whichever time zone sets the start of the day.
    EXPECT_LE(days[0], noon);
    EXPECT_GT(days[0], noon - 86400);
    EXPECT_EQ(dates("kQVItemLastUsedDate"), std::vector<double>{noon + 60});
    EXPECT_EQ(use_count(), 2u);

    markItemAsUsed(index->store, &obj, noon + 3 * 86400, 0);
    EXPECT_EQ(dates("kQVItemUsedDates").size(), 2u) << "a later day is appended";
    EXPECT_EQ(use_count(), 3u);

    // Without a date: only a time after the last use counts, and the count stays.
    markItemAsUsed(index->store, &obj, NAN, noon);
    // The fourth argument, noon, is three days before the stored last use, so the date stays.
    // Minus infinity in the next call is later than no date at all, and the one count check covers
    // both calls.
    EXPECT_EQ(dates("kQVItemLastUsedDate"), std::vector<double>{noon + 3 * 86400});
    markItemAsUsed(index->store, &obj, NAN, -INFINITY);
    EXPECT_EQ(use_count(), 3u);

    // The object keeps its earlier fields, so the count still reads 3; with a nonzero id, a use
    // six days after the last one would have made it 4.
    obj->oid = 0;
    markItemAsUsed(index->store, &obj, noon + 9 * 86400, 0);
    EXPECT_EQ(use_count(), 3u) << "object id 0 records nothing";
}

TEST_F(ItemOps, ReimportCandidatesByContentType) {
    EXPECT_TRUE(candidateForReimport(index, &obj)) << "no content type";

    // A content type held as an array: a candidate, and afterwards an empty content type.
    for (const char *type : {"public.text", "public.data"})
        ASSERT_EQ(db_add_field(index->store, &obj, DB_ADD_APPEND, "kQVItemContentType", 0, 0x20,
                               DBF_STRING, type, int32_t(strlen(type) + 1)),
                  0);
    EXPECT_TRUE(candidateForReimport(index, &obj));
    db_field *f = nullptr;
    void *v = nullptr;
    ASSERT_EQ(db_get_field(index->store, obj, "kQVItemContentType", &f, &v), 0);
    // The mask covers two bits: 0x20, passed when the strings were added, must be gone and 0x10
    // set. Asking the question thus changes the object, and asking again gives the other answer.
    EXPECT_EQ(f->flags & 0x30, 0x10) << "a plain uniqued string now";
    EXPECT_FALSE(candidateForReimport(index, &obj)) << "a plain uniqued string is not";

    const uint8_t failed = 1;
    ASSERT_EQ(
        db_add_field(index->store, &obj, 0, "_kQVItemImporterResult", 0, 0, DBF_UINT8, &failed, 1),
        0);
    EXPECT_FALSE(candidateForReimport(index, &obj)) << "a failed import is not imported again";
}

TEST_F(ItemOps, HoldQueueSuspendsAndResumes) {
    ki_dispatch_queue_t q = getHoldQueue(index, true);
    ASSERT_NE(q, nullptr);
    // This resume pairs with the true passed above; the next call passes false and needs none.
    ki_dispatch_resume(q);
    EXPECT_EQ(getHoldQueue(index, false), q);
    EXPECT_FALSE(lowDiskSpaceCallback(index)) << "no compaction: no wait";
    EXPECT_FALSE(lowDiskSpaceCallback(nullptr));
}

TEST_F(ItemOps, CacheDataRoundTripsAndAStorelessIndexReadsOneByte) {
    kitest::ScratchDir scratch{"kicachedata"};
    const int fd = openat(scratch.fd(), "data", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    off_t offset = 0;
    EXPECT_EQ(KISerializeCacheData(index, fd, &offset), 0);
    EXPECT_GT(offset, 0);
    off_t readAt = 0;
    EXPECT_EQ(KIRestoreCacheData(index, fd, &readAt, nullptr, 0, 0), 0);
    // Both calls advance the offset they are given, so equal ends show that restoring consumed
    // exactly the bytes that serializing wrote.
    EXPECT_EQ(readAt, offset);

    // Without a store: one byte, 0 accepted, anything else 96.
    datastore_info *store = index->store;
    index->store = nullptr;
    const uint8_t bytes[] = {0, 7};
    // The cases read the 0 at offset 100 and accept it, read the 7 at 101 and reject it but still
    // step past it, and find no byte at 5000, where the offset stays.
    ASSERT_EQ(pwrite(fd, bytes, 2, 100), 2);
    struct Case {
        off_t at;
        int result;
        off_t after;
    };
    for (const Case c : {Case{100, 0, 101}, Case{101, 96, 102}, Case{5000, 96, 5000}}) {
        off_t o = c.at;
        EXPECT_EQ(ki_restore_cache_data(index, fd, &o), c.result) << c.at;
        EXPECT_EQ(o, c.after) << c.at;
    }
    off_t o = 0;
    EXPECT_EQ(ki_serialize_cache_data(index, fd, &o), 0);
    EXPECT_EQ(o, 0) << "nothing written";
    index->store = store;
    close(fd);
}

}  // namespace

namespace {

TEST_F(ItemOps, EnsuringAPathWritesTheChainAndRefusesBadOnes) {
    ASSERT_NE(index->dirStore, nullptr);
    // The buffer has room for the longest chain because the call may return a deeper one than the
    // two ids given. The nearest parent comes first: 50 becomes the parent of 100.
    uint64_t path[kReverseStoreMaxPath] = {50, 2};
    int error = -1;
    const int depth = ki_directoryStoreEnsurePath(index, 100, path, 2, nullptr, &error);
    EXPECT_EQ(error, 0);
    ASSERT_GE(depth, 2);
    EXPECT_EQ(path[0], 50u);
    EXPECT_EQ(directoryStoreWriterGetParent(index->dirStore, 100), 50u);

    struct Case {
        const char *what;
        uint64_t id;
        std::vector<uint64_t> chain;
        int depth;
        int error;
    };
    const Case cases[] = {
        {"negative depth", 7, {2}, -1, 22},
        {"deeper than the store holds", 7, {2}, kReverseStoreMaxPath + 1, 22},
    };
    for (const Case &c : cases) {
        uint64_t buf[kReverseStoreMaxPath] = {};
        std::copy(c.chain.begin(), c.chain.end(), buf);
        error = -1;
        EXPECT_EQ(ki_directoryStoreEnsurePath(index, c.id, buf, c.depth, nullptr, &error), -1)
            << c.what;
        EXPECT_EQ(error, c.error) << c.what;
    }
    EXPECT_EQ(directoryStoreWriterGetParent(index->dirStore, 7), 0u) << "nothing written";
}

}  // namespace
