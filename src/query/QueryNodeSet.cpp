// Shared query-node sets over a counting bag. The bag calls its release callback once per
// occurrence removed, so every shared node keeps the number of its occurrences (share_count)
// and is freed with the last; its children are detached first, being bag members of their own.
// A child is held by every tree that holds its parent, so it never goes before the parent.
#include "query/QueryNodeSet.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_set>
#include <vector>

#include "base/KIHash.h"
#include "base/KILog.h"

namespace {

const TSBagCallBacks kNodeCallbacks = {
    0, ki_lqn_retain, ki_lqn_release, ki_lqn_copy_description, ki_lqn_equals, ki_lqn_hash};

// Masks the negation bit, so a negated AND or OR still counts as having children.
bool inner(const query_node *n) {
    const uint16_t t = n->type & static_cast<uint16_t>(~kQueryNodeNegated);
    return t == kQueryNodeAnd || t == kQueryNodeOr;
}

// Frees the node and its piece but never the children, which are counted in the bag on their own.
// Freeing a whole tree here would pull shared children out from under other trees.
void free_node(query_node_t n) {
    db_free_qp(n->qp);
    std::free(n);
}

// A copy of the node's own fields with its own copy of the piece; no children, not shared.
query_node_t copy_node(const query_node *n) {
    auto *copy = static_cast<query_node_t>(std::malloc(sizeof(query_node)));
    if (!copy) return nullptr;
    *copy = *n;
    // The struct copy also duplicated the pointers and the count. They are cleared before the
    // piece is cloned, so a failed clone leaves only the shell to free and the original keeps its
    // piece.
    copy->lchild = copy->rchild = nullptr;
    copy->share_count = 0;
    copy->qp = nullptr;
    if (n->qp && !(copy->qp = clone_query_piece(n->qp))) {
        std::free(copy);
        return nullptr;
    }
    return copy;
}

}  // namespace

// copy_node starts share_count at 0, so the first addition to the bag brings it to 1.
const void *ki_lqn_retain(TSAllocatorRef, const void *node) {
    ++static_cast<query_node *>(const_cast<void *>(node))->share_count;
    return node;
}

void ki_lqn_release(TSAllocatorRef, const void *node) {
    auto *n = static_cast<query_node *>(const_cast<void *>(node));
    if (--n->share_count > 0) return;
    n->lchild = n->rchild = nullptr;
    free_node(n);
}

TSStringRef ki_lqn_copy_description(const void *node) {
    const auto *n = static_cast<const query_node *>(node);
    // Text beyond 1023 bytes is cut, so a long field or value may hide the child pointers at the
    // end.
    char text[1024];
    const auto hash = static_cast<unsigned long long>(ki_lqn_hash(node));
    if (n->qp)
        std::snprintf(
            text, sizeof text, "node:%p hash:%llx type:%d qp:%p op:%d fn:%s s:%s lc:%p rc:%p", node,
            hash, n->type, static_cast<void *>(n->qp), n->qp->op,
            n->qp->field ? n->qp->field : "(null)", n->qp->value ? n->qp->value : "(null)",
            static_cast<void *>(n->lchild), static_cast<void *>(n->rchild));
    else
        std::snprintf(text, sizeof text, "node:%p hash:%llx type:%d lc:%p rc:%p", node, hash,
                      n->type, static_cast<void *>(n->lchild), static_cast<void *>(n->rchild));
    return TSStringCreateWithCString(nullptr, text, kTSStringEncodingUTF8);
}

// Types are compared with the negation bit included. Children are compared by address, which is
// enough because query_node_unique_retain replaces them with shared nodes before it looks up the
// parent. Order counts: AND(a, b) and AND(b, a) stay two nodes.
Boolean ki_lqn_equals(const void *a, const void *b) {
    const auto *x = static_cast<const query_node *>(a);
    const auto *y = static_cast<const query_node *>(b);
    if (x->type != y->type) return false;
    const uint16_t t = x->type;
    if (t == kQueryNodeTrue || t == kQueryNodeFalse) return true;
    if (inner(x)) return x->lchild == y->lchild && x->rchild == y->rchild;
    if (!x->qp || !y->qp) return false;
    return x->qp == y->qp || db_equal_qps(x->qp, y->qp);
}

// Equal nodes must hash alike, so only the child addresses and the piece's hash go in. The type is
// left out and the sum ignores child order, so true and false collide, as do AND(a, b) and OR(b,
// a); ki_lqn_equals separates them. Children and the hashed part of the piece must not change
// while the node is in the bag.
TSHashCode ki_lqn_hash(const void *node) {
    const auto *n = static_cast<const query_node *>(node);
    const uint64_t sum = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(n->lchild)) +
                         static_cast<uint64_t>(reinterpret_cast<uintptr_t>(n->rchild)) +
                         (n->qp ? db_hash_qps(n->qp) : 0);
    return QVHashQuick64(sum);
}

query_node_unique_set *query_node_unique_set_create(void *) {
    auto *set = new (std::nothrow) query_node_unique_set();
    if (!set) return nullptr;
    TSMutableBagRef bag = TSBagCreateMutable(nullptr, 0, &kNodeCallbacks);
    if (!bag) {
        delete set;
        return nullptr;
    }
    KIMutexLock hold(set->mutex);
    set->nodes = bag;
    return set;
}

query_node_unique_set *query_node_unique_set_retain(query_node_unique_set *set) {
    if (set) set->refcount.fetch_add(1, std::memory_order_relaxed);
    return set;
}

