// The two hashes stored data depends on: lookup2 (plist containers, collection callbacks) and
// SuperFastHash (the object store's uniquing tables, query-tree pieces). Both read their input
// as little-endian words whatever the machine, so stored hashes agree across byte orders.
#include "base/KIHash.h"

namespace {

// Computes 32-bit hashes of byte strings in two independent ways. QVHash runs 12-byte blocks
// through mix, then adds the length and the leftover bytes and mixes once more, while
// QVHashQuick64 needs one mix for a single integer. super_fast_hash shares nothing with them and
// reads 16-bit halves through get16. No state outlives a call, so threads may hash at the same
// time.
uint32_t get16(const uint8_t *p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8; }

constexpr uint32_t kGolden = 0x9E3779B9;

// Each step changes one word by the other two and can be undone, so different triples stay
// different. The order of the steps and the shift counts decide the stored values.
inline void mix(uint32_t &a, uint32_t &b, uint32_t &c) {
    a -= b;
    a -= c;
    a ^= (c >> 13);
    b -= c;
    b -= a;
    b ^= (a << 8);
    c -= a;
    c -= b;
    c ^= (b >> 13);
    a -= b;
    a -= c;
    a ^= (c >> 12);
    b -= c;
    b -= a;
    b ^= (a << 16);
    c -= a;
    c -= b;
    c ^= (b >> 5);
    a -= b;
    a -= c;
    a ^= (c >> 3);
    b -= c;
    b -= a;
    b ^= (a << 10);
    c -= a;
    c -= b;
    c ^= (b >> 15);
}

// The casts come before the shifts because a byte of 0x80 or more shifted by 24 would not fit in
// an int. Bytes 01 02 03 04 give 0x04030201, at any alignment.
inline uint32_t word_le(const uint8_t *p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

}  // namespace

uint32_t QVHash(const void *key, size_t length, uint32_t seed) {
    const auto *k = static_cast<const uint8_t *>(key);
    uint32_t a = kGolden, b = kGolden, c = seed;
    size_t len = length;
    // Leaves 0 to 11 bytes for the switch: a 30-byte key takes two rounds and leaves 6.
    while (len >= 12) {
        a += word_le(k);
        b += word_le(k + 4);
        c += word_le(k + 8);
        mix(a, b, c);
        k += 12;
        len -= 12;
    }
    // The full length, not the remainder, so keys that differ only in trailing zero bytes get
    // different input to the last mix.
    c += static_cast<uint32_t>(length);
    switch (len) {  // the low byte of c is reserved for the length
        case 11:
            c += uint32_t(k[10]) << 24;
            [[fallthrough]];
        case 10:
            c += uint32_t(k[9]) << 16;
            [[fallthrough]];
        case 9:
            c += uint32_t(k[8]) << 8;
            [[fallthrough]];
        case 8:
            b += uint32_t(k[7]) << 24;
            [[fallthrough]];
        case 7:
            b += uint32_t(k[6]) << 16;
            [[fallthrough]];
        case 6:
            b += uint32_t(k[5]) << 8;
            [[fallthrough]];
        case 5:
            b += k[4];
            [[fallthrough]];
        case 4:
            a += uint32_t(k[3]) << 24;
            [[fallthrough]];
        case 3:
            a += uint32_t(k[2]) << 16;
            [[fallthrough]];
        case 2:
            a += uint32_t(k[1]) << 8;
            [[fallthrough]];
        case 1:
            a += k[0];
            break;
        default:
            break;
    }
    mix(a, b, c);
    return c;
}

// Matches QVHash with seed 0 over eight bytes that hold the high half first, each half
// little-endian. The key's plain little-endian bytes would swap a and b, so the two calls are not
// interchangeable.
uint32_t QVHashQuick64(uint64_t key) {
    uint32_t a = kGolden + static_cast<uint32_t>(key >> 32);
    uint32_t b = kGolden + static_cast<uint32_t>(key);
    uint32_t c = 8;
    mix(a, b, c);
    return c;
}

uint32_t super_fast_hash(const void *data, int64_t length) {
    if (data == nullptr || length < 1) return 0;
    const auto *p = static_cast<const uint8_t *>(data);
    uint32_t hash = static_cast<uint32_t>(length);
    const int rem = static_cast<int>(length & 3);
    for (int64_t n = length >> 2; n > 0; --n) {
        hash += get16(p);
        const uint32_t tmp = (get16(p + 2) << 11) ^ hash;
        hash = (hash << 16) ^ tmp;
        p += 4;
        hash += hash >> 11;
    }
    // Tail bytes count as signed characters.
    const auto sc = [](uint8_t c) {
        // Sign extension turns 0x80 into 0xFFFFFF80; an unsigned read would change the hash of
        // tails with such bytes.
        return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c)));
    };
    switch (rem) {
        case 3:
            // Only the odd last byte goes through sc; the pair before it is read unsigned.
            hash += get16(p);
            hash ^= hash << 16;
            hash ^= sc(p[2]) << 18;
            hash += hash >> 11;
            break;
        case 2:
            hash += get16(p);
            hash ^= hash << 11;
            hash += hash >> 17;
            break;
        case 1:
            hash += sc(p[0]);
            hash ^= hash << 10;
            hash += hash >> 1;
            break;
        default:
            break;
    }
    // Spreads the last bytes read over the whole word.
    hash ^= hash << 3;
    hash += hash >> 5;
    hash ^= hash << 4;
    hash += hash >> 17;
    hash ^= hash << 25;
    hash += hash >> 6;
    return hash;
}
