// Issuing merges. Every decision runs on the index's queues in the order hold, Set Attributes,
// Flush, Compaction, so a merge check sees every update issued before it. The two deferred flags
// keep at most one block of each kind outstanding with the host per index.
#include "core/index/KIMergeIssue.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/KILog.h"
#include "core/index/KICISelect.h"
#include "core/index/KIDelete.h"
#include "core/index/KIFlush.h"
#include "core/index/KIHostClosure.h"
#include "core/index/KIItemOps.h"
#include "core/index/KILiveIndex.h"
#include "core/index/KIMerge.h"
#include "core/index/KISync.h"

// Turns merge triggers (host calls, checks after a flush, the end of a transaction or scan) into
// ki_merge_request objects that end up on the Compaction queue for ki_mergeIndex. Host calls and
// flush checks pass one request through the hold, Set Attributes and Flush queues, and
// _KIContinueIssueMerge2 then picks the run, defers it to the host or drops the request. The other
// issuers pick their run at once and queue straight to Compaction. Whichever stage holds the
// request owns it, together with its hold token, group entry and suspended queue, and must either
// pass it on or finish it.
const char *const ki_merge_reason_names[8] = {"Unknown",         "ExternalVacuum",
                                              "Deletes",         "Count",
                                              "ExternalForce",   "ExternalInitialIndexingEnd",
                                              "ExternalScanEnd", "HoldCount"};


namespace {

ki_workqueue *queue(KIRef index, int slot) { return index->workqueues.queues[slot]; }

}  // namespace

ki_merge_request *ki_merge_request_create(KIRef index, bool live) {
    auto *r = new (std::nothrow) ki_merge_request{};
    // Allocation failure is reported as null, so an issuer must create the request before it takes
    // a token or suspends a queue; its early return then has nothing to undo.
    if (!r) return nullptr;
    r->index = index;
    r->live = live;
    // The pattern is copied as text through %s, so its %d stays in the prefix to be filled in
    // later.
    std::snprintf(r->prefix, sizeof r->prefix, "%s", live ? "live.%d." : "%d.");
    return r;
}

// Gives back whatever the request acquired and frees it. Each resource is released only if its
// field is set, so a request that took nothing can be finished too, and null is ignored.
void ki_merge_request_finish(ki_merge_request *r) {
    if (!r) return;
    if (r->suspendedHoldQueue) ki_dispatch_resume(r->suspendedHoldQueue);
    if (r->holdToken) ki_drop_hold(r->index, r->holdToken, r->issuer);
    if (r->group) {
        // Leave comes before release, because the release may drop the last reference to the
        // group.
        ki_dispatch_group_leave(r->group);
        ki_dispatch_release(r->group);
    }
    delete r;
}

// Token 0 means that no hold was taken, and ki_merge_request_finish then skips the drop. The file
// and line passed on are those of this helper, so only the function string identifies the issuer.
uint32_t ki_take_hold(KIRef index, const char *function) {
    const KIIndexCallbacks *cb = ki_callbacks(index);
    return cb && cb->takeHold ? cb->takeHold(cb->context, __FILE__, __LINE__, function) : 0;
}

void ki_drop_hold(KIRef index, uint32_t token, const char *function) {
    const KIIndexCallbacks *cb = ki_callbacks(index);
    if (cb && cb->dropHold) cb->dropHold(cb->context, token, __FILE__, __LINE__, function);
}

// ---- Counts ----

void itemCounts(const ContentIndexList *list, int64_t *items, int64_t *deletes) {
    // Adds to the caller's totals instead of setting them, so they must start at zero. A null list
    // adds nothing and null entries are skipped.
    for (uint32_t i = 0; list && i < list->count; ++i) {
        ContentIndexRef ci = list->items[i];
        if (!ci) continue;
        *items += int64_t(ContentIndexMaxDocId(ci) - ContentIndexBaseDocId(ci));
        *deletes += int64_t(ContentIndexDeleteCount(ci));
    }
}

