// Forward directory store: merges of directory trees and the term ids they hand out, self-entries,
// scoped lookups with and without an overlay, subtree moves, flush, shadow, recovery, renames,
// damaged files and a file that cannot grow.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "CrashHarness.h"
#include "DirectoryStoreTestUtil.h"
#include "FileSizeLimit.h"
#include "TestLog.h"

namespace {

using namespace paths_test;
using kitest::Bytes;

constexpr const char *kPrefix = "7.";
// File names are the prefix followed by a fixed name. RenamesAndReplacement relies on this when it
// expects "9.directoryStoreFile" after a change of prefix.
constexpr const char *kFile = "7.directoryStoreFile";
constexpr const char *kShadowFile = "7.directoryStoreFile.shadow";

// An update set's directory tree as a merge sees it: nodes with a child table (slot order, empty
// slots as NULL) and an optional posting.
struct Node {
    uint64_t id;
    std::vector<Node *> slots;
    // Set once a child is added. While false the node reports 0 slots, so a leaf has no child
    // table at all.
    bool table = false;
    // Null for a directory that merely leads to others: post({11, 12}) gives 12 a posting and
    // leaves 11 without one.
    const TermUpdate *posting = nullptr;
    TermUpdate last{};  // the newest posting: its docId word names the node, for the checks
};

// Undoes what Tree::post stores: the docId word holds the node's address. This works for postings
// made by Tree only; those of a real update set hold document ids, which is why heads_of keys on
// the head pointer instead.
const Node *node_of(const TermUpdate *head) {
    return reinterpret_cast<const Node *>(static_cast<uintptr_t>(head->upd.docId));
}

// A hand-built source for the merge. It owns its nodes and hands out raw pointers to them, so it
// has to outlive every use of a container filled from it, because the container's heads point into
// the nodes.
class Tree : public DirectoryTreeSource {
public:
    // Directory id 2 is the root id of a new store; a merge whose tree has another non-zero root
    // id is refused.
    Tree() { root_ = make(2); }
    Node *root() { return root_; }
    Node *make(uint64_t id) {
        // Each node is allocated on its own, so its address stays put while nodes_ grows. Slots,
        // index keys and the docId words all hold such addresses.
        nodes_.push_back(std::make_unique<Node>(Node{id, {}, false, nullptr, {}}));
        return nodes_.back().get();
    }
    // The node of a path given root first ({A, B}: B below A below the root), made as needed.
    Node *at(std::initializer_list<uint64_t> ids) {
        Node *n = root_;
        for (uint64_t id : ids) {
            // The key is parent and id together, so the same id below two parents gives two nodes.
            // The reference stays valid across make(), which changes nodes_ and not the map.
            Node *&next = index_[{n, id}];
            if (!next) {
                next = make(id);
                n->table = true;
                // Slots are filled in order of creation, which makes the order in which a merge
                // meets the children predictable.
                n->slots.push_back(next);
            }
            n = next;
        }
        return n;
    }
    // Gives the node postings; the posting stands for the head of its chain.
    Node *post(std::initializer_list<uint64_t> ids) {
        // Directories on the way are created without postings. Posting the same path twice returns
        // the same node and changes nothing.
        Node *n = at(ids);
        n->last.upd.docId = reinterpret_cast<uintptr_t>(n);
        n->posting = &n->last;
        return n;
    }

