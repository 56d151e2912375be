// Crash-state file: records appended in the writer's byte order ("46RC" here; "CR64" marks a
// record from the other byte order, whose numbers are swapped on reading):
//   signature(4) length(8) pc(8) address(8) type(8) time(8) ['+' when compacting] path NUL
// where length counts everything after itself and is at most 4096.
#include "base/CrashState.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "base/DescriptorPath.h"
#include "base/KILog.h"

namespace ki::testing {
const char *crash_state_private_dir = nullptr;
}

namespace {

constexpr char kFileName[] = "qvs64-crash-state";
constexpr char kPrivateDir[] = "/var/db/Kestrum-V100";
constexpr uint32_t kSignature = 0x43523634;  // "46RC" in little-endian memory
constexpr uint64_t kMaxLength = 4096;
constexpr uint64_t kFixedLength = 32;  // the four 64-bit fields
constexpr int64_t kShortWindow = 420;
constexpr int64_t kLongWindow = 7200;
constexpr double kCrashRate = 0.003;
constexpr double kCompactionCrashRate = 0.00019;

const char *private_dir() {
    return ki::testing::crash_state_private_dir ? ki::testing::crash_state_private_dir
                                                : kPrivateDir;
}

// "<private dir>/<last component of dirPath>-qvs64-crash-state" into out; false when too long.
bool private_path(const char *dirPath, char *out, size_t size) {
    const char *base = private_dir();
    const char *slash = std::strrchr(dirPath, '/');
    const char *last = slash ? slash + 1 : dirPath;
    const size_t a = std::strlen(base), b = std::strlen(last), c = sizeof kFileName - 1;
    if (a + 1 + b + 1 + c + 1 > size) return false;
    char *p = out;
    std::memcpy(p, base, a), p += a;
    *p++ = '/';
    std::memcpy(p, last, b), p += b;
    *p++ = '-';
    std::memcpy(p, kFileName, c + 1);
    return true;
}

bool real_path(int fd, char *buf) { return ki::descriptor_path(fd, buf, kRealPathSize); }

// Opens (with O_CREAT: creates, making the directory first) the record file of dirPath in the
// private directory without following a link: the directory must be reached through no link and
// the file must be a regular file with one name. -1 with errno.
int open_private(const char *dirPath, int flags, char *privatePath, size_t size) {
    if (!private_path(dirPath, privatePath, size)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const char *dir = private_dir();
    if (flags & O_CREAT) (void)mkdir(dir, 0700);
    const int dirFd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) return -1;
    char real[kRealPathSize];
    if (!real_path(dirFd, real) || std::strcmp(real, dir) != 0) {
        close(dirFd);
        errno = EMLINK;
        return -1;
    }
    const char *name = std::strrchr(privatePath, '/') + 1;
    const int fd = openat(dirFd, name, flags | O_NOFOLLOW | O_CLOEXEC, 0600);
    close(dirFd);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        close(fd);
        errno = EMLINK;
        return -1;
    }
    return fd;
}

void put64(unsigned char *&p, uint64_t v) {
    std::memcpy(p, &v, 8);
    p += 8;
}

uint64_t get64(const unsigned char *p, bool swapped) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return swapped ? __builtin_bswap64(v) : v;
}

bool read_full(int fd, void *buf, size_t n, off_t at, size_t *got) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = pread(fd, static_cast<char *>(buf) + done, n - done, at + done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += static_cast<size_t>(r);
    }
    *got = done;
    return done == n;
}

struct Counts {
    int crashes = 0, compactions = 0, day = 0;
    int64_t firstCrash = 0, lastCrash = 0, firstCompaction = 0, lastCompaction = 0;
};

// count / (last - first) >= rate, with equal times an infinite rate.
bool too_fast(int count, int64_t first, int64_t last, double rate) {
    if (count < 2) return false;
    if (last == first) return true;
    return static_cast<double>(count) / static_cast<double>(last - first) >= rate;
}

enum class ReadResult { Ok, Invalid };

// Reads every record of fd into counts for the index at path; Invalid when the file is corrupt.
ReadResult read_records(int fd, const char *path, bool readOnly, int64_t window, int64_t now,
                        Counts &counts, int64_t *lastAge) {
    unsigned char body[kMaxLength + 1];
    off_t at = 0;
    while (true) {
        unsigned char head[12];
        size_t got;
        if (!read_full(fd, head, sizeof head, at, &got)) {
            return got == 0 ? ReadResult::Ok : ReadResult::Invalid;
        }
        uint32_t sig;
        std::memcpy(&sig, head, 4);
        bool swapped;
        if (sig == kSignature)
            swapped = false;
        else if (__builtin_bswap32(sig) == kSignature)
            swapped = true;
        else
            return ReadResult::Invalid;
        const uint64_t length = get64(head + 4, swapped);
        // Room for the fixed fields and at least the path's terminator.
        if (length > kMaxLength || length < kFixedLength + 1) return ReadResult::Invalid;
        if (!read_full(fd, body, length, at + 12, &got)) return ReadResult::Ok;  // cut short
        at += static_cast<off_t>(12 + length);
        body[length] = '\0';
        const unsigned char *tail = body + kFixedLength;
        const size_t tailLen = length - kFixedLength;
        const bool compacting = tail[0] == '+';
        const char *recPath = reinterpret_cast<const char *>(tail + (compacting ? 1 : 0));
        const size_t room = tailLen - (compacting ? 1 : 0);
        if (room == 0 || std::memchr(recPath, '\0', room) == nullptr) return ReadResult::Invalid;
        if (std::strcmp(recPath, path) != 0) {
            kiLogDebug(LOG_GENERAL, "crash data for %s in volume %s?!?\n", recPath, path);
            continue;
        }
        const int64_t time = static_cast<int64_t>(get64(body + 24, swapped));
        const int64_t age = now - time;
        *lastAge = age;
        if (age >= 1 && age <= 86399) counts.day++;
        if (age > 0 && (age < window || readOnly)) {
            counts.firstCrash = counts.crashes ? std::min(counts.firstCrash, time) : time;
            counts.lastCrash = counts.crashes ? std::max(counts.lastCrash, time) : time;
            counts.crashes++;
        }
        if (compacting && age >= 1 && age <= 25199) {
            counts.firstCompaction =
                counts.compactions ? std::min(counts.firstCompaction, time) : time;
            counts.lastCompaction =
                counts.compactions ? std::max(counts.lastCompaction, time) : time;
            counts.compactions++;
        }
    }
}

