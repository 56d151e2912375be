// Crash-safe commit of a version-2 store: the first change marks the shadow dirty on disk, the
// flush writes every cached page, the commit steps move the shadow through copy pending (0x201)
// or shadow ahead (0x401) and copy the dirty chunks into the master. The journal "store.updates"
// keeps the chunks a fast commit left out of the master; closed stores are moved to a recorded
// index state before they are opened.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/KIErrors.h"
#include "base/KILog.h"
#include "base/UniqueFd.h"
#include "common/files/copyFile.h"
#include "common/files/fd_obj.h"
#include "common/streams/StoreStream.h"
#include "store/datastore/DBInterface.h"
#include "store/datastore/SDB2.h"

namespace {

constexpr const char *kJournalName = "store.updates";

// These helpers replace the state bits 0x1, 0x200 and 0x400 as a group and leave the other flags
// alone, so two states cannot mix: flags_pending(0x401) gives 0x201 and flags_dirty(0x201) gives
// 0.
uint32_t flags_dirty(uint32_t f) { return f & ~0x601u; }
uint32_t flags_clean(uint32_t f) { return (f & ~0x601u) | 0x1; }
uint32_t flags_ahead(uint32_t f) { return (f & ~0x601u) | 0x401; }
uint32_t flags_pending(uint32_t f) { return (f & ~0x601u) | 0x201; }

// Writes every cached page, the map and each table's waiting page into the shadow.
int write_everything(datastore_info *dst, bool forget_string_pages) REQUIRES(dst->rwlock) {
    if (db2_flush_all_cache(dst) != 0) return 1;
    if (map_write(dst) != 0) return 2;
    if (write_string_table_dirty_pages(dst, forget_string_pages) != 0) return 3;
    return 0;
}

}  // namespace

// The caller must hold the store lock; db2_dirty_datastore is the variant that takes it. A store
// already dirty returns 0 at once, so the header write and sync are not repeated for each change.
// A store that is read-only or has a write error returns 1.
int dirty_datastore_locked(datastore_info *dst) {
    if (dst->hdr.flags & (kDSWriteError | kDSReadOnly)) return 1;
    if (!(dst->hdr.flags & kDSClean)) return 0;
    // The callback runs while the store is still clean in memory and on disk, so a refusal here
    // leaves nothing to undo.
    if (dst->dirty_callback && dst->dirty_callback() != 0) return kDBInvalid;
    dst->hdr.flags &= ~0x601u;
    errno = 0;
    if (write_header(dst, dst->shadow) != 0) {
        kiLogError(LOG_SDB, "%s : db2_dirty_datastore: ERR: Can't write DST header (%s)\n",
                   dst->hdr.path, std::strerror(errno));
        dst->hdr.flags |= kDSWriteError;
        return ki::errno_or(kDBInvalid);
    }
    // This sync has to finish before any page changes. Without it a crash could leave altered
    // pages in the shadow beneath a header that still says clean.
    if (fd_sync(dst->shadow, true) != 0) return ki::errno_or(kDBInvalid);
    return 0;
}

int db2_dirty_datastore(datastore_info *dst) {
    db2_lock_datastore(dst);
    const int r = dirty_datastore_locked(dst);
    db2_unlock_datastore(dst);
    return r;
}

// Both tests are needed: a store whose header is marked dirty but whose cached pages have all been
// written reports false.
bool db2_is_dirty(datastore_info *dst) {
    if (dst->hdr.flags & kDSClean) return false;
    return db_cache_is_dirty(dst->write_cache);
}

