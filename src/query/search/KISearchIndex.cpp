// The index services table of the search contexts.
#include "query/search/KISearchIndex.h"

#include <atomic>

namespace {
const KISearchIndexServices kEmpty{};
std::atomic<const KISearchIndexServices *> gServices{&kEmpty};
}  // namespace

void ki_search_set_index_services(const KISearchIndexServices *s) {
    gServices.store(s ? s : &kEmpty);
}
const KISearchIndexServices &ki_search_index_services() { return *gServices.load(); }

datastore_info *ki_search_store(KIRef index) {
    auto f = ki_search_index_services().store;
    return f && index ? f(index) : nullptr;
}
KIPersistentIDStoreRef ki_search_psid(KIRef index) {
    auto f = ki_search_index_services().psid;
    return f && index ? f(index) : nullptr;
}
const char *ki_search_volume_path(KIRef index, char *buf) {
    auto f = ki_search_index_services().volumePath;
    return f && index ? f(index, buf) : nullptr;
}
uint32_t ki_search_index_flags(KIRef index) {
    auto f = ki_search_index_services().flags;
    return f && index ? f(index) : 0;
}
