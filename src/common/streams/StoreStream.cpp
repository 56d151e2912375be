// Buffered streams: one pwrite per full buffer when writing, one pread per refill when reading;
// integers go straight into or out of the buffer whenever it has room for the longest encoding.
#include "common/streams/StoreStream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/KIErrors.h"
#include "base/KILog.h"
#include "common/files/fd_obj.h"
#include "common/streams/VInt.h"

namespace {

// Room the in-place integer paths ask for.
constexpr size_t kVInt32Room = 6;
// One more than the 10 bytes a form A value can take. With exactly 10 bytes free a value goes
// through the copying path instead, which yields the same bytes.
constexpr size_t kVInt64Room = 11;
constexpr size_t kV2InPlaceBytes = 10;

// Refills a reading stream's buffer from its offset; the bytes read, 0 at the end of the file or
// on a failed read (error set).
size_t refill(store_stream_t *s) {
    // The old contents are gone after this call, so callers come here only once position has
    // reached length. pread takes its offset from the stream and leaves the descriptor's own file
    // position alone.
    ssize_t n;
    do {
        n = pread(s->fd, s->buffer, s->capacity, s->offset);
    } while (n < 0 && errno == EINTR);
    // Reset before the result is looked at: after a failure position and length are both 0, so
    // nothing stale can be handed out.
    s->position = 0;
    if (n < 0) {
        if (!s->error) s->error = ki::errno_or(EIO);
        s->length = 0;
        return 0;
    }
    s->length = static_cast<uint64_t>(n);
    s->offset += n;
    return static_cast<size_t>(n);
}

// Reads one byte; false at the end of the file or on error.
bool read_byte(store_stream_t *s, uint8_t *b) { return store_stream_read_bytes(s, b, 1) == 1; }

}  // namespace

// Whatever the stream held before is overwritten without being freed, so a stream in use must be
// destroyed first. A failure at any step lands in `error`, and one block at the end undoes the
// setup.
bool store_stream_init_fd(store_stream_t *stream, int fd, off_t offset, bool forWriting) {
    *stream = store_stream_t{};
    struct stat st;
    uint64_t size = kStoreStreamBufferSize;
    if (fstat(fd, &st) != 0) {
        stream->error = ki::errno_or(EBADF);
    } else if (offset < 0) {
        stream->error = EINVAL;
    } else {
        // A 300-byte file gets a 300-byte buffer. The size is only a hint: if the file grows
        // later, refills go on reading it in pieces of that capacity.
        if (!forWriting && st.st_size >= 0 && static_cast<uint64_t>(st.st_size) < size)
            size = static_cast<uint64_t>(st.st_size);
        // One byte at least, so that an empty file still has a buffer to refill into.
        stream->buffer = static_cast<uint8_t *>(malloc(std::max<uint64_t>(size, 1)));
        if (!stream->buffer) stream->error = ENOMEM;
    }
    if (!stream->error) {
        stream->capacity = std::max<uint64_t>(size, 1);
        stream->offset = offset;
        stream->fd = fd;
        if (forWriting) {
            // For a writer, length is the fixed limit at which position triggers a flush; it
            // doesn't count bytes held.
            stream->length = size;
        } else {
            // The result isn't needed: 0 may just mean an empty file, and a failed read has set
            // `error`, which is tested next.
            refill(stream);
        }
    }
    if (stream->error) {
        kiLogError(LOG_CI, "store_stream_init err:%d", stream->error);
        free(stream->buffer);
        // Saved first, because the reset that follows clears it along with the freed buffer
        // pointer.
        const int err = stream->error;
        *stream = store_stream_t{};
        stream->error = err;
        return false;
    }
    return true;
}

bool store_stream_init(store_stream_t *stream, fd_ptr *file, bool forWriting) {
    const int fd = fd_open(file);
    if (fd < 0) {
        const int err = ki::errno_or(-1);
        *stream = store_stream_t{};
        stream->error = err;
        return false;
    }
    if (!store_stream_init_fd(stream, fd, 0, forWriting)) {
        // Uses the local fd, since the failed setup has put stream->fd back to -1.
        fd_close(file, fd);
        return false;
    }
    // Has to come after the setup, which resets the whole struct.
    stream->file = file;
    return true;
}

// Bytes still buffered are dropped, so a writer flushes first. With the buffer null, later reads
// deliver nothing and later writes are ignored, and a second call does no harm.
void store_stream_destroy(store_stream_t *stream) {
    free(stream->buffer);
    stream->buffer = nullptr;
    stream->capacity = stream->length = stream->position = 0;
}

