// The kinds that ask the metadata server: reply checks of the senders, the remote kind's lookups
// and bulk check (batches, priorities, status and refusals), the hybrid kind's lookups and local
// check on the server's paths, and the table-backed kind's path check on the server. A fake
// server in-process answers from small tables and writes its replies at the documented offsets.
#include <gtest/gtest.h>
#include <host/QVMessagePort.h>
#include <kestrum/KIPersistentIDStore.h>
#include <kestrum/KIUserCtx.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "MessageServer.h"
#include "PathsTestUtil.h"
#include "ScratchDir.h"
#include "TestLog.h"
#include "host/dispatch/Dispatch.h"
#include "host/messages/Messages.h"
#include "paths/PSIDMessages.h"

using namespace pathstest;
using host::MsgBuilder;
using host::MsgReply;
using kitest::MessageServer;
using kitest::ServerReply;

namespace {

// Reads a counted string from a request: the word at offset is skipped, the count at offset + 4
// includes the NUL, and the bytes start at offset + 8. "/Vol/a" has count 7 and gives six
// characters. A count of 0 gives an empty string, which also keeps n - 1 from wrapping.
std::string str_at(const MsgReply &r, size_t offset) {
    uint32_t n = 0;
    EXPECT_TRUE(r.u32_at(offset + 4, &n));
    return n ? std::string(reinterpret_cast<const char *>(r.at(offset + 8)), n - 1) : "";
}
// A read past the end fails the test without stopping it and gives 0, so handler code on a server
// thread can carry on.
uint32_t u32_at(const MsgReply &r, size_t offset) {
    uint32_t v = 0;
    EXPECT_TRUE(r.u32_at(offset, &v));
    return v;
}
uint64_t u64_at(const MsgReply &r, size_t offset) {
    uint64_t v = 0;
    EXPECT_TRUE(r.u64_at(offset, &v));
    return v;
}

ServerReply send(const MsgBuilder &m) { return MessageServer::reply(m); }

// The short form of reply, with a code and no result fields. Like the other answers it carries the
// request's id plus 100.
ServerReply error_reply(uint32_t id, uint32_t rc) {
    MsgBuilder m(id + 100, false);
    m.ndr();
    m.u32(rc);
    return send(m);
}

// The server's tables and its knobs; the handler runs on the server's threads.
struct FakeServer {
    // Held by handle for a whole request, so requests on several server threads see and change the
    // tables one at a time. The tests set the fields directly, before they send the requests that
    // read them.
    std::mutex lock;
    std::map<uint64_t, std::string> paths;  // oid -> path
    std::map<uint64_t, uint64_t> parents;
    std::map<uint64_t, std::vector<uint64_t>> chains;  // oid -> chain with self
    // The last word of a lookup's answer when the item is found. Parent, chain and path-to-id
    // lookups that find nothing answer 2 instead.
    uint32_t status = 0;
    // Bulk check: the access byte of an id, the status of the n-th batch (from 0), the bitmap.
    std::function<uint8_t(uint64_t)> accessOf = [](uint64_t oid) { return uint8_t(oid % 4); };
    // Compared with a count that starts at 0, so -1 makes no batch fail.
    int failBatch = -1;
    uint32_t failStatus = 1;
    // For the blob of paths a negative value cuts that many bytes off the end instead; a positive
    // one has no effect there.
    int countDelta = 0;  // added to the count of access bytes answered
    std::vector<uint8_t> bitmap;
    // Counts on over all checks a server answers, so a test that reuses the server must reset it
    // before failBatch can name the first batch again.
    std::atomic<int> batches{0};

