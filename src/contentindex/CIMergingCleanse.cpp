// Cleansing one posting chain of a merge source: the readers of source postings and positions,
// the writer of merged positions, and the chain walk that hands surviving documents to the pack
// context. Nothing read from a source is trusted: every record, varint and blob is checked
// against the file's length, and damage ends the walk with EILSEQ in the writer's error word.
// Positions are copied byte for byte, never decoded and re-encoded.
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/KILog.h"
#include "common/files/fd_obj.h"
#include "common/streams/VInt.h"
#include "contentindex/CIMerging.h"
#include "contentindex/PackContext.h"
#include "postings/ChangeHolder.h"
#include "postings/Payload.h"
#include "postings/PostingRecord.h"
#include "postings/disk_utils.h"

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kAlignMask = ~(kPage - 1) & 0x3FFFFFFFFFFFFFFFull;  // low 12, top 2 bits off
// The most bytes a varint decoder is shown at a time. read_v2 asks bytes_at for this many, so a
// value that straddles the end of a heap window is reloaded whole.
constexpr size_t kVIntMax = 10;

// Seeking moves the file offset, but the reads here pass explicit offsets and do not depend on it.
// A failed seek counts as an empty file, for which bytes_at refuses each offset.
uint64_t file_length(fd_ptr *file) {
    const off_t end = fd_lseek(file, 0, SEEK_END);
    return end > 0 ? uint64_t(end) : 0;
}

// Keeps a failure that left errno at 0 from being reported as 0, which callers take for success.
int errno_or(int fallback) { return errno ? errno : fallback; }

// Maps the whole file read-only; 0 or an errno.
int map_whole(fd_ptr *file, uint64_t length, uint8_t **bytes) {
    // mmap rejects a zero length, so an empty file is a success with a null address.
    if (length == 0) {
        *bytes = nullptr;
        return 0;
    }
    void *p = fd_mmap(file, size_t(length), PROT_READ, MAP_SHARED, 0);
    if (p == MAP_FAILED) return errno_or(ENOMEM);
    *bytes = static_cast<uint8_t *>(p);
    return 0;
}

// Reads [at, at + want) into buffer (fewer bytes at the end of the file); the count read, or -1.
ssize_t read_window(fd_ptr *file, uint8_t *buffer, uint64_t want, uint64_t at) {
    uint64_t done = 0;
    // pread may return less than was asked for, so a short count means another round; a count of 0
    // marks the end of the file.
    while (done < want) {
        const ssize_t got = fd_pread(file, buffer + done, size_t(want - done), off_t(at + done));
        if (got < 0) return -1;
        if (got == 0) break;
        done += uint64_t(got);
    }
    return ssize_t(done);
}

// At least need bytes at offset readable (fewer at the end of the file): the address, and in
// *avail the bytes from there; nullptr with errno set past the file or on a failed read.
const uint8_t *bytes_at(ReadBuffer *rb, uint64_t offset, uint64_t need, uint64_t *avail) {
    if (offset >= rb->length) {
        errno = EILSEQ;
        return nullptr;
    }
    // A mapped file ignores need: everything up to its end is readable, and the address stays good
    // until the buffer is finalized.
    if (rb->mapped) {
        *avail = rb->mapped - offset;
        return rb->bytes + offset;
    }
    // In heap mode the window is reloaded from the page that holds offset: for offset 10000 the
    // base is 8192 and the result points 1808 bytes in. A reload overwrites the buffer, so an
    // address from an earlier call must not be used after the next one. Near the end of the file
    // fewer than need bytes may come back, so callers must bound their decoding by *avail.
    if (rb->valid == 0 || offset < rb->base || offset + need > rb->base + rb->valid) {
        const uint64_t base = offset & kAlignMask;
        const ssize_t got = read_window(rb->file, rb->bytes, rb->window, base);
        if (got < 0) return nullptr;
        rb->base = base;
        rb->valid = uint64_t(got);
        // The length was measured at init; a file that has shrunk since then can end before
        // offset.
        if (offset >= rb->base + rb->valid) {
            errno = EILSEQ;
            return nullptr;
        }
    }
    *avail = rb->base + rb->valid - offset;
    return rb->bytes + (offset - rb->base);
}

