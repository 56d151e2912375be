// Burst trie files: open, create, sync, shadow, recover and rename the three files of a trie, the
// pointer encoding, the writer-preferring lock and the guarded region every mapped access runs in.
// Sync and shadow take no lock: the content index serialises them with its merges.
#include "contentindex/BurstTrie.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/KIErrors.h"
#include "base/KILog.h"
#include "common/files/copyFile.h"
#include "common/files/fd_obj.h"
#include "common/streams/VInt.h"
#include "host/faults/ContentIndexExceptionHandler.h"

TrieMergeStats gTrieMergeStats;

namespace {

// One bit of the flat store's dirtyChunks stands for one chunk of this size. 0x20000 is 1 << 17,
// so the shift by 17 in copy_flat_chunks has to change together with it.
constexpr uint64_t kShadowChunk = 0x20000;
constexpr uint32_t kShadowBatch = 100;
// How far an arrays file may exceed its recorded size and still be opened with just a log line;
// see the size check in bt_openTrie.
constexpr uint64_t kFlatSizeSlack = 0x20000;

// These names are on disk, so changing one makes existing indexes unreadable. bt_openTrie picks
// either the live or the shadow set, and bt_recoverTrie copies from the second set to the first.
const char *const kDirectoryName = "indexDirectory";
const char *const kCompactName = "indexCompactDirectory";
const char *const kArraysName = "indexArrays";
const char *const kShadowDirectoryName = "shadowIndexDirectory";
const char *const kShadowCompactName = "shadowIndexCompactDirectory";
const char *const kShadowArraysName = "shadowIndexArrays";

// Joins without a separator, so the prefix must bring its own: "a." and "indexArrays" give
// "a.indexArrays".
std::string named(const char *prefix, const char *name) { return std::string(prefix) + name; }

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Subtracting first keeps the test right where base + length would wrap around. A null base or a
// zero length matches nothing.
bool in_range(uintptr_t address, const void *base, uint64_t length) {
    const auto b = reinterpret_cast<uintptr_t>(base);
    return base && address >= b && address - b < length;
}

// Runs in the signal handler: address comparisons only.
bool trie_match_address(void *context, uintptr_t address) {
    const Trie *t = static_cast<const Trie *>(context);
    if (in_range(address, t->baseFat, uint64_t(t->fatCapacity) * kFatNodeBytes)) return true;
    if (in_range(address, t->bases.memory, t->bases.size)) return true;
    // The flat store's mapping is matched through this window; its mapped length is the difference
    // of the two file offsets, counted from w.memory.
    const StorageWindow &w = t->flatStore._window1;
    return in_range(address, w.memory, w.mappedEnd - w.mappedStart);
}

// A single atomic store, which a signal handler may do. It pairs with the acquire load at the
// start of bt_guarded_f, so later entries refuse the trie.
void trie_fault_cleanup(void *context) {
    static_cast<Trie *>(context)->invalid.store(true, std::memory_order_release);
}

const CIExceptionCallbacks sTrieExceptionCallbacks = {nullptr, nullptr, trie_match_address,
                                                      trie_fault_cleanup};

// Two distinct codes tell bt_guarded_f which of its nested guards ended the work. Both are turned
// into kTrieDamaged before they reach a caller.
constexpr int kTrieFaulted = -1101;
constexpr int kTrieChecked = -1102;

// The length comes from fatCapacity, so that field must still hold the value the mapping was made
// with. Clearing the pointer makes a second call do nothing.
void unmap_fat(Trie *t) {
    if (t->baseFat) munmap(t->baseFat, size_t(t->fatCapacity) * kFatNodeBytes);
    t->baseFat = nullptr;
}

// Takes the pointer by reference and clears it, so error paths can call this again without
// releasing the file twice.
void release_file(fd_ptr *&f) {
    if (f) fd_release(f);
    f = nullptr;
}

// Writes length bytes at offset 0 of a new file (created, truncated, uncached); 0 or errno.
int write_shadow_file(int dirFd, const std::string &name, const void *bytes, uint64_t length) {
    fd_ptr *f = fd_create(dirFd, name.c_str(), O_RDWR | O_CREAT | O_TRUNC);
    if (!f) {
        const int err = errno ? errno : -1;
        kiLogError(LOG_CI, "open err: %d, %s", err, name.c_str());
        return err;
    }
    (void)fd_no_cache(f, true);
    int err = 0;
    const auto *p = static_cast<const uint8_t *>(bytes);
    uint64_t done = 0;
    // pwrite may write less than asked, so the loop goes on from the bytes done. A return of 0
    // counts as a failure too, otherwise the loop might not end. With length 0 the result is an
    // empty, synced file.
    while (done < length) {
        const ssize_t w = fd_pwrite(f, p + done, size_t(length - done), off_t(done));
        if (w <= 0) {
            err = errno ? errno : -1;
            kiLogError(LOG_CI, "write err: %d, %s", err, name.c_str());
            break;
        }
        done += uint64_t(w);
    }
    if (!err && fd_sync(f, true) != 0) err = errno ? errno : -1;
    fd_release(f);
    return err;
}

// Brings the shadow arrays file up to date through reads of the store's file, not its mapping. A
// full copy takes each chunk below the free region, an incremental one just those marked dirty. A
// mark is cleared after its chunk was copied, so chunks not reached before an error or a stop
// remain marked for the next run. Returns 0, kKICanceledError or an errno (-1 when errno is 0).
int copy_flat_chunks(Trie *t, const char *prefix, bool full, const KICancelFlag *stop) {
    const std::string name = named(prefix, kShadowArraysName);
    // Opened without O_TRUNC, because an incremental copy relies on the unchanged chunks that an
    // earlier copy left in the file.
    fd_ptr *shadow = fd_create(t->dirFd, name.c_str(), O_RDWR | O_CREAT);
    if (!shadow) {
        const int err = errno ? errno : -1;
        kiLogError(LOG_CI, "open err: %d, %s", err, name.c_str());
        return err;
    }
    (void)fd_no_cache(shadow, true);
    const auto start = std::chrono::steady_clock::now();
    storage_t *fs = &t->flatStore;
    const uint64_t freeRegion = fs->_freeRegion;
    // Rounds up to whole chunks: a free region of 300000 bytes gives (300000 + 131071) >> 17 = 3.
    uint64_t chunks = (freeRegion + kShadowChunk - 1) >> 17;
    bit_vector *dirty = &fs->dirtyChunks;
    // Chunks past the end of the bit vector have no mark and are left out of an incremental copy.
    if (!full && uint64_t(dirty->count) < chunks) chunks = uint64_t(dirty->count);
    uint8_t *buffer = static_cast<uint8_t *>(malloc(kShadowChunk));
    KI_CHECK(__FILE__, buffer != nullptr, "readBuffer");
    const auto stopped = [&] {
        const int32_t v = ki_cancel_value(stop);
        // A stop value of 1 ends either kind of copy, while -1 ends a full copy and lets an
        // incremental one finish.
        return v == 1 || (full && v == -1);
    };
    int err = 0;
    // Copies one range at the same offset in both files. The stop flag is read again between the
    // read and the write, so a stop during a slow read prevents the write.
    const auto copy = [&](uint64_t offset, uint64_t length) -> int {
        if (stopped()) return kKICanceledError;
        const ssize_t r = fd_pread(fs->file, buffer, size_t(length), off_t(offset));
        if (r < 0) {
            kiLogError(LOG_CI, "pread err: %d", errno);
            return errno ? errno : -1;
        }
        if (stopped()) return kKICanceledError;
        // Writes the bytes actually read: the last chunk may reach past the end of the file and
        // come back short, and a read of 0 bytes writes nothing. A short write is an error here,
        // with no retry.
        if (r > 0 && fd_pwrite(shadow, buffer, size_t(r), off_t(offset)) != r) {
            kiLogError(LOG_CI, "pwrite err: %d", errno);
            return errno ? errno : -1;
        }
        return 0;
    };
    // Less than one chunk in use: the exact bytes are copied without looking at the dirty bit,
    // then bit 0 is cleared. A free region of 5000 gives copy(0, 5000).
    if (freeRegion < kShadowChunk) {
        err = copy(0, freeRegion);
        if (!err && dirty->bits && dirty->count > 0) TSBitVectorSetBitAtIndex(dirty->bits, 0, 0);
    } else {
        uint64_t batch[kShadowBatch];
        uint32_t n = 0;
        // Copies the gathered chunks in ascending order and clears each mark after its own copy.
        // The test against count is needed because a full copy can take chunks beyond the end of
        // the bit vector.
        const auto flush = [&]() -> int {
            for (uint32_t i = 0; i < n; ++i) {
                if (int e = copy(batch[i] * kShadowChunk, kShadowChunk)) return e;
                if (dirty->bits && int64_t(batch[i]) < dirty->count)
                    TSBitVectorSetBitAtIndex(dirty->bits, TSIndex(batch[i]), 0);
            }
            n = 0;
            return 0;
        };
        for (uint64_t c = 0; c < chunks && !err; ++c) {
            if (!full && !bit_vector_get(dirty, int64_t(c))) continue;
            batch[n++] = c;
            if (n == kShadowBatch) err = flush();
        }
        // The loop flushes at each hundredth chunk, so up to 99 chunks can be left over here.
        if (!err) err = flush();
    }
    free(buffer);
    if (!err && stopped()) err = kKICanceledError;
    // The length is set to the store's recorded size and not to its free region. This cuts a
    // longer file left by an earlier copy and keeps the length within the range bt_openTrie
    // accepts.
    if (!err && fd_truncate(shadow, off_t(fs->_size)) != 0) err = errno ? errno : -1;
    if (!err && fd_sync(shadow, true) != 0) err = errno ? errno : -1;
    fd_release(shadow);
    if (!err) kiLogInfo(LOG_CI, "shadowIndexArrays took %f seconds", seconds_since(start));
    return err;
}

}  // namespace

