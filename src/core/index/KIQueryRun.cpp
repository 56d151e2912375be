// The stub run of a registered query, its planning into node pairs and the choice of one search
// context per pair.
#include "core/index/KIQueryRun.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "base/KILog.h"
#include "core/index/KICISelect.h"
#include "core/index/KISearchCtxItemScope.h"
#include "core/index/KISearchCtxMetadata.h"
#include "core/index/KestrumIndex.h"
#include "core/sched/KIJob.h"
#include "core/user/KIUserCtx.h"
#include "host/fileops/MountPath.h"
#include "query/KIQuery.h"
#include "query/QueryAttrRewrite.h"
#include "query/QueryDecorate.h"
#include "query/QueryScopes.h"
#include "query/search/KISearchFS.h"
#include "query/search/KISearchIndex.h"
#include "store/datastore/DBInterface.h"

namespace {

// Piece flags that make a leaf on an unseen field still able to match (scope, path, text and
// computed leaves).
constexpr uint32_t kQPMayMatchUnseen = 0x2c0c00;

// Content index version from which remap_run_state renames attributes in the fetch list, the
// working tree and the grouping. doExecuteCracked also turns off the single tiny folder case from
// this version on.
constexpr uint32_t kVersionLater = 95;

// The negation bit is masked out, so a negated leaf is still a leaf. A leaf without a query piece
// does not count, which lets callers read n->qp unchecked.
bool is_leaf(const query_node *n) {
    return n && (n->type & ~uint32_t(kQueryNodeNegated)) == kQueryNodeLeaf && n->qp;
}

// A single-leaf tree on a field the store has never seen cannot match (unless "!=" or 6). A
// path leaf ("_kQVItemQueryPath...") is no stored field: the format renaming makes it a scope
// leaf, so it may match.
bool cannot_match(KIRef index, query_node_t tree) {
    if (!index->store || !is_leaf(tree)) return false;
    const query_piece *qp = tree->qp;
    if (!qp->field || std::strcmp(qp->field, "*") == 0) return false;
    if (std::strncmp(qp->field, "_kQVItemQueryPath", 17) == 0) return false;
    if (qp->flags & kQPMayMatchUnseen) return false;
    if (tree->type & kQueryNodeNegated) return false;
    if (qp->op == kQueryOpNotEqual || qp->op == 6) return false;
    // The store answers either kDBIdAbsent or 0 for a field it has no id for, and both count as
    // unseen.
    return db_get_id_for_field(index->store, qp->field) == kDBIdAbsent ||
           db_get_id_for_field(index->store, qp->field) == 0;
}

uint32_t ci_version(KIRef index) {
    // With neither set there is no format to speak of. The 0 matches no renaming range by being 95
    // or more, and since it lies below 95 it still permits the tiny folder case.
    if (!index->syncSet && !index->liveSet) return 0;
    return index->metaInfo.version;
}

void remap_tree(query_node_t *tree, TSDictionaryRef dict, KIPersistentIDStoreRef psid) {
    if (tree && *tree) queryRemapFieldsForStore(tree, dict, psid);
}

TSArrayRef retain_array(TSArrayRef a) { return a ? TSArrayRef(TSRetain(TSTypeRef(a))) : nullptr; }

void free_trees(query_node_t *trees, int64_t count) {
    if (!trees) return;
    for (int64_t i = 0; i < count; ++i) db_free_query_node(trees[i]);
    std::free(trees);
}

// Deep copies, because every search context takes over the grouping it is given. The array has one
// spare slot that calloc leaves null: 3 trees take 4 slots. No trees or a count of 0 gives NULL.
query_node_t *copy_trees(const query_node_t *trees, int64_t count) {
    if (!trees || count <= 0) return nullptr;
    auto *out = static_cast<query_node_t *>(std::calloc(size_t(count) + 1, sizeof(query_node_t)));
    KI_CHECK_ALLOC("KIQueryRun", out, "grouping", "");
    for (int64_t i = 0; i < count; ++i) out[i] = db_clone_query_node(trees[i]);
    return out;
}

bool is_constant(query_node_t t) {
    const uint32_t type = t ? (t->type & ~uint32_t(kQueryNodeNegated)) : 0;
    return t && (type == kQueryNodeTrue || type == kQueryNodeFalse);
}

// One leading underscore is ignored, so "kQVItemFSName" and "_kQVItemFSName" both qualify. A leaf
// without a field name does not, and keep_fs_leaves turns it into FALSE.
bool field_is_fs(const char *field) {
    if (!field) return false;
    if (field[0] == '_') ++field;
    return std::strncmp(field, "kQVItemFS", 9) == 0;
}

// Every leaf not on a file-system attribute becomes FALSE.
void keep_fs_leaves(query_node_t tree) {
    db_query_tree_apply_block(
        tree,
        [](query_node_t n) -> intptr_t {
            if (is_leaf(n) && !field_is_fs(n->qp->field)) {
                // The piece is freed and cleared together; a pointer left behind would be freed a
                // second time with the tree. The negation bit stays on the node.
                db_free_qp(n->qp);
                n->qp = nullptr;
                n->type = uint16_t(kQueryNodeFalse | (n->type & kQueryNodeNegated));
            }
            return 0;
        },
        nullptr);
}

// Takes over the tree and returns the one to use from then on. The steps receive the pointer's
// address and may replace the root, so the caller must keep the returned pointer and not its old
// one. changed is passed on to the rewriting step.
query_node_t prepare_fs_tree(query_node_t tree, bool *changed) {
    rewriteForFilesystem(&tree, changed);
    db_optimize_query_tree(&tree);
    decorateExpandingFunctions(&tree);
    return tree;
}

TSArrayRef root_scope(KIRef index) {
    char buf[1024];
    const char *root = ki_search_volume_path(index, buf);
    if (!root) return nullptr;
    TSStringRef s = TSStringCreateWithCString(nullptr, root, kTSStringEncodingUTF8);
    TSTypeRef values[1] = {s};
    TSArrayRef a = TSArrayCreate(nullptr, values, 1, &kTSTypeArrayCallBacks);
    // The array made with the type callbacks holds its own reference, so the local one is given up
    // here. The caller owns the array.
    TSRelease(TSTypeRef(s));
    return a;
}

// The scopes a run searches (retained): the given ones, else the query's; a flat-scoped query
// without any searches the volume root.
TSArrayRef run_scopes(KIQueryRef query, KIRef index, TSArrayRef given, uint32_t options) {
    TSArrayRef scopes =
        retain_array(given ? given : query->scopes ? query->scopes : query->secondScopes);
    // An empty list is not the same as none. Without option 0x200 it is returned as it is, and
    // _queryGoCracked then starts no search on the working tree; with 0x200 the volume root takes
    // its place.
    if ((options & 0x200) && (!scopes || TSArrayGetCount(scopes) == 0)) {
        if (scopes) TSRelease(TSTypeRef(scopes));
        scopes = root_scope(index);
    }
    return scopes;
}

// Pairs of a run's working tree (the query's own pairs are of the tree as created).
int64_t pairs_of(query_node_t tree, ki_querynode_pair **pairs, bool hasScopes) {
    *pairs = nullptr;
    // The intermediate node is released before the pairs are used, so only the pairs are left to
    // the caller, who frees them with ki_querynode_pairs_free. A tree that does not translate
    // gives 0 pairs, for which doExecuteCracked starts nothing.
    ki_querynode n = translateSDBQuery(tree);
    if (!n) return 0;
    const int64_t count = rewriteForSources(n, pairs, hasScopes);
    kiquerynode_release(n);
    return count;
}

}  // namespace

