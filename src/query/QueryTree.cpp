// Query-tree operations: the walk with heap stacks (no recursion, child pointers read before the
// down block so one walk can free a tree), copy, free, De Morgan negation, constant folding and
// piece hashing. Trees are plain heap blocks; a tree is used by one thread at a time.
#include "query/QueryTree.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/KILog.h"
#include "common/icu/ICUUtils.h"

// Provides the basic operations on query trees, nearly all of them built on the single walk in
// db_query_tree_apply_block. Freeing, negating and counting use only its down block, while cloning
// and folding also use the up block to build results from the children upwards. A node owns its
// children and its query piece, and clone_query_piece and db_free_qp must agree on which pointers
// a piece owns. The operator table pairs each operator with its opposite, so negating twice gives
// the first one back, and operators outside the table stay as they are.
uint32_t query_negate_op(uint32_t op) {
    switch (op) {
        case kQueryOpEqual:
            return kQueryOpNotEqual;
        case kQueryOpNotEqual:
            return kQueryOpEqual;
        case kQueryOpEqualAll:
            return kQueryOpSomeDiffer;
        case kQueryOpSomeDiffer:
            return kQueryOpEqualAll;
        case kQueryOpLessEqual:
            return kQueryOpGreater;
        case kQueryOpGreater:
            return kQueryOpLessEqual;
        case kQueryOpGreaterEqual:
            return kQueryOpLess;
        case kQueryOpLess:
            return kQueryOpGreaterEqual;
        case kQueryOpInRange:
            return kQueryOpNotInRange;
        case kQueryOpNotInRange:
            return kQueryOpInRange;
        default:
            return op;
    }
}

// Visits parents before children and left before right. With an up block it returns the value
// combined at the root; without one it returns what down gave for the last node visited. A null
// tree gives 0 and calls nothing.
intptr_t db_query_tree_apply_block(query_node_t tree, const QueryDownBlock &down,
                                   const QueryUpBlock *up) {
    if (!tree) return 0;
    // A pending item is a node to visit, or (node == null) an AND/OR whose children are done.
    struct Pending {
        query_node_t node;
        intptr_t self;
    };
    std::vector<Pending> todo;
    todo.reserve(4);
    std::vector<intptr_t> values;
    if (up) values.reserve(4);
    intptr_t result = 0;
    todo.push_back({tree, 0});
    while (!todo.empty()) {
        Pending item = todo.back();
        todo.pop_back();
        if (!item.node) {
            // Both children have left exactly one value each by now, the right one on top because
            // it was finished last.
            KI_ASSERT(values.size() >= 2, "up_count>2");
            intptr_t right = values.back();
            values.pop_back();
            intptr_t left = values.back();
            values.pop_back();
            values.push_back((*up)(item.self, left, right));
            continue;
        }
        // Because these are read first, children that a down block attaches or swaps are not
        // visited in this walk.
        query_node_t l = item.node->lchild;
        query_node_t r = item.node->rchild;
        result = down(item.node);
        if (!up) {
            // The right child is pushed first so that the left one is popped first.
            if (r) todo.push_back({r, 0});
            if (l) todo.push_back({l, 0});
            continue;
        }
        // A node without children passes on its down result directly; the up block is not called
        // for it.
        if (!l && !r) {
            values.push_back(result);
            continue;
        }
        KI_ASSERT(l && r, "up_count>2");
        // The marker goes below both children. For AND(a, b) the stack holds marker, b, a: a and b
        // are visited and leave their values, then the marker pops both and calls up with the
        // AND's own down result.
        todo.push_back({nullptr, result});
        todo.push_back({r, 0});
        todo.push_back({l, 0});
    }
    if (!up) return result;
    KI_ASSERT(values.size() == 1, "count==0");
    return values.back();
}

namespace {

char *dup_string(const char *s) { return s ? strdup(s) : nullptr; }

template <typename T>
T *dup_array(const T *src, size_t n) {
    // Null comes back both for an empty source and for a failed allocation; copy_failed tells them
    // apart by looking at the source.
    if (!src || n == 0) return nullptr;
    auto *out = static_cast<T *>(malloc(n * sizeof(T)));
    if (out) memcpy(out, src, n * sizeof(T));
    return out;
}

// A null pointer in the copy counts as a failure only where the source had something to copy.
bool copy_failed(const query_piece *src, const query_piece *dst) {
    if (src->field && !dst->field) return true;
    if (src->value && !dst->value) return true;
    if (src->num_list && src->num_count && !dst->num_list) return true;
    if (src->search_ctx && !dst->search_ctx) return true;
    if (src->value_list) {
        if (!dst->value_list) return true;
        for (int32_t i = 0; i < src->count; ++i)
            if (src->value_list[i] && !dst->value_list[i]) return true;
    }
    if (qp_id_array_mode(src) && src->slots[kQuerySlotIDArray] && src->count > 0 &&
        !dst->slots[kQuerySlotIDArray])
        return true;
    return false;
}

}  // namespace

