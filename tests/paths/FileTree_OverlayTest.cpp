// Directory overlay: recording moves, stored places and the removed-items table, path lists,
// lookups that combine an overlay with a forward store that has not absorbed the moves (checked
// against a model of the moved tree), readers beside a writer, and "dirStore.overlay": its bytes,
// damaged files and a writer killed while it replaces the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "CrashHarness.h"
#include "DirectoryStoreTestUtil.h"
#include "TestLog.h"
#include "paths/FileTree_Overlay.h"

namespace {

using namespace paths_test;
using Ids = std::vector<uint64_t>;

// Owns one reference to an overlay. Copying is off because two copies would release the same
// reference twice, and the destructor also runs when a failed ASSERT leaves a test early.
struct Overlay {
    DirectoryOverlayRef o = createOverlayTree();
    ~Overlay() { releaseOverlayTree(o); }
    Overlay() = default;
    Overlay(const Overlay &) = delete;
    Overlay &operator=(const Overlay &) = delete;
    // Both paths run from the directory up towards the root. `to` is the path of the new parent,
    // without the directory that moves: {9, 7, 2} to {8, 2} takes 9 out of 7 and puts it below 8.
    // The result is 0 when the move was recorded.
    int move(Ids from, Ids to) {
        return directoryOverlayMoveDirectory(o, int(from.size()), from.data(), int(to.size()),
                                             to.data());
    }
};

struct Move {
    Ids from, to;
    bool operator==(const Move &) const = default;
};

// Lists the recorded moves in the order they are handed out. The lambda captures nothing so that
// it converts to a plain function pointer, and the vector travels through the context argument.
// Paths come back without the closing root id, so {9, 7, 2} appears as {9, 7}; only the root
// itself is kept, as {2}.
std::vector<Move> moves_of(DirectoryOverlayRef o) {
    std::vector<Move> out;
    directoryOverlayProcessPaths(
        o,
        [](void *c, uint32_t oc, const uint64_t *op, uint32_t nc, const uint64_t *np) {
            static_cast<std::vector<Move> *>(c)->push_back(
                Move{Ids(op, op + oc), Ids(np, np + nc)});
        },
        &out);
    return out;
}

// The entries of a path list, and whether the scope was hidden; {} for no list.
struct Paths {
    std::vector<Ids> entries;
    bool hidden = false;
    // Tells a null list from a list without entries, which `entries` alone cannot do.
    bool list = false;
};

// Reads one scope's list into a value that tests can compare, then frees the list. The iteration
// and the free are also reached with a null list, as for a new overlay, so both have to accept
// null.
Paths paths_of(DirectoryOverlayRef o, Ids scope, bool recursive) {
    Paths p;
    DirectoryOverlayPaths *list =
        directoryOverlayGetDirectoryPaths(o, int(scope.size()), scope.data(), recursive, &p.hidden);
    p.list = list != nullptr;
    overlayPathsIterate(
        list,
        [](void *c, uint32_t n, const uint64_t *ids) {
            static_cast<std::vector<Ids> *>(c)->push_back(Ids(ids, ids + n));
        },
        &p.entries);
    freePaths(list);
    return p;
}

// Asks whether `id` was taken out of `parent`. The key is the pair: after 9 moves from 7 to 8, (9,
// 7) is found and (9, 8) is not. The query expects its caller to hold the overlay's lock, hence
// the lock and unlock around it.
bool removed(DirectoryOverlayRef o, uint64_t id, uint64_t parent) {
    directoryOverlay_lock(o);
    const bool r = directoryOverlayContainsRemovedItem_locked(o, id, parent);
    directoryOverlay_unlock(o);
    return r;
}

// The node of a path in the new layout (root first: {8, 9} is 9 below 8), read without locks.
const OverlayDirectory_t *node_at(DirectoryOverlayRef o, Ids rootFirst) NO_THREAD_SAFETY_ANALYSIS {
    // The lookup wants the deepest directory first and the index of the last element, so the path
    // is turned round: {8, 9} becomes {9, 8} with index 1, which points at 8, the step nearest the
    // root. Tests rely on a missing node giving null.
    Ids path(rootFirst.rbegin(), rootFirst.rend());
    return ki::dirtree::get_node(&o->root, int(path.size()) - 1, path.data(), false);
}

// A missing node and a node stored directly below the root both give an empty path. A test that
// must tell them apart checks the node for null first.
Ids stored_path(const OverlayDirectory_t *n) {
    return n ? Ids(n->storedPath, n->storedPath + n->storedPathCount) : Ids{};
}

// Reads the count without the lock, with the static lock check switched off. That holds only while
// no other thread changes the overlay, as in the single-threaded tests that call it.
uint32_t removed_count(DirectoryOverlayRef o) NO_THREAD_SAFETY_ANALYSIS { return o->removedCount; }

// No list and no hidden flag together mean the overlay has nothing to say about a scope. This must
// hold for the root, an empty path and paths of several steps alike.
TEST(DirectoryOverlay, ANewOverlayAddsNothing) {
    Overlay ov;
    for (const Ids &scope : {Ids{2}, Ids{}, Ids{9, 7, 2}, Ids{8}}) {
        for (bool recursive : {false, true}) {
            const Paths p = paths_of(ov.o, scope, recursive);
            EXPECT_FALSE(p.list);
            EXPECT_FALSE(p.hidden);
        }
    }
    EXPECT_TRUE(moves_of(ov.o).empty());
    EXPECT_FALSE(removed(ov.o, 9, 7));
}

// Follows one directory through two moves. Its stored path keeps naming the place where the store
// still has it, [7], however often it moves on, because that is where lookups must go to find its
// postings.
TEST(DirectoryOverlay, MovingNineBelowEightAndOnBelowFive) {
    Overlay ov;
    ASSERT_EQ(ov.move({9, 7, 2}, {8, 2}), 0);
    EXPECT_EQ(moves_of(ov.o), (std::vector<Move>{{{9, 7}, {8}}}));
    EXPECT_TRUE(removed(ov.o, 9, 7));
    EXPECT_FALSE(removed(ov.o, 9, 8));
    EXPECT_FALSE(removed(ov.o, 7, 2));
    const OverlayDirectory_t *nine = node_at(ov.o, {8, 9});
    ASSERT_NE(nine, nullptr);
    EXPECT_TRUE(nine->moved);
    EXPECT_EQ(stored_path(nine), Ids{7});
    EXPECT_FALSE(node_at(ov.o, {8})->moved);  // only a step

    // The recursive list for [8, 2]: one entry (2, [9, 7]), packed as a padded count and ids.
    DirectoryOverlayPaths *list =
        directoryOverlayGetDirectoryPaths(ov.o, 2, Ids{8, 2}.data(), true, nullptr);
    ASSERT_NE(list, nullptr);
    // Three words of eight bytes: the count 2, then 9 and 7, which makes 24.
    ASSERT_EQ(list->used, 24u);
    EXPECT_EQ(list->capacity, 1024u);
    const uint64_t expected[] = {2, 9, 7};
    EXPECT_EQ(std::memcmp(list->buffer, expected, sizeof expected), 0);
    freePaths(list);
    Paths eight = paths_of(ov.o, {8, 2}, false);
    EXPECT_FALSE(eight.list);  // 8 itself did not move
    EXPECT_FALSE(eight.hidden);
    // At its new place 9 is found where the store holds it.
    for (bool recursive : {false, true}) {
        const Paths p = paths_of(ov.o, {9, 8, 2}, recursive);
        EXPECT_TRUE(p.hidden);
        EXPECT_EQ(p.entries, (std::vector<Ids>{{9, 7}}));
    }
    // The old place is left to the removed item: the tree holds nothing there.
    const Paths old = paths_of(ov.o, {9, 7, 2}, true);
    EXPECT_FALSE(old.list);
    EXPECT_FALSE(old.hidden);

    ASSERT_EQ(ov.move({9, 8, 2}, {5, 2}), 0);
    EXPECT_EQ(moves_of(ov.o), (std::vector<Move>{{{9, 7}, {8}}, {{9, 8}, {5}}}));
    // The second move adds no removed item. The store never held 9 below 8, so only the entry (9,
    // 7) is needed to hide the stale place.
    EXPECT_EQ(removed_count(ov.o), 1u);
    EXPECT_EQ(node_at(ov.o, {8, 9}), nullptr);
    EXPECT_EQ(stored_path(node_at(ov.o, {5, 9})), Ids{7});
    EXPECT_EQ(paths_of(ov.o, {5, 2}, true).entries, (std::vector<Ids>{{9, 7}}));
    EXPECT_FALSE(paths_of(ov.o, {8, 2}, true).list);
}

TEST(DirectoryOverlay, StoredPlacesBelowMovedDirectories) {
    Overlay ov;
    // 10 (below 7) moves to 8; then its child 11 and grandchild 12 move out from below it; 13,
    // below the root, moves into 8; 8, so far a step, moves below 5 with what hangs below it.
    ASSERT_EQ(ov.move({10, 7, 2}, {8, 2}), 0);
    // The path names the current layout, where 10 already hangs below 8. The stored place has to
    // be worked out through the moved 10: its own stored parent is 7, so 11 is stored below [10,
    // 7].
    ASSERT_EQ(ov.move({11, 10, 8, 2}, {5, 2}), 0);
    // Here 14 has no node of its own, yet it belongs to the stored path: 12 ends up with [14, 10,
    // 7]. The closing root id is left out of both paths, which is accepted as well.
    ASSERT_EQ(ov.move({12, 14, 10, 8}, {5}), 0);
    ASSERT_EQ(ov.move({13, 2}, {8, 2}), 0);
    ASSERT_EQ(ov.move({8, 2}, {5, 2}), 0);
    EXPECT_EQ(stored_path(node_at(ov.o, {5, 11})), (Ids{10, 7}));
    EXPECT_EQ(stored_path(node_at(ov.o, {5, 12})), (Ids{14, 10, 7}));
    const OverlayDirectory_t *thirteen = node_at(ov.o, {5, 8, 13});
    ASSERT_NE(thirteen, nullptr);
    EXPECT_TRUE(thirteen->moved);
    // An empty stored path on a moved node means that the store holds it directly below the root.
    // The moved flag is what separates this from a node that is only a step.
    EXPECT_EQ(thirteen->storedPathCount, 0u);
    EXPECT_TRUE(node_at(ov.o, {5, 8})->moved);
    for (auto [id, parent] :
         std::vector<std::pair<uint64_t, uint64_t>>{{10, 7}, {11, 10}, {12, 14}, {13, 2}, {8, 2}})
        EXPECT_TRUE(removed(ov.o, id, parent)) << id;

    struct Case {
        Ids scope;
        bool recursive;
        bool hidden;
        std::vector<Ids> entries;
    };
    // In the first case the scope 5 did not move, so it is not hidden, and the list names the
    // stored place of every moved directory below it at any depth. In the last case 10 is the
    // nearest moved directory above 15, so [10, 8, 5] is replaced by [10, 7] and the lookup goes
    // to [15, 14, 10, 7].
    const Case cases[] = {
        {{5, 2}, true, false, {{11, 10, 7}, {12, 14, 10, 7}, {8}, {10, 7}, {13}}},
        {{5, 2}, false, false, {}},
        {{8, 5, 2}, false, true, {{8}}},
        {{13, 8, 5, 2}, false, true, {{13}}},
        {{10, 8, 5, 2}, false, true, {{10, 7}}},
        // Inside a moved directory without a node of its own: mapped to its stored place.
        {{14, 10, 8, 5, 2}, false, true, {{14, 10, 7}}},
        {{15, 14, 10, 8, 5}, true, true, {{15, 14, 10, 7}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.scope));
        Paths p = paths_of(ov.o, c.scope, c.recursive);
        EXPECT_EQ(p.hidden, c.hidden);
        // The order of entries is not part of what is checked, so both sides are sorted before
        // they are compared.
        std::sort(p.entries.begin(), p.entries.end());
        std::vector<Ids> want = c.entries;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(p.entries, want);
    }
}

TEST(DirectoryOverlay, MovesThatCannotBeRecordedChangeNothing) {
    Overlay ov;
    // This first move sets up the refusals that depend on the state of the tree: 9 is already gone
    // from 7, and 8 already has a child 9.
    ASSERT_EQ(ov.move({9, 7, 2}, {8, 2}), 0);
    struct Case {
        Ids from, to;
    };
    // The last entry needs its round brackets: Ids(513, 30) is 513 elements with the value 30,
    // while braces would make a list of two ids.
    const Case refused[] = {
        {{}, {8, 2}},             // no directory
        {{2}, {8, 2}},            // the root
        {{9, 1, 2}, {8, 2}},      // reserved ids
        {{0, 7}, {8}},            //
        {{20, 7, 2}, {4, 0, 2}},  //
        {{20, 7, 2}, {21, 20}},   // below itself
        {{20, 20, 2}, {8}},       // its own parent
        {{9, 7, 2}, {5, 2}},      // 9 moved from 7 already: the paths disagree with the tree
        {{9, 3, 2}, {8, 2}},      // 8 holds 9 already
        {Ids(513, 30), {8}},      // longer than a saved move may be
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(::testing::PrintToString(c.from));
        kitest::QuietLog quiet;
        EXPECT_EQ(ov.move(c.from, c.to), ki::kErrInvalid);
    }
    // A refusal must leave the moves, the removed-items table and the tree as they were. Were only
    // one of them updated, a replay of the moves would no longer build the same overlay.
    EXPECT_EQ(moves_of(ov.o).size(), 1u);
    EXPECT_EQ(removed_count(ov.o), 1u);
    EXPECT_EQ(paths_of(ov.o, {8, 2}, true).entries, (std::vector<Ids>{{9, 7}}));
}

TEST(DirectoryOverlay, ReleaseFreesAtTheLastReference) {
    DirectoryOverlayRef o = createOverlayTree();
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->refCount.load(), 1);
    retainOverlayTree(o);
    // The temporary vectors live until the end of the full expression, so their pointers hold for
    // the whole call but not beyond it.
    ASSERT_EQ(directoryOverlayMoveDirectory(o, 2, Ids{9, 7}.data(), 1, Ids{8}.data()), 0);
    releaseOverlayTree(o);
    EXPECT_EQ(o->refCount.load(), 1);
    EXPECT_EQ(moves_of(o).size(), 1u);  // still whole
    releaseOverlayTree(o);              // frees tree, table and moves (ASan checks the rest)
}

