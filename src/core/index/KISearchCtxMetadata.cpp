// The metadata search context: initialisation, the walk over content indexes, refilling the id
// buffers from the current document-set iterator, and the search steps with their permission
// windows and the scan fallback.
#include "core/index/KISearchCtxMetadata.h"

#include <host/QVCredential.h>
#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "base/KILog.h"
#include "common/files/fd_obj.h"
#include "contentindex/CIQueryNode.h"
#include "core/index/KICISelect.h"
#include "core/index/KIDelete.h"
#include "core/index/KIItemOps.h"
#include "core/index/KILiveIndex.h"
#include "core/index/KIPreIterate.h"
#include "core/index/KestrumIndex.h"
#include "core/sched/KIJob.h"
#include "core/user/KIUserCtx.h"
#include "paths/FileTree_Overlay.h"
#include "paths/KIPermissionCheck.h"
#include "paths/KIPersistentIDStore.h"
#include "query/KIQuery.h"
#include "query/QueryEval.h"
#include "query/search/KICallbackCtx.h"
#include "query/search/KIPack.h"
#include "query/search/KISearchIndex.h"

namespace {

// Ceiling for one round's batch. _performSearch also falls back to it when a computed size comes
// out as 0, so a size of 0 never reaches refillOids from there.
constexpr size_t kMaxBatch = 65000;
// processNodes tries a match again when it yields no context, up to this many times, and looks at
// the pipe before each try.
constexpr int kMatchAttempts = 5;

double now() { return TSAbsoluteTimeGetCurrent(); }

// Nulls the caller's variable as well, so releasing twice does nothing. The teardown paths overlap
// (postIterate runs cleanUp, the destructor goes over the same records again) and depend on that.
void dispose(ContentIndexDocSetRef &s) {
    if (s) ContentIndexDocSetDispose(s);
    s = nullptr;
}

ContentIndexDocSetRef retained(ContentIndexDocSetRef s) {
    return s ? ContentIndexDocSetRetain(s) : nullptr;
}

// The word holds a marker here, not a set, so it must not be handed to ContentIndexDocSetDispose.
bool is_all_ones(void *p) { return p == kKICacheNoDocSet; }

// Forgets the leaves' words without releasing anything, which suits the secondary and store trees.
// An index tree's words own document sets and need clear_cache_releasing, or those sets leak.
void clear_cache(query_node_t tree) {
    if (!tree) return;
    db_query_tree_apply_block(
        tree,
        [](query_node_t n) -> intptr_t {
            // The negated bit is masked out, so plain and negated leaves are both visited while
            // inner nodes are passed over.
            if ((n->type & ~uint32_t(kQueryNodeNegated)) == kQueryNodeLeaf)
                n->matcher_word = nullptr;
            return 0;
        },
        nullptr);
}

// The fuzzy evaluation leaves its sets in the leaves' words; they are released here.
void clear_cache_releasing(query_node_t tree) {
    if (!tree) return;
    db_query_tree_apply_block(
        tree,
        [](query_node_t n) -> intptr_t {
            if ((n->type & ~uint32_t(kQueryNodeNegated)) != kQueryNodeLeaf) return 0;
            if (n->matcher_word && !is_all_ones(n->matcher_word))
                ContentIndexDocSetDispose(static_cast<ContentIndexDocSetRef>(n->matcher_word));
            n->matcher_word = nullptr;
            return 0;
        },
        nullptr);
}

// Tells whether a fetch list names a file-system attribute, by prefix. Entries that are null or
// not strings are skipped, and a null list names none.
bool names_fs(TSArrayRef names) {
    if (!names) return false;
    for (TSIndex i = 0; i < TSArrayGetCount(names); ++i) {
        TSTypeRef v = TSArrayGetValueAtIndex(names, i);
        if (!v || TSGetTypeID(v) != TSStringGetTypeID()) continue;
        if (TSStringHasPrefix(TSStringRef(v), TSSTR("kQVItemFS")) ||
            TSStringHasPrefix(TSStringRef(v), TSSTR("_kQVItemFS")))
            return true;
    }
    return false;
}

// Scopes force the check even for a user exempt from permissions, because one call tests both.
// Without scopes, a null user needs no check, nor does one whose context does not allow it.
bool needs_check(KISearchCtx_METADATA *ctx) {
    const bool scoped = ctx->scopes && TSArrayGetCount(ctx->scopes) > 0;
    if (scoped) return true;
    if (!ctx->user || !ki::user_ctx_allow_permission_check(ctx->user)) return false;
    return !ki_search_exempt_from_permissions(ctx->user, ctx->options);
}

ki::PermissionIndex permission_index(KIRef index) {
    return ki::PermissionIndex{index->psid, index->dirFd, true};
}

// Whether the item is gone: the persistent-id store (open, with its own credential) finds no
// path for it (ENOENT) while the volume root still resolves. Any other failed lookup (access,
// memory, I/O), a closed store, an absent volume or a cancelled check is no evidence.
bool item_gone(KIRef index, oid_t oid, const KICancelFlag *cancel) {
    if (ki_canceled(cancel) || !index->psid || index->psid->closed.load()) return false;
    char root[1024];
    const char *volume = ki_search_volume_path(index, root);
    struct stat st;
    // On an absent volume every item would look missing, so the root has to resolve before a
    // failed lookup counts for anything.
    if (!volume || stat(volume, &st) != 0) return false;
    // The closed flag is read a second time after the lookup: a store that closes in between could
    // make an existing item look gone, and its attributes would then be deleted.
    return ki_item_confirmed_gone(index, oid) && !index->psid->closed.load();
}

// The item behind oid no longer exists: its document leaves the content index holding docId and
// its attributes are deleted.
void delete_missing(KIRef index, uint64_t docId, oid_t oid, const KICancelFlag *cancel) {
    if (!item_gone(index, oid, cancel)) return;
    // 0 and all ones both mean that no document is known. _indexDeleteMissingItem passes all ones
    // when its position lies outside the buffer; then only the attributes are deleted.
    if (docId != ~uint64_t(0) && docId != 0) {
        if (ContentIndex *ci = ki_contentindex_fordocid(index, docId))
            ContentIndexDelete(reinterpret_cast<ContentIndexRef>(ci), docId, oid);
    }
    _KIDeleteAttributes(index, oid, false);
}

// Scope terms of the index's volume for user (root: room for the volume's path).
QueryScopeEnv scope_env(KIRef index, KIUserCtxRef user, char *root) {
    // The buffer is handed to the environment to be filled later, so it has to live as long as env
    // does. Both callers declare it right before env in the same block.
    QueryScopeEnv env;
    env.store = index->psid;
    env.read_root_later(index, root, ki_search_volume_path);
    env.device = dev_t(index->deviceId);
    env.user = user;
    return env;
}

// What the scan's permission check needs to delete an item: the callback gets a position, and
// objects is parallel to the checked ids, so that position leads to the document id.
struct ScanMissing {
    KISearchCtx_METADATA *ctx;
    db_obj **objects;
};

void degenerate_delete_missing(void *context, TSIndex i, oid_t oid) {
    auto *m = static_cast<ScanMissing *>(context);
    db_obj *o = m->objects[i];
    KI_CHECK("KISearchCtx_METADATA", o && o->oid == oid, "dbo->oid==oid");
    delete_missing(m->ctx->index, o->docId, oid, ki_querypipe_cancelptr(m->ctx->pipe));
}

}  // namespace

// True when the batch asks for details of how an item matched. _performSearch then forbids
// refillOids to move on to another content index within the batch. Null attributes ask for
// nothing.
bool ki_wants_match_info(PartialQueryResults *batch) {
    if (!batch->attributes) return false;
    static const char *const kMatchInfo[] = {
        "kQVQueryResultMatchedDisplayNameField", "kQVQueryResultMatchedFields",
        "kQVQueryResultContentRelevance", "kQVQueryResultGroupId", "kQVQueryResultTopMatchedField"};
    for (const std::string &name : batch->attributeVector())
        for (const char *info : kMatchInfo)
            if (name == info) return true;
    return false;
}

