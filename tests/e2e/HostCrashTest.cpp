// The host killed (SIGKILL) at random moments after a printed commit, several rounds over one
// index: each reopen succeeds and finds every item the last printed commit counted, with its
// name and size, and a last run completes the index. And killed at points spread over the split
// and compaction that end a run: the reopened index holds every item and answers as a whole run
// does, and indexing again follows a new file.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <random>

#include "e2e/E2ETestUtil.h"
#include "support/ScratchDir.h"

namespace {

TEST(HostCrash, EveryCommittedItemSurvivesAKill) {
    kitest::ScratchDir s("kie2ecrash");
    const std::string root = s.path("tree"), index = s.path("index");
    e2e::generate_tree(root, 1234, 3000);
    const std::vector<e2e::Item> items = e2e::scan(root);
    std::mt19937 rng(49);
    uint64_t committedBefore = 0;
    for (int round = 0; round < 4; ++round) {
        // Each round starts again from the same walk; what earlier rounds committed stays.
        e2e::Child host(
            {"index", index, root, "--sync-every", "200", "--batch", "50", "--no-progress"});
        const int after = 1 + int(rng() % 4);  // commits to see before the kill
        std::string line;
        uint64_t committed = 0;
        int seen = 0;
        bool ended = false;
        while (seen < after) {
            if (!host.line(&line)) {
                ended = true;
                break;
            }
            if (line.rfind("commit ", 0) == 0) {
                // A sync of the index's own may commit before any item is applied; only commits
                // that hold items count towards the kill.
                committed = std::stoull(line.substr(line.find(": ") + 2));
                if (committed > 0) ++seen;
            }
        }
        if (!ended) {
            // A moment after the commit: between no time and a few more updates.
            usleep(useconds_t(rng() % 50000));
            host.kill_now();
        }
        host.wait();
        ASSERT_LE(committed, items.size());
        committedBefore = std::max(committedBefore, committed);
        e2e::Reader r(index, root);
        ASSERT_TRUE(r.ok()) << "round " << round << ": " << r.error();
        for (size_t i = 0; i < committed; ++i) {
            const oid_t oid = r.oid(items[i].path);
            ASSERT_GE(oid, 3u) << "round " << round << ": " << items[i].path;
            const auto a = r.attributes(oid);
            ASSERT_TRUE(a.found) << "round " << round << ": " << items[i].path;
            if (!items[i].folder) {
                EXPECT_EQ(a.size, items[i].size) << items[i].path;
            }
        }
    }
    EXPECT_GT(committedBefore, 0u);
    const e2e::Run last = e2e::host({"index", index, root, "--no-progress"});
    ASSERT_EQ(last.status, 0) << last.err;
    EXPECT_EQ(e2e::first_missing(index, root, items), "");
    const e2e::Run stats = e2e::host({"stats", index});
    EXPECT_EQ(e2e::number_after(stats.out, "items: "), int64_t(items.size())) << stats.out;
}

// Entries made, moved in or removed in one directory, as inotify reports them.
class DirEvents {
public:
    explicit DirEvents(const std::string &dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ >= 0 && inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE) < 0)
            close(fd_), fd_ = -1;
    }
    ~DirEvents() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // The names of the events that arrive within timeoutMs, each after a letter for its kind:
    // c made, m moved in, d removed.
    std::vector<std::string> read(int timeoutMs) {
        std::vector<std::string> names;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return names;
        alignas(inotify_event) char buf[65536];
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        for (ssize_t at = 0; at < n;) {
            const auto *e = reinterpret_cast<const inotify_event *>(buf + at);
            const char kind = (e->mask & IN_CREATE) ? 'c' : (e->mask & IN_MOVED_TO) ? 'm' : 'd';
            names.push_back(kind + std::string(e->len ? e->name : ""));
            at += ssize_t(sizeof(inotify_event) + e->len);
        }
        return names;
    }

private:
    int fd_;
};