// All entries share the old parent 50 and differ only in the id, so a lookup has to compare both
// halves of the key. Asking after the last insertion shows that entries made early are still found
// once the table holds 1000.
TEST(DirectoryOverlay, TheRemovedTableGrowsAndFindsEveryEntry) {
    Overlay ov;
    std::vector<uint64_t> ids;
    for (uint64_t id = 100; id < 1100; ++id) {
        ASSERT_EQ(ov.move({id, 50, 2}, {60, 2}), 0);
        ids.push_back(id);
    }
    EXPECT_EQ(removed_count(ov.o), 1000u);
    for (uint64_t id : ids) {
        EXPECT_TRUE(removed(ov.o, id, 50));
        EXPECT_FALSE(removed(ov.o, id, 60));
    }
    EXPECT_FALSE(removed(ov.o, 1100, 50));
    EXPECT_EQ(paths_of(ov.o, {60, 2}, true).entries.size(), 1000u);
}

// ---- Overlay and store together, against a model of the moved tree ----

// A tree of directories by parent, with a term id for each directory that has postings.
struct Model {
    // The root has no entry here. An id that is missing makes at() throw, so every chain has to
    // end at 2.
    std::map<uint64_t, uint64_t> parent;  // id -> parent (2: the root)
    std::map<uint64_t, uint64_t> term;    // id -> term id
    Ids chain(uint64_t id) const {        // id first, the root last
        Ids out{id};
        while (id != 2) out.push_back(id = parent.at(id));
        return out;
    }
    // A directory counts as below itself, and everything counts as below the root. Recursive
    // answers need this to include the scope's own term, and the random test uses it to reject
    // moves that would form a cycle.
    bool below(uint64_t id, uint64_t ancestor) const {
        for (; id != 2; id = parent.at(id))
            if (id == ancestor) return true;
        return ancestor == 2;
    }
    // The reference answer for a scope: terms of the whole subtree, or of the scope alone, sorted
    // so that they compare directly with ModelStore::lookup.
    Ids expected(uint64_t scope, bool recursive) const {
        Ids out;
        for (const auto &[id, t] : term)
            if (recursive ? below(id, scope) : id == scope) out.push_back(t);
        std::sort(out.begin(), out.end());
        return out;
    }
};

