// The record index of clean write-cache pages: finds through it against a walk over the page,
// the index dropped by every change and rebuilt once the page is clean, carried through the
// process-wide cache with its buffer, and built from damaged bytes.
#include <random>

#include "store/datastore/DatastoreTestUtil.h"

namespace {

struct Walked {
    std::vector<uint32_t> offsets;  // records in page order
    std::vector<std::pair<uint32_t, uint64_t>> keys;
    uint32_t stop = 0;
};

// The records a plain walk passes, as record_key reads them.
Walked walk(const datastore_info *dst, const db_page *p) {
    Walked w;
    uint32_t off = kPageHeaderSize;
    while (off < p->used_bytes) {
        uint64_t oid;
        uint32_t type;
        if (!record_key(dst, page_bytes(p) + off, p->used_bytes - off, &oid, &type)) break;
        w.offsets.push_back(off);
        w.keys.push_back({type, oid});
        uint32_t len;
        std::memcpy(&len, page_bytes(p) + off, 4);
        off += 4 + len;
    }
    w.stop = off;
    return w;
}

// A committed store of count objects at even ids from 2 (odd ids fall between them), or with
// uneven gaps, opened again so that every page comes from the file.
StorePtr filled_store(const ScratchDir &dir, uint64_t count, bool uneven = false) {
    {
        StorePtr dst = create_store(dir);
        uint64_t oid = 2;
        for (uint64_t i = 0; i < count; ++i, oid += uneven ? 2 + mix(i) % (i % 7 ? 3 : 400) : 2) {
            db_obj *obj = make_object(dst.get(), oid);
            EXPECT_EQ(db_store_obj(dst.get(), obj, 0x1), 0);
            std::free(obj);
        }
        EXPECT_EQ(db_sync_datastore(dst.get(), false), 0);
    }
    return open_store(dir);
}

// Every map page, fetched into the write cache: each find through the index (built by the first
// find that may build it) lands where the walk says, with the walk's predecessor and answer.
TEST(RecordIndex, FindsMatchAWalkOverThePage) {
    for (bool uneven : {false, true}) {
        ScratchDir dir;
        StorePtr dst = filled_store(dir, 600, uneven);
        datastore_info *d = dst.get();
        db_lock_datastore(d);
        size_t indexed = 0;
        for (uint32_t i = 0; i < d->dbm->count; ++i) {
            const MapEntry e = d->dbm->entries[i];
            db_page *page = nullptr;
            ASSERT_EQ(page_fetch(d, &page, e.pgnum, map_entry_size(e), 0), 0);
            const Walked w = walk(d, page);
            ASSERT_FALSE(w.keys.empty());
            std::vector<uint64_t> probes = {0, 1, w.keys.back().second + 1, UINT64_MAX};
            for (const auto &k : w.keys) probes.insert(probes.end(), {k.second - 1, k.second});
            for (int mode : {1, 0, 2}) {
                for (uint64_t oid : probes) {
                    for (uint32_t type : {0u, 1u}) {
                        uint8_t *slot = nullptr, *prev = nullptr;
                        const int r =
                            find_slot_for_oid_and_type(d, page, oid, type, &slot, &prev, mode);
                        const auto at =
                            std::lower_bound(w.keys.begin(), w.keys.end(), std::pair{type, oid});
                        const size_t k = static_cast<size_t>(at - w.keys.begin());
                        const uint32_t want = k < w.keys.size() ? w.offsets[k] : w.stop;
                        ASSERT_EQ(slot - page_bytes(page), want)
                            << "oid " << oid << " mode " << mode;
                        ASSERT_EQ(prev ? prev - page_bytes(page) : 0, k ? w.offsets[k - 1] : 0);
                        const bool sameOid = k < w.keys.size() && at->second == oid;
                        const bool same = sameOid && at->first == type;
                        const int expect = mode == 2 && sameOid ? kDBExists
                                           : mode == 1 && !same ? kDBNotFound
                                                                : 0;
                        ASSERT_EQ(r, expect)
                            << "oid " << oid << " type " << type << " mode " << mode;
                    }
                }
            }
            const RecordIndex *index = nullptr;
            ASSERT_NE(db_cache_page_records(d->write_cache, page, false, &index), nullptr);
            indexed += index != nullptr;
            ASSERT_EQ(page_release(d, page, e.pgnum, 0, 0), 0);
        }
        EXPECT_GT(indexed, 0u);
        db_unlock_datastore(d);
    }
}

// Changes through the store's calls drop the index of the pages they touch; later finds see
// every change, also after a commit has made the pages clean again.
TEST(RecordIndex, ChangedPagesAreFoundAsTheyAreNow) {
    ScratchDir dir;
    StorePtr dst = filled_store(dir, 400);
    datastore_info *d = dst.get();
    std::map<uint64_t, uint64_t> version;  // oid -> version stored
    for (uint64_t i = 0; i < 400; ++i) version[2 + 2 * i] = 0;
    for (const auto &[oid, v] : version)
        ASSERT_EQ(fetch_digest(d, oid), expected_digest(d, oid, v));
    std::mt19937_64 rng(77);
    for (int round = 0; round < 3; ++round) {
        for (int k = 0; k < 150; ++k) {
            const uint64_t oid = 2 + rng() % 820;
            db_obj *obj = make_object(d, oid, round + 1);
            if (version.count(oid) && rng() % 3 == 0) {
                ASSERT_EQ(db_delete_obj(d, obj), 0);
                version.erase(oid);
            } else if (version.count(oid)) {
                ASSERT_EQ(db_update_obj(d, obj, 0x1), 0);
                version[oid] = round + 1;
            } else {
                ASSERT_EQ(db_store_obj(d, obj, 0x1), 0);
                version[oid] = round + 1;
            }
            std::free(obj);
            // Finds between the changes, so that indexes are built and must be dropped.
            const uint64_t probe = 2 + rng() % 820;
            EXPECT_EQ(fetch_digest(d, probe),
                      version.count(probe) ? expected_digest(d, probe, version[probe]) : "");
        }
        if (round == 1) {
            ASSERT_EQ(db_sync_datastore(d, false), 0);
        }
        for (uint64_t oid = 1; oid < 822; ++oid)
            ASSERT_EQ(fetch_digest(d, oid),
                      version.count(oid) ? expected_digest(d, oid, version[oid]) : "")
                << "oid " << oid << " round " << round;
    }
}

// A clean page evicted from the write cache keeps its index in the process-wide cache and
// brings it back when it returns.
TEST(RecordIndex, TravelsWithThePageThroughTheProcessWideCache) {
    ScratchDir dir;
    StorePtr dst = filled_store(dir, 900);
    datastore_info *d = dst.get();
    db_lock_datastore(d);
    ASSERT_GE(d->dbm->count, 4u);
    const MapEntry first = d->dbm->entries[0];
    db_page *page = nullptr;
    ASSERT_EQ(page_fetch(d, &page, first.pgnum, map_entry_size(first), 0), 0);
    uint8_t *slot = nullptr;
    ASSERT_EQ(find_slot_for_oid_and_type(d, page, 4, 0, &slot, nullptr, 1), 0);
    ASSERT_NE(db_cache_entry_for_pgnum(d->write_cache, first.pgnum)->records, nullptr);
    ASSERT_EQ(page_release(d, page, first.pgnum, 0, 0), 0);
    // Every other page passes through the write cache's window, pushing the first one out.
    for (uint32_t i = 1; i < d->dbm->count; ++i) {
        const MapEntry e = d->dbm->entries[i];
        ASSERT_EQ(page_fetch(d, &page, e.pgnum, map_entry_size(e), 0), 0);
        ASSERT_EQ(page_release(d, page, e.pgnum, 0, 0), 0);
    }
    ASSERT_EQ(db_cache_entry_for_pgnum(d->write_cache, first.pgnum), nullptr);
    ASSERT_TRUE(page_cache_holds(d, first.pgnum));
    ASSERT_EQ(page_fetch(d, &page, first.pgnum, map_entry_size(first), 0), 0);
    const db_cache_entry_t *back = db_cache_entry_for_pgnum(d->write_cache, first.pgnum);
    ASSERT_NE(back, nullptr);
    EXPECT_NE(back->records, nullptr);
    ASSERT_EQ(find_slot_for_oid_and_type(d, page, 4, 0, &slot, nullptr, 1), 0);
    EXPECT_EQ(slot - page_bytes(page), walk(d, page).offsets[1]);  // ids 2, 4, ...
    ASSERT_EQ(page_release(d, page, first.pgnum, 0, 0), 0);
    db_unlock_datastore(d);
}

// Built from damaged bytes: the records a walk passes, up to where it stops, or no index when
// the keys do not ascend; never a read past the page.
TEST(RecordIndex, BuiltFromDamagedBytesFollowsTheWalk) {
    ScratchDir dir;
    StorePtr dst = filled_store(dir, 200);
    datastore_info *d = dst.get();
    db_lock_datastore(d);
    const MapEntry e = d->dbm->entries[0];
    db_page *page = nullptr;
    ASSERT_EQ(page_fetch(d, &page, e.pgnum, map_entry_size(e), kFetchPrivate), 0);
    std::mt19937 rng(5);
    size_t refused = 0, cut = 0;
    for (int round = 0; round < 3000; ++round) {
        db_page *copy = page_buffer_copy(page, page->size);
        const uint32_t span = page->used_bytes - kPageHeaderSize;
        for (int k = 0, flips = 1 + round % 3; k < flips; ++k)
            page_bytes(copy)[kPageHeaderSize + rng() % span] ^=
                static_cast<uint8_t>(1 + rng() % 255);
        if (round % 5 == 0) copy->used_bytes = kPageHeaderSize + rng() % span;
        const Walked w = walk(d, copy);
        RecordIndex *index = record_index_build(d, copy);
        const bool ascending = std::is_sorted(w.keys.begin(), w.keys.end()) &&
                               std::adjacent_find(w.keys.begin(), w.keys.end()) == w.keys.end();
        if (!ascending) {
            EXPECT_EQ(index, nullptr);
            ++refused;
        } else {
            ASSERT_NE(index, nullptr);
            ASSERT_EQ(index->count, w.keys.size());
            EXPECT_EQ(index->stop, w.stop);
            EXPECT_EQ(index->used_bytes, copy->used_bytes);
            for (uint32_t i = 0; i < index->count; ++i) {
                ASSERT_EQ(index->keys[i].offset, w.offsets[i]);
                ASSERT_EQ((std::pair{index->keys[i].type, index->keys[i].oid}), w.keys[i]);
            }
            cut += w.stop != copy->used_bytes;
        }
        record_index_free(index);
        page_buffer_free(copy);
    }
    EXPECT_GT(refused, 0u);
    EXPECT_GT(cut, 0u);
    page_buffer_free(page);
    db_unlock_datastore(d);
}

}  // namespace
