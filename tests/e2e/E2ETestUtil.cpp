// The end-to-end helpers.
#include "e2e/E2ETestUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>

#include <host/QVItemNames.h>

#ifndef KESTRUM_HOST
#error "KESTRUM_HOST names the built host"
#endif

namespace e2e {

namespace {

// Starts the host with its stdout on a pipe, and its stderr too when err is given; otherwise
// stderr stays the test's own. Returns the pid, or -1 on failure. The caller owns the read ends
// and has to reap the process.
pid_t spawn(const std::vector<std::string> &args, int *out, int *err) {
    int o[2], e[2] = {-1, -1};
    // Close-on-exec keeps the raw pipe ends out of the host and of children spawned later. The
    // copies dup2 makes on 1 and 2 do not carry the flag, so they survive the exec.
    if (pipe2(o, O_CLOEXEC) != 0) return -1;
    if (err && pipe2(e, O_CLOEXEC) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(o[1], 1);
        if (err) dup2(e[1], 2);
        std::vector<char *> argv;
        static std::string path = KESTRUM_HOST;
        argv.push_back(path.data());
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
        // from the test process, and 127 is the shell's code for a command that could not be run.
        _exit(127);
    }
    // The parent has to drop its write ends, or its reads would never see the end of the output.
    close(o[1]);
    *out = o[0];
    if (err) close(e[1]), *err = e[0];
    return pid;
}

// An exit code passes through and signal n becomes 128 + n, so a SIGKILL (9) gives 137.
int decode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// A path that cannot be resolved comes back unchanged.
std::string real(const std::string &p) {
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? buf : p;
}

// Small on purpose of repetition: words and pairs recur across files. HostCrashTest queries kilo,
// lima and the prefix jul, and a change of the list or its order changes the tree of every seed.
const char *const kWords[] = {
    "alpha",   "bravo",  "charlie", "delta",  "echo",    "foxtrot",  "golf",    "hotel",
    "india",   "juliet", "kilo",    "lima",   "mike",    "november", "oscar",   "papa",
    "quebec",  "romeo",  "sierra",  "tango",  "uniform", "victor",   "whiskey", "xray",
    "yankee",  "zulu",   "amber",   "basalt", "cobalt",  "dune",     "ember",   "fjord",
    "granite", "harbor", "island",  "jasper", "kelp",    "lagoon",   "meadow",  "nectar",
};

// A newline precedes every twelfth word and a space the others, so 13 words make a line of twelve
// and a second line that starts with the last word.
std::string words(std::mt19937_64 &rng, size_t n, uint64_t unique) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (i) s += (i % 12 == 0) ? "\n" : " ";
        s += kWords[rng() % (sizeof kWords / sizeof *kWords)];
    }
    s += " tag" + std::to_string(unique) + "\n";  // a term only this file holds
    return s;
}

// write may take fewer bytes than asked, so the loop goes on from where it stopped. Empty input
// skips the loop but still leaves an empty file behind.
void write_file(const std::string &path, const std::string &bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    close(fd);
}

void write_gzip(const std::string &path, const std::string &text) {
    gzFile gz = gzopen(path.c_str(), "wb");
    if (!gz) return;
    gzwrite(gz, text.data(), unsigned(text.size()));
    gzclose(gz);
}

}  // namespace

// Drains both pipes side by side, since a host blocked on a full stderr pipe would never finish
// its stdout. The process is reaped after both have ended. If it cannot be started, status stays
// -1.
Run host(const std::vector<std::string> &args) {
    Run r;
    int out = -1, err = -1;
    const pid_t pid = spawn(args, &out, &err);
    if (pid < 0) return r;
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string *sinks[2] = {&r.out, &r.err};
    int open = 2;
    char buf[65536];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // A finished pipe has fd -1, which poll ignores. A hang-up counts as readable because
            // only a read that returns 0 shows that nothing is left.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = decode(status);
    return r;
}

Child::Child(const std::vector<std::string> &args) { pid_ = spawn(args, &out_, nullptr); }

// Kills and reaps a host that is still running, so a test that returns early leaves no process
// behind. The wait() here is the member function, not the system call.
Child::~Child() {
    if (!reaped_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        wait();
    }
    if (out_ >= 0) close(out_);
}

// One read can bring several lines, so the buffer is searched before more is read. Text without a
// final newline is not returned: "a\nb\nc" gives a, then b, then false.
bool Child::line(std::string *out, int timeoutMs) {
    for (;;) {
        const size_t nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            *out = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return true;
        }
        // A negative limit skips the poll and lets the read block.
        if (timeoutMs >= 0) {
            pollfd p{out_, POLLIN, 0};
            const int r = poll(&p, 1, timeoutMs);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
        }
        char buf[4096];
        const ssize_t n = read(out_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buffer_.append(buf, size_t(n));
    }
}

