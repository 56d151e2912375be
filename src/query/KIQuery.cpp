// Query objects: creation (parse, kind, grouping and lifting strings, the working tree's
// preprocessing, decoration and optimisation), the reference count, the accessors, the
// preparations runs share (each under its own once-guard) and query timing. Process-wide tables
// (matched-field names, the invisibility trees) are function-local statics, built once.
#include "query/KIQuery.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/KILog.h"
#include "postings/CITokenizer.h"
#include "query/QueryDecorate.h"

namespace {

// Turns a query string and its options into an object that several runs can read at once.
// query_create drives most of it: queryFromTSString strips a kind prefix and parses, a clone of
// the parsed tree is rewritten and optimised, and a failure after allocation goes through fail,
// which frees the half-built object. Later calls read the trees, clone them for callers, or
// prepare shared forms on first use. query_release ends in query_free when the last reference
// goes. Name spaces can be replaced after creation and so have their own lock.
constexpr size_t kStackQueryBuffer = 4096;

bool is_string(TSTypeRef v) { return v && TSGetTypeID(v) == TSStringGetTypeID(); }
bool is_array(TSTypeRef v) { return v && TSGetTypeID(v) == TSArrayGetTypeID(); }

// Whether the fetch list names one of the match-related fields; a NULL list gives false. The set
// holds its own references, so the strings made for it are released as soon as it exists.
bool needs_matched_fields(TSArrayRef fetch) {
    static const char *const kNames[] = {
        "kQVQueryResultMatchedDisplayNameField", "kQVQueryResultMatchedFields",
        "kQVQueryResultContentRelevance", "kQVQueryResultGroupId", "kQVQueryResultTopMatchedField"};
    static const TSSetRef set = [] {
        std::vector<const void *> values;
        for (const char *n : kNames)
            values.push_back(TSStringCreateWithCString(nullptr, n, kTSStringEncodingUTF8));
        TSSetRef s = TSSetCreate(nullptr, values.data(), static_cast<TSIndex>(values.size()),
                                 &kTSTypeSetCallBacks);
        for (const void *v : values) TSRelease(v);
        return s;
    }();
    if (!fetch) return false;
    for (TSIndex i = 0; i < TSArrayGetCount(fetch); ++i)
        if (TSSetContainsValue(set, TSArrayGetValueAtIndex(fetch, i))) return true;
    return false;
}

// The four fixed trees of kQVItemFSInvisible leaves.
enum Invisibility { kInvisibleOrDot, kVisible, kAnyVisibility, kNone };

// Hands out a clone because preprocessQuery may change the type of the root it gets and puts it
// into a query's own tree. The enum value is the array index, so the two orders must match.
query_node_t invisibility_tree(Invisibility which) {
    static const query_node_t trees[4] = {
        db_make_query_node("kQVItemFSInvisible==1 || kQVItemFSName==\".*\""),
        db_make_query_node("kQVItemFSInvisible==0"),
        db_make_query_node(
            "kQVItemFSInvisible==0 || kQVItemFSInvisible==1 || kQVItemFSName==\".*\""),
        db_make_query_node("false"),
    };
    query_node_t copy = db_clone_query_node(trees[which]);
    KI_ASSERT(copy, "invisibility tree");
    return copy;
}

// Value 0 with not-equal means the same as 1 with equal, so both give kInvisibleOrDot. A missing
// value is compared as an empty string. Everything unrecognised, including * with not-equal, ends
// in kNone, the false tree.
Invisibility invisibility_of(const query_piece *qp) {
    const char *v = qp->value ? qp->value : "";
    const bool eq = qp->op == kQueryOpEqual, ne = qp->op == kQueryOpNotEqual;
    if ((strcmp(v, "1") == 0 && eq) || (strcmp(v, "0") == 0 && ne)) return kInvisibleOrDot;
    if ((strcmp(v, "1") == 0 && ne) || (strcmp(v, "0") == 0 && eq)) return kVisible;
    if (strcmp(v, "*") == 0 && eq) return kAnyVisibility;
    return kNone;
}

// calloc leaves qp NULL, which the tree walks here test before they read a node as a leaf. The new
// node takes over both children.
query_node_t new_inner(uint16_t type, query_node_t l, query_node_t r) {
    auto *n = static_cast<query_node_t>(calloc(1, sizeof(query_node)));
    KI_ASSERT(n, "alloc");
    n->type = type;
    n->lchild = l;
    n->rchild = r;
    return n;
}

bool is_type(query_node_t n, uint16_t t) { return n && n->type == t; }

bool no_star(const query_piece *qp) { return qp->value && !strchr(qp->value, '*'); }

// Parses each string of the list; false when one fails or carries a prefix.
bool parse_list(TSArrayRef list, query_node_t **trees, int64_t *count) {
    *trees = nullptr;
    *count = 0;
    // No list leaves the array NULL, while an empty list still gets one slot from the n + 1 below,
    // so the two stay distinguishable. The extra slot also leaves a NULL after the last tree.
    if (!list) return true;
    const TSIndex n = TSArrayGetCount(list);
    *trees = static_cast<query_node_t *>(calloc(static_cast<size_t>(n) + 1, sizeof(query_node_t)));
    KI_ASSERT(*trees, "alloc");
    for (TSIndex i = 0; i < n; ++i) {
        const void *s = TSArrayGetValueAtIndex(list, i);
        char prefix = 0;
        query_node_t t = is_string(s)
                             ? ki::query::queryFromTSString(static_cast<TSStringRef>(s), &prefix)
                             : nullptr;
        // A string may parse and still carry # or @, so the tree can be non-NULL here and has to
        // be freed. Trees stored earlier are already in *count, and query_free releases them when
        // query_create gives up.
        if (!t || prefix) {
            db_free_query_node(t);
            return false;
        }
        (*trees)[(*count)++] = t;
    }
    return true;
}

void free_trees(query_node_t *trees, int64_t count) {
    if (!trees) return;
    for (int64_t i = 0; i < count; ++i) db_free_query_node(trees[i]);
    free(trees);
}

// Members may still be unset here, since fail also calls this on a half-built query.
void query_free(KIQueryRef q) {
    kiLogDebug(LOG_QUERY, "%p: Query completely done", static_cast<void *>(q));
    if (q->queryString) TSRelease(q->queryString);
    if (q->fetchAttributes) TSRelease(q->fetchAttributes);
    if (q->scopes) TSRelease(q->scopes);
    if (q->secondScopes) TSRelease(q->secondScopes);
    if (q->mergedScopes) TSRelease(q->mergedScopes);
    if (q->pathFilter) TSRelease(q->pathFilter);
    if (q->items) TSRelease(q->items);
    if (q->user) TSRelease(q->user);
    db_free_query_node(q->parsed);
    db_free_query_node(q->working);
    if (q->sharedSet) {
        // The live node goes back while the set is still held. The logging lock has its own block
        // so that it is dropped before the set is released, which may end the mutex's life.
        if (q->sharedLiveNode) query_node_unique_release(q->sharedSet, q->sharedLiveNode);
        {
            KIMutexLock lock(q->sharedSet->mutex);
            kiLogInfo(LOG_QUERY, "live query nodes: %@", q->sharedSet->nodes);
        }
        query_node_unique_set_release(q->sharedSet);
    }
    ki_querynode_pairs_free(q->pairs, q->pairCount);
    ki_querynode_pairs_free(q->livePairs, q->livePairCount);
    db_free_query_node(q->liveWorking);
    free_trees(q->grouping, q->groupingCount);
    free_trees(q->lifting, q->liftingCount);
    db_free_query_node(q->mdFilter);
    db_free_query_node(q->scopeNode.load());
    {
        // The block ends the lock's scope before the delete, as a mutex must not be destroyed
        // while held.
        KIMutexLock lock(q->nameSpaceLock);
        free(q->nameSpaces);
    }
    delete q;
}

// Frees the query, so q is dangling afterwards and the caller has to return at once.
bool fail(KIQueryRef q) {
    kiLogDebug(LOG_QUERY, "Failed creating query");
    query_free(q);
    return false;
}

// Whether a compiled lifting tree has a content-text leaf whose value is several terms.
bool unpalatable(query_node_t tree) {
    // Counts the tokens in each content-text leaf's value. One token or none is accepted, and so
    // is a leaf for which no tokenizer could be made. ki_query_copy_lifting drops a tree for which
    // this returns true.
    bool bad = false;
    db_query_tree_apply_block(
        tree,
        [&bad](query_node_t n) -> intptr_t {
            // Testing bad first keeps the verdict: without it, a later leaf with a single term
            // would set bad back to false at the assignment below.
            if (bad || !n->qp || !(n->qp->flags & kQPContentText) || !n->qp->value) return 0;
            CITokenizer *tok = CITokenizerCreate(false);
            if (!tok) return 0;
            TSStringRef s = TSStringCreateWithCString(nullptr, n->qp->value, kTSStringEncodingUTF8);
            int terms = 0;
            if (s) {
                CITokenizerGetQueryTokens(
                    tok, s,
                    [](const UniChar *, TSIndex length, void *context) {
                        if (length > 0) ++*static_cast<int *>(context);
                    },
                    &terms);
                TSRelease(s);
            }
            CITokenizerDispose(tok);
            bad = terms > 1;
            return 0;
        },
        nullptr);
    return bad;
}

}  // namespace

