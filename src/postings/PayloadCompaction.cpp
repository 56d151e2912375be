// Payload compaction: pulse listing, reorder by new term id into a temporary file (created
// exclusively, 0600, no symlinks followed, removed before the call returns), then one merge of
// every reordered pulse straight into the new payload.
#include "postings/PayloadCompaction.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <queue>

#include "base/KIErrors.h"
#include "base/KILog.h"
#include "base/KIOrderedBuilders.h"
#include "common/files/fd_obj.h"
#include "host/faults/ContentIndexExceptionHandler.h"
#include "postings/PostingRecord.h"
#include "postings/disk_utils.h"

std::atomic<long> gCompactionExitAfterWrites{0};

namespace {

constexpr int kMalformed = -1;
constexpr size_t kWriteBuffer = 65536;
constexpr size_t kListBuffer = 4096;
constexpr size_t kMergeBuffer = 16 << 20;  // per pulse read by the merge, at most
constexpr size_t kMergeMinBuffer = 4096;
constexpr size_t kMergeBudget = 32 << 20;  // read buffers of the merge together
constexpr size_t kScratchRelease = 1 << 20;
constexpr uint64_t kWritebackStep = 8 << 20;
std::atomic<uint32_t> gNameCounter{0};

bool canceled(const KICancelFlag *cancel) { return ki_canceled(cancel); }

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

ssize_t compaction_pwrite(fd_ptr *file, const void *buf, size_t count, off_t offset) {
    const ssize_t n = fd_pwrite(file, buf, count, offset);
    if (gCompactionExitAfterWrites.load(std::memory_order_relaxed) > 0 &&
        gCompactionExitAfterWrites.fetch_sub(1) == 1)
        _exit(77);
    return n;
}

// ---- Output: a pulse list with its buffered writer ----

struct PayloadPulses {
    fd_ptr *file = nullptr;
    uint64_t fileOffset = 0;  // where buffer[0] goes
    std::vector<PayloadPulseEntry> pulses;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(kWriteBuffer);
    size_t buffered = 0;
    int err = 0;
    // Set for the new payload: its pages are handed to the device every kWritebackStep bytes, so
    // that the sync after the build finds them written instead of queueing them all at once.
    bool writeback = false;
    uint64_t writtenBack = 0;

    uint64_t offset() const { return fileOffset + buffered; }
    void flush() {
        if (err || !buffered) return;
        size_t done = 0;
        while (done < buffered) {
            const ssize_t n = compaction_pwrite(file, buffer.data() + done, buffered - done,
                                                static_cast<off_t>(fileOffset + done));
            if (n <= 0) {
                err = n < 0 ? ki::errno_or(-1) : -1;
                kiLogError(LOG_CI, "pwrite err:%d", err);
                return;
            }
            done += size_t(n);
        }
        fileOffset += buffered;
        buffered = 0;
        if (writeback && fileOffset - writtenBack >= kWritebackStep) {
            fd_start_writeback_range(file, off_t(writtenBack), off_t(fileOffset - writtenBack));
            writtenBack = fileOffset;
        }
    }
    void write(const void *bytes, size_t n) {
        const auto *p = static_cast<const uint8_t *>(bytes);
        while (n && !err) {
            if (buffered == buffer.size()) flush();
            if (err) return;
            const size_t take = std::min(n, buffer.size() - buffered);
            memcpy(buffer.data() + buffered, p, take);
            buffered += take;
            p += take;
            n -= take;
        }
    }
    void byte(uint8_t b) { write(&b, 1); }
    void vint64(uint64_t v) {
        uint8_t t[ci::kVIntReserve];
        write(t, ci::writeVInt64(t, 0, v));
    }
    void vint32(uint32_t v) {
        uint8_t t[ci::kVIntReserve];
        write(t, ci::writeVInt32(t, 0, v));
    }
    // The term-id delta of the next record of the open pulse.
    void term_id(uint32_t termId) {
        PayloadPulseEntry &e = pulses.back();
        uint32_t delta = termId;
        if (e.baseTermId == 0)
            e.baseTermId = termId;
        else
            delta = termId - e.lastTermId;
        e.lastTermId = termId;
        uint8_t t[ci::kVIntReserve];
        write(t, v2_writeVInt32(t, 0, delta));
    }
    void begin_pulse() { pulses.push_back({offset(), 0, 0, 0, true}); }
    void end_pulse() {
        flush();
        PayloadPulseEntry &e = pulses.back();
        e.length = offset() - e.offset;
        e.baseTermId = e.lastTermId = 0;
    }
};

// ---- Input: a buffered forward reader over a file range, skipping a hole ----

struct PayloadScanner {
    uint64_t holeStart = 0, holeEnd = 0;
    fd_ptr *file = nullptr;
    uint64_t bufferOffset = 0;  // file offset of buffer[0]
    uint64_t end = 0;
    std::vector<uint8_t> buffer;
    size_t cursor = 0, bufferEnd = 0;
    int err = 0;
    bool malformed = false;

    PayloadScanner(fd_ptr *f, uint64_t start, uint64_t stop, size_t size)
        : file(f), bufferOffset(start), end(stop), buffer(size) {}
    uint64_t position() const { return bufferOffset + cursor; }
    bool failed() const { return err || malformed; }

