// The per-store write cache: up to 256 object-page buffers in least-recently-used order (rank 0
// newest) with dirty marks, compressed images ready for writing and one insertion hint each,
// found by page number and by buffer through two small hash indexes of their slots. Entries
// never move; their order is a permutation of slot numbers.
// It has no lock of its own; every call runs under the owning store's locks.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "base/KILog.h"
#include "host/memory/HostMemory.h"
#include "store/datastore/SDB2.h"

namespace {

// A power of two lets the mask do the wrap-around, and 512 matches the nine bits both hash
// functions keep. With one place per slot, at most 256 of the 512 places are filled, so each probe
// loop reaches an empty place and ends.
constexpr uint32_t kIndexMask = kCacheIndexSlots - 1;
static_assert((kCacheIndexSlots & kIndexMask) == 0 && kCacheIndexSlots == 512);

// The multiply wraps at 32 bits and the shift keeps the top nine bits: page 1 gives 316 and page 2
// gives 120, so neighbouring pages spread out.
uint32_t home_place(uint32_t pgnum) { return ((pgnum * 0x9E3779B1u) >> 23) & kIndexMask; }
// Page buffers are 4096-aligned: the bits above the alignment, mixed, give the top nine.
uint32_t home_place(const db_page *page) {
    const uint64_t x = reinterpret_cast<uintptr_t>(page) >> 12;
    return static_cast<uint32_t>((x * 0x9E3779B97F4A7C15ull) >> 55) & kIndexMask;
}

// Takes slot's place out of the index, shifting later members of its probe run back so every
// run stays unbroken.
template <class Key>
void index_remove(db_cache_index<Key> &ix, uint32_t slot) {
    // pos holds the place number plus one, so 0 means the slot is not in this index. Removal works
    // from that and the key stored in the index, not from the entry, so the entry's own fields may
    // already have changed.
    if (ix.pos[slot] == 0) return;
    uint32_t hole = ix.pos[slot] - 1u;
    ix.pos[slot] = 0;
    ix.places[hole] = {};
    // Probing stops at the first empty place, so a bare hole would hide members further along.
    // With the hole at 10, a member at 11 whose home is 10 has 1 < 1 false and moves back; one
    // whose home is 11 has 0 < 1 true and stays, since before its home it could not be found. The
    // mask keeps these distances right across the wrap from 511 to 0.
    for (uint32_t i = (hole + 1) & kIndexMask; ix.places[i].key != Key{};
         i = (i + 1) & kIndexMask) {
        // The member at i may fill the hole unless its home lies after the hole, up to i.
        if (((i - home_place(ix.places[i].key)) & kIndexMask) < ((i - hole) & kIndexMask))
            continue;
        ix.places[hole] = ix.places[i];
        ix.pos[ix.places[hole].slot] = static_cast<uint16_t>(hole + 1);
        ix.places[i] = {};
        hole = i;
    }
}

// The slot must not be in the index yet, or its earlier place would be left behind with nothing
// pointing to it; set_pgnum and set_page remove it first. An empty key is not stored. Equal keys
// from different slots each get a place of their own.
template <class Key>
void index_insert(db_cache_index<Key> &ix, uint32_t slot, Key key) {
    if (key == Key{}) return;
    uint32_t i = home_place(key);
    while (ix.places[i].key != Key{}) i = (i + 1) & kIndexMask;
    ix.places[i] = {key, slot};
    ix.pos[slot] = static_cast<uint16_t>(i + 1);
}

// The order is a permutation of slot numbers one byte wide, so the search finds the slot and the
// subtraction has a valid pointer.
uint32_t rank_of_slot(const db_cache_t *c, uint32_t slot) {
    const auto *order = c->cache_entries.order;
    return static_cast<uint32_t>(
        static_cast<const uint8_t *>(std::memchr(order, static_cast<int>(slot), kCacheEntries)) -
        order);
}

// The slot holding key (and, through holds, still holding it) at the lowest rank, as a scan
// from rank 0 would find it.
template <class Key, class Holds>
int index_find(const db_cache_t *c, const db_cache_index<Key> &ix, Key key, Holds holds) {
    // The empty key marks a free place, so it cannot be looked up.
    if (key == Key{}) return -1;
    int best = -1;
    for (uint32_t i = home_place(key); ix.places[i].key != Key{}; i = (i + 1) & kIndexMask) {
        const uint32_t slot = ix.places[i].slot;
        if (ix.places[i].key != key || !holds(slot)) continue;
        // The search goes on to the end of the run because several slots can share a key. Ranks
        // need a scan of the order, so they are worked out only once a second match turns up.
        if (best < 0 || rank_of_slot(c, slot) < rank_of_slot(c, static_cast<uint32_t>(best)))
            best = static_cast<int>(slot);
    }
    return best;
}

db_cache_entry_t &at_slot(db_cache_t *c, uint32_t slot) { return c->cache_entries.slot[slot]; }

// The entry must be an element of the cache's own slot array; a copy elsewhere would give a
// meaningless number.
uint32_t slot_of(const db_cache_t *c, const db_cache_entry_t &e) {
    return static_cast<uint32_t>(&e - c->cache_entries.slot);
}

uint32_t slot_at_rank(const db_cache_t *c, uint32_t rank) { return c->cache_entries.order[rank]; }

// The only way an entry in the cache should get a number, as it keeps by_pgnum in step. The
// shortcut needs both the number and the index state to agree: an entry that holds the number but
// has no place in the index is still inserted.
void set_pgnum(db_cache_t *c, uint32_t slot, uint32_t pgnum) {
    if (at_slot(c, slot).cache_pgnum == pgnum && (pgnum == 0) == (c->by_pgnum.pos[slot] == 0))
        return;
    index_remove(c->by_pgnum, slot);
    at_slot(c, slot).cache_pgnum = pgnum;
    index_insert(c->by_pgnum, slot, pgnum);
}

// The entry's record index goes with its old bytes.
void drop_records(db_cache_entry_t &e) {
    record_index_free(e.records);
    e.records = nullptr;
    e.tail_clear = false;
}

// capacity 0: the buffer's usable size is asked of the allocator.
void set_page(db_cache_t *c, uint32_t slot, db_page *page, size_t capacity = 0) {
    db_cache_entry_t &e = at_slot(c, slot);
    index_remove(c->by_page, slot);
    drop_records(e);
    e.cache_dbps = page;
    if (page && !capacity) capacity = page_buffer_capacity(page);
    // A size that does not fit 32 bits is stored as 0, the value that stands for unknown.
    e.capacity = capacity <= UINT32_MAX ? static_cast<uint32_t>(capacity) : 0;
    index_insert<const db_page *>(c->by_page, slot, page);
}

// Also when a caller already took the buffer (cache_dbps NULL): the index places go by slot.
void free_entry(db_cache_t *c, db_cache_entry_t &e) {
    // Nothing is written back, so a dirty entry loses its changes. The entry keeps its rank and
    // becomes an empty one there; the final reset also lowers the dirty mark and clears the hint.
    page_buffer_free(e.cache_dbps);
    page_buffer_free(e.compressed);
    drop_records(e);
    set_pgnum(c, slot_of(c, e), 0);
    set_page(c, slot_of(c, e), nullptr);
    e = db_cache_entry_t{};
}

// Gives the entry at rank r rank 0, the newer ones moving down by one.
void promote_rank(db_cache_t *c, uint32_t r) {
    // With order 5, 9, 2 and r = 2 the result is 2, 5, 9. Ranks above r are untouched. The ranges
    // overlap, hence memmove.
    if (r == 0) return;
    uint8_t *order = c->cache_entries.order;
    const uint8_t slot = order[r];
    std::memmove(order + 1, order, r);
    order[0] = slot;
}

void promote(db_cache_t *c, uint32_t slot) { promote_rank(c, rank_of_slot(c, slot)); }

// The window is the number of ranks in use; the victim sits at its last rank. This has to run
// before the first eviction, because window - 1 would wrap for a window of 0.
void window_check(db_cache_t *c) {
    if (c->window == 0) {
        c->window = 2;
        return;
    }
    // The window grows by one when misses exceed one percent of hits and ten per rank, its last
    // entry is in use and memory pressure is below 51 percent. With window 2 and 1000 hits it
    // takes 21 misses; with 3000 hits it takes 31. Clearing the counters makes the next step need
    // fresh evidence.
    if (static_cast<uint64_t>(c->misses) * 100 > c->hits && c->window < kCacheEntries &&
        c->cache_entries[c->window - 1].cache_pgnum != 0 && c->misses > c->window * 10 &&
        host::memory_pressure_percent() < 51) {
        ++c->window;
        c->hits = c->misses = 0;
    }
}

int find_index(const db_cache_t *c, uint32_t pgnum) {
    return index_find(c, c->by_pgnum, pgnum, [](uint32_t) { return true; });
}

// The extra check skips places whose entry has since had its buffer pointer changed directly,
// which can happen because the flush callback and the process-wide cache receive pointers into the
// entry.
int find_buffer(const db_cache_t *c, const db_page *page) {
    return index_find(c, c->by_page, page, [&](uint32_t slot) {
        return c->cache_entries.slot[slot].cache_dbps == page;
    });
}

// Evicts the entry at rank window - 1: its page goes to the process-wide cache, a dirty one is
// written back first.
int evict_victim(db_cache_t *c, bool force, CacheFlushFn flush, db_page **take) {
    // On success the slot at this rank is left empty with its rank unchanged, so the caller can
    // fill the same rank. If the write-back fails, the entry stays in place and the error is
    // returned.
    const uint32_t slot = slot_at_rank(c, c->window - 1);
    db_cache_entry_t &v = at_slot(c, slot);
    // There is no buffer to hand out, so take is left unwritten; a caller has to preset it.
    if (!v.cache_dbps) {
        if (v.cache_pgnum) {
            set_pgnum(c, slot, 0);
            set_page(c, slot, nullptr);
            v = db_cache_entry_t{};
        }
        return 0;
    }
    if (!v.cache_dirty && !force && !take) {
        (void)page_cache_adopt(c->store, &v.cache_dbps, v.cache_pgnum, &v.records, v.capacity,
                               v.tail_clear);
        free_entry(c, v);
        return 0;
    }
    // Any copy under this number in the process-wide cache is dropped before the write-back, so an
    // older one does not stay there.
    page_cache_invalidate(c->store, v.cache_pgnum);
    // The write-back may swap the buffer; its capacity then is the allocator's to tell.
    const db_page *const buffer = v.cache_dbps;
    int err = 0;
    if (v.cache_dirty) {
        err = flush(c->store, nullptr, &v);
        if (err) return err;
    }
    // With take, the page is offered by page_cache_add because the caller gets the buffer itself.
    // Otherwise the buffer is offered for adoption, with its recorded capacity and tail_clear only
    // if the write-back kept the same buffer, and tail_clear only once the dirty mark is down.
    if (take)
        (void)page_cache_add(c->store, &v.cache_dbps, v.cache_pgnum, false, &v.records);
    else
        (void)page_cache_adopt(c->store, &v.cache_dbps, v.cache_pgnum, &v.records,
                               v.cache_dbps == buffer ? v.capacity : 0,
                               v.cache_dbps == buffer && !v.cache_dirty && v.tail_clear);
    // The caller becomes the owner of the buffer. Detaching it first keeps free_entry from freeing
    // it.
    if (take) {
        *take = v.cache_dbps;
        set_page(c, slot, nullptr);
    }
    free_entry(c, v);
    return 0;
}

}  // namespace

