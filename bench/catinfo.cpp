// Item views over 10^5 files: each view fills its catalog record and five file-system attributes
// are read through the computed-field getters, against a bare statx loop reading the same five
// facts of the same files in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <host/QVPlistBytes.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BenchScratch.h"
#include "core/index/KIQuerySeams.h"
#include "query/QueryCatInfo.h"
#include "query/QueryComputedFields.h"

namespace {

// Both benchmarks draw on one lazily built tree of small files, shared through tree(), so
// whichever runs first pays for creating it, before its timed loop. The view benchmark installs a
// seam table whose path lookup turns an oid into one of those paths, then writes the attributes of
// each oid into a plist. The statx benchmark walks the same path list directly, and both count
// kFiles items per iteration, which makes their rates comparable.
constexpr int kFiles = 100000;

struct Tree {
    kibench::Scratch dir{"catinfo"};
    std::vector<std::string> paths;
    Tree() {
        paths.reserve(kFiles);
        for (int i = 0; i < kFiles; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "f%06d.txt", i);
            const int fd = openat(dir.dirfd, name, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            if (fd >= 0) {
                (void)!write(fd, name, std::strlen(name));
                close(fd);
            }
            // Added even when the open fails, so that positions keep matching oids: i = 42 gives
            // f000042.txt, 11 bytes long, found under oid 43.
            paths.push_back(dir.path + "/" + name);
        }
    }
};

Tree &tree() {
    static Tree *t = new Tree;
    return *t;
}

// oid i + 1 names paths[i].
char *path_of(KIRef, uint64_t oid, char *buffer, const QVCredential *) {
    // The index argument is ignored. Oid 0 is refused before the subtraction could wrap, and the
    // copy takes the terminating NUL along.
    const auto &paths = tree().paths;
    if (oid == 0 || oid > paths.size()) return nullptr;
    std::memcpy(buffer, paths[oid - 1].c_str(), paths[oid - 1].size() + 1);
    return buffer;
}

KIQueryIndexSeams make_seams() {
    KIQueryIndexSeams s{};
    s.cPathForOid = path_of;
    // File-system field lookup stays the core's own; only the path lookup is replaced, and the
    // remaining seams are zero.
    s.fsFieldInfo = ki_core_query_seams()->fsFieldInfo;
    return s;
}

KIRef bench_index() { return reinterpret_cast<KIRef>(&tree()); }

const char *const kAttributes[] = {"kQVItemFSSize", "kQVItemFSContentChangeDate",
                                   "kQVItemFSOwnerUserID", "kQVItemFSFileId", "kQVItemFSName"};

void BM_ItemViews(benchmark::State &state) {
    static const KIQueryIndexSeams seams = make_seams();
    ki_query_set_seams(&seams);
    // Calling tree() here builds the files ahead of the timed loop.
    const KIRef index = bench_index();
    QVPlistBytesRef out = QVPlistBytesCreateMutable(nullptr, 0);
    uint64_t values = 0;
    for (auto _ : state) {
        for (uint64_t oid = 1; oid <= kFiles; ++oid) {
            CatInfoGotten_OID view(index, oid, nullptr);
            QVPlistBytesBeginPlist(out);
            QVPlistBytesBeginArray(out);
            // All five getters are handed the same view, so it must outlive this loop.
            for (const char *name : kAttributes)
                values += ki_getFilesystemField(index, name, nullptr, oid, nullptr, &view, out);
            QVPlistBytesEndArray(out);
            QVPlistBytesEndPlist(out);
        }
        // A fresh buffer per iteration keeps output from piling up across iterations; this swap is
        // timed too.
        TSRelease(out);
        out = QVPlistBytesCreateMutable(nullptr, 0);
    }
    TSRelease(out);
    ki_query_set_seams(nullptr);
    benchmark::DoNotOptimize(values);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFiles);
}
BENCHMARK(BM_ItemViews)->Unit(benchmark::kMillisecond);

void BM_BareStatx(benchmark::State &state) {
    const auto &paths = tree().paths;
    uint64_t sum = 0;
    for (auto _ : state) {
        for (const std::string &path : paths) {
            struct statx st {};
            if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &st) != 0)
                continue;
            // Every path was joined with a slash, so strrchr finds one.
            const char *name = std::strrchr(path.c_str(), '/') + 1;
            // Summing all five facts into a value kept by DoNotOptimize stops the compiler from
            // dropping the reads.
            sum += st.stx_size + uint64_t(st.stx_mtime.tv_sec) + st.stx_uid + st.stx_ino +
                   std::strlen(name);
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFiles);
}
BENCHMARK(BM_BareStatx)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
