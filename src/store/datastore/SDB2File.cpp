// The version-2 datastore's file pair and header: create, open with its recovery decisions,
// check, whole-file copy between master and shadow, delete, size, release, locks, fatal path.
// Open and check read both headers; a file carrying 0x10 or 0x20 is never used.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/KIErrors.h"
#include "base/KILog.h"
#include "common/files/QVFileUtil.h"
#include "common/files/fd_obj.h"
#include "store/datastore/DBInterface.h"
#include "store/datastore/SDB2.h"

// Non-zero while the machine runs on battery. The index core defines it (KISetPowerState); this
// weak definition serves programs that link the store without the core.
__attribute__((weak)) std::atomic<uint8_t> gKISystemOnBattery{0};

namespace {

// Must stay a multiple of 4096: copy_datastore passes it to aligned_alloc as the size, and the
// padding of a short last read relies on it to stay inside the buffer.
constexpr uint32_t kCopyBlock = 65536;

// Swaps in place and is its own inverse, so it serves both reading and writing. The signature, the
// path and the reserved2 and reserved3 areas are left alone; callers set the signature themselves.
void swap_header(DBHeader *h) {
    h->flags = __builtin_bswap32(h->flags);
    h->reserved0 = __builtin_bswap32(h->reserved0);
    h->page_shift = __builtin_bswap32(h->page_shift);
    h->reserved1 = __builtin_bswap32(h->reserved1);
    h->object_count = __builtin_bswap64(h->object_count);
    h->next_oid = __builtin_bswap64(h->next_oid);
    h->map_offset = __builtin_bswap32(h->map_offset);
    h->map_size = __builtin_bswap32(h->map_size);
    h->default_page_size = __builtin_bswap32(h->default_page_size);
    for (uint32_t &r : h->string_roots) r = __builtin_bswap32(r);
}

// Accepts null so that the fatal path can still print a message when there is no store.
const char *store_path(const datastore_info *dst) { return dst ? dst->hdr.path : ""; }

// Reads the header block of one file; false on a short read.
bool read_header_block(fd_ptr *file, uint8_t *block) {
    return fd_pread(file, block, kHeaderBlockSize, 0) == static_cast<ssize_t>(kHeaderBlockSize);
}

// The access mode is a masked field, not a single bit, so it is compared after applying O_ACCMODE;
// O_RDWR and O_WRONLY both count as writable.
bool file_writable(fd_ptr *file) { return (fd_flags(file) & O_ACCMODE) != O_RDONLY; }

// Walks the page headers of a file that is to be copied; false for anything not a store.
bool validate_datastore(fd_ptr *file) {
    // The checks run from cheap to costly: header, map bounds, pages named by the map and string
    // roots, then a walk over every page header up to the end of the file. Nothing is written, so
    // copy_datastore can call this before it touches the destination.
    uint8_t block[kHeaderBlockSize];
    if (!read_header_block(file, block)) {
        kiLogInfo(LOG_SDB, "sdb: validate_datastore: ERR: invalid datastore header size");
        return false;
    }
    DBHeader hdr;
    if (!header_from_block(block, &hdr)) {
        uint32_t sig;
        std::memcpy(&sig, block, 4);
        kiLogInfo(LOG_SDB, "sdb: validate_datastore: ERR: invalid datastore signature: 0x%x\n",
                  sig);
        return false;
    }
    bool ok = false;
    const uint64_t length = file_length(file, &ok);
    if (!ok) return false;
    // The sum is taken in 64 bits so that a large map_offset plus map_size cannot wrap past the
    // length check. The offset is also where the page walk below begins, directly after the map.
    uint64_t offset = static_cast<uint64_t>(hdr.map_offset) + hdr.map_size;
    // The 1 GiB ceiling bounds the allocation that follows; the lower bound guarantees that a
    // whole map header can be copied out of it.
    if (offset > length || hdr.map_size < kMapHeaderSize || hdr.map_size > (1u << 30)) {
        kiLogInfo(LOG_SDB, "sdb: validate_datastore: ERR: invalid datastore header size");
        return false;
    }
    // Every page the map and the string tables name must lie inside the file: a truncated file
    // is not a source to copy from.
    {
        std::vector<uint8_t> map(hdr.map_size);
        if (fd_pread(file, map.data(), map.size(), hdr.map_offset) !=
            static_cast<ssize_t>(map.size()))
            return false;
        PageMap mh;
        std::memcpy(&mh, map.data(), sizeof mh);
        const bool swapped = hdr.flags & kDSSwapped;
        const uint32_t count = swapped ? __builtin_bswap32(mh.count) : mh.count;
        // Checked before the loop, since the loop indexes the buffer by count alone. The
        // multiplication is done in 64 bits, so a huge count fails here and does not wrap to a
        // small one.
        if (static_cast<uint64_t>(count) * 16 + kMapHeaderSize > hdr.map_size) return false;
        for (uint32_t i = 0; i < count; ++i) {
            MapEntry e;
            std::memcpy(&e, map.data() + kMapHeaderSize + 16ull * i, sizeof e);
            const uint32_t pg = swapped ? __builtin_bswap32(e.pgnum) : e.pgnum;
            const uint32_t ts = swapped ? __builtin_bswap32(e.type_size) : e.type_size;
            // The low 28 bits of type_size are the stored size and the top four bits are masked
            // off. Shifting the page number as a 64-bit value keeps pages beyond 4 GiB from
            // wrapping.
            if ((static_cast<uint64_t>(pg) << kPageShift) + (ts & 0x0FFFFFFF) > length) {
                kiLogInfo(
                    LOG_SDB, "sdb: validate_datastore: ERR: invalid page @ 0x%llx (sig: 0x%x)\n",
                    static_cast<unsigned long long>(static_cast<uint64_t>(pg) << kPageShift), 0u);
                return false;
            }
        }
        // The roots were already brought to native order by header_from_block, unlike the raw map
        // entries above, so they are not swapped again.
        for (uint32_t root : hdr.string_roots)
            if ((static_cast<uint64_t>(root) << kPageShift) + kDefaultPageSize > length)
                return false;
    }
    while (offset < length) {
        db_page ph;
        if (fd_pread(file, &ph, sizeof ph, static_cast<off_t>(offset)) !=
            static_cast<ssize_t>(sizeof ph)) {
            kiLogInfo(LOG_SDB,
                      "sdb: validate_datastore: ERR: failed to read %d bytes at offset 0x%llx\n",
                      static_cast<int>(sizeof ph), static_cast<unsigned long long>(offset));
            return false;
        }
        // Byte order is decided for each page from its own signature, not from the file header.
        const bool swapped = ph.signature == __builtin_bswap32(kPageSignature);
        if (ph.signature != kPageSignature && !swapped) {
            kiLogInfo(LOG_SDB, "sdb: validate_datastore: ERR: invalid page @ 0x%llx (sig: 0x%x)\n",
                      static_cast<unsigned long long>(offset), ph.signature);
            return false;
        }
        // For a compressible page the distance to the next header is disk_size, the space it takes
        // in the file; for other pages it is size. Stepping by the wrong one would land in the
        // middle of page data and fail the signature test.
        uint32_t flags = swapped ? __builtin_bswap32(ph.flags) : ph.flags;
        uint32_t size = swapped ? __builtin_bswap32(ph.size) : ph.size;
        if (flags & kPageCompressible)
            size = swapped ? __builtin_bswap32(ph.disk_size) : ph.disk_size;
        // A stored size of 0, or one off the 4096 grid, would stall or derail the walk.
        if (size == 0 || (size & 4095) != 0 || offset + size > length) {
            kiLogInfo(LOG_SDB, "sdb: validate_datastore: ERR: invalid page @ 0x%llx (sig: 0x%x)\n",
                      static_cast<unsigned long long>(offset), ph.signature);
            return false;
        }
        offset += size;
    }
    return true;
}

// Returns null when memory runs out. The header is plain data and is zeroed as a whole, so
// reserved fields and unused path bytes start as zeros.
datastore_info *new_store() {
    auto *dst = new (std::nothrow) datastore_info();
    if (dst) std::memset(&dst->hdr, 0, sizeof dst->hdr);
    return dst;
}

// Frees a store that never became usable; the files stay as they are. No other thread has seen
// it, and it is freed without its locks: not checked.
void free_store(datastore_info *dst) NO_THREAD_SAFETY_ANALYSIS {
    // Copes with a store at any stage of construction: each member is either null or owned, so the
    // create and open paths can call it after any failed step.
    if (!dst) return;
    std::free(dst->dbm);
    dst->dbm = nullptr;
    cleanup_string_tables(dst);
    if (dst->write_cache) db_cache_dealloc(dst->write_cache);
    dst->write_cache = nullptr;
    // Each handle holds a reference, also a shadow that is the master retained.
    if (dst->shadow) fd_release(dst->shadow);
    if (dst->master) fd_release(dst->master);
    std::free(dst->dirty_chunks);
    delete dst;
}

// out must hold at least 256 bytes: up to 255 of path and a terminating zero. A 300-byte path is
// cut to 255. If the directory cannot be resolved, the path is built relative to ".".
void make_store_path(int dirfd, const char *name, char *out) {
    char dir[kRealPathSize];
    if (!faccurate_realpath(dirfd, dir)) std::strcpy(dir, ".");
    std::string path = dir;
    if (path != "/") path += "/";
    path += name;
    // The header keeps the first 255 bytes.
    const size_t n = std::min<size_t>(path.size(), 255);
    std::memcpy(out, path.data(), n);
    out[n] = 0;
}

// An interrupted copy leaves flag 0x20 on its destination only; when the other file is the
// complete source such a copy started from, the flags are adjusted so that the copy is made
// again (a master being rewritten from a copy-pending shadow, or a shadow being rewritten from
// a committed master). False when neither file can be trusted.
bool usable_after_interrupted_copy(uint32_t *sf, uint32_t *mf) {
    // Works on the caller's copies of the flags; the headers on disk do not change here. A file
    // whose creation did not finish rules out the pair, whatever the other file says.
    if ((*sf | *mf) & kDSCreating) return false;
    const bool sRewriting = *sf & kDSRewriting, mRewriting = *mf & kDSRewriting;
    if (sRewriting && mRewriting) return false;
    // Example: the master has the rewriting flag and the shadow has copy-pending. The flag is
    // dropped from the master's copy, and open then takes the copy-pending branch and writes the
    // master afresh from the shadow.
    if (mRewriting) {
        if (!(*sf & kDSCopyPending)) return false;
        *mf &= ~kDSRewriting;
    }
    // Example: the shadow has the rewriting flag and the master is clean. Zeroed shadow flags are
    // neither pending nor clean, so open goes to the branch that copies the master over the
    // shadow.
    if (sRewriting) {
        if (!(*mf & (kDSClean | kDSCopyPending))) return false;
        *sf = 0;  // the shadow is half-written: it is rebuilt from the master
    }
    return true;
}

}  // namespace

