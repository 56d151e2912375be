// The merge of current-format content indexes: pass 1 numbers the union of the sources' terms and
// paths into an unnamed scratch file of term records, the document translation copies surviving
// documents (at their distance from the base, or densely for a vacuum), pass 2 rewrites every
// term's postings and positions through 1 MiB windows, pass 3 rebuilds the compacted trie and the
// forward store from a second walk that must number the terms exactly as pass 1 did.
//
// Each phase is its own guarded region over the new index; nothing whose destructor matters is
// created inside one (everything lives in MergeState, freed after the regions). The trie's writer
// lock is taken outside them.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/KILog.h"
#include "common/files/fd_obj.h"
#include "common/valuesets/KIUINTSet.h"
#include "contentindex/CIMerging.h"
#include "contentindex/ContentIndexFrontDocs.h"
#include "contentindex/ContentIndexRemapping.h"
#include "contentindex/PackContext.h"
#include "host/faults/ContentIndexExceptionHandler.h"
#include "host/fileops/FileControls.h"
#include "paths/FileTree.h"
#include "postings/ChangeHolder.h"

// Called through merge_step with a step's name; null means no hook. The term passes also report
// every 64th term id, which gives a hook points in the middle of a walk.
void (*gMergeStepHook)(const char *step) = nullptr;
// Window size asked for, in bytes. ci_merge_window checks it before use, so an unusable value here
// has no effect.
std::atomic<uint64_t> gMergeWindowBytes{kCIMergeWindow};
CIMergeStats gMergeStats;

// Falls back to kCIMergeWindow unless the value is a nonzero multiple of 4096: 8192 is taken, 6000
// and 0 are not. The postings window is mapped at page offsets with this length, so whole pages
// keep its arithmetic exact.
uint64_t ci_merge_window() {
    const uint64_t w = gMergeWindowBytes.load(std::memory_order_relaxed);
    return w >= 4096 && w % 4096 == 0 ? w : kCIMergeWindow;
}

namespace {

constexpr uint64_t kPage = 4096;
// Shared by the writer and the reader of the term records. Up to 4095 bytes can precede a record
// in either buffer and a record takes 2 + 24 * k bytes, so a record fits for k up to 2559; a
// higher source limit would need a larger buffer.
constexpr size_t kRecordBuffer = 65536;
constexpr size_t kRunBufferInitial = 32768;
// What the guarded calls return for a fault; the work itself returns 0, so guarded tells the two
// apart by a nonzero result.
constexpr int kFaulted = -2;

void merge_step(const char *step) {
    if (gMergeStepHook) gMergeStepHook(step);
}

// The result is strictly greater than the sum: 0 gives 4096, 5000 gives 8192, and 4096 gives 8192.
// A total of zero therefore still yields one page.
uint64_t round_up(uint64_t sum) { return (sum + kPage) & ~(kPage - 1); }

int errno_or(int fallback) { return errno ? errno : fallback; }

// Figures gathered over the sources before the new index exists: the transaction id and stamps are
// maxima, keepFull counts the sources that have the property, and the rest are sums of bytes.
struct Totals {
    uint32_t transactionId = 0;
    int64_t stamps[2] = {0, 0};
    int keepFull = 0;
    uint64_t postings = 0, positions = 0, flat = 0;
};

// Owns the merge's temporary resources, so an early return from a phase needs no cleanup of its
// own. The sources are borrowed. The new index and the remapping are not released by the
// destructor: mergeIndexData hands them over or deletes them.
struct MergeState {
    ContentIndexPtr *sources = nullptr;
    ptrdiff_t count = 0;
    const KICancelFlag *cancel = nullptr;
    bool vacuum = false;
    ContentIndexPtr merged = nullptr;
    Totals totals;
    DocIDRemappingContext *remap = nullptr;
    std::vector<DocIdTranslation> translations;
    std::vector<CIIndexSetRef> kept;

    int scratch = -1;
    std::vector<uint8_t> records = std::vector<uint8_t>(kRecordBuffer);
    // Bytes waiting in records; fileOffset is where the first of them will land in the scratch
    // file.
    size_t buffered = 0;
    uint64_t fileOffset = 0;
    uint32_t terms = 0;
    // The sources' term counts together: a walk that yields more is over a damaged source, and
    // the new tables, sized by the walk, would grow without bound.
    uint64_t termLimit = 0;
    // Highest id given to a plain term. Pass 3 refuses a path whose id is not above it.
    uint32_t lastPlain = 0;
    bool sawPath = false;
    // One entry for each numbered term, at index id - 1, compared by pass 3 with its own walk.
    std::vector<uint64_t> fingerprints;

    // Pass 2.
    std::vector<ReadBuffer> postings;
    std::vector<ReadPosContext> positions;
    WritePosContext wp;
    PackContext pc{};
    bool pcReady = false;
    PayloadIterator__Changes holder{};
    RunBuffer run;
    uint8_t *window = nullptr;  // postings output window
    uint64_t windowBase = 0;
    // Read once at construction and kept, so a later change of gMergeWindowBytes cannot make
    // munmap use another length than the mapping did.
    uint64_t windowSize = ci_merge_window();
    // The first record goes to offset 8, which leaves 0 free to mean "no postings" in the term-id
    // table.
    uint64_t outOffset = 8;
    uint64_t outSize = 0;

    // Pass 3.
    uint32_t pass3Terms = 0;
    bt_merge_context *mc = nullptr;

    int err = 0;
    bool failed = false;
    const char *why = nullptr;

