// File-backed arena: a small heap in a mapped file with 32-bit offsets and links (under 4 GiB),
// size classes with a per-block header size, buddy splitting and a header kept in the owner's.
// The mapping is replaced whenever the arena grows: recompute addresses after every mmalloc.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/files/ExpandMap.h"
#include "common/files/fd_obj.h"
#include "common/storage/SizeClasses.h"

// Longest header: 19 varints of at most 5 bytes.
constexpr size_t kMFHeaderMaxBytes = 19 * 5;

struct MemData {
    void *memory;                       // the whole file mapped shared; a block is memory + offset
    uint32_t baseSize;                  // per-block header bytes
    uint64_t freeRegion;                // first byte never handed out (32-bit values); starts at 8
    uint64_t size;                      // file and mapping size
    uint32_t freeLists[ki::storage::kSizeClassCount];  // a free block's first 4 bytes link on
    fd_ptr *fdPtr;                      // owned
    int32_t advice;                     // madvise value applied after every (re)map
    uint8_t noCache;
    uint32_t highestFreeClass;  // classes at or above hold nothing the splitter knows of
};
typedef MemData *MemDataRef;

// Sets the arena up over file (owned from here on: closeMF releases it, also after a failed
// set-up). With create: an empty arena of size bytes;
// without: the header's values stay, and a file shorter than their used region is refused.
[[nodiscard]] bool initMF(MemDataRef arena, uint64_t size, uint32_t baseSize, fd_ptr *file,
                          bool create, int32_t advice, bool noCache, bool readOnly);
void closeMF(MemDataRef arena);
// msync of the whole mapping, then fd_sync; 0 or errno.
[[nodiscard]] int syncMF(MemDataRef arena);
// A block of at least size bytes (header included); 0 when the arena could not grow.
[[nodiscard]] uint32_t mmalloc(uint64_t size, MemDataRef arena, ExpandNoSpaceCallback noSpace,
                               void *context);
void mfree(uint32_t offset, uint64_t size, MemDataRef arena);
void storeHeaderToBufferMF(MemDataRef arena, uint8_t *&cursor);
// Reads the header (never past end); false when unreadable or not consistent.
[[nodiscard]] bool restoreHeaderFromBufferMF(MemDataRef arena, const uint8_t *&cursor,
                                             const uint8_t *end);

// The read advisory given for the next block of a class goes through one function: tests record
// calls. NULL restores fd_read_advise.
using MFReadAdviseFunction = int (*)(fd_ptr *file, ReadAdvisory advisory);
void mf_set_read_advise_function(MFReadAdviseFunction function);