    // At least n bytes readable at the cursor, unless the data ends first.
    size_t ensure(size_t n) {
        if (bufferEnd - cursor >= n || err) return bufferEnd - cursor;
        uint64_t at = position();
        if (holeEnd > holeStart && at >= holeStart && at < holeEnd) {
            at = holeEnd;
            holeStart = holeEnd = 0;
            bufferOffset = at;
            cursor = bufferEnd = 0;
        }
        const size_t keep = bufferEnd - cursor;
        memmove(buffer.data(), buffer.data() + cursor, keep);
        bufferOffset += cursor;
        cursor = 0;
        bufferEnd = keep;
        uint64_t from = bufferOffset + bufferEnd;
        uint64_t want = std::min<uint64_t>(end > from ? end - from : 0, buffer.size() - bufferEnd);
        if (holeEnd > holeStart && from < holeStart) want = std::min(want, holeStart - from);
        while (want) {
            const ssize_t got =
                fd_pread(file, buffer.data() + bufferEnd, size_t(want), static_cast<off_t>(from));
            if (got < 0) {
                err = ki::errno_or(-1);
                kiLogError(LOG_CI, "pread err: %d", err);
                break;
            }
            if (got == 0) break;
            bufferEnd += size_t(got);
            from += uint64_t(got);
            want -= uint64_t(got);
            if (bufferEnd - cursor >= n) break;
        }
        return bufferEnd - cursor;
    }
    // Moves to a file position (inside the buffered bytes when they cover it).
    void seek(uint64_t pos) {
        if (pos >= bufferOffset && pos <= bufferOffset + bufferEnd) {
            cursor = size_t(pos - bufferOffset);
            return;
        }
        bufferOffset = pos;
        cursor = bufferEnd = 0;
    }
    bool bad() {
        malformed = true;
        return false;
    }
    bool vint64(uint64_t *v) {
        const size_t n = ensure(10);
        size_t p = cursor;
        if (!ci::readVInt64(buffer.data(), &p, cursor + n, v)) return bad();
        cursor = p;
        return true;
    }
    bool vint32(uint32_t *v) {
        const size_t n = ensure(5);
        size_t p = cursor;
        if (!ci::readVInt32(buffer.data(), &p, cursor + n, v)) return bad();
        cursor = p;
        return true;
    }
    bool v2_32(uint32_t *v) {
        const size_t n = ensure(5);
        size_t p = cursor;
        bool m = false;
        *v = v2_readVInt32(buffer.data(), &p, cursor + n, &m);
        if (m) return bad();
        cursor = p;
        return true;
    }
    bool v2_64(uint64_t *v) {
        const size_t n = ensure(9);
        size_t p = cursor;
        bool m = false;
        *v = v2_readVInt64(buffer.data(), &p, cursor + n, &m);
        if (m) return bad();
        cursor = p;
        return true;
    }
    // Copies n bytes to out (or skips them when out is NULL).
    bool copy(PayloadPulses *out, uint64_t n) {
        while (n) {
            const size_t have = ensure(1);
            if (!have) return bad();
            const size_t take = size_t(std::min<uint64_t>(have, n));
            if (out) out->write(buffer.data() + cursor, take);
            cursor += take;
            n -= take;
        }
        return true;
    }
    // Steps over a position run: v2 values up to a 0 that follows another 0.
    bool skip_positions() {
        bool zero = false;
        for (;;) {
            uint32_t v;
            if (!v2_32(&v)) return false;
            if (v == 0 && zero) return true;
            zero = v == 0;
        }
    }
};

// ---- Pulse listing ----

int list_pulses(PayloadData *pd, std::vector<PayloadPulseEntry> *pulses) {
    PayloadScanner s(pd->file, 0, pd->payloadSize, kListBuffer);
    s.holeStart = pd->payloadLimit;
    s.holeEnd = pd->payloadIndex;
    int ones = 0;
    while (s.ensure(1)) {
        const uint8_t b = s.buffer[s.cursor++];
        ones = b == 0xFF ? ones + 1 : 0;
        if (ones < 4) continue;
        ones = 0;
        if (s.ensure(16) < 16) break;
        uint64_t length;
        uint32_t base, magic;
        memcpy(&length, &s.buffer[s.cursor], 8);
        memcpy(&base, &s.buffer[s.cursor + 8], 4);
        memcpy(&magic, &s.buffer[s.cursor + 12], 4);
        s.cursor += 16;
        if (magic != kPulseMagic) continue;
        const uint64_t body = s.position();
        if (length > pd->payloadSize - body) {
            kiLogError(LOG_CI, "pulse at %llu of %llu bytes runs past the file",
                       (unsigned long long)body, (unsigned long long)length);
            return kMalformed;
        }
        pulses->push_back({body, length, base, 0, false});
        s.seek(body + length);
    }
    return s.err;
}

int window_class(uint64_t offset, uint64_t base) {
    if (offset <= base) return 0;
    return 63 - __builtin_clzll(offset);
}

// ---- Reorder ----

struct ReorderInfo {
    uint32_t newTermId;
    uint32_t offset;  // from the body's start
    uint32_t length;  // kRewritten set: the header and the run rewritten in place
};
constexpr uint32_t kRewritten = 1u << 31;

bool new_term(const TermIdMap *map, uint32_t termId, uint32_t *newId) {
    if (termId >= map->count || map->newIds[termId] == 0) return false;
    *newId = map->newIds[termId];
    return true;
}

// Steps over one postings record at body[*p].
bool step_posting(const uint8_t *body, size_t length, size_t *p) {
    uint64_t h;
    if (!ci::readVInt64(body, p, length, &h)) return false;
    if (h & 1) {
        uint32_t n;
        if (!ci::readVInt32(body, p, length, &n) || n > length - *p) return false;
        *p += n;
        return true;
    }
    uint64_t d;
    uint32_t f;
    PostingType t;
    return unpackPosting(body, p, length, &d, &f, &t);
}

bool read_header(const uint8_t *body, size_t length, size_t *p, uint64_t *a, uint64_t *b) {
    bool m = false;
    const uint64_t v = v2_readVInt64(body, p, length, &m);
    uint64_t w = v;
    if (!m && (v & 1)) w = v2_readVInt64(body, p, length, &m);
    if (m || (w & 1)) return false;
    *a = (v & 1) ? v >> 1 : 0;
    *b = w >> 1;
    return true;
}

// Steps over one value of a position run at bytes[*p] (32-bit variant) and tells whether it is 0;
// false when it runs past n. Most values are single bytes, which need no decoding.
inline bool step_value(const uint8_t *bytes, size_t *p, size_t n, bool *zero) {
    if (*p < n && bytes[*p] < 0x80) {
        *zero = bytes[(*p)++] == 0;
        return true;
    }
    bool m = false;
    *zero = v2_readVInt32(bytes, p, n, &m) == 0;
    return !m;
}

// Steps over the values at bytes[*p] up to and including the first 0; false when they run past
// n. Eight single-byte values are tested at a time; wide values are stepped over by their first
// byte (a 0 in the wide form counts as the 0).
inline bool step_to_zero(const uint8_t *bytes, size_t *p, size_t n) {
    constexpr uint64_t kHigh = 0x8080808080808080ull, kOnes = 0x0101010101010101ull;
    size_t i = *p;
    for (;;) {
        if constexpr (std::endian::native == std::endian::little) {
            if (i + 8 <= n) {
                uint64_t w;
                memcpy(&w, bytes + i, 8);
                const uint64_t wide = w & kHigh;
                // Bytes below the first wide value are single-byte values.
                const uint64_t below = wide ? (wide & -wide) - 1 : ~0ull;
                const uint64_t zeros = (w - kOnes) & ~w & kHigh & below;
                if (zeros) {
                    *p = i + size_t(__builtin_ctzll(zeros) >> 3) + 1;
                    return true;
                }
                if (!wide) {
                    i += 8;
                    continue;
                }
                i += size_t(__builtin_ctzll(wide) >> 3);
            }
        }
        if (i >= n) return false;
        const uint8_t first = bytes[i];
        if (first < 0x80) {
            ++i;
            if (first == 0) {
                *p = i;
                return true;
            }
            continue;
        }
        // The 32-bit variant: from F0 on, four value bytes follow.
        const size_t len = first >= 0xF0 ? 5 : v2_length_from_first(first);
        if (len > n - i) return false;
        bool zero = len == 5 || (first & (0xFFu >> len)) == 0;
        for (size_t k = 1; zero && k < len; ++k) zero = bytes[i + k] == 0;
        i += len;
        if (zero) {
            *p = i;
            return true;
        }
    }
}

// Steps over a position run: values up to a 0 that follows another 0.
bool step_run(const uint8_t *body, size_t length, size_t *p) {
    for (;;) {
        if (!step_to_zero(body, p, length)) return false;
        size_t q = *p;
        bool zero;
        if (!step_value(body, &q, length, &zero)) return false;
        if (zero) {
            *p = q;
            return true;
        }
    }
}

bool step_positions(const uint8_t *body, size_t length, size_t *p) {
    uint64_t a, b;
    if (!read_header(body, length, p, &a, &b)) return false;
    return step_run(body, length, p);
}

// The deleted documents as plain words, read by every helper without a call per document.
struct DeletedDocs {
    int64_t count = 0;
    std::vector<uint64_t> words;
    explicit DeletedDocs(const bit_vector *v) : count(v->count), words(size_t(v->count + 63) / 64) {
        for (int64_t d = 0; d < count; ++d)
            if (bit_vector_get(v, d)) words[size_t(d >> 6)] |= uint64_t(1) << (d & 63);
    }
};

bool is_deleted(const DeletedDocs *deleted, uint32_t docId) {
    if (int64_t(docId) < deleted->count) return (deleted->words[docId >> 6] >> (docId & 63)) & 1;
    kiLogInfo(LOG_CI, "bitIndex (%d) out of range (%d)\n", (int)docId, (int)deleted->count);
    return false;
}

// Steps over the run at bytes[*p] and rewrites it in place, front to back, into the form
// rewrite_runs gives (without its closing 0): *p moves past the run, *kept is the end of the
// rewritten bytes. A run that opens with a 0 is only stepped over (*kept 0) and left for
// rewrite_runs; false for a malformed run.
bool rewrite_run_in_place(uint8_t *bytes, size_t n, size_t *p, const DeletedDocs *deleted,
                          size_t *kept) {
    size_t at = *p, w = at;
    *kept = 0;
    uint32_t docId = 0;
    bool first = true;
    for (;;) {
        bool m = false;
        const uint32_t delta = v2_readVInt32(bytes, &at, n, &m);
        if (m) return false;
        if (delta == 0) {
            if (first) return step_run(bytes, n, p);
            break;
        }
        if (!first && delta >= docId) return false;
        docId = first ? delta : docId - delta;
        first = false;
        const size_t start = at;
        if (!step_to_zero(bytes, &at, n)) return false;
        if (is_deleted(deleted, docId)) {
            bytes[w++] = 0x01;
            bytes[w++] = 0x00;
        } else {
            memmove(bytes + w, bytes + start, at - start);
            w += at - start;
        }
    }
    *p = at;
    *kept = w;
    return true;
}

// A byte range of position runs, in the pulse body (from >= 0) or in the old file.
struct RunRange {
    bool inFile;
    uint64_t at;
    uint64_t length;
};

// Reads [at, at + n) of the old file.
bool read_old(PayloadData *old, uint64_t at, uint64_t n, std::vector<uint8_t> *out) {
    out->resize(size_t(n));
    if (at + n > old->payloadSize) return false;
    const ssize_t got = fd_pread(old->file, out->data(), size_t(n), static_cast<off_t>(at));
    return got == static_cast<ssize_t>(n);
}

// The run of the position-updates record at offset: its header (even: only the next B) and run.
bool chain_record(PayloadData *old, uint64_t offset, uint64_t *next, RunRange *run) {
    PayloadScanner s(old->file, offset, old->payloadSize, 4096);
    uint64_t v;
    if (!s.v2_64(&v) || (v & 1)) return false;
    *next = v >> 1;
    const uint64_t start = s.position();
    if (!s.skip_positions()) return false;
    *run = {true, start, s.position() - start};
    return true;
}

// Rewrites document blobs without their deltas, deleted documents as 01 00; bytes end at a 0
// document delta or at the end.
bool rewrite_runs(const std::vector<std::pair<const uint8_t *, size_t>> &runs,
                  const DeletedDocs *deleted, std::vector<uint8_t> *scratch) {
    for (const auto &[bytes, n] : runs) {
        size_t p = 0;
        uint32_t docId = 0;
        bool first = true;
        while (p < n) {
            bool m = false;
            const uint32_t delta = v2_readVInt32(bytes, &p, n, &m);
            if (m) return false;
            if (delta == 0) break;  // the record's end
            if (!first && delta >= docId) return false;
            docId = first ? delta : docId - delta;
            first = false;
            const size_t start = p;
            if (!step_to_zero(bytes, &p, n)) return false;
            if (deleted && is_deleted(deleted, docId)) {
                scratch->push_back(0x01);
                scratch->push_back(0x00);
            } else {
                scratch->insert(scratch->end(), bytes + start, bytes + p);
            }
        }
    }
    scratch->push_back(0);
    return true;
}

// A pulse read and stepped over: its records sorted by new term id (own runs rewritten in place
// when documents are deleted), or the error that ended it.
struct PreparedPulse {
    std::vector<uint8_t> body;
    std::vector<ReorderInfo> infos;
    int err = 0;
};

void prepare_pulse(PayloadData *old, const PayloadPulseEntry &pulse, int kind,
                   const DeletedDocs *deleted, const TermIdMap *map, PreparedPulse *pp) {
    pp->err = 0;
    pp->infos.clear();
    std::vector<uint8_t> &body = pp->body;
    if (pulse.length > UINT32_MAX) {
        pp->err = kMalformed;
        return;
    }
    if (!read_old(old, pulse.offset, pulse.length, &body)) {
        pp->err = ki::errno_or(kMalformed);
        return;
    }
    const bool inPlace = deleted && body.size() < kRewritten;
    size_t p = 0;
    uint32_t termId = pulse.baseTermId;
    while (p < body.size()) {
        bool m = false;
        termId += v2_readVInt32(body.data(), &p, body.size(), &m);
        uint32_t newId;
        const size_t start = p;
        size_t kept = 0;
        bool ok = !m && new_term(map, termId, &newId);
        if (ok && kind == kCompactPostings) {
            ok = step_posting(body.data(), body.size(), &p);
        } else if (ok && !inPlace) {
            ok = step_positions(body.data(), body.size(), &p);
        } else if (ok) {
            // With deleted documents the run is rewritten as it is stepped over.
            uint64_t a, b;
            ok = read_header(body.data(), body.size(), &p, &a, &b) &&
                 rewrite_run_in_place(body.data(), body.size(), &p, deleted, &kept);
        }
        if (!ok) {
            kiLogError(LOG_CI, "malformed record of term %u at %llu", termId,
                       (unsigned long long)(pulse.offset + start));
            pp->err = kMalformed;
            return;
        }
        if (kept)
            pp->infos.push_back({newId, uint32_t(start), uint32_t(kept - start) | kRewritten});
        else
            pp->infos.push_back({newId, uint32_t(start), uint32_t(p - start)});
    }
    std::stable_sort(
        pp->infos.begin(), pp->infos.end(),
        [](const ReorderInfo &a, const ReorderInfo &b) { return a.newTermId < b.newTermId; });
}

struct ReorderScratch {
    std::vector<uint8_t> scratch, chainBytes, piece;
    std::vector<RunRange> ranges;
    std::vector<std::pair<size_t, size_t>> spans;  // into chainBytes
    std::vector<std::pair<const uint8_t *, size_t>> runs;
};

// Writes a prepared pulse's records in new term id order into the open output pulse.
int write_prepared(PayloadData *old, const PreparedPulse &pp, PayloadPulses *out, int kind,
                   const DeletedDocs *deleted, ReorderScratch *s) {
    for (const ReorderInfo &info : pp.infos) {
        out->term_id(info.newTermId);
        const uint8_t *rec = pp.body.data() + info.offset;
        const bool rewritten = info.length & kRewritten;
        const uint32_t length = info.length & ~kRewritten;
        if (kind == kCompactPostings) {
            out->write(rec, length);
            continue;
        }
        size_t q = 0;
        uint64_t a, b;
        if (!read_header(rec, length, &q, &a, &b)) return kMalformed;
        // The record's own run, then the runs of its position-updates chain.
        s->ranges.clear();
        const uint64_t own = length - q;
        // A rewritten own run is in its final form already (only the chain's are rewritten).
        if (!rewritten && b == 0) {
            if (own <= 2) return kMalformed;
            s->ranges.push_back({false, q, own});
        } else {
            if (!rewritten && own >= 3) s->ranges.push_back({false, q, own - 1});
            uint64_t next = b;
            for (int guard = 0; next; ++guard) {
                RunRange run;
                uint64_t further;
                if (guard > 1 << 20 || !chain_record(old, next, &further, &run)) return kMalformed;
                if (further) {
                    if (run.length >= 3) s->ranges.push_back({true, run.at, run.length - 1});
                } else {
                    if (run.length <= 2) return kMalformed;
                    s->ranges.push_back(run);
                }
                next = further;
            }
        }
        // Chain runs are read from the old file into one buffer; body runs stay in place.
        s->chainBytes.clear();
        s->spans.clear();
        for (const RunRange &r : s->ranges) {
            if (!r.inFile) continue;
            if (!read_old(old, r.at, r.length, &s->piece)) return kMalformed;
            s->spans.push_back({s->chainBytes.size(), s->piece.size()});
            s->chainBytes.insert(s->chainBytes.end(), s->piece.begin(), s->piece.end());
        }
        s->runs.clear();
        size_t chain = 0;
        for (const RunRange &r : s->ranges) {
            if (r.inFile) {
                s->runs.push_back(
                    {s->chainBytes.data() + s->spans[chain].first, s->spans[chain].second});
                ++chain;
            } else {
                s->runs.push_back({rec + r.at, size_t(r.length)});
            }
        }
        if (!deleted) {
            uint64_t total = 0;
            for (auto &r : s->runs) total += r.second;
            out->vint64(total);
            for (auto &r : s->runs) out->write(r.first, r.second);
            continue;
        }
        s->scratch.clear();
        if (!rewrite_runs(s->runs, deleted, &s->scratch)) return kMalformed;
        const uint64_t ownBytes = rewritten ? own : 0;
        out->vint64(ownBytes + s->scratch.size());
        out->write(rec + q, size_t(ownBytes));
        out->write(s->scratch.data(), s->scratch.size());
        if (s->scratch.capacity() > kScratchRelease) std::vector<uint8_t>().swap(s->scratch);
    }
    return 0;
}

// Pulses are prepared on helper threads, in order and a window ahead of the writer, which
// writes them in pulse order: the bytes are those one thread writes. Bodies beyond the one the
// writer waits for are held up to kPrepareAheadBytes together.
constexpr unsigned kPreparers = 3;
constexpr uint32_t kPrepareWindow = 2 * kPreparers;
constexpr size_t kPrepareAheadBytes = size_t(48) << 20;

class PulsePreparers {
public:
    struct State {};
    using Builders = KIOrderedBuilders<PreparedPulse, kPrepareWindow, PulsePreparers>;

