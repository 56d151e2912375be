// Payload files: record life (create, open, sync, clone, swap), growth by doubling windows, the
// downward write buffer and pulses. The head's window fields are checked before they are trusted.
#include "postings/Payload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/KIAlloc.h"
#include "base/KIErrors.h"
#include "base/KILog.h"
#include "common/files/fd_obj.h"
#include "postings/disk_utils.h"

// Stores records in a file whose free window lies between payloadLimit and payloadIndex and fills
// downward, each write lowering the index. payloadHeaderRestore brings the window back from a
// head, and initPayload then opens or creates the file behind it. payload_pulse_append sends
// records through the write buffer and, when the window is too small, closes the pulse with a
// header, zeroes the rest of the window and doubles the file. Buffered bytes are placed by the
// current payloadIndex, so they have to be flushed before growth changes it.
void _initPayload(PayloadData *pd, bool clear) {
    if (clear) memset(static_cast<void *>(pd), 0, sizeof(*pd));
    pd->pinned = -1;
    (void)paylock_init(&pd->lock);
    _termIDStoreInit(&pd->termIds, clear);
}

// Windows restored from a head: limit <= index <= size and base <= size, nothing below byte 4.
static bool window_sound(const PayloadData *pd) {
    // The chain keeps payloadIndex - payloadLimit from wrapping in free_space, on which the buffer
    // sizes and the growth test depend.
    return pd->payloadLimit >= kPayloadFirstRecord && pd->payloadLimit <= pd->payloadIndex &&
           pd->payloadIndex <= pd->payloadSize && pd->payloadBaseSize <= pd->payloadSize;
}

// Takes over both file references: the record keeps them on success, and a refusal releases them.
// After a failed termIDStoreInit only payloadFile is released here, because termIdFile has already
// been handed over. A payloadSize of 0 asks for a new file, which needs write access and a term id
// file.
bool initPayload(PayloadData *pd, fd_ptr *payloadFile, fd_ptr *termIdFile, bool readOnly,
                 bool fullSync, int32_t version) {
    if (!payloadFile) {
        kiLogError(LOG_CI, "NULL payload fd obj");
        fd_release(termIdFile);
        return false;
    }
    pd->fullSync = fullSync;
    auto refuse = [&]() {
        fd_release(payloadFile);
        fd_release(termIdFile);
        pd->file = nullptr;
        return false;
    };
    if (pd->payloadSize == 0) {
        if (readOnly || !termIdFile) return refuse();
        if (fullSync) (void)fd_zero_fill_on_sync(payloadFile, true);
        // Cutting to 0 first drops old content, so the extended file reads as zeros throughout.
        if (fd_truncate(payloadFile, 0) != 0 ||
            fd_truncate(payloadFile, static_cast<off_t>(kPayloadNewSize)) != 0) {
            kiLogError(LOG_CI, "ftruncate err: %d", errno);
            return refuse();
        }
        pd->payloadLimit = kPayloadFirstRecord;
        pd->payloadIndex = pd->payloadSize = pd->payloadBaseSize = kPayloadNewSize;
        pd->sizeChanged = true;
        pd->file = payloadFile;
        pd->payloadSafePoint = pd->payloadIndex;
        if (!termIDStoreInit(&pd->termIds, termIdFile, true, false, version)) {
            pd->file = nullptr;
            fd_release(payloadFile);
            return false;
        }
        return true;
    }
    if (!window_sound(pd)) {
        kiLogError(LOG_CI, "damaged payload window: limit %llu index %llu size %llu base %llu",
                   (unsigned long long)pd->payloadLimit, (unsigned long long)pd->payloadIndex,
                   (unsigned long long)pd->payloadSize, (unsigned long long)pd->payloadBaseSize);
        return refuse();
    }
    struct stat st;
    if (fd_stat(payloadFile, &st) != 0) {
        kiLogError(LOG_CI, "fstat err: %d", errno);
        return refuse();
    }
    if (static_cast<uint64_t>(st.st_size) < pd->payloadSize) {
        // Records above the file's end are lost: readers must not take zeros for records.
        kiLogError(LOG_CI, "payload file has %lld bytes, %llu recorded",
                   static_cast<long long>(st.st_size), (unsigned long long)pd->payloadSize);
        return refuse();
    }
    if (!readOnly) {
        if (fullSync) (void)fd_zero_fill_on_sync(payloadFile, true);
        // The file can be longer than recorded, since expandPayload extends it before it changes
        // the window. The excess is cut off, but a read-only open leaves it.
        if (static_cast<uint64_t>(st.st_size) != pd->payloadSize &&
            fd_truncate(payloadFile, static_cast<off_t>(pd->payloadSize)) != 0) {
            kiLogError(LOG_CI, "ftruncate err: %d", errno);
            return refuse();
        }
        pd->sizeChanged = true;
    }
    pd->file = payloadFile;
    pd->payloadSafePoint = pd->payloadIndex;
    if (termIdFile && !termIDStoreInit(&pd->termIds, termIdFile, false, readOnly, version)) {
        pd->file = nullptr;
        fd_release(payloadFile);
        return false;
    }
    return true;
}

