// Creating a fresh index: generation markers, the content-index meta info and first content
// indexes, the object store with its first ids fixed, the reverse directory store, then
// initialisation. The created index starts dirty.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "base/CrashState.h"
#include "base/KILog.h"
#include "common/files/fd_obj.h"
#include "core/index/KISync.h"
#include "core/index/KestrumIndex.h"
#include "host/faults/ContentIndexExceptionHandler.h"
#include "paths/FileTree.h"
#include "store/datastore/DBInterface.h"

namespace {

// Content-type identifiers whose value ids every store makes first, "base.message" first. Stored
// indexes depend on the ids this order gives: append, never reorder.
constexpr const char *kPrecreatedTypes[] = {
    "base.message",    "base.item",    "base.data",        "base.text",
    "base.plain-text", "base.image",   "base.audio",       "base.movie",
    "base.folder",     "base.archive", "base.source-code", "base.font",
    "base.contact",    "base.event",   "base.application", "base.content",
};

// Markers: "tmp.FrostVarnel" is rewritten, the others are made when missing. 0 or errno.
int write_markers(int dirfd) {
    struct Marker {
        const char *name;
        int flags;
    };
    static const Marker kMarkers[] = {
        {"tmp.FrostVarnel", O_RDWR | O_CREAT | O_TRUNC}, {"tmp.Corvane", O_RDONLY | O_CREAT},
        {"Corvane.created", O_RDONLY | O_CREAT},         {"tmp.Ferrow", O_RDONLY | O_CREAT},
        {"Ferrow.created", O_RDONLY | O_CREAT},
    };
    for (const Marker &m : kMarkers) {
        const int fd = openat(dirfd, m.name, m.flags | O_NOFOLLOW | O_CLOEXEC, 0600);
        ki_count_index_write();
        if (fd < 0) return ki::errno_or(ki::kErrInvalid);
        close(fd);
    }
    return 0;
}

// Reserved field ids, the pre-created type values and the first fields, in the order that gives
// "_kQVItemRetrovanePath" id 9 on a second-generation store.
void fix_store_ids(datastore_info *store, bool legacy) {
    if (legacy) {
        (void)db_create_id_for_field(store, "_kQVXXXX___DUMMY", 0, 0);
    } else {
        for (uint16_t k = 0; db_create_id_for_field(store, "_kQVXXXX___DUMMY", k, k) <= 5; ++k) {
        }
    }
    for (const char *type : kPrecreatedTypes) (void)db_create_id_for_value(store, type);
    (void)db_create_id_for_field(store, "kQVItemContentTypeTree", 0x330, 11);
    (void)db_create_id_for_field(store, "kQVItemSupportFileType", 0x330, 11);
    (void)db_create_id_for_field(store, "_kQVItemRetrovanePath", 0, 0);
    (void)db_create_id_for_field(store, "kQVItemContentType", 0x310, 11);
    (void)db_create_id_for_field(store, "_kQVItemGroupId", 0x108, 2);
}

// Commits a new reverse store once, so that its shadow exists before any state names it: a dirty
// index rolls the store back to its shadow at the next open.
int commit_new_reverse_store(ReverseDirStoreRef store) NO_THREAD_SAFETY_ANALYSIS {
    lockReverseStore(store);
    downgradeReverseStore(store);
    int err = flushReverseStore(store);
    if (!err) err = commitSyncReverseStore(store, false);
    if (!err) err = shadowReverseStore(store, false, nullptr);
    if (!err) err = commitShadowReverseStore(store);
    unlockReverseStore(store);
    ki_count_index_write();
    return err;
}

}  // namespace