// S and D are items and deletes of the sync set, L and E those of the live set. With S=1000,
// D=600, L=100, E=0 the relaxed test passes (1200 > 1000 and 1000 > 400) but the strict one fails
// (2400 is not above 3000). The last relaxed clause also catches deletes piled up in the live set.
// The comparisons are strict, so an empty index needs no vacuum.
bool ki_full_vacuum_needed(int64_t S, int64_t D, int64_t L, int64_t E, bool strict) {
    if (strict) return 4 * D > 3 * S && S > 5 * L;
    return (2 * D > S && S > 4 * L) || 2 * (D + E) > S + L;
}

bool fullVaccuumNeeded(KIRef index, bool strict) {
    int64_t S = 0, D = 0, L = 0, E = 0;
    itemCounts(ki_list_load(&index->syncSet), &S, &D);
    itemCounts(ki_list_load(&index->liveSet), &L, &E);
    const bool needed = ki_full_vacuum_needed(S, D, L, E, strict);
    if (needed)
        kiLogInfo(LOG_GENERAL,
                  "full vacuum needed - count: %lld, live count: %lld, delete count: %lld, live "
                  "delete count: %lld",
                  (long long)S, (long long)L, (long long)D, (long long)E);
    return needed;
}

int indexSetGetNotCompactCount(const ContentIndexList *list) {
    int n = 0;
    // Walks back from the newest end and stops at the first compacted index, so uncompacted ones
    // before it are not counted. Writable indexes are passed over without ending the walk.
    for (uint32_t i = list ? list->count : 0; i-- > 0;) {
        if (ContentIndexCompacted(list->items[i])) break;
        if (!ContentIndexWritable(list->items[i])) n++;
    }
    return n;
}

int indexSetGetNotMergedCount(const ContentIndexList *list) {
    int n = 0;
    for (uint32_t i = list ? list->count : 0; i-- > 0;) {
        ContentIndexRef ci = list->items[i];
        // Tested before the merge count, so a writable index never ends the walk. Merge counts 3,
        // 0, 1 followed by a writable index give 2.
        if (ContentIndexWritable(ci)) continue;
        if (ContentIndexMergeCount(ci) >= 3) break;
        n++;
    }
    return n;
}

// ---- The host's calls and the check ----

void ki_issue_merge(KIRef index, int live) {
    if (!queue(index, kKIQueueFlush) || !queue(index, kKIQueueHold)) return;
    ki_merge_request *r = ki_merge_request_create(index, live != 0);
    if (!r) return;
    // Only a live merge vacuums here. The request stays unconditional, so _KIContinueIssueMerge2
    // skips the need checks and sets the run itself.
    r->vacuum = live != 0;
    r->reason = kKIMergeExternalForce;
    r->issuer = "void _KIIssueMerge(KIRef, int)";
    r->holdToken = ki_take_hold(index, r->issuer);
    ki_enqueue_work(queue(index, kKIQueueHold), _KIContinueIssueMerge0, r);
}

void ki_issue_full_merge(KIRef index) {
    if (!queue(index, kKIQueueSetAttributes) || !queue(index, kKIQueueHold)) return;
    ki_merge_request *r = ki_merge_request_create(index, false);
    if (!r) return;
    // forcedFull gets past the need checks, while conditional makes _KIContinueIssueMerge2 leave
    // count and anchor as they were created.
    r->vacuum = r->conditional = r->forcedFull = true;
    r->reason = kKIMergeExternalForce;
    r->issuer = "void _KIIssueFullMerge(KIRef)";
    r->holdToken = ki_take_hold(index, r->issuer);
    ki_enqueue_work(queue(index, kKIQueueHold), _KIContinueIssueMerge0, r);
}

// This hop and the next do no work of their own: passing through each queue puts the request
// behind what was queued there earlier. A canceled hop must still finish the request, or its hold
// and group entry would stay taken.
void _KIContinueIssueMerge0(void *context, Boolean canceled) {
    auto *r = static_cast<ki_merge_request *>(context);
    if (canceled) return ki_merge_request_finish(r);
    ki_enqueue_work(queue(r->index, kKIQueueSetAttributes), _KIContinueIssueMerge, r);
}

void _KIContinueIssueMerge(void *context, Boolean canceled) {
    auto *r = static_cast<ki_merge_request *>(context);
    if (canceled) return ki_merge_request_finish(r);
    ki_enqueue_work(queue(r->index, kKIQueueFlush), _KIContinueIssueMerge2, r);
}

