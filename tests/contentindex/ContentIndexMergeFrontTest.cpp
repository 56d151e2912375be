// The merging front over real source segments and a recording merge of one group: the span test,
// grouping of 9 and 65 sources with their "_i." temporaries, a group that yields no index,
// deletions carried over, compaction with corruption, deletion and verification.
#include <gtest/gtest.h>

#include <dirent.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ContentIndexTestUtil.h"
#include "contentindex/CIMetaInfo.h"
#include "contentindex/ContentIndexFrontDocs.h"

namespace {

// ---- Span test ----

TEST(MergingPossible, SpanAndDeadIdsDecide) {
    // Each case describes a run of neighboring indexes by first id, id count and deleted count. In
    // the two-index cases that end at the limit, the last base plus its count is 238609296: 1000 +
    // 238608296, or 30001000 + 208608296 for the run with a gap. The run that passes without any
    // dead ids ends at 238609294.
    struct Case {
        const char *what;
        std::vector<uint64_t> bases;
        std::vector<uint32_t> counts;
        std::vector<uint32_t> deletes;
        // Chooses whether the call gets somewhere to report its flag. The first two cases differ
        // in nothing else: a run at the limit is accepted only when the caller can be told through
        // the flag.
        bool withFlag;
        bool possible;
        bool flag;
    };
    // Dead ids can be deleted documents or holes between indexes. In the gap case the first index
    // ends at 1000 and the second starts at 30001000, so 30000000 ids belong to no index. That is
    // as many as the first case deletes, and the answer is the same. With 100000 deleted the run
    // is refused.
    const Case cases[] = {
        {"span at the limit, many deleted",
         {0, 1000},
         {1000, 238608296},
         {0, 30000000},
         true,
         true,
         true},
        {"span at the limit, no flag out",
         {0, 1000},
         {1000, 238608296},
         {0, 30000000},
         false,
         false,
         false},
        {"span at the limit, few deleted",
         {0, 1000},
         {1000, 238608296},
         {0, 100000},
         true,
         false,
         false},
        {"span one below the limit", {0, 1000}, {1000, 238608294}, {0, 0}, true, true, false},
        {"gaps count as dead", {0, 30001000}, {1000, 208608296}, {0, 0}, true, true, true},
        {"one index", {5}, {12}, {3}, false, true, false},
    };
    for (const Case &c : cases) {
        // The indexes are bare objects with no files behind them; base, payloadCount and
        // deleteCount are the three fields set here. The run holds raw pointers, so owned has to
        // outlive the call.
        std::vector<std::unique_ptr<ContentIndex>> owned;
        std::vector<ContentIndexPtr> run;
        for (size_t i = 0; i < c.bases.size(); ++i) {
            owned.push_back(std::make_unique<ContentIndex>());
            owned.back()->base = c.bases[i];
            owned.back()->payloadCount = c.counts[i];
            owned.back()->deleteCount = c.deletes[i];
            run.push_back(owned.back().get());
        }
        // Starts false, so a case that passes nullptr expects false here because nothing could
        // write it.
        bool flag = false;
        EXPECT_EQ(
            _CIMergingPossible(run.data(), uint32_t(run.size()), c.withFlag ? &flag : nullptr),
            c.possible)
            << c.what;
        EXPECT_EQ(flag, c.flag) << c.what;
    }
}

// ---- Grouped merges ----

// What the recording merge saw, and where it should fail.
struct Recorder {
    // One merge as it was asked for. Sources are told apart by base, which is their number times
    // 100. A group result takes the base of its first source, so the bases also show which groups
    // fed a later merge.
    struct Call {
        std::string prefix;
        std::vector<uint64_t> bases;
    };
    std::vector<Call> calls;
    std::vector<std::string> synced;
    // Prefix at which recording_merge returns no index.
    std::string failAt;
    // Counted by the two callbacks that Sources::merge passes in, with the recorder as their
    // context.
    int locks = 0, unlocks = 0;
};
// The sync hook is handed nothing but indexes, so both hooks find their recorder here. Sources
// sets it and clears it again, so two Sources must not be alive at once.
Recorder *gRecorder = nullptr;

// Makes an empty index under the prefix with the first source's base, as a merge would.
ContentIndexPtr recording_merge(ContentIndexPtr *sources, uint32_t count, const char *prefix,
                                void **, const KICancelFlag *, CIMergeCallbacks) {
    // The call is recorded before the failure check, so a failed merge is counted too. The failure
    // comes before createIndex and therefore leaves no files of its own.
    Recorder::Call call{prefix, {}};
    for (uint32_t i = 0; i < count; ++i) call.bases.push_back(sources[i]->base);
    gRecorder->calls.push_back(call);
    if (gRecorder->failAt == prefix) return nullptr;
    int err = 0;
    return createIndex(sources[0]->dirFd, prefix, sources[0]->base, "test volume", true, false,
                       false, true, false, &err, 95);
}

// Reports success without syncing; the recorded prefixes show which merge results were handed
// over.
int recording_sync(ContentIndexPtr index, ContentIndexPtr) {
    gRecorder->synced.push_back(index->prefix);
    return 0;
}

// Real source indexes in a scratch directory with the recording hooks installed for as long as the
// object lives. Source i has the prefix "i." and the base i * 100.
struct Sources {
    kitest::ScratchDir dir{"merge-front"};
    std::vector<ContentIndexPtr> indexes;
    Recorder recorder;
    explicit Sources(uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            int err = 0;
            indexes.push_back(createIndex(dir.fd(), (std::to_string(i) + ".").c_str(), i * 100,
                                          "test volume", true, false, false, false, false, &err,
                                          95));
            EXPECT_NE(indexes.back(), nullptr) << err;
        }
        gRecorder = &recorder;
        CIFrontServices services{};
        services.mergeIndexData = recording_merge;
        services.syncForced = recording_sync;
        ci_set_front_services(&services);
    }
    // The indexes are freed in the body, before the members are destroyed, so their directory
    // still exists at that point. The hooks are removed so that the next test doesn't reach a
    // recorder that is gone.
    ~Sources() {
        for (ContentIndexPtr index : indexes) freeIndex(index);
        ci_set_front_services(nullptr);
        gRecorder = nullptr;
    }
    ContentIndexPtr merge(const char *prefix = "5.") {
        // The lambdas capture nothing and so convert to plain function pointers; the recorder
        // comes back to them as r.
        CIMergeCallbacks callbacks{[](void *r) { ++static_cast<Recorder *>(r)->locks; },
                                   [](void *r) { ++static_cast<Recorder *>(r)->unlocks; }, nullptr,
                                   &recorder};
        return _CIMergeIndexes(indexes.data(), uint32_t(indexes.size()), 0, prefix, nullptr,
                               nullptr, callbacks);
    }
    // Files under a temporary group prefix ("5._").
    std::vector<std::string> temporaries() const {
        // The names come in whatever order readdir gives, which is enough for comparing with an
        // empty list. Files of the final index start with "5." but not with "5._", so they are not
        // counted.
        std::vector<std::string> out;
        DIR *d = opendir(dir.path().c_str());
        while (dirent *e = d ? readdir(d) : nullptr)
            if (std::string(e->d_name).rfind("5._", 0) == 0) out.push_back(e->d_name);
        if (d) closedir(d);
        return out;
    }
    // The first merge recorded under the prefix, or nullptr if there was none. The pointer goes
    // into recorder.calls, so a further merge may invalidate it.
    const Recorder::Call *call(const std::string &prefix) const {
        for (const Recorder::Call &c : recorder.calls)
            if (c.prefix == prefix) return &c;
        return nullptr;
    }
};