// ---- Trees --------------------------------------------------------------------------------------

query_node_t ki::query::queryFromTSString(TSStringRef string, char *prefix) {
    *prefix = 0;
    if (!is_string(string)) return nullptr;
    char stack[kStackQueryBuffer];
    char *text = stack;
    std::string heap;
    // Text of up to 4095 bytes plus the terminator needs no allocation. A string that does not fit
    // is converted again into a heap buffer sized for the encoding's worst case. text then points
    // into heap, which is declared outside this block so that it lasts through the parse.
    if (!TSStringGetCString(string, stack, sizeof stack, kTSStringEncodingUTF8)) {
        TSIndex size =
            TSStringGetMaximumSizeForEncoding(TSStringGetLength(string), kTSStringEncodingUTF8) + 1;
        heap.resize(static_cast<size_t>(size));
        if (!TSStringGetCString(string, heap.data(), size, kTSStringEncodingUTF8)) {
            kiLogDebug(LOG_QUERY, "Couldn't make query string");
            return nullptr;
        }
        text = heap.data();
    }
    // Only one character comes off: "#@a" gives the prefix # and leaves "@a" for the parser. The
    // prefix is set even when the parse then fails, so callers must test the tree as well.
    if (text[0] == '#' || text[0] == '@') *prefix = *text++;
    return db_make_query_node(text);
}

