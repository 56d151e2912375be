// Storing, updating, deleting and fetching objects, in bulk and across reopening, with the
// store's invariants checked after each kind of operation.
#include <algorithm>
#include <numeric>
#include <random>

#include "store/datastore/DatastoreTestUtil.h"

namespace {

#ifdef __SANITIZE_ADDRESS__
constexpr uint64_t kBulk = 20000;  // the sanitizer build runs a fifth of the objects
#else
constexpr uint64_t kBulk = 100000;
#endif

// The result code is kept so that the object can be freed before returning. Version 0 is the
// default, which is why later checks compare these objects with expected_digest(..., 0).
int store_new(datastore_info *dst, uint64_t oid, uint64_t version = 0) {
    db_obj *obj = make_object(dst, oid, version);
    const int r = db_store_obj(dst, obj, 0x1);
    std::free(obj);
    return r;
}

// Passes on what db_update_obj returns. An update does not create: for an id that is not stored
// the result is kDBNotFound and the count stays as it was.
int update(datastore_info *dst, uint64_t oid, uint64_t version, int options = 0x1) {
    db_obj *obj = make_object(dst, oid, version);
    const int r = db_update_obj(dst, obj, options);
    std::free(obj);
    return r;
}

// Deletes with a bare header on the stack, so both sizes are the header's and no field follows.
// Its flags are 0, so it finds an object stored without DB_OBJ_MAP_TYPE_1; one stored with that
// flag needs a delete that carries it.
int remove(datastore_info *dst, uint64_t oid) {
    db_obj obj{};
    obj.oid = oid;
    obj.size = obj.used_bytes = kDBObjHeaderSize;
    return db_delete_obj(dst, &obj);
}

TEST(Objects, StoreFetchUpdateDeleteOne) {
    ScratchDir dir;
    StorePtr dst = create_store(dir);
    ASSERT_TRUE(dst);
    EXPECT_EQ(db_get_obj(dst.get(), 5, nullptr), kDBNotFound);
    ASSERT_EQ(store_new(dst.get(), 5), 0);
    EXPECT_EQ(store_new(dst.get(), 5), kDBExists);
    EXPECT_EQ(db_get_object_count(dst.get()), 1u);
    EXPECT_EQ(fetch_digest(dst.get(), 5), expected_digest(dst.get(), 5, 0));
    EXPECT_EQ(update(dst.get(), 6, 1), kDBNotFound);
    ASSERT_EQ(update(dst.get(), 5, 3), 0);
    EXPECT_EQ(fetch_digest(dst.get(), 5), expected_digest(dst.get(), 5, 3));
    EXPECT_EQ(db_datastore_largest_oid(dst.get()), 5u);
    ASSERT_EQ(remove(dst.get(), 5), 0);
    EXPECT_EQ(remove(dst.get(), 5), kDBNotFound);
    EXPECT_EQ(db_get_object_count(dst.get()), 0u);
    // With its last object gone the store has no largest id and answers with all bits set, not
    // with 0 or the deleted 5.
    EXPECT_EQ(db_datastore_largest_oid(dst.get()), ~uint64_t{0});
    check_invariants(dst.get(), {});
}

TEST(Objects, CreateObjHandsOutConsecutiveIds) {
    ScratchDir dir;
    StorePtr dst = create_store(dir);
    db_obj *a = db_create_obj(dst.get(), 0);
    db_obj *b = db_create_obj(dst.get(), 100);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size, 256u);
    EXPECT_EQ(a->used_bytes, kDBObjHeaderSize);
    EXPECT_EQ(a->flags, DB_OBJ_NEW);
    // The ids differ by one although neither object has been stored yet: an id is handed out when
    // the object is created.
    EXPECT_EQ(b->oid, a->oid + 1);
    EXPECT_EQ(b->size, kDBObjHeaderSize + 100);
    // The store writes to the caller's object as well: afterwards DB_OBJ_NEW is cleared and mtime
    // is set in a itself.
    ASSERT_EQ(db_store_obj(dst.get(), a, 0), 0);
    EXPECT_EQ(a->flags & DB_OBJ_NEW, 0u);
    EXPECT_NE(a->mtime, 0u);
    std::free(a);
    std::free(b);
}

