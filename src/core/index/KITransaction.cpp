// Transactions and scans. The Set Attributes scheduler of an index is created suspended, so item
// updates wait until the host has announced its scan count: KISetScanCount resumes it when it
// keeps or rebases the newest live index, the scan step on Compaction otherwise. Preparation and
// scan steps run on the Compaction queue and never overlap a merge.
#include "core/index/KITransaction.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "base/KILog.h"
#include "common/files/fd_obj.h"
#include "core/index/KICISelect.h"
#include "core/index/KIFlush.h"
#include "core/index/KIHostClosure.h"
#include "core/index/KILiveIndex.h"
#include "core/index/KILiveQuery.h"
#include "core/index/KIMerge.h"
#include "core/index/KIMergeIssue.h"
#include "core/index/KIProperties.h"
#include "core/index/KISync.h"
#include "core/sched/KIJob.h"
#include "paths/KIPersistentIDStore.h"
#include "store/datastore/DBInterface.h"

namespace {

// A slot may be null, so the entry points test the queues they need before they enqueue.
ki_workqueue *queue(KIRef index, int slot) { return index->workqueues.queues[slot]; }

// The field is a plain integer, so this file reads and changes it through an atomic view. It holds
// the lowest transaction noted so far.
std::atomic_ref<int32_t> floor_of(KIRef index) {
    return std::atomic_ref<int32_t>(index->scanCount);
}

// Lowers the floor and never raises it: with a floor of 5, a value of 3 is stored and 7 is
// ignored. A failed exchange reloads seen, so the loop also ends when another thread has stored
// something as low.
void lower_floor(KIRef index, int32_t value) {
    auto floor = floor_of(index);
    int32_t seen = floor.load();
    while (value < seen && !floor.compare_exchange_weak(seen, value)) {
    }
}

// Drops trailing empty entries of the live set (the count is lowered in place).
void trim_live(KIRef index) {
    // The count changes in the shared list itself, without a swap. Callers do this before they
    // read the last entry, which they then use without a null check.
    ContentIndexList *live = ki_list_load(&index->liveSet);
    while (live && live->count && !live->items[live->count - 1]) live->count--;
}

// A copy of list whose current index is the first writable one from position from (or none).
ContentIndexList *copy_with_next_current(const ContentIndexList *list, uint32_t from) {
    ContentIndexList *copy = ki_list_copy(list);
    // -1 stands for no current index and stays if none from the given position on accepts updates.
    // The copy belongs to the caller, who swaps it in or frees it.
    copy->writable = -1;
    for (uint32_t j = from; j < copy->count; ++j)
        if (ContentIndexWritable(copy->items[j])) {
            copy->writable = int32_t(j);
            break;
        }
    return copy;
}

// An index holding no documents has a highest id just one above its base. Only such an index may
// be rebased by a transaction count.
bool empty_ci(ContentIndexRef ci) {
    return ContentIndexMaxDocId(ci) == ContentIndexBaseDocId(ci) + 1;
}

void check_current(const ContentIndexList *list) {
    // A list without a current index is valid and passes.
    if (!list || list->writable < 0) return;
    KI_ASSERT(
        uint32_t(list->writable) < list->count && ContentIndexWritable(list->items[list->writable]),
        "Expected current index to be writable. {%u of %u}. %s", unsigned(list->writable),
        unsigned(list->count), "live");
}

void cleanup_below_floor(KIRef index) {
    const int32_t floor = floor_of(index).load();
    // Below 3 there is nothing to clean up, and 0x7fffffff is the largest value the field can
    // hold. The limit passed on is one less, so a floor of 5 ends transactions up to 4. It is
    // never below 2, which keeps it clear of the values -1, 0 and 1 that the callee treats
    // specially.
    if (floor >= 3 && floor != 0x7fffffff) {
        kiLogInfo(LOG_GENERAL, "Starting cleanup for transactions below %d", floor);
        ki_initial_indexing_ended(index, floor - 1);
    }
}

// Heap request for ki_prepareForTransaction, which deletes it on every path. found is true when
// the newest live index already carries the transaction.
struct TransactionRequest {
    KIRef index;
    bool found;
    int64_t count;
    int32_t transaction;
};

// Heap request for ki_set_scan_count, which deletes it, also when canceled.
struct ScanRequest {
    KIRef index;
    int64_t count;
    bool newLiveSet;
};

// The scan-end request.
struct ScanEnd {
    KIRef index = nullptr;
    // Set for the end of a scan and null for the end of initial indexing; its id tells the merge
    // scan which index to use.
    ContentIndexRef contentIndex = nullptr;
    int32_t lastTransaction = 0;
    // 0 when there is no hold. finish_scan_end drops the hold, so it lasts as long as the request
    // does, across all its queues.
    uint32_t holdToken = 0;
    // When set, the request owes one leave and one release. Handing the group to another request
    // means clearing it here, or both would leave it.
    ki_dispatch_group_t group = nullptr;
};

// The one way a request ends, whether done or canceled. It gives up the hold and the group and
// frees the request, so nobody may touch it afterwards.
void finish_scan_end(ScanEnd *r) {
    if (r->holdToken) ki_drop_hold(r->index, r->holdToken, "ki_initialIndexingEnded");
    if (r->group) {
        ki_dispatch_group_leave(r->group);
        ki_dispatch_release(r->group);
    }
    delete r;
}

void live_bulk_update(KIRef index, ContentIndexRef ci) {
    if (ci) ki_perform_livequeries_bulk_updates(index, ci);
}

}  // namespace

