// Test log sinks: nested scopes give back the sink before them, and a capture restores the level
// it raised.
#include "TestLog.h"

#include <gtest/gtest.h>

#include "base/KILog.h"

namespace {

// Logs through nested scopes and checks which lines reach which capture, then checks that a raised
// level ends with its scope. The outer capture must hold just "first" and "second", since each
// inner scope diverts the lines logged within it.
TEST(TestLog, NestedScopesRestoreTheSinkBeforeThem) {
    kitest::LogCapture outer;
    kiLogError(LOG_STORE, "first");
    {
        kitest::QuietLog quiet;
        kiLogError(LOG_STORE, "dropped");
        {
            kitest::LogCapture inner;
            kiLogError(LOG_STORE, "inner");
            EXPECT_EQ(inner.count("inner"), 1u);
        }
        kiLogError(LOG_STORE, "dropped too");
    }
    kiLogError(LOG_STORE, "second");
    EXPECT_EQ(outer.lines().size(), 2u) << outer.text();
    EXPECT_TRUE(outer.contains("first"));
    EXPECT_NE(outer.last().find("second"), std::string::npos);
    EXPECT_FALSE(outer.contains("dropped"));
    EXPECT_FALSE(outer.contains("inner"));
}

TEST(TestLog, CaptureRaisesOneCategoryForItsScope) {
    const int32_t before = gKILogLevels[LOG_CI].load();
    {
        kitest::LogCapture log(LOG_CI, kKILogDebug);
        kiLogDebug(LOG_CI, "debug line");
        kiLogDebug(LOG_STORE, "not raised");
        // Only LOG_CI was raised, so the LOG_STORE debug line never reaches the sink, although the
        // capture takes lines of every category.
        EXPECT_EQ(log.lines().size(), 1u) << log.text();
        EXPECT_TRUE(log.contains("debug line"));
    }
    EXPECT_EQ(gKILogLevels[LOG_CI].load(), before);
}

}  // namespace
