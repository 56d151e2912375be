// File-system walk: entries per second of the bulk-listing walk (and of its readdir listing) over
// a large system tree, beside `find -xdev -printf '%i %s %T@\n'` over the same tree in the same
// run. Warm runs walk a tree already in the caches; cold runs (KESTRUM_BENCH_COLD=1, root only)
// drop the kernel's caches before each iteration. The tree is KESTRUM_FSI_TREE (default /usr).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "paths/fsi/fsi.h"

namespace {

// Lists one tree either in process through fsi_walk_once or by running find, and counts the
// entries so both report items per second. offsets() works out before the timed loop where each
// attribute lies in a record, and the walk's callback reads them from there. Cold runs must first
// be allowed by cold_wanted and then call drop_caches before each iteration with the timer paused.
// Both sides take their path from here, where an unset or empty variable falls back to /usr.
const char *tree() {
    const char *t = std::getenv("KESTRUM_FSI_TREE");
    return t && *t ? t : "/usr";
}

// Only the exact value "1" counts; anything else leaves cold runs skipped.
bool cold_wanted() {
    const char *c = std::getenv("KESTRUM_BENCH_COLD");
    return c && std::strcmp(c, "1") == 0;
}

// Dirty pages cannot be dropped, so sync writes them back first. Without the rights to open the
// control file this returns false and the run is skipped.
bool drop_caches() {
    sync();
    const int fd = open("/proc/sys/vm/drop_caches", O_WRONLY);
    if (fd < 0) return false;
    const bool ok = write(fd, "3", 1) == 1;
    close(fd);
    return ok;
}

// What find prints per entry, formatted the same way, so both sides do the same work per item.
const attrlist kFindAttrs{
    ATTR_BIT_MAP_COUNT,
    0,
    ATTR_CMN_NAME | ATTR_CMN_DEVID | ATTR_CMN_OBJTYPE | ATTR_CMN_MODTIME | ATTR_CMN_FILEID,
    0,
    ATTR_DIR_MOUNTSTATUS,
    ATTR_FILE_DATALENGTH,
    0};

struct Offsets {
    size_t modtime, fileid, length;
};

Offsets offsets() {
    // Builds a list with a single attribute set and asks where that attribute falls in a record
    // laid out for kFindAttrs. The offsets thus follow changes to kFindAttrs as long as these
    // three attributes stay requested.
    auto at = [](int group, uint32_t bit) {
        attrlist one{ATTR_BIT_MAP_COUNT, 0, 0, 0, 0, 0, 0};
        host::attr_group(one, group) = bit;
        return fsi_attr_offset(&kFindAttrs, &one);
    };
    return {at(host::kGroupCommon, ATTR_CMN_MODTIME), at(host::kGroupCommon, ATTR_CMN_FILEID),
            at(host::kGroupFile, ATTR_FILE_DATALENGTH)};
}

void run_walk(benchmark::State &state, int options, bool cold) {
    if (cold && !cold_wanted()) {
        state.SkipWithError("cold runs need KESTRUM_BENCH_COLD=1 (drops the kernel's caches)");
        return;
    }
    const Offsets off = offsets();
    // Both totals run over all iterations, so the per-walk counter divides by the iteration count:
    // three walks of 1000 entries give 3000 items and 1000 per walk.
    int64_t entries = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            if (!drop_caches()) {
                state.SkipWithError("cannot drop caches");
                return;
            }
            state.ResumeTiming();
        }
        const int r =
            fsi_walk_once(tree(), &kFindAttrs, 0, options, [&](FSI *, FSIENT *e, int, void *attrs) {
                // Directories are visited again on leaving; skipping that visit counts them once,
                // as find does.
                if (e->visit == kFSIVisitLeave) return kFSIContinue;
                const char *rec = static_cast<const char *>(attrs);
                attr_timespec t;
                // Copied out because a record field need not be aligned for the struct.
                std::memcpy(&t, rec + off.modtime, sizeof t);
                char line[96];
                // The nanoseconds are padded to nine digits, so 5 prints as .000000005. The summed
                // lengths reach DoNotOptimize at the end, which keeps the formatting from being
                // dropped as unused.
                bytes += std::snprintf(
                    line, sizeof line, "%" PRIu64 " %" PRIu64 " %lld.%09lld\n",
                    host::record_u64(rec + off.fileid), host::record_u64(rec + off.length),
                    static_cast<long long>(t.tv_sec), static_cast<long long>(t.tv_nsec));
                ++entries;
                return kFSIContinue;
            });
        if (r != 0) {
            state.SkipWithError("walk failed");
            return;
        }
    }
    state.SetItemsProcessed(entries);
    state.counters["entries/walk"] =
        benchmark::Counter(static_cast<double>(entries) / static_cast<double>(state.iterations()));
    benchmark::DoNotOptimize(bytes);
}

void run_find(benchmark::State &state, bool cold) {
    if (cold && !cold_wanted()) {
        state.SkipWithError("cold runs need KESTRUM_BENCH_COLD=1 (drops the kernel's caches)");
        return;
    }
    // The doubled backslash leaves \n for find itself to expand, giving one line per entry. Error
    // messages are discarded so that unreadable directories do not clutter the output.
    const std::string command =
        std::string("find '") + tree() + "' -xdev -printf '%i %s %T@\\n' 2>/dev/null";
    int64_t entries = 0;
    static char buf[1 << 16];
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            if (!drop_caches()) {
                state.SkipWithError("cannot drop caches");
                return;
            }
            state.ResumeTiming();
        }
        FILE *p = popen(command.c_str(), "r");
        if (!p) {
            state.SkipWithError("cannot run find");
            return;
        }
        // Counting newlines is enough, because the format prints no names and a newline inside a
        // file name cannot add to the count.
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            for (size_t i = 0; i < n; ++i) entries += buf[i] == '\n';
        // Waits for find to exit, so process start and end are part of the time. The exit status
        // is not looked at.
        pclose(p);
    }
    state.SetItemsProcessed(entries);
    state.counters["entries/walk"] =
        benchmark::Counter(static_cast<double>(entries) / static_cast<double>(state.iterations()));
}

void BM_fsi_walk_warm(benchmark::State &state) { run_walk(state, 0, false); }
void BM_fsi_walk_readdir_warm(benchmark::State &state) { run_walk(state, 0x18, false); }
void BM_find_printf_warm(benchmark::State &state) { run_find(state, false); }
void BM_fsi_walk_cold(benchmark::State &state) { run_walk(state, 0, true); }
void BM_find_printf_cold(benchmark::State &state) { run_find(state, true); }

}  // namespace

// Wall time is needed for a fair comparison, since find does its work in a child process that this
// process's CPU time would miss.
BENCHMARK(BM_fsi_walk_warm)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_fsi_walk_readdir_warm)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_find_printf_warm)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
// A fixed count of three, each iteration with its own cache drop.
BENCHMARK(BM_fsi_walk_cold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_find_printf_cold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
