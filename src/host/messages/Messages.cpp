// Message transport to the metadata server: send rights as names of socket paths, per-thread
// connections checked against the server's user, framing and time-outs. The rights table is
// guarded by gPortsLock; connections belong to their thread and need no lock.
#include "host/messages/Messages.h"

#include <fcntl.h>
#include <host/QVMessagePort.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>

#include "base/KILog.h"
#include "base/KIMutex.h"
#include "base/UniqueFd.h"

namespace host {

namespace {

// Not changed once it is in gPorts, so threads read it without the lock.
struct Port {
    uint64_t serial;
    std::string path;
    std::string dir;
    uid_t uid;
    uint32_t timeoutMs;
};

KIMutex gPortsLock;
std::unordered_map<uint32_t, std::shared_ptr<const Port>> gPorts GUARDED_BY(gPortsLock);
// Names can come round again after the counter wraps, and 0 is skipped. Connections are therefore
// matched by serial, not by name.
uint32_t gNextName GUARDED_BY(gPortsLock) = 0x103;
uint64_t gNextSerial GUARDED_BY(gPortsLock) = 1;

// The returned pointer keeps the Port alive after the lock is released, so a send under way
// survives the removal of its right.
std::shared_ptr<const Port> find_port(uint32_t name) {
    KIMutexLock hold(gPortsLock);
    auto it = gPorts.find(name);
    return it == gPorts.end() ? nullptr : it->second;
}

// The calling thread's connections, one per right; closed with the thread, and dropped once
// their right is gone.
struct Connection {
    // Weak, so that a kept connection does not hold its right alive; expired() then shows that the
    // right is gone.
    std::weak_ptr<const Port> port;
    uint64_t serial;
    int fd;
};

struct Connections {
    std::vector<Connection> list;
    ~Connections() {
        for (Connection &c : list) close(c.fd);
    }
    // Returns this thread's connection for the port, or -1. The same pass closes connections whose
    // right has expired.
    int find(const Port &port) {
        int fd = -1;
        for (size_t i = 0; i < list.size();) {
            if (list[i].port.expired()) {
                close(list[i].fd);
                // The last element takes the freed place, so i is not advanced and the moved
                // element is examined next.
                list[i] = list.back();
                list.pop_back();
                continue;
            }
            if (list[i].serial == port.serial) fd = list[i].fd;
            ++i;
        }
        return fd;
    }
    // The entry leaves the list as its descriptor is closed; an entry left behind would name a
    // number that the next open may reuse.
    void drop(int fd) {
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i].fd == fd) {
                list[i] = list.back();
                list.pop_back();
                break;
            }
        close(fd);
    }
};

thread_local Connections tConnections;

// Waits for events until deadline, an absolute msg_now() time: 0 when ready, else an errno value.
// Time left is computed anew each round, so signals do not lengthen the wait.
int wait_fd(int fd, short events, uint64_t deadline) {
    for (;;) {
        const uint64_t now = msg_now();
        if (now >= deadline) return ETIMEDOUT;
        // Rounded up to whole milliseconds: with 1 ns left poll gets 1, where rounding down would
        // give 0 and a busy loop.
        const uint64_t left = (deadline - now + 999999) / 1000000;
        pollfd p{fd, events, 0};
        // The cap of one minute keeps the cast to int in range; a longer wait takes further
        // rounds.
        const int n = poll(&p, 1, left > 60000 ? 60000 : int(left));
        // Errors and hang-ups also end the wait; the caller's next socket call reports them.
        if (n > 0) return 0;
        if (n < 0 && errno != EINTR) return errno;
    }
}

