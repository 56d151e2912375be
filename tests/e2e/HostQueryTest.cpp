// Queries through the built host: over a generated tree, term, AND, phrase, prefix, name-glob,
// size and date queries answer exactly the items the test's own scan finds, as a table and as
// JSON, before and after the tree changes and is indexed again; a live query prints each add,
// change and removal once, in order, and SIGINT ends it with status 0.
#include <fcntl.h>
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>

#include "../../tools/kestrum/Output.h"
#include "e2e/E2ETestUtil.h"
#include "support/ScratchDir.h"

namespace {

using e2e::Item;
using Paths = std::set<std::string>;

// Lower-cases runs of letters and digits and treats every other byte as a break, so "Kilo-lima, 7"
// gives kilo, lima and 7. The predicates below build on this split, so the words they look for
// must be given in lower case.
std::vector<std::string> tokens(const std::string &text) {
    std::vector<std::string> out;
    std::string word;
    // The added space ends a word that runs up to the end of the text; without it the last word of
    // "kilo lima" would never be pushed.
    for (char c : text + " ") {
        // The cast keeps bytes above 127 from reaching isalnum as negative values, for which its
        // behaviour is undefined.
        if (std::isalnum(uint8_t(c))) {
            word += char(std::tolower(uint8_t(c)));
        } else if (!word.empty()) {
            out.push_back(word);
            word.clear();
        }
    }
    return out;
}

// Compares whole words: "kilos" does not count as "kilo".
bool has_word(const Item &i, const std::string &w) {
    for (const std::string &t : tokens(i.text))
        if (t == w) return true;
    return false;
}

// Compares at most p.size() characters of each word. A word shorter than the prefix, such as "ju"
// for "jul", compares unequal.
bool has_prefix(const Item &i, const std::string &p) {
    for (const std::string &t : tokens(i.text))
        if (t.compare(0, p.size(), p) == 0) return true;
    return false;
}

bool has_phrase(const Item &i, const std::string &a, const std::string &b) {
    const std::vector<std::string> t = tokens(i.text);
    // Written as k + 1 < size because size() - 1 would wrap to a huge number for a text without
    // words.
    for (size_t k = 0; k + 1 < t.size(); ++k)
        if (t[k] == a && t[k + 1] == b) return true;
    return false;
}

bool ends_with(const std::string &s, const std::string &tail) {
    // The length test must come first, as the subtraction would wrap for a string shorter than the
    // tail.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The scan with each file's text as the host reads it: plain text files as they are, gzip text
// inflated, everything else none.
std::vector<Item> scan_with_text(const std::string &root) {
    std::vector<Item> items = e2e::scan(root);
    for (Item &i : items) {
        if (i.folder) continue;
        if (ends_with(i.name, ".gz")) {
            // gzopen returns null when it fails; the loop and the close both test for that, and
            // the item then gets no text here.
            gzFile gz = gzopen(i.path.c_str(), "rb");
            char buf[65536];
            // Signed, because gzread returns 0 at the end and -1 on an error, and either must stop
            // the loop.
            int n;
            while (gz && (n = gzread(gz, buf, sizeof buf)) > 0) i.text.append(buf, size_t(n));
            if (gz) gzclose(gz);
        } else if (ends_with(i.name, ".txt") || ends_with(i.name, ".md")) {
            std::ifstream in(i.path, std::ios::binary);
            i.text.assign(std::istreambuf_iterator<char>(in), {});
        }
    }
    return items;
}

// Files given a modification time long ago, for the date queries.
bool is_old(const Item &i) { return !i.folder && i.name.find('7') != std::string::npos; }

// A query for the host paired with a predicate that decides the same question from the scan alone,
// so the expected answer never comes from the index.
struct Case {
    const char *query;
    std::function<bool(const Item &)> match;
};

// The two-term query accepts the words anywhere in a text, while "kilo lima" needs them side by
// side in that order. Name patterns fold case, as the FNM_CASEFOLD predicates do. After the
// changes made by the first test, "zebra" has at least two matching files.
std::vector<Case> cases() {
    return {
        {"kilo", [](const Item &i) { return has_word(i, "kilo"); }},
        {"kQVItemTextContent == \"kilo\"cd && kQVItemTextContent == \"lima\"cd",
         [](const Item &i) { return has_word(i, "kilo") && has_word(i, "lima"); }},
        {"kilo lima", [](const Item &i) { return has_phrase(i, "kilo", "lima"); }},
        {"kQVItemTextContent == \"jul*\"cd", [](const Item &i) { return has_prefix(i, "jul"); }},
        {"*.md", [](const Item &i) { return fnmatch("*.md", i.name.c_str(), FNM_CASEFOLD) == 0; }},
        {"f1*.txt",
         [](const Item &i) { return fnmatch("f1*.txt", i.name.c_str(), FNM_CASEFOLD) == 0; }},
        {"kQVItemFSSize > 2000", [](const Item &i) { return !i.folder && i.size > 2000; }},
        {"kQVItemContentModificationDate < $time.iso(2010-01-01T00:00:00Z)", is_old},
        {"kQVItemFSContentChangeDate < $time.iso(2010-01-01T00:00:00Z)", is_old},
        {"kQVItemFSName == \"*.md\"c && kQVItemFSContentChangeDate >= "
         "$time.iso(2010-01-01T00:00:00Z)",
         [](const Item &i) {
             return fnmatch("*.md", i.name.c_str(), FNM_CASEFOLD) == 0 && !is_old(i);
         }},
        {"zebra", [](const Item &i) { return has_word(i, "zebra"); }},
    };
}

// The first cell of each row between the header and the count line.
Paths table_paths(const std::string &out, int64_t *count) {
    Paths p;
    // Here and after each row, start is the newline before the next row, so the header is skipped.
    // The count stays -1 if no count line turns up, which fails the caller's comparison.
    size_t start = out.find('\n');
    *count = -1;
    while (start != std::string::npos && start + 1 < out.size()) {
        const size_t nl = out.find('\n', start + 1);
        // On a last line without a newline, nl is npos; substr then clamps the length to the end
        // of the text, and the loop stops after the row.
        const std::string row = out.substr(start + 1, nl - start - 1);
        // A line without a tab is taken as the count line; strtoll reads its leading number and
        // ignores what follows.
        if (row.find('\t') == std::string::npos) {
            *count = std::strtoll(row.c_str(), nullptr, 10);
            break;
        }
        p.insert(row.substr(0, row.find('\t')));
        start = nl;
    }
    return p;
}

// Each "path" string literal of the JSON document, escapes kept.
Paths json_paths(const std::string &out) {
    Paths p;
    const std::string key = "\"path\": \"";
    for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
        // Starts just after the opening quote. A backslash steps over two characters, so an
        // escaped quote inside a path does not end the literal.
        size_t end = at + key.size();
        while (end < out.size() && out[end] != '"') end += out[end] == '\\' ? 2 : 1;
        // Both quotes are kept, to compare with what json_string returns. With the 9-character key
        // at 0 and the path a, end is 10, and three characters from position 8 give the quoted a.
        p.insert(out.substr(at + key.size() - 1, end - at - key.size() + 2));
    }
    return p;
}

// Runs each case in both output forms against one index. A failed ASSERT leaves this function
// only, so the remaining cases are skipped while the calling test goes on.
void expect_answers(const std::string &index, const std::vector<Item> &items) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.query);
        Paths table, json;
        for (const Item &i : items)
            if (c.match(i)) {
                // Expected paths pass through the same formatting functions as the tool's output,
                // so names with special characters compare in escaped form.
                table.insert(kestrum::table_cell(i.path));
                json.insert(kestrum::json_string(i.path));
            }
        const e2e::Run t = e2e::host({"query", index, c.query});
        ASSERT_EQ(t.status, 0) << t.err;
        int64_t count = -1;
        EXPECT_EQ(table_paths(t.out, &count), table);
        EXPECT_EQ(count, int64_t(table.size()));
        const e2e::Run j = e2e::host({"query", "--json", index, c.query});
        ASSERT_EQ(j.status, 0) << j.err;
        EXPECT_EQ(json_paths(j.out), json);
        EXPECT_EQ(e2e::number_after(j.out, "\"count\": "), int64_t(json.size()));
    }
}

