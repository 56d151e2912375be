// The item-scope search: a query that brings its own items is answered by checking them once for
// permission, then evaluating the query on each in windows of 65000, on its object record or, in
// file-system mode (options 0x1, 0x2, 0x4, or no object store), on a view of its file-system facts.
#include "core/index/KISearchCtxItemScope.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/KILog.h"
#include "common/valuesets/RLEOIDArray.h"
#include "core/index/KISearchCtxMetadata.h"
#include "core/index/KestrumIndex.h"
#include "core/sched/KIJob.h"
#include "core/user/KIUserCtx.h"
#include "paths/KIPermissionCheck.h"
#include "query/KIQuery.h"
#include "query/QueryCatInfo.h"
#include "query/QueryEval.h"
#include "query/search/KICallbackCtx.h"
#include "query/search/KIPack.h"
#include "store/datastore/DBIter.h"

namespace {

// The most ids one performSearch call takes. With 150000 permitted ids the calls cover 65000,
// 65000 and 20000, and the third returns false.
constexpr int64_t kWindow = 65000;

}  // namespace

// The filter was retained in vinitContext, and ids is the malloc-style array filled in preIterate,
// so it goes back through free rather than delete.
KISearchCtx_ItemScope::~KISearchCtx_ItemScope() {
    if (pathFilter) TSRelease(TSTypeRef(pathFilter));
    db_free_query_node(secondaryTree);
    db_free_query_node(primaryTree);
    std::free(ids);
}

bool KISearchCtx_ItemScope::fsContext() { return !index || !index->store; }

// Returns false when the secondary query compiles to a constant false node, since searchOne needs
// both trees to accept an item. A query that is absent leaves its tree null, which sets no
// condition.
bool KISearchCtx_ItemScope::vinitContext(KIQueryRef q, KIRef idx, ki_querynode prim,
                                         ki_querynode sec, TSArrayRef scopeList, uint32_t opts,
                                         const char **langs, KIPathFilterRef filter,
                                         ki_querypipe_ref p, TSArrayRef fetch, query_node_t *extra,
                                         int64_t extraN) {
    initContext(q, idx, prim, sec, scopeList, opts, langs, filter, p, fetch, extra, extraN);
    pathFilter = filter ? KIPathFilterRef(TSRetain(TSTypeRef(filter))) : nullptr;
    primaryTree = primary ? compileToSDBQuery(primary, nullptr) : nullptr;
    secondaryTree = secondary ? compileToSDBQuery(secondary, nullptr) : nullptr;
    // Without a store the option bits are made to say file-system mode too, so code that looks
    // only at options agrees with code that tests the store.
    if (!index->store) options |= 0x4;
    return !(secondaryTree &&
             (secondaryTree->type & ~uint32_t(kQueryNodeNegated)) == kQueryNodeFalse);
}

// The store alone picks the queue here: a search put in file-system mode by its options still goes
// through ki_sdb_enqueue when the index has a store.
void KISearchCtx_ItemScope::enqueue(ki_work_function_t routine, search_ctx *record, KIJobRef job) {
    if (index->store)
        ki_sdb_enqueue(index, job, routine, record, 0);
    else
        ki_fs_enqueue(index, job, routine, record, false);
}

// False is returned only when the query brought no item set. An empty set returns true, and the
// first performSearch then finds position at count and ends the search.
bool KISearchCtx_ItemScope::preIterate() {
    kiLogDebug(LOG_QUERY, "Entering");
    common_preIterate();
    if (!itemsOfInterest) return false;
    TSIndex n = 0;
    ki::rle_array_all_oids(itemsOfInterest, &ids, &n);
    count = n;
    if (!ids || count == 0) return true;  // nothing to search: the first step ends it
    // Every id starts out rejected, so only those the check explicitly clears can be searched.
    std::vector<char> reject(size_t(count), 1);
    ki::PermissionIndex perm{index->psid, index->dirFd, true};
    // A nonzero result refuses the whole set, because the flags may be only partly filled in by
    // then.
    if (ki::checkAccessAndScopesForOIDs(
            &perm, user, nullptr, size_t(count), ids, reject.data(), nullptr,
            reinterpret_cast<const Boolean *>(ki_querypipe_cancelptr(pipe)), nullptr, nullptr,
            false, false, user == nullptr, false, ki::user_ctx_sandbox_path(user) != nullptr) != 0)
        std::fill(reject.begin(), reject.end(), 1);
    // Packs the permitted ids to the front in place, keeping their order; kept never passes i, so
    // no unread id is overwritten. Ids 5, 7, 9 with flags 0, 1, 0 become 5, 9 and count 2.
    int64_t kept = 0;
    for (int64_t i = 0; i < count; ++i)
        if (!reject[size_t(i)]) ids[kept++] = ids[i];
    count = kept;
    return true;
}

void KISearchCtx_ItemScope::postIterate() { common_postIterate(); }

