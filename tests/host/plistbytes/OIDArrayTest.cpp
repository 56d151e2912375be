// Object-id arrays: sequences and bulk adds, ownership of adopted words, walks over sequences.
#include <gtest/gtest.h>
#include <host/QVStoreOIDArray.h>
#include <sys/mman.h>

#include <cstdlib>
#include <vector>

namespace {

// Builds object-id arrays and compares what a walk over them hands back with the words expected.
// An array is a flat run of 64-bit words in which a header, packed as header() does it, comes
// before its ids. add_ids must run between the begin and end of a sequence, because its ids join
// the open one. sequences_of copies each sequence out, header first, so the result stays usable
// after the array changes or is released.
std::vector<std::vector<uint64_t>> sequences_of(QVStoreOIDArrayRef a, TSIndex start = 0,
                                                TSIndex count = -1) {
    std::vector<std::vector<uint64_t>> out;
    if (count < 0) count = QVStoreOIDArrayGetVectorCount(a);
    QVStoreOIDArrayApplyBlock(
        a, start, count,
        [](void *ctx, uint64_t *words, TSIndex n) {
            static_cast<std::vector<std::vector<uint64_t>> *>(ctx)->emplace_back(words, words + n);
        },
        &out);
    return out;
}

// The tag fills the upper 32 bits, the kind bits 16 to 31 and the count the low 16, so header(7,
// 0xADD, 3) is 0x000000070ADD0003.
constexpr uint64_t header(uint32_t tag, uint16_t kind, uint16_t count) {
    return uint64_t{tag} << 32 | uint64_t{kind} << 16 | count;
}

// n must not exceed room, because the loop writes through the raw pointer unchecked. The advanced
// pointer tells the array how many ids were written. A failed ASSERT leaves this helper but not
// the calling test.
void add_ids(QVStoreOIDArrayRef a, uint64_t first, size_t n, size_t room) {
    uint64_t *fill = nullptr;
    ASSERT_TRUE(QVStoreOIDArrayBeginBulkAdd(a, static_cast<TSIndex>(room), &fill));
    for (size_t i = 0; i < n; ++i) *fill++ = first + i;
    ASSERT_TRUE(QVStoreOIDArrayEndBulkAdd(a, fill));
}

}  // namespace

TEST(OIDArray, SequencesCarryTagKindAndCount) {
    QVStoreOIDArrayRef a = QVStoreOIDArrayCreateMutableUsingMalloc(nullptr, 4);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(QVStoreOIDArrayGetVectorCount(a), 0);
    ASSERT_TRUE(QVStoreOIDArrayBeginSequence(a, 7, 0xADD));
    add_ids(a, 100, 3, 10);  // room for more than is used
    ASSERT_TRUE(QVStoreOIDArrayEndSequence(a));
    ASSERT_TRUE(QVStoreOIDArrayBeginSequence(a, 7, 0xDE1));
    add_ids(a, 500, 1, 1);
    ASSERT_TRUE(QVStoreOIDArrayEndSequence(a));
    // An open bulk add refuses a new sequence; a pointer outside the room is refused.
    uint64_t *fill;
    ASSERT_TRUE(QVStoreOIDArrayBeginSequence(a, 7, 0xC8D));
    ASSERT_TRUE(QVStoreOIDArrayBeginBulkAdd(a, 2, &fill));
    EXPECT_FALSE(QVStoreOIDArrayBeginSequence(a, 7, 0xADD));
    // The room ends at fill + 2, so fill + 3 is refused. The sequence can still be ended and keeps
    // a count of 0.
    EXPECT_FALSE(QVStoreOIDArrayEndBulkAdd(a, fill + 3));
    ASSERT_TRUE(QVStoreOIDArrayEndSequence(a));

    const uint64_t *v = QVStoreOIDArrayGetVector(a);
    const std::vector<uint64_t> expect = {
        header(7, 0xADD, 3), 100, 101, 102, header(7, 0xDE1, 1), 500, header(7, 0xC8D, 0)};
    ASSERT_EQ(QVStoreOIDArrayGetVectorCount(a), static_cast<TSIndex>(expect.size()));
    EXPECT_EQ(std::vector<uint64_t>(v, v + expect.size()), expect);
    auto seqs = sequences_of(a);
    ASSERT_EQ(seqs.size(), 3u);
    EXPECT_EQ(seqs[1], (std::vector<uint64_t>{header(7, 0xDE1, 1), 500}));

    QVStoreOIDArrayRef copy = QVStoreOIDArrayCreateMutableCopy(nullptr, 0, a);
    QVStoreOIDArrayGetVector(a)[1] = 0;  // the copy is independent
    EXPECT_EQ(QVStoreOIDArrayGetVector(copy)[1], 100u);
    TSRelease(copy);
    TSRelease(a);
}

