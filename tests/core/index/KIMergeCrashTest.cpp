// Merges killed at each of their steps: after the temporaries, after saving the remapping, between
// the file moves of the install and after it, after the forced sync, inside the rewrite of stored
// ids and after a compaction, for a plain merge, a vacuum merge and one split for its size. Every
// reopen finds each live document once by object id, answers the term queries as before,
// translates the stored document ids and leaves no merge temporaries.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>

#include "contentindex/ContentIndexCommon.h"
#include "contentindex/ContentIndexCommonInternal.h"
#include "contentindex/ContentIndexTestUtil.h"
#include "core/index/IndexTestUtil.h"
#include "core/index/KICISelect.h"
#include "core/index/KIDelete.h"
#include "core/index/KILiveIndex.h"
#include "core/index/KIMerge.h"
#include "core/index/KIMergeIssue.h"
#include "core/index/MergeTestUtil.h"
#include "core/index/UpdateTestUtil.h"
#include "core/sched/KIScheduler.h"
#include "paths/FileTree.h"
#include "store/DBCommon.h"
#include "store/datastore/DBInterface.h"
#include "store/datastore/SDB2.h"
#include "support/CrashHarness.h"

namespace {

using namespace updatetest;
using namespace mergetest;
using indextest::Host;
using kitest::ScratchDir;
using kitest::Stop;

struct RootsEnvironment : ::testing::Environment {
    void TearDown() override { ki_remove_all_global_schedulers(); }
};
const auto *const kRoots = ::testing::AddGlobalTestEnvironment(new RootsEnvironment);

constexpr uint64_t kFirst = 500;
constexpr uint64_t kDeleted = kFirst + 1;

struct Variant {
    const char *name;
    int indexes;
    bool vacuum;
    // The first index after the merged range: its new prefix and its old one.
    const char *follower = nullptr;
    const char *followerWas = nullptr;
};

// An index with `indexes` frozen live indexes of two documents each (kDeleted deleted), synced
// and closed.
void make_base(const ScratchDir &dir, const Variant &v) {
    Host host;
    KIRef index = nullptr;
    ASSERT_GE(host.create(dir.path(), &index), 0);
    ASSERT_NE(KISetScanCount(index, 0, false), 0);
    uint64_t oid = kFirst;
    for (int k = 0; k < v.indexes; ++k) {
        for (int j = 0; j < 2; ++j, ++oid) {
            ASSERT_EQ(directoryStoreSetParent(index->dirStore, oid, 2), 0);
            Value attrs = dict({{"kQVItemContentTypeTree", array({str("public.item")})},
                                {"kQVItemTextContent", str(text_of(oid).c_str())}});
            ASSERT_TRUE(KISetAttributes(index, oid, attrs.as<TSDictionaryRef>(), nullptr));
        }
        drain(index, kKIQueueSetAttributes);
        ASSERT_NE(new_live_index(index, true, 0), nullptr);
    }
    KIDeleteAttributes(index, kDeleted);
    drain(index, kKIQueueSetAttributes);
    ki_merge_sync(index);
    ASSERT_EQ(KICloseIndex(index), 0);
}

void run_merge(const ScratchDir &dir, const Variant &v) {
    Host host;
    KIRef index = nullptr;
    // The base's indexes share one transaction, so the open would queue a merge of its own and
    // leave the one asked for here too few indexes.
    ki::testing::gSkipOpenMaintenance = true;
    const bool opened = host.open(dir.fd(), &index) >= 0 && index;
    ki::testing::gSkipOpenMaintenance = false;
    if (!opened) _exit(3);
    // The merge's own steps and the state-record saves it makes.
    gKIIndexCrashPoint = [](const char *name) {
        if (std::strncmp(name, "state-", 6) == 0) kitest::crash_point(name);
    };
    ki::testing::gMergeStep = kitest::crash_point;
    if (v.indexes == 1) {
        // The merge of one index that a compaction with deletions asks for.
        ki_enqueue_work(
            index->workqueues.queues[kKIQueueCompaction],
            [](void *p, Boolean) {
                KIRef i = static_cast<KIRef>(p);
                (void)ki_mergeOneIndex(i, ki_list_load(&i->liveSet)->items[0], true);
            },
            index);
        drain(index, kKIQueueCompaction);
        ki::testing::gMergeStep = nullptr;
        if (KICloseIndex(index) != 0) _exit(6);
        return;
    }
    ki_merge_request *r = ki_merge_request_create(index, true);
    r->count = uint32_t(v.indexes);
    r->vacuum = v.vacuum;
    // The open may have queued a merge of its own, which swaps the live set while it runs: the
    // anchor is read on the same queue, after it, as the library's readers load the list.
    ki_enqueue_work(
        index->workqueues.queues[kKIQueueCompaction],
        [](void *p, Boolean canceled) {
            auto *m = static_cast<ki_merge_request *>(p);
            m->anchor = ContentIndexGetId(ki_list_load(&m->index->liveSet)->items[0]);
            ki_mergeIndex(m, canceled);
        },
        r);
    drain(index, kKIQueueCompaction);
    drain(index, kKIQueueCompaction);  // a follow-up merge or a resumed rewrite
    ki::testing::gMergeStep = nullptr;
    if (KICloseIndex(index) != 0) _exit(6);
}

void check(const ScratchDir &dir, uint64_t deleted,
           const std::map<std::string, std::set<uint64_t>> &expected, int items,
           const std::string &how) {
    Host host;
    KIRef index = nullptr;
    ASSERT_GE(host.open(dir.fd(), &index), 0) << how << ": " << _KIGetErrorString();
    ASSERT_NE(index, nullptr);
    drain(index, kKIQueueCompaction);  // the resumed rewrite
    drain(index, kKIQueueFlush);       // and the sync it queues
    for (uint64_t oid = kFirst; oid < kFirst + uint64_t(items); ++oid) {
        if (oid == deleted) {
            EXPECT_EQ(holders(index, oid), 0) << how << ": deleted " << oid;
            continue;
        }
        EXPECT_EQ(holders(index, oid), 1) << how << ": " << oid;
        db_obj *o = ki_objForOID(index, oid);
        ASSERT_NE(o, nullptr);
        ContentIndex *ci = ki_indexForDocId(index, o->docId);
        EXPECT_NE(ci, nullptr) << how << ": stored id of " << oid << " untranslated";
        if (ci) {
            EXPECT_EQ(ContentIndexGetOIDForDocId(reinterpret_cast<ContentIndexRef>(ci), o->docId),
                      oid)
                << how;
        }
        db_release_obj(o);
    }
    EXPECT_EQ(answers(index), expected) << how;
    // No merge temporaries; no remapping file either: a finished rewrite's goes with its sync,
    // and one of a merge that never installed goes at the open.
    for (const auto &[name, bytes] : indextest::snapshot(dir)) {
        EXPECT_NE(name.rfind("tmp.merge.", 0), 0u) << how << ": " << name;
        EXPECT_NE(name.rfind("remapping", 0), 0u) << how << ": " << name;
        EXPECT_NE(name.rfind(".tmp.kestrum.", 0), 0u) << how << ": " << name;
    }
    EXPECT_EQ(KICloseIndex(index), 0);
}

// Index work runs in children only: a parent that had started work-queue threads would leave
// them half-copied in every child it forks.
void in_child(const std::function<void()> &body) {
    const kitest::ChildEnd end = kitest::run_child(Stop::none(), body);
    EXPECT_TRUE(end.as_planned()) << end.describe();
}

// The term answers of the base's documents, from their texts.
std::map<std::string, std::set<uint64_t>> scanned(int items) {
    std::map<std::string, std::set<uint64_t>> out;
    for (uint64_t oid = kFirst; oid < kFirst + uint64_t(items); ++oid) {
        if (oid == kDeleted) continue;
        for (const char *w : kWords)
            if (text_of(oid).find(w) != std::string::npos) out[w].insert(oid);
    }
    return out;
}

// The base itself answers as its texts say: what every stop is checked against.
void expect_base_answers(const ScratchDir &base,
                         const std::map<std::string, std::set<uint64_t>> &expected) {
    in_child([&] {
        ScratchDir probe{"kimcp"};
        base.copy_to(probe);
        Host host;
        KIRef index = nullptr;
        ASSERT_GE(host.open(probe.fd(), &index), 0);
        ASSERT_NE(index, nullptr);
        drain(index, kKIQueueCompaction);  // the open's compaction: the answers read the lists bare
        EXPECT_EQ(answers(index), expected);
        EXPECT_EQ(KICloseIndex(index), 0);
    });
}

// A kill inside a rename: every other file under the new prefix goes back under the old one.
void half_renamed(const ScratchDir &dir, const std::string &to, const std::string &from) {
    int seen = 0;
    for (const auto &[name, bytes] : indextest::snapshot(dir)) {
        if (name.rfind(to, 0) != 0 || seen++ % 2 != 0) continue;
        const std::string back = from + name.substr(to.size());
        ASSERT_EQ(renameat(dir.fd(), name.c_str(), dir.fd(), back.c_str()), 0) << name;
    }
    ASSERT_GT(seen, 1) << "no files under " << to;
}

class MergeCrash : public ::testing::TestWithParam<Variant> {};

TEST_P(MergeCrash, EveryStopReopensWithEachDocumentOnceAndTheSameAnswers) {
    const Variant v = GetParam();
    ScratchDir base{"kimcb"};
    in_child([&] { make_base(base, v); });
    const auto expected = scanned(2 * v.indexes);
    expect_base_answers(base, expected);
    ScratchDir probe{"kimcq"};
    base.copy_to(probe);
    std::vector<Stop> stops = kitest::every_point([&] { run_merge(probe, v); });
    ASSERT_GE(stops.size(), 4u);
    if (v.indexes > 8) {
        // More than eight indexes: two halves are merged, then the halves.
        const auto merges = std::count_if(stops.begin(), stops.end(),
                                          [](const Stop &s) { return s.point == "temporaries"; });
        EXPECT_EQ(merges, 3);
        // Before the first half is installed its steps are a plain merge's: of them, only the
        // first compaction and the start of the merge are stops here.
        const auto install = std::find_if(stops.begin(), stops.end(),
                                          [](const Stop &s) { return s.point == "install"; });
        stops.erase(std::remove_if(stops.begin(), install,
                                   [](const Stop &s) {
                                       return s.nth != 1 ||
                                              (s.point != "compacted" && s.point != "temporaries");
                                   }),
                    install);
    }
    for (const Stop &stop : stops) {
        ScratchDir run{"kimcr"};
        base.copy_to(run);
        const kitest::ChildEnd end = kitest::run_child(stop, [&] { run_merge(run, v); });
        ASSERT_TRUE(end.as_planned() || end.completed()) << end.describe();
        if (v.follower && stop.point == "install-follower" && stop.nth == 1) {
            ScratchDir half{"kimch"};
            run.copy_to(half);
            half_renamed(half, v.follower, v.followerWas);
            in_child([&] {
                check(half, kDeleted, expected, 2 * v.indexes,
                      std::string(v.name) + " half renamed " + stop.describe());
            });
        }
        in_child([&] {
            check(run, kDeleted, expected, 2 * v.indexes,
                  std::string(v.name) + " " + stop.describe());
        });
    }
}

// The install's intent, damaged after every file moved: it is not followed, and the open takes
// the staged record from the files as they stand.
TEST(MergeCrashIntent, ADamagedIntentMovesNothingAndTheFilesStillDecide) {
    const Variant v{"plain", 4, false};
    ScratchDir base{"kimib"};
    in_child([&] { make_base(base, v); });
    const auto expected = scanned(2 * v.indexes);
    ScratchDir run{"kimir"};
    base.copy_to(run);
    const kitest::ChildEnd end =
        kitest::run_child(Stop::at_point("install-merged"), [&] { run_merge(run, v); });
    ASSERT_TRUE(end.as_planned()) << end.describe();
    const std::string intent = ".tmp.kestrum.install";
    const kitest::Bytes whole = run.read(intent);
    ASSERT_FALSE(whole.empty());
    struct Damage {
        const char *what;
        size_t at;  // the byte flipped, or the length kept when cut
        bool cut;
    };
    const Damage damages[] = {
        {"version", 0, false}, {"list", 1, false},   {"progress", 4, false},
        {"start", 8, false},   {"count", 12, false}, {"length", 16, false},
        {"name", 25, false},   {"check", 86, false}, {"cut short", 40, true},
        {"empty", 0, true},
    };
    for (const Damage &d : damages) {
        ScratchDir dir{"kimid"};
        run.copy_to(dir);
        kitest::Bytes bytes = whole;
        if (d.cut)
            bytes.resize(d.at);
        else
            bytes[d.at] ^= 0x04;
        ASSERT_TRUE(dir.write(intent, bytes));
        in_child([&] { check(dir, kDeleted, expected, 2 * v.indexes, d.what); });
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, MergeCrash,
                         ::testing::Values(Variant{"plain", 4, false, "live.1.", "live.4."},
                                           Variant{"vacuum", 4, true}, Variant{"one", 1, false},
                                           Variant{"split", 9, false}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
