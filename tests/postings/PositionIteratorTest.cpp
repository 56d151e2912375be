// Position iterators over hand-built position records, and the annotated-offset queues and
// parallel sort they split and sort with.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include <host/Tessel.h>

#include "ScratchDir.h"
#include "TestLog.h"
#include "base/KILog.h"
#include "common/files/fd_obj.h"
#include "postings/PositionIterator.h"
#include "postings/disk_utils.h"

namespace {

using kitest::Bytes;
using Positions = std::set<uint32_t>;

// A blob: optional document delta, the positions largest first as first value and deltas, 0.
void blob(Bytes &b, std::vector<uint32_t> positions, uint32_t delta = 0, bool withDelta = false) {
    uint8_t tmp[16];
    auto put = [&](uint32_t v) {
        const size_t n = v2_writeVInt32(tmp, 0, v);
        b.insert(b.end(), tmp, tmp + n);
    };
    if (withDelta) put(delta);
    std::sort(positions.rbegin(), positions.rend());
    for (size_t i = 0; i < positions.size(); ++i)
        put(i == 0 ? positions[0] : positions[i - 1] - positions[i]);
    put(0);
}

Bytes header(uint64_t major, uint64_t minor) {
    uint8_t tmp[20];
    size_t n = 0;
    if (major) n = v2_writeVInt64(tmp, n, (major << 1) | 1);
    n = v2_writeVInt64(tmp, n, minor << 1);
    return Bytes(tmp, tmp + n);
}

struct PositionsFile {
    kitest::ScratchDir dir{"positions"};
    PayloadData pd;
    PositionsFile() {
        _initPayload(&pd, true);
        EXPECT_TRUE(initPayload(&pd, fd_create(dir.fd(), "indexPositions", O_RDWR | O_CREAT),
                                fd_create(dir.fd(), "indexTermIds", O_RDWR | O_CREAT), false, true,
                                95));
        EXPECT_EQ(termIdStoreAllocBulk(&pd.termIds, 8), 0);
    }
    ~PositionsFile() { freePayload(&pd); }
    // One pulse with one record; returns the record's offset.
    uint64_t write(const Bytes &record) {
        PayloadPulse pulse;
        payload_pulse_begin(&pulse, &pd, false, nullptr, nullptr);
        uint64_t at = 0;
        EXPECT_EQ(payload_pulse_append(&pulse, &pd, 2, 0, record.data(), record.size(), &at), 0);
        EXPECT_EQ(payload_pulse_end(&pulse, &pd), 0);
        return at;
    }
};

CIIndexSetRef docs(std::initializer_list<uint32_t> ids) {
    CIIndexSetRef s = CIIndexSetCreateWithRange(nullptr, 0, 1000, kCIIndexSetKindArray);
    for (uint32_t id : ids) CIIndexSetAddIndex(s, id);
    return s;
}

// The positions read for rank r, which must come strictly descending.
Positions positions_of(PositionIterator &it, uint32_t r) {
    Positions p;
    uint32_t n = 0;
    const uint32_t *v = PositionIteratorCandidate(&it, r, &n);
    for (uint32_t k = 0; v && k < n; ++k) {
        if (k) {
            EXPECT_GT(v[k - 1], v[k]) << "rank " << r;
        }
        p.insert(v[k]);
    }
    return p;
}

struct Reader {
    PositionIterator it;
    BulkPositionIteratorRef bulk = nullptr;
    // One index term starting at offset with its documents (the set is taken).
    Reader(PayloadData *pd, std::vector<std::pair<uint64_t, CIIndexSetRef>> terms,
           bool compacted = false, bool docDeltas = false) {
        OQueue_AnnotatedPositionOffset_t q;
        oqinit_AnnotatedPositionOffset_t(&q, 4);
        for (auto &[offset, set] : terms)
            check_oqpush_AnnotatedPositionOffset_t(&q, {offset, set, 0, 0, 0, 0});
        PositionIteratorInitWithOQueue(&it, &q, 1000, 0);
        PositionIterator *p = &it;
        bulk = BulkPositionIterator_Create(1, &p, pd, 0, false, compacted, docDeltas);
    }
    ~Reader() {
        BulkPositionIterator_Dispose(bulk);
        PositionIteratorDestroy(&it);
    }
    bool step(uint32_t *low, uint32_t high, std::initializer_list<uint32_t> candidates,
              uint32_t limit = 1000) {
        CIIndexSetRef c = docs(candidates);
        const bool more = BulkPositionIterator_Step(bulk, low, high, limit, c);
        TSRelease(c);
        return more;
    }
    // The positions collected per rank; the sets are cleared for the next step.
    std::vector<Positions> take() {
        std::vector<Positions> out;
        for (uint32_t r = 0; r < it.candidateCapacity; ++r) out.push_back(positions_of(it, r));
        PositionIteratorDropCandidates(&it, it.candidateCapacity);
        while (!out.empty() && out.back().empty()) out.pop_back();
        return out;
    }
};

TEST(PositionIterator, OneRecordPairsBlobsWithDocumentsNewestFirst) {
    PositionsFile f;
    Bytes r = header(0, 0);
    blob(r, {3, 7, 12});  // document 9
    blob(r, {40});        // document 6: not a candidate, skipped whole
    blob(r, {4});         // document 5
    r.push_back(0);
    const uint64_t at = f.write(r);
    Reader rd(&f.pd, {{at, docs({9, 6, 5})}});
    uint32_t low = 1;
    EXPECT_FALSE(rd.step(&low, 1000, {9, 5}));
    EXPECT_FALSE(rd.it.failed);
    EXPECT_EQ(rd.take(), (std::vector<Positions>{{3, 7, 12}, {4}}));
    EXPECT_EQ(low, 5u);
}

// Two index terms of one query word (case forms) meet in a document: its positions are the
// union of both blobs, once each and descending, whichever term is read first.
TEST(PositionIterator, IndexTermsOfOneDocumentUniteTheirPositions) {
    Bytes a = header(0, 0);
    blob(a, {3, 10, 20});  // document 9
    a.push_back(0);
    Bytes b = header(0, 0);
    blob(b, {5, 10, 30, 2000});  // document 9
    blob(b, {7});                // document 4
    b.push_back(0);
    // Records are read by ascending offset and written downwards: the one written last is read
    // first.
    for (const bool aLast : {true, false}) {
        SCOPED_TRACE(aLast ? "a read first" : "b read first");
        PositionsFile f;
        const uint64_t rb = aLast ? f.write(b) : 0, ra = f.write(a), rb2 = aLast ? rb : f.write(b);
        Reader rd(&f.pd, {{ra, docs({9})}, {rb2, docs({9, 4})}});
        uint32_t low = 1;
        EXPECT_FALSE(rd.step(&low, 1000, {9, 4}));
        EXPECT_FALSE(rd.it.failed);
        EXPECT_EQ(rd.take(), (std::vector<Positions>{{3, 5, 10, 20, 30, 2000}, {7}}));
        // With every rank dropped the reader's positions start over.
        EXPECT_EQ(rd.it.positionCount, 0u);
    }
}

// Index terms of one word meet in the same documents, over two steps before the positions are
// asked for: each rank's positions are the union of every term's blobs, once each, however many
// terms add to it.
TEST(PositionIterator, ManyIndexTermsUniteAcrossSteps) {
    for (const uint32_t terms : {2u, 3u, 4u, 7u}) {
        SCOPED_TRACE(terms);
        PositionsFile f;
        std::vector<std::pair<uint64_t, CIIndexSetRef>> records;
        std::vector<Positions> want(2);
        for (uint32_t t = 0; t < terms; ++t) {
            Bytes r = header(0, 0);
            // Document 30 (read in the first step) and document 8 (in the second); term t shares
            // position 100 with every other term and position 50 + t % 3 with some.
            const std::vector<uint32_t> high{2 + t, 50 + t % 3, 100, 200 + 10 * t};
            const std::vector<uint32_t> low{1 + t, 100};
            blob(r, high);
            blob(r, low);
            r.push_back(0);
            want[0].insert(high.begin(), high.end());
            want[1].insert(low.begin(), low.end());
            records.push_back({f.write(r), docs({30, 8})});
        }
        Reader rd(&f.pd, records);
        uint32_t low = 20;
        (void)rd.step(&low, 1000, {30, 8});
        low = 1;
        EXPECT_FALSE(rd.step(&low, 19, {30, 8}));
        EXPECT_FALSE(rd.it.failed);
        EXPECT_EQ(rd.take(), want);
        EXPECT_EQ(rd.it.positionCount, 0u);
    }
}

TEST(PositionIterator, MinorChainFirstThenTheSavedMajor) {
    PositionsFile f;
    Bytes merged = header(0, 0);
    blob(merged, {2});  // document 5
    merged.push_back(0);
    const uint64_t r3 = f.write(merged);
    Bytes flush = header(0, 0);
    blob(flush, {8, 9});  // document 10
    flush.push_back(0);
    const uint64_t r2 = f.write(flush);
    Bytes newest = header(r3, r2);
    blob(newest, {1, 30});  // document 20
    newest.push_back(0);
    const uint64_t r1 = f.write(newest);
    ASSERT_LT(r1, r2);
    Reader rd(&f.pd, {{r1, docs({20, 10, 5})}});
    // The merged record is the next generation: a step of its own.
    uint32_t low = 1;
    EXPECT_TRUE(rd.step(&low, 1000, {20, 10, 5}));
    low = 1;
    EXPECT_FALSE(rd.step(&low, 1000, {20, 10, 5}));
    EXPECT_FALSE(rd.it.failed);
    EXPECT_EQ(rd.take(), (std::vector<Positions>{{1, 30}, {8, 9}, {2}}));
}

// A step ends where a chain's next generation begins. A term whose newest record lies above that
// point is read in a later step, whose window the caller has lowered to the lowest document read:
// its first blob still belongs to its newest document, above that window.
TEST(PositionIterator, TermReadAfterAGenerationEndStartsFromItsNewestDocument) {
    PositionsFile f;
    Bytes other = header(0, 0);
    blob(other, {31});  // document 15
    blob(other, {3});   // document 5
    other.push_back(0);
    const uint64_t b = f.write(other);
    Bytes merged = header(0, 0);
    blob(merged, {2});  // document 5
    merged.push_back(0);
    const uint64_t r3 = f.write(merged);
    Bytes flush = header(0, 0);
    blob(flush, {8, 9});  // document 10
    flush.push_back(0);
    const uint64_t r2 = f.write(flush);
    Bytes newest = header(r3, r2);
    blob(newest, {1, 30});  // document 20
    newest.push_back(0);
    const uint64_t r1 = f.write(newest);
    ASSERT_LT(r1, r2);
    ASSERT_LT(r2, r3);
    ASSERT_LT(r3, b);  // the generation ends before the other term's record is reached

    std::vector<PositionIterator> its(2);
    std::vector<PositionIterator *> ptrs;
    const std::pair<uint64_t, CIIndexSetRef> heads[] = {{r1, docs({20, 10, 5})},
                                                       {b, docs({15, 5})}};
    for (size_t t = 0; t < 2; ++t) {
        OQueue_AnnotatedPositionOffset_t q;
        oqinit_AnnotatedPositionOffset_t(&q, 1);
        check_oqpush_AnnotatedPositionOffset_t(&q, {heads[t].first, heads[t].second, 0, 0, 0, 0});
        PositionIteratorInitWithOQueue(&its[t], &q, 1000, 0);
        ptrs.push_back(&its[t]);
    }
    BulkPositionIteratorRef bulk =
        BulkPositionIterator_Create(2, ptrs.data(), &f.pd, 0, false, false, false);
    CIIndexSetRef cands = docs({20, 15, 10, 5});
    // As the content index steps: each later window ends at the lowest document read.
    uint32_t low = 1, high = 1000;
    int steps = 0;
    while (BulkPositionIterator_Step(bulk, &low, high, 1000, cands) && ++steps < 10) {
        high = low;
        low = 1;
    }
    EXPECT_GT(steps, 0);  // the generation did end a step
    // Ranks count from the limit down: 20, 15, 10, 5.
    const auto positions = positions_of;
    for (const PositionIterator &it : its) EXPECT_FALSE(it.failed);
    EXPECT_EQ(positions(its[0], 0), (Positions{1, 30}));
    EXPECT_EQ(positions(its[0], 2), (Positions{8, 9}));
    EXPECT_EQ(positions(its[0], 3), (Positions{2}));
    EXPECT_EQ(positions(its[1], 1), (Positions{31}));
    EXPECT_EQ(positions(its[1], 3), (Positions{3}));
    TSRelease(cands);
    BulkPositionIterator_Dispose(bulk);
    for (auto &it : its) PositionIteratorDestroy(&it);
}

TEST(PositionIterator, RecordPastTheWindowIsParkedAndResumed) {
    PositionsFile f;
    Bytes r = header(0, 0);
    blob(r, {5});     // document 20
    blob(r, {6, 7});  // document 10
    blob(r, {9});     // document 3
    r.push_back(0);
    const uint64_t at = f.write(r);
    Reader rd(&f.pd, {{at, docs({20, 10, 3})}});
    uint32_t low = 8;
    EXPECT_TRUE(rd.step(&low, 1000, {20, 10, 3}));
    EXPECT_EQ(rd.it.parkedCount + (rd.it.ptr ? 1u : 0u), 1u);  // back in its queues
    EXPECT_EQ(rd.take(), (std::vector<Positions>{{5}, {6, 7}}));
    low = 1;
    EXPECT_FALSE(rd.step(&low, 7, {3}, 7));
    EXPECT_FALSE(rd.it.failed);
    EXPECT_EQ(rd.take(), (std::vector<Positions>{{9}}));
}

TEST(PositionIterator, MoreBlobsThanDocumentsDropsTheRest) {
    PositionsFile f;
    Bytes r = header(0, 0);
    blob(r, {5});
    blob(r, {6});
    r.push_back(0);
    const uint64_t at = f.write(r);
    Reader rd(&f.pd, {{at, docs({20})}});
    kitest::LogCapture log(LOG_CI, kKILogInfo);
    uint32_t low = 1;
    EXPECT_FALSE(rd.step(&low, 1000, {20}));
    EXPECT_TRUE(log.contains("Out of postings while we still have more position data"));
    EXPECT_EQ(rd.take(), (std::vector<Positions>{{5}}));
}

// A term's records published after the reader took its limit hold documents above it: they are
// paired in order and never ranked.
TEST(PositionIterator, DocumentsAboveTheLimitArePairedButNotRanked) {
    PositionsFile f;
    Bytes r = header(0, 0);
    blob(r, {30});  // document 20, above the limit
    blob(r, {8});   // document 9
    blob(r, {2});   // document 4
    r.push_back(0);
    const uint64_t at = f.write(r);
    Reader rd(&f.pd, {{at, docs({20, 9, 4})}});
    uint32_t low = 1;
    EXPECT_FALSE(rd.step(&low, 10, {20, 9, 4}, 10));
    EXPECT_FALSE(rd.it.failed);
    EXPECT_EQ(rd.take(), (std::vector<Positions>{{8}, {2}}));
}

// Once no candidate is left below a chain's document, its older records are not read: a damaged
// one there fails only the reading that needs it.
TEST(PositionIterator, ChainsEndBelowTheLowestCandidate) {
    for (const bool needOlder : {false, true}) {
        PositionsFile f;
        Bytes older = header(0, 0);
        older.insert(older.end(), {0x05, 0x07, 0x00, 0x00});  // document 5: rising, damaged
        older.push_back(0);
        const uint64_t o = f.write(older);
        Bytes newer = header(0, o);
        blob(newer, {6, 9});  // document 20
        blob(newer, {4});     // document 18
        newer.push_back(0);
        const uint64_t n = f.write(newer);
        Reader rd(&f.pd, {{n, docs({20, 18, 5})}});
        kitest::LogCapture quiet(LOG_CI, kKILogError);
        uint32_t low = 1;
        while (rd.step(&low, 1000, needOlder ? std::initializer_list<uint32_t>{20, 5}
                                             : std::initializer_list<uint32_t>{20, 18})) {
        }
        EXPECT_EQ(rd.it.failed, needOlder);
        if (!needOlder) {
            EXPECT_EQ(rd.take(), (std::vector<Positions>{{6, 9}, {4}}));
        }
    }
}

// Records longer than the first read at a jump, and than the whole window, are read whole.
TEST(PositionIterator, RecordsLongerThanAReadAreReadWhole) {
    for (const uint32_t count : {3000u, 12000u, 40000u}) {
        PositionsFile f;
        Bytes r = header(0, 0);
        std::vector<uint32_t> many;
        for (uint32_t p = 1; p <= count; ++p) many.push_back(p * 3);
        blob(r, many);  // document 7
        blob(r, {11});  // document 2
        r.push_back(0);
        const uint64_t at = f.write(r);
        Reader rd(&f.pd, {{at, docs({7, 2})}});
        uint32_t low = 1;
        EXPECT_FALSE(rd.step(&low, 1000, {7, 2}));
        EXPECT_FALSE(rd.it.failed) << count;
        const std::vector<Positions> got = rd.take();
        ASSERT_EQ(got.size(), 2u) << count;
        EXPECT_EQ(got[0], Positions(many.begin(), many.end())) << count;
        EXPECT_EQ(got[1], Positions{11}) << count;
    }
}

// The blobs of documents that are no candidates are stepped over whatever they hold: long runs of
// one-byte values, values of every length (some with zero bytes inside), a 0 written in a longer
// form, and blobs that straddle the reading buffer's end; every candidate after them still gets
// its own positions.
TEST(PositionIterator, SkippedBlobsEndAtTheirZeroInAnyForm) {
    PositionsFile f;
    Bytes r = header(0, 0);
    auto put = [&](uint32_t v) {
        uint8_t tmp[8];
        const size_t n = v2_writeVInt32(tmp, 0, v);
        r.insert(r.end(), tmp, tmp + n);
    };
    const std::vector<Bytes> zeros = {{0x00}, {0x80, 0x00}, {0xC0, 0x00, 0x00},
                                      {0xF0, 0x00, 0x00, 0x00, 0x00}};
    std::vector<Positions> want;
    std::vector<uint32_t> all;
    std::vector<uint32_t> candidates;
    for (uint32_t d = 90; d >= 1; --d) {
        all.push_back(d);
        if (d % 7 == 0) {
            candidates.push_back(d);
            blob(r, {d, d + 1000, d + 70000});
            want.push_back({d, d + 1000, d + 70000});
            continue;
        }
        const uint32_t run = d % 3 == 0 ? 2500 + d : d;
        for (uint32_t i = 0; i < run; ++i) put(1 + (i * 37 + d) % 127);
        for (uint32_t v : {100u, 256u, 20000u, 65536u, 3000000u, 300000000u, 4000000000u}) put(v);
        const Bytes &z = zeros[d % zeros.size()];
        r.insert(r.end(), z.begin(), z.end());
    }
    r.push_back(0);
    ASSERT_GT(r.size(), size_t(2 * kPositionReadBufferSize));
    const uint64_t at = f.write(r);
    CIIndexSetRef set = CIIndexSetCreateWithRange(nullptr, 0, 1000, kCIIndexSetKindArray);
    for (uint32_t d : all) CIIndexSetAddIndex(set, d);
    Reader rd(&f.pd, {{at, set}});
    CIIndexSetRef cands = CIIndexSetCreateWithRange(nullptr, 0, 1000, kCIIndexSetKindArray);
    for (uint32_t d : candidates) CIIndexSetAddIndex(cands, d);
    uint32_t low = 1;
    while (BulkPositionIterator_Step(rd.bulk, &low, 1000, 1000, cands)) {
    }
    TSRelease(cands);
    EXPECT_FALSE(rd.it.failed);
    EXPECT_EQ(rd.take(), want);
}

// Documents 1 .. n of one term with positions of every value width, newest first: live records
// (header, blobs, closing 0) of `split` documents each chained by their minor links, their blobs
// opening with a document delta when asked, or one compacted record (blobs only, some after
// rogue zeros).
struct LongTerm {
    std::vector<uint32_t> docs;               // descending
    std::vector<std::vector<uint32_t>> want;  // per document
    std::vector<Bytes> records;               // oldest first
};

LongTerm long_term(uint32_t n, uint32_t split, bool compacted, uint32_t seed,
                   bool deltas = false) {
    std::mt19937 rng(seed);
    LongTerm t;
    const uint32_t steps[] = {1, 5, 90, 127, 128, 300, 16383, 16384, 70000};
    Bytes cur;
    for (uint32_t d = n; d >= 1; --d) {
        if (!compacted && (cur.empty() || (d % split == 0 && d != n))) {
            if (!cur.empty()) t.records.push_back(cur);
            cur = header(0, 0);  // the link is set when written
        }
        std::vector<uint32_t> ps;
        uint32_t p = 1 + rng() % 50;
        for (uint32_t k = 0, m = 1 + rng() % (rng() % 4 ? 12 : 200); k < m; ++k) {
            ps.push_back(p);
            p += rng() % 5 ? 1 + rng() % 6 : steps[rng() % std::size(steps)];
        }
        if (compacted)
            for (uint32_t z = rng() % 8 == 0 ? 1 + rng() % 9 : 0; z > 0; --z) cur.push_back(0);
        blob(cur, ps, 1 + rng() % 300, deltas);
        t.docs.push_back(d);
        t.want.push_back(ps);
    }
    t.records.push_back(cur);
    return t;
}

// Writes the records (older ones first, each newer linking to the one before); the newest.
uint64_t write_term(PositionsFile &f, LongTerm &t, bool compacted) {
    if (compacted) return f.write(t.records[0]);
    uint64_t link = 0;
    for (size_t i = t.records.size(); i-- > 0;) {
        Bytes r = t.records[i];
        const size_t old = header(0, 0).size();
        Bytes h = header(0, link);
        r.erase(r.begin(), r.begin() + ptrdiff_t(old));
        r.insert(r.begin(), h.begin(), h.end());
        r.push_back(0);
        link = f.write(r);
    }
    return link;
}

CIIndexSetRef set_of(const std::vector<uint32_t> &ids) {
    CIIndexSetRef s = CIIndexSetCreateWithRange(nullptr, 0, 1000, kCIIndexSetKindArray);
    for (uint32_t id : ids) CIIndexSetAddIndex(s, id);
    return s;
}

// Long runs of documents that are no candidates are stepped over in batches, across value
// widths, rogue zeros and records that end inside a batch: every candidate still gets exactly its
// own positions.
TEST(PositionIterator, PassedDocumentsKeepTheCandidatesInStep) {
    struct Case {
        const char *what;
        bool (*candidate)(uint32_t d);
    };
    const Case cases[] = {
        {"every third", [](uint32_t d) { return d % 3 == 0; }},
        {"one in 150", [](uint32_t d) { return d % 150 == 7; }},
        {"the oldest only", [](uint32_t d) { return d == 1; }},
        {"all but a few", [](uint32_t d) { return d % 41 != 0; }},
    };
    enum Form { kLive, kDeltas, kCompacted };
    for (const Form form : {kLive, kDeltas, kCompacted})
        for (const Case &c : cases)
            for (const uint32_t split : {350u, 97u}) {
                const bool compacted = form == kCompacted;
                SCOPED_TRACE(std::string(c.what) + " form " + std::to_string(form) + " split " +
                             std::to_string(split));
                PositionsFile f;
                LongTerm t = long_term(700, split, compacted, split, form == kDeltas);
                const uint64_t at = write_term(f, t, compacted);
                std::vector<uint32_t> cands;
                std::vector<Positions> want;
                for (size_t i = 0; i < t.docs.size(); ++i)
                    if (c.candidate(t.docs[i])) {
                        cands.push_back(t.docs[i]);
                        want.push_back(Positions(t.want[i].begin(), t.want[i].end()));
                    }
                Reader rd(&f.pd, {{at, set_of(t.docs)}}, compacted, form == kDeltas);
                CIIndexSetRef cs = set_of(cands);
                uint32_t low = 1;
                for (int guard = 0;
                     BulkPositionIterator_Step(rd.bulk, &low, 1000, 1000, cs) && guard < 100;
                     ++guard)
                    low = 1;
                TSRelease(cs);
                EXPECT_FALSE(rd.it.failed);
                EXPECT_EQ(rd.take(), want);
            }
}

// A compacted record read for candidates of which only some are the term's (the others belong to
// another index term of the word), candidates far fewer than the term's documents or not: each
// rank gets its own document's positions or none, in either form of the term's set, and the
// lowest document read is the term's lowest at or above the lowest candidate.
TEST(PositionIterator, CompactedRecordPairsCandidatesTheTermDoesNotHold) {
    struct Case {
        const char *what;
        bool (*held)(uint32_t d);       // whether the term holds d
        bool (*candidate)(uint32_t d);  // whether d is a candidate
    };
    const Case cases[] = {
        {"held every other", [](uint32_t d) { return d % 2 == 0; },
         [](uint32_t d) { return d % 9 == 0; }},
        {"lowest candidates not held", [](uint32_t d) { return d > 40; },
         [](uint32_t d) { return d % 50 == 1 || d < 30; }},
        {"sparse term, dense candidates", [](uint32_t d) { return d % 37 == 5; },
         [](uint32_t d) { return d % 5 != 0; }},
        {"no candidate held", [](uint32_t d) { return d % 2 == 0; },
         [](uint32_t d) { return d % 10 == 1; }},
    };
    for (const Case &c : cases)
        for (const bool bitmap : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (bitmap ? " bitmap" : " array"));
            LongTerm all = long_term(600, 600, true, 23);
            Bytes record;
            std::vector<uint32_t> held, cands;
            std::vector<Positions> want;
            uint32_t lowestCand = 0;
            for (uint32_t d = 600; d >= 1; --d)
                if (c.candidate(d)) lowestCand = d;
            uint32_t lowestRead = 0;
            for (size_t i = 0; i < all.docs.size(); ++i) {
                const uint32_t d = all.docs[i];
                if (c.held(d)) {
                    blob(record, all.want[i]);
                    held.push_back(d);
                    if (d >= lowestCand) lowestRead = d;
                }
                if (c.candidate(d)) {
                    cands.push_back(d);
                    want.push_back(c.held(d) ? Positions(all.want[i].begin(), all.want[i].end())
                                             : Positions{});
                }
            }
            while (!want.empty() && want.back().empty()) want.pop_back();
            PositionsFile f;
            const uint64_t at = f.write(record);
            CIIndexSetRef set = set_of(held);
            if (bitmap) CIIndexSetForceBitmap(set);
            Reader rd(&f.pd, {{at, set}}, true);
            CIIndexSetRef cs = set_of(cands);
            uint32_t low = 1;
            EXPECT_FALSE(BulkPositionIterator_Step(rd.bulk, &low, 1000, 1000, cs));
            TSRelease(cs);
            EXPECT_FALSE(rd.it.failed);
            EXPECT_EQ(low, lowestRead ? lowestRead : 1000u);
            EXPECT_EQ(rd.take(), want);
        }
}

