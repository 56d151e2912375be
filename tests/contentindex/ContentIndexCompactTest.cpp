// The file-building half of compaction over a hand-made frozen index: dense new term ids in trie
// order, new records at the offsets the compacted trie holds, positions kept only for field 0,
// source faults reported through the corruption flag, cancellation, and no temporary file left.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../postings/PostingsTestUtil.h"
#include "ContentIndexTestUtil.h"
#include "CrashHarness.h"
#include "ScratchDir.h"
#include "TestLog.h"
#include "common/files/fd_obj.h"
#include "common/streams/VInt.h"
#include "contentindex/ContentIndex.h"
#include "contentindex/ContentIndexCompact.h"
#include "contentindex/ContentIndexTermIds.h"
#include "contentindex/ContentIndexTermLookup.h"
#include "postings/PayloadCompaction.h"
#include "postings/PostingRecord.h"
#include "postings/TermTrie.h"

namespace {

using kitest::Bytes;
using kitest::ScratchDir;

// The view borrows the string's buffer, so it is valid only while that string lives unchanged. A
// caller has to pass the size separately, since terms may hold zero bytes.
const uint8_t *U(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }
// The length is explicit because terms contain zero bytes, such as the field byte of a field 0
// word, at which a plain C string would end.
std::string S(const uint8_t *p, uint32_t n) {
    return std::string(reinterpret_cast<const char *>(p), n);
}

// Each term is built with an explicit length, since several hold a zero byte or end in a byte that
// does not read as text.
TEST(TermFieldId, TagsUpToThreeReadTheFieldAfterTheTagLargerOnesFromTheEnd) {
    struct Case {
        const char *what;
        std::string term;
        bool found;
        uint32_t field;
    };
    // A field is stored low seven bits first, with the top bit meaning that another byte follows:
    // 85 02 gives 5 + 2 * 128 = 261. A last byte of 85 therefore promises a byte that is not
    // there, and the lookup has to answer false. In the term ending 01 01 03 two bytes could be
    // the marker; the earlier one wins and gives field 1, where the later would give 3.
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
        // Starts at a value that no case expects, so a lookup that answers true without storing a
        // field fails the comparison below.
        uint32_t field = 99;
        const bool found = ci_term_field_id(U(c.term), uint32_t(c.term.size()), &field);
        EXPECT_EQ(found, c.found) << c.what;
        // The field is compared only when both sides say found; on a false answer its content is
        // not checked.
        if (found && c.found) {
            EXPECT_EQ(field, c.field) << c.what;
        }
        // Positions are dropped only for a term whose field can be read and is not 0. A term
        // without a readable field keeps them, so an unclear term never loses data.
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
    // The map needs 4 bytes per entry. 4 Mi entries fill 16 MiB exactly, one more forces the step
    // to 32 MiB, and 100 Mi entries need 400 MiB, which doubling rounds up to 512 MiB. The largest
    // 32-bit count needs 4 bytes less than 16 GiB, a product that would wrap in 32 bits.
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

// Builds the record of a term found in one document. The tests use it both to write the source and
// to state what the compacted file must hold, so the two sides agree byte for byte.
Bytes single(uint64_t docId) {
    uint8_t b[kSinglePostingMaxBytes];
    // Packing starts at offset 0, so the returned end offset is also the length of the record.
    return Bytes(b, b + packSinglePosting(b, 0, 0, docId, 1));
}
// Encodes the values one after another. Each is written at offset 0 of its own scratch buffer, so
// the returned end offset is the number of bytes to append.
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
    // For first = 5 the record is the values 0, 5, 0 and then a zero byte. The leading 0 is kept
    // apart from the run because the tests later look for just the run, 5 and 0, at the offset the
    // compacted trie holds.
    Bytes b = v2({0});
    const Bytes run = v2({first, 0});
    b.insert(b.end(), run.begin(), run.end());
    b.push_back(0);
    return b;
}

// Owns one payload file and its term-id table for the life of a test. The descriptors are opened
// inside the given directory, so that directory has to outlive this object.
struct Payload {
    PayloadData pd;
    Payload(const ScratchDir &dir, const std::string &name, const std::string &table,
            uint32_t count) {
        // The structure is set up before the files are attached to it; the destructor frees it
        // whatever the expectations below report.
        _initPayload(&pd, true);
        // A constructor cannot use the fatal ASSERT macros, which return from the function, so a
        // failed opening is only recorded here and the test goes on.
        EXPECT_TRUE(initPayload(&pd, fd_create(dir.fd(), name.c_str(), O_RDWR | O_CREAT),
                                fd_create(dir.fd(), table.c_str(), O_RDWR | O_CREAT), false, true,
                                95));
        // The table may already hold some ids after opening, so only the difference is added.
        // Afterwards it covers ids 0 to count - 1, and an id equal to count has no entry.
        EXPECT_EQ(termIdStoreAllocBulk(&pd.termIds, count - pd.termIds.termIdCount), 0);
    }
    ~Payload() { freePayload(&pd); }
    // Writes one pulse holding the given records by term id. Calling it several times gives the
    // payload several pulses, which a compaction then has to join.
    void pulse(const std::map<TermId, Bytes> &records) {
        ASSERT_EQ(pt::write_pulse(&pd, records), 0);
    }
};

// Names under a temporary prefix left in the directory.
std::vector<std::string> temporary_files(const ScratchDir &dir) {
    std::vector<std::string> out;
    DIR *d = opendir(dir.path().c_str());
    // If the directory cannot be opened the condition is null at once and the result is empty,
    // just as for a directory without temporary files.
    while (dirent *e = d ? readdir(d) : nullptr)
        if (!strncmp(e->d_name, "tmp.", 4)) out.push_back(e->d_name);
    if (d) closedir(d);
    return out;
}

// Files of dir that this process still holds open after they were deleted, once the releases
// that compactions hand over have ended.
std::vector<std::string> held_deleted_files(const ScratchDir &dir) {
    // This has to come first: the last descriptors of replaced files are closed by a helper, and
    // one still waiting there would be reported as leaked.
    ci_compact_await_releases();
    char real[PATH_MAX];
    // The links under /proc hold resolved paths, so the directory is resolved as well before
    // comparing. The trailing slash keeps a sibling directory whose name merely begins with the
    // same text from matching.
    const std::string root = std::string(realpath(dir.path().c_str(), real) ? real : "") + "/";
    const std::string deleted = " (deleted)";
    std::vector<std::string> out;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = d ? readdir(d) : nullptr) {
        char target[PATH_MAX];
        // The names are relative to the open directory, hence the call through its descriptor. The
        // target is not zero-terminated, so n is the only mark of its end; entries that are not
        // links, such as the dot entries, fail and are skipped.
        const ssize_t n = readlinkat(dirfd(d), e->d_name, target, sizeof target);
        if (n <= 0) continue;
        const std::string t(target, size_t(n));
        // Linux appends this suffix to the link of a file that was unlinked while open. A match
        // needs both the directory at the front and the suffix at the end, so live files and files
        // elsewhere are passed over.
        if (t.rfind(root, 0) == 0 && t.size() > deleted.size() &&
            t.compare(t.size() - deleted.size(), deleted.size(), deleted) == 0)
            out.push_back(t);
    }
    if (d) closedir(d);
    return out;
}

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
    // Declared first, so it exists when the payload members open their files in it and is
    // destroyed after they have been freed.
    ScratchDir dir{"compact-index"};
    Trie trie;
    // The number of entries in each id table. Ids start at 1 here, so a source made for n terms
    // needs n + 1 entries.
    uint32_t count;
    Payload postings, positions;
    // This map and the next iterate in unsigned byte order of the term, which is the order the
    // trie is walked in. The tests rely on that to pair a walk with the expected terms without any
    // lookup.
    std::map<std::string, uint32_t> ids;  // term -> old id
    std::map<std::string, SourceTerm> terms;
    // Handed to the build by address through source(), so a test can set it before the build and
    // have the build see it.
    KICancelFlag closing;
    explicit Source(uint32_t count_ = 64)
        : count(count_),
          postings(dir, "7.indexPostings", "7.indexTermIds", count_),
          positions(dir, "7.indexPositions", "7.indexPositionTable", count_) {
        // The trie is opened with the id type: the first value it stores for a term is a term id,
        // which the postings and positions tables turn into offsets.
        bt_initTrie(&trie, true);
        EXPECT_TRUE(bt_openTrie(&trie, dir.fd(), "7.", kTermInfoTypeId, false, false, 95));
    }
    // Frees the trie only. The payload members free themselves afterwards, in their own
    // destructors, and the directory goes last.
    ~Source() { bt_freeTrie(&trie); }
    // Merges one run (sorted here) with ids from firstId.
    void run(std::vector<SourceTerm> run, uint32_t firstId) {
        // Terms are merged in byte order, so within a run ids rise with the term. Only using
        // several runs makes ids and trie order differ.
        std::sort(run.begin(), run.end(),
                  [](const SourceTerm &a, const SourceTerm &b) { return a.term < b.term; });
        auto *mc = new bt_merge_context;
        // New terms take consecutive ids from firstId on. Two runs given the same firstId
        // therefore produce two terms with one id, which the damaged-source test uses.
        bt_mcontext_init(mc, &trie, kTermInfoTypeId, firstId, nullptr, nullptr);
        int rc;
        {
            // The writer mutex is taken before the trie's dglock, the same order the swap test
            // further down uses; both are held for the whole run.
            KIMutexLock writer(trie.writerMutex);
            trie.dglock.lock();
            // The merge runs inside the trie's guard, and the result of the inner function comes
            // back as rc, so a failed merge is seen after the locks have been released.
            rc = bt_guarded(&trie, [&] {
                for (const SourceTerm &t : run) {
                    const uint64_t id = bt_mergeCallback(uint16_t(t.term.size()), U(t.term), mc);
                    // An id of 0 means that the merge failed, which is also why no valid term has
                    // id 0.
                    if (!id) return -1;
                    // Both maps are filled only after a successful merge, so they describe exactly
                    // what the trie took in.
                    ids[t.term] = uint32_t(id);
                    terms[t.term] = t;
                }
                return 0;
            });
            trie.dglock.unlock();
        }
        ASSERT_EQ(rc, 0);
        delete mc;
    }
    // Writes every term's records (terms whose doc is 0 get no posting).
    void write_payloads() {
        // Records are collected by term id, not by term, because the payloads are keyed by id and
        // know nothing of the terms' bytes.
        std::map<TermId, Bytes> p, q;
        for (const auto &[term, t] : terms) {
            // With a table of 64 entries an id of 64 has nowhere to go. The trie still holds it,
            // which is the damage one of the cases below is about.
            if (ids[term] >= count) continue;  // no record beyond the tables
            if (t.doc) p[ids[term]] = single(t.doc);
            if (t.position) q[ids[term]] = positions_record(t.position);
        }
        postings.pulse(p);
        // A source in which no term has a position gets no positions pulse at all, rather than an
        // empty one.
        if (!q.empty()) positions.pulse(q);
    }
    // The result only points into this object, so it has to be used while the Source is alive.
    // Nothing is copied, which lets the tests walk the same trie afterwards to see that it still
    // answers.
    CICompactSource source() {
        return {&trie, &postings.pd, &positions.pd, nullptr, nullptr,
                false, "os",         "build",       &closing};
    }
    std::vector<std::string> temporaries() const { return temporary_files(dir); }
};

