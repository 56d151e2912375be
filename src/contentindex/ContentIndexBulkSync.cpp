// Bulk sync of a store's two lists of content indexes in step with the object store: gather and
// lock, prepare and write every index, commit the heads and the meta info's clean generation, then
// shadow, commit the shadows and advance the shadowed generation. The callbacks run at fixed
// points so that the object store and the indexes describe one moment after a crash.
//
// Lock order: flushMutex of every gathered index (gathering order), pre-lock of every index, sync
// lock of every index, lock_datastore; destruction releases them in reverse. Error 89 is a cancel:
// never logged, every index stays valid. Any other error invalidates every gathered index.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/KILog.h"
#include "contentindex/ContentIndexFront.h"
#include "contentindex/ContentIndexInternal.h"
#include "paths/FileTree.h"

// State carried by one sync from _CISyncContextCreate through Sync, CommitData, CommitHeader and
// Shadow to Destroy. The steps in between look at error first, so a failed step turns the later
// ones into no-ops, while the lock flags tell Destroy how far the locking got.
struct CISyncContext {
    // Must stay the first member, because the ContentIndexSyncContext functions read the format
    // through the context's leading pointer.
    CIMetaInfo *info = nullptr;
    uint32_t mode = 0;
    CISyncCallbacks callbacks{};
    const KICancelFlag *cancel = nullptr;
    bool storeLocked = false;
    bool indexesLocked = false;
    bool preLocked = false;
    bool shadowRequested = false;
    bool metaNeedsWrite = false;
    int storeWrote = 0;
    PayloadOutOfSpaceCallback outOfSpace = nullptr;
    void *outOfSpaceContext = nullptr;
    // The two counts are the lengths of the lists as passed in, read-only indexes included. With 3
    // sync and 2 live entries, one of them read-only, they stay 3 and 2 while indexes holds 4.
    uint32_t syncCount = 0;
    uint32_t liveCount = 0;
    std::vector<ContentIndexPtr> indexes;  // sync list first, then live list
    std::vector<uint8_t> heads;            // kCIHeadSize per gathered index
    std::vector<uint8_t> ioState;          // kIOCommitted once this sync committed the index
    int error = 0;

    // Heads lie back to back in gathering order, so the index at position 2 has its head at byte 2
    // * kCIHeadSize. Resizing heads would invalidate the pointer; it gets its size once, at
    // creation.
    uint8_t *head(size_t i) { return heads.data() + i * kCIHeadSize; }
    bool fastOrClose() const { return (mode & (kCISyncClose | kCISyncFast)) != 0; }
    bool canceled() const { return ki_cancel_value(cancel) == 1; }
};