// Random flips over long records of both forms: an error or a result, never a crash.
TEST(PositionIterator, RandomFlipsInLongRecordsGiveErrorsNeverACrash) {
    for (const bool compacted : {false, true}) {
        PositionsFile f;
        LongTerm t = long_term(400, 150, compacted, 5);
        const uint64_t at = write_term(f, t, compacted);
        const Bytes clean = f.dir.read("indexPositions");
        ASSERT_GT(clean.size(), at);
        std::mt19937 rng(compacted ? 11 : 12);
        kitest::LogCapture quiet(LOG_CI, kKILogError);
        for (int round = 0; round < 200; ++round) {
            Bytes b = clean;
            for (int k = 0, n = 1 + int(rng() % 4); k < n; ++k)
                b[at + rng() % (b.size() - at)] ^= uint8_t(1 + rng() % 255);
            ASSERT_TRUE(f.dir.write("indexPositions", b));
            Reader rd(&f.pd, {{at, set_of(t.docs)}}, compacted);
            CIIndexSetRef cs = set_of({399, 250, 249, 3});
            uint32_t low = 1;
            for (int guard = 0;
                 BulkPositionIterator_Step(rd.bulk, &low, 1000, 1000, cs) && guard < 100; ++guard)
                low = 1;
            TSRelease(cs);
            (void)rd.take();
        }
    }
}

