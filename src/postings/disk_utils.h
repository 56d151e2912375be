// Varints of the content index. The prefix-length form and the 32-bit base-128 writer are the
// common ones (common/streams/VInt.h); the 64-bit base-128 writer here keeps a quirk of stored
// files: values from 2^32 to 2^35 - 1 take six bytes, the last 0x00. Readers here are bounded and
// report damage instead of failing: everything they read comes from files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/streams/StoreStream.h"
#include "common/streams/VInt.h"

namespace ci {

// Every writer needs this many bytes free at the offset.
constexpr size_t kVIntReserve = 10;

// 64-bit base-128 writer of the content index; returns the offset past the bytes.
inline size_t writeVInt64(uint8_t *buffer, size_t offset, uint64_t value) {
    if (value >= (1ull << 32) && value < (1ull << 35)) {
        for (int i = 0; i < 4; ++i)
            buffer[offset++] = static_cast<uint8_t>((value >> (7 * i)) | 0x80);
        buffer[offset++] = static_cast<uint8_t>((value >> 28) | 0x80);
        buffer[offset++] = 0x00;
        return offset;
    }
    return ::writeVInt64(buffer, offset, value);
}

// The 64-bit writer above into a stream (the update-set stream's 64-bit fields).
inline void store_stream_write_vint64(store_stream_t *stream, uint64_t value) {
    uint8_t bytes[kVIntReserve];
    store_stream_write_bytes(stream, bytes, writeVInt64(bytes, 0, value));
}

// 32-bit base-128 writer: at most five bytes, the fifth the value shifted right by 28.
inline size_t writeVInt32(uint8_t *buffer, size_t offset, uint32_t value) {
    return ::writeVInt64(buffer, offset, value);
}

// Bounded 32-bit read at buffer[*offset] (length bytes in all): at most five bytes, the fifth with
// its top bit clear. On damage (a byte at or past length, a bad fifth byte) returns false and
// leaves *offset.
[[nodiscard]] inline bool readVInt32(const uint8_t *buffer, size_t *offset, size_t length,
                                     uint32_t *value) {
    size_t p = *offset;
    uint32_t v = 0;
    for (unsigned i = 0; i < 5; ++i) {
        if (p >= length) return false;
        const uint8_t b = buffer[p++];
        if (i == 4 && (b & 0x80)) return false;
        v |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) {
            *offset = p;
            *value = v;
            return true;
        }
    }
    return false;
}

// Bounded 64-bit read: at most ten bytes, ending after the byte that holds bit 63 whatever its
// top bit. False on a byte at or past length.
[[nodiscard]] inline bool readVInt64(const uint8_t *buffer, size_t *offset, size_t length,
                                     uint64_t *value) {
    size_t p = *offset;
    uint64_t v = 0;
    for (unsigned i = 0; i < 10; ++i) {
        if (p >= length) return false;
        const uint8_t b = buffer[p++];
        v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
        if (!(b & 0x80) || i == 9) {
            *offset = p;
            *value = v;
            return true;
        }
    }
    return false;
}

// Bytes the 32-bit base-128 form takes for value (1 to 5).
inline unsigned vint32_size(uint32_t value) {
    unsigned n = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++n;
    }
    return n;
}

}  // namespace ci
