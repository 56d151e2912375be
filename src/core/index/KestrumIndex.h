// The index object: one open index of one volume, from KICreateIndex/KIOpenIndex to its close.
// It ties the object store, the content-index meta info and lists, the reverse directory store,
// the persistent-id store, the work queues and the index state record together.
//
// Lock order: schlock (process-wide: spindle tables and all_indexes), then an index's stateLock.
// The state record is read and written only under stateLock, and saved to "tmp.kestrum.state"
// through a temporary file renamed into place, so a reader never sees a half-written record.
#pragma once

#include <host/Tessel.h>
#include <kestrum/KIPersistentIDStore.h>
#include <kestrum/KestrumIndex.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/KICancel.h"
#include "base/KIMutex.h"
#include "contentindex/CIMetaInfo.h"
#include "core/index/KIContentIndexHooks.h"
#include "core/index/KIUpdateState.h"
#include "core/sched/KIScheduler.h"
#include "postings/poslock.h"

struct datastore_info;
struct ReverseDirStore;
struct ContentIndex;
struct TermUpdateSet;
struct ContentIndexRemapping;
struct DirectoryOverlay;
struct fd_ptr;
struct KIJournal;

constexpr uint64_t kKIIndexMagic = 0xc0de10de10dec0deULL;

// States of the index, its object store, its reverse store and each content index.
enum : uint8_t {
    kKIIndexStateDirty = 1,
    kKIIndexStateFastFlush = 2,
    kKIIndexStateNeedsShadow = 3,
    kKIIndexStateClean = 4,
};
const char *ki_index_state_word(uint8_t state);  // "dirty", ..., "unknown"

// The contents of "tmp.kestrum.state", byte for byte: version (1), overall state, object-store
// state, reverse-store state, u16 LE sync-set and live-set counts, then one state per content
// index (sync set first). Bytes past the last state are left from earlier records.
constexpr size_t kKIStateRecordSize = 4096;
constexpr size_t kKIStateRecordStates = kKIStateRecordSize - 8;
struct ki_index_state_record {
    uint8_t bytes[kKIStateRecordSize];

    uint8_t &version() { return bytes[0]; }
    uint8_t &state() { return bytes[1]; }
    uint8_t &sdb_state() { return bytes[2]; }
    uint8_t &directory_state() { return bytes[3]; }
    uint16_t scanCount() const { return uint16_t(bytes[4] | bytes[5] << 8); }
    uint16_t liveCount() const { return uint16_t(bytes[6] | bytes[7] << 8); }
    void set_counts(uint16_t scan, uint16_t live) {
        bytes[4] = uint8_t(scan), bytes[5] = uint8_t(scan >> 8);
        bytes[6] = uint8_t(live), bytes[7] = uint8_t(live >> 8);
    }
    // State of sync-set index i (live false) or live-set index i.
    uint8_t &index_state(bool live, uint32_t i) { return bytes[8 + (live ? scanCount() : 0) + i]; }
};
static_assert(sizeof(ki_index_state_record) == kKIStateRecordSize);

// Open options (the caller's).
enum : uint32_t {
    kKIOptionLongCrashWindow = 0x1,  // and: no reverse store, snapshot fields, no preheat
    kKIOptionCreateFallback = 0x2,
    kKIOptionReadOnly = 0x4,
    kKIOptionNoStores = 0x8,
    kKIOptionLegacy = 0x10,
    kKIOptionLaterGeneration = 0x40,
    kKIOptionNoVolumeForCI = 0x80,
};

// Flag bits of the index object.
enum : uint32_t {
    kKIFlagCatSearch = 1u << 0,
    kKIFlagBootVolume = 1u << 1,
    kKIFlagCap200 = 1u << 2,
    kKIFlagOption1 = 1u << 3,
    kKIFlagFSOnly = 1u << 4,
    kKIFlagCap10 = 1u << 5,
    kKIFlagThisGeneration = 1u << 6,
    kKIFlagIndexCap20 = 1u << 8,
    kKIFlagSameDevice = 1u << 9,
    kKIFlagIndexCap8000 = 1u << 10,
    kKIFlagNoCap4 = 1u << 11,
    kKIFlagCreationDate = 1u << 12,
    kKIFlagLowLatency = 1u << 13,
    kKIFlagLaterGeneration = 1u << 14,
    kKIFlagLegacyTokenizer = 1u << 15,
};