// Damaged records end the iterator with its flag; the process goes on.
TEST(PositionIterator, DamagedRecordsFailTheIterator) {
    struct Case {
        const char *what;
        Bytes record;
    };
    Bytes rising = header(0, 0);
    rising.insert(rising.end(), {0x05, 0x07, 0x00, 0x00});  // 5 then 5 - 7
    Bytes oddMinor = {0x03, 0x03};                          // major 1, then an odd w
    Bytes farLink = header(0, 1ull << 40);
    blob(farLink, {3});
    farLink.push_back(0);
    // 16, then sixteen deltas of 1 that reach position 0, with room after for a long read.
    Bytes toZero = header(0, 0);
    toZero.push_back(0x10);
    toZero.insert(toZero.end(), 16, 0x01);
    toZero.insert(toZero.end(), 40, 0x00);
    const Case cases[] = {
        {"positions that do not descend", rising},
        {"one-byte deltas down to position 0", toZero},
        {"odd second header value", oddMinor},
        {"link outside the file", farLink},
    };
    for (const Case &c : cases) {
        PositionsFile f;
        const uint64_t at = f.write(c.record);
        Reader rd(&f.pd, {{at, docs({9})}});
        kitest::LogCapture quiet(LOG_CI, kKILogError);
        uint32_t low = 1;
        (void)rd.step(&low, 1000, {9});
        EXPECT_TRUE(rd.it.failed) << c.what;
    }
}