// Indexes root into a new index directory, watching its entry events from the moment the host's
// record is saved (the end of the walk), and kills the host when stop (given the count of events
// so far and the event) says so; no stop: to the end. The events seen from there.
using StopAt = std::function<bool(size_t count, const std::string &event)>;
size_t index_killed_at(const std::string &index, const std::string &root, const StopAt &stop) {
    if (mkdir(index.c_str(), 0700) != 0) return 0;
    DirEvents events(index);
    if (!events.ok()) return 0;
    e2e::Child host({"index", index, root, "--no-progress"});
    bool saved = false, stopped = false;
    size_t seen = 0;
    while (!stopped && host.running()) {
        for (const std::string &event : events.read(20)) {
            if (!saved) {
                saved = event == "mkestrum.items";
            } else if (++seen, stop && !stopped && stop(seen, event)) {
                host.kill_now();
                stopped = true;
            }
        }
    }
    host.wait();
    for (std::vector<std::string> more; !(more = events.read(0)).empty();) seen += more.size();
    return seen;
}

int64_t hits(const std::string &index, const std::string &query) {
    const e2e::Run r = e2e::host({"query", "--json", index, query});
    return r.status == 0 ? e2e::number_after(r.out, "\"count\": ") : -1;
}

// Hit counts of a term, a phrase, a prefix and a name glob.
std::map<std::string, int64_t> answers(const std::string &index) {
    std::map<std::string, int64_t> a;
    for (const char *q : {"kilo", "kilo lima", "kQVItemTextContent == \"jul*\"cd", "*.md"})
        a[q] = hits(index, q);
    return a;
}

TEST(HostCrash, AKillDuringTheEndOfRunCompactionLosesNothing) {
    kitest::ScratchDir s("kie2ecompact");
    const std::string root = s.path("tree");
    e2e::generate_tree(root, 4949, 1200);
    const std::vector<e2e::Item> items = e2e::scan(root);
    const std::string whole = s.path("whole");
    const size_t events = index_killed_at(whole, root, nullptr);
    ASSERT_GT(events, 20u);  // the split and the compaction make, move and remove files
    const std::map<std::string, int64_t> want = answers(whole);
    ASSERT_GT(want.at("kilo lima"), 0);
    // Kills spread over the events, and at each of the first saves of the state record (the
    // split's sync records the grown list there before its content indexes commit).
    std::vector<StopAt> stops;
    for (size_t k = 0; k < 5; ++k)
        stops.push_back([at = 1 + events * k / 5](size_t n, const std::string &) { return n >= at; });
    for (int nth = 1; nth <= 3; ++nth)
        stops.push_back([nth, saves = 0](size_t, const std::string &event) mutable {
            return event == "mtmp.kestrum.state" && ++saves == nth;
        });
    for (size_t round = 0; round < stops.size(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string index = s.path("index" + std::to_string(round));
        (void)index_killed_at(index, root, stops[round]);
        {
            e2e::Reader r(index, root);
            ASSERT_TRUE(r.ok()) << r.error();
            for (const e2e::Item &item : items) {
                const oid_t oid = r.oid(item.path);
                ASSERT_GE(oid, 3u) << item.path;
                const auto a = r.attributes(oid);
                ASSERT_TRUE(a.found) << item.path;
                if (!item.folder) {
                    EXPECT_EQ(a.size, item.size) << item.path;
                }
            }
        }
        EXPECT_EQ(answers(index), want);
        // Indexing again: one more file, taken in beside everything kept.
        const std::string added = root + "/added after a kill.txt";
        std::ofstream(added) << "quokka kilo lima\n";
        const e2e::Run again = e2e::host({"index", index, root, "--no-progress"});
        ASSERT_EQ(again.status, 0) << again.err;
        std::map<std::string, int64_t> more = want;
        more["kilo"]++, more["kilo lima"]++;
        EXPECT_EQ(answers(index), more);
        EXPECT_EQ(hits(index, "quokka"), 1);
        ASSERT_EQ(unlink(added.c_str()), 0);
        EXPECT_EQ(e2e::number_after(e2e::host({"stats", index}).out, "items: "),
                  int64_t(items.size()) + 1);
    }
}

}  // namespace
