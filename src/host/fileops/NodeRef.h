// Node references: what names one item on disk for the type and display lookups, here the
// device and inode of the item (final link not followed) and the path it was made from.
#pragma once

#include <cstdint>
#include <string>

struct HNRef {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool isDirectory = false;
    std::string path;
};

// Fills ref for path: 0, or an errno value (ref unchanged).
[[nodiscard]] int HNPathMakeRef(const char *path, HNRef *ref);

// What a type lookup asks of an item: its file-name extension ("" for none),
// whether it is a directory, and its type code (0: none kept here). 0, or an errno value.
struct HNItemInfo {
    std::string extension;
    bool isDirectory = false;
    uint32_t typeCode = 0;
};
[[nodiscard]] int HNCopyItemInfo(const HNRef &ref, HNItemInfo *info);
