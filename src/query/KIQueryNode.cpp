// Query nodes: translation from core trees, source assignment, costs, the file-system
// alternatives, the (primary, secondary) pairs and compilation back into core trees. Range bounds
// are inclusive everywhere (as the evaluator's range compare has them): an in-range leaf split
// for the file system is ">=" low AND "<=" high, a not-in-range leaf "<" low OR ">" high.
#include "query/KIQueryNode.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/KILog.h"
#include "query/QueryCannedFields.h"
#include "query/QueryDecorate.h"

namespace {

// Masks off the negation bit, so a node's type can be compared with the plain leaf, true, false,
// AND and OR codes whether or not the node is negated.
constexpr uint16_t kTypeMask = static_cast<uint16_t>(~kQueryNodeNegated);

// calloc leaves the flags, source, cost, child list and count at zero, which append_child needs:
// its first realloc then starts from a null list.
ki_querynode new_node(uint32_t kind) {
    auto *n = static_cast<ki_querynode>(calloc(1, sizeof(__ki_querynode)));
    KI_ASSERT(n, "querynode alloc");
    n->kind = kind;
    return n;
}

bool nary(const __ki_querynode *n) { return n->kind == QN_OR || n->kind == QN_AND; }

// Takes ownership of child and grows the list by one slot. The parent's source, flags and cost are
// not touched here, so a caller that builds a node from finished children calls combine
// afterwards.
void append_child(ki_querynode parent, ki_querynode child) {
    int64_t c = parent->node.mnode.nodeCount;
    auto *nodes = static_cast<ki_querynode *>(
        realloc(parent->node.mnode.nodes, static_cast<size_t>(c + 1) * sizeof(ki_querynode)));
    KI_ASSERT(nodes, "querynode alloc");
    nodes[c] = child;
    parent->node.mnode.nodes = nodes;
    parent->node.mnode.nodeCount = c + 1;
}

ki_querynode make_nary(uint32_t kind, std::vector<ki_querynode> children) {
    ki_querynode n = new_node(kind);
    for (ki_querynode c : children) append_child(n, c);
    return n;
}

// Frees an n-ary node's shell (not its children).
void free_shell(ki_querynode n) {
    free(n->node.mnode.nodes);
    free(n);
}

// Sources, flags and cost of a node made here from children that already carry theirs.
void combine(ki_querynode n) {
    // Everything is recomputed from scratch, which makes the call repeatable after further
    // children are appended. The children must already carry their source and cost, since this
    // does not descend below them.
    n->source = 0;
    n->invisible = n->needsFS = 0;
    if (n->kind == QN_NOT) {
        ki_querynode c = n->node.child;
        n->source = c->source;
        n->invisible = c->invisible;
        n->needsFS = c->needsFS;
        n->cost = c->cost;
        return;
    }
    // An OR costs the sum of its children and an AND as much as its cheapest child: costs 5, 3 and
    // 9 give 17 for OR and 3 for AND. The sum runs in 64 bits and is clamped, so large costs
    // cannot wrap to a negative number.
    int64_t sum = 0;
    int32_t min = INT32_MAX;
    for (int64_t i = 0; i < n->node.mnode.nodeCount; ++i) {
        ki_querynode c = n->node.mnode.nodes[i];
        n->source |= c->source;
        n->invisible |= c->invisible;
        n->needsFS |= c->needsFS;
        sum += c->cost;
        min = std::min(min, c->cost);
    }
    n->cost = n->kind == QN_OR ? static_cast<int32_t>(std::min<int64_t>(sum, INT32_MAX)) : min;
}

// An OR (or AND) of a and b, taking both; a child of the same kind lends its list.
ki_querynode merge(uint32_t kind, ki_querynode a, ki_querynode b) {
    // Flattens one level on either side: merging AND(x, y) with z under AND gives AND(x, y, z)
    // rather than a nested pair. When a already has the wanted kind it is extended in place, so
    // the result may be the same pointer as a. Neither argument may be used by the caller
    // afterwards.
    ki_querynode n;
    if (a->kind == kind) {
        n = a;
    } else {
        n = new_node(kind);
        append_child(n, a);
    }
    if (b->kind == kind) {
        for (int64_t i = 0; i < b->node.mnode.nodeCount; ++i)
            append_child(n, b->node.mnode.nodes[i]);
        // The children of b now belong to n, so just the list and the node itself are freed. A
        // full release here would destroy nodes that n still points to.
        free_shell(b);
    } else {
        append_child(n, b);
    }
    combine(n);
    return n;
}

// Takes ownership of c. A null stays null, so an absent filter does not turn into a NOT over
// nothing.
ki_querynode wrap_not(ki_querynode c) {
    if (!c) return nullptr;
    ki_querynode n = new_node(QN_NOT);
    n->node.child = c;
    combine(n);
    return n;
}

// Null for a node that is not a factor and for a factor without a query piece, such as the
// match-all node from ki_querynode_all. Callers test the result before reading it.
query_piece *factor_piece(const __ki_querynode *n) {
    if (n->kind != QN_FACTOR || !n->node.factor) return nullptr;
    return n->node.factor->qp;
}

bool field_is(const query_piece *qp, const char *name) {
    return qp && qp->field && strcmp(qp->field, name) == 0;
}

bool has_prefix(const char *s, const char *prefix) {
    return s && strncmp(s, prefix, strlen(prefix)) == 0;
}

}  // namespace

// Recursively turns the binary core tree into n-ary nodes and leaves the input tree as it was.
// Sources and costs are not known yet; ki_querynode_assign_sources and ki_querynode_calculate_cost
// fill them in later.
ki_querynode translateSDBQuery(query_node_t t) {
    if (!t) return nullptr;
    const uint16_t base = t->type & kTypeMask;
    if (base == kQueryNodeLeaf || base == kQueryNodeTrue || base == kQueryNodeFalse) {
        ki_querynode n = new_node(QN_FACTOR);
        // The copy on the stack shares its pointers with t and owns nothing. It exists so that the
        // child links can be cleared for cloning without altering the caller's node, and it must
        // not be freed.
        query_node leaf = *t;  // the leaf alone, without children
        leaf.lchild = leaf.rchild = nullptr;
        n->node.factor = db_clone_query_node(&leaf);
        KI_ASSERT(n->node.factor, "querynode alloc");
        return n;
    }
    KI_ASSERT(base == kQueryNodeAnd || base == kQueryNodeOr, "Unexpected node type %x", t->type);
    const uint32_t kind = base == kQueryNodeOr ? QN_OR : QN_AND;
    ki_querynode l = translateSDBQuery(t->lchild);
    ki_querynode r = translateSDBQuery(t->rchild);
    KI_ASSERT(l && r, "sinode->node.mnode.nodeCount>=2");
    // Nested runs of the same operator collapse here: (a && b) && c becomes one AND with three
    // children. A negated inner AND has already come back as a NOT node, so its children are not
    // pulled out into the outer list, which would change the meaning.
    ki_querynode n = merge(kind, l, r);
    KI_ASSERT(n->node.mnode.nodeCount >= 2, "sinode->node.mnode.nodeCount>=2");
    // A negated AND/OR (the parser's "!(...)" over a subtree, exclusions) becomes a NOT node.
    return (t->type & kQueryNodeNegated) ? wrap_not(n) : n;
}

