// The path an open descriptor refers to now, read from its /proc/self/fd link. Uses only calls
// that are safe in a signal handler.
#pragma once

#include <cstddef>

// Path buffers of the library hold this many bytes.
constexpr size_t kRealPathSize = 1024;

namespace ki {

// The path into buf without the " (deleted)" mark of an unlinked file. False for descriptors
// that name no path (pipes, sockets) or a path that does not fit in size bytes with its
// terminator.
bool descriptor_path(int fd, char *buf, size_t size);

}  // namespace ki
