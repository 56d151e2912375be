// Query pipes: the channel from the search contexts of one query to the caller's result queue.
// A root pipe owns the queue, the job and the set of ids already sent; child pipes share the
// root's and differ only in their direction (adding or removing) and their own counters.
// Locks: jobsLock (process-wide) guards the job field of every pipe and is taken alone; a pipe's
// endLock orders the ends of its processes against the result queue's appends; the root's
// collected-values lock orders the batches of a value-collecting query.
#pragma once

#include <kestrum/KIResultQueue.h>
#include <kestrum/KITypes.h>
#include <kestrum/RLEOIDArray.h>

#include <host/Tessel.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/KICancel.h"
#include "base/KIMutex.h"

// Sequence kinds of result id arrays.
enum : uint16_t {
    kKIResultSeqAdded = 0xADD,
    kKIResultSeqRemoved = 0xDE1,
    kKIResultSeqChanged = 0xC8D,
};

// KIQueryResultCommand: what a batch of results means to the caller.
enum KIQueryResultCommand : uint32_t {
    kKIQueryResultPlain = 0,
    kKIQueryResultNew = 1,
    kKIQueryResultChanged = 2,
    kKIQueryResultRemoved = 3,
};

// The sequence header word of a result id array.
constexpr uint64_t ki_result_seq_header(uint32_t storeTag, uint16_t kind, uint16_t count) {
    return uint64_t(storeTag) << 32 | uint64_t(kind) << 16 | count;
}

// Guards the job field of every pipe (process-wide).
extern KIMutex jobsLock;

// What a value-collecting query has sent: per fetched attribute (by position) the union of the
// values every search context and live report of the query collected. Root only; the lock is
// held from the merge through the append of the batch it decides, and taken before the result
// queue's own lock.
struct KICollectedValues {
    KIMutex lock;
    std::vector<TSMutableSetRef> sets GUARDED_BY(lock);
    ~KICollectedValues();
};

struct __ki_querypipe {
    std::atomic<int32_t> refcount{1};
    KIResultQueueRef queue = nullptr;      // root only, retained
    KIJobRef job = nullptr;                // root only, retained; under jobsLock
    RLEOIDMutableArrayRef sent = nullptr;  // root only: the collected results
    uint64_t cookie[2] = {};
    std::atomic<int32_t> processes{0};
    std::atomic<int64_t> sentCount{0};  // root only
    std::atomic<bool> closed{false};
    std::atomic<bool> counting{false};
    std::atomic<bool> gather{true};
    bool gatherEvent = false;
    uint32_t flip = 0;                 // children only
    __ki_querypipe *parent = nullptr;  // retained; NULL for the root
    KIUserCtxRef user = nullptr;       // retained
    // Makes a process's decrement and the append of its last batch one step, so that no batch
    // handed in with an earlier end lands behind the out-of-results batch. Taken before the
    // result queue's own lock.
    KIMutex endLock;
    // Root only, while a live query's first run feeds the pipe: the ids whose reports a later
    // change already decided, which the first run's adds leave out. Set once (under endLock,
    // before the pipe closes) and read or changed under the ids' report locks; freed with the
    // pipe.
    std::atomic<RLEOIDMutableArrayRef> decided{nullptr};
    KICollectedValues values;  // root only
};
typedef __ki_querypipe *ki_querypipe_ref;

ki_querypipe_ref ki_create_querypipe(KIResultQueueRef queue, KIJobRef job, uint64_t cookie1,
                                     uint64_t cookie2, KIUserCtxRef user, bool gatherEvent);
ki_querypipe_ref ki_querypipe_create_child(ki_querypipe_ref parent, bool flip);
ki_querypipe_ref ki_querypipe_retain(ki_querypipe_ref pipe);
void ki_querypipe_release(ki_querypipe_ref pipe);

