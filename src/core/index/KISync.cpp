// Sync of an index: the object store, the reverse directory store, the overlay and the localized
// terms are locked, written, committed and shadowed in step with the content indexes through the
// eight callbacks; the state record moves dirty -> needs shadow -> clean (fast and close: fast
// flush). The journal and the exhausted remappings go only after the sync committed.
#include "core/index/KISync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/KILog.h"
#include "common/files/QVFileUtil.h"
#include "common/files/fd_obj.h"
#include "common/streams/StoreStream.h"
#include "core/index/KIItemOps.h"
#include "core/index/KIJournal.h"
#include "core/index/KIProperties.h"
#include "core/index/KIStoreMetadata.h"
#include "paths/FileTree.h"
#include "paths/FileTree_Overlay.h"
#include "paths/KIPersistentIDStore.h"
#include "postings/TermUpdateSet.h"
#include "store/datastore/DBInterface.h"

namespace ki::testing {
void (*gSyncCallbackTrace)(const char *name) = nullptr;
// A non-zero value is returned by sync_datastore as its own error, before the host is told of the
// sync and before a store is flushed.
std::atomic<int> gSyncInjectError{0};
}  // namespace ki::testing

namespace {

// The result that means stopped, not broken: syncIndex leaves the index available on it, while
// another error makes the index unavailable.
constexpr int kCanceled = kKICanceledError;

// Each callback is a named crash point ("sync: <name>") and reports itself to the test trace.
void trace(const char *name) {
    if (auto f = ki::testing::gSyncCallbackTrace) f(name);
    if (gKIIndexCrashPoint.load()) {
        char point[64];
        snprintf(point, sizeof point, "sync: %s", name);
        ki_index_crash_point(point);
    }
}
ki_sync_callback_ctx *cx(void *context) { return static_cast<ki_sync_callback_ctx *>(context); }

uint8_t overall_state(KIRef index) {
    KIMutexLock lock(index->stateLock);
    return index->stateRecord.state();
}

// The store and the reverse store are taken here and given back in unlock_datastore, on the same
// thread, around the whole bulk sequence. Lock order: the store's mutex, the reverse store's
// writerLock and readerLock, the store's rwlock. The writers' locks come first because they stay
// held while sync_datastore downgrades the two reader locks, each re-taken with nothing ranked
// after it held.
void lock_datastore(void *context) NO_THREAD_SAFETY_ANALYSIS {
    trace("lock");
    ki_sync_callback_ctx *c = cx(context);
    if (c->store) db_lock_datastore_mutex(c->store);
    if (c->index->dirStore) lockReverseStore(c->index->dirStore);
    if (c->store) db_wrlock_datastore(c->store);
}

void unlock_datastore(void *context) NO_THREAD_SAFETY_ANALYSIS {
    trace("unlock");
    ki_sync_callback_ctx *c = cx(context);
    // Tests the same two fields as lock_datastore, c->store and dirStore. Neither may change
    // between the two calls, or a lock would be given back that was not taken.
    if (c->index->dirStore) unlockReverseStore(c->index->dirStore);
    if (c->store) db_unlock_datastore(c->store);
}

// The order is fixed: flush the store under its exclusive lock, write the localized terms, let
// readers in by the downgrade, then flush and downgrade the reverse store and save the overlay.
// The commits come later, in commit_sync_datastore. A failed flush or write of a store or the
// overlay returns at once and skips the rest.
int sync_datastore(void *context, int *storeWrote, CIDocCounts counts) NO_THREAD_SAFETY_ANALYSIS {
    trace("sync");
    ki_sync_callback_ctx *c = cx(context);
    KIRef index = c->index;
    // A shadow step is still owed: no new sync until the open (or a full sync) finishes it.
    if (!index->legacy_ci() && overall_state(index) == kKIIndexStateNeedsShadow) return kCanceled;
    if (int injected = ki::testing::gSyncInjectError.load()) return injected;
    if (c->willSync) c->willSync(c->hostContext, ki_host_counts(counts));
    if (c->store) {
        if (int e = db_flush_datastore(c->store, storeWrote)) {
            kiLogError(LOG_GENERAL, "db_flush_datastore err:%d", e);
            return e;
        }
    }
    if (index->localizedTermsChanged.load() && !index->legacy_ci()) ki_write_localized_terms(index);
    if (c->store) db_downgrade_datastore(c->store);
    if (ReverseDirStoreRef rs = index->dirStore) {
        if (int e = flushReverseStore(rs)) {
            kiLogError(LOG_GENERAL, "flushReverseStore err:%d", e);
            return e;
        }
        // readerLock ranks before the store's rwlock: the store's shared hold is given back while
        // readerLock is re-taken (only readers can come in: the store's mutex stays held).
        if (c->store) db_rdunlock_datastore(c->store);
        downgradeReverseStore(rs);
        if (c->store) db_rdlock_datastore(c->store);
        // The moves a running merge recorded are saved for the indexes it merges; taken out under
        // moveLock (a leaf), written outside it.
        DirectoryOverlayRef overlay = nullptr;
        std::vector<uint32_t> pending;
        {
            KIMutexLock lock(index->moveLock);
            if (index->overlay && !index->mergingIndexIds.empty()) {
                overlay = index->overlay;
                // The extra reference keeps the overlay alive after moveLock is given back, should
                // the index let go of its own meanwhile. It is released once the write is over,
                // also when that failed.
                retainOverlayTree(overlay);
                pending = index->mergingIndexIds;
            }
        }
        if (overlay) {
            KI_ASSERT(c->syncSet && c->liveSet, "ctx->syncSet && ctx->liveSet");
            const int e =
                ki_write_overlay_file(index->dirFd, c->syncSet, c->liveSet, pending, overlay);
            releaseOverlayTree(overlay);
            if (e) {
                kiLogError(LOG_GENERAL, "store dirStore overlay err:%d", e);
                return e;
            }
        } else if (unlinkat(index->dirFd, "dirStore.overlay", 0) == 0) {
            // With no overlay or no running merge there are no moves to keep, so a
            // dirStore.overlay left from before is removed. A file that was not there is no error
            // and is not counted as a write.
            ki_count_index_write();
        }
    }
    // Fast and close syncs record the dirty chunks here, and only if the flush wrote something:
    // with *storeWrote at 0 the step is skipped. A full sync records them in
    // post_shadow_datastore.
    if (c->syncDirtyChunks && storeWrote && *storeWrote && c->store) {
        if (int e = db_store_dirty_chunk_info(c->store, index->dirFd, false, c->finalChunks)) {
            kiLogError(LOG_GENERAL, "db_store_dirty_chunk_info err:%d", e);
            return e;
        }
        if (index->dirStore) {
            if (int e = reverseStoreStoreDirtyBitmap(index->dirStore)) {
                kiLogError(LOG_GENERAL, "reverseStoreStoreDirtyBitmap err:%d", e);
                return e;
            }
        }
    }
    return 0;
}

// The state record is written ahead of the stores' commits and is not moved back here when one of
// them fails. A full sync leaves it at needs shadow, which post_shadow_datastore turns to clean; a
// fast or close sync stays at fast flush and has no shadow step.
int commit_sync_datastore(void *context, bool fastOrClose) {
    trace("commit sync");
    ki_sync_callback_ctx *c = cx(context);
    KIRef index = c->index;
    if (int e = ki_set_obj_state(index, nullptr,
                                 fastOrClose ? kKIIndexStateFastFlush : kKIIndexStateNeedsShadow)) {
        kiLogError(LOG_GENERAL, "ki_set_index_state err:%d", e);
        return e;
    }
    if (c->store) {
        if (int e = db_commit_sync_datastore(c->store, fastOrClose)) {
            kiLogError(LOG_GENERAL, "db_commit_sync_datastore err:%d", e);
            return e;
        }
    }
    if (index->dirStore) {
        if (int e = commitSyncReverseStore(index->dirStore, fastOrClose)) {
            kiLogError(LOG_GENERAL, "commitSyncReverseStore err:%d", e);
            return e;
        }
    }
    return 0;
}

int shadow_datastore(void *context) {
    trace("shadow");
    ki_sync_callback_ctx *c = cx(context);
    // Fast and close contexts set syncDirtyChunks, and the shadow callbacks are for full syncs
    // alone. The assertion catches a bulk call that was started with the wrong context.
    KI_ASSERT(!c->syncDirtyChunks, "!ctx->syncDirtyChunks");
    if (c->store) {
        if (int e = db_shadow_datastore(c->store)) {
            kiLogError(LOG_GENERAL, "db_shadow_datastore err:%d", e);
            return e;
        }
    }
    if (c->index->dirStore) {
        if (int e = shadowReverseStore(c->index->dirStore, false, c->index->cancel)) {
            kiLogError(LOG_GENERAL, "shadowReverseStore err:%d", e);
            return e;
        }
    }
    return 0;
}

int post_shadow_datastore(void *context) {
    trace("post shadow");
    ki_sync_callback_ctx *c = cx(context);
    KI_ASSERT(!c->syncDirtyChunks, "!ctx->syncDirtyChunks");
    KIRef index = c->index;
    if (int e = ki_set_obj_state(index, nullptr, kKIIndexStateClean)) {
        kiLogError(LOG_GENERAL, "ki_set_index_state err:%d", e);
        return e;
    }
    // The outcome of recording the store's chunks is kept in result and not returned at once, so
    // the reverse store's shadow is still committed. It is handed back at the end, unless the
    // reverse store fails and its own error takes its place.
    int result = 0;
    if (c->store) {
        if (int e = db_commit_shadow_datastore(c->store)) {
            kiLogError(LOG_GENERAL, "db_commit_shadow_datastore err:%d", e);
            return e;
        }
        result = db_store_dirty_chunk_info(c->store, index->dirFd, true, false);
    }
    if (!index->dirStore) return result;
    if (int e = commitShadowReverseStore(index->dirStore)) {
        kiLogError(LOG_GENERAL, "commitShadowReverseStore err:%d", e);
        return e;
    }
    if (int e = reverseStoreStoreDirtyBitmap(index->dirStore)) {
        kiLogError(LOG_GENERAL, "reverseStoreStoreDirtyBitmap err:%d", e);
        return e;
    }
    return result;
}

void commit_shadow(void *context) {
    trace("commit shadow");
    ki_sync_callback_ctx *c = cx(context);
    KI_ASSERT(!c->syncDirtyChunks, "!ctx->syncDirtyChunks");
    if (c->store) (void)db_commit_shadow_complete_datastore(c->store);
}

int retire_docs(void *context, CIDocCounts counts) {
    trace("retire");
    ki_sync_callback_ctx *c = cx(context);
    // Passes a fixed 0 as the error, since this callback tells the host of a finished sync. The
    // clean-skip path in syncIndex makes the same call itself, as the bulk sync does not run
    // there.
    if (c->synced) c->synced(c->hostContext, 0, ki_host_counts(counts));
    return 0;
}

}  // namespace

