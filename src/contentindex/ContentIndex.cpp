// The content index object: creation, opening, freeing, deletion and renaming of a segment's
// files, and the small accessors the front end uses.
#include "contentindex/ContentIndex.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "base/KILog.h"
#include "contentindex/ContentIndexCompact.h"
#include "contentindex/ContentIndexInternal.h"
#include "paths/FileTree.h"

namespace {

// Numbers indexes within the process; the first one gets 1.
std::atomic<uint32_t> sIndexId{0};

void rw_init(pthread_rwlock_t *lock) {
    KI_ASSERT(pthread_rwlock_init(lock, nullptr) == 0, "rwlock init");
}

// Brings locks, payloads and trie into their initial state before anything can fail, so
// createIndex and open_segment can hand the index to freeIndex from any later step.
ContentIndexPtr alloc_index(const char *prefix, uint64_t base, const char *label, int dirFd,
                            bool keepFullProperties) {
    auto *index = new ContentIndex();
    index->magic = kCIValidIndexMagic;
    rw_init(&index->setLock.first);
    rw_init(&index->setLock.second);
    _initPayload(&index->postings, true);
    _initPayload(&index->positions, true);
    bt_initTrie(&index->trie, true);
    index->crashLabel = label ? strdup(label) : nullptr;
    // A prefix longer than the array is cut here, and later file names are built from the stored
    // copy.
    snprintf(index->prefix, sizeof index->prefix, "%s", prefix);
    index->base = base;
    index->indexId = sIndexId.fetch_add(1) + 1;
    index->dirFd = dirFd;
    index->keepFullProperties = keepFullProperties;
    return index;
}

// The lengths are computed from capacity, so capacity must still have the value it had when the
// tables were mapped. The minimum of 1 matches the length open_index_file maps for an empty table.
void unmap_tables(ContentIndexPtr index) {
    if (index->groups)
        munmap(index->groups,
               index_groupsBytes(index->capacity) ? index_groupsBytes(index->capacity) : 1);
    index->groups = nullptr;
    if (index->oids) munmap(index->oids, static_cast<size_t>(index->capacity) * 8);
    index->oids = nullptr;
}

fd_ptr *open_table(ContentIndexPtr index, const char *name, int flags, uint64_t mapSize,
                   uint64_t minSize, bool truncate, void **map, int protection, int *err) {
    const std::string file = index_fileName(index->prefix, name);
    return open_index_file(index->dirFd, file.c_str(), flags, mapSize, minSize, truncate, map,
                           protection, err);
}

// The tokenizer pools. Pools never shrink.
struct TokenizerPool {
    std::mutex mutex;
    std::vector<CITokenizer *> idle;
};
// Made once and never destroyed: idle tokenizers stay reachable to the end of the process.
TokenizerPool &pool_of(bool legacy) {
    // Initialization of function statics is thread-safe, so the first callers may arrive together.
    static TokenizerPool *current = new TokenizerPool;
    static TokenizerPool *legacyPool = new TokenizerPool;
    return legacy ? *legacyPool : *current;
}

}  // namespace

std::string index_fileName(const char *prefix, const char *name) {
    return std::string(prefix) + name;
}

double index_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Just clears the flag; files, maps and memory stay until freeIndex. The resolve steps test the
// flag under the object-id lock.
void index_markInvalid(ContentIndexPtr index) {
    kiLogError(LOG_CI, "%s marking invalid", index->prefix);
    index->valid = 0;
}

// ---- Flags and accessors ----

bool _CIValidIndex(const ContentIndex *index) {
    return index && index->magic == kCIValidIndexMagic;
}
bool _CIWritable(const ContentIndex *index) {
    // The flags change beside readers (indexDisableUpdates sets its bit atomically).
    return !(__atomic_load_n(&index->flags, __ATOMIC_ACQUIRE) &
             (kIndexFlagUpdatesDisabled | kIndexFlagFrozen)) &&
           !index->openedReadOnly;
}
// Not the inverse of _CIWritable: an index whose updates are disabled, but which is neither frozen
// nor opened read-only, is neither writable nor read-only.
bool _CIReadOnly(const ContentIndex *index) {
    return (index->flags & kIndexFlagFrozen) || index->openedReadOnly;
}
// The mask takes in the compact bit as well, so a compacted index answers false even when its
// position flag is set.
bool _CIHasDocIDPositions(const ContentIndex *index) {
    return index->version >= 73 && (index->flags & (kIndexFlagDocIdPositions |
                                                    kIndexFlagCompact)) == kIndexFlagDocIdPositions;
}
uint32_t _CIGetState(const ContentIndex *index) { return index->state; }
void _CISetState(ContentIndexPtr index, uint32_t state) { index->state = state; }
// Adds one bit and leaves the other split state bits as they are.
void _CISetHaveIssuedSplit(ContentIndexPtr index) { index->splitState |= 0x4; }
void _CIUpdateTimeStamp(ContentIndexPtr index, int64_t seconds) {
    // Two stamps that only move forward: the older one is replaced.
    int64_t *older = index->timeStamps[0] <= index->timeStamps[1] ? &index->timeStamps[0]
                                                                  : &index->timeStamps[1];
    // With stamps 100 and 200, 150 replaces 100; a later 120 is below both and is ignored.
    // _CIGetTimeStamp then returns 150, the lower of the two.
    if (seconds > *older) *older = seconds;
}
int64_t _CIGetTimeStamp(const ContentIndex *index) {
    return index->timeStamps[0] < index->timeStamps[1] ? index->timeStamps[0]
                                                       : index->timeStamps[1];
}
uint32_t index_updateSetFlags(const ContentIndex *index) {
    // Version 72 gets prefix terms alone; document deltas need 73 as well as the position flag.
    uint32_t flags = index->version > 71 ? uint32_t(kTermUpdateSetPrefixTerms) : 0u;
    if (index->version >= 73 && (index->flags & 0xC) == kIndexFlagDocIdPositions)
        flags |= kTermUpdateSetDocDeltas;
    return flags;
}