// Turns source numbers into bases: {0, 2, 4} becomes {0, 200, 400}.
std::vector<uint64_t> hundreds(std::initializer_list<uint64_t> l) {
    std::vector<uint64_t> out;
    for (uint64_t v : l) out.push_back(v * 100);
    return out;
}

TEST(MergeIndexes, EightOrFewerSourcesMergeOnceUnderThePrefix) {
    Sources s(8);
    ContentIndexPtr merged = s.merge();
    ASSERT_NE(merged, nullptr);
    ASSERT_EQ(s.recorder.calls.size(), 1u);
    EXPECT_EQ(s.recorder.calls[0].prefix, "5.");
    EXPECT_EQ(s.recorder.calls[0].bases, hundreds({0, 1, 2, 3, 4, 5, 6, 7}));
    // The caller's lock is taken once and given back once, so the pair is balanced on the direct
    // path.
    EXPECT_EQ(s.recorder.locks, 1);
    EXPECT_EQ(s.recorder.unlocks, 1);
    EXPECT_EQ(s.recorder.synced, std::vector<std::string>{"5."});
    EXPECT_TRUE(merged->flags & kIndexFlagCompact);
    EXPECT_TRUE(merged->flags & kIndexFlagUpdatesDisabled);
    freeIndex(merged);
}

