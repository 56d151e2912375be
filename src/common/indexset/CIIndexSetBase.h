// Object header of a CIIndexSet: the reference count until the set is a framework object.
#pragma once

#include <atomic>
#include <cstdint>

struct CIIndexSetBase {
    std::atomic<int32_t> references{1};
};
