// Directory-store pages: the key hash, leaf pages (ordered runs, wrapping, deletes), growth of a
// leaf page below a tree slot, the split at 818 items, reader windows, and pages whose contents
// break the rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "DirectoryStoreTestUtil.h"
#include "TestLog.h"
#include "common/storage/StorageSync.h"

namespace {

using namespace paths_test;

// A leaf page in plain memory, for the operations that take only a page.
struct LeafBuffer {
    // The eight header bytes come first and the 16-byte items start at offset 8, which is why
    // items() adds 8. Zeroed bytes matter: a slot whose fileId is 0 counts as empty, so a new
    // buffer is an empty page once its header is set.
    alignas(16) uint8_t bytes[kLeafPageMaxSize] = {};
    LeafBuffer(uint32_t sizeClass, uint32_t depth) {
        auto *h = reinterpret_cast<StorePageHeader *>(bytes);
        *h = StorePageHeader{0, static_cast<uint8_t>(sizeClass), 0, kOriginLeafPage,
                             static_cast<uint16_t>(depth)};
    }
    void *page() { return bytes; }
    StorePageHeader *header() { return reinterpret_cast<StorePageHeader *>(bytes); }
    CIDirectory_t *items() { return reinterpret_cast<CIDirectory_t *>(bytes + 8); }
};

// Inserts {id, value} at its ordered slot as the stores do.
void put(void *page, uint64_t id, uint64_t value, uint32_t depth) {
    // The failed lookup yields the position: it returns null for an absent id and leaves in slot
    // the place the id must take to keep the run ordered. A duplicate id stops here before the
    // page is changed. The function returns void because ASSERT macros leave by a plain return.
    uint32_t slot = 0;
    ASSERT_EQ(directoryStorePageFindItemOffset(page, id, &slot, depth), nullptr) << id;
    // The occupants must be moved along before the write below, or the item standing at slot would
    // be lost.
    shiftEntries(page, slot, directoryStorePageGetSize(page));
    auto *items = reinterpret_cast<CIDirectory_t *>(static_cast<uint8_t *>(page) + 8);
    items[slot] = CIDirectory_t{id, value};
    // end counts the bytes of the items held, 16 for each, and not the position of the last one.
    // Three items give 48 wherever they stand in the page.
    static_cast<StorePageHeader *>(page)->end += sizeof(CIDirectory_t);
}

// This is the order inside a run: the whole hash, unsigned, and on equal hashes the id compared as
// signed. The tests sort ids with it to predict which slot each one takes.
bool key_less(uint64_t a, uint64_t b) {
    return std::make_tuple(hash64(a), static_cast<int64_t>(a)) <
           std::make_tuple(hash64(b), static_cast<int64_t>(b));
}

// Every item of a leaf page is found where it stands, and no slot holds the marker.
void expect_sound(void *page, uint32_t depth, const std::set<uint64_t> &expected) {
    // The walk covers all slots rather than stopping at the first gap, since hashing leaves empty
    // slots between runs.
    const uint32_t slots = directoryStorePageGetSize(page);
    auto *items = reinterpret_cast<CIDirectory_t *>(static_cast<uint8_t *>(page) + 8);
    std::set<uint64_t> seen;
    for (uint32_t i = 0; i < slots; ++i) {
        ASSERT_NE(items[i].fileId, markerOid) << "slot " << i;
        if (items[i].fileId == 0) {
            // An empty slot must be zero in both fields, so a delete that clears only the id is
            // caught here.
            EXPECT_EQ(items[i].childPage, 0u) << "slot " << i;
            continue;
        }
        seen.insert(items[i].fileId);
        uint32_t slot = 0;
        // The address is compared, not the contents. A second copy of an id, or an item cut off
        // from its home by a gap, makes the lookup return another address or null.
        EXPECT_EQ(directoryStorePageFindItemOffset(page, items[i].fileId, &slot, depth), &items[i]);
        EXPECT_EQ(slot, i);
    }
    EXPECT_EQ(seen, expected);
    // The set comparison above cannot see a wrong end field. This one can, because a header that
    // was not lowered after a delete reports one item too many.
    EXPECT_EQ(directoryStorePageGetItemCount(page), expected.size());
}

// Runs the work so that a failed check inside it comes back as the value kAsserted instead of
// ending the test program. Work that passes its checks returns its own result, so callers return 0
// to tell the two apart.
int assert_guarded(const std::function<int()> &work) {
    return ci_guarded_call(sAssertExceptionCallbacks, nullptr, kAsserted, work);
}

TEST(Hash64, KnownIds) {
    const struct {
        uint64_t id, hash;
    } kCases[] = {
        {2, 0xCF5A979A7ECC0E8Cull},
        {3, 0xCA0EBDD309A5B5E3ull},
        {12345, 0x633C420C67B16A02ull},
        // The first mix of 41 has a zero byte (0x0BB5AFDF63003D2C): the second pass decides.
        {41, 0xEA052AA61EC6552Aull},
    };
    for (const auto &c : kCases) EXPECT_EQ(hash64(c.id), c.hash) << c.id;
}

TEST(Hash64, NoByteIsEverZero) {
    for (uint64_t id = 0; id < 200000; ++id) {
        // Multiplying by an odd constant is one-to-one modulo 2^64, so the 200000 inputs are
        // distinct and spread over the full 64 bits instead of being small numbers. Input 0 is
        // among them.
        const uint64_t h = hash64(id * 0x9E3779B97F4A7C15ull);
        for (int b = 0; b < 8; ++b) ASSERT_NE((h >> (8 * b)) & 0xFF, 0u) << id;
    }
}

TEST(LeafPage, SlotsPerSizeClass) {
    // A page of class c has 64 << c bytes, of which 8 are header, and each slot takes 16. Class 0
    // gives 56 / 16 = 3 slots with 8 bytes left over, class 8 gives 16376 / 16 = 1023.
    const uint32_t kSlots[] = {3, 7, 15, 31, 63, 127, 255, 511, 1023};
    for (uint32_t c = 0; c <= 8; ++c) {
        LeafBuffer b(c, 0);
        EXPECT_EQ(directoryStorePageGetSize(b.page()), kSlots[c]) << c;
    }
    EXPECT_EQ(directoryStorePageGetSize(nullptr), 0u);
}

TEST(LeafPage, DeleteMovesBackOnlyItemsAwayFromHome) {
    // 31 slots: a run 5..10 of three items homed at 5, one at 6 and two at 9.
    constexpr uint32_t kClass = 3, kDepth = 0;
    std::vector<uint64_t> at5 = ids_homed_at(5, kDepth, kClass, 3);
    const uint64_t at6 = ids_homed_at(6, kDepth, kClass, 1)[0];
    std::vector<uint64_t> at9 = ids_homed_at(9, kDepth, kClass, 2);
    // Ids that share a home stand in key order, so both groups are sorted before their slots can
    // be predicted.
    std::sort(at5.begin(), at5.end(), key_less);
    std::sort(at9.begin(), at9.end(), key_less);
    for (const bool withMarker : {false, true}) {
        LeafBuffer b(kClass, kDepth);
        // Inserted in an order unlike the run's.
        for (uint64_t id : {at9[1], at5[2], at6, at5[0], at9[0], at5[1]})
            put(b.page(), id, 0, kDepth);
        // The three ids homed at 5 fill 5 to 7 and push at6 to slot 8, two past its home. The pair
        // homed at 9 fills 9 and 10, so the two groups touch without a gap.
        const uint64_t before[] = {at5[0], at5[1], at5[2], at6, at9[0], at9[1]};
        for (uint32_t i = 0; i < 6; ++i) ASSERT_EQ(b.items()[5 + i].fileId, before[i]) << i;

        // Slot 6 holds at5[1], the item being deleted. The shift has to accept both ways of
        // vacating a slot, the marker and plain zeros, and end with the same page.
        b.items()[6] = withMarker ? CIDirectory_t{markerOid, 0} : CIDirectory_t{0, 0};
        b.header()->end -= sizeof(CIDirectory_t);
        shiftEntriesForDelete(b.page(), 6, directoryStorePageGetSize(b.page()), kDepth);

        // at5[2] and at6 move back; at9[0] stands at its home and ends the walk.
        const uint64_t after[] = {at5[0], at5[2], at6, 0, at9[0], at9[1]};
        for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(b.items()[5 + i].fileId, after[i]) << i;
        // With the marker variant this also proves that the marker is gone: slot 8, vacated by the
        // move, must be wholly zero.
        expect_sound(b.page(), kDepth, {at5[0], at5[2], at6, at9[0], at9[1]});
    }
}

TEST(LeafPage, WrappedRunsComeBeforeItemsHomedAtTheStart) {
    // 7 slots: three ids homed at the last slot wrap to 0 and 1; an id homed at 0 goes after.
    constexpr uint32_t kClass = 1, kDepth = 0;
    // With 7 slots the ids homed at 6 take slots 6, 0 and 1. The id homed at 0 is thereby pushed
    // to slot 2, although its home is the first slot of the page.
    std::vector<uint64_t> last = ids_homed_at(6, kDepth, kClass, 3);
    const uint64_t first = ids_homed_at(0, kDepth, kClass, 1)[0];
    std::sort(last.begin(), last.end(), key_less);
    std::vector<uint64_t> order = {last[0], last[1], last[2], first};
    // next_permutation visits every order only when it starts from the ascending one, so this
    // sorts by plain id and not by key_less. The four ids give 24 insertion orders, and all must
    // lead to the same layout.
    std::sort(order.begin(), order.end());
    do {
        LeafBuffer b(kClass, kDepth);
        for (uint64_t id : order) put(b.page(), id, id + 1, kDepth);
        EXPECT_EQ(b.items()[6].fileId, last[0]);
        EXPECT_EQ(b.items()[0].fileId, last[1]);
        EXPECT_EQ(b.items()[1].fileId, last[2]);
        EXPECT_EQ(b.items()[2].fileId, first);
        expect_sound(b.page(), kDepth, {last[0], last[1], last[2], first});
        // Deleting the wrapped item at slot 6 pulls the run back across the end.
        b.items()[6] = CIDirectory_t{0, 0};
        b.header()->end -= sizeof(CIDirectory_t);
        shiftEntriesForDelete(b.page(), 6, 7, kDepth);
        EXPECT_EQ(b.items()[6].fileId, last[1]);
        // The items after the gap follow too: last[2] moves from 1 to 0 and the id homed at 0 from
        // 2 to 1. Had the shift stopped at the page's end, last[1] would no longer be reachable
        // from its home at 6.
        expect_sound(b.page(), kDepth, {last[1], last[2], first});
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST(LeafPage, RandomInsertsAndDeletesKeepEveryItemFindable) {
    // A fixed seed makes a failing sequence repeatable.
    std::mt19937_64 rng(27);
    for (uint32_t sizeClass : {0u, 2u, 5u, 8u}) {
        // A leaf page at depth 1 holds only ids whose first hash byte routed them there.
        for (uint32_t depth : {0u, 1u}) {
            LeafBuffer b(sizeClass, depth);
            const uint32_t slots = directoryStorePageGetSize(b.page());
            // The largest n with 5n < 4 * slots. Three slots allow 2 items, 15 allow 11 and 1023
            // allow 818, since 5 * 818 = 4090 is below 4092. At least one slot therefore stays
            // empty.
            const uint32_t most = (4 * slots - 1) / 5;  // the stores stay below 80 %
            std::set<uint64_t> in;
            for (int step = 0; step < 4000; ++step) {
                // An empty page forces an insert and a full one a delete. In between, about two
                // steps in three insert, so the page fills up and then hovers near its limit,
                // where runs are long and wrap most often.
                const bool insert = in.empty() || (in.size() < most && rng() % 3 != 0);
                if (insert) {
                    uint64_t id;
                    do {
                        // Id 0 is left out because it denotes an empty slot. At depth 1 the loop
                        // draws again until the first hash byte is 0x80, so that all ids could
                        // have come through one tree slot.
                        id = 2 + rng() % 100000000;
                    } while (in.count(id) || (depth == 1 && tree_byte(id, 0) != 0x80));
                    // The value is derived from the id, so the delete branch can check that an
                    // item kept its own value through the shifts without a second container.
                    put(b.page(), id, id ^ 0x55, depth);
                    in.insert(id);
                } else {
                    auto it = in.begin();
                    std::advance(it, rng() % in.size());
                    uint32_t slot = 0;
                    CIDirectory_t *e =
                        directoryStorePageFindItemOffset(b.page(), *it, &slot, depth);
                    ASSERT_NE(e, nullptr);
                    EXPECT_EQ(e->childPage, *it ^ 0x55);
                    *e = CIDirectory_t{0, 0};
                    // The slot is cleared and end lowered before the shift. The pointer e is of no
                    // use afterwards, because another item may have moved into its slot.
                    b.header()->end -= sizeof(CIDirectory_t);
                    shiftEntriesForDelete(b.page(), slot, slots, depth);
                    // The iterator is erased last, since *it is still needed for the lookup and
                    // the value check above.
                    in.erase(it);
                }
            }
            expect_sound(b.page(), depth, in);
        }
    }
}

// Tests whose checks fault on purpose go in DirectoryStoreDamage (left out of the TSan run).
TEST(DirectoryStoreDamage, LeafPageContentsThatBreakTheRulesFailTheirCheck) {
    kitest::QuietLog quiet;
    {
        // end equal to the data size: every slot taken, which no store ever writes.
        LeafBuffer b(0, 0);
        // A class 0 page has three slots of 16 bytes, hence 48. The slots themselves stay zero, so
        // the header alone has to trigger the check.
        b.header()->end = 48;
        EXPECT_EQ(assert_guarded([&] {
                      (void)directoryStorePageFindItemOffset(b.page(), 5, nullptr, 0);
                      return 0;
                  }),
                  kAsserted);
    }
    {
        LeafBuffer b(2, 1);  // a page at depth 1 asked for at depth 0
        EXPECT_EQ(assert_guarded([&] {
                      (void)directoryStorePageFindItemOffset(b.page(), 5, nullptr, 0);
                      return 0;
                  }),
                  kAsserted);
    }
    {
        // A marker met on the probe.
        LeafBuffer b(2, 0);
        const uint64_t id = 77;
        // The marker goes on the home slot of the id, so the first slot probed meets it. Setting
        // end to one item keeps the header plausible and leaves the marker as the only thing
        // wrong.
        b.items()[home_of(id, 0, 2)] = CIDirectory_t{markerOid, 0};
        b.header()->end = 16;
        EXPECT_EQ(assert_guarded([&] {
                      (void)directoryStorePageFindItemOffset(b.page(), id, nullptr, 0);
                      return 0;
                  }),
                  kAsserted);
    }
    {
        // A size class no leaf page has.
        LeafBuffer b(0, 0);
        b.header()->sizeClass = 12;
        EXPECT_EQ(assert_guarded([&] { return int(directoryStorePageGetSize(b.page())); }),
                  kAsserted);
    }
}

// ---- Pages in a storage ----

// Inserts {id, value} below the tree page as the reverse store does; 0 or the walk's error.
int tree_insert(PageStore &ps, offset_t tree, uint64_t id, uint64_t value) {
    return guarded(&ps.s, [&] {
        // The lookup runs in its creating mode and may make or enlarge the leaf page on the way.
        // The leaf offset must therefore be taken from the trail afterwards, never from an earlier
        // lookup.
        refPage trail{};
        uint32_t slot = 0;
        int error = 0;
        CIDirectory_t *e =
            directoryStoreTreeFindItemOffset(&ps.s, tree, id, &trail, &slot, 0, true, &error);
        // A null item means either that the id is absent or that the walk failed. The error has to
        // be ruled out before slot and trail are used.
        if (error) return error;
        if (e) return int(EEXIST);
        void *leaf = ps.page(trail.leafPageOffset);
        shiftEntries(leaf, slot, directoryStorePageGetSize(leaf));
        reinterpret_cast<CIDirectory_t *>(static_cast<uint8_t *>(leaf) + 8)[slot] = {id, value};
        static_cast<StorePageHeader *>(leaf)->end += sizeof(CIDirectory_t);
        dirtyStoragePage(&ps.s, leaf);
        return 0;
    });
}

// The item of id below the tree page, copied, and the leaf page's reference and depth.
struct Found {
    // The item is held by value because a later insert may rehash it into another page, which
    // would leave a pointer into the old one stale.
    bool found = false;
    CIDirectory_t item{};
    offset_t leaf = 0;
    uint32_t leafDepth = 0;
};
Found tree_find(PageStore &ps, offset_t tree, uint64_t id) {
    Found f;
    // This lookup does not create anything. An absent id leaves the result at its defaults with
    // found false, while a fault during the walk fails the expectation.
    EXPECT_EQ(guarded(&ps.s,
                      [&] {
                          refPage trail{};
                          const CIDirectory_t *e = directoryStoreTreeFindItemOffset(
                              &ps.s, tree, id, &trail, nullptr, 0, false, nullptr);
                          if (e) f = Found{true, *e, trail.leafPageOffset, trail.pathDepth};
                          return 0;
                      }),
              0);
    return f;
}

TEST(TreePage, NewPageIsEmptyAndTagged) {
    PageStore ps;
    offset_t tree = 0;
    // The negation turns offset 0, which means no page was made, into a nonzero result, so one
    // comparison covers both that case and a failed check.
    ASSERT_EQ(
        guarded(&ps.s, [&] { return int(!(tree = directoryStoreNewTreePage(&ps.s, 3, 653, 0))); }),
        0);
    auto *h = static_cast<StorePageHeader *>(ps.page(tree));
    EXPECT_EQ(h->end, 0);
    EXPECT_EQ(h->sizeClass, 5);
    EXPECT_EQ(h->originTag, 653);
    EXPECT_EQ(h->depth, 3);
    // Tree slots are 8-byte references, so adding 1 skips exactly the header. Class 5 is 2048
    // bytes, which leaves room for 255 of them.
    const auto *slots = reinterpret_cast<const uint64_t *>(ps.page(tree)) + 1;
    EXPECT_TRUE(std::all_of(slots, slots + kTreePageSlots, [](uint64_t v) { return v == 0; }));
    // The function returns a bare offset. Bits outside the mask tell kinds of reference apart, and
    // a tree page has none of them set.
    EXPECT_EQ(tree & ~kPageOffsetMask, 0u);
}

TEST(DirectoryStoreDamage, TreePageWithSpecialBitsIsRefused) {
    PageStore ps;
    kitest::QuietLog quiet;
    EXPECT_EQ(guarded(&ps.s, [&] { return int(directoryStoreNewTreePage(&ps.s, 0, 1, 1)); }),
              kAsserted);
}

TEST(TreePage, FirstItemMakesA64BytePageTheSecondGrowsItTo128) {
    PageStore ps;
    offset_t tree = 0;
    ASSERT_EQ(
        guarded(&ps.s, [&] { return int(!(tree = directoryStoreNewTreePage(&ps.s, 0, 3265, 0))); }),
        0);
    // Two ids that share the first hash byte, so the same tree slot.
    uint64_t a = 3, b = 4;
    while (tree_byte(b, 0) != tree_byte(a, 0)) ++b;
    ASSERT_EQ(tree_insert(ps, tree, a, 100), 0);
    Found fa = tree_find(ps, tree, a);
    ASSERT_TRUE(fa.found);
    EXPECT_TRUE(fa.leaf & kLeafPageBit);
    auto *leaf = static_cast<StorePageHeader *>(ps.page(fa.leaf));
    EXPECT_EQ(leaf->sizeClass, 0);  // 64 bytes
    EXPECT_EQ(directoryStorePageGetSize(leaf), 3u);
    EXPECT_EQ(leaf->depth, 1);
    EXPECT_EQ(leaf->originTag, kOriginLeafPage);
    EXPECT_EQ(fa.leafDepth, 1u);

    ASSERT_EQ(tree_insert(ps, tree, b, 200), 0);
    Found fb = tree_find(ps, tree, b);
    // The first item is looked up again because growing the page may have moved it, so the earlier
    // reference and the leaf pointer are both out of date.
    fa = tree_find(ps, tree, a);
    ASSERT_TRUE(fa.found && fb.found);
    EXPECT_EQ(fa.leaf, fb.leaf);
    leaf = static_cast<StorePageHeader *>(ps.page(fb.leaf));
    EXPECT_EQ(leaf->sizeClass, 1);  // 128 bytes, rehashed
    EXPECT_EQ(directoryStorePageGetSize(leaf), 7u);
    // The values show that the rehash carried whole items over, not just their ids.
    EXPECT_EQ(fa.item.childPage, 100u);
    EXPECT_EQ(fb.item.childPage, 200u);
    EXPECT_EQ(tree_insert(ps, tree, a, 1), EEXIST);
}

// A directory's child page at depth 0, its item held outside the pages as the forward store's
// root is. Adds one child as the forward store's insertion does.
int add_child(PageStore &ps, CIDirectory_t *dir, uint64_t id) {
    return guarded(&ps.s, [&] {
        bool changed = false;
        refPage trail{};
        // The page is ensured before any slot is looked up, because this call may create, enlarge
        // or split it and store the new reference in dir. A slot found earlier would belong to the
        // old page.
        const offset_t child =
            directoryStoreEnsurePage(&ps.s, dir, 0, 0, 0, 1, &changed, 0, &trail);
        if (!child) return int(ENOSPC);
        uint32_t slot = 0;
        offset_t leaf = child;
        // The reference itself says which case applies. A leaf page at depth 0 is searched
        // directly, while a tree page needs a walk that yields the leaf below it, and the
        // insertion then continues on that leaf.
        if (child & kLeafPageBit) {
            if (directoryStorePageFindItemOffset(ps.page(child), id, &slot, 0)) return int(EEXIST);
        } else {
            refPage walk{};
            int error = 0;
            if (directoryStoreTreeFindItemOffset(&ps.s, child, id, &walk, &slot, 0, true, &error))
                return int(EEXIST);
            if (error) return error;
            leaf = walk.leafPageOffset;
        }
        void *page = ps.page(leaf);
        shiftEntries(page, slot, directoryStorePageGetSize(page));
        reinterpret_cast<CIDirectory_t *>(static_cast<uint8_t *>(page) + 8)[slot] = {id, 0};
        static_cast<StorePageHeader *>(page)->end += sizeof(CIDirectory_t);
        return 0;
    });
}

TEST(LeafPage, SplitsIntoATreePageAtTheEightHundredAndNineteenthItem) {
    PageStore ps;
    CIDirectory_t dir{50, 0};
    std::vector<uint64_t> ids;
    std::set<uint32_t> classes;
    // The ids run from 1000 to 1817. Starting with childPage 0, the first call has to create the
    // page as well.
    for (uint64_t id = 1000; ids.size() < 818; ++id) {
        ASSERT_EQ(add_child(ps, &dir, id), 0);
        ids.push_back(id);
        // The class is recorded after every insert, so the set compared below shows that growth
        // went through each class from 0 to 8 and skipped none.
        classes.insert(static_cast<StorePageHeader *>(ps.page(dir.childPage))->sizeClass);
    }
    ASSERT_TRUE(dir.childPage & kLeafPageBit);
    auto *leaf = static_cast<StorePageHeader *>(ps.page(dir.childPage));
    EXPECT_EQ(leaf->sizeClass, 8);  // 16 KiB, 1023 slots
    EXPECT_EQ(directoryStorePageGetItemCount(leaf), 818u);
    EXPECT_EQ(classes, (std::set<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));

    // At 1023 slots, 818 items are 79.96 % and 819 would be 80.06 %, so this one no longer fits
    // below 80 %. No larger leaf class follows, and the page becomes a tree page.
    ASSERT_EQ(add_child(ps, &dir, 5000), 0);
    ids.push_back(5000);
    ASSERT_FALSE(dir.childPage & (kLeafPageBit | kPostingReferenceBit));
    auto *tree = static_cast<StorePageHeader *>(ps.page(dir.childPage));
    EXPECT_EQ(tree->sizeClass, 5);
    EXPECT_EQ(tree->originTag, kOriginSplit);
    // The tree page takes over the depth of the leaf page it replaces. The items move one level
    // down, which is why the leaves found below must be at depth 1.
    EXPECT_EQ(tree->depth, 0);
    // All 819 ids are checked, so an item lost while the old page was being distributed shows up,
    // not only the one that caused the split.
    for (uint64_t id : ids) {
        Found f = tree_find(ps, dir.childPage, id);
        ASSERT_TRUE(f.found) << id;
        EXPECT_EQ(f.leafDepth, 1u);
        EXPECT_EQ(static_cast<StorePageHeader *>(ps.page(f.leaf))->depth, 1);
    }
}

TEST(LeafPage, ALargeHintMakesATreePageAtOnce) {
    PageStore ps;
    CIDirectory_t dir{50, 0};
    bool changed = false;
    refPage trail{};
    offset_t made = 0;
    ASSERT_EQ(guarded(&ps.s,
                      [&] {
                          // The hint of 1025 is more than the 1023 slots of the largest leaf page.
                          // No item is being added, so the hint alone decides the kind of page.
                          made = directoryStoreEnsurePage(&ps.s, &dir, 0, 0, 1025, 0, &changed, 0,
                                                          &trail);
                          return 0;
                      }),
              0);
    EXPECT_TRUE(changed);
    EXPECT_EQ(made, dir.childPage);
    EXPECT_EQ(made & ~kPageOffsetMask, 0u);
    EXPECT_EQ(static_cast<StorePageHeader *>(ps.page(made))->originTag, kOriginLargeDirectory);
}

TEST(LeafPage, APostingReferenceBecomesTheSelfEntryOfTheNewPage) {
    PageStore ps;
    // Here childPage holds a posting reference instead of a page. Adding a child needs that field
    // for the page, so the reference must move into an item keyed by the directory's own id, 50,
    // with its bit intact.
    CIDirectory_t dir{50, kPostingReferenceBit | 7};
    ASSERT_EQ(add_child(ps, &dir, 60), 0);
    ASSERT_TRUE(dir.childPage & kLeafPageBit);
    void *page = ps.page(dir.childPage);
    const CIDirectory_t *self = directoryStorePageFindItemOffset(page, 50, nullptr, 0);
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self->childPage, kPostingReferenceBit | 7);
    EXPECT_NE(directoryStorePageFindItemOffset(page, 60, nullptr, 0), nullptr);
}

// ---- Readers ----

TEST(ReaderPage, PagesNotWhollyInsideTheWindowAreAbsent) {
    // The memory is twice as large as the window, so the page that crosses the window's end still
    // lies in valid memory and only the window can rule it out. Being static, it keeps its
    // contents between repeated runs and is cleared first.
    alignas(16) static uint8_t memory[8192];
    std::memset(memory, 0, sizeof memory);
    storage_reader_window_t window{};
    window.memory = memory;
    window.mappedStart = 0;
    window.mappedEnd = 4096;
    storage_reader_t reader{nullptr, &window, true, 0};
    const DirectoryStoreReader view{nullptr, &reader};
    // A 256-byte page at 1024 lies inside; one at 3968 runs past the window's end.
    memory[1024 + 2] = 2;
    // Byte 2 of the header is the size class, and class 2 means 64 << 2 = 256 bytes. The page at
    // 3968 would end at 4224, beyond 4096, though its header is inside the window.
    memory[3968 + 2] = 2;
    bool leaf = false;
    EXPECT_NE(_directoryStoreReaderGetPage(&view, 1024 | kLeafPageBit, &leaf), nullptr);
    EXPECT_TRUE(leaf);
    EXPECT_EQ(_directoryStoreReaderGetPage(&view, 3968 | kLeafPageBit, &leaf), nullptr);
    // This page starts exactly at mappedEnd, which is exclusive, so not even its header may be
    // read.
    EXPECT_EQ(_directoryStoreReaderGetPage(&view, 4096, &leaf), nullptr);
    EXPECT_EQ(_directoryStoreReaderGetPage(&view, 1028, &leaf), nullptr);  // not a page offset
}

TEST(DirectoryStoreDamage, ReaderPageWhoseEndExceedsItsDataSize) {
    alignas(16) static uint8_t memory[4096];
    std::memset(memory, 0, sizeof memory);
    storage_reader_window_t window{};
    window.memory = memory;
    window.mappedStart = 0;
    window.mappedEnd = sizeof memory;
    storage_reader_t reader{nullptr, &window, true, 0};
    const DirectoryStoreReader view{nullptr, &reader};
    memory[1024 + 2] = 2;  // 256 bytes: 248 of data
    // The low byte of end is set to one more than the 248 data bytes. The page lies wholly inside
    // the window, so the answer is a failed check and not the null given for absent pages.
    memory[1024] = 0xF9;   // end 249
    bool leaf = false;
    kitest::QuietLog quiet;
    EXPECT_EQ(assert_guarded([&] {
                  (void)_directoryStoreReaderGetPage(&view, 1024 | kLeafPageBit, &leaf);
                  return 0;
              }),
              kAsserted);
}

}  // namespace
