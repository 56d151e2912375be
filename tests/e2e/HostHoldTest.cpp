// The host's walk run in this process with a memory bound every commit passes: the walk is held
// for as long as each commit runs and goes on when it ends, and every item is still sent, applied
// and committed at its sync point.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "e2e/E2ETestUtil.h"
#include "support/ScratchDir.h"
#include "tools/kestrum/Indexer.h"
#include "tools/kestrum/Manifest.h"
#include "tools/kestrum/Session.h"

namespace {

TEST(HostHold, AWalkHeldBesideEachCommitStillSendsAndCommitsEverything) {
    struct Case {
        unsigned threads;  // 1: the walk reads and sends the batches itself
        size_t batch;
    };
    const Case cases[] = {{4, 16}, {1, 64}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "threads " << c.threads);
        kitest::ScratchDir scratch{"kihold"};
        const std::string root = scratch.path("tree"), index = scratch.path("index");
        e2e::generate_tree(root, 7, 600);
        const std::vector<e2e::Item> items = e2e::scan(root);
        kestrum::IndexOptions o;
        o.progress = 0;
        o.syncEvery = 150;
        o.batch = c.batch;
        o.threads = c.threads;
        o.residentBound = 1;
        std::mutex lock;
        std::vector<uint64_t> commits;
        kestrum::PassCounts counts{};
        {
            kestrum::Session s;
            s.onCommit = [&](uint64_t, uint64_t n) {
                std::lock_guard<std::mutex> l(lock);
                commits.push_back(n);
            };
            kestrum::Manifest m;
            std::string error;
            ASSERT_TRUE(kestrum::open_for_indexing(s, m, index, root, &error)) << error;
            ASSERT_TRUE(kestrum::index_pass(s, m, o, &counts));
            s.close();
        }
        EXPECT_EQ(counts.files + counts.folders, items.size());
        EXPECT_EQ(counts.added, items.size());
        ASSERT_EQ(commits.size(), items.size() / o.syncEvery + 1);
        for (size_t i = 0; i + 1 < commits.size(); ++i)
            EXPECT_LE(commits[i], (i + 1) * o.syncEvery) << i;
        EXPECT_EQ(commits.back(), items.size());
        EXPECT_EQ(e2e::first_missing(index, root, items), "");
    }
}

}  // namespace