// The entries are matched to the members of CISyncCallbacks by position, so their order must
// follow the struct. This shared table carries no context; ki_sync_callbacks sets it on a copy,
// which leaves the table unchanged for other indexes.
const CISyncCallbacks ki_sync_callbacks_proto = {
    lock_datastore,        unlock_datastore, sync_datastore,
    commit_sync_datastore, shadow_datastore, post_shadow_datastore,
    commit_shadow,         retire_docs,      nullptr,
};

// The copy keeps just the pointer, so the context must outlive the bulk call. The callers here
// keep it on their own stack until that call returns.
CISyncCallbacks ki_sync_callbacks(ki_sync_callback_ctx *context) {
    CISyncCallbacks cb = ki_sync_callbacks_proto;
    cb.context = context;
    return cb;
}

KIIndexCounts ki_host_counts(const CIDocCounts &counts) {
    // Each entry names the source slot for one host slot: out 0 comes from counts 2, out 3 from
    // counts 1 and out 9 from counts 10. Source slot 9 has no host slot and is left out.
    static constexpr int kOrder[12] = {2, 5, 8, 1, 4, 7, 0, 3, 6, 10, 11, 12};
    KIIndexCounts out{};
    for (int i = 0; i < 12; ++i) out.counts[i] = counts.counts[kOrder[i]];
    return out;
}