db_cache_t *db_cache_alloc(datastore_info *dst, int /*unused*/) {
    auto *c = new (std::nothrow) db_cache_t();
    if (!c) return nullptr;
    c->store = dst;
    return c;
}

// The block runs before anything is freed and can lower dirty marks. Entries still dirty
// afterwards are kept, so the cache may not be empty on return.
void db_cache_clear(db_cache_t *cache, const std::function<void(db_cache_entry_t *)> &block) {
    if (!cache) return;
    for (db_cache_entry_t &e : cache->cache_entries) block(&e);
    page_cache_drop_store(cache->store);
    for (db_cache_entry_t &e : cache->cache_entries)
        if (!e.cache_dirty) free_entry(cache, e);
}

void db_cache_dealloc(db_cache_t *cache) {
    if (!cache) return;
    // db_cache_clear would skip dirty entries and leave their buffers behind, so the marks are
    // lowered first. Changes not yet written are discarded; a caller that wants them must flush
    // beforehand.
    db_cache_clear(cache, [](db_cache_entry_t *e) {
        if (e->cache_dirty) {
            kiLogInfo(LOG_SDB, "Forcing Cache Cleanup");
            e->cache_dirty = 0;
        }
    });
    delete cache;
}

uint32_t db_cache_window(const db_cache_t *cache) { return cache->window; }

