// Posting chunks: stored bytes of each form, pack -> unpack -> enumerate over random lists, and
// damaged buffers that must end with an error, never a crash or a document out of range.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <utility>
#include <vector>

#include "postings/PostingChunk.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Doc = std::pair<uint64_t, uint32_t>;  // id, type

Bytes bytes_of(const RunBuffer &rb) { return {rb.bytes, rb.bytes + rb.used}; }

struct Collected {
    std::vector<Doc> docs;
    std::vector<std::pair<uint64_t, uint32_t>> ranges;
};

bool collect(void *context, DocIDRange range, const uint8_t *bits, PostingType type) {
    auto *c = static_cast<Collected *>(context);
    c->ranges.emplace_back(range.location, range.length);
    for (uint32_t i = 0; i < range.length; ++i) {
        if (bits && !(bits[i >> 3] & (1u << (i & 7)))) continue;
        c->docs.emplace_back(range.location + range.length - 1 - i, type);
    }
    return true;
}

// Every chunk of the buffer; damaged tells whether decoding stopped at damage.
Collected unpack_all(const Bytes &b, uint32_t maxValid, bool *damaged) {
    Collected c;
    size_t off = 0;
    *damaged = false;
    while (off < b.size() &&
           unpackPostingChunk(b.data(), &off, b.size(), maxValid, collect, &c, damaged)) {
    }
    return c;
}

std::vector<Doc> enumerate_all(const Bytes &b, bool *damaged = nullptr) {
    PostingChunkEnumerator e;
    PostingChunkEnumeratorSet(&e, b.data(), b.size());
    std::vector<Doc> out;
    for (size_t guard = 0; guard < 10 * b.size() + 70000; ++guard) {
        PostingType t;
        const uint64_t d = PostingChunkEnumeratorNextDocID(&e, &t);
        if (d == 0) break;
        out.emplace_back(d, t);
    }
    EXPECT_EQ(PostingChunkEnumeratorNextDocID(&e, nullptr), 0u);  // stays done
    if (damaged) *damaged = e.damaged;
    return out;
}

std::vector<Doc> plain(const std::vector<uint32_t> &ids) {
    std::vector<Doc> out;
    for (uint32_t id : ids) out.emplace_back(id, 0);
    return out;
}

Bytes pack_form(int form, const std::vector<uint32_t> &ids) {
    RunBuffer rb;
    rb.current = UINT64_MAX;
    uint32_t index = 0;
    packPostingChunk(&rb, form, ids.data(), nullptr, static_cast<uint32_t>(ids.size()), &index);
    EXPECT_EQ(index, ids.size());
    Bytes b = bytes_of(rb);
    runBufferFree(&rb);
    return b;
}

TEST(PostingChunk, StoredFormsAndTheirDecoding) {
    struct Case {
        int form;
        std::vector<uint32_t> ids;
        Bytes bytes;
        std::vector<std::pair<uint64_t, uint32_t>> ranges;
    };
    const Case cases[] = {
        {kChunkFormDeltas, {5}, {0x05, 0x00}, {{5, 1}}},
        {kChunkFormDeltas,
         {300, 10, 9},
         {0xAC, 0x02, 0xA2, 0x02, 0x01, 0x00},
         {{300, 1}, {10, 1}, {9, 1}}},
        {kChunkFormRun,
         {10, 8, 7, 5},
         {0x05, 0x0B, 0x00, 0x02, 0x03, 0x00},
         {{10, 1}, {7, 2}, {5, 1}}},
        {kChunkFormBitmap, {12, 11, 10, 9, 4}, {0x04, 0x0D, 0x0F, 0x01}, {{4, 9}}},
    };
    for (const auto &c : cases) {
        const Bytes b = pack_form(c.form, c.ids);
        EXPECT_EQ(b, c.bytes) << c.form;
        bool damaged;
        const Collected got = unpack_all(b, 1000, &damaged);
        EXPECT_FALSE(damaged);
        EXPECT_EQ(got.ranges, c.ranges) << c.form;
        EXPECT_EQ(got.docs, plain(c.ids));
        EXPECT_EQ(enumerate_all(b), plain(c.ids));
    }
}

