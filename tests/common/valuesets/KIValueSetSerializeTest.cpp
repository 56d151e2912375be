// Byte form of value sets: the worked example, round trips, and readers fed corrupt, truncated
// and random bytes (they must refuse or read a valid set, never crash or leak).
#include "common/valuesets/KIValueSetSerialize.h"

#include "common/streams/StoreStream.h"
#include "common/streams/VInt.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <vector>

using namespace ki::vs;

namespace {

// Ties a set to a scope, so it is destroyed even when a failed ASSERT returns early from the test.
// A failed initialisation is recorded but does not stop the test.
struct Set64 {
    KIValueSet64 s;
    Set64() { EXPECT_TRUE(KIValueSetInit(&s, nullptr)); }
    ~Set64() { KIValueSetDestroy(&s); }
    KIValueSet64 *get() { return &s; }
};

// The byte form through a plain vector writer.
class VectorWriter final : public DeflateCtx {
public:
    std::vector<uint8_t> bytes;
    // The varint writer returns the end offset, which from offset 0 is the length. Nine bytes hold
    // a lead byte and a full 64-bit value; 2^40 takes six.
    void write_vint(uint64_t v) override {
        uint8_t b[9];
        bytes.insert(bytes.end(), b, b + v2_writeVInt64(b, 0, v));
    }
    void write_vint32(uint32_t v) override {
        uint8_t b[5];
        bytes.insert(bytes.end(), b, b + v2_writeVInt32(b, 0, v));
    }
    void write_bytes(const void *p, size_t n) override {
        bytes.insert(bytes.end(), static_cast<const uint8_t *>(p),
                     static_cast<const uint8_t *>(p) + n);
    }
};

std::vector<uint8_t> bytes_of(const KIValueSet64 *s) {
    VectorWriter w;
    KIValueSetWrite(s, w);
    return w.bytes;
}

// The first `limit` keys (sets read from random bytes may hold runs of billions).
std::vector<uint64_t> keys_of(const KIValueSet64 *s, size_t limit = SIZE_MAX) {
    std::vector<uint64_t> all(64), out;
    KIValueSetIterator<uint64_t> it(s);
    while (out.size() < limit) {
        // Asks for at most 64 keys and not more than the limit leaves: with a limit of 100 it
        // requests 64, then 36. A return of 0 marks the end of the set.
        size_t n = it.Next(all.data(), std::min(all.size(), limit - out.size()));
        if (n == 0) break;
        out.insert(out.end(), all.begin(), all.begin() + long(n));
    }
    return out;
}

// Reads into a temporary set, which is destroyed on success and on refusal alike, so a half-read
// set is released too. The structure check and the key list apply to accepted input only, and
// `keys` stays untouched after an error.
int read(const std::vector<uint8_t> &b, std::vector<uint64_t> *keys = nullptr,
         size_t *used = nullptr) {
    Set64 s;
    int err = KIValueSetReadMemory(s.get(), b.data(), b.size(), used);
    if (err == 0) {
        EXPECT_TRUE(KIValueSetCheck(s.get()));
        if (keys) *keys = keys_of(s.get());
    }
    return err;
}

// Inserts the same keys into the set and into a `std::set` that serves as the reference. A
// thousand keys each come from the whole 64-bit range, from below 100000 and from a 2^30 window
// above 2^36, which mixes sparse and dense regions.
void fill_mixed(KIValueSet64 *s, std::set<uint64_t> &model, uint64_t seed) {
    std::mt19937_64 rng(seed);
    for (int i = 0; i < 3000; ++i) {
        uint64_t k = (i % 3 == 0)   ? rng()
                     : (i % 3 == 1) ? rng() % 100000
                                    : (1ull << 36) + rng() % (1ull << 30);
        KIValueSetInsert(s, k);
        model.insert(k);
    }
    for (uint64_t k = 5000000; k < 5100000; ++k) model.insert(k);
    std::vector<uint64_t> run;
    for (uint64_t k = 5000000; k < 5100000; ++k) run.push_back(k);
    // The 100000 consecutive keys go in through the bulk call, which takes them sorted.
    _KIValueSetAddSortedValues(s, run.data(), run.size(), nullptr);
}

}  // namespace

