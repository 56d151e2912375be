// Dispatch of the content-index operations: version 63 reaches the legacy family with the
// arguments it takes, or gets the fixed answer of an operation it lacks; 95 and 96 never reach it.
#include <gtest/gtest.h>

#include <functional>

#include "RecordingLegacyFamily.h"
#include "contentindex/CIMetaInfo.h"
#include "contentindex/ContentIndex.h"
#include "contentindex/ContentIndexCommon.h"
#include "support/ScratchDir.h"
#include "support/TestLog.h"

namespace {

using legacyrec::calls;

// Arguments and answers are kept by the recorder as 64-bit words, so a pointer has to be widened
// the same way, through uintptr_t, before it can be compared with one of them.
uint64_t w(const void *p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }
// Document sets keep their owner as the current-format object, whatever its format.
ContentIndexPtr ci_owner(ContentIndexRef index) { return reinterpret_cast<ContentIndexPtr>(index); }

// A legacy object as the interface sees it: only the common head.
struct LegacyObject {
    // Value initialization clears the fields the constructor does not set, so a routine that reads
    // the head sees zeros there and not stack garbage.
    _ContentIndexHeader head{};
    LegacyObject() {
        head.magic = kContentIndexMagic;
        // The version is what sends an operation to the legacy family. The rest of the head only
        // makes the object look like an index that is open and has content.
        head.version = 63;
        head.valid = 1;
        head.base = 1000;
        head.payloadCount = 10;
    }
    // The reference points into this object and owns nothing, so the LegacyObject must outlive
    // every call and every document set made from it.
    ContentIndexRef ref() { return &head; }
};

// A current-format index of the given version in its own directory.
struct CurrentIndex {
    // Declared before the index on purpose: the destructor body frees the index first, and only
    // then are the members destroyed, so the directory outlives the index that was created in it.
    kitest::ScratchDir dir{"ci-dispatch"};
    ContentIndexPtr ci = nullptr;
    // The default base equals the one in LegacyObject, so the document ids in the table, such as
    // 1001, lie one above the base for both kinds of index.
    explicit CurrentIndex(int32_t version, uint64_t base = 1000) {
        int err = 0;
        ci = createIndex(dir.fd(), "0.", base, "dispatch", true, false, false, false, true, &err,
                         version);
        // A constructor cannot use the ASSERT macros, which return from the function, so a failed
        // creation is only reported here. Each test must check ci itself before it uses the index.
        EXPECT_NE(ci, nullptr) << err;
    }
    // Whoever closes the index by other means must set ci to nullptr first, or it would be
    // released a second time here.
    ~CurrentIndex() { freeIndex(ci); }
    // The cast holds only while the current object begins with the same fields as the common head.
    // HeadAccessorsReadTheCommonHead checks those field addresses.
    ContentIndexRef ref() { return reinterpret_cast<ContentIndexRef>(ci); }
};

// Nonzero, so that it stands apart from the 0 the recorder gives for a name without an answer, and
// small enough (90) to pass unchanged through even an 8-bit result type.
constexpr uint64_t kAnswer = 0x5A;
int dirtyCallback(void *) { return 0; }

// One row serves both table tests: on 63 it says which routine must be recorded and how, and on 95
// and 96 only its call is used, with the expectation that nothing is recorded.
struct Row {
    // Used only in the trace message, so a failure inside the loops names its row.
    const char *op;
    // Runs the operation and widens its result to a word. Operations without a result return 0. An
    // empty function marks the close row, which call_row handles itself.
    std::function<uint64_t(ContentIndexRef)> call;
    const char *legacy;  // routine reached on 63, NULL: none
    size_t legacyArgs;   // arguments it receives (the dropped ones are gone)
    uint64_t fixed;      // the answer on 63 when no routine is reached
    int indexAt = 0;     // the argument that carries the index, -1: an array of them
};

// Built once, on first use, and shared by the two table tests. Rows do not depend on each other or
// on their order, because the tests make a new index and reset the record for each one.
const std::vector<Row> &rows() {
    static const std::vector<Row> r = {
        {"_ContentIndexClose", nullptr, "__KTCIClose", 1, 0},
        {"ContentIndexChangePrefix",
         [](ContentIndexRef i) { return uint64_t(ContentIndexChangePrefix(i, "7.")); },
         "_KTCIChangePrefix", 2, 0},
        {"ContentIndexMakeInvalid",
         [](ContentIndexRef i) {
             // A void operation yields 0, which the legacy test takes as having no result to
             // compare.
             ContentIndexMakeInvalid(i);
             return uint64_t(0);
         },
         "_KTCIMakeInvalid", 1, 0},
        {"ContentIndexDisableUpdates",
         [](ContentIndexRef i) {
             ContentIndexDisableUpdates(i);
             return uint64_t(0);
         },
         "_KTCIDisableUpdates", 1, 0},
        {"ContentIndexClosing",
         [](ContentIndexRef i) {
             ContentIndexClosing(i);
             return uint64_t(0);
         },
         "_KTCIClosing", 1, 0},
        {"ContentIndexIsClosing",
         [](ContentIndexRef i) { return uint64_t(ContentIndexIsClosing(i)); }, "_KTCIIsClosing", 1,
         0},
        {"ContentIndexValidIndex",
         [](ContentIndexRef i) { return uint64_t(ContentIndexValidIndex(i)); }, "_KTCIValidIndex",
         1, 0},
        {"ContentIndexCalculateSize",
         [](ContentIndexRef i) { return ContentIndexCalculateSize(i, true); }, "_KTCICalculateSize",
         1, 0},
        {"ContentIndexShouldFlushCache",
         [](ContentIndexRef i) { return uint64_t(ContentIndexShouldFlushCache(i, true, 2)); },
         "_KTCIShouldFlushCache", 3, 0},
        {"ContentIndexFlushCache",
         [](ContentIndexRef i) {
             return uint64_t(ContentIndexFlushCache(i, false, nullptr, nullptr));
         },
         "_KTCIFlushCache", 4, 0},
        {"ContentIndexGetSplitState",
         [](ContentIndexRef i) { return uint64_t(ContentIndexGetSplitState(i)); },
         "_KTCIGetSplitState", 1, 0},
        {"ContentIndexSetHaveIssuedSplit",
         [](ContentIndexRef i) {
             ContentIndexSetHaveIssuedSplit(i);
             return uint64_t(0);
         },
         "_KTCISetHaveIssuedSplit", 1, 0},
        {"ContentIndexUpdateTimeStamp",
         [](ContentIndexRef i) {
             // Four arguments go in and two are expected on the legacy side: the index and 77.
             ContentIndexUpdateTimeStamp(i, 77, true, true);
             return uint64_t(0);
         },
         "_KTCIUpdateTimeStamp", 2, 0},
        {"ContentIndexContainsDocId",
         [](ContentIndexRef i) { return uint64_t(ContentIndexContainsDocId(i, 1001)); },
         "_KTCIContainsDocId", 2, 0},
        {"ContentIndexMaxDocId", [](ContentIndexRef i) { return ContentIndexMaxDocId(i); },
         "_KTCIMaxDocId", 1, 0},
        {"ContentIndexBaseDocId", [](ContentIndexRef i) { return ContentIndexBaseDocId(i); },
         "_KTCIBaseDocId", 1, 0},
        {"ContentIndexPayloadCount",
         [](ContentIndexRef i) { return uint64_t(ContentIndexPayloadCount(i)); },
         "_KTCIPayloadCount", 1, 0},
        {"ContentIndexDeleteCount",
         [](ContentIndexRef i) { return uint64_t(ContentIndexDeleteCount(i)); }, "_KTCIDeleteCount",
         1, 0},
        {"ContentIndexGetOidArray", [](ContentIndexRef i) { return w(ContentIndexGetOidArray(i)); },
         "_KTCIGetOidArray", 1, 0},
        {"ContentIndexGetGroupsData",
         [](ContentIndexRef i) { return w(ContentIndexGetGroupsData(i)); }, "_KTCIGetGroupsData", 1,
         0},
        {"ContentIndexGetOidLock", [](ContentIndexRef i) { return w(ContentIndexGetOidLock(i)); },
         "_KTCIGetOidLock", 1, 0},
        {"ContentIndexGetPostingData",
         [](ContentIndexRef i) { return w(ContentIndexGetPostingData(i)); }, "_KTCIGetPostingData",
         1, 0},
        {"ContentIndexGetPositionData",
         [](ContentIndexRef i) { return w(ContentIndexGetPositionData(i)); },
         "_KTCIGetPositionData", 1, 0},
        {"ContentIndexGetTimeStamp",
         [](ContentIndexRef i) { return uint64_t(ContentIndexGetTimeStamp(i)); },
         "_KTCIGetTimeStamp", 1, 0},
        {"ContentIndexMergeCount",
         [](ContentIndexRef i) { return uint64_t(ContentIndexMergeCount(i)); }, "_KTCIMergeCount",
         1, 0},
        {"ContentIndexCompacted",
         [](ContentIndexRef i) { return uint64_t(ContentIndexCompacted(i)); }, "_KTCICompacted", 1,
         0},
        {"ContentIndexGetId", [](ContentIndexRef i) { return uint64_t(ContentIndexGetId(i)); },
         "_KTCIGetId", 1, 0},
        {"ContentIndexGetTransactionId",
         [](ContentIndexRef i) { return uint64_t(ContentIndexGetTransactionId(i)); },
         "_KTCIGetTransactionId", 1, 0},
        {"ContentIndexVersion", [](ContentIndexRef i) { return uint64_t(ContentIndexVersion(i)); },
         "_KTCIVersion", 1, 0},
        {"ContentIndexFlags", [](ContentIndexRef i) { return uint64_t(ContentIndexFlags(i)); },
         "_KTCIFlags", 1, 0},
        {"ContentIndexHighestMerged",
         [](ContentIndexRef i) { return uint64_t(ContentIndexHighestMerged(i)); },
         "_KTCIHighestMerged", 1, 0},
        {"ContentIndexSetEmergency",
         [](ContentIndexRef i) {
             ContentIndexSetEmergency(i, 3);
             return uint64_t(0);
         },
         "_KTCISetEmergency", 2, 0},
        {"ContentIndexGetEmergency",
         [](ContentIndexRef i) { return uint64_t(ContentIndexGetEmergency(i)); },
         "_KTCIGetEmergency", 1, 0},
        {"ContentIndexWritable",
         [](ContentIndexRef i) { return uint64_t(ContentIndexWritable(i)); }, "_KTCIWritable", 1,
         0},
        {"ContentIndexReadOnly",
         [](ContentIndexRef i) { return uint64_t(ContentIndexReadOnly(i)); }, "_KTCIReadOnly", 1,
         0},
        {"ContentIndexKeepFullProperties",
         [](ContentIndexRef i) { return uint64_t(ContentIndexKeepFullProperties(i)); },
         "_KTCIKeepFullProperties", 1, 0},
        {"ContentIndexGetSetLock", [](ContentIndexRef i) { return w(ContentIndexGetSetLock(i)); },
         "_KTCIGetSetLock", 1, 0},
        {"ContentIndexGetPositionsLock",
         [](ContentIndexRef i) { return w(ContentIndexGetPositionsLock(i)); },
         "_KTCIGetPositionsLock", 1, 0},
        {"ContentIndexPositionSafePoint",
         [](ContentIndexRef i) { return ContentIndexPositionSafePoint(i); },
         "_KTCIPositionSafePoint", 1, 0},
        {"ContentIndexDeleteIndex",
         [](ContentIndexRef i) {
             ContentIndexDeleteIndex(i, false);
             return uint64_t(0);
         },
         "_KTCIDeleteIndex", 2, 0},
        {"CIPreHeatIndex",
         [](ContentIndexRef i) {
             CIPreHeatIndex(i, true);
             return uint64_t(0);
         },
         "_KTCIPreHeatIndex", 2, 0},
        {"ContentIndexDelete",
         [](ContentIndexRef i) {
             ContentIndexDelete(i, 1001, 77);
             return uint64_t(0);
         },
         "_KTCIDelete", 3, 0},
        {"ContentIndexRevertAddForSource",
         [](ContentIndexRef i) {
             ContentIndexRevertAddForSource(i, 2);
             return uint64_t(0);
         },
         "_KTCIRevertAddForSource", 2, 0},
        {"ContentIndexGetOIDForDocId",
         [](ContentIndexRef i) { return ContentIndexGetOIDForDocId(i, 1001); },
         "_KTCIGetOIDForDocId", 2, 0},
        {"ContentIndexDocIdForOID",
         [](ContentIndexRef i) { return ContentIndexDocIdForOID(i, 77); }, "_KTCIDocIdForOID", 2,
         0},
        {"ContentIndexAppendOids",
         [](ContentIndexRef i) {
             // The recorder stores addresses and writes nothing through them, so on 63 the buffer
             // stays uninitialized. That is harmless because only the returned value is used.
             uint64_t buffer[4];
             int64_t cursor = 0;
             return uint64_t(ContentIndexAppendOids(i, buffer, 4, &cursor, 0, false));
         },
         "_KTCIAppendOids", 6, 0},
        {"ContentIndexUpdateContent",
         [](ContentIndexRef i) {
             // Sixteen arguments go in and fourteen are expected to arrive, so this row notices
             // both a forgotten drop and one too many.
             const uint64_t path[] = {2};
             uint64_t doc = 0;
             return uint64_t(ContentIndexUpdateContent(i, 1, path, 0, nullptr, 77, 3, nullptr,
                                                       nullptr, nullptr, 0, &doc, 1, true, nullptr,
                                                       nullptr));
         },
         "_KTCIUpdateContent", 14, 0},
        {"ContentIndexSyncIndex",
         [](ContentIndexRef i) {
             // Here the index is the second argument, hence the 1 at the end of the row. The six
             // arguments all arrive.
             return uint64_t(
                 ContentIndexSyncIndex(nullptr, i, false, kContentIndexSyncForced, nullptr, {}));
         },
         "_KTCISyncIndex", 6, 0, 1},
        {"ContentIndexMergingPossible",
         [](ContentIndexRef i) {
             // The routine receives the address of this local array, which is gone once the lambda
             // returns. The row therefore has -1 and the test does not compare that argument.
             ContentIndexRef pair[] = {i, i};
             bool squeezed = false;
             return uint64_t(ContentIndexMergingPossible(pair, 2, &squeezed));
         },
         "_KTCIMergingPossible", 3, 0, -1},
        {"ContentIndexQueryNodeForString",
         [](ContentIndexRef i) {
             // Eight arguments go in and seven are expected; QueryRowsDropWhatTheLegacyFamilyLacks
             // shows which one is dropped.
             ContentIndexQueryNodeRef node =
                 ContentIndexQueryNodeForString(i, TSSTR("word"), 0, 0, nullptr, 0, nullptr, true);
             // The word is taken before the node is disposed, so the pointer is not used after its
             // release.
             const uint64_t r = w(node);
             // On 63 the node is just kAnswer cast to a pointer and there is no object behind it,
             // so it must not be disposed. A node from a current index is real and would leak
             // without this.
             if (!ci_is_legacy(i)) ContentIndexQueryNodeDispose(node);
             return r;
         },
         "_KTCIQueryNodeForString", 7, 0},
        {"ContentIndexQueryNodeForRange",
         [](ContentIndexRef i) {
             ContentIndexQueryNodeRef node =
                 ContentIndexQueryNodeForRange(i, nullptr, nullptr, 3, true, false);
             const uint64_t r = w(node);
             // As with the string node, the legacy result is a bare number in a pointer and only a
             // current node may be disposed.
             if (!ci_is_legacy(i)) ContentIndexQueryNodeDispose(node);
             return r;
         },
         "_KTCIQueryNodeForRange", 6, 0},
        {"ContentIndexMatchQueryNodesLazy",
         [](ContentIndexRef i) {
             // The node count passed below is 0, so this slot is there only to give the call a
             // valid address.
             ContentIndexDocSetRef sets[1] = {nullptr};
             ContentIndexDocSetContextRef ctx =
                 ContentIndexMatchQueryNodesLazy(i, nullptr, 0, nullptr, sets, nullptr);
             // On 63 the context is the recorded answer and not an object, so it is turned into a
             // word and must not be released.
             const uint64_t r = w(ctx);
             // The current format answers an empty node array with a context of no sets.
             if (ctx && !ci_is_legacy(i)) ContentIndexDocSetContextRelease(ctx);
             return r;
         },
         "_KTCIMatchQueryNodesLazy", 6, 0},
        {"ContentIndexMatchesNodeByDocId",
         [](ContentIndexRef i) {
             return uint64_t(ContentIndexMatchesNodeByDocId(i, nullptr, 1001));
         },
         "_KTCIMatchesNodeByDocId", 3, 0},
        {"ContentIndexContainsContentByDocId",
         [](ContentIndexRef i) {
             return uint64_t(ContentIndexContainsContentByDocId(i, 1001, "word", 0, nullptr, true));
         },
         "_KTCIContainsContentByDocId", 5, 0},
        {"ContentIndexFindBulk",
         [](ContentIndexRef i) {
             // Ten arguments go in and nine are expected. The one after the index is dropped, so
             // the count moves to position 1.
             ContentIndexFindBulk(i, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr);
             return uint64_t(0);
         },
         "_KTCIFindBulk", 9, 0},
        {"ContentIndexDocSetIteratorProcessPositionsUpdates",
         [](ContentIndexRef i) {
             // This operation takes a document set and no index, so the format has to come from
             // the set's owner. The first recorded argument is the set, hence -1 in the row. As
             // the test wants exactly one call, creating and disposing a set with a legacy owner
             // must not reach the legacy family either.
             ContentIndexDocSetRef set = ContentIndexDocSetCreateAll(ci_owner(i));
             ContentIndexDocSetIteratorProcessPositionsUpdates(set, 1, 9, 10, true);
             ContentIndexDocSetDispose(set);
             return uint64_t(0);
         },
         "_KTCIDocSetIteratorProcessPositionsUpdates", 4, 0, -1},
        {"ContentIndexIterateTermsForIndexes",
         [](ContentIndexRef i) {
             // Both entries are the same index, so the row does not depend on which entry decides;
             // the mixed runs are tested separately below.
             ContentIndexRef run[] = {i, i};
             return uint64_t(ContentIndexIterateTermsForIndexes(2, run, nullptr, nullptr, nullptr));
         },
         "ktci_iterateTermsForIndexes", 5, 0, -1},
        // Operations the legacy format does not have: fixed answers, nothing reached.
        {"ContentIndexMatchLocalizedFields",
         [](ContentIndexRef i) {
             // The localized node has the current form whatever the index: only the string
             // node's match flags are read.
             const uint64_t dir[] = {2};
             ContentIndexQueryNodeRef stringNode =
                 ContentIndexQueryNodeForOidPath(nullptr, dir, 1, true);
             const uint32_t ids[] = {5};
             const int32_t numbers[] = {2};
             // The two arrays run in parallel and the last argument is their common length, here
             // one pair: id 5 with number 2.
             ContentIndexQueryNodeRef node =
                 ContentIndexQueryNodeForLocalizedFields(stringNode, ids, numbers, 1);
             EXPECT_NE(node, nullptr);
             // Starts at 7 so that the 0 expected below proves the operation wrote the count, even
             // where it finds nothing.
             uint32_t count = 7;
             uint32_t *found = ContentIndexMatchLocalizedFields(i, node, nullptr, &count);
             EXPECT_EQ(count, 0u);
             // Both nodes are disposed separately, the localized one first because it was built
             // from the string node.
             ContentIndexQueryNodeDispose(node);
             ContentIndexQueryNodeDispose(stringNode);
             // On 63 this must be a null pointer, which gives the fixed answer 0.
             return w(found);
         },
         nullptr, 0, 0},
        {"ContentIndexGetShutdownState",
         [](ContentIndexRef i) { return uint64_t(ContentIndexGetShutdownState(i)); }, nullptr, 0,
         0},
        {"ContentIndexDeleteDuplicates",
         [](ContentIndexRef i) { return uint64_t(ContentIndexDeleteDuplicates(i, nullptr)); },
         nullptr, 0, 0},
        {"ContentIndexMoveDirectory",
         [](ContentIndexRef i) {
             // Each path has two elements, matching the lengths passed with them, and they differ
             // only in the last one.
             const uint64_t a[] = {2, 3}, b[] = {2, 4};
             return uint64_t(ContentIndexMoveDirectory(i, 2, a, 2, b));
         },
         nullptr, 0, 0},
        {"ContentIndexReassign",
         [](ContentIndexRef i) {
             kitest::QuietLog quiet;
             ContentIndexReassign(i, 1001, 77, 78);
             return uint64_t(0);
         },
         nullptr, 0, 0},
        {"ContentIndexHasDocIDPositions",
         [](ContentIndexRef i) { return uint64_t(ContentIndexHasDocIDPositions(i)); }, nullptr, 0,
         0},
        {"ContentIndexGetState",
         [](ContentIndexRef i) { return uint64_t(ContentIndexGetState(i)); }, nullptr, 0, 0},
        {"ContentIndexSetState",
         [](ContentIndexRef i) {
             ContentIndexSetState(i, 3);
             return uint64_t(0);
         },
         nullptr, 0, 0},
        {"ContentIndexSetDirtyCallback",
         [](ContentIndexRef i) {
             ContentIndexSetDirtyCallback(i, dirtyCallback, nullptr);
             return uint64_t(0);
         },
         nullptr, 0, 0},
    };
    return r;
}

uint64_t call_row(const Row &row, ContentIndexRef index) {
    // Only the close row has no callable. It ends the life of the index, so a caller with a
    // current index must drop its pointer afterwards, as the second table test does.
    if (row.call) return row.call(index);
    _ContentIndexClose(index);
    return 0;
}

// Walks the table with a stand-alone legacy head. A row with a routine must record exactly one
// call with the right name, argument count and index; a row without one must record nothing and
// give its fixed answer.
TEST(ContentIndexDispatch, LegacyIndexesReachTheLegacyFamilyWithTheirArguments) {
    for (const Row &row : rows()) {
        SCOPED_TRACE(row.op);
        // A new head for each row keeps a change made by one operation from reaching the next.
        LegacyObject legacy;
        legacyrec::reset();
        // This must follow reset(), which clears the answers as well as the calls.
        if (row.legacy) legacyrec::answers()[row.legacy] = kAnswer;
        const uint64_t result = call_row(row, legacy.ref());
        if (!row.legacy) {
            // The streamed message is evaluated only if the expectation fails, that is when there
            // is a call, so front() is never taken from an empty vector.
            EXPECT_TRUE(calls().empty()) << calls().front().name;
            EXPECT_EQ(result, row.fixed);
            continue;
        }
        // Fatal, because the lines below index calls()[0]. It ends the whole test, so later rows
        // are not run after such a failure.
        ASSERT_EQ(calls().size(), 1u);
        EXPECT_EQ(calls()[0].name, row.legacy);
        // Also fatal: the argument position from indexAt may be read only once the count is known
        // to be right.
        ASSERT_EQ(calls()[0].args.size(), row.legacyArgs);
        if (row.indexAt >= 0) {
            EXPECT_EQ(calls()[0].args[size_t(row.indexAt)], w(legacy.ref()))
                << "the index itself is handed on";
        }
        // Results of routines that answer come back unchanged (Boolean ones as true).
        if (result != 0) {
            // A routine with a Boolean result turns 0x5A into true, which widens to 1, while a
            // wider integer or a pointer comes back as 0x5A. Other nonzero values mean the result
            // was altered on the way.
            EXPECT_TRUE(result == kAnswer || result == 1) << result;
        }
    }
}

// Runs the same table on real indexes of both versions. Results are ignored, since an empty index
// may answer in many ways; what counts is that no legacy routine is recorded.
TEST(ContentIndexDispatch, CurrentIndexesNeverReachTheLegacyFamily) {
    kitest::QuietLog quiet;
    for (int32_t version : {95, 96}) {
        for (const Row &row : rows()) {
            SCOPED_TRACE(std::string(row.op) + " " + std::to_string(version));
            // A new index for each row is needed because rows change, invalidate, delete or close
            // the one they get.
            CurrentIndex index(version);
            ASSERT_NE(index.ci, nullptr);
            // Comes after the index is created, so only what the row itself does is judged.
            legacyrec::reset();
            (void)call_row(row, index.ref());
            if (!row.call) index.ci = nullptr;  // closed by the row
            EXPECT_TRUE(calls().empty()) << calls().front().name;
        }
    }
}

// The table checks how many arguments arrive; this test checks their values and order for three
// operations, with numbers that differ from each other.
TEST(ContentIndexDispatch, LegacyArgumentsArriveAsGiven) {
    LegacyObject legacy;
    legacyrec::reset();
    ContentIndexUpdateTimeStamp(legacy.ref(), 1234, true, false);
    ContentIndexShouldFlushCache(legacy.ref(), true, 7);
    ContentIndexSetEmergency(legacy.ref(), 9);
    ASSERT_EQ(calls().size(), 3u);
    EXPECT_EQ(calls()[0].args, (std::vector<uint64_t>{w(legacy.ref()), 1234}))
        << "both Booleans of the time stamp are dropped";
    // True is recorded as 1, followed by the 7, so here the Boolean is kept.
    EXPECT_EQ(calls()[1].args, (std::vector<uint64_t>{w(legacy.ref()), 1, 7}));
    EXPECT_EQ(calls()[2].args, (std::vector<uint64_t>{w(legacy.ref()), 9}));
}

TEST(ContentIndexDispatch, TheVersionArgumentOrTheFirstIndexDecides) {
    legacyrec::reset();
    kitest::ScratchDir dir;
    // A store whose meta info says 95 still gets a legacy index when 63 is asked for.
    CIMetaInfo info;
    CIMetaInfoInit(&info);
    ASSERT_EQ(CIMetaInfoCreate(dir.fd(), &info, kCICompatibilityCurrent, false), 0);
    LegacyObject made;
    // The answer has to be a real head with version 63, because the sync that follows the creation
    // is recorded as a legacy call on this very object.
    legacyrec::answers()["_KTCICreateNew"] = w(made.ref());
    // Zero is also what an unset name gives; it is written out because the creation depends on a
    // sync that succeeds.
    legacyrec::answers()["_KTCISyncIndex"] = 0;
    EXPECT_EQ(ContentIndexCreateNew(dir.fd(), TSSTR("live.0."), 0, 2, 16, true, 63), made.ref());
    ASSERT_EQ(calls().size(), 2u);
    EXPECT_EQ(calls()[0].name, "_KTCICreateNew");
    EXPECT_EQ(calls()[0].args[4], 16u) << "the open options arrive";
    EXPECT_EQ(calls()[1].name, "_KTCISyncIndex") << "then one sync of the new index alone";
    // The index is at position 1 in a sync, as in the table row with indexAt 1.
    EXPECT_EQ(calls()[1].args[1], w(made.ref()));
    EXPECT_EQ(calls()[1].args[3], uint64_t(kContentIndexSyncFull));
    CIMetaInfoClose(&info);

    // State moves of a legacy store write nothing.
    legacyrec::reset();
    uint8_t reached = 9;
    // The fixed answer for 63 is -1, and the empty record checked below shows that it is given
    // without asking the legacy family.
    EXPECT_EQ(ContentIndexUpdateState(dir.fd(), 63, false, false, 0, 1, &reached), -1);
    EXPECT_EQ(ContentIndexGetVersionForDirectory(dir.fd(), true), 63) << "nothing is read";
    EXPECT_TRUE(calls().empty());

    // Merges and walks over a run are decided by its first index.
    CurrentIndex current(95);
    ASSERT_NE(current.ci, nullptr);
    LegacyObject legacy;
    // The two runs hold the same indexes in opposite order, so a dispatch that looked at any entry
    // but the first would be noticed.
    ContentIndexRef legacyFirst[] = {legacy.ref(), current.ref()};
    ContentIndexRef currentFirst[] = {current.ref(), legacy.ref()};
    legacyrec::reset();
    (void)ContentIndexMergingPossible(legacyFirst, 2, nullptr);
    EXPECT_EQ(calls().size(), 1u);
    legacyrec::reset();
    {
        // With a count of 1 only the current index belongs to the run; the legacy entry behind it
        // must not influence the choice.
        kitest::QuietLog quiet;
        (void)ContentIndexMergeDeletes(current.ref(), nullptr, currentFirst, 1);
    }
    EXPECT_TRUE(calls().empty());
    (void)ContentIndexMergeIndexes(legacyFirst, 2, 0, "m.", nullptr, nullptr, CIMergeCallbacks{});
    // The record was just found empty and is not reset again, so this one call can only come from
    // the merge.
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].name, "_KTCIMergeIndexes");
    // Unlike in the table rows, the array is still alive here, so its address can be compared.
    EXPECT_EQ(calls()[0].args[0], w(legacyFirst));
}

