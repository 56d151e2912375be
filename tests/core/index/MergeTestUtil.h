// What the merge tests read of an index: which content indexes hold an object id, and which
// object ids the frozen indexes' postings give each of a few words; and a wait for a queue.
#pragma once

#include <future>
#include <map>
#include <set>
#include <string>

#include "contentindex/ContentIndexCommon.h"
#include "contentindex/ContentIndexCommonInternal.h"
#include "contentindex/ContentIndexTestUtil.h"
#include "core/index/KILiveIndex.h"
#include "core/index/KestrumIndex.h"
#include "core/sched/KIScheduler.h"

namespace mergetest {

inline const char *const kWords[] = {"harbour", "tide", "lantern", "quarry", "meadow", "copper"};

inline std::string text_of(uint64_t oid) {
    return std::string(kWords[oid % 6]) + " " + kWords[(oid / 6) % 6];
}

// Returns once every unit queued on the slot's queue before it has run.
inline void drain(KIRef index, int slot) {
    std::promise<void> done;
    ki_enqueue_work(
        index->workqueues.queues[slot],
        [](void *p, Boolean) { static_cast<std::promise<void> *>(p)->set_value(); }, &done);
    done.get_future().wait();
}

// Every content index of both lists that holds the object id.
inline int holders(KIRef index, uint64_t oid) {
    int n = 0;
    for (ContentIndexList *l : {ki_list_load(&index->syncSet), ki_list_load(&index->liveSet)})
        for (uint32_t i = 0; l && i < l->count; ++i)
            if (ContentIndexDocIdForOID(l->items[i], oid)) n++;
    return n;
}

// Word -> object ids whose postings hold it, over both lists' frozen indexes.
inline std::map<std::string, std::set<uint64_t>> answers(KIRef index) {
    std::map<std::string, std::set<uint64_t>> out;
    for (ContentIndexList *l : {ki_list_load(&index->syncSet), ki_list_load(&index->liveSet)})
        for (uint32_t i = 0; l && i < l->count; ++i) {
            ContentIndexRef ref = l->items[i];
            if (ContentIndexWritable(ref)) continue;
            ContentIndexPtr ci = ci_current(ref);
            for (const char *w : kWords)
                for (const std::string &t : citest::terms_of(w, index_updateSetFlags(ci)))
                    for (uint32_t local : citest::postings_of(ci, t))
                        if (uint64_t oid = ContentIndexGetOIDForDocId(ref, ci->base + local))
                            out[w].insert(oid);
        }
    return out;
}

}  // namespace mergetest
