// Fault guard: caught faults on mapped files return errors after their clean-ups, nesting unwinds
// to the claiming region, assertions are caught where asked, and everything else still kills.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <host/Tessel.h>
#include <kestrum/KestrumIndex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ScratchDir.h"
#include "TestLog.h"
#include "base/KILog.h"
#include "host/faults/ContentIndexExceptionHandlerInternal.h"

namespace {

constexpr int kFaultError = 96;
constexpr size_t kPage = 4096;

// A file of one page mapped over three: the second and third pages are past the end.
class TruncatedMapping {
public:
    TruncatedMapping() {
        const kitest::ScratchDir dir;  // gone at the end: the file lives on unnamed
        fd_ = openat(dir.fd(), "mapped", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_GE(fd_, 0);
        std::vector<char> page(kPage, 'k');
        EXPECT_EQ(write(fd_, page.data(), kPage), static_cast<ssize_t>(kPage));
        base_ = static_cast<char *>(mmap(nullptr, 3 * kPage, PROT_READ, MAP_SHARED, fd_, 0));
        EXPECT_NE(base_, MAP_FAILED);
    }
    ~TruncatedMapping() {
        munmap(base_, 3 * kPage);
        close(fd_);
    }
    const volatile char *beyond_end() const { return base_ + 2 * kPage + 17; }
    const volatile char *inside() const { return base_ + 5; }
    uintptr_t start() const { return reinterpret_cast<uintptr_t>(base_); }
    uintptr_t end() const { return start() + 3 * kPage; }

private:
    int fd_ = -1;
    char *base_ = nullptr;
};

// Context of a test region: the range it claims and a journal of what ran, in order.
struct Region {
    uintptr_t start = 0, end = 0;
    std::string name;
    std::string *journal = nullptr;
    int cleanups = 0;
};

bool region_match(void *context, uintptr_t address) {
    auto *r = static_cast<Region *>(context);
    return address >= r->start && address < r->end;
}
void region_cleanup(void *context) {
    auto *r = static_cast<Region *>(context);
    ++r->cleanups;
    *r->journal += "cleanup:" + r->name + " ";
}
void region_enter(void *context) {
    auto *r = static_cast<Region *>(context);
    *r->journal += "enter:" + r->name + " ";
}
void region_exit(void *context) {
    auto *r = static_cast<Region *>(context);
    *r->journal += "exit:" + r->name + " ";
}
const CIExceptionCallbacks kRegionCallbacks = {region_enter, region_exit, region_match,
                                               region_cleanup};

struct JournalEntry {
    std::string *journal;
    const char *text;
};
void journal_item(void *argument) {
    auto *e = static_cast<JournalEntry *>(argument);
    *e->journal += e->text;
}

int touch(const volatile char *p) { return *p; }
// An address the compiler cannot see through: nothing is mapped there.
const volatile char *unmapped(uintptr_t address) {
    asm volatile("" : "+r"(address));
    return reinterpret_cast<const volatile char *>(address);
}

class FaultGuard : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FaultGuard, FaultBeyondEndOfTruncatedFileReturnsErrorAfterCleanUps) {
    TruncatedMapping map;
    std::string journal;
    Region region{map.start(), map.end(), "r", &journal};
    JournalEntry first{&journal, "item1 "}, second{&journal, "item2 "}, cleared{&journal, "no "};
    // Several rounds: a caught fault must leave the thread able to catch the next one.
    for (int round = 0; round < 3; ++round) {
        journal.clear();
        region.cleanups = 0;
        int slotBefore = -1;
        uint32_t depthBefore = 0;
        int result = ci_guarded_call(kRegionCallbacks, &region, kFaultError, [&] {
            const int32_t slot = CICleanUpThreadLoc();
            slotBefore = slot;
            depthBefore = CICleanUpTop(slot);
            CICleanUpPush(slot, journal_item, &first);
            uint32_t position = CICleanUpPush(slot, journal_item, &cleared);
            CICleanUpClearItem(slot, position);
            CICleanUpPush(slot, journal_item, &second);
            int value = touch(map.inside());
            EXPECT_EQ(value, 'k');
            return touch(map.beyond_end());
        });
        EXPECT_EQ(result, kFaultError);
        EXPECT_EQ(journal, "enter:r item2 item1 cleanup:r ");
        EXPECT_EQ(region.cleanups, 1);
        EXPECT_EQ(CICleanUpTop(slotBefore), depthBefore);
    }
    // A normal call afterwards runs exit and no clean-up.
    journal.clear();
    EXPECT_EQ(ci_guarded_call(kRegionCallbacks, &region, kFaultError,
                              [&] { return touch(map.inside()); }),
              'k');
    EXPECT_EQ(journal, "enter:r exit:r ");
}

// A caught fault, a bad access or a failed assertion, leaves the thread's signal mask as it was
// before the region opened, also where the handler runs with more signals blocked than it asked
// for: a fault signal left blocked would make the next fault end the process.
TEST_F(FaultGuard, ACaughtFaultLeavesTheSignalMaskAsItWas) {
    TruncatedMapping map;
    std::string journal;
    Region region{map.start(), map.end(), "r", &journal};
    sigset_t before;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(ci_guarded_call(kRegionCallbacks, &region, kFaultError,
                                  [&] { return touch(map.beyond_end()); }),
                  kFaultError);
        EXPECT_EQ(ci_guarded_call(sAssertExceptionCallbacks, nullptr, kFaultError,
                                  [&] {
                                      KI_ASSERT(round < 0, "round %d", round);
                                      return 0;
                                  }),
                  kFaultError);
        sigset_t after;
        ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
        for (int sig : {SIGSEGV, SIGBUS, SIGUSR1, SIGTERM})
            EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << sig;
    }
}