// Puts a dot before the last path component: for "dir/store" dirLen is 4 and the result is
// "dir/.store"; a bare "store" becomes ".store". out must hold 1024 bytes.
void build_shadow_name(const char *name, char *out) {
    const char *slash = std::strrchr(name, '/');
    const size_t dirLen = slash ? static_cast<size_t>(slash - name) + 1 : 0;
    std::snprintf(out, 1024, "%.*s.%s", static_cast<int>(dirLen), name, name + dirLen);
}

// Returns the header in native byte order with the native signature, so callers never deal with
// swapped fields. On false, hdr holds raw bytes that must not be used.
bool header_from_block(const uint8_t *block, DBHeader *hdr) {
    std::memcpy(hdr, block, sizeof *hdr);
    bool swapped = false;
    if (hdr->signature == kSDB2SignatureSwapped) {
        swap_header(hdr);
        hdr->signature = kSDB2Signature;
        swapped = true;
    } else if (hdr->signature != kSDB2Signature) {
        return false;
    }
    // The swapped flag describes how the file was read and is never taken from disk: it is cleared
    // first and then set only from the signature.
    hdr->flags &= ~(kDSSwapped | 0x80000000u);
    if (swapped) hdr->flags |= kDSSwapped;
    return true;
}

// The reverse of header_from_block. It works on a copy, so dst->hdr stays in native order, and it
// strips the in-memory swapped flag before the fields are turned to the file's byte order.
void header_block(const datastore_info *dst, uint8_t *block) {
    std::memset(block, 0, kHeaderBlockSize);  // bytes the format leaves unused are zero
    DBHeader h = dst->hdr;
    h.flags &= ~kDSSwapped;
    h.reserved0 = h.reserved1 = 0;
    std::memset(h.reserved2, 0, sizeof h.reserved2);
    std::memset(h.reserved3, 0, sizeof h.reserved3);
    if (store_swapped(dst)) {
        swap_header(&h);
        h.signature = kSDB2SignatureSwapped;
    }
    std::memcpy(block, &h, sizeof h);
}