TEST(PositionIterator, CompactedRecordsSkipRogueZeros) {
    PositionsFile f;
    Bytes r = {0x00, 0x00};  // two rogue zeros before document 9's blob
    blob(r, {5, 7});
    blob(r, {3});  // document 4
    const uint64_t at = f.write(r);
    Reader rd(&f.pd, {{at, docs({9, 4})}}, true);
    kitest::LogCapture log(LOG_CI, kKILogDebug);
    uint32_t low = 1;
    EXPECT_FALSE(rd.step(&low, 1000, {9, 4}));
    EXPECT_FALSE(rd.it.failed);
    EXPECT_EQ(rd.take(), (std::vector<Positions>{{5, 7}, {3}}));
    EXPECT_TRUE(log.contains("Rogue nil position at docID 9"));
    EXPECT_TRUE(log.contains("2 rogue nil positions were found"));
}

TEST(PositionIterator, DocumentDeltasAreReadPast) {
    PositionsFile f;
    Bytes r = header(0, 0);
    blob(r, {4, 8}, 9, true);
    blob(r, {2}, 5, true);
    r.push_back(0);
    const uint64_t at = f.write(r);
    Reader rd(&f.pd, {{at, docs({9, 4})}}, false, true);
    uint32_t low = 1;
    EXPECT_FALSE(rd.step(&low, 1000, {9, 4}));
    EXPECT_EQ(rd.take(), (std::vector<Positions>{{4, 8}, {2}}));
}