// Three things must hold together: the option is set, the user context carries no access token,
// and its credential can be read and has uid 0. A credential that cannot be read gives no
// exemption.
bool ki_search_exempt_from_permissions(KIUserCtxRef user, uint32_t options) {
    if (!(options & kKISearchOptionTrustRoot) || !user) return false;
    if (ki::user_ctx_access_token(user) != 0) return false;
    QVCredential cred{};
    return ki::user_ctx_credential(user, &cred) && cred.uid == 0;
}

// ---- Life
// ----------------------------------------------------------------------------------------

KISearchCtx_METADATA::~KISearchCtx_METADATA() {
    for (size_t r = 0; r < recordCount(); ++r) {
        KIMetadataRecord &m = rec(r);
        dispose(m.docSet);
        // The sets hang from the leaves' words, so they are released while the tree still exists;
        // freeing the tree first would lose the pointers to them.
        clear_cache_releasing(m.ciTree);
        db_free_query_node(m.ciTree);
        db_free_query_node(m.sdbTree);
        db_free_query_node(m.secondaryTree);
    }
    for (int64_t i = 0; i < cinodeCount; ++i) ContentIndexQueryNodeDispose(cinodes[i]);
    std::free(cinodes);
    if (iterator) ContentIndexDocSetIteratorDispose(iterator);
    if (docContext) ContentIndexDocSetContextRelease(docContext);
    // The scan was opened on degenerateNode, so it is closed before that tree is freed.
    if (scan) db_close_query(scan, nullptr);
    db_free_query_node(degenerateNode);
    ContentIndexListFree(liveList);
    ContentIndexListFree(syncList);
}

bool KISearchCtx_METADATA::vinitContext(KIQueryRef q, KIRef idx, ki_querynode prim,
                                        ki_querynode sec, TSArrayRef scopeList, uint32_t opts,
                                        const char **langs, KIPathFilterRef filter,
                                        ki_querypipe_ref p, TSArrayRef fetch, query_node_t *extra,
                                        int64_t extraN) {
    if (!initContext(q, idx, prim, sec, scopeList, opts, langs, filter, p, fetch, extra, extraN))
        return true;
    KI_CHECK("KISearchCtx_METADATA", idx->store, "db->store");
    firstBatch = true;
    if (sec) record.secondaryTree = compileToSDBQuery(sec, nullptr);
    // Starts with groups 1 to 18 all unfilled; fill_computation sets the real number later.
    unfilledGroups = 18;
    // A small request without a secondary query moves from priority 0 to 1. A request for 200 per
    // group qualifies, one for 201 or for 0 does not.
    if (priority == 0 && !sec && requestedPerGroup >= 1 && requestedPerGroup <= 200) priority = 1;
    record.ciTree = compileToIndexQuery(prim, nullptr);
    // Tries to turn the scopes into index terms and AND them onto the index tree. On success the
    // scopes are released and nulled, so needs_check no longer sees any and the windows are
    // checked for permissions alone. If any step yields null, the scopes stay and check_window
    // applies them to each window instead.
    if (scopes && (idx->dirStore || idx->has_flag(kKIFlagOption1)) && query) {
        char root[1024];
        const QueryScopeEnv env = scope_env(idx, user, root);
        if (query_node_t scopeNode = ki_query_get_scope_node(env, query, scopes, nullptr)) {
            // The scope node belongs to the query and goes straight back to it, so the translation
            // works on a copy owned here.
            query_node_t copy = db_clone_query_node(scopeNode);
            ki_query_put_scope_node(query, scopeNode);
            if (copy) {
                ki_querynode translated = translateSDBQuery(copy);
                db_free_query_node(copy);
                query_node_t forIndex =
                    translated ? compileToIndexQuery(translated, nullptr) : nullptr;
                kiquerynode_release(translated);
                if (forIndex) {
                    record.ciTree = ki::query::makeAndNode(record.ciTree, forIndex, true, true);
                    TSRelease(TSTypeRef(scopes));
                    scopes = nullptr;
                }
            }
        }
    }
    // An explicit secondary query takes precedence over the query's metadata filter. The filter is
    // cloned because the record frees its secondaryTree.
    if (!record.secondaryTree && query)
        if (query_node_t filterTree = ki_query_get_md_filter(query))
            record.secondaryTree = db_clone_query_node(filterTree);
    beginWalk();
    return true;
}

// A flush moves live indexes into the sync set (sync list first, then live list): a walk that
// took the sync list before and the live list after would see them in neither. The generation
// is read before each list is taken and checked after the live list is, so such a move restarts
// the walk.
void KISearchCtx_METADATA::beginWalk() {
    for (;;) {
        generation = index->setGeneration.load();
        takeSyncList();
        // While sync indexes remain, the live list stays null with a count of 0, and listsChanged
        // skips a null list. gatherIndexInfo takes it when it picks the last sync index.
        if (syncRemaining > 0) {
            // The live list is taken once the sync set is walked.
            ContentIndexListFree(liveList);
            liveList = nullptr;
            liveSource = nullptr;
            liveRemaining = 0;
            return;
        }
        if (takeLiveListChecked()) return;
    }
}

void (*ki::testing::metadata_walk_observer)(KIRef, bool, uint32_t) = nullptr;

// False means that the sets moved since the walk began and the caller must start it again: with
// generation 7 noted and 8 read here, an index may have left the live set for a sync list already
// copied.
bool KISearchCtx_METADATA::takeLiveListChecked() {
    takeLiveList();
    return index->setGeneration.load() == generation;
}

void KISearchCtx_METADATA::takeSyncList() {
    ContentIndexListFree(syncList);
    // Two pointers are kept: the source serves only to notice by comparison that the index has put
    // another list in place, while the clone is the one walked.
    syncSource = ki_list_load(&index->syncSet);
    syncList = ContentIndexListClone(syncSource);
    // The count doubles as the cursor. It is decremented before use, so a list of three is walked
    // as items 2, 1, 0, and 0 means finished.
    syncRemaining = syncList ? syncList->count : 0;
}

void KISearchCtx_METADATA::takeLiveList() {
    ContentIndexListFree(liveList);
    liveSource = ki_list_load(&index->liveSet);
    liveList = ContentIndexListClone(liveSource);
    liveRemaining = liveList ? liveList->count : 0;
}

// Compares list pointers, not contents. A true result makes performSearch drop its buffered ids
// and gather again.
bool KISearchCtx_METADATA::listsChanged() const {
    if (index->setGeneration.load() != generation) return true;
    if (syncList && syncSource != index->syncSet) return true;
    if (liveList && liveSource != index->liveSet) return true;
    return false;
}

void KISearchCtx_METADATA::enqueue(ki_work_function_t routine, search_ctx *rec, KIJobRef job) {
    ki_sdb_enqueue(index, job, routine, rec, priority);
}

// Drops what belongs to the content index just searched, and keeps the trees, the lists and the
// walk's position. The index trees' cached words are left alone, so callers that need them gone
// call clear_cache_releasing themselves. It also releases the document sets; a caller that still
// needs them retains or moves them out first.
void KISearchCtx_METADATA::cleanUp() {
    for (size_t r = 0; r < recordCount(); ++r) {
        clear_cache(rec(r).secondaryTree);
        clear_cache(rec(r).sdbTree);
        dispose(rec(r).docSet);
    }
    if (iterator) ContentIndexDocSetIteratorDispose(iterator);
    iterator = nullptr;
    if (scan) {
        // The client context is a stack object of _performSearch_degenerate, so the scan must not
        // hold on to it while it is being closed.
        db_query_set_client_context(scan, nullptr);
        db_close_query(scan, nullptr);
        scan = nullptr;
    }
    db_free_query_node(degenerateNode);
    degenerateNode = nullptr;
}

