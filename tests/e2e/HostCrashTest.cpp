// The host killed (SIGKILL) at random moments after a printed commit, several rounds over one
// index: each reopen succeeds and finds every item the last printed commit counted, with its
// name and size, and a last run completes the index.
#include <gtest/gtest.h>

#include <random>

#include "e2e/E2ETestUtil.h"
#include "support/ScratchDir.h"

namespace {

TEST(HostCrash, EveryCommittedItemSurvivesAKill) {
    kitest::ScratchDir s("kie2ecrash");
    const std::string root = s.path("tree"), index = s.path("index");
    e2e::generate_tree(root, 1234, 3000);
    const std::vector<e2e::Item> items = e2e::scan(root);
    std::mt19937 rng(49);
    uint64_t committedBefore = 0;
    for (int round = 0; round < 4; ++round) {
        // Each round starts again from the same walk; what earlier rounds committed stays.
        e2e::Child host(
            {"index", index, root, "--sync-every", "200", "--batch", "50", "--no-progress"});
        const int after = 1 + int(rng() % 4);  // commits to see before the kill
        std::string line;
        uint64_t committed = 0;
        int seen = 0;
        bool ended = false;
        while (seen < after) {
            if (!host.line(&line)) {
                ended = true;
                break;
            }
            if (line.rfind("commit ", 0) == 0) {
                committed = std::stoull(line.substr(line.find(": ") + 2));
                ++seen;
            }
        }
        if (!ended) {
            // A moment after the commit: between no time and a few more updates.
            usleep(useconds_t(rng() % 50000));
            host.kill_now();
        }
        host.wait();
        ASSERT_LE(committed, items.size());
        committedBefore = std::max(committedBefore, committed);
        e2e::Reader r(index, root);
        ASSERT_TRUE(r.ok()) << "round " << round << ": " << r.error();
        for (size_t i = 0; i < committed; ++i) {
            const oid_t oid = r.oid(items[i].path);
            ASSERT_GE(oid, 3u) << "round " << round << ": " << items[i].path;
            const auto a = r.attributes(oid);
            ASSERT_TRUE(a.found) << "round " << round << ": " << items[i].path;
            if (!items[i].folder) {
                EXPECT_EQ(a.size, items[i].size) << items[i].path;
            }
        }
    }
    EXPECT_GT(committedBefore, 0u);
    const e2e::Run last = e2e::host({"index", index, root, "--no-progress"});
    ASSERT_EQ(last.status, 0) << last.err;
    {
        e2e::Reader r(index, root);
        ASSERT_TRUE(r.ok()) << r.error();
        for (const e2e::Item &item : items) {
            const oid_t oid = r.oid(item.path);
            ASSERT_GE(oid, 3u) << item.path;
            EXPECT_TRUE(r.attributes(oid).found) << item.path;
        }
    }
    const e2e::Run stats = e2e::host({"stats", index});
    EXPECT_EQ(e2e::number_after(stats.out, "items: "), int64_t(items.size())) << stats.out;
}

}  // namespace
