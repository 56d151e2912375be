// The library's log lines format through the framework: %@ prints descriptions.
#include <gtest/gtest.h>

#include "TSTestUtil.h"
#include "TestLog.h"
#include "base/KILog.h"

namespace {

// Sends one error through kiLogError while a LogCapture is alive, then checks that the captured
// line holds both the array's description and the level and category text.
TEST(TSLogFormat, LogLinesDescribeObjects) {
    // Declared outside the block so that the text outlives the capture.
    std::string last;
    {
        kitest::LogCapture log;
        Owned<TSMutableArrayRef> a(TSArrayCreateMutable(nullptr, 0, &kTSTypeArrayCallBacks));
        TSArrayAppendValue(a, TSSTR("x"));
        kiLogError(LOG_CI, "value %@ count %d", a.ref, 1);
        last = log.last();
    }
    EXPECT_NE(last.find("value (\n    x\n) count 1"), std::string::npos) << last;
    EXPECT_NE(last.find("(Error) IndexCI in "), std::string::npos) << last;
}

}  // namespace