// The socket's directory must be a directory (not a link) of mode 0700 owned by the server's
// user: nobody else can then place or replace the socket.
bool private_directory(const Port &port) {
    // The checks are made on the opened descriptor, so they describe one directory even if the
    // name is changed meanwhile. O_NOFOLLOW makes a link as the last component fail.
    const UniqueFd dir(open(port.dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!dir || fstat(dir.get(), &st) != 0) return false;
    // The mask includes the set-id and sticky bits, so mode 01700 is refused as well.
    return S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0700 && st.st_uid == port.uid;
}

// Gives a connected non-blocking socket in *out, or a kMsgSend code with *out untouched. UniqueFd
// closes the socket on every failure; release() hands it over only after the peer check.
int connect_port(const Port &port, uint64_t deadline, int *out) {
    if (!private_directory(port)) {
        kiLogError(LOG_GENERAL, "message socket directory %s is not private to uid %u",
                   port.dir.c_str(), unsigned(port.uid));
        return kMsgSendPeerRefused;
    }
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return kMsgSendFailed;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // QVMessagePortCreate refuses paths that would not fit in sun_path with their NUL, so this
    // copy needs no check of its own.
    memcpy(addr.sun_path, port.path.c_str(), port.path.size() + 1);
    for (;;) {
        if (connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) break;
        if (errno == EINTR) continue;
        if (errno == EINPROGRESS) {
            if (wait_fd(fd.get(), POLLOUT, deadline)) return kMsgSendTimedOut;
            // Writable means only that the attempt has ended; SO_ERROR tells whether it succeeded.
            int err = 0;
            socklen_t len = sizeof err;
            if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err)
                return kMsgSendInvalidDest;
            break;
        }
        if (errno == EAGAIN) {  // the server's backlog is full: try again until the deadline
            if (msg_now() >= deadline) return kMsgSendTimedOut;
            usleep(1000);
            continue;
        }
        return kMsgSendInvalidDest;
    }
    // Checked before any part of a request is written, so a process of another user does not
    // receive the data.
    ucred peer{};
    socklen_t len = sizeof peer;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof peer ||
        peer.uid != port.uid) {
        kiLogError(LOG_GENERAL, "message peer on %s is uid %u, not %u", port.path.c_str(),
                   unsigned(peer.uid), unsigned(port.uid));
        return kMsgSendPeerRefused;
    }
    *out = fd.release();
    return 0;
}

// Overwrites four bytes in the host's byte order; the vector must already reach at + 4. memcpy
// allows any alignment.
void put32(std::vector<uint8_t> &v, size_t at, uint32_t x) { memcpy(v.data() + at, &x, 4); }

// explicit_bzero is used because an ordinary memset before the memory is freed may be optimised
// away.
void wipe(std::vector<uint8_t> &v) {
    if (!v.empty()) explicit_bzero(v.data(), v.size());
}

}  // namespace

// The monotonic clock keeps deadlines unaffected by changes to the system time.
uint64_t msg_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// Widened before multiplying: 5000 ms is 5,000,000,000 ns, more than 32 bits hold.
uint64_t msg_deadline(uint32_t timeoutMs) { return msg_now() + uint64_t(timeoutMs) * 1000000ull; }

const char *msg_error_string(int code) {
    switch (code) {
        case 0:
            return "success";
        case kMsgSendInvalidData:
            return "send: malformed or oversized request";
        case kMsgSendInvalidDest:
            return "send: no such port or no server listening";
        case kMsgSendTimedOut:
            return "send: timed out";
        case kMsgSendPeerRefused:
            return "send: peer is not the server's user";
        case kMsgSendFailed:
            return "send: failed";
        case kMsgRcvTimedOut:
            return "receive: timed out";
        case kMsgRcvTooLarge:
            return "receive: message too large";
        case kMsgRcvInvalidData:
            return "receive: malformed frame";
        case kMsgRcvPortDied:
            return "receive: server closed the connection";
        case kMsgTypeError:
            return "reply: wrong type or size";
        case kMsgReplyMismatch:
            return "reply: wrong message id";
        case kMsgServerDied:
            return "reply: server dropped the reply port";
        default:
            return "(unknown)";
    }
}

// ---- Building ----

