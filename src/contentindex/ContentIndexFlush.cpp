// Flush of the live update set into the index files, the "indexUpdates" file that records the
// dirty-page vectors and the set kept in memory, and the decision when a flush is due.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/KILog.h"
#include "common/files/fd_obj.h"
#include "common/streams/VInt.h"
#include "contentindex/ContentIndex.h"
#include "contentindex/ContentIndexInternal.h"
#include "host/memory/HostMemory.h"
#include "paths/FileTree.h"

namespace ki::testing {
// Called by flush_cache only in an ahead flush, after the live set has been swapped out and the
// locks of the swap are released, but before the merge starts. Null skips the call.
void (*gFlushAheadSwapped)(ContentIndexPtr index) = nullptr;
}  // namespace ki::testing

namespace {

// Zero means nothing is injected, so index_physicalMemory asks the host; in the same way
// kCIHostMemoryPressure below means that the host's own pressure figure is used.
std::atomic<uint64_t> sInjectedMemory{0};
std::atomic<uint32_t> sInjectedPressure{kCIHostMemoryPressure};

constexpr uint64_t kMemoryFallback = 0x10000000;  // 256 MiB when the host cannot say
constexpr uint64_t kAllSetsLimit = 0x40000000;
constexpr uint32_t kUpdatesTag = 2;

uint64_t host_memory() {
    const uint64_t memory = host::physical_memory();
    return memory ? memory : kMemoryFallback;
}

uint32_t memory_pressure() {
    const uint32_t injected = sInjectedPressure.load();
    return injected != kCIHostMemoryPressure ? injected : host::memory_pressure_percent();
}

// Memory figures of one set for the flush decisions: T is the term and posting bytes of this set,
// P its position bytes, A the term and posting bytes of all sets together and N the number of
// sets.
struct SetFigures {
    uint64_t T, P, A, N;
    bool positions;
};
SetFigures figures(TermUpdateSetRef set) {
    TermUpdateSetStats s{};
    TermUpdateSetGetStats(set, &s);
    SetFigures f{};
    f.T = s.termBytesUsed + s.postingBytesUsed;
    f.P = s.positionBytesUsed;
    f.A = s.termBytesAllSets + s.postingBytesAllSets;
    // N is a divisor in the tests that compare T with the average A / N, so a count of 0 becomes
    // 1.
    f.N = s.setCount ? s.setCount : 1;
    f.positions = s.hasPositions;
    return f;
}

// A vector in the host bit-vector byte order: bit i in byte i / 8 under 0x80 >> (i mod 8).
void write_bits(store_stream_t *stream, const bit_vector *v) {
    const int64_t count = v->count;
    // Rounded up to whole bytes: 10 bits take 2 bytes, and bit 9 is stored in byte 1 under 0x40. A
    // vector with count 0 writes no bytes.
    std::vector<uint8_t> bytes(size_t((count + 7) / 8), 0);
    for (int64_t i = 0; i < count; ++i)
        if (bit_vector_get(v, i)) bytes[size_t(i / 8)] |= uint8_t(0x80u >> (i % 8));
    store_stream_write_bytes(stream, bytes.data(), bytes.size());
}

// Counterpart of write_bits. The caller must size the buffer for at least (count + 7) / 8 bytes.
// Bits are only set, never cleared, so they are added to what the vector already holds; a short
// read returns false before a bit is touched.
bool read_bits(store_stream_t *stream, uint32_t count, std::vector<uint8_t> &buffer,
               bit_vector *into) {
    const size_t n = (size_t(count) + 7) / 8;
    if (store_stream_read_bytes(stream, buffer.data(), n) != n) return false;
    for (uint32_t i = 0; i < count; ++i)
        if (buffer[i / 8] & (0x80u >> (i % 8))) bit_vector_set(into, i);
    return true;
}

// Stamps the sync count into the first 8 bytes of the three trie files, which no node uses.
int stamp_trie(ContentIndexPtr index) {
    Trie &t = index->trie;
    const uint64_t count = index->syncCount;
    // The stamps are stored straight into mapped memory, so they run under the guard, which turns
    // a fault on the mappings into an error result. index_checkSyncStamps later reads the same 8
    // bytes back.
    return ci_guarded_index(index, [&]() -> int {
        if (t.baseFat) memcpy(t.baseFat, &count, 8);
        if (t.bases.memory) memcpy(t.bases.memory, &count, 8);
        void *flat = storageResolvePtr(&t.flatStore, 0, 8);
        if (!flat || flat == reinterpret_cast<void *>(-1)) {
            kiLogError(LOG_CI, "error %d updating sync count", errno);
            return errno ? errno : -1;
        }
        memcpy(flat, &count, 8);
        return 0;
    });
}

std::atomic<bool> sLoggedReadOnlyFlush{false};

// Length in bytes of the longest term in the set, 0 for an empty one. The callback captures
// nothing, so the running maximum travels through its context pointer.
uint32_t longest_term(TermUpdateSetRef set) {
    uint32_t longest = 0;
    TermUpdateSetIterate(
        set,
        [](uint32_t len, const uint8_t *, TermUpdate *, uint32_t, void *c) {
            auto *l = static_cast<uint32_t *>(c);
            if (len > *l) *l = len;
        },
        &longest, false);
    return longest;
}

// Makes the bytes a positions flush wrote visible to other mappings of the file, then syncs it.
int publish_positions(PayloadData *pd, uint64_t oldLimit, uint64_t oldIndex, uint64_t oldSize) {
    const int fd = fd_open(pd->file);
    if (fd < 0) return errno ? errno : -1;
    const auto range = [fd](uint64_t from, uint64_t to) {
        // The test skips empty ranges and also keeps the unsigned difference to - from from
        // wrapping.
        if (to > from) (void)sync_invalidate_fd(fd, off_t(from), size_t(to - from));
    };
    if (pd->payloadSize == oldSize) {
        range(pd->payloadIndex, oldIndex);
    } else {
        range(oldLimit, pd->payloadLimit);
        range(pd->payloadIndex, pd->payloadSize);
    }
    const int err = fsync(fd) == 0 ? 0 : (errno ? errno : -1);
    fd_close(pd->file, fd);
    return err;
}

}  // namespace