void KISearchCtx_METADATA::postIterate() {
    cleanUp();
    common_postIterate();
}

bool KISearchCtx_METADATA::preIterate() {
    const double t = now();
    common_preIterate();
    KI_CHECK("KISearchCtx_METADATA", index->store, "_store->store");
    wantsFSAttributes = names_fs(fetchAttributes) || names_fs(rewrittenFetchAttributes);
    // The lifting records are built once; a second preIterate finds them and keeps them. They
    // follow the main record, which is record 0.
    if (query && lifted.empty()) {
        char root[1024];
        const QueryScopeEnv env = scope_env(index, user, root);
        query_node_t *trees = nullptr;
        int64_t n = 0;
        ki_query_copy_lifting(env, query, &trees, &n);
        if (n > 0) {
            // Clears the low n bits, one for each lifting tree: n = 3 leaves every bit set except
            // 0, 1 and 2. From 64 on the shift would be undefined, so the mask is simply 0.
            matchMask = n >= 64 ? 0 : ~uint64_t(0) << n;
            for (int64_t i = 0; i < n; ++i) {
                // Missing trees get no record, so record numbers and tree positions can differ;
                // liftingMap keeps the original position. Trees A, null, C give two records that
                // map to 0 and 2.
                if (!trees || !trees[i]) continue;
                lifted.push_back(std::make_unique<KIMetadataRecord>());
                lifted.back()->ciTree = trees[i];
                liftingMap.push_back(i);
            }
        }
        // Frees the array alone, as the trees in it now belong to the records.
        free(trees);
    }
    if (query) kiquery_addsetuptime(query, now() - t);
    int saved = -1;
    if (!setDir(index->dirFd, &saved)) return false;
    // Finds the first content index with candidates. A false result here means that no scan or
    // iterator could be set up.
    const bool r = gatherIndexInfo(this, nullptr, false);
    resetDir(saved);
    return r;
}

// ---- The walk over content indexes
// ----------------------------------------------------------------

ContentIndexDocSetContextRef KISearchCtx_METADATA::processNodes(KISearchCtx_METADATA *ctx,
                                                                ContentIndexRef ci,
                                                                ContentIndexDocSetRef *previous,
                                                                ContentIndexDocSetRef *out) {
    // Equal nodes are matched once: slot[i] names the distinct node of cinode i.
    std::vector<ContentIndexQueryNodeRef> distinct;
    // For nodes A, B, A the distinct list is A, B and the slots are 0, 1, 0, so the index looks A
    // up once and both places share the set.
    std::vector<size_t> slot(size_t(ctx->cinodeCount));
    for (int64_t i = 0; i < ctx->cinodeCount; ++i) {
        size_t j = 0;
        // Hashes are compared first, so the full comparison runs only for nodes whose hashes
        // agree.
        for (; j < distinct.size(); ++j)
            if (ContentIndexQueryNodeHash(distinct[j]) ==
                    ContentIndexQueryNodeHash(ctx->cinodes[i]) &&
                ContentIndexQueryNodeEquals(distinct[j], ctx->cinodes[i]))
                break;
        if (j == distinct.size()) distinct.push_back(ctx->cinodes[i]);
        slot[size_t(i)] = j;
    }
    std::vector<ContentIndexDocSetRef> sets(distinct.size(), nullptr);
    // A content index being merged still files the directories moved since under their old
    // parents: the overlay of those moves lets scoped matching find them.
    DirectoryOverlayRef overlay = nullptr;
    {
        KIRef index = ctx->index;
        // The overlay is retained under the lock, so it outlives the lock and stays valid through
        // the matching even if the index replaces it meanwhile.
        KIMutexLock lock(index->moveLock);
        if (index->overlay &&
            std::find(index->mergingIndexIds.begin(), index->mergingIndexIds.end(),
                      ContentIndexGetId(ci)) != index->mergingIndexIds.end()) {
            overlay = index->overlay;
            retainOverlayTree(overlay);
        }
    }
    ContentIndexDocSetContextRef context = nullptr;
    for (int attempt = 0; attempt < kMatchAttempts && ki_querypipe_is_valid(ctx->pipe); ++attempt) {
        if (attempt > 0) kiLogError(LOG_QUERY, "Looping %ld", long(attempt));
        // Each attempt starts from null entries, so nothing left by a failed one is taken for a
        // result.
        std::fill(sets.begin(), sets.end(), nullptr);
        context =
            ContentIndexMatchQueryNodesLazy(ci, overlay, TSIndex(distinct.size()), distinct.data(),
                                            sets.data(), ki_querypipe_cancelptr(ctx->pipe));
        if (context) break;
    }
    if (overlay) releaseOverlayTree(overlay);
    if (context && ki_querypipe_is_valid(ctx->pipe)) {
        for (int64_t i = 0; i < ctx->cinodeCount; ++i) {
            KI_CHECK("KISearchCtx_METADATA", slot[size_t(i)] < distinct.size(),
                     "(size_t)docs[i]<j");
            KI_CHECK("KISearchCtx_METADATA", sets[slot[size_t(i)]], "cidocs[(size_t)docs[i]]");
            // Every cinode gets its own reference, even where several share one set, so the caller
            // can release its array entry by entry. The references of the distinct list are
            // dropped right after.
            out[i] = ContentIndexDocSetRetain(sets[slot[size_t(i)]]);
        }
        for (ContentIndexDocSetRef &s : sets) dispose(s);
        // The cached words in a record's tree stay only when its previous set held documents;
        // otherwise they are released before the new evaluation.
        for (size_t r = 0; r < ctx->recordCount(); ++r)
            if (!previous[r] || ContentIndexDocSetIsEmpty(previous[r]))
                clear_cache_releasing(ctx->rec(r).ciTree);
        return context;
    }
    // On failure the previous sets are released here as well, and out is all null. The caller must
    // not release them again.
    for (size_t r = 0; r < ctx->recordCount(); ++r) dispose(previous[r]);
    for (ContentIndexDocSetRef &s : sets) dispose(s);
    if (context) ContentIndexDocSetContextRelease(context);
    for (int64_t i = 0; i < ctx->cinodeCount; ++i) out[i] = nullptr;
    return nullptr;
}