// Returns a deep copy, or null for a null source or when an allocation fails. The struct is copied
// whole first, so each owned pointer must then be replaced or cleared; one left over would be
// freed by both pieces.
query_piece *clone_query_piece(const query_piece *src) {
    if (!src) return nullptr;
    auto *qp = static_cast<query_piece *>(calloc(1, sizeof(query_piece)));
    if (!qp) return nullptr;
    *qp = *src;
    qp->field = dup_string(src->field);
    qp->value = dup_string(src->value);
    qp->num_list = dup_array(src->num_list, src->num_count);
    qp->value_list = nullptr;
    qp->search_ctx = nullptr;
    // Cached data and resolved field ids stay with the source. The copy starts without them, as
    // db_free_qp would otherwise release the same memory twice.
    qp->cache_data = nullptr;
    qp->_free_cache_data = nullptr;
    qp->field_ids = nullptr;
    qp->field_ids_count = 0;
    qp->field_ids_generation = 0;
    qp->field_ids_store = nullptr;
    // db_free_qp frees this block whenever the slot is set on a range piece, so the copy must not
    // keep the source's pointer.
    qp->slots[kQuerySlotRangeBlock] = 0;
    qp->conversion_mask &= ~(1u << kQuerySlotRangeBlock);
    if (src->value_list && src->count > 0) {
        qp->value_list =
            static_cast<char **>(calloc(static_cast<size_t>(src->count), sizeof(char *)));
        if (qp->value_list)
            for (int32_t i = 0; i < src->count; ++i)
                qp->value_list[i] = dup_string(src->value_list[i]);
    }
    if (qp_id_array_mode(src)) {
        qp->slots[kQuerySlotIDArray] = reinterpret_cast<uintptr_t>(
            dup_array(reinterpret_cast<const uint64_t *>(src->slots[kQuerySlotIDArray]),
                      src->count > 0 ? static_cast<size_t>(src->count) : 0));
    }
    // The string slot points to the value text and is not a separate allocation. It has to follow
    // the copy's own value, or it would dangle once the source is freed.
    if (src->conversion_mask & (1u << kQuerySlotString))
        qp->slots[kQuerySlotString] = reinterpret_cast<uintptr_t>(qp->value);
    // A regular expression context gets its own copy, while other contexts are shared by taking a
    // reference. Both are given back through icu_ctx_release.
    if (src->search_ctx) {
        if (src->search_ctx->_type == kICURegexType)
            qp->search_ctx = icu_regex_copy(static_cast<const icu_regex *>(src->search_ctx));
        else
            qp->search_ctx = icu_ctx_retain(src->search_ctx);
    }
    // Checked only at the end, when every owned pointer is either the copy's own or null, so
    // db_free_qp can clean up a half-made piece. Entries missing from the list are null because it
    // was allocated with calloc.
    if (copy_failed(src, qp)) {
        if (!qp->value_list) qp->count = 0;
        db_free_qp(qp);
        return nullptr;
    }
    return qp;
}

// Accepts null. The string slot is not freed separately, since it shares the memory of value.
void db_free_qp(query_piece *qp) {
    if (!qp) return;
    if (qp->value_list) {
        for (int32_t i = 0; i < qp->count; ++i) free(qp->value_list[i]);
        free(qp->value_list);
        // A range piece owns whatever block slot 13 holds; no conversion ever sets mask bit 13
        // (type 13 does not convert), so the block is freed by its presence alone.
        free(reinterpret_cast<void *>(qp->slots[kQuerySlotRangeBlock]));
    }
    // In this mode the slot holds an owned array, such as the one makeOidScopeNode allocates.
    if (qp_id_array_mode(qp)) free(reinterpret_cast<void *>(qp->slots[kQuerySlotIDArray]));
    free(qp->field);
    free(qp->field_ids);
    free(qp->value);
    free(qp->num_list);
    icu_ctx_release(qp->search_ctx);
    if (qp->_free_cache_data && qp->cache_data) qp->_free_cache_data(qp->cache_data);
    free(qp);
}

// Frees the whole tree, pieces included, and accepts null. share_count is not consulted, so the
// caller must be the only owner.
void db_free_query_node(query_node_t tree) {
    db_query_tree_apply_block(
        tree,
        [](query_node_t n) -> intptr_t {
            db_free_qp(n->qp);
            free(n);
            return 0;
        },
        nullptr);
}