namespace {

// The vacuum block carries nothing but its index.
void run_vacuum_block(KIRef index, void *) {
    // The exchange claims the deferral. If a later check found the vacuum needed at once, it has
    // already cleared the flag and this block does nothing.
    if (index->fullVacuumDeferred.exchange(false))
        (void)ki_sync_index_vaccuum_if_needed(index, true, nullptr);
}
void drop_vacuum_block(void *) {}

void run_live_merge_block(KIRef index, void *payload) {
    auto *copy = static_cast<ki_merge_request *>(payload);
    if (index->liveMergeDeferred.exchange(false) && queue(index, kKIQueueHold)) {
        // The original request dropped its token when it was finished, so the copy takes a new one
        // before going through all the queues again, where the decision is made afresh.
        copy->holdToken = ki_take_hold(index, copy->issuer);
        ki_enqueue_work(queue(index, kKIQueueHold), _KIContinueIssueMerge0, copy);
        return;
    }
    // A plain delete is enough, since the copy holds no token, group or suspended queue at this
    // point.
    delete copy;
}
void drop_live_merge_block(void *payload) { delete static_cast<ki_merge_request *>(payload); }

void queue_merge(ki_merge_request *r) {
    ki_enqueue_work(queue(r->index, kKIQueueCompaction), ki_mergeIndex, r);
}

}  // namespace

void _KIContinueIssueMerge2(void *context, Boolean canceled) {
    auto *r = static_cast<ki_merge_request *>(context);
    if (canceled) return ki_merge_request_finish(r);
    KIRef index = r->index;
    // Read before the next line clears it. Only conditional checks clear the flag, so each of them
    // learns whether an update came since the previous one.
    const bool recent = index->recentUpdate.load();
    if (r->conditional) index->recentUpdate.store(false);
    // On battery the strict test decides about vacuuming now. A vacuum that passes only the
    // relaxed test is handed to the host instead, at most once while the flag is set.
    const bool neededNow = fullVaccuumNeeded(index, ki_on_battery());
    if (neededNow) {
        index->fullVacuumDeferred.store(false);
    } else if (fullVaccuumNeeded(index, false) && !index->fullVacuumDeferred.exchange(true)) {
        // If the host does not accept the block, the flag is cleared again so that a later check
        // can retry.
        if (!ki_host_closure_hand(index, 1, run_vacuum_block, drop_vacuum_block, nullptr))
            index->fullVacuumDeferred.store(false);
    }
    if (!r->conditional || r->forcedFull || neededNow) {
        ContentIndexList *list = ki_list_load(ki_list_place(index, r->live));
        int32_t p = -1;
        for (uint32_t i = list ? list->count : 0; i-- > 0;)
            if (!ContentIndexWritable(list->items[i])) {
                // Position of the last index that is not writable; p stays -1 when there is none,
                // and the request then ends without a merge.
                p = int32_t(i);
                break;
            }
        if (ki_sync_ctx *sync = ki_sync_request_create(index)) {
            sync->force = true;
            if (!index->deferringUpdates.load()) ki_sync_detach_journals(sync);
            syncIndex(sync, false);
        }
        // Loaded again because the sync may have replaced the list. The following range check
        // keeps p + 1 within the new count, so the unsigned subtraction for the anchor cannot
        // wrap.
        list = ki_list_load(ki_list_place(index, r->live));
        if (p >= 0 && list && uint32_t(p) < list->count) {
            if (!r->conditional) {
                r->count = uint32_t(p) + 1;
                r->anchor = ContentIndexGetId(list->items[list->count - r->count]);
            }
            return queue_merge(r);
        }
        return ki_merge_request_finish(r);
    }
    // A recent update puts off the live merge until a check that finds no update since the one
    // before.
    if (recent) return ki_merge_request_finish(r);
    ContentIndexList *live = ki_list_load(&index->liveSet);
    const uint32_t liveCount = live ? live->count : 0;
    const int32_t c = liveCount ? count_IndexSet(live, int32_t(liveCount - 1), 0) : 0;
    if (c == 0) return ki_merge_request_finish(r);
    const bool battery = ki_on_battery(), dark = ki_in_dark_wake();
    // With c the length of the run at the end of the live set, exactly 4 outside dark wake or
    // exactly 6 on battery goes to the host. Merging at once takes 6 or more on mains power, or 4
    // or more in dark wake. So 5 outside dark wake does nothing, and neither does 7 on battery.
    if ((c == 6 && battery) || (c == 4 && !dark)) {
        if (!index->liveMergeDeferred.exchange(true)) {
            auto *copy = new ki_merge_request(*r);
            // The original is finished below and releases these resources, so the copy must not
            // refer to them or they would be released twice.
            copy->group = nullptr;
            copy->holdToken = 0;
            copy->suspendedHoldQueue = nullptr;
            copy->traceInDarkWake = c == 4 ? 1 : 0;
            if (!ki_host_closure_hand(index, c == 4 ? 1 : 0, run_live_merge_block,
                                      drop_live_merge_block, copy)) {
                delete copy;
                index->liveMergeDeferred.store(false);
            }
        }
        return ki_merge_request_finish(r);
    }
    if ((c >= 6 && !battery) || (c >= 4 && dark)) {
        // Makes a live merge block still with the host do nothing when it runs, as this merge
        // replaces it.
        index->liveMergeDeferred.store(false);
        // q is the exclusive end of the run once writable indexes at the tail are trimmed. With 8
        // live indexes, c=6 and the last one writable, q=7 and first=2, so 5 indexes are merged
        // starting at items[2].
        int32_t q = int32_t(liveCount);
        for (int32_t skipped = 0; q > 0 && skipped < c && ContentIndexWritable(live->items[q - 1]);
             ++skipped)
            --q;
        // Compares a position in the whole live set, not the length of the run.
        if (q < 5) return ki_merge_request_finish(r);
        KI_CHECK(__FILE__, uint32_t(c) <= liveCount, "indexCount <= indexSet->indexCount");
        const uint32_t first = liveCount - uint32_t(c);
        int64_t items = 0, deletes = 0;
        for (uint32_t i = first; i < uint32_t(q); ++i) {
            int64_t it = 0, de = 0;
            // A one-entry view into the live list lets itemCounts measure a single index without
            // copying or owning anything.
            ContentIndexList one{&live->items[i], 1, 1, -1};
            itemCounts(&one, &it, &de);
            items += it;
            deletes += 4 * de;
        }
        r->live = true;
        r->count = uint32_t(q) - first;
        r->anchor = ContentIndexGetId(live->items[first]);
        std::snprintf(r->prefix, sizeof r->prefix, "%s", "live.%d.");
        r->conditional = false;
        // Deletes were weighted by 4, so the merge vacuums once more than a quarter of the items
        // are deleted: 300 of 1000 does (1000 < 1200), 250 does not.
        r->vacuum = items < deletes;
        return queue_merge(r);
    }
    ki_merge_request_finish(r);
}