TEST_F(FaultGuard, CaughtFaultReleasesPushedFrameworkObjects) {
    TruncatedMapping map;
    std::string journal;
    Region region{map.start(), map.end(), "r", &journal};
    TSStringRef text =
        TSStringCreateWithCString(kTSAllocatorDefault, "held", kTSStringEncodingUTF8);
    TSRetain(text);
    ASSERT_EQ(TSGetRetainCount(text), 2);
    EXPECT_EQ(ci_guarded_call(kRegionCallbacks, &region, kFaultError,
                              [&] {
                                  CICleanUpPushTSObject(CICleanUpThreadLoc(), text);
                                  return touch(map.beyond_end());
                              }),
              kFaultError);
    EXPECT_EQ(TSGetRetainCount(text), 1);
    TSRelease(text);
}

TEST_F(FaultGuard, NestedRegionsUnwindToTheClaimingOne) {
    TruncatedMapping map;
    std::string journal;
    Region outer{map.start(), map.end(), "outer", &journal};
    Region inner{0, 0, "inner", &journal};  // claims nothing
    JournalEntry outerItem{&journal, "outer-item "}, innerItem{&journal, "inner-item "};
    bool innerReturned = false;
    int result = ci_guarded_call(kRegionCallbacks, &outer, kFaultError, [&] {
        CICleanUpPush(CICleanUpThreadLoc(), journal_item, &outerItem);
        int r = ci_guarded_call(kRegionCallbacks, &inner, kFaultError + 1, [&] {
            CICleanUpPush(CICleanUpThreadLoc(), journal_item, &innerItem);
            return touch(map.beyond_end());
        });
        innerReturned = true;
        return r;
    });
    EXPECT_EQ(result, kFaultError);
    EXPECT_FALSE(innerReturned);
    EXPECT_EQ(journal,
              "enter:outer enter:inner inner-item outer-item cleanup:outer cleanup:inner ");
    // Both regions are closed: a third region opens at depth 0 and closes cleanly.
    journal.clear();
    EXPECT_EQ(ci_guarded_call(kRegionCallbacks, &inner, kFaultError, [] { return 5; }), 5);
    EXPECT_EQ(journal, "enter:inner exit:inner ");
}

TEST_F(FaultGuard, InnerClaimLeavesOuterRegionOpen) {
    TruncatedMapping map;
    std::string journal;
    Region outer{0, 0, "outer", &journal};
    Region inner{map.start(), map.end(), "inner", &journal};
    int innerResult = 0;
    int result = ci_guarded_call(kRegionCallbacks, &outer, kFaultError, [&] {
        innerResult = ci_guarded_call(kRegionCallbacks, &inner, kFaultError + 1,
                                      [&] { return touch(map.beyond_end()); });
        return 7;
    });
    EXPECT_EQ(innerResult, kFaultError + 1);
    EXPECT_EQ(result, 7);
    EXPECT_EQ(journal, "enter:outer enter:inner cleanup:inner exit:outer ");
    EXPECT_EQ(outer.cleanups, 0);
}

// An exception leaving a region closes it: thrown through more regions than may be open at once,
// each one exits, its clean-up scopes unwind, and a fault afterwards is claimed by the region then
// open, not by a record left from a closed one.
TEST_F(FaultGuard, AnExceptionClosesTheRegionsItLeaves) {
    TruncatedMapping map;
    std::string journal;
    Region left{map.start(), map.end(), "left", &journal};
    JournalEntry item{&journal, "item "};
    for (int round = 0; round <= kCIGuardMaxNesting; ++round) {
        journal.clear();
        EXPECT_THROW(
            (void)ci_guarded_call(kRegionCallbacks, &left, kFaultError,
                                  [&]() -> int {
                                      const CICleanUpScope scope(journal_item, &item);
                                      throw std::runtime_error("out of the region");
                                  }),
            std::runtime_error);
        EXPECT_EQ(journal, "enter:left item exit:left ");
    }
    Region open{map.start(), map.end(), "open", &journal};
    journal.clear();
    EXPECT_EQ(ci_guarded_call(kRegionCallbacks, &open, kFaultError,
                              [&] { return touch(map.beyond_end()); }),
              kFaultError);
    EXPECT_EQ(journal, "enter:open cleanup:open ");
    EXPECT_EQ(left.cleanups, 0);
}

