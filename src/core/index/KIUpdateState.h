// What the item-update path keeps in the index object: the in-flight bag of importer updates and
// the dictionaries that queued up behind them, and the counters and marks of the write path. Lock
// order: an index's inFlightLock is a leaf.
#pragma once

#include <host/Tessel.h>

#include <atomic>
#include <cstdint>
#include <unordered_map>

#include "base/KIMutex.h"

struct ki_update_state {
    KIMutex inFlightLock;
    // Object id to the number of queued importer updates for it.
    std::unordered_map<uint64_t, uint32_t> inFlight GUARDED_BY(inFlightLock);
    // Object id to an array of attribute dictionaries that arrived while an importer update was
    // in flight (retained arrays).
    std::unordered_map<uint64_t, TSMutableArrayRef> pending GUARDED_BY(inFlightLock);

    std::atomic<int32_t> highestDiscardedTransaction{0};
    // Document ids of a running merge: updates of documents in (low, high] wait on the defer
    // queue. Both 0: no merge.
    std::atomic<uint64_t> deferLow{0}, deferHigh{0};
    std::atomic<int64_t> highestApproxModTime{0};
    std::atomic<bool> lastRecoveryProcessed{false};
    std::atomic<bool> consistencyCheckRan{false};
    std::atomic<bool> importerFoundBackupPath{false};
    std::atomic<uint32_t> writeFailureLogs{0};

    ki_update_state() = default;
    ki_update_state(const ki_update_state &) = delete;
    ki_update_state &operator=(const ki_update_state &) = delete;
    ~ki_update_state() {
        KIMutexLock lock(inFlightLock);
        for (auto &entry : pending)
            if (entry.second) TSRelease(entry.second);
    }
};
