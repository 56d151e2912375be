// Document-id remapping: the lookups, the next-id walk, the file in both byte orders with its
// metadata dictionary, and damaged files of every length.
#include "contentindex/ContentIndexRemapping.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "support/ScratchDir.h"
#include "support/TestLog.h"

namespace {

using kitest::Bytes;
using kitest::ScratchDir;

// newIds[k] belongs to old id first + k and is an offset from the table's base, with 0 for a
// dropped document. Slot 0 is not part of the entry, which covers first + 1 to first + count - 1.
struct EntryRow {
    uint64_t first;
    std::vector<uint32_t> newIds;
};

DocIDRemappingContext *make_context(const std::vector<EntryRow> &rows) {
    auto *ctx = static_cast<DocIDRemappingContext *>(calloc(1, sizeof(DocIDRemappingContext)));
    ctx->count = int64_t(rows.size());
    ctx->entries = static_cast<DocIdRemappingEntry *>(
        calloc(rows.size() ? rows.size() : 1, sizeof(DocIdRemappingEntry)));
    for (size_t i = 0; i < rows.size(); ++i) {
        DocIdRemappingEntry &e = ctx->entries[i];
        e.first = rows[i].first;
        e.count = uint32_t(rows[i].newIds.size());
        e.newIds = static_cast<uint32_t *>(malloc(e.count * 4 + 4));
        memcpy(e.newIds, rows[i].newIds.data(), e.count * 4);
    }
    return ctx;
}

// Two merged sources: old 100..103 (offsets 1-3, 2 dropped) and old 103..105 (offsets 1-2).
const std::vector<EntryRow> kEntries = {{100, {0, 1, 0, 2}}, {103, {0, 3, 4}}};
// Old id 103 ends the first entry and is also the first of the second, where it does not count.
// Its new id is therefore 5000 + 2, from the first entry.
constexpr uint64_t kBase = 5000;

// Holds one reference and releases it at the end. The second constructor takes over the reference
// it is given without retaining it. Do not copy this type: both copies would release the same
// reference.
struct Remapping {
    ContentIndexRemappingRef r;
    explicit Remapping(const std::vector<EntryRow> &rows = kEntries, uint64_t base = kBase)
        : r(CIRemappingCreateWithContext(nullptr, base, make_context(rows))) {}
    explicit Remapping(ContentIndexRemappingRef taken) : r(taken) {}
    ~Remapping() { TSRelease(r); }
};

TEST(ContentIndexRemapping, LookupsFollowTheirRules) {
    struct Case {
        uint64_t barrier, old;
        bool remapped;
        uint64_t remapTo;  // the id after ContentIndexRemapDocId
        uint64_t newId;    // ContentIndexNewDocId
    };
    // ContentIndexRemapDocId leaves ids below the barrier alone and marks a dropped one with
    // kCIRemappedDeleted; ContentIndexNewDocId ignores the barrier and returns 0 for it. For 102
    // the slot is 102 - 100 = 2, which holds 0, so the document is dropped. For 106 the slot is 3,
    // equal to the second entry's count and so outside it.
    const Case cases[] = {
        {0, 100, false, 100, 100},              // the entry's first is not in it
        {0, 101, true, kBase + 1, kBase + 1},   // first + 1
        {0, 102, true, kCIRemappedDeleted, 0},  // dropped
        {0, 103, true, kBase + 2, kBase + 2},   // last of the first entry (first + count - 1)
        {0, 104, true, kBase + 3, kBase + 3},   // second entry
        {0, 105, true, kBase + 4, kBase + 4},
        {0, 106, false, 106, 106},  // first + count of the second entry
        {0, 99, false, 99, 99},
        {104, 103, false, 103, kBase + 2},  // below the barrier: left, still mapped
        {104, 104, true, kBase + 3, kBase + 3},
    };
    Remapping m;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.old);
        ContentIndexRemappingSetBarrier(m.r, c.barrier);
        uint64_t id = c.old;
        EXPECT_EQ(ContentIndexRemapDocId(m.r, &id), c.remapped);
        EXPECT_EQ(id, c.remapTo);
        EXPECT_EQ(ContentIndexNewDocId(m.r, c.old), c.newId);
    }
}

TEST(ContentIndexRemapping, NextDocIdWalksSurvivorsFromTheBarrier) {
    struct Step {
        uint64_t barrier, old, newId;
    };
    // The barrier itself is included. From 102, which was dropped, the walk moves on to 103 and
    // gives 5002; from 106 no survivor is left and the result is 0.
    const Step steps[] = {
        {0, 101, kBase + 1},   {102, 103, kBase + 2}, {104, 104, kBase + 3},
        {105, 105, kBase + 4}, {106, 0, 0},           {1000, 0, 0},
    };
    Remapping m;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.barrier);
        ContentIndexRemappingSetBarrier(m.r, s.barrier);
        uint64_t old = 0;
        EXPECT_EQ(ContentIndexRemappingNextDocId(m.r, &old), s.newId);
        if (s.newId) {
            EXPECT_EQ(old, s.old);
        }
    }
    Remapping empty(std::vector<EntryRow>{});
    uint64_t old = 0;
    EXPECT_EQ(ContentIndexRemappingNextDocId(empty.r, &old), 0u);
}

