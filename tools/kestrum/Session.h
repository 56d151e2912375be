// One index opened by the host: the index directory, the persistent-id store kept in it
// ("psid.db", table-backed, rooted at the indexed tree), the callback table and the commits it
// reports. The tree's root is also kept as the index property "kestrum.treeRoot" (a root that is
// not valid UTF-8 is not).
#pragma once

#include <kestrum/KIPersistentIDStore.h>
#include <kestrum/KIUserCtx.h>
#include <kestrum/KestrumIndex.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace kestrum {

class Session {
public:
    // The host reads the files itself: its updates are an importer's, seen by the user (kind 2 is
    // what the index makes of that), so the index counts each document it takes in. Importer
    // updates run on their own queue: anything that must come after them is queued the same way.
    static constexpr uint32_t kUpdateOptions = 0x0001 | 0x0004;
    static constexpr int32_t kUpdateKind = 2;

    Session();
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Creates or opens the index in indexDir (made when missing) for the tree at root; root
    // empty: the one recorded in the index. false with the reason in error.
    bool open(const std::string &indexDir, const std::string &root, bool create,
              std::string *error);
    // Syncs (when asked), shuts down, closes the index and the persistent-id store.
    void close();

    KIRef index() const { return index_; }
    KIPersistentIDStoreRef psid() const { return psid_; }
    const std::string &root() const { return root_; }
    const std::string &indexDir() const { return indexDir_; }
    int indexFd() const { return indexFd_; }
    dev_t rootDev() const { return rootDev_; }
    const uint64_t *documentCounts() const { return counts_; }
    bool created() const { return created_; }

    // Items whose update has been applied (bulk completions); read by the commit callback.
    std::atomic<uint64_t> applied{0};
    // Called on the index's thread for every committed sync with the number of the commit and
    // the items applied before it.
    std::function<void(uint64_t commit, uint64_t items)> onCommit;

    // A full sync on this thread; with drain, every update queued before it is applied first.
    // Prints (through onCommit) the commit and the items applied before it; false when it did not
    // commit.
    bool commit(bool drain);

    // The documents the syncs since the last call committed (nine counts, in the open's order),
    // taken.
    void take_committed(uint64_t out[9]);

    // A user context of the invoking user (credential: uid and groups); the caller releases it.
    // With keepPermissions it holds the answers of its permission checks, so that later queries
    // under it check only items not seen before.
    static KIUserCtxRef user_context(bool keepPermissions = false);

private:
    static void synced(void *context, int zero, KIIndexCounts counts);
    static void will_sync(void *context, KIIndexCounts counts);
    static void release(const KIIndexCallbacks *table);

    std::string indexDir_, root_;
    int indexFd_ = -1, rootFd_ = -1;
    dev_t rootDev_ = 0;
    KIVolumeParams volume_{}, indexVolume_{};
    KIIndexCallbacks callbacks_{};
    KIPersistentIDStoreRef psid_ = nullptr;
    KIRef index_ = nullptr;
    uint64_t counts_[9] = {};
    bool created_ = false;
    int32_t cancel_ = 0;  // the open's cancel flag: never set

    void report(uint64_t items);

    std::mutex lock_;
    uint64_t commits_ = 0;        // guarded by lock_
    uint64_t committed_[9] = {};  // guarded by lock_
    // While a forced sync runs: the items applied before it began (what it surely commits);
    // UINT64_MAX otherwise.
    std::atomic<uint64_t> forcedItems_{UINT64_MAX};
};

}  // namespace kestrum
