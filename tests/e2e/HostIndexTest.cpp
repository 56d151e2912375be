// The host indexes a generated tree: every folder and regular file once, links not followed,
// the index directory inside the tree skipped, names and sizes stored, stats counting what was
// indexed; a second run after edits, additions, renames, a folder move and deletions follows
// every change and keeps the ids of renamed items.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>

#include "e2e/E2ETestUtil.h"
#include "support/ScratchDir.h"

namespace {

using e2e::Item;

// "commit K: N items" lines of the host's output.
bool is_commit(const std::string &line) {
    size_t at = 7;
    if (line.compare(0, at, "commit ") != 0) return false;
    const auto digits = [&] {
        const size_t start = at;
        while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
        return at > start;
    };
    if (!digits() || line.compare(at, 2, ": ") != 0) return false;
    at += 2;
    return digits() && line.compare(at, std::string::npos, " items") == 0;
}

std::vector<std::string> commits(const std::string &out) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < out.size()) {
        const size_t nl = out.find('\n', start);
        const std::string line = out.substr(start, nl - start);
        if (is_commit(line)) lines.push_back(line);
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return lines;
}

uint64_t items_of(const std::string &commitLine) {
    return std::stoull(commitLine.substr(commitLine.find(": ") + 2));
}

// What a name becomes once made valid UTF-8 (the host's rule: each bad byte is U+FFFD) and
// stored in canonical decomposition.
std::string stored_name(const std::string &name) {
    std::string out;
    for (size_t i = 0; i < name.size(); ++i)
        out += uint8_t(name[i]) == 0xFF ? std::string("\xEF\xBF\xBD") : name.substr(i, 1);
    TSStringRef s = TSStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t *>(out.data()),
                                            TSIndex(out.size()), kTSStringEncodingUTF8, false);
    if (!s) return out;
    TSMutableStringRef m = TSStringCreateMutableCopy(nullptr, 0, s);
    TSRelease(s);
    TSStringNormalize(m, kTSStringNormalizationFormD);
    char buf[4096];
    if (TSStringGetCString(m, buf, sizeof buf, kTSStringEncodingUTF8)) out = buf;
    TSRelease(m);
    return out;
}

void expect_indexed(const std::string &indexDir, const std::string &root,
                    const std::vector<Item> &items) {
    e2e::Reader r(indexDir, root);
    ASSERT_TRUE(r.ok()) << r.error();
    for (const Item &item : items) {
        const oid_t oid = r.oid(item.path);
        ASSERT_GE(oid, 3u) << item.path;
        const auto a = r.attributes(oid);
        ASSERT_TRUE(a.found) << item.path;
        EXPECT_EQ(a.name, stored_name(item.name)) << item.path;
        if (!item.folder) {
            EXPECT_EQ(a.size, item.size) << item.path;
        }
    }
}

// Whether the content index under prefix in the index directory was split off and compacted at
// the end of a run: a compacted index keeps its payloads and drops its term-id tables.
bool compacted(const std::string &indexDir, const std::string &prefix) {
    struct stat st {};
    return stat((indexDir + "/" + prefix + "indexPositions").c_str(), &st) == 0 &&
           stat((indexDir + "/" + prefix + "indexTermIds").c_str(), &st) != 0;
}

struct Tree {
    kitest::ScratchDir scratch{"kie2e"};
    std::string root = scratch.path("tree");
    std::string index = scratch.path("tree/.index");  // inside the tree: the walk skips it
};

