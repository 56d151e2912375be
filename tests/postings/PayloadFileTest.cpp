// Payload files and term-id tables on disk: new files, pulses across windows, head fields, shadow
// copies of dirty chunks, damaged files and heads, growth failure and a writer killed mid-flush.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "CrashHarness.h"
#include "FileSizeLimit.h"
#include "ScratchDir.h"
#include "TestLog.h"
#include "base/KILog.h"
#include "common/files/fd_obj.h"
#include "postings/Payload.h"

namespace {

using kitest::Bytes;
using kitest::ScratchDir;
constexpr int kFaulted = -7777;

fd_ptr *file_in(const ScratchDir &dir, const char *name, int flags = O_RDWR | O_CREAT) {
    fd_ptr *f = fd_create(dir.fd(), name, flags);
    EXPECT_NE(f, nullptr) << name;
    return f;
}

struct Payload {
    PayloadData pd;
    Payload() { _initPayload(&pd, true); }
    ~Payload() { freePayload(&pd); }
    bool open(const ScratchDir &dir, bool readOnly = false, bool withTable = true) {
        const int flags = readOnly ? O_RDONLY : O_RDWR | O_CREAT;
        return initPayload(&pd, file_in(dir, "indexPostings", flags),
                           withTable ? file_in(dir, "indexTermIds", flags) : nullptr, readOnly,
                           true, 95);
    }
    // Head bytes of the record.
    Bytes head() {
        Bytes b(kPayloadHeaderMaxBytes);
        uint8_t *cursor = b.data();
        payloadHeaderStore(&pd, cursor);
        b.resize(size_t(cursor - b.data()));
        return b;
    }
    bool restore(const Bytes &b) {
        const uint8_t *cursor = b.data();
        return payloadHeaderRestore(&pd, cursor, b.data() + b.size());
    }
};

// Appends records of the given lengths for term ids first, first - 1, ...; returns their offsets.
std::vector<uint64_t> flush(PayloadData *pd, TermId first, const std::vector<size_t> &lengths,
                            int *err = nullptr) {
    PayloadPulse pulse;
    payload_pulse_begin(&pulse, pd, false, nullptr, nullptr);
    std::vector<uint64_t> offsets;
    int rc = 0;
    for (size_t i = 0; i < lengths.size() && rc == 0; ++i) {
        const TermId t = first - TermId(i);
        Bytes record(lengths[i], uint8_t(t));
        uint64_t at = 0;
        rc = payload_pulse_append(&pulse, pd, t, i + 1 < lengths.size() ? t - 1 : 0, record.data(),
                                  record.size(), &at);
        if (rc == 0) {
            offsets.push_back(at);
            EXPECT_TRUE(termIdStoreSetOffset(&pd->termIds, t, at));
        }
    }
    const int endRc = payload_pulse_end(&pulse, pd);
    if (err) *err = rc ? rc : endRc;
    return offsets;
}

TEST(PayloadFile, NewPayloadAndItsTable) {
    ScratchDir dir;
    Payload p;
    ASSERT_TRUE(p.open(dir));
    EXPECT_EQ(dir.size_of("indexPostings"), 4096);
    EXPECT_EQ(dir.size_of("indexTermIds"), 8192);
    EXPECT_EQ(p.pd.payloadLimit, 4u);
    EXPECT_EQ(p.pd.payloadIndex, 4096u);
    EXPECT_EQ(p.pd.payloadBaseSize, 4096u);
    EXPECT_EQ(p.pd.termIds.termIdCount, 1u);
    EXPECT_EQ(p.pd.termIds.termIdSize, 1024u);
    EXPECT_EQ(termIdStoreAllocBulk(&p.pd.termIds, 0), 0);
    EXPECT_EQ(p.pd.termIds.termIdCount, 1u);
    EXPECT_EQ(termIdStoreAllocBulk(&p.pd.termIds, 3), 0);  // ids 1..3
    EXPECT_EQ(p.pd.termIds.termIdCount, 4u);
    EXPECT_FALSE(termIdStoreSetOffset(&p.pd.termIds, 4, 100));  // not handed out
    EXPECT_FALSE(termIdStoreSetOffset(&p.pd.termIds, 0, 100));  // reserved

    // An empty flush writes nothing.
    int err;
    EXPECT_TRUE(flush(&p.pd, 3, {}, &err).empty());
    EXPECT_EQ(err, 0);
    EXPECT_EQ(p.pd.payloadIndex, 4096u);

    // One pulse at the top of the file: records, then the header below them.
    const auto offsets = flush(&p.pd, 3, {10, 5, 7}, &err);
    ASSERT_EQ(err, 0);
    // Term 3 is highest: its record ends at 4096, delta 1 beneath it.
    EXPECT_EQ(offsets[0], 4096u - 10);
    EXPECT_EQ(offsets[1], 4096u - 10 - 1 - 5);
    EXPECT_EQ(offsets[2], 4096u - 10 - 1 - 5 - 1 - 7);
    EXPECT_EQ(p.pd.payloadIndex, 4096u - 25 - 20);
    PulseHeaderDisk h;
    ASSERT_EQ(PayloadReadPulseHeader(&p.pd, p.pd.payloadIndex, &h), 0);
    EXPECT_EQ(h.length, 25u);
    EXPECT_EQ(h.baseTermId, 1u);
    EXPECT_EQ(dir.read("indexPostings", off_t(offsets[2] - 1), 2), (Bytes{0x00, 0x01}));
    EXPECT_EQ(syncPayload(&p.pd), 0);
    EXPECT_FALSE(p.pd.sizeChanged);
}

// Exact stored bytes: the head fields of a new payload, a pulse header on disk and the term-id
// deltas of both formats (prefix form with its little-endian five-byte case, and base-128).
TEST(PayloadFile, StoredBytesOfHeadPulseHeaderAndDeltas) {
    ScratchDir dir;
    Payload p;
    ASSERT_TRUE(p.open(dir));
    // limit 4, index 4096, size 4096, base 4096, then count 1 and capacity 1024.
    EXPECT_EQ(p.head(), (Bytes{0x04, 0x80, 0x20, 0x80, 0x20, 0x80, 0x20, 0x01, 0x80, 0x08}));

    struct Case {
        bool legacy;
        TermId high, low;
        Bytes body;  // from the low end up: low's delta 0, low's record, high's delta, its record
    };
    const TermId far = (1u << 28) + 0x12345;
    const Case cases[] = {
        {false, 300, 2, {0x00, 0xAA, 0x81, 0x2A, 0xBB}},
        {true, 300, 2, {0x00, 0xAA, 0xAA, 0x02, 0xBB}},
        {false, far + 3, 3, {0x00, 0xAA, 0xF0, 0x45, 0x23, 0x01, 0x10, 0xBB}},
        {true, far + 3, 3, {0x00, 0xAA, 0xC5, 0xC6, 0x84, 0x80, 0x01, 0xBB}},
    };
    for (const auto &c : cases) {
        const uint64_t top = p.pd.payloadIndex;
        PayloadPulse pulse;
        payload_pulse_begin(&pulse, &p.pd, c.legacy, nullptr, nullptr);
        const uint8_t rh = 0xBB, rl = 0xAA;
        uint64_t atHigh = 0, atLow = 0;
        ASSERT_EQ(payload_pulse_append(&pulse, &p.pd, c.high, c.low, &rh, 1, &atHigh), 0);
        ASSERT_EQ(payload_pulse_append(&pulse, &p.pd, c.low, 0, &rl, 1, &atLow), 0);
        ASSERT_EQ(payload_pulse_end(&pulse, &p.pd), 0);
        const uint64_t header = p.pd.payloadIndex;
        ASSERT_EQ(header + 20 + c.body.size(), top) << c.legacy;
        EXPECT_EQ(dir.read("indexPostings", off_t(header + 20), c.body.size()), c.body);
        EXPECT_EQ(atLow, header + 21);
        EXPECT_EQ(atHigh, top - 1);
        Bytes want = {0xFF, 0xFF, 0xFF, 0xFF};
        for (int i = 0; i < 8; ++i) want.push_back(uint8_t(c.body.size() >> (8 * i)));
        for (int i = 0; i < 4; ++i) want.push_back(uint8_t(c.low >> (8 * i)));
        want.insert(want.end(), {0xFF, 0xFF, 0xFF, 0xFF});
        EXPECT_EQ(dir.read("indexPostings", off_t(header), 20), want) << c.legacy;
    }
}

TEST(PayloadFile, FreeingReportsSizeAndFill) {
    ScratchDir dir;
    kitest::LogCapture log(LOG_CI, kKILogInfo);
    {
        Payload p;
        ASSERT_TRUE(p.open(dir));
    }
    EXPECT_EQ(log.count("Payloads: 4KB 0.09"), 1u) << log.text();
}

TEST(PayloadFile, OverflowingFlushMakesTwoPulses) {
    ScratchDir dir;
    Payload p;
    ASSERT_TRUE(p.open(dir));
    ASSERT_EQ(termIdStoreAllocBulk(&p.pd.termIds, 10), 0);
    int err;
    // Four 1000-byte records fit the first window with their deltas; the fifth does not.
    const auto offsets = flush(&p.pd, 10, {1000, 1000, 1000, 1000, 1000, 1000}, &err);
    ASSERT_EQ(err, 0);
    ASSERT_EQ(offsets.size(), 6u);
    EXPECT_EQ(p.pd.payloadSize, 8192u);
    EXPECT_EQ(p.pd.payloadLimit, 4096u);
    EXPECT_EQ(dir.size_of("indexPostings"), 8192);
    // First pulse: header right below the fourth record, base = the term that did not fit (6).
    const uint64_t firstHeader = offsets[3] - 1 - 20;
    PulseHeaderDisk h;
    ASSERT_EQ(PayloadReadPulseHeader(&p.pd, firstHeader, &h), 0);
    EXPECT_EQ(h.length, 4096u - firstHeader - 20);
    EXPECT_EQ(h.baseTermId, 6u);
    // base + the lowest record's delta is that record's own term id (7).
    EXPECT_EQ(dir.read("indexPostings", off_t(firstHeader + 20), 1), Bytes{1});
    const Bytes zeros = dir.read("indexPostings", 4, size_t(firstHeader - 4));
    EXPECT_EQ(zeros, Bytes(firstHeader - 4, 0));
    // Second pulse at the top of [4096, 8192), ending with term 5 (delta 0).
    EXPECT_EQ(offsets[4], 8192u - 1000);
    ASSERT_EQ(PayloadReadPulseHeader(&p.pd, p.pd.payloadIndex, &h), 0);
    EXPECT_EQ(h.baseTermId, 5u);
    EXPECT_EQ(h.length, 8192u - p.pd.payloadIndex - 20);
    EXPECT_GE(p.pd.payloadIndex - p.pd.payloadLimit, 20u);

    // The head round-trips; offsets survive a reopen through the table.
    const Bytes head = p.head();
    uint64_t before;
    ASSERT_TRUE(termIdStoreGetOffset(&p.pd.termIds, 6, &before));
    ASSERT_EQ(syncPayload(&p.pd), 0);
    freePayload(&p.pd);
    _initPayload(&p.pd, true);
    ASSERT_TRUE(p.restore(head));
    ASSERT_TRUE(p.open(dir, true));
    TermIdStoreReader reader{&p.pd.termIds.store, nullptr};
    EXPECT_EQ(termIdStoreReaderGetNext(&reader, 6), before);
    bool failed = false;
    EXPECT_EQ(termIdStoreReaderGetNext(&reader, 5000, &failed), 0u);
    EXPECT_TRUE(failed);
}

TEST(PayloadFile, HeadsThatDoNotHoldTogetherAreRefused) {
    ScratchDir dir;
    Payload p;
    ASSERT_TRUE(p.open(dir));
    Bytes good = p.head();
    ASSERT_TRUE(p.restore(good));
    struct Case {
        const char *what;
        Bytes bytes;
    };
    const Case cases[] = {
        {"truncated", Bytes(good.begin(), good.end() - 1)},
        {"index above size", {0x04, 0x80, 0x40, 0x80, 0x20, 0x80, 0x20, 0x01, 0x80, 0x08}},
        {"limit below 4", {0x02, 0x80, 0x20, 0x80, 0x20, 0x80, 0x20, 0x01, 0x80, 0x08}},
        {"capacity below count", {0x04, 0x80, 0x20, 0x80, 0x20, 0x80, 0x20, 0x05, 0x04}},
        {"bad fifth byte",
         {0x04, 0x80, 0x20, 0x80, 0x20, 0x80, 0x20, 0x81, 0x80, 0x80, 0x80, 0x80, 0x01, 0x80,
          0x08}},
    };
    for (const auto &c : cases) {
        Payload q;
        EXPECT_FALSE(q.restore(c.bytes)) << c.what;
    }
    // Random heads: refused, or windows that hold together.
    std::mt19937 rng(5);
    for (int round = 0; round < 3000; ++round) {
        Bytes b = good;
        for (int k = 0; k < 1 + round % 4; ++k) b[rng() % b.size()] = uint8_t(rng());
        if (round % 5 == 0) b.resize(rng() % b.size());
        Payload q;
        if (!q.restore(b)) continue;
        if (q.pd.payloadSize == 0) continue;
        EXPECT_LE(q.pd.payloadLimit, q.pd.payloadIndex);
        EXPECT_LE(q.pd.payloadIndex, q.pd.payloadSize);
        EXPECT_GE(q.pd.payloadLimit, 4u);
        EXPECT_GE(q.pd.termIds.termIdSize, q.pd.termIds.termIdCount);
    }
}

TEST(PayloadFile, RecordLargerThanBufferAndWindow) {
    ScratchDir dir;
    Payload p;
    ASSERT_TRUE(p.open(dir));
    ASSERT_EQ(termIdStoreAllocBulk(&p.pd.termIds, 2), 0);
    Bytes big(150000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7 + i / 251);
    PayloadPulse pulse;
    payload_pulse_begin(&pulse, &p.pd, false, nullptr, nullptr);
    uint64_t at2 = 0, at1 = 0;
    const uint8_t small[3] = {9, 8, 7};
    ASSERT_EQ(payload_pulse_append(&pulse, &p.pd, 2, 1, small, 3, &at2), 0);
    ASSERT_EQ(payload_pulse_append(&pulse, &p.pd, 1, 0, big.data(), big.size(), &at1), 0);
    ASSERT_EQ(payload_pulse_end(&pulse, &p.pd), 0);
    EXPECT_EQ(p.pd.payloadSize, 524288u);
    EXPECT_EQ(at1 + big.size(), 524288u);
    EXPECT_EQ(dir.read("indexPostings", off_t(at1), big.size()), big);
    EXPECT_EQ(dir.read("indexPostings", off_t(at2), 3), Bytes(small, small + 3));
    // The small record's pulse was closed in the first window, based at the big record's id.
    PulseHeaderDisk h;
    ASSERT_EQ(PayloadReadPulseHeader(&p.pd, at2 - 1 - 20, &h), 0);
    EXPECT_EQ(h.baseTermId, 1u);
    EXPECT_EQ(h.length, 4u);
    ASSERT_EQ(PayloadReadPulseHeader(&p.pd, p.pd.payloadIndex, &h), 0);
    EXPECT_EQ(h.length, big.size() + 1);
}

TEST(PayloadFile, ReopenSetsTheRecordedSizeAndRefusesShortFiles) {
    ScratchDir dir;
    Bytes head;
    {
        Payload p;
        ASSERT_TRUE(p.open(dir));
        ASSERT_EQ(termIdStoreAllocBulk(&p.pd.termIds, 2), 0);
        int err;
        flush(&p.pd, 2, {100, 100}, &err);
        ASSERT_EQ(err, 0);
        ASSERT_EQ(syncPayload(&p.pd), 0);
        head = p.head();
    }
    ASSERT_TRUE(dir.truncate("indexPostings", 10000));
    {
        Payload p;
        ASSERT_TRUE(p.restore(head));
        ASSERT_TRUE(p.open(dir));
        EXPECT_EQ(dir.size_of("indexPostings"), 4096);
    }
    ASSERT_TRUE(dir.truncate("indexPostings", 3000));
    for (bool readOnly : {false, true}) {
        Payload p;
        ASSERT_TRUE(p.restore(head));
        EXPECT_FALSE(p.open(dir, readOnly)) << readOnly;
    }
    // A table shorter than its records.
    ASSERT_TRUE(dir.truncate("indexPostings", 4096));
    ASSERT_TRUE(dir.truncate("indexTermIds", 8));
    Payload p;
    ASSERT_TRUE(p.restore(head));
    EXPECT_FALSE(p.open(dir, true));
    // A new payload cannot be made read-only.
    Payload fresh;
    EXPECT_FALSE(
        initPayload(&fresh.pd, file_in(dir, "other", O_RDWR | O_CREAT), nullptr, true, false, 95));
}

TEST(PayloadFile, DamageUnderTheFaultGuardIsAnError) {
    ScratchDir dir;
    Payload p;
    ASSERT_TRUE(p.open(dir));
    ASSERT_EQ(termIdStoreAllocBulk(&p.pd.termIds, 600), 0);
    int err;
    flush(&p.pd, 600, std::vector<size_t>(600, 3), &err);
    ASSERT_EQ(err, 0);
    // A corrupted pulse header.
    const uint64_t header = p.pd.payloadIndex;
    const int fd = open(dir.path("indexPostings").c_str(), O_RDWR);
    const uint8_t junk[4] = {1, 2, 3, 4};
    ASSERT_EQ(pwrite(fd, junk, 4, off_t(header)), 4);
    close(fd);
    PulseHeaderDisk h;
    EXPECT_EQ(PayloadReadPulseHeader(&p.pd, header, &h), EILSEQ);
    EXPECT_EQ(PayloadReadPulseHeader(&p.pd, 8190, &h), EILSEQ);
    // The table file cut beneath its mapping: the read faults and the guard returns an error.
    ASSERT_TRUE(dir.truncate("indexTermIds", 0));
    TermIdStoreReader reader{&p.pd.termIds.store, nullptr};
    const int rc = ci_guarded_call(sStorageExceptionCallbacks, &p.pd.termIds.store, kFaulted, [&] {
        return static_cast<int>(termIdStoreReaderGetNext(&reader, 300) & 0x7FFFFFFF);
    });
    EXPECT_EQ(rc, kFaulted);
}

TEST(PayloadFile, ShadowCopiesMoveOnlyDirtyChunks) {
    ScratchDir dir;
    Payload p;
    ASSERT_TRUE(p.open(dir));
    // Two chunks of records, the second one short.
    ASSERT_EQ(termIdStoreAllocBulk(&p.pd.termIds, 20000), 0);
    ASSERT_EQ(p.pd.termIds.termIdCount, 20001u);
    const uint64_t length = 20001ull * 8;
    // Capacity grew; the head stores the new one.
    Bytes head = p.head();
    {
        Payload q;
        ASSERT_TRUE(q.restore(head));
        EXPECT_EQ(q.pd.termIds.termIdCount, 20001u);
        EXPECT_GE(q.pd.termIds.termIdSize, 20001u);
        EXPECT_EQ(q.pd.termIds.termIdSize * 8ull, p.pd.termIds.store._size);
    }
    fd_ptr *shadow = file_in(dir, "shadowIndexTermIds");
    KICancelFlag cancel;
    ASSERT_EQ(termIdStoreShadow(&p.pd.termIds, shadow, true, &cancel), 0);
    EXPECT_EQ(dir.size_of("shadowIndexTermIds"), off_t(length));
    // Nothing dirty: an incremental copy moves nothing.
    const int sfd = open(dir.path("shadowIndexTermIds").c_str(), O_RDWR);
    const uint64_t marker = 0x5151515151515151ull;
    ASSERT_EQ(pwrite(sfd, &marker, 8, 8 * 5), 8);
    ASSERT_EQ(pwrite(sfd, &marker, 8, 8 * 17000), 8);
    ASSERT_EQ(termIdStoreShadow(&p.pd.termIds, shadow, false, &cancel), 0);
    uint64_t v = 0;
    ASSERT_EQ(pread(sfd, &v, 8, 8 * 17000), 8);
    EXPECT_EQ(v, marker);
    // A write in the second chunk: only that chunk moves.
    ASSERT_TRUE(termIdStoreSetOffset(&p.pd.termIds, 17000, 4242));
    cancel.set(-1);  // stops only full copies
    ASSERT_EQ(termIdStoreShadow(&p.pd.termIds, shadow, false, &cancel), 0);
    ASSERT_EQ(pread(sfd, &v, 8, 8 * 17000), 8);
    EXPECT_EQ(v, 4242u);
    ASSERT_EQ(pread(sfd, &v, 8, 8 * 5), 8);
    EXPECT_EQ(v, marker);
    // A cancel returns 89, the code by which callers tell it from a failure.
    EXPECT_EQ(termIdStoreShadow(&p.pd.termIds, shadow, true, &cancel), 89);
    cancel.set(1);
    ASSERT_TRUE(termIdStoreSetOffset(&p.pd.termIds, 5, 77));
    EXPECT_EQ(termIdStoreShadow(&p.pd.termIds, shadow, false, &cancel), 89);
    cancel.clear();
    ASSERT_EQ(termIdStoreShadow(&p.pd.termIds, shadow, false, &cancel), 0);  // bit kept
    ASSERT_EQ(pread(sfd, &v, 8, 8 * 5), 8);
    EXPECT_EQ(v, 77u);
    close(sfd);
    fd_release(shadow);
}

TEST(PayloadFile, FailedExpansionKeepsTheOldWindow) {
    ScratchDir dir;
    Payload p;
    ASSERT_TRUE(p.open(dir));
    const PayloadData before = p.pd;
    int rc;
    {
        kitest::FileSizeLimit limit(6000);
        rc = growPayloadData(&p.pd, nullptr, nullptr);
    }
    EXPECT_NE(rc, 0);
    EXPECT_EQ(p.pd.payloadLimit, before.payloadLimit);
    EXPECT_EQ(p.pd.payloadIndex, before.payloadIndex);
    EXPECT_EQ(p.pd.payloadSize, before.payloadSize);
    EXPECT_EQ(growPayloadData(&p.pd, nullptr, nullptr), 0);
    EXPECT_EQ(p.pd.payloadSize, 8192u);
}

TEST(PayloadFile, CloneAndSwap) {
    ScratchDir dir;
    Payload p;
    ASSERT_TRUE(p.open(dir));
    PayloadData *clone = clonePayloadData(&p.pd, true);
    ASSERT_NE(clone, nullptr);
    EXPECT_GE(clone->pinned, 0);
    EXPECT_EQ(clone->payloadIndex, p.pd.payloadIndex);
    EXPECT_EQ(clone->termIds.store.file, nullptr);
    finalizePayloadData(clone);
    Payload other;
    other.pd.payloadSize = 77;
    PayloadDataSwapFiles(&p.pd, &other.pd);
    EXPECT_EQ(p.pd.payloadSize, 77u);
    EXPECT_EQ(other.pd.payloadSize, 4096u);
    PayloadDataSwapFiles(&p.pd, &other.pd);
    // An open copy reads the file its record had when it was taken, also after another file took
    // the record's place.
    struct stat st;
    ASSERT_EQ(fd_stat(p.pd.file, &st), 0);
    const off_t at = st.st_size;  // the record's file appends
    ASSERT_EQ(fd_pwrite(p.pd.file, "first", 5, at), 5);
    clone = clonePayloadData(&p.pd, true);
    ASSERT_NE(clone, nullptr);
    ScratchDir otherDir;
    Payload next;
    ASSERT_TRUE(next.open(otherDir));
    ASSERT_EQ(fd_pwrite(next.pd.file, "other", 5, at), 5);
    PayloadDataSwapFiles(&p.pd, &next.pd);
    char got[6] = {};
    EXPECT_EQ(fd_pread(clone->file, got, 5, at), 5);
    EXPECT_STREQ(got, "first");
    finalizePayloadData(clone);
    PayloadDataSwapFiles(&p.pd, &next.pd);
}

// A writer killed in the middle of a flush: reopened from the last committed head, every record
// it describes is intact and the next flush appends normally.
TEST(PayloadFile, WriterKilledMidFlushLosesNothingCommitted) {
    ScratchDir dir;
    const kitest::ChildEnd end = kitest::run_child(kitest::Stop::none(), [&] {
        Payload p;
        ASSERT_TRUE(p.open(dir));
        ASSERT_EQ(termIdStoreAllocBulk(&p.pd.termIds, 400), 0);
        int err;
        flush(&p.pd, 100, std::vector<size_t>(100, 9), &err);
        ASSERT_EQ(err, 0);
        ASSERT_EQ(syncPayload(&p.pd), 0);
        const Bytes head = p.head();
        const int fd = openat(dir.fd(), "head", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, head.data(), head.size()), ssize_t(head.size()));
        fsync(fd);
        close(fd);
        // The next flush overflows into a new window and dies half-way.
        PayloadPulse pulse;
        payload_pulse_begin(&pulse, &p.pd, false, nullptr, nullptr);
        for (TermId t = 400; t > 101; --t) {
            Bytes record(30, 0xEE);
            uint64_t at;
            ASSERT_EQ(
                payload_pulse_append(&pulse, &p.pd, t, t - 1, record.data(), record.size(), &at),
                0);
            if (p.pd.payloadSize > 8192 && t < 200) raise(SIGKILL);
        }
    });
    ASSERT_EQ(end.how, kitest::ChildEnd::How::kSignaled) << end.describe();
    const Bytes head = dir.read("head", 0, 64);

    Payload p;
    ASSERT_TRUE(p.restore(head));
    ASSERT_TRUE(p.open(dir));
    EXPECT_EQ(dir.size_of("indexPostings"), off_t(p.pd.payloadSize));
    PulseHeaderDisk h;
    ASSERT_EQ(PayloadReadPulseHeader(&p.pd, p.pd.payloadIndex, &h), 0);
    EXPECT_EQ(h.baseTermId, 1u);
    EXPECT_EQ(h.length, 100u * 10);
    for (TermId t = 1; t <= 100; ++t) {
        uint64_t at;
        ASSERT_TRUE(termIdStoreGetOffset(&p.pd.termIds, t, &at));
        EXPECT_EQ(dir.read("indexPostings", off_t(at), 9), Bytes(9, uint8_t(t))) << t;
    }
    int err;
    flush(&p.pd, 3, {5, 5, 5}, &err);
    EXPECT_EQ(err, 0);
    ASSERT_EQ(PayloadReadPulseHeader(&p.pd, p.pd.payloadIndex, &h), 0);
    EXPECT_EQ(h.length, 18u);
}

}  // namespace
