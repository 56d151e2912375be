// Page write-back: releasing pages into the write cache or straight to the shadow, writing one
// cache entry back (compressing it into its fixed size on disk, splitting a page that no longer
// fits), flushing every entry, and shrinking the cache between readers.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/KIErrors.h"
#include "base/KILog.h"
#include "common/files/fd_obj.h"
#include "store/datastore/SDB2.h"

namespace {

// Writes size bytes of page (or of its compressed image) at pgnum into the shadow.
int write_page_bytes(datastore_info *dst, db_page *image, bool raw, uint32_t pgnum, uint32_t size) {
    const uint64_t off = static_cast<uint64_t>(pgnum) << kPageShift;
    KI_ASSERT((off & ((1 << 12) - 1)) == 0);
    KI_ASSERT((size & ((1 << 12) - 1)) == 0);
    const bool swap = raw && store_swapped(dst);
    if (swap) db2_swap_page(dst->hdr.flags, image);
    // A raw page written in its on-disk size: what lies beyond its used bytes must not be stale
    // memory (the buffer may be larger in memory than on disk).
    errno = 0;
    const ssize_t n = sdb_pwrite(dst->shadow, image, size, static_cast<off_t>(off));
    if (swap) db2_swap_page(dst->hdr.flags, image);
    if (n != static_cast<ssize_t>(size)) {
        dst->hdr.flags |= kDSWriteError;
        return ki::errno_or(kDBInvalid);
    }
    return 0;
}

int slot_level(datastore_info *dst, db_page *page) {
    int level = update_level(dst);
    // A page holding one record larger than its room: only the thorough method may fit it.
    const uint32_t D = page_stored_size(page);
    if (page->used_bytes > kPageHeaderSize) {
        uint32_t len;
        std::memcpy(&len, page_bytes(page) + kPageHeaderSize, 4);
        if (kPageHeaderSize + 4 + static_cast<uint64_t>(len) == page->used_bytes &&
            len + 4 > D - kPageHeaderSize)
            level |= kCompressThorough;
    }
    return level;
}

// Moves the tail of an overfull page to a new page; 0 when the page is now smaller, else an
// error (kDBTooBig when no record boundary gives a tail that fits a page of its own).
int split_page(datastore_info *dst, db_cache_entry_t *slot) REQUIRES(dst->rwlock) {
    db_page *P = slot->cache_dbps;
    if (!(P->flags & kPageCompressible) || (P->flags & kPageCompressed) || slot->compressed)
        return kDBInvalid;
    uint32_t pgnum = slot->cache_pgnum;
    // Room in the map first: growing it may move a page, this one included.
    if (int err = map_check_size(dst, &pgnum)) return err;
    db_cache_set_entry_pgnum(dst->write_cache, slot, pgnum);
    const uint32_t U = P->used_bytes;
    const uint32_t D = page_stored_size(P);
    uint8_t *base = page_bytes(P);

    // Record starts, and the key of each.
    std::vector<uint32_t> starts;
    for (uint32_t off = kPageHeaderSize; off + 4 <= U;) {
        uint32_t len;
        std::memcpy(&len, base + off, 4);
        if (len == kEndOfRecords || off + 4 + static_cast<uint64_t>(len) > U) break;
        starts.push_back(off);
        off += 4 + len;
    }
    if (starts.size() < 2) return kDBTooBig;

    uint32_t T = std::max((U + 1) / 2, D);
    uint32_t k = 2;
    size_t idx = 1;  // a tail starts at a record boundary after the first record
    db_page *N = nullptr;
    db_page *Nc = nullptr;
    uint32_t tailStart = 0;
    while (idx < starts.size()) {
        // The last record is tried even when it alone is above the target: a record that
        // compresses into a page of its own must always find one.
        if (U - starts[idx] > T && idx + 1 < starts.size()) {
            ++idx;
            continue;
        }
        const uint32_t tail = U - starts[idx];
        if (!N) {
            N = page_buffer_alloc(std::max<uint32_t>(D, kPageHeaderSize + tail));
            if (!N) return kDBNoMemory;
        } else if (page_buffer_capacity(N) < kPageHeaderSize + tail) {
            page_buffer_free(N);
            N = page_buffer_alloc(kPageHeaderSize + tail);
            if (!N) return kDBNoMemory;
        }
        N->signature = kPageSignature;
        N->flags = (P->flags & ~(kPageCompressed | kPageLZ4)) | kPageCompressible | kPageValid;
        N->disk_size = D;
        N->used_bytes = kPageHeaderSize + tail;
        N->size = std::max(D, N->used_bytes);
        std::memcpy(page_bytes(N) + kPageHeaderSize, base + starts[idx], tail);
        int err = page_compress(dst, N, &Nc, nullptr, slot_level(dst, N));
        if (err == 0) {
            tailStart = starts[idx];
            break;
        }
        Nc = nullptr;
        if (T <= D)
            kiLogInfo(LOG_SDB,
                      "db_split_page: ERROR: Failure to split page %d used_bytes %d into "
                      "pieces of size %d",
                      pgnum, U, T);
        T = std::max((U + k) / (k + 1), D);
        ++k;
        ++idx;
    }
    if (!tailStart) {
        kiLogInfo(LOG_SDB, "db_split_page: ERROR: Nothing found on page %d used_bytes %d", pgnum,
                  U);
        page_buffer_free(N);
        return kDBTooBig;
    }
    // The split key: the last record staying on the old page.
    size_t keepIdx = 0;
    while (keepIdx + 1 < starts.size() && starts[keepIdx + 1] < tailStart) ++keepIdx;
    uint64_t splitOid = 0, lastOid = 0;
    uint32_t splitType = 0, lastType = 0;
    (void)record_key(dst, base + starts[keepIdx], U - starts[keepIdx], &splitOid, &splitType);
    (void)record_key(dst, base + starts.back(), U - starts.back(), &lastOid, &lastType);

    uint32_t newPg = 0, newSize = 0;
    if (int err = page_alloc(dst, D, &newPg, &newSize, kPageCompressible)) {
        page_buffer_free(N);
        page_buffer_free(Nc);
        return err;
    }
    const int64_t entry = map_find_pgnum(dst, pgnum);
    if (entry < 0) {
        kiLogInfo(LOG_SDB, "%s : ERR: map_split_page: BAD NEWS! pgnum 0x%x not found\n",
                  dst->hdr.path, pgnum);
        int removed = 0;
        (void)page_free(dst, newPg, &removed);
        page_buffer_free(N);
        page_buffer_free(Nc);
        return kDBInvalid;
    }
    kiLogInfo(LOG_SDB,
              "db_split_page: INFO: splitting map page %x, new page %x max_oid %llx type %d\n",
              pgnum, newPg, static_cast<unsigned long long>(splitOid), splitType);
    // Write the new page before the map names it; the old page shrinks afterwards.
    int werr = add_dirty_chunk(dst, newPg, D);
    if (!werr && Nc) {
        werr = write_page_bytes(dst, Nc, false, newPg, D);
    } else if (!werr) {
        // The tail fits only raw: its page goes out as it is, zeros after its records.
        std::memset(page_bytes(N) + N->used_bytes, 0, D - N->used_bytes);
        N->size = D;
        werr = write_page_bytes(dst, N, true, newPg, D);
    }
    if (werr) {
        page_buffer_free(N);
        page_buffer_free(Nc);
        return werr;
    }
    (void)page_cache_add(dst, &N, newPg, false);
    page_buffer_free(N);
    page_buffer_free(Nc);

    PageMap *m = dst->dbm;
    const uint32_t i = static_cast<uint32_t>(entry);
    std::memmove(&m->entries[i + 1], &m->entries[i], (m->count - i) * sizeof(MapEntry));
    const MapEntry old = m->entries[i];
    m->entries[i].max_oid = splitOid;
    m->entries[i].type_size = (splitType << 28) | map_entry_size(old);
    m->entries[i + 1].max_oid = old.max_oid;
    m->entries[i + 1].pgnum = newPg;
    m->entries[i + 1].type_size = (map_entry_type(old) << 28) | (D & 0x0FFFFFFF);
    ++m->count;
    set_map_cursor(m, i);
    m->flags |= 1;
    (void)lastOid;
    (void)lastType;

    P->used_bytes = tailStart;
    P->size = std::max(P->used_bytes, D);
    slot->hint_offset = 0;
    return 0;
}

}  // namespace

