// Maintenance over 10^5 items of one index, items per second. Pre-cache: the initial pass (hold,
// Set Attributes, Flush and Preheat queues, slices of 20,000 ids) warming the permission cache of
// a fresh user context (cold) and of one already warm; floor: faccessat over the same files.
// Consistency check: the walk of every stored object with its content-index and path lookups;
// floor: db_apply with a callback that only counts.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <kestrum/KIMaintenance.h>
#include <kestrum/KIUserCtx.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "BenchVolume.h"
#include "core/index/KIMaint.h"
#include "core/index/KestrumIndex.h"
#include "core/sched/KIScheduler.h"
#include "paths/KIPermissionCheck.h"
#include "store/DBCommon.h"
#include "store/DBObject.h"
#include "store/datastore/DBInterface.h"

namespace {

// The fixture creates this many files and every rate below is computed from it, so a fixture that
// stopped early must be skipped, not measured.
constexpr int kItems = 100000;

// One set of real files, their ids and an index whose store has one object per id. The constructor
// stops at the first failure and leaves the reason in `why`; each benchmark tests that before it
// touches `index`, which may still be null. The destructor body closes the index before the
// members `dir` and `host` are destroyed.
struct Fixture {
    kibench::Volume host;
    kibench::Scratch dir{"maint-index"};
    KIRef index = nullptr;
    std::vector<std::string> paths;
    std::vector<oid_t> ids;          // ascending
    ContentIndex *newest = nullptr;  // the newest live content index: it hands out the ids
    std::string why;

