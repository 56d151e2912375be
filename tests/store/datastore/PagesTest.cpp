// Pages, the page map, dirty chunks, compression, the caches and the string tables.
#include <zlib.h>

#include <random>

#include "store/datastore/DatastoreTestUtil.h"
#include "store/datastore/PageCache.h"

namespace {

// Keeps the array order, so a comparison against an expected list checks the sorting of the chunks
// as well as their contents.
std::vector<std::pair<uint32_t, uint32_t>> chunks_of(const datastore_info *dst) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (uint32_t i = 0; i < dst->num_chunks; ++i)
        out.push_back({dst->dirty_chunks[i].pgnum, dst->dirty_chunks[i].size});
    return out;
}

TEST(Pages, DirtyChunksMergeWhenTheyTouch) {
    // The directory is declared before the store, so the store is destroyed, and thereby closed,
    // while its directory object still exists. The tests below keep this order.
    ScratchDir dir;
    StorePtr dst = create_store(dir);
    // Creating the store may have left chunks behind; they are dropped so that the expected lists
    // hold just what this test adds.
    dst->num_chunks = 0;
    // The chunk list is changed with the store lock held, as is the page map in the next test.
    db_lock_datastore(dst.get());
    // Chunks are given as a page number in units of 4096 bytes and a length in bytes. 16384 bytes
    // at page 10 cover pages 10 to 13, so the next chunk, at page 14, touches it and the two
    // become one of 32768 bytes.
    ASSERT_EQ(add_dirty_chunk(dst.get(), 10, 16384), 0);
    ASSERT_EQ(add_dirty_chunk(dst.get(), 14, 16384), 0);
    EXPECT_EQ(chunks_of(dst.get()), (std::vector<std::pair<uint32_t, uint32_t>>{{10, 32768}}));
    // Page 5 ends where page 6 begins, so a gap of four pages remains before page 10 and nothing
    // merges. The new chunk must still be placed in front of the older one.
    ASSERT_EQ(add_dirty_chunk(dst.get(), 5, 4096), 0);
    EXPECT_EQ(chunks_of(dst.get()),
              (std::vector<std::pair<uint32_t, uint32_t>>{{5, 4096}, {10, 32768}}));
    ASSERT_EQ(add_dirty_chunk(dst.get(), 6, 16384), 0);  // bridges the two
    // The new chunk covers pages 6 to 9 and so touches both neighbours. One entry must remain,
    // with 4096 + 16384 + 32768 = 53248 bytes.
    EXPECT_EQ(chunks_of(dst.get()), (std::vector<std::pair<uint32_t, uint32_t>>{{5, 53248}}));
    ASSERT_EQ(add_dirty_chunk(dst.get(), 100, 4096), 0);
    ASSERT_EQ(add_dirty_chunk(dst.get(), 50, 4096), 0);
    EXPECT_EQ(dst->num_chunks, 3u);
    // Page 50 was added after page 100 but must sit between 5 and 100, since the list is ordered
    // by page number and not by time of insertion.
    EXPECT_EQ(dst->dirty_chunks[1].pgnum, 50u);
    db_unlock_datastore(dst.get());
}