void query_node_unique_set_release(query_node_unique_set *set) {
    // fetch_sub returns the count before the decrement, so 1 marks the last holder.
    if (!set || set->refcount.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    {
        // The inner block drops the lock before delete destroys the mutex.
        KIMutexLock hold(set->mutex);
        TSRelease(set->nodes);
        set->nodes = nullptr;
    }
    delete set;
}

// Hands out the bag without taking a reference; it lives only as long as the set does.
TSMutableBagRef _query_node_unique_set_get_source(query_node_unique_set *set)
    NO_THREAD_SAFETY_ANALYSIS {
    return set ? set->nodes : nullptr;
}

// For example "abc*" costs 50 - 4 = 46, "*abc" 95 and "abc" -3. A lone "*" both begins and ends
// with the star and costs 99.
int32_t assess_ci_cost(const query_piece *qp) {
    if (!qp || !qp->value) return 0;
    const auto len = static_cast<int32_t>(std::strlen(qp->value));
    if (len == 0) return 0;
    const bool lead = qp->value[0] == '*';
    const bool trail = qp->value[len - 1] == '*';
    if (lead && trail) return 99;
    if (lead) return 99 - len;
    if (trail) return 50 - len;
    return -len;
}

// A text-content leaf is scaled by 100, so "abc*" gives 4600 and "abc" gives -300. Other fields
// get 9 with a star at either end and 5 without; an empty value gets 5, the length test keeping
// value[len - 1] in bounds.
void _assessNodeCost(query_node_t node) {
    if (!node || node->type != kQueryNodeLeaf || !node->qp) return;
    query_piece *qp = node->qp;
    if (qp->field && std::strcmp(qp->field, "kQVItemTextContent") == 0) {
        qp->cost = 100 * assess_ci_cost(qp);
        return;
    }
    if (!qp->value) {
        qp->cost = 0;
        return;
    }
    const size_t len = std::strlen(qp->value);
    qp->cost = (len && (qp->value[0] == '*' || qp->value[len - 1] == '*')) ? 9 : 5;
}

// Rebuilds the tree in one walk: the down block turns each leaf or constant into its shared node
// and each AND/OR into a private copy, and the up block joins the copy to its shared children and
// then looks for an equal node. Every occurrence is added, so "a && a" counts the leaf twice.
query_node_t query_node_unique_retain(query_node_unique_set *set, query_node_t tree) {
    if (!set || !tree) return nullptr;
    KIMutexLock hold(set->mutex);
    TSMutableBagRef bag = set->nodes;        // the walk's blocks run under the lock taken here
    std::vector<query_node_t> added;         // one entry per addition to the bag
    std::unordered_set<query_node_t> loose;  // AND/OR copies not in the bag yet
    bool failed = false;
    auto add = [&](query_node_t n) {
        TSBagAddValue(bag, n);
        added.push_back(n);
    };
    QueryDownBlock down = [&](query_node_t n) -> intptr_t {
        if (failed) return 0;
        if (inner(n)) {
            query_node_t copy = copy_node(n);
            if (!copy) {
                failed = true;
                return 0;
            }
            // The copy cannot be looked up yet, since its hash and equality depend on children
            // that are not known. Until then this set is its only owner on failure.
            loose.insert(copy);
            return reinterpret_cast<intptr_t>(copy);
        }
        if (const void *found = TSBagGetValue(bag, n)) {
            auto *shared = static_cast<query_node_t>(const_cast<void *>(found));
            add(shared);
            _assessNodeCost(shared);
            shared->cost /= 2;
            return reinterpret_cast<intptr_t>(shared);
        }
        query_node_t copy = copy_node(n);
        if (!copy) {
            failed = true;
            return 0;
        }
        add(copy);
        _assessNodeCost(copy);
        return reinterpret_cast<intptr_t>(copy);
    };
    QueryUpBlock up = [&](intptr_t self, intptr_t left, intptr_t right) -> intptr_t {
        if (failed || !self || !left || !right) {
            failed = true;
            return 0;
        }
        auto *copy = reinterpret_cast<query_node_t>(self);
        copy->lchild = reinterpret_cast<query_node_t>(left);
        copy->rchild = reinterpret_cast<query_node_t>(right);
        loose.erase(copy);
        query_node_t node = copy;
        // Only the duplicate is freed. Its children keep the occurrences added in this walk, which
        // query_node_unique_release later takes back one by one.
        if (const void *found = TSBagGetValue(bag, copy)) {
            free_node(copy);
            node = static_cast<query_node_t>(const_cast<void *>(found));
        }
        node->cost = node->lchild->cost + node->rchild->cost;
        add(node);
        return reinterpret_cast<intptr_t>(node);
    };
    auto root = reinterpret_cast<query_node_t>(db_query_tree_apply_block(tree, down, &up));
    if (!failed) return root;
    // Undo this walk's additions; nodes it made go with their last occurrence.
    for (query_node_t n : loose) free_node(n);
    // Backwards, because a parent was added after its children and so loses its occurrence first.
    for (auto it = added.rbegin(); it != added.rend(); ++it) TSBagRemoveValue(bag, *it);
    return nullptr;
}

// Removes one occurrence per visited node, mirroring the additions of retain; nodes that other
// trees still hold survive.
void query_node_unique_release(query_node_unique_set *set, query_node_t tree) {
    if (!set || !tree) return;
    KIMutexLock hold(set->mutex);
    TSMutableBagRef bag = set->nodes;
    db_query_tree_apply_block(
        tree,
        [bag](query_node_t n) -> intptr_t {
            TSBagRemoveValue(bag, n);
            return 0;
        },
        nullptr);
}

bool query_node_unique_eval(query_node_unique_set *set, datastore_info *store, db_lazy_obj *obj,
                            query_node_t tree, const char **languages, void *context,
                            bool first_match) {
    if (!set) return false;
    KIMutexLock hold(set->mutex);
    return db_eval_obj(store, obj, tree, languages, context, first_match);
}