// Picks one of two modes: a source that is not compacted is mapped whole, a compacted one is read
// through a heap window. A nonzero mapped marks the first mode for bytes_at and
// finalizeReadBuffer.
int init_buffer(ReadBuffer *rb, PayloadData *payload, bool compacted, uint64_t window) {
    *rb = ReadBuffer{};
    rb->file = payload->file;
    rb->window = window;
    // The smaller of the two sizes is used because touching mapped pages beyond the end of the
    // file would raise a signal instead of returning an error.
    rb->length = std::min(file_length(payload->file), payload->payloadSize);
    if (!compacted) {
        if (int err = map_whole(payload->file, rb->length, &rb->bytes)) return err;
        rb->mapped = rb->bytes ? rb->length : 0;
        if (!rb->mapped) rb->length = 0;
        return 0;
    }
    rb->bytes = static_cast<uint8_t *>(malloc(window));
    return rb->bytes ? 0 : ENOMEM;
}

// ---- Positions ----

// One v2 VInt at the reader's position; false (errno set) on damage or a failed read.
bool read_v2(ReadPosContext *rp, uint64_t *value) {
    uint64_t avail = 0;
    const uint8_t *p = bytes_at(&rp->in, rp->position, kVIntMax, &avail);
    if (!p) return false;
    size_t at = 0;
    bool malformed = false;
    *value = v2_readVInt64(p, &at, size_t(std::min<uint64_t>(avail, kVIntMax)), &malformed);
    if (malformed) {
        errno = EILSEQ;
        return false;
    }
    rp->position += at;
    return true;
}

bool peek_byte(ReadPosContext *rp, uint8_t *byte) {
    uint64_t avail = 0;
    const uint8_t *p = bytes_at(&rp->in, rp->position, 1, &avail);
    if (!p) return false;
    *byte = *p;
    return true;
}

// Copies [from, to) of the positions file to the writer, window by window.
bool copy_range(WritePosContext *w, ReadPosContext *rp, uint64_t from, uint64_t to) {
    // Each round asks for a page at most but takes all that is available, so a mapped source is
    // done in one pass. Writer failures are not returned here; they stay in w->err.
    while (from < to) {
        uint64_t avail = 0;
        const uint8_t *p = bytes_at(&rp->in, from, std::min<uint64_t>(to - from, kPage), &avail);
        if (!p) return false;
        const uint64_t n = std::min(avail, to - from);
        writeWindowWriteBytes(w, p, n);
        from += n;
    }
    return true;
}

// Stands in for a kept document's positions when its list is open but has none for it.
const uint8_t kPlaceholder[2] = {0x01, 0x00};

}  // namespace

int initReadBuffer(ReadBuffer *rb, PayloadData *payload, bool compacted) {
    return init_buffer(rb, payload, compacted, kCIMergePostingsWindow);
}

void finalizeReadBuffer(ReadBuffer *rb) {
    // An empty mapped source has null bytes and mapped 0, so it takes the free branch, where null
    // does nothing.
    if (rb->mapped && rb->bytes)
        munmap(rb->bytes, size_t(rb->mapped));
    else
        free(rb->bytes);
    // The address left behind is invalid rather than null, and with mapped at 0 a second call
    // would pass it to free. Finalize exactly once per init.
    rb->bytes = reinterpret_cast<uint8_t *>(~uintptr_t(0));
    rb->mapped = 0;
    rb->valid = 0;
}

int initReadPosContext(ReadPosContext *rp, PayloadData *payload, bool compacted) {
    *rp = ReadPosContext{};
    return init_buffer(&rp->in, payload, compacted, kCIMergeWindow);
}

void finalizeReadPosContext(ReadPosContext *rp) { finalizeReadBuffer(&rp->in); }

// Starts a positions part at offset, where 0 means the postings have no positions. The document id
// base is cleared as well, so the first id of the part is read as an absolute value.
int resetReadPosContext(uint64_t offset, ReadPosContext *rp, bool compacted) {
    rp->haveLastDocId = false;
    rp->lastDocId = 0;
    if (offset == 0) {
        rp->ended = true;
        return 0;
    }
    rp->position = offset;
    if (compacted) {
        rp->nextRecord = rp->continuation = 0;
    } else {
        // The header is one or two varints. An odd first value carries nextRecord and is followed
        // by the continuation; an even one is the continuation itself. So 201, 600 gives
        // nextRecord 100 and continuation 300, while 600 alone gives 0 and 300.
        uint64_t v = 0, w = 0;
        if (!read_v2(rp, &v)) return -1;
        w = v;
        if ((v & 1) && !read_v2(rp, &w)) return -1;
        if (w & 1) {
            kiLogError(LOG_CI, "position header at %llu: (value & 1) == 0",
                       (unsigned long long)offset);
            errno = EILSEQ;
            return -1;
        }
        rp->nextRecord = (v & 1) ? v >> 1 : 0;
        rp->continuation = w >> 1;
    }
    rp->ended = false;
    return 0;
}