TEST(ValueSetBytes, WorkedExampleByteForByte) {
    Set64 s;
    KIValueSetInsert<uint64_t>(s.get(), 5);
    // In order: not empty, shared depth 12, prefix 0, entry depth 12 stored as 13, slot prefix 0,
    // and leaf kind 0 for a bitmap.
    std::vector<uint8_t> want = {0x00, 0x0C, 0x00, 0x0D, 0x00, 0x00};
    std::vector<uint8_t> bits(512, 0);
    // Key 5 is bit 5 of byte 0, and 1 << 5 is 0x20.
    bits[0] = 0x20;
    want.insert(want.end(), bits.begin(), bits.end());
    want.push_back(0x00);
    want.push_back(0x00);
    EXPECT_EQ(bytes_of(s.get()), want);

    Set64 back;
    size_t used = 0;
    ASSERT_EQ(KIValueSetReadMemory(back.get(), want.data(), want.size(), &used), 0);
    // Six header bytes, 512 of bitmap and two end markers.
    EXPECT_EQ(used, 520u);
    EXPECT_EQ(back.s.sharedDepth, 12u);
    EXPECT_EQ(back.s.prefix, 0u);
    EXPECT_EQ(keys_of(back.get()), std::vector<uint64_t>{5});

    Set64 never;
    // The leading 1 is the flag of a set that was never filled; reading these four bytes back sets
    // `empty` again.
    EXPECT_EQ(bytes_of(never.get()), (std::vector<uint8_t>{1, 0, 0, 0}));
    size_t len = 0;
    void *flat = KIValueSetFlatten(never.get(), &len);
    ASSERT_NE(flat, nullptr);
    // The flattened form is padded with zeros to a multiple of eight, here from four bytes to
    // eight. It is a mapping, so it is released with `munmap` and the returned length.
    EXPECT_EQ(len, 8u);
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t *>(flat), static_cast<uint8_t *>(flat) + 8),
              (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
    munmap(flat, len);
    Set64 e;
    // The temporary vector lives until the end of the full expression, so its data stays valid
    // throughout the read.
    ASSERT_EQ(KIValueSetReadMemory(e.get(), std::vector<uint8_t>{1, 0, 0, 0}.data(), 4, nullptr),
              0);
    EXPECT_TRUE(e.s.empty);
}

// A hand-computed form with multi-byte varints, a nested level and a run-length leaf reads back
// to its keys and is written back byte for byte by each of the three writers.
TEST(ValueSetBytes, NestedLevelAndRunLeafByteForByte) {
    // Depth 11 leaves 16 bits below the top slots. 0x32000 >> 16 is slot 3, and the remaining
    // 0x2000 >> 12 is slot 2 one level down; 0x50000 >> 16 is slot 5.
    const uint64_t a = (1ull << 40) | 0x32000, b = (1ull << 40) | 0x50000;
    std::vector<uint8_t> want = {0x00, 0x0B, 0xF9, 0, 0, 0, 0, 0};  // shared depth 11, 2^40
    // Top slot 3 holds a level (no header); its slot 2 is a bitmap leaf with keys 5 and 72.
    want.insert(want.end(), {0x0D, 0xF9, 0x00, 0x00, 0x03, 0x20, 0x00, 0x00});
    std::vector<uint8_t> bits(512, 0);
    bits[0] = 0x20;
    // Key 72 is 9 * 8 + 0, hence bit 0 of byte 9.
    bits[9] = 0x01;
    want.insert(want.end(), bits.begin(), bits.end());
    want.push_back(0x00);  // end of the nested level
    // Top slot 5: a 32-bit run leaf 7, run of 3 more, 1000.
    want.insert(want.end(), {0x0C, 0xF9, 0x00, 0x00, 0x05, 0x00, 0x00, 0x04, 0x03});
    // Entries are little-endian, unlike the prefixes. The top bit of the second one marks a run: 3
    // more keys after 7, giving 7 to 10.
    want.insert(want.end(), {0x07, 0, 0, 0, 0x03, 0, 0, 0x80, 0xE8, 0x03, 0, 0});
    want.insert(want.end(), {0x00, 0x00});  // end of the top level, end of the set

    Set64 s;
    size_t used = 0;
    ASSERT_EQ(KIValueSetReadMemory(s.get(), want.data(), want.size(), &used), 0);
    EXPECT_EQ(used, want.size());
    EXPECT_TRUE(KIValueSetCheck(s.get()));
    EXPECT_EQ(keys_of(s.get()),
              (std::vector<uint64_t>{a + 5, a + 72, b + 7, b + 8, b + 9, b + 10, b + 1000}));
    // Demands that reading keeps the forms of the leaves, since the writer has to produce the
    // bitmap and the run leaf again.
    EXPECT_EQ(bytes_of(s.get()), want);

    size_t len = 0;
    auto *flat = static_cast<uint8_t *>(KIValueSetFlatten(s.get(), &len));
    ASSERT_NE(flat, nullptr);
    std::vector<uint8_t> padded = want;
    // Rounds up to a multiple of eight. This form has 552 bytes, already such a multiple, so
    // nothing is added here.
    padded.resize((want.size() + 7) & ~size_t(7), 0);
    EXPECT_EQ(std::vector<uint8_t>(flat, flat + len), padded);
    munmap(flat, len);

    FILE *file = tmpfile();
    ASSERT_NE(file, nullptr);
    const int fd = fileno(file);
    ASSERT_EQ(pwrite(fd, "xyz", 3, 0), 3);  // the set goes at an offset after other data
    store_stream_t out;
    ASSERT_TRUE(store_stream_init_fd(&out, fd, 3, true));
    KIValueSetSerialize(s.get(), &out);
    // The flush has to come before the `pread` below, which goes to the descriptor and not through
    // the stream.
    ASSERT_EQ(store_stream_flush(&out, false), 0);
    store_stream_destroy(&out);
    // One byte more than expected is requested, so a return of exactly `want.size()` also shows
    // that nothing was written after the set. The spare byte is dropped before comparing.
    std::vector<uint8_t> onDisk(want.size() + 1, 0xAA);
    ASSERT_EQ(pread(fd, onDisk.data(), onDisk.size(), 3), static_cast<ssize_t>(want.size()));
    onDisk.pop_back();
    EXPECT_EQ(onDisk, want);

    store_stream_t in;
    ASSERT_TRUE(store_stream_init_fd(&in, fd, 3, false));
    Set64 back;
    off_t next = 0;
    EXPECT_EQ(KIValueSetReadStream(back.get(), &in, &next), 0);
    // The position handed back is an offset in the file, not a length: the three leading bytes
    // count.
    EXPECT_EQ(next, static_cast<off_t>(3 + want.size()));
    EXPECT_EQ(bytes_of(back.get()), want);
    store_stream_destroy(&in);
    // Closes the descriptor too. Destroying the streams leaves it open, as its use after the first
    // one shows.
    fclose(file);
}

