// Unicode services the query engine needs from the common layer: canonical decomposition of
// UTF-8, single-unit decoding, case partners and combining-mark tests, all over ICU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ki::query {

// 0 when the bytes are valid UTF-8 (out then holds them canonically decomposed), else
// kErrInvalid.
[[nodiscard]] int decompose_utf8(const char *bytes, size_t length, std::string &out);

// Decodes the character of `length` bytes at `bytes` into one UTF-16 unit; false for a malformed
// sequence or a character outside the Basic Multilingual Plane.
[[nodiscard]] bool decode_one_unit(const unsigned char *bytes, size_t length, uint16_t &unit);

// The other-case partner of a UTF-16 unit in the ranges the case tables cover, else the unit.
uint16_t map_case_unit(uint16_t unit);

// True for a unit with a non-zero canonical combining class (never below U+0300).
bool unit_combinable(uint32_t cp);

// True for a unit with a canonical decomposition (never below U+00C0).
bool unit_decomposeable(uint32_t cp);

}  // namespace ki::query
