// Page write-back: compressing cache entries into their size on disk, splitting pages that no
// longer fit, and what a failed write-back leaves behind.
#include <random>

#include "store/ObjectCodec.h"
#include "store/datastore/DatastoreTestUtil.h"

namespace {

// An object of oid holding `bytes` bytes of raw data in fields of at most 16000 bytes: text that
// compresses well, or noise that does not.
db_obj *raw_object(datastore_info *dst, uint64_t oid, size_t bytes, bool noise, uint32_t flags = 0,
                   uint64_t seed = 0) {
    db_obj *obj = make_object(dst, oid, seed, 1);
    obj->flags |= flags;
    std::mt19937_64 rng(oid * 7 + seed);
    for (int part = 0; bytes > 0; ++part) {
        const size_t n = std::min<size_t>(bytes, 16000);
        std::vector<uint8_t> data(n);
        for (size_t i = 0; i < n; ++i)
            data[i] = noise ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>("abcdefgh"[i % 8]);
        char name[32];
        std::snprintf(name, sizeof name, "kQVItemRaw%d", part);
        EXPECT_EQ(db_add_field(dst, &obj, 0, name, 0, 0, DBF_RAW, data.data(), static_cast<int>(n)),
                  0);
        bytes -= n;
    }
    return obj;
}

std::string raw_digest(datastore_info *dst, uint64_t oid, size_t bytes, bool noise,
                       uint32_t flags = 0, uint64_t seed = 0) {
    db_obj *obj = raw_object(dst, oid, bytes, noise, flags, seed);
    std::string d = digest(dst, obj);
    std::free(obj);
    return d;
}

// One large object at the end of a page, then smaller ones before it: the page outgrows its size
// on disk and its last record alone is larger than the split's first target. The split must
// still find a place for every record, the commit must succeed, and everything comes back.
TEST(WriteBack, LargeLastRecordStillSplits) {
    ScratchDir dir;
    std::set<uint64_t> all;
    {
        StorePtr dst = create_store(dir, 0x2100);
        ASSERT_TRUE(dst);
        db_obj *big = raw_object(dst.get(), 50, 32000, false);
        ASSERT_EQ(db_store_obj(dst.get(), big, 0x1), 0);
        std::free(big);
        all.insert(50);
        for (uint64_t oid = 1; oid <= 30; ++oid) {
            db_obj *obj = raw_object(dst.get(), oid, 1000, true);
            ASSERT_EQ(db_store_obj(dst.get(), obj, 0x1), 0) << oid;
            std::free(obj);
            all.insert(oid);
        }
        ASSERT_EQ(db_sync_datastore(dst.get(), false), 0);
        EXPECT_EQ(dst->hdr.flags & kDSWriteError, 0u);
        EXPECT_GE(dst->dbm->count, 2u);  // the large record went to a page of its own
        check_invariants(dst.get(), all, true);
    }
    StorePtr dst = open_store(dir);
    ASSERT_TRUE(dst);
    check_invariants(dst.get(), all, true);
    EXPECT_EQ(fetch_digest(dst.get(), 50), raw_digest(dst.get(), 50, 32000, false));
    for (uint64_t oid = 1; oid <= 30; ++oid)
        EXPECT_EQ(fetch_digest(dst.get(), oid), raw_digest(dst.get(), oid, 1000, true)) << oid;
}

}  // namespace

