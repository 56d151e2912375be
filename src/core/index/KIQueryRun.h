// Running a registered query on one index: the stub run decides whether the query can match at
// all, renames attributes for the index's format, plans the query into (primary, secondary) node
// pairs and starts one search context per pair on the query's pipe. A run keeps everything it
// changes (tag word, options, working and file-system trees, fetch attributes, grouping trees) in
// its own state: the query object stays as created, so it can run on several indexes at once.
#pragma once

#include <host/Tessel.h>
#include <kestrum/KITypes.h>

#include <cstdint>

#include "contentindex/ContentIndexCommon.h"
#include "query/KIQueryNode.h"
#include "query/QueryTree.h"
#include "query/search/KIQueryPipe.h"

// Made by the registration; the stub run frees it (and its references).
struct ki_query_run_ctx {
    KIRef index = nullptr;
    KIQueryRef query = nullptr;       // one reference
    ki_querypipe_ref pipe = nullptr;  // one reference
    uint64_t word = 0;                // the caller's context word: the query's tag
};

// What one run of a query on one index works on.
struct KIQueryRunState {
    uint64_t tag = 0;
    uint32_t options = 0;
    query_node_t working = nullptr;    // owned copy
    query_node_t fsTree = nullptr;     // owned
    TSArrayRef fetch = nullptr;        // retained (maybe a mapped copy)
    query_node_t *grouping = nullptr;  // owned copies
    int64_t groupingCount = 0;
    bool fsChanged = false;
    bool synchronous = false;  // the searches run to their end on the calling thread
    ~KIQueryRunState();
};

void ki_setup_run_stubquery(ki_query_run_ctx *run);
void _queryGoCracked(KIQueryRef query, KIRef index, TSArrayRef scopes, ki_querypipe_ref pipe,
                     KIQueryRunState &state);
bool doExecuteCracked(KIQueryRef query, KIRef index, TSArrayRef scopes, uint32_t options,
                      const ki_querynode_pair *pairs, int64_t pairCount, TSArrayRef fetch,
                      ki_querypipe_ref pipe, const KIQueryRunState &state);
// Takes over grouping (freed here when no context starts).
bool executeOneCracked(KIQueryRef query, ki_querynode primary, ki_querynode secondary, KIRef index,
                       TSArrayRef scopes, uint32_t options, TSArrayRef fetch, ki_querypipe_ref pipe,
                       bool singleTiny, query_node_t *grouping, int64_t groupingCount,
                       bool synchronous = false);

// What the live queries run through query execution: the re-run of a query over the given
// scopes into a child pipe, and one node pair's metadata search of the content index ci only.
// Both run their searches to the end on the calling thread (the write path's), so their reports
// keep their place among the reports of the item updates that follow.
void ki_live_rerun_query(KIQueryRef query, KIRef index, TSArrayRef scopes, ki_querypipe_ref child);
void ki_live_bulk_search(KIRef index, ContentIndexRef ci, KIQueryRef query, ki_querypipe_ref pipe,
                         const ki_querynode_pair *pair);

// The seventeen group trees, parsed once per process: "InRange(_kQVItemGroupId,n,n)" for
// n = 2, 1, 3..16, 18.
const query_node_t *grouping_queryByGroupStrings();
constexpr int kKIGroupQueryCount = 17;

// KIExecuteQuery: the job, the pipe, and the registration queued on the passive Helper queue.
KIJobRef ki_execute_query(KIRef index, KIQueryRef query, KIResultQueueRef queue, void *context);
void finishRegisterQuery(void *context, Boolean canceled);

namespace ki::testing {
// Tests watch the pairs executeOneCracked is asked to start, in order.
extern void (*cracked_start_observer)(ki_querynode primary, bool singleTiny);
}  // namespace ki::testing
