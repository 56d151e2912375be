// The live command. The tree is watched through inotify, a watch per folder added as folders
// appear; a rename pair (moved-from and moved-to with one cookie) keeps the item's id and is told
// to the index as a move; an attribute change (mode, owner) is told to the live queries as a
// permission change of the item and of all below it; any event marks the tree changed, and once
// the events pause the indexer's pass brings the index up to date (only what changed is sent).
// A queue overflow, or a folder left unwatched at the watch limit, makes the pass also set the
// watches up again; at the limit the tree is rescanned every few seconds.
//
// Output, one line each: "result\tPATH" for the first answer, "ready\tN" when it is complete,
// then "added\tPATH", "changed\tPATH", "removed\tPATH"; paths escaped as table cells.
#include "Live.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>

#include "Manifest.h"
#include "Output.h"
#include "Query.h"
#include "Session.h"
#include "Walk.h"

namespace kestrum {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
constexpr auto kQuiet = std::chrono::milliseconds(150);   // events pause this long: a pass
constexpr auto kLimitRescan = std::chrono::seconds(5);    // at the watch limit

void line(const char *what, const std::string &text) {
    std::printf("%s\t%s\n", what, table_cell(text).c_str());
    std::fflush(stdout);
}

// The folders of the tree and their watches.
class Watcher {
public:
    Watcher(const std::string &root, dev_t indexDev, ino_t indexIno)
        : root_(root), indexDev_(indexDev), indexIno_(indexIno) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    }
    ~Watcher() {
        if (fd_ >= 0) close(fd_);
    }
    int fd() const { return fd_; }
    bool limited() const { return limited_; }

    // Watches the folder and every folder below it.
    void add_tree(const std::string &folder) {
        add(folder);
        WalkOptions w;
        w.excludedDev = indexDev_, w.excludedIno = indexIno_;
        (void)walk_tree(folder, w, [&](const WalkEntry &e) {
            if (e.folder) add(e.path);
            return true;
        });
    }
    // Every watch dropped and set up again over the whole tree.
    void rebuild() {
        for (const auto &[wd, path] : paths_) inotify_rm_watch(fd_, wd);
        paths_.clear(), wds_.clear();
        limited_ = false;
        add_tree(root_);
    }
    // The folders at from and below now live at to.
    void renamed(const std::string &from, const std::string &to) {
        const std::string prefix = from + "/";
        std::map<std::string, int> moved;
        for (auto it = wds_.begin(); it != wds_.end();) {
            if (it->first == from || it->first.compare(0, prefix.size(), prefix) == 0) {
                moved[to + it->first.substr(from.size())] = it->second;
                it = wds_.erase(it);
            } else {
                ++it;
            }
        }
        for (const auto &[path, wd] : moved) wds_[path] = wd, paths_[wd] = path;
    }
    // The watches at path and below dropped (a folder moved out of the tree).
    void forget(const std::string &path) {
        const std::string prefix = path + "/";
        for (auto it = wds_.begin(); it != wds_.end();) {
            if (it->first == path || it->first.compare(0, prefix.size(), prefix) == 0) {
                inotify_rm_watch(fd_, it->second);
                paths_.erase(it->second);
                it = wds_.erase(it);
            } else {
                ++it;
            }
        }
    }
    void ignored(int wd) {
        auto it = paths_.find(wd);
        if (it == paths_.end()) return;
        auto w = wds_.find(it->second);
        if (w != wds_.end() && w->second == wd) wds_.erase(w);
        paths_.erase(it);
    }
    // The folder of a watch, "" when unknown.
    std::string path_of(int wd) const {
        auto it = paths_.find(wd);
        return it == paths_.end() ? std::string() : it->second;
    }
    size_t count() const { return paths_.size(); }

private:
    void add(const std::string &folder) {
        struct stat st {};
        if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
        if (indexIno_ && st.st_dev == indexDev_ && st.st_ino == indexIno_) return;
        const int wd = inotify_add_watch(fd_, folder.c_str(), kWatchMask);
        if (wd < 0) {
            if (errno == ENOSPC && !limited_) {
                std::fprintf(stderr,
                             "kestrum: the watch limit is reached; the tree is rescanned every "
                             "%d s\n",
                             int(kLimitRescan.count()));
            }
            if (errno == ENOSPC) limited_ = true;
            return;
        }
        auto old = paths_.find(wd);
        if (old != paths_.end()) wds_.erase(old->second);
        paths_[wd] = folder;
        wds_[folder] = wd;
    }