// The state owns both trees, the fetch list and the grouping. Code that moves one of them
// elsewhere must null the field, as _queryGoCracked does when working becomes fsTree, or it would
// be freed twice.
KIQueryRunState::~KIQueryRunState() {
    db_free_query_node(working);
    db_free_query_node(fsTree);
    if (fetch) TSRelease(TSTypeRef(fetch));
    free_trees(grouping, groupingCount);
}

const query_node_t *grouping_queryByGroupStrings() {
    // Parsed once per process: a function-local static is initialised once, thread-safely.
    static const std::array<query_node_t, kKIGroupQueryCount> table = [] {
        std::array<query_node_t, kKIGroupQueryCount> trees{};
        for (int i = 0; i < kKIGroupQueryCount; ++i) {
            // Slot order is not group order: the first two are swapped, slot 2 is group 3, slot 15
            // is group 16 and slot 16 jumps to 18, so no tree asks for group 17. Slot 2's text is
            // "InRange(_kQVItemGroupId,3,3)".
            const int group = i == 0 ? 2 : i == 1 ? 1 : i == 16 ? 18 : i + 1;
            char text[64];
            std::snprintf(text, sizeof text, "InRange(_kQVItemGroupId,%d,%d)", group, group);
            trees[size_t(i)] = db_make_query_node(text);
        }
        return trees;
    }();
    return table.data();
}