// ---- Initial indexing ----

void ki_initial_indexing_started(KIRef index) {
    index->initialIndexingStarted.store(true);
    char path[PATH_MAX] = {};
    const char *root = ki_volumeCPath(index, path);
    kiLogInfo(LOG_GENERAL, "Started initial indexing of %s", root ? root : "");
}

void ki_initial_indexing_ended(KIRef index, int32_t lastTransaction) {
    // With a recovery sync pending, -1 asks for a plain sync in place of the chain below.
    // Otherwise -1 goes on and acts as "no limit" there.
    if (lastTransaction == -1 && index->recoveryStore && index->pendingRecoverySync.load()) {
        (void)ki_sync_index(index);
        return;
    }
    if (!queue(index, kKIQueueHold) || !queue(index, kKIQueueSetAttributes)) return;
    auto *r = new (std::nothrow) ScanEnd{};
    if (!r) return;
    r->index = index;
    r->lastTransaction = lastTransaction;
    // Taken before the work is queued, so the token is in the request by the time the first step
    // can run or be canceled.
    r->holdToken = ki_take_hold(index, "void KIInitialIndexingEnded(KIRef, int)");
    ki_enqueue_work(queue(index, kKIQueueHold), ki_initialIndexingEndedQueueOnSet, r);
    char path[PATH_MAX] = {};
    const char *root = ki_volumeCPath(index, path);
    kiLogInfo(LOG_GENERAL, "Finished initial indexing of %s", root ? root : "");
}

// Runs on the Hold queue and only moves the same request on to Set Attributes.
void ki_initialIndexingEndedQueueOnSet(void *context, Boolean canceled) {
    auto *r = static_cast<ScanEnd *>(context);
    if (canceled) return finish_scan_end(r);
    ki_enqueue_work(queue(r->index, kKIQueueSetAttributes), ki_initialIndexingEndedQueueOnFlush, r);
}

