// Permission checks per second over 4,096 files on a native volume: cold (empty caches, every id
// to the store) and with the context's allowed cache holding 90% and 100% of the ids beforehand.
// Each check gets a fresh context whose cache is a copy of the prepared one, so every iteration
// sees the same hit rate. Floor in the same run: a bare faccessat loop over the files' paths
// under the same identity. As root the checks run as another user (per-thread credential);
// otherwise with an access-token context as the process, on the table-backed store when ids
// cannot be opened by handle.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <kestrum/KIPersistentIDStore.h>
#include <kestrum/KIUserCtx.h>
#include <kestrum/RLEOIDArray.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host/credentials/QVCredential.h"
#include "paths/KIPermissionCheck.h"

namespace {

constexpr int kFiles = 4096;
constexpr uint32_t kBenchUser = 61001;

struct Volume {
    std::string root;
    int fd = -1;
    KIPersistentIDStoreRef store = nullptr;
    bool native = false;
    std::vector<std::string> paths;
    std::vector<oid_t> ids;
    QVCredential user{};
    bool asUser = geteuid() == 0;

    Volume() {
        char t[] = "/tmp/ki-bench-perm-XXXXXX";
        root = mkdtemp(t);
        chmod(root.c_str(), 0755);
        const std::string vol = root + "/vol";
        mkdir(vol.c_str(), 0755);
        for (int d = 0; d < 64; ++d) mkdir((vol + "/d" + std::to_string(d)).c_str(), 0755);
        for (int f = 0; f < kFiles; ++f) {
            paths.push_back(vol + "/d" + std::to_string(f % 64) + "/f" + std::to_string(f));
            const int file = open(paths.back().c_str(), O_CREAT | O_WRONLY, 0644);
            if (file >= 0) close(file);
        }
        fd = open(vol.c_str(), O_RDONLY | O_DIRECTORY);
        KIVolumeParams v{};
        v.volumeFd = fd;
        v.capabilities = 0x18;
        store = KIPersistentIDStoreCreate(nullptr, -1, &v, nullptr, 0);
        char buf[kKIPersistentIDStorePathSize];
        const oid_t probe =
            KIPersistentIDStoreGetOIDForCPath(store, paths[0].c_str(), 0, nullptr, 0);
        const char *back = KIPersistentIDStoreGetRealPathForOid(store, probe, buf, nullptr);
        native = back && paths[0] == back;
        if (!native) {
            KIPersistentIDStoreClose(store);
            TSRelease(store);
            const int dirFd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
            v.volumeFd = dirFd;
            store = KIPersistentIDStoreCreate(nullptr, dirFd, &v, nullptr,
                                              kKIPersistentIDStoreCreateFile);
            KIPersistentIDStoreSetRootPath(store, (vol + "/").c_str());
            close(dirFd);
        }
        for (const std::string &p : paths)
            ids.push_back(KIPersistentIDStoreGetOIDForCPath(store, p.c_str(), 0, nullptr, 1));
        user.uid = kBenchUser;
        user.group_count = 1;
        user.groups[0] = kBenchUser;
    }
    ~Volume() {
        KIPersistentIDStoreClose(store);
        TSRelease(store);
        close(fd);
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

Volume &volume() {
    static Volume v;
    return v;
}

KIUserCtxRef make_user(const Volume &v, RLEOIDArrayRef allowed) {
    return KIUserCtxCreate(nullptr, v.asUser ? 0 : 77, nullptr, nullptr, nullptr, allowed, v.user,
                           nullptr, nullptr, nullptr, nullptr);
}

void label(benchmark::State &state, const Volume &v) {
    state.SetLabel(std::string(v.native ? "native" : "table") +
                   (v.asUser ? ", as another user" : ", as the process"));
}

void BM_FaccessatFloor(benchmark::State &state) {
    Volume &v = volume();
    const QVCredential *cred = v.asUser ? &v.user : nullptr;
    if (QVCredentialAssume(cred) != 0) {
        state.SkipWithError("could not act as the bench user");
        return;
    }
    size_t readable = 0;
    for (auto _ : state) {
        for (const std::string &p : v.paths)
            readable += faccessat(AT_FDCWD, p.c_str(), R_OK, AT_EACCESS) == 0;
    }
    (void)QVCredentialRestore(cred);
    benchmark::DoNotOptimize(readable);
    state.SetItemsProcessed(state.iterations() * kFiles);
    label(state, v);
}
BENCHMARK(BM_FaccessatFloor)->UseRealTime();

// Argument: the share of ids (percent) in the allowed cache before each check.
void BM_PermissionCheck(benchmark::State &state) {
    Volume &v = volume();
    const int percent = int(state.range(0));
    std::vector<oid_t> cached;
    for (int i = 0; i < kFiles; ++i)
        if (i % 100 < percent) cached.push_back(v.ids[size_t(i)]);
    RLEOIDArrayRef prepared = RLEOIDArrayCreate(nullptr, cached.data(), TSIndex(cached.size()));
    ki::PermissionIndex index;
    index.store = v.store;
    std::vector<char> verdicts(kFiles);
    size_t visible = 0;
    for (auto _ : state) {
        state.PauseTiming();
        RLEOIDMutableArrayRef allowed = RLEOIDArrayCreateMutableCopy(nullptr, 0, prepared);
        KIUserCtxRef user = make_user(v, allowed);
        state.ResumeTiming();
        if (ki::checkAccessForOIDs(kFiles, v.ids.data(), verdicts.data(), user, &index, nullptr,
                                   false, false) != 0)
            state.SkipWithError("check failed");
        state.PauseTiming();
        for (char c : verdicts) visible += c == 0;
        TSRelease(user);
        TSRelease(allowed);
        state.ResumeTiming();
    }
    if (visible != size_t(state.iterations()) * kFiles) state.SkipWithError("ids were hidden");
    TSRelease(prepared);
    state.SetItemsProcessed(state.iterations() * kFiles);
    label(state, v);
}
BENCHMARK(BM_PermissionCheck)->ArgName("hit%")->Arg(0)->Arg(90)->Arg(100)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