// Report locks: one of a fixed set per (root pipe, id). Whoever tests and changes the root's
// sent-id set for an id, and enqueues what that decided, holds the id's lock throughout, so one
// item's reports keep their order. A caller holding one never takes another.
KIMutex &ki_querypipe_report_lock(ki_querypipe_ref pipe, oid_t oid);
// Holds the report locks of a set of ids: each lock once, taken in one fixed order.
class KIReportLocks {
public:
    KIReportLocks(ki_querypipe_ref pipe, const oid_t *ids, size_t count);
    ~KIReportLocks();
    KIReportLocks(const KIReportLocks &) = delete;
    KIReportLocks &operator=(const KIReportLocks &) = delete;

private:
    uint64_t held_ = 0;  // bit i: lock i
};
// From now until its first run ends, the root's first-run adds leave out every id for which a
// later report was noted (ki_querypipe_note_decided); a pipe already closed is left alone.
void ki_querypipe_open_decided(ki_querypipe_ref pipe);
// The root's record of decided ids while its first run may still add, else NULL.
RLEOIDMutableArrayRef ki_querypipe_decided(ki_querypipe_ref pipe);
// Notes that a report decided oid while the first run may still hold an older answer for it.
// The caller holds the id's report lock.
void ki_querypipe_note_decided(ki_querypipe_ref pipe, oid_t oid);

// These follow the parent links to the root.
KIResultQueueRef ki_querypipe_get_queue(ki_querypipe_ref pipe);
bool ki_querypipe_is_valid(ki_querypipe_ref pipe);
// More than 10 batches wait in the root's queue.
bool ki_querypipe_overflowed(ki_querypipe_ref pipe);
const KICancelFlag *ki_querypipe_cancelptr(ki_querypipe_ref pipe);
uint32_t ki_querypipe_storetag(ki_querypipe_ref pipe);
RLEOIDMutableArrayRef ki_querypipe_collected_results(ki_querypipe_ref pipe);
KICollectedValues &ki_querypipe_collected_values(ki_querypipe_ref pipe);
// The number of values the last collected-values batch sent (the root's, like its values).
int64_t ki_querypipe_sentcount(ki_querypipe_ref pipe);
void ki_querypipe_setsentcount(ki_querypipe_ref pipe, int64_t n);
// The root's job with one more reference, NULL once forgotten.
KIJobRef ki_querypipe_copy_jobid(ki_querypipe_ref pipe);
void ki_querypipe_forget_jobid(ki_querypipe_ref pipe);

void ki_querypipe_add_process(ki_querypipe_ref pipe);
// Ends one feeding process; the last one sends the out-of-results batch (after batch, when
// given) and closes the pipe. batch passes to the pipe in every case.
void ki_querypipe_remove_process(ki_querypipe_ref pipe, KIQueryRef query, KIResultBatch *batch);
int32_t ki_querypipe_process_count(ki_querypipe_ref pipe);

// This pipe's own fields.
KIUserCtxRef ki_querypipe_get_userctx(ki_querypipe_ref pipe);
const uint64_t *ki_querypipe_cookie(ki_querypipe_ref pipe);
bool ki_querypipe_closed(ki_querypipe_ref pipe);
bool ki_querypipe_counting(ki_querypipe_ref pipe);
bool ki_querypipe_gather(ki_querypipe_ref pipe);
void ki_querypipe_set_counting(ki_querypipe_ref pipe);
void ki_querypipe_end_gather(ki_querypipe_ref pipe);
bool ki_querypipe_parented(ki_querypipe_ref pipe);
// Adding unless an odd number of flipped pipes lie between this one and the root.
bool ki_querypipe_adding(ki_querypipe_ref pipe);

// A zero-filled heap batch carrying the pipe's job (a new reference) and cookie.
KIResultBatch *ki_querypipe_new_batch(ki_querypipe_ref pipe, uint32_t kind);
// Appends to the root's queue; a refused batch is logged and freed.
void ki_querypipe_enqueue(ki_querypipe_ref pipe, KIResultBatch *batch);
