// Opening a store's content indexes as the sync list and the live list: a clean open from the
// heads, recovery from the shadow copies (a failure in the live list keeps what opened before it),
// the library-version rebuild rule, creation of the first pair, and the lists themselves.
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include "base/KILog.h"
#include "common/files/QVFileUtil.h"
#include "common/files/fd_obj.h"
#include "contentindex/ContentIndexFront.h"
#include "contentindex/ContentIndexInternal.h"
#include "paths/FileTree.h"

// ---- Lists ----

bool CIBulkListAppend(CIBulkList *list, ContentIndexPtr index) {
    // Capacity goes 4, 8, 16 and so on. If realloc fails, the old array is still valid and the
    // list is unchanged; the index was not taken, so the caller still has to free it.
    if (list->count == list->capacity) {
        const uint32_t capacity = list->capacity ? list->capacity * 2 : 4;
        void *grown = realloc(list->indexes, capacity * sizeof(ContentIndexPtr));
        if (!grown) return false;
        list->indexes = static_cast<ContentIndexPtr *>(grown);
        list->capacity = capacity;
    }
    list->indexes[list->count++] = index;
    return true;
}

// Frees the indexes but keeps the array and its capacity, so the same list can be filled again, as
// happens when recovery follows a failed clean open.
void _CIIndexSetRemoveAllValues(CIBulkList *list) {
    if (!list) return;
    for (uint32_t i = 0; i < list->count; ++i) {
        freeIndex(list->indexes[i]);
        list->indexes[i] = nullptr;
    }
    list->count = 0;
    list->writable = -1;
}

// Releases what the list owns but not the list struct itself. A second call finds no indexes and a
// NULL array, which free accepts.
void CIBulkListDestroy(CIBulkList *list) {
    if (!list) return;
    _CIIndexSetRemoveAllValues(list);
    free(list->indexes);
    list->indexes = nullptr;
    list->capacity = 0;
}

// ---- Single indexes ----

namespace {

// Only the pointer is stored, not the text, so a string set here has to stay alive as long as it
// may be read.
std::atomic<const char *> sLibraryVersion{nullptr};

const char *fs_type_name(long type) {
    // The cast matters where long has 32 bits: the btrfs number is above the signed range, would
    // arrive negative and would match no case.
    switch (static_cast<unsigned long>(type)) {
        // ext2 and ext3 report this same number, so they are named ext4 too.
        case 0xEF53:
            return "ext4";
        case 0x01021994:
            return "tmpfs";
        case 0x58465342:
            return "xfs";
        case 0x9123683E:
            return "btrfs";
        case 0x794C7630:
            return "overlay";
        default:
            return "unknown";
    }
}

// "(name, t: type, st: subtype, f: flags)" of the volume holding dirFd; heap string or NULL.
char *copyVolumeInfoStr(int dirFd) {
    // A directory of -1 is an accepted input and gives NULL without a log line, unlike a failing
    // fstatfs.
    if (dirFd == -1) return nullptr;
    struct statfs fs;
    if (fstatfs(dirFd, &fs) != 0) {
        kiLogError(LOG_CI, "fstatfs err:%d", errno);
        return nullptr;
    }
    char text[128];
    // Linux's statfs has no subtype, so that field is a constant 0. An ext4 volume gives a text
    // that begins "(ext4, t: 0xef53, st: 0x0".
    snprintf(text, sizeof text, "(%s, t: 0x%x, st: 0x%x, f: 0x%x)", fs_type_name(fs.f_type),
             unsigned(fs.f_type), 0u, unsigned(fs.f_flags));
    return strdup(text);
}

// The decimal number a version string begins with.
bool leading_number(const char *text, double *value) {
    // strtod by itself would skip leading blanks and take a sign; testing for a digit first rules
    // both out. Text such as "482.1.3" gives 482.1, and on false the value is left untouched. The
    // text must not be NULL.
    if (!isdigit(static_cast<unsigned char>(text[0]))) return false;
    *value = strtod(text, nullptr);
    return true;
}

// Together the two bounds make a half-open range: builds from 400 up to but not including 482 call
// for a rebuild.
constexpr double kRebuildBelow = 482;
constexpr double kRebuildFrom = 400;

// The rebuild rule applies only when the running library is itself at 482 or later. The version
// set for testing comes first, and a NULL or empty one falls back to the build string; a version
// that does not start with a digit switches the rule off.
bool library_checks_rebuild() {
    const char *version = sLibraryVersion.load();
    if (!version || !*version) version = index_buildString();
    double v;
    return leading_number(version, &v) && v >= kRebuildBelow;
}

// Number 3 gives "3." in the sync list and "live.3." in the live list. Creation, opening and
// deletion have to agree on these names, since the lists are found again by number alone.
std::string numbered_prefix(bool live, uint32_t number) {
    char prefix[32];
    snprintf(prefix, sizeof prefix, live ? "live.%u." : "%u.", number);
    return prefix;
}

}  // namespace

