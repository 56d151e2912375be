// Recovery and repair on open. The rebuild never overwrites a recovery copy and deletes only
// regular files of the index directory itself (links are not followed); the overlay reader
// checks every length and position before it is used.
#include "core/index/KIRecover.h"

#include "core/index/KILiveIndex.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/KIErrors.h"
#include "base/KILog.h"
#include "common/files/QVFileUtil.h"
#include "common/files/fd_obj.h"
#include "common/streams/StoreStream.h"
#include "contentindex/ContentIndexCommon.h"
#include "core/index/KIAttrFields.h"
#include "core/index/KIProperties.h"
#include "core/index/KISetAttributes.h"
#include "host/faults/ContentIndexExceptionHandler.h"
#include "paths/FileTree_Overlay.h"
#include "store/DBCommon.h"
#include "store/DBObject.h"
#include "store/datastore/DBInterface.h"

// Rebuilds an index from its old store and repairs one that opens with stale content indexes. The
// rebuild renames the store to a recovery copy, deletes the other index files, walks the copy to
// collect object ids and flags, creates a fresh index and offers the objects to the repair
// callback; the copy then stays attached to the index. On an existing index, saved directory moves
// are replayed into the content indexes they cover, and objects from a given document id upward
// lose that id and go to the same callback. Leftover temporary files are swept separately. The
// order of renaming, deleting and creating matters, because an interrupted rebuild is recognized
// by a copy without a store.
struct ki_recover_ctx {
    datastore_info *store = nullptr;
    std::unordered_set<uint64_t> cached;  // object ids with a file under "Cache"
    std::vector<ki_recover_entry> entries;
    uint32_t prescanCount = 0, reimportCount = 0;
    uint64_t highestOid = 0, lastDocId = 0;
    uint32_t emptyTypeId = 0xfffffffe;
    int error = 0;
};

namespace {

// ---- Gathering ----

// Leading number of a cache file name: decimal, octal with 0, hexadecimal with 0x.
uint64_t leading_number(const char *name) {
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = strtoull(name, &end, 0);
    // A name without a leading number gives 0, which walk_cache drops because it accepts ids from
    // 1 up. "12.txt" gives 12, "0x1f.txt" gives 31 and "017.txt" gives 15.
    return end == name ? 0 : uint64_t(v);
}

void walk_cache(int dirfd, int depth, std::unordered_set<uint64_t> &out) {
    if (depth > 8) return;
    // Once fdopendir succeeds the stream owns dirfd and closedir closes it; when it fails the
    // descriptor still belongs to this call and is closed here.
    DIR *d = fdopendir(dirfd);
    if (!d) {
        close(dirfd);
        return;
    }
    while (struct dirent *e = readdir(d)) {
        // Skipping dot names also skips "." and "..", which would otherwise lead the recursion
        // back into the same directory or out of the cache.
        if (e->d_name[0] == '.') continue;
        struct stat st {};
        if (fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // The lstat-style check above already passes over links; O_NOFOLLOW keeps that true if
            // the entry is replaced between the check and the open.
            const int sub =
                openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) walk_cache(sub, depth + 1, out);
        } else if (S_ISREG(st.st_mode)) {
            if (const uint64_t oid = leading_number(e->d_name); oid >= 1) out.insert(oid);
        }
    }
    closedir(d);
}

// Called by the store walk for each object. It returns 0 on every path, so the objects of the
// recovery copy keep their document ids, and after an error it only skips the rest; the caller has
// to look at c->error.
int build_recover_info(external_db_obj *object, void *context) {
    auto *c = static_cast<ki_recover_ctx *>(context);
    if (c->error) return 0;
    // Grows the list by hand (1024, 2048, 4096 and so on) so that running out of memory is caught
    // here. The push_back below then never has to allocate, and no exception passes through the
    // store's walk.
    if (c->entries.size() == c->entries.capacity()) {
        try {
            c->entries.reserve(c->entries.empty() ? 1024 : c->entries.size() * 2);
        } catch (const std::bad_alloc &) {
            c->error = ki::kErrNoMemory;
            return 0;
        }
    }
    bool reimport = false;
    db_field *field = nullptr;
    void *value = nullptr;
    if (db_get_field(c->store, object, "kQVItemContentType", &field, &value) == 0 && field &&
        (field->flags & 16) && field->data_len >= 4) {
        uint32_t id;
        std::memcpy(&id, value, 4);
        reimport = id == c->emptyTypeId;
    }
    // One reason is enough: the content type id matches emptyTypeId, an earlier import failed, or
    // the store says the object has content but no cache file carries its id. The last test needs
    // the cached set filled before the walk starts.
    reimport = reimport || objectFailedToImport(c->store, object) ||
               (objectHasContent(c->store, object) && !c->cached.count(object->oid));
    const bool prescan = objectPrescanCandidate(c->store, object);
    c->reimportCount += reimport;
    c->prescanCount += prescan;
    c->highestOid = std::max<uint64_t>(c->highestOid, object->oid);
    // This is the id of the object walked last, not the highest one.
    c->lastDocId = object->docId;
    // Bit 0 asks for a reimport, bit 1 for a prescan, and the document id sits above them.
    // Document id 5 with only a reimport gives 1 | 0 | 20 = 21.
    c->entries.push_back(
        {object->oid, (reimport ? 1u : 0u) | (prescan ? 2u : 0u) | (object->docId << 2)});
    return 0;
}

