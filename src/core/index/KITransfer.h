// Transfer of one item's attributes to another object id (a save that replaces the file), and
// the two item operations fed from outside the write path: a newly uniqued localized value for
// the localized terms, and indexing one migrated item.
#pragma once

#include <kestrum/KestrumIndex.h>

#include <cstdint>

struct datastore_info;
struct db_obj;

struct ki_transfer_attr_ctx {
    KIRef index;
    uint64_t source;
    uint64_t destination;
    KITransferCallback callback;  // may be NULL
    void *callbackContext;
    bool keepSource;
};

// Queues the transfer on the Set Attributes queue: false (errno EINVAL) for an index that is not
// open or has no such queue, or a zero object id.
bool ki_transfer_attributes(KIRef index, uint64_t destination, uint64_t source,
                            KITransferCallback callback, void *callbackContext, bool keepSource);
// The work function (context: ki_transfer_attr_ctx, freed here in every case).
void transferAttributes(void *context, Boolean canceled);

// Adds the uniqued localized value id to the index's localized terms.
void ki_handle_new_unique_localized_field(KIRef index, uint32_t valueId);
// Indexes one migrated object into ci: 0, or the content index's error. index is handed to the
// low-disk-space wait (may be NULL).
int ki_updateIndexForMigrate(datastore_info *store, void *ci, db_obj *object, const uint64_t *path,
                             int pathLength, uint32_t groupFieldId, const uint32_t *includedIds,
                             int includedCount, KIRef index);