// Writes the page map to its place in the shadow if bit 0 of its flags says it changed. The bit is
// cleared first so that the image on disk does not carry it, and is set again if the write fails.
int map_write(datastore_info *dst) {
    PageMap *m = dst->dbm;
    if (!(m->flags & 1)) return 0;
    // Listing the map's range as a dirty chunk is what makes sync_dirty_chunks carry it to the
    // master.
    if (int err = add_dirty_chunk(dst, dst->hdr.map_offset >> kPageShift, dst->hdr.map_size))
        return err;
    m->flags &= ~1u;
    const uint32_t savedCursor = m->cursor;
    m->cursor = 0;
    // Unused map bytes are zero on disk.
    const size_t used = kMapHeaderSize + static_cast<size_t>(m->count) * sizeof(MapEntry);
    if (used < m->size) std::memset(reinterpret_cast<uint8_t *>(m) + used, 0, m->size - used);
    PageMap *image = m;
    std::unique_ptr<uint8_t[]> swapped;
    if (store_swapped(dst)) {
        // The conversion works on a copy because the map in memory must stay in host order; the
        // loop bound comes from the unswapped original.
        swapped.reset(new uint8_t[m->size]);
        std::memcpy(swapped.get(), m, m->size);
        auto *sm = reinterpret_cast<PageMap *>(swapped.get());
        for (uint32_t i = 0; i < m->count; ++i) {
            MapEntry e = sm->entries[i];
            e.max_oid = __builtin_bswap64(e.max_oid);
            e.pgnum = __builtin_bswap32(e.pgnum);
            e.type_size = __builtin_bswap32(e.type_size);
            sm->entries[i] = e;
        }
        uint32_t *w = reinterpret_cast<uint32_t *>(sm);
        for (int i = 0; i < 5; ++i) w[i] = __builtin_bswap32(w[i]);
        image = sm;
    }
    errno = 0;
    const ssize_t n = sdb_pwrite(dst->shadow, image, m->size, dst->hdr.map_offset);
    m->cursor = savedCursor;
    if (n != static_cast<ssize_t>(m->size)) {
        dst->hdr.flags |= kDSWriteError;
        m->flags |= 1;
        return ki::errno_or(kDBInvalid);
    }
    return 0;
}

// First step of the staged commit; db2_commit_sync_datastore, db2_shadow_datastore,
// db2_commit_shadow_datastore and db2_commit_shadow_complete_datastore carry it on, while
// db2_sync_datastore does the work in one call. did_write may be null; it becomes 1 once there is
// something to commit.
int db2_flush_datastore(datastore_info *dst, int *did_write) REQUIRES(dst->rwlock) {
    if (did_write) *did_write = 0;
    if (dst->hdr.flags & kDSReadOnly) return kDBReadOnly;
    if (dst->hdr.flags & kDSWriteError) {
        kiLogError(LOG_SDB,
                   "%s : db2_sync_datastore: !WARNING! prior write-errors invalidate sync.\n",
                   dst->hdr.path);
        return kDBInvalid;
    }
    if (db2_flush_all_cache(dst) != 0) {
        kiLogError(LOG_SDB, "%s : db2_sync_datastore: !WARNING! write-errors flushing cache.\n",
                   dst->hdr.path);
        return kDBInvalid;
    }
    // Read before map_write, which clears the bit; read afterwards, a rewritten map in a clean
    // store would look like no work at all.
    const bool mapDirty = dst->dbm->flags & 1;
    if (map_write(dst) != 0) {
        kiLogError(LOG_SDB, "%s : db2_sync_datastore: !WARNING! write-errors writing map.\n",
                   dst->hdr.path);
        return kDBInvalid;
    }
    if (write_string_table_dirty_pages(dst, true) != 0) return kDBInvalid;
    if ((dst->hdr.flags & kDSClean) && !mapDirty) return 0;
    if (did_write) *did_write = 1;
    // The shadow's header must describe what was just written (object count, map size, string
    // roots): a state recorded before the next header write makes recovery trust these bytes.
    if (!(dst->hdr.flags & kDSClean) && write_header(dst, dst->shadow) != 0) {
        kiLogError(LOG_SDB, "%s : db2_sync_datastore: ERR: Can't write DST header (%s)\n",
                   dst->hdr.path, std::strerror(errno));
        dst->hdr.flags |= kDSWriteError;
        return kDBInvalid;
    }
    if (fd_sync(dst->shadow, false) != 0) return ki::errno_or(kDBInvalid);
    return 0;
}

