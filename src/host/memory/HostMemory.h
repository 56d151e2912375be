// The memory this process may use and the memory-pressure level, as the kernel publishes them: the
// machine's memory and meminfo, the memory group (cgroup) the process runs in, and the pressure
// stall figures.
#pragma once

#include <cstdint>
#include <string>

namespace host {

struct MemoryFigures {
    uint64_t machine;   // physical memory (0: unknown)
    uint64_t limit;     // the lowest limit of the process's memory group and its parents (0: none)
    uint64_t usage;     // what the group uses, less its inactive file pages (with a limit)
    uint32_t stall;     // share of the last ten seconds with tasks waiting for memory (0..100)
    bool stallKnown;    // the kernel publishes stall figures
    uint32_t unavailable;  // share of the machine's memory not available (0..100)
};

// Reads the figures from the files under root ("" for this system's /proc and /sys).
MemoryFigures read_memory_figures(const std::string &root);

// The memory the process can have: the machine's, or its memory group's limit when lower. 0 when
// nothing says. Read once.
uint64_t physical_memory();

// The memory-pressure level, 0 (none) to 100: the stall share where the kernel publishes it (the
// group's own, else the system's), else the share of the group's limit in use, else the share of
// the machine's memory not available. Read at most every quarter second.
uint32_t memory_pressure_percent();
// The level the figures give.
uint32_t memory_pressure_of(const MemoryFigures &f);

}  // namespace host