    PulsePreparers(PayloadData *old, const std::vector<PayloadPulseEntry> &in, int kind,
                   const DeletedDocs *deleted, const TermIdMap *map)
        : old_(old), in_(in), kind_(kind), deleted_(deleted), map_(map),
          builders_(this, uint32_t(in.size())) {}

    // False when no helper thread could be started.
    bool start() { return builders_.start(kPreparers); }
    // Waits for pulse k (taken in order) and returns it; the next call frees it.
    PreparedPulse &take(uint32_t k) { return builders_.take(k, true); }
    void stop() { builders_.stop(); }

    // Bodies of the pulses taken after the one the writer is on stay within the bound.
    bool ahead(uint32_t next, uint32_t consumed, const Builders::Slot *) const {
        uint64_t n = in_[next].length;
        for (uint32_t k = consumed + 1; k < next; ++k) n += in_[k].length;
        return n <= kPrepareAheadBytes;
    }
    // Under the guards the writer's thread runs under: a fault or a failed check ends the pulse
    // with the error it would have given there.
    void build(uint32_t k, PreparedPulse *done, State *) {
        const auto prepare = [&] {
            try {
                prepare_pulse(old_, in_[k], kind_, deleted_, map_, done);
            } catch (const std::bad_alloc &) {
                done->err = ENOMEM;
            }
            return 0;
        };
        const int rc = ci_guarded_call(sAssertExceptionCallbacks, nullptr, -1, [&] {
            return map_->guard ? ci_guarded_call(*map_->guard, map_->guardContext, -1, prepare, 0,
                                                 -1, true)
                               : prepare();
        });
        if (rc != 0) done->err = rc;
    }

private:
    PayloadData *old_;
    const std::vector<PayloadPulseEntry> &in_;
    const int kind_;
    const DeletedDocs *deleted_;
    const TermIdMap *map_;
    Builders builders_;  // last: its helpers end before the rest goes
};

int PayloadPulsesReorder(PayloadData *old, const std::vector<PayloadPulseEntry> &in,
                         PayloadPulses *out, int kind, const bit_vector *deleted,
                         const TermIdMap *map, const KICancelFlag *cancel) {
    const auto t = std::chrono::steady_clock::now();
    PreparedPulse own;
    ReorderScratch scratch;
    std::optional<DeletedDocs> docs;
    if (deleted) docs.emplace(deleted);
    const DeletedDocs *gone = docs ? &*docs : nullptr;
    PulsePreparers preparers(old, in, kind, gone, map);
    // Positions are the longer of the two payloads to reorder; their pulses go to helpers.
    const bool threaded =
        kind == kCompactPositions && in.size() > 1 && in.size() < UINT32_MAX && preparers.start();
    const CICleanUpScope stopPreparers([](void *p) { static_cast<PulsePreparers *>(p)->stop(); },
                                       &preparers);
    int err = 0;
    for (size_t k = 0; k < in.size(); ++k) {
        if (canceled(cancel) || err || out->err) break;
        PreparedPulse *pp = &own;
        if (threaded)
            pp = &preparers.take(uint32_t(k));
        else
            prepare_pulse(old, in[k], kind, gone, map, &own);
        if ((err = pp->err)) break;
        out->begin_pulse();
        if ((err = write_prepared(old, *pp, out, kind, gone, &scratch))) break;
        out->end_pulse();
    }
    preparers.stop();
    kiLogInfo(LOG_CI, "Reorder time (%f)", seconds_since(t));
    return err ? err : out->err;
}

// ---- Records of pulses written here ----

// Appends the record at the scanner in the form wanted: postings with a one-byte link word,
// positions with (non-final) or without (final) their length prefix.
bool PayloadPulsesAppend(PayloadScanner *s, PayloadPulses *out, int kind, bool final,
                         uint64_t limit) {
    if (kind == kCompactPostings) {
        uint64_t h;
        if (!s->vint64(&h)) return false;
        if (h & 1) {
            uint32_t n;
            if (!s->vint32(&n) || s->position() + n > limit) return s->bad();
            out->byte(0x01);
            out->vint32(n);
            return s->copy(out, n);
        }
        uint64_t v;
        if (!s->vint64(&v)) return false;
        out->byte(0x00);
        out->vint64(v);
        if (!(v & 1)) {
            uint32_t f;
            if (!s->vint32(&f)) return false;
            out->vint32(f);
            if (f == 0) {
                uint32_t type;
                if (!s->vint32(&type) || type > 2) return s->bad();
                out->vint32(type);
            }
        }
        return true;
    }
    uint64_t n;
    if (!s->vint64(&n) || s->position() + n > limit) return s->bad();
    if (!final) out->vint64(n);
    return s->copy(out, n);
}

// A term's first record for a join: a chunk's length (its bytes stay at the scanner) or a
// single's one-document part.
struct Contribution {
    uint32_t chunkBytes = 0;
    uint8_t part[kSinglePostingMaxBytes];
    uint8_t partLength = 0;
    bool single = false;  // a normal (type 0) single posting
    uint64_t doc = 0;
};

bool PayloadScannerFirstPostingIfLink(PayloadScanner *s, uint64_t limit, Contribution *c) {
    uint64_t h;
    if (!s->vint64(&h)) return false;
    *c = Contribution{};
    if (h & 1) {
        uint32_t n;
        if (!s->vint32(&n) || s->position() + n > limit) return s->bad();
        c->chunkBytes = n;
        return true;
    }
    uint64_t v;
    uint32_t f = 1, type = 0;
    if (!s->vint64(&v)) return false;
    if (!(v & 1)) {
        if (!s->vint32(&f)) return false;
        if (f == 0 && (!s->vint32(&type) || type > 2)) return s->bad();
    }
    c->partLength = uint8_t(packPostingChunkForSingleDocIDOfType(c->part, v >> 1, PostingType(type)));
    c->single = type == 0;
    c->doc = v >> 1;
    return true;
}

struct PulseReader {
    PayloadScanner s;
    uint64_t limit;
    uint32_t termId = 0;
    PulseReader(fd_ptr *file, const PayloadPulseEntry &e, size_t size)
        : s(file, e.offset, e.offset + e.length, size), limit(e.offset + e.length) {
        termId = e.baseTermId;
    }
    // Reads the next term-id delta; false at the end of the body or on a bad delta.
    bool next() {
        if (s.position() >= limit) return false;
        uint32_t d;
        if (!s.v2_32(&d)) return false;
        termId += d;
        return true;
    }
    int error() const { return s.err ? s.err : s.malformed ? kMalformed : 0; }
};

// One term's record in a pulse, as the pairwise joins see it: the pulse it would lie in after
// each pass (pulse 2j joins 2j + 1, the newer first, into pulse j of the next pass).
struct Holder {
    uint32_t index;
    bool single;  // a normal single posting not yet joined with another record
    uint64_t doc;
};

// Two normal single postings joined must have the newer document above the older; checked over
// the same pairs the pairwise passes would join. holders ascend by pulse.
bool joins_keep_order(std::vector<Holder> *holders, uint32_t termId) {
    std::vector<Holder> &h = *holders;
    while (h.size() > 1) {
        size_t kept = 0;
        for (size_t i = 0; i < h.size(); ++kept) {
            Holder a = h[i++];
            if (i < h.size() && (h[i].index >> 1) == (a.index >> 1)) {
                const Holder &b = h[i++];
                if (a.single && b.single && a.doc <= b.doc) {
                    kiLogError(LOG_CI, "term %u: newer posting %llu not above older %llu", termId,
                               (unsigned long long)a.doc, (unsigned long long)b.doc);
                    return false;
                }
                a.single = false;
            }
            a.index >>= 1;
            h[kept] = a;
        }
        h.resize(kept);
    }
    return true;
}

// Writes one term held by several pulses (`at`, newest first) in its final form: postings as one
// chunk record of every pulse's contribution, positions as one run of every pulse's runs, each
// but the oldest without its closing 0. These are the bytes the pairwise joins build.
bool join_term(std::vector<PulseReader> &readers, const std::vector<uint32_t> &at, int kind,
               uint32_t termId, PayloadPulses *out) {
    if (kind == kCompactPostings) {
        std::vector<Contribution> parts(at.size());
        std::vector<Holder> holders;
        uint64_t total = 0;
        for (size_t k = 0; k < at.size(); ++k) {
            PulseReader &r = readers[at[k]];
            if (!PayloadScannerFirstPostingIfLink(&r.s, r.limit, &parts[k])) return false;
            total += parts[k].chunkBytes + parts[k].partLength;
            holders.push_back({at[k], parts[k].single, parts[k].doc});
        }
        if (!joins_keep_order(&holders, termId)) return false;
        out->byte(0x01);
        out->vint32(uint32_t(total));
        for (size_t k = 0; k < at.size(); ++k) {
            if (parts[k].chunkBytes) {
                if (!readers[at[k]].s.copy(out, parts[k].chunkBytes)) return false;
            } else {
                out->write(parts[k].part, parts[k].partLength);
            }
        }
        return true;
    }
    for (size_t k = 0; k < at.size(); ++k) {
        PulseReader &r = readers[at[k]];
        uint64_t n;
        if (!r.s.vint64(&n) || n == 0 || r.s.position() + n > r.limit) return r.s.bad();
        const bool oldest = k + 1 == at.size();
        if (!r.s.copy(out, oldest ? n : n - 1) || (!oldest && !r.s.copy(nullptr, 1))) return false;
    }
    return true;
}

// Merges every reordered pulse at once into the new payload from its payloadLimit upward, filling
// its term-id table: the result of pairwise passes down to one pulse and its final copy, without
// the passes' intermediate files.
int merge_into_payload(fd_ptr *file, const std::vector<PayloadPulseEntry> &pulses, PayloadData *np,
                       int kind, const KICancelFlag *cancel, std::atomic<uint32_t> *filled) {
    const auto t = std::chrono::steady_clock::now();
    const size_t buffer = std::clamp(kMergeBudget / pulses.size(), kMergeMinBuffer, kMergeBuffer);
    std::vector<PulseReader> readers;
    readers.reserve(pulses.size());
    using Next = std::pair<uint32_t, uint32_t>;  // term id, pulse
    std::priority_queue<Next, std::vector<Next>, std::greater<Next>> heap;
    for (const PayloadPulseEntry &e : pulses) {
        // A pulse shorter than its share reads into no more than it holds.
        readers.emplace_back(file, e,
                             size_t(std::clamp<uint64_t>(e.length, kMergeMinBuffer, buffer)));
        if (readers.back().next())
            heap.push({readers.back().termId, uint32_t(readers.size() - 1)});
        else if (int err = readers.back().error())
            return err;
    }
    PayloadPulses out;
    out.file = np->file;
    out.fileOffset = out.writtenBack = np->payloadLimit;
    out.writeback = true;
    bool first = true;
    std::vector<uint32_t> at;
    while (!heap.empty()) {
        if (canceled(cancel)) return kCICanceled;
        const uint32_t termId = heap.top().first;
        at.clear();
        while (!heap.empty() && heap.top().first == termId) {
            at.push_back(heap.top().second);
            heap.pop();
        }
        if (first && kind == kCompactPostings && termId >= 2) {
            kiLogError(LOG_CI, "expected term id 1%d", (int)termId);
            return -1;
        }
        first = false;
        if (!termIdStoreSetOffset(&np->termIds, termId, out.offset())) {
            kiLogError(LOG_CI, "term id %u beyond the new table", termId);
            return kMalformed;
        }
        if (filled) filled->store(termId, std::memory_order_release);
        PulseReader &r = readers[at[0]];
        const bool ok = at.size() == 1 ? PayloadPulsesAppend(&r.s, &out, kind, true, r.limit)
                                       : join_term(readers, at, kind, termId, &out);
        for (uint32_t i : at) {
            if (int err = readers[i].error()) return err;
            if (ok && readers[i].next()) heap.push({readers[i].termId, i});
        }
        if (!ok) return kMalformed;
        if (out.err) return out.err;
    }
    for (const PulseReader &r : readers)
        if (int err = r.error()) return err;
    out.flush();
    if (out.err) return out.err;
    np->payloadIndex = np->payloadLimit;
    np->payloadSize = np->payloadBaseSize = out.offset();
    np->sizeChanged = true;
    if (pulses.size() > 1)
        kiLogInfo(LOG_CI, "Compact iteration:1, src cnt:%d, new cnt:1, time (%f)",
                  (int)pulses.size(), seconds_since(t));
    return 0;
}

// ---- Temporary files ----

struct TempFile {
    fd_ptr *file = nullptr;
    ~TempFile() { remove(); }
    void remove() {
        if (!file) return;
        (void)fd_unlink(file);
        fd_release(file);
        file = nullptr;
    }
};

int create_temp(int dirfd, const char *prefix, int which, TempFile *out) {
    char name[1024];
    const int n = snprintf(name, sizeof(name), "%s.qvs.%d.%u.compactPayloads%d.idx", prefix,
                           (int)getpid(), gNameCounter.fetch_add(1) + 1, which);
    if (n < 0 || size_t(n) >= sizeof(name)) return ENAMETOOLONG;
    // Exclusive and mode 0600; fd_create never follows a symbolic link.
    out->file = fd_create(dirfd, name, O_RDWR | O_CREAT | O_EXCL);
    if (!out->file) {
        const int err = ki::errno_or(-1);
        kiLogError(LOG_CI, "open err:%d %s", err, name);
        return err;
    }
    return 0;
}

// Starts a pass's output: a zero-length header at 0, so that no record begins at offset 0.
void start_output(PayloadPulses *out, fd_ptr *file) {
    *out = PayloadPulses{};
    out->file = file;
    const PulseHeaderDisk header{kPulseMagic, 0, 0, kPulseMagic};
    out->write(&header, sizeof(header));
}

int compact_once(PayloadData *np, int kind, const bit_vector *deleted, const TermIdMap *map,
                 PayloadData *old, const char *prefix, int tmpDirFd, const KICancelFlag *cancel,
                 std::atomic<uint32_t> *filled, bool *finalReached) {
    const auto t = std::chrono::steady_clock::now();
    std::vector<PayloadPulseEntry> pulses;
    int err = PayloadListPulses(old, &pulses);
    if (err) return err;
    if (canceled(cancel)) return kCICanceled;
    if (pulses.empty()) return 0;
    const int dirfd = tmpDirFd >= 0 ? tmpDirFd : fd_parent_fd(old->file);
    TempFile file;
    if ((err = create_temp(dirfd, prefix, 1, &file))) return err;
    PayloadPulses reordered;
    start_output(&reordered, file.file);
    err = PayloadPulsesReorder(old, pulses, &reordered, kind, deleted, map, cancel);
    if (!err && canceled(cancel)) err = kCICanceled;
    if (!err && !reordered.pulses.empty()) {
        *finalReached = true;
        err = merge_into_payload(file.file, reordered.pulses, np, kind, cancel, filled);
    }
    kiLogInfo(LOG_CI, "Compacted payloads (%f)\n", seconds_since(t));
    return err;
}

}  // namespace