TEST(ValueSetBytes, RoundTripsAndFlattenedFormMatches) {
    Set64 s;
    std::set<uint64_t> model;
    fill_mixed(s.get(), model, 9);
    // Empty one comb level's leaves entirely, and a run leaf's keys partly.
    for (uint64_t k = 5000000; k < 5000100; ++k) {
        KIValueSetRemove(s.get(), k);
        model.erase(k);
    }
    std::vector<uint8_t> b = bytes_of(s.get());
    std::vector<uint64_t> keys;
    size_t used = 0;
    ASSERT_EQ(read(b, &keys, &used), 0);
    EXPECT_EQ(used, b.size());
    EXPECT_EQ(keys, std::vector<uint64_t>(model.begin(), model.end()));

    size_t len = 0;
    auto *flat = static_cast<uint8_t *>(KIValueSetFlatten(s.get(), &len));
    ASSERT_NE(flat, nullptr);
    EXPECT_EQ(len % 8, 0u);
    ASSERT_GE(len, b.size());
    // The mapping begins with the same bytes as the stream form; what follows is zero padding.
    EXPECT_EQ(std::vector<uint8_t>(flat, flat + b.size()), b);
    for (size_t i = b.size(); i < len; ++i) EXPECT_EQ(flat[i], 0);
    munmap(flat, len);

    // A set whose keys were all removed reads back not-never-filled and empty.
    Set64 gone;
    for (uint64_t k = 1ull << 40; k < (1ull << 40) + 50; k += 2) KIValueSetInsert(gone.get(), k);
    for (uint64_t k = 1ull << 40; k < (1ull << 40) + 50; k += 2) KIValueSetRemove(gone.get(), k);
    Set64 back;
    std::vector<uint8_t> gb = bytes_of(gone.get());
    ASSERT_EQ(KIValueSetReadMemory(back.get(), gb.data(), gb.size(), nullptr), 0);
    // `empty` and `KIValueSetIsEmpty` answer different questions: the field is about never having
    // been filled, the call about holding no keys now.
    EXPECT_FALSE(back.s.empty);
    EXPECT_TRUE(KIValueSetIsEmpty(back.get()));
}

