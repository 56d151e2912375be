// The legacy family's placeholders refuse, each saying so once.
#include <gtest/gtest.h>

#include "contentindex/legacy/KTContentIndex.h"
#include "support/TestLog.h"

namespace {

TEST(KTContentIndexPlaceholders, RefuseAndLogOnce) {
    // The capture has to be in place before the first call, since the message counts at the end
    // cover what is logged while it lives.
    kitest::LogCapture log;
    EXPECT_EQ(_KTCIOpenBulk(nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(_KTCISyncIndexBulk(nullptr, nullptr, nullptr, false, false, nullptr, nullptr, nullptr,
                                 nullptr),
              22);
    EXPECT_EQ(_KTCISyncIndexBulk(nullptr, nullptr, nullptr, true, true, nullptr, nullptr, nullptr,
                                 nullptr),
              22);
    EXPECT_EQ(_KTCICreateNew(3, nullptr, 0, 1, 0, false, 63), nullptr);
    EXPECT_EQ(_KTCICloseContextCreate(nullptr, nullptr, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(_KTCIPayloadCount(nullptr), 0u);
    EXPECT_FALSE(_KTCIListsClean(nullptr, nullptr));
    _KTCIDelete(nullptr, 1, 2);
    // Two sync calls were made above, with both flags false and then both true, yet a single
    // message is expected: the refusal is logged once for the function, not once per call or per
    // set of arguments.
    EXPECT_EQ(log.count("_KTCISyncIndexBulk: legacy content indexes are not supported"), 1u);
    EXPECT_EQ(log.count("_KTCIOpenBulk: legacy content indexes are not supported"), 1u);
    EXPECT_EQ(log.count("_KTCIDelete: legacy"), 1u);
}

}  // namespace