// Walks the remaining content indexes, sync before live, until the main query has a set that is
// not known to be empty, then opens an iterator over the records' sets or, in one case, a store
// scan. The result is true when one of the two is ready. Sets passed in given stay the caller's:
// they are retained here and used in place of the records' own. fromRefill rules the scan out.
bool KISearchCtx_METADATA::gatherIndexInfo(KISearchCtx_METADATA *ctx, ContentIndexDocSetRef *given,
                                           bool fromRefill) {
    KIRef index = ctx->index;
    const double started = now();
    if (index->setGeneration.load() != ctx->generation) {
        // Indexes may have moved from the live set into a sync set already walked: the walk
        // starts again over both (the pipe drops ids already sent).
        ctx->beginWalk();
        ctx->cleanUp();
    } else if ((ctx->syncList && ctx->syncSource != index->syncSet) ||
               (ctx->liveList && ctx->liveSource != index->liveSet)) {
        // The generation is unchanged but a list was replaced: just the replaced list is taken
        // again and walked from its end, while the other keeps its position.
        if (ctx->syncList && ctx->syncSource != index->syncSet) ctx->takeSyncList();
        if (ctx->liveList && ctx->liveSource != index->liveSet) ctx->takeLiveList();
        ctx->cleanUp();
    }
    kiLogDebug(LOG_QUERY, "Get doc set!");
    const size_t records = ctx->recordCount();
    bool haveContext = false;
    while (!ctx->done) {
        // Record 0 alone decides when to stop. The lifting records' sets merely mark which of its
        // documents they match, so an empty one does not prolong the walk.
        if (ctx->record.docSet && !ContentIndexDocSetIsEmpty(ctx->record.docSet)) break;
        if (ctx->syncRemaining == 0 && ctx->liveRemaining == 0) break;
        if (!ki_querypipe_is_valid(ctx->pipe)) break;
        std::vector<ContentIndexDocSetRef> previous(records, nullptr);
        for (size_t r = 0; r < records; ++r) {
            previous[r] = retained(given ? given[r] : ctx->rec(r).docSet);
            dispose(ctx->rec(r).docSet);
        }
        auto drop_previous = [&previous] {
            for (ContentIndexDocSetRef &p : previous) dispose(p);
        };
        if (ctx->docContext) ContentIndexDocSetContextRelease(ctx->docContext);
        ctx->docContext = nullptr;
        ContentIndexRef ci = nullptr;
        if (ctx->syncRemaining > 0) {
            ci = ctx->syncList->items[--ctx->syncRemaining];
            if (ki::testing::metadata_walk_observer)
                ki::testing::metadata_walk_observer(index, true, ctx->syncRemaining);
            // The live list is taken at the moment the last sync index is picked. If the
            // generation moved meanwhile, the walk is set back to the beginning.
            if (ctx->syncRemaining == 0 && !ctx->takeLiveListChecked()) ctx->beginWalk();
        } else if (ctx->liveRemaining > 0) {
            ci = ctx->liveList->items[--ctx->liveRemaining];
            if (ki::testing::metadata_walk_observer)
                ki::testing::metadata_walk_observer(index, false, ctx->liveRemaining);
        }
        if (!ci) {
            drop_previous();
            break;
        }
        if (ctx->singleIndex) {
            // Only the named content index is searched; the walk ends with it.
            if (ContentIndexGetId(ci) != ctx->singleIndexId) {
                dispose(previous[0]);
                continue;
            }
            ctx->done = true;
        }
        const double t0 = now();
        // The term nodes are collected once, at the first index reached here, from all records in
        // order, and reused for every later index. The order matters: the evaluation below
        // consumes the sets in the same order.
        if (!ctx->cinodesMade) {
            ctx->cinodesMade = true;
            for (size_t r = 0; r < records; ++r) {
                bool lifting = false;
                ctx->cinodes =
                    preIterateQueryForIndex(index, ci, ctx->rec(r).ciTree, ctx->cinodes,
                                            r == 0 ? &ctx->needsObjectStore : &lifting,
                                            &ctx->cinodeCount, &ctx->cinodeCapacity, ctx->user);
            }
        }
        if (ctx->query) kiquery_addsetuptime(ctx->query, now() - t0);
        // An index of the current format that has handed out no document id yields no document,
        // whatever the tree: its lookups are skipped. Not with the store scan a set of all
        // documents may start (0x80), nor for the walk's last index, which decides how the walk
        // ends.
        if (!ctx->singleIndex && !(ctx->options & 0x80) && !ci_is_legacy(ci) &&
            ContentIndexPayloadCount(ci) <= 1 && ctx->syncRemaining + ctx->liveRemaining > 0) {
            drop_previous();
            continue;
        }
        // One entry more than there are nodes, so the array is not empty even for a query without
        // term leaves.
        std::vector<ContentIndexDocSetRef> sets(size_t(ctx->cinodeCount) + 1, nullptr);
        ContentIndexDocSetContextRef context = nullptr;
        if (ctx->cinodeCount > 0) {
            context = processNodes(ctx, ci, previous.data(), sets.data());
            if (!context) {
                kiLogInfo(LOG_QUERY, "Got NULL context from processNodes");
                // No drop_previous on this path, because processNodes has already released those
                // sets.
                break;
            }
        } else {
            // No term leaves: the constant sets need a context over the index's postings only.
            context = ContentIndexMatchQueryNodesLazy(ci, nullptr, 0, nullptr, nullptr,
                                                      ki_querypipe_cancelptr(ctx->pipe));
            if (!context) {
                drop_previous();
                kiLogInfo(LOG_QUERY, "Got NULL context from processNodes");
                break;
            }
        }
        const double t1 = now();
        // One cursor runs through the sets of all records. With two term leaves in the main tree
        // and one in a lifted tree, the main record takes sets 0 and 1, the lifted one takes set
        // 2, and the cursor ends at 3. A different end means that trees and nodes no longer agree.
        int64_t at = 0;
        for (size_t r = 0; r < records; ++r) {
            bool lifting = false;
            ctx->rec(r).docSet = evaluateFuzzyQueryForIndex(
                index, ci, ctx->rec(r).ciTree,
                [ctx](const char *q, ContentIndexDocSetRef s, uint32_t flags) {
                    // Called with the set found for a query string; flag 0x400 sends it to the
                    // content matches, otherwise it goes to the path matches. The key can be null
                    // when the bytes are not valid UTF-8, hence the test before its release.
                    if (!q) return;
                    TSStringRef key = TSStringCreateWithCString(nullptr, q, kTSStringEncodingUTF8);
                    if (flags & 0x400)
                        ctx->populateContentMatches(key, s);
                    else
                        ctx->populatePathMatches(key, s);
                    if (key) TSRelease(TSTypeRef(key));
                },
                sets.data(), &at, r == 0 ? &ctx->needsObjectStore : &lifting);
        }
        KI_CHECK("KISearchCtx_METADATA", at == ctx->cinodeCount, "idx==ctx->cinodeCount");
        for (int64_t i = 0; i < ctx->cinodeCount; ++i) dispose(sets[size_t(i)]);
        if (ctx->query) kiquery_addtermtime(ctx->query, now() - t1);
        kiLogInfo(LOG_QUERY, "Computed doc set in %f seconds!", now() - t1);
        drop_previous();
        ctx->docContext = context;
        haveContext = true;
        // After the single named index nothing may follow, so both cursors are zeroed and a later
        // gather finds the walk at its end.
        if (ctx->done) ctx->syncRemaining = ctx->liveRemaining = 0;
    }
    const double tp = now();
    // Every exit below goes through here, so the match context is released whether or not an
    // iterator was made from it.
    auto finish = [&](bool r) {
        if (ctx->query) kiquery_addpostingstime(ctx->query, now() - tp + 0 * started);
        if (ctx->docContext) ContentIndexDocSetContextRelease(ctx->docContext);
        ctx->docContext = nullptr;
        return r;
    };
    // haveContext stays false when the walk ended without evaluating any index, for example
    // because the pipe was cancelled or both cursors were already at 0.
    if (!ki_querypipe_is_valid(ctx->pipe) || !haveContext || !ctx->record.docSet)
        return finish(false);
    // The store form of the query is needed just when the index terms cannot decide alone. It is
    // compiled at most once and kept by the record.
    if (ctx->needsObjectStore && !ctx->record.sdbTree)
        ctx->record.sdbTree = compileToSDBQuery(ctx->primary, nullptr);
    // With the main query's set All, the iterator runs over it alone: every document is a
    // candidate (the lifting records then mark none).
    size_t iterated = records;
    if (ContentIndexDocSetIsAll(ctx->record.docSet)) {
        // Every document is a candidate here, so an ungrouped query that fetches attributes, with
        // option 0x80, reads the store directly. A gather made while refilling or between rounds
        // does not switch over.
        if (!ctx->singleIndex && ctx->kind != kKIQueryKindGroupedServer &&
            ctx->kind != kKIQueryKindGrouped && (ctx->options & 0x80) && ctx->fetchAttributes &&
            TSArrayGetCount(ctx->fetchAttributes) > 0 && !fromRefill) {
            query_node_t a = ctx->record.sdbTree, b = ctx->record.secondaryTree;
            // Ownership of both trees passes to degenerateNode. The record's pointers are nulled
            // so that cleanUp and the destructor do not touch the trees a second time.
            ctx->record.sdbTree = ctx->record.secondaryTree = nullptr;
            if (a && b)
                ctx->degenerateNode = ki::query::makeAndNode(a, b, true, true);
            else
                ctx->degenerateNode = a ? a : b ? b : db_make_query_node("*=*");
            ctx->scan = db_open_query_with_expr(index->store, 0, ctx->degenerateNode,
                                                ctx->languages, db_query_scan_eval);
            if (!ctx->scan) {
                kiLogDebug(LOG_QUERY, "Couldn't create raw sdb iterator");
                return finish(false);
            }
            return finish(true);
        }
        iterated = 1;
    } else if (ContentIndexDocSetIsEmpty(ctx->record.docSet)) {
        return finish(false);
    }
    std::vector<ContentIndexDocSetRef> sets(iterated, nullptr);
    for (size_t r = 0; r < iterated; ++r) {
        sets[r] = ctx->rec(r).docSet;
        if (isNegativeQuery(ctx->rec(r).ciTree)) ContentIndexDocSetSetNegative(sets[r]);
    }
    if (ctx->iterator) ContentIndexDocSetIteratorDispose(ctx->iterator);
    ctx->iterator =
        ContentIndexDocSetsCreateIterator(sets.data(), int64_t(iterated), ctx->docContext);
    // Remembered for refillOids: with a single set iterated there are no memberships to report,
    // and it passes no lifting buffers.
    ctx->iteratedSets = iterated;
    size_t found = 0;
    // One step is taken at once, so that refillOids, which resolves before it steps, may already
    // find ids. The step's result is left for later steps to report.
    if (ctx->iterator) (void)ContentIndexDocSet_Step(ctx->iterator, &found);
    return finish(ctx->iterator != nullptr);
}