// Writes the in-memory positions of the live set to the positions payload while its terms and
// postings stay in memory. The set's position info is taken over whole, each term with something
// in memory gets a new record that links back to its previous one, and the new offsets go into the
// set's fresh table. After an error the positions taken out are not put back; flush_cache then
// marks the index invalid.
int index_flushPositinUpdates(ContentIndexPtr index, PayloadOutOfSpaceCallback outOfSpace,
                              void *context) {
    TermUpdateSetRef set = index->_deltaSet;
    if (!set) return 0;
    bit_vector *deleted = nullptr;
    if (_CIHasDocIDPositions(index)) indexCopyDeleteDocIds(index, true, &deleted);
    const double start = index_now();
    PayloadData *pd = &index->positions;
    poslock(&pd->lock);
    _TermUpdateSetLock(set, true);
    PositionInfo old{};
    // The set lock is held just for the take-over and again for storing the offsets, while the
    // positions lock stays held across all the writing between them.
    PositionInfoTakeOver(_TermUpdateSetGetPositions(set), &old);
    _TermUpdateSetUnlock(set);

    const uint64_t oldLimit = pd->payloadLimit, oldIndex = pd->payloadIndex;
    const uint64_t oldSize = pd->payloadSize;
    PayloadWriteBuffer wb;
    PayloadWriteBufferInit(&wb, kPayloadWriteBufferSize, pd);
    // Starts as a copy of the old offsets, so a term that is skipped, or not reached because of an
    // error, keeps pointing at its earlier record. Term ids start at 1; slot 0 is unused.
    std::vector<uint64_t> offsets(old.next_term_id);
    for (uint32_t i = 1; i < old.next_term_id; ++i) offsets[i] = old.node_table[i].offset;
    ci_position_run run;
    ci_position_run_init(&run);
    std::vector<uint8_t> record;
    int err = 0;
    for (uint32_t i = 1; i < old.next_term_id && !err && !wb.err; ++i) {
        PositionNode *node = PositionInfoNode(&old, i);
        if (!node->position && !node->next) continue;  // nothing in memory: the old record stays
        // Header B only: the term's previous positions flush record (0: none).
        record.resize(kV2VInt64MaxBytes);
        // The previous offset is stored doubled, which leaves the low bit clear: offset 500 is
        // encoded as 1000. The second resize cuts the buffer back to the length the encoder
        // returned, so that the run follows the header directly.
        record.resize(v2_writeVInt64(record.data(), 0, node->offset * 2));
        // One run buffer serves all terms; resetting the fill keeps the bytes of the previous term
        // out of this record.
        run.used = 0;
        CIBuildPositionRun(&old, deleted, node, &run, true);
        record.insert(record.end(), run.buffer, run.buffer + run.used);
        // The free space is the gap between payloadLimit and payloadIndex. A record needs its own
        // size plus the end byte, and the test asks for one byte more: with 98 record bytes and a
        // gap of 100 it fits, 99 are written and 1 stays free. The loop repeats because one growth
        // may not be enough.
        while (record.size() + 2 > pd->payloadIndex - pd->payloadLimit && !err && !wb.err) {
            // Buffered bytes belong below the present payloadIndex, so they go out before the
            // payload grows and the window is set up afresh.
            PayloadWriteBufferWrite(&wb, pd);
            if (wb.err) break;
            err = growPayloadData(pd, outOfSpace, context);
            // The window must not reach past the free gap into payloadLimit, hence the smaller of
            // gap and buffer size.
            wb.windowTop = wb.fill = std::min(pd->payloadIndex - pd->payloadLimit, wb.size);
        }
        if (err || wb.err) break;
        // Written downwards: the end byte first, the record below it.
        const uint8_t end = 0;
        PayloadWriteData(&wb, pd, &end, 1);
        PayloadWriteData(&wb, pd, record.data(), record.size());
        // Since writing goes downwards, payloadIndex now stands at the first byte of the record,
        // its header. After a write error the old offset is kept.
        if (!wb.err) offsets[i] = pd->payloadIndex;
    }
    PayloadWriteBufferWrite(&wb, pd);
    // wb.err is looked at after the last buffer write, which can fail too; an earlier growth error
    // takes precedence.
    if (!err) err = wb.err;
    PayloadWriteBufferDestroy(&wb);
    ci_position_run_destroy(&run);

    _TermUpdateSetLock(set, true);
    PositionInfo *fresh = _TermUpdateSetGetPositions(set);
    // The offsets must be carried over even for terms without a new record, because the fresh
    // table replaced the one that held them. The loop relies on that table having room for every
    // old term id.
    for (uint32_t i = 1; i < old.next_term_id; ++i) fresh->node_table[i].offset = offsets[i];
    _TermUpdateSetUnlock(set);
    PositionInfoDestroy(&old);
    poswriteunlock(&pd->lock);
    if (deleted) {
        bit_vector_free(deleted);
        delete deleted;
    }
    const int published = publish_positions(pd, oldLimit, oldIndex, oldSize);
    if (!err) err = published;
    kiLogInfo(LOG_CI, "flush positions updates %f", index_now() - start);
    return err;
}

