// Live evaluation: whether one changed item now belongs to one live query's results, and the
// report that follows (new, changed, removed); the bulk pass of a content index; folder moves.
// The shared tree is evaluated under its node set's mutex; the scope tree under the query's
// liveScopeLock, shared for evaluations and exclusive while a move updates its leaves.
#include <host/QVPlistBytes.h>
#include <kestrum/KIPersistentIDStore.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/KILog.h"
#include "common/valuesets/RLEOIDArray.h"
#include "contentindex/CIQueryNode.h"
#include "core/index/KICISelect.h"
#include "core/index/KILiveQuery.h"
#include "core/index/KILiveQueryInternal.h"
#include "core/index/KIQueryRun.h"
#include "core/index/KestrumIndex.h"
#include "core/user/KIUserCtx.h"
#include "paths/KIPermissionCheck.h"
#include "paths/KIPersistentIDStore.h"
#include "query/KIQuery.h"
#include "query/QueryCatInfo.h"
#include "query/search/KICallbackCtx.h"
#include "query/search/KIPack.h"
#include "query/search/KIPackSeams.h"
#include "query/search/KIQueryPipeBatch.h"

namespace {

// The re-run and the bulk search of query execution.
const ki_live_query_runners kDefaultRunners = {ki_live_rerun_query, ki_live_bulk_search};
// Not null at any time: the setter swaps a null argument for kDefaultRunners, so readers
// dereference it unchecked.
std::atomic<const ki_live_query_runners *> gRunners{&kDefaultRunners};

const char *todo_type() { return "base.todo-item"; }

// The root path is not read here; the env gets a callback and rootBuf to fill. The buffer
// therefore has to live as long as the returned env, which is why callers declare the two side by
// side.
QueryScopeEnv scope_env(KIRef index, KIUserCtxRef user, char *rootBuf) {
    QueryScopeEnv env;
    env.store = index->psid;
    env.read_root_later(index, rootBuf, [](KIRef i, char *buf) -> const char * {
        return ki_volumeCPath(i, buf);
    });
    env.device = dev_t(index->deviceId);
    env.user = user;
    return env;
}

// For these operators findContent inverts its answer.
bool negated_op(uint32_t op) { return op == kQueryOpNotEqual || op == kQueryOpSomeDiffer; }

// The callback context of one live evaluation.
class QueryFunctionCallbackContext_LIVE final : public QueryFunctionCallbackContext {
public:
    // The path array is borrowed, not copied, so it must stay valid for as long as the context
    // does.
    QueryFunctionCallbackContext_LIVE(KIRef index, KIUserCtxRef user, bool textIndexed,
                                      int32_t pathCount, const oid_t *path)
        : QueryFunctionCallbackContext(index, nullptr, user),
          textIndexed(textIndexed),
          pathCount(pathCount),
          path(path) {}
    ~QueryFunctionCallbackContext_LIVE() override {
        if (view) ki_view_destroy(view, true);
    }
    // Compares against the id path handed over with the change, so no store lookup is needed. With
    // a pathCount of 0 the answer is false.
    bool matchPath(oid_t oid) override {
        for (int32_t i = 0; i < pathCount; ++i)
            if (path[i] == oid) return true;
        return false;
    }
    // The view is built on the first request and then returned for whatever object is passed, so
    // one context may serve one item only. The context owns it; callers such as report_match must
    // not destroy it.
    CatInfoGotten *gotten(db_obj *obj) override {
        if (!view && obj) view = new CatInfoGotten_SDB(index, obj, user, false);
        return view;
    }
    // Runs the loader only when the object is not there yet, and gives null when it is still
    // missing afterwards.
    CatInfoGotten *gotten(datastore_info *store, db_lazy_obj *lazy) override {
        if (lazy && !lazy->obj && lazy->loader)
            lazy->loader(store, lazy, 1, nullptr, nullptr, nullptr);
        return lazy && lazy->obj ? gotten(lazy->obj) : nullptr;
    }
    // Without a text index, an object, an index for the document or a query node, nothing counts
    // as found. A plain operator then yields false and a negated one yields true.
    bool findContent(db_obj *obj, query_piece *qp, void **, const char *, uint32_t) override {
        bool found = false;
        if (textIndexed && obj) {
            if (ContentIndex *ci = ki_indexForDocId(index, obj->docId)) {
                auto ref = static_cast<ContentIndexRef>(static_cast<void *>(ci));
                if (ContentIndexQueryNodeRef node = content_node(ref, qp))
                    found = ContentIndexMatchesNodeByDocId(ref, node, obj->docId);
            }
        }
        return negated_op(qp->op) ? !found : found;
    }