void Child::signal(int signo) {
    // Once the process is reaped its pid may belong to another one, so no signal is sent after
    // that.
    if (pid_ > 0 && !reaped_) kill(pid_, signo);
}

void Child::kill_now() {
    if (pid_ > 0 && !reaped_) kill(pid_, SIGKILL);
}

// Asks without blocking; waitpid gives 0 while the host lives. When it has ended, this call reaps
// it and keeps the status, so that a later wait() returns it without waiting again.
bool Child::running() {
    if (reaped_ || pid_ <= 0) return false;
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == 0) return true;
    status_ = r == pid_ ? decode(status) : -1;
    reaped_ = true;
    return false;
}

// Can be called repeatedly: after the first reap it returns the stored status.
int Child::wait() {
    if (!reaped_ && pid_ > 0) {
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        status_ = decode(status);
        reaped_ = true;
    }
    return status_;
}

// The same seed and count give the same tree, because all choices come from one generator in a
// fixed order. An extra draw anywhere changes everything after it.
void generate_tree(const std::string &root, uint64_t seed, size_t count) {
    std::mt19937_64 rng(seed);
    std::vector<std::string> folders{root};
    mkdir(root.c_str(), 0755);
    // Folders: a few levels, each holding some of the files.
    for (size_t i = 0; i < count / 40 + 1; ++i) {
        const std::string parent = folders[rng() % folders.size()];
        // Depth is the number of slashes beyond those of root. A parent five levels down is passed
        // over, so no folder lies deeper than five; its number i is then left unused.
        if (std::count(parent.begin(), parent.end(), '/') -
                std::count(root.begin(), root.end(), '/') >=
            5)
            continue;
        const std::string dir = parent + "/d" + std::to_string(i);
        if (mkdir(dir.c_str(), 0755) == 0) folders.push_back(dir);
    }
    for (size_t i = 0; i < count; ++i) {
        const std::string dir = folders[rng() % folders.size()];
        const std::string stem = dir + "/f" + std::to_string(i);
        // The order of the tests decides the overlaps: 170 divides by 17 and 10 and is empty, 130
        // divides by 13 and 10 and is binary, and 0 is empty.
        if (i % 17 == 0) {
            write_file(stem + ".txt", "");
        } else if (i % 13 == 0) {
            std::string bin(64 + rng() % 512, '\0');
            for (char &c : bin) c = char(rng());
            // Guarantees a zero byte at the start, whatever the generator drew.
            bin[0] = '\0';
            write_file(stem + ".bin", bin);
        } else if (i % 10 == 0) {
            write_gzip(stem + ".txt.gz", words(rng, 30 + rng() % 40, i));
        } else {
            write_file(stem + (i % 3 ? ".txt" : ".md"), words(rng, 20 + rng() % 80, i));
        }
    }
    // Names that must survive as valid UTF-8 with control characters escaped.
    write_file(root + "/caf\xC3\xA9 men\xC3\xBC.txt", "espresso crema tag900001\n");
    write_file(root + "/\xE6\x97\xA5\xE6\x9C\xAC.md", "sakura tag900002\n");
    // The byte FF never occurs in UTF-8, so this name is invalid as text though the file system
    // can hold it.
    write_file(root + "/bad\xFFname.txt", "invalid tag900003\n");
    write_file(root + "/new\nline\x01.txt", "control tag900004\n");
    // A link loop and a link out of the tree: neither is followed.
    const std::string loops = root + "/links";
    // A real folder, so scan() lists it but none of the links inside. With the four named files
    // above, the tree holds five items beyond the numbered files and folders.
    mkdir(loops.c_str(), 0755);
    (void)symlink(".", (loops + "/self").c_str());
    (void)symlink("..", (loops + "/up").c_str());
    (void)symlink("/etc", (loops + "/out").c_str());
}