// Writes whatever flags dst->hdr holds at the moment, so callers set the state first. It does not
// sync; where the order on disk matters, the caller must follow it with fd_sync.
int write_header(datastore_info *dst, fd_ptr *file) {
    alignas(16) uint8_t block[kHeaderBlockSize];
    header_block(dst, block);
    // A short write need not set errno. Clearing it first keeps a stale value from being reported
    // in place of kDBInvalid.
    errno = 0;
    if (sdb_pwrite(file, block, kHeaderBlockSize, 0) != static_cast<ssize_t>(kHeaderBlockSize))
        return ki::errno_or(kDBInvalid);
    return 0;
}

// Only stores created with the power-aware flag react to the battery. A relaxed load is enough,
// because no other data is published through this variable.
bool store_on_battery(const datastore_info *dst) {
    return (dst->hdr.flags & kDSPowerAware) && gKISystemOnBattery.load(std::memory_order_relaxed);
}

uint32_t store_page_limit(const datastore_info *dst) {
    return store_on_battery(dst) ? kPageLimitOnBattery : kPageLimit;
}

// Does not return. Lock failures end here because going on without the lock would let threads
// change the same map and header at once.
[[noreturn]] void sdb2_die(datastore_info *dst, const char *message, const char *file, int line) {
    if (ki::log_enabled(LOG_SDB, kKILogError))
        kiLogError(LOG_SDB, "%s:%d : %s : %s\n", file, line, store_path(dst), message);
    __message_assert(file, "sdb2_die", static_cast<unsigned>(line), "%s:%d : %s : %s\n", file, line,
                     store_path(dst), message);
}

// The mutex is taken before the rwlock. Code that takes both must keep this order, or two threads
// could each wait for the lock the other holds.
void db2_lock_datastore(datastore_info *dst) {
    db2_lock_datastore_mutex(dst);
    db2_wrlock_datastore(dst);
}

void db2_lock_datastore_mutex(datastore_info *dst) { dst->mutex.lock(); }

// Takes only the rwlock; a caller that also needs the mutex must already hold it.
void db2_wrlock_datastore(datastore_info *dst) {
    if (int err = dst->rwlock.lock()) {
        kiLogDebug(LOG_CI, "Lock failed with error %d\n", err);
        sdb2_die(dst, "Multiple threads entering in sdb!", __FILE__, __LINE__);
    }
}

void db2_unlock_datastore(datastore_info *dst) {
    dst->mutex.unlock();
    if (dst->rwlock.unlock())
        sdb2_die(dst, "Multiple threads in sdb! (leaving)", __FILE__, __LINE__);
}

// Readers take the rwlock alone, not the mutex, so they run side by side and are held off only
// while the exclusive lock is in place.
void db2_rdlock_datastore(datastore_info *dst) {
    if (dst->rwlock.lock_shared())
        sdb2_die(dst, "Multiple threads entering in sdb!", __FILE__, __LINE__);
}

void db2_rdunlock_datastore(datastore_info *dst) {
    if (dst->rwlock.unlock_shared())
        sdb2_die(dst, "Multiple threads in sdb! (leaving)", __FILE__, __LINE__);
}

