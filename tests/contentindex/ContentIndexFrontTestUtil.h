// A store of content indexes for the front-end tests: the meta info in a scratch directory, its
// two lists, documents added to an index, and callbacks that record the order they are called in.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ContentIndexTestUtil.h"
#include "CrashHarness.h"
#include "base/KILog.h"
#include "contentindex/ContentIndexFront.h"

namespace citest {

constexpr int kTrustAndRecover = kCIBulkOpenTrustHeads | kCIBulkOpenRecover;

struct Store {
    kitest::ScratchDir own{"ci-front"};
    const kitest::ScratchDir *at;
    CIMetaInfo info;
    CIBulkList sync, live;

    explicit Store(const kitest::ScratchDir *dir = nullptr) : at(dir ? dir : &own) {
        CIMetaInfoInit(&info);
    }
    ~Store() { close(); }
    int fd() const { return at->fd(); }

    // A new "indexState" and the first pair of indexes.
    void create() {
        ASSERT_EQ(CIMetaInfoCreate(fd(), &info, kCICompatibilityCurrent, false), 0);
        uint64_t stamp = 0, last = 0;
        ASSERT_EQ(
            _CIOpenBulk(&info, nullptr, &sync, &live, kCIBulkOpenCreate, nullptr, &stamp, &last),
            kCIOpenBulkCreated);
    }
    // Reads "indexState" again and opens the lists.
    int open(int flags, uint64_t *lastValid = nullptr, const KICancelFlag *cancel = nullptr) {
        drop();
        CIMetaInfoClose(&info);
        CIMetaInfoInit(&info);
        EXPECT_EQ(CIMetaInfoOpenAndLock(fd(), false, &info), 0);
        EXPECT_EQ(CIMetaInfoRead(&info, kCICompatibilityCurrent), 0);
        uint64_t stamp = 0, last = 0;
        const int r = _CIOpenBulk(&info, nullptr, &sync, &live, flags, cancel, &stamp, &last);
        if (lastValid) *lastValid = last;
        return r;
    }
    // A further live index after the last one, based at its highest document id.
    ContentIndexPtr add_live() {
        const ContentIndex *prev = live.indexes[live.count - 1];
        const std::string prefix = "live." + std::to_string(live.count) + ".";
        ContentIndexPtr ci = _CICreateNew(fd(), prefix.c_str(), prev->base + prev->payloadCount,
                                          prev->transactionId + 1, 0, true, kCIIndexVersion);
        EXPECT_NE(ci, nullptr);
        EXPECT_TRUE(CIBulkListAppend(&live, ci));
        return ci;
    }
    int sync_all(uint32_t mode = kCISyncFull, CISyncCallbacks cb = {},
                 const KICancelFlag *cancel = nullptr) {
        return _ContentIndexSyncIndexBulk(&info, &sync, &live, mode, cancel, cb, nullptr, nullptr);
    }
    // Frees the indexes without a sync.
    void drop() {
        CIBulkListDestroy(&sync);
        CIBulkListDestroy(&live);
    }
    void close() {
        drop();
        CIMetaInfoClose(&info);
    }
};

inline void add_docs(ContentIndexPtr ci, int n, const std::string &word = "alpha") {
    std::vector<std::string> texts;
    for (int i = 0; i < n; ++i) texts.push_back(word + " doc" + std::to_string(i));
    add_texts(ci, texts);
}

inline uint32_t head_state_of(int dirFd, const std::string &prefix) {
    const int fd = openat(dirFd, (prefix + "indexHead").c_str(), O_RDONLY);
    uint32_t state = 0xFFFFFFFF;
    if (fd >= 0) {
        if (pread(fd, &state, 4, 4) != 4) state = 0xFFFFFFFF;
        ::close(fd);
    }
    return state;
}

inline std::string error_text() {
    const char *t = ki::thread_error_text();
    return t ? t : "";
}

// Callbacks that append their names to calls; fail names a callback that returns failWith, and
// cancelAt one that sets cancel to 1.
struct Recorder {
    std::vector<std::string> calls;
    std::string fail;
    int failWith = 0;
    std::string cancelAt;
    KICancelFlag *cancel = nullptr;
    int storeWrote = 0;
    std::vector<CIDocCounts> retired;

    int note(const char *name) {
        calls.push_back(name);
        kitest::crash_point(name);
        if (cancel && cancelAt == name) cancel->set(1);
        return fail == name ? failWith : 0;
    }
    static Recorder *of(void *c) { return static_cast<Recorder *>(c); }
    CISyncCallbacks callbacks() {
        CISyncCallbacks cb{};
        cb.lock_datastore = [](void *c) { (void)of(c)->note("lock"); };
        cb.unlock_datastore = [](void *c) { (void)of(c)->note("unlock"); };
        cb.sync_datastore = [](void *c, int *wrote, CIDocCounts) {
            *wrote = of(c)->storeWrote;
            return of(c)->note("sync");
        };
        cb.commit_sync_datastore = [](void *c, bool fast) {
            return of(c)->note(fast ? "commit_sync(fast)" : "commit_sync");
        };
        cb.shadow_datastore = [](void *c) { return of(c)->note("shadow"); };
        cb.post_shadow_datastore = [](void *c) { return of(c)->note("post_shadow"); };
        cb.commit_shadow = [](void *c) { (void)of(c)->note("commit_shadow"); };
        cb.retire_docs = [](void *c, CIDocCounts counts) {
            of(c)->retired.push_back(counts);
            return of(c)->note("retire");
        };
        cb.context = this;
        return cb;
    }
};

}  // namespace citest
