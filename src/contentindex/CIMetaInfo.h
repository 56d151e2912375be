// Meta info of a store's content indexes: the 28-byte "indexState" file that names the format of
// every content index of the store and how far its commits got. A writable store holds the file
// locked (flock, exclusive) from create or open until close; the lock serialises processes, not
// threads: the owner of the store serialises its own use of the record.
#pragma once

#include <cstdint>

struct fd_ptr;

// Index of the version table {63, 95, 96}: the content-index format a new store is made with.
typedef int CICompatibilityVersion;
enum : int {
    kCICompatibilityLegacy = 0,   // 63
    kCICompatibilityCurrent = 1,  // 95
    kCICompatibility96 = 2,       // 96
};

// Content-index format versions.
constexpr int kCIVersionLegacy = 63;
constexpr int kCIVersionCurrent = 95;
constexpr int kCIVersion96 = 96;

// Size of "indexState": seven little-endian u32 words.
constexpr int kCIMetaInfoFileSize = 28;

struct CIMetaInfo {
    int directory = -1;               // the store directory (not owned)
    fd_ptr *file = nullptr;           // "indexState", NULL when none
    int descriptor = -1;              // the file's pinned descriptor, -1 when not open
    uint32_t cleanGeneration = 0;     // raised at each committed sync
    uint32_t shadowedGeneration = 0;  // raised at each committed shadow copy; <= cleanGeneration
    uint32_t cleanScanCount = 0;      // sync-set indexes at the last clean commit
    uint32_t cleanLiveCount = 0;      // live-set indexes at the last clean commit
    uint32_t shadowScanCount = 0;     // sync-set indexes at the last shadow commit
    uint32_t shadowLiveCount = 0;     // live-set indexes at the last shadow commit
    // Verification results: in memory only.
    uint32_t verifiedScanCount = 0;
    uint32_t verifiedLiveCount = 0;
    int64_t lastVerifiedScanValue = -1;
    int64_t lastVerifiedLiveValue = -1;
    int verificationResult = 0;
    int version = 0;        // 63, 95 or 96
    bool readOnly = false;  // no lock is taken and nothing is written
};

// Thirteen document counters filled by opens and syncs of content indexes: for group g (0-2) and
// kind k (0-2) counter 3g + k, then counters 9 to 12.
struct CIDocCounts {
    uint64_t counts[13];
};
bool CIDocCountsNonEmpty(const CIDocCounts *counts);

// Clears every field; the descriptor becomes -1.
void CIMetaInfoInit(CIMetaInfo *info);
// Makes a new "indexState" (generations 0) in directory for a store of the given format and locks
// it. With refuseExisting an existing file is left untouched and the result is -1. 0, -1 or an
// error number; a lock that cannot be had even by waiting fails the create with its errno.
[[nodiscard]] int CIMetaInfoCreate(int directory, CIMetaInfo *info,
                                   CICompatibilityVersion compatibility, bool refuseExisting);
// Opens the existing file and, when writable, locks it (blocking when another process holds it).
// 0, -1 when the file cannot be opened, or the lock's errno.
[[nodiscard]] int CIMetaInfoOpenAndLock(int directory, bool readOnly, CIMetaInfo *info);
// Reads the file: 0, or -1 when it is short, missing, of an unknown kind, or its shadowed
// generation is above its clean one; a refused file leaves the record as it was. Kind 2 reads as
// 63, 3 and 4 as 95, 5 as 96. The compatibility argument does not change the outcome.
[[nodiscard]] int CIMetaInfoRead(CIMetaInfo *info, CICompatibilityVersion compatibility);
// Writes the file, with a full flush unless the process is terminating.
[[nodiscard]] int CIMetaInfoSync(CIMetaInfo *info);
// The same with the flush chosen by the caller. 0 or an error number (-1 for a short write that
// set no errno).
[[nodiscard]] int _CIMetaInfoSync(CIMetaInfo *info, bool fullFlush);
// Unlocks and closes the file and releases the file object; safe on a cleared record.
void CIMetaInfoClose(CIMetaInfo *info);

// The process-wide terminating flag: set once the host announces the process's end; syncs then
// skip their full flushes and opens stop early.
void CIProcessTerminating();
bool CIProcessIsTerminating();

namespace ki::testing {
// Clears the terminating flag (tests only).
void ci_reset_process_terminating();
}  // namespace ki::testing