    Fixture() {
        const std::string vol = std::string(host.volumeDir.path);
        for (int d = 0; d < 100; ++d) mkdir((vol + "/d" + std::to_string(d)).c_str(), 0755);
        for (int f = 0; f < kItems; ++f) {
            // File 12345 becomes d45/f12345, so each of the 100 directories gets 1,000 files.
            paths.push_back(vol + "/d" + std::to_string(f % 100) + "/f" + std::to_string(f));
            const int fd = open(paths.back().c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd >= 0) close(fd);
        }
        for (const std::string &p : paths) {
            const oid_t id = KIPersistentIDStoreGetOIDForCPath(host.psid, p.c_str(), 0, nullptr, 1);
            if (!id) {
                why = "the persistent-id store names no file";
                return;
            }
            ids.push_back(id);
        }
        // After the sort, ids[i] need not belong to paths[i]; nothing below pairs the two.
        std::sort(ids.begin(), ids.end());
        TSStringRef path =
            TSStringCreateWithCString(nullptr, dir.path.c_str(), kTSStringEncodingUTF8);
        KIVolumeParams indexVolume = host.volume;
        const int r =
            KICreateIndex(&index, path, &host.volume, &indexVolume, kKIOpenCreateFallback, nullptr,
                          nullptr, nullptr, KIFileOps{}, &host.callbacks, host.psid);
        TSRelease(path);
        if (r < 0 || !index) {
            why = "index not created";
            return;
        }
        ki_scheduler_resume(index->workqueues.schedulers[1], __FILE__, __LINE__);
        _KIStartPreheatScheduler(index);
        // The scratch volume lacks capability 0x4; pre-caching runs only without that flag.
        index->set_flag(kKIFlagNoCap4, false);
        // The count is unsigned, so an empty list has to be tested before 1 is subtracted.
        // `newest` then stays null and all_ids hands out nothing for a real content index.
        const uint32_t live = ki_ci_ops().list_count(index->liveSet);
        if (live) newest = ki_ci_ops().list_at(index->liveSet, live - 1);
        // Document ids run from 1000 to 100999. None is zero, so count_object counts each of these
        // objects.
        uint64_t doc = 1000;
        for (oid_t id : ids) {
            db_obj *o = db_create_obj(index->store, 64);
            o->oid = id;
            o->parent_oid = 2;
            o->docId = doc++;  // held by no content index: each takes the lookup path
            (void)db_store_obj(index->store, o, 0);
            db_release_obj(o);
        }
    }
    ~Fixture() {
        if (index) KICloseIndex(index);
    }
};

// Built on the first call and shared by the benchmarks. Each calls it ahead of its timing loop, so
// the setup is not measured.
Fixture &fixture() {
    static Fixture f;
    return f;
}

// The content indexes hand the initial pass every id as group 0's items.
int32_t all_ids(ContentIndex *ci, uint64_t *buffer, uint32_t capacity, int64_t *cursor,
                uint32_t group, bool) {
    const std::vector<oid_t> &ids = fixture().ids;
    // Answering for a single content index and a single group keeps the same ids from being handed
    // out several times in one pass.
    if (group != 0 || ci != fixture().newest) return 0;
    // The cursor is the position in `ids` between calls, and a negative one means the start. With
    // a capacity of 20,000, the first call copies ids 0 to 19,999 and sets it to 20,000; the fifth
    // ends at 100,000 and a sixth returns 0. It must not exceed the size, or the unsigned
    // subtraction below wraps.
    const size_t from = *cursor < 0 ? 0 : size_t(*cursor);
    const size_t n = std::min<size_t>(capacity, ids.size() - from);
    std::copy(ids.begin() + long(from), ids.begin() + long(from + n), buffer);
    *cursor = int64_t(from + n);
    return int32_t(n);
}

// A user context with its own two result arrays. The member initialisers create the arrays before
// the constructor body passes them on.
struct Context {
    RLEOIDMutableArrayRef allowed = RLEOIDArrayCreateMutable(nullptr, 0);
    RLEOIDMutableArrayRef denied = RLEOIDArrayCreateMutable(nullptr, 0);
    KIUserCtxRef user = nullptr;
    Context() {
        QVCredential c{};
        c.group_count = 1;
        user = KIUserCtxCreate(nullptr, 1, nullptr, nullptr, nullptr, allowed, c, denied, nullptr,
                               nullptr, nullptr);
    }
    ~Context() {
        // The context goes first, while this object still holds the arrays that were given to it.
        TSRelease(user);
        TSRelease(allowed);
        TSRelease(denied);
    }
};

// Turns the asynchronous pass into a blocking call, so an iteration lasts until the completion
// callback has run. The callback must come exactly once: without it the wait never ends, and a
// second set_value would throw.
void precache(KIRef index, KIUserCtxRef user) {
    std::promise<void> done;
    _KIPreHeatPermissions(
        index, nullptr, user, [](void *p) { static_cast<std::promise<void> *>(p)->set_value(); },
        &done);
    done.get_future().wait();
}

void BM_PrecacheInitial(benchmark::State &state) {
    Fixture &f = fixture();
    if (!f.why.empty()) return state.SkipWithError(f.why.c_str());
    // Starts from the default table and replaces one entry, so the rest of the pass runs as usual.
    // The table is a local; the reset after the loop takes it out of use before the function
    // returns.
    ki_maint_ci_ops ops = ki_default_maint_ops();
    ops.append_oids = all_ids;
    ki_set_maint_ops(&ops);
    const bool warm = state.range(0) != 0;
    Context shared;
    // An untimed pass fills the cache, so that even the first measured iteration is warm.
    if (warm) precache(f.index, shared.user);
    for (auto _ : state) {
        if (warm) {
            precache(f.index, shared.user);
        } else {
            // Creating and destroying the context is kept out of the cold time; only the pass
            // itself is measured.
            state.PauseTiming();
            auto cold = std::make_unique<Context>();
            state.ResumeTiming();
            precache(f.index, cold->user);
            state.PauseTiming();
            cold.reset();
            state.ResumeTiming();
        }
    }
    ki_set_maint_ops(nullptr);
    if (warm) {
        // The share of the items a plain check then answers from the cache: 1 shows the pass
        // reached every item (its own checks are not counted in the statistics).
        uint32_t h0 = 0, h1 = 0, ms = 0, mc = 0;
        (void)KIGetPermCacheStatistics(&h0, &ms, &mc, &ms);
        std::vector<char> verdicts(f.ids.size(), 1);
        ki::PermissionIndex p{f.index->psid, f.index->dirFd, true};
        (void)ki::checkAccessForOIDs(f.ids.size(), f.ids.data(), verdicts.data(), shared.user, &p,
                                     nullptr, false, false);
        (void)KIGetPermCacheStatistics(&h1, &ms, &mc, &ms);
        // The difference leaves out hits counted before the check: 100,000 more hits give 1.0, and
        // 50,000 give 0.5.
        state.counters["cached/item"] = double(h1 - h0) / kItems;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kItems);
    state.SetLabel(warm ? "warm" : "cold");
}
// Real time is needed because the benchmark thread waits for the pass, and its own CPU time would
// leave out work done on other threads.
BENCHMARK(BM_PrecacheInitial)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One system call per file, with the path strings built beforehand.
void BM_faccessat_loop(benchmark::State &state) {
    Fixture &f = fixture();
    if (!f.why.empty()) return state.SkipWithError(f.why.c_str());
    for (auto _ : state) {
        int ok = 0;
        for (const std::string &p : f.paths) ok += faccessat(AT_FDCWD, p.c_str(), R_OK, 0) == 0;
        // Keeps the sum in use, so the compiler cannot discard it as a dead result.
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kItems);
}
BENCHMARK(BM_faccessat_loop)->Unit(benchmark::kMillisecond)->UseRealTime();

// The completion hook has no context argument, so this global carries the promise of the check in
// progress. It is null between checks, and check_done then does nothing.
std::promise<void> *gCheckDone = nullptr;
void check_done(KIRef, const ki_consistency_counts &) {
    if (gCheckDone) gCheckDone->set_value();
}

void BM_ConsistencyCheck(benchmark::State &state) {
    Fixture &f = fixture();
    if (!f.why.empty()) return state.SkipWithError(f.why.c_str());
    // Installed before the first check starts, since the wait below ends only through this hook.
    ki::testing::gConsistencyDone = check_done;
    for (auto _ : state) {
        std::promise<void> done;
        gCheckDone = &done;
        _KIConsistencyCheck(f.index);
        done.get_future().wait();
        // Cleared before `done` goes out of scope, so that no later call reaches a destroyed
        // promise.
        gCheckDone = nullptr;
    }
    ki::testing::gConsistencyDone = nullptr;
    state.SetItemsProcessed(int64_t(state.iterations()) * kItems);
}
BENCHMARK(BM_ConsistencyCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads one field per object, which leaves the cost of the walk itself as nearly all that is
// measured.
int count_object(datastore_info *, external_db_obj *o, void *context) {
    *static_cast<int64_t *>(context) += int64_t(o->docId != 0);
    return 1;  // go on
}

void BM_db_apply_walk(benchmark::State &state) {
    Fixture &f = fixture();
    if (!f.why.empty()) return state.SkipWithError(f.why.c_str());
    for (auto _ : state) {
        // The count restarts for each walk, so it never mixes two iterations.
        int64_t n = 0;
        (void)db_apply(f.index->store, count_object, &n);
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kItems);
}
BENCHMARK(BM_db_apply_walk)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