// Sets built one key at a time, with removals, and in sorted bulk, over spreads from 2^12 to
// 2^64: the structure check holds after every operation, and the byte form, and a copy read back
// from it, are the ones these sets have always had (their hashes pinned).
TEST(ValueSetBytes, BytesOfSetsOverEverySpreadArePinned) {
    // The spread also seeds the generator, so each row has its own fixed sequence of operations.
    struct Case {
        int spreadBits;  // 64: any key
        uint64_t bytesHash;
    };
    const Case cases[] = {
        {12, 16808211632512615561ull}, {20, 15665101457394760150ull}, {30, 12261208148670780211ull},
        {40, 1396872153175937874ull},  {64, 14350200419686511721ull},
    };
    // The product wraps modulo 2^64. The pinned numbers hold for just this start value and
    // multiplier, and the result depends on the order of the bytes.
    auto fnv = [](const std::vector<uint8_t> &b) {
        uint64_t h = 1469598103934665603ull;
        for (uint8_t c : b) h = (h ^ c) * 1099511628211ull;
        return h;
    };
    for (const Case &c : cases) {
        std::mt19937_64 rng(uint64_t(c.spreadBits));
        // A spread of 64 is handled apart because shifting a 64-bit value by 64 is undefined.
        // Adding, removing or reordering any draw changes the keys and with them the pinned
        // hashes.
        auto draw = [&] { return c.spreadBits == 64 ? rng() : rng() % (1ull << c.spreadBits); };
        Set64 s;
        std::set<uint64_t> model;
        for (int i = 0; i < 6000; ++i) {
            const uint64_t k = draw();
            if (i % 5 == 4) {
                auto it = model.lower_bound(k);
                // Takes the next stored key at or above the drawn one, so a removal normally hits.
                // Past the largest key it tries `k` itself, which is absent, and the set must
                // report that nothing was removed.
                const uint64_t victim = it == model.end() ? k : *it;
                ASSERT_EQ(KIValueSetRemove(s.get(), victim), model.erase(victim) == 1);
            } else if (i % 50 == 7) {
                std::vector<uint64_t> in;
                // Mixes values close above `k`, which tend to form runs, with scattered ones. The
                // list may hold duplicates and keys already present, so the expected count comes
                // from the reference set.
                for (uint64_t r = 0, n = rng() % 200; r < n; ++r)
                    in.push_back(rng() % 2 ? k + r : draw());
                std::sort(in.begin(), in.end());
                size_t added = 0;
                for (uint64_t x : in) added += model.insert(x).second;
                ASSERT_EQ(_KIValueSetAddSortedValues(s.get(), in.data(), in.size(), nullptr),
                          added);
            } else {
                ASSERT_EQ(KIValueSetInsert(s.get(), k), model.insert(k).second);
            }
            ASSERT_TRUE(KIValueSetCheck(s.get())) << c.spreadBits << " step " << i;
        }
        const std::vector<uint8_t> b = bytes_of(s.get());
        EXPECT_EQ(fnv(b), c.bytesHash) << c.spreadBits;
        std::vector<uint64_t> keys;
        size_t used = 0;
        ASSERT_EQ(read(b, &keys, &used), 0);
        EXPECT_EQ(keys, std::vector<uint64_t>(model.begin(), model.end()));
        Set64 back;
        ASSERT_EQ(KIValueSetReadMemory(back.get(), b.data(), b.size(), nullptr), 0);
        EXPECT_TRUE(KIValueSetCheck(back.get()));
        // Going through the reader must not alter the form, only then do the copy's bytes equal
        // the original's.
        EXPECT_EQ(bytes_of(back.get()), b);
    }
}