TEST_F(FaultGuard, AssertionInsideAssertionRegionReturnsError) {
    int result = ci_guarded_call(sAssertExceptionCallbacks, nullptr, kFaultError, [] {
        int broken = 3;
        KI_ASSERT(broken == 4, "value %d", broken);
        return 0;
    });
    EXPECT_EQ(result, kFaultError);
}

// The check's formatted text is freed before the fault: the leak check of the sanitizer run
// finds nothing left by a caught check with a long message.
TEST_F(FaultGuard, ACaughtAssertionLeavesNothingAllocated) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ci_guarded_call(sAssertExceptionCallbacks, nullptr, kFaultError,
                                  [&] {
                                      KI_ASSERT(i < 0,
                                                "a message longer than any short string: %d, %s", i,
                                                "and more text after it");
                                      return 0;
                                  }),
                  kFaultError);
    }
}

TEST_F(FaultGuard, FaultsOnSeveralThreadsAreCaughtByTheirOwnRegions) {
    TruncatedMapping map;
    std::atomic<int> caught{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            std::string journal;
            Region region{map.start(), map.end(), "t", &journal};
            for (int i = 0; i < 50; ++i) {
                if (ci_guarded_call(kRegionCallbacks, &region, kFaultError,
                                    [&] { return touch(map.beyond_end()); }) == kFaultError)
                    caught++;
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(caught.load(), 200);
}

// Region sequence numbers rise on each thread and are never handed out twice, across many more
// regions than a thread reserves at once; nested regions, and (when asked) a caught fault inside
// the inner one, close in order (dropThreadId checks the numbers).
void expect_rising_unique_numbers(bool withFaults) {
    TruncatedMapping map;
    constexpr int kThreads = 4, kCalls = 5000;
    std::vector<std::vector<uint32_t>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::string journal;
            Region region{map.start(), map.end(), "r", &journal};
            std::vector<uint32_t> &mine = seen[t];
            for (int i = 0; i < kCalls; ++i) {
                const bool fault = withFaults && i % 97 == 0;
                const int r = ci_guarded_call(sAssertExceptionCallbacks, nullptr, -1, [&] {
                    const int32_t slot = CICleanUpThreadLoc();
                    mine.push_back(ci_guard_item(slot, 0)->seqNum);
                    return ci_guarded_call(kRegionCallbacks, &region, kFaultError, [&] {
                        mine.push_back(ci_guard_item(slot, 1)->seqNum);
                        return fault ? touch(map.beyond_end()) : touch(map.inside()) - 'k';
                    });
                });
                EXPECT_EQ(r, fault ? kFaultError : 0);
            }
        });
    }
    for (auto &t : threads) t.join();
    std::vector<uint32_t> all;
    for (const auto &mine : seen) {
        ASSERT_EQ(mine.size(), size_t{2 * kCalls});
        for (size_t i = 1; i < mine.size(); ++i) ASSERT_LT(mine[i - 1], mine[i]) << i;
        all.insert(all.end(), mine.begin(), mine.end());
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

TEST_F(FaultGuard, SequenceNumbersRiseOnEachThreadAndNeverRepeat) {
    expect_rising_unique_numbers(true);
}

// The same without faults, so that it also runs where the sanitizer owns the fault signals.
TEST(FaultGuardNumbers, RiseOnEachThreadAndNeverRepeatWithoutFaults) {
    expect_rising_unique_numbers(false);
}

// Bodies of the death tests, each ending the child process one way or another.
void fault_outside_claimed_range() {
    TruncatedMapping map;
    std::string journal;
    Region elsewhere{1, 2, "x", &journal};
    (void)ci_guarded_call(kRegionCallbacks, &elsewhere, kFaultError,
                          [&] { return touch(map.beyond_end()); });
    std::exit(0);
}

void assertion_without_region() {
    kitest::log_to_stderr();
    if (makeThreadId() != 0) std::exit(2);
    KI_ASSERT(false, "fatal");
}

void fault_on_unregistered_thread() {
    std::thread([] { (void)touch(unmapped(16)); }).join();
    std::exit(0);
}

void fault_under_stop_search_region(const std::string &crashDir) {
    int dirfd = open(crashDir.c_str(), O_RDONLY | O_DIRECTORY);
    std::string journal;
    Region outer{0, UINTPTR_MAX, "outer", &journal};  // would claim anything
    Region inner{0, 0, "inner", &journal};
    (void)ci_guarded_call(kRegionCallbacks, &outer, kFaultError, [&] {
        return ci_guarded_call(
            kRegionCallbacks, &inner, kFaultError, [&] { return touch(unmapped(0x40)); },
            kCIGuardStopSearch, dirfd, /*compacting=*/true);
    });
    std::exit(0);
}

TEST_F(FaultGuard, UnclaimedFaultsStillKillTheProcess) {
    EXPECT_EXIT(fault_outside_claimed_range(), ::testing::KilledBySignal(SIGBUS), "");
    EXPECT_EXIT(assertion_without_region(), ::testing::KilledBySignal(SIGSEGV), "failed assertion");
    EXPECT_EXIT(fault_on_unregistered_thread(), ::testing::KilledBySignal(SIGSEGV), "");
}

TEST_F(FaultGuard, StopSearchPassesTheFaultOnAndRecordsTheCrash) {
    // The death test's child runs this body again: it finds the directory in the environment.
    const char *inherited = getenv("KI_FAULTS_CRASH_DIR");
    std::optional<kitest::ScratchDir> made;
    std::string dir = inherited ? inherited : "";
    if (dir.empty()) {
        made.emplace();
        dir = made->path();
        setenv("KI_FAULTS_CRASH_DIR", dir.c_str(), 1);
    }
    EXPECT_EXIT(fault_under_stop_search_region(dir), ::testing::KilledBySignal(SIGSEGV), "");
    unsetenv("KI_FAULTS_CRASH_DIR");

    // One record: "46RC", length, pc, address 0x40, type 1, start time, "+", the path.
    const std::string file = dir + "/qvs64-crash-state";
    int fd = open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<char> record(8192);
    ssize_t n = read(fd, record.data(), record.size());
    close(fd);
    ASSERT_GT(n, 45);
    EXPECT_EQ(std::string(record.data(), 4), "46RC");
    uint64_t address, type;
    std::memcpy(&address, &record[20], 8);
    std::memcpy(&type, &record[28], 8);
    EXPECT_EQ(address, 0x40u);
    EXPECT_EQ(type, kCIExceptionBadAccess);
    EXPECT_EQ(record[44], '+');
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir.c_str(), real), nullptr);
    EXPECT_STREQ(&record[45], real);
}