TEST(Pages, MapLookupAcrossMapTypes) {
    ScratchDir dir;
    StorePtr dst = create_store(dir);
    db_lock_datastore(dst.get());
    // The arguments after the store are page number, page size, largest oid on the page and map
    // type. The entries are ordered by type and then by largest oid, so these three end up at
    // indexes 0, 1 and 2.
    ASSERT_EQ(map_insert(dst.get(), 100, 16384, 100, 0), 0);
    ASSERT_EQ(map_insert(dst.get(), 101, 16384, 200, 0), 0);
    ASSERT_EQ(map_insert(dst.get(), 102, 16384, 50, 1), 0);
    // Page 103 is new, but type 0 already has an entry ending at oid 200. The pair of type and
    // largest oid must be unique, so the insert is refused and the count stays at 3.
    EXPECT_EQ(map_insert(dst.get(), 103, 16384, 200, 0), kDBInvalid);
    // A lookup yields the first entry whose key is not below the one asked for. Oid 150 is above
    // 100 and not above 200, which gives index 1.
    EXPECT_EQ(map_lookup(dst.get(), 0, 150), 1);
    EXPECT_EQ(map_lookup(dst.get(), 0, 250), 2);  // the lookup does not stop at a type's end
    // Oid 60 lies beyond the last entry, which ends at 50. The result is the last index, 2, and
    // not the count, 3, so a caller must still compare the oid with the entry it gets.
    EXPECT_EQ(map_lookup(dst.get(), 1, 60), 2);
    EXPECT_EQ(map_lookup(dst.get(), 0, 5), 0);
    EXPECT_EQ(db_datastore_largest_oid(dst.get()), 200u);  // every map type counts
    // The entries name pages that were never written, so the map is emptied before the store
    // closes.
    dst->dbm->count = 0;
    db_unlock_datastore(dst.get());
}

// Builds a page in memory that is exactly full: size and used bytes are both the header plus the
// data. The disk size is set apart from that, so a page can be larger in memory than its place on
// disk, which is what makes compression necessary. The tests free the result with
// page_buffer_free.
db_page *object_page_with(const std::vector<uint8_t> &data, uint32_t disk = 16384) {
    db_page *p = page_buffer_alloc(kPageHeaderSize + data.size());
    p->signature = kPageSignature;
    p->size = static_cast<uint32_t>(kPageHeaderSize + data.size());
    p->used_bytes = p->size;
    p->flags = kPageValid | kPageCompressible;
    p->disk_size = disk;
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!data.empty()) std::memcpy(page_bytes(p) + kPageHeaderSize, data.data(), data.size());
    return p;
}

// Record-like text: compresses well with either method.
std::vector<uint8_t> text_bytes(size_t n) {
    std::vector<uint8_t> v;
    for (int i = 0; v.size() < n; ++i) {
        char line[96];
        const int k = std::snprintf(line, sizeof line,
                                    "Document %06d kind Plain Text report-%d.txt\n", i, i % 97);
        v.insert(v.end(), line, line + k);
    }
    // The loop adds whole lines and can run past n, so the last line is cut to give exactly n
    // bytes.
    v.resize(n);
    return v;
}

std::vector<uint8_t> random_bytes(size_t n) {
    std::vector<uint8_t> v(n);
    // The fixed seed yields the same bytes on each run, so the size limits tested with them do not
    // vary.
    std::mt19937 r(2);
    for (auto &b : v) b = static_cast<uint8_t>(r());
    return v;
}

TEST(Compress, RoundTripAndCapacity) {
    ScratchDir dir;
    StorePtr dst = create_store(dir);
    for (int level : {0, int{kCompressFast}, int{kCompressThorough}}) {
        // The header is subtracted so that the whole page, not its data, is 40000 bytes.
        db_page *p = object_page_with(text_bytes(40000 - kPageHeaderSize));
        db_page *c = nullptr;
        int32_t cap = 0;
        ASSERT_EQ(page_compress(dst.get(), p, &c, &cap, level), 0) << "level " << level;
        ASSERT_TRUE(c);
        EXPECT_EQ(c->size, 16384u);
        // The compressed page takes 16384 bytes itself, and its disk size field carries the
        // uncompressed size of 40000.
        EXPECT_EQ(c->disk_size, 40000u);
        EXPECT_TRUE(c->flags & kPageCompressed);
        EXPECT_EQ((c->flags & kPageLZ4) != 0, level == kCompressFast);
        // The capacity is the present size plus four times the room left in the compressed page.
        // If the compressed form used 10000 bytes, 6384 would be left and the capacity would be
        // 40000 + 25536 = 65536.
        EXPECT_EQ(cap, static_cast<int32_t>(40000 + 4 * (16384 - c->used_bytes)));
        db_page *back = nullptr;
        ASSERT_EQ(db2_page_uncompress_swap(dst.get(), c, &back, nullptr), 0);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->used_bytes, 40000u);
        // The uncompressed buffer is allocated with the capacity reported at compression, so
        // records can be added to it without a new allocation.
        EXPECT_EQ(back->size, static_cast<uint32_t>(cap));
        EXPECT_TRUE(back->flags & kPageCompressible);
        EXPECT_FALSE(back->flags & kPageCompressed);
        // The first 20 bytes are left out because header fields there differ by design: the size
        // is 40000 in the source and the larger capacity in the copy.
        EXPECT_EQ(std::memcmp(page_bytes(back) + 20, page_bytes(p) + 20, 40000 - 20), 0);
        page_buffer_free(back);
        page_buffer_free(c);
        page_buffer_free(p);
    }
}

