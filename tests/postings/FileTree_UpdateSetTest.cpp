// Directory update set: recording documents under paths, refused paths, table growth and
// tombstones, moves, scoped postings, and the stream form with damaged and cut input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "ScratchDir.h"
#include "TestLog.h"
#include "base/KIErrors.h"
#include "base/KIHash.h"
#include "common/streams/StoreStream.h"
#include "postings/FileTree_UpdateSet.h"

namespace {

using kitest::Bytes;
using kitest::ScratchDir;

// Pairs a root directory with the posting base that its chains live in. A node refers to its
// newest posting through lastPosting, and the rest of the chain is followed inside base, so nodes
// of one Tree can't be read with the base of another.
struct Tree {
    PostingBase base;
    CIUpdateDirectory_t root{};
    Tree() {
        PostingBaseInit(&base);
        root.fileid = kDirectoryRootId;
    }
    ~Tree() {
        freeDirectoryUpdates(&root);
        PostingBaseDestroy(&base);
    }
    // Paths run from the directory itself up to the root, whose id may close the path or be left
    // out. A closing root id is dropped here, and getDirectory gets the index of the outermost
    // remaining entry: {7, 2} and {7} both pass 0. The false means that a lookup creates no nodes.
    CIUpdateDirectory_t *at(std::vector<uint64_t> path) {
        int depth = int(path.size());
        if (depth && path.back() == kDirectoryRootId) --depth;
        return getDirectory(&root, depth - 1, path.data(), false);
    }
    // Unlike at(), this hands over the full path length, root id included, so that the functions
    // under test deal with both spellings themselves.
    int append(std::vector<uint64_t> path, uint64_t doc) {
        return appendChildFile(&base, &root, int(path.size()), path.data(), doc);
    }
    // Postings of a node, newest first: (doc, value, update).
    std::vector<std::tuple<uint64_t, uint32_t, bool>> postings(const CIUpdateDirectory_t *d) {
        std::vector<std::tuple<uint64_t, uint32_t, bool>> out;
        // A directory that exists merely as a step on the way to a deeper one has no chain to
        // walk.
        if (!directoryHasPostings(*d)) return out;
        PostingBaseForEach(&base, d->lastPosting, [&](const TermUpdate &p) {
            // A posting has two layouts, and this test decides which one may be read: upd carries
            // an id wider than 32 bits and a type, rel a document and its frequency.
            if (termUpdateIsUpdate(p))
                out.emplace_back(p.upd.docId, p.upd.type, true);
            else
                out.emplace_back(p.rel.docId, p.rel.freq, false);
        });
        return out;
    }
    // Every node as id -> (parent id, postings), for comparing trees.
    std::map<uint64_t, std::pair<uint64_t, std::vector<std::tuple<uint64_t, uint32_t, bool>>>>
    shape() {
        std::map<uint64_t, std::pair<uint64_t, std::vector<std::tuple<uint64_t, uint32_t, bool>>>>
            out;
        // An explicit work list keeps the walk iterative, so a deep tree costs heap and not call
        // stack.
        std::vector<CIUpdateDirectory_t *> stack{&root};
        out[root.fileid] = {0, postings(&root)};
        while (!stack.empty()) {
            CIUpdateDirectory_t *d = stack.back();
            stack.pop_back();
            if (!d->children) continue;
            for (uint64_t i = 0; i + 1 < d->children->pageSize; ++i) {
                CIUpdateDirectory_t *c = &d->children->nodes[i];
                // Ids below the root's mark slots that hold no directory, such as tombstones.
                if (c->fileid < kDirectoryRootId) continue;
                // The map is keyed by id alone: if one id sits under two parents, the entry
                // visited last replaces the other.
                out[c->fileid] = {d->fileid, postings(c)};
                stack.push_back(c);
            }
        }
        return out;
    }
};

// Stream helpers over a scratch file.
Bytes store(Tree &t, const ScratchDir &dir) {
    // Truncating matters when a test stores twice in the same scratch directory, as a shorter
    // second stream would otherwise keep the tail of the first.
    const int fd = openat(dir.fd(), "tree", O_RDWR | O_CREAT | O_TRUNC, 0600);
    store_stream_t s;
    EXPECT_TRUE(store_stream_init_fd(&s, fd, 0, true));
    EXPECT_EQ(storeDirStoreUpdateSet(&t.base, &t.root, &s), 1);
    // The flush has to come before dir.read below, which reads the file itself and not the
    // stream's buffer.
    EXPECT_EQ(store_stream_flush(&s, false), 0);
    store_stream_destroy(&s);
    close(fd);
    return dir.read("tree");
}

// Returns the result of the restore unchecked, 1 for accepted and 0 for refused, because callers
// feed it both good and damaged bytes.
int restore(Tree &t, const ScratchDir &dir, const Bytes &bytes) {
    dir.write("in", bytes);
    const int fd = openat(dir.fd(), "in", O_RDONLY);
    store_stream_t s;
    EXPECT_TRUE(store_stream_init_fd(&s, fd, 0, false));
    const int r = restoreDirStoreUpdateSet(&t.base, &t.root, &s);
    store_stream_destroy(&s);
    close(fd);
    return r;
}

TEST(DirectoryUpdateSet, FirstAndSecondDocumentOfADirectory) {
    Tree t;
    ASSERT_EQ(t.append({7, 2}, 11), 0);
    CIUpdateDirectory_t *seven = t.at({7});
    ASSERT_NE(seven, nullptr);
    EXPECT_EQ(t.root.children->childCount, 1u);
    EXPECT_EQ(t.postings(seven),
              (std::vector<std::tuple<uint64_t, uint32_t, bool>>{{11, 1, false}}));
    EXPECT_EQ(t.base.used, 1u);
    // A path without the root id names the same node.
    ASSERT_EQ(t.append({7}, 12), 0);
    EXPECT_EQ(t.at({7, 2}), seven);
    EXPECT_EQ(t.base.used, 2u);
    // The second posting of the node points back at the first: the link is 1 shifted left by one,
    // so 2, with the lowest bit clear.
    EXPECT_EQ(seven->lastPosting.rel.link, 1u << 1);
    // This document id needs 34 bits. Cut to 32 it would come back as 5, which the comparison
    // below would show.
    ASSERT_EQ(
        addChildFile(&t.base, &t.root, 2, std::vector<uint64_t>{7, 2}.data(), (1ull << 33) + 5), 0);
    ASSERT_EQ(removeChildFile(&t.base, &t.root, 1, std::vector<uint64_t>{7}.data(), 11), 0);
    EXPECT_EQ(t.postings(seven), (std::vector<std::tuple<uint64_t, uint32_t, bool>>{
                                     {11, kUpdatePostingRemoved, true},
                                     {(1ull << 33) + 5, kUpdatePostingAdded, true},
                                     {12, 1, false},
                                     {11, 1, false}}));
    // A document directly in the root.
    ASSERT_EQ(t.append({2}, 13), 0);
    EXPECT_EQ(t.postings(&t.root),
              (std::vector<std::tuple<uint64_t, uint32_t, bool>>{{13, 1, false}}));
}

TEST(DirectoryUpdateSet, PathsThatCannotBeRecordedAreRefused) {
    kitest::QuietLog quiet;
    Tree t;
    // In order: id 0 as the directory, 0 in the root's place, the root id in the middle, the
    // reserved id 1 as a parent, 1 alone, and a directory inside itself.
    const std::vector<std::vector<uint64_t>> bad = {
        {0, 7, 2}, {7, 0}, {9, 2, 7}, {9, 1, 2}, {1}, {9, 9, 2},
    };
    for (const auto &path : bad) {
        EXPECT_EQ(t.append(path, 5), ki::kErrInvalid) << path.size();
        // The path must be checked whole before any node is made. Otherwise {0, 7, 2} could leave
        // directory 7 behind under the root.
        EXPECT_EQ(t.root.children, nullptr);
    }
    EXPECT_EQ(appendChildFile(&t.base, &t.root, -1, nullptr, 5), ki::kErrInvalid);
    EXPECT_EQ(t.append({7, 2}, 0), ki::kErrInvalid);  // no document
}

// Ids whose home slot in a table of pageSize is the same.
std::vector<uint64_t> colliding(uint64_t pageSize, size_t n) {
    // The mask needs pageSize to be a power of two, and n must be at least 1 or the loop never
    // ends. The search starts at 3, the first id above the root's. For 8 slots and n = 4 it takes
    // at most 25 ids, since 24 can still be spread three to a slot.
    std::map<uint64_t, std::vector<uint64_t>> bySlot;
    for (uint64_t id = 3;; ++id) {
        auto &v = bySlot[QVHashQuick64(id) & (pageSize - 1)];
        v.push_back(id);
        if (v.size() == n) return v;
    }
}

TEST(DirectoryUpdateSet, TablesDoubleBeforeTheyFillAndKeepTombstones) {
    Tree t;
    ASSERT_EQ(t.append({10}, 1), 0);
    ASSERT_EQ(t.append({11}, 2), 0);
    // Worked like the sum below, the second insert gives 5 x 1 + 5 = 10, which is under 12, so the
    // table stays at 4.
    EXPECT_EQ(t.root.children->pageSize, 4u);
    ASSERT_EQ(t.append({12}, 3), 0);  // 5 x 2 + 5 >= 12
    EXPECT_EQ(t.root.children->pageSize, 8u);
    EXPECT_EQ(t.root.children->childCount, 3u);
    for (uint64_t id : {10, 11, 12}) EXPECT_NE(t.at({id}), nullptr);

    // Three ids probing from one home slot of a table of 8 below node 20.
    const std::vector<uint64_t> same = colliding(8, 4);
    const std::vector<uint64_t> ids(same.begin(), same.begin() + 3);
    // Node 20 isn't recorded beforehand: the first of these paths creates it on the way to its
    // child.
    for (uint64_t id : ids) ASSERT_EQ(t.append({id, 20}, id), 0);
    ASSERT_EQ(t.append({30, 20}, 9), 0);
    CIUpdateDirectory_t *twenty = t.at({20});
    // The ids were chosen to collide under a mask of 7, so the probing checks below hold good just
    // while the table has 8 slots.
    ASSERT_EQ(twenty->children->pageSize, 8u);
    // Move the first away: it leaves a tombstone the others are still found past.
    std::vector<uint64_t> from{ids[0], 20, 2}, to{40, 2};
    // The second path names the new parent, not the new place of the directory itself: ids[0] ends
    // up below 40, which no earlier append has recorded.
    ASSERT_TRUE(moveDirectory(&t.root, 3, from.data(), 2, to.data()));
    twenty = t.at({20});  // the root's table may have grown
    // Four children less the one moved: a tombstone doesn't count as a child.
    EXPECT_EQ(twenty->children->childCount, 3u);
    uint64_t slot;
    // When the id isn't found, slot still reports where it would be inserted, which here is the
    // tombstone left by the move.
    EXPECT_EQ(findChild(twenty->children, ids[0], &slot), nullptr);
    EXPECT_EQ(twenty->children->nodes[slot].fileid, kDirectoryTombstone);
    const uint64_t tomb = slot;
    // Had the slot been marked empty instead, a probe from the shared home slot would stop there
    // and lose these two.
    for (size_t i = 1; i < ids.size(); ++i)
        EXPECT_NE(findChild(twenty->children, ids[i], &slot), nullptr);
    // A new id of the same home slot takes the tombstone.
    const uint64_t fresh = same[3];
    EXPECT_EQ(findChild(twenty->children, fresh, &slot), nullptr);
    EXPECT_EQ(slot, tomb);
}

TEST(DirectoryUpdateSet, MovesCarryPostingsAndSubtrees) {
    Tree t;
    ASSERT_EQ(t.append({9, 7, 2}, 1), 0);
    ASSERT_EQ(t.append({15, 9, 7, 2}, 2), 0);
    ASSERT_EQ(t.append({8, 2}, 3), 0);
    std::vector<uint64_t> from{9, 7, 2}, to{8, 2};
    EXPECT_TRUE(moveDirectory(&t.root, 3, from.data(), 2, to.data()));
    CIUpdateDirectory_t *nine = t.at({9, 8});
    ASSERT_NE(nine, nullptr);
    EXPECT_EQ(t.postings(nine), (std::vector<std::tuple<uint64_t, uint32_t, bool>>{{1, 1, false}}));
    ASSERT_NE(t.at({15, 9, 8}), nullptr);
    EXPECT_EQ(t.at({9, 7}), nullptr);
    // The old parent stays in the tree with an empty table. It isn't pruned when its last child
    // leaves.
    EXPECT_EQ(t.at({7})->children->childCount, 0u);
    // The same move again finds no 9 under 7 any more, and so reports false.
    EXPECT_FALSE(moveDirectory(&t.root, 3, from.data(), 2, to.data()));

    kitest::QuietLog quiet;
    // Below itself, or to where it is already (the id twice in the tree): refused, unchanged.
    std::vector<uint64_t> self{9, 8, 2}, below{15, 9, 8, 2};
    // 15 is a child of 9, so this move would tie the two into a loop cut off from the root.
    EXPECT_FALSE(moveDirectory(&t.root, 3, self.data(), 4, below.data()));
    // Puts a second 9 under 5 while the first is still under 8. Moving it to 8 would give one
    // table two children with the same id.
    ASSERT_EQ(t.append({9, 5, 2}, 4), 0);
    std::vector<uint64_t> twice{9, 5, 2}, other{8, 2};
    const auto before = t.shape();
    EXPECT_FALSE(moveDirectory(&t.root, 3, twice.data(), 2, other.data()));
    EXPECT_EQ(t.shape(), before);
}

TEST(DirectoryUpdateSet, ScopedPostingsParentsFirst) {
    Tree t;
    ASSERT_EQ(t.append({2}, 1), 0);
    ASSERT_EQ(t.append({7, 2}, 2), 0);
    ASSERT_EQ(t.append({8, 7, 2}, 3), 0);
    ASSERT_EQ(t.append({9, 2}, 4), 0);
    (void)getDirectory(&t.root, 1, std::vector<uint64_t>{10, 9}.data(), true);  // no postings
    // Reading rel is valid here because each posting in this test comes from append, which writes
    // that layout.
    auto gather = [](TermUpdate *p, void *c) {
        static_cast<std::vector<uint32_t> *>(c)->push_back(p->rel.docId);
    };
    std::vector<uint32_t> all;
    applyToChildren(&t.root, 1, std::vector<uint64_t>{2}.data(), true, gather, &all);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0], 1u);
    // Parents come before their children, but the order of siblings such as 7 and 9 is left open,
    // so positions are compared rather than the whole list.
    const auto pos = [&](uint32_t d) { return std::find(all.begin(), all.end(), d) - all.begin(); };
    EXPECT_LT(pos(2), pos(3));
    std::vector<uint32_t> one;
    // Without recursion the scope is directory 7 alone, and document 3 in its child 8 is left out.
    applyToChildren(&t.root, 2, std::vector<uint64_t>{7, 2}.data(), false, gather, &one);
    EXPECT_EQ(one, std::vector<uint32_t>{2});
    std::vector<uint32_t> none;
    applyToChildren(&t.root, 1, std::vector<uint64_t>{44}.data(), true, gather, &none);
    EXPECT_TRUE(none.empty());
}

