// Pack context and change holder: id collection, squashing of pending changes, and the exact
// bytes of the posting records they produce.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <host/Tessel.h>

#include "TestLog.h"
#include "base/KILog.h"
#include "contentindex/PackContext.h"
#include "postings/disk_utils.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Collects CI messages at Info while alive.
struct CILog : kitest::LogCapture {
    CILog() : LogCapture(LOG_CI, kKILogInfo) {}
};

struct Fixture : ::testing::Test {
    PackContext pc;
    PayloadIterator__Changes h{};
    RunBuffer rb;
    void SetUp() override { packContextInit(&pc); }
    void TearDown() override {
        packContextDestroy(&pc);
        ChangeHolderFreeDocIds(&h);
        runBufferFree(&rb);
    }
    std::vector<uint32_t> ids() const { return {pc.packbuffer, pc.packbuffer + pc.count}; }
    Bytes finalize(uint64_t link, bool writeEmpty = true) {
        runBufferReserve(&rb, kPackRecordReserve);
        rb.used = kPackRecordReserve;
        const uint64_t start = packContextFinalize(&rb, &pc, &h, link, writeEmpty);
        return Bytes(rb.bytes + start, rb.bytes + rb.used);
    }
};

using PackContextTest = Fixture;

TEST_F(PackContextTest, AppendKeepsStrictDescent) {
    struct Case {
        std::vector<uint32_t> in, out;
        int slow;
    };
    const Case cases[] = {
        {{9, 7, 7, 5}, {9, 7, 5}, 0}, {{9, 5, 7}, {9, 7, 5}, 1},          {{9, 5, 9}, {9, 5}, 0},
        {{5, 9}, {9, 5}, 1},          {{3, 2, 1, 8, 2}, {8, 3, 2, 1}, 1},
    };
    for (const auto &c : cases) {
        CILog log;
        packContextReset(&pc);
        for (uint32_t x : c.in) packContextAppend(&pc, x);
        EXPECT_EQ(ids(), c.out);
        EXPECT_EQ(log.count("Had to take slow path"), c.slow);
    }
    CILog log;
    packContextReset(&pc);
    for (uint32_t x : {9u, 5u, 7u}) packContextAppend(&pc, x);
    EXPECT_EQ(log.count("Inserted at index 1 of 2"), 1);
    // Growth past the first 1024 entries.
    packContextReset(&pc);
    for (uint32_t x = 5000; x > 0; --x) packContextAppend(&pc, x);
    EXPECT_EQ(pc.count, 5000u);
    EXPECT_GE(pc.capacity, 5000u);
}

TEST_F(PackContextTest, RecordBytes) {
    // One id, no changes: a single record.
    packContextAppend(&pc, 3);
    EXPECT_EQ(finalize(0), (Bytes{0x00, 0x07}));
    packContextAppend(&pc, 200);
    EXPECT_EQ(finalize(5), (Bytes{0x0A, 0x91, 0x03}));
    // Nothing at all: an empty chunk record when asked for, else nothing.
    EXPECT_EQ(finalize(2, true), (Bytes{0x05, 0x00}));
    EXPECT_EQ(finalize(2, false), Bytes{});
    // Two ids: head (link << 1 | 1, length) then the chunk, here a bitmap (22 bits against 24
    // for a delta list).
    packContextAppend(&pc, 9);
    packContextAppend(&pc, 4);
    EXPECT_EQ(finalize(1), (Bytes{0x03, 0x03, 0x04, 0x0A, 0x21}));
    // Only pending additions: one typed chunk of type 1.
    merge_handleUpdate(&h, 105, postingTypeAdded);
    EXPECT_EQ(finalize(7), (Bytes{0x0F, 0x04, 0x69, 0x69, 0x01, 0x00}));
    EXPECT_EQ(h.count, 0);
    // Ids plus both kinds of pending change.
    packContextAppend(&pc, 6);
    packContextAppend(&pc, 5);
    merge_handleUpdate(&h, 300, postingTypeRemoved);
    merge_handleUpdate(&h, 200, postingTypeAdded);
    merge_handleUpdate(&h, 100, postingTypeAdded);
    const Bytes rec = finalize(1u << 20);
    // Decode the head and the chunk and compare.
    size_t off = 0;
    uint64_t headWord = 0;
    uint32_t length = 0;
    ASSERT_TRUE(ci::readVInt64(rec.data(), &off, rec.size(), &headWord));
    ASSERT_TRUE(ci::readVInt32(rec.data(), &off, rec.size(), &length));
    EXPECT_EQ(headWord, ((1ull << 20) << 1) | 1);
    ASSERT_EQ(off + length, rec.size());
    PostingChunkEnumerator e;
    PostingChunkEnumeratorSet(&e, rec.data() + off, length);
    std::vector<std::pair<uint64_t, uint32_t>> got;
    PostingType t;
    while (uint64_t d = PostingChunkEnumeratorNextDocID(&e, &t)) got.emplace_back(d, t);
    EXPECT_EQ(got, (std::vector<std::pair<uint64_t, uint32_t>>{
                       {6, 0}, {5, 0}, {200, 1}, {100, 1}, {300, 2}}));
    EXPECT_FALSE(e.damaged);
}