int db_cache_find_page(db_cache_t *cache, db_page **page, uint32_t pgnum, int flags) {
    // A fetch into the caller's own buffer is answered as not found without touching the counters.
    if (!cache || pgnum == 0 || (flags & kFetchIntoCaller)) return kDBNotFound;
    const int i = find_index(cache, pgnum);
    // Private lookups come from readers under the read lock: they leave the counters alone.
    const bool counted = !(flags & (kFetchPrivate | kFetchWriteCacheOnly));
    // An entry can hold a page number without a buffer; here that is a miss, while
    // db_cache_find_entry reports it as found.
    if (i < 0 || !cache->cache_entries.slot[i].cache_dbps) {
        if (counted) ++cache->misses;
        return kDBNotFound;
    }
    if (counted) ++cache->hits;
    *page = cache->cache_entries.slot[i].cache_dbps;
    // Promotion rewrites the shared order, which readers holding only the read lock must not do.
    // The buffer handed out still belongs to the cache and can go with a later eviction.
    if (!(flags & (kFetchPrivate | kFetchWriteCacheOnly))) promote(cache, static_cast<uint32_t>(i));
    return 0;
}

// The caller gets a copy of the entry whose pointers still refer to the cache's buffers, so it
// must not free them, and changes to the copy do not reach the cache.
int db_cache_find_entry(db_cache_t *cache, db_cache_entry_t *entry, uint32_t pgnum, int flags) {
    if (!cache || pgnum == 0 || (flags & kFetchIntoCaller)) return kDBNotFound;
    const int i = find_index(cache, pgnum);
    const bool counted = !(flags & (kFetchPrivate | kFetchWriteCacheOnly));
    if (i < 0) {
        if (counted) ++cache->misses;
        return kDBNotFound;
    }
    if (counted) ++cache->hits;
    *entry = cache->cache_entries.slot[i];
    if (counted) promote(cache, static_cast<uint32_t>(i));
    return 0;
}

