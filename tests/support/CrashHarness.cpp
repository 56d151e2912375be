// The crash harness. The child reports over a pipe, one record per event, each written whole
// before anything that may end the process: points passed, the stop, the countdown armed, failed
// checks, completion. The parent reads to the end of the pipe, then reaps the child and decides
// how it ended from the records and the exit status together.
#include "CrashHarness.h"

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "ScratchDir.h"

namespace kitest {
namespace {

// Exit statuses of the harness's own ends; the records say which one really happened.
constexpr int kStoppedAtPointExit = 70;
// Also the exitCode of kHarnessWrites, which run_child compares with the child's status, so it
// must differ from the other two statuses here.
constexpr int kHarnessWritesExit = 71;
constexpr int kThrewExit = 72;

// Armed for counting(): more writes than any run makes.
constexpr long kUncounted = 1L << 40;

// On the pipe a record is this type byte, a four-byte length in host byte order, then the payload.
// Parent and child are the same program, so the byte order needs no conversion.
enum Record : char {
    kPassed = 'P',     // a point's name
    kStopped = 'S',    // the stop's number among the points passed
    kArmed = 'A',      // the countdown is armed
    kFailure = 'F',    // file, line and message of a failed check, one per row
    kCompleted = 'C',  // the writes made since arming, or -1
};

// Zero means off. The child arms its own copy after the fork, so the parent's value is untouched.
std::atomic<long> gHarnessWrites{0};

// The running child's state; nullptr in the parent.
struct Child {
    Child(int f, const Stop &s) : fd(f), stop(s) {}
    int fd;
    Stop stop;
    std::mutex lock;  // orders records from several threads; guards the rest
    long passed = 0;
    std::map<std::string, long> seen;
    long armedWith = 0;  // 0 until armed
};
// Points at a local of child_main, which never returns, so it stays valid until the process ends.
Child *gChild = nullptr;

// The caller holds c.lock: a record may take several write() calls, and another thread's bytes in
// between would garble the stream for the parser in run_child.
void send_locked(Child &c, Record type, const std::string &payload) {
    std::string rec(1, static_cast<char>(type));
    const uint32_t len = static_cast<uint32_t>(payload.size());
    rec.append(reinterpret_cast<const char *>(&len), sizeof len);
    rec += payload;
    for (size_t done = 0; done < rec.size();) {
        const ssize_t n = write(c.fd, rec.data() + done, rec.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the parent has gone; nothing to tell
        done += static_cast<size_t>(n);
    }
}

// Call with c.lock held and stop.writes set. For a write stop the counter starts at nth and
// reaches zero on that write; for counting it starts too high to get there, and the distance it
// has dropped is the count.
void arm_locked(Child &c) {
    c.armedWith = c.stop.kind == Stop::Kind::kWrite ? c.stop.nth : kUncounted;
    c.stop.writes->counter->store(c.armedWith);
    send_locked(c, kArmed, "");
}

// Sends the child's failed checks to the parent as they happen: a stop may end the child at any
// moment after. One for the calling thread (which may have a reporter of its own, as inside
// EXPECT_NONFATAL_FAILURE) and one for every other thread.
class ForwardFailures : public ::testing::ScopedFakeTestPartResultReporter {
public:
    explicit ForwardFailures(InterceptMode mode)
        : ScopedFakeTestPartResultReporter(mode, &unused_) {}
    // Sent as file, line and message, with the message last because it may hold newlines itself.
    // This takes the child's lock, which is not recursive, so code already holding that lock must
    // not raise a failed check.
    void ReportTestPartResult(const ::testing::TestPartResult &r) override {
        if (!r.failed()) return;
        std::lock_guard<std::mutex> hold(gChild->lock);
        send_locked(*gChild, kFailure,
                    std::string(r.file_name() ? r.file_name() : "") + "\n" +
                        std::to_string(r.line_number()) + "\n" + r.message());
    }

private:
    ::testing::TestPartResultArray unused_;
};

// Leaves through _exit on every path: returning would let the child carry on as a second copy of
// the test program, and exit would run handlers and destructors inherited from the parent.
[[noreturn]] void child_main(int fd, const Stop &stop, const std::function<void()> &body) {
    Child child(fd, stop);
    gChild = &child;
    ForwardFailures others(ForwardFailures::INTERCEPT_ALL_THREADS);
    ForwardFailures mine(ForwardFailures::INTERCEPT_ONLY_CURRENT_THREAD);
    // With a named armAt the arming is left to crash_point, when that point is passed.
    if (stop.writes && stop.armAt.empty()) {
        std::lock_guard<std::mutex> hold(child.lock);
        arm_locked(child);
    }
    // The failure is reported before _exit so that it reaches the pipe. The parent then sees
    // status 72 without a completion record and calls the end kExited.
    try {
        body();
    } catch (const std::exception &e) {
        ADD_FAILURE() << "the child's body threw: " << e.what();
        _exit(kThrewExit);
    } catch (...) {
        ADD_FAILURE() << "the child's body threw";
        _exit(kThrewExit);
    }
    // Held until _exit, so no other thread can add a record after the completion.
    std::lock_guard<std::mutex> hold(child.lock);
    // For example, after_write with n = 10 and a body that makes 4 writes leaves the counter at 6,
    // so 4 is reported. An unarmed child reports -1, and stop.writes, possibly null then, is not
    // touched.
    const long made = child.armedWith ? child.armedWith - stop.writes->counter->load() : -1;
    send_locked(child, kCompleted, std::to_string(made));
    _exit(0);
}

std::string read_all(int fd) {
    std::string data;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

// The last two digits are tested first for the teens: 21 gives 21st, but 11 and 112 give 11th and
// 112th.
std::string ordinal(long n) {
    const long tens = n % 100;
    const char *suffix = (tens >= 11 && tens <= 13) ? "th"
                         : n % 10 == 1              ? "st"
                         : n % 10 == 2              ? "nd"
                         : n % 10 == 3              ? "rd"
                                                    : "th";
    return std::to_string(n) + suffix;
}

}  // namespace

const WriteCountdown kHarnessWrites{&gHarnessWrites, kHarnessWritesExit, "harness writes"};

// The first test leaves a counter that is off alone instead of driving it further below zero.
// fetch_sub returns the old value, so just the one call that goes from 1 to 0 ends the process,
// even with several threads writing.
void count_write() {
    if (gHarnessWrites.load(std::memory_order_relaxed) > 0 && gHarnessWrites.fetch_sub(1) == 1)
        _exit(kHarnessWritesExit);
}

// The passed record goes out before any stop, because the parent finds the stop's name by its
// number in the list of passed points. With points a, b, a, at_point("a", 2) stops at number 3,
// while at_point_number(2) stops at b.
void crash_point(const char *name) {
    Child *c = gChild;
    if (!c) return;
    std::lock_guard<std::mutex> hold(c->lock);
    const long number = ++c->passed;
    const long occurrence = ++c->seen[name];
    send_locked(*c, kPassed, name);
    // Arms on the first passing only; a later passing of the same point would otherwise restart
    // the count.
    if (c->stop.writes && !c->armedWith && c->stop.armAt == name) arm_locked(*c);
    const Stop &s = c->stop;
    if (s.kind == Stop::Kind::kPoint &&
        (s.point.empty() ? number == s.nth : s.point == name && occurrence == s.nth)) {
        send_locked(*c, kStopped, std::to_string(number));
        _exit(kStoppedAtPointExit);
    }
}

Stop Stop::none() { return Stop{}; }

Stop Stop::at_point(std::string name, long occurrence) {
    Stop s;
    s.kind = Kind::kPoint;
    s.point = std::move(name);
    s.nth = occurrence;
    return s;
}

// The empty name is what makes crash_point compare the overall number instead of the occurrence.
Stop Stop::at_point_number(long n) { return at_point("", n); }

// Keeps a pointer to writes, not a copy, so the countdown must outlive the Stop and any ChildEnd
// that carries it.
Stop Stop::after_write(const WriteCountdown &writes, long n, std::string armAt) {
    Stop s;
    s.kind = Kind::kWrite;
    s.nth = n;
    s.writes = &writes;
    s.armAt = std::move(armAt);
    return s;
}

// The kind stays kNone, so as_planned() accepts nothing but a completed run.
Stop Stop::counting(const WriteCountdown &writes, std::string armAt) {
    Stop s;
    s.writes = &writes;
    s.armAt = std::move(armAt);
    return s;
}

// Reads, for example, "stop after the 3rd write of harness writes from 'commit'" or "run to the
// end, counting harness writes".
std::string Stop::describe() const {
    std::string out;
    switch (kind) {
        case Kind::kNone:
            out = "run to the end";
            break;
        case Kind::kPoint:
            out = point.empty() ? "stop at the " + ordinal(nth) + " point"
                                : "stop at the " + ordinal(nth) + " passing of '" + point + "'";
            break;
        case Kind::kWrite:
            out = "stop after the " + ordinal(nth) + " write";
            break;
    }
    if (writes) {
        out += kind == Kind::kWrite ? " of " : ", counting ";
        out += writes->what;
        if (!armAt.empty()) out += " from '" + armAt + "'";
    }
    return out;
}

// A failed check overrides any ending, even one at the requested stop.
bool ChildEnd::as_planned() const {
    if (failures > 0) return false;
    switch (stop.kind) {
        case Stop::Kind::kNone:
            return how == How::kCompleted;
        case Stop::Kind::kPoint:
            return how == How::kStoppedAtPoint;
        case Stop::Kind::kWrite:
            return how == How::kStoppedAtWrite || how == How::kCompleted;
    }
    return false;
}

std::string ChildEnd::describe() const {
    std::string out = "asked to " + stop.describe() + "; ";
    switch (how) {
        case How::kCompleted:
            out += "completed";
            if (writes >= 0) out += " after " + std::to_string(writes) + " writes";
            break;
        case How::kStoppedAtPoint:
            out += "stopped at '" + point + "', point " + std::to_string(pointNumber);
            break;
        case How::kStoppedAtWrite:
            out += "stopped after write " + std::to_string(writes);
            break;
        case How::kExited:
            out += "exited with status " + std::to_string(code);
            break;
        case How::kSignaled:
            out += std::string("killed by signal ") + strsignal(code);
            break;
    }
    if (failures > 0) out += ", " + std::to_string(failures) + " failed check(s) in the child";
    out += passed.empty() ? "; no point passed" : "; last point passed '" + passed.back() + "'";
    return out;
}

// If the pipe or the fork fails, the result keeps its default kExited, which as_planned() rejects
// for every kind of stop.
ChildEnd run_child(const Stop &stop, const std::function<void()> &body) {
    ChildEnd end;
    end.stop = stop;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return end;
    }
    // The child's own scratch directories go under this one: a child that ends early never
    // removes them itself.
    const ScratchDir childTemp{"child"};
    std::fflush(nullptr);  // nothing buffered is written twice
    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return end;
    }
    if (pid == 0) {
        close(fds[0]);
        setenv("TMPDIR", childTemp.path().c_str(), 1);
        child_main(fds[1], stop, body);
    }
    // The parent must drop its own write end first, or read_all would never see the end of the
    // pipe.
    close(fds[1]);
    // Reading comes before waitpid because a pipe holds a limited amount: a child with much to
    // report would block in write while the parent waited for it to exit.
    const std::string data = read_all(fds[0]);
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }

    long stoppedAt = 0;
    bool armed = false, completed = false;
    // Five bytes are the type and the length, so a point named "a" takes six bytes in all.
    for (size_t at = 0; at + 5 <= data.size();) {
        const char type = data[at];
        uint32_t len;
        std::memcpy(&len, data.data() + at + 1, sizeof len);
        if (at + 5 + len > data.size()) break;  // cut short by the end of the child
        const std::string payload = data.substr(at + 5, len);
        at += 5 + len;
        switch (type) {
            case kPassed:
                end.passed.push_back(payload);
                break;
            case kStopped:
                stoppedAt = std::stol(payload);
                break;
            case kArmed:
                armed = true;
                break;
            case kFailure: {
                ++end.failures;
                // Splits at the first two newlines; whatever follows the second is the message,
                // further newlines included. atoi stops at the newline after the line number.
                const size_t a = payload.find('\n'), b = payload.find('\n', a + 1);
                const std::string file = payload.substr(0, a);
                const int line = std::atoi(payload.c_str() + a + 1);
                ADD_FAILURE_AT(file.c_str(), line) << "in the child (" << stop.describe() << "):\n"
                                                   << payload.substr(b + 1);
                break;
            }
            case kCompleted:
                completed = true;
                end.writes = std::stol(payload);
                break;
        }
    }