// Many terms whose chains of position-flush records spread over several windows, read by one
// iterator each in a single step: every candidate gets exactly its positions.
TEST(PositionIterator, ChainsOverWindowsMatchAModel) {
    for (const std::vector<uint32_t> &windows :
         {std::vector<uint32_t>{1}, std::vector<uint32_t>{41, 21, 1},
          std::vector<uint32_t>{50, 30, 12, 1}}) {
        SCOPED_TRACE(windows.size());
        PositionsFile f;
        constexpr uint32_t kTerms = 30, kRecords = 6, kPerRecord = 4;
        std::vector<uint64_t> newest(kTerms, 0);
        auto pos_of = [](uint32_t t, uint32_t d) {
            return std::vector<uint32_t>{d + t + 1, d * 2 + t + 7};
        };
        // Record r of every term holds documents r * 10 + 1 .. r * 10 + kPerRecord; written oldest
        // first, each linking (minor) to the term's previous record.
        for (uint32_t r = 0; r < kRecords; ++r)
            for (uint32_t t = 0; t < kTerms; ++t) {
                Bytes rec = header(0, newest[t]);
                for (uint32_t k = kPerRecord; k >= 1; --k) blob(rec, pos_of(t, r * 10 + k));
                rec.push_back(0);
                for (int pad = 0; pad < 40; ++pad) rec.insert(rec.end() - 1, 0);  // never read
                newest[t] = f.write(rec);
            }
        ASSERT_GE(f.pd.payloadSize, 16384u);
        std::vector<uint32_t> all;
        for (uint32_t r = kRecords; r-- > 0;)
            for (uint32_t k = kPerRecord; k >= 1; --k) all.push_back(r * 10 + k);
        std::vector<PositionIterator> its(kTerms);
        std::vector<PositionIterator *> ptrs;
        for (uint32_t t = 0; t < kTerms; ++t) {
            OQueue_AnnotatedPositionOffset_t q;
            oqinit_AnnotatedPositionOffset_t(&q, 1);
            CIIndexSetRef set = CIIndexSetCreateWithRange(nullptr, 0, 1000, kCIIndexSetKindArray);
            for (uint32_t d : all) CIIndexSetAddIndex(set, d);
            check_oqpush_AnnotatedPositionOffset_t(&q, {newest[t], set, 0, 0, 0, 0});
            PositionIteratorInitWithOQueue(&its[t], &q, 1000, 0);
            ptrs.push_back(&its[t]);
        }
        BulkPositionIteratorRef bulk =
            BulkPositionIterator_Create(kTerms, ptrs.data(), &f.pd, 0, false, false, false);
        CIIndexSetRef cands = CIIndexSetCreateWithRange(nullptr, 0, 1000, kCIIndexSetKindArray);
        for (uint32_t d : all) CIIndexSetAddIndex(cands, d);
        // Document windows from the top down, one step each (no merged records here, so no
        // generation ends a step early); ranks count from the same limit in every step.
        uint32_t high = 1000;
        for (uint32_t from : windows) {
            uint32_t low = from;
            const bool more = BulkPositionIterator_Step(bulk, &low, high, 1000, cands);
            EXPECT_EQ(more, from != 1) << from;
            high = from - 1;
        }
        for (uint32_t t = 0; t < kTerms; ++t) {
            EXPECT_FALSE(its[t].failed) << t;
            for (size_t r = 0; r < all.size(); ++r) {
                const std::vector<uint32_t> want = pos_of(t, all[r]);
                EXPECT_EQ(positions_of(its[t], uint32_t(r)), Positions(want.begin(), want.end()))
                    << t << " rank " << r;
            }
        }
        TSRelease(cands);
        BulkPositionIterator_Dispose(bulk);
        for (auto &it : its) PositionIteratorDestroy(&it);
    }
}

