// Merges and compaction through the index core: an index whose live set holds n frozen content
// indexes of corpus documents (items set through KISetAttributes, synced), merged by one merge
// request on the Compaction queue, plain or vacuum (a tenth of the items deleted), and the
// compaction of one frozen index. Bytes are the sources' file bytes. Baselines in the same run: a
// sequential read and write of the same bytes, and FTS5 'optimize' of the same documents inserted
// in n transactions. KESTRUM_CORPUS names the corpus directory (default /tmp/kcorpus).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include "BenchDocuments.h"
#include "BenchScratch.h"
#include "BenchVolume.h"
#include "contentindex/ContentIndexCommon.h"
#include "core/index/KICompact.h"
#include "core/index/KILiveIndex.h"
#include "core/index/KIMerge.h"
#include "core/index/KIMergeIssue.h"
#include "core/index/KestrumIndex.h"
#include "core/sched/KIScheduler.h"
#include "paths/FileTree.h"

namespace {

// Built makes an index with a given number of frozen sources, and the benchmarks time one rewrite
// of them: a merge, a compaction or a plain copy. Index work runs on queues, so drain is called
// wherever the next step needs the earlier work done. The last entry of the live set is the
// writable index, which is why the sources are count - 1. Merging and compacting use up their
// input, so those benchmarks build a new index per iteration with the timer paused.
constexpr size_t kStride = 40;
using kibench::Volume;

const kibench::Documents &corpus() { return kibench::corpus_documents(kStride); }

// Queues a marker behind the work already there and blocks until it has run. This relies on the
// queue running its items in order.
void drain(KIRef index, int slot) {
    std::promise<void> done;
    ki_enqueue_work(
        index->workqueues.queues[slot],
        [](void *p, Boolean) { static_cast<std::promise<void> *>(p)->set_value(); }, &done);
    done.get_future().wait();
}

// ok stays false if the constructor returns early, so callers must test it before using the index.
// The destructor closes the index in its body, before the members for its directory and volume are
// destroyed.
struct Built {
    Volume host;
    kibench::Scratch dir{"index-merge"};
    KIRef index = nullptr;
    uint64_t bytes = 0;  // the sources' sizes
    bool ok = false;
    Built(int sources, bool deleteSome) {
        TSStringRef path =
            TSStringCreateWithCString(nullptr, dir.path.c_str(), kTSStringEncodingUTF8);
        KIVolumeParams indexVolume = host.volume;
        const int r =
            KICreateIndex(&index, path, &host.volume, &indexVolume, kKIOpenCreateFallback, nullptr,
                          nullptr, nullptr, KIFileOps{}, &host.callbacks, host.psid);
        TSRelease(path);
        if (r < 0 || !index || KISetScanCount(index, 0, false) == 0) return;
        const auto &docs = corpus().docs;
        // The division drops the remainder: 1003 documents over 8 sources give 125 each, and 3 are
        // left out.
        const size_t per = docs.size() / size_t(sources);
        // Ids run on from 1000 across all sources, which the deletion loop depends on. A document
        // skipped for lack of a string still uses up its id.
        uint64_t oid = 1000;
        for (int s = 0; s < sources; ++s) {
            for (size_t i = 0; i < per; ++i, ++oid) {
                if (directoryStoreSetParent(index->dirStore, oid, 2) != 0) return;
                TSStringRef text = TSStringCreateWithCString(
                    nullptr, docs[size_t(s) * per + i].text.c_str(), kTSStringEncodingUTF8);
                if (!text) continue;
                const void *keys[] = {TSSTR("kQVItemTextContent")};
                const void *values[] = {text};
                TSDictionaryRef attrs =
                    TSDictionaryCreate(nullptr, keys, values, 1, &kTSTypeDictionaryKeyCallBacks,
                                       &kTSTypeDictionaryValueCallBacks);
                (void)KISetAttributes(index, oid, attrs, nullptr);
                TSRelease(attrs);
                TSRelease(text);
            }
            // All attributes of this batch must be applied before a new live index is started, or
            // late ones would land in the next source.
            drain(index, kKIQueueSetAttributes);
            if (!new_live_index(index, true, 0)) return;
        }
        // oid is now one past the last id. For 250 documents this deletes 1000, 1010 and so on up
        // to 1240, which is 25 items spread over the sources already frozen.
        if (deleteSome)
            for (uint64_t o = 1000; o < oid; o += 10) KIDeleteAttributes(index, o);
        // The deletions go through before the sync, so the sources are settled before they are
        // measured.
        drain(index, kKIQueueSetAttributes);
        ki_merge_sync(index);
        // Writing the bound as i + 1 < count leaves out the writable newest index and cannot wrap
        // around on an empty list.
        ContentIndexList *live = ki_list_load(&index->liveSet);
        for (uint32_t i = 0; i + 1 < live->count; ++i)
            bytes += ContentIndexCalculateSize(live->items[i], false);
        ok = true;
    }
    ~Built() {
        if (index) KICloseIndex(index);
    }
};

void BM_IndexMerge(benchmark::State &state) {
    if (kibench::skip_without_corpus(state, corpus())) return;
    const int sources = int(state.range(0));
    const bool vacuum = state.range(1) != 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Built b(sources, vacuum);
        if (!b.ok) {
            state.SkipWithError("building the sources failed");
            return;
        }
        ContentIndexList *live = ki_list_load(&b.index->liveSet);
        ki_merge_request *r = ki_merge_request_create(b.index, true);
        // The request starts at the oldest entry and covers all but the writable one: with 8
        // sources the list has 9 entries and count is 8.
        r->anchor = ContentIndexGetId(live->items[0]);
        r->count = live->count - 1;
        r->vacuum = vacuum;
        bytes += b.bytes;
        state.ResumeTiming();
        ki_enqueue_work(b.index->workqueues.queues[kKIQueueCompaction], ki_mergeIndex, r);
        // Waiting on the same queue makes the timed span end when the merge has run, not when it
        // was queued.
        drain(b.index, kKIQueueCompaction);
        state.PauseTiming();
        // The live set is loaded again because the merge changes it. A full merge leaves two
        // entries, the merged index and the writable one.
        if (ki_list_load(&b.index->liveSet)->count != 2) state.SkipWithError("merge incomplete");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(bytes));
}

