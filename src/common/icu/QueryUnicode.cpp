// Unicode services of the query engine, over the common Unicode helpers: decomposition of query
// strings, single-unit decoding for the wildcard matcher, case partners and mark tests.
#include "common/icu/QueryUnicode.h"

#include <cstdlib>

#include "base/KIErrors.h"
#include "common/unicode/UnicodeConv.h"

namespace ki::query {

int decompose_utf8(const char *bytes, size_t length, std::string &out) {
    out.clear();
    char *decomposed = nullptr;
    size_t outLength = 0;
    if (check_and_decompose_string(bytes, length, &decomposed, &outLength) != 0 || !decomposed)
        return kErrInvalid;
    if (decomposed == bytes) {
        out.assign(bytes, length);
        return 0;
    }
    size_t n = outLength;  // counts the copy's NUL
    while (n && decomposed[n - 1] == '\0') --n;
    out.assign(decomposed, n);
    free(decomposed);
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