void ki::query::preprocessQuery(query_node_t *tree) {
    if (!tree || !*tree) return;
    // Leaves are collected first and replaced after the walk. The replacement trees contain
    // kQVItemFSInvisible leaves themselves, and replacing during the walk could meet those again.
    std::vector<query_node_t> leaves;
    db_query_tree_apply_block(
        *tree,
        [&leaves](query_node_t n) -> intptr_t {
            if (n->qp && n->qp->field && strcmp(n->qp->field, "kQVItemFSInvisible") == 0)
                leaves.push_back(n);
            return 0;
        },
        nullptr);
    for (query_node_t leaf : leaves) {
        query_node_t t = invisibility_tree(invisibility_of(leaf->qp));
        // The fixed tree stands for the leaf without its negation, so a negated leaf needs its
        // replacement negated. For a negated kQVItemFSInvisible==0 the visible tree is chosen and
        // the flag on its root is flipped; a constant false becomes the constant true instead.
        if (leaf->type & kQueryNodeNegated) {
            if (t->type == kQueryNodeFalse)
                t->type = kQueryNodeTrue;
            else
                t->type ^= kQueryNodeNegated;
        }
        replace_node_in_place(leaf, t);
    }
}

// For an AND one limited side is enough, since the other can only narrow the result. An OR gives
// false even if both sides are limited, as they may name different groups. A negated leaf carries
// the negation bit in its type, so it fails the comparison with kQueryNodeLeaf.
bool ki::query::query_limited_to_one_group(query_node_t tree) {
    if (!tree) return false;
    if (tree->type == kQueryNodeAnd)
        return query_limited_to_one_group(tree->lchild) || query_limited_to_one_group(tree->rchild);
    if (tree->type != kQueryNodeLeaf || !tree->qp || !tree->qp->field ||
        tree->qp->op != kQueryOpEqual || !no_star(tree->qp))
        return false;
    const char *f = tree->qp->field;
    // A type tree counts only if content_type_is_grouped accepts its value, whereas an exact type
    // or a group id is enough by itself.
    if (strcmp(f, "kQVItemContentTypeTree") == 0) return content_type_is_grouped(tree->qp->value);
    return strcmp(f, "kQVItemContentType") == 0 || strcmp(f, "_kQVItemGroupId") == 0;
}

// The caller owns the result and must not use a consumed operand again. A true operand absorbs the
// other, which is freed. NULL counts as false, so a OR NULL gives a, and two NULLs give NULL.
query_node_t ki::query::makeORNode(query_node_t a, query_node_t b, bool consumeA, bool consumeB) {
    if (!consumeA) a = db_clone_query_node(a);
    if (!consumeB) b = db_clone_query_node(b);
    if (is_type(a, kQueryNodeTrue) || is_type(b, kQueryNodeTrue)) {
        query_node_t keep = is_type(a, kQueryNodeTrue) ? a : b;
        db_free_query_node(keep == a ? b : a);
        return keep;
    }
    if (!a || is_type(a, kQueryNodeFalse)) {
        db_free_query_node(a);
        return b;
    }
    if (!b || is_type(b, kQueryNodeFalse)) {
        db_free_query_node(b);
        return a;
    }
    return new_inner(kQueryNodeOr, a, b);
}

