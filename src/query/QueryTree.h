// Core query trees: two-child nodes whose leaves carry a query_piece (field, operator, value,
// modifiers and evaluation caches), with the non-recursive walk every other module builds on:
// copy, free, De Morgan negation, constant folding, and hashing and equality of pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/KIHash.h"

struct icu_ctx_base;
struct datastore_info;
struct db_lazy_obj;

// Node types; kQueryNodeNegated added to a type evaluates as NOT of the node without it.
enum : uint16_t {
    kQueryNodeOr = 1,
    kQueryNodeAnd = 2,
    kQueryNodeLeaf = 4,
    kQueryNodeNegated = 8,
    kQueryNodeFalse = 16,
    kQueryNodeTrue = 32,
};

// Operators of a piece.
enum : uint32_t {
    kQueryOpNone = 0,
    kQueryOpEqual = 1,         // "=" or "=="; an array matches when some element does
    kQueryOpEqualAll = 2,      // "==="; every element must match
    kQueryOpLessEqual = 3,     // "<="
    kQueryOpGreaterEqual = 4,  // ">="
    kQueryOpNotEqual = 5,      // "!="
    kQueryOpSomeDiffer = 6,    // negated "==="
    kQueryOpLess = 7,          // "<"
    kQueryOpGreater = 8,       // ">"
    kQueryOpFalse = 9,
    kQueryOpTrue = 10,
    kQueryOpInRange = 11,
    kQueryOpNotInRange = 12,
};

// Piece flag bits.
enum : uint32_t {
    kQPWildcard = 0x1,
    kQPRegex = 0x2,                  // 'r'
    kQPModT = 0x4,                   // 't'
    kQPCaseInsensitive = 0x10,       // 'c'
    kQPDiacriticInsensitive = 0x20,  // 'd'
    kQPWord = 0x40,                  // 'w'
    kQPHasMatcher = 0x80,
    kQPNumberList = 0x100,  // 'n'
    kQPBackupPath = 0x200,
    kQPContentText = 0x400,
    kQPFileSystem = 0x800,
    kQPAbsoluteTime = 0x10000,
    kQPOIDPath = 0x40000,
    kQPOIDPathFlat = 0x80000,
    kQPPathUnresolved = 0x100000,
    kQPScopeByOID = 0x200000,
};

constexpr uint32_t kQueryMaxNodes = 2048;
constexpr uint32_t kQueryMaxDepth = 99;
constexpr uint32_t kQuerySlotString = 11;
constexpr uint32_t kQuerySlotRangeBlock = 13;  // a range piece's parsed bounds, owned
constexpr uint32_t kQuerySlotIDArray = 15;
constexpr uint32_t kQueryConvIDArray = 1u << 15;

struct query_piece;
struct query_node;
typedef query_node *query_node_t;

// A piece's own matcher (flag 0x80): (store, lazy object, piece, address of the node's matcher
// word, callback context) -> true when the object matches.
typedef int (*query_piece_matcher)(datastore_info *store, db_lazy_obj *obj, query_piece *qp,
                                   void **matcher_word, void *context);

struct query_piece {
    char *field;  // attribute name; "*" every field; "SYS:mod" the modification time
    query_piece_matcher matcher;
    uint32_t op;
    uint32_t flags;
    int32_t count;  // value-list entries (2 for a range) or ids in the id array
    int32_t cost;
    char *value;  // unquoted and unescaped; null for ranges
    uint32_t *num_list;
    uint32_t num_count;
    uint32_t conversion_mask;  // bit t: slots[t] holds the value as field type t
    char **value_list;         // range bounds, low then high
    uint64_t slots[16];        // by field type 1..15; [0] unused
    icu_ctx_base *search_ctx;  // collation search context or regular expression, counted
    void *cache_data;
    void (*_free_cache_data)(void *);
    uint32_t *field_ids;  // zero-ended; NULL with a generation: the name has no ids
    uint32_t field_ids_count;
    uint32_t field_ids_generation;  // 0: not looked up
    const datastore_info *field_ids_store;  // the store the ids belong to
};

struct query_node {
    query_node_t lchild;
    query_node_t rchild;
    query_piece *qp;
    void *matcher_word;  // not owned; its address goes to the piece's matcher
    uint64_t cost;
    // (key << 1) | verdict of the object last evaluated here, 0 none; read and written as one
    // atomic word, so evaluations of different keys never take each other's verdicts.
    uint64_t verdict_word;
    uint32_t share_count;  // occurrences in a shared node set (the set's bag drops one each)
    uint16_t type;
    uint8_t tag;
    uint8_t mark1 : 1;
    uint8_t mark2 : 1;
};

// True when the piece compares an id array rather than its value string.
inline bool qp_id_array_mode(const query_piece *qp) {
    return (qp->flags & (kQPOIDPath | kQPOIDPathFlat)) && !(qp->flags & kQPBackupPath);
}

// Walk blocks. The down block sees each node before its left subtree, the left subtree before
// the right; both child pointers are read before it runs, so it may free the node. The up block
// gets (down value of the node, value of the left child, value of the right child).
using QueryDownBlock = std::function<intptr_t(query_node_t)>;
using QueryUpBlock = std::function<intptr_t(intptr_t self, intptr_t left, intptr_t right)>;

query_node_t db_make_query_node(const char *query);
intptr_t db_query_tree_apply_block(query_node_t tree, const QueryDownBlock &down,
                                   const QueryUpBlock *up);
query_node_t db_clone_query_node(query_node_t tree);
void db_free_query_node(query_node_t tree);
void db_free_qp(query_piece *qp);
query_piece *clone_query_piece(const query_piece *qp);
void apply_demorgans_law(query_node_t tree);
void db_optimize_query_tree(query_node_t *tree);
uint32_t db_hash_qps(const query_piece *qp);
bool db_equal_qps(const query_piece *a, const query_piece *b);
// SuperFastHash of the bytes, as the object store's tables use it.
inline uint32_t hash_bytes(const void *bytes, size_t length) {
    return super_fast_hash(bytes, static_cast<int64_t>(length));
}

// Negation of an operator: 1<->5, 2<->6, 3<->8, 4<->7, 11<->12; others unchanged.
uint32_t query_negate_op(uint32_t op);

namespace ki::query {
// Reads one token of a query string (quotes, escapes and nesting as the syntax gives them) into
// out, which must hold length + 1 bytes; returns the number of bytes of text consumed.
size_t get_quoted_string(const char *text, size_t length, bool name_mode, char *out);
// Number of nodes of a tree.
uint32_t query_tree_count(query_node_t tree);
}  // namespace ki::query