// This is two steps, not an atomic downgrade: the rwlock is free for a moment in between. The
// mutex is not touched, so a caller that still holds it keeps out writers coming through
// db2_lock_datastore, and must release it itself.
void db2_downgrade_datastore(datastore_info *dst) {
    const int released = dst->rwlock.unlock();
    // Both results are tested after both calls, so the shared lock is attempted even if the unlock
    // reported an error.
    if (const int taken = dst->rwlock.lock_shared(); released || taken)
        sdb2_die(dst, "Multiple threads entering in sdb!", __FILE__, __LINE__);
}

datastore_info *db2_create_datastore(int dirfd, const char *name, int32_t flags, bool full_sync) {
    datastore_info *dst = new_store();
    if (!dst) return nullptr;
    make_store_path(dirfd, name, dst->hdr.path);
    char shadowName[1024];
    build_shadow_name(name, shadowName);

    // O_TRUNC empties an existing store of the same name. If a later step fails, the files stay on
    // disk, since free_store only closes them.
    dst->master = fd_create(dirfd, name, O_RDWR | O_CREAT | O_TRUNC);
    if (dst->master) dst->shadow = fd_create(dirfd, shadowName, O_RDWR | O_CREAT | O_TRUNC);
    if (!dst->master || !dst->shadow) {
        kiLogError(LOG_SDB, "db2_create_datastore: ERR: Can't create file (%s : %s)\n",
                   dst->hdr.path, std::strerror(errno));
        free_store(dst);
        return nullptr;
    }
    (void)fd_zero_fill_on_sync(dst->shadow, true);

    dst->hdr.signature = kSDB2Signature;
    // Only the low 12 bits of the caller's flags are kept. The creating flag goes into both
    // headers written below, so a store whose creation is cut short is refused by open and check.
    dst->hdr.flags = (static_cast<uint32_t>(flags) & 0xFFF) | kDSCreating;
    // These two describe a session, not the store, so a caller cannot set them through the flags.
    dst->hdr.flags &= ~(kDSSwapped | kDSReadOnly);
    // Object ids start at 1, which leaves 0 unused by a new store.
    dst->hdr.next_oid = 1;
    dst->hdr.map_offset = kHeaderBlockSize;
    dst->hdr.default_page_size = kDefaultPageSize;
    dst->hdr.page_shift = kPageShift;

    dst->write_cache = db_cache_alloc(dst, 20);
    db2_lock_datastore(dst);
    // From here on each step runs only if the previous ones succeeded, so every failure ends in
    // the single block that unlocks and frees.
    bool ok = dst->write_cache != nullptr;

    if (ok) {
        dst->dbm = static_cast<PageMap *>(std::calloc(1, kInitialMapSize));
        ok = dst->dbm != nullptr;
    }
    if (ok) {
        dst->dbm->signature = (dst->hdr.flags & kDSMapForm2) ? kMapSignature2 : kMapSignature1;
        dst->dbm->size = kInitialMapSize;
        dst->hdr.map_size = kInitialMapSize;
        // The map itself is written only to the shadow here; the master receives just a header
        // further down. Its range is recorded as a dirty chunk, given as a page number and a byte
        // count.
        ok = add_dirty_chunk(dst, dst->hdr.map_offset >> kPageShift, kInitialMapSize) == 0;
        errno = 0;
        if (ok && sdb_pwrite(dst->shadow, dst->dbm, kInitialMapSize, dst->hdr.map_offset) !=
                      static_cast<ssize_t>(kInitialMapSize)) {
            dst->hdr.flags |= kDSWriteError;
            errno = ki::errno_or(EINVAL);
            kiLogError(LOG_SDB, "%s : ERR: can't init the map! (%s)\n", dst->hdr.path,
                       std::strerror(errno));
            ok = false;
        }
    }
    if (ok && create_string_tables(dst) != 0) {
        kiLogError(LOG_SDB, "%s : ERR: can't init the string table! (%s)\n", dst->hdr.path,
                   std::strerror(errno));
        ok = false;
    }
    if (ok) {
        // The master's header is written and synced before the shadow's. Both still carry the
        // creating flag at this point.
        if (write_header(dst, dst->master) != 0) {
            kiLogError(LOG_SDB, "%s : ERR: Can't write DST header (%s)\n", dst->hdr.path,
                       std::strerror(errno));
            ok = false;
        } else if (fd_sync(dst->master, full_sync) != 0 || write_header(dst, dst->shadow) != 0) {
            kiLogError(LOG_SDB, "%s : ERR: Can't write shadow DST header (%s)\n", dst->hdr.path,
                       std::strerror(errno));
            ok = false;
        }
    }
    if (!ok) {
        db2_unlock_datastore(dst);
        free_store(dst);
        return nullptr;
    }
    // Cleared in memory first, so that a header written from now on no longer marks the store as
    // unfinished. The lock is given up before db2_sync_datastore is called.
    dst->hdr.flags &= ~kDSCreating;
    db2_unlock_datastore(dst);
    (void)db2_sync_datastore(dst, full_sync);
    db_cache_clear_offset_hints(dst->write_cache);
    // The default collector releases memory with std::free, so it suits only blocks that came from
    // malloc or its relatives.
    dst->collector = [](void *p) { std::free(p); };
    return dst;
}

