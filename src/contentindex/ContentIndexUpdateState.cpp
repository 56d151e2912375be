// Moving the head of an index that is not open to a requested shutdown state, for the index core's
// roll-back of a store to one consistent moment. The state word is rewritten in place without a
// flush: the caller syncs the directory's files together.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/KILog.h"
#include "contentindex/ContentIndexFront.h"
#include "contentindex/ContentIndexInternal.h"
#include "paths/FileTree.h"

int indexUpdateHeader(int dirFd, const char *prefix, int32_t version, uint32_t state) {
    const std::string name = index_fileName(prefix, "indexHead");
    const int fd = openat(dirFd, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno ? errno : -1;
    auto failed = [fd]() {
        const int err = errno ? errno : -1;
        close(fd);
        return err;
    };
    uint8_t page[kCIHeadSize];
    errno = 0;
    if (pread(fd, page, sizeof page, 0) != ssize_t(sizeof page)) return failed();
    int32_t stored;
    uint32_t storedState;
    memcpy(&stored, page, 4);
    memcpy(&storedState, page + 4, 4);
    if (stored != version && (stored < 94 || stored > 96)) {
        close(fd);
        return EINVAL;
    }
    if (storedState == state) {
        close(fd);
        return 0;
    }
    memcpy(page, &version, 4);
    memcpy(page + 4, &state, 4);
    errno = 0;
    if (pwrite(fd, page, sizeof page, 0) != ssize_t(sizeof page)) return failed();
    close(fd);
    return 0;
}

int _CIUpdateState(int dirFd, int32_t version, bool withDirStore, bool live, uint32_t number,
                   uint8_t requested, uint8_t *reached) {
    *reached = 0;
    if (requested == 0 || requested > 4) return 0;
    char prefix[32];
    snprintf(prefix, sizeof prefix, live ? "live.%u." : "%u.", number);
    int err = 0;
    auto write = [&](uint32_t state) {
        err = indexUpdateHeader(dirFd, prefix, version, state);
        return err == 0;
    };
    // Writes first, runs the copy, and ends clean: a crash in between leaves the first state.
    auto through = [&](uint32_t first, auto &&copy) {
        if (!write(first)) return false;
        if (!copy()) {
            err = -1;
            return false;
        }
        return write(kIndexShutDownStateShadowed);
    };
    bool ok = false;
    switch (requested) {
        case 1:
            ok = through(kIndexShutDownStateDirty, [&] {
                return recoverIndex(dirFd, prefix, withDirStore, nullptr, version);
            });
            break;
        case 2:
            ok = write(kIndexShutDownStateFastFlush);
            break;
        case 3:
            ok = through(kIndexShutDownStateSynced, [&] {
                return fullShadowIndex(dirFd, prefix, withDirStore, nullptr, version);
            });
            break;
        case 4:
            ok = write(kIndexShutDownStateShadowed);
            break;
    }
    if (!ok) {
        kiLogError(LOG_CI, "update state (%d) failed err:%d", int(requested), err);
        return err;
    }
    *reached = requested == 2 ? 2 : 4;
    return 0;
}