// Runs on Set Attributes. It closes the newest sync index and the live indexes up to the given
// transaction to updates, queues a scan end on Flush for each live one closed, and may then pass
// its own request on for the final sync and merge.
void ki_initialIndexingEndedQueueOnFlush(void *context, Boolean canceled) {
    auto *r = static_cast<ScanEnd *>(context);
    if (canceled) return finish_scan_end(r);
    KIRef index = r->index;
    const int32_t t = r->lastTransaction;
    int saved = -1;
    // The directory is switched for the work below, and resetDir(saved) must follow on every path
    // after this point.
    if (!setDir(index->dirFd, &saved)) return finish_scan_end(r);
    index->initialIndexingStarted.store(false);
    for (;;) {
        ContentIndexList *sync = ki_list_load(&index->syncSet);
        if (!sync || !sync->count || !ContentIndexWritable(sync->items[sync->count - 1])) break;
        ContentIndexList *copy = ki_list_copy(sync);
        copy->writable = -1;
        // The list without a current index is published before updates are disabled, so the
        // installed list never names a closed index as current. If another thread changed the set
        // meanwhile, the loop starts again from the new list.
        if (replaceIndexSet(index, &index->syncSet, sync, copy)) {
            ContentIndexDisableUpdates(copy->items[copy->count - 1]);
            break;
        }
    }
    // Counts the live indexes the walk passes, writable or not; it decides below whether a final
    // merge is worth queueing.
    int k = 0;
    if (t != 1) {
        for (;;) {
            ContentIndexList *live = ki_list_load(&index->liveSet);
            if (!live || live->writable < 0) break;
            bool restart = false;
            k = 0;
            // The newest index is never reached, so updates still have somewhere to go.
            for (uint32_t i = 0; i + 1 < live->count; ++i) {
                ContentIndexRef ci = live->items[i];
                // An index marked as emergency ends the walk; it and everything newer stay open.
                if (ContentIndexGetEmergency(ci)) break;
                // 0 sets no limit, and neither does -1, which becomes the largest unsigned value.
                // With transactions 2, 3, 4, 5 and t = 4 the walk passes three indexes; the newest
                // is left out anyway.
                if (t != 0 && ContentIndexGetTransactionId(ci) > uint32_t(t)) break;
                k++;
                // The current index is about to be closed, so the role first moves to the next
                // writable one. A failed swap means the set has changed, and the whole walk
                // restarts on a fresh list with k back at 0.
                if (int32_t(i) == live->writable) {
                    ContentIndexList *copy = copy_with_next_current(live, i + 1);
                    if (!ki_swapIndexSet(index, live, copy, &index->liveSet, false)) {
                        ContentIndexListFree(copy);
                        restart = true;
                        break;
                    }
                    // The copy is now the installed list, so the walk goes on in it at the same
                    // position.
                    live = copy;
                }
                if (ContentIndexWritable(ci)) {
                    // Updates stop first, so the live queries are then brought up to date from an
                    // index that no longer changes.
                    ContentIndexDisableUpdates(ci);
                    live_bulk_update(index, ci);
                    check_current(ki_list_load(&index->liveSet));
                    if (auto *e = new (std::nothrow) ScanEnd{}) {
                        e->index = index;
                        e->contentIndex = ci;
                        e->lastTransaction = t;
                        // The first scan end takes over the group, if there is one. Later ones
                        // take their own hold, so each request has exactly one thing to give back.
                        if (r->group) {
                            e->group = r->group;
                            r->group = nullptr;
                        } else {
                            e->holdToken = ki_take_hold(index, "ki_scanEnded");
                        }
                        ki_enqueue_work(queue(index, kKIQueueFlush), ki_scanEnded, e);
                    }
                }
            }
            if (!restart) break;
        }
    } else {
        // Loaded again because the loop above may have replaced the list. For transaction 1 no
        // live index is closed; only the newest sync index feeds the live queries.
        ContentIndexList *sync = ki_list_load(&index->syncSet);
        if (sync && sync->count) live_bulk_update(index, sync->items[sync->count - 1]);
    }
    kiLogInfo(LOG_STORE, "Advanced transaction id");
    ContentIndexList *sync = ki_list_load(&index->syncSet);
    // A final sync and merge need at least three live indexes passed, or two sync indexes for
    // transaction 1. With t = 3 and live transactions 2, 3, 4, 5 only two are passed, so the
    // request ends here.
    const bool passOn = (t != 1 && k >= 3) || (t == 1 && sync && sync->count >= 2);
    ContentIndexList *live = ki_list_load(&index->liveSet);
    // An empty live set gets its first index now, as updates would otherwise have nowhere to go.
    if (!live || live->count == 0) (void)ki_scan_count(index, 1, true);
    resetDir(saved);
    // The request moves on to the Flush queue with its hold or group, so it must not be finished
    // here.
    if (passOn) return ki_enqueue_work(queue(index, kKIQueueFlush), ki_initialIndexingEnded, r);
    finish_scan_end(r);
}

