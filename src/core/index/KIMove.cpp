// Moves of files and directories, possible moves, the fix-up pass and the health check. All of it
// runs on the serial Set Attributes queue; callers only check, journal and queue. Checks that
// found stored parents or paths out of line log and retry the entry rather than end the process.
#include "core/index/KIMove.h"

#include <kestrum/KIPersistentIDStore.h>

#include "paths/KIPersistentIDStore.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/KILog.h"
#include "core/index/KIAttrFields.h"
#include "core/index/KICISelect.h"
#include "core/index/KIContentIndexHooks.h"
#include "core/index/KIItemOps.h"
#include "core/index/KIJournal.h"
#include "core/index/KIUpdateSeams.h"
#include "core/index/KestrumIndex.h"
#include "core/sched/KIScheduler.h"
#include "paths/FileTree.h"
#include "paths/FileTree_Overlay.h"
#include "store/DBCommon.h"
#include "store/datastore/DBInterface.h"

namespace {

const ki_content_index_ops &ci() { return ki_ci_ops(); }

// Means that no parent is known. It is the largest 64-bit value, so it does not fall under the
// "below kRoot" tests, and code that takes parent ids has to check for it by itself.
constexpr uint64_t kNoParent = ~uint64_t(0);
constexpr uint64_t kRoot = 2;
// Room for a chain: the item or its parent, then what the stores write (at most 520 ids).
constexpr size_t kPathRoom = kKIPersistentIDStoreMaxOidPath + 1;

using Path = std::vector<uint64_t>;

// Lets Obj give a store object back on every early return in the move steps, so none of them needs
// its own release call.
struct ObjFree {
    void operator()(db_obj *o) const { db_release_obj(o); }
};
using Obj = std::unique_ptr<db_obj, ObjFree>;

// An empty Obj stands both for an index without a store and for a failed read; callers can't tell
// the two apart. What comes back is a working copy: changes to it last only if db_update_obj is
// called on it.
Obj read_object(KIRef index, uint64_t oid) {
    db_obj *o = nullptr;
    if (!index->store ||
        db_get_obj_callback(index->store, oid, &o, 0, ki_docIdRewriteCallback, nullptr) != 0)
        return nullptr;
    return Obj(o);
}

void enqueue_move(KIRef index, ki_move_ctx *move, bool files) {
    ki_workqueue *q = index->workqueues.queues[kKIQueueSetAttributes];
    // Without a Set Attributes queue the work function is called at once with canceled set to
    // true. No move is carried out then; the call just gives back the journal note and frees the
    // request, so ownership ends the same way on both branches.
    if (!q) {
        (files ? moveFiles : moveDirectories)(move, true);
        return;
    }
    ki_enqueue_work(q, files ? moveFiles : moveDirectories, move);
}

// Last step for a queued move, canceled or not. The journal note taken when the move was queued is
// given back here, so skipping this call would leave the journal with an update that never ends.
void free_move(ki_move_ctx *move) {
    ki_journal_update_done(move->journal);
    delete move;
}

// The chain of id from the persistent-id store (id first, ending at the root); empty when the
// store cannot give it.
Path psid_chain(KIRef index, uint64_t id) {
    // The buffer has full room because the store writes into it without being told its size. A
    // failed call resets count to 0, so a half-written chain is not used, and the resize then cuts
    // the vector to the ids really written.
    Path out(kPathRoom, 0);
    uint32_t count = 0;
    if (!index->psid ||
        ki::psid_store_oid_path_for_oid(index->psid, id, out.data(), true, &count) != 0)
        count = 0;
    out.resize(std::min<size_t>(count, kKIPersistentIDStoreMaxOidPath));
    return out;
}

// id followed by its ancestors in the reverse store (reader side).
Path reverse_chain(KIRef index, uint64_t id, bool writer) {
    // The id itself goes in slot 0 and the store writes its ancestors from slot 1. An error or an
    // unknown id therefore leaves a path of size 1, which is why callers test for fewer than two
    // elements to learn that the store has no chain. The writer flag picks which side of the store
    // is asked.
    Path out(kPathRoom, 0);
    out[0] = id;
    const int n = writer ? directoryStoreWriterGetPath(index->dirStore, id, &out[1])
                         : directoryStoreGetPath(index->dirStore, id, &out[1]);
    out.resize(1 + size_t(std::max(n, 0)));
    return out;
}

// True when putting item under newPath would close a circle. For item 50 and path {70, 50, 2} the
// second element matches, so 50 would become its own ancestor. A path whose head turns up again
// further on is refused too. An empty path counts as no loop, so the directory code tests for
// empty separately.
bool loops(uint64_t item, const Path &newPath) {
    if (newPath.empty()) return false;
    if (newPath[0] == item) return true;
    for (size_t i = 1; i < newPath.size(); ++i)
        if (newPath[i] == item || newPath[i] == newPath[0]) return true;
    return false;
}

// Writes newPath[0]'s ancestors into the reverse store; the path then holds the chain as the
// store has it. False when the store refused.
bool ensure_chain(KIRef index, Path &newPath, std::set<uint64_t> *fixups) {
    // A path of one id has no ancestors to write, so it counts as done.
    if (newPath.size() <= 1) return true;
    // The store both reads and rewrites this array, so it needs full room and not just the length
    // of the path. For {70, 60, 2} the call gets 70 and {60, 2} with a count of 2; if the store
    // answers with depth 3, newPath grows to four ids.
    Path room(kPathRoom, 0);
    std::copy(newPath.begin() + 1, newPath.end(), room.begin());
    int err = 0;
    const int depth = ki_directoryStoreEnsurePath(index, newPath[0], room.data(),
                                                  int(newPath.size() - 1), fixups, &err);
    if (depth < 0) return false;
    newPath.resize(1 + size_t(depth));
    std::copy(room.begin(), room.begin() + depth, newPath.begin() + 1);
    return true;
}

// The range leaves out its lower end and takes in its upper one: with low 100 and high 200,
// document 100 is not deferred, while 101 and 200 are. Without a defer queue nothing is deferred.
// Callers hand a deferred item to the host instead of changing its document.
bool deferred(KIRef index, const db_obj *object) {
    if (!index->workqueues.queues[kKIQueueDefer]) return false;
    const uint64_t low = index->updates.deferLow.load(), high = index->updates.deferHigh.load();
    return object->docId > low && object->docId <= high;
}

void reimport(KIRef index, uint64_t oid, int one) {
    const KIIndexCallbacks *cb = index->callbacks;
    if (cb && cb->reimport) cb->reimport(cb->context, oid, one, 0);
}

// A missing field, one that is not boolean, or one without data reads as false, so the value byte
// is touched only when it is known to exist.
bool text_flag(KIRef index, db_obj *object) {
    db_field *f = nullptr;
    void *v = nullptr;
    return db_get_field(index->store, object, "_kQVItemTextContentIndexExists", &f, &v) == 0 && f &&
           (f->flags & DB_FIELD_BOOLEAN) && f->data_len && static_cast<uint8_t *>(v)[0];
}

// Gives the object's document its new path, stores the object and tells the live queries:
// false when the content index refused the new path.
bool repath_and_store(KIRef index, db_obj *object, const Path &newPath, const uint64_t *oldPath,
                      size_t oldCount) {
    // The content index goes first because it can refuse. The function then returns before the
    // object is written, and the stored parent stays the old one, in step with the old path.
    // Callers must have set the new parent_oid on the object already. An index without a live
    // content index goes straight to the store.
    if (ContentIndex *live = ki_getLiveIndex(index)) {
        if (ci().ci_repath(live, int(newPath.size()), newPath.data(), int(oldCount), oldPath,
                           object->oid, object->docId, 5,
                           index->has_flag(kKIFlagLegacyTokenizer)) != 0)
            return false;
    }
    // A write error is logged but does not stop the step: the live queries are still told and the
    // result is still true, since the content index already has the new path.
    if (int err = db_update_obj(index->store, object, 3))
        kiLogError(LOG_SDB, "Write error %d updating parent", err);
    // The last value comes from bits 5 and 6 of the object's flags, moved down and raised by 4, so
    // it runs from 4 to 7. Flags of 0x40 give 2 + 4 = 6.
    ki_livequery_update update{false, int32_t(newPath.size()), newPath.data(),
                               text_flag(index, object),
                               int32_t(((object->flags & 0x60) >> 5) + 4)};
    ki_seams().live_queries(index, object, &update);
    return true;
}

// The given parent word when it names one, else the persistent-id store's parent.
uint64_t new_parent_for(KIRef index, const ki_move_ctx *move, uint64_t oid, uint64_t word) {
    // The word counts only if the request carries pairs and says its parents are given. A word of
    // 0 or kNoParent falls through to the persistent-id store, so a caller may pass either to mean
    // "look it up".
    if (move->givenParent && move->pairs && word != 0 && word != kNoParent) return word;
    return index->psid ? ki::psid_store_parent(index->psid, oid) : kNoParent;
}

// Moves one item by comparing its stored parent with the new one. An item without an object,
// without a new parent, with a stored parent of 0 or already in place is left alone. Anything that
// fails on the way to the new chain is queued again through _KIResolveDirectory with the retry
// count of this move, so repeated failures come to an end.
void processOneFile(ki_move_ctx *move, uint64_t oid, uint64_t word) {
    KIRef index = move->index;
    Obj object = read_object(index, oid);
    if (!object) return;
    const uint64_t newParent = new_parent_for(index, move, oid, word);
    kiLogDebug(LOG_STORE, "%lld moved to %lld (file)", (long long)oid, (long long)newParent);
    const uint64_t stored = object->parent_oid;
    if (newParent == kNoParent || stored == 0 || stored == newParent) return;
    if (stored < kRoot && stored != kNoParent) {
        kiLogError(LOG_PATH, "Got parent id %lld for oid %lld", (long long)stored, (long long)oid);
        _KIResolveDirectory(index, oid, move->retry);
        return;
    }
    Path newPath = psid_chain(index, newParent);
    Path oldPath;
    // The old chain is needed for the content index and must be read for the stored parent. If
    // none was stored, it stays empty and the old path is passed on with length 0.
    if (stored != kNoParent) oldPath = reverse_chain(index, stored, false);
    // This changes the copy in memory only. The returns below drop it, so a retry reads the old
    // parent from the store again and still sees a move to do.
    object->parent_oid = newParent;
    if (loops(oid, newPath) || newParent == oid) {
        _KIResolveDirectory(index, oid, move->retry);
        return;
    }
    if (!ensure_chain(index, newPath, nullptr)) {
        _KIResolveDirectory(index, oid, move->retry);
        return;
    }
    // A deferred document is left to the host's reimport; neither the content index nor the object
    // is changed here.
    if (deferred(index, object.get())) {
        reimport(index, oid, 0);
        return;
    }
    (void)repath_and_store(index, object.get(), newPath, oldPath.data(), oldPath.size());
}

// Records a directory move everywhere paths are kept: the overlay of a running merge, every
// content index not being merged, and the live queries.
void record_directory_move(KIRef index, const Path &oldPath, const Path &newPath) {
    std::vector<uint32_t> merging;
    {
        // The overlay takes the move and the list of merging indexes is copied under one hold of
        // the lock, so both belong to the same state of the merge. Content indexes on that list
        // are skipped below because the overlay has the move for them.
        KIMutexLock lock(index->moveLock);
        if (index->overlay &&
            directoryOverlayMoveDirectory(index->overlay, int(oldPath.size()), oldPath.data(),
                                          int(newPath.size()), newPath.data()) != 0)
            kiLogError(LOG_PATH, "overlay refused the move of %lld", (long long)oldPath[0]);
        merging = index->mergingIndexIds;
    }
    ContentIndexList *lists[2] = {index->syncSet, index->liveSet};
    for (int n = 0; n < 2; ++n) {
        ContentIndexList *list = lists[n];
        // The sync and live sets can be the same list; without this test its content indexes would
        // get the move twice.
        if (n == 1 && list == lists[0]) break;  // one list seen twice
        const uint32_t count = ci().list_count(list);
        for (uint32_t i = 0; i < count; ++i) {
            ContentIndex *c = ci().list_at(list, i);
            if (!c || std::find(merging.begin(), merging.end(), ci().ci_id(c)) != merging.end())
                continue;
            // One refusal is logged and the loop goes on, so the remaining content indexes still
            // learn the new path.
            if (int err = ci().ci_move_directory(c, uint32_t(newPath.size()), newPath.data(),
                                                 uint32_t(oldPath.size()), oldPath.data()))
                kiLogError(LOG_PATH, "content index %u refused the move of %lld: %d", ci().ci_id(c),
                           (long long)oldPath[0], err);
        }
    }
    ki_seams().live_query_directory_move(index, int(oldPath.size()), oldPath.data(),
                                         int(newPath.size()), newPath.data());
}

// Moves one directory in a fixed order: read the old chain, find the new one, change the reverse
// store, record the move in the indexes, then update the directory's own object. Failures before
// the recording step queue a retry and leave the indexes untouched.
void moveOneDirectory(ki_move_ctx *move, uint64_t id, uint64_t word, std::set<uint64_t> *fixups) {
    KIRef index = move->index;
    if (id == 0) {
        kiLogDebug(LOG_PATH, "Move for bad oid: %lld", (long long)id);
        return;
    }
    const uint64_t newParent = new_parent_for(index, move, id, word);
    if (newParent == 0 || newParent == kNoParent || newParent == id) {
        kiLogDebug(LOG_PATH, "No parent for %lld", (long long)id);
        return;
    }
    // This has to be read before directoryStoreSetParentForMove below, since afterwards the store
    // would give the new chain and the old path would be lost.
    Path oldPath = reverse_chain(index, id, true);
    kiLogDebug(LOG_STORE, "%lld moved to %lld", (long long)id, (long long)newParent);
    // The reverse store has no ancestors for this id, so there is no old directory path to move.
    // Only the object itself needs a new parent, and that is done separately.
    if (oldPath.size() < 2) {
        int err = 0;
        if (const char *why =
                processOneChildlessDirectory(index, id, newParent, move->retry, fixups, &err))
            kiLogDebug(LOG_PATH, "Childless %lld under %lld left: %s (%d)", (long long)id,
                       (long long)newParent, why, err);
        return;
    }
    // oldPath[0] is the directory itself and oldPath[1] its parent. The final call therefore
    // passes the path from its second element on, matching newPath, which also starts at the
    // parent.
    uint64_t oldParent = oldPath[1];
    if (oldParent == newParent) {
        kiLogInfo(LOG_PATH, "parent %lld unchanged for %lld", (long long)newParent, (long long)id);
        return;
    }
    // The new parent is noted so that the later fix-up pass checks its place as well.
    if (fixups) fixups->insert(newParent);
    Path newPath;
    bool fromStore = false;
    // The root has no ancestors, so its chain is just {2}. Looking it up would give a path of size
    // 1, which the code below takes as unknown.
    if (newParent == kRoot) {
        newPath = {kRoot};
    } else {
        newPath = reverse_chain(index, newParent, true);
        if (newPath.size() < 2) {
            newPath = psid_chain(index, newParent);
            // A chain from the persistent-id store is not yet in the reverse store, so it has to
            // be written there by ensure_chain once the directory has its new parent.
            fromStore = true;
        }
    }
    if (newPath.empty() || loops(id, newPath)) {
        _KIResolveDirectory(index, id, move->retry);
        return;
    }
    if (int err = directoryStoreSetParentForMove(index->dirStore, id, newParent)) {
        kiLogError(LOG_PATH, "re-parenting %lld under %lld failed: %d", (long long)id,
                   (long long)newParent, err);
        _KIResolveDirectory(index, id, move->retry);
        return;
    }
    if (fromStore && !ensure_chain(index, newPath, fixups)) {
        _KIResolveDirectory(index, id, move->retry);
        return;
    }
    record_directory_move(index, oldPath, newPath);

    Obj object = read_object(index, id);
    // A directory without an object is finished here: the reverse store, the content indexes and
    // the live queries already have the move.
    if (!object) return;
    const uint64_t stored = object->parent_oid;
    if (stored != 0 && stored != kNoParent && stored != oldParent) {
        kiLogError(LOG_PATH, "Got parent %lld for %lld. Expected %lld (doc %llu)(%d)",
                   (long long)stored, (long long)id, (long long)oldParent,
                   (unsigned long long)object->docId, 0);
        oldParent = stored;
    }
    object->parent_oid = newParent;
    // Reads the parent back through the reader side before the object is written. If it does not
    // show the new parent yet, the object keeps its old one and the entry is queued again.
    if (directoryStoreGetParent(index->dirStore, id) != newParent) {
        kiLogError(LOG_PATH, "reverse store disagrees on the parent of %lld", (long long)id);
        _KIResolveDirectory(index, id, move->retry);
        return;
    }
    // The document is left to the reimport, but the live queries are told now, as the move is
    // already recorded in the indexes.
    if (deferred(index, object.get())) {
        reimport(index, id, 0);
        ki_livequery_update update{false, int32_t(newPath.size()), newPath.data(),
                                   text_flag(index, object.get()),
                                   int32_t(((object->flags & 0x60) >> 5) + 4)};
        ki_seams().live_queries(index, object.get(), &update);
        return;
    }
    (void)repath_and_store(index, object.get(), newPath, oldPath.data() + 1, oldPath.size() - 1);
}

// Owned by the queued work and deleted in possibleMoves. The vectors are copies, because the
// caller's lists may be gone by the time the queue gets to it.
struct PossibleMovesRequest {
    KIRef index;
    std::vector<uint64_t> files, directories;
    KIJournal *journal;
};

// Calls each(head, id) for every id of a groups list (head word, n, n ids); n = 0 or a group
// that runs past the end ends the list.
template <class Each>
void for_each_group(const std::vector<uint64_t> &list, bool stopAtEmpty, Each &&each) {
    // The list {70, 2, 11, 12, 80, 1, 13} gives the calls (70, 11), (70, 12) and (80, 13). An
    // empty group ends the walk only when stopAtEmpty is set; otherwise its two words are skipped
    // and the next group is read.
    size_t i = 0;
    while (i + 2 <= list.size()) {
        const uint64_t head = list[i], n = list[i + 1];
        if (n == 0 && stopAtEmpty) return;
        // Written as a subtraction because i + 2 + n could wrap for a huge n; the loop condition
        // guarantees that the right side does not go below 0. Groups before the bad one have
        // already been handled.
        if (n > list.size() - i - 2) {
            kiLogError(LOG_PATH, "group of %llu ids runs past the list", (unsigned long long)n);
            return;
        }
        for (uint64_t k = 0; k < n; ++k) each(head, list[i + 2 + k]);
        i += 2 + size_t(n);
    }
}

// Runs one move at once, on the stack, for code that is already on the queue. A parent of 0 or
// kNoParent makes new_parent_for ask the persistent-id store.
void run_one(KIRef index, uint64_t id, uint64_t parent, bool files) {
    ki_move_ctx one;
    one.index = index;
    one.givenParent = one.pairs = true;
    one.words = {id, parent};
    files ? innerMoveFiles(&one) : moveDirectoriesInner(&one);
}

void possibleMoves(void *context, Boolean canceled) {
    auto *r = static_cast<PossibleMovesRequest *>(context);
    if (!canceled) {
        // File groups end at the first empty group, while an empty directory group is just passed
        // over.
        for_each_group(r->files, true,
                       [&](uint64_t head, uint64_t id) { run_one(r->index, id, head, true); });
        for_each_group(r->directories, false,
                       [&](uint64_t head, uint64_t id) { run_one(r->index, id, head, false); });
    }
    // Runs for canceled work too, to balance the note taken in ki_possible_moves_bulk.
    ki_journal_update_done(r->journal);
    delete r;
}

struct HealthRequest {
    KIRef index;
    std::vector<uint64_t> list;
};

void healthCheck(void *context, Boolean canceled) {
    auto *r = static_cast<HealthRequest *>(context);
    KIRef index = r->index;
    if (!canceled) {
        // Here the head word of a group is a kind and not a parent: 0 sends a wrong parent to the
        // file move, 2 skips the parent check, and other values use the directory move.
        for_each_group(r->list, true, [&](uint64_t kind, uint64_t id) {
            Obj object = read_object(index, id);
            bool again = !object;
            if (object) {
                // candidateForReimport takes the address of the pointer and may change it, so
                // ownership leaves the Obj for the call and whatever pointer comes back is taken
                // over again.
                db_obj *raw = object.release();
                again = candidateForReimport(index, &raw);
                object.reset(raw);
                const uint64_t parent =
                    index->psid ? ki::psid_store_parent(index->psid, id) : kNoParent;
                if (kind != 2 && object->parent_oid != parent) {
                    // The object is let go before the move, which reads and stores its own copy;
                    // the pointer must not be used after this.
                    object.reset();
                    run_one(index, id, parent, kind == 0);
                }
            } else {
                char path[kKIPersistentIDStorePathSize] = "";
                if (!index->psid || !ki::psid_store_real_path(index->psid, id, path, nullptr))
                    std::snprintf(path, sizeof path, "(oid %llu)", (unsigned long long)id);
                kiLogInfo(LOG_GENERAL, "Reimporting because the item is missing %s", path);
            }
            // Comes after a possible move, so the host is asked once the parent has been dealt
            // with. An item without an object ends up here in every case.
            if (again) reimport(index, id, 1);
        });
    }
    delete r;
}

std::vector<uint64_t> copy_words(const uint64_t *list, size_t bytes) {
    // The length is in bytes, and a part of a word at the end is dropped: 20 bytes give two ids.
    if (!list) return {};
    return std::vector<uint64_t>(list, list + bytes / 8);
}

bool queue_reported_move(KIRef index, const uint64_t *list, size_t bytes, bool files) {
    if (!ki_valid_index(index)) {
        errno = EINVAL;
        return false;
    }
    kiLogDebug(LOG_STORE, "Do directory move.");
    // Without a reverse store there are no directory paths to keep, so the report counts as
    // handled and the caller sees success.
    if (!index->dirStore) return true;
    if (!index->workqueues.queues[kKIQueueSetAttributes]) {  // read-only: nothing may be written
        errno = EINVAL;
        return false;
    }
    std::vector<uint64_t> ids;
    // The whole list is checked before anything is journalled or queued, so a malformed one has no
    // effect at all. A list without usable ids passes and returns true with nothing queued.
    if (!ki_move_list_ids(list, bytes, &ids)) {
        kiLogError(LOG_STORE, "Malformed move list of %zu bytes refused", bytes);
        errno = EINVAL;
        return false;
    }
    if (!ids.empty()) {
        auto *move = new (std::nothrow) ki_move_ctx;
        if (!move) {
            errno = ENOMEM;
            return false;
        }
        move->index = index;
        move->words = std::move(ids);
        // Journalled and queued in one step, so a sync never deletes the record first.
        KIMutexLock lock(index->journalLock);
        move->journal = ki_journal_note_update(
            journalMoves(index, uint32_t(move->words.size()), move->words.data(), files));
        enqueue_move(index, move, files);
    }
    kiLogDebug(LOG_STORE, "Leave.");
    return true;
}

}  // namespace

