// Meta info of a store's content indexes and its "indexState" file. The file holds the kind, two
// generations and four counts; the verification fields never leave memory.
#include "contentindex/CIMetaInfo.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/KIErrors.h"
#include "base/KILog.h"
#include "common/files/fd_obj.h"
#include "contentindex/ContentIndexInit.h"

namespace {

constexpr const char *kFileName = "indexState";
// Indexed directly by CICompatibilityVersion; CIMetaInfoCreate checks the range 0 to 2 before it
// looks a version up here.
constexpr int8_t kVersionTable[] = {63, 95, 96};

std::atomic<bool> gTerminating{false};

// Kind word of a version: 2 legacy, 3 below 96, 5 from 96 on.
uint32_t kind_for_version(int version) {
    // A version still 0, as in a record only cleared, falls in the middle case: it is written as
    // kind 3 and reads back as 95.
    if (version == kCIVersionLegacy) return 2;
    return version < kCIVersion96 ? 3 : 5;
}

// Version of a kind word: the writer stores 5 only for 96, so a reopened store keeps its format.
int version_for_kind(uint32_t kind) {
    if (kind == 2) return kCIVersionLegacy;
    // Kinds 3 and 4 both land on 95, so a file of kind 4 is rewritten as kind 3 by the next sync.
    return kind == 5 ? kCIVersion96 : kCIVersionCurrent;
}

// Shifts fix the byte order whatever the host's: 0x01020304 is stored as 04 03 02 01.
void put_u32(uint8_t *at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = uint8_t(v >> (8 * i));
}
uint32_t get_u32(const uint8_t *at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | at[i];
    return v;
}

// For log lines only. buf must hold PATH_MAX bytes, and the result may point into it, so it lives
// no longer than buf.
const char *path_of(CIMetaInfo *info, char *buf) {
    if (info->file && fd_realpath(info->file, buf)) return buf;
    return kFileName;
}

// Opens the file object with flags; on failure the meta info is closed and -1 returned.
int open_file(CIMetaInfo *info, int flags) {
    // Callers set file to null and descriptor to -1 beforehand, so that the close after a failed
    // fd_create has no stale descriptor to unlock.
    info->file = fd_create(info->directory, kFileName, flags);
    if (info->file) info->descriptor = fd_open(info->file);
    if (info->file && info->descriptor >= 0) return 0;
    // The unlock and close calls below may overwrite errno, so the cause of the failed open is
    // kept across them.
    const int saved = errno;
    CIMetaInfoClose(info);
    errno = saved;
    return -1;
}

}  // namespace

bool CIDocCountsNonEmpty(const CIDocCounts *counts) {
    if (!counts) return false;
    for (uint64_t c : counts->counts)
        if (c) return true;
    return false;
}

// Overwrites file and descriptor without releasing them, so a record that holds an open file goes
// through CIMetaInfoClose first.
void CIMetaInfoInit(CIMetaInfo *info) { *info = CIMetaInfo{}; }