void set_old(const std::vector<Item> &items) {
    // Seconds since the Unix epoch, for access time and then modification time; both lie well
    // before the bound used in the date queries.
    const struct timespec times[2] = {{978307200 + 86400 * 150, 0}, {978307200 + 86400 * 150, 0}};
    for (const Item &i : items)
        if (is_old(i)) utimensat(AT_FDCWD, i.path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

TEST(HostQuery, AnswersEqualTheScanAsTableAndJsonBeforeAndAfterChanges) {
    kitest::ScratchDir s("kie2eq");
    const std::string root = s.path("tree"), index = s.path("index");
    e2e::generate_tree(root, 49, 2000);
    const std::vector<Item> first = scan_with_text(root);
    // Must come before indexing, so that the index stores the old times. The earlier scan stays
    // valid, since is_old goes by the name and not by the time.
    set_old(first);
    ASSERT_EQ(e2e::host({"index", index, root, "--no-progress"}).status, 0);
    expect_answers(index, first);

    // Edit, add, rename, move a folder, delete; index again.
    std::vector<std::string> texts;
    for (const Item &i : first)
        if (!i.folder && ends_with(i.name, ".txt") && i.size > 0) texts.push_back(i.path);
    // Three separate files are needed: one to edit, one to rename and one to delete.
    ASSERT_GE(texts.size(), 3u);
    std::ofstream(texts[0], std::ios::app) << "zebra kilo lima\n";
    // The name holds "kilo" but the text does not. As has_word looks at text only, a host that
    // matched the name would return one path too many.
    std::ofstream(root + "/added kilo.md") << "zebra juliet\n";
    ASSERT_EQ(rename(texts[1].c_str(), (root + "/renamed f1.md").c_str()), 0);
    ASSERT_EQ(unlink(texts[2].c_str()), 0);
    // Comes after the file changes, because paths in texts may lie under d0 and would stop
    // resolving once it is moved.
    ASSERT_EQ(rename((root + "/d0").c_str(), (root + "/moved d0").c_str()), 0);
    const e2e::Run again = e2e::host({"index", index, root});
    ASSERT_EQ(again.status, 0) << again.err;
    expect_answers(index, scan_with_text(root));
}

// Lines of the live host until one that is not a result line; false on time-out.
bool next_event(e2e::Child &live, std::string *line) {
    // The time-out starts anew for each line read. The rfind call with position 0 is a plain
    // prefix test.
    while (live.line(line, 60000))
        if (line->rfind("result\t", 0) != 0) return true;
    return false;
}

TEST(HostQuery, ALiveQueryPrintsEachChangeOnceInOrderAndEndsOnSigint) {
    kitest::ScratchDir s("kie2elive");
    const std::string root = s.path("tree"), index = s.path("index");
    e2e::generate_tree(root, 5, 100);
    std::ofstream(root + "/zebra first.txt") << "a zebra at the start\n";
    ASSERT_EQ(e2e::host({"index", index, root}).status, 0);
    e2e::Child live({"live", index, root, "zebra"});
    std::string line;
    ASSERT_TRUE(live.line(&line, 60000));
    EXPECT_EQ(line, "result\t" + root + "/zebra first.txt");
    ASSERT_TRUE(live.line(&line, 60000));
    // Changes start only after this line; an item added earlier could appear among the initial
    // results, which next_event skips.
    ASSERT_EQ(line, "ready\t1");

    const std::string z1 = root + "/z1.txt", z2 = root + "/d0/z2.txt";
    // Steps run in array order and each builds on the files the earlier ones left.
    struct Step {
        std::function<void()> change;
        std::string expected;
    };
    const std::string folder = root + "/new folder", inFolder = folder + "/z3.txt";
    // z1 is created, extended and then moved into another folder. The move is expected as one
    // "changed" line under the new path, with no "removed" line for the old one.
    const Step steps[] = {
        {[&] { std::ofstream(z1) << "zebra one\n"; }, "added\t" + z1},
        {[&] { std::ofstream(z1, std::ios::app) << "zebra two\n"; }, "changed\t" + z1},
        {[&] { ASSERT_EQ(rename(z1.c_str(), z2.c_str()), 0); }, "changed\t" + z2},
        // A change of an item that does not match prints nothing: the next line is the next
        // step's.
        {[&] {
             // Written before z2 loses its word, so a line wrongly printed for plain.txt would be
             // read in place of the expected removal.
             std::ofstream(root + "/plain.txt") << "nothing here\n";
             std::ofstream(z2) << "no longer\n";
         },
         "removed\t" + z2},
        {[&] {
             // The file follows its folder at once, so the host must report it even though the
             // folder did not exist when the live query started.
             ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
             std::ofstream(inFolder) << "zebra in a new folder\n";
         },
         "added\t" + inFolder},
        {[&] { ASSERT_EQ(unlink((root + "/zebra first.txt").c_str()), 0); },
         "removed\t" + root + "/zebra first.txt"},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.expected);
        step.change();
        // Takes one line per step. A surplus line would be read as the next step's answer, or end
        // up in rest after the last step.
        ASSERT_TRUE(next_event(live, &line));
        EXPECT_EQ(line, step.expected);
    }
    live.signal(SIGINT);
    std::string rest;
    while (live.line(&line, 60000)) rest += line + "\n";
    EXPECT_EQ(rest, "");
    EXPECT_EQ(live.wait(), 0);
    // The renamed item was stored under its new name; the folders made meanwhile were watched.
    const e2e::Run renamed = e2e::host({"query", index, "z2*"});
    EXPECT_NE(renamed.out.find(z2 + "\t"), std::string::npos) << renamed.out;
    EXPECT_EQ(e2e::host({"query", index, "z1*"}).out.find(z1), std::string::npos);
    // The word "folder" is in the text of z3.txt, so finding it shows that the content was stored
    // as well as the path.
    const e2e::Run inFolderNow = e2e::host({"query", index, "kQVItemTextContent == \"folder\"cd"});
    EXPECT_NE(inFolderNow.out.find(inFolder + "\t"), std::string::npos) << inFolderNow.out;
}

}  // namespace