int page_release(datastore_info *dst, db_page *page, uint32_t pgnum, int mode, uint32_t size) {
    if (!page) return kDBInvalid;
    if (size == 0) size = page_stored_size(page);
    db_cache_t *cache = dst->write_cache;
    if (db_cache_entry_t *e = db_cache_entry_for_page(cache, page)) {
        if (e->cache_pgnum == pgnum) {
            if (mode & (kReleaseDirty | kReleaseWriteNow))
                return db_cache_page_mark_dirty(cache, page, pgnum, mode, flush_cache_entry);
            return 0;
        }
    }
    if (mode & kReleaseDirty) {
        page_cache_invalidate(dst, pgnum);
        if (int err = add_dirty_chunk(dst, pgnum, size)) {
            if (!(mode & kReleaseKeepBuffer)) page_buffer_free(page);
            return err;
        }
        if (size == page_stored_size(page)) (void)page_cache_add(dst, &page, pgnum, false);
        db_page *image = nullptr;
        if (page->flags & (kPageCompressible | kPageCompressed)) {
            const int level = kCompressThorough | (store_on_battery(dst) ? kCompressFast : 0);
            int err = page_compress(dst, page, &image, nullptr, level);
            if (err == kDBTooBig) {
                // A caller let the page outgrow its size on disk: refuse the write (the store
                // takes the write error) rather than cut records off.
                kiLogError(LOG_SDB,
                           "page_release: ERROR: page_fetch caller responsible for making "
                           "sure compressed page fits after changes.\n");
                kiLogError(LOG_SDB, "page_release: page %d used_bytes %d disk page size %d\n",
                           pgnum, page->used_bytes, size);
            }
            if (err) {
                kiLogInfo(LOG_SDB,
                          "page_release: ERR: compress error %d with page %d used_bytes "
                          "%d disk page size %d\n",
                          err, pgnum, page->used_bytes, size);
                dst->hdr.flags |= kDSWriteError;
                if (!(mode & kReleaseKeepBuffer)) page_buffer_free(page);
                return err;
            }
        }
        int err = image ? write_page_bytes(dst, image, false, pgnum, size)
                        : write_page_bytes(dst, page, true, pgnum, size);
        page_buffer_free(image);
        if (!(mode & kReleaseKeepBuffer)) page_buffer_free(page);
        return err;
    }
    // A value the process-wide cache handed out goes back to it. Any other clean page joins it
    // (as a copy) unless the write cache holds the page number: a private copy of a write-cache
    // page may hold changes the file does not have yet.
    if (page_cache_release(dst, page, pgnum) == 0) return 0;
    if (!db_cache_entry_for_pgnum(cache, pgnum) && (page->flags & kPageCompressible) &&
        !(page->flags & kPageCompressed))
        (void)page_cache_add(dst, &page, pgnum, false);
    if (mode & kReleaseKeepBuffer) return 0;
    page_buffer_free(page);
    return 0;
}