// OR of two nodes, taking ownership of both. Null counts as absent, so the other argument comes
// back unchanged. Unlike merge, this always builds a new two-child node when both are present and
// does not flatten children that are ORs themselves.
ki_querynode ki_querynode_add(ki_querynode a, ki_querynode b) {
    if (!b) return a;
    if (!a) return b;
    ki_querynode n = new_node(QN_OR);
    append_child(n, a);
    append_child(n, b);
    combine(n);
    return n;
}

// The AND counterpart of ki_querynode_add, with the same ownership and null handling. A null
// filter therefore means no further restriction, not an empty result.
ki_querynode ki_querynode_join(ki_querynode a, ki_querynode b) {
    if (!b) return a;
    if (!a) return b;
    ki_querynode n = new_node(QN_AND);
    append_child(n, a);
    append_child(n, b);
    combine(n);
    return n;
}

// Builds a match-all factor. It has no query piece, its cost is zero from calloc, and its source
// is set to the store directly, the same value that ki_querynode_assign_sources gives a factor
// without a piece.
ki_querynode ki_querynode_all() {
    ki_querynode n = new_node(QN_FACTOR);
    auto *t = static_cast<query_node_t>(calloc(1, sizeof(query_node)));
    KI_ASSERT(t, "querynode alloc");
    t->type = kQueryNodeTrue;
    n->node.factor = t;
    n->source = kQNSourceStore;
    return n;
}

// Makes a deep copy and counts no references. Changes to the result do not reach the original, and
// each retained node needs its own release.
ki_querynode kiquerynode_retain(ki_querynode node) { return cloneQueryNode(node, nullptr); }

// Frees the whole subtree, including the core leaf held by a factor. Null is accepted, so optional
// filters and secondaries can be passed without a test.
void kiquerynode_release(ki_querynode node) {
    if (!node) return;
    switch (node->kind) {
        case QN_OR:
        case QN_AND:
            for (int64_t i = 0; i < node->node.mnode.nodeCount; ++i)
                kiquerynode_release(node->node.mnode.nodes[i]);
            free(node->node.mnode.nodes);
            break;
        case QN_NOT:
            kiquerynode_release(node->node.child);
            break;
        case QN_FACTOR:
            db_free_query_node(node->node.factor);
            break;
        default:
            break;
    }
    free(node);
}

// Deep copy, optionally leaving out one child. skip is matched by pointer among the direct
// children of an AND or OR; deeper levels are copied whole. It has no effect on a NOT or a factor.
ki_querynode cloneQueryNode(ki_querynode node, ki_querynode skip) {
    if (!node) return nullptr;
    KI_ASSERT(node->kind <= QN_FACTOR, "kind<=QN_FACTOR");
    if (nary(node)) {
        std::vector<ki_querynode> kids;
        for (int64_t i = 0; i < node->node.mnode.nodeCount; ++i)
            if (node->node.mnode.nodes[i] != skip)
                kids.push_back(cloneQueryNode(node->node.mnode.nodes[i], nullptr));
        // With a single child left the AND or OR is dropped: copying AND(a, b) without a yields a
        // copy of b, not AND(b). Callers that skip a child must therefore not assume that the
        // result is still n-ary.
        if (kids.size() == 1) {
            // The child now stands for the whole node, so it takes over the parent's needsFS. Its
            // source, cost and other flags remain its own.
            kids[0]->needsFS = node->needsFS;
            return kids[0];
        }
        ki_querynode n = new_node(node->kind);
        n->source = node->source;
        n->cost = node->cost;
        n->split = node->split;
        n->invisible = node->invisible;
        n->cheapestIsFS = node->cheapestIsFS;
        n->needsFS = node->needsFS;
        for (ki_querynode k : kids) append_child(n, k);
        if (skip) {
            // Without the skipped child the union of sources may be smaller.
            n->source = 0;
            for (ki_querynode k : kids) n->source |= k->source;
        }
        return n;
    }
    ki_querynode n = new_node(node->kind);
    n->source = node->source;
    n->cost = node->cost;
    n->split = node->split;
    n->invisible = node->invisible;
    n->cheapestIsFS = node->cheapestIsFS;
    n->needsFS = node->needsFS;
    if (node->kind == QN_NOT) {
        n->node.child = cloneQueryNode(node->node.child, nullptr);
    } else {
        n->node.factor = db_clone_query_node(node->node.factor);
        KI_ASSERT(n->node.factor || !node->node.factor, "querynode alloc");
    }
    return n;
}

// ---- Sources and costs ------------------------------------------------------------------------

namespace {

// Maps a three-bit source mask to a bucket. Masks 0 to 4 keep their own number, while 5, 6 and 7,
// which are bit 4 combined with something else, share bucket 7.
constexpr uint32_t kGroupOf[8] = {0, 1, 2, 3, 4, 7, 7, 7};

// True when the leaf selects invisible items: != "0" and == "1" do, == "0" and != "1" do not. A
// missing value or the bare wildcard "*" states no wish and gives false.
bool asks_for_invisible(const query_piece *qp) {
    if (!field_is(qp, "kQVItemFSInvisible") || !qp->value || strcmp(qp->value, "*") == 0)
        return false;
    return (qp->op == kQueryOpNotEqual) == (strcmp(qp->value, "0") == 0);
}

}  // namespace