// Makes a tag 1 term: the tag, one field byte, then the word. The field must stay below 128, since
// a byte with its top bit set would call for a second one. Word "aspen" in field 5 becomes 01 05
// followed by the letters.
std::string word(const std::string &w, uint32_t field) {
    return std::string("\x01", 1) + char(field) + w;
}

// Source terms in several runs with interleaved bytes; field 5 words and a tag-4 term with a
// trailing field lose their positions.
std::vector<std::vector<SourceTerm>> sample_runs() {
    std::vector<std::vector<SourceTerm>> runs(3);
    const char *words[] = {"aspen", "birch", "cedar", "delta", "ember", "fjord",
                           "grove", "heron", "inlet", "joist", "kayak", "larch"};
    uint32_t doc = 1;
    for (size_t i = 0; i < std::size(words); ++i) {
        // Word i goes to run i % 3 for field 0 and to the next run for field 5. "aspen" thus gets
        // document 1 and position 10 in run 0, then document 2 and position 40 in run 1, and
        // neighbours in the trie come from different id ranges.
        runs[i % 3].push_back({word(words[i], 0), doc++, uint32_t(10 + i)});
        runs[(i + 1) % 3].push_back({word(words[i], 5), doc++, uint32_t(40 + i)});
    }
    // These two terms differ only in the trailing field, 5 against 0, so the first must lose its
    // positions and the second keep them. They bring the runs to 9, 9 and 8 terms, 26 in all.
    runs[0].push_back({std::string("\x04tail\x01\x05", 7), doc++, 90});
    runs[1].push_back({std::string("\x04tail\x01\x00", 7), doc++, 91});
    return runs;
}

