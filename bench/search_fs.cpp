// File-system search: entries per second of a search context walking a large system tree for
// names matching "*.gz", beside `find -xdev -name '*.gz'` over the same tree (entries: every item
// the tree holds, counted once by find, which also warms the caches for both). Hidden names are
// walked into, as find does (option 0x4); find also names links, which the search passes over as
// neither files nor folders. The tree is KESTRUM_FSI_TREE (default /usr).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/sched/KIJobRef.h"
#include "core/sched/KIResultQueue.h"
#include "query/QueryDecorate.h"
#include "query/search/KISearchFS.h"

namespace {

const char *tree() {
    const char *t = std::getenv("KESTRUM_FSI_TREE");
    return t && *t ? t : "/usr";
}

int64_t lines_of(const std::string &command) {
    FILE *p = popen(command.c_str(), "r");
    if (!p) return -1;
    static char buf[1 << 16];
    int64_t n = 0;
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, p)) > 0)
        for (size_t i = 0; i < got; ++i) n += buf[i] == '\n';
    pclose(p);
    return n;
}

int64_t tree_entries() {
    static const int64_t n =
        lines_of(std::string("find '") + tree() + "' -xdev -printf x\\\\n 2>/dev/null");
    return n;
}

void BM_search_fs_walk(benchmark::State &state) {
    // Both sides walk a tree already in the caches: find's count of it warms them.
    if (tree_entries() <= 0) {
        state.SkipWithError("cannot run find");
        return;
    }
    query_node_t t = db_make_query_node("kQVItemFSName == \"*.gz\"");
    decorateExpandingFunctions(&t);
    ki_querynode primary = translateSDBQuery(t);
    db_free_query_node(t);
    TSStringRef root = TSStringCreateWithCString(nullptr, tree(), kTSStringEncodingUTF8);
    const void *values[] = {root};
    TSArrayRef scopes = TSArrayCreate(nullptr, values, 1, &kTSTypeArrayCallBacks);
    int64_t entries = 0, matches = 0;
    for (auto _ : state) {
        KIResultQueueRef q = ki_resultqueue_create(1);
        KIJobRef job = ki_create_jobref();
        ki_querypipe_ref pipe = ki_create_querypipe(q, job, 0, 0, nullptr, false);
        auto *ctx = new KISearchCtx_FSI(false);
        ctx->vinitContext(nullptr, nullptr, primary, nullptr, scopes, 0x1 | 0x4, nullptr, nullptr,
                          pipe, nullptr, nullptr, 0);
        ki_querypipe_add_process(pipe);
        KISearchCtx::executeSearchContext(ctx, true);
        entries += ctx->totalCandidates;
        delete ctx;
        while (KIResultBatch *b = ki_resultqueue_dequeue(q, 0)) {
            if (b->kind == kKIResultBatchCommand)
                matches += int64_t(
                    ki_result_ids(reinterpret_cast<QVStoreOIDArrayRef>(uintptr_t(b->primary)))
                        .size());
            ki_resultbatch_free(b);
        }
        ki_querypipe_release(pipe);
        ki_release_qid(job);
        ki_release_qid(job);
        ki_resultqueue_release(q);
    }
    state.SetItemsProcessed(entries);
    state.counters["matches/walk"] = double(matches) / double(state.iterations());
    TSRelease(TSTypeRef(scopes));
    TSRelease(TSTypeRef(root));
    kiquerynode_release(primary);
}

void BM_find_name_gz(benchmark::State &state) {
    const int64_t perWalk = tree_entries();
    if (perWalk <= 0) {
        state.SkipWithError("cannot run find");
        return;
    }
    int64_t matches = 0;
    for (auto _ : state)
        matches += lines_of(std::string("find '") + tree() + "' -xdev -name '*.gz' 2>/dev/null");
    state.SetItemsProcessed(perWalk * int64_t(state.iterations()));
    state.counters["matches/walk"] = double(matches) / double(state.iterations());
}

}  // namespace

BENCHMARK(BM_search_fs_walk)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_find_name_gz)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

BENCHMARK_MAIN();
