// Merging content indexes of the current format. The term walk reads several sources' term
// dictionaries and forward directory stores, one reader thread per source filling a ring of its
// own, and hands every distinct item once, in one global order, with the sources that hold it.
//
// Lock order: a reader takes its source's trie read lock (inside dumpTrie), then its buffer's
// mutex; the walker takes only buffer mutexes, one at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "contentindex/ContentIndex.h"

// Most sources one walk takes: one bit each in the more-data mask.
constexpr int kCITermWalkMaxSources = 32;
// Longest item a source may deliver; longer ones mark the source bad.
constexpr uint32_t kCITermMaxLength = 4095;
constexpr uint32_t kCITermBufferSize = 4096;
constexpr uint32_t kCITermRingSlots = 32768;
constexpr uint32_t kCITermSpaceBytes = 0x800000;
// The posting offset of an exhausted source's item.
constexpr uint64_t kCITermExhausted = ~uint64_t(0);

enum : uint32_t { kTermItemPlain = 0, kTermItemPath = 1 };

// One item as the block sees it. term points at the walker's copy: for a plain term its bytes
// and a 0 byte; for a path termLen / 8 u64 components, the directory first and the root last.
struct TermItem_idx {
    uint64_t postingOffset;   // the newest posting record; kCITermExhausted: source exhausted
    uint64_t positionOffset;  // the newest position record, 0 when none is passed on
    uint32_t termLen;
    uint32_t spare0;
    const uint8_t *term;
    uint32_t kind;
    uint32_t spare1;
    int64_t source;  // position of the source in the caller's array
};

// Receives the heads that hold the current item (the highest source index first) and their
// count; true stops the walk.
using TermItemBlock = bool (*)(void *context, TermItem_idx *items, int count);

// Ring geometry of the reader buffers; tests make it small to force waits and wraps. termSpace
// must hold at least kCITermBufferSize bytes.
struct CITermWalkRing {
    uint32_t slots = kCITermRingSlots;
    uint32_t termSpace = kCITermSpaceBytes;
};

// The walk: count sources (at most kCITermWalkMaxSources), a cancel flag (may be NULL). True when
// the walk was stopped (cancel, the first source closing, the block) or failed (a source that
// delivered damaged or disordered data, which removes the store's "indexState" first; *failed,
// when given, is then set; more than kCITermWalkMaxSources sources, a failed allocation or
// thread); false when every source was exhausted.
bool iterateTermsForIndexes(ptrdiff_t count, ContentIndexPtr *sources, const bool *cancel,
                            TermItemBlock block, void *context, bool *failed = nullptr,
                            const CITermWalkRing &ring = CITermWalkRing{});
// The current format's routine that ContentIndexIterateTermsForIndexes dispatches to.
bool ci_iterateTermsForIndexes(ptrdiff_t count, ContentIndexPtr *sources, const bool *cancel,
                               TermItemBlock block, void *context);

// The same walk for a callable bool(TermItem_idx *, int).
template <class Block>
bool ci_walkTerms(ptrdiff_t count, ContentIndexPtr *sources, const bool *cancel, Block &&block,
                  bool *failed = nullptr, const CITermWalkRing &ring = CITermWalkRing{}) {
    using B = std::remove_reference_t<Block>;
    return iterateTermsForIndexes(
        count, sources, cancel,
        [](void *b, TermItem_idx *items, int k) -> bool {
            return (*static_cast<B *>(b))(items, k);
        },
        const_cast<std::remove_const_t<B> *>(&block), failed, ring);
}

// Negative when a sorts before b: plain terms before paths; terms by bytes, the shorter first;
// paths from the root down by hash64 of the first differing component, then by its signed value,
// the shorter first; at equal items the higher source index first. An exhausted item sorts last.
int64_t TermItem_compare(const TermItem_idx *a, const TermItem_idx *b);

// ---- Cleansing one posting chain of a source ----

struct PackContext;
struct PayloadData;
struct PayloadIterator__Changes;
struct DocIdTranslation;

// A source's postings or positions file: mapped whole read-only (mapped != 0; non-compacted
// sources, whose chains jump backwards), or a heap window (256 KiB for postings, 1 MiB for
// positions) holding the file from a 4096-aligned base (compacted sources, read forward). Every
// record is bounds-checked against length.
struct ReadBuffer {
    uint8_t *bytes = nullptr;
    uint64_t mapped = 0;
    uint64_t base = 0;    // file offset of bytes[0] (heap window)
    uint64_t valid = 0;   // bytes of the window read
    uint64_t length = 0;  // the file's length when the buffer was set up
    uint64_t window = 0;  // the heap window's size
    fd_ptr *file = nullptr;
};
constexpr uint64_t kCIMergePostingsWindow = 0x40000;
constexpr uint64_t kCIMergeWindow = 1 << 20;
// The output windows' size (gMergeWindowBytes).
uint64_t ci_merge_window();