// Field ids resolved by initialisation, in the documented order after the device id.
enum : int {
    kKIFieldContentType,
    kKIFieldContentTypeTree,
    kKIFieldSupportFileType,
    kKIFieldGroupId,
    kKIFieldPhysicalSize,
    kKIFieldDisplayName,
    kKIFieldLanguages,
    kKIFieldRetrovanePath,
    kKIFieldWhereFroms,
    kKIFieldNewestSnapshot,
    kKIFieldOldestSnapshot,
    kKIFieldCount
};

struct __KIIndex {
    const uint64_t magic = kKIIndexMagic;  // written first; cleared by the free
    KIFileOps fileOps{};
    int dirFd = -1;     // the library's duplicate of the caller's index directory
    int volumeFd = -1;  // duplicate of the volume description's descriptor, -1 for none
    uint32_t serverPort = 0;
    uint32_t options = 0;
    uint8_t rootNodeRef[80] = {};
    ki_workqueues workqueues;
    datastore_info *store = nullptr;  // NULL with option 0x8
    CIMetaInfo metaInfo;              // its version picks the format of every content index
    ContentIndexList *liveSet = nullptr;
    ContentIndexList *syncSet = nullptr;
    uint32_t indexSpindleId = 0;
    uint32_t volumeSpindleId = 0;
    KIPersistentIDStoreRef psid = nullptr;        // retained
    TSMutableDictionaryRef properties = nullptr;  // store properties, under propertyLock
    KIMutex propertyLock;
    KIMutex syncLock, journalLock, liveQueryLock;
    KIMutex shutdownLock;
    KICondVar shutdownCond;
    std::atomic<uint32_t> shutdownDone{0};
    uint32_t deviceId = 0;
    uint32_t fieldIds[kKIFieldCount] = {};
    std::atomic<int32_t> syncCount{0};
    const KIIndexCallbacks *callbacks = nullptr;  // the caller's, not copied
    // The copy the open ran with: work the open queued may still hold it after the swap to the
    // caller's table, so it lives as long as the object.
    std::unique_ptr<KIIndexCallbacks> openTable;
    std::atomic<uint64_t> recoverScanTime{0};
    uint64_t lastWord = 0;  // the index-volume description's last field
    KIMutex stateLock ACQUIRED_AFTER(schlock);
    ki_index_state_record stateRecord GUARDED_BY(stateLock) = {};
    // A list install's record waits in the temporary until its files are in place; other saves
    // wait for it (ki_stage_index_state).
    bool stateStaged GUARDED_BY(stateLock) = false;
    std::thread::id stagedBy GUARDED_BY(stateLock);
    KICondVar stateStagedCond;
    std::atomic<uint32_t> flags{0};
    // The caller's cancel word, read only (never null for an open or create).
    const KICancelFlag *cancel = nullptr;
    bool inAllIndexes = false;            // under schlock
    ReverseDirStore *dirStore = nullptr;  // NULL for a file-system-only index
    int32_t scanCount = 0x7fffffff;
    // The uniqued localized values' terms (document id: the value id); NULL when not kept
    // (KILocalizedTerms). The UUID names them in "tmp.kestrum.loc" and in the store property; the
    // open and the store's localized-field callback write it and the flags, the sync reads them.
    TermUpdateSet *localizedTerms = nullptr;
    positionlock_t localizedTermsLock;     // the set's positions lock, once localizedTerms is made
    bool localizedTermsUUIDValid = false;  // the UUID was made for the terms since the open
    std::atomic<bool> localizedTermsChanged{false};  // terms arrived since the file was written
    uint8_t localizedTermsUUID[16] = {};
    datastore_info *recoveryStore = nullptr;  // "store.db.recover" while a recovery runs
    bool workqueuesBuilt = false;
    ki_update_state updates;  // the item-update path's bag, flags and counters