void closePayload(PayloadData *pd) {
    // The pinned descriptor is closed through the file object, so this has to come before the
    // release.
    if (pd->pinned >= 0) fd_close(pd->file, pd->pinned);
    pd->pinned = -1;
    fd_release(pd->file);
    pd->file = nullptr;
    termIdStoreClose(&pd->termIds);
}

void freePayload(PayloadData *pd) {
    // Both used ends count, below the limit and from the index up: limit 4, index 900 and size
    // 1000 give 104 of 1000, or 10.4%.
    const double filled =
        pd->payloadSize ? 100.0 * double(pd->payloadLimit + pd->payloadSize - pd->payloadIndex) /
                              double(pd->payloadSize)
                        : 0.0;
    kiLogInfo(LOG_CI, "Payloads: %lluKB %f%%\n", (unsigned long long)(pd->payloadSize / 1024),
              filled);
    closePayload(pd);
    termIdStoreDestroy(&pd->termIds);
    (void)paylock_destroy(&pd->lock);
}

int syncPayload(PayloadData *pd) {
    if (pd->sizeChanged) {
        if (fd_sync(pd->file, pd->fullSync) != 0) return ki::errno_or(-1);
        // Cleared after success only, so a failed sync is tried again with the fullSync setting.
        pd->sizeChanged = false;
    } else if (fd_sync(pd->file, false) != 0) {
        return ki::errno_or(-1);
    }
    if (!pd->termIds.store.file) return 0;
    if (int err = storageSyncPages(&pd->termIds.store, &pd->termIds.dirty, kTermIdChunkSize))
        return err;
    return storageSync(&pd->termIds.store, false, true);
}

// The clone's lock and term id store stay zeroed and are not set up, so it must end in
// finalizePayloadData, not freePayload. pinned needs its -1 because 0 would pass for an open
// descriptor.
PayloadData *clonePayloadData(PayloadData *pd, bool open) {
    auto *clone = static_cast<PayloadData *>(calloc(1, sizeof(PayloadData)));
    if (!clone) return nullptr;
    clone->payloadLimit = payload_window_word(&pd->payloadLimit);
    clone->payloadIndex = payload_window_word(&pd->payloadIndex);
    clone->payloadSafePoint = payload_safe_point(pd);
    clone->payloadSize = payload_window_word(&pd->payloadSize);
    clone->payloadBaseSize = payload_window_word(&pd->payloadBaseSize);
    clone->fullSync = pd->fullSync;
    clone->pinned = -1;
    // An open copy shares the record's file object, pinned for the copy's life: the descriptor
    // stays on the file the record had, also when a merge puts another file in its place, and no
    // query opens the file anew. A copy opened later reopens the file by name.
    clone->file = open ? fd_retain(pd->file) : fd_dup(pd->file, false);
    if (!clone->file) {
        free(clone);
        return nullptr;
    }
    if (open) clone->pinned = fd_open(clone->file);
    return clone;
}

void finalizePayloadData(PayloadData *clone) {
    if (!clone) return;
    if (clone->pinned >= 0) fd_close(clone->file, clone->pinned);
    fd_release(clone->file);
    free(clone);
}

// The lock is not swapped and stays with its record. pinned has to go with file, since
// closePayload hands the two to fd_close together.
void PayloadDataSwapFiles(PayloadData *a, PayloadData *b) {
    std::swap(a->payloadLimit, b->payloadLimit);
    std::swap(a->payloadIndex, b->payloadIndex);
    std::swap(a->payloadSafePoint, b->payloadSafePoint);
    std::swap(a->payloadSize, b->payloadSize);
    std::swap(a->payloadBaseSize, b->payloadBaseSize);
    std::swap(a->termIds, b->termIds);
    std::swap(a->file, b->file);
    std::swap(a->pinned, b->pinned);
    std::swap(a->sizeChanged, b->sizeChanged);
    std::swap(a->fullSync, b->fullSync);
}

