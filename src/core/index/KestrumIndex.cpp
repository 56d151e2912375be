// The index object's life outside open and create: allocation, the process-wide set of open
// indexes, the resolver through which jobs reach an index's queues, process-wide tuning, the
// close, and the hooks that later work fills.
#include "core/index/KestrumIndex.h"
#include "core/index/KILiveQuery.h"
#include "core/index/KISearchServices.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "base/KILog.h"
#include "core/index/KILocalizedTerms.h"
#include "contentindex/ContentIndexCommon.h"
#include "core/index/KIHostClosure.h"
#include "core/index/KIJournal.h"
#include "core/index/KIRemap.h"
#include "core/index/KIShutdown.h"
#include "core/sched/KIJob.h"
#include "paths/FileTree.h"
#include "store/datastore/DBInterface.h"

namespace {

// Every index opened or created with stores, for process termination.
std::vector<KIRef> all_indexes GUARDED_BY(schlock);

// Raised by ki_alloc_index and lowered by ki_free_index, so an index kept until the process exits
// stays counted.
std::atomic<int> gLiveIndexes{0};
// Stays 1 unless tuning_init finds the server setting.
std::atomic<uint32_t> gQueryThreadCount{1};
std::atomic<uint32_t> gProcessorCount{1};
std::once_flag gTuningOnce;

// Gives no queues before they are built or after _KICloseIndex has released them, so callers have
// to expect null.
ki_workqueues *resolve_workqueues(KIRef index) {
    if (!ki_valid_index(index) || !index->workqueuesBuilt) return nullptr;
    return &index->workqueues;
}

void tuning_init() {
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 when it cannot tell.
    if (cpus < 1) cpus = 1;
    gProcessorCount.store(uint32_t(cpus));
    uint32_t dflt = uint32_t(cpus);
    // From five processors on, one is left free of query threads: 4 gives 4, 8 gives 7.
    if (dflt >= 5) dflt -= 1;
    Boolean known = false;
    const bool server =
        TSPreferencesGetAppBooleanValue(TSSTR("Server"), TSSTR(kTSServerOptionsGroup), &known);
    if (!server) return;  // query threads stay 1, background I/O stays on
    known = false;
    const bool throttle =
        TSPreferencesGetAppBooleanValue(TSSTR("ThrottleIO"), TSSTR(kTSServerOptionsGroup), &known);
    known = false;
    TSIndex count = TSPreferencesGetAppIntegerValue(TSSTR("QueryThreadCount"),
                                                    TSSTR(kTSServerOptionsGroup), &known);
    // A missing setting or one outside 1 to 64 falls back to the default, so with 8 processors a
    // setting of 0 gives 7. The limit of 64 applies to the setting, not to the default.
    if (!known || count < 1 || count > 64) count = TSIndex(dflt);
    gQueryThreadCount.store(uint32_t(count));
    gBackgroundIO.store(throttle ? 1 : 0);
}

}  // namespace

void _KITuningInit() {
    // Callers that arrive during the first run wait in call_once, so each of them returns with the
    // tuning values and both hooks in place.
    std::call_once(gTuningOnce, [] {
        tuning_init();
        ki_set_index_workqueues_resolver(resolve_workqueues);
        ki_search_set_index_services(&ki_search_services_for_index);
    });
}

uint32_t ki_query_thread_count() { return gQueryThreadCount.load(); }

bool ki_valid_index(KIRef index) { return index && index->magic == kKIIndexMagic; }

// On null the callbacks table has not been released; ki_abandon_index covers that case when it is
// given the table and a null index.
KIRef ki_alloc_index(KIFileOps ops, const KIIndexCallbacks *callbacks, const KICancelFlag *cancel) {
    KIRef index = new (std::nothrow) __KIIndex;
    if (!index) return nullptr;
    index->fileOps = ops;
    index->callbacks = callbacks;
    index->cancel = cancel;
    CIMetaInfoInit(&index->metaInfo);
    gLiveIndexes.fetch_add(1);
    return index;
}