// Works bottom-up: a factor gets its source from its piece's flags, a NOT copies its child, and an
// AND or OR takes the union. It may also regroup the children of n and replace n's content in
// place, so pointers to child lists taken before the call are stale afterwards.
uint32_t ki_querynode_assign_sources(ki_querynode n) {
    switch (n->kind) {
        case QN_FACTOR: {
            const query_piece *qp = factor_piece(n);
            // The content and object-path flags are tested before the file-system flag, so a leaf
            // carrying both kinds goes to the index.
            if (qp && (qp->flags & (kQPContentText | kQPOIDPath | kQPOIDPathFlat))) {
                n->source = kQNSourceIndex;
            } else if (qp && (qp->flags & kQPFileSystem)) {
                n->source = kQNSourceFS;
                if (asks_for_invisible(qp)) n->invisible = n->needsFS = 1;
            } else {
                n->source = kQNSourceStore;
            }
            return n->source;
        }
        case QN_NOT: {
            uint32_t s = ki_querynode_assign_sources(n->node.child);
            KI_ASSERT(s != kQNSourceNone, "source!=NONE");
            n->source = s;
            n->invisible = n->node.child->invisible;
            n->needsFS = n->node.child->needsFS;
            return s;
        }
        case QN_OR:
        case QN_AND:
            break;
        default:
            KI_ASSERT(false, "kind<=QN_FACTOR");
    }
    n->split = 0;
    uint32_t all = 0;
    // Counts the children per source bucket. A child without a source has been ruled out by the
    // assertion in the loop, so bucket 0 stays empty.
    int64_t perGroup[8] = {};
    for (int64_t i = 0; i < n->node.mnode.nodeCount; ++i) {
        ki_querynode c = n->node.mnode.nodes[i];
        uint32_t s = ki_querynode_assign_sources(c);
        KI_ASSERT(s != kQNSourceNone, "s!=NONE");
        ++perGroup[kGroupOf[s & 7]];
        all |= s;
        n->invisible |= c->invisible;
    }
    n->source = all;
    const uint32_t g = kGroupOf[all & 7];
    // The children come from more than one source. Those in the same bucket are gathered under a
    // sub-node of the parent's kind: an AND over sources 1, 4 and 4 becomes AND(x, AND(y, z)),
    // which lets each source's share be handled as one unit. Buckets are emitted in the fixed
    // order 1, 2, 3, 4, 7.
    if (g == 3 || g == 7) {
        std::vector<ki_querynode> subs;
        int64_t placed = 0;
        for (uint32_t group : {1u, 2u, 3u, 4u, 7u}) {
            std::vector<ki_querynode> members;
            for (int64_t i = 0; i < n->node.mnode.nodeCount; ++i)
                if (kGroupOf[n->node.mnode.nodes[i]->source & 7] == group)
                    members.push_back(n->node.mnode.nodes[i]);
            if (members.empty()) continue;
            placed += static_cast<int64_t>(members.size());
            ki_querynode sub = members[0];
            if (members.size() > 1) {
                // make_nary leaves the new shell without source or flags, so these are filled in
                // by hand from the members and the parent. Its cost stays zero until
                // ki_querynode_calculate_cost runs.
                sub = make_nary(n->kind, members);
                for (ki_querynode m : members) {
                    sub->source |= m->source;
                    sub->invisible |= m->invisible;
                }
                sub->cheapestIsFS = n->cheapestIsFS;
                sub->needsFS = n->needsFS;
            }
            // These two buckets contain file-system work. Under an OR this marks the parent as
            // split, which later makes alternatives cut it into separate searches. Under an AND,
            // needing the file system spreads from the group to the parent.
            if (group == 4 || group == 7) {
                if (n->kind == QN_OR) n->split = 1;
                n->invisible |= sub->invisible;
                if (n->kind == QN_AND && sub->needsFS) n->needsFS = 1;
            }
            subs.push_back(sub);
        }
        // Each child must land in exactly one group. The old list is freed next, so a child that
        // was missed would be lost together with its condition.
        KI_ASSERT(placed == n->node.mnode.nodeCount, "count==scount");
        // Just the pointer array goes; the children live on in subs. The fields are reset so that
        // append_child can rebuild the list from empty.
        free(n->node.mnode.nodes);
        n->node.mnode.nodes = nullptr;
        n->node.mnode.nodeCount = 0;
        if (subs.size() == 1 && nary(subs[0]) && subs[0] != nullptr) {
            // The one sub-node takes the parent's place.
            ki_querynode only = subs[0];
            // The copy from the sub-node overwrites the parent's split flag, so the flag is saved
            // first and merged back in.
            uint8_t split = n->split;
            *n = *only;
            n->split |= split;
            // The child list now belongs to n through the struct copy, so the emptied node is
            // freed without releasing its children.
            free(only);
        } else {
            for (ki_querynode s : subs) append_child(n, s);
        }
    } else {
        // Here the union is a single bare source, so the children share one mask and need no
        // grouping. What remains is to pass needsFS up through an AND and to mark nodes made of
        // file-system children as split.
        bool fsGroups = perGroup[4] || perGroup[7];
        if (n->kind == QN_AND) {
            for (int64_t i = 0; i < n->node.mnode.nodeCount; ++i)
                n->needsFS |= n->node.mnode.nodes[i]->needsFS;
            if (fsGroups && !perGroup[1] && !perGroup[2] && !perGroup[3]) n->split = 1;
        } else if (fsGroups) {
            n->split = 1;
        }
    }
    return n->source;
}

// Run this after ki_querynode_assign_sources, because it reads the children's source to set
// cheapestIsFS and has to price the sub-nodes made there.
int32_t ki_querynode_calculate_cost(ki_querynode n) {
    switch (n->kind) {
        case QN_FACTOR: {
            const query_piece *qp = factor_piece(n);
            n->cost = qp ? qp->cost : 0;
            return n->cost;
        }
        case QN_NOT:
            n->cost = ki_querynode_calculate_cost(n->node.child);
            return n->cost;
        default:
            break;
    }
    int64_t sum = 0;
    int32_t min = INT32_MAX;
    for (int64_t i = 0; i < n->node.mnode.nodeCount; ++i) {
        ki_querynode c = n->node.mnode.nodes[i];
        int32_t cost = ki_querynode_calculate_cost(c);
        sum += cost;
        if (n->kind == QN_AND) {
            // The strict comparison keeps the first child among equals, so cheapestIsFS describes
            // the same child that the stable sort below puts in front.
            if (cost < min) {
                min = cost;
                n->cheapestIsFS = c->cheapestIsFS || c->source == kQNSourceFS;
            }
            n->needsFS |= c->needsFS;
        }
    }
    n->cost = n->kind == QN_OR ? static_cast<int32_t>(std::min<int64_t>(sum, INT32_MAX)) : min;
    // Sorting by ascending cost puts the cheapest child first, where alternatives starts its
    // choice. Costs 5, 3, 9 end up as 3, 5, 9, and equal costs keep their order, so the result is
    // repeatable.
    std::stable_sort(n->node.mnode.nodes, n->node.mnode.nodes + n->node.mnode.nodeCount,
                     [](ki_querynode a, ki_querynode b) { return a->cost < b->cost; });
    return n->cost;
}

// ---- Ordering and catalog support --------------------------------------------------------------