// Random flips over position records with chains: an error or a result, never a crash.
TEST(PositionIterator, RandomFlipsGiveErrorsNeverACrash) {
    PositionsFile f;
    std::vector<uint64_t> starts;
    for (uint32_t t = 0; t < 12; ++t) {
        Bytes older = header(0, 0);
        blob(older, {2 + t, 9 + t});
        older.push_back(0);
        const uint64_t o = f.write(older);
        Bytes newer = header(0, o);
        blob(newer, {5, 40 + t});
        blob(newer, {3});
        newer.push_back(0);
        starts.push_back(f.write(newer));
    }
    const Bytes clean = f.dir.read("indexPositions");
    std::mt19937 rng(23);
    kitest::LogCapture quiet(LOG_CI, kKILogError);
    int failures = 0;
    for (int round = 0; round < 300; ++round) {
        Bytes b = clean;
        for (int k = 0, n = 1 + int(rng() % 4); k < n; ++k)
            b[3600 + rng() % 496] ^= uint8_t(1 + rng() % 255);
        ASSERT_TRUE(f.dir.write("indexPositions", b));
        std::vector<std::pair<uint64_t, CIIndexSetRef>> terms;
        for (uint64_t s : starts) terms.push_back({s, docs({30, 20, 10})});
        Reader rd(&f.pd, terms);
        uint32_t low = 1;
        for (int guard = 0; rd.step(&low, 1000, {30, 20, 10}) && guard < 100; ++guard) low = 1;
        failures += rd.it.failed;
    }
    EXPECT_GT(failures, 0);
}