namespace {
ki_sync_callback_ctx base_context(KIRef index) {
    ki_sync_callback_ctx c;
    c.store = index->store;
    c.index = index;
    c.syncSet = index->syncSet;
    c.liveSet = index->liveSet;
    return c;
}
}  // namespace

ki_sync_callback_ctx ki_sync_context_full(KIRef index, const ki_sync_ctx *request) {
    ki_sync_callback_ctx c = base_context(index);
    if (request) {
        c.willSync = request->willSync;
        c.synced = request->synced;
        c.hostContext = request->hostContext;
    }
    return c;
}

ki_sync_callback_ctx ki_sync_context_fast(KIRef index) {
    ki_sync_callback_ctx c = base_context(index);
    if (const KIIndexCallbacks *cb = ki_callbacks(index)) {
        c.willSync = cb->willSyncStore;
        c.synced = cb->synced;
        c.hostContext = cb->context;
    }
    c.syncDirtyChunks = true;
    return c;
}

// No host callbacks are set here, unlike in the fast context. finalChunks is passed on to
// db_store_dirty_chunk_info and is set by this context alone.
ki_sync_callback_ctx ki_sync_context_close(KIRef index) {
    ki_sync_callback_ctx c = base_context(index);
    c.syncDirtyChunks = true;
    c.finalChunks = true;
    return c;
}