void ki_flush_merge_check(KIRef index, bool flag, ki_dispatch_group_t group) {
    ki_merge_request *r =
        queue(index, kKIQueueHold) ? ki_merge_request_create(index, false) : nullptr;
    if (!r) {
        // The caller has already entered and retained the group, so ownership passes here even on
        // failure; without the leave, a wait on the group would never end.
        if (group) {
            ki_dispatch_group_leave(group);
            ki_dispatch_release(group);
        }
        return;
    }
    r->conditional = true;
    r->vacuum = true;
    r->reason = kKIMergeExternalVacuum;
    r->traceInDarkWake = flag ? 1 : 0;
    r->issuer = "void ki_sync_index_delayed_if_dirty(void *, Boolean)";
    r->group = group;  // already entered and retained by the sync request
    if (!group) r->holdToken = ki_take_hold(index, r->issuer);
    ki_enqueue_work(queue(index, kKIQueueHold), _KIContinueIssueMerge0, r);
}

void holdAndIssueMerge(KIRef index, uint32_t count, ContentIndexList *list, bool live) {
    // A count above the list's would wrap the unsigned index below. For 10 indexes and count 3 the
    // anchor is items[7].
    if (!list || count == 0 || count > list->count || !queue(index, kKIQueueCompaction)) return;
    ki_merge_request *r = ki_merge_request_create(index, live);
    if (!r) return;
    r->anchor = ContentIndexGetId(list->items[list->count - count]);
    r->count = count;
    r->reason = kKIMergeHoldCount;
    r->issuer = "void holdAndIssueMerge(KIRef, int, ContentIndexList *, Boolean)";
    r->holdToken = ki_take_hold(index, r->issuer);
    // The queue stays suspended until the request is finished, which resumes it.
    r->suspendedHoldQueue = getHoldQueue(index, true);
    queue_merge(r);
}