// Mirrors makeORNode with the constants swapped: false absorbs the other operand, and NULL counts
// as true, so a missing operand adds no condition. query_create relies on that when no fetch name
// gives a leaf and it passes NULL as the second operand.
query_node_t ki::query::makeAndNode(query_node_t a, query_node_t b, bool consumeA, bool consumeB) {
    if (!consumeA) a = db_clone_query_node(a);
    if (!consumeB) b = db_clone_query_node(b);
    if (is_type(a, kQueryNodeFalse) || is_type(b, kQueryNodeFalse)) {
        query_node_t keep = is_type(a, kQueryNodeFalse) ? a : b;
        db_free_query_node(keep == a ? b : a);
        return keep;
    }
    if (!a || is_type(a, kQueryNodeTrue)) {
        db_free_query_node(a);
        return b;
    }
    if (!b || is_type(b, kQueryNodeTrue)) {
        db_free_query_node(b);
        return a;
    }
    return new_inner(kQueryNodeAnd, a, b);
}

// Parses a fixed any-value leaf and swaps in the field name, so the attribute text never passes
// through the query parser. The name must be heap memory, as the node's field is released with
// free.
query_node_t ki::query::makeNodeForAttribute(const char *attribute) {
    query_node_t n = db_make_query_node("*=*");
    KI_ASSERT(n && n->qp, "attribute leaf");
    char *f = strdup(attribute);
    KI_ASSERT(f, "alloc");
    free(n->qp->field);
    n->qp->field = f;
    return n;
}

// ---- Creation and life --------------------------------------------------------------------------

