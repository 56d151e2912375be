// Term-id tables: a mapped file of one 8-byte record per term id, the payload offset of the term's
// newest record, with a dirty bit per 128 KiB chunk for sync and shadow copies. Count and capacity
// live in the index head. Mapped accesses belong inside a guarded region of the caller.
#pragma once

#include <kestrum/KITypes.h>

#include <cstddef>
#include <cstdint>

#include "base/KICancel.h"
#include "common/storage/Storage.h"
#include "common/storage/StorageSync.h"

typedef uint32_t TermId;

constexpr uint64_t kTermIdChunkSize = 131072;
constexpr uint32_t kTermIdsPerChunkShift = 14;  // 16,384 records per dirty bit
constexpr uint64_t kTermIdStoreInitialSize = 8192;
constexpr uint64_t kTermIdStoreMapReserve = 0x40000000;
// What a cancelled content-index operation returns (callers tell it from failures by this value).
constexpr int kCICanceled = kKICanceledError;

struct TermIdStore {
    storage_t store;       // free region always termIdCount x 8
    uint32_t termIdCount;  // records in use, record 0 included
    uint32_t termIdSize;   // capacity: file size / 8
    bit_vector dirty;      // chunk i changed since the last shadow copy
};

// A reader's handle: the table's storage and optionally a window of its own.
struct TermIdStoreReader {
    storage_t *storage;
    storage_reader_t *window;  // NULL: the table's own mapping
};

void _termIDStoreInit(TermIdStore *table, bool clear);
// Creates a new table or opens the one whose count and capacity were restored from the head.
// Takes file (released by close, also on failure).
[[nodiscard]] bool termIDStoreInit(TermIdStore *table, fd_ptr *file, bool create, bool readOnly,
                                   int32_t version);
void termIdStoreClose(TermIdStore *table);
void termIdStoreDestroy(TermIdStore *table);

// Appends n zeroed records (term ids termIdCount ..); 0, or errno (-1 when none) with nothing
// changed.
[[nodiscard]] int termIdStoreAllocBulk(TermIdStore *table, uint32_t n);

// Head fields: count and capacity as 32-bit base-128 varints.
constexpr size_t kTermIdStoreHeaderMaxBytes = 10;
void termIdStoreHeaderStore(TermIdStore *table, uint8_t *&cursor);
// Reads the head fields (never past end); false for damaged values or a capacity below the count.
[[nodiscard]] bool termIdStoreHeaderRestore(TermIdStore *table, const uint8_t *&cursor,
                                            const uint8_t *end);

// Copies changed chunks (every chunk with all) to the shadow file and clears their bits; 0,
// kCICanceled when the cancel flag is 1 (or -1 for a copy with all), else the error of the failed
// step.
[[nodiscard]] int termIdStoreShadow(TermIdStore *table, fd_ptr *shadow, bool all,
                                    const KICancelFlag *cancel);

// Writers: the record of term id t (t < termIdCount) and its dirty bit. False for an id out of
// range.
[[nodiscard]] bool termIdStoreSetOffset(TermIdStore *table, TermId t, uint64_t offset);
[[nodiscard]] bool termIdStoreGetOffset(TermIdStore *table, TermId t, uint64_t *offset);

// The record of term id t through the reader; 0 with *failed set (when given) for an id whose
// record lies outside the table.
uint64_t termIdStoreReaderGetNext(TermIdStoreReader *reader, TermId t, bool *failed = nullptr);