// A store holding the model's tree, built through path creation.
struct ModelStore {
    // Declared before the store that works through its descriptor. The destructor body frees the
    // store first, and the directory goes only afterwards.
    ScratchDir dir{"ki-overlay"};
    ForwardDirectoryStoreRef fs = createForwardStore(dir.fd(), "1.");
    ~ModelStore() { freeForwardDirectoryStore(fs); }
    ModelStore(const ModelStore &) = delete;
    ModelStore &operator=(const ModelStore &) = delete;
    explicit ModelStore(const Model &m) {
        for (const auto &[id, p] : m.parent) {
            Ids path = m.chain(id);
            // EXPECT rather than ASSERT, because a fatal assertion returns from the function and
            // cannot be used in a constructor.
            EXPECT_EQ(
                directoryStoreMakePathWithPostingsOffset(fs, int(path.size()), path.data(), 0), 0);
        }
        for (const auto &[id, t] : m.term) {
            Ids path = m.chain(id);
            // The posting entry sits below its directory under the same id, so directory 9 with
            // term 90 is stored as {9, 9, 7, 2} with offset 90.
            path.insert(path.begin(), id);
            EXPECT_EQ(
                directoryStoreMakePathWithPostingsOffset(fs, int(path.size()), path.data(), t), 0);
        }
    }
    // Asks the store for a scope, combined with the overlay or, when that is null, on its own.
    // Offsets are sorted but duplicates are kept, so a directory reported at both its old and its
    // new place makes the comparison fail.
    Ids lookup(DirectoryOverlayView *overlay, Ids path, bool recursive) const {
        OQueue_offset_t q;
        oqinit_offset_t(&q, 4);
        const int rc = directoryStoreGetFileListOffsets(fs, overlay, int(path.size()), path.data(),
                                                        &q, recursive);
        Ids out(q.offsets, q.offsets + oqcount_offset_t(&q));
        oqdispose_offset_t(&q);
        // A failed lookup adds a value that no model uses as a term, so the caller's comparison
        // fails. No assertion is made here, which lets reader threads call this too.
        if (rc != 0) out.push_back(~0ull);
        std::sort(out.begin(), out.end());
        return out;
    }
};

