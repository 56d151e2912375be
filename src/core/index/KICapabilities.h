// Small queries about what the indexed volume supports, read from the index's flag bits (set at
// initialisation from the volume's capabilities), and whether scoped queries can be answered
// from the stores alone.
#pragma once

#include <kestrum/KITypes.h>

#include <cstdint>

// The capabilities a caller may ask about by number.
enum KICapability : uint32_t {
    kKICapCatSearch = 0,       // flag bit 0
    kKICapBootVolume = 1,      // flag bit 1
    kKICapFileSystemWalk = 4,  // flag bit 4: searched by file-system walk only
    kKICapCreationDate = 12,   // flag bit 12; true without an index
};

// 0 and *answer, or EINVAL for a capability not listed above (answer untouched).
[[nodiscard]] int ki_index_capability(KIRef index, uint32_t capability, bool *answer);
bool ki_hasCatSearch(KIRef index);
bool ki_isNotFullVolFS(KIRef index);
// (ki_onBootVolume and ki_supports_creation_date live with the query seams, which serve them.)

// True when the index has an object store and either a reverse directory store or flag bit 3.
bool ki_supports_fast_scoping(KIRef index);