// Entries stay at their address, but a later eviction or invalidation resets the contents behind
// this pointer.
db_cache_entry_t *db_cache_entry_for_page(db_cache_t *cache, const db_page *page) {
    if (!cache) return nullptr;
    const int i = find_buffer(cache, page);
    return i < 0 ? nullptr : &cache->cache_entries.slot[i];
}

db_cache_entry_t *db_cache_entry_for_pgnum(db_cache_t *cache, uint32_t pgnum) {
    if (!cache) return nullptr;
    const int i = find_index(cache, pgnum);
    return i < 0 ? nullptr : &cache->cache_entries.slot[i];
}

int db_cache_flush_lru_entry(db_cache_t *cache, bool force, CacheFlushFn flush, db_page **take) {
    // The check comes first since it may move the victim: a window growing from 2 to 3 shifts it
    // from rank 1 to rank 2.
    window_check(cache);
    return evict_victim(cache, force, flush, take);
}

// The cache takes over the buffer. Neither the number nor the buffer may be present already, and
// the slot at the last window rank must be clean, so db_cache_flush_lru_entry is to be called
// first; it also makes the window non-zero.
void db_cache_add_page(db_cache_t *cache, db_page *page, uint32_t pgnum) {
    KI_ASSERT(find_index(cache, pgnum) < 0, "pgnum != cache->cache_entries[i].cache_pgnum");
    KI_ASSERT(find_buffer(cache, page) < 0, "dbp != cache->cache_entries[i].cache_dbps");
    KI_ASSERT(page->flags & 0x0000000C);
    const uint32_t slot = slot_at_rank(cache, cache->window - 1);
    db_cache_entry_t &v = at_slot(cache, slot);
    KI_ASSERT(v.cache_dirty == 0, "entry.cache_dirty==0");
    free_entry(cache, v);
    set_page(cache, slot, page);
    set_pgnum(cache, slot, pgnum);
    // Only ranks inside the window shift; the former last rank now holds the next older entry.
    promote_rank(cache, cache->window - 1);
}