int ki_create_new_index(KIRef *out, int dirfd, KIVolumeParams *volume, KIVolumeParams *indexVolume,
                        uint32_t options, KIFileOps ops, const KIIndexCallbacks *callbacks,
                        KIPersistentIDStoreRef psid, const KICancelFlag *cancel) {
    if (out) *out = nullptr;
    if (options & kKIOptionReadOnly) return -1;
    _KITuningInit();
    (void)makeThreadId();
    const bool legacy = options & kKIOptionLegacy;
    const bool fsOnly = options & (kKIOptionLongCrashWindow | kKIOptionLegacy);
    int step = 0;
    bool idsFixed = false;
    int savedDir = -1;
    bool dirEntered = false;
    int err = ki::kErrInvalid;

    KIRef index = ki_alloc_index(ops, callbacks, cancel);
    auto fail = [&](int where) {
        err = ki::errno_or(err);
        kiLogInfo(LOG_GENERAL, "Failed at %d (%d)", where, idsFixed ? 1 : 0);
        if (dirEntered) resetDir(savedDir);
        ki_abandon_index(index, callbacks, out);
        errno = err;
        return -1;
    };
    if (!index) return err = ki::kErrNoMemory, fail(++step);
    ++step;
    if (ki_canceled(cancel)) {
        _ki_set_error_str("open canceled");
        return err = kKICanceledError, fail(step);
    }

    bool noVolumeMode = false;
    if (volume && volume->volumeFd != -1)
        index->volumeFd = fcntl(volume->volumeFd, F_DUPFD_CLOEXEC, 0);
    if (index->volumeFd < 0) {
        if (options & kKIOptionNoStores) return fail(++step);
        kiLogNormal(LOG_GENERAL, "No volume fd");
        noVolumeMode = !legacy && !(options & kKIOptionNoVolumeForCI);
    }

    int result = 0;
    if (!(options & kKIOptionNoStores)) {
        step = 6;
        if (!callbacks) {
            kiLogError(LOG_GENERAL, "failed assertion '%s'", "callbacks");
            _ki_set_error_str("callbacks");
            return fail(step);
        }
        step = 7;
        const bool volumeReadOnly = volume && (volume->capabilities & 0x1);
        if (check_crash_state(dirfd, volumeReadOnly, options & kKIOptionLongCrashWindow, nullptr)) {
            kiLogError(LOG_GENERAL, "check_crash_state: %d for %s", 1, "index");
            _ki_set_error_str("Rebuilding index because of repeated crashes");
            return fail(step);
        }
        step = 8;
        index->dirFd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
        if (index->dirFd < 0) return fail(step);
        kiLogDebug(LOG_SDB, "Opened %s successfully\n", "index directory");
        kiLogDebug(LOG_SDB, "Try %s/%s\n", "index directory", "store.db");

        step = 9;
        if (int e = write_markers(index->dirFd)) {
            _ki_set_error_str("write markers failed");
            return err = e, fail(step);
        }
        ki_index_crash_point("create-markers");
        index->set_flag(kKIFlagThisGeneration);
        index->set_flag(kKIFlagLaterGeneration);
        const ki_content_index_ops &ci = ki_ci_ops();
        index->syncSet = ci.list_create(2);
        index->liveSet = ci.list_create(2);
        if (!setDir(index->dirFd, &savedDir)) return fail(step);
        dirEntered = true;

        step = 10;
        const CICompatibilityVersion kind = legacy         ? kCICompatibilityLegacy
                                            : noVolumeMode ? kCICompatibility96
                                                           : kCICompatibilityCurrent;
        if (int e = CIMetaInfoCreate(index->dirFd, &index->metaInfo, kind, false)) {
            _ki_set_error_str("create meta info error");
            return err = e > 0 ? e : ki::errno_or(ki::kErrInvalid), fail(step);
        }
        ki_count_index_write();
        ki_index_crash_point("create-meta-info");
        index->set_flag(kKIFlagOption1, options & kKIOptionLongCrashWindow);
        if (volume) index->set_flag(kKIFlagCap200, volume->capabilities & 0x200);

        step = 11;
        uint32_t ciFlags = kCIOpenCreate | kCIOpenThisGeneration;
        if (!fsOnly) ciFlags |= kCIOpenDirStore;
        if (options & kKIOptionLongCrashWindow) ciFlags |= kCIOpenOption1;
        if (noVolumeMode) ciFlags |= kCIOpenNoVolume;
        uint64_t recoverTime = 0, maxDocId = 0;
        const int bulk = ci.open_bulk(&index->metaInfo, nullptr, index->syncSet, index->liveSet,
                                      ciFlags, cancel, &recoverTime, &maxDocId);
        index->recoverScanTime.store(recoverTime);
        if (bulk == -1 || bulk == -2) {
            kiLogError(LOG_GENERAL, "Could not create new content index");
            return fail(step);
        }
        ki_index_crash_point("create-content-indexes");

        step = 12;
        kiLogDebug(LOG_SDB, "Creating store at %s/%s.", "index directory", "store.db");
        const int storeFlags = legacy ? 0x1000 : noVolumeMode ? 0x2900 : 0x2100;
        index->store = db_create_datastore(index->dirFd, "store.db", storeFlags, false);
        if (!index->store) {
            kiLogError(LOG_SDB, "Could not create store at path '%s/%s'", "index directory",
                       "store.db");
            _ki_set_error_str("create datastore failed");
            return fail(step);
        }
        ki_index_crash_point("create-store");
        if (!fsOnly) {
            index->dirStore = createReverseStore(index->dirFd);
            if (!index->dirStore || commit_new_reverse_store(index->dirStore) != 0) {
                kiLogError(LOG_SDB, "Could not create reverse dir store at path '%s'",
                           "index directory");
                _ki_set_error_str("create dirstore failed");
                return fail(step);
            }
        }
        ki_index_crash_point("create-dirstore");
        fix_store_ids(index->store, legacy);
        idsFixed = true;
    }

    step = 13;
    if (out) *out = index;
    result = KIInitIndex(index, volume, indexVolume, options, psid);
    if (result < 0) {
        if (!ki::thread_error_text()[0]) _ki_set_error_str("init index error");
        return fail(step);
    }
    step = 14;
    if (!(options & kKIOptionNoStores) && result == 0) {
        // The tokenizer and repaired-index properties are stored by the properties work; the
        // fresh index already tokenizes with the current rules.
        if (!legacy) index->set_flag(kKIFlagLegacyTokenizer, false);
        // One full sync gives every fresh store and content index its shadow copy, so that an
        // index killed before its first sync rolls back to something at the next open.
        if (int e = ki_sync_new_index(index)) {
            _ki_set_error_str("first sync failed");
            return err = e, fail(step);
        }
        if (int e = ki_set_obj_state(index, index, kKIIndexStateDirty)) {
            _ki_set_error_str("write index state failed");
            return err = e, fail(step);
        }
        ki_index_crash_point("create-state");
    }
    if (dirEntered) resetDir(savedDir);
    return result;
}

