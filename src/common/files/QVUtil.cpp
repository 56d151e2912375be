// lookup2 and the small helpers around it. lookup2 reads its 12-byte blocks as little-endian words
// whatever the machine, so stored hashes agree across byte orders.
#include "common/files/QVUtil.h"

#include <cstdlib>
#include <cstring>

#include "host/fileops/FileControls.h"

namespace {

constexpr uint32_t kGolden = 0x9E3779B9;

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

inline uint32_t word_le(const uint8_t *p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

}  // namespace

uint32_t QVHash(const void *key, size_t length, uint32_t seed) {
    const auto *k = static_cast<const uint8_t *>(key);
    uint32_t a = kGolden, b = kGolden, c = seed;
    size_t len = length;
    while (len >= 12) {
        a += word_le(k);
        b += word_le(k + 4);
        c += word_le(k + 8);
        mix(a, b, c);
        k += 12;
        len -= 12;
    }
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

uint32_t QVHashQuick64(uint64_t key) {
    uint32_t a = kGolden + static_cast<uint32_t>(key >> 32);
    uint32_t b = kGolden + static_cast<uint32_t>(key);
    uint32_t c = 8;
    mix(a, b, c);
    return c;
}

const void *cStringRetainCallback(const void *, const void *string) {
    return string ? strdup(static_cast<const char *>(string)) : nullptr;
}

void cStringReleaseCallback(const void *, const void *string) {
    std::free(const_cast<void *>(string));
}

Boolean cStringEqualCallback(const void *a, const void *b) {
    return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
}

uint32_t cStringHashCallback(const void *string) {
    const char *s = static_cast<const char *>(string);
    return QVHash(s, std::strlen(s), kGolden);
}

uint32_t UInt64RefHashCallback(const void *value) {
    return QVHashQuick64(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(value)));
}

const char *str_prefix(const char *prefix, const char *string) {
    if (!prefix || !string) return nullptr;
    size_t n = std::strlen(prefix);
    return std::strncmp(prefix, string, n) == 0 ? string + n : nullptr;
}

char *cStringFromTSString(TSStringRef string, char *buffer, TSIndex size,
                          TSStringEncoding encoding) {
    if (!string || !buffer || size <= 0) return nullptr;
    return TSStringGetCString(string, buffer, size, encoding) ? buffer : nullptr;
}

int path_bundle_index(const char *path) { return path ? host::package_component(path) : -1; }