// One term with the two values stored beside it. In an ordinary index the first is a term id; in a
// compacted trie the first is the offset of the postings and the second that of the positions,
// with 0 for none.
struct Walked {
    std::string term;
    uint64_t first, second;
};
// Collects the terms in trie order through the dump callback. The lambda captures nothing, so that
// it converts to a function pointer, and reaches the vector through the context argument.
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
        // Each run starts after the ids of the one before it: 1, then 10, then 19. That keeps
        // every id unique and below the 64 table entries.
        first += uint32_t(r.size());
    }
    s.write_payloads();
    CICompactSource src = s.source();
    CICompactBuild b;
    // The build goes through open, then files, then discard. Opening already creates temporary
    // files, so discard is needed from here on, whatever the middle step returns.
    ASSERT_EQ(ci_compact_build_open(&b, s.dir.fd(), "7.", &src), 0);
    EXPECT_STREQ(b.tmpPrefix, "tmp.7.cmpt.");
    // Starts as true, so the check below proves that a sound build clears the flag instead of
    // leaving it alone.
    bool corruption = true;
    ASSERT_EQ(ci_compact_build_files(&b, &src, nullptr, -1, &corruption), 0);
    EXPECT_FALSE(corruption);

    // Old id -> rank in trie order.
    const auto *ids = static_cast<const uint32_t *>(storageResolvePtr(&b.map.storage, 0, 4 * 64));
    uint32_t rank = 0;
    // The map iterates in trie order, so the new ids must come out as 1, 2, 3 and so on without a
    // gap, whatever the old ids were.
    for (const auto &[term, old] : s.ids) EXPECT_EQ(ids[old], ++rank) << term;
    EXPECT_EQ(b.assigned, s.terms.size());
    EXPECT_EQ(b.inserted, s.terms.size());

    const std::vector<Walked> got = walk(&b.trie);
    ASSERT_EQ(got.size(), s.terms.size());
    // The expected terms advance in step with the walk. The size check above keeps this iterator
    // from running past the end.
    auto expected = s.terms.begin();
    for (const Walked &w : got) {
        const SourceTerm &t = (expected++)->second;
        ASSERT_EQ(w.term, t.term);
        // The offset comes from the new trie and the bytes from the new file, so this fails if
        // either is wrong or if the two were written out of step.
        EXPECT_EQ(s.dir.read("tmp.7.cmpt.indexPostings", off_t(w.first), single(t.doc).size()),
                  single(t.doc))
            << t.term;
        if (ci_term_keeps_positions(U(t.term), uint32_t(t.term.size()))) {
            // The new offset leads straight to the run, not to the 0 that opens the source record,
            // so only the position and its end mark are expected here.
            const Bytes run = v2({t.position, 0});
            // An offset of 0 stands for a term without positions, so a term that keeps them must
            // never have it.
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
    // The directory file holds one node more than the trie's count, so its size is (count + 1)
    // nodes. A different size would mean the file was not trimmed to what it uses.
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
    // In byte order alpha comes before beta and zeta, so within one run alpha takes the first id
    // and the other term the next one.
    const std::string a = word("alpha", 0), b = word("beta", 0), z = word("zeta", 0);
    // The first ids decide the damage. Two runs both starting at 1 give alpha and beta the same
    // id. A run starting at 63 gives beta id 64, just past a table of 64 entries. In the third
    // case zeta has document 0, so its id exists but has no posting.
    const Case cases[] = {
        {"two terms with one id", {{{a, 1, 5}}, {{b, 2, 6}}}, {1, 1}, "duplicate term id"},
        {"an id past the term count", {{{a, 1, 5}, {b, 2, 6}}}, {63}, "inMap->count"},
        {"a term without postings", {{{a, 1, 5}, {z, 0, 6}}}, {1}, ""},
        {"a term whose positions are empty", {{{a, 1, 5}, {b, 2, 0}}}, {1}, ""},
        {"a term whose positions open with document 0", {{{a, 1, 5}, {b, 2, 0}}}, {1},
         "missing positions for term 2"},
    };
    for (const Case &c : cases) {
        Source s;
        for (size_t i = 0; i < c.runs.size(); ++i) s.run(c.runs[i], c.firstIds[i]);
        // The hand-written payloads are chosen by the text of the case. Rewording one of these
        // names without changing the comparison would send the case to write_payloads and lose its
        // damage.
        if (std::string(c.what) == "a term whose positions are empty") {
            s.postings.pulse({{1, single(1)}, {2, single(2)}});
            // Term 2 has a record whose values are 0 and 0: it exists and can be found, but no
            // position follows. Leaving the record out would be a different case.
            s.positions.pulse({{1, positions_record(5)}, {2, v2({0, 0})}});
        } else if (std::string(c.what) == "a term whose positions open with document 0") {
            // Well formed, so only the check of the new records finds it.
            s.postings.pulse({{1, single(1)}, {2, single(2)}});
            s.positions.pulse({{1, positions_record(5)}, {2, v2({0, 0, 5, 0, 0})}});
        } else {
            s.write_payloads();
        }
        CICompactSource src = s.source();
        CICompactBuild build;
        ASSERT_EQ(ci_compact_build_open(&build, s.dir.fd(), "7.", &src), 0) << c.what;
        // Starts as false here, the reverse of the sound build, so that a true value can only come
        // from the build itself.
        bool corruption = false;
        // The capture has to exist before the build runs, as the message is looked for in what was
        // logged during it.
        kitest::LogCapture log(LOG_CI, kKILogError);
        EXPECT_NE(ci_compact_build_files(&build, &src, nullptr, -1, &corruption), 0) << c.what;
        EXPECT_TRUE(corruption) << c.what << "\n" << log.text();
        EXPECT_TRUE(log.contains(c.message)) << c.what << "\n" << log.text();
        // A failed build does not clean up by itself in these tests; discard is what must leave
        // the directory without temporary files.
        ci_compact_build_discard(&build, false);
        EXPECT_EQ(s.temporaries(), std::vector<std::string>{}) << c.what;
        // The source still answers.
        EXPECT_EQ(walk(&s.trie).size(), s.terms.size()) << c.what;
    }
}

// The new trie is built while the payloads are still merged: every term must get the offsets
// of its final records, and a payload that fails stops the trie's build with the payload's error.
TEST(CompactBuild, TheTrieBuiltBesideThePayloadsTakesOnlyFinalRecords) {
    struct Case {
        const char *what;
        bool badPosting;
        Bytes positions;  // for the late term, when not empty
        const char *message;
    };
    const Case cases[] = {
        {"sound payloads", false, {}, ""},
        {"a malformed posting", true, {}, "Failed compacting postings"},
        {"a malformed positions record", false, v2({1, 1}), "Failed compacting positions"},
        // Well formed: the check of the new records, beside the trie's build, finds it.
        {"positions that open with document 0", false, v2({0, 0}), "missing positions for term"},
    };
    // Four runs of 1500 terms each. The size gives the trie's build enough work to run beside the
    // payload merges.
    constexpr uint32_t kTerms = 6000, kRuns = 4;
    for (const Case &c : cases) {
        // Ids run from 1 to 6000 and 0 is unused, so the tables need 6001 entries.
        Source s(kTerms + 1);
        // Runs of interleaved terms, each its own pulse, so that old ids do not follow trie order
        // and the merges join several pulses.
        for (uint32_t r = 0; r < kRuns; ++r) {
            std::vector<SourceTerm> run;
            // Run r takes every fourth term starting at r. Numbers are padded to five digits so
            // that byte order equals numeric order, and the document is i + 1 because 0 would mean
            // no posting.
            for (uint32_t i = r; i < kTerms; i += kRuns) {
                char name[16];
                snprintf(name, sizeof name, "t%05u", i);
                run.push_back({name, i + 1, 10 + i});
            }
            s.run(run, 1 + r * (kTerms / kRuns));
        }
        for (uint32_t r = 0; r < kRuns; ++r) {
            std::map<TermId, Bytes> p, q;
            for (const auto &[term, t] : s.terms) {
                const uint32_t id = s.ids[term];
                // Turns an id back into its run: t05990 is entry 1497 of run 2, so its id is 1 +
                // 3000 + 1497 = 4498, and 4497 / 1500 gives 2 again.
                if ((id - 1) / (kTerms / kRuns) != r) continue;
                p[id] = single(t.doc);
                q[id] = positions_record(t.position);
            }
            // Near the end of the walk, so that the trie waits on the payload when it fails.
            const TermId late = s.ids["t05990"];
            // Only the pulse that holds the late term is damaged. The count checks keep the other
            // three pulses from gaining a stray record for an id that is not theirs.
            if (p.count(late) && c.badPosting) p[late] = Bytes{0x01, 0x7F};
            if (q.count(late) && !c.positions.empty()) q[late] = c.positions;
            // One call per run writes four pulses to each payload, with neighbouring terms spread
            // over different pulses.
            s.postings.pulse(p);
            s.positions.pulse(q);
        }
        CICompactSource src = s.source();
        CICompactBuild b;
        ASSERT_EQ(ci_compact_build_open(&b, s.dir.fd(), "7.", &src), 0) << c.what;
        bool corruption = false;
        kitest::LogCapture log(LOG_CI, kKILogError);
        const int rc = ci_compact_build_files(&b, &src, nullptr, -1, &corruption);
        // An empty message marks the case that must succeed. Every other case has to fail, set the
        // flag and log its message.
        if (*c.message) {
            EXPECT_NE(rc, 0) << c.what;
            EXPECT_TRUE(corruption) << c.what;
            EXPECT_TRUE(log.contains(c.message)) << c.what << "\n" << log.text();
        } else {
            // Fatal on purpose: the walk and the reads below make sense only on a finished build.
            ASSERT_EQ(rc, 0) << c.what << "\n" << log.text();
            EXPECT_FALSE(corruption) << c.what;
            const std::vector<Walked> got = walk(&b.trie);
            ASSERT_EQ(got.size(), s.terms.size()) << c.what;
            auto expected = s.terms.begin();
            for (const Walked &w : got) {
                const SourceTerm &t = (expected++)->second;
                ASSERT_EQ(w.term, t.term);
                ASSERT_EQ(s.dir.read("tmp.7.cmpt.indexPostings", off_t(w.first),
                                     single(t.doc).size()),
                          single(t.doc))
                    << t.term;
                // Every term is expected to have positions, without asking
                // ci_term_keeps_positions: these names start with the letter t, hold no field
                // marker, and so keep theirs.
                const Bytes run = v2({t.position, 0});
                ASSERT_EQ(s.dir.read("tmp.7.cmpt.indexPositions", off_t(w.second), run.size()),
                          run)
                    << t.term;
            }
        }
        ci_compact_build_discard(&b, false);
        EXPECT_EQ(s.temporaries(), std::vector<std::string>{}) << c.what;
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
        // One run is enough, because the build is meant to stop before its result matters.
        s.run(sample_runs()[0], 1);
        s.write_payloads();
        if (c.closing) s.closing.set();
        CICompactSource src = s.source();
        // The third callback is the cancel check and the last member its context. The context is
        // passed as a plain pointer, hence the cast; the callback only reads the flag.
        CICompactCallbacks callbacks{nullptr, nullptr,
                                     [](void *x) { return *static_cast<bool *>(x); },
                                     const_cast<bool *>(&c.cancel)};
        CICompactBuild b;
        // Opening succeeds even with the closing flag set. Both kinds of stop are reported by the
        // next step, not by this one.
        ASSERT_EQ(ci_compact_build_open(&b, s.dir.fd(), "7.", &src), 0);
        // Proves that there is something to clean up; without it the empty list at the end would
        // also pass if no file had ever been made.
        EXPECT_FALSE(s.temporaries().empty());
        // Starts as true because a cancelled build must clear the flag: stopping is no sign of
        // damage in the source.
        bool corruption = true;
        EXPECT_EQ(ci_compact_build_files(&b, &src, &callbacks, -1, &corruption), kCICanceled)
            << c.what;
        EXPECT_FALSE(corruption) << c.what;
        ci_compact_build_discard(&b, false);
        EXPECT_EQ(s.temporaries(), std::vector<std::string>{}) << c.what;
    }
}

// ---- Compaction of a content index ----

const char *const kTexts[] = {
    "the river rose in the night and the town woke to water in the streets",
    "boats were brought up from the harbour and the baker handed out bread",
    "by the third day the water began to fall leaving mud on every floor",
    "in spring the fields were planted again and the mill turned once more",
};

// A segment with documents, synced, then frozen by disabling updates and a shadow copy.
struct Segment {
    ScratchDir dir{"compact-segment"};
    // Owned by this object, and freed in the destructor. A test that frees it early has to store
    // another index or null here before the object goes away.
    ContentIndexPtr index = nullptr;
    std::map<std::string, std::set<uint32_t>> postings;  // term -> documents, before compaction
    // With freeze set to false the index stays writable and the postings map stays empty, so such
    // a segment has nothing recorded to compare with.
    explicit Segment(uint32_t documents, bool freeze = true) {
        // Document updates push their locks on the thread's clean-up stack.
        EXPECT_EQ(makeThreadId(), 0);
        int err = 0;
        index = createIndex(dir.fd(), "3.", 0, "test volume", true, false, false, false, false,
                            &err, 95);
        EXPECT_NE(index, nullptr) << err;
        if (!index) return;
        for (uint32_t i = 0; i < documents; ++i) {
            // Document i gets sentence i % 4, a word of its own and one of seven shared words. The
            // terms therefore range from one document to many; document 9 reads the second
            // sentence followed by doc9 and w2.
            const std::string text = std::string(kTexts[i % 4]) + " doc" + std::to_string(i) +
                                     " w" + std::to_string(i % 7);
            const pt::Obj value = pt::fields({{0, pt::str(text)}});
            uint64_t docId = 0;
            EXPECT_EQ(
                setDocumentAttributes(index, 0, nullptr, 0, nullptr, 1000 + i, 1, nullptr,
                                      value.get(), nullptr, 0, &docId, 0, nullptr, nullptr, false),
                0);
        }
        uint8_t head[kCIHeadSize];
        // The order matters: the cache is flushed, the sync prepared and performed, and only the
        // commit fills the head, which the shadow calls below need.
        EXPECT_EQ(index_FlushCache(index, false, nullptr, nullptr), 0);
        EXPECT_EQ(indexPrepareForSync(index, 0, nullptr, nullptr), 0);
        EXPECT_EQ(indexPerformSync(index, true), 0);
        EXPECT_EQ(indexCommitSync(index, head, 0, nullptr), 0);
        if (!freeze) return;
        // Updates are disabled before the shadow copy is made, so the copy describes a state that
        // no longer changes. Together these steps set the frozen flag that compaction asks for.
        indexDisableUpdates(index);
        EXPECT_EQ(indexShadowFiles(index, head, nullptr), 0);
        EXPECT_EQ(indexCommitShadow(index, head), 0);
        EXPECT_TRUE(index->flags & kIndexFlagFrozen);
        // Taken while the index is still in its ordinary form; the tests compare every later state
        // with it.
        postings = read_all();
    }
    ~Segment() { freeIndex(index); }
    // Every term's documents, through the term-id table or, compacted, the trie's offsets.
    std::map<std::string, std::set<uint32_t>> read_all() {
        std::map<std::string, std::set<uint32_t>> out;
        for (const Walked &w : walk(&index->trie)) {
            uint64_t offset = w.first;
            // The first value is a term id only while the index is not compact. The flag is tested
            // first, so a compacted index never consults the id table and its value is used as an
            // offset directly. A term the table does not know gets offset 0 but keeps its entry in
            // the result.
            if (!(index->flags & kIndexFlagCompact) &&
                !termIdStoreGetOffset(&index->postings.termIds, TermId(w.first), &offset))
                offset = 0;
            out[w.term] = citest::read_postings(&index->postings, offset, index->payloadCount);
        }
        return out;
    }
    std::vector<std::string> temporaries() const { return temporary_files(dir); }
};

TEST(IndexCompact, TermsKeepTheirDocumentsAcrossCompactionAndReopen) {
    Segment s(40);
    ASSERT_NE(s.index, nullptr);
    // Each of the 40 documents has a word of its own, so there must be more terms than documents;
    // fewer would mean that the text was not indexed.
    ASSERT_GT(s.postings.size(), 40u);
    bool corruption = true;
    std::vector<std::string> calls;
    // The first two callbacks are called for their effect, the third, the cancel poll, is left
    // null, and the last member is the context both of them write to.
    CICompactCallbacks callbacks{
        [](void *c) { static_cast<std::vector<std::string> *>(c)->push_back("first"); },
        [](void *c) { static_cast<std::vector<std::string> *>(c)->push_back("second"); }, nullptr,
        &calls};
    ASSERT_EQ(index_compact(s.index, callbacks, -1, &corruption), 0);
    EXPECT_FALSE(corruption);
    // A whole compaction calls the pair twice, each time the first before the second. A missing
    // second call would leave the caller's side of the pair open.
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "first", "second"}));
    // The mask covers both flags, so this one comparison shows that compact is set and empty is
    // not.
    EXPECT_EQ(s.index->flags & (kIndexFlagCompact | kIndexFlagEmpty), uint32_t(kIndexFlagCompact));
    EXPECT_EQ(s.index->trie.type, kTermInfoTypeCompact);
    // The swap changes this mark. The bulk lookup tests below use it to tell that the trie was
    // replaced while they were reading it.
    EXPECT_TRUE(s.index->trie.renamed.load());
    EXPECT_EQ(s.read_all(), s.postings);
    for (const char *gone : {"3.indexTermIds", "3.indexPositionTable", "3.indexUpdates"})
        EXPECT_FALSE(s.dir.exists(gone)) << gone;
    EXPECT_TRUE(s.dir.exists("3.shadowIndexHead"));
    EXPECT_EQ(s.temporaries(), std::vector<std::string>{});
    // The replaced files' last descriptors close on a helper; once it ends none is left.
    EXPECT_EQ(held_deleted_files(s.dir), std::vector<std::string>{});

    {
        kitest::LogCapture log(LOG_CI, kKILogError);
        // Compacting a second time counts as success and changes nothing, though it is logged as
        // an error; callers must not take the log entry for a failure.
        EXPECT_EQ(index_compact(s.index, callbacks, -1, &corruption), 0);
        EXPECT_TRUE(log.contains("index alreay compact: 3.")) << log.text();
    }

    // The head on disk describes the compacted files.
    const auto before = s.postings;
    // The index is closed before it is opened again, so what is read next comes from the disk and
    // not from memory. The new pointer replaces the freed one, and the destructor then frees that.
    freeIndex(s.index);
    int err = 0;
    // The capture starts before the opening so that its text can explain a failure in the check
    // that follows.
    kitest::LogCapture log(LOG_CI, kKILogInfo);
    s.index = openIndex(s.dir.fd(), "3.", 0, "test volume", true, false, false, nullptr, &err,
                        nullptr, 95);
    ASSERT_NE(s.index, nullptr) << err << "\n" << log.text();
    EXPECT_TRUE(s.index->flags & kIndexFlagCompact);
    EXPECT_EQ(s.read_all(), before);
}

