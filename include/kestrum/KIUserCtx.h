// User contexts: on whose behalf a query, fetch or update runs (a credential or an access token),
// with the user's preferred languages, the attribute schema, the caches the permission checks
// keep, and the sandbox path. Reference-counted framework objects: release with TSRelease.
#ifndef KESTRUM_KIUSERCTX_H
#define KESTRUM_KIUSERCTX_H

#include <host/QVCredential.h>
#include <host/Tessel.h>
#include <kestrum/KITypes.h>
#include <kestrum/RLEOIDArray.h>

KI_EXTERN_C_BEGIN

// A read-only property-list container (the attribute schema).
typedef const struct __QVPlistContainer *QVPlistContainerRef;

// A new context, or NULL with errno EINVAL when the arguments do not fit together: exactly one of
// the two scope holders given, languages that are not an array, or a sandbox path that is not a
// string convertible to UTF-8 (ENOMEM when memory runs out). Every object given is retained. A
// context made with an access token (non-zero) has no credential; one without a token has the
// credential given. languages: an array of language identifiers (strings); allowed and denied
// are the permission cache's id sets, dirMap its 64 KiB bitmap of directory ids.
KI_EXPORT KIUserCtxRef KIUserCtxCreate(TSAllocatorRef allocator, uint64_t accessToken,
                                       QVPlistContainerRef schema, RLEOIDArrayRef inScopeHolder,
                                       RLEOIDArrayRef outScopeHolder, RLEOIDArrayRef allowed,
                                       QVCredential credential, RLEOIDArrayRef denied,
                                       TSArrayRef languages, TSMutableDataRef dirMap,
                                       TSStringRef sandboxPath) KI_NOEXCEPT;

// The process-wide default schema: the first call's bytes (a read-only mapping handed over by the
// caller) become it and stay mapped; a later call, or bytes that are not a container, has its
// bytes unmapped.
KI_EXPORT void KISetDefaultSchemaData(const void *bytes, size_t length) KI_NOEXCEPT;

// Accessors. NULL stands for "no context" and gives the empty answer (NULL, 0, false), except
// where said.
// The context's schema, else the default schema (also for NULL).
KI_EXPORT QVPlistContainerRef KIUserCtxGetSchema(KIUserCtxRef user) KI_NOEXCEPT;
KI_EXPORT TSArrayRef KIUserCtxGetLanguageArray(KIUserCtxRef user) KI_NOEXCEPT;
// NULL-terminated array of UTF-8 language identifiers, owned by the context.
KI_EXPORT const char *const *KIUserCtxGetLanguages(KIUserCtxRef user) KI_NOEXCEPT;
// A copy of the credential. For a context without one (or NULL): a record that cannot be assumed
// (uid 0xFFFFFFFF, no groups), with errno EINVAL.
KI_EXPORT QVCredential KIUserCtxGetCredential(KIUserCtxRef user) KI_NOEXCEPT;
KI_EXPORT Boolean KIUserCtxHasCredential(KIUserCtxRef user) KI_NOEXCEPT;
KI_EXPORT uint64_t KIUserCtxGetAccessToken(KIUserCtxRef user) KI_NOEXCEPT;
// Whether results for this user are checked for access: a credential or an access token.
KI_EXPORT Boolean KIUserCtxAllowPermissionCheck(KIUserCtxRef user) KI_NOEXCEPT;
// The sandbox path given at creation, in file-system form; NULL when none.
KI_EXPORT const char *KIUserCtxGetSandboxPath(KIUserCtxRef user) KI_NOEXCEPT;
// The first language, or NULL.
KI_EXPORT TSStringRef KIUserCtxGetCollatorKey(KIUserCtxRef user) KI_NOEXCEPT;
// The languages joined by ","; "" without languages (and for NULL). Owned by the context.
KI_EXPORT TSStringRef KIUserCtxGetLanguagesKey(KIUserCtxRef user) KI_NOEXCEPT;

KI_EXTERN_C_END

#endif