// Bytes that do not compress, at every level. A page they leave too large for any compressed
// form but within its size on disk fits raw: 0 and no compressed form. One beyond its size on
// disk is too big: 7. (At 16000 used bytes zlib still makes a form that fits, of stored blocks.)
TEST(Compress, IncompressiblePagesFitRawOrAreTooBig) {
    ScratchDir dir;
    StorePtr dst = create_store(dir);
    for (int level :
         {0, int{kCompressFast}, int{kCompressThorough}, kCompressFast | kCompressThorough}) {
        SCOPED_TRACE(level);
        db_page *raw = object_page_with(random_bytes(16380 - kPageHeaderSize));
        // The output pointer starts as non-null, so the null found afterwards shows that
        // page_compress itself cleared it. The case of the page that is too big uses the same
        // trick.
        db_page *c = raw;
        int32_t cap = 0;
        EXPECT_EQ(page_compress(dst.get(), raw, &c, &cap, level), 0);
        EXPECT_EQ(c, nullptr);
        // Without a compressed form the page cannot grow past its place on disk, so the capacity
        // equals the disk size.
        EXPECT_EQ(cap, 16384);
        db_page *stored = object_page_with(random_bytes(16000 - kPageHeaderSize));
        c = nullptr;
        EXPECT_EQ(page_compress(dst.get(), stored, &c, nullptr, level), 0);
        ASSERT_NE(c, nullptr);
        EXPECT_LE(c->used_bytes, 16384u);
        // The form is no smaller than the source, as zlib's stored blocks add a few bytes to data
        // they cannot shrink. It is still accepted because it fits in 16384 bytes.
        EXPECT_GE(c->used_bytes, stored->used_bytes);
        page_buffer_free(c);
        db_page *big = object_page_with(random_bytes(20000 - kPageHeaderSize));
        c = big;
        EXPECT_EQ(page_compress(dst.get(), big, &c, nullptr, level), kDBTooBig);
        EXPECT_EQ(c, nullptr);
        page_buffer_free(raw);
        page_buffer_free(stored);
        page_buffer_free(big);
    }
}

TEST(Compress, MislabelledLZ4PageFallsBackToZlib) {
    ScratchDir dir;
    StorePtr dst = create_store(dir);
    db_page *p = object_page_with(text_bytes(30000));
    db_page *c = nullptr;
    ASSERT_EQ(page_compress(dst.get(), p, &c, nullptr, 0), 0);
    ASSERT_TRUE(c && !(c->flags & kPageLZ4));
    // The body is zlib data, as level 0 produced it, while the flag now claims LZ4. Reading must
    // not rely on the flag alone.
    c->flags |= kPageLZ4;
    db_page *back = nullptr;
    ASSERT_EQ(db2_page_uncompress_swap(dst.get(), c, &back, nullptr), 0);
    EXPECT_EQ(back->used_bytes, p->used_bytes);
    // The fallback does not correct the label: the uncompressed page still carries the LZ4 flag it
    // was given.
    EXPECT_TRUE(back->flags & kPageLZ4);
    page_buffer_free(back);
    // Damaged compressed bytes, a zero size and a wrong signature are refused.
    page_bytes(c)[40] ^= 0xFF;
    // With the flag removed the damaged bytes are read as zlib data straight away.
    c->flags &= ~kPageLZ4;
    EXPECT_NE(db2_page_uncompress_swap(dst.get(), c, &back, nullptr), 0);
    c->size = 0;
    EXPECT_EQ(db2_page_uncompress_swap(dst.get(), c, &back, nullptr), kDBInvalid);
    c->signature = 0x12345678;
    EXPECT_EQ(db2_page_uncompress_swap(dst.get(), c, &back, nullptr), kDBInvalid);
    page_buffer_free(c);
    page_buffer_free(p);
}

