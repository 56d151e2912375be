// Slab queue against a std::deque model, its stack use and the spare slab.
#include "common/slab/SlabQueue.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include "base/KILog.h"

namespace {

// Runs a byte queue made of linked slabs through pushes, peeks, drops and pops, and compares it
// with simpler records of what it should hold. Data enters at the last slab and is read from the
// first; SQueuePeekData() shows only what lies contiguously in that first slab, so readers
// alternate between peeking and dropping. SQueuePopBack() cuts from the other end, which makes the
// queue usable as a stack. A drained slab may be kept as a spare, and the tests check that too.
// This owner destroys the queue even when an assertion leaves a test early.
struct QueueOwner {
    SQueue *q;
    explicit QueueOwner(uint32_t size) : q(SQueueCreate(size)) {}
    ~QueueOwner() { SQueueDestroy(q); }
};

// Every readable byte, walked slab by slab from the front.
std::vector<char> contents(SQueue *q) {
    std::vector<char> out;
    // A null position asks for the data at the front.
    const void *pos = nullptr;
    for (;;) {
        size_t len = 0;
        bool more = false;
        auto *p = static_cast<char *>(SQueueAvailableDataAfterOffset(q, pos, &len, &more));
        if (p == nullptr) break;
        out.insert(out.end(), p, p + len);
        // The end of one piece is the position from which the next call continues, possibly in
        // another slab.
        pos = p + len;
        // An empty piece with nothing behind it would come back forever, because the position no
        // longer moves. An empty piece with more behind it is just stepped over.
        if (len == 0 && !more) break;
    }
    return out;
}

TEST(SlabQueue, SlabsFillWholePages) {
    // Each payload is 32 bytes short of a multiple of 4096. A request for 4096 does not fit in
    // 4064 and gets 8160; one for 8161 just misses 8160 and gets 12256.
    const struct {
        uint32_t asked, payload;
    } kCases[] = {{4096, 8160}, {4064, 4064}, {1, 4064}, {8160, 8160}, {8161, 12256}};
    for (const auto &c : kCases) {
        QueueOwner o(c.asked);
        EXPECT_EQ(o.q->slabSize, c.payload) << c.asked;
        EXPECT_EQ(o.q->totalSize, 0u);
    }
}

TEST(SlabQueue, MatchesFifoModel) {
    QueueOwner o(100);  // 4064-byte slabs: many slab boundaries
    std::deque<char> model;
    std::mt19937 rng(7);
    // A running counter makes neighbouring bytes differ, so lost or swapped data shows up against
    // the model.
    char next = 0;
    const int64_t slabsBefore = gSlabs.load();
    for (int step = 0; step < 20000; ++step) {
        // Two steps in three push, so the queue tends to grow and spans many slabs.
        if (rng() % 3 != 0) {
            // Can be 0; even an empty push must return a pointer.
            size_t n = rng() % 700;
            if (rng() % 50 == 0) n = 5000 + rng() % 6000;  // larger than a slab
            std::vector<char> bytes(n);
            for (auto &b : bytes) b = next++;
            ASSERT_NE(SQueuePushData(o.q, n, bytes.data()), nullptr);
            model.insert(model.end(), bytes.begin(), bytes.end());
        } else {
            size_t len = 0;
            auto *p = static_cast<char *>(SQueuePeekData(o.q, &len));
            if (model.empty()) {
                ASSERT_EQ(len, 0u);
                continue;
            }
            ASSERT_NE(p, nullptr) << "data queued but none visible at step " << step;
            ASSERT_GT(len, 0u);
            // At least one byte and at most what the peek showed, since a drop may not reach past
            // the first slab.
            size_t take = 1 + rng() % len;
            for (size_t i = 0; i < take; ++i) ASSERT_EQ(p[i], model[i]);
            SQueueDropData(o.q, take);
            model.erase(model.begin(), model.begin() + static_cast<long>(take));
        }
        ASSERT_EQ(o.q->totalSize, model.size());
    }
    auto all = contents(o.q);
    ASSERT_EQ(all.size(), model.size());
    EXPECT_TRUE(std::equal(all.begin(), all.end(), model.begin()));
    SQueueEmpty(o.q);
    EXPECT_EQ(o.q->totalSize, 0u);
    EXPECT_NE(o.q->spare, nullptr);
    // The slab count is global, hence the difference to the value taken before the first push.
    EXPECT_EQ(gSlabs.load() - slabsBefore, 1);  // only the spare is left
    EXPECT_EQ(contents(o.q).size(), 0u);
}

// A queue emptied down to one small slab and then given a large push shows that push at its
// front.
TEST(SlabQueue, LargePushIntoEmptyQueueIsVisible) {
    QueueOwner o(4096);
    SQueuePushData(o.q, 10, "0123456789");
    SQueueDropData(o.q, 10);
    // Larger than the 8160-byte payload of this queue's slabs, yet the peek below must show all
    // 20000 bytes in one piece. The drained small slab must not stay in front and hide them.
    std::vector<char> big(20000, 'x');
    SQueuePushData(o.q, big.size(), big.data());
    size_t len = 0;
    ASSERT_NE(SQueuePeekData(o.q, &len), nullptr);
    EXPECT_EQ(len, big.size());
}

TEST(SlabQueue, OpenPushRewindsAnEmptySingleSlab) {
    QueueOwner o(4096);
    // With null data the space is reserved and counted, but nothing is copied into it.
    char *first = static_cast<char *>(SQueuePushData(o.q, 100, nullptr));
    SQueueDropData(o.q, 100);
    // 8160 is the whole payload, so it fits only if the write position goes back from 100 to the
    // start.
    char *again = static_cast<char *>(SQueueOpenPushData(o.q, 8160));
    EXPECT_EQ(again, first);
    // Opening hands out the space; closing states how many bytes were written.
    SQueueClosePushData(o.q, 8160);
    EXPECT_EQ(o.q->firstSlab, o.q->lastSlab);
    EXPECT_EQ(o.q->totalSize, 8160u);
}

TEST(SlabQueue, DrainedSlabBecomesTheSpare) {
    QueueOwner o(4096);
    SQueuePushData(o.q, 8000, nullptr);
    SQueueSlab *first = o.q->firstSlab;
    // 8000 + 8000 exceeds the 8160 bytes of one slab.
    SQueuePushData(o.q, 8000, nullptr);  // does not fit: second slab
    ASSERT_NE(o.q->lastSlab, first);
    SQueueDropData(o.q, 8000);
    EXPECT_EQ(o.q->spare, first);
    EXPECT_EQ(o.q->firstSlab, o.q->lastSlab);
    size_t len = 0;
    EXPECT_EQ(SQueuePeekData(o.q, &len), o.q->firstSlab->payload());
    EXPECT_EQ(len, 8000u);
}

TEST(SlabQueue, StackUseWithPopBack) {
    QueueOwner o(100);
    std::vector<const char *> marks;
    std::vector<size_t> sizes;
    size_t total = 0;
    for (int i = 0; i < 40; ++i) {
        size_t n = 300 + static_cast<size_t>(i) * 37;
        marks.push_back(static_cast<const char *>(SQueuePushData(o.q, n, nullptr)));
        // Stores the total before push i, which is what must remain after popping back to mark i.
        sizes.push_back(total);
        total += n;
    }
    // Each pop removes three pushes at once, apart from the first, and some cuts cross slab
    // boundaries. The loop ends exactly at 0 with an empty queue.
    for (int i = 39; i >= 0; i -= 3) {
        SQueuePopBack(o.q, marks[static_cast<size_t>(i)]);
        EXPECT_EQ(o.q->totalSize, sizes[static_cast<size_t>(i)]) << i;
        EXPECT_EQ(contents(o.q).size(), sizes[static_cast<size_t>(i)]);
    }
    // Pushing after a pop continues at the cut.
    const char *cut = static_cast<const char *>(SQueuePushData(o.q, 5, "abcde"));
    auto all = contents(o.q);
    ASSERT_GE(all.size(), 5u);
    EXPECT_EQ(std::string(all.end() - 5, all.end()), "abcde");
    // The queue was empty before the five bytes went in, and cutting at the very first mark
    // removes them, so that old position is in use again.
    SQueuePopBack(o.q, marks[0]);
    EXPECT_EQ(o.q->totalSize, 0u);
    (void)cut;
}

TEST(SlabQueue, PositionOutsideTheQueue) {
    QueueOwner o(4096);
    SQueuePushData(o.q, 10, "0123456789");
    char elsewhere[4];
    // Preset to values the call must overwrite, so that outputs left alone would be noticed.
    size_t len = 99;
    bool more = true;
    EXPECT_EQ(SQueueAvailableDataAfterOffset(o.q, elsewhere, &len, &more), nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_FALSE(more);
}

TEST(SlabQueueDeathTest, DroppingMoreThanTheFirstSlabHolds) {
    // Ten bytes are queued and eleven dropped. The death check runs its statement in a child
    // process, so this queue stays intact for its destructor.
    QueueOwner o(4096);
    SQueuePushData(o.q, 10, "0123456789");
    // The failed check is the library's: logged (here to stderr, where death tests look).
    EXPECT_DEATH(
        {
            ki::log_set_sink(
                [](int, const char *line, void *) { std::fprintf(stderr, "%s\n", line); }, nullptr);
            SQueueDropData(o.q, 11);
        },
        "failed assertion 'squeue->firstSlab && squeue->firstSlab->availableToRead >= length'");
}

}  // namespace
