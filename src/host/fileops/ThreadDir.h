// Per-thread current directory: Linux has no per-thread cwd, so each thread keeps a directory
// descriptor of its own and every relative file operation goes through the *at() calls with it.
#pragma once

#include <cstddef>

namespace host {

// The calling thread's directory descriptor, or AT_FDCWD when none is set.
int thread_dir_fd();

// Makes dirfd (not owned; the caller keeps it open) the calling thread's directory, or clears it
// with -1. Returns the previous descriptor (-1 when none).
int set_thread_dir_fd(int dirfd);

// Path of the calling thread's directory into buf (NUL-terminated); false when it cannot be had.
// Falls back to the process directory when the thread has none of its own.
bool thread_dir_path(char *buf, size_t size);

}  // namespace host