// Hand-made byte forms: each is a header (not empty, shared depth 12, prefix 0) followed by
// one leaf entry, with the end markers appended unless the case says otherwise.
TEST(ValueSetBytes, ReaderRefusesMalformedLeavesAndEntries) {
    // The kind is the entry width in bytes, followed by the count and the entries in little-endian
    // order: kind 2 with 5 and 0x8003 gives 02 02 05 00 03 80.
    auto rle = [](uint8_t kind, std::vector<uint64_t> entries) {
        std::vector<uint8_t> b = {kind, uint8_t(entries.size())};
        for (uint64_t e : entries)
            for (unsigned i = 0; i < kind; ++i) b.push_back(uint8_t(e >> (8 * i)));
        return b;
    };
    // Builds a form whose single entry sits at the shared depth. Entry depths are stored plus one
    // because a 0 in that place ends the level. `q` is the encoded slot prefix.
    auto at_depth = [](uint8_t depth, std::vector<uint8_t> q, std::vector<uint8_t> leaf) {
        std::vector<uint8_t> b = {0x00, depth};
        b.push_back(0x00);  // prefix 0 (depth is never 0 below)
        b.push_back(uint8_t(depth + 1));
        b.insert(b.end(), q.begin(), q.end());
        b.insert(b.end(), leaf.begin(), leaf.end());
        b.push_back(0);
        b.push_back(0);
        return b;
    };
    // The kind byte 0 and 512 bytes without any bit set.
    std::vector<uint8_t> bitmap(513, 0);
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        int err;
    };
    // The top bit of a 32-bit entry marks a run, whose low bits say how many keys follow the
    // previous one.
    const uint64_t F32 = 1ull << 31;
    // At depth 10 a leaf covers keys 0 to 2^20 - 1, so a run of 2 after 2^20 - 2 ends one past it.
    // Entries 5, run 3 and 9 are refused because the run ends at 8 and 9 should have been part of
    // it. A bitmap has 4096 bits and fits 12 bits of key, hence its refusal at shift 20. Count 62
    // is reported as truncated even though all its entries are present.
    std::vector<Case> cases = {
        // Leaves at depth 10 (shift 20) use 32-bit entries.
        {"good run leaf", at_depth(10, {0x00}, rle(4, {5, F32 | 3, 100})), 0},
        {"16-bit leaf is converted", at_depth(10, {0x00}, rle(2, {5, 0x8000 | 3, 100})), 0},
        {"64-bit leaf is converted", at_depth(10, {0x00}, rle(8, {5, 1ull << 63 | 3})), 0},
        {"count 64", at_depth(10, {0x00}, {4, 64}), kReadTruncated},
        {"count 62", at_depth(10, {0x00}, rle(4, std::vector<uint64_t>(62, 0))), kReadTruncated},
        {"kind 3", at_depth(10, {0x00}, {3, 0}), kReadBadKind},
        {"descending entries", at_depth(10, {0x00}, rle(4, {100, 5})), kReadInvalid},
        {"touching items", at_depth(10, {0x00}, rle(4, {5, F32 | 3, 9})), kReadInvalid},
        {"marker first", at_depth(10, {0x00}, rle(4, {F32 | 3})), kReadInvalid},
        {"zero-length run", at_depth(10, {0x00}, rle(4, {5, F32})), kReadInvalid},
        {"key beyond the level", at_depth(10, {0x00}, rle(4, {1u << 20})), kReadInvalid},
        {"run beyond the level", at_depth(10, {0x00}, rle(4, {(1u << 20) - 2, F32 | 2})),
         kReadInvalid},
        {"bitmap above shift 12", at_depth(10, {0x00}, bitmap), kReadInvalid},
        {"slot prefix with low bits", at_depth(12, {0x05}, bitmap), kReadInvalid},
        {"slot prefix off the path", at_depth(12, {0xE1, 0x00, 0x00, 0x00}, bitmap), kReadInvalid},
        {"depth 15", {0x00, 0x0F, 0x00, 0x00, 0x00}, kReadBadDepth},
        {"depth 16", {0x00, 0x10, 0x00, 0x00, 0x00}, kReadBadDepth},
        {"prefix with low bits", {0x00, 0x0C, 0x05, 0x00, 0x00}, kReadInvalid},
        {"entry depth 15", {0x00, 0x0C, 0x00, 0x10, 0x00}, kReadBadDepth},
        {"entry above the level", {0x00, 0x0C, 0x00, 0x0C, 0x00}, kReadInvalid},
    };
    // Two entries for one slot.
    std::vector<uint8_t> twice = {0x00, 0x0C, 0x00};
    // Both leaves are bitmaps without keys, so the refusal comes from the repeated slot and not
    // from a repeated key.
    for (int i = 0; i < 2; ++i) {
        twice.push_back(0x0D);
        twice.push_back(0x00);
        twice.insert(twice.end(), bitmap.begin(), bitmap.end());
    }
    twice.push_back(0);
    twice.push_back(0);
    cases.push_back({"slot twice", twice, kReadDuplicateSlot});
    for (const Case &c : cases) {
        std::vector<uint64_t> keys;
        EXPECT_EQ(read(c.bytes, &keys), c.err) << c.what;
        if (c.err == 0) {
            // Each accepted row starts with key 5.
            EXPECT_EQ(keys.front(), 5u) << c.what;
        }
    }
    std::vector<uint64_t> keys;
    ASSERT_EQ(read(at_depth(10, {0x00}, rle(2, {5, 0x8000 | 3, 100})), &keys), 0);
    // The run entry 0x8003 expands to the three keys after 5; 100 stands alone.
    EXPECT_EQ(keys, (std::vector<uint64_t>{5, 6, 7, 8, 100}));
}

