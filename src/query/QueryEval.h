// Evaluation of query trees on objects of the store: value conversion per piece, comparisons of
// numbers, strings, dates and arrays under the operators, ranges, the matchers and per-node
// verdict caches. Evaluation writes into the tree (caches, conversions, search contexts, field
// ids): a tree is evaluated by one thread at a time. Threads that evaluate one query at once
// each evaluate their own copy (db_clone_query_node of a tree no thread is evaluating).
#pragma once

#include <cstdint>

#include "query/QueryTree.h"
#include "store/DBObject.h"

// The object under evaluation. The loader fills obj when it is NULL and returns it (NULL: the
// object cannot be had). key names the object for the verdict caches; 0 turns them off.
struct db_lazy_obj {
    db_obj *obj;
    db_obj *(*loader)(datastore_info *store, db_lazy_obj *lazy, int first_match,
                      const char *attribute, const char **languages, void *context);
    uint64_t key;
};

// The element size db_compare_val has not learnt yet.
constexpr uint32_t kQueryElementSizeUnknown = 0xFFFFFFFF;

// Whether the object matches the tree. store may be NULL (fields and strings that need it then
// do not match); languages is NULL or a NULL-ended list, preferred first; context goes to the
// loader and to matchers. first_match: stop as soon as the answer is known; otherwise evaluate
// every leaf and count in each matching field's flags (bits 13-15) how many leaves it matched.
bool db_eval_obj(datastore_info *store, db_lazy_obj *obj, query_node_t tree, const char **languages,
                 void *context, bool first_match);
// One node of type type (negation already taken off) on the object.
bool _compare_file_against_tree(datastore_info *store, db_lazy_obj *obj, query_node_t node,
                                uint16_t type, const char **languages, void *context,
                                bool first_match);

// Converts the piece's value for field type t into slot t once: 0, or 22 when the value cannot
// serve that type.
[[nodiscard]] int convert_value_to_type(uint32_t t, query_piece *qp);
// One value of type t (bytes; strings NUL-terminated) against the converted piece value. When
// *element_size is kQueryElementSizeUnknown it receives the size of the compared element. Either
// option forces the wildcard matcher for strings.
bool db_compare_val(uint32_t t, query_piece *qp, const void *bytes, uint32_t *element_size,
                    int option_a, int option_b, const char **languages);
// One field of an object against the piece (arrays, localized and uniqued strings included).
bool do_compare(datastore_info *store, db_obj *obj, db_field *field, query_piece *qp,
                const char **languages);
bool db_field_compare(datastore_info *store, db_field *field, query_piece *qp,
                      const char **languages);
// Whether some element of the bytes (elements of type t) lies within the piece's bounds, both
// included.
bool db_rangeCompare(uint32_t t, query_piece *qp, uint32_t length, const void *bytes);

// The evaluator of the store's scan queries (db_query_eval_fn): the object with key 0 (a scan
// meets each object once) and first-match set.
int db_query_scan_eval(datastore_info *store, db_obj *obj, query_node *tree, const char **languages,
                       void *client_context);
