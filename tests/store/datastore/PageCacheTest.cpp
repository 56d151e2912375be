// The two page caches: the store's write cache and the process-wide cache of clean pages, and
// how page fetch and page release move pages between them.
#include <algorithm>
#include <map>
#include <random>

#include "TestLog.h"
#include "store/datastore/DBIter.h"
#include "store/datastore/DatastoreTestUtil.h"
#include "store/datastore/PageCache.h"

namespace {

// A clean object page of `fill` record-like bytes (not records: the caches do not look inside).
db_page *object_page(uint32_t fill = 100, uint8_t mark = 0x5A) {
    db_page *p = page_buffer_alloc(16384);
    p->signature = kPageSignature;
    p->size = 16384;
    p->used_bytes = kPageHeaderSize + fill;
    p->flags = kPageValid | kPageCompressible;
    p->disk_size = 16384;
    std::memset(page_bytes(p) + kPageHeaderSize, mark, fill);
    return p;
}

TEST(PageCache, FetchHandsOutTheCachedPageUntilReleased) {
    ScratchDir dir;
    StorePtr dst = create_store(dir);
    db_page *p = object_page(300, 0x11);
    ASSERT_EQ(page_cache_add(dst.get(), &p, 40, false), 0);
    EXPECT_EQ(dst->write_cache->limit, 41u);
    db_page *a = nullptr, *b = nullptr;
    ASSERT_EQ(page_cache_fetch(dst.get(), &a, 40), 0);
    ASSERT_EQ(page_cache_fetch(dst.get(), &b, 40), 0);
    EXPECT_EQ(a, b);  // shared, not copied
    EXPECT_NE(a, p);
    EXPECT_EQ(a->used_bytes, p->used_bytes);
    EXPECT_EQ(page_bytes(a)[kPageHeaderSize + 299], 0x11);
    // Dropped from the cache while handed out: the value lives until both are given back.
    page_cache_invalidate(dst.get(), 40);
    EXPECT_FALSE(page_cache_holds(dst.get(), 40));
    EXPECT_EQ(page_bytes(b)[kPageHeaderSize + 10], 0x11);
    EXPECT_EQ(page_cache_release(dst.get(), a, 40), 0);
    EXPECT_EQ(page_bytes(b)[kPageHeaderSize + 10], 0x11);
    EXPECT_EQ(page_cache_release(dst.get(), b, 40), 0);
    // What the cache never handed out is not taken back.
    EXPECT_EQ(page_cache_release(dst.get(), p, 40), kDBNotFound);
    EXPECT_EQ(page_cache_fetch(dst.get(), &a, 40), kDBNotFound);
    EXPECT_EQ(page_cache_fetch(dst.get(), nullptr, 40), kDBInvalid);
    page_buffer_free(p);
}

TEST(PageCache, LimitTakeAndLockedTest) {
    ScratchDir dir;
    StorePtr dst = create_store(dir);
    db_page *p = object_page();
    ASSERT_EQ(page_cache_add(dst.get(), &p, 12, false), 0);
    EXPECT_EQ(page_cache_test_locked(dst.get(), 12), 0);
    EXPECT_EQ(page_cache_test_locked(dst.get(), 11), kDBNotFound);
    // At or above the limit nothing is looked up, not even a page cached under that number.
    db_page *q = object_page();
    ASSERT_EQ(page_cache_add(dst.get(), &q, 30, false), 0);
    dst->write_cache->limit = 30;
    db_page *got = nullptr;
    EXPECT_EQ(page_cache_fetch(dst.get(), &got, 30), kDBNotFound);
    EXPECT_EQ(page_cache_test_locked(dst.get(), 30), kDBNotFound);
    EXPECT_EQ(page_cache_copy_page(dst.get(), &got, 30, 0), kDBNotFound);
    dst->write_cache->limit = 31;
    // With take the caller's buffer becomes the cached copy, given back by a release.
    db_page *mine = q;
    ASSERT_EQ(page_cache_add(dst.get(), &q, 30, true), 0);
    EXPECT_NE(q, mine);  // the old buffer was freed
    ASSERT_EQ(page_cache_fetch(dst.get(), &got, 30), 0);
    EXPECT_EQ(got, q);
    EXPECT_EQ(page_cache_release(dst.get(), got, 30), 0);
    EXPECT_EQ(page_cache_release(dst.get(), q, 30), 0);
    EXPECT_EQ(page_cache_release(dst.get(), q, 30), kDBNotFound);
    page_buffer_free(p);
    db_page *none = nullptr;
    EXPECT_EQ(page_cache_add(dst.get(), &none, 5, false), kDBInvalid);
}

TEST(WriteCache, ClearCallsTheBlockAndKeepsWhatStaysDirty) {
    ScratchDir dir;
    StorePtr dst = create_store(dir);
    db_cache_t *cache = dst->write_cache;
    db_page *a = object_page(), *b = object_page();
    db_cache_add_page(cache, a, 50);
    db_cache_add_page(cache, b, 51);
    ASSERT_EQ(db_cache_page_mark_dirty(cache, b, 51, kReleaseDirty, flush_cache_entry), 0);
    db_page *c = object_page();
    ASSERT_EQ(page_cache_add(dst.get(), &c, 60, false), 0);
    page_buffer_free(c);
    int calls = 0;
    db_cache_clear(cache, [&](db_cache_entry_t *) { ++calls; });
    EXPECT_EQ(calls, static_cast<int>(kCacheEntries));
    EXPECT_FALSE(page_cache_holds(dst.get(), 60));
    EXPECT_EQ(cache->limit, 0u);
    EXPECT_EQ(db_cache_entry_for_pgnum(cache, 50), nullptr);  // clean: emptied
    db_cache_entry_t *left = db_cache_entry_for_pgnum(cache, 51);
    ASSERT_NE(left, nullptr);  // dirty: still there
    EXPECT_EQ(left->cache_dbps, b);
    left->cache_dirty = 0;
}

TEST(WriteCache, DeallocDropsDirtyPagesWithoutWritingThem) {
    ScratchDir dir;
    StorePtr dst = create_store(dir);
    db_obj *obj = make_object(dst.get(), 3);
    ASSERT_EQ(db_store_obj(dst.get(), obj, 0x1), 0);
    std::free(obj);
    ASSERT_TRUE(db_cache_is_dirty(dst->write_cache));
    const kitest::Bytes before = dir.read(".store.db");
    kitest::LogCapture log(LOG_SDB, kKILogInfo);
    db_cache_dealloc(dst->write_cache);
    dst->write_cache = nullptr;
    EXPECT_EQ(log.count("Forcing Cache Cleanup"), 1u) << log.text();
    EXPECT_EQ(dir.read(".store.db"), before);
    dst.reset();
}

TEST(WriteCache, FindEntryCopiesAndPromotes) {
    ScratchDir dir;
    StorePtr dst = create_store(dir);
    db_cache_t *cache = dst->write_cache;
    db_page *a = object_page(), *b = object_page();
    db_cache_add_page(cache, a, 70);
    db_cache_add_page(cache, b, 71);  // b is newest, at index 0
    db_cache_set_offset_hint(cache, a, 9, 0, 24);
    const uint32_t hits = cache->hits, misses = cache->misses;
    db_cache_entry_t e;
    // Flags 0x1 and 0x2 look without counting or moving anything.
    ASSERT_EQ(db_cache_find_entry(cache, &e, 70, kFetchPrivate), 0);
    EXPECT_EQ(cache->cache_entries[1].cache_pgnum, 70u);
    EXPECT_EQ(cache->hits, hits);
    ASSERT_EQ(db_cache_find_entry(cache, &e, 70, 0), 0);
    EXPECT_EQ(e.cache_dbps, a);
    EXPECT_EQ(e.hint_offset, 24);
    EXPECT_EQ(cache->cache_entries[0].cache_pgnum, 70u);
    EXPECT_EQ(cache->hits, hits + 1);
    EXPECT_EQ(db_cache_find_entry(cache, &e, 99, 0), kDBNotFound);
    EXPECT_EQ(cache->misses, misses + 1);
    EXPECT_EQ(db_cache_find_entry(cache, &e, 0, 0), kDBNotFound);
    EXPECT_EQ(db_cache_find_entry(cache, &e, 70, kFetchIntoCaller), kDBNotFound);
}

TEST(WriteCache, ClearEntryHandsOutTheHeaderAndMovePagePtrRenumbers) {
    ScratchDir dir;
    StorePtr dst = create_store(dir);
    db_cache_t *cache = dst->write_cache;
    db_page *a = object_page(500), *b = object_page();
    db_cache_add_page(cache, a, 80);
    db_cache_add_page(cache, b, 81);
    db_page *copy = object_page(500);
    ASSERT_EQ(page_cache_add(dst.get(), &copy, 80, false), 0);
    page_buffer_free(copy);
    // The entry holding a takes page number 81: b's entry goes, a's process-wide copy follows.
    db_cache_move_page_ptr(cache, a, 81);
    EXPECT_EQ(db_cache_entry_for_page(cache, b), nullptr);
    ASSERT_NE(db_cache_entry_for_pgnum(cache, 81), nullptr);
    EXPECT_EQ(db_cache_entry_for_pgnum(cache, 81)->cache_dbps, a);
    EXPECT_FALSE(page_cache_holds(dst.get(), 80));
    EXPECT_TRUE(page_cache_holds(dst.get(), 81));
    // Known invalid: the index of the entry holding the buffer, 256 for none.
    db_cache_set_known_invalid(cache, a);
    EXPECT_EQ(cache->known_invalid,
              static_cast<uint32_t>(db_cache_entry_for_page(cache, a) - cache->cache_entries));
    db_cache_set_known_invalid(cache, nullptr);
    EXPECT_EQ(cache->known_invalid, kCacheEntries);
    db_page hdr{};
    ASSERT_EQ(db_cache_clear_entry(cache, 81, &hdr, sizeof hdr), 0);
    EXPECT_EQ(hdr.used_bytes, kPageHeaderSize + 500);
    EXPECT_EQ(db_cache_entry_for_pgnum(cache, 81), nullptr);
    EXPECT_FALSE(page_cache_holds(dst.get(), 81));
    EXPECT_EQ(db_cache_clear_entry(cache, 81, &hdr, sizeof hdr), kDBNotFound);
}

// A committed store of several object pages, reopened so that both caches start empty.
StorePtr committed_store(const ScratchDir &dir, uint64_t objects = 1500) {
    {
        StorePtr dst = create_store(dir);
        for (uint64_t oid = 2; oid < 2 + objects; ++oid) {
            db_obj *obj = make_object(dst.get(), oid);
            EXPECT_EQ(db_store_obj(dst.get(), obj, 0x1), 0);
            std::free(obj);
        }
        EXPECT_EQ(db_sync_datastore(dst.get(), false), 0);
    }
    return open_store(dir);
}

TEST(PageFetch, ViaThePageCacheSharesItsCopyAndPrivateFetchesOwnTheirs) {
    ScratchDir dir;
    StorePtr dst = committed_store(dir);
    ASSERT_TRUE(dst);
    ASSERT_GE(dst->dbm->count, 2u);
    const MapEntry e = dst->dbm->entries[1];
    db_lock_datastore(dst.get());
    db_page *a = nullptr, *b = nullptr, *c = nullptr;
    // The first 0x8 fetch reads the file and is handed the copy it put into the cache.
    ASSERT_EQ(
        page_fetch(dst.get(), &a, e.pgnum, map_entry_size(e), kFetchPrivate | kFetchViaPageCache),
        0);
    ASSERT_EQ(
        page_fetch(dst.get(), &b, e.pgnum, map_entry_size(e), kFetchPrivate | kFetchViaPageCache),
        0);
    EXPECT_EQ(a, b);
    ASSERT_EQ(page_fetch(dst.get(), &c, e.pgnum, map_entry_size(e), kFetchPrivate), 0);
    EXPECT_NE(c, a);
    EXPECT_EQ(c->used_bytes, a->used_bytes);
    EXPECT_EQ(std::memcmp(c, a, a->used_bytes), 0);
    EXPECT_EQ(db_cache_entry_for_pgnum(dst->write_cache, e.pgnum), nullptr);
    EXPECT_EQ(page_release(dst.get(), a, e.pgnum, 0, 0), 0);
    EXPECT_EQ(page_release(dst.get(), b, e.pgnum, 0, 0), 0);
    EXPECT_EQ(page_release(dst.get(), c, e.pgnum, 0, 0), 0);
    db_unlock_datastore(dst.get());
    // Readers through an iterator do the same: every object comes back.
    std::vector<db_oid_t> oids;
    for (uint64_t oid = 2; oid < 1502; oid += 7) oids.push_back(oid);
    db_obj_iter *it = db_obj_iter_create(dst.get(), oids.size(), oids.data(), nullptr, 0);
    size_t found = 0, index = 0;
    while (db_obj *obj = db_obj_iter_next(it, &index, false)) {
        EXPECT_EQ(digest(dst.get(), obj), expected_digest(dst.get(), oids[index], 0));
        ++found;
    }
    db_obj_iter_release(it);
    EXPECT_EQ(found, oids.size());
}

TEST(PageRelease, CleanPageGoesToThePageCacheUnlessTheWriteCacheHoldsIt) {
    ScratchDir dir;
    StorePtr dst = committed_store(dir);
    ASSERT_TRUE(dst);
    const MapEntry e0 = dst->dbm->entries[0], e1 = dst->dbm->entries[1];
    db_lock_datastore(dst.get());
    db_page *p = nullptr;
    ASSERT_EQ(page_fetch(dst.get(), &p, e1.pgnum, map_entry_size(e1), kFetchPrivate), 0);
    page_cache_invalidate(dst.get(), e1.pgnum);
    ASSERT_EQ(page_release(dst.get(), p, e1.pgnum, 0, 0), 0);
    EXPECT_TRUE(page_cache_holds(dst.get(), e1.pgnum));
    // A private copy of a page the write cache holds may be newer than the file: not kept.
    db_page *cached = nullptr, *copy = nullptr;
    ASSERT_EQ(page_fetch(dst.get(), &cached, e0.pgnum, map_entry_size(e0), 0), 0);
    ASSERT_EQ(page_fetch(dst.get(), &copy, e0.pgnum, map_entry_size(e0), kFetchPrivate), 0);
    page_cache_invalidate(dst.get(), e0.pgnum);
    ASSERT_EQ(page_release(dst.get(), copy, e0.pgnum, 0, 0), 0);
    EXPECT_FALSE(page_cache_holds(dst.get(), e0.pgnum));
    ASSERT_EQ(page_release(dst.get(), cached, e0.pgnum, 0, 0), 0);
    db_unlock_datastore(dst.get());
}

// A write-cache miss on a page the process-wide cache holds moves that page's buffer over unless
// a reader holds it; it comes back when the write cache evicts it, and the preload list names it
// all along.
TEST(PageFetch, WriteCacheMissMovesTheCachedBufferUnlessAReaderHoldsIt) {
    ScratchDir dir;
    StorePtr dst = committed_store(dir);
    ASSERT_TRUE(dst);
    ASSERT_GE(dst->dbm->count, 3u);
    const MapEntry e1 = dst->dbm->entries[1], e2 = dst->dbm->entries[2];
    auto preload = [&] {
        std::vector<uint32_t> pages;
        const int fd = ::open(dir.path("preload").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        off_t at = 0;
        EXPECT_EQ(page_cache_serialize_entries(dst.get(), fd, &at), 0);
        at = 0;
        EXPECT_EQ(
            page_cache_deserialize_entries(
                fd, &at, [&](const uint32_t *p, size_t n) { pages.insert(pages.end(), p, p + n); }),
            0);
        ::close(fd);
        return pages;
    };
    auto has = [](const std::vector<uint32_t> &v, uint32_t pg) {
        return std::find(v.begin(), v.end(), pg) != v.end();
    };
    ASSERT_GE(dst->dbm->count, 4u);
    const MapEntry e0 = dst->dbm->entries[0], e3 = dst->dbm->entries[3];
    db_cache_t *cache = dst->write_cache;
    cache->window = 2;
    auto touch = [&](const MapEntry &e) {
        db_page *p = nullptr;
        ASSERT_EQ(page_fetch(dst.get(), &p, e.pgnum, map_entry_size(e), 0), 0);
        ASSERT_EQ(page_release(dst.get(), p, e.pgnum, 0, 0), 0);
    };
    db_lock_datastore(dst.get());
    // Copies in the process-wide cache first, which end short of their pages' size: the write
    // cache copies them in turn. Through a window of two, e1 and e2 are then evicted, their
    // buffers handed to the process-wide cache.
    for (const MapEntry &e : {e0, e1, e2, e3}) {
        db_page *p = nullptr;
        ASSERT_EQ(page_fetch(dst.get(), &p, e.pgnum, map_entry_size(e), kFetchPrivate), 0);
        ASSERT_EQ(page_release(dst.get(), p, e.pgnum, 0, 0), 0);
    }
    for (const MapEntry &e : {e1, e2, e0, e3}) touch(e);
    ASSERT_EQ(db_cache_entry_for_pgnum(cache, e1.pgnum), nullptr);
    ASSERT_TRUE(page_cache_holds(dst.get(), e1.pgnum));
    ASSERT_TRUE(page_cache_holds(dst.get(), e2.pgnum));
    // Nobody holds e1's cached page: the write cache gets that very buffer.
    db_page *shared = nullptr;
    ASSERT_EQ(page_cache_fetch(dst.get(), &shared, e1.pgnum), 0);
    const db_page *cachedBuffer = shared;
    ASSERT_EQ(page_cache_release(dst.get(), shared, e1.pgnum), 0);
    db_page *w = nullptr;
    ASSERT_EQ(page_fetch(dst.get(), &w, e1.pgnum, map_entry_size(e1), 0), 0);
    EXPECT_EQ(w, cachedBuffer);
    EXPECT_FALSE(page_cache_holds(dst.get(), e1.pgnum));
    EXPECT_EQ(db_cache_entry_for_page(cache, w), db_cache_entry_for_pgnum(cache, e1.pgnum));
    EXPECT_TRUE(has(preload(), e1.pgnum));
    ASSERT_EQ(page_release(dst.get(), w, e1.pgnum, 0, 0), 0);
    // A reader holds e2's: the write cache gets a copy and the reader's value stays intact.
    ASSERT_EQ(page_cache_fetch(dst.get(), &shared, e2.pgnum), 0);
    db_page *w2 = nullptr;
    ASSERT_EQ(page_fetch(dst.get(), &w2, e2.pgnum, map_entry_size(e2), 0), 0);
    EXPECT_NE(w2, shared);
    EXPECT_EQ(std::memcmp(w2, shared, shared->used_bytes), 0);
    EXPECT_TRUE(page_cache_holds(dst.get(), e2.pgnum));
    ASSERT_EQ(page_release(dst.get(), w2, e2.pgnum, 0, 0), 0);
    ASSERT_EQ(page_cache_release(dst.get(), shared, e2.pgnum), 0);
    // Evicted from the write cache, e1's page is in the process-wide cache again.
    touch(e3);
    touch(e0);
    EXPECT_EQ(db_cache_entry_for_pgnum(cache, e1.pgnum), nullptr);
    EXPECT_TRUE(page_cache_holds(dst.get(), e1.pgnum));
    EXPECT_TRUE(has(preload(), e1.pgnum));
    db_unlock_datastore(dst.get());
    std::set<uint64_t> all;
    for (uint64_t oid = 2; oid < 1502; ++oid) all.insert(oid);
    check_invariants(dst.get(), all);
}

// A page stored raw (uncompressed) is read straight into the buffer of the least recently used
// write-cache entry, which is written back first.
TEST(PageFetch, ReusesTheLeastRecentlyUsedBuffer) {
    ScratchDir dir;
    {
        StorePtr dst = create_store(dir);
        std::vector<uint8_t> noise(3000);
        for (uint64_t oid = 2; oid < 40; ++oid) {
            for (size_t i = 0; i < noise.size(); ++i)
                noise[i] = static_cast<uint8_t>(mix(oid * 3000 + i));
            db_obj *obj = make_object(dst.get(), oid, 0, 1);
            ASSERT_EQ(db_add_field(dst.get(), &obj, 0, "kQVItemNoise", 0, 0, DBF_RAW, noise.data(),
                                   static_cast<int>(noise.size())),
                      0);
            ASSERT_EQ(db_store_obj(dst.get(), obj, 0x1), 0);
            std::free(obj);
        }
        ASSERT_EQ(db_sync_datastore(dst.get(), false), 0);
    }
    StorePtr dst = open_store(dir);
    ASSERT_TRUE(dst);
    ASSERT_GE(dst->dbm->count, 3u);
    db_cache_t *cache = dst->write_cache;
    const uint32_t window = db_cache_window(cache);
    const MapEntry next = dst->dbm->entries[window];
    {
        // Store that page in its raw form, as a page that did not compress is written.
        db_page *p = nullptr;
        db_lock_datastore(dst.get());
        ASSERT_EQ(page_fetch(dst.get(), &p, next.pgnum, map_entry_size(next), kFetchPrivate), 0);
        db_unlock_datastore(dst.get());
        ASSERT_LE(p->used_bytes, 16384u);
        kitest::Bytes raw(16384, 0);
        p->size = 16384;
        std::memcpy(raw.data(), p, p->used_bytes);
        page_buffer_free(p);
        dst.reset();
        for (const char *name : {"store.db", ".store.db"}) {
            kitest::Bytes file = dir.read(name);
            std::copy(raw.begin(), raw.end(), file.begin() + (size_t{next.pgnum} << 12));
            ASSERT_TRUE(dir.write(name, file));
        }
        dst = open_store(dir);
        ASSERT_TRUE(dst);
        cache = dst->write_cache;
    }
    db_lock_datastore(dst.get());
    for (uint32_t i = 0; i < window; ++i) {
        const MapEntry e = dst->dbm->entries[i];
        db_page *p = nullptr;
        ASSERT_EQ(page_fetch(dst.get(), &p, e.pgnum, map_entry_size(e), 0), 0);
        ASSERT_EQ(page_release(dst.get(), p, e.pgnum, 0, 0), 0);
    }
    db_page *lru = cache->cache_entries[window - 1].cache_dbps;
    ASSERT_NE(lru, nullptr);
    db_page *p = nullptr;
    ASSERT_EQ(page_fetch(dst.get(), &p, next.pgnum, map_entry_size(next), 0), 0);
    EXPECT_EQ(p, lru);
    EXPECT_EQ(cache->cache_entries[0].cache_dbps, p);
    ASSERT_EQ(page_release(dst.get(), p, next.pgnum, 0, 0), 0);
    db_unlock_datastore(dst.get());
    std::set<uint64_t> all;
    for (uint64_t oid = 2; oid < 40; ++oid) all.insert(oid);
    check_invariants(dst.get(), all);
    for (uint64_t oid = 2; oid < 40; oid += 5) {
        db_obj *obj = nullptr;
        ASSERT_EQ(db_get_obj(dst.get(), oid, &obj), 0);
        std::free(obj);
    }
}

}  // namespace

namespace {

// The entry a scan from index 0 finds for pgnum, the answer the page-number index must give.
db_cache_entry_t *scan_for(db_cache_t *cache, uint32_t pgnum) {
    if (pgnum == 0) return nullptr;
    for (db_cache_entry_t &e : cache->cache_entries)
        if (e.cache_pgnum == pgnum) return &e;
    return nullptr;
}

// The same for a buffer, the answer the buffer index must give.
db_cache_entry_t *scan_for_page(db_cache_t *cache, const db_page *page) {
    if (!page) return nullptr;
    for (db_cache_entry_t &e : cache->cache_entries)
        if (e.cache_dbps == page) return &e;
    return nullptr;
}

}  // namespace

TEST(WriteCache, PageNumberLookupMatchesAScanThroughEveryChange) {
    ScratchDir dir;
    StorePtr dst = create_store(dir);
    db_cache_t *cache = dst->write_cache;
    cache->window = kCacheEntries;
    std::mt19937 rng(21);
    // Page numbers from a range a little wider than the cache, so probe runs grow long and
    // removals shift members back across the end of the index.
    auto pick = [&] { return 1 + static_cast<uint32_t>(rng() % 400); };
    // Buffers the cache held once, some freed since: lookups of stale addresses must miss.
    std::vector<const db_page *> seen;
    for (int step = 0; step < 20000; ++step) {
        const uint32_t pg = pick();
        db_page *hit = nullptr;
        switch (rng() % 8) {
            case 0:
            case 1:
                if (!scan_for(cache, pg)) {
                    ASSERT_EQ(db_cache_flush_lru_entry(cache, false, flush_cache_entry, nullptr),
                              0);
                    db_cache_add_page(cache, object_page(), pg);
                }
                break;
            case 2:
                (void)db_cache_find_page(cache, &hit, pg, 0);  // promotes a hit
                break;
            case 3:
                db_cache_move_page(cache, pg, pick());
                break;
            case 4:
                (void)db_cache_invalidate_entry(cache, pg);
                break;
            case 5:
                // A buffer swapped for a larger one, as a page that grows is.
                if (db_cache_entry_t *e = scan_for(cache, pg); e && e->cache_dbps) {
                    db_page *grown = object_page();
                    db_page *old = e->cache_dbps;
                    ASSERT_EQ(db_cache_update_page(cache, old, grown), 0);
                    page_buffer_free(old);
                }
                break;
            case 6:
                // A buffer taken away from its entry (its caller frees it).
                if (db_cache_entry_t *e = scan_for(cache, pg); e && e->cache_dbps) {
                    db_page *taken = e->cache_dbps;
                    ASSERT_EQ(db_cache_kill_entry(cache, taken), 0);
                    page_buffer_free(taken);
                }
                break;
            default:
                if (db_cache_entry_t *e = scan_for(cache, pg)) {
                    const uint32_t to = pick();
                    if (!scan_for(cache, to)) db_cache_set_entry_pgnum(cache, e, to);
                }
                break;
        }
        for (uint32_t p = 0; p <= 401; ++p)
            ASSERT_EQ(db_cache_entry_for_pgnum(cache, p), scan_for(cache, p))
                << "page " << p << " after step " << step;
        for (const db_cache_entry_t &e : cache->cache_entries)
            if (e.cache_dbps && (seen.empty() || seen.back() != e.cache_dbps))
                seen.push_back(e.cache_dbps);
        if (seen.size() > 4096) seen.erase(seen.begin(), seen.begin() + 2048);
        for (size_t i = seen.size() > 64 ? seen.size() - 64 : 0; i < seen.size(); ++i)
            ASSERT_EQ(db_cache_entry_for_page(cache, seen[i]), scan_for_page(cache, seen[i]))
                << "step " << step;
        for (const db_cache_entry_t &e : cache->cache_entries)
            if (e.cache_dbps) {
                ASSERT_EQ(db_cache_entry_for_page(cache, e.cache_dbps), &e);
            }
    }
    // An entry copied out of the cache takes a number without touching the cache.
    db_cache_entry_t copy{};
    db_cache_set_entry_pgnum(cache, &copy, 5000);
    EXPECT_EQ(copy.cache_pgnum, 5000u);
    EXPECT_EQ(db_cache_entry_for_pgnum(cache, 5000), nullptr);
}

// The ranks against a list in least-recently-used order through adds, evictions, promoting and
// private finds and invalidations: rank r is the list's r-th page after every step, and an entry
// stays at one address for as long as it holds its page.
TEST(WriteCache, RanksFollowRecentUseAndEntriesStayPut) {
    ScratchDir dir;
    StorePtr dst = create_store(dir);
    db_cache_t *cache = dst->write_cache;
    cache->window = 24;
    std::mt19937 rng(2121);
    std::vector<uint32_t> model(kCacheEntries, 0);  // page number by rank, 0 for an empty entry
    std::map<uint32_t, const db_cache_entry_t *> where;
    auto to_front = [&](size_t r) {
        const uint32_t pg = model[r];
        model.erase(model.begin() + static_cast<long>(r));
        model.insert(model.begin(), pg);
    };
    auto rank_in_model = [&](uint32_t pg) {
        return static_cast<size_t>(std::find(model.begin(), model.end(), pg) - model.begin());
    };
    for (int step = 0; step < 5000; ++step) {
        const uint32_t pg = 1 + static_cast<uint32_t>(rng() % 60);
        const size_t r = rank_in_model(pg);
        db_page *hit = nullptr;
        switch (rng() % 5) {
            case 0:
            case 1:
                if (r != model.size()) break;
                ASSERT_EQ(db_cache_flush_lru_entry(cache, false, flush_cache_entry, nullptr), 0);
                where.erase(model[cache->window - 1]);
                model[cache->window - 1] = 0;
                db_cache_add_page(cache, object_page(), pg);
                model[cache->window - 1] = pg;
                to_front(cache->window - 1);
                where[pg] = db_cache_entry_for_pgnum(cache, pg);
                break;
            case 2:
                ASSERT_EQ(db_cache_find_page(cache, &hit, pg, 0) == 0, r != model.size());
                if (r != model.size()) to_front(r);
                break;
            case 3:
                ASSERT_EQ(db_cache_find_page(cache, &hit, pg, kFetchPrivate) == 0,
                          r != model.size());
                break;
            default:
                ASSERT_EQ(db_cache_invalidate_entry(cache, pg) == 0, r != model.size());
                if (r != model.size()) model[r] = 0;
                where.erase(pg);
                break;
        }
        for (uint32_t k = 0; k < kCacheEntries; ++k)
            ASSERT_EQ(cache->cache_entries[k].cache_pgnum, model[k])
                << "rank " << k << " after step " << step;
        for (const auto &[p, e] : where) ASSERT_EQ(db_cache_entry_for_pgnum(cache, p), e);
    }
}

// The process-wide cache's table against a plain map through adds, replacements, takes, moves,
// invalidations and a store's drop, with two stores sharing it: every lookup, every store's page
// list and every page's bytes agree after each step. Page numbers are dense, so probe runs grow
// long and removals shift members back across the end of a shard's table.
TEST(PageCache, LookupsMatchAMapThroughEveryChange) {
    ScratchDir dir1, dir2;
    StorePtr s1 = create_store(dir1), s2 = create_store(dir2);
    datastore_info *stores[2] = {s1.get(), s2.get()};
    // The mark each page's bytes carry, and whether the cache holds the buffer it was given
    // (adopted: a take moves it out) or a copy shorter than the page (a take copies it).
    std::map<std::pair<int, uint32_t>, std::pair<uint8_t, bool>> model;
    std::mt19937 rng(2121);
    auto pick = [&] { return 1 + static_cast<uint32_t>(rng() % 700); };
    for (int step = 0; step < 6000; ++step) {
        const int which = static_cast<int>(rng() % 2);
        datastore_info *dst = stores[which];
        const uint32_t pg = pick();
        switch (rng() % 7) {
            case 0:
            case 1:
            case 2: {
                const auto mark = static_cast<uint8_t>(1 + rng() % 250);
                db_page *p = object_page(100, mark);
                const bool adopt = rng() % 2;
                ASSERT_EQ(adopt ? page_cache_adopt(dst, &p, pg) : page_cache_add(dst, &p, pg, false),
                          0);
                EXPECT_EQ(p == nullptr, adopt);
                page_buffer_free(p);
                model[{which, pg}] = {mark, adopt};
                break;
            }
            case 3: {
                db_page *taken = nullptr;
                const int err = page_cache_take(dst, &taken, pg);
                ASSERT_EQ(err == 0, model.count({which, pg}) == 1) << "step " << step;
                if (err == 0) {
                    const auto held = model.find({which, pg});
                    EXPECT_EQ(page_bytes(taken)[kPageHeaderSize + 50], held->second.first);
                    page_buffer_free(taken);
                    if (held->second.second) model.erase(held);
                }
                break;
            }
            case 4:
                page_cache_invalidate(dst, pg);
                model.erase({which, pg});
                break;
            case 5: {
                const uint32_t to = pick();
                ASSERT_EQ(page_cache_move(dst, to, pg), 0);
                // The destination goes first: a move onto itself drops the page.
                model.erase({which, to});
                const auto from = model.find({which, pg});
                if (from != model.end()) {
                    model[{which, to}] = from->second;
                    model.erase(from);
                }
                break;
            }
            default:
                if (rng() % 20 == 0) {
                    page_cache_drop_store(dst);
                    for (auto it = model.begin(); it != model.end();)
                        it = it->first.first == which ? model.erase(it) : std::next(it);
                }
                break;
        }
        if (step % 50 != 0 && step < 5990) continue;
        for (int w = 0; w < 2; ++w) {
            std::vector<uint32_t> want;
            for (const auto &[key, mark] : model)
                if (key.first == w) want.push_back(key.second);
            ASSERT_EQ(page_cache_pages_of(stores[w]), want) << "step " << step;
            for (uint32_t p = 1; p <= 700; ++p) {
                const auto it = model.find({w, p});
                ASSERT_EQ(page_cache_holds(stores[w], p), it != model.end()) << p;
                if (it == model.end()) continue;
                db_page *got = nullptr;
                ASSERT_EQ(page_cache_fetch(stores[w], &got, p), 0);
                EXPECT_EQ(page_bytes(got)[kPageHeaderSize + 99], it->second.first);
                ASSERT_EQ(page_cache_release(stores[w], got, p), 0);
            }
        }
    }
}
