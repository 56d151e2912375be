// The text of a file for the content index: plain bytes, or a gzip stream inflated through zlib,
// both read through a descriptor the walk opened without following links, and both stopped at a
// settable cap so that a small compressed file cannot make the host hold gigabytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ContentTypes.h"

namespace kestrum {

struct TextRead {
    std::string bytes;       // at most the cap
    bool truncated = false;  // the file held more than the cap
    bool failed = false;     // read error or a damaged gzip stream (bytes then empty)
};

// fd stays the caller's; the file offset is not assumed.
TextRead read_plain(int fd, size_t cap);
TextRead read_gzip(int fd, size_t cap);

// A regular file's content type and the text the index gets from it: valid UTF-8, at most
// textCap bytes. fd < 0: the file could not be read, its name alone decides the type; size: the
// file's size when it was opened (nothing is read for 0).
struct ItemText {
    ContentType type;
    std::string text;
    bool truncated = false;  // the text was cut at a cap
};
ItemText item_text(int fd, int64_t size, std::string_view name, size_t textCap, size_t gzipCap);

}  // namespace kestrum
