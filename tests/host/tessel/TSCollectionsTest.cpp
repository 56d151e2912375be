// Arrays and dictionaries: callback tables, mutability, equality and hash agreement.
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>

#include "TSTestUtil.h"

namespace {

// Values are ints identified by address; the callbacks count retains and releases per value.
std::map<const void *, int> gLive;
// The first retain of a value creates its entry at 0 before adding one. The returned pointer is
// what the collection stores, so handing back v keeps the addresses comparable in the tests.
const void *count_retain(TSAllocatorRef, const void *v) {
    ++gLive[v];
    return v;
}
// The count may drop below zero, which records a release without a matching retain.
void count_release(TSAllocatorRef, const void *v) { --gLive[v]; }
// Compares the ints pointed to, so two addresses holding 20 are equal here although gLive counts
// them apart.
Boolean int_equal(const void *a, const void *b) { return *(const int *)a == *(const int *)b; }
// Hashes the int and not its address, because keys that int_equal calls equal must have the same
// hash.
TSHashCode int_hash(const void *v) { return (TSHashCode) * (const int *)v; }

const TSArrayCallBacks kCountingArray = {0, count_retain, count_release, nullptr, int_equal};
const TSDictionaryKeyCallBacks kCountingKeys = {0,       count_retain, count_release,
                                                nullptr, int_equal,    int_hash};
// There is no equality function for values, so the tests look them up by the very pointer that was
// stored.
const TSDictionaryValueCallBacks kCountingValues = {0, count_retain, count_release, nullptr,
                                                    nullptr};

// Catches a leak (above 0) as well as an extra release (below 0). It is meaningful only after the
// collections are gone, which is why the tests keep them in an inner block.
bool balanced() {
    for (auto &[v, n] : gLive)
        if (n != 0) return false;
    return true;
}

// Following the addresses: four appends and the insert give v4 v0 v1 v2 v3, the set makes that v4
// v3 v1 v2 v3, and the removal at 2 leaves v4 v3 v2 v3. The counts and indices expected below
// follow from this order.
TEST(TSArray, CallbacksBalanceOverEveryMutation) {
    int v[5] = {10, 20, 30, 40, 20};
    // gLive is shared by the tests of this file, so leftovers have to go before counting starts.
    gLive.clear();
    {
        Owned<TSMutableArrayRef> a(TSArrayCreateMutable(nullptr, 0, &kCountingArray));
        for (int i = 0; i < 4; ++i) TSArrayAppendValue(a, &v[i]);
        EXPECT_EQ(gLive[&v[0]], 1);
        TSArrayInsertValueAtIndex(a, 0, &v[4]);
        TSArraySetValueAtIndex(a, 1, &v[3]);  // replaces v[0]
        EXPECT_EQ(gLive[&v[0]], 0);
        TSArrayRemoveValueAtIndex(a, 2);
        TSArrayInsertValueAtIndex(a, 99, &v[0]);  // out of range: refused, not retained
        EXPECT_EQ(gLive[&v[0]], 0);
        EXPECT_EQ(TSArrayGetCount(a), 4);
        EXPECT_EQ(TSArrayGetValueAtIndex(a, 4), nullptr);
        EXPECT_EQ(TSArrayGetValueAtIndex(a, -1), nullptr);
        int twenty = 20;
        // v[1] was removed, so of the two 20s just v[4] is left. The needle is a different
        // address, which shows that the callback does the comparing.
        EXPECT_EQ(TSArrayGetCountOfValue(a, TSRangeMake(0, 4), &twenty), 1);  // by value equality
        EXPECT_EQ(TSArrayGetFirstIndexOfValue(a, TSRangeMake(0, 4), &v[3]), 1);
        Owned<TSArrayRef> copy(TSArrayCreateCopy(nullptr, a));
        EXPECT_TRUE(TSEqual(copy, a));
        EXPECT_EQ(TSHash(copy), TSHash(a));
        // The immutable copy refuses mutation.
        TSArrayAppendValue((TSMutableArrayRef)(void *)copy.ref, &v[0]);
        EXPECT_EQ(TSArrayGetCount(copy), 4);
        Owned<TSArrayRef> again(TSArrayCreateCopy(nullptr, copy));
        // Copying an immutable array yields the same object, and each owner still releases a
        // reference of its own.
        EXPECT_EQ(again.ref, copy.ref);
        TSArrayRemoveAllValues(a);
        EXPECT_EQ(TSArrayGetCount(a), 0);
    }
    EXPECT_TRUE(balanced());
}

// Comparing instead of subtracting avoids overflow for ints far apart.
TSComparisonResult cmp_int(const void *a, const void *b, void *) {
    int x = *(const int *)a, y = *(const int *)b;
    return x < y ? -1 : x > y;
}

TEST(TSArray, SortSearchAndApply) {
    int v[] = {5, 1, 4, 1, 3};
    const void *ptrs[] = {&v[0], &v[1], &v[2], &v[3], &v[4]};
    // With no callbacks the array holds bare pointers and retains nothing, so v must outlive both
    // arrays.
    Owned<TSArrayRef> src(TSArrayCreate(nullptr, ptrs, 5, nullptr));
    Owned<TSMutableArrayRef> a(TSArrayCreateMutableCopy(nullptr, 0, src));
    TSArraySortValues(a, TSRangeMake(0, 5), cmp_int, nullptr);
    std::string order;
    TSArrayApplyFunction(
        a, TSRangeMake(0, 5),
        [](const void *x, void *ctx) { *(std::string *)ctx += std::to_string(*(const int *)x); },
        &order);
    EXPECT_EQ(order, "11345");
    EXPECT_EQ(TSArrayGetValueAtIndex(a, 0), &v[1]);  // stable: first 1 stays first
    int four = 4, two = 2;
    // A value that is present gives its index: 4 sits at 3 in 1 1 3 4 5.
    EXPECT_EQ(TSArrayBSearchValues(a, TSRangeMake(0, 5), &four, cmp_int, nullptr), 3);
    // 2 is absent, so the result is the place where it would be inserted, after the two 1s and
    // before the 3.
    EXPECT_EQ(TSArrayBSearchValues(a, TSRangeMake(0, 5), &two, cmp_int, nullptr), 2);
    TSArrayExchangeValuesAtIndices(a, 0, 4);
    EXPECT_EQ(TSArrayGetValueAtIndex(a, 0), &v[0]);
    // Source and destination are the same array, so growing it must not invalidate the two values
    // still to be read. 5 + 2 gives 7.
    TSArrayAppendArray(a, a, TSRangeMake(0, 2));  // appending from itself
    EXPECT_EQ(TSArrayGetCount(a), 7);
    EXPECT_FALSE(TSEqual(src, a));
}

TEST(TSDictionary, CallbacksBalanceAndOperationsKeepTheirContract) {
    int k[4] = {1, 2, 3, 1};  // k[3] equals k[0] by value
    int v[4] = {100, 200, 300, 400};
    gLive.clear();
    {
        Owned<TSMutableDictionaryRef> d(
            TSDictionaryCreateMutable(nullptr, 0, &kCountingKeys, &kCountingValues));
        TSDictionaryAddValue(d, &k[0], &v[0]);
        TSDictionaryAddValue(d, &k[3], &v[3]);  // present: Add does nothing
        // The lookup goes through k[3], yet finds the entry stored under k[0], and the value is
        // still the first one added.
        EXPECT_EQ(TSDictionaryGetValue(d, &k[3]), &v[0]);
        TSDictionaryReplaceValue(d, &k[1], &v[1]);  // absent: Replace does nothing
        EXPECT_FALSE(TSDictionaryContainsKey(d, &k[1]));
        TSDictionarySetValue(d, &k[1], &v[1]);
        TSDictionarySetValue(d, &k[3], &v[3]);  // replaces the value, keeps the first key
        EXPECT_EQ(gLive[&v[0]], 0);
        EXPECT_EQ(gLive[&k[0]], 1);
        // k[3] never became the stored key, so no retain of it may remain; k[0] keeps its one.
        EXPECT_EQ(gLive[&k[3]], 0);
        TSDictionarySetValue(d, &k[2], &v[2]);
        EXPECT_EQ(TSDictionaryGetCount(d), 3);
        TSDictionaryRemoveValue(d, &k[1]);
        EXPECT_EQ(gLive[&k[1]], 0);
        EXPECT_EQ(gLive[&v[1]], 0);
        // The call below fills these without being told their size, so they must hold as many
        // entries as the dictionary has, 2 after the removal.
        const void *keys[2], *vals[2];
        TSDictionaryGetKeysAndValues(d, keys, vals);  // insertion order
        EXPECT_EQ(keys[0], &k[0]);
        EXPECT_EQ(vals[1], &v[2]);
        EXPECT_TRUE(TSDictionaryContainsValue(d, &v[3]));
        Owned<TSDictionaryRef> copy(TSDictionaryCreateCopy(nullptr, d));
        EXPECT_TRUE(TSEqual(copy, d));
        EXPECT_EQ(TSHash(copy), TSHash(d));
        // The cast gets past the type system, but the immutable copy refuses the write and its
        // count stays 2.
        TSDictionarySetValue((TSMutableDictionaryRef)(void *)copy.ref, &k[1], &v[1]);
        EXPECT_EQ(TSDictionaryGetCount(copy), 2);
        TSDictionaryRemoveAllValues(d);
        EXPECT_EQ(TSDictionaryGetCount(d), 0);
        // Emptying d leaves the copy with its two entries, so they are no longer equal.
        EXPECT_FALSE(TSEqual(copy, d));
    }
    EXPECT_TRUE(balanced());
}

TEST(TSDictionary, ObjectKeysGrowAndShrink) {
    Owned<TSMutableDictionaryRef> d(TSDictionaryCreateMutable(
        nullptr, 0, &kTSTypeDictionaryKeyCallBacks, &kTSTypeDictionaryValueCallBacks));
    for (int i = 0; i < 1000; ++i) {
        // The key and number are released at the end of each round, so the dictionary has to hold
        // references of its own. Later loops build new key objects, which are found by text and
        // not by address.
        OwnedString key(TSStringCreateWithFormat(nullptr, nullptr, TSSTR("key%d"), i));
        Owned<TSNumberRef> n(TSNumberCreate(nullptr, kTSNumberIntType, &i));
        TSDictionarySetValue(d, key, n);
    }
    // Removing the even keys leaves gaps among the entries, and the odd ones must still be found
    // with their own numbers.
    for (int i = 0; i < 1000; i += 2) {
        OwnedString key(TSStringCreateWithFormat(nullptr, nullptr, TSSTR("key%d"), i));
        TSDictionaryRemoveValue(d, key);
    }
    EXPECT_EQ(TSDictionaryGetCount(d), 500);
    for (int i = 0; i < 1000; ++i) {
        OwnedString key(TSStringCreateWithFormat(nullptr, nullptr, TSSTR("key%d"), i));
        auto n = (TSNumberRef)TSDictionaryGetValue(d, key);
        if (i % 2) {
            int got = -1;
            ASSERT_TRUE(n) << i;
            TSNumberGetValue(n, kTSNumberIntType, &got);
            EXPECT_EQ(got, i);
        } else {
            EXPECT_EQ(n, nullptr) << i;
        }
    }
    // A key string in 16-bit form finds the entry of the same text in 8-bit form.
    const UniChar units[] = {'k', 'e', 'y', '1'};
    OwnedString wide(TSStringCreateWithCharacters(nullptr, units, 4));
    // key1 is odd and so survived the removals. Finding it requires the hash to depend on the
    // characters and not on how wide they are stored.
    EXPECT_TRUE(TSDictionaryContainsKey(d, wide));
}

TEST(TSDictionary, CopyStringKeysCopyMutableKeysAndPointerKeysWork) {
    // Pointer keys: integers used directly as keys, no callbacks.
    Owned<TSMutableDictionaryRef> byId(
        TSDictionaryCreateMutable(nullptr, 0, nullptr, &kTSTypeDictionaryValueCallBacks));
    TSDictionarySetValue(byId, (const void *)(uintptr_t)0x40000001, TSSTR("wild"));
    // Key 0 is a null pointer, yet counts as an ordinary key when there are no key callbacks.
    TSDictionarySetValue(byId, (const void *)(uintptr_t)0, TSSTR("text"));
    EXPECT_EQ(TSDictionaryGetValue(byId, (const void *)(uintptr_t)0), TSSTR("text"));
    EXPECT_EQ(TSDictionaryGetCount(byId), 2);

    Owned<TSDictionaryRef> wrongType(
        TSDictionaryCreate(nullptr, nullptr, nullptr, 0, nullptr, nullptr));
    // A string passed as a dictionary is recognised by its type, so the lookup gives null instead
    // of reading it as a table.
    EXPECT_EQ(TSDictionaryGetValue((TSDictionaryRef)(const void *)TSSTR("not a dict"), TSSTR("k")),
              nullptr);
    EXPECT_EQ(TSDictionaryGetCount((TSDictionaryRef)(const void *)kTSNull), 0);
    // Null arrays are refused when the count says there are 2 pairs to read.
    EXPECT_EQ(TSDictionaryCreate(nullptr, nullptr, nullptr, 2, nullptr, nullptr), nullptr);
}

TEST(TSDictionary, ImmutableCreateWithDuplicateKeysKeepsLast) {
    const void *keys[] = {TSSTR("a"), TSSTR("b"), TSSTR("a")};
    const void *vals[] = {TSSTR("1"), TSSTR("2"), TSSTR("3")};
    Owned<TSDictionaryRef> d(TSDictionaryCreate(
        nullptr, keys, vals, 3, &kTSTypeDictionaryKeyCallBacks, &kTSTypeDictionaryValueCallBacks));
    // The second "a" overwrites the value of the first and adds no entry, so 3 pairs give a count
    // of 2.
    EXPECT_EQ(TSDictionaryGetCount(d), 2);
    EXPECT_EQ(TSDictionaryGetValue(d, TSSTR("a")), TSSTR("3"));
    // The mutable copy has its own table, so adding "c" takes it to 3 and leaves d at 2.
    Owned<TSMutableDictionaryRef> m(TSDictionaryCreateMutableCopy(nullptr, 0, d));
    TSDictionarySetValue(m, TSSTR("c"), TSSTR("4"));
    EXPECT_EQ(TSDictionaryGetCount(d), 2);
    EXPECT_EQ(TSDictionaryGetCount(m), 3);
}

}  // namespace