    std::string root_;
    dev_t indexDev_;
    ino_t indexIno_;
    int fd_ = -1;
    bool limited_ = false;
    std::unordered_map<int, std::string> paths_;
    std::map<std::string, int> wds_;
};

// Reads the live query's batches and prints them, until stopped.
class Printer {
public:
    Printer(KIRef index, KIPersistentIDStoreRef psid, KIUserCtxRef user, KIResultQueueRef queue)
        : index_(index), psid_(psid), user_(user), queue_(queue), thread_([this] { run(); }) {}
    ~Printer() { stop(); }
    void stop() {
        if (!thread_.joinable()) return;
        stop_.store(true);
        KIResultQueueCancel(queue_);
        thread_.join();
    }

private:
    void run() {
        bool ready = false;
        size_t first = 0;
        while (!stop_.load()) {
            KIResultBatch *b = KIResultQueueDequeue(queue_, 0.2);
            if (!b) continue;
            HitKind kind;
            bool end = false;
            std::vector<Hit> hits = read_batch(b, &kind, &end);
            KIResultBatchFree(b);
            if (kind != HitKind::removed) fill_hits(index_, psid_, user_, &hits);
            for (Hit &h : hits) {
                if (kind == HitKind::removed) {
                    auto it = known_.find(h.oid);
                    if (it == known_.end()) continue;  // never reported
                    line("removed", it->second.path);
                    known_.erase(it);
                    continue;
                }
                // The index may tell of one change more than once (a move, then the new
                // attributes): a change is printed when what is shown of the item differs.
                auto was = known_.find(h.oid);
                const bool had = was != known_.end();
                if (had && same(was->second, h)) continue;
                known_[h.oid] = h;
                if (kind == HitKind::result && !ready)
                    line("result", h.path), ++first;
                else if (had)
                    line("changed", h.path);
                else
                    line("added", h.path);
            }
            if (end && !ready) {
                ready = true;
                std::printf("ready\t%zu\n", first);
                std::fflush(stdout);
            }
        }
    }

    KIRef index_;
    KIPersistentIDStoreRef psid_;
    KIUserCtxRef user_;
    KIResultQueueRef queue_;
    std::atomic<bool> stop_{false};
    static bool same(const Hit &a, const Hit &b) {
        return a.path == b.path && a.name == b.name && a.size == b.size &&
               (a.modified == b.modified || (std::isnan(a.modified) && std::isnan(b.modified)));
    }

    std::unordered_map<oid_t, Hit> known_;  // reported and not removed
    std::thread thread_;
};

bool pass(Session &s, Manifest &m, const IndexOptions &o) {
    PassCounts c{};
    if (!index_pass(s, m, o, &c)) return false;
    if (c.added + c.changed + c.renamed + c.deleted)
        std::fprintf(stderr,
                     "kestrum: indexed: added %" PRIu64 ", changed %" PRIu64 ", renamed %" PRIu64
                     ", deleted %" PRIu64 "\n",
                     c.added, c.changed, c.renamed, c.deleted);
    return true;
}

}  // namespace