namespace {

constexpr uint8_t kIOCommitted = 0x4;
constexpr int kCanceled = kKICanceledError;

bool counts_zero(const CIDocCounts &c) {
    for (uint64_t v : c.counts)
        if (v) return false;
    return true;
}

bool delta_counters_zero(ContentIndexPtr index) {
    uint64_t counters[kTermUpdateSetCounters] = {};
    TermUpdateSetGetLiveAndScanCounts(index->_deltaSet, counters);
    for (uint64_t v : counters)
        if (v) return false;
    return true;
}

bool shadowed(const ContentIndex *index) {
    return indexShutdownState(index) == kIndexShutDownStateShadowed;
}

// Left alone by close and fast syncs: its update sets already wait in "indexUpdates".
bool fast_flushed(const CISyncContext *c, const ContentIndex *index) {
    return indexShutdownState(index) == kIndexShutDownStateFastFlush && c->fastOrClose();
}

// Runs work on the index inside the fault guard; -1 when the index is shut down or faulted.
template <class Work>
int guarded(ContentIndexPtr index, Work &&work) {
    // The -1 is not the cancel code, so within a sync a shut-down index counts as a real failure
    // and the gathered indexes are invalidated on destruction.
    if (!index->valid) {
        kiLogInfo(LOG_CI, "Skipping because index is shut down");
        return -1;
    }
    return ci_guarded_index(index, work);
}

void flush_fully(fd_ptr *file) {
    if (file) (void)fd_sync(file, true);
}

// Hands the last written file to the caller, or flushes it here.
void finish_files(fd_ptr *last, fd_ptr **out) {
    if (out)
        *out = last;
    else
        flush_fully(last);
}

// Takes flushMutex of each writable index in list order. It returns either with all of them held
// or, after a bad index, with all of them released and the vector empty. The locks outlive the
// function, so the thread-safety analysis is switched off.
int gather_and_lock(CISyncContext *c, CIBulkList *syncList,
                    CIBulkList *liveList) NO_THREAD_SAFETY_ANALYSIS {
    int err = 0;
    for (CIBulkList *list : {syncList, liveList}) {
        if (!list || err) continue;
        for (uint32_t i = 0; i < list->count && !err; ++i) {
            ContentIndexPtr index = list->indexes[i];
            // A shut-down index fails the whole gathering with -1, one already prepared for
            // closing with EINVAL. Read-only indexes are passed over, so a list of nothing else
            // gathers zero indexes and succeeds.
            if (!index->valid)
                err = -1;
            else if (index->syncState == kCISyncStateClosingPrepared)
                err = EINVAL;
            else if (!index->openedReadOnly) {
                index->flushMutex.lock();
                c->indexes.push_back(index);
            }
        }
    }
    if (err) {
        for (size_t i = c->indexes.size(); i-- > 0;) c->indexes[i]->flushMutex.unlock();
        // Destroy later unlocks whatever the vector holds; entries left here would have their
        // mutexes unlocked twice.
        c->indexes.clear();
    }
    return err;
}

void unlock_gathered(CISyncContext *c) NO_THREAD_SAFETY_ANALYSIS {
    for (size_t i = c->indexes.size(); i-- > 0;) c->indexes[i]->flushMutex.unlock();
}

int prepare_bulk(CISyncContext *c) {
    for (ContentIndexPtr index : c->indexes) {
        if (flags_of(index) & kIndexFlagFrozen) continue;
        // A shadowed index with an empty delta set has no updates to prepare. One with nonzero
        // counters goes on to indexPrepareForSync, and so does one without a delta set.
        if (shadowed(index) && index->_deltaSet && delta_counters_zero(index)) continue;
        if (fast_flushed(c, index)) continue;
        if (c->canceled()) return kCanceled;
        const int r = guarded(index, [&] {
            return indexPrepareForSync(index, c->mode, c->outOfSpace, c->outOfSpaceContext);
        });
        if (r != 0) {
            if (r != kCanceled)
                kiLogError(LOG_CI, "indexPrepareForSync error: %d, %s", r, index->prefix);
            return r;
        }
    }
    return 0;
}

// Writes the indexes in gathering order and remembers the head file of the last one written. The
// caller's file pointer is set only when the pass succeeds; it becomes null if no index was
// written.
int perform_bulk(CISyncContext *c, fd_ptr **file) {
    fd_ptr *last = nullptr;
    int r = 0;
    for (ContentIndexPtr index : c->indexes) {
        if (c->canceled()) {
            r = kCanceled;
            break;
        }
        if (shadowed(index) || fast_flushed(c, index)) {
            // A flush its prepare made still has its updates file to sync.
            if (index->updatesNeedSync) r = guarded(index, [&] { return index_syncUpdates(index); });
            if (r != 0) break;
            continue;
        }
        r = guarded(index, [&] { return indexPerformSync(index, !c->fastOrClose()); });
        if (r != 0) {
            if (r != kCanceled)
                kiLogError(LOG_CI, "indexPerformSync error: %d, %s", r, index->prefix);
            break;
        }
        last = index->headFile;
    }
    if (r == 0) finish_files(last, file);
    return r;
}

int shadow_bulk(CISyncContext *c, CIDocCounts *counts) {
    fd_ptr *last = nullptr;
    for (size_t i = 0; i < c->indexes.size(); ++i) {
        ContentIndexPtr index = c->indexes[i];
        if (c->canceled()) return kCanceled;
        // A forced sync skips no index here. Otherwise an index already shadowed is passed over
        // when its counts are zero and this sync did not commit it; the ioState test keeps a
        // just-committed index from being skipped.
        if (c->mode != kCISyncForced && shadowed(index) && c->ioState[i] == 0 &&
            counts_zero(index->counts))
            continue;
        uint8_t *head = c->head(i);
        const int r = guarded(index, [&] {
            index_update_count_info(index, head, counts);
            return indexShadowFiles(index, head, c->cancel);
        });
        if (r != 0) {
            if (r != kCanceled)
                kiLogError(LOG_CI, "indexShadowFiles error: %d, %s", r, index->prefix);
            return r;
        }
        last = index->headFile;
    }
    flush_fully(last);
    return 0;
}

// Written before a full sync, outside its locks: what updates go into and flushes write out.
bool writes_ahead(const ContentIndex *index) {
    return !index->openedReadOnly && index->valid && !(flags_of(index) & kIndexFlagFrozen) &&
           index->syncState == kCISyncStateNormal;
}

// Starts the writeback of what a flush ahead wrote, while the next passes run.
void start_write_back(ContentIndexPtr index) {
    for (PayloadData *pd : {&index->postings, &index->positions}) {
        fd_start_writeback(pd->file);
        fd_start_writeback(pd->termIds.store.file);
    }
    fd_start_writeback(index->trie.directoryFile);
    fd_start_writeback(index->trie.bases.fdPtr);
    fd_start_writeback(index->trie.flatStore.file);
}

// Records a failed step: 89 silently, else logged with errno.
int step_failed(CISyncContext *c, int err, const char *what) {
    if (err != kCanceled) kiLogError(LOG_CI, "%s error:%d %d", what, err, errno);
    c->error = err;
    return err;
}

int shadow_failed(CISyncContext *c, int err) {
    if (err != kCanceled) kiLogError(LOG_CI, "indexShadowAndCommitBulk error:%d", err);
    c->error = err;
    return err;
}

}  // namespace

