// Allocation failure on demand: while a FailAllocationsAfter lives, operator new on the thread
// that made it throws std::bad_alloc once, when `after` allocations have succeeded; the rest
// succeed, so that the failure can be reported. Other threads allocate as usual. Operator new of
// this test program goes to malloc.
#pragma once

namespace kitest {

class FailAllocationsAfter {
public:
    explicit FailAllocationsAfter(long after);
    ~FailAllocationsAfter();
    FailAllocationsAfter(const FailAllocationsAfter &) = delete;
    FailAllocationsAfter &operator=(const FailAllocationsAfter &) = delete;
    // Whether an allocation was refused.
    bool refused() const;
};

}  // namespace kitest
