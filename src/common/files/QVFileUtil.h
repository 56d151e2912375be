// Small file operations: real paths of descriptors and path names, opening and creating inside a
// system-wide directory without ever following a symbolic link, and opens and unlinks relative to
// a directory descriptor through the per-thread working directory.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>

#include "base/DescriptorPath.h"

// The descriptor's current path into buf (kRealPathSize bytes); NULL on failure or for -1.
char *faccurate_realpath(int fd, char *buf);
// The real path of path (relative paths: the thread's directory) into buf; NULL on failure.
// As root, a path refused with EACCES is looked at once more as the file's owner.
char *accurate_realpath(const char *path, char *buf);

// Open, or create with O_CREAT (then exclusively, with mode), an absolute path whose parent is
// not "/", refusing symbolic links, extra hard links and a parent reached through a link. A
// trailing "/" requires a directory. "/" alone opens the root. -1 with errno (EINVAL, EMLINK,
// ENOTDIR, EEXIST or the open's error).
[[nodiscard]] int nosymlink_open(const char *path, int flags, mode_t mode = 0);
[[nodiscard]] int nosymlink_mkdir(const char *path, mode_t mode);

// Splits path into buf (kRealPathSize bytes): the parent at the start of buf, and returns the
// last component (also inside buf). NULL when the path does not fit.
char *separate_path_parent_child(const char *path, char *buf);

// A listing of the directory from its start (a duplicate descriptor would share the offset of an
// earlier listing); NULL with errno. closedir ends it.
DIR *open_listing(int dirfd);

// Directory argument meaning the thread's current directory.
constexpr int kQVCurrentDir = -100;
// qv_unlinkat flag: remove a directory.
constexpr int kQVRemoveDir = 0x200;

[[nodiscard]] bool qv_savedir(int dirfd, int *saved);
void qv_resetdir(int saved);
[[nodiscard]] int qv_openat(int dirfd, const char *path, int flags, mode_t mode = 0);
[[nodiscard]] int qv_unlinkat(int dirfd, const char *path, int flags);

namespace ki::testing {
// Called by nosymlink_open between its lstat and its open with the last component (tests plant
// entries there). NULL in production.
extern void (*nosymlink_between_lstat_and_open)(const char *name);
}  // namespace ki::testing
