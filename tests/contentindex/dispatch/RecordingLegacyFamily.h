// A legacy family that records each call (its name and its arguments as words) and answers what
// the test asked of it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace legacyrec {

struct Call {
    std::string name;
    std::vector<uint64_t> args;
};

std::vector<Call> &calls();
// The word a routine answers (0 unless set).
std::map<std::string, uint64_t> &answers();
void reset();

}  // namespace legacyrec