CISyncContextPtr _CISyncContextCreate(CIMetaInfo *info, CIBulkList *syncList, CIBulkList *liveList,
                                      uint32_t mode, const KICancelFlag *cancel,
                                      CISyncCallbacks callbacks,
                                      PayloadOutOfSpaceCallback outOfSpace,
                                      void *outOfSpaceContext) {
    auto *c = new CISyncContext();
    c->info = info;
    c->mode = mode;
    c->callbacks = callbacks;
    c->cancel = cancel;
    c->outOfSpace = outOfSpace;
    c->outOfSpaceContext = outOfSpaceContext;
    c->syncCount = syncList ? syncList->count : 0;
    c->liveCount = liveList ? liveList->count : 0;
    c->indexes.reserve(c->syncCount + c->liveCount);
    // A gathering error is stored rather than returned: the caller gets a context in any case and
    // must still pass it to _CISyncContextDestroy, which then finds no index locks to release.
    c->error = gather_and_lock(c, syncList, liveList);
    if (c->error == 0) {
        c->heads.assign(c->indexes.size() * kCIHeadSize, 0);
        c->ioState.assign(c->indexes.size(), 0);
    }
    return c;
}

CISyncContextPtr _CICloseContextCreate(CIMetaInfo *info, CIBulkList *syncList, CIBulkList *liveList,
                                       const KICancelFlag *cancel, CISyncCallbacks callbacks) {
    return _CISyncContextCreate(info, syncList, liveList, kCISyncClose, cancel, callbacks, nullptr,
                                nullptr);
}

int _CISyncContextError(const CISyncContext *context) { return context->error; }