TEST(DirectoryUpdateSet, StreamOfTheBareRootAndOfNothing) {
    ScratchDir dir;
    Tree t;
    EXPECT_EQ(store(t, dir), (Bytes{0x02, 0x00, 0x00}));
    Tree back;
    EXPECT_EQ(restore(back, dir, {0x02, 0x00, 0x00}), 1);
    EXPECT_EQ(back.root.fileid, kDirectoryRootId);
    EXPECT_EQ(back.root.children, nullptr);
    Tree empty;
    // A stream of no bytes is accepted as an empty set, whereas one that ends right after the root
    // id is refused, as a case further down shows.
    EXPECT_EQ(restore(empty, dir, {}), 1);
    EXPECT_EQ(empty.root.fileid, kDirectoryRootId);
}

TEST(DirectoryUpdateSet, StreamBytesOfASmallTree) {
    ScratchDir dir;
    Tree t;
    ASSERT_EQ(t.append({7, 2}, 3), 0);
    ASSERT_EQ(t.append({7, 2}, 5), 0);
    // root 02, no postings 00, one child 01; node 07, 2 postings: 5 x 4 + 1, (5 - 3) x 4 + 1,
    // no positions 00, no children 00.
    EXPECT_EQ(store(t, dir), (Bytes{0x02, 0x00, 0x01, 0x07, 0x02, 0x15, 0x09, 0x00, 0x00}));
}