MsgBuilder::MsgBuilder(uint32_t id, bool complex) : id_(id), complex_(complex) {
    // A complex message keeps four bytes after the header for its descriptor count, which frame()
    // fills in along with the size and the ports.
    body_.resize(kMsgHeaderSize + (complex ? 4 : 0));
    put32(body_, kMsgOffBits, complex ? kMsgBitsComplex : kMsgBitsSimple);
    put32(body_, kMsgOffId, id);
}

MsgBuilder::~MsgBuilder() { wipe(body_); }

// For complex messages, and before any other field: MsgReply::parse expects the descriptors
// directly after the count. The blocks follow the body in the order of these calls.
void MsgBuilder::descriptor(const void *data, uint32_t size) {
    const size_t at = body_.size();
    body_.resize(at + kMsgDescriptorSize);  // the address word stays 0 on the wire
    put32(body_, at + 8, kMsgOOLWord);
    put32(body_, at + 12, size);
    ool_.emplace_back(static_cast<const uint8_t *>(data), size);
}

void MsgBuilder::ndr() {
    static const uint8_t kNDR[kMsgNDRSize] = {0, 0, 0, 0, 1, 0, 0, 0};
    body_.insert(body_.end(), kNDR, kNDR + kMsgNDRSize);
}

void MsgBuilder::u32(uint32_t v) {
    const size_t at = body_.size();
    body_.resize(at + 4);
    put32(body_, at, v);
}

void MsgBuilder::u64(uint64_t v) {
    const size_t at = body_.size();
    body_.resize(at + 8);
    memcpy(body_.data() + at, &v, 8);
}

bool MsgBuilder::str(const char *s) {
    // The count includes the NUL, and the scan stops at kMsgStringMax. A string with no NUL within
    // that range gives kMsgStringMax + 1 and is refused before anything is appended.
    const size_t n = strnlen(s, kMsgStringMax) + 1;
    if (n > kMsgStringMax) return false;
    u32(0);
    // The unpadded length, NUL included: "abc" is sent as 0, 4 and its four bytes.
    u32(uint32_t(n));
    bytes(s, n);
    return true;
}

void MsgBuilder::bytes(const void *data, size_t n) {
    const size_t at = body_.size();
    body_.resize(at + msg_pad4(n));
    // The test allows a null data pointer with n == 0; bytes added beyond n stay zero from the
    // resize.
    if (n) memcpy(body_.data() + at, data, n);
}

// Lays out a length word, the body, then the out-of-line blocks. The length word does not count
// itself and the header's size covers the body alone: a 60-byte body with a 100-byte block gives
// 160, 60 and a vector of 164 bytes. Only the copy is filled in, so the builder stays unchanged.
std::vector<uint8_t> MsgBuilder::frame(uint32_t remotePort, uint32_t localPort) const {
    size_t total = body_.size();
    for (const auto &o : ool_) total += o.size();
    std::vector<uint8_t> f(4 + total);
    put32(f, 0, uint32_t(total));
    memcpy(f.data() + 4, body_.data(), body_.size());
    put32(f, 4 + kMsgOffSize, uint32_t(body_.size()));
    put32(f, 4 + kMsgOffRemote, remotePort);
    put32(f, 4 + kMsgOffLocal, localPort);
    if (complex_) put32(f, 4 + kMsgHeaderSize, uint32_t(ool_.size()));
    size_t at = 4 + body_.size();
    for (const auto &o : ool_) {
        if (!o.empty()) memcpy(f.data() + at, o.data(), o.size());
        at += o.size();
    }
    return f;
}

// ---- Receiving ----

uint32_t MsgReply::u32_at_unchecked(size_t offset) const {
    uint32_t v = 0;
    // Outside the payload the result is 0, so callers for whom 0 would be misleading check the
    // range first.
    if (offset + 4 <= bytes_.size()) memcpy(&v, bytes_.data() + offset, 4);
    return v;
}

