// The walk of a tree: depth first, each folder's entries in byte order of their names, a folder
// reported before what it holds. Every entry is reached relative to its folder's descriptor
// without following links (O_NOFOLLOW), so a link loop or a link out of the tree is never
// entered; only folders and regular files are reported, the walk stays on the root's file
// system and leaves out the folder given as excluded (the index directory inside the tree).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

namespace kestrum {

struct WalkEntry {
    std::string path;   // absolute
    std::string name;   // last component
    int folderFd = -1;  // the descriptor of the folder holding it, valid during the call
    struct stat st {};  // lstat of the entry
    bool folder = false;
    size_t depth = 0;  // 1 for the root's entries
};

struct WalkOptions {
    dev_t excludedDev = 0;
    ino_t excludedIno = 0;  // 0: nothing excluded
    size_t maxPath = 1023;  // longer paths are skipped with a warning
};

// Calls visit for each entry; visit answers false to stop the walk. Returns the number of
// entries skipped because they could not be read (each is reported on stderr once).
uint64_t walk_tree(const std::string &root, const WalkOptions &options,
                   const std::function<bool(const WalkEntry &)> &visit);

}  // namespace kestrum