namespace {

// Holds what a delayed merge needs: id is read for a merge scan, transaction for an ordinary
// merge. Whichever of the two functions below receives it deletes it.
struct MergeBlock {
    bool scan;
    uint32_t id;
    int32_t transaction;
};
void run_merge_block(KIRef index, void *payload) {
    auto *b = static_cast<MergeBlock *>(payload);
    if (b->scan)
        setupAndIssueMergeScan(index, b->id, nullptr);
    else
        setupAndIssueMerge(index, b->transaction, nullptr);
    delete b;
}
void drop_merge_block(void *payload) { delete static_cast<MergeBlock *>(payload); }

// Shared end step on the Flush queue: sync first, so the merge starts from committed state, then
// start a merge or hand it to the host. A cancel skips both but still finishes the request.
void scan_or_initial_end(ScanEnd *r, Boolean canceled, bool scan) {
    KIRef index = r->index;
    if (!canceled && index->syncSet) {
        // After a scan the persistent ids are synced ahead of the index itself.
        if (scan && index->psid)
            (void)KIPersistentIDStoreSync(index->psid,
                                          KIPersistentIDStoreGetCredential(index->psid));
        if (ki_sync_ctx *sync = ki_sync_request_create(index)) {
            // Journals are detached only while updates are not being deferred; otherwise the sync
            // runs without them and they stay with the index.
            if (!index->deferringUpdates.load()) ki_sync_detach_journals(sync);
            // Called directly because this already runs on the queue syncIndex belongs to. It
            // frees the request.
            syncIndex(sync, false);
        }
        if (!scan && index->store) db_shrink_cache(index->store);
        const uint32_t id = r->contentIndex ? ContentIndexGetId(r->contentIndex) : 0;
        bool handed = false;
        // On battery the merge is offered to the host to run later. If the host does not take it,
        // the block is still ours to delete.
        if (ki_on_battery()) {
            auto *b = new MergeBlock{scan, id, r->lastTransaction};
            handed = ki_host_closure_hand(index, 0, run_merge_block, drop_merge_block, b);
            if (!handed) delete b;
        }
        // Off battery the merge starts at once. On battery with no host to take it, a merge scan
        // is dropped, but the merge after initial indexing still runs.
        if (!handed && !(ki_on_battery() && scan)) {
            if (scan)
                setupAndIssueMergeScan(index, id, nullptr);
            else
                setupAndIssueMerge(index, r->lastTransaction, nullptr);
        }
    }
    finish_scan_end(r);
}

}  // namespace

void ki_scanEnded(void *context, Boolean canceled) {
    scan_or_initial_end(static_cast<ScanEnd *>(context), canceled, true);
}
void ki_initialIndexingEnded(void *context, Boolean canceled) {
    scan_or_initial_end(static_cast<ScanEnd *>(context), canceled, false);
}

// ---- Transactions ----

int32_t ki_get_max_transaction_id(KIRef index) {
    // 0 means the index has no transactions to report. Otherwise the answer is at least 1 for an
    // empty live set, or the newest live index's own number.
    if (!queue(index, kKIQueueSetAttributes)) {
        kiLogWarning(LOG_GENERAL, "%s called on fs-only or null index %p", __func__, (void *)index);
        return 0;
    }
    if (!index->syncSet || !index->liveSet) {
        kiLogWarning(LOG_GENERAL, "%s called on fs-only index", __func__);
        return 0;
    }
    trim_live(index);
    ContentIndexList *live = ki_list_load(&index->liveSet);
    if (!live || live->count == 0) return 1;
    ContentIndexRef newest = live->items[live->count - 1];
    // A sole live index with base 0 has not been rebased yet, so it still stands for transaction
    // 1.
    if (live->count == 1 && ContentIndexBaseDocId(newest) == 0) return 1;
    return int32_t(ContentIndexGetTransactionId(newest));
}

