// Serialised index stream: directories round-trip, malformed streams and unsafe names are refused
// before anything is written, and corrupt streams never crash.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ScratchDir.h"
#include "common/streams/SerializedIndex.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Counts the calls of host_open in both directions. SetUp sets it back to zero, so a total covers
// one test only, and within a test it keeps adding up from serialising to restoring.
int gHostOpens = 0;
int host_open(const char *path, int flags, int mode) {
    ++gHostOpens;
    return open(path, flags, mode);
}
// The same table goes to ki_serialize and ki_deserialize, so the source files opened by one and
// the target files opened by the other all pass through the counter.
const KIFileOps kHostOps = {host_open, nullptr, nullptr};

// The same size and seed give the same bytes, so a test compares against a second call instead of
// keeping the data. The first 4096 bytes are i % 7 and the next 4096 are noise, and so on in turn.
// A pattern of 4096 bytes or fewer therefore holds no noise and does not depend on the seed.
Bytes pattern(size_t size, uint32_t seed) {
    Bytes out(size);
    for (size_t i = 0; i < size; ++i) {
        // Advanced for every index, also where the noise is not used, so byte i depends only on i
        // and the seed and a shorter pattern is a prefix of a longer one. The unsigned product
        // wraps, which is well defined.
        seed = seed * 1103515245u + 12345u;
        // Half compressible, half noise.
        out[i] = (i / 4096) % 2 ? static_cast<uint8_t>(seed >> 16) : static_cast<uint8_t>(i % 7);
    }
    return out;
}

// Appends the value in the machine's own byte order. The layout test reads its length fields back
// with memcpy, in that same order.
void put_u32(Bytes &b, uint32_t v) {
    const auto *p = reinterpret_cast<const uint8_t *>(&v);
    b.insert(b.end(), p, p + 4);
}

// The target is dst/inner rather than dst, so that a name which climbs one level would land in
// dst, where a test can see it by counting entries.
class SerializedIndexTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = dir_.path();
        fs::create_directories(root_ / "src");
        fs::create_directories(root_ / "dst" / "inner");
        // A directory descriptor stays bound to the directory it opened, not to the path. A test
        // that removes and recreates dst/inner must close dstfd_ and open it again, or it would
        // restore into the deleted directory.
        srcfd_ = open((root_ / "src").c_str(), O_RDONLY | O_DIRECTORY);
        dstfd_ = open((root_ / "dst" / "inner").c_str(), O_RDONLY | O_DIRECTORY);
        gHostOpens = 0;
    }
    void TearDown() override {
        close(srcfd_);
        close(dstfd_);
    }
    // Serialises names from src into a stream file and returns its bytes.
    int serialize(const std::vector<const char *> &names, Bytes *stream) {
        const fs::path out = root_ / "stream";
        // O_TRUNC lets one test serialise several times without bytes of an earlier, longer stream
        // staying behind the new one.
        int fd = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        // The result is held back until the file has been closed and read, so the caller gets
        // whatever was written even when the call fails.
        int err = ki_serialize(srcfd_, names.data(), names.size(), fd, kHostOps);
        close(fd);
        *stream = dir_.read("stream");
        return err;
    }
    // Goes through a real file, opened again for reading so that it starts at offset 0. The result
    // of ki_deserialize is passed on untouched: 0, an errno value, a zlib code or -1.
    int deserialize(const Bytes &stream) {
        const fs::path in = root_ / "input";
        dir_.write("input", stream);
        int fd = open(in.c_str(), O_RDONLY);
        int err = ki_deserialize(fd, dstfd_, kHostOps);
        close(fd);
        return err;
    }
    // The empty braces are a default iterator, which marks the end. Subdirectories and symbolic
    // links count as one entry each, and nothing below them is counted.
    size_t entries(const fs::path &dir) {
        return static_cast<size_t>(std::distance(fs::directory_iterator(dir), {}));
    }
    kitest::ScratchDir dir_;
    fs::path root_;
    int srcfd_ = -1, dstfd_ = -1;
};