TEST(IndexCompact, RefusalsLeaveTheIndexAsItWas) {
    struct Case {
        const char *what;
        bool freeze;
        bool closing;
        bool invalid;
        int cancelAt;  // the poll that first answers true, 0 for none
        const char *message;
        bool closeDuringBuild = false;  // closing requested once the build has begun
    };
    const Case cases[] = {
        {"writable", false, false, false, 0, "cant compact writable index: 3."},
        {"closing", true, true, false, 0, ""},
        {"invalid", true, false, true, 0, "invalid index: 3."},
        {"canceled at the first poll", true, false, false, 1, ""},
        {"canceled between phases", true, false, false, 2, ""},
        {"closing requested during the build", true, false, false, 0, "", true},
    };
    for (const Case &c : cases) {
        // Only the writable case skips the freeze; all the others start from an index that could
        // be compacted.
        Segment s(8, c.freeze);
        ASSERT_NE(s.index, nullptr) << c.what;
        if (c.closing) indexClosing(s.index);
        if (c.invalid) s.index->valid = 0;
        // Holds what the callbacks need for one case. It lives in the loop body and so outlasts
        // the compaction that uses its address.
        struct Poll {
            int polls;
            ContentIndexPtr index;
            bool close;
        } poll{c.cancelAt, s.index, c.closeDuringBuild};
        // Each poll counts down and answers true when it reaches 0. Starting at 2, the first poll
        // gives 1 and the second gives 0, which cancels; starting at 0 the count goes to -1 and
        // below and never cancels.
        CICompactCallbacks callbacks{
            [](void *x) {
                auto *p = static_cast<Poll *>(x);
                // This runs inside the compaction, so closing is requested after the entry checks
                // have passed. The refusal then has to come from the build itself.
                if (p->close) indexClosing(p->index);
            },
            nullptr, [](void *x) { return --static_cast<Poll *>(x)->polls == 0; }, &poll};
        kitest::LogCapture log(LOG_CI, kKILogError);
        bool corruption = true;
        // Every refusal returns -1 with the flag cleared, whether it was a stop or an unsuitable
        // index.
        EXPECT_EQ(index_compact(s.index, callbacks, -1, &corruption), -1) << c.what;
        EXPECT_FALSE(corruption) << c.what;
        if (*c.message) {
            EXPECT_TRUE(log.contains(c.message)) << c.what << "\n" << log.text();
        }
        EXPECT_FALSE(s.index->flags & kIndexFlagCompact) << c.what;
        EXPECT_TRUE(s.dir.exists("3.indexTermIds")) << c.what;
        EXPECT_EQ(s.temporaries(), std::vector<std::string>{}) << c.what;
        EXPECT_EQ(held_deleted_files(s.dir), std::vector<std::string>{}) << c.what;
        // Restores what the invalid case took away, so that the index can be read and then freed
        // in the normal way.
        s.index->valid = 1;
        // A segment that was never frozen recorded no postings, so there is nothing to compare.
        if (c.freeze) {
            EXPECT_EQ(s.read_all(), s.postings) << c.what;
        }
    }
}