TEST(OIDArray, LongSequenceSplitsAtSixteenBitCounts) {
    QVStoreOIDArrayRef a = QVStoreOIDArrayCreateMutable(nullptr, 0);
    ASSERT_TRUE(QVStoreOIDArrayBeginSequence(a, 1, 0xADD));
    // These 131080 ids need three headers, for example for 65535, 65535 and 10 ids, as one count
    // holds at most 65535.
    const size_t n = 2 * 0xFFFF + 10;
    add_ids(a, 1, n, n);
    ASSERT_TRUE(QVStoreOIDArrayEndSequence(a));
    auto seqs = sequences_of(a);
    ASSERT_EQ(seqs.size(), 3u);
    uint64_t next = 1;
    for (const auto &s : seqs) {
        // Shifting out the count leaves tag and kind, here 0x10ADD, which the continuation
        // sequences must repeat.
        EXPECT_EQ(s[0] >> 16, (uint64_t{1} << 16) | 0xADD);
        EXPECT_EQ(s.size(), 1 + (s[0] & 0xFFFF));
        // next runs on across the sequences, so an id lost, doubled or reordered at a split shows
        // up.
        for (size_t i = 1; i < s.size(); ++i) EXPECT_EQ(s[i], next++);
    }
    EXPECT_EQ(next, n + 1);
    TSRelease(a);
}

TEST(OIDArray, AdoptedWordsAreFreedTheWayTheyCame) {
    // Malloc'd words (the default): freed with free().
    auto *heap = static_cast<uint64_t *>(std::malloc(2 * sizeof(uint64_t)));
    heap[0] = header(3, 0xDE1, 1);
    heap[1] = 42;
    QVStoreOIDArrayRef a = QVStoreOIDArrayCreateMutableWithOids(nullptr, heap, 2, 2);
    EXPECT_EQ(sequences_of(a).at(0).at(1), 42u);
    TSRelease(a);

    // Mapped words: unmapped, also after the array grew them into malloc'd words.
    for (bool grow : {false, true}) {
        void *m = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(m, MAP_FAILED);
        auto *words = static_cast<uint64_t *>(m);
        words[0] = header(3, 0xDE1, 1);
        words[1] = 43;
        // The capacity of 512 words of 8 bytes matches the 4096 bytes mapped.
        a = QVStoreOIDArrayCreateMutableWithOids(nullptr, words, 2, 512);
        // This has to come before growth or release, since by default the words go to free(),
        // which cannot take mapped memory.
        QVStoreOIDArraySetShouldUseMalloc(a, false);
        if (grow) {
            ASSERT_TRUE(QVStoreOIDArrayBeginSequence(a, 3, 0xADD));
            // 2 words held, 1 header and 600 ids make 603, more than the capacity of 512, which
            // forces the move.
            add_ids(a, 1000, 600, 600);
            ASSERT_TRUE(QVStoreOIDArrayEndSequence(a));
            EXPECT_EQ(QVStoreOIDArrayGetVectorCount(a), 2 + 601);
            EXPECT_EQ(QVStoreOIDArrayGetVector(a)[1], 43u);
        }
        TSRelease(a);
    }
}

TEST(OIDArray, WalkCutsHeadersThatCountPastTheEnd) {
    auto *words = static_cast<uint64_t *>(std::malloc(5 * sizeof(uint64_t)));
    // The second header promises 60000 ids with two words left, so its sequence is cut to 3 words,
    // header included.
    const uint64_t init[5] = {header(1, 0xADD, 1), 9, header(1, 0xADD, 60000), 10, 11};
    std::copy(init, init + 5, words);
    QVStoreOIDArrayRef a = QVStoreOIDArrayCreateMutableWithOids(nullptr, words, 5, 5);
    auto seqs = sequences_of(a);
    ASSERT_EQ(seqs.size(), 2u);
    EXPECT_EQ(seqs[1].size(), 3u);
    // A window over the words: only sequences starting inside it, cut at its end.
    seqs = sequences_of(a, 2, 2);
    ASSERT_EQ(seqs.size(), 1u);
    // The window covers words 2 and 3, so the 11 at index 4 falls outside.
    EXPECT_EQ(seqs[0], (std::vector<uint64_t>{init[2], 10}));
    EXPECT_TRUE(sequences_of(a, 5, 10).empty());
    TSRelease(a);
}
