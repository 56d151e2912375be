// The tree walk. Folders are read through getdents (readdir over an openat descriptor opened
// with O_NOFOLLOW | O_DIRECTORY): a folder replaced by a link between the listing and the open
// fails the open instead of leading the walk elsewhere.
#include "Walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Output.h"

namespace kestrum {

namespace {

// Recursive walk that opens the root, notes its device, then lists one directory at a time and
// hands accepted entries to visit before descending into them. A single Walker lasts for the whole
// walk, so the skip count and the stop flag are shared by every recursion level. rootDev has to be
// set before folder runs, because each subfolder's device is compared with it.
struct Walker {
    const WalkOptions &options;
    const std::function<bool(const WalkEntry &)> &visit;
    dev_t rootDev = 0;
    uint64_t skipped = 0;
    bool stopped = false;

    void warn(const std::string &path, const char *what) {
        ++skipped;
        std::fprintf(stderr, "kestrum: skipped %s: %s\n", table_cell(path).c_str(), what);
    }

    // fd is owned by the call.
    void folder(int fd, const std::string &path, size_t depth) {
        DIR *d = fdopendir(fd);
        // A failed fdopendir leaves the descriptor with the caller, hence the close here; on
        // success closedir releases it. The warning comes first so that close cannot change errno.
        if (!d) {
            warn(path, std::strerror(errno));
            close(fd);
            return;
        }
        std::vector<std::string> names;
        errno = 0;
        while (dirent *e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            names.emplace_back(e->d_name);
        }
        std::sort(names.begin(), names.end());
        // Owned by d and open until closedir, so each level being walked holds one descriptor.
        const int dfd = dirfd(d);
        for (const std::string &name : names) {
            if (stopped) break;
            WalkEntry e;
            e.name = name;
            e.path = path == "/" ? "/" + name : path + "/" + name;
            e.folderFd = dfd;
            e.depth = depth;
            // ENOENT means the entry vanished after the listing; it is passed over without being
            // counted.
            if (fstatat(dfd, name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) warn(e.path, std::strerror(errno));
                continue;
            }
            if (S_ISDIR(e.st.st_mode)) {
                if (e.st.st_dev != rootDev) continue;  // another file system mounted here
                // Matched by inode and device rather than by path, so the spelling of the excluded
                // folder does not matter.
                if (options.excludedIno && e.st.st_ino == options.excludedIno &&
                    e.st.st_dev == options.excludedDev)
                    continue;
                e.folder = true;
            } else if (!S_ISREG(e.st.st_mode)) {
                continue;  // links, devices, sockets, pipes
            }
            // Counted in bytes: with the default, 1023 passes and 1024 is skipped. A folder
            // skipped here is not entered, so its contents add nothing to the count.
            if (e.path.size() > options.maxPath) {
                warn(e.path, "path too long");
                continue;
            }
            if (!visit(e)) {
                // Enclosing calls test the flag before their next name, so every level still
                // reaches its closedir.
                stopped = true;
                break;
            }
            if (e.folder) {
                const int child =
                    openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (child < 0) {
                    warn(e.path, std::strerror(errno));
                    continue;
                }
                folder(child, e.path, depth + 1);
            }
        }
        closedir(d);
    }
};

}  // namespace

uint64_t walk_tree(const std::string &root, const WalkOptions &options,
                   const std::function<bool(const WalkEntry &)> &visit) {
    Walker w{options, visit};
    // Without O_NOFOLLOW, unlike the subfolders: the root itself may be given as a link.
    const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        w.warn(root, std::strerror(errno));
        if (fd >= 0) close(fd);
        return w.skipped;
    }
    w.rootDev = st.st_dev;
    w.folder(fd, root, 1);
    return w.skipped;
}

}  // namespace kestrum