// Nine sources go in pairs, which leaves source 8 in a group by itself; that group is still merged
// into a temporary. The final merge then reads five group results, whose bases are those of
// sources 0, 2, 4, 6 and 8.
TEST(MergeIndexes, NineSourcesMergeInFiveGroupsThenOnce) {
    Sources s(9);
    ContentIndexPtr merged = s.merge();
    ASSERT_NE(merged, nullptr);
    const std::vector<std::pair<std::string, std::vector<uint64_t>>> want = {
        {"5._0.", hundreds({0, 1})}, {"5._1.", hundreds({2, 3})}, {"5._2.", hundreds({4, 5})},
        {"5._3.", hundreds({6, 7})}, {"5._4.", hundreds({8})},    {"5.", hundreds({0, 2, 4, 6, 8})},
    };
    ASSERT_EQ(s.recorder.calls.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(s.recorder.calls[i].prefix, want[i].first) << i;
        EXPECT_EQ(s.recorder.calls[i].bases, want[i].second) << i;
    }
    // Five groups and the final merge.
    EXPECT_EQ(s.recorder.synced.size(), 6u);  // every group result too
    EXPECT_EQ(s.temporaries(), std::vector<std::string>{});
    // Grouping consumes the temporaries but leaves the sources valid, since they still belong to
    // the caller.
    for (ContentIndexPtr source : s.indexes) EXPECT_TRUE(source->valid);
    freeIndex(merged);
}

// The group sizes seen here fit the source count divided by 8 and rounded up: 9 sources give
// groups of 2, 65 give groups of 9. 65 sources therefore make eight groups, and the groups of nine
// are too large for one merge and are split again.
TEST(MergeIndexes, SixtyFiveSourcesGroupTwiceNoMergeReadsMoreThanEight) {
    Sources s(65);
    ContentIndexPtr merged = s.merge();
    ASSERT_NE(merged, nullptr);
    // Seven groups of nine, each merged in five groups and once more; one group of two; the last.
    EXPECT_EQ(s.recorder.calls.size(), 7u * 6 + 1 + 1);
    for (const Recorder::Call &c : s.recorder.calls) EXPECT_LE(c.bases.size(), 8u) << c.prefix;
    // Nested temporaries append a second "_i." to the group's own prefix. Group 6 covers sources
    // 54 to 62, so its fifth subgroup, "5._6._4.", holds source 62 alone.
    ASSERT_NE(s.call("5._0._0."), nullptr);
    EXPECT_EQ(s.call("5._0._0.")->bases, hundreds({0, 1}));
    ASSERT_NE(s.call("5._6._4."), nullptr);
    EXPECT_EQ(s.call("5._6._4.")->bases, hundreds({62}));
    ASSERT_NE(s.call("5._6."), nullptr);
    EXPECT_EQ(s.call("5._6.")->bases, hundreds({54, 56, 58, 60, 62}));
    ASSERT_NE(s.call("5._7."), nullptr);
    EXPECT_EQ(s.call("5._7.")->bases, hundreds({63, 64}));
    // A group of two fits into one merge, so it has no second level.
    EXPECT_EQ(s.call("5._7._0."), nullptr);
    EXPECT_EQ(s.recorder.calls.back().prefix, "5.");
    EXPECT_EQ(s.recorder.calls.back().bases, hundreds({0, 9, 18, 27, 36, 45, 54, 63}));
    EXPECT_EQ(s.temporaries(), std::vector<std::string>{});
    freeIndex(merged);
}

// A failure at either level has to stop the whole merge: no later group is started and the final
// prefix is not reached. Temporaries already made by earlier groups must be gone, while the
// sources stay usable both in memory and on disk.
TEST(MergeIndexes, AGroupThatYieldsNoIndexEndsTheMergeAndKeepsTheSources) {
    struct Case {
        uint32_t sources;
        const char *failAt;
        size_t calls;  // up to and including the failed one
    };
    // The failing call is the last one. "5._0._3." is the fourth subgroup of the first group,
    // hence 4 calls. "5._7." comes after seven groups of six merges each, hence 42 + 1.
    const Case cases[] = {
        {9, "5._2.", 3},
        {9, "5._4.", 5},
        {65, "5._0._3.", 4},
        {65, "5._7.", 7 * 6 + 1},
    };
    for (const Case &c : cases) {
        Sources s(c.sources);
        s.recorder.failAt = c.failAt;
        EXPECT_EQ(s.merge(), nullptr) << c.failAt;
        EXPECT_EQ(s.recorder.calls.size(), c.calls) << c.failAt;
        EXPECT_EQ(s.recorder.calls.back().prefix, c.failAt);
        EXPECT_EQ(s.call("5."), nullptr) << c.failAt;
        EXPECT_EQ(s.temporaries(), std::vector<std::string>{}) << c.failAt;
        for (ContentIndexPtr source : s.indexes) {
            EXPECT_TRUE(source->valid) << c.failAt;
            const std::string head = std::string(source->prefix) + "indexHead";
            EXPECT_EQ(faccessat(s.dir.fd(), head.c_str(), F_OK, 0), 0) << head;
        }
    }
}

