// Object iterators and whole-store passes.
#include "store/datastore/DBIter.h"
#include "store/datastore/DatastoreTestUtil.h"

namespace {

// The flags are added to those make_object sets. Both ends of the oid range are stored.
void fill(datastore_info *dst, uint64_t first, uint64_t last, uint32_t extraFlags = 0) {
    for (uint64_t oid = first; oid <= last; ++oid) {
        db_obj *obj = make_object(dst, oid);
        obj->flags |= extraFlags;
        ASSERT_EQ(db_store_obj(dst, obj, 0x1), 0);
        std::free(obj);
    }
}

struct Served {
    std::vector<std::pair<uint64_t, size_t>> objects;  // oid, caller index
    std::vector<size_t> missing;
};

// A call has three possible answers: an object with its caller index, no object with an index
// below count for an oid that was not found, and no object with index equal to count at the end.
// The preset 99999 makes a call that leaves the index alone end the loop with a failure.
Served drain(db_obj_iter *it, size_t count) {
    Served out;
    for (;;) {
        size_t index = 99999;
        db_obj *obj = db_obj_iter_next(it, &index, true);
        if (obj) {
            out.objects.push_back({obj->oid, index});
        } else if (index < count) {
            out.missing.push_back(index);
        } else {
            EXPECT_EQ(index, count);
            break;
        }
    }
    return out;
}

TEST(Iter, ServesCachedPagesFirstThenPageOrder) {
    ScratchDir dir;
    StorePtr dst = create_store(dir, 0x2000);  // 'dbm1': one pass
    fill(dst.get(), 2, 3000);
    ASSERT_EQ(db_sync_datastore(dst.get(), false), 0);
    // Several pages are needed, so that the lowest and the highest oids cannot share one.
    ASSERT_GT(dst->dbm->count, 3u);
    // The page of the highest ids is the one most recently in the caches.
    const uint64_t oids[] = {2999, 3, 5, 2998, 4, 123456};
    db_obj_iter *it = db_obj_iter_create(dst.get(), 6, oids, nullptr, 0);
    ASSERT_TRUE(it);
    Served s = drain(it, 6);
    db_obj_iter_release(it);
    ASSERT_EQ(s.objects.size(), 5u);
    EXPECT_EQ(s.missing, std::vector<size_t>{5});
    // Each page once, ids ascending within a page, caller indexes kept.
    std::map<uint64_t, size_t> byOid(s.objects.begin(), s.objects.end());
    EXPECT_EQ(byOid[2999], 0u);
    EXPECT_EQ(byOid[3], 1u);
    EXPECT_EQ(byOid[4], 4u);
    auto pos = [&](uint64_t oid) {
        for (size_t i = 0; i < s.objects.size(); ++i)
            if (s.objects[i].first == oid) return i;
        return size_t{99};
    };
    EXPECT_LT(pos(3), pos(4));
    EXPECT_LT(pos(4), pos(5));
    // 2999 was asked for first and 2998 fourth, yet they come out next to each other in ascending
    // order, as neighbours on one page do.
    EXPECT_EQ(pos(2998) + 1, pos(2999));
}

TEST(Iter, SecondPassFindsTheOtherMapType) {
    ScratchDir dir;
    StorePtr dst = create_store(dir);  // 'dbm2'
    fill(dst.get(), 10, 40);
    fill(dst.get(), 41, 50, DB_OBJ_MAP_TYPE_1);
    // 45 and 41 were stored with the other map type than 12, so one pass cannot find all three.
    // 999 is under neither and must be reported once, at index 2, and not once per pass.
    const uint64_t oids[] = {45, 12, 999, 41};
    db_obj_iter *it = db_obj_iter_create(dst.get(), 4, oids, nullptr, 0);
    Served s = drain(it, 4);
    db_obj_iter_release(it);
    std::set<uint64_t> got;
    for (auto &[o, i] : s.objects) got.insert(o);
    EXPECT_EQ(got, (std::set<uint64_t>{12, 41, 45}));
    EXPECT_EQ(s.missing, std::vector<size_t>{2});
}

TEST(Iter, SamePageStealSuspendAndEmpty) {
    ScratchDir dir;
    StorePtr dst = create_store(dir, 0x2000);
    fill(dst.get(), 2, 3000);
    ASSERT_EQ(db_sync_datastore(dst.get(), false), 0);
    const uint64_t oids[] = {2, 3, 2999};
    db_obj_iter *it = db_obj_iter_create(dst.get(), 3, oids, nullptr, 0x1);
    size_t index = 0;
    db_obj *a = db_obj_iter_next(it, &index, false);
    ASSERT_TRUE(a);
    const uint64_t firstOid = a->oid;
    void *slab = nullptr;
    db_pgnum_t pg = 0;
    // Stealing hands the page behind a to the caller, so a stays readable while the iterator moves
    // on. Without it, a should not be used after later calls.
    ASSERT_TRUE(db_obj_iter_steal_page(it, &slab, &pg));
    EXPECT_EQ(pg, 0xFFFFFFFFu);
    // Suspending lets a writer in; the iterator resumes where it stopped.
    db_obj_iter_suspend(it);
    db_obj *w = make_object(dst.get(), 5000);
    // 5000 is not among the requested oids, so this write must not add anything to what the
    // iterator returns.
    ASSERT_EQ(db_store_obj(dst.get(), w, 0x1), 0);
    std::free(w);
    std::vector<uint64_t> rest;
    while (db_obj *o = db_obj_iter_next_same_page(it, &index)) rest.push_back(o->oid);
    // The loop above ends when the current page has no further match; this call moves on to
    // another page.
    db_obj *b = db_obj_iter_next(it, &index, false);
    if (b) rest.push_back(b->oid);
    while (db_obj *o = db_obj_iter_next(it, &index, false)) rest.push_back(o->oid);
    EXPECT_EQ(index, 3u);
    EXPECT_EQ(a->oid, firstOid);  // the stolen object is still readable
    // Given back after the last use of a. The call takes the store, not the iterator, as the page
    // no longer belongs to the iterator.
    db_obj_iter_return_page(dst.get(), slab);
    db_obj_iter_release(it);
    std::set<uint64_t> all(rest.begin(), rest.end());
    all.insert(firstOid);
    EXPECT_EQ(all, (std::set<uint64_t>{2, 3, 2999}));

    // An empty request is valid and ends at once with index 0, which equals its count. A missing
    // oid array with a nonzero count gets no iterator.
    db_obj_iter *none = db_obj_iter_create(dst.get(), 0, oids, nullptr, 0);
    EXPECT_EQ(db_obj_iter_next(none, &index, true), nullptr);
    EXPECT_EQ(index, 0u);
    db_obj_iter_release(none);
    EXPECT_EQ(db_obj_iter_create(dst.get(), 1, nullptr, nullptr, 0), nullptr);
}

TEST(Passes, ApplyVisitsEveryObjectButSystemOnes) {
    ScratchDir dir;
    StorePtr dst = create_store(dir);
    EXPECT_EQ(
        db_apply(
            dst.get(), [](datastore_info *, external_db_obj *, void *) { return 1; }, nullptr),
        0);
    fill(dst.get(), 1, 1, DB_OBJ_SYSTEM);
    fill(dst.get(), 2, 700);
    std::set<uint64_t> seen;
    // The callback is a plain function without captures, so its state travels through the context
    // pointer. Returning 1 continues the pass.
    EXPECT_EQ(db_apply(
                  dst.get(),
                  [](datastore_info *, external_db_obj *o, void *ctx) {
                      static_cast<std::set<uint64_t> *>(ctx)->insert(o->oid);
                      return 1;
                  },
                  &seen),
              0);
    // Objects 2 to 700 make 699; object 1 carries the system flag and is skipped.
    EXPECT_EQ(seen.size(), 699u);
    EXPECT_FALSE(seen.count(1));
    int calls = 0;
    // The third call returns 0, which stops the pass and makes it answer -1. The count of 3 shows
    // that no further object was visited.
    EXPECT_EQ(db_apply(
                  dst.get(),
                  [](datastore_info *, external_db_obj *, void *ctx) {
                      return ++*static_cast<int *>(ctx) == 3 ? 0 : 1;
                  },
                  &calls),
              -1);
    EXPECT_EQ(calls, 3);
}

TEST(Passes, ClearDocIdsRewritesPagesInPlace) {
    ScratchDir dir;
    StorePtr dst = create_store(dir);
    for (uint64_t oid = 2; oid < 600; ++oid) {
        db_obj *obj = make_object(dst.get(), oid);
        obj->docId = oid * 1000;
        ASSERT_EQ(db_store_obj(dst.get(), obj, 0x1), 0);
        std::free(obj);
    }
    // The token ties the passes together: setup creates it, each pass receives it, and cleanup
    // ends its use.
    void *token = db_clear_docids_setup(dst.get());
    // Starts out set, so the first pass is cancelled. Its callback would clear every id, and the
    // odd objects keeping theirs below shows that it changed nothing.
    KICancelFlag cancel(1);
    EXPECT_EQ(db_clear_docids(
                  dst.get(), token, &cancel, [](external_db_obj *, void *) { return 1; }, nullptr),
              kDBCanceled);
    // The same token serves the next pass; a cancelled pass does not need a new setup.
    cancel.clear();
    // Clear the document id of every even object.
    EXPECT_EQ(db_clear_docids(
                  dst.get(), token, &cancel,
                  [](external_db_obj *o, void *) { return o->oid % 2 == 0 ? 1 : 0; }, nullptr),
              0);
    EXPECT_EQ(db_clear_docids_cleanup(dst.get(), token), 0);
    // The rewriting mark must not outlast the cleanup.
    EXPECT_FALSE(dst->hdr.flags & kDSRewriting);
    for (uint64_t oid = 2; oid < 600; ++oid) {
        db_obj *obj = nullptr;
        ASSERT_EQ(db_get_obj(dst.get(), oid, &obj), 0);
        // Object 5 keeps 5000, object 4 now has 0.
        EXPECT_EQ(obj->docId, oid % 2 ? oid * 1000 : 0) << oid;
        std::free(obj);
    }
    ASSERT_EQ(db_sync_datastore(dst.get(), false), 0);
    // Closing and reopening makes the last check read from the file and not from cached pages.
    dst.reset();
    dst = open_store(dir);
    db_obj *obj = nullptr;
    ASSERT_EQ(db_get_obj(dst.get(), 4, &obj), 0);
    EXPECT_EQ(obj->docId, 0u);
    std::free(obj);
}

}  // namespace