TEST(Cache, OffsetHintsAnswerOnlyForKeysNotBelowThem) {
    ScratchDir dir;
    StorePtr dst = create_store(dir);
    db_cache_t *cache = dst->write_cache;
    db_page *p = object_page_with({});
    db_cache_add_page(cache, p, 77);
    // The hint says that a search for oid 100 of type 0 may start at offset 40. It holds for later
    // keys too, but an earlier key could lie before that offset, so it gets 0, meaning a search
    // from the start.
    db_cache_set_offset_hint(cache, p, 100, 0, 40);
    EXPECT_EQ(db_cache_offset_hint(cache, p, 150, 0), 40);
    EXPECT_EQ(db_cache_offset_hint(cache, p, 50, 0), 0);
    // Type is compared before oid, so oid 10 of type 1 comes after oid 100 of type 0 and may use
    // the hint.
    EXPECT_EQ(db_cache_offset_hint(cache, p, 10, 1), 40);
    // Storing offset 0 removes the hint.
    db_cache_set_offset_hint(cache, p, 100, 0, 0);
    EXPECT_EQ(db_cache_offset_hint(cache, p, 150, 0), 0);
    EXPECT_EQ(db_cache_invalidate_entry(cache, 77), 0);
}

TEST(Cache, WindowGrowsOnlyWithFrequentMisses) {
    ScratchDir dir;
    StorePtr dst = create_store(dir, 0x2000);
    for (uint64_t oid = 2; oid < 6000; ++oid) {
        db_obj *obj = make_object(dst.get(), oid);
        ASSERT_EQ(db_store_obj(dst.get(), obj, 0x1), 0);
        // The caller still owns the object after storing it and frees it here.
        std::free(obj);
    }
    ASSERT_EQ(db_sync_datastore(dst.get(), false), 0);
    // Taken after the sync, so that changes caused by filling the store do not count as growth
    // from reading.
    const uint32_t start = db_cache_window(dst->write_cache);
    // Reading the same object over and over hits and never grows the window.
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(db_get_obj(dst.get(), 3, nullptr), 0);
    EXPECT_EQ(db_cache_window(dst->write_cache), start);
    // Jumping across pages misses and grows it.
    for (int round = 0; round < 40; ++round)
        for (uint64_t oid = 2; oid < 6000; oid += 37)
            ASSERT_EQ(db_get_obj(dst.get(), oid, nullptr), 0);
    // Each round reads 163 oids, 37 apart, so neighbouring reads tend to fall on different pages.
    // Growth is expected here, bounded by the number of cache entries.
    EXPECT_GT(db_cache_window(dst->write_cache), start);
    EXPECT_LE(db_cache_window(dst->write_cache), kCacheEntries);
}