int ki_set_transaction_count(KIRef index, int32_t transaction, int64_t count) {
    if (index->legacy_ci() || (index->options & kKIOptionLegacy)) {
        kiLogInfo(LOG_GENERAL, "Not supported for legacy index\n");
        errno = EINVAL;
        return -1;
    }
    if (count < 0) {
        errno = EINVAL;
        return -1;
    }
    if (transaction == -1) {
        // Stored outright and not through lower_floor: -1 resets the floor whatever it held.
        floor_of(index).store(1);
        return 0;
    }
    // Done before the checks below, so the floor drops even when there is nothing to prepare.
    lower_floor(index, transaction);
    ContentIndexList *live = ki_list_load(&index->liveSet);
    ContentIndexList *sync = ki_list_load(&index->syncSet);
    auto rebase_single = [&] {
        // Only a sole live index without documents is moved, since documents already stored would
        // lose their ids. With a highest id of 1 and a count of 100 the new base is 1126.
        if (live && live->count == 1 && empty_ci(live->items[0]))
            ContentIndexRebaseDocId(live->items[0],
                                    uint64_t(count) + ContentIndexMaxDocId(live->items[0]) + 1025);
    };
    if (transaction == 1) {
        // Remembered until initial indexing ends with -1, which then syncs.
        if (count != 0 && index->recoveryStore) index->pendingRecoverySync.store(true);
        if (sync && sync->count == 1) rebase_single();
        return 0;
    }
    // Transaction 0 and other values below 2 only affect the floor.
    if (transaction < 2) return 0;
    rebase_single();
    if (transaction == INT32_MAX) return 0;  // no transaction can follow: nothing to prepare
    if (!live || live->count == 0) {
        kiLogError(LOG_GENERAL, "No live index");
        return 0;
    }
    bool found = false;
    for (uint32_t i = 0; i < live->count; ++i) {
        const uint32_t own = ContentIndexGetTransactionId(live->items[i]);
        // The walk goes from oldest to newest, so a higher number means the set has already moved
        // past this transaction. A match counts only in last place. With live transactions 2 and
        // 3, asking for 3 prepares just 4, while asking for 4 prepares 4 and 5.
        if (own > uint32_t(transaction)) return 0;
        if (own == uint32_t(transaction)) {
            if (i + 1 != live->count) return 0;
            found = true;
            break;
        }
    }
    ki_workqueue *compaction = queue(index, kKIQueueCompaction);
    if (!compaction) return 0;
    auto *r = new (std::nothrow) TransactionRequest{index, found, count, transaction};
    if (r) ki_enqueue_work(compaction, ki_prepareForTransaction, r);
    return 0;
}

// Works on a copy and installs all new indexes with one swap, so readers see all of them or none.
void ki_prepareForTransaction(void *context, Boolean canceled) {
    auto *r = static_cast<TransactionRequest *>(context);
    KIRef index = r->index;
    int saved = -1;
    if (!canceled && setDir(index->dirFd, &saved)) {
        ContentIndexList *old = ki_list_load(&index->liveSet);
        ContentIndexList *copy = ki_list_copy(old);
        // Marks where the added indexes begin, for the clean-up on failure.
        const uint32_t before = copy ? copy->count : 0;
        bool ok = copy != nullptr;
        // If the transaction has no index yet, it gets one first with a count of 0; the announced
        // count applies to the index after it.
        if (ok && !r->found) ok = prepareForTransaction(index, copy, 0, r->transaction) == 0;
        // The addition cannot overflow, because INT32_MAX was turned away before the request was
        // queued.
        if (ok) ok = prepareForTransaction(index, copy, r->count, r->transaction + 1) == 0;
        if (!ok || !ki_swapIndexSet(index, old, copy, &index->liveSet, true)) {
            // Deletes only the indexes made here. The first "before" entries still belong to the
            // installed live set.
            for (uint32_t i = before; copy && i < copy->count; ++i)
                ContentIndexDeleteIndex(copy->items[i], true);
            ContentIndexListFree(copy);
        }
        resetDir(saved);
    }
    delete r;
}

// ---- Scans ----