// A move holding the set lock pair must not wait for the trie while a swap that holds the trie
// waits for the pair: on a frozen index it is refused during the swap.
TEST(IndexCompact, MovesAreRefusedOnAFrozenIndexDuringTheSwap) {
    Segment frozen(4);
    ASSERT_NE(frozen.index, nullptr);
    ContentIndexPtr index = frozen.index;
    // Shows first that the lock can be had on this index when no swap is running, so the refusal
    // below is due to the swap and not to the frozen state alone.
    ASSERT_TRUE(index_lockTrieForMove(index));
    index_unlockTrieAfterMove(index);

    // The swap's order: flag, then the trie's locks, then (blocked here) the set lock pair.
    index->compactionSwap.store(true);
    index->trie.writerMutex.lock();
    index->trie.dglock.lock();
    _CISetLockWrite(index);  // the move's own first step
    // This thread already holds the trie's locks, so the call must answer at once. If it tried to
    // take them it would wait for itself and the test would hang.
    EXPECT_FALSE(index_lockTrieForMove(index));
    _CISetLockUnlock(index);
    index->trie.dglock.unlock();
    index->trie.writerMutex.unlock();
    // Once the mark is cleared and the locks are free, the same call succeeds again, so a refusal
    // is temporary.
    index->compactionSwap.store(false);
    EXPECT_TRUE(index_lockTrieForMove(index));
    index_unlockTrieAfterMove(index);
}

// A compaction killed while it writes its payloads, or at a step of its swap: the segment reopens
// with every term's documents, uncompacted while the old head is in place, compacted once the new
// head is (the open moves in new files the swap had not), and a later compaction of a segment left
// uncompacted succeeds.
TEST(IndexCompactCrash, KilledCompactionsLeaveTheOldIndexOrTheNew) {
    // A template that is never compacted itself. Each run works on its own copy, so no stop can
    // affect another.
    ScratchDir base("compact-crash");
    std::map<std::string, std::set<uint32_t>> want;
    {
        Segment s(30);
        ASSERT_NE(s.index, nullptr);
        want = s.postings;
        // Freed before the copy, so the files are closed and complete. The pointer is then cleared
        // because the segment's destructor still runs at the end of this block.
        freeIndex(s.index);
        s.index = nullptr;
        s.dir.copy_to(base);
    }
    auto open = [](const ScratchDir &dir) {
        int err = 0;
        return openIndex(dir.fd(), "3.", 0, "test volume", false, false, false, nullptr, &err,
                         nullptr, 95);
    };
    // Opens, compacts and closes, so each use starts from what is on disk. A failed ASSERT leaves
    // only this lambda, not the test.
    auto compact = [&](const ScratchDir &dir) {
        ContentIndexPtr index = open(dir);
        ASSERT_NE(index, nullptr);
        bool corruption = false;
        EXPECT_EQ(index_compact(index, CICompactCallbacks{}, -1, &corruption), 0);
        freeIndex(index);
    };
    const kitest::WriteCountdown writes{&gCompactionExitAfterWrites, 77, "compaction writes"};
    // An undisturbed compaction on a throwaway copy counts the writes. The stops are spread over
    // that range, so they follow the code if it comes to write more or less.
    long total = 0;
    {
        ScratchDir probe;
        base.copy_to(probe);
        total = kitest::count_writes(writes, [&] { compact(probe); });
    }
    ASSERT_GT(total, 0);

    struct Run {
        kitest::Stop stop;
        long swapStep;
        bool compacted;
    };
    std::vector<Run> runs;
    // Stops while the payloads are written all fall before the swap, so the old index has to be
    // found, as at swap step 1. From step 2 on the new head is in place, and the compacted index
    // is expected.
    for (long n : kitest::spread_writes(total))
        runs.push_back({kitest::Stop::after_write(writes, n), 0, false});
    runs.push_back({kitest::Stop::none(), 1, false});
    // The new head is in but the new files are not (all, or the trie's): the open moves them in.
    runs.push_back({kitest::Stop::none(), 2, true});
    runs.push_back({kitest::Stop::none(), 4, true});
    runs.push_back({kitest::Stop::none(), 3, true});
    for (const Run &r : runs) {
        ScratchDir run;
        base.copy_to(run);
        const kitest::ChildEnd end = kitest::run_child(r.stop, [&] {
            // Set only in the child's work. The parent compacts again further down, and that
            // compaction must run to its end.
            gCompactSwapExitAtStep = r.swapStep;
            compact(run);
        });
        const std::string what = end.describe() + " swap step " + std::to_string(r.swapStep);
        // The two kinds of stop are told apart by exit code: 77 after a counted write, 78 at a
        // swap step. A child that ended in another way would test nothing.
        if (r.swapStep) {
            ASSERT_EQ(end.how, kitest::ChildEnd::How::kExited) << what;
            ASSERT_EQ(end.code, 78) << what;
        } else {
            ASSERT_TRUE(end.as_planned()) << what;
        }
        // Made without documents only to borrow its reading code. Its own index is freed at once
        // and replaced by the one left behind by the stopped run.
        Segment reopened(0, false);
        freeIndex(reopened.index);
        reopened.index = open(run);
        ASSERT_NE(reopened.index, nullptr) << what;
        EXPECT_EQ(bool(reopened.index->flags & kIndexFlagCompact), r.compacted) << what;
        EXPECT_EQ(reopened.read_all(), want) << what;
        if (r.compacted) {
            EXPECT_EQ(temporary_files(run), std::vector<std::string>{}) << what;
            EXPECT_FALSE(run.exists("3.indexTermIds")) << what;
        }
        if (!r.compacted) {
            // The index is closed first because compact opens the same directory itself; the
            // pointer is cleared so that an early exit does not free it twice.
            freeIndex(reopened.index);
            reopened.index = nullptr;
            compact(run);
            reopened.index = open(run);
            ASSERT_NE(reopened.index, nullptr) << what;
            EXPECT_TRUE(reopened.index->flags & kIndexFlagCompact) << what;
            EXPECT_EQ(reopened.read_all(), want) << what;
        }
    }
}