// For writing streams only: in a reading stream position counts bytes already consumed, and they
// would be written back at the wrong offset.
int store_stream_flush(store_stream_t *stream, bool sync) {
    if (!stream->error && stream->position) {
        ssize_t n;
        do {
            n = pwrite(stream->fd, stream->buffer, stream->position, stream->offset);
        } while (n < 0 && errno == EINTR);
        if (n != static_cast<ssize_t>(stream->position)) {
            // A short write without errno still fails the stream.
            stream->error = n < 0 ? ki::errno_or(EIO) : ENOSPC;
            kiLogError(LOG_CI, "store_stream_flush write err:%d", stream->error);
        } else {
            stream->offset += n;
        }
    }
    // Emptied after a failure too. The in-place integer writers don't look at `error`, and this
    // keeps position within length for them.
    stream->position = 0;
    // Runs even when nothing was buffered, because earlier flushes may have written data that
    // isn't on disk yet.
    if (sync && !stream->error && fsync(stream->fd) != 0) {
        stream->error = ki::errno_or(EIO);
        kiLogError(LOG_CI, "store_stream_flush sync err:%d", stream->error);
    }
    return stream->error;
}

void store_stream_write_bytes(store_stream_t *stream, const void *bytes, size_t count) {
    const auto *p = static_cast<const uint8_t *>(bytes);
    while (count) {
        if (stream->error || !stream->buffer) return;
        // A full buffer is written only when more bytes arrive, so the last one waits for the
        // caller's final flush. With 10 bytes free, a write of 25 copies 10, flushes, then copies
        // 15.
        if (stream->position == stream->length) {
            if (store_stream_flush(stream, false)) return;  // the rest is abandoned
        }
        const size_t piece = std::min<size_t>(count, stream->length - stream->position);
        std::memcpy(stream->buffer + stream->position, p, piece);
        stream->position += piece;
        p += piece;
        count -= piece;
    }
}

// 300 is stored as AC 02: the low seven bits with the high bit set, then the rest.
void store_stream_write_vint(store_stream_t *stream, uint64_t value) {
    if (stream->buffer && stream->length - stream->position >= kVInt64Room) {
        stream->position = writeVInt64(stream->buffer, stream->position, value);
        return;
    }
    // Too close to the end of the buffer: the value is encoded on the stack, and write_bytes
    // splits it around a flush.
    uint8_t aside[kVInt64MaxBytes];
    store_stream_write_bytes(stream, aside, writeVInt64(aside, 0, value));
}

// 300 is stored as 81 2C: the prefix 10 and the value's top bits, then the low byte.
void store_stream_write_vint_v2(store_stream_t *stream, uint64_t value) {
    if (stream->buffer && stream->length - stream->position >= kVInt64Room) {
        stream->position = v2_writeVInt64(stream->buffer, stream->position, value);
        return;
    }
    uint8_t aside[kV2VInt64MaxBytes];
    store_stream_write_bytes(stream, aside, v2_writeVInt64(aside, 0, value));
}

void store_stream_write_vint32_v2(store_stream_t *stream, uint32_t value) {
    if (stream->buffer && stream->length - stream->position >= kVInt32Room) {
        stream->position = v2_writeVInt32(stream->buffer, stream->position, value);
        return;
    }
    uint8_t aside[kV2VInt32MaxBytes];
    store_stream_write_bytes(stream, aside, v2_writeVInt32(aside, 0, value));
}

// The 64-bit encoder serves here as well, since a 32-bit value never needs more than 5 bytes.
void store_stream_write_vint32(store_stream_t *stream, uint32_t value) {
    if (stream->buffer && stream->length - stream->position >= kVInt32Room) {
        stream->position = writeVInt64(stream->buffer, stream->position, value);
        return;
    }
    uint8_t aside[kVInt32MaxBytes];
    store_stream_write_bytes(stream, aside, writeVInt64(aside, 0, value));
}

size_t store_stream_read_bytes(store_stream_t *stream, void *destination, size_t count) {
    if (!stream->buffer) return 0;
    auto *out = static_cast<uint8_t *>(destination);
    size_t delivered = 0;
    while (count) {
        const size_t buffered = stream->length - stream->position;
        if (buffered) {
            const size_t piece = std::min(count, buffered);
            std::memcpy(out + delivered, stream->buffer + stream->position, piece);
            stream->position += piece;
            delivered += piece;
            count -= piece;
            continue;
        }
        // A failed read gives 0 even if part of the destination is already filled, so callers
        // compare the count with what they asked for.
        if (refill(stream) == 0) return stream->error ? 0 : delivered;
    }
    return delivered;
}

