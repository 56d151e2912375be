// The process-wide power-state words. The object store reads gKISystemOnBattery for its page
// limits; its own weak definition serves programs built without the index core.
#include "core/index/KIPower.h"

#include <cerrno>

#include "base/KILog.h"

std::atomic<uint8_t> gKISystemOnBattery{0};
std::atomic<uint8_t> gKISystemInDarkWake{0};

int ki_set_power_state(uint32_t state) {
    if (state & ~uint32_t(kKIPowerKnownBits)) {
        kiLogError(LOG_GENERAL, "unknown power state %#x", state);
        _ki_set_error_str("unknown power state");
        return EINVAL;
    }
    gKISystemOnBattery.store(state & kKIPowerOnBattery ? 1 : 0, std::memory_order_relaxed);
    gKISystemInDarkWake.store(state & kKIPowerInDarkWake ? 1 : 0, std::memory_order_relaxed);
    return 0;
}
