// Crash test of the table-backed store: a writer process creating paths is killed with SIGKILL at
// random moments, round after round on the same "psid.db". After each reopen every path the
// writer saw synced resolves to its id and back, and no two paths share an id.
#include <gtest/gtest.h>
#include <kestrum/KIPersistentIDStore.h>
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

// The writer: paths from first on, a sync every 40; after each sync the number of paths made so
// far goes down the pipe. Never returns.
[[noreturn]] void writer(const kitest::ScratchDir &dir, long first, int report) {
    KIPersistentIDStoreRef s = open_posix(dir, "/V/", true);
    if (!s) _exit(3);
    for (long i = first;; ++i) {
        if (id_of(s, path_number(i), true) == 0) _exit(4);
        if ((i + 1) % 40 == 0) {
            if (KIPersistentIDStoreSync(s, nullptr) != 0) _exit(5);
            const long made = i + 1;
            if (write(report, &made, sizeof made) != sizeof made) _exit(6);
        }
        if (i % 500 == 499)
            KIPersistentIDStoreRename(s, path_number(i - 3).c_str(),
                                      ("/V/moved/" + std::to_string(i)).c_str(), nullptr);
    }
}

TEST(PSIDCrash, KilledWritersHandOutNoIdTwiceAndLoseNoSyncedPath) {
    kitest::QuietLog quiet;
    kitest::ScratchDir dir("psidcrash");
    std::mt19937 rng(2222);
    long next = 0;                // the writer's first path of the next round
    long synced = 0;              // paths known synced
    std::map<long, oid_t> known;  // path number -> id, as first seen after a crash
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            writer(dir, next, fds[1]);
        }
        close(fds[1]);
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 180));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;
        long made;
        while (read(fds[0], &made, sizeof made) == sizeof made) synced = std::max(synced, made);
        close(fds[0]);

        // Creation allowed: a writer killed before the table's first commit leaves an empty file.
        KIPersistentIDStoreRef s = open_posix(dir, "/V/", true);
        ASSERT_NE(s, nullptr) << "the store does not open after a crash";
        // Everything up to the last sync is there; whatever else the writer made may be too.
        std::map<oid_t, long> owner;
        long last = next;
        for (long i = 0; i < synced + 2000; ++i) {
            const oid_t id = id_of(s, path_number(i));
            if (id == 0) {
                const bool renamed = i % 500 == 496;  // may have moved to /V/moved/
                if (i < synced && !renamed) ADD_FAILURE() << "synced path " << i << " lost";
                continue;
            }
            last = std::max(last, i + 1);
            EXPECT_EQ(path_of(s, id), path_number(i));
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
}

}  // namespace