namespace {

int sign_of(int64_t v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

int compare_strings(const char *a, const char *b) {
    if (!a || !b) return sign_of((a != nullptr) - (b != nullptr));
    return sign_of(strcmp(a, b));
}

}  // namespace

// Gives a repeatable order over query trees, with null first. The source is compared before
// anything else, which rewriteForSources relies on to bring file-system pairs next to each other
// after sorting. Cost takes no part. A result of 0 is used there as "the same condition".
int kiquerynode_compare(ki_querynode a, ki_querynode b) {
    if (a == b) return 0;
    if (!a || !b) return a ? 1 : -1;
    if (a->source != b->source) return sign_of(static_cast<int64_t>(a->source) - b->source);
    if (a->kind != b->kind) return sign_of(static_cast<int64_t>(a->kind) - b->kind);
    if (a->kind == QN_NOT) return kiquerynode_compare(a->node.child, b->node.child);
    if (nary(a)) {
        if (a->node.mnode.nodeCount != b->node.mnode.nodeCount)
            return sign_of(a->node.mnode.nodeCount - b->node.mnode.nodeCount);
        // Children are compared by position, so AND(a, b) and AND(b, a) count as different even
        // though they match the same items.
        for (int64_t i = 0; i < a->node.mnode.nodeCount; ++i)
            if (int c = kiquerynode_compare(a->node.mnode.nodes[i], b->node.mnode.nodes[i]))
                return c;
        return 0;
    }
    query_node_t x = a->node.factor, y = b->node.factor;
    if (x->type != y->type) return sign_of(static_cast<int64_t>(x->type) - y->type);
    if (x->tag != y->tag) return sign_of(static_cast<int64_t>(x->tag) - y->tag);
    const query_piece *p = x->qp, *q = y->qp;
    if (!p || !q) return sign_of((p != nullptr) - (q != nullptr));
    if (p->op != q->op) return sign_of(static_cast<int64_t>(p->op) - q->op);
    if (p->count != q->count) return sign_of(static_cast<int64_t>(p->count) - q->count);
    if (int c = compare_strings(p->field, q->field)) return c;
    // A range leaf keeps its bounds in value_list, so the lists are compared instead of the single
    // value.
    if (p->op == kQueryOpInRange || p->op == kQueryOpNotInRange) {
        if (p->value_list && q->value_list)
            for (int32_t i = 0; i < p->count; ++i)
                if (int c = compare_strings(p->value_list[i], q->value_list[i])) return c;
        return 0;
    }
    return compare_strings(p->value, q->value);
}

// Tells whether the node offers a file-system attribute that a catalog search can use. hidden is
// an output that is set to true and never cleared here, so the caller must start it at false.
bool catSearchSupportsOneAttribute(ki_querynode node, bool *hidden) {
    switch (node->kind) {
        case QN_FACTOR: {
            const query_piece *qp = factor_piece(node);
            if (!qp || !(qp->flags & kQPFileSystem)) return false;
            if (field_is(qp, "kQVItemFSInvisible")) {
                *hidden = true;
                return false;
            }
            if (field_is(qp, "kQVItemFSName")) {
                // An exact match on a name with a leading dot, such as ".profile", asks for a
                // hidden item. A word match or another operator on the name does not set the flag.
                if (qp->op == kQueryOpEqual && !(qp->flags & kQPWord) && qp->value &&
                    qp->value[0] == '.')
                    *hidden = true;
                return false;
            }
            for (const char *f : {"_kQVItemFSContentType", "_kQVItemFSContentTypeTree",
                                  "_kQVItemFSDisplayKind", "_kQVItemFSGroupId"})
                if (field_is(qp, f)) return false;
            return true;
        }
        case QN_AND:
            // The first usable child is enough for an AND, since the other conditions just narrow
            // its results. Because hidden is sticky, a child that sets it also rules out the
            // children after it.
            for (int64_t i = 0; i < node->node.mnode.nodeCount; ++i)
                if (catSearchSupportsOneAttribute(node->node.mnode.nodes[i], hidden) && !*hidden)
                    return true;
            return false;
        case QN_OR:
            // An OR never counts as supported, yet its children are still visited so that a hidden
            // condition among them reaches the caller.
            for (int64_t i = 0; i < node->node.mnode.nodeCount; ++i)
                (void)catSearchSupportsOneAttribute(node->node.mnode.nodes[i], hidden);
            return false;
        default:
            return false;
    }
}

// ---- File-system alternatives and pairs --------------------------------------------------------

namespace {

struct Alt {
    ki_querynode search;
    ki_querynode filter;
};

// Breaks a node into search and filter pairs whose results are to be united. AND(OR(x, y), z) with
// the OR picked as the search gives {x, z} and {y, z}. Each pair owns its own copies, and n is
// left unchanged. A null filter means that the search alone decides. Source, flags and cost must
// already be assigned.
void alternatives(ki_querynode n, std::vector<Alt> &out) {
    // A node is cut when it touches the file system or invisible items and is also split,
    // invisible, or an OR containing file-system work. Anything else is passed on whole as a
    // single search, as is a factor, which has nothing to cut.
    const bool cut = ((n->source & kQNSourceFS) || n->invisible) &&
                     (n->split || n->invisible || (n->kind == QN_OR && (n->source & kQNSourceFS)));
    if (!cut || n->kind == QN_FACTOR) {
        out.push_back({kiquerynode_retain(n), nullptr});
        return;
    }
    if (n->kind == QN_OR) {
        for (int64_t i = 0; i < n->node.mnode.nodeCount; ++i)
            alternatives(n->node.mnode.nodes[i], out);
        return;
    }
    if (n->kind == QN_NOT) {
        std::vector<Alt> sub;
        alternatives(n->node.child, sub);
        for (Alt &a : sub) out.push_back({wrap_not(a.search), wrap_not(a.filter)});
        return;
    }
    // Chooses which AND child drives the search. An invisible child takes over whatever its cost;
    // otherwise a later child must be strictly cheaper. After the cost sort this means the first
    // child unless an invisible one follows.
    int64_t chosen = 0;
    for (int64_t i = 1; i < n->node.mnode.nodeCount; ++i) {
        ki_querynode c = n->node.mnode.nodes[i];
        if (c->invisible || c->cost < n->node.mnode.nodes[chosen]->cost) chosen = i;
    }
    ki_querynode pick = n->node.mnode.nodes[chosen];
    std::vector<Alt> sub;
    alternatives(pick, sub);
    for (Alt &a : sub) {
        // A fresh copy of the remaining conditions is made for each alternative, because the pairs
        // are released independently.
        ki_querynode rest = cloneQueryNode(n, pick);
        if (a.filter) {
            // If several conditions remain, the filter joins that list and combine refreshes the
            // totals. If the copy shrank to a single child, a new AND has to be built around the
            // two.
            if (nary(rest) && rest->kind == QN_AND) {
                append_child(rest, a.filter);
                combine(rest);
            } else {
                rest = ki_querynode_join(rest, a.filter);
            }
        }
        out.push_back({a.search, rest});
    }
}

// True as soon as the index or the store takes part, even when the file system is also in the
// mask. fs_only below is the strict test, so a mixed node passes this one and fails that one.
bool index_or_store(const __ki_querynode *n) {
    return n && (n->source & (kQNSourceIndex | kQNSourceStore));
}
bool fs_only(const __ki_querynode *n) { return n && n->source == kQNSourceFS; }

// Consumes both arguments. The callers pass file-system-only primaries, and the result must keep
// passing fs_only so that the next pair can be folded into it.
ki_querynode fs_or(ki_querynode a, ki_querynode b) {
    ki_querynode n = merge(QN_OR, a, b);
    n->source = kQNSourceFS;
    return n;
}

// Folds pair e into pair l (both file-system-only primaries); e is emptied.
void fold_into(ki_querynode_pair &e, ki_querynode_pair &l) {
    ki_querynode s;
    // The combined primary finds everything that either search finds, so the secondary must
    // restore which condition belongs to which search. Without any secondary the union is already
    // exact. Folding (A, S) with a bare B gives primary A or B and secondary (A and S) or B;
    // keeping just S would drop items matched by B alone.
    if (!e.secondary && !l.secondary) {
        s = nullptr;
    } else if (!e.secondary) {
        s = ki_querynode_add(ki_querynode_join(kiquerynode_retain(l.primary), l.secondary),
                             kiquerynode_retain(e.primary));
    } else if (!l.secondary) {
        s = ki_querynode_add(ki_querynode_join(kiquerynode_retain(e.primary), e.secondary),
                             kiquerynode_retain(l.primary));
    } else if (kiquerynode_compare(e.secondary, l.secondary) != 0) {
        s = ki_querynode_add(ki_querynode_join(kiquerynode_retain(l.primary), l.secondary),
                             ki_querynode_join(kiquerynode_retain(e.primary), e.secondary));
    } else {
        // Equal secondaries factor out: (A and S) or (B and S) is (A or B) and S. One copy of S is
        // enough and the other is released.
        kiquerynode_release(e.secondary);
        s = l.secondary;
    }
    // The primaries are consumed last, since the secondaries above are built from copies of them.
    l.primary = fs_or(e.primary, l.primary);
    l.secondary = s;
    e = {nullptr, nullptr};
}

}  // namespace

// Returns the number of alternatives and two parallel arrays, in which entry i of each belongs
// together. A null filter means nothing is left to check. Both arrays have one extra null slot at
// the end, and the caller takes over the arrays and their nodes. Source, flags and cost must be
// set on node beforehand.
int64_t rewriteForFSSearching(ki_querynode node, ki_querynode **filters, ki_querynode **searches) {
    std::vector<Alt> alts;
    alternatives(node, alts);
    *filters = static_cast<ki_querynode *>(calloc(alts.size() + 1, sizeof(ki_querynode)));
    *searches = static_cast<ki_querynode *>(calloc(alts.size() + 1, sizeof(ki_querynode)));
    KI_ASSERT(*filters && *searches, "querynode alloc");
    for (size_t i = 0; i < alts.size(); ++i) {
        (*filters)[i] = alts[i].filter;
        (*searches)[i] = alts[i].search;
    }
    return static_cast<int64_t>(alts.size());
}

// Produces the (primary, secondary) pairs whose united results answer the query. The pairs are
// cut, sorted, merged where the primaries agree, and folded together where separate file-system
// searches are not wanted. The caller frees the array with ki_querynode_pairs_free; a null node
// gives 0 and a null array.
int64_t rewriteForSources(ki_querynode node, ki_querynode_pair **out, bool hasScopes) {
    *out = nullptr;
    if (!node) return 0;
    // Assigning sources regroups children and the cost pass reorders them, so both run on a
    // private copy and the caller's tree stays as it is.
    ki_querynode work = kiquerynode_retain(node);
    KI_ASSERT(ki_querynode_assign_sources(work) != kQNSourceNone, "s!=NONE");
    ki_querynode_calculate_cost(work);
    std::vector<Alt> alts;
    alternatives(work, alts);
    kiquerynode_release(work);

    std::vector<ki_querynode_pair> pairs;
    for (Alt &a : alts) {
        ki_querynode p = a.search, s = a.filter;
        // When both halves can be answered by the index or the store and the filter does not need
        // the file system, one joined query replaces the search and its follow-up check.
        if (p && s && index_or_store(p) && index_or_store(s) && !s->needsFS) {
            p = ki_querynode_join(p, s);
            s = nullptr;
        }
        // Lets the index or store side lead when the search itself does not insist on the file
        // system; the file-system condition then becomes the check on its results.
        if (p && s && !index_or_store(p) && index_or_store(s) && !p->needsFS) std::swap(p, s);
        if (!p) {
            kiquerynode_release(s);
            continue;
        }
        pairs.push_back({p, s});
    }
    // Puts equal primaries side by side, so that the neighbour comparison below is enough to find
    // them.
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const ki_querynode_pair &a, const ki_querynode_pair &b) {
                         return kiquerynode_compare(a.primary, b.primary) < 0;
                     });
    // Equal file-system primaries are merged forward into the later pair, so a run of three ends
    // up in the last one. Emptied pairs have a null primary, fail fs_only and are erased after the
    // loop.
    for (size_t i = 0; i + 1 < pairs.size(); ++i) {
        ki_querynode_pair &e = pairs[i], &l = pairs[i + 1];
        if (!fs_only(e.primary) || !fs_only(l.primary) ||
            kiquerynode_compare(e.primary, l.primary) != 0)
            continue;
        // The primary P is shared, so (P and S) or (P and T) becomes P with secondary S or T. If
        // the two secondaries are equal, one is kept as it is.
        if (e.secondary && l.secondary) {
            if (kiquerynode_compare(e.secondary, l.secondary) != 0)
                l.secondary = ki_querynode_add(e.secondary, l.secondary);
            else
                kiquerynode_release(e.secondary);
        } else {
            // One of them matches every item of the primary: the primary alone answers both.
            kiquerynode_release(e.secondary);
            kiquerynode_release(l.secondary);
            l.secondary = nullptr;
        }
        kiquerynode_release(e.primary);
        e = {nullptr, nullptr};
    }
    std::erase_if(pairs, [](const ki_querynode_pair &p) { return !p.primary; });

    bool anyUncatalogued = false;
    // Primaries answered by the index or the store also count as uncatalogued here, since
    // catSearchSupportsOneAttribute accepts file-system leaves alone.
    for (const ki_querynode_pair &p : pairs) {
        bool hidden = false;
        if (!catSearchSupportsOneAttribute(p.primary, &hidden)) anyUncatalogued = true;
    }
    // Seven or more pairs are folded regardless. Two to six are folded when a primary lacks
    // catalog support or the search has scopes, and otherwise stay separate. A single pair has
    // nothing to fold with.
    if (pairs.size() > 6 || (pairs.size() >= 2 && (anyUncatalogued || hasScopes))) {
        // Sorting by source has made the file-system-only pairs neighbours, so folding each into
        // the next gathers the whole run in its last pair. Pairs led by the index or the store are
        // passed over.
        for (size_t i = 0; i + 1 < pairs.size(); ++i)
            if (fs_only(pairs[i].primary) && fs_only(pairs[i + 1].primary))
                fold_into(pairs[i], pairs[i + 1]);
        std::erase_if(pairs, [](const ki_querynode_pair &p) { return !p.primary; });
    }
    if (pairs.empty()) return 0;
    *out = static_cast<ki_querynode_pair *>(calloc(pairs.size(), sizeof(ki_querynode_pair)));
    KI_ASSERT(*out, "querynode alloc");
    // Ownership of the nodes moves to the output array with this copy; the vector holds plain
    // pointers and releases nothing when it goes out of scope.
    std::copy(pairs.begin(), pairs.end(), *out);
    return static_cast<int64_t>(pairs.size());
}

