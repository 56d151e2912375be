// The search contexts' view of an index object: its stores, volume path, flags, content indexes
// and the updates still waiting for a query's tag.
#include "core/index/KISearchServices.h"

#include "core/index/KICISelect.h"
#include "core/index/KestrumIndex.h"
#include "core/sched/KIJob.h"

namespace {

datastore_info *store_of(KIRef index) { return ki_datastore(index); }
KIPersistentIDStoreRef psid_of(KIRef index) { return index->psid; }
const char *volume_path_of(KIRef index, char *buf) { return ki_volumeCPath(index, buf); }
uint32_t flags_of(KIRef index) { return index->flags.load(std::memory_order_relaxed); }
void *content_index_of(KIRef index, uint64_t docId) { return ki_indexForDocId(index, docId); }
bool legacy_tokenizer_of(KIRef index) { return ki_useLegacyTokenizer(index); }
bool caught_up_of(KIRef index) { return index->indexingCaughtUp.load(); }
bool peek_of(KIRef index, uint64_t tag, KIJobRef job, void (*routine)(void *, Boolean),
             void *context) {
    return peekTasks(index, tag, nullptr, 0, job, routine, context);
}

}  // namespace

const KISearchIndexServices ki_search_services_for_index = {
    store_of, psid_of, volume_path_of, flags_of, content_index_of, legacy_tokenizer_of,
    caught_up_of, peek_of};