// Marks for each record the groups that have reached maxPerGroup. Group g is counted in counters[g
// + 1] and marked as bit g; group 17 is left out. A record's figure is the maximum over itself and
// all records after it: counts 5, 9, 2 become 9, 9, 2, so with a maximum of 8 the first two
// records are done with that group. A maximum of 0 marks nothing.
void KISearchCtx_METADATA::calculateDoneness(int64_t out[20], KISearchCtx_METADATA *ctx,
                                             int64_t *doneness) {
    const size_t records = ctx->recordCount();
    const KIMetadataRecord &last = ctx->rec(records - 1);
    for (int g = 0; g < 20; ++g) out[g] = last.counters[g].load();
    for (size_t r = 0; r < records; ++r) doneness[r] = 0;
    for (int g = 1; g <= 18; ++g) {
        if (g == 17) continue;
        int64_t running = last.counters[g + 1].load();
        for (size_t r = records; r-- > 0;) {
            running = std::max<int64_t>(running, ctx->rec(r).counters[g + 1].load());
            if (ctx->maxPerGroup > 0 && running >= ctx->maxPerGroup) doneness[r] |= int64_t(1) << g;
            if (records - r <= 3) out[g + 1] = running;
        }
    }
}

// The arrays are parallel and grow together, which is why the size of oids can speak for all of
// them. They are not shrunk, so memory from a large batch is reused.
void KISearchCtx_METADATA::growBuffers(size_t n) {
    if (oids.size() >= n) return;
    oids.grow(n);
    docIds.grow(n);
    checks.grow(n);
    groups.grow(n);
    for (auto &m : lifted) m->matches.grow(n);
}

// Appends ids from the iterator to the parallel buffers until batch is reached, the deadline
// passes or the source runs dry. The result tells whether more may follow; false makes
// performSearch move to the next content index once the buffer is used up.
bool KISearchCtx_METADATA::refillOids(KISearchCtx_METADATA *ctx, bool mayGather, double deadline,
                                      size_t batch) {
    if (!ctx->iterator) return false;
    const uint32_t o = ctx->options;
    uint32_t flags = 0;
    // Some option bits are passed on and others are inverted. Options of just 0x100 on a query
    // that is not negative give 0x1, 0x2, 0x10 and 0x20, together 0x33.
    if (!(o & 0x80)) flags |= 0x1;
    if (o & 0x100) flags |= 0x2;
    if (isNegativeQuery(ctx->record.ciTree)) flags |= 0x4;
    if (o & 0x1000) flags |= 0x8;
    if (!(o & 0x100000)) flags |= 0x10;
    if (!((o & 0x200000) && (o & 0x400000))) flags |= 0x20;
    ctx->checkNeeded = false;
    const double t = now();
    bool badBatch = false;
    const bool serverGrouped = ctx->kind == kKIQueryKindGroupedServer && !(o & 0x80);
    std::vector<int64_t> doneness(ctx->recordCount(), 0);
    std::vector<char *> memberships;
    auto resolve = [&]() {
        // Room is made for a whole batch beyond what is buffered: 1200 ids and a batch of 3000
        // give a capacity of 4200. The total can therefore exceed batch.
        ctx->growBuffers(ctx->oidCount + batch);
        // Steps that mark no memberships leave the new entries unmatched.
        for (auto &m : ctx->lifted)
            std::fill(m->matches.data() + ctx->oidCount, m->matches.data() + m->matches.size(), 0);
        // The pointers are collected again at every step because growing may have moved the
        // buffers.
        memberships.clear();
        for (auto &m : ctx->lifted)
            memberships.push_back(reinterpret_cast<char *>(m->matches.data()));
        char **lifting = ctx->iteratedSets > 1 ? memberships.data() : nullptr;
        bool any = false;
        const size_t capacity = ctx->oidCount + batch;
        if (ctx->kind == kKIQueryKindGroupedServer && (o & 0x80)) {
            const size_t before = ctx->oidCount;
            (void)ContentIndexDocSetResolveOIDs_Step(ctx->iterator, ctx->oids.data(),
                                                     ctx->docIds.data(), ctx->checks.data(),
                                                     capacity, &ctx->oidCount, &any, flags);
            // This step writes no group bytes: its entries are in no group.
            std::fill(ctx->groups.data() + before, ctx->groups.data() + ctx->oidCount, 0);
        } else if (serverGrouped) {
            int64_t counters[20];
            // Computed anew for each step, so that groups filled by earlier windows are already
            // marked as done.
            calculateDoneness(counters, ctx, doneness.data());
            badBatch = ContentIndexDocSetResolveOIDsAndGroups_Step(
                           ctx->iterator, ctx->oids.data(), ctx->docIds.data(), ctx->checks.data(),
                           reinterpret_cast<char *>(ctx->groups.data()), lifting, doneness.data(),
                           capacity, &ctx->oidCount, &any, flags, 4, 2 * batch / 17) != 0;
        } else {
            (void)ContentIndexDocSetResolveOIDsAndGroups_Step(
                ctx->iterator, ctx->oids.data(), ctx->docIds.data(), ctx->checks.data(),
                reinterpret_cast<char *>(ctx->groups.data()), lifting, nullptr, capacity,
                &ctx->oidCount, &any, flags, 0, batch);
        }
        // Stays set once any step reports it: a single such entry makes hand_on look at the check
        // bytes of its window.
        ctx->checkNeeded = ctx->checkNeeded || any;
    };
    // Runs before any stepping, to collect what the step at the end of gatherIndexInfo made
    // available.
    resolve();
    kiLogDebug(LOG_QUERY, "Count: %ld", long(ctx->oidCount));
    bool keepGoing = true;
    bool timedOut = false;
    if (!badBatch) {
        while (ctx->oidCount < batch && keepGoing && ctx->iterator) {
            size_t available = 0;
            // Steps until enough documents are pending, and resolves them together afterwards.
            // When the deadline has already passed the loop is skipped, and keepGoing still says
            // that there may be more.
            while (now() < deadline && ctx->oidCount < batch && available < batch && keepGoing) {
                keepGoing = ContentIndexDocSet_Step(ctx->iterator, &available) == kCIDocSetStepMore;
                if (!ki_querypipe_is_valid(ctx->pipe)) {
                    // On cancellation the buffered ids are discarded, so _performSearch finds none
                    // and hands nothing on.
                    ctx->oidCount = 0;
                    if (ctx->query) kiquery_addpostingstime(ctx->query, now() - t);
                    kiLogInfo(LOG_QUERY, "Canceled; leaving with: %ld", long(ctx->oidCount));
                    return false;
                }
            }
            kiLogInfo(LOG_QUERY, "Available: %ld (%ld)", long(available), long(ctx->oidCount));
            const size_t before = ctx->oidCount;
            resolve();
            // The last step may end the iterator and still leave ids to resolve. New ids therefore
            // earn another pass, and the source counts as dry only after a pass that added none.
            if (ctx->oidCount > before) keepGoing = true;
            if (now() > deadline) {
                kiLogInfo(LOG_QUERY, "Timeout");
                timedOut = true;
                break;
            }
            if (keepGoing) {
                if (badBatch) break;
                continue;
            }
            // Fills the batch from the next content index instead of returning short. cleanUp
            // drops the cached words of the store and secondary trees, so this is done only while
            // no buffered id still waits for an evaluation and the batch wants no match details.
            if (ctx->oidCount < batch && mayGather && !ctx->checkNeeded && !ctx->needsObjectStore &&
                !ctx->record.secondaryTree) {
                std::vector<ContentIndexDocSetRef> moved(ctx->recordCount(), nullptr);
                for (size_t r = 0; r < moved.size(); ++r) {
                    // The sets are moved out of the records, so cleanUp does not release them and
                    // the next gather can still see them as previous sets.
                    moved[r] = ctx->rec(r).docSet;
                    ctx->rec(r).docSet = nullptr;
                }
                ctx->cleanUp();
                keepGoing = gatherIndexInfo(ctx, moved.data(), true);
                for (ContentIndexDocSetRef &m : moved) dispose(m);
                if (!keepGoing) kiLogInfo(LOG_QUERY, "Couldn't gather.");
                continue;
            }
            kiLogInfo(LOG_QUERY, "Abandoning");
            break;
        }
    }
    kiLogInfo(LOG_QUERY,
              "Extracted %ld oids in %f seconds! bad batch:%s batch full:%s timeout:%s "
              "keepgoing:%s iterator:%s check needed:%s",
              long(ctx->oidCount), now() - t, badBatch ? "Yes" : "No",
              ctx->oidCount >= batch ? "Yes" : "No", timedOut ? "Yes" : "No",
              keepGoing ? "Yes" : "No", ctx->iterator ? "Yes" : "No",
              ctx->checkNeeded ? "Yes" : "No");
    if (ctx->query) kiquery_addpostingstime(ctx->query, now() - t);
    return keepGoing;
}