namespace {

// A run's own copies of the query's tree (scope terms resolved), fetch attributes and grouping.
void begin_run_state(KIRef index, KIQueryRef query, KIQueryRunState &state) {
    state.options = ki_query_get_options(query);
    state.working = ki::query::query_copy_working_tree(query);
    state.fetch = retain_array(ki_query_get_fetch_attributes(query));
    ki_query_copy_grouping(query, &state.grouping, &state.groupingCount);
    char root[1024];
    QueryScopeEnv env;
    env.store = index->psid;
    // The path buffer is a local of this function, so env and anything that reads the root through
    // it must be finished with before the function returns; the resolving call below is its only
    // use here.
    env.read_root_later(index, root, ki_search_volume_path);
    env.device = dev_t(index->deviceId);
    env.user = _ki_query_get_user(query);
    ki_resolve_query_scopes(env, &state.working);
}

// Attribute names renamed for the format of the index's content indexes.
void remap_run_state(KIRef index, KIQueryRunState &state) {
    const uint32_t version = ci_version(index);
    // Version 95 and later rename everything, while the legacy version renames only the fetch list
    // and leaves the trees alone. Any other version keeps the query's own names.
    if (version >= kVersionLater) {
        const bool later = index->has_flag(kKIFlagLaterGeneration);
        TSArrayRef mapped = ki_attrs_remapping_copy(state.fetch, false, later);
        // The mapped list is a new reference, so the old one is released before the field is
        // overwritten; the destructor then releases just the new one.
        if (state.fetch) TSRelease(TSTypeRef(state.fetch));
        state.fetch = mapped;
        TSDictionaryRef dict = later ? ki_ferrow_attr_rewriteDict() : ki_attr_rewriteDict();
        remap_tree(&state.working, dict, index->psid);
        for (int64_t i = 0; i < state.groupingCount; ++i)
            remap_tree(&state.grouping[i], dict, index->psid);
    } else if (version == uint32_t(kCIVersionLegacy)) {
        TSArrayRef mapped = ki_legacy_attrs_remapping_copy(state.fetch, false);
        if (state.fetch) TSRelease(TSTypeRef(state.fetch));
        state.fetch = mapped;
    }
}

}  // namespace