void ki_querynode_pairs_free(ki_querynode_pair *pairs, int64_t count) {
    if (!pairs) return;
    for (int64_t i = 0; i < count; ++i) {
        kiquerynode_release(pairs[i].primary);
        kiquerynode_release(pairs[i].secondary);
    }
    free(pairs);
}

// ---- Negation ----------------------------------------------------------------------------------

namespace {

bool negative_op(uint32_t op) {
    return op == kQueryOpNotEqual || op == kQueryOpSomeDiffer || op == kQueryOpNotInRange;
}

// Negative in the rewrite's sense: the negation bit, or a plain leaf with a negative operator.
bool negative(const query_node *n) {
    // Unlike isNegativeQuery, this also counts a negated leaf with a negative operator as
    // negative, because the bit alone decides.
    if (n->type & kQueryNodeNegated) return true;
    return n->type == kQueryNodeLeaf && n->qp && negative_op(n->qp->op);
}

bool fs_leaf(const query_node *n) {
    // The type is masked, so a negated file-system leaf qualifies too.
    return (n->type & kTypeMask) == kQueryNodeLeaf && n->qp && (n->qp->flags & kQPFileSystem);
}

// Takes over both children without copying them.
query_node_t new_core(uint16_t type, query_node_t l, query_node_t r) {
    auto *n = static_cast<query_node_t>(calloc(1, sizeof(query_node)));
    KI_ASSERT(n, "query node alloc");
    n->type = type;
    n->lchild = l;
    n->rchild = r;
    return n;
}

}  // namespace