    // Properties, cookie, sizes, flush and unavailability (KIProperties, KIStoreMetadata,
    // KISizes, KICISelect). Lock order: propertyLock, then the store's lock; sizesLock is a leaf.
    bool propertiesDirty GUARDED_BY(propertyLock) = false;
    uint8_t storeToken[16] = {};                  // the cookie's bytes, set with storeCookie
    std::atomic<TSUUIDRef> storeCookie{nullptr};  // retained; set once per open
    KIMutex cookieLock;                           // serialises computing the cookie
    // Serialises read-modify-write of the metadata object; taken after propertyLock and
    // cookieLock, before the store's own lock.
    KIMutex metadataLock ACQUIRED_AFTER(propertyLock, cookieLock);
    double lastSyncTime = 0;                  // absolute time, set by the sync
    std::atomic<int32_t> inactivityCount{0};  // reset to 0 by item updates
    std::atomic<bool> idleFlush{false};
    std::atomic<bool> unavailable{false};
    std::atomic<bool> mergeRunning{false};
    std::atomic<bool> deferringUpdates{false};
    std::atomic<bool> backupPathSeen{false};  // a backup-snapshot path was indexed
    std::atomic<bool> initialIndexingStarted{false};
    std::atomic<bool> compactionInProgress{false};  // a compaction resumed the queues
    std::atomic<bool> indexingCaughtUp{false};      // the host said indexing caught up
    std::atomic<uint32_t> flushPending{0};          // bit n: a flush of kind n is queued
    std::atomic<uint64_t> swapCounter{0};
    std::atomic<uint32_t> setGeneration{0};
    uint64_t cacheLimit = 0;  // the flush setting handed to should-flush
    KIMutex sizesLock;
    int64_t sizes[19] GUARDED_BY(sizesLock) = {};  // accumulated physical size per group

    // Sync, shutdown, close and remapping (KISync, KIFlush, KIShutdown, KIClose, KIRemap).
    // Lock order: syncLock, then remappingLock; the exhausted list is changed under schlock only.
    std::atomic<bool> shuttingDown{false};
    std::atomic<uint32_t> terminating{0};
    std::atomic<uint32_t> mergeStopRequest{0};
    KICancelFlag ownCancel;  // the cancel word of an index whose creator gave none to share
    KIMutex remappingLock ACQUIRED_AFTER(syncLock);
    // Decoded remappings, oldest first (retained); read by every object read.
    std::vector<ContentIndexRemapping *> remappings GUARDED_BY(remappingLock);
    int64_t remappingIndex GUARDED_BY(remappingLock) = 0;  // number of the next "remapping%ld"
    std::vector<ContentIndexRemapping *> *exhaustedRemappings GUARDED_BY(schlock) = nullptr;
    std::atomic<bool> pendingRecoverySync{false};  // the reimports of a rebuild are handed over

    // Attribute journals (KIJournal): the current one, and those a sync detached while updates
    // recorded in them still waited. Lock order: journalLock, then the work queues' locks.
    KIJournal *journal GUARDED_BY(journalLock) = nullptr;
    std::vector<KIJournal *> detachedJournals GUARDED_BY(journalLock);
    // Directory moves (KIMove): a running merge sets the overlay (retained) and the ids of the
    // content indexes it merges; moveLock is a leaf. The fix-up set is used only by units of
    // the Set Attributes queue, which is serial.
    KIMutex moveLock;
    DirectoryOverlay *overlay GUARDED_BY(moveLock) = nullptr;
    std::vector<uint32_t> mergingIndexIds GUARDED_BY(moveLock);
    std::set<uint64_t> *fixups = nullptr;
    // Live queries (KILiveQuery): made at the first registration, freed with the index.
    TSMutableSetRef liveQueries GUARDED_BY(liveQueryLock) = nullptr;
    TSMutableDictionaryRef liveNodeSets GUARDED_BY(liveQueryLock) = nullptr;
    uint64_t liveSequence GUARDED_BY(liveQueryLock) = 0;

    // Merges, compactions, live indexes and transactions (KIMerge, KICompact, KILiveIndex,
    // KITransaction). The merge flags mergeRunning and compactionInProgress (merge active) change
    // under the process-wide mergeMutex; the rest are single words read without a lock.
    std::atomic<int64_t> mergeCounter{0};  // numbers "tmp.merge.%ld."
    std::atomic<bool> recentUpdate{false};  // an item update ran since the last merge check
    std::atomic<bool> fullVacuumDeferred{false}, liveMergeDeferred{false};
    std::atomic<bool> queuesDrained{false};
    KICancelFlag mergeCancel;  // set while the merge-stop request count is not 0
    KIMutex dirtyContextLock;
    // Dirty-callback contexts of the content indexes the core made: {index, content index}.
    std::list<std::pair<KIRef, void *>> dirtyContexts GUARDED_BY(dirtyContextLock);