// Records in the shadow that its contents are complete. With keep the shadow is marked ahead (0
// becomes 0x401) and the master may lag; without it the shadow is marked copy pending (0 becomes
// 0x201) and the chunks are to be copied next.
int db2_commit_sync_datastore(datastore_info *dst, bool keep) {
    if (!(dst->hdr.flags & kDSWriteError))
        dst->hdr.flags = keep ? (dst->hdr.flags | 0x401) : flags_pending(dst->hdr.flags);
    if (write_header(dst, dst->shadow) != 0) {
        kiLogError(LOG_SDB, "%s : db2_sync_datastore: ERR: Can't write DST header (%s)\n",
                   dst->hdr.path, std::strerror(errno));
        dst->hdr.flags |= kDSWriteError;
        return kDBInvalid;
    }
    // The state must be written out before the master is touched, because an interrupted copy is
    // repaired by what the shadow's header says.
    if (fd_sync(dst->shadow, false) != 0) return ki::errno_or(kDBInvalid);
    return 0;
}

// Copies the listed chunks from shadow to master, then trims the master to the shadow's length.
// The list is emptied only when each chunk was copied or skipped; after a failed copy it stays
// whole, so a retry starts from the first chunk. Syncing the master is left to the callers.
int sync_dirty_chunks(datastore_info *dst) {
    bool ok = false;
    const uint64_t shadowEnd = file_length(dst->shadow, &ok);
    if (!ok) {
        kiLogError(LOG_SDB, "sync_dirty_chunks: ERR: Can't determine the shadow file size! (%s)\n",
                   dst->hdr.path);
        return kDBInvalid;
    }
    const uint32_t num = dst->num_chunks;
    uint8_t *buf = nullptr;
    size_t bufSize = 0;
    uint32_t done = 0;
    int readErr = 0, writeErr = 0;
    errno = 0;
    for (; done < num; ++done) {
        const db_dirty_chunk &c = dst->dirty_chunks[done];
        const uint64_t off = static_cast<uint64_t>(c.pgnum) << kPageShift;
        if (off >= shadowEnd) continue;
        uint64_t len = c.size;
        // The length is cut at the shadow's end and rounded up to 4096. With an end at 20000, a
        // 65536-byte chunk at 8192 has 11808 bytes, rounded to 12288; the read returns 11808 and
        // the last 480 are zeroed. A master that then ends at 20480 is cut back to 20000 below.
        if (off + len > shadowEnd) len = shadowEnd - off;
        len = (len + 4095) & ~uint64_t{4095};
        if (len > bufSize) {
            auto *grown = static_cast<uint8_t *>(std::realloc(buf, len));
            if (!grown) {
                std::free(buf);
                return kDBNoMemory;
            }
            buf = grown;
            bufSize = len;
        }
        const ssize_t got = fd_pread(dst->shadow, buf, len, static_cast<off_t>(off));
        if (got < 0) {
            readErr = ki::errno_or(kDBInvalid);
            kiLogError(LOG_SDB, "sync_dirty_chunks: ERR:%d (%s)\n", readErr, dst->hdr.path);
            break;
        }
        if (static_cast<uint64_t>(got) < len) std::memset(buf + got, 0, len - got);
        KI_ASSERT((off & ((1 << 12) - 1)) == 0);
        KI_ASSERT((len & ((1 << 12) - 1)) == 0);
        if (sdb_pwrite(dst->master, buf, len, static_cast<off_t>(off)) !=
            static_cast<ssize_t>(len)) {
            writeErr = ki::errno_or(kDBInvalid);
            break;
        }
    }
    std::free(buf);
    KI_ASSERT(num == dst->num_chunks, "num_chunks == dst->num_chunks");
    if (done == num) {
        dst->num_chunks = 0;
        const uint64_t masterLen = file_length(dst->master, &ok);
        if (!ok) {
            kiLogError(LOG_SDB,
                       "sync_dirty_chunks: ERR: Can't determine the master file size! (%s)\n",
                       dst->hdr.path);
            return kDBInvalid;
        }
        if (masterLen > shadowEnd && fd_truncate(dst->master, static_cast<off_t>(shadowEnd)) != 0) {
            kiLogInfo(LOG_SDB, "sync_dirty_chunks: ERR: Failed to truncate master fd to %lld\n",
                      static_cast<long long>(shadowEnd));
            return ki::errno_or(kDBInvalid);
        }
        return 0;
    }
    const int result = writeErr ? writeErr : readErr ? readErr : kDBInvalid;
    kiLogError(LOG_SDB, "sync_dirty_chunks: ERR:%d count:%d expected %d! (%s)\n", result, done, num,
               dst->hdr.path);
    return result;
}

