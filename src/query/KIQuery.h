// Query objects (KIQueryRef): the caller's query string, its parsed tree and the working tree
// made from it, scope lists, fetch attributes, grouping and lifting trees, options, batching,
// timing and a reference count. Fixed once created, except for what runs prepare once under
// once-guards (scope node, lifting trees, node pairs) and the timing counters, which are atomic:
// a run keeps its own state and never writes the query otherwise.
#pragma once

#include <host/Tessel.h>
#include <kestrum/KIQuery.h>

#include <atomic>
#include <mutex>

#include "base/KIMutex.h"
#include "query/KIQueryNode.h"
#include "query/QueryNodeSet.h"
#include "query/QueryScopes.h"
#include "query/QueryTree.h"

// Kinds.
enum : uint32_t {
    kKIQueryKindPlain = 0,
    kKIQueryKindGroupedServer = 1,
    kKIQueryKindGrouped = 2,
    kKIQueryKindCoalescing = 3,
    kKIQueryKindCounting = 4,
    kKIQueryKindCountingServer = 5,
};

struct KIQueryBatching {
    float seconds;
    uint32_t count;
};

// Adds to an atomic double.
inline void ki_atomic_add(std::atomic<double> &a, double v) {
    double cur = a.load(std::memory_order_relaxed);
    while (!a.compare_exchange_weak(cur, cur + v, std::memory_order_relaxed)) {
    }
}

struct __KIQuery {
    KIUserCtxRef user = nullptr;
    TSStringRef queryString = nullptr;
    TSArrayRef fetchAttributes = nullptr;
    bool needsMatchedFields = false;
    query_node_t parsed = nullptr;
    query_node_t working = nullptr;
    query_node_t sharedLiveNode = nullptr;
    query_node_unique_set *sharedSet = nullptr;
    // Live evaluation: its tree and node groups (made once), and the lock a folder move takes
    // for writing while it updates the scope tree that evaluations read.
    std::once_flag liveOnce;
    query_node_t liveWorking = nullptr;
    ki_querynode_pair *livePairs = nullptr;
    int64_t livePairCount = 0;
    KISharedMutex liveScopeLock;

    std::once_flag pairsOnce;
    ki_querynode_pair *pairs = nullptr;
    int64_t pairCount = 0;

    uint32_t kind = kKIQueryKindPlain;
    int64_t perGroupCount = 0;
    TSArrayRef scopes = nullptr;
    TSArrayRef secondScopes = nullptr;
    TSArrayRef mergedScopes = nullptr;
    uint32_t options = 0;

    std::once_flag scopeOnce;
    std::atomic<query_node_t> scopeNode{nullptr};  // set once, under scopeOnce
    KIPathFilterRef pathFilter = nullptr;

    query_node_t *grouping = nullptr;
    int64_t groupingCount = 0;
    std::once_flag liftingOnce;
    query_node_t *lifting = nullptr;
    int64_t liftingCount = 0;
    query_node_t mdFilter = nullptr;

    KIQueryBatching batching[3] = {{0.5f, 3000}, {1.0f, 3000}, {1.0f, 3000}};
    std::atomic<uint64_t> tag{0};

    double createTime = 0;
    std::atomic<double> firstBatchTime{0};
    // Running phase times and counts, then their copies at the first batch.
    std::atomic<double> setupTime{0}, termTime{0}, postingsTime{0}, attributeTime{0},
        permissionTime{0}, scopeTime{0};
    std::atomic<uint64_t> pagesRead{0}, iteratorsMade{0}, objectsRead{0};
    std::atomic<double> setupFirst{0}, termFirst{0}, postingsFirst{0}, attributeFirst{0},
        permissionFirst{0}, scopeFirst{0};
    KIMutex firstBatchLock;  // makes the first-batch copy one step

    RLEOIDArrayRef items = nullptr;
    std::atomic<int32_t> refcount{1};

    // Set by _KIQuerySetRVNameSpaces before the query runs.
    KIMutex nameSpaceLock;
    uint32_t nameSpaceCount GUARDED_BY(nameSpaceLock) = 0;
    int64_t *nameSpaces GUARDED_BY(nameSpaceLock) = nullptr;
};