// ---- Set lock pair ----

void _CISetLockWrite(ContentIndexPtr index) {
    pthread_rwlock_wrlock(&index->setLock.first);
    pthread_rwlock_wrlock(&index->setLock.second);
    // The owner is stored before owned becomes true, so a thread that sees owned set reads a valid
    // owner.
    index->setLock.owner.store(pthread_self());
    index->setLock.owned.store(true);
}
// Just the first lock is tried. Once it is gained, the call still waits for readers to leave the
// second, so it can block.
bool _CISetLockTryWrite(ContentIndexPtr index) {
    if (pthread_rwlock_trywrlock(&index->setLock.first) != 0) return false;
    pthread_rwlock_wrlock(&index->setLock.second);
    index->setLock.owner.store(pthread_self());
    index->setLock.owned.store(true);
    return true;
}
void _CISetLockRead(ContentIndexPtr index) { pthread_rwlock_rdlock(&index->setLock.second); }
void _CISetLockUnlock(ContentIndexPtr index) {
    // Tells a writer from a reader by the recorded thread, so a writer must unlock on the thread
    // that locked.
    if (index->setLock.owned.load() && pthread_equal(index->setLock.owner.load(), pthread_self())) {
        // Cleared while both locks are held; after the release it could wipe out the mark of the
        // next writer.
        index->setLock.owned.store(false);
        pthread_rwlock_unlock(&index->setLock.second);
        pthread_rwlock_unlock(&index->setLock.first);
    } else {
        pthread_rwlock_unlock(&index->setLock.second);
    }
}
// The first lock stays held, so no other writer can slip in between the two calls. owned stays set
// too, and _CISetLockUnlock later releases both locks for this thread.
void index_setLockDowngrade(ContentIndexPtr index) {
    pthread_rwlock_unlock(&index->setLock.second);
    pthread_rwlock_rdlock(&index->setLock.second);
}
// Gives the writers' lock of the pair; holding it alone does not keep out readers, who use the
// second.
pthread_rwlock_t *_CIGetSetLock(ContentIndexPtr index) { return &index->setLock.first; }
KISharedMutex *_CIGetOidLock(ContentIndexPtr index) { return &index->oidLock; }

TermUpdateSetRef index_deltaSet(ContentIndexPtr index) { return index->_deltaSet; }
TermUpdateSetRef index_oldSet(ContentIndexPtr index) { return index->_oldSet; }

// ---- Progress and closing ----

ProgressState _indexProgress(void *context) {
    auto *index = static_cast<ContentIndexPtr>(context);
    if (!index->closing.load()) return kProgressContinue;
    const double waited = index_now() - index->closingTime;
    if (waited > 20) {
        kiLogDebug(LOG_CI, "should exit\n");
        return kProgressShouldExit;
    }
    if (waited > 10) {
        kiLogDebug(LOG_CI, "should cancel\n");
        return kProgressShouldCancel;
    }
    return kProgressContinue;
}

void indexClosing(ContentIndexPtr index) {
    // The time is stored before the flag, because _indexProgress reads it as soon as it sees
    // closing set.
    index->closingTime = index_now();
    index->closing.store(1);
    kiLogDebug(LOG_CI, "close requested\n");
}
bool indexIsClosing(ContentIndexPtr index) { return index->closing.load() != 0; }
void indexInactive(ContentIndexPtr index) { fd_close_inactive(index->dirFd, index->prefix); }
// The index keeps its own copy, so the caller's structure may go away. Passing null removes the
// callback.
void indexSetDirtyCallback(ContentIndexPtr index, const CIDirtyCallbackInfo *callback) {
    delete index->dirtyCallback;
    index->dirtyCallback = callback ? new CIDirtyCallbackInfo(*callback) : nullptr;
}

// The set keeps the index as its progress context and a pointer to the lock of the positions
// payload, so it must not outlive the index. It starts at the current payloadCount, which must
// therefore be set before the call.
TermUpdateSetRef index_newDeltaSet(ContentIndexPtr index) {
    TermUpdateSetRef set = TermUpdateSetCreate(_indexProgress, index, index->base,
                                               index->payloadCount, index_updateSetFlags(index));
    if (!set) return nullptr;
    if (index->keepFullProperties) TermUpdateSetIndexFullProperties(set);
    TermUpdateSetSetPostionMutex(set, &index->positions.lock);
    return set;
}

// ---- Files ----