// Collects the head word of each group and skips the n words that follow. The 48 bytes of {50, 2,
// 7, 8, 60, 0} give the ids 50 and 60. Heads of 0 are left out. When it returns false, ids may
// already hold heads from earlier groups, so the caller must not use them.
bool ki_move_list_ids(const uint64_t *list, size_t bytes, std::vector<uint64_t> *ids) {
    if (bytes % 8 != 0 || (bytes && !list)) return false;
    const size_t words = bytes / 8;
    size_t i = 0;
    while (i < words) {
        if (words - i < 2) return false;
        const uint64_t n = list[i + 1];
        // i + 2 is at most words here, so the subtraction can't go below 0, and a huge n is
        // refused instead of wrapping i.
        if (n > words - i - 2) return false;
        if (list[i]) ids->push_back(list[i]);
        i += 2 + size_t(n);
    }
    return true;
}

void innerMoveFiles(ki_move_ctx *move) {
    // With pairs, the words {11, 70, 12, 80} move 11 under 70 and 12 under 80. An odd word at the
    // end is ignored.
    const size_t step = move->pairs ? 2 : 1;
    for (size_t i = 0; i + step <= move->words.size(); i += step)
        processOneFile(move, move->words[i], move->pairs ? move->words[i + 1] : 0);
}

