// lookup2 hashing, the collection callbacks and the string helpers.
#include "base/KIHash.h"
#include "common/files/QVUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// lookup2 written the way it was published: byte-wise little-endian words, the three-word mix,
// and the tail added through a fall-through switch. The library's form must agree with it at
// every length, so a slip in word order, tail placement or length handling shows.
uint32_t reference_lookup2(const unsigned char *k, uint32_t length, uint32_t initval) {
#define MIX(a, b, c)    \
    {                   \
        a -= b;         \
        a -= c;         \
        a ^= (c >> 13); \
        b -= c;         \
        b -= a;         \
        b ^= (a << 8);  \
        c -= a;         \
        c -= b;         \
        c ^= (b >> 13); \
        a -= b;         \
        a -= c;         \
        a ^= (c >> 12); \
        b -= c;         \
        b -= a;         \
        b ^= (a << 16); \
        c -= a;         \
        c -= b;         \
        c ^= (b >> 5);  \
        a -= b;         \
        a -= c;         \
        a ^= (c >> 3);  \
        b -= c;         \
        b -= a;         \
        b ^= (a << 10); \
        c -= a;         \
        c -= b;         \
        c ^= (b >> 15); \
    }
    uint32_t a, b, c, len = length;
    a = b = 0x9e3779b9;
    c = initval;
    while (len >= 12) {
        a += (k[0] + ((uint32_t)k[1] << 8) + ((uint32_t)k[2] << 16) + ((uint32_t)k[3] << 24));
        b += (k[4] + ((uint32_t)k[5] << 8) + ((uint32_t)k[6] << 16) + ((uint32_t)k[7] << 24));
        c += (k[8] + ((uint32_t)k[9] << 8) + ((uint32_t)k[10] << 16) + ((uint32_t)k[11] << 24));
        MIX(a, b, c);
        k += 12;
        len -= 12;
    }
    c += length;
    switch (len) {
        case 11:
            c += ((uint32_t)k[10] << 24);
            [[fallthrough]];
        case 10:
            c += ((uint32_t)k[9] << 16);
            [[fallthrough]];
        case 9:
            c += ((uint32_t)k[8] << 8);
            [[fallthrough]];
        case 8:
            b += ((uint32_t)k[7] << 24);
            [[fallthrough]];
        case 7:
            b += ((uint32_t)k[6] << 16);
            [[fallthrough]];
        case 6:
            b += ((uint32_t)k[5] << 8);
            [[fallthrough]];
        case 5:
            b += k[4];
            [[fallthrough]];
        case 4:
            a += ((uint32_t)k[3] << 24);
            [[fallthrough]];
        case 3:
            a += ((uint32_t)k[2] << 16);
            [[fallthrough]];
        case 2:
            a += ((uint32_t)k[1] << 8);
            [[fallthrough]];
        case 1:
            a += k[0];
    }
    MIX(a, b, c);
#undef MIX
    return c;
}

TEST(QVHash, AgreesWithTheReferenceAtEveryTailLength) {
    unsigned char buf[64];
    for (int i = 0; i < 64; ++i) buf[i] = static_cast<unsigned char>(i * 37 + 11);
    for (uint32_t seed : {0u, 1u, 0x9E3779B9u, 0xFFFFFFFFu}) {
        for (uint32_t len = 0; len <= 40; ++len)
            EXPECT_EQ(QVHash(buf, len, seed), reference_lookup2(buf, len, seed))
                << "len " << len << " seed " << seed;
    }
    // Unaligned keys hash the same as aligned ones with the same bytes.
    unsigned char shifted[65];
    std::memcpy(shifted + 1, buf, 64);
    EXPECT_EQ(QVHash(shifted + 1, 29, 7), QVHash(buf, 29, 7));
}

TEST(QVHash, FrozenValues) {
    // Hash tables stored on disk depend on these: a change here breaks files written earlier.
    const char *text = "Four score and seven years ago";
    EXPECT_EQ(QVHash(text, 30, 0), 0x50f2424bu);
    EXPECT_EQ(QVHash(text, 30, 1), 0x89deae7eu);
    EXPECT_EQ(QVHash("", 0, 0), 0xbd49d10du);
    EXPECT_EQ(cStringHashCallback("kestrum"), 0xab8eaf79u);
    EXPECT_EQ(QVHashQuick64(0x123456789ABCDEFull), 0x674ed414u);
}

TEST(QVHash, Quick64IsTheHashOfTheKeysTwoHalves) {
    // One mix of (golden + high word, golden + low word, 8) is exactly lookup2 of the eight bytes
    // high word then low word, little-endian, with seed 0.
    for (uint64_t key : {0ull, 1ull, 0x100000000ull, 0xFFFFFFFFFFFFFFFFull, 0x123456789ABCDEFull}) {
        unsigned char bytes[8];
        const uint32_t hi = static_cast<uint32_t>(key >> 32), lo = static_cast<uint32_t>(key);
        for (int i = 0; i < 4; ++i) {
            bytes[i] = static_cast<unsigned char>(hi >> (8 * i));
            bytes[4 + i] = static_cast<unsigned char>(lo >> (8 * i));
        }
        EXPECT_EQ(QVHashQuick64(key), reference_lookup2(bytes, 8, 0)) << key;
    }
    EXPECT_EQ(UInt64RefHashCallback(reinterpret_cast<const void *>(uintptr_t{77})),
              QVHashQuick64(77));
}

TEST(CStringCallbacks, CopyCompareFree) {
    char original[] = "kestrum";
    const void *copy = cStringRetainCallback(nullptr, original);
    ASSERT_NE(copy, original);
    original[0] = 'K';
    EXPECT_STREQ(static_cast<const char *>(copy), "kestrum");
    EXPECT_TRUE(cStringEqualCallback(copy, "kestrum"));
    EXPECT_FALSE(cStringEqualCallback(copy, "kestru"));
    cStringReleaseCallback(nullptr, copy);
}

TEST(CStringFromTSString, FitsWithItsTerminatorOrNothing) {
    TSStringRef s = TSStringCreateWithCString(nullptr, "caf\xc3\xa9", kTSStringEncodingUTF8);
    ASSERT_NE(s, nullptr);
    char buf[8];
    EXPECT_EQ(cStringFromTSString(s, buf, 6, kTSStringEncodingUTF8), buf);
    EXPECT_STREQ(buf, "caf\xc3\xa9");
    EXPECT_EQ(cStringFromTSString(s, buf, 5, kTSStringEncodingUTF8), nullptr);  // no room for 0
    EXPECT_EQ(cStringFromTSString(s, buf, sizeof buf, kTSStringEncodingASCII), nullptr);
    EXPECT_EQ(cStringFromTSString(nullptr, buf, sizeof buf, kTSStringEncodingUTF8), nullptr);
    TSRelease(s);
}

TEST(StrPrefix, Table) {
    const char *abc = "abc";
    EXPECT_EQ(str_prefix("ab", abc), abc + 2);
    EXPECT_EQ(str_prefix("ab", "a"), nullptr);
    EXPECT_EQ(str_prefix("", abc), abc);
    EXPECT_EQ(str_prefix("abc", abc), abc + 3);
    EXPECT_EQ(str_prefix("abd", abc), nullptr);
    EXPECT_EQ(path_bundle_index("/Applications/Thing.app/Contents"), -1);
}

}  // namespace
