// What the current format's front end asks of the interface: the merge of one group's data,
// remapping objects, the group merge through the interface, the forced sync and the close of one
// index. The migration of a legacy index is not part of the interface and stays empty here, so
// the front end refuses it.
#include <mutex>

#include "contentindex/CIMerging.h"
#include "contentindex/ContentIndexCommonInternal.h"

namespace {

ContentIndexRemapping *remapping_create(uint64_t base, void *table) {
    return CIRemappingCreateWithContext(nullptr, base, static_cast<DocIDRemappingContext *>(table));
}
uint64_t remapping_new_doc_id(ContentIndexRemapping *remapping, uint64_t old) {
    return ContentIndexNewDocId(remapping, old);
}

ContentIndexPtr merge_index_data(ContentIndexPtr *sources, uint32_t count, const char *prefix,
                                 void **table, const KICancelFlag *cancel,
                                 CIMergeCallbacks callbacks) {
    DocIDRemappingContext *context = nullptr;
    ContentIndexPtr merged =
        mergeIndexData(sources, count, prefix, table ? &context : nullptr, cancel, callbacks);
    if (table) *table = context;
    return merged;
}

ContentIndexPtr merge_group(ContentIndexPtr *sources, uint32_t count, uint32_t flag,
                            const char *prefix, ContentIndexRemapping **remapping,
                            const KICancelFlag *cancel, CIMergeCallbacks callbacks) {
    return ci_current(ContentIndexMergeIndexes(reinterpret_cast<ContentIndexRef *>(sources), count,
                                               flag, prefix, remapping, cancel, callbacks));
}

int sync_forced(ContentIndexPtr index, ContentIndexPtr) {
    return ContentIndexSyncIndex(nullptr, ci_ref(index), false, kContentIndexSyncForced, nullptr,
                                 {});
}

void close_index(ContentIndexPtr index) { ContentIndexCloseIndex(nullptr, ci_ref(index), {}); }

const CIFrontServices kServices = {
    merge_index_data, merge_group, remapping_create, remapping_new_doc_id,
    nullptr,          sync_forced, close_index,
};

std::once_flag sInstalled;

}  // namespace

void ci_install_front_services() {
    std::call_once(sInstalled, [] { ci_set_front_services(&kServices); });
}

namespace ki::testing {
void ci_reinstall_front_services() { ci_set_front_services(&kServices); }
}  // namespace ki::testing
