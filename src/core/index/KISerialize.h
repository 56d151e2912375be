// Writing an index's files into one stream and reading them back, the scheduler dump, and the
// disk-space relief. A serialisation runs behind every update queued before it (hold, Set
// Attributes, Flush) with compaction suspended, and its caller waits for it with a time-out.
#pragma once

#include <host/Tessel.h>
#include <kestrum/KestrumIndex.h>

#include <cstdint>

// How long KISerialize waits for its chain when the host names no time-out.
constexpr double kKISerializeDefaultTimeout = 600.0;

// Syncs the index and writes its files to fd: 0, 12 (no memory), 22 (no directory path), 89
// (cancelled), EDEADLK when called from a unit of one of the index's own roots (the chain would
// wait for the caller), ETIMEDOUT when the chain did not end in time (it then writes nothing
// more to fd), or the stream's error.
[[nodiscard]] int ki_serialize_index(KIRef index, int fd, double timeoutSeconds);
// The names ki_serialize_index writes, in order (for checks): the kept files of the directory,
// "store.db", then the content-index files. NULL without a directory path.
TSMutableArrayRef ki_serialization_names(KIRef index);
[[nodiscard]] int ki_deserialize_index(int infd, int dirfd, KIFileOps ops);

// "Scheduler state:\n<<<<<<<<\n", one line per scheduler, ">>>>>>>>\n" (retained); NULL for no
// index.
TSStringRef ki_scheduler_copy_dump(KIRef index);
void ki_issue_scheduler_dump(KIRef index);

// 1 when it asked a running merge to stop and waited until it ended, -1 when it gave up a
// content index (the index becomes unavailable so the host rebuilds it), else 0.
int ki_minimize_disk_space(KIRef index);
