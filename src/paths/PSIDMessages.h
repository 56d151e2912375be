// The metadata server's persistent-id service (ids 25000-25009) and indexer service (22000-22002):
// one sending function per message, taking the port, the request fields in order and places for
// the reply fields. Each answers 0, a transport code (host/messages), a non-zero return code of
// the server, or a reply check: kMsgServerDied for a reply with id 71, kMsgReplyMismatch for any
// other wrong id, kMsgTypeError for a reply of the wrong shape (complex bit, size, descriptor
// type, a count beyond its bound, a string without its NUL). A 36-byte simple reply is an error
// reply carrying its return code (kMsgTypeError when that is 0). Reply fields are written only
// when the answer is 0. Out-of-line data received is copied into the caller's vector.
#pragma once

#include <cstdint>
#include <vector>

namespace ki {

enum : uint32_t {
    kMsgServerOidToPath = 25000,
    kMsgServerOidToOidPath = 25001,
    kMsgServerOidToParent = 25002,
    kMsgServerPathToOidPath = 25003,
    kMsgServerPathToOid = 25004,
    kMsgServerOidToRetrovanePath = 25005,
    kMsgServerCheckPerms = 25006,
    kMsgServerCheckPermsWithPaths = 25007,
    kMsgServerVetPath = 25009,
    kMsgIndexerGetOidForPath = 22000,
    kMsgIndexerGetPathForOid = 22001,
    kMsgIndexerGetPathsForOids = 22002,
};
constexpr uint32_t kMsgReplyIdOffset = 100;
constexpr uint32_t kMsgMaxOidPath = 512;     // ids in an oid-path reply
constexpr uint32_t kMsgMaxAccess = 1024;     // access bytes in a check reply
constexpr uint32_t kMsgPathBlobMax = 40960;  // a path blob of the table-backed kind's check
constexpr uint32_t kMsgDirMapSize = 65536;   // the directory bitmap of a bulk check

// path: kMsgStringMax bytes.
[[nodiscard]] int serverOidToPath(uint32_t port, uint64_t oid, char *path, uint32_t *status);
// ids: kMsgMaxOidPath entries.
[[nodiscard]] int serverOidToOidPath(uint32_t port, uint64_t oid, uint32_t includeSelf,
                                     uint64_t *ids, uint32_t *count, uint32_t *status);
[[nodiscard]] int serverOidToParent(uint32_t port, uint64_t oid, uint64_t *parent,
                                    uint32_t *status);
[[nodiscard]] int serverPathToOidPath(uint32_t port, const char *path, uint32_t includeSelf,
                                      uint64_t *ids, uint32_t *count, uint32_t *status);
[[nodiscard]] int serverPathToOid(uint32_t port, const char *path, uint64_t *oid, uint32_t *status);
// snapshots: the snapshot numbers received (8 bytes each); outPath: kMsgStringMax bytes; date:
// the bits of a TSAbsoluteTime.
[[nodiscard]] int serverOidToRetrovanePath(uint32_t port, uint64_t oid, uint32_t flags,
                                           const char *path, std::vector<uint8_t> *snapshots,
                                           char *outPath, uint64_t *date, uint32_t *snapshotCount,
                                           uint32_t *status);
// access: kMsgMaxAccess bytes; bitmap: the directory bitmap received (at most kMsgDirMapSize).
[[nodiscard]] int serverCheckPerms(uint32_t port, const uint64_t *ids, uint32_t count,
                                   const void *scopeBlob, uint32_t scopeBlobSize,
                                   uint32_t scopeCount, uint32_t flags, uint64_t accessToken,
                                   std::vector<uint8_t> *bitmap, uint8_t *access,
                                   uint32_t *accessCount, uint32_t *status);
[[nodiscard]] int serverCheckPermsWithPaths(uint32_t port, const void *pathBlob, uint32_t blobSize,
                                            uint32_t count, uint32_t flags, uint64_t accessToken,
                                            uint8_t *access, uint32_t *accessCount,
                                            uint32_t *status);
[[nodiscard]] int serverVetPath(uint32_t port, const char *path, uint32_t device, uint32_t *status);
[[nodiscard]] int indexerGetOidForPath(uint32_t port, const char *path, uint32_t create,
                                       uint64_t *oid, uint32_t *status);
[[nodiscard]] int indexerGetPathForOid(uint32_t port, uint64_t oid, char *path, uint32_t *status);
// blob: the NUL-terminated paths received, one per id, in order.
[[nodiscard]] int indexerGetPathsForOids(uint32_t port, const uint64_t *ids, uint32_t count,
                                         std::vector<uint8_t> *blob, uint32_t *status);

// The check flags of serverCheckPerms and serverCheckPermsWithPaths.
constexpr uint32_t check_perms_flags(uint32_t priority, bool sandboxPostCheck, bool smallBatches) {
    return priority * 65536 + (sandboxPostCheck ? 4 : 0) + (smallBatches ? 1 : 0);
}
constexpr uint32_t check_paths_flags(bool sandboxPostCheck, bool existenceOnly, bool smallBatches) {
    return (sandboxPostCheck ? 4 : 0) + (existenceOnly ? 2 : 0) + (smallBatches ? 1 : 0);
}

}  // namespace ki