TEST_F(SerializedIndexTest, DirectoryRoundTrips) {
    // The sizes choose the block counts: with blocks of 262144 bytes, 600000 bytes take three,
    // kSerialBlockSize + 1 takes two, 4096 takes one and the empty file none.
    const std::vector<std::pair<const char *, Bytes>> files = {
        {"store.db", pattern(600000, 1)},
        {"empty", {}},
        {"two-blocks", pattern(kSerialBlockSize + 1, 2)},
        {"tmp.kestrum.state", pattern(4096, 3)},
    };
    std::vector<const char *> names;
    for (const auto &[name, bytes] : files) {
        dir_.write(std::string("src/") + name, bytes);
        names.push_back(name);
    }
    Bytes stream;
    ASSERT_EQ(serialize(names, &stream), 0);
    // One host open for each source file. The counter is not reset, so four more opens for the
    // restored files bring it to eight below.
    EXPECT_EQ(gHostOpens, 4);
    ASSERT_EQ(deserialize(stream), 0);
    EXPECT_EQ(gHostOpens, 8);
    for (const auto &[name, bytes] : files)
        EXPECT_EQ(dir_.read(std::string("dst/inner/") + name), bytes) << name;
    // The equal count shows that the restore leaves no helper file beside the four.
    EXPECT_EQ(entries(root_ / "dst" / "inner"), files.size());
}

TEST_F(SerializedIndexTest, FrameworkStringNamesAreConvertedOrRefused) {
    dir_.write("src/indexState", pattern(28, 4));
    dir_.write("src/caf\xc3\xa9", pattern(100, 5));
    TSStringRef a =
        TSStringCreateWithCString(kTSAllocatorDefault, "indexState", kTSStringEncodingUTF8);
    TSStringRef b =
        TSStringCreateWithCString(kTSAllocatorDefault, "caf\xc3\xa9", kTSStringEncodingUTF8);
    int32_t seven = 7;
    TSNumberRef number = TSNumberCreate(kTSAllocatorDefault, kTSNumberSInt32Type, &seven);
    const void *good[] = {a, b};
    // The valid string comes first and the number second. A serialiser that checked names while
    // writing would already have put out the header and the first entry, which the size check
    // below would catch.
    const void *bad[] = {a, number};
    TSArrayRef goodNames = TSArrayCreate(kTSAllocatorDefault, good, 2, &kTSTypeArrayCallBacks);
    TSArrayRef badNames = TSArrayCreate(kTSAllocatorDefault, bad, 2, &kTSTypeArrayCallBacks);

    const fs::path out = root_ / "stream";
    int fd = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(ki_serialize(srcfd_, badNames, fd, kHostOps), EINVAL);
    EXPECT_EQ(fs::file_size(out), 0u);
    // The refused call wrote nothing, so the descriptor still stands at offset 0 and can be used
    // again without truncating or seeking.
    EXPECT_EQ(ki_serialize(srcfd_, goodNames, fd, kHostOps), 0);
    close(fd);
    ASSERT_EQ(deserialize(dir_.read("stream")), 0);
    EXPECT_EQ(dir_.read("dst/inner/caf\xc3\xa9"), pattern(100, 5));
    EXPECT_EQ(dir_.read("dst/inner/indexState"), pattern(28, 4));
    for (TSTypeRef o :
         {TSTypeRef(a), TSTypeRef(b), TSTypeRef(number), TSTypeRef(goodNames), TSTypeRef(badNames)})
        TSRelease(o);
}

TEST_F(SerializedIndexTest, LayoutOfEmptyListEmptyFileAndSecondBlock) {
    Bytes stream;
    ASSERT_EQ(serialize({}, &stream), 0);
    Bytes expected;
    // An empty list is 16 bytes: signature, version, an entry count of 0, and the signature again
    // as the end mark.
    for (uint32_t v : {kSerialSignature, kSerialVersion, 0u, kSerialSignature})
        put_u32(expected, v);
    EXPECT_EQ(stream, expected);
    EXPECT_EQ(deserialize(stream), 0);
    EXPECT_EQ(entries(root_ / "dst" / "inner"), 0u);

    dir_.write("src/e", Bytes{});
    ASSERT_EQ(serialize({"e"}, &stream), 0);
    expected.clear();
    // After the count come the name's length and its bytes, without a terminator. An empty file
    // has no blocks, so the zero length that closes its block list follows the name directly.
    for (uint32_t v : {kSerialSignature, kSerialVersion, 1u, 1u}) put_u32(expected, v);
    expected.push_back('e');
    put_u32(expected, 0);
    put_u32(expected, kSerialSignature);
    EXPECT_EQ(stream, expected);

    // 262145 bytes: a full block, then a block holding one byte.
    dir_.write("src/f", pattern(kSerialBlockSize + 1, 9));
    ASSERT_EQ(serialize({"f"}, &stream), 0);
    // Offset 17 is the first block's length field: 12 bytes of header, 4 of name length and 1 for
    // the name "f".
    size_t at = 12 + 4 + 1;
    uint32_t first, second;
    std::memcpy(&first, &stream[at], 4);
    // Steps over the length field and the compressed bytes it counts, which lands on the second
    // block's length.
    at += 4 + first;
    std::memcpy(&second, &stream[at], 4);
    // Larger than the one byte expected, so a second block with a few bytes too many shows up in
    // oneLength; one with more than 16 makes uncompress fail.
    uint8_t one[16];
    uLongf oneLength = sizeof one;
    ASSERT_EQ(uncompress(one, &oneLength, &stream[at + 4], second), Z_OK);
    EXPECT_EQ(oneLength, 1u);
    uint32_t tail[2];
    std::memcpy(tail, &stream[at + 4 + second], 8);
    EXPECT_EQ(tail[0], 0u);
    EXPECT_EQ(tail[1], kSerialSignature);
}