// ---- Annotated offsets ----

std::vector<AnnotatedPositionOffset_t> random_entries(size_t n, uint64_t range, uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<AnnotatedPositionOffset_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = {1 + rng() % range, nullptr, uint32_t(i), i, uint32_t(i * 3), i * 7};
    return v;
}

// Entries move whole: each keeps the fields it was made with (derived from startDoc).
void expect_whole(const AnnotatedPositionOffset_t &e) {
    ASSERT_EQ(e.skip, e.startDoc);
    ASSERT_EQ(e.generation, e.startDoc * 3);
    ASSERT_EQ(e.nextMajor, uint64_t(e.startDoc) * 7);
}

TEST(AnnotatedSort, SortsAroundTheParallelThreshold) {
    for (size_t n : {17u, 18u, 2047u, 2048u, 40000u, 300000u}) {
        auto v = random_entries(n, n / 2 + 1, uint32_t(n));
        auto want = v;
        std::stable_sort(want.begin(), want.end(),
                         [](auto &a, auto &b) { return a.offset < b.offset; });
        parallel_qsort_AnnotatedPositionOffset_t(v.data(), int64_t(n));
        for (size_t i = 0; i < n; ++i) {
            ASSERT_EQ(v[i].offset, want[i].offset) << n << " at " << i;
            expect_whole(v[i]);
        }
    }
}

