// The power state: both words follow their bits, and an unknown bit changes nothing.
#include "core/index/KIPower.h"

#include <gtest/gtest.h>
#include <kestrum/KIMaintenance.h>

#include <cerrno>

#include "support/TestLog.h"

namespace {

TEST(Power, StateBitsSetBothWords) {
    const struct {
        uint32_t state;
        int result;
        bool battery, darkWake;
    } cases[] = {
        {3, 0, true, true},  {0, 0, false, false},     {1, 0, true, false},
        {2, 0, false, true}, {4, EINVAL, false, true}, {0x80000001u, EINVAL, false, true},
    };
    kitest::QuietLog quiet;
    for (const auto &c : cases) {  // an unknown bit keeps what the row before set
        EXPECT_EQ(KISetPowerState(c.state), c.result) << c.state;
        EXPECT_EQ(ki_on_battery(), c.battery) << c.state;
        EXPECT_EQ(ki_in_dark_wake(), c.darkWake) << c.state;
    }
    EXPECT_EQ(KISetPowerState(0), 0);
}

}  // namespace