int _CISyncContextSync(CISyncContextPtr c, fd_ptr **file) {
    if (c->error) return c->error;
    // Preparation runs under flushMutex and the pre-locks alone. The sync locks and the object
    // store's lock come after it, so when it fails Destroy has just the pre-locks and mutexes to
    // undo.
    for (ContentIndexPtr index : c->indexes) indexPreLockForSync(index);
    c->preLocked = true;
    int r = prepare_bulk(c);
    if (r != 0) {
        if (r != kCanceled) kiLogError(LOG_CI, "indexPrepareForSyncBulk error:%d", r);
        return c->error = r;
    }
    for (ContentIndexPtr index : c->indexes) indexLockForSync(index);
    c->indexesLocked = true;
    if (c->callbacks.lock_datastore) c->callbacks.lock_datastore(c->callbacks.context);
    c->storeLocked = true;
    if (c->callbacks.sync_datastore) {
        // Totals per slot over the gathered indexes: values 2 and 3 in slot 0 give 5. Fast and
        // closing syncs hand over zeros, so the callback cannot take zeros as a sign that nothing
        // is pending.
        CIDocCounts sums{};
        if (!c->fastOrClose())
            for (ContentIndexPtr index : c->indexes)
                for (uint32_t i = 0; i < kCIDocCountSlots; ++i)
                    sums.counts[i] += index->counts.counts[i];
        r = c->callbacks.sync_datastore(c->callbacks.context, &c->storeWrote, sums);
        if (r != 0) return step_failed(c, r, "preSync");
    }
    r = perform_bulk(c, file);
    if (r != 0) {
        if (r != kCanceled) kiLogError(LOG_CI, "indexPerformSyncBulk error:%d", r);
        return c->error = r;
    }
    // A fast sync stops here: it neither changes the sync state nor asks for a shadow.
    if (c->mode & kCISyncFast) return 0;
    bool closed = (c->mode & kCISyncClose) != 0;
    // One index outside the normal state makes the whole sync count as closing: the normal ones
    // are marked prepared and no shadow is requested. A later gather_and_lock refuses a writable
    // prepared index with EINVAL.
    for (ContentIndexPtr index : c->indexes)
        if (index->syncState != kCISyncStateNormal) closed = true;
    if (closed) {
        for (ContentIndexPtr index : c->indexes)
            if (index->syncState == kCISyncStateNormal)
                index->syncState = kCISyncStateClosingPrepared;
    } else if (!CIProcessIsTerminating() && c->error == 0) {
        // The shadow is requested here rather than made, because the heads are not committed until
        // CommitData has run.
        c->shadowRequested = true;
    }
    return 0;
}

int _CISyncContextCommitData(CISyncContextPtr c, fd_ptr **file, CIDocCounts *counts) {
    if (c->error) return c->error;
    if (c->callbacks.commit_sync_datastore) {
        const int r = c->callbacks.commit_sync_datastore(c->callbacks.context, c->fastOrClose());
        if (r != 0) return step_failed(c, r, "postSync");
    }
    // A full sync advances the generation even with nothing written. A fast or closing sync needs
    // a store write or a committed index; if neither happens, the meta info keeps its generation.
    bool advance = c->storeWrote != 0 || !c->fastOrClose();
    fd_ptr *last = nullptr;
    for (size_t i = 0; i < c->indexes.size(); ++i) {
        ContentIndexPtr index = c->indexes[i];
        if (c->mode != kCISyncForced) {
            // An index whose low two flag bits equal kIndexFlagUpdatesDisabled does not count as
            // clean, so it is not skipped by this test even when shadowed with zero counts.
            const bool clean = shadowed(index) && counts_zero(index->counts) &&
                               (flags_of(index) & 0x3) != kIndexFlagUpdatesDisabled;
            if (clean) {
                KI_ASSERT(c->ioState[i] == 0, "io_state[i]==0");
                continue;
            }
            if (fast_flushed(c, index)) continue;
        }
        if (c->info) {
            // The index is stamped with the generation the meta info reaches below. From
            // generation 7, each index committed gets 8 and then cleanGeneration becomes 8;
            // stamping the current value would leave the indexes one behind.
            index->metaSyncCount = c->info->cleanGeneration + 1;
            advance = true;
        }
        const int r = indexCommitSync(index, c->head(i), c->mode, counts);
        if (r != 0) {
            kiLogError(LOG_CI, "indexCommitSync error %d %s", r, index->prefix);
            // The context keeps -1 in place of the index's own code, so even a cancel code
            // returned by the commit would lead Destroy to invalidate the gathered indexes.
            c->error = -1;
            kiLogError(LOG_CI, "indexCommitSyncBulk error:%d", c->error);
            return c->error;
        }
        c->ioState[i] |= kIOCommitted;
        last = index->headFile;
    }
    CIMetaInfo *info = c->info;
    if (advance && info && info->file && !info->readOnly) {
        // The change is made in memory alone. CommitHeader writes it out as a separate step, which
        // lets the caller flush the file handed back here first, so that the meta info does not
        // get ahead of the heads.
        info->cleanGeneration += 1;
        info->cleanScanCount = c->syncCount;
        info->cleanLiveCount = c->liveCount;
        c->metaNeedsWrite = true;
    }
    finish_files(last, file);
    return 0;
}