// Builds the store before any other thread can reach it, without its locks: not checked.
datastore_info *db2_get_datastore(int dirfd, const char *name,
                                  int flags) NO_THREAD_SAFETY_ANALYSIS {
    // Open goes through fixed stages: get both handles, read both headers, choose the live header
    // and repair by copying if needed, then load and check the map, and last the string tables.
    // Any failure returns null through the fail helper.
    datastore_info *dst = new_store();
    if (!dst) return nullptr;
    bool readOnly = (flags & 0x8) != 0;
    char shadowName[1024];
    build_shadow_name(name, shadowName);

    auto fail = [&]() -> datastore_info * {
        free_store(dst);
        return nullptr;
    };

    dst->master = fd_create(dirfd, name, readOnly ? O_RDONLY : O_RDWR);
    if (!dst->master) {
        // A request for write access falls back to read-only when the master cannot be opened for
        // writing; readOnly then governs the shadow's open mode and the store's flag as well.
        if (readOnly) return fail();
        dst->master = fd_create(dirfd, name, O_RDONLY);
        if (!dst->master) return fail();
        readOnly = true;
    }
    {
        errno = 0;
        int sflags = readOnly ? O_RDONLY : O_RDWR;
        if ((flags & 0x20) && !readOnly) sflags |= O_CREAT;
        dst->shadow = fd_create(dirfd, shadowName, sflags);
        if (!dst->shadow) {
            // Only a missing shadow can be made up for. Any other error, such as denied access,
            // means that a shadow may exist whose state is unknown, so the open is refused.
            if (errno != ENOENT) return fail();
            if (readOnly) {
                // Without a shadow a read-only store uses the master for both roles. The extra
                // reference lets the release code drop each handle separately.
                dst->shadow = fd_retain(dst->master);
            } else {
                // O_EXCL makes the open fail if another process created the shadow since the first
                // attempt, so a file that process may be filling is not taken for a new one.
                dst->shadow = fd_create(dirfd, shadowName, O_RDWR | O_CREAT | O_EXCL);
                if (!dst->shadow) return fail();
            }
        }
    }

    alignas(16) uint8_t mblock[kHeaderBlockSize];
    alignas(16) uint8_t sblock[kHeaderBlockSize];
    char rpath[kRealPathSize];
    if (!read_header_block(dst->master, mblock)) {
        kiLogError(LOG_SDB, "%s : db2_get_datastore: ERR: could not read %d bytes\n",
                   fd_realpath(dst->master, rpath) ? rpath : name,
                   static_cast<int>(kHeaderBlockSize));
        return fail();
    }
    // A new or truncated shadow gives an all-zero block. That has no valid signature, so its flags
    // end up as zero and the shadow is treated as one to rebuild from the master. A master that
    // cannot be read, in contrast, ends the open.
    if (!read_header_block(dst->shadow, sblock)) std::memset(sblock, 0, sizeof sblock);
    DBHeader m, s;
    if (!header_from_block(mblock, &m)) {
        uint32_t sig;
        std::memcpy(&sig, mblock, 4);
        kiLogError(LOG_SDB, "%s : db2_get_datastore: ERR: signature 0x%x != 0x%x. bailing out.\n",
                   fd_realpath(dst->master, rpath) ? rpath : name, sig, kSDB2Signature);
        return fail();
    }
    if (!header_from_block(sblock, &s)) std::memset(&s, 0, sizeof s);
    uint32_t sf = s.flags, mf = m.flags;
    if (!usable_after_interrupted_copy(&sf, &mf)) return fail();

    // Copy-pending is tested first because the shadow then holds the committed state and the
    // master does not have it yet. The copy passes update_source as true, so the shadow's header
    // loses the pending mark once the master is on disk.
    if (sf & kDSCopyPending) {
        kiLogInfo(LOG_SDB, "%s : db2_get_datastore opening - clean needs shadow\n", m.path);
        // With 0x20 the caller asks for the state of the master, which is out of date here, so the
        // request fails with EINVAL and nothing is overwritten.
        if (flags & 0x20) {
            errno = EINVAL;
            kiLogError(LOG_SDB,
                       "%s : db2_get_datastore: ERR: requested recovery from dirty master.\n",
                       m.path);
            return fail();
        }
        kiLogInfo(LOG_SDB, "%s : db2_get_datastore open - shadow to master\n", m.path);
        dst->hdr = s;
        if (int err = copy_datastore(dst, dst->shadow, dst->master, true)) {
            kiLogError(LOG_SDB, "%s : db2_get_datastore copy_datastore err:%d\n", m.path, err);
            return fail();
        }
        if (!readOnly) (void)db_store_dirty_chunk_info(dst, dirfd, true, false);
    } else if (sf & kDSShadowAhead) {
        // The shadow is taken as the live file as it stands; nothing is copied in either
        // direction.
        dst->hdr = s;
    } else if (!(sf & kDSClean)) {
        // The shadow is unusable, so the master must be clean or copy-pending to serve as the
        // source. If it is neither, no file holds a known good state.
        if (!(mf & (kDSClean | kDSCopyPending))) {
            kiLogError(LOG_SDB,
                       "%s : db2_get_datastore: ERR: both shadow and master are dirty!  no "
                       "recovery possible.\n",
                       m.path);
            return fail();
        }
        dst->hdr = m;
        if (int err = copy_datastore(dst, dst->master, dst->shadow, false)) {
            kiLogError(LOG_SDB, "%s : db2_get_datastore copy_datastore err:%d\n", m.path, err);
            return fail();
        }
    } else {
        // The shadow is clean: its header describes the live file. A master whose header lags
        // (a commit that ended after copying the chunks and before writing the master's header)
        // gets the shadow's, so that a later repair from the master finds a matching header.
        dst->hdr = s;
        // Flags are left out of the comparison because the two files may differ there without the
        // master's header being behind.
        DBHeader a = s, b = m;
        a.flags = b.flags = 0;
        if (!readOnly && std::memcmp(&a, &b, sizeof a) != 0) {
            kiLogInfo(LOG_SDB, "%s : db2_get_datastore: master header brought up to date\n",
                      s.path);
            if (write_header(dst, dst->master) != 0 || fd_sync(dst->master, true) != 0)
                return fail();
        }
    }
    dst->num_chunks = 0;
    // Write error, read error and damage seen record what happened while a store was open; a
    // header written in such a session carries them. They must not outlive it: a write error
    // read back would make every later commit refuse and lose every object stored after it.
    dst->hdr.flags &= ~(kDSWriteError | kDSReadError | kDSDamageSeen);
    if (readOnly)
        dst->hdr.flags |= kDSReadOnly;
    else
        dst->hdr.flags &= ~kDSReadOnly;
    dst->write_cache = db_cache_alloc(dst, 20);
    // From here on the header comes from the chosen file, but its values are still only numbers
    // read from disk, so they are checked before they size a buffer or an offset.
    if (!dst->write_cache) return fail();

    // The map must lie inside the live file and describe itself consistently.
    bool ok = false;
    const uint64_t slen = file_length(dst->shadow, &ok);
    // The smallest accepted map has room for its header and one entry. Since the map must fit
    // within the shadow's length, the allocation below cannot exceed the file's size.
    if (!ok || dst->hdr.map_size < kMapHeaderSize + 16 || dst->hdr.map_offset < kHeaderBlockSize ||
        (dst->hdr.map_offset & 4095) || (dst->hdr.map_size & 4095) ||
        slen < static_cast<uint64_t>(dst->hdr.map_offset) + dst->hdr.map_size ||
        dst->hdr.page_shift != kPageShift || dst->hdr.default_page_size != kDefaultPageSize) {
        errno = EINVAL;
        return fail();
    }
    dst->dbm = static_cast<PageMap *>(std::malloc(dst->hdr.map_size));
    if (!dst->dbm) return fail();
    errno = 0;
    if (fd_pread(dst->shadow, dst->dbm, dst->hdr.map_size, dst->hdr.map_offset) !=
        static_cast<ssize_t>(dst->hdr.map_size)) {
        dst->hdr.flags |= kDSReadError;
        errno = ki::errno_or(EINVAL);
        return fail();
    }
    // The map is swapped only if its own signature is in the other byte order as well. One that is
    // neither form is left alone and rejected by the signature test below.
    if (store_swapped(dst) && (dst->dbm->signature == __builtin_bswap32(kMapSignature1) ||
                               dst->dbm->signature == __builtin_bswap32(kMapSignature2))) {
        uint32_t *w = reinterpret_cast<uint32_t *>(dst->dbm);
        // The first five words, 20 bytes, are the map's header. They are swapped before the loop
        // because the loop reads count in native order.
        for (int i = 0; i < 5; ++i) w[i] = __builtin_bswap32(w[i]);
        // The count is not validated yet, so the loop also stops at the end of the buffer. With a
        // map of 4096 bytes, entry index 253 ends at 20 + 16 * 254 = 4084 and is swapped; index
        // 254 would end at 4100 and stops the loop.
        for (uint32_t i = 0; i < dst->dbm->count && 20 + 16ull * (i + 1) <= dst->hdr.map_size;
             ++i) {
            // The entry is changed in a local copy and stored back whole.
            MapEntry e = dst->dbm->entries[i];
            e.max_oid = __builtin_bswap64(e.max_oid);
            e.pgnum = __builtin_bswap32(e.pgnum);
            e.type_size = __builtin_bswap32(e.type_size);
            dst->dbm->entries[i] = e;
        }
    }
    if ((dst->dbm->signature != kMapSignature1 && dst->dbm->signature != kMapSignature2) ||
        static_cast<uint64_t>(dst->dbm->count) * 16 > dst->hdr.map_size ||
        dst->dbm->count > map_capacity(dst->dbm) || dst->dbm->size != dst->hdr.map_size) {
        errno = EINVAL;
        return fail();
    }
    // Map entries must name pages on the grid, after the map, sorted by key.
    for (uint32_t i = 0; i < dst->dbm->count; ++i) {
        const MapEntry &e = dst->dbm->entries[i];
        const uint64_t off = static_cast<uint64_t>(e.pgnum) << kPageShift;
        bool bad = off < static_cast<uint64_t>(dst->hdr.map_offset) + dst->hdr.map_size ||
                   map_entry_size(e) == 0 || (map_entry_size(e) & 4095) || map_entry_type(e) > 1;
        if (!bad && i > 0) {
            const MapEntry &p = dst->dbm->entries[i - 1];
            // Types must not decrease, and within one type max_oid must strictly increase. Type 0
            // with 10 and 20 followed by type 1 with 5 passes; two entries of type 0 with 10 are
            // rejected.
            bad = map_entry_type(p) > map_entry_type(e) ||
                  (map_entry_type(p) == map_entry_type(e) && p.max_oid >= e.max_oid);
        }
        if (bad) {
            kiLogError(LOG_SDB, "%s : db2_get_datastore: ERR: damaged map entry %u\n",
                       dst->hdr.path, i);
            errno = EINVAL;
            return fail();
        }
    }
    // The checks above do not cover the cursor, so the value read from the file is not carried
    // over.
    dst->dbm->cursor = 0;
    dst->dbm->flags &= ~1u;
    dst->collector = [](void *p) { std::free(p); };
    if (load_string_tables(dst) != 0) return fail();
    return dst;
}