TEST(Objects, UpdateKeepsStoredDocumentIdOnRequest) {
    ScratchDir dir;
    StorePtr dst = create_store(dir);
    db_obj *obj = make_object(dst.get(), 9);
    obj->docId = 1234;
    ASSERT_EQ(db_store_obj(dst.get(), obj, 0), 0);
    // The object in memory now disagrees with the stored one. Updating with 0x2 must leave 1234 in
    // the store and ignore this 99.
    obj->docId = 99;
    ASSERT_EQ(db_update_obj(dst.get(), obj, 0x2), 0);
    std::free(obj);
    db_obj *got = nullptr;
    ASSERT_EQ(db_get_obj(dst.get(), 9, &got), 0);
    EXPECT_EQ(got->docId, 1234u);
    EXPECT_TRUE(got->flags & DB_OBJ_SORTED_FIELDS);
    std::free(got);
}

TEST(Objects, MapTypeChangeMovesObject) {
    ScratchDir dir;
    StorePtr dst = create_store(dir);
    for (uint64_t oid = 10; oid < 20; ++oid) ASSERT_EQ(store_new(dst.get(), oid), 0);
    db_obj *obj = make_object(dst.get(), 15, 1);
    obj->flags |= DB_OBJ_MAP_TYPE_1;
    // The update finds the object under its old map type and files it under the new one. A count
    // still at 10 shows that the old record went away and no second one for id 15 remained.
    ASSERT_EQ(db_update_obj(dst.get(), obj, 0), 0);
    EXPECT_EQ(db_get_object_count(dst.get()), 10u);
    // Deleting with the old map type finds nothing; the new one does.
    obj->flags &= ~DB_OBJ_MAP_TYPE_1;
    EXPECT_EQ(db_delete_obj(dst.get(), obj), kDBNotFound);
    // The refused delete must not have touched the object. The fetch names no map type and still
    // finds version 1 under the new one.
    EXPECT_EQ(fetch_digest(dst.get(), 15), expected_digest(dst.get(), 15, 1));
    std::set<uint64_t> all;
    for (uint64_t oid = 10; oid < 20; ++oid) all.insert(oid);
    check_invariants(dst.get(), all);
    obj->flags |= DB_OBJ_MAP_TYPE_1;
    EXPECT_EQ(db_delete_obj(dst.get(), obj), 0);
    std::free(obj);
}

// An object that moves to the other map type and back: each update finds the record under its
// old type, never the other type's record at the same place, and nothing is lost.
TEST(Objects, MapTypeRoundTripKeepsTheObject) {
    ScratchDir dir;
    StorePtr dst = create_store(dir, 0x2100);
    // Step 0 stores under the flagged type, steps 1 to 3 each switch type, and step 4 updates
    // without a switch. The step number is also the version, so the object ends at version 4.
    const uint32_t flagsInTurn[] = {DB_OBJ_MAP_TYPE_1, 0, DB_OBJ_MAP_TYPE_1, 0, 0};
    for (size_t i = 0; i < std::size(flagsInTurn); ++i) {
        db_obj *obj = make_object(dst.get(), 1, i);
        obj->flags |= flagsInTurn[i];
        // The result is held until the object is freed, because a failing ASSERT_EQ leaves the
        // test at once.
        const int r =
            i == 0 ? db_store_obj(dst.get(), obj, 0x1) : db_update_obj(dst.get(), obj, 0x1);
        std::free(obj);
        ASSERT_EQ(r, 0) << "step " << i;
        EXPECT_EQ(db_get_object_count(dst.get()), 1u) << "step " << i;
        EXPECT_EQ(fetch_digest(dst.get(), 1), expected_digest(dst.get(), 1, i)) << "step " << i;
        check_invariants(dst.get(), {1});
    }
    ASSERT_EQ(db_sync_datastore(dst.get(), false), 0);
    // The old store has to be closed first. A plain assignment would run open_store while the old
    // one is still open, since the right side is evaluated before dst lets go of its value.
    dst.reset();
    dst = open_store(dir);
    ASSERT_TRUE(dst);
    EXPECT_EQ(fetch_digest(dst.get(), 1), expected_digest(dst.get(), 1, 4));
    check_invariants(dst.get(), {1}, true);
}