void moveDirectoriesInner(ki_move_ctx *move) {
    KIRef index = move->index;
    if (!index->dirStore) return;
    // An empty list together with collectFixups is the signal for the pass; ki_possible_moves with
    // a count of 0 produces it.
    if (move->collectFixups && move->words.empty()) {
        // The fix-up pass: each id once per pass, again while new ones are collected.
        std::set<uint64_t> visited;
        while (index->fixups) {
            std::set<uint64_t> *detached = index->fixups;
            // The set is detached before the walk because the nested calls insert new parents into
            // index->fixups. They then fill a fresh set, and the one being walked does not change.
            index->fixups = nullptr;
            bool fresh = false;
            for (uint64_t id : *detached) {
                if (!visited.insert(id).second) continue;
                fresh = true;
                ki_move_ctx one;
                one.index = index;
                one.collectFixups = true;
                one.words = {id};
                moveDirectoriesInner(&one);
            }
            delete detached;
            // A round that held only ids seen before ends the pass. Without this, two ids that
            // keep naming each other would hold the queue forever.
            if (!fresh) break;
        }
        return;
    }
    std::set<uint64_t> *fixups = nullptr;
    if (move->collectFixups) {
        // The set stays on the index after this call and gathers ids over several requests until a
        // pass takes it. If it can't be allocated, fixups is null and the moves run without
        // collecting.
        if (!index->fixups) index->fixups = new (std::nothrow) std::set<uint64_t>;
        fixups = index->fixups;
    }
    const size_t step = move->pairs ? 2 : 1;
    for (size_t i = 0; i + step <= move->words.size(); i += step)
        moveOneDirectory(move, move->words[i], move->pairs ? move->words[i + 1] : 0, fixups);
}

