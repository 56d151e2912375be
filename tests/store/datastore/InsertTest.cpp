// Records on pages: making room for a record by pushing a run of records into the right or the
// left neighbour, undoing a push whose neighbour no longer fits, and growing the page otherwise.
// Each case builds its pages record by record, commits and reopens, so that every page comes
// from the file with the room its compressed form leaves.
#include <random>

#include "store/ObjectCodec.h"
#include "store/datastore/DatastoreTestUtil.h"

namespace {

// One record of a page: a typical text object, or a small one carrying `noise` bytes that do
// not compress.
struct Rec {
    uint64_t oid;
    // Zero selects the text object; any other value is the length of the raw field.
    uint32_t noise = 0;
};

// The same record and version give the same object again, so a digest can be computed apart from
// the record that was stored. The caller frees the result.
db_obj *build(datastore_info *dst, const Rec &r, uint64_t version = 0) {
    db_obj *obj = make_object(dst, r.oid, version, r.noise ? 1 : 20);
    if (r.noise) {
        std::vector<uint8_t> bytes(r.noise);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<uint8_t>(mix(r.oid * 100003 + i + version));
        // The object is passed by address because adding a field may move it; obj must be read
        // again afterwards.
        EXPECT_EQ(db_add_field(dst, &obj, 0, "kQVItemNoise", 0, 0, DBF_RAW, bytes.data(),
                               static_cast<int>(bytes.size())),
                  0);
    }
    return obj;
}

std::string rec_digest(datastore_info *dst, const Rec &r, uint64_t version = 0) {
    db_obj *obj = build(dst, r, version);
    std::string d = digest(dst, obj);
    std::free(obj);
    return d;
}

// Returns the serialized form that the page functions take. It is released with ldb_free, unlike
// the object, which goes to std::free.
uint8_t *pack(datastore_info *dst, const Rec &r, uint64_t version = 0) {
    db_obj *obj = build(dst, r, version);
    uint8_t *rec = nullptr;
    EXPECT_EQ(serializeDBO(db_store_tables(dst), obj, &rec), 0);
    std::free(obj);
    return rec;
}

// n records of even oids from first on: odd oids fall between them.
std::vector<Rec> run_of(uint64_t first, int n, uint32_t noise = 0) {
    std::vector<Rec> v;
    for (int i = 0; i < n; ++i) v.push_back({first + 2 * static_cast<uint64_t>(i), noise});
    return v;
}

// The second run must start above the end of the first, as the order is kept and nothing is
// sorted: 1000 to 1020, then 1022 to 1040.
std::vector<Rec> operator+(std::vector<Rec> a, const std::vector<Rec> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The oids on the page of map entry i, in page order.
std::vector<uint64_t> page_oids(datastore_info *dst, uint32_t i) {
    std::vector<uint64_t> out;
    // The entry is copied, so the fetch works from fixed values and not from a reference into the
    // map.
    const MapEntry e = dst->dbm->entries[i];
    db_page *p = nullptr;
    EXPECT_EQ(page_fetch(dst, &p, e.pgnum, map_entry_size(e), kFetchPrivate), 0);
    if (!p) return out;
    // Records follow the page header back to back, each a 4-byte length and that many bytes; a
    // length of 96 moves off by 100. A record whose key cannot be read ends the walk, and the oids
    // found so far are returned.
    for (uint32_t off = kPageHeaderSize; off < p->used_bytes;) {
        uint32_t len;
        std::memcpy(&len, page_bytes(p) + off, 4);
        uint64_t oid;
        uint32_t type;
        if (!record_key(dst, page_bytes(p) + off, p->used_bytes - off, &oid, &type)) break;
        out.push_back(oid);
        off += 4 + len;
    }
    // The page was fetched as a private copy, so it is this function's to free.
    page_buffer_free(p);
    return out;
}

enum class Outcome { kRight, kLeft, kGrew };

struct PushCase {
    const char *what;
    std::vector<std::vector<Rec>> pages;  // ascending oid ranges, one page each
    uint32_t target;                      // index of the page receiving R
    Rec record;                           // R; an oid already on the page is a replacement
    Outcome outcome;
};

// Noise decides the room, because it does not compress. On a page of the default 16384 bytes, ten
// records of 1000 leave space for a run, while fifteen take over 15000 bytes and leave almost
// none. In the last case the right page holds at least 14000 bytes, so three moved records of 900
// are already too many.
const PushCase kPushCases[] = {
    {"right push: the tail after R moves to the front of the right page",
     {run_of(1000, 44), run_of(2000, 10)},
     0,
     {1021},
     Outcome::kRight},
    {"right push of a larger replacement",
     {run_of(1000, 44), run_of(2000, 10)},
     0,
     {1010, 2500},
     Outcome::kRight},
    {"left push: a run from the start, R stays behind",
     {run_of(500, 10, 1000), run_of(1000, 44)},
     1,
     {1061},
     Outcome::kLeft},
    {"left push: the run reaches past R, which goes along",
     {run_of(500, 10, 1000), run_of(1000, 44)},
     1,
     {1009},
     Outcome::kLeft},
    {"both neighbours too full: the page grows",
     {run_of(500, 15, 1000), run_of(1000, 44), run_of(2000, 15, 1000)},
     1,
     {1021},
     Outcome::kGrew},
    {"the right page's compressed form would not fit: undone, the page grows",
     {run_of(1000, 11) + run_of(1022, 10, 900), run_of(2000, 14, 1000)},
     0,
     {1011},
     Outcome::kGrew},
};

TEST(Insert, PushesToNeighbours) {
    for (const PushCase &c : kPushCases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        std::map<uint64_t, std::string> want;
        {
            StorePtr dst = create_store(dir);
            ASSERT_TRUE(dst);
            // Allocating pages and inserting records directly needs the store lock. It is given
            // back before the sync.
            db_lock_datastore(dst.get());
            for (const auto &page : c.pages) {
                uint32_t pg = 0, size = 0;
                ASSERT_EQ(page_alloc(dst.get(), 0, &pg, &size, kPageCompressible), 0);
                for (const Rec &r : page) {
                    uint8_t *rec = pack(dst.get(), r);
                    ASSERT_EQ(_page_insert_record(dst.get(), rec, pg, size), 0) << r.oid;
                    ldb_free(rec);
                    want[r.oid] = rec_digest(dst.get(), r);
                }
            }
            db_unlock_datastore(dst.get());
            // One map entry per listed page is what lets c.target and the page indexes below
            // address the map directly.
            ASSERT_EQ(dst->dbm->count, c.pages.size());
            ASSERT_EQ(db_sync_datastore(dst.get(), false), 0);
        }
        StorePtr dst = open_store(dir);
        ASSERT_TRUE(dst);
        std::vector<std::vector<uint64_t>> before;
        for (uint32_t i = 0; i < dst->dbm->count; ++i) before.push_back(page_oids(dst.get(), i));
        // Must be worked out before want receives the new record, or every case would look like a
        // replacement.
        const bool replace = want.count(c.record.oid) != 0;
        db_lock_datastore(dst.get());
        // Copied before page_split, which may change the map while it runs.
        const MapEntry e = dst->dbm->entries[c.target];
        // Version 1 gives the record other contents than the version 0 stored earlier, so a
        // replacement that kept the old record shows up in the digests.
        uint8_t *rec = pack(dst.get(), c.record, 1);
        ASSERT_EQ(page_split(dst.get(), rec, e.pgnum, map_entry_size(e)), 0);
        ldb_free(rec);
        db_unlock_datastore(dst.get());
        want[c.record.oid] = rec_digest(dst.get(), c.record, 1);

        // In none of the cases may the page be divided in two: records move to a neighbour or the
        // page itself grows.
        ASSERT_EQ(dst->dbm->count, c.pages.size());
        std::vector<std::vector<uint64_t>> after;
        for (uint32_t i = 0; i < dst->dbm->count; ++i) after.push_back(page_oids(dst.get(), i));
        const size_t t = c.target;
        // Signed, because a page that lost records would make an unsigned difference wrap.
        const long grown = static_cast<long>(after[t].size()) - static_cast<long>(before[t].size());
        switch (c.outcome) {
            case Outcome::kRight:
                EXPECT_LT(after[t].size(), before[t].size());
                EXPECT_GT(after[t + 1].size(), before[t + 1].size());
                // The moved tail has smaller oids than the right page held, so its first oid drops
                // from 2000 to one of the 1000s.
                EXPECT_LT(after[t + 1].front(), before[t + 1].front());
                break;
            case Outcome::kLeft:
                EXPECT_GT(after[t - 1].size(), before[t - 1].size());
                // The mirror image: the left page ended at 518 and now ends with oids from the
                // target, whose own first oid rises above 1000.
                EXPECT_GT(after[t - 1].back(), before[t - 1].back());
                EXPECT_GT(after[t].front(), before[t].front());
                break;
            case Outcome::kGrew:
                EXPECT_EQ(grown, replace ? 0 : 1);
                // A push that was undone must put every record back, so the other pages have to
                // list exactly the oids they had.
                for (size_t i = 0; i < after.size(); ++i) {
                    if (i != t) {
                        EXPECT_EQ(after[i], before[i]) << "page " << i << " changed";
                    }
                }
                break;
        }
        std::set<uint64_t> oids;
        for (auto &[oid, d] : want) oids.insert(oid);
        check_invariants(dst.get(), oids);
        ASSERT_EQ(db_sync_datastore(dst.get(), false), 0);
        // The same checks run on the pages in memory, after the commit, and once more after
        // reopening, so an error is pinned to the stage that caused it.
        check_invariants(dst.get(), oids, true);
        // Released first: assigning directly would open the files a second time while the old
        // handle is still alive.
        dst.reset();
        dst = open_store(dir);
        ASSERT_TRUE(dst);
        check_invariants(dst.get(), oids, true);
        for (auto &[oid, d] : want) EXPECT_EQ(fetch_digest(dst.get(), oid), d) << oid;
    }
}

}  // namespace
