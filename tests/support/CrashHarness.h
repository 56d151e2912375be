// Fork-and-stop crash harness: a child process runs the writer and ends abruptly, as a crash
// would, at a chosen stop; the parent learns how it ended and then opens what it left on disk.
// Only the files and the child's report come back: give every run its own copy of the files.
//
// Stops are either named points, which the driving code passes by calling crash_point(), or the
// n-th write of a countdown that the code under test decrements (an existing library hook such
// as the datastore's write counter, or the harness's own, fed by count_write()). A failed check
// inside the child is reported again in the parent test, so the body may use EXPECT and ASSERT.
//
//   void write_and_commit(const ScratchDir &dir);  // calls crash_point("...") between steps
//   ScratchDir base, probe;                         // base: the committed files to start from
//   base.copy_to(probe);
//   for (const Stop &stop : every_point([&] { write_and_commit(probe); })) {
//       ScratchDir run;
//       base.copy_to(run);
//       const ChildEnd end = run_child(stop, [&] { write_and_commit(run); });
//       ASSERT_TRUE(end.as_planned()) << end.describe();
//       ... open run: it must hold the old contents or the new ...
//   }
// and for writes: count_writes() once, then run_child(Stop::after_write(countdown, n)) for each
// n of spread_writes(total), or of every n up to total.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace kitest {

// A countdown kept by the code under test: each write (or flush) it makes takes one off, and the
// write that takes it from 1 to 0 ends the process with exitCode at once; 0 or less is off.
struct WriteCountdown {
    std::atomic<long> *counter;
    int exitCode;
    const char *what;  // for messages, e.g. "datastore writes"
};

// The harness's own countdown, for code that calls a hook on each write rather than keeping a
// counter: make the hook call count_write().
extern const WriteCountdown kHarnessWrites;
void count_write();

// A named stop point. It does nothing outside a harness child, so driving code may call it
// unconditionally, in the parent as well.
void crash_point(const char *name);

// Where a child is told to stop.
struct Stop {
    enum class Kind { kNone, kPoint, kWrite };
    Kind kind = Kind::kNone;
    std::string point;  // kPoint: the name to stop at; "" stops at the nth point of any name
    long nth = 0;       // kPoint: which passing of it (from 1); kWrite: the write to stop after
    // kWrite, or counting(): the countdown to arm.
    const WriteCountdown *writes = nullptr;
    // The countdown is armed when the child passes this point ("": before the body starts).
    std::string armAt;

    // Run to the end.
    static Stop none();
    // End on the occurrence-th passing of the point name.
    static Stop at_point(std::string name, long occurrence = 1);
    // End on the n-th point passed, whatever its name.
    static Stop at_point_number(long n);
    // End right after the n-th write of writes, counted from the point armAt.
    static Stop after_write(const WriteCountdown &writes, long n, std::string armAt = "");
    // Run to the end, counting the writes of writes from the point armAt.
    static Stop counting(const WriteCountdown &writes, std::string armAt = "");

    std::string describe() const;
};

// How a child ended.
struct ChildEnd {
    enum class How {
        kCompleted,       // the body returned
        kStoppedAtPoint,  // at a stop point
        kStoppedAtWrite,  // the countdown reached zero
        kExited,          // the body called exit or _exit itself (code)
        kSignaled,        // killed by a signal (code)
    };
    Stop stop;  // what it was told
    How how = How::kExited;
    int code = 0;                     // exit status, or the signal number
    std::string point;                // kStoppedAtPoint: its name
    long pointNumber = 0;             // kStoppedAtPoint: its position among the points passed
    long writes = -1;                 // kStoppedAtWrite: the write; with a countdown armed and
                                      // kCompleted: the writes made; otherwise -1
    std::vector<std::string> passed;  // every point passed, in order, the stop included
    int failures = 0;                 // failed checks in the child (reported in the parent too)

    bool completed() const { return how == How::kCompleted; }
    // Ended where it was told, with no failed check: completed for Stop::none() and counting(),
    // at that point for a point, at that write for a write (or completed, when the run made
    // fewer writes than that).
    bool as_planned() const;
    std::string describe() const;
};

// Runs body in a forked child that ends at stop (or when the body returns) and waits for it.
// The child's $TMPDIR is a directory of its own, removed with what is in it once the child ends.
ChildEnd run_child(const Stop &stop, const std::function<void()> &body);

// Runs body to the end once and returns a stop at each point it passed, in order, followed by
// Stop::none(): every way to end the run. The body must pass the same points on every run.
std::vector<Stop> every_point(const std::function<void()> &body);

// The writes of writes that one complete run of body makes, counted from the point armAt.
long count_writes(const WriteCountdown &writes, const std::function<void()> &body,
                  const std::string &armAt = "");

// Write numbers spread over 1..total, for a run too long to stop at every write: each of the
// first eight, then each a third further on than the one before, and the last seven.
std::vector<long> spread_writes(long total);

}  // namespace kitest
