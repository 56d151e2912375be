// Crash-state records: the fault guard appends one to the index directory's "qvs64-crash-state"
// for every fault that escapes a guarded region, the index core appends a bare one when it marks
// an index unavailable, and the open asks whether the index keeps crashing.
#pragma once

#include <cstdint>

// 1 when the records say the index keeps crashing, else 0. read_only: the volume is read-only
// (records live in a private copy under /var/db/Kestrum-V100); long_window: count crashes of the
// last 7200 s rather than 420 s. *last_crash_age (may be NULL) receives the age in seconds of the
// index's last record, -1 without one. A file that does not parse is deleted.
int check_crash_state(int dirfd, bool read_only, bool long_window, int64_t *last_crash_age);

// Appends a record with no fault and the current time.
void touch_crash_state(int dirfd);

// Appends one record: the fault's program counter and address, the exception type, the start time
// of the guarded region (seconds since the epoch) and whether a compaction was running. Uses only
// calls that are safe in a signal handler; a record that cannot be written is lost.
void write_out_crash_state(uint64_t pc, uint64_t address, uint64_t exception_type,
                           int64_t start_time, int dirfd, bool compacting);

namespace ki::testing {
// Directory of the private copies of read-only volumes; "/var/db/Kestrum-V100" when NULL.
extern const char *crash_state_private_dir;
}  // namespace ki::testing
