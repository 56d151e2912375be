// Merging content indexes of the current format. The term walk reads several sources' term
// dictionaries and forward directory stores, one reader thread per source filling a ring of its
// own, and hands every distinct item once, in one global order, with the sources that hold it.
//
// Lock order: a reader takes its source's trie read lock (inside dumpTrie), then its buffer's
// mutex; the walker takes only buffer mutexes, one at a time.
#pragma once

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