TEST(PostingChunk, TypedListsAndEmptyBuffers) {
    RunBuffer rb;
    const uint64_t ids[] = {9, 6, 0};
    packPostingChunkUpdatesWithType(&rb, ids, postingTypeRemoved);
    const uint64_t none[] = {0};
    packPostingChunkUpdatesWithType(&rb, none, postingTypeAdded);
    const Bytes b = bytes_of(rb);
    runBufferFree(&rb);
    EXPECT_EQ(b, (Bytes{0x09, 0x09, 0x02, 0x03, 0x00}));
    const std::vector<Doc> removed = {{9, 2}, {6, 2}};
    EXPECT_EQ(enumerate_all(b), removed);
    bool damaged;
    EXPECT_EQ(unpack_all(b, 1000, &damaged).docs, removed);

    // A, A, 0: the single document A, added.
    const Bytes single = {0x07, 0x07, 0x00};
    EXPECT_EQ(enumerate_all(single), (std::vector<Doc>{{7, 1}}));
    EXPECT_EQ(unpack_all(single, 1000, &damaged).docs, (std::vector<Doc>{{7, 1}}));

    EXPECT_TRUE(enumerate_all(Bytes{0x00}).empty());
    EXPECT_TRUE(unpack_all(Bytes{0x00}, 1000, &damaged).docs.empty());
    EXPECT_FALSE(damaged);
    PostingChunkEnumerator e;
    PostingChunkEnumeratorSet(&e, nullptr, 0);
    EXPECT_EQ(PostingChunkEnumeratorNextDocID(&e, nullptr), 0u);
}

TEST(PostingChunk, CostModelChoosesForms) {
    RunBuffer rb;
    const uint32_t one[] = {5};
    packPostingChunks(&rb, one, 1, nullptr);
    EXPECT_EQ(bytes_of(rb), (Bytes{0x05, 0x00}));
    rb.used = 0;
    packPostingChunks(&rb, one, 0, nullptr);
    EXPECT_EQ(rb.used, 0u);

    // 64 consecutive documents: a bitmap (2 + 8 bytes), far below a delta list.
    std::vector<uint32_t> dense;
    for (uint32_t d = 100; d > 36; --d) dense.push_back(d);
    packPostingChunks(&rb, dense.data(), 64, nullptr);
    EXPECT_LE(rb.used, 12u);
    EXPECT_EQ(enumerate_all(bytes_of(rb)), plain(dense));
    runBufferFree(&rb);
}

// Whole lists through the cost model, bytes worked out by hand from the hint rules.
TEST(PostingChunk, CostModelBytes) {
    std::vector<uint32_t> run64;
    for (uint32_t d = 100; d > 36; --d) run64.push_back(d);
    // Deltas {5000, 4000}, a full run 300..280, a bitmap over 200..180, deltas {10, 3}.
    std::vector<uint32_t> mixed = {5000, 4000};
    for (uint32_t d = 300; d >= 280; --d) mixed.push_back(d);
    for (uint32_t d : {200, 198, 197, 195, 194, 192, 190, 189, 187, 186, 185, 183, 181, 180})
        mixed.push_back(d);
    mixed.insert(mixed.end(), {10, 3});
    struct Case {
        std::vector<uint32_t> ids;
        Bytes bytes;
    };
    const Case cases[] = {
        {{5}, {0x05, 0x00}},
        {{9, 4}, {0x04, 0x0A, 0x21}},
        {{10, 8, 7, 5}, {0x05, 0x0B, 0x2D}},  // a bitmap is cheaper than the run here
        {{12, 11, 10, 9, 4}, {0x04, 0x0D, 0x0F, 0x01}},
        {{1000, 10}, {0xE8, 0x07, 0xDE, 0x07, 0x00}},
        {run64, {0x25, 0x65, 0x00, 0x00}},                  // a run with nothing missing
        {mixed, {0x88, 0x27, 0xE8, 0x07, 0x00,              // 5000, 4000
                 0x98, 0x02, 0xAD, 0x02, 0x00, 0x00,        // run [280, 301)
                 0xB4, 0x01, 0xC9, 0x01, 0x6D, 0xED, 0x1A,  // bitmap [180, 201)
                 0x0A, 0x07, 0x00}},                        // 10, 3
    };
    FlattenPostingsContext ctx;
    FlattenPostingsContextInit(&ctx);
    for (const auto &c : cases) {
        for (FlattenPostingsContext *context :
             {&ctx, static_cast<FlattenPostingsContext *>(nullptr)}) {
            RunBuffer rb;
            packPostingChunks(&rb, c.ids.data(), static_cast<uint32_t>(c.ids.size()), context);
            EXPECT_EQ(bytes_of(rb), c.bytes) << c.ids.size();
            runBufferFree(&rb);
        }
        EXPECT_EQ(enumerate_all(c.bytes), plain(c.ids));
    }
    FlattenPostingsContextDestroy(&ctx);
}