bool isNegativeQuery(query_node_t node) {
    if (!node) return false;
    // The bit and a negative operator cancel out on a leaf: !(a != 1) is a positive condition,
    // while !(a == 1) is a negative one.
    if (node->type == (kQueryNodeLeaf | kQueryNodeNegated))
        return !(node->qp && negative_op(node->qp->op));
    if (node->type & kQueryNodeNegated) return true;
    return node->type == kQueryNodeLeaf && node->qp && negative_op(node->qp->op);
}

// Complements a node in place and prefers the form without the bit: true and false swap, and a
// plain leaf takes the opposite operator. Whatever has no such counterpart, including AND and OR,
// has its negation bit toggled, so negating an already negated node removes the bit. Children are
// not visited.
void negateQuery(query_node_t node) {
    if (!node) return;
    switch (node->type) {
        case kQueryNodeTrue:
            node->type = kQueryNodeFalse;
            return;
        case kQueryNodeFalse:
            node->type = kQueryNodeTrue;
            return;
        case kQueryNodeLeaf:
            if (node->qp) {
                uint32_t op = query_negate_op(node->qp->op);
                if (op != node->qp->op) {
                    node->qp->op = op;
                    return;
                }
            }
            break;
        default:
            break;
    }
    node->type ^= kQueryNodeNegated;
}

namespace {

// First pass, from the root to the leaves: prepares the leaves and sets the marks that rewrite_up
// reads. mark2 singles out != leaves outside the file system; on inner nodes it is decided in the
// second pass.
void rewrite_down(query_node_t n) {
    const uint16_t base = n->type & kTypeMask;
    if (base == kQueryNodeAnd || base == kQueryNodeOr) {
        rewrite_down(n->lchild);
        rewrite_down(n->rchild);
        return;
    }
    if (base == kQueryNodeTrue || base == kQueryNodeFalse || !n->qp) {
        n->mark1 = n->mark2 = 0;
        return;
    }
    n->mark1 = 1;
    if (field_is(n->qp, "kQVItemTextContent")) n->qp->flags |= kQPContentText;
    ki::query::expand_piece_dates(n->qp);
    // Computed after the date expansion, so it reflects the operator that the expansion leaves in
    // the piece.
    n->mark2 = n->qp->op == kQueryOpNotEqual && !(n->qp->flags & kQPFileSystem);
}

void rewrite_up(query_node_t n);

// AND(OR(a, b), R) -> OR(AND(a, R), AND(b, copy of R)); the OR side is node->lchild or rchild.
void distribute(query_node_t n, bool orOnLeft) {
    query_node_t orNode = orOnLeft ? n->lchild : n->rchild;
    query_node_t other = orOnLeft ? n->rchild : n->lchild;
    // Both halves are saved first, because the OR node is reused below as the first AND and its
    // right child is overwritten.
    query_node_t a = orNode->lchild, b = orNode->rchild;
    orNode->lchild = a;
    orNode->rchild = other;
    orNode->type = kQueryNodeAnd;
    orNode->mark1 = orNode->mark2 = 0;
    // The shared operand is cloned for the second AND, so the two branches do not point to the
    // same subtree, which would be rewritten and freed twice.
    query_node_t second = new_core(kQueryNodeAnd, b, db_clone_query_node(other));
    n->type = static_cast<uint16_t>(kQueryNodeOr | (n->type & kQueryNodeNegated));
    n->lchild = orNode;
    n->rchild = second;
    // The two new ANDs have no valid marks yet. They must be settled before the caller looks at
    // this node again, because its next pass reads the marks of its children.
    rewrite_up(orNode);
    rewrite_up(second);
}

void flip(query_node_t n) {
    n->type ^= 11;
    negateQuery(n->lchild);
    negateQuery(n->rchild);
    // Marks the node itself, so that its parent, which is handled after its children, sees this
    // subtree as marked in turn.
    n->mark2 = 1;
}

// Second pass, children before parents. A marked subtree is one whose negation is being moved
// upward; each AND or OR decides from its children's marks whether to flip, to distribute or to
// stop the movement there.
void rewrite_up(query_node_t n) {
    uint16_t base = n->type & kTypeMask;
    if (base != kQueryNodeAnd && base != kQueryNodeOr) return;
    rewrite_up(n->lchild);
    rewrite_up(n->rchild);
    for (;;) {
        // distribute turns this AND into an OR with new children, so the type and both child
        // pointers are read again on each pass. The second pass takes the OR branch and returns,
        // which bounds the loop.
        base = n->type & kTypeMask;
        if (base != kQueryNodeAnd && base != kQueryNodeOr) return;
        n->mark1 = 1;
        query_node_t l = n->lchild, r = n->rchild;
        KI_ASSERT(l && r, "node->lchild==lchild");
        const bool lm = l->mark2, rm = r->mark2;
        if (base == kQueryNodeOr) {
            if (lm || rm)
                flip(n);
            else
                n->mark2 = 0;
            return;
        }
        if (lm && rm) {
            flip(n);
            return;
        }
        if (!lm && !rm) {
            n->mark2 = 0;
            return;
        }
        query_node_t unmarked = lm ? r : l;
        query_node_t marked = lm ? l : r;
        // Exactly one side is marked from here on. With a plain file-system leaf on the other
        // side, the node is flipped as if both were marked.
        if (fs_leaf(unmarked)) {
            flip(n);
            return;
        }
        // A negative condition next to a positive one stays where it is: in a text match AND kind
        // != x, nothing moves and the mark is cleared, so the parent does not carry it further.
        if (negative(marked)) {
            n->mark2 = 0;
            return;
        }
        // Only a plain OR distributes soundly; a negated one is left as it stands.
        if (marked->type == kQueryNodeOr) {
            distribute(n, lm);
            continue;
        }
        n->mark2 = 0;
        return;
    }
}

}  // namespace

// The marks from the downward pass are the input of the upward one, so the order is fixed. The
// return value says whether the root itself ended up marked.
bool _rewriteQuery(query_node_t tree) {
    if (!tree) return false;
    rewrite_down(tree);
    rewrite_up(tree);
    return tree->mark2;
}