// The hooks are taken away after Sources installed them, while the recorder stays in place, so a
// merge that still got through would show up in its calls.
TEST(MergeIndexes, WithoutAMergeOfIndexDataNothingIsMade) {
    Sources s(3);
    ci_set_front_services(nullptr);
    EXPECT_EQ(s.merge(), nullptr);
    EXPECT_EQ(s.recorder.calls.size(), 0u);
}

// ---- Migration ----

struct Migration {
    // What the fake migration and close did, and the result the migration is to give. Each case
    // gets a new directory, so a head file found there comes from that case.
    kitest::ScratchDir dir{"migrate-front"};
    int made = 0;
    std::vector<std::string> closed;
    int result = 0;
};
Migration *gMigration = nullptr;

int fake_migrate(void *, int dirFd, const char *prefix, int, const KICancelFlag *,
                 ContentIndexPtr *made) {
    // A failure is returned before anything is created, so no head file exists in that case.
    if (gMigration->result != 0) return gMigration->result;
    int err = 0;
    *made =
        createIndex(dirFd, prefix, 0, "test volume", true, false, false, false, false, &err, 95);
    ++gMigration->made;
    return 0;
}
// Takes over the index and frees it. The prefix is copied first because the index is gone
// afterwards.
void fake_close(ContentIndexPtr index) {
    gMigration->closed.push_back(index->prefix);
    freeIndex(index);
}

// Success needs both hooks: with either one absent the result is -1 and no head file remains that
// could be taken for a migrated index. An error from the migration itself, here 28, is returned
// unchanged.
TEST(MigrateIndex, TheNewIndexIsClosedAtOnceAndNothingPassesForMigratedWithoutAClose) {
    struct Case {
        const char *what;
        bool migrate, close;
        int migrateResult;
        int result;
        bool headKept;
    };
    const Case cases[] = {
        {"migrated and closed", true, true, 0, 0, true},
        {"migration failed", true, true, 28, 28, false},
        {"no close to sync it", true, false, 0, -1, false},
        {"no migration", false, true, 0, -1, false},
    };
    for (const Case &c : cases) {
        Migration m;
        m.result = c.migrateResult;
        gMigration = &m;
        CIFrontServices services{};
        if (c.migrate) services.migrateIndexData = fake_migrate;
        if (c.close) services.closeIndex = fake_close;
        ci_set_front_services(&services);
        EXPECT_EQ(_CIMigrateIndex(nullptr, m.dir.fd(), "0.", 0, nullptr), c.result) << c.what;
        // The close runs exactly once on success and not at all otherwise.
        EXPECT_EQ(m.closed.size(), c.result == 0 ? 1u : 0u) << c.what;
        EXPECT_EQ(faccessat(m.dir.fd(), "0.indexHead", F_OK, 0) == 0, c.headKept) << c.what;
        ci_set_front_services(nullptr);
        gMigration = nullptr;
    }
}

// ---- Deletions carried over ----

std::map<uint64_t, uint64_t> *gRemap = nullptr;
// An id without an entry maps to itself; an entry of 0 marks a document that did not make it into
// the merged index.
uint64_t remap_doc(ContentIndexRemapping *, uint64_t old) {
    const auto it = gRemap->find(old);
    return it == gRemap->end() ? old : it->second;
}

