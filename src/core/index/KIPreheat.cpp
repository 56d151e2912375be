// Preheating, permission pre-caching, permission-change notes and the caught-up marker. A chain's
// request is owned by the step running it; the step that ends it (normally or cancelled) calls
// the completion, drops the hold token and leaves the group it still holds, then frees it.
#include "core/index/KIPreheat.h"

#include <kestrum/KIUserCtx.h>

#include <cstdlib>
#include <ctime>
#include <new>
#include <vector>

#include "base/KILog.h"
#include "common/files/fd_obj.h"
#include "common/icu/ICUUtils.h"
#include "common/valuesets/RLEOIDArray.h"
#include "core/index/KIDelete.h"
#include "core/index/KIHostClosure.h"
#include "core/index/KIItemOps.h"
#include "core/index/KIMaint.h"
#include "core/index/KIPower.h"
#include "core/index/KIProperties.h"
#include "core/index/KIShutdown.h"
#include "core/index/KIUpdateSeams.h"
#include "core/index/KestrumIndex.h"
#include "core/sched/KIScheduler.h"
#include "core/user/KIUserCtx.h"
#include "paths/KIPermissionCheck.h"
#include "store/datastore/DBInterface.h"

namespace {

// Warms an index in the background so that later queries find its content indexes and permission
// verdicts ready. The work runs as chains of short steps that pass one request from work queue to
// work queue. A given list of items is checked slice by slice on the preheat queue, while the
// initial pass alternates between the flush queue, which reads ids from the content indexes, and
// the preheat queue, which checks them. Items found missing are collected on the way; at the end
// those confirmed gone go to a bulk deletion, which takes over the hold token and the completion.
double now_seconds() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

ki_workqueue *queue_of(KIRef index, int slot) { return index->workqueues.queues[slot]; }

KIUserCtxRef retained(KIUserCtxRef user) {
    if (user) TSRetain(user);
    return user;
}

// Returns 0 when the host supplies no callback, and drop_hold reads 0 as nothing held.
uint32_t take_hold(KIRef index, const char *function) {
    const KIIndexCallbacks *cb = index->callbacks;
    return cb && cb->takeHold ? cb->takeHold(cb->context, __FILE__, __LINE__, function) : 0;
}
// The token is zeroed in any case, so a later call on the same request cannot drop it twice.
void drop_hold(KIRef index, uint32_t *token) {
    const KIIndexCallbacks *cb = index->callbacks;
    if (*token && cb && cb->dropHold)
        cb->dropHold(cb->context, *token, __FILE__, __LINE__, __func__);
    *token = 0;
}
void activity(KIRef index, bool begin) {
    const KIIndexCallbacks *cb = index->callbacks;
    if (!cb) return;
    if (begin && cb->activityBegin) cb->activityBegin(cb->context);
    if (!begin && cb->activityEnd) cb->activityEnd(cb->context);
}

ki::PermissionIndex permission_index(KIRef index) {
    ki::PermissionIndex p;
    p.store = index->psid;
    p.dirFd = index->dirFd;
    p.hasUpdateQueue = queue_of(index, kKIQueueSetAttributes) != nullptr;
    return p;
}

// Keeps of the store's missing items only those it confirms gone while the volume resolves; NULL
// when none is left (the array is released either way).
RLEOIDMutableArrayRef confirmed_missing(KIRef index, RLEOIDMutableArrayRef missing) {
    if (!missing) return nullptr;
    oid_t *ids = nullptr;
    TSIndex count = 0;
    // The ids are copied out first, so the array can be released before the loop asks about each
    // one.
    ki::rle_array_all_oids(missing, &ids, &count);
    TSRelease(missing);
    RLEOIDMutableArrayRef gone = nullptr;
    for (TSIndex i = 0; i < count; ++i) {
        if (!ki_item_confirmed_gone(index, ids[i])) {
            kiLogInfo(LOG_PATH, "kept %lld: its volume did not confirm it gone", (long long)ids[i]);
            continue;
        }
        // Made at the first confirmed item, so a NULL result tells the callers there is nothing to
        // delete.
        if (!gone) gone = ki::rle_array_create_mutable(nullptr);
        if (gone) ki::rle_array_add_oid(gone, ids[i]);
    }
    std::free(ids);
    return gone;
}

// Checks count ids for the user, warming the cache; missing items join missing (when given).
// The number visible.
uint32_t check_slice(KIRef index, KIUserCtxRef user, const oid_t *ids, size_t count,
                     RLEOIDMutableArrayRef missing) {
    if (count == 0) return 0;
    // A verdict of 0 means visible. Starting at 1 makes an id the check leaves untouched count as
    // not visible; verdicts 0, 1, 0 give 2.
    std::vector<char> verdicts(count, 1);
    const ki::PermissionIndex p = permission_index(index);
    if (ki::checkAccessForPreheat(count, ids, verdicts.data(), user, &p, nullptr, false, missing,
                                  false) != 0)
        return 0;
    uint32_t visible = 0;
    for (char v : verdicts) visible += v == 0;
    return visible;
}

// The power state is read anew at each call, so the limit can change between two steps of one
// chain.
uint32_t given_limit() { return ki_on_battery() ? kPreheatLimitOnBattery : kPreheatLimit; }

// ---- Preheat ----

struct PreheatRequest {
    KIRef index;
    KIUserCtxRef user;  // retained, or NULL
    bool readAhead;
};

// Switches to the index's directory for the work and back afterwards. When the step is cancelled
// or the switch fails, the request is just freed, as no caller waits for a result.
void ki_preheat(void *context, Boolean canceled) {
    auto *r = static_cast<PreheatRequest *>(context);
    KIRef index = r->index;
    int saved = -1;
    if (!canceled && setDir(index->dirFd, &saved)) {
        activity(index, true);
        const ki_content_index_ops &ops = ki_ci_ops();
        const ki_maint_ci_ops &maint = ki_maint_ops();
        // The newest live index, last in the list, is warmed ahead of the sync set. The count is
        // tested first because live - 1 would wrap around on an empty list.
        const uint32_t live = ops.list_count(index->liveSet);
        if (live > 0)
            if (ContentIndex *newest = ops.list_at(index->liveSet, live - 1))
                maint.preheat(newest, r->readAhead);
        for (ContentIndexList *list : {index->syncSet, index->liveSet})
            for (uint32_t i = 0; i < ops.list_count(list); ++i)
                if (ContentIndex *ci = ops.list_at(list, i)) maint.preheat(ci, r->readAhead);
        // Only the first of the user's languages has its locale rules loaded.
        const char *const *languages = r->user ? ki::user_ctx_languages(r->user) : nullptr;
        if (languages && languages[0]) {
            if (icu_locale *loc = _icu_locale_create(languages[0])) {
                (void)icu_locale_get_rules(loc, true, true);
                // The extra reference keeps the locale cached for the first queries.
                (void)icu_locale_retain(loc);
                icu_locale_release(loc);
            }
        }
        activity(index, false);
        resetDir(saved);
    }
    if (r->user) TSRelease(r->user);
    delete r;
}

// ---- Pre-caching given items ----

struct GivenRequest {
    KIRef index = nullptr;
    RLEOIDMutableArrayRef oids = nullptr;  // the copy checked
    KIUserCtxRef user = nullptr;           // retained
    RLEOIDMutableArrayRef missing = nullptr;
    RLEOIDIteratorRef iterator = nullptr;
    double seconds = 0;
    uint64_t processed = 0;
    uint64_t largest = 0;  // object ids are unsigned: ids past 2^63 compare as such
    ki_preheat_completion completion = nullptr;
    void *context = nullptr;
    uint32_t holdToken = 0;
    bool deferred = false;
    double startTime = 0;
};

// Ends a given-items chain: completion and token given back when still held, request freed.
void finish_given(GivenRequest *r) {
    if (r->iterator) ki::rle_iterator_destroy(r->iterator);
    drop_hold(r->index, &r->holdToken);
    if (r->completion) r->completion(r->context);
    if (r->missing) TSRelease(r->missing);
    if (r->oids) TSRelease(r->oids);
    if (r->user) TSRelease(r->user);
    delete r;
}

// Checks one slice of ids, then queues itself again with the same request while there is more to
// do. After a successful enqueue the request belongs to the next step and must not be touched
// here.
void preCachePermissions(void *context, Boolean canceled) {
    auto *r = static_cast<GivenRequest *>(context);
    KIRef index = r->index;
    if (canceled) {
        finish_given(r);
        return;
    }
    if (r->startTime == 0) r->startTime = double(time(nullptr));
    const double start = now_seconds();
    oid_t ids[kPreheatGivenSlice];
    TSIndex got = ki::rle_iterator_next(r->iterator, ids, TSIndex(kPreheatGivenSlice));
    // A short read means the iterator is at its end. If the count is an exact multiple of the
    // slice, one more step reads 0 ids and ends the chain. This is noted before got is cut below.
    const bool full = got == TSIndex(kPreheatGivenSlice);
    bool beyond = false;
    // Everything from the first id above largest is dropped, which relies on ascending ids. With
    // largest 10, a slice of 5, 9, 12 is cut to two ids and beyond ends the chain.
    for (TSIndex i = 0; i < got; ++i)
        if (ids[i] > r->largest) {  // added since the start: not checked
            got = i;
            beyond = true;
            break;
        }
    (void)check_slice(index, r->user, ids, size_t(got), r->missing);
    r->seconds += now_seconds() - start;
    r->processed += uint64_t(got);
    // Read once, so that the decision to go on and the choice of ending below agree.
    const bool openCanceled = ki_canceled(index->cancel);
    // The limit applies to ids checked, visible or not. If the preheat queue has gone, control
    // falls through and the chain ends here.
    if (full && !beyond && r->processed < given_limit() && !openCanceled) {
        if (ki_workqueue *q = queue_of(index, kKIQueuePreheat)) {
            ki_enqueue_work(q, preCachePermissions, r);
            return;
        }
    }
    int saved = -1;
    const bool switched = setDir(index->dirFd, &saved);
    // After a cancel the missing items are not deleted; finish_given just releases their list.
    if (openCanceled) {
        kiLogInfo(LOG_PATH, "Precaching %d items canceled after %f seconds", int(r->processed),
                  r->seconds);
    } else {
        kiLogInfo(LOG_PATH, "Precaching %d items took %f seconds", int(r->processed), r->seconds);
        ki::rle_iterator_destroy(r->iterator);
        r->iterator = nullptr;
        // confirmed_missing releases the array whatever it returns, so the request's pointer must
        // be cleared to avoid a second release.
        RLEOIDMutableArrayRef gone = confirmed_missing(index, r->missing);
        r->missing = nullptr;
        if (gone) {
            // The deletion takes over the token and the completion.
            _KIBulkDeleteAttributes(index, kKIQueueSetAttributes, gone, r->deferred, r->startTime,
                                    r->holdToken, nullptr, false, r->completion, r->context);
            // Cleared because both now belong to the deletion; finish_given would otherwise drop
            // the token and call the completion a second time.
            r->holdToken = 0;
            r->completion = nullptr;
            TSRelease(gone);
        }
    }
    if (switched) resetDir(saved);
    finish_given(r);
}

// Checks nothing itself: it runs on the set-attributes queue and passes the request on to the
// preheat queue. A missing queue ends the chain just as a cancel does.
void preCachePermissions1(void *context, Boolean canceled) {
    auto *r = static_cast<GivenRequest *>(context);
    ki_workqueue *q = queue_of(r->index, kKIQueuePreheat);
    if (canceled || !q) {
        finish_given(r);
        return;
    }
    ki_enqueue_work(q, preCachePermissions, r);
}

// The first hop, run on the hold queue. Through it the request passes the set-attributes queue
// before any item is checked.
void preCachePermissions0(void *context, Boolean canceled) {
    auto *r = static_cast<GivenRequest *>(context);
    ki_workqueue *q = queue_of(r->index, kKIQueueSetAttributes);
    if (canceled || !q) {
        finish_given(r);
        return;
    }
    ki_enqueue_work(q, preCachePermissions1, r);
}

// ---- The initial pass ----

struct InitialRequest {
    // Carries the pass's place between steps: group, content index (ciId, ciAt) and position
    // inside it. A position of -1 means the start of that index. groupCount holds the visible
    // items of the current group and is added to total when the group ends; endGroup is exclusive.
    KIRef index = nullptr;
    KIUserCtxRef user = nullptr;  // retained
    uint32_t ciId = 0;            // 0: start with the newest
    size_t ciAt = 0;              // where ciId stood in the reading order
    uint32_t group = 0;
    uint32_t groupCount = 0;
    uint32_t endGroup = 19;
    int64_t position = -1;
    uint32_t lastRead = 0;
    uint32_t total = 0;
    double seconds = 0;
    uint64_t *buffer = nullptr;  // kPreheatSliceGroup0 ids, made on first use
    RLEOIDMutableArrayRef missing = nullptr;
    ki_preheat_completion completion = nullptr;
    void *context = nullptr;
    uint32_t holdToken = 0;
    ki_dispatch_group_t group_ = nullptr;  // entered and retained, or NULL
    bool deferred = false;
    double startTime = 0;
};

void release_initial(InitialRequest *r) {
    if (r->missing) TSRelease(r->missing);
    if (r->user) TSRelease(r->user);
    std::free(r->buffer);
    delete r;
}

// Gives back both the entry and the reference, then clears the pointer so that another call does
// nothing.
void leave_group(InitialRequest *r) {
    if (!r->group_) return;
    ki_dispatch_group_leave(r->group_);
    ki_dispatch_release(r->group_);
    r->group_ = nullptr;
}

// A cancelled step: the completion is called, the token and group given back.
void cancel_initial(InitialRequest *r) {
    kiLogInfo(LOG_PATH, "Canceled with %d items after %f seconds", int(r->total), r->seconds);
    drop_hold(r->index, &r->holdToken);
    leave_group(r);
    if (r->completion) r->completion(r->context);
    release_initial(r);
}

// The budget counts visible items. Battery power lowers it for group 0 alone.
uint32_t group_budget(uint32_t group) {
    if (group != 0) return kPreheatOtherGroupBudget;
    return ki_on_battery() ? kPreheatLimitOnBattery : kPreheatLimit;
}

// The content indexes in reading order: live set newest first, then the sync set.
std::vector<ContentIndex *> reading_order(KIRef index) {
    std::vector<ContentIndex *> order;
    ki_for_each_ci_newest_first(index, [&](ContentIndex *ci) { order.push_back(ci); });
    return order;
}

// Declared ahead because the reading and checking steps enqueue each other.
void preCachePermissionsInitial(void *context, Boolean canceled);

// The checking half of the pass: it takes the lastRead ids the reading step left in the buffer,
// then sends the request back to the flush queue for the next slice.
void preCacheForGroup(void *context, Boolean canceled) {
    auto *r = static_cast<InitialRequest *>(context);
    KIRef index = r->index;
    if (canceled) {
        cancel_initial(r);
        return;
    }
    activity(index, true);
    const double start = now_seconds();
    r->groupCount += check_slice(index, r->user, reinterpret_cast<const oid_t *>(r->buffer),
                                 r->lastRead, r->missing);
    r->seconds += now_seconds() - start;
    // Tested after a whole slice, so the count can overshoot the budget. Unlike
    // ki_preheat_next_group this adds 1 without exceptions: group 0 leads to 1 even with
    // kKIFlagOption1 set, and 16 leads to 17.
    if (r->groupCount >= group_budget(r->group)) {
        r->total += r->groupCount;
        r->groupCount = 0;
        r->group += 1;  // the budget's move takes the next number as it is
        r->ciId = 0;
        r->position = -1;
    }
    // Ended before the queue is tested, so the begin above is matched on both ways out.
    activity(index, false);
    ki_workqueue *q = queue_of(index, kKIQueueFlush);
    if (!q) {
        cancel_initial(r);
        return;
    }
    ki_enqueue_work(q, preCachePermissionsInitial, r);
}

// Ends a pass that ran through its groups. With confirmed missing items, the deletion takes the
// token, the dispatch group and the completion, so all three are cleared here; otherwise they are
// settled on the spot, with the completion after the other two.
void finish_initial(InitialRequest *r) {
    KIRef index = r->index;
    kiLogInfo(LOG_PATH, "Done with %d items after %f seconds", int(r->total), r->seconds);
    RLEOIDMutableArrayRef gone = confirmed_missing(index, r->missing);
    r->missing = nullptr;
    if (gone) {
        _KIBulkDeleteAttributes(index, kKIQueueSetAttributes, gone, r->deferred, r->startTime,
                                r->holdToken, r->group_, true, r->completion, r->context);
        TSRelease(gone);
        r->group_ = nullptr;  // left and released by the deletion
        r->holdToken = 0;
        r->completion = nullptr;
    } else {
        drop_hold(index, &r->holdToken);
        leave_group(r);
        if (r->completion) r->completion(r->context);
        ki_message_trace_darkwake(r->deferred, index, "PermissionCache", ki_in_dark_wake(),
                                  "Initial", "Initial permission cache in dark wake",
                                  double(time(nullptr)) - r->startTime);
    }
    release_initial(r);
}

// The reading half of the pass, run on the flush queue. It looks for the next non-empty slice of
// ids, hands it to preCacheForGroup and returns; the loop goes round again only when a content
// index has nothing more for the group.
void preCachePermissionsInitial(void *context, Boolean canceled) {
    auto *r = static_cast<InitialRequest *>(context);
    KIRef index = r->index;
    if (canceled) {
        cancel_initial(r);
        return;
    }
    if (r->startTime == 0) r->startTime = double(time(nullptr));
    // Allocated once and reused by later steps. It has room for kPreheatSliceGroup0 ids, so
    // kPreheatSliceOther must not be larger than that.
    if (!r->buffer) {
        r->buffer = static_cast<uint64_t *>(std::calloc(kPreheatSliceGroup0, sizeof(uint64_t)));
        if (!r->buffer) {
            cancel_initial(r);
            return;
        }
    }
    const bool flagBit3 = index->has_flag(kKIFlagOption1);
    const ki_content_index_ops &ops = ki_ci_ops();
    int saved = -1;
    const bool switched = setDir(index->dirFd, &saved);
    while (r->group < r->endGroup) {
        // Rebuilt on each turn, because the lists can change between steps and pointers from an
        // earlier step may no longer hold.
        const std::vector<ContentIndex *> order = reading_order(index);
        if (r->ciId == 0 && r->position == -1 && r->groupCount == 0)
            kiLogInfo(LOG_PATH, "Precaching for group %d start", int(r->group));
        size_t at = 0;
        // Finds the content index the last step stopped in. If it has left the lists, the group
        // starts over at the newest one with its count at 0; total is unaffected, since an
        // unfinished group has not been added yet.
        if (r->ciId != 0) {
            // The noted place first: it stays right while the lists do not change.
            at = r->ciAt < order.size() && ops.ci_id(order[r->ciAt]) == r->ciId ? r->ciAt : 0;
            while (at < order.size() && ops.ci_id(order[at]) != r->ciId) ++at;
            if (at == order.size()) {
                kiLogInfo(LOG_PATH, "Restarting pre-cache for group %d", int(r->group));
                at = 0;
                r->position = -1;
                r->groupCount = 0;
            }
        }
        if (at < order.size()) {
            ContentIndex *ci = order[at];
            // Noted before the read so that the next step can return to this index; append_oids
            // moves the position within it.
            r->ciId = ops.ci_id(ci);
            r->ciAt = at;
            const uint32_t slice = r->group == 0 ? kPreheatSliceGroup0 : kPreheatSliceOther;
            const int32_t got =
                ki_maint_ops().append_oids(ci, r->buffer, slice, &r->position, r->group, flagBit3);
            kiLogDebug(LOG_PATH, "Got %d items from index %p (%d,%d) for group %d", int(got),
                       static_cast<void *>(ci), int(r->ciId), int(r->position), int(r->group));
            // Zero or a negative result counts as the end of this content index for the group.
            if (got > 0) {
                r->lastRead = uint32_t(got);
                // The directory has to be restored here as well, because this path returns without
                // reaching the end of the function.
                if (switched) resetDir(saved);
                ki_workqueue *q = queue_of(index, kKIQueuePreheat);
                if (!q) {
                    cancel_initial(r);
                    return;
                }
                ki_enqueue_work(q, preCacheForGroup, r);
                return;
            }
            if (at + 1 < order.size()) {  // the next older one
                r->ciId = ops.ci_id(order[at + 1]);
                r->ciAt = at + 1;
                r->position = -1;
                continue;
            }
        }
        // This group has been read through every content index.
        r->total += r->groupCount;
        r->groupCount = 0;
        r->group = ki_preheat_next_group(r->group, flagBit3);
        r->ciId = 0;
        r->position = -1;
    }
    if (switched) resetDir(saved);
    finish_initial(r);
}

// A deferred copy run with the host's go-ahead: the index is open for the call.
void run_deferred(KIRef index, void *payload) {
    // The copy gets its missing list and hold token here rather than when it was made, so it holds
    // neither while waiting. It has no completion, so being refused just frees it.
    auto *copy = static_cast<InitialRequest *>(payload);
    ki_workqueue *q = !index->shuttingDown.load() ? queue_of(index, kKIQueueFlush) : nullptr;
    if (!q) {
        release_initial(copy);
        return;
    }
    copy->missing = ki::rle_array_create_mutable(nullptr);
    copy->holdToken = take_hold(index, __func__);
    awakenPreheat(index);
    ki_enqueue_work(q, preCachePermissionsInitial, copy);
}

// Freeing is enough, since a waiting copy has no token, group or completion to settle.
void drop_deferred(void *payload) { release_initial(static_cast<InitialRequest *>(payload)); }

void preCachePermissionsInitial1(void *context, Boolean canceled) {
    auto *r = static_cast<InitialRequest *>(context);
    KIRef index = r->index;
    ki_workqueue *flush = queue_of(index, kKIQueueFlush);
    if (canceled || !flush) {
        cancel_initial(r);
        return;
    }
    const KIIndexCallbacks *cb = index->callbacks;
    // On battery the pass runs now with the smaller group 0 budget, and a copy is handed to the
    // host to run later.
    if (ki_on_battery() && cb && cb->run) {
        // The copy is member by member, so every owned pointer must be replaced before either
        // request is freed: the user gets its own retain, the rest are cleared. startTime is still
        // 0, so the copy times its own run.
        auto *copy = new (std::nothrow) InitialRequest(*r);
        if (copy) {
            copy->user = retained(r->user);
            copy->completion = nullptr;
            copy->context = nullptr;
            copy->missing = nullptr;
            copy->buffer = nullptr;
            copy->holdToken = 0;
            copy->group_ = nullptr;
            copy->deferred = true;
            // When the hand-over is refused the copy still belongs to this step and is freed here.
            if (!ki_host_closure_hand(index, 1, run_deferred, drop_deferred, copy))
                release_initial(copy);
        }
    }
    ki_enqueue_work(flush, preCachePermissionsInitial, r);
}

// The first hop of the initial pass, from the hold queue to the set-attributes queue.
void preCachePermissionsInitial0(void *context, Boolean canceled) {
    auto *r = static_cast<InitialRequest *>(context);
    ki_workqueue *q = queue_of(r->index, kKIQueueSetAttributes);
    if (canceled || !q) {
        cancel_initial(r);
        return;
    }
    ki_enqueue_work(q, preCachePermissionsInitial1, r);
}

// The caller must have checked that the hold queue exists, as it is used here untested. If the
// request cannot be allocated, the completion is called at once.
void start_initial(KIRef index, KIUserCtxRef user, ki_preheat_completion completion,
                   void *context) {
    auto *r = new (std::nothrow) InitialRequest;
    if (!r) {
        if (completion) completion(context);
        return;
    }
    r->index = index;
    r->user = retained(user);
    // Exclusive end: groups up to 14 are read with kKIFlagOption1, up to 18 without.
    r->endGroup = index->has_flag(kKIFlagOption1) ? 15 : 19;
    r->missing = ki::rle_array_create_mutable(nullptr);
    r->completion = completion;
    r->context = context;
    r->holdToken = take_hold(index, __func__);
    ki_enqueue_work(queue_of(index, kKIQueueHold), preCachePermissionsInitial0, r);
}

// ---- Notes ----

struct PermChange {
    KIRef index;
    uint64_t oid;
};

// A cancelled note is dropped, but its record is still freed.
void ki_note_permchange(void *context, Boolean canceled) {
    auto *c = static_cast<PermChange *>(context);
    if (!canceled) ki_seams().live_query_permchange(c->index, c->oid);
    delete c;
}

}  // namespace