    bool has_flag(uint32_t bit) const { return flags.load(std::memory_order_relaxed) & bit; }
    void set_flag(uint32_t bit, bool on = true) {
        if (on)
            flags.fetch_or(bit, std::memory_order_relaxed);
        else
            flags.fetch_and(~bit, std::memory_order_relaxed);
    }
    bool legacy_ci() const { return metaInfo.version == kCIVersionLegacy; }
    bool fs_only() const { return options & (kKIOptionLongCrashWindow | kKIOptionLegacy); }
};

// ---- Entry points (the C boundary in src/api calls these) ----

int ki_create_index(KIRef *out, TSStringRef path, KIVolumeParams *volume,
                    KIVolumeParams *indexVolume, uint32_t options, uint64_t *total0,
                    uint64_t *total1, uint64_t *total2, KIFileOps ops,
                    const KIIndexCallbacks *callbacks, KIPersistentIDStoreRef psid);
int ki_open_index(KIRef *out, int dirfd, KIVolumeParams *volume, KIVolumeParams *indexVolume,
                  uint32_t options, uint64_t *counts, KIFileOps ops,
                  const KIIndexCallbacks *callbacks, KIPersistentIDStoreRef psid,
                  const int32_t *cancel);
int ki_create_new_index(KIRef *out, int dirfd, KIVolumeParams *volume, KIVolumeParams *indexVolume,
                        uint32_t options, KIFileOps ops, const KIIndexCallbacks *callbacks,
                        KIPersistentIDStoreRef psid, const KICancelFlag *cancel);
// The first form of KICloseIndex: shuts the index's queues down and frees it, without a sync.
int ki_close_index(KIRef index);
uint64_t _KIGetRecoverTimeStampImpl(KIRef index);
bool ki_modified_by_varnel(KIRef index);
// True for a live index object (checks the magic word).
bool ki_valid_index(KIRef index);

// ---- Internal steps ----

// Opens an existing index (the fast path from the state record, else the checking path).
int _KIOpenIndex(KIRef *out, int dirfd, KIVolumeParams *volume, KIVolumeParams *indexVolume,
                 uint32_t options, CIDocCounts *counts, KIFileOps ops,
                 const KIIndexCallbacks *callbacks, KIPersistentIDStoreRef psid,
                 bool *needsRecovery, const KICancelFlag *cancel);
// Turns an object whose files are open into a working index: 0, -1, or -3 when the process is
// terminating.
int KIInitIndex(KIRef index, KIVolumeParams *volume, KIVolumeParams *indexVolume, uint32_t options,
                KIPersistentIDStoreRef psid);
// Shuts the index down and frees it. wait: ask for the host-visible shutdown and wait for it.
void _KICloseIndex(KIRef index, bool wait);
// Enters the index in the process-wide set of open indexes (under schlock).
void ki_register_index(KIRef index);
// Runs the process-wide tuning and malloc-zone set-up once.
void _KITuningInit();
uint32_t ki_query_thread_count();

// A fresh zero-filled object with its magic, descriptors -1, the caller's records and meta info
// cleared; NULL when memory runs out.
KIRef ki_alloc_index(KIFileOps ops, const KIIndexCallbacks *callbacks, const KICancelFlag *cancel);
// Frees an object whose queues and stores are gone (calls no callback).
void ki_free_index(KIRef index);
// Releases what an open or create gathered before handing the object out: stores, lists, meta
// info, descriptors; calls slot 3 of the callbacks and frees the object.
void ki_discard_index(KIRef index);
// The failure path of open and create: closes (or discards) what was gathered, gives the table
// back when there was no object to hold it, and clears the out place.
void ki_abandon_index(KIRef index, const KIIndexCallbacks *callbacks, KIRef *out);

// The callbacks table. Work the open queued (a resumed rewrite, its sync, the maintenance) runs
// while the open switches to the caller's table: it is read with one atomic load.
inline const KIIndexCallbacks *ki_callbacks(KIRef index) {
    return std::atomic_ref<const KIIndexCallbacks *>(index->callbacks)
        .load(std::memory_order_acquire);
}

