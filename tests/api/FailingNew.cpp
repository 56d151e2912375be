// Replaces the global operator new and delete of the test program with malloc and free, counting
// down a per-thread allowance to the one refusal (see FailingNew.h).
#include "api/FailingNew.h"

#include <cstdlib>
#include <new>

namespace {

thread_local long tAllowance = -1;  // -1: no limit
thread_local bool tRefused = false;

void *allocate(std::size_t size) {
    if (tAllowance == 0) {
        tAllowance = -1;
        tRefused = true;
        throw std::bad_alloc();
    }
    if (tAllowance > 0) --tAllowance;
    if (void *p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace

namespace kitest {
FailAllocationsAfter::FailAllocationsAfter(long after) {
    tAllowance = after;
    tRefused = false;
}
FailAllocationsAfter::~FailAllocationsAfter() { tAllowance = -1; }
bool FailAllocationsAfter::refused() const { return tRefused; }
}  // namespace kitest

void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept {
    return operator new(size, tag);
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