int db_cache_upgrade_page(db_cache_t *cache, uint32_t pgnum, db_page **page, CacheFlushFn flush) {
    // The process-wide cache hands its buffer over when no reader holds it: the page lives in one
    // cache at a time, and goes back when it is evicted here.
    db_page *moved = nullptr;
    RecordIndex *records = nullptr;
    size_t capacity = 0;
    if (page_cache_take(cache->store, &moved, pgnum, &records, &capacity) != 0) return kDBNotFound;
    // Used on each failure after the take: the page is offered back, and whatever buffer is still
    // in moved is released.
    auto give_back = [&] {
        (void)page_cache_adopt(cache->store, &moved, pgnum, &records, capacity);
        page_buffer_free(moved);
    };
    // Only pages with one of the two compression flags move here; others go back and the caller
    // sees not found.
    if (!(moved->flags & (kPageCompressible | kPageCompressed))) {
        give_back();
        return kDBNotFound;
    }
    window_check(cache);
    if (int err = evict_victim(cache, true, flush, nullptr)) {
        give_back();
        return err;
    }
    // The window has not changed since the eviction, so this is the slot just emptied.
    const uint32_t slot = slot_at_rank(cache, cache->window - 1);
    db_cache_entry_t &v = at_slot(cache, slot);
    free_entry(cache, v);
    set_page(cache, slot, moved, capacity);
    // These follow set_page, which resets both.
    v.records = records;
    v.tail_clear = true;
    set_pgnum(cache, slot, pgnum);
    promote_rank(cache, cache->window - 1);
    *page = moved;
    return 0;
}

// The first error ends the pass, leaving later entries unwritten. The dirty mark is not lowered
// here; that is left to the callback.
int db_cache_flush(db_cache_t *cache, CacheFlushFn flush) {
    if (!cache) return 0;
    for (db_cache_entry_t &e : cache->cache_entries) {
        if (!e.cache_pgnum || !e.cache_dbps || !e.cache_dirty) continue;
        if (int err = flush(cache->store, nullptr, &e)) return err;
        // The callback may have taken the buffer away. Freeing the entry then removes its index
        // places, which are found by slot.
        if (!e.cache_dbps) free_entry(cache, e);
    }
    return 0;
}

// Gives up at most one entry per call; the caller repeats while more comes back true. Only when
// nothing is left to give up does the window return to 2.
int db_cache_shrink_one(db_cache_t *cache, CacheFlushFn flush, bool *more) {
    *more = false;
    // i runs from 255 down to 2, so the two newest entries are kept, matching the smallest window.
    for (uint32_t i = kCacheEntries; i-- > 2;) {
        db_cache_entry_t &e = cache->cache_entries[i];
        if (!e.cache_pgnum) continue;
        if (e.cache_dirty) {
            if (int err = flush(cache->store, nullptr, &e)) {
                // The window now ends at the entry that could not be written, which makes it the
                // next victim.
                cache->window = i + 1;
                cache->hits = cache->misses = 0;
                return err;
            }
        }
        if (e.cache_dbps) (void)page_cache_add(cache->store, &e.cache_dbps, e.cache_pgnum, false);
        free_entry(cache, e);
        *more = true;
        return 0;
    }
    cache->window = 2;
    cache->hits = cache->misses = 0;
    return 0;
}

int db_cache_page_mark_dirty(db_cache_t *cache, db_page *page, uint32_t pgnum, int flags,
                             CacheFlushFn flush) {
    if (!cache) return kDBNotFound;
    const int i = find_buffer(cache, page);
    if (i < 0) return kDBNotFound;
    db_cache_entry_t &e = cache->cache_entries.slot[i];
    // An entry without a number is accepted only when the lowest flag bit is clear.
    KI_ASSERT(e.cache_pgnum == pgnum || (e.cache_pgnum == 0 && (flags & 0x0001) == 0));
    if (flags & kReleaseDirty) {
        e.cache_dirty = 1;
        // The compressed image and the record index describe the old bytes. Keeping the image
        // could send outdated content to the store.
        page_buffer_free(e.compressed);
        e.compressed = nullptr;
        drop_records(e);
    }
    // The write happens whether or not the entry is dirty, and its result is returned as is.
    if (flags & kReleaseWriteNow) return flush(cache->store, nullptr, &e);
    return 0;
}

