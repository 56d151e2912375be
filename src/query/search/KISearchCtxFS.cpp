// The file-system search contexts' shared part: trees compiled for the walk (rewritten when the
// query may show invisible items only through the walk), the path filter's verdict on the first
// scope, the avoid set, and the one-second delayed queuing of a throttled context.
#include <kestrum/KIPathFilter.h>
#include <sys/stat.h>

#include <cstring>

#include "base/KILog.h"
#include "core/sched/KIJob.h"
#include "core/sched/KIJobRef.h"
#include "host/dispatch/Dispatch.h"
#include "paths/KIPathFilter.h"
#include "paths/KIPersistentIDStore.h"
#include "query/QueryAttrRewrite.h"
#include "query/QueryCannedFields.h"
#include "query/QueryDecorate.h"
#include "query/search/KISearchCtx.h"
#include "query/search/KISearchIndex.h"

namespace {

bool field_is(const query_piece *qp, const char *name) {
    return qp && qp->field && !strcmp(qp->field, name);
}

bool qp_vis(const query_piece *qp) {
    const char *v = qp->value ? qp->value : "";
    if (field_is(qp, "kQVItemFSInvisible")) {
        if (qp->op == kQueryOpEqual && (!strcmp(v, "1") || !strcmp(v, "*"))) return false;
        if (qp->op == kQueryOpNotEqual && !strcmp(v, "0")) return false;
    }
    if (field_is(qp, "kQVItemFSName") && qp->op == kQueryOpEqual && v[0] == '.' &&
        !(qp->flags & kQPWord))
        return false;
    return true;
}

bool queryApply(query_node_t n) {
    if (!n) return true;
    switch (n->type) {
        case kQueryNodeLeaf:
            return !n->qp || qp_vis(n->qp);
        case kQueryNodeOr:
        case kQueryNodeAnd:
            return n->lchild && n->rchild && queryApply(n->lchild) && queryApply(n->rchild);
        default:
            return true;
    }
}

void prepare_for_walk(query_node_t *tree) {
    bool changed = false;
    rewriteForFilesystem(tree, &changed);
    db_optimize_query_tree(tree);
    decorateExpandingFunctions(tree);
    setupCannedFields(*tree);
}

void rewrite_extra(query_node_t *nodes, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        bool changed = false;
        rewriteForFilesystem(&nodes[i], &changed);
    }
}

struct Delayed {
    KISearchCtx_FS *ctx;
    ki_work_scheduler *scheduler;
    ki_workqueue *queue;
    KIJobRef job;
    ki_work_function_t routine;
    search_ctx *record;
};

void delayed_enqueue(void *context) {
    auto *d = static_cast<Delayed *>(context);
    d->ctx->delay = false;
    ki_enqueue_routine_on_queue(d->queue, d->job, d->routine, d->record, 0, 0);
    ki_scheduler_release(d->scheduler);
    ki_release_qid(d->job);
    delete d;
}

}  // namespace

bool ki_fs_tree_visible(query_node_t tree) { return queryApply(tree); }

TSArrayRef rewriteFieldsForFSSynth(TSArrayRef names) {
    if (!names) return nullptr;
    TSMutableArrayRef copy = TSArrayCreateMutableCopy(nullptr, 0, names);
    TSDictionaryRef dict = fs_attr_rewriteDict();
    for (TSIndex i = 0; i < TSArrayGetCount(copy); ++i) {
        TSTypeRef mapped = TSTypeRef(TSDictionaryGetValue(dict, TSArrayGetValueAtIndex(copy, i)));
        if (mapped) TSArraySetValueAtIndex(copy, i, mapped);
    }
    return copy;
}

KISearchCtx_FS::~KISearchCtx_FS() {
    if (pathFilter) TSRelease(TSTypeRef(pathFilter));
    if (avoid) TSRelease(TSTypeRef(avoid));
    db_free_query_node(sdbTree);
    db_free_query_node(fsTree);
}

