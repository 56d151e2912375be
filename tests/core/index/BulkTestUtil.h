// Helpers of the bulk-update, journal, deletion, move and fetch tests: a created index whose Set
// Attributes queue runs, a recording content index in place of the live one, recording seams,
// bulk calls from plain lists, and reading stored titles back.
#pragma once

#include <gtest/gtest.h>

#include <host/QVPlistBytes.h>
#include <kestrum/KIResultQueue.h>
#include <kestrum/KestrumIndex.h>

#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/index/IndexTestUtil.h"
#include "core/index/KIContentIndexHooks.h"
#include "core/index/KIUpdateSeams.h"
#include "core/index/KestrumIndex.h"
#include "core/index/UpdateTestUtil.h"
#include "core/sched/KIScheduler.h"

namespace bulktest {

using updatetest::Value;

// A content index standing in for every one of the index: it records updates (in order),
// deletions and directory moves. id: what ci_id answers.
struct RecordingCI {
    std::mutex m;
    uint32_t id = 1;
    std::vector<uint64_t> updated;               // object ids, in the order the updates reached it
    std::vector<uint64_t> deleted;               // document ids
    std::vector<std::vector<uint64_t>> moves;    // old paths of directory moves
    std::vector<std::vector<uint64_t>> repaths;  // new paths of re-pathed documents
    std::map<uint64_t, uint64_t> oidOfDoc;
    std::map<uint64_t, uint64_t> docOfOid;
    uint64_t nextDoc = 100;
    void reset() {
        std::lock_guard<std::mutex> l(m);
        updated.clear(), deleted.clear(), moves.clear(), repaths.clear();
        oidOfDoc.clear(), docOfOid.clear();
        nextDoc = 100;
    }
};
// Two recorders: [0] is the live index; both are listed in the live set.
RecordingCI &ci_at(int i);
// Installs the recording table (one or both listed) and recording seams; restores the defaults.
void install_recorders(bool twoIndexes = false);
void remove_recorders();

struct SeamLog {
    std::mutex m;
    std::vector<uint64_t> liveDeletions;
    std::vector<uint64_t> liveUpdates;
    int cacheCleanups = 0;
    int directoryMoves = 0;
};
SeamLog &seam_log();

// A created index whose Set Attributes scheduler runs (resume false: it stays suspended).
struct BulkIndex {
    indextest::Host host;
    kitest::ScratchDir dir{"kibulk"};
    KIRef index = nullptr;
    std::atomic<int> reimports{0}, holdsDropped{0}, traces{0};
    std::vector<uint64_t> reimported;
    std::mutex reimportLock;

    explicit BulkIndex(bool resume = true);
    ~BulkIndex();
    void resume();
    void close();
    // Returns once every unit queued on slot before it has run.
    void drain(int slot = kKIQueueSetAttributes);
    void drain_all();
    // The stored "kQVItemTitle" of oid ("" with found false when there is no object).
    std::string title(uint64_t oid, bool *found = nullptr);
    bool has_object(uint64_t oid);
    // A stored object with a title and parent (through the store directly).
    void store_object(uint64_t oid, const char *title, uint64_t parent = 2, uint64_t docId = 0);
    // A file (or directory) made under the volume directory, and its id in the persistent-id
    // store (0 when the store cannot name it).
    uint64_t item(const std::string &relative, bool directory = false);
};

// KIBulkSetAttributes over plain lists (the placeholder is added): each entry sets its title;
// with rootParents each entry names the volume root as its parent, else none is given.
bool bulk_titles(KIRef index, const std::vector<uint64_t> &ids,
                 const std::vector<std::string> &titles, uint32_t options,
                 KIUserCtxRef user = nullptr, KIBulkSetCompletion done = nullptr,
                 void *context = nullptr, const void *tag = nullptr, bool rootParents = true);

// Waits for one batch of the queue (NULL after the time-out).
KIResultBatch *next_batch(KIResultQueueRef queue, double seconds = 20);
// The value of an attribute batch (retained).
Value batch_value(const KIResultBatch *batch);

// Names of the "journalAttr.%d" files of a directory, with their bytes.
std::map<std::string, kitest::Bytes> journals(const kitest::ScratchDir &dir);

}  // namespace bulktest