    // A stop is asked by the cancel flag or by the first source closing. It does not set failed,
    // so phases test both conditions before they go on.
    bool stop_asked() const { return ki_canceled(cancel) || sources[0]->closing.load() != 0; }
    // The first failure wins: it alone is logged, and its code and text stay when later ones
    // arrive. A zero code is stored as -1, so err is nonzero after any failure.
    void fail(int e, const char *what) {
        if (!failed) kiLogError(LOG_CI, "merge failed: %s (%d)", what, e);
        failed = true;
        if (!err) err = e ? e : -1;
        if (!why) why = what;
    }
    // Runs after the guarded regions have ended, on success as well as failure. Buffers whose
    // bytes are null or all ones (the value mmap returns on failure) are skipped, as are the
    // pieces that were not set up.
    ~MergeState() {
        if (scratch >= 0) close(scratch);
        for (CIIndexSetRef s : kept) TSRelease(s);
        for (ReadBuffer &rb : postings)
            if (rb.bytes && rb.bytes != reinterpret_cast<uint8_t *>(~uintptr_t(0)))
                finalizeReadBuffer(&rb);
        for (ReadPosContext &rp : positions)
            if (rp.in.bytes && rp.in.bytes != reinterpret_cast<uint8_t *>(~uintptr_t(0)))
                finalizeReadPosContext(&rp);
        if (wp.window) writeWindowFinalize(&wp);
        if (window) munmap(window, windowSize);
        if (pcReady) packContextDestroy(&pc);
        ChangeHolderFreeDocIds(&holder);
        runBufferFree(&run);
        delete mc;
    }
};

// ---- Fault guard of the windows and the source maps ----

bool in_range(uintptr_t address, const void *start, uint64_t length) {
    // The range is half open: with start 0x1000 and length 0x1000, 0x1fff matches and 0x2000 does
    // not. A null start matches nothing, so an unmapped window claims no address.
    const auto s = reinterpret_cast<uintptr_t>(start);
    return start && address >= s && address < s + length;
}

// Tells whether a faulting address lies in the postings window or in a mapping held by one of the
// read buffers. Buffers whose mapped length is zero are passed over.
bool _merge_match_address(void *context, uintptr_t address) {
    auto *m = static_cast<MergeState *>(context);
    if (in_range(address, m->window, m->windowSize)) return true;
    for (const ReadBuffer &rb : m->postings)
        if (rb.mapped && in_range(address, rb.bytes, rb.mapped)) return true;
    for (const ReadPosContext &rp : m->positions)
        if (rp.in.mapped && in_range(address, rp.in.bytes, rp.in.mapped)) return true;
    return false;
}

bool _writepos_match_address(void *context, uintptr_t address) {
    return writeWindowHolds(&static_cast<MergeState *>(context)->wp, address);
}

bool merge_windows_match(void *context, uintptr_t address) {
    return _merge_match_address(context, address) || _writepos_match_address(context, address);
}

// The windows are dropped after the region; nothing to release at the unwind.
const CIExceptionCallbacks kMergeWindowCallbacks = {nullptr, nullptr, merge_windows_match, nullptr};

// Runs work over the new index's mappings, the windows and failed checks; false after a fault.
template <class Work>
bool guarded(MergeState *m, Work &&work) {
    // Three guards are nested: the new index outermost, then failed checks, then the windows. Work
    // returns nothing, so a failure it records through fail still makes this return true; callers
    // have to look at failed as well.
    const int rc = ci_guarded_index(m->merged, [&] {
        return ci_guarded_call(sAssertExceptionCallbacks, nullptr, kFaulted, [&] {
            return ci_guarded_call(kMergeWindowCallbacks, m, kFaulted, [&] {
                work();
                return 0;
            });
        });
    });
    if (rc != 0) {
        kiLogInfo(LOG_CI, "Caught mach exception");
        return false;
    }
    return true;
}

// ---- Pass 1: the term records ----

// Both walks hash every item, so the term is taken eight bytes at a time.
uint64_t fingerprint(const TermItem_idx *items, int k) {
    // Covers the kind, length and bytes of the term and then the source and offsets of each hit,
    // so a hit that moved between the passes shows up as well as a changed term.
    uint64_t h = 0xcbf29ce484222325ull;
    const auto mix = [&](uint64_t v) {
        h = (h ^ v) * 0x9e3779b97f4a7c15ull;
        // The multiplication carries bits upward only; the shift brings the high ones back down
        // for the next round.
        h ^= h >> 29;
    };
    // The length goes in first because the tail is padded with zeros: without it, a term and the
    // same term followed by a zero byte could mix the same words.
    mix(uint64_t(items[0].kind) << 32 | items[0].termLen);
    const uint8_t *t = items[0].term;
    uint32_t n = items[0].termLen;
    for (; n >= 8; n -= 8, t += 8) {
        uint64_t w;
        memcpy(&w, t, 8);
        mix(w);
    }
    uint64_t tail = 0;
    // Copies the 0 to 7 bytes left over. An 11-byte term gives one full word and a 3-byte tail; an
    // 8-byte term gives one word and a zero tail.
    memcpy(&tail, t, n);
    mix(tail);
    for (int i = 0; i < k; ++i) {
        mix(uint64_t(items[i].source));
        mix(items[i].postingOffset);
        mix(items[i].positionOffset);
    }
    return h;
}

// Carries on after a short write from where it ended. A result of zero or less ends it with false,
// and the caller then reads errno.
bool write_all(int fd, const uint8_t *bytes, size_t n, uint64_t offset) {
    while (n) {
        const ssize_t w = pwrite(fd, bytes, n, off_t(offset));
        if (w <= 0) return false;
        bytes += w;
        n -= size_t(w);
        offset += uint64_t(w);
    }
    return true;
}

// Without all, writes whole pages and moves the remainder to the front: of 60000 buffered bytes
// 57344 go out and 2656 stay. The file offset thus stays page aligned until the last flush, which
// writes everything.
bool flush_records(MergeState *m, bool all) {
    const size_t n = all ? m->buffered : (m->buffered & ~(kPage - 1));
    if (n == 0) return true;
    if (!write_all(m->scratch, m->records.data(), n, m->fileOffset)) {
        kiLogError(LOG_CI, "pwrite error: %d", errno);
        m->fail(errno_or(EIO), "term records");
        return false;
    }
    memmove(m->records.data(), m->records.data() + n, m->buffered - n);
    m->buffered -= n;
    m->fileOffset += n;
    return true;
}

// Block of the first walk; returning true ends the walk. Ids are given in walk order from 1, and
// the record for an id holds a 16-bit hit count and then 24 bytes a hit: posting offset, position
// offset, source.
bool number_terms(MergeState *m, TermItem_idx *items, int k) {
    if (m->stop_asked() || m->failed) return true;
    if (m->terms >= m->termLimit) {
        m->fail(EILSEQ, "more terms than the sources hold");
        return true;
    }
    const uint32_t id = ++m->terms;
    if ((id & 63) == 0) merge_step("terms1");
    if (items[0].kind == kTermItemPlain) {
        // Plain terms have to come before the paths, so that lastPlain divides the ids into two
        // ranges.
        if (m->sawPath) {
            m->fail(EILSEQ, "a term after the paths");
            return true;
        }
        m->lastPlain = id;
    } else {
        m->sawPath = true;
    }
    const size_t size = 2 + size_t(k) * 24;
    // Flushes before the record is laid down. Less than a page remains buffered afterwards, which
    // makes room for the record.
    if (m->buffered + size >= kRecordBuffer && !flush_records(m, false)) return true;
    uint8_t *p = m->records.data() + m->buffered;
    const uint16_t hits = uint16_t(k);
    memcpy(p, &hits, 2);
    p += 2;
    for (int i = 0; i < k; ++i) {
        // Zero stands for "no postings" in the tables. Stopping here leaves buffered unchanged, so
        // the half-written record does not count.
        if (items[i].postingOffset == 0) {
            m->fail(EILSEQ, "a hit without a posting offset");
            return true;
        }
        const uint64_t hit[3] = {items[i].postingOffset, items[i].positionOffset,
                                 uint64_t(items[i].source)};
        memcpy(p, hit, sizeof hit);
        p += sizeof hit;
    }
    // The record and its fingerprint are committed together, after all hits were checked, which
    // keeps fingerprints[id - 1] in step with the scratch file.
    m->buffered += size;
    m->fingerprints.push_back(fingerprint(items, k));
    return false;
}

// A walk over the sources; false when it failed (a bad source, a stop is not a failure).
template <class Block>
bool walk(MergeState *m, Block &&block) {
    bool failed = false;
    (void)ci_walkTerms(m->count, m->sources, nullptr, block, &failed);
    // When the block itself ends the walk, this flag stays clear and the walk returns true; the
    // reason is then in the state's failed or in stop_asked.
    if (failed) m->fail(EILSEQ, "a source's terms");
    return !failed;
}

// ---- Document translation ----

// Writes a code into a slot of the new groups (its old code must be clear).
bool put_document(MergeState *m, uint32_t slot, uint64_t oid, uint32_t code) {
    ContentIndexPtr n = m->merged;
    // A code already present means two source documents were translated to one slot, and the first
    // would be lost.
    if (index_groupCode(n->groups, slot) & 0x1F) {
        m->fail(EINVAL, "a slot of the new index written twice");
        return false;
    }
    n->oids[slot] = oid;
    index_setGroupCode(n, slot, code);
    // Reading the code back turns a store that did not take into a failure here, before the rest
    // of the index is built on it.
    if (index_groupCode(n->groups, slot) != (code & 0x3F)) {
        m->fail(EIO, "a group code that does not read back");
        return false;
    }
    return true;
}

// Grows until need is below the capacity, so slot need itself exists afterwards. False means
// either a recorded failure or a stop; the caller tells them apart by failed.
bool grow_documents(MergeState *m, uint64_t need) {
    while (need >= m->merged->capacity) {
        if (int e = indexGrowDocumentPayloads(m->merged, nullptr, nullptr)) {
            m->fail(e, "growing the document tables");
            return false;
        }
        if (m->stop_asked()) return false;
    }
    return true;
}

// Copies the documents with a nonzero group code into the new index and prepares the translation
// pass 2 applies to postings. Without a vacuum a document keeps its distance: with a new base of
// 100 and a source base of 150, source slot 3 becomes slot 53. With a vacuum, survivors get
// consecutive slots from 1. Slot 0 of a source is not copied in either case.
bool translate(MergeState *m) {
    ContentIndexPtr n = m->merged;
    const uint64_t newBase = n->base;
    m->translations.assign(size_t(m->count), DocIdTranslation{});
    uint64_t nextSlot = 1;
    uint64_t deletes = 0;
    if (m->vacuum) {
        m->remap->count = 0;
        nextSlot = 1;
    }
    for (ptrdiff_t i = 0; i < m->count && !m->failed; ++i) {
        ContentIndexPtr src = m->sources[i];
        const uint32_t C = src->payloadCount;
        DocIdTranslation *t = &m->translations[size_t(i)];
        if (m->vacuum) {
            // At least one entry is asked for, because calloc of zero bytes may return null and
            // would look like lack of memory. Entries start at zero and stay zero for documents
            // that are not copied.
            auto *table = static_cast<uint32_t *>(calloc(std::max<uint32_t>(C, 1), 4));
            if (!table) {
                m->fail(ENOMEM, "remapping table");
                return false;
            }
            DocIdRemappingEntry &e = m->remap->entries[i];
            e.newIds = table;
            e.first = src->base;
            e.count = C;
            // Raised as each entry is filled in, so after a failure further on the count covers
            // exactly the tables allocated so far.
            ++m->remap->count;
            DocIdTranslationInitTable(t, table, C);
        } else {
            CIIndexSetRef kept = CIIndexSetCreateWithRange(nullptr, 0, C ? C - 1 : 0, 0);
            if (!kept) {
                m->fail(ENOMEM, "kept documents");
                return false;
            }
            // The state holds the reference, since pass 2 goes on using the set through the
            // translation after this function has returned.
            m->kept.push_back(kept);
            DocIdTranslationInitOffset(t, int64_t(src->base) - int64_t(newBase), kept);
            deletes += __atomic_load_n(&src->deleteCount, __ATOMIC_RELAXED);
            if (i > 0) {
                ContentIndexPtr prev = m->sources[i - 1];
                // Ids in the gap between two sources count as deleted: a source at base 100 with
                // 50 slots followed by one at 160 adds 10. The order check in mergeIndexData keeps
                // this difference from wrapping.
                deletes += src->base - (prev->base + prev->payloadCount);
            }
            // Set before the loop, so that a source without documents still moves the end of the
            // new index up to its base.
            nextSlot = src->base - newBase;
        }
        if (!src->valid) {
            kiLogInfo(LOG_CI, "Skipping because index is shut down");
            m->fail(EINVAL, "a source shut down");
            return false;
        }
        bool stopped = false;
        // Each source is read under its own guard, inside the one the caller holds for the new
        // index. The loop leaves through flags and not through a return value, so a nonzero rc
        // means a fault.
        const int rc = ci_guarded_index(src, [&] {
            for (uint32_t j = 1; j < C && !m->failed && !stopped; ++j) {
                const uint32_t code = index_groupCode(src->groups, j);
                if (m->vacuum) {
                    // Skipping without taking a slot is what makes the vacuum dense. With slots 2
                    // and 5 alive in the first source, the table maps 2 to 1 and 5 to 2.
                    if (code == 0) continue;
                    if (!grow_documents(m, nextSlot + 2)) {
                        stopped = true;
                        break;
                    }
                    const_cast<uint32_t *>(t->table)[j] = uint32_t(nextSlot);
                    if (!put_document(m, uint32_t(nextSlot), index_oidAt(src, j), code)) break;
                    ++nextSlot;
                } else {
                    const uint64_t s = src->base + j - newBase;
                    if (!grow_documents(m, s + 1)) {
                        stopped = true;
                        break;
                    }
                    // A slot with code zero gets no document and is not added to the kept set, but
                    // still counts in nextSlot, because the later slots have to keep their
                    // distance.
                    if (code != 0) {
                        CIIndexSetAddIndex(t->set, j);
                        if (!put_document(m, uint32_t(s), index_oidAt(src, j), code)) break;
                    }
                    nextSlot = s + 1;
                }
            }
            return 0;
        });
        if (rc != 0) {
            kiLogInfo(LOG_CI, "Caught mach exception");
            m->fail(EFAULT, "a fault reading a source's documents");
            return false;
        }
        // A stop without a failure: the caller sees false with failed clear and checks stop_asked
        // before calling it an error.
        if (stopped && !m->failed) return false;
    }
    if (m->failed) return false;
    ContentIndexPtr last = m->sources[m->count - 1];
    // The new index may not reach past the last id its sources cover, or it would overlap an index
    // that follows them.
    if (newBase + nextSlot > last->base + last->payloadCount) {
        m->fail(EINVAL, "newBase + payloadCount <= last base + payloadCount");
        return false;
    }
    n->payloadCount = uint32_t(nextSlot);
    // A vacuum leaves no holes to count. Otherwise the total is the sources' own deletes plus the
    // gaps between them.
    n->deleteCount = m->vacuum ? 0 : uint32_t(deletes);
    return grow_documents(m, n->payloadCount);
}

// ---- Pass 2: the posting rewrite ----

bool out_grow(MergeState *m, uint64_t need) {
    if (need <= m->outSize) return true;
    uint64_t size = m->outSize;
    while (size < need) size += kCIMergeWindow;
    if (fd_truncate(m->merged->postings.file, off_t(size)) != 0) {
        kiLogError(LOG_CI, "ftruncate error: %d", errno);
        m->fail(errno_or(EIO), "growing the postings");
        return false;
    }
    m->outSize = size;
    return true;
}

// Replaces the window by one at base, which must be page aligned. The file has to reach the bytes
// that will be touched first, since access past its end faults; write_record therefore grows it
// beforehand. The pointer is cleared at the unmap so that a failed mapping does not lead to a
// second munmap.
bool out_map(MergeState *m, uint64_t base) {
    if (m->window) {
        (void)sync_invalidate_mapping(m->window, m->windowSize);
        munmap(m->window, m->windowSize);
        m->window = nullptr;
    }
    void *p = fd_mmap(m->merged->postings.file, m->windowSize, PROT_READ | PROT_WRITE, MAP_SHARED,
                      off_t(base));
    if (p == MAP_FAILED) {
        m->fail(errno_or(ENOMEM), "mapping the postings window");
        return false;
    }
    m->window = static_cast<uint8_t *>(p);
    m->windowBase = base;
    return true;
}

// Appends a record at outOffset and returns its place in at. Remapping rounds the base down to a
// page and can lose up to 4095 bytes of room, so a record goes through the window if it fits with
// a page to spare; with 1 MiB that is up to 1044480 bytes. Longer ones are written to the file
// directly.
bool write_record(MergeState *m, const uint8_t *bytes, uint64_t len, uint64_t *at) {
    if (!out_grow(m, m->outOffset + len + kPage)) return false;
    if (len + kPage <= m->windowSize) {
        // Moves the window when the record would cross its end. With base 0 and 1 MiB, 1000 bytes
        // at 1048000 end at 1049000, past 1048576, so the new base is 1044480 and the record
        // starts 3520 bytes in.
        if (!m->window || m->outOffset + len - m->windowBase > m->windowSize)
            if (!out_map(m, m->outOffset & ~(kPage - 1))) return false;
        memcpy(m->window + (m->outOffset - m->windowBase), bytes, size_t(len));
        gMergeStats.windowRecords.fetch_add(1, std::memory_order_relaxed);
    } else {
        gMergeStats.pwriteRecords.fetch_add(1, std::memory_order_relaxed);
        uint64_t done = 0;
        while (done < len) {
            const ssize_t w = fd_pwrite(m->merged->postings.file, bytes + done, size_t(len - done),
                                        off_t(m->outOffset + done));
            if (w <= 0) {
                kiLogError(LOG_CI, "pwrite error: %d", errno);
                m->fail(errno_or(EIO), "writing a long record");
                return false;
            }
            done += uint64_t(w);
        }
    }
    *at = m->outOffset;
    m->outOffset += len;
    return true;
}

// The pack context serves one source at a time. Its translation, limit and groups file must be
// switched together before a source is unpacked or squashed, or ids would be read against the
// wrong source.
void point_at(MergeState *m, ptrdiff_t s) {
    ContentIndexPtr src = m->sources[s];
    m->pc.translation = &m->translations[size_t(s)];
    m->pc.docLimit = src->payloadCount;
    m->pc.file = src->groupsFile;
}

// Squashes the holder's changes for the sources from `from` down to `to` (both included).
void squash_down(MergeState *m, ptrdiff_t from, ptrdiff_t to) {
    // The index is signed and may start at -1, when the last hit was in source 0; the loop then
    // does nothing.
    for (ptrdiff_t t = from; t >= to; --t) {
        point_at(m, t);
        changeHolderSquash(&m->pc, &m->holder, m->sources[t]->base);
    }
}

// A page-aligned stretch of the scratch file: buffer holds valid bytes starting at file offset
// base.
struct RecordReader {
    std::vector<uint8_t> buffer = std::vector<uint8_t>(kRecordBuffer);
    uint64_t base = 0;
    uint64_t valid = 0;
};

// The bytes [offset, offset + n) of the scratch file; nullptr when they are not there.
const uint8_t *record_bytes(MergeState *m, RecordReader *r, uint64_t offset, uint64_t n) {
    // Refills when the range is not wholly inside the buffer, starting at the page that holds
    // offset. The returned pointer is good until the next call, which may overwrite the buffer;
    // rewrite copies the hit count out before it asks for the whole record.
    if (offset < r->base || offset + n > r->base + r->valid) {
        r->base = offset & ~(kPage - 1);
        const ssize_t got = pread(m->scratch, r->buffer.data(), r->buffer.size(), off_t(r->base));
        if (got < 0) {
            m->fail(errno_or(EIO), "reading the term records");
            return nullptr;
        }
        r->valid = uint64_t(got);
        // A range still missing after the read means the record runs past the end of the file or
        // the read came back short; both are failures.
        if (offset + n > r->base + r->valid) {
            m->fail(EIO, "a short term record");
            return nullptr;
        }
    }
    return r->buffer.data() + (offset - r->base);
}

// Builds one term's new record from its hits, which must go from the highest source down. With
// five sources and hits in 4 and 1, it unpacks 4 and squashes for 4, 3 and 2, then unpacks 1 and
// squashes for 1 and 0. Sources without a hit take part because the changes held so far must still
// be applied to them.
void rewrite_term(MergeState *m, uint32_t termId, const uint8_t *hits, uint16_t k) {
    // The holder and pack context are reused from term to term, so whatever the last term left has
    // to go first.
    m->holder.count = m->holder.hole = 0;
    packContextReset(&m->pc);
    // Unpacking appends positions to the output window as it goes. The offset is kept to see later
    // whether this term wrote any, and where they begin.
    const uint64_t posStart = m->wp.offset;
    ptrdiff_t prev = -1;
    for (uint16_t i = 0; i < k && !m->failed; ++i) {
        uint64_t hit[3];
        memcpy(hit, hits + size_t(i) * 24, sizeof hit);
        const ptrdiff_t s = ptrdiff_t(hit[2]);
        // Rejects a source index outside the array and hits that do not strictly descend; a
        // repeated source would be unpacked twice.
        if (hit[2] >= uint64_t(m->count) || (prev >= 0 && s >= prev)) {
            m->fail(EILSEQ, "hits out of order");
            return;
        }
        if (prev >= 0) squash_down(m, prev - 1, s + 1);
        ContentIndexPtr src = m->sources[s];
        point_at(m, s);
        (void)unpackAndCleanse(
            &m->pc, &m->positions[size_t(s)], &m->wp, &m->holder, hit[0], hit[1],
            &m->postings[size_t(s)], src->payloadCount, src->base,
            (src->flags & kIndexFlagCompact) != 0,
            (src->flags & kIndexFlagDocIdPositions) && !(src->flags & kIndexFlagCompact));
        if (m->wp.err) {
            m->fail(m->wp.err, "reading a source's postings or positions");
            return;
        }
        // Leaving in the middle of a term is acceptable because a stopped merge deletes the whole
        // new index.
        if (m->stop_asked()) return;
        changeHolderSquash(&m->pc, &m->holder, src->base);
        prev = s;
    }
    if (m->failed) return;
    // Nothing survived. The term's table entry is left unset, and pass 3 drops a plain term whose
    // posting offset is 0.
    if (m->pc.count == 0 && m->holder.count == 0) return;
    squash_down(m, prev - 1, 0);
    // Tested again because squashing against the older sources works on the holder's contents.
    if (m->pc.count == 0 && m->holder.count == 0) return;
    // Room is kept in front of the data, and finalizing returns where the record begins, so the
    // record is [start, used). An empty range writes nothing.
    m->run.used = kPackRecordReserve;
    const uint64_t start = packContextFinalize(&m->run, &m->pc, &m->holder, 0, false);
    if (start == m->run.used) return;
    uint64_t at = 0;
    if (!write_record(m, m->run.bytes + start, m->run.used - start, &at)) return;
    if (!termIdStoreSetOffset(&m->merged->postings.termIds, termId, at)) {
        m->fail(EINVAL, "a term id past the new table");
        return;
    }
    // Positions get their zero end byte and a table entry only if some were written; otherwise the
    // position offset is left unset.
    if (m->wp.offset != posStart) {
        static const uint8_t kEnd = 0;
        writeWindowWriteBytes(&m->wp, &kEnd, 1);
        if (!termIdStoreSetOffset(&m->merged->positions.termIds, termId, posStart))
            m->fail(EINVAL, "a term id past the new positions table");
    }
}

// Opens the readers and windows outside the guarded region, replays the term records in id order
// inside it, and closes them again whether or not a fault came. False covers failure and stop
// alike.
bool rewrite(MergeState *m) {
    ContentIndexPtr n = m->merged;
    m->outSize = 0;
    // Starts from the sources' combined posting size, so growth step by step is needed only if the
    // merged postings exceed that.
    if (!out_grow(m, std::max(m->totals.postings, kCIMergeWindow))) return false;
    const size_t count = size_t(m->count);
    m->postings.resize(count);
    m->positions.resize(count);
    for (size_t i = 0; i < count; ++i) {
        ContentIndexPtr src = m->sources[i];
        const bool compacted = src->flags & kIndexFlagCompact;
        if (int e = initReadBuffer(&m->postings[i], &src->postings, compacted)) {
            m->fail(e, "reading a source's postings");
            return false;
        }
        if (int e = initReadPosContext(&m->positions[i], &src->positions, compacted)) {
            m->fail(e, "reading a source's positions");
            return false;
        }
    }
    packContextInit(&m->pc);
    // Set straight after the init, so that the destructor destroys the context on the returns that
    // follow.
    m->pcReady = true;
    runBufferReserve(&m->run, kRunBufferInitial);
    writeWindowInit(&m->wp, &n->positions, m->totals.positions);
    if (m->wp.err) {
        m->fail(m->wp.err, "the positions window");
        return false;
    }
    RecordReader reader;
    bool ok = true;
    const bool ran = guarded(m, [&] {
        // Records carry no id: the n-th record belongs to term n, and offset moves on by exactly
        // the record's size. A wrong hit count would throw off every later term, hence the check
        // on k.
        uint64_t offset = 0;
        for (uint32_t termId = 1; termId <= m->terms && !m->failed; ++termId) {
            if (m->stop_asked()) return;
            if ((termId & 63) == 0) merge_step("terms2");
            const uint8_t *head = record_bytes(m, &reader, offset, 2);
            if (!head) return;
            uint16_t k;
            memcpy(&k, head, 2);
            if (k == 0 || k > m->count) {
                m->fail(EILSEQ, "a term record's hit count");
                return;
            }
            const uint8_t *hits = record_bytes(m, &reader, offset, 2 + uint64_t(k) * 24);
            if (!hits) return;
            rewrite_term(m, termId, hits + 2, k);
            offset += 2 + uint64_t(k) * 24;
        }
    });
    if (!ran) {
        // Recorded after the region has ended, and execution goes on to the cleanup below.
        m->fail(EFAULT, "a fault in the posting rewrite");
        ok = false;
    }
    // mergeIndexData reads the window's offset after this, as the end of the positions.
    writeWindowFinalize(&m->wp);
    if (m->window) {
        (void)sync_invalidate_mapping(m->window, m->windowSize);
        munmap(m->window, m->windowSize);
        m->window = nullptr;
    }
    for (size_t i = 0; i < count; ++i) {
        finalizeReadBuffer(&m->postings[i]);
        finalizeReadPosContext(&m->positions[i]);
    }
    return ok && !m->failed && !m->stop_asked();
}

// The record's marks: one forward region [4, end) with no free window, as compaction leaves it.
bool close_payload(MergeState *m, PayloadData *pd, uint64_t end) {
    // end is the first unused byte. The file was grown ahead of the data, and the truncate below
    // cuts it back to exactly this length.
    pd->payloadLimit = pd->payloadIndex = kPayloadFirstRecord;
    pd->payloadSize = pd->payloadBaseSize = end;
    pd->payloadSafePoint = pd->payloadIndex;
    pd->sizeChanged = true;
    if (fd_truncate(pd->file, off_t(end)) != 0) {
        kiLogError(LOG_CI, "ftruncate error: %d", errno);
        m->fail(errno_or(EIO), "trimming a payload");
        return false;
    }
    return true;
}

// ---- Pass 3: the dictionary and the forward store ----

bool rebuild_term(MergeState *m, TermItem_idx *items, int k) {
    if (m->stop_asked() || m->failed) return true;
    const uint32_t id = ++m->pass3Terms;
    if ((id & 63) == 0) merge_step("terms3");
    // The id is compared first, which keeps the lookup inside the vector when this walk yields
    // more terms. Without the check, a source that changed would attach one term's postings to
    // another.
    if (id > m->terms || m->fingerprints[id - 1] != fingerprint(items, k)) {
        m->fail(EILSEQ, "the sources changed between the passes");
        return true;
    }
    ContentIndexPtr n = m->merged;
    uint64_t posting = 0, position = 0;
    if (!termIdStoreGetOffset(&n->postings.termIds, id, &posting) ||
        !termIdStoreGetOffset(&n->positions.termIds, id, &position)) {
        m->fail(EINVAL, "a term id past the new tables");
        return true;
    }
    if (items[0].kind == kTermItemPlain) {
        if (posting == 0) return false;  // every document went
        // The offsets travel to the trie insertion in the merge context, so they have to be set
        // before each callback.
        m->mc->ms.first = posting;
        m->mc->ms.second = position;
        uint64_t got = 0;
        const int rc = bt_guarded(&n->trie, [&] {
            got = bt_mergeCallback(uint16_t(items[0].termLen), items[0].term, m->mc);
            return 0;
        });
        // Three signs of failure are tested: a fault code from the guard, no result from the
        // callback, and an error left in the context. The first nonzero code is reported, or EIO
        // if there is none.
        if (rc != 0 || got == 0 || m->mc->ms.err != 0) {
            m->fail(rc ? rc : (m->mc->ms.err ? m->mc->ms.err : EIO), "inserting a term");
            return true;
        }
        return false;
    }
    if (id <= m->lastPlain) {
        m->fail(EILSEQ, "a path numbered among the terms");
        return true;
    }
    // Without a forward store there is nowhere to enter paths, so they are checked and passed
    // over.
    if (!n->forwardStore) return false;
    // A path's term is an array of 8-byte ids, so a termLen of 24 is three components. Unlike a
    // plain term, a path is entered even when its posting offset is 0.
    if (int e = directoryStoreMakePathWithPostingsOffset(
            n->forwardStore, int(items[0].termLen / 8),
            reinterpret_cast<const uint64_t *>(items[0].term), posting)) {
        m->fail(e, "entering a path");
        return true;
    }
    return false;
}

// The term-id tables go: a compacted trie carries the offsets itself. Their counts stay as the
// head's record of the term count.
void discard_table(MergeState *m, PayloadData *pd, const char *name) {
    // Destroys the table, starts it afresh and then sets the counts by hand. Ids begin at 1, so
    // the count is one more than the terms: 10 terms give 11 entries of 8 bytes, 88 in all. It
    // also runs after a failed merge, before the index is deleted.
    termIdStoreDestroy(&pd->termIds);
    _termIDStoreInit(&pd->termIds, true);
    pd->termIds.termIdCount = pd->termIds.termIdSize = m->terms + 1;
    pd->termIds.store._freeRegion = pd->termIds.store._size = uint64_t(m->terms + 1) * 8;
    (void)unlinkat(m->merged->dirFd, (std::string(m->merged->prefix) + name).c_str(), 0);
}

// The trie's files end where their data ends, as a compaction leaves them: the flat store at its
// free region, the arena at its used end, the directory after its last fat node. Only what lies
// below those ends is ever read again.
void trim_trie(MergeState *m) {
    // Both syncs come before the truncates, and a failed sync leaves the files at their full
    // length.
    Trie &t = m->merged->trie;
    if (int e = storageSync(&t.flatStore, true, true)) {
        m->fail(e, "syncing the flat store");
        return;
    }
    if (int e = bt_syncTrie(&t)) {
        m->fail(e, "syncing the trie");
        return;
    }
    if (storageTruncate(&t.flatStore) != 0 ||
        fd_truncate(t.bases.fdPtr, off_t(t.bases.freeRegion)) != 0 ||
        fd_truncate(t.directoryFile, off_t((uint64_t(t.baseFatCount) + 1) * kFatNodeBytes)) != 0) {
        kiLogError(LOG_CI, "ftruncate error: %d", errno);
        m->fail(errno_or(EIO), "trimming the trie");
    }
}

// Success is tested first, then the cancel flag, so a canceled merge is reported as such even if
// it also failed. A merge that is neither becomes an exception if a fault ended a region,
// otherwise an error.
const char *outcome_of(bool success, bool canceled, bool completed) {
    if (success) return "MergeSuccess";
    if (canceled) return "MergeCanceled";
    return completed ? "MergeError" : "MergeException";
}

}  // namespace