int db2_shadow_datastore(datastore_info *dst) REQUIRES(dst->rwlock) {
    const int err = sync_dirty_chunks(dst);
    if (err == 0) {
        if (fd_sync(dst->master, false) != 0) return ki::errno_or(kDBInvalid);
        return 0;
    }
    kiLogError(LOG_SDB, "sync_dirty_chunks: ERR:%d (%s)\n", err, dst->hdr.path);
    // A full disk does not mark the store as failed: the copy does not alter the shadow and the
    // chunk list is kept, so it can be tried again once there is space.
    if (err != kDBNoSpace) dst->hdr.flags |= kDSWriteError;
    return err;
}

namespace {
// Writes the header block to one file and syncs it (not a full flush); the error, if any.
int commit_header(datastore_info *dst, fd_ptr *file, const char *what) {
    int result = 0;
    errno = 0;
    if (write_header(dst, file) != 0) {
        result = ki::errno_or(kDBInvalid);
        kiLogError(LOG_SDB, "%s : ERR: Can't write DST %s (2: %d)\n", dst->hdr.path, what, result);
        dst->hdr.flags |= kDSWriteError;
    }
    if (fd_sync(file, false) != 0 && !result) result = ki::errno_or(kDBInvalid);
    return result;
}
}  // namespace

// Runs after the chunks are in the master: 0x201 becomes 0x1 and is written to the master alone.
// The shadow still says pending on disk, so a crash here just repeats the copy.
int db2_commit_shadow_datastore(datastore_info *dst) {
    dst->hdr.flags = (dst->hdr.flags & ~0x201u) | 0x1;
    return commit_header(dst, dst->master, "master header");
}

// Last step, once the master has its clean header. Done earlier, it would take away the mark that
// makes the next open repair a half-copied master.
int db2_commit_shadow_complete_datastore(datastore_info *dst) {
    dst->hdr.flags &= ~0x200u;
    return commit_header(dst, dst->shadow, "header");
}

// Does the whole commit under the store lock. Each return after locking goes through done, which
// unlocks. The steps must keep their order: pages, pending shadow header, chunks, clean master
// header, clean shadow header.
int db2_sync_datastore(datastore_info *dst, bool full_sync) {
    if (dst->hdr.flags & kDSReadOnly) return 0;
    db2_lock_datastore(dst);
    auto done = [&](int r) RELEASE(dst->mutex) RELEASE_GENERIC(dst->rwlock) {
        db2_unlock_datastore(dst);
        return r;
    };
    if (dst->hdr.flags & kDSWriteError) {
        kiLogError(LOG_SDB,
                   "%s : db2_sync_datastore: !WARNING! prior write-errors invalidate sync.\n",
                   dst->hdr.path);
        return done(kDBInvalid);
    }
    if (write_everything(dst, false) != 0) {
        kiLogError(LOG_SDB,
                   "%s : db2_sync_datastore: !WARNING! write-errors flushing cache/writing map.\n",
                   dst->hdr.path);
        return done(kDBInvalid);
    }
    if (dst->hdr.flags & kDSClean) return done(0);
    // The shadow is committed as "copy pending" (0x201) until the master has every chunk and a
    // clean header: an interruption or a failed copy leaves a state the next open repairs by
    // copying the shadow onto the master, never a clean shadow beside a lagging master.
    if (!(dst->hdr.flags & kDSWriteError)) dst->hdr.flags = flags_pending(dst->hdr.flags);
    // The first sync puts the pages down before the header that vouches for them, and the second
    // puts the header down before the master is changed.
    if (fd_sync(dst->shadow, full_sync) != 0 || write_header(dst, dst->shadow) != 0 ||
        fd_sync(dst->shadow, full_sync) != 0) {
        kiLogError(LOG_SDB, "%s : db2_sync_datastore: ERR: Can't write DST header (%s)\n",
                   dst->hdr.path, std::strerror(errno));
        dst->hdr.flags |= kDSWriteError;
        return done(kDBInvalid);
    }
    // A failure from here on is reported, not hidden; the shadow stays usable.
    const int err = sync_dirty_chunks(dst);
    if (err) {
        if (err != kDBNoSpace) dst->hdr.flags |= kDSWriteError;
        return done(err);
    }
    dst->hdr.flags = (dst->hdr.flags & ~0x201u) | 0x1;
    if (fd_sync(dst->master, full_sync) != 0 || write_header(dst, dst->master) != 0 ||
        fd_sync(dst->master, full_sync) != 0) {
        kiLogError(LOG_SDB, "%s : ERR: Can't write DST header (2: %s)\n", dst->hdr.path,
                   std::strerror(errno));
        // The pending bit was cleared in memory above but the shadow on disk still has it, so it
        // is put back to agree.
        dst->hdr.flags |= kDSWriteError | kDSCopyPending;
        return done(ki::errno_or(kDBInvalid));
    }
    if (int e = commit_header(dst, dst->shadow, "header")) return done(e);
    return done(0);
}

