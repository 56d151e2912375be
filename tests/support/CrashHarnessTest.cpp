// The crash harness: each kind of stop ends the child where it was told and is reported so,
// countdowns count from where they are armed, and the child's failed checks reach the parent.
#include "CrashHarness.h"

#include <dirent.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ScratchDir.h"

namespace {

using kitest::ChildEnd;
using kitest::crash_point;
using kitest::run_child;
using kitest::Stop;
using How = ChildEnd::How;

// Passes a, b, a, c, leaving a file named after each point once past it.
void walk(const kitest::ScratchDir &dir) {
    // The file is written after its point, so a stop at the k-th passing leaves the files 1 to k -
    // 1. Step numbers as file names keep the two passings of "a" apart.
    int step = 0;
    for (const char *p : {"a", "b", "a", "c"}) {
        crash_point(p);
        dir.write(std::to_string(++step), p);
    }
}

// One stop and the end expected of it. number counts passings of all names from 1 and is 0 when no
// stop happened; filesLeft is then 4, and otherwise number - 1.
struct PointCase {
    const char *what;
    Stop stop;
    How how;
    std::string point;
    long number;
    int filesLeft;
};

TEST(CrashHarness, EndsAtTheStopPointItWasGiven) {
    // The passings run a, b, a, c. The second "a" is therefore passing 3 and leaves files 1 and 2,
    // while a third "a" never comes and the child runs to its end.
    const PointCase cases[] = {
        {"no stop", Stop::none(), How::kCompleted, "", 0, 4},
        {"a named point", Stop::at_point("b"), How::kStoppedAtPoint, "b", 2, 1},
        {"a later passing of a name", Stop::at_point("a", 2), How::kStoppedAtPoint, "a", 3, 2},
        {"the n-th point", Stop::at_point_number(4), How::kStoppedAtPoint, "c", 4, 3},
        {"a point never passed", Stop::at_point("a", 3), How::kCompleted, "", 0, 4},
    };
    for (const PointCase &c : cases) {
        kitest::ScratchDir dir;
        const ChildEnd end = run_child(c.stop, [&] { walk(dir); });
        EXPECT_EQ(end.how, c.how) << c.what << ": " << end.describe();
        EXPECT_EQ(end.point, c.point) << c.what;
        EXPECT_EQ(end.pointNumber, c.number) << c.what;
        // A child that was to stop at a point but ran to its end did not go as planned; completing
        // is the plan only for Stop::none().
        EXPECT_EQ(end.as_planned(),
                  c.how == How::kStoppedAtPoint || c.stop.kind == Stop::Kind::kNone)
            << c.what;
        // Nothing after the stop ran: the files stop where the points do.
        for (int f = 1; f <= 4; ++f)
            EXPECT_EQ(dir.exists(std::to_string(f)), f <= c.filesLeft) << c.what << " " << f;
        // passed includes the point that stopped the child: a stop at number 3 gives a, b, a. A
        // completed run has number 0 and must list all four.
        const std::vector<std::string> all = {"a", "b", "a", "c"};
        const size_t seen = c.number ? static_cast<size_t>(c.number) : all.size();
        EXPECT_EQ(end.passed, std::vector<std::string>(all.begin(), all.begin() + seen)) << c.what;
    }
}

TEST(CrashHarness, EveryPointListsEachPassingThenTheEnd) {
    kitest::ScratchDir dir;
    const std::vector<Stop> stops = kitest::every_point([&] { walk(dir); });
    ASSERT_EQ(stops.size(), 5u);
    // The second value counts passings of that name alone, so the third passing overall is {"a",
    // 2}, a pair that Stop::at_point takes as it stands.
    const std::pair<const char *, long> want[] = {{"a", 1}, {"b", 1}, {"a", 2}, {"c", 1}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(stops[i].kind, Stop::Kind::kPoint);
        EXPECT_EQ(stops[i].point, want[i].first) << i;
        EXPECT_EQ(stops[i].nth, want[i].second) << i;
    }
    // The closing stop is none, so a loop over the list also covers the run that nothing
    // interrupts.
    EXPECT_EQ(stops[4].kind, Stop::Kind::kNone);
}

// Five counted writes, the first two before the point "half" and three after it.
void five_writes(const kitest::ScratchDir &dir) {
    for (int i = 1; i <= 5; ++i) {
        if (i == 3) crash_point("half");
        // The write comes before its count, so a stop after the n-th counted write leaves that
        // write's file behind.
        dir.write("w" + std::to_string(i), "x");
        kitest::count_write();
    }
}

TEST(CrashHarness, WriteCountdownsStopAfterTheNthWriteFromWhereTheyAreArmed) {
    kitest::ScratchDir probe;
    EXPECT_EQ(kitest::count_writes(kitest::kHarnessWrites, [&] { five_writes(probe); }), 5);
    // Armed at "half", the count skips w1 and w2 and takes in w3, w4 and w5.
    EXPECT_EQ(kitest::count_writes(
                  kitest::kHarnessWrites, [&] { five_writes(probe); }, "half"),
              3);

    // writes counts from the arming point, filesLeft from the start. With n = 1 armed at "half",
    // the child stops after w3: one counted write, three files. If the arming point is never
    // passed, writes is -1 rather than 0.
    struct Case {
        long n;
        const char *armAt;
        How how;
        long writes;
        int filesLeft;
    } const cases[] = {
        {1, "", How::kStoppedAtWrite, 1, 1},     {3, "", How::kStoppedAtWrite, 3, 3},
        {5, "", How::kStoppedAtWrite, 5, 5},     {6, "", How::kCompleted, 5, 5},
        {1, "half", How::kStoppedAtWrite, 1, 3}, {4, "half", How::kCompleted, 3, 5},
        {1, "never", How::kCompleted, -1, 5},
    };
    for (const Case &c : cases) {
        kitest::ScratchDir dir;
        const ChildEnd end = run_child(Stop::after_write(kitest::kHarnessWrites, c.n, c.armAt),
                                       [&] { five_writes(dir); });
        EXPECT_EQ(end.how, c.how) << c.n << c.armAt << ": " << end.describe();
        EXPECT_EQ(end.writes, c.writes) << c.n << c.armAt;
        // A countdown that outlasts the run still counts as planned, unlike a named point that is
        // never reached.
        EXPECT_TRUE(end.as_planned()) << c.n << c.armAt;
        for (int f = 1; f <= 5; ++f)
            EXPECT_EQ(dir.exists("w" + std::to_string(f)), f <= c.filesLeft) << c.n << c.armAt << f;
    }
}

TEST(CrashHarness, ReportsEndsOfTheChildsOwnMaking) {
    // Leaving through _exit is not completion, even when no stop was asked for; code then holds
    // the exit status, and for a signal the signal's number.
    const ChildEnd exited = run_child(Stop::none(), [] { _exit(5); });
    EXPECT_EQ(exited.how, How::kExited);
    EXPECT_EQ(exited.code, 5);
    EXPECT_FALSE(exited.as_planned());
    const ChildEnd killed = run_child(Stop::at_point("never"), [] { raise(SIGKILL); });
    EXPECT_EQ(killed.how, How::kSignaled);
    EXPECT_EQ(killed.code, SIGKILL);
    // The harness's own exit statuses mean nothing without its records.
    const ChildEnd lookalike = run_child(Stop::at_point("x"), [] {
        // "y" is not the point asked for, so the child goes on and ends by its own exit.
        crash_point("y");
        _exit(70);
    });
    EXPECT_EQ(lookalike.how, How::kExited) << lookalike.describe();
}

// A child that ends early never runs its scratch directories' destructors: the harness removes
// what it made, however it ended.
TEST(CrashHarness, TheChildsScratchDirectoriesGoWithIt) {
    const kitest::ScratchDir temp{"harness-temp"};
    const char *was = std::getenv("TMPDIR");
    // The value is copied because setenv may invalidate the pointer that getenv returned.
    const std::string saved = was ? was : "";
    // ScratchDir reads TMPDIR as it is constructed, so the directories made in the children land
    // inside temp, where leftovers can be listed.
    setenv("TMPDIR", temp.path().c_str(), 1);
    // The four ends are a stop at a point, an exit, a kill and a normal return. Only the last runs
    // the destructor of d.
    const std::function<void()> ends[] = {
        [] {
            kitest::ScratchDir d{"left"};
            d.write("f", "x");
            crash_point("p");
        },
        [] {
            kitest::ScratchDir d{"left"};
            d.write("f", "x");
            _exit(0);
        },
        [] {
            kitest::ScratchDir d{"left"};
            raise(SIGKILL);
        },
        [] { kitest::ScratchDir d{"left"}; },
    };
    for (const auto &body : ends) (void)run_child(Stop::at_point("p"), body);
    // TMPDIR is put back before the checks, since a failed ASSERT returns from the test at once.
    if (was)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
    DIR *d = opendir(temp.path().c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> left;
    while (const dirent *e = readdir(d))
        if (e->d_name[0] != '.') left.emplace_back(e->d_name);
    closedir(d);
    // The streamed operands are evaluated only when the expectation fails, so front() is not
    // called on an empty vector.
    EXPECT_TRUE(left.empty()) << left.size() << " left, the first " << left.front();
}

// Carries the child's end out of the statement under EXPECT_NONFATAL_FAILURE to the checks after
// it; each run overwrites the one before.
ChildEnd gEnd;

TEST(CrashHarness, FailedChecksInTheChildFailTheParent) {
    // The macro wants exactly one non-fatal failure containing the text, so the child's single
    // failed check must reach the parent once, labelled with how the child ended.
    EXPECT_NONFATAL_FAILURE(gEnd = run_child(Stop::none(), [] { EXPECT_EQ(1 + 1, 3) << "sum"; }),
                            "in the child (run to the end)");
    EXPECT_EQ(gEnd.how, How::kCompleted);
    EXPECT_EQ(gEnd.failures, 1);
    EXPECT_FALSE(gEnd.as_planned());
    // Reported before a stop ends the child.
    EXPECT_NONFATAL_FAILURE(gEnd = run_child(Stop::at_point("p"),
                                             [] {
                                                 ADD_FAILURE() << "before the stop";
                                                 crash_point("p");
                                             }),
                            "before the stop");
    EXPECT_EQ(gEnd.how, How::kStoppedAtPoint);
    EXPECT_FALSE(gEnd.as_planned());
    // An exception leaving the body is reported with its message, and the child counts as exited,
    // not completed.
    EXPECT_NONFATAL_FAILURE(
        gEnd = run_child(Stop::none(), [] { throw std::runtime_error("thrown"); }), "thrown");
    EXPECT_EQ(gEnd.how, How::kExited);
}

TEST(CrashHarness, SpreadWritesKeepTheFirstEightAndTheLastSeven) {
    // Short totals list each write once. Between the first eight and the last seven the gaps
    // widen: for 40 the middle is 10, 13, 17, 22, 29, then 34 to 40. For 20 the last seven start
    // at 14, so only 10 and 13 remain between.
    struct Case {
        long total;
        std::vector<long> want;
    } const cases[] = {
        {0, {}},
        {3, {1, 2, 3}},
        {20, {1, 2, 3, 4, 5, 6, 7, 8, 10, 13, 14, 15, 16, 17, 18, 19, 20}},
        {40, {1, 2, 3, 4, 5, 6, 7, 8, 10, 13, 17, 22, 29, 34, 35, 36, 37, 38, 39, 40}},
    };
    for (const Case &c : cases) EXPECT_EQ(kitest::spread_writes(c.total), c.want) << c.total;
}

}  // namespace
