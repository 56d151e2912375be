// Posting chunks: a term's document ids (strictly descending, each at least 1) as a run of
// delta-list, bitmap, run and typed chunks chosen by a byte-cost model. The decoders trust nothing
// in the bytes: damage makes them stop and say so, since every chunk they read comes from a file.
#pragma once

#include <cstddef>
#include <cstdint>

// Posting types of typed chunks and records.
enum PostingType : uint32_t {
    postingTypeNormal = 0,
    postingTypeAdded = 1,
    postingTypeRemoved = 2,
};

// The documents location .. location + length - 1.
struct DocIDRange {
    uint64_t location;
    uint32_t length;
};

// Growable bytes that posting chunks and records are appended to. current is the last document id
// written: the base of the next delta.
struct RunBuffer {
    uint8_t *bytes = nullptr;
    size_t capacity = 0;
    size_t used = 0;
    uint64_t current = 0;
};
// Makes room for n more bytes after used, doubling the capacity (from 64); a failed allocation is
// a failed check.
void runBufferReserve(RunBuffer *rb, size_t n);
void runBufferFree(RunBuffer *rb);

// Scratch arrays of the packer, reused across terms: two of 8-byte entries and one of bytes (the
// per-document hints).
struct FlattenPostingsContext {
    uint64_t *entries0;
    size_t capacity0;
    uint64_t *entries1;
    size_t capacity1;
    uint8_t *chunkChanges;
    size_t chunkChangesCapacity;
};
void FlattenPostingsContextInit(FlattenPostingsContext *context);
void FlattenPostingsContextDestroy(FlattenPostingsContext *context);  // accepts NULL

// Forms a chunk can take when packed.
enum : int { kChunkFormDeltas = 0, kChunkFormBitmap = 1, kChunkFormRun = 2 };

// The per-document hint table: rows 0-2 give 4f + flags; rows 3 and 4, indexed by hint - 4, the
// form a chunk list starts with.
extern const uint32_t kPostingChunkChangeHintForFormat[20];

// Appends the chunks for count strictly descending ids (nothing for count 0). context may be NULL.
void packPostingChunks(RunBuffer *rb, const uint32_t *docIDs, uint32_t count,
                       FlattenPostingsContext *context);
// Writes one chunk of form starting at docIDs[*index] up to the next hint that ends the form and
// advances *index past the ids taken.
void packPostingChunk(RunBuffer *rb, int form, const uint32_t *docIDs, const uint8_t *hints,
                      uint32_t count, uint32_t *index);
// Appends one typed chunk (type 1 or 2) for a 0-terminated descending list of 64-bit ids; nothing
// for an empty list.
void packPostingChunkUpdatesWithType(RunBuffer *rb, const uint64_t *docIDs, uint32_t type);

// Range callback: bits NULL means every document of the range; otherwise bit i (least significant
// bit of bits[0] first) stands for document location + length - 1 - i. False stops the decoding.
typedef bool (*PostingChunkCallback)(void *context, DocIDRange range, const uint8_t *bits,
                                     PostingType type);

// Decodes the chunk at buffer[*offset] and advances *offset past it: true when the chunk was
// handed over and more may follow; false at an end chunk, when the callback said stop, or on
// damage, in which case *damaged (when given) is set and the callback saw only sound ranges.
// Plain documents must lie below maxValidId.
bool unpackPostingChunk(const uint8_t *buffer, size_t *offset, size_t bufferLength,
                        uint32_t maxValidId, PostingChunkCallback callback, void *context,
                        bool *damaged = nullptr);

// Block callback: n plain documents (n >= 1), descending, of one delta list. False stops the
// decoding.
typedef bool (*PostingChunkIdsCallback)(void *context, const uint64_t *ids, size_t n);

// unpackPostingChunk with delta lists handed over a block at a time through ids: the same
// documents in the same order, the same damage rules (the documents before the damage are
// handed over, none after), the same answers and, unless the callback said stop, *offset. Other
// forms go to callback.
bool unpackPostingChunkBlocks(const uint8_t *buffer, size_t *offset, size_t bufferLength,
                              uint32_t maxValidId, PostingChunkCallback callback,
                              PostingChunkIdsCallback ids, void *context, bool *damaged = nullptr);

// Pull-style reader of a chunk buffer, one document per call.
struct PostingChunkEnumerator {
    uint64_t low;     // A, or the current document of a delta or typed list
    uint64_t second;  // the pending delta, the bitmap byte's base, or the run's cursor
    uint64_t next;    // run: the next present document
    const uint8_t *ptr;
    size_t remaining;
    uint32_t work;   // bits left of the bitmap byte, or present documents left in a run stretch
    uint32_t state;  // 0 boundary, 1 done, 2 deltas, 3 bitmap, 4 run, 5/6 typed 1/2
    bool runFinal;   // the run's last stretch is being returned
    bool damaged;    // the enumeration ended at damaged bytes
};
void PostingChunkEnumeratorSet(PostingChunkEnumerator *e, const uint8_t *buffer, size_t length);
// The next document in descending order (its type through type when given); 0 once the buffer is
// used up or damaged (then e->damaged is set).
uint64_t PostingChunkEnumeratorNextDocID(PostingChunkEnumerator *e, PostingType *type);
// Block form of the call above: up to capacity next documents into ids (their types into types
// when given), exactly the sequence the one-document call returns; inside a run a call may stop
// up to 7 places short of capacity. The count written; 0 once the buffer is used up or damaged
// (then e->damaged is set; ids before the damage were returned).
size_t PostingChunkEnumeratorNextDocIDs(PostingChunkEnumerator *e, uint64_t *ids,
                                        PostingType *types, size_t capacity);