Bytes serialize(ContentIndexRemappingRef r, const ScratchDir &dir, const char *name) {
    // O_EXCL makes a reused name fail. The checks are EXPECT since ASSERT cannot be used in a
    // function that returns a value.
    const int fd = openat(dir.fd(), name, O_RDWR | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0);
    const off_t end = ContentIndexRemappingSerialize(r, fd, 0);
    close(fd);
    Bytes b = dir.read(name);
    EXPECT_EQ(end, off_t(b.size()));
    return b;
}

// Compares what the file holds. The barrier and the number are not in it, so a caller that needs
// them checks them itself.
void expect_same_table(ContentIndexRemappingRef a, ContentIndexRemappingRef b) {
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->base, b->base);
    ASSERT_EQ(a->context->count, b->context->count);
    for (int64_t i = 0; i < a->context->count; ++i) {
        const DocIdRemappingEntry &x = a->context->entries[i], &y = b->context->entries[i];
        EXPECT_EQ(x.first, y.first);
        ASSERT_EQ(x.count, y.count);
        EXPECT_EQ(memcmp(x.newIds, y.newIds, x.count * 4), 0);
    }
}

TEST(ContentIndexRemapping, SerializeDecodeEncodeRoundTrip) {
    ScratchDir dir;
    Remapping m;
    CIRemappingSetNumber(m.r, 7);
    ContentIndexRemappingSetBarrier(m.r, 103);
    const Bytes file = serialize(m.r, dir, "remapping7");
    // The header is magic 4, base 8 and entry count 4. An entry is 8 for its first id, 4 for its
    // count and 4 per new id, so the file has 16 + 28 + 24 = 68 bytes.
    EXPECT_EQ(file.size(), 16u + (12 + 16) + (12 + 12));
    TSDictionaryRef meta = CIEncodeRemappingMetadata(m.r);
    ASSERT_NE(meta, nullptr);
    // The dictionary carries the barrier and the number; the number names the file that holds the
    // base and the table.
    EXPECT_EQ(TSDictionaryGetCount(meta), 2);
    Remapping back(CIDecodeRemappingMetadata(meta, dir.fd()));
    expect_same_table(m.r, back.r);
    EXPECT_EQ(back.r->barrier, 103u);
    EXPECT_EQ(back.r->number, 7u);
    TSDictionaryRef again = CIEncodeRemappingMetadata(back.r);
    EXPECT_TRUE(TSEqual(meta, again)) << "encoding a decoded remapping gives its dictionary";
    TSRelease(again);
    TSRelease(meta);

    CIRemappingDelete(back.r, dir.fd());
    EXPECT_FALSE(dir.exists("remapping7"));
    TSDictionaryRef gone = CIEncodeRemappingMetadata(back.r);
    EXPECT_EQ(CIDecodeRemappingMetadata(gone, dir.fd()), nullptr) << "no file, no remapping";
    TSRelease(gone);

    // Zero entries decode to an empty table.
    Remapping empty(std::vector<EntryRow>{});
    CIRemappingSetNumber(empty.r, 8);
    serialize(empty.r, dir, "remapping8");
    TSDictionaryRef emptyMeta = CIEncodeRemappingMetadata(empty.r);
    Remapping emptyBack(CIDecodeRemappingMetadata(emptyMeta, dir.fd()));
    ASSERT_NE(emptyBack.r, nullptr);
    uint64_t old = 0;
    EXPECT_EQ(ContentIndexRemappingNextDocId(emptyBack.r, &old), 0u);
    TSRelease(emptyMeta);
}

void put_be(Bytes &b, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}

TEST(ContentIndexRemapping, AFileOfTheOtherByteOrderDecodesToTheSameTable) {
    ScratchDir dir;
    Bytes file;
    // On a little-endian machine the magic reads back with its bytes reversed, which is the sign
    // that the later fields need swapping too.
    put_be(file, kCIRemappingMagic, 4);
    put_be(file, kBase, 8);
    put_be(file, kEntries.size(), 4);
    for (const EntryRow &e : kEntries) {
        put_be(file, e.first, 8);
        put_be(file, e.newIds.size(), 4);
        for (uint32_t id : e.newIds) put_be(file, id, 4);
    }
    ASSERT_TRUE(dir.write("remapping3", file));
    Remapping m;
    CIRemappingSetNumber(m.r, 3);
    TSDictionaryRef meta = CIEncodeRemappingMetadata(m.r);
    Remapping back(CIDecodeRemappingMetadata(meta, dir.fd()));
    expect_same_table(m.r, back.r);
    TSRelease(meta);
}