// Returns a descriptor the caller must close, or -1. A nameless file is tried first; where that
// open fails, a file is created under a random name and unlinked at once, so in both cases the
// space is released at the last close.
int ci_open_merge_scratch() {
    char dir[1024];
    if (!host::user_temp_dir(dir, sizeof dir)) snprintf(dir, sizeof dir, "/tmp");
    int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    for (int attempt = 0; attempt < 64; ++attempt) {
        uint64_t r = 0;
        // Without random bytes, the process id and attempt number are mixed in, so repeated
        // attempts still try different names.
        if (getrandom(&r, sizeof r, 0) != ssize_t(sizeof r))
            r ^= uint64_t(getpid()) << 20 ^ uint64_t(attempt);
        char path[1200];
        // A path that was cut off would name some other file, so it is refused.
        if (snprintf(path, sizeof path, "%s/termIdFile.%016llx", dir, (unsigned long long)r) >=
            int(sizeof path))
            return -1;
        // O_EXCL makes the open fail if the name exists, so an existing file is not reused or
        // truncated.
        fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            (void)unlink(path);
            return fd;
        }
        // A name collision is worth another attempt; other errors would most likely repeat, so
        // they end the loop.
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// Merges the sources into a new index beside the first one and returns it, or null after a
// refusal, failure or stop. A non-null remapping asks for a vacuum and receives the tables on
// success. The sources must be in ascending order of base without overlap, and no longer writable.
ContentIndexPtr mergeIndexData(ContentIndexPtr *sources, ptrdiff_t count, const char *prefix,
                               DocIDRemappingContext **remapping, const KICancelFlag *cancel,
                               const CIMergeCallbacks &callbacks) {
    // Cleared first, so that the caller finds null on each path but the successful one.
    if (remapping) *remapping = nullptr;
    if (!sources || !prefix || count < 1 || count > kCITermWalkMaxSources) {
        kiLogError(LOG_CI, "merge of %td sources refused (at most %d)", count,
                   kCITermWalkMaxSources);
        return nullptr;
    }
    for (ptrdiff_t i = 0; i < count; ++i) {
        ContentIndexPtr s = sources[i];
        // A source may begin where the previous one ends but not before: after base 100 with 50
        // slots, the next base must be at least 150. Squashing and the delete count rely on this.
        if (!s || (i > 0 && s->base < sources[i - 1]->base + sources[i - 1]->payloadCount)) {
            kiLogError(LOG_CI, "merge refused: source %td out of order", i);
            return nullptr;
        }
        // Both passes must see the same terms: a source still taking updates could change.
        if (_CIWritable(s)) {
            kiLogError(LOG_CI, "merge refused: %s still accepts updates", s->prefix);
            return nullptr;
        }
    }
    auto m = std::make_unique<MergeState>();
    m->sources = sources;
    m->count = count;
    m->cancel = cancel;
    // Whether the caller wants a remapping decides between dense numbering and kept distances.
    m->vacuum = remapping != nullptr;
    Totals &t = m->totals;
    for (ptrdiff_t i = 0; i < count; ++i) {
        ContentIndexPtr s = sources[i];
        t.transactionId = std::max(t.transactionId, s->transactionId);
        t.stamps[0] = std::max(t.stamps[0], s->timeStamps[0]);
        t.stamps[1] = std::max(t.stamps[1], s->timeStamps[1]);
        t.keepFull += s->keepFullProperties ? 1 : 0;
        t.postings += s->postings.payloadSize;
        t.positions += s->positions.payloadSize;
        t.flat += s->trie.flatStore._freeRegion;
        m->termLimit += s->postings.termIds.termIdCount;
    }
    t.postings = round_up(t.postings);
    t.flat = round_up(t.flat);
    kiLogInfo(LOG_GENERAL, "Merging started (%s) count:%d", prefix, int(count));
    for (ptrdiff_t i = 0; i < count; ++i) kiLogInfo(LOG_GENERAL, "\t%s", sources[i]->prefix);

    ContentIndexPtr first = sources[0];
    int createErr = 0;
    // The new index starts at the first source's base and takes its directory, version and forward
    // store setting from it. Full properties are kept only if every source kept them.
    ContentIndexPtr n = createIndex(first->dirFd, prefix, first->base, first->crashLabel, true,
                                    t.keepFull == count, first->forwardStore != nullptr, false,
                                    false, &createErr, int32_t(first->version));
    if (!n) return nullptr;
    m->merged = n;
    n->trie.type = kTermInfoTypeCompact;
    n->transactionId = t.transactionId;
    n->timeStamps[0] = t.stamps[0];
    n->timeStamps[1] = t.stamps[1];
    n->mergeCount = count > 1 ? 1 : 0;

    // Cleared when the new index is invalid or a fault is caught in translation or duplicate
    // removal; it picks the outcome reported to the trace callback.
    bool completed = true;  // no fault ended a region of the new index
    if (!n->valid) {
        kiLogInfo(LOG_CI, "Skipping because index is shut down");
        completed = false;
        m->fail(EINVAL, "the new index shut down");
    }
    if (!m->failed) {
        m->scratch = ci_open_merge_scratch();
        if (m->scratch < 0) {
            kiLogError(LOG_CI, "open termIdFile error: %d", errno);
            m->fail(errno_or(EIO), "the scratch file");
        }
    }
    if (m->vacuum && !m->failed) {
        m->remap = static_cast<DocIDRemappingContext *>(calloc(1, sizeof(DocIDRemappingContext)));
        if (m->remap)
            m->remap->entries = static_cast<DocIdRemappingEntry *>(
                calloc(size_t(count), sizeof(DocIdRemappingEntry)));
        if (!m->remap || !m->remap->entries) m->fail(ENOMEM, "the remapping");
    }
    // Pass 1.
    if (!m->failed && !m->stop_asked()) {
        merge_step("pass1");
        (void)walk(m.get(),
                   [&](TermItem_idx *items, int k) { return number_terms(m.get(), items, k); });
        if (!m->failed) (void)flush_records(m.get(), true);
        if (!m->failed) {
            // Both tables grow to hold the walk's count. A new table already holds two records,
            // as many as sources without a term need: the difference must not wrap.
            auto grow = [&](TermIdStore *table) {
                // With 5 terms the table needs 6 entries and, holding 2, gains 4. With none it
                // needs 1 and gains nothing.
                const uint32_t have = table->termIdCount;
                return m->terms + 1 > have ? termIdStoreAllocBulk(table, m->terms + 1 - have) : 0;
            };
            if (int e = grow(&n->postings.termIds))
                m->fail(e, "the new term-id table");
            else if (int e2 = grow(&n->positions.termIds))
                m->fail(e2, "the new positions table");
        }
    }
    // Translation.
    if (!m->failed && !m->stop_asked()) {
        merge_step("translate");
        bool done = false;
        if (!guarded(m.get(), [&] { done = translate(m.get()); })) {
            completed = false;
            // The guard returned false, so done says nothing; the fault is recorded here, outside
            // the region.
            m->fail(EFAULT, "a fault in the translation");
        } else if (!done && !m->failed && !m->stop_asked()) {
            m->fail(EIO, "the translation");
        }
    }
    // Pass 2.
    if (!m->failed && !m->stop_asked()) {
        merge_step("pass2");
        (void)rewrite(m.get());
        if (!m->failed && !m->stop_asked()) {
            n->highestMerged = n->payloadCount ? n->payloadCount - 1 : 0;
            (void)close_payload(m.get(), &n->postings, m->outOffset);
            // Each payload ends at its own writer's offset, and these ends become the file sizes.
            if (!m->failed) (void)close_payload(m.get(), &n->positions, m->wp.offset);
        }
    }
    // Pass 3 works from the fingerprints and tables, not from the scratch file, so its space can
    // be given back early. Setting -1 keeps the destructor from closing a descriptor number that
    // may have been reused.
    if (m->scratch >= 0 && (m->failed || m->stop_asked())) {
        close(m->scratch);
        m->scratch = -1;
    }
    // Pass 3.
    if (!m->failed && !m->stop_asked()) {
        merge_step("pass3");
        m->mc = new (std::nothrow) bt_merge_context;
        if (!m->mc) {
            m->fail(ENOMEM, "the trie insertion");
        } else {
            bt_mcontext_init(m->mc, &n->trie, kTermInfoTypeCompact, 1, nullptr, nullptr);
            // Held over the whole walk and released at the end of this block, after dglock.
            // rebuild_term reports errors by return value, so control comes back here to unlock.
            KIMutexLock writer(n->trie.writerMutex);
            n->trie.dglock.lock();
            (void)walk(m.get(),
                       [&](TermItem_idx *items, int k) { return rebuild_term(m.get(), items, k); });
            n->trie.dglock.unlock();
            // rebuild_term catches surplus and altered terms; this catches a second walk that
            // ended early.
            if (!m->failed && !m->stop_asked() && m->pass3Terms != m->terms)
                m->fail(EILSEQ, "the sources changed between the passes");
        }
    }
    if (m->scratch >= 0) {
        close(m->scratch);
        m->scratch = -1;
    }
    // Finishing.
    if (!m->failed && !m->stop_asked()) trim_trie(m.get());
    discard_table(m.get(), &n->postings, "indexTermIds");
    discard_table(m.get(), &n->positions, "indexPositionTable");
    if (!m->failed && !m->stop_asked()) {
        // Set once the trie carries the offsets and the tables are gone, so what follows treats
        // the index as compacted.
        __atomic_fetch_or(&n->flags, kIndexFlagCompact, __ATOMIC_SEQ_CST);
        bool ok = guarded(m.get(), [&] {
            KIUINT64SetRef seen = KIUINT64SetCreate(nullptr);
            if (seen) {
                (void)_CIDeleteDuplicates(n, seen);
                TSRelease(seen);
            }
        });
        if (!ok) {
            completed = false;
            m->fail(EFAULT, "a fault removing duplicates");
        }
    }
    // Prepare and perform run between the pre-lock and the unlock, and the unlock is reached
    // whatever they return. Perform is skipped if prepare reports an error.
    if (!m->failed && !m->stop_asked()) {
        merge_step("sync");
        indexPreLockForSync(n);
        int r = indexPrepareForSync(n, 0, nullptr, nullptr);
        if (r == 0) r = indexPerformSync(n, true);
        indexUnlockAfterPreSync(n);
        if (r != 0) m->fail(r, "the sync of the new index");
        merge_step("synced");
    }

    const bool canceled = ki_canceled(cancel);
    // Asked once more at the end: a stop that arrives after the sync still discards the finished
    // index.
    const bool success = !m->failed && !m->stop_asked();
    if (!completed) kiLogError(LOG_GENERAL, "Exception raised during merging");
    if (!success) {
        // Deletes the new index and clears both pointers to it, so the function returns null and
        // the state keeps no pointer to a deleted index.
        _CIDeleteIndex(n, true);
        m->merged = nullptr;
        n = nullptr;
        CIRemappingContextFree(m->remap);
        m->remap = nullptr;
    } else if (remapping) {
        *remapping = m->remap;
        // The caller owns the remapping from here on.
        m->remap = nullptr;
    }
    if (callbacks.trace)
        callbacks.trace(callbacks.context, outcome_of(success, canceled, completed));
    kiLogInfo(LOG_GENERAL, "Merging %s (%s)", success ? "Complete" : "Canceled", prefix);
    return n;
}
