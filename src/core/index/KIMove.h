// Moves of files and directories: the host reports moves (its persistent-id store already has
// them), they are journalled and queued on Set Attributes, and applied there to the reverse
// directory store, the directory overlay of a running merge, every content index, the items'
// objects and the live queries. A move that would close a loop or finds the path not yet
// consistent is retried later as a directory move, at most 1000 times.
#pragma once

#include <host/Tessel.h>
#include <kestrum/KITypes.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

struct KIJournal;

constexpr int32_t kKIMoveMaxRetries = 1000;

struct ki_move_ctx {
    bool givenParent = false;  // entries carry the new parent
    bool pairs = false;        // each entry is followed by one more word
    bool collectFixups = false;
    KIRef index = nullptr;
    int32_t retry = 0;
    KIJournal *journal = nullptr;  // one pending count on the journal holding the move's record
    std::vector<uint64_t> words;
};

bool ki_move_files(KIRef index, const uint64_t *list, size_t bytes);
bool ki_move_directories(KIRef index, const uint64_t *list, size_t bytes);
void ki_possible_moves(KIRef index, const oid_t *oids, TSIndex count);
// KIPossibleMovesBulk; journal: the journal a replayed record came from (counted), or NULL.
void ki_possible_moves_bulk(KIRef index, const uint64_t *files, size_t filesBytes,
                            const uint64_t *directories, size_t directoriesBytes,
                            KIJournal *journal);
void ki_health_check_files(KIRef index, const uint64_t *list, size_t bytes);

// Work functions (contexts freed here).
void moveFiles(void *move, unsigned char canceled);
void moveDirectories(void *move, unsigned char canceled);
// Runs on the Set Attributes queue.
void innerMoveFiles(ki_move_ctx *move);
void moveDirectoriesInner(ki_move_ctx *move);
// Queues a one-id directory move with retry + 1, or drops it past the limit.
void _KIResolveDirectory(KIRef index, uint64_t oid, int32_t retry);
// The directory that the reverse store does not hold, under its new parent: NULL on success,
// else the reason it was left (with *error set for a failed path lookup).
const char *processOneChildlessDirectory(KIRef index, uint64_t id, uint64_t newParent,
                                         int32_t retry, std::set<uint64_t> *fixups, int *error);

// Splits a move list into its moved ids (those not 0): false for a byte count that is not a
// multiple of 8 or a group that runs past the end.
bool ki_move_list_ids(const uint64_t *list, size_t bytes, std::vector<uint64_t> *ids);