    uint64_t node_id(const void *node) const override { return as(node)->id; }
    uint64_t child_slots(const void *node) const override {
        // A node with 3 children reports 4 slots, and child_at answers null for slot 3, so every
        // merge of such a tree has to pass over an empty slot.
        return as(node)->table ? as(node)->slots.size() + 1 : 0;  // one empty slot at the end
    }
    const void *child_at(const void *node, uint64_t slot) const override {
        return slot < as(node)->slots.size() ? as(node)->slots[slot] : nullptr;
    }
    // Counts filled slots, so for a node with children it is one less than child_slots.
    uint64_t child_count(const void *node) const override { return as(node)->slots.size(); }
    const TermUpdate *last_posting(const void *node) const override { return as(node)->posting; }

private:
    static const Node *as(const void *n) { return static_cast<const Node *>(n); }
    std::vector<std::unique_ptr<Node>> nodes_;
    std::map<std::pair<const Node *, uint64_t>, Node *> index_;
    Node *root_;
};

// A store in its own scratch directory. The destructor body frees the store before the member dir
// is destroyed. Copying is off because two copies would free the same store.
struct Forward {
    ScratchDir dir{"ki-forward"};
    ForwardDirectoryStoreRef fs = nullptr;
    Forward() { fs = createForwardStore(dir.fd(), kPrefix); }
    ~Forward() { freeForwardDirectoryStore(fs); }
    Forward(const Forward &) = delete;
    Forward &operator=(const Forward &) = delete;
    // Frees the current handle first, without flushing, so tests flush beforehand when the
    // reopened store has to hold their changes. A test that has freed fs itself must set it to
    // null before calling this, or it would be freed twice.
    bool reopen(bool readOnly = false, bool fromShadow = false) {
        freeForwardDirectoryStore(fs);
        fs = openForwardStore(dir.fd(), kPrefix, readOnly, fromShadow);
        return fs != nullptr;
    }
};

// Term ids pushed by a scoped lookup, sorted. path: the scope first, the root id last.
std::vector<uint64_t> lookup(ForwardDirectoryStoreRef fs, std::vector<uint64_t> path,
                             bool recursive, DirectoryOverlayView *overlay = nullptr) {
    // The call has to return 0 even when it finds nothing, or the test is marked as failed. A test
    // that expects an error therefore calls directoryStoreGetFileListOffsets directly.
    OQueue_offset_t q;
    oqinit_offset_t(&q, 4);
    EXPECT_EQ(
        directoryStoreGetFileListOffsets(fs, overlay, int(path.size()), path.data(), &q, recursive),
        0);
    // The ids are copied out before the queue that holds them is disposed of.
    std::vector<uint64_t> out(q.offsets, q.offsets + oqcount_offset_t(&q));
    oqdispose_offset_t(&q);
    std::sort(out.begin(), out.end());
    return out;
}

using Ids = std::vector<uint64_t>;

Ids sorted(Ids ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The term id of each node with postings, from a merge's container.
std::map<const void *, uint32_t> terms_of(const TermIdContainer_t &c) {
    std::map<const void *, uint32_t> m;
    // Two entries for one node would collapse into one here, so tests that care about duplicates
    // also check the container's count.
    for (uint64_t i = 0; i < c.count; ++i) m[node_of(c.entries[i].head)] = c.entries[i].termId;
    return m;
}

// Merges a tree in which the directories of posted (each path root first) have postings, with a
// container whose highest id is highest; the merge's result.
int merge(ForwardDirectoryStoreRef fs,
          std::initializer_list<std::initializer_list<uint64_t>> posted, uint32_t highest = 0) {
    // The tree and the container end with this call, so a caller learns the ids through lookups.
    // New ids start at highest + 1: with highest 1, one new directory gets 2.
    Tree t;
    for (auto path : posted) t.post(path);
    Container c(highest);
    return directoryStoreMergeUpdateSet(fs, t, t.root(), &c.c);
}

TEST(ForwardStore, NewStoreHoldsNothing) {
    Forward f;
    ASSERT_NE(f.fs, nullptr);
    EXPECT_EQ(f.fs->root.fileId, 2u);
    // A childPage of 0 means that the root has no children yet, and this has to survive the flush
    // and reopen below.
    EXPECT_EQ(f.fs->root.childPage, 0u);
    EXPECT_EQ(lookup(f.fs, {2}, true), Ids{});
    // A scope whose directories are not in the store is an empty result and not an error.
    EXPECT_EQ(lookup(f.fs, {5, 4, 2}, false), Ids{});
    ASSERT_EQ(flushForwardStore(f.fs, 0), 0);
    ASSERT_TRUE(f.reopen());
    EXPECT_EQ(f.fs->root.childPage, 0u);
    EXPECT_EQ(lookup(f.fs, {2}, true), Ids{});
}

TEST(ForwardStore, MergeHandsOutConsecutiveTermIdsAndReusesThem) {
    Forward f;
    Tree t;
    Node *a = t.post({10}), *b = t.post({11}), *c = t.post({12});
    Container first(100);
    ASSERT_EQ(directoryStoreMergeUpdateSet(f.fs, t, t.root(), &first.c), 0);
    EXPECT_EQ(first.c.highestTermId, 103u);
    ASSERT_EQ(first.c.count, 3u);
    // Ids follow slot order, starting one above the container's highest: 100 gives 101, 102 and
    // 103.
    EXPECT_EQ(terms_of(first.c), (std::map<const void *, uint32_t>{{a, 101}, {b, 102}, {c, 103}}));
    EXPECT_EQ(lookup(f.fs, {10, 2}, false), Ids{101});
    EXPECT_EQ(lookup(f.fs, {12, 2}, true), Ids{103});
    EXPECT_EQ(lookup(f.fs, {2}, true), (Ids{101, 102, 103}));
    EXPECT_EQ(lookup(f.fs, {2}, false), Ids{});  // the root has no documents of its own
    // The items hold bit 63 | id, found through the root's page.
    const CIDirectory_t *item = directoryStorePageFindItemOffset(
        storageResolvePtr(&f.fs->store, f.fs->root.childPage & kPageOffsetMask, 8), 11, nullptr, 0);
    ASSERT_NE(item, nullptr);
    // A directory with postings and no children has no page of its own; its item carries the term
    // id directly, marked by the posting bit.
    EXPECT_EQ(item->childPage, kPostingReferenceBit | 102);

    // A starting id far from the first merge's makes a wrongly issued id visible: a new one would
    // be 501 and would raise highestTermId.
    Container second(500);
    ASSERT_EQ(directoryStoreMergeUpdateSet(f.fs, t, t.root(), &second.c), 0);
    EXPECT_EQ(second.c.highestTermId, 500u);
    EXPECT_EQ(terms_of(second.c), terms_of(first.c));
}

TEST(ForwardStore, ADirectoryWithPostingsKeepsThemAsItsSelfEntry) {
    Forward f;
    // Directory 20 has postings and no children here, so its item in the root's page refers
    // straight to term 1.
    ASSERT_EQ(merge(f.fs, {{20}}), 0);
    Tree t2;
    // Now 20 gets a child and its item must refer to a page. Its term 1 has to be kept inside that
    // page, or the first lookup below would come back empty.
    Node *child = t2.post({20, 21});
    Container c2(1);
    ASSERT_EQ(directoryStoreMergeUpdateSet(f.fs, t2, t2.root(), &c2.c), 0);
    // The container lists the child alone: 20 has no postings in this tree, so the merge passes
    // through it without reporting its id.
    EXPECT_EQ(terms_of(c2.c), (std::map<const void *, uint32_t>{{child, 2}}));
    EXPECT_EQ(lookup(f.fs, {20, 2}, false), Ids{1});
    EXPECT_EQ(lookup(f.fs, {20, 2}, true), (Ids{1, 2}));
    EXPECT_EQ(lookup(f.fs, {21, 20, 2}, false), Ids{2});
    // The directory again, with postings: its self-entry's id comes back.
    Tree t3;
    Node *again = t3.post({20});
    t3.post({20, 22});
    Container c3(10);
    ASSERT_EQ(directoryStoreMergeUpdateSet(f.fs, t3, t3.root(), &c3.c), 0);
    // Directory 20 gets its old id 1, while the new child 22 gets 11, the one after the
    // container's 10.
    EXPECT_EQ(terms_of(c3.c)[again], 1u);
    EXPECT_EQ(lookup(f.fs, {20, 2}, true), (Ids{1, 2, 11}));
}

TEST(ForwardStore, ManyChildrenInOneMergeAndOneByOne) {
    // Both rounds build the same 3000 children, once from one big tree and once through 3000
    // merges that each add a child to a page that is already in the store.
    for (const bool oneByOne : {false, true}) {
        SCOPED_TRACE(oneByOne ? "one by one" : "at once");
        Forward f;
        Container all;
        std::map<uint64_t, uint32_t> term;
        Tree big;
        for (uint64_t id = 1000; id < 4000; ++id) {
            Tree one;
            Tree &t = oneByOne ? one : big;
            // Directory 30 itself has no postings, so a recursive lookup on it must give the
            // children's ids and nothing more.
            Node *n = t.post({30, id});
            if (oneByOne) {
                // Each merge continues from the highest id of the one before. Starting from 0
                // every time would give each child the id 1.
                Container c(all.c.highestTermId);
                ASSERT_EQ(directoryStoreMergeUpdateSet(f.fs, t, t.root(), &c.c), 0);
                all.c.highestTermId = c.c.highestTermId;
                term[id] = terms_of(c.c).at(n);
            }
        }
        if (!oneByOne) {
            ASSERT_EQ(directoryStoreMergeUpdateSet(f.fs, big, big.root(), &all.c), 0);
            ASSERT_EQ(all.c.count, 3000u);
            // In the single merge the ids are known only afterwards, so they are read back from
            // the container through each entry's node.
            for (uint64_t i = 0; i < all.c.count; ++i)
                term[node_of(all.c.entries[i].head)->id] = all.c.entries[i].termId;
        }
        Ids expected;
        for (auto [id, t] : term) {
            // Every child is looked up singly as well, which catches an item that a recursive walk
            // finds but a search by id does not.
            ASSERT_EQ(lookup(f.fs, {id, 30, 2}, false), Ids{t}) << id;
            expected.push_back(t);
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(lookup(f.fs, {30, 2}, true), expected);
        ASSERT_EQ(flushForwardStore(f.fs, 9), 0);
        ASSERT_TRUE(f.reopen());
        EXPECT_EQ(lookup(f.fs, {30, 2}, true), expected);
    }
}

// The directory tree of a real update set, merged through the documented entry.
struct UpdateSetTree {
    PostingBase base;
    CIUpdateDirectory_t root{kStoreRootOid, nullptr, {}};
    UpdateSetTree() { PostingBaseInit(&base); }
    ~UpdateSetTree() {
        // The directory updates are released first, while the posting base they were filled
        // through still exists.
        freeDirectoryUpdates(&root);
        PostingBaseDestroy(&base);
    }
    UpdateSetTree(const UpdateSetTree &) = delete;
    UpdateSetTree &operator=(const UpdateSetTree &) = delete;
    // A document in the directory that path names (the directory first, the root id last).
    void add(std::vector<uint64_t> path, uint64_t doc) {
        // The order is the reverse of Tree::post: directory 11 below 10 is {11, 10, 2} here and
        // {10, 11} there.
        ASSERT_EQ(appendChildFile(&base, &root, int(path.size()), path.data(), doc), 0);
    }
    const TermUpdate *posting_of(std::vector<uint64_t> path) {  // the root id left out
        // The depth passed is the size less one, so {11, 10} passes 1 and {10} passes 0. A
        // directory that is not found gives null, which then fails the heads check in the test.
        CIUpdateDirectory_t *d = getDirectory(&root, int(path.size()) - 1, path.data(), false);
        return d ? &d->lastPosting : nullptr;
    }
};

// Keyed by the posting's address, to be compared with what posting_of returns for the same tree.
std::map<const TermUpdate *, TermId> heads_of(const TermIdContainer_t &c) {
    std::map<const TermUpdate *, TermId> m;
    for (uint64_t i = 0; i < c.count; ++i) m[c.entries[i].head] = c.entries[i].termId;
    return m;
}

TEST(ForwardStore, MergesTheDirectoryTreeOfAnUpdateSet) {
    Forward f;
    UpdateSetTree u;
    u.add({10, 2}, 1);
    u.add({11, 10, 2}, 2);
    u.add({12, 10, 2}, 3);
    u.add({13, 2}, 4);
    u.add({13, 2}, 5);
    Container c(50);
    // With a null source the merge reads the root as a CIUpdateDirectory_t. Five documents lie in
    // four directories, because 13 has two, so four entries are expected.
    ASSERT_EQ(directoryStoreMergeUpdateSet(f.fs, nullptr, &u.root, &c.c), 0);
    ASSERT_EQ(c.c.count, 4u);
    const std::map<const TermUpdate *, TermId> heads = heads_of(c.c);
    for (const auto &path : std::vector<std::vector<uint64_t>>{{10}, {11, 10}, {12, 10}, {13}})
        ASSERT_EQ(heads.count(u.posting_of(path)), 1u) << path[0];
    const TermId t10 = heads.at(u.posting_of({10})), t11 = heads.at(u.posting_of({11, 10})),
                 t12 = heads.at(u.posting_of({12, 10})), t13 = heads.at(u.posting_of({13}));
    // Which directory gets which id depends on the order of the set's child table, so the test
    // checks the range 51 to 54 as a whole and reads the single ids from the container.
    EXPECT_EQ(sorted({t10, t11, t12, t13}), (Ids{51, 52, 53, 54}));
    EXPECT_EQ(lookup(f.fs, {10, 2}, false), Ids{t10});
    EXPECT_EQ(lookup(f.fs, {10, 2}, true), sorted({t10, t11, t12}));
    EXPECT_EQ(lookup(f.fs, {2}, true), sorted({t10, t11, t12, t13}));

    // The next set's directories: the known ones keep their ids, a new one gets the next.
    UpdateSetTree next;
    next.add({11, 10, 2}, 9);
    next.add({14, 13, 2}, 10);
    // Starts at 54, so the one unknown directory, 14, has to get 55.
    Container c2(c.c.highestTermId);
    ASSERT_EQ(directoryStoreMergeUpdateSet(f.fs, nullptr, &next.root, &c2.c), 0);
    const std::map<const TermUpdate *, TermId> heads2 = heads_of(c2.c);
    EXPECT_EQ(heads2.at(next.posting_of({11, 10})), t11);
    EXPECT_EQ(heads2.at(next.posting_of({14, 13})), 55u);
    EXPECT_EQ(lookup(f.fs, {13, 2}, true), sorted({t13, 55}));

    // A move is made in both: the set's tree and the store file 10's subtree below 13.
    const uint64_t from[] = {10, 2}, to[] = {13, 2};
    ASSERT_TRUE(moveDirectory(&u.root, 2, from, 2, to));
    ASSERT_TRUE(directoryStoreMoveDirectory(f.fs, 2, from, 2, to));
    // Directory 13 now answers with its own id, the 55 of its child 14, and the three ids of 10's
    // subtree.
    EXPECT_EQ(lookup(f.fs, {13, 2}, true), sorted({t10, t11, t12, t13, 55}));
    EXPECT_EQ(lookup(f.fs, {11, 10, 13, 2}, false), Ids{t11});
    // Merging the moved tree again hands out nothing new.
    Container c3(100);
    // The set's tree had to be moved as well. With 10 still below its root, the store would not
    // know that path any more and would issue ids from 101 on.
    ASSERT_EQ(directoryStoreMergeUpdateSet(f.fs, nullptr, &u.root, &c3.c), 0);
    EXPECT_EQ(c3.c.highestTermId, 100u);
    EXPECT_EQ(heads_of(c3.c).at(u.posting_of({11, 10, 13})), t11);
}

// A tree X, A/B/C, A/D, every directory with postings.
struct Moved {
    Forward f;
    Tree t;
    // Keyed by directory id, which is enough because no id occurs twice in this tree.
    std::map<uint64_t, uint32_t> term;
    Moved() {
        // X is 40, A is 41, B is 42, C is 43 and D is 44.
        Node *n[] = {t.post({40}), t.post({41}), t.post({41, 42}), t.post({41, 42, 43}),
                     t.post({41, 44})};
        Container c;
        // EXPECT and not ASSERT, because gtest's fatal checks return from the function and cannot
        // be used in a constructor.
        EXPECT_EQ(directoryStoreMergeUpdateSet(f.fs, t, t.root(), &c.c), 0);
        for (Node *x : n) term[x->id] = terms_of(c.c).at(x);
    }
};

TEST(ForwardStore, ASubtreeMoveChangesEveryPathAndRewritesNoTerm) {
    Moved m;
    ForwardDirectoryStoreRef fs = m.f.fs;
    const uint64_t a = 41, b = 42, c = 43, d = 44, x = 40;
    const Ids subtree = sorted({m.term[a], m.term[b], m.term[c], m.term[d]});
    EXPECT_EQ(lookup(fs, {a, 2}, true), subtree);
    // Reads A's item in the root's page before the move. A missing item yields 0, which fails the
    // check of the leaf bit below.
    const uint64_t pageOfA = [&] {
        const CIDirectory_t *e = directoryStorePageFindItemOffset(
            storageResolvePtr(&fs->store, fs->root.childPage & kPageOffsetMask, 8), a, nullptr, 0);
        return e ? e->childPage : 0;
    }();
    ASSERT_TRUE(pageOfA & kLeafPageBit);
    // The end of the used region serves as a measure of how much the move allocates.
    const uint64_t usedBefore = fs->store._freeRegion;

    const uint64_t oldPath[] = {a, 2}, newParent[] = {x, 2};
    ASSERT_TRUE(directoryStoreMoveDirectory(fs, 2, oldPath, 2, newParent));

    // Every descendant answers at its new path with the terms it had, and not at its old one.
    EXPECT_EQ(lookup(fs, {a, 2}, true), Ids{});
    EXPECT_EQ(lookup(fs, {b, a, 2}, false), Ids{});
    EXPECT_EQ(lookup(fs, {a, x, 2}, false), Ids{m.term[a]});
    EXPECT_EQ(lookup(fs, {b, a, x, 2}, false), Ids{m.term[b]});
    EXPECT_EQ(lookup(fs, {c, b, a, x, 2}, false), Ids{m.term[c]});
    EXPECT_EQ(lookup(fs, {d, a, x, 2}, false), Ids{m.term[d]});
    EXPECT_EQ(lookup(fs, {a, x, 2}, true), subtree);
    Ids all = subtree;
    all.push_back(m.term[x]);
    std::sort(all.begin(), all.end());
    // X's own term joins the subtree's. As X is then the one directory left directly below the
    // root, the root's recursive result is the same set.
    EXPECT_EQ(lookup(fs, {x, 2}, true), all);
    EXPECT_EQ(lookup(fs, {2}, true), all);
    // The subtree's pages moved as they were: A's item carries the same page reference, and
    // nothing below it was copied.
    const CIDirectory_t *xItem = directoryStorePageFindItemOffset(
        storageResolvePtr(&fs->store, fs->root.childPage & kPageOffsetMask, 8), x, nullptr, 0);
    ASSERT_NE(xItem, nullptr);
    const CIDirectory_t *e = directoryStorePageFindItemOffset(
        storageResolvePtr(&fs->store, xItem->childPage & kPageOffsetMask, 8), a, nullptr, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->childPage, pageOfA);
    // X had postings and no children, so its item held a term reference. The move has to give it a
    // page with its self-entry and A's item.
    EXPECT_LE(fs->store._freeRegion, usedBefore + 128);  // X's new page of two items at most

    // The same directories merged again later reuse their terms: none is handed out anew.
    Tree again;
    // X and A have no postings in this tree and serve as the way to B. A merge that failed to find
    // B at its new path would give it 1001.
    Node *nb = again.post({x, a, b});
    Container c2(1000);
    ASSERT_EQ(directoryStoreMergeUpdateSet(fs, again, again.root(), &c2.c), 0);
    EXPECT_EQ(c2.c.highestTermId, 1000u);
    EXPECT_EQ(terms_of(c2.c).at(nb), m.term[b]);

    ASSERT_EQ(flushForwardStore(fs, 3), 0);
    ASSERT_TRUE(m.f.reopen());
    EXPECT_EQ(lookup(m.f.fs, {c, b, a, x, 2}, false), Ids{m.term[c]});
}

TEST(ForwardStore, MovesThatCannotBeMadeChangeNothing) {
    Moved m;
    ForwardDirectoryStoreRef fs = m.f.fs;
    // Copies everything from offset 64 to the end of the used region. Vectors of different length
    // are unequal, so a page allocated for a refused move would show up too. The pointer is
    // resolved anew on each call.
    auto used = [&] {
        return Bytes(static_cast<uint8_t *>(storageResolvePtr(&fs->store, 64, 8)),
                     static_cast<uint8_t *>(storageResolvePtr(&fs->store, 64, 8)) +
                         (fs->store._freeRegion - 64));
    };
    const Bytes before = used();
    kitest::QuietLog quiet;
    const uint64_t absent[] = {99, 2}, x[] = {40, 2}, below[] = {42, 41, 2}, self[] = {41, 2},
                   root[] = {2}, under[] = {41, 2};
    EXPECT_FALSE(directoryStoreMoveDirectory(fs, 2, absent, 2, x));    // not in the store
    EXPECT_FALSE(directoryStoreMoveDirectory(fs, 2, self, 3, below));  // below itself
    EXPECT_FALSE(directoryStoreMoveDirectory(fs, 2, self, 2, self));   // into itself
    EXPECT_FALSE(directoryStoreMoveDirectory(fs, 1, root, 2, x));      // the root
    const uint64_t b[] = {42, 41, 2};
    EXPECT_FALSE(directoryStoreMoveDirectory(fs, 3, b, 2, under));  // where it is already
    EXPECT_EQ(used(), before);
    // A refused move is a normal answer and must not mark the store as invalid.
    EXPECT_FALSE(fs->invalid.load());
}

// An overlay with one recorded move: `moved` left `from` for `to` (below the root).
class OneMove : public DirectoryOverlayView {
public:
    OneMove(uint64_t moved, uint64_t from, std::vector<uint64_t> storedPath)
        : moved_(moved), from_(from), stored_(std::move(storedPath)) {}
    bool directory_paths(int depth, const uint64_t *path, bool, bool *hidden,
                         DirectoryPathVisitor visit, void *context) override {
        *hidden = false;
        // Raised on every call, whether a path is reported or not, so each lookup owes one
        // unlock_removed.
        ++locks;
        // The scope that received the move is the test's X, [40, 2].
        if (depth >= 1 && path[0] == 40) {
            // The reported path has the directory first and leaves the root out: for B stored
            // below A it is {42, 41}.
            std::vector<uint64_t> ids = {moved_};
            ids.insert(ids.end(), stored_.begin(), stored_.end());
            visit(context, static_cast<uint32_t>(ids.size()), ids.data());
        }
        return true;
    }
    void unlock_removed() override { --locks; }
    bool contains_removed_item_locked(uint64_t id, uint64_t parent) override {
        EXPECT_EQ(locks, 1);
        // The parent counts too: the pair 42 and 41 is removed, while 42 below any other parent is
        // not.
        return id == moved_ && parent == from_;
    }
    int locks = 0;

private:
    uint64_t moved_, from_;
    std::vector<uint64_t> stored_;
};

TEST(ForwardStore, AnOverlayHidesAMovedDirectoryAndFindsItAtItsStoredPlace) {
    Moved m;
    ForwardDirectoryStoreRef fs = m.f.fs;
    OneMove overlay(42, 41, {41});  // B moved from A to X; the store still has it below A
    // B is skipped below A, and C disappears with it, although C has no removal record of its own.
    EXPECT_EQ(lookup(fs, {41, 2}, true, &overlay), sorted({m.term[41], m.term[44]}));
    EXPECT_EQ(lookup(fs, {42, 41, 2}, true, &overlay), Ids{});  // hidden at its old place
    // C is hidden because its parent B is, so the check has to cover the directories along the
    // scope's path and not just the scope.
    EXPECT_EQ(lookup(fs, {43, 42, 41, 2}, false, &overlay), Ids{});
    EXPECT_EQ(lookup(fs, {40, 2}, true, &overlay), sorted({m.term[40], m.term[42], m.term[43]}));
    // Without recursion the moved directory's own term is still found, but not that of C below it.
    EXPECT_EQ(lookup(fs, {40, 2}, false, &overlay), sorted({m.term[40], m.term[42]}));
    // Every lookup has given back the lock it took.
    EXPECT_EQ(overlay.locks, 0);
}

TEST(ForwardStore, FlushWritesTheHeaderAndReopens) {
    Forward f;
    Tree t;
    t.post({50});
    t.post({50, 51});
    Container c;
    ASSERT_EQ(directoryStoreMergeUpdateSet(f.fs, t, t.root(), &c.c), 0);
    // A value with eight different bytes shows both the place and the byte order: it is stored
    // first in the file, lowest byte first.
    ASSERT_EQ(flushForwardStore(f.fs, 0x1122334455667788ull), 0);
    const Bytes head = f.dir.read(kFile, 0, 64 + 8);
    EXPECT_EQ(Bytes(head.begin(), head.begin() + 8),
              (Bytes{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
    EXPECT_TRUE(std::all_of(head.begin() + 8, head.begin() + 64, [](uint8_t b) { return !b; }));
    EXPECT_EQ(Bytes(head.begin() + 64, head.end()),
              (Bytes{0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}));
    const uint64_t rootChild = f.fs->root.childPage;
    // Reopened read-only: lookups work as before, while the merge below must be refused.
    ASSERT_TRUE(f.reopen(true));
    EXPECT_EQ(f.fs->root.childPage, rootChild);
    EXPECT_EQ(lookup(f.fs, {50, 2}, true), (Ids{1, 2}));
    kitest::QuietLog quiet;
    Tree more;
    more.post({52});
    Container c2;
    EXPECT_EQ(directoryStoreMergeUpdateSet(f.fs, more, more.root(), &c2.c), ki::kErrInvalid);
    const uint64_t p[] = {50, 2}, q[] = {2};
    EXPECT_FALSE(directoryStoreMoveDirectory(f.fs, 2, p, 1, q));
}

TEST(ForwardStore, StoredBytesOfASmallStore) {
    // The root with 10 (postings) and 11, which holds 12 (postings): the example of the format
    // page.
    Forward f;
    Tree t;
    t.post({10});
    t.post({11, 12});
    Container c;
    ASSERT_EQ(directoryStoreMergeUpdateSet(f.fs, t, t.root(), &c.c), 0);
    ASSERT_EQ(flushForwardStore(f.fs, 5), 0);
    // The last page starts at 0x4c0 and takes 64 bytes, so the used region ends at 0x500.
    EXPECT_EQ(f.fs->store._freeRegion, 0x500u);
    EXPECT_EQ(f.dir.read(kFile, 0, 8), (Bytes{0x05, 0, 0, 0, 0, 0, 0, 0}));
    // The numbers after the first 8 bytes take 7 bits per byte, lowest group first, with the high
    // bit set when more follow. Thus 0x80 0x0a is 10 * 128 = 0x500, the free region checked above.
    Bytes header = {0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00,  // header page
                    0x00, 0x80, 0x0a, 0x80, 0x80, 0x14};             // base, free region, size
    header.resize(header.size() + 16, 0x00);                         // 16 free-list heads
    // In the same coding 0xc0 0x88 gives 0x40 + 8 * 128 = 0x440, and the ninth byte, 0x40 shifted
    // by 56, sets bit 62. The last byte is the file id.
    for (uint8_t b : {0xc0, 0x88, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40, 0x02})
        header.push_back(b);  // root: childPage 0x4000000000000440, fileId 2
    header.resize(64, 0x00);
    EXPECT_EQ(f.dir.read(kFile, 64, 64), header);
    // The root's child page at 0x440: 128 bytes, 2 items; 11 in slot 0, 10 in slot 5.
    Bytes root(128, 0x00);
    const Bytes rootHead = {0x20, 0x00, 0x01, 0x00, 0x3c, 0x02, 0x00, 0x00};
    // An item is 16 bytes, the id and then childPage, both lowest byte first. Here childPage is
    // offset 0x4c0 with bit 62 set, a reference to the page checked below.
    const Bytes item11 = {0x0b, 0, 0, 0, 0, 0, 0, 0, 0xc0, 0x04, 0, 0, 0, 0, 0, 0x40};
    // Bit 63 with the value 1: directory 10 was posted first and got term 1, so 12 got term 2.
    const Bytes item10 = {0x0a, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0x80};
    std::copy(rootHead.begin(), rootHead.end(), root.begin());
    std::copy(item11.begin(), item11.end(), root.begin() + 8);
    // Items start after the 8-byte page head, so slot 5 lies at 8 + 5 * 16 = 88.
    std::copy(item10.begin(), item10.end(), root.begin() + 8 + 5 * 16);
    EXPECT_EQ(f.dir.read(kFile, 0x440, 128), root);
    // 11's child page at 0x4c0: 64 bytes, {12, posting 2} in slot 0.
    Bytes eleven(64, 0x00);
    const Bytes elevenHead = {0x10, 0x00, 0x00, 0x00, 0x3c, 0x02, 0x00, 0x00};
    const Bytes item12 = {0x0c, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0x80};
    std::copy(elevenHead.begin(), elevenHead.end(), eleven.begin());
    std::copy(item12.begin(), item12.end(), eleven.begin() + 8);
    EXPECT_EQ(f.dir.read(kFile, 0x4c0, 64), eleven);
}

TEST(ForwardStore, ShadowRecoverAndCancel) {
    Forward f;
    ASSERT_EQ(merge(f.fs, {{60}}), 0);
    ASSERT_EQ(flushForwardStore(f.fs, 1), 0);
    ASSERT_EQ(shadowForwardStore(f.fs, false, nullptr), 0);
    EXPECT_EQ(f.dir.read(kShadowFile), f.dir.read(kFile, 0, f.fs->store._freeRegion));

    // Changed after the shadow, then lost: recovery brings the shadow back.
    ASSERT_EQ(merge(f.fs, {{61}}, 1), 0);
    // Flushed, so the main file really differs from the shadow and the recovery has something to
    // undo.
    ASSERT_EQ(flushForwardStore(f.fs, 2), 0);
    freeForwardDirectoryStore(f.fs);
    // Set to null because reopen frees fs again.
    f.fs = nullptr;
    ASSERT_TRUE(f.reopen(true, true));  // the shadow, read-only
    // The shadow was taken before 61 was merged, so it knows 60 alone, with term 1.
    EXPECT_EQ(lookup(f.fs, {2}, true), Ids{1});
    ASSERT_TRUE(recoverForwardStore(f.dir.fd(), kPrefix, nullptr));
    ASSERT_TRUE(f.reopen());
    EXPECT_EQ(lookup(f.fs, {2}, true), Ids{1});

    // The cancel word: -1 stops only a full copy, 1 stops any.
    ASSERT_EQ(merge(f.fs, {{61}}, 1), 0);
    KICancelFlag cancel(-1);
    EXPECT_EQ(shadowForwardStore(f.fs, true, &cancel), kKICanceledError);
    EXPECT_EQ(shadowForwardStore(f.fs, false, &cancel), 0);
    cancel.set(1);
    EXPECT_EQ(shadowForwardStore(f.fs, false, &cancel), kKICanceledError);
}

TEST(ForwardStore, ShadowCopiesOnlyDirtyChunksOfALargeStore) {
    Forward f;
    Tree t;
    // 29000 children make the store larger than three shadow chunks. In a smaller one, a copy of
    // the dirty chunks could hardly be told from a full copy.
    for (uint64_t id = 1000; id < 30000; ++id) t.post({70, id});
    Container c;
    ASSERT_EQ(directoryStoreMergeUpdateSet(f.fs, t, t.root(), &c.c), 0);
    ASSERT_GT(f.fs->store._freeRegion, 3 * kDirectoryShadowChunkSize);
    ASSERT_EQ(flushForwardStore(f.fs, 1), 0);
    ASSERT_EQ(shadowForwardStore(f.fs, false, nullptr), 0);
    const uint64_t used = f.fs->store._freeRegion;
    EXPECT_EQ(f.dir.read(kShadowFile, 0, used), f.dir.read(kFile, 0, used));
    // A finished shadow clears every dirty bit, so the bits counted later come from the next merge
    // and flush alone.
    for (int64_t i = 0; i < f.fs->store.dirtyChunks.count; ++i)
        EXPECT_FALSE(bit_vector_get(&f.fs->store.dirtyChunks, i)) << i;
    // One more child: only the chunks it touched are copied.
    ASSERT_EQ(merge(f.fs, {{70, 5}}, c.c.highestTermId), 0);
    ASSERT_EQ(flushForwardStore(f.fs, 2), 0);
    int64_t dirty = 0;
    for (int64_t i = 0; i < f.fs->store.dirtyChunks.count; ++i)
        dirty += bit_vector_get(&f.fs->store.dirtyChunks, i);
    EXPECT_GT(dirty, 0);
    // At least one whole chunk must have stayed clean, or nothing would be gained by copying
    // selectively.
    EXPECT_LT(dirty, int64_t(used / kDirectoryShadowChunkSize));
    ASSERT_EQ(shadowForwardStore(f.fs, false, nullptr), 0);
    const uint64_t used2 = f.fs->store._freeRegion;
    // Compares all used bytes and not just the copied chunks, so a change in a chunk that was not
    // marked dirty would be found here.
    EXPECT_EQ(f.dir.read(kShadowFile, 0, used2), f.dir.read(kFile, 0, used2));
}

TEST(ForwardStore, RenamesAndReplacement) {
    Forward f;
    ASSERT_EQ(merge(f.fs, {{80}}), 0);
    ASSERT_EQ(flushForwardStore(f.fs, 1), 0);
    ASSERT_EQ(shadowForwardStore(f.fs, true, nullptr), 0);
    ASSERT_EQ(changeForwardStorePrefix(f.fs, "9."), 0);
    EXPECT_FALSE(f.dir.exists(kFile));
    EXPECT_TRUE(f.dir.exists("9.directoryStoreFile"));
    EXPECT_TRUE(f.dir.exists("9.directoryStoreFile.shadow"));

    // A new store under a temporary prefix takes the old one's place.
    ForwardDirectoryStoreRef fresh = createForwardStore(f.dir.fd(), "tmp.");
    ASSERT_NE(fresh, nullptr);
    ASSERT_EQ(merge(fresh, {{81}}), 0);
    ASSERT_EQ(flushForwardStore(fresh, 1), 0);
    ASSERT_EQ(shadowForwardStore(fresh, true, nullptr), 0);
    ASSERT_EQ(subvertForwardDirectoryStore(f.fs, fresh), 0);
    // The old handle is replaced without being freed here: the call before took it over, and fresh
    // is now the handle the destructor frees.
    f.fs = fresh;
    EXPECT_FALSE(f.dir.exists("tmp.directoryStoreFile"));
    EXPECT_FALSE(f.dir.exists("tmp.directoryStoreFile.shadow"));
    // Opens the files a second time by name, to check what lies on disk under the prefix and not
    // what fresh holds in memory.
    ForwardDirectoryStoreRef again = openForwardStore(f.dir.fd(), "9.", false, false);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(lookup(again, {81, 2}, false), Ids{1});
    EXPECT_EQ(lookup(again, {80, 2}, false), Ids{});
    freeForwardDirectoryStore(again);

    int saved = -1;
    // The unlink calls take a prefix and no directory, so they work in the current one. It is
    // switched to the scratch directory and the old one is kept in saved.
    ASSERT_TRUE(setDir(f.dir.fd(), &saved));
    // EXPECT is used up to resetDir, because an ASSERT that failed would return with the process
    // still in the scratch directory.
    EXPECT_EQ(unlinkDirectoryStoreShadow("9."), 0);
    EXPECT_EQ(truncateDirectoryStore(f.fs), 0);
    EXPECT_EQ(unlinkDirectoryStore("9."), 0);
    resetDir(saved);
    EXPECT_FALSE(f.dir.exists("9.directoryStoreFile"));
    EXPECT_FALSE(f.dir.exists("9.directoryStoreFile.shadow"));
}

TEST(ForwardStore, MergeWithoutAStoreOrWithAnotherRoot) {
    Tree empty;
    Container c;
    // Without a store, a tree that has nothing to place is still a success; one with postings is
    // an error.
    EXPECT_EQ(directoryStoreMergeUpdateSet(nullptr, empty, empty.root(), &c.c), 0);
    Tree some;
    some.post({90});
    kitest::QuietLog quiet;
    EXPECT_EQ(directoryStoreMergeUpdateSet(nullptr, some, some.root(), &c.c), ki::kErrInvalid);
    Forward f;
    Tree other;
    other.root()->id = 5;
    EXPECT_EQ(directoryStoreMergeUpdateSet(f.fs, other, other.root(), &c.c), ki::kErrInvalid);
    other.root()->id = 0;  // 0 stands for the root
    other.post({91});
    EXPECT_EQ(directoryStoreMergeUpdateSet(f.fs, other, other.root(), &c.c), 0);
    // The container has served every merge in this test. Id 1 shows that the refused ones took no
    // id from it.
    EXPECT_EQ(lookup(f.fs, {91, 2}, false), Ids{1});
}

TEST(ForwardStore, AFileThatCannotGrowFailsTheMergeAndKeepsWhatWasMerged) {
    Forward f;
    Tree t;
    for (uint64_t id = 1000; id < 1100; ++id) t.post({100, id});
    Container c;
    ASSERT_EQ(directoryStoreMergeUpdateSet(f.fs, t, t.root(), &c.c), 0);
    Tree big;
    for (uint64_t id = 10000; id < 60000; ++id) big.post({101, id});
    Container c2(c.c.highestTermId);
    int err;
    {
        // The file may not grow beyond its present size, so the merge can use the room already
        // there and then fails. The limit ends with this block, which lets the last merge grow the
        // file again.
        kitest::FileSizeLimit limit(static_cast<rlim_t>(f.fs->store._size));
        kitest::QuietLog quiet;
        err = directoryStoreMergeUpdateSet(f.fs, big, big.root(), &c2.c);
    }
    EXPECT_EQ(err, ENOSPC);
    // Running out of room is not damage: the store stays usable for lookups and for later merges.
    EXPECT_FALSE(f.fs->invalid.load());
    EXPECT_EQ(lookup(f.fs, {100, 2}, true).size(), 100u);
    // What the merge placed before it ran out is whole: every directory it reached answers.
    for (uint64_t i = 0; i < c2.c.count; ++i) {
        const uint64_t id = node_of(c2.c.entries[i].head)->id;
        EXPECT_EQ(lookup(f.fs, {id, 101, 2}, false), Ids{c2.c.entries[i].termId}) << id;
    }
    Tree more;
    more.post({102});
    // Continues after the failed merge's ids, since the directories it placed keep them.
    Container c3(c2.c.highestTermId);
    EXPECT_EQ(directoryStoreMergeUpdateSet(f.fs, more, more.root(), &c3.c), 0);
}

TEST(DirectoryStoreDamage, ForwardFilesAreRefusedOrMakeTheStoreInvalid) {
    Forward f;
    Tree t;
    for (uint64_t id = 1000; id < 3000; ++id) t.post({110, id});
    Container c;
    ASSERT_EQ(directoryStoreMergeUpdateSet(f.fs, t, t.root(), &c.c), 0);
    ASSERT_EQ(flushForwardStore(f.fs, 1), 0);
    const uint64_t used = f.fs->store._freeRegion;
    freeForwardDirectoryStore(f.fs);
    f.fs = nullptr;
    const Bytes good = f.dir.read(kFile);
    // The fixed seed gives the same damage on every run, so a failing round can be repeated.
    std::mt19937_64 rng(121);
    kitest::QuietLog quiet;
    int opened = 0;
    for (int round = 0; round < 80; ++round) {
        Bytes file = good;
        // One to six bits are flipped: round 0 flips 1, round 5 flips 6 and round 6 starts over
        // with 1. The first 64 bytes of the file are left alone.
        for (int k = 0; k < 1 + round % 6; ++k)
            file[64 + rng() % (used - 64)] ^= static_cast<uint8_t>(1u << (rng() % 8));
        ASSERT_TRUE(f.dir.write(kFile, file));
        ForwardDirectoryStoreRef fs = openForwardStore(f.dir.fd(), kPrefix, false, false);
        // Refusing to open a damaged file is one accepted outcome. If it opens, the calls below
        // have to return, whatever they find.
        if (!fs) continue;
        ++opened;
        (void)lookup(fs, {110, 2}, true);
        // Checks every 61st child, 33 in all. The ids found are ignored, but lookup still expects
        // each call to return 0.
        for (uint64_t id = 1000; id < 3000; id += 61) (void)lookup(fs, {id, 110, 2}, false);
        Tree more;
        more.post({110, 5});
        more.post({111});
        Container c2(5000);
        (void)directoryStoreMergeUpdateSet(fs, more, more.root(), &c2.c);
        const uint64_t from[] = {110, 2}, to[] = {111, 2};
        (void)directoryStoreMoveDirectory(fs, 2, from, 2, to);
        (void)flushForwardStore(fs, 2);
        freeForwardDirectoryStore(fs);
    }
    // Without this check the test would pass even if every damaged file were refused and no
    // damaged page were ever read.
    EXPECT_GT(opened, 0);
    // A root reference beyond the used region: lookups find nothing, writers refuse.
    ASSERT_TRUE(f.dir.write(kFile, good));
    ASSERT_TRUE(f.reopen());
    // Changed in memory only; the file on disk is the good one. The offset lies 4096 bytes past
    // the used region.
    f.fs->root.childPage = kLeafPageBit | (used + 4096);
    EXPECT_EQ(lookup(f.fs, {110, 2}, true), Ids{});
    Tree more;
    more.post({112});
    Container c3;
    EXPECT_NE(directoryStoreMergeUpdateSet(f.fs, more, more.root(), &c3.c), 0);
    // The merge that met the bad reference marks the store as invalid.
    EXPECT_TRUE(f.fs->invalid.load());
}

TEST(DirectoryStoreDamage, AForwardPageThatLeadsBackEndsTheLookup) {
    Forward f;
    // Directory 130 has two children and no postings, so its item refers to a page, which the loop
    // below needs.
    ASSERT_EQ(merge(f.fs, {{130, 131}, {130, 132}}), 0);
    // 131's item in 130's page made to refer to 130's page itself: a cycle.
    void *rootPage = storageResolvePtr(&f.fs->store, f.fs->root.childPage & kPageOffsetMask, 8);
    CIDirectory_t *dir = directoryStorePageFindItemOffset(rootPage, 130, nullptr, 0);
    ASSERT_NE(dir, nullptr);
    void *page = storageResolvePtr(&f.fs->store, dir->childPage & kPageOffsetMask, 8);
    CIDirectory_t *child = directoryStorePageFindItemOffset(page, 131, nullptr, 0);
    ASSERT_NE(child, nullptr);
    // From here a recursive walk that enters 131 comes back to the page it is in, and would go on
    // for ever if nothing stopped it.
    child->childPage = dir->childPage;
    kitest::QuietLog quiet;
    OQueue_offset_t q;
    oqinit_offset_t(&q, 4);
    const uint64_t path[] = {130, 2};
    // Called directly because an error is expected here, which the helper lookup would count as a
    // failure.
    EXPECT_NE(directoryStoreGetFileListOffsets(f.fs, nullptr, 2, path, &q, true), 0);
    oqdispose_offset_t(&q);
    EXPECT_TRUE(f.fs->invalid.load());
    // Once the store is invalid, a lookup returns 0 and finds nothing, even for a scope that was
    // not involved.
    EXPECT_EQ(lookup(f.fs, {2}, true), Ids{});
}

// ---- A writer killed around its flush and shadow ----

// 200 directories below 120, flushed and shadowed.
void write_forward_base(const ScratchDir &dir) {
    ForwardDirectoryStoreRef fs = createForwardStore(dir.fd(), kPrefix);
    ASSERT_NE(fs, nullptr);
    Tree t;
    for (uint64_t id = 1000; id < 1200; ++id) t.post({120, id});
    Container c;
    ASSERT_EQ(directoryStoreMergeUpdateSet(fs, t, t.root(), &c.c), 0);
    ASSERT_EQ(flushForwardStore(fs, 1), 0);
    // A full copy, so that each run has a complete shadow to recover from.
    ASSERT_EQ(shadowForwardStore(fs, true, nullptr), 0);
    freeForwardDirectoryStore(fs);
}

// Merges 20000 directories below 121, moves 120 below 121, flushes (the content index's commit
// of the store) and shadows.
void write_forward(const ScratchDir &dir) {
    ForwardDirectoryStoreRef fs = openForwardStore(dir.fd(), kPrefix, false, false);
    ASSERT_NE(fs, nullptr);
    Tree t;
    for (uint64_t id = 2000; id < 22000; ++id) t.post({121, id});
    // The base merge used ids 1 to 200; starting at 5000 keeps the new ones apart from them.
    Container c(5000);
    ASSERT_EQ(directoryStoreMergeUpdateSet(fs, t, t.root(), &c.c), 0);
    // The order of the three crash points matters to the test: "merged" and "moved" come before
    // the flush and must lead back to the base, while "committed" comes after it and must keep
    // everything.
    kitest::crash_point("merged");
    const uint64_t from[] = {120, 2}, to[] = {121, 2};
    ASSERT_TRUE(directoryStoreMoveDirectory(fs, 2, from, 2, to));
    kitest::crash_point("moved");
    ASSERT_EQ(flushForwardStore(fs, 2), 0);
    kitest::crash_point("committed");
    ASSERT_EQ(shadowForwardStore(fs, false, nullptr), 0);
    freeForwardDirectoryStore(fs);
}

TEST(ForwardStoreCrash, EachReopenHoldsWhatWasCommitted) {
    ScratchDir base("ki-fbase"), probe("ki-fprobe");
    write_forward_base(base);
    // The run that finds the stops changes its files, so it works on a copy. The base stays as it
    // was and is copied afresh for every stop.
    base.copy_to(probe);
    const std::vector<kitest::Stop> stops = kitest::every_point([&] { write_forward(probe); });
    // write_forward names three points; the run that goes to its end is covered by completed()
    // below.
    ASSERT_EQ(stops.size(), 4u);
    for (const kitest::Stop &stop : stops) {
        SCOPED_TRACE(stop.describe());
        ScratchDir run("ki-frun");
        base.copy_to(run);
        const kitest::ChildEnd end = kitest::run_child(stop, [&] { write_forward(run); });
        ASSERT_TRUE(end.as_planned()) << end.describe();
        // Until its flush the store is rebuilt from the shadow; after it, the shadow is redone.
        const bool committed = end.completed() || stop.point == "committed";
        ForwardDirectoryStoreRef fs;
        if (committed) {
            fs = openForwardStore(run.fd(), kPrefix, false, false);
            ASSERT_NE(fs, nullptr);
            // A full copy, because a kill after the flush may have left a shadow that lacks the
            // commit.
            ASSERT_EQ(shadowForwardStore(fs, true, nullptr), 0);
        } else {
            // The main file may hold part of the merge that was not flushed, so it is rebuilt from
            // the shadow before it is opened.
            ASSERT_TRUE(recoverForwardStore(run.fd(), kPrefix, nullptr));
            fs = openForwardStore(run.fd(), kPrefix, false, false);
            ASSERT_NE(fs, nullptr);
        }
        EXPECT_EQ(lookup(fs, {120, 2}, true).size(), committed ? 0u : 200u);
        EXPECT_EQ(lookup(fs, {120, 121, 2}, true).size(), committed ? 200u : 0u);
        // The 20000 merged directories and the 200 moved ones. Neither 120 nor 121 has postings
        // itself, so they add nothing to the counts.
        EXPECT_EQ(lookup(fs, {121, 2}, true).size(), committed ? 20200u : 0u);
        EXPECT_EQ(lookup(fs, {2}, true).size(), committed ? 20200u : 200u);
        Tree more;
        more.post({122});
        Container c(90000);
        // The reopened store must also take new work: starting at 90000, the new directory gets
        // 90001.
        EXPECT_EQ(directoryStoreMergeUpdateSet(fs, more, more.root(), &c.c), 0);
        EXPECT_EQ(lookup(fs, {122, 2}, false), Ids{90001});
        EXPECT_FALSE(fs->invalid.load());
        freeForwardDirectoryStore(fs);
    }
}

}  // namespace
