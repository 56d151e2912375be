// The recording content index and seams, and the bulk index fixture.
#include "core/index/BulkTestUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <host/QVPlistBytes.h>

#include "core/index/KICISelect.h"
#include "store/DBCommon.h"
#include "store/datastore/DBInterface.h"

namespace bulktest {

namespace {

// The spindle roots the indexes of these tests leave behind go with the test program.
struct RootsEnvironment : ::testing::Environment {
    // An environment's TearDown runs once after the last test, so the schedulers are shared by the
    // tests of the program and not rebuilt between them.
    void TearDown() override { ki_remove_all_global_schedulers(); }
};
// The variable exists for its initializer, which registers the environment before main runs the
// tests. The framework takes ownership of the object, so it must not be deleted here.
const auto *const kRoots = ::testing::AddGlobalTestEnvironment(new RootsEnvironment);

RecordingCI gCI[2];
// Decides how many fakes the lookups see. With false the second one is still reset but stays out
// of the list.
bool gTwo = false;
SeamLog gSeams;
// This table and gSeamTable are installed by address, so they live as long as the program.
ki_content_index_ops gOps;
ki_update_seams gSeamTable;

// The code under test passes ContentIndex pointers around as handles. Here they are really
// RecordingCI objects, and rec undoes the cast made by handle; a pointer from elsewhere must not
// be passed in.
RecordingCI *rec(const ContentIndex *c) {
    return reinterpret_cast<RecordingCI *>(const_cast<ContentIndex *>(c));
}
ContentIndex *handle(RecordingCI *r) { return reinterpret_cast<ContentIndex *>(r); }

ContentIndex *live_of(ContentIndexList *) { return handle(&gCI[0]); }
ContentIndex *sync_of(ContentIndexList *, int32_t) { return handle(&gCI[0]); }
// Each fake is locked just while it is searched, so no two locks are held together. A document in
// neither gives null.
ContentIndex *holder(ContentIndexList *, ContentIndexList *, uint64_t doc) {
    for (int i = 0; i < (gTwo ? 2 : 1); ++i) {
        std::lock_guard<std::mutex> l(gCI[i].m);
        if (gCI[i].oidOfDoc.count(doc)) return handle(&gCI[i]);
    }
    return nullptr;
}
uint64_t doc_for_oid(ContentIndexList *, ContentIndexList *, uint64_t oid) {
    for (int i = 0; i < (gTwo ? 2 : 1); ++i) {
        std::lock_guard<std::mutex> l(gCI[i].m);
        auto it = gCI[i].docOfOid.find(oid);
        if (it != gCI[i].docOfOid.end()) return it->second;
    }
    // Zero stands for no document. It cannot clash with a real id because the fakes number from
    // 100 and 5000.
    return 0;
}
uint32_t count_of(const ContentIndexList *) { return gTwo ? 2 : 1; }
ContentIndex *at(const ContentIndexList *, uint32_t i) {
    return i < (gTwo ? 2u : 1u) ? handle(&gCI[i]) : nullptr;
}
uint32_t id_of(const ContentIndex *c) { return rec(c)->id; }
bool yes(const ContentIndex *) { return true; }
bool no(const ContentIndex *) { return false; }
uint32_t zero(const ContentIndex *) { return 0; }
uint64_t base_doc(const ContentIndex *) { return 0; }
uint64_t max_doc(const ContentIndex *) { return uint64_t(1) << 40; }
uint64_t docid_for_oid(ContentIndex *c, uint64_t oid) {
    RecordingCI *r = rec(c);
    std::lock_guard<std::mutex> l(r->m);
    auto it = r->docOfOid.find(oid);
    return it == r->docOfOid.end() ? 0 : it->second;
}
uint64_t no_limit(ContentIndex *) { return 0; }
// Every call is recorded, but a document is created only when there is decoded content and no id
// yet. With an existing id, or without content, newDoc stays 0 and the maps do not change. The
// first add in the first fake gives document 100, the next 101.
int update(ContentIndex *c, int, const uint64_t *, uint64_t oid, uint8_t, TSDictionaryRef,
           TSDictionaryRef decoded, TSDictionaryRef, uint64_t docId, uint64_t *newDoc, uint32_t,
           bool) {
    RecordingCI *r = rec(c);
    std::lock_guard<std::mutex> l(r->m);
    *newDoc = 0;
    r->updated.push_back(oid);
    if (decoded && docId == 0) {
        *newDoc = r->nextDoc++;
        r->oidOfDoc[*newDoc] = oid;
        r->docOfOid[oid] = *newDoc;
    }
    return 0;
}
bool remove_doc(ContentIndex *c, uint64_t doc, uint64_t oid) {
    RecordingCI *r = rec(c);
    std::lock_guard<std::mutex> l(r->m);
    r->deleted.push_back(doc);
    r->oidOfDoc.erase(doc);
    // The object's entry goes only if it still points at this document. If an object was added
    // again as 101, deleting its old document 100 must leave the newer entry in place.
    if (r->docOfOid[oid] == doc) r->docOfOid.erase(oid);
    return true;
}
uint64_t oid_of_doc(ContentIndex *c, uint64_t doc) {
    RecordingCI *r = rec(c);
    std::lock_guard<std::mutex> l(r->m);
    auto it = r->oidOfDoc.find(doc);
    return it == r->oidOfDoc.end() ? 0 : it->second;
}
int move_dir(ContentIndex *c, uint32_t, const uint64_t *, uint32_t oldCount,
             const uint64_t *oldPath) {
    RecordingCI *r = rec(c);
    std::lock_guard<std::mutex> l(r->m);
    // Keeps the old path, whereas repath keeps the new one; a test that compares the two has to
    // allow for this.
    r->moves.emplace_back(oldPath, oldPath + oldCount);
    return 0;
}
int repath(ContentIndex *c, int newCount, const uint64_t *newPath, int, const uint64_t *, uint64_t,
           uint64_t, uint32_t, bool) {
    RecordingCI *r = rec(c);
    std::lock_guard<std::mutex> l(r->m);
    r->repaths.emplace_back(newPath, newPath + newCount);
    return 0;
}
bool never_flush(ContentIndex *, bool, uint32_t) { return false; }
void stamp(ContentIndex *, int64_t, bool, bool) {}
void revert(ContentIndex *, uint32_t) {}

void no_cache(KIRef, uint64_t, TSTypeRef) {}
void live_deletion(KIRef, uint64_t oid) {
    std::lock_guard<std::mutex> l(gSeams.m);
    gSeams.liveDeletions.push_back(oid);
}
void live_update(KIRef, db_obj *o, const ki_livequery_update *) {
    std::lock_guard<std::mutex> l(gSeams.m);
    // The id is copied because the object may be gone by the time a test reads the log.
    gSeams.liveUpdates.push_back(o->oid);
}
void cleanup(KIRef) {
    std::lock_guard<std::mutex> l(gSeams.m);
    gSeams.cacheCleanups++;
}
void dir_move(KIRef, int, const uint64_t *, int, const uint64_t *) {
    std::lock_guard<std::mutex> l(gSeams.m);
    gSeams.directoryMoves++;
}
bool no_flush(KIRef, void *) { return false; }

}  // namespace

RecordingCI &ci_at(int i) { return gCI[i]; }
SeamLog &seam_log() { return gSeams; }

// Starts a test from a known state. The fakes and the log are cleared first and the tables
// installed last, so no call can reach a recorder that still holds results of an earlier test.
void install_recorders(bool two) {
    gTwo = two;
    for (int i = 0; i < 2; ++i) {
        gCI[i].reset();
        gCI[i].id = uint32_t(i + 1);
        // The ranges are far apart so that a document id shows which fake gave it out: 100 and up
        // for the first, 5000 and up for the second.
        gCI[i].nextDoc = i == 0 ? 100 : 5000;
    }
    {
        std::lock_guard<std::mutex> l(gSeams.m);
        gSeams.liveDeletions.clear(), gSeams.liveUpdates.clear();
        gSeams.cacheCleanups = gSeams.directoryMoves = 0;
    }
    gOps = ki_no_content_index_ops();  // the fakes stand for every content index
    gOps.live_index = live_of;
    gOps.sync_index = sync_of;
    gOps.index_for_docid = holder;
    gOps.doc_id_for_oid = doc_for_oid;
    gOps.list_count = count_of;
    gOps.list_at = at;
    gOps.ci_id = id_of;
    gOps.ci_writable = yes;
    gOps.ci_valid = yes;
    gOps.ci_transaction_id = zero;
    gOps.ci_emergency = no;
    // A flush's split check: the fakes are small and never split.
    gOps.ci_split_state = [](const ContentIndex *) { return uint8_t(0); };
    gOps.ci_calculate_size = [](ContentIndex *, bool) { return uint64_t(0); };
    gOps.ci_delete_count = [](const ContentIndex *) { return uint64_t(0); };
    gOps.ci_max_docid = max_doc;
    gOps.ci_base_docid = base_doc;
    gOps.ci_docid_for_oid = docid_for_oid;
    gOps.doc_id_limit = no_limit;
    gOps.update_content = update;
    gOps.ci_delete = remove_doc;
    gOps.ci_oid_for_docid = oid_of_doc;
    gOps.ci_move_directory = move_dir;
    gOps.ci_repath = repath;
    gOps.ci_should_flush = never_flush;
    gOps.update_timestamp = stamp;
    gOps.revert_add_for_source = revert;
    ki_set_content_index_ops(&gOps);
    // The seams start from the defaults and six are replaced, so those not named here keep their
    // usual behaviour.
    gSeamTable = ki_default_update_seams();
    gSeamTable.text_cache_write = no_cache;
    gSeamTable.live_query_deletion = live_deletion;
    gSeamTable.live_queries = live_update;
    gSeamTable.cache_cleanup = cleanup;
    gSeamTable.live_query_directory_move = dir_move;
    gSeamTable.schedule_flush = no_flush;
    ki_set_update_seams(&gSeamTable);
}

// Takes out both tables but leaves the recorded calls, which can still be read until the next
// install_recorders.
void remove_recorders() {
    ki_set_content_index_ops(nullptr);
    ki_set_update_seams(nullptr);
}

// The callbacks must be in place before create, which may already use them. Their context is this
// object, so it must not be moved or copied while the index is open. Without resumeNow the
// scheduler is left as created, and a test can queue work before calling resume.
BulkIndex::BulkIndex(bool resumeNow) {
    host.callbacks.context = this;
    host.callbacks.release = [](const KIIndexCallbacks *) {};
    host.callbacks.reimport = [](void *c, oid_t oid, int, int) {
        auto *self = static_cast<BulkIndex *>(c);
        // The callback may come from a worker thread, so the list is guarded; a test that reads it
        // while work is running needs the same lock.
        std::lock_guard<std::mutex> l(self->reimportLock);
        self->reimported.push_back(oid);
        self->reimports++;
    };
    host.callbacks.dropHold = [](void *c, uint32_t, const char *, int, const char *) {
        static_cast<BulkIndex *>(c)->holdsDropped++;
    };
    host.callbacks.trace = [](void *c, uint32_t, uint64_t, uint64_t, uint64_t, uint64_t) {
        static_cast<BulkIndex *>(c)->traces++;
    };
    EXPECT_EQ(host.create(dir.path(), &index), 1) << _KIGetErrorString();
    if (index && resumeNow) resume();
}

BulkIndex::~BulkIndex() { close(); }

void BulkIndex::resume() {
    ki_scheduler_resume(index->workqueues.schedulers[1], __FILE__, __LINE__);
}

// Can be called more than once: index is set to null, so the destructor does nothing after a test
// has closed the index itself.
void BulkIndex::close() {
    if (index) {
        EXPECT_EQ(KICloseIndex(index), 0);
    }
    index = nullptr;
}

// Queues a marker unit and waits for it to run. The promise is on this stack frame, so the
// function must not return before the unit has used it. If the scheduler was not resumed, the wait
// does not end.
void BulkIndex::drain(int slot) {
    std::promise<void> done;
    ki_enqueue_work(
        index->workqueues.queues[slot],
        [](void *p, Boolean) { static_cast<std::promise<void> *>(p)->set_value(); }, &done);
    done.get_future().wait();
}

void BulkIndex::drain_all() {
    // Units may queue more units (batches, retries): drain until a round finds nothing new.
    for (int round = 0; round < 2000; ++round) {
        // Both queues are drained before either count is read, as a unit in one may add work to
        // the other. After 2000 rounds the function returns even if work is left, and it reports
        // nothing.
        drain(kKIQueueHold);
        drain(kKIQueueSetAttributes);
        if (ki_workqueue_pending(index->workqueues.queues[kKIQueueSetAttributes]) == 0 &&
            ki_workqueue_pending(index->workqueues.queues[kKIQueueHold]) == 0)
            return;
    }
}

// An empty result means either no object or no title; pass found to tell them apart. The stored
// terminator is removed, so the text compares directly with a plain string.
std::string BulkIndex::title(uint64_t oid, bool *found) {
    db_obj *o = nullptr;
    if (db_get_obj(index->store, oid, &o) != 0 || !o) {
        if (found) *found = false;
        return "";
    }
    if (found) *found = true;
    updatetest::Field f = updatetest::field(index->store, o, "kQVItemTitle");
    std::free(o);
    std::string s = f.bytes;
    if (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
}

bool BulkIndex::has_object(uint64_t oid) {
    bool found = false;
    (void)title(oid, &found);
    return found;
}

// A null t stores an object without a title. The length passed includes the terminator, which
// title() takes off again. The asserts return from this function alone, so the calling test goes
// on after a failure.
void BulkIndex::store_object(uint64_t oid, const char *t, uint64_t parent, uint64_t docId) {
    db_obj *o = db_create_obj(index->store, 256);
    ASSERT_NE(o, nullptr);
    o->oid = oid;
    o->parent_oid = parent;
    o->docId = docId;
    if (t) {
        ASSERT_EQ(db_add_field(index->store, &o, 0, "kQVItemTitle", 0, 0, DBF_STRING, t,
                               std::strlen(t) + 1),
                  0);
    }
    ASSERT_EQ(db_store_obj(index->store, o, 0), 0);
    db_release_obj(o);
}

uint64_t BulkIndex::item(const std::string &relative, bool directory) {
    const std::string path = host.volumeDir.path(relative);
    if (directory) {
        if (mkdir(path.c_str(), 0755) != 0) return 0;
    } else if (!host.volumeDir.write(relative, std::string_view("x"), 0644)) {
        return 0;
    }
    // The id is looked up by path, so the file or directory has to exist first. Zero means
    // failure, which includes a directory that is already there.
    return KIPersistentIDStoreGetOIDForCPath(host.psid, path.c_str(), 0, nullptr, 0);
}

bool bulk_titles(KIRef index, const std::vector<uint64_t> &ids,
                 const std::vector<std::string> &titles, uint32_t options, KIUserCtxRef user,
                 KIBulkSetCompletion done, void *context, const void *tag, bool rootParents) {
    // Slot 0 is a filler in all three arrays, and the count includes it. For ids 7 and 9 the call
    // receives the oids 0, 7, 9, a null dictionary first, and a count of 3. titles needs at least
    // as many entries as ids.
    std::vector<oid_t> oids{0}, parents{0};
    // Holds the dictionaries, since dicts has bare pointers to them; keep has to last until the
    // bulk call returns.
    std::vector<Value> keep;
    std::vector<TSDictionaryRef> dicts{nullptr};
    for (size_t i = 0; i < ids.size(); ++i) {
        oids.push_back(ids[i]);
        parents.push_back(2);
        keep.push_back(updatetest::dict({{"kQVItemTitle", updatetest::str(titles[i].c_str())}}));
        dicts.push_back(keep.back().as<TSDictionaryRef>());
    }
    return KIBulkSetAttributes(index, oids.data(), rootParents ? parents.data() : nullptr,
                               TSIndex(oids.size()), dicts.data(), nullptr, user, options, 5, done,
                               context, tag, 0);
}

KIResultBatch *next_batch(KIResultQueueRef queue, double seconds) {
    return KIResultQueueDequeue(queue, seconds);
}

Value batch_value(const KIResultBatch *batch) {
    auto plist = reinterpret_cast<QVPlistBytesRef>(batch->primary);
    return Value(QVPlistBytesCopyPlistAtIndex(plist, 0));
}

std::map<std::string, kitest::Bytes> journals(const kitest::ScratchDir &dir) {
    std::map<std::string, kitest::Bytes> out;
    // Searching backwards from position 0 can match at the start only, which makes this a prefix
    // test.
    for (auto &[name, bytes] : indextest::snapshot(dir))
        if (name.rfind("journalAttr.", 0) == 0) out[name] = bytes;
    return out;
}

}  // namespace bulktest
