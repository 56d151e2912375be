// The serialised index stream: named files of a directory as one stream of zlib blocks, and back.
// Stream: u32 signature 0x733100, u32 version 1, u32 count, per file {u32 name length (1..256),
// name, blocks {u32 compressed length (1..286720), bytes of at most 256 KiB unpacked}, u32 0},
// u32 end signature. Names are single path components on both sides.
#pragma once

#include <host/Tessel.h>
#include <kestrum/KestrumIndex.h>

#include <cstddef>
#include <cstdint>

constexpr uint32_t kSerialSignature = 0x733100;
constexpr uint32_t kSerialVersion = 1;
constexpr size_t kSerialMaxName = 256;
constexpr size_t kSerialBlockSize = 262144;
constexpr size_t kSerialCompressedSize = 286720;

// Writes the named files of dirfd into outfd. 0, an errno value, -1 for a short write, or a zlib
// error. Stops at the first failure; what was written stays written.
[[nodiscard]] int ki_serialize(int dirfd, const char *const *names, size_t count, int outfd,
                               KIFileOps fileOps);
// The same with the names as an array of framework strings (UTF-8 of at most 1024 bytes each;
// EINVAL otherwise, before anything is written).
[[nodiscard]] int ki_serialize(int dirfd, TSArrayRef names, int outfd, KIFileOps fileOps);
// Recreates the files of the stream on infd in dirfd, replacing the contents of a file of the
// same name (an earlier restore); a symbolic link is refused (ELOOP), as is a file with another
// name elsewhere (EMLINK) or anything but a regular file (EINVAL). 0, an errno value, -1 for a
// short read, or a zlib error. Files written before a failure stay.
[[nodiscard]] int ki_deserialize(int infd, int dirfd, KIFileOps fileOps);

// Opens name in dirfd through the host's open (openat on dirfd when the host gives none), never
// following a symbolic link; name must be one path component. 0 and *fd, or an error and -1.
[[nodiscard]] int open_child(const KIFileOps &fileOps, int dirfd, const char *name, int flags,
                             int *fd);
// Logs text with the descriptor's path (or number), the error and its description.
void log_fd_error(int fd, int error, const char *text);