// Takes over the payload and checks that header size, descriptors and blocks account for every
// byte. After a false return the reply may be partly filled; msg_send_receive clears it.
bool MsgReply::parse(std::vector<uint8_t> &&payload) {
    clear();
    bytes_ = std::move(payload);
    if (bytes_.size() < kMsgHeaderSize) return false;
    size_ = u32_at_unchecked(kMsgOffSize);
    if (size_ < kMsgHeaderSize || size_ > bytes_.size()) return false;
    size_t at = size_;
    if (complex()) {
        if (size_ < kMsgHeaderSize + 4) return false;
        const uint32_t n = u32_at_unchecked(kMsgHeaderSize);
        // Dividing the room available, rather than multiplying n, keeps a huge count from
        // overflowing the check.
        if (n > (size_ - kMsgHeaderSize - 4) / kMsgDescriptorSize) return false;
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t len = u32_at_unchecked(kMsgHeaderSize + 4 + i * kMsgDescriptorSize + 12);
            // at never passes the end of bytes_, so the subtraction cannot wrap.
            if (len > bytes_.size() - at) return false;
            // The block is a view into bytes_, valid until the next clear() or parse().
            ool_.emplace_back(bytes_.data() + at, len);
            at += len;
        }
    }
    return at == bytes_.size();
}

void MsgReply::clear() {
    bytes_.clear();
    ool_.clear();
    size_ = 0;
}

uint32_t MsgReply::descriptor_type(uint32_t i) const {
    // The type is the top byte of the word at offset 8 in the descriptor. i is not compared with
    // the count; beyond the payload the type reads as 0.
    return u32_at_unchecked(kMsgHeaderSize + 4 + i * kMsgDescriptorSize + 8) >> 24;
}

std::span<const uint8_t> MsgReply::ool(uint32_t i) const {
    // An index out of range looks the same as an empty block.
    return i < ool_.size() ? ool_[i] : std::span<const uint8_t>();
}

bool MsgReply::u32_at(size_t offset, uint32_t *v) const {
    // Measured against size_, not the whole payload, so a field read cannot run on into the
    // out-of-line data.
    if (offset + 4 > size_) return false;
    *v = u32_at_unchecked(offset);
    return true;
}

bool MsgReply::u64_at(size_t offset, uint64_t *v) const {
    if (offset + 8 > size_) return false;
    memcpy(v, bytes_.data() + offset, 8);
    return true;
}

// ---- Frames ----

int msg_write_frame(int fd, const std::vector<uint8_t> &frame, uint64_t deadline) {
    size_t done = 0;
    while (done < frame.size()) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE; without it SIGPIPE would by default end the
        // process. A short send continues from done.
        const ssize_t n = send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (wait_fd(fd, POLLOUT, deadline)) return kMsgSendTimedOut;
            continue;
        }
        // A connection closed by the peer gets its own code, the one for which msg_send_receive
        // tries again.
        return errno == EPIPE || errno == ECONNRESET ? kMsgSendInvalidDest : kMsgSendFailed;
    }
    return 0;
}

namespace {

int read_exact(int fd, uint8_t *to, size_t n, uint64_t deadline) {
    size_t done = 0;
    while (done < n) {
        const ssize_t r = recv(fd, to + done, n - done, 0);
        if (r > 0) {
            done += size_t(r);
            continue;
        }
        // The peer closed before n bytes had come, whether between frames or inside one.
        if (r == 0) return kMsgRcvPortDied;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (wait_fd(fd, POLLIN, deadline)) return kMsgRcvTimedOut;
            continue;
        }
        return kMsgRcvPortDied;
    }
    return 0;
}

}  // namespace

int msg_read_frame(int fd, std::vector<uint8_t> *payload, uint64_t deadline) {
    uint32_t length = 0;
    if (int err = read_exact(fd, reinterpret_cast<uint8_t *>(&length), 4, deadline)) return err;
    // Checked before the resize, so a bad length cannot cause a huge allocation.
    if (length > kMsgMaxFrame) return kMsgRcvTooLarge;
    payload->resize(length);
    return read_exact(fd, payload->data(), length, deadline);
}

