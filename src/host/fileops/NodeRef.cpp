// Node references over lstat-like statx calls; the item is named again by its path, so a
// reference to an item replaced since gives the new item's facts.
#include "host/fileops/NodeRef.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

int HNPathMakeRef(const char *path, HNRef *ref) {
    if (!path || !*path || !ref) return EINVAL;
    struct statx st {};
    if (statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO, &st) != 0) return errno;
    ref->device = (uint64_t{st.stx_dev_major} << 32) | st.stx_dev_minor;
    ref->inode = st.stx_ino;
    ref->isDirectory = S_ISDIR(st.stx_mode);
    ref->path = path;
    return 0;
}

int HNCopyItemInfo(const HNRef &ref, HNItemInfo *info) {
    if (!info || ref.path.empty()) return EINVAL;
    HNItemInfo out;
    out.isDirectory = ref.isDirectory;
    const size_t slash = ref.path.find_last_of('/');
    const std::string name = slash == std::string::npos ? ref.path : ref.path.substr(slash + 1);
    const size_t dot = name.find_last_of('.');
    // A leading dot names a hidden item, not an extension; a trailing one gives none.
    if (dot != std::string::npos && dot != 0 && dot + 1 < name.size())
        out.extension = name.substr(dot + 1);
    *info = std::move(out);
    return 0;
}