std::vector<uint32_t> random_ids(std::mt19937 &rng, uint32_t n, uint32_t maxGap) {
    std::set<uint32_t> s;
    uint32_t cur = 1 + rng() % 3;
    std::uniform_int_distribution<uint32_t> gap(1, maxGap);
    while (s.size() < n) {
        s.insert(cur);
        cur += gap(rng);
    }
    return {s.rbegin(), s.rend()};
}

TEST(PostingChunk, PackUnpackEnumerateProperty) {
    std::mt19937 rng(1234);
    FlattenPostingsContext ctx;
    FlattenPostingsContextInit(&ctx);
    RunBuffer rb;
    for (int round = 0; round < 600; ++round) {
        const uint32_t n = 1 + rng() % (round % 5 == 0 ? 3000 : 80);
        const uint32_t gaps[] = {1, 2, 3, 9, 40, 300, 70000, 1u << 24};
        std::vector<uint32_t> ids = random_ids(rng, n, gaps[rng() % 8]);
        if (round % 7 == 0) {  // dense stretches among sparse ones
            std::vector<uint32_t> more = random_ids(rng, n, 2);
            std::set<uint32_t> s(ids.begin(), ids.end());
            for (uint32_t m : more) s.insert(m + ids[0] + 1000);
            ids.assign(s.rbegin(), s.rend());
        }
        rb.used = 0;
        packPostingChunks(&rb, ids.data(), static_cast<uint32_t>(ids.size()),
                          round % 2 ? &ctx : nullptr);
        const Bytes b = bytes_of(rb);
        bool damaged;
        const Collected got = unpack_all(b, ids[0] + 1, &damaged);
        ASSERT_FALSE(damaged) << round;
        ASSERT_EQ(got.docs, plain(ids)) << round;
        ASSERT_EQ(enumerate_all(b), plain(ids)) << round;
        // The highest document must be below the limit.
        unpack_all(b, ids[0], &damaged);
        ASSERT_TRUE(damaged) << round;
    }
    runBufferFree(&rb);
    FlattenPostingsContextDestroy(&ctx);
    FlattenPostingsContextDestroy(nullptr);
}

