// Per-thread current directory: Linux has no per-thread cwd, so each thread keeps a directory
// descriptor of its own and every relative file operation goes through the *at() calls with it.
// The process-wide current directory is never changed.
#pragma once

#include <cstddef>

namespace host {

// The calling thread's directory descriptor, or AT_FDCWD when none is set.
int thread_dir_fd();

// Makes dirfd (not owned; the caller keeps it open) the calling thread's directory, or clears it
// with -1. Returns the previous descriptor (-1 when none). Low level: the enter/leave pair below
// is what the library uses.
int set_thread_dir_fd(int dirfd);

// Path of the calling thread's directory into buf (NUL-terminated); false when it cannot be had.
// Falls back to the process directory when the thread has none of its own.
bool thread_dir_path(char *buf, size_t size);

// Enters dirfd (not owned; it stays open until the matching leave): it becomes the thread's
// directory and *saved receives the previous one (-1: the process directory). False, with nothing
// changed, when dirfd is not an open directory. Each successful enter is paired with one
// leave_thread_dir(saved) on the same thread, innermost first.
bool enter_thread_dir(int dirfd, int *saved);

// Leaves the directory entered last: saved is current again.
void leave_thread_dir(int saved);

}  // namespace host
