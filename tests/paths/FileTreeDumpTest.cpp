// Dump and rebuild of forward directory stores: the counts and paths a dump reports, path
// creation with posting references (references above 2^32 kept whole in self-entries), rebuilds
// through a position map, cancelled and failed rebuilds that leave the old store as it was, a
// rebuild killed at each step, and damaged stores.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "CrashHarness.h"
#include "DirectoryStoreTestUtil.h"
#include "TestLog.h"

namespace {

using namespace paths_test;
using Ids = std::vector<uint64_t>;

struct Report {
    Ids path;
    uint64_t posting;
    auto operator<=>(const Report &) const = default;
    friend void PrintTo(const Report &r, std::ostream *os) {
        *os << ::testing::PrintToString(r.path) << ":" << r.posting;
    }
};

std::vector<Report> dump(ForwardDirectoryStoreRef fs, bool postingsOnly, int *rc = nullptr) {
    std::vector<Report> out;
    const int result = dumpDirectoryStore(
        fs, postingsOnly,
        [](void *c, uint32_t count, const uint64_t *path, uint64_t posting) {
            static_cast<std::vector<Report> *>(c)->push_back(
                Report{Ids(path, path + count), posting});
            return false;
        },
        &out);
    if (rc)
        *rc = result;
    else
        EXPECT_EQ(result, 0);
    return out;
}

std::vector<Report> sorted(std::vector<Report> r) {
    std::sort(r.begin(), r.end());
    return r;
}

int make(ForwardDirectoryStoreRef fs, Ids path, uint64_t posting) {
    return directoryStoreMakePathWithPostingsOffset(fs, int(path.size()), path.data(), posting);
}

Ids lookup(ForwardDirectoryStoreRef fs, Ids path, bool recursive) {
    OQueue_offset_t q;
    oqinit_offset_t(&q, 4);
    EXPECT_EQ(
        directoryStoreGetFileListOffsets(fs, nullptr, int(path.size()), path.data(), &q, recursive),
        0);
    Ids out(q.offsets, q.offsets + oqcount_offset_t(&q));
    oqdispose_offset_t(&q);
    std::sort(out.begin(), out.end());
    return out;
}

struct Store {
    ScratchDir dir{"ki-dump"};
    ForwardDirectoryStoreRef fs = createForwardStore(dir.fd(), "1.");
    ~Store() { freeForwardDirectoryStore(fs); }
    Store() = default;
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;
};

TEST(ForwardStoreDump, CountsAndPathsOfEachKindOfReport) {
    Store s;
    EXPECT_TRUE(dump(s.fs, false).empty());  // a new store reports nothing
    // 10 below the root with postings and a child 11 with postings; 11's child 12 childless
    // with postings; 13 below 10 without postings; the root's own postings.
    ASSERT_EQ(make(s.fs, {10, 10, 2}, 100), 0);
    // 10 gains a child: its posting moves to a self-entry.
    ASSERT_EQ(make(s.fs, {11, 10, 2}, 0), 0);
    ASSERT_EQ(make(s.fs, {11, 11, 10, 2}, 101), 0);
    ASSERT_EQ(make(s.fs, {12, 12, 11, 10, 2}, 102), 0);
    ASSERT_EQ(make(s.fs, {13, 10, 2}, 0), 0);
    ASSERT_EQ(make(s.fs, {2, 2}, 99), 0);
    EXPECT_EQ(sorted(dump(s.fs, true)), sorted({
                                            {{2, 2}, 99},
                                            {{10, 10, 2}, 100},          // self-entry, depth 1
                                            {{11, 11, 10, 2}, 101},      // self-entry, depth 2
                                            {{12, 12, 11, 10, 2}, 102},  // childless, depth 3
                                        }));
    // Without postings only, a directory with children and postings comes twice.
    const std::vector<Report> all = dump(s.fs, false);
    EXPECT_EQ(sorted(all), sorted({
                               {{2, 2}, 99},
                               {{10, 2}, 0},
                               {{10, 10, 2}, 100},
                               {{11, 10, 2}, 0},
                               {{13, 10, 2}, 0},
                               {{11, 11, 10, 2}, 101},
                               {{12, 12, 11, 10, 2}, 102},
                           }));
    // Each directory is reported before anything below it.
    auto at = [&](const Report &r) { return std::find(all.begin(), all.end(), r) - all.begin(); };
    EXPECT_LT(at({{10, 2}, 0}), at({{11, 10, 2}, 0}));
    EXPECT_LT(at({{11, 10, 2}, 0}), at({{12, 12, 11, 10, 2}, 102}));

    // A childless directory at depth 2, the edge case as given: (4, [D, D, parent, 2], t).
    Store t;
    ASSERT_EQ(make(t.fs, {21, 21, 20, 2}, 7), 0);
    EXPECT_EQ(dump(t.fs, true), (std::vector<Report>{{{21, 21, 20, 2}, 7}}));
    // A root with only its own postings.
    Store r;
    ASSERT_EQ(make(r.fs, {2, 2}, 5), 0);
    EXPECT_EQ(dump(r.fs, false), (std::vector<Report>{{{2, 2}, 5}}));
}

TEST(ForwardStoreDump, ThePostingFormEndsInTheSelfEntryOrTheItem) {
    Store s;
    ASSERT_EQ(make(s.fs, {31, 30, 2}, 0), 0);  // 30 has a child
    ASSERT_EQ(make(s.fs, {30, 30, 2}, 8), 0);  // so its posting goes to its self-entry
    ASSERT_EQ(make(s.fs, {40, 40, 2}, 9), 0);  // 40 has none: into its item
    EXPECT_EQ(s.fs->root.childPage & kLeafPageBit, kLeafPageBit);
    EXPECT_EQ(lookup(s.fs, {30, 2}, false), Ids{8});
    EXPECT_EQ(lookup(s.fs, {40, 2}, false), Ids{9});
    kitest::QuietLog quiet;
    struct Refusal {
        Ids path;
        uint64_t posting;
        int rc;
    };
    const Refusal refusals[] = {
        {{40, 40, 2}, 10, ki::kErrExists},  // the slot holds a reference already
        {{30, 30, 2}, 10, ki::kErrExists},
        {{30, 2}, 10, ki::kErrExists},  // 30's item holds its page
        {{50, 1, 2}, 1, ki::kErrInvalid},
        {{50, 2}, 0x7FFFFFFFFFFFFFFFull, ki::kErrInvalid},
    };
    for (const Refusal &r : refusals) EXPECT_EQ(make(s.fs, r.path, r.posting), r.rc);
    EXPECT_EQ(lookup(s.fs, {2}, true), (Ids{8, 9}));
    EXPECT_FALSE(s.fs->invalid.load());
}

// References from merges and compactions are 63-bit values: one that moves into a self-entry when
// its directory gains a child page stays whole.
TEST(ForwardStoreDump, AReferenceAbove32BitsSurvivesAMoveIntoASelfEntry) {
    const uint64_t references[] = {1ull << 32, (1ull << 32) + 1, (1ull << 40) + 12345,
                                   0x7FFFFFFFFFFFFFFEull};
    for (uint64_t ref : references) {
        SCOPED_TRACE(ref);
        Store s;
        ASSERT_EQ(make(s.fs, {60, 60, 2}, ref), 0);
        ASSERT_EQ(make(s.fs, {61, 61, 60, 2}, 3), 0);  // 60 gains a child page
        EXPECT_EQ(lookup(s.fs, {60, 2}, false), Ids{ref});
        EXPECT_EQ(lookup(s.fs, {60, 2}, true), (Ids{3, ref}));
        EXPECT_EQ(sorted(dump(s.fs, true)), sorted({{{60, 60, 2}, ref}, {{61, 61, 60, 2}, 3}}));
    }
    // The same through the merge of an update set that gives the directory its first child.
    Store s;
    ASSERT_EQ(make(s.fs, {70, 70, 2}, 1ull << 33), 0);
    CIUpdateDirectory_t root{};
    root.fileid = 2;
    const Ids below = {71, 70};
    ASSERT_NE(getDirectory(&root, 1, below.data(), true), nullptr);
    Container c(10);
    EXPECT_EQ(directoryStoreMergeUpdateSet(s.fs, nullptr, &root, &c.c), 0);
    freeDirectoryUpdates(&root);
    EXPECT_EQ(lookup(s.fs, {70, 2}, false), Ids{1ull << 33});
    EXPECT_EQ(sorted(dump(s.fs, false)),
              sorted({{{70, 2}, 0}, {{70, 70, 2}, 1ull << 33}, {{71, 70, 2}, 0}}));
}

// A tree of count directories with posting references (some above 2^32), built by path creation.
struct RandomTree {
    std::map<uint64_t, uint64_t> parent;
    std::map<uint64_t, uint64_t> posting;
    Ids chain(uint64_t id) const {
        Ids out{id};
        while (id != 2) out.push_back(id = parent.at(id));
        return out;
    }
    RandomTree(uint64_t seed, uint64_t count) {
        std::mt19937_64 rng(seed);
        for (uint64_t id = 3; id < 3 + count; ++id) {
            parent[id] = id < 10 ? 2 : 3 + rng() % (id - 3);
            if (rng() % 4) posting[id] = rng() % 3 ? 5 + id : (1ull << 35) + id;
        }
    }
    void build(ForwardDirectoryStoreRef fs) const {
        for (const auto &[id, p] : parent) ASSERT_EQ(make(fs, chain(id), 0), 0);
        for (const auto &[id, t] : posting) {
            Ids path = chain(id);
            path.insert(path.begin(), id);
            ASSERT_EQ(make(fs, path, t), 0);
        }
    }
};

// Every scope's answer, recursive and not.
std::map<std::pair<uint64_t, bool>, Ids> answers(ForwardDirectoryStoreRef fs, const RandomTree &t) {
    std::map<std::pair<uint64_t, bool>, Ids> out;
    for (bool recursive : {false, true}) {
        out[{2, recursive}] = lookup(fs, {2}, recursive);
        for (const auto &[id, p] : t.parent)
            out[{id, recursive}] = lookup(fs, t.chain(id), recursive);
    }
    return out;
}

TEST(ForwardStoreRebuild, ARebuildAnswersAsTheOldStoreDid) {
    for (uint64_t seed : {1, 2, 3}) {
        SCOPED_TRACE(seed);
        Store old;
        const RandomTree tree(seed, seed == 3 ? 3000 : 300);
        tree.build(old.fs);
        ForwardDirectoryStoreRef fresh = createForwardStore(old.dir.fd(), "tmp.2.");
        ASSERT_NE(fresh, nullptr);
        ASSERT_EQ(compactForwardDirectoryStore(old.fs, fresh, nullptr, nullptr, nullptr, nullptr),
                  0);
        EXPECT_EQ(answers(fresh, tree), answers(old.fs, tree));
        EXPECT_EQ(sorted(dump(fresh, false)), sorted(dump(old.fs, false)));
        // Flushed: it reopens with the same answers.
        freeForwardDirectoryStore(fresh);
        fresh = openForwardStore(old.dir.fd(), "tmp.2.", false, false);
        ASSERT_NE(fresh, nullptr);
        EXPECT_EQ(answers(fresh, tree), answers(old.fs, tree));
        freeForwardDirectoryStore(fresh);
    }
}

// A storage over a file of n 32-bit slots (the map) and one of 64-bit values (the table).
struct Map {
    ScratchDir dir{"ki-map"};
    uint32_map_t map{};
    uint32_map_t table{};  // its storage serves as the table of 64-bit values
    Map(const std::vector<uint32_t> &slots, const std::vector<uint64_t> &values) {
        EXPECT_TRUE(uint32_map_init(&map, fd_create(dir.fd(), "map", O_RDWR | O_CREAT),
                                    uint32_t(slots.size()), 1 << 20));
        EXPECT_TRUE(uint32_map_init(&table, fd_create(dir.fd(), "table", O_RDWR | O_CREAT),
                                    uint32_t(values.size() * 2), 1 << 20));
        EXPECT_EQ(guarded(&map.storage,
                          [&] {
                              std::memcpy(storageResolvePtr(&map.storage, 0, slots.size() * 4),
                                          slots.data(), slots.size() * 4);
                              std::memcpy(storageResolvePtr(&table.storage, 0, values.size() * 8),
                                          values.data(), values.size() * 8);
                              return 0;
                          }),
                  0);
    }
    ~Map() {
        uint32_map_destroy(&map);
        uint32_map_destroy(&table);
    }
};

TEST(ForwardStoreRebuild, ReferencesGoThroughThePositionMap) {
    Store old;
    ASSERT_EQ(make(old.fs, {80, 80, 2}, 1), 0);
    ASSERT_EQ(make(old.fs, {81, 80, 2}, 0), 0);
    ASSERT_EQ(make(old.fs, {81, 81, 80, 2}, 2), 0);
    ASSERT_EQ(make(old.fs, {82, 82, 2}, 3), 0);
    // map[p] is the table index of p's new reference.
    Map m({0, 2, 0, 1}, {0, 1ull << 36, 77});
    ForwardDirectoryStoreRef fresh = createForwardStore(old.dir.fd(), "tmp.3.");
    ASSERT_EQ(
        compactForwardDirectoryStore(old.fs, fresh, &m.map, &m.table.storage, nullptr, nullptr), 0);
    EXPECT_EQ(lookup(fresh, {80, 2}, false), Ids{77});
    EXPECT_EQ(lookup(fresh, {81, 80, 2}, false), Ids{});  // mapped to 0: no postings left
    EXPECT_EQ(lookup(fresh, {82, 2}, false), Ids{1ull << 36});
    freeForwardDirectoryStore(fresh);

    // Failed rebuilds report their error and leave the old store as it was.
    kitest::QuietLog quiet;
    ASSERT_EQ(make(old.fs, {83, 83, 2}, 9), 0);  // 9 lies outside the map of 4
    ASSERT_EQ(flushForwardStore(old.fs, 4), 0);
    const kitest::Bytes before = old.dir.read("1.directoryStoreFile");
    const Ids answer = lookup(old.fs, {2}, true);
    struct Failure {
        const char *what;
        bool useMap, oldInvalid, freshReadOnly;
        int rc;
    };
    const Failure failures[] = {
        {"a reference outside the map", true, false, false, ki::kErrInvalid},
        {"an old store marked invalid", false, true, false, ki::kErrInvalid},
        {"a new store that cannot be written", false, false, true, ki::kErrInvalid},
    };
    for (const Failure &f : failures) {
        SCOPED_TRACE(f.what);
        ForwardDirectoryStoreRef target = createForwardStore(old.dir.fd(), "tmp.4.");
        ASSERT_NE(target, nullptr);
        if (f.freshReadOnly) {
            freeForwardDirectoryStore(target);
            target = openForwardStore(old.dir.fd(), "tmp.4.", true, false);
            ASSERT_NE(target, nullptr);
        }
        old.fs->invalid.store(f.oldInvalid);
        EXPECT_EQ(
            compactForwardDirectoryStore(old.fs, target, f.useMap ? &m.map : nullptr,
                                         f.useMap ? &m.table.storage : nullptr, nullptr, nullptr),
            f.rc);
        old.fs->invalid.store(false);
        freeForwardDirectoryStore(target);
        EXPECT_EQ(old.dir.read("1.directoryStoreFile"), before);
        EXPECT_EQ(lookup(old.fs, {2}, true), answer);
    }
}

struct StopAfter {
    long left;
    static ProgressState next(void *c) {
        return --static_cast<StopAfter *>(c)->left > 0 ? kProgressContinue : kProgressShouldCancel;
    }
};

TEST(ForwardStoreRebuild, ACancelledRebuildStopsAndLeavesTheOldStoreAsItWas) {
    Store old;
    const RandomTree tree(9, 2000);
    tree.build(old.fs);
    ASSERT_EQ(flushForwardStore(old.fs, 3), 0);
    ASSERT_EQ(shadowForwardStore(old.fs, true, nullptr), 0);
    const kitest::Bytes file = old.dir.read("1.directoryStoreFile");
    const kitest::Bytes shadow = old.dir.read("1.directoryStoreFile.shadow");
    const auto before = answers(old.fs, tree);

    // Set before the first report: one path is made, nothing flushed.
    KICancelFlag cancel(1);
    ForwardDirectoryStoreRef fresh = createForwardStore(old.dir.fd(), "tmp.5.");
    EXPECT_EQ(compactForwardDirectoryStore(old.fs, fresh, nullptr, nullptr, &cancel, nullptr),
              kKICanceledError);
    EXPECT_EQ(dump(fresh, false).size(), 1u);
    freeForwardDirectoryStore(fresh);
    // Never flushed: the file's header names no root page.
    kitest::QuietLog quiet;
    ForwardDirectoryStoreRef unflushed = openForwardStore(old.dir.fd(), "tmp.5.", true, false);
    if (unflushed) {
        int rc = 0;
        EXPECT_TRUE(dump(unflushed, false, &rc).empty());
    }
    freeForwardDirectoryStore(unflushed);

    // Stopped half-way by the progress test.
    StopAfter half{long(dump(old.fs, false).size() / 2)};
    const DirectoryStoreProgress progress{StopAfter::next, &half};
    fresh = createForwardStore(old.dir.fd(), "tmp.6.");
    EXPECT_EQ(compactForwardDirectoryStore(old.fs, fresh, nullptr, nullptr, nullptr, &progress),
              kKICanceledError);
    freeForwardDirectoryStore(fresh);
    ASSERT_EQ(unlinkat(old.dir.fd(), "tmp.6.directoryStoreFile", 0), 0);

    EXPECT_EQ(old.dir.read("1.directoryStoreFile"), file);
    EXPECT_EQ(old.dir.read("1.directoryStoreFile.shadow"), shadow);
    EXPECT_EQ(answers(old.fs, tree), before);
    freeForwardDirectoryStore(old.fs);
    old.fs = openForwardStore(old.dir.fd(), "1.", false, false);
    ASSERT_NE(old.fs, nullptr);
    EXPECT_EQ(answers(old.fs, tree), before);
}

// ---- A rebuild killed at each step ----

const RandomTree kCrashTree(11, 4000);

void write_crash_base(const ScratchDir &dir) {
    ForwardDirectoryStoreRef fs = createForwardStore(dir.fd(), "1.");
    ASSERT_NE(fs, nullptr);
    kCrashTree.build(fs);
    ASSERT_EQ(flushForwardStore(fs, 1), 0);
    ASSERT_EQ(shadowForwardStore(fs, true, nullptr), 0);
    freeForwardDirectoryStore(fs);
}

struct PointEvery {
    long every, seen = 0;
    static ProgressState next(void *c) {
        auto *self = static_cast<PointEvery *>(c);
        if (++self->seen % self->every == 0) kitest::crash_point("paths made");
        return kProgressContinue;
    }
};

// What the content index does: rebuild under a temporary prefix, flush, shadow whole, put the new
// store in place.
void rebuild(const ScratchDir &dir) {
    ForwardDirectoryStoreRef old = openForwardStore(dir.fd(), "1.", false, false);
    ASSERT_NE(old, nullptr);
    ForwardDirectoryStoreRef fresh = createForwardStore(dir.fd(), "tmp.1.");
    ASSERT_NE(fresh, nullptr);
    PointEvery points{1500};
    const DirectoryStoreProgress progress{PointEvery::next, &points};
    ASSERT_EQ(compactForwardDirectoryStore(old, fresh, nullptr, nullptr, nullptr, &progress), 0);
    kitest::crash_point("compacted");
    ASSERT_EQ(shadowForwardStore(fresh, true, nullptr), 0);
    kitest::crash_point("shadowed");
    ASSERT_EQ(subvertForwardDirectoryStore(old, fresh), 0);
    freeForwardDirectoryStore(fresh);
}

TEST(ForwardStoreRebuildCrash, AKilledRebuildLeavesAStoreThatAnswersAsBefore) {
    ScratchDir base("ki-rbase");
    write_crash_base(base);
    std::map<std::pair<uint64_t, bool>, Ids> before;
    {
        ForwardDirectoryStoreRef fs = openForwardStore(base.fd(), "1.", true, false);
        ASSERT_NE(fs, nullptr);
        before = answers(fs, kCrashTree);
        freeForwardDirectoryStore(fs);
    }
    std::vector<kitest::Stop> stops = kitest::every_point([&] {
        ScratchDir probe("ki-rprobe");
        base.copy_to(probe);
        rebuild(probe);
    });
    const kitest::WriteCountdown steps{&gDirectoryStoreExitAfterSteps, 77, "file steps"};
    for (long n = 1; n <= 2; ++n) stops.push_back(kitest::Stop::after_write(steps, n, "shadowed"));
    ASSERT_GE(stops.size(), 5u);
    for (const kitest::Stop &stop : stops) {
        SCOPED_TRACE(stop.describe());
        ScratchDir run("ki-rrun");
        base.copy_to(run);
        const kitest::ChildEnd end = kitest::run_child(stop, [&] { rebuild(run); });
        ASSERT_TRUE(end.as_planned()) << end.describe();
        // The store the content index opens, recovered from its shadow as after a crash.
        ForwardDirectoryStoreRef fs = openForwardStore(run.fd(), "1.", false, false);
        ASSERT_NE(fs, nullptr);
        EXPECT_EQ(answers(fs, kCrashTree), before);
        freeForwardDirectoryStore(fs);
        ASSERT_TRUE(recoverForwardStore(run.fd(), "1.", nullptr));
        fs = openForwardStore(run.fd(), "1.", false, false);
        ASSERT_NE(fs, nullptr);
        EXPECT_EQ(answers(fs, kCrashTree), before);
        freeForwardDirectoryStore(fs);
    }
}

// ---- Damaged stores ----

TEST(DirectoryStoreDamage, DamagedForwardPagesEndADumpWithAnErrorNotTheProcess) {
    ScratchDir base("ki-ddamage");
    {
        ForwardDirectoryStoreRef fs = createForwardStore(base.fd(), "1.");
        RandomTree(4, 1500).build(fs);
        ASSERT_EQ(flushForwardStore(fs, 1), 0);
        freeForwardDirectoryStore(fs);
    }
    const kitest::Bytes good = base.read("1.directoryStoreFile");
    kitest::QuietLog quiet;
    std::mt19937 rng(3);
    int failed = 0, opened = 0;
    for (int round = 0; round < 200; ++round) {
        kitest::Bytes bytes = good;
        // Damage the pages (the header page and what lies before it are the open's checks).
        for (int flips = 1 + int(rng() % 8); flips > 0; --flips)
            bytes[1088 + rng() % (bytes.size() - 1088)] = uint8_t(rng());
        ScratchDir dir("ki-drun");
        ASSERT_TRUE(dir.write("1.directoryStoreFile", bytes));
        ForwardDirectoryStoreRef fs = openForwardStore(dir.fd(), "1.", false, false);
        if (!fs) continue;
        ++opened;
        for (bool postingsOnly : {true, false}) {
            int rc = 0;
            dump(fs, postingsOnly, &rc);
            if (rc) ++failed;
        }
        ForwardDirectoryStoreRef fresh = createForwardStore(dir.fd(), "tmp.1.");
        const int rc = compactForwardDirectoryStore(fs, fresh, nullptr, nullptr, nullptr, nullptr);
        EXPECT_TRUE(rc == 0 || rc == EFAULT || rc == ki::kErrInvalid || rc == ki::kErrTooBig) << rc;
        freeForwardDirectoryStore(fresh);
        freeForwardDirectoryStore(fs);
    }
    EXPECT_GT(opened, 0);
    EXPECT_GT(failed, 0);
}

}  // namespace