// Hands out the store's own array, not a copy, so the pointer holds only while the list is neither
// changed nor freed. Pages and map must be flushed first, or the list would not cover changes
// still in memory.
int db2_get_dirty_chunks(datastore_info *dst, db_dirty_chunk **chunks, uint32_t *count,
                         uint32_t *capacity, bool make_read_only) REQUIRES_SHARED(dst->rwlock) {
    KI_ASSERT(!db_cache_is_dirty(dst->write_cache),
              "dst->write_cache->cache_entries->cache_dirty == 0");
    // A string table may hold a dirty page again here: an item update names a new field without
    // the store's write lock, beside the flush that wrote the tables. The objects that use the
    // name are written after this, so the page is the next sync's.
    KI_ASSERT((dst->dbm->flags & 0x0001) == 0, "(dst->dbm->flags& 0x0001) == 0");
    *chunks = dst->dirty_chunks;
    *count = dst->num_chunks;
    *capacity = dst->max_chunks;
    // From here dirty_datastore_locked returns 1 and db2_flush_datastore returns kDBReadOnly, so
    // they refuse changes that the handed-out list would miss.
    if (make_read_only) dst->hdr.flags |= kDSReadOnly;
    return 0;
}

// Adopts the array without copying it, so the caller must not free it afterwards. An existing list
// would be lost, hence the assertion.
int db2_set_dirty_chunks(datastore_info *dst, db_dirty_chunk *chunks, uint32_t count,
                         uint32_t capacity) REQUIRES(dst->rwlock) {
    KI_ASSERT(dst->dirty_chunks == nullptr, "dst->dirty_chunks == 0");
    dst->dirty_chunks = chunks;
    dst->num_chunks = count;
    dst->max_chunks = capacity;
    return 0;
}

