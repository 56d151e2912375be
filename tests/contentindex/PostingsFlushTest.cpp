// The postings flush and the payload iterators that read its records back: record shapes, typed
// changes across flushes, chains over windows, compacted indexes, and damaged files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <host/Tessel.h>

#include "../postings/PostingsTestUtil.h"
#include "FileSizeLimit.h"
#include "ScratchDir.h"
#include "TestLog.h"
#include "base/KILog.h"
#include "common/files/fd_obj.h"
#include "contentindex/PostingsFlush.h"
#include "contentindex/UpdateSetFlush.h"
#include "postings/PayloadCompaction.h"
#include "postings/PayloadIterator.h"
#include "postings/disk_utils.h"

namespace {

using kitest::Bytes;
using kitest::ScratchDir;
using Docs = std::set<uint32_t>;

// Upper document bound handed to the iterators and their result sets. Documents that a test reads
// back through them have to stay within it; the 2^31 shape is checked on raw bytes alone, as it
// lies far beyond.
constexpr uint32_t kMaxDoc = 1 << 16;

TermPosting doc(uint64_t id, uint32_t freq = 1) { return {id, freq, postingTypeNormal}; }
// Typed changes carry frequency 0. In a single record that 0 is stored after the id and is
// followed by the type, which is how the reader tells a change from a plain posting.
TermPosting added(uint64_t id) { return {id, 0, postingTypeAdded}; }
TermPosting removed(uint64_t id) { return {id, 0, postingTypeRemoved}; }

// One payload on disk with its term table. Each flush appends records and moves a term's table
// entry to its newest record; a read starts from those entries and follows the links back through
// older records. Flushes and reads must use the same base, or ids would shift between them.
struct Index {
    ScratchDir dir{"postings-flush"};
    PayloadData pd;
    uint64_t base = 0;
    // Table slots for the given number of term ids are allocated here, so tests use ids below that
    // number. The checks are EXPECT because the ASSERT macros return from the function, which a
    // constructor does not allow; after a failed set-up the test therefore runs on.
    explicit Index(uint32_t terms) {
        _initPayload(&pd, true);
        EXPECT_TRUE(initPayload(&pd, fd_create(dir.fd(), "indexPostings", O_RDWR | O_CREAT),
                                fd_create(dir.fd(), "indexTermIds", O_RDWR | O_CREAT), false, true,
                                95));
        EXPECT_EQ(termIdStoreAllocBulk(&pd.termIds, terms), 0);
    }
    // The destructor body runs before the members are destroyed, so the payload is released while
    // its scratch directory still exists.
    ~Index() { freePayload(&pd); }

    // One flush: term id -> its postings, newest first.
    int flush(const std::map<TermId, std::vector<TermPosting>> &terms, uint32_t startId = 0) {
        // The map is walked backwards to give the writer its terms in descending id order: terms 2
        // and 3 arrive as 3, 2. The entries point into the caller's vectors, which outlive the
        // call.
        std::vector<TermIdC> array;
        for (auto it = terms.rbegin(); it != terms.rend(); ++it)
            array.push_back({it->first, it->second.data(), uint32_t(it->second.size()), 0});
        return compressPostings(&pd, base, true, uint32_t(array.size()), array.data(), startId,
                                nullptr, nullptr, 0);
    }
    // Gives the position of the term's newest record, or 0 for a term that has no record yet;
    // tests use that 0 to tell unwritten terms apart.
    uint64_t offset(TermId t) {
        uint64_t o = 0;
        EXPECT_TRUE(termIdStoreGetOffset(&pd.termIds, t, &o));
        return o;
    }
    // Takes n raw bytes from the start of the term's newest record. n may run past the record's
    // end, so callers that ask for more than the record decode only its head.
    Bytes record(TermId t, size_t n) { return dir.read("indexPostings", off_t(offset(t)), n); }