namespace ki::query {

// The exported family's bodies.
KIQueryRef query_create(TSStringRef queryString, RLEOIDArrayRef items, TSArrayRef scopes,
                        TSArrayRef secondScopes, TSArrayRef fetchAttributes, KIUserCtxRef user,
                        uint32_t options, int64_t perGroupCount, TSArrayRef groupingQueries,
                        TSArrayRef liftingQueries, TSStringRef filterString,
                        KIPathFilterRef pathFilter);
void query_set_batching(KIQueryRef q, uint32_t c1, uint32_t c2, uint32_t c3, float s1, float s2,
                        float s3);
KIQueryRef query_retain(KIQueryRef q);
void query_release(KIQueryRef q);
void query_set_name_spaces(KIQueryRef q, TSArrayRef numbers);
// A copy of the name spaces (count into *count); the caller frees the block.
int64_t *query_copy_name_spaces(KIQueryRef q, uint32_t *count);

// The tree of a query string (UTF-8 through a 4096-byte buffer or a heap copy), with a leading
// '#' or '@' taken off into *prefix (0 for none). NULL when it does not convert or parse.
query_node_t queryFromTSString(TSStringRef string, char *prefix);
// Replaces every kQVItemFSInvisible leaf by its fixed tree.
void preprocessQuery(query_node_t *tree);
// Whether the tree is limited to one result group.
bool query_limited_to_one_group(query_node_t tree);
// a OR b and a AND b with folding of constants; an operand not consumed is cloned first.
query_node_t makeORNode(query_node_t a, query_node_t b, bool consumeA, bool consumeB);
query_node_t makeAndNode(query_node_t a, query_node_t b, bool consumeA, bool consumeB);
// A leaf matching items that have any value for the attribute.
query_node_t makeNodeForAttribute(const char *attribute);

// The batch count of pair i multiplied by factor, clamped to the largest count.
uint32_t query_scaled_batch_count(KIQueryRef q, int pair, uint32_t factor);
// A deep copy of the working tree for one run (the query's own stays as made).
query_node_t query_copy_working_tree(KIQueryRef q);
// The node pairs of the working tree, made once for every run (owned by the query).
const ki_querynode_pair *query_node_pairs(KIQueryRef q, int64_t *count, bool hasScopes);

}  // namespace ki::query

// Accessors, each a plain read.
bool ki_query_islive(KIQueryRef q);
bool _ki_query_needs_gather_event(KIQueryRef q);
KIUserCtxRef _ki_query_get_user(KIQueryRef q);
TSStringRef ki_query_get_querystring(KIQueryRef q);
uint32_t ki_query_get_kind(KIQueryRef q);
int64_t ki_query_get_mpg(KIQueryRef q);
RLEOIDArrayRef ki_query_get_items_of_interest(KIQueryRef q);
query_node_t ki_query_get_md_filter(KIQueryRef q);
query_node_t ki_query_get_original(KIQueryRef q);
uint64_t query_tag(KIQueryRef q);
double query_startTime(KIQueryRef q);
uint32_t ki_query_get_options(KIQueryRef q);
TSArrayRef ki_query_get_fetch_attributes(KIQueryRef q);
query_node_t ki_query_get_working(KIQueryRef q);
bool ki_queryHasLiveScopes(KIQueryRef q);
const KIQueryBatching *query_batchingParameters(KIQueryRef q);

void ki_query_copy_grouping(KIQueryRef q, query_node_t **trees, int64_t *count);
// Prepares the lifting trees once (scope terms resolved with env), then deep copies.
void ki_query_copy_lifting(const QueryScopeEnv &env, KIQueryRef q, query_node_t **trees,
                           int64_t *count);
// The query's scope node (built once from its first scope list) or, for other scopes, a new
// tree to hand back with ki_query_put_scope_node.
query_node_t ki_query_get_scope_node(const QueryScopeEnv &env, KIQueryRef q, TSArrayRef scopes,
                                     void *ignored);
void ki_query_put_scope_node(KIQueryRef q, query_node_t node);

// Timing.
void kiquery_addsetuptime(KIQueryRef q, double seconds);
void kiquery_addtermtime(KIQueryRef q, double seconds);
void kiquery_addpostingstime(KIQueryRef q, double seconds);
void kiquery_addsdbtime(KIQueryRef q, double seconds);
void kiquery_addpermissiontime(KIQueryRef q, double seconds);
void kiquery_addscopetime(KIQueryRef q, double seconds);
void kiquery_addsdbpages(KIQueryRef q, uint64_t count);
void kiquery_addsdbiterators(KIQueryRef q, uint64_t count);
void kiquery_addsdbobjects(KIQueryRef q, uint64_t count);
void query_updateTimingOnInitialResults(KIQueryRef q);
// The timing dictionary, or NULL without option 0x2000.
TSDictionaryRef ki_query_copyTimingInfo(KIQueryRef q);