// ---- Lock ----

void freePageRunIndex(PageRunIndex *r) {
    std::free(r->runs);
    delete r;
}

void PageRunCache::clear() {
    for (std::atomic<PageRunIndex *> &slot : slots) {
        // The exchange detaches the whole chain of a slot at once. next has to be read before the
        // record is freed.
        PageRunIndex *r = slot.exchange(nullptr, std::memory_order_acq_rel);
        while (r) {
            PageRunIndex *next = r->next;
            freePageRunIndex(r);
            r = next;
        }
    }
    bytes.store(0, std::memory_order_relaxed);
}

TrieRWLock::TrieRWLock(PageRunCache *runs) : runs_(runs) {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    // The default glibc kind lets new readers overtake a waiting writer. With this kind a thread
    // must not take the read lock again while it holds it: if a writer is waiting in between, both
    // block forever.
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&rw_, &attr);
    pthread_rwlockattr_destroy(&attr);
}
TrieRWLock::~TrieRWLock() { pthread_rwlock_destroy(&rw_); }
// The run indexes are dropped after the lock is held, when no reader can still be using one, and
// before the holder changes the pages they describe.
void TrieRWLock::lock() {
    // The locking call is itself the checked expression, so it must stay where it is evaluated
    // exactly once.
    KI_CHECK(__FILE__, pthread_rwlock_wrlock(&rw_) == 0, "result==0");
    if (runs_) runs_->clear();
}
void TrieRWLock::unlock() { pthread_rwlock_unlock(&rw_); }
void TrieRWLock::lock_shared() {
    KI_CHECK(__FILE__, pthread_rwlock_rdlock(&rw_) == 0, "result==0");
}
void TrieRWLock::unlock_shared() { pthread_rwlock_unlock(&rw_); }

