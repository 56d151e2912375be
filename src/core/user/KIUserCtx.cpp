// User contexts: creation, accessors, the default schema and the two caches. Everything but the
// scope holders, the credential flag and the languages key is written once, before the context
// is handed out; the languages key is published once by compare-and-swap.
#include "core/user/KIUserCtx.h"

#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/KILog.h"
#include "common/plist/QVPlistContainer.h"

// Builds a reference-counted user context from an access token or a credential, a schema, scope
// holders, permission-cache values, languages and a sandbox path, then answers queries about it.
// user_ctx_create validates and converts its inputs before it asks the runtime for the instance,
// so a refused input leaves only plain buffers to free. Plain accessors lend pointers that live as
// long as the context, while the KIUserCtxCopy functions hand out references the caller must
// release. The scope holders sit behind one lock shared by all contexts, because they can be
// dropped while others read them. A process-wide default schema stands in for contexts created
// without one.
struct __KIUserCtx {
    TSRuntimeBase base;
    QVCredential credential;
    uint64_t accessToken;
    QVPlistContainerRef schema;
    RLEOIDArrayRef inScope GUARDED_BY(ki::scopeCacheLock);
    RLEOIDArrayRef outScope GUARDED_BY(ki::scopeCacheLock);
    RLEOIDArrayRef denied;   // second permission-cache value
    RLEOIDArrayRef allowed;  // first permission-cache value
    TSArrayRef languages;
    // An empty languages array still gives a list, holding just the terminator.
    char **languageList;  // NULL-terminated, or NULL without languages
    char *sandboxPath;
    TSMutableDataRef dirMap;  // third permission-cache value
    TSStringRef collatorKey;
    std::atomic<TSStringRef> languagesKey;
    // Starts out true just for access token 0 and is never set again once cleared; clearing it
    // leaves the credential record itself in place.
    std::atomic<bool> hasCredential;
};