fd_ptr *open_index_file(int dirFd, const char *name, int openFlags, uint64_t mapSize,
                        uint64_t minSize, bool truncate, void **map, int protection, int *err) {
    // O_NOFOLLOW makes the open fail when the name itself is a symbolic link.
    fd_ptr *file = fd_create(dirFd, name, openFlags | O_NOFOLLOW);
    if (!file) {
        if (err) *err = errno;
        kiLogError(LOG_CI, "open file error: %d, %s\n", errno, name);
        return nullptr;
    }
    if (minSize) {
        struct stat st {};
        if (fd_stat(file, &st) != 0 || static_cast<uint64_t>(st.st_size) < minSize) {
            // -1 stands for unusable contents, while failed system calls report their errno.
            if (err) *err = -1;
            kiLogError(LOG_CI, "bad file size: %d, min size %d, %s\n", int(st.st_size),
                       int(minSize), name);
            fd_release(file);
            return nullptr;
        }
    }
    if (map) {
        // Bit 2 of protection asks for write access; other values give a read-only mapping.
        const int prot = (protection & 2) ? PROT_READ | PROT_WRITE : PROT_READ;
        // The file gets its full size before it is mapped, since touching a mapped page beyond the
        // end of the file raises SIGBUS.
        if (truncate && fd_truncate(file, static_cast<off_t>(mapSize)) != 0) {
            if (err) *err = errno;
            kiLogError(LOG_CI, "ftruncate error: %d, size: %lld, %s", errno, (long long)mapSize,
                       name);
            fd_release(file);
            return nullptr;
        }
        // mmap refuses a length of 0, so an empty table is mapped with length 1.
        void *m = fd_mmap(file, mapSize ? mapSize : 1, prot, MAP_SHARED, 0);
        if (m == MAP_FAILED) {
            if (err) *err = errno;
            kiLogError(LOG_CI, "map error: %d, size: %lld, %s", errno, (long long)mapSize, name);
            fd_release(file);
            return nullptr;
        }
        *map = m;
    } else if (truncate && fd_truncate(file, static_cast<off_t>(mapSize)) != 0) {
        if (err) *err = errno;
        kiLogError(LOG_CI, "ftruncate error: %d, size: %lld, %s", errno, (long long)mapSize, name);
        fd_release(file);
        return nullptr;
    }
    return file;
}

// A compacted payload lives in the data file alone, and tableName goes unused for it. Otherwise
// the second file holds the term id table.
bool openPayload(PayloadData *payload, int dirFd, const char *prefix, const char *dataName,
                 const char *tableName, bool readOnly, bool compacted, bool fullSync,
                 int32_t version) {
    const int flags = readOnly ? O_RDONLY : (O_RDWR | O_CREAT);
    const std::string data = index_fileName(prefix, dataName);
    fd_ptr *dataFile = fd_create(dirFd, data.c_str(), flags);
    if (!dataFile) {
        kiLogError(LOG_CI, "open err: %d, %s", errno, data.c_str());
        return false;
    }
    if (compacted) {
        if (!initPayload(payload, dataFile, nullptr, readOnly, fullSync, version)) return false;
        struct stat st {};
        if (fd_stat(payload->file, &st) != 0) {
            kiLogError(LOG_CI, "stat err: %d", errno);
            closePayload(payload);
            return false;
        }
        // Checked after initPayload, because payloadSize is a field of the payload being set up. A
        // shorter file has been cut off and is refused.
        if (static_cast<uint64_t>(st.st_size) < payload->payloadSize) {
            kiLogError(LOG_CI, "bad file size: %lldd, min size %lldd, %s\n", (long long)st.st_size,
                       (long long)payload->payloadSize, data.c_str());
            closePayload(payload);
            return false;
        }
        return true;
    }
    const std::string table = index_fileName(prefix, tableName);
    fd_ptr *tableFile = fd_create(dirFd, table.c_str(), flags);
    if (!tableFile) {
        kiLogError(LOG_CI, "open err: %d, %s", errno, table.c_str());
        fd_release(dataFile);
        return false;
    }
    return initPayload(payload, dataFile, tableFile, readOnly, fullSync, version);
}

// Reads the first four bytes of the head without building an index. A head that is absent,
// unreadable or shorter than that gives -1.
int32_t getIndexVersion(int dirFd, const char *prefix) {
    const std::string name = index_fileName(prefix, "indexHead");
    const int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    int32_t version = -1;
    const ssize_t n = pread(fd, &version, 4, 0);
    close(fd);
    return n == 4 ? version : -1;
}

namespace {

// Opens the two document tables for capacity entries with the given minimum of payloadCount.
bool open_tables(ContentIndexPtr index, bool create, bool readOnly, bool resize,
                 const char *groupsName, int *err) {
    const int flags = create ? (O_RDWR | O_CREAT | O_TRUNC) : (readOnly ? O_RDONLY : O_RDWR);
    // Opening index tables for a payloadCount of 5 demands at least 40 bytes of ids. With one
    // payload, just the reserved document 0, no minimum applies.
    const int protection = readOnly ? 1 : 3;
    const uint64_t idsMin =
        create || index->payloadCount < 2 ? 0 : uint64_t(index->payloadCount) * 8;
    const uint64_t groupsMin = create ? 0 : index_groupsBytes(index->payloadCount);
    void *map = nullptr;
    index->idsFile = open_table(index, "indexIds", flags, uint64_t(index->capacity) * 8, idsMin,
                                resize, &map, protection, err);
    if (!index->idsFile) return false;
    index->oids = static_cast<uint64_t *>(map);
    if (create) index->idsNeedSync = 1;
    // If this fails, the ids stay open and mapped; both callers then run freeIndex, which unmaps
    // and closes them.
    index->groupsFile = open_table(index, groupsName, flags, index_groupsBytes(index->capacity),
                                   groupsMin, resize, &map, protection, err);
    if (!index->groupsFile) return false;
    index->groups = static_cast<uint32_t *>(map);
    return true;
}

}  // namespace