// ---- Pointers ----

nextptr bt_decode(uint32_t v) {
    if (!(v & 1)) return {v >> 1, FLAT};
    if ((v & 3) == 1) return {v >> 2, COMPACT};
    if ((v & 7) == 3) return {v >> 3, FAT};
    return {v >> 3, kNextPtrInvalid};
}

// The tag leaves 31 bits for a FLAT number, 30 for COMPACT and 29 for FAT. COMPACT 5 becomes (5 <<
// 2) | 1 = 21, which bt_decode turns back into 5.
uint32_t bt_encode(nextptr ptr) {
    uint32_t v = 0;
    switch (ptr.kind) {
        case FLAT:
            v = ptr.next << 1;
            break;
        case COMPACT:
            v = (ptr.next << 2) | 1;
            break;
        case FAT:
            v = (ptr.next << 3) | 3;
            break;
        default:
            KI_CHECK(__FILE__, false, "0");
            break;
    }
    // Catches numbers whose high bits were shifted out. FAT number 0x20000000 would encode to 3
    // and decode to 0, so the check fails instead of storing a pointer to another node.
    KI_CHECK(__FILE__, bt_decode(v).next == ptr.next, "ptrM(newptr).next == ptr.next");
    return v;
}

// ---- Guard ----

int bt_guarded_f(Trie *t, int (*work)(void *), void *context) {
    if (t->invalid.load(std::memory_order_acquire)) return kTrieDamaged;
    int value = kTrieDamaged;
    struct Inner {
        int (*work)(void *);
        void *context;
        int *value;
    } inner{work, context, &value};
    const int rc = ci_guarded_call(sTrieExceptionCallbacks, t, kTrieFaulted, [&] {
        return ci_guarded_call(sAssertExceptionCallbacks, nullptr, kTrieChecked, [&] {
            *inner.value = inner.work(inner.context);
            // Work's own result travels through value, and 0 here just says that it ran to its
            // end. So a result of work that equals one of the two guard codes is not mistaken for
            // a fault.
            return 0;
        });
    });
    if (rc == 0) return value;
    if (rc == kTrieFaulted || rc == kTrieChecked) {
        // exchange logs just when the flag was still clear; for a fault, trie_fault_cleanup may
        // have set it already.
        if (!t->invalid.exchange(true)) kiLogError(LOG_CI, "trie marking invalid (%d)", rc);
    }
    return kTrieDamaged;
}