int32_t ki_scan_count(KIRef index, int64_t count, bool newLiveSet) {
    if (!queue(index, kKIQueueSetAttributes)) return 0;
    if (count < 0) {
        errno = EINVAL;
        return 0;
    }
    if (!index->syncSet || !index->liveSet) {
        kiLogWarning(LOG_GENERAL, "%s called on fs-only index", __func__);
        return 0;
    }
    trim_live(index);
    ContentIndexList *live = ki_list_load(&index->liveSet);
    int32_t result = 0;
    bool resume = false;
    if (newLiveSet && live->count != 0) {
        // A fresh live set is asked for while one exists: refused (the caller's mistake).
        kiLogError(LOG_GENERAL, "%s: %s", __func__, "oldLiveSet->indexCount==0");
        errno = EINVAL;
        return 0;
    }
    if (live->count == 1 && ContentIndexBaseDocId(live->items[0]) == 0) {
        // Ids up to the announced count plus a margin stay below the live index: a count of 1000
        // gives base 2025.
        ContentIndexRebaseDocId(live->items[0], uint64_t(count) + 1025);
        result = 1;
        resume = true;
    } else if (!newLiveSet && live->count) {
        ContentIndexRef newest = live->items[live->count - 1];
        const int32_t c = count_IndexSet(live, int32_t(live->count - 1), 0);
        // The newest index is kept if no items are expected, if count_IndexSet gives 15 or more,
        // which stops the set from growing on, or if it is already an emergency index. In each
        // case it must still accept updates.
        if ((count == 0 || c >= 15 || ContentIndexGetEmergency(newest)) &&
            ContentIndexWritable(newest)) {
            if (live->writable < 0) live->writable = int32_t(live->count - 1);
            result = int32_t(ContentIndexGetTransactionId(newest));
            // The mark shows that a counted scan reuses this index. It also stops the walk that
            // closes live indexes.
            if (count != 0) ContentIndexSetEmergency(newest, 1);
            check_current(live);
            resume = true;
        } else {
            result = int32_t(ContentIndexGetTransactionId(newest));
            if (auto *r = new (std::nothrow) ScanRequest{index, count, false})
                ki_enqueue_work(queue(index, kKIQueueCompaction), ki_set_scan_count, r);
        }
    } else {
        if (auto *r = new (std::nothrow) ScanRequest{index, count, newLiveSet})
            ki_enqueue_work(queue(index, kKIQueueCompaction), ki_set_scan_count, r);
        result = 1;
    }
    _checkIndexSet(index, ki_list_load(&index->syncSet));
    _checkIndexSet(index, ki_list_load(&index->liveSet));
    // A new floor may at once allow older transactions to be cleaned up, so the next call follows
    // directly.
    if (result != 0) lower_floor(index, result);
    cleanup_below_floor(index);
    // Repairs a current index that has stopped accepting updates by moving on to the next writable
    // one, or to none. Compaction is suspended around the swap and resumed whether or not it
    // worked; a lost swap frees the copy and tries the newer list.
    for (;;) {
        ContentIndexList *now = ki_list_load(&index->liveSet);
        if (!now || now->writable < 0 || ContentIndexWritable(now->items[now->writable])) break;
        ContentIndexList *copy = copy_with_next_current(now, uint32_t(now->writable) + 1);
        ki_suspend_scheduler(index, kKISchedCompaction);
        const bool swapped = ki_swapIndexSet(index, now, copy, &index->liveSet, true);
        ki_resume_scheduler(index, kKISchedCompaction);
        if (swapped) break;
        ContentIndexListFree(copy);
    }
    // Comes last, so waiting updates start only after the current index has been put right.
    if (resume) ki_resume_scheduler(index, kKISchedSetAttributes);
    return result;
}