// The example move through a store that still holds 9 below 7: its old scope is hidden by the
// removed item, and it is found below 8 at its stored place.
TEST(DirectoryOverlayLookup, TheExampleMoveThroughAStore) {
    Model m;
    m.parent = {{7, 2}, {8, 2}, {9, 7}, {10, 9}};
    m.term = {{7, 70}, {8, 80}, {9, 90}, {10, 100}};
    ModelStore store(m);
    Overlay ov;
    ASSERT_EQ(ov.move({9, 7, 2}, {8, 2}), 0);
    struct Case {
        Ids scope;
        bool recursive;
        Ids withOverlay, storeAlone;
    };
    // 10 never moved itself, but it follows 9: it is hidden at {10, 9, 7, 2} and found at {10, 9,
    // 8, 2}. For the root both columns agree, since the move only shifts 90 and 100 within the
    // tree, and each must still appear exactly once.
    const Case cases[] = {
        {{9, 7, 2}, true, {}, {90, 100}},  // hidden by the removed item (9 from 7)
        {{10, 9, 7, 2}, false, {}, {100}},
        {{7, 2}, true, {70}, {70, 90, 100}},
        {{8, 2}, true, {80, 90, 100}, {80}},
        {{8, 2}, false, {80}, {80}},
        {{9, 8, 2}, false, {90}, {}},
        {{10, 9, 8, 2}, true, {100}, {}},
        {{2}, true, {70, 80, 90, 100}, {70, 80, 90, 100}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.scope));
        EXPECT_EQ(store.lookup(ov.o, c.scope, c.recursive), c.withOverlay);
        EXPECT_EQ(store.lookup(nullptr, c.scope, c.recursive), c.storeAlone);
    }
}