struct WalkArgs {
    ki_recover_ctx *context;
    const KICancelFlag *cancel;
    int result;
};
// The walk in a guarded region: a fault on the store's mapping ends it with -1.
int walk_store(WalkArgs &a) {
    // Setup and cleanup stay outside the guarded region, so the token is given back even when a
    // fault ends the walk early.
    void *token = db_clear_docids_setup(a.context->store);
    const CIExceptionCallbacks none{};
    const int r = ci_guarded_call(none, nullptr, -1, [&] {
        return db_clear_docids(a.context->store, token, a.cancel, build_recover_info, a.context);
    });
    (void)db_clear_docids_cleanup(a.context->store, token);
    return r;
}

// Deletes the index files of the directory itself: regular files only, never through a link.
void delete_index_files(int dirfd) {
    DIR *d = open_listing(dirfd);
    if (!d) return;
    // Matched anywhere in the name, so a longer name that contains one of these parts is deleted
    // too. "store.db.recover" and ".store.db.recover" contain none of them, which is what keeps
    // the copy alive; check that before adding a part.
    static const char *const kParts[] = {
        "index", "Index", "reverse", "store.updates", "qvs64-crash-state", "qvs-crash-state"};
    // Names are collected first and removed after the listing is closed, since deleting while
    // readdir runs can make it skip or repeat entries.
    std::vector<std::string> doomed;
    while (struct dirent *e = readdir(d)) {
        struct stat st {};
        if (fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        for (const char *part : kParts)
            if (std::strstr(e->d_name, part)) {
                doomed.emplace_back(e->d_name);
                break;
            }
    }
    closedir(d);
    for (const std::string &name : doomed) {
        kiLogDebug(LOG_GENERAL, "deleting %s", name.c_str());
        if (unlinkat(dirfd, name.c_str(), 0) == 0) ki_count_index_write();
    }
}

// Does not follow links, so a link whose target is gone still counts as existing.
bool exists(int dirfd, const char *name) {
    struct stat st {};
    return fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The recovery store's properties (object 1, "kQVStoreProperties"), or NULL.
TSMutableDictionaryRef recovery_properties(datastore_info *store) {
    // The caller owns the returned dictionary. A property list of another type is released and
    // reported as NULL, like a missing object or field.
    db_obj *object = nullptr;
    if (db_get_obj(store, 1, &object) != 0 || !object) return nullptr;
    TSMutableDictionaryRef out = nullptr;
    db_field *field = nullptr;
    void *value = nullptr;
    if (db_get_field(store, object, "kQVStoreProperties", &field, &value) == 0 && field) {
        TSDataRef data =
            TSDataCreate(nullptr, static_cast<const uint8_t *>(value), TSIndex(field->data_len));
        TSTypeRef plist = TSPropertyListCreateFromXMLData(
            nullptr, data, kTSPropertyListMutableContainers, nullptr);
        TSRelease(data);
        if (plist && TSGetTypeID(plist) == TSDictionaryGetTypeID())
            out = (TSMutableDictionaryRef)plist;
        else if (plist)
            TSRelease(plist);
    }
    db_release_obj(object);
    return out;
}

// The time as "%F %T" in local time.
std::string local_time(uint64_t seconds) {
    const time_t t = time_t(seconds);
    struct tm local;
    char text[64] = "";
    if (localtime_r(&t, &local)) strftime(text, sizeof text, "%F %T", &local);
    return text;
}

}  // namespace

// This is the state between renaming the old store and creating the fresh one; ki_recover_rebuild
// resumes from it.
bool ki_recover_interrupted(int dirfd) {
    return exists(dirfd, "store.db.recover") && !exists(dirfd, "store.db");
}

int ki_recover_ctx_gather_info(int dirfd, const KICancelFlag *cancel, ki_recover_ctx *c) {
    int saved = -1;
    if (!setDir(dirfd, &saved)) return c->error;
    char real[1024];
    if (!c->store || !faccurate_realpath(dirfd, real)) {
        resetDir(saved);
        return c->error = -1;
    }
    const int cache = openat(dirfd, "Cache", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // The cache has to be read before the store walk, because build_recover_info compares each
    // object with this set.
    if (cache >= 0) walk_cache(cache, 0, c->cached);
    c->emptyTypeId = db_get_id_for_string(c->store, "");
    int err = 0;
    if (ki_canceled(cancel)) {
        err = kKICanceledError;
    } else {
        WalkArgs args{c, cancel, 0};
        err = walk_store(args);
        // A cancel that arrives during the walk counts even if the walk reported success, so a
        // list that was cut short is not taken for a whole one.
        if (!err && ki_canceled(cancel)) err = kKICanceledError;
    }
    // The callback cannot stop the walk with an error, so its failure to get memory is picked up
    // here.
    if (!err) err = c->error;
    c->cached.clear();
    if (!err)
        std::stable_sort(c->entries.begin(), c->entries.end(),
                         [](const ki_recover_entry &a, const ki_recover_entry &b) {
                             return uint32_t(a.word) < uint32_t(b.word);
                         });
    resetDir(saved);
    return c->error = err;
}

// Returns 2 when the callback accepted at least one object, 0 when a fresh index exists but
// nothing was accepted, and a negative value on failure. A failure after the rename leaves the
// recovery copy in place, so a later call can go on from it.
int ki_recover_rebuild(KIRef *out, int dirfd, KIVolumeParams *volume, KIVolumeParams *indexVolume,
                       uint32_t options, KIFileOps ops, const KIIndexCallbacks *callbacks,
                       KIPersistentIDStoreRef psid, const KICancelFlag *cancel) {
    if (options & (kKIOptionReadOnly | kKIOptionNoStores | kKIOptionLegacy)) return -1;
    if (!callbacks || !callbacks->repair) return -1;
    int saved = -1;
    if (!setDir(dirfd, &saved)) return -1;
    // Every return after setDir goes through here, so the caller's working directory is restored
    // on success and failure alike.
    auto done = [&](int result) {
        resetDir(saved);
        return result;
    };
    // A copy beside a store is never overwritten. A copy without a store is a rebuild that was
    // interrupted before its fresh store existed: it goes on from the copy.
    const bool resumed = exists(dirfd, "store.db.recover");
    if (resumed && exists(dirfd, "store.db")) {
        _ki_set_error_str("recovery copy exists");
        return done(-1);
    }
    if (!resumed) {
        if (renameat(dirfd, "store.db", dirfd, "store.db.recover") != 0) return done(-1);
        ki_count_index_write();
        // The second store file is optional: if it cannot be renamed, the rebuild goes on.
        if (renameat(dirfd, ".store.db", dirfd, ".store.db.recover") == 0) ki_count_index_write();
    }
    ki_index_crash_point("rebuild-moved");
    // Comes after the rename on purpose. If the process stops in between, the next call finds the
    // copy without a store and simply deletes again.
    delete_index_files(dirfd);
    ki_index_crash_point("rebuild-deleted");

    ki_recover_ctx c;
    c.store = db_get_datastore(dirfd, "store.db.recover", 0x2008);
    int err = ki_recover_ctx_gather_info(dirfd, cancel, &c);
    if (err || !c.store) {
        if (c.store) db_release_datastore_no_sync(c.store);
        // Gathering can fail with a negative result, such as -1 after a fault, which is no errno
        // value; those become kErrInvalid.
        errno = err > 0 ? err : ki::kErrInvalid;
        return done(-1);
    }
    kiLogNormal(LOG_GENERAL, "Recovery Starting, total:%d pre scan count:%d reimport count:%d\n",
                int(c.entries.size()), int(c.prescanCount), int(c.reimportCount));
    KIRef index = nullptr;
    const int created = ki_create_new_index(&index, dirfd, volume, indexVolume, options, ops,
                                            callbacks, psid, cancel);
    if (created < 0 || !index) {
        db_release_datastore_no_sync(c.store);
        return done(created < 0 ? created : -1);
    }
    ki_index_crash_point("rebuild-created");
    // Prescan work is queued before any object is offered to the callback. Without a hold queue
    // this step is skipped, and a context that cannot be created drops only that one object.
    if (ki_workqueue *hold = index->workqueues.queues[kKIQueueHold]) {
        for (const ki_recover_entry &e : c.entries) {
            if (!(e.word & 2)) continue;
            kiLogDebug(LOG_STORE, "ENQUEUE PRESCAN oid:%lld, o:%x", (long long)e.oid, 0x140);
            ki_set_attr_ctx *u = ki_set_attr_ctx_create(index, e.oid, nullptr, nullptr, 0x140, 7);
            if (!u) continue;
            u->transactionId = -1;
            ki_enqueue_work(hold, setAttributes, u);
        }
    }
    uint32_t accepted = 0;
    // Objects marked for reimport are passed with 0, the others with 2. Only those the callback
    // accepts are counted, and that count decides below whether the copy is kept.
    for (const ki_recover_entry &e : c.entries)
        if (callbacks->repair(callbacks->context, e.oid, (e.word & 1) ? 0 : 2, 1)) ++accepted;
    int result = 0;
    if (accepted == 0) {
        if (!c.entries.empty()) kiLogNormal(LOG_GENERAL, "Unable to recover\n");
        // Nothing will read the copy, so it is closed here; the new, empty index is still handed
        // out with result 0.
        db_release_datastore_no_sync(c.store);
    } else {
        if (TSMutableDictionaryRef props = recovery_properties(c.store)) {
            // The old store's properties replace those of the new index, which takes over the
            // reference from recovery_properties. They are marked dirty because the fresh store
            // does not hold them yet.
            KIMutexLock lock(index->propertyLock);
            if (index->properties) TSRelease(index->properties);
            index->properties = props;
            index->propertiesDirty = true;
            TSTypeRef t = TSDictionaryGetValue(props, TSSTR("database.recoverscantime"));
            int64_t when = 0;
            if (t && TSGetTypeID(t) == TSNumberGetTypeID() &&
                TSNumberGetValue(static_cast<TSNumberRef>(t), kTSNumberSInt64Type, &when) &&
                uint64_t(when) > index->recoverScanTime.load()) {
                index->recoverScanTime.store(uint64_t(when));
                kiLogInfo(LOG_GENERAL, "recover scan time stamp%s",
                          local_time(uint64_t(when)).c_str());
            }
        }
        // Ownership of the copy passes to the index, so this path must not release it.
        index->recoveryStore = c.store;  // read by the reimports until the write path is done
        ContentIndexList *live = index->liveSet;
        // The rebase below works on items[0] alone, so the fresh index must have exactly one live
        // content index.
        KI_ASSERT(live && live->count == 1, "(*ref)->liveSet && (*ref)->liveSet->indexCount==1");
        // The base grows with the number of accepted objects: 200 of them give 1225.
        ContentIndexRebaseDocId(live->items[0], 1025 + uint64_t(accepted));
        result = 2;
    }
    if (out) *out = index;
    return done(result);
}

namespace {
struct SavedMove {
    std::vector<uint64_t> oldPath, newPath;
};
// Copies both paths, because the moves are applied only after the reader has returned.
void keep_move(void *context, uint32_t oldCount, const uint64_t *oldPath, uint32_t newCount,
               const uint64_t *newPath) {
    static_cast<std::vector<SavedMove> *>(context)->push_back(
        {std::vector<uint64_t>(oldPath, oldPath + oldCount),
         std::vector<uint64_t>(newPath, newPath + newCount)});
}
}  // namespace

// A missing overlay file is the normal case and returns 0.
int ki_apply_overlay(int dirfd, ContentIndexList *syncSet, ContentIndexList *liveSet) {
    // The overlay module reads and checks the whole file (lengths, ids, a cut end) before it
    // hands out a move; the positions are checked here against the lists they index.
    DirectoryOverlayCover cover;
    std::vector<SavedMove> moves;
    const int err = directoryOverlayReadFile(dirfd, &cover, keep_move, &moves);
    if (err == ENOENT) return 0;
    std::vector<ContentIndexRef> affected;
    const std::pair<ContentIndexList *, const std::vector<uint32_t> *> lists[] = {
        {syncSet, &cover.syncPositions}, {liveSet, &cover.livePositions}};
    for (const auto &[list, positions] : lists)
        for (uint32_t position : *positions) {
            // Positions count from 1. In a list of three, position 3 is items[2], while 0 and 4
            // are refused. A refusal comes before any content index has been touched.
            if (position == 0 || !list || position > list->count) return -1;
            affected.push_back(list->items[position - 1]);
        }
    if (err) {
        // The moves are unknown after a read error, so the content indexes named in the cover can
        // no longer be matched to the directory tree and are invalidated instead of being left
        // with old paths.
        for (ContentIndexRef ci : affected) ContentIndexMakeInvalid(ci);
        return err == ki::kErrInvalid ? -1 : err;
    }
    // Moves are applied in the order they were read, each to all affected indexes before the next
    // one, because a later path may build on an earlier move. The call takes the new path first,
    // the reverse of keep_move.
    for (const SavedMove &m : moves)
        for (ContentIndexRef ci : affected)
            (void)ContentIndexMoveDirectory(ci, uint32_t(m.newPath.size()), m.newPath.data(),
                                            uint32_t(m.oldPath.size()), m.oldPath.data());
    return 0;
}

int handleDirStoreOverlay(KIRef index) {
    if (!index || index->dirFd < 0) return 0;
    return ki_apply_overlay(index->dirFd, index->syncSet, index->liveSet);
}

namespace {

// Shared by the repair walk and its caller: floor and useLastUsed go in, while highest, time and
// handed come out.
struct RepairCtx {
    datastore_info *store = nullptr;
    uint64_t floor = 0, highest = 0;
    uint64_t time = 0;
    const KIIndexCallbacks *callbacks = nullptr;
    bool useLastUsed = false;
    uint32_t lastUsedId = 0;
    uint32_t handed = 0;
};

int clear_docid_match(external_db_obj *object, void *context) {
    auto *c = static_cast<RepairCtx *>(context);
    // Taken before the floor test, so highest also covers objects that keep their id.
    c->highest = std::max<uint64_t>(c->highest, object->docId);
    // With a floor of 100, id 99 is left alone and id 100 is handed over. Id 0 means there is
    // nothing to clear.
    if (object->docId == 0 || object->docId < c->floor) return 0;
    c->handed++;
    (void)c->callbacks->repair(c->callbacks->context, object->oid, 0, 0);
    if (c->useLastUsed) {
        db_field *field = nullptr;
        void *value = nullptr;
        if (db_get_field(c->store, object, "kQVItemLastUsedDate", &field, &value) == 0 && field &&
            field->data_len >= 8) {
            double seconds;
            std::memcpy(&seconds, value, 8);
            // Keeps the latest date among the objects handed over. The test for a positive value
            // comes first because converting a negative or NaN double to an unsigned integer is
            // undefined.
            if (seconds > 0 && uint64_t(seconds) > c->time) c->time = uint64_t(seconds);
        }
    }
    return 1;  // the object loses its document id
}

struct RepairWalk {
    RepairCtx *context;
    const KICancelFlag *cancel;
    int result;
};
int repair_walk(RepairWalk &a) {
    // As in walk_store, the token is cleaned up outside the guard, so a fault in the walk does not
    // leave it open.
    void *token = db_clear_docids_setup(a.context->store);
    const CIExceptionCallbacks none{};
    const int r = ci_guarded_call(none, nullptr, -1, [&] {
        return db_clear_docids(a.context->store, token, a.cancel, clear_docid_match, a.context);
    });
    (void)db_clear_docids_cleanup(a.context->store, token);
    return r;
}

}  // namespace

// Does nothing when maxDocId is 0, with or without a scan time. Otherwise it clears the ids from
// maxDocId upward, settles the scan time and makes sure there is a writable live index at the end
// of the list.
int handleIndexRepair(KIRef index, uint64_t maxDocId) {
    const KIIndexCallbacks *cb = index->callbacks;
    const uint64_t scanTime = index->recoverScanTime.load();
    if (!cb || !cb->repair || !index->store || (!scanTime && !maxDocId)) return 0;
    RepairCtx c{};
    c.store = index->store;
    c.floor = maxDocId;
    c.callbacks = cb;
    // Last-used dates serve only as a replacement when the index has no scan time of its own.
    c.useLastUsed = scanTime == 0;
    if (scanTime && !maxDocId) return 0;
    RepairWalk walk{&c, index->cancel, 0};
    // A failed or canceled walk returns before the scan time and the live set are changed.
    if (int e = repair_walk(walk)) return e;
    if (scanTime) {
        // The later of the two times wins: 100 in the index and 150 in the property give 150.
        uint64_t t = scanTime;
        TSTypeRef p = ki_copy_property(index, TSSTR("database.recoverscantime"));
        int64_t v = 0;
        if (p && TSGetTypeID(p) == TSNumberGetTypeID() &&
            TSNumberGetValue(static_cast<TSNumberRef>(p), kTSNumberSInt64Type, &v) &&
            uint64_t(v) > t)
            t = uint64_t(v);
        if (p) TSRelease(p);
        index->recoverScanTime.store(t);
        kiLogInfo(LOG_GENERAL, "catchup scan time stamp %s", local_time(t).c_str());
    } else {
        index->recoverScanTime.store(c.time);
    }
    const ki_content_index_ops &ops = ki_ci_ops();
    const uint32_t live = ops.list_count(index->liveSet);
    ContentIndex *last = live ? ops.list_at(index->liveSet, live - 1) : nullptr;
    if (!last || !ops.ci_writable(last)) {
        // The new live index starts past every id the walk saw.
        if (!new_live_index(index, false, c.highest + 1))
            kiLogError(LOG_GENERAL, "repair could not start a live index");
    }
    if (c.handed) {
        // Counted again because a live index may have been added just above; the mark goes on
        // whichever is last now.
        const uint32_t n = ops.list_count(index->liveSet);
        if (ContentIndex *ci = n ? ops.list_at(index->liveSet, n - 1) : nullptr)
            ContentIndexSetEmergency(reinterpret_cast<ContentIndexRef>(ci), 1);
    }
    return 0;
}

// Looks only at names starting with "tmp." in the index directory and leaves subdirectories and
// links alone. Names are gathered before anything is renamed or deleted, so the listing is not
// changed while it is read.
void ki_handle_tmp_files(KIRef index, bool moveJournals) {
    if (!index || index->dirFd < 0) return;
    DIR *d = open_listing(index->dirFd);
    if (!d) return;
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        struct stat st {};
        if (fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) continue;
        names.emplace_back(e->d_name);
    }
    closedir(d);
    static const char *const kKept[] = {"tmp.FrostVarnel", "tmp.Ferrow", "tmp.Corvane",
                                        "tmp.kestrum"};
    for (const std::string &name : names) {
        if (name.rfind("tmp.", 0) != 0) continue;
        bool kept = false;
        // A prefix match, so "tmp.kestrum.1" is kept as well.
        for (const char *k : kKept) kept = kept || name.rfind(k, 0) == 0;
        if (kept) continue;
        const char *n = name.c_str();
        if (moveJournals && name.rfind("tmp.journals.", 0) == 0) {
            const char *rest = n + std::strlen("tmp.journals.");
            const char *dot = std::strchr(rest, '.');
            // Splits at the first dot after the prefix and needs text on both sides:
            // "tmp.journals.3.a.b" becomes "journals.3/a.b". A name that does not fit, such as
            // "tmp.journals.3", falls through and is deleted like other temporary files.
            if (dot && dot > rest && dot[1] && !std::strchr(dot + 1, '/')) {
                const std::string dir = "journals." + std::string(rest, size_t(dot - rest));
                const std::string target = dir + "/" + (dot + 1);
                (void)mkdirat(index->dirFd, dir.c_str(), 0700);
                kiLogInfo(LOG_GENERAL, "renaming: %s to %s", n, target.c_str());
                if (renameat(index->dirFd, n, index->dirFd, target.c_str()) != 0)
                    kiLogError(LOG_GENERAL, "move error:%d, %s to %s", errno, n, target.c_str());
                else
                    ki_count_index_write();
                // Reached after a failed rename too, so a journal that could not be moved stays
                // where it is and is not unlinked.
                continue;
            }
        }
        kiLogInfo(LOG_CI, "unlink (%s)", n);
        if (unlinkat(index->dirFd, n, 0) == 0) ki_count_index_write();
    }
}