TEST(HostIndex, IndexesEveryItemOnceAndStatsCountThem) {
    Tree t;
    e2e::generate_tree(t.root, 49, 2000);
    const std::vector<Item> items = e2e::scan(t.root, t.index);
    ASSERT_GT(items.size(), 2000u);
    const e2e::Run run =
        e2e::host({"index", "--sync-every", "500", t.index, t.root, "--no-progress"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = commits(run.out);
    ASSERT_GE(lines.size(), 4u) << run.out;
    for (size_t i = 1; i < lines.size(); ++i)
        EXPECT_LE(items_of(lines[i - 1]), items_of(lines[i])) << lines[i];
    // One commit at every sync point, each counting what was applied when it began: the walk
    // goes on beside a running commit up to the next sync point at most.
    EXPECT_EQ(lines.size(), items.size() / 500 + 1) << run.out;
    for (size_t i = 0; i + 1 < lines.size(); ++i)
        EXPECT_LE(items_of(lines[i]), (i + 2) * 500) << lines[i];
    EXPECT_EQ(items_of(lines.back()), items.size());
    size_t files = 0;
    for (const Item &i : items) files += !i.folder;
    EXPECT_EQ(e2e::number_after(run.out, "indexed "), int64_t(files)) << run.out;
    expect_indexed(t.index, t.root, items);
    EXPECT_TRUE(compacted(t.index, "live.0."));

    const e2e::Run stats = e2e::host({"stats", t.index});
    ASSERT_EQ(stats.status, 0) << stats.err;
    EXPECT_EQ(e2e::number_after(stats.out, "items: "), int64_t(items.size())) << stats.out;
    const e2e::Run json = e2e::host({"stats", "--json", t.index});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(e2e::number_after(json.out, "\"items\": "), int64_t(items.size())) << json.out;
    EXPECT_EQ(e2e::number_after(json.out, "\"files\": "), int64_t(files)) << json.out;
    // Every item the run sent became a document of the index, and the record kept the count.
    EXPECT_EQ(e2e::number_after(stats.out, "documents: "), int64_t(items.size())) << stats.out;
    EXPECT_EQ(e2e::number_after(json.out, "\"documents\": "), int64_t(items.size()))
        << json.out;
    EXPECT_NE(stats.out.find("kestrum.treeRoot = "), std::string::npos) << stats.out;
    // The control character in a name never reaches the output raw.
    const e2e::Run again = e2e::host({"index", t.index, t.root});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("unchanged " + std::to_string(items.size())), std::string::npos)
        << again.out;
    EXPECT_EQ(e2e::number_after(e2e::host({"stats", t.index}).out, "documents: "),
              int64_t(items.size()));
}

// Sync points closer together than a commit lasts: every sync point still commits, none counts
// past the next point (where the walk waits for it), and the moves seen by a second run reach the
// index at the sync points that follow them.
TEST(HostIndex, CloseSyncPointsEachCommitNoMoreThanTheWalkReached) {
    struct Case {
        const char *syncEvery, *batch;
    };
    for (const Case c : {Case{"40", "8"}, Case{"7", "3"}}) {
        SCOPED_TRACE(c.syncEvery);
        Tree t;
        e2e::generate_tree(t.root, 11, 500);
        std::ofstream(t.root + "/m.txt") << "words that move\n";
        const std::vector<Item> items = e2e::scan(t.root, t.index);
        const size_t every = std::stoul(c.syncEvery);
        const e2e::Run run = e2e::host({"index", "--sync-every", c.syncEvery, "--batch", c.batch,
                                        t.index, t.root, "--no-progress"});
        ASSERT_EQ(run.status, 0) << run.err;
        const auto lines = commits(run.out);
        ASSERT_EQ(lines.size(), items.size() / every + 1) << run.out;
        for (size_t i = 0; i + 1 < lines.size(); ++i) {
            EXPECT_LE(items_of(lines[i]), (i + 2) * every) << lines[i];
            EXPECT_LE(items_of(lines[i]), items_of(lines[i + 1])) << lines[i + 1];
        }
        EXPECT_EQ(items_of(lines.back()), items.size());
        expect_indexed(t.index, t.root, items);

        oid_t folderOid = 0, fileOid = 0;
        {
            e2e::Reader r(t.index, t.root);
            ASSERT_TRUE(r.ok()) << r.error();
            folderOid = r.oid(t.root + "/d0"), fileOid = r.oid(t.root + "/m.txt");
            ASSERT_GE(folderOid, 3u);
            ASSERT_GE(fileOid, 3u);
        }
        ASSERT_EQ(rename((t.root + "/d0").c_str(), (t.root + "/zz").c_str()), 0);
        ASSERT_EQ(rename((t.root + "/m.txt").c_str(), (t.root + "/a.txt").c_str()), 0);
        const e2e::Run again = e2e::host({"index", "--sync-every", c.syncEvery, "--batch",
                                          c.batch, t.index, t.root, "--no-progress"});
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_NE(again.out.find("renamed 2"), std::string::npos) << again.out;
        expect_indexed(t.index, t.root, e2e::scan(t.root, t.index));
        e2e::Reader r(t.index, t.root);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r.oid(t.root + "/zz"), folderOid);
        EXPECT_EQ(r.oid(t.root + "/a.txt"), fileOid);
    }
}

TEST(HostIndex, ASecondRunFollowsEditsRenamesMovesAndDeletions) {
    Tree t;
    e2e::generate_tree(t.root, 7, 300);
    ASSERT_EQ(e2e::host({"index", t.index, t.root}).status, 0);
    oid_t renamedOid = 0, movedOid = 0, deletedOid = 0;
    const std::string renameFrom = t.root + "/f1.txt", renameTo = t.root + "/renamed.txt";
    const std::string folder = t.root + "/d0", folderTo = t.root + "/moved";
    const std::string deleted = t.root + "/f2.txt", edited = t.root + "/edited.txt";
    std::ofstream(renameFrom) << "renamed words\n";
    std::ofstream(deleted) << "deleted words\n";
    std::ofstream(edited) << "edited words\n";
    ASSERT_EQ(e2e::host({"index", t.index, t.root}).status, 0);
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    {
        e2e::Reader r(t.index, t.root);
        ASSERT_TRUE(r.ok()) << r.error();
        renamedOid = r.oid(renameFrom), movedOid = r.oid(folder), deletedOid = r.oid(deleted);
        ASSERT_GE(renamedOid, 3u);
        ASSERT_GE(movedOid, 3u);
        ASSERT_GE(deletedOid, 3u);
    }
    ASSERT_EQ(rename(renameFrom.c_str(), renameTo.c_str()), 0);
    ASSERT_EQ(rename(folder.c_str(), folderTo.c_str()), 0);
    ASSERT_EQ(unlink(deleted.c_str()), 0);
    // Likely on the deleted file's inode: a new file, not the deleted one renamed.
    std::ofstream(t.root + "/added.txt") << "a new file\n";
    std::ofstream(edited, std::ios::app) << "more words at the end\n";
    const e2e::Run run = e2e::host({"index", t.index, t.root});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("renamed 2"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("deleted 1"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("added 1, changed 1"), std::string::npos) << run.out;
    const std::vector<Item> items = e2e::scan(t.root, t.index);
    expect_indexed(t.index, t.root, items);
    // Each run with changes split off and compacted what it took in.
    for (const char *prefix : {"live.0.", "live.1.", "live.2."})
        EXPECT_TRUE(compacted(t.index, prefix)) << prefix;
    {
        e2e::Reader r(t.index, t.root);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r.oid(renameTo), renamedOid);
        EXPECT_EQ(r.oid(folderTo), movedOid);
        EXPECT_FALSE(r.attributes(deletedOid).found);
        EXPECT_EQ(r.oid(deleted), 0u);
    }
    const e2e::Run stats = e2e::host({"stats", t.index});
    EXPECT_EQ(e2e::number_after(stats.out, "items: "), int64_t(items.size())) << stats.out;
}