// ---- Steps
// ---------------------------------------------------------------------------------------

void KISearchCtx_METADATA::startBatch(PartialQueryResults *batch, size_t n) {
    batch->start(ki_querypipe_storetag(pipe),
                 ki_querypipe_adding(pipe) ? kKIResultSeqAdded : kKIResultSeqRemoved, TSIndex(n));
}

// The position counts from the start of the window under check: with a checkBase of 3000, position
// 5 is entry 3005. This relies on check_window compacting the buffers only after the check has
// returned.
void KISearchCtx_METADATA::_indexDeleteMissingItem(void *context, TSIndex i, oid_t oid) {
    auto *ctx = static_cast<KISearchCtx_METADATA *>(context);
    const size_t at = ctx->checkBase + size_t(i);
    const uint64_t docId = at < ctx->docIds.size() ? ctx->docIds[at] : ~uint64_t(0);
    delete_missing(ctx->index, docId, oid, ki_querypipe_cancelptr(ctx->pipe));
}

// Does one round and returns whether another is worth scheduling. A round may hand on nothing and
// still return true, for instance when it spent itself on gathering the next content index.
bool KISearchCtx_METADATA::performSearch(PartialQueryResults *batch) {
    int saved = -1;
    if (!setDir(index->dirFd, &saved)) return false;
    bool more = false;
    if (!ki_querypipe_is_valid(pipe)) {
        more = false;
    } else if (scan) {
        // The scan comes before the iterator tests, as a search that runs on a scan has no
        // iterator.
        more = _performSearch_degenerate(this, batch);
    } else if (!iterator && currentOid >= oidCount) {
        // Ids can still be buffered after the iterator is gone; the search ends when both are used
        // up.
        more = false;
    } else if (listsChanged()) {
        // Buffered ids and cached sets come from a list that has been replaced, so they are all
        // dropped and this round only gathers. Results start again in the next round.
        cleanUp();
        for (size_t r = 0; r < recordCount(); ++r) clear_cache_releasing(rec(r).ciTree);
        oidCount = currentOid = 0;
        more = gatherIndexInfo(this, nullptr, true);
    } else {
        // 1 means come back for more, -1 means that the query has enough, and 0 means that this
        // content index is exhausted and the walk goes on.
        const int r = _performSearch(this, batch);
        if (r == 1) {
            more = true;
        } else if (r == -1) {
            cleanUp();
            for (size_t k = 0; k < recordCount(); ++k) clear_cache_releasing(rec(k).ciTree);
            more = false;
        } else {
            // Retained before cleanUp releases the records' references. processNodes looks at
            // these sets to decide which cached words may stay.
            std::vector<ContentIndexDocSetRef> kept(recordCount(), nullptr);
            for (size_t k = 0; k < kept.size(); ++k) kept[k] = retained(rec(k).docSet);
            cleanUp();
            more = gatherIndexInfo(this, kept.data(), true);
            for (ContentIndexDocSetRef &k : kept) dispose(k);
        }
    }
    resetDir(saved);
    return more;
}

bool KISearchCtx_METADATA::_performSearch_degenerate(KISearchCtx_METADATA *ctx,
                                                     PartialQueryResults *batch) {
    QueryFunctionCallbackContext_METADATA cb(ctx->index, ctx, ctx->user);
    // The callback context lives on this stack frame, so the scan's pointer to it is cleared on
    // both ways out below.
    db_query_set_client_context(ctx->scan, cb.evalContext());
    kiLogDebug(LOG_QUERY, "%s", "_performSearch_degenerate");
    const int r = db_read_query(ctx->scan);
    const int n = db_query_get_result_count(ctx->scan);
    // Result 35 keeps the search going even without rows, and rows keep it going whatever the
    // result. A round with neither ends it.
    const bool more = r == 35 || n > 0;
    if (n <= 0) {
        db_query_set_client_context(ctx->scan, nullptr);
        return more && r == 35;
    }
    // A coalescing query collects attributes object by object instead of filling a list, so it
    // neither starts nor ends the batch.
    if (ctx->kind != kKIQueryKindCoalescing) ctx->startBatch(batch, size_t(n));
    db_obj **objects = db_query_get_results(ctx->scan);
    std::vector<oid_t> ids(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) ids[size_t(i)] = objects[i]->oid;
    std::vector<uint8_t> reject(static_cast<size_t>(n), 0);
    if (needs_check(ctx)) {
        ki::PermissionIndex perm = permission_index(ctx->index);
        ScanMissing missing{ctx, objects};
        const double t = now();
        // A nonzero result rejects the whole block: items whose check did not complete are
        // withheld rather than shown.
        if (ki::checkAccessAndScopesForOIDs(
                &perm, ctx->user, ctx->itemsOfInterest, size_t(n), ids.data(),
                reinterpret_cast<char *>(reject.data()), ctx->scopes,
                reinterpret_cast<const Boolean *>(ki_querypipe_cancelptr(ctx->pipe)),
                degenerate_delete_missing, &missing, false, false, ctx->user == nullptr, false,
                false) != 0)
            std::fill(reject.begin(), reject.end(), 1);
        if (ctx->query) kiquery_addpermissiontime(ctx->query, now() - t);
    }
    const TSIndex attributeCount = batch->attributeCount;
    if (ctx->kind == kKIQueryKindCoalescing) {
        for (int i = 0; i < n; ++i) {
            if (reject[size_t(i)]) {
                kiLogDebug(LOG_QUERY, "No permission for %llx", (unsigned long long)ids[size_t(i)]);
                continue;
            }
            if (attributeCount > 0)
                collectAttributesFromDBO(ctx->index, objects[i], attributeCount, batch,
                                         ctx->languages);
        }
    } else {
        const double t = now();
        // Rejected rows are not removed first. The arrays keep all n entries and the reject bytes
        // travel with them.
        _fillPlistBytes_oid_dbo(ctx->index, batch->plist, attributeCount, ids.data(),
                                attributeCount > 0 ? objects : nullptr, n, batch, reject.data(),
                                ctx->languages, false, ctx->user, ctx->extraNodes, ctx->extraCount);
        kiLogInfo(LOG_QUERY, "Encoded results in %f seconds!", now() - t);
        batch->end();
        kiLogDebug(LOG_QUERY, "%p found %ld results\n", static_cast<void *>(ctx), long(n));
    }
    db_query_set_client_context(ctx->scan, nullptr);
    return more;
}