// Reports what open would find without changing either file: 0 for a clean shadow, 1 when the
// shadow must be copied to the master, 2 when the shadow is missing or must be rebuilt from the
// master, -1 when the pair cannot be used.
int db2_check_datastore(int dirfd, const char *name) {
    fd_ptr *master = fd_create(dirfd, name, O_RDONLY);
    if (!master) return -1;
    char shadowName[1024];
    build_shadow_name(name, shadowName);
    errno = 0;
    fd_ptr *shadow = fd_create(dirfd, shadowName, O_RDONLY);
    int result;
    char rpath[kRealPathSize];
    const char *path = fd_realpath(master, rpath) ? rpath : name;
    if (!shadow) {
        // errno is read before fd_release, which could overwrite it.
        result = errno == ENOENT ? 2 : -1;
        fd_release(master);
        return result;
    }
    alignas(16) uint8_t mblock[kHeaderBlockSize];
    alignas(16) uint8_t sblock[kHeaderBlockSize];
    DBHeader m, s;
    if (!read_header_block(master, mblock)) {
        kiLogError(LOG_SDB, "%s : db2_check_datastore: ERR: could not read %d bytes\n", path,
                   static_cast<int>(kHeaderBlockSize));
        result = -1;
    } else if (!header_from_block(mblock, &m)) {
        uint32_t sig;
        std::memcpy(&sig, mblock, 4);
        kiLogError(LOG_SDB, "%s : db2_check_datastore: ERR: signature 0x%x != 0x%x. bailing out.\n",
                   path, sig, kSDB2Signature);
        result = -1;
    } else {
        // An unreadable shadow is not an error by itself: zeroed flags leave the decision to the
        // master, giving 2 if that is clean or copy-pending and -1 otherwise.
        if (!read_header_block(shadow, sblock) || !header_from_block(sblock, &s))
            std::memset(&s, 0, sizeof s);
        uint32_t sf = s.flags, mf = m.flags;
        if (!usable_after_interrupted_copy(&sf, &mf)) {
            result = -1;
        } else {
            if (sf & kDSCopyPending)
                result = 1;
            else if (sf & kDSClean)
                result = 0;
            else if (mf & (kDSCopyPending | kDSClean))
                result = 2;
            else
                result = -1;
            // Logs the flags as read from the files, not the copies that may have been adjusted
            // above.
            kiLogInfo(LOG_SDB, "%s : db2_check_datastore:%d (s_flags:%x m_flags:%x)\n", path,
                      result, s.flags, m.flags);
        }
    }
    fd_release(shadow);
    fd_release(master);
    return result;
}

