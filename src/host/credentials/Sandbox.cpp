// The sandbox question, answered for a system without a sandbox.
#include "host/credentials/Sandbox.h"

namespace ki::testing {
bool (*sandbox_file_read_override)(const QVCredential *credential, const char *path) = nullptr;
}

namespace host {

bool sandbox_allows_file_read(const QVCredential *credential, const char *path) {
    if (ki::testing::sandbox_file_read_override)
        return ki::testing::sandbox_file_read_override(credential, path);
    return false;
}

}  // namespace host