// The down block copies each node and the up block links the copies. On failure everything made so
// far is freed and null is returned; the source is never changed.
query_node_t db_clone_query_node(query_node_t tree) {
    if (!tree) return nullptr;
    std::vector<query_node_t> made;
    bool failed = false;
    QueryDownBlock down = [&](query_node_t n) -> intptr_t {
        // The walk cannot be stopped early, so after a failure the remaining nodes are visited
        // without any work.
        if (failed) return 0;
        auto *copy = static_cast<query_node_t>(malloc(sizeof(query_node)));
        if (!copy) {
            failed = true;
            return 0;
        }
        *copy = *n;
        // The struct copy brought along the source's pointers. Clearing them keeps a half-built
        // copy from pointing into the source tree.
        copy->lchild = copy->rchild = nullptr;
        copy->share_count = 0;
        copy->qp = nullptr;
        // Recorded before its piece is cloned, so the node is still released if that step fails.
        made.push_back(copy);
        if (n->qp && !(copy->qp = clone_query_piece(n->qp))) failed = true;
        return reinterpret_cast<intptr_t>(copy);
    };
    QueryUpBlock up = [&](intptr_t self, intptr_t left, intptr_t right) -> intptr_t {
        if (failed || !self) return 0;
        auto *copy = reinterpret_cast<query_node_t>(self);
        copy->lchild = reinterpret_cast<query_node_t>(left);
        copy->rchild = reinterpret_cast<query_node_t>(right);
        return self;
    };
    intptr_t root = db_query_tree_apply_block(tree, down, &up);
    if (failed) {
        // The copies may be linked only in part, so each is freed from the list. Freeing by tree
        // would miss the unlinked ones.
        for (query_node_t n : made) {
            db_free_qp(n->qp);
            free(n);
        }
        return nullptr;
    }
    return reinterpret_cast<query_node_t>(root);
}

// Negates the tree in place without adding a node: a == 1 && b < 2 becomes a != 1 || b >= 2. Since
// AND and OR swap and each leaf takes the opposite operator, the shape stays the same.
void apply_demorgans_law(query_node_t tree) {
    db_query_tree_apply_block(
        tree,
        [](query_node_t n) -> intptr_t {
            switch (n->type) {
                case kQueryNodeAnd:
                    n->type = kQueryNodeOr;
                    break;
                case kQueryNodeOr:
                    n->type = kQueryNodeAnd;
                    break;
                case kQueryNodeTrue:
                    n->type = kQueryNodeFalse;
                    break;
                case kQueryNodeFalse:
                    n->type = kQueryNodeTrue;
                    break;
                case kQueryNodeLeaf:
                    if (n->qp) n->qp->op = query_negate_op(n->qp->op);
                    break;
                default:
                    break;
            }
            return 0;
        },
        nullptr);
}

namespace {

// Turns the node into a constant at the same address. Both subtrees are freed, so the caller must
// not use its child pointers afterwards.
void make_constant(query_node_t n, uint16_t type) {
    db_free_query_node(n->lchild);
    db_free_query_node(n->rchild);
    n->lchild = n->rchild = nullptr;
    n->type = type;
}

// Frees the node and the child it drops; returns the child that takes its place.
query_node_t replace_by(query_node_t n, query_node_t keep, query_node_t drop) {
    db_free_query_node(drop);
    db_free_qp(n->qp);
    // Only the node's own block goes; the kept child is not touched and moves up with its subtree.
    free(n);
    return keep;
}

// A null child is of no type, so the folding code tests for it separately.
bool is_type(query_node_t n, uint16_t type) { return n && n->type == type; }

}  // namespace