// Both files are attempted even if the first fails. The result is 0 only when both were unlinked;
// a master removed while its shadow is absent still gives -1.
int db2_delete_datastore(int dirfd, const char *name) {
    char shadowName[1024];
    build_shadow_name(name, shadowName);
    int result = -1;
    if (fd_ptr *m = fd_create(dirfd, name, O_RDWR)) {
        result = fd_unlink(m) == 0 ? 0 : -1;
        fd_release(m);
    }
    int sresult = -1;
    if (fd_ptr *s = fd_create(dirfd, shadowName, O_RDWR)) {
        sresult = fd_unlink(s) == 0 ? 0 : -1;
        fd_release(s);
    }
    return result == -1 ? -1 : sresult;
}

uint64_t db2_get_size(datastore_info *dst) {
    bool ok = false;
    // The shadow's length stands for both files, so a shadow of 1 MiB is reported as 2 MiB. A
    // failed length query gives 0.
    const uint64_t len = file_length(dst->shadow, &ok);
    return ok ? len * 2 : 0;
}

// Read shared: inserts and deletes change the count under the exclusive lock.
uint64_t db2_get_object_count(datastore_info *dst) {
    db2_rdlock_datastore(dst);
    const uint64_t n = dst->hdr.object_count;
    db2_rdunlock_datastore(dst);
    return n;
}

// Frees the store without calling sync or writing a header. The caller must make sure that no
// other thread uses dst or waits for its locks, because the object is deleted after they are
// released.
void db2_release_datastore_no_sync(datastore_info *dst) {
    if (!dst) return;
    db2_lock_datastore(dst);
    if (dst->write_cache) db_cache_dealloc(dst->write_cache);
    dst->write_cache = nullptr;
    std::free(dst->dbm);
    dst->dbm = nullptr;
    cleanup_string_tables(dst);
    std::free(dst->dirty_chunks);
    dst->dirty_chunks = nullptr;
    if (dst->shadow) {  // may be the master retained: both references go
        // The handle is invalidated before this store's reference goes, since others may still
        // hold references to it.
        fd_invalidate(dst->shadow);
        fd_release(dst->shadow);
    }
    if (dst->master) {
        fd_invalidate(dst->master);
        fd_release(dst->master);
    }
    dst->shadow = dst->master = nullptr;
    dst->collector = nullptr;
    dst->dirty_callback = nullptr;
    dst->localized_callback = nullptr;
    (void)dst->rwlock.unlock();
    // A mutex must not be destroyed while it is locked, so both locks are released before the
    // delete.
    dst->mutex.unlock();
    dst->hdr.signature = 0;
    delete dst;
}

