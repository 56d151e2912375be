// Query nodes: the working tree translated into n-ary AND/OR, NOT and leaf nodes, each marked
// with the sources that can answer it (content index, object store, file-system search) and a
// cost; cut into (primary, secondary) pairs, one search each; and compiled back into core trees
// shaped for the object store, the content index or the file-system search. Nodes are plain
// trees with single owners; copies are deep.
#pragma once

#include <cstdint>
#include <string>

#include "query/QueryTree.h"

enum : uint32_t { QN_OR = 0, QN_AND = 1, QN_NOT = 2, QN_FACTOR = 3 };

// Source bits.
enum : uint32_t {
    kQNSourceNone = 0,
    kQNSourceIndex = 1,
    kQNSourceStore = 2,
    kQNSourceFS = 4,
};

struct __ki_querynode;
typedef __ki_querynode *ki_querynode;

struct __ki_querynode {
    uint32_t kind;
    uint32_t source;
    int32_t cost;
    uint8_t split;         // mixes the file system with other sources: cut into alternatives
    uint8_t invisible;     // holds a leaf asking for invisible items
    uint8_t cheapestIsFS;  // AND: its cheapest child is a file-system factor
    uint8_t needsFS;       // the subtree needs the file-system search
    union {
        struct {
            int64_t nodeCount;  // >= 2
            ki_querynode *nodes;
        } mnode;              // QN_OR, QN_AND
        ki_querynode child;   // QN_NOT
        query_node_t factor;  // QN_FACTOR: a leaf, TRUE or FALSE core node, owned
    } node;
};

struct ki_querynode_pair {
    ki_querynode primary;
    ki_querynode secondary;  // NULL: no filter
};

ki_querynode translateSDBQuery(query_node_t tree);
ki_querynode ki_querynode_add(ki_querynode a, ki_querynode b);
ki_querynode ki_querynode_join(ki_querynode a, ki_querynode b);
ki_querynode ki_querynode_all();
ki_querynode kiquerynode_retain(ki_querynode node);
void kiquerynode_release(ki_querynode node);
ki_querynode cloneQueryNode(ki_querynode node, ki_querynode skip);
int kiquerynode_compare(ki_querynode a, ki_querynode b);
bool catSearchSupportsOneAttribute(ki_querynode node, bool *hidden);

// Source assignment and costs of a whole tree, with the children sorted by cost.
uint32_t ki_querynode_assign_sources(ki_querynode node);
int32_t ki_querynode_calculate_cost(ki_querynode node);
// Alternatives for file-system searching: n (search, filter) nodes in new arrays (free both).
int64_t rewriteForFSSearching(ki_querynode node, ki_querynode **filters, ki_querynode **searches);
// Pairs of the tree (node is not consumed): a new array in *pairs (ki_querynode_pairs_free).
int64_t rewriteForSources(ki_querynode node, ki_querynode_pair **pairs, bool hasScopes);
void ki_querynode_pairs_free(ki_querynode_pair *pairs, int64_t count);

query_node_t compileToSDBQuery(ki_querynode node, void *ignored);
query_node_t compileToIndexQuery(ki_querynode node, void *ignored);
query_node_t compileToFSQuery(ki_querynode node, void *ignored);
int32_t rewriteForFSPostCheckInPlace(query_node_t *tree);

bool isNegativeQuery(query_node_t node);
void negateQuery(query_node_t node);
void rewriteQuery(query_node_t tree);
bool _rewriteQuery(query_node_t tree);

namespace ki::query {
// One line describing a node: kind, sources, cost and its leaves, for logs and tests.
std::string querynode_describe(ki_querynode node);
// The text of a core tree in query-string form ("a==\"x\" && (b>1 || c<2)").
std::string query_tree_describe(query_node_t tree);
}  // namespace ki::query