namespace {

// A session that met a write error may still write its headers (the commit steps do, and so
// does a master brought up to date); the error bits must not come back with the next open.
TEST(WriteBack, WriteErrorDoesNotOutliveTheSession) {
    ScratchDir dir;
    {
        StorePtr dst = create_store(dir);
        ASSERT_TRUE(dst);
        db_obj *obj = make_object(dst.get(), 7);
        ASSERT_EQ(db_store_obj(dst.get(), obj, 0x1), 0);
        std::free(obj);
        ASSERT_EQ(db_sync_datastore(dst.get(), false), 0);
        obj = make_object(dst.get(), 8);
        ASSERT_EQ(db_store_obj(dst.get(), obj, 0x1), 0);
        std::free(obj);
        // As a failed write leaves it: sticky for this session, written out by the commit steps.
        dst->hdr.flags |= kDSWriteError | kDSReadError | kDSDamageSeen;
        EXPECT_EQ(db_sync_datastore(dst.get(), false), kDBInvalid);
        db_lock_datastore(dst.get());
        EXPECT_EQ(db_commit_sync_datastore(dst.get(), false), 0);
        EXPECT_EQ(db_commit_shadow_datastore(dst.get()), 0);
        db_unlock_datastore(dst.get());
    }
    for (const char *name : {"store.db", ".store.db"}) {
        DBHeader h;
        ASSERT_TRUE(header_from_block(dir.read(name).data(), &h));
        EXPECT_TRUE(h.flags & kDSWriteError) << name << ": the case this test is about";
    }
    StorePtr dst = open_store(dir);
    ASSERT_TRUE(dst);
    EXPECT_EQ(dst->hdr.flags & (kDSWriteError | kDSReadError | kDSDamageSeen), 0u);
    EXPECT_EQ(fetch_digest(dst.get(), 7), expected_digest(dst.get(), 7, 0));
    db_obj *obj = make_object(dst.get(), 9);
    ASSERT_EQ(db_store_obj(dst.get(), obj, 0x1), 0);
    std::free(obj);
    ASSERT_EQ(db_sync_datastore(dst.get(), false), 0);
    dst.reset();
    dst = open_store(dir);
    ASSERT_TRUE(dst);
    EXPECT_EQ(fetch_digest(dst.get(), 9), expected_digest(dst.get(), 9, 0));
}

}  // namespace

namespace {

// A record of noise that fits a page only raw (no compressed form of it fits) at the end of an
// overfull page: the split moves it to a new page, which must be written raw.
TEST(WriteBack, SplitTailThatFitsOnlyRawIsWrittenRaw) {
    ScratchDir dir;
    std::string bigDigest;
    uint32_t noise = 0;
    {
        StorePtr dst = create_store(dir);
        // Noise bytes that give a packed record of 16350 to 16360 bytes: with its length word and
        // the page header it fits 16384 bytes raw, but zlib's stored blocks do not.
        for (uint32_t n = 16250; n < 16384 && !noise; ++n) {
            db_obj *obj = raw_object(dst.get(), 2, n, true);
            uint8_t *rec = nullptr;
            ASSERT_EQ(serializeDBO(db_store_tables(dst.get()), obj, &rec), 0);
            const uint32_t len = ldb_packed_size(rec) - 4;
            if (len >= 16350 && len <= 16360) noise = n;
            ldb_free(rec);
            std::free(obj);
        }
        ASSERT_NE(noise, 0u);
        db_obj *text = make_object(dst.get(), 1);
        ASSERT_EQ(db_store_obj(dst.get(), text, 0x1), 0);
        std::free(text);
        db_obj *big = raw_object(dst.get(), 2, noise, true);
        ASSERT_EQ(db_store_obj(dst.get(), big, 0x1), 0);
        bigDigest = digest(dst.get(), big);
        std::free(big);
        ASSERT_EQ(db_sync_datastore(dst.get(), false), 0);
        EXPECT_EQ(dst->hdr.flags & kDSWriteError, 0u);
        EXPECT_EQ(dst->dbm->count, 2u);
        check_invariants(dst.get(), {1, 2}, true);
    }
    StorePtr dst = open_store(dir);
    ASSERT_TRUE(dst);
    check_invariants(dst.get(), {1, 2}, true);
    EXPECT_EQ(fetch_digest(dst.get(), 1), expected_digest(dst.get(), 1, 0));
    EXPECT_EQ(fetch_digest(dst.get(), 2), bigDigest);
}

}  // namespace