// A merged index and two sources with some documents deleted. Document ids are base plus local id,
// and local ids start at 1: the first source holds 1 to 5, the second 11 to 13, the merged one 1
// to 20, which leaves room for the remapped id 17.
struct Deletes {
    citest::Segment merged{"9.", 0};
    citest::Segment first{"0.", 0};
    citest::Segment second{"1.", 10};
    Deletes() {
        EXPECT_EQ(makeThreadId(), 0);
        merged.create();
        first.create();
        second.create();
        citest::add_texts(merged.ci, std::vector<std::string>(20, "merged"));
        citest::add_texts(first.ci, std::vector<std::string>(5, "first"));
        citest::add_texts(second.ci, std::vector<std::string>(3, "second"));
        _CIDelete(first.ci, 2, first.ci->oids[2]);
        _CIDelete(first.ci, 4, first.ci->oids[4]);
        // The object id is looked up by local id, so document 11 of the index with base 10 is
        // oids[1].
        _CIDelete(second.ci, 11, second.ci->oids[1]);
    }
    std::vector<uint32_t> cleared() const {
        std::vector<uint32_t> out;
        // A document counts as cleared when the low five bits of its group code are zero. The scan
        // starts at 1 because local id 0 is reserved.
        for (uint32_t d = 1; d < merged.ci->payloadCount; ++d)
            if (!(index_groupCode(merged.ci->groups, d) & 0x1F)) out.push_back(d);
        return out;
    }
};

// Deletions made in a source have to reach the merged index, or documents deleted there would come
// back with the merge. Sources are handled in order: when the second is shut down, the first one's
// deletion is already carried over and stays, but the result is false.
TEST(MergeDeletes, DeletedSourceDocumentsAreClearedWhereTheRemappingPutsThem) {
    std::map<uint64_t, uint64_t> remap = {{2, 3}, {4, 0}, {11, 17}};
    gRemap = &remap;
    CIFrontServices services{};
    services.remappingNewDocId = remap_doc;
    ci_set_front_services(&services);
    auto *remapping = reinterpret_cast<ContentIndexRemapping *>(&remap);
    struct Case {
        const char *what;
        bool withRemapping;
        int shutDown;  // source made invalid: -1 none
        bool all;
        std::vector<uint32_t> cleared;
    };
    // With the map, 2 becomes 3, 4 becomes 0 and is skipped, and 11 becomes 17. Without it the ids
    // 2, 4 and 11 are cleared as they are.
    const Case cases[] = {
        {"no remapping: the same ids", false, -1, true, {2, 4, 11}},
        {"remapped, a gone document skipped", true, -1, true, {3, 17}},
        {"the first source shut down", true, 0, false, {}},
        {"the second source shut down", true, 1, false, {3}},
    };
    for (const Case &c : cases) {
        Deletes d;
        ContentIndexPtr sources[] = {d.first.ci, d.second.ci};
        if (c.shutDown >= 0) sources[c.shutDown]->valid = 0;
        EXPECT_EQ(_CIMergeDeletes(d.merged.ci, c.withRemapping ? remapping : nullptr, sources, 2),
                  c.all)
            << c.what;
        EXPECT_EQ(d.cleared(), c.cleared) << c.what;
        // Made valid again before d is destroyed at the end of the round.
        if (c.shutDown >= 0) sources[c.shutDown]->valid = 1;
    }
    ci_set_front_services(nullptr);
    gRemap = nullptr;
}

// ---- Compaction, deletion, verification ----

struct FrozenSegment : citest::FrozenSegment {
    FrozenSegment() : citest::FrozenSegment({"alpha beta", "beta gamma", "gamma delta"}) {}
};

TEST(Compact, ASoundIndexIsCompactedAndAShutDownOneSkipped) {
    for (int flags : {0, kCICompactUseTempDir}) {
        FrozenSegment f;
        // Starts as the opposite of the expected value, which proves that the call writes it.
        bool madeInvalid = true;
        EXPECT_EQ(_CICompact(f.ci, CICompactCallbacks{}, flags, &madeInvalid), 0) << flags;
        EXPECT_FALSE(madeInvalid);
        EXPECT_TRUE(f.ci->flags & kIndexFlagCompact);
    }
    FrozenSegment f;
    f.ci->valid = 0;
    bool madeInvalid = true;
    // A shut-down index is an error to the caller but not damage: it is reported as not made
    // invalid and does not get the compact flag.
    EXPECT_EQ(_CICompact(f.ci, CICompactCallbacks{}, 0, &madeInvalid), -1);
    EXPECT_FALSE(madeInvalid);
    EXPECT_FALSE(f.ci->flags & kIndexFlagCompact);
}