void write_record(uint64_t pc, uint64_t address, uint64_t exception_type, int64_t start_time,
                  int dirfd, bool compacting) {
    char dirPath[kRealPathSize];
    if (!real_path(dirfd, dirPath)) return;
    const size_t pathLen = std::strlen(dirPath);

    // The whole record in one write, so that concurrent appenders cannot interleave.
    unsigned char record[12 + kMaxLength];
    const uint64_t length = kFixedLength + (compacting ? 1 : 0) + pathLen + 1;
    if (length > kMaxLength) return;
    unsigned char *p = record;
    std::memcpy(p, &kSignature, 4);
    p += 4;
    put64(p, length);
    put64(p, pc);
    put64(p, address);
    put64(p, exception_type);
    put64(p, static_cast<uint64_t>(start_time));
    if (compacting) *p++ = '+';
    std::memcpy(p, dirPath, pathLen + 1);
    p += pathLen + 1;

    int fd = openat(dirfd, kFileName, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EROFS) {
        char privatePath[kRealPathSize + 64];
        fd = open_private(dirPath, O_WRONLY | O_APPEND | O_CREAT, privatePath, sizeof privatePath);
    }
    if (fd < 0) return;
    const size_t total = static_cast<size_t>(p - record);
    size_t done = 0;
    while (done < total) {
        ssize_t w = write(fd, record + done, total - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
    close(fd);
}

}  // namespace

int check_crash_state(int dirfd, bool read_only, bool long_window, int64_t *last_crash_age) {
    const int64_t window = long_window ? kLongWindow : kShortWindow;
    const int64_t now = static_cast<int64_t>(::time(nullptr));
    int64_t lastAge = -1;
    if (last_crash_age) *last_crash_age = -1;

    char dirPath[kRealPathSize];
    if (!real_path(dirfd, dirPath)) return 0;
    char privatePath[kRealPathSize + 64];
    int fd;
    if (read_only) {
        fd = open_private(dirPath, O_RDONLY, privatePath, sizeof privatePath);
    } else {
        fd = openat(dirfd, kFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return 0;

    Counts counts;
    const ReadResult read = read_records(fd, dirPath, read_only, window, now, counts, &lastAge);
    close(fd);
    if (last_crash_age) *last_crash_age = lastAge;

    int bad = 0;
    if (read == ReadResult::Ok) {
        if (too_fast(counts.crashes, counts.firstCrash, counts.lastCrash, kCrashRate)) {
            bad = 1;
        } else if (too_fast(counts.compactions, counts.firstCompaction, counts.lastCompaction,
                            kCompactionCrashRate)) {
            kiLogError(LOG_CI, "Detected recurring crashes during compacting");
            bad = 1;
        }
        if (counts.day >= 7) {
            kiLogError(LOG_CI, "crash count: %d", counts.day);
            bad = 1;
        }
    }

    bool remove = read == ReadResult::Invalid;
    if (bad && read_only && counts.crashes > 0) {
        // A rebuilt-elsewhere index: its state changed after the last crash, so the old records
        // no longer speak about it.
        struct stat st;
        if (fstatat(dirfd, "indexState", &st, 0) == 0 && st.st_mtime > counts.lastCrash) {
            bad = 0;
            remove = true;
        }
    }
    if (remove) {
        const char *shown = read_only ? privatePath : kFileName;
        kiLogError(LOG_GENERAL, "invalid crash state file (%s) deleting", shown);
        if (read_only)
            (void)unlink(privatePath);
        else
            (void)unlinkat(dirfd, kFileName, 0);
    }
    return bad;
}

void write_out_crash_state(uint64_t pc, uint64_t address, uint64_t exception_type,
                           int64_t start_time, int dirfd, bool compacting) {
    const int savedErrno = errno;  // may run in a signal handler
    write_record(pc, address, exception_type, start_time, dirfd, compacting);
    errno = savedErrno;
}

void touch_crash_state(int dirfd) {
    write_out_crash_state(0, 0, 0, static_cast<int64_t>(::time(nullptr)), dirfd, false);
}