// ---- Lifecycle ----

void bt_initTrie(Trie *t, bool clear) {
    if (clear) {
        t->root = 0;
        t->baseFat = nullptr;
        t->bases = MemData{};
        t->baseFatCount = 0;
        t->fatCapacity = 0;
        t->dirFd = -1;
        t->directoryFile = nullptr;
        t->type = kTermInfoTypeId;
        t->needsShadow = false;
        t->renamed = false;
        t->invalid = false;
        t->readersWaiting = 0;
        bt_forget_advice(t);
        t->pageRuns.clear();
    }
    _storageInit(&t->flatStore, clear);
}

// For an existing trie the counts and sizes must already be in the record, normally from
// bt_headerRestore, because each file's length is checked against them before use. The fat array
// is mapped first, then the other two files are opened, checked and handed to the arena and the
// flat store.
bool bt_openTrie(Trie *t, int dirFd, const char *prefix, int type, bool readOnly, bool shadow,
                 int32_t version) {
    t->type = type;
    t->dirFd = dirFd;
    t->invalid = false;
    KI_CHECK(__FILE__, !shadow || readOnly, "!shadow || readOnly");
    // A compact trie is opened from its live files even when the shadow was asked for.
    if (type == kTermInfoTypeCompact) shadow = false;
    // Capacity 0 means there is no trie yet. A writable open then truncates whatever files are
    // left under these names.
    const bool fresh = t->fatCapacity == 0;
    const int flags = readOnly ? O_RDONLY : (O_RDWR | O_CREAT | (fresh ? O_TRUNC : 0));
    const std::string dirName = named(prefix, shadow ? kShadowDirectoryName : kDirectoryName);
    const std::string compName = named(prefix, shadow ? kShadowCompactName : kCompactName);
    const std::string arrName = named(prefix, shadow ? kShadowArraysName : kArraysName);
    fd_ptr *compact = nullptr;
    fd_ptr *arrays = nullptr;
    // Releases what this call still owns. Both descriptors are captured by reference, so one
    // already handed over is null here and is skipped. t->directoryFile stays in the record, where
    // bt_closeTrie releases it.
    const auto fail = [&] {
        release_file(compact);
        release_file(arrays);
        unmap_fat(t);
        return false;
    };
    if (!t->directoryFile) t->directoryFile = fd_create(dirFd, dirName.c_str(), flags);
    if (!t->directoryFile) {
        kiLogError(LOG_CI, "open %s err: %d", dirName.c_str(), errno);
        return fail();
    }
    const int prot = readOnly ? PROT_READ : PROT_READ | PROT_WRITE;
    if (fresh) {
        t->root = kNewTrieRoot;
        t->baseFatCount = 1;
        t->fatCapacity = kNewTrieFatCapacity;
        // The file must be as long as the mapping made below, 8 * 1028 = 8224 bytes, since
        // touching mapped pages wholly past the end of a file raises SIGBUS.
        if (!readOnly && fd_truncate(t->directoryFile, off_t(8) * kFatNodeBytes) != 0) {
            kiLogError(LOG_CI, "ftruncate err: %d", errno);
            return fail();
        }
    } else {
        struct stat st;
        if (fd_stat(t->directoryFile, &st) != 0) {
            kiLogError(LOG_CI, "fstat err:%d %s", errno, dirName.c_str());
            return fail();
        }
        // With count 1 and capacity 8 a length from 1028 to 8224 bytes is accepted. The count is
        // also the highest node index in use, so it has to stay below the capacity.
        const uint64_t low = uint64_t(t->baseFatCount) * kFatNodeBytes;
        const uint64_t high = uint64_t(t->fatCapacity) * kFatNodeBytes;
        if (uint64_t(st.st_size) < low || uint64_t(st.st_size) > high ||
            t->baseFatCount >= t->fatCapacity) {
            kiLogError(LOG_CI, "FAT: bad file size:%d (expected %d - %d) %s", int(st.st_size),
                       int(low), int(high), prefix);
            return fail();
        }
        // Grows the file to full capacity before mapping: a copy made by bt_shadowTrie holds just
        // count + 1 nodes, for example 2056 bytes.
        if (!readOnly && fd_truncate(t->directoryFile, off_t(high)) != 0) {
            kiLogError(LOG_CI, "ftruncate err: %d", errno);
            return fail();
        }
    }
    if (!t->baseFat) {
        const size_t length = size_t(t->fatCapacity) * kFatNodeBytes;
        void *map = fd_mmap(t->directoryFile, length, prot, MAP_SHARED, 0);
        if (map == MAP_FAILED) {
            kiLogError(LOG_CI, "fd_mmap err: %d, %ld", errno, long(length));
            return fail();
        }
        t->baseFat = static_cast<uint32_t *>(map);
    }
    // Clears nodes 0 and 1: index 1 is the root, and index 0 is written along with it by sync and
    // shadow.
    if (fresh && !readOnly) std::memset(t->baseFat, 0, 2 * kFatNodeBytes);

    compact = fd_create(dirFd, compName.c_str(), flags);
    arrays = compact ? fd_create(dirFd, arrName.c_str(), flags) : nullptr;
    if (!compact || !arrays) {
        kiLogError(LOG_CI, "open %s err: %d", (compact ? arrName : compName).c_str(), errno);
        return fail();
    }
    if (!fresh) {
        struct stat st;
        if (fd_stat(compact, &st) != 0) {
            kiLogError(LOG_CI, "fstat err:%d %s%s", errno, prefix, kCompactName);
            return fail();
        }
        const uint64_t size = uint64_t(st.st_size);
        // The lower bound is the free region, because a shadow of this file is exactly that long.
        // It is not applied while the free region is below 9.
        if (size > t->bases.size || (t->bases.freeRegion >= 9 && size < t->bases.freeRegion)) {
            kiLogError(LOG_CI, "COMP: bad file size:%d (expected %d - %d) %s%s", int(size),
                       int(t->bases.freeRegion), int(t->bases.size), prefix, kCompactName);
            return fail();
        }
        if (fd_stat(arrays, &st) != 0) {
            kiLogError(LOG_CI, "fstat err:%d %s%s", errno, prefix, kArraysName);
            return fail();
        }
        const uint64_t f = t->flatStore._freeRegion, s = t->flatStore._size;
        const uint64_t a = uint64_t(st.st_size);
        // The file must reach the free region and not exceed the recorded size. A free region
        // below 65, meaning nothing lies past the first offset of 64, also accepts a shorter file.
        const bool inside = (a >= f && a <= s) || (f < 65 && a <= s);
        if (!inside) {
            // An excess under 0x20000 bytes is logged and the open goes on; a larger one, or a
            // file that is too short, fails.
            if (a > s && a - s < kFlatSizeSlack) {
                kiLogError(LOG_CI, "FLAT: file size:%lld (expected %lld - %lld) %s%s", (long long)a,
                           (long long)f, (long long)s, prefix, kArraysName);
            } else {
                kiLogError(LOG_CI, "FLAT: bad file size:%lld (expected %lld - %lld) %s%s",
                           (long long)a, (long long)f, (long long)s, prefix, kArraysName);
                return fail();
            }
        }
    }
    fd_ptr *c = compact;
    compact = nullptr;  // owned by the arena from here on
    if (!initMF(&t->bases, 1024, kCompactFixedPart, c, fresh, MADV_RANDOM, false, readOnly)) {
        closeMF(&t->bases);
        return fail();
    }
    // Ownership passes to the flat store, so the local is cleared before the call and
    // storageClose, not fail, handles the descriptor on an error.
    fd_ptr *a = arrays;
    arrays = nullptr;
    if (!storageInit(&t->flatStore, 0x10000, 0, kFlatFirstOffset, kFlatMapReserve, a, fresh,
                     MADV_SEQUENTIAL, readOnly, false, version)) {
        closeMF(&t->bases);
        storageClose(&t->flatStore);
        return fail();
    }
    return true;
}

