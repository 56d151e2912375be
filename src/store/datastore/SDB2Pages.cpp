// Pages of the live file and the page map: allocation at the end of the file, fetching through
// the write cache and the process-wide cache, resizing buffers, freeing by moving the last page
// into the hole, map lookups and changes, and the dirty-chunk list every shadow write records.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "base/KIErrors.h"
#include "base/KILog.h"
#include "common/files/fd_obj.h"
#include "store/datastore/SDB2.h"

namespace {

// 16 MiB, the bound for a page read from the file and for the size page_resize accepts.
constexpr uint32_t kMaxPageBuffer = 0x1000000;

// Compares (type, oid) with a map entry's key: <0, 0, >0.
int key_cmp(uint32_t type, uint64_t oid, const MapEntry &e) {
    // The type decides first, so the map lists all of type 0, sorted by id, before type 1.
    const uint32_t et = map_entry_type(e);
    if (type != et) return type < et ? -1 : 1;
    if (oid != e.max_oid) return oid < e.max_oid ? -1 : 1;
    return 0;
}

// First entry not below (type, oid), or count when the key is above every entry.
uint32_t map_lower_bound(const PageMap *m, uint32_t type, uint64_t oid) {
    // Each entry's key is the highest id of its page, so the first entry not below the key is the
    // page to look in. With ids 10, 20 and 30 in one type, 15 gives 1 and 31 gives 3, the count.
    uint32_t lo = 0, hi = m->count;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (key_cmp(type, oid, m->entries[mid]) > 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

}  // namespace

// 0 turns this off. Set to 3, it ends the process with status 77 right after the third write made
// through sdb_pwrite.
std::atomic<long> gSDB2ExitAfterWrites{0};

ssize_t sdb_pwrite(fd_ptr *file, const void *buf, size_t count, off_t offset) {
    const ssize_t n = fd_pwrite(file, buf, count, offset);
    if (gSDB2ExitAfterWrites.load(std::memory_order_relaxed) > 0 &&
        gSDB2ExitAfterWrites.fetch_sub(1) == 1)
        _exit(77);
    return n;
}

db_page *page_buffer_alloc(size_t size) {
    // At least one 4096-byte unit and otherwise rounded up, as aligned_alloc is given a multiple
    // of its alignment: 5000 becomes 8192.
    const size_t rounded = (std::max<size_t>(size, 4096) + 4095) & ~size_t{4095};
    void *p = std::aligned_alloc(4096, rounded);
    if (p) std::memset(p, 0, rounded);
    return static_cast<db_page *>(p);
}

db_page *page_buffer_copy(const db_page *page, size_t size) {
    const size_t rounded = (std::max<size_t>(size, 4096) + 4095) & ~size_t{4095};
    // Copies just the used bytes, capped at the new buffer, and clears the rest, so no
    // uninitialized memory can reach a reader.
    const size_t used = std::min<size_t>(page->used_bytes, rounded);
    void *p = std::aligned_alloc(4096, rounded);
    if (!p) return nullptr;
    std::memcpy(p, page, used);
    std::memset(static_cast<uint8_t *>(p) + used, 0, rounded - used);
    return static_cast<db_page *>(p);
}

// What malloc really gave, which may be more than was asked for; page_resize and page_fetch use it
// to keep a buffer they already have.
size_t page_buffer_capacity(const db_page *p) {
    return p ? malloc_usable_size(const_cast<db_page *>(p)) : 0;
}

void page_buffer_free(void *p) { std::free(p); }

// ok tells a failed call from an empty file, since both return 0.
uint64_t file_length(fd_ptr *file, bool *ok) {
    struct stat st;
    if (fd_stat(file, &st) == 0) {
        *ok = true;
        return static_cast<uint64_t>(st.st_size);
    }
    *ok = false;
    return 0;
}

int add_dirty_chunk(datastore_info *dst, uint32_t pgnum, uint32_t size) {
    if (dst->hdr.flags & kDSReadOnly) {
        kiLogError(LOG_SDB, "%s: ERR: Can't add dirty chunks to a read-only db!", dst->hdr.path);
        sdb2_die(dst, "ERR: Can't add dirty chunks to a read-only db", __FILE__, __LINE__);
    }
    if (size == 0) sdb2_die(dst, "ERR: Chunk size is null\n", __FILE__, __LINE__);
    // A store with a write error takes no new chunks (1 from the dirty marking): refuse the write.
    if (int err = dirty_datastore_locked(dst)) return err == 1 ? kDBInvalid : err;

    // Work in 64-bit byte offsets; a merged chunk stays below 0xFFFFFFFF bytes.
    constexpr uint64_t kBound = 0xFFFFFFFFull;
    // Widened before the shift, since a byte offset can pass 4 GiB although the page number fits
    // in 32 bits.
    uint64_t start = static_cast<uint64_t>(pgnum) << kPageShift;
    uint64_t end = start + size;
    // The lambdas run under the caller's write lock.
    auto cstart = [&](uint32_t i) REQUIRES(dst->rwlock) {
        return static_cast<uint64_t>(dst->dirty_chunks[i].pgnum) << kPageShift;
    };
    auto cend = [&](uint32_t i)
                    REQUIRES(dst->rwlock) { return cstart(i) + dst->dirty_chunks[i].size; };
    auto insert_at = [&](uint32_t pos, uint64_t s, uint64_t e) REQUIRES(dst->rwlock) -> bool {
        // Grows while one slot is still free: with room for 128, the step comes when 127 are in
        // use. realloc's result is held apart, so the old list stays intact when it fails.
        if (dst->num_chunks + 2 > dst->max_chunks) {
            const uint32_t cap = dst->max_chunks + 128;
            auto *grown = static_cast<db_dirty_chunk *>(
                std::realloc(dst->dirty_chunks, cap * sizeof(db_dirty_chunk)));
            if (!grown) return false;
            dst->dirty_chunks = grown;
            dst->max_chunks = cap;
        }
        std::memmove(dst->dirty_chunks + pos + 1, dst->dirty_chunks + pos,
                     (dst->num_chunks - pos) * sizeof(db_dirty_chunk));
        dst->dirty_chunks[pos] = {static_cast<uint32_t>(s >> kPageShift),
                                  static_cast<uint32_t>(e - s)};
        ++dst->num_chunks;
        return true;
    };
    auto remove_at = [&](uint32_t pos) REQUIRES(dst->rwlock) {
        std::memmove(dst->dirty_chunks + pos, dst->dirty_chunks + pos + 1,
                     (dst->num_chunks - pos - 1) * sizeof(db_dirty_chunk));
        --dst->num_chunks;
    };

    // Start at the chunk before the first one at or after pgnum.
    uint32_t lo = 0, hi = dst->num_chunks;
    // The list is sorted by page number, so a chunk that starts before pgnum can still reach into
    // the new range, and the search must begin with it.
    while (lo < hi) {
        const uint32_t mid = (lo + hi) / 2;
        if (dst->dirty_chunks[mid].pgnum < pgnum)
            lo = mid + 1;
        else
            hi = mid;
    }
    uint32_t i = lo > 0 ? lo - 1 : 0;
    while (start < end) {
        // No chunk left, or the next one starts past the range: the rest stands alone and goes in
        // here. A start equal to end is no gap and is merged below instead.
        if (i >= dst->num_chunks || (cstart(i) > end)) {
            if (!insert_at(i, start, end)) {
                // Without room for a new entry the range still has to reach the master: widen
                // the neighbour instead (more is copied, nothing is lost).
                if (dst->num_chunks == 0) return kDBNoMemory;
                // The neighbour is the chunk behind the range or, at the end of the list, the last
                // one.
                const uint32_t j = i < dst->num_chunks ? i : dst->num_chunks - 1;
                const uint64_t s = std::min(start, cstart(j)), e = std::max(end, cend(j));
                if (e - s >= kBound) return kDBNoMemory;
                dst->dirty_chunks[j] = {static_cast<uint32_t>(s >> kPageShift),
                                        static_cast<uint32_t>(e - s)};
            }
            return 0;
        }
        const uint64_t s = cstart(i), e = cend(i);
        // Both ends count, so ranges that just meet are joined: 0x5000 to 0x6000 and 0x6000 to
        // 0x7000 become one chunk from 0x5000 to 0x7000.
        const bool touches = (start >= s && start <= e) || (s >= start && s <= end);
        // Chunks starting past the range were dealt with above, so this one lies wholly before it.
        if (!touches) {
            ++i;
            continue;
        }
        const uint64_t ms = std::min(start, s), me = std::max(end, e);
        if (me - ms < kBound) {
            dst->dirty_chunks[i] = {static_cast<uint32_t>(ms >> kPageShift),
                                    static_cast<uint32_t>(me - ms)};
            // Absorb following chunks that overlap or touch the merged one.
            while (i + 1 < dst->num_chunks && cstart(i + 1) <= cend(i)) {
                const uint64_t ne = std::max(cend(i), cend(i + 1));
                if (ne - cstart(i) >= kBound) {
                    // The two chunks are too large for one size field, so this one is cut where
                    // the next begins. Nothing is lost: the bound can only be passed here when the
                    // next chunk reaches further than this one.
                    dst->dirty_chunks[i].size = static_cast<uint32_t>(cstart(i + 1) - cstart(i));
                    break;
                }
                dst->dirty_chunks[i].size = static_cast<uint32_t>(ne - cstart(i));
                remove_at(i + 1);
            }
            return 0;
        }
        // Merging would exceed the bound: keep the parts outside this chunk apart.
        if (start < s) {
            // The part before the chunk gets an entry of its own; i then steps forward, back onto
            // the chunk that was compared.
            if (!insert_at(i, start, s)) return kDBNoMemory;
            ++i;
        }
        if (end <= e) return 0;
        // What lies up to e is covered, so only the rest beyond this chunk goes round the loop
        // again.
        start = e;
        ++i;
    }
    return 0;
}

// The cursor is a hint that lookups under the read lock move too: read and written atomically,
// and used only after checking that it lies inside the map.
// The map buffer comes from malloc, so the cursor word (offset 16) is aligned for atomics.
static uint32_t *cursor_word(const PageMap *m) {
    return reinterpret_cast<uint32_t *>(reinterpret_cast<uint8_t *>(const_cast<PageMap *>(m)) +
                                        offsetof(PageMap, cursor));
}
// Relaxed order is enough, because no other data is published through the cursor: a stale value
// costs a search and nothing more.
uint32_t map_cursor(const PageMap *m) { return __atomic_load_n(cursor_word(m), __ATOMIC_RELAXED); }
void set_map_cursor(PageMap *m, uint32_t v) {
    __atomic_store_n(cursor_word(m), v, __ATOMIC_RELAXED);
}

// Gives -1 only without a map or with an empty one. A key above every entry gets the last entry:
// with highest ids 10, 20 and 30 in one type, 15 gives index 1 and 31 gives 2. A caller that needs
// an exact key has to compare the entry itself.
int64_t map_lookup(datastore_info *dst, uint32_t type, uint64_t oid) {
    PageMap *m = dst->dbm;
    if (!m || m->count == 0) return -1;
    const uint32_t cursor = map_cursor(m);
    // Only an exact match is taken from the cursor; a key between two entries goes through the
    // search.
    if (cursor < m->count && key_cmp(type, oid, m->entries[cursor]) == 0) return cursor;
    uint32_t idx = map_lower_bound(m, type, oid);
    if (idx >= m->count) idx = m->count - 1;
    set_map_cursor(m, idx);
    return idx;
}

// Entries are sorted by key, not by page number, so this is a linear walk: from the cursor to the
// end, then round from the start. A cursor outside the map just makes the second loop cover
// everything.
int64_t map_find_pgnum(datastore_info *dst, uint32_t pgnum) {
    PageMap *m = dst->dbm;
    const uint32_t cursor = map_cursor(m);
    for (uint32_t i = cursor; i < m->count; ++i)
        if (m->entries[i].pgnum == pgnum) return i;
    for (uint32_t i = 0; i < cursor && i < m->count; ++i)
        if (m->entries[i].pgnum == pgnum) return i;
    return -1;
}

int map_insert(datastore_info *dst, uint32_t pgnum, uint32_t size, uint64_t oid, uint32_t type) {
    // Making room in the map may move the page that lies right behind it. If that is the page
    // being inserted, the caller's number is out of date, and the entry is refused rather than
    // written with it.
    uint32_t p = pgnum;
    if (int err = map_check_size(dst, &p)) return err;
    if (p != pgnum) {
        kiLogInfo(LOG_SDB, "map_insert: err after map_check_size(): tmp_pgnum %d pgnum %d\n", p,
                  pgnum);
        return kDBInvalid;
    }
    // Read after map_check_size, which may have replaced and freed the old map.
    PageMap *m = dst->dbm;
    const uint32_t idx = map_lower_bound(m, type, oid);
    if (idx < m->count && key_cmp(type, oid, m->entries[idx]) == 0) {
        kiLogInfo(LOG_SDB, "%s : ERR: map_insert: key already present! idx %ld %.16llx\n",
                  dst->hdr.path, static_cast<long>(idx), static_cast<unsigned long long>(oid));
        return kDBInvalid;
    }
    // Opens a gap at idx; the size check above has made sure that there is room for one entry
    // more.
    std::memmove(&m->entries[idx + 1], &m->entries[idx], (m->count - idx) * sizeof(MapEntry));
    // The type sits in the top 4 bits and the size in the low 28: type 1 with size 0x4000 is
    // stored as 0x10004000.
    m->entries[idx] = {oid, pgnum, (type << 28) | (size & 0x0FFFFFFF)};
    ++m->count;
    set_map_cursor(m, idx);
    // Set by every function here that changes an entry, as the mark of a changed map.
    m->flags |= 1;
    return 0;
}

int map_update(datastore_info *dst, uint32_t pgnum, uint64_t old_oid, uint64_t new_oid,
               uint32_t type, uint32_t new_type) {
    // Changes the key of an entry in place, keeping its page number and size, so the entry does
    // not move within the map.
    const int64_t idx = map_lookup(dst, type, old_oid);
    if (idx < 0) return kDBInvalid;
    MapEntry &e = dst->dbm->entries[idx];
    if (e.pgnum != pgnum) {
        // The map and the page disagree: a damaged store, not a state to go on from.
        kiLogError(LOG_SDB, "%s : ERR: map_update: page offset doesn't match! 0x%x != 0x%x\n",
                   dst->hdr.path, e.pgnum, pgnum);
        dst->hdr.flags |= kDSDamageSeen;
        return kDBInvalid;
    }
    if (e.max_oid != old_oid || map_entry_type(e) != type) {
        kiLogInfo(LOG_SDB, "%s : ERR: map_update: did not find old oid %.16llx (%.16llx)\n",
                  dst->hdr.path, static_cast<unsigned long long>(old_oid),
                  static_cast<unsigned long long>(e.max_oid));
        return 0;
    }
    // The new key must stay between its neighbours.
    const uint32_t i = static_cast<uint32_t>(idx);
    // A strict comparison, so a key equal to a neighbour's is refused too: between ids 10 and 30
    // of the same type, 11 to 29 are allowed. Lookups search by halves and would miss entries in a
    // map out of order.
    auto below = [](uint32_t ta, uint64_t oa, const MapEntry &b) {
        return ta != map_entry_type(b) ? ta < map_entry_type(b) : oa < b.max_oid;
    };
    if ((i > 0 && !below(map_entry_type(dst->dbm->entries[i - 1]), dst->dbm->entries[i - 1].max_oid,
                         MapEntry{new_oid, 0, new_type << 28})) ||
        (i + 1 < dst->dbm->count && !below(new_type, new_oid, dst->dbm->entries[i + 1]))) {
        kiLogError(LOG_SDB, "%s : ERR: map_update: key %.16llx out of order\n", dst->hdr.path,
                   static_cast<unsigned long long>(new_oid));
        dst->hdr.flags |= kDSDamageSeen;
        return kDBInvalid;
    }
    e.max_oid = new_oid;
    e.type_size = (new_type << 28) | map_entry_size(e);
    dst->dbm->flags |= 1;
    return 0;
}

void map_delete(datastore_info *dst, uint64_t oid, uint32_t type) {
    const int64_t idx = map_lookup(dst, type, oid);
    PageMap *m = dst->dbm;
    // The lookup also returns near misses, so page entry and key are compared in full before
    // anything is removed.
    if (idx < 0 || m->entries[idx].max_oid != oid || map_entry_type(m->entries[idx]) != type) {
        kiLogInfo(LOG_SDB,
                  "%s : ERR: map_delete: trying to delete non-existent oid %.16llx (%.16llx), "
                  "(%d, %d)\n",
                  dst->hdr.path, static_cast<unsigned long long>(oid),
                  static_cast<unsigned long long>(idx >= 0 ? m->entries[idx].max_oid : 0), type,
                  static_cast<int>(idx));
        return;
    }
    // Closes the gap with the entries behind it: with 5 entries and idx 1, three move down.
    std::memmove(&m->entries[idx], &m->entries[idx + 1], (m->count - idx - 1) * sizeof(MapEntry));
    --m->count;
    // Keeps the cursor on an entry that exists, or at 0 when the map is now empty.
    if (map_cursor(m) >= m->count) set_map_cursor(m, m->count ? m->count - 1 : 0);
    m->flags |= 1;
}

void map_change_pgnum(datastore_info *dst, uint32_t old_pgnum, uint32_t new_pgnum) {
    const int64_t idx = map_find_pgnum(dst, old_pgnum);
    if (idx < 0) {
        kiLogInfo(LOG_SDB, "%s : ERR: map_change_pgnum: BAD NEWS! pgnum 0x%x not found\n",
                  dst->hdr.path, old_pgnum);
        return;
    }
    // Page numbers play no part in the sort order, so the entry can stay where it is.
    dst->dbm->entries[idx].pgnum = new_pgnum;
    dst->dbm->flags |= 1;
}

// Copies size bytes of the file from one page number to another, recording the range.
static int move_page_raw(datastore_info *dst, uint32_t from, uint32_t to, uint32_t size)
    REQUIRES(dst->rwlock) {
    // The bytes are copied as the file holds them, with no change of byte order or compression,
    // and the source range is left alone.
    db_page *buf = page_buffer_alloc(size);
    if (!buf) return kDBNoMemory;
    // A short read sets no errno, so an old value must not be left to be reported; with 0 the
    // result falls back to kDBInvalid.
    errno = 0;
    if (fd_pread(dst->shadow, buf, size, static_cast<off_t>(from) << kPageShift) !=
        static_cast<ssize_t>(size)) {
        dst->hdr.flags |= kDSReadError;
        page_buffer_free(buf);
        return ki::errno_or(kDBInvalid);
    }
    // Recorded before the write, so that a write which fails halfway still has its range in the
    // list.
    int err = add_dirty_chunk(dst, to, size);
    errno = 0;
    if (!err && sdb_pwrite(dst->shadow, buf, size, static_cast<off_t>(to) << kPageShift) !=
                    static_cast<ssize_t>(size)) {
        dst->hdr.flags |= kDSWriteError;
        err = ki::errno_or(kDBInvalid);
    }
    page_buffer_free(buf);
    return err;
}

// After a page's bytes moved from one number to another: the caches, the map and the string
// tables follow. A write-cache entry keeps its buffer (callers may hold it) and its dirty mark.
static void page_moved(datastore_info *dst, uint32_t from, uint32_t to, uint32_t pageFlags)
    REQUIRES(dst->rwlock) {
    // The two caches take their page numbers in opposite order: from, to here and to, from in the
    // process-wide one.
    db_cache_move_page(dst->write_cache, from, to);
    (void)page_cache_move(dst, to, from);
    // String pages are found through the string tables instead of the map, so just one of the two
    // has to follow the move.
    if (pageFlags & kPageStringKinds) {
        update_string_table(dst, from, to, pageFlags);
    } else if (map_find_pgnum(dst, from) >= 0) {
        map_change_pgnum(dst, from, to);
    } else {
        kiLogError(LOG_SDB,
                   "page_free: ERR: failed to change the map page offset from %lld to %d\n",
                   static_cast<long long>(static_cast<uint64_t>(from) << kPageShift), to);
    }
}

// Flags of the page at pgnum as the file holds it (host order); false when it is no page.
static bool page_flags_on_disk(datastore_info *dst, uint32_t pgnum, uint32_t *flags,
                               uint32_t *stored) {
    db_page hdr;
    if (fd_pread(dst->shadow, &hdr, sizeof hdr, static_cast<off_t>(pgnum) << kPageShift) !=
        static_cast<ssize_t>(sizeof hdr))
        return false;
    // A signature that reads reversed shows a header in the other byte order, which is turned
    // before its fields are used.
    if (hdr.signature == __builtin_bswap32(kPageSignature)) db2_swap_page(dst->hdr.flags, &hdr);
    if (hdr.signature != kPageSignature || !(hdr.flags & kPageValid)) return false;
    *flags = hdr.flags;
    *stored = (hdr.flags & kPageCompressible) ? hdr.disk_size : hdr.size;
    return true;
}

int map_check_size(datastore_info *dst, uint32_t *pgnum) {
    // Makes sure that one more entry fits. While there is room nothing changes; otherwise dst->dbm
    // may be replaced, so callers must read it again, and *pgnum is corrected when the caller's
    // page is the one that had to move.
    PageMap *m = dst->dbm;
    if (m->count < map_capacity(m)) return 0;
    // Grow into the page right after the map: that page moves to the end of the file.
    const uint32_t nextPg = (dst->hdr.map_offset + dst->hdr.map_size) >> kPageShift;
    uint32_t pflags = 0, stored = 0;
    bool ok = false;
    const uint64_t flen = file_length(dst->shadow, &ok);
    if (!ok) return kDBNoSpace;
    if (!page_flags_on_disk(dst, nextPg, &pflags, &stored)) {
        // A page that only the write cache has seen yet still has its allocation image on disk.
        return kDBNoSpace;
    }
    // The on-disk flag for a page stored compressed is turned into the flag such a page carries in
    // memory, which page_moved passes on.
    if (pflags & kPageCompressed) pflags = (pflags & ~kPageCompressed) | kPageCompressible;
    // Rounded up, so that the moved page begins on a page boundary.
    const uint64_t end = (flen + 4095) & ~uint64_t{4095};
    const uint32_t newPg = static_cast<uint32_t>(end >> kPageShift);
    if (move_page_raw(dst, nextPg, newPg, stored) != 0) return kDBNoSpace;
    if (pgnum && *pgnum == nextPg) *pgnum = newPg;
    // Has to come before the map is copied: it writes the page's new number into the old map, and
    // the copy then carries it over.
    page_moved(dst, nextPg, newPg, pflags);
    m = dst->dbm;
    // The map grows by exactly the bytes the moved page took up in the file: 0x4000 and a page of
    // 0x4000 make 0x8000.
    const uint32_t newMapSize = m->size + stored;
    auto *grown = static_cast<PageMap *>(std::calloc(1, newMapSize));
    if (!grown) return kDBNoSpace;
    std::memcpy(grown, m, m->size);
    grown->size = newMapSize;
    grown->flags |= 1;
    // Header and buffer change together, after the allocation has succeeded, so a failure leaves
    // the old map in use.
    dst->hdr.map_size = newMapSize;
    std::free(m);
    dst->dbm = grown;
    if (grown->count >= map_capacity(grown)) {
        kiLogError(LOG_SDB, "%s : map_check_size: ERR FATAL: too many entries! %d / %ld\n",
                   dst->hdr.path, grown->count, static_cast<long>(map_capacity(grown)));
        return kDBNoSpace;
    }
    return 0;
}

int page_write_raw(datastore_info *dst, db_page *page, uint32_t pgnum, uint32_t size) {
    const uint64_t off = static_cast<uint64_t>(pgnum) << kPageShift;
    // Offset and size must both be multiples of 4096.
    KI_ASSERT((off & ((1 << 12) - 1)) == 0);
    KI_ASSERT((size & ((1 << 12) - 1)) == 0);
    // The range joins the dirty list first; if that is refused, the file is not touched.
    if (int err = add_dirty_chunk(dst, pgnum, size)) return err;
    const bool swap = store_swapped(dst);
    // The caller's page itself is swapped for the write and swapped back right after, before the
    // result is checked, so it is in host order again even when the write fails.
    if (swap) db2_swap_page(dst->hdr.flags, page);
    errno = 0;
    const ssize_t n = sdb_pwrite(dst->shadow, page, size, static_cast<off_t>(off));
    if (swap) db2_swap_page(dst->hdr.flags, page);
    if (n != static_cast<ssize_t>(size)) {
        dst->hdr.flags |= kDSWriteError;
        return ki::errno_or(kDBInvalid);
    }
    return 0;
}

int page_alloc(datastore_info *dst, uint32_t size, uint32_t *pgnum, uint32_t *size_out,
               uint32_t flags) {
    // A size below 4096 counts as no wish and gives the store's default page size.
    if (size < 4096) size = dst->hdr.default_page_size;
    bool ok = false;
    uint64_t end = file_length(dst->shadow, &ok);
    if (!ok) return ki::errno_or(kDBInvalid);
    // Page numbers can name only aligned offsets, so an odd length is extended first: 10000 bytes
    // become 12288.
    if (end & 4095) {
        kiLogWarning(LOG_SDB, "sdb not page-size aligned. Extending.");
        end = (end + 4095) & ~uint64_t{4095};
        if (fd_truncate(dst->shadow, static_cast<off_t>(end)) != 0) return ki::errno_or(kDBInvalid);
    }
    db_page *page = page_buffer_alloc(size);
    if (!page) return kDBNoMemory;
    page->signature = kPageSignature;
    page->size = size;
    page->used_bytes = kPageHeaderSize;
    page->flags = flags | kPageValid;
    // disk_size holds the stored size of compressible pages alone; for others it is 0 and size
    // counts.
    page->disk_size = (flags & kPageCompressible) ? size : 0;
    const uint32_t pg = static_cast<uint32_t>(end >> kPageShift);
    // The empty page is written at once, which makes the file longer, so the next allocation gets
    // a later number.
    int err = page_write_raw(dst, page, pg, size);
    page_buffer_free(page);
    if (err) {
        kiLogError(LOG_SDB, "pwrite(%s, %d, %lld) error: %d", dst->hdr.path, size,
                   static_cast<long long>(end), err);
        *pgnum = 0xFFFFFFFF;
        return err;
    }
    (void)db_cache_invalidate_entry(dst->write_cache, pg);
    // A page that was cut off the end earlier may have had this number, and a cached copy of it
    // must not be taken for the new one.
    page_cache_invalidate(dst, pg);
    *pgnum = pg;
    if (size_out) *size_out = size;
    return 0;
}

int page_fetch(datastore_info *dst, db_page **page, uint32_t pgnum, uint32_t size, int flags) {
    // Looks in the write cache first, as it may hold changes the file lacks, then in the
    // process-wide cache, and last in the file. Without kFetchPrivate the page stays with the
    // write cache; with it the caller owns a copy or, with kFetchViaPageCache, may hold the shared
    // page.
    db_cache_t *cache = dst->write_cache;
    if (!(flags & kFetchIntoCaller) && cache) {
        db_page *hit = nullptr;
        if (db_cache_find_page(cache, &hit, pgnum, flags) == 0) {
            // Private callers own what they get (readers under the read lock free it): a copy.
            if (flags & kFetchPrivate) {
                db_page *copy = page_buffer_copy(hit, hit->size);
                if (!copy) return kDBNoMemory;
                *page = copy;
            } else {
                *page = hit;
            }
            return 0;
        }
    }
    const bool viaPageCache = (flags & kFetchViaPageCache) && !(flags & kFetchIntoCaller);
    if (!(flags & kFetchWriteCacheOnly) && !(flags & kFetchIntoCaller)) {
        // 0x8: the cached page itself, shared, given back by page_release.
        if (viaPageCache && page_cache_fetch(dst, page, pgnum) == 0) return 0;
        // A private reader gets a copy, while a caller without the flag on a writable store has
        // the cached page taken into the write cache, where it may be changed.
        if (flags & kFetchPrivate) {
            db_page *copy = nullptr;
            if (page_cache_copy_page(dst, &copy, pgnum, 0) == 0) {
                *page = copy;
                return 0;
            }
        } else if (cache && !(dst->hdr.flags & kDSReadOnly)) {
            db_page *up = nullptr;
            if (db_cache_upgrade_page(cache, pgnum, &up, flush_cache_entry) == 0 && up) {
                *page = up;
                return 0;
            }
        }
    }
    // Checked only when the file has to be read; a page found in a cache is returned whatever size
    // was passed.
    if (size == 0 || (size & 4095) || size > kMaxPageBuffer) return kDBInvalid;
    const bool intoWriteCache =
        !(flags & (kFetchPrivate | kFetchIntoCaller)) && cache && !(dst->hdr.flags & kDSReadOnly);
    bool evicted = false;
    db_page *buf = nullptr;
    if (flags & kFetchIntoCaller) {
        buf = *page;
        // The buffer stays the caller's, so it is neither enlarged nor freed here.
        if (!buf || page_buffer_capacity(buf) < size) return kDBInvalid;
    } else {
        if (pgnum != 0 && !db_cache_contains(cache, pgnum))
            (void)fd_read_advise(
                dst->shadow, {static_cast<off_t>(pgnum) << kPageShift, static_cast<int32_t>(size)});
        if (intoWriteCache) {
            // The least recently used entry makes room (written back first when dirty) and
            // lends its buffer when that is large enough.
            db_page *reuse = nullptr;
            if (int err = db_cache_flush_lru_entry(cache, false, flush_cache_entry, &reuse))
                return err;
            // The buffer of the entry that made room is used again when it can hold the page and
            // freed otherwise.
            evicted = true;
            if (reuse && page_buffer_capacity(reuse) >= size)
                buf = reuse;
            else
                page_buffer_free(reuse);
        }
        if (!buf) buf = page_buffer_alloc(size);
    }
    if (!buf) return kDBNoMemory;
    // Frees the buffer on an error unless the caller brought it.
    auto drop = [&]() {
        if (!(flags & kFetchIntoCaller)) page_buffer_free(buf);
    };
    errno = 0;
    const ssize_t n = fd_pread(dst->shadow, buf, size, static_cast<off_t>(pgnum) << kPageShift);
    if (n != static_cast<ssize_t>(size)) {
        dst->hdr.flags |= kDSReadError;
        const int err = ki::errno_or(kDBInvalid);
        drop();
        return err;
    }
    // The header is kept as it was read, because uncompressing and swapping may change buf before
    // the log line is written.
    const db_page raw = *buf;
    db_page *out = nullptr;
    if (int err = db2_page_uncompress_swap(dst, buf, &out, nullptr)) {
        kiLogInfo(LOG_SDB,
                  "%s: page_fetch: ERR %d: db2_page_uncompress_swap num 0x%x (0x%x %d %d 0x%x)\n",
                  dst->hdr.path, err, pgnum, raw.signature, raw.size, raw.used_bytes, raw.flags);
        dst->hdr.flags |= kDSDamageSeen;
        drop();
        return kDBInvalid;
    }
    // A separate page comes back when the stored one was compressed; out then replaces the buffer,
    // or is copied into the caller's, whose address must not change.
    if (out) {
        if (flags & kFetchIntoCaller) {
            // The caller's buffer receives the uncompressed page when it is large enough.
            if (page_buffer_capacity(buf) < out->size) {
                page_buffer_free(out);
                return kDBInvalid;
            }
            std::memcpy(buf, out, out->used_bytes);
            page_buffer_free(out);
        } else {
            page_buffer_free(buf);
            buf = out;
        }
    }
    // The page must agree with what the caller expects: the stored size with the one passed in,
    // the used bytes with header and size. Object pages have their records checked too, as later
    // walks trust the lengths in them.
    const uint32_t onDisk = page_stored_size(buf);
    if (buf->signature != kPageSignature || onDisk != size || buf->used_bytes > buf->size ||
        buf->used_bytes < kPageHeaderSize || !(buf->flags & kPageValid) ||
        (!(buf->flags & kPageStringKinds) && !page_records_sane(dst, buf))) {
        kiLogInfo(LOG_SDB, "%s: page_fetch: ERR: invalid page num 0x%x (0x%x %d %d 0x%x)\n",
                  dst->hdr.path, pgnum, buf->signature, buf->size, buf->used_bytes, buf->flags);
        dst->hdr.flags |= kDSDamageSeen;
        drop();
        return kDBInvalid;
    }
    if (!(flags & kFetchIntoCaller)) {
        if (intoWriteCache && (buf->flags & kPageCompressible)) {
            if (!evicted) {
                if (int err = db_cache_flush_lru_entry(cache, false, flush_cache_entry, nullptr)) {
                    page_buffer_free(buf);
                    return err;
                }
            }
            // The write cache holds the buffer from now on, and the caller gets a pointer to that
            // same page.
            db_cache_add_page(cache, buf, pgnum);
        } else if ((flags & kFetchPrivate) && !(flags & kFetchWriteCacheOnly) &&
                   !(buf->flags & kPageLZ4)) {
            // With 0x8 the caller receives the cached copy itself.
            (void)page_cache_add(dst, &buf, pgnum, viaPageCache);
        }
        *page = buf;
    }
    return 0;
}

int page_resize(datastore_info *dst, db_page **pagep, uint32_t new_size, uint8_t **follow1,
                uint8_t **follow2) {
    db_page *page = pagep ? *pagep : nullptr;
    // A page cannot shrink below its used bytes, nor pass the 16 MiB bound.
    if (!page || new_size < page->used_bytes || new_size > kMaxPageBuffer) return kDBInvalid;
    const uint32_t disk = page_stored_size(page);
    // The buffer is large enough, so nothing moves and the size field alone changes, without going
    // below the stored size.
    if (disk >= new_size || page_buffer_capacity(page) >= new_size) {
        page->size = std::max(new_size, disk);
        return 0;
    }
    // Doubling keeps later growth from copying every time: from 16384 bytes, a wish for 20000
    // gives 32768.
    size_t alloc = std::max<size_t>(page_buffer_capacity(page), disk);
    while (alloc < new_size) alloc *= 2;
    db_page *grown = page_buffer_alloc(alloc);
    if (!grown) return kDBNoMemory;
    std::memcpy(grown, page, page->used_bytes);
    grown->size = new_size;
    // The caller's pointers into the page are shifted by the distance between the buffers, so they
    // still point at the same records.
    const ptrdiff_t delta = page_bytes(grown) - page_bytes(page);
    if (follow1 && *follow1) *follow1 += delta;
    if (follow2 && *follow2) *follow2 += delta;
    (void)db_cache_update_page(dst->write_cache, page, grown);
    // Freed only after the write cache has been told of the new buffer, so it is not left with a
    // dead pointer.
    page_buffer_free(page);
    *pagep = grown;
    return 0;
}

int page_free(datastore_info *dst, uint32_t pgnum, int *removed) {
    *removed = 0;
    // Drops the page from both caches and closes the hole it leaves. *removed turns 1 once the
    // file is about to be changed, even if that step then fails. The map entry of the freed page
    // is not removed here.
    page_cache_invalidate(dst, pgnum);
    db_page hdr{};
    // A cached header is preferred, since it may be newer than the one in the file. In both
    // branches hdr.size ends up as the bytes taken on disk, which the length check below relies
    // on.
    if (db_cache_clear_entry(dst->write_cache, pgnum, &hdr, sizeof hdr) == 0) {
        hdr.size = page_stored_size(&hdr);
    } else {
        if (fd_pread(dst->shadow, &hdr, sizeof hdr, static_cast<off_t>(pgnum) << kPageShift) !=
            static_cast<ssize_t>(sizeof hdr)) {
            dst->hdr.flags |= kDSReadError;
            return ki::errno_or(kDBInvalid);
        }
        if (store_swapped(dst)) db2_swap_page(dst->hdr.flags, &hdr);
        if (hdr.flags & kPageCompressible) hdr.size = hdr.disk_size;
    }
    if (hdr.signature != kPageSignature || !(hdr.flags & kPageValid)) {
        kiLogError(LOG_SDB,
                   "%s : free: ERR: Danger! page num 0x%x looks bad (signature 0x%x expected 0x%x "
                   "flags 0x%x)\n",
                   dst->hdr.path, pgnum, hdr.signature, kPageSignature, hdr.flags);
        return kDBInvalid;
    }
    const uint32_t disk = hdr.size;
    bool ok = false;
    const uint64_t flen = file_length(dst->shadow, &ok);
    if (!ok) return ki::errno_or(kDBInvalid);
    const uint64_t off = static_cast<uint64_t>(pgnum) << kPageShift;
    const uint64_t mapEnd = static_cast<uint64_t>(dst->hdr.map_offset) + dst->hdr.map_size;
    // Whatever lies before the end of the map is no page that may be freed.
    if (off < mapEnd) {
        kiLogInfo(LOG_SDB,
                  "page_free: ERR: tried to free the first & only page of the file (pgnum 0x%x).\n",
                  pgnum);
        return kDBInvalid;
    }
    // The last page needs no filling: the file is simply cut at its start.
    if (off + disk == flen) {
        // Cutting the file changes the shadow as much as a write does, and records no chunk:
        // the shadow must be marked dirty first, or a store closed without a commit would open
        // as clean with a map naming the page that is gone.
        if (int err = dirty_datastore_locked(dst)) return err == 1 ? kDBInvalid : err;
        *removed = 1;
        if (fd_truncate(dst->shadow, static_cast<off_t>(off)) != 0) {
            kiLogError(LOG_SDB, "ftruncate(%s, %lld) error: %d", dst->hdr.path,
                       static_cast<long long>(off), errno);
            return ki::errno_or(kDBInvalid);
        }
        return 0;
    }
    // Fill the hole with the file's last page.
    if (flen < mapEnd + kDefaultPageSize) return kDBInvalid;
    // Supposes that the file ends with a page of the default size; the header read below has to
    // confirm it, or the wrong bytes would be moved.
    const uint64_t lastOff = flen - kDefaultPageSize;
    const uint32_t lastPg = static_cast<uint32_t>(lastOff >> kPageShift);
    uint32_t lflags = 0, lstored = 0;
    if (!page_flags_on_disk(dst, lastPg, &lflags, &lstored) || lstored != kDefaultPageSize) {
        kiLogError(LOG_SDB, "page_free: ERR: error moving page from %lld to %d (%s)\n",
                   static_cast<long long>(lastOff), pgnum, "last page is not a store page");
        return kDBInvalid;
    }
    *removed = 1;
    if (int err = move_page_raw(dst, lastPg, pgnum, kDefaultPageSize)) {
        kiLogError(LOG_SDB, "page_free: ERR: error moving page from %lld to %d (%s)\n",
                   static_cast<long long>(lastOff), pgnum, std::strerror(err));
        return err;
    }
    // Caches, map and string tables are switched while the page still exists in both places; the
    // old copy is cut off after that.
    page_moved(dst, lastPg, pgnum, lflags);
    if (fd_truncate(dst->shadow, static_cast<off_t>(lastOff)) != 0) return ki::errno_or(kDBInvalid);
    return 0;
}

uint64_t db2_datastore_largest_oid(datastore_info *dst) REQUIRES_SHARED(dst->rwlock) {
    const PageMap *m = dst->dbm;
    // An empty map gives the highest 64-bit value as the sign that there is no id, so callers must
    // test for it before adding to the result.
    if (!m || m->count == 0) return ~uint64_t{0};
    // The last entry of every map type: the highest oid may sit under either type.
    uint64_t best = 0;
    for (uint32_t i = 0; i < m->count; ++i) {
        // An entry ends its type when the next one has another type or there is none. With highest
        // ids 40 under type 0 and 25 under type 1, the last entry alone would give 25, while the
        // answer is 40.
        const bool lastOfType =
            i + 1 == m->count || map_entry_type(m->entries[i + 1]) != map_entry_type(m->entries[i]);
        const uint64_t high = m->entries[i].max_oid;
        if (lastOfType) best = std::max(best, high);
    }
    return best;
}