TEST(Objects, RefusesBadSizesWithoutLocking) {
    ScratchDir dir;
    StorePtr dst = create_store(dir);
    db_obj obj{};
    obj.oid = 3;
    // The size claims 65536 bytes though obj is a bare header, so the call has to refuse before it
    // reads that far. Size is the same in both calls; used_bytes alone changes, and with it the
    // result, from kDBTooBig to kDBInvalid.
    obj.size = 0x10000;
    obj.used_bytes = 65516;
    EXPECT_EQ(db_store_obj(dst.get(), &obj, 0), kDBTooBig);
    obj.used_bytes = 20;
    EXPECT_EQ(db_store_obj(dst.get(), &obj, 0), kDBInvalid);
}

// Fills the store in sequential and in random id order, reads everything back, deletes half,
// reopens and checks again.
class Bulk : public ::testing::TestWithParam<bool> {};

TEST_P(Bulk, FillFetchDeleteHalfReopen) {
    ScratchDir dir;
    const bool randomOrder = GetParam();
    std::vector<uint64_t> oids(kBulk);
    // The ids run from 2 to kBulk + 1, so the deleting loop below ends before kBulk + 2.
    std::iota(oids.begin(), oids.end(), 2);
    // The fixed seed gives the same order on each run, so a failing index can be reproduced.
    if (randomOrder) std::shuffle(oids.begin(), oids.end(), std::mt19937_64(7));
    std::set<uint64_t> live(oids.begin(), oids.end());
    {
        StorePtr dst = create_store(dir);
        ASSERT_TRUE(dst);
        for (size_t i = 0; i < oids.size(); ++i) {
            ASSERT_EQ(store_new(dst.get(), oids[i]), 0) << i;
            // Indexes 0 to 1000 are in by now, which makes 1001 objects; hence the end of the
            // range in the set. This looks at the store in the middle of a fill, before any
            // commit.
            if (i == 1000)
                check_invariants(dst.get(), std::set<uint64_t>(oids.begin(), oids.begin() + 1001));
        }
        check_invariants(dst.get(), live);
        ASSERT_EQ(db_sync_datastore(dst.get(), false), 0);
        // The third argument is passed as true only where the changes have just been committed or
        // the store has just been reopened. The checks on uncommitted changes leave it out.
        check_invariants(dst.get(), live, true);
        for (uint64_t oid : oids)
            ASSERT_EQ(fetch_digest(dst.get(), oid), expected_digest(dst.get(), oid, 0)) << oid;
        // Update a tenth with larger values, delete every other id.
        for (size_t i = 0; i < oids.size(); i += 10) ASSERT_EQ(update(dst.get(), oids[i], 7), 0);
        for (uint64_t oid = 2; oid < kBulk + 2; oid += 2) {
            ASSERT_EQ(remove(dst.get(), oid), 0) << oid;
            live.erase(oid);
        }
        check_invariants(dst.get(), live);
        ASSERT_EQ(db_sync_datastore(dst.get(), false), 0);
        check_invariants(dst.get(), live, true);
    }
    // The block above has ended and closed the first store, so this one reads its state from the
    // files.
    StorePtr dst = open_store(dir);
    ASSERT_TRUE(dst);
    check_invariants(dst.get(), live, true);
    for (size_t i = 0; i < oids.size(); ++i) {
        // The updates went by index into oids, so the index tells version 7 from version 0. In
        // sequential order index 10 holds id 12, an even id and so deleted; updated objects that
        // survive come from the random order.
        const uint64_t oid = oids[i];
        const std::string want =
            live.count(oid) ? expected_digest(dst.get(), oid, i % 10 == 0 ? 7 : 0) : "";
        ASSERT_EQ(fetch_digest(dst.get(), oid), want) << oid;
    }
}

