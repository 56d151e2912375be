// Shared by the interface's own files only.
#pragma once

#include "contentindex/ContentIndex.h"
#include "contentindex/ContentIndexCommon.h"

// The current-format object behind a reference (both begin with the same head).
inline ContentIndexPtr ci_current(ContentIndexRef index) {
    return reinterpret_cast<ContentIndexPtr>(index);
}
inline ContentIndexRef ci_ref(ContentIndexPtr index) {
    return reinterpret_cast<ContentIndexRef>(index);
}
// True, after logging "Skipping because index is shut down", when the valid byte is 0.
bool ci_skip_shut_down(ContentIndexRef index);
// Fills the front end's table of interface services once per process.
void ci_install_front_services();

namespace ki::testing {
// Installs the table again (after a test replaced it).
void ci_reinstall_front_services();
}  // namespace ki::testing