std::vector<Item> scan(const std::string &root, const std::string &skip) {
    std::vector<Item> items;
    // The walk builds its paths from the resolved root, so skip has to be resolved too for the
    // comparison of strings to match.
    const std::string skipReal = skip.empty() ? "" : real(skip);
    std::function<void(const std::string &)> walk = [&](const std::string &dir) {
        DIR *d = opendir(dir.c_str());
        if (!d) return;
        std::vector<std::string> names;
        while (dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                names.push_back(e->d_name);
        // Closed before the descent, so deep trees do not pile up open directories.
        closedir(d);
        std::sort(names.begin(), names.end());
        for (const std::string &n : names) {
            const std::string p = dir + "/" + n;
            struct stat st {};
            // lstat describes a link itself, so links match neither branch below and are never
            // followed.
            if (lstat(p.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                if (p == skipReal) continue;
                // Added before the descent, which puts a folder ahead of its contents.
                // HostCrashTest relies on this order when it takes the first committed items.
                items.push_back({p, n, true, 0, ""});
                walk(p);
            } else if (S_ISREG(st.st_mode)) {
                items.push_back({p, n, false, int64_t(st.st_size), ""});
            }
        }
    };
    walk(real(root));
    return items;
}

// Each failure leaves index_ null, which is what ok() tests, with the reason in error_. The
// destructor then closes whatever had been opened.
Reader::Reader(const std::string &indexDir, const std::string &root) {
    // The callbacks are a member of the Reader, so there is nothing to free.
    callbacks_.release = [](const KIIndexCallbacks *) {};
    indexFd_ = open(indexDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::string r = real(root);
    rootFd_ = open(r.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (indexFd_ < 0 || rootFd_ < 0) {
        error_ = "cannot open the directories";
        return;
    }
    struct stat st {};
    fstat(rootFd_, &st);
    volume_.firstWord = 1;
    volume_.volumeFd = rootFd_;
    volume_.deviceNumber = uint32_t(st.st_dev);
    indexVolume_ = volume_;
    psid_ = KIPersistentIDStoreCreate(nullptr, indexFd_, &volume_, nullptr, 0);
    if (!psid_) {
        error_ = std::string("store: ") + _KIGetErrorString();
        return;
    }
    // The same resolved form that scan() gives its paths, so oid() can be asked with an item's
    // path as it stands.
    KIPersistentIDStoreSetRootPath(psid_, r.c_str());
    if (KIOpenIndex(&index_, indexFd_, &volume_, &indexVolume_, 0, counts_, KIFileOps{},
                    &callbacks_, psid_, &cancel_) < 0) {
        index_ = nullptr;
        error_ = std::string("open: ") + _KIGetErrorString();
    }
}

// Undone in the reverse order of opening: the index was opened with the store, and both were given
// the descriptors.
Reader::~Reader() {
    if (index_) KICloseIndex(index_);
    if (psid_) {
        KIPersistentIDStoreClose(psid_);
        TSRelease(psid_);
    }
    if (indexFd_ >= 0) close(indexFd_);
    if (rootFd_ >= 0) close(rootFd_);
}

oid_t Reader::oid(const std::string &path) {
    return psid_ ? KIPersistentIDStoreGetOIDForCPath(psid_, path.c_str(), 0, nullptr, 0) : 0;
}

// The answer is expected as an array of two whose second element holds the values in the order of
// names: the name, then the size. Any other shape leaves found false.
Reader::Attrs Reader::attributes(oid_t oid) {
    Attrs a;
    const void *names[2] = {kQVItemFSName, kQVItemFSSize};
    TSArrayRef list = TSArrayCreate(nullptr, names, 2, &kTSTypeArrayCallBacks);
    TSTypeRef got = KIGetAttributes(index_, oid, nullptr, list);
    TSRelease(list);
    if (!got) return a;
    if (TSGetTypeID(got) == TSArrayGetTypeID() && TSArrayGetCount(TSArrayRef(got)) == 2) {
        TSTypeRef values = TSArrayGetValueAtIndex(TSArrayRef(got), 1);
        if (values && TSGetTypeID(values) == TSArrayGetTypeID() &&
            TSArrayGetCount(TSArrayRef(values)) == 2) {
            // Set once the shape fits. A value that is null or of another type keeps its default,
            // "" for the name or -1 for the size.
            a.found = true;
            TSTypeRef name = TSArrayGetValueAtIndex(TSArrayRef(values), 0);
            if (name && TSGetTypeID(name) == TSStringGetTypeID()) {
                char buf[4096];
                if (TSStringGetCString(TSStringRef(name), buf, sizeof buf, kTSStringEncodingUTF8))
                    a.name = buf;
            }
            TSTypeRef size = TSArrayGetValueAtIndex(TSArrayRef(values), 1);
            if (size && TSGetTypeID(size) == TSNumberGetTypeID())
                TSNumberGetValue(TSNumberRef(size), kTSNumberSInt64Type, &a.size);
        }
    }
    TSRelease(got);
    return a;
}

std::string first_missing(const std::string &indexDir, const std::string &root,
                          const std::vector<Item> &items) {
    Reader r(indexDir, root);
    if (!r.ok()) return "open: " + r.error();
    for (const Item &item : items) {
        const oid_t oid = r.oid(item.path);
        // An oid below 3 counts as not held, the same bound HostCrashTest asserts; that covers the
        // 0 of an unknown path.
        if (oid < 3 || !r.attributes(oid).found) return item.path;
    }
    return "";
}

// Reads at the first place the key occurs. strtoll skips leading blanks and stops at the first
// non-digit, so "items: 12\n" gives 12; a key with no number after it gives 0, not -1.
int64_t number_after(const std::string &text, const std::string &key) {
    const size_t at = text.find(key);
    if (at == std::string::npos) return -1;
    return std::strtoll(text.c_str() + at + key.size(), nullptr, 10);
}

}  // namespace e2e
