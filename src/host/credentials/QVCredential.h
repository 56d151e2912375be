// User identities applied to the calling thread (QVCredential), so that a thread looks at the file
// system as a calling user; the two built-in identities come from settings.
#pragma once

#include <host/QVCredential.h>

#include <cstdint>

constexpr uint32_t kQVCredentialMaxGroups = 273;
static_assert(sizeof(QVCredential::groups) / sizeof(uint32_t) == kQVCredentialMaxGroups);
static_assert(sizeof(QVCredential) == 1100);

// Makes the calling thread act as the credential's user and groups; 0 or an error number. NULL
// does nothing. A failure is a failed assertion on internal builds. Pair every successful assume
// with one QVCredentialRestore on the same thread.
[[nodiscard]] int _QVCredentialAssume(const QVCredential *credential, const char *source, int line);
#define QVCredentialAssume(credential) _QVCredentialAssume((credential), __FILE__, __LINE__)
// Returns the thread to the identity its latest assume still in force found (switches nest); NULL,
// or no switch in force, does nothing. 0 or an error number.
[[nodiscard]] int QVCredentialRestore(const QVCredential *credential);

namespace host {
struct ThreadIdentity;

// The calling thread's identity with no switch in force (the one its outermost assume found): a
// thread it starts is given this one, not the switched identity it would inherit. 0 or an error
// number.
[[nodiscard]] int capture_base_identity(ThreadIdentity &out);

// The built-in identities, read once from the environment:
//   KESTRUM_INDEXER_UID (default 89), KESTRUM_INDEXER_GROUPS (default "1,89"): the indexing
//   service's own user; KESTRUM_ROOT_GROUPS (default "0,1,2,3,4,5,20,80"): root's groups.
// Groups are comma-separated decimal ids; a malformed value keeps the default.
const QVCredential *kestrum_user_credential();
const QVCredential *root_user_credential();

// True when the internal-build marker is present.
bool is_internal_build();
}  // namespace host

#define kQVCredentialKestrumUser (*host::kestrum_user_credential())
#define kQVCredentialRootUser (*host::root_user_credential())
