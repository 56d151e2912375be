// Request and reply messages to the metadata server over Unix-domain stream sockets. A message
// keeps the layout its services define (24-byte header, descriptors, 8-byte NDR record, fields;
// integers in host order); on the wire it is framed as
//     u32 frame length | the message's size bytes | the data of each descriptor, in order
// so out-of-line data travels inline and a descriptor's address word is 0. Each thread keeps its
// own connection per port (its reply port), so replies never interleave; a connection that timed
// out or failed is closed, so a late reply cannot answer a later request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace host {

constexpr uint32_t kMsgBitsSimple = 0x1513;
constexpr uint32_t kMsgBitsComplex = 0x80001513;
constexpr uint32_t kMsgComplexBit = 0x80000000;
constexpr uint32_t kMsgHeaderSize = 24;
constexpr uint32_t kMsgDescriptorSize = 16;
constexpr uint32_t kMsgNDRSize = 8;
constexpr uint32_t kMsgOOLWord = 0x01000100;  // out-of-line memory, copied, not deallocated
constexpr uint32_t kMsgOOLType = 1;           // top byte of a descriptor's second word
constexpr uint32_t kMsgStringMax = 1024;      // a string field's count, NUL included
constexpr uint32_t kMsgMaxFrame = 64u << 20;
constexpr uint32_t kMsgDefaultTimeoutMs = 30000;

// Header offsets.
constexpr size_t kMsgOffBits = 0, kMsgOffSize = 4, kMsgOffRemote = 8, kMsgOffLocal = 12,
                 kMsgOffId = 20;

// Transport results besides 0.
enum : int {
    kMsgSendInvalidData = 0x10000002,  // the request is malformed or too large
    kMsgSendInvalidDest = 0x10000003,  // no such right, or nobody listens on its socket
    kMsgSendTimedOut = 0x10000004,
    kMsgSendPeerRefused = 0x10000005,  // the socket's directory or peer is not the server's user
    kMsgSendFailed = 0x10000006,
    kMsgRcvTimedOut = 0x10004003,
    kMsgRcvTooLarge = 0x10004004,
    kMsgRcvInvalidData = 0x10004008,  // a frame that does not hold one whole message
    kMsgRcvPortDied = 0x10004009,     // the server closed the connection before replying
};

// Answers of the reply checks of generated senders.
enum : int {
    kMsgTypeError = -300,      // a reply of the wrong shape
    kMsgReplyMismatch = -301,  // the reply of another request
    kMsgServerDied = -308,     // the server dropped the reply right
};
constexpr uint32_t kMsgIdReplyRightDied = 71;

// The text for a transport or reply-check code ("(unknown)" for others).
const char *msg_error_string(int code);

// Builds one message: the header, then descriptors, then the NDR record and the fields.
// Descriptor data is referenced, not copied, until frame().
class MsgBuilder {
public:
    MsgBuilder(uint32_t id, bool complex);
    ~MsgBuilder();  // wipes the bytes: requests may carry an access token
    MsgBuilder(const MsgBuilder &) = delete;
    MsgBuilder &operator=(const MsgBuilder &) = delete;

    // Complex messages only, before ndr().
    void descriptor(const void *data, uint32_t size);
    void ndr();
    void u32(uint32_t v);
    void u64(uint64_t v);
    // A string field: offset word 0, count (NUL included), the bytes padded to 4. False (nothing
    // added) for a string of kMsgStringMax bytes or more.
    [[nodiscard]] bool str(const char *s);
    // Bytes padded to a multiple of 4.
    void bytes(const void *data, size_t n);

    uint32_t id() const { return id_; }
    size_t size() const { return body_.size(); }
    // The whole frame, length prefix included; header size and descriptor count filled in.
    std::vector<uint8_t> frame(uint32_t remotePort, uint32_t localPort) const;

private:
    uint32_t id_;
    bool complex_;
    std::vector<uint8_t> body_;
    std::vector<std::span<const uint8_t>> ool_;
};

// One received message: its bytes (size bytes, then the descriptors' data).
class MsgReply {
public:
    // Takes a frame's payload (after the length word); false when it does not hold exactly one
    // message and its descriptors' data.
    [[nodiscard]] bool parse(std::vector<uint8_t> &&payload);
    void clear();

    uint32_t bits() const { return u32_at_unchecked(kMsgOffBits); }
    uint32_t size() const { return size_; }
    uint32_t id() const { return u32_at_unchecked(kMsgOffId); }
    bool complex() const { return bits() & kMsgComplexBit; }
    uint32_t descriptor_count() const { return complex() ? u32_at_unchecked(kMsgHeaderSize) : 0; }
    // The type byte of descriptor i.
    uint32_t descriptor_type(uint32_t i) const;
    // The data of descriptor i (inline on the wire).
    std::span<const uint8_t> ool(uint32_t i) const;

    // Field reads at absolute offsets; false when the field passes size.
    [[nodiscard]] bool u32_at(size_t offset, uint32_t *v) const;
    [[nodiscard]] bool u64_at(size_t offset, uint64_t *v) const;
    const uint8_t *at(size_t offset) const { return bytes_.data() + offset; }

private:
    uint32_t u32_at_unchecked(size_t offset) const;
    std::vector<uint8_t> bytes_;
    uint32_t size_ = 0;
    std::vector<std::span<const uint8_t>> ool_;
};

// One round trip: sends request on the thread's connection for port and waits for one reply
// within the port's time-out. 0 or a transport code (reply then empty).
[[nodiscard]] int msg_send_receive(uint32_t port, const MsgBuilder &request, MsgReply *reply);

// Frame input and output on a stream socket, for both ends. deadline: monotonic nanoseconds.
// 0 or a transport code (send codes for writing, receive codes for reading).
[[nodiscard]] int msg_write_frame(int fd, const std::vector<uint8_t> &frame, uint64_t deadline);
[[nodiscard]] int msg_read_frame(int fd, std::vector<uint8_t> *payload, uint64_t deadline);
uint64_t msg_now();
uint64_t msg_deadline(uint32_t timeoutMs);

// Rounds n up to a multiple of 4.
constexpr size_t msg_pad4(size_t n) { return (n + 3) & ~size_t(3); }

}  // namespace host
