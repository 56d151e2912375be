// A scratch directory for one test: its real path, an open descriptor, removed with its contents.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/ki-files-XXXXXX";
        char *made = mkdtemp(tmpl);
        char real[PATH_MAX];
        // Links in the path are resolved, so path() can be compared with real paths. If either
        // call fails, path_ stays empty.
        if (made && realpath(made, real)) path_ = real;
        fd_ = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    ~TempDir() {
        if (fd_ >= 0) close(fd_);
        // FTW_DEPTH visits contents before their directory, which remove() needs empty. FTW_PHYS
        // removes links themselves without walking into their targets.
        nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
    // A copy would close the descriptor twice.
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    int fd() const { return fd_; }
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    static int remove_entry(const char *p, const struct stat *, int, struct FTW *) {
        return ::remove(p);
    }
    std::string path_;
    int fd_ = -1;
};