// A stream header and one entry named name with one block of the given length field.
Bytes crafted(uint32_t version, const std::string &name, uint32_t blockLength) {
    // The end signature is left out. With blockLength 0 the entry is complete and a caller appends
    // the signature for a valid stream; with any other length the caller must add the block bytes
    // or get a stream that is cut there.
    Bytes b;
    put_u32(b, kSerialSignature);
    put_u32(b, version);
    put_u32(b, 1);
    put_u32(b, static_cast<uint32_t>(name.size()));
    b.insert(b.end(), name.begin(), name.end());
    put_u32(b, blockLength);
    return b;
}

TEST_F(SerializedIndexTest, MalformedStreamsAreRefused) {
    struct Case {
        const char *what;
        Bytes stream;
        int error;
        // Tells when the refusal came: 0 means before the target file was created, 1 means the
        // file already existed when the error showed.
        size_t filesAfter;
    };
    Bytes badSignature = crafted(1, "a", 0);
    badSignature[0] ^= 1;
    Bytes badEnd = crafted(1, "a", 0);
    put_u32(badEnd, 0x12345678);
    Bytes longName = crafted(1, std::string(257, 'n'), 0);
    // Three kinds of result appear here: -1 for a stream that ends too soon, EINVAL for a field
    // that breaks the format, and zlib's own code for a block that does not decompress.
    const Case cases[] = {
        {"empty input", {}, -1, 0},
        {"bad signature", badSignature, EINVAL, 0},
        {"version 2", crafted(2, "a", 0), EINVAL, 0},
        {"name of 257 bytes", longName, EINVAL, 0},
        // Refused before the block is read: the stream ends right after the length.
        {"block of 286721", crafted(1, "big", kSerialCompressedSize + 1), EINVAL, 1},
        {"block not zlib",
         [] {
             // The four bytes promised by the length are all present, so the block is read in full
             // and only decompression can fail.
             Bytes b = crafted(1, "z", 4);
             put_u32(b, 0xdeadbeef);
             return b;
         }(),
         Z_DATA_ERROR, 1},
        {"cut in a block", crafted(1, "cut", 100), -1, 1},
        {"bad end signature", badEnd, EINVAL, 1},
    };
    for (const auto &c : cases) {
        // Each case needs an empty target, or the file left by the previous one would be counted
        // again.
        fs::remove_all(root_ / "dst" / "inner");
        fs::create_directories(root_ / "dst" / "inner");
        close(dstfd_);
        dstfd_ = open((root_ / "dst" / "inner").c_str(), O_RDONLY | O_DIRECTORY);
        EXPECT_EQ(deserialize(c.stream), c.error) << c.what;
        EXPECT_EQ(entries(root_ / "dst" / "inner"), c.filesAfter) << c.what;
    }
}

TEST_F(SerializedIndexTest, NamesMustBeOneComponentInsideTheDirectory) {
    // The last name is built with an explicit length, as a plain literal would stop at the zero
    // byte and become the harmless "x".
    const std::string bad[] = {"", ".", "..", "../x", "a/b", "/tmp/x", std::string("x\0y", 3)};
    for (const auto &name : bad) {
        Bytes stream = crafted(1, name, 0);
        // With the end signature the stream is complete, so the name is the only reason left to
        // refuse it.
        put_u32(stream, kSerialSignature);
        EXPECT_EQ(deserialize(stream), EINVAL) << name;
    }
    EXPECT_FALSE(fs::exists(root_ / "dst" / "x"));
    EXPECT_EQ(entries(root_ / "dst" / "inner"), 0u);
    EXPECT_EQ(entries(root_ / "dst"), 1u);

    Bytes stream;
    // The file really exists one level above src, so EINVAL comes from the name check and not from
    // a failed lookup.
    dir_.write("secret", Bytes{1, 2, 3});
    EXPECT_EQ(serialize({"../secret"}, &stream), EINVAL);
    EXPECT_EQ(serialize({"."}, &stream), EINVAL);

    // A planted symbolic link, a second name of a file elsewhere or a directory is never written
    // through; the file it names keeps its bytes.
    fs::create_symlink(root_ / "secret", root_ / "dst" / "inner" / "link");
    fs::create_symlink(root_ / "nowhere", root_ / "dst" / "inner" / "dangling");
    fs::create_hard_link(root_ / "secret", root_ / "dst" / "inner" / "hard");
    fs::create_directory(root_ / "dst" / "inner" / "sub");
    const struct {
        const char *name;
        int error;
    } refused[] = {{"link", ELOOP}, {"dangling", ELOOP}, {"hard", EMLINK}, {"sub", EISDIR}};
    // Each stream carries an empty file. If one were written through a link, "secret" would be cut
    // to no bytes, or "nowhere" would be created, and the checks after the loop would notice.
    for (const auto &r : refused) {
        Bytes s = crafted(1, r.name, 0);
        put_u32(s, kSerialSignature);
        EXPECT_EQ(deserialize(s), r.error) << r.name;
    }
    EXPECT_EQ(dir_.read("secret"), (Bytes{1, 2, 3}));
    EXPECT_FALSE(fs::exists(root_ / "nowhere"));
}