int db_cache_dirty_page(db_cache_t *cache, db_page *page, db_page *compressed, uint32_t pgnum) {
    if (!cache) return kDBNotFound;
    const int i = find_buffer(cache, page);
    if (i < 0) return kDBNotFound;
    db_cache_entry_t &e = cache->cache_entries.slot[i];
    KI_ASSERT(e.cache_pgnum == pgnum);
    // The cache owns the image passed in. If the same image comes again it must not be freed,
    // since the entry goes on using it.
    if (e.compressed != compressed) page_buffer_free(e.compressed);
    e.compressed = compressed;
    e.cache_dirty = 1;
    drop_records(e);
    return 0;
}

bool db_cache_is_dirty(const db_cache_t *cache) {
    if (!cache) return false;
    for (const db_cache_entry_t &e : cache->cache_entries)
        if (e.cache_dirty) return true;
    return false;
}

// Looks in both caches without changing counters or ranks. An entry with a number but no buffer
// counts as present.
bool db_cache_contains(db_cache_t *cache, uint32_t pgnum) {
    if (!cache) return false;
    if (find_index(cache, pgnum) >= 0) return true;
    return page_cache_holds(cache->store, pgnum);
}

// Changes not yet written are dropped. The process-wide copy goes too, but the result tells only
// whether this cache had an entry.
int db_cache_invalidate_entry(db_cache_t *cache, uint32_t pgnum) {
    if (!cache) return kDBNotFound;
    page_cache_invalidate(cache->store, pgnum);
    const int i = find_index(cache, pgnum);
    if (i < 0) return kDBNotFound;
    free_entry(cache, cache->cache_entries.slot[i]);
    return 0;
}

int db_cache_clear_entry(db_cache_t *cache, uint32_t pgnum, void *buffer, size_t length) {
    if (!cache) return kDBNotFound;
    page_cache_invalidate(cache->store, pgnum);
    const int i = find_index(cache, pgnum);
    if (i < 0) return kDBNotFound;
    db_cache_entry_t &e = cache->cache_entries.slot[i];
    const bool copied = e.cache_dbps != nullptr;
    // Copies no more than the page uses: with length 4096 and 1000 used bytes, 1000 are copied and
    // the rest of the buffer is left as it was.
    if (copied && buffer)
        std::memcpy(buffer, e.cache_dbps, std::min<size_t>(length, e.cache_dbps->used_bytes));
    free_entry(cache, e);
    // The entry is gone either way; not found here means that bytes were asked for but the entry
    // had no buffer.
    return copied || !buffer ? 0 : kDBNotFound;
}

int db_cache_kill_entry(db_cache_t *cache, const db_page *page) {
    if (!cache) return kDBNotFound;
    const int i = find_buffer(cache, page);
    if (i < 0) return kDBNotFound;
    // Detaching first leaves the buffer with the caller; free_entry then releases only the rest. A
    // dirty mark is lost with the entry.
    set_page(cache, static_cast<uint32_t>(i), nullptr);
    free_entry(cache, cache->cache_entries.slot[i]);
    return 0;
}

int db_cache_update_page(db_cache_t *cache, db_page *old_page, db_page *new_page) {
    if (!cache) return kDBNotFound;
    const int j = find_buffer(cache, new_page);
    if (j >= 0) {
        // Another entry already holding new_page is emptied without freeing that buffer, because
        // it is about to serve the entry of old_page.
        set_page(cache, static_cast<uint32_t>(j), nullptr);
        free_entry(cache, cache->cache_entries.slot[j]);
    }
    const int i = find_buffer(cache, old_page);
    if (i < 0) return kDBNotFound;
    db_cache_entry_t &e = cache->cache_entries.slot[i];
    // The old buffer is not freed, so it stays the caller's concern. Number and dirty mark are
    // kept, while the compressed image and the hint belong to the old buffer and go.
    set_page(cache, static_cast<uint32_t>(i), new_page);
    page_buffer_free(e.compressed);
    e.compressed = nullptr;
    e.hint_offset = 0;
    return 0;
}

void db_cache_move_page(db_cache_t *cache, uint32_t from, uint32_t to) {
    if (!cache) return;
    const int j = find_index(cache, to);
    // Whatever was cached under the target number is discarded, dirty or not, even when the source
    // page turns out not to be cached.
    if (j >= 0) free_entry(cache, cache->cache_entries.slot[j]);
    const int i = find_index(cache, from);
    if (i < 0) return;
    db_cache_entry_t &e = cache->cache_entries.slot[i];
    set_pgnum(cache, static_cast<uint32_t>(i), to);
    page_buffer_free(e.compressed);
    e.compressed = nullptr;
}

