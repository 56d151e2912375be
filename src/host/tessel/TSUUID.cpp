// UUIDs: 16 bytes, random ones from the kernel's generator, text in the 8-4-4-4-12 form.
#include <sys/random.h>

#include <cstring>
#include <random>

#include "host/tessel/TSInternal.h"

// Wraps 16 bytes in a runtime object and converts them to and from text. The random and the string
// creators both fill a local byte array and hand it to TSUUIDCreateFromUUIDBytes, the one function
// here that allocates an instance. The bytes are not written again after that, so equality and
// hash stay stable for the object's life. uuid_text produces the text for both the description and
// TSUUIDCreateString, and its hyphens sit where TSUUIDCreateFromString expects them.
struct __TSUUID {
    TSRuntimeBase base;
    TSUUIDBytes bytes;
};

namespace ts {
namespace {

Boolean uuid_equal(TSTypeRef a, TSTypeRef b) {
    return memcmp(&static_cast<const __TSUUID *>(a)->bytes,
                  &static_cast<const __TSUUID *>(b)->bytes, sizeof(TSUUIDBytes)) == 0;
}
// Folds the two 8-byte halves into one word. The second half is multiplied first, since a plain
// XOR would feed 0 to hash_mix for any value whose halves are equal.
TSHashCode uuid_hash(TSTypeRef obj) {
    uint64_t w[2];
    memcpy(w, &static_cast<const __TSUUID *>(obj)->bytes, sizeof w);
    return hash_mix(w[0] ^ (w[1] * 0x9e3779b97f4a7c15ULL));
}
std::string uuid_text(const TSUUIDBytes &b) {
    uint8_t p[16];
    memcpy(p, &b, 16);
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // These are byte indexes, two digits each: hyphens before bytes 4, 6, 8 and 10 land at
        // text positions 8, 13, 18 and 23.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[p[i] >> 4];
        out += kHex[p[i] & 15];
    }
    return out;
}
TSStringRef uuid_description(TSTypeRef obj) {
    return no_throw(
        [&]() -> TSStringRef {
            return string_from_utf8_lenient(
                "<TSUUID " + uuid_text(static_cast<const __TSUUID *>(obj)->bytes) + ">");
        },
        static_cast<TSStringRef>(nullptr));
}

}  // namespace

// The finalizer slot is null because an instance owns nothing beyond its own plain bytes.
const TSRuntimeClass kUUIDClass = {0,          "TSUUID",  nullptr,         nullptr,
                                   uuid_equal, uuid_hash, uuid_description};

}  // namespace ts

using namespace ts;

extern "C" TSTypeID TSUUIDGetTypeID(void) { return kTypeUUID; }

extern "C" TSUUIDRef TSUUIDCreateFromUUIDBytes(TSAllocatorRef, TSUUIDBytes bytes) {
    auto *u = static_cast<__TSUUID *>(allocate_instance(kTypeUUID, sizeof(__TSUUID)));
    if (u) u->bytes = bytes;
    return u;
}

extern "C" TSUUIDRef TSUUIDCreate(TSAllocatorRef allocator) {
    return no_throw(
        [&]() -> TSUUIDRef {
            uint8_t p[16];
            // An error or a short count discards what was read and refills all 16 bytes.
            // random_device may throw, so the fallback has to stay inside no_throw.
            if (getrandom(p, 16, 0) != 16) {
                std::random_device rd;
                for (int i = 0; i < 16; ++i) p[i] = static_cast<uint8_t>(rd());
            }
            // Replaces the high four bits and keeps the low four random: 0xAB becomes 0x4B, so the
            // third text group begins with 4.
            p[6] = static_cast<uint8_t>((p[6] & 0x0F) | 0x40);  // version 4
            // Forces the top two bits to 10: 0xFF becomes 0xBF, so the fourth group begins with 8,
            // 9, A or B.
            p[8] = static_cast<uint8_t>((p[8] & 0x3F) | 0x80);  // RFC 4122 variant
            TSUUIDBytes b;
            memcpy(&b, p, 16);
            return TSUUIDCreateFromUUIDBytes(allocator, b);
        },
        static_cast<TSUUIDRef>(nullptr));
}

extern "C" TSUUIDRef TSUUIDCreateFromString(TSAllocatorRef allocator, TSStringRef uuidStr) {
    return no_throw(
        [&]() -> TSUUIDRef {
            std::string text = string_utf8(uuidStr);
            // 36 characters less the 4 hyphens leave exactly 32 digits, so a loop that runs to its
            // end has written every byte of p.
            if (TSGetTypeID(uuidStr) != kTypeString || text.size() != 36) return nullptr;
            uint8_t p[16];
            int n = 0;
            for (size_t i = 0; i < text.size(); ++i) {
                if (i == 8 || i == 13 || i == 18 || i == 23) {
                    if (text[i] != '-') return nullptr;
                    continue;
                }
                char c = text[i];
                // Both letter cases are accepted while uuid_text writes capitals, so a lower-case
                // string comes back in upper case.
                int v = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
                if (v < 0) return nullptr;
                // n counts digits, not characters. The even digit assigns the byte, which is
                // uninitialised until then, and the odd one is ORed in: '3' gives 0x30, then 'F'
                // gives 0x3F.
                if (n % 2 == 0)
                    p[n / 2] = static_cast<uint8_t>(v << 4);
                else
                    p[n / 2] = static_cast<uint8_t>(p[n / 2] | v);
                ++n;
            }
            TSUUIDBytes b;
            memcpy(&b, p, 16);
            return TSUUIDCreateFromUUIDBytes(allocator, b);
        },
        static_cast<TSUUIDRef>(nullptr));
}

extern "C" TSUUIDBytes TSUUIDGetUUIDBytes(TSUUIDRef uuid) {
    auto *u = as<__TSUUID>(uuid, kTypeUUID);
    // The caller cannot tell this fallback from a UUID whose bytes are all zero.
    TSUUIDBytes zero = {};
    return u ? u->bytes : zero;
}

extern "C" TSStringRef TSUUIDCreateString(TSAllocatorRef, TSUUIDRef uuid) {
    return no_throw(
        [&]() -> TSStringRef {
            auto *u = as<__TSUUID>(uuid, kTypeUUID);
            return u ? string_from_utf8_lenient(uuid_text(u->bytes)) : nullptr;
        },
        static_cast<TSStringRef>(nullptr));
}
