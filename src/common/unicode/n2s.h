// Sortable value strings: numbers, dates and Booleans written as ASCII terms whose plain byte
// order follows the numeric order ("-", three hex exponent digits, "_", mantissa digits).
#pragma once

#include <host/Tessel.h>

#include <cstddef>
#include <cstdint>

// Room for the longest term and its NUL.
constexpr size_t kFlattenedValueSize = 22;

// Writes the term of a date, Boolean or number into buffer (at least kFlattenedValueSize bytes)
// and returns its length without the NUL; any other object gives the empty term and 0.
size_t FlattenTSTypeToBuffer(TSTypeRef value, char *buffer);
// "-001_", the term of negative infinity, below every other number term.
const char *GetFlattenedMinimumValue();
// "7FF", the upper end of open ranges.
const char *GetFlattenedMaximumValue();

namespace ki {
// The terms of a double and of a signed 64-bit integer (all bits below its leading 1 kept).
size_t flatten_double(double value, char *buffer);
size_t flatten_int64(int64_t value, char *buffer);
}  // namespace ki
