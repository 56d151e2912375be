// The sandbox question of the access checks: may the client behind a credential read a path?
// This system has no sandbox of its own, so the answer is always no: the file system's answer
// stands. Tests install a decision of their own through the hook below.
#pragma once

#include <host/QVCredential.h>

namespace host {

// Whether the sandbox of the credential's client allows "file-read-data" on path.
bool sandbox_allows_file_read(const QVCredential *credential, const char *path);

}  // namespace host

namespace ki::testing {
// When set, answers the sandbox question instead of the system. NULL in production.
extern bool (*sandbox_file_read_override)(const QVCredential *credential, const char *path);
}  // namespace ki::testing
