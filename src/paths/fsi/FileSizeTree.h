// File size tree: every directory and file of a volume with its sizes, collected by one search,
// hung under its directory and walked from the root, a bundle counted as one item with the total
// of its contents. Built and walked by one thread; it holds no lock.
#pragma once

#include <kestrum/KITypes.h>

#include <cstdint>
#include <functional>

struct FileSizeTree;
typedef FileSizeTree *FileSizeTreeRef;

constexpr int kFileSizeTreeMaxPath = 512;

// (id, parent, logical size, physical size, directory start, bundle total) -> 0 to go on.
using FileSizeTreeBlock =
    std::function<int(oid_t id, oid_t parent, uint64_t logicalSize, uint64_t physicalSize,
                      Boolean directoryStart, Boolean bundleTotal)>;
// The path filter's verdict on a directory path: true when it passes. The index core hands in
// KIPathFilterFilter bound to its filter.
using FileSizeTreePathFilter = std::function<bool(const char *path)>;

// NULL when the volume cannot be read or *cancel was set during the search.
FileSizeTreeRef FileSizeTreeCreate(int volumeFd, Boolean *cancel);
// -1 for a NULL tree or one without its root; else the first non-zero block answer, or 0.
int FileSizeTreeWalk(FileSizeTreeRef tree, const FileSizeTreePathFilter *filter,
                     const FileSizeTreeBlock &block);
// The ids from the directory up to and including the root into out: their count, 0 when an id on
// the way is no directory of the tree or the chain is longer than kFileSizeTreeMaxPath.
int FileSizeTreeBuildPath(FileSizeTreeRef tree, oid_t id, oid_t out[kFileSizeTreeMaxPath]);
void FileSizeTreeDestroy(FileSizeTreeRef tree);