// ---- Bulk resolution over a content index ----

// The terms each node's lookup finds; pushes what the trie holds for them.
struct Lookup {
    // The outer position is the query node, the inner list the terms that node asks for. An empty
    // list is a node that finds nothing.
    std::vector<std::vector<std::string>> terms;
    int calls = 0;
    bool flipOnFirstCall = false;  // acts as a compaction swapping the trie meanwhile
};

// Stands in for the real term lookup. It returns the trie's mark as it was before reading, and the
// caller compares it with the present one to learn whether the entries are still good.
bool lookup_terms(void *context, ContentIndex *index, OQueue_offset_t **postingQueues,
                  OQueue_offset_t **positionQueues) {
    auto *l = static_cast<Lookup *>(context);
    const bool seen = index->trie.renamed.load();
    // The flip comes after the mark was saved, so the value returned is already out of date,
    // exactly as if a swap had happened during the lookup. The call counter limits this to the
    // first call.
    if (l->calls++ == 0 && l->flipOnFirstCall) index->trie.renamed = !seen;
    for (size_t node = 0; node < l->terms.size(); ++node) {
        for (const std::string &t : l->terms[node]) {
            uint64_t first = 0, second = 0;
            // A term the trie does not have pushes nothing, so a node's queue may end up shorter
            // than its list.
            if (bt_findTerm(&index->trie, U(t), uint32_t(t.size()), &first, &second) != 0) continue;
            oqpush_offset_t(postingQueues[node], first);
            // A position is pushed only if the node has a queue for it and the trie holds an
            // offset. An ordinary trie is read for its id alone, and the offsets are resolved from
            // that later.
            if (positionQueues && positionQueues[node] && second)
                oqpush_offset_t(positionQueues[node], second);
        }
    }
    return seen;
}

// Two nodes' queues together with the pointer arrays the calls expect. The pointers lead into the
// object itself, so a copy would still point at the original's queues.
struct BulkQueues {
    OQueue_offset_t postings[2], positions[2];
    OQueue_offset_t *p[2] = {&postings[0], &postings[1]};
    OQueue_offset_t *q[2] = {&positions[0], &positions[1]};
    BulkQueues() {
        for (int i = 0; i < 2; ++i) {
            oqinit_offset_t(&postings[i], 2);
            oqinit_offset_t(&positions[i], 2);
        }
    }
    ~BulkQueues() {
        for (int i = 0; i < 2; ++i) {
            oqdispose_offset_t(&postings[i]);
            oqdispose_offset_t(&positions[i]);
        }
    }
    static std::vector<uint64_t> values(const OQueue_offset_t &q) {
        // The field top is the number of entries, so it also marks the end of the valid part of
        // the array.
        return std::vector<uint64_t>(q.offsets, q.offsets + q.top);
    }
};

TEST(IndexFindBulk, OffsetsReadTheTermsDocumentsBeforeAndAfterCompaction) {
    Segment s(24);
    ASSERT_NE(s.index, nullptr);
    std::vector<std::string> words;
    // Takes the first five terms that have documents, in byte order. Terms without any are
    // skipped, as an empty set could not show a wrong offset.
    for (const auto &[term, docs] : s.postings)
        if (!docs.empty() && words.size() < 5) words.push_back(term);
    ASSERT_EQ(words.size(), 5u);
    const uint32_t flags[] = {0x40, 0};  // node 0 wants positions
    // Of node 0's terms, those with positions that compaction keeps (field 0 only).
    long keptPositions = 0;
    // The order 3, 0, 4 is deliberately unsorted, so that the test can tell the order of the ids
    // from the order of the request.
    for (int i : {3, 0, 4}) {
        const std::string &w = words[size_t(i)];
        uint64_t id = 0, unused = 0, o = 0;
        ASSERT_EQ(bt_findTerm(&s.index->trie, U(w), uint32_t(w.size()), &id, &unused), 0);
        ASSERT_TRUE(termIdStoreGetOffset(&s.index->positions.termIds, TermId(id), &o));
        // Counts terms that have a positions record now and whose field lets it survive. A
        // compacted index must return exactly that many for node 0.
        keptPositions += o != 0 && ci_term_keeps_positions(U(w), uint32_t(w.size()));
    }
    // The uncompacted pass has to come first, since compaction cannot be undone on the same index.
    for (bool compacted : {false, true}) {
        if (compacted) {
            bool corruption = false;
            ASSERT_EQ(index_compact(s.index, CICompactCallbacks{}, -1, &corruption), 0);
        }
        // The second term of node 1 does not exist and must add no entry. Its literal is split
        // after the field byte because the letters a and b are hex digits and would be read as
        // part of the escape.
        Lookup l{{{words[3], words[0], words[4]},
                  {words[1], std::string("\x01\x00"
                                         "absent",
                                         8)}}};
        BulkQueues b;
        PayloadData *postings = nullptr, *positions = nullptr;
        positionlock_t *lock = nullptr;
        index_findBulkWith(s.index, lookup_terms, &l, 2, flags, b.p, b.q, false, nullptr, &postings,
                           &positions, &lock);
        const char *when = compacted ? "compacted" : "ordinary";
        EXPECT_EQ(l.calls, 1) << when;
        ASSERT_NE(postings, nullptr) << when;
        ASSERT_NE(positions, nullptr) << when;
        ASSERT_EQ(lock, &s.index->positions.lock) << when;
        // A write lock cannot be had, which proves that the call returned with the read lock held.
        // Releasing it is the caller's duty, as is finalizing both payloads at the end of the
        // pass.
        EXPECT_EQ(pthread_rwlock_trywrlock(lock), EBUSY) << when;  // held for reading
        posreadunlock(lock);
        ASSERT_EQ(b.postings[0].top, 3) << when;
        ASSERT_EQ(b.postings[1].top, 1) << when;
        // One position offset per resolved posting in an ordinary index (0 for a term without
        // positions); what the compacted trie holds otherwise.
        EXPECT_EQ(b.positions[0].top, compacted ? keptPositions : 3) << when;
        EXPECT_EQ(b.positions[1].top, 0) << when;
        // Compared without regard to order, because the two forms may return a node's offsets in
        // different orders; a multiset still notices an entry that is missing or doubled.
        std::multiset<std::set<uint32_t>> got, want;
        for (uint64_t o : BulkQueues::values(b.postings[0]))
            got.insert(citest::read_postings(postings, o, s.index->payloadCount));
        for (int i : {3, 0, 4}) want.insert(s.postings[words[size_t(i)]]);
        EXPECT_EQ(got, want) << when;
        EXPECT_EQ(citest::read_postings(postings, b.postings[1].offsets[0], s.index->payloadCount),
                  s.postings[words[1]])
            << when;
        if (!compacted) {
            // Resolved in ascending term id: the table's offsets of the sorted ids.
            std::vector<uint64_t> ids;
            for (int i : {3, 0, 4}) {
                uint64_t id = 0, unused = 0;
                ASSERT_EQ(bt_findTerm(&s.index->trie, U(words[size_t(i)]),
                                      uint32_t(words[size_t(i)].size()), &id, &unused),
                          0);
                ids.push_back(id);
            }
            // Sorted by id and not by term or by offset, to state the order in which the ordinary
            // index resolves them. The positions must follow the same order, so that the two
            // queues stay in step.
            std::sort(ids.begin(), ids.end());
            std::vector<uint64_t> offsets, positionOffsets;
            for (uint64_t id : ids) {
                uint64_t o = 0;
                ASSERT_TRUE(termIdStoreGetOffset(&s.index->postings.termIds, TermId(id), &o));
                offsets.push_back(o);
                ASSERT_TRUE(termIdStoreGetOffset(&s.index->positions.termIds, TermId(id), &o));
                positionOffsets.push_back(o);
            }
            EXPECT_EQ(BulkQueues::values(b.postings[0]), offsets);
            EXPECT_EQ(BulkQueues::values(b.positions[0]), positionOffsets);
        }
        finalizePayloadData(postings);
        finalizePayloadData(positions);
    }
}