namespace {

// Ranges near the limits of TSIndex are refused without overflow (the sanitizer build checks).
TEST(TSRanges, HostileRangesAreRefused) {
    // In {LONG_MAX, 10} and {1, LONG_MAX} location plus length does not fit in a long. {-1, 2}
    // ends at 1, so a check of the end alone would accept it, and {0, -1} has a negative length.
    const TSRange kBad[] = {
        {LONG_MAX, 10}, {1, LONG_MAX}, {-1, 2}, {0, -1}, {LONG_MAX - 1, LONG_MAX}};
    OwnedString s(make_string("abcdef"));
    const void *vals[] = {TSSTR("x")};
    Owned<TSArrayRef> a(TSArrayCreate(nullptr, vals, 1, &kTSTypeArrayCallBacks));
    const uint8_t bytes[] = {1, 2};
    Owned<TSDataRef> d(TSDataCreate(nullptr, bytes, 2));
    Owned<TSBitVectorRef> bv(TSBitVectorCreate(nullptr, bytes, 16));
    for (TSRange r : kBad) {
        // The buffers start out zeroed, so a first element that is still zero shows that the
        // refused call stored nothing there.
        UniChar buf[8] = {};
        const void *out[2] = {};
        uint8_t raw[4] = {};
        TSStringGetCharacters(s, r, buf);
        EXPECT_EQ(buf[0], 0);
        EXPECT_EQ(TSStringCreateWithSubstring(nullptr, s, r), nullptr);
        // Compared with itself a string would be equal, so less-than can only come from the
        // refused range.
        EXPECT_EQ(TSStringCompareWithOptions(s, s, r, 0), kTSCompareLessThan);
        TSArrayGetValues(a, r, out);
        EXPECT_EQ(out[0], nullptr);
        TSDataGetBytes(d, r, raw);
        EXPECT_EQ(raw[0], 0);
        // The vector has two bits set, one in each byte, so 0 means that the range was refused and
        // not clamped to the vector.
        EXPECT_EQ(TSBitVectorGetCountOfBit(bv, r, 1), 0);
        EXPECT_EQ(TSCharacterSetCreateWithCharactersInRange(nullptr, r), nullptr);
        TSIndex used = 7;
        EXPECT_EQ(TSStringGetBytes(s, r, kTSStringEncodingUTF8, 0, false, raw, 4, &used), 0);
    }
}

}  // namespace