// Copies one of the store's files over the other. Order on disk is the point: the destination is
// marked as rewriting and synced, then the blocks are written and synced, and only then does its
// header say clean. A crash at any stage leaves a mark that open can act on. Returns 0 or an error
// code.
int copy_datastore(datastore_info *dst, fd_ptr *from, fd_ptr *to, bool update_source) {
    if (from != dst->master && from != dst->shadow) {
        kiLogError(LOG_SDB, "sdb: ERR: copy_datastore: source is not a valid fd");
        return kDBInvalid;
    }
    if (to != dst->master && to != dst->shadow) {
        kiLogError(LOG_SDB, "sdb: ERR: copy_datastore: destination is not a valid fd");
        return kDBInvalid;
    }
    // Done before the destination is touched, so a damaged source cannot replace the contents of
    // the other file.
    if (!validate_datastore(from)) {
        kiLogError(LOG_SDB, "sdb: ERR: invalid master datastore! (%s)\n", dst->hdr.path);
        return kDBInvalid;
    }
    uint8_t *buf = static_cast<uint8_t *>(std::aligned_alloc(4096, kCopyBlock));
    if (!buf) return kDBNoMemory;
    uint64_t offset = 0;
    bool failed = false;
    errno = 0;
    for (;;) {
        const ssize_t got = fd_pread(from, buf, kCopyBlock, static_cast<off_t>(offset));
        if (got < 0) {
            failed = true;
            break;
        }
        if (got == 0) break;
        // Keep every write on the 4096-byte grid: a ragged tail is padded with zeros.
        size_t n = static_cast<size_t>(got);
        // A read of 5000 bytes becomes a write of 8192, with 3192 zero bytes at the end.
        const size_t padded = (n + 4095) & ~size_t{4095};
        std::memset(buf + n, 0, padded - n);
        if (offset == 0) {
            // When the master is the destination, the shadow's header is adopted as the store's
            // own. The read-only flag belongs to this session, so it is carried over.
            if (to == dst->master) {
                DBHeader h;
                if (header_from_block(buf, &h)) {
                    const uint32_t keep = dst->hdr.flags & kDSReadOnly;
                    dst->hdr = h;
                    dst->hdr.flags |= keep;
                }
            }
            dst->hdr.flags |= kDSRewriting;
            // The destination cannot be written but the source is clean, so no copy is needed. The
            // handles are arranged so that dst->shadow is the source, since open reads the length
            // and the map through that field.
            if (!file_writable(to) && (dst->hdr.flags & kDSClean)) {
                dst->hdr.flags &= ~kDSRewriting;
                fd_ptr *live = from;
                dst->master = to;
                dst->shadow = live;
                std::free(buf);
                return 0;
            }
            // Replaces the header in the buffer with one carrying the rewriting flag. The sync
            // puts it on disk before any later block, so an interrupted copy can be recognised.
            header_block(dst, buf);
            if (sdb_pwrite(to, buf, padded, 0) != static_cast<ssize_t>(padded) ||
                fd_sync(to, true) != 0) {
                failed = true;
                break;
            }
        } else if (sdb_pwrite(to, buf, padded, static_cast<off_t>(offset)) !=
                   static_cast<ssize_t>(padded)) {
            failed = true;
            break;
        }
        offset += padded;
        // A read shorter than the block is taken as the end of the file.
        if (n < kCopyBlock) break;
    }
    std::free(buf);
    int result = 0;
    if (!failed) {
        // The copied blocks are on disk before the header that ends the rewrite says so.
        if (fd_truncate(to, static_cast<off_t>(offset)) != 0 || fd_sync(to, true) != 0)
            failed = true;
    }
    if (!failed) {
        dst->hdr.flags = (dst->hdr.flags & ~(kDSCopyPending | kDSRewriting | kDSClean)) | kDSClean;
        if (write_header(dst, to) != 0) {
            kiLogError(LOG_SDB, "%s : copy_datastore: ERR: failed to update the header! (%s)\n",
                       dst->hdr.path, std::strerror(errno));
            result = ki::errno_or(kDBInvalid);
        } else if (fd_sync(to, true) != 0) {
            // The source keeps its state until the destination is known to be on disk.
            result = ki::errno_or(kDBInvalid);
        } else {
            // Only now may the source lose its copy-pending mark. If it went earlier, a crash
            // could leave the source claiming the copy was finished while the destination was
            // incomplete.
            if (update_source) {
                if (write_header(dst, from) != 0) {
                    kiLogError(LOG_SDB,
                               "%s : copy_datastore: ERR: failed to update the header 2! (%s)\n",
                               dst->hdr.path, std::strerror(errno));
                    result = ki::errno_or(kDBInvalid);
                } else {
                    (void)fd_sync(from, true);
                }
            }
        }
        return result;
    }
    // Saved before the logging and header write below, which can change errno.
    const int err = ki::errno_or(kDBInvalid);
    kiLogError(LOG_SDB, "sdb: copy_datastore: ERR: %s: error restoring from master datastore.\n",
               dst->hdr.path);
    // The destination is marked neither clean nor pending, so the next open does not take it for a
    // good copy and decides by the other file, whose header has not been changed here.
    dst->hdr.flags &= ~(kDSCopyPending | kDSRewriting | kDSClean);
    if (write_header(dst, to) != 0)
        kiLogError(LOG_SDB, "%s : copy_datastore:2: ERR: failed to update the header! (%s)\n",
                   dst->hdr.path, std::strerror(errno));
    (void)fd_sync(to, true);
    return err;
}