// Damaged buffers: every result is a subset-shaped answer (descending, in range) and no crash.
TEST(PostingChunk, CorruptBuffersEndWithAnError) {
    std::mt19937 rng(99);
    RunBuffer rb;
    int damagedSeen = 0;
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint32_t> ids = random_ids(rng, 1 + rng() % 60, 1 + rng() % 20);
        rb.used = 0;
        packPostingChunks(&rb, ids.data(), static_cast<uint32_t>(ids.size()), nullptr);
        const uint64_t typed[] = {ids[0] + 50, ids[0] + 20, 0};
        if (round % 3 == 0) packPostingChunkUpdatesWithType(&rb, typed, 1 + round % 2);
        Bytes b = bytes_of(rb);
        switch (round % 3) {
            case 0:
                b.resize(rng() % b.size());
                break;  // truncated
            case 1:
                b[rng() % b.size()] ^= 1u << (rng() % 8);
                break;  // one bit flipped
            default:
                b[rng() % b.size()] = static_cast<uint8_t>(rng());
                break;
        }
        const uint32_t maxValid = ids[0] + 100;
        bool damaged;
        const Collected got = unpack_all(b, maxValid, &damaged);
        damagedSeen += damaged;
        for (const auto &d : got.docs) {
            ASSERT_GE(d.first, 1u);
            if (d.second == 0) {
                ASSERT_LT(d.first, maxValid);
            }
        }
        bool eDamaged;
        for (const auto &d : enumerate_all(b, &eDamaged)) ASSERT_GE(d.first, 1u);
    }
    EXPECT_GT(damagedSeen, 100);
    runBufferFree(&rb);

    // Hand-made damage.
    const Bytes cases[] = {
        {0x05},                                            // B missing
        {0x05, 0x03, 0x09, 0x00},                          // a delta below 1
        {0x04, 0x0D, 0x0F},                                // bitmap cut short
        {0x04, 0x0A, 0xFF},                                // bitmap bits past its range
        {0x05, 0x0B, 0x00, 0x07},                          // missing document at or below A
        {0x05, 0x05, 0x07, 0x00},                          // unknown type
        {0x09, 0x05, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},  // fifth byte of a 32-bit delta
    };
    for (const auto &c : cases) {
        bool damaged;
        unpack_all(c, 1000, &damaged);
        EXPECT_TRUE(damaged) << c.size();
        bool eDamaged;
        enumerate_all(c, &eDamaged);
        EXPECT_TRUE(eDamaged) << c.size();
    }
}