int msg_send_receive(uint32_t name, const MsgBuilder &request, MsgReply *reply) {
    reply->clear();
    const std::shared_ptr<const Port> port = find_port(name);
    if (!port) return kMsgSendInvalidDest;
    if (request.size() > kMsgMaxFrame) return kMsgSendInvalidData;
    // One deadline covers connecting, sending, the second try and the reply together.
    const uint64_t deadline = msg_deadline(port->timeoutMs);
    std::vector<uint8_t> frame = request.frame(name, 0);
    // The length word is left out, so the limit matches the one msg_read_frame applies.
    if (frame.size() - 4 > kMsgMaxFrame) {
        wipe(frame);
        return kMsgSendInvalidData;
    }
    int err = 0;
    int fd = tConnections.find(*port);
    // A kept connection may have been closed by a server that restarted: one fresh try.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool fresh = fd < 0;
        if (fresh) {
            if ((err = connect_port(*port, deadline, &fd))) break;
            // Listed at once, so that drop() or the end of the thread closes it.
            tConnections.list.push_back({port, port->serial, fd});
        }
        err = msg_write_frame(fd, frame, deadline);
        if (!err) break;
        tConnections.drop(fd);
        fd = -1;
        // Only a kept connection found closed earns the second round, which sends the whole frame
        // again on a new one. A time-out, or any failure on a fresh connection, is final.
        if (fresh || err != kMsgSendInvalidDest) break;
    }
    wipe(frame);
    if (err) return err;
    std::vector<uint8_t> payload;
    // No retry from here on: the request has gone out whole and the server may already have acted
    // on it.
    err = msg_read_frame(fd, &payload, deadline);
    if (!err && !reply->parse(std::move(payload))) err = kMsgRcvInvalidData;
    if (err) {
        // After a failed read the stream may still hold part of this reply, or receive it late; on
        // a reused connection it would be taken for the answer to the next request.
        tConnections.drop(fd);
        reply->clear();
    }
    return err;
}

}  // namespace host

using namespace host;

uint32_t QVMessagePortCreate(const char *socketPath, uint32_t serverUid,
                             uint32_t replyTimeoutMs) noexcept {
    sockaddr_un addr;
    // The path must be absolute because it is used only at connect time, when the current
    // directory may differ. The length test leaves room for the NUL.
    if (!socketPath || socketPath[0] != '/' || strlen(socketPath) >= sizeof addr.sun_path) {
        errno = EINVAL;
        return 0;
    }
    try {
        std::string path(socketPath);
        const size_t slash = size_t(strrchr(socketPath, '/') - socketPath);
        // The part before the last slash, which private_directory checks: "/run/x/sock" gives
        // "/run/x", and "/sock" gives "/".
        std::string dir = slash == 0 ? std::string("/") : std::string(socketPath, slash);
        KIMutexLock hold(gPortsLock);
        while (gNextName == 0 || gPorts.count(gNextName)) ++gNextName;
        // The loop before has passed over 0, which callers read as failure, and names still in
        // use.
        const uint32_t name = gNextName++;
        gPorts.emplace(name, std::make_shared<const Port>(Port{
                                 gNextSerial++, std::move(path), std::move(dir), uid_t(serverUid),
                                 replyTimeoutMs ? replyTimeoutMs : kMsgDefaultTimeoutMs}));
        return name;
    } catch (const std::bad_alloc &) {
        // The function is noexcept, so an exception that got out would end the process; lack of
        // memory becomes 0 with ENOMEM.
        errno = ENOMEM;
        return 0;
    }
}

int QVMessagePortDeallocate(uint32_t name) noexcept {
    KIMutexLock hold(gPortsLock);
    // Removes only the table's reference. Calls under way finish on their own, and each thread
    // closes its connection at its next find() after the Port is gone, or when it ends. The error
    // is returned, not put in errno.
    return gPorts.erase(name) ? 0 : EINVAL;
}