// Updates just the object of a directory that the reverse store has no chain for. Returns null on
// success, otherwise a short reason for the log; "requeue" means that a retry was queued, while
// "failed" covers several endings, some with a retry and some without.
const char *processOneChildlessDirectory(KIRef index, uint64_t id, uint64_t newParent,
                                         int32_t retry, std::set<uint64_t> *fixups, int *error) {
    if (error) *error = 0;
    Obj object = read_object(index, id);
    if (!object) return "db_get_obj_callback!=0";
    if (fixups && newParent != 0 && newParent != kNoParent) fixups->insert(newParent);
    const uint64_t stored = object->parent_oid;
    if (stored == 0) return "dbo->parent_oid==0";
    if (stored == newParent) return "dbo->parent_oid == parent";
    if (newParent == kNoParent) return "parent===1";
    if (stored < kRoot && stored != kNoParent) {
        kiLogError(LOG_PATH, "Got parent id %lld for oid %lld", (long long)stored, (long long)id);
        _KIResolveDirectory(index, id, retry);
        return "requeue";
    }
    Path newPath = psid_chain(index, newParent);
    // Without a chain from the persistent-id store there is nothing to write, and no retry is
    // queued. This is the one place where error gets a value other than 0.
    if (newPath.empty()) {
        if (error) *error = errno ? errno : 22;
        return "failed";
    }
    if (loops(id, newPath)) {
        _KIResolveDirectory(index, id, retry);
        return "requeue";
    }
    Path oldPath;
    if (stored != kNoParent) oldPath = reverse_chain(index, stored, true);
    object->parent_oid = newParent;
    if (!ensure_chain(index, newPath, fixups)) {
        _KIResolveDirectory(index, id, retry);
        return "failed";
    }
    // Checked after ensure_chain because newPath now holds what the store returned. An id of 0 or
    // 1 in it would end up in the content index, so the entry is queued again instead.
    for (uint64_t element : newPath) {
        if (element < kRoot) {
            kiLogError(LOG_PATH, "chain of %lld holds %lld", (long long)id, (long long)element);
            _KIResolveDirectory(index, id, retry);
            return "failed";
        }
    }
    if (deferred(index, object.get())) {
        reimport(index, id, 0);
        return "failed";
    }
    if (!repath_and_store(index, object.get(), newPath, oldPath.data(), oldPath.size()))
        return "failed";
    return nullptr;
}