// The per-index helpers run while the magic word is still valid; it is cleared just before the
// delete. Stores, lists and descriptors must already be gone, because nothing here releases them.
void ki_free_index(KIRef index) {
    if (!index) return;
    if (index->psid) TSRelease(index->psid);
    if (index->properties) TSRelease(index->properties);
    if (TSUUIDRef cookie = index->storeCookie.load()) TSRelease(cookie);
    ki_free_localized_terms(index);
    ki_livequery_free_index(index);
    ki_host_closures_forget(index);
    const_cast<uint64_t &>(index->magic) = 0;
    delete index;
    gLiveIndexes.fetch_sub(1);
}

// Stores, lists, meta info and descriptors of an index whose queues are gone.
static void release_index_files(KIRef index) {
    ki_journals_close(index);  // before the directory descriptor the journals' files name
    // Each pointer is cleared after its release, and the descriptors go back to -1, so the object
    // holds no stale handle between this step and its free.
    if (index->fixups) delete index->fixups;
    index->fixups = nullptr;
    if (index->recoveryStore) db_release_datastore_no_sync(index->recoveryStore);
    index->recoveryStore = nullptr;
    if (index->store) db_release_datastore_no_sync(index->store);
    index->store = nullptr;
    if (index->dirStore) freeReverseDirStore(index->dirStore);
    index->dirStore = nullptr;
    const ki_content_index_ops &ci = ki_ci_ops();
    ci.list_free(index->syncSet);
    ci.list_free(index->liveSet);
    index->syncSet = index->liveSet = nullptr;
    CIMetaInfoClose(&index->metaInfo);
    // The descriptors are closed last, after the stores and the meta info.
    if (index->dirFd >= 0) close(index->dirFd);
    if (index->volumeFd >= 0) close(index->volumeFd);
    index->dirFd = index->volumeFd = -1;
}

// The table is detached before its release is called, so a second call finds null and does
// nothing.
static void release_callbacks(KIRef index) {
    const KIIndexCallbacks *cb = index->callbacks;
    index->callbacks = nullptr;
    if (cb && cb->release) cb->release(cb);
}

// Meant for an index whose queues were never built, since it does not release any. The callbacks
// follow the files, and the object goes last.
void ki_discard_index(KIRef index) {
    if (!index) return;
    release_index_files(index);
    release_callbacks(index);
    ki_free_index(index);
}

// There are three cases: no object, where only the table is given back; an object with queues,
// which needs the full close; and an object without queues, which is discarded. The out place is
// cleared first, so the caller is never left with a pointer to a freed index.
void ki_abandon_index(KIRef index, const KIIndexCallbacks *callbacks, KIRef *out) {
    if (out) *out = nullptr;
    if (!index) {
        if (callbacks && callbacks->release) callbacks->release(callbacks);
    } else if (index->workqueuesBuilt) {
        _KICloseIndex(index, false);
    } else {
        ki_discard_index(index);
    }
}

