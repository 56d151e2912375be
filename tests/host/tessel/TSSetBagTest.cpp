// Sets, bags, UUIDs and bit vectors.
#include <gtest/gtest.h>

#include <map>

#include "TSTestUtil.h"

namespace {

// Checks membership, counting, text forms and bit order of sets, bags, UUIDs and bit vectors. For
// sets and bags, gHeld records how many holds are open on a pointer: the callbacks in kCounting
// raise it when a collection takes a member and lower it when it lets go. The map is shared, so
// tests clear it first, and the collections live in an inner block so that it must read zero after
// they are destroyed.
std::map<const void *, int> gHeld;
// The collection stores what this returns, so it passes the pointer through unchanged.
const void *hold(TSAllocatorRef, const void *v) {
    ++gHeld[v];
    return v;
}
void unhold(TSAllocatorRef, const void *v) { --gHeld[v]; }
const TSSetCallBacks kCounting = {0, hold, unhold, nullptr, nullptr, nullptr};

TEST(TSSet, MembershipAndCallbacksOncePerMember) {
    gHeld.clear();
    // Never given values: the set works with their addresses alone.
    int a, b;
    {
        Owned<TSMutableSetRef> s(TSSetCreateMutable(nullptr, 0, &kCounting));
        TSSetAddValue(s, &a);
        TSSetAddValue(s, &a);  // already a member
        TSSetAddValue(s, &b);
        EXPECT_EQ(TSSetGetCount(s), 2);
        // The second add found the member present and must not hold it again.
        EXPECT_EQ(gHeld[&a], 1);
        TSSetRemoveValue(s, &a);
        EXPECT_EQ(gHeld[&a], 0);
        EXPECT_FALSE(TSSetContainsValue(s, &a));
        Owned<TSSetRef> copy(TSSetCreateCopy(nullptr, s));
        EXPECT_TRUE(TSEqual(copy, s));
        // The cast gets past the type, but the object itself is immutable, so the count stays 1.
        TSSetAddValue((TSMutableSetRef)(void *)copy.ref, &a);  // immutable: refused
        EXPECT_EQ(TSSetGetCount(copy), 1);
    }
    EXPECT_EQ(gHeld[&b], 0);

    // Object members compare by value: an equal string finds the stored one.
    Owned<TSMutableSetRef> names(TSSetCreateMutable(nullptr, 0, &kTSTypeSetCallBacks));
    OwnedString first(make_string("kQVItemDisplayName"));
    TSSetAddValue(names, first);
    OwnedString probe(make_string("kQVItemDisplayName"));
    EXPECT_EQ(TSSetGetValue(names, probe), first.ref);
    // Unlike an add, which leaves an equal member in place, this swaps the stored object: looking
    // up first now returns probe.
    TSSetSetValue(names, probe);  // replaces the stored member
    EXPECT_EQ(TSSetGetValue(names, first), probe.ref);
    EXPECT_EQ(TSSetGetCount(names), 1);
}

TEST(TSBag, CountsOccurrencesAndBalancesCallbacks) {
    gHeld.clear();
    int node;
    {
        Owned<TSMutableBagRef> bag(TSBagCreateMutable(nullptr, 0, &kCounting));
        TSBagAddValue(bag, &node);
        TSBagAddValue(bag, &node);
        TSBagAddValue(bag, &node);
        EXPECT_EQ(TSBagGetCountOfValue(bag, &node), 3);
        EXPECT_EQ(TSBagGetCount(bag), 3);
        EXPECT_EQ(gHeld[&node], 3);
        int visits = 0;
        TSBagApplyFunction(
            bag, [](const void *, void *c) { ++*(int *)c; }, &visits);
        // The function runs once per occurrence, not once per distinct member.
        EXPECT_EQ(visits, 3);
        TSBagRemoveValue(bag, &node);
        EXPECT_EQ(TSBagGetCountOfValue(bag, &node), 2);
        EXPECT_EQ(gHeld[&node], 2);
        Owned<TSBagRef> copy(TSBagCreateCopy(nullptr, bag));
        EXPECT_TRUE(TSEqual(copy, bag));
        // The copy takes holds of its own: two for the bag and two for the copy.
        EXPECT_EQ(gHeld[&node], 4);
        TSBagRemoveValue(bag, &node);
        // Same member, but one occurrence against two.
        EXPECT_FALSE(TSEqual(copy, bag));
    }
    EXPECT_EQ(gHeld[&node], 0);
    // A bag is not a set.
    Owned<TSBagRef> empty(TSBagCreate(nullptr, nullptr, 0, nullptr));
    EXPECT_EQ(TSSetGetCount((TSSetRef)(const void *)empty.ref), 0);
    EXPECT_EQ(TSGetTypeID(empty), TSBagGetTypeID());
}

TEST(TSUUID, RoundTripsAndRefusesMalformedText) {
    Owned<TSUUIDRef> u(TSUUIDCreate(nullptr));
    OwnedString text(TSUUIDCreateString(nullptr, u));
    // 32 hex digits and 4 hyphens.
    ASSERT_EQ(TSStringGetLength(text), 36);
    // Index 14 is the first digit of the third group: 8 digits, a hyphen, 4 digits and a hyphen
    // come before it.
    EXPECT_EQ(utf8(text)[14], '4');  // version 4
    Owned<TSUUIDRef> back(TSUUIDCreateFromString(nullptr, text));
    EXPECT_TRUE(TSEqual(u, back));
    EXPECT_EQ(TSHash(u), TSHash(back));
    Owned<TSUUIDRef> lower(
        TSUUIDCreateFromString(nullptr, TSSTR("00112233-4455-6677-8899-aabbccddeeff")));
    ASSERT_NE(lower.ref, nullptr);
    EXPECT_EQ(TSUUIDGetUUIDBytes(lower).byte15, 0xff);
    // One digit short, a wrong separator, a letter that is not hex, and no text.
    for (const char *bad :
         {"00112233-4455-6677-8899-aabbccddeef", "00112233x4455-6677-8899-aabbccddeeff",
          "0011223g-4455-6677-8899-aabbccddeeff", ""})
        EXPECT_EQ(TSUUIDCreateFromString(nullptr, OwnedString(make_string(bad))), nullptr) << bad;
}

TEST(TSBitVector, BitOrderCountsAndGrowth) {
    // Bit 0 is the highest bit of the first byte, and bit 15 the lowest of the second.
    const uint8_t bytes[] = {0x80, 0x01};  // bits 0 and 15
    Owned<TSBitVectorRef> bv(TSBitVectorCreate(nullptr, bytes, 16));
    EXPECT_EQ(TSBitVectorGetBitAtIndex(bv, 0), 1u);
    EXPECT_EQ(TSBitVectorGetBitAtIndex(bv, 15), 1u);
    EXPECT_EQ(TSBitVectorGetBitAtIndex(bv, 16), 0u);  // out of range
    EXPECT_EQ(TSBitVectorGetCountOfBit(bv, TSRangeMake(0, 16), 1), 2);
    EXPECT_EQ(TSBitVectorGetLastIndexOfBit(bv, TSRangeMake(0, 16), 1), 15);
    // The range starts after bit 0, and the result counts from the start of the vector, not of the
    // range.
    EXPECT_EQ(TSBitVectorGetFirstIndexOfBit(bv, TSRangeMake(1, 15), 1), 15);

    Owned<TSMutableBitVectorRef> m(TSBitVectorCreateMutableCopy(nullptr, 0, bv));
    TSBitVectorSetCount(m, 12);  // drops bit 15
    // Growing again does not bring bit 15 back, so bit 0 is the one bit left set.
    TSBitVectorSetCount(m, 40);  // new bits are 0
    EXPECT_EQ(TSBitVectorGetCountOfBit(m, TSRangeMake(0, 40), 1), 1);
    // Sets bits 30 to 39, which makes 11 with bit 0; the flip below clears bit 0 and leaves 10.
    TSBitVectorSetBits(m, TSRangeMake(30, 10), 1);
    TSBitVectorFlipBitAtIndex(m, 0);
    TSBitVectorSetBitAtIndex(m, 40, 1);  // out of range: refused
    EXPECT_EQ(TSBitVectorGetCount(m), 40);
    EXPECT_EQ(TSBitVectorGetCountOfBit(m, TSRangeMake(0, 40), 1), 10);
    uint8_t out[2];
    // Bits 28 to 37 are packed from the top of out: two zeros and eight ones give 00111111 and
    // 11000000, the last six bits being zero.
    TSBitVectorGetBits(m, TSRangeMake(28, 10), out);
    EXPECT_EQ(out[0], 0x3F);
    EXPECT_EQ(out[1], 0xC0);
    Owned<TSBitVectorRef> frozen(TSBitVectorCreateCopy(nullptr, m));
    EXPECT_TRUE(TSEqual(frozen, m));
    TSBitVectorSetAllBits((TSMutableBitVectorRef)(void *)frozen.ref, 0);  // immutable: refused
    EXPECT_EQ(TSBitVectorGetCountOfBit(frozen, TSRangeMake(0, 40), 1), 10);
}

}  // namespace
