// Shared query-node sets: the trees of live queries rebuilt from one bag of shared nodes, so that
// equal leaves, constants and AND/OR nodes over the same shared children exist once and, through
// the per-node verdict caches, a changed object is evaluated once per distinct subtree. Also the
// cost words that order evaluation and content-index work.
// Shared nodes are written by retain (costs) and by evaluation (verdict caches, piece caches):
// both run under the set's mutex, so trees of one set are evaluated through
// query_node_unique_eval, one thread at a time.
#pragma once

#include <host/Tessel.h>

#include <atomic>
#include <cstdint>

#include "base/KIMutex.h"
#include "query/QueryEval.h"
#include "query/QueryTree.h"

struct query_node_unique_set {
    // Held by every retain, release and evaluation walk; it also guards the shared nodes.
    KIMutex mutex;
    TSMutableBagRef nodes GUARDED_BY(mutex) = nullptr;  // a node's count: trees holding it
    std::atomic<int32_t> refcount{1};
};

query_node_unique_set *query_node_unique_set_create(void *ignored);
query_node_unique_set *query_node_unique_set_retain(query_node_unique_set *set);
// At zero the bag goes, and with it every node it still holds.
void query_node_unique_set_release(query_node_unique_set *set);
// The bag, for a caller that holds the set's mutex or is the set's only user.
TSMutableBagRef _query_node_unique_set_get_source(query_node_unique_set *set);

// The tree rebuilt from shared nodes (tree itself is not changed), or NULL on failure, which
// leaves the set as it was.
query_node_t query_node_unique_retain(query_node_unique_set *set, query_node_t tree);
// Gives back a tree obtained from query_node_unique_retain.
void query_node_unique_release(query_node_unique_set *set, query_node_t tree);
// db_eval_obj on a tree of the set, under the set's mutex.
bool query_node_unique_eval(query_node_unique_set *set, datastore_info *store, db_lazy_obj *obj,
                            query_node_t tree, const char **languages, void *context,
                            bool first_match);

// Content-index cost of the piece's value, L its length: 0 without a value, 99 for "*...*",
// 99 - L for "*...", 50 - L for "...*", -L otherwise. Longer exact terms are cheaper.
int32_t assess_ci_cost(const query_piece *qp);
// Sets the piece cost of a leaf (type exactly 4 with a piece).
void _assessNodeCost(query_node_t node);

// Bag callbacks of the set.
const void *ki_lqn_retain(TSAllocatorRef allocator, const void *node);
void ki_lqn_release(TSAllocatorRef allocator, const void *node);
TSStringRef ki_lqn_copy_description(const void *node);
Boolean ki_lqn_equals(const void *a, const void *b);
TSHashCode ki_lqn_hash(const void *node);