// Restoring over an earlier restore: every file takes the stream's contents, a longer one left
// behind is cut to them.
TEST_F(SerializedIndexTest, RestoreOverAnEarlierRestore) {
    dir_.write("src/store.db", pattern(300000, 1));
    dir_.write("src/empty", Bytes{});
    Bytes stream;
    ASSERT_EQ(serialize({"store.db", "empty"}, &stream), 0);
    dir_.write("dst/inner/store.db", pattern(700000, 9));
    dir_.write("dst/inner/empty", Bytes{1, 2, 3});
    ASSERT_EQ(deserialize(stream), 0);
    // The second run meets files that already hold the right contents and must neither fail nor
    // append.
    ASSERT_EQ(deserialize(stream), 0);
    EXPECT_EQ(dir_.read("dst/inner/store.db"), pattern(300000, 1));
    EXPECT_EQ(dir_.read("dst/inner/empty"), Bytes{});
    EXPECT_EQ(entries(root_ / "dst" / "inner"), 2u);
}

// A pipe cannot seek, so this passes only if both directions work strictly front to back.
TEST_F(SerializedIndexTest, StreamCarriedThroughAPipe) {
    dir_.write("src/big", pattern(1500000, 5));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int serr = -99;
    // The writer needs its own thread: the stream is larger than a pipe usually buffers, so
    // writing it all before reading would block for good.
    std::thread writer([&] {
        const char *names[] = {"big"};
        serr = ki_serialize(srcfd_, names, 1, fds[1], kHostOps);
        // Gives the reader an end of file if the serialiser stopped early; with the write end open
        // it would wait forever.
        close(fds[1]);
    });
    // EXPECT and not ASSERT, because leaving the test here would destroy a thread that has not
    // been joined and end the process.
    EXPECT_EQ(ki_deserialize(fds[0], dstfd_, KIFileOps{}), 0);  // no host open: openat
    writer.join();
    close(fds[0]);
    // Read only after join, so the writer's store to serr is complete and visible.
    EXPECT_EQ(serr, 0);
    EXPECT_EQ(dir_.read("dst/inner/big"), pattern(1500000, 5));
}

TEST_F(SerializedIndexTest, CorruptStreamsNeverCrash) {
    dir_.write("src/a", pattern(70000, 11));
    dir_.write("src/b", pattern(300, 12));
    Bytes good;
    ASSERT_EQ(serialize({"a", "b"}, &good), 0);
    // A fixed seed makes every run damage the stream in the same way, so a failing round can be
    // repeated.
    uint32_t seed = 77;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (int round = 0; round < 300; ++round) {
        Bytes s = good;
        // Every third round cuts the stream to between 0 and size - 1 bytes. The others change one
        // to four bytes, each with a nonzero mask so that a single change has an effect.
        if (round % 3 == 0) {
            s.resize(next() % s.size());
        } else {
            for (int k = 0; k < 1 + round % 4; ++k)
                s[next() % s.size()] ^= uint8_t(1 + next() % 255);
        }
        fs::remove_all(root_ / "dst" / "inner");
        fs::create_directories(root_ / "dst" / "inner");
        close(dstfd_);
        dstfd_ = open((root_ / "dst" / "inner").c_str(), O_RDONLY | O_DIRECTORY);
        (void)deserialize(s);
        // The result is ignored on purpose, since damage may hit a name and still leave a readable
        // stream. What must hold is that dst contains nothing but inner.
        EXPECT_EQ(entries(root_ / "dst"), 1u);  // nothing lands outside the target
    }
}

}  // namespace