void payloadHeaderStore(PayloadData *pd, uint8_t *&cursor) {
    cursor += ci::writeVInt64(cursor, 0, pd->payloadLimit);
    cursor += ci::writeVInt64(cursor, 0, pd->payloadIndex);
    cursor += ci::writeVInt64(cursor, 0, pd->payloadSize);
    cursor += ci::writeVInt64(cursor, 0, pd->payloadBaseSize);
    termIdStoreHeaderStore(&pd->termIds, cursor);
}

// Reads the four numbers in the order payloadHeaderStore writes them; if one is cut off, the
// record and the cursor stay as they were. A payloadSize of 0 passes without a window check,
// because initPayload then makes a new window. The safe point is not stored and restarts at the
// index.
bool payloadHeaderRestore(PayloadData *pd, const uint8_t *&cursor, const uint8_t *end) {
    size_t off = 0;
    const size_t length = static_cast<size_t>(end - cursor);
    uint64_t v[4];
    for (uint64_t &x : v)
        if (!ci::readVInt64(cursor, &off, length, &x)) return false;
    cursor += off;
    pd->payloadLimit = v[0];
    pd->payloadIndex = v[1];
    pd->payloadSize = v[2];
    pd->payloadBaseSize = v[3];
    pd->payloadSafePoint = pd->payloadIndex;
    if (pd->payloadSize != 0 && !window_sound(pd)) return false;
    return termIdStoreHeaderRestore(&pd->termIds, cursor, end);
}

// ---- Growth ----

int expandPayload(PayloadData *pd, PayloadOutOfSpaceCallback callback, void *context) {
    const uint64_t oldSize = pd->payloadSize;
    const uint64_t newSize = 2 * oldSize;
    for (;;) {
        if (fd_truncate(pd->file, static_cast<off_t>(newSize)) == 0) break;
        const int err = ki::errno_or(-1);
        // A true result from the callback tries the same size again; false, or no callback, ends
        // with ENOSPC.
        if (err == ENOSPC && callback && callback(context)) continue;
        char path[1024];
        const char *real = fd_realpath(pd->file, path);
        kiLogError(LOG_CI, "ftruncate(%s, %lld) err: %d", real ? real : "", (long long)newSize,
                   err);
        return err;  // the record still describes the old window
    }
    // The whole old file falls below the limit and the new half becomes the window: size 8192
    // gives limit 8192, with index and size 16384. No bytes move, so offsets of stored records
    // stay valid.
    payload_set_window_word(&pd->payloadLimit, oldSize);
    payload_set_window_word(&pd->payloadIndex, newSize);
    payload_set_window_word(&pd->payloadSize, newSize);
    pd->sizeChanged = true;
    return 0;
}

int growPayloadData(PayloadData *pd, PayloadOutOfSpaceCallback callback, void *context) {
    const int fd = fd_open(pd->file);
    if (fd < 0) return ki::errno_or(-1);
    static const uint8_t kZeros[4096] = {};
    uint64_t at = pd->payloadLimit;
    int err = 0;
    // Once the file has grown, this gap lies below the limit, where the buffer no longer writes,
    // so it is left as zeros. pwrite may take less than asked, hence the advance by what it took.
    while (at < pd->payloadIndex) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(4096, pd->payloadIndex - at));
        const ssize_t put = pwrite(fd, kZeros, n, static_cast<off_t>(at));
        if (put <= 0) {
            err = put < 0 ? errno : EIO;
            kiLogError(LOG_CI, "pwrite error; %ld", (long)err);
            break;
        }
        at += static_cast<uint64_t>(put);
    }
    fd_close(pd->file, fd);
    if (err) return err;
    KI_ASSERT(at == pd->payloadIndex, "zero fill ended at %llu, index %llu", (unsigned long long)at,
              (unsigned long long)pd->payloadIndex);
    return expandPayload(pd, callback, context);
}

// ---- Write buffer ----

static inline uint64_t free_space(const PayloadData *pd) {
    return pd->payloadIndex - pd->payloadLimit;
}