// Builds a random tree with the ids 3 to count + 2. About two thirds of the directories get a
// term, and about a quarter of those terms lie above 2^40, so offsets that do not fit 32 bits are
// covered.
Model random_model(std::mt19937_64 &rng, uint64_t count) {
    Model m;
    for (uint64_t id = 3; id < 3 + count; ++id) {
        // Ids 3 to 7 hang below the root; later ones pick a parent with a smaller id, so no cycle
        // can arise. For id 10 the choice is 3 + rng() % 7, which is 3 to 9.
        const uint64_t p = id < 8 ? 2 : 3 + rng() % (id - 3);
        m.parent[id] = p;
        if (rng() % 3) m.term[id] = (rng() % 4 == 0) ? (1ull << 40) + id : 1000 + id;
    }
    return m;
}

// The store is built once and never told about a move; only the overlay and the model change. Each
// answer of store and overlay together must equal what the moved model gives.
TEST(DirectoryOverlayLookup, AnswersAsIfTheStoreHadMadeEveryMove) {
    for (uint64_t seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937_64 rng(seed);
        Model m = random_model(rng, 80);
        ModelStore store(m);
        Overlay ov;
        for (int step = 0; step < 60; ++step) {
            const uint64_t id = 3 + rng() % 80;
            uint64_t to = rng() % 5 == 0 ? 2 : 3 + rng() % 80;
            // Leaves out moves of a directory into itself or its own subtree, and moves to the
            // parent it already has.
            if (m.below(to, id) || m.parent[id] == to) continue;
            // Both chains are taken before the model changes, because a move names its directory
            // by the place it has just before the move.
            const Ids from = m.chain(id), toPath = m.chain(to);
            ASSERT_EQ(ov.move(from, toPath), 0) << step;
            m.parent[id] = to;
            // Every scope is compared on steps 9, 19 and so on up to 59, when that step made a
            // move.
            if (step % 10 != 9) continue;
            for (uint64_t scope = 2; scope < 3 + 80; ++scope) {
                for (bool recursive : {false, true}) {
                    EXPECT_EQ(store.lookup(ov.o, scope == 2 ? Ids{2} : m.chain(scope), recursive),
                              m.expected(scope, recursive))
                        << "scope " << scope << (recursive ? " recursive" : "") << " step " << step;
                }
            }
        }
        // The same moves replayed from the saved file give the same answers.
        DirectoryOverlayCover cover{{1}, {}};
        ASSERT_EQ(directoryOverlayWriteFile(ov.o, store.dir.fd(), cover), 0);
        // The order of the moves matters in the replay, since a later path may name a place that
        // an earlier move created. Saved paths lack the closing root id and go back into the
        // overlay as they are.
        Overlay replayed;
        DirectoryOverlayCover read;
        ASSERT_EQ(
            directoryOverlayReadFile(
                store.dir.fd(), &read,
                [](void *c, uint32_t oc, const uint64_t *op, uint32_t nc, const uint64_t *np) {
                    EXPECT_EQ(directoryOverlayMoveDirectory(static_cast<DirectoryOverlayRef>(c),
                                                            int(oc), op, int(nc), np),
                              0);
                },
                replayed.o),
            0);
        EXPECT_EQ(read.syncPositions, std::vector<uint32_t>{1});
        for (uint64_t scope = 2; scope < 3 + 80; ++scope)
            EXPECT_EQ(store.lookup(replayed.o, scope == 2 ? Ids{2} : m.chain(scope), true),
                      m.expected(scope, true))
                << scope;
    }
}

