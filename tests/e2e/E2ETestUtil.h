// Helpers of the end-to-end tests: running the built host (to its end, or until a line of its
// output, then killed), generating trees of known files, the tests' own scan of a tree in the
// host's walk order, and reading an index back through the public entry points.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <kestrum/KIPersistentIDStore.h>
#include <kestrum/KestrumIndex.h>

namespace e2e {

struct Run {
    int status = -1;  // exit status; 128 + n for a signal
    std::string out, err;
};

// The host with these arguments, to its end.
Run host(const std::vector<std::string> &args);

// The host started in the background; lines of its stdout read one at a time.
class Child {
public:
    explicit Child(const std::vector<std::string> &args);
    ~Child();
    // The next line of stdout without its newline; false at the end of the output or after
    // timeoutMs (-1: no limit) without a line.
    bool line(std::string *out, int timeoutMs = -1);
    void kill_now();  // SIGKILL
    // True until the host has ended (then reaped; wait() gives its status).
    bool running();
    void signal(int signo);
    // Waits for the end; the status as in Run.
    int wait();

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
    bool reaped_ = false;
    int status_ = -1;
};

// One item of a tree as the host sees it: folders and regular files, not links.
struct Item {
    std::string path;  // absolute
    std::string name;
    bool folder = false;
    int64_t size = 0;
    std::string text;  // what the content index should hold ("" for none)
};

// Writes files under root from a seed: text (words of a small vocabulary), .gz text, binary,
// empty files, nested folders, non-ASCII names and a link loop. count: about as many files.
void generate_tree(const std::string &root, uint64_t seed, size_t count);

// The items under root in the host's walk order (depth first, names in byte order, a folder
// before its contents), leaving out links and the folder skip (the index directory).
std::vector<Item> scan(const std::string &root, const std::string &skip = "");

// The index read back through the public entry points: the persistent-id store in indexDir and
// the index, opened as the host opens them.
class Reader {
public:
    Reader(const std::string &indexDir, const std::string &root);
    ~Reader();
    bool ok() const { return index_ != nullptr; }
    const std::string &error() const { return error_; }
    // 0 when the store does not know the path.
    oid_t oid(const std::string &path);
    // The stored name and size of an item (found false when the index has no record).
    struct Attrs {
        bool found = false;
        std::string name;
        int64_t size = -1;
    };
    Attrs attributes(oid_t oid);
    const uint64_t *counts() const { return counts_; }

private:
    int indexFd_ = -1, rootFd_ = -1;
    KIVolumeParams volume_{}, indexVolume_{};
    KIIndexCallbacks callbacks_{};
    KIPersistentIDStoreRef psid_ = nullptr;
    KIRef index_ = nullptr;
    uint64_t counts_[9] = {};
    int32_t cancel_ = 0;
    std::string error_;
};

// The path of the first of items that the index in indexDir does not hold, "" when it holds them
// all; the reader's error when the index cannot be opened.
std::string first_missing(const std::string &indexDir, const std::string &root,
                          const std::vector<Item> &items);

// The number after key in the host's output ("items: 12" -> 12), -1 when absent.
int64_t number_after(const std::string &text, const std::string &key);

}  // namespace e2e