// Copies the three files in turn and ends at the first failure. Files copied before that stay
// replaced, so after false the live set may mix old and new and must not be opened as a whole.
bool bt_recoverTrie(int dirFd, const char *prefix, const KICancelFlag *stop) {
    const char *const pairs[3][2] = {{kShadowDirectoryName, kDirectoryName},
                                     {kShadowCompactName, kCompactName},
                                     {kShadowArraysName, kArraysName}};
    for (const auto &p : pairs) {
        const std::string from = named(prefix, p[0]), to = named(prefix, p[1]);
        if (!copyFile(dirFd, from.c_str(), dirFd, to.c_str(), stop)) {
            // A cancelled copy also returns false but is not logged as an error.
            if (!ki_canceled(stop)) kiLogError(LOG_CI, "Could not recover %s", to.c_str());
            return false;
        }
    }
    return true;
}

// An error in the fat array or the arena is remembered while the remaining parts are still
// written, and the first one is returned. An error in the flat store returns at once.
int bt_syncTrie(Trie *t) {
    const auto start = std::chrono::steady_clock::now();
    int err = 0;
    if (t->directoryFile && t->baseFat) {
        // Node indexes run from 0 to baseFatCount, hence the + 1: with a count of 1 this covers
        // 2056 bytes.
        if (msync(t->baseFat, size_t(t->baseFatCount + 1) * kFatNodeBytes, MS_SYNC) != 0)
            err = errno;
        if (fd_sync(t->directoryFile, false) != 0 && !err) err = errno ? errno : -1;
    }
    if (t->bases.memory) {
        if (int e = syncMF(&t->bases); e && !err) err = e;
    }
    if (t->flatStore.file) {
        if (int e = storageSyncPages(&t->flatStore, &t->flatStore.dirtyChunks, kStorageChunkSize))
            return e;
        if (int e = storageSync(&t->flatStore, false, true)) return e;
    }
    kiLogInfo(LOG_CI, "syncTrie took %f seconds", seconds_since(start));
    return err;
}