// Readers resolve scopes while a writer records moves: each answer is the tree after some number
// of moves, and a reader never sees an earlier tree after a later one.
TEST(DirectoryOverlayLookup, ReadersSeeTheTreeBeforeOrAfterEachMoveNeverAMix) {
    // Containers 3..6 below the root never move; directories 10..49 below them move between
    // them, each with two children of its own.
    Model m;
    for (uint64_t c = 3; c <= 6; ++c) m.parent[c] = 2, m.term[c] = 100 + c;
    for (uint64_t d = 10; d < 50; ++d) {
        // Spreads the directories over the four containers: 10 goes to 3 + 10 % 4 = 5.
        m.parent[d] = 3 + d % 4;
        m.term[d] = 1000 + d;
        // The children are d * 100 and d * 100 + 1, so 10 has 1000 and 1001. Only the first has a
        // term, and it must change containers together with its parent's term.
        m.parent[d * 100] = d, m.term[d * 100] = 100000 + d;
        m.parent[d * 100 + 1] = d;
    }
    ModelStore store(m);
    std::mt19937_64 rng(7);
    std::vector<std::pair<Ids, Ids>> moves;
    std::vector<std::map<uint64_t, Ids>> states;  // container -> answer, after k moves
    auto snapshot = [&] {
        std::map<uint64_t, Ids> s;
        // The root's answer is the same in every state, because moves never leave the tree. It
        // therefore shows a reader that meets a directory in neither place, or in both, halfway
        // through a move.
        for (uint64_t c = 2; c <= 6; ++c) s[c] = m.expected(c, true);
        states.push_back(s);
    };
    snapshot();
    // All moves and their expected answers are worked out before a thread starts. The readers then
    // share `states` without a lock, which would be a race if it still grew.
    for (int k = 0; k < 300; ++k) {
        const uint64_t d = 10 + rng() % 40;
        uint64_t to = 3 + rng() % 4;
        // A draw that hits the present parent is shifted to the next container, with 6 going round
        // to 3, so each of the 300 moves changes the tree.
        if (to == m.parent[d]) to = to == 6 ? 3 : to + 1;
        moves.push_back({m.chain(d), m.chain(to)});
        m.parent[d] = to;
        snapshot();
    }
    Overlay ov;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::atomic<long> answers{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 8; ++r) {
        readers.emplace_back([&, r] {
            size_t last = 0;
            // Runs until the writer is done, but for at least 20 rounds, even if all moves were
            // recorded before this thread got going.
            for (int round = 0; !done.load() || round < 20; ++round) {
                // Each reader starts at a different scope and goes through 2 to 6 in turn.
                const uint64_t c = 2 + (r + round) % 5;
                const Ids got = store.lookup(ov.o, c == 2 ? Ids{2} : Ids{c, 2}, true);
                // Takes the earliest matching state from the last one onwards. Several states can
                // give the same answer for a container, and the smallest match never runs ahead of
                // the state really seen, so a later correct answer is not counted as a failure. An
                // answer that fits only an earlier state is one.
                size_t k = last;
                while (k < states.size() && states[k].at(c) != got) ++k;
                if (k == states.size()) {
                    failures.fetch_add(1);
                    return;
                }
                last = k;
                answers.fetch_add(1);
            }
        });
    }
    for (const auto &[from, to] : moves) {
        ASSERT_EQ(ov.move(from, to), 0);
        // Gives readers a chance to look between two moves.
        std::this_thread::yield();
    }
    // Has to come before the joins, since the readers loop until they see it.
    done.store(true);
    for (std::thread &t : readers) t.join();
    EXPECT_EQ(failures.load(), 0);
    // Eight readers with at least 20 answers each make 160, which guards against passing without
    // having read anything.
    EXPECT_GE(answers.load(), 8 * 20);
    for (uint64_t c = 2; c <= 6; ++c)
        EXPECT_EQ(store.lookup(ov.o, c == 2 ? Ids{2} : Ids{c, 2}, true), states.back().at(c));
}

// ---- "dirStore.overlay" ----

std::vector<Move> read_moves(int dirfd, DirectoryOverlayCover *cover, int *rc) {
    std::vector<Move> out;
    *rc = directoryOverlayReadFile(
        dirfd, cover,
        [](void *c, uint32_t oc, const uint64_t *op, uint32_t nc, const uint64_t *np) {
            static_cast<std::vector<Move> *>(c)->push_back(
                Move{Ids(op, op + oc), Ids(np, np + nc)});
        },
        &out);
    return out;
}

// Both position lists end with a 0. A move is two paths, each a count followed by its ids, and the
// file ends after the last move without a closing mark. Numbers from 128 up take several bytes,
// low seven bits first: 0xAC, 0x02 is 44 + 2 * 128 = 300.
const kitest::Bytes kSavedExample = {
    0x01, 0x03, 0x00,              // sync list: 1, 3
    0x02, 0x00,                    // live list: 2
    0x02, 0x09, 0x07, 0x01, 0x08,  // [9, 7] -> [8]
    0x02, 0x09, 0x08, 0x01, 0x05,  // [9, 8] -> [5]
    0x02, 0x09, 0x05, 0x01, 0x02,  // [9, 5] -> the root, kept as [2]
    0x01, 0xAC, 0x02, 0x01, 0x09,  // [300] -> [9]
};