// A stored term as a pattern names it: the trie holds terms through the byte-order map.
std::string unmapped(const std::string &stored) {
    std::string out;
    // The cast to an unsigned byte is needed, since a negative char would index before the start
    // of the table.
    for (char c : stored) out += char(tcmr[uint8_t(c)]);
    return out;
}

TEST(IndexFindBulk, TriePatternsResolveToTheTermsPostingsBeforeAndAfterCompaction) {
    Segment s(24);
    ASSERT_NE(s.index, nullptr);
    std::vector<std::string> stored;
    // The filter wants terms long enough to be real words, free of zero bytes, and with positions
    // that compaction keeps; otherwise the position counts below would differ for reasons
    // unrelated to the lookup.
    for (const auto &[term, docs] : s.postings)
        if (!docs.empty() && term.size() > 4 && term.find('\0') == std::string::npos &&
            ci_term_keeps_positions(U(term), uint32_t(term.size())) && stored.size() < 2)
            stored.push_back(term);
    ASSERT_EQ(stored.size(), 2u);
    const std::vector<std::string> text = {unmapped(stored[0]), unmapped(stored[1]),
                                           "no such word"};
    for (bool compacted : {false, true}) {
        const char *when = compacted ? "compacted" : "ordinary";
        if (compacted) {
            bool corruption = false;
            ASSERT_EQ(index_compact(s.index, CICompactCallbacks{}, -1, &corruption), 0);
        }
        QueryNode nodes[3];
        // Only node 0 asks for positions. The nodes point into the text vector, which is declared
        // outside the loop and so outlives them.
        for (int i = 0; i < 3; ++i)
            nodes[i] = QueryNode{i == 0 ? kQNPositions : 0u,
                                 kQNAnyProperty,
                                 text[size_t(i)].c_str(),
                                 nullptr,
                                 uint32_t(text[size_t(i)].size()),
                                 0,
                                 nullptr,
                                 nullptr};
        OQueue_offset_t pq[3], xq[3];
        OQueue_offset_t *pp[3], *xp[3];
        for (int i = 0; i < 3; ++i) {
            oqinit_offset_t(&pq[i], 2);
            oqinit_offset_t(&xq[i], 2);
            pp[i] = &pq[i];
            xp[i] = &xq[i];
        }
        PayloadData *postings = nullptr, *positions = nullptr;
        positionlock_t *lock = nullptr;
        indexFindBulk(s.index, nullptr, 3, nodes, pp, xp, false, nullptr, &postings, &positions,
                      &lock);
        ASSERT_NE(postings, nullptr) << when;
        ASSERT_NE(positions, nullptr) << when;
        ASSERT_EQ(lock, &s.index->positions.lock) << when;
        posreadunlock(lock);
        for (int i = 0; i < 2; ++i) {
            // Each present word must resolve to exactly one offset; the records behind it are then
            // compared with the documents seen before compaction.
            ASSERT_EQ(pq[i].top, 1) << when << " node " << i;
            EXPECT_EQ(citest::read_postings(postings, pq[i].offsets[0], s.index->payloadCount),
                      s.postings[stored[size_t(i)]])
                << when << " node " << i;
        }
        EXPECT_EQ(pq[2].top, 0) << when << ": an absent word finds nothing";
        EXPECT_EQ(xq[0].top, 1) << when << ": the node that wants positions has its record";
        // A compacted trie hands out the position offsets it holds for every node.
        EXPECT_EQ(xq[1].top, compacted ? 1 : 0) << when;
        finalizePayloadData(postings);
        finalizePayloadData(positions);
        for (int i = 0; i < 3; ++i) {
            oqdispose_offset_t(&pq[i]);
            oqdispose_offset_t(&xq[i]);
        }
    }
}

