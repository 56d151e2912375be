// Properties of an open index (a dictionary kept in the metadata object), its size, the idle
// signal and the path by which a damaged or full index is reported unavailable.
// Lock order: propertyLock, then the object store's own lock.
#pragma once

#include <host/Tessel.h>
#include <kestrum/KITypes.h>
#include <kestrum/KestrumIndex.h>

#include <cstdint>

#include "core/index/KestrumIndex.h"

struct db_obj;
struct ContentIndex;

void ki_set_property_entry(KIRef index, TSStringRef key, TSTypeRef value);
// storeNow writes the dictionary into the metadata object at once; dirty marks the store dirty.
void ki_set_property(KIRef index, TSStringRef key, TSTypeRef value, bool storeNow, bool dirty);
TSTypeRef ki_copy_property(KIRef index, TSStringRef key);  // retained, or NULL
TSDictionaryRef ki_copy_properties(KIRef index);           // an immutable copy, or NULL
// Loads the dictionary (creating the metadata object when create); out, when given, receives the
// metadata object. Whether a dictionary now exists.
bool ki_create_propertydict(KIRef index, db_obj **out, bool create) REQUIRES(index->propertyLock);

void ki_calculate_size(KIRef index, KISizeCallback callback, void *context);
int64_t ki_get_largest_oid(KIRef index);
void ki_index_inactive_request(KIRef index);
void ki_index_inactive(void *index, Boolean canceled);

// Cancels the index's queues and marks it unavailable once; the host hears of it once (the
// unavailable slot, or the low-space notice).
void _ki_makeUnavailable(KIRef index, bool lowSpace, bool touchCrashState, const char *reason);
void ki_recycleForBadIndex(KIRef index, ContentIndex *ci, const char *reason);
// The local notification posted for low disk space.
extern const char *const kKILowDiskSpaceNotification;
