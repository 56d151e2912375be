// Exported calls for warming, housekeeping and the state of an index: preheating and permission
// pre-caching, the power state, serialisation, the scheduler dump, disk-space relief, capability
// queries and the maintenance operations. Calls that queue work return at once; their callbacks
// and completions are called exactly once, cancelled or not.
#ifndef KESTRUM_KIMAINTENANCE_H
#define KESTRUM_KIMAINTENANCE_H

#include <host/Tessel.h>
#include <kestrum/KITypes.h>
#include <kestrum/KestrumIndex.h>
#include <kestrum/RLEOIDArray.h>

KI_EXTERN_C_BEGIN

// Preheating: touches the content indexes and caches the collation of the user's first language
// (user may be NULL). The Preheat work waits until _KIStartPreheatScheduler lets it run.
KI_EXPORT void KIPreHeatIndex(KIRef index, KIUserCtxRef user) KI_NOEXCEPT;
KI_EXPORT void _KIStartPreheatScheduler(KIRef index) KI_NOEXCEPT;
// Warms the permission cache for user: for the given ids (copied; at most 65536 on battery,
// 524288 otherwise, else the initial pass runs instead), or, with oids NULL, group by group over
// the items of the content indexes. Items the volume confirms gone are deleted. The completion
// (may be NULL) is called once when the pass ends or is cancelled.
typedef void (*KIPreHeatCompletion)(void *context);
KI_EXPORT void KIPreHeatPermissions(KIRef index, RLEOIDArrayRef oids,
                                    KIUserCtxRef user) KI_NOEXCEPT;
KI_EXPORT void _KIPreHeatPermissions(KIRef index, RLEOIDArrayRef oids, KIUserCtxRef user,
                                     KIPreHeatCompletion completion, void *context) KI_NOEXCEPT;
// The item's permissions changed: live queries re-evaluate it (queued behind the updates).
KI_EXPORT void KINotePermChange(KIRef index, oid_t oid) KI_NOEXCEPT;
// The permission cache's process-wide hit and miss counts and times; true when given (every
// pointer non-NULL).
KI_EXPORT Boolean KIGetPermCacheStatistics(uint32_t *hitCount, uint32_t *hitMillis,
                                           uint32_t *missCount, uint32_t *missMillis) KI_NOEXCEPT;

// Power state: bit 0 on battery, bit 1 in dark wake. 0, or EINVAL (nothing changed) for other
// bits.
enum { kKIPowerStateOnBattery = 0x1, kKIPowerStateInDarkWake = 0x2 };
KI_EXPORT int KISetPowerState(uint32_t state) KI_NOEXCEPT;

// Syncs the index and writes its files into one stream on fd, behind every update queued before.
// 0 or an error: EINVAL (bad arguments), 12, 22 (no directory path), 89 (cancelled), EDEADLK
// (called from work of the index's own queues), ETIMEDOUT (not done within the time-out: 600
// seconds for KISerialize, seconds for the other form; nothing more is written to fd), or the
// stream's error.
KI_EXPORT int KISerialize(KIRef index, int fd) KI_NOEXCEPT;
KI_EXPORT int KISerializeWithTimeout(KIRef index, int fd, double seconds) KI_NOEXCEPT;
// Recreates the stream's files in dirFd (replacing an earlier restore's files): 0 or an error.
KI_EXPORT int KIDeserialize(int fd, int dirFd, KIFileOps fileOps) KI_NOEXCEPT;

// The state of the index's schedulers as text (retained; NULL for a bad index), and the same
// written to the log.
KI_EXPORT TSStringRef _KISchedulerCopyDump(KIRef index) KI_NOEXCEPT;
KI_EXPORT void _KIIssueSchedulerDump(KIRef index) KI_NOEXCEPT;
// Last resort when the disk is full: 1 when it waited for a running merge to stop, -1 when it
// gave up a content index mostly of deleted documents (the index becomes unavailable and is
// rebuilt), 0 otherwise (and for a bad index).
KI_EXPORT int _KIMinimizeDiskSpace(KIRef index) KI_NOEXCEPT;
// True when scoped queries can be answered from the index's stores.
KI_EXPORT Boolean KISupportsFastScoping(KIRef index) KI_NOEXCEPT;

// Maintenance. _KIGetAllOids calls back once with every object id of the content indexes (the
// array is the callback's to release), or with NULL and canceled true.
typedef void (*KIAllOidsCallback)(void *context, RLEOIDMutableArrayRef oids, Boolean canceled);
KI_EXPORT void _KIGetAllOids(KIRef index, KIAllOidsCallback callback, void *context) KI_NOEXCEPT;
KI_EXPORT void _KIConsistencyCheck(KIRef index) KI_NOEXCEPT;
KI_EXPORT void _KICheckIndexForDuplicateOids(KIRef index) KI_NOEXCEPT;
// Forces a rebuild at the next open and makes the index unavailable now.
KI_EXPORT void _KIIssueRecovery(KIRef index) KI_NOEXCEPT;
KI_EXPORT void _KIIssueCacheCleanup(KIRef index) KI_NOEXCEPT;
KI_EXPORT void _KIIssueVerify(KIRef index, uint32_t flags) KI_NOEXCEPT;
KI_EXPORT void _KIIssueSplit(KIRef index, Boolean live) KI_NOEXCEPT;
KI_EXPORT void _KIIssueFlush(KIRef index, Boolean live) KI_NOEXCEPT;

KI_EXTERN_C_END

#endif