int run_live(const std::string &indexDir, const std::string &tree, const std::string &typed,
             const IndexOptions &options) {
    // The signals are taken through a descriptor; the library's threads, started by the open,
    // inherit the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const int sigFd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sigFd < 0) {
        std::fprintf(stderr, "kestrum: signalfd: %s\n", std::strerror(errno));
        return 1;
    }
    const std::string queryString = query_string_for(typed);
    KIUserCtxRef user = Session::user_context();
    char resolved[PATH_MAX];
    KIQueryRef query =
        make_query(queryString, user, true, realpath(tree.c_str(), resolved) ? resolved : tree);
    if (!query) {
        std::fprintf(stderr, "kestrum: not a query: %s\n", table_cell(queryString).c_str());
        if (user) TSRelease(user);
        close(sigFd);
        return 2;
    }
    int status = 0;
    {
        Session s;
        Manifest m;
        std::string error;
        if (!open_for_indexing(s, m, indexDir, tree, &error)) {
            std::fprintf(stderr, "kestrum: %s\n", error.c_str());
            status = 1;
        }
        struct stat ist {};
        if (status == 0) (void)fstat(s.indexFd(), &ist);
        Watcher watcher(s.root(), ist.st_dev, ist.st_ino);
        if (status == 0 && watcher.fd() < 0) {
            std::fprintf(stderr, "kestrum: inotify: %s\n", std::strerror(errno));
            status = 1;
        }
        // Watches first, so that nothing changed during the first pass goes unseen.
        if (status == 0) watcher.add_tree(s.root());
        if (status == 0 && !pass(s, m, options)) status = 1;
        KIResultQueueRef queue = nullptr;
        KIJobRef job = nullptr;
        if (status == 0) {
            queue = KIResultQueueCreate(0);
            job = KIExecuteQuery(s.index(), query, queue, nullptr);
            if (!job) {
                std::fprintf(stderr, "kestrum: the query did not start: %s\n",
                             _KIGetErrorString());
                status = 1;
            }
        }
        if (status == 0) {
            Printer printer(s.index(), s.psid(), user, queue);
            std::map<uint32_t, std::pair<std::string, bool>> movedFrom;  // cookie: path, folder
            bool dirty = false, rebuild = false;
            Clock::time_point due{}, lastPass = Clock::now();
            alignas(inotify_event) char buf[64 * 1024];
            for (bool running = true; running;) {
                int timeout = -1;
                const auto now = Clock::now();
                if (dirty)
                    timeout = int(std::max<int64_t>(
                        0, std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count()));
                else if (watcher.limited())
                    timeout = int(std::max<int64_t>(
                        0, std::chrono::duration_cast<std::chrono::milliseconds>(
                               lastPass + kLimitRescan - now)
                               .count()));
                pollfd fds[2] = {{watcher.fd(), POLLIN, 0}, {sigFd, POLLIN, 0}};
                const int n = poll(fds, 2, timeout);
                if (n < 0 && errno != EINTR) {
                    std::fprintf(stderr, "kestrum: poll: %s\n", std::strerror(errno));
                    status = 1;
                    break;
                }
                if (n > 0 && (fds[1].revents & POLLIN)) {
                    signalfd_siginfo si{};
                    if (read(sigFd, &si, sizeof si) == ssize_t(sizeof si)) running = false;
                    continue;
                }
                if (n > 0 && (fds[0].revents & POLLIN)) {
                    ssize_t got;
                    std::set<std::string> attributes;  // items whose mode or owner may have changed
                    while ((got = read(watcher.fd(), buf, sizeof buf)) > 0) {
                        for (char *p = buf; p < buf + got;) {
                            auto *e = reinterpret_cast<inotify_event *>(p);
                            p += sizeof(inotify_event) + e->len;
                            if (e->mask & IN_Q_OVERFLOW) {
                                rebuild = dirty = true;
                                continue;
                            }
                            if (e->mask & IN_IGNORED) {
                                watcher.ignored(e->wd);
                                continue;
                            }
                            const std::string folder = watcher.path_of(e->wd);
                            if (folder.empty()) continue;
                            const std::string path =
                                e->len ? folder + "/" + e->name : folder;
                            const bool isFolder = e->mask & IN_ISDIR;
                            dirty = true;
                            if (e->mask & IN_MOVED_FROM) {
                                movedFrom[e->cookie] = {path, isFolder};
                            } else if (e->mask & IN_MOVED_TO) {
                                auto from = movedFrom.find(e->cookie);
                                if (from != movedFrom.end()) {
                                    index_rename(s, m, from->second.first, path);
                                    if (isFolder) watcher.renamed(from->second.first, path);
                                    movedFrom.erase(from);
                                } else if (isFolder) {
                                    watcher.add_tree(path);
                                }
                            } else if ((e->mask & IN_CREATE) && isFolder) {
                                watcher.add_tree(path);
                            } else if (e->mask & IN_ATTRIB) {
                                attributes.insert(path);
                            }
                        }
                    }
                    // Access to an item, and below a folder, may have changed for the query's
                    // user; the pass sends the item's own new attributes.
                    for (const std::string &path : attributes)
                        index_permissions_changed(s, m, path);
                    // A move out of the tree has no pair: the pass deletes what it moved.
                    for (const auto &[cookie, from] : movedFrom)
                        if (from.second) watcher.forget(from.first);
                    movedFrom.clear();
                    due = Clock::now() + kQuiet;
                    continue;
                }
                const bool limitDue = watcher.limited() && Clock::now() >= lastPass + kLimitRescan;
                if ((dirty && Clock::now() >= due) || limitDue) {
                    if (rebuild || watcher.limited()) watcher.rebuild();
                    rebuild = dirty = false;
                    if (!pass(s, m, options)) {
                        status = 1;
                        break;
                    }
                    lastPass = Clock::now();
                }
            }
            if (job) KICancel(s.index(), job);
            job = nullptr;
            printer.stop();
        }
        if (job) KICancel(s.index(), job);
        if (queue) KIResultQueueRelease(queue);
        s.close();
    }
    KIQueryRelease(query);
    if (user) TSRelease(user);
    close(sigFd);
    return status;
}

}  // namespace kestrum
