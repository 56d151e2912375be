// The step over 64 bytes of position blobs at once: the one- and two-byte values of the prefix
// form are told apart by bit masks (a two-byte value's second byte may look like anything), and
// the blob-ending zeros among them are counted, so a run of blobs is passed over without a
// branch per value. Longer values, the two-byte form of 0 and a value cut by the 64-byte end
// are left to the caller's value-by-value walk.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ki::blobscan {

// Bytes a scan reads (it never reads past them).
constexpr uint32_t kBytes = 64;

// Bit k stands for byte k.
struct Masks {
    uint64_t high;    // bytes 0x80 and up
    uint64_t zero;    // bytes 0
    uint64_t longer;  // bytes 0xC0 and up: as a value's first byte, three or more bytes
    uint64_t lead80;  // bytes 0x80: as a value's first byte with 00 after it, the value 0
};

inline Masks masks_of(const uint8_t *b) {
    Masks m{0, 0, 0, 0};
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i c0 = _mm_set1_epi8(char(0xC0));
    const __m128i x80 = _mm_set1_epi8(char(0x80));
    for (unsigned i = 0; i < 4; ++i) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + 16 * i));
        const unsigned s = 16 * i;
        m.high |= uint64_t(uint32_t(_mm_movemask_epi8(v))) << s;
        m.zero |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)))) << s;
        m.longer |=
            uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, c0), c0)))) << s;
        m.lead80 |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, x80)))) << s;
    }
#else
    for (unsigned k = 0; k < kBytes; ++k) {
        const uint64_t bit = 1ull << k;
        if (b[k] >= 0x80) m.high |= bit;
        if (b[k] == 0) m.zero |= bit;
        if (b[k] >= 0xC0) m.longer |= bit;
        if (b[k] == 0x80) m.lead80 |= bit;
    }
#endif
    return m;
}

// Set bits, inline (the builtin is a library call on the baseline instruction set).
inline unsigned ones(uint64_t x) {
    x -= (x >> 1) & 0x5555555555555555ull;
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return unsigned((x * 0x0101010101010101ull) >> 56);
}

// The second bytes of two-byte values when byte 0 starts a value and every byte with the high
// bit that starts a value starts a two-byte one: in each run of such bytes, every other byte
// from the run's first on leads, and the byte after a lead is its second.
inline uint64_t second_bytes(uint64_t high) {
    constexpr uint64_t kOdd = 0xAAAAAAAAAAAAAAAAull;
    const uint64_t series = ((high << 1) | kOdd) - high;
    return (series ^ kOdd) ^ high;
}

struct Scan {
    uint32_t bytes = 0;   // bytes consumed; 0: the value at byte 0 is for the caller
    uint64_t closed = 0;  // blobs ended
    uint32_t rogue = 0;   // zeros that opened no blob (compacted records)
    bool stop = false;    // the walk ends here: `need` blobs ended, or the record did (*ended)
    bool ended = false;   // a zero at a blob's start ended a live record
    bool atStart = false; // after the bytes consumed, the walk stands at a blob's start
};

// Scans from b (a value's first byte) while the values are one or two bytes long and the last
// one ends inside the 64 bytes. A 0 right after a 0 (or at a blob's start, atStart) opens no
// blob: a rogue zero in a compacted record, the record's end in a live one. Stops after the
// need-th closing zero (need > 0).
inline Scan scan(const uint8_t *b, bool atStart, bool compacted, uint64_t need) {
    Scan s;
    const Masks m = masks_of(b);
    const uint64_t second = second_bytes(m.high);
    const uint64_t lead = m.high & ~second;
    uint64_t cut = (m.longer & lead) | (m.lead80 & lead & (m.zero >> 1)) | (lead & (1ull << 63));
    const unsigned k = cut ? unsigned(__builtin_ctzll(cut)) : 64;
    if (k == 0) return s;
    const uint64_t keep = k == 64 ? ~0ull : (1ull << k) - 1;
    const uint64_t zeros = m.zero & ~second & keep;  // the zero values
    const uint64_t opening = zeros & ((zeros << 1) | uint64_t(atStart));
    uint64_t closing = zeros & ~opening;
    if (!compacted && opening) {
        const unsigned o = unsigned(__builtin_ctzll(opening));
        closing &= (1ull << o) - 1;
        s.ended = true;
        s.stop = true;
        s.bytes = o + 1;
    }
    const uint64_t count = ones(closing);
    if (count >= need) {
        uint64_t c = closing;
        for (uint64_t i = 1; i < need; ++i) c &= c - 1;
        const unsigned at = unsigned(__builtin_ctzll(c));
        s.bytes = at + 1;
        s.closed = need;
        s.rogue = opening ? ones(opening & ((1ull << at) - 1)) : 0;
        s.stop = true;
        s.ended = false;
        s.atStart = true;
        return s;
    }
    s.closed = count;
    if (s.ended) return s;
    s.rogue = opening ? ones(opening) : 0;
    s.bytes = k;
    s.atStart = (zeros >> (k - 1)) & 1;
    return s;
}

}  // namespace ki::blobscan