TEST(DirectoryOverlayFile, BytesOfTheExampleAndTheirReplay) {
    ScratchDir dir("ki-ovfile");
    Overlay ov;
    ASSERT_EQ(ov.move({9, 7, 2}, {8, 2}), 0);
    ASSERT_EQ(ov.move({9, 8, 2}, {5, 2}), 0);
    ASSERT_EQ(ov.move({9, 5, 2}, {2}), 0);
    ASSERT_EQ(ov.move({300, 2}, {9, 2}), 0);
    ASSERT_EQ(directoryOverlayWriteFile(ov.o, dir.fd(), DirectoryOverlayCover{{1, 3}, {2}}), 0);
    EXPECT_EQ(dir.read("dirStore.overlay"), kSavedExample);
    // A successful write must leave nothing behind under this second name.
    EXPECT_FALSE(dir.exists("dirStore.overlay.new"));
    DirectoryOverlayCover cover;
    int rc = -1;
    const std::vector<Move> moves = read_moves(dir.fd(), &cover, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(cover.syncPositions, (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(cover.livePositions, (std::vector<uint32_t>{2}));
    EXPECT_EQ(moves,
              (std::vector<Move>{{{9, 7}, {8}}, {{9, 8}, {5}}, {{9, 5}, {2}}, {{300}, {9}}}));
    // An empty overlay saves its cover alone; no file reads as ENOENT.
    Overlay empty;
    ASSERT_EQ(directoryOverlayWriteFile(empty.o, dir.fd(), DirectoryOverlayCover{}), 0);
    EXPECT_EQ(dir.read("dirStore.overlay"), (kitest::Bytes{0x00, 0x00}));
    EXPECT_TRUE(read_moves(dir.fd(), &cover, &rc).empty());
    // An overlay without moves reads back with 0, which keeps it distinct from a missing file and
    // its ENOENT below.
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(unlinkat(dir.fd(), "dirStore.overlay", 0), 0);
    read_moves(dir.fd(), &cover, &rc);
    EXPECT_EQ(rc, ENOENT);
    kitest::QuietLog quiet;
    // Position 0 is refused because a 0 ends a list in the file, so it could not be read back as a
    // position.
    EXPECT_EQ(directoryOverlayWriteFile(empty.o, dir.fd(), DirectoryOverlayCover{{0}, {}}),
              ki::kErrInvalid);
}

TEST(DirectoryOverlayFile, DamagedFilesHandOutNoMove) {
    ScratchDir dir("ki-ovdamage");
    kitest::QuietLog quiet;
    struct Case {
        const char *what;
        kitest::Bytes bytes;
        int rc;
        size_t moves;
    };
    // Path counts go up to 512: 0x81, 0x04 is 1 + 4 * 128 = 513 and fails at once, while 0x80,
    // 0x04 is a valid 512 that fails for want of ids. Bytes after a 0 count are ignored, which is
    // why that case still gives its one move. A 64-bit varint needs at most ten bytes, so eleven
    // are refused.
    const Case cases[] = {
        {"empty", {}, ki::kErrInvalid, 0},
        {"sync list cut", {0x01}, ki::kErrInvalid, 0},
        {"live list cut", {0x00, 0x05}, ki::kErrInvalid, 0},
        {"lists alone", {0x00, 0x00}, 0, 0},
        {"a 0 ends the moves", {0x00, 0x00, 0x01, 0x09, 0x01, 0x08, 0x00, 0x07}, 0, 1},
        {"count 513", {0x00, 0x00, 0x81, 0x04}, ki::kErrInvalid, 0},
        {"count 512 cut short", {0x00, 0x00, 0x80, 0x04, 0x09}, ki::kErrInvalid, 0},
        {"cut inside a path", {0x00, 0x00, 0x02, 0x09}, ki::kErrInvalid, 0},
        {"cut before the new path", {0x00, 0x00, 0x01, 0x09}, ki::kErrInvalid, 0},
        {"id 1", {0x00, 0x00, 0x01, 0x01, 0x01, 0x08}, ki::kErrInvalid, 0},
        {"id 0 in the new path", {0x00, 0x00, 0x01, 0x09, 0x01, 0x00}, ki::kErrInvalid, 0},
        {"the root moved", {0x00, 0x00, 0x01, 0x02, 0x01, 0x08}, ki::kErrInvalid, 0},
        {"a varint of eleven bytes",
         {0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
         ki::kErrInvalid,
         0},
        {"a position above 32 bits",
         {0x80, 0x80, 0x80, 0x80, 0x10, 0x00, 0x00},
         ki::kErrInvalid,
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(dir.write("dirStore.overlay", c.bytes));
        DirectoryOverlayCover cover;
        int rc = -1;
        EXPECT_EQ(read_moves(dir.fd(), &cover, &rc).size(), c.moves);
        EXPECT_EQ(rc, c.rc);
    }
    // Every cut and random damage of a sound file: no crash, and moves only from a sound file.
    std::mt19937 rng(5);
    // A cut between two moves leaves a sound, shorter file: the first 10 bytes are the two lists
    // and one whole move. Hence the check applies only when the read fails, and then no move may
    // have been handed out, not even those before the damage.
    for (size_t cut = 0; cut <= kSavedExample.size(); ++cut) {
        kitest::Bytes b(kSavedExample.begin(), kSavedExample.begin() + long(cut));
        ASSERT_TRUE(dir.write("dirStore.overlay", b));
        DirectoryOverlayCover cover;
        int rc = -1;
        const size_t n = read_moves(dir.fd(), &cover, &rc).size();
        if (rc != 0) {
            EXPECT_EQ(n, 0u) << cut;
        }
    }
    for (int round = 0; round < 500; ++round) {
        kitest::Bytes b = kSavedExample;
        // Overwrites one to three bytes at random positions. The new value may equal the old one
        // or still form a valid file, so a successful read is allowed here.
        for (int flips = 1 + int(rng() % 3); flips > 0; --flips)
            b[rng() % b.size()] = uint8_t(rng());
        ASSERT_TRUE(dir.write("dirStore.overlay", b));
        DirectoryOverlayCover cover;
        int rc = -1;
        const std::vector<Move> moves = read_moves(dir.fd(), &cover, &rc);
        if (rc != 0) {
            EXPECT_TRUE(moves.empty());
            continue;
        }
        // What a sound read hands out replays into an overlay without a failed check.
        Overlay ov;
        // The overlay may rightly refuse a damaged but readable move, so the result is dropped;
        // what counts is that the replay gets through.
        for (const Move &mv : moves) (void)ov.move(mv.from, mv.to);
    }
    ASSERT_EQ(unlinkat(dir.fd(), "dirStore.overlay", 0), 0);
    // Puts a directory under the file's name, which must be reported as an error and not taken for
    // an empty overlay.
    ASSERT_EQ(mkdirat(dir.fd(), "sub", 0700), 0);
    ASSERT_EQ(renameat(dir.fd(), "sub", dir.fd(), "dirStore.overlay"), 0);
    DirectoryOverlayCover cover;
    int rc = -1;
    read_moves(dir.fd(), &cover, &rc);
    EXPECT_NE(rc, 0);
}

// A writer killed at each step of replacing the file leaves the old file or the new one.
TEST(DirectoryOverlayFileCrash, AKilledWriterLeavesTheOldFileOrTheNew) {
    ScratchDir base("ki-ovbase");
    {
        Overlay ov;
        ASSERT_EQ(ov.move({9, 7, 2}, {8, 2}), 0);
        ASSERT_EQ(directoryOverlayWriteFile(ov.o, base.fd(), DirectoryOverlayCover{{1}, {}}), 0);
    }
    const kitest::Bytes before = base.read("dirStore.overlay");
    // Records the ids 100 to 4999, which is 4900 moves, so the number of moves read back tells the
    // new file from the old one with its single move.
    auto write_new = [](const ScratchDir &dir) {
        Overlay ov;
        for (uint64_t id = 100; id < 5000; ++id) ASSERT_EQ(ov.move({id, 7, 2}, {8, 2}), 0);
        ASSERT_EQ(directoryOverlayWriteFile(ov.o, dir.fd(), DirectoryOverlayCover{{1, 2}, {3}}), 0);
    };
    const kitest::WriteCountdown steps{&gDirectoryStoreExitAfterSteps, 77, "file steps"};
    ScratchDir probe("ki-ovprobe");
    // The dry run works on a copy, because every later run must start from the same old file.
    base.copy_to(probe);
    const long total = kitest::count_writes(steps, [&] { write_new(probe); });
    // Fixes the number of steps, so that a change to how the file is replaced shows up here.
    ASSERT_EQ(total, 3);
    const kitest::Bytes after = probe.read("dirStore.overlay");
    // The round with total + 1 is never stopped, so it covers a writer that finishes.
    for (long n = 1; n <= total + 1; ++n) {
        SCOPED_TRACE(n);
        ScratchDir run("ki-ovrun");
        base.copy_to(run);
        // The writer runs in a child process, so its early exit does not end the test itself.
        const kitest::ChildEnd end =
            kitest::run_child(kitest::Stop::after_write(steps, n), [&] { write_new(run); });
        ASSERT_TRUE(end.as_planned()) << end.describe();
        const kitest::Bytes got = run.read("dirStore.overlay");
        // Compares whole files: a mixture of old and new bytes fails here even if it could still
        // be read.
        EXPECT_TRUE(got == before || got == after);
        DirectoryOverlayCover cover;
        int rc = -1;
        const size_t moves = read_moves(run.fd(), &cover, &rc).size();
        EXPECT_EQ(rc, 0);
        EXPECT_TRUE(moves == 1 || moves == 4900) << moves;
    }
}

}  // namespace