int readDataForOneDocument(WritePosContext *w, bool skip, ReadPosContext *rp, uint32_t d,
                           bool compacted, bool docIdPositions) {
    if (rp->ended) return 0;
    if (!rp->in.bytes || rp->in.length == 0) {
        errno = EILSEQ;
        return -1;
    }
    // A used-up part continues at B, keeping A; a continuation may itself be empty.
    for (int hops = 0; !compacted && rp->continuation != 0; ++hops) {
        uint8_t byte = 0;
        if (!peek_byte(rp, &byte)) return -1;
        // A 0 byte where a document should start marks this part as used up.
        if (byte != 0) break;
        // Bounds a cycle of empty parts, which would otherwise keep the loop running.
        if (hops > 4096) {
            errno = EILSEQ;
            return -1;
        }
        // The reset overwrites nextRecord with the value from the continuation's header, but the
        // chain walk needs the one from the first part.
        const uint64_t keep = rp->nextRecord;
        if (resetReadPosContext(rp->continuation, rp, false) != 0) return -1;
        rp->nextRecord = keep;
    }
    if (docIdPositions) {
        const uint64_t before = rp->position;
        uint64_t value = 0;
        if (!read_v2(rp, &value)) return -1;
        // The first id is absolute and later ones are distances downward: after document 500 a
        // stored 20 means 480. Requiring value < lastDocId keeps the unsigned subtraction from
        // wrapping. If 490 is asked for instead, it gets the placeholder and the 20 is read again
        // for the next document.
        const bool match =
            rp->haveLastDocId ? value < rp->lastDocId && rp->lastDocId - value == d : value == d;
        if (!match) {
            if (!rp->warned)
                kiLogError(LOG_CI, "missing positions for doc:%d %d %d", int(d), int(rp->lastDocId),
                           int(value));
            rp->warned = true;
            if (!skip) writeWindowWriteBytes(w, kPlaceholder, sizeof kPlaceholder);
            rp->position = before;  // the whole id: it belongs to a later document
            return 0;
        }
        rp->lastDocId = d;
        rp->haveLastDocId = true;
    }
    const uint64_t start = rp->position;
    uint64_t value = 0;
    if (!read_v2(rp, &value)) return -1;
    if (value == 0) {
        if (!rp->warned) kiLogError(LOG_CI, "unexpeced 0 at %lld", (long long)start);
        rp->warned = true;
        if (!skip) writeWindowWriteBytes(w, kPlaceholder, sizeof kPlaceholder);
        // Puts the 0 back, so the next call sees it as the end of the part and can move on to a
        // continuation.
        rp->position = start;
        return 0;
    }
    // Positions descend: the first value is followed by distances, ending with 0. For 9, 4, 2, 0
    // last goes 9, 5, 3. A distance that reaches or passes last, such as 9 here, is damage.
    int64_t last = int64_t(value);
    for (;;) {
        uint64_t delta = 0;
        if (!read_v2(rp, &delta)) return -1;
        if (delta == 0) break;
        if (!(int64_t(delta) < last)) {
            if (skip)
                kiLogError(LOG_CI, "invalid nextPos: %d, last %d", int(delta), int(last));
            else
                kiLogError(LOG_CI, "invalid nextPos: %d , last %d", int(delta), int(last));
            errno = EILSEQ;
            return -1;
        }
        last -= int64_t(delta);
    }
    // Copied only after the whole list has been checked, so a damaged list leaves no partial
    // bytes. The range starts after the document id, if there was one, and includes the closing 0.
    if (!skip && !copy_range(w, rp, start, rp->position)) return -1;
    return 0;
}

// ---- Writer ----

namespace {

// The file must already reach past the window, which grow_to sees to beforehand, since a store
// into a page beyond the end of the file raises a signal.
bool map_window(WritePosContext *w) {
    void *p = fd_mmap(w->payload->file, w->windowSize, PROT_READ | PROT_WRITE, MAP_SHARED,
                      off_t(w->windowBase));
    if (p == MAP_FAILED) {
        w->err = errno_or(ENOMEM);
        w->window = nullptr;
        return false;
    }
    w->window = static_cast<uint8_t *>(p);
    (void)madvise(p, w->windowSize, MADV_SEQUENTIAL);
    return true;
}

// Does nothing without a window, so finalizing after a failed move to the next window is harmless.
void drop_window(WritePosContext *w, uint64_t used) {
    if (!w->window) return;
    if (used) (void)sync_invalidate_mapping(w->window, size_t(used));
    munmap(w->window, w->windowSize);
    w->window = nullptr;
}

// Doubles the size up to 1 GiB and then adds 1 GiB at a time, which keeps ftruncate calls rare.
// From 3000 with need 10000 it goes to 6000, then 12000. The file is never shrunk, and w->size
// changes only once ftruncate has succeeded.
bool grow_to(WritePosContext *w, uint64_t need) {
    uint64_t size = w->size;
    while (size < need)
        size = size <= 0x3FFFFFFF ? std::max<uint64_t>(size * 2, kPage) : size + (1ull << 30);
    if (size == w->size) return true;
    if (fd_truncate(w->payload->file, off_t(size)) != 0) {
        w->err = errno_or(EIO);
        kiLogError(LOG_CI, "ftruncate error: %d", w->err);
        return false;
    }
    w->size = size;
    return true;
}

}  // namespace