// Compares the stamps in the trie files and the directory store with the sync count of the head. A
// stamp above the head belongs to a later state than the head describes and fails the check: with
// head 7, a flat stamp of 8 gives -1 while 6 passes. A part that is absent leaves its stamp at 0,
// which cannot exceed the head. The valid word is 0 on return, whatever the result.
int index_checkSyncStamps(ContentIndexPtr index) {
    uint64_t fat = 0, compact = 0, flat = 0, dir = 0;
    Trie &t = index->trie;
    // The object counts as valid only for the check, so that a fault in it is claimed.
    index->valid = 1;
    const int r = ci_guarded_index(index, [&]() -> int {
        if (t.baseFat) memcpy(&fat, t.baseFat, 8);
        if (t.bases.memory) memcpy(&compact, t.bases.memory, 8);
        void *p = storageResolvePtr(&t.flatStore, 0, 8);
        if (p && p != reinterpret_cast<void *>(-1)) memcpy(&flat, p, 8);
        return 0;
    });
    index->valid = 0;
    if (r != 0) return -1;
    if (index->forwardStore) {
        const std::string name = index_fileName(index->prefix, "directoryStoreFile");
        const int fd = openat(index->dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            // A short read may have filled some of the 8 bytes, so the stamp is put back to 0
            // instead of comparing a partial number.
            if (pread(fd, &dir, 8, 0) != 8) dir = 0;
            close(fd);
        }
    }
    const uint64_t head = index->syncCount;
    if (fat > head || compact > head || flat > head || dir > head) {
        kiLogError(LOG_CI, "unexpected sync count %lld %lld %lld %lld, expected %lld",
                   (long long)fat, (long long)compact, (long long)flat, (long long)dir,
                   (long long)head);
        return -1;
    }
    kiLogInfo(LOG_CI, "head:%lld fat:%lld compact:%lld flat:%lld dir:%lld", (long long)head,
              (long long)fat, (long long)compact, (long long)flat, (long long)dir);
    return 0;
}

