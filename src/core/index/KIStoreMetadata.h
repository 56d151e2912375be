// The index metadata object (object id 1 of the object store): "_kStoreMetadataVersion", the
// store cookie "kQVStoreUUID", the properties "kQVStoreProperties" and the accumulated sizes
// "kQVStoreAccumulatedSizes"; and the save and restore of the store's page cache.
#pragma once

#include <host/Tessel.h>
#include <kestrum/KITypes.h>
#include <sys/types.h>

#include <cstdint>

struct db_obj;

constexpr uint64_t kKIMetadataOid = 1;
constexpr uint32_t kKIStoreMetadataVersion = 0x1000d;

// Object 1 (release with db_release_obj), created when missing and create is set; NULL without a
// store or when it cannot be had.
db_obj *ki_create_indexmetadata(KIRef index, bool create);
// The cookie UUID (held by the index), computed on first use.
TSUUIDRef ki_storecookieRef(KIRef index);
const uint8_t *ki_storecookie(KIRef index);
void ki_set_store_cookie(KIRef index, TSUUIDRef uuid);
bool ki_has_persistent_store_cookie(KIRef index);
// Writes the property dictionary into the metadata object when it is dirty: 0 or the store's
// error.
int ki_store_propery_cache(KIRef index);
// Writes the 19 counters (152 bytes) as "kQVStoreAccumulatedSizes": 0 or the store's error.
int ki_storesizes(KIRef index);
// Reads them back: true when the field was there (76 bytes widen 19 u32 counters).
bool ki_restore_sizes(KIRef index);
int ki_serialize_cache_data(KIRef index, int fd, off_t *offset);
int ki_restore_cache_data(KIRef index, int fd, off_t *offset);