// The order matters: shut down and wait, leave the process-wide set, release the queues, then the
// files, the callbacks and the object. Releasing the stores before the queues would take them away
// from work that still uses them. Without wait, the shutdown steps are skipped.
void _KICloseIndex(KIRef index, bool wait) {
    if (!index) return;
    if (wait) {
        bool direct = false;
        if (index->terminating.load()) {
            // An index no spindle's bulk shutdown will reach is shut down here.
            KIMutexLock lk(schlock);
            // The exchange lets one caller alone do the shutdown. It is not reached while the
            // index is in the set, because ki_take_spindle_indexes then sets the flag itself,
            // under the same lock.
            direct = !index->inAllIndexes && !index->shuttingDown.exchange(true);
        } else {
            ki_shutdown_index(index, nullptr, nullptr);
        }
        // Done after schlock is dropped, so the shutdown does not run under the process-wide lock.
        if (direct) {
            _KIShutdownIndex(index);
            ki_mark_shutdown_done(index);
        }
        // Waits on every path, including the one where another thread carries out the shutdown.
        ki_wait_shutdown_done(index);
        if (index->terminating.load()) return;  // kept until the process exits
    }
    // An index opened without stores is not in the set, so there is nothing to look for.
    if (!(index->options & kKIOptionNoStores)) {
        KIMutexLock lk(schlock);
        auto it = std::find(all_indexes.begin(), all_indexes.end(), index);
        if (it != all_indexes.end()) all_indexes.erase(it);
        index->inAllIndexes = false;
    }
    if (index->workqueuesBuilt) {
        // Host closures are closed while the queues still exist.
        ki_host_closures_close(index);
        ki_release_index_workqueues(&index->workqueues);
        index->workqueuesBuilt = false;
    }
    release_index_files(index);
    release_callbacks(index);
    ki_close_release_remappings(index);
    // Copied now because ki_free_index deletes the object, and the spindle clean-up below needs
    // both ids.
    const int32_t indexSpindle = int32_t(index->indexSpindleId);
    const int32_t volumeSpindle = int32_t(index->volumeSpindleId);
    const bool hadQueues = wait;
    ki_free_index(index);
    // The last index of a spindle takes the spindle's roots with it.
    if (hadQueues) ki_remove_idle_spindle_roots(indexSpindle, volumeSpindle, true);
}

// Closing null succeeds, while an object with a wrong magic word sets errno to EINVAL and returns
// -1. When the process is terminating, 0 means that the shutdown is done, not that the object was
// freed.
int ki_close_index(KIRef index) {
    if (!index) return 0;
    if (!ki_valid_index(index)) {
        _ki_set_error_str("invalid index");
        errno = EINVAL;
        return -1;
    }
    if (CIProcessIsTerminating()) {
        // Has to be set before _KICloseIndex, which chooses its shutdown path by this word.
        index->terminating.store(1);
        // The open-canceled word: long operations of the index stop on it.
        const_cast<KICancelFlag *>(index->cancel ? index->cancel : &index->ownCancel)->set(-1);
    }
    _KICloseIndex(index, true);
    return 0;
}

// Hands all registered indexes of one spindle to the caller, which then has to shut them down.
// Removal and the shuttingDown mark happen under one hold of schlock, so a close running at the
// same time sees the index either still in the set or already claimed, and does not start a second
// shutdown.
std::vector<KIRef> ki_take_spindle_indexes(uint32_t spindle) {
    std::vector<KIRef> taken;
    KIMutexLock lk(schlock);
    for (auto it = all_indexes.begin(); it != all_indexes.end();) {
        if ((*it)->indexSpindleId != spindle) {
            ++it;
            continue;
        }
        (*it)->inAllIndexes = false;
        (*it)->shuttingDown.store(true);
        taken.push_back(*it);
        // erase returns the next position; the loop header therefore has no increment, and the
        // iterator advances by hand only for skipped entries.
        it = all_indexes.erase(it);
    }
    return taken;
}

void ki_register_index(KIRef index) {
    // List and flag change under the same lock, so the inAllIndexes test in _KICloseIndex agrees
    // with the list.
    KIMutexLock lk(schlock);
    all_indexes.push_back(index);
    index->inAllIndexes = true;
}

// Returns the recovery scan time in seconds, or 0 when none is set, and then logs nothing. If the
// conversion to local time fails, the text stays empty but the value is still returned.
uint64_t _KIGetRecoverTimeStampImpl(KIRef index) {
    const uint64_t t = index->recoverScanTime.load();
    if (t) {
        const time_t secs = time_t(t);
        struct tm local;
        char text[64] = "";
        if (localtime_r(&secs, &local)) strftime(text, sizeof text, "%F %T", &local);
        kiLogInfo(LOG_GENERAL, "time stamp%s", text);
    }
    return t;
}

// The answer is inverted: true means that the this-generation flag is not set.
bool ki_modified_by_varnel(KIRef index) { return !index->has_flag(kKIFlagThisGeneration); }

namespace ki::testing {
int live_index_count() { return gLiveIndexes.load(); }
}  // namespace ki::testing
