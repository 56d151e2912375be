// The byte form of a 64-bit value set: flags, prefix, then the leaves in key order under headers
// saying where each hangs. Stored in files and handed to callers, so every reader validates.
#pragma once

#include "common/valuesets/KIValueSet.h"
#include "common/valuesets/KIValueSetInternals.h"

#include <cstddef>
#include <cstdint>

namespace ki::vs {

// Writes the whole set.
void KIValueSetWrite(const KIValueSet64 *s, DeflateCtx &writer);

// The byte form in a private anonymous mapping of exactly round_up(*outLength, 4096) bytes that
// the caller unmaps; *outLength is a multiple of 8 (zero padding). nullptr when no mapping could
// be made.
[[nodiscard]] void *KIValueSetFlatten(const KIValueSet64 *s, size_t *outLength);

// Reads a set into s, which must be fresh (KIValueSetInit, nothing inserted). Returns 0 or a
// kRead... code; on failure the caller destroys s.
[[nodiscard]] int KIValueSetRead(KIValueSet64 *s, InflateCtx &reader);

// Reads a set from memory; *consumed (optional) receives the bytes the set took.
[[nodiscard]] int KIValueSetReadMemory(KIValueSet64 *s, const void *bytes, size_t length,
                                       size_t *consumed);

// Prefix-length integers of the byte form: the 32-bit variant (values of 2^28 and more as F0
// and four bytes lowest first) and the 64-bit variant. Return the position after the bytes.
size_t v2_writeVInt32(uint8_t *buffer, size_t position, uint32_t value);
size_t v2_writeVInt64(uint8_t *buffer, size_t position, uint64_t value);
// Bytes in all of the integer whose first byte is given.
unsigned v2_length32(uint8_t first);
unsigned v2_length64(uint8_t first);
// Decode a complete integer of v2_length..(bytes[0]) bytes.
uint32_t v2_decode32(const uint8_t *bytes);
uint64_t v2_decode64(const uint8_t *bytes);

}  // namespace ki::vs