uint64_t index_physicalMemory() {
    const uint64_t injected = sInjectedMemory.load();
    return injected ? injected : host_memory();
}
void index_setPhysicalMemoryForTesting(uint64_t bytes) { sInjectedMemory.store(bytes); }
void index_setMemoryPressureForTesting(uint32_t level) { sInjectedPressure.store(level); }
// 360 terms per MiB of memory, so 1 GiB allows 368640. Multiplying before dividing lets fractions
// of a MiB count.
uint64_t index_termCountLimit(uint64_t memory) { return memory * 360 / (1ull << 20); }

// Limits above which index_ShouldFlushCache asks for a flush. Each shift step halves a limit. With
// 4 GiB, level 0 and low pressure they are 1474560 terms, 32 MiB of positions and 128 MiB of term
// info; aggressive mode under pressure above 50 shifts by 4 and leaves 2 MiB and 8 MiB. The capped
// level keeps the total shift at 8 or less.
CIFlushLimits index_flushLimits(uint64_t M, bool aggressive, uint32_t level) {
    if (level > 4) level = 4;
    CIFlushLimits l{};
    l.s1 = aggressive ? 2 : 0;
    l.s2 = level + (memory_pressure() > 50 ? 2 : 0);
    const uint32_t s = l.s1 + l.s2;
    // The term count follows the aggressive shift alone; level and memory pressure tighten only
    // the two byte limits.
    l.terms = index_termCountLimit(M) >> l.s1;
    l.positions = (M / 128) >> s;
    l.termInfo = (M / 32) >> s;
    return l;
}

namespace {

// Rewrites "indexUpdates" from the start: tag, vector lengths, vector bits, then the set.
// index_readUpdatesFile reads in exactly this order, so both must change together. The fourth
// length and vector exist only with a forward store, so the reader must open the index with the
// same choice.
int write_updates(ContentIndexPtr index, TermUpdateSetRef set, bool sync) {
    const std::string name = index_fileName(index->prefix, "indexUpdates");
    fd_ptr *file = fd_create(index->dirFd, name.c_str(), O_RDWR | O_CREAT | O_TRUNC);
    if (!file) return errno ? errno : -1;
    store_stream_t stream{};
    if (!store_stream_init(&stream, file, true)) {
        const int e = stream.error ? stream.error : -1;
        fd_release(file);
        return e;
    }
    const bool frozen = index->flags & kIndexFlagFrozen;
    // A vector of count 0 that stands in for those not recorded. A frozen index thus writes three
    // zero lengths, for which the reader expects no bits.
    const bit_vector empty{};
    const bit_vector *vectors[4] = {
        frozen ? &empty : &index->postings.termIds.dirty,
        frozen ? &empty : &index->positions.termIds.dirty,
        frozen ? &empty : &index->trie.flatStore.dirtyChunks,
        index->forwardStore ? &index->forwardStore->store.dirtyChunks : &empty};
    store_stream_write_vint32(&stream, kUpdatesTag);
    for (int i = 0; i < 3; ++i) store_stream_write_vint32(&stream, uint32_t(vectors[i]->count));
    if (index->forwardStore) store_stream_write_vint32(&stream, uint32_t(vectors[3]->count));
    if (!frozen)
        for (int i = 0; i < 3; ++i) write_bits(&stream, vectors[i]);
    if (index->forwardStore) write_bits(&stream, vectors[3]);
    // Even without a set a record is stored, so that the reader finds one to restore after the
    // vectors.
    if (frozen || !set) {
        TermUpdateSetStore(nullptr, nullptr, &stream, int32_t(index->version));
    } else {
        bit_vector *deleted = nullptr;
        if (_CIHasDocIDPositions(index)) indexCopyDeleteDocIds(index, false, &deleted);
        TermUpdateSetStore(set, deleted, &stream, int32_t(index->version));
        if (deleted) {
            bit_vector_free(deleted);
            delete deleted;
        }
    }
    // With sync false the bytes are written but not made durable; flush_cache then sets
    // updatesNeedSync for index_syncUpdates.
    const int err = store_stream_flush(&stream, sync);
    fd_close(file, stream.fd);
    store_stream_destroy(&stream);
    fd_release(file);
    return err;
}

}  // namespace