TEST(Cache, PreloadListBytesAndReheat) {
    ScratchDir dir;
    StorePtr dst = create_store(dir);
    db_page *p = object_page_with(text_bytes(100));
    // With false as the last argument the page stays with the test, which adds it under three
    // numbers and then frees it.
    for (uint32_t pg : {7u, 9u, 200u}) ASSERT_EQ(page_cache_add(dst.get(), &p, pg, false), 0);
    page_buffer_free(p);
    const int fd = openat(dir.fd(), "preload", O_RDWR | O_CREAT | O_TRUNC, 0600);
    off_t pos = 0;
    ASSERT_EQ(db_serialize_cache(dst.get(), fd, &pos), 0);
    // After the first eight bytes, page numbers are stored as differences in groups of seven bits,
    // lowest first, with the high bit set when more follow. 7 is 7, 9 is 2 more, and 200 is 191
    // more: 191 = 63 + 128, written as 0xBF and 1. The numbers rise strictly, so no difference is
    // 0 and a 0 can end the list.
    const std::vector<uint8_t> want = {0xDD, 0xED, 0xC4, 0xCA, 0, 0, 0, 0, 7, 2, 0xBF, 1, 0};
    EXPECT_EQ(dir.read("preload"), want);
    EXPECT_EQ(pos, static_cast<off_t>(want.size()));
    // Read back: one batch with the three pages; the position ends after the 0.
    std::vector<uint32_t> pages;
    pos = 0;
    ASSERT_EQ(
        page_cache_deserialize_entries(
            fd, &pos, [&](const uint32_t *p, size_t n) { pages.insert(pages.end(), p, p + n); }),
        0);
    EXPECT_EQ(pages, (std::vector<uint32_t>{7, 9, 200}));
    EXPECT_EQ(pos, static_cast<off_t>(want.size()));
    // 5000 pages come in two batches; a wrong signature reheats nothing.
    std::vector<uint8_t> many = {0xDD, 0xED, 0xC4, 0xCA, 0, 0, 0, 0};
    // Each byte is a difference of 1, which gives pages 1 to 5000. A batch holds at most 4096 of
    // them, leaving 904 for the second.
    for (int i = 0; i < 5000; ++i) many.push_back(1);
    many.push_back(0);
    dir.write("many", many);
    const int mfd = openat(dir.fd(), "many", O_RDONLY);
    std::vector<size_t> batches;
    pos = 0;
    ASSERT_EQ(page_cache_deserialize_entries(
                  mfd, &pos, [&](const uint32_t *, size_t n) { batches.push_back(n); }),
              0);
    EXPECT_EQ(batches, (std::vector<size_t>{4096, 904}));
    many[0] = 0;
    // The open descriptor is used again below, so this write has to change the existing file. If
    // it put a new file in its place, mfd would go on reading the old bytes.
    dir.write("many", many);
    batches.clear();
    pos = 0;
    EXPECT_EQ(page_cache_deserialize_entries(
                  mfd, &pos, [&](const uint32_t *, size_t n) { batches.push_back(n); }),
              -1);
    EXPECT_TRUE(batches.empty());
    close(mfd);
    close(fd);
}

TEST(Cache, ProcessWideCacheKeepsItsBudgetAndSkipsLZ4AndStringPages) {
    ScratchDir dir;
    StorePtr dst = create_store(dir);
    // The budget belongs to the whole process, so it is put back at the end for the tests that run
    // afterwards.
    const uint64_t saved = page_cache_get_budget();
    // The budget is 4194304 bytes. The loop hands in 2000 pages of over 4000 bytes each, roughly
    // twice as much, so older pages have to give way while the newest stays.
    page_cache_set_budget(64 * 4096 * 16);
    db_page *p = object_page_with(text_bytes(4000));
    for (uint32_t pg = 1000; pg < 3000; ++pg)
        ASSERT_EQ(page_cache_add(dst.get(), &p, pg, false), 0);
    EXPECT_LE(page_cache_bytes(), 64u * 4096 * 16);
    EXPECT_TRUE(page_cache_holds(dst.get(), 2999));
    p->flags |= kPageLZ4;
    // Declining a page is not an error, so the result is 0 and the cache has to be asked whether
    // it holds the page. The number 5000 is outside the range used above, so an earlier add cannot
    // answer for it.
    ASSERT_EQ(page_cache_add(dst.get(), &p, 5000, false), 0);
    EXPECT_FALSE(page_cache_holds(dst.get(), 5000));
    // The flags are replaced as a whole, so the LZ4 mark of the previous case cannot be what keeps
    // this page out.
    p->flags = kPageValid | 0x10;
    ASSERT_EQ(page_cache_add(dst.get(), &p, 5001, false), 0);
    EXPECT_FALSE(page_cache_holds(dst.get(), 5001));
    page_buffer_free(p);
    page_cache_set_budget(saved);
}

