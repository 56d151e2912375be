// Test helpers for storage maps and arenas: a scratch directory with file objects, a file-size
// limit that makes growth fail, and guarded calls that turn faults and failed checks into codes.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "common/files/fd_obj.h"
#include "host/faults/ContentIndexExceptionHandler.h"

namespace storage_test {

constexpr int kFaulted = 9001;   // a guarded call ended by a caught fault
constexpr int kAsserted = 9002;  // a guarded call ended by a failed check

class ScratchDir {
public:
    ScratchDir() {
        char tmpl[] = "/tmp/ki-storage-XXXXXX";
        if (char *made = mkdtemp(tmpl)) path_ = made;
        fd_ = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    ~ScratchDir() {
        if (fd_ >= 0) close(fd_);
        nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    int fd() const { return fd_; }
    std::string path(const std::string &name) const { return path_ + "/" + name; }
    // A new file object (one reference, owned by the caller).
    fd_ptr *file(const char *name, int flags = O_RDWR | O_CREAT) const {
        return fd_create(fd_, name, flags);
    }
    off_t size_of(const char *name) const {
        struct stat st;
        return stat(path(name).c_str(), &st) == 0 ? st.st_size : -1;
    }
    void truncate_behind_back(const char *name, off_t size) const {
        (void)!::truncate(path(name).c_str(), size);
    }

private:
    static int remove_entry(const char *p, const struct stat *, int, struct FTW *) {
        return ::remove(p);
    }
    std::string path_;
    int fd_ = -1;
};

// Files written by this process may not grow past bytes while it lives (SIGXFSZ ignored, so the
// growth fails with EFBIG).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = saved_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, previous_);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    struct rlimit saved_;
    sighandler_t previous_;
};

// Runs work() with failed checks caught: its result, or kAsserted.
template <class Work>
int catching_asserts(Work &&work) {
    return ci_guarded_call(sAssertExceptionCallbacks, nullptr, kAsserted, work);
}

}  // namespace storage_test
