// Byte layout of plist bytes: the compact container that the builder writes and the container
// reader walks. Host byte order; every offset is from the start of the container.
#pragma once

#include <cstdint>
#include <cstring>

namespace plistfmt {

// Header, 29 bytes:
//   0  u16 byte-order word           14  5-byte root reference (the first plist's root)
//   2  u32 unused (0)                19  u32 top-level totalSize (bytes of the object area)
//   6  u32 totalSize (whole block)   23  u16 top-level count (number of plists)
//  10  u32 uniqueKeysOffset          25  u32 top-level offsetToBase (== top-level totalSize)
// The object area [29, 29 + top totalSize) follows, then one 5-byte root reference per plist,
// then the key area (entries: u16 length, the bytes, a NUL), which ends the container.
constexpr uint16_t kByteOrderWord = 0xBADE;
constexpr uint32_t kHeaderSize = 29;
constexpr uint32_t kOffTotalSize = 6;
constexpr uint32_t kOffUniqueKeys = 10;
constexpr uint32_t kOffRootRef = 14;
constexpr uint32_t kOffTopRecord = 19;    // top-level collection record (10 bytes)
constexpr uint32_t kRefSize = 5;          // u32 embeddedReference + u8 tag
constexpr uint32_t kDictElementSize = 9;  // u32 key offset + reference
constexpr uint32_t kMaxKeyLength = 0xFFFF;
// Collections nest at most this deep, the outermost counting 1. The builder refuses to open a
// deeper one and the reader refuses to decode one: whatever the builder accepts reads back.
constexpr uint32_t kMaxNesting = 256;

// Collection records, at the collection's offset R:
//   array (0xF0):       u32 totalSize (bytes after this word), u16 count, u32 offsetToBase;
//                       objects in [R+10, R+offsetToBase), then count references.
//   large array (0xF2): as an array with count 0xFFFF and the real count as a u32 just before
//                       the references; objects in [R+10, R+offsetToBase-4).
//   dictionary (0xF1):  as an array plus u16 slotCount; objects in [R+12, R+offsetToBase), then
//                       slotCount+1 u16 element indexes, then count 9-byte elements.
constexpr uint32_t kArrayHeaderSize = 10;
constexpr uint32_t kDictHeaderSize = 12;
constexpr uint32_t kLargeCountSize = 4;
constexpr uint16_t kLargeArrayMark = 0xFFFF;

enum Tag : uint8_t {
    kTagInt64 = 0x23,   // 8 stored bytes
    kTagDouble = 0x33,  // 8 stored bytes
    kTagDate = 0x43,    // 8 stored bytes: absolute time
    kTagString = 0x80,  // u32 length, UTF-8 bytes
    kTagData = 0x84,    // u32 length, bytes
    kTagNull = 0xE0,    // embedded values: the reference word is the value
    kTagBoolean = 0xE1,
    kTagInt32 = 0xE2,
    kTagFloat32 = 0xE3,
    kTagInterned = 0xE8,  // word: offset of a key-area entry
    kTagArray = 0xF0,
    kTagDictionary = 0xF1,
    kTagLargeArray = 0xF2,
};

inline bool is_embedded(uint8_t tag) { return tag >= 0xE0 && tag <= 0xEF; }
inline bool is_collection(uint8_t tag) { return tag >= 0xF0 && tag <= 0xF3; }
// Fixed-size stored values (tags below 0x80) take (tag & 15) + 5 bytes.
inline uint32_t fixed_size(uint8_t tag) { return (tag & 15u) + 5u; }

inline uint16_t get16(const uint8_t *p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline uint32_t get32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void put16(uint8_t *p, uint16_t v) { std::memcpy(p, &v, sizeof v); }
inline void put32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

}  // namespace plistfmt