void _CISyncContextCommitHeader(CISyncContextPtr c) {
    if (c->error == 0 && c->metaNeedsWrite) {
        c->error = CIMetaInfoSync(c->info);
        c->metaNeedsWrite = false;
    }
}

int _CISyncContextShadow(CISyncContextPtr c, fd_ptr **file) {
    if (file) *file = nullptr;
    if (c->error) return c->error;
    if (!c->shadowRequested) return 0;
    const CISyncCallbacks &cb = c->callbacks;
    // The object store's shadow and the indexes' go to files of their own, and only the record
    // that follows says they are done: they are copied side by side, the store's on this thread,
    // which holds its locks. A failing store copy fails the step as it did first.
    int storeResult = 0, indexResult = 0;
    CIDocCounts counts{};
    // Each side writes its own result variable, and counts is touched by the index side alone, so
    // these variables need no lock. They are read after the call returns.
    ci_side_by_side(2, [&](int step) {
        if (step == 1)
            indexResult = shadow_bulk(c, &counts);
        else if (cb.shadow_datastore)
            storeResult = cb.shadow_datastore(cb.context);
    });
    // The store's result wins when both sides fail: a store result of 5 with an index result of 89
    // ends the step with 5, so it is logged and invalidates the indexes instead of passing as a
    // cancel.
    if (storeResult != 0) {
        step_failed(c, storeResult, "preShadow");
        return shadow_failed(c, storeResult);
    }
    int r = indexResult;
    if (r != 0) return shadow_failed(c, r);
    if (cb.post_shadow_datastore) {
        r = cb.post_shadow_datastore(cb.context);
        if (r != 0) {
            step_failed(c, r, "postShadow");
            return shadow_failed(c, r);
        }
    }
    fd_ptr *last = nullptr;
    for (size_t i = 0; i < c->indexes.size(); ++i) {
        ContentIndexPtr index = c->indexes[i];
        if (shadowed(index)) continue;
        r = indexCommitShadow(index, c->head(i));
        if (r != 0) {
            kiLogError(LOG_CI, "indexCommitShadow error: %d, %s", r, index->prefix);
            return shadow_failed(c, r);
        }
        last = index->headFile;
    }
    flush_fully(last);
    if (cb.commit_shadow) cb.commit_shadow(cb.context);
    // Runs after commit_shadow with the counts that shadow_bulk collected. All-zero counts skip
    // the call, and its result has no effect on the sync.
    if (cb.retire_docs && !counts_zero(counts)) (void)cb.retire_docs(cb.context, counts);
    CIMetaInfo *info = c->info;
    c->error = 0;
    if (info && info->file && !info->readOnly) {
        info->shadowedGeneration += 1;
        info->shadowScanCount = c->syncCount;
        info->shadowLiveCount = c->liveCount;
        r = CIMetaInfoSync(info);
        if (r != 0) return shadow_failed(c, r);
    }
    return 0;
}