namespace ki {

KIMutex scopeCacheLock;

namespace {

constexpr size_t kLanguageBytes = 1024;  // a language identifier of at most 1023 bytes

// Null until set_default_schema_data succeeds once; after that it is neither replaced nor
// released, so readers may use the pointer without retaining it.
std::atomic<QVPlistContainerRef> gDefaultSchema{nullptr};

// The runtime allocates the instance, so no C++ constructor runs; the atomics are constructed here
// by hand before anything loads or stores them.
void ctx_init(TSTypeRef obj) {
    auto *u = static_cast<__KIUserCtx *>(const_cast<void *>(obj));
    new (&u->languagesKey) std::atomic<TSStringRef>(nullptr);
    new (&u->hasCredential) std::atomic<bool>(false);
}

void ctx_finalize(TSTypeRef obj) {
    auto *u = static_cast<__KIUserCtx *>(const_cast<void *>(obj));
    TSRelease(u->schema);
    RLEOIDArrayRef in, out;
    {
        // The holders are read under the lock to keep the GUARDED_BY rule, but released after it,
        // since a release may run another finaliser.
        KIMutexLock hold(scopeCacheLock);
        in = u->inScope;
        out = u->outScope;
    }
    TSRelease(in);
    TSRelease(out);
    TSRelease(u->denied);
    TSRelease(u->allowed);
    TSRelease(u->languages);
    TSRelease(u->dirMap);
    TSRelease(u->collatorKey);
    TSRelease(u->languagesKey.load());
    if (u->languageList) {
        for (char **l = u->languageList; *l; ++l) free(*l);
        free(u->languageList);
    }
    free(u->sandboxPath);
}

const TSRuntimeClass kUserCtxClass = {0,       "KIUserCtx", ctx_init, ctx_finalize,
                                      nullptr, nullptr,     nullptr};

// TSRetain returns its argument; this keeps the argument's own type.
template <class T>
T retained(T object) {
    TSRetain(object);
    return object;
}

bool is_string(TSTypeRef v) { return v && TSGetTypeID(v) == TSStringGetTypeID(); }

// The UTF-8 copies of the languages that convert; false only when memory runs out.
bool make_language_list(TSArrayRef languages, char ***out) {
    const TSIndex n = TSArrayGetCount(languages);
    // One slot more than the languages, zeroed by calloc, so the list stays terminated however
    // many entries are skipped. With "en", a number and "de", the slots become "en", "de", NULL,
    // NULL.
    auto **list = static_cast<char **>(calloc(size_t(n) + 1, sizeof(char *)));
    if (!list) return false;
    size_t used = 0;
    for (TSIndex i = 0; i < n; ++i) {
        auto s = static_cast<TSStringRef>(TSArrayGetValueAtIndex(languages, i));
        char buf[kLanguageBytes];
        if (!is_string(s) || !TSStringGetCString(s, buf, sizeof buf, kTSStringEncodingUTF8))
            continue;
        if (!(list[used] = strdup(buf))) {
            for (size_t j = 0; j < used; ++j) free(list[j]);
            free(list);
            return false;
        }
        ++used;
    }
    *out = list;
    return true;
}

// The file-system form of the sandbox path (UTF-8 as is on this system); NULL with errno.
char *sandbox_copy(TSStringRef path) {
    if (!is_string(path)) {
        errno = EINVAL;
        return nullptr;
    }
    const TSIndex size =
        TSStringGetMaximumSizeForEncoding(TSStringGetLength(path), kTSStringEncodingUTF8) + 1;
    auto *buf = static_cast<char *>(malloc(size_t(size)));
    if (!buf) {
        errno = ENOMEM;
        return nullptr;
    }
    if (!TSStringGetCString(path, buf, size, kTSStringEncodingUTF8)) {
        free(buf);
        errno = EINVAL;
        return nullptr;
    }
    return buf;
}

}  // namespace

TSTypeID user_ctx_type_id() {
    // A function-local static is initialised once even when threads race here; a failed
    // registration is kept as well, and user_ctx_create then reports ENOMEM.
    static const TSTypeID id = TSRuntimeRegisterClass(&kUserCtxClass);
    return id;
}

KIUserCtxRef user_ctx_create(TSAllocatorRef allocator, uint64_t accessToken,
                             QVPlistContainerRef schema, RLEOIDArrayRef inScope,
                             RLEOIDArrayRef outScope, RLEOIDArrayRef allowed,
                             const QVCredential &credential, RLEOIDArrayRef denied,
                             TSArrayRef languages, TSMutableDataRef dirMap,
                             TSStringRef sandboxPath) {
    // Both holders or neither: the negations turn each pointer into a bool, so one null and one
    // non-null compare unequal and are refused with EINVAL.
    if (!inScope != !outScope) {
        kiLogError(LOG_GENERAL, "one scope holder without the other");
        _ki_set_error_str("KIUserCtxCreate: one scope holder without the other");
        errno = EINVAL;
        return nullptr;
    }
    if (languages && TSGetTypeID(languages) != TSArrayGetTypeID()) {
        kiLogError(LOG_GENERAL, "languages are not an array");
        _ki_set_error_str("KIUserCtxCreate: languages are not an array");
        errno = EINVAL;
        return nullptr;
    }
    char *sandbox = nullptr;
    if (sandboxPath && !(sandbox = sandbox_copy(sandboxPath))) {
        // Saved because setting the error text may change errno, and the caller should see EINVAL
        // or ENOMEM from the conversion.
        const int err = errno;
        _ki_set_error_str("KIUserCtxCreate: the sandbox path is not a convertible string");
        errno = err;
        return nullptr;
    }
    char **list = nullptr;
    if (languages && !make_language_list(languages, &list)) {
        free(sandbox);
        errno = ENOMEM;
        return nullptr;
    }
    const TSTypeID type = user_ctx_type_id();
    // The size passed is what the struct adds beyond TSRuntimeBase, not the size of the whole
    // struct.
    auto *u = type == kTSRuntimeNotATypeID
                  ? nullptr
                  : static_cast<__KIUserCtx *>(const_cast<void *>(TSRuntimeCreateInstance(
                        allocator, type, sizeof(__KIUserCtx) - sizeof(TSRuntimeBase))));
    if (!u) {
        if (list) {
            for (char **l = list; *l; ++l) free(*l);
            free(list);
        }
        free(sandbox);
        errno = ENOMEM;
        return nullptr;
    }
    u->credential = credential;
    u->accessToken = accessToken;
    // Token 0 means the context is identified by its credential. With token 7 the record is still
    // stored, but user_ctx_credential returns false.
    u->hasCredential.store(accessToken == 0);
    u->schema = retained(schema);
    {
        KIMutexLock hold(scopeCacheLock);  // the context is not shared yet; the rule stays one
        u->inScope = retained(inScope);
        u->outScope = retained(outScope);
    }
    u->allowed = retained(allowed);
    u->denied = retained(denied);
    u->dirMap = retained(dirMap);
    u->languages = retained(languages);
    u->languageList = list;
    u->sandboxPath = sandbox;
    if (languages && TSArrayGetCount(languages) > 0) {
        const void *first = TSArrayGetValueAtIndex(languages, 0);
        // Only the first element counts: "de", "en" gives "de", while a non-string in first place
        // gives no collator key even if strings follow.
        if (is_string(first)) u->collatorKey = retained(static_cast<TSStringRef>(first));
    }
    return reinterpret_cast<KIUserCtxRef>(u);
}

// Takes over a mapping that munmap can undo, except when bytes is null or length is 0, where
// nothing happens. The first container published wins and its mapping stays in place. If a default
// already exists, parsing fails or another thread publishes first, the bytes are unmapped; after a
// parse failure a later call can still supply the default.
void set_default_schema_data(const void *bytes, size_t length) {
    if (!bytes || length == 0) return;
    QVPlistContainerRef container = nullptr;
    if (!gDefaultSchema.load()) {
        container = QVPlistContainerCreateWithBytes(nullptr, static_cast<const uint8_t *>(bytes),
                                                    length, 0, 0);
        if (!container) kiLogError(LOG_GENERAL, "default schema bytes are not a container");
        QVPlistContainerRef expected = nullptr;
        if (container && gDefaultSchema.compare_exchange_strong(expected, container)) return;
    }
    // The caller handed the mapping over: whatever is not kept goes.
    TSRelease(container);
    if (munmap(const_cast<void *>(bytes), length) != 0)
        kiLogError(LOG_GENERAL, "unmapping schema bytes failed: %d", errno);
}

QVPlistContainerRef default_schema() { return gDefaultSchema.load(); }

// Borrowed, not retained; null when neither the context nor the process has a schema.
QVPlistContainerRef user_ctx_schema(KIUserCtxRef user) {
    return user && user->schema ? user->schema : default_schema();
}

TSArrayRef user_ctx_language_array(KIUserCtxRef user) { return user ? user->languages : nullptr; }

const char *const *user_ctx_languages(KIUserCtxRef user) {
    return user ? user->languageList : nullptr;
}

// Leaves *out untouched when it returns false.
bool user_ctx_credential(KIUserCtxRef user, QVCredential *out) {
    if (!user_ctx_has_credential(user)) return false;
    *out = user->credential;
    return true;
}

bool user_ctx_has_credential(KIUserCtxRef user) { return user && user->hasCredential.load(); }

uint64_t user_ctx_access_token(KIUserCtxRef user) { return user ? user->accessToken : 0; }

// True for a credential still in force or a non-zero token. A context created with token 0
// therefore turns false after KIUserCtxRemoveCredential, while one with token 7 stays true.
bool user_ctx_allow_permission_check(KIUserCtxRef user) {
    return user && (user->hasCredential.load() || user->accessToken != 0);
}

// The credential record of this system carries no sandbox path: the one given at creation
// serves for contexts with a credential as well.
const char *user_ctx_sandbox_path(KIUserCtxRef user) { return user ? user->sandboxPath : nullptr; }

TSStringRef user_ctx_collator_key(KIUserCtxRef user) { return user ? user->collatorKey : nullptr; }

// Joins the string elements with commas on first use, so "en", a number and "de" give "en,de". The
// context owns the result, and callers must not release it. When building fails, the empty string
// is returned without being stored, so the next call tries again.
TSStringRef user_ctx_languages_key(KIUserCtxRef user) {
    if (!user || !user->languages) return TSSTR("");
    if (TSStringRef key = user->languagesKey.load(std::memory_order_acquire)) return key;
    TSMutableArrayRef strings = TSArrayCreateMutable(nullptr, 0, &kTSTypeArrayCallBacks);
    if (!strings) return TSSTR("");
    for (TSIndex i = 0, n = TSArrayGetCount(user->languages); i < n; ++i) {
        const void *v = TSArrayGetValueAtIndex(user->languages, i);
        if (is_string(v)) TSArrayAppendValue(strings, v);
    }
    TSStringRef made = TSStringCreateByCombiningStrings(nullptr, strings, TSSTR(","));
    TSRelease(strings);
    if (!made) return TSSTR("");
    TSStringRef expected = nullptr;
    // A failed exchange writes the winner's key into expected, with acquire ordering, so every
    // caller gets the same published string.
    if (user->languagesKey.compare_exchange_strong(expected, made, std::memory_order_acq_rel))
        return made;
    TSRelease(made);  // another thread published first
    return expected;
}

void KIUserCtxRemoveCredential(KIUserCtxRef user) {
    if (user) user->hasCredential.store(false);
}

// Needs no lock, as these three fields are not reassigned after creation. Each output asked for
// gets its own reference, or null for a null user; dirMap is the context's own mutable object, not
// a copy, so changes to it are shared.
void KIUserCtxCopyPermissionsCache(KIUserCtxRef user, RLEOIDArrayRef *allowed,
                                   RLEOIDArrayRef *denied, TSMutableDataRef *dirMap) {
    if (allowed) *allowed = user ? retained(user->allowed) : nullptr;
    if (denied) *denied = user ? retained(user->denied) : nullptr;
    if (dirMap) *dirMap = user ? retained(user->dirMap) : nullptr;
}

void KIUserCtxCopyScopeCache(KIUserCtxRef user, RLEOIDArrayRef *inScope, RLEOIDArrayRef *outScope) {
    // Retaining must happen under the lock: otherwise KIUserCtxDropScopeCache could release the
    // last reference between the read and the retain. Holding it across both reads also keeps the
    // pair consistent.
    KIMutexLock hold(scopeCacheLock);
    if (inScope) *inScope = user ? retained(user->inScope) : nullptr;
    if (outScope) *outScope = user ? retained(user->outScope) : nullptr;
}

// Moves the context's two references into locals and clears the fields in one locked step, so a
// concurrent copy sees both holders or neither, and the finaliser cannot release them a second
// time. Copies already handed out stay valid through their own references.
void KIUserCtxDropScopeCache(KIUserCtxRef user) {
    if (!user) return;
    RLEOIDArrayRef in, out;
    {
        KIMutexLock hold(scopeCacheLock);
        in = user->inScope;
        out = user->outScope;
        user->inScope = nullptr;
        user->outScope = nullptr;
    }
    TSRelease(in);  // outside the lock: a last release may run a finaliser
    TSRelease(out);
}

}  // namespace ki