// A random tree with every kind of posting.
void grow_random(Tree &t, std::mt19937 &rng, int docs) {
    // Known directories, each as a path from itself up to the root. At first there is just the
    // root.
    std::vector<std::vector<uint64_t>> paths{{2}};
    uint64_t next = 3;
    for (int d = 1; d <= docs; ++d) {
        std::vector<uint64_t> p = paths[rng() % paths.size()];
        // About one document in three opens a new directory below the chosen one. Ids are handed
        // out once, counting up from 3, so no id appears twice in the tree and each path stays
        // recordable.
        if (rng() % 3 == 0) {
            p.insert(p.begin(), next++);
            paths.push_back(p);
        }
        switch (rng() % 4) {
            case 0:
                // The offsets keep the kinds apart: with 600 documents, plain ids are 1 to 600,
                // added ones 1001 to 1600 and removed ones 2001 to 2600.
                ASSERT_EQ(addChildFile(&t.base, &t.root, int(p.size()), p.data(), 1000 + d), 0);
                break;
            case 1:
                ASSERT_EQ(removeChildFile(&t.base, &t.root, int(p.size()), p.data(), 2000 + d), 0);
                break;
            default:
                ASSERT_EQ(appendChildFile(&t.base, &t.root, int(p.size()), p.data(), d), 0);
        }
    }
}