// ---- Index state record ----

// 0 when read (or ignored for a wrong version, or legacy); 2 when "tmp.kestrum.state" is
// missing; else the error (22 for a short read).
int ki_read_index_state(KIRef index);
// Saves the record; recount first refreshes the version, the counts and the content-index states
// from the lists. 0 (or legacy), 2 when the directory is gone, else the error.
int ki_write_index_state(KIRef index, bool recount, bool fullSync);
int ki_write_index_state_locked(KIRef index, bool recount, bool fullSync)
    REQUIRES(index->stateLock);
// A list install in three steps, each crash leaving the old lists or the new: the record of the
// new lists (sync and live: the lists about to be installed) is written to ".tmp.kestrum.state"
// and flushed; the caller moves the files; ki_commit_index_state renames the temporary over the
// record. Other saves wait in between. 0, or the error of the write (nothing staged then, and the
// commit saves as ki_write_index_state does).
int ki_stage_index_state(KIRef index, const ContentIndexList *sync, const ContentIndexList *live);
int ki_commit_index_state(KIRef index);
// The file moves of a list install, kept in ".tmp.kestrum.install" so that an open after a crash
// between them can finish them: written and synced before the record is staged; its progress
// (1: every source gone; 1 + f: the following indexes before f renamed down) noted before each
// rename; removed after the commit. 0, or the error of the write (nothing written then).
struct ki_list_install {
    bool live = false;
    uint32_t start = 0;   // the merged sources' first position
    uint32_t count = 0;   // the sources
    uint32_t before = 0;  // the list's length before the install
    std::string merged;   // the merged index's temporary prefix
};
int ki_begin_list_install(KIRef index, const ki_list_install &install);
void ki_note_list_install(KIRef index, const ki_list_install &install, uint32_t progress);
void ki_end_list_install(KIRef index);
// At the open, before the record is read: an install cut short between its file moves is
// finished, and a staged record whose files all moved is taken up (with the meta info's counts
// cut to it); any other leftover temporary goes.
void ki_take_up_staged_index_state(KIRef index);
// Logs the record when the "State" category's level is at least level.
void _ki_dump_index_state(KIRef index, int level);
void _ki_dump_index_state_locked(KIRef index, int level) REQUIRES(index->stateLock);
// Moves the state of one part (object: the store, the reverse store or a content index) or of the
// whole index (object NULL or the index itself). 0 when nothing had to be saved, else the save's
// result; a forbidden move changes nothing and returns 22 (fatal on internal builds).
int ki_set_obj_state(KIRef index, const void *object, uint8_t state);

// Crash testing: every write the index core makes to its own files counts down this word when it
// is above 0, and the write that takes it from 1 to 0 ends the process with status 77; the hook,
// when set, is called at each named step (both are for tests and off by default).
extern std::atomic<long> gKIIndexExitAfterWrites;
extern std::atomic<void (*)(const char *name)> gKIIndexCrashPoint;
void ki_count_index_write();
inline void ki_index_crash_point(const char *name) {
    if (auto f = gKIIndexCrashPoint.load()) f(name);
}

// ---- Hooks that later work fills (documented no-ops until then) ----

// Repair after a roll-back or a dirty fast path: replays the directory overlay and repairs the
// store against the content indexes. 0 until there is something to repair.
int handleDirStoreOverlay(KIRef index);
int handleIndexRepair(KIRef index, uint64_t maxDocId);
// Cleans the temporary files an interrupted swap or merge left; moveJournals also moves the
// attribute journals.
void ki_handle_tmp_files(KIRef index, bool moveJournals);
// Merge and compaction scheduling after a writable open; verification after a repair.
void ki_schedule_open_maintenance(KIRef index, int result);
// Starts the preheat of a freshly opened index (KIPreheat).
void _KIPreHeatIndex(KIRef index);

namespace ki::testing {
// Number of index objects currently alive (allocated and not yet freed).
int live_index_count();
// The index's state record (a copy), for checks.
ki_index_state_record index_state_record(KIRef index);
void set_index_state_record(KIRef index, const ki_index_state_record &record);
}  // namespace ki::testing