// Damage found while compacting must not leave an index that could be opened again. The index is
// marked invalid in memory, and both its head and its shadow head are removed from disk.
TEST(Compact, ACorruptIndexOnAWritableVolumeIsMadeInvalidForARebuild) {
    FrozenSegment f;
    // A head that counts fewer term ids than the trie holds: the compaction reads the ids past
    // the count as damage.
    f.ci->postings.termIds.termIdCount = 2;
    bool madeInvalid = false;
    EXPECT_NE(_CICompact(f.ci, CICompactCallbacks{}, 0, &madeInvalid), 0);
    EXPECT_TRUE(madeInvalid);
    EXPECT_EQ(f.ci->valid, 0);
    EXPECT_FALSE(f.exists("indexHead"));
    EXPECT_FALSE(f.exists("shadowIndexHead"));
    // The probe left nothing behind.
    DIR *d = opendir(f.dir.path().c_str());
    while (dirent *e = readdir(d))
        EXPECT_NE(std::string(e->d_name).rfind("tmp.", 0), 0u) << e->d_name;
    closedir(d);
}

TEST(DeleteIndex, RemovesTheFilesAndShadows) {
    for (bool free : {true, false}) {
        FrozenSegment f;
        ASSERT_TRUE(f.exists("indexHead"));
        ASSERT_TRUE(f.exists("shadowIndexHead"));
        _CIDeleteIndex(f.ci, free);
        // With free set, the call has released the index, so the segment must not keep the pointer
        // for its teardown. Without it the index still belongs to the segment.
        if (free) f.ci = nullptr;
        for (const char *name : {"indexHead", "shadowIndexHead", "indexIds", "indexPostings"})
            EXPECT_FALSE(f.exists(name)) << name << " free " << free;
    }
}

// Verification walks both lists and records its outcome in the meta info as well as returning it.
// One bad index costs the whole store: the sound ones, in both lists, are invalidated too.
TEST(VerifyIndexBulk, CountsValidIndexesAndACorruptOneInvalidatesAll) {
    struct Case {
        const char *what;
        int bad;  // live index made to fail: -1 none
        int result;
    };
    const Case cases[] = {{"all sound", -1, 0}, {"second live index corrupt", 1, -2}};
    for (const Case &c : cases) {
        std::vector<std::unique_ptr<citest::Segment>> segments;
        std::vector<ContentIndexPtr> sync, live;
        for (int i = 0; i < 5; ++i) {
            // The first two indexes go to the sync list, the other three to the live list. With
            // time stamps of 1000 + i, the last sync index carries 1001 and the last live one
            // 1004, the values expected below.
            const bool isLive = i >= 2;
            segments.push_back(std::make_unique<citest::Segment>(
                isLive ? "live." + std::to_string(i - 2) + "." : std::to_string(i) + ".",
                uint64_t(i) * 100));
            ContentIndexPtr ci = segments.back()->create();
            ASSERT_NE(ci, nullptr);
            ci->timeStamps[0] = ci->timeStamps[1] = 1000 + i;
            (isLive ? live : sync).push_back(ci);
        }
        if (c.bad >= 0) live[size_t(c.bad)]->valid = 0;  // fails its verification
        CIFrontList syncList{sync.data(), uint32_t(sync.size()), uint32_t(sync.size()), -1};
        CIFrontList liveList{live.data(), uint32_t(live.size()), uint32_t(live.size()), 0};
        CIMetaInfo info;
        EXPECT_EQ(_CIVerifyIndexBulk(&info, &syncList, &liveList, 0), c.result) << c.what;
        EXPECT_EQ(info.verificationResult, c.result) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(info.verifiedScanCount, 2u);
            EXPECT_EQ(info.verifiedLiveCount, 3u);
            EXPECT_EQ(info.lastVerifiedScanValue, 1001);
            EXPECT_EQ(info.lastVerifiedLiveValue, 1004);
        } else {
            // Live index 0 was counted before index 1 failed.
            EXPECT_EQ(info.verifiedLiveCount, 1u) << c.what;
            for (ContentIndexPtr ci : sync) EXPECT_EQ(ci->valid, 0) << c.what;
            for (ContentIndexPtr ci : live) EXPECT_EQ(ci->valid, 0) << c.what;
            // Segments are kept in creation order with the two sync ones first, so live index 1 is
            // segment 3. Its head on disk is marked as well, not just the flag in memory.
            EXPECT_EQ(citest::head_state(*segments[2 + size_t(c.bad)]), 0xFFFFFFFFu);
        }
    }
}

}  // namespace