// The host's callbacks are copied at creation, so the sync uses those even if the index's set
// changes before the request runs. Gives nullptr when memory runs out, which ki_sync_request_free
// accepts.
ki_sync_ctx *ki_sync_request_create(KIRef index) {
    auto *r = new (std::nothrow) ki_sync_ctx;
    if (!r) return nullptr;
    r->index = index;
    if (const KIIndexCallbacks *cb = ki_callbacks(index)) {
        r->willSync = cb->willSyncStore;
        r->synced = cb->synced;
        r->hostContext = cb->context;
    }
    return r;
}

// After a successful sync syncIndex has already ended the detached journals and set
// request->journals to nullptr, so they are not given back a second time here. On a canceled or
// failed sync this call gives them back.
void ki_sync_request_free(ki_sync_ctx *request) {
    if (!request) return;
    if (request->journal) fd_release(request->journal);
    ki_journals_end_sync(request->index, request->journals, false);  // given back, kept
    if (request->group) ki_dispatch_release(request->group);
    delete request;
}

int ki_write_overlay_file(int dirfd, const ContentIndexList *syncSet,
                          const ContentIndexList *liveSet, const std::vector<uint32_t> &pending,
                          DirectoryOverlayRef overlay) {
    // The cover names, by 1-based position, the content indexes the saved moves are for.
    DirectoryOverlayCover cover;
    // With list ids 7, 9, 12 and pending 12, 7 the positions are 1 and 3, in the list's order. The
    // break keeps a repeated pending id from adding the same position twice.
    auto positions = [&](const ContentIndexList *list, std::vector<uint32_t> &out) {
        for (uint32_t i = 0; list && i < list->count; ++i)
            for (uint32_t id : pending)
                if (id == ContentIndexGetId(list->items[i])) {
                    out.push_back(i + 1);
                    break;
                }
    };
    positions(syncSet, cover.syncPositions);
    positions(liveSet, cover.livePositions);
    // For a null overlay an empty tree is written in its place, made and released here. An overlay
    // passed in remains the caller's.
    DirectoryOverlayRef empty = overlay ? nullptr : createOverlayTree();
    const int err = directoryOverlayWriteFile(overlay ? overlay : empty, dirfd, cover);
    if (empty) releaseOverlayTree(empty);
    ki_count_index_write();
    return err;
}

