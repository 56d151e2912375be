// Reading and writing "kestrum.items". Paths are stored with backslash, tab and newline escaped
// (\\, \t, \n), so any byte string a file system allows fits one line.
#include "Manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

namespace kestrum {

namespace {

constexpr const char *kName = "kestrum.items";
constexpr const char *kTemporary = "kestrum.items.tmp";
constexpr const char *kMagic = "kestrum-items 1";

// After this a raw tab or newline in the record is always a separator, which lets load split lines
// before it unescapes.
std::string escape(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Strict inverse of escape: a lone backslash at the end or an unknown pair such as \x fails, and
// *out then holds only the part decoded so far.
bool unescape(const std::string &s, std::string *out) {
    out->clear();
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            *out += s[i];
            continue;
        }
        if (++i == s.size()) return false;
        if (s[i] == '\\')
            *out += '\\';
        else if (s[i] == 't')
            *out += '\t';
        else if (s[i] == 'n')
            *out += '\n';
        else
            return false;
    }
    return true;
}

// Empty fields are kept, so n tabs always give n + 1 fields and an empty line gives one empty
// field; callers rely on the count to spot a malformed line.
std::vector<std::string> split_tabs(const std::string &line) {
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        f.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
        if (tab == std::string::npos) return f;
        start = tab + 1;
    }
}

// Digits only, no sign or blanks; *v is untouched on failure.
bool parse_u64(const std::string &s, uint64_t *v) {
    if (s.empty() || s.size() > 20) return false;
    uint64_t r = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        const uint64_t d = uint64_t(c - '0');
        // Tested before multiplying, so r cannot wrap. At r = 1844674407370955161 a final 5 gives
        // exactly UINT64_MAX and passes, while a 6 lowers the limit to ...160 and is refused.
        if (r > (UINT64_MAX - d) / 10) return false;
        r = r * 10 + d;
    }
    *v = r;
    return true;
}

bool parse_i64(const std::string &s, int64_t *v) {
    uint64_t u = 0;
    const bool negative = !s.empty() && s[0] == '-';
    // The magnitude must fit INT64_MAX, so the negation below cannot overflow; INT64_MIN itself is
    // refused, as is a lone "-".
    if (!parse_u64(negative ? s.substr(1) : s, &u) || u > uint64_t(INT64_MAX)) return false;
    *v = negative ? -int64_t(u) : int64_t(u);
    return true;
}

bool read_all(int fd, std::string *out) {
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out->append(buf, size_t(n));
    }
}

}  // namespace

// The colon keeps pairs apart: 1 and 23 give "1:23", 12 and 3 give "12:3".
std::string Manifest::identity(uint64_t dev, uint64_t ino) {
    return std::to_string(dev) + ":" + std::to_string(ino);
}

std::unordered_map<std::string, std::string> Manifest::identities() const {
    std::unordered_map<std::string, std::string> m;
    // Hard links share one identity, so of several such paths only the last one visited stays in
    // the map.
    for (const auto &[path, item] : byPath) m[identity(item.dev, item.ino)] = path;
    return m;
}

// A record that does not exist yet counts as success with no items and an empty root.
bool Manifest::load(int indexFd, std::string *error) {
    byPath.clear();
    root.clear();
    const int fd = openat(indexFd, kName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        *error = std::string(kName) + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    const bool ok = read_all(fd, &text);
    close(fd);
    if (!ok) {
        *error = std::string(kName) + ": " + std::strerror(errno);
        return false;
    }
    std::istringstream in(text);
    std::string line;
    size_t number = 0;
    // Drops what was read so far, so a damaged record never leaves a partial item list behind. It
    // captures number by reference and so reports the line reached at the time of the call.
    const auto bad = [&] {
        *error = std::string(kName) + ": damaged at line " + std::to_string(number);
        byPath.clear();
        root.clear();
        return false;
    };
    if (!std::getline(in, line) || line != kMagic) return ++number, bad();
    ++number;
    if (!std::getline(in, line)) return ++number, bad();
    ++number;
    std::vector<std::string> f = split_tabs(line);
    if (f.size() != 2 || f[0] != "root" || !unescape(f[1], &root) || root.empty()) return bad();
    // Zeroed up front, so a record without a documents line does not keep counts from before.
    for (uint64_t &d : documents) d = 0;
    bool first = true;
    while (std::getline(in, line)) {
        ++number;
        f = split_tabs(line);
        // Accepted only directly after the root line: the tag and nine counts, ten fields.
        // Anywhere later it is parsed as an item and fails.
        if (first && !f.empty() && f[0] == "documents") {  // absent in records of older hosts
            first = false;
            if (f.size() != 10) return bad();
            for (int i = 0; i < 9; ++i)
                if (!parse_u64(f[size_t(i) + 1], &documents[i])) return bad();
            continue;
        }
        first = false;
        ManifestItem item;
        uint64_t folder = 0;
        std::string path;
        // The field count is tested first, and short-circuiting keeps the indexing below within
        // bounds. The order must match what save writes: oid, dev, ino, size, mtime, ctime, folder
        // flag, path.
        if (f.size() != 8 || !parse_u64(f[0], &item.oid) || !parse_u64(f[1], &item.dev) ||
            !parse_u64(f[2], &item.ino) || !parse_i64(f[3], &item.size) ||
            !parse_i64(f[4], &item.mtimeNs) || !parse_i64(f[5], &item.ctimeNs) ||
            !parse_u64(f[6], &folder) || folder > 1 || !unescape(f[7], &path) || path.empty() ||
            item.oid < 3)
            return bad();
        item.folder = folder == 1;
        byPath[path] = item;
    }
    // getline also returns a last line that lacks its newline. A record cut inside its final path,
    // "/a/lon" for "/a/long", would parse as a valid item, and only this test catches it.
    if (!text.empty() && text.back() != '\n') return bad();
    return true;
}

// The whole record is built in memory, written to a temporary name in the same directory and
// renamed over the old one, so a failed write leaves the previous record in place.
bool Manifest::save(int indexFd, std::string *error) const {
    std::string text = std::string(kMagic) + "\nroot\t" + escape(root) + "\ndocuments";
    for (uint64_t d : documents) text += "\t" + std::to_string(d);
    text += "\n";
    // Six numbers of at most 20 characters, seven tabs, the flag and the terminator come to 129
    // bytes. The path has no such bound and is appended separately.
    char buf[160];
    for (const auto &[path, i] : byPath) {
        std::snprintf(buf, sizeof buf,
                      "%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%" PRId64 "\t%" PRId64 "\t%" PRId64
                      "\t%d\t",
                      i.oid, i.dev, i.ino, i.size, i.mtimeNs, i.ctimeNs, i.folder ? 1 : 0);
        text += buf;
        text += escape(path);
        text += '\n';
    }
    const int fd =
        openat(indexFd, kTemporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = std::string(kTemporary) + ": " + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an incomplete file.
    const bool written = done == text.size() && fsync(fd) == 0;
    // close may overwrite errno, so the write or fsync error is kept for the message; when those
    // succeeded, the message uses the rename's own errno.
    const int saved = errno;
    close(fd);
    if (!written || renameat(indexFd, kTemporary, indexFd, kName) != 0) {
        *error = std::string(kName) + ": " + std::strerror(written ? errno : saved);
        unlinkat(indexFd, kTemporary, 0);
        return false;
    }
    // Syncing the directory makes the rename itself durable.
    fsync(indexFd);
    return true;
}

}  // namespace kestrum