void rewriteQuery(query_node_t tree) {
    if (!tree) return;
    (void)_rewriteQuery(tree);
    if ((tree->type & kQueryNodeNegated) && tree->lchild && tree->rchild &&
        isNegativeQuery(tree->lchild) && isNegativeQuery(tree->rchild)) {
        // De Morgan at the root: !(!x && !y) becomes x || y. Assigning the bare type drops the
        // root's negation bit, and negating both children completes the exchange.
        const uint16_t base = tree->type & kTypeMask;
        tree->type = base == kQueryNodeAnd ? kQueryNodeOr : kQueryNodeAnd;
        negateQuery(tree->lchild);
        negateQuery(tree->rchild);
    }
}

// ---- Compilation -------------------------------------------------------------------------------

namespace {

using FactorFn = query_node_t (*)(query_node_t);

// Ranges of scripts commonly written without spaces between words, among them the CJK ideographs,
// kana, halfwidth forms and Thai. The first range excludes its upper limit, the other two include
// theirs.
bool in_rewrite_sets(uint32_t c) {
    return (c >= 0x2E80 && c < 0xFA00) || (c >= 0xFF60 && c <= 0xFFAF) ||
           (c >= 0x0E00 && c <= 0x0E7F);
}

bool has_cjk_or_infix(const char *s) {
    const auto *p = reinterpret_cast<const unsigned char *>(s);
    while (*p) {
        uint32_t c = *p;
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        // Removes the length marker of the UTF-8 lead byte, leaving 5, 4 or 3 payload bits for
        // sequences of two, three or four bytes. E4 B8 AD gives 4, then 138, then 4E2D in hex,
        // which falls in the first range.
        if (extra) c &= 0x3Fu >> extra;
        ++p;
        // The test for a continuation byte also fails on the terminator, so a sequence cut short
        // at the end of the string does not read past it.
        for (int i = 0; i < extra && (*p & 0xC0) == 0x80; ++i, ++p) c = (c << 6) | (*p & 0x3F);
        if (in_rewrite_sets(c)) return true;
    }
    return false;
}

// The word-match rewrite of one leaf, in place.
void factor_rewrite(query_node_t n) {
    // Applies to word matches outside text content whose value has a character from those ranges.
    // A value that already starts with a star is left alone, so a second run does not add another.
    query_piece *qp = n ? n->qp : nullptr;
    if (!qp || !(qp->flags & kQPWord) || (qp->flags & kQPContentText) || !qp->value ||
        qp->value[0] == '*' || !has_cjk_or_infix(qp->value))
        return;
    size_t len = strlen(qp->value);
    // Two extra bytes: one for the leading star and one for the terminator. If the allocation
    // fails, the leaf keeps its value and the rewrite is skipped.
    auto *v = static_cast<char *>(malloc(len + 2));
    if (!v) return;
    v[0] = '*';
    memcpy(v + 1, qp->value, len + 1);
    // The string slot holds the address of the value, so it must follow to the new buffer before
    // the old one is freed.
    if (qp->conversion_mask & (1u << kQuerySlotString))
        qp->slots[kQuerySlotString] = reinterpret_cast<uintptr_t>(v);
    free(qp->value);
    qp->value = v;
}

query_node_t copy_rewrite(query_node_t n) {
    query_node_t c = db_clone_query_node(n);
    factor_rewrite(c);
    return c;
}

query_node_t plain_copy(query_node_t n) { return db_clone_query_node(n); }

// A copy of a range leaf keeping one bound as its single value, under a new operator.
query_node_t bound_copy(query_node_t leaf, int which, uint32_t op) {
    query_node_t c = db_clone_query_node(leaf);
    if (!c) return nullptr;
    query_piece *qp = c->qp;
    char *bound = qp->value_list[which];
    // Clearing the entry takes the kept bound out of the list, so the loop that frees the list
    // does not free it as well.
    qp->value_list[which] = nullptr;
    for (int32_t i = 0; i < qp->count; ++i) free(qp->value_list[i]);
    free(qp->value_list);
    qp->value_list = nullptr;
    free(reinterpret_cast<void *>(qp->slots[kQuerySlotRangeBlock]));
    // The converted range block and the conversion mask describe the old two-bound value. Both are
    // cleared so that nothing treats them as the conversion of the new single value.
    qp->slots[kQuerySlotRangeBlock] = 0;
    qp->count = 0;
    qp->conversion_mask = 0;
    free(qp->value);
    qp->value = bound;
    qp->op = op;
    return c;
}

bool is_range_leaf(const query_node *n, uint32_t op) {
    return n && n->type == kQueryNodeLeaf && n->qp && n->qp->op == op && n->qp->value_list &&
           n->qp->count == 2;
}

// In range: low <= v <= high; not in range: v < low or v > high.
query_node_t split_range(query_node_t leaf) {
    // The leaf is read but not consumed; each side gets its own clone. Bounds 3 and 7 give >= "3"
    // AND <= "7" for an in-range leaf, and < "3" OR > "7" for a not-in-range one.
    if (leaf->qp->op == kQueryOpInRange)
        return new_core(kQueryNodeAnd, bound_copy(leaf, 0, kQueryOpGreaterEqual),
                        bound_copy(leaf, 1, kQueryOpLessEqual));
    return new_core(kQueryNodeOr, bound_copy(leaf, 0, kQueryOpLess),
                    bound_copy(leaf, 1, kQueryOpGreater));
}

// A not-in-range leaf is split here, while an in-range leaf stays a single leaf. The word rewrite
// then runs over the result, which may be a small tree; its OR node carries no piece and is
// ignored by factor_rewrite.
query_node_t fs_factor(query_node_t n) {
    query_node_t out =
        is_range_leaf(n, kQueryOpNotInRange) ? split_range(n) : db_clone_query_node(n);
    db_query_tree_apply_block(
        out,
        [](query_node_t x) -> intptr_t {
            factor_rewrite(x);
            return 0;
        },
        nullptr);
    return out;
}

// Complement of a compiled subtree.
void negate_tree(query_node_t t) {
    if (!t) return;
    // The complement of !x is x, so dropping the bit is enough and the subtree below must stay as
    // it is.
    if (t->type & kQueryNodeNegated) {
        t->type &= kTypeMask;
        return;
    }
    switch (t->type) {
        // De Morgan pushes the negation down to the leaves: AND(a, b) becomes OR(not a, not b),
        // and negateQuery then turns each leaf around. The compiled tree is thereby kept free of
        // added negation bits on its inner nodes.
        case kQueryNodeAnd:
            t->type = kQueryNodeOr;
            negate_tree(t->lchild);
            negate_tree(t->rchild);
            return;
        case kQueryNodeOr:
            t->type = kQueryNodeAnd;
            negate_tree(t->lchild);
            negate_tree(t->rchild);
            return;
        default:
            negateQuery(t);
    }
}

// Builds a new core tree, with fn deciding how each leaf is copied. The node tree keeps its
// content, and the caller owns the result.
query_node_t compile_tree(ki_querynode n, FactorFn fn) {
    switch (n->kind) {
        case QN_FACTOR: {
            query_piece *qp = factor_piece(n);
            // The operator is changed in the node's own piece so that fn copies the simplified
            // form, then put back. While this runs, the tree must not be read or compiled
            // elsewhere.
            uint32_t saved = qp ? qp->op : 0;
            if (qp && (n->source & kQNSourceFS)) {
                if (qp->op == kQueryOpSomeDiffer) qp->op = kQueryOpNotEqual;
                if (qp->op == kQueryOpEqualAll) qp->op = kQueryOpEqual;
            }
            query_node_t out = fn ? fn(n->node.factor) : db_clone_query_node(n->node.factor);
            if (qp) qp->op = saved;
            return out;
        }
        case QN_NOT: {
            query_node_t c = compile_tree(n->node.child, fn);
            negate_tree(c);
            return c;
        }
        default:
            break;
    }
    const uint16_t type = n->kind == QN_OR ? kQueryNodeOr : kQueryNodeAnd;
    std::vector<query_node_t> level;
    for (int64_t i = 0; i < n->node.mnode.nodeCount; ++i)
        level.push_back(compile_tree(n->node.mnode.nodes[i], fn));
    // Core nodes have two children, so the list is paired up level by level, which keeps the tree
    // shallow. Five children become ((1 2) ((3 4) 5)): the odd one joins the last pair of its
    // level, and the order from left to right is preserved.
    while (level.size() > 1) {
        std::vector<query_node_t> next;
        for (size_t i = 0; i + 1 < level.size(); i += 2)
            next.push_back(new_core(type, level[i], level[i + 1]));
        if (level.size() % 2) next.back() = new_core(type, next.back(), level.back());
        level.swap(next);
    }
    return level.empty() ? nullptr : level[0];
}

}  // namespace