void ki_write_localized_terms(KIRef index) {
    // A failure here or at the stream's setup returns before localizedTermsChanged is cleared, so
    // the next sync tries to write the terms again.
    fd_ptr *file = fd_create(index->dirFd, "tmp.kestrum.loc", O_RDWR | O_CREAT | O_TRUNC);
    if (!file) return;
    store_stream_t stream;
    if (!store_stream_init(&stream, file, true)) {
        (void)fd_unlink(file);  // the next open rebuilds the terms
        fd_release(file);
        return;
    }
    store_stream_write_vint32(&stream, 10);
    store_stream_write_bytes(&stream, index->localizedTermsUUID, sizeof index->localizedTermsUUID);
    TermUpdateSetStore(index->localizedTerms, nullptr, &stream, int32_t(index->metaInfo.version));
    index->localizedTermsChanged.store(false);
    (void)store_stream_flush(&stream, false);  // a damaged file fails the next restore
    ki_count_index_write();
    // The descriptor is read out of stream, so the close must come before the stream is destroyed;
    // file is released last.
    fd_close(file, stream.fd);
    store_stream_destroy(&stream);
    fd_release(file);
}

// Called ahead of the bulk sync, so that changed properties and sizes are in the object store when
// sync_datastore flushes it. A failure is not passed on: the sync goes ahead with what the store
// held before.
void ki_sync_store_metadata(KIRef index) {
    if (!index->store) return;
    (void)ki_store_propery_cache(index);
    if (int e = ki_storesizes(index)) kiLogWarning(LOG_SDB, "Failed storing sizes (%d)", e);
}

TSMutableArrayRef ki_copyRemappingMetadatas(KIRef index) {
    TSMutableArrayRef out = TSArrayCreateMutable(nullptr, 0, &kTSTypeArrayCallBacks);
    KIMutexLock lock(index->remappingLock);
    for (ContentIndexRemappingRef r : index->remappings) {
        if (TSDictionaryRef meta = CIEncodeRemappingMetadata(r)) {
            TSArrayAppendValue(out, meta);
            TSRelease(meta);
        }
    }
    return out;
}

// Takes over the vector and the reference held for each remapping in it. CIRemappingDelete still
// needs the remapping, so the release comes after it.
void ki_sync_delete_exhausted(KIRef index, std::vector<ContentIndexRemappingRef> *list) {
    if (!list) return;
    for (ContentIndexRemappingRef r : *list) {
        CIRemappingDelete(r, index->dirFd);
        ki_count_index_write();
        TSRelease(r);
    }
    delete list;
}

void ki_sync_detach_journals(ki_sync_ctx *request) {
    request->journals = ki_journals_begin_sync(request->index);
}

void ki_complete_recovery(KIRef index) {
    datastore_info *recovery = index->recoveryStore;
    if (!recovery) return;
    index->recoveryStore = nullptr;
    db_release_datastore_no_sync(recovery);
    for (const char *name : {"store.db.recover", ".store.db.recover"}) {
        kiLogDebug(LOG_GENERAL, "deleting %s", name);
        if (unlinkat(index->dirFd, name, 0) == 0) ki_count_index_write();
    }
    index->pendingRecoverySync.store(false);
    kiLogNormal(LOG_GENERAL, "Recovery Complete!\n");
}

