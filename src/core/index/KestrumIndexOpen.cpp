// Opening an existing index: the fast path, taken when the state record holds a state, brings
// every part to its recorded state; the checking path, taken otherwise, asks each store what it
// holds and rebuilds the record from what opened. A failure a fresh start can cure sets the
// caller's needs-recovery flag. Neither path ever removes a stored file.
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "base/CrashState.h"
#include "base/DescriptorPath.h"
#include "base/KILog.h"
#include "common/files/fd_obj.h"
#include "common/storage/BitVector.h"
#include "core/index/KILiveIndex.h"
#include "core/index/KIRecover.h"
#include "core/index/KIRemap.h"
#include "core/index/KestrumIndex.h"
#include "host/credentials/ThreadIOPolicy.h"
#include "host/faults/ContentIndexExceptionHandler.h"
#include "paths/FileTree.h"
#include "store/datastore/DBInterface.h"

namespace {

// One open's working values.
struct OpenContext {
    // The context points at the index but does not own it: the destructor leaves it alone, and
    // _KIOpenIndex clears this pointer once it has abandoned the index.
    KIRef index = nullptr;
    uint32_t options = 0;
    // Legacy opens set fsOnly and clear useVolume as well, so testing fsOnly covers both the
    // legacy case and the one that keeps no reverse store.
    bool readOnly = false, legacy = false, fsOnly = false, useVolume = false;
    bool *needsRecovery = nullptr;
    CIDocCounts *counts = nullptr;
    // Filled by the bulk open and passed on to handleIndexRepair, so a repair must come after the
    // content indexes are open.
    uint64_t maxDocId = 0;
    // This context owns the chunk array until db_set_dirty_chunks takes it over; the field is then
    // zeroed so that the destructor does not free it a second time.
    db_dirty_chunk_info storeChunks{};
    bit_vector bits{};
    bit_vector *dirtyBits = nullptr;  // &bits once restored
    int err = 0;                      // errno to report on failure

