// The cancel flag: one word that a canceling thread sets and running work polls without a lock.
// A null flag is never set. The word is 0 or a value its user defines (most use 1); canceled work
// returns kKICanceledError.
#pragma once

#include <kestrum/KITypes.h>

#include <atomic>
#include <cstdint>

class KICancelFlag {
public:
    constexpr KICancelFlag() noexcept = default;
    constexpr explicit KICancelFlag(int32_t value) noexcept : word_(value) {}
    KICancelFlag(const KICancelFlag &) = delete;
    KICancelFlag &operator=(const KICancelFlag &) = delete;

    void set(int32_t value = 1) noexcept { word_.store(value, std::memory_order_release); }
    void clear() noexcept { word_.store(0, std::memory_order_release); }
    int32_t value() const noexcept { return word_.load(std::memory_order_acquire); }
    bool is_set() const noexcept { return value() != 0; }

private:
    std::atomic<int32_t> word_{0};
};

// The word of a flag that may be null (0 for null).
inline int32_t ki_cancel_value(const KICancelFlag *flag) noexcept {
    return flag ? flag->value() : 0;
}
inline bool ki_canceled(const KICancelFlag *flag) noexcept { return ki_cancel_value(flag) != 0; }