void db_cache_move_page_ptr(db_cache_t *cache, const db_page *page, uint32_t pgnum) {
    if (!cache) return;
    const int i = find_buffer(cache, page);
    if (i < 0) return;
    // Every slot is checked, as more than one may carry the number and an index lookup returns
    // just one of them.
    for (uint32_t j = 0; j < kCacheEntries; ++j)
        if (j != static_cast<uint32_t>(i) && cache->cache_entries.slot[j].cache_pgnum == pgnum)
            free_entry(cache, cache->cache_entries.slot[j]);
    db_cache_entry_t &e = cache->cache_entries.slot[i];
    // Needs the entry's old number, so it comes before set_pgnum.
    if (e.cache_pgnum) (void)page_cache_move(cache->store, pgnum, e.cache_pgnum);
    set_pgnum(cache, static_cast<uint32_t>(i), pgnum);
}

void db_cache_set_entry_pgnum(db_cache_t *cache, db_cache_entry_t *entry, uint32_t pgnum) {
    // The address decides: an entry in the slot array goes through the index, while a caller's own
    // copy only has its field set.
    if (cache && entry >= cache->cache_entries.slot &&
        entry < cache->cache_entries.slot + kCacheEntries)
        set_pgnum(cache, slot_of(cache, *entry), pgnum);
    else
        entry->cache_pgnum = pgnum;
}

void db_cache_set_known_invalid(db_cache_t *cache, const db_page *page) {
    if (!cache) return;
    const int i = page ? find_buffer(cache, page) : -1;
    // kCacheEntries is one past the last slot number and stands for no entry.
    cache->known_invalid = i < 0 ? kCacheEntries : static_cast<uint32_t>(i);
}

void db_cache_set_offset_hint(db_cache_t *cache, const db_page *page, uint64_t oid, uint32_t kind,
                              int64_t offset) {
    db_cache_entry_t *e = db_cache_entry_for_page(cache, page);
    if (!e) return;
    // Offsets below 1 mean no hint, so 0 can serve as the cleared value.
    if (offset < 1) {
        e->hint_offset = 0;
        return;
    }
    e->hint_oid = static_cast<int64_t>(oid);
    e->hint_kind = kind;
    e->hint_offset = offset;
}

int64_t db_cache_offset_hint(db_cache_t *cache, const db_page *page, uint64_t oid, uint32_t kind) {
    db_cache_entry_t *e = db_cache_entry_for_page(cache, page);
    if (!e) {
        if (cache) ++cache->hint_noentry;
        return 0;
    }
    // A hint helps only if its kind and then its oid do not come after the ones asked for. A hint
    // for kind 2, oid 100 serves kind 2, oid 150 and kind 3, oid 5, but not kind 2, oid 99. The
    // oid is stored signed and cast back so that large values compare as unsigned.
    if (e->hint_offset > 0 &&
        (e->hint_kind < kind ||
         (e->hint_kind == kind && static_cast<uint64_t>(e->hint_oid) <= oid))) {
        ++cache->hint_hits;
        return e->hint_offset;
    }
    ++cache->hint_misses;
    return 0;
}

void db_cache_clear_offset_hints(db_cache_t *cache) {
    if (!cache) return;
    for (db_cache_entry_t &e : cache->cache_entries) e.hint_offset = 0;
}

void db_cache_clear_page_hint(db_cache_t *cache, const db_page *page) {
    if (db_cache_entry_t *e = db_cache_entry_for_page(cache, page)) e->hint_offset = 0;
}

db_cache_entry_t *db_cache_page_records(db_cache_t *cache, const db_page *page, bool build,
                                        const RecordIndex **index) {
    *index = nullptr;
    db_cache_entry_t *e = db_cache_entry_for_page(cache, page);
    // A dirty page's bytes may differ from any index built earlier, so the entry is returned with
    // a null index. Callers must check both results.
    if (!e || e->cache_dirty) return e;
    // Built on first demand and then kept by the entry, which frees it in drop_records; the caller
    // only borrows it. If no index results, a later call with build tries again.
    if (!e->records && build) e->records = record_index_build(cache->store, page);
    *index = e->records;
    return e;
}