// The arrays are copied by chunk; the arena and the fat nodes have no dirty marks and are written
// whole from memory. Any error or stop returns before needsShadow is cleared, so the next call
// tries again. The three shadows match one another just after a return of 0 from an actual copy,
// and nothing may change the trie meanwhile.
int bt_shadowTrie(Trie *t, const char *prefix, bool full, const KICancelFlag *stop) {
    if (!t->needsShadow && !full) return 0;
    const auto stopped = [&] {
        const int32_t v = ki_cancel_value(stop);
        return v == 1 || (full && v == -1);
    };
    if (stopped()) return kKICanceledError;
    if (int err = copy_flat_chunks(t, prefix, full, stop)) return err;
    if (stopped()) return kKICanceledError;
    auto start = std::chrono::steady_clock::now();
    if (int err = write_shadow_file(t->dirFd, named(prefix, kShadowCompactName), t->bases.memory,
                                    t->bases.freeRegion))
        return err;
    kiLogInfo(LOG_CI, "shadowIndexCompactDirectory took %f seconds", seconds_since(start));
    if (stopped()) return kKICanceledError;
    start = std::chrono::steady_clock::now();
    if (int err = write_shadow_file(t->dirFd, named(prefix, kShadowDirectoryName), t->baseFat,
                                    uint64_t(t->baseFatCount + 1) * kFatNodeBytes))
        return err;
    kiLogInfo(LOG_CI, "shadowIndexDirectory took %f seconds", seconds_since(start));
    if (stopped()) return kKICanceledError;
    t->needsShadow = false;
    return 0;
}

