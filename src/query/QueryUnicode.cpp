// Unicode services of the query engine over ICU: decomposition, decoding, case partners.
// Every function is thread-safe; ICU's normalizer instances are process-wide singletons.
#include "query/QueryUnicode.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

namespace ki::query {

int decompose_utf8(const char *bytes, size_t length, std::string &out) {
    out.clear();
    if (length == 0) return 0;
    if (length > INT32_MAX / 2) return 22;
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2 *nfd = unorm2_getNFDInstance(&status);
    if (U_FAILURE(status)) return 22;
    // Validate first: ICU's converter would substitute malformed sequences.
    auto *u = reinterpret_cast<const uint8_t *>(bytes);
    int32_t len = static_cast<int32_t>(length);
    bool ascii = true;
    for (int32_t i = 0; i < len;) {
        UChar32 c;
        U8_NEXT(u, i, len, c);
        if (c < 0) return 22;
        if (c >= 0x80) ascii = false;
    }
    if (ascii) {
        out.assign(bytes, length);
        return 0;
    }
    std::vector<UChar> src(length + 1);
    int32_t srcLen = 0;
    u_strFromUTF8(src.data(), static_cast<int32_t>(src.size()), &srcLen, bytes, len, &status);
    if (U_FAILURE(status)) return 22;
    int32_t need = unorm2_normalize(nfd, src.data(), srcLen, nullptr, 0, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return 22;
    status = U_ZERO_ERROR;
    std::vector<UChar> dst(static_cast<size_t>(need) + 1);
    need = unorm2_normalize(nfd, src.data(), srcLen, dst.data(), need + 1, &status);
    if (U_FAILURE(status)) return 22;
    int32_t outLen = 0;
    u_strToUTF8(nullptr, 0, &outLen, dst.data(), need, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return 22;
    status = U_ZERO_ERROR;
    out.resize(static_cast<size_t>(outLen));
    u_strToUTF8(out.data(), outLen, &outLen, dst.data(), need, &status);
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return 22;
    return 0;
}

bool decode_one_unit(const unsigned char *bytes, size_t length, uint16_t &unit) {
    int32_t i = 0;
    UChar32 c;
    int32_t len = static_cast<int32_t>(length);
    U8_NEXT(bytes, i, len, c);
    if (c < 0 || c > 0xFFFF || i != len) return false;
    unit = static_cast<uint16_t>(c);
    return true;
}

uint16_t map_case_unit(uint16_t unit) {
    bool covered = unit < 0x80 || (unit >= 0x80 && unit <= 0x586) ||
                   (unit >= 0x1E00 && unit <= 0x24E9) || (unit >= 0xFF21 && unit <= 0xFF5A);
    if (!covered) return unit;
    if (unit < 0x80) {
        if (unit >= 'a' && unit <= 'z') return static_cast<uint16_t>(unit - 32);
        if (unit >= 'A' && unit <= 'Z') return static_cast<uint16_t>(unit + 32);
        return unit;
    }
    UChar32 other = unit;
    if (u_islower(unit))
        other = u_toupper(unit);
    else if (u_isupper(unit) || u_istitle(unit))
        other = u_tolower(unit);
    return other > 0xFFFF ? unit : static_cast<uint16_t>(other);
}

bool unit_combinable(uint32_t cp) { return cp >= 0x300 && u_getCombiningClass(cp) != 0; }

bool unit_decomposeable(uint32_t cp) {
    if (cp < 0xC0) return false;
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2 *nfd = unorm2_getNFDInstance(&status);
    if (U_FAILURE(status)) return false;
    UChar buf[8];
    return unorm2_getRawDecomposition(nfd, static_cast<UChar32>(cp), buf, 8, &status) > 0 &&
           U_SUCCESS(status);
}

}  // namespace ki::query
