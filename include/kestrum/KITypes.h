// Basic types shared by the public headers of the index library.
// Plain C: these headers are included by C and C++ hosts alike.
#ifndef KESTRUM_KITYPES_H
#define KESTRUM_KITYPES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__cplusplus)
#define KI_EXTERN_C_BEGIN extern "C" {
#define KI_EXTERN_C_END }
#else
#define KI_EXTERN_C_BEGIN
#define KI_EXTERN_C_END
#endif

#define KI_EXPORT __attribute__((visibility("default")))

// Exported functions never throw: every failure comes back as the function's documented result.
#if defined(__cplusplus)
#define KI_NOEXCEPT noexcept
#else
#define KI_NOEXCEPT
#endif

KI_EXTERN_C_BEGIN

typedef unsigned char Boolean;
#ifndef __cplusplus
#ifndef true
#define true 1
#define false 0
#endif
#endif

typedef uint64_t oid_t;   // object id of an item
typedef uint64_t DocID;   // document id at the content-index interface

typedef struct __KIIndex *KIRef;
typedef struct __KIUserCtx *KIUserCtxRef;
typedef struct __KIQuery *KIQueryRef;
typedef struct __KIJob *KIJobRef;
typedef struct __KIResultQueue *KIResultQueueRef;
typedef struct __KIPersistentIDStore *KIPersistentIDStoreRef;

// Log categories (KISetLogging).
enum {
    kKILogGeneral = 0,
    kKILogQuery = 1,
    kKILogLiveQuery = 2,
    kKILogScheduler = 3,
    kKILogStore = 4,
    kKILogFetch = 5,
    kKILogPath = 6,
    kKILogSDB = 7,
    kKILogCI = 8,
    kKILogState = 9,
    kKILogIndexing = 10,
    kKILogCategoryCount = 11
};

// Log levels: a message is written when its level is at most its category's level.
enum { kKILogError = 2, kKILogWarning = 3, kKILogInfo = 4, kKILogDebug = 5 };

// The result of cancelled work. Callers and stored records know it as 89, whatever the host's
// ECANCELED is.
enum { kKICanceledError = 89 };

KI_EXTERN_C_END

#endif