// The block decoder against the one-document enumerator: the same documents, types and damage
// mark, whatever the block size, over random buffers of every chunk form and damaged copies.
TEST(PostingChunk, BlockDecoderMatchesTheOneDocumentEnumerator) {
    std::mt19937 rng(21);
    auto random_ids = [&](uint32_t top, uint32_t n, uint32_t maxGap) {
        std::vector<uint32_t> ids;
        uint64_t cur = top;
        while (ids.size() < n) {
            const uint64_t gap = 1 + rng() % maxGap;
            if (cur <= gap) break;
            cur -= gap;
            ids.push_back(static_cast<uint32_t>(cur));
        }
        return ids;
    };
    std::vector<Bytes> buffers;
    for (int round = 0; round < 300; ++round) {
        RunBuffer rb;
        rb.current = UINT64_MAX;
        uint64_t top = 1 + rng() % (round % 3 == 0 ? 0xFFFFFFF0u : 200000u);
        for (int chunk = 0, chunks = 1 + static_cast<int>(rng() % 6); chunk < chunks; ++chunk) {
            const uint32_t kind = rng() % 5;  // deltas, bitmap, run, typed, the cost model
            const uint32_t maxGap = kind == 2 ? 3 : kind == 1 ? 9 : 1 + rng() % 5000;
            std::vector<uint32_t> ids =
                random_ids(static_cast<uint32_t>(std::min<uint64_t>(top, UINT32_MAX)),
                           1 + rng() % 400, maxGap);
            if (ids.empty()) break;
            if (kind == 3) {
                std::vector<uint64_t> wide(ids.begin(), ids.end());
                wide.push_back(0);
                packPostingChunkUpdatesWithType(&rb, wide.data(), 1 + rng() % 2);
            } else if (kind == 4) {
                FlattenPostingsContext ctx;
                FlattenPostingsContextInit(&ctx);
                packPostingChunks(&rb, ids.data(), static_cast<uint32_t>(ids.size()), &ctx);
                FlattenPostingsContextDestroy(&ctx);
            } else {
                uint32_t index = 0;
                rb.current = uint64_t(ids[0]) + 1;
                while (index < ids.size())
                    packPostingChunk(&rb, static_cast<int>(kind), ids.data(), nullptr,
                                     static_cast<uint32_t>(ids.size()), &index);
            }
            top = ids.back();
        }
        if (rng() % 4 == 0) {  // a single added document
            runBufferReserve(&rb, 3);
            rb.bytes[rb.used++] = 0x07;
            rb.bytes[rb.used++] = 0x07;
            rb.bytes[rb.used++] = 0x00;
        }
        Bytes b = bytes_of(rb);
        runBufferFree(&rb);
        buffers.push_back(b);
        Bytes cut(b.begin(), b.begin() + static_cast<long>(rng() % (b.size() + 1)));
        buffers.push_back(cut);
        Bytes flipped = b;
        if (!flipped.empty())
            flipped[rng() % flipped.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
        buffers.push_back(flipped);
        buffers.push_back(Bytes{});
    }
    // Long lists for the block decoder's unchecked stretches: deltas of every varint width, and
    // runs whose present stretches reach past a group of lanes and past one-byte deltas.
    for (int round = 0; round < 120; ++round) {
        RunBuffer rb;
        rb.current = UINT64_MAX;
        const bool run = round % 2;
        std::vector<uint32_t> ids =
            random_ids(0xFFFFFFF0u, 200 + rng() % 3000, run ? 1 : 1 + rng() % (1u << (rng() % 25)));
        if (run) {
            const uint32_t holeEvery = 2 + rng() % 300;
            std::vector<uint32_t> holed;
            for (size_t i = 0; i < ids.size(); ++i)
                if (i == 0 || i + 1 == ids.size() || rng() % holeEvery) holed.push_back(ids[i]);
            ids.swap(holed);
        }
        uint32_t index = 0;
        while (index < ids.size())
            packPostingChunk(&rb, run ? kChunkFormRun : kChunkFormDeltas, ids.data(), nullptr,
                             static_cast<uint32_t>(ids.size()), &index);
        Bytes b = bytes_of(rb);
        runBufferFree(&rb);
        buffers.push_back(b);
        buffers.push_back(Bytes(b.begin(), b.begin() + static_cast<long>(rng() % (b.size() + 1))));
        // Past the chunk's head: damage there could widen the range to billions of documents.
        Bytes flipped = b;
        flipped[10 + rng() % (flipped.size() - 10)] ^= static_cast<uint8_t>(1 + rng() % 255);
        buffers.push_back(flipped);
    }
    size_t damagedSeen = 0;
    for (const Bytes &b : buffers) {
        bool oneDamaged;
        const std::vector<Doc> want = enumerate_all(b, &oneDamaged);
        damagedSeen += oneDamaged;
        for (size_t capacity :
             {size_t{1}, size_t{3}, size_t{8}, size_t{9}, size_t{64}, size_t{4096}}) {
            PostingChunkEnumerator e;
            PostingChunkEnumeratorSet(&e, b.data(), b.size());
            std::vector<uint64_t> ids(capacity);
            std::vector<PostingType> types(capacity);
            std::vector<Doc> got;
            for (size_t guard = 0; guard < want.size() + 2; ++guard) {
                const size_t n = PostingChunkEnumeratorNextDocIDs(
                    &e, ids.data(), guard % 2 ? types.data() : nullptr, capacity);
                ASSERT_LE(n, capacity);
                if (n == 0) break;
                for (size_t i = 0; i < n; ++i) got.emplace_back(ids[i], 0);
            }
            ASSERT_EQ(got.size(), want.size()) << "capacity " << capacity;
            EXPECT_EQ(PostingChunkEnumeratorNextDocIDs(&e, ids.data(), nullptr, capacity), 0u);
            EXPECT_EQ(e.damaged, oneDamaged) << "capacity " << capacity;
            for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i].first, want[i].first) << i;
        }
        // With types asked for on every call, the types match too.
        PostingChunkEnumerator e;
        PostingChunkEnumeratorSet(&e, b.data(), b.size());
        std::vector<uint64_t> ids(7);
        std::vector<PostingType> types(7);
        std::vector<Doc> got;
        while (size_t n = PostingChunkEnumeratorNextDocIDs(&e, ids.data(), types.data(), 7))
            for (size_t i = 0; i < n; ++i) got.emplace_back(ids[i], types[i]);
        EXPECT_EQ(got, want);
    }
    EXPECT_GT(damagedSeen, 50u);
}

}  // namespace

