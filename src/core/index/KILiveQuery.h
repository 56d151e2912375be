// Live queries: the registry of one index's live queries (a set keyed by query, one member per
// query), the per-languages shared node sets, and the six fan-out entries the write path calls
// after each change; and the evaluation of one change against one query (new, changed, removed).
// Lock order: liveQueryLock is held only to take a snapshot or register; never while evaluating.
// Each report rests on one test-and-change of the pipe's sent-id set, made under the report lock
// of (root pipe, id), which is held across the enqueue so one item's reports keep their order.
#pragma once

#include <host/Tessel.h>
#include <kestrum/KITypes.h>

#include <atomic>
#include <cstdint>

#include "contentindex/ContentIndexCommon.h"
#include "query/KIQueryNode.h"
#include "query/search/KIQueryPipe.h"
#include "store/DBObject.h"

struct __ki_livequery {
    std::atomic<int32_t> refcount{1};
    KIQueryRef query = nullptr;       // retained
    ki_querypipe_ref pipe = nullptr;  // retained
};
typedef __ki_livequery *ki_livequery_ref;

// What the evaluation learns of one changed item.
struct ki_live_query_metadata_t {
    uint8_t contentDeferred = 0;  // its content goes to a content index searched later in bulk
    uint32_t pathCount = 0;
    const oid_t *path = nullptr;  // parent, then its ancestors; NULL when pathCount is 0
    uint8_t textIndexed = 0;
    uint32_t flags = 0;
};
enum : uint32_t {
    kKILiveSupportFile = 0x1,   // object flag 0x20
    kKILiveObjectFlag40 = 0x2,  // object flag 0x40
    kKILiveDoubleEntry = 0x4,   // a change is written with the item's entry twice
};

// The removal batch's sequence word: store tag, marker 0x0DE1, one id.
constexpr uint64_t ki_livequery_removal_word(uint32_t storeTag) {
    return uint64_t(storeTag) << 32 | 0x0DE10001u;
}

extern const TSSetCallBacks kKILQCallbacks;

ki_livequery_ref ki_create_livequery(KIQueryRef query, ki_querypipe_ref pipe);
void ki_livequery_release(ki_livequery_ref lq);
const void *ki_livequery_retain2(TSAllocatorRef allocator, const void *lq);
void ki_livequery_release2(TSAllocatorRef allocator, const void *lq);
Boolean ki_livequery_equals(const void *a, const void *b);
TSHashCode ki_livequery_hash(const void *lq);

// Registers the query (one member per query); the caller owns the returned reference.
ki_livequery_ref ki_add_livequery(KIRef index, KIQueryRef query, ki_querypipe_ref pipe);
// Takes the member out of the set; the caller then drops its own reference.
void ki_remove_livequery(KIRef index, ki_livequery_ref lq);
// Number of registered live queries; the live-update sequence number.
size_t ki_livequery_count(KIRef index);
uint64_t ki_livequery_sequence(KIRef index);
// Frees the registry of an index being freed.
void ki_livequery_free_index(KIRef index);

// The fan-out entries.
void ki_perform_livequeries_updates(KIRef index, db_obj *object,
                                    const ki_live_query_metadata_t *metadata);
void ki_perform_livequeries_bulk_updates(KIRef index, ContentIndexRef ci);
void ki_perform_livequeries_directory_updates(KIRef index, uint32_t countA, const oid_t *pathA,
                                              uint32_t countB, const oid_t *pathB);
void ki_perform_livequeries_deletions(KIRef index, oid_t oid);
void ki_perform_livequeries_reassignments(KIRef index, oid_t oldOid, oid_t newOid, db_obj *object);
void ki_perform_livequeries_permchanges(KIRef index, oid_t oid);

// Per-query evaluation.
void query_once(KIQueryRef query);
void ki_query_evaluate_live(KIRef index, KIQueryRef query, ki_querypipe_ref pipe, db_obj *object,
                            const ki_live_query_metadata_t &metadata, uint64_t sequence);
void ki_query_evaluate_bulk_live(KIRef index, ContentIndexRef ci, KIQueryRef query,
                                 ki_querypipe_ref pipe);
void ki_query_evaluate_move(KIRef index, KIQueryRef query, ki_querypipe_ref pipe, uint32_t count,
                            const oid_t *ids, uint32_t secondCount, const oid_t *secondIds);

// A removal report (kind 7, command 3) for oid when the pipe had sent it; true when sent. The
// id leaves the sent set and the batch is enqueued in one step against other live reports.
bool ki_livequery_remove_if_had(ki_querypipe_ref pipe, oid_t oid, uint32_t category,
                                const char *why);

// What the live queries need of query execution, which plans and runs searches: the re-run of a
// query over new scopes through a child pipe, and one node pair's metadata search limited to
// one content index, run to its end. The defaults are query execution's own (KIQueryRun.h);
// tests install recording tables.
struct ki_live_query_runners {
    void (*rerun)(KIQueryRef query, KIRef index, TSArrayRef scopes, ki_querypipe_ref child);
    void (*bulk_search)(KIRef index, ContentIndexRef ci, KIQueryRef query, ki_querypipe_ref pipe,
                        const ki_querynode_pair *pair);
};
void ki_set_live_query_runners(const ki_live_query_runners *runners);  // NULL: the defaults

namespace ki::testing {
// Number of fan-outs whose snapshot went to the heap (1,024 members or more).
uint64_t live_heap_snapshots();
}  // namespace ki::testing
