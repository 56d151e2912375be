// Payload compaction over hand-built payloads: pulse counts, the merged record forms, positions
// with update chains and deleted documents, failures, cancellation and a compaction killed
// part-way.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "CrashHarness.h"
#include "PostingsTestUtil.h"
#include "ScratchDir.h"
#include "TestLog.h"
#include "base/KILog.h"
#include "common/files/fd_obj.h"
#include "postings/PayloadCompaction.h"
#include "postings/PayloadIterator.h"
#include "postings/PostingRecord.h"
#include "postings/disk_utils.h"

namespace {

using kitest::Bytes;
using kitest::ScratchDir;

Bytes single(uint64_t docId, uint32_t freq = 1, uint64_t link = 0) {
    uint8_t b[kSinglePostingMaxBytes];
    const size_t n = packSinglePosting(b, 0, link, docId, freq);
    return Bytes(b, b + n);
}

// A chunk record of descending ids.
Bytes chunk(const std::vector<uint32_t> &ids, uint64_t link = 0) {
    RunBuffer rb;
    packPostingChunks(&rb, ids.data(), uint32_t(ids.size()), nullptr);
    Bytes out(20);
    size_t n = ci::writeVInt64(out.data(), 0, (link << 1) | 1);
    n = ci::writeVInt32(out.data(), n, uint32_t(rb.used));
    out.resize(n);
    out.insert(out.end(), rb.bytes, rb.bytes + rb.used);
    runBufferFree(&rb);
    return out;
}

Bytes v2(std::initializer_list<uint32_t> values) {
    Bytes out;
    for (uint32_t v : values) {
        uint8_t t[8];
        const size_t n = v2_writeVInt32(t, 0, v);
        out.insert(out.end(), t, t + n);
    }
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct Payload {
    PayloadData pd;
    Payload(const ScratchDir &dir, const char *name, uint32_t terms) {
        _initPayload(&pd, true);
        const std::string table = std::string(name) + ".termIds";
        EXPECT_TRUE(initPayload(&pd, fd_create(dir.fd(), name, O_RDWR | O_CREAT),
                                fd_create(dir.fd(), table.c_str(), O_RDWR | O_CREAT), false, true,
                                95));
        EXPECT_EQ(termIdStoreAllocBulk(&pd.termIds, terms), 0);
    }
    ~Payload() { freePayload(&pd); }
    // One pulse: term id -> record.
    void pulse(const std::map<TermId, Bytes> &records) {
        ASSERT_EQ(pt::write_pulse(&pd, records), 0);
    }
    // Bytes outside any pulse (a position-flush record); returns their offset.
    uint64_t loose(const Bytes &bytes) {
        PayloadWriteBuffer wb;
        PayloadWriteBufferInit(&wb, kPayloadWriteBufferSize, &pd);
        PayloadWriteData(&wb, &pd, bytes.data(), bytes.size());
        PayloadWriteBufferWrite(&wb, &pd);
        PayloadWriteBufferDestroy(&wb);
        return pd.payloadIndex;
    }
    Bytes record(const ScratchDir &dir, const char *name, TermId t, size_t n) {
        uint64_t o;
        EXPECT_TRUE(termIdStoreGetOffset(&pd.termIds, t, &o));
        return dir.read(name, off_t(o), n);
    }
};

struct Compaction {
    ScratchDir dir{"compact"};
    Payload old;
    Payload fresh;
    std::vector<uint32_t> map;
    explicit Compaction(uint32_t terms = 16)
        : old(dir, "indexPostings", terms), fresh(dir, "newPostings", terms), map(terms) {
        for (uint32_t i = 1; i < terms; ++i) map[i] = i;  // identity unless a test says otherwise
    }
    int run(int kind = kCompactPostings, const bit_vector *deleted = nullptr,
            const KICancelFlag *cancel = nullptr) {
        TermIdMap m{map.data(), uint32_t(map.size())};
        return CICompactPayloads(&fresh.pd, kind, deleted, &m, &old.pd, "index", -1, cancel);
    }
    Bytes record(TermId t, size_t n) { return fresh.record(dir, "newPostings", t, n); }
    // Names of temporary files left in the directory.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        DIR *d = opendir(dir.path().c_str());
        while (dirent *e = d ? readdir(d) : nullptr)
            if (strstr(e->d_name, "compactPayloads")) out.push_back(e->d_name);
        if (d) closedir(d);
        return out;
    }
};

TEST(PayloadCompaction, NoPulseGivesAnEmptyPayload) {
    Compaction c;
    const uint64_t size = c.fresh.pd.payloadSize;
    EXPECT_EQ(c.run(), 0);
    EXPECT_EQ(c.fresh.pd.payloadSize, size);
}

TEST(PayloadCompaction, OnePulseIsReorderedWithoutAMergePass) {
    Compaction c;
    c.old.pulse({{1, single(5, 3)}, {2, single(9)}, {3, chunk({12, 10, 4})}});
    c.map = {0, 3, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // new order: 2, 3, 1
    kitest::LogCapture log(LOG_CI, kKILogInfo);
    ASSERT_EQ(c.run(), 0);
    EXPECT_FALSE(log.contains("Compact iteration"));
    EXPECT_TRUE(c.leftovers().empty());
    EXPECT_EQ(c.record(1, 2), (Bytes{0x00, 0x13}));        // old term 2: doc 9
    EXPECT_EQ(c.record(3, 3), (Bytes{0x00, 0x0a, 0x03}));  // old term 1 keeps its frequency
    const Bytes chunk3 = chunk({12, 10, 4});
    EXPECT_EQ(c.record(2, chunk3.size()), chunk3);
    // Records follow each other by new term id from offset 4, without deltas.
    uint64_t o1, o2, o3;
    ASSERT_TRUE(termIdStoreGetOffset(&c.fresh.pd.termIds, 1, &o1));
    ASSERT_TRUE(termIdStoreGetOffset(&c.fresh.pd.termIds, 2, &o2));
    ASSERT_TRUE(termIdStoreGetOffset(&c.fresh.pd.termIds, 3, &o3));
    EXPECT_EQ(o1, 4u);
    EXPECT_EQ(o2, 6u);
    EXPECT_EQ(o3, 6u + chunk3.size());
    EXPECT_EQ(c.fresh.pd.payloadSize, o3 + 3);
    EXPECT_EQ(c.fresh.pd.payloadBaseSize, c.fresh.pd.payloadSize);
    EXPECT_EQ(c.fresh.pd.payloadIndex, c.fresh.pd.payloadLimit);
}

TEST(PayloadCompaction, ThreePulsesMergeNewerFirst) {
    Compaction c;
    c.old.pulse({{1, single(3)}, {2, single(20)}, {4, single(7, 2)}});  // oldest
    c.old.pulse({{2, single(30)}, {3, single(8)}});
    c.old.pulse({{1, single(9)}, {2, chunk({50, 40})}});  // newest
    kitest::LogCapture log(LOG_CI, kKILogInfo);
    ASSERT_EQ(c.run(), 0);
    EXPECT_TRUE(log.contains("Compact iteration:1, src cnt:3, new cnt:1"));
    // Two singles: a chunk of two one-document parts, the newer document first.
    EXPECT_EQ(c.record(1, 6), (Bytes{0x01, 0x04, 0x09, 0x00, 0x03, 0x00}));
    // The newest chunk's bytes, then the middle pulse's part, then the oldest's.
    Bytes newest = chunk({50, 40});
    const Bytes body(newest.begin() + 2, newest.end());
    Bytes want = {0x01, uint8_t(body.size() + 4)};
    want.insert(want.end(), body.begin(), body.end());
    want.insert(want.end(), {30, 0x00, 20, 0x00});
    EXPECT_EQ(c.record(2, want.size()), want);
    EXPECT_EQ(c.record(3, 2), (Bytes{0x00, 0x11}));
    EXPECT_EQ(c.record(4, 3), (Bytes{0x00, 0x0e, 0x02}));  // one pulse only: frequency kept
}

TEST(PayloadCompaction, FailuresAndCancellation) {
    struct Case {
        const char *what;
        std::vector<std::map<TermId, Bytes>> pulses;  // oldest first
        std::vector<uint32_t> map;
        int want;
    };
    const Case cases[] = {
        {"lowest new term id above 1", {{{2, single(5)}}}, {0, 0, 2}, -1},
        {"a term that maps to 0", {{{2, single(5)}}}, {0, 1, 0}, -1},
        {"a term beyond the map", {{{9, single(5)}}}, {0, 1}, -1},
        {"a posting type above 2", {{{1, Bytes{0x00, 0x0a, 0x00, 0x05}}}}, {0, 1}, -1},
        {"a chunk longer than its pulse", {{{1, Bytes{0x01, 0x7f, 0x05, 0x00}}}}, {0, 1}, -1},
        // The newest and the oldest of three pulses meet only at the second join.
        {"a newer single posting below an older one",
         {{{1, single(50)}}, {{2, single(5)}}, {{1, single(40)}}},
         {0, 1, 2},
         -1},
    };
    for (const Case &k : cases) {
        Compaction c;
        for (const auto &pulse : k.pulses) c.old.pulse(pulse);
        c.map = k.map;
        kitest::LogCapture quiet(LOG_CI, kKILogError);
        EXPECT_EQ(c.run(), k.want) << k.what;
    }
    Compaction c;
    c.old.pulse({{1, single(5)}});
    KICancelFlag cancel(1);
    EXPECT_EQ(c.run(kCompactPostings, nullptr, &cancel), kCICanceled);
}

TEST(PayloadCompaction, PositionRunsJoinTheirUpdateChains) {
    Compaction c;
    // Two position-flush records of term 1 outside pulses: the older (B 0), then one linking to it.
    const uint64_t older = c.old.loose(cat({v2({0}), v2({5, 0}), Bytes{0}}));  // doc 3: {5}
    const uint64_t newer =
        c.old.loose(cat({v2({uint32_t(older) << 1}), v2({9, 2, 0}), Bytes{0}}));  // {9, 7}
    // The merged record: its own run (newest documents) and B to the newer flush record.
    c.old.pulse({{1, cat({v2({uint32_t(newer) << 1}), v2({30, 10, 0}), Bytes{0}})}});
    ASSERT_EQ(c.run(kCompactPositions), 0);
    // One run: own blobs first, then each update record's, one final 0.
    const Bytes want = cat({v2({30, 10, 0}), v2({9, 2, 0}), v2({5, 0}), Bytes{0}});
    EXPECT_EQ(c.record(1, want.size()), want);
}

TEST(PayloadCompaction, DeletedDocumentsLoseTheirPositions) {
    Compaction c;
    // Blobs with document deltas: doc 9 {4, 2}, doc 6 (delta 3) {8}, doc 40... ids descend.
    c.old.pulse({{1, cat({v2({0}), v2({9, 4, 2, 0}), v2({3, 8, 0}), v2({1, 5, 0}), Bytes{0}})}});
    bit_vector deleted{};
    bit_vector_set(&deleted, 6);
    ASSERT_EQ(c.run(kCompactPositions, &deleted), 0);
    // Deltas dropped; document 6 becomes 01 00; document 5 lies beyond the vector: kept.
    const Bytes want = cat({v2({4, 2, 0}), Bytes{0x01, 0x00}, v2({5, 0}), Bytes{0}});
    EXPECT_EQ(c.record(1, want.size()), want);
    bit_vector_free(&deleted);
}

// Values of every width (one to five bytes, zero bytes inside the wide ones), deleted documents,
// runs that open with 0 and update chains, over terms reordered by new id.
TEST(PayloadCompaction, DeletedDocumentsLoseTheirPositionsAtEveryValueWidth) {
    Compaction c(24);
    std::mt19937 rng(17);
    const uint32_t widths[] = {1, 127, 128, 16383, 16384, 1u << 21, 1u << 28, 0xF0000000u};
    auto value = [&] {
        const uint32_t w = widths[rng() % 8];
        return rng() % 4 ? w : w + uint32_t(rng() % 3);  // exact powers: zero low bytes
    };
    bit_vector deleted{};
    for (uint32_t d = 2; d < 600; d += 3) bit_vector_set(&deleted, d);
    const uint64_t chain = c.old.loose(cat({v2({0}), v2({7, 300, 0}), Bytes{0}}));  // doc 7
    const Bytes chainWant = cat({v2({300, 0})});
    std::map<TermId, Bytes> pulse, want;
    for (TermId t = 1; t < 24; ++t) {
        const bool linked = t % 7 == 0;
        Bytes run, kept;
        if (linked && t % 2 == 0) {
            run = Bytes{0};  // no own documents: only the chain's (with the 0 below)
        } else {
            uint32_t doc = 590 - uint32_t(rng() % 40), prev = 0;
            for (int k = 0, n = 1 + int(rng() % 4); k < n && doc > 8; ++k) {
                run = cat({run, v2({prev ? prev - doc : doc})});
                Bytes positions;
                for (int v = 0, m = int(rng() % 4); v < m; ++v)
                    positions = cat({positions, v2({value()})});
                positions.push_back(0);
                run = cat({run, positions});
                kept = cat({kept, bit_vector_get(&deleted, doc) ? Bytes{0x01, 0x00} : positions});
                prev = doc;
                doc -= 1 + uint32_t(rng() % 90);
            }
        }
        run.push_back(0);
        pulse[t] = cat({v2({linked ? uint32_t(chain) << 1 : 0u}), run});
        want[t] = cat({kept, linked ? chainWant : Bytes{}, Bytes{0}});
    }
    for (uint32_t i = 1; i < 24; ++i) c.map[i] = 24 - i;
    c.old.pulse(pulse);
    ASSERT_EQ(c.run(kCompactPositions, &deleted), 0);
    for (auto &[t, bytes] : want) EXPECT_EQ(c.record(24 - t, bytes.size()), bytes) << t;
    bit_vector_free(&deleted);
}

// Positions pulses are reordered side by side; the newest, much the largest, is done last, yet
// the joined run of a term in every pulse keeps the pulses' order.
TEST(PayloadCompaction, PositionPulsesJoinInTheirOrderWhateverTheirSizes) {
    constexpr uint32_t kTerms = 4000, kPulses = 7;
    Compaction c(kTerms);
    auto run = [](uint32_t doc, uint32_t position) {
        return cat({v2({doc, position, 0}), Bytes{0}});
    };
    for (uint32_t p = 0; p < kPulses; ++p) {
        std::map<TermId, Bytes> pulse;
        const uint32_t terms = p + 1 == kPulses ? kTerms : 3;
        for (TermId t = 1; t < terms; ++t) pulse[t] = cat({v2({0}), run(100 + p, t + p)});
        c.old.pulse(pulse);
    }
    ASSERT_EQ(c.run(kCompactPositions), 0);
    Bytes want;
    for (uint32_t p = kPulses; p-- > 0;) {  // newest first, each but the oldest without its last 0
        want = cat({want, run(100 + p, 1 + p)});
        if (p) want.pop_back();
    }
    EXPECT_EQ(c.record(1, want.size()), want);
    EXPECT_EQ(c.record(kTerms - 1, 5), cat({v2({100 + kPulses - 1, kTerms + kPulses - 2, 0}),
                                            Bytes{0}}));
}

// An output of many megabytes is handed to the device in steps while it is written: every
// record still reads back whole, across the step boundaries.
TEST(PayloadCompaction, LargeOutputReadsBackRecordForRecord) {
    constexpr uint32_t kTerms = 20000, kPulses = 3, kValues = 300;
    Compaction c(kTerms);
    auto run = [](uint32_t doc, TermId t, uint32_t p) {
        Bytes values{};
        for (uint32_t i = 0; i < kValues; ++i)
            values.push_back(uint8_t(1 + (t * 7 + i * 13 + p) % 100));
        return cat({v2({doc}), values, Bytes{0, 0}});
    };
    for (uint32_t p = 0; p < kPulses; ++p) {
        std::map<TermId, Bytes> pulse;
        for (TermId t = 1; t < kTerms; ++t) pulse[t] = cat({v2({0}), run(100 + p, t, p)});
        c.old.pulse(pulse);
    }
    ASSERT_EQ(c.run(kCompactPositions), 0);
    ASSERT_GT(c.fresh.pd.payloadSize, uint64_t(2) * (8 << 20));
    for (TermId t = 1; t < kTerms; ++t) {
        Bytes want;
        for (uint32_t p = kPulses; p-- > 0;) {
            want = cat({want, run(100 + p, t, p)});
            if (p) want.pop_back();
        }
        ASSERT_EQ(c.record(t, want.size()), want) << "term " << t;
    }
}

TEST(PayloadCompaction, ReadableWithTheCompactIterator) {
    Compaction c;
    std::mt19937 rng(3);
    std::map<TermId, std::set<uint32_t>> model;
    for (int p = 0; p < 5; ++p) {
        std::map<TermId, Bytes> pulse;
        for (TermId t = 1; t < 16; ++t) {
            if (rng() % 2) continue;
            std::vector<uint32_t> ids;
            for (uint32_t d = 300 + uint32_t(p) * 150 - rng() % 20; ids.size() < 1 + rng() % 5;
                 d -= 1 + rng() % 9)
                ids.push_back(d);
            pulse[t] = ids.size() == 1 ? single(ids[0]) : chunk(ids);
            model[t].insert(ids.begin(), ids.end());
        }
        if (!pulse.count(1)) {
            pulse[1] = single(2000 + uint32_t(p));
            model[1].insert(2000 + uint32_t(p));
        }
        c.old.pulse(pulse);
    }
    ASSERT_EQ(c.run(), 0);
    for (auto &[t, docs] : model) {
        OQueue_offset_t q;
        oqinit_offset_t(&q, 1);
        uint64_t o;
        ASSERT_TRUE(termIdStoreGetOffset(&c.fresh.pd.termIds, t, &o));
        oqpush_offset_t(&q, o);
        PayloadIterator it;
        ASSERT_TRUE(PayloadIteratorInitWithOQueue(&it, &q, 4096, 0, true));
        ItemIteratorRef item = &it.item;
        BulkPayloadIteratorRef bulk = BulkPayloadIterator_Create(1, &item, &c.fresh.pd, 4096);
        uint32_t low, high;
        while (BulkPayloadIterator_Step(bulk, &low, &high)) {
        }
        EXPECT_FALSE(it.item.failed) << t;
        std::set<uint32_t> got;
        CIIndexSetEnumerator e;
        CIIndexSetInitializeEnumeratorForRange(it.item.result, &e, 1, 4096);
        while (uint32_t d = CIIndexSetEnumeratorNext(&e)) got.insert(d);
        CIIndexSetEnumeratorDispose(&e);
        EXPECT_EQ(got, docs) << t;
        BulkPayloadIterator_Dispose(bulk);
        PayloadIteratorDestroy(&it);
    }
}

// FNV-1a over the compacted bytes and every term's offset.
uint64_t digest(Compaction &c) {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const uint8_t *p, size_t n) {
        for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    };
    const PayloadData &pd = c.fresh.pd;
    const Bytes body = c.dir.read("newPostings", off_t(pd.payloadLimit),
                                  size_t(pd.payloadSize - pd.payloadLimit));
    mix(body.data(), body.size());
    for (TermId t = 1; t < c.map.size(); ++t) {
        uint64_t o = 0;
        EXPECT_TRUE(termIdStoreGetOffset(&c.fresh.pd.termIds, t, &o));
        mix(reinterpret_cast<const uint8_t *>(&o), sizeof(o));
    }
    return h;
}

// A generated payload of many pulses (newer pulses hold higher documents), terms spread over
// them at random, some positions records with update chains, the new ids a shuffle of the old.
void fill(Compaction &c, int kind, int pulses, uint32_t seed) {
    std::mt19937 rng(seed);
    const uint32_t terms = uint32_t(c.map.size());
    for (uint32_t i = 1; i < terms; ++i) c.map[i] = i;
    for (uint32_t i = terms - 1; i > 1; --i) std::swap(c.map[i], c.map[1 + rng() % i]);
    const TermId first = TermId(std::find(c.map.begin(), c.map.end(), 1u) - c.map.begin());
    auto docs = [&rng](int p) {
        std::vector<uint32_t> ids;
        for (uint32_t d = 100 + 60 * uint32_t(p) + 50 - rng() % 8, n = 1 + rng() % 6;
             ids.size() < n; d -= 1 + rng() % 7)
            ids.push_back(d);
        return ids;
    };
    auto run = [&rng](const std::vector<uint32_t> &ids) {
        Bytes r;
        uint32_t prev = 0;
        for (uint32_t d : ids) {
            r = cat({r, v2({prev ? prev - d : d})});
            prev = d;
            for (uint32_t k = 0, n = 1 + rng() % 3; k < n; ++k) r = cat({r, v2({uint32_t(1 + rng() % 90)})});
            r.push_back(0);
        }
        r.push_back(0);
        return r;
    };
    for (int p = 0; p < pulses; ++p) {
        std::map<TermId, Bytes> pulse;
        for (TermId t = 1; t < terms; ++t) {
            if (rng() % 3 == 0 && !(t == first && p == 0)) continue;
            const std::vector<uint32_t> ids = docs(p);
            if (kind == kCompactPostings) {
                pulse[t] = ids.size() == 1 ? single(ids[0], 1 + rng() % 4) : chunk(ids);
                continue;
            }
            uint64_t chain = 0;
            if (rng() % 5 == 0) {  // older flush records of this term's newest documents
                chain = c.old.loose(cat({v2({0}), run({ids.back()})}));
                if (rng() % 2) chain = c.old.loose(cat({v2({uint32_t(chain) << 1}), run({ids[0]})}));
            }
            pulse[t] = cat({v2({uint32_t(chain) << 1}), run(ids)});
        }
        c.old.pulse(pulse);
    }
}

// The compacted bytes for many pulse counts (every shape of the pairwise joins, unpaired pulses
// at several levels) are the ones this compaction has always written.
TEST(PayloadCompaction, OutputBytesStayTheSameForEveryPulseCount) {
    struct Case {
        int kind;
        int pulses;
        bool deleted;
        uint64_t want;
    };
    const Case cases[] = {
        {kCompactPostings, 1, false, 15891237124566060022ull},
        {kCompactPostings, 2, false, 16641592121529101141ull},
        {kCompactPostings, 3, false, 4166468263519446876ull},
        {kCompactPostings, 5, false, 8956054664624512893ull},
        {kCompactPostings, 8, false, 6802093796919762163ull},
        {kCompactPostings, 13, false, 4874868632236563775ull},
        {kCompactPostings, 21, false, 4539629499591485725ull},
        {kCompactPositions, 1, false, 16368080465728989436ull},
        {kCompactPositions, 3, false, 13982525217366745349ull},
        {kCompactPositions, 6, false, 10101957341579510600ull},
        {kCompactPositions, 13, false, 1480518238126732455ull},
        {kCompactPositions, 13, true, 16846176651233832947ull},
        {kCompactPositions, 21, true, 6942833920290369233ull},
    };
    for (const Case &k : cases) {
        Compaction c(41);
        fill(c, k.kind, k.pulses, uint32_t(k.pulses * 7 + k.kind));
        std::vector<PayloadPulseEntry> listed;
        ASSERT_EQ(PayloadListPulses(&c.old.pd, &listed), 0);
        ASSERT_GE(listed.size(), size_t(k.pulses));
        bit_vector deleted{};
        for (uint32_t d = 3; d < 60 * uint32_t(k.pulses); d += 5) bit_vector_set(&deleted, d);
        ASSERT_EQ(c.run(k.kind, k.deleted ? &deleted : nullptr), 0) << k.pulses;
        EXPECT_EQ(digest(c), k.want) << "kind " << k.kind << ", " << k.pulses << " pulses"
                                     << (k.deleted ? ", deleted" : "");
        EXPECT_TRUE(c.leftovers().empty());
        bit_vector_free(&deleted);
    }
}

// Random flips over the old payload: an error or a result, never a crash (run under ASan).
TEST(PayloadCompaction, DamagedOldPayloadsFailCleanly) {
    ScratchDir base("compact-base");
    {
        Payload p(base, "indexPostings", 16);
        for (int k = 0; k < 4; ++k)
            p.pulse(
                {{1, single(100 + k)}, {3, chunk({90 + uint32_t(k), 50, 12})}, {7, single(4, 5)}});
    }
    const Bytes clean = base.read("indexPostings");
    std::mt19937 rng(11);
    kitest::LogCapture quiet(LOG_CI, kKILogError);
    int failed = 0;
    for (int round = 0; round < 200; ++round) {
        Compaction c;
        for (int k = 0; k < 4; ++k)
            c.old.pulse(
                {{1, single(100 + k)}, {3, chunk({90 + uint32_t(k), 50, 12})}, {7, single(4, 5)}});
        Bytes b = clean;
        for (int k = 0, n = 1 + int(rng() % 4); k < n; ++k)
            b[3900 + rng() % 196] ^= uint8_t(1 + rng() % 255);
        ASSERT_TRUE(c.dir.write("indexPostings", b));
        failed += c.run() != 0;
    }
    EXPECT_GT(failed, 0);
}

// A compaction killed after any of its writes leaves the old payload byte for byte as it was.
TEST(PayloadCompaction, InterruptedCompactionLeavesTheOldFileIntact) {
    ScratchDir base("compact-crash");
    Bytes head(kPayloadHeaderMaxBytes);
    {
        Payload p(base, "indexPostings", 16);
        for (int k = 0; k < 3; ++k)
            p.pulse({{1, single(100 + k)}, {3, chunk({90 + uint32_t(k), 50, 12})}});
        uint8_t *cursor = head.data();
        payloadHeaderStore(&p.pd, cursor);
    }
    const Bytes before = base.read("indexPostings");
    const kitest::WriteCountdown writes{&gCompactionExitAfterWrites, 77, "compaction writes"};
    for (long n = 1; n <= 6; ++n) {
        ScratchDir run("compact-run");
        base.copy_to(run);
        const kitest::ChildEnd end = kitest::run_child(kitest::Stop::after_write(writes, n), [&] {
            // The old payload, reopened read-only from its head fields.
            PayloadData old;
            _initPayload(&old, true);
            const uint8_t *cursor = head.data();
            ASSERT_TRUE(payloadHeaderRestore(&old, cursor, head.data() + head.size()));
            ASSERT_TRUE(initPayload(&old, fd_create(run.fd(), "indexPostings", O_RDONLY), nullptr,
                                    true, false, 95));
            Payload fresh(run, "newPostings", 16);
            std::vector<uint32_t> map(16);
            for (uint32_t i = 1; i < 16; ++i) map[i] = i;
            TermIdMap m{map.data(), 16};
            EXPECT_EQ(CICompactPayloads(&fresh.pd, kCompactPostings, nullptr, &m, &old, "index", -1,
                                        nullptr),
                      0);
            freePayload(&old);
        });
        ASSERT_TRUE(end.as_planned()) << end.describe();
        EXPECT_EQ(run.read("indexPostings"), before) << "after write " << n;
    }
}

}  // namespace