TEST(Pages, FreeingMovesTheLastPageIntoTheHole) {
    ScratchDir dir;
    StorePtr dst = create_store(dir, 0x2000);
    for (uint64_t oid = 2; oid < 4000; ++oid) {
        db_obj *obj = make_object(dst.get(), oid);
        ASSERT_EQ(db_store_obj(dst.get(), obj, 0x1), 0);
        std::free(obj);
    }
    ASSERT_EQ(db_sync_datastore(dst.get(), false), 0);
    const uint64_t before = dir.read(".store.db").size();
    // Empty the first object page: its records go, the file shrinks by one page.
    const MapEntry first = dst->dbm->entries[0];
    std::set<uint64_t> live;
    for (uint64_t oid = 2; oid < 4000; ++oid) live.insert(oid);
    // The oids start at 2 and the first map entry ends at its largest oid, so this range covers
    // everything on that page.
    for (uint64_t oid = 2; oid <= first.max_oid; ++oid) {
        db_obj obj{};
        obj.oid = oid;
        // A delete is given a bare header: the oid and a size without any fields.
        obj.size = obj.used_bytes = kDBObjHeaderSize;
        ASSERT_EQ(db_delete_obj(dst.get(), &obj), 0);
        live.erase(oid);
    }
    ASSERT_EQ(db_sync_datastore(dst.get(), false), 0);
    EXPECT_EQ(dir.read(".store.db").size(), before - 16384);
    check_invariants(dst.get(), live, true);
    // The old store must be closed before the directory is opened again. Assignment alone would
    // open the new one first and close the old one afterwards.
    dst.reset();
    dst = open_store(dir);
    check_invariants(dst.get(), live, true);
}

// Emptying the file's last page cuts the file. Closed without a commit, the store must open as
// it was committed: the cut marks the shadow dirty, so the open repairs it from the master.
TEST(Pages, CuttingTheLastPageIsAChangeLikeAWrite) {
    ScratchDir dir;
    std::set<uint64_t> all;
    uint32_t lastPg = 0;
    {
        StorePtr dst = create_store(dir, 0x2000);
        for (uint64_t oid = 2; oid < 3000; ++oid) {
            db_obj *obj = make_object(dst.get(), oid);
            ASSERT_EQ(db_store_obj(dst.get(), obj, 0x1), 0);
            std::free(obj);
            // This set is not reduced by the deletes below, because they are never committed and
            // the objects must all be back after the reopen.
            all.insert(oid);
        }
        ASSERT_EQ(db_sync_datastore(dst.get(), false), 0);
        const uint64_t length = dir.read(".store.db").size();
        // The map entry of the page at the end of the file, and the oids it holds.
        uint64_t from = 2, to = 0;
        for (uint32_t i = 0; i < dst->dbm->count; ++i) {
            const MapEntry &e = dst->dbm->entries[i];
            // Page numbers count units of 4096 bytes, so this is the byte where the page ends. The
            // page that ends at the file's length is the last one.
            if ((uint64_t{e.pgnum} << 12) + map_entry_size(e) == length) {
                lastPg = e.pgnum;
                // An entry records just its largest oid; its range begins right after the previous
                // entry's. If that one ended at 1200, this page starts at 1201.
                from = i > 0 ? dst->dbm->entries[i - 1].max_oid + 1 : 2;
                to = e.max_oid;
            }
        }
        // If no entry matched, the range would still be 2 to 0 and the delete loop would do
        // nothing, so the test stops here.
        ASSERT_NE(lastPg, 0u);
        for (uint64_t oid = from; oid <= to; ++oid) {
            db_obj obj{};
            obj.oid = oid;
            obj.size = obj.used_bytes = kDBObjHeaderSize;
            ASSERT_EQ(db_delete_obj(dst.get(), &obj), 0) << oid;
        }
        ASSERT_LT(dir.read(".store.db").size(), length);  // the file was cut
    }                                                     // closed without a commit
    StorePtr dst = open_store(dir);
    ASSERT_TRUE(dst);
    check_invariants(dst.get(), all, true);
    // Compares the contents of a sample of objects, since the check above could pass on the oids
    // while the data differed.
    for (uint64_t oid = 2; oid < 3000; oid += 97)
        EXPECT_EQ(fetch_digest(dst.get(), oid), expected_digest(dst.get(), oid, 0)) << oid;
}