// The four counts are not set here, and the first sync writes them as the caller's record holds
// them; CIMetaInfoInit beforehand makes them 0.
int CIMetaInfoCreate(int directory, CIMetaInfo *info, CICompatibilityVersion compatibility,
                     bool refuseExisting) {
    if (compatibility < 0 || compatibility > kCICompatibility96) return ki::kErrInvalid;
    info->directory = directory;
    info->descriptor = -1;
    info->file = nullptr;
    info->cleanGeneration = 0;
    info->shadowedGeneration = 0;
    info->version = kVersionTable[compatibility];
    _ContentIndexInit();
    if (refuseExisting) {
        const int existing = openat(directory, kFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (existing >= 0) {
            char path[PATH_MAX];
            // This second file object serves only to resolve the full path for the log; without it
            // the bare file name is logged.
            fd_ptr *probe = fd_create(directory, kFileName, O_RDONLY);
            kiLogError(LOG_CI, "Tried to create index when index already existed %s",
                       probe && fd_realpath(probe, path) ? path : kFileName);
            if (probe) fd_release(probe);
            close(existing);
            CIMetaInfoClose(info);
            return -1;
        }
    }
    if (open_file(info, O_RDWR | O_CREAT | O_TRUNC) != 0) return -1;
    if (const int err = _CIMetaInfoSync(info, false)) {
        CIMetaInfoClose(info);
        return err;
    }
    // The attempt without waiting comes first so that contention is logged before the blocking
    // call, which may wait as long as another holder keeps the lock.
    if (flock(info->descriptor, LOCK_EX | LOCK_NB) != 0) {
        char path[PATH_MAX];
        kiLogError(LOG_CI, "flock err: %d,  %s", errno, path_of(info, path));
        // A store whose lock cannot be had must not be written: a second writer may hold it.
        if (flock(info->descriptor, LOCK_EX) != 0) {
            const int err = ki::errno_or(ki::kErrInvalid);
            kiLogError(LOG_CI, "flock err: %d,  %s", err, path_of(info, path));
            CIMetaInfoClose(info);
            return err;
        }
    }
    return 0;
}

// Only opens and locks: generations, counts and version stay as they were until CIMetaInfoRead
// fills them through the same file object.
int CIMetaInfoOpenAndLock(int directory, bool readOnly, CIMetaInfo *info) {
    info->directory = directory;
    info->descriptor = -1;
    info->file = nullptr;
    info->readOnly = readOnly;
    _ContentIndexInit();
    if (open_file(info, readOnly ? O_RDONLY : O_RDWR) != 0) return -1;
    if (readOnly) return 0;
    if (flock(info->descriptor, LOCK_EX | LOCK_NB) == 0) return 0;
    char path[PATH_MAX];
    kiLogWarning(LOG_CI, "flock err: %d,  %s", errno, path_of(info, path));
    if (flock(info->descriptor, LOCK_EX) == 0) {
        kiLogWarning(LOG_CI, "flock acquired: %s", path_of(info, path));
        return 0;
    }
    const int err = ki::errno_or(ki::kErrInvalid);
    kiLogError(LOG_CI, "flock err: %d,  %s", err, path_of(info, path));
    CIMetaInfoClose(info);
    return err;
}

int CIMetaInfoRead(CIMetaInfo *info, CICompatibilityVersion compatibility) {
    (void)compatibility;  // every reader maps kinds 3 to 5 to 95 alike
    if (!info->file || info->descriptor < 0) return -1;
    uint8_t words[kCIMetaInfoFileSize];
    // A file of 27 bytes is refused, while bytes after the 28th are ignored.
    if (fd_pread(info->file, words, sizeof words, 0) != ssize_t(sizeof words)) {
        char path[PATH_MAX];
        kiLogError(LOG_CI, "invalid generation file, resetting %s", path_of(info, path));
        return -1;
    }
    const uint32_t kind = get_u32(words);
    // version_for_kind maps unknown kinds to 95, so without this check a kind word of 9 would pass
    // as a current store.
    if (kind < 2 || kind > 5) return -1;
    const uint32_t clean = get_u32(words + 4);
    const uint32_t shadowed = get_u32(words + 8);
    // A refused file leaves the record as it was.
    if (shadowed > clean) return -1;
    info->cleanGeneration = clean;
    info->shadowedGeneration = shadowed;
    info->cleanScanCount = get_u32(words + 12);
    info->cleanLiveCount = get_u32(words + 16);
    info->shadowScanCount = get_u32(words + 20);
    info->shadowLiveCount = get_u32(words + 24);
    info->version = version_for_kind(kind);
    return 0;
}

// All seven words go out in one write at offset 0, and since the size is fixed, a rewrite replaces
// the old contents without truncating.
int _CIMetaInfoSync(CIMetaInfo *info, bool fullFlush) {
    if (!info->file) return ki::kErrInvalid;
    uint8_t words[kCIMetaInfoFileSize];
    put_u32(words, kind_for_version(info->version));
    put_u32(words + 4, info->cleanGeneration);
    put_u32(words + 8, info->shadowedGeneration);
    put_u32(words + 12, info->cleanScanCount);
    put_u32(words + 16, info->cleanLiveCount);
    put_u32(words + 20, info->shadowScanCount);
    put_u32(words + 24, info->shadowLiveCount);
    // A short write sets no errno; clearing it first keeps an older error from being reported in
    // place of -1.
    errno = 0;
    if (fd_pwrite(info->file, words, sizeof words, 0) != ssize_t(sizeof words)) {
        const int err = errno ? errno : -1;
        kiLogError(LOG_CI, "write err: %d", err);
        return err;
    }
    if (fd_sync(info->file, fullFlush) != 0) {
        const int err = ki::errno_or(ki::kErrInvalid);
        kiLogError(LOG_CI, "sync err: %d", err);
        return err;
    }
    return 0;
}

// While terminating, the write and fd_sync still happen; only the full flush is dropped.
int CIMetaInfoSync(CIMetaInfo *info) { return _CIMetaInfoSync(info, !CIProcessIsTerminating()); }

void CIMetaInfoClose(CIMetaInfo *info) {
    // After a half-finished open the file object may exist without a descriptor; then only the
    // release below applies.
    if (info->file && info->descriptor >= 0) {
        (void)flock(info->descriptor, LOCK_UN);
        fd_close(info->file, info->descriptor);
    }
    // Resetting both fields makes a second close do nothing.
    info->descriptor = -1;
    if (info->file) fd_release(info->file);
    info->file = nullptr;
}

void CIProcessTerminating() {
    // Only the change from false to true is made, so repeated calls have no further effect.
    bool expected = false;
    (void)gTerminating.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}
bool CIProcessIsTerminating() { return gTerminating.load(std::memory_order_acquire); }

namespace ki::testing {
void ci_reset_process_terminating() { gTerminating.store(false, std::memory_order_release); }
}  // namespace ki::testing