void writeWindowInit(WritePosContext *w, PayloadData *payload, uint64_t expectedSize) {
    *w = WritePosContext{};
    w->payload = payload;
    // Starting at 8 keeps merged lists away from offset 0, which resetReadPosContext takes to mean
    // no positions.
    w->offset = 8;
    w->size = payload->payloadSize;
    w->windowSize = ci_merge_window();
    // Rounds to the page boundary strictly above the expected size: 5000 gives 8192 and 8192 gives
    // 12288. The maximum below also makes the file cover the whole first window.
    const uint64_t want = expectedSize ? (expectedSize + kPage) & ~(kPage - 1) : w->windowSize + 1;
    if (!grow_to(w, std::max(want, w->windowSize + kPage))) return;
    (void)map_window(w);
}

void writeWindowWriteBytes(WritePosContext *w, const uint8_t *bytes, uint64_t n) {
    // Once err is set, further writes are dropped silently, so callers can write on and look at
    // w->err afterwards.
    while (n && !w->err) {
        if (!w->window) {
            w->err = EINVAL;
            return;
        }
        const uint64_t room = w->windowBase + w->windowSize - w->offset;
        const uint64_t take = std::min(room, n);
        memcpy(w->window + (w->offset - w->windowBase), bytes, size_t(take));
        w->offset += take;
        bytes += take;
        n -= take;
        // A full window is replaced at once, so room is above 0 on each entry. With a 65536-byte
        // window and offset 65530, ten bytes split into 6 and 4.
        if (w->offset == w->windowBase + w->windowSize) {
            drop_window(w, w->windowSize);
            w->windowBase += w->windowSize;
            if (!grow_to(w, w->windowBase + w->windowSize + 1)) return;
            if (!map_window(w)) return;
        }
    }
}

// Unmaps only; the file keeps the size grow_to gave it, and w->offset tells where the written
// bytes end.
void writeWindowFinalize(WritePosContext *w) { drop_window(w, w->offset - w->windowBase); }

bool writeWindowHolds(const WritePosContext *w, uintptr_t address) {
    const auto start = reinterpret_cast<uintptr_t>(w->window);
    return w->window && address >= start && address < start + w->windowSize;
}

// ---- The chain walk ----

