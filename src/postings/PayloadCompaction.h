// Payload compaction: rewrites a read-only content index's postings or positions payload so that
// every term has exactly one record, in increasing new term id, with no links, pulses or term-id
// deltas. Each old pulse is reordered by new term id into a temporary file, then every reordered
// pulse is merged at once into the new payload while its term-id table is filled; a term held by
// several pulses gets the record that joining them pairwise, newer with next newer, would give.
// The old payload is only read: an interrupted compaction leaves it as it was and the new one
// unusable.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/KICancel.h"
#include "common/storage/BitVector.h"
#include "postings/Payload.h"

enum : int { kCompactPostings = 1, kCompactPositions = 2 };

struct CIExceptionCallbacks;

// Old term id -> new term id (0: the term is gone); count entries, count also the old term count.
// guard (or NULL) claims faults on newIds' mapping, with guardContext.
struct TermIdMap {
    const uint32_t *newIds;
    uint32_t count;
    const CIExceptionCallbacks *guard = nullptr;
    void *guardContext = nullptr;
};

// Compacts old into newPayload (a new payload whose table has a record for every new term id).
// deleted (or NULL) marks documents whose positions become the placeholder 01 00 (positions with
// document ids only). Temporary files go to tmpDirFd, or beside the old payload for -1, named
// from namePrefix. Returns 0, kCICanceled once cancel is set, or an error number (-1 or
// EILSEQ for malformed old data); newPayload is complete only on 0. filled (or NULL) follows the
// new table as it fills, in increasing term id: every record up to the id stored there (with
// release order) is final, so that a reader can take them while the rest is still written.
[[nodiscard]] int CICompactPayloads(PayloadData *newPayload, int kind, const bit_vector *deleted,
                                    const TermIdMap *map, PayloadData *old, const char *namePrefix,
                                    int tmpDirFd, const KICancelFlag *cancel,
                                    std::atomic<uint32_t> *filled = nullptr);

// ---- Parts, for tests ----

struct PayloadPulseEntry {
    uint64_t offset;  // first byte of the body
    uint64_t length;
    uint32_t baseTermId;
    uint32_t lastTermId;
    bool hasLength;  // positions records carry a length prefix (every pulse written here)
};
// Lists the pulses of a payload (headers found between pulse bodies outside the free window),
// newest first. 0 or the read's error.
[[nodiscard]] int PayloadListPulses(PayloadData *pd, std::vector<PayloadPulseEntry> *pulses);

// Tests set this to n > 0 to end the process right after the n-th write of a compaction, as a
// crash would; 0 (the default) turns that off.
extern std::atomic<long> gCompactionExitAfterWrites;
