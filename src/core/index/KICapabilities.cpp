// Capability queries over the index's flag bits.
#include "core/index/KICapabilities.h"

#include <cerrno>

#include "core/index/KIQuerySeams.h"
#include "core/index/KestrumIndex.h"

bool ki_hasCatSearch(KIRef index) { return index && index->has_flag(kKIFlagCatSearch); }
bool ki_isNotFullVolFS(KIRef index) { return index && index->has_flag(kKIFlagFSOnly); }

int ki_index_capability(KIRef index, uint32_t capability, bool *answer) {
    switch (capability) {
        case kKICapCatSearch:
            *answer = ki_hasCatSearch(index);
            return 0;
        case kKICapBootVolume:
            *answer = ki_onBootVolume(index);
            return 0;
        case kKICapFileSystemWalk:
            *answer = ki_isNotFullVolFS(index);
            return 0;
        case kKICapCreationDate:
            *answer = ki_supports_creation_date(index);
            return 0;
        default:
            return EINVAL;
    }
}

bool ki_supports_fast_scoping(KIRef index) {
    return index && index->store && (index->dirStore || index->has_flag(kKIFlagOption1));
}