KIQueryRef ki::query::query_create(TSStringRef queryString, RLEOIDArrayRef items, TSArrayRef scopes,
                                   TSArrayRef secondScopes, TSArrayRef fetch, KIUserCtxRef user,
                                   uint32_t options, int64_t perGroupCount, TSArrayRef grouping,
                                   TSArrayRef lifting, TSStringRef filterString,
                                   KIPathFilterRef pathFilter) {
    // Argument types are checked before anything is allocated, so these early returns need no
    // cleanup.
    if (!is_string(queryString)) return nullptr;
    if ((scopes && !is_array(scopes)) || (secondScopes && !is_array(secondScopes)) ||
        (fetch && !is_array(fetch)) || (grouping && !is_array(grouping)) ||
        (lifting && !is_array(lifting)))
        return nullptr;
    auto *q = new __KIQuery;
    q->createTime = TSAbsoluteTimeGetCurrent();
    q->queryString = TSStringCreateCopy(nullptr, queryString);
    if (pathFilter)
        q->pathFilter =
            const_cast<__KIPathFilter *>(static_cast<const __KIPathFilter *>(TSRetain(pathFilter)));
    if (user) q->user = static_cast<KIUserCtxRef>(const_cast<void *>(TSRetain(user)));
    if (items) q->items = static_cast<RLEOIDArrayRef>(const_cast<void *>(TSRetain(items)));
    if (fetch) q->fetchAttributes = static_cast<TSArrayRef>(TSRetain(fetch));
    q->needsMatchedFields = needs_matched_fields(fetch);

    // Both scope lists are copied, so a caller's later change to a mutable array does not reach
    // the query. The fetch list above is only retained.
    if (scopes) q->scopes = TSArrayCreateCopy(nullptr, scopes);
    if (secondScopes) q->secondScopes = TSArrayCreateCopy(nullptr, secondScopes);
    // mergedScopes is the first list followed by the second, a further reference to the only list
    // given, or NULL without either. It always owns its reference, so query_free can release it
    // separately.
    if (q->scopes && q->secondScopes) {
        TSMutableArrayRef merged = TSArrayCreateMutableCopy(nullptr, 0, q->scopes);
        TSArrayAppendArray(merged, q->secondScopes,
                           TSRangeMake(0, TSArrayGetCount(q->secondScopes)));
        q->mergedScopes = merged;
    } else if (q->scopes || q->secondScopes) {
        q->mergedScopes =
            static_cast<TSArrayRef>(TSRetain(q->scopes ? q->scopes : q->secondScopes));
    }
    kiLogDebug(LOG_QUERY, "initWithQuery %@ for fields:%@ and scopes:%@", queryString, fetch,
               scopes);

    char prefix = 0;
    q->parsed = queryFromTSString(queryString, &prefix);
    if (!q->parsed) {
        kiLogDebug(LOG_QUERY, "No primary query");
        fail(q);
        return nullptr;
    }
    // The prefix outranks perGroupCount: # stores the count, @ ignores it. Without a prefix a
    // nonzero count selects grouping and zero leaves the plain kind. For example, "#a" with count
    // 5 and kKIQueryServerGrouping gives kKIQueryKindCountingServer.
    if (prefix == '#') {
        q->kind =
            (options & kKIQueryServerGrouping) ? kKIQueryKindCountingServer : kKIQueryKindCounting;
        q->perGroupCount = perGroupCount;
    } else if (prefix == '@') {
        q->kind = kKIQueryKindCoalescing;
    } else if (perGroupCount) {
        q->kind =
            (options & kKIQueryServerGrouping) ? kKIQueryKindGroupedServer : kKIQueryKindGrouped;
        q->perGroupCount = perGroupCount;
    }
    if (!parse_list(grouping, &q->grouping, &q->groupingCount) ||
        !parse_list(lifting, &q->lifting, &q->liftingCount)) {
        fail(q);
        return nullptr;
    }
    if (filterString) {
        char fp = 0;
        q->mdFilter = queryFromTSString(filterString, &fp);
        if (!q->mdFilter || fp) {
            fail(q);
            return nullptr;
        }
    }
    q->options = options;
    // A coalescing query needs at least one fetch attribute, because its extra condition below is
    // built from their names.
    if (q->kind == kKIQueryKindCoalescing && (!fetch || TSArrayGetCount(fetch) == 0)) {
        fail(q);
        return nullptr;
    }

    // The rewriting works on a clone, so ki_query_get_original keeps returning the tree as parsed.
    q->working = db_clone_query_node(q->parsed);
    if (q->kind == kKIQueryKindCoalescing) {
        // Requires a value for at least one fetch attribute: names A, B and C give ((A OR B) OR
        // C), which is then ANDed with the query. Elements that are not strings, or whose UTF-8
        // form with its terminator exceeds 256 bytes, are left out.
        query_node_t any = nullptr;
        for (TSIndex i = 0; i < TSArrayGetCount(fetch); ++i) {
            auto name = static_cast<TSStringRef>(TSArrayGetValueAtIndex(fetch, i));
            char text[256];
            if (!is_string(name) ||
                !TSStringGetCString(name, text, sizeof text, kTSStringEncodingUTF8))
                continue;
            query_node_t leaf = makeNodeForAttribute(text);
            any = any ? new_inner(kQueryNodeOr, any, leaf) : leaf;
        }
        q->working = makeAndNode(q->working, any, true, true);
    } else if ((q->options & kKIQueryServerGrouping) && query_limited_to_one_group(q->working)) {
        // Only the option bit is cleared; q->kind was derived from the argument above and keeps
        // its value.
        q->options &= ~static_cast<uint32_t>(kKIQueryServerGrouping);
        kiLogInfo(LOG_QUERY, "Query is limited to one group; turn off server side grouping");
    }
    // The invisibility trees can bring in constants, such as false for an unrecognised value, so
    // the optimiser has to run after this step to see them.
    preprocessQuery(&q->working);
    decorateExpandingFunctions(&q->working);
    db_optimize_query_tree(&q->working);
    // A tree that has come down to nothing or to false can match no item, so the caller gets NULL
    // instead of a query.
    if (!q->working || q->working->type == kQueryNodeFalse ||
        (q->working->type == kQueryNodeLeaf && q->working->qp &&
         q->working->qp->op == kQueryOpFalse)) {
        fail(q);
        return nullptr;
    }
    return q;
}

// The arguments give the three counts first and then the seconds, while each stored pair has
// seconds first. These are plain fields written without a lock, so set them before other threads
// read the query.
void ki::query::query_set_batching(KIQueryRef q, uint32_t c1, uint32_t c2, uint32_t c3, float s1,
                                   float s2, float s3) {
    q->batching[0] = {s1, c1};
    q->batching[1] = {s2, c2};
    q->batching[2] = {s3, c3};
}

KIQueryRef ki::query::query_retain(KIQueryRef q) {
    // Relaxed order is enough, since the caller already holds a reference that keeps the query
    // alive.
    if (q) q->refcount.fetch_add(1, std::memory_order_relaxed);
    return q;
}

