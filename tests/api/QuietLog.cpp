// The calls under test log their failures; this program keeps those lines off the terminal.
#include <gtest/gtest.h>

#include "base/KILog.h"

namespace {
struct QuietLog : ::testing::Environment {
    void SetUp() override {
        ki::log_set_sink([](int, const char *, void *) {}, nullptr);
    }
};
const auto *const kQuietLog = ::testing::AddGlobalTestEnvironment(new QuietLog);
}  // namespace
