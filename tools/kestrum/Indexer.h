// `kestrum index`: walks a tree and brings the index up to date with it: new and changed items
// are sent with their attributes and text, renamed and moved ones keep their object ids, items
// gone from the tree are deleted. Syncs every N items and at the end, printing each commit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrum {

struct IndexOptions {
    uint64_t syncEvery = 1000;   // items between syncs (0: only at the end)
    size_t textCap = 4u << 20;   // bytes of text kept per file
    size_t gzipCap = 16u << 20;  // bytes inflated per gzip file
    int progress = -1;           // -1: when stderr is a terminal
    size_t batch = 256;          // items per bulk update
    // Bytes of queued updates (text and a little per item) not yet applied that the walk may
    // run ahead by; it waits beyond that.
    uint64_t queuedBytes = 32u << 20;
};

// The exit status: 0, 1 on failure (reason on stderr).
int run_index(const std::string &indexDir, const std::string &tree, const IndexOptions &options);

}  // namespace kestrum
