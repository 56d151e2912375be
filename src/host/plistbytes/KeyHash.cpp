// Slot hash of dictionary keys: the Jenkins lookup2 hash with seed 0.
// Temporary local copy until the library's QVHash is available to this layer.
#include <cstring>

#include "host/plistbytes/PlistBuilder.h"

namespace plistbytes {

namespace {
// Turns a key's bytes into a 32-bit hash by folding them into three running words, twelve bytes at
// a time. key_hash reads each whole block through le32 and scrambles the words with mix, then adds
// the total length and the 0 to 11 bytes left over before a last mix. No state outlives a call, so
// equal bytes give equal hashes.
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
// Built byte by byte, so the result depends neither on the host's byte order nor on p being
// aligned.
inline uint32_t le32(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
}  // namespace

uint32_t key_hash(const char *key, size_t length) {
    const auto *k = reinterpret_cast<const uint8_t *>(key);
    uint32_t a = 0x9E3779B9u, b = 0x9E3779B9u, c = 0;
    size_t len = length;
    while (len >= 12) {
        a += le32(k);
        b += le32(k + 4);
        c += le32(k + 8);
        mix(a, b, c);
        k += 12;
        len -= 12;
    }
    // The length enters at the low end of c, so the tail bytes below join c from bit 8 up.
    c += static_cast<uint32_t>(length);
    // A 14-byte key leaves len at 2: case 2 adds k[1] << 8, then falls through to add k[0].
    switch (len) {
        case 11:
            c += uint32_t{k[10]} << 24;
            [[fallthrough]];
        case 10:
            c += uint32_t{k[9]} << 16;
            [[fallthrough]];
        case 9:
            c += uint32_t{k[8]} << 8;
            [[fallthrough]];
        case 8:
            b += uint32_t{k[7]} << 24;
            [[fallthrough]];
        case 7:
            b += uint32_t{k[6]} << 16;
            [[fallthrough]];
        case 6:
            b += uint32_t{k[5]} << 8;
            [[fallthrough]];
        case 5:
            b += k[4];
            [[fallthrough]];
        case 4:
            a += uint32_t{k[3]} << 24;
            [[fallthrough]];
        case 3:
            a += uint32_t{k[2]} << 16;
            [[fallthrough]];
        case 2:
            a += uint32_t{k[1]} << 8;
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

}  // namespace plistbytes