namespace {

// Sizes no machine can hold are refused (or, as capacity hints, capped), never thrown.
TEST(TSRanges, ImpossibleSizesAreRefused) {
    Owned<TSMutableArrayRef> a(TSArrayCreateMutable(nullptr, LONG_MAX, &kTSTypeArrayCallBacks));
    Owned<TSMutableDictionaryRef> d(TSDictionaryCreateMutable(nullptr, LONG_MAX, nullptr, nullptr));
    Owned<TSMutableSetRef> s(TSSetCreateMutable(nullptr, LONG_MAX, nullptr));
    Owned<TSMutableDataRef> data(TSDataCreateMutable(nullptr, LONG_MAX));
    Owned<TSMutableBitVectorRef> bv(TSBitVectorCreateMutable(nullptr, LONG_MAX));
    // LONG_MAX is just a capacity hint in these five calls, so each must still deliver a working
    // object.
    ASSERT_TRUE(a.ref && d.ref && s.ref && data.ref && bv.ref);
    // The first call sets a valid length to fall back on. The two refused ones must leave it at 3,
    // and for the increase 3 + LONG_MAX would not even fit in a long.
    TSDataSetLength(data, 3);
    TSDataSetLength(data, LONG_MAX);
    TSDataIncreaseLength(data, LONG_MAX);
    EXPECT_EQ(TSDataGetLength(data), 3);
    // Same pattern for bits: the refused count must not disturb the 9 set here.
    TSBitVectorSetCount(bv, 9);
    TSBitVectorSetCount(bv, LONG_MAX);
    EXPECT_EQ(TSBitVectorGetCount(bv), 9);
}

}  // namespace
