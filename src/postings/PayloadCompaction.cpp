// Payload compaction: pulse listing, reorder by new term id, pairwise merge passes and the final
// copy, through two temporary files created exclusively (0600, no symlinks followed) and removed
// before the call returns.
#include "postings/PayloadCompaction.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/KIErrors.h"
#include "base/KILog.h"
#include "common/files/fd_obj.h"
#include "postings/PostingRecord.h"
#include "postings/disk_utils.h"

std::atomic<long> gCompactionExitAfterWrites{0};

namespace {

constexpr int kMalformed = -1;
constexpr size_t kWriteBuffer = 65536;
constexpr size_t kListBuffer = 4096;
constexpr size_t kMergeBuffer = 16 << 20;
constexpr size_t kCopyBuffer = 1 << 20;
constexpr size_t kScratchRelease = 1 << 20;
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
    uint32_t length;
};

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

bool step_positions(const uint8_t *body, size_t length, size_t *p) {
    uint64_t a, b;
    if (!read_header(body, length, p, &a, &b)) return false;
    bool zero = false;
    for (;;) {
        bool m = false;
        const uint32_t v = v2_readVInt32(body, p, length, &m);
        if (m) return false;
        if (v == 0 && zero) return true;
        zero = v == 0;
    }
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
                  const bit_vector *deleted, std::vector<uint8_t> *scratch) {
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
            for (;;) {
                const uint32_t v = v2_readVInt32(bytes, &p, n, &m);
                if (m) return false;
                if (v == 0) break;
            }
            bool gone = false;
            if (deleted) {
                if (int64_t(docId) < deleted->count)
                    gone = bit_vector_get(deleted, docId);
                else
                    kiLogInfo(LOG_CI, "bitIndex (%d) out of range (%d)\n", (int)docId,
                              (int)deleted->count);
            }
            if (gone) {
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

int PayloadPulsesReorder(PayloadData *old, const std::vector<PayloadPulseEntry> &in,
                         PayloadPulses *out, int kind, const bit_vector *deleted,
                         const TermIdMap *map, const KICancelFlag *cancel) {
    const auto t = std::chrono::steady_clock::now();
    std::vector<ReorderInfo> infos;
    std::vector<uint8_t> body, scratch, chainBytes;
    int err = 0;
    for (const PayloadPulseEntry &pulse : in) {
        if (canceled(cancel) || err || out->err) break;
        if (pulse.length > UINT32_MAX) {
            err = kMalformed;
            break;
        }
        if (!read_old(old, pulse.offset, pulse.length, &body)) {
            err = ki::errno_or(kMalformed);
            break;
        }
        out->begin_pulse();
        infos.clear();
        size_t p = 0;
        uint32_t termId = pulse.baseTermId;
        while (p < body.size()) {
            bool m = false;
            termId += v2_readVInt32(body.data(), &p, body.size(), &m);
            uint32_t newId;
            const size_t start = p;
            const bool ok =
                !m && new_term(map, termId, &newId) &&
                (kind == kCompactPostings ? step_posting(body.data(), body.size(), &p)
                                          : step_positions(body.data(), body.size(), &p));
            if (!ok) {
                kiLogError(LOG_CI, "malformed record of term %u at %llu", termId,
                           (unsigned long long)(pulse.offset + start));
                err = kMalformed;
                break;
            }
            infos.push_back({newId, uint32_t(start), uint32_t(p - start)});
        }
        if (err) break;
        std::stable_sort(
            infos.begin(), infos.end(),
            [](const ReorderInfo &a, const ReorderInfo &b) { return a.newTermId < b.newTermId; });
        for (const ReorderInfo &info : infos) {
            out->term_id(info.newTermId);
            const uint8_t *rec = body.data() + info.offset;
            if (kind == kCompactPostings) {
                out->write(rec, info.length);
                continue;
            }
            size_t q = 0;
            uint64_t a, b;
            if (!read_header(rec, info.length, &q, &a, &b)) {
                err = kMalformed;
                break;
            }
            // The record's own run, then the runs of its position-updates chain.
            std::vector<RunRange> ranges;
            const uint64_t own = info.length - q;
            if (b == 0) {
                if (own <= 2) {
                    err = kMalformed;
                    break;
                }
                ranges.push_back({false, q, own});
            } else {
                if (own >= 3) ranges.push_back({false, q, own - 1});
                uint64_t next = b;
                for (int guard = 0; next && !err; ++guard) {
                    RunRange run;
                    uint64_t further;
                    if (guard > 1 << 20 || !chain_record(old, next, &further, &run)) {
                        err = kMalformed;
                        break;
                    }
                    if (further) {
                        if (run.length >= 3) ranges.push_back({true, run.at, run.length - 1});
                    } else {
                        if (run.length <= 2) err = kMalformed;
                        ranges.push_back(run);
                    }
                    next = further;
                }
                if (err) break;
            }
            // Chain runs are read from the old file into one buffer; body runs stay in place.
            chainBytes.clear();
            std::vector<std::pair<size_t, size_t>> spans;  // into chainBytes
            for (const RunRange &r : ranges) {
                if (!r.inFile) continue;
                std::vector<uint8_t> piece;
                if (!read_old(old, r.at, r.length, &piece)) {
                    err = kMalformed;
                    break;
                }
                spans.push_back({chainBytes.size(), piece.size()});
                chainBytes.insert(chainBytes.end(), piece.begin(), piece.end());
            }
            if (err) break;
            std::vector<std::pair<const uint8_t *, size_t>> runs;
            size_t chain = 0;
            for (const RunRange &r : ranges) {
                if (r.inFile) {
                    runs.push_back({chainBytes.data() + spans[chain].first, spans[chain].second});
                    ++chain;
                } else {
                    runs.push_back({rec + r.at, size_t(r.length)});
                }
            }
            if (!deleted) {
                uint64_t total = 0;
                for (auto &r : runs) total += r.second;
                out->vint64(total);
                for (auto &r : runs) out->write(r.first, r.second);
                continue;
            }
            scratch.clear();
            if (!rewrite_runs(runs, deleted, &scratch)) {
                err = kMalformed;
                break;
            }
            out->vint64(scratch.size());
            out->write(scratch.data(), scratch.size());
            if (scratch.capacity() > kScratchRelease) std::vector<uint8_t>().swap(scratch);
        }
        if (err) break;
        out->end_pulse();
    }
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

// The first record of a term for a merge: a chunk's bytes or a single's one-document part.
bool PayloadScannerFirstPostingIfLink(PayloadScanner *s, uint64_t limit,
                                      std::vector<uint8_t> *bytes, bool *single,
                                      uint64_t *singleDoc) {
    uint64_t h;
    if (!s->vint64(&h)) return false;
    bytes->clear();
    if (h & 1) {
        uint32_t n;
        if (!s->vint32(&n) || s->position() + n > limit) return s->bad();
        bytes->resize(n);
        for (uint32_t i = 0; i < n;) {
            const size_t have = s->ensure(1);
            if (!have) return s->bad();
            const size_t take = std::min<size_t>(have, n - i);
            memcpy(bytes->data() + i, &s->buffer[s->cursor], take);
            s->cursor += take;
            i += uint32_t(take);
        }
        *single = false;
        return true;
    }
    uint64_t v;
    uint32_t f = 1, type = 0;
    if (!s->vint64(&v)) return false;
    if (!(v & 1)) {
        if (!s->vint32(&f)) return false;
        if (f == 0 && (!s->vint32(&type) || type > 2)) return s->bad();
    }
    uint8_t part[kSinglePostingMaxBytes];
    const size_t n = packPostingChunkForSingleDocIDOfType(part, v >> 1, PostingType(type));
    bytes->assign(part, part + n);
    *single = type == 0;
    *singleDoc = v >> 1;
    return true;
}

struct PulseReader {
    PayloadScanner s;
    uint64_t limit;
    uint32_t termId = 0;
    bool more = false;
    PulseReader(fd_ptr *file, const PayloadPulseEntry &e, size_t size)
        : s(file, e.offset, e.offset + e.length, size), limit(e.offset + e.length) {
        termId = e.baseTermId;
    }
    // Reads the next term-id delta; false at the end of the body.
    bool next(bool) {
        if (s.position() >= limit) return more = false;
        uint32_t d;
        if (!s.v2_32(&d)) return more = false;
        termId += d;
        return more = true;
    }
};

int merge_pair(fd_ptr *file, const PayloadPulseEntry &newer, const PayloadPulseEntry &older,
               PayloadPulses *out, int kind, const KICancelFlag *cancel) {
    kiLogInfo(LOG_CI, "Merge (offset: %llx, length: %llx) (offset: %llx, length: %llx)",
              (unsigned long long)newer.offset, (unsigned long long)newer.length,
              (unsigned long long)older.offset, (unsigned long long)older.length);
    PulseReader a(file, newer, kMergeBuffer), b(file, older, kMergeBuffer);
    out->begin_pulse();
    a.next(true);
    b.next(true);
    std::vector<uint8_t> ca, cb;
    while (a.more && b.more && !out->err) {
        if (canceled(cancel)) return kCICanceled;
        if (a.termId != b.termId) {
            PulseReader &lo = a.termId < b.termId ? a : b;
            out->term_id(lo.termId);
            if (!PayloadPulsesAppend(&lo.s, out, kind, false, lo.limit)) return kMalformed;
            lo.next(false);
            continue;
        }
        out->term_id(a.termId);
        if (kind == kCompactPostings) {
            bool sa, sb;
            uint64_t da = 0, db = 0;
            if (!PayloadScannerFirstPostingIfLink(&a.s, a.limit, &ca, &sa, &da) ||
                !PayloadScannerFirstPostingIfLink(&b.s, b.limit, &cb, &sb, &db))
                return kMalformed;
            if (sa && sb && da <= db) {  // a newer flush has the newer documents
                kiLogError(LOG_CI, "term %u: newer posting %llu not above older %llu", a.termId,
                           (unsigned long long)da, (unsigned long long)db);
                return kMalformed;
            }
            out->byte(0x01);
            out->vint32(uint32_t(ca.size() + cb.size()));
            out->write(ca.data(), ca.size());
            out->write(cb.data(), cb.size());
        } else {
            uint64_t la, lb;
            if (!a.s.vint64(&la) || !b.s.vint64(&lb) || la == 0 || a.s.position() + la > a.limit ||
                b.s.position() + lb > b.limit)
                return kMalformed;
            out->vint64(la + lb - 1);
            if (!a.s.copy(out, la - 1) || !a.s.copy(nullptr, 1) || !b.s.copy(out, lb))
                return kMalformed;
        }
        a.next(false);
        b.next(false);
    }
    if (a.s.failed() || b.s.failed()) return a.s.err ? a.s.err : b.s.err ? b.s.err : kMalformed;
    // The rest of one pulse goes over unchanged: its later deltas still hold.
    for (PulseReader *r : {&a, &b}) {
        if (!r->more) continue;
        out->term_id(r->termId);
        if (!r->s.copy(out, r->limit - r->s.position())) return kMalformed;
    }
    out->end_pulse();
    return out->err;
}

int copy_single(fd_ptr *file, const PayloadPulseEntry &pulse, PayloadPulses *out) {
    kiLogInfo(LOG_CI, "Merge (offset: %llx, length: %llx)", (unsigned long long)pulse.offset,
              (unsigned long long)pulse.length);
    PulseReader r(file, pulse, kMergeBuffer);
    out->begin_pulse();
    if (r.next(true)) {
        out->term_id(r.termId);
        if (!r.s.copy(out, r.limit - r.s.position())) return kMalformed;
    } else if (r.s.failed()) {
        return r.s.err ? r.s.err : kMalformed;
    }
    out->end_pulse();
    return out->err;
}

// One merge pass: pulses in pairs in list order, the first of a pair the newer; an unpaired last
// pulse is copied.
int PayloadPulsesCompact(PayloadPulses *source, PayloadPulses *target, int kind,
                         const KICancelFlag *cancel) {
    const auto t = std::chrono::steady_clock::now();
    const size_t n = source->pulses.size();
    int err = 0;
    for (size_t i = 0; i < n && !err; i += 2) {
        if (canceled(cancel)) return kCICanceled;
        if (i + 1 < n)
            err = merge_pair(source->file, source->pulses[i], source->pulses[i + 1], target, kind,
                             cancel);
        else
            err = copy_single(source->file, source->pulses[i], target);
    }
    kiLogInfo(LOG_CI, "Merge time (%f)", seconds_since(t));
    return err;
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

int final_copy(fd_ptr *file, const PayloadPulseEntry &pulse, PayloadData *np, int kind,
               const KICancelFlag *cancel) {
    PulseReader r(file, pulse, kCopyBuffer);
    PayloadPulses out;
    out.file = np->file;
    out.fileOffset = np->payloadLimit;
    bool first = true;
    while (r.next(first)) {
        if (canceled(cancel)) return kCICanceled;
        if (first && kind == kCompactPostings && r.termId >= 2) {
            kiLogError(LOG_CI, "expected term id 1%d", (int)r.termId);
            return -1;
        }
        first = false;
        if (!termIdStoreSetOffset(&np->termIds, r.termId, out.offset())) {
            kiLogError(LOG_CI, "term id %u beyond the new table", r.termId);
            return kMalformed;
        }
        if (!PayloadPulsesAppend(&r.s, &out, kind, true, r.limit)) return kMalformed;
        if (out.err) return out.err;
    }
    if (r.s.failed()) return r.s.err ? r.s.err : kMalformed;
    out.flush();
    if (out.err) return out.err;
    np->payloadIndex = np->payloadLimit;
    np->payloadSize = np->payloadBaseSize = out.offset();
    np->sizeChanged = true;
    return 0;
}

int compact_once(PayloadData *np, int kind, const bit_vector *deleted, const TermIdMap *map,
                 PayloadData *old, const char *prefix, int tmpDirFd, const KICancelFlag *cancel,
                 bool *finalReached) {
    const auto t = std::chrono::steady_clock::now();
    std::vector<PayloadPulseEntry> pulses;
    int err = PayloadListPulses(old, &pulses);
    if (err) return err;
    if (canceled(cancel)) return kCICanceled;
    if (pulses.empty()) return 0;
    const int dirfd = tmpDirFd >= 0 ? tmpDirFd : fd_parent_fd(old->file);
    TempFile files[2];
    if ((err = create_temp(dirfd, prefix, 1, &files[0])) ||
        (err = create_temp(dirfd, prefix, 2, &files[1])))
        return err;
    PayloadPulses source, target;
    start_output(&target, files[0].file);
    err = PayloadPulsesReorder(old, pulses, &target, kind, deleted, map, cancel);
    int current = 0;
    for (int pass = 1; !err && target.pulses.size() > 1 && !canceled(cancel); ++pass) {
        const auto tp = std::chrono::steady_clock::now();
        source = std::move(target);
        current ^= 1;
        start_output(&target, files[current].file);
        const size_t n = source.pulses.size();
        err = PayloadPulsesCompact(&source, &target, kind, cancel);
        char failure[32] = "";
        if (err) snprintf(failure, sizeof(failure), " ERROR: %d", err);
        kiLogInfo(LOG_CI, "Compact iteration:%d, src cnt:%d, new cnt:%d, time (%f)%s", pass, (int)n,
                  (int)target.pulses.size(), seconds_since(tp), failure);
        if (!err && !canceled(cancel))
            KI_ASSERT(target.pulses.size() < n, "a merge pass must shrink the pulse list");
    }
    if (!err && canceled(cancel)) err = kCICanceled;
    if (!err && target.pulses.size() == 1) {
        files[current ^ 1].remove();
        *finalReached = true;
        err = final_copy(target.file, target.pulses[0], np, kind, cancel);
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
                      const KICancelFlag *cancel) {
    kiLogInfo(LOG_CI, "Compacting %s payloads ", kind == kCompactPostings ? "posting" : "position");
    bool finalReached = false;
    int err = compact_once(newPayload, kind, deleted, map, old, namePrefix, tmpDirFd, cancel,
                           &finalReached);
    if (err == ENOSPC && !finalReached && tmpDirFd != -1) {
        kiLogError(LOG_CI, "Error %d compacting, retrying", err);
        err = compact_once(newPayload, kind, deleted, map, old, namePrefix, -1, cancel,
                           &finalReached);
    }
    if (!err && canceled(cancel)) err = kCICanceled;
    return err;
}