// Judges one index. True means the verdict in rebuild is final and no further index need be asked;
// false means go on, with rebuild set to true or left as it was.
bool ci_rebuildIndexCheck(const char *creatorBuild, const char *writerBuild, bool *rebuild) {
    double v;
    if (!leading_number(creatorBuild, &v)) return false;
    // The writer's build counts only when the creator's is below 400, and then v is overwritten
    // with it: creator "350" and writer "410" are judged as 410 and ask for a rebuild. If neither
    // reaches 400, rebuild is left alone.
    if (v < kRebuildFrom && !leading_number(writerBuild, &v)) return false;
    if (v >= kRebuildBelow) {
        *rebuild = false;
        return true;
    }
    if (v >= kRebuildFrom) *rebuild = true;
    return false;
}

void ci_setLibraryVersionForTesting(const char *version) { sLibraryVersion.store(version); }

ContentIndexPtr _CICreateNew(int dirFd, const char *prefix, uint64_t base, uint32_t transactionId,
                             int openFlags, bool docIdPositions, int32_t version) {
    // A prefix that is NULL or does not fit the fixed limit is refused before anything is created
    // on disk.
    if (!prefix || strlen(prefix) >= kCIPrefixMax) return nullptr;
    char *label = copyVolumeInfoStr(dirFd);
    int err = 0;
    ContentIndexPtr index =
        createIndex(dirFd, prefix, base, label, true, openFlags & kCIBulkOpenFullProperties,
                    openFlags & kCIBulkOpenDirStore, false, docIdPositions, &err, version);
    if (index) {
        index->transactionId = transactionId;
        // A base of 0 leaves the choice of base to createIndex, so the check applies only when the
        // caller asked for a particular one.
        KI_ASSERT(!base || index->base == base, "(!baseId) || newIndex->base==baseId");
        indexInactive(index);
    }
    free(label);
    return index;
}

namespace {

// The first word of a head file, -1 when it cannot be read; absent tells a missing file apart.
int32_t head_version(int dirFd, const char *name, bool *absent) {
    const int fd = openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    *absent = fd < 0 && errno == ENOENT;
    if (fd < 0) return -1;
    // The version starts at -1, and a read that brings fewer than four bytes also gives -1, so a
    // truncated head cannot pass for a version.
    int32_t version = -1;
    const ssize_t n = pread(fd, &version, sizeof version, 0);
    close(fd);
    return n == ssize_t(sizeof version) ? version : -1;
}

}  // namespace

// Returns the index version of a directory, or -1. Only a missing live head leads on to the shadow
// head; a live head that exists but cannot be read gives -1 at once.
int _CIGetVersionForDirectory(int dirFd) {
    bool absent = false;
    const int32_t version = head_version(dirFd, "0.indexHead", &absent);
    if (!absent) return version;
    // A directory restored from a serialised stream holds the shadow copies only; the open
    // recovers the live files from them. A shadow head still being written (version 1) is none.
    const int32_t shadow = head_version(dirFd, "0.shadowIndexHead", &absent);
    return shadow >= 94 && shadow <= kCIVersion96 ? shadow : -1;
}

// Turns the stored shutdown state into a grade: 4 for clean or shadowed, 3 for synced, 2 for a
// fast flush and 1 for any other value.
int _CIGetShutdownState(const ContentIndex *index) {
    switch (index->shutdownState) {
        case kIndexShutDownStateClean:
        case kIndexShutDownStateShadowed:
            return 4;
        case kIndexShutDownStateFastFlush:
            return 2;
        case kIndexShutDownStateSynced:
            return 3;
        default:
            return 1;
    }
}

