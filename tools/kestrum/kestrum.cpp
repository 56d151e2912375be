// The example host of the index library: `kestrum index`, `query`, `live` and `stats`, driving the
// library through its exported entry points only. Options may come before or after the
// arguments of every subcommand.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <kestrum/KestrumIndex.h>

#include "Indexer.h"
#include "Manifest.h"
#include "Live.h"
#include "Output.h"
#include "Query.h"
#include "Session.h"

namespace {

using namespace kestrum;

// Command line front end: main prepares logging, signals and the allocator, then picks a handler
// by the first argument. The handlers split their arguments with parse and check the number of
// positionals; index, query and live then hand over to run_index, cmd_query and run_live, while
// stats gathers and prints its figures here from the manifest and an open Session. A malformed
// command line ends with status 2, which usage returns so that callers can pass it straight on.
int usage() {
    std::fprintf(stderr,
                 "usage: kestrum index INDEXDIR TREE [--sync-every N] [--text-cap BYTES]\n"
                 "                     [--gzip-cap BYTES] [--batch N] [--threads N]\n"
                 "                     [--progress|--no-progress]\n"
                 "       kestrum query INDEXDIR QUERY [--json]\n"
                 "       kestrum live INDEXDIR TREE QUERY\n"
                 "       kestrum stats INDEXDIR [--json]\n"
                 "QUERY: a query expression (kQVItemTextContent == \"word\"cd), or a word or\n"
                 "phrase (text or name) or a name glob (*.txt)\n");
    return 2;
}

// Arguments split into positionals and options; an option taking a value consumes the next
// argument. "--" ends the options.
struct Args {
    std::vector<std::string> positional;
    // Names keep their leading dashes. Order and repeats are kept too, and the handlers apply them
    // in turn, so the last of several equal options wins.
    std::vector<std::pair<std::string, std::string>> options;
    // Non-empty when parsing stopped early; the two lists are then incomplete, so callers test
    // this first.
    std::string error;
};

// Starts at argv[2], after the program and the subcommand. "--batch 5" and "--batch=5" both become
// the pair "--batch", "5". An argument with a single dash counts as a positional.
Args parse(int argc, char **argv, const std::vector<std::string> &withValue,
           const std::vector<std::string> &flags) {
    Args a;
    bool options = true;
    for (int i = 2; i < argc; ++i) {
        const std::string s = argv[i];
        // Only the first "--" is dropped; whatever follows is positional, so a query that itself
        // begins with dashes can be given after it.
        if (options && s == "--") {
            options = false;
        } else if (options && s.size() > 2 && s.compare(0, 2, "--") == 0) {
            std::string name = s, value;
            const size_t eq = s.find('=');
            if (eq != std::string::npos) name = s.substr(0, eq), value = s.substr(eq + 1);
            bool takes = false, known = false;
            for (const auto &w : withValue) takes |= w == name;
            for (const auto &f : flags) known |= f == name;
            // The next argument is consumed whatever it looks like: in "--batch --threads" the
            // value is "--threads", which parse_count later refuses. "--batch=" consumes nothing
            // and yields an empty value, refused as well.
            if (takes && eq == std::string::npos) {
                if (i + 1 >= argc) {
                    a.error = name + " needs a value";
                    return a;
                }
                value = argv[++i];
            }
            if (!takes && !known) {
                a.error = "unknown option " + name;
                return a;
            }
            a.options.emplace_back(name, value);
        } else {
            a.positional.push_back(s);
        }
    }
    return a;
}

bool parse_count(const std::string &s, uint64_t *out) {
    // Eighteen digits reach at most 999999999999999999, well below the 64-bit limit, so strtoull
    // cannot overflow.
    if (s.empty() || s.size() > 18) return false;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    // Trailing text such as the k in "12k" is refused. strtoull would accept "-1" and wrap it to
    // the largest value, hence the test for the sign. On failure out is left untouched.
    if (*end || s[0] == '-') return false;
    *out = v;
    return true;
}

int cmd_index(int argc, char **argv) {
    Args a =
        parse(argc, argv, {"--sync-every", "--text-cap", "--gzip-cap", "--batch", "--threads"},
              {"--progress", "--no-progress"});
    if (!a.error.empty() || a.positional.size() != 2) {
        if (!a.error.empty()) std::fprintf(stderr, "kestrum: %s\n", a.error.c_str());
        return usage();
    }
    IndexOptions o;
    for (const auto &[name, value] : a.options) {
        uint64_t v = 0;
        // The two progress flags are handled ahead of parse_count because they carry no value and
        // would be refused as empty. The branches after it can rely on v. Thread counts are
        // clamped instead of refused: 0 becomes 1 and 500 becomes 64.
        if (name == "--progress")
            o.progress = 1;
        else if (name == "--no-progress")
            o.progress = 0;
        else if (!parse_count(value, &v)) {
            std::fprintf(stderr, "kestrum: %s: not a count: %s\n", name.c_str(), value.c_str());
            return 2;
        } else if (name == "--sync-every")
            o.syncEvery = v;
        else if (name == "--text-cap")
            o.textCap = size_t(v);
        else if (name == "--gzip-cap")
            o.gzipCap = size_t(v);
        else if (name == "--batch")
            o.batch = size_t(v);
        else if (name == "--threads")
            o.threads = unsigned(std::clamp<uint64_t>(v, 1, 64));
    }
    return run_index(a.positional[0], a.positional[1], o);
}

int cmd_query_args(int argc, char **argv) {
    Args a = parse(argc, argv, {}, {"--json"});
    if (!a.error.empty() || a.positional.size() != 2) {
        if (!a.error.empty()) std::fprintf(stderr, "kestrum: %s\n", a.error.c_str());
        return usage();
    }
    // parse lets no option but --json through, so a non-empty list means JSON output.
    return cmd_query(a.positional[0], a.positional[1], !a.options.empty());
}

int cmd_live_args(int argc, char **argv) {
    Args a = parse(argc, argv, {"--text-cap", "--gzip-cap"}, {});
    if (!a.error.empty() || a.positional.size() != 3) {
        if (!a.error.empty()) std::fprintf(stderr, "kestrum: %s\n", a.error.c_str());
        return usage();
    }
    IndexOptions o;
    // live accepts no option for either of these two, so they are fixed here instead of keeping
    // the defaults.
    o.progress = 0;
    o.syncEvery = 0;
    for (const auto &[name, value] : a.options) {
        uint64_t v = 0;
        // Both options accepted here take counts. The assignment below treats any name other than
        // --text-cap as --gzip-cap, so a further option in the parse call needs its own branch.
        if (!parse_count(value, &v)) {
            std::fprintf(stderr, "kestrum: %s: not a count: %s\n", name.c_str(), value.c_str());
            return 2;
        }
        (name == "--text-cap" ? o.textCap : o.gzipCap) = size_t(v);
    }
    return run_live(a.positional[0], a.positional[1], a.positional[2], o);
}

// Text form of any library object, for printing. A null reference gives "(null)"; a missing
// description or a failed conversion gives "?".
std::string describe(TSTypeRef v) {
    if (!v) return "(null)";
    TSStringRef d = TSCopyDescription(v);
    if (!d) return "?";
    const TSIndex size =
        TSStringGetMaximumSizeForEncoding(TSStringGetLength(d), kTSStringEncodingUTF8) + 1;
    std::string out(size_t(size), '\0');
    if (!TSStringGetCString(d, out.data(), size, kTSStringEncodingUTF8)) out = "?";
    // The buffer is sized for the longest possible encoding plus the terminator, so the text
    // usually ends earlier; this cuts off the unused zero bytes.
    out.resize(std::strlen(out.c_str()));
    TSRelease(d);
    return out;
}

// The manifest is loaded first because it supplies the tree root that open needs. The index is
// opened with create off, and a failure of either step ends with status 1.
int cmd_stats(int argc, char **argv) {
    Args a = parse(argc, argv, {}, {"--json"});
    if (!a.error.empty() || a.positional.size() != 1) {
        if (!a.error.empty()) std::fprintf(stderr, "kestrum: %s\n", a.error.c_str());
        return usage();
    }
    const bool json = !a.options.empty();
    std::string error;
    const std::string &dir = a.positional[0];
    Manifest m;
    if (!load_index_manifest(dir, &m)) return 1;
    Session s;
    if (!s.open(dir, m.root, false, &error)) {
        std::fprintf(stderr, "kestrum: %s\n", error.c_str());
        return 1;
    }
    uint64_t folders = 0, files = 0;
    // The conditional selects one of the two counters and the increment applies to that one. These
    // figures come from the manifest, not from the index.
    for (const auto &[path, item] : m.byPath) (item.folder ? folders : files)++;
    // The size is measured on the index's queues: wait for its one callback.
    struct Size {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        uint64_t bytes = 0;
    } size;
    // A result of 0 is taken as started, and only then is there a callback to wait for; otherwise
    // the size stays 0. The callback sets bytes and done under the mutex, so a waiter that sees
    // done also sees the size.
    if (KICalculateSize(
            s.index(),
            [](void *c, uint64_t bytes) {
                auto *z = static_cast<Size *>(c);
                std::lock_guard<std::mutex> l(z->m);
                z->bytes = bytes, z->done = true;
                z->cv.notify_all();
            },
            &size) == 0) {
        std::unique_lock<std::mutex> l(size.m);
        // The predicate is tested before sleeping, so a callback that finished before this point
        // is not missed.
        size.cv.wait_for(l, std::chrono::seconds(30), [&] { return size.done; });
    }
    // What the host's record says was committed, and what the open found taken in but not yet
    // synced.
    uint64_t c[9];
    uint64_t documents = 0;
    // Fills c and sums it in one step: with 10 in the manifest and 2 from the open, c[i] becomes
    // 12 and documents grows by 12.
    for (int i = 0; i < 9; ++i) documents += c[i] = m.documents[i] + s.documentCounts()[i];
    TSDictionaryRef props = KICopyProperties(s.index());
    std::vector<std::pair<std::string, std::string>> rows;
    if (props) {
        const TSIndex n = TSDictionaryGetCount(props);
        std::vector<const void *> keys(static_cast<size_t>(n)), values(static_cast<size_t>(n));
        TSDictionaryGetKeysAndValues(props, keys.data(), values.data());
        // Keys and values are turned into strings while props is still held, so the rows stay
        // valid after its release. Without properties the rows are empty and the output shows an
        // empty list.
        for (TSIndex i = 0; i < n; ++i)
            rows.emplace_back(describe(keys[size_t(i)]), describe(values[size_t(i)]));
        TSRelease(props);
        // Sorted by key, so that the output does not depend on the dictionary's own order.
        std::sort(rows.begin(), rows.end());
    }
    // Counts and size are printed as JSON numbers, but each property value is its description in
    // quotes, so even a numeric property appears as a string.
    if (json) {
        std::printf("{\"index\": %s, \"tree\": %s, \"items\": %" PRIu64 ", \"files\": %" PRIu64
                    ", \"folders\": %" PRIu64 ", \"documents\": %" PRIu64 ", \"counts\": [",
                    json_string(s.indexDir()).c_str(), json_string(m.root).c_str(), files + folders,
                    files, folders, documents);
        for (int i = 0; i < 9; ++i) std::printf("%s%" PRIu64, i ? ", " : "", c[i]);
        std::printf("], \"size\": %" PRIu64 ", \"properties\": {", size.bytes);
        for (size_t i = 0; i < rows.size(); ++i)
            std::printf("%s%s: %s", i ? ", " : "", json_string(rows[i].first).c_str(),
                        json_string(rows[i].second).c_str());
        std::printf("}}\n");
    } else {
        std::printf("index: %s\ntree: %s\n", table_cell(s.indexDir()).c_str(),
                    table_cell(m.root).c_str());
        std::printf("items: %" PRIu64 " (%" PRIu64 " files, %" PRIu64 " folders)\n",
                    files + folders, files, folders);
        std::printf("documents: %" PRIu64 " (", documents);
        for (int i = 0; i < 9; ++i) std::printf("%s%" PRIu64, i ? " " : "", c[i]);
        std::printf(")\nsize: %" PRIu64 " bytes\nproperties:\n", size.bytes);
        for (const auto &[k, v] : rows)
            std::printf("  %s = %s\n", table_cell(k).c_str(), table_cell(v).c_str());
    }
    s.close();
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    // Unless told otherwise, the library's errors go to stderr and nothing else is logged;
    // KESTRUM_LOG_LEVEL (2 errors to 5 debug) sets the level of every category.
    if (!std::getenv("KESTRUM_LOG")) setenv("KESTRUM_LOG", "stderr", 0);
    // An unset variable selects kKILogError. The loop gives the same level to every category,
    // before any subcommand opens an index.
    const char *level = std::getenv("KESTRUM_LOG_LEVEL");
    const uint32_t l = level ? uint32_t(std::atoi(level)) : uint32_t(kKILogError);
    for (uint32_t c = 0; c < kKILogCategoryCount; ++c) KISetLogging(c, l);
    // Writing to a closed pipe, as in "kestrum stats DIR | head -1", then fails with EPIPE instead
    // of killing the process, so the command can still run on to closing its index.
    signal(SIGPIPE, SIG_IGN);
    // Blocks from 256 KiB (texts, their token lists) are mapped on their own and given back when
    // freed. With the allocator's sliding threshold they would come from the heaps of the threads
    // that read them, and each heap would stay at its peak.
    (void)mallopt(M_MMAP_THRESHOLD, 256 << 10);
    const std::string cmd = argv[1];
    if (cmd == "index") return cmd_index(argc, argv);
    if (cmd == "stats") return cmd_stats(argc, argv);
    if (cmd == "query") return cmd_query_args(argc, argv);
    if (cmd == "live") return cmd_live_args(argc, argv);
    return usage();
}
