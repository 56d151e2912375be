// Senders of the persistent-id and indexer services: each builds its request at the offsets its
// message defines, makes one round trip and checks the reply's id, shape and counts before any
// field reaches the caller.
#include "paths/PSIDMessages.h"

#include <cstring>

#include "host/messages/Messages.h"

namespace ki {

namespace {

using host::kMsgTypeError;
using host::MsgBuilder;
using host::MsgReply;

// An error reply ends right after its return code, the 4 bytes at offset 32.
constexpr uint32_t kErrorReplySize = 36;
// At 8 bytes an id this is at most half a frame, and it keeps count * 8 from wrapping in 32 bits.
constexpr uint32_t kMsgMaxIds = host::kMsgMaxFrame / 16;  // ids of one request, with room left

// The checks every reply shares: its id, then an error reply, then the complex bit and the
// descriptors. 0 to go on, else the answer.
int check_shape(const MsgReply &r, uint32_t requestId, bool complex, uint32_t descriptors) {
    // A reply's id is the request's plus a fixed offset. If the reply right dies, a notice with
    // its own id arrives instead and is reported as a dead server, not as a mismatch.
    if (r.id() != requestId + kMsgReplyIdOffset)
        return r.id() == host::kMsgIdReplyRightDied ? host::kMsgServerDied
                                                    : host::kMsgReplyMismatch;
    // This must precede the complex test: a failed request that expects a complex reply is still
    // answered with this short simple one, and its code would otherwise be lost as a type error. A
    // code of 0 is an error too, since the promised fields are absent.
    if (!r.complex() && r.size() == kErrorReplySize) {
        uint32_t rc = 0;
        (void)r.u32_at(32, &rc);
        return rc ? int(rc) : kMsgTypeError;
    }
    if (r.complex() != complex) return kMsgTypeError;
    if (complex) {
        // Callers read r.ool(0) without a test of their own, relying on the number and type of
        // descriptors being settled here.
        if (r.descriptor_count() != descriptors) return kMsgTypeError;
        for (uint32_t i = 0; i < descriptors; ++i)
            if (r.descriptor_type(i) != host::kMsgOOLType) return kMsgTypeError;
    }
    return 0;
}

// A simple reply of a fixed size: the checks, then its return code.
int fixed_reply(const MsgReply &r, uint32_t requestId, uint32_t size) {
    // The shape check runs before the size check, so a 36-byte error reply yields its own code,
    // not a type error.
    if (int e = check_shape(r, requestId, false, 0)) return e;
    if (r.size() != size) return kMsgTypeError;
    uint32_t rc = 0;
    (void)r.u32_at(32, &rc);
    return int(rc);
}

// A string field at offset (offset word, count, bytes) followed by trailing bytes of fields
// that end the message; copied into out (kMsgStringMax bytes).
int read_string(const MsgReply &r, size_t offset, size_t trailing, char *out) {
    uint32_t count = 0;
    if (!r.u32_at(offset + 4, &count)) return kMsgTypeError;
    // The count includes the terminator, so even an empty string has a count of 1. The upper limit
    // keeps the copy within out and the size sum below from overflowing.
    if (count == 0 || count > host::kMsgStringMax) return kMsgTypeError;
    // The size must match exactly, which also proves that the bytes read next lie inside the
    // message. "/a" at offset 36 with 4 trailing bytes has count 3, padded to 4: 36 + 8 + 4 + 4 =
    // 52.
    if (r.size() != offset + 8 + host::msg_pad4(count) + trailing) return kMsgTypeError;
    const uint8_t *bytes = r.at(offset + 8);
    if (bytes[count - 1] != 0) return kMsgTypeError;
    memcpy(out, bytes, count);
    return 0;
}

int send(uint32_t port, const MsgBuilder &m, MsgReply *r) {
    return host::msg_send_receive(port, m, r);
}

// Replies of 25000 and 22001: return code, the path, then the status.
int path_reply(uint32_t port, uint32_t id, uint64_t oid, char *path, uint32_t *status) {
    MsgBuilder m(id, false);
    m.ndr();
    m.u64(oid);
    MsgReply r;
    if (int e = send(port, m, &r)) return e;
    if (int e = check_shape(r, id, false, 0)) return e;
    // The string is first read into a local buffer, because the return code is looked at only
    // afterwards; path stays untouched unless everything is accepted.
    char tmp[host::kMsgStringMax];
    if (int e = read_string(r, 36, 4, tmp)) return e;
    uint32_t rc = 0;
    (void)r.u32_at(32, &rc);
    if (rc) return int(rc);
    // Only the part up to the first zero byte is copied. The caller's buffer must be able to take
    // kMsgStringMax bytes.
    memcpy(path, tmp, strlen(tmp) + 1);
    (void)r.u32_at(r.size() - 4, status);
    return 0;
}

// Replies of 25001 and 25003: return code, count (at most 512), the ids, then the status.
int oid_path_reply(const MsgReply &r, uint32_t id, uint64_t *ids, uint32_t *count,
                   uint32_t *status) {
    if (int e = check_shape(r, id, false, 0)) return e;
    uint32_t n = 0;
    // The limit on n is tested before the size is computed, so 8 * n cannot wrap. Three ids need
    // 44 + 24 = 68 bytes: the ids fill 40 to 63 and the status sits at 64.
    if (!r.u32_at(36, &n) || n > kMsgMaxOidPath || r.size() != 44 + 8 * n) return kMsgTypeError;
    uint32_t rc = 0;
    (void)r.u32_at(32, &rc);
    if (rc) return int(rc);
    memcpy(ids, r.at(40), 8 * size_t(n));
    *count = n;
    (void)r.u32_at(40 + 8 * n, status);
    return 0;
}

// An id reply (25004, 22000): return code, oid, status.
int oid_reply(const MsgReply &r, uint32_t id, uint64_t *oid, uint32_t *status) {
    // The 48 bytes are the 36 up to and including the return code, 8 of id and 4 of status. After
    // this check the two reads are in range, and on an error neither output is written.
    if (int e = fixed_reply(r, id, 48)) return e;
    (void)r.u64_at(36, oid);
    (void)r.u32_at(44, status);
    return 0;
}

}  // namespace

// A return of 0 means only that a well-formed reply came back; the server's verdict on the request
// is delivered separately in *status.
int serverOidToPath(uint32_t port, uint64_t oid, char *path, uint32_t *status) {
    return path_reply(port, kMsgServerOidToPath, oid, path, status);
}

int indexerGetPathForOid(uint32_t port, uint64_t oid, char *path, uint32_t *status) {
    return path_reply(port, kMsgIndexerGetPathForOid, oid, path, status);
}

int serverOidToOidPath(uint32_t port, uint64_t oid, uint32_t includeSelf, uint64_t *ids,
                       uint32_t *count, uint32_t *status) {
    MsgBuilder m(kMsgServerOidToOidPath, false);
    m.ndr();
    m.u64(oid);
    // Only the low byte goes out, so any value from 1 to 255 counts as set, but 256 would be sent
    // as 0.
    m.u32(includeSelf & 0xFF);
    MsgReply r;
    if (int e = send(port, m, &r)) return e;
    return oid_path_reply(r, kMsgServerOidToOidPath, ids, count, status);
}

int serverPathToOidPath(uint32_t port, const char *path, uint32_t includeSelf, uint64_t *ids,
                        uint32_t *count, uint32_t *status) {
    MsgBuilder m(kMsgServerPathToOidPath, false);
    m.ndr();
    // A path the builder does not accept ends the call before anything is sent. The flag follows
    // the string, so its offset depends on the path's length.
    if (!m.str(path)) return host::kMsgSendInvalidData;
    m.u32(includeSelf & 0xFF);
    MsgReply r;
    if (int e = send(port, m, &r)) return e;
    return oid_path_reply(r, kMsgServerPathToOidPath, ids, count, status);
}

int serverOidToParent(uint32_t port, uint64_t oid, uint64_t *parent, uint32_t *status) {
    MsgBuilder m(kMsgServerOidToParent, false);
    m.ndr();
    m.u64(oid);
    MsgReply r;
    if (int e = send(port, m, &r)) return e;
    // A failed exchange leaves parent and status as the caller set them; remote_oid_to_parent
    // presets both.
    if (int e = fixed_reply(r, kMsgServerOidToParent, 48)) return e;
    (void)r.u64_at(36, parent);
    (void)r.u32_at(44, status);
    return 0;
}

int serverPathToOid(uint32_t port, const char *path, uint64_t *oid, uint32_t *status) {
    MsgBuilder m(kMsgServerPathToOid, false);
    m.ndr();
    if (!m.str(path)) return host::kMsgSendInvalidData;
    MsgReply r;
    if (int e = send(port, m, &r)) return e;
    return oid_reply(r, kMsgServerPathToOid, oid, status);
}

int indexerGetOidForPath(uint32_t port, const char *path, uint32_t create, uint64_t *oid,
                         uint32_t *status) {
    MsgBuilder m(kMsgIndexerGetOidForPath, false);
    m.ndr();
    if (!m.str(path)) return host::kMsgSendInvalidData;
    m.u32(create);
    MsgReply r;
    if (int e = send(port, m, &r)) return e;
    return oid_reply(r, kMsgIndexerGetOidForPath, oid, status);
}

int serverOidToRetrovanePath(uint32_t port, uint64_t oid, uint32_t flags, const char *path,
                             std::vector<uint8_t> *snapshots, char *outPath, uint64_t *date,
                             uint32_t *snapshotCount, uint32_t *status) {
    MsgBuilder m(kMsgServerOidToRetrovanePath, false);
    m.ndr();
    m.u64(oid);
    m.u32(flags);
    if (!m.str(path)) return host::kMsgSendInvalidData;
    MsgReply r;
    if (int e = send(port, m, &r)) return e;
    if (int e = check_shape(r, kMsgServerOidToRetrovanePath, true, 1)) return e;
    char tmp[host::kMsgStringMax];
    // The 16 trailing bytes are the date, the snapshot count and the status. They are read from
    // the end because the string before them varies: for "/a" the reply has 52 + 8 + 4 + 16 = 80
    // bytes, with the date at 64, the count at 72 and the status at 76.
    if (int e = read_string(r, 52, 16, tmp)) return e;
    uint32_t n = 0;
    (void)r.u32_at(r.size() - 8, &n);
    const auto mem = r.ool(0);
    // Snapshot memory must hold 8 bytes per counted entry, so 3 need 24. Empty memory is accepted
    // with any count, so callers must go by the bytes and not by *snapshotCount.
    if (!mem.empty() && mem.size() != 8 * size_t(n)) return kMsgTypeError;
    memcpy(outPath, tmp, strlen(tmp) + 1);
    (void)r.u64_at(r.size() - 16, date);
    *snapshotCount = n;
    (void)r.u32_at(r.size() - 4, status);
    // The bytes are copied out because the reply object ends with this function.
    snapshots->assign(mem.begin(), mem.end());
    return 0;
}

int serverCheckPerms(uint32_t port, const uint64_t *ids, uint32_t count, const void *scopeBlob,
                     uint32_t scopeBlobSize, uint32_t scopeCount, uint32_t flags,
                     uint64_t accessToken, std::vector<uint8_t> *bitmap, uint8_t *access,
                     uint32_t *accessCount, uint32_t *status) {
    // Tested before the multiplication below, so that the descriptor's size cannot wrap.
    if (count > kMsgMaxIds) return host::kMsgSendInvalidData;
    MsgBuilder m(kMsgServerCheckPerms, true);
    // The order of the builder calls is the message layout: the two descriptors first, ids before
    // scopes, then the inline fields.
    m.descriptor(ids, count * 8);
    m.descriptor(scopeBlob, scopeBlobSize);
    m.ndr();
    m.u32(flags);
    m.u32(count);
    m.u32(scopeBlobSize);
    m.u32(scopeCount);
    m.u64(accessToken);
    MsgReply r;
    if (int e = send(port, m, &r)) return e;
    if (int e = check_shape(r, kMsgServerCheckPerms, true, 1)) return e;
    uint32_t mapSize = 0, n = 0;
    if (!r.u32_at(52, &mapSize) || !r.u32_at(56, &n)) return kMsgTypeError;
    // The access bytes start at 60, and the status is the last word. Five entries pad to 8 and
    // make 72 bytes, with the status at 68. The caller's access array must hold kMsgMaxAccess
    // bytes.
    if (n > kMsgMaxAccess || r.size() != 64 + host::msg_pad4(n)) return kMsgTypeError;
    const auto mem = r.ool(0);
    // The size stated inline must agree with the memory received. The cap is what lets
    // merge_dir_map index its map without a check of its own.
    if (mem.size() != mapSize || mapSize > kMsgDirMapSize) return kMsgTypeError;
    memcpy(access, r.at(60), n);
    *accessCount = n;
    (void)r.u32_at(r.size() - 4, status);
    bitmap->assign(mem.begin(), mem.end());
    return 0;
}

int serverCheckPermsWithPaths(uint32_t port, const void *pathBlob, uint32_t blobSize,
                              uint32_t count, uint32_t flags, uint64_t accessToken, uint8_t *access,
                              uint32_t *accessCount, uint32_t *status) {
    MsgBuilder m(kMsgServerCheckPermsWithPaths, true);
    m.descriptor(pathBlob, blobSize);
    m.ndr();
    m.u32(flags);
    m.u32(blobSize);
    m.u32(count);
    m.u64(accessToken);
    MsgReply r;
    if (int e = send(port, m, &r)) return e;
    // The request carries a descriptor, but the answer is a simple message with the access bytes
    // inline, so no descriptors are expected here.
    if (int e = check_shape(r, kMsgServerCheckPermsWithPaths, false, 0)) return e;
    uint32_t n = 0;
    // The bytes start at 40 here, after the return code and the count: five entries make 44 + 8 =
    // 52 bytes, with the status at 48.
    if (!r.u32_at(36, &n) || n > kMsgMaxAccess || r.size() != 44 + host::msg_pad4(n))
        return kMsgTypeError;
    uint32_t rc = 0;
    (void)r.u32_at(32, &rc);
    if (rc) return int(rc);
    memcpy(access, r.at(40), n);
    *accessCount = n;
    (void)r.u32_at(r.size() - 4, status);
    return 0;
}

int serverVetPath(uint32_t port, const char *path, uint32_t device, uint32_t *status) {
    MsgBuilder m(kMsgServerVetPath, false);
    m.ndr();
    if (!m.str(path)) return host::kMsgSendInvalidData;
    m.u32(device);
    MsgReply r;
    if (int e = send(port, m, &r)) return e;
    // 40 bytes are the common 36 plus the status word.
    if (int e = fixed_reply(r, kMsgServerVetPath, 40)) return e;
    (void)r.u32_at(36, status);
    return 0;
}

int indexerGetPathsForOids(uint32_t port, const uint64_t *ids, uint32_t count,
                           std::vector<uint8_t> *blob, uint32_t *status) {
    if (count > kMsgMaxIds) return host::kMsgSendInvalidData;
    MsgBuilder m(kMsgIndexerGetPathsForOids, true);
    m.descriptor(ids, count * 8);
    m.ndr();
    m.u32(count);
    MsgReply r;
    if (int e = send(port, m, &r)) return e;
    if (int e = check_shape(r, kMsgIndexerGetPathsForOids, true, 1)) return e;
    uint32_t size = 0;
    // The inline part is fixed at 60 bytes, with the blob's size at 52 and the status at 56; the
    // paths themselves come in the descriptor's memory. An empty blob passes when the stated size
    // is 0, and its contents are not examined here.
    if (r.size() != 60 || !r.u32_at(52, &size) || r.ool(0).size() != size) return kMsgTypeError;
    const auto mem = r.ool(0);
    blob->assign(mem.begin(), mem.end());
    (void)r.u32_at(56, status);
    return 0;
}

}  // namespace ki