bool KISearchCtx_FS::initContext(KIQueryRef q, KIRef idx, ki_querynode prim, ki_querynode sec,
                                 TSArrayRef scopeList, uint32_t opts, const char **langs,
                                 KIPathFilterRef filter, ki_querypipe_ref p, TSArrayRef fetch,
                                 query_node_t *extra, int64_t extraN) {
    KISearchCtx::initContext(q, idx, prim, sec, scopeList, opts, langs, filter, p, fetch, extra,
                             extraN);
    pathFilter = filter ? KIPathFilterRef(TSRetain(TSTypeRef(filter))) : nullptr;
    sdbTree = secondary ? compileToSDBQuery(secondary, languages) : nullptr;
    fsTree = primary ? compileToFSQuery(primary, languages) : nullptr;
    if (queryApply(fsTree)) {
        if (options & 0x8) rewrittenFetchAttributes = rewriteFieldsForFSSynth(fetchAttributes);
        rewrite_extra(extraNodes, extraCount);
    } else {
        prepare_for_walk(&fsTree);
        options |= 0x4;
        if (sdbTree) {
            prepare_for_walk(&sdbTree);
            if (sdbTree->type == kQueryNodeFalse) return false;
        }
        TSArrayRef rewritten = rewriteFieldsForFSSynth(fetchAttributes);
        if (fetchAttributes) TSRelease(TSTypeRef(fetchAttributes));
        fetchAttributes = rewritten;
        rewrite_extra(extraNodes, extraCount);
    }
    if (sdbTree) rewriteForFSPostCheckInPlace(&sdbTree);
    if (!pathFilter) return true;
    char path[1024];
    const char *where = nullptr;
    if (scopes && TSArrayGetCount(scopes) > 0) {
        TSTypeRef first = TSArrayGetValueAtIndex(scopes, 0);
        if (first && TSGetTypeID(first) == TSArrayGetTypeID() && TSArrayGetCount(TSArrayRef(first)))
            first = TSArrayGetValueAtIndex(TSArrayRef(first), 0);
        if (!first || TSGetTypeID(first) != TSStringGetTypeID() ||
            !TSStringGetCString(TSStringRef(first), path, sizeof path, kTSStringEncodingUTF8))
            return false;
        where = path;
    } else {
        where = ki_search_volume_path(index, path);
        if (!where) return false;
    }
    QVFilterVerdict v = ki::path_filter_evaluate(pathFilter, where);
    filterVerdict = uint16_t(v.word2);
    return true;
}

void KISearchCtx_FS::setupAvoidances(KISearchCtx_FS *ctx, TSTypeRef value) {
    if (ctx->avoid) TSRelease(TSTypeRef(ctx->avoid));
    ctx->avoid = nullptr;
    if (!value || TSGetTypeID(value) != TSArrayGetTypeID()) return;
    TSArrayRef a = TSArrayRef(value);
    ctx->avoid = KIUINT64SetCreate(nullptr);
    for (TSIndex i = 1; i < TSArrayGetCount(a); ++i) {
        TSTypeRef v = TSArrayGetValueAtIndex(a, i);
        char path[1024];
        if (!v || TSGetTypeID(v) != TSStringGetTypeID() ||
            !TSStringGetCString(TSStringRef(v), path, sizeof path, kTSStringEncodingUTF8))
            continue;
        size_t len = strlen(path);
        if (len > 1 && path[len - 1] == '/') path[len - 1] = 0;
        struct stat st;
        if (stat(path, &st) == 0) KIUINT64SetAddValue(ctx->avoid, st.st_ino);
    }
}

void KISearchCtx_FS::enqueue(ki_work_function_t routine, search_ctx *record, KIJobRef job) {
    if (!delay) {
        ki_fs_enqueue(index, job, routine, record, throttled);
        return;
    }
    ki_workqueue *q = queue(kKIQueueVolumeQuery);
    if (!q) {
        routine(record, 1);
        return;
    }
    auto *d = new Delayed{this,    ki_scheduler_retain(ki_workqueue_get_parent(q)),
                          q,       ki_retain_qid(job),
                          routine, record};
    record->queueTime = TSAbsoluteTimeGetCurrent();
    record->stage = "executeSearchContextCracked";
    ki_dispatch_after_f(ki_dispatch_time(KI_DISPATCH_TIME_NOW, 1000000000),
                        ki_workqueue_get_dispatch_queue(q), d, delayed_enqueue);
}
