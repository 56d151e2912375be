// Exported user contexts: creation, the default schema and the accessors. A NULL context gives
// the accessor's empty answer, as the header documents.
#include <kestrum/KIUserCtx.h>

#include <cerrno>

#include "api/ApiCall.h"
#include "base/KILog.h"
#include "core/user/KIUserCtx.h"

using ki::api::call;

extern "C" {

KI_EXPORT KIUserCtxRef KIUserCtxCreate(TSAllocatorRef allocator, uint64_t accessToken,
                                       QVPlistContainerRef schema, RLEOIDArrayRef inScopeHolder,
                                       RLEOIDArrayRef outScopeHolder, RLEOIDArrayRef allowed,
                                       QVCredential credential, RLEOIDArrayRef denied,
                                       TSArrayRef languages, TSMutableDataRef dirMap,
                                       TSStringRef sandboxPath) noexcept {
    return call(__func__, nullptr, [&] {
        return ki::user_ctx_create(allocator, accessToken, schema, inScopeHolder, outScopeHolder,
                                   allowed, credential, denied, languages, dirMap, sandboxPath);
    });
}

KI_EXPORT void KISetDefaultSchemaData(const void *bytes, size_t length) noexcept {
    call(__func__, [&] { ki::set_default_schema_data(bytes, length); });
}

KI_EXPORT QVPlistContainerRef KIUserCtxGetSchema(KIUserCtxRef user) noexcept {
    return ki::user_ctx_schema(user);
}

KI_EXPORT TSArrayRef KIUserCtxGetLanguageArray(KIUserCtxRef user) noexcept {
    return ki::user_ctx_language_array(user);
}

KI_EXPORT const char *const *KIUserCtxGetLanguages(KIUserCtxRef user) noexcept {
    return ki::user_ctx_languages(user);
}

KI_EXPORT QVCredential KIUserCtxGetCredential(KIUserCtxRef user) noexcept {
    QVCredential credential{};
    if (!ki::user_ctx_credential(user, &credential)) {
        // Nothing here may read as root: a record that every assume refuses.
        credential.uid = 0xFFFFFFFFu;
        credential.group_count = 0;
        _ki_set_error_str("KIUserCtxGetCredential: the context has no credential");
        errno = EINVAL;
    }
    return credential;
}

KI_EXPORT Boolean KIUserCtxHasCredential(KIUserCtxRef user) noexcept {
    return ki::user_ctx_has_credential(user);
}

KI_EXPORT uint64_t KIUserCtxGetAccessToken(KIUserCtxRef user) noexcept {
    return ki::user_ctx_access_token(user);
}

KI_EXPORT Boolean KIUserCtxAllowPermissionCheck(KIUserCtxRef user) noexcept {
    return ki::user_ctx_allow_permission_check(user);
}

KI_EXPORT const char *KIUserCtxGetSandboxPath(KIUserCtxRef user) noexcept {
    return ki::user_ctx_sandbox_path(user);
}

KI_EXPORT TSStringRef KIUserCtxGetCollatorKey(KIUserCtxRef user) noexcept {
    return ki::user_ctx_collator_key(user);
}

KI_EXPORT TSStringRef KIUserCtxGetLanguagesKey(KIUserCtxRef user) noexcept {
    return call(__func__, TSSTR(""), [&] { return ki::user_ctx_languages_key(user); });
}

}  // extern "C"