void _CISyncContextDestroy(CISyncContextPtr c) {
    if (!c) return;
    if (c->storeLocked && c->callbacks.unlock_datastore)
        c->callbacks.unlock_datastore(c->callbacks.context);
    // With A, B and C gathered, the sync locks are released in the order C, B, A. The loop also
    // turns a shut-down index into error -1; invalidation waits for a later loop, so that the
    // final error is known before any index is marked.
    for (size_t i = c->indexes.size(); i-- > 0;) {
        ContentIndexPtr index = c->indexes[i];
        if (c->error == 0 && !index->valid) c->error = -1;
        if (c->indexesLocked) indexUnlockAfterSync(index);
    }
    if (c->preLocked)
        for (size_t i = c->indexes.size(); i-- > 0;) indexUnlockAfterPreSync(c->indexes[i]);
    for (size_t i = c->indexes.size(); i-- > 0;) {
        ContentIndexPtr index = c->indexes[i];
        // Marking happens while flushMutex is still held, which is why the mutexes are released
        // last. Errors 0 and 89 leave the indexes valid.
        if (c->error != 0 && c->error != kCanceled && index->valid) index_markInvalid(index);
    }
    unlock_gathered(c);
    delete c;
}

// The results of the steps are dropped because each one records its failure in the context. After
// a failed Sync the following steps do nothing, and Destroy still runs to release the locks.
int _ContentIndexSyncIndexBulk(CIMetaInfo *info, CIBulkList *syncList, CIBulkList *liveList,
                               uint32_t mode, const KICancelFlag *cancel, CISyncCallbacks callbacks,
                               PayloadOutOfSpaceCallback outOfSpace, void *outOfSpaceContext) {
    CISyncContextPtr c = _CISyncContextCreate(info, syncList, liveList, mode, cancel, callbacks,
                                              outOfSpace, outOfSpaceContext);
    (void)_CISyncContextSync(c, nullptr);
    CIDocCounts counts{};
    (void)_CISyncContextCommitData(c, nullptr, &counts);
    _CISyncContextCommitHeader(c);
    // The counts from the commit go to the journals before the shadow is made. A failure here
    // becomes the context's error, so the shadow step is skipped and Destroy treats the sync as
    // failed.
    if (c->error == 0 && callbacks.retire_docs && !counts_zero(counts)) {
        const int r = callbacks.retire_docs(callbacks.context, counts);
        if (r != 0) {
            kiLogError(LOG_STATE, "Got error %d passing sync counts to journals", r);
            c->error = r;
        }
    }
    (void)_CISyncContextShadow(c, nullptr);
    // Read before Destroy, which deletes the context.
    const int err = c->error;
    _CISyncContextDestroy(c);
    return err;
}

int _CISyncIndexBulk(CIMetaInfo *info, CIBulkList *syncList, CIBulkList *liveList, bool fast,
                     const KICancelFlag *cancel, CISyncCallbacks callbacks,
                     PayloadOutOfSpaceCallback outOfSpace, void *outOfSpaceContext) {
    return _ContentIndexSyncIndexBulk(info, syncList, liveList, fast ? kCISyncFast : kCISyncFull,
                                      cancel, callbacks, outOfSpace, outOfSpaceContext);
}

int _CISyncIndex(CIMetaInfo *info, ContentIndexPtr index, uint32_t mode, const KICancelFlag *cancel,
                 CISyncCallbacks callbacks) {
    ContentIndexPtr one[1] = {index};
    CIBulkList list{one, 1, 1, -1};
    // Only the low byte of the mode counts: 0x104 runs as 0x04.
    return _ContentIndexSyncIndexBulk(info, &list, nullptr, mode & 0xFF, cancel, callbacks, nullptr,
                                      nullptr);
}

