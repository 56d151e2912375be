// User contexts (runtime class "KIUserCtx"): credential or access token, languages, schema, the
// scope and permission caches, the sandbox path. Fixed after creation except the caches, the
// credential flag and the lazily made languages key; the scope caches of every context are read
// and replaced under the one process-wide scopeCacheLock.
#pragma once

#include <host/QVCredential.h>
#include <host/Tessel.h>
#include <kestrum/KIUserCtx.h>
#include <kestrum/RLEOIDArray.h>

#include "base/KIMutex.h"

namespace ki {

TSTypeID user_ctx_type_id();

// NULL with errno EINVAL (mismatched scope holders, languages not an array, a sandbox path that
// does not convert) or ENOMEM.
[[nodiscard]] KIUserCtxRef user_ctx_create(TSAllocatorRef allocator, uint64_t accessToken,
                                           QVPlistContainerRef schema, RLEOIDArrayRef inScope,
                                           RLEOIDArrayRef outScope, RLEOIDArrayRef allowed,
                                           const QVCredential &credential, RLEOIDArrayRef denied,
                                           TSArrayRef languages, TSMutableDataRef dirMap,
                                           TSStringRef sandboxPath);
void set_default_schema_data(const void *bytes, size_t length);
QVPlistContainerRef default_schema();

// Accessors; a NULL context gives the empty answer.
QVPlistContainerRef user_ctx_schema(KIUserCtxRef user);
TSArrayRef user_ctx_language_array(KIUserCtxRef user);
const char *const *user_ctx_languages(KIUserCtxRef user);
// False (out untouched) for a context without a credential.
[[nodiscard]] bool user_ctx_credential(KIUserCtxRef user, QVCredential *out);
bool user_ctx_has_credential(KIUserCtxRef user);
uint64_t user_ctx_access_token(KIUserCtxRef user);
bool user_ctx_allow_permission_check(KIUserCtxRef user);
const char *user_ctx_sandbox_path(KIUserCtxRef user);
TSStringRef user_ctx_collator_key(KIUserCtxRef user);
TSStringRef user_ctx_languages_key(KIUserCtxRef user);

// Clears the credential flag: later checks treat the context as one without a credential.
void KIUserCtxRemoveCredential(KIUserCtxRef user);
// Retained copies (NULL stays NULL) into each output given.
void KIUserCtxCopyPermissionsCache(KIUserCtxRef user, RLEOIDArrayRef *allowed,
                                   RLEOIDArrayRef *denied, TSMutableDataRef *dirMap);
// Guards the scope holders of every user context.
extern KIMutex scopeCacheLock;

// Under scopeCacheLock: retained copies of the two scope holders.
void KIUserCtxCopyScopeCache(KIUserCtxRef user, RLEOIDArrayRef *inScope, RLEOIDArrayRef *outScope)
    EXCLUDES(scopeCacheLock);
// Under scopeCacheLock: releases and clears both scope holders.
void KIUserCtxDropScopeCache(KIUserCtxRef user) EXCLUDES(scopeCacheLock);

}  // namespace ki