// The lambda supplies the last part of the test name, so the runs are called
// Order/Bulk.FillFetchDeleteHalfReopen/Sequential and the same with Random.
INSTANTIATE_TEST_SUITE_P(Order, Bulk, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Random" : "Sequential"; });

}  // namespace

namespace {

// Objects that do not compress, one per page: more pages than the first map can name, so the
// map grows into the page after it, which moves to the end of the file.
TEST(Objects, MapGrowsPastItsFirstSize) {
    ScratchDir dir;
    std::set<uint64_t> all;
    {
        StorePtr dst = create_store(dir);
        ASSERT_TRUE(dst);
        std::vector<uint8_t> noise(9000);
        // Ids 2 to 1299 make 1298 objects. At one object per page that is well over the 1021
        // entries the count must exceed below.
        for (uint64_t oid = 2; oid < 1300; ++oid) {
            // The input to mix differs for each byte of each object: id 2 uses 18000 to 26999 and
            // id 3 starts at 27000. Any byte can be worked out again later without keeping the
            // noise.
            for (size_t i = 0; i < noise.size(); ++i)
                noise[i] = static_cast<uint8_t>(mix(oid * 9000 + i));
            db_obj *obj = make_object(dst.get(), oid, 0, 2);
            ASSERT_EQ(db_add_field(dst.get(), &obj, 0, "kQVItemNoise", 0, 0, DBF_RAW, noise.data(),
                                   static_cast<int>(noise.size())),
                      0);
            ASSERT_EQ(db_store_obj(dst.get(), obj, 0x1), 0) << oid;
            std::free(obj);
            all.insert(oid);
        }
        ASSERT_EQ(db_sync_datastore(dst.get(), false), 0);
        EXPECT_GT(dst->hdr.map_size, kInitialMapSize);
        EXPECT_GT(dst->dbm->count, 1021u);
        check_invariants(dst.get(), all, true);
    }
    StorePtr dst = open_store(dir);
    ASSERT_TRUE(dst);
    EXPECT_GT(dst->hdr.map_size, kInitialMapSize);
    check_invariants(dst.get(), all, true);
    db_obj *obj = nullptr;
    ASSERT_EQ(db_get_obj(dst.get(), 1299, &obj), 0);
    db_field *f = nullptr;
    void *v = nullptr;
    ASSERT_EQ(db_get_field(dst.get(), obj, "kQVItemNoise", &f, &v), 0);
    EXPECT_EQ(f->data_len, 9000u);
    // The input here is 1299 * 9000 + 17 = 11691017, the one that filled byte 17 of the last
    // object.
    EXPECT_EQ(static_cast<uint8_t *>(v)[17], static_cast<uint8_t>(mix(1299 * 9000 + 17)));
    std::free(obj);
}

}  // namespace

