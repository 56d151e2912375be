// Reading text with a cap. The gzip reader inflates from a duplicate descriptor so that
// gzclose leaves the caller's open.
#include "ItemText.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <utility>

#include "Output.h"

namespace kestrum {

// Each read asks for one byte more than the room left, so a file that just fills the cap is told
// from a longer one. With cap 10, a 12-byte file returns 11 bytes, of which 10 are kept and
// truncated is set; a 10-byte file fits, and the next one-byte read finds the end. pread leaves
// the caller's offset alone.
TextRead read_plain(int fd, size_t cap) {
    TextRead r;
    char buf[65536];
    off_t at = 0;
    for (;;) {
        const size_t want =
            r.bytes.size() < cap ? std::min(sizeof buf, cap - r.bytes.size() + 1) : size_t(1);
        const ssize_t n = pread(fd, buf, want, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            r.failed = true;
            r.bytes.clear();
            return r;
        }
        if (n == 0) break;
        at += n;
        const size_t room = cap - r.bytes.size();
        if (size_t(n) > room) {
            r.bytes.append(buf, room);
            r.truncated = true;
            break;
        }
        r.bytes.append(buf, size_t(n));
    }
    return r;
}

TextRead read_gzip(int fd, size_t cap) {
    TextRead r;
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    // A duplicate shares its offset with the original, so this rewind also moves the caller's;
    // without it inflating would start wherever that offset stood.
    if (copy < 0 || lseek(copy, 0, SEEK_SET) < 0) {
        if (copy >= 0) close(copy);
        r.failed = true;
        return r;
    }
    gzFile gz = gzdopen(copy, "rb");
    if (!gz) {
        close(copy);
        r.failed = true;
        return r;
    }
    char buf[65536];
    for (;;) {
        const size_t room = cap - r.bytes.size();
        const unsigned want = unsigned(std::min(sizeof buf, room + 1));
        const int n = gzread(gz, buf, want);
        if (n < 0) {
            r.failed = true;
            r.bytes.clear();
            break;
        }
        if (n == 0) break;
        if (size_t(n) > room) {
            r.bytes.append(buf, room);
            r.truncated = true;
            break;
        }
        r.bytes.append(buf, size_t(n));
    }
    // Closes the duplicate too, which gzdopen took over.
    gzclose(gz);
    return r;
}

ItemText item_text(int fd, int64_t size, std::string_view name, size_t textCap, size_t gzipCap) {
    ItemText out;
    ContentType &t = out.type;
    t = content_type_for_name(name);
    if (fd >= 0 && t.id.empty()) {
        t = sniffed_type(read_plain(fd, 4096).bytes);
    } else if (t.id.empty()) {
        t = sniffed_type(std::string_view("\0", 1));
    }
    if (fd < 0 || !(t.text || t.sniff) || size <= 0) return out;
    TextRead r = t.gzip ? read_gzip(fd, gzipCap) : read_plain(fd, textCap);
    // The name only promised a gzip stream, so the inflated start decides whether its content is
    // text.
    if (t.gzip && t.sniff && !r.failed && !sniffed_type(r.bytes.substr(0, 4096)).text)
        r.bytes.clear();
    // gzipCap may exceed textCap: with the defaults, 10 MiB inflated is cut here to 4 MiB. The cut
    // counts bytes and can split a character, so it precedes valid_utf8.
    if (r.bytes.size() > textCap) {
        r.bytes.resize(textCap);
        r.truncated = true;
    }
    out.truncated = r.truncated;
    if (!r.failed && !r.bytes.empty()) out.text = valid_utf8(std::move(r.bytes));
    return out;
}

}  // namespace kestrum