// No lookup may be running, since the run indexes are freed and the mappings removed. The counts
// stay in the record, so a later bt_openTrie treats the trie as existing and checks its files
// against them.
void bt_closeTrie(Trie *t) {
    bt_forget_advice(t);
    t->pageRuns.clear();
    release_file(t->directoryFile);
    unmap_fat(t);
    if (t->bases.memory || t->bases.fdPtr) closeMF(&t->bases);
    // Cleared so that a second close skips closeMF.
    t->bases.memory = nullptr;
    t->bases.fdPtr = nullptr;
    storageClose(&t->flatStore);
}

void bt_freeTrie(Trie *t) {
    bt_closeTrie(t);
    bit_vector_free(&t->flatStore.dirtyChunks);
}

namespace {
// Names are relative to dirFd itself: the thread directory of setDir is only a descriptor that
// the *at calls are given, so a plain unlink would act on the process's working directory.
void unlink_in(int dirFd, const char *prefix, std::initializer_list<const char *> names) {
    // Results are ignored, so a name that does not exist is no error.
    for (const char *n : names) (void)unlinkat(dirFd, named(prefix, n).c_str(), 0);
}
}  // namespace

// With keepPayloads the postings and positions files stay, while the term-id and position tables
// are removed together with the trie's three files.
void bt_deleteTrie(int dirFd, const char *prefix, bool keepPayloads) {
    unlink_in(dirFd, prefix, {kDirectoryName, kCompactName});
    if (!keepPayloads) unlink_in(dirFd, prefix, {"indexPostings", "indexPositions"});
    unlink_in(dirFd, prefix, {kArraysName, "indexTermIds", "indexPositionTable"});
}

void bt_deleteTrieShadow(int dirFd, const char *prefix) {
    unlink_in(dirFd, prefix, {kShadowDirectoryName, kShadowCompactName, kShadowArraysName});
}