// Runs on Compaction and decides again from the list as it is now, since the set may have changed
// while the request waited.
void ki_set_scan_count(void *context, Boolean canceled) {
    auto *r = static_cast<ScanRequest *>(context);
    KIRef index = r->index;
    int saved = -1;
    if (canceled || !queue(index, kKIQueueSetAttributes) || !setDir(index->dirFd, &saved)) {
        delete r;
        return;
    }
    if (!index->syncSet) kiLogWarning(LOG_GENERAL, "%s called on fs-only index", __func__);
    const uint32_t flags = ki_ci_create_flags(index);
    (void)flags;
    bool installed = false, failed = false;
    uint32_t noted = 0;
    // Each round starts from a fresh list and ends in a swap. A lost swap undoes the round; a
    // failed creation ends the loop for good.
    while (!installed && !failed) {
        trim_live(index);
        ContentIndexList *old = ki_list_load(&index->liveSet);
        ContentIndexRef made = nullptr;
        ContentIndexList *copy = nullptr;
        if (r->newLiveSet || !old || old->count == 0) {
            KI_CHECK(__FILE__, !old || old->count == 0, "oldLiveSet->indexCount==0");
            // The first live index starts at transaction 2. A count of 500 puts its base at 1525.
            made = ki_ci_create(index, "live.0.", uint64_t(r->count) + 1025, 2, true);
            if (!made) {
                kiLogError(LOG_GENERAL, "Couldn't create live store at %s.", "live.0.");
                failed = true;
                break;
            }
            copy = ki_list_copy(nullptr);
            ContentIndexListAppend(copy, made);
            copy->writable = 0;
            noted = 2;
        } else {
            copy = ki_list_copy(old);
            ContentIndexRef newest = copy->items[copy->count - 1];
            const int32_t c = count_IndexSet(copy, int32_t(copy->count - 1), 0);
            if ((r->count == 0 || c >= 15 || ContentIndexGetEmergency(newest)) &&
                ContentIndexWritable(newest)) {
                noted = ContentIndexGetTransactionId(newest);
                if (r->count != 0) ContentIndexSetEmergency(newest, 1);
                if (copy->writable < 0) copy->writable = int32_t(copy->count - 1);
                check_current(copy);
            } else {
                char prefix[32];
                // The name uses the position the new index will take: with three live indexes it
                // is "live.3.".
                snprintf(prefix, sizeof prefix, "live.%u.", copy->count);
                made = ki_ci_create(index, prefix,
                                    ContentIndexMaxDocId(newest) + uint64_t(r->count) + 1025,
                                    ContentIndexGetTransactionId(newest) + 1, true);
                if (!made) {
                    kiLogError(LOG_GENERAL, "Couldn't create live store at %s.", prefix);
                    ContentIndexListFree(copy);
                    failed = true;
                    break;
                }
                noted = ContentIndexGetTransactionId(made);
                // The current index is kept across the append, so updates go on into the older
                // index while it is writable.
                const int32_t keep = copy->writable;
                ContentIndexListAppend(copy, made);
                copy->writable = keep;
                if (copy->writable < 0) {
                    // With no current index, the search starts at the previous newest and moves up
                    // to the one just added. With four entries it tries position 2, then 3.
                    int32_t w = int32_t(copy->count) - 2;
                    while (w >= 0 && uint32_t(w) < copy->count &&
                           !ContentIndexWritable(copy->items[w]))
                        w++;
                    copy->writable = w >= 0 && uint32_t(w) < copy->count ? w : -1;
                }
                KI_CHECK(__FILE__,
                         copy->writable >= 0 && ContentIndexWritable(copy->items[copy->writable]),
                         "No writable index available for %s", "live");
            }
        }
        if (ki_swapIndexSet(index, old, copy, &index->liveSet, true)) {
            installed = true;
        } else {
            // The new index was never published, so it is deleted with its files' owner list copy;
            // an index that was merely reused is not touched.
            if (made) ContentIndexDeleteIndex(made, true);
            ContentIndexListFree(copy);
        }
    }
    _checkIndexSet(index, ki_list_load(&index->syncSet));
    _checkIndexSet(index, ki_list_load(&index->liveSet));
    if (noted != 0) lower_floor(index, int32_t(noted));
    cleanup_below_floor(index);
    ContentIndexList *live = ki_list_load(&index->liveSet);
    KI_CHECK(__FILE__,
             !live || live->writable < 0 || ContentIndexWritable(live->items[live->writable]),
             "!ref->liveSet || ref->liveSet->currentIndex==~0 || "
             "ContentIndexWritable(ref->liveSet->index[ref->liveSet->currentIndex])");
    resetDir(saved);
    // Waiting updates are let through only once a live index is installed. Without one the index
    // is made unavailable and the scheduler is not resumed here.
    if (installed)
        ki_resume_scheduler(index, kKISchedSetAttributes);
    else
        _ki_makeUnavailable(index, false, true, "could not create live index");
    delete r;
}

// ---- Synchronised operations ----