// Queues the entry again as a directory move with no parent given, so the parent is looked up
// afresh when it runs. The caller passes the count of the failed move and the new request carries
// one more; once it reaches kKIMoveMaxRetries the entry is logged and dropped, which keeps a
// lasting fault from circling in the queue.
void _KIResolveDirectory(KIRef index, uint64_t oid, int32_t retry) {
    if (!index->dirStore) return;
    if (retry >= kKIMoveMaxRetries) {
        kiLogError(LOG_PATH, "move dropped %llx retry count exceeded", (unsigned long long)oid);
        return;
    }
    auto *move = new (std::nothrow) ki_move_ctx;
    if (!move) return;
    move->index = index;
    move->retry = retry + 1;
    move->words = {oid};
    enqueue_move(index, move, false);
}

void moveFiles(void *context, unsigned char canceled) {
    auto *move = static_cast<ki_move_ctx *>(context);
    // Cancelling skips the moves but not the clean-up below, since the request belongs to this
    // function in both cases.
    if (!canceled) innerMoveFiles(move);
    free_move(move);
}

void moveDirectories(void *context, unsigned char canceled) {
    auto *move = static_cast<ki_move_ctx *>(context);
    if (!canceled) moveDirectoriesInner(move);
    free_move(move);
}

bool ki_move_files(KIRef index, const uint64_t *list, size_t bytes) {
    return queue_reported_move(index, list, bytes, true);
}