// Live files are renamed through their open descriptors, so one that is not open keeps its old
// name. Shadows are not held open and are renamed by name within dirFd. Failures are ignored, as a
// shadow need not exist.
void bt_changePrefix(Trie *t, const char *oldPrefix, const char *newPrefix, bool moveShadows) {
    if (t->directoryFile)
        (void)fd_rename(t->directoryFile, named(newPrefix, kDirectoryName).c_str());
    if (t->bases.fdPtr) (void)fd_rename(t->bases.fdPtr, named(newPrefix, kCompactName).c_str());
    if (t->flatStore.file)
        (void)fd_rename(t->flatStore.file, named(newPrefix, kArraysName).c_str());
    if (!moveShadows || t->dirFd < 0) return;
    for (const char *n : {kShadowArraysName, kShadowDirectoryName, kShadowCompactName})
        (void)renameat(t->dirFd, named(oldPrefix, n).c_str(), t->dirFd,
                       named(newPrefix, n).c_str());
}

// The caller must keep other threads out of both tries: the fields are exchanged one by one and
// the run indexes are freed. readersWaiting is not exchanged and stays with the lock it belongs
// to.
void bt_swap_files(Trie *a, Trie *b) {
    std::swap(a->root, b->root);
    std::swap(a->baseFat, b->baseFat);
    std::swap(a->bases, b->bases);
    std::swap(a->baseFatCount, b->baseFatCount);
    std::swap(a->fatCapacity, b->fatCapacity);
    std::swap(a->dirFd, b->dirFd);
    std::swap(a->flatStore, b->flatStore);
    std::swap(a->directoryFile, b->directoryFile);
    std::swap(a->type, b->type);
    std::swap(a->needsShadow, b->needsShadow);
    // std::atomic cannot be passed to std::swap, so both flags go through a local.
    const bool r = a->renamed.load();
    a->renamed = b->renamed.load();
    b->renamed = r;
    const bool i = a->invalid.load();
    a->invalid = b->invalid.load();
    b->invalid = i;
    // Hints and run indexes are keyed by position in the flat store, which now belongs to the
    // other trie, so they are dropped rather than exchanged.
    bt_forget_advice(a);
    bt_forget_advice(b);
    a->pageRuns.clear();
    b->pageRuns.clear();
}

void bt_forget_advice(Trie *t) {
    for (auto &slot : t->advised) slot.store(0, std::memory_order_relaxed);
}

void dirtyFlatOffsets(Trie *t, const offset_t *offsets, uint32_t count) {
    dirtyStorageOffsets(&t->flatStore, offsets, count);
}

// ---- Head fields ----

void bt_headerStore(Trie *t, uint8_t *&cursor) {
    storeVInt64(cursor, t->root);
    storeVInt64(cursor, t->baseFatCount);
    storeVInt64(cursor, t->fatCapacity);
    storeHeaderToBufferMF(&t->bases, cursor);
    storageHeaderStore(&t->flatStore, cursor);
}

// The three numbers go into locals and are stored after both allocator headers were read. On
// false, bases and flatStore may already have changed, so the record must not be opened.
bool bt_headerRestore(Trie *t, const uint8_t *&cursor, const uint8_t *end) {
    bool malformed = false;
    const uint32_t root = restoreVInt32(cursor, end, &malformed);
    const uint32_t count = restoreVInt32(cursor, end, &malformed);
    const uint32_t capacity = restoreVInt32(cursor, end, &malformed);
    // Capacity 0 is an index without a trie and passes with any count. Otherwise the count must
    // lie from 1 to capacity - 1: 1 of 8 passes, 8 of 8 fails because node 8 would lie outside the
    // array.
    if (malformed || (capacity && (count == 0 || count >= capacity))) return false;
    if (!restoreHeaderFromBufferMF(&t->bases, cursor, end)) return false;
    if (!storageHeaderRestore(&t->flatStore, cursor, end, false)) return false;
    t->root = root;
    t->baseFatCount = count;
    t->fatCapacity = capacity;
    return true;
}
