// Term-id tables over storage maps: creation and opening, bulk growth, head fields, incremental
// shadow copies of dirty 128 KiB chunks, and reads for query threads.
#include "postings/TermIdStore.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/KIAlloc.h"
#include "base/KIErrors.h"
#include "base/KILog.h"
#include "common/files/fd_obj.h"
#include "postings/disk_utils.h"

// Keeps one 8-byte payload offset per term id, at id * 8 in a mapped storage file. A new table
// takes its count and capacity from the fresh storage, while an existing one needs
// termIdStoreHeaderRestore before termIDStoreInit. Growth and offset writes mark the chunk they
// touch as dirty; termIdStoreShadow copies such chunks with plain file reads and writes and then
// clears their bits. Count and free region have to move together, which assertions check on
// opening, growth and saving of the head.
void _termIDStoreInit(TermIdStore *table, bool clear) {
    if (clear) memset(static_cast<void *>(table), 0, sizeof(*table));
    _storageInit(&table->store, clear);
}

bool termIDStoreInit(TermIdStore *table, fd_ptr *file, bool create, bool readOnly,
                     int32_t version) {
    if (create) {
        _storageInit(&table->store, true);
        if (!storageInit(&table->store, kTermIdStoreInitialSize, 0, 8, kTermIdStoreMapReserve, file,
                         true, 0, readOnly, false, version)) {
            storageClose(&table->store);
            return false;
        }
        // Both fields count records, not bytes: a store of 8192 bytes has a capacity of 1024.
        table->termIdSize = static_cast<uint32_t>(table->store._size / 8);
        table->termIdCount = static_cast<uint32_t>(table->store._freeRegion / 8);
    } else {
        if (table->termIdCount == 0 || table->termIdSize < table->termIdCount) {
            kiLogError(LOG_CI, "term-id table count %u, capacity %u", table->termIdCount,
                       table->termIdSize);
            // storageInit has not been given the file yet, so it is released by hand here; the
            // later failure leaves that to storageClose.
            fd_release(file);
            return false;
        }
        // The open call passes no initial size, so the free region and size are derived from the
        // restored head fields before it.
        table->store._freeRegion = uint64_t(table->termIdCount) * 8;
        table->store._size = uint64_t(table->termIdSize) * 8;
        if (!storageInit(&table->store, 0, 0, 0, kTermIdStoreMapReserve, file, false, 0, readOnly,
                         false, version)) {
            storageClose(&table->store);
            return false;
        }
    }
    KI_ASSERT(table->termIdCount && table->termIdSize >= table->termIdCount,
              "tid:%d, ct:%d, fr:%llx", table->termIdSize, table->termIdCount,
              (unsigned long long)table->store._freeRegion);
    return true;
}

void termIdStoreClose(TermIdStore *table) {
    // Does nothing for a table that holds neither a file nor a mapping, such as one that was only
    // cleared.
    if (table->store.file || table->store._window1.memory) storageClose(&table->store);
}

void termIdStoreDestroy(TermIdStore *table) {
    termIdStoreClose(table);
    bit_vector_free(&table->dirty);
}

static inline void mark_dirty(TermIdStore *table, TermId t) {
    // Term id 20000 lies in chunk 20000 >> 14 = 1.
    bit_vector_set(&table->dirty, int64_t(t >> kTermIdsPerChunkShift));
}

int termIdStoreAllocBulk(TermIdStore *table, uint32_t n) {
    if (n == 0) return 0;
    // A count that wraps comes from a wrapped difference: refused before the table grows.
    if (uint64_t(table->termIdCount) + n > UINT32_MAX) return EOVERFLOW;
    // Remembered so that a failure halfway through gives back the records already taken;
    // termIdCount is not touched until everything has succeeded.
    const uint64_t freeRegion = table->store._freeRegion;
    for (uint32_t i = 0; i < n; ++i) {
        // Offset 0 belongs to record 0, which exists from creation, so 0 can stand for failure
        // here.
        if (storageAllocOffsetFromEnd(&table->store, 8) == 0) {
            const int err = ki::errno_or(-1);
            table->store._freeRegion = freeRegion;
            return err;
        }
    }
    KI_ASSERT(table->store._freeRegion == (uint64_t(table->termIdCount) + n) * 8,
              "tid:%d, ct:%d, fr:%llx", table->termIdCount, n,
              (unsigned long long)table->store._freeRegion);
    // The file may hold bytes of an interrupted earlier growth: new records start at 0.
    auto *records = static_cast<uint64_t *>(
        storageResolvePtr(&table->store, uint64_t(table->termIdCount) * 8, uint64_t(n) * 8));
    if (!records) {
        table->store._freeRegion = freeRegion;
        return ki::errno_or(-1);
    }
    // Zeroed before the new count is published below, so a thread that sees the count does not
    // find leftover bytes in the records.
    memset(records, 0, size_t(n) * 8);
    for (uint64_t t = table->termIdCount; t < uint64_t(table->termIdCount) + n;
         t += 1u << kTermIdsPerChunkShift)
        mark_dirty(table, TermId(t));
    // The stride can step over the last chunk. With a count of 16000 and n = 1000 the loop marks
    // chunk 0 and stops at 32384, while the last record, 16999, lies in chunk 1.
    mark_dirty(table, table->termIdCount + n - 1);
    // Read without a lock by bulk resolutions of queries.
    __atomic_store_n(&table->termIdCount, table->termIdCount + n, __ATOMIC_RELEASE);
    return 0;
}