// Runs decoded a window at a time, with the block size changing from call to call so blocks
// end (and stop short) at every place of a window: stretches longer than a window, missing
// documents side by side, deltas of two bytes, documents down to 1, and each run cut and flipped.
TEST(PostingChunk, BlockDecoderFollowsRunsAcrossChangingBlockSizes) {
    struct Shape {
        uint32_t top;
        uint32_t count;
        uint32_t holeEvery;  // 0: no missing documents; 1: every other one missing
    };
    const Shape shapes[] = {
        {70, 69, 0},
        {70, 60, 7},
        {200, 199, 1},
        {5000, 4000, 9},
        {0xFFFFFFF0u, 3000, 0},
        {0xFFFFFFF0u, 3000, 2},
        {100000, 60000, 300},
        {900, 899, 64},
        {30000, 20000, 1000},
    };
    std::mt19937 rng(4242);
    const size_t capacities[] = {1, 7, 8, 9, 63, 64, 65, 100, 256, 4096};
    for (const Shape &shape : shapes) {
        std::vector<uint32_t> ids;
        for (uint32_t i = 0; i < shape.count; ++i) {
            const uint32_t doc = shape.top - i;
            const bool edge = i == 0 || i + 1 == shape.count;
            if (edge || shape.holeEvery == 0 || rng() % (shape.holeEvery + 1) != 0)
                ids.push_back(doc);
        }
        const Bytes whole = pack_form(kChunkFormRun, ids);
        std::vector<Bytes> buffers{whole};
        for (int k = 0; k < 4; ++k) {
            buffers.emplace_back(whole.begin(),
                                 whole.begin() + static_cast<long>(rng() % (whole.size() + 1)));
            // Past the head (two varints and the run's mark): damage there could widen the run
            // past what the one-document enumeration is given to compare.
            if (whole.size() <= 11) continue;
            Bytes flipped = whole;
            flipped[11 + rng() % (flipped.size() - 11)] ^= static_cast<uint8_t>(1 + rng() % 255);
            buffers.push_back(flipped);
        }
        for (const Bytes &b : buffers) {
            bool damaged;
            const std::vector<Doc> want = enumerate_all(b, &damaged);
            PostingChunkEnumerator e;
            PostingChunkEnumeratorSet(&e, b.data(), b.size());
            std::vector<uint64_t> block(4096);
            std::vector<Doc> got;
            for (size_t call = 0; call < want.size() + 2; ++call) {
                const size_t capacity = capacities[rng() % std::size(capacities)];
                const size_t n =
                    PostingChunkEnumeratorNextDocIDs(&e, block.data(), nullptr, capacity);
                ASSERT_LE(n, capacity);
                if (n == 0) break;
                for (size_t i = 0; i < n; ++i) got.emplace_back(block[i], 0);
            }
            EXPECT_EQ(got, want) << "top " << shape.top << ", " << b.size() << " bytes";
            EXPECT_EQ(e.damaged, damaged) << "top " << shape.top;
        }
    }
}

// A run of one-byte deltas whose last one reaches the run's low end (or passes it) is damage at
// that delta for the block decoder as for the one-document call, with the same documents before.
TEST(PostingChunk, BlockDecoderStopsWhereARunsDeltasReachItsLowEnd) {
    struct Case {
        uint8_t last;  // the ninth delta; the run is 100..199, the first eight take 80
        bool damaged;
    };
    const Case cases[] = {{9, false}, {19, false}, {20, true}, {21, true}, {90, true}};
    for (const Case &c : cases) {
        // Low 100, high 199 (B = 200), the run's mark, nine deltas, the closing zero.
        Bytes b = {100, 0xC8, 0x01, 0};
        for (int i = 0; i < 8; ++i) b.push_back(10);
        b.insert(b.end(), {c.last, 0});
        bool damaged;
        const std::vector<Doc> want = enumerate_all(b, &damaged);
        ASSERT_EQ(damaged, c.damaged) << int(c.last);
        for (size_t capacity : {size_t{8}, size_t{100}, size_t{4096}}) {
            PostingChunkEnumerator e;
            PostingChunkEnumeratorSet(&e, b.data(), b.size());
            std::vector<uint64_t> ids(capacity);
            std::vector<Doc> got;
            while (size_t n = PostingChunkEnumeratorNextDocIDs(&e, ids.data(), nullptr, capacity))
                for (size_t i = 0; i < n; ++i) got.emplace_back(ids[i], 0);
            EXPECT_EQ(got, want) << int(c.last) << ", capacity " << capacity;
            EXPECT_EQ(e.damaged, c.damaged) << int(c.last) << ", capacity " << capacity;
        }
    }
}