int flush_cache_entry(datastore_info *dst, db_page **take, db_cache_entry_t *slot) {
    if (!slot->cache_pgnum || !slot->cache_dbps || !slot->cache_dirty) {
        if (take && slot->cache_dbps) {
            *take = slot->cache_dbps;
            slot->cache_dbps = nullptr;
        }
        return 0;
    }
    KI_ASSERT((dst->hdr.flags & 0x00000008) == 0);
    db_page *page = slot->cache_dbps;
    page_cache_invalidate(dst, slot->cache_pgnum);
    if (!slot->compressed && (page->flags & kPageCompressible) &&
        !(page->flags & kPageCompressed)) {
        for (int rounds = 0;; ++rounds) {
            page = slot->cache_dbps;
            int32_t cap = 0;
            int err = page_compress(dst, page, &slot->compressed, &cap, slot_level(dst, page));
            if (err == 0) {
                // The page may take what compression says still fits, within its buffer: a page
                // that grew would otherwise keep no free room, and neither take records in place
                // nor receive a neighbour's push until it is read from the file again.
                const uint64_t room =
                    std::min<uint64_t>(static_cast<uint32_t>(cap), page_buffer_capacity(page));
                if (slot->compressed && room > page->size) page->size = static_cast<uint32_t>(room);
                break;
            }
            if (err != kDBTooBig) {
                kiLogInfo(LOG_SDB,
                          "db_compress_cache: ERR: page compression error %d with page "
                          "%d used_bytes %d disk page size %d\n",
                          err, slot->cache_pgnum, page->used_bytes, page_stored_size(page));
                slot->compressed = nullptr;
                break;
            }
            // Each split takes at least one record off; a page that cannot be split further
            // fails its write-back instead of looping.
            if (int serr = split_page(dst, slot)) {
                slot->compressed = nullptr;
                if (page->used_bytes > page_stored_size(page)) return serr;
                break;
            }
            if (rounds > 4096) return kDBTooBig;
        }
    }
    page = slot->cache_dbps;
    const uint32_t D = page_stored_size(page);
    // Neither compressed nor small enough to go raw: refuse rather than truncate records. Nothing
    // was written, so the store takes no write error: the entry stays dirty and a later flush
    // tries again (a commit refuses meanwhile, since the flush before it fails).
    if (!slot->compressed && page->used_bytes > D) return kDBTooBig;
    if (int err = add_dirty_chunk(dst, slot->cache_pgnum, D)) return err;
    int err;
    if (slot->compressed) {
        err = write_page_bytes(dst, slot->compressed, false, slot->cache_pgnum, D);
    } else {
        // Raw write of an uncompressed page: clear what lies past its used bytes on disk.
        if (page_buffer_capacity(page) >= D) {
            std::memset(page_bytes(page) + page->used_bytes, 0, D - page->used_bytes);
            err = write_page_bytes(dst, page, true, slot->cache_pgnum, D);
        } else {
            db_page *copy = page_buffer_alloc(D);
            if (!copy) return kDBNoMemory;
            std::memcpy(copy, page, page->used_bytes);
            err = write_page_bytes(dst, copy, true, slot->cache_pgnum, D);
            page_buffer_free(copy);
        }
    }
    if (err) return err;
    page_buffer_free(slot->compressed);
    slot->compressed = nullptr;
    if (take) {
        *take = slot->cache_dbps;
        slot->cache_dbps = nullptr;
    }
    slot->cache_dirty = 0;
    return 0;
}

int db2_flush_all_cache(datastore_info *dst) {
    return db_cache_flush(dst->write_cache, flush_cache_entry);
}

void db2_shrink_cache(datastore_info *dst) {
    if (dst->hdr.flags & kDSReadOnly) return;
    db2_lock_datastore(dst);
    for (;;) {
        bool more = false;
        if (db_cache_shrink_one(dst->write_cache, flush_cache_entry, &more) != 0 || !more) break;
        // Let waiting readers in between two entries.
        int err = dst->rwlock.unlock();
        err |= dst->rwlock.lock_shared();
        err |= dst->rwlock.unlock_shared();
        err |= dst->rwlock.lock();
        if (err) sdb2_die(dst, "Multiple threads entering in sdb!", __FILE__, __LINE__);
    }
    db2_unlock_datastore(dst);
}