int PayloadListPulses(PayloadData *pd, std::vector<PayloadPulseEntry> *pulses) {
    pulses->clear();
    const int err = list_pulses(pd, pulses);
    if (err) return err;
    const uint64_t base = pd->payloadBaseSize;
    std::stable_sort(pulses->begin(), pulses->end(),
                     [base](const PayloadPulseEntry &a, const PayloadPulseEntry &b) {
                         const int ca = window_class(a.offset, base),
                                   cb = window_class(b.offset, base);
                         if (ca != cb) return ca > cb;
                         return a.offset < b.offset;
                     });
    return 0;
}

int CICompactPayloads(PayloadData *newPayload, int kind, const bit_vector *deleted,
                      const TermIdMap *map, PayloadData *old, const char *namePrefix, int tmpDirFd,
                      const KICancelFlag *cancel, std::atomic<uint32_t> *filled) {
    kiLogInfo(LOG_CI, "Compacting %s payloads ", kind == kCompactPostings ? "posting" : "position");
    bool finalReached = false;
    int err = compact_once(newPayload, kind, deleted, map, old, namePrefix, tmpDirFd, cancel,
                           filled, &finalReached);
    if (err == ENOSPC && !finalReached && tmpDirFd != -1) {
        kiLogError(LOG_CI, "Error %d compacting, retrying", err);
        err = compact_once(newPayload, kind, deleted, map, old, namePrefix, -1, cancel, filled,
                           &finalReached);
    }
    if (!err && canceled(cancel)) err = kCICanceled;
    return err;
}