namespace {
// The cancel word of KICreateIndex: nothing ever sets it.
KICancelFlag gCreateCancel;
}  // namespace

int ki_create_index(KIRef *out, TSStringRef path, KIVolumeParams *volume,
                    KIVolumeParams *indexVolume, uint32_t options, uint64_t *total0,
                    uint64_t *total1, uint64_t *total2, KIFileOps ops,
                    const KIIndexCallbacks *callbacks, KIPersistentIDStoreRef psid) {
    if (out) *out = nullptr;
    char fsPath[1025];
    if (!path || !TSStringGetCString(path, fsPath, sizeof fsPath, kTSStringEncodingUTF8) ||
        std::strlen(fsPath) > 1024 - 1) {
        _ki_set_error_str("invalid path");
        errno = ENAMETOOLONG;
        return -1;
    }
    // Every file is opened relative to the directory, and the directory's syncs (of the renames
    // that commit) go through the same descriptor, which a path-only descriptor refuses with
    // EBADF. Path-only remains for a directory the process may search but not read.
    int dirfd = open(fsPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0 && errno == EACCES) dirfd = open(fsPath, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) {
        _ki_set_error_str("invalid path");
        return -1;
    }
    const bool totals = total0 && total1 && total2;
    const bool fallback = (options & kKIOptionCreateFallback) && !(options & kKIOptionReadOnly);
    // When a fresh index may follow, a failed open must not hand back the table the fresh index
    // goes on to use: the open gets it without its release slot.
    KIIndexCallbacks withheld{};
    if (callbacks) withheld = *callbacks, withheld.release = nullptr;
    const KIIndexCallbacks *openTable = fallback && callbacks ? &withheld : callbacks;
    CIDocCounts counts{};
    int result = _KIOpenIndex(out, dirfd, volume, indexVolume, options, totals ? &counts : nullptr,
                              ops, openTable, psid, nullptr, &gCreateCancel);
    if (result >= 0 && out && *out) (*out)->callbacks = callbacks;
    if (result >= 0 && totals) {
        uint64_t *places[3] = {total0, total1, total2};
        for (int k = 0; k < 3; ++k)
            *places[k] = counts.counts[k] + counts.counts[3 + k] + counts.counts[6 + k];
    }
    if (result < 0 && fallback) {
        if (totals) *total0 = *total1 = *total2 = 0;
        result = ki_create_new_index(out, dirfd, volume, indexVolume, options, ops, callbacks, psid,
                                     &gCreateCancel);
        result = result == 0 ? 1 : result;
    }
    // Each created index gets a cancel word of its own: a close during termination sets it.
    if (result >= 0 && out && *out) (*out)->cancel = &(*out)->ownCancel;
    // The index holds its own duplicate: this descriptor is not needed past the call.
    const int saved = errno;
    close(dirfd);
    errno = saved;
    return result;
}