// The buffer fills from windowTop down, like the file: bytes from fill to windowTop are pending,
// and equal values mean it is empty. Capping both at the free space keeps it from taking more than
// the window can hold, so 1000 free bytes give 1000 even in a larger buffer.
void PayloadWriteBufferInit(PayloadWriteBuffer *wb, uint64_t size, PayloadData *pd) {
    wb->buffer = static_cast<uint8_t *>(malloc(size));
    KI_CHECK_ALLOC(__FILE__, wb->buffer, "wb->buffer");
    wb->size = size;
    wb->err = 0;
    wb->windowTop = wb->fill = std::min(free_space(pd), size);
}

void PayloadWriteBufferWrite(PayloadWriteBuffer *wb, PayloadData *pd) {
    if (wb->fill < wb->windowTop && wb->err == 0) {
        KI_ASSERT(pd->payloadIndex >= pd->payloadLimit, "pd->payloadIndex >= pd->payloadLimit");
        const int fd = fd_open(pd->file);
        if (fd < 0) {
            wb->err = ki::errno_or(-1);
            kiLogError(LOG_CI, "open error; %ld", (long)wb->err);
        } else {
            const uint8_t *p = wb->buffer + wb->fill;
            uint64_t left = wb->windowTop - wb->fill;
            // PayloadWriteData has already lowered the index for the pending bytes, so it is where
            // they begin: windowTop 1000, fill 700 and index 5000 put 300 bytes at 5000 to 5299.
            uint64_t at = pd->payloadIndex;
            while (left) {
                const ssize_t put = pwrite(fd, p, left, static_cast<off_t>(at));
                if (put <= 0) {
                    wb->err = put < 0 ? errno : EIO;
                    kiLogError(LOG_CI, "pwrite error; %ld", (long)wb->err);
                    break;
                }
                p += put;
                at += static_cast<uint64_t>(put);
                left -= static_cast<uint64_t>(put);
            }
            fd_close(pd->file, fd);
        }
    }
    // Runs after a failure too: the pending bytes are given up, and err stays set and stops later
    // writes.
    wb->windowTop = wb->fill = std::min(free_space(pd), wb->size);
}

void PayloadWriteData(PayloadWriteBuffer *wb, PayloadData *pd, const void *bytes, uint64_t n) {
    const auto *src = static_cast<const uint8_t *>(bytes);
    if (wb->err) return;
    // An exact fit goes to the loop instead, which flushes as soon as fill reaches 0.
    if (n < wb->fill) {
        memcpy(wb->buffer + wb->fill - n, src, n);
        wb->fill -= n;
        payload_set_window_word(&pd->payloadIndex, pd->payloadIndex - n);
        return;
    }
    while (n && !wb->err) {
        if (wb->fill == 0) {
            PayloadWriteBufferWrite(wb, pd);
            if (wb->fill == 0) {  // no room left in the window: the caller grows first
                if (!wb->err) wb->err = ENOSPC;
                break;
            }
        }
        // The tail of the source goes first, so the bytes end up in source order in the file: with
        // n 10 and fill 4, bytes 6 to 9 are copied and flushed, then bytes 0 to 5 land beneath
        // them.
        const uint64_t take = std::min(n, wb->fill);
        memcpy(wb->buffer + wb->fill - take, src + n - take, take);
        wb->fill -= take;
        payload_set_window_word(&pd->payloadIndex, pd->payloadIndex - take);
        n -= take;
        if (wb->fill == 0) PayloadWriteBufferWrite(wb, pd);
    }
}

// Called after the records of a pulse, so the header lands beneath them and length counts the
// bytes that follow it. The final flush leaves the buffer empty, which growth needs.
void PayloadWritePulseHeader(PayloadWriteBuffer *wb, PayloadData *pd, uint64_t length,
                             uint32_t baseTermId) {
    if (length == 0 || wb->err) return;
    KI_ASSERT(pd->payloadIndex - pd->payloadLimit >= sizeof(PulseHeaderDisk),
              "pd->payloadIndex - pd->payloadLimit >= sizeof(PulseHeaderDisk)");
    uint8_t bytes[sizeof(PulseHeaderDisk)];
    const PulseHeaderDisk header{kPulseMagic, length, baseTermId, kPulseMagic};
    memcpy(bytes, &header, sizeof(bytes));
    PayloadWriteData(wb, pd, bytes, sizeof(bytes));
    PayloadWriteBufferWrite(wb, pd);
}

void PayloadWriteBufferDestroy(PayloadWriteBuffer *wb) {
    free(wb->buffer);
    wb->buffer = nullptr;
}