namespace {

// Kind 1 without option 0x80: narrows the maximum per group so the requested count spreads over
// the groups seen; true when the search has enough.
bool fill_computation(KISearchCtx_METADATA *ctx) {
    int64_t c[20];
    std::vector<int64_t> doneness(ctx->recordCount(), 0);
    KISearchCtx_METADATA::calculateDoneness(c, ctx, doneness.data());
    const int64_t T = ctx->requestedPerGroup;
    int64_t m = ctx->maxPerGroup;
    int64_t full = -1;
    // Repeats until lowering the maximum makes no further group full. The number of full groups
    // must grow with each pass and cannot exceed 18, so the loop ends. With 100 requested, a
    // maximum of 40 and counts 60, 50 and 5, two groups are full: 100 less 3 non-empty groups is
    // 97, split over 2 and rounded up is 49. Both are still full at 49, and the loop stops.
    for (;;) {
        int64_t nonEmpty = 0, nowFull = 0;
        for (int g = 1; g <= 18; ++g) {
            if (c[g + 1] > 0) ++nonEmpty;
            if (c[g + 1] >= m) ++nowFull;
        }
        if (nowFull <= full) break;
        full = nowFull;
        m = T - nonEmpty;
        if (full > 0) m = (m + full - 1) / full;
    }
    ctx->maxPerGroup = m;
    int64_t unfilled = 0, total = 0;
    for (int g = 1; g <= 18; ++g) {
        total += c[g + 1];
        if (c[g + 1] < m)
            ++unfilled;
        else
            ctx->fullGroupMask |= uint64_t(1) << g;
    }
    ctx->unfilledGroups = unfilled;
    // Enough means both that at most three groups are short and that more than twice the requested
    // number was found: for 100 requested, at least 201.
    if (unfilled <= 3 && 2 * T < total) {
        kiLogInfo(LOG_QUERY, "exiting - total count: %ld Unfilled: %ld", long(total),
                  long(unfilled));
        return true;
    }
    return false;
}

// The window's kept ids move to its front, with their check and group bytes; the count kept.
size_t check_window(KISearchCtx_METADATA *ctx, size_t start, size_t n) {
    // Without a check the window is kept whole and the buffers stay as they are.
    if (!needs_check(ctx)) return n;
    std::vector<uint8_t> reject(n, 0);
    ki::PermissionIndex perm = permission_index(ctx->index);
    // Set before the check starts, because the callback for missing items adds it to its position
    // to find the document id.
    ctx->checkBase = start;
    const double t = now();
    if (ki::checkAccessAndScopesForOIDs(
            &perm, ctx->user, ctx->itemsOfInterest, n, ctx->oids.data() + start,
            reinterpret_cast<char *>(reject.data()), ctx->scopes,
            reinterpret_cast<const Boolean *>(ki_querypipe_cancelptr(ctx->pipe)),
            KISearchCtx_METADATA::_indexDeleteMissingItem, ctx, false, false, ctx->user == nullptr,
            false, false) != 0)
        std::fill(reject.begin(), reject.end(), 1);
    const double seconds = now() - t;
    kiLogInfo(LOG_QUERY, "Scope checked %ld dbos in %f seconds!", long(n), seconds);
    if (ctx->query) {
        if (ctx->scopes && TSArrayGetCount(ctx->scopes) > 0)
            kiquery_addscopetime(ctx->query, seconds);
        else
            kiquery_addpermissiontime(ctx->query, seconds);
    }
    // Compacts in place. The write position never passes the read position, so no unread entry is
    // overwritten: in a window starting at 10 with the middle one of three rejected, entry 12
    // moves to 11 and two are kept. All parallel arrays move together, or an id would end up with
    // another's group or check byte.
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i) {
        if (reject[i]) continue;
        const size_t from = start + i, to = start + kept;
        ctx->oids[to] = ctx->oids[from];
        ctx->docIds[to] = ctx->docIds[from];
        ctx->checks[to] = ctx->checks[from];
        ctx->groups[to] = ctx->groups[from];
        for (auto &m : ctx->lifted) m->matches[to] = m->matches[from];
        ++kept;
    }
    kiLogInfo(LOG_QUERY, "Permission for %ld items!", long(kept));
    return kept;
}

// Decides how a checked window becomes results: packOids hands on ids straight from the buffers,
// readSDBForOids goes through the store for ids that need an evaluation or attributes.
void hand_on(KISearchCtx_METADATA *ctx, size_t at, size_t kept, PartialQueryResults *batch) {
    const oid_t *ids = ctx->oids.data() + at;
    const uint8_t *checks = ctx->checks.data() + at;
    const uint8_t *groups = ctx->groups.data() + at;
    std::vector<const uint8_t *> liftedBytes;
    for (auto &m : ctx->lifted) liftedBytes.push_back(m->matches.data() + at);
    const uint8_t *const *lifted = liftedBytes.empty() ? nullptr : liftedBytes.data();
    const bool attributes = batch->attributeCount > 0;
    const bool gathers = ki_querypipe_gather(ctx->pipe);
    // The check bytes can split the window only when nothing else requires the store for every id:
    // no store leaves, no secondary tree, and no attributes to fetch while gathering.
    if (ctx->checkNeeded && !ctx->needsObjectStore && !ctx->record.secondaryTree &&
        (!attributes || !gathers)) {
        size_t flagged = 0;
        for (size_t i = 0; i < kept; ++i) flagged += checks[i] != 0;
        if (flagged == 0) {
            KISearchCtx_METADATA::packOids(ctx, ids, groups, lifted, kept, batch, false);
        } else if (flagged == kept) {
            KISearchCtx_METADATA::readSDBForOids(ctx, ids, groups, lifted, kept, checks, batch,
                                                 false);
        } else {
            // A mixed window is divided by its check bytes: of five ids with two flagged, two go
            // through the store and three are packed. Both parts share one batch, which is opened
            // and closed here, and the flagged ids go first.
            std::vector<oid_t> readIds, packIds;
            std::vector<uint8_t> readGroups, packGroups;
            for (size_t i = 0; i < kept; ++i) {
                (checks[i] ? readIds : packIds).push_back(ids[i]);
                (checks[i] ? readGroups : packGroups).push_back(groups[i]);
            }
            ctx->startBatch(batch, kept);
            KISearchCtx_METADATA::readSDBForOids(ctx, readIds.data(), readGroups.data(), nullptr,
                                                 readIds.size(), nullptr, batch, true);
            KISearchCtx_METADATA::packOids(ctx, packIds.data(), packGroups.data(), nullptr,
                                           packIds.size(), batch, true);
            batch->end();
        }
        return;
    }
    // Every id has to pass through the store here. The check bytes go along only if a step
    // reported that some entry needs a check.
    if (ctx->needsObjectStore || ctx->record.secondaryTree || (attributes && gathers))
        KISearchCtx_METADATA::readSDBForOids(ctx, ids, groups, lifted, kept,
                                             ctx->checkNeeded ? checks : nullptr, batch, false);
    else
        KISearchCtx_METADATA::packOids(ctx, ids, groups, lifted, kept, batch, false);
}

}  // namespace

