// Cleansing hand-built posting chains of a merge source: documents in posting order with their
// positions copied byte for byte, continuations, deleted documents, pending removals, chunks past
// the heap window and document ids in the position stream; damaged bytes end the walk cleanly.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ScratchDir.h"
#include "TestLog.h"
#include "common/files/fd_obj.h"
#include "common/streams/VInt.h"
#include "contentindex/CIMerging.h"
#include "contentindex/PackContext.h"
#include "postings/ChangeHolder.h"
#include "postings/Payload.h"
#include "postings/disk_utils.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes leb(uint64_t v) {
    uint8_t b[ci::kVIntReserve];
    return Bytes(b, b + ci::writeVInt64(b, 0, v));
}
Bytes v2(uint64_t v) {
    uint8_t b[ci::kVIntReserve];
    return Bytes(b, b + v2_writeVInt64(b, 0, v));
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// A blob of positions, largest first.
Bytes blob(std::initializer_list<uint32_t> positions) {
    Bytes out;
    uint32_t last = 0;
    bool first = true;
    for (uint32_t p : positions) {
        const Bytes v = v2(first ? p : last - p);
        out.insert(out.end(), v.begin(), v.end());
        last = p;
        first = false;
    }
    out.push_back(0);
    return out;
}
// A position record header with next record A and continuation B.
Bytes header(uint64_t a, uint64_t b) {
    return a ? cat({v2((a << 1) | 1), v2(b << 1)}) : v2(b << 1);
}
// A chunk record: link, length, chunk bytes.
Bytes chunk_record(uint64_t link, const Bytes &chunk) {
    return cat({leb((link << 1) | 1), leb(chunk.size()), chunk});
}
Bytes single_record(uint64_t link, uint64_t doc) {
    return cat({leb(link << 1), leb((doc << 1) | 1)});
}

struct File {
    PayloadData pd{};
    File(const kitest::ScratchDir &dir, const char *name) {
        _initPayload(&pd, true);
        pd.file = fd_create(dir.fd(), name, O_RDWR | O_CREAT | O_TRUNC);
        EXPECT_NE(pd.file, nullptr);
    }
    ~File() {
        fd_release(pd.file);
        pd.file = nullptr;
    }
    void put(uint64_t at, const Bytes &b) {
        ASSERT_EQ(fd_pwrite(pd.file, b.data(), b.size(), off_t(at)), ssize_t(b.size()));
        pd.payloadSize = std::max(pd.payloadSize, at + b.size());
    }
};

struct Chains {
    kitest::ScratchDir dir{"cleanse"};
    File postings{dir, "p"}, positions{dir, "q"}, out{dir, "o"};
};

struct Walked {
    std::vector<uint32_t> docs;
    Bytes positions;
    int err = 0;
};

// Identity translation over count slots, without the dropped ones.
std::vector<uint32_t> identity(uint32_t count, std::initializer_list<uint32_t> dropped = {}) {
    std::vector<uint32_t> t(count);
    for (uint32_t i = 1; i < count; ++i) t[i] = i;
    for (uint32_t d : dropped) t[d] = 0;
    return t;
}

struct Hit {
    uint64_t posting, position;
};

Walked cleanse(Chains &c, std::vector<Hit> hits, uint32_t C, uint64_t B, bool compacted,
               bool docIdPositions, const std::vector<uint32_t> &table) {
    ReadBuffer rb;
    ReadPosContext rp;
    EXPECT_EQ(initReadBuffer(&rb, &c.postings.pd, compacted), 0);
    EXPECT_EQ(initReadPosContext(&rp, &c.positions.pd, compacted), 0);
    WritePosContext w;
    writeWindowInit(&w, &c.out.pd, 0);
    EXPECT_EQ(w.err, 0);
    DocIdTranslation t;
    DocIdTranslationInitTable(&t, table.data(), uint32_t(table.size()));
    PackContext pc;
    packContextInit(&pc);
    PayloadIterator__Changes h{};
    Walked r;
    for (const Hit &hit : hits) {
        pc.translation = &t;
        pc.docLimit = C;
        (void)unpackAndCleanse(&pc, &rp, &w, &h, hit.posting, hit.position, &rb, C, B, compacted,
                               docIdPositions);
    }
    r.docs.assign(pc.packbuffer, pc.packbuffer + pc.count);
    r.err = w.err;
    const uint64_t end = w.offset;
    writeWindowFinalize(&w);
    r.positions.resize(end - 8);
    if (!r.positions.empty()) {
        EXPECT_EQ(fd_pread(c.out.pd.file, r.positions.data(), r.positions.size(), 8),
                  ssize_t(r.positions.size()));
    }
    finalizeReadBuffer(&rb);
    finalizeReadPosContext(&rp);
    packContextDestroy(&pc);
    ChangeHolderFreeDocIds(&h);
    return r;
}

const Bytes kBlob9 = blob({12, 7, 3}), kBlob7 = blob({2}), kBlob5 = blob({40, 1}),
            kBlob3 = blob({300, 299, 5});

// Three records linked by A; the same with a deleted document; a pending removal in the newer
// record of a document the older one lists.
TEST(CIMergingCleanse, ChainsLinkedByTheirNextRecordOffsets) {
    struct Case {
        const char *name;
        bool removal;
        std::initializer_list<uint32_t> dropped;
        std::vector<uint32_t> docs;
        Bytes positions;
    };
    const Case cases[] = {
        {"three records", false, {}, {9, 7, 5, 3}, cat({kBlob9, kBlob7, kBlob5, kBlob3})},
        {"deleted 7", false, {7}, {9, 5, 3}, cat({kBlob9, kBlob5, kBlob3})},
        {"removal of 5", true, {}, {9, 7, 3}, cat({kBlob9, kBlob7, kBlob3})},
    };
    for (const Case &k : cases) {
        Chains c;
        const uint64_t B = 1000;
        // R1 (newest): doc 9 (and a removal of 5); R2: 7, 5; R3: 3.
        if (k.removal)
            c.postings.put(100,
                           chunk_record(200, cat({leb(9), {0}, leb(B + 5), leb(B + 5), {2}, {0}})));
        else
            c.postings.put(100, single_record(200, 9));
        c.postings.put(200, chunk_record(300, Bytes{7, 2, 0}));
        c.postings.put(300, single_record(0, 3));
        c.positions.put(40, cat({header(80, 0), kBlob9, {0}}));
        c.positions.put(80, cat({header(120, 0), kBlob7, kBlob5, {0}}));
        c.positions.put(120, cat({header(0, 0), kBlob3, {0}}));
        const Walked r = cleanse(c, {{100, 40}}, 20, B, false, false, identity(20, k.dropped));
        EXPECT_EQ(r.err, 0) << k.name;
        EXPECT_EQ(r.docs, k.docs) << k.name;
        EXPECT_EQ(r.positions, k.positions) << k.name;
    }
}

TEST(CIMergingCleanse, PositionsContinueAtTheContinuationOffset) {
    Chains c;
    c.postings.put(100, chunk_record(0, Bytes{9, 2, 2, 0}));  // 9, 7, 5
    // The record's own blob, then two flush records: the first empty, the second with 7 and 5.
    c.positions.put(40, cat({header(0, 60), kBlob9, {0}}));
    c.positions.put(60, cat({header(0, 80), {0}, {0}}));
    c.positions.put(80, cat({header(0, 0), kBlob7, kBlob5, {0}}));
    const Walked r = cleanse(c, {{100, 40}}, 20, 0, false, false, identity(20));
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(r.docs, (std::vector<uint32_t>{9, 7, 5}));
    EXPECT_EQ(r.positions, cat({kBlob9, kBlob7, kBlob5}));
}

// A compacted source read through its 256 KiB heap window: a chunk that runs past the window
// loaded for an earlier record is read on its own and gives what a fresh window gives.
TEST(CIMergingCleanse, ChunkPastTheHeapWindowReadsAlike) {
    Chains c;
    std::vector<uint32_t> docs;
    Bytes chunk = leb(4000), positions;
    for (uint32_t d = 4000; d > 0; d -= 2) {
        docs.push_back(d);
        if (d != 4000) chunk.push_back(2);
        positions.insert(positions.end(), {uint8_t(d % 120 + 1), 0});
    }
    chunk.push_back(0);
    ASSERT_GT(chunk.size(), 1000u);
    const uint64_t far = kCIMergePostingsWindow - 30;
    c.postings.put(8, Bytes{0, 3});  // an earlier term: doc 1
    c.postings.put(far, cat({leb(1), leb(chunk.size()), chunk}));
    c.positions.put(8, cat({{1, 0}, positions}));
    const uint64_t second = 8 + 2;
    const Walked both = cleanse(c, {{8, 8}, {far, second}}, 5000, 0, true, false, identity(5000));
    EXPECT_EQ(both.err, 0);
    const Walked alone = cleanse(c, {{far, second}}, 5000, 0, true, false, identity(5000));
    EXPECT_EQ(alone.err, 0);
    EXPECT_EQ(alone.docs, docs);
    EXPECT_EQ(alone.positions, positions);
    EXPECT_EQ(Bytes(both.positions.begin() + 2, both.positions.end()), positions);
    EXPECT_EQ(both.docs.size(), docs.size() + 1);
}

// With ids in the stream, a document whose positions are missing gets the placeholder 01 00 and
// the reader steps back over the whole id, here two bytes long, for the next document.
TEST(CIMergingCleanse, MissingPositionsStepBackOverTheWholeId) {
    Chains c;
    c.postings.put(100, chunk_record(0, cat({leb(300), leb(100), {0}})));  // 300, 200
    ASSERT_EQ(v2(200).size(), 2u);
    c.positions.put(40, cat({header(0, 0), v2(200), kBlob5, {0}}));
    kitest::LogCapture log;
    const Walked r = cleanse(c, {{100, 40}}, 400, 0, false, true, identity(400));
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(r.docs, (std::vector<uint32_t>{300, 200}));
    EXPECT_EQ(r.positions, cat({{1, 0}, kBlob5}));
    EXPECT_TRUE(log.contains("missing positions for doc:300"));
}

// Damaged chains end the walk with an error, never past the file or forever.
TEST(CIMergingCleanse, DamagedChainsFailCleanly) {
    struct Case {
        const char *name;
        uint64_t at;
        Bytes record;
        uint64_t position;
    };
    const Case cases[] = {
        {"link past the file", 100, single_record(1 << 20, 9), 0},
        {"link to itself", 100, single_record(100, 9), 0},
        {"chunk past the file", 100, cat({leb(1), leb(5000), Bytes{9, 0}}), 0},
        {"record cut at the end", 116, Bytes{0x02, 0x81}, 0},
        {"offset past the file", 5000, {}, 0},
        {"positions past the file", 100, single_record(0, 9), 7000},
        {"more documents than slots", 100, chunk_record(110, Bytes{2, 1, 0}), 0},
    };
    for (const Case &k : cases) {
        Chains c;
        c.postings.put(100, Bytes(16, 0));
        if (!k.record.empty()) c.postings.put(k.at, k.record);
        // The slot case: a second record listing the same two documents again.
        if (std::string(k.name) == "more documents than slots")
            c.postings.put(110, chunk_record(0, Bytes{2, 1, 0}));
        c.positions.put(40, cat({header(0, 0), kBlob9, {0}}));
        kitest::LogCapture log;
        const Walked r = cleanse(c, {{k.at, k.position}}, 3, 0, false, false, identity(3));
        EXPECT_NE(r.err, 0) << k.name;
    }
    // Random bytes: any result, no crash, no read past the files.
    std::mt19937 rng(7);
    for (int round = 0; round < 100; ++round) {
        Chains c;
        Bytes p(512), q(512);
        for (auto &b : p) b = uint8_t(rng());
        for (auto &b : q) b = uint8_t(rng());
        c.postings.put(0, p);
        c.positions.put(0, q);
        kitest::LogCapture log;
        const bool compacted = round % 2;
        (void)cleanse(c, {{1 + rng() % 500, rng() % 500}}, 1000, 0, compacted, round % 3 == 0,
                      identity(1000));
    }
}

}  // namespace