namespace {

// Carries a completion through a chain of queues. depth tells how far the chain goes; op_final
// frees it.
struct SynchedOp {
    ki_delayed_op_ctx base;  // argument, index, completion
    int32_t depth;
};

void synched_step(void *context, Boolean canceled, int next, int finalDepth, int queueSlot);

// Every chain ends here, so the completion runs once and the context is freed after it.
void op_final(void *context, Boolean canceled) {
    auto *c = static_cast<SynchedOp *>(context);
    c->base.completion(c->base.argument, canceled);
    delete c;
}
void op4(void *context, Boolean canceled) {
    auto *c = static_cast<SynchedOp *>(context);
    if (canceled) return op_final(c, true);
    // The last hop, through Preheat, is made only with the flag set and the queue present;
    // otherwise the completion runs right here.
    if (c->base.index->has_flag(kKIFlagOption1) && queue(c->base.index, kKIQueuePreheat))
        return ki_enqueue_work(queue(c->base.index, kKIQueuePreheat), op_final, c);
    op_final(c, false);
}
void op3(void *context, Boolean canceled) {
    synched_step(context, canceled, 4, 4, kKIQueueCompaction);
}
void op2(void *context, Boolean canceled) { synched_step(context, canceled, 3, 3, kKIQueueFlush); }
void op1(void *context, Boolean canceled) {
    synched_step(context, canceled, 2, 2, kKIQueueSetAttributes);
}
// 99 matches no depth, so this step always goes on to op1.
void op0(void *context, Boolean canceled) { synched_step(context, canceled, 1, 99, kKIQueueHold); }

// Queues the next step, or the completion once the wanted depth is reached. Depth 2 runs on Set
// Attributes, Hold and Set Attributes again; 3 adds Flush, 4 adds Compaction. A cancel or a
// missing queue ends the chain at once as canceled.
void synched_step(void *context, Boolean canceled, int next, int finalDepth, int queueSlot) {
    auto *c = static_cast<SynchedOp *>(context);
    if (canceled) return op_final(c, true);
    ki_workqueue *q = queue(c->base.index, queueSlot);
    if (!q) return op_final(c, true);
    static const ki_work_function_t kSteps[] = {op0, op1, op2, op3, op4};
    ki_enqueue_work(q, c->depth == finalDepth ? op_final : kSteps[next], c);
}

void fully_drained_completion(void *index, Boolean canceled) { _fullyDrained(index, canceled); }

}  // namespace

void ki_synched_op(KIRef index, int32_t depth, void (*completion)(void *, Boolean),
                   void *argument) {
    if (!completion) return;
    // A request that cannot run still gets its completion, as canceled and on the calling thread,
    // before this function returns.
    if (!index || !queue(index, kKIQueueSetAttributes) || depth < 1) return completion(argument, 1);
    // Larger depths all become 5, which matches no final depth, so the chain runs through to op4.
    auto *c = new (std::nothrow) SynchedOp{{argument, index, completion}, depth > 4 ? 5 : depth};
    if (!c) return completion(argument, 1);
    ki_enqueue_work(queue(index, kKIQueueSetAttributes), depth == 1 ? op_final : op0, c);
}

void ki_scan_queues_drained(KIRef index) {
    if (!queue(index, kKIQueueSetAttributes)) return;
    // Depth 5 takes the full chain, so the drained step comes after every queue on it has been
    // passed.
    ki_synched_op(index, 5, fully_drained_completion, index);
}

void _fullyDrained(void *context, Boolean canceled) {
    auto *index = static_cast<KIRef>(context);
    // The exchange lets just the first uncanceled call through; later ones return without effect.
    if (canceled || index->queuesDrained.exchange(true)) return;
    ContentIndexList *live = ki_list_load(&index->liveSet);
    const uint32_t n = live ? live->count : 0;
    // Clears the mark on all but the two newest, so of four indexes the first two. Written as i +
    // 2 < n, the test cannot wrap for a set of none or one.
    for (uint32_t i = 0; i + 2 < n; ++i) ContentIndexSetEmergency(live->items[i], 0);
    if (n && ContentIndexGetEmergency(live->items[n - 1])) {
        // The mark is cleared before the end of initial indexing is started. The 0 sets no
        // transaction limit on the walk that follows.
        ContentIndexSetEmergency(live->items[n - 1], 0);
        ki_initial_indexing_ended(index, 0);
    }
}