// Runs one queued query from start to end. It consumes its argument: the pipe and query references
// are released and run is deleted on every path, so the caller must not touch them afterwards.
void ki_setup_run_stubquery(ki_query_run_ctx *run) {
    KIRef index = run->index;
    KIQueryRef query = run->query;
    ki_querypipe_ref pipe = run->pipe;
    // The search this run queues finds an awake thread instead of waking one.
    ki_prewake_routine_queue(index, kKIQueueIndexQuery);
    KIQueryRunState state;
    begin_run_state(index, query, state);
    const uint32_t options = state.options;

    bool empty = false, unmatchable = false;
    if (index->store) {
        // A store with fewer than 3 objects counts as empty, so 2 objects still do. An index
        // without a store is not called empty; its query goes on to the planning, where a
        // file-system search may serve it.
        empty = db_get_object_count(index->store) < 3;
        if (!(options & 0x4)) unmatchable = cannot_match(index, state.working);
    }
    // The run counts itself as a process of the pipe before any search is started and takes itself
    // off only after _queryGoCracked has returned. With option 0x1000000 that path leaves the
    // count in place.
    ki_querypipe_add_process(pipe);
    // Options 0x1, 0x2 and 0x4000 can start file-system searches, which do not depend on what the
    // store has seen, so a hopeless store alone does not end such a query.
    if ((empty || unmatchable) && !(options & (0x1 | 0x2 | 0x4000 | 0x1000000))) {
        kiLogDebug(LOG_QUERY, "Query cannot match: %s", empty ? "empty store" : "unseen field");
        ki_querypipe_remove_process(pipe, query, nullptr);
    } else {
        state.tag = run->word;
        // The word is kept on the query as well, because ki_live_rerun_query has no run context
        // and reads it back from there.
        query->tag.store(run->word, std::memory_order_relaxed);
        const uint32_t kind = ki_query_get_kind(query);
        if (kind == kKIQueryKindCounting || kind == kKIQueryKindCountingServer) {
            ki_querypipe_set_counting(pipe);
            if (ki_query_get_mpg(query) == 0) ki_querypipe_end_gather(pipe);
        }
        // Renaming must come before the planning, since the node pairs are built from the renamed
        // tree. cannot_match ran earlier and so saw the names as the query gave them.
        remap_run_state(index, state);
        _queryGoCracked(query, index, nullptr, pipe, state);
        if (!(options & 0x1000000)) ki_querypipe_remove_process(pipe, query, nullptr);
    }
    ki_querypipe_release(pipe);
    ki::query::query_release(query);
    delete run;
}

