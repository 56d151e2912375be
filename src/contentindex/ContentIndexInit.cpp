// The content indexes' process-wide set-up. The strings are read from any thread after the
// once-guard; a test that replaces them does so while no index is being made.
#include "contentindex/ContentIndexInit.h"

#include <sys/utsname.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The library's build version as index heads record it.
constexpr const char *kCIBuildVersion = "KestrumIndex-1";
constexpr size_t kVersionBuffer = 32;

std::once_flag sContentIndexInitOnce;

// A heap copy of at most 31 bytes; "" for a string that does not fit.
const char *copy_version(const std::string &s) {
    char buffer[kVersionBuffer] = {};
    if (s.size() < kVersionBuffer) memcpy(buffer, s.data(), s.size());
    return strdup(buffer);
}

std::string system_release() {
    struct utsname names;
    if (uname(&names) != 0) return "";
    return names.release;
}

// Strings replaced by a test stay allocated (a reader may still hold one) and reachable.
std::vector<const char *> &retired() {
    static std::vector<const char *> *r = new std::vector<const char *>();
    return *r;
}

void init_strings(const char *build, const char *system) {
    buildVersionCStr = copy_version(build ? build : kCIBuildVersion);
    sysVersionCStr = copy_version(system ? system : system_release());
}

}  // namespace

const char *buildVersionCStr = "";
const char *sysVersionCStr = "";

void _ContentIndexInit() {
    std::call_once(sContentIndexInitOnce, [] { init_strings(nullptr, nullptr); });
}

namespace ki::testing {
void ci_set_version_sources(const char *build, const char *system) {
    _ContentIndexInit();
    retired().push_back(buildVersionCStr);
    retired().push_back(sysVersionCStr);
    init_strings(build, system);
}
}  // namespace ki::testing