// Writes the journal as variable-length integers: version 1, count, capacity, then for each chunk
// the distance from the previous page number and the size, with 65536 stored as 0. Chunks {16,
// 65536} and {40, 4096} with capacity 64 become 1, 2, 64, 16, 0, 24, 4096.
int db_store_dirty_chunk_info(datastore_info *dst, int dirfd, bool clear, bool make_read_only)
    REQUIRES_SHARED(dst->rwlock) {
    if (!dst) return 0;
    const UniqueFd fd(openat(dirfd, kJournalName, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600));
    if (!fd) return errno;
    store_stream_t stream;
    int result = 0;
    if (!store_stream_init_fd(&stream, fd.get(), 0, true)) {
        result = stream.error ? stream.error : kDBInvalid;
    } else {
        db_dirty_chunk *chunks = nullptr;
        uint32_t count = 0, capacity = 0;
        if (!clear) (void)db2_get_dirty_chunks(dst, &chunks, &count, &capacity, make_read_only);
        store_stream_write_vint32(&stream, 1);
        store_stream_write_vint32(&stream, count);
        store_stream_write_vint32(&stream, capacity);
        uint32_t prev = 0;
        for (uint32_t i = 0; i < count; ++i) {
            // The distances are unsigned, so the list must be sorted and free of duplicates; the
            // reader rejects a zero distance after the first chunk.
            if (i > 0)
                KI_ASSERT(chunks[i].pgnum > chunks[i - 1].pgnum,
                          "dirty_chunks[i].pgnum > dirty_chunks[i-1].pgnum");
            store_stream_write_vint32(&stream, chunks[i].pgnum - prev);
            store_stream_write_vint32(&stream, chunks[i].size == 65536 ? 0 : chunks[i].size);
            prev = chunks[i].pgnum;
        }
        result = store_stream_flush(&stream, true);
        // A partly written journal is emptied, so that a shortened list is not later taken for the
        // whole one.
        if (result && ftruncate(fd.get(), 0) != 0) result = ki::errno_or(result);
        store_stream_destroy(&stream);
    }
    if (result) kiLogError(LOG_STORE, "Error storing dirty sdb pages: %d", result);
    return result;
}

// Reads the journal back and checks it on the way. On success info owns the calloc'ed array; if
// the contents are rejected, info is reset to an empty list and the result is nonzero.
int db_restore_dirty_chunk_info(int dirfd, db_dirty_chunk_info *info) {
    KI_ASSERT(!info->dirty_chunks, "!info->dirty_chunks");
    const UniqueFd fd(openat(dirfd, kJournalName, O_RDONLY | O_NOFOLLOW));
    if (!fd) return errno;
    store_stream_t stream;
    int result = 0;
    if (!store_stream_init_fd(&stream, fd.get(), 0, false)) {
        result = stream.error ? stream.error : -1;
    } else {
        const uint32_t version = store_stream_read_vint32(&stream);
        if (version != 1) {
            result = stream.error ? stream.error : -1;
        } else {
            info->num_chunks = store_stream_read_vint32(&stream);
            info->max_chunks = store_stream_read_vint32(&stream);
            if (stream.error) {
                result = stream.error;
            } else if (info->num_chunks > info->max_chunks) {
                result = stream.error ? stream.error : -1;
                kiLogError(LOG_STORE, "err:%d num_chunks:%d > max_chunks:%d", result,
                           info->num_chunks, info->max_chunks);
            } else if (info->max_chunks > (1u << 24)) {
                result = -1;  // larger than any list a store keeps: a damaged journal
            } else {
                // The array is sized by capacity, not count, to match the max_chunks reported with
                // it. Asking for at least one element avoids calloc(0), which may return null and
                // look like exhausted memory.
                auto *chunks = static_cast<db_dirty_chunk *>(
                    std::calloc(info->max_chunks ? info->max_chunks : 1, sizeof(db_dirty_chunk)));
                if (!chunks) {
                    result = kDBNoMemory;
                } else {
                    // The sum is 64 bits wide so that the range check sees an overflow: 0xFFFFFFF0
                    // plus 0x20 gives 0x100000010 and is rejected, where 32 bits would wrap to
                    // 0x10. The first chunk may have distance zero, which is page 0.
                    uint64_t page = 0;
                    for (uint32_t i = 0; i < info->num_chunks; ++i) {
                        const uint32_t delta = store_stream_read_vint32(&stream);
                        const uint32_t size = store_stream_read_vint32(&stream);
                        page += delta;
                        // Each chunk lies after the one before it, within 32-bit page numbers.
                        if (stream.error || (i > 0 && delta == 0) || page > 0xFFFFFFFFull) {
                            result = stream.error ? stream.error : -1;
                            break;
                        }
                        chunks[i] = {static_cast<uint32_t>(page), size == 0 ? 65536u : size};
                    }
                    if (result)
                        std::free(chunks);
                    else
                        info->dirty_chunks = chunks;
                }
            }
        }
        store_stream_destroy(&stream);
    }
    if (result) {
        kiLogWarning(LOG_STORE, "Restore error: %d, recovering from shadow", result);
        info->dirty_chunks = nullptr;
        info->num_chunks = info->max_chunks = 0;
    }
    return result;
}

