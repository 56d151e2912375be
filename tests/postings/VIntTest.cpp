// Content-index varints: the stored byte forms of both encodings and the bounded readers.
#include <gtest/gtest.h>

#include <vector>

#include "postings/disk_utils.h"

namespace {

// The writers return the offset after the last byte, which from a start of 0 is the length. Two
// pointers in the braces select the vector's range constructor. The 16 bytes leave room over the
// longest form here, ten bytes.
std::vector<uint8_t> leb64(uint64_t v) {
    uint8_t b[16];
    return {b, b + ci::writeVInt64(b, 0, v)};
}
std::vector<uint8_t> leb32(uint32_t v) {
    uint8_t b[16];
    return {b, b + ci::writeVInt32(b, 0, v)};
}
std::vector<uint8_t> v2_64(uint64_t v) {
    uint8_t b[16];
    return {b, b + v2_writeVInt64(b, 0, v)};
}
std::vector<uint8_t> v2_32(uint32_t v) {
    uint8_t b[16];
    return {b, b + v2_writeVInt32(b, 0, v)};
}

using B = std::vector<uint8_t>;

struct LebCase {
    uint64_t value;
    B bytes;
};
// Low seven bits come first: 300 = 2 * 128 + 44 gives AC 02. Values of 2^32 and 2^35 - 1 take six
// bytes with a closing 00, although five would hold them, so a reader must accept that zero byte.
const LebCase kLeb[] = {
    {0, {0x00}},
    {127, {0x7F}},
    {128, {0x80, 0x01}},
    {300, {0xAC, 0x02}},
    {(1ull << 32) - 1, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
    {1ull << 32, {0x80, 0x80, 0x80, 0x80, 0x90, 0x00}},
    {(1ull << 35) - 1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}},
    {1ull << 35, {0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
    {1ull << 63, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
    {~0ull, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
};

TEST(ContentIndexVInt, Base128BytesAndRoundTrip) {
    for (const auto &c : kLeb) {
        EXPECT_EQ(leb64(c.value), c.bytes) << c.value;
        uint64_t v = 0;
        size_t off = 0;
        ASSERT_TRUE(ci::readVInt64(c.bytes.data(), &off, c.bytes.size(), &v)) << c.value;
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(off, c.bytes.size());
        if (c.value <= UINT32_MAX) {
            // Both widths write the same bytes for a 32-bit value.
            EXPECT_EQ(leb32(static_cast<uint32_t>(c.value)), leb64(c.value)) << c.value;
            uint32_t v32 = 0;
            off = 0;
            ASSERT_TRUE(ci::readVInt32(c.bytes.data(), &off, c.bytes.size(), &v32));
            EXPECT_EQ(v32, c.value);
        }
    }
}

struct V2Case {
    uint64_t value;
    B form64, form32;  // form32 empty: not a 32-bit value
};
// The first byte tells the length. From 2^28 on the variants part: after F0 the 64-bit form puts
// the high byte first and the 32-bit form the low byte, so 0x12345678 must be read back by the
// reader of its own variant. Below that the bytes agree.
const V2Case kV2[] = {
    {0, {0x00}, {0x00}},
    {127, {0x7F}, {0x7F}},
    {128, {0x80, 0x80}, {0x80, 0x80}},
    {300, {0x81, 0x2C}, {0x81, 0x2C}},
    {1u << 28, {0xF0, 0x10, 0x00, 0x00, 0x00}, {0xF0, 0x00, 0x00, 0x00, 0x10}},
    {0x12345678, {0xF0, 0x12, 0x34, 0x56, 0x78}, {0xF0, 0x78, 0x56, 0x34, 0x12}},
    {0xFFFFFFFF, {0xF0, 0xFF, 0xFF, 0xFF, 0xFF}, {0xF0, 0xFF, 0xFF, 0xFF, 0xFF}},
    {(1ull << 56) - 1, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {}},
    {1ull << 56, {0xFF, 0, 0, 0, 0, 0, 0, 0, 1}, {}},
};

TEST(ContentIndexVInt, PrefixFormBytesInBothVariants) {
    for (const auto &c : kV2) {
        EXPECT_EQ(v2_64(c.value), c.form64) << c.value;
        size_t off = 0;
        // This reader is given no size, so the caller must make sure that the whole value is
        // there.
        EXPECT_EQ(v2_readVInt64(c.form64.data(), &off), c.value);
        if (c.form32.empty()) continue;
        EXPECT_EQ(v2_32(static_cast<uint32_t>(c.value)), c.form32) << c.value;
        off = 0;
        EXPECT_EQ(v2_readVInt32(c.form32.data(), &off, c.form32.size()), c.value);
    }
    // The 32-bit reader takes any first byte from F0 on as the five-byte form.
    const B f7 = {0xF7, 0x01, 0x02, 0x03, 0x04};
    size_t off = 0;
    // The low bits of F7 do not reach the value; the four bytes after it are taken low byte first.
    EXPECT_EQ(v2_readVInt32(f7.data(), &off, f7.size()), 0x04030201u);
    EXPECT_EQ(off, 5u);
}

TEST(ContentIndexVInt, BoundedReadersRefuseDamage) {
    uint32_t v32 = 7;
    uint64_t v64 = 7;
    size_t off = 0;
    const B badFifth = {0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
    // A 32-bit value must end by its fifth byte, and here that byte still says that more follow.
    // The 64-bit reader takes the same bytes as 2^35.
    EXPECT_FALSE(ci::readVInt32(badFifth.data(), &off, badFifth.size(), &v32));
    // A failed read leaves the offset alone, which is why the next calls can go on using it
    // without a reset.
    EXPECT_EQ(off, 0u);
    const B cut = {0x80, 0x80};
    EXPECT_FALSE(ci::readVInt32(cut.data(), &off, cut.size(), &v32));
    EXPECT_FALSE(ci::readVInt64(cut.data(), &off, cut.size(), &v64));
    EXPECT_FALSE(ci::readVInt64(cut.data(), &off, 0, &v64));
    EXPECT_EQ(off, 0u);
    // The tenth byte ends a 64-bit value whatever its top bit.
    const B ten = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x05};
    ASSERT_TRUE(ci::readVInt64(ten.data(), &off, ten.size(), &v64));
    // Nine bytes give 63 bits and the tenth adds the last one, so the 05 behind it stays unread.
    EXPECT_EQ(off, 10u);
    EXPECT_EQ(v64, ~0ull);
}

}  // namespace