// The quick alternative to a merge: the set itself is saved in the updates file, the trie and
// payloads are left alone, and index_readUpdatesFile rebuilds the set from it on the next open.
int indexFastFlush(ContentIndexPtr index, TermUpdateSetRef set) {
    return write_updates(index, set, true);
}

// Second half of a flush with deferred sync. fsync works on the file, so a newly opened descriptor
// also covers what the earlier one wrote. The flag is cleared only on success, so a failed call
// can be repeated.
int index_syncUpdates(ContentIndexPtr index) {
    if (!index->updatesNeedSync) return 0;
    const std::string name = index_fileName(index->prefix, "indexUpdates");
    const int fd = openat(index->dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno ? errno : -1;
    const int err = fsync(fd) == 0 ? 0 : (errno ? errno : -1);
    close(fd);
    if (err == 0) index->updatesNeedSync = 0;
    return err;
}

// Restores the dirty vectors and the live set that write_updates saved. An empty file is a success
// that leaves _deltaSet as it was; a wrong tag, an excessive length, a short vector or an unusable
// set gives -1.
int index_readUpdatesFile(ContentIndexPtr index, const KICancelFlag *canceled) {
    const std::string name = index_fileName(index->prefix, "indexUpdates");
    fd_ptr *file = fd_create(index->dirFd, name.c_str(), index->openedReadOnly ? O_RDONLY : O_RDWR);
    if (!file) return errno ? errno : -1;
    struct stat st {};
    if (fd_stat(file, &st) != 0) {
        fd_release(file);
        return -1;
    }
    if (st.st_size == 0) {
        fd_release(file);
        return 0;
    }
    store_stream_t stream{};
    if (!store_stream_init(&stream, file, false)) {
        fd_release(file);
        return -1;
    }
    int result = 0;
    const uint32_t tag = store_stream_read_vint32(&stream);
    if (tag != kUpdatesTag || stream.error) {
        result = -1;
    } else {
        uint32_t counts[4] = {};
        for (int i = 0; i < 3; ++i) counts[i] = store_stream_read_vint32(&stream);
        if (index->forwardStore) counts[3] = store_stream_read_vint32(&stream);
        uint32_t largest = 0;
        for (uint32_t c : counts) largest = c > largest ? c : largest;
        // Counts are chunk numbers: a value no file can have is a damaged stream.
        if (stream.error || largest > (1u << 28)) {
            result = -1;
        } else {
            // Sized once for the longest vector: 10 bits give 3 bytes, of which read_bits uses 2.
            // The extra byte keeps the buffer non-empty when all lengths are 0.
            std::vector<uint8_t> bits((size_t(largest) + 7) / 8 + 1);
            bit_vector *into[4] = {
                &index->postings.termIds.dirty, &index->positions.termIds.dirty,
                &index->trie.flatStore.dirtyChunks,
                index->forwardStore ? &index->forwardStore->store.dirtyChunks : nullptr};
            for (int i = 0; i < 4 && result == 0; ++i) {
                // After a cancel the stream stands in the middle of the vectors, so the set must
                // not be read from it; the check before the restore sees to that.
                if (!into[i] || ki_canceled(canceled)) continue;
                if (!read_bits(&stream, counts[i], bits, into[i])) result = -1;
            }
            // This tests the length of the stored vector, not whether one of its bits is set.
            if (index->forwardStore && counts[3]) index->forwardStore->modified = 1;
            if (result == 0 && !ki_canceled(canceled)) {
                index->_deltaSet = TermUpdateSetRestore(
                    &stream, _indexProgress, index, index->base, index->payloadCount,
                    index_updateSetFlags(index), index->payloadCount);
                if (!index->_deltaSet) {
                    KISetLastErrorStr(stream.error == 22 ? "invalid term update set"
                                                         : "restoring term update set failed");
                    result = -1;
                } else if (longest_term(index->_deltaSet) > kTrieMaxTermLength) {
                    // The stream allows longer terms than the trie takes: refuse the set here,
                    // before a flush hands the term to the trie.
                    KISetLastErrorStr("invalid term update set");
                    kiLogError(LOG_CI, "term longer than %d bytes in %s", int(kTrieMaxTermLength),
                               name.c_str());
                    TermUpdateSetRelease(index->_deltaSet);
                    index->_deltaSet = nullptr;
                    result = -1;
                } else {
                    if (index->keepFullProperties)
                        TermUpdateSetIndexFullProperties(index->_deltaSet);
                    // The set shares the lock that index_flushPositinUpdates holds while it moves
                    // positions into the payload.
                    TermUpdateSetSetPostionMutex(index->_deltaSet, &index->positions.lock);
                }
            }
        }
    }
    // Cancellation replaces an earlier result, so a read that failed while being canceled is
    // reported as canceled.
    if (ki_canceled(canceled)) result = kKICanceledError;
    fd_close(file, stream.fd);
    store_stream_destroy(&stream);
    fd_release(file);
    return result;
}

namespace {

// The flush proper. ahead: a whole flush outside a sync (fromSync false, so the deleted ids are
// copied under the document locks) that never takes the positions-only shortcut. deferSync: the
// updates file is written but left for the sync's perform to make durable.
int flush_cache(ContentIndexPtr index, bool fromSync, bool ahead,
                PayloadOutOfSpaceCallback outOfSpace, void *context,
                bool deferSync = false) NO_THREAD_SAFETY_ANALYSIS {
    const uint64_t M = index_physicalMemory();
    if (index->openedReadOnly) {
        // The exchange lets the message through once per process, however many read-only indexes
        // are flushed.
        if (!sLoggedReadOnlyFlush.exchange(true))
            kiLogError(LOG_CI, "trying to modify read only index %s", index->prefix);
        return 1;
    }
    if (!index->_deltaSet) return 0;
    const uint64_t L8 = M / 8;
    // Above 1 GiB the limit for used position space lies 8 MiB below an eighth of memory: 504 MiB
    // for 4 GiB.
    const uint64_t LP = M > 0x40000007 ? M / 8 - 8 * 1024 * 1024 : M / 8;

    // Only the positions leave memory while the set's terms and postings stay small enough.
    if (!fromSync && !ahead) {
        const SetFigures f = figures(index->_deltaSet);
        // Used space is the file size without the gap in the middle: size 1000, limit 100 and
        // index 700 leave 100 + 300 = 400 bytes in use.
        const uint64_t posUsed = index->positions.payloadSize + index->positions.payloadLimit -
                                 index->positions.payloadIndex;
        // With 4 GiB the shortcut needs at most 128 MiB of terms and postings in this set and 1
        // GiB in all sets. The last clause rules it out when all sets exceed 512 MiB and this one
        // is both over 32 MiB and above the average, because then flushing positions alone would
        // keep the larger share in memory.
        if (TermUpdateSetTermCount(index->_deltaSet) <= index_termCountLimit(M) && f.positions &&
            posUsed < LP && f.T <= M / 32 && f.A <= kAllSetsLimit &&
            !(f.A > M / 8 && f.T > M / 128 && f.T > f.A / f.N)) {
            const int err = index_flushPositinUpdates(index, outOfSpace, context);
            if (err == 0) {
                kiLogInfo(LOG_STORE, "Flushed Positions");
                return 0;
            }
            index->syncState = kCISyncStatePositionsFailed;
            index_markInvalid(index);
            return err;
        }
    }

    // The swap holds oidmutex (a sync's flush already does), so that every document counted in
    // payloadCount is in the set being written.
    if (!fromSync) index->oidmutex.lock();
    _CISetLockWrite(index);
    if (index->_oldSet) kiLogError(LOG_CI, "Expected cindex->_oldSet==0, got %p", index->_oldSet);
    KI_ASSERT(index->_oldSet == nullptr, "cindex->_oldSet==0");
    index->_oldSet = index->_deltaSet;
    // Taken at the moment of the swap. Documents added during the merge go to the new set, so
    // highestMerged below has to come from this count and not from the current one.
    const uint32_t payloadCount = __atomic_load_n(&index->payloadCount, __ATOMIC_ACQUIRE);
    index->_deltaSet = index_newDeltaSet(index);
    _CISetLockUnlock(index);
    if (!fromSync) index->oidmutex.unlock();
    if (!index->_deltaSet) {
        // Without a new live set the old one stays live; nothing was merged.
        _CISetLockWrite(index);
        index->_deltaSet = index->_oldSet;
        index->_oldSet = nullptr;
        _CISetLockUnlock(index);
        return ENOMEM;
    }
    TermUpdateSetRef old = index->_oldSet;
    if (!fromSync) TermUpdateSetDisableProgressCallback(old);
    if (ahead && ki::testing::gFlushAheadSwapped) ki::testing::gFlushAheadSwapped(index);

    // The stamp goes in before the merge changes the trie; if it fails, the merge is skipped and
    // its error is returned.
    int result = stamp_trie(index);
    if (result == 0) {
        bit_vector *deleted = nullptr;
        if (_CIHasDocIDPositions(index)) indexCopyDeleteDocIds(index, !fromSync, &deleted);
        uint32_t growth = 0;
        result = bt_mergeSet(&index->trie, deleted, &index->postings, &index->positions,
                             index->forwardStore, old, &growth, outOfSpace, context);
        if (growth) index->splitState |= 0x1;
        if (deleted) {
            bit_vector_free(deleted);
            delete deleted;
        }
    }
    _CISetLockWrite(index);
    if (result == 0) {
        // Without documents payloadCount - 1 would wrap. With 120 documents, highestMerged becomes
        // 119.
        if (payloadCount != 0) {
            payload_advance_safe_point(&index->postings);
            payload_advance_safe_point(&index->positions);
            index->highestMerged = payloadCount - 1;
        }
        // The merged updates now live in the index files, so the updates file is rewritten without
        // a set; a set left there would be restored and merged a second time.
        const int w = write_updates(index, nullptr, !deferSync);
        if (w == 0 && deferSync) index->updatesNeedSync = 1;
        if (w != 0) {
            index_markInvalid(index);
            result = w;
        } else {
            index->lastFlushTime = index_now();
            uint64_t counters[kTermUpdateSetCounters] = {};
            // The counters belong to the old set and have to be added to the index before that set
            // is released below.
            TermUpdateSetGetLiveAndScanCounts(old, counters);
            for (uint32_t i = 0; i < kCIDocCountSlots; ++i) index->counts.counts[i] += counters[i];
        }
    }
    TermUpdateSetRelease(old);
    index->_oldSet = nullptr;
    const uint64_t posUsed = index->positions.payloadSize + index->positions.payloadLimit -
                             index->positions.payloadIndex;
    // Documents may be added meanwhile (a flush outside a sync): the counts are read atomically.
    const uint32_t documents = index_payloadCount(index);
    const uint32_t deletes = __atomic_load_n(&index->deleteCount, __ATOMIC_RELAXED);
    // Bit 0x2 is set when positions take too much space or more than a quarter of the documents
    // are deleted. Of 20000 documents 5001 deletes suffice (20004 > 20000), 5000 do not; up to
    // 10000 documents the delete rule does not apply.
    if (index->positions.payloadSize >= L8 || posUsed >= LP ||
        (documents >= 10001 && uint64_t(deletes) * 4 > documents))
        index->splitState |= 0x2;
    _CISetLockUnlock(index);
    return result;
}

}  // namespace

int index_FlushCache(ContentIndexPtr index, bool fromSync, PayloadOutOfSpaceCallback outOfSpace,
                     void *context) {
    return flush_cache(index, fromSync, false, outOfSpace, context);
}

// The updates file is left unsynced, so index_syncUpdates must run before the sync can count on
// it.
int index_FlushCacheForSync(ContentIndexPtr index, PayloadOutOfSpaceCallback outOfSpace,
                            void *context) {
    return flush_cache(index, true, false, outOfSpace, context, true);
}

// Merges the live set outside a sync once its terms, postings and positions reach minimumBytes
// together. A result of 0 also covers the cases where nothing was done: a read-only, invalid or
// frozen index, a sync state other than normal, or a set that is empty or too small.
int index_FlushAhead(ContentIndexPtr index, uint64_t minimumBytes,
                     PayloadOutOfSpaceCallback outOfSpace, void *context) {
    if (index->openedReadOnly || !index->valid || (flags_of(index) & kIndexFlagFrozen) ||
        index->syncState != kCISyncStateNormal)
        return 0;
    _CISetLockRead(index);
    // The reference is taken under the set lock, because a flush on another thread may swap the
    // set out and release it while its figures are being read.
    TermUpdateSetRef set = index->_deltaSet ? TermUpdateSetRetain(index->_deltaSet) : nullptr;
    _CISetLockUnlock(index);
    if (!set) return 0;
    const SetFigures f = figures(set);
    const bool empty = TermUpdateSetTermCount(set) == 0;
    TermUpdateSetRelease(set);
    if (empty || f.T + f.P < minimumBytes) return 0;
    return flush_cache(index, false, true, outOfSpace, context);
}

// Tests run from the cheapest figure to the combined ones, and the first limit exceeded decides.
// If none is, deletes above five sixths of the documents still ask for a flush: with 600
// documents, 501 deletes do (3000 < 3006) and 500 do not.
bool index_ShouldFlushCache(ContentIndexPtr index, bool aggressive, uint32_t level) {
    const uint64_t M = index_physicalMemory();
    if ((index->flags & kIndexFlagFrozen) || index->openedReadOnly) return false;
    _CISetLockRead(index);
    TermUpdateSetRef set = index->_deltaSet ? TermUpdateSetRetain(index->_deltaSet) : nullptr;
    _CISetLockUnlock(index);
    if (!set) return false;
    const CIFlushLimits l = index_flushLimits(M, aggressive, level);
    bool answer = false;
    const uint64_t termCount = TermUpdateSetTermCount(set);
    if (termCount > l.terms) {
        kiLogInfo(LOG_STORE, "should flush, tc:%d, limit:%d", int(termCount), int(l.terms));
        answer = true;
    } else {
        const SetFigures f = figures(set);
        if (f.P > l.positions) {
            kiLogInfo(LOG_STORE, "should flush positions, used:%ld, limit:%ld", long(f.P),
                      long(l.positions));
            answer = true;
        } else if (f.T > l.termInfo) {
            kiLogInfo(LOG_STORE, "should flush term info, used:%ld, limit:%ld", long(f.T),
                      long(l.termInfo));
            answer = true;
        } else if (f.A > kAllSetsLimit) {
            kiLogInfo(LOG_STORE, "should flush term info, used:%ld, max:%ld", long(f.T),
                      long(kAllSetsLimit));
            answer = true;
        } else if (f.A > (M / 8) >> l.s2 && f.T > (M / 128) >> l.s2 && f.T > (f.A << l.s1) / f.N) {
            kiLogInfo(LOG_STORE, "should flush, all:%ld, used:%ld, limit:%ld, total limit:%ld",
                      long(f.A), long(f.T), long(f.A / f.N), long(M / 32));
            answer = true;
        } else {
            // 64-bit products: the 32-bit ones wrap for large segments.
            answer = uint64_t(index->payloadCount) * 5 < uint64_t(index->deleteCount) * 6;
        }
    }
    TermUpdateSetRelease(set);
    return answer;
}
