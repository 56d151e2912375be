// Leaf decoration: every leaf of a working tree gets the matcher the evaluator calls, the flags
// that tell the query nodes which source answers it, and a cost; content-type, content-type-tree
// and result-group leaves become ORs of file-name-extension and type-code leaves from the
// content-type registry; date functions in values are expanded. Decoration writes the tree: it
// runs on a tree one thread owns.
#pragma once

#include <host/Tessel.h>

#include <string>
#include <vector>

#include "query/QueryTree.h"

// Costs of decorated leaves.
enum : int32_t {
    kQueryCostFSAttribute = 300,
    kQueryCostFSBroad = 1000,  // invisibility and dot-name tests: they match many items
    kQueryCostUnanswerable = 5000,
    kQueryCostDefault = 100,
};

// Operations the matchers of decorated leaves ask of the evaluation's callback context. A context
// handed to the evaluator for trees with such leaves begins with a pointer to this table; a NULL
// context or a NULL entry means no match.
struct QueryMatchOps {
    // Each gets the address of the leaf's matcher word, which a context may use as its cache.
    // Content match of the loaded object: 1 match, 0 none.
    int (*findContent)(void *context, db_lazy_obj *obj, query_piece *qp, void **word);
    // Path (scope) match: the piece's value and flags say which scope.
    int (*findPath)(void *context, db_lazy_obj *obj, query_piece *qp, void **word);
    // The leaf against the item's catalog information; -1 when the item has none.
    int (*fsMatch)(void *context, db_lazy_obj *obj, query_piece *qp, void **word);
};
struct QueryMatchContext {
    const QueryMatchOps *ops;
};

int _qpContentIndexMatch(datastore_info *store, db_lazy_obj *obj, query_piece *qp, void **word,
                         void *context);
int _qpFSMatch(datastore_info *store, db_lazy_obj *obj, query_piece *qp, void **word,
               void *context);
int _qpPathMatch(datastore_info *store, db_lazy_obj *obj, query_piece *qp, void **word,
                 void *context);
int _qpBackupPathMatch(datastore_info *store, db_lazy_obj *obj, query_piece *qp, void **word,
                       void *context);

// Decorates every leaf of *tree (a leaf may be replaced in place by a new subtree).
void decorateExpandingFunctions(query_node_t *tree);
// Decorates one node (non-leaves are left alone).
void _decorateExpandingFunctions(query_node_t node);
// Balanced OR of the extension leaves of every identifier, then of their type-code leaves, each a
// decorated copy of tmpl; NULL when there are none.
query_node_t makeNodeForTypes(TSArrayRef identifiers, query_node_t tmpl);
// array, with id and then (breadth first) every descendant of it appended, each once.
TSMutableArrayRef deepCopyChildIdentifiersIntoArray(TSStringRef id, TSMutableArrayRef array);
// n core nodes joined pairwise into ORs, level by level (NULL for 0, the node for 1).
query_node_t query_make_balanced_tree(query_node_t *nodes, size_t n);

namespace ki::query {
// The 19 lists of content-type identifiers by result group (index = group number).
const std::vector<std::vector<std::string>> &groupToTypeIDMap();
// Whether the identifier is one of the grouped content types.
bool content_type_is_grouped(const char *id);
// Expands the '$' date functions of the piece's values (a range's bounds, else its value, and
// every value of a list with a matcher), OR-ing the returned flags into the piece.
void expand_piece_dates(query_piece *qp);
// Whether the file-system layer answers this attribute.
bool fs_attribute_known(const char *field);
// Replaces node's contents by those of replacement (whose root block is freed); node keeps its
// address, so the parent's pointer stays valid. The old piece and children are freed.
void replace_node_in_place(query_node_t node, query_node_t replacement);
}  // namespace ki::query