// Group 0 leads to 7 with the flag and to 1 without it; 17 is skipped, so 16 leads to 18. Other
// groups go up by one.
uint32_t ki_preheat_next_group(uint32_t group, bool flagBit3) {
    if (group == 0 && flagBit3) return 7;
    const uint32_t next = group + 1;
    return next == 17 ? 18 : next;
}

// Does nothing without a store or a preheat queue. The user is retained because the step runs
// after this call returns.
void ki_preheat_index(KIRef index, KIUserCtxRef user, bool readAhead) {
    ki_workqueue *q = queue_of(index, kKIQueuePreheat);
    if (!index->store || !q) return;
    auto *r = new (std::nothrow) PreheatRequest{index, nullptr, readAhead};
    if (!r) return;
    r->user = retained(user);
    ki_enqueue_work(q, ki_preheat, r);
}

void _KIPreHeatIndex(KIRef index) { ki_preheat_index(index, nullptr, true); }

void ki_start_preheat_scheduler(KIRef index) { awakenPreheat(index); }

// The completion is called on every path: directly when the work is refused or cannot be set up,
// otherwise from the step that ends the chain or from the deletion. Callers must therefore be
// ready for it to run before this function returns.
void ki_preheat_permissions(KIRef index, RLEOIDArrayRef oids, KIUserCtxRef user,
                            ki_preheat_completion completion, void *context) {
    if (!queue_of(index, kKIQueueHold) ||
        (index->has_flag(kKIFlagNoCap4) && !index->has_flag(kKIFlagOption1))) {
        if (completion) completion(context);
        return;
    }
    if (!oids) {
        start_initial(index, user, completion, context);
        return;
    }
    const uint32_t limit = given_limit();
    // Counting as far as limit + 1 is enough to tell that the list is too long.
    const TSIndex count = ki::rle_array_oid_count(oids, TSIndex(limit) + 1);
    if (count > TSIndex(limit)) {
        kiLogWarning(LOG_PATH, "pre-heat %d items exceeded limit, falling back to default ",
                     int(count));
        start_initial(index, user, completion, context);
        return;
    }
    auto *r = new (std::nothrow) GivenRequest;
    if (!r) {
        if (completion) completion(context);
        return;
    }
    r->index = index;
    // The chain walks its own copy, so the caller may change or release the array once this
    // returns.
    r->oids = ki::rle_array_create_mutable_copy(nullptr, oids);
    r->user = retained(user);
    r->missing = ki::rle_array_create_mutable(nullptr);
    r->iterator = r->oids ? ki::rle_iterator_create(r->oids) : nullptr;
    // Fixed at the start, so ids handed out while the chain runs are left unchecked.
    r->largest = uint64_t(ki_get_largest_oid(index));
    r->completion = completion;
    r->context = context;
    // The hold token has not been taken yet, so finish_given has just the completion to call and
    // the parts to free.
    if (!r->iterator || !r->missing) {
        finish_given(r);
        return;
    }
    r->holdToken = take_hold(index, __func__);
    ki_enqueue_work(queue_of(index, kKIQueueHold), preCachePermissions0, r);
}

// The note is silently dropped when the queue is missing or memory runs out.
void ki_note_perm_change(KIRef index, uint64_t oid) {
    ki_workqueue *q = queue_of(index, kKIQueueSetAttributes);
    if (!q) return;
    auto *c = new (std::nothrow) PermChange{index, oid};
    if (c) ki_enqueue_work(q, ki_note_permchange, c);
}

// The flag is set even when there is no store; only the cache shrink depends on one.
void ki_set_caught_up(KIRef index) {
    index->indexingCaughtUp.store(true);
    if (index->store) db_shrink_cache(index->store);
}