// A frozen index with a forward directory store: documents filed under directories 20 (and its
// child 40) and 30 below the root 2.
struct StoreSegment {
    ScratchDir dir{"compact-store"};
    ContentIndexPtr index = nullptr;
    std::map<uint64_t, std::set<uint32_t>> under;  // directory -> documents filed right below it
    static ContentIndexPtr open(const ScratchDir &at) {
        int err = 0;
        return openIndex(at.fd(), "3.", 0, "test volume", false, false, true, nullptr, &err,
                         nullptr, 95);
    }
    StoreSegment() {
        EXPECT_EQ(makeThreadId(), 0);
        int err = 0;
        // The third of the five flags is true here and false in Segment. The store test then
        // expects a forwardStore in the index.
        index = createIndex(dir.fd(), "3.", 0, "test volume", true, false, true, false, false, &err,
                            95);
        EXPECT_NE(index, nullptr) << err;
        if (!index) return;
        // Paths are listed from the nearest directory up to the root, so the first element is the
        // one a document is filed in.
        const std::vector<std::vector<uint64_t>> paths = {{20, 2}, {30, 2}, {40, 20, 2}};
        for (uint32_t i = 0; i < 18; ++i) {
            // The 18 documents are dealt out in turn, six to each path; documents made at 0, 3, 6
            // and so on go to directory 20.
            const std::vector<uint64_t> &path = paths[i % 3];
            const pt::Obj value = pt::fields({{0, pt::str(std::string(kTexts[i % 4]))}});
            uint64_t docId = 0;
            EXPECT_EQ(setDocumentAttributes(index, int(path.size()), path.data(), 0, nullptr,
                                            500 + i, 1, nullptr, value.get(), nullptr, 0, &docId, 0,
                                            nullptr, nullptr, false),
                      0);
            // Recorded under the nearest directory only. A recursive expectation has to be put
            // together by the test from several entries.
            under[path[0]].insert(uint32_t(docId));
        }
        EXPECT_EQ(citest::full_sync(index), 0);
        uint8_t head[kCIHeadSize];
        EXPECT_EQ(citest::sync_to_commit(index, 0, head), 0);
        indexDisableUpdates(index);
        EXPECT_EQ(indexShadowFiles(index, head, nullptr), 0);
        EXPECT_EQ(indexCommitShadow(index, head), 0);
    }
    ~StoreSegment() { freeIndex(index); }
    // The documents of a scope, through the store and the postings.
    static std::set<uint32_t> scope(ContentIndexPtr index, std::vector<uint64_t> path,
                                    bool recursive) {
        QueryNode node{recursive ? kQNPathRecursive : kQNPath,
                       uint32_t(path.size()),
                       reinterpret_cast<const char *>(path.data()),
                       nullptr,
                       0,
                       0,
                       nullptr,
                       nullptr};
        OQueue_offset_t q;
        oqinit_offset_t(&q, 2);
        OQueue_offset_t *qp = &q;
        PayloadData *postings = nullptr;
        indexFindBulk(index, nullptr, 1, &node, &qp, nullptr, false, nullptr, &postings, nullptr,
                      nullptr);
        std::set<uint32_t> docs;
        // Without postings the scope is empty; there is then nothing to read and nothing to
        // finalize.
        if (postings) {
            for (int64_t i = 0; i < q.top; ++i) {
                // An offset may carry a mark in one of its bits, which has to be removed before it
                // is used as a place in the file.
                const std::set<uint32_t> d = citest::read_postings(
                    postings, q.offsets[i] & ~kCIOffsetCarriedBit, index->payloadCount);
                docs.insert(d.begin(), d.end());
            }
            finalizePayloadData(postings);
        }
        oqdispose_offset_t(&q);
        return docs;
    }
};

TEST(IndexCompact, ForwardStoreScopesKeepTheirDocuments) {
    StoreSegment s;
    ASSERT_NE(s.index, nullptr);
    ASSERT_NE(s.index->forwardStore, nullptr);
    // Directory 40 lies inside 20, so a recursive scope of 20 must return both groups, while the
    // plain scope returns only the first.
    std::set<uint32_t> tree = s.under[20];
    tree.insert(s.under[40].begin(), s.under[40].end());
    struct Case {
        std::vector<uint64_t> path;
        bool recursive;
        std::set<uint32_t> docs;
    } cases[] = {
        {{20, 2}, false, s.under[20]}, {{20, 2}, true, tree}, {{40, 20, 2}, false, s.under[40]},
        {{30, 2}, true, s.under[30]},  {{99, 2}, true, {}},
    };
    const auto check = [&](ContentIndexPtr index, const char *when) {
        for (const Case &c : cases)
            EXPECT_EQ(StoreSegment::scope(index, c.path, c.recursive), c.docs)
                << when << ": scope " << c.path[0] << (c.recursive ? " recursive" : "");
    };
    check(s.index, "before compaction");
    // Guards against a hollow pass: with no documents under 20, every comparison above would hold
    // for a store that finds nothing.
    ASSERT_FALSE(s.under[20].empty());
    // Killed once the new head is in, before any new file: the open moves the store in as well.
    ScratchDir window("compact-store-window");
    // Copied while the segment is still uncompacted, so that the interrupted compaction and the
    // complete one below start from the same files.
    s.dir.copy_to(window);
    // The exit codes tell the outcomes apart: 1 if the copy could not be opened, 2 if the
    // compaction came back, and 78 only if the swap stopped where it was told to.
    const kitest::ChildEnd end = kitest::run_child(kitest::Stop::none(), [&] {
        ContentIndexPtr index = StoreSegment::open(window);
        if (!index) _exit(1);
        gCompactSwapExitAtStep = 2;
        bool unused = false;
        (void)index_compact(index, CICompactCallbacks{}, -1, &unused);
        _exit(2);
    });
    ASSERT_EQ(end.how, kitest::ChildEnd::How::kExited) << end.describe();
    ASSERT_EQ(end.code, 78) << end.describe();
    {
        ContentIndexPtr rolled = StoreSegment::open(window);
        ASSERT_NE(rolled, nullptr);
        EXPECT_TRUE(rolled->flags & kIndexFlagCompact);
        check(rolled, "rolled forward");
        // The old store's shadow went with it: the new store is its own shadow.
        EXPECT_EQ(window.read("3.directoryStoreFile.shadow"), window.read("3.directoryStoreFile"));
        EXPECT_EQ(temporary_files(window), std::vector<std::string>{});
        freeIndex(rolled);
    }
    bool corruption = true;
    ASSERT_EQ(index_compact(s.index, CICompactCallbacks{}, -1, &corruption), 0);
    EXPECT_FALSE(corruption);
    ASSERT_TRUE(s.index->flags & kIndexFlagCompact);
    ASSERT_NE(s.index->forwardStore, nullptr);
    check(s.index, "compacted");
    EXPECT_TRUE(s.dir.exists("3.directoryStoreFile.shadow")) << "the new store came with a shadow";
    EXPECT_EQ(temporary_files(s.dir), std::vector<std::string>{});
    EXPECT_EQ(held_deleted_files(s.dir), std::vector<std::string>{});
    // Closed and opened again, so the last check reads the store from its files and not from the
    // state left by the compaction.
    freeIndex(s.index);
    s.index = StoreSegment::open(s.dir);
    ASSERT_NE(s.index, nullptr);
    check(s.index, "reopened");
}

TEST(IndexFindBulk, ASwapDuringTheLookupRepeatsItAndACancelReturnsNothing) {
    Segment s(6);
    ASSERT_NE(s.index, nullptr);
    // Any term would do, because the test is about the number of calls and entries and not about
    // the documents.
    const std::string term = s.postings.begin()->first;
    const uint32_t flags[] = {0, 0};
    {
        Lookup l{{{term}, {}}};
        l.flipOnFirstCall = true;
        BulkQueues b;
        PayloadData *postings = nullptr;
        index_findBulkWith(s.index, lookup_terms, &l, 2, flags, b.p, nullptr, false, nullptr,
                           &postings, nullptr, nullptr);
        // The mark returned by the first call no longer matched the trie, so the lookup ran again.
        // The second call flips nothing, its mark matches, and the loop ends.
        EXPECT_EQ(l.calls, 2);
        EXPECT_EQ(b.postings[0].top, 1);  // the first lookup's entries were cleared
        ASSERT_NE(postings, nullptr);
        finalizePayloadData(postings);
    }
    {
        Lookup l{{{term}, {term}}};
        BulkQueues b;
        oqpush_offset_t(&b.postings[0], 77);  // stale entries are cleared
        PayloadData *postings = nullptr, *positions = nullptr;
        positionlock_t *lock = nullptr;
        // The flag is already set when the call begins, so not even the first lookup may run.
        KICancelFlag cancel(1);
        index_findBulkWith(s.index, lookup_terms, &l, 2, flags, b.p, b.q, false, &cancel, &postings,
                           &positions, &lock);
        EXPECT_EQ(l.calls, 0);
        EXPECT_EQ(b.postings[0].top, 0);
        EXPECT_EQ(postings, nullptr);
        EXPECT_EQ(positions, nullptr);
        EXPECT_EQ(lock, nullptr);
        // The opposite of the check after a successful call: the write lock can be had, so a
        // cancelled call leaves no read lock for the caller to release. The lock just taken is
        // then given back.
        ASSERT_EQ(pthread_rwlock_trywrlock(&s.index->positions.lock), 0);  // released
        pthread_rwlock_unlock(&s.index->positions.lock);
    }
}

}  // namespace