    // Decodes one request, answers from the tables and returns a finished frame. Fixed request
    // fields start at offset 32 in simple messages; those with descriptors put them further back.
    ServerReply handle(const MsgReply &r) {
        std::lock_guard hold(lock);
        const uint32_t id = r.id();
        // The second argument marks a reply that carries descriptors, which just these three
        // requests get. The error replies below build their own simple message and drop this one.
        MsgBuilder m(id + 100, id == ki::kMsgServerCheckPerms ||
                                   id == ki::kMsgIndexerGetPathsForOids ||
                                   id == ki::kMsgServerOidToRetrovanePath);
        switch (id) {
            case ki::kMsgServerOidToPath:
            case ki::kMsgIndexerGetPathForOid: {
                auto it = paths.find(u64_at(r, 32));
                // An unknown id is refused with an error reply, not with a whole reply and a
                // status.
                if (it == paths.end()) return error_reply(id, 5);
                m.ndr();
                m.u32(0);
                (void)m.str(it->second.c_str());
                m.u32(status);
                return send(m);
            }
            case ki::kMsgServerPathToOid:
            case ki::kMsgIndexerGetOidForPath: {
                const std::string path = str_at(r, 32);
                uint64_t oid = 0;
                for (const auto &[o, p] : paths)
                    if (p == path) oid = o;
                // The create flag follows a path of variable length, so it is read from the
                // request's end. The new id is 500 plus the table size: with five entries the next
                // path gets 505.
                if (id == ki::kMsgIndexerGetOidForPath && !oid && u32_at(r, r.size() - 4))
                    paths[oid = 500 + paths.size()] = path;  // create
                m.ndr();
                m.u32(0);
                m.u64(oid);
                m.u32(oid ? status : 2);
                return send(m);
            }
            case ki::kMsgServerOidToParent: {
                auto it = parents.find(u64_at(r, 32));
                m.ndr();
                m.u32(0);
                m.u64(it == parents.end() ? 0 : it->second);
                m.u32(it == parents.end() ? 2 : status);
                return send(m);
            }
            case ki::kMsgServerOidToOidPath:
            case ki::kMsgServerPathToOidPath: {
                uint64_t oid = 0;
                uint32_t self = 0;
                // The two requests differ only in how they name the item: an id at 32 with the
                // flag at 40, or a path with the flag as the last word.
                if (id == ki::kMsgServerOidToOidPath) {
                    oid = u64_at(r, 32);
                    self = u32_at(r, 40);
                } else {
                    for (const auto &[o, p] : paths)
                        if (p == str_at(r, 32)) oid = o;
                    self = u32_at(r, r.size() - 4);
                }
                // A copy, so that dropping the item itself below leaves the table as it was. An
                // unknown item gives an empty chain and status 2.
                std::vector<uint64_t> chain =
                    chains.count(oid) ? chains[oid] : std::vector<uint64_t>{};
                if (!self && !chain.empty()) chain.erase(chain.begin());
                m.ndr();
                m.u32(0);
                m.u32(uint32_t(chain.size()));
                for (uint64_t c : chain) m.u64(c);
                m.u32(chain.empty() ? 2 : status);
                return send(m);
            }
            case ki::kMsgServerVetPath:
                m.ndr();
                m.u32(0);
                // Accepts a path only if it starts with "/Vol/" and the device number at the end
                // is 77; anything else is answered 1.
                m.u32(str_at(r, 32).rfind("/Vol/", 0) == 0 && u32_at(r, r.size() - 4) == 77 ? 0
                                                                                            : 1);
                return send(m);
            case ki::kMsgServerOidToRetrovanePath: {
                // The path in this answer is put together from the request's fields, so a test can
                // read from it what the client sent: id, then string, then flags.
                const uint64_t snaps[3] = {11, 22, 33};
                m.descriptor(snaps, sizeof snaps);
                m.ndr();
                (void)m.str(("/rv/" + std::to_string(u64_at(r, 32)) + "/" + str_at(r, 44) + "/" +
                             std::to_string(u32_at(r, 40)))
                                .c_str());
                const double date = 1234.5;
                // The date travels as the bit pattern of a double in a 64-bit word.
                uint64_t bits;
                memcpy(&bits, &date, 8);
                m.u64(bits);
                m.u32(3);
                m.u32(status);
                return send(m);
            }
            case ki::kMsgServerCheckPerms: {
                const auto ids = r.ool(0);
                const uint32_t n = u32_at(r, 72);
                // Numbered in order of arrival, from 0, to be compared with failBatch.
                const int batch = batches++;
                std::vector<uint8_t> bytes(n);
                for (uint32_t i = 0; i < n; ++i) {
                    uint64_t oid;
                    // Copied out, since the bytes of a message need not be aligned for a 64-bit
                    // read.
                    memcpy(&oid, ids.data() + 8 * i, 8);
                    bytes[i] = accessOf(oid);
                }
                // Changes the number of bytes and the count word together, so the reply agrees
                // with itself and is wrong only against the number of ids asked. Added bytes are
                // 0.
                bytes.resize(size_t(int(n) + countDelta));
                m.descriptor(bitmap.data(), uint32_t(bitmap.size()));
                m.ndr();
                m.u32(uint32_t(bitmap.size()));
                m.u32(uint32_t(bytes.size()));
                m.bytes(bytes.data(), bytes.size());
                m.u32(batch == failBatch ? failStatus : 0);
                return send(m);
            }
            case ki::kMsgServerCheckPermsWithPaths: {
                const auto blob = r.ool(0);
                std::vector<uint8_t> bytes;
                // The blob is a run of NUL-terminated paths. Each string stops at its NUL, and the
                // step of size + 1 lands on the next path.
                for (size_t at = 0; at < blob.size();) {
                    const std::string p(reinterpret_cast<const char *>(blob.data() + at));
                    at += p.size() + 1;
                    bytes.push_back(p.find("secret") != std::string::npos ? 1 : 0);
                }
                const int batch = batches++;
                bytes.resize(size_t(int(bytes.size()) + countDelta));
                m.ndr();
                m.u32(0);
                m.u32(uint32_t(bytes.size()));
                m.bytes(bytes.data(), bytes.size());
                m.u32(batch == failBatch ? failStatus : 0);
                return send(m);
            }
            case ki::kMsgIndexerGetPathsForOids: {
                const auto ids = r.ool(0);
                std::string blob;
                for (size_t at = 0; at < ids.size(); at += 8) {
                    uint64_t oid;
                    memcpy(&oid, ids.data() + at, 8);
                    auto it = paths.find(oid);
                    // An unknown id still adds its NUL, so the n-th string belongs to the n-th id.
                    blob += it == paths.end() ? std::string() : it->second;
                    blob += '\0';
                }
                // The negative delta wraps when converted to size_t, and the sum wraps back, so -1
                // takes off just the last byte. The blob must not be empty here.
                if (countDelta < 0) blob.resize(blob.size() + size_t(countDelta));
                m.descriptor(blob.data(), uint32_t(blob.size()));
                m.ndr();
                m.u32(uint32_t(blob.size()));
                m.u32(status);
                return send(m);
            }
        }
        // Any request the switch does not know.
        return error_reply(id, 0x10000003);
    }
};

// Members are destroyed in reverse order, so the server goes before the tables its handler reads.
// The handler holds this object's address, so the object must stay where it was built.
struct Served {
    FakeServer fake;
    MessageServer server{[this](const MsgReply &r) { return fake.handle(r); }};
};

// A context with nothing but the token, which the tests then look for in the requests.
KIUserCtxRef user_with_token(uint64_t token) {
    return KIUserCtxCreate(nullptr, token, nullptr, nullptr, nullptr, nullptr, QVCredential{},
                           nullptr, nullptr, nullptr, nullptr);
}

// ---- Reply checks of the senders ----

struct ReplyCase {
    // One prepared answer and the value the sender must return for it. The server runs the
    // function in place of a real handler.
    const char *what;
    std::function<ServerReply(const MsgReply &)> reply;
    int expected;
};

// A serverOidToPath reply with the given id, complex bit, count word and extra trailing words.
ServerReply path_reply(uint32_t id, bool complex, uint32_t count, uint32_t rc, int extraWords = 0,
                       char last = '\0') {
    // Lays out 24 bytes of header, 8 of NDR record, the code, a zero word, the count, the padded
    // path and the status: 48 bytes plus the path. Count 4 gives "ppp" with its NUL and 52 bytes.
    // Each parameter breaks one of these rules by itself.
    MsgBuilder m(id, complex);
    if (complex) m.descriptor("", 0);
    m.ndr();
    m.u32(rc);
    m.u32(0);
    m.u32(count);
    std::string bytes(count, 'p');
    if (count) bytes[count - 1] = last;
    m.bytes(bytes.data(), bytes.size());
    m.u32(0);
    for (int i = 0; i < extraWords; ++i) m.u32(0);
    return send(m);
}

TEST(PSIDMessages, RepliesThatFailACheckAreRefused) {
    kitest::QuietLog quiet;
    // A malformed reply gives -300 and one with a foreign id -301, while a code sent by the
    // server, such as 5 or 7, is returned unchanged. An error reply with code 0 must not pass for
    // success, so it counts as malformed.
    const ReplyCase cases[] = {
        {"a good reply", [](const MsgReply &) { return path_reply(25100, false, 4, 0); }, 0},
        {"the reply of another request",
         [](const MsgReply &) { return path_reply(25101, false, 4, 0); }, -301},
        {"the reply right died",
         [](const MsgReply &) {
             MsgBuilder m(host::kMsgIdReplyRightDied, false);
             m.ndr();
             return send(m);
         },
         -308},
        {"a path count above 1024",
         [](const MsgReply &) { return path_reply(25100, false, 1025, 0); }, -300},
        {"a size that is not 48 plus the padded path",
         [](const MsgReply &) { return path_reply(25100, false, 4, 0, 1); }, -300},
        {"truncated: the status missing",
         [](const MsgReply &) {
             MsgBuilder m(25100, false);
             m.ndr();
             m.u32(0);
             m.u32(0);
             m.u32(4);
             m.bytes("abc", 4);
             return send(m);
         },
         -300},
        {"a path without its NUL",
         [](const MsgReply &) { return path_reply(25100, false, 4, 0, 0, 'x'); }, -300},
        {"complex where simple is due",
         [](const MsgReply &) { return path_reply(25100, true, 4, 0); }, -300},
        {"an error reply", [](const MsgReply &) { return error_reply(25000, 5); }, 5},
        {"an error reply without a code", [](const MsgReply &) { return error_reply(25000, 0); },
         -300},
        {"a return code in a whole reply",
         [](const MsgReply &) { return path_reply(25100, false, 4, 7); }, 7},
    };
    for (const ReplyCase &c : cases) {
        SCOPED_TRACE(c.what);
        MessageServer server(c.reply);
        // No store takes over this right, so the test gives it up itself at the end of each case.
        const uint32_t port = server.port();
        // Marks the buffer, so the check below also shows that a refused reply writes nothing into
        // it.
        char path[1024] = "untouched";
        uint32_t status = 99;
        EXPECT_EQ(ki::serverOidToPath(port, 9, path, &status), c.expected);
        EXPECT_STREQ(path, c.expected == 0 ? "ppp" : "untouched");
        (void)QVMessagePortDeallocate(port);
    }
}

// Complex replies: descriptor count and type, and the 36-byte error form.
TEST(PSIDMessages, ComplexRepliesCheckTheirDescriptors) {
    kitest::QuietLog quiet;
    // Makes a handler for a reply that is right except where an argument says otherwise. The blob
    // is four bytes, "a" and "b" each with its NUL, which fits the two ids asked for.
    auto blob_reply = [](uint32_t descriptorWordFix, uint32_t descriptors, bool sizeMismatch) {
        return [=](const MsgReply &) {
            MsgBuilder m(22102, true);
            for (uint32_t i = 0; i < descriptors; ++i) m.descriptor("a\0b", 4);
            m.ndr();
            // The size stated in the body, to be checked against the descriptor's own 4 bytes.
            m.u32(sizeMismatch ? 3 : 4);
            m.u32(0);
            ServerReply out = send(m);
            // Overwrites the third word of the first descriptor in the finished frame: 4 bytes
            // ahead of the message, 24 of header and 4 of descriptor count, then 8 into the
            // descriptor. Zero leaves the word as built.
            if (descriptorWordFix) memcpy(&out.frame[4 + 28 + 8], &descriptorWordFix, 4);
            return out;
        };
    };
    const ReplyCase cases[] = {
        {"a good reply", blob_reply(0, 1, false), 0},
        {"a descriptor that is not out-of-line memory", blob_reply(0x02000100, 1, false), -300},
        {"two descriptors", blob_reply(0, 2, false), -300},
        {"a blob size that disagrees", blob_reply(0, 1, true), -300},
        {"simple where complex is due",
         [](const MsgReply &) { return path_reply(22102, false, 4, 0); }, -300},
        {"an error reply", [](const MsgReply &) { return error_reply(22002, 12); }, 12},
    };
    for (const ReplyCase &c : cases) {
        SCOPED_TRACE(c.what);
        MessageServer server(c.reply);
        const uint32_t port = server.port();
        const uint64_t ids[2] = {5, 6};
        std::vector<uint8_t> blob;
        uint32_t status = 99;
        EXPECT_EQ(ki::indexerGetPathsForOids(port, ids, 2, &blob, &status), c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(blob.size(), 4u);
        }
        (void)QVMessagePortDeallocate(port);
    }
}

// ---- The remote kind ----

class RemoteStore : public ::testing::Test {
protected:
    // Sets up a store with neither a volume descriptor nor a directory, so each lookup has only a
    // server to turn to. Just the main server gets tables; the throttled one stays empty until a
    // test fills it.
    void SetUp() override {
        main.fake.paths = {{2, "/Vol"}, {300, "/Vol/a"}, {301, "/Vol/a/b"}};
        main.fake.parents = {{300, 2}, {301, 300}};
        main.fake.chains = {{301, {301, 300, 2}}};
        port = main.server.port();
        throttledPort = throttled.server.port();
        KIVolumeParams v = volume_on(-1, kKIVolumeCapIdPaths | kKIVolumeCapBulkAccess);
        // The store takes over both rights, so the fixture does not give them up itself.
        v.serverPort = port;
        v.throttledServerPort = throttledPort;
        // Appears again in the fast paths and as the device number the fake accepts when it vets a
        // path.
        v.deviceNumber = 77;
        store = KIPersistentIDStoreCreate(nullptr, -1, &v, nullptr, 0);
        ASSERT_NE(store, nullptr);
    }
    void TearDown() override { close_store(store); }

