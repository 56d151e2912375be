// The library's two variable-length integer forms, in memory. Form A: little-endian base-128,
// the high bit set on every byte but the last. Form B: the first byte's prefix says how many
// bytes follow, high bytes first; its 32-bit variant writes values from 2^28 on as F0 + 4 bytes
// lowest first, so those values read back only with the variant that wrote them.
#pragma once

#include <cstddef>
#include <cstdint>

// Longest encodings.
constexpr size_t kVInt32MaxBytes = 5;
constexpr size_t kVInt64MaxBytes = 10;
constexpr size_t kV2VInt32MaxBytes = 5;
constexpr size_t kV2VInt64MaxBytes = 9;

// ---- Form A ----

// Writes value at buffer[position]; returns the position after the bytes written.
inline size_t writeVInt64(uint8_t *buffer, size_t position, uint64_t value) {
    while (value >= 0x80) {
        buffer[position++] = static_cast<uint8_t>(value | 0x80);
        value >>= 7;
    }
    buffer[position++] = static_cast<uint8_t>(value);
    return position;
}

// Writes value at the cursor and advances it.
inline void storeVInt64(uint8_t *&cursor, uint64_t value) {
    cursor += writeVInt64(cursor, 0, value);
}

// Reads a 32-bit value at the cursor (never past end) and advances it. A fifth byte with its high
// bit set, or bytes ending before the value does, set *malformed (when given) and yield 0.
inline uint32_t restoreVInt32(const uint8_t *&cursor, const uint8_t *end, bool *malformed) {
    uint32_t value = 0;
    for (unsigned i = 0; i < kVInt32MaxBytes; ++i) {
        if (cursor >= end) break;
        const uint8_t b = *cursor++;
        value |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) return value;
    }
    if (malformed) *malformed = true;
    return 0;
}

// Reads a 64-bit value (1 to 10 bytes; the tenth must end the value) like restoreVInt32.
inline uint64_t restoreVInt64(const uint8_t *&cursor, const uint8_t *end, bool *malformed) {
    uint64_t value = 0;
    for (unsigned i = 0; i < kVInt64MaxBytes; ++i) {
        if (cursor >= end) break;
        const uint8_t b = *cursor++;
        value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) return value;
    }
    if (malformed) *malformed = true;
    return 0;
}

// ---- Form B ----

// Bytes of the 64-bit variant for value.
inline size_t v2_vint64_size(uint64_t value) {
    if (value < (1ull << 7)) return 1;
    if (value < (1ull << 14)) return 2;
    if (value < (1ull << 21)) return 3;
    if (value < (1ull << 28)) return 4;
    if (value < (1ull << 35)) return 5;
    if (value < (1ull << 42)) return 6;
    if (value < (1ull << 49)) return 7;
    if (value < (1ull << 56)) return 8;
    return 9;
}

// Bytes in all of a form B value whose first byte is first (64-bit variant).
inline size_t v2_length_from_first(uint8_t first) {
    if (first < 0x80) return 1;
    if (first < 0xC0) return 2;
    if (first < 0xE0) return 3;
    if (first < 0xF0) return 4;
    if (first < 0xF8) return 5;
    if (first < 0xFC) return 6;
    if (first < 0xFE) return 7;
    if (first == 0xFE) return 8;
    return 9;
}

inline size_t v2_writeVInt64(uint8_t *buffer, size_t position, uint64_t value) {
    const size_t n = v2_vint64_size(value);
    if (n == 9) {
        buffer[position++] = 0xFF;
        for (int i = 0; i < 8; ++i) buffer[position++] = static_cast<uint8_t>(value >> (8 * i));
        return position;
    }
    // The prefix is n - 1 one bits followed by a zero; the rest of the first byte holds the
    // value's highest bits.
    const uint8_t prefix = static_cast<uint8_t>(0xFF00u >> (n - 1));
    buffer[position++] = static_cast<uint8_t>(prefix | (value >> (8 * (n - 1))));
    for (size_t i = n - 1; i-- > 0;) buffer[position++] = static_cast<uint8_t>(value >> (8 * i));
    return position;
}

inline size_t v2_writeVInt32(uint8_t *buffer, size_t position, uint32_t value) {
    if (value < (1u << 28)) return v2_writeVInt64(buffer, position, value);
    buffer[position++] = 0xF0;
    for (int i = 0; i < 4; ++i) buffer[position++] = static_cast<uint8_t>(value >> (8 * i));
    return position;
}

// Reads a 64-bit-variant value at buffer[*position] and advances the position. With a size given
// (not SIZE_MAX), a value running past it sets *malformed (when given), yields 0 and leaves the
// position.
inline uint64_t v2_readVInt64(const uint8_t *buffer, size_t *position, size_t size = SIZE_MAX,
                              bool *malformed = nullptr) {
    size_t p = *position;
    if (p >= size) {
        if (malformed) *malformed = true;
        return 0;
    }
    const uint8_t first = buffer[p];
    const size_t n = v2_length_from_first(first);
    if (n > size - p) {
        if (malformed) *malformed = true;
        return 0;
    }
    uint64_t value;
    if (n == 9) {
        value = 0;
        for (int i = 0; i < 8; ++i) value |= static_cast<uint64_t>(buffer[p + 1 + i]) << (8 * i);
    } else {
        value = first & (0xFFu >> n);
        for (size_t i = 1; i < n; ++i) value = (value << 8) | buffer[p + i];
    }
    *position = p + n;
    return value;
}

// The 32-bit variant's reader: any first byte from F0 on starts the 5-byte form.
inline uint32_t v2_readVInt32(const uint8_t *buffer, size_t *position, size_t size = SIZE_MAX,
                              bool *malformed = nullptr) {
    size_t p = *position;
    if (p < size && buffer[p] >= 0xF0) {
        if (size - p < 5) {
            if (malformed) *malformed = true;
            return 0;
        }
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(buffer[p + 1 + i]) << (8 * i);
        *position = p + 5;
        return value;
    }
    return static_cast<uint32_t>(v2_readVInt64(buffer, position, size, malformed));
}
