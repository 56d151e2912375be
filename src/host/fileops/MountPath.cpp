// Reads /proc/self/mountinfo: "id parent major:minor root mount-point options ...". The mount
// point's octal escapes (\040 for a space) are decoded. The last entry for a device wins: later
// mounts hide earlier ones.
#include "host/fileops/MountPath.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string unescape(const char *s) {
    std::string out;
    for (; *s; ++s) {
        if (s[0] == '\\' && s[1] >= '0' && s[1] <= '3' && s[2] >= '0' && s[2] <= '7' &&
            s[3] >= '0' && s[3] <= '7') {
            out.push_back(char((s[1] - '0') * 64 + (s[2] - '0') * 8 + (s[3] - '0')));
            s += 3;
        } else {
            out.push_back(*s);
        }
    }
    return out;
}

}  // namespace

bool ki_mount_path_for_fd(int fd, char *buf, size_t size) {
    struct stat st;
    if (!buf || size == 0 || fstat(fd, &st) != 0) return false;
    FILE *f = std::fopen("/proc/self/mountinfo", "re");
    if (!f) return false;
    std::string found;
    char line[4096];
    while (std::fgets(line, sizeof line, f)) {
        unsigned major = 0, minor = 0;
        char root[2048], point[2048];
        if (std::sscanf(line, "%*s %*s %u:%u %2047s %2047s", &major, &minor, root, point) != 4)
            continue;
        if (makedev(major, minor) == st.st_dev) found = unescape(point);
    }
    std::fclose(f);
    if (found.empty() || found.size() + 1 > size) return false;
    std::memcpy(buf, found.c_str(), found.size() + 1);
    return true;
}