    // The caller's pointer may be null, in which case the verdict is simply dropped.
    void set_needs_recovery(bool on) {
        if (needsRecovery) *needsRecovery = on;
    }
    // Needs a non-null index. Each pointer is nulled after its release, so a second call does
    // nothing; this matters because both paths may release on their own failures and _KIOpenIndex
    // releases again on any negative result.
    void release_stores() {
        if (index->store) db_release_datastore_no_sync(index->store);
        index->store = nullptr;
        if (index->dirStore) freeReverseDirStore(index->dirStore);
        index->dirStore = nullptr;
    }
    // Frees what was restored from disk but never handed to a store, for instance chunks read
    // before a bulk open that then asked for repair.
    ~OpenContext() {
        std::free(storeChunks.dirty_chunks);
        bit_vector_free(&bits);
    }
};

const ki_content_index_ops &ci() { return ki_ci_ops(); }

// Builds the content index flags both paths share. A writable index with a reverse store and
// neither generation nor option flag yields just kCIOpenDirStore.
uint32_t ci_flags_common(const OpenContext &c) {
    uint32_t f = 0;
    if (c.index->has_flag(kKIFlagThisGeneration)) f |= kCIOpenThisGeneration;
    if (c.readOnly) f |= kCIOpenReadOnly;
    if (c.index->has_flag(kKIFlagOption1)) f |= kCIOpenOption1;
    if (!c.fsOnly) f |= kCIOpenDirStore;
    return f;
}

// Any failure to open reads as absent, not just a missing file, and O_NOFOLLOW makes a symbolic
// link at that name count as absent too.
bool marker_exists(int dirfd, const char *name) {
    const int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// A zero part byte means the part has no state of its own, so the overall state stands in for it:
// a part of 0 under an overall Clean reads as Clean.
uint8_t part_or_overall(uint8_t part, uint8_t overall) { return part ? part : overall; }

// Saves the record during the open; a failed save fails the open (a full disk is reported, never
// left for the next open to trip over).
int save_record(KIRef index, bool recount) REQUIRES(index->stateLock) {
    const int err = ki_write_index_state_locked(index, recount, false);
    if (err) kiLogError(LOG_STATE, "ki_write_index_state err:%d", err);
    return err;
}

// Brings every recorded content index to its recorded state and opens them all. A record ahead
// of the meta info is taken: a list grown before a kill has its files in place and its record
// saved, while the meta info learns the count only when the content indexes next commit, so the
// indexes beyond it hold nothing committed. A record behind it is left to the count check, which
// refuses it: the indexes it does not name may hold committed documents.
int open_content_indexes_from_record(OpenContext &c, KIRef index, uint32_t flags)
    REQUIRES(index->stateLock) {
    // A reference, not a copy: changing s changes the record that save_record writes.
    ki_index_state_record &s = index->stateRecord;
    const uint16_t scan = s.scanCount(), live = s.liveCount();
    const CIMetaInfo &m = index->metaInfo;
    // Both lists must pass together. A record of 4 scan and 1 live against meta counts of 3 and 1
    // is taken; 4 scan and 0 live against the same counts changes neither number.
    if (scan >= std::max(m.cleanScanCount, m.shadowScanCount) &&
        live >= std::max(m.cleanLiveCount, m.shadowLiveCount))
        updateMetaInfoForState(&index->metaInfo, scan, live);
    // Set 0 is the scan list and set 1 the live list. Each index is brought to its state before
    // the bulk open below, which opens both lists in one call.
    for (int set = 0; set < 2; ++set) {
        const uint16_t n = set ? live : scan;
        for (uint32_t i = 0; i < n; ++i) {
            // This refers to the byte inside the record, so assigning to it is what updates the
            // record before the save.
            uint8_t &recorded = s.index_state(set == 1, i);
            uint8_t reached = 0;
            const int err = ci().update_state(index->dirFd, index->metaInfo.version, !c.fsOnly, set,
                                              i, part_or_overall(recorded, s.state()), &reached);
            if (err) {
                kiLogError(LOG_STATE, "ContentIndexUpdateState err:%d", err);
                return err;
            }
            // A zero reached means there is no new state to note. The record is saved after each
            // index that moved, not once at the end, so a kill midway leaves it naming the states
            // of the indexes already done.
            if (reached && reached != recorded) {
                recorded = reached;
                if (int e = save_record(index, false)) return e;
            }
        }
    }
    uint64_t recover = 0;
    const int r = ci().open_bulk(&index->metaInfo, c.counts, index->syncSet, index->liveSet, flags,
                                 index->cancel, &recover, &c.maxDocId);
    index->recoverScanTime.store(recover);
    if (r < 0) kiLogError(LOG_STATE, "ContentIndexOpenBulk err:%d", r);
    return r;
}

// Brings the reverse store to its recorded state and opens it (with the dirty bitmap a fast
// sync saved, when withBitmap).
int bring_reverse_store(OpenContext &c, KIRef index, bool withBitmap) REQUIRES(index->stateLock) {
    ki_index_state_record &s = index->stateRecord;
    int code = 0;
    // Taken before the update, because directory_state may be overwritten just below. The bitmap
    // test further down has to see the state the store was left in, not the one it has been moved
    // to.
    const uint8_t dir = part_or_overall(s.directory_state(), s.state());
    if (int e = reverseStoreUpdateState(index->dirFd, dir, &code)) {
        kiLogError(LOG_STATE, "reverseStoreUpdateState err:%d", e);
        return e;
    }
    if (code && uint8_t(code) != s.directory_state()) {
        s.directory_state() = uint8_t(code);
        if (int e = save_record(index, false)) return e;
    }
    // A bitmap that cannot be read is not an error here: dirtyBits becomes null and the store
    // opens without one.
    if (withBitmap && dir == kKIIndexStateFastFlush) {
        c.dirtyBits =
            reverseStoreRestoreDirtyBitmap(index->dirFd, &c.bits) == 0 ? &c.bits : nullptr;
    }
    // The two false arguments are the ones checking_path fills with "needs repair" and
    // "read-only". This path is entered for writable opens alone, and its repair comes later,
    // after the content indexes are open.
    index->dirStore = openReverseStore(index->dirFd, false, false, index->cancel,
                                       withBitmap ? c.dirtyBits : nullptr);
    if (!index->dirStore) {
        const int e = ki::errno_or(ki::kErrInvalid);
        kiLogError(LOG_STATE, "openReverseStore err:%d", e);
        return e;
    }
    return 0;
}

// The fast path. Returns the path's result (>= 0) or -1 with c.err set.
int fast_path(OpenContext &c, KIRef index) REQUIRES(index->stateLock) {
    ki_index_state_record &s = index->stateRecord;
    // A true copy, compared with the record at the end to decide whether a last save is needed.
    const ki_index_state_record kept = s;
    // Kept apart because a failed first attempt lowers s.state() to Dirty, while the choices after
    // the loop depend on what the previous run recorded.
    const uint8_t recordedState = s.state();
    kiLogInfo(LOG_STATE, "ki state: %s", ki_index_state_word(recordedState));
    if (int e = CIMetaInfoRead(&index->metaInfo, c.useVolume ? 2 : 1)) {
        kiLogError(LOG_STATE, "CIMetaInfoRead err:%d", e);
        c.err = ki::kErrInvalid;
        return -1;
    }
    // 0x2800 is 0x2000 with the 0x800 bit that checking_path also adds for a writable index using
    // its volume.
    const int storeFlags = c.useVolume ? 0x2800 : 0x2000;
    const uint32_t ciBase = ci_flags_common(c) & ~kCIOpenReadOnly;
    bool firstFailed = false;
    int bulk = -1;
    bool fastFlushFailed = false;
    // The first attempt trusts the recorded states. If it fails, every part that is not Clean is
    // lowered to Dirty and the second attempt starts from there; a second failure ends the open.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int err = 0;
        uint8_t reached = 0;
        const uint8_t sdb = part_or_overall(s.sdb_state(), s.state());
        err = db_update_datastore_state(index->dirFd, "store.db", storeFlags, sdb, &reached);
        if (err) {
            kiLogError(LOG_STATE, "db_update_datastore_state err:%d", err);
        } else if (reached && reached != s.sdb_state()) {
            s.sdb_state() = reached;
            err = save_record(index, false);
        }
        // With any overall state but FastFlush, no dirty information is restored and the content
        // indexes open with the prepared flag. The other branch reloads the dirty chunks and the
        // bitmap that a fast flush saved.
        if (!err && s.state() != kKIIndexStateFastFlush) {
            index->store = db_get_datastore(index->dirFd, "store.db", storeFlags | 0x1);
            if (!index->store) err = ki::errno_or(ki::kErrInvalid);
            if (!err && !c.fsOnly) {
                // A reverse store in FastFlush under a different overall state contradicts itself.
                // The attempt fails on purpose: lowering turns this byte into Dirty, so the second
                // attempt gets past the test.
                if (s.directory_state() == kKIIndexStateFastFlush) {
                    _ki_dump_index_state_locked(index, kKILogError);
                    kiLogError(LOG_STATE, "failed assertion '%s'",
                               "s->directory_state!=kKIIndexStateFastFlush");
                    err = ki::kErrInvalid;
                } else {
                    err = bring_reverse_store(c, index, false);
                }
            }
            if (!err) {
                bulk = open_content_indexes_from_record(
                    c, index, ciBase | kCIOpenFromState | kCIOpenFromStatePrepared);
                if (bulk < 0) err = ki::errno_or(ki::kErrInvalid);
            }
        } else if (!err) {
            // The retry sets the overall state to Dirty, so this branch should not be entered
            // twice; the test stops a loop that would restore the same failed flush again.
            if (fastFlushFailed) {
                kiLogError(LOG_STATE, "failed assertion '%s'", "!fast_flush_failed");
                c.err = ki::kErrInvalid;
                return -1;
            }
            index->store = db_get_datastore(index->dirFd, "store.db", storeFlags | 0x1);
            if (!index->store) err = ki::errno_or(ki::kErrInvalid);
            // Restoring the chunks is best effort, and the store stays open without them if it
            // fails. The comma joins both steps under this one condition: the array is handed to
            // the store, then forgotten here so it is not freed twice.
            if (!err && s.sdb_state() == kKIIndexStateFastFlush &&
                db_restore_dirty_chunk_info(index->dirFd, &c.storeChunks) == 0)
                (void)db_set_dirty_chunks(index->store, c.storeChunks.dirty_chunks,
                                          c.storeChunks.num_chunks, c.storeChunks.max_chunks),
                    c.storeChunks = {};
            if (!err && !c.fsOnly) err = bring_reverse_store(c, index, true);
            if (!err) {
                bulk = open_content_indexes_from_record(c, index, ciBase | kCIOpenFromState);
                if (bulk < 0) err = ki::errno_or(ki::kErrInvalid);
            }
            fastFlushFailed = err != 0;
        }
        if (!err) break;
        // Cancellation is tested before anything is lowered, so a canceled open does not cost the
        // record its states, and it neither retries nor asks for recovery.
        if (ki_canceled(index->cancel)) {
            kiLogInfo(LOG_STATE, "open from fast flush canceled:%d", err);
            c.err = kKICanceledError;
            c.release_stores();
            return -1;
        }
        kiLogWarning(LOG_STATE, "open from fast flush failed:%d", err);
        // The next attempt opens both stores anew, so the handles of this one must go first.
        c.release_stores();
        // The retry fills these same two lists. Entries left by the failed attempt would be mixed
        // with the new ones, so a list that is not empty ends the open.
        if (ci().list_count(index->syncSet) || ci().list_count(index->liveSet)) {
            kiLogError(LOG_STATE, "failed assertion '%s'", "newIndex->syncSet->indexCount==0");
            c.err = ki::kErrInvalid;
            return -1;
        }
        if (attempt == 1) {
            c.err = err;
            // The flag is read again because the caller may have canceled since the test above,
            // and a canceled open must not trigger a rebuild.
            c.set_needs_recovery(!ki_canceled(index->cancel));
            return -1;
        }
        firstFailed = true;
        // Clean parts keep their state and are not checked again; everything else, zero included,
        // becomes Dirty. A Clean store beside a FastFlush reverse store gives Clean and Dirty.
        auto lower = [](uint8_t &part) {
            if (part != kKIIndexStateClean) part = kKIIndexStateDirty;
        };
        s.state() = kKIIndexStateDirty;
        lower(s.sdb_state());
        if (!c.fsOnly) lower(s.directory_state());
        // Content index bytes start at offset 8, scan indexes first and live ones right after: 3
        // scan and 1 live occupy bytes 8 to 11.
        for (uint32_t i = 0; i < uint32_t(s.scanCount()) + s.liveCount(); ++i)
            lower(s.bytes[8 + i]);
        // Saved before the second attempt, so a kill during it leaves the next open with the
        // lowered states and not with the ones that just failed.
        if (int e = save_record(index, false)) {
            c.err = e;
            return -1;
        }
    }

    // Result 2 asks for repair. A record that was Dirty, or a first attempt that failed, forces it
    // even if the bulk open returned 0. The bulk result 3 counts as 0 here, since the journal
    // decision below is made from recordedState.
    int result = (recordedState == kKIIndexStateDirty || firstFailed) ? 2 : bulk;
    if (result == 3) result = 0;
    if (ci().list_count(index->liveSet) == 0) {
        if (int e = ci().create_live_index(index->dirFd, index->syncSet, index->liveSet, ciBase,
                                           index->metaInfo.version)) {
            kiLogError(LOG_STATE, "create live index err:%d", e);
            c.err = e;
            c.release_stores();
            return -1;
        }
    }
    // Read after the step above, so a live index created there is counted.
    const uint32_t scan = ci().list_count(index->syncSet), live = ci().list_count(index->liveSet);
    // Record bytes are matched to list entries by position, so the counts have to agree before any
    // state is copied over.
    if (result == 0) {
        if (scan != s.scanCount() || live != s.liveCount()) {
            kiLogError(LOG_STATE, "failed assertion '%s'",
                       "scanCount == newIndex->syncSet->indexCount");
            c.err = ki::kErrInvalid;
            c.release_stores();
            return -1;
        }
        for (uint32_t i = 0; i < scan; ++i)
            ci().set_state(index->syncSet, i, part_or_overall(s.index_state(false, i), s.state()));
        for (uint32_t i = 0; i < live; ++i)
            ci().set_state(index->liveSet, i, part_or_overall(s.index_state(true, i), s.state()));
    } else if (result == 2) {
        for (uint32_t i = 0; i < scan; ++i) ci().set_state(index->syncSet, i, kKIIndexStateClean);
        for (uint32_t i = 0; i < live; ++i) ci().set_state(index->liveSet, i, kKIIndexStateClean);
    }
    // The stores are judged from the record, the content indexes from their lists. An index
    // without a reverse store must skip that part, or it might never count as clean.
    bool allClean =
        part_or_overall(s.sdb_state(), s.state()) == kKIIndexStateClean &&
        (c.fsOnly || part_or_overall(s.directory_state(), s.state()) == kKIIndexStateClean);
    for (uint32_t i = 0; i < scan && allClean; ++i)
        allClean = ci().get_state(index->syncSet, i) == kKIIndexStateClean;
    for (uint32_t i = 0; i < live && allClean; ++i)
        allClean = ci().get_state(index->liveSet, i) == kKIIndexStateClean;
    // The overall byte is raised to Clean only once each part is Clean, because part_or_overall
    // lets it speak for parts that have no byte of their own.
    if (allClean && s.state() != kKIIndexStateClean) {
        s.state() = kKIIndexStateClean;
        if (int e = save_record(index, true)) {
            c.err = e;
            c.release_stores();
            return -1;
        }
    }
    if (result == 2) {
        if (int e = handleDirStoreOverlay(index)) {
            _ki_set_error_str("handleDirStoreOverlay failed");
            c.err = e;
            c.release_stores();
            return -1;
        }
        if (int e = handleIndexRepair(index, c.maxDocId)) {
            _ki_set_error_str("recover datastore error");
            c.err = e;
            c.release_stores();
            return -1;
        }
    }
    // Journals are asked for only if the previous run recorded NeedsShadow and this open needs no
    // repair; a first attempt that failed gives result 2 and so rules them out.
    ki_handle_tmp_files(index, result != 2 && recordedState == kKIIndexStateNeedsShadow);
    // An open that left the record as it found it writes nothing here.
    if (std::memcmp(kept.bytes, s.bytes, sizeof s.bytes) != 0) {
        if (int e = save_record(index, false)) {
            c.err = e;
            c.release_stores();
            return -1;
        }
    }
    return result;
}

// The checking path. Returns the path's result (>= 0) or -1 with c.err set.
int checking_path(OpenContext &c) {
    // Must be called without stateLock, since this path takes the lock itself when it rebuilds the
    // record at the end.
    KIRef index = c.index;
    int storeFlags = c.legacy ? 0x1000 : 0x2000;
    if (c.readOnly) storeFlags |= 0x8;
    if (c.useVolume && !c.readOnly) storeFlags |= 0x800;
    if (CIMetaInfoRead(&index->metaInfo, c.useVolume ? 2 : 1) != 0) {
        // Recovery is asked for only if the index is writable and the store check did not fail; a
        // read-only open reports the error and leaves the files as they are.
        if (!c.readOnly && db_check_datastore(index->dirFd, "store.db", storeFlags) >= 0)
            c.set_needs_recovery(true);
        _ki_set_error_str("open meta info error");
        c.err = ki::kErrInvalid;
        return -1;
    }
    // Cleared so that the ENOENT test below sees this call's errno and not an older one. A missing
    // store is then treated like check result 2.
    errno = 0;
    int check = db_check_datastore(index->dirFd, "store.db", storeFlags);
    if (check == -1 && errno == ENOENT) check = 2;
    kiLogInfo(LOG_STATE, "db_check_datastore: %d", check);
    // The starting flags of the bulk open: 7 as long as saved dirty information can be relied on,
    // 4 once any check casts doubt. With check 0, reverse store word 2 and both restores
    // succeeding it stays 7; one failed restore makes it 4.
    uint32_t base = 7;
    if (check == 1) {
        storeFlags |= 0x1;
    } else if (check == 2) {
        base = 4;
    } else if (check != 0) {
        _ki_set_error_str("invalid datastore");
        c.err = ki::errno_or(ki::kErrInvalid);
        return -1;
    }
    if (!c.fsOnly) {
        const uint32_t word = reverseStoreNeedsRecover(index->dirFd);
        kiLogInfo(LOG_STATE, "reverse store state: %x", word);
        if (word == 0xd00d0dd0) {
            // A store that is dirty or missing has lowered base to 4, and that cannot be paired
            // with a reverse store still waiting for its shadow. The two disagree about the last
            // sync, so a rebuild is requested.
            if (base == 4) {
                kiLogWarning(LOG_STATE,
                             "datastore dirty, reverse store needs shadow -- forcing repair (%u, "
                             "%u, %u)",
                             base, word, check);
                _ki_set_error_str("ds dirty, rs needs shadow ");
                c.set_needs_recovery(true);
                // Zero means there is no errno to give, just the text and the flag. openIndexEntry
                // turns it into -1 before it reaches the caller.
                c.err = 0;
                return -1;
            }
        } else if (word == 0) {
            // The mirror case: a dirty reverse store lowers base, and it conflicts with check 1,
            // where the datastore is the one waiting for its shadow.
            base = 4;
            if (check == 1) {
                kiLogWarning(LOG_STATE,
                             "datastore needs shadow, reverse store dirty -- forcing repair");
                _ki_set_error_str("ds needs shadow, rs dirty");
                c.set_needs_recovery(true);
                c.err = 0;
                return -1;
            }
        } else if (word != 2 && word != 0xc001d00d) {
            // A word that is none of the four known ones is refused without asking for recovery at
            // this point.
            _ki_set_error_str("invalid reverse store");
            c.err = 0;
            return -1;
        }
    }
    // Dirty information is worth reading only while base is still 7. Losing either half lowers
    // base, because the bulk open may not rely on just one of them.
    if (base == 7) {
        if (db_restore_dirty_chunk_info(index->dirFd, &c.storeChunks) != 0) {
            _ki_set_error_str("restore db dirty pages failed");
            base = 4;
        } else if (!c.fsOnly) {
            if (reverseStoreRestoreDirtyBitmap(index->dirFd, &c.bits) == 0) {
                c.dirtyBits = &c.bits;
            } else {
                _ki_set_error_str("restore rs dirty pages failed");
                base = 4;
            }
        }
    }
    if (!c.legacy) {
        const int version = ci().version_for_directory(index->dirFd);
        // 94 is a known old layout and -1 means no version was found; both lead to a rebuild,
        // unlike the unknown versions refused below.
        if (version == 94 || version == -1) {
            kiLogWarning(LOG_STATE, "Index version %d out of date, expected %d, recovering",
                         version, kCIVersionCurrent);
            _ki_set_error_str("invalid index version recovering");
            c.set_needs_recovery(true);
            c.err = 0;
            return -1;
        }
        if (version != kCIVersionCurrent && version != kCIVersion96) {
            // A version this library does not know may be a newer one: its files are kept.
            kiLogError(LOG_STATE, "Index version %d unknown, expected %d, not opened", version,
                       kCIVersionCurrent);
            _ki_set_error_str("invalid index version");
            c.err = ki::kErrInvalid;
            return -1;
        }
        // The version is one this library handles, so a later failure in this path may be cured by
        // a rebuild. On success the flag has no effect, as openIndexEntry consults it only after a
        // failure.
        c.set_needs_recovery(true);
    }
    uint32_t flags = base | ci_flags_common(c);
    uint64_t recover = 0;
    int result = ci().open_bulk(&index->metaInfo, c.counts, index->syncSet, index->liveSet, flags,
                                index->cancel, &recover, &c.maxDocId);
    index->recoverScanTime.store(recover);
    kiLogInfo(LOG_STATE, "ContentIndexOpenBulk: %d", result);
    bool moveJournals = false;
    // Result 3 is a clean open whose journals still have to be moved, so it splits into 0 and a
    // flag for ki_handle_tmp_files.
    if (result == 3) result = 0, moveJournals = true;
    if (result < 0) {
        kiLogInfo(LOG_STATE, "Could not open existing content index");
        // A more precise text set further down is kept; the general one fills in only if there is
        // none.
        if (!ki::thread_error_text()[0]) _ki_set_error_str("open index error");
        c.err = 0;
        return -1;
    }
    ki_handle_tmp_files(index, moveJournals);
    if (result == 2) {
        if (std::strcmp(ki::thread_error_text(), "invalid term update set") == 0)
            _ki_set_error_str("invalid term update set from corvane");
        storeFlags |= 0x20;
        if (!c.fsOnly) {
            if (int e = handleDirStoreOverlay(index)) {
                _ki_set_error_str("handleDirStoreOverlay failed");
                c.err = e;
                return -1;
            }
        }
    }
    if (!c.fsOnly) {
        // The reverse store opens after the bulk open because it must be told whether the content
        // indexes need repair.
        index->dirStore =
            openReverseStore(index->dirFd, result == 2, c.readOnly, index->cancel, c.dirtyBits);
        if (!index->dirStore) {
            _ki_set_error_str("open dirstore failed");
            c.err = ki::errno_or(ki::kErrInvalid);
            return -1;
        }
    }
    // The datastore was at its shadow stage while the content indexes turned out dirty, so the two
    // do not describe the same sync. The open fails before the datastore is opened; unless the
    // index is legacy, the flag set above lets the entry function rebuild.
    if (result == 2 && check == 1) {
        kiLogWarning(LOG_STATE, "datastore clean, index dirty, recovering...");
        _ki_set_error_str("open datastore failed");
        c.err = ki::kErrInvalid;
        c.release_stores();
        return -1;
    }
    index->store = db_get_datastore(index->dirFd, "store.db", storeFlags);
    if (!index->store) {
        _ki_set_error_str("open datastore failed");
        c.err = ki::errno_or(ki::kErrInvalid);
        c.release_stores();
        return -1;
    }
    // Restored chunks apply only to a clean open. With result 2 they stay in the context and are
    // freed with it, and fresh dirty information is stored instead.
    if (result == 0 && c.storeChunks.dirty_chunks) {
        (void)db_set_dirty_chunks(index->store, c.storeChunks.dirty_chunks,
                                  c.storeChunks.num_chunks, c.storeChunks.max_chunks);
        c.storeChunks = {};
    } else if (result == 2 && !c.readOnly) {
        // Dirty information for both stores is written before the repair changes anything, and the
        // first error skips the remaining steps.
        int e = db_store_dirty_chunk_info(index->store, index->dirFd, true, false);
        if (!e && index->dirStore) e = reverseStoreStoreDirtyBitmap(index->dirStore);
        if (!e) e = handleIndexRepair(index, c.maxDocId);
        if (e) {
            _ki_set_error_str("recover datastore error");
            c.err = e;
            c.release_stores();
            return -1;
        }
    }
    if (!c.readOnly && !c.legacy) {
        KIMutexLock lock(index->stateLock);
        ki_index_state_record &s = index->stateRecord;
        // Starts as Clean and is lowered by any part that is not: a clean datastore and reverse
        // store with one content index not shut down cleanly still give Dirty. This is the state
        // the next open starts from.
        s.state() = kKIIndexStateClean;
        s.sdb_state() = db_is_dirty(index->store) ? kKIIndexStateDirty : kKIIndexStateClean;
        if (s.sdb_state() == kKIIndexStateDirty) s.state() = kKIIndexStateDirty;
        // Zero marks an index without a reverse store, which part_or_overall then reads as the
        // overall state.
        s.directory_state() = c.fsOnly ? 0 : uint8_t(reverseStoreGetState(index->dirStore));
        if (s.directory_state() == kKIIndexStateDirty) s.state() = kKIIndexStateDirty;
        for (int set = 0; set < 2; ++set) {
            ContentIndexList *list = set ? index->liveSet : index->syncSet;
            for (uint32_t i = 0; i < ci().list_count(list); ++i) {
                const uint8_t st = ci().get_shutdown_state(list, i);
                // Stricter than the test for the reverse store: any shutdown state other than
                // Clean, not just Dirty, makes the overall state Dirty.
                if (st != kKIIndexStateClean) s.state() = kKIIndexStateDirty;
                ci().set_state(list, i, st);
            }
        }
        if (int e = save_record(index, true)) {
            c.err = e;
            c.release_stores();
            return -1;
        }
    }
    return result;
}

}  // namespace