TEST(ContentIndexRemapping, MetadataWithoutItsKeysDecodesToNothing) {
    ScratchDir dir;
    const int32_t barrier = 1;
    TSNumberRef n = TSNumberCreate(nullptr, kTSNumberSInt32Type, &barrier);
    const void *keys[] = {TSSTR("kIndexRemappingBarrier")};
    const void *values[] = {n};
    TSDictionaryRef onlyBarrier = TSDictionaryCreate(
        nullptr, keys, values, 1, &kTSTypeDictionaryKeyCallBacks, &kTSTypeDictionaryValueCallBacks);
    // With a barrier but no number there is nothing to tell which file to read.
    EXPECT_EQ(CIDecodeRemappingMetadata(onlyBarrier, dir.fd()), nullptr);
    EXPECT_EQ(CIDecodeRemappingMetadata(nullptr, dir.fd()), nullptr);
    TSRelease(onlyBarrier);
    TSRelease(n);
}

ContentIndexRemappingRef decode_bytes(const ScratchDir &dir, const Bytes &file) {
    EXPECT_TRUE(dir.write("remapping1", file));
    // The empty remapping is there to make metadata with the number 1, which points the decoder at
    // the bytes just written. A non-null result belongs to the caller, who must release it.
    Remapping numbered(std::vector<EntryRow>{});
    CIRemappingSetNumber(numbered.r, 1);
    TSDictionaryRef meta = CIEncodeRemappingMetadata(numbered.r);
    ContentIndexRemappingRef r = CIDecodeRemappingMetadata(meta, dir.fd());
    TSRelease(meta);
    return r;
}

// A decoded table must be one the walk can finish without a failed check.
void walk_all(ContentIndexRemappingRef r) {
    uint64_t old = 0;
    // Moving the barrier to old + 1 makes the walk advance. From barrier 0 the undamaged table
    // takes five calls: 101, 103, 104, 105 and then 0. The guard bounds a damaged one.
    for (int guard = 0; guard < 1000; ++guard) {
        if (ContentIndexRemappingNextDocId(r, &old) == 0) return;
        ContentIndexRemappingSetBarrier(r, old + 1);
    }
}

TEST(ContentIndexRemapping, DamagedFilesDecodeToNothingWithoutCrashing) {
    ScratchDir dir;
    Remapping m;
    const Bytes good = serialize(m.r, dir, "remapping9");
    for (size_t len = 0; len < good.size(); ++len) {
        SCOPED_TRACE(len);
        EXPECT_EQ(decode_bytes(dir, Bytes(good.begin(), good.begin() + long(len))), nullptr);
    }
    struct Bad {
        const char *what;
        size_t at;
        uint32_t value;
    };
    // Byte 12 is the entry count, 24 the first entry's id count, 44 the second entry's first id
    // and 32 the offset for old id 101. A count of 0x40000000 times 4 bytes is 2 to the power 32,
    // which wraps to 0 in 32-bit arithmetic, so the size has to be checked in a wider type.
    const Bad bads[] = {
        {"huge entry count", 12, 0x7FFFFFFF},
        {"huge new-id count", 16 + 8, 0x40000000},
        {"second range before the first", 16 + 12 + 16, 50},
        {"new id past the running total", 16 + 12 + 4, 9},
        {"unknown magic", 0, 0x12345678},
    };
    for (const Bad &b : bads) {
        SCOPED_TRACE(b.what);
        Bytes file = good;
        memcpy(file.data() + b.at, &b.value, 4);
        EXPECT_EQ(decode_bytes(dir, file), nullptr);
    }
    std::mt19937 rng(36);
    for (int round = 0; round < 2000; ++round) {
        Bytes file = good;
        // A new byte can equal the old one, so a file may stay valid. Decoding may therefore
        // succeed here, as long as the walk over the result finishes.
        for (int flips = 1 + int(rng() % 3); flips > 0; --flips)
            file[rng() % file.size()] = uint8_t(rng());
        if (ContentIndexRemappingRef r = decode_bytes(dir, file)) {
            walk_all(r);
            TSRelease(r);
        }
    }
}

TEST(ContentIndexRemapping, AShortWriteIsReported) {
    ScratchDir dir;
    Remapping m;
    ASSERT_TRUE(dir.write("ro", Bytes{}));
    // Writing to a descriptor opened read-only fails, which forces the error path. The file is
    // made first because this open has no O_CREAT.
    const int fd = openat(dir.fd(), "ro", O_RDONLY);
    ASSERT_GE(fd, 0);
    kitest::LogCapture log;
    EXPECT_EQ(ContentIndexRemappingSerialize(m.r, fd, 0), off_t(-1));
    EXPECT_TRUE(log.contains("Failed writing remapping data"));
    close(fd);
}

}  // namespace
