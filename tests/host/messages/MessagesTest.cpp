// The message transport: frames and descriptors arrive whole, the socket's directory and peer
// are checked, and a dead, silent or misbehaving server gives a transport code, never a hang or
// a reply that belongs to another request.
#include "host/messages/Messages.h"

#include <gtest/gtest.h>
#include <host/QVMessagePort.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>

#include "MessageServer.h"
#include "TestLog.h"

namespace {

using host::MsgBuilder;
using host::MsgReply;
using kitest::MessageServer;
using kitest::ServerReply;

// Answers with id + 100, echoing the request's first u32 field and its descriptors.
ServerReply echo(const MsgReply &request) {
    MsgBuilder m(request.id() + 100, request.complex());
    std::vector<std::vector<uint8_t>> ool;
    for (uint32_t i = 0; i < request.descriptor_count(); ++i) {
        auto d = request.ool(i);
        ool.emplace_back(d.begin(), d.end());
    }
    for (const auto &d : ool) m.descriptor(d.data(), uint32_t(d.size()));
    m.ndr();
    uint32_t field = 0;
    const size_t at = request.complex() ? 24 + 4 + 16 * request.descriptor_count() + 8 : 32;
    (void)request.u32_at(at, &field);
    m.u32(field);
    return MessageServer::reply(m);
}

TEST(Messages, RequestsAndDescriptorsArriveWhole) {
    MessageServer server(echo);
    const uint32_t port = server.port();
    struct Case {
        bool complex;
        std::vector<uint32_t> oolSizes;
    } cases[] = {{false, {}}, {true, {0}}, {true, {1, 8192}}, {true, {65536, 3, 0}}};
    uint32_t field = 7;
    for (const Case &c : cases) {
        std::vector<std::vector<uint8_t>> data;
        MsgBuilder m(5000, c.complex);
        for (uint32_t n : c.oolSizes) {
            data.emplace_back(n);
            for (uint32_t i = 0; i < n; ++i) data.back()[i] = uint8_t(i * 7 + n);
            m.descriptor(data.back().data(), n);
        }
        m.ndr();
        m.u32(++field);
        MsgReply r;
        ASSERT_EQ(host::msg_send_receive(port, m, &r), 0);
        EXPECT_EQ(r.id(), 5100u);
        EXPECT_EQ(r.complex(), c.complex);
        ASSERT_EQ(r.descriptor_count(), c.oolSizes.size());
        for (size_t i = 0; i < data.size(); ++i) {
            EXPECT_EQ(r.descriptor_type(uint32_t(i)), host::kMsgOOLType);
            auto got = r.ool(uint32_t(i));
            EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), data[i]);
        }
        uint32_t echoed = 0;
        ASSERT_TRUE(r.u32_at(r.size() - 4, &echoed));
        EXPECT_EQ(echoed, field);
    }
    // The request's layout on the wire: header words, NDR, then the fields.
    const auto last = server.requests().back().bytes;
    uint32_t bits, size, id, count, word;
    memcpy(&bits, &last[0], 4);
    memcpy(&size, &last[4], 4);
    memcpy(&id, &last[20], 4);
    memcpy(&count, &last[24], 4);
    memcpy(&word, &last[28 + 8], 4);
    EXPECT_EQ(bits, host::kMsgBitsComplex);
    EXPECT_EQ(size, 24u + 4 + 3 * 16 + 8 + 4);
    EXPECT_EQ(id, 5000u);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(word, host::kMsgOOLWord);
    EXPECT_EQ(last.size(), size + 65536 + 3);
    EXPECT_EQ(QVMessagePortDeallocate(port), 0);
}

TEST(Messages, StringFieldsArePaddedAndBounded) {
    MsgBuilder m(1, false);
    m.ndr();
    EXPECT_TRUE(m.str("abc"));  // count 4, no padding
    EXPECT_EQ(m.size(), 32u + 8 + 4);
    EXPECT_TRUE(m.str("abcd"));  // count 5, padded to 8
    EXPECT_EQ(m.size(), 44u + 8 + 8);
    EXPECT_TRUE(m.str(std::string(1023, 'x').c_str()));  // 1024 bytes with its NUL: the most
    const size_t before = m.size();
    EXPECT_FALSE(m.str(std::string(1024, 'x').c_str()));
    EXPECT_EQ(m.size(), before);
}

// The port's directory and the peer decide whether a request goes out at all.
TEST(Messages, OnlyThePrivateDirectoryAndTheExpectedUserAreTalkedTo) {
    kitest::QuietLog quiet;
    MessageServer server(echo);
    const std::string dir = server.socket_path().substr(0, server.socket_path().rfind('/'));
    struct Case {
        const char *what;
        uid_t uid;
        mode_t mode;
        int expected;
    } cases[] = {
        {"the server's user", getuid(), 0700, 0},
        {"another user expected", getuid() + 4242, 0700, host::kMsgSendPeerRefused},
        {"directory open to the group", getuid(), 0750, host::kMsgSendPeerRefused},
        {"directory open to all", getuid(), 0777, host::kMsgSendPeerRefused},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
        const uint32_t port = server.port(2000, c.uid);
        MsgBuilder m(9, false);
        m.ndr();
        MsgReply r;
        EXPECT_EQ(host::msg_send_receive(port, m, &r), c.expected);
        EXPECT_EQ(QVMessagePortDeallocate(port), 0);
        EXPECT_EQ(host::msg_send_receive(port, m, &r), host::kMsgSendInvalidDest);
    }
    ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
    EXPECT_EQ(QVMessagePortDeallocate(0), EINVAL);
    EXPECT_EQ(QVMessagePortCreate("relative/path", getuid(), 0), 0u);
    EXPECT_EQ(QVMessagePortCreate(("/" + std::string(200, 'a')).c_str(), getuid(), 0), 0u);
}

