// An index for benchmarks: created in a scratch directory over a kibench::Volume, with the Set
// Attributes scheduler running, closed when the fixture goes; and the string and dictionary
// helpers the benchmarks build item attributes with.
#pragma once

#include <kestrum/KestrumIndex.h>

#include <future>
#include <string>

#include "BenchScratch.h"
#include "BenchVolume.h"
#include "core/index/KestrumIndex.h"
#include "core/sched/KIScheduler.h"

namespace kibench {

inline TSStringRef cstr(const std::string &s) {
    return TSStringCreateWithCString(nullptr, s.c_str(), kTSStringEncodingUTF8);
}

// Sets key to v in d and releases v.
inline void set(TSMutableDictionaryRef d, const std::string &key, TSTypeRef v) {
    TSStringRef k = cstr(key);
    TSDictionarySetValue(d, k, v);
    TSRelease(k);
    TSRelease(v);
}

struct Index {
    Volume vol;
    Scratch dir;
    KIRef index = nullptr;
    explicit Index(const char *stem = "index") : dir(stem) {
        vol.callbacks.release = [](const KIIndexCallbacks *) {};
        TSStringRef path = cstr(dir.path);
        KIVolumeParams indexVolume = vol.volume;
        if (KICreateIndex(&index, path, &vol.volume, &indexVolume, kKIOpenCreateFallback, nullptr,
                          nullptr, nullptr, KIFileOps{}, &vol.callbacks, vol.psid) < 0)
            index = nullptr;
        TSRelease(path);
        if (index) ki_scheduler_resume(index->workqueues.schedulers[1], __FILE__, __LINE__);
    }
    ~Index() {
        if (index) KICloseIndex(index);
    }
    Index(const Index &) = delete;
    Index &operator=(const Index &) = delete;
    // Returns once every update queued on Set Attributes before it has run.
    void drain() {
        std::promise<void> done;
        ki_enqueue_work(
            index->workqueues.queues[kKIQueueSetAttributes],
            [](void *p, Boolean) { static_cast<std::promise<void> *>(p)->set_value(); }, &done);
        done.get_future().wait();
    }
};

}  // namespace kibench
