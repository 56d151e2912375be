// Credentials: assume and restore through the per-thread identity layer, with a per-thread crumb
// naming the last successful switch for the failure message of internal builds. Switches nest:
// each restore returns the thread to exactly the identity its matching assume found.
#include "host/credentials/QVCredential.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "base/KILog.h"
#include "host/credentials/ThreadIdentity.h"

namespace host {

namespace {

// Source and line of the thread's last successful switch, and the identity each switch still in
// force found (the innermost last; QVCredentialRestore returns to it).
struct Crumb {
    const char *source = nullptr;
    int line = 0;
    // Its size is the number of switches in force on this thread. The front is the identity from
    // before any switch, the back is what the next restore applies.
    std::vector<ThreadIdentity> before;
};
thread_local Crumb tCrumb;

std::once_flag gSettingsOnce;
QVCredential gKestrumUser;
QVCredential gRootUser;

// Parses "a,b,c" into cred's groups; false (cred untouched) when malformed or empty.
bool parse_groups(const char *text, QVCredential &cred) {
    if (!text || !*text) return false;
    // Parsed into a local array first, so a bad entry late in the list leaves cred as it was.
    uint32_t groups[kQVCredentialMaxGroups];
    uint32_t count = 0;
    const char *p = text;
    while (*p) {
        if (count == kQVCredentialMaxGroups) return false;
        char *end;
        errno = 0;
        unsigned long v = std::strtoul(p, &end, 10);
        // strtoul accepts a minus sign and wraps the number, hence the test on *p. 0xFFFFFFFF is
        // refused because, as an id, it equals (gid_t)-1, which set_thread_identity rejects.
        if (end == p || errno != 0 || v >= 0xFFFFFFFFul || *p == '-') return false;
        groups[count++] = static_cast<uint32_t>(v);
        if (*end == ',') {
            p = end + 1;
            // Rejects a trailing comma: for "1,89," the loop would otherwise end here as if the
            // list were complete.
            if (!*p) return false;
        } else if (*end == '\0') {
            p = end;
        } else {
            return false;
        }
    }
    std::memcpy(cred.groups, groups, count * sizeof groups[0]);
    cred.group_count = count;
    return true;
}

bool parse_uid(const char *text, uint32_t &uid) {
    if (!text || !*text || *text == '-') return false;
    char *end;
    errno = 0;
    unsigned long v = std::strtoul(text, &end, 10);
    if (*end != '\0' || errno != 0 || v >= 0xFFFFFFFFul) return false;
    uid = static_cast<uint32_t>(v);
    return true;
}

void setting_groups(const char *variable, QVCredential &cred) {
    // An unset variable keeps the default silently, while one set to an empty string fails in
    // parse_groups and is logged.
    const char *value = std::getenv(variable);
    if (value && !parse_groups(value, cred))
        kiLogWarning(LOG_GENERAL, "bad %s \"%s\", keeping the default", variable, value);
}

void load_settings() {
    // Both identities are filled in one pass, so later callers can share pointers to them without
    // a lock; changes to the environment after the first call have no effect.
    std::call_once(gSettingsOnce, [] {
        gKestrumUser = QVCredential{};
        gKestrumUser.uid = 89;
        gKestrumUser.group_count = 2;
        gKestrumUser.groups[0] = 1;
        gKestrumUser.groups[1] = 89;
        if (const char *uid = std::getenv("KESTRUM_INDEXER_UID")) {
            if (!parse_uid(uid, gKestrumUser.uid))
                kiLogWarning(LOG_GENERAL, "bad KESTRUM_INDEXER_UID \"%s\", keeping the default",
                             uid);
        }
        // Independent of the uid: with only KESTRUM_INDEXER_UID=500 set, the user is 500 but the
        // groups stay 1 and 89.
        setting_groups("KESTRUM_INDEXER_GROUPS", gKestrumUser);

        gRootUser = QVCredential{};
        gRootUser.uid = 0;
        const uint32_t rootGroups[] = {0, 1, 2, 3, 4, 5, 20, 80};
        gRootUser.group_count = 8;
        std::memcpy(gRootUser.groups, rootGroups, sizeof rootGroups);
        setting_groups("KESTRUM_ROOT_GROUPS", gRootUser);
    });
}

}  // namespace

int capture_base_identity(ThreadIdentity &out) {
    // With no switch recorded, the thread's present identity is already the base one.
    if (tCrumb.before.empty()) return capture_thread_identity(out);
    try {
        out = tCrumb.before.front();
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    return 0;
}

const QVCredential *kestrum_user_credential() {
    load_settings();
    return &gKestrumUser;
}

const QVCredential *root_user_credential() {
    load_settings();
    return &gRootUser;
}

bool is_internal_build() {
    static std::once_flag once;
    static bool internal = false;
    std::call_once(once, [] {
        struct stat st;
        internal = stat("/PomariumInternal", &st) == 0 &&
                   stat("/var/db/disablePomariumInternal", &st) != 0;
    });
    return internal;
}

}  // namespace host

int _QVCredentialAssume(const QVCredential *credential, const char *source, int line) {
    // Nothing is recorded for NULL, so the matching restore must be given NULL too; a non-NULL one
    // would undo an enclosing switch.
    if (!credential) return 0;
    uint32_t count = credential->group_count;
    // At least one group is required because groups[0] becomes the file-system gid below.
    if (count == 0 || count > kQVCredentialMaxGroups) return EINVAL;
    host::ThreadIdentity want;
    want.uid = credential->uid;
    want.gid = credential->groups[0];
    want.groups.assign(credential->groups, credential->groups + count);
    host::ThreadIdentity before;
    int err = host::capture_thread_identity(before);
    if (err == 0) {
        // Room first: once the switch is made, the way back must be recorded.
        try {
            host::tCrumb.before.reserve(host::tCrumb.before.size() + 1);
        } catch (const std::bad_alloc &) {
            err = ENOMEM;
        }
    }
    if (err == 0) err = host::set_thread_identity(want);
    if (err == 0) {
        // The reserve above means this cannot allocate, and so cannot throw while the thread is
        // already switched.
        host::tCrumb.before.push_back(std::move(before));
        host::tCrumb.source = source;
        host::tCrumb.line = line;
        return 0;
    }
    if (host::is_internal_build()) {
        KI_ASSERT(err == 0, "%s: pthread_setugid_np failed (%s) -- last set %s:%d uid:%d", __func__,
                  std::strerror(err), host::tCrumb.source ? host::tCrumb.source : "",
                  host::tCrumb.line, static_cast<int>(geteuid()));
    }
    // Set last, since the calls made for the internal-build check may change errno themselves.
    errno = err;
    return err;
}

int QVCredentialRestore(const QVCredential *credential) {
    // The credential is only tested for NULL; the identity to return to comes from the thread's
    // own record.
    if (!credential || host::tCrumb.before.empty()) return 0;
    // The entry is popped only after the switch back succeeds, so after a failure a further
    // restore tries the same identity again.
    if (int err = host::set_thread_identity(host::tCrumb.before.back())) {
        errno = err;
        return err;
    }
    host::tCrumb.before.pop_back();
    return 0;
}
