// Many threads mixing journalled bulk updates, deletions, moves and fetches on one index: the
// store ends equal to a model kept in queue order, and each fetch's batch arrives once.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/index/BulkTestUtil.h"
#include "core/index/KISetAttributes.h"

namespace {

using namespace bulktest;

struct RootsEnvironment : ::testing::Environment {
    void TearDown() override { ki_remove_all_global_schedulers(); }
};
const auto *const kRoots = ::testing::AddGlobalTestEnvironment(new RootsEnvironment);

constexpr int kThreads = 32, kRounds = 15, kIdsPerThread = 12;

TEST(BulkConcurrency, ThirtyTwoThreadsEndEqualToTheirModelsAndEachBatchArrivesOnce) {
    install_recorders();
    BulkIndex b;
    std::vector<std::map<uint64_t, std::string>> models(kThreads);
    std::vector<int> extraBatches(kThreads, 0), badCallsAccepted(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            auto &model = models[size_t(t)];
            const uint64_t base = 1000 + uint64_t(t) * 100;
            KIResultQueueRef queue = KIResultQueueCreate(0);
            for (int r = 0; r < kRounds; ++r) {
                std::vector<uint64_t> ids;
                std::vector<std::string> titles;
                for (int k = 0; k < 4; ++k) {
                    ids.push_back(base + uint64_t((r * 5 + k * 3) % kIdsPerThread));
                    titles.push_back("t" + std::to_string(t) + "r" + std::to_string(r));
                }
                if (r % 5 == 4) {
                    KIDeleteAttributes(b.index, ids[0]);
                    model.erase(ids[0]);
                } else {
                    if (!bulk_titles(b.index, ids, titles, kKIUpdJournal)) return;
                    for (uint64_t id : ids) model[id] = titles[0];
                }
                if (r % 3 == 0) {
                    const uint64_t moves[] = {ids[1], 0, ids[2], 0};
                    (void)KIMoveFiles(b.index, moves, sizeof moves);
                }
                if (r % 4 == 1) {
                    const oid_t fetch[] = {0, ids[0], ids[1]};
                    Value names = updatetest::array({updatetest::str("kQVItemTitle")});
                    KIJobRef job = KIBulkGetAttributes(b.index, fetch, 3, nullptr,
                                                       names.as<TSArrayRef>(), queue, nullptr, 0);
                    if (KIResultBatch *batch = next_batch(queue)) KIResultBatchFree(batch);
                    if (KIResultBatch *again = KIResultQueueDequeue(queue, 0.01)) {
                        extraBatches[size_t(t)]++;
                        KIResultBatchFree(again);
                    }
                    KICancel(b.index, job);
                }
                const oid_t none[] = {0, base};
                badCallsAccepted[size_t(t)] +=
                    KIBulkSetAttributes(b.index, none, nullptr, 2, nullptr, nullptr, nullptr,
                                        kKIUpdJournal, 5, nullptr, nullptr, nullptr, 0);
            }
            KIResultQueueRelease(queue);
        });
    }
    for (std::thread &th : threads) th.join();
    b.drain_all();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(extraBatches[size_t(t)], 0) << t;
        EXPECT_EQ(badCallsAccepted[size_t(t)], 0) << t;
        const uint64_t base = 1000 + uint64_t(t) * 100;
        for (uint64_t id = base; id < base + kIdsPerThread; ++id) {
            bool found = false;
            const std::string title = b.title(id, &found);
            auto it = models[size_t(t)].find(id);
            if (it == models[size_t(t)].end())
                EXPECT_FALSE(found) << id;
            else
                EXPECT_EQ(title, it->second) << id;
        }
    }
    b.close();
    remove_recorders();
}

}  // namespace
