// The caller's power state, process-wide: on battery, background work takes its smaller limits
// and defers part of itself to the host; dark wake is reported in message traces. Both words are
// read without a lock and may change at any time.
#pragma once

#include <atomic>
#include <cstdint>

extern std::atomic<uint8_t> gKISystemOnBattery;
extern std::atomic<uint8_t> gKISystemInDarkWake;

// Power-state bits of KISetPowerState.
enum : uint32_t {
    kKIPowerOnBattery = 0x1,
    kKIPowerInDarkWake = 0x2,
    kKIPowerKnownBits = kKIPowerOnBattery | kKIPowerInDarkWake,
};

// Sets both words from state: 0, or EINVAL (nothing changed) for a bit beyond the two known ones.
[[nodiscard]] int ki_set_power_state(uint32_t state);
inline bool ki_on_battery() { return gKISystemOnBattery.load(std::memory_order_relaxed) != 0; }
inline bool ki_in_dark_wake() { return gKISystemInDarkWake.load(std::memory_order_relaxed) != 0; }