TEST(ContentIndexDispatch, QueryRowsDropWhatTheLegacyFamilyLacks) {
    LegacyObject legacy;
    legacyrec::reset();
    // Real values are used here where the table passes null, so an argument in the wrong position
    // cannot go unnoticed.
    TSStringRef locale = TSSTR("en");
    const char *excluded[] = {"a", "b"};
    (void)ContentIndexQueryNodeForString(legacy.ref(), TSSTR("word"), 4, 0x10, excluded, 2, locale,
                                         false);
    // Its address serves as an overlay pointer that is never dereferenced, since the recorder only
    // stores words. The patterns pointer is one element further, which makes the two distinct and
    // shows which of them arrived.
    int overlayStandIn = 0;
    QueryNode *patterns = reinterpret_cast<QueryNode *>(&overlayStandIn + 1);
    ContentIndexFindBulk(legacy.ref(), reinterpret_cast<DirectoryOverlayView *>(&overlayStandIn), 3,
                         patterns, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    (void)ContentIndexContainsContentByDocId(legacy.ref(), 1002, "text", 9, locale, false);
    ASSERT_EQ(calls().size(), 3u);
    EXPECT_EQ(calls()[0].args, (std::vector<uint64_t>{w(legacy.ref()), w(TSSTR("word")), 4, 0x10,
                                                      w(excluded), 2, w(locale)}))
        << "the tokenizer choice is dropped";
    // The count 3 was the third argument and is now the second, directly after the index.
    EXPECT_EQ(calls()[1].args[1], 3u) << "the overlay is dropped";
    EXPECT_EQ(calls()[1].args[2], w(patterns));
    EXPECT_EQ(calls()[2].args,
              (std::vector<uint64_t>{w(legacy.ref()), 1002, w("text"), 9, w(locale)}));
}

TEST(ContentIndexDispatch, TermWalksAndMatchesOverCurrentIndexes) {
    kitest::QuietLog quiet;
    CurrentIndex current(96);
    ASSERT_NE(current.ci, nullptr);
    LegacyObject legacy;
    legacyrec::reset();
    // A run is decided by its first index; an empty run calls nothing and did not stop.
    ContentIndexRef currentFirst[] = {current.ref(), legacy.ref()};
    ContentIndexRef legacyFirst[] = {legacy.ref(), current.ref()};
    // The first entry is legacy, yet nothing is recorded: a count of 0 must be handled before the
    // first entry is looked at.
    EXPECT_FALSE(ContentIndexIterateTermsForIndexes(0, legacyFirst, nullptr, nullptr, nullptr));
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(ContentIndexIterateTermsForIndexes(2, currentFirst, nullptr, nullptr, nullptr))
        << "a walk that cannot run reports a stop, never an exhausted run";
    EXPECT_TRUE(calls().empty());
    const bool cancel = false;
    (void)ContentIndexIterateTermsForIndexes(2, legacyFirst, &cancel, nullptr, nullptr);
    ASSERT_EQ(calls().size(), 1u);
    // Position 0 holds the run's length and position 1 the array itself, handed on whole even
    // though its second entry is a current index.
    EXPECT_EQ(calls()[0].args[1], w(legacyFirst));
    EXPECT_EQ(calls()[0].args[2], w(&cancel));

    // A current match that makes no set leaves no stale pointer in the caller's slots.
    ContentIndexDocSetRef sets[2];
    // Both slots start with a non-null value, so the null checks below can pass only if the call
    // cleared them.
    sets[0] = sets[1] = reinterpret_cast<ContentIndexDocSetRef>(&sets);
    ContentIndexQueryNodeRef nodes[2] = {nullptr, nullptr};
    EXPECT_EQ(ContentIndexMatchQueryNodesLazy(current.ref(), nullptr, 2, nodes, sets, nullptr),
              nullptr);
    EXPECT_EQ(sets[0], nullptr);
    EXPECT_EQ(sets[1], nullptr);

    // The positions of a set go by its owner's format.
    legacyrec::reset();
    ContentIndexDocSetRef owned = ContentIndexDocSetCreateAll(current.ci);
    ContentIndexDocSetIteratorProcessPositionsUpdates(owned, 1, 2, 3, false);
    ContentIndexDocSetDispose(owned);
    // A null set has no owner to ask for a format, and must be ignored without reaching the legacy
    // family.
    ContentIndexDocSetIteratorProcessPositionsUpdates(nullptr, 1, 2, 3, false);
    EXPECT_TRUE(calls().empty());
    ContentIndexDocSetRef legacyOwned = ContentIndexDocSetCreateAll(ci_owner(legacy.ref()));
    ContentIndexDocSetIteratorProcessPositionsUpdates(legacyOwned, 1, 2, 3, true);
    ASSERT_EQ(calls().size(), 1u);
    // The closing Boolean is dropped, and the set itself is handed on in place of an index.
    EXPECT_EQ(calls()[0].args, (std::vector<uint64_t>{w(legacyOwned), 1, 2, 3}));
    ContentIndexDocSetDispose(legacyOwned);
}

TEST(ContentIndexDispatch, ALegacyOpenFillsTwoCountersAndKeepsTheCallers) {
    legacyrec::reset();
    CIMetaInfo info;
    CIMetaInfoInit(&info);
    // No index exists yet when a store is opened, so the version in the meta info decides.
    info.version = 63;
    CIDocCounts counts;
    // Slot i starts as 100 + i, which makes every slot recognizable afterwards.
    for (int i = 0; i < 13; ++i) counts.counts[i] = 100 + i;
    legacyrec::answers()["_KTCIOpenBulk"] = 0;
    uint64_t stamp = 0, last = 0;
    EXPECT_EQ(ContentIndexOpenBulk(&info, &counts, nullptr, nullptr, 0, nullptr, &stamp, &last), 0);
    ASSERT_EQ(calls().size(), 1u);
    // Slots 3 to 9 keep the caller's 103 to 109, while 0 to 2 and 10 to 12 come back as 0. The
    // recorder writes nothing through its pointers, so these zeros come from the dispatching side.
    const uint64_t expected[13] = {0, 0, 0, 103, 104, 105, 106, 107, 108, 109, 0, 0, 0};
    for (int i = 0; i < 13; ++i) EXPECT_EQ(counts.counts[i], expected[i]) << "slot " << i;
    // A failed open leaves the counts alone.
    for (int i = 0; i < 13; ++i) counts.counts[i] = 7;
    // The word converts back to -1 in the routine's int result, which stands for a failed open.
    legacyrec::answers()["_KTCIOpenBulk"] = uint64_t(-1);
    EXPECT_EQ(ContentIndexOpenBulk(&info, &counts, nullptr, nullptr, 0, nullptr, &stamp, &last),
              -1);
    // A successful open would have left 0 in this slot, as shown above, so the 7 proves the counts
    // were not stored.
    EXPECT_EQ(counts.counts[0], 7u);
}

TEST(ContentIndexDispatch, SyncContextsFollowTheirMetaInfo) {
    CIMetaInfo info;
    CIMetaInfoInit(&info);
    info.version = 63;
    // A legacy context is whatever the legacy family made; it begins with its meta info.
    struct LegacyContext {
        CIMetaInfo *info;
    } context{&info};
    // The dispatch can read only the leading meta info pointer from this context, and finds
    // version 63 through it. Both locals must therefore outlive the four calls.
    auto *c = reinterpret_cast<CISyncContextPtr>(&context);
    legacyrec::reset();
    fd_ptr *out = nullptr;
    CIDocCounts counts{};
    (void)ContentIndexSyncContextSync(c, &out);
    (void)ContentIndexSyncContextCommitData(c, &out, &counts);
    ContentIndexSyncContextCommitHeader(c);
    ContentIndexSyncContextDestroy(c);
    std::vector<std::string> names;
    for (const auto &call : calls()) names.push_back(call.name);
    // Comparing the whole list checks number and order at once: each operation reaches its own
    // routine exactly once.
    EXPECT_EQ(names, (std::vector<std::string>{"_KTCISyncContextSync", "_KTCISyncContextCommitData",
                                               "_KTCISyncContextCommitHeader",
                                               "_KTCISyncContextDestroy"}));
    EXPECT_EQ(calls()[1].args.size(), 2u) << "the counts are dropped";
    // Lists of a legacy store go to the legacy family once per call.
    ContentIndexList none{nullptr, 0, 0, -1};
    legacyrec::reset();
    (void)ContentIndexSyncIndexBulk(&info, &none, &none, true, true, nullptr, {}, nullptr, nullptr);
    (void)ContentIndexVerifyIndexBulk(&info, &none, &none, 3);
    ContentIndexCloseIndexBulk(&info, &none, &none, nullptr, true, {});
    ASSERT_EQ(calls().size(), 3u);
    EXPECT_EQ(calls()[0].name, "_KTCISyncIndexBulk");
    EXPECT_EQ(calls()[0].args[4], 1u) << "fast";
    EXPECT_EQ(calls()[1].args[3], 3u) << "depth";
    EXPECT_EQ(calls()[2].name, "_KTCICloseIndexBulk");
}

TEST(ContentIndexDispatch, HeadAccessorsReadTheCommonHead) {
    for (int32_t version : {95, 96}) {
        SCOPED_TRACE(version);
        CurrentIndex index(version, 5000);
        ASSERT_NE(index.ci, nullptr);
        ContentIndexRef ref = index.ref();
        // Every field of the common head sits where the current object keeps it.
        EXPECT_EQ(&ref->base, &index.ci->base);
        EXPECT_EQ(&ref->payloadCount, &index.ci->payloadCount);
        EXPECT_EQ(&ref->deleteCount, &index.ci->deleteCount);
        // Cast to void pointers so that only the position counts, whatever types the two fields
        // have.
        EXPECT_EQ(reinterpret_cast<void *>(&ref->directory),
                  reinterpret_cast<void *>(&index.ci->dirFd));
        EXPECT_EQ(&ref->headField, &index.ci->reserved);
        EXPECT_EQ(&ref->emergency, &index.ci->emergency);
        EXPECT_EQ(&ref->id, &index.ci->indexId);
        EXPECT_EQ(ContentIndexVersion(ref), uint32_t(version));
        EXPECT_TRUE(ContentIndexValidIndex(ref));
        EXPECT_EQ(ContentIndexBaseDocId(ref), 5000u);
        // Written through the current object and read through the interface: base 5000 plus 4
        // gives the maximum 5004.
        index.ci->payloadCount = 4;
        EXPECT_EQ(ContentIndexMaxDocId(ref), 5004u);
        struct Case {
            uint64_t id;
            bool contained;
        };
        // Both ends are excluded: with base 5000 and count 4, the ids 5001 to 5003 are contained,
        // while 5000 and 5004 are not.
        for (const Case &c : {Case{4999, false}, Case{5000, false}, Case{5001, true},
                              Case{5003, true}, Case{5004, false}}) {
            EXPECT_EQ(ContentIndexContainsDocId(ref, c.id), c.contained) << c.id;
        }
        ContentIndexSetEmergency(ref, 5);
        EXPECT_EQ(ContentIndexGetEmergency(ref), 5);
    }
}

}  // namespace
