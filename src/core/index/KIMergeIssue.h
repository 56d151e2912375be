// Issuing merges: the merge request, the host's merge calls, the merge check that runs after
// every queued update (hold, Set Attributes, Flush, then Compaction), the merges after the open,
// the end of initial indexing and of scans, and the blocks handed to the host on battery.
#pragma once

#include <kestrum/KestrumIndex.h>

#include <atomic>
#include <cstdint>

#include "contentindex/ContentIndexCommon.h"
#include "core/index/KIPower.h"
#include "core/index/KestrumIndex.h"

enum ki_merge_reason : int32_t {
    kKIMergeUnknown = 0,
    kKIMergeExternalVacuum = 1,
    kKIMergeDeletes = 2,
    kKIMergeCount = 3,
    kKIMergeExternalForce = 4,
    kKIMergeExternalInitialIndexingEnd = 5,
    kKIMergeExternalScanEnd = 6,
    kKIMergeHoldCount = 7,
};
extern const char *const ki_merge_reason_names[8];

constexpr uint32_t kKIMergeAll = 0xFFFFFFFFu;

// Owned by the queued work; exactly one step gives back its token, group and suspended queue.
struct ki_merge_request {
    KIRef index = nullptr;
    uint32_t anchor = 0;  // id of the first content index to merge, 0 none
    uint32_t count = 0;   // kKIMergeAll: the whole list
    bool live = false;
    char prefix[1024] = {};
    bool vacuum = false;
    bool conditional = false;
    bool forcedFull = false;
    const char *issuer = "";
    ki_dispatch_queue_t suspendedHoldQueue = nullptr;
    uint32_t holdToken = 0;
    ki_dispatch_group_t group = nullptr;
    int32_t reason = kKIMergeUnknown;
    int32_t traceInDarkWake = 0;
    uint64_t startTime = 0;
};

ki_merge_request *ki_merge_request_create(KIRef index, bool live);
// Gives back the token, leaves the group and resumes the held queue; frees the request.
void ki_merge_request_finish(ki_merge_request *request);
// A hold token of the host (slot 8), 0 without one.
uint32_t ki_take_hold(KIRef index, const char *function);
void ki_drop_hold(KIRef index, uint32_t token, const char *function);


void ki_issue_merge(KIRef index, int live);
void ki_issue_full_merge(KIRef index);
void _KIContinueIssueMerge0(void *request, Boolean canceled);
void _KIContinueIssueMerge(void *request, Boolean canceled);
void _KIContinueIssueMerge2(void *request, Boolean canceled);
void holdAndIssueMerge(KIRef index, uint32_t count, ContentIndexList *list, bool live);
int indexSetGetNotCompactCount(const ContentIndexList *list);
int indexSetGetNotMergedCount(const ContentIndexList *list);
void setupAndIssueMerge(KIRef index, int32_t transaction, ki_dispatch_group_t group);
void setupAndIssueMergeScan(KIRef index, uint32_t contentIndexId, ki_dispatch_group_t group);
bool fullVaccuumNeeded(KIRef index, bool strict);
// The decision of fullVaccuumNeeded over item counts S, D (sync set) and L, E (live set).
bool ki_full_vacuum_needed(int64_t S, int64_t D, int64_t L, int64_t E, bool strict);
void itemCounts(const ContentIndexList *list, int64_t *items, int64_t *deletes);
