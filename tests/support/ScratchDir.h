// A scratch directory for one test: a fresh directory under $TMPDIR (or /tmp) by its real path,
// with a descriptor open on it, removed with everything in it when it goes out of scope.
// Removal gives every directory below it back its owner's permissions first, so tests may leave
// read-only or unsearchable directories behind.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kitest {

using Bytes = std::vector<uint8_t>;

class ScratchDir {
public:
    // The directory is named <prefix>-XXXXXX; a failure to make it is a test failure.
    explicit ScratchDir(std::string_view prefix = "ki");
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::string &path() const { return path_; }
    // path()/name; name may name a file in a subdirectory.
    std::string path(std::string_view name) const;
    // O_RDONLY | O_DIRECTORY, open until the directory goes.
    int fd() const { return fd_; }

    // File helpers; names are relative to the directory. A failed write is a test failure.
    bool write(std::string_view name, std::span<const uint8_t> bytes, mode_t mode = 0600) const;
    bool write(std::string_view name, std::string_view text, mode_t mode = 0600) const;
    // The whole file, or empty when it cannot be read.
    Bytes read(std::string_view name) const;
    // n bytes from offset at, fewer at the end of the file.
    Bytes read(std::string_view name, off_t at, size_t n) const;
    std::string read_text(std::string_view name) const;
    // -1 when absent.
    off_t size_of(std::string_view name) const;
    bool exists(std::string_view name) const;
    // Changes the file's size from outside the code under test.
    bool truncate(std::string_view name, off_t size) const;
    // Copies every entry into to (recursively, replacing what is there): a snapshot of the
    // files a crashed writer left, to open more than once.
    void copy_to(const ScratchDir &to) const;

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace kitest