namespace {
void take_group_or_token(ki_merge_request *r, ki_dispatch_group_t group) {
    if (group) {
        // Both calls are balanced in ki_merge_request_finish. The issuer must be set beforehand,
        // since the token branch passes it on.
        ki_dispatch_group_enter(group);
        r->group = ki_dispatch_retain(group);
    } else {
        r->holdToken = ki_take_hold(r->index, r->issuer);
    }
}
// The first run of indexes of transaction t: its start and length (0 when none).
uint32_t find_run(const ContentIndexList *list, int32_t t, uint32_t *start) {
    // Only the first unbroken run counts: transactions 2, 1, 1, 3, 1 with t=1 give start 1 and
    // length 2. Without a match, start is left untouched.
    for (uint32_t i = 0; list && i < list->count; ++i) {
        if (ContentIndexGetTransactionId(list->items[i]) != uint32_t(t)) continue;
        uint32_t n = 0;
        while (i + n < list->count &&
               ContentIndexGetTransactionId(list->items[i + n]) == uint32_t(t))
            n++;
        *start = i;
        return n;
    }
    return 0;
}
}  // namespace

void setupAndIssueMerge(KIRef index, int32_t t, ki_dispatch_group_t group) {
    if (!queue(index, kKIQueueCompaction)) return;
    ContentIndexList *sync = ki_list_load(&index->syncSet);
    ContentIndexList *live = ki_list_load(&index->liveSet);
    uint32_t start = 0;
    ki_merge_request *r = nullptr;
    if (uint32_t n = find_run(sync, t, &start)) {
        (void)n;
        r = ki_merge_request_create(index, false);
        if (!r) return;
        r->count = kKIMergeAll;
        r->anchor = ContentIndexGetId(sync->items[start]);
    } else if (uint32_t len = find_run(live, t, &start)) {
        // Issues a separate request for transaction 1 ahead of this one, with its own group entry
        // or token. The t != 1 test limits the recursion to one level.
        if (sync && sync->count >= 2 && t != 1) setupAndIssueMerge(index, 1, group);
        r = ki_merge_request_create(index, true);
        if (!r) return;
        // A lone index that is not the first looks to its predecessors: with start=5 and before=3,
        // the run is 3 indexes from items[2]. Otherwise the run found is taken whole.
        if (len == 1 && start > 0) {
            const int32_t before = count_IndexSet(
                live, int32_t(start - 1), int32_t(ContentIndexMergeCount(live->items[start])));
            r->count = uint32_t(before);
            r->anchor = ContentIndexGetId(live->items[start - uint32_t(before)]);
            if (before == 0) {
                // Nothing has been acquired yet, so there is nothing to release.
                delete r;
                return;
            }
        } else {
            r->count = len;
            r->anchor = ContentIndexGetId(live->items[start]);
        }
    } else {
        return;
    }
    r->reason = kKIMergeExternalInitialIndexingEnd;
    r->issuer = "void setupAndIssueMerge(KIRef, int, dispatch_group_t)";
    // Left until every early return is past, so none of them has to undo it.
    take_group_or_token(r, group);
    queue_merge(r);
}

void setupAndIssueMergeScan(KIRef index, uint32_t id, ki_dispatch_group_t group) {
    ContentIndexList *live = ki_list_load(&index->liveSet);
    // A result at or beyond the count means the id was not found. This also rejects an empty list,
    // so items[0] below exists.
    if (!live || FindIndexes(id, live) >= live->count || !queue(index, kKIQueueCompaction)) return;
    ki_merge_request *r = ki_merge_request_create(index, true);
    if (!r) return;
    // The id only shows that the scan's index is still live; the run itself is the single first
    // index of the live set.
    r->anchor = live->items[0] ? ContentIndexGetId(live->items[0]) : id;
    r->count = 1;
    r->reason = kKIMergeExternalScanEnd;
    r->traceInDarkWake = 1;
    r->issuer = "void setupAndIssueMergeScan(KIRef, uint32_t, dispatch_group_t)";
    take_group_or_token(r, group);
    queue_merge(r);
}
