// A file-size limit for one scope: writes and growth past the limit fail with EFBIG instead of
// raising SIGXFSZ, so that tests can make a file refuse to grow. The limit and the signal's
// handling in force before come back at the end.
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace kitest {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &savedAction_);
        getrlimit(RLIMIT_FSIZE, &savedLimit_);
        rlimit small = savedLimit_;
        small.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &savedLimit_);
        sigaction(SIGXFSZ, &savedAction_, nullptr);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    struct sigaction savedAction_ {};
    rlimit savedLimit_{};
};

}  // namespace kitest