// Tests the directory by really creating a file and writing to it, because permission bits alone
// would not show a read-only or full volume.
bool ci_directoryWritable(int dirFd) {
    std::random_device seed;
    std::mt19937 random(seed());
    for (int attempt = 0; attempt < 4; ++attempt) {
        char name[64];
        snprintf(name, sizeof name, "tmp.can_write.%d.%u", int(getpid()), unsigned(random()));
        const int fd =
            openat(dirFd, name, O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            // Only a name that is already taken is worth another try with a new random number. Any
            // other error is an answer about the directory; four taken names in a row also count
            // as not writable.
            if (errno == EEXIST) continue;
            return false;
        }
        (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        const char byte = 0;
        const bool wrote = pwrite(fd, &byte, 1, 0) == 1;
        (void)unlinkat(dirFd, name, 0);
        close(fd);
        return wrote;
    }
    return false;
}

// ---- Bulk open ----

namespace {

// The working state of one bulk open. The lists belong to the caller, while the label is freed at
// the end of _CIOpenBulk; sums and timeStamp grow with each index that opens.
struct OpenBulk {
    CIMetaInfo *info;
    CIBulkList *lists[2];  // sync, live
    int flags;
    const KICancelFlag *cancel;
    char *label = nullptr;
    char dirPath[PATH_MAX] = "";
    int32_t version = kCIIndexVersion;
    CIDocCounts sums{};
    uint64_t timeStamp = 0;
    // This name is used only in the log line that says recovery is not allowed.
    std::string unclean = "0.";  // the first index found to need recovery

    int dirFd() const { return info->directory; }
    bool flag(int f) const { return (flags & f) != 0; }

    void add(ContentIndexPtr index, const CIDocCounts &counts) {
        for (uint32_t i = 0; i < kCIDocCountSlots; ++i) sums.counts[i] += counts.counts[i];
        // The set's stamp is the newest among its indexes; zero and negative stamps are ignored,
        // so the cast to unsigned cannot turn one into a huge date.
        const int64_t stamp = _CIGetTimeStamp(index);
        if (stamp > 0 && uint64_t(stamp) > timeStamp) timeStamp = uint64_t(stamp);
    }
    void free_all() {
        _CIIndexSetRemoveAllValues(lists[0]);
        _CIIndexSetRemoveAllValues(lists[1]);
    }
    // Takes over the index in either case: if the list cannot grow, the index is freed here, so
    // callers must not touch it after a false.
    bool append(int which, ContentIndexPtr index) {
        if (CIBulkListAppend(lists[which], index)) return true;
        freeIndex(index);
        return false;
    }

    int create_first_pair();
    // 0 all heads clean, 1 shadow pending, -1 recovery needed.
    int check_heads();
    // True when every index listed clean opened.
    bool open_clean();
    // 0 all recovered, 1 failure in the live list, -1 failure in the sync list.
    int recover();
    bool rebuild_wanted() const;
};

int OpenBulk::create_first_pair() {
    // The pair gets transaction ids 1 and 2, and only the live index is created with
    // docIdPositions on.
    ContentIndexPtr sync = _CICreateNew(dirFd(), "0.", 0, 1, flags, false, version);
    if (!sync || !append(0, sync)) {
        _ki_set_error_str("create index error");
        kiLogInfo(LOG_CI, "Failed creating %s/%s", dirPath, "0.");
        return kCIOpenBulkFailed;
    }
    ContentIndexPtr live = _CICreateNew(dirFd(), "live.0.", 0, 2, flags, true, version);
    if (!live || !append(1, live)) {
        _ki_set_error_str("create index error");
        kiLogInfo(LOG_CI, "Failed creating %s/%s", dirPath, "live.0.");
        return kCIOpenBulkFailed;
    }
    return kCIOpenBulkCreated;
}

int OpenBulk::check_heads() {
    int result = 0;
    const uint32_t counts[2] = {info->cleanScanCount, info->cleanLiveCount};
    for (int which = 0; which < 2; ++which) {
        // The numbers are walked from the highest down, so with three indexes the order is 2, 1,
        // 0, and unclean names the highest one that fails. A count of 0 skips the loop.
        for (uint32_t n = counts[which]; n-- > 0;) {
            const std::string prefix = numbered_prefix(which == 1, n);
            const std::string name = index_fileName(prefix.c_str(), "indexHead");
            uint8_t page[kCIHeadSize];
            const int fd = openat(dirFd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            ssize_t got = -1;
            if (fd >= 0) {
                got = pread(fd, page, sizeof page, 0);
                close(fd);
            }
            // A head that is missing, unreadable or shorter than a full page is treated like an
            // unclean one, so the answer is recovery and not a hard error.
            if (got != ssize_t(sizeof page)) {
                kiLogInfo(LOG_CI, "%s invalid head (%d), will try to recover", prefix.c_str(),
                          got < 0 ? errno : EINVAL);
                unclean = prefix;
                return -1;
            }
            uint32_t state;
            // The state is the second 32-bit word, right after the version word. memcpy is used
            // because the byte buffer has no alignment guarantee for a uint32_t.
            memcpy(&state, page + 4, sizeof state);
            if (state != kIndexShutDownStateClean && state != kIndexShutDownStateFastFlush &&
                state != kIndexShutDownStateSynced && state != kIndexShutDownStateShadowed) {
                kiLogInfo(LOG_CI, "Unclean shutdown of %s/%s; needs recovery", dirPath,
                          prefix.c_str());
                unclean = prefix;
                return -1;
            }
            // A synced head still counts as usable, but one is enough to make the whole set report
            // a pending shadow, provided no other head fails.
            if (state == kIndexShutDownStateSynced) result = 1;
        }
    }
    return result;
}

bool OpenBulk::open_clean() {
    const uint32_t counts[2] = {info->cleanScanCount, info->cleanLiveCount};
    for (int which = 0; which < 2; ++which) {
        for (uint32_t n = 0; n < counts[which]; ++n) {
            const std::string prefix = numbered_prefix(which == 1, n);
            CIDocCounts own{};
            int err = 0;
            ContentIndexPtr index =
                openIndex(dirFd(), prefix.c_str(), 0, label, flag(kCIBulkOpenReadOnly),
                          flag(kCIBulkOpenFullProperties), flag(kCIBulkOpenDirStore), &own, &err,
                          cancel, version);
            // If openIndex succeeds and the append fails, append has already freed the index, so
            // falling through to the failure path needs no cleanup.
            if (index && append(which, index)) {
                add(index, own);
                continue;
            }
            // A canceled open says nothing about the state of the index, so it is not recorded as
            // needing recovery. Indexes opened before the failure stay in the lists until the
            // caller frees them.
            if (!ki_canceled(cancel)) {
                kiLogInfo(LOG_CI, "Could not open %s/%s; needs recovery", dirPath, prefix.c_str());
                timeStamp = 0;
                unclean = prefix;
            }
            return false;
        }
    }
    return true;
}

int OpenBulk::recover() {
    // Recovery goes by the shadow counts and not the clean ones, since the shadow copies are what
    // the indexes are restored from.
    const uint32_t counts[2] = {info->shadowScanCount, info->shadowLiveCount};
    for (int which = 0; which < 2; ++which) {
        // The sign tells the caller what can be kept: after a live failure the sync list is
        // complete and the live indexes before the bad one are usable; after a sync failure the
        // whole set is given up.
        const int failure = which == 0 ? -1 : 1;
        for (uint32_t n = 0; n < counts[which]; ++n) {
            const std::string prefix = numbered_prefix(which == 1, n);
            const char *p = prefix.c_str();
            CIDocCounts own{};
            int err = 0;
            ContentIndexPtr index = nullptr;
            // A read-only open must not rewrite the live files, so it opens the shadow copies
            // directly. Otherwise recoverIndex restores the files first and the index is then
            // opened in the normal way.
            if (flag(kCIBulkOpenReadOnly)) {
                index = openIndexShadow(dirFd(), p, 0, label, flag(kCIBulkOpenFullProperties),
                                        flag(kCIBulkOpenDirStore), &err, version);
                if (!index) {
                    _ki_set_error_str("open index shadow error");
                    return failure;
                }
                // openIndexShadow has no output for counts, so they are taken from the index; both
                // branches then feed the same sums.
                own = index->counts;
            } else {
                if (!recoverIndex(dirFd(), p, flag(kCIBulkOpenDirStore), cancel, version)) {
                    kiLogInfo(LOG_CI, "could not recover %s/%s", dirPath, p);
                    _ki_set_error_str("recover index error");
                    return failure;
                }
                index = openIndex(dirFd(), p, 0, label, false, flag(kCIBulkOpenFullProperties),
                                  flag(kCIBulkOpenDirStore), &own, &err, cancel, version);
                if (!index) {
                    kiLogInfo(LOG_CI, "could not open %s/%s", dirPath, p);
                    _ki_set_error_str("open recovered index error");
                    return failure;
                }
            }
            if (!append(which, index)) return failure;
            add(index, own);
        }
    }
    return 0;
}

// The last verdict wins until one is final. With creator builds 450 and then 490, the first sets
// rebuild to true, the second sets it back to false and ends the loop, so a single index at 482 or
// later prevents the rebuild.
bool OpenBulk::rebuild_wanted() const {
    bool rebuild = false;
    for (const CIBulkList *list : lists)
        for (uint32_t i = 0; i < list->count; ++i)
            if (ci_rebuildIndexCheck(list->indexes[i]->creatorBuild, list->indexes[i]->writerBuild,
                                     &rebuild))
                return rebuild;
    return rebuild;
}

// Slots 0 to 8 repeat live, scan, recover three times, so slot 4 goes into the scan total; slots 9
// to 12 are printed one by one.
void log_limbo(const CIDocCounts &c) {
    kiLogInfo(LOG_CI,
              "limbo counts live:%ld scan:%ld recover:%ld internal:%d priority:%d setAttr:%d "
              "migrate:%d",
              long(c.counts[0] + c.counts[3] + c.counts[6]),
              long(c.counts[1] + c.counts[4] + c.counts[7]),
              long(c.counts[2] + c.counts[5] + c.counts[8]), int(c.counts[9]), int(c.counts[10]),
              int(c.counts[11]), int(c.counts[12]));
}

}  // namespace

// Opens, creates or recovers the whole set. The heads decide first, a failed clean open falls back
// to recovery, and a recovery that fails in the live list keeps the part before the failure. On a
// recovered result the counts in info are changed to match the lists.
int _CIOpenBulk(CIMetaInfo *info, CIDocCounts *counts, CIBulkList *syncList, CIBulkList *liveList,
                int openFlags, const KICancelFlag *cancel, uint64_t *timeStamp,
                uint64_t *lastValidDocId) {
    if (ki_canceled(cancel)) {
        _ki_set_error_str("open canceled");
        return kCIOpenBulkFailed;
    }
    *timeStamp = 0;
    *lastValidDocId = 0;
    if (!info || !info->file) {
        _ki_set_error_str("No meta info");
        kiLogInfo(LOG_CI, "No meta info");
        return kCIOpenBulkFailed;
    }
    // The clean generation may equal the shadowed one or be ahead of it; one that lags behind
    // means info contradicts itself, and nothing is opened from it.
    if (info->cleanGeneration < info->shadowedGeneration) {
        _ki_set_error_str("invalid meta info");
        kiLogInfo(LOG_CI, "invalid meta info");
        return kCIOpenBulkFailed;
    }
    if (counts) *counts = CIDocCounts{};
    OpenBulk open{info, {syncList, liveList}, openFlags, cancel, nullptr};
    // Version 96 is kept as it is; any other value in info opens as the standard index version.
    open.version = info->version == kCIVersion96 ? kCIVersion96 : kCIIndexVersion;
    open.label = copyVolumeInfoStr(info->directory);
    // The path serves the log messages only, so failing to resolve it leaves an empty string and
    // the open goes on.
    if (!faccurate_realpath(info->directory, open.dirPath)) open.dirPath[0] = 0;
    // The steps run inside a lambda so that each return in it still passes the common end below,
    // where the outputs are set and the label is freed.
    const int result = [&]() -> int {
        // Generation 0 means no index was ever committed here. That is a failure unless the caller
        // allows creation, and then the first pair is made.
        if (info->cleanGeneration == 0) {
            if (!open.flag(kCIBulkOpenCreate)) {
                _ki_set_error_str("success: no data in index, rebuilding");
                return kCIOpenBulkFailed;
            }
            return open.create_first_pair();
        }
        // Without the trust flag the heads are not even read, and the open goes straight to
        // recovery.
        bool recoveryNeeded = !open.flag(kCIBulkOpenTrustHeads);
        bool shadowPending = false;
        if (!recoveryNeeded) {
            const int heads = open.check_heads();
            recoveryNeeded = heads < 0;
            shadowPending = heads == 1;
        }
        // Heads that look clean do not settle it: opening an index can still fail, and recovery
        // then takes over, unless the failure came from a cancel.
        if (!recoveryNeeded && !open.open_clean()) {
            if (ki_canceled(cancel)) {
                open.free_all();
                _ki_set_error_str("open canceled");
                return kCIOpenBulkFailed;
            }
            recoveryNeeded = true;
        }
        bool recovered = false;
        int recovery = 0;
        if (recoveryNeeded) {
            // Recovery appends to the same two lists, so indexes left from a partial clean open
            // would otherwise be listed twice and stay open while their files are restored.
            open.free_all();
            if (ki_canceled(cancel)) {
                _ki_set_error_str("open canceled");
                return kCIOpenBulkFailed;
            }
            if (!open.flag(kCIBulkOpenRecover)) {
                const char *text = ki::thread_error_text();
                // This one error text says more than the general message, so it is kept for the
                // caller; any other text, or none, is replaced.
                if (!text || strcmp(text, "invalid term update set") != 0)
                    _ki_set_error_str("needs recovery");
                kiLogInfo(LOG_CI, "recovery not allowed for %s/%s", open.dirPath,
                          open.unclean.c_str());
                return kCIOpenBulkFailed;
            }
            // The failed clean open may have added some indexes already; without this reset their
            // documents would be counted twice.
            open.sums = CIDocCounts{};
            open.timeStamp = 0;
            recovery = open.recover();
            recovered = true;
        }
        if (recovery == 0) {
            // A rebuild is never asked for on a read-only open, and the cheap flag tests come
            // before the walk over the indexes.
            if (!open.flag(kCIBulkOpenReadOnly) && !open.flag(kCIBulkOpenNoRebuildCheck) &&
                library_checks_rebuild() && open.rebuild_wanted()) {
                _ki_set_error_str("success: intentionally rebuilding the index");
                open.free_all();
                return kCIOpenBulkFailed;
            }
            // A set without a sync index is of no use, even if live indexes opened.
            if (syncList->count == 0) {
                open.free_all();
                return kCIOpenBulkFailed;
            }
            if (recovered) {
                // The lists were filled by the shadow counts, so the clean counts are set to the
                // same numbers; otherwise the next clean open would look for the wrong indexes.
                info->cleanScanCount = info->shadowScanCount;
                info->cleanLiveCount = info->shadowLiveCount;
                return kCIOpenBulkRecovered;
            }
            return shadowPending ? kCIOpenBulkShadowPending : kCIOpenBulkClean;
        }
        // The cancel test is essential here: a canceled recovery also ends early in the live list,
        // and without the test the code below would delete live indexes that have nothing wrong
        // with them.
        if (recovery > 0 && !ki_canceled(cancel) && syncList->count > 0) {
            // The id handed back comes from the end of the last index kept, a live one if there is
            // one. An index with base 1000 and 50 slots gives 1050.
            const CIBulkList *last = liveList->count ? liveList : syncList;
            const ContentIndex *index = last->indexes[last->count - 1];
            *lastValidDocId = index->base + index->payloadCount;
            char when[64] = "";
            const time_t t = time_t(open.timeStamp);
            struct tm local;
            if (localtime_r(&t, &local)) strftime(when, sizeof when, "%F %T", &local);
            kiLogInfo(LOG_CI, "recover needed, scan date: %s, last valid doc id:%ld, %s", when,
                      long(*lastValidDocId), index->prefix);
            // This clears the index that failed and those after it. With a shadow count of 5 and
            // two live indexes opened, live.2., live.3. and live.4. are deleted.
            for (uint32_t n = liveList->count; n < info->shadowLiveCount; ++n) {
                const std::string prefix = numbered_prefix(true, n);
                kiLogInfo(LOG_CI, "deleting index %s/%s", open.dirPath, prefix.c_str());
                index_DeleteIndex(nullptr, info->directory, prefix.c_str(), false, false);
            }
            // All four counts now match what is really open, so a later open does not look for the
            // deleted indexes.
            info->cleanScanCount = info->shadowScanCount = syncList->count;
            info->cleanLiveCount = info->shadowLiveCount = liveList->count;
            return kCIOpenBulkRecovered;
        }
        open.free_all();
        if (ki_canceled(cancel)) _ki_set_error_str("open canceled");
        return kCIOpenBulkFailed;
    }();
    // A newly created pair is left out: its counts stay at the zeros written earlier, and there is
    // nothing to log.
    if (result == kCIOpenBulkClean || result == kCIOpenBulkRecovered ||
        result == kCIOpenBulkShadowPending) {
        if (counts) *counts = open.sums;
        log_limbo(open.sums);
    }
    if (result != kCIOpenBulkFailed) *timeStamp = open.timeStamp;
    free(open.label);
    fd_close_inactive(info->directory, nullptr);
    return result;
}