// A source's positions with the state of the record being read.
struct ReadPosContext {
    ReadBuffer in;
    uint64_t position = 0;      // absolute file offset of the next byte
    uint64_t nextRecord = 0;    // A: the positions of the chain's next (older) posting record
    uint64_t continuation = 0;  // B: where this record's positions continue, 0 when none
    uint32_t lastDocId = 0;     // last id seen in a stream with ids
    bool haveLastDocId = false;
    bool warned = false;  // one message per source and pass
    bool ended = false;   // the current record has no positions
};

// The merged positions: written forward through a 1 MiB shared read-write window. err, once set,
// makes later writes no-ops and fails the merge.
struct WritePosContext {
    PayloadData *payload = nullptr;
    uint8_t *window = nullptr;
    uint64_t windowBase = 0;
    uint64_t offset = 0;  // next byte of the file
    uint64_t size = 0;    // the file's length
    uint64_t windowSize = kCIMergeWindow;
    int err = 0;
};

[[nodiscard]] int initReadBuffer(ReadBuffer *rb, PayloadData *payload, bool compacted);
void finalizeReadBuffer(ReadBuffer *rb);
[[nodiscard]] int initReadPosContext(ReadPosContext *rp, PayloadData *payload, bool compacted);
void finalizeReadPosContext(ReadPosContext *rp);
// Points the reader at a record's positions (0: none); 0 or -1 with errno set.
int resetReadPosContext(uint64_t offset, ReadPosContext *rp, bool compacted);
// Copies (skip false) or skips one document's positions; 0 or -1 with errno set.
int readDataForOneDocument(WritePosContext *w, bool skip, ReadPosContext *rp, uint32_t docId,
                           bool compacted, bool docIdPositions);
void writeWindowInit(WritePosContext *w, PayloadData *payload, uint64_t expectedSize);
void writeWindowWriteBytes(WritePosContext *w, const uint8_t *bytes, uint64_t n);
void writeWindowFinalize(WritePosContext *w);
// Whether an address lies in the window (the fault guard's match, no locks).
bool writeWindowHolds(const WritePosContext *w, uintptr_t address);

// Walks one term's chain in a source from postingOffset / positionOffset: surviving documents go
// to the pack context with their new ids and their positions to w, deleted ones and ones with a
// pending removal are dropped (their positions skipped), update postings go to the holder.
// count is the source's payload count, base its base document id. Errors (a failed read, damaged
// bytes: EILSEQ) are left in w->err.
unsigned unpackAndCleanse(PackContext *pc, ReadPosContext *rp, WritePosContext *w,
                          PayloadIterator__Changes *h, uint64_t postingOffset,
                          uint64_t positionOffset, ReadBuffer *rb, uint32_t count, uint64_t base,
                          bool compacted, bool docIdPositions);

// ---- The merge ----

struct DocIDRemappingContext;
struct CIMergeCallbacks;

// Folds the sources (current format, ascending base, each above the previous one, at most
// kCITermWalkMaxSources, none still accepting updates) into a new index under prefix in the first
// source's directory: open, synced, its trie compacted. With remapping, a vacuum: the surviving
// documents are numbered densely from 1 and *remapping receives the table (the caller's on
// success). NULL on failure or cancel, the new index and its files gone, *remapping NULL.
ContentIndexPtr mergeIndexData(ContentIndexPtr *sources, ptrdiff_t count, const char *prefix,
                               DocIDRemappingContext **remapping, const KICancelFlag *cancel,
                               const CIMergeCallbacks &callbacks);

// The scratch file of a merge: unnamed (O_TMPFILE, 0600) in TMPDIR or the system default, else a
// random name created exclusively and unlinked at once. A descriptor or -1 with errno set.
int ci_open_merge_scratch();

// Test hooks: called at each step of a merge ("pass1", "translate", "pass2", "pass3", "sync",
// "synced", and "terms1", "terms2", "terms3" every 64 terms of a pass); the size of both output
// windows (a multiple of 4096, 1 MiB by default); how many records went out through the window
// or by pwrite.
extern void (*gMergeStepHook)(const char *step);
extern std::atomic<uint64_t> gMergeWindowBytes;
struct CIMergeStats {
    std::atomic<uint64_t> windowRecords{0};
    std::atomic<uint64_t> pwriteRecords{0};
};
extern CIMergeStats gMergeStats;