TEST(ValueSetBytes, TruncationAnywhereIsRefused) {
    Set64 s;
    std::set<uint64_t> model;
    fill_mixed(s.get(), model, 4);
    std::vector<uint8_t> b = bytes_of(s.get());
    ASSERT_EQ(read(b), 0);
    // Tries each length in the first 2000 bytes, where header and early entries lie, then every
    // 97th to keep the time down. The full length is excluded, so at least the final end marker is
    // lost.
    for (size_t cut = 0; cut < b.size(); cut += (cut < 2000 ? 1 : 97)) {
        std::vector<uint8_t> t(b.begin(), b.begin() + cut);
        ASSERT_NE(read(t), 0) << cut;
    }
    // Bytes after the set are not read.
    std::vector<uint8_t> more = b;
    more.insert(more.end(), {1, 2, 3});
    size_t used = 0;
    ASSERT_EQ(read(more, nullptr, &used), 0);
    EXPECT_EQ(used, b.size());
}

// Random flips, splices and garbage: the reader refuses or yields a set that passes the check,
// and whatever it yields can be changed, copied and written again.
TEST(ValueSetBytes, FuzzedBytesNeverBreakTheReader) {
    std::mt19937_64 rng(2024);
    std::vector<std::vector<uint8_t>> seeds;
    // Seed 0 gives the one-key set, which is also the source of the bytes spliced in below; the
    // others are large mixed sets.
    for (uint64_t seed = 0; seed < 4; ++seed) {
        Set64 s;
        std::set<uint64_t> model;
        if (seed)
            fill_mixed(s.get(), model, seed);
        else
            KIValueSetInsert<uint64_t>(s.get(), 77);
        seeds.push_back(bytes_of(s.get()));
    }
    int accepted = 0;
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> b = seeds[rng() % seeds.size()];
        switch (rng() % 4) {
            case 0:  // flip a few bytes
                for (int i = 0, n = 1 + int(rng() % 4); i < n; ++i)
                    b[rng() % b.size()] ^= uint8_t(1u << (rng() % 8));
                break;
            case 1:  // set a byte to a boundary value
                b[rng() % b.size()] =
                    uint8_t(std::vector<int>{0, 1, 0x0D, 0x7F, 0x80, 0xF0, 0xFF}[rng() % 7]);
                break;
            case 2:  // cut and splice
                // May cut down to nothing, so the spliced piece can land at the very start or in
                // the middle of a leaf.
                b.resize(rng() % b.size());
                b.insert(b.end(), seeds[0].begin(),
                         seeds[0].begin() + long(rng() % seeds[0].size()));
                break;
            default:  // garbage after a plausible header
                // Keeps the first three bytes of a valid form and follows them with up to 63
                // random ones.
                b.resize(3 + rng() % 64);
                for (size_t i = 3; i < b.size(); ++i) b[i] = uint8_t(rng());
        }
        Set64 s;
        // A refusal is a valid outcome; the set is then destroyed at the end of the round like any
        // other.
        if (KIValueSetReadMemory(s.get(), b.data(), b.size(), nullptr) != 0) continue;
        ++accepted;
        ASSERT_TRUE(KIValueSetCheck(s.get()));
        std::vector<uint64_t> keys = keys_of(s.get(), 3000);
        for (uint64_t k : keys) ASSERT_TRUE(KIValueSetContains(s.get(), k));
        for (int i = 0; i < 20; ++i) {
            // Picks a stored key or one of the two after it, which probes the ends of runs and the
            // gaps behind them. A set without keys gets random ones.
            uint64_t k = keys.empty() ? rng() : keys[rng() % keys.size()] + rng() % 3;
            KIValueSetInsert(s.get(), k);
            // Flipping the lowest bit removes the neighbour in the same even-odd pair, so runs get
            // split as well as extended.
            if (i % 3 == 0) KIValueSetRemove(s.get(), k ^ 1);
        }
        ASSERT_TRUE(KIValueSetCheck(s.get()));
        std::vector<uint8_t> again = bytes_of(s.get());
        // What was accepted and then changed must also produce a form the reader takes.
        ASSERT_EQ(read(again), 0);
    }
    // Guards against an empty pass: if every input were refused, none of the checks above would
    // have run.
    EXPECT_GT(accepted, 0);
}
