// Memory figures from /proc and /sys: the mount table names where the memory groups are mounted,
// /proc/self/cgroup which group the process is in; the limits of a group are those of every group
// above it too.
#include "host/memory/HostMemory.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace host {
namespace {

// Being the largest value, it drops out of every std::min in group_limit, so an absent file never
// lowers a limit.
constexpr uint64_t kNoLimit = UINT64_MAX;

bool read_file(const std::string &path, std::string *out) {
    std::ifstream in(path);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    *out = s.str();
    return true;
}

// A number file: a decimal, or "max" (no limit). kNoLimit when absent or unreadable.
uint64_t read_number(const std::string &path) {
    std::string text;
    if (!read_file(path, &text)) return kNoLimit;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    // "max" has no digits, so strtoull leaves end at the start of the text and the result is
    // kNoLimit.
    return end == text.c_str() ? kNoLimit : uint64_t(v);
}

// The value of "key N" in a file of such lines (memory.stat); 0 when absent.
uint64_t read_key(const std::string &path, const std::string &key) {
    std::ifstream in(path);
    std::string k;
    unsigned long long v = 0;
    // The scan ends at the first pair that does not parse as a word and a number.
    while (in >> k >> v)
        if (k == key) return v;
    return 0;
}

// "some avg10=X" of a pressure file, as a percentage; false without one.
bool read_stall(const std::string &path, uint32_t *out) {
    std::string text;
    if (!read_file(path, &text)) return false;
    double avg10 = 0;
    // Matches only at the start of the text, where the "some" line stands. The clamped figure is
    // cut to a whole number: 12.9 gives 12.
    if (std::sscanf(text.c_str(), "some avg10=%lf", &avg10) != 1) return false;
    *out = uint32_t(std::clamp(avg10, 0.0, 100.0));
    return true;
}

// dir begins with top, both with the caller's root in front; group_limit relies on that when it
// climbs.
struct Group {
    std::string dir;  // the group's directory (empty: none found)
    std::string top;  // the mount point it lies under
    bool unified;     // version 2
};

// Empty parts between separators are kept, so field positions hold: "a,,b" gives three parts. An
// empty string gives none.
std::vector<std::string> split(const std::string &s, char c) {
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, c)) out.push_back(part);
    return out;
}

// The directory of the process's memory group, from the mount table and /proc/self/cgroup.
Group find_group(const std::string &root) {
    std::string v2Mount, v2Root, v1Mount, v1Root;
    std::ifstream mounts(root + "/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        // The number of optional fields before " - " varies. Splitting there keeps the type,
        // source and options at tail[0] to tail[2], with the root and mount point at head[3] and
        // head[4].
        const size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        const std::vector<std::string> head = split(line.substr(0, dash), ' ');
        const std::vector<std::string> tail = split(line.substr(dash + 3), ' ');
        if (head.size() < 5 || tail.size() < 3) continue;
        if (tail[0] == "cgroup2" && v2Mount.empty()) {
            v2Root = head[3];
            v2Mount = head[4];
        } else if (tail[0] == "cgroup" && v1Mount.empty()) {
            // Version 1 can have a mount per controller; only the one with "memory" among its
            // options has the memory files.
            for (const std::string &o : split(tail[2], ','))
                if (o == "memory") {
                    v1Root = head[3];
                    v1Mount = head[4];
                }
        }
    }
    std::string v2Path, v1Path;
    bool inV2 = false, inV1 = false;
    std::ifstream groups(root + "/proc/self/cgroup");
    for (std::string line; std::getline(groups, line);) {
        // A line reads "id:controllers:path". Only the first two colons divide it, so a path may
        // contain more.
        const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
        // The version 2 entry has id 0 and no controllers, as in "0::/a/b".
        if (line.compare(0, a, "0") == 0 && controllers.empty()) {
            v2Path = path;
            inV2 = true;
        }
        for (const std::string &c : split(controllers, ','))
            if (c == "memory") {
                v1Path = path;
                inV1 = true;
            }
    }
    // The group's path below the part of the hierarchy the mount shows.
    const auto place = [&](const std::string &mount, const std::string &mountRoot,
                           std::string path) {
        // A mount may show only part of the hierarchy. With mount root "/a" and group path "/a/b",
        // the directory below the mount point is "/b".
        if (mountRoot != "/" && path.compare(0, mountRoot.size(), mountRoot) == 0)
            path = path.substr(mountRoot.size());
        std::string dir = root + mount + path;
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        // A group path that cannot be reached under this mount falls back to the mount point
        // itself.
        return access(dir.c_str(), R_OK) == 0 ? dir : root + mount;
    };
    // Version 1 goes first: where both are mounted and memory is a version 1 controller, the
    // version 2 tree has no memory files.
    if (inV1 && !v1Mount.empty()) return {place(v1Mount, v1Root, v1Path), root + v1Mount, false};
    if (inV2 && !v2Mount.empty()) return {place(v2Mount, v2Root, v2Path), root + v2Mount, true};
    return {"", "", false};
}