void BM_IndexCompact(benchmark::State &state) {
    if (kibench::skip_without_corpus(state, corpus())) return;
    uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Built b(1, false);
        if (!b.ok) {
            state.SkipWithError("building the source failed");
            return;
        }
        // Works on a copy, so shortening count below does not touch the list the index itself
        // uses.
        ContentIndexList *copy = ki_list_copy(ki_list_load(&b.index->liveSet));
        copy->count -= 1;  // the writable newest stays out
        bytes += b.bytes;
        state.ResumeTiming();
        (void)CompactIndexes(b.index, nullptr, 0, copy);
        state.PauseTiming();
        // Puts back the hidden entry so that freeing the list covers it as well.
        copy->count += 1;
        ContentIndexListFree(copy);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(bytes));
}

// The floor under any rewrite of those bytes: reading the sources' files and writing them out.
void BM_SequentialCopy(benchmark::State &state) {
    if (kibench::skip_without_corpus(state, corpus())) return;
    // Built once for all iterations, since copying leaves the sources unchanged.
    Built b(int(state.range(0)), false);
    if (!b.ok) {
        state.SkipWithError("building the sources failed");
        return;
    }
    // Takes the files whose names begin with "live."; the output copy.tmp does not match, and the
    // list is made before it exists.
    std::vector<std::string> names;
    if (DIR *d = opendir(b.dir.path.c_str())) {
        while (struct dirent *e = readdir(d))
            if (std::string(e->d_name).rfind("live.", 0) == 0) names.emplace_back(e->d_name);
        closedir(d);
    }
    std::vector<char> buffer(1 << 20);
    uint64_t bytes = 0;
    for (auto _ : state) {
        const int out = openat(b.dir.dirfd, "copy.tmp", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        for (const std::string &name : names) {
            const int in = openat(b.dir.dirfd, name.c_str(), O_RDONLY);
            ssize_t n;
            while (in >= 0 && (n = read(in, buffer.data(), buffer.size())) > 0) {
                if (write(out, buffer.data(), size_t(n)) != n) break;
                bytes += uint64_t(n);
            }
            if (in >= 0) close(in);
        }
        // Inside the timing, so the figure includes reaching storage and not just the page cache.
        fsync(out);
        close(out);
    }
    state.SetBytesProcessed(int64_t(bytes));
}

void BM_Fts5Optimize(benchmark::State &state) {
    if (kibench::skip_without_corpus(state, corpus())) return;
    const auto &docs = corpus().docs;
    const int segments = int(state.range(0));
    uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        kibench::Scratch dir("index-merge-fts5");
        sqlite3 *db = nullptr;
        sqlite3_open((dir.path + "/fts.db").c_str(), &db);
        sqlite3_exec(db, "CREATE VIRTUAL TABLE t USING fts5(body, content='')", nullptr, nullptr,
                     nullptr);
        sqlite3_stmt *insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO t(rowid, body) VALUES(?, ?)", -1, &insert, nullptr);
        // Same split as in Built. Each commit flushes its batch to the FTS5 index as new segment
        // data, which gives optimize something to merge.
        const size_t per = docs.size() / size_t(segments);
        for (int s = 0; s < segments; ++s) {
            sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
            for (size_t i = 0; i < per; ++i) {
                const auto &d = docs[size_t(s) * per + i];
                // Rowids go on across batches: with 125 per batch, the first document of the third
                // gets 251.
                sqlite3_bind_int64(insert, 1, int64_t(s * per + i + 1));
                sqlite3_bind_text(insert, 2, d.text.data(), int(d.text.size()), SQLITE_STATIC);
                sqlite3_step(insert);
                sqlite3_reset(insert);
            }
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }
        sqlite3_finalize(insert);
        // Size on disk before optimizing, the counterpart of the source sizes counted in Built.
        bytes += kibench::directory_bytes(dir.path);
        state.ResumeTiming();
        // Inserting into the column named after the table is how FTS5 takes commands; no document
        // is added.
        if (sqlite3_exec(db, "INSERT INTO t(t) VALUES('optimize')", nullptr, nullptr, nullptr) !=
            SQLITE_OK)
            state.SkipWithError("optimize failed");
        state.PauseTiming();
        sqlite3_close(db);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(bytes));
}

// Arguments are the number of sources and whether to vacuum. Real time is used because the merge
// runs on a queue, outside the benchmark thread's CPU time.
BENCHMARK(BM_IndexMerge)
    ->Args({8, 0})
    ->Args({8, 1})
    ->Args({32, 0})
    ->Args({32, 1})
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexCompact)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SequentialCopy)
    ->Arg(8)
    ->Arg(32)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fts5Optimize)
    ->Arg(8)
    ->Arg(32)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
