// Sortable value strings: the worked terms for integer and double inputs, their byte order,
// framework values of every kind, and the open-range ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/unicode/n2s.h"

namespace {

// The returned length leaves out the terminating zero, which the check against strlen confirms for
// every term in these tests.
std::string term_of_double(double d) {
    char buf[kFlattenedValueSize];
    size_t n = ki::flatten_double(d, buf);
    EXPECT_EQ(n, strlen(buf));
    return buf;
}
std::string term_of_int(int64_t i) {
    char buf[kFlattenedValueSize];
    size_t n = ki::flatten_int64(i, buf);
    EXPECT_EQ(n, strlen(buf));
    return buf;
}

std::string term_of(TSTypeRef value) {
    char buf[kFlattenedValueSize];
    // Filled with a letter first, so that an unsupported value must really write an empty string;
    // a buffer left untouched would not pass as one.
    memset(buf, 'x', sizeof buf);
    size_t n = FlattenTSTypeToBuffer(value, buf);
    EXPECT_EQ(n, strlen(buf));
    return buf;
}

template <typename T>
std::string term_of_number(TSNumberType type, T v) {
    // The number is read through a plain pointer, so type has to describe exactly the type T of v.
    TSNumberRef n = TSNumberCreate(nullptr, type, &v);
    std::string t = term_of(n);
    TSRelease(n);
    return t;
}

const double kInf = std::numeric_limits<double>::infinity();

TEST(SortableValue, WorkedTerms) {
    // A term is the sign and exponent bits of the double in three hex digits, "_", then the
    // fraction without trailing zeros: 2.5 is 4004 and more zeros, so "400_4". A negative value is
    // "-" and 800 minus the positive term, read as a hex fraction: 800 - 400.4 = 3ff.c, so -2.5
    // gives "-3ff_c". That turns the order round, so larger magnitudes sort first.
    const struct {
        double value;
        const char *term;
    } kDoubles[] = {{0, "000_"},    {-0.0, "-800_"},  {1, "3ff_"},
                    {-1, "-401_"},  {2, "400_"},      {-2, "-400_"},
                    {2.5, "400_4"}, {-2.5, "-3ff_c"}, {3, "400_8"},
                    {-3, "-3ff_8"}, {0.5, "3fe_"},    {0.1, "3fb_999999999999a"},
                    {100, "405_9"}, {255, "406_fe"},  {-255, "-3f9_02"},
                    {kInf, "7ff_"}, {-kInf, "-001_"}, {9007199254740993.0, "434_"}};
    for (const auto &c : kDoubles) {
        EXPECT_EQ(term_of_double(c.value), c.term) << c.value;
        EXPECT_EQ(term_of_number(kTSNumberFloat64Type, c.value), c.term) << c.value;
        // An integer of the same value gives the same term (-0.0 has no integer).
        bool integral = std::isfinite(c.value) && c.value == std::trunc(c.value) &&
                        std::fabs(c.value) < 1e15 && !(c.value == 0 && std::signbit(c.value));
        // The test above keeps infinities and huge values away from the cast, which would be
        // undefined for them.
        if (integral) {
            EXPECT_EQ(term_of_int(static_cast<int64_t>(c.value)), c.term) << c.value;
        }
    }
    // Integers keep all their bits, more than a double can hold. 2^53 + 1 has its lowest bit in
    // the fourteenth fraction digit, while the double literal above has already been rounded to
    // 2^53 and gives "434_".
    const struct {
        int64_t value;
        const char *term;
    } kIntegers[] = {{INT64_MAX, "43d_fffffffffffffffc"},
                     {INT64_MIN, "-3c2_"},
                     {(int64_t{1} << 53) + 1, "434_00000000000008"},
                     {0, "000_"},
                     {-255, "-3f9_02"}};
    for (const auto &c : kIntegers) {
        EXPECT_EQ(term_of_int(c.value), c.term) << c.value;
        EXPECT_EQ(term_of_number(kTSNumberSInt64Type, c.value), c.term) << c.value;
    }
    // The lower end of an open range is the same string as the term of minus infinity.
    EXPECT_STREQ(GetFlattenedMinimumValue(), "-001_");
    EXPECT_STREQ(GetFlattenedMaximumValue(), "7FF");
}

TEST(SortableValue, ByteOrderFollowsNumericOrder) {
    const double kOrdered[] = {-3, -2.5, -2, -1, -0.0, 0, 0.5, 1, 2, 2.5, 3};
    std::vector<std::string> terms;
    for (double d : kOrdered) terms.push_back(term_of_double(d));
    EXPECT_TRUE(std::is_sorted(terms.begin(), terms.end())) << testing::PrintToString(terms);
    // No two neighbours are equal, so -0.0 and 0 have separate terms, in that order.
    EXPECT_TRUE(std::adjacent_find(terms.begin(), terms.end()) == terms.end());

    // Random doubles and integers together, compared as unsigned bytes.
    std::mt19937_64 rng(9);
    struct Item {
        // Wide enough on platforms with a 64-bit significand to hold every int64_t and every
        // double exactly, so that the two kinds can be compared.
        long double value;
        std::string term;
    };
    std::vector<Item> items;
    for (int i = 0; i < 4000; ++i) {
        uint64_t bits = rng();
        double d;
        memcpy(&d, &bits, sizeof d);
        // NaN has no place in a numeric order, so no order of terms could be checked for it.
        if (std::isnan(d)) continue;
        // Random bits mostly give magnitudes far outside the integers. Every third double is made
        // from a shifted integer instead, so that doubles and integers mix when sorted.
        if (i % 3 == 0) d = static_cast<double>(static_cast<int64_t>(rng()) >> (rng() % 60));
        items.push_back({d, term_of_double(d)});
        auto k = static_cast<int64_t>(rng()) >> (rng() % 63);
        items.push_back({static_cast<long double>(k), term_of_int(k)});
    }
    // Sorts by term alone; std::string compares its characters as unsigned bytes. The loop then
    // checks that the values came out in order too.
    std::sort(items.begin(), items.end(),
              [](const Item &a, const Item &b) { return a.term < b.term; });
    for (size_t i = 1; i < items.size(); ++i) {
        // Equal values are allowed, since an integer and a double of the same value share one
        // term.
        ASSERT_LE(items[i - 1].value, items[i].value)
            << items[i - 1].term << " sorts before " << items[i].term;
    }
    EXPECT_LT(std::string(GetFlattenedMinimumValue()), term_of_double(-1e308));
}

TEST(SortableValue, FrameworkValues) {
    // Booleans sort as the numbers 0 and 1, and a date as the double it was created with.
    EXPECT_EQ(term_of(kTSBooleanFalse), "000_");
    EXPECT_EQ(term_of(kTSBooleanTrue), "3ff_");
    TSDateRef date = TSDateCreate(nullptr, 2.5);
    EXPECT_EQ(term_of(date), "400_4");
    TSRelease(date);
    EXPECT_EQ(term_of_number(kTSNumberSInt8Type, int8_t{-2}), "-400_");
    EXPECT_EQ(term_of_number(kTSNumberSInt16Type, int16_t{255}), "406_fe");
    EXPECT_EQ(term_of_number(kTSNumberSInt32Type, int32_t{100}), "405_9");
    EXPECT_EQ(term_of_number(kTSNumberCharType, char{3}), "400_8");
    EXPECT_EQ(term_of_number(kTSNumberShortType, short{1}), "3ff_");
    EXPECT_EQ(term_of_number(kTSNumberIntType, int{-1}), "-401_");
    EXPECT_EQ(term_of_number(kTSNumberLongType, long{2}), "400_");
    // Goes through the integer path, so the low bit that a double would lose is kept.
    EXPECT_EQ(term_of_number(kTSNumberLongLongType, (1LL << 53) + 1), "434_00000000000008");
    EXPECT_EQ(term_of_number(kTSNumberTSIndexType, TSIndex{0}), "000_");
    EXPECT_EQ(term_of_number(kTSNumberFloat32Type, 2.5f), "400_4");
    EXPECT_EQ(term_of_number(kTSNumberFloatType, 0.5f), "3fe_");
    EXPECT_EQ(term_of_number(kTSNumberDoubleType, 0.1), "3fb_999999999999a");
    // The double nearest 2^53 + 1 loses the low bit.
    EXPECT_EQ(term_of_number(kTSNumberDoubleType, static_cast<double>((1LL << 53) + 1)), "434_");

    TSStringRef s = TSStringCreateWithCString(nullptr, "12", kTSStringEncodingUTF8);
    // A string gives an empty term even when its text is a number; nothing is parsed. The null
    // object and a null pointer below end the same way.
    EXPECT_EQ(term_of(s), "");
    TSRelease(s);
    EXPECT_EQ(term_of(kTSNull), "");
    EXPECT_EQ(term_of(nullptr), "");
}

}  // namespace