void termIdStoreHeaderStore(TermIdStore *table, uint8_t *&cursor) {
    KI_ASSERT(table->store._freeRegion == uint64_t(table->termIdCount) * 8, "fr:%llx ct:%u",
              (unsigned long long)table->store._freeRegion, table->termIdCount);
    // Growth leaves termIdSize alone, so the capacity is brought up to date from the store before
    // it is written.
    table->termIdSize = static_cast<uint32_t>(table->store._size / 8);
    KI_ASSERT(table->termIdSize >= table->termIdCount, "tid:%d, ct:%d", table->termIdSize,
              table->termIdCount);
    cursor += ci::writeVInt32(cursor, 0, table->termIdCount);
    cursor += ci::writeVInt32(cursor, 0, table->termIdSize);
}

bool termIdStoreHeaderRestore(TermIdStore *table, const uint8_t *&cursor, const uint8_t *end) {
    size_t off = 0;
    const size_t length = static_cast<size_t>(end - cursor);
    uint32_t count, size;
    if (!ci::readVInt32(cursor, &off, length, &count) ||
        !ci::readVInt32(cursor, &off, length, &size))
        return false;
    // The cursor moves only when both varints were read, but it has moved, and the table is filled
    // in, even if the check of the values below fails.
    cursor += off;
    table->termIdCount = count;
    table->termIdSize = size;
    table->store._freeRegion = uint64_t(count) * 8;
    table->store._size = uint64_t(size) * 8;
    return size >= count && count > 0;
}

bool termIdStoreSetOffset(TermIdStore *table, TermId t, uint64_t offset) {
    // Record 0 exists but cannot be written here, although termIdStoreGetOffset does read it.
    if (t == 0 || t >= table->termIdCount) return false;
    auto *record = static_cast<uint64_t *>(storageResolvePtr(&table->store, uint64_t(t) * 8, 8));
    if (!record) return false;
    *record = offset;
    mark_dirty(table, t);
    return true;
}

bool termIdStoreGetOffset(TermIdStore *table, TermId t, uint64_t *offset) {
    if (t >= table->termIdCount) return false;
    auto *record = static_cast<uint64_t *>(storageResolvePtr(&table->store, uint64_t(t) * 8, 8));
    if (!record) return false;
    *offset = *record;
    return true;
}

uint64_t termIdStoreReaderGetNext(TermIdStoreReader *reader, TermId t, bool *failed) {
    const uint64_t at = uint64_t(t) * 8;
    const void *record = nullptr;
    // With a window the bounds are left to storage_reader_ptr; without one the record must end
    // inside the free region.
    if (reader->window) {
        record = storage_reader_ptr(reader->window, at, 8);
    } else if (at + 8 <= reader->storage->_freeRegion) {
        record = storageResolvePtr(reader->storage, at, 8);
    }
    if (!record) {
        kiLogError(LOG_CI, "failed to read offset for term %d", (int)t);
        // A zeroed record also reads as 0, so only this flag tells a failure from an empty term.
        // It is never reset here: the caller clears it beforehand.
        if (failed) *failed = true;
        return 0;
    }
    uint64_t value;
    memcpy(&value, record, 8);
    return value;
}

static inline bool cancelled(const KICancelFlag *cancel, bool all) {
    // A flag of 1 stops both kinds of copy, -1 only a full one, so an incremental copy goes on
    // under -1.
    const int32_t word = ki_cancel_value(cancel);
    return word == 1 || (word == -1 && all);
}

int termIdStoreShadow(TermIdStore *table, fd_ptr *shadow, bool all, const KICancelFlag *cancel) {
    auto *buffer = static_cast<uint8_t *>(malloc(kTermIdChunkSize));
    KI_CHECK_ALLOC(__FILE__, buffer, "readBuffer");
    const int in = fd_open(table->store.file);
    if (in < 0) {
        const int err = ki::errno_or(-1);
        free(buffer);
        return err;
    }
    const int out = fd_open(shadow);
    if (out < 0) {
        const int err = ki::errno_or(-1);
        fd_close(table->store.file, in);
        free(buffer);
        return err;
    }
    int result = 0;
    const uint64_t length = uint64_t(table->termIdCount) * 8;
    // Rounded up for a partial last chunk: 20000 records are 160000 bytes, hence 2 chunks, the
    // second copying 28928 bytes.
    const uint64_t chunks = (length + kTermIdChunkSize - 1) / kTermIdChunkSize;
    for (uint64_t i = 0; i < chunks; ++i) {
        if (!all && !bit_vector_get(&table->dirty, int64_t(i))) continue;
        if (cancelled(cancel, all)) {
            result = kCICanceled;
            break;
        }
        const uint64_t offset = i * kTermIdChunkSize;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kTermIdChunkSize, length - offset));
        const ssize_t got = pread(in, buffer, n, static_cast<off_t>(offset));
        // A short read counts as an error, since the length comes from the record count and the
        // file should hold that much. errno means nothing in that case, so EIO is reported.
        if (got != static_cast<ssize_t>(n)) {
            result = got < 0 ? errno : EIO;
            kiLogError(LOG_CI, "pread err: %d", result);
            break;
        }
        // Asked again after the read, so that a cancel arriving meanwhile prevents the write.
        if (cancelled(cancel, all)) {
            result = kCICanceled;
            break;
        }
        const ssize_t put = pwrite(out, buffer, n, static_cast<off_t>(offset));
        if (put != static_cast<ssize_t>(n)) {
            result = put < 0 ? errno : EIO;
            kiLogError(LOG_CI, "pwrite err: %d", result);
            break;
        }
        // The bit is cleared only once the whole chunk is written, so a failed or cancelled copy
        // leaves the rest dirty for the next call. A copy with all can reach chunks beyond the bit
        // vector, hence the bound.
        if (int64_t(i) < table->dirty.count)
            TSBitVectorSetBitAtIndex(table->dirty.bits, static_cast<TSIndex>(i), 0);
    }
    fd_close(shadow, out);
    fd_close(table->store.file, in);
    free(buffer);
    return result;
}