int PayloadReadPulseHeader(PayloadData *pd, uint64_t offset, PulseHeaderDisk *header) {
    // This also keeps the subtraction in the length test below from wrapping.
    if (offset < kPayloadFirstRecord || offset + sizeof(PulseHeaderDisk) > pd->payloadSize)
        return EILSEQ;
    const ssize_t got = fd_pread(pd->file, header, sizeof(*header), static_cast<off_t>(offset));
    if (got < 0) return ki::errno_or(-1);
    if (got != static_cast<ssize_t>(sizeof(*header)) || header->magic0 != kPulseMagic ||
        header->magic1 != kPulseMagic ||
        header->length > pd->payloadSize - offset - sizeof(PulseHeaderDisk)) {
        kiLogError(LOG_CI, "damaged pulse header at %llu", (unsigned long long)offset);
        return EILSEQ;
    }
    return 0;
}

// ---- Pulses ----

void payload_pulse_begin(PayloadPulse *pulse, PayloadData *pd, bool legacy,
                         PayloadOutOfSpaceCallback callback, void *context) {
    PayloadWriteBufferInit(&pulse->wb, kPayloadWriteBufferSize, pd);
    // The index only falls while the pulse is open, so start - payloadIndex is its length so far
    // and equal values mean an empty pulse.
    pulse->start = pd->payloadIndex;
    pulse->legacy = legacy;
    pulse->last = 0;
    pulse->callback = callback;
    pulse->context = context;
}

// Terms come in decreasing order, with nextTermId 0 for the last. Each record carries the distance
// to the next term: 9 followed by 5 stores 4, and 5 as the last stores 0. The header's base is the
// lowest term reached, so a reader going up from it gets 5 + 0 = 5, then 5 + 4 = 9.
int payload_pulse_append(PayloadPulse *pulse, PayloadData *pd, TermId termId, TermId nextTermId,
                         const uint8_t *record, uint64_t length, uint64_t *recordOffset) {
    if (pulse->wb.err) return pulse->wb.err;
    KI_ASSERT(nextTermId < termId, "terms in decreasing order: %u then %u", termId, nextTermId);
    uint8_t delta[ci::kVIntReserve];
    const uint32_t d = nextTermId ? termId - nextTermId : 0;
    const size_t deltaLength =
        pulse->legacy ? ci::writeVInt32(delta, 0, d) : v2_writeVInt32(delta, 0, d);
    const uint64_t total = length + deltaLength;
    // Room for a header is kept free on top of the record, so the pulse can be closed at any time.
    // One doubling may not be enough: from size 4096, a record of 10000 bytes sees windows of
    // 4096, 8192 and then 16384. Later rounds find an empty pulse and write no header.
    while (total + sizeof(PulseHeaderDisk) > free_space(pd)) {
        if (pulse->start != pd->payloadIndex)
            PayloadWritePulseHeader(&pulse->wb, pd, pulse->start - pd->payloadIndex, termId);
        if (pulse->wb.err) return pulse->wb.err;
        if (int err = growPayloadData(pd, pulse->callback, pulse->context)) {
            pulse->wb.err = err;
            return err;
        }
        // The buffer is empty here, so it can simply be fitted to the new window.
        pulse->wb.windowTop = pulse->wb.fill = std::min(free_space(pd), pulse->wb.size);
        pulse->start = pd->payloadIndex;
    }
    // Bytes land below the previous ones: the record first, then its delta beneath it.
    PayloadWriteData(&pulse->wb, pd, record, length);
    PayloadWriteData(&pulse->wb, pd, delta, deltaLength);
    // The delta was written last and lies at the index, so the record itself starts deltaLength
    // above it.
    if (pulse->wb.err) return pulse->wb.err;
    *recordOffset = pd->payloadIndex + deltaLength;
    pulse->last = nextTermId ? nextTermId : termId;
    return 0;
}

// Must be called after an error as well, since it frees the buffer. A pulse without records, or
// one with an error, gets no header, and the first error is the result.
int payload_pulse_end(PayloadPulse *pulse, PayloadData *pd) {
    if (!pulse->wb.err && pulse->start != pd->payloadIndex)
        PayloadWritePulseHeader(&pulse->wb, pd, pulse->start - pd->payloadIndex, pulse->last);
    if (!pulse->wb.err) PayloadWriteBufferWrite(&pulse->wb, pd);
    const int err = pulse->wb.err;
    PayloadWriteBufferDestroy(&pulse->wb);
    return err;
}