    struct Read {
        Docs docs;
        Docs flaggedOnly;
        // In a single read this covers both the iterator and the shared file state; a grouped read
        // reports the iterator's own failure only, so that one group's error is not charged to
        // another.
        bool failed = false;
    };
    // Reads the terms through one iterator (flagged marks chains of flagged terms).
    Read read(const std::vector<TermId> &terms, bool compact = false,
              const std::set<TermId> &flagged = {}) {
        OQueue_offset_t q;
        oqinit_offset_t(&q, 4);
        // The flag travels as a bit in the queued offset, next to the position, so flagged and
        // plain chains share one queue.
        for (TermId t : terms)
            oqpush_offset_t(&q, offset(t) | (flagged.count(t) ? kOffsetFlagged : 0));
        PayloadIterator it;
        EXPECT_TRUE(PayloadIteratorInitWithOQueue(&it, &q, kMaxDoc, base, compact));
        ItemIteratorRef item = &it.item;
        BulkPayloadIteratorRef bulk = BulkPayloadIterator_Create(1, &item, &pd, kMaxDoc);
        uint32_t low, high;
        // All the work happens inside the step call, which feeds the iterator; the bounds it
        // returns are not needed here.
        while (BulkPayloadIterator_Step(bulk, &low, &high)) {
        }
        Read r;
        r.failed = it.item.failed || bulk->fileState.failed;
        // The sets belong to the iterator, so their members are copied out before it is destroyed.
        r.docs = members(it.item.result);
        r.flaggedOnly = members(it.flaggedOnly);
        BulkPayloadIterator_Dispose(bulk);
        PayloadIteratorDestroy(&it);
        return r;
    }
    // Reads each group of terms through its own iterator, all in one bulk iterator.
    std::vector<Read> read_groups(const std::vector<std::vector<TermId>> &groups) {
        // Sized once, before addresses are taken: the bulk iterator holds pointers to the items
        // inside these elements, and a vector that grew would move them.
        std::vector<PayloadIterator> its(groups.size());
        std::vector<ItemIteratorRef> items;
        for (size_t g = 0; g < groups.size(); ++g) {
            OQueue_offset_t q;
            oqinit_offset_t(&q, 4);
            for (TermId t : groups[g]) oqpush_offset_t(&q, offset(t));
            EXPECT_TRUE(PayloadIteratorInitWithOQueue(&its[g], &q, kMaxDoc, base, false));
            items.push_back(&its[g].item);
        }
        BulkPayloadIteratorRef bulk =
            BulkPayloadIterator_Create(uint32_t(items.size()), items.data(), &pd, kMaxDoc);
        uint32_t low, high;
        for (int guard = 0; BulkPayloadIterator_Step(bulk, &low, &high); ++guard)
            if (guard > 1000000) ADD_FAILURE() << "the bulk iterator does not end";
        std::vector<Read> out;
        for (PayloadIterator &it : its) {
            Read r;
            r.failed = it.item.failed;
            r.docs = members(it.item.result);
            out.push_back(r);
            PayloadIteratorDestroy(&it);
        }
        BulkPayloadIterator_Dispose(bulk);
        return out;
    }
    // The enumerator returns 0 at the end, so 0 cannot be told from a document id; the walk starts
    // at 1 for that reason.
    static Docs members(CIIndexSetRef set) {
        Docs d;
        CIIndexSetEnumerator e;
        CIIndexSetInitializeEnumeratorForRange(set, &e, 1, set->_end);
        while (uint32_t id = CIIndexSetEnumeratorNext(&e)) d.insert(id);
        CIIndexSetEnumeratorDispose(&e);
        return d;
    }
};

// ---- Record shapes ----

struct ShapeCase {
    const char *what;
    std::vector<TermPosting> postings;
    Bytes bytes;  // the record, link 0
};
// The first byte is link << 1, with the low bit set for a chunk record. A single posting follows
// as id << 1, with the low bit set for frequency 1: document 5 gives 0x0b, and with frequency 3
// gives 0x0a, 0x03. A removal of 9 gives 0x12, frequency 0, type 2. For 2^31 the number is 2^32 +
// 1, and the sixth byte adds no value bits.
const ShapeCase kShapes[] = {
    {"frequency 1", {doc(5)}, {0x00, 0x0b}},
    {"frequency 3", {doc(5, 3)}, {0x00, 0x0a, 0x03}},
    {"removal", {removed(9)}, {0x00, 0x12, 0x00, 0x02}},
    {"addition", {added(9)}, {0x00, 0x12, 0x00, 0x01}},
    {"two documents: a chunk", {doc(9), doc(4)}, {0x01, 0x03, 0x04, 0x0a, 0x21}},
    {"id 2^31: 64-bit form", {doc(1ull << 31)}, {0x00, 0x81, 0x80, 0x80, 0x80, 0x90, 0x00}},
};

TEST(PostingsFlush, RecordShapes) {
    for (const ShapeCase &c : kShapes) {
        Index ix(4);
        ASSERT_EQ(ix.flush({{3, c.postings}}), 0) << c.what;
        EXPECT_EQ(ix.record(3, c.bytes.size()), c.bytes) << c.what;
        // The reader takes the single forms back.
        Bytes b = c.bytes;
        // Link 0 makes the head a single byte, so the posting starts at index 1.
        size_t at = 1;
        uint64_t d;
        uint32_t f;
        PostingType t;
        // A set low bit means a chunk, which unpackPosting does not read; the chunk case is
        // covered by the byte comparison alone.
        if (!(b[0] & 1)) {
            ASSERT_TRUE(unpackPosting(b.data(), &at, b.size(), &d, &f, &t)) << c.what;
            EXPECT_EQ(d, c.postings[0].docId) << c.what;
            EXPECT_EQ(t, c.postings[0].type) << c.what;
            EXPECT_EQ(at, b.size()) << c.what;
        }
    }
}

TEST(PostingsFlush, OldThirtyTwoBitSingleFormStillReads) {
    // Written by the 32-bit writer before ids reached 2^31: same bytes below it.
    const Bytes old = {0xff, 0xff, 0xff, 0xff, 0x0f};  // (2^31 - 1) << 1 | 1
    size_t at = 0;
    uint64_t d;
    uint32_t f;
    PostingType t;
    ASSERT_TRUE(unpackPosting(old.data(), &at, old.size(), &d, &f, &t));
    // Four bytes of seven one bits and 0x0f << 28 make 2^32 - 1. Shifted right by one this is 2^31
    // - 1, and the low bit stands for frequency 1, so no frequency byte follows.
    EXPECT_EQ(d, (1ull << 31) - 1);
    EXPECT_EQ(f, 1u);
}

TEST(PostingsFlush, RecordsLinkToTheTermsPreviousRecord) {
    Index ix(4);
    ASSERT_EQ(ix.flush({{2, {doc(3)}}, {3, {removed(7)}}}), 0);
    // The offsets have to be taken before the second flush, which replaces them in the table.
    const uint64_t first2 = ix.offset(2), first3 = ix.offset(3);
    ASSERT_EQ(ix.flush({{2, {doc(8, 2)}}, {3, {doc(9)}}}), 0);
    // Twelve bytes are enough for the head whatever the link is, since a 64-bit number takes at
    // most ten bytes at seven bits each.
    Bytes b = ix.record(2, 12);
    size_t at = 0;
    uint64_t h;
    ASSERT_TRUE(ci::readVInt64(b.data(), &at, b.size(), &h));
    // The link is the plain file offset of the older record, shifted by one. The low bit is 0
    // because the new record holds a single posting: an older record at 100 would give 200.
    EXPECT_EQ(h, first2 << 1);
    b = ix.record(3, 12);
    at = 0;
    ASSERT_TRUE(ci::readVInt64(b.data(), &at, b.size(), &h));
    EXPECT_EQ(h, first3 << 1);
    EXPECT_EQ(ix.read({2}).docs, (Docs{3, 8}));
}

TEST(PostingsFlush, ChangesWithinOneSet) {
    struct Case {
        const char *what;
        std::vector<TermPosting> postings;
        Bytes bytes;
    };
    const Case cases[] = {
        // A posting and its later removal cancel: an empty chunk record keeps the chain.
        {"cancelled out", {removed(5), doc(5)}, {0x01, 0x00}},
        // A removal of an older document (at or below the start id) stays as a typed part.
        {"older removal kept",
         {doc(9), removed(3)},
         {0x01, 0x06, 0x09, 0x00, 0x03, 0x03, 0x02, 0x00}},
        // Changes of documents new in this set (above the start id) are already in its postings.
        {"new document's addition dropped",
         {doc(9), added(8), doc(8)},
         {0x01, 0x03, 0x08, 0x0a, 0x03}},
    };
    for (const Case &c : cases) {
        Index ix(4);
        // Start id 5 separates the cases. Document 3 lies below it, so its removal must reach
        // older records and is written; document 8 lies above it, so its addition repeats what the
        // set's own posting says.
        ASSERT_EQ(ix.flush({{3, c.postings}}, 5), 0) << c.what;
        EXPECT_EQ(ix.record(3, c.bytes.size()), c.bytes) << c.what;
    }
}

TEST(PostingsFlush, OnePulsePerWindowTouched) {
    Index ix(400);
    std::map<TermId, std::vector<TermPosting>> flush;
    for (TermId t = 2; t < 400; ++t)
        for (uint32_t k = 0; k < 20; ++k) flush[t].push_back(doc(60000 - k * 130 - t));
    ASSERT_EQ(ix.flush(flush), 0);
    // Makes sure that the file has grown at least twice from its first 4096 bytes, otherwise the
    // pulse count below would say little.
    ASSERT_GE(ix.pd.payloadSize, 16384u);
    std::vector<PayloadPulseEntry> pulses;
    ASSERT_EQ(PayloadListPulses(&ix.pd, &pulses), 0);
    uint32_t windows = 0;
    // Windows end where the file size doubles, so the count is one for 4096 and one more for each
    // doubling: a payload of 16384 bytes has three.
    for (uint64_t s = 4096; s <= ix.pd.payloadSize; s *= 2) ++windows;
    EXPECT_EQ(pulses.size(), windows);
    // The lowest term of the flush closes the newest pulse: its base term id, written with 0.
    EXPECT_EQ(pulses.front().baseTermId, 2u);
    // Term 2 comes last in the descending order, and the byte directly before its record is the
    // base term id of the pulse it closes.
    EXPECT_EQ(ix.dir.read("indexPostings", off_t(ix.offset(2)) - 1, 1), Bytes{0x00});
    std::vector<TermId> all;
    for (TermId t = 2; t < 400; ++t) all.push_back(t);
    EXPECT_FALSE(ix.read(all).failed);
}

TEST(PostingsFlush, GrowthFailureLeavesTheTableAsItWas) {
    Index ix(400);
    std::map<TermId, std::vector<TermPosting>> flush;
    for (TermId t = 2; t < 400; ++t)
        for (uint32_t k = 0; k < 20; ++k) flush[t].push_back(doc(60000 - k * 130 - t));
    kitest::LogCapture quiet(LOG_CI, kKILogError);
    int rc;
    {
        // The limit lies between the first size, 4096, and the next, 8192, so the first growth
        // fails partway through the flush. The inner scope lifts it again before the checks run.
        kitest::FileSizeLimit limit(6000);
        rc = ix.flush(flush);
    }
    EXPECT_NE(rc, 0);
    // Terms whose records fitted into the first window must not show up either: an offset left
    // behind would lead readers into a flush that was not completed.
    for (TermId t = 2; t < 400; ++t) ASSERT_EQ(ix.offset(t), 0u) << t;
}

TEST(PostingsFlush, EmptyFlushWritesNothing) {
    Index ix(4);
    const uint64_t index = ix.pd.payloadIndex;
    // With no terms the array's data pointer may be null, so the writer has to accept a count of 0
    // without touching it. The write position staying put shows that not even an empty pulse was
    // added.
    ASSERT_EQ(ix.flush({}), 0);
    EXPECT_EQ(ix.pd.payloadIndex, index);
}

// ---- Typed changes across flushes ----

TEST(PayloadIterate, TypedChangesAcrossFlushes) {
    struct Case {
        const char *what;
        std::vector<std::vector<TermPosting>> flushes;  // oldest first, one term
        Docs want;
    };
    // Reading goes from the newest record to the oldest, so a change is met before the posting it
    // applies to and waits for it. With 7 posted twice and removed once, the removal uses up the
    // newer posting and the older one keeps 7 in the result.
    const Case cases[] = {
        {"a removal cancels the older posting", {{doc(7), doc(3)}, {removed(7)}}, {3}},
        {"a removal cancels once", {{doc(7)}, {doc(7)}, {removed(7)}}, {7}},
        {"an addition confirmed by an older posting", {{doc(7)}, {added(7)}}, {7}},
        {"an unconfirmed addition is squashed in", {{doc(3)}, {added(9)}}, {3, 9}},
        {"removal and posting in one flush cancel", {{doc(3)}, {removed(5), doc(5)}}, {3}},
        {"a removal inside a chunk record",
         {{doc(7), doc(2)}, {removed(7), removed(2), doc(11)}},
         {11}},
    };
    for (const Case &c : cases) {
        Index ix(4);
        // Start id 100 is above every document in the table, so the writer takes them all as older
        // ones and keeps their typed changes for the reader.
        for (const auto &f : c.flushes) ASSERT_EQ(ix.flush({{2, f}}, 100), 0) << c.what;
        Index::Read r = ix.read({2});
        EXPECT_FALSE(r.failed) << c.what;
        EXPECT_EQ(r.docs, c.want) << c.what;
    }
}

TEST(PayloadIterate, SquashedAdditionIsLogged) {
    Index ix(4);
    ASSERT_EQ(ix.flush({{2, {doc(3)}}}), 0);
    ASSERT_EQ(ix.flush({{2, {added(9)}}}), 0);
    kitest::LogCapture log(LOG_CI, kKILogInfo);
    // The chain ends at document 3 without a posting of 9, so the waiting addition is put into the
    // result at the end, and that is the moment it is logged.
    EXPECT_EQ(ix.read({2}).docs, (Docs{3, 9}));
    EXPECT_TRUE(log.contains("Squashed update 9"));
}

TEST(PayloadIterate, TermsSharingAStartOffsetAreReadOnce) {
    Index ix(4);
    ASSERT_EQ(ix.flush({{2, {doc(3), doc(1)}}}), 0);
    // Asking for term 2 twice queues the same offset twice, just as two terms that point at one
    // record would.
    EXPECT_EQ(ix.read({2, 2}).docs, (Docs{1, 3}));
}

TEST(PayloadIterate, FlaggedOnlyDocuments) {
    Index ix(4);
    ASSERT_EQ(ix.flush({{2, {doc(5), doc(4)}}, {3, {doc(4)}}}), 0);
    // Term 2 is the flagged one. Its documents 5 and 4 are candidates for the flagged-only set
    // until a plain chain brings one of them too.
    Index::Read r = ix.read({2, 3}, false, {2});
    EXPECT_EQ(r.docs, (Docs{4, 5}));
    EXPECT_EQ(r.flaggedOnly, (Docs{5}));  // 4 also came through the unflagged term 3
}

// Filler flushes fill the first window so that the term's newer records land in the second.
TEST(PayloadIterate, ChainOverTwoWindows) {
    Index ix(200);
    ASSERT_EQ(ix.flush({{2, {doc(3)}}}), 0);
    const uint64_t older = ix.offset(2);
    uint32_t round = 0;
    // Runs until the file leaves its first size. The round number is part of the document ids, so
    // each round gives every filler term a new document.
    while (ix.pd.payloadSize == 4096) {
        std::map<TermId, std::vector<TermPosting>> filler;
        for (TermId t = 10; t < 190; ++t) filler[t] = {doc(t * 100 + round)};
        ASSERT_EQ(ix.flush(filler), 0);
        ++round;
    }
    ASSERT_EQ(ix.flush({{2, {doc(40)}}}), 0);
    ASSERT_EQ(ix.flush({{2, {doc(41)}}}), 0);
    EXPECT_LT(older, 4096u);
    // Together with the check before it, this proves that the chain of term 2 really crosses the
    // window boundary; without it the read below could pass inside one window.
    EXPECT_GE(ix.offset(2), 4096u);
    Index::Read r = ix.read({2});
    EXPECT_FALSE(r.failed);
    EXPECT_EQ(r.docs, (Docs{3, 40, 41}));
    Docs fillers;
    // Term 11 received 11 * 100 + k in round k, one document per round, so its chain has a record
    // for each round.
    for (uint32_t k = 0; k < round; ++k) fillers.insert(1100 + k);
    r = ix.read({2, 11});
    EXPECT_FALSE(r.failed);
    fillers.insert({3, 40, 41});
    EXPECT_EQ(r.docs, fillers);
}

TEST(PayloadIterate, ManyTermsOverManyWindowsMatchAModel) {
    Index ix(600);
    // The fixed seed gives the same sequence in each run, so a failure can be repeated.
    std::mt19937 rng(29);
    std::map<TermId, Docs> model;
    for (int f = 0; f < 12; ++f) {
        std::map<TermId, std::vector<TermPosting>> flush;
        for (int k = 0; k < 150; ++k) {
            const TermId t = 1 + rng() % 599;
            std::set<uint32_t> ids;
            for (int j = 0, n = 1 + int(rng() % 6); j < n; ++j) ids.insert(1 + rng() % 5000);
            auto &v = flush[t];
            // A flush takes one list per term. A term drawn again in the same flush is skipped
            // before the model is touched, so model and file stay equal.
            if (!v.empty()) continue;
            // The set has removed duplicates and is sorted upwards; walking it backwards gives the
            // strictly descending ids a list needs.
            for (auto i = ids.rbegin(); i != ids.rend(); ++i) {
                v.push_back(doc(*i, 1 + rng() % 3));
                model[t].insert(*i);
            }
        }
        ASSERT_EQ(ix.flush(flush), 0);
    }
    ASSERT_GE(ix.pd.payloadSize, 16384u);
    std::vector<TermId> terms;
    Docs want;
    for (auto &[t, d] : model) {
        // Reading only every third term means that records of the others lie in between, and a
        // slip from one chain into another would show as extra documents.
        if (t % 3) continue;
        terms.push_back(t);
        want.insert(d.begin(), d.end());
    }
    Index::Read r = ix.read(terms);
    EXPECT_FALSE(r.failed);
    EXPECT_EQ(r.docs, want);
}

TEST(PayloadIterate, UpdateSetPostingsJoinTheFileOnes) {
    Index ix(4);
    ASSERT_EQ(ix.flush({{2, {doc(7), doc(3)}}}), 0);
    OQueue_offset_t q;
    oqinit_offset_t(&q, 1);
    oqpush_offset_t(&q, ix.offset(2));
    PayloadIterator it;
    ASSERT_TRUE(PayloadIteratorInitWithOQueue(&it, &q, kMaxDoc, 0, false));
    const TermPosting memory[] = {doc(12), removed(7)};
    // The in-memory postings are newer than the file's, so they go in before the first step. The
    // removal of 7 then waits for the file's posting and cancels it, which leaves 3 from the file
    // and 12 from memory.
    PayloadIterate_UpdateSet(&it, memory, 2, false);
    ItemIteratorRef item = &it.item;
    BulkPayloadIteratorRef bulk = BulkPayloadIterator_Create(1, &item, &ix.pd, kMaxDoc);
    uint32_t low, high;
    while (BulkPayloadIterator_Step(bulk, &low, &high)) {
    }
    EXPECT_EQ(Index::members(it.item.result), (Docs{3, 12}));
    BulkPayloadIterator_Dispose(bulk);
    PayloadIteratorDestroy(&it);
}

TEST(BulkPayloadIterator, GroupsReadTogetherMatchGroupsReadAlone) {
    Index ix(64);
    std::mt19937 rng(17);
    for (int f = 0; f < 10; ++f) {
        std::map<TermId, std::vector<TermPosting>> flush;
        // Each flush keeps to its own hundred: ids run from 100 * f + 1 to 100 * f + 64. The first
        // of them is shared by all terms written in that flush, so groups overlap in documents
        // though not in terms.
        for (TermId t = 1; t < 64; ++t)
            if (rng() % 3 == 0) flush[t] = {doc(100 * f + t + 1), doc(100 * f + 1)};
        ASSERT_EQ(ix.flush(flush), 0);
    }
    std::vector<std::vector<TermId>> groups = {{1, 5, 9}, {2, 3}, {40, 41, 42, 63}};
    std::vector<Index::Read> together = ix.read_groups(groups);
    for (size_t g = 0; g < groups.size(); ++g) {
        EXPECT_FALSE(together[g].failed);
        // The groups share one buffer and one pass over the windows, so each result is compared
        // with a pass that the group had to itself.
        EXPECT_EQ(together[g].docs, ix.read(groups[g]).docs) << g;
    }
}

TEST(PayloadIterate, PositionsVariantKeepsEachTermsDocuments) {
    Index ix(8);
    ASSERT_EQ(ix.flush({{2, {doc(9), doc(4)}}, {3, {doc(7)}}}), 0);
    ASSERT_EQ(ix.flush({{2, {doc(12)}}, {3, {doc(20), doc(8)}}}), 0);
    OQueue_PositionOffset_t q;
    oqinit_PositionOffset_t(&q, 2);
    CIIndexSetRef s2 = CIIndexSetCreateWithRange(nullptr, 0, kMaxDoc, kCIIndexSetKindArray);
    CIIndexSetRef s3 = CIIndexSetCreateWithRange(nullptr, 0, kMaxDoc, kCIIndexSetKindArray);
    // Each set is retained once more than the test itself releases: that reference goes along with
    // the queue entry, and the test's own keeps the set valid until the end.
    TSRetain(s2);
    TSRetain(s3);
    oqpush_PositionOffset_t(&q, {ix.offset(2), s2});
    oqpush_PositionOffset_t(&q, {ix.offset(3), s3});
    PayloadIterator__Positions it;
    ASSERT_TRUE(PayloadIteratorInitWithOQueue__Positions(&it, &q, kMaxDoc, 0, false));
    ItemIteratorRef item = &it.item;
    BulkPayloadIteratorRef bulk = BulkPayloadIterator_Create(1, &item, &ix.pd, kMaxDoc);
    uint32_t low, high;
    while (BulkPayloadIterator_Step(bulk, &low, &high)) {
    }
    EXPECT_FALSE(it.item.failed);
    EXPECT_EQ(Index::members(it.item.result), (Docs{4, 7, 8, 9, 12, 20}));
    // Per-term sets are checked as well as the joint result, since documents credited to the wrong
    // term would leave the joint result unchanged.
    EXPECT_EQ(Index::members(s2), (Docs{4, 9, 12}));
    EXPECT_EQ(Index::members(s3), (Docs{7, 8, 20}));
    BulkPayloadIterator_Dispose(bulk);
    PayloadIteratorDestroy__Positions(&it);
    TSRelease(s2);
    TSRelease(s3);
}

TEST(BulkPayloadIterator, IteratorsWithoutRecordsTakeNoPart) {
    Index ix(4);
    OQueue_offset_t q;
    oqinit_offset_t(&q, 1);
    PayloadIterator it;
    ASSERT_TRUE(PayloadIteratorInitWithOQueue(&it, &q, kMaxDoc, 0, false));
    ItemIteratorRef item = &it.item;
    // 77 differs from both the starting 0 and the usual bound, so finding it in low and high shows
    // that the step sets them even when it returns false.
    BulkPayloadIteratorRef bulk = BulkPayloadIterator_Create(1, &item, &ix.pd, 77);
    uint32_t low = 0, high = 0;
    EXPECT_FALSE(BulkPayloadIterator_Step(bulk, &low, &high));
    EXPECT_EQ(low, 77u);
    EXPECT_EQ(high, 77u);
    BulkPayloadIterator_Dispose(bulk);
    PayloadIteratorDestroy(&it);
}

TEST(BulkPayloadIterator, StepsEndAtPulses) {
    Index ix(8);
    ASSERT_EQ(ix.flush({{2, {doc(3)}}, {3, {doc(30)}}}), 0);
    ASSERT_EQ(ix.flush({{2, {doc(5)}}, {3, {doc(50)}}}), 0);
    ASSERT_EQ(ix.flush({{2, {doc(9)}}, {3, {doc(90)}}}), 0);
    OQueue_offset_t q;
    oqinit_offset_t(&q, 2);
    oqpush_offset_t(&q, ix.offset(2));
    oqpush_offset_t(&q, ix.offset(3));
    PayloadIterator it;
    ASSERT_TRUE(PayloadIteratorInitWithOQueue(&it, &q, kMaxDoc, 0, false));
    ItemIteratorRef item = &it.item;
    BulkPayloadIteratorRef bulk = BulkPayloadIterator_Create(1, &item, &ix.pd, kMaxDoc);
    uint32_t low, high;
    // Starts at 1 to include the last call, which returns false: three flushes give two calls that
    // return true and the final one.
    int steps = 1;
    while (BulkPayloadIterator_Step(bulk, &low, &high)) ++steps;
    EXPECT_EQ(steps, 3);  // one per flush
    EXPECT_EQ(Index::members(it.item.result), (Docs{3, 5, 9, 30, 50, 90}));
    BulkPayloadIterator_Dispose(bulk);
    PayloadIteratorDestroy(&it);
}

// ---- Damage ----

TEST(PayloadIterate, LinkedRecordInACompactIndexIsDetected) {
    Index ix(4);
    ASSERT_EQ(ix.flush({{2, {doc(3)}}}), 0);
    ASSERT_EQ(ix.flush({{2, {doc(4)}}}), 0);
    kitest::LogCapture log(LOG_CI, kKILogError);
    // The second flush gave the term a record with a link to the first. A compact index has one
    // record per term with link 0, so reading this one as compact must end in an error and not
    // follow the link.
    Index::Read r = ix.read({2}, true);
    EXPECT_TRUE(r.failed);
    EXPECT_TRUE(log.contains("nxtLink==0 || iter->compact == 0"));
}

TEST(PayloadIterate, StartOffsetsOutsideTheFileFail) {
    Index ix(4);
    ASSERT_EQ(ix.flush({{2, {doc(3)}}}), 0);
    // Term 3 has no record, so its entry can be pointed far past the end of the file. Term 2 is
    // intact, yet one bad start offset is enough to fail the iterator they share.
    ASSERT_TRUE(termIdStoreSetOffset(&ix.pd.termIds, 3, 1ull << 40));
    kitest::LogCapture quiet(LOG_CI, kKILogError);
    EXPECT_TRUE(ix.read({2, 3}).failed);
}

// Random byte flips over a real payload: every read ends, with or without an error, and any
// documents it reports lie inside the result window.
TEST(PayloadIterate, RandomFlipsGiveErrorsNeverACrash) {
    Index ix(300);
    std::mt19937 rng(7);
    for (int f = 0; f < 8; ++f) {
        std::map<TermId, std::vector<TermPosting>> flush;
        for (int k = 0; k < 120; ++k) {
            const TermId t = 1 + rng() % 299;
            if (flush.count(t)) continue;
            std::vector<TermPosting> v;
            uint32_t d = 3000 + rng() % 100;
            for (int j = 0, n = 1 + int(rng() % 8); j < n && d > 1; ++j) {
                // The third posting of a list is a removal, so the damage also falls on typed
                // parts and not only on plain ids.
                v.push_back(j == 2 ? removed(d) : doc(d, 1 + rng() % 4));
                d -= 1 + rng() % 40;
            }
            flush[t] = v;
        }
        ASSERT_EQ(ix.flush(flush), 0);
    }
    const Bytes clean = ix.dir.read("indexPostings");
    std::vector<TermId> all;
    for (TermId t = 1; t < 300; ++t)
        if (ix.offset(t)) all.push_back(t);
    kitest::LogCapture quiet(LOG_CI, kKILogError);
    int failures = 0;
    for (int round = 0; round < 300; ++round) {
        Bytes b = clean;
        // The first four bytes are spared. The value XORed in is at least 1, so each flip changes
        // its byte, though two flips may meet on the same one.
        for (int k = 0, n = 1 + int(rng() % 8); k < n; ++k)
            b[4 + rng() % (b.size() - 4)] ^= uint8_t(1 + rng() % 255);
        // The payload stays open through all rounds, so the test relies on this write reaching the
        // very file the payload reads. Each round starts from the intact copy, so damage does not
        // pile up.
        ASSERT_TRUE(ix.dir.write("indexPostings", b));
        Index::Read r = ix.read(all);
        failures += r.failed;
        for (uint32_t d : r.docs) ASSERT_LE(d, kMaxDoc);
        // Several iterators share the buffer and the pulse marks: one failing must not stop
        // the others.
        std::vector<std::vector<TermId>> groups(3);
        for (size_t i = 0; i < all.size(); ++i) groups[i % 3].push_back(all[i]);
        (void)ix.read_groups(groups);
    }
    // Not every round has to fail, as a flip can hit unused bytes or merely turn one id into
    // another. No failure at all would mean that damage goes unnoticed.
    EXPECT_GT(failures, 0);
    ASSERT_TRUE(ix.dir.write("indexPostings", clean));
    // With the bytes restored, the same open payload must read well again: failed reads may leave
    // nothing behind in its shared state.
    EXPECT_FALSE(ix.read(all).failed);
}

// ---- Flushing a term update set ----

// Term ids for the terms of update sets, stable across flushes.
struct TermIds {
    std::map<std::string, TermId> ids;
    // Ids start at 1 and are given out without gaps, so next is also the number of table slots an
    // index needs.
    TermId next = 1;
    // Every term of s with its id, for the flush.
    std::vector<UpdateSetTerm> of(const pt::Set &s) {
        std::vector<UpdateSetTerm> out;
        for (const std::string &term : s.terms()) {
            // A term seen before keeps its id. Otherwise a later flush would link its records to
            // the chain of some other term.
            auto [it, fresh] = ids.emplace(term, next);
            if (fresh) ++next;
            out.push_back({TermUpdateOf(s.find(term)), it->second});
        }
        return out;
    }
};

int invert(pt::Set &s, pt::Tokenizer &t, uint32_t docId, const std::string &text) {
    // The text goes in under field 5, so the tests look its terms up with the bytes 1, 5 in front
    // of the word.
    const pt::Obj value = pt::fields({{5, pt::str(text)}});
    return TermUpdateSetAddDocumentInfo(s.s, t.t, docId, 0, value.get(), nullptr, nullptr, 0, 3);
}

TEST(PostingsFlush, UpdateSetsFlushedAndReadBack) {
    Index ix(256);
    TermIds ids;
    pt::Tokenizer t;
    const auto field = [](const std::string &word) { return pt::bytes({1, 5}) + word; };
    {
        pt::Set s(0, 0, 0);
        ASSERT_EQ(invert(s, t, 1, "alpha beta"), 0);
        ASSERT_EQ(invert(s, t, 2, "alpha beta gamma"), 0);
        ASSERT_EQ(invert(s, t, 3, "beta beta"), 0);
        std::vector<UpdateSetTerm> terms = ids.of(s);
        // The index has 256 slots, so the ids must be checked before the flush uses them.
        ASSERT_LT(ids.next, 256u);
        ASSERT_EQ(compressUpdateSetPostings(&ix.pd, s.s, true, terms.data(), uint32_t(terms.size()),
                                            nullptr, nullptr),
                  0);
    }
    // The next set: a new document, and document 2 loses beta and gains delta.
    {
        // The third argument is the start id: documents up to 3 are older than this set. Changes
        // to document 2 therefore stay typed, and its removal from beta can reach the posting
        // written by the first flush.
        pt::Set s(0, 0, 3);
        ASSERT_EQ(invert(s, t, 4, "alpha"), 0);
        const pt::Obj added = pt::fields({{5, pt::str("delta")}});
        const pt::Obj removed = pt::fields({{5, pt::str("beta")}});
        (void)TermUpdateSetUpdateDocumentInfo(s.s, t.t, 2, added.as<TSDictionaryRef>(),
                                              removed.as<TSDictionaryRef>(), 3, nullptr, 0, nullptr,
                                              0);
        ASSERT_EQ(s.postings(field("beta")),
                  (std::vector<pt::Set::P>{{2, kUpdatePostingRemoved, true}}));
        std::vector<UpdateSetTerm> terms = ids.of(s);
        ASSERT_LT(ids.next, 256u);
        ASSERT_EQ(compressUpdateSetPostings(&ix.pd, s.s, true, terms.data(), uint32_t(terms.size()),
                                            nullptr, nullptr),
                  0);
    }
    const struct {
        std::string term;
        Docs docs;
    } cases[] = {
        {field("alpha"), {1, 2, 4}},
        {field("beta"), {1, 3}},
        {field("gamma"), {2}},
        {field("delta"), {2}},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(ids.ids.count(c.term)) << c.term;
        const Index::Read r = ix.read({ids.ids[c.term]});
        EXPECT_FALSE(r.failed) << c.term;
        EXPECT_EQ(r.docs, c.docs) << c.term;
    }
}

// A set with more postings than the flush hands on at once is written in pieces: the files hold
// the bytes one write of every list gives, and each term reads back its documents.
TEST(PostingsFlush, ALargeSetIsWrittenInPiecesAsInOneWrite) {
    constexpr uint32_t kDocs = 3000, kWords = 4000, kPerDoc = 60;
    pt::Tokenizer t;
    // Documents from 1001 on are new in the set; document 2 is older and changes.
    pt::Set s(0, 0, 1000);
    std::mt19937 random(49);
    std::map<std::string, Docs> expected;
    for (uint32_t d = 1001; d <= 1000 + kDocs; ++d) {
        std::string text;
        // Repeated words within a document are likely, but the model is a set and counts the
        // document once per word, as the index does.
        for (uint32_t k = 0; k < kPerDoc; ++k) {
            // Half the words are common to many documents, so that long lists cross pieces.
            const uint32_t w = k % 2 ? random() % 50 : random() % kWords;
            text += "w" + std::to_string(w) + " ";
            expected[pt::bytes({1, 5}) + "w" + std::to_string(w)].insert(d);
        }
        ASSERT_EQ(invert(s, t, d, text), 0);
    }
    const pt::Obj added = pt::fields({{5, pt::str("w7 extra")}});
    const pt::Obj removed = pt::fields({{5, pt::str("w8")}});
    (void)TermUpdateSetUpdateDocumentInfo(s.s, t.t, 2, added.as<TSDictionaryRef>(),
                                          removed.as<TSDictionaryRef>(), 3, nullptr, 0, nullptr, 0);
    TermIds ids;
    std::vector<UpdateSetTerm> terms = ids.of(s);
    // A set that was too small would go out in a single write, and comparing the two files would
    // then prove nothing about pieces.
    ASSERT_GT(s->postings.used, 3u * 65536);

    // The reference: every list at once, through the one-call writer.
    Index whole(ids.next), pieces(ids.next);
    // The one-call writer needs descending term ids, so a copy is sorted; the other writer gets
    // the terms in the order the set listed them.
    std::vector<UpdateSetTerm> sorted = terms;
    std::sort(sorted.begin(), sorted.end(),
              [](const UpdateSetTerm &a, const UpdateSetTerm &b) { return a.termId > b.termId; });
    std::vector<std::vector<TermPosting>> lists(sorted.size());
    std::vector<TermIdC> array;
    for (size_t i = 0; i < sorted.size(); ++i) {
        PostingBaseForEach(&s->postings, *sorted[i].head, [&](const TermUpdate &u) {
            TermPosting p;
            ASSERT_TRUE(termUpdateToPosting(u, &p));
            lists[i].push_back(p);
        });
        // The data pointer is taken only after the list is filled, because a list that still grew
        // could move its storage.
        array.push_back({sorted[i].termId, lists[i].data(), uint32_t(lists[i].size()), 0});
    }
    // Base, start id and flags come from the set itself, so both writers work from the same input
    // and a difference in bytes can only come from the writing.
    ASSERT_EQ(compressPostings(&whole.pd, s->nonUpdateDocIDBase, true, uint32_t(array.size()),
                               array.data(), s->startId, nullptr, nullptr, s->flags),
              0);
    ASSERT_EQ(compressUpdateSetPostings(&pieces.pd, s.s, true, terms.data(),
                                        uint32_t(terms.size()), nullptr, nullptr),
              0);
    for (const char *file : {"indexPostings", "indexTermIds"})
        EXPECT_TRUE(whole.dir.read(file) == pieces.dir.read(file)) << file;

    // Document 2 gains w7 and extra. Its removal from w8 meets no older posting in this new index,
    // so the expected documents of w8 stay as they are.
    expected[pt::bytes({1, 5}) + "w7"].insert(2);
    expected[pt::bytes({1, 5}) + "extra"].insert(2);
    // The sample takes words from the common fifty, whose lists are long, a rare one, the two
    // words that document 2 changes, and one that exists only through a change.
    for (const char *word : {"w0", "w1", "w7", "w8", "w49", "w3999", "extra"}) {
        const std::string term = pt::bytes({1, 5}) + word;
        ASSERT_TRUE(ids.ids.count(term)) << word;
        const Index::Read r = pieces.read({ids.ids[term]});
        EXPECT_FALSE(r.failed) << word;
        EXPECT_EQ(r.docs, expected[term]) << word;
    }
}

}  // namespace