// Runs windows of refill, check and hand-on until the batch is reasonably full, time is up or the
// source is dry. Returns 1 for more, 0 when this content index is done and -1 when the query is
// satisfied; performSearch acts on the three values.
int KISearchCtx_METADATA::_performSearch(KISearchCtx_METADATA *ctx, PartialQueryResults *batch) {
    const KIQueryBatching *pairs = ctx->query ? query_batchingParameters(ctx->query) : nullptr;
    // The first batch has its own size and time limit, and later ones use entry 2. Without a query
    // the values are one second and 3000 ids.
    const KIQueryBatching pair =
        pairs ? pairs[ctx->firstBatch ? 0 : 2] : KIQueryBatching{1.0f, 3000};
    size_t size = pair.count;
    double timeout = pair.seconds;
    if (ctx->maxPerGroup != 0 && ki_querypipe_gather(ctx->pipe)) {
        if (ctx->kind == kKIQueryKindGroupedServer || ctx->kind == kKIQueryKindCountingServer) {
            int64_t c[20];
            std::vector<int64_t> d(ctx->recordCount(), 0);
            calculateDoneness(c, ctx, d.data());
            int64_t sum = 0;
            // Asks for as many ids as the groups still have room for. With a maximum of 10 and
            // empty counters that is 17 groups times 10, or 170; four hits in one group make it
            // 166.
            for (int g = 1; g <= 18; ++g)
                if (g != 17 && ctx->maxPerGroup > c[g + 1]) sum += ctx->maxPerGroup - c[g + 1];
            size = size_t(sum);
        } else if (ctx->kind == kKIQueryKindGrouped || ctx->kind == kKIQueryKindCounting) {
            const int64_t left = ctx->maxPerGroup - ctx->record.counters[1].load();
            // Twice the number still missing, which leaves room for ids that drop out: a maximum
            // of 10 with 4 found asks for 12.
            size = left > 0 ? size_t(2 * left) : 0;
        }
    }
    if (size == 0 || size > kMaxBatch) size = kMaxBatch;
    kiLogDebug(LOG_QUERY, "%s", "_performSearch");
    bool throttled = false;
    int32_t waiting = 0;
    if (ki_workqueue *q = ctx->queue(ctx->priority + 1)) {
        ki_work_scheduler *parent = ki_workqueue_get_parent(q);
        ki_work_scheduler *root = parent ? ki_scheduler_root(parent) : nullptr;
        waiting = root ? ki_scheduler_waiting_items(root) : 0;
        // With at least four items waiting on a serial scheduler, this search gives way: at most
        // 3000 ids, at most 0.05 seconds, and one window per call.
        if ((root && ki_scheduler_serial(root) && waiting > 3) ||
            (parent && ki_scheduler_serial(parent) && ki_scheduler_waiting_items(parent) >= 4)) {
            size = std::min<size_t>(size, 3000);
            timeout = std::min(timeout, 0.05);
            throttled = true;
        }
    }
    kiLogInfo(LOG_QUERY, "Batch size: %ld. Timeout: %f. Waiting: %d", long(size), timeout,
              int(waiting));
    const double deadline = now() + timeout;
    bool more = true;
    for (;;) {
        // The buffer is refilled only when it is used up. Ids left over from an earlier call are
        // worked off first, without touching the iterator.
        if (ctx->currentOid >= ctx->oidCount) {
            ctx->currentOid = ctx->oidCount = 0;
            const bool mayGather = !ki_wants_match_info(batch);
            more = refillOids(ctx, mayGather, deadline, size);
            kiLogDebug(LOG_QUERY, "Refilled oids. More: %s", more ? "true" : "false");
        } else {
            KI_CHECK("KISearchCtx_METADATA", ctx->currentOid != 0, "self->currentOid!=0");
        }
        // Nothing was resolved: true from the refill asks for another round, false sends
        // performSearch on to the next content index.
        if (ctx->oidCount == 0) return more ? 1 : 0;
        const size_t start = ctx->currentOid;
        const size_t n = std::min(size, ctx->oidCount - start);
        const double t = now();
        const size_t kept = check_window(ctx, start, n);
        // A full first window in which nothing survived suggests that many more are needed, so the
        // query's first batch size is multiplied by four: 3000 becomes 12000, and 20000 stops at
        // 65000. firstBatch stays set, because the function returns before it is cleared.
        if (ctx->firstBatch && kept == 0 && pairs && n == pairs[0].count && ctx->query)
            ctx->query->batching[0].count = pairs[0].count * 4 > 65000 ? 65000 : pairs[0].count * 4;
        // Advances by the whole window, not by the kept ids, as rejected ones are used up too. Ids
        // behind the window stay for the next pass or call.
        ctx->currentOid += n;
        const bool buffered = ctx->currentOid < ctx->oidCount;
        if (kept == 0) return (more || buffered) ? 1 : 0;
        hand_on(ctx, start, kept, batch);
        if (ctx->query) kiquery_addsdbtime(ctx->query, now() - t);
        ctx->firstBatch = false;
        const int64_t c1 = ctx->record.counters[1].load();
        if (ctx->kind == kKIQueryKindGrouped) {
            // Returns -1, which ends the search, whereas the server-grouped case below returns 0
            // and lets the walk try the next content index.
            if (ctx->maxPerGroup > 0 && c1 >= ctx->maxPerGroup) return -1;
        } else if (ctx->kind == kKIQueryKindGroupedServer && (ctx->options & 0x80)) {
            if (ctx->maxPerGroup > 0 && c1 >= ctx->maxPerGroup) return 0;
            kiLogDebug(LOG_QUERY, "Not enough data yet. More to collect: %s",
                       (more || buffered) ? "true" : "false");
        } else if (ctx->kind == kKIQueryKindGroupedServer) {
            if (fill_computation(ctx)) return -1;
            kiLogInfo(LOG_QUERY, "Not enough data yet. Max per group: %ld Unfilled: %ld",
                      long(ctx->maxPerGroup), long(ctx->unfilledGroups));
        } else if (ctx->maxPerGroup != 0 && c1 >= ctx->maxPerGroup) {
            ctx->endGather = true;
        }
        // Two thirds of the wanted size is good enough: of 3000 wanted, 2000 kept end the round.
        if (3 * kept >= 2 * size) break;
        // Otherwise the next window shrinks by half of what was kept: 1000 kept out of 3000 leaves
        // a size of 2500.
        size -= kept / 2;
        if (size == 0 || now() >= deadline || throttled || ctx->endGather) break;
        // A dry source does not end the loop while ids are still buffered; they get their own
        // window first.
        if (!more) {
            if (ctx->currentOid >= ctx->oidCount) break;
        }
    }
    kiLogDebug(LOG_QUERY, "%p found %ld results\n", static_cast<void *>(ctx),
               long(ki_result_ids(batch->oids).size()));
    // Buffered ids count as more even after the source ran dry; returning 0 would make
    // performSearch gather the next content index before they were handed on.
    return (more || ctx->currentOid < ctx->oidCount) ? 1 : 0;
}