TEST_F(PackContextTest, PendingChangesMeetPostings) {
    const uint64_t base = 1000;
    pc.docLimit = 100;
    {
        // A pending removal of a document met in a posting list drops it quietly.
        CILog log;
        merge_handleUpdate(&h, base + 40, postingTypeRemoved);
        EXPECT_TRUE(merge_checkAgainstUpdates(&pc, &h, 40, base));
        EXPECT_EQ(log.count("Mismatched"), 0);
        EXPECT_EQ(h.count, 0);
    }
    {
        // Two removals: dropped and logged.
        CILog log;
        merge_handleUpdate(&h, base + 40, postingTypeRemoved);
        merge_handleUpdate(&h, base + 40, postingTypeRemoved);
        EXPECT_TRUE(merge_checkAgainstUpdates(&pc, &h, 40, base));
        EXPECT_EQ(log.count("Mismatched changed count for 1040, count -2"), 1);
    }
    {
        // A pending addition of a document already posted: kept once, logged.
        CILog log;
        merge_handleUpdate(&h, base + 30, postingTypeAdded);
        EXPECT_FALSE(merge_checkAgainstUpdates(&pc, &h, 30, base));
        EXPECT_EQ(log.count("Mismatched changed count for 1030, count 1"), 1);
    }
    {
        // Pending additions above the document being appended are emitted first; ones at or
        // past the source's limit are dropped with a message.
        CILog log;
        merge_handleUpdate(&h, base + 150, postingTypeAdded);  // beyond the limit
        merge_handleUpdate(&h, base + 60, postingTypeAdded);
        merge_handleUpdate(&h, base + 50, postingTypeRemoved);  // nothing to remove: logged
        merge_handleUpdate(&h, base + 10, postingTypeAdded);    // below: stays pending
        EXPECT_FALSE(merge_checkAgainstUpdates(&pc, &h, 20, base));
        packContextAppend(&pc, 20);
        EXPECT_EQ(ids(), (std::vector<uint32_t>{60, 20}));
        EXPECT_EQ(log.count("Bad doc id 1150 (adjusted:150) encountered during checking "
                            "(current = 1020)"),
                  1);
        EXPECT_EQ(log.count("Mismatched changed count -1 for 1050"), 1);
        ASSERT_EQ(h.count, 1);
        changeHolderSquash(&pc, &h, base);
        EXPECT_EQ(ids(), (std::vector<uint32_t>{60, 20, 10}));
        EXPECT_EQ(h.count, 0);
    }
    {
        // An id 2^32 + 5 above the base is foreign, not document 5.
        CILog log;
        packContextReset(&pc);
        pc.docLimit = 100;
        merge_handleUpdate(&h, base + (1ull << 32) + 5, postingTypeAdded);
        changeHolderSquash(&pc, &h, base);
        EXPECT_TRUE(ids().empty());
        EXPECT_EQ(log.count("Bad doc id 4294968301 (adjusted:5)"), 1);
        EXPECT_EQ(h.count, 0);
    }
    // Through a translation: additions it does not keep vanish without a word.
    packContextReset(&pc);
    pc.docLimit = 100;
    const uint32_t table[] = {0, 0, 7, 0, 9};
    DocIdTranslation tr{table, 5, 0, nullptr};
    pc.translation = &tr;
    CILog log;
    merge_handleUpdate(&h, base + 4, postingTypeAdded);
    merge_handleUpdate(&h, base + 3, postingTypeAdded);
    merge_handleUpdate(&h, base + 2, postingTypeAdded);
    merge_handleUpdate(&h, base + 1, postingTypeRemoved);
    changeHolderSquash(&pc, &h, base);
    EXPECT_EQ(ids(), (std::vector<uint32_t>{9, 7}));
    EXPECT_EQ(log.count("Mismatched"), 0);
    EXPECT_EQ(h.count, 0);
}

