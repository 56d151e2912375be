// The text of a file for the content index: plain bytes, or a gzip stream inflated through zlib,
// both read through a descriptor the walk opened without following links, and both stopped at a
// settable cap so that a small compressed file cannot make the host hold gigabytes.
#pragma once

#include <cstddef>
#include <string>

namespace kestrum {

struct TextRead {
    std::string bytes;       // at most the cap
    bool truncated = false;  // the file held more than the cap
    bool failed = false;     // read error or a damaged gzip stream (bytes then empty)
};

// fd stays the caller's; the file offset is not assumed.
TextRead read_plain(int fd, size_t cap);
TextRead read_gzip(int fd, size_t cap);

}  // namespace kestrum