// Evaluates one item and, if it passes, adds it to the batch in the form the query kind needs. The
// result tells whether it matched; performSearch ignores it, as the batch already holds the
// outcome.
bool KISearchCtx_ItemScope::searchOne(CatInfoGotten *view, PartialQueryResults *batch,
                                      bool firstMatch, bool fsMode) {
    datastore_info *store = index->store;
    for (query_node_t tree : {primaryTree, secondaryTree}) {
        if (!tree) continue;
        QueryFunctionCallbackContext_OO cb(index, this, user, view);
        LazyGottenObject lazy(view);
        if (!db_eval_obj(store, &lazy.lazy, tree, languages, cb.evalContext(), firstMatch)) {
            kiLogDebug(
                LOG_QUERY, "%s",
                tree == primaryTree ? "File failed primary query" : "File failed secondary query");
            return false;
        }
    }
    if (kind == kKIQueryKindCoalescing) {
        collectAttributesFromDBO(index, store ? view->dbo() : nullptr, batch->attributeCount, batch,
                                 languages);
    } else if (kind == kKIQueryKindCounting && fsMode) {
        // Counting needs just the id in file-system mode; with store records it takes the general
        // path below.
        batch->add_oid(view->oid());
    } else {
        writeDBOToPlistBytes(index, batch->plist, batch, languages, view, user, extraNodes,
                             extraCount, 0);
    }
    return true;
}

// Handles one window per call and returns true while ids remain, so the caller repeats it.
// position carries the progress between calls.
bool KISearchCtx_ItemScope::performSearch(PartialQueryResults *batch) {
    const bool firstMatch = !ki_wants_match_info(batch);
    if (position >= count) return false;
    const int64_t window = std::min<int64_t>(count - position, kWindow);
    // Counting kinds start their batch too: their ids go into its open sequence.
    if (kind != kKIQueryKindCoalescing)
        batch->start(ki_querypipe_storetag(pipe),
                     ki_querypipe_adding(pipe) ? kKIResultSeqAdded : kKIResultSeqRemoved,
                     TSIndex(window));
    const bool fsMode = (options & (0x1 | 0x2 | 0x4)) || !index->store;
    auto *blank = static_cast<db_obj *>(std::calloc(1, sizeof(db_obj)));
    if (!blank) return false;
    if (!fsMode) {
        datastore_info *store = index->store;
        (void)batch->attributeIdVector(store);
        db_obj_iter *it = db_obj_iter_create(store, size_t(window), ids + position, nullptr, 0);
        // Taken before position moves on. The whole window counts as consumed up front, so skipped
        // items, or an iterator that could not be created, never make a later call repeat it.
        const oid_t *windowIds = ids + position;
        position += window;
        const bool copy = !firstMatch && (primaryTree || secondaryTree);
        db_obj *buffer = nullptr;
        size_t bufferSize = 0;
        size_t at = 0;
        while (it) {
            // The iterator sets at to the slot of the id it is on; a null object with at still
            // inside the window means that id has no record.
            db_obj *obj = db_obj_iter_next(it, &at, true);
            if (at >= size_t(window)) break;
            db_obj *searched = obj;
            // This option turns the selection round: ids with a record are skipped, and those
            // without one are evaluated on the zeroed blank record, which carries only the id.
            if (options & 0x4000) {
                if (obj) {
                    kiLogDebug(LOG_QUERY,
                               "File with dbo: ignored for search during initial indexing");
                    db_obj_iter_release_dbo(it, obj);
                    continue;
                }
                blank->oid = windowIds[at];
                searched = blank;
            } else if (!obj) {
                kiLogDebug(LOG_QUERY, "File without dbo");
                continue;
            } else if (copy) {
                // Rounds up to whole 4096-byte steps so the buffer is seldom regrown: 5000 used
                // bytes need 8192, and 4096 stay 4096.
                const size_t need = (size_t(obj->used_bytes) + 4095) & ~size_t(4095);
                if (bufferSize < need) {
                    auto *grown = static_cast<db_obj *>(std::realloc(buffer, need));
                    // A failed realloc leaves the old buffer valid, so only this item is skipped
                    // and later, smaller ones can still use it.
                    if (!grown) {
                        db_obj_iter_release_dbo(it, obj);
                        continue;
                    }
                    buffer = grown;
                    bufferSize = need;
                }
                std::memcpy(buffer, obj, obj->used_bytes);
                searched = buffer;
            }
            {
                // The inner block destroys the view before the object it was built on is released.
                CatInfoGotten_SDB view(index, searched, user, false);
                (void)searchOne(&view, batch, firstMatch, false);
            }
            if (obj) db_obj_iter_release_dbo(it, obj);
        }
        std::free(buffer);
        if (it) db_obj_iter_release(it);
    } else {
        // Here position advances id by id, and a zero id is stepped over but still counts towards
        // the window.
        for (int64_t i = 0; i < window; ++i, ++position) {
            const oid_t oid = ids[position];
            if (oid == 0) continue;
            blank->oid = oid;
            CatInfoGotten_OID view(index, oid, blank, user);
            (void)searchOne(&view, batch, firstMatch, true);
            view.clearObject();
        }
    }
    std::free(blank);
    if (kind != kKIQueryKindCoalescing) batch->end();
    return position < count;
}
