// Crash test of the table-backed store: a writer process creating paths is killed with SIGKILL at
// random moments, round after round on the same "psid.db". After each reopen every path the
// writer saw synced resolves to its id and back, and no id any writer was given, synced or not,
// ever names another path. Writers sync
// often, or make more ids between syncs than the counter runs ahead of them and never rename.
#include <gtest/gtest.h>
#include <kestrum/KIPersistentIDStore.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "PathsTestUtil.h"
#include "ScratchDir.h"
#include "TestLog.h"

using namespace pathstest;

namespace {

std::string path_number(long i) {
    return "/V/d" + std::to_string(i % 29) + "/e" + std::to_string(i % 7) + "/f" +
           std::to_string(i);
}

struct Writing {
    long syncEvery;
    bool renames;        // every 500th path moves a path made a little before
    bool killAfterSync;  // the kill comes only after the round's first sync
};

struct Handed {
    long path;
    oid_t id;
};

// The writer: a path of the round's own (so that ids fall differently from the round before),
// then paths from first on, each id it is given appended to handed, a sync every w.syncEvery;
// after each sync the number of paths made so far goes down the pipe. Never returns.
[[noreturn]] void writer(const kitest::ScratchDir &dir, const Writing &w, int round, long first,
                         int report, int handed) {
    KIPersistentIDStoreRef s = open_posix(dir, "/V/", true);
    if (!s || id_of(s, "/V/round" + std::to_string(round), true) == 0) _exit(3);
    for (long i = first;; ++i) {
        const Handed h{i, id_of(s, path_number(i), true)};
        if (h.id == 0) _exit(4);
        if (write(handed, &h, sizeof h) != sizeof h) _exit(7);
        if ((i + 1) % w.syncEvery == 0) {
            if (KIPersistentIDStoreSync(s, nullptr) != 0) _exit(5);
            const long made = i + 1;
            if (write(report, &made, sizeof made) != sizeof made) _exit(6);
        }
        if (w.renames && i % 500 == 499)
            KIPersistentIDStoreRename(s, path_number(i - 3).c_str(),
                                      ("/V/moved/" + std::to_string(i)).c_str(), nullptr);
    }
}

class PSIDCrash : public ::testing::TestWithParam<Writing> {};

TEST_P(PSIDCrash, KilledWritersHandOutNoIdTwiceAndLoseNoSyncedPath) {
    const Writing w = GetParam();
    kitest::QuietLog quiet;
    kitest::ScratchDir dir("psidcrash");
    std::mt19937 rng(2222);
    long next = 0;                // the writer's first path of the next round
    long synced = 0;              // paths known synced
    std::map<long, oid_t> known;  // path number -> id, as first seen after a crash
    std::map<oid_t, long> given;  // id -> the path a writer was first given it for
    const int handed = open(dir.path("handed").c_str(), O_RDWR | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(handed, 0);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int fds[2];
        const pid_t child = fork_reporting(fds);
        ASSERT_GE(child, 0);
        if (child == 0) writer(dir, w, round, next, fds[1], handed);
        long made;
        if (w.killAfterSync && read(fds[0], &made, sizeof made) == sizeof made)
            synced = std::max(synced, made);
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 180));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;
        while (read(fds[0], &made, sizeof made) == sizeof made) synced = std::max(synced, made);
        close(fds[0]);
        Handed h;
        for (off_t at = 0; pread(handed, &h, sizeof h, at) == sizeof h; at += sizeof h)
            given.emplace(h.id, h.path);

        // Creation allowed: a writer killed before the table's first commit leaves an empty file.
        KIPersistentIDStoreRef s = open_posix(dir, "/V/", true);
        ASSERT_NE(s, nullptr) << "the store does not open after a crash";
        // Everything up to the last sync is there; whatever else the writer made may be too.
        std::map<oid_t, long> owner;
        long last = next;
        for (long i = 0; i < synced + 10000; ++i) {
            const oid_t id = id_of(s, path_number(i));
            if (id == 0) {
                const bool renamed = w.renames && i % 500 == 496;  // may be in /V/moved/
                if (i < synced && !renamed) ADD_FAILURE() << "synced path " << i << " lost";
                continue;
            }
            last = std::max(last, i + 1);
            EXPECT_EQ(path_of(s, id), path_number(i));
            const auto giv = given.find(id);
            if (giv != given.end()) {
                EXPECT_EQ(giv->second, i) << "id " << id << " was given to two paths";
            }
            auto [at, fresh] = owner.emplace(id, i);
            EXPECT_TRUE(fresh) << "paths " << at->second << " and " << i << " share id " << id;
            auto [was, first] = known.emplace(i, id);
            if (!first) {
                EXPECT_EQ(was->second, id) << "path " << i << " changed its id";
            }
        }
        close_store(s);
        next = last;
    }
    EXPECT_GT(synced, 0) << "no writer reached a sync";
    close(handed);
}

INSTANTIATE_TEST_SUITE_P(Writings, PSIDCrash,
                         ::testing::Values(Writing{40, true, false},
                                           // past the ids the counter runs ahead of them
                                           Writing{5000, false, true}));

}  // namespace
