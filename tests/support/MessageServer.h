// A metadata server for tests, in-process: listens on a socket in a 0700 directory of a scratch
// directory, speaks the message framing of src/host/messages and answers each request through a
// handler, which may also stay silent or hang up. Every request is recorded.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ScratchDir.h"
#include "host/messages/Messages.h"

namespace kitest {

struct ServerReply {
    enum Kind { kSend, kSilent, kClose } kind = kSend;
    std::vector<uint8_t> frame;  // sent as is, length word included
    bool hangUp = false;         // close the connection after sending
};
// Called on the connection's thread; request holds the parsed message.
using ServerHandler = std::function<ServerReply(const host::MsgReply &request)>;

struct RecordedRequest {
    uint32_t id;
    std::vector<uint8_t> bytes;  // the message, then its descriptors' data
};

class MessageServer {
public:
    explicit MessageServer(ServerHandler handler);
    ~MessageServer();
    MessageServer(const MessageServer &) = delete;
    MessageServer &operator=(const MessageServer &) = delete;

    const std::string &socket_path() const { return socketPath_; }
    // A new send right to this server, expecting it to run as uid (default: this process).
    uint32_t port(uint32_t timeoutMs = 2000, uid_t uid = getuid()) const;
    // Stops answering and removes the socket: later connections fail.
    void stop();
    std::vector<RecordedRequest> requests() const;
    size_t request_count() const;

    // Reply helpers: a message of id+100 in the builder's form.
    static ServerReply reply(const host::MsgBuilder &m) {
        return {ServerReply::kSend, m.frame(0, 0)};
    }

private:
    void accept_loop();
    void serve(int fd);

    ScratchDir dir_;
    std::string socketPath_;
    ServerHandler handler_;
    int listenFd_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    mutable std::mutex lock_;
    std::vector<std::thread> workers_;
    std::vector<int> connections_;
    std::vector<RecordedRequest> requests_;
};

}  // namespace kitest
