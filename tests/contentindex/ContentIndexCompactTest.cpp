// The file-building half of compaction over a hand-made frozen index: dense new term ids in trie
// order, new records at the offsets the compacted trie holds, positions kept only for field 0,
// source faults reported through the corruption flag, cancellation, and no temporary file left.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../postings/PostingsTestUtil.h"
#include "CrashHarness.h"
#include "ScratchDir.h"
#include "TestLog.h"
#include "common/files/fd_obj.h"
#include "common/streams/VInt.h"
#include "contentindex/ContentIndexCompact.h"
#include "postings/PostingRecord.h"

namespace {

using kitest::Bytes;
using kitest::ScratchDir;

const uint8_t *U(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }
std::string S(const uint8_t *p, uint32_t n) {
    return std::string(reinterpret_cast<const char *>(p), n);
}

TEST(TermFieldId, TagsUpToThreeReadTheFieldAfterTheTagLargerOnesFromTheEnd) {
    struct Case {
        const char *what;
        std::string term;
        bool found;
        uint32_t field;
    };
    const Case cases[] = {
        {"tag 1, field 0", std::string("\x01\x00word", 6), true, 0},
        {"tag 1, field 5", std::string("\x01\x05word", 6), true, 5},
        {"tag 3, two-byte field", std::string("\x03\x85\x02w", 4), true, 261},
        {"tag 4 ending 01 05", std::string("\x04word\x01\x05", 7), true, 5},
        {"tag 4 ending in a two-byte field", std::string("\x04word\x01\x85\x02", 8), true, 261},
        {"tag 4, last byte with its top bit set", std::string("\x04word\x01\x85", 7), false, 0},
        {"tag 4, no marker before the field", std::string("\x04word\x05", 6), false, 0},
        {"tag 4 ending 01 03: the scan starts at the third-last",
         std::string("\x04wo\x01\x01\x03", 6), true, 1},
        {"tag 4, three bytes", std::string("\x04\x01\x07", 3), true, 7},
        {"tag 4, two bytes", std::string("\x04\x07", 2), false, 0},
        {"one byte", std::string("\x01", 1), false, 0},
        {"tag 1, field runs off the end", std::string("\x01\x85", 2), false, 0},
        // The scan stops six bytes from the end: the marker below that is not found.
        {"marker too far back", std::string("\x04w\x01\x81\x81\x81\x81\x81\x01", 9), false, 0},
    };
    for (const Case &c : cases) {
        uint32_t field = 99;
        const bool found = ci_term_field_id(U(c.term), uint32_t(c.term.size()), &field);
        EXPECT_EQ(found, c.found) << c.what;
        if (found && c.found) {
            EXPECT_EQ(field, c.field) << c.what;
        }
        EXPECT_EQ(ci_term_keeps_positions(U(c.term), uint32_t(c.term.size())),
                  !c.found || c.field == 0)
            << c.what;
    }
}

TEST(TermFieldId, MapSizeDoublesFromSixteenMiBAndCoversEveryEntry) {
    struct Case {
        uint32_t count;
        uint64_t size;
    };
    const Case cases[] = {
        {0, 16ull << 20},
        {4u << 20, 16ull << 20},
        {(4u << 20) + 1, 32ull << 20},
        {100u << 20, 512ull << 20},
        // Past the 256 MiB doubling limit the map still holds count x 4 bytes (64-bit product).
        {0xFFFFFFFFu, 16ull << 30},
    };
    for (const Case &c : cases) EXPECT_EQ(ci_new_term_id_map_size(c.count), c.size) << c.count;
}

Bytes single(uint64_t docId) {
    uint8_t b[kSinglePostingMaxBytes];
    return Bytes(b, b + packSinglePosting(b, 0, 0, docId, 1));
}
Bytes v2(std::initializer_list<uint32_t> values) {
    Bytes out;
    for (uint32_t v : values) {
        uint8_t t[8];
        out.insert(out.end(), t, t + v2_writeVInt32(t, 0, v));
    }
    return out;
}
// A positions record without links: one run of word positions, then the end byte.
Bytes positions_record(uint32_t first) {
    Bytes b = v2({0});
    const Bytes run = v2({first, 0});
    b.insert(b.end(), run.begin(), run.end());
    b.push_back(0);
    return b;
}

struct Payload {
    PayloadData pd;
    Payload(const ScratchDir &dir, const std::string &name, const std::string &table,
            uint32_t count) {
        _initPayload(&pd, true);
        EXPECT_TRUE(initPayload(&pd, fd_create(dir.fd(), name.c_str(), O_RDWR | O_CREAT),
                                fd_create(dir.fd(), table.c_str(), O_RDWR | O_CREAT), false, true,
                                95));
        EXPECT_EQ(termIdStoreAllocBulk(&pd.termIds, count - pd.termIds.termIdCount), 0);
    }
    ~Payload() { freePayload(&pd); }
    void pulse(const std::map<TermId, Bytes> &records) {
        ASSERT_EQ(pt::write_pulse(&pd, records), 0);
    }
};

// One term of the source: its bytes, its old term id (0: handed out by the run), its document
// and first word position (0: no positions record).
struct SourceTerm {
    std::string term;
    uint32_t doc;
    uint32_t position;
};

// A frozen index's trie and payloads under "7.", its terms merged in runs so that old ids do not
// follow trie order.
struct Source {
    ScratchDir dir{"compact-index"};
    Trie trie;
    uint32_t count;
    Payload postings, positions;
    std::map<std::string, uint32_t> ids;  // term -> old id
    std::map<std::string, SourceTerm> terms;
    KICancelFlag closing;
    explicit Source(uint32_t count_ = 64)
        : count(count_),
          postings(dir, "7.indexPostings", "7.indexTermIds", count_),
          positions(dir, "7.indexPositions", "7.indexPositionTable", count_) {
        bt_initTrie(&trie, true);
        EXPECT_TRUE(bt_openTrie(&trie, dir.fd(), "7.", kTermInfoTypeId, false, false, 95));
    }
    ~Source() { bt_freeTrie(&trie); }
    // Merges one run (sorted here) with ids from firstId.
    void run(std::vector<SourceTerm> run, uint32_t firstId) {
        std::sort(run.begin(), run.end(),
                  [](const SourceTerm &a, const SourceTerm &b) { return a.term < b.term; });
        auto *mc = new bt_merge_context;
        bt_mcontext_init(mc, &trie, kTermInfoTypeId, firstId, nullptr, nullptr);
        KIMutexLock writer(trie.writerMutex);
        trie.dglock.lock();
        ASSERT_EQ(bt_guarded(&trie,
                             [&] {
                                 for (const SourceTerm &t : run) {
                                     const uint64_t id =
                                         bt_mergeCallback(uint16_t(t.term.size()), U(t.term), mc);
                                     if (!id) return -1;
                                     ids[t.term] = uint32_t(id);
                                     terms[t.term] = t;
                                 }
                                 return 0;
                             }),
                  0);
        trie.dglock.unlock();
        delete mc;
    }
    // Writes every term's records (terms whose doc is 0 get no posting).
    void write_payloads() {
        std::map<TermId, Bytes> p, q;
        for (const auto &[term, t] : terms) {
            if (ids[term] >= count) continue;  // no record beyond the tables
            if (t.doc) p[ids[term]] = single(t.doc);
            if (t.position) q[ids[term]] = positions_record(t.position);
        }
        postings.pulse(p);
        if (!q.empty()) positions.pulse(q);
    }
    CICompactSource source() {
        return {&trie, &postings.pd, &positions.pd, nullptr, nullptr,
                false, "os",         "build",       &closing};
    }
    std::vector<std::string> temporaries() const {
        std::vector<std::string> out;
        DIR *d = opendir(dir.path().c_str());
        while (dirent *e = d ? readdir(d) : nullptr)
            if (!strncmp(e->d_name, "tmp.", 4)) out.push_back(e->d_name);
        if (d) closedir(d);
        return out;
    }
};

std::string word(const std::string &w, uint32_t field) {
    return std::string("\x01", 1) + char(field) + w;
}

// Source terms in several runs with interleaved bytes; field 5 words and a tag-4 term with a
// trailing field lose their positions.
std::vector<std::vector<SourceTerm>> sample_runs() {
    std::vector<std::vector<SourceTerm>> runs(3);
    const char *words[] = {"apple", "birch", "cedar", "delta", "ember", "fjord",
                           "grove", "heron", "inlet", "joist", "kayak", "larch"};
    uint32_t doc = 1;
    for (size_t i = 0; i < std::size(words); ++i) {
        runs[i % 3].push_back({word(words[i], 0), doc++, uint32_t(10 + i)});
        runs[(i + 1) % 3].push_back({word(words[i], 5), doc++, uint32_t(40 + i)});
    }
    runs[0].push_back({std::string("\x04tail\x01\x05", 7), doc++, 90});
    runs[1].push_back({std::string("\x04tail\x01\x00", 7), doc++, 91});
    return runs;
}

struct Walked {
    std::string term;
    uint64_t first, second;
};
std::vector<Walked> walk(Trie *t) {
    std::vector<Walked> out;
    EXPECT_EQ(dumpTrie(
                  t, false, nullptr,
                  [](uint32_t n, const uint8_t *s, uint64_t a, uint64_t b, void *c) {
                      static_cast<std::vector<Walked> *>(c)->push_back({S(s, n), a, b});
                  },
                  &out),
              0);
    return out;
}

TEST(CompactBuild, NewIdsFollowTrieOrderAndTheTrieHoldsTheNewOffsets) {
    Source s;
    uint32_t first = 1;
    for (const auto &r : sample_runs()) {
        s.run(r, first);
        first += uint32_t(r.size());
    }
    s.write_payloads();
    CICompactSource src = s.source();
    CICompactBuild b;
    ASSERT_EQ(ci_compact_build_open(&b, s.dir.fd(), "7.", &src), 0);
    EXPECT_STREQ(b.tmpPrefix, "tmp.7.cmpt.");
    bool corruption = true;
    ASSERT_EQ(ci_compact_build_files(&b, &src, nullptr, -1, &corruption), 0);
    EXPECT_FALSE(corruption);

    // Old id -> rank in trie order.
    const auto *ids = static_cast<const uint32_t *>(storageResolvePtr(&b.map.storage, 0, 4 * 64));
    uint32_t rank = 0;
    for (const auto &[term, old] : s.ids) EXPECT_EQ(ids[old], ++rank) << term;
    EXPECT_EQ(b.assigned, s.terms.size());
    EXPECT_EQ(b.inserted, s.terms.size());

    const std::vector<Walked> got = walk(&b.trie);
    ASSERT_EQ(got.size(), s.terms.size());
    auto expected = s.terms.begin();
    for (const Walked &w : got) {
        const SourceTerm &t = (expected++)->second;
        ASSERT_EQ(w.term, t.term);
        EXPECT_EQ(s.dir.read("tmp.7.cmpt.indexPostings", off_t(w.first), single(t.doc).size()),
                  single(t.doc))
            << t.term;
        if (ci_term_keeps_positions(U(t.term), uint32_t(t.term.size()))) {
            const Bytes run = v2({t.position, 0});
            ASSERT_NE(w.second, 0u) << t.term;
            EXPECT_EQ(s.dir.read("tmp.7.cmpt.indexPositions", off_t(w.second), run.size()), run)
                << t.term;
        } else {
            EXPECT_EQ(w.second, 0u) << t.term;
        }
    }
    // The new term-id tables are gone; the payloads are trimmed to their records.
    EXPECT_FALSE(s.dir.exists("tmp.7.cmpt.indexTermIds"));
    EXPECT_FALSE(s.dir.exists("tmp.7.cmpt.indexPositionTable"));
    EXPECT_EQ(uint64_t(s.dir.size_of("tmp.7.cmpt.indexPostings")), b.postings.payloadSize);
    EXPECT_EQ(uint64_t(s.dir.size_of("tmp.7.cmpt.indexDirectory")),
              (uint64_t(b.trie.baseFatCount) + 1) * kFatNodeBytes);
    // The source is untouched.
    EXPECT_EQ(walk(&s.trie).size(), s.terms.size());
    ci_compact_build_discard(&b, false);
    EXPECT_EQ(s.temporaries(), std::vector<std::string>{});
}

TEST(CompactBuild, DamagedSourcesSetTheCorruptionFlag) {
    struct Case {
        const char *what;
        std::vector<std::vector<SourceTerm>> runs;
        std::vector<uint32_t> firstIds;
        const char *message;
    };
    const std::string a = word("alpha", 0), b = word("beta", 0), z = word("zeta", 0);
    const Case cases[] = {
        {"two terms with one id", {{{a, 1, 5}}, {{b, 2, 6}}}, {1, 1}, "duplicate term id"},
        {"an id past the term count", {{{a, 1, 5}, {b, 2, 6}}}, {63}, "inMap->count"},
        {"a term without postings", {{{a, 1, 5}, {z, 0, 6}}}, {1}, ""},
        {"a term whose positions are empty", {{{a, 1, 5}, {b, 2, 0}}}, {1}, ""},
    };
    for (const Case &c : cases) {
        Source s;
        for (size_t i = 0; i < c.runs.size(); ++i) s.run(c.runs[i], c.firstIds[i]);
        if (std::string(c.what) == "a term whose positions are empty") {
            s.postings.pulse({{1, single(1)}, {2, single(2)}});
            s.positions.pulse({{1, positions_record(5)}, {2, v2({0, 0})}});
        } else {
            s.write_payloads();
        }
        CICompactSource src = s.source();
        CICompactBuild build;
        ASSERT_EQ(ci_compact_build_open(&build, s.dir.fd(), "7.", &src), 0) << c.what;
        bool corruption = false;
        kitest::LogCapture log(LOG_CI, kKILogError);
        EXPECT_NE(ci_compact_build_files(&build, &src, nullptr, -1, &corruption), 0) << c.what;
        EXPECT_TRUE(corruption) << c.what << "\n" << log.text();
        EXPECT_TRUE(log.contains(c.message)) << c.what << "\n" << log.text();
        ci_compact_build_discard(&build, false);
        EXPECT_EQ(s.temporaries(), std::vector<std::string>{}) << c.what;
        // The source still answers.
        EXPECT_EQ(walk(&s.trie).size(), s.terms.size()) << c.what;
    }
}

TEST(CompactBuild, ClosingOrTheCancelCheckStopsWithoutLeftovers) {
    struct Case {
        const char *what;
        bool closing;
        bool cancel;
    };
    for (const Case &c : {Case{"closing", true, false}, Case{"cancel check", false, true}}) {
        Source s;
        s.run(sample_runs()[0], 1);
        s.write_payloads();
        if (c.closing) s.closing.set();
        CICompactSource src = s.source();
        CICompactCallbacks callbacks{nullptr, nullptr,
                                     [](void *x) { return *static_cast<bool *>(x); },
                                     const_cast<bool *>(&c.cancel)};
        CICompactBuild b;
        ASSERT_EQ(ci_compact_build_open(&b, s.dir.fd(), "7.", &src), 0);
        EXPECT_FALSE(s.temporaries().empty());
        bool corruption = true;
        EXPECT_EQ(ci_compact_build_files(&b, &src, &callbacks, -1, &corruption), kCICanceled)
            << c.what;
        EXPECT_FALSE(corruption) << c.what;
        ci_compact_build_discard(&b, false);
        EXPECT_EQ(s.temporaries(), std::vector<std::string>{}) << c.what;
    }
}

}  // namespace