// Does a single attempt and never rebuilds by itself. Returns the path's result, or a nonzero
// value from KIInitIndex in its place; on failure it returns -1 with errno set, the index
// abandoned and the working directory restored. Error text is kept per thread, so it must be read
// on this thread.
int _KIOpenIndex(KIRef *out, int dirfd, KIVolumeParams *volume, KIVolumeParams *indexVolume,
                 uint32_t options, CIDocCounts *counts, KIFileOps ops,
                 const KIIndexCallbacks *callbacks, KIPersistentIDStoreRef psid,
                 bool *needsRecovery, const KICancelFlag *cancel) {
    if (out) *out = nullptr;
    _KITuningInit();
    (void)makeThreadId();
    if (needsRecovery) *needsRecovery = false;
    _ki_set_error_str(nullptr);

    OpenContext c;
    c.options = options;
    c.readOnly = options & kKIOptionReadOnly;
    c.legacy = options & kKIOptionLegacy;
    c.fsOnly = options & (kKIOptionLongCrashWindow | kKIOptionLegacy);
    c.useVolume = !(options & (kKIOptionLegacy | kKIOptionNoVolumeForCI));
    c.needsRecovery = needsRecovery;
    c.counts = counts;
    int savedDir = -1;
    bool dirEntered = false;

    KIRef index = ki_alloc_index(ops, callbacks, cancel);
    c.index = index;
    // The one way out on failure. The directory is restored first, and errno is set last because
    // the cleanup calls may change it.
    auto fail = [&](int err) {
        if (dirEntered) resetDir(savedDir);
        ki_abandon_index(index, callbacks, out);
        c.index = nullptr;
        errno = err;
        return -1;
    };
    if (!index) return fail(ki::kErrNoMemory);
    index->options = options;
    if (ki_canceled(cancel)) {
        _ki_set_error_str("open canceled");
        return fail(kKICanceledError);
    }
    // The index gets descriptors of its own, here and for the directory below, so the caller may
    // close its copies once the open returns.
    if (volume && volume->volumeFd != -1)
        index->volumeFd = fcntl(volume->volumeFd, F_DUPFD_CLOEXEC, 0);

    int result = 0;
    if (!(options & kKIOptionNoStores)) {
        index->dirFd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
        // If this fails, dirEntered is still false, so fail does not try to go back to a directory
        // that was never left.
        if (index->dirFd < 0 || !setDir(index->dirFd, &savedDir)) {
            const int err = ki::errno_or(ki::kErrInvalid);
            _ki_set_error_str("invalid path");
            return fail(err);
        }
        dirEntered = true;
        char path[kRealPathSize] = "";
        (void)ki::descriptor_path(index->dirFd, path, sizeof path);
        kiLogInfo(LOG_STATE, "Open fd %s", path);

        int64_t age = -1;
        const bool volumeReadOnly = volume && (volume->capabilities & 0x1);
        const int crashing = check_crash_state(index->dirFd, volumeReadOnly,
                                               options & kKIOptionLongCrashWindow, &age);
        kiLogInfo(LOG_GENERAL, "last_crash_delta: %ld for %s", long(age), path);
        // Repeated crashes stop the open before any store or record is touched.
        if (crashing) {
            kiLogError(LOG_GENERAL, "check_crash_state: %d for %s", crashing, path);
            _ki_set_error_str("Rebuilding index because of repeated crashes");
            return fail(ki::kErrInvalid);
        }
        index->syncSet = ci().list_create(2);
        index->liveSet = ci().list_create(2);
        // The meta info is locked before the state record is read or any store opened, so the
        // steps below run under that lock.
        if (int e = CIMetaInfoOpenAndLock(index->dirFd, c.readOnly, &index->metaInfo)) {
            _ki_set_error_str("open meta info error");
            return fail(e > 0 ? e : ki::errno_or(ki::kErrInvalid));
        }
        index->set_flag(kKIFlagThisGeneration, marker_exists(index->dirFd, "tmp.FrostVarnel"));
        index->set_flag(kKIFlagLaterGeneration, (options & kKIOptionLaterGeneration) ||
                                                    marker_exists(index->dirFd, "tmp.Ferrow"));
        index->set_flag(kKIFlagOption1, options & kKIOptionLongCrashWindow);
        if (volume) index->set_flag(kKIFlagCap200, volume->capabilities & 0x200);

        bool fast = false;
        if (!c.readOnly && !c.legacy) {
            // Order matters: a staged state is taken up first, and the record is read after it.
            ki_take_up_staged_index_state(index);
            (void)ki_read_index_state(index);
            KIMutexLock lock(index->stateLock);
            // A zero state means nothing usable was recorded, and legacy content indexes have no
            // recorded states to go by; both go to the checking path.
            fast = !index->legacy_ci() && index->stateRecord.state() != 0;
        }
        if (fast) {
            // Held for the whole fast path, which changes and saves the record throughout. The
            // checking path is called without it because it locks for itself.
            KIMutexLock lock(index->stateLock);
            result = fast_path(c, index);
            if (result < 0 && !ki::thread_error_text()[0])
                _ki_set_error_str("open meta info error");
        } else {
            result = checking_path(c);
        }
        if (result < 0) {
            c.release_stores();
            return fail(c.err);
        }
        // Later code relies on a reverse store being there unless the index was opened without
        // one, so a success that lacks it is turned into a failure.
        if (!c.fsOnly && !index->dirStore) {
            kiLogError(LOG_STATE, "failed assertion '%s'", "fs_only || newIndex->dirStore");
            return fail(ki::kErrInvalid);
        }
    }

    // Set before KIInitIndex runs; if that fails, the same pointer goes to ki_abandon_index
    // through fail.
    if (out) *out = index;
    const int init = KIInitIndex(index, volume, indexVolume, options, psid);
    if (init < 0) {
        if (!ki::thread_error_text()[0]) _ki_set_error_str("init index error");
        return fail(ki::kErrInvalid);
    }
    if (!(options & kKIOptionNoStores)) {
        // The open's result is passed on, so maintenance can tell a clean open from a repaired
        // one.
        if (!c.readOnly) ki_schedule_open_maintenance(index, result);
        if (!(options & kKIOptionLongCrashWindow)) _KIPreHeatIndex(index);
    }
    if (dirEntered) resetDir(savedDir);
    // A positive value from KIInitIndex replaces the path's result: init 0 with result 2 returns
    // 2, init 1 with result 2 returns 1.
    return init ? init : result;
}