namespace {

// Form A of Value's width: in place when the buffer holds the longest encoding, else a byte at a
// time across refills.
template <class Value, size_t MaxBytes, size_t Room,
          Value (*Restore)(const uint8_t *&, const uint8_t *, bool *)>
Value read_form_a(store_stream_t *stream) {
    if (stream->buffer && stream->length - stream->position >= Room) {
        const uint8_t *cursor = stream->buffer + stream->position;
        bool malformed = false;
        Value value = Restore(cursor, stream->buffer + stream->length, &malformed);
        // Stored for a malformed value too, so its bytes count as consumed.
        stream->position = static_cast<uint64_t>(cursor - stream->buffer);
        if (malformed) {
            if (!stream->error) stream->error = EINVAL;
            return 0;
        }
        return value;
    }
    Value value = 0;
    for (unsigned i = 0; i < MaxBytes; ++i) {
        uint8_t b;
        if (!read_byte(stream, &b)) {
            // A value cut short by the end of the file is corrupt; a clean end yields 0.
            if (i && !stream->error) stream->error = EINVAL;
            return 0;
        }
        // Seven bits per byte, lowest first: AC 02 gives 0x2C + (2 << 7) = 300.
        value |= static_cast<Value>(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) return value;
    }
    if (!stream->error) stream->error = EINVAL;
    return 0;
}

}  // namespace

uint32_t store_stream_read_vint32(store_stream_t *stream) {
    return read_form_a<uint32_t, kVInt32MaxBytes, kVInt32Room, restoreVInt32>(stream);
}

uint64_t store_stream_read_vint(store_stream_t *stream) {
    return read_form_a<uint64_t, kVInt64MaxBytes, kVInt64Room, restoreVInt64>(stream);
}

uint32_t store_stream_read_vint32_v2(store_stream_t *stream) {
    if (stream->buffer && stream->length - stream->position >= kV2VInt32MaxBytes) {
        size_t position = stream->position;
        uint32_t value = v2_readVInt32(stream->buffer, &position, stream->length);
        stream->position = position;
        return value;
    }
    uint8_t bytes[kV2VInt32MaxBytes];
    if (!read_byte(stream, &bytes[0])) return 0;
    // In this variant F8 to FF also start a 5-byte value, whereas v2_length_from_first would
    // answer 6 to 9 for them.
    const size_t n = bytes[0] >= 0xF0 ? 5 : v2_length_from_first(bytes[0]);
    if (n > 1 && store_stream_read_bytes(stream, bytes + 1, n - 1) != n - 1) {
        if (!stream->error) stream->error = EINVAL;
        return 0;
    }
    size_t position = 0;
    return v2_readVInt32(bytes, &position, n);
}

bool store_stream_at_end(store_stream_t *stream) {
    if (stream->error || !stream->buffer) return true;
    if (stream->position < stream->length) return false;
    return refill(stream) == 0;
}

uint64_t store_stream_bytes_left(store_stream_t *stream) {
    struct stat st;
    if (!stream->buffer || fstat(stream->fd, &st) != 0 || st.st_size < 0) return 0;
    // offset is the file offset just past the buffered bytes.
    const int64_t at = stream->offset - static_cast<int64_t>(stream->length - stream->position);
    return st.st_size > at ? static_cast<uint64_t>(st.st_size - at) : 0;
}

uint64_t store_stream_read_vint_v2(store_stream_t *stream) {
    // Ten bytes cover the longest value of 9, so the in-place read can't run short.
    if (stream->buffer && stream->length - stream->position >= kV2InPlaceBytes) {
        size_t position = stream->position;
        uint64_t value = v2_readVInt64(stream->buffer, &position, stream->length);
        stream->position = position;
        return value;
    }
    uint8_t bytes[kV2VInt64MaxBytes];
    if (!read_byte(stream, &bytes[0])) return 0;
    const size_t n = v2_length_from_first(bytes[0]);
    if (n > 1 && store_stream_read_bytes(stream, bytes + 1, n - 1) != n - 1) {
        if (!stream->error) stream->error = EINVAL;
        return 0;
    }
    size_t position = 0;
    return v2_readVInt64(bytes, &position, n);
}
