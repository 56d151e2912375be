// Shared by the content index's own files only.
#pragma once

#include <functional>
#include <string>

#include "contentindex/ContentIndex.h"

// prefix + name.
std::string index_fileName(const char *prefix, const char *name);
void index_fillCreatorStrings(ContentIndexPtr index);
// The library version string written into heads as creator and writer.
const char *index_buildString();
// Clears the fields a head restores (locks and files stay).
void index_resetForHeadRead(ContentIndexPtr index);
// With the set lock pair held exclusively: keeps the first lock, holds the second shared.
void index_setLockDowngrade(ContentIndexPtr index);
// A new empty live set for the index (progress callback, base, payloadCount, flags, full
// properties, positions lock).
TermUpdateSetRef index_newDeltaSet(ContentIndexPtr index);
// Restores "indexUpdates" into the index's vectors and live set; 0 or an error (-1 for a bad tag).
int index_readUpdatesFile(ContentIndexPtr index, const KICancelFlag *canceled);
double index_now();
// Empties a file of the directory; 0 or -1.
int truncate_at(int dirFd, const char *name);
// Runs run(0) on the calling thread and run(1) .. run(count - 1) each on a helper of its own in
// the caller's thread directory; all have ended when it returns. A step whose helper cannot start
// runs on the caller after the others.
void ci_side_by_side(int count, const std::function<void(int)> &run);
// A compaction stores an index's flags whole while it swaps its files, under locks a sync does
// not take: they are read as a whole too.
inline uint32_t flags_of(const ContentIndex *index) {
    return __atomic_load_n(&index->flags, __ATOMIC_ACQUIRE);
}
// Checks the sync-count stamps of the trie and forward-store files against the head's; 0 or -1.
int index_checkSyncStamps(ContentIndexPtr index);