// Up to 2,047 entries the sort never takes a task record; from 2,048 on it runs as tasks.
TEST(AnnotatedSort, TasksStartAt2048Entries) {
    using State = ki::sort::SortState<ki::sort::AnnotatedPositionOffsetTraits>;
    ki::sort::SortJob<ki::sort::AnnotatedPositionOffsetTraits> *saved;
    {
        std::lock_guard lk(State::cache_lock);
        saved = State::cache;
        State::cache = nullptr;
    }
    auto cached = [] {
        std::lock_guard lk(State::cache_lock);
        return State::cache != nullptr;
    };
    auto v = random_entries(2047, 5000, 1);
    parallel_qsort_AnnotatedPositionOffset_t(v.data(), int64_t(v.size()));
    EXPECT_FALSE(cached());
    v = random_entries(2048, 5000, 1);
    parallel_qsort_AnnotatedPositionOffset_t(v.data(), int64_t(v.size()));
    EXPECT_TRUE(cached());
    std::lock_guard lk(State::cache_lock);
    auto **tail = &State::cache;
    while (*tail) tail = &(*tail)->next_free;
    *tail = saved;  // the records taken before stay reusable
}

// The split of a queue: the parallel partition (above 99,999 entries) and the sequential one
// give the same parts, entries equal to the split point allowed on either side in parallel.
TEST(AnnotatedSort, ParallelAndSequentialSplitsAgree) {
    constexpr uint64_t kSplit = 1 << 20;
    for (size_t n : {99999u, 100000u, 250000u}) {
        auto v = random_entries(n, 2 * kSplit, 5);
        OQueue_AnnotatedPositionOffset_t q;
        oqinit_AnnotatedPositionOffset_t(&q, int64_t(n));
        for (auto &e : v) check_oqpush_AnnotatedPositionOffset_t(&q, e);
        oqsplit_AnnotatedPositionOffset_t(&q, kSplit);
        std::vector<uint64_t> lower, upper, wantLower, wantUpper;
        for (int64_t i = 0; i < q.top; ++i) lower.push_back(q.offsets[i].offset);
        for (int64_t i = q.bottom; i < q.end; ++i) upper.push_back(q.offsets[i].offset);
        for (auto &e : v) (e.offset < kSplit ? wantLower : wantUpper).push_back(e.offset);
        std::sort(lower.begin(), lower.end());
        std::sort(wantLower.begin(), wantLower.end());
        EXPECT_TRUE(std::is_sorted(upper.begin(), upper.end())) << n;
        // Equal keys may cross in the parallel case: compare without them.
        auto strip = [&](std::vector<uint64_t> x) {
            x.erase(std::remove(x.begin(), x.end(), kSplit), x.end());
            return x;
        };
        EXPECT_EQ(strip(lower), strip(wantLower)) << n;
        std::sort(wantUpper.begin(), wantUpper.end());
        EXPECT_EQ(strip(upper), strip(wantUpper)) << n;
        EXPECT_EQ(lower.size() + upper.size(), n);
        for (int64_t i = 0; i < q.end; ++i) expect_whole(q.offsets[i]);
        oqdispose_AnnotatedPositionOffset_t(&q);
    }
}

TEST(AnnotatedSort, SmallPartitionIsAllFixUp) {
    // Below two blocks there are no workers: the sequential fix-up partitions alone.
    auto v = random_entries(16383, 1000, 9);
    const int64_t at = ki::sort::parallel_partition<ki::sort::AnnotatedPositionOffsetTraits>(
        v.data(), int64_t(v.size()), 500, ki::sort::high_priority_queue(), 8);
    for (int64_t i = 0; i < at; ++i) ASSERT_LE(v[i].offset, 500u);
    for (size_t i = size_t(at); i < v.size(); ++i) ASSERT_GE(v[i].offset, 500u);
}

TEST(AnnotatedSort, ResplitKeepsTheUpperPartAtTheEnd) {
    OQueue_AnnotatedPositionOffset_t q;
    oqinit_AnnotatedPositionOffset_t(&q, 16);
    for (uint64_t o : {300, 100, 200, 400, 50})
        check_oqpush_AnnotatedPositionOffset_t(&q, {o, nullptr, 0, 0, 0, 0});
    oqsplit_AnnotatedPositionOffset_t(&q, 256);  // upper 300, 400
    q.bottom = q.end;                            // both consumed
    oqresplit_AnnotatedPositionOffset_t(&q, 128);
    EXPECT_EQ(q.end, q.size);
    std::vector<uint64_t> upper, lower;
    for (int64_t i = q.bottom; i < q.end; ++i) upper.push_back(q.offsets[i].offset);
    for (int64_t i = 0; i < q.top; ++i) lower.push_back(q.offsets[i].offset);
    std::sort(lower.begin(), lower.end());
    EXPECT_EQ(upper, (std::vector<uint64_t>{200}));
    EXPECT_EQ(lower, (std::vector<uint64_t>{50, 100}));
    EXPECT_GT(q.bottom, q.top);  // room for lower-part pushes
    oqdispose_AnnotatedPositionOffset_t(&q);
}

}  // namespace