namespace {

// An object of `fields` typical fields and `text` more bytes of compressible text.
db_obj *with_text(datastore_info *dst, uint64_t oid, uint64_t version, size_t text,
                  int fields = 20) {
    // The caller frees the result. Checks in here are EXPECT and not ASSERT, because a fatal
    // GoogleTest assertion needs a function that returns void.
    db_obj *obj = make_object(dst, oid, version, fields);
    std::string body;
    while (body.size() < text)
        body += "Quarterly report on sales, kind Plain Text, page " +
                std::to_string(body.size() % 977) + ". ";
    // The loop appends whole sentences and usually overshoots; this cuts the body to the exact
    // length.
    body.resize(text);
    // Splits the text into fields of at most 15000 bytes plus a closing zero. 20000 bytes become
    // kQVItemText0 with 15001 and kQVItemText1 with 5001; no text means no field. Each piece is
    // cut from the start of body, so pieces of equal length are equal.
    for (int part = 0; text > 0; ++part) {
        const size_t n = std::min<size_t>(text, 15000);
        const std::string piece = body.substr(0, n) + '\0';
        const std::string name = "kQVItemText" + std::to_string(part);
        EXPECT_EQ(db_add_field(dst, &obj, 0, name.c_str(), 0, 0, DBF_STRING, piece.data(),
                               static_cast<int>(piece.size())),
                  0);
        text -= n;
    }
    return obj;
}

// An update that outgrows a dirty page's room in memory grows the page in the write cache and
// keeps the compressed form that shows it still fits, instead of splitting the page.
TEST(Objects, GrowingUpdateRecompressesInTheWriteCache) {
    ScratchDir dir;
    {
        StorePtr dst = create_store(dir);
        for (uint64_t oid = 2; oid < 40; ++oid) ASSERT_EQ(store_new(dst.get(), oid), 0);
        ASSERT_EQ(db_sync_datastore(dst.get(), false), 0);
    }
    // After reopening, the write cache holds nothing from the fill, so the page comes in from the
    // file with the room it gets there.
    StorePtr dst = open_store(dir);
    ASSERT_TRUE(dst);
    // All 38 objects must share one page. Otherwise objects 5 and 9 could lie on different pages
    // and the second update would not press on the first one's.
    ASSERT_EQ(dst->dbm->count, 1u);
    const uint32_t pg = dst->dbm->entries[0].pgnum;
    // The first update fits the room the page came with and leaves it dirty.
    db_obj *obj = with_text(dst.get(), 5, 1, 30000);
    ASSERT_EQ(db_update_obj(dst.get(), obj, 0x1), 0);
    // Taken from the object that was handed to the update, because expected_digest knows nothing
    // of the added text fields.
    const std::string want5 = digest(dst.get(), obj);
    std::free(obj);
    db_cache_entry_t *e = db_cache_entry_for_pgnum(dst->write_cache, pg);
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(e->cache_dirty);
    ASSERT_EQ(e->compressed, nullptr);
    // The second does not fit it.
    obj = with_text(dst.get(), 9, 1, 45000);
    // Makes sure the case is really reached: if 45000 more bytes fitted the buffer, the update
    // would not have to grow it and the checks below would say nothing.
    ASSERT_GT(e->cache_dbps->used_bytes + 45000, e->cache_dbps->size);
    ASSERT_EQ(db_update_obj(dst.get(), obj, 0x1), 0);
    const std::string want9 = digest(dst.get(), obj);
    std::free(obj);
    // Looked up again by page number, since the update may have changed which entry or buffer
    // holds the page.
    e = db_cache_entry_for_pgnum(dst->write_cache, pg);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(e->compressed, nullptr);  // written back from this form, no second compression
    EXPECT_GE(e->cache_dbps->size, e->cache_dbps->used_bytes);
    EXPECT_EQ(dst->dbm->count, 1u);
    std::set<uint64_t> all;
    for (uint64_t oid = 2; oid < 40; ++oid) all.insert(oid);
    check_invariants(dst.get(), all);
    ASSERT_EQ(db_sync_datastore(dst.get(), false), 0);
    dst.reset();
    dst = open_store(dir);
    ASSERT_TRUE(dst);
    check_invariants(dst.get(), all, true);
    EXPECT_EQ(fetch_digest(dst.get(), 5), want5);
    EXPECT_EQ(fetch_digest(dst.get(), 9), want9);
    // Object 7 lies between the two that grew and was never updated, so it shows that neighbours
    // survive the rewriting of the page.
    EXPECT_EQ(fetch_digest(dst.get(), 7), expected_digest(dst.get(), 7, 0));
}

}  // namespace

