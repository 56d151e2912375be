// Helpers of the search tests: a result queue with a pipe on it, batches built like a search
// step builds them, and result batches decoded into short words.
#pragma once

#include <host/QVPlistBytes.h>
#include <host/QVStoreOIDArray.h>
#include <host/Tessel.h>
#include <kestrum/KIResultQueue.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/sched/KIJob.h"
#include "core/sched/KIJobRef.h"
#include "core/sched/KIResultQueue.h"
#include "core/sched/KIScheduler.h"
#include "query/search/KIQueryPipe.h"
#include "query/search/KIQueryPipeBatch.h"

namespace kitest {

constexpr uint32_t kTag = 7;
using Words = std::vector<std::string>;

// "k1 ADD{5,6} p[3]": kind (and mode), each sequence with its ids, and each plist's element
// count (the leading null included); "k4", "k5" out of results; "k6 n3" a count. Runs of more
// than 12 ids print as their count; a removal of more than 512 ids says whether its vector
// starts a page ("@page") or not ("@heap").
inline std::string describe(const KIResultBatch *b) {
    std::string s = "k" + std::to_string(b->kind);
    if (b->kind == kKIResultBatchCommand) s += "m" + std::to_string(b->resultCommand);
    if (b->kind == kKIResultBatchCount) return s + " n" + std::to_string(b->primary);
    if (b->kind != kKIResultBatchResults && b->kind != kKIResultBatchCommand) return s;
    auto oids = reinterpret_cast<QVStoreOIDArrayRef>(uintptr_t(b->primary));
    if (oids) {
        uint64_t *w = QVStoreOIDArrayGetVector(oids);
        TSIndex n = QVStoreOIDArrayGetVectorCount(oids);
        for (TSIndex i = 0; i < n;) {
            uint64_t h = w[i];
            if ((h >> 32) != kTag) s += " tag?";
            char kind[8];
            snprintf(kind, sizeof kind, "%X", unsigned(h >> 16 & 0xFFFF));
            TSIndex c = TSIndex(h & 0xFFFF);
            s += std::string(" ") + kind;
            if (c > 12) {
                s += "x" + std::to_string(c);
            } else {
                s += "{";
                for (TSIndex j = 0; j < c; ++j) s += (j ? "," : "") + std::to_string(w[i + 1 + j]);
                s += "}";
            }
            i += c + 1;
        }
        // Removals of 512 ids and more live in their own mapping: it starts a page.
        if (n > 512 && b->kind == kKIResultBatchCommand &&
            b->resultCommand == kKIQueryResultRemoved)
            s += (uintptr_t(w) & 4095) == 0 ? " @page" : " @heap";
    }
    auto plist = reinterpret_cast<QVPlistBytesRef>(uintptr_t(b->secondary));
    if (plist) {
        s += " p[";
        for (TSIndex i = 0; i < QVPlistBytesGetPlistCount(plist); ++i) {
            TSTypeRef v = QVPlistBytesCopyPlistAtIndex(plist, i);
            if (i) s += ",";
            s += v && TSGetTypeID(v) == TSArrayGetTypeID()
                     ? std::to_string(TSArrayGetCount(TSArrayRef(v)))
                     : "?";
            if (v) TSRelease(v);
        }
        s += "]";
    }
    return s;
}

// A queue (store tag kTag), a job and a root pipe on them.
struct PipeFixture {
    KIResultQueueRef queue = ki_resultqueue_create(kTag);
    KIJobRef job = ki_create_jobref();
    ki_querypipe_ref pipe;
    explicit PipeFixture(bool gatherEvent = false)
        : pipe(ki_create_querypipe(queue, job, 0x11, 0x22, nullptr, gatherEvent)) {}
    ~PipeFixture() {
        drain();
        ki_querypipe_release(pipe);
        ki_release_qid(job);
        ki_release_qid(job);
        ki_resultqueue_release(queue);
    }
    // Every waiting batch, described and freed.
    std::vector<std::string> drain() {
        std::vector<std::string> out;
        while (KIResultBatch *b = ki_resultqueue_dequeue(queue, 0)) {
            out.push_back(describe(b));
            ki_resultbatch_free(b);
        }
        return out;
    }
};

// A step's batch for pipe: one sequence of ids, each with a one-value element (null when
// withValues is false).
inline void fill_batch(PartialQueryResults &b, ki_querypipe_ref pipe, const std::vector<oid_t> &ids,
                       bool withValues = true) {
    b.sent = ki_querypipe_collected_results(pipe);
    QVPlistBytesRef plist =
        b.start(kTag, ki_querypipe_adding(pipe) ? 0xADD : 0xDE1, TSIndex(ids.size()));
    for (oid_t id : ids) {
        b.add_oid(id);
        if (withValues) {
            QVPlistBytesBeginArray(plist);
            QVPlistBytesAddInteger(plist, int64_t(id));
            QVPlistBytesEndArray(plist);
        } else {
            QVPlistBytesAddNull(plist);
        }
    }
    b.end();
}

inline void send(ki_querypipe_ref pipe, const std::vector<oid_t> &ids, uint32_t command,
                 bool last) {
    PartialQueryResults b;
    fill_batch(b, pipe, ids);
    ki_querypipe_addresults(pipe, &b, command, last, nullptr);
}

inline std::vector<oid_t> range(oid_t from, size_t n) {
    std::vector<oid_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = from + i;
    return v;
}

// A stand-in index whose KIRef is the address of its work queues.
class IndexQueues {
public:
    IndexQueues() {
        ki_set_index_workqueues_resolver(
            [](KIRef index) { return reinterpret_cast<ki_workqueues *>(index); });
        ki_workqueue_params p{};
        p.indexPath = "/tmp/searchctx";
        p.volumeSpindle = p.indexSpindle = 11;
        p.queryThreadCount = 2;
        p.crashFd = -1;
        ki_create_index_workqueues(&wq, p);
    }
    ~IndexQueues() {
        ki_release_index_workqueues(&wq);
        ki_remove_all_global_schedulers();
        ki_set_index_workqueues_resolver(nullptr);
    }
    KIRef index() { return reinterpret_cast<KIRef>(&wq); }
    ki_workqueues wq;
};

// Ids of every results batch until the out-of-results batch (which must come).
inline std::vector<oid_t> collect_until_end(PipeFixture &f, bool *ended) {
    std::vector<oid_t> ids;
    *ended = false;
    for (int waited = 0; waited < 600 && !*ended; ++waited) {
        KIResultBatch *b = ki_resultqueue_dequeue(f.queue, 0.1);
        if (!b) continue;
        if (b->kind == kKIResultBatchOutOfResults) *ended = true;
        if (b->kind == kKIResultBatchResults || b->kind == kKIResultBatchCommand) {
            for (oid_t id :
                 ki_result_ids(reinterpret_cast<QVStoreOIDArrayRef>(uintptr_t(b->primary))))
                if (id) ids.push_back(id);
        }
        ki_resultbatch_free(b);
    }
    return ids;
}

}  // namespace kitest
