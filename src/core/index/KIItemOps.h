// Item operations that run inside another operation's work: use dates, the reimport check,
// deleting one document, and the helpers later operations share (the document-id rewrite of
// stored objects, the low-disk-space wait, the hold queue, ensuring a path in the reverse store).
#pragma once

#include <kestrum/KITypes.h>

#include <cstdint>

#include "core/sched/KIScheduler.h"

struct datastore_info;
struct db_obj;

// Deletes the document from the content index that holds it (the store is marked dirty first).
void deleteIndexDocument(KIRef index, uint64_t docId, uint64_t oid);
// Records a use of the object (usedDate: absolute time or NAN for none; time the moment when no
// date is given, -INFINITY for none).
void markItemAsUsed(datastore_info *store, db_obj **obj, double usedDate, double time);
// Whether an item without a plain content type should be imported again (then it carries an
// empty content type).
bool candidateForReimport(KIRef index, db_obj **obj);
// The read callback of the object store for the index's document-id remappings (none until the
// remappings are kept: the object is left as read).
void ki_docIdRewriteCallback(db_obj *obj, void *remappings);
// Waits while a compaction has the index's queues resumed: true when it waited.
bool lowDiskSpaceCallback(void *index);
// The hold queue's dispatch queue, suspended first when asked; NULL without a hold queue.
ki_dispatch_queue_t getHoldQueue(KIRef index, bool suspend);
// True only when the persistent-id store, under its own credential, reports the item missing
// (ENOENT) while the volume root still resolves: a failed lookup on an absent or unmounted volume
// never counts as a gone item, so nothing is deleted for it.
bool ki_item_confirmed_gone(KIRef index, uint64_t oid);
// Writes the chain of ancestors of id (path: its parent first, depth entries) into the reverse
// directory store: the depth of the chain as the store now has it, which path receives (path has
// room for kReverseStoreMaxPath entries), or -1 with *error set (22 unless the store said why, 0
// for a chain that would close a loop).
int ki_directoryStoreEnsurePath(KIRef index, uint64_t id, uint64_t *path, int depth, void *fixups,
                                int *error);