// What the server does wrong, and the code the client gets for it.
TEST(Messages, DeadSilentAndBrokenServersGiveTransportCodes) {
    kitest::QuietLog quiet;
    struct Case {
        const char *what;
        std::function<ServerReply(const MsgReply &)> handler;
        int expected;
    } cases[] = {
        {"hangs up",
         [](const MsgReply &) {
             return ServerReply{ServerReply::kClose, {}};
         },
         host::kMsgRcvPortDied},
        {"never answers",
         [](const MsgReply &) {
             return ServerReply{ServerReply::kSilent, {}};
         },
         host::kMsgRcvTimedOut},
        {"frame cut short",
         [](const MsgReply &) {
             return ServerReply{ServerReply::kSend, {48, 0, 0, 0, 1, 2, 3, 4}, true};
         },
         host::kMsgRcvPortDied},
        {"frame cut short, connection kept",
         [](const MsgReply &) {
             return ServerReply{ServerReply::kSend, {48, 0, 0, 0, 1, 2, 3, 4}};
         },
         host::kMsgRcvTimedOut},
        {"frame too large",
         [](const MsgReply &) {
             return ServerReply{ServerReply::kSend, {0xFF, 0xFF, 0xFF, 0x7F}};
         },
         host::kMsgRcvTooLarge},
        {"header size beyond the frame",
         [](const MsgReply &r) {
             ServerReply out = echo(r);
             out.frame[4 + 4] = 200;
             return out;
         },
         host::kMsgRcvInvalidData},
        {"frame shorter than a header",
         [](const MsgReply &) {
             return ServerReply{ServerReply::kSend, {4, 0, 0, 0, 0x13, 0x15, 0, 0}};
         },
         host::kMsgRcvInvalidData},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MessageServer server(c.handler);
        // Only the case that waits for its time-out gets a short one: the others must not
        // time out on a crowded machine before the server's reply comes.
        const uint32_t port = server.port(c.expected == host::kMsgRcvTimedOut ? 150 : 5000);
        MsgBuilder m(9, false);
        m.ndr();
        MsgReply r;
        EXPECT_EQ(host::msg_send_receive(port, m, &r), c.expected);
        EXPECT_EQ(r.size(), 0u);
        (void)QVMessagePortDeallocate(port);
    }
    MessageServer gone(echo);
    const uint32_t port = gone.port();
    gone.stop();
    MsgBuilder m(9, false);
    m.ndr();
    MsgReply r;
    EXPECT_EQ(host::msg_send_receive(port, m, &r), host::kMsgSendInvalidDest);
    (void)QVMessagePortDeallocate(port);
}

// A reply that comes after its request timed out must not answer the next request.
TEST(Messages, ALateReplyNeverAnswersTheNextRequest) {
    kitest::QuietLog quiet;
    std::mutex lock;
    std::condition_variable cv;
    bool release = false;
    MessageServer server([&](const MsgReply &request) {
        uint32_t field = 0;
        (void)request.u32_at(32, &field);
        if (field == 1) {
            std::unique_lock hold(lock);
            cv.wait(hold, [&] { return release; });
        }
        return echo(request);
    });
    const uint32_t port = server.port(100);
    auto ask = [&](uint32_t field, uint32_t *answer) {
        MsgBuilder m(9, false);
        m.ndr();
        m.u32(field);
        MsgReply r;
        const int rc = host::msg_send_receive(port, m, &r);
        if (rc == 0) {
            EXPECT_TRUE(r.u32_at(32, answer));
        }
        return rc;
    };
    uint32_t answer = 0;
    EXPECT_EQ(ask(1, &answer), host::kMsgRcvTimedOut);
    {
        std::lock_guard hold(lock);
        release = true;
    }
    cv.notify_all();
    // Every answer is its own request's. On a crowded machine a later request can time out as
    // well (the port's time-out is short), so a few are asked until one is answered.
    int rc = host::kMsgRcvTimedOut;
    for (uint32_t field = 2; field < 12 && rc == host::kMsgRcvTimedOut; ++field) {
        answer = 0;
        rc = ask(field, &answer);
        if (rc == 0) {
            EXPECT_EQ(answer, field);
        }
    }
    EXPECT_EQ(rc, 0);
    (void)QVMessagePortDeallocate(port);
}

// Corrupt payloads: parse refuses or accepts, never reads outside the bytes it was given.
TEST(Messages, ParseSurvivesCorruptPayloads) {
    MsgBuilder m(7, true);
    const uint8_t data[40] = {1, 2, 3};
    m.descriptor(data, sizeof data);
    m.descriptor(data, 5);
    m.ndr();
    m.u32(99);
    const std::vector<uint8_t> frame = m.frame(0, 0);
    const std::vector<uint8_t> good(frame.begin() + 4, frame.end());
    MsgReply r;
    ASSERT_TRUE(r.parse(std::vector<uint8_t>(good)));
    EXPECT_EQ(r.ool(1).size(), 5u);
    std::mt19937 rng(24);
    size_t accepted = 0;
    for (int round = 0; round < 4000; ++round) {
        std::vector<uint8_t> bad = good;
        const int flips = 1 + int(rng() % 4);
        for (int f = 0; f < flips; ++f) bad[rng() % bad.size()] = uint8_t(rng());
        if (rng() % 3 == 0) bad.resize(rng() % bad.size());
        if (r.parse(std::move(bad))) {
            ++accepted;
            size_t total = r.size();
            for (uint32_t i = 0; i < r.descriptor_count(); ++i) total += r.ool(i).size();
            EXPECT_GE(total, r.size());
        }
    }
    EXPECT_LT(accepted, 4000u);
}

}  // namespace
