// The in-process test server: one thread accepts, one thread per connection answers in order.
#include "MessageServer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <host/QVMessagePort.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace kitest {

// Listens on a Unix stream socket and gives each accepted connection a thread that reads a frame,
// records it, asks the handler and writes the reply before reading on. Idle threads poll their
// socket together with one shared pipe; stop() writes a byte that nobody reads, so the pipe stays
// readable and wakes them all. lock_ guards the worker list and the recorded requests. The handler
// runs outside it, so with several connections it can be called concurrently.
MessageServer::MessageServer(ServerHandler handler) : dir_("msgsrv"), handler_(std::move(handler)) {
    const std::string d = dir_.path("srv");
    EXPECT_EQ(mkdir(d.c_str(), 0700), 0);
    // The umask can take bits from mkdir's mode; chmod sets exactly 0700.
    EXPECT_EQ(chmod(d.c_str(), 0700), 0);
    socketPath_ = d + "/s";
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    EXPECT_LT(socketPath_.size(), sizeof addr.sun_path);
    memcpy(addr.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
    EXPECT_EQ(bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listenFd_, 64), 0);
    EXPECT_EQ(pipe2(wake_, O_CLOEXEC), 0);
    acceptThread_ = std::thread([this] { accept_loop(); });
}

MessageServer::~MessageServer() {
    // The threads poll wake_[0], so the pipe is closed only after they are joined.
    stop();
    close(wake_[0]);
    close(wake_[1]);
}

uint32_t MessageServer::port(uint32_t timeoutMs, uid_t uid) const {
    const uint32_t p = QVMessagePortCreate(socketPath_.c_str(), uint32_t(uid), timeoutMs);
    EXPECT_NE(p, 0u);
    return p;
}

void MessageServer::stop() {
    if (stopping_.exchange(true)) return;
    (void)!write(wake_[1], "x", 1);
    // Once the accept thread is gone, no worker can be added behind the swap below.
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::thread> workers;
    {
        // The workers are joined without the lock, because serve() takes it to record a request
        // and would otherwise deadlock with the join.
        std::lock_guard hold(lock_);
        workers.swap(workers_);
    }
    for (std::thread &t : workers) t.join();
    close(listenFd_);
    unlink(socketPath_.c_str());
}

std::vector<RecordedRequest> MessageServer::requests() const {
    std::lock_guard hold(lock_);
    return requests_;
}

size_t MessageServer::request_count() const {
    std::lock_guard hold(lock_);
    return requests_.size();
}

void MessageServer::accept_loop() {
    for (;;) {
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) continue;
        if (p[1].revents) return;
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard hold(lock_);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void MessageServer::serve(int fd) {
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) continue;
        if (p[1].revents) break;
        std::vector<uint8_t> payload;
        if (host::msg_read_frame(fd, &payload, host::msg_deadline(5000)) != 0) break;
        host::MsgReply request;
        // parse() is given the payload by move, so the bytes for the record are copied first.
        const std::vector<uint8_t> copy = payload;
        if (!request.parse(std::move(payload))) break;
        {
            std::lock_guard hold(lock_);
            requests_.push_back({request.id(), copy});
        }
        ServerReply r = handler_(request);
        if (r.kind == ServerReply::kClose) break;
        if (r.kind == ServerReply::kSilent) {
            // Holds the connection open without an answer until stop().
            pollfd w{wake_[0], POLLIN, 0};
            while (poll(&w, 1, -1) < 0) {
            }
            break;
        }
        if (host::msg_write_frame(fd, r.frame, host::msg_deadline(5000)) != 0 || r.hangUp) break;
    }
    close(fd);
}

}  // namespace kitest