// Decides which trees to search, then starts them: the working tree first, and the file-system
// tree after it in up to four ways. It changes state as it goes, as options may gain 0x1 and
// working may move to fsTree; fsTree is freed before the normal return.
void _queryGoCracked(KIQueryRef query, KIRef index, TSArrayRef given, ki_querypipe_ref pipe,
                     KIQueryRunState &state) {
    kiLogDebug(LOG_QUERY, "_queryGoCracked");
    if (!ki_querypipe_is_valid(pipe) || ki_querypipe_closed(pipe)) return;
    uint32_t &options = state.options;
    TSArrayRef scopes = run_scopes(query, index, given, options);
    // Index results are wanted unless 0x80000 is set without 0x8000. For an index without stores,
    // options 0x80000 therefore become 0x80001, and the whole tree moves to the file-system search
    // below.
    const bool keepIndex = (options & 0x8000) || !(options & 0x80000);
    const bool noStores = index->options & kKIOptionNoStores;
    if (noStores && !keepIndex && !(options & 0x1)) options |= 0x1;
    const uint32_t kind = ki_query_get_kind(query);
    // Three outcomes: the working tree stays and a copy may serve the file system; the tree itself
    // moves to the file system; or, without stores but with index results wanted, only its
    // file-system leaves are kept and no fsTree is made.
    if (!(noStores && keepIndex)) {
        if (!(options & 0x1) || keepIndex) {
            if (state.working && (options & (0x4000 | 0x2)) && !keepIndex &&
                kind != kKIQueryKindCoalescing)
                state.fsTree =
                    prepare_fs_tree(db_clone_query_node(state.working), &state.fsChanged);
        } else {
            state.fsTree = prepare_fs_tree(state.working, &state.fsChanged);
            // Ownership moved to fsTree in the line above. The null also keeps the normal search
            // below from running on the same tree.
            state.working = nullptr;
        }
    } else if (state.working) {
        keep_fs_leaves(state.working);
        db_optimize_query_tree(&state.working);
        // A tree reduced to FALSE can yield nothing, so it is dropped and no search is started for
        // it.
        if (state.working &&
            (state.working->type & ~uint32_t(kQueryNodeNegated)) == kQueryNodeFalse) {
            db_free_query_node(state.working);
            state.working = nullptr;
        }
    }
    // A constant tree gives the file-system search nothing to test, so it is dropped and the whole
    // file-system part below is skipped.
    if (is_constant(state.fsTree)) {
        db_free_query_node(state.fsTree);
        state.fsTree = nullptr;
    }
    bool started = false;
    const bool hasScopes = scopes && TSArrayGetCount(scopes) > 0;
    if (state.working && !(scopes && TSArrayGetCount(scopes) == 0)) {
        if (!(kind == kKIQueryKindGroupedServer && (options & 0x80))) {
            ki_querynode_pair *pairs = nullptr;
            const int64_t count = pairs_of(state.working, &pairs, hasScopes);
            kiLogDebug(LOG_QUERY, "Started normal query threadlet.");
            started = doExecuteCracked(query, index, scopes, options, pairs, count, state.fetch,
                                       pipe, state);
            ki_querynode_pairs_free(pairs, count);
        } else {
            const query_node_t *groups = grouping_queryByGroupStrings();
            for (int g = 0; g < kKIGroupQueryCount; ++g) {
                // One search per group, each on the group's tree joined with the working tree. The
                // joined tree is freed in the same round, while the group trees are shared by the
                // process and the working tree is needed again for the next group.
                query_node_t both = ki::query::makeAndNode(groups[g], state.working, false, false);
                ki_querynode_pair *pairs = nullptr;
                const int64_t count = pairs_of(both, &pairs, hasScopes);
                kiLogDebug(LOG_QUERY, "Started normal (grouping) query threadlet.");
                started = doExecuteCracked(query, index, scopes, options & ~0x4000u, pairs, count,
                                           state.fetch, pipe, state);
                ki_querynode_pairs_free(pairs, count);
                db_free_query_node(both);
            }
        }
    }
    if ((options & (0x1 | 0x2 | 0x4000)) && state.fsTree) {
        const bool scoped = query->scopes && TSArrayGetCount(query->scopes) > 0;
        ki_querynode_pair *pairs = nullptr;
        const int64_t count = pairs_of(state.fsTree, &pairs, scoped);
        kiLogDebug(LOG_QUERY, "Considering FS query threadlets.");
        bool changed = state.fsChanged;
        TSMutableArrayRef fetch = TSArrayCreateMutable(nullptr, 0, &kTSTypeArrayCallBacks);
        bool replaced = false;
        TSDictionaryRef dict = fs_attr_rewriteDict();
        for (TSIndex i = 0; state.fetch && i < TSArrayGetCount(state.fetch); ++i) {
            TSTypeRef name = TSArrayGetValueAtIndex(state.fetch, i);
            TSTypeRef mappedName = name ? TSDictionaryGetValue(dict, name) : nullptr;
            // Each name becomes its file-system counterpart if there is one and is kept otherwise.
            // A single replaced name sets changed, which opens the 0x4000 search below, and makes
            // a coalescing query eligible at all.
            TSArrayAppendValue(fetch, mappedName ? mappedName : name);
            if (mappedName) replaced = changed = true;
        }
        const bool eligible = kind != kKIQueryKindCoalescing || replaced;
        // Shared by the four starts below. It only ever sets started to true, so a later start
        // that fails does not hide an earlier one that worked.
        auto run = [&](TSArrayRef list, uint32_t opts, const char *what) {
            if (!eligible) return;
            if (doExecuteCracked(query, index, list, opts, pairs, count, fetch, pipe, state)) {
                started = true;
                kiLogDebug(LOG_QUERY, "%s", what);
            }
        };
        // Each start keeps just its own one of the three mode bits. Options 0x4003 reach the 0x1
        // starts as 0x1, the 0x2 start as 0x2 and the 0x4000 start as 0x4000.
        if ((options & 0x1) && !(options & 0x800000))
            run(scopes, options & ~(0x4000u | 0x2u), "Started FS-only query.");
        if ((options & 0x1) && query->secondScopes && TSArrayGetCount(query->secondScopes) > 0)
            run(query->secondScopes, options & ~(0x4000u | 0x2u), "Started FS-only query.");
        if (options & 0x2)
            run(query->secondScopes, options & ~(0x4000u | 0x1u), "Started FS-only scoped query.");
        if (changed && (options & 0x4000) && (!scopes || TSArrayGetCount(scopes) > 0))
            run(scopes, options & ~(0x1u | 0x2u), "Started FS OR-ed initial query.");
        ki_querynode_pairs_free(pairs, count);
        TSRelease(TSTypeRef(fetch));
    }
    if (!started) kiLogDebug(LOG_QUERY, "Could not execute query for %p (!)", (void *)index);
    db_free_query_node(state.fsTree);
    state.fsTree = nullptr;
    if (scopes) TSRelease(TSTypeRef(scopes));
}