// Folds from the bottom up, so a constant can climb several levels in one pass: in OR(AND(x,
// FALSE), y) the AND becomes FALSE and the OR is then replaced by y. The root itself may be
// replaced and freed, so the caller's pointer is updated.
void db_optimize_query_tree(query_node_t *tree) {
    if (!tree || !*tree) return;
    // Children of TRUE and FALSE nodes are dropped in the up block: the walk has already read
    // the child pointers when the down block runs.
    QueryDownBlock down = [](query_node_t n) -> intptr_t { return reinterpret_cast<intptr_t>(n); };
    QueryUpBlock up = [](intptr_t self, intptr_t left, intptr_t right) -> intptr_t {
        auto *n = reinterpret_cast<query_node_t>(self);
        // Folding below may have put another node in a child's place, so the links are set again
        // before anything is decided or freed.
        n->lchild = reinterpret_cast<query_node_t>(left);
        n->rchild = reinterpret_cast<query_node_t>(right);
        query_node_t l = n->lchild, r = n->rchild;
        if (n->type == kQueryNodeTrue || n->type == kQueryNodeFalse) {
            make_constant(n, n->type);
        } else if (n->type == kQueryNodeAnd) {
            // A missing child of an AND counts as FALSE, so one missing or false side settles the
            // result.
            if (!l || !r || is_type(l, kQueryNodeFalse) || is_type(r, kQueryNodeFalse)) {
                make_constant(n, kQueryNodeFalse);
            } else if (is_type(l, kQueryNodeTrue) && is_type(r, kQueryNodeTrue)) {
                // Two true sides are handled first; the branches after this can then keep the side
                // that still has to be evaluated.
                make_constant(n, kQueryNodeTrue);
            } else if (is_type(l, kQueryNodeTrue)) {
                n = replace_by(n, r, l);
            } else if (is_type(r, kQueryNodeTrue)) {
                n = replace_by(n, l, r);
            }
        } else if (n->type == kQueryNodeOr) {
            if (!l && !r) {
                make_constant(n, kQueryNodeFalse);
            } else if (is_type(l, kQueryNodeTrue) || is_type(r, kQueryNodeTrue)) {
                // One true side settles an OR, even if the other child is missing.
                make_constant(n, kQueryNodeTrue);
            } else if (!l || is_type(l, kQueryNodeFalse)) {
                // A missing or false side adds nothing to an OR, so the other child takes the
                // node's place. The case of two missing children was dealt with above.
                n = replace_by(n, r, l);
            } else if (!r || is_type(r, kQueryNodeFalse)) {
                n = replace_by(n, l, r);
            }
        }
        return reinterpret_cast<intptr_t>(n);
    };
    *tree = reinterpret_cast<query_node_t>(db_query_tree_apply_block(*tree, down, &up));
}

namespace {
uint32_t hash_string(const char *s) { return s ? hash_bytes(s, strlen(s)) : 0; }
bool equal_strings(const char *a, const char *b) {
    if (!a || !b) return a == b;
    return strcmp(a, b) == 0;
}
}  // namespace

// Mixes the field with the ids, the value or the first entry of a two-entry list. Operator and
// flags are left out, and the lists {1, 5} and {1, 9} hash alike, so an equal hash still needs
// db_equal_qps.
uint32_t db_hash_qps(const query_piece *qp) {
    if (!qp) return 0;
    uint32_t h = hash_string(qp->field);
    if (qp_id_array_mode(qp)) {
        if (qp->slots[kQuerySlotIDArray] && qp->count > 0)
            h ^= hash_bytes(reinterpret_cast<const void *>(qp->slots[kQuerySlotIDArray]),
                            static_cast<size_t>(qp->count) * 8);
    } else if (qp->value) {
        h ^= hash_string(qp->value);
    } else if (qp->value_list && qp->count == 2) {
        h ^= hash_string(qp->value_list[0]);
    }
    return h;
}

bool db_equal_qps(const query_piece *a, const query_piece *b) {
    if (!a || !b) return a == b;
    if (!equal_strings(a->field, b->field)) return false;
    // kQPWildcard is masked out on both sides, so it alone does not make two pieces different.
    if ((a->flags & ~kQPWildcard) != (b->flags & ~kQPWildcard)) return false;
    if (a->op != b->op) return false;
    if (qp_id_array_mode(a)) {
        if (a->count != b->count) return false;
        // Two empty arrays are equal without looking at the slots. Otherwise the ids are compared
        // as 8-byte values in order, so the same ids in another order are different.
        if (a->count <= 0) return true;
        auto *x = reinterpret_cast<const void *>(a->slots[kQuerySlotIDArray]);
        auto *y = reinterpret_cast<const void *>(b->slots[kQuerySlotIDArray]);
        if (!x || !y) return x == y;
        return memcmp(x, y, static_cast<size_t>(a->count) * 8) == 0;
    }
    if (a->value && b->value) return strcmp(a->value, b->value) == 0;
    if (a->value_list && b->value_list && a->count == 2 && b->count == 2)
        return equal_strings(a->value_list[0], b->value_list[0]) &&
               equal_strings(a->value_list[1], b->value_list[1]);
    // A piece with only a value never equals one with only a list, and lists are compared only
    // when both have two entries.
    return false;
}

// Counts inner nodes and leaves alike; a null tree gives 0.
uint32_t ki::query::query_tree_count(query_node_t tree) {
    uint32_t n = 0;
    db_query_tree_apply_block(
        tree,
        [&n](query_node_t) -> intptr_t {
            ++n;
            return 0;
        },
        nullptr);
    return n;
}