// The lowest limit of dir and each directory above it, up to top.
uint64_t group_limit(const std::string &top, std::string dir, bool unified) {
    uint64_t limit = kNoLimit;
    for (;;) {
        if (unified) {
            // memory.high, where the kernel starts to throttle the group, counts as a limit just
            // as the hard memory.max does.
            limit = std::min({limit, read_number(dir + "/memory.max"),
                              read_number(dir + "/memory.high")});
        } else {
            limit = std::min(limit, read_number(dir + "/memory.limit_in_bytes"));
        }
        // Tested after the read, so top is read too: from "/cg/a/b" with top "/cg" the files of b,
        // a and /cg are read, then the climb ends.
        if (dir.size() <= top.size()) break;
        const size_t slash = dir.rfind('/');
        if (slash == std::string::npos || slash < top.size()) break;
        dir.resize(slash);
    }
    return limit;
}

}  // namespace

MemoryFigures read_memory_figures(const std::string &root) {
    MemoryFigures f{};
    uint64_t total = 0, available = 0;
    std::ifstream meminfo(root + "/proc/meminfo");
    for (std::string key; meminfo >> key;) {
        unsigned long long kib = 0;
        if (!(meminfo >> kib)) break;
        if (key == "MemTotal:") total = kib * 1024;
        if (key == "MemAvailable:") available = kib * 1024;
        // Drops the rest of the line; otherwise the "kB" would be read as the next key and the
        // loop would stop.
        meminfo.ignore(64, '\n');
    }
    // sysconf describes the running system, so it is asked only when root is empty; under another
    // root MemTotal gives the machine's memory.
    if (root.empty()) {
        const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
        if (pages > 0 && size > 0) f.machine = uint64_t(pages) * uint64_t(size);
    }
    if (!f.machine) f.machine = total;
    // With 8 GiB in total and 2 GiB available this is 100 - 25 = 75. The min keeps the subtraction
    // from going below zero.
    if (total) f.unavailable = uint32_t(100 - std::min(available, total) * 100 / total);

    const Group g = find_group(root);
    if (!g.dir.empty()) {
        const uint64_t limit = group_limit(g.top, g.dir, g.unified);
        // A limit at or above the machine's memory restricts nothing and is ignored, which also
        // drops the huge number version 1 shows for "no limit".
        if (limit != kNoLimit && (!f.machine || limit < f.machine)) {
            f.limit = limit;
            const uint64_t used = read_number(g.dir + (g.unified ? "/memory.current"
                                                                 : "/memory.usage_in_bytes"));
            const uint64_t inactive = read_key(
                g.dir + "/memory.stat", g.unified ? "inactive_file" : "total_inactive_file");
            // Inactive file pages can be reclaimed, so they do not count as use. The two files are
            // read at different moments, hence the guard against a negative difference.
            if (used != kNoLimit) f.usage = used > inactive ? used - inactive : 0;
        }
        if (g.unified) f.stallKnown = read_stall(g.dir + "/memory.pressure", &f.stall);
    }
    if (!f.stallKnown) f.stallKnown = read_stall(root + "/proc/pressure/memory", &f.stall);
    return f;
}

uint32_t memory_pressure_of(const MemoryFigures &f) {
    if (f.stallKnown) return f.stall;
    // Use of 3 GiB under a limit of 4 GiB gives 75. Use above the limit is capped, so the result
    // stays within 100.
    if (f.limit) return uint32_t(std::min<uint64_t>(f.usage, f.limit) * 100 / f.limit);
    return f.unavailable;
}

uint64_t physical_memory() {
    // The static is initialised once, even with threads racing; a limit changed later is not
    // noticed by this process.
    static const uint64_t memory = [] {
        const MemoryFigures f = read_memory_figures("");
        return f.limit ? f.limit : f.machine;
    }();
    return memory;
}

uint32_t memory_pressure_percent() {
    static std::atomic<int64_t> next{0};
    static std::atomic<uint32_t> level{0};
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    int64_t due = next.load(std::memory_order_relaxed);
    // Only the thread that moves next forward reads the files. The others return the last stored
    // level, which is 0 until the first reading is done.
    if (now >= due && next.compare_exchange_strong(due, now + 250))
        level.store(memory_pressure_of(read_memory_figures("")), std::memory_order_relaxed);
    return level.load(std::memory_order_relaxed);
}

}  // namespace host