namespace {

// Documents handed over by either decoder, with a budget after which the callbacks say stop.
struct Delivered {
    std::vector<Doc> docs;
    size_t budget = SIZE_MAX;
};

bool deliver_range(void *context, DocIDRange range, const uint8_t *bits, PostingType type) {
    auto *d = static_cast<Delivered *>(context);
    for (uint32_t i = 0; i < range.length; ++i) {
        if (bits && !(bits[i >> 3] & (1u << (i & 7)))) continue;
        if (d->docs.size() == d->budget) return false;
        d->docs.emplace_back(range.location + range.length - 1 - i, type);
    }
    return true;
}

bool deliver_ids(void *context, const uint64_t *ids, size_t n) {
    auto *d = static_cast<Delivered *>(context);
    for (size_t i = 0; i < n; ++i) {
        if (d->docs.size() == d->budget) return false;
        d->docs.emplace_back(ids[i], postingTypeNormal);
    }
    return true;
}

}  // namespace

// The block form of the range decoder against the range decoder itself, chunk by chunk, over
// sound, cut and damaged buffers of every form: the same documents, answers, offsets and damage.
TEST(PostingChunk, BlockRangeDecoderMatchesTheRangeDecoder) {
    std::mt19937 rng(2121);
    size_t damagedSeen = 0, stoppedSeen = 0;
    for (int round = 0; round < 1500; ++round) {
        RunBuffer rb;
        const uint32_t gaps[] = {1, 2, 9, 200, 70000, 1u << 24};
        std::vector<uint32_t> ids = random_ids(rng, 1 + rng() % 700, gaps[rng() % 6]);
        if (round % 2) {
            rb.current = UINT64_MAX;
            uint32_t index = 0;
            while (index < ids.size())
                packPostingChunk(&rb, kChunkFormDeltas, ids.data(), nullptr,
                                 static_cast<uint32_t>(ids.size()), &index);
        } else {
            packPostingChunks(&rb, ids.data(), static_cast<uint32_t>(ids.size()), nullptr);
        }
        const uint64_t typed[] = {ids[0] + 50, ids[0] + 20, 0};
        if (round % 5 == 0) packPostingChunkUpdatesWithType(&rb, typed, 1 + round % 2);
        Bytes b = bytes_of(rb);
        runBufferFree(&rb);
        switch (round % 4) {
            case 1:
                b.resize(rng() % b.size());
                break;
            case 2:
                b[rng() % b.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
                break;
            default:
                break;
        }
        // A limit at or below the highest document now and then.
        const uint32_t maxValid = round % 7 == 0 ? ids[0] : ids[0] + 100;
        const size_t budget = round % 3 == 0 ? rng() % (ids.size() + 1) : SIZE_MAX;
        Delivered want, got;
        want.budget = got.budget = budget;
        size_t offWant = 0, offGot = 0;
        for (int chunk = 0; chunk < 100000; ++chunk) {
            if (offWant >= b.size()) break;
            bool badWant = false, badGot = false;
            const bool moreWant = unpackPostingChunk(b.data(), &offWant, b.size(), maxValid,
                                                     deliver_range, &want, &badWant);
            const bool moreGot = unpackPostingChunkBlocks(
                b.data(), &offGot, b.size(), maxValid, deliver_range, deliver_ids, &got, &badGot);
            ASSERT_EQ(moreGot, moreWant) << round;
            ASSERT_EQ(badGot, badWant) << round;
            ASSERT_EQ(got.docs, want.docs) << round;
            damagedSeen += badWant;
            if (!moreWant) {
                stoppedSeen += want.docs.size() == budget;
                break;
            }
            ASSERT_EQ(offGot, offWant) << round;
        }
    }
    EXPECT_GT(damagedSeen, 100u);
    EXPECT_GT(stoppedSeen, 50u);
}