TEST(Strings, IdsTagsLimitsAndGrowth) {
    ScratchDir dir;
    StorePtr dst = create_store(dir);
    std::vector<void *> collected;
    // Receives memory the store has replaced. The callback has to free it, and it notes the
    // pointers so that the test can count them.
    db_set_garbage_collector(dst.get(), [&collected](void *p) {
        collected.push_back(p);
        std::free(p);
    });
    const uint32_t a = db_create_id_for_field(dst.get(), "kQVItemTitle", 0, DBF_STRING);
    // The same name with another tag is a separate entry with its own id, while repeating a call
    // with the same name and tag returns the existing id.
    const uint32_t b = db_create_id_for_field(dst.get(), "kQVItemTitle", 0x20, DBF_STRING);
    EXPECT_NE(a, b);
    EXPECT_EQ(db_create_id_for_field(dst.get(), "kQVItemTitle", 0, DBF_STRING), a);
    uint32_t buf[4];
    uint32_t gen = 0;
    // Two ids and the closing 0 fit in the four places, so the caller's buffer is returned. The
    // ids come in ascending order, and a lookup by name alone gives the lowest.
    uint32_t *ids = db_copy_field_ids_with_buffer(dst.get(), "kQVItemTitle", buf, 4, &gen);
    ASSERT_EQ(ids, buf);
    EXPECT_EQ(ids[0], std::min(a, b));
    EXPECT_EQ(ids[1], std::max(a, b));
    EXPECT_EQ(ids[2], 0u);
    EXPECT_EQ(gen, db_get_fields_generation(dst.get()));
    EXPECT_EQ(db_get_id_for_field(dst.get(), "kQVItemTitle"), std::min(a, b));
    EXPECT_EQ(db_get_id_for_field(dst.get(), "nothing"), kDBIdAbsent);
    EXPECT_STREQ(db_get_field_name_for_id(dst.get(), b), "kQVItemTitle");

    EXPECT_EQ(db_create_id_for_value(dst.get(), ""), kDBIdAbsent);
    // 2047 bytes is the longest string accepted. It gets id 1 although two fields exist already,
    // because values are numbered apart from fields. The refused string of 2048 bytes uses up no
    // id, so the loop below goes on with 2.
    EXPECT_EQ(db_create_id_for_value(dst.get(), std::string(2047, 'x').c_str()), 1u);
    EXPECT_EQ(db_create_id_for_value(dst.get(), std::string(2048, 'y').c_str()), kDBIdFailed);
    // Id 15 makes the arrays grow from 16 to 32; the old ones reach the collector.
    for (int i = 2; i <= 15; ++i)
        ASSERT_EQ(db_create_id_for_value(dst.get(), ("value " + std::to_string(i)).c_str()),
                  static_cast<uint32_t>(i));
    EXPECT_EQ(collected.size(), 2u);
    // The top bit is not part of the id, so 0x80000003 finds the same string as 3.
    EXPECT_STREQ(db_get_string_for_id(dst.get(), 3 | 0x80000000u), "value 3");
    EXPECT_EQ(db_get_string_for_id(dst.get(), 999), nullptr);
    // While the store is being rewritten, an unknown id is also recorded as damage, though the
    // caller still just gets null.
    dst->hdr.flags |= kDSRewriting;
    EXPECT_EQ(db_get_string_for_id(dst.get(), 999), nullptr);
    EXPECT_TRUE(dst->hdr.flags & kDSDamageSeen);
    // Both flags are cleared so that the sync and reopen below work on a store in its ordinary
    // state.
    dst->hdr.flags &= ~(kDSRewriting | kDSDamageSeen);

    // Separators: the last 0x16, else the length, 255 from there on; kept across reopening.
    const uint32_t tagged = db_create_id_for_value(dst.get(),
                                                   "Maisons\x16"
                                                   "fr");
    const uint32_t plain = db_create_id_for_value(dst.get(), "Maisons");
    const uint32_t longer = db_create_id_for_value(dst.get(), std::string(300, 'z').c_str());
    StoreTables *t = db_store_tables(dst.get());
    // In the tagged string 0x16 stands at offset 7, and the plain one is 7 bytes long, so the two
    // agree for different reasons.
    EXPECT_EQ(t->value_separator(tagged), 7);
    EXPECT_EQ(t->value_separator(plain), 7);
    EXPECT_EQ(t->value_separator(longer), 255);
    // Enough entries to chain several pages.
    for (int i = 0; i < 3000; ++i)
        ASSERT_NE(db_create_id_for_value(
                      dst.get(), ("a rather long value number " + std::to_string(i)).c_str()),
                  kDBIdFailed);
    ASSERT_GT(dst->string_table[1]->num_pages, 3u);
    ASSERT_EQ(db_sync_datastore(dst.get(), false), 0);
    dst.reset();
    dst = open_store(dir);
    ASSERT_TRUE(dst);
    // The earlier pointer belonged to the closed store, so the tables are fetched again.
    t = db_store_tables(dst.get());
    EXPECT_EQ(t->value_separator(tagged), 7);
    EXPECT_EQ(t->value_separator(longer), 255);
    // Ids are handed out in order of creation, and loading the chained pages must give back the
    // same numbering.
    EXPECT_EQ(db_get_id_for_string(dst.get(), "a rather long value number 2999"),
              db_get_id_for_string(dst.get(), "a rather long value number 2998") + 1);
    EXPECT_EQ(db_get_id_for_string(dst.get(), "never added"), kDBIdAbsent);
}

