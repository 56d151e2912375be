// store_stream_t: a buffered sequential reader or writer over a descriptor with a 1 MiB buffer,
// a running file offset and a sticky error. Nothing reports failure by itself except init and
// flush: writers flush at the end and check the result, readers check `error` after reading.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct fd_ptr;

constexpr size_t kStoreStreamBufferSize = 1048576;

struct store_stream_t {
    int32_t fd = -1;    // raw descriptor, -1 until set up
    int32_t error = 0;  // 0, or the first error met; once set, flushes write nothing
    // Writing: file offset at which the buffer will be written. Reading: file offset just past
    // the bytes read into the buffer.
    int64_t offset = 0;
    uint64_t length = 0;        // writing: capacity; reading: bytes in the buffer
    uint64_t position = 0;      // writing: bytes buffered; reading: next byte to hand out
    uint8_t *buffer = nullptr;  // owned
    uint64_t capacity = 0;      // bytes allocated for buffer
    fd_ptr *file = nullptr;     // remembered by store_stream_init, not owned
};

// Sets the stream up over fd at offset. For reading, the buffer (1 MiB, or the file's size when
// smaller) is filled at once. False with `error` set (and "store_stream_init err:%d" logged) on
// failure; the buffer is freed then.
[[nodiscard]] bool store_stream_init_fd(store_stream_t *stream, int fd, off_t offset,
                                        bool forWriting);
// Pins the file object and sets the stream up at offset 0; the pin stays until the owner unpins
// (fd_close(file, stream->fd)). On failure the pin is dropped.
[[nodiscard]] bool store_stream_init(store_stream_t *stream, fd_ptr *file, bool forWriting);
// Frees the buffer only; the descriptor and any pin stay.
void store_stream_destroy(store_stream_t *stream);
// Writes the buffered bytes (unless an error is set), empties the buffer and, with sync, flushes
// the file to disk. Returns the sticky error.
[[nodiscard]] int store_stream_flush(store_stream_t *stream, bool sync);

void store_stream_write_bytes(store_stream_t *stream, const void *bytes, size_t count);
void store_stream_write_vint32(store_stream_t *stream, uint32_t value);     // form A
void store_stream_write_vint(store_stream_t *stream, uint64_t value);       // form A, 64-bit
void store_stream_write_vint_v2(store_stream_t *stream, uint64_t value);    // form B, 64-bit
void store_stream_write_vint32_v2(store_stream_t *stream, uint32_t value);  // form B, 32-bit

// The bytes delivered: fewer at the end of the file, 0 when a read fails (error set).
size_t store_stream_read_bytes(store_stream_t *stream, void *destination, size_t count);
// Form A, 32-bit; 0 at the end of the file; a malformed fifth byte sets EINVAL and yields 0.
uint32_t store_stream_read_vint32(store_stream_t *stream);
// Form A, 64-bit; 0 at the end of the file; a value cut short sets EINVAL and yields 0.
uint64_t store_stream_read_vint(store_stream_t *stream);
// Form B, 64-bit variant; a short read yields 0.
uint64_t store_stream_read_vint_v2(store_stream_t *stream);
// Form B, 32-bit variant; a short read sets EINVAL and yields 0.
uint32_t store_stream_read_vint32_v2(store_stream_t *stream);

// Readers that must tell a clean end from a value of 0 ask first. True when no byte is left to
// read (refilling the buffer when it is used up) or an error is set.
[[nodiscard]] bool store_stream_at_end(store_stream_t *stream);
// Bytes from the read position to the end of the file (0 when the file cannot be stated): a bound
// for counts read from the stream before anything is allocated for them.
[[nodiscard]] uint64_t store_stream_bytes_left(store_stream_t *stream);