// Starts one search per node pair, the cheapest primary first, and tells whether at least one was
// started. The pairs stay the caller's; each search gets its own copy of the grouping.
bool doExecuteCracked(KIQueryRef query, KIRef index, TSArrayRef scopes, uint32_t options,
                      const ki_querynode_pair *pairs, int64_t pairCount, TSArrayRef fetch,
                      ki_querypipe_ref pipe, const KIQueryRunState &state) {
    bool tiny = false;
    if (scopes && TSArrayGetCount(scopes) == 1) {
        TSTypeRef v = TSArrayGetValueAtIndex(scopes, 0);
        bool emptyFolder = false;
        if (v && TSGetTypeID(v) == TSStringGetTypeID() &&
            tinyFolder(TSStringRef(v), &emptyFolder)) {
            // A single scope that is an empty folder has nothing to find, so no search is started
            // and the result is false.
            if (emptyFolder) return false;
            tiny = ci_version(index) < kVersionLater;
        }
    }
    if (pairCount <= 0 || !pairs) return false;
    int64_t first = 0;
    // The strict comparison keeps the earliest of equal costs: 30, 10, 10 picks index 1. The
    // remaining pairs follow in their given order.
    for (int64_t i = 1; i < pairCount; ++i)
        if (pairs[i].primary->cost < pairs[first].primary->cost) first = i;
    kiLogDebug(LOG_QUERY, "We do have a primary query");
    bool any =
        executeOneCracked(query, pairs[first].primary, pairs[first].secondary, index, scopes,
                          options, fetch, pipe, pairCount == 1 && tiny,
                          copy_trees(state.grouping, state.groupingCount), state.groupingCount,
                          state.synchronous);
    if (pairCount >= 2)
        kiLogDebug(LOG_QUERY, "We do have %d secondary queries", int(pairCount - 1));
    for (int64_t i = 0; i < pairCount; ++i) {
        // The call stands left of || on purpose: with any on the left, the first success would
        // keep all later pairs from being started.
        if (i == first) continue;
        any = executeOneCracked(query, pairs[i].primary, pairs[i].secondary, index, scopes, options,
                                fetch, pipe, false, copy_trees(state.grouping, state.groupingCount),
                                state.groupingCount, state.synchronous) ||
              any;
    }
    return any;
}

namespace {

// Compares the whole source mask and does not test a bit, so a node that can also be answered by
// another source is not store-only.
bool only_store(uint32_t s) { return s == kQNSourceStore; }
bool only_fs(ki_querynode n) { return n && n->source == kQNSourceFS; }

// Whether the volume root's mount point differs from the index's volume path.
bool mounted_elsewhere(KIRef index) {
    if (index->volumeFd < 0) return false;
    char mount[1024];
    // An unreadable mount path counts as not mounted elsewhere, like a missing volume descriptor.
    if (!ki_mount_path_for_fd(index->volumeFd, mount, sizeof mount)) return false;
    char buf[1024];
    const char *volume = ki_search_volume_path(index, buf);
    return volume && std::strcmp(mount, volume) != 0;
}

}  // namespace

