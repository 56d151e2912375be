// Move holder: runs grouped by parent and the full buffer.
#include "common/slab/MoveHolder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

TEST(MoveHolder, RunsByParent) {
    MoveHolder h;
    const oid_t A = 1000, B = 2000;
    for (oid_t id : {11, 12, 13}) ASSERT_TRUE(pushMove(&h, id, A));
    ASSERT_TRUE(pushMove(&h, 21, B));
    EXPECT_EQ(h.count, 64u);
    const auto *w = reinterpret_cast<const uint64_t *>(h.data);
    const std::vector<uint64_t> expected = {A, 3, 11, 12, 13, B, 1, 21};
    EXPECT_EQ(std::vector<uint64_t>(w, w + 8), expected);
    // A parent seen before but not current opens a new run.
    ASSERT_TRUE(pushMove(&h, 14, A));
    EXPECT_EQ(h.count, 88u);
    moveHolderDestroy(&h);
    EXPECT_EQ(h.data, nullptr);
}

TEST(MoveHolder, FullBufferLeavesHolderUnchanged) {
    MoveHolder h;
    // One run of one parent: 16 bytes of header, then 8 per id.
    size_t ids = 0;
    while (pushMove(&h, ++ids, 7)) {
    }
    EXPECT_EQ(h.count, 65536u);
    EXPECT_EQ(ids - 1, (65536u - 16u) / 8u);
    std::vector<char> before(h.data, h.data + h.count);
    PossibleFileMoves_t *current = h.current;
    EXPECT_FALSE(pushMove(&h, 1, 7));
    EXPECT_FALSE(pushMove(&h, 1, 8));
    EXPECT_EQ(h.count, 65536u);
    EXPECT_EQ(h.current, current);
    EXPECT_EQ(0, memcmp(before.data(), h.data, before.size()));
    moveHolderDestroy(&h);

    // Alternating parents: 24 bytes a run; the last 16 bytes cannot take another run.
    MoveHolder g;
    size_t runs = 0;
    while (pushMove(&g, runs, runs % 2)) ++runs;
    EXPECT_EQ(runs, 65536u / 24u);
    EXPECT_EQ(g.count, runs * 24u);
    moveHolderDestroy(&g);
}

}  // namespace