namespace {

// Properties every sync writes (step 5 of the sync).
void set_sync_properties(KIRef index) {
    TSMutableDictionaryRef data = TSDictionaryCreateMutable(
        nullptr, 0, &kTSTypeDictionaryKeyCallBacks, &kTSTypeDictionaryValueCallBacks);
    // The number is copied in a block of its own, because ki_copyRemappingMetadatas below takes
    // remappingLock itself and would otherwise lock it twice.
    int64_t number;
    {
        KIMutexLock lock(index->remappingLock);
        number = index->remappingIndex;
    }
    TSNumberRef n = TSNumberCreate(nullptr, kTSNumberSInt64Type, &number);
    TSDictionarySetValue(data, TSSTR("kIndexRemappingIndex"), n);
    TSRelease(n);
    TSMutableArrayRef metas = ki_copyRemappingMetadatas(index);
    TSDictionarySetValue(data, TSSTR("kIndexRemappings"), metas);
    TSRelease(metas);
    ki_set_property(index, TSSTR("kIndexRemappingData"), data, true, false);
    TSRelease(data);
    if (const uint64_t t = index->recoverScanTime.load()) {
        const int64_t v = int64_t(t);
        TSNumberRef tn = TSNumberCreate(nullptr, kTSNumberSInt64Type, &v);
        ki_set_property(index, TSSTR("database.recoverscantime"), tn, true, false);
        TSRelease(tn);
    }
    if (index->legacy_ci()) {
        const int32_t now = int32_t(time(nullptr));
        TSNumberRef tn = TSNumberCreate(nullptr, kTSNumberSInt32Type, &now);
        ki_set_property(index, TSSTR("database.shutdowntime"), tn, true, false);
        TSRelease(tn);
    }
}

bool journal_empty(fd_ptr *journal) {
    if (!journal) return true;
    struct stat st {};
    // A failed fd_stat counts as not empty, so doubt leads to a sync instead of a skip.
    return fd_stat(journal, &st) == 0 && st.st_size == 0;
}
bool journals_empty(const ki_sync_ctx *request) {
    if (!journal_empty(request->journal)) return false;
    if (request->journals)
        for (KIJournal *j : request->journals->journals)
            if (!journal_empty(j->fd)) return false;
    return true;
}

}  // namespace