TEST(HostIndex, BadArgumentsAndDamagedRecordsFailCleanly) {
    kitest::ScratchDir s("kie2ebad");
    const std::string root = s.path("tree"), index = s.path("index");
    e2e::generate_tree(root, 3, 20);
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {{}, 2},
        {{"index", index}, 2},
        {{"index", index, root, "--sync-every"}, 2},
        {{"index", index, root, "--sync-every", "x"}, 2},
        {{"index", index, root, "--bogus"}, 2},
        {{"index", index, s.path("missing")}, 1},
        {{"stats", s.path("missing")}, 1},
        {{"stats", root}, 1},  // no index there
        {{"query", index}, 2},
        {{"query", s.path("missing"), "word"}, 1},
        {{"live", index, root}, 2},
        {{"live", index, root, "word", "--bogus"}, 2},
    };
    for (const Case &c : cases) EXPECT_EQ(e2e::host(c.args).status, c.status) << c.args.size();
    ASSERT_EQ(e2e::host({"index", index, root}).status, 0);
    // A query string that does not parse, with the option before the arguments.
    EXPECT_EQ(e2e::host({"query", "--json", index, "&& ||"}).status, 2);
    EXPECT_EQ(e2e::host({"live", index, root, "&& ||"}).status, 2);
    // A damaged record of the host's: stats refuses it, a new run rebuilds it.
    const std::string record = index + "/kestrum.items";
    std::ofstream(record, std::ios::app) << "garbage\tline\n";
    EXPECT_EQ(e2e::host({"stats", index}).status, 1);
    const e2e::Run run = e2e::host({"index", index, root});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("damaged"), std::string::npos) << run.err;
    EXPECT_EQ(e2e::host({"stats", index}).status, 0);

    // Damaged records of every kind: cut at each tenth of the file, bytes flipped at random.
    const kitest::Bytes good = [&] {
        std::ifstream in(record, std::ios::binary);
        return kitest::Bytes(std::istreambuf_iterator<char>(in), {});
    }();
    ASSERT_GT(good.size(), 100u);
    std::mt19937 rng(49);
    for (int round = 0; round < 24; ++round) {
        kitest::Bytes bad = good;
        if (round < 10) {
            bad.resize(good.size() * size_t(round) / 10);
        } else {
            for (int k = 0; k < 1 + round % 4; ++k) bad[rng() % bad.size()] = uint8_t(rng());
        }
        std::ofstream(record, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char *>(bad.data()), std::streamsize(bad.size()));
        const int status = e2e::host({"stats", index}).status;
        EXPECT_TRUE(status == 0 || status == 1) << "round " << round << ": " << status;
    }
    const e2e::Run rebuilt = e2e::host({"index", index, root});
    ASSERT_EQ(rebuilt.status, 0) << rebuilt.err;
    EXPECT_EQ(e2e::number_after(e2e::host({"stats", index}).out, "items: "),
              int64_t(e2e::scan(root).size()));
}

TEST(HostIndex, PrintedPathsAreValidUtf8WithControlCharactersEscaped) {
    kitest::ScratchDir s("kie2eesc");
    const std::string root = s.path("tr\nee\xFF\x01"), index = s.path("index");
    e2e::generate_tree(root, 11, 5);
    ASSERT_EQ(e2e::host({"index", index, root}).status, 0);
    const e2e::Run table = e2e::host({"stats", index});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_NE(table.out.find("tr\\x0Aee\xEF\xBF\xBD\\x01\n"), std::string::npos) << table.out;
    const e2e::Run json = e2e::host({"stats", "--json", index});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("tr\\nee\xEF\xBF\xBD\\u0001\""), std::string::npos) << json.out;
    for (const std::string &out : {table.out, json.out})
        for (char c : out) EXPECT_TRUE(uint8_t(c) >= 0x20 || c == '\n') << int(c);
}

}  // namespace
