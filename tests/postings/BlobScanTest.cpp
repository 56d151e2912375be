// The 64-byte blob scan against a value-by-value walk of the same bytes.
#include "postings/BlobScan.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using ki::blobscan::Scan;

// The walk the scan stands for: one value at a time, stopping before a longer value, before the
// two-byte 0 and before a value the 64 bytes cut.
Scan model(const uint8_t *b, bool atStart, bool compacted, uint64_t need) {
    Scan s;
    uint32_t k = 0;
    while (k < ki::blobscan::kBytes) {
        const uint8_t x = b[k];
        const uint32_t len = x < 0x80 ? 1 : x < 0xC0 ? 2 : 0;
        if (len == 0 || k + len > ki::blobscan::kBytes || (x == 0x80 && b[k + 1] == 0)) break;
        k += len;
        if (len == 1 && x == 0) {
            if (atStart) {
                if (!compacted) {
                    s.bytes = k;
                    s.stop = s.ended = true;
                    return s;
                }
                ++s.rogue;
                continue;
            }
            atStart = true;
            if (++s.closed == need) {
                s.bytes = k;
                s.stop = true;
                s.atStart = true;
                return s;
            }
            continue;
        }
        atStart = false;
    }
    s.bytes = k;
    s.atStart = k && atStart;
    return s;
}

// Bytes of values drawn from a mix: one-byte values, zeros, two-byte values (their second byte
// anything, 0 and high bytes included), the two-byte 0 and longer values.
std::vector<uint8_t> values(std::mt19937 &rng, uint32_t zeroIn, uint32_t twoIn, uint32_t longIn) {
    std::vector<uint8_t> b;
    while (b.size() < 80) {
        const uint32_t r = rng();
        if (r % zeroIn == 0) {
            b.push_back(0);
        } else if (r % twoIn == 0) {
            b.push_back(uint8_t(0x80 | (rng() % 0x40)));
            b.push_back(uint8_t(rng() % 4 == 0 ? (rng() % 2 ? 0 : 0x80 | rng()) : rng()));
        } else if (longIn && r % longIn == 0) {
            b.push_back(uint8_t(0xC0 | rng()));
            b.push_back(uint8_t(rng()));
            b.push_back(uint8_t(rng()));
        } else {
            b.push_back(uint8_t(1 + rng() % 0x7F));
        }
    }
    return b;
}

TEST(BlobScan, AgreesWithAValueByValueWalk) {
    struct Mix {
        uint32_t zeroIn, twoIn, longIn;
    };
    // Sparse and dense zeros (runs of them open no blob), rare and frequent two-byte values
    // (runs of lead-like bytes), none or some longer values.
    const Mix mixes[] = {{40, 1000, 0}, {3, 8, 0}, {2, 2, 0}, {6, 3, 50}, {9, 20, 7}, {1000, 2, 0}};
    std::mt19937 rng(7);
    for (const Mix &m : mixes)
        for (int i = 0; i < 20000; ++i) {
            const std::vector<uint8_t> b = values(rng, m.zeroIn, m.twoIn, m.longIn);
            const bool atStart = rng() % 2, compacted = rng() % 3 != 0;
            const uint64_t need = 1 + rng() % (rng() % 2 ? 4 : 64);
            const Scan want = model(b.data(), atStart, compacted, need);
            const Scan got = ki::blobscan::scan(b.data(), atStart, compacted, need);
            SCOPED_TRACE(testing::Message() << "mix " << m.zeroIn << "/" << m.twoIn << "/"
                                            << m.longIn << " case " << i);
            ASSERT_EQ(got.bytes, want.bytes);
            ASSERT_EQ(got.closed, want.closed);
            ASSERT_EQ(got.rogue, want.rogue);
            ASSERT_EQ(got.stop, want.stop);
            ASSERT_EQ(got.ended, want.ended);
            if (got.bytes && !got.ended) {
                ASSERT_EQ(got.atStart, want.atStart);
            }
        }
}

}  // namespace