// Owns request and frees it on each path. The set-up is undone in reverse at the end: syncLock,
// then the scheduler, then the host's hold. A canceled item returns before any of these was taken.
void syncIndex(void *context, Boolean canceled) NO_THREAD_SAFETY_ANALYSIS {
    auto *request = static_cast<ki_sync_ctx *>(context);
    if (canceled) {
        ki_sync_request_free(request);
        return;
    }
    KIRef index = request->index;
    const KIIndexCallbacks *cb = ki_callbacks(index);
    uint32_t hold = 0;
    const bool held = cb && cb->takeHold;
    if (held) hold = cb->takeHold(cb->context, __FILE__, __LINE__, __func__);
    ki_sync_callback_ctx cctx = ki_sync_context_full(index, request);
    ki_work_scheduler *setAttributes = index->workqueues.schedulers[1];
    const bool suspended = setAttributes && ki_scheduler_suspend(setAttributes) == 0;
    index->syncLock.lock();
    int saved = -1;
    if (setDir(index->dirFd, &saved)) {
        kiLogDebug(LOG_GENERAL, "Starting sync!\n");
        kiLogInfo(LOG_STATE, "state: %s",
                  index->legacy_ci() ? "unknown" : ki_index_state_word(overall_state(index)));
        ki_sync_store_metadata(index);
        set_sync_properties(index);
        std::vector<ContentIndexRemappingRef> *exhausted;
        {
            // The list is detached under schlock, so remappings that become exhausted while the
            // sync runs gather in a new list and wait for the next sync; this commit may not cover
            // them.
            KIMutexLock lk(schlock);
            exhausted = index->exhaustedRemappings;
            index->exhaustedRemappings = nullptr;
        }
        // Read before the sync starts: a flag raised while it runs belongs to a later sync, and
        // the recovery copy must not be dropped on account of this one.
        const bool pendingRecovery = index->pendingRecoverySync.load();
        int err = 0;
        if (index->psid)
            err = ki::psid_store_sync(index->psid, ki::psid_store_credential(index->psid));
        // Every condition must hold for a skip. A clean index with a 40-byte journal is still
        // synced, because a journal is deleted only after a sync that covers it. Legacy indexes
        // are not skipped.
        const bool skip = err == 0 && !index->legacy_ci() &&
                          overall_state(index) == kKIIndexStateClean && !request->force &&
                          !index->recoveryStore && !exhausted && journals_empty(request);
        if (err == 0 && skip) {
            kiLogInfo(LOG_STATE, "clean -- skip sync");
            const KIIndexCounts zero{};
            // The host still gets both calls, with zero counts, so whoever waits for synced has an
            // answer although nothing was written.
            if (request->willSync) request->willSync(request->hostContext, zero);
            if (request->synced) request->synced(request->hostContext, 0, zero);
        } else if (err == 0) {
            if (cb && cb->activityBegin) cb->activityBegin(cb->context);
            const int32_t count = index->syncCount.load();
            TSNumberRef n = TSNumberCreate(nullptr, kTSNumberSInt32Type, &count);
            ki_set_property(index, TSSTR("kQVSIndexSyncCount"), n, true, true);
            TSRelease(n);
            err = ContentIndexSyncIndexBulk(&index->metaInfo, index->syncSet, index->liveSet,
                                            index->initialIndexingStarted.load(), false,
                                            index->cancel, ki_sync_callbacks(&cctx),
                                            lowDiskSpaceCallback, index);
            if (cb && cb->activityEnd) cb->activityEnd(cb->context);
        }
        if (err == 0) {
            // Reached after a committed sync or a clean skip, when the journals are no longer
            // needed. Unlinking them any earlier could lose their content in a crash before the
            // commit.
            if (request->journal && fd_unlink(request->journal) == 0) ki_count_index_write();
            ki_journals_end_sync(index, request->journals, true);
            request->journals = nullptr;
            ki_sync_delete_exhausted(index, exhausted);
            index->lastSyncTime = TSAbsoluteTimeGetCurrent();
            // The copy is dropped only after a committed sync: until then the reimports of a
            // rebuild may still read it.
            if (pendingRecovery) ki_complete_recovery(index);
        } else {
            if (exhausted) {
                KIMutexLock lk(schlock);
                // Puts the undeleted remappings back for the next sync. With A and B taken and C
                // added meanwhile, the list becomes C, A, B. Only the vector is deleted then, as
                // its references have moved to the other list.
                if (index->exhaustedRemappings) {
                    index->exhaustedRemappings->insert(index->exhaustedRemappings->end(),
                                                       exhausted->begin(), exhausted->end());
                    delete exhausted;
                } else {
                    index->exhaustedRemappings = exhausted;
                }
            }
            if (err != kCanceled) {
                kiLogError(LOG_GENERAL, "sync failed: %d", err);
                _ki_makeUnavailable(index, err == ki::kErrNoSpace, true, "sync err");
            }
        }
        kiLogDebug(LOG_GENERAL, "Finished sync!\n");
        resetDir(saved);
    }
    index->syncLock.unlock();
    if (suspended && !ki_canceled(index->cancel))
        ki_scheduler_resume(setAttributes, __FILE__, __LINE__);
    if (held && cb->dropHold) cb->dropHold(cb->context, hold, __FILE__, __LINE__, __func__);
    ki_sync_request_free(request);
}

int ki_sync_new_index(KIRef index) {
    ki_sync_callback_ctx cctx = ki_sync_context_full(index, nullptr);
    KIMutexLock lock(index->syncLock);
    // The first sync has no request, so the host gets no willSync or synced call, and no low-space
    // callback is passed. The error goes back to the caller and the index is not made unavailable
    // here.
    const int err =
        ContentIndexSyncIndexBulk(&index->metaInfo, index->syncSet, index->liveSet, false, false,
                                  index->cancel, ki_sync_callbacks(&cctx), nullptr, nullptr);
    if (err) kiLogError(LOG_GENERAL, "first sync err:%d", err);
    return err;
}
