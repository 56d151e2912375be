// Buffered streams: integers and bytes across the 1 MiB boundary, reads at the end of a file,
// malformed and truncated values, sticky errors, and streams over file objects.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "ScratchDir.h"
#include "common/files/fd_obj.h"
#include "common/streams/StoreStream.h"
#include "common/streams/VInt.h"

namespace {

using kitest::Bytes;

class StoreStreamTest : public ::testing::Test {
protected:
    // Each call starts from an empty file, whatever the name held before. The caller owns the
    // descriptor and closes it.
    int create(const char *name, int flags = O_RDWR) {
        return openat(dirfd_, name, flags | O_CREAT | O_TRUNC, 0600);
    }
    kitest::ScratchDir dir_;
    // Must stay below dir_: members are initialised in the order of declaration, and this one
    // reads dir_.
    const int dirfd_ = dir_.fd();
};

TEST_F(StoreStreamTest, VIntWrittenAcrossTheBufferBoundaryArrivesWhole) {
    int fd = create("f");
    store_stream_t s;
    ASSERT_TRUE(store_stream_init_fd(&s, fd, 0, true));
    // Leaves three free bytes in the buffer. 1 << 28 needs 29 bits and so five bytes of seven bits
    // each, of which three fit and two go into the next buffer.
    const Bytes filler(kStoreStreamBufferSize - 3, 0x11);
    store_stream_write_bytes(&s, filler.data(), filler.size());
    store_stream_write_vint32(&s, 1u << 28);  // 80 80 80 | 80 01
    store_stream_write_vint(&s, UINT64_MAX);
    ASSERT_EQ(store_stream_flush(&s, true), 0);
    store_stream_destroy(&s);
    // The test opened the descriptor and closes it itself, after the stream that uses it is gone.
    close(fd);

    Bytes all = dir_.read("f");
    // Five bytes for 1 << 28 and ten for UINT64_MAX.
    ASSERT_EQ(all.size(), filler.size() + 5 + 10);
    EXPECT_EQ(Bytes(all.begin() + filler.size(), all.begin() + filler.size() + 5),
              (Bytes{0x80, 0x80, 0x80, 0x80, 0x01}));

    // Read back: the value straddles the reader's refill too.
    fd = openat(dirfd_, "f", O_RDONLY);
    ASSERT_TRUE(store_stream_init_fd(&s, fd, 0, false));
    Bytes head(filler.size());
    EXPECT_EQ(store_stream_read_bytes(&s, head.data(), head.size()), head.size());
    EXPECT_EQ(store_stream_read_vint32(&s), 1u << 28);
    uint8_t rest[10];
    // Takes the ten bytes of UINT64_MAX unparsed, so that the next read starts exactly at the end
    // of the file.
    EXPECT_EQ(store_stream_read_bytes(&s, rest, sizeof rest), sizeof rest);
    // The end of the file gives 0 without an error, the same as a stored zero. A caller that must
    // tell them apart has to ask store_stream_at_end first.
    EXPECT_EQ(store_stream_read_vint32(&s), 0u);  // clean end of file
    EXPECT_EQ(s.error, 0);
    store_stream_destroy(&s);
    close(fd);
}

TEST_F(StoreStreamTest, ManyValuesRoundTripThroughBothPaths) {
    int fd = create("many");
    store_stream_t s;
    ASSERT_TRUE(store_stream_init_fd(&s, fd, 0, true));
    std::vector<uint32_t> values;
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 400000; ++i) {
        // One xorshift step. The state starts nonzero and so never becomes zero. The reading loop
        // repeats the same steps.
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        values.push_back(static_cast<uint32_t>(x >> (x & 31)));
        store_stream_write_vint32(&s, values.back());
        uint8_t b2[kV2VInt64MaxBytes];
        // The value is encoded outside the stream and copied in as plain bytes, but read back by
        // store_stream_read_vint_v2, so the stream's reader is held to the format of
        // v2_writeVInt64. Its result is the byte count, as it starts at position 0.
        store_stream_write_bytes(&s, b2, v2_writeVInt64(b2, 0, x));
    }
    ASSERT_EQ(store_stream_flush(&s, false), 0);
    store_stream_destroy(&s);
    close(fd);