bool ki_move_directories(KIRef index, const uint64_t *list, size_t bytes) {
    return queue_reported_move(index, list, bytes, false);
}

// The ids come without parents, which are looked up when the work runs. A count of 0 is valid,
// even with a null list, and starts the fix-up pass over the parents collected so far.
void ki_possible_moves(KIRef index, const oid_t *oids, TSIndex count) {
    if (!ki_valid_index(index) || !index->dirStore || count < 0 || (count && !oids)) return;
    auto *move = new (std::nothrow) ki_move_ctx;
    if (!move) return;
    move->index = index;
    move->collectFixups = true;
    move->words.assign(oids, oids + count);
    enqueue_move(index, move, false);
}

void ki_possible_moves_bulk(KIRef index, const uint64_t *files, size_t filesBytes,
                            const uint64_t *directories, size_t directoriesBytes,
                            KIJournal *journal) {
    if (!ki_valid_index(index) || !index->dirStore) return;
    ki_workqueue *q = index->workqueues.queues[kKIQueueSetAttributes];
    if (!q) return;
    auto *r = new (std::nothrow) PossibleMovesRequest;
    if (!r) return;
    r->index = index;
    r->files = copy_words(files, filesBytes);
    r->directories = copy_words(directories, directoriesBytes);
    // Taken only after the checks that can return early, so each note has a queued request that
    // gives it back.
    r->journal = ki_journal_note_update(journal);
    ki_enqueue_work(q, possibleMoves, r);
}

// Gives the caller no result: a missing queue or a failed allocation just means that no check is
// run.
void ki_health_check_files(KIRef index, const uint64_t *list, size_t bytes) {
    if (!ki_valid_index(index) || !index->dirStore || !list) return;
    ki_workqueue *q = index->workqueues.queues[kKIQueueSetAttributes];
    if (!q) return;
    auto *r = new (std::nothrow) HealthRequest;
    if (!r) return;
    r->index = index;
    r->list = copy_words(list, bytes);
    ki_enqueue_work(q, healthCheck, r);
}