TEST(ChangeHolder, ModelOfCounts) {
    std::mt19937 rng(3);
    PayloadIterator__Changes h{};
    std::map<uint64_t, int, std::greater<>> model;
    for (int i = 0; i < 20000; ++i) {
        const uint64_t doc = 1 + rng() % 3000;
        const uint32_t type = 1 + rng() % 2;
        changesHandleUpdate(&h, doc, type, true);
        int &c = model[doc];
        c += type == 1 ? 1 : -1;
        if (c == 0) model.erase(doc);
        if (i % 97 == 0) changeHolderMoveHoleToIndex(&h, rng() % (h.count + 1));
    }
    ASSERT_EQ(h.count, static_cast<int64_t>(model.size()));
    int64_t i = 0;
    for (const auto &kv : model) {
        const DocID_Count_Pair &e = changeHolderEntry(&h, i++);
        ASSERT_EQ(e.docID, kv.first);
        ASSERT_EQ(e.count, kv.second);
    }
    EXPECT_GE(h.capacity, h.count);
    ChangeHolderFreeDocIds(&h);
}

}  // namespace

namespace {

TEST_F(PackContextTest, OffsetTranslationKeepsOnlyHeldIds) {
    CIIndexSetRef set = CIIndexSetCreateWithRange(nullptr, 0, 63, 2);
    ASSERT_NE(set, nullptr);
    CIIndexSetAddIndex(set, 5);
    CIIndexSetAddIndex(set, 9);
    DocIdTranslation tr{nullptr, 0, 100, set};
    EXPECT_TRUE(DocIdTranslationHasItem(&tr, 5));
    EXPECT_FALSE(DocIdTranslationHasItem(&tr, 6));
    EXPECT_FALSE(DocIdTranslationHasItem(&tr, 1000));  // outside the window
    pc.docLimit = 64;
    pc.translation = &tr;
    const uint64_t base = 50;
    merge_handleUpdate(&h, base + 9, postingTypeAdded);
    merge_handleUpdate(&h, base + 7, postingTypeAdded);
    merge_handleUpdate(&h, base + 5, postingTypeAdded);
    changeHolderSquash(&pc, &h, base);
    EXPECT_EQ(ids(), (std::vector<uint32_t>{109, 105}));
    TSRelease(set);
}

// Random ids and pending changes: the record decodes to the ids, then the pending additions,
// then the pending removals, each in descending order.
TEST_F(PackContextTest, FinalizeRoundTripProperty) {
    std::mt19937 rng(11);
    for (int round = 0; round < 300; ++round) {
        std::map<uint32_t, bool, std::greater<>> docs;
        const uint32_t n = rng() % (round % 10 == 0 ? 4000 : 40);
        for (uint32_t i = 0; i < n; ++i) docs[1 + rng() % 5000] = true;
        std::map<uint64_t, int, std::greater<>> pending;
        const uint32_t changes = round % 3 ? rng() % 30 : 0;
        for (uint32_t i = 0; i < changes; ++i) {
            const uint64_t d = (1ull << 33) + rng() % 500;  // global ids, past the quirk bound
            const uint32_t type = 1 + rng() % 2;
            merge_handleUpdate(&h, d, type);
            int &c = pending[d];
            c += type == 1 ? 1 : -1;
            if (c == 0) pending.erase(d);
        }
        for (const auto &kv : docs) packContextAppend(&pc, kv.first);
        const uint64_t link = rng() % 2 ? 0 : rng();
        const Bytes rec = finalize(link >> 2);
        std::vector<std::pair<uint64_t, uint32_t>> expected;
        for (const auto &kv : docs) expected.emplace_back(kv.first, 0);
        for (const auto &kv : pending)
            if (kv.second > 0) expected.emplace_back(kv.first, 1);
        for (const auto &kv : pending)
            if (kv.second < 0) expected.emplace_back(kv.first, 2);
        size_t off = 0;
        uint64_t headWord = 0;
        ASSERT_TRUE(ci::readVInt64(rec.data(), &off, rec.size(), &headWord));
        EXPECT_EQ(headWord >> 1, link >> 2);
        std::vector<std::pair<uint64_t, uint32_t>> got;
        if (headWord & 1) {
            uint32_t length = 0;
            ASSERT_TRUE(ci::readVInt32(rec.data(), &off, rec.size(), &length));
            ASSERT_EQ(off + length, rec.size());
            PostingChunkEnumerator e;
            PostingChunkEnumeratorSet(&e, rec.data() + off, length);
            PostingType t;
            while (uint64_t d = PostingChunkEnumeratorNextDocID(&e, &t)) got.emplace_back(d, t);
            ASSERT_FALSE(e.damaged);
        } else {
            uint32_t v = 0;
            ASSERT_TRUE(ci::readVInt32(rec.data(), &off, rec.size(), &v));
            ASSERT_EQ(v & 1, 1u);
            got.emplace_back(v >> 1, 0);
        }
        ASSERT_EQ(got, expected) << round;
        EXPECT_EQ(pc.count, 0u);
        EXPECT_EQ(h.count, 0);
    }
}

}  // namespace