// Edits the flags of a store file in place: reads the header block, passes the flags to fn in host
// order and writes the block back if fn changed them. The other header bytes go back as read.
int update_db_header(int dirfd, const char *file_name,
                     const std::function<uint32_t(uint32_t)> &fn) {
    fd_ptr *f = fd_create(dirfd, file_name, O_RDWR);
    int result = 0;
    if (!f) {
        result = ki::errno_or(-1);
    } else {
        alignas(16) uint8_t block[kHeaderBlockSize];
        errno = 0;
        if (fd_pread(f, block, kHeaderBlockSize, 0) != static_cast<ssize_t>(kHeaderBlockSize)) {
            result = ki::errno_or(-1);
        } else {
            DBHeader h;
            std::memcpy(&h, block, sizeof h);
            const bool swapped = h.signature == kSDB2SignatureSwapped;
            uint32_t flags = swapped ? __builtin_bswap32(h.flags) : h.flags;
            flags &= ~(kDSSwapped | 0x80000000u);
            const uint32_t updated = fn(flags);
            if (updated != flags) {
                const uint32_t stored = swapped ? __builtin_bswap32(updated) : updated;
                std::memcpy(block + 4, &stored, 4);
                errno = 0;
                if (sdb_pwrite(f, block, kHeaderBlockSize, 0) !=
                    static_cast<ssize_t>(kHeaderBlockSize))
                    result = ki::errno_or(-1);
            }
        }
        fd_release(f);
    }
    if (result) kiLogError(LOG_SDB, "update_db_header failed err:%d", result);
    return result;
}

// Brings a closed store's two files to a settled state. new_state stays 0 on failure and also when
// the state needs no action, so the result must be checked to tell them apart.
int db2_update_datastore_state(int dirfd, const char *name, uint8_t state, uint8_t *new_state) {
    char shadowName[1024];
    build_shadow_name(name, shadowName);
    if (new_state) *new_state = 0;
    int err = 0;
    uint8_t next = 0;
    auto copy = [&](const char *from, const char *to) {
        errno = 0;
        if (!copyFile(dirfd, from, dirfd, to, nullptr)) return ki::errno_or(-1);
        // The copy must reach the disk before the header that declares it clean.
        fd_ptr *f = fd_create(dirfd, to, O_RDWR);
        if (!f) return ki::errno_or(-1);
        const int r = fd_sync(f, true) == 0 ? 0 : ki::errno_or(-1);
        fd_release(f);
        return r;
    };
    switch (state) {
        case kIndexStateDirty:
            // The shadow may hold unfinished changes, so the master is copied over it. Marking it
            // dirty first keeps a crash during the copy from leaving a shadow that looks complete.
            // The copy brings in the master's header, whose state is then set to clean.
            err = update_db_header(dirfd, shadowName, flags_dirty);
            if (!err) err = copy(name, shadowName);
            if (!err) err = update_db_header(dirfd, shadowName, flags_clean);
            next = 4;
            break;
        case kIndexStateFastFlush:
            err = update_db_header(dirfd, shadowName, flags_ahead);
            next = 2;
            break;
        case kIndexStateNeedsShadow:
            // Here the shadow is the good file. Marked copy pending first, it lets an interrupted
            // copy be repeated, and it turns clean only after the copy is synced.
            err = update_db_header(dirfd, shadowName, flags_pending);
            if (!err) err = copy(shadowName, name);
            if (!err) err = update_db_header(dirfd, shadowName, flags_clean);
            next = 4;
            break;
        case kIndexStateClean:
            err = update_db_header(dirfd, shadowName, flags_clean);
            next = 4;
            break;
        default:
            return 0;
    }
    if (err) {
        kiLogError(LOG_SDB, "update state (%d) failed err:%d", state, err);
        return err;
    }
    if (new_state) *new_state = next;
    return 0;
}
