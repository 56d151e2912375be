// The host's record of what it indexed, "kestrum.items" in the index directory: the tree's root
// and, per item, its object id, identity (device, inode), change stamp and path. The next run
// compares the tree with it to find deleted, renamed and unchanged items. Written whole to a
// temporary file, flushed and renamed over the old one after the run's last commit, so a crash
// leaves the previous record (format: doc/formats/kestrum-items.md).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

namespace kestrum {

struct ManifestItem {
    uint64_t oid = 0;
    uint64_t dev = 0, ino = 0;
    int64_t size = 0;
    int64_t mtimeNs = 0, ctimeNs = 0;
    bool folder = false;
    bool seen = false;  // found by this run's walk (not stored)
};

struct Manifest {
    std::string root;
    // The documents the index committed for this tree (the nine counts of the open's order).
    uint64_t documents[9] = {};
    std::map<std::string, ManifestItem> byPath;

    // false with the reason when the file exists but cannot be read or is damaged; a missing
    // file is an empty record.
    bool load(int indexFd, std::string *error);
    bool save(int indexFd, std::string *error) const;
    // Path of each (dev, ino), for rename detection.
    std::unordered_map<std::string, std::string> identities() const;
    static std::string identity(uint64_t dev, uint64_t ino);
};

}  // namespace kestrum
