// Posting records: the per-flush record of one term in the postings payload, and the single
// postings a reader or the flush handles one at a time. A record starts with its link word,
// (offset of the term's next older record << 1) | isChunk, then either the chunk length and the
// chunk bytes or one single posting:
//   v((doc << 1) | 1)                 frequency 1
//   v(doc << 1), v(freq)              frequency 2 or more
//   v(doc << 1), 00, type             typed: 1 the document was added, 2 removed (absolute id)
// Single postings are written with the 64-bit base-128 writer: ids reach 2^31, where doc << 1 no
// longer fits 32 bits. Older files wrote the 32-bit form, which is the same bytes for every value
// that fitted, so one 64-bit reader takes both.
#pragma once

#include <cstddef>
#include <cstdint>

#include "postings/PostingChunk.h"

// One posting of a term handed to the flush or the update-set feed, newest first.
struct TermPosting {
    uint64_t docId;    // normal: id inside the content index; typed: absolute (base + id)
    uint32_t freq;     // normal postings: at least 1
    PostingType type;  // normal, added or removed
};

// Room a single record takes at most: link word and three varints.
constexpr size_t kSinglePostingMaxBytes = 10 + 10 + 5 + 5;

// Writes a single record (link word included) at buffer[offset]; returns the offset past it.
size_t packSinglePosting(uint8_t *buffer, size_t offset, uint64_t link, uint64_t docId,
                         uint32_t freq);
size_t packTypedSinglePosting(uint8_t *buffer, size_t offset, uint64_t link, uint64_t docId,
                              PostingType type);

// Decodes a single posting body at buffer[*offset] (length bytes in all): frequency 1 when the
// low bit is set, else a frequency, and after a frequency of 0 the type (1 or 2; 0 reads as a
// normal posting of frequency 1). False on damage (a varint past the end, a type above 2), with
// *offset left.
[[nodiscard]] bool unpackPosting(const uint8_t *buffer, size_t *offset, size_t length,
                                 uint64_t *docId, uint32_t *freq, PostingType *type);

// A posting-chunk part for one document: a delta list of one for type 0 (the id, then 0), a typed
// list of one for types 1 and 2. Returns its length; buffer needs kSinglePostingMaxBytes.
size_t packPostingChunkForSingleDocIDOfType(uint8_t *buffer, uint64_t docId, PostingType type);
