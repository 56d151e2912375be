// Unicode services of the query engine, over the common Unicode helpers: decomposition of query
// strings, single-unit decoding for the wildcard matcher, case partners and mark tests.
#include "query/QueryUnicode.h"

#include <cstdlib>

#include "common/unicode/UnicodeConv.h"

namespace ki::query {

namespace {
// Pieces of a query string are decomposed one by one, each cut before a character that starts a
// combining sequence, so the work stays linear in the length of the string.
constexpr size_t kDecomposeChunk = 1024;

bool starts_sequence(const unsigned char *bytes, size_t at, size_t n) {
    if (bytes[at] < 0x80) return true;
    if ((bytes[at] & 0xC0) == 0x80) return false;
    size_t len = bytes[at] >= 0xF0 ? 4 : bytes[at] >= 0xE0 ? 3 : 2;
    if (len > n - at) return true;
    uint16_t units[2];
    size_t written = 0;
    if (utf8_decodestr(bytes + at, len, units, &written, sizeof units, nullptr, 0) != 0)
        return true;  // the piece's own conversion reports it
    return written != sizeof(uint16_t) || !unicode_combinable(units[0]);
}
}  // namespace

int decompose_utf8(const char *bytes, size_t length, std::string &out) {
    out.clear();
    const auto *u = reinterpret_cast<const unsigned char *>(bytes);
    for (size_t at = 0; at < length;) {
        size_t end = length - at > kDecomposeChunk ? at + kDecomposeChunk : length;
        while (end < length && !starts_sequence(u, end, length)) ++end;
        char *decomposed = nullptr;
        size_t outLength = 0;
        if (check_and_decompose_string(bytes + at, end - at, &decomposed, &outLength) != 0 ||
            !decomposed)
            return 22;
        if (decomposed == bytes + at) {
            out.append(bytes + at, end - at);
        } else {
            size_t n = outLength;  // counts the copy's NUL
            while (n && decomposed[n - 1] == '\0') --n;
            out.append(decomposed, n);
            free(decomposed);
        }
        at = end;
    }
    return 0;
}

bool decode_one_unit(const unsigned char *bytes, size_t length, uint16_t &unit) {
    uint16_t units[2];
    size_t written = 0;
    int32_t aux = 0;
    if (utf8_decodestr(bytes, length, units, &written, sizeof units, &aux, 0) != 0) return false;
    if (written != sizeof(uint16_t)) return false;
    unit = units[0];
    return true;
}

uint16_t map_case_unit(uint16_t unit) { return map_case(unit); }

bool unit_combinable(uint32_t cp) {
    return cp <= 0xFFFF && unicode_combinable(static_cast<uint16_t>(cp));
}

bool unit_decomposeable(uint32_t cp) {
    return cp <= 0xFFFF && unicode_decomposeable(static_cast<uint16_t>(cp));
}

}  // namespace ki::query