void ki::query::query_release(KIQueryRef q) {
    if (!q) return;
    // The release half publishes this thread's writes, and the acquire half lets the thread that
    // drops the last reference see them before it frees. fetch_sub returns the old count, so 1
    // marks the last reference.
    int32_t before = q->refcount.fetch_sub(1, std::memory_order_acq_rel);
    KI_ASSERT(before > 0, "query over-released");
    if (before == 1) query_free(q);
}

// Replaces the whole list. Elements that are not numbers are skipped; NULL, a non-array or a list
// without usable numbers clears it. The block is filled before the lock is taken, so the lock
// covers only the swap, and readers see pointer and count change together.
void ki::query::query_set_name_spaces(KIQueryRef q, TSArrayRef numbers) {
    std::vector<int64_t> values;
    if (is_array(numbers))
        for (TSIndex i = 0; i < TSArrayGetCount(numbers); ++i) {
            auto v = static_cast<TSNumberRef>(TSArrayGetValueAtIndex(numbers, i));
            int64_t n = 0;
            if (v && TSGetTypeID(v) == TSNumberGetTypeID() &&
                TSNumberGetValue(v, kTSNumberSInt64Type, &n))
                values.push_back(n);
        }
    int64_t *block = nullptr;
    if (!values.empty()) {
        block = static_cast<int64_t *>(malloc(values.size() * sizeof(int64_t)));
        KI_ASSERT(block, "alloc");
        std::copy(values.begin(), values.end(), block);
    }
    {
        KIMutexLock lock(q->nameSpaceLock);
        free(q->nameSpaces);
        q->nameSpaces = block;
        q->nameSpaceCount = static_cast<uint32_t>(values.size());
    }
    kiLogInfo(LOG_QUERY, "Name spaces set to %@", numbers);
}

int64_t *ki::query::query_copy_name_spaces(KIQueryRef q, uint32_t *count) {
    // The lock is held through the copy because query_set_name_spaces may free the stored block as
    // soon as it is released. With no name spaces the result is NULL and the count 0.
    KIMutexLock lock(q->nameSpaceLock);
    *count = q->nameSpaceCount;
    if (!q->nameSpaceCount) return nullptr;
    auto *out = static_cast<int64_t *>(malloc(q->nameSpaceCount * sizeof(int64_t)));
    KI_ASSERT(out, "alloc");
    memcpy(out, q->nameSpaces, q->nameSpaceCount * sizeof(int64_t));
    return out;
}