    // Two servers, so their request counts tell which port a call used.
    Served main, throttled;
    uint32_t port = 0, throttledPort = 0;
    KIPersistentIDStoreRef store = nullptr;
};

TEST_F(RemoteStore, LookupsAskTheServer) {
    EXPECT_FALSE(KIPersistentIDStoreIsLocal(store));
    // Follows from the bulk-access capability given in SetUp; a store made without it answers
    // false further down.
    EXPECT_TRUE(KIPersistentIDStoreSupportsDirMap(store));
    EXPECT_EQ(path_of(store, 301), "/Vol/a/b");
    EXPECT_EQ(path_of(store, 999), "<none>");
    char buf[kKIPersistentIDStorePathSize];
    // Only the low 32 bits of the id go into the path, so the extra high word disappears. The text
    // is made from the device number and the id alone, without a message.
    EXPECT_STREQ(KIPersistentIDStoreGetFastPathForOid(store, 0x100000000ull + 301, buf, nullptr),
                 "/.ids/77/301");
    const size_t before = main.server.request_count();
    EXPECT_STREQ(KIPersistentIDStoreGetFastPathForOid(store, 2, buf, nullptr), "/Vol");
    EXPECT_EQ(main.server.request_count(), before + 1);  // the root asks; other ids do not
    EXPECT_EQ(KIPersistentIDStoreGetOIDForCPath(store, "/Vol/a", 0, nullptr, 0), 300u);
    // A nonzero inode hint is the answer, even though the table holds 300 for this path.
    EXPECT_EQ(KIPersistentIDStoreGetOIDForCPath(store, "/Vol/a", 4444, nullptr, 0), 4444u);
    EXPECT_EQ(KIPersistentIDStoreGetOIDForCPath(store, "/Vol/zz", 0, nullptr, 0), 0u);
    EXPECT_EQ(chain_of_path(store, "/Vol/a/b", true), (std::vector<oid_t>{301, 300, 2}));
    EXPECT_EQ(chain_of_path(store, "/Vol/a/b", false), (std::vector<oid_t>{300, 2}));
    EXPECT_EQ(chain_of_path(store, "/Vol/none", true), std::vector<oid_t>{});  // status 2
    EXPECT_EQ(chain_of_oid(store, 301, true), (std::vector<oid_t>{301, 300, 2}));
    int result = 0;
    EXPECT_EQ(chain_of_oid(store, 999, true, &result), std::vector<oid_t>{});
    EXPECT_EQ(result, 2);  // the status
    EXPECT_EQ(KIPersistentIDStoreGetParentForOid(store, 301), 300u);
    EXPECT_EQ(KIPersistentIDStoreGetParentForOid(store, 999), kKIPersistentIDStoreNoParent);
    EXPECT_TRUE(KIPersistentIDStoreVetPath(store, "/Vol/a", 77));
    // The same path is refused as soon as the device number differs from 77.
    EXPECT_FALSE(KIPersistentIDStoreVetPath(store, "/Vol/a", 78));
    // Nothing above ran on a throttled queue, so the second server must not have been asked.
    EXPECT_EQ(throttled.server.request_count(), 0u);
}

TEST_F(RemoteStore, SnapshotPathsComeWithTheirDateAndNumbers) {
    char out[kKIPersistentIDStorePathSize] = "";
    TSAbsoluteTime date = 0;
    TSArrayRef snapshots = nullptr;
    TSStringRef path = TSStringCreateWithCString(nullptr, "/rvpath", kTSStringEncodingUTF8);
    // Both flags set give 3, and the string goes along. The fake's pattern of id, string and flags
    // then reads "/rv/301/" + "/rvpath" + "/3", which explains the double slash.
    ASSERT_TRUE(
        KIPersistentIDStoreGetRetrovanePath(store, 301, true, true, path, out, &date, &snapshots));
    EXPECT_STREQ(out, "/rv/301//rvpath/3");  // flags b*2 + a
    EXPECT_EQ(date, 1234.5);
    ASSERT_NE(snapshots, nullptr);
    ASSERT_EQ(TSArrayGetCount(snapshots), 3);
    // The last element stands for the order and the conversion of the numbers, sent as 11, 22, 33.
    int64_t last = 0;
    ASSERT_TRUE(TSNumberGetValue(static_cast<TSNumberRef>(TSArrayGetValueAtIndex(snapshots, 2)),
                                 kTSNumberSInt64Type, &last));
    EXPECT_EQ(last, 33);
    // The array belongs to the caller once the call succeeds.
    TSRelease(snapshots);
    // The date and the snapshots are optional outputs; null leaves them out.
    ASSERT_TRUE(KIPersistentIDStoreGetRetrovanePath(store, 300, false, false, nullptr, out, nullptr,
                                                    nullptr));
    EXPECT_STREQ(out, "/rv/300//0");  // neither flag: no path sent
    TSRelease(path);
}

TEST_F(RemoteStore, ThrottledQueuesUseTheThrottledPort) {
    // With the main table empty, a found path can only have come from the throttled server, and a
    // lookup on the main port finds nothing.
    main.fake.paths.clear();
    throttled.fake.paths = {{301, "/Throttled/b"}};
    ki_dispatch_queue_t q = ki_dispatch_queue_create("throttled work", 1);
    // The mark is any non-null value under this key on the queue; it owns nothing, so there is no
    // destructor.
    ki_dispatch_queue_set_specific(q, kKISchedulerThrottled, reinterpret_cast<void *>(1), nullptr);
    // A plain function pointer cannot capture, so the store and the result pass through this
    // struct. The call is synchronous, so the struct may live on the stack.
    struct Ctx {
        KIPersistentIDStoreRef store;
        std::string path;
    } ctx{store, ""};
    ki_dispatch_sync_f(q, &ctx, [](void *p) {
        auto *c = static_cast<Ctx *>(p);
        c->path = path_of(c->store, 301);
    });
    EXPECT_EQ(ctx.path, "/Throttled/b");
    EXPECT_EQ(path_of(store, 301), "<none>");  // off the queue: the main port
    ki_dispatch_release(q);
}

TEST_F(RemoteStore, CloseGivesUpBothRights) {
    // Both port numbers were valid when the store got them. EINVAL on giving them up again shows
    // that the close has already done so.
    KIPersistentIDStoreClose(store);
    EXPECT_EQ(QVMessagePortDeallocate(port), EINVAL);
    EXPECT_EQ(QVMessagePortDeallocate(throttledPort), EINVAL);
}

TEST_F(RemoteStore, ADeadServerGivesTheFallbacks) {
    kitest::QuietLog quiet;
    // Stopped after the store was created, so the calls below fail when they send and not at
    // setup.
    main.server.stop();
    EXPECT_EQ(path_of(store, 301), "<none>");
    EXPECT_EQ(KIPersistentIDStoreGetOIDForCPath(store, "/Vol/a", 0, nullptr, 0), 0u);
    // Without an answer the hint is all there is: 0 stays 0, and 321 is returned.
    EXPECT_EQ(KIPersistentIDStoreGetOIDForCPath(store, "/Vol/a", 321, nullptr, 0), 321u);
    EXPECT_EQ(KIPersistentIDStoreGetParentForOid(store, 301), kKIPersistentIDStoreNoParent);
    EXPECT_EQ(chain_of_path(store, "/Vol/a/b", true), std::vector<oid_t>{});
    int result = 0;
    chain_of_oid(store, 301, true, &result);
    // The caller gets the send error itself, which keeps a dead server apart from a status such as
    // the 2 for an unknown item.
    EXPECT_EQ(result, host::kMsgSendInvalidDest);
    EXPECT_FALSE(KIPersistentIDStoreVetPath(store, "/Vol/a", 77));
    oid_t ids[3] = {300, 301, 302};
    // Starts as visible, so the check must actively write 1 for every entry when nobody could be
    // asked.
    char access[3] = {0, 0, 0};
    EXPECT_FALSE(KIPersistentIDStoreCheckAccessAndScopesForOIDs(
        store, 3, ids, nullptr, 0, access, nullptr, nullptr, nullptr, false, false, false));
    EXPECT_EQ(std::string(access, 3), std::string("\1\1\1", 3));
}

// The ids of the check's requests, in order, and the flags of each.
struct SentBatch {
    // One recorded check request, decoded. The flags word holds options in its low half and the
    // priority in its high half.
    std::vector<uint64_t> ids;
    uint32_t flags, count, scopeCount;
    uint64_t token;
    std::string scopes;
};
// Picks out the check requests in the order received and checks their fixed size. Two descriptors
// put the flags at 68, then count, scope bytes and scope count in steps of 4, and the 8-byte token
// at 84, which ends at 92.
std::vector<SentBatch> sent_batches(const MessageServer &server) {
    std::vector<SentBatch> out;
    for (const kitest::RecordedRequest &rec : server.requests()) {
        if (rec.id != ki::kMsgServerCheckPerms) continue;
        MsgReply r;
        EXPECT_TRUE(r.parse(std::vector<uint8_t>(rec.bytes)));
        EXPECT_EQ(r.size(), 92u);
        SentBatch b;
        b.ids.resize(r.ool(0).size() / 8);
        memcpy(b.ids.data(), r.ool(0).data(), r.ool(0).size());
        b.flags = u32_at(r, 68);
        b.count = u32_at(r, 72);
        EXPECT_EQ(u32_at(r, 76), r.ool(1).size());
        b.scopeCount = u32_at(r, 80);
        b.token = u64_at(r, 84);
        // Assigned with its length, because the scope strings are separated by NULs.
        b.scopes.assign(reinterpret_cast<const char *>(r.ool(1).data()), r.ool(1).size());
        out.push_back(std::move(b));
    }
    return out;
}

TEST_F(RemoteStore, TheCheckSendsBatchesInLowWordOrder) {
    const TSIndex n = 2048;
    std::vector<oid_t> ids(n);
    // The low words fall from 2048 to 1 while the high words cycle through 0, 1, 2. Sorting by the
    // whole 64-bit id would therefore give another order than sorting by the low word.
    for (TSIndex i = 0; i < n; ++i) ids[size_t(i)] = (uint64_t(i % 3) << 32) | uint64_t(n - i);
    KIUserCtxRef user = user_with_token(0xA11CE5EC12E7ull);
    // Both batches return this bitmap, with only byte 7 set.
    main.fake.bitmap.assign(ki::kMsgDirMapSize, 0);
    main.fake.bitmap[7] = 0x81;
    // 9 is no valid answer, so an entry left unwritten would show.
    std::vector<char> access(n, 9);  // the remote check decides every entry
    uint8_t *map = nullptr;
    char scopeA[] = "/Vol/a", scopeB[] = "/Vol/b";
    char *scopes[] = {scopeA, scopeB};
    ASSERT_TRUE(KIPersistentIDStoreCheckAccessAndScopesForOIDs(
        store, n, ids.data(), scopes, 2, access.data(), user, nullptr, &map, false, false, true));
    // The answers must come back in the caller's order although the ids were sent sorted. Entry 1
    // has low word 2047, so its byte is 3; the high word does not change the remainder by 4.
    for (TSIndex i = 0; i < n; ++i) ASSERT_EQ(access[size_t(i)], char(ids[size_t(i)] % 4)) << i;
    const std::vector<SentBatch> batches = sent_batches(main.server);
    ASSERT_EQ(batches.size(), 2u);
    // Kept across the batches, so the order is checked over the whole request: low words 1 to 1024
    // first, then 1025 to 2048.
    uint32_t previous = 0;
    for (const SentBatch &b : batches) {
        EXPECT_EQ(b.count, 1024u);
        EXPECT_EQ(b.ids.size(), 1024u);
        // Only the low half is compared, since the priority sits above it.
        EXPECT_EQ(b.flags & 0xFFFF, 4u);  // sandboxPostCheck, not smallBatches
        EXPECT_EQ(b.token, 0xA11CE5EC12E7ull);
        EXPECT_EQ(b.scopeCount, 2u);
        EXPECT_EQ(b.scopes, std::string("/Vol/a\0/Vol/b\0", 14));
        for (uint64_t id : b.ids) {
            EXPECT_GE(uint32_t(id), previous);
            previous = uint32_t(id);
        }
    }
    ASSERT_NE(map, nullptr);  // made by the check, ORed with each batch's bitmap
    EXPECT_EQ(map[7], 0x81);
    EXPECT_EQ(map[8], 0);
    // The map passes to the caller, who must unmap it with this size.
    munmap(map, ki::kMsgDirMapSize);
    TSRelease(user);
}

// Batch sizes, and what a failing or malformed reply does to the whole check.
TEST_F(RemoteStore, AFailedBatchForbidsEverything) {
    kitest::QuietLog quiet;
    // The 2048 ids make 8 messages of 256 or 2 of 1024. The message count shows where the check
    // stopped: after 1 when the first reply is bad, after 2 when the second is. Id 2500 is entry
    // 1500 and so belongs to the second batch, where its byte 4 spoils the reply.
    struct Case {
        const char *what;
        bool smallBatches;
        int failBatch, countDelta;
        std::function<uint8_t(uint64_t)> accessOf;
        bool decided;
        size_t messages;
    } cases[] = {
        {"all well, small batches", true, -1, 0, nullptr, true, 8},
        {"status 1 in the second batch", false, 1, 0, nullptr, false, 2},
        {"status 1 in the first batch", false, 0, 0, nullptr, false, 1},
        {"one access byte short", false, -1, -1, nullptr, false, 1},
        {"one access byte too many", false, -1, 1, nullptr, false, 1},
        {"an access byte above 3", false, -1, 0,
         [](uint64_t o) { return uint8_t(o == 2500 ? 4 : o % 4); }, false, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new server for each case, so batch numbers and request counts start at 0.
        Served fresh;
        fresh.fake.failBatch = c.failBatch;
        fresh.fake.countDelta = c.countDelta;
        // Cases without a function keep the fake's default, the id modulo 4.
        if (c.accessOf) fresh.fake.accessOf = c.accessOf;
        // No bulk-access capability here: the directory map is unsupported, but the check itself
        // still runs on the server.
        KIVolumeParams v = volume_on(-1, kKIVolumeCapIdPaths);
        v.serverPort = fresh.server.port();
        KIPersistentIDStoreRef s = KIPersistentIDStoreCreate(nullptr, -1, &v, nullptr, 0);
        ASSERT_NE(s, nullptr);
        EXPECT_FALSE(KIPersistentIDStoreSupportsDirMap(s));
        std::vector<oid_t> ids(2048);
        // Ids 1000 to 3047, already in order, so entry and batch position agree.
        for (size_t i = 0; i < ids.size(); ++i) ids[i] = 1000 + i;
        std::vector<char> access(ids.size(), 0);
        const bool decided = KIPersistentIDStoreCheckAccessAndScopesForOIDs(
            s, TSIndex(ids.size()), ids.data(), nullptr, 0, access.data(), nullptr, nullptr,
            nullptr, false, c.smallBatches, false);
        EXPECT_EQ(decided, c.decided);
        EXPECT_EQ(fresh.server.request_count(), c.messages);
        // After a failure every entry is 1, including the first 1024 that a sound reply had
        // already answered.
        for (size_t i = 0; i < ids.size(); ++i)
            ASSERT_EQ(access[i], c.decided ? char(ids[i] % 4) : 1) << i;
        for (const SentBatch &b : sent_batches(fresh.server))
            EXPECT_EQ(b.count, c.smallBatches ? 256u : 1024u);
        close_store(s);
    }
}

TEST_F(RemoteStore, ACancelledCheckForbidsEverythingAndSendsNothing) {
    oid_t ids[2] = {5, 6};
    char access[2] = {0, 0};
    // Set before the call, so the flag has to be looked at before the first batch goes out.
    Boolean cancel = true;
    EXPECT_FALSE(KIPersistentIDStoreCheckAccessAndScopesForOIDs(
        store, 2, ids, nullptr, 0, access, nullptr, &cancel, nullptr, false, false, false));
    EXPECT_EQ(std::string(access, 2), std::string("\1\1", 2));
    EXPECT_EQ(main.server.request_count(), 0u);
}

// The priority travels in the flags' high half: the calling global queue's, else the thread's.
TEST_F(RemoteStore, PriorityFollowsTheCallingQueue) {
    struct Case {
        long queuePriority;
        uint32_t expected;
    } cases[] = {{KI_QUEUE_PRIORITY_BACKGROUND, 0},
                 {KI_QUEUE_PRIORITY_LOW, 1},
                 {KI_QUEUE_PRIORITY_DEFAULT, 2},
                 {KI_QUEUE_PRIORITY_HIGH, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.queuePriority);
        // Shared with the block on the global queue. It lives on this stack, so the wait below
        // must end before the loop goes on.
        struct Ctx {
            KIPersistentIDStoreRef store;
            ki_dispatch_semaphore_t done;
            bool decided;
        } ctx{store, ki_dispatch_semaphore_create(0), false};
        ki_dispatch_async_f(ki_dispatch_get_global_queue(c.queuePriority, 0), &ctx, [](void *p) {
            auto *x = static_cast<Ctx *>(p);
            oid_t ids[1] = {8};
            char access[1] = {0};
            x->decided = KIPersistentIDStoreCheckAccessAndScopesForOIDs(
                x->store, 1, ids, nullptr, 0, access, nullptr, nullptr, nullptr, false, false,
                false);
            ki_dispatch_semaphore_signal(x->done);
        });
        // Also makes the worker's result visible here before it is read.
        ASSERT_EQ(ki_dispatch_semaphore_wait(ctx.done, KI_DISPATCH_TIME_FOREVER), 0);
        ki_dispatch_release(ctx.done);
        EXPECT_TRUE(ctx.decided);
        // The server keeps requests from earlier rounds too, so the last one is this round's.
        const auto batches = sent_batches(main.server);
        ASSERT_FALSE(batches.empty());
        EXPECT_EQ(batches.back().flags >> 16, c.expected);
    }
    // Off every queue, the thread's own priority: a test thread runs at the default (2).
    oid_t ids[1] = {8};
    char access[1] = {0};
    ASSERT_TRUE(KIPersistentIDStoreCheckAccessAndScopesForOIDs(
        store, 1, ids, nullptr, 0, access, nullptr, nullptr, nullptr, false, false, false));
    EXPECT_EQ(sent_batches(main.server).back().flags >> 16, 2u);
}

TEST(RemotePeer, AServerOfAnotherUserIsNeverAsked) {
    kitest::QuietLog quiet;
    Served s;
    // The table does hold the id, so the missing path below is due to the refusal and not to an
    // unknown item.
    s.fake.paths = {{301, "/Vol/a/b"}};
    KIVolumeParams v = volume_on(-1, kKIVolumeCapIdPaths);
    // The second argument is a uid other than this process's own.
    v.serverPort = s.server.port(2000, getuid() + 1000);
    KIPersistentIDStoreRef store = KIPersistentIDStoreCreate(nullptr, -1, &v, nullptr, 0);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(path_of(store, 301), "<none>");
    oid_t ids[1] = {301};
    char access[1] = {0};
    EXPECT_FALSE(KIPersistentIDStoreCheckAccessAndScopesForOIDs(
        store, 1, ids, nullptr, 0, access, nullptr, nullptr, nullptr, false, false, false));
    EXPECT_EQ(access[0], 1);
    // The refusal comes before anything is sent; neither the lookup nor the check reached the
    // handler.
    EXPECT_EQ(s.server.request_count(), 0u);
    close_store(store);
}

// ---- The hybrid kind ----

class HybridStore : public ::testing::Test {
protected:
    // The files exist on disk and the table maps ids to them, because this kind takes paths from
    // the server but checks the items locally. 303 names a file that was never made, 304 has an
    // empty path, and 302 lies outside vol, which serves as the scope.
    void SetUp() override {
        for (const char *d : {"vol", "vol/in", "other"})
            ASSERT_EQ(mkdir(dir.path(d).c_str(), 0755), 0);
        ASSERT_TRUE(dir.write("vol/pub", "x"));
        ASSERT_TRUE(dir.write("vol/in/doc", "x"));
        ASSERT_TRUE(dir.write("other/doc", "x"));
        served.fake.paths = {{300, dir.path("vol/pub")},
                             {301, dir.path("vol/in/doc")},
                             {302, dir.path("other/doc")},
                             {303, dir.path("vol/gone")},
                             {304, ""}};
        // Unlike the remote fixture, this one passes a real descriptor and no capabilities.
        KIVolumeParams v = volume_on(dir.fd());
        v.serverPort = served.server.port(300);
        store = KIPersistentIDStoreCreate(nullptr, -1, &v, nullptr, 0);
        ASSERT_NE(store, nullptr);
    }
    void TearDown() override { close_store(store); }

    kitest::ScratchDir dir{"hybrid"};
    Served served;
    KIPersistentIDStoreRef store = nullptr;
};

TEST_F(HybridStore, PathsAndIdsComeFromTheIndexer) {
    EXPECT_FALSE(KIPersistentIDStoreIsLocal(store));
    EXPECT_FALSE(KIPersistentIDStoreSupportsDirMap(store));
    EXPECT_EQ(path_of(store, 301), dir.path("vol/in/doc"));
    char buf[kKIPersistentIDStorePathSize];
    // The fast path is the real path here, not one built from device number and id.
    EXPECT_STREQ(KIPersistentIDStoreGetFastPathForOid(store, 300, buf, nullptr),
                 dir.path("vol/pub").c_str());
    EXPECT_EQ(id_of(store, dir.path("vol/pub")), 300u);
    // Asks the indexer to make an id. The fake needs no file for that and gives 505 for its five
    // entries.
    const oid_t made = id_of(store, dir.path("vol/new"), true);
    EXPECT_GE(made, 500u);
    EXPECT_EQ(path_of(store, made), dir.path("vol/new"));
    // No chains and no parents: a count of 0, an error with a count of 0, and -1.
    EXPECT_EQ(chain_of_path(store, dir.path("vol/pub"), true), std::vector<oid_t>{});
    oid_t out[kKIPersistentIDStoreMaxOidPath];
    // Starts at 99 so that the 0 written on failure can be seen.
    uint32_t count = 99;
    EXPECT_EQ(KIPersistentIDStoreGetOidPathForOid(store, 300, out, true, &count), -1);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(KIPersistentIDStoreGetParentForOid(store, 300), kKIPersistentIDStoreNoParent);
}

TEST_F(HybridStore, ADeadIndexerGivesTheInodeHint) {
    kitest::QuietLog quiet;
    served.server.stop();
    // The table would say 300, but with the indexer gone the hint is returned.
    EXPECT_EQ(
        KIPersistentIDStoreGetOIDForCPath(store, dir.path("vol/pub").c_str(), 8765, nullptr, 0),
        8765u);
    EXPECT_EQ(path_of(store, 300), "<none>");
    oid_t ids[2] = {300, 301};
    char access[2] = {0, 0};
    EXPECT_FALSE(KIPersistentIDStoreCheckAccessAndScopesForOIDs(
        store, 2, ids, nullptr, 0, access, nullptr, nullptr, nullptr, false, false, false));
    EXPECT_EQ(std::string(access, 2), std::string("\1\1", 2));  // never left visible
}

TEST_F(HybridStore, TheCheckRunsOnTheIndexersPaths) {
    kitest::QuietLog quiet;
    std::string scopeText = dir.path("vol");
    char *scopes[] = {scopeText.data()};
    // before and after are the access bytes around the call, compared whole. A missing file, an
    // empty path and an unknown id all become 2. An item outside the scope becomes 5. An entry
    // that starts nonzero stays, and the entries after it must still match their own strings. A
    // delta of -1 cuts the last NUL, so 301 has no complete path and becomes 2. A status from the
    // indexer forbids everything.
    struct Case {
        const char *what;
        std::vector<oid_t> ids;
        std::string before, after;
        bool scoped;
        int countDelta;
        uint32_t status;
        bool decided;
    } cases[] = {
        {"files, missing files, an empty path, an unknown id",
         {300, 301, 303, 304, 999},
         std::string(5, '\0'),
         std::string("\0\0\2\2\2", 5),
         false,
         0,
         0,
         true},
        {"scopes",
         {300, 302, 301},
         std::string(3, '\0'),
         std::string("\0\5\0", 3),
         true,
         0,
         0,
         true},
        {"decided entries keep their byte and their place in the blob",
         {300, 303, 302},
         std::string("\1\0\3", 3),
         std::string("\1\2\3", 3),
         false,
         0,
         0,
         true},
        {"a blob that ends early",
         {300, 301},
         std::string(2, '\0'),
         std::string("\0\2", 2),
         false,
         -1,
         0,
         true},
        {"a status from the indexer",
         {300, 301},
         std::string(2, '\0'),
         std::string("\1\1", 2),
         false,
         0,
         3,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // One server serves all the cases, so both knobs are set anew each time.
        served.fake.countDelta = c.countDelta;
        served.fake.status = c.status;
        std::vector<oid_t> ids = c.ids;
        std::string access = c.before;
        EXPECT_EQ(
            bool(KIPersistentIDStoreCheckAccessAndScopesForOIDs(
                store, TSIndex(ids.size()), ids.data(), c.scoped ? scopes : nullptr,
                c.scoped ? 1 : 0, access.data(), nullptr, nullptr, nullptr, false, false, false)),
            c.decided);
        EXPECT_EQ(access, c.after);
    }
}

// ---- The table-backed kind with a server port ----

class PosixWithServer : public ::testing::Test {
protected:
    // This store keeps its own tables in the scratch directory and makes ids there; the server is
    // needed only to judge access. The root path is set before the first id is made, and the
    // tests' paths all lie under it.
    void SetUp() override {
        KIVolumeParams v = volume_on(-1);
        v.serverPort = served.server.port();
        store = KIPersistentIDStoreCreate(nullptr, dir.fd(), &v, nullptr,
                                          kKIPersistentIDStoreCreateFile);
        ASSERT_NE(store, nullptr);
        ASSERT_EQ(KIPersistentIDStoreSetRootPath(store, "/V/"), 0);
    }
    void TearDown() override { close_store(store); }

    kitest::ScratchDir dir{"psidsrv"};
    Served served;
    KIPersistentIDStoreRef store = nullptr;
};

TEST_F(PosixWithServer, TheServerDecidesOnPathBlobs) {
    // The last argument creates the ids. No such files exist on disk; the names alone are enough.
    const oid_t pub = id_of(store, "/V/in/pub", true), secret = id_of(store, "/V/in/secret", true),
                out = id_of(store, "/V/out/x", true);
    char scope[] = "/V/in";
    char *scopes[] = {scope};
    KIUserCtxRef user = user_with_token(77);
    // 999 was never handed out, and the second pub arrives already decided with 3.
    oid_t ids[5] = {pub, secret, out, 999, pub};
    char access[5] = {0, 0, 0, 0, 3};
    ASSERT_TRUE(KIPersistentIDStoreCheckAccessAndScopesForOIDs(
        store, 5, ids, scopes, 1, access, user, nullptr, nullptr, true, false, false));
    // Only the first two bytes come from the server. The item outside the scope gets 5 and the
    // unknown id 2 on this side, and the decided entry keeps its 3.
    EXPECT_EQ(std::string(access, 5), std::string("\0\1\5\2\3", 5));
    const auto requests = served.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    MsgReply r;
    ASSERT_TRUE(r.parse(std::vector<uint8_t>(requests[0].bytes)));
    // One descriptor puts the flags at 52, the blob size at 56, the count at 60 and the token at
    // 64, for 72 bytes in all.
    EXPECT_EQ(r.size(), 72u);
    EXPECT_EQ(u32_at(r, 52), 2u);  // existenceOnly
    EXPECT_EQ(u32_at(r, 56), r.ool(0).size());
    EXPECT_EQ(u32_at(r, 60), 2u);
    EXPECT_EQ(u64_at(r, 64), 77u);
    // Only the undecided items in scope are sent: 9 and 12 characters, each with a NUL, make 23
    // bytes.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.ool(0).data()), r.ool(0).size()),
              std::string("/V/in/pub\0/V/in/secret\0", 23));
    // With the post-check the outside item goes to the server too.
    char again[3] = {0, 0, 0};
    ASSERT_TRUE(KIPersistentIDStoreCheckAccessAndScopesForOIDs(
        store, 3, ids, scopes, 1, again, user, nullptr, nullptr, false, false, true));
    // The outside item is now 0 instead of 5, since the server's answer decides and its path does
    // not contain "secret".
    EXPECT_EQ(std::string(again, 3), std::string("\0\1\0", 3));
    TSRelease(user);
}

TEST_F(PosixWithServer, BlobsStayWithinTheirLimit) {
    std::vector<oid_t> ids;
    // Each path with its NUL takes 608 to 610 bytes, so 300 of them come to 182,890 bytes, meant
    // to be more than one blob may hold.
    const std::string name(200, 'n');
    for (int i = 0; i < 300; ++i)
        ids.push_back(
            id_of(store, "/V/" + name + "/" + name + "/" + name + "/" + std::to_string(i), true));
    std::vector<char> access(ids.size(), 0);
    ASSERT_TRUE(KIPersistentIDStoreCheckAccessAndScopesForOIDs(
        store, TSIndex(ids.size()), ids.data(), nullptr, 0, access.data(), nullptr, nullptr,
        nullptr, false, false, false));
    EXPECT_EQ(access, std::vector<char>(ids.size(), 0));
    size_t paths = 0;
    const auto requests = served.server.requests();
    EXPECT_GT(requests.size(), 1u);
    for (const auto &rec : requests) {
        MsgReply r;
        ASSERT_TRUE(r.parse(std::vector<uint8_t>(rec.bytes)));
        EXPECT_LE(r.ool(0).size(), ki::kMsgPathBlobMax);
        // The counts must add up to the number of ids, so splitting neither loses a path nor sends
        // one twice.
        paths += u32_at(r, 60);
    }
    EXPECT_EQ(paths, ids.size());
}

TEST_F(PosixWithServer, RefusedRepliesForbidEverything) {
    kitest::QuietLog quiet;
    const oid_t a = id_of(store, "/V/a", true), b = id_of(store, "/V/b", true);
    // The dead server has to be the last case, because a stopped server is not started again.
    struct Case {
        const char *what;
        int countDelta;
        int failBatch;
        bool stop;
    } cases[] = {{"a wrong count", -1, -1, false},
                 {"a status", 0, 0, false},
                 {"a dead server", 0, -1, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        served.fake.countDelta = c.countDelta;
        served.fake.failBatch = c.failBatch;
        // The counter has moved on in the case before, and failBatch 0 means the first batch of
        // this one.
        served.fake.batches = 0;
        if (c.stop) served.server.stop();
        oid_t ids[2] = {a, b};
        // Both start as visible and must end as 1, whatever went wrong with the reply.
        char access[2] = {0, 0};
        EXPECT_FALSE(KIPersistentIDStoreCheckAccessAndScopesForOIDs(
            store, 2, ids, nullptr, 0, access, nullptr, nullptr, nullptr, false, false, false));
        EXPECT_EQ(std::string(access, 2), std::string("\1\1", 2));
    }
}

}  // namespace