TEST_F(FaultGuard, RegistrationFailsWhenEverySlotIsTaken) {
    ASSERT_EQ(makeThreadId(), 0);  // this thread holds one slot
    constexpr int kThreads = kCIGuardThreadSlots;
    std::vector<int> results(kThreads, -1);
    std::vector<int> guarded(kThreads, -1);
    std::atomic<int> arrived{0};
    std::atomic<bool> release{false};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    struct Arg {
        int index;
        std::vector<int> *results, *guarded;
        std::atomic<int> *arrived;
        std::atomic<bool> *release;
    };
    std::vector<Arg> args(kThreads);
    std::vector<pthread_t> ids(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        args[i] = Arg{i, &results, &guarded, &arrived, &release};
        int err = pthread_create(
            &ids[i], &attr,
            [](void *p) -> void * {
                auto *a = static_cast<Arg *>(p);
                (*a->results)[a->index] = makeThreadId();
                (*a->guarded)[a->index] = ci_guarded_call(sAssertExceptionCallbacks, nullptr,
                                                          kFaultError, [] { return 0; });
                a->arrived->fetch_add(1);
                while (!a->release->load()) usleep(1000);
                return nullptr;
            },
            &args[i]);
        ASSERT_EQ(err, 0) << i;
    }
    while (arrived.load() < kThreads) usleep(1000);
    int ok = 0, full = 0;
    for (int i = 0; i < kThreads; ++i) {
        if (results[i] == 0) {
            ++ok;
            EXPECT_EQ(guarded[i], 0);
        } else {
            EXPECT_EQ(results[i], EAGAIN);
            EXPECT_EQ(guarded[i], EAGAIN);
            ++full;
        }
    }
    EXPECT_GE(full, 1);
    EXPECT_LE(ok, kCIGuardThreadSlots - 1);
    release = true;
    for (auto id : ids) pthread_join(id, nullptr);
    pthread_attr_destroy(&attr);
    // Exited threads give their slots back.
    int later = -1;
    std::thread([&] { later = makeThreadId(); }).join();
    EXPECT_EQ(later, 0);
}

TEST_F(FaultGuard, ExceptionPortIsNullHere) {
    uint32_t port = 77;
    handler_t handler = reinterpret_cast<handler_t>(1);
    EXPECT_FALSE(KIGetExceptionPort(&port, &handler));
    EXPECT_EQ(port, 0u);
    EXPECT_EQ(handler, nullptr);
}

}  // namespace