// The product is formed in 64 bits so that it cannot wrap: 3000 times 2,000,000 is 6,000,000,000,
// above the 32-bit limit, and returns 4,294,967,295. A pair index outside 0 to 2 is pulled to the
// nearest end, so -1 reads pair 0.
uint32_t ki::query::query_scaled_batch_count(KIQueryRef q, int pair, uint32_t factor) {
    uint64_t v = static_cast<uint64_t>(q->batching[std::clamp(pair, 0, 2)].count) * factor;
    return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

query_node_t ki::query::query_copy_working_tree(KIQueryRef q) {
    return db_clone_query_node(q->working);
}

const ki_querynode_pair *ki::query::query_node_pairs(KIQueryRef q, int64_t *count, bool hasScopes) {
    // The first call does the work while concurrent callers wait for it. hasScopes therefore
    // counts in that call only; later calls get the same pairs whatever they pass.
    std::call_once(q->pairsOnce, [q, hasScopes] {
        ki_querynode n = translateSDBQuery(q->working);
        q->pairCount = rewriteForSources(n, &q->pairs, hasScopes);
        kiquerynode_release(n);
    });
    *count = q->pairCount;
    return q->pairs;
}

// ---- Accessors ----------------------------------------------------------------------------------

bool ki_query_islive(KIQueryRef q) { return q->options & kKIQueryLive; }
bool _ki_query_needs_gather_event(KIQueryRef q) { return q->options & kKIQueryGatherEvent; }
KIUserCtxRef _ki_query_get_user(KIQueryRef q) { return q->user; }
TSStringRef ki_query_get_querystring(KIQueryRef q) { return q->queryString; }
uint32_t ki_query_get_kind(KIQueryRef q) { return q->kind; }
int64_t ki_query_get_mpg(KIQueryRef q) { return q->perGroupCount; }
RLEOIDArrayRef ki_query_get_items_of_interest(KIQueryRef q) { return q->items; }
query_node_t ki_query_get_md_filter(KIQueryRef q) { return q->mdFilter; }
query_node_t ki_query_get_original(KIQueryRef q) { return q->parsed; }
uint64_t query_tag(KIQueryRef q) { return q->tag.load(std::memory_order_relaxed); }
double query_startTime(KIQueryRef q) { return q->createTime; }
uint32_t ki_query_get_options(KIQueryRef q) { return q->options; }
TSArrayRef ki_query_get_fetch_attributes(KIQueryRef q) { return q->fetchAttributes; }
query_node_t ki_query_get_working(KIQueryRef q) { return q->working; }
// A query without a scope list counts as having live scopes; one with an empty list does not.
bool ki_queryHasLiveScopes(KIQueryRef q) { return !q->scopes || TSArrayGetCount(q->scopes) > 0; }
const KIQueryBatching *query_batchingParameters(KIQueryRef q) { return q->batching; }

// The caller owns the array and each clone in it. The array is NULL if the query was created
// without a grouping list, and allocated with a count of 0 if that list was empty.
void ki_query_copy_grouping(KIQueryRef q, query_node_t **trees, int64_t *count) {
    *count = q->groupingCount;
    *trees = nullptr;
    if (!q->grouping) return;
    *trees = static_cast<query_node_t *>(
        calloc(static_cast<size_t>(q->groupingCount) + 1, sizeof(query_node_t)));
    KI_ASSERT(*trees, "alloc");
    for (int64_t i = 0; i < q->groupingCount; ++i)
        (*trees)[i] = db_clone_query_node(q->grouping[i]);
}

void ki_query_copy_lifting(const QueryScopeEnv &env, KIQueryRef q, query_node_t **trees,
                           int64_t *count) {
    // The env of the first caller decides how scope terms resolve for all later copies.
    std::call_once(q->liftingOnce, [&env, q] {
        for (int64_t i = 0; i < q->liftingCount; ++i) {
            // The rewriting calls take the address of t and may replace the tree, so the slot must
            // not be read again until the end of the loop body assigns it.
            query_node_t t = q->lifting[i];
            decorateExpandingFunctions(&t);
            query_resolve_scope_terms(env, &t, "_kQVQueryItemInScopeForRankingOnly");
            ki_querynode n = translateSDBQuery(t);
            query_node_t compiled = compileToIndexQuery(n, nullptr);
            kiquerynode_release(n);
            db_free_query_node(t);
            // A rejected tree leaves NULL in its slot, so the others keep their positions. The
            // count still includes it, and users of the copy must expect NULL entries.
            if (compiled && unpalatable(compiled)) {
                db_free_query_node(compiled);
                compiled = nullptr;
            }
            q->lifting[i] = compiled;
        }
    });
    *count = q->liftingCount;
    *trees = nullptr;
    if (!q->lifting) return;
    *trees = static_cast<query_node_t *>(
        calloc(static_cast<size_t>(q->liftingCount) + 1, sizeof(query_node_t)));
    KI_ASSERT(*trees, "alloc");
    for (int64_t i = 0; i < q->liftingCount; ++i) (*trees)[i] = db_clone_query_node(q->lifting[i]);
}

query_node_t ki_query_get_scope_node(const QueryScopeEnv &env, KIQueryRef q, TSArrayRef scopes,
                                     void *) {
    const bool flat = q->options & kKIQueryFlatScopes;
    auto build = [&env, q, flat](TSArrayRef list) -> query_node_t {
        // Name spaces matter only when env.backup is set; processScopes then gets a private copy,
        // which is freed right after the call.
        if (!env.backup) return createNodeFromScopes(env, list, flat);
        uint32_t n = 0;
        int64_t *spaces = ki::query::query_copy_name_spaces(q, &n);
        query_node_t t = processScopes(env, list, 0, true, flat, n, spaces);
        free(spaces);
        return t;
    };
    // Lists are compared by pointer. NULL or the array held by the query selects the shared node;
    // any other array, even one with equal contents, gets a new tree.
    if (scopes && scopes != q->scopes) return build(scopes);
    // The store is atomic because ki_query_put_scope_node loads the pointer without passing the
    // once-guard.
    std::call_once(q->scopeOnce, [&] { q->scopeNode.store(build(q->scopes)); });
    return q->scopeNode.load();
}

void ki_query_put_scope_node(KIQueryRef q, query_node_t node) {
    // A node built for other scopes is the caller's; another thread may be setting the shared one.
    if (node != q->scopeNode.load()) db_free_query_node(node);
}

// ---- Timing -------------------------------------------------------------------------------------

void kiquery_addsetuptime(KIQueryRef q, double s) { ki_atomic_add(q->setupTime, s); }
// Like the other time counters, this adds through a compare-exchange loop, so additions from
// several threads are not lost.
void kiquery_addtermtime(KIQueryRef q, double s) { ki_atomic_add(q->termTime, s); }
void kiquery_addpostingstime(KIQueryRef q, double s) { ki_atomic_add(q->postingsTime, s); }
void kiquery_addsdbtime(KIQueryRef q, double s) { ki_atomic_add(q->attributeTime, s); }
void kiquery_addpermissiontime(KIQueryRef q, double s) { ki_atomic_add(q->permissionTime, s); }
void kiquery_addscopetime(KIQueryRef q, double s) { ki_atomic_add(q->scopeTime, s); }
void kiquery_addsdbpages(KIQueryRef q, uint64_t n) { q->pagesRead.fetch_add(n); }
void kiquery_addsdbiterators(KIQueryRef q, uint64_t n) { q->iteratorsMade.fetch_add(n); }
void kiquery_addsdbobjects(KIQueryRef q, uint64_t n) { q->objectsRead.fetch_add(n); }

// Copies the running totals as they stand when the first results go out. Once one of the five
// values tested is nonzero, later calls change nothing; while all five are still zero, another
// call copies again.
void query_updateTimingOnInitialResults(KIQueryRef q) {
    KIMutexLock lock(q->firstBatchLock);
    if (q->permissionFirst != 0 || q->scopeFirst != 0 || q->attributeFirst != 0 ||
        q->termFirst != 0 || q->postingsFirst != 0)
        return;
    q->setupFirst = q->setupTime.load();
    q->termFirst = q->termTime.load();
    q->postingsFirst = q->postingsTime.load();
    q->attributeFirst = q->attributeTime.load();
    q->permissionFirst = q->permissionTime.load();
    q->scopeFirst = q->scopeTime.load();
    q->firstBatchTime = TSAbsoluteTimeGetCurrent();
}

TSDictionaryRef ki_query_copyTimingInfo(KIQueryRef q) {
    if (!(q->options & kKIQueryCollectTiming)) return nullptr;
    TSMutableDictionaryRef d = TSDictionaryCreateMutable(
        nullptr, 18, &kTSTypeDictionaryKeyCallBacks, &kTSTypeDictionaryValueCallBacks);
    // Takes over the caller's reference to value: the dictionary retains key and value itself, so
    // both are released here and the calls below can pass new objects directly.
    auto put = [d](const char *key, TSTypeRef value) {
        TSStringRef k = TSStringCreateWithCString(nullptr, key, kTSStringEncodingUTF8);
        TSDictionarySetValue(d, k, value);
        TSRelease(k);
        TSRelease(value);
    };
    auto seconds = [](double v) { return TSNumberCreate(nullptr, kTSNumberFloat64Type, &v); };
    auto count = [](uint64_t v) {
        // The counters are unsigned and the number is signed, so larger values are capped at
        // INT64_MAX; a plain cast would make them negative.
        int64_t n = static_cast<int64_t>(std::min<uint64_t>(v, INT64_MAX));
        return TSNumberCreate(nullptr, kTSNumberSInt64Type, &n);
    };
    put("kKISetupTime", seconds(q->setupTime));
    put("kKITermTime", seconds(q->termTime));
    put("kKIPostingsTime", seconds(q->postingsTime));
    put("kKIPermissionsTime", seconds(q->permissionTime));
    put("kKIScopeTime", seconds(q->scopeTime));
    put("kKIAttributeTime", seconds(q->attributeTime));
    put("kKISetupTimeFirstBatch", seconds(q->setupFirst));
    put("kKITermTimeFirstBatch", seconds(q->termFirst));
    put("kKIPostingsTimeFirstBatch", seconds(q->postingsFirst));
    put("kKIPermissionsTimeFirstBatch", seconds(q->permissionFirst));
    put("kKIScopeTimeFirstBatch", seconds(q->scopeFirst));
    put("kKIAttributeTimeFirstBatch", seconds(q->attributeFirst));
    put("kKIStartTime", TSDateCreate(nullptr, q->createTime));
    // The end time is the moment of this call, so two calls on the same query give different
    // values.
    put("kKIEndTime", TSDateCreate(nullptr, TSAbsoluteTimeGetCurrent()));
    // firstBatchTime stays 0 until query_updateTimingOnInitialResults has made its copy, and so do
    // the other first-batch values.
    put("kKIEndTimeFirstBatch", TSDateCreate(nullptr, q->firstBatchTime));
    put("kKISDBPages", count(q->pagesRead));
    put("kKISDBIterators", count(q->iteratorsMade));
    put("kKISDBObjects", count(q->objectsRead));
    return d;
}