    fd = openat(dirfd_, "many", O_RDONLY);
    ASSERT_TRUE(store_stream_init_fd(&s, fd, 0, false));
    // Restarting from the same state yields the same x values again, so only the 32-bit ones had
    // to be stored.
    x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < values.size(); ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        ASSERT_EQ(store_stream_read_vint32(&s), values[i]) << i;
        ASSERT_EQ(store_stream_read_vint_v2(&s), x) << i;
    }
    EXPECT_EQ(s.error, 0);
    store_stream_destroy(&s);
    close(fd);
}

TEST_F(StoreStreamTest, ReaderNearTheEndHandsOutOnlyWhatIsThere) {
    dir_.write("small", Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    int fd = openat(dirfd_, "small", O_RDONLY);
    store_stream_t s;
    // Starting at offset 7 of a 10-byte file leaves three bytes.
    ASSERT_TRUE(store_stream_init_fd(&s, fd, 7, false));
    uint8_t out[10] = {};
    // A short count is the only sign that less was there than asked for; error stays 0 here and on
    // the next read, which returns nothing.
    EXPECT_EQ(store_stream_read_bytes(&s, out, sizeof out), 3u);
    EXPECT_EQ(Bytes(out, out + 3), (Bytes{8, 9, 10}));
    EXPECT_EQ(store_stream_read_bytes(&s, out, sizeof out), 0u);
    EXPECT_EQ(s.error, 0);
    store_stream_destroy(&s);

    // An empty file gives an empty buffer and an immediate end.
    dir_.write("empty", Bytes{});
    int efd = openat(dirfd_, "empty", O_RDONLY);
    ASSERT_TRUE(store_stream_init_fd(&s, efd, 0, false));
    EXPECT_EQ(s.length, 0u);
    EXPECT_EQ(store_stream_read_vint32(&s), 0u);
    EXPECT_EQ(store_stream_read_vint_v2(&s), 0u);
    EXPECT_EQ(s.error, 0);
    store_stream_destroy(&s);
    close(fd);
    close(efd);
}

TEST_F(StoreStreamTest, SixtyFourBitAndFormBValuesRoundTripAndEndsAreSeen) {
    // Every width of both forms, written so that some values straddle the buffer's end.
    const std::vector<uint64_t> values = {
        0,        1,          127,        128,        1u << 14,  1u << 21, (1u << 28) - 1,
        1u << 28, 0xFFFFFFFF, 1ull << 35, 1ull << 56, UINT64_MAX};
    int fd = create("mixed");
    store_stream_t s;
    ASSERT_TRUE(store_stream_init_fd(&s, fd, 0, true));
    const Bytes filler(kStoreStreamBufferSize - 7, 0x11);
    store_stream_write_bytes(&s, filler.data(), filler.size());
    for (int round = 0; round < 3; ++round) {
        for (uint64_t v : values) {
            store_stream_write_vint(&s, v);
            store_stream_write_vint_v2(&s, v);
            // The cast keeps the low 32 bits, so 1 << 35 is written as 0. The reading loop casts
            // the expected value in the same way.
            store_stream_write_vint32_v2(&s, uint32_t(v));
        }
    }
    ASSERT_EQ(store_stream_flush(&s, false), 0);
    store_stream_destroy(&s);
    close(fd);

    fd = openat(dirfd_, "mixed", O_RDONLY);
    ASSERT_TRUE(store_stream_init_fd(&s, fd, 0, false));
    Bytes skipped(filler.size());
    ASSERT_EQ(store_stream_read_bytes(&s, skipped.data(), skipped.size()), skipped.size());
    for (int round = 0; round < 3; ++round) {
        for (uint64_t v : values) {
            // Asked before every group, so a reader that reported the end as soon as its buffer
            // ran out would fail here.
            EXPECT_FALSE(store_stream_at_end(&s));
            EXPECT_EQ(store_stream_read_vint(&s), v);
            EXPECT_EQ(store_stream_read_vint_v2(&s), v);
            EXPECT_EQ(store_stream_read_vint32_v2(&s), uint32_t(v));
        }
    }
    EXPECT_EQ(store_stream_bytes_left(&s), 0u);
    EXPECT_TRUE(store_stream_at_end(&s));
    EXPECT_EQ(s.error, 0);
    store_stream_destroy(&s);
    close(fd);

    // Bytes left count from the read position, whatever is buffered; cut values are malformed.
    dir_.write("cut", Bytes{0x05, 0x80, 0x80});
    fd = openat(dirfd_, "cut", O_RDONLY);
    ASSERT_TRUE(store_stream_init_fd(&s, fd, 0, false));
    EXPECT_EQ(store_stream_bytes_left(&s), 3u);
    EXPECT_EQ(store_stream_read_vint(&s), 5u);
    EXPECT_EQ(store_stream_bytes_left(&s), 2u);
    EXPECT_FALSE(store_stream_at_end(&s));
    EXPECT_EQ(store_stream_read_vint(&s), 0u);
    EXPECT_EQ(s.error, EINVAL);
    // The failed read also leaves the stream at its end, so a loop that runs until
    // store_stream_at_end stops on a cut value. It must then look at error to know that the data
    // was bad.
    EXPECT_TRUE(store_stream_at_end(&s));
    store_stream_destroy(&s);
    close(fd);
    // F0 announces four more bytes and only one follows.
    dir_.write("cut32", Bytes{0xF0, 0x01});
    fd = openat(dirfd_, "cut32", O_RDONLY);
    ASSERT_TRUE(store_stream_init_fd(&s, fd, 0, false));
    EXPECT_EQ(store_stream_read_vint32_v2(&s), 0u);
    EXPECT_EQ(s.error, EINVAL);
    store_stream_destroy(&s);
    close(fd);
}

TEST_F(StoreStreamTest, MalformedOrCutValuesSetEinval) {
    struct Case {
        const char *what;
        Bytes bytes;
        bool v2;
    };
    // A 32-bit value has at most five bytes, so a fifth byte that announces another one is
    // malformed even when more input is there. The same input is tried with and without spare
    // bytes because the reader takes different paths for them.
    const Case cases[] = {
        // In place: more than six bytes buffered.
        {"fifth byte 80, buffered", {0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0, 0}, false},
        // Byte at a time: the value ends the file.
        {"fifth byte 80, at end", {0x80, 0x80, 0x80, 0x80, 0x80}, false},
        {"cut at end", {0x80, 0x80}, false},
        {"v2 cut at end", {0xF0, 0x01, 0x02}, true},
    };
    for (const auto &c : cases) {
        dir_.write("bad", c.bytes);
        int fd = openat(dirfd_, "bad", O_RDONLY);
        store_stream_t s;
        ASSERT_TRUE(store_stream_init_fd(&s, fd, 0, false));
        uint64_t value = c.v2 ? store_stream_read_vint_v2(&s) : store_stream_read_vint32(&s);
        EXPECT_EQ(value, 0u) << c.what;
        EXPECT_EQ(s.error, EINVAL) << c.what;
        store_stream_destroy(&s);
        close(fd);
    }
}

TEST_F(StoreStreamTest, WriteErrorsAreStickyAndInitFailuresReported) {
    int fd = create("ro");
    close(fd);
    // Opened again for reading only, so that every write to it fails with EBADF.
    fd = openat(dirfd_, "ro", O_RDONLY);
    store_stream_t s;
    // Succeeds although the descriptor cannot be written: the bytes are only buffered, and the
    // error first appears at the flush.
    ASSERT_TRUE(store_stream_init_fd(&s, fd, 0, true));
    store_stream_write_vint32(&s, 5);
    EXPECT_EQ(store_stream_flush(&s, false), EBADF);
    store_stream_write_vint32(&s, 6);
    // The second flush reports the first error again, and the position of 0 shows that the value
    // written after the error was not kept in the buffer.
    EXPECT_EQ(store_stream_flush(&s, true), EBADF);
    EXPECT_EQ(s.position, 0u);
    store_stream_destroy(&s);
    close(fd);

    // A failed start leaves no buffer and no descriptor in the stream, so there is nothing to
    // destroy, but error still says why.
    EXPECT_FALSE(store_stream_init_fd(&s, 987654, 0, true));
    EXPECT_EQ(s.error, EBADF);
    EXPECT_EQ(s.buffer, nullptr);
    EXPECT_EQ(s.fd, -1);
}

TEST_F(StoreStreamTest, StreamOverAFileObject) {
    fd_ptr *file = fd_create(dirfd_, "obj", O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_NE(file, nullptr);
    store_stream_t s;
    ASSERT_TRUE(store_stream_init(&s, file, true));
    EXPECT_EQ(s.file, file);
    // The products run from 0 to 7911081 and take one to four bytes: 7919 needs two, 3 * 7919 =
    // 23757 needs three.
    for (uint32_t v = 0; v < 1000; ++v) store_stream_write_vint32(&s, v * 7919);
    ASSERT_EQ(store_stream_flush(&s, true), 0);
    // The descriptor came from the file object and goes back to it. This happens before the stream
    // is destroyed, because the number is read from the stream.
    fd_close(file, s.fd);
    store_stream_destroy(&s);

    // The same file object serves a second stream, which reads from the start of the file again.
    ASSERT_TRUE(store_stream_init(&s, file, false));
    for (uint32_t v = 0; v < 1000; ++v) ASSERT_EQ(store_stream_read_vint32(&s), v * 7919);
    EXPECT_EQ(s.error, 0);
    fd_close(file, s.fd);
    store_stream_destroy(&s);
    // Drops the reference that fd_create returned, once no stream uses the object.
    fd_release(file);
}

}  // namespace

namespace {

TEST_F(StoreStreamTest, RandomBytesReadToTheEndWithoutOverrun) {
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (int round = 0; round < 40; ++round) {
        // Sizes run from 0 to 4999 and start offsets below from 0 to 5999, so empty files and
        // starts past the end both occur.
        Bytes bytes(next() % 5000);
        // Odd rounds set the top bit of every byte, so that each one announces a further byte in
        // the first form and a long value in the second.
        for (auto &b : bytes) b = static_cast<uint8_t>(next() >> 24 | (round % 2 ? 0x80 : 0));
        dir_.write("noise", bytes);
        int fd = openat(dirfd_, "noise", O_RDONLY);
        store_stream_t s;
        ASSERT_TRUE(store_stream_init_fd(&s, fd, next() % 6000, false));
        for (int i = 0; i < 20000 && s.error == 0; ++i) {
            // File position of the next unread byte: offset is where the buffered part ends,
            // length is how much is buffered and position how much of that is used. With offset
            // 100, length 40 and position 10 it is 70.
            const uint64_t before = s.offset - s.length + s.position;
            switch (next() % 3) {
                case 0:
                    (void)store_stream_read_vint32(&s);
                    break;
                case 1:
                    (void)store_stream_read_vint_v2(&s);
                    break;
                default: {
                    uint8_t out[37];
                    (void)store_stream_read_bytes(&s, out, next() % sizeof out);
                }
            }
            // The invariant under test: no read may move past the bytes that are buffered.
            ASSERT_LE(s.position, s.length);
            // Stops once a read made no progress and the buffer is used up. Both are needed, as a
            // request for 0 bytes in the middle of a buffer makes no progress either.
            if (s.offset - s.length + s.position == before && s.length == s.position) break;
        }
        store_stream_destroy(&s);
        close(fd);
    }
}

}  // namespace