int _CIFlushAheadBulk(CIBulkList *syncList, CIBulkList *liveList, uint64_t minimumBytes,
                      PayloadOutOfSpaceCallback outOfSpace, void *outOfSpaceContext) {
    for (CIBulkList *list : {syncList, liveList}) {
        for (uint32_t i = 0; list && i < list->count; ++i) {
            ContentIndexPtr index = list->indexes[i];
            if (index->openedReadOnly || !index->valid) continue;
            // The mutex is held for one index at a time, unlike in a sync, so a long flush does
            // not hold up the whole set. A failure ends the pass without invalidating the index
            // here.
            KIMutexLock hold(index->flushMutex);
            const int r = guarded(index, [&] {
                return index_FlushAhead(index, minimumBytes, outOfSpace, outOfSpaceContext);
            });
            if (r != 0) {
                kiLogError(LOG_CI, "flush ahead of sync error: %d, %s", r, index->prefix);
                return r;
            }
            if (writes_ahead(index)) start_write_back(index);
        }
    }
    return 0;
}

int _CIWriteBackAheadBulk(CIBulkList *syncList, CIBulkList *liveList) {
    for (CIBulkList *list : {syncList, liveList}) {
        for (uint32_t i = 0; list && i < list->count; ++i) {
            ContentIndexPtr index = list->indexes[i];
            if (!writes_ahead(index)) continue;
            KIMutexLock hold(index->flushMutex);
            const int r = guarded(index, [&] {
                int e = syncPayload(&index->postings);
                if (e == 0) e = syncPayload(&index->positions);
                if (e == 0) e = bt_syncTrie(&index->trie);
                return e;
            });
            if (r != 0) {
                kiLogError(LOG_CI, "write back ahead of sync error: %d, %s", r, index->prefix);
                return r;
            }
        }
    }
    return 0;
}

bool _CIListsClean(CIBulkList *syncList, CIBulkList *liveList) {
    CISyncContext c;
    if (gather_and_lock(&c, syncList, liveList) != 0) return true;
    bool clean = true;
    for (ContentIndexPtr index : c.indexes) {
        // An index is dirty when any count is nonzero, or when it is not frozen and its delta set
        // holds nonzero counters. A frozen index is judged by its counts alone, and a missing
        // delta set counts as empty.
        if (!counts_zero(index->counts) || (!(flags_of(index) & kIndexFlagFrozen) &&
                                            index->_deltaSet && !delta_counters_zero(index))) {
            clean = false;
            break;
        }
    }
    // This context lives on the stack and never goes through Destroy, so the mutexes taken by
    // gather_and_lock are released by hand.
    unlock_gathered(&c);
    return clean;
}

void _CICloseIndexBulk(CIMetaInfo *info, CIBulkList *syncList, CIBulkList *liveList,
                       const KICancelFlag *cancel, bool keep, CISyncCallbacks callbacks) {
    for (CIBulkList *list : {syncList, liveList})
        if (list)
            for (uint32_t i = 0; i < list->count; ++i)
                if (!indexIsClosing(list->indexes[i])) indexClosing(list->indexes[i]);
    // Without meta info the closing sync still runs; read-only meta info skips it. The result is
    // dropped, since the lists are emptied either way.
    if (!info || !info->readOnly)
        (void)_ContentIndexSyncIndexBulk(info, syncList, liveList, kCISyncClose, cancel, callbacks,
                                         nullptr, nullptr);
    for (CIBulkList *list : {syncList, liveList}) {
        if (!list) continue;
        if (!keep)
            _CIIndexSetRemoveAllValues(list);
        else if (list->indexes)
            memset(list->indexes, 0, list->count * sizeof(ContentIndexPtr));
        // Reset after the slots are dealt with, because the memset needs the old count. With keep,
        // the array stays in place with its used slots zeroed.
        list->count = 0;
        list->writable = -1;
    }
}

void _CICloseIndex(CIMetaInfo *info, ContentIndexPtr index, CISyncCallbacks callbacks) {
    ContentIndexPtr one[1] = {index};
    CIBulkList list{one, 1, 1, -1};
    _CICloseIndexBulk(info, &list, nullptr, nullptr, false, callbacks);
}