void (*ki::testing::cracked_start_observer)(ki_querynode primary, bool singleTiny) = nullptr;

// Picks the search context for one pair and starts it. It takes over grouping on every path,
// either freeing it or passing it to vinitContext; primary and secondary stay the caller's. True
// means the search was started or, when synchronous, has been run.
bool executeOneCracked(KIQueryRef query, ki_querynode primary, ki_querynode secondary, KIRef index,
                       TSArrayRef scopes, uint32_t options, TSArrayRef fetch, ki_querypipe_ref pipe,
                       bool singleTiny, query_node_t *grouping, int64_t groupingCount,
                       bool synchronous) {
    if (ki::testing::cracked_start_observer)
        ki::testing::cracked_start_observer(primary, singleTiny);
    if (!ki_querypipe_is_valid(pipe)) {
        free_trees(grouping, groupingCount);
        return false;
    }
    // The source mask is read before a tiny folder search may swap or replace primary, so the
    // choice of context rests on the pair as planned.
    const uint32_t S = primary->source;
    const bool hasItems = ki_query_get_items_of_interest(query) != nullptr;
    KISearchCtx *ctx = nullptr;
    ki_querynode matchAll = nullptr;
    bool creationFlag = true;
    // With a store and no file-system source the metadata search is the rule. A store-only primary
    // is the exception: with items of interest it goes to the item search, and for a tiny folder
    // without such items it falls through to the file-system search.
    if (!(S & kQNSourceFS) && index->store &&
        ((!singleTiny && !(hasItems && only_store(S))) || (singleTiny && !only_store(S)))) {
        ctx = new KISearchCtx_METADATA;
    } else if (hasItems) {
        ctx = new KISearchCtx_ItemScope;
    } else if (index->store && (S & (kQNSourceIndex | kQNSourceStore)) && !primary->cheapestIsFS &&
               !primary->needsFS && ((S & kQNSourceIndex) || !singleTiny)) {
        ctx = new KISearchCtx_METADATA;
    } else {
        // The file-system search needs the volume's descriptor. Nothing has taken the grouping
        // yet, so it is freed here.
        if (index->volumeFd < 0) {
            free_trees(grouping, groupingCount);
            return false;
        }
        const bool elsewhere = mounted_elsewhere(index);
        if (singleTiny) {
            // A tiny folder is walked with a file-system-only primary. If the secondary is one,
            // the two change places; if neither is, a match-all node becomes primary and the
            // original conditions are joined into the secondary, so they are still tested.
            if (secondary && only_fs(secondary)) {
                std::swap(primary, secondary);
            } else if (!only_fs(primary)) {
                // Clones are joined because the caller frees the pair's own nodes later.
                ki_querynode both = secondary
                                        ? ki_querynode_join(cloneQueryNode(primary, nullptr),
                                                            cloneQueryNode(secondary, nullptr))
                                        : cloneQueryNode(primary, nullptr);
                matchAll = ki_querynode_all();
                secondary = both;
                primary = matchAll;
            }
        }
        bool hidden = false;
        // The order of the tests matters: hidden is filled by catSearchSupportsOneAttribute and
        // must be read after it. If any test fails, creationFlag stays true; only when all hold
        // does kKIFlagCap200 decide.
        if (!elsewhere && index->has_flag(kKIFlagCatSearch) &&
            catSearchSupportsOneAttribute(primary, &hidden) &&
            scopeSpecifiesRoot(scopes, options, ki_querypipe_get_userctx(pipe), nullptr) && !hidden)
            creationFlag = index->has_flag(kKIFlagCap200);
        ctx = new KISearchCtx_FSI(creationFlag);
    }
    const char **languages = nullptr;
    if (KIUserCtxRef u = ki_querypipe_get_userctx(pipe))
        languages = const_cast<const char **>(ki::user_ctx_languages(u));
    const bool ok = ctx->vinitContext(query, index, primary, secondary, scopes, options, languages,
                                      query->pathFilter, pipe, fetch, grouping, groupingCount);
    // Only nodes made here are released, whether or not the context was set up. After a mere swap
    // matchAll is null and both nodes still belong to the caller's pair.
    if (matchAll) {
        kiquerynode_release(matchAll);
        kiquerynode_release(secondary);
    }
    // The grouping is not freed here, as vinitContext has already taken it over; freeing it again
    // would release the trees twice.
    if (!ok) {
        delete ctx;
        return false;
    }
    if (synchronous) {
        ki_querypipe_add_process(pipe);  // the synchronous run ends it
        KISearchCtx::executeSearchContext(ctx, true);
        delete ctx;
        return true;
    }
    // An asynchronous search outlives this call, so the context is neither deleted nor read here
    // afterwards.
    KISearchCtx::executeSearchContext(ctx, false);
    return true;
}

