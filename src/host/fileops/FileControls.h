// Linux forms of the file controls the library expects beyond POSIX: the real path of a
// descriptor, full and data flushes, uncached I/O, read advice, the zero-fill request and the
// package check. Each returns 0 or -1 with errno unless said otherwise.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace host {

// Flush to the medium: data and metadata, including the drive's write cache.
int full_flush(int fd);
// Flush of the data and of the metadata needed to read it back (size), not timestamps.
int data_flush(int fd);

// Uncached I/O: on drops the file's cached pages and keeps dropping them (advice, not a mode);
// off returns to normal caching. The single-writer hint has no Linux counterpart and succeeds.
int set_no_cache(int fd, bool on);
int set_single_writer(int fd, bool on);

// Asks for count bytes at offset to be read ahead.
int read_advise(int fd, off_t offset, off_t count);

// Zero-fill of a file's unwritten range: Linux file systems always read unwritten ranges as
// zeros, so the request holds by itself; it only checks that the name exists in dirfd.
int volume_zero_fill(int dirfd, const char *name, bool on);

// The calling user's temporary directory: $TMPDIR when set and absolute, else "/tmp". False when
// it does not fit in size bytes (NUL included).
bool user_temp_dir(char *buf, size_t size);

// Which component of path is a package: Linux has no packages; always -1 with ENOTSUP.
int package_component(const char *path);

// Whether path lies in a package: positive in one, 0 not, negative when it cannot tell. Linux
// has no packages: 0 unless a test has set a predicate (nullptr restores the default).
using PackagePredicate = int (*)(const char *path);
int package_check(const char *path);
void set_package_predicate(PackagePredicate predicate);

}  // namespace host
