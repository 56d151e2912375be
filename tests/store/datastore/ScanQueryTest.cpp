// Scan queries: every object page in file order, matches in batches of at most 245, skipped
// objects never evaluated; damaged pages and truncated files are errors the caller sees, with
// the position they were met at. The evaluator here is a predicate of the test, standing in for
// the query engine's.
#include <unistd.h>

#include <functional>
#include <random>

#include "TestLog.h"
#include "store/datastore/DatastoreTestUtil.h"

namespace {

// The "tree" handed to the scan: opaque to the store, so a predicate serves.
struct Predicate {
    std::function<bool(const db_obj *)> fn;
    // Counts objects refused by fn as well as matches, so a test can tell that an object was never
    // evaluated, not just never returned.
    int calls = 0;
};
// Only the address travels through the query, so the Predicate must outlive it; evaluate casts it
// back to the same type.
query_node *as_tree(Predicate *p) { return reinterpret_cast<query_node *>(p); }
int evaluate(datastore_info *, db_obj *obj, query_node *tree, const char **, void *context) {
    auto *p = reinterpret_cast<Predicate *>(tree);
    ++p->calls;
    // drain sets this context. A query read without drain passes here only if it evaluates
    // nothing.
    EXPECT_EQ(context, reinterpret_cast<void *>(0x1234));
    return p->fn(obj) ? 1 : 0;
}

struct ScanResult {
    std::vector<int> reads;       // result of every read, the last one 0 (or an error)
    std::vector<int> batchSizes;  // of the reads that returned 35 or 0
    std::vector<uint64_t> oids;   // in delivery order
    std::vector<uint64_t> errorOffsets;
};

// Reads until 0, or until the same error comes twice in a row (a scan that cannot go on).
ScanResult drain(db_query *q) {
    ScanResult out;
    db_query_set_client_context(q, reinterpret_cast<void *>(0x1234));
    // Bounds a scan that would report more for ever; its last read is then not 0, which the
    // callers' checks on reads.back() catch.
    for (int guard = 0; guard < 100000; ++guard) {
        const int r = db_read_query(q);
        out.reads.push_back(r);
        const int n = db_query_get_result_count(q);
        // Results are copied after every read, failed ones included, so matches delivered along
        // with an error are not lost.
        for (int i = 0; i < n; ++i) out.oids.push_back(db_query_get_result_at_index(q, i)->oid);
        if (r == kDBMore || r == 0) out.batchSizes.push_back(n);
        if (r != kDBMore && r != 0) {
            uint64_t offset = 0;
            // The position is asked for before the next read can move it, which gives one offset
            // per error in the order met.
            db_query_get_progress(q, &offset, nullptr);
            out.errorOffsets.push_back(offset);
        }
        if (r == 0) break;
        // A single error does not end the loop: kDBInvalid followed by kDBMore goes on, kDBInvalid
        // twice in a row stops. Two damaged pages met one right after the other would therefore
        // stop it too.
        if (out.reads.size() >= 2 && r != kDBMore && r == out.reads[out.reads.size() - 2]) break;
    }
    return out;
}

// An object with a header and no fields, so that hundreds can share a page. The memory is zeroed
// and the caller frees it with std::free.
db_obj *tiny_object(uint64_t oid, uint32_t flags = 0) {
    auto *obj = static_cast<db_obj *>(std::calloc(1, 256));
    obj->oid = oid;
    obj->size = 256;
    obj->used_bytes = kDBObjHeaderSize;
    obj->flags = flags;
    obj->mtime = oid;
    return obj;
}

// Both ends of the range are included. A failed ASSERT leaves only this helper, and the calling
// test runs on.
void store_objects(datastore_info *dst, uint64_t first, uint64_t last, bool tiny) {
    for (uint64_t oid = first; oid <= last; ++oid) {
        db_obj *obj = tiny ? tiny_object(oid) : make_object(dst, oid);
        ASSERT_EQ(db_store_obj(dst, obj, 0x1), 0);
        std::free(obj);
    }
}

TEST(Scan, StoreWithOnlyStringPagesEndsAtOnce) {
    ScratchDir dir;
    StorePtr dst = create_store(dir);
    Predicate all{[](const db_obj *) { return true; }};
    db_query *q = db_open_query_with_expr(dst.get(), 0, as_tree(&all), nullptr, evaluate);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(db_read_query(q), 0);
    EXPECT_EQ(db_query_get_result_count(q), 0);
    // Reading past the end is allowed and gives 0 again.
    EXPECT_EQ(db_read_query(q), 0);
    // Starts at 1 so that the 0 expected below must have been written by the call.
    uint64_t evaluated = 1;
    db_query_get_progress(q, nullptr, &evaluated);
    EXPECT_EQ(evaluated, 0u);
    db_close_query(q, nullptr);
    EXPECT_EQ(all.calls, 0);
}

TEST(Scan, WithoutStoreOrEvaluator) {
    Predicate all{[](const db_obj *) { return true; }};
    db_query *q = db_open_query_with_expr(nullptr, 0, as_tree(&all), nullptr, evaluate);
    // A missing store still yields a query, one that is at its end from the first read; a missing
    // evaluator, further down, yields no query at all.
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(db_read_query(q), 0);
    EXPECT_EQ(db_query_get_result_count(q), 0);
    db_close_query(q, nullptr);
    ScratchDir dir;
    StorePtr dst = create_store(dir);
    EXPECT_EQ(db_open_query_with_expr(dst.get(), 0, as_tree(&all), nullptr, nullptr), nullptr);
    EXPECT_EQ(db_read_query(nullptr), kDBInvalid);
}

TEST(Scan, OnePageOfMatchesComesInBatchesOf245) {
    ScratchDir dir;
    StorePtr dst = create_store(dir);
    store_objects(dst.get(), 2, 601, true);
    Predicate all{[](const db_obj *) { return true; }};
    db_query *q = db_open_query_with_expr(dst.get(), 0, as_tree(&all), nullptr, evaluate);
    ScanResult r = drain(q);
    db_close_query(q, nullptr);
    // Ids 2 to 601 are 600 objects: 245 + 245 + 110. drain stops at the first 0, so the short
    // batch of 110 was still reported as kDBMore and the end came as a separate, empty read. A
    // batch below 245 is thus no sign of the end.
    EXPECT_EQ(r.batchSizes, (std::vector<int>{245, 245, 110, 0}));
    EXPECT_EQ(r.reads.back(), 0);
    std::vector<uint64_t> want;
    for (uint64_t oid = 2; oid <= 601; ++oid) want.push_back(oid);
    // Compares vectors, not sets: the order must be ascending by id, also across the batch
    // borders.
    EXPECT_EQ(r.oids, want);
}

TEST(Scan, EveryObjectOnceSkippedOnesNeverEvaluated) {
    ScratchDir dir;
    StorePtr dst = create_store(dir);
    store_objects(dst.get(), 2, 3000, false);
    for (uint64_t oid = 5000; oid < 5010; ++oid) {
        // Five objects carry each flag. 5001, 5004 and 5007 are divisible by 3, so the predicate
        // would accept them if the scan ever handed them over.
        db_obj *obj = tiny_object(oid, oid % 2 ? DB_OBJ_SYSTEM : DB_OBJ_CORE_MARK);
        ASSERT_EQ(db_store_obj(dst.get(), obj, 0x1), 0);
        std::free(obj);
    }
    // Half of the objects are still only in the write cache: the scan writes them back first.
    ASSERT_EQ(db_sync_datastore(dst.get(), false), 0);
    store_objects(dst.get(), 3001, 3500, false);
    Predicate thirds{[](const db_obj *o) { return o->oid % 3 == 0; }};
    db_query *q = db_open_query_with_expr(dst.get(), 0, as_tree(&thirds), nullptr, evaluate);
    ScanResult r = drain(q);
    uint64_t evaluated = 0;
    db_query_get_progress(q, nullptr, &evaluated);
    db_close_query(q, nullptr);
    EXPECT_EQ(r.reads.back(), 0);
    for (int n : r.batchSizes) EXPECT_LE(n, kDBQueryBatch);
    std::set<uint64_t> got(r.oids.begin(), r.oids.end());
    // A set drops duplicates, so equal sizes mean that no id was delivered twice.
    EXPECT_EQ(got.size(), r.oids.size()) << "an object came twice";
    std::set<uint64_t> want;
    for (uint64_t oid = 2; oid <= 3500; ++oid)
        if (oid % 3 == 0) want.insert(oid);
    EXPECT_EQ(got, want);
    // 2999 objects from the first call and 500 from the second; the ten flagged ones are missing
    // from the test's count and from the query's own.
    EXPECT_EQ(thirds.calls, 3499);
    EXPECT_EQ(evaluated, 3499u);
}

// The offset of the page that holds oid, and the oids that page holds.
struct PageOf {
    // Stays 0 when no map entry covers the id, which the damage test checks before it uses the
    // offset.
    uint64_t offset = 0;
    std::set<uint64_t> oids;
};
// Relies on map entries ascending by max_oid: a page covers the ids above the previous entry's
// maximum up to its own. With maxima 100 and 250, id 180 is on the second page, which covers 101
// to 250. The map comes from the reopened files, so the objects must have been committed before.
PageOf page_of(const ScratchDir &dir, uint64_t oid, uint64_t last) {
    StorePtr dst = open_store(dir, 0x8);
    PageOf out;
    const PageMap *m = dst->dbm;
    uint64_t low = 0;
    for (uint32_t i = 0; i < m->count; ++i) {
        const uint64_t high = m->entries[i].max_oid;  // packed: read by value
        if (oid <= high) {
            // Widened before the shift, so that the offset of a high page number is not cut to 32
            // bits.
            out.offset = uint64_t{m->entries[i].pgnum} << kPageShift;
            // An entry's maximum may lie beyond the last object stored; the cap keeps the set to
            // ids the test really wrote.
            for (uint64_t o = low + 1; o <= std::min(high, last); ++o) out.oids.insert(o);
            break;
        }
        low = high;
    }
    return out;
}

TEST(Scan, DamagedPageIsReportedOnceAndPassed) {
    ScratchDir dir;
    constexpr uint64_t kLast = 3000;
    {
        StorePtr dst = create_store(dir);
        store_objects(dst.get(), 2, kLast, false);
        ASSERT_EQ(db_sync_datastore(dst.get(), false), 0);
    }
    const PageOf victim = page_of(dir, 1500, kLast);
    ASSERT_GT(victim.offset, 0u);
    for (const char *what : {"signature", "compressed bytes"}) {
        SCOPED_TRACE(what);
        // Every kind of damage gets its own directory and starts from the intact bytes, so the two
        // cannot add up.
        ScratchDir copy;
        std::vector<uint8_t> live = dir.read(".store.db");
        // XOR with a nonzero value is certain to change the byte, whatever it was. The other case
        // alters bytes 40 to 199 of the page and leaves its start as it was.
        if (std::string(what) == "signature")
            live[victim.offset] ^= 0x55;
        else
            for (size_t i = 40; i < 200; ++i) live[victim.offset + i] ^= 0xA5;
        copy.write(".store.db", live);
        copy.write("store.db", dir.read("store.db"));
        StorePtr dst = open_store(copy);
        ASSERT_TRUE(dst);
        Predicate all{[](const db_obj *) { return true; }};
        kitest::LogCapture log;
        db_query *q = db_open_query_with_expr(dst.get(), 0, as_tree(&all), nullptr, evaluate);
        ScanResult r = drain(q);
        db_close_query(q, nullptr);
        EXPECT_EQ(log.count("read_query: page at offset"), 1u) << log.text();
        // drain goes on after a lone error, so one kDBInvalid and a final 0 show that the scan
        // moved past the page instead of meeting it again.
        EXPECT_EQ(std::count(r.reads.begin(), r.reads.end(), kDBInvalid), 1);
        EXPECT_EQ(r.reads.back(), 0);
        EXPECT_EQ(r.errorOffsets, (std::vector<uint64_t>{victim.offset}));
        EXPECT_TRUE(dst->hdr.flags & kDSDamageSeen);
        std::set<uint64_t> got(r.oids.begin(), r.oids.end());
        // Checks both directions: no object of the damaged page is delivered, not even one whose
        // bytes were untouched, and every other object comes.
        for (uint64_t oid = 2; oid <= kLast; ++oid)
            EXPECT_EQ(got.count(oid), victim.oids.count(oid) ? 0u : 1u) << oid;
    }
}

TEST(Scan, TruncatedFileEndsWithItsErrorNotZero) {
    ScratchDir dir;
    {
        StorePtr dst = create_store(dir);
        store_objects(dst.get(), 2, 3000, false);
        ASSERT_EQ(db_sync_datastore(dst.get(), false), 0);
    }
    std::vector<uint8_t> live = dir.read(".store.db");
    ASSERT_GT(live.size(), 3 * kDefaultPageSize);
    const uint64_t lastPage = live.size() - kDefaultPageSize;
    // Cuts the last page in half, so its start is still in the file but a full read of it cannot
    // succeed.
    live.resize(lastPage + kDefaultPageSize / 2);
    dir.write(".store.db", live);
    StorePtr dst = open_store(dir);
    ASSERT_TRUE(dst);
    Predicate all{[](const db_obj *) { return true; }};
    kitest::QuietLog quiet;
    db_query *q = db_open_query_with_expr(dst.get(), 0, as_tree(&all), nullptr, evaluate);
    ScanResult r = drain(q);
    db_close_query(q, nullptr);
    ASSERT_GE(r.reads.size(), 2u);
    EXPECT_EQ(r.reads.back(), kDBInvalid);
    // Unlike a damaged page, a truncated one is not passed: the error stays, and drain stops at
    // its second appearance.
    EXPECT_EQ(r.reads[r.reads.size() - 2], kDBInvalid) << "a later read repeats the error";
    EXPECT_EQ(std::count(r.reads.begin(), r.reads.end(), 0), 0) << "never reported as the end";
    EXPECT_EQ(r.errorOffsets.front(), lastPage);
}

TEST(Scan, FlippedBytesNeverCrashOrHang) {
    ScratchDir dir;
    {
        StorePtr dst = create_store(dir);
        store_objects(dst.get(), 2, 1500, false);
        ASSERT_EQ(db_sync_datastore(dst.get(), false), 0);
    }
    const std::vector<uint8_t> live = dir.read(".store.db");
    const std::vector<uint8_t> master = dir.read("store.db");
    // Located once in the intact store; all rounds damage this page alone, which is what lets the
    // objects of the others be demanded below.
    const PageOf victim = page_of(dir, 700, 1500);
    // The fixed seed makes a failing round come back with the same flips.
    std::mt19937 rng(29);
    kitest::QuietLog quiet;
    for (int round = 0; round < 40; ++round) {
        ScratchDir copy;
        std::vector<uint8_t> s = live;
        // One to six single-bit flips, depending on the round: round 0 makes one, round 5 makes
        // six. Two may hit the same bit and cancel out.
        for (int i = 0; i < 1 + round % 6; ++i)
            s[victim.offset + rng() % kDefaultPageSize] ^= static_cast<uint8_t>(1u << (rng() % 8));
        copy.write(".store.db", s);
        copy.write("store.db", master);
        StorePtr dst = open_store(copy);
        // Refusing to open the damaged copy is an accepted outcome; there is then nothing to scan.
        if (!dst) continue;
        Predicate all{[](const db_obj *) { return true; }};
        db_query *q = db_open_query_with_expr(dst.get(), 0, as_tree(&all), nullptr, evaluate);
        ScanResult r = drain(q);
        db_close_query(q, nullptr);
        EXPECT_EQ(r.reads.back(), 0) << "round " << round;
        for (int x : r.reads) EXPECT_TRUE(x == kDBMore || x == 0 || x == kDBInvalid) << x;
        // Every object of the other pages still comes.
        std::set<uint64_t> got(r.oids.begin(), r.oids.end());
        for (uint64_t oid = 2; oid <= 1500; ++oid) {
            // Nothing is demanded of the damaged page's own objects: depending on where the flips
            // land, they may be delivered or not.
            if (victim.oids.count(oid)) continue;
            EXPECT_EQ(got.count(oid), 1u) << oid;
        }
    }
}

}  // namespace