// Runs a registered query again on the caller's child pipe, with scopes, if given, in place of the
// query's own. As state.synchronous is set, each search has ended when this returns. The
// empty-store and unseen-field checks of the first run are not made.
void ki_live_rerun_query(KIQueryRef query, KIRef index, TSArrayRef scopes, ki_querypipe_ref child) {
    KIQueryRunState state;
    begin_run_state(index, query, state);
    state.tag = query->tag.load(std::memory_order_relaxed);
    state.synchronous = true;
    remap_run_state(index, state);
    _queryGoCracked(query, index, scopes, child, state);
}

// Searches a single content index with a pair that is already planned, so it skips _queryGoCracked
// and the choice of context. A missing store, content index or primary, or an invalid pipe, makes
// it return without a result.
void ki_live_bulk_search(KIRef index, ContentIndexRef ci, KIQueryRef query, ki_querypipe_ref pipe,
                         const ki_querynode_pair *pair) {
    if (!index->store || !ci || !pair || !pair->primary || !ki_querypipe_is_valid(pipe)) return;
    KIQueryRunState state;
    state.options = ki_query_get_options(query);
    state.fetch = retain_array(ki_query_get_fetch_attributes(query));
    ki_query_copy_grouping(query, &state.grouping, &state.groupingCount);
    // No working tree was copied, since the pair replaces it. remap_tree skips a null tree, so
    // this renames the fetch list and the grouping only.
    remap_run_state(index, state);
    TSArrayRef scopes = run_scopes(query, index, nullptr, state.options);
    // A child pipe of the root: its end is not the root's out-of-results.
    ki_querypipe_ref child = ki_querypipe_create_child(pipe, false);
    const char **languages = nullptr;
    if (KIUserCtxRef u = ki_querypipe_get_userctx(child))
        languages = const_cast<const char **>(ki::user_ctx_languages(u));
    {
        KISearchCtx_METADATA ctx;
        query_node_t *grouping = state.grouping;  // the context takes them over
        // Cleared before the call, whatever its result, so the state's destructor does not free
        // trees that the context now owns.
        state.grouping = nullptr;
        if (ctx.vinitContext(query, index, pair->primary, pair->secondary, scopes, state.options,
                             languages, query->pathFilter, child, state.fetch, grouping,
                             state.groupingCount)) {
            // The restriction to one content index is set after the setup and before the run;
            // without it the search would not be limited to ci.
            ctx.singleIndex = true;
            ctx.singleIndexId = ContentIndexGetId(ci);
            ki_querypipe_add_process(child);  // the synchronous run ends it
            KISearchCtx::executeSearchContext(&ctx, true);
        }
    }
    // The context lives in the block above and is destroyed at its end, so the scopes and the
    // child pipe it was given are released only now.
    if (scopes) TSRelease(TSTypeRef(scopes));
    ki_querypipe_release(child);
}
