// Numbers, booleans, null, dates and data.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "TSTestUtil.h"

namespace {

TEST(TSNumber, TypedRoundTripsAndLossReporting) {
    int8_t i8 = -5;
    int16_t i16 = 300;
    int32_t i32 = -70000;
    int64_t i64 = INT64_MAX;
    float f = 1.5f;
    double d = 2.25;
    Owned<TSNumberRef> n8(TSNumberCreate(nullptr, kTSNumberSInt8Type, &i8));
    Owned<TSNumberRef> n16(TSNumberCreate(nullptr, kTSNumberShortType, &i16));
    Owned<TSNumberRef> n32(TSNumberCreate(nullptr, kTSNumberSInt32Type, &i32));
    Owned<TSNumberRef> n64(TSNumberCreate(nullptr, kTSNumberLongLongType, &i64));
    Owned<TSNumberRef> nf(TSNumberCreate(nullptr, kTSNumberFloatType, &f));
    Owned<TSNumberRef> nd(TSNumberCreate(nullptr, kTSNumberFloat64Type, &d));
    // Created under the C type name, the number reports the fixed-width type of the same size.
    EXPECT_EQ(TSNumberGetType(n16), kTSNumberSInt16Type);
    EXPECT_EQ(TSNumberGetType(nf), kTSNumberFloat32Type);
    EXPECT_EQ(TSNumberGetByteSize(n64), 8);
    EXPECT_TRUE(TSNumberIsFloatType(nd));
    EXPECT_FALSE(TSNumberIsFloatType(n32));

    int64_t out64;
    EXPECT_TRUE(TSNumberGetValue(n8, kTSNumberSInt64Type, &out64));
    EXPECT_EQ(out64, -5);
    int8_t out8;
    EXPECT_FALSE(TSNumberGetValue(n16, kTSNumberSInt8Type, &out8));  // 300 does not fit
    // A failed conversion still writes a value: 300 is clamped to the int8_t maximum.
    EXPECT_EQ(out8, 127);
    int32_t out32;
    EXPECT_FALSE(TSNumberGetValue(nd, kTSNumberSInt32Type, &out32));  // fraction lost
    EXPECT_EQ(out32, 2);
    double outd;
    // INT64_MAX needs 63 significant bits and a double holds 53, so the nearest double is 2^63,
    // one more than the value.
    EXPECT_FALSE(TSNumberGetValue(n64, kTSNumberDoubleType, &outd));  // 2^63-1 is not a double
    EXPECT_TRUE(TSNumberGetValue(nf, kTSNumberDoubleType, &outd));
    EXPECT_EQ(outd, 1.5);
    // An unknown type code and a missing value pointer both give null instead of a number.
    EXPECT_EQ(TSNumberCreate(nullptr, 99, &i8), nullptr);
    EXPECT_EQ(TSNumberCreate(nullptr, kTSNumberIntType, nullptr), nullptr);
}

TEST(TSNumber, ComparesAcrossTypesAndHashesConsistently) {
    struct Case {
        double a;
        // Picks the stored type: true keeps the operand a double, false casts it to int64_t first,
        // so a false row needs a whole value within that range.
        bool aFloat;
        double b;
        bool bFloat;
        TSComparisonResult expected;
    };
    // NaN sorts below even -1e300. 1e19 lies above INT64_MAX, about 9.22e18, so a comparison that
    // cast the double to int64_t could not order it.
    const Case kCases[] = {
        {1, false, 1.0, true, kTSCompareEqualTo},
        {2, false, 1.5, true, kTSCompareGreaterThan},
        {-3, false, -2.5, true, kTSCompareLessThan},
        {NAN, true, -1e300, true, kTSCompareLessThan},
        {1e19, true, 0, false, kTSCompareGreaterThan},
        {4, false, 4, false, kTSCompareEqualTo},
    };
    // Returns a new reference, which the Owned objects in the loop take over.
    auto make = [](double v, bool isFloat) {
        if (isFloat) return TSNumberCreate(nullptr, kTSNumberDoubleType, &v);
        int64_t i = static_cast<int64_t>(v);
        return TSNumberCreate(nullptr, kTSNumberSInt64Type, &i);
    };
    for (const auto &c : kCases) {
        Owned<TSNumberRef> a(make(c.a, c.aFloat)), b(make(c.b, c.bFloat));
        EXPECT_EQ(TSNumberCompare(a, b, nullptr), c.expected) << c.a << " vs " << c.b;
        // Swapping the operands must mirror the order; the negation relies on less and greater
        // being opposite values around an equal of zero.
        EXPECT_EQ(TSNumberCompare(b, a, nullptr), -c.expected) << c.b << " vs " << c.a;
        EXPECT_EQ(TSEqual(a, b), c.expected == kTSCompareEqualTo);
        if (c.expected == kTSCompareEqualTo) {
            // Equal objects must share a hash even when stored differently, as integer 1 and
            // double 1.0 are; otherwise they would miss each other in hashed collections.
            EXPECT_EQ(TSHash(a), TSHash(b));
        }
    }
    // Exactness at the edge: 2^53 + 1 is not equal to the double 2^53.
    int64_t edge = (1LL << 53) + 1;
    double near = 9007199254740992.0;
    Owned<TSNumberRef> ie(TSNumberCreate(nullptr, kTSNumberSInt64Type, &edge));
    Owned<TSNumberRef> de(TSNumberCreate(nullptr, kTSNumberDoubleType, &near));
    EXPECT_EQ(TSNumberCompare(ie, de, nullptr), kTSCompareGreaterThan);
}

TEST(TSValues, BooleansNullAndDates) {
    EXPECT_EQ(TSGetTypeID(kTSBooleanFalse), TSBooleanGetTypeID());
    EXPECT_FALSE(TSBooleanGetValue(kTSBooleanFalse));
    EXPECT_FALSE(TSEqual(kTSBooleanTrue, kTSBooleanFalse));
    EXPECT_EQ(TSGetTypeID(kTSNull), TSNullGetTypeID());
    EXPECT_FALSE(TSBooleanGetValue(reinterpret_cast<TSBooleanRef>(kTSNull)));  // wrong type: false

    Owned<TSDateRef> a(TSDateCreate(nullptr, 86400.5)), b(TSDateCreate(nullptr, 86400.5));
    // Times count seconds from the start of 2001 in UTC, so -1 is the last second of 2000, as the
    // description below shows.
    Owned<TSDateRef> c(TSDateCreate(nullptr, -1));
    EXPECT_TRUE(TSEqual(a, b));
    EXPECT_EQ(TSHash(a), TSHash(b));
    EXPECT_EQ(TSDateCompare(c, a, nullptr), kTSCompareLessThan);
    EXPECT_EQ(TSDateGetAbsoluteTime(a), 86400.5);
    EXPECT_EQ(describe(c), "2000-12-31 23:59:59 +0000");
    // Depends on the host clock: 7e8 seconds after the start of 2001 falls in March 2023.
    EXPECT_GT(TSAbsoluteTimeGetCurrent(), 7e8);  // after 2023
}

TEST(TSData, ImmutableMutableAndNoCopy) {
    const uint8_t bytes[] = {1, 2, 3, 4};
    Owned<TSDataRef> d(TSDataCreate(nullptr, bytes, 4));
    // Capacity 0 sets no upper limit here: the copy starts with 4 bytes and grows to 8 below.
    Owned<TSMutableDataRef> m(TSDataCreateMutableCopy(nullptr, 0, d));
    EXPECT_TRUE(TSEqual(d, m));
    EXPECT_EQ(TSHash(d), TSHash(m));
    // The edits build on each other. Appending gives 1 2 3 4 1 2, replacing the first byte with
    // two nines gives 9 9 2 3 4 1 2, and deleting index 5 drops the second 1.
    TSDataAppendBytes(m, bytes, 2);
    TSDataReplaceBytes(m, TSRangeMake(0, 1), (const uint8_t *)"\x09\x09", 2);
    TSDataDeleteBytes(m, TSRangeMake(5, 1));
    const uint8_t expect[] = {9, 9, 2, 3, 4, 2};
    ASSERT_EQ(TSDataGetLength(m), 6);
    EXPECT_EQ(memcmp(TSDataGetBytePtr(m), expect, 6), 0);
    // Growing from 6 to 8 bytes must fill the new tail with zeros.
    TSDataSetLength(m, 8);
    EXPECT_EQ(TSDataGetBytePtr(m)[7], 0);
    // Immutable data refuses changes; a copy of immutable data is the same object.
    TSDataAppendBytes(reinterpret_cast<TSMutableDataRef>(const_cast<__TSData *>(d.ref)), bytes, 1);
    EXPECT_EQ(TSDataGetLength(d), 4);
    Owned<TSDataRef> same(TSDataCreateCopy(nullptr, d));
    EXPECT_EQ(same.ref, d.ref);
    EXPECT_EQ(
        TSDataGetMutableBytePtr(reinterpret_cast<TSMutableDataRef>(const_cast<__TSData *>(d.ref))),
        nullptr);
    // Out-of-range reads leave the buffer alone.
    uint8_t buf[4] = {7, 7, 7, 7};
    // The range asks for bytes 2 to 6 of 4. The readable part is not copied either, or buf[0]
    // would become 3.
    TSDataGetBytes(d, TSRangeMake(2, 5), buf);
    EXPECT_EQ(buf[0], 7);

    // Static because the deallocate callback must be a lambda without captures to convert to a
    // function pointer, and such a lambda can still reach static variables.
    static int freed = 0;
    TSAllocatorContext ctx = {};
    ctx.allocate = [](TSIndex size, TSOptionFlags, void *) { return malloc((size_t)size); };
    ctx.deallocate = [](void *p, void *) {
        ++freed;
        free(p);
    };
    TSAllocatorRef dealloc = TSAllocatorCreate(nullptr, &ctx);
    uint8_t *heap = static_cast<uint8_t *>(malloc(3));
    // The data uses heap in place and hands it to dealloc when the last reference goes, so the
    // test must not free it itself.
    TSDataRef nc = TSDataCreateWithBytesNoCopy(nullptr, heap, 3, dealloc);
    EXPECT_EQ(TSDataGetBytePtr(nc), heap);
    TSRelease(nc);
    EXPECT_EQ(freed, 1);
    TSRelease(dealloc);
    TSDataRef kept = TSDataCreateWithBytesNoCopy(nullptr, bytes, 4, kTSAllocatorNull);
    TSRelease(kept);  // not freed: bytes are on the stack
}

}  // namespace