namespace {

// The open thread's record.
struct OpenRecord {
    // The record lives on the stack of ki_open_index and borrows the caller's pointers, which is
    // sound because that function joins the thread before it returns.
    KIRef *out;
    int dirfd;
    KIVolumeParams *volume, *indexVolume;
    uint32_t options;
    uint64_t *counts;
    KIFileOps ops;
    const KIIndexCallbacks *callbacks;
    KIPersistentIDStoreRef psid;
    const KICancelFlag *cancel;
    int result = -1;
    int err = 0;  // the open thread's errno and error text, for the caller's thread
    std::string errorText;
};

// The nine counts in the order kind 2, 1, 0, each across groups 0, 1, 2.
void copy_counts(const CIDocCounts &from, uint64_t *to) {
    // The source holds three kinds per group, so the target receives source slots 2, 5, 8, then 1,
    // 4, 7, then 0, 3, 6.
    int n = 0;
    for (int kind = 2; kind >= 0; --kind)
        for (int group = 0; group < 3; ++group) to[n++] = from.counts[3 * group + kind];
}

// Runs one open, turns a curable failure into a rebuild, resumes a recovery that was left half
// done, and leaves result, errno and error text in the record for the waiting thread.
void *openIndexEntry(void *argument) {
    auto *r = static_cast<OpenRecord *>(argument);
    (void)setpriority(PRIO_PROCESS, 0, 10);
    (void)QVSetThreadIOPolicy(1);
    // The count array is required. Without it the open ends with -2 before the index is touched,
    // and for that value ki_open_index leaves errno alone.
    if (!r->counts) {
        r->result = -2;
        return nullptr;
    }
    // A failed first attempt must not release a table that a rebuild still needs: slot 3 is
    // withheld by handing the attempt a copy without it.
    const KIIndexCallbacks *table = r->callbacks;
    // On the heap because it may have to outlive this thread: after a success the index takes
    // ownership of it.
    auto withheld = std::make_unique<KIIndexCallbacks>();
    if (table) {
        *withheld = *table;
        withheld->release = nullptr;
    }
    // Work queued during the open (a resumed rewrite, its sync) may read the copy after the swap.
    auto keep_table = [&](KIRef kept) {
        // An atomic store, since queued work on other threads may be reading this pointer during
        // the swap.
        std::atomic_ref<const KIIndexCallbacks *>(kept->callbacks)
            .store(table, std::memory_order_release);
        if (table) kept->openTable = std::move(withheld);
    };
    CIDocCounts counts{};
    bool needsRecovery = false;
    KIRef index = nullptr;
    int result =
        _KIOpenIndex(&index, r->dirfd, r->volume, r->indexVolume, r->options, &counts, r->ops,
                     table ? withheld.get() : nullptr, r->psid, &needsRecovery, r->cancel);
    int kept = 0;
    if (result >= 0) {
        keep_table(index);  // the object keeps the caller's own table from here on
        copy_counts(counts, r->counts);
    } else {
        // errno is read before any other call can change it. Zero becomes -1 so that the caller
        // still sees a nonzero error.
        kept = errno ? errno : -1;
        // A rebuild would need space too, so a full disk cancels the request; a rebuild that was
        // already interrupted can still be taken up through the second test below.
        if (kept == ki::kErrNoSpace) needsRecovery = false;
        if (result == -1 && (needsRecovery || ki_recover_interrupted(r->dirfd))) {
            index = nullptr;
            const int rebuilt =
                ki_recover_rebuild(&index, r->dirfd, r->volume, r->indexVolume, r->options, r->ops,
                                   table ? withheld.get() : nullptr, r->psid, r->cancel);
            if (rebuilt >= 0 && index) {
                keep_table(index);
                result = rebuilt;
                kept = 0;
                copy_counts(counts, r->counts);
            } else {
                index = nullptr;
                // The first attempt's error stands unless the rebuild left one of its own.
                if (errno) kept = errno;
            }
        }
        // Neither attempt could release the table, as both saw the copy without that slot. With no
        // index left to hold it, it is released here, once.
        if (result < 0 && table && table->release) table->release(table);
    }
    // An index that opened may still have a recovery store from an earlier rebuild. It is attached
    // here unless the open has already done so.
    if (result >= 0 && index && !index->recoveryStore) {
        const bool recoverFile = marker_exists(index->dirFd, "store.db.recover");
        if (recoverFile) {
            // A crash-state file under either name means that resuming is not tried again, and the
            // open fails instead.
            bool givenUp = marker_exists(index->dirFd, "qvs64-crash-state") ||
                           marker_exists(index->dirFd, "qvs-crash-state");
            if (givenUp) {
                kiLogNormal(LOG_GENERAL, "Unable to resume recovery\n");
                _ki_set_error_str("recovery failed");
                kept = ki::kErrInvalid;
            } else {
                // 0x2008 is the usual 0x2000 with the 0x8 bit that checking_path sets for
                // read-only opens.
                index->recoveryStore = db_get_datastore(index->dirFd, "store.db.recover", 0x2008);
                if (!index->recoveryStore) {
                    kept = ki::errno_or(ki::kErrInvalid);
                    kiLogNormal(LOG_GENERAL,
                                "Unable to resume recovery, can't open recovery store\n");
                    _ki_set_error_str("open recovery sdb failed");
                    givenUp = true;
                }
            }
            if (givenUp) {
                // The index was fully open and holds the caller's table by now, so it is closed
                // and not abandoned; kept already carries the error to report.
                _KICloseIndex(index, false);
                index = nullptr;
                result = -1;
            }
        }
    }
    if (result >= 0 && !(r->options & (kKIOptionReadOnly | kKIOptionNoStores)) && index) {
        // Creates the file if it is missing and otherwise just opens it. A failure is ignored and
        // does not affect the open.
        const int fd = openat(index->dirFd, "Ferrow.modified",
                              O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        ki_count_index_write();
        if (fd >= 0) close(fd);
    }
    if (r->out) *r->out = result >= 0 ? index : nullptr;
    // An errno accompanies -1 alone; with other results the caller's errno is left as it was.
    r->err = result == -1 ? kept : 0;
    // The text belongs to this thread, so it is copied into the record before being cleared below.
    r->errorText = ki::thread_error_text();
    r->result = result;
    _ki_set_error_str(nullptr);
    return nullptr;
}

}  // namespace

// Runs the open on a thread of its own and waits for it, then carries the error text and errno
// back, since both are kept per thread. The cancel word must stay valid for the whole call,
// because the open reads it while it runs.
int ki_open_index(KIRef *out, int dirfd, KIVolumeParams *volume, KIVolumeParams *indexVolume,
                  uint32_t options, uint64_t *counts, KIFileOps ops,
                  const KIIndexCallbacks *callbacks, KIPersistentIDStoreRef psid,
                  const int32_t *cancel) {
    static_assert(sizeof(KICancelFlag) == sizeof(int32_t) &&
                  alignof(KICancelFlag) == alignof(int32_t));
    // The caller's word is read as the library's cancel flag (one 32-bit word either way).
    OpenRecord r{
        out,    dirfd, volume,    indexVolume, options,
        counts, ops,   callbacks, psid,        reinterpret_cast<const KICancelFlag *>(cancel),
        -1,     0,     {}};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, openIndexEntry, &r) != 0) return -1;
    (void)pthread_join(thread, nullptr);
    _ki_set_error_str(r.errorText.empty() ? nullptr : r.errorText.c_str());
    // Set after the error text, so that storing the text cannot overwrite it.
    if (r.result == -1 && r.err) errno = r.err;
    return r.result;
}
