// UTF-8 <-> UTF-16 conversion with optional canonical decomposition or precomposition, the tests
// and single-character operations behind it, and a one-character case mapping. BMP only:
// characters above it pass through as surrogate pairs. Pure functions, any thread.
#pragma once

#include <kestrum/KITypes.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Converter flags.
enum : int {
    UTF_REVERSE_ENDIAN = 1,  // the UTF-16 side is byte-swapped
    UTF_NO_NULL_TERM = 2,    // encoding: no terminating NUL
    UTF_DECOMPOSED = 4,      // canonical decomposition
    UTF_PRECOMPOSED = 8,     // decoding: compose a base and a following mark
};

// Room for the longest canonical decomposition of one character.
constexpr size_t kUnicodeMaxDecomposition = 8;

[[nodiscard]] Boolean unicode_decomposeable(uint16_t c);
[[nodiscard]] Boolean unicode_combinable(uint16_t c);
// Canonical decomposition of c (U+00C0..U+FB4E) into out; the number of units, 0 for none.
size_t unicode_recursive_decompose(uint16_t c, uint16_t *out);
// The character composed of base and mark, 0 when they do not compose.
[[nodiscard]] uint16_t unicode_combine(uint16_t base, uint16_t mark);

// UTF-16 (inputBytes bytes) to UTF-8. A "/" becomes altSlash, or "_" with result EINVAL when
// altSlash is 0; a unit 0 becomes U+2400. 0, EINVAL or ENAMETOOLONG; *written (bytes, NUL
// excluded) is always stored.
[[nodiscard]] int utf8_encodestr(const uint16_t *input, size_t inputBytes, uint8_t *output,
                                 size_t *written, size_t capacity, uint16_t altSlash, int flags);
// UTF-8 to UTF-16; malformed input is EINVAL, a full output ENAMETOOLONG. A NUL byte ends the
// input; U+2400 becomes the unit 0. *combiningSeen is set when a combining mark was composed
// over (flag UTF_PRECOMPOSED). *written (bytes) is always stored.
[[nodiscard]] int utf8_decodestr(const uint8_t *input, size_t inputBytes, uint16_t *output,
                                 size_t *written, size_t capacity, int32_t *combiningSeen,
                                 int flags);
// The decomposed form of a UTF-8 string (length counting its NUL, if any). When nothing in it
// decomposes, *out is s and *outLength n; otherwise *out is a heap string the caller frees and
// *outLength counts its NUL. 0, EINVAL, or an error of the converters.
[[nodiscard]] int check_and_decompose_string(const char *s, size_t n, char **out,
                                             size_t *outLength);

// The case partner of c (ASCII by table, then the case table), or c itself.
[[nodiscard]] uint16_t map_case(uint16_t c);
// Comparator of case-table entries (UniCharPair) by character.
int case_cmp(const void *a, const void *b);

// The locale service's canonical language identifier for a UTF-8 language string, written into
// buffer; the input itself (truncated to capacity) when that gives nothing.
void get_canonical_language_identifier_for_string(const char *language, char *buffer,
                                                  size_t capacity);

namespace ki {
// Whole-string conversions for C++ callers (flags as above; a "/" is kept unless altSlash says
// otherwise). 0 or the converter's error; out holds what was converted.
[[nodiscard]] int utf16_to_utf8(std::u16string_view input, std::string &out,
                                int flags = UTF_DECOMPOSED, uint16_t altSlash = u'/');
[[nodiscard]] int utf8_to_utf16(std::string_view input, std::u16string &out, int flags = 0);
}  // namespace ki
