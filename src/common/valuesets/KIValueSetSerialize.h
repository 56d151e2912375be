// The byte form of a 64-bit value set: flags, prefix, then the leaves in key order under headers
// saying where each hangs. Stored in files and handed to callers, so every reader validates.
#pragma once

#include "common/valuesets/KIValueSet.h"
#include "common/valuesets/KIValueSetInternals.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct store_stream_t;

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

// Writes the set through a store stream opened for writing; errors stay in the stream.
void KIValueSetSerialize(const KIValueSet64 *s, store_stream_t *stream);

// Reads a set through a store stream opened for reading; *next receives the file offset of the
// first byte after the set. A read error of the stream counts as missing bytes.
[[nodiscard]] int KIValueSetReadStream(KIValueSet64 *s, store_stream_t *stream, off_t *next);

// Reads a set from memory; *consumed (optional) receives the bytes the set took.
[[nodiscard]] int KIValueSetReadMemory(KIValueSet64 *s, const void *bytes, size_t length,
                                       size_t *consumed);

}  // namespace ki::vs
