// Readers and writers of one store at once, cache shrinking, and failures the commit must report.
#include <atomic>
#include <thread>

#include "store/datastore/DBIter.h"
#include "store/datastore/DatastoreTestUtil.h"

namespace {

void fill(datastore_info *dst, uint64_t first, uint64_t last, uint64_t version = 0) {
    for (uint64_t oid = first; oid <= last; ++oid) {
        db_obj *obj = make_object(dst, oid, version);
        ASSERT_EQ(db_store_obj(dst, obj, 0x1), 0);
        std::free(obj);
    }
}

// Two iterating readers and one writer: every object a reader gets is the one it asked for, in
// one of the versions the writer stored.
TEST(Concurrency, IteratorsBesideAWriter) {
    ScratchDir dir;
    StorePtr dst = create_store(dir);
    fill(dst.get(), 2, 3001);
    std::vector<std::string> want0, want1;
    for (uint64_t oid = 2; oid <= 3001; ++oid) {
        want0.push_back(expected_digest(dst.get(), oid, 0));
        want1.push_back(expected_digest(dst.get(), oid, 1));
    }
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    auto reader = [&](uint64_t seed) {
        std::vector<db_oid_t> oids;
        for (uint64_t i = 0; i < 400; ++i) oids.push_back(2 + mix(seed + i) % 3000);
        for (int round = 0; round < 15 && !stop; ++round) {
            db_obj_iter *it = db_obj_iter_create(dst.get(), oids.size(), oids.data(), nullptr, 0);
            size_t index = 0;
            for (;;) {
                db_obj *obj = db_obj_iter_next(it, &index, true);
                if (!obj && index >= oids.size()) break;
                if (!obj || obj->oid != oids[index]) {
                    ++bad;
                    continue;
                }
                const std::string d = digest(dst.get(), obj);
                if (d != want0[obj->oid - 2] && d != want1[obj->oid - 2]) ++bad;
                if (index % 50 == 0) db_obj_iter_suspend(it);  // let the writer in
            }
            db_obj_iter_release(it);
        }
    };
    std::thread r1(reader, 1), r2(reader, 2);
    for (uint64_t oid = 2; oid <= 3001; oid += 3) {
        db_obj *obj = make_object(dst.get(), oid, 1);
        ASSERT_EQ(db_update_obj(dst.get(), obj, 0x1), 0);
        std::free(obj);
        if (oid % 300 == 2) {
            ASSERT_EQ(db_sync_datastore(dst.get(), false), 0);
        }
    }
    stop = true;
    r1.join();
    r2.join();
    EXPECT_EQ(bad.load(), 0);
}

// The object count read beside a writer: never falling while only inserts run, and whole at the
// end.
TEST(Concurrency, ObjectCountBesideAWriter) {
    ScratchDir dir;
    StorePtr dst = create_store(dir);
    std::atomic<bool> stop{false};
    std::atomic<int> fell{0};
    std::thread reader([&] {
        uint64_t last = 0;
        while (!stop.load()) {
            const uint64_t n = db_get_object_count(dst.get());
            if (n < last) ++fell;
            last = n;
        }
    });
    fill(dst.get(), 2, 2001);
    stop = true;
    reader.join();
    EXPECT_EQ(fell.load(), 0);
    EXPECT_EQ(db_get_object_count(dst.get()), 2000u);
}

TEST(Concurrency, ShrinkWritesBackAndKeepsEverything) {
    ScratchDir dir;
    StorePtr dst = create_store(dir);
    fill(dst.get(), 2, 4001);
    db_shrink_cache(dst.get());
    EXPECT_EQ(db_cache_window(dst->write_cache), 2u);
    std::set<uint64_t> all;
    for (uint64_t oid = 2; oid <= 4001; ++oid) all.insert(oid);
    check_invariants(dst.get(), all);
    ASSERT_EQ(db_sync_datastore(dst.get(), false), 0);
    check_invariants(dst.get(), all, true);
}

// The copy into the master fails: the one-call sync says so, the store keeps its write error
// and the next commit refuses; the shadow stays complete.
TEST(Concurrency, FailedCopyToTheMasterIsReported) {
    ScratchDir dir;
    StorePtr dst = create_store(dir);
    fill(dst.get(), 2, 200);
    fd_make_readonly(dst->master);
    EXPECT_NE(db_sync_datastore(dst.get(), false), 0);
    EXPECT_TRUE(db_io_error(dst.get()));
    db_obj *obj = make_object(dst.get(), 201);
    (void)db_store_obj(dst.get(), obj, 0x1);  // may be refused already: the store has an error
    std::free(obj);
    EXPECT_EQ(db_sync_datastore(dst.get(), false), kDBInvalid);
    dst.reset();
    StorePtr again = open_store(dir);
    ASSERT_TRUE(again);
    EXPECT_EQ(fetch_digest(again.get(), 150), expected_digest(again.get(), 150, 0));
}

TEST(Concurrency, FilesTokenReadsTheLiveFile) {
    ScratchDir dir;
    StorePtr dst = create_store(dir);
    db_files_token_t t = db_open_files(dst.get());
    ASSERT_TRUE(t);
    uint32_t sig = 0;
    ASSERT_EQ(pread(t->fd, &sig, 4, 0), 4);
    EXPECT_EQ(sig, kSDB2Signature);
    db_release_files(t);
    db_release_files(nullptr);
    EXPECT_EQ(db_store_dirty_chunk_info(nullptr, dir.fd(), false, false), 0);
}

}  // namespace