    // A signal outranks the records: a child killed after reporting a stop or its completion still
    // counts as signaled.
    if (WIFSIGNALED(status)) {
        end.how = ChildEnd::How::kSignaled;
        end.code = WTERMSIG(status);
        return end;
    }
    end.code = WEXITSTATUS(status);
    // Both signs are needed: a body that calls exit(0) itself sends no completion record and falls
    // through to kExited. A write stop sends no record of its own, so there the armed record and
    // the countdown's exit code decide.
    if (completed && end.code == 0) {
        end.how = ChildEnd::How::kCompleted;
    } else if (stoppedAt > 0 && end.code == kStoppedAtPointExit &&
               static_cast<size_t>(stoppedAt) <= end.passed.size()) {
        end.how = ChildEnd::How::kStoppedAtPoint;
        end.pointNumber = stoppedAt;
        end.point = end.passed[static_cast<size_t>(stoppedAt) - 1];
    } else if (stop.kind == Stop::Kind::kWrite && armed && end.code == stop.writes->exitCode) {
        end.how = ChildEnd::How::kStoppedAtWrite;
        end.writes = stop.nth;
    } else {
        end.how = ChildEnd::How::kExited;
    }
    return end;
}

// The probe really runs body and changes its files, so later runs need a fresh copy. Points a, b,
// a give a first, b first, a second, then the full run. If the probe fails, the list is empty and
// the failure is already recorded.
std::vector<Stop> every_point(const std::function<void()> &body) {
    const ChildEnd probe = run_child(Stop::none(), body);
    if (!probe.as_planned()) {
        ADD_FAILURE() << "the run that finds the stop points " << probe.describe();
        return {};
    }
    std::vector<Stop> stops;
    std::map<std::string, long> seen;
    for (const std::string &name : probe.passed)
        stops.push_back(Stop::at_point(name, ++seen[name]));
    stops.push_back(Stop::none());
    return stops;
}

long count_writes(const WriteCountdown &writes, const std::function<void()> &body,
                  const std::string &armAt) {
    const ChildEnd end = run_child(Stop::counting(writes, armAt), body);
    // A run that completes without ever passing armAt has writes of -1 and is treated as a
    // failure, not as zero writes.
    if (!end.as_planned() || end.writes < 0) {
        ADD_FAILURE() << "the run that counts the writes " << end.describe();
        return -1;
    }
    return end.writes;
}

// For 30 this gives 1 to 8, 10, 13, 17, 22 and 24 to 30; the set sorts the numbers and merges
// overlaps such as 29. A total of 0, or the -1 of a failed count_writes, gives an empty list.
std::vector<long> spread_writes(long total) {
    std::set<long> points;
    for (long n = 1; n <= total; n = n < 8 ? n + 1 : n + n / 3) points.insert(n);
    for (long n = std::max(total - 6, 1L); n <= total; ++n) points.insert(n);
    return {points.begin(), points.end()};
}

}  // namespace kitest