    bool textIndexed;
    int32_t pathCount;
    const oid_t *path;  // not owned
    CatInfoGotten *view = nullptr;

private:
    // The piece's content-index node, made once: the loser of a race disposes its own.
    ContentIndexQueryNodeRef content_node(ContentIndexRef ci, query_piece *qp) {
        // Evaluations can meet on the same piece, so the cache word is accessed atomically. This
        // acquire load pairs with the release in the exchange below, making the node's contents
        // visible along with its pointer.
        std::atomic_ref<void *> word(qp->cache_data);
        if (void *have = word.load(std::memory_order_acquire)) {
            // The cache word is untyped. Its disposer is the only evidence that it holds a
            // content-index node, so it is checked before the cast.
            KI_CHECK(__FILE__,
                     std::atomic_ref<void (*)(void *)>(qp->_free_cache_data).load() ==
                         reinterpret_cast<void (*)(void *)>(ContentIndexQueryNodeDispose),
                     "qp->_free_cache_data==(void*)ContentIndexQueryNodeDispose");
            return static_cast<ContentIndexQueryNodeRef>(have);
        }
        // Translates the piece's flags into the index's own bits: a piece that is both
        // case-insensitive and whole-word gives 1 + 16 = 17.
        const uint32_t flags = (qp->flags & kQPCaseInsensitive ? 1u : 0u) |
                               (qp->flags & kQPDiacriticInsensitive ? 2u : 0u) |
                               (qp->flags & kQPWord ? 16u : 0u);
        TSStringRef value =
            TSStringCreateWithCString(nullptr, qp->value ? qp->value : "", kTSStringEncodingUTF8);
        ContentIndexQueryNodeRef made = ContentIndexQueryNodeForString(
            ci, value, 0, flags, nullptr, 0, user ? ki::user_ctx_collator_key(user) : nullptr,
            ki_useLegacyTokenizer(index));
        TSRelease(value);
        // A failure is not cached, so the next evaluation of this piece tries again.
        if (!made) return nullptr;
        // The disposer is stored before the node is published; in the other order a thread could
        // see the node and fail the check above.
        std::atomic_ref<void (*)(void *)>(qp->_free_cache_data)
            .store(reinterpret_cast<void (*)(void *)>(ContentIndexQueryNodeDispose));
        void *expected = nullptr;
        // On failure the exchange writes the winner's node into expected, and that one is returned
        // after our own is disposed.
        if (word.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
        ContentIndexQueryNodeDispose(made);
        return static_cast<ContentIndexQueryNodeRef>(expected);
    }
};

// The report of a matching item (kinds 0 to 2): new when the pipe had not sent it, else changed.
void report_match(KIRef index, KIQueryRef q, ki_querypipe_ref pipe, db_obj *obj,
                  const ki_live_query_metadata_t &md, QueryFunctionCallbackContext_LIVE &ctx,
                  const char **languages, KIUserCtxRef user) {
    char rootBuf[1024];
    const QueryScopeEnv env = scope_env(index, user, rootBuf);
    query_node_t *lifting = nullptr;
    int64_t liftingCount = 0;
    ki_query_copy_lifting(env, q, &lifting, &liftingCount);
    int64_t mask = 0;
    // Each lifting node that matches sets the bit of its position, wrapping at 32: node 3 sets bit
    // 3, node 33 sets bit 1. Null entries are skipped but still take up a position.
    for (int64_t i = 0; i < liftingCount; ++i) {
        if (!lifting[i]) continue;
        db_lazy_obj lazy{obj, nullptr, 0};
        if (db_eval_obj(index->store, &lazy, lifting[i], languages, ctx.evalContext(), true))
            mask |= int64_t(1) << (i % 32);
        db_free_query_node(lifting[i]);
    }
    // Both the nodes, freed in the loop, and the array holding them belong to this function.
    free(lifting);
    query_node_t *grouping = nullptr;
    int64_t groupingCount = 0;
    ki_query_copy_grouping(q, &grouping, &groupingCount);
    CatInfoGotten *view = ctx.gotten(obj);

    // Held to the end of the function, so looking up whether the item was sent and adding its
    // result form one step. Otherwise two reports of the same item could both find it unsent and
    // both call it new.
    KIMutexLock hold(ki_querypipe_report_lock(pipe, obj->oid));
    ki_querypipe_note_decided(pipe, obj->oid);
    RLEOIDMutableArrayRef sent = ki_querypipe_collected_results(pipe);
    // A pipe without a collected array counts as having sent nothing. The answer picks the batch's
    // sequence tag and the result kind, which have to agree.
    const bool had = sent && ki::rle_array_contains_oid(sent, obj->oid);
    PartialQueryResults batch;
    batch.attributes = ki_query_get_fetch_attributes(q);
    batch.attributeCount = batch.attributes ? TSArrayGetCount(batch.attributes) : 0;
    batch.queryStartTime = query_startTime(q);
    batch.sent = sent;
    QVPlistBytesRef plist =
        batch.start(ki_querypipe_storetag(pipe), had ? kKIResultSeqChanged : kKIResultSeqAdded, 2);
    writeDBOToPlistBytes(index, plist, &batch, languages, view, user, grouping, groupingCount,
                         mask);
    // With this flag a changed item is written twice into the same batch; a new item is still
    // written once.
    if ((md.flags & kKILiveDoubleEntry) && had) {
        writeDBOToPlistBytes(index, plist, &batch, languages, view, user, grouping, groupingCount,
                             mask);
    }
    batch.end();
    ki_querypipe_addresults(pipe, &batch, had ? kKIQueryResultChanged : kKIQueryResultNew, false,
                            q);
    // Freed only now because both writes above use the grouping nodes.
    for (int64_t i = 0; i < groupingCount; ++i) db_free_query_node(grouping[i]);
    free(grouping);
    kiLogDebug(LOG_LIVEQUERY, "True live query: (%lld) %@", (long long)obj->oid,
               ki_query_get_querystring(q));
}

// Used for query kinds above the grouped one. It collects attribute values into uniquing sets
// instead of writing an item record, and does not look at whether the item was sent before.
void report_coalesced(KIRef index, KIQueryRef q, ki_querypipe_ref pipe, db_obj *obj,
                      const char **languages) {
    PartialQueryResults batch;
    batch.attributes = ki_query_get_fetch_attributes(q);
    batch.attributeCount = batch.attributes ? TSArrayGetCount(batch.attributes) : 0;
    // The dictionary is created here, lent to the batch while values are collected and handed on,
    // and released at the end.
    TSMutableDictionaryRef sets =
        TSDictionaryCreateMutable(nullptr, 0, nullptr, &kTSTypeDictionaryValueCallBacks);
    batch.fUniqueingSets = sets;
    collectAttributesFromDBO(index, obj, batch.attributeCount, &batch, languages);
    ki_querypipe_addcoalescedresults(pipe, &batch, index->store, true);
    TSRelease(TSTypeRef(sets));
}

// Replaces the leaf's id array with chain (n ids).
void set_chain(query_piece *qp, const oid_t *chain, uint32_t n) {
    // The caller guarantees n > 0. The ids are copied because chain is a buffer on the caller's
    // stack, while the leaf keeps its array.
    auto *ids = static_cast<oid_t *>(malloc(n * sizeof(oid_t)));
    KI_CHECK_ALLOC(__FILE__, ids, "ids != nullptr", "scope chain of %u ids", n);
    memcpy(ids, chain, n * sizeof(oid_t));
    // The leaf owns its old array, which is freed here. Readers must therefore be kept out, which
    // the exclusive liveScopeLock in ki_query_evaluate_move does.
    free(reinterpret_cast<void *>(uintptr_t(qp->slots[kQuerySlotIDArray])));
    qp->slots[kQuerySlotIDArray] = uint64_t(uintptr_t(ids));
    // The slot, its conversion bit and the count describe one array and have to change together.
    qp->conversion_mask |= kQueryConvIDArray;
    qp->count = int32_t(n);
}

// The scope-leaf update of a move; sets the two flags.
void update_scope_leaves(KIPersistentIDStoreRef store, query_node_t tree, oid_t moved,
                         bool &inChanged, bool &outChanged) {
    if (!tree) return;
    db_query_tree_apply_block(
        tree,
        [&](query_node_t n) -> intptr_t {
            query_piece *qp = n->qp;
            // The negation bit is masked off, so negated leaves are updated like plain ones.
            if (!qp || (n->type & ~kQueryNodeNegated) != kQueryNodeLeaf) return 0;
            oid_t chain[kKIPersistentIDStoreMaxOidPath];
            const bool byOid = qp->flags & kQPScopeByOID;
            // A path leaf that could not be resolved earlier may name an existing folder after the
            // move, so it is tried again. If the lookup gives no ids the leaf stays unresolved;
            // neither flag is touched in this case.
            if (!byOid && (qp->flags & (kQPOIDPath | kQPOIDPathFlat)) &&
                (qp->flags & kQPPathUnresolved) && qp->value) {
                const uint32_t c =
                    ki::psid_store_oid_path_for_path(store, qp->value, 0, chain, true);
                if (c) {
                    set_chain(qp, chain, c);
                    qp->flags &= ~kQPPathUnresolved;
                }
            } else if (byOid && !(qp->flags & kQPPathUnresolved) && qp->count > 0) {
                const auto *ids =
                    reinterpret_cast<const oid_t *>(uintptr_t(qp->slots[kQuerySlotIDArray]));
                // The first id of a chain is the scope folder itself, so this leaf concerns the
                // move only when that id is the moved one.
                if (!ids || ids[0] != moved) return 0;
                // Assumes at first that the scope folder can no longer be resolved; the lookup
                // below turns this into outChanged when it still leads to the moved id.
                inChanged = true;
                uint32_t c = 0;
                // The leaf's text is the id in hexadecimal, so "1f" means 31. A leaf without text
                // falls back to the moved id, which equals ids[0] at this point.
                const oid_t self = qp->value ? strtoull(qp->value, nullptr, 16) : moved;
                if (ki::psid_store_oid_path_for_oid(store, self, chain, true, &c) == 0 && c) {
                    set_chain(qp, chain, c);
                    if (chain[0] == moved) outChanged = true, inChanged = false;
                } else {
                    // The old ids stay in the slot; the flag is what marks them as no longer
                    // valid.
                    qp->flags |= kQPPathUnresolved;
                }
            }
            return 0;
        },
        nullptr);
}

// The caller owns the returned string and has to release it.
TSStringRef cstring(const char *s) {
    return TSStringCreateWithCString(nullptr, s, kTSStringEncodingUTF8);
}

// Inside: whole components, the path itself included.
bool path_equal_or_inside(const char *path, const char *prefix) {
    // The argument order matters: "/a/b/c" is inside "/a/b", but not the other way round, and
    // "/a/bc" is not inside "/a/b".
    return ki::query::scope_path_within(path, prefix);
}

// Scopes of an addition-mode re-run of folder P.
TSMutableArrayRef addition_scopes(TSArrayRef merged, const char *p) {
    // The caller releases this array. Its entries take the same forms as merged: a string for a
    // plain scope, or an array with a folder followed by its exclusions.
    TSMutableArrayRef out = TSArrayCreateMutable(nullptr, 0, &kTSTypeArrayCallBacks);
    TSStringRef pString = cstring(p);
    if (!merged || TSArrayGetCount(merged) == 0) {
        // Without merged scopes nothing narrows the re-run, so P alone is its scope.
        TSArrayAppendValue(out, pString);
        TSRelease(pString);
        return out;
    }
    // One buffer serves all calls of text, so each call overwrites the previous result. A path
    // that does not fit yields null and its entry is skipped.
    char buf[1024];
    auto text = [&buf](TSTypeRef v) -> const char * {
        if (!v || TSGetTypeID(v) != TSStringGetTypeID()) return nullptr;
        return TSStringGetCString(TSStringRef(v), buf, sizeof buf, kTSStringEncodingUTF8) ? buf
                                                                                          : nullptr;
    };
    for (TSIndex i = 0; i < TSArrayGetCount(merged); ++i) {
        auto entry = TSTypeRef(TSArrayGetValueAtIndex(merged, i));
        if (entry && TSGetTypeID(entry) == TSArrayGetTypeID()) {
            TSArrayRef group = TSArrayRef(entry);
            const TSIndex n = TSArrayGetCount(group);
            if (n == 0) continue;
            auto first = TSTypeRef(TSArrayGetValueAtIndex(group, 0));
            // A group without exclusions is equivalent to a plain string scope and takes the same
            // route.
            if (n == 1) {
                if (first && TSGetTypeID(first) == TSStringGetTypeID())
                    ProcessPathForScope(out, TSStringRef(first), pString);
                continue;
            }
            const char *f = text(first);
            if (!f) continue;
            // Copied out of the shared buffer before another call of text can overwrite it.
            const std::string folder = f;
            // The group's folder lies in P, so the group is taken over unchanged with its
            // exclusions.
            if (path_equal_or_inside(folder.c_str(), p)) {
                TSArrayAppendValue(out, group);
                continue;
            }
            if (!path_equal_or_inside(p, folder.c_str())) continue;
            // P lies inside F: [P, the exclusions inside P], unless P is excluded, which skips
            // this entry only.
            TSMutableArrayRef narrowed = TSArrayCreateMutable(nullptr, 0, &kTSTypeArrayCallBacks);
            TSArrayAppendValue(narrowed, pString);
            bool excluded = false;
            // With P = /a/b, the group [/a, /a/b/x, /a/c] becomes [/a/b, /a/b/x]: /a/c lies
            // outside P and is dropped. If /a/b itself were among the exclusions, the group would
            // add nothing.
            for (TSIndex k = 1; k < n && !excluded; ++k) {
                auto ex = TSTypeRef(TSArrayGetValueAtIndex(group, k));
                const char *e = text(ex);
                if (!e) continue;
                // An exclusion equal to P passes both tests, so this one has to come first.
                if (path_equal_or_inside(p, e))
                    excluded = true;
                else if (path_equal_or_inside(e, p))
                    TSArrayAppendValue(narrowed, ex);
            }
            if (!excluded) TSArrayAppendValue(out, narrowed);
            TSRelease(TSTypeRef(narrowed));
        } else if (entry && TSGetTypeID(entry) == TSStringGetTypeID()) {
            ProcessPathForScope(out, TSStringRef(entry), pString);
        }
    }
    TSRelease(pString);
    return out;
}

}  // namespace

void ki_set_live_query_runners(const ki_live_query_runners *runners) {
    // Only the pointer is kept, so the table must outlive its use. The release store pairs with
    // the acquire load in ki_live_query_runners_in_use.
    gRunners.store(runners ? runners : &kDefaultRunners, std::memory_order_release);
}
const ki_live_query_runners &ki_live_query_runners_in_use() {
    return *gRunners.load(std::memory_order_acquire);
}

void query_once(KIQueryRef q) {
    // The live tree and the source pairs are built at the first evaluation of either kind and only
    // read afterwards, so concurrent evaluations can share them without a further lock.
    std::call_once(q->liveOnce, [q] {
        // Works on a clone because the added clause must not show up in q->working.
        query_node_t tree = db_clone_query_node(q->working);
        const bool b21 = q->options & 0x200000, b22 = q->options & 0x400000;
        // A clause is added only when exactly one of the two bits is set; with both or neither the
        // tree stays as it is.
        if (tree && b21 != b22) {
            char clause[256];
            // With b22 an item fails only if it is a to-do and its excluded attribute is 1. With
            // b21 it fails only if it is in group 6, is not a to-do and has that attribute at 1.
            if (b22)
                snprintf(clause, sizeof clause,
                         "kQVItemContentType != \"%s\" || _kQVItemDirviewExcluded != 1",
                         todo_type());
            else
                snprintf(clause, sizeof clause,
                         "_kQVItemGroupId != 6 || kQVItemContentType == \"%s\" || "
                         "_kQVItemDirviewExcluded != 1",
                         todo_type());
            if (query_node_t c = db_make_query_node(clause))
                tree = ki::query::makeAndNode(tree, c, true, true);
        }
        // Set before the translation, so item evaluation still has its tree when no pairs can be
        // made.
        q->liveWorking = tree;
        if (!tree) return;
        ki_querynode node = translateSDBQuery(tree);
        if (!node) return;
        // Sources and costs are filled in first because the split into pairs works on the node
        // that carries them.
        ki_querynode_assign_sources(node);
        ki_querynode_calculate_cost(node);
        const bool hasScopes = q->scopes && TSArrayGetCount(q->scopes) > 0;
        q->livePairCount = rewriteForSources(node, &q->livePairs, hasScopes);
        kiquerynode_release(node);
    });
}

void ki_query_evaluate_live(KIRef index, KIQueryRef q, ki_querypipe_ref pipe, db_obj *obj,
                            const ki_live_query_metadata_t &md, uint64_t sequence) {
    if (!obj) return;
    // Needed even when a shared node is used below, because the pairs are read from this query.
    query_once(q);
    query_node_t tree = q->sharedLiveNode ? q->sharedLiveNode : q->liveWorking;
    KIUserCtxRef user = ki_querypipe_get_userctx(pipe);
    // The pipe's user takes precedence over the query's. Both may be missing, so later uses test
    // for null.
    if (!user) user = _ki_query_get_user(q);
    const char **languages =
        user ? const_cast<const char **>(ki::user_ctx_languages(user)) : nullptr;
    const uint32_t options = ki_query_get_options(q);
    bool textIndexed = md.textIndexed;
    // The bulk pass handles content later. With 3 content pairs out of 3 there is nothing to
    // decide here; with 1 of 3 the evaluation goes on, but content matches nothing. Zero pairs
    // would also compare equal, hence the test for more than 0.
    if (md.contentDeferred) {
        int64_t content = 0;
        for (int64_t i = 0; i < q->livePairCount; ++i)
            if (q->livePairs[i].primary && (q->livePairs[i].primary->source & kQNSourceIndex))
                ++content;
        if (q->livePairCount > 0 && content == q->livePairCount) return;  // the bulk pass tells
        if (content) textIndexed = false;
    }
    // Lives through the report as well, so a view built during evaluation is used again for
    // writing the result.
    QueryFunctionCallbackContext_LIVE ctx(index, user, textIndexed, int32_t(md.pathCount), md.path);
    db_lazy_obj lazy{obj, nullptr, sequence};

    // From here on match can only turn false. A query without a tree thus ends up in the removal
    // branch, like an item that does not match.
    bool match = tree != nullptr;
    bool scopeAsked = false;
    if (match && (md.flags & kKILiveSupportFile) && !(options & 0x80)) match = false;
    if (match && (md.flags & kKILiveObjectFlag40) && (options & 0x100)) match = false;
    if (match && user) {
        RLEOIDArrayRef denied = nullptr;
        // The denied set comes back as a reference of our own and is released after the lookup.
        ki::KIUserCtxCopyPermissionsCache(user, nullptr, &denied, nullptr);
        if (denied) {
            if (ki::rle_array_contains_oid(denied, obj->oid)) match = false;
            TSRelease(TSTypeRef(denied));
        }
    }
    // When the change brings its id path, scope is decided by evaluating the scope tree, and the
    // access check below is then called without scopes.
    if (match && index->dirStore && md.pathCount) {
        scopeAsked = true;
        char rootBuf[1024];
        const QueryScopeEnv env = scope_env(index, user, rootBuf);
        KISharedMutex &lock = q->liveScopeLock;
        // Held from fetching the scope node until it is put back, since a move replaces and frees
        // the id arrays of its leaves.
        lock.lock_shared();
        if (query_node_t scope = ki_query_get_scope_node(env, q, nullptr, nullptr)) {
            // A separate lazy object with sequence 0, so the one used for the query tree stays
            // untouched.
            db_lazy_obj plain{obj, nullptr, 0};
            if (!db_eval_obj(index->store, &plain, scope, nullptr, ctx.evalContext(), true))
                match = false;
            ki_query_put_scope_node(q, scope);
        }
        lock.unlock_shared();
    }
    if (match) {
        // A query that needs its matched fields cannot settle for the first match.
        const bool firstMatch = !q->needsMatchedFields;
        match =
            q->sharedSet && tree == q->sharedLiveNode
                ? query_node_unique_eval(q->sharedSet, index->store, &lazy, tree, languages,
                                         ctx.evalContext(), firstMatch)
                : db_eval_obj(index->store, &lazy, tree, languages, ctx.evalContext(), firstMatch);
    }
    if (!match) {
        // The item may have been reported while it still matched, so the pipe has to take it back.
        ki_livequery_remove_if_had(pipe, obj->oid, LOG_QUERY, "Passing up change to not match");
        return;
    }
    // The scope tree has already answered when scopeAsked is set; otherwise the merged scopes go
    // into the access check.
    TSArrayRef scopes = scopeAsked ? nullptr : q->mergedScopes;
    const bool noScopes = !scopes || TSArrayGetCount(scopes) == 0;
    // The metadata search's window rule: no check without scopes for a context that does not
    // ask for permission checks, or with option 0x20000.
    const bool check =
        !noScopes || (user && ki::user_ctx_allow_permission_check(user) && !(options & 0x20000));
    if (check) {
        // Zero means allowed. Starting at 1, and returning to 1 when the call fails, keeps an item
        // whose check did not succeed out of the results.
        char verdict = 1;
        const ki::PermissionIndex perm{index->psid, index->dirFd, true};
        const oid_t oid = obj->oid;
        if (ki::checkAccessAndScopesForOIDs(&perm, user, ki_query_get_items_of_interest(q), 1, &oid,
                                            &verdict, scopes, nullptr, nullptr, nullptr, false,
                                            (options & 0x10000) != 0,
                                            (options & kKIQueryFlatScopes) != 0, false,
                                            user && ki::user_ctx_sandbox_path(user)) != 0)
            verdict = 1;
        if (verdict != 0) {
            ki_livequery_remove_if_had(pipe, oid, LOG_QUERY, "Passing up change to not match");
            kiLogDebug(LOG_LIVEQUERY, "Disallowed live query: (%lld) ", (long long)oid);
            return;
        }
    }
    if (ki_query_get_kind(q) <= kKIQueryKindGrouped)
        report_match(index, q, pipe, obj, md, ctx, languages, user);
    else
        report_coalesced(index, q, pipe, obj, languages);
}

void ki_query_evaluate_bulk_live(KIRef index, ContentIndexRef ci, KIQueryRef q,
                                 ki_querypipe_ref pipe) {
    // The pairs exist only after this call, and the bulk pass may be the first to use the query.
    query_once(q);
    // Fetched once, so a change of runners during the loop does not affect this pass.
    const ki_live_query_runners &runners = ki_live_query_runners_in_use();
    for (int64_t i = 0; i < q->livePairCount; ++i) {
        const ki_querynode_pair &pair = q->livePairs[i];
        if (pair.primary && (pair.primary->source & kQNSourceIndex))
            runners.bulk_search(index, ci, q, pipe, &pair);
    }
}

void ki_query_evaluate_move(KIRef index, KIQueryRef q, ki_querypipe_ref pipe, uint32_t count,
                            const oid_t *ids, uint32_t, const oid_t *) {
    // Two ids are needed: ids[0] is the moved folder, and ids[1] supplies the verdict to compare
    // with.
    if (!ids || count < 2) return;
    KIUserCtxRef user = ki_querypipe_get_userctx(pipe);
    if (!user) user = _ki_query_get_user(q);
    const uint32_t options = ki_query_get_options(q);
    bool inChanged = false, outChanged = false;
    {
        char rootBuf[1024];
        const QueryScopeEnv env = scope_env(index, user, rootBuf);
        // Exclusive because the leaves' arrays are replaced. The block ends before the access
        // check, so evaluations are not held up by it.
        KIScopedLock<KISharedMutex> hold(q->liveScopeLock);
        query_node_t scope = ki_query_get_scope_node(env, q, nullptr, nullptr);
        update_scope_leaves(index->psid, scope, ids[0], inChanged, outChanged);
        ki_query_put_scope_node(q, scope);
    }
    char verdicts[2] = {1, 1};
    const ki::PermissionIndex perm{index->psid, index->dirFd, true};
    const oid_t pair[2] = {ids[0], ids[1]};
    if (ki::checkAccessAndScopesForOIDs(&perm, user, ki_query_get_items_of_interest(q), 2, pair,
                                        verdicts, q->mergedScopes, nullptr, nullptr, nullptr, false,
                                        (options & 0x10000) != 0,
                                        (options & kKIQueryFlatScopes) != 0, false,
                                        user && ki::user_ctx_sandbox_path(user)) != 0)
        verdicts[0] = verdicts[1] = 1;
    // Differing verdicts always lead to a re-run: 1 and 0 remove, 0 and 1 add. Equal ones do so
    // only when a scope leaf changed: 1 and 1 with inChanged removes, 0 and 0 with outChanged
    // adds. A failed check counts as 1 and 1.
    if (verdicts[0] == verdicts[1] && !(verdicts[0] ? inChanged : outChanged)) return;
    const bool removal = verdicts[0] != 0;
    ki_querypipe_ref child = ki_querypipe_create_child(pipe, removal);
    char path[1024];
    // The re-run works on paths, so without a current path for the folder it is given up, and the
    // child still has to be released.
    if (!index->psid || !ki::psid_store_real_path(index->psid, ids[0], path,
                                                  ki::psid_store_credential(index->psid))) {
        // The child can be the pipe itself, which is not ours to release.
        if (child != pipe) ki_querypipe_release(child);
        return;
    }
    TSMutableArrayRef list;
    if (removal) {
        // A removal covers the whole folder and is not narrowed by the merged scopes, which no
        // longer admit it.
        list = TSArrayCreateMutable(nullptr, 0, &kTSTypeArrayCallBacks);
        TSStringRef p = cstring(path);
        TSArrayAppendValue(list, p);
        TSRelease(p);
    } else {
        list = addition_scopes(q->mergedScopes, path);
    }
    // The list can be empty, for example when P is excluded from its only group; then no re-run
    // starts.
    if (TSArrayGetCount(list) > 0) {
        TSStringRef p = cstring(path);
        kiLogInfo(LOG_LIVEQUERY, "check (%s) %@ old:%@ new:%@", removal ? "removes" : "adds", p,
                  q->mergedScopes, list);
        TSRelease(p);
        // Brackets the re-run, so the child has a registered process for as long as results may
        // arrive from it.
        ki_querypipe_add_process(child);
        ki_live_query_runners_in_use().rerun(q, index, list, child);
        ki_querypipe_remove_process(child, q, nullptr);
    }
    TSRelease(TSTypeRef(list));
    if (child != pipe) ki_querypipe_release(child);
}
