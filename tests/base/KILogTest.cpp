// Log levels, crash-string history, error texts and the assertion routine.
#include "base/KILog.h"

#include <gtest/gtest.h>
#include <kestrum/KestrumIndex.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "TestLog.h"

namespace {

// Checks level filtering, the crash string, error texts and the assertion macros. The fixture sets
// each category back to level 3 before and after a test, because levels are shared by the whole
// process, and captures the lines logged in between. The death tests do without the fixture and
// match what a child process prints as it ends.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (uint32_t c = 0; c < kKILogCategoryCount; ++c) KISetLogging(c, 3);
    }
    void TearDown() override {
        // The buffers are locals of the test bodies and are gone by now, so the crash string has
        // to let go of them before anything else is logged.
        KICrashStringInit(nullptr, 0);
        for (uint32_t c = 0; c < kKILogCategoryCount; ++c) KISetLogging(c, 3);
    }
    kitest::LogCapture captured;
};

std::string thread_prefix() {
    char buf[64];
    std::snprintf(buf, sizeof buf, "[%p]", reinterpret_cast<void *>(pthread_self()));
    return buf;
}

TEST_F(LogTest, DefaultLevelsWriteErrorsAndWarningsOnly) {
    kiLogError(LOG_STORE, "e");
    kiLogWarning(LOG_STORE, "w");
    kiLogInfo(LOG_STORE, "i");
    kiLogDebug(LOG_STORE, "d");
    ASSERT_EQ(captured.lines().size(), 2u);
    EXPECT_NE(captured.lines()[0].find("(Error) IndexStore in "), std::string::npos);
    EXPECT_NE(captured.lines()[1].find("(Warning) IndexStore in "), std::string::npos);
}

TEST_F(LogTest, LevelsArePerCategoryAndOutOfRangeCategoriesAreIgnored) {
    KISetLogging(11, 5);
    // The largest 32-bit value, which would become -1 if it were compared as a signed number and
    // so slip under an upper bound.
    KISetLogging(4294967295u, 5);
    kiLogDebug(LOG_CI, "hidden");
    EXPECT_TRUE(captured.lines().empty());

    KISetLogging(LOG_CI, 5);
    kiLogDebug(LOG_CI, "shown %d", 7);
    kiLogDebug(LOG_QUERY, "still hidden");
    ASSERT_EQ(captured.lines().size(), 1u);
    EXPECT_NE(captured.lines()[0].find("(Debug) IndexCI in "), std::string::npos);
    EXPECT_NE(captured.lines()[0].find("shown 7"), std::string::npos);
}

TEST_F(LogTest, MessageNamesTheCallingFunctionSignature) {
    kiLogError(LOG_GENERAL, "x");
    ASSERT_EQ(captured.lines().size(), 1u);
    // Only a full signature contains "virtual void", as TestBody is a virtual method. The bare
    // function name would not.
    EXPECT_NE(captured.lines()[0].find("virtual void"), std::string::npos) << captured.lines()[0];
    EXPECT_NE(captured.lines()[0].find("TestBody()"), std::string::npos);
}

TEST_F(LogTest, ErrnoIsUnchangedAcrossALogCall) {
    errno = 42;
    kiLogError(LOG_GENERAL, "with errno %d", errno);
    EXPECT_EQ(errno, 42);
    // A second value, so that this check cannot pass on the 42 left from the first.
    errno = 17;
    _kiLogWrite("plain %s", "text");
    EXPECT_EQ(errno, 17);
}

TEST_F(LogTest, CrashStringHoldsNewestFirstWithThreadIdentity) {
    char buf[256] = {};
    KICrashStringInit(buf, sizeof buf);
    KISetCrashStr("A");
    KISetCrashStr("B");
    const std::string p = thread_prefix();
    // New text goes in front with a newline between entries and none after the oldest.
    EXPECT_EQ(std::string(buf), p + "B\n" + p + "A");
}

TEST_F(LogTest, CrashStringUntouchedBeforeInitAndMessageTooLongKeepsHistory) {
    char buf[64];
    std::memset(buf, 'z', sizeof buf);
    kiLogError(LOG_GENERAL, "before init");
    EXPECT_EQ(buf[0], 'z');

    // The fill above left no terminator, so the buffer is made an empty string before it is handed
    // over.
    buf[0] = '\0';
    KICrashStringInit(buf, sizeof buf);
    KISetCrashStr("short");
    const std::string before = buf;
    // 200 characters cannot fit into 64 bytes, so the text is left out. The newline that would
    // have separated it still goes in, and the older entry stays whole.
    KISetCrashStr(std::string(200, 'x').c_str());
    EXPECT_EQ(std::string(buf), "\n" + before);
}

TEST_F(LogTest, LogMessagesReachTheCrashString) {
    char buf[512] = {};
    KICrashStringInit(buf, sizeof buf);
    kiLogError(LOG_PATH, "lost %s", "path");
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(std::string(buf).rfind(thread_prefix() + "(Error) IndexPath in ", 0), 0u) << buf;
}

TEST_F(LogTest, ErrorStringsArePerThread) {
    EXPECT_STREQ(_KIGetErrorString(), "");
    _ki_set_error_str("needs recovery");
    std::string other;
    // The new thread starts with an empty text, and what it sets must not show up here. The join
    // comes before the result is read.
    std::thread([&] {
        other = _KIGetErrorString();
        _ki_set_error_str("open canceled");
    }).join();
    EXPECT_EQ(other, "");
    EXPECT_STREQ(_KIGetErrorString(), "needs recovery");
    _ki_set_error_str(nullptr);
    EXPECT_STREQ(_KIGetErrorString(), "");
}

TEST(LogDeathTest, AssertionOutsideAGuardEndsTheProcessWithItsText) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The variable is set inside the statement, so only the child logs to stderr, which is where
    // the pattern is matched.
    EXPECT_DEATH(
        {
            setenv("KESTRUM_LOG", "stderr", 1);
            int value = 3;
            KI_ASSERT(value == 4, "value %d", value);
        },
        "KILogTest.cpp:[0-9]+: failed assertion 'value == 4' .* value 3");
}

// A module's check shows its module word and the text it quotes, not the expression, and the
// condition runs once whether it holds or not.
TEST(LogDeathTest, ModuleCheckShowsItsWordAndTextAndTestsOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int calls = 0;
    auto holds = [&calls](bool result) {
        ++calls;
        return result;
    };
    KI_CHECK("KIScheduler", holds(true), "scheduler->suspended");
    EXPECT_EQ(calls, 1);
    // In this style the child runs the test again from its start, so holds(true) has already
    // counted one and the failing check makes it 2. A macro that tested its condition twice would
    // show more.
    EXPECT_DEATH(
        {
            setenv("KESTRUM_LOG", "stderr", 1);
            KI_CHECK("KIScheduler", holds(false), "scheduler->suspended", "count %d", calls);
        },
        // The message sees the one test made here after the one above.
        "^KIScheduler:[0-9]+: failed assertion 'scheduler->suspended' .* count 2");
}

}  // namespace
