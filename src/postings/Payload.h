// Payload files: append-only files of posting or position records, written downwards in windows
// that double the file ([4, 4096), [4096, 8192), ...), each flush a pulse closed at its low end by
// a 20-byte header. Only flushes, merges and compaction write, one at a time; readers use clones.
#pragma once

#include <cstddef>
#include <cstdint>

#include "postings/TermIdStore.h"
#include "postings/poslock.h"

struct fd_ptr;

struct PayloadData {
    uint64_t payloadLimit;      // low end of the current write window
    uint64_t payloadIndex;      // next bytes go just below; free = payloadIndex - payloadLimit
    uint64_t payloadSafePoint;  // payloadIndex at open and after each flush or sync
    uint64_t payloadSize;       // file size
    uint64_t payloadBaseSize;   // region below the first doubling window (4096 when new)
    TermIdStore termIds;        // absent in a reader's clone
    fd_ptr *file;
    int pinned;  // descriptor pinned by a clone, -1 for none
    bool sizeChanged;
    bool fullSync;  // zero-fill extended ranges on sync; full flush after a size change
    // Held shared by readers of the records, exclusive while records are appended (for the
    // positions payload this is the positions lock). Not a lock in a clone: readers lock the
    // record they cloned.
    positionlock_t lock;
};

constexpr uint64_t kPayloadNewSize = 4096;
constexpr uint64_t kPayloadFirstRecord = 4;  // bytes 0-3 are never written
constexpr size_t kPayloadWriteBufferSize = 65536;

// Closes a pulse at its low end; all little-endian.
struct PulseHeaderDisk {
    uint32_t magic0;      // 0xFFFFFFFF
    uint64_t length;      // body bytes above the header
    uint32_t baseTermId;  // term id of the lowest record less its delta
    uint32_t magic1;      // 0xFFFFFFFF
} __attribute__((packed));
static_assert(sizeof(PulseHeaderDisk) == 20);
constexpr uint32_t kPulseMagic = 0xFFFFFFFF;

// Out-of-space callback: true when room was freed and growth should be retried.
typedef bool (*PayloadOutOfSpaceCallback)(void *context);

void _initPayload(PayloadData *pd, bool clear);
// Binds the record (window fields restored from the head, or payloadSize 0 for a new file) to its
// files, taking both. False on refusal; the record then holds no file.
[[nodiscard]] bool initPayload(PayloadData *pd, fd_ptr *payloadFile, fd_ptr *termIdFile,
                               bool readOnly, bool fullSync, int32_t version);
void closePayload(PayloadData *pd);
void freePayload(PayloadData *pd);
// Flushes the file (a full flush after a size change when fullSync) and the table's dirty chunks;
// 0 or the first error.
[[nodiscard]] int syncPayload(PayloadData *pd);
// A reader's copy: same windows, no table; with open, the record's file object pinned at once,
// else a file object of its own opened on first use.
PayloadData *clonePayloadData(PayloadData *pd, bool open);
void finalizePayloadData(PayloadData *clone);
// The safe point is advanced under the owner index's set lock; clones read it without one, so
// every reader or writer that may meet another goes through these two.
inline uint64_t payload_safe_point(const PayloadData *pd) {
    return __atomic_load_n(&pd->payloadSafePoint, __ATOMIC_ACQUIRE);
}
// The window words (limit, index, size, base size) change while a flush or merge appends, and
// clones copy them meanwhile: the writer stores them, and a clone reads them, through these.
inline uint64_t payload_window_word(const uint64_t *word) {
    return __atomic_load_n(word, __ATOMIC_RELAXED);
}
inline void payload_set_window_word(uint64_t *word, uint64_t value) {
    __atomic_store_n(word, value, __ATOMIC_RELAXED);
}
// Moves the safe point to the record's next write position.
inline void payload_advance_safe_point(PayloadData *pd) {
    __atomic_store_n(&pd->payloadSafePoint, pd->payloadIndex, __ATOMIC_RELEASE);
}

// Exchanges everything but the locks.
void PayloadDataSwapFiles(PayloadData *a, PayloadData *b);

// Window fields in the index head: four 64-bit base-128 varints, then the table's fields.
constexpr size_t kPayloadHeaderMaxBytes = 4 * 10 + kTermIdStoreHeaderMaxBytes;
void payloadHeaderStore(PayloadData *pd, uint8_t *&cursor);
// False for damaged varints or windows that do not hold together.
[[nodiscard]] bool payloadHeaderRestore(PayloadData *pd, const uint8_t *&cursor,
                                        const uint8_t *end);

// Zero-fills the rest of the window, then doubles the file; 0 or an error, the record unchanged
// on error.
[[nodiscard]] int growPayloadData(PayloadData *pd, PayloadOutOfSpaceCallback callback,
                                  void *context);
[[nodiscard]] int expandPayload(PayloadData *pd, PayloadOutOfSpaceCallback callback, void *context);

// Mirrors the file bytes just below payloadIndex, filling downwards from windowTop.
struct PayloadWriteBuffer {
    uint8_t *buffer;
    uint64_t size;
    uint64_t windowTop;
    uint64_t fill;
    int err;  // first write error; nothing more is written once set
};
void PayloadWriteBufferInit(PayloadWriteBuffer *wb, uint64_t size, PayloadData *pd);
void PayloadWriteData(PayloadWriteBuffer *wb, PayloadData *pd, const void *bytes, uint64_t n);
void PayloadWriteBufferWrite(PayloadWriteBuffer *wb, PayloadData *pd);
void PayloadWritePulseHeader(PayloadWriteBuffer *wb, PayloadData *pd, uint64_t length,
                             uint32_t baseTermId);
void PayloadWriteBufferDestroy(PayloadWriteBuffer *wb);

// Reads and checks the pulse header at offset: 0, EILSEQ for a damaged header or a body outside
// the file, or the read's error.
[[nodiscard]] int PayloadReadPulseHeader(PayloadData *pd, uint64_t offset, PulseHeaderDisk *header);

// One pulse being appended, terms in decreasing term id: each record is preceded by its term id
// less the next (lower) term's, the lowest by 0.
struct PayloadPulse {
    PayloadWriteBuffer wb;
    uint64_t start;  // payloadIndex where the open pulse began
    bool legacy;     // term-id deltas as base-128 instead of the prefix form
    TermId last;     // term id of the lowest record written
    PayloadOutOfSpaceCallback callback;
    void *context;
};
void payload_pulse_begin(PayloadPulse *pulse, PayloadData *pd, bool legacy,
                         PayloadOutOfSpaceCallback callback, void *context);
// Appends one term's record; *recordOffset receives its offset (just past its delta). 0 or the
// error that ended the pulse.
[[nodiscard]] int payload_pulse_append(PayloadPulse *pulse, PayloadData *pd, TermId termId,
                                       TermId nextTermId, const uint8_t *record, uint64_t length,
                                       uint64_t *recordOffset);
// Closes the open pulse (when its body is not empty) and frees the buffer; 0 or the first error.
// After an error the open pulse is left without its header.
[[nodiscard]] int payload_pulse_end(PayloadPulse *pulse, PayloadData *pd);
