// Ids resolved per second: through the socket transport in batches of 1,024 ids per message
// (paths for ids, answered by a server thread from a table-backed store; and the bulk access
// check, answered with fixed bytes, so its figure is the transport's), against the same ids
// resolved by that table-backed store directly, in the same run. KESTRUM_REMOTE_BENCH_PATHS sets
// the table's size (default 20,000 paths).
#include <benchmark/benchmark.h>
#include <host/QVMessagePort.h>
#include <kestrum/KIPersistentIDStore.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "MessageServer.h"
#include "ScratchDir.h"
#include "host/messages/Messages.h"
#include "paths/PSIDMessages.h"

namespace {

constexpr uint32_t kBatch = 1024;

const long kPaths = [] {
    const char *v = getenv("KESTRUM_REMOTE_BENCH_PATHS");
    const long n = v ? atol(v) : 0;
    return n > 0 ? n : 20000L;
}();

// The table-backed store, its ids, and a server that answers from it.
struct World {
    kitest::ScratchDir dir{"bench-remote"};
    KIPersistentIDStoreRef local = nullptr;
    std::vector<oid_t> ids;
    std::unique_ptr<kitest::MessageServer> server;
    uint32_t port = 0;
    KIPersistentIDStoreRef remote = nullptr;

    World() {
        KIVolumeParams v{};
        v.volumeFd = dir.fd();
        local = KIPersistentIDStoreCreate(nullptr, dir.fd(), &v, nullptr,
                                          kKIPersistentIDStoreCreateFile);
        if (!local || KIPersistentIDStoreSetRootPath(local, "/V/") != 0) abort();
        for (long i = 0; i < kPaths; ++i) {
            char path[96];
            snprintf(path, sizeof path, "/V/d%ld/d%ld/f%ld", i % 50, (i / 50) % 40, i);
            ids.push_back(KIPersistentIDStoreGetOIDForCPath(local, path, 0, nullptr, 1));
        }
        std::shuffle(ids.begin(), ids.end(), std::mt19937(24));
        server = std::make_unique<kitest::MessageServer>(
            [this](const host::MsgReply &r) { return answer(r); });
        port = QVMessagePortCreate(server->socket_path().c_str(), getuid(), 10000);
        KIVolumeParams rv{};
        rv.volumeFd = -1;
        rv.serverPort = QVMessagePortCreate(server->socket_path().c_str(), getuid(), 10000);
        rv.capabilities = kKIVolumeCapIdPaths;
        remote = KIPersistentIDStoreCreate(nullptr, -1, &rv, nullptr, 0);
        if (!port || !remote) abort();
    }

    kitest::ServerReply answer(const host::MsgReply &r) {
        const auto ids = r.ool(0);
        const uint32_t n = uint32_t(ids.size() / 8);
        if (r.id() == ki::kMsgIndexerGetPathsForOids) {
            std::string blob;
            char buf[kKIPersistentIDStorePathSize];
            for (uint32_t i = 0; i < n; ++i) {
                oid_t oid;
                memcpy(&oid, ids.data() + 8 * i, 8);
                const char *p = KIPersistentIDStoreGetRealPathForOid(local, oid, buf, nullptr);
                blob += p ? p : "";
                blob += '\0';
            }
            host::MsgBuilder m(r.id() + 100, true);
            m.descriptor(blob.data(), uint32_t(blob.size()));
            m.ndr();
            m.u32(uint32_t(blob.size()));
            m.u32(0);
            return kitest::MessageServer::reply(m);
        }
        std::vector<uint8_t> bytes(n, 0);
        host::MsgBuilder m(r.id() + 100, true);
        m.descriptor(nullptr, 0);
        m.ndr();
        m.u32(0);
        m.u32(n);
        m.bytes(bytes.data(), n);
        m.u32(0);
        return kitest::MessageServer::reply(m);
    }

    ~World() {
        KIPersistentIDStoreClose(remote);
        TSRelease(remote);
        server.reset();
        (void)QVMessagePortDeallocate(port);
        KIPersistentIDStoreClose(local);
        TSRelease(local);
    }
};

World &world() {
    static World *w = new World;  // lives for the run: the server's threads outlive benchmarks
    return *w;
}

// Baseline: the table-backed store resolves each id itself.
void BM_LocalTablePathsForIds(benchmark::State &state) {
    World &w = world();
    size_t at = 0;
    char buf[kKIPersistentIDStorePathSize];
    for (auto _ : state) {
        for (uint32_t i = 0; i < kBatch; ++i) {
            const oid_t oid = w.ids[(at + i) % w.ids.size()];
            benchmark::DoNotOptimize(
                KIPersistentIDStoreGetRealPathForOid(w.local, oid, buf, nullptr));
        }
        at += kBatch;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
}
BENCHMARK(BM_LocalTablePathsForIds)->UseRealTime();

// The same ids through the socket, 1,024 per message, resolved by the server from that store.
void BM_SocketPathsForIds(benchmark::State &state) {
    World &w = world();
    size_t at = 0;
    std::vector<uint64_t> batch(kBatch);
    std::vector<uint8_t> blob;
    for (auto _ : state) {
        for (uint32_t i = 0; i < kBatch; ++i) batch[i] = w.ids[(at + i) % w.ids.size()];
        uint32_t status = 0;
        if (ki::indexerGetPathsForOids(w.port, batch.data(), kBatch, &blob, &status) != 0 ||
            status != 0) {
            state.SkipWithError("request failed");
            break;
        }
        benchmark::DoNotOptimize(blob.data());
        at += kBatch;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(blob.size()));
}
BENCHMARK(BM_SocketPathsForIds)->UseRealTime();

// The remote kind's bulk access check: 1,024 ids per message, the server answering at once.
void BM_SocketAccessCheck(benchmark::State &state) {
    World &w = world();
    size_t at = 0;
    std::vector<oid_t> batch(kBatch);
    std::vector<char> access(kBatch);
    for (auto _ : state) {
        for (uint32_t i = 0; i < kBatch; ++i) batch[i] = w.ids[(at + i) % w.ids.size()];
        if (!KIPersistentIDStoreCheckAccessAndScopesForOIDs(w.remote, kBatch, batch.data(), nullptr,
                                                            0, access.data(), nullptr, nullptr,
                                                            nullptr, false, false, false)) {
            state.SkipWithError("check failed");
            break;
        }
        at += kBatch;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
}
BENCHMARK(BM_SocketAccessCheck)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