// Compiles for the store, with the word rewrite applied to each leaf copy. Canned fields are set
// up last, on the finished tree.
query_node_t compileToSDBQuery(ki_querynode node, void *) {
    if (!node) return nullptr;
    query_node_t t = compile_tree(node, copy_rewrite);
    setupCannedFields(t);
    return t;
}

query_node_t compileToIndexQuery(ki_querynode node, void *) {
    if (!node) return nullptr;
    query_node_t t = compile_tree(node, plain_copy);
    // The index form copies its leaves unchanged and then reshapes the whole tree. This comes
    // before the canned fields, because distributing an OR clones subtrees and adds nodes.
    rewriteQuery(t);
    setupCannedFields(t);
    return t;
}

query_node_t compileToFSQuery(ki_querynode node, void *) {
    if (!node) return nullptr;
    query_node_t t = compile_tree(node, fs_factor);
    setupCannedFields(t);
    return t;
}

// Splits plain file-system range leaves, in range or not, into two single-bound comparisons. *tree
// may be replaced, so the caller must go on with the updated pointer.
int32_t rewriteForFSPostCheckInPlace(query_node_t *tree) {
    if (!tree || !*tree) return 0;
    query_node_t t = *tree;
    if (!t->qp) {
        int32_t l = t->lchild ? rewriteForFSPostCheckInPlace(&t->lchild) : 0;
        int32_t r = t->rchild ? rewriteForFSPostCheckInPlace(&t->rchild) : 0;
        // An inner node reports the lowest cost below it but never more than 0: children with 5
        // and -3 give -3, while 5 and 2 give 0. A tree that is just one leaf returns that leaf's
        // cost unchanged.
        return std::min({0, l, r});
    }
    // Read before the split, since the leaf that holds it is freed there.
    const int32_t cost = t->qp->cost;
    if (t->type == kQueryNodeLeaf &&
        (has_prefix(t->qp->field, "kQVItemFS") || has_prefix(t->qp->field, "_kQVItemFS")) &&
        (is_range_leaf(t, kQueryOpInRange) || is_range_leaf(t, kQueryOpNotInRange))) {
        *tree = split_range(t);
        db_free_query_node(t);
    }
    return cost;
}

// ---- Descriptions ------------------------------------------------------------------------------

namespace {

const char *op_text(uint32_t op) {
    static const char *const kOps[] = {
        "?", "==", "===", "<=", ">=", "!=", "!===", "<", ">", "F", "T", "IN", "!IN"};
    // The table is indexed directly by operator code, so its order must follow those codes. A code
    // beyond the end prints as "?" and does not read outside the table.
    return op < sizeof kOps / sizeof *kOps ? kOps[op] : "?";
}

void describe_core(query_node_t t, std::string &out) {
    if (!t) {
        out += "(null)";
        return;
    }
    const uint16_t base = t->type & kTypeMask;
    if (t->type & kQueryNodeNegated) out += "!";
    if (base == kQueryNodeTrue || base == kQueryNodeFalse) {
        out += base == kQueryNodeTrue ? "true" : "false";
        return;
    }
    if (base == kQueryNodeLeaf && t->qp) {
        const query_piece *qp = t->qp;
        out += qp->field ? qp->field : "?";
        // A range prints as its field, operator and bounds, such as size IN [3,7]; other leaves
        // print as kind=="x". Missing strings appear as empty text or "?", so incomplete leaves
        // can be printed too.
        if (qp->value_list && qp->count == 2) {
            out += std::string(" ") + op_text(qp->op) + " [" +
                   (qp->value_list[0] ? qp->value_list[0] : "") + "," +
                   (qp->value_list[1] ? qp->value_list[1] : "") + "]";
        } else {
            out += op_text(qp->op);
            out += "\"";
            out += qp->value ? qp->value : "";
            out += "\"";
        }
        return;
    }
    out += "(";
    describe_core(t->lchild, out);
    out += base == kQueryNodeAnd ? " && " : " || ";
    describe_core(t->rchild, out);
    out += ")";
}

void describe_node(ki_querynode n, std::string &out) {
    if (!n) {
        out += "-";
        return;
    }
    static const char *const kKinds[] = {"OR", "AND", "NOT", ""};
    // The mask keeps the index within the four names. A factor has an empty name and shows its
    // source, cost and leaf text: an OR with source 4 and cost 7 starts as OR{s4 c7}(.
    out += kKinds[n->kind & 3];
    out += "{s" + std::to_string(n->source) + " c" + std::to_string(n->cost) + "}";
    switch (n->kind) {
        case QN_FACTOR:
            describe_core(n->node.factor, out);
            return;
        case QN_NOT:
            out += "(";
            describe_node(n->node.child, out);
            out += ")";
            return;
        default:
            out += "(";
            for (int64_t i = 0; i < n->node.mnode.nodeCount; ++i) {
                if (i) out += ", ";
                describe_node(n->node.mnode.nodes[i], out);
            }
            out += ")";
    }
}

}  // namespace

// A null node is described as "-", which makes a missing secondary visible in a printed pair.
std::string ki::query::querynode_describe(ki_querynode node) {
    std::string out;
    describe_node(node, out);
    return out;
}

// A null tree, or a missing child inside one, is printed as "(null)".
std::string ki::query::query_tree_describe(query_node_t tree) {
    std::string out;
    describe_core(tree, out);
    return out;
}