ContentIndexPtr createIndex(int dirFd, const char *prefix, uint64_t base, const char *label,
                            bool deleteFirst, bool keepFullProperties, bool withForwardStore,
                            bool bulkTarget, bool docIdPositions, int *err, int32_t version) {
    int localErr = -1;
    // From here on err can be written without a test, even when the caller passed none.
    if (!err) err = &localErr;
    *err = -1;
    kiLogInfo(LOG_CI, "creating index at %s\n", prefix);
    // Clears away files left under this prefix, shadows included, before new ones are made.
    if (deleteFirst) index_DeleteIndex(nullptr, dirFd, prefix, false, false);
    ContentIndexPtr index = alloc_index(prefix, base, label, dirFd, keepFullProperties);
    index->version = static_cast<uint32_t>(version);
    // Both an old version and a bulk target keep the flag off, whatever the caller asked for.
    if (version >= 73 && docIdPositions && !bulkTarget) index->flags |= kIndexFlagDocIdPositions;
    index->bulkTarget = bulkTarget;
    index_fillCreatorStrings(index);
    // Document 0 is reserved and counted, so a new index starts at 1; open_segment refuses a head
    // that says 0.
    index->payloadCount = 1;
    index->capacity = kCIInitialCapacity;
    auto fail = [&]() -> ContentIndexPtr {
        // The index closes its files before their names are removed. Without deleteFirst, files
        // created so far stay in the directory.
        freeIndex(index);
        if (deleteFirst) index_DeleteIndex(nullptr, dirFd, prefix, false, false);
        return nullptr;
    };
    const std::string head = index_fileName(prefix, "indexHead");
    index->headFile = fd_create(dirFd, head.c_str(), O_RDWR | O_CREAT | O_TRUNC);
    if (!index->headFile) {
        *err = errno;
        kiLogError(LOG_CI, "open file error: %d, %s\n", errno, head.c_str());
        return fail();
    }
    (void)fd_no_cache(index->headFile, true);
    if (!open_tables(index, true, false, true, "indexGroups", err)) return fail();
    if (!openPayload(&index->postings, dirFd, prefix, "indexPostings", "indexTermIds", false, false,
                     !bulkTarget, version) ||
        !openPayload(&index->positions, dirFd, prefix, "indexPositions", "indexPositionTable",
                     false, false, !bulkTarget, version))
        return fail();
    // Term id 0 is never handed out: both tables start with its record.
    if (termIdStoreAllocBulk(&index->postings.termIds, 1) != 0 ||
        termIdStoreAllocBulk(&index->positions.termIds, 1) != 0)
        return fail();
    if (!bt_openTrie(&index->trie, dirFd, prefix, kTermInfoTypeId, false, false, version))
        return fail();
    const std::string updates = index_fileName(prefix, "indexUpdates");
    const int ufd =
        openat(dirFd, updates.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (ufd < 0) {
        *err = errno;
        return fail();
    }
    // An empty updates file is enough for now, but it must exist: open_segment checks for it when
    // the index is opened for updates.
    close(ufd);
    // Made after version, flags and payloadCount are set, since index_newDeltaSet reads all three.
    index->_deltaSet = index_newDeltaSet(index);
    if (!index->_deltaSet) return fail();
    if (withForwardStore) {
        index->forwardStore = createForwardStore(dirFd, prefix);
        if (!index->forwardStore) return fail();
    }
    // Set as the last step, so an index that failed halfway was at no time marked valid.
    index->valid = 1;
    *err = 0;
    return index;
}

// Clears what a head supplies and leaves prefix, base, locks and files alone. The tables must not
// be mapped at this point, because unmap_tables needs the old capacity.
void index_resetForHeadRead(ContentIndexPtr index) {
    index->version = 0;
    index->shutdownState = 0;
    index->flags = 0;
    index->metaSyncCount = 0;
    index->highestMerged = 0;
    index->payloadCount = 0;
    index->capacity = 0;
    index->deleteCount = 0;
    index->mergeCount = 0;
    index->reserved = 0;
    index->transactionId = 0;
    index->emergency = 0;
    memset(&index->counts, 0, sizeof index->counts);
    index->syncCount = 0;
    index->timeStamps[0] = index->timeStamps[1] = 0;
    memset(index->headTail, 0, sizeof index->headTail);
}

namespace {

// The open of a segment, or of its shadow copy (read-only, shadow head, groups and tables).
ContentIndexPtr open_segment(int dirFd, const char *prefix, uint64_t base, const char *label,
                             bool readOnly, bool keepFullProperties, bool withForwardStore,
                             CIDocCounts *counts, int *err, const KICancelFlag *canceled,
                             int32_t version, bool shadow) {
    // A shadow is opened read-only whatever the caller asked for.
    if (shadow) readOnly = true;
    int localErr = -1;
    if (!err) err = &localErr;
    *err = -1;
    kiLogInfo(LOG_CI, "open index at %s\n", prefix);
    ContentIndexPtr index = alloc_index(prefix, base, label, dirFd, keepFullProperties);
    auto fail = [&]() -> ContentIndexPtr {
        freeIndex(index);
        return nullptr;
    };
    const std::string head = index_fileName(prefix, shadow ? "shadowIndexHead" : "indexHead");
    // The minimum size makes a cut-off head fail here, before it is read.
    index->headFile = open_index_file(dirFd, head.c_str(), readOnly ? O_RDONLY : O_RDWR,
                                      kCIHeadSize, kCIHeadSize, false, nullptr, 1, err);
    if (!index->headFile) return fail();
    if (!readOnly) (void)fd_no_cache(index->headFile, true);
    uint8_t page[kCIHeadSize];
    const ssize_t n = fd_pread(index->headFile, page, sizeof page, 0);
    // A failed read reports errno, a short one -1.
    if (n != static_cast<ssize_t>(sizeof page)) {
        *err = n < 0 ? errno : -1;
        return fail();
    }
    const uint8_t *cursor = page;
    if (!indexRestoreFromBuffer(index, cursor, version)) {
        *err = -1;
        return fail();
    }
    // The head records the base; a caller that knows none passes 0.
    if (base != 0) index->base = base;
    if (readOnly) index->openedReadOnly = 1;
    bool readUpdates = false;
    bool needShadow = false;
    // The live files may be ahead of the shadow copy, so a shadow is accepted from just these two
    // states. The switch below then treats both as shadowed, which skips the making of a new copy.
    if (shadow && index->shutdownState != kIndexShutDownStateShadowed &&
        index->shutdownState != kIndexShutDownStateSynced) {
        *err = -1;
        return fail();
    }
    switch (shadow ? uint32_t(kIndexShutDownStateShadowed) : index->shutdownState) {
        case kIndexShutDownStateClean:
            // Payloads above the last merged one are dropped: with highestMerged 99 and
            // payloadCount 120 the count becomes 100. The 1 accounts for document 0.
            if (index->payloadCount > index->highestMerged + 1)
                index->payloadCount = index->highestMerged + 1;
            break;
        case kIndexShutDownStateSynced:
            // The head says synced, so the open itself has to finish the shadow copy at the end.
            needShadow = true;
            break;
        case kIndexShutDownStateShadowed:
            break;
        case kIndexShutDownStateFastFlush:
            // The updates file holds changes that the main files lack, and it is read back below.
            readUpdates = true;
            break;
        default:
            if (index->payloadCount > index->highestMerged + 1)
                index->payloadCount = index->highestMerged + 1;
            *err = -1;
            return fail();
    }
    if (index->payloadCount == 0) {
        *err = -1;
        return fail();
    }
    // The tables are mapped by capacity and indexed up to payloadCount, so capacity may not be the
    // smaller one.
    if (index->payloadCount > index->capacity) index->capacity = index->payloadCount;
    const bool frozen = index->flags & kIndexFlagFrozen;
    const bool compacted = index->flags & kIndexFlagCompact;
    // Has to come before the tables, payloads and trie are opened by name below. A read-only open
    // skips it, as it must not change files.
    if (compacted && !readOnly && !shadow) {
        if (const int e = index_finishCompactionSwap(dirFd, prefix)) {
            *err = e;
            return fail();
        }
    }
    // The files are brought to full capacity just for a writable index that is not frozen; the
    // others are mapped as they are.
    if (!open_tables(index, false, readOnly, !frozen && !readOnly,
                     shadow ? "shadowIndexGroups" : "indexGroups", err))
        return fail();
    if (index->shutdownState == kIndexShutDownStateClean ||
        index->shutdownState == kIndexShutDownStateShadowed)
        index->groupMap =
            static_cast<uint8_t *>(calloc(index_groupMapBytes(index->capacity) + 1, 1));
    const bool payloadReadOnly = readOnly || frozen;
    // A frozen segment has no shadow term tables, so even its shadow is opened with the live ones.
    const bool shadowTables = shadow && !frozen;
    if (!openPayload(&index->postings, dirFd, prefix, "indexPostings",
                     shadowTables ? "shadowIndexTermIds" : "indexTermIds", payloadReadOnly,
                     compacted, true, version) ||
        !openPayload(&index->positions, dirFd, prefix, "indexPositions",
                     shadowTables ? "shadowIndexPositionTable" : "indexPositionTable",
                     payloadReadOnly, compacted, true, version)) {
        *err = -1;
        return fail();
    }
    if (!bt_openTrie(&index->trie, dirFd, prefix,
                     compacted ? kTermInfoTypeCompact : kTermInfoTypeId, payloadReadOnly,
                     shadowTables, version)) {
        *err = -1;
        return fail();
    }
    if (withForwardStore) {
        index->forwardStore = openForwardStore(dirFd, prefix, readOnly, shadow);
        if (!index->forwardStore) {
            kiLogError(LOG_CI, "Failed to open path index");
            *err = -1;
            return fail();
        }
    }
    // A syncCount of 0 means there are no stamps to compare.
    if (index->syncCount != 0 && index_checkSyncStamps(index) != 0) {
        *err = -1;
        return fail();
    }
    if (shadow) index->openedFromShadow = 1;
    // Frozen segments and shadows take no updates, so they get neither a delta set nor a check of
    // the updates file.
    if (!frozen && !shadow) {
        if (readUpdates) {
            const int r = index_readUpdatesFile(index, canceled);
            if (r != 0) {
                *err = -1;
                return fail();
            }
        } else {
            const std::string updates = index_fileName(prefix, "indexUpdates");
            // Just the presence of the file counts in this state; its contents are not read.
            if (faccessat(dirFd, updates.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0) {
                *err = -1;
                return fail();
            }
        }
        // Reading the updates may already have made the delta set, and a second one would lose
        // what was read.
        if (!index->_deltaSet) index->_deltaSet = index_newDeltaSet(index);
        if (!index->_deltaSet || ki_canceled(canceled)) {
            *err = ki_canceled(canceled) ? kKICanceledError : -1;
            return fail();
        }
    }
    index->valid = 1;
    // A read-only open leaves the shadow unmade, since making it writes files.
    if (needShadow && !readOnly) {
        // A full sync committed but its shadow copy was not made: make it now.
        int r = indexShadowFiles(index, page, canceled);
        if (r != 0) {
            kiLogError(LOG_CI, "index shadow err:%d at %s\n", r, prefix);
            *err = -1;
            return fail();
        }
        uint8_t *out = page;
        // The page is filled again from the index, because fields such as payloadCount and base
        // may differ from the head that was read. The commit follows once the copies have
        // succeeded.
        indexStoreToBuffer(index, out);
        r = indexCommitShadow(index, page);
        if (r != 0) {
            kiLogError(LOG_CI, "index commit shadow err:%d at %s\n", r, prefix);
            *err = -1;
            return fail();
        }
        (void)fd_sync(index->groupsFile, true);
    }
    // Filled on success alone; after a failed open the caller's counts are unchanged.
    if (counts) *counts = index->counts;
    *err = 0;
    return index;
}

}  // namespace

ContentIndexPtr openIndex(int dirFd, const char *prefix, uint64_t base, const char *label,
                          bool readOnly, bool keepFullProperties, bool withForwardStore,
                          CIDocCounts *counts, int *err, const KICancelFlag *canceled,
                          int32_t version) {
    return open_segment(dirFd, prefix, base, label, readOnly, keepFullProperties, withForwardStore,
                        counts, err, canceled, version, false);
}

// Cannot be canceled and hands back no counts; otherwise it takes the same path as openIndex.
ContentIndexPtr openIndexShadow(int dirFd, const char *prefix, uint64_t base, const char *label,
                                bool keepFullProperties, bool withForwardStore, int *err,
                                int32_t version) {
    return open_segment(dirFd, prefix, base, label, true, keepFullProperties, withForwardStore,
                        nullptr, err, nullptr, version, true);
}

// Accepts null and indexes that were opened just partway. No other thread may still use the index,
// since the locks and the object itself are destroyed here.
void freeIndex(ContentIndexPtr index) {
    if (!index) return;
    // Goes first, while capacity still gives the mapped lengths.
    unmap_tables(index);
    free(index->groupMap);
    index->groupMap = nullptr;
    fd_release(index->groupsFile);
    fd_release(index->idsFile);
    index->groupsFile = index->idsFile = nullptr;
    freePayload(&index->postings);
    freePayload(&index->positions);
    bt_freeTrie(&index->trie);
    fd_release(index->headFile);
    index->headFile = nullptr;
    if (index->forwardStore) freeForwardDirectoryStore(index->forwardStore);
    if (index->_deltaSet) TermUpdateSetRelease(index->_deltaSet);
    if (index->_oldSet) TermUpdateSetRelease(index->_oldSet);
    pthread_rwlock_destroy(&index->setLock.first);
    pthread_rwlock_destroy(&index->setLock.second);
    delete index->dirtyCallback;
    free(index->crashLabel);
    // The exchange takes the cached contexts out of the index in one atomic step, so they are
    // freed once.
    ci_search_context_cache_free(index->searchContexts.exchange(nullptr));
    index->magic = 0;
    delete index;
}

namespace {

// Errors are ignored, because many of these files exist in just some states of a segment.
void unlink_names(int dirFd, const char *prefix, std::initializer_list<const char *> names) {
    for (const char *n : names) (void)unlinkat(dirFd, index_fileName(prefix, n).c_str(), 0);
}

}  // namespace

void index_DeleteShadow(int dirFd, const char *prefix, bool termTablesOnly) {
    bt_deleteTrieShadow(dirFd, prefix);
    unlink_names(dirFd, prefix,
                 {"shadowIndexDirectory", "shadowIndexCompactDirectory", "shadowIndexArrays"});
    // With termTablesOnly the shadow head, groups and directory store stay, while the shadow trie
    // and both term tables go.
    if (!termTablesOnly)
        unlink_names(dirFd, prefix,
                     {"shadowIndexHead", "shadowIndexGroups", "directoryStoreFile.shadow"});
    unlink_names(dirFd, prefix, {"shadowIndexTermIds", "shadowIndexPositionTable"});
}

void index_DeleteIndex(ContentIndexPtr index, int dirFd, const char *prefix, bool keepShadows,
                       bool free) {
    // Copied because the prefix may point into the index, which can be freed below before the
    // names are built.
    std::string savedPrefix = prefix ? prefix : "";
    if (index) {
        // Truncating gives the disk space back at once, even while other descriptors or mappings
        // keep the files alive. The index's maps must not be touched afterwards, which matters
        // when free is false and the index lives on.
        auto zero = [](fd_ptr *f) {
            if (f) (void)fd_truncate(f, 0);
        };
        zero(index->trie.directoryFile);
        zero(index->trie.bases.fdPtr);
        zero(index->trie.flatStore.file);
        zero(index->postings.file);
        zero(index->positions.file);
        zero(index->postings.termIds.store.file);
        zero(index->positions.termIds.store.file);
        zero(index->idsFile);
        zero(index->groupsFile);
        zero(index->headFile);
        // An index brings its own directory and prefix, and these override the arguments.
        dirFd = index->dirFd;
        savedPrefix = index->prefix;
        if (free) freeIndex(index);
    }
    KI_ASSERT(dirFd != -1, "parentDirFd!=-1");
    const char *p = savedPrefix.c_str();
    bt_deleteTrie(dirFd, p, false);
    // By the directory descriptor as well: the trie's own unlink goes through the thread's
    // working directory, which not every caller's thread can take.
    unlink_names(dirFd, p,
                 {"indexDirectory", "indexCompactDirectory", "indexArrays", "indexPostings",
                  "indexPositions", "indexTermIds", "indexPositionTable", "indexHead", "indexIds",
                  "indexGroups", "indexUpdates", "directoryStoreFile"});
    if (!keepShadows) index_DeleteShadow(dirFd, p, false);
}

bool index_changePrefix(ContentIndexPtr index, const char *newPrefix) {
    // A prefix that starts with a digit may not become one that starts with 'l'. The test comes
    // before the first rename, so a refusal changes nothing.
    if (isdigit(static_cast<unsigned char>(index->prefix[0])) && newPrefix[0] == 'l') {
        kiLogError(LOG_CI, "invalid rename %s %s", index->prefix, newPrefix);
        return false;
    }
    const bool frozen = index->flags & kIndexFlagFrozen;
    const bool compacted = index->flags & kIndexFlagCompact;
    // Points into the index itself, so the stored prefix may be overwritten after the last move
    // and no earlier.
    const char *old = index->prefix;
    bt_changePrefix(&index->trie, old, newPrefix, !frozen);
    bool ok = true;
    // An open file is renamed through its fd_ptr, the others by name. A missing file is fine
    // there, as shadows and updates need not exist. An error clears ok and the remaining moves
    // still run, so false does not mean that nothing was renamed.
    auto move = [&](fd_ptr *file, const char *name) {
        const std::string to = index_fileName(newPrefix, name);
        if (file) {
            if (fd_rename(file, to.c_str()) != 0) ok = false;
            return;
        }
        const std::string from = index_fileName(old, name);
        if (renameat(index->dirFd, from.c_str(), index->dirFd, to.c_str()) != 0 && errno != ENOENT)
            ok = false;
    };
    move(index->headFile, "indexHead");
    move(nullptr, "shadowIndexHead");
    move(index->idsFile, "indexIds");
    move(index->groupsFile, "indexGroups");
    // An open store renames its own files; a closed one has its two files moved by name.
    if (index->forwardStore) {
        if (changeForwardStorePrefix(index->forwardStore, newPrefix) != 0) ok = false;
    } else {
        move(nullptr, "directoryStoreFile");
        move(nullptr, "directoryStoreFile.shadow");
    }
    move(nullptr, "shadowIndexGroups");
    move(nullptr, "indexUpdates");
    move(index->postings.file, "indexPostings");
    move(index->positions.file, "indexPositions");
    // Compacted payloads are opened without term id tables, so there is nothing to move.
    if (!compacted) {
        move(index->postings.termIds.store.file, "indexTermIds");
        move(index->positions.termIds.store.file, "indexPositionTable");
    }
    if (!frozen) {
        move(nullptr, "shadowIndexTermIds");
        move(nullptr, "shadowIndexPositionTable");
    }
    snprintf(index->prefix, sizeof index->prefix, "%s", newPrefix);
    return ok;
}

// Lists the files that make up a consistent copy: a frozen segment gives its live trie and term
// tables, any other the shadow ones. On failure false is returned and the names added so far stay
// in the array.
bool _CIAppendFileNamesForSerialization(ContentIndexPtr index, TSMutableArrayRef names) {
    std::vector<const char *> list = {"shadowIndexHead", "shadowIndexGroups", "indexIds",
                                      "indexPostings", "indexPositions"};
    if (index->flags & kIndexFlagFrozen) {
        list.insert(list.end(), {"indexDirectory", "indexCompactDirectory", "indexArrays"});
        if (!(index->flags & kIndexFlagCompact))
            list.insert(list.end(), {"indexTermIds", "indexPositionTable"});
    } else {
        list.insert(list.end(),
                    {"shadowIndexDirectory", "shadowIndexCompactDirectory", "shadowIndexArrays",
                     "shadowIndexTermIds", "shadowIndexPositionTable"});
    }
    for (const char *n : list) {
        TSStringRef s = TSStringCreateWithCString(nullptr, index_fileName(index->prefix, n).c_str(),
                                                  kTSStringEncodingUTF8);
        if (!s) return false;
        TSArrayAppendValue(names, s);
        // The local reference is given up right away, so the array has to hold its own.
        TSRelease(s);
    }
    return true;
}

// An estimate and not a sum of file sizes: compacted segments count the parts in use, others the
// space they have reserved.
uint64_t index_calculate_size(ContentIndexPtr index, bool withTermEstimate) {
    const bool compacted = index->flags & kIndexFlagCompact;
    const uint64_t n = compacted ? index->payloadCount : index->capacity;
    // Tables that exist live and as a shadow count twice, unless updates are disabled.
    const uint64_t copies = (index->flags & kIndexFlagUpdatesDisabled) ? 1 : 2;
    // Each document costs 8 bytes for its object id, plus its share of the groups table, which
    // counts twice in each state.
    uint64_t size = index->postings.payloadSize + n * 8 + 2 * index_groupsBytes(n) + 8192;
    if (!compacted) {
        size += uint64_t(index->postings.termIds.termIdSize) * 8 * copies;
        size += uint64_t(index->positions.termIds.termIdSize) * 8 * copies;
    }
    if (withTermEstimate) size += uint64_t(index->postings.termIds.termIdCount) * 28;
    size += index->positions.payloadSize;
    size += (compacted ? index->trie.bases.freeRegion : index->trie.bases.size) * copies;
    size += (compacted ? index->trie.flatStore._freeRegion : index->trie.flatStore._size) * copies;
    size += (uint64_t(compacted ? index->trie.baseFatCount : index->trie.fatCapacity) + 1) * 1028 *
            copies;
    if (index->forwardStore) {
        // These sizes come from the files themselves; one that is missing adds nothing.
        for (const char *name : {"directoryStoreFile", "directoryStoreFile.shadow"}) {
            struct stat st {};
            if (fstatat(index->dirFd, index_fileName(index->prefix, name).c_str(), &st,
                        AT_SYMLINK_NOFOLLOW) == 0)
                size += static_cast<uint64_t>(st.st_size);
        }
    }
    if (!compacted && !(index->flags & kIndexFlagUpdatesDisabled)) {
        // The read lock keeps the delta set in place while its statistics are read. The caller
        // must not hold the write lock, because this thread would then wait for itself.
        _CISetLockRead(index);
        if (index->_deltaSet) {
            TermUpdateSetStats stats{};
            TermUpdateSetGetStats(index->_deltaSet, &stats);
            size += stats.termBytesUsed + stats.postingBytesUsed + stats.positionBytesUsed;
        }
        _CISetLockUnlock(index);
    }
    return size;
}

// Opens a descriptor for each file wanted and keeps it until IndexFdInfoDispose. Compaction needs
// the term id tables, other uses the groups and ids; the position in the array tells which file it
// is. The index must outlive the info, whose fd_ptr entries are borrowed.
IndexFdInfo *IndexFdInfoCreate(ContentIndexPtr index, bool forCompaction) {
    auto *info = new IndexFdInfo{};
    info->index = index;
    fd_ptr *files[8] = {index->headFile,
                        index->trie.flatStore.file,
                        index->postings.file,
                        forCompaction ? index->postings.termIds.store.file : nullptr,
                        index->positions.file,
                        forCompaction ? index->positions.termIds.store.file : nullptr,
                        forCompaction ? nullptr : index->groupsFile,
                        forCompaction ? nullptr : index->idsFile};
    // All slots are marked empty before the first open, so a failure halfway can go through
    // IndexFdInfoDispose.
    for (int i = 0; i < 8; ++i) {
        info->files[i] = nullptr;
        info->fds[i] = -1;
    }
    for (int i = 0; i < 8; ++i) {
        // Files that were not asked for, or are not open in this index, keep -1 in their slot.
        if (!files[i]) continue;
        const int fd = fd_open(files[i]);
        if (fd < 0) {
            IndexFdInfoDispose(info);
            return nullptr;
        }
        info->files[i] = files[i];
        info->fds[i] = fd;
    }
    return info;
}

// Closes the descriptors it finds open and leaves the fd_ptr objects to the index.
void IndexFdInfoDispose(IndexFdInfo *info) {
    if (!info) return;
    for (int i = 0; i < 8; ++i)
        if (info->fds[i] >= 0) fd_close(info->files[i], info->fds[i]);
    delete info;
}

// Hands out the tokenizer returned last, or a new one when none is idle. Give it back with the
// same legacy value, or it ends up in the other pool.
CITokenizer *CIRetainIndexingTokenizer(bool legacy) {
    TokenizerPool &pool = pool_of(legacy);
    {
        std::lock_guard<std::mutex> hold(pool.mutex);
        if (!pool.idle.empty()) {
            CITokenizer *t = pool.idle.back();
            pool.idle.pop_back();
            return t;
        }
    }
    // Created outside the lock, so other threads can use the pool meanwhile.
    return CITokenizerCreate(legacy);
}

void CIReleaseIndexingTokenizer(CITokenizer *tokenizer, bool legacy) {
    if (!tokenizer) return;
    // Reset before it becomes visible in the pool, so the next borrower finds no state of the
    // previous text. The caller must not use it after this call.
    CITokenizerReset(tokenizer);
    TokenizerPool &pool = pool_of(legacy);
    std::lock_guard<std::mutex> hold(pool.mutex);
    pool.idle.push_back(tokenizer);
}
