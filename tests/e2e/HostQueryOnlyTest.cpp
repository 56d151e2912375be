// Sessions that only read an index through the built host. The first one after the indexing
// run changes only what its first open and the store's first cookie request write; later queries
// of every kind and stats leave each stored file with its size and bytes (the object store's
// header block excepted: a close commits the store and writes that block again) and make or
// remove no file. A kill in the middle of such a session loses no committed item and changes no
// file either.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "e2e/E2ETestUtil.h"
#include "support/ScratchDir.h"

namespace {

struct Stored {
    int64_t size = -1;
    std::string bytes;
};
using Files = std::map<std::string, Stored>;

// Every regular file of the index directory. The object store's header block is left out of
// the bytes: the close's commit of the store writes it, and its in-memory bits with it.
Files stored_files(const std::string &dir) {
    Files files;
    DIR *d = opendir(dir.c_str());
    if (!d) return files;
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::ifstream in(dir + "/" + name, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Stored &s = files[name];
        s.size = int64_t(bytes.size());
        s.bytes = name == ".store.db" && bytes.size() >= 4096 ? bytes.substr(4096) : bytes;
    }
    closedir(d);
    return files;
}

// The names whose presence, size or bytes differ, but for those in exempt.
std::string changed(const Files &before, const Files &after,
                    const std::set<std::string> &exempt = {}) {
    std::ostringstream out;
    for (const auto &[name, s] : before) {
        if (exempt.count(name)) continue;
        const auto it = after.find(name);
        if (it == after.end())
            out << " removed " << name;
        else if (it->second.size != s.size)
            out << " " << name << " " << s.size << "->" << it->second.size;
        else if (it->second.bytes != s.bytes)
            out << " rewritten " << name;
    }
    for (const auto &[name, s] : after)
        if (!before.count(name) && !exempt.count(name)) out << " made " << name;
    return out.str();
}

const std::vector<std::vector<std::string>> kReadingSessions = {
    {"query", "INDEX", "kilo"},
    {"query", "--json", "INDEX", "kilo lima"},
    {"query", "INDEX", "kQVItemTextContent == \"jul*\"cd"},
    {"query", "INDEX", "*.md"},
    {"stats", "INDEX"},
    {"stats", "INDEX", "--json"},
};

std::vector<std::string> with_index(std::vector<std::string> args, const std::string &index) {
    for (std::string &a : args)
        if (a == "INDEX") a = index;
    return args;
}

// The first reading session after the indexing run opens the index for the first time (which
// leaves the "Ferrow.modified" marker) and asks the object store for its cookie, which a new
// store gets then: the store's commit at the close writes the store, its journals and the state
// records. Later sessions repeat none of it.
const std::set<std::string> kFirstOpenWrites = {
    ".store.db",         "store.updates", "reverseStore.updates",
    "tmp.kestrum.state", "indexState",    "Ferrow.modified"};

// A tree indexed with frequent commits, so that the index holds several content indexes, empty
// ones among them; what the indexing run left, and one reading session on it, which may change
// only the files of the first open.
void indexed(const kitest::ScratchDir &s, std::string *root, std::string *index) {
    *root = s.path("tree");
    *index = s.path("index");
    e2e::generate_tree(*root, 4242, 600);
    const e2e::Run run = e2e::host(
        {"index", *index, *root, "--sync-every", "100", "--batch", "25", "--no-progress"});
    ASSERT_EQ(run.status, 0) << run.err;
    const Files made = stored_files(*index);
    ASSERT_EQ(e2e::host({"query", *index, "kilo"}).status, 0);
    ASSERT_EQ(changed(made, stored_files(*index), kFirstOpenWrites), "");
}

TEST(HostQueryOnly, ReadingSessionsLeaveEveryStoredFileAsItWas) {
    kitest::ScratchDir s("kie2eread");
    std::string root, index;
    ASSERT_NO_FATAL_FAILURE(indexed(s, &root, &index));
    const Files before = stored_files(index);
    ASSERT_TRUE(before.count("indexState") && before.count("live.0.indexHead"));
    std::map<std::string, std::string> answers;
    for (int pass = 0; pass < 2; ++pass) {
        for (const std::vector<std::string> &args : kReadingSessions) {
            const e2e::Run r = e2e::host(with_index(args, index));
            ASSERT_EQ(r.status, 0) << args[0] << ": " << r.err;
            const std::string key = args.back() + args[1];
            if (pass == 0) answers[key] = r.out;
            EXPECT_EQ(r.out, answers[key]) << key;
            EXPECT_EQ(changed(before, stored_files(index)), "")
                << "after " << args[0] << " " << args.back();
        }
    }
}

// The names of the index directory's files that a session wrote or resized, as inotify saw them.
std::set<std::string> modified_during(const std::string &dir,
                                      const std::vector<std::string> &args) {
    std::set<std::string> names;
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0 || inotify_add_watch(fd, dir.c_str(), IN_MODIFY) < 0) {
        if (fd >= 0) close(fd);
        return {"(no watch)"};
    }
    const e2e::Run r = e2e::host(args);
    if (r.status != 0) names.insert("(failed)");
    alignas(inotify_event) char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        for (ssize_t at = 0; at < n;) {
            const auto *e = reinterpret_cast<const inotify_event *>(buf + at);
            if (e->len) names.insert(e->name);
            at += ssize_t(sizeof(inotify_event) + e->len);
        }
    close(fd);
    return names;
}

// Only the object store's header block is written (the close's commit of the store); no other
// file is written, grown or given a new size of the same value.
TEST(HostQueryOnly, ReadingSessionsWriteOnlyTheStoreHeader) {
    kitest::ScratchDir s("kie2ereadmod");
    std::string root, index;
    ASSERT_NO_FATAL_FAILURE(indexed(s, &root, &index));
    for (const std::vector<std::string> &args : kReadingSessions) {
        const std::set<std::string> written = modified_during(index, with_index(args, index));
        EXPECT_EQ(written, std::set<std::string>{".store.db"}) << args[0] << " " << args.back();
    }
}

TEST(HostQueryOnly, AKillDuringAReadingSessionLosesNothing) {
    kitest::ScratchDir s("kie2ereadkill");
    std::string root, index;
    ASSERT_NO_FATAL_FAILURE(indexed(s, &root, &index));
    const std::vector<e2e::Item> items = e2e::scan(root);
    const Files before = stored_files(index);
    const std::string hits = e2e::host({"query", "--json", index, "kilo"}).out;
    for (int round = 0; round < 3; ++round) {
        // Killed while it opens, then after one and two lines of results (before its close).
        e2e::Child query({"query", index, "kilo"});
        std::string line;
        for (int k = 0; k < round && query.line(&line);) ++k;
        query.kill_now();
        query.wait();
        // The persistent-id table's write-ahead journal, made empty by its open, stays behind
        // the kill until the next close of the table.
        Files after = stored_files(index);
        if (after.count("psid.db-wal")) {
            EXPECT_EQ(after["psid.db-wal"].size, 0) << "round " << round;
            after.erase("psid.db-wal");
        }
        EXPECT_EQ(changed(before, after), "") << "round " << round;
    }
    EXPECT_EQ(e2e::first_missing(index, root, items), "");
    EXPECT_EQ(changed(before, stored_files(index)), "");
    EXPECT_EQ(e2e::host({"query", "--json", index, "kilo"}).out, hits);
}

}  // namespace
