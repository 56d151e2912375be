// A scratch directory for a benchmark program: made under /tmp with the given stem, removed with
// everything in it when the program ends.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace kibench {

struct Scratch {
    explicit Scratch(const char *stem) {
        std::string tmpl = std::string("/tmp/ki-bench-") + stem + "-XXXXXX";
        path = mkdtemp(tmpl.data());
        dirfd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
    }
    ~Scratch() {
        close(dirfd);
        nftw(
            path.c_str(), [](const char *p, const struct stat *, int, FTW *) { return remove(p); },
            16, FTW_DEPTH | FTW_PHYS);
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    std::string path;
    int dirfd = -1;
};

}  // namespace kibench