TEST(DirectoryUpdateSet, StreamRoundTripOfARandomTree) {
    ScratchDir dir;
    std::mt19937 rng(26);
    Tree t;
    grow_random(t, rng, 600);
    const Bytes bytes = store(t, dir);
    Tree back;
    ASSERT_EQ(restore(back, dir, bytes), 1);
    // Compares parents and posting chains by id, so the slots that children occupy in either tree
    // play no part.
    EXPECT_EQ(back.shape(), t.shape());
    // Stored again, the restored tree gives a stream of the same length.
    EXPECT_EQ(store(back, dir).size(), bytes.size());
}

TEST(DirectoryUpdateSet, DamagedAndCutStreamsAreRefused) {
    kitest::QuietLog quiet;
    ScratchDir dir;
    struct Case {
        const char *what;
        Bytes bytes;
    };
    // Streams read as id, posting count, postings, a positions byte if there are postings, then
    // child count and children. In "ids not descending", the first 0x15 is document 5 (5 x 4 + 1)
    // and the second steps down by 5 again, to 0. In "relative id 0", 0x01 is a step of 0.
    const Case cases[] = {
        {"root id 0", {0x00, 0x00, 0x00}},
        {"root id 7", {0x07, 0x00, 0x00}},
        {"child id 2", {0x02, 0x00, 0x01, 0x02, 0x00, 0x00}},
        {"child id 1", {0x02, 0x00, 0x01, 0x01, 0x00, 0x00}},
        {"child twice", {0x02, 0x00, 0x02, 0x07, 0x00, 0x00, 0x07, 0x00, 0x00}},
        {"child as its parent", {0x02, 0x00, 0x01, 0x07, 0x00, 0x01, 0x07, 0x00, 0x00}},
        {"positions after postings", {0x02, 0x01, 0x05, 0x01}},
        {"relative id 0", {0x02, 0x01, 0x01, 0x00, 0x00}},
        {"ids not descending", {0x02, 0x02, 0x15, 0x15, 0x00, 0x00}},
        {"type word 1", {0x02, 0x01, 0x0E, 0x01, 0x00, 0x00}},
        {"more children than bytes", {0x02, 0x00, 0xFF, 0xFF, 0x03, 0x07, 0x00, 0x00}},
        {"a child missing", {0x02, 0x00, 0x02, 0x07, 0x00, 0x00}},
        {"cut inside postings", {0x02, 0x02, 0x15}},
        {"cut before the posting count", {0x02}},
        {"malformed count", {0x02, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}},
    };
    for (const Case &c : cases) {
        Tree t;
        EXPECT_EQ(restore(t, dir, c.bytes), 0) << c.what;
        // A refusal must leave no partial tree, even where a sound child was read first, as in
        // "child twice".
        EXPECT_EQ(t.root.children, nullptr) << c.what;
    }
    // Every cut of a real stream either fails or stops at a child count (the tree then lacks
    // nothing but empty tables); random damage never crashes.
    std::mt19937 rng(5);
    Tree t;
    grow_random(t, rng, 150);
    const Bytes bytes = store(t, dir);
    // Results are ignored because some cuts are acceptable, the first being the empty stream. Each
    // Tree is also destroyed in its round, which exercises freeing whatever a failed restore left.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        Tree back;
        (void)restore(back, dir, Bytes(bytes.begin(), bytes.begin() + long(cut)));
    }
    for (int round = 0; round < 300; ++round) {
        Bytes damaged = bytes;
        // The new byte may equal the old one, so a round can leave the stream intact and no result
        // can be expected.
        for (int k = 0; k < 3; ++k) damaged[rng() % damaged.size()] = uint8_t(rng());
        Tree back;
        (void)restore(back, dir, damaged);
    }
}

TEST(DirectoryUpdateSet, DeepPathsNeverReachTheStack) {
    ScratchDir dir;
    Tree t;
    std::vector<uint64_t> path;
    // Ids 200003 down to 4 make a chain of 200000 directories with the document in the innermost.
    // Appending, storing, restoring, looking up, visiting and freeing each have to get through it
    // without one call frame per level.
    for (uint64_t id = 200003; id > 3; --id) path.push_back(id);
    path.push_back(2);
    ASSERT_EQ(t.append(path, 1), 0);
    const Bytes bytes = store(t, dir);
    Tree back;
    ASSERT_EQ(restore(back, dir, bytes), 1);
    EXPECT_NE(back.at(path), nullptr);
    std::vector<uint32_t> all;
    // A depth of 0 with no path means the root itself, and with recursion on, the visit must go
    // down the whole chain to reach the single posting.
    applyToChildren(
        &back.root, 0, nullptr, true,
        [](TermUpdate *p, void *c) {
            static_cast<std::vector<uint32_t> *>(c)->push_back(p->rel.docId);
        },
        &all);
    EXPECT_EQ(all, std::vector<uint32_t>{1});
}

}  // namespace
