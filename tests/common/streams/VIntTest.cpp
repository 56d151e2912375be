// Both varint forms against their exact bytes, their limits and malformed input.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/streams/VInt.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The writer returns the position after the value; starting from 0, that is the number of bytes
// used.
Bytes form_a(uint64_t value) {
    uint8_t buf[kVInt64MaxBytes];
    return Bytes(buf, buf + writeVInt64(buf, 0, value));
}
Bytes form_b64(uint64_t value) {
    uint8_t buf[kV2VInt64MaxBytes];
    return Bytes(buf, buf + v2_writeVInt64(buf, 0, value));
}
// Kept apart from form_b64 because the two variants give different bytes from 1 << 28 on.
Bytes form_b32(uint32_t value) {
    uint8_t buf[kV2VInt32MaxBytes];
    return Bytes(buf, buf + v2_writeVInt32(buf, 0, value));
}

struct FormACase {
    uint64_t value;
    Bytes bytes;
};
// Form A stores seven bits a byte, the lowest first, and sets the top bit on all but the last. 300
// is 2 * 128 + 44, so it becomes 44 + 80 hex = AC, then 02. 1 << 63 fills nine bytes with zero
// groups and needs a tenth.
const FormACase kFormA[] = {
    {0, {0x00}},
    {127, {0x7F}},
    {128, {0x80, 0x01}},
    {300, {0xAC, 0x02}},
    {(1u << 28) - 1, {0xFF, 0xFF, 0xFF, 0x7F}},
    {1u << 28, {0x80, 0x80, 0x80, 0x80, 0x01}},
    {UINT32_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
    {1ull << 63, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
    {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
};

TEST(VInt, FormAWritesTheFewestBytesAndReadsBack) {
    for (const auto &c : kFormA) {
        EXPECT_EQ(form_a(c.value), c.bytes) << c.value;
        uint8_t buf[kVInt64MaxBytes];
        uint8_t *cursor = buf;
        // Moves the cursor past what it wrote, so the range from buf to cursor is the encoded
        // value.
        storeVInt64(cursor, c.value);
        EXPECT_EQ(Bytes(buf, cursor), c.bytes) << c.value;

        // The end is exactly that of the value, so a reader that wanted one byte more would report
        // malformed input.
        const uint8_t *in = c.bytes.data(), *end = in + c.bytes.size();
        bool malformed = false;
        EXPECT_EQ(restoreVInt64(in, end, &malformed), c.value);
        EXPECT_FALSE(malformed);
        EXPECT_EQ(in, end);
        // Both readers share one format, so a value that fits 32 bits must come out the same from
        // either.
        if (c.value <= UINT32_MAX) {
            in = c.bytes.data();
            EXPECT_EQ(restoreVInt32(in, end, &malformed), c.value);
            EXPECT_FALSE(malformed);
            EXPECT_EQ(in, end);
        }
    }
}

TEST(VInt, FormARefusesMalformedAndTruncatedInput) {
    const Bytes fifthHighBit = {0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
    // Eleven bytes, so that input is still left after the tenth. The refusal then comes from the
    // length limit and not from running out of bytes.
    const Bytes tenthHighBit(11, 0x80);
    const Bytes cut = {0x80, 0x80};
    struct {
        const Bytes &bytes;
        bool as32;
    } cases[] = {{fifthHighBit, true}, {tenthHighBit, false}, {cut, true}, {cut, false}};
    for (const auto &c : cases) {
        const uint8_t *in = c.bytes.data(), *end = in + c.bytes.size();
        bool malformed = false;
        uint64_t value =
            c.as32 ? restoreVInt32(in, end, &malformed) : restoreVInt64(in, end, &malformed);
        EXPECT_TRUE(malformed);
        EXPECT_EQ(value, 0u);
        // After a refusal the cursor may have moved, but never past the end.
        EXPECT_LE(in, end);
    }
}

struct FormBCase {
    uint64_t value;
    Bytes bytes64;
};
// In form B the leading one bits of the first byte count the bytes that follow, highest first: 1
// << 14 has the prefix C0 for two more bytes, then 40 00. The exception is FF, whose eight bytes
// come lowest first, so 1 << 56 ends in 01.
const FormBCase kFormB[] = {
    {0, {0x00}},
    {127, {0x7F}},
    {128, {0x80, 0x80}},
    {(1u << 14) - 1, {0xBF, 0xFF}},
    {1u << 14, {0xC0, 0x40, 0x00}},
    {(1u << 21) - 1, {0xDF, 0xFF, 0xFF}},
    {1u << 21, {0xE0, 0x20, 0x00, 0x00}},
    {(1u << 28) - 1, {0xEF, 0xFF, 0xFF, 0xFF}},
    {1u << 28, {0xF0, 0x10, 0x00, 0x00, 0x00}},
    {(1ull << 35) - 1, {0xF7, 0xFF, 0xFF, 0xFF, 0xFF}},
    {1ull << 35, {0xF8, 0x08, 0x00, 0x00, 0x00, 0x00}},
    {1ull << 42, {0xFC, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {(1ull << 49) - 1, {0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {1ull << 49, {0xFE, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {(1ull << 56) - 1, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {1ull << 56, {0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
    {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
};

TEST(VInt, FormB64BitVariantMatchesItsBytesAtEveryLengthLimit) {
    for (const auto &c : kFormB) {
        EXPECT_EQ(form_b64(c.value), c.bytes64) << c.value;
        size_t position = 0;
        EXPECT_EQ(v2_readVInt64(c.bytes64.data(), &position, c.bytes64.size()), c.value);
        EXPECT_EQ(position, c.bytes64.size());
    }
    // Every limit 2^k - 1 / 2^k takes the next length exactly there.
    for (unsigned k = 7; k <= 56; k += 7) {
        EXPECT_EQ(form_b64((1ull << k) - 1).size(), k / 7) << k;
        EXPECT_EQ(form_b64(1ull << k).size(), k / 7 + 1) << k;
    }
}

TEST(VInt, FormB32BitVariantDiffersFrom2To28On) {
    for (const auto &c : kFormB) {
        // From here on the table holds the 64-bit layout, which the 32-bit writer does not
        // produce.
        if (c.value >= (1u << 28)) continue;
        EXPECT_EQ(form_b32(static_cast<uint32_t>(c.value)), c.bytes64) << c.value;
    }
    const struct {
        uint32_t value;
        Bytes bytes;
    } high[] = {
        {1u << 28, {0xF0, 0x00, 0x00, 0x00, 0x10}},
        {UINT32_MAX, {0xF0, 0xFF, 0xFF, 0xFF, 0xFF}},
        {0x12345678, {0xF0, 0x78, 0x56, 0x34, 0x12}},
    };
    for (const auto &c : high) {
        EXPECT_EQ(form_b32(c.value), c.bytes) << c.value;
        size_t position = 0;
        EXPECT_EQ(v2_readVInt32(c.bytes.data(), &position, c.bytes.size()), c.value);
        EXPECT_EQ(position, 5u);
    }
    // The 64-bit reader takes 2^28 in the 32-bit variant's bytes for another value.
    const Bytes b32 = form_b32(1u << 28);
    size_t position = 0;
    // Read highest byte first, F0 00 00 00 10 is 16.
    EXPECT_NE(v2_readVInt64(b32.data(), &position, b32.size()), 1u << 28);
    // The 32-bit reader takes any first byte from F0 on as the 5-byte form.
    const Bytes wide = {0xFB, 0x01, 0x00, 0x00, 0x00, 0xAA};
    position = 0;
    // The low bits of FB are ignored and the next four bytes, lowest first, give 1. The 64-bit
    // form would need more bytes after FB; here AA stays unread.
    EXPECT_EQ(v2_readVInt32(wide.data(), &position, wide.size()), 1u);
    EXPECT_EQ(position, 5u);
}

TEST(VInt, FormBRefusesValuesRunningPastTheEnd) {
    // Each input is shorter than its first byte promises: C0 needs two more bytes and has one, F0
    // needs four and has three, FF needs eight and has seven.
    const Bytes cut[] = {{}, {0x80}, {0xC0, 0x40}, {0xF0, 0, 0, 0}, {0xFF, 1, 2, 3, 4, 5, 6, 7}};
    for (const auto &bytes : cut) {
        size_t position = 0;
        bool malformed = false;
        EXPECT_EQ(v2_readVInt64(bytes.data(), &position, bytes.size(), &malformed), 0u);
        EXPECT_TRUE(malformed) << bytes.size();
        // A refused read leaves the position where it was, unlike form A, whose cursor may move.
        EXPECT_EQ(position, 0u);
    }
    const Bytes cut32 = {0xF0, 1, 2, 3};
    size_t position = 0;
    bool malformed = false;
    EXPECT_EQ(v2_readVInt32(cut32.data(), &position, cut32.size(), &malformed), 0u);
    EXPECT_TRUE(malformed);
}

}  // namespace
