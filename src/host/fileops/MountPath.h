// The mount point of the file system holding a descriptor, from the process's mount table (the
// statfs of this platform names no mount path).
#pragma once

#include <cstddef>

// Writes the mount point into buf (NUL-terminated); false when the table cannot be read, has no
// entry for the descriptor's device, or the path does not fit.
bool ki_mount_path_for_fd(int fd, char *buf, size_t size);