unsigned unpackAndCleanse(PackContext *pc, ReadPosContext *rp, WritePosContext *w,
                          PayloadIterator__Changes *h, uint64_t P, uint64_t Q, ReadBuffer *rb,
                          uint32_t C, uint64_t B, bool compacted, bool docIdPositions) {
    const uint64_t limit = uint64_t(C) + B;
    // The bound for updates inside a chunk, in global ids. With C 1000 and B 5000 it starts at
    // 6000; after local document 300 it is 5300.
    uint64_t lastGlobal = limit;
    uint64_t appended = 0;
    // Each record takes at least two bytes: a longer chain loops.
    uint64_t records = 0;
    const uint64_t maxRecords = rb->length / 2 + 1;
    // Keeps an earlier writer error, which is the likelier cause of what followed. The walk
    // returns 0 on success too, so callers must check w->err to tell the two apart.
    const auto fail = [&](int err) {
        if (!w->err) w->err = err ? err : EILSEQ;
        return 0u;
    };
    // One normal posting of local id: dropped for a pending removal, kept when the source keeps
    // it, its positions copied or skipped either way.
    const auto normal = [&](uint64_t id) -> bool {
        bool pendingRemoval = false;
        if (h->count != 0) {
            if (h->hole == 0) {
                errno = EILSEQ;
                return false;
            }
            // Local ids become global by adding B. An id above the first entry's skips the lookup.
            if (id + B <= h->entries[0].docID && merge_checkAgainstUpdates(pc, h, uint32_t(id), B))
                pendingRemoval = true;
        }
        const bool keep = !pendingRemoval && id != 0 && id < pc->docLimit && pc->translation &&
                          DocIdTranslationHasItem(pc->translation, uint32_t(id));
        if (keep) {
            if (++appended > C) {
                kiLogError(LOG_CI, "more documents in a record than the source has (%u)", C);
                errno = EILSEQ;
                return false;
            }
            packContextAppend(pc, DocIdTranslationNewId(pc->translation, uint32_t(id)));
        }
        // Called for dropped documents too: the lists lie one after another, so leaving one unread
        // would give its positions to the next document.
        if (readDataForOneDocument(w, !keep, rp, uint32_t(id), compacted, docIdPositions) != 0)
            return false;
        if (!pendingRemoval && id < pc->docLimit) lastGlobal = id + B;
        return true;
    };
    // Updates go into h, which normal consults for the postings that follow, so records must be
    // handled in chain order. An id out of range is logged and dropped without ending the walk.
    const auto update = [&](uint64_t id, PostingType type, uint64_t below) {
        if (id < below) {
            if (id != 0) merge_handleUpdate(h, id, uint32_t(type));
        } else {
            kiLogError(LOG_CI, "Element outside legal range %lld>=%lld type %d (starting max %lld)",
                       (long long)id, (long long)below, int(type), (long long)limit);
        }
    };
    std::vector<uint8_t> chunk;
    while (P != 0) {
        if (++records > maxRecords) return fail(EILSEQ);
        if (resetReadPosContext(Q, rp, compacted) != 0) return fail(errno_or(EIO));
        uint64_t avail = 0;
        // rec points into rb's buffer and stays good for the whole record, because positions are
        // read through the separate buffer in rp.
        const uint8_t *rec = bytes_at(rb, P, 25, &avail);
        if (!rec) return fail(errno_or(EIO));
        size_t at = 0;
        uint64_t head = 0;
        if (!ci::readVInt64(rec, &at, size_t(std::min<uint64_t>(avail, kVIntMax)), &head))
            return fail(EILSEQ);
        // The low bit of head selects a chunk or a single posting, and the rest is the offset of
        // the next record: 401 is a chunk followed by the record at 200.
        const uint64_t next = head >> 1;
        if (compacted && next != 0) {
            kiLogError(LOG_CI, "nxtLink==0||!isCompact at %llu", (unsigned long long)P);
            return fail(EILSEQ);
        }
        if (next >= rb->length) {
            kiLogError(LOG_CI, "%lld %lld %lld", (long long)P, (long long)next,
                       (long long)rb->length);
            return fail(EILSEQ);
        }
        if (head & 1) {
            uint32_t length = 0;
            // The limit is an end index, not a count, so it is the current index plus the five
            // bytes a 32-bit varint can take.
            if (!ci::readVInt32(rec, &at, size_t(std::min<uint64_t>(avail, at + 5)), &length))
                return fail(EILSEQ);
            const uint64_t dataAt = P + at;
            if (dataAt + length > rb->length) return fail(EILSEQ);
            const uint8_t *data = rec + at;
            if (at + length > avail) {
                // Past the heap window: a block of its own.
                chunk.resize(length);
                if (read_window(rb->file, chunk.data(), length, dataAt) != ssize_t(length))
                    return fail(errno_or(EILSEQ));
                data = chunk.data();
            }
            PostingChunkEnumerator e;
            PostingChunkEnumeratorSet(&e, data, length);
            for (;;) {
                PostingType type = postingTypeNormal;
                const uint64_t id = PostingChunkEnumeratorNextDocID(&e, &type);
                if (id == 0) break;
                if (type == postingTypeNormal) {
                    if (!normal(id)) return fail(errno_or(EILSEQ));
                } else {
                    update(id, type, lastGlobal);
                }
            }
            // The enumerator returns id 0 both at its end and on damage, so the flag has to be
            // checked after the loop. Documents delivered before the damage are already in pc.
            if (e.damaged) return fail(EILSEQ);
        } else {
            uint64_t id = 0;
            uint32_t freq = 0;
            PostingType type = postingTypeNormal;
            if (!unpackPosting(rec, &at, size_t(std::min<uint64_t>(avail, at + 30)), &id, &freq,
                               &type))
                return fail(EILSEQ);
            if (type != postingTypeNormal) {
                update(id, type, limit);
            } else if (!normal(id)) {
                return fail(errno_or(EILSEQ));
            }
        }
        P = next;
        // With no positions rp->nextRecord may still hold the value of an earlier record, so it
        // must not be followed.
        Q = rp->ended ? 0 : rp->nextRecord;
    }
    return 0;
}