namespace {

// A random run of stores, updates (across map types and sizes up to what a page can hold),
// deletes, commits and reopenings, checked against a map of what was committed.
struct Shape {
    int fields;
    size_t text, noise;  // extra compressible text, extra bytes that do not compress
};
// Shape 0 adds neither text nor noise; the steps that expect a refusal use it.
const Shape kShapes[] = {
    {20, 0, 0},   {20, 2000, 0}, {20, 20000, 0}, {20, 60000, 0},  // text up to ~64 KB
    {1, 0, 8000}, {1, 0, 16200},                                  // noise up to a raw page
    {5, 300, 0},
};

// What the model remembers of an object. The contents are not kept, because model_object builds
// the same ones again from the id and these three values.
struct Version {
    uint64_t version;
    uint32_t flags;  // 0 or DB_OBJ_MAP_TYPE_1
    int shape;
    bool operator==(const Version &) const = default;
};

// Depends on nothing but its arguments, so an object built for a store step and one built later
// for comparison have equal digests. The caller frees the result.
db_obj *model_object(datastore_info *dst, uint64_t oid, const Version &v) {
    const Shape &s = kShapes[v.shape];
    db_obj *obj = with_text(dst, oid, v.version, s.text, s.fields);
    if (s.noise) {
        std::vector<uint8_t> bytes(s.noise);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<uint8_t>(mix(oid * 7777 + v.version * 131 + i));
        EXPECT_EQ(db_add_field(dst, &obj, 0, "kQVItemNoise", 0, 0, DBF_RAW, bytes.data(),
                               static_cast<int>(bytes.size())),
                  0);
    }
    obj->flags |= v.flags;
    return obj;
}

// Rebuilds each expected object and compares it with the fetched one. Call it right after a commit
// or a reopening. A fatal failure in here returns to the caller without ending the test.
void check_committed(datastore_info *dst, const std::map<uint64_t, Version> &model,
                     const std::string &when) {
    std::set<uint64_t> oids;
    for (auto &[oid, v] : model) oids.insert(oid);
    check_invariants(dst, oids, true);
    for (auto &[oid, v] : model) {
        db_obj *want = model_object(dst, oid, v);
        const std::string wantDigest = digest(dst, want);
        std::free(want);
        db_obj *got = nullptr;
        ASSERT_EQ(db_get_obj(dst, oid, &got), 0) << when << " oid " << oid;
        EXPECT_EQ(digest(dst, got), wantDigest) << when << " oid " << oid;
        // Compared by itself because the digest does not show the map type: in the round-trip
        // test, objects of either type match the same kind of expected digest.
        EXPECT_EQ(got->flags & DB_OBJ_MAP_TYPE_1, v.flags) << when << " oid " << oid;
        std::free(got);
    }
}

TEST(Objects, RandomChangesAgainstAModel) {
#ifdef __SANITIZE_ADDRESS__
    constexpr int kSteps = 1200;
#else
    constexpr int kSteps = 4000;
#endif
    // With 400 ids and thousands of steps the same ids keep coming back, so operations meet both
    // present and absent objects.
    constexpr uint64_t kOids = 400;
    ScratchDir dir;
    StorePtr dst = create_store(dir, 0x2100);
    ASSERT_TRUE(dst);
    // live is what the store should hold now, committed what it held at the last commit. A commit
    // copies live to committed, and a reopening copies committed back to live.
    std::map<uint64_t, Version> live, committed;
    std::mt19937_64 rng(1234);
    // Goes up with each attempt, refused ones included, and is not set back by a reopening, so no
    // two attempts share a version.
    uint64_t version = 1;
    for (int step = 0; step < kSteps; ++step) {
        const std::string when = "step " + std::to_string(step);
        const uint64_t oid = 2 + rng() % kOids;
        // Of 100 values, 40 store or update, 15 try what must be refused, 20 delete, 22 read, 2
        // commit and 1 reopens the store.
        const int op = static_cast<int>(rng() % 100);
        auto it = live.find(oid);
        if (op < 40) {  // store, or update when present
            Version v{version++, (rng() % 3 == 0) ? uint32_t{DB_OBJ_MAP_TYPE_1} : 0u,
                      static_cast<int>(rng() % std::size(kShapes))};
            db_obj *obj = model_object(dst.get(), oid, v);
            const int r = it == live.end() ? db_store_obj(dst.get(), obj, 0x1)
                                           : db_update_obj(dst.get(), obj, 0x1);
            std::free(obj);
            ASSERT_EQ(r, 0) << when << " oid " << oid;
            live[oid] = v;
        } else if (op < 55) {  // store of a present oid, update of an absent one
            // This version never enters live, so if a refused call left anything behind, a later
            // read or check would show a digest that does not match.
            Version v{version++, 0, 0};
            db_obj *obj = model_object(dst.get(), oid, v);
            if (it != live.end()) {
                // The store is tried under the map type the object already has, because records
                // are looked up by type and kDBExists is expected for that one.
                obj->flags = (obj->flags & ~DB_OBJ_MAP_TYPE_1) | it->second.flags;
                EXPECT_EQ(db_store_obj(dst.get(), obj, 0x1), kDBExists) << when;
            } else {
                EXPECT_EQ(db_update_obj(dst.get(), obj, 0x1), kDBNotFound) << when;
            }
            std::free(obj);
        } else if (op < 75) {  // delete, under the wrong map type first now and then
            db_obj obj{};
            obj.oid = oid;
            obj.size = obj.used_bytes = kDBObjHeaderSize;
            if (it == live.end()) {
                EXPECT_EQ(db_delete_obj(dst.get(), &obj), kDBNotFound) << when;
                continue;
            }
            // The exclusive or turns either type into the other. The miss must leave the object in
            // place, as the delete with the right type just below has to succeed.
            if (rng() % 4 == 0) {
                obj.flags = it->second.flags ^ DB_OBJ_MAP_TYPE_1;
                EXPECT_EQ(db_delete_obj(dst.get(), &obj), kDBNotFound) << when;
            }
            obj.flags = it->second.flags;
            ASSERT_EQ(db_delete_obj(dst.get(), &obj), 0) << when << " oid " << oid;
            live.erase(it);
        } else if (op < 97) {  // read back
            const std::string got = fetch_digest(dst.get(), oid);
            if (it == live.end()) {
                EXPECT_EQ(got, "") << when;
            } else {
                db_obj *want = model_object(dst.get(), oid, it->second);
                EXPECT_EQ(got, digest(dst.get(), want)) << when << " oid " << oid;
                std::free(want);
            }
        } else if (op < 99) {  // commit
            ASSERT_EQ(db_sync_datastore(dst.get(), false), 0) << when;
            committed = live;
            ASSERT_EQ(db_get_object_count(dst.get()), committed.size()) << when;
            check_committed(dst.get(), committed, when);
        } else {  // reopen: what was not committed is gone
            // Closing without a commit drops everything since the last one. The store must be
            // closed before it is opened again on the same directory.
            dst.reset();
            dst = open_store(dir);
            ASSERT_TRUE(dst) << when;
            live = committed;
            ASSERT_EQ(db_get_object_count(dst.get()), committed.size()) << when;
            check_committed(dst.get(), committed, when + " (reopened)");
        }
        // A failed ASSERT inside check_committed leaves just that function; without this test the
        // loop would go on with a store that no longer matches the model.
        if (HasFatalFailure()) return;
    }
    ASSERT_EQ(db_sync_datastore(dst.get(), false), 0);
    dst.reset();
    dst = open_store(dir);
    ASSERT_TRUE(dst);
    // The commit above covered everything outstanding, so after this last reopening live itself is
    // the expected state.
    check_committed(dst.get(), live, "end");
}

}  // namespace
