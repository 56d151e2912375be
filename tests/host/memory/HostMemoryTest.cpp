// Memory figures read from a made-up /proc and /sys: memory groups of both versions, limits of the
// groups above, the pressure files, and files that are missing or damaged.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "ScratchDir.h"
#include "host/memory/HostMemory.h"

namespace {

// Runs the memory reader against small file trees instead of the real system. Each case maps
// relative paths to file texts; figures_of writes them under a fresh scratch directory and passes
// that directory as the root to read from. The resulting limit, usage and stall flag are compared
// first, then the pressure percentage that memory_pressure_of derives from them. A last test asks
// the running system, where only bounds and repeatability can be checked.
constexpr uint64_t MiB = 1ull << 20;

using Files = std::map<std::string, std::string>;

// In mountinfo the file system type follows the lone dash. The cpu mount comes before the memory
// one, so taking the first cgroup line would look in the wrong tree, and the last line must be
// skipped without losing the others.
const std::string kV1Mounts =
    "25 1 0:22 / /sys/fs/cgroup ro - tmpfs tmpfs ro\n"
    "30 25 0:27 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
    "31 25 0:28 / /sys/fs/cgroup/memory rw,nosuid - cgroup cgroup rw,memory\n"
    "damaged line without a separator\n";
const std::string kV2Mounts = "40 1 0:30 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw,nsdelegate\n";

host::MemoryFigures figures_of(const Files &files) {
    kitest::ScratchDir dir("host-memory");
    for (const auto &[name, text] : files) {
        std::filesystem::create_directories(std::filesystem::path(dir.path(name)).parent_path());
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the reader opens the file.
        std::ofstream(dir.path(name)) << text;
    }
    return host::read_memory_figures(dir.path());
}

TEST(HostMemory, FiguresFromTheGroupAndTheKernel) {
    // 4 GiB in total with 1 GiB available: without a group or a stall share the level is (4 - 1) /
    // 4 = 75. MemFree is tiny, so using it by mistake would give about 99.
    const std::string meminfo = "MemTotal: 4194304 kB\nMemFree: 1 kB\nMemAvailable: 1048576 kB\n";
    struct Case {
        const char *what;
        Files files;
        // A limit of 0 means none applies, and usage is then 0 too. Inactive file pages are taken
        // off the usage: in the first version 1 case 200 MiB less 72 MiB leaves 128, half of the
        // 256 MiB limit set by the parent group.
        uint64_t limit, usage;
        // Tells a published stall share of 0.00 from a missing one; the level is 0 in both the
        // full group with a published zero and the empty tree.
        bool stallKnown;
        // A known stall share comes first, with its fraction dropped (63.25 gives 63), then usage
        // against the limit, then the machine's share in use. With no usable figure the level is
        // 0.
        uint32_t level;
    } cases[] = {
        {"no group: the share not available", {{"proc/meminfo", meminfo}}, 0, 0, false, 75},
        {"no group: the stall share where published",
         {{"proc/meminfo", meminfo}, {"proc/pressure/memory", "some avg10=3.50 avg60=1\n"}},
         0, 0, true, 3},
        {"version 1: the lowest limit above the group, its usage less inactive files",
         {{"proc/meminfo", meminfo},
          {"proc/self/mountinfo", kV1Mounts},
          {"proc/self/cgroup", "5:cpu:/x\n4:memory:/jobs/a\n0::/\n"},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
          {"sys/fs/cgroup/memory/jobs/memory.limit_in_bytes", "268435456\n"},
          {"sys/fs/cgroup/memory/jobs/a/memory.limit_in_bytes", "536870912\n"},
          {"sys/fs/cgroup/memory/jobs/a/memory.usage_in_bytes", "209715200\n"},
          {"sys/fs/cgroup/memory/jobs/a/memory.stat",
           "cache 1\ntotal_inactive_file 75497472\n"}},
         256 * MiB, 128 * MiB, false, 50},
        {"version 1: the stall share where published, before the group's share",
         {{"proc/meminfo", meminfo},
          {"proc/self/mountinfo", kV1Mounts},
          {"proc/self/cgroup", "4:memory:/jobs\n"},
          {"sys/fs/cgroup/memory/jobs/memory.limit_in_bytes", "268435456\n"},
          {"sys/fs/cgroup/memory/jobs/memory.usage_in_bytes", "268435456\n"},
          {"proc/pressure/memory", "some avg10=0.00 avg60=0.00\n"}},
         256 * MiB, 256 * MiB, true, 0},
        {"version 1: a group not visible in the mount reads the mount's own files",
         {{"proc/meminfo", meminfo},
          {"proc/self/mountinfo", kV1Mounts},
          {"proc/self/cgroup", "4:memory:/elsewhere\n"},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", "1073741824\n"},
          {"sys/fs/cgroup/memory/memory.usage_in_bytes", "1073741824\n"}},
         1024 * MiB, 1024 * MiB, false, 100},
        {"version 2: memory.high below memory.max, the group's own stall share",
         {{"proc/meminfo", meminfo},
          {"proc/self/mountinfo", kV2Mounts},
          {"proc/self/cgroup", "0::/user.slice/app\n"},
          {"sys/fs/cgroup/user.slice/app/memory.max", "max\n"},
          {"sys/fs/cgroup/user.slice/app/memory.high", "1073741824\n"},
          {"sys/fs/cgroup/user.slice/app/memory.current", "104857600\n"},
          {"sys/fs/cgroup/user.slice/app/memory.stat", "anon 5\ninactive_file 52428800\n"},
          {"sys/fs/cgroup/user.slice/app/memory.pressure", "some avg10=63.25 avg60=2\n"},
          {"proc/pressure/memory", "some avg10=1.00\n"}},
         1024 * MiB, 50 * MiB, true, 63},
        {"version 2: a limit above the machine's memory is none",
         {{"proc/meminfo", meminfo},
          {"proc/self/mountinfo", kV2Mounts},
          {"proc/self/cgroup", "0::/big\n"},
          {"sys/fs/cgroup/big/memory.max", "17179869184\n"}},
         0, 0, false, 75},
        {"damaged files: no limit, no stall share",
         {{"proc/meminfo", "MemTotal: x\n"},
          {"proc/self/mountinfo", kV2Mounts},
          {"proc/self/cgroup", "garbage\n0::/g\n"},
          {"sys/fs/cgroup/g/memory.max", "unlimited\n"},
          {"sys/fs/cgroup/g/memory.pressure", "full avg10=90\n"},
          {"proc/pressure/memory", ""}},
         0, 0, false, 0},
        {"nothing at all", {}, 0, 0, false, 0},
    };
    for (const Case &c : cases) {
        // Each case gets its own tree, so a file left by one case cannot supply a figure that
        // another expects to be missing.
        const host::MemoryFigures f = figures_of(c.files);
        EXPECT_EQ(f.limit, c.limit) << c.what;
        EXPECT_EQ(f.usage, c.usage) << c.what;
        EXPECT_EQ(f.stallKnown, c.stallKnown) << c.what;
        EXPECT_EQ(host::memory_pressure_of(f), c.level) << c.what;
    }
}

TEST(HostMemory, ThisSystemAnswers) {
    const uint64_t memory = host::physical_memory();
    EXPECT_GT(memory, 0u);
    EXPECT_EQ(host::physical_memory(), memory) << "read once";
    // The real load changes from run to run, so only the upper bound of the percentage can be
    // asserted.
    EXPECT_LE(host::memory_pressure_percent(), 100u);
}

}  // namespace
