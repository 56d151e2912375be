// Position data: blob bytes with and without document deltas, finishing a document when the next
// one comes, a first position after a posting of the same document, runs with deleted documents, a
// document coming back under a new id, the first value of a restored blob rewritten in place,
// record headers, the checks on blobs from outside, and random pushes against a model.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "TestLog.h"
#include "common/storage/BitVector.h"
#include "postings/CIPositionRun.h"
#include "postings/PositionIterator.h"
#include "common/streams/VInt.h"

// Failed checks reach stderr, where the death tests look for them.
const auto *const kLog = ::testing::AddGlobalTestEnvironment(new kitest::StderrLogEnvironment);

namespace {

using Bytes = std::vector<uint8_t>;

struct Positions {
    PositionInfo info;
    PostingBase base;
    TermUpdate term{};
    explicit Positions(bool deltas) {
        PositionInfoInit(&info, deltas);
        PostingBaseInit(&base);
    }
    ~Positions() {
        PositionInfoDestroy(&info);
        PostingBaseDestroy(&base);
    }
    bool created = true;
    int push(uint32_t doc, uint32_t position, uint32_t oldDoc = 0) {
        const int r = pushContentTermData(&info, &base, &term, doc, oldDoc, position, created);
        created = false;
        return r;
    }
    PositionNode *node() { return PositionInfoNode(&info, term.rel.termId); }
    Bytes run(const bit_vector *deleted = nullptr, bool reset = false) {
        ci_position_run r;
        ci_position_run_init(&r);
        CIBuildPositionRun(&info, deleted, node(), &r, reset);
        Bytes out(r.buffer, r.buffer + r.used);
        ci_position_run_destroy(&r);
        return out;
    }
    Bytes open_document() {
        Bytes b;
        CIPositionNodeDocumentBytes(&info, node(), node()->docId, &b);
        return b;
    }
};

TEST(CIPositionRun, BlobOfOneDocument) {
    Positions p(true);
    EXPECT_EQ(p.push(5, 3), 1);
    EXPECT_EQ(p.push(5, 7), 0);
    EXPECT_EQ(p.push(5, 12), 0);
    EXPECT_EQ(p.term.rel.freq, 3u);
    EXPECT_EQ(p.open_document(), (Bytes{0x05, 0x0C, 0x05, 0x04, 0x00}));
    EXPECT_EQ(p.run(), (Bytes{0x05, 0x0C, 0x05, 0x04, 0x00}));
    // Without deltas the blob starts with the last position.
    Positions q(false);
    q.push(5, 3);
    q.push(5, 7);
    q.push(5, 12);
    EXPECT_EQ(q.run(), (Bytes{0x0C, 0x05, 0x04, 0x00}));
}

// A term the document met outside its text (a posting, no positions) before its first text
// position, while the node holds an earlier document's positions or, after a flush took them
// over, nothing.
TEST(CIPositionRun, FirstPositionAfterAPostingOfTheSameDocument) {
    for (const bool flushed : {false, true}) {
        SCOPED_TRACE(flushed);
        Positions p(true);
        p.push(5, 3);
        p.push(5, 7);
        if (flushed) {
            PositionInfo old;
            PositionInfoTakeOver(&p.info, &old);
            PositionInfoDestroy(&old);
        }
        // What a property posting of document 9 does to the term.
        addToExistingTermUpdateList(&p.base, &p.term, false);
        p.term.rel.freq = 1;
        p.term.rel.docId = 9;
        EXPECT_EQ(p.push(9, 2), 1);
        EXPECT_EQ(p.push(9, 6), 0);
        EXPECT_EQ(p.term.rel.freq, 3u);
        EXPECT_EQ(p.run(), flushed ? (Bytes{0x09, 0x06, 0x04, 0x00})
                                   : (Bytes{0x09, 0x06, 0x04, 0x00, 0x04, 0x07, 0x04, 0x00}));
    }
}

TEST(CIPositionRun, NextDocumentFinishesThePreviousWithItsDelta) {
    Positions p(true);
    p.push(5, 3);
    p.push(5, 7);
    p.push(5, 12);
    EXPECT_EQ(p.push(9, 2), 1);
    // Document 5 is a blob now, its delta 9 - 5; document 9 is open.
    const PositionBlob blob = CIPositionBlob(&p.info, p.node()->next);
    EXPECT_EQ(Bytes(blob.bytes, blob.bytes + blob.length), (Bytes{0x04, 0x0C, 0x05, 0x04, 0x00}));
    EXPECT_EQ(p.node()->docId, 9u);
    EXPECT_EQ(p.node()->immedFreq, 1u);
    // The run: document 9 (its own id first), then 9 - 4 = 5.
    EXPECT_EQ(p.run(), (Bytes{0x09, 0x02, 0x00, 0x04, 0x0C, 0x05, 0x04, 0x00}));
    // The newest posting moved on; the older one lies in the base.
    EXPECT_EQ(p.term.rel.docId, 9u);
    EXPECT_EQ(p.base.used, 2u);
}

TEST(CIPositionRun, DeletedDocumentsKeepOnlyTheirDelta) {
    Positions p(true);
    p.push(3, 1);
    p.push(5, 4);
    p.push(5, 6);
    p.push(9, 2);
    bit_vector deleted{};
    bit_vector_set(&deleted, 5);
    EXPECT_EQ(p.run(&deleted), (Bytes{0x09, 0x02, 0x00, 0x04, 0x01, 0x00, 0x02, 0x01, 0x00}));
    bit_vector_free(&deleted);
}

TEST(CIPositionRun, RunWithResetLeavesTheNodeOnItsBlob) {
    Positions p(true);
    p.push(4, 2);
    p.push(4, 5);
    const Bytes first = p.run(nullptr, true);
    EXPECT_EQ(first, (Bytes{0x04, 0x05, 0x03, 0x00}));
    EXPECT_EQ(p.node()->immedFreq, 0u);
    EXPECT_NE(p.node()->next, 0u);
    // The single unit of the older position went back to the free list.
    EXPECT_NE(p.info.free_list, 0u);
    EXPECT_EQ(p.run(), first);
}

TEST(CIPositionRun, DocumentComingBackUnderANewIdDropsItsPositions) {
    Positions p(true);
    p.push(3, 1);
    p.push(3, 4);
    p.push(5, 2);
    p.push(5, 9);
    // Document 5 comes back as 8: its postings and positions start again; the older blob's delta
    // follows (5 - 3 = 2 becomes 8 - 3 = 5).
    EXPECT_EQ(p.push(8, 6, 5), 1);
    EXPECT_EQ(p.term.rel.docId, 8u);
    EXPECT_EQ(p.term.rel.freq, 1u);
    EXPECT_EQ(p.run(), (Bytes{0x08, 0x06, 0x00, 0x05, 0x04, 0x03, 0x00}));
    // A delta that grows: the older blob is copied into a longer one.
    Positions q(true);
    q.push(3, 1);
    q.push(100, 2);
    q.push(200, 3, 100);
    const Bytes run = q.run();
    // 200 as a 32-bit form-B value is 80 C8; 200 - 3 = 197 is 80 C5.
    EXPECT_EQ(run, (Bytes{0x80, 0xC8, 0x03, 0x00, 0x80, 0xC5, 0x01, 0x00}));
}

TEST(CIPositionRun, RestoredBlobGetsItsDeltaWhenTheNextDocumentComes) {
    Positions p(true);
    // What a restore leaves: a node without an open document over a blob whose first value is
    // its document's own id, with room to grow.
    const Bytes restored{0x05, 0x0C, 0x05, 0x04, 0x00};
    const uint32_t id = PositionInfoNewNode(&p.info);
    p.term.rel = RelativePosting{0, 3, 5, id};
    p.created = false;
    p.node()->next = CIPositionStoreBlob(&p.info, restored.data(), uint32_t(restored.size()), 0,
                                         kPositionBlobSpare);
    EXPECT_EQ(p.push(300, 1), 1);
    // 300 - 5 = 295 needs two bytes: the blob grew in place.
    const PositionBlob blob = CIPositionBlob(&p.info, p.node()->next);
    EXPECT_EQ(Bytes(blob.bytes, blob.bytes + blob.length),
              (Bytes{0x81, 0x27, 0x0C, 0x05, 0x04, 0x00}));
    EXPECT_EQ(blob.link, 0u);
    EXPECT_EQ(p.run(), (Bytes{0x81, 0x2C, 0x01, 0x00, 0x81, 0x27, 0x0C, 0x05, 0x04, 0x00}));
}

// Blob lengths are found by stepping over values, whose later bytes may be 0.
TEST(CIPositionRun, StoredBlobsKeepTheirBytesAndLinks) {
    const Bytes blobs[] = {
        {0x01, 0x00},                                      // shortest, no delta
        {0x05, 0x03, 0x00},                                // one position
        {0x05, 0x81, 0x00, 0x00},                          // position 256
        {0x05, 0xC1, 0x00, 0x00, 0x81, 0x00, 0x00},        // 65536, then a gap of 256
        {0xF0, 0x00, 0x00, 0x00, 0x10, 0x02, 0x01, 0x00},  // 2^28 in the 32-bit form
        Bytes(11, 0x07),                                   // ends on a word
        Bytes(12, 0x07),
    };
    Positions p(true);
    std::vector<uint32_t> units;
    uint32_t link = 0;
    for (Bytes b : blobs) {
        b.back() = 0;
        units.push_back(CIPositionStoreBlob(&p.info, b.data(), uint32_t(b.size()), link, 0));
        link = units.back();
    }
    CIPositionSetBlobLink(&p.info, units[0], 7);
    for (size_t i = 0; i < units.size(); ++i) {
        Bytes want = blobs[i];
        want.back() = 0;
        const PositionBlob blob = CIPositionBlob(&p.info, units[i]);
        EXPECT_EQ(Bytes(blob.bytes, blob.bytes + blob.length), want) << i;
        EXPECT_EQ(blob.link, i ? units[i - 1] : 7u) << i;
    }
    const Bytes unended{0x05, 0x81, 0x00};  // its last value is 256, not the end
    EXPECT_DEATH(CIPositionStoreBlob(&p.info, unended.data(), uint32_t(unended.size()), 0, 0),
                 "blob length");
}

TEST(CIPositionRun, ADocumentWithOnePositionTakesTwoWords) {
    Positions p(true);
    for (uint32_t doc = 1; doc <= 100; ++doc) p.push(doc, 300);
    // 99 finished documents of delta, position and end (4 bytes) behind a link.
    EXPECT_EQ(p.info._info_next, 1u + 99 * 2);
    const Bytes run = p.run();
    EXPECT_EQ(run.size(), 100u * 4);
    EXPECT_EQ(Bytes(run.begin(), run.begin() + 4), (Bytes{0x64, 0x81, 0x2C, 0x00}));
}

// A document given whole is stored with its own id first and no room to spare; a delta longer
// than that id moves the blob when its words are full, and never writes over the next blob.
TEST(CIPositionRun, DeltaLongerThanTheIdOfAWholeDocument) {
    struct Case {
        const char *what;
        Bytes body;  // doc 5's positions: newest, differences, 0
        uint32_t next;
        Bytes older;  // doc 5's blob in the run after doc next's
    };
    const Case cases[] = {
        {"fits in place", {0x0C, 0x05, 0x00}, 100, {0x5F, 0x0C, 0x05, 0x00}},
        {"room in the padding", {0x0C, 0x00}, 300, {0x81, 0x27, 0x0C, 0x00}},
        {"moves", {0x0C, 0x05, 0x00}, 300, {0x81, 0x27, 0x0C, 0x05, 0x00}},
        {"moves to five bytes", {0x0C, 0x05, 0x00}, 0x20000005,
         {0xF0, 0x00, 0x00, 0x00, 0x20, 0x0C, 0x05, 0x00}},
    };
    for (const Case &c : cases) {
        Positions p(true);
        TermUpdate other{};
        const uint32_t count = uint32_t(c.body.size() - 1);
        ASSERT_EQ(pushContentTermDocument(&p.info, &p.base, &p.term, 5, 0, c.body.data(),
                                          uint32_t(c.body.size()), count, true),
                  1);
        p.created = false;
        // The next blob in the store, right behind the first.
        const Bytes neighbour{0x0A, 0x00};
        ASSERT_EQ(pushContentTermDocument(&p.info, &p.base, &other, 6, 0, neighbour.data(),
                                          uint32_t(neighbour.size()), 1, true),
                  1);
        EXPECT_EQ(p.push(c.next, 1), 1) << c.what;
        Bytes want;
        uint8_t id[kV2VInt32MaxBytes];
        want.assign(id, id + v2_writeVInt32(id, 0, c.next));
        want.insert(want.end(), {0x01, 0x00});
        want.insert(want.end(), c.older.begin(), c.older.end());
        EXPECT_EQ(p.run(), want) << c.what;
        ci_position_run r;
        ci_position_run_init(&r);
        CIBuildPositionRun(&p.info, nullptr, PositionInfoNode(&p.info, other.rel.termId), &r,
                           false);
        EXPECT_EQ(Bytes(r.buffer, r.buffer + r.used), (Bytes{0x06, 0x0A, 0x00})) << c.what;
        ci_position_run_destroy(&r);
    }
}

// Random documents against a model of each term's documents and positions: whole documents and
// single positions mixed, document gaps whose deltas take 1 to 5 bytes (so a newest blob's first
// value shrinks, keeps its size or grows past its words), position gaps with 0 bytes inside
// their values, and long runs of one-byte values.
TEST(CIPositionRun, RandomPushesMatchAModel) {
    constexpr uint32_t kDocGaps[] = {1, 2, 100, 200, 20000, 3000000, 0x10000000};
    constexpr uint32_t kPositionGaps[] = {1, 1, 1, 2, 127, 128, 256, 65536};
    constexpr uint32_t kCounts[] = {1, 2, 7, 8, 9, 17, 40};
    struct Case {
        uint32_t seed;
        int documents;
        size_t docGaps;  // of kDocGaps, the first that many
    };
    // The last one grows the store past its first mapping, stretch after stretch.
    const Case cases[] = {{1, 60, 7}, {2, 60, 7}, {3, 60, 7}, {4, 12000, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seed);
        std::mt19937 rng(c.seed);
        auto pick = [&rng](const auto &table) {
            return table[rng() % (sizeof table / sizeof table[0])];
        };
        constexpr size_t kTerms = 6;
        Positions p(true);
        std::vector<TermUpdate> terms(kTerms, TermUpdate{});
        std::vector<bool> created(kTerms, true);
        // term -> document -> positions, rising
        std::vector<std::map<uint32_t, std::vector<uint32_t>>> model(kTerms);
        uint32_t doc = 0;
        for (int d = 0; d < c.documents && doc < 0x40000000u; ++d) {
            doc += kDocGaps[rng() % c.docGaps];
            for (size_t t = 0; t < kTerms; ++t) {
                if (rng() % 3 == 0) continue;
                std::vector<uint32_t> positions;
                uint32_t at = 0;
                for (uint32_t n = pick(kCounts); n-- > 0;) positions.push_back(at += pick(kPositionGaps));
                model[t][doc] = positions;
                if (rng() % 4 == 0) {
                    for (size_t i = 0; i < positions.size(); ++i) {
                        const int r = pushContentTermData(&p.info, &p.base, &terms[t], doc, 0,
                                                          positions[i], created[t]);
                        ASSERT_EQ(r, i == 0 ? 1 : 0);
                        created[t] = false;
                    }
                } else {
                    Bytes body;
                    uint8_t v[kV2VInt32MaxBytes];
                    body.insert(body.end(), v, v + v2_writeVInt32(v, 0, positions.back()));
                    for (size_t i = positions.size() - 1; i-- > 0;)
                        body.insert(body.end(), v,
                                    v + v2_writeVInt32(v, 0, positions[i + 1] - positions[i]));
                    body.push_back(0);
                    ASSERT_EQ(pushContentTermDocument(&p.info, &p.base, &terms[t], doc, 0,
                                                      body.data(), uint32_t(body.size()),
                                                      uint32_t(positions.size()), created[t]),
                              1);
                    created[t] = false;
                }
                ASSERT_EQ(terms[t].rel.freq, positions.size());
                ASSERT_EQ(terms[t].rel.docId, doc);
            }
        }
        if (c.documents > 1000) {
            EXPECT_GT(p.info.unit_capacity, kPositionUnitInitialCapacity);
        }
        for (size_t t = 0; t < kTerms; ++t) {
            if (model[t].empty()) continue;
            // Newest document first, its own id, then each older one's distance to the newer.
            Bytes want;
            uint32_t newer = 0;
            uint8_t v[kV2VInt32MaxBytes];
            for (auto it = model[t].rbegin(); it != model[t].rend(); ++it) {
                const std::vector<uint32_t> &positions = it->second;
                want.insert(want.end(), v, v + v2_writeVInt32(v, 0, newer ? newer - it->first : it->first));
                want.insert(want.end(), v, v + v2_writeVInt32(v, 0, positions.back()));
                for (size_t i = positions.size() - 1; i-- > 0;)
                    want.insert(want.end(), v,
                                v + v2_writeVInt32(v, 0, positions[i + 1] - positions[i]));
                want.push_back(0);
                newer = it->first;
            }
            ci_position_run r;
            ci_position_run_init(&r);
            CIBuildPositionRun(&p.info, nullptr, PositionInfoNode(&p.info, terms[t].rel.termId),
                               &r, false);
            EXPECT_EQ(Bytes(r.buffer, r.buffer + r.used), want) << "term " << t;
            ci_position_run_destroy(&r);
        }
    }
}

TEST(CIPositionRun, PositionsMustRiseWithinADocument) {
    Positions p(true);
    p.push(5, 7);
    EXPECT_DEATH(p.push(5, 7), "position > node->info.position");
    EXPECT_DEATH(p.push(4, 9), "docID > node->docId");
}

TEST(CIPositionRun, RecordHeaders) {
    struct Case {
        uint64_t a, b;
        Bytes bytes;
    };
    const Case cases[] = {
        {0, 0x1234, {0xA4, 0x68}},           // 0x2468
        {0x10, 0x1234, {0x21, 0xA4, 0x68}},  // 0x21, then 0x2468
        {0, 0, {0x00}},
    };
    for (const Case &c : cases) {
        uint8_t buf[32];
        const size_t n = CIWritePositionHeader(buf, 0, c.a, c.b);
        EXPECT_EQ(Bytes(buf, buf + n), c.bytes);
        size_t at = 0;
        uint64_t a = 99, b = 99;
        ASSERT_TRUE(CIReadPositionHeader(buf, &at, n, &a, &b));
        EXPECT_EQ(at, n);
        EXPECT_EQ(a, c.a);
        EXPECT_EQ(b, c.b);
    }
    const uint8_t odd[] = {0x21, 0x03};
    size_t at = 0;
    uint64_t a, b;
    EXPECT_FALSE(CIReadPositionHeader(odd, &at, sizeof odd, &a, &b));
    EXPECT_FALSE(CIReadPositionHeader(odd, &at, 1, &a, &b));
}

TEST(CIPositionRun, BlobsFromOutsideAreChecked) {
    struct Case {
        const char *what;
        Bytes blob;
        bool deltas, sound;
    };
    const Case cases[] = {
        {"doc 5 at 3, 7, 12", {0x05, 0x0C, 0x05, 0x04, 0x00}, true, true},
        {"no deltas", {0x0C, 0x05, 0x04, 0x00}, false, true},
        {"no final 0", {0x05, 0x0C, 0x05}, true, false},
        {"a 0 inside", {0x05, 0x0C, 0x00, 0x04, 0x00}, true, false},
        {"delta 0", {0x00, 0x0C, 0x00}, true, false},
        {"no position", {0x05, 0x00}, true, false},
        {"positions below 1", {0x05, 0x03, 0x02, 0x01, 0x00}, true, false},
        {"value cut by the end", {0x05, 0xC0, 0x00}, true, false},
        {"empty", {}, false, false},
    };
    for (const Case &c : cases) {
        uint32_t delta = 0;
        EXPECT_EQ(CIPositionBlobIsSound(c.blob.data(), uint32_t(c.blob.size()), c.deltas, &delta),
                  c.sound)
            << c.what;
    }
}

// What passes the check is stored and read back whole: random bytes, many of them with 0 bytes
// inside values and the 32-bit form.
TEST(CIPositionRun, BlobsThatPassTheCheckReadBackWhole) {
    static const uint8_t kBytes[] = {0x00, 0x01, 0x02, 0x05, 0x7F, 0x80, 0x81, 0xC0, 0xF0, 0xFF};
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    auto next = [&seed] {
        seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
        return seed;
    };
    Positions p(true);
    int sound = 0;
    for (int i = 0; i < 20000; ++i) {
        Bytes b(2 + next() % 12);
        for (uint8_t &x : b) x = kBytes[next() % sizeof kBytes];
        b.back() = 0;
        const bool deltas = next() & 1;
        uint32_t delta = 0;
        if (!CIPositionBlobIsSound(b.data(), uint32_t(b.size()), deltas, &delta)) continue;
        ++sound;
        const uint32_t unit = CIPositionStoreBlob(&p.info, b.data(), uint32_t(b.size()), 3, 0);
        const PositionBlob blob = CIPositionBlob(&p.info, unit);
        ASSERT_EQ(Bytes(blob.bytes, blob.bytes + blob.length), b);
        ASSERT_EQ(blob.link, 3u);
    }
    EXPECT_GT(sound, 100);
}

TEST(CIPositionRun, RunBufferGrowsAndRefusesUnterminatedBytes) {
    ci_position_run r;
    ci_position_run_init(&r);
    const Bytes blob(1000, 0x07);
    Bytes ended = blob;
    ended.back() = 0;
    for (int i = 0; i < 100; ++i) ci_position_run_add_bytes(&r, ended.size(), ended.data());
    EXPECT_EQ(r.used, 100000u);
    EXPECT_GT(r.capacity, r.used);
    EXPECT_DEATH(ci_position_run_add_bytes(&r, blob.size(), blob.data()), "bytes\\[len-1\\]==0");
    ci_position_run_destroy(&r);
}

}  // namespace