TEST(Strings, CircularChainIsRefusedAtOpen) {
    ScratchDir dir;
    {
        StorePtr dst = create_store(dir);
        for (int i = 0; i < 2000; ++i)
            ASSERT_NE(db_create_id_for_value(
                          dst.get(), ("value that fills pages " + std::to_string(i)).c_str()),
                      kDBIdFailed);
        ASSERT_EQ(db_sync_datastore(dst.get(), false), 0);
    }
    StorePtr probe = open_store(dir, 0x8);
    ASSERT_TRUE(probe);
    const uint32_t root = probe->hdr.string_roots[1];
    const uint32_t last = probe->string_table[1]->page_numbers.back();
    // The page numbers are copied out first, and the store is closed before its files are changed
    // underneath it.
    probe.reset();
    // Both files get the same change, so an open that repairs one from the other still meets the
    // circle.
    for (const char *name : {"store.db", ".store.db"}) {
        std::vector<uint8_t> bytes = dir.read(name);
        // Overwrites the link in the last page of the chain with the number of the first. For page
        // 30 the link is at 30 * 4096 + 20 = 122900. The cast comes before the shift so that a
        // large page number does not overflow 32 bits.
        std::memcpy(bytes.data() + (size_t{last} << 12) + 20, &root, 4);
        dir.write(name, bytes);
    }
    // The open has to notice the circle and give up, as following the links would never reach an
    // end.
    EXPECT_EQ(open_store(dir), nullptr);
}

}  // namespace
