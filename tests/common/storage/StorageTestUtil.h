// Test helpers for storage maps and arenas: file objects in a scratch directory, a file-size
// limit that makes growth fail, and guarded calls that turn faults and failed checks into codes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>

#include "ScratchDir.h"
#include "common/files/fd_obj.h"
#include "host/faults/ContentIndexExceptionHandler.h"

namespace storage_test {

constexpr int kFaulted = 9001;   // a guarded call ended by a caught fault
constexpr int kAsserted = 9002;  // a guarded call ended by a failed check

using kitest::ScratchDir;

// A new file object in dir (one reference, owned by the caller).
inline fd_ptr *file_in(const ScratchDir &dir, const char *name, int flags = O_RDWR | O_CREAT) {
    return fd_create(dir.fd(), name, flags);
}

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
