// Single posting records and the one-document chunk part that compaction merges them as.
#include "postings/PostingRecord.h"

#include "postings/disk_utils.h"

// Encodes a term's single posting as a link word followed by a varint body, and decodes such a
// body again. Both record writers shift the link left by one, which leaves bit 0 clear for a
// record that is no chunk. unpackPosting starts behind the link word, so the caller must have read
// that first.
size_t packSinglePosting(uint8_t *buffer, size_t offset, uint64_t link, uint64_t docId,
                         uint32_t freq) {
    offset = ci::writeVInt64(buffer, offset, link << 1);
    offset = ci::writeVInt64(buffer, offset, (docId << 1) | (freq == 1 ? 1 : 0));
    if (freq != 1) offset = ci::writeVInt32(buffer, offset, freq);
    return offset;
}

size_t packTypedSinglePosting(uint8_t *buffer, size_t offset, uint64_t link, uint64_t docId,
                              PostingType type) {
    offset = ci::writeVInt64(buffer, offset, link << 1);
    offset = ci::writeVInt64(buffer, offset, docId << 1);
    // A normal frequency is at least 1, so a 0 in its place tells unpackPosting that a type byte
    // follows.
    buffer[offset++] = 0;
    buffer[offset++] = static_cast<uint8_t>(type);
    return offset;
}

bool unpackPosting(const uint8_t *buffer, size_t *offset, size_t length, uint64_t *docId,
                   uint32_t *freq, PostingType *type) {
    size_t p = *offset;
    uint64_t v;
    if (!ci::readVInt64(buffer, &p, length, &v)) return false;
    uint32_t f = 1;
    uint32_t t = postingTypeNormal;
    if (!(v & 1)) {
        if (!ci::readVInt32(buffer, &p, length, &f)) return false;
        if (f == 0) {
            if (!ci::readVInt32(buffer, &p, length, &t) || t > postingTypeRemoved) return false;
            // Document 5 removed is stored as 10, 0, 2 and comes back with frequency 0.
            f = t == postingTypeRemoved ? 0 : 1;
        }
    }
    *offset = p;
    *docId = v >> 1;
    *freq = f;
    *type = static_cast<PostingType>(t);
    return true;
}

size_t packPostingChunkForSingleDocIDOfType(uint8_t *buffer, uint64_t docId, PostingType type) {
    size_t n = 0;
    if (type == postingTypeNormal) {
        n = ci::writeVInt64(buffer, n, docId);
    } else {
        n = ci::writeVInt64(buffer, n, docId);
        n = ci::writeVInt64(buffer, n, docId);
        n = ci::writeVInt32(buffer, n, type);
    }
    // Document 5 gives 5, 0 when normal and 5, 5, 2, 0 when removed.
    buffer[n++] = 0;
    return n;
}
