// Scratch directories: made with mkdtemp, removed depth first through descriptors so that no
// symbolic link is followed and no path grows with the depth.
#include "ScratchDir.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace kitest {
namespace {

// Makes a uniquely named directory, keeps its real path and an open descriptor, and offers file
// helpers on it until the destructor removes the tree. Reads, sizes and existence checks go
// through the descriptor; writes, truncation and copies go through the path. Failing to create,
// write or copy is a test failure, while a failed read gives an empty result and a failed size
// query -1. If the directory could not be made, path_ stays empty and the destructor removes
// nothing.
std::string temp_root() {
    const char *t = std::getenv("TMPDIR");
    return t && *t ? t : "/tmp";
}

// Removes name in the directory parent and, for a directory, everything below it.
void remove_at(int parent, const char *name) {
    struct stat st;
    // The link itself is examined, not its target, so a symbolic link to a directory takes the
    // unlink branch below and its target is left alone.
    if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        (void)unlinkat(parent, name, 0);
        return;
    }
    // A directory left read-only or unsearchable keeps its entries otherwise.
    if ((st.st_mode & S_IRWXU) != S_IRWXU) (void)fchmodat(parent, name, st.st_mode | S_IRWXU, 0);
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        // The names are collected before anything is removed, so the directory does not change
        // under readdir, and the stream is closed before the recursion.
        std::vector<std::string> entries;
        // closedir also closes the descriptor it was built on; the duplicate keeps fd open for
        // removing the entries.
        if (DIR *d = fdopendir(dup(fd))) {
            while (const dirent *e = readdir(d)) {
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    entries.emplace_back(e->d_name);
            }
            closedir(d);
        }
        for (const std::string &e : entries) remove_at(fd, e.c_str());
        close(fd);
    }
    (void)unlinkat(parent, name, AT_REMOVEDIR);
}

}  // namespace

ScratchDir::ScratchDir(std::string_view prefix) {
    // mkdtemp replaces the six X in place, so it needs this writable string; afterwards tmpl holds
    // the name that was made.
    std::string tmpl = temp_root() + "/" + std::string(prefix) + "-XXXXXX";
    char real[PATH_MAX];
    if (mkdtemp(tmpl.data()) == nullptr || realpath(tmpl.c_str(), real) == nullptr) {
        ADD_FAILURE() << "no scratch directory " << tmpl << ": " << std::strerror(errno);
        return;
    }
    path_ = real;
    fd_ = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) ADD_FAILURE() << "cannot open " << path_ << ": " << std::strerror(errno);
}

ScratchDir::~ScratchDir() {
    if (fd_ >= 0) close(fd_);
    if (!path_.empty()) remove_at(AT_FDCWD, path_.c_str());
}

std::string ScratchDir::path(std::string_view name) const {
    return path_ + "/" + std::string(name);
}

bool ScratchDir::write(std::string_view name, std::span<const uint8_t> bytes, mode_t mode) const {
    const std::string p = path(name);
    const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    bool ok = fd >= 0;
    // write may take fewer bytes than asked, so the loop resumes at done. An interrupted call is
    // retried, and a return of 0 counts as failure so the loop cannot spin. Empty input skips the
    // loop and leaves an empty file.
    for (size_t done = 0; ok && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<size_t>(n);
    }
    if (!ok) ADD_FAILURE() << "writing " << p << ": " << std::strerror(errno);
    if (fd >= 0) close(fd);
    return ok;
}

bool ScratchDir::write(std::string_view name, std::string_view text, mode_t mode) const {
    return write(name, std::span(reinterpret_cast<const uint8_t *>(text.data()), text.size()),
                 mode);
}

Bytes ScratchDir::read(std::string_view name) const {
    Bytes out;
    const int fd = openat(fd_, std::string(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    uint8_t buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        // An error midway ends the loop, and the bytes read so far are returned.
        if (n < 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    close(fd);
    return out;
}

Bytes ScratchDir::read(std::string_view name, off_t at, size_t n) const {
    Bytes out(n);
    const int fd = openat(fd_, std::string(name).c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t got = fd < 0 ? -1 : pread(fd, out.data(), n, at);
    if (fd >= 0) close(fd);
    // The buffer starts at n bytes and is cut to what arrived: 10 bytes asked at offset 4 of a
    // 6-byte file give 2, and an error gives none.
    out.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return out;
}

std::string ScratchDir::read_text(std::string_view name) const {
    const Bytes b = read(name);
    return std::string(b.begin(), b.end());
}

off_t ScratchDir::size_of(std::string_view name) const {
    struct stat st;
    return fstatat(fd_, std::string(name).c_str(), &st, 0) == 0 ? st.st_size : -1;
}

bool ScratchDir::exists(std::string_view name) const {
    // Links are followed, so a link whose target is missing counts as absent.
    return faccessat(fd_, std::string(name).c_str(), F_OK, 0) == 0;
}

bool ScratchDir::truncate(std::string_view name, off_t size) const {
    return ::truncate(path(name).c_str(), size) == 0;
}

void ScratchDir::copy_to(const ScratchDir &to) const {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Links are copied as links rather than as what they point to. With ec given, a failed copy
    // becomes a test failure instead of an exception.
    fs::copy(path_, to.path_,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing |
                 fs::copy_options::copy_symlinks,
             ec);
    if (ec) ADD_FAILURE() << "copying " << path_ << " to " << to.path_ << ": " << ec.message();
}

}  // namespace kitest
