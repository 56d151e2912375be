// File objects: a process-wide recently-used list of fd_ptr with a close threshold of a quarter of
// the descriptor limit. g_fd_lock guards the list, both counts and the fd, open_count, invalid and
// taken_fd fields of every object; no system call runs under it (swept descriptors are closed
// after it is released), so a pinned descriptor is never closed. Lock order: g_fd_lock, then
// g_name_lock.
#include "common/files/fd_obj.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/KILog.h"
#include "base/KIMutex.h"
#include "base/Mapping.h"
#include "common/files/QVFileUtil.h"
#include "host/fileops/FileControls.h"
#include "host/fileops/ThreadDir.h"

namespace {

// Keeps many file objects usable with few descriptors: an object remembers its directory, name and
// flags, and its descriptor is opened on demand and may be closed whenever nobody has it pinned.
// Operations pin the object (pin, or FdPin for a scope), work on the raw descriptor and unpin.
// Pinning moves the object to the head of a ring, and an open that pushes the count past the
// threshold sweeps idle descriptors from the tail. A reference keeps the object alive and a pin
// keeps its descriptor open, so pins must be returned before the last fd_release.
constexpr uint32_t kFdMagic = 0xFCFCFCF3;
constexpr mode_t kFileMode = 0600;

// State bits.
constexpr uint8_t kStateNoCache = 1;
constexpr uint8_t kStateExtended = 2;  // grown by a non-zero truncate since the last full sync
constexpr uint8_t kStateZeroFillWanted = 4;
constexpr uint8_t kStateZeroFillOn = 8;  // zero-fill in force on the volume

// Bound of the descriptor limit when the soft limit is unlimited or beyond 32 bits.
constexpr rlim_t kMaxOpenLimit = 1 << 20;

KIMutex g_fd_lock;

// Busy-waits and is not re-entrant, so it is held only for short work on a name: copying,
// comparing or swapping it.
class CAPABILITY("spin lock") SpinLock {
public:
    void lock() ACQUIRE() {
        while (flag_.test_and_set(std::memory_order_acquire)) {
        }
    }
    void unlock() RELEASE() { flag_.clear(std::memory_order_release); }

private:
    std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};
SpinLock g_name_lock;
using NameLock = KIScopedLock<SpinLock>;

}  // namespace

// One file, known by directory and name. refcount counts the owners of the object and open_count
// the users of its descriptor; the two are independent, and a sweep takes a descriptor at
// open_count 0 whatever the refcount.
struct fd_ptr {
    std::atomic<uint32_t> _magic{kFdMagic};
    // Ring links: both NULL outside the list, both pointing to the object itself when it is alone
    // in the list.
    fd_ptr *prev GUARDED_BY(g_fd_lock) = nullptr;
    fd_ptr *next GUARDED_BY(g_fd_lock) = nullptr;
    std::atomic<int32_t> refcount{1};
    int32_t open_count GUARDED_BY(g_fd_lock) = 0;
    int32_t fd GUARDED_BY(g_fd_lock) = -1;
    // A pinned descriptor taken out by fd_invalidate, closed with the last pin.
    int32_t taken_fd GUARDED_BY(g_fd_lock) = -1;
    // Borrowed: the object does not close it, so it must stay open as long as the file may be
    // reopened, renamed or unlinked.
    const int32_t dirfd;
    // Flags for the next open; create_opened strips the one-time ones after the first success.
    std::atomic<int32_t> flags;
    bool invalid GUARDED_BY(g_fd_lock) = false;
    std::atomic<uint8_t> state{0};  // changed by the holder of a pin, or the sweep on idle objects
    // Owned heap copy, replaced by fd_rename and freed by destroy_object.
    char *name GUARDED_BY(g_name_lock);

    fd_ptr(int dir, char *n, int f) : dirfd(dir), flags(f), name(n) {}
};

namespace {

struct FdList {
    // Objects in the ring. This may exceed fd_count, because a swept object keeps its place with
    // fd -1.
    int32_t item_count GUARDED_BY(g_fd_lock) = 0;
    int32_t fd_count GUARDED_BY(g_fd_lock) = 0;
    int32_t threshold GUARDED_BY(g_fd_lock) = 0;
    // Most recently used; head->prev the least recently used.
    fd_ptr *head GUARDED_BY(g_fd_lock) = nullptr;
};

std::once_flag gFdOnce;
int32_t gOpenLimit = 1024;  // set once, before gFdListReady
FdList gFdListStore;
FdList *const g_fd_list = &gFdListStore;
std::atomic<bool> gFdListReady{false};

thread_local bool tHoldsFdLock = false;  // lets an assertion under the lock avoid re-taking it

// Holds g_fd_lock and records it for the assertion routine.
class SCOPED_CAPABILITY FdListLock {
public:
    // The flag is set after locking and, in the destructor, cleared before unlocking, so it is
    // true only while this thread holds the lock.
    FdListLock() ACQUIRE(g_fd_lock) {
        g_fd_lock.lock();
        tHoldsFdLock = true;
    }
    ~FdListLock() RELEASE() {
        tHoldsFdLock = false;
        g_fd_lock.unlock();
    }
    FdListLock(const FdListLock &) = delete;
    FdListLock &operator=(const FdListLock &) = delete;
};

// Keeps errno so that cleanup cannot hide the error being reported. A negative fd means nothing to
// close, which lets callers pass -1 without a test.
void close_keeping_errno(int fd) {
    if (fd < 0) return;
    int saved = errno;
    close(fd);
    errno = saved;
}

void init_fd_list() {
    std::call_once(gFdOnce, [] {
        struct rlimit rl;
        // If the limit cannot be read, the default of 1024 stands and the threshold becomes 256.
        // An unlimited soft limit counts as 1048576, which gives 262144.
        if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
            rlim_t soft = rl.rlim_cur;
            if (soft == RLIM_INFINITY || soft > kMaxOpenLimit) soft = kMaxOpenLimit;
            gOpenLimit = static_cast<int32_t>(soft);
        }
        FdListLock hold;
        g_fd_list->threshold = gOpenLimit / 4;
        // Published last and with release order, so a thread that reads true in fd_close_inactive
        // also sees the limit and the threshold.
        gFdListReady.store(true, std::memory_order_release);
    });
}

// Tests the access mode bits: O_RDONLY is 0, O_WRONLY 1 and O_RDWR 2, so O_RDWR | O_CREAT leaves 2
// and counts as writable.
bool writable_flags(int flags) { return (flags & 3) != 0; }

// Returns a private copy because fd_rename may swap and free the name at any moment; the raw
// pointer must not be used outside the lock.
std::string copy_name(fd_ptr *obj) {
    NameLock hold(g_name_lock);
    return obj->name ? std::string(obj->name) : std::string();
}

void check_magic(fd_ptr *obj) {
    KI_FD_CHECK(obj, obj->_magic.load(std::memory_order_relaxed) == (0xFCFCFCF3),
                "obj->_magic==(0xFCFCFCF3)");
}

// List surgery.
void list_unlink(fd_ptr *obj) REQUIRES(g_fd_lock) {
    // A NULL prev means the object is not in the ring, so unlinking it again does nothing.
    if (!obj->prev) {
        KI_FD_CHECK(obj, !obj->next, "!obj->next");
        return;
    }
    KI_FD_CHECK(obj, g_fd_list->head, "g_fd_list->head");
    KI_FD_CHECK(obj, g_fd_list->item_count != 0, "g_fd_list->item_count!=0");
    if (obj->next == obj) {
        g_fd_list->head = nullptr;
    } else {
        obj->prev->next = obj->next;
        obj->next->prev = obj->prev;
        if (g_fd_list->head == obj) g_fd_list->head = obj->next;
    }
    obj->prev = obj->next = nullptr;
    g_fd_list->item_count--;
    KI_FD_CHECK(obj, g_fd_list->item_count >= 0, "g_fd_list->item_count>=0");
    if (!g_fd_list->head) KI_FD_CHECK(obj, g_fd_list->item_count == 0, "g_fd_list->item_count==0");
}

// Inserts between the tail and the old head; in a ring that spot is both ends, and moving the head
// pointer is what makes the object first. A member is unlinked before that, so item_count falls
// and rises by one. With the ring A, B, C, moving C gives C, A, B.
void list_move_to_head(fd_ptr *obj) REQUIRES(g_fd_lock) {
    fd_ptr *head = g_fd_list->head;
    if (head == obj) return;
    if (obj->prev) {
        list_unlink(obj);
        head = g_fd_list->head;
    }
    KI_FD_CHECK(obj, !obj->prev, "!obj->prev");
    if (!head) {
        KI_FD_CHECK(obj, g_fd_list->item_count == 0, "g_fd_list->item_count==0");
        obj->prev = obj->next = obj;
    } else {
        obj->next = head;
        obj->prev = head->prev;
        head->prev->next = obj;
        head->prev = obj;
    }
    g_fd_list->head = obj;
    g_fd_list->item_count++;
}

// Takes the object's descriptor out of the object and the list. Returns it.
int list_remove_descriptor(fd_ptr *obj) REQUIRES(g_fd_lock) {
    // Unlike a sweep, this also takes the object off the ring; the next pin puts it back. The
    // returned descriptor is no longer counted, and the caller must close or store it.
    int fd = obj->fd;
    KI_FD_CHECK(obj, obj->fd != -1, "obj->fd != -1");
    obj->fd = -1;
    g_fd_list->fd_count--;
    KI_FD_CHECK(obj, g_fd_list->fd_count >= 0, "g_fd_list->fd_count>=0");
    obj->state.fetch_and(static_cast<uint8_t>(~kStateZeroFillOn));
    list_unlink(obj);
    return fd;
}

struct SweepFilter {
    int dirfd = -1;                // -1: any directory
    const char *prefix = nullptr;  // NULL: any name
    bool skip_extended = false;
    bool threshold = false;  // stop once fd_count is below the close threshold
};

// Closes idle descriptors, least recently used first; returns how many.
int sweep(const SweepFilter &filter) {
    std::vector<int> noted;
    {
        FdListLock hold;
        if (!g_fd_list->head) return 0;
        if (filter.threshold && g_fd_list->fd_count < g_fd_list->threshold) return 0;
        // One sweep takes at most half the descriptor limit, 512 of 1024, and at least one is
        // allowed.
        const size_t most = static_cast<size_t>(std::max(1, gOpenLimit / 2));
        const size_t prefixLen = filter.prefix ? std::strlen(filter.prefix) : 0;
        // head->prev is the tail, and following prev visits the objects from least to most
        // recently used. The loop is bounded by item_count because a ring has no end.
        fd_ptr *obj = g_fd_list->head->prev;
        int processed = 0;
        bool stopped = false;
        const int items = g_fd_list->item_count;
        for (int i = 0; i < items && !stopped; ++i) {
            fd_ptr *cur = obj;
            obj = obj->prev;
            // The check also advances processed, which the equality test after a full round relies
            // on.
            KI_FD_CHECK(cur, processed++ < g_fd_list->item_count,
                        "processed++ < g_fd_list->item_count");
            if (cur->fd < 0 || cur->open_count != 0) continue;
            if (filter.skip_extended && (cur->state.load() & kStateExtended)) continue;
            if (filter.dirfd != -1 && cur->dirfd != filter.dirfd) continue;
            if (filter.prefix) {
                NameLock names(g_name_lock);
                if (!cur->name || std::strncmp(cur->name, filter.prefix, prefixLen) != 0) continue;
            }
            noted.push_back(cur->fd);
            // Clearing fd under the lock hands the descriptor over to noted: a later pin opens a
            // new one and cannot receive the number that is about to be closed.
            cur->fd = -1;
            cur->state.fetch_and(static_cast<uint8_t>(~(kStateExtended | kStateZeroFillOn)));
            g_fd_list->fd_count--;
            KI_FD_CHECK(cur, g_fd_list->fd_count >= 0, "g_fd_list->fd_count>=0");
            // The threshold stop is strict: with a threshold of 256 and 257 open, two descriptors
            // are taken and 255 remain.
            stopped = noted.size() >= most ||
                      (filter.threshold && g_fd_list->fd_count < g_fd_list->threshold);
        }
        if (!stopped)
            KI_FD_CHECK(g_fd_list->head, processed == g_fd_list->item_count,
                        "processed == g_fd_list->item_count");
    }
    for (int fd : noted) close_keeping_errno(fd);
    return static_cast<int>(noted.size());
}

void sweep_after_open(int dirfd) {
    // Extended files are spared in the first two passes, and within each pair the object's own
    // directory is tried before all others. The first pass that closes anything ends the search,
    // even if the count has not dropped below the threshold.
    const SweepFilter passes[] = {
        {dirfd, nullptr, true, true},
        {-1, nullptr, true, true},
        {dirfd, nullptr, false, true},
        {-1, nullptr, false, true},
    };
    for (const SweepFilter &pass : passes) {
        if (sweep(pass) > 0) break;
    }
}

// Records a message as a failed assertion does (log and crash string) without failing.
void record_failure_text(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void record_failure_text(const char *fmt, ...) {
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    _kiLogWrite("%s", text);
}

// Logs which paths hold the process's descriptors, least used first.
void report_open_descriptors(int firstErrno) {
    std::map<std::string, int> perPath;
    int named = 0;
    int empty = 0;
    // Probes each number below the limit instead of walking the list, since other code in the
    // process holds descriptors too. One without a path is counted under the empty path.
    for (int fd = 0; fd < gOpenLimit; ++fd) {
        if (fcntl(fd, F_GETFD) < 0) continue;
        char path[kRealPathSize];
        ++named;
        if (faccurate_realpath(fd, path)) {
            perPath[path]++;
        } else {
            ++empty;
            perPath[""]++;
        }
    }
    std::vector<std::pair<int, std::string>> order;
    for (auto &[path, count] : perPath) order.emplace_back(count, path);
    std::sort(order.begin(), order.end());
    {
        FdListLock hold;
        for (auto &[count, path] : order)
            kiLogWarning(LOG_GENERAL, "(%d) - %s", count, path.c_str());
    }
    record_failure_text("Too many open files %d (%d) (%d)", firstErrno, named, empty);
}

// Opens name in the thread's directory; never creates in "/" or an unknown place.
int safe_open(const char *name, int flags, mode_t mode) {
    // Names are relative to the thread's directory, so without a known one a new file could land
    // in the wrong place. EPERM refuses the call before anything is opened.
    if (flags & O_CREAT) {
        char dir[kRealPathSize];
        if (!host::thread_dir_path(dir, sizeof dir) || dir[0] == '\0' ||
            std::strcmp(dir, "/") == 0) {
            errno = EPERM;
            return -1;
        }
    }
    const int openFlags = flags | O_CLOEXEC;
    int fd = openat(host::thread_dir_fd(), name, openFlags, mode);
    // Only running out of descriptors is worth a retry; other errors go straight back to the
    // caller.
    if (fd >= 0 || (errno != EMFILE && errno != ENFILE)) return fd;
    const int firstErrno = errno;
    kiLogWarning(LOG_GENERAL, "too many open files, err: %d, closing inactive and trying again",
                 firstErrno);
    // With no filter this takes idle descriptors from any directory and ignores the threshold. It
    // locks g_fd_lock, so the caller must not hold it.
    sweep(SweepFilter{});
    fd = openat(host::thread_dir_fd(), name, openFlags, mode);
    if (fd >= 0) return fd;
    if (errno == ENFILE) {
        record_failure_text("Too many open files in system %d", ENFILE);
    } else if (errno == EMFILE) {
        report_open_descriptors(EMFILE);
    }
    // Reports the first error, whatever the retry and the logging left in errno.
    errno = firstErrno;
    return -1;
}

void apply_no_cache(int fd, bool on) {
    (void)host::set_no_cache(fd, on);
    (void)host::set_single_writer(fd, on);
}

// Pins obj: its descriptor, reopened when closed; -1 with errno.
int pin(fd_ptr *obj) {
    check_magic(obj);
    {
        FdListLock hold;
        if (obj->invalid) {
            errno = EBADF;
            return -1;
        }
        if (obj->fd >= 0) {
            list_move_to_head(obj);
            obj->open_count++;
            return obj->fd;
        }
    }
    // The open runs without the lock, so another thread may invalidate or reopen the object
    // meanwhile; the second locked block checks for both.
    std::string name = copy_name(obj);
    int saved;
    if (!setDir(obj->dirfd, &saved)) return -1;
    int fd = safe_open(name.c_str(), obj->flags.load(), kFileMode);
    int openErrno = errno;
    // A new descriptor does not inherit the setting of the one before it, so it is applied at each
    // open.
    if (fd >= 0 && (obj->state.load() & kStateNoCache)) apply_no_cache(fd, true);
    resetDir(saved);
    if (fd < 0) {
        errno = openErrno;
        return -1;
    }
    int extra = -1;
    int result = -1;
    bool overThreshold = false;
    {
        FdListLock hold;
        // An object invalidated during the open gets no descriptor: the new one is closed and the
        // caller sees EBADF.
        if (obj->invalid) {
            extra = fd;
        } else {
            if (obj->fd == -1) {
                obj->fd = fd;
                g_fd_list->fd_count++;
                overThreshold = g_fd_list->fd_count > g_fd_list->threshold;
            } else {
                extra = fd;  // another thread reopened it meanwhile: keep theirs
            }
            list_move_to_head(obj);
            obj->open_count++;
            result = obj->fd;
        }
    }
    close_keeping_errno(extra);
    if (result < 0) {
        errno = EBADF;
        return -1;
    }
    // Runs after open_count was raised, so the sweep cannot close the descriptor being returned,
    // and outside the lock, which sweep takes itself.
    if (overThreshold) sweep_after_open(obj->dirfd);
    return result;
}

// Releases one pin; with closeRequest the last pin also closes the descriptor for good.
void unpin(fd_ptr *obj, int fd, bool closeRequest) {
    check_magic(obj);
    int toClose = -1;
    {
        FdListLock hold;
        // An invalid object is exempt because its pinned descriptor has moved to taken_fd and fd
        // is -1.
        if (!obj->invalid) KI_FD_CHECK(obj, obj->fd == fd, "obj->fd == fd");
        KI_FD_CHECK(obj, obj->open_count, "obj->open_count");
        obj->open_count--;
        // Nothing is closed while other pins remain, so a closeRequest from any pin but the last
        // has no effect.
        if (obj->open_count == 0) {
            if (obj->invalid) {
                toClose = obj->taken_fd;
                obj->taken_fd = -1;
            } else if (closeRequest) {
                toClose = list_remove_descriptor(obj);
            }
        }
    }
    close_keeping_errno(toClose);
}

// The thread's directory switched to dir for one scope.
class DirScope {
public:
    explicit DirScope(int dir) : entered_(setDir(dir, &saved_)) {}
    ~DirScope() {
        if (entered_) resetDir(saved_);
    }
    DirScope(const DirScope &) = delete;
    DirScope &operator=(const DirScope &) = delete;
    explicit operator bool() const { return entered_; }

private:
    // Must stay declared before entered_: members are initialised in this order, and setDir writes
    // saved_ while entered_ is being initialised. The other way round, -1 would overwrite the
    // saved value.
    int saved_ = -1;
    bool entered_;
};

// Copies the name and opens nothing. O_NOFOLLOW is added for every object, so an open fails when
// the last path component is a symbolic link.
fd_ptr *make_object(int dirfd, const char *name, int flags, uint8_t state) {
    char *copy = strdup(name);
    if (!copy) return nullptr;
    auto *obj = new (std::nothrow) fd_ptr(dirfd, copy, flags | O_NOFOLLOW);
    if (!obj) {
        std::free(copy);
        errno = ENOMEM;
        return nullptr;
    }
    obj->state.store(state);
    return obj;
}

void destroy_object(fd_ptr *obj) {
    // Cleared first, so check_magic and describe no longer accept the object while it is taken
    // apart.
    obj->_magic.store(0);
    char *name;
    {
        NameLock hold(g_name_lock);
        name = obj->name;
        obj->name = nullptr;
    }
    std::free(name);
    delete obj;
}

// Builds an object and opens it once; NULL with errno when that first open fails.
fd_ptr *create_opened(int dirfd, const char *name, int flags, uint8_t state, bool logFailure) {
    init_fd_list();
    if (!name) {
        errno = EINVAL;
        return nullptr;
    }
    fd_ptr *obj = make_object(dirfd, name, flags, state);
    if (!obj) return nullptr;
    // Opening once reports a missing or forbidden file at creation time and lets the one-time
    // flags take effect here.
    int fd = pin(obj);
    if (fd < 0) {
        int err = errno;
        if (logFailure) {
            char dir[kRealPathSize];
            if (!faccurate_realpath(dirfd, dir)) dir[0] = '\0';
            kiLogInfo(LOG_GENERAL, "fd_create (%s/%s) error:%d", dir, name, err);
        }
        // Frees the object, since this is its only reference. errno is put back because the
        // logging and the release may change it.
        fd_release(obj);
        errno = err;
        return nullptr;
    }
    // A later reopen must neither recreate a deleted file nor empty one that holds data, and
    // O_EXCL with O_CREAT would make it fail.
    obj->flags.fetch_and(~(O_CREAT | O_TRUNC | O_EXCL));
    // The descriptor stays open but idle: the next pin can use it at once, and until then a sweep
    // may take it.
    unpin(obj, fd, false);
    return obj;
}

// Path text for messages: the real path, else the name, else empty.
std::string describe(fd_ptr *obj, int fd) {
    char path[kRealPathSize];
    if (fd >= 0 && faccurate_realpath(fd, path)) return path;
    if (obj && obj->_magic.load() == kFdMagic) return copy_name(obj);
    return std::string();
}

}  // namespace

// A failed pin leaves fd_ at -1, and the destructor then has nothing to return. Users must test
// the pin before doing I/O with it.
FdPin::FdPin(fd_ptr *obj) : obj_(obj), fd_(obj ? pin(obj) : -1) {
    if (!obj) errno = ENOENT;
}

FdPin::~FdPin() {
    if (fd_ >= 0) unpin(obj_, fd_, closeRequest_);
}

fd_ptr *fd_create(int dirfd, const char *name, int flags) {
    const uint8_t state = writable_flags(flags) ? kStateZeroFillWanted : 0;
    return create_opened(dirfd, name, flags, state, true);
}

fd_ptr *fd_create_sibling(fd_ptr *obj, const char *name, int flags) {
    if (!obj) return nullptr;
    check_magic(obj);
    return create_opened(obj->dirfd, name, flags, 0, false);
}

fd_ptr *fd_dup(fd_ptr *obj, bool open_now) {
    if (!obj) return nullptr;
    check_magic(obj);
    std::string name = copy_name(obj);
    if (name.empty() || obj->dirfd == -1) return nullptr;
    const int flags = obj->flags.load();
    // Opening now derives the state from the flags again and fails if the file cannot be opened.
    // Otherwise the object starts closed with just the zero-fill wish copied, and such a failure
    // appears at the first pin.
    if (open_now) return fd_create(obj->dirfd, name.c_str(), flags);
    init_fd_list();
    return make_object(obj->dirfd, name.c_str(), flags, obj->state.load() & kStateZeroFillWanted);
}

fd_ptr *fd_retain(fd_ptr *obj) {
    if (obj) {
        check_magic(obj);
        obj->refcount.fetch_add(1, std::memory_order_relaxed);
    }
    return obj;
}

void fd_release(fd_ptr *obj) {
    if (!obj) return;
    check_magic(obj);
    // Only the thread that drops the last reference goes on; acq_rel makes the other owners'
    // writes visible to it before the object is freed.
    if (obj->refcount.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    int fd = -1;
    int taken = -1;
    {
        FdListLock hold;
        if (obj->fd >= 0) {
            fd = obj->fd;
            obj->fd = -1;
            g_fd_list->fd_count--;
        }
        list_unlink(obj);
        taken = obj->taken_fd;
        obj->taken_fd = -1;
    }
    close_keeping_errno(fd);
    close_keeping_errno(taken);
    destroy_object(obj);
}

int fd_open(fd_ptr *obj) {
    if (!obj) {
        kiLogInfo(LOG_GENERAL, "open error NULL obj");
        errno = ENOENT;
        return -1;
    }
    return pin(obj);
}

// fd must be the value fd_open returned, since unpin compares it with the object's. The -1 of a
// failed open is ignored.
void fd_close(fd_ptr *obj, int fd) {
    if (!obj || fd == -1) return;
    unpin(obj, fd, false);
}

char *fd_name(fd_ptr *obj, char *buf, size_t size) {
    if (!obj || !buf) return nullptr;
    check_magic(obj);
    NameLock hold(g_name_lock);
    if (!obj->name) return nullptr;
    size_t len = std::strlen(obj->name);
    // The terminator must fit too: a name of 8 characters needs a size of at least 9.
    if (len >= size) return nullptr;
    std::memcpy(buf, obj->name, len + 1);
    return buf;
}

int fd_parent_fd(fd_ptr *obj) { return obj ? obj->dirfd : -1; }

int fd_flags(fd_ptr *obj) { return obj ? obj->flags.load() : 0; }

int fd_truncate(fd_ptr *obj, off_t size) {
    FdPin p(obj);
    if (!p) return -1;
    // A file that has the size already keeps its times: every open sets the sizes of its files.
    // A descriptor that cannot write still fails as the call would.
    struct stat st;
    const int mode = fcntl(p.fd(), F_GETFL);
    const bool same = mode >= 0 && (mode & O_ACCMODE) != O_RDONLY && fstat(p.fd(), &st) == 0 &&
                      st.st_size == size;
    int rc = same ? 0 : ci_ftruncate(p.fd(), size);
    // A non-zero size marks the file as extended even if it shrank or already had that size.
    // fd_sync, fd_mmap and the sweeps act on this mark.
    if (rc == 0 && size != 0)
        obj->state.fetch_or(kStateExtended);
    else
        obj->state.fetch_and(static_cast<uint8_t>(~kStateExtended));
    return rc;
}

int fd_zero_truncate(fd_ptr *obj) {
    if (!obj) {
        errno = ENOENT;
        return -1;
    }
    if (!writable_flags(obj->flags.load())) {
        errno = EPERM;
        return -1;
    }
    return fd_truncate(obj, 0);
}

int fd_stat(fd_ptr *obj, struct stat *st) {
    FdPin p(obj);
    if (!p) return -1;
    return fstat(p.fd(), st);
}

// The position belongs to the descriptor and a reopened one starts at 0, so the new position lasts
// only while this descriptor stays open.
off_t fd_lseek(fd_ptr *obj, off_t offset, int whence) {
    FdPin p(obj);
    off_t rc = p ? lseek(p.fd(), offset, whence) : -1;
    if (rc < 0)
        kiLogError(LOG_GENERAL, "lseek(%d %s, o:%lx, w:%d) err:%d", p.fd(),
                   describe(obj, p.fd()).c_str(), static_cast<long>(offset), whence, errno);
    return rc;
}

// A short count is handed back as it is, here and in fd_pwrite; only a negative result is logged.
ssize_t fd_pread(fd_ptr *obj, void *buf, size_t count, off_t offset) {
    FdPin p(obj);
    ssize_t rc = p ? pread(p.fd(), buf, count, offset) : -1;
    if (rc < 0)
        kiLogError(LOG_GENERAL, "pread(%d %s, o:%lx, s:%d) err:%d", p.fd(),
                   describe(obj, p.fd()).c_str(), static_cast<long>(offset),
                   static_cast<int>(count), errno);
    return rc;
}

ssize_t fd_pwrite(fd_ptr *obj, const void *buf, size_t count, off_t offset) {
    FdPin p(obj);
    ssize_t rc = p ? pwrite(p.fd(), buf, count, offset) : -1;
    if (rc < 0)
        kiLogError(LOG_GENERAL, "pwrite(%d %s, o:%lx, s:%d) err:%d", p.fd(),
                   describe(obj, p.fd()).c_str(), static_cast<long>(offset),
                   static_cast<int>(count), errno);
    return rc;
}

ssize_t fd_write(fd_ptr *obj, const void *buf, size_t count) {
    if (!obj) {
        errno = ENOENT;
        return -1;
    }
    check_magic(obj);
    // write uses the descriptor's own position, which a close and reopen resets; O_APPEND sends
    // each write to the end of the file instead.
    KI_FD_CHECK(obj, obj->flags.load() & O_APPEND, "obj->flags & 0x0008");
    FdPin p(obj);
    ssize_t rc = p ? write(p.fd(), buf, count) : -1;
    if (rc < 0)
        kiLogError(LOG_GENERAL, "write(%d %s, s:%d) err:%d", p.fd(), describe(obj, p.fd()).c_str(),
                   static_cast<int>(count), errno);
    return rc;
}

char *fd_realpath(fd_ptr *obj, char *buf) {
    FdPin p(obj);
    if (!p) return nullptr;
    return faccurate_realpath(p.fd(), buf);
}

void fd_start_writeback(fd_ptr *obj) { fd_start_writeback_range(obj, 0, 0); }

void fd_start_writeback_range(fd_ptr *obj, off_t offset, off_t length) {
    if (!obj) return;
    // Starts the writing without waiting for it, so it gives no durability, and failures are
    // ignored. A length of 0 reaches to the end of the file.
    const int fd = fd_open(obj);
    if (fd < 0) return;
    (void)sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
    fd_close(obj, fd);
}

int fd_sync(fd_ptr *obj, bool full) {
    FdPin p(obj);
    if (!p) return -1;
    const int fd = p.fd();
    std::string name;
    int saved = -1;
    bool entered = false;
    uint8_t state = obj->state.load();
    // Zero-fill is switched on only for a file that was extended, wants it and does not have it
    // yet. The thread then stays in the object's directory until after the flush, because
    // switching it off again uses the same relative name.
    if ((state & kStateExtended) && (state & kStateZeroFillWanted) && !(state & kStateZeroFillOn)) {
        name = copy_name(obj);
        if (!name.empty() && setDir(obj->dirfd, &saved)) {
            entered = true;
            if (host::volume_zero_fill(host::thread_dir_fd(), name.c_str(), true) == 0)
                obj->state.fetch_or(kStateZeroFillOn);
        } else {
            // Without a name or directory the volume call cannot be made, so the wish is dropped
            // and the flush goes ahead without zero-fill.
            obj->state.fetch_and(static_cast<uint8_t>(~(kStateZeroFillWanted | kStateZeroFillOn)));
        }
    }
    int rc = -1;
    bool done = false;
    // A full sync without zero-fill is timed and logged, and if it fails the next block tries the
    // full flush once more. With zero-fill on, or for a data sync, the next block does the only
    // flush.
    if (full && !(obj->state.load() & kStateZeroFillOn)) {
        auto start = std::chrono::steady_clock::now();
        rc = host::full_flush(fd);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        kiLogInfo(LOG_GENERAL, "fsync time %f - %s\n", took.count(), describe(obj, fd).c_str());
        done = rc == 0;
    }
    if (!done) {
        rc = full ? host::full_flush(fd) : host::data_flush(fd);
        if (rc == 0 && (obj->state.load() & kStateZeroFillOn)) {
            if (entered) (void)host::volume_zero_fill(host::thread_dir_fd(), name.c_str(), false);
            obj->state.fetch_and(static_cast<uint8_t>(~(kStateExtended | kStateZeroFillOn)));
        }
    }
    if (entered) resetDir(saved);
    return rc;
}

int fd_unlink(fd_ptr *obj) {
    if (!obj) {
        errno = ENOENT;
        return -1;
    }
    check_magic(obj);
    // Pin before the unlink so the truncate below reaches the unlinked file itself, and truncate
    // only once the unlink succeeded: a failed unlink keeps the file and its data.
    FdPin p(obj);
    std::string name = copy_name(obj);
    int rc;
    {
        DirScope dir(obj->dirfd);
        if (!dir) return -1;
        rc = unlinkat(host::thread_dir_fd(), name.c_str(), 0);
    }
    // A failed pin does not stop the unlink, only this truncate, whose own result is ignored.
    if (rc == 0 && p && writable_flags(obj->flags.load())) (void)ci_ftruncate(p.fd(), 0);
    return rc;
}

void *fd_mmap(fd_ptr *obj, size_t length, int prot, int flags, off_t offset) {
    FdPin p(obj);
    if (!p) return MAP_FAILED;
    void *map = mmap(nullptr, length, prot, flags, p.fd(), offset);
    // A mapping stays valid after its descriptor is closed, so the descriptor can be given up with
    // this pin if it is the last one. For an extended file it is kept open.
    if (!(obj->state.load() & kStateExtended)) p.close_when_released();
    return map;
}

int fd_read_advise(fd_ptr *obj, ReadAdvisory advisory) {
    FdPin p(obj);
    if (!p) return -1;
    return host::read_advise(p.fd(), advisory.offset, advisory.count);
}

int fd_no_cache(fd_ptr *obj, bool on) {
    FdPin p(obj);
    if (!p) return -1;
    // Recorded in the state as well, so that pin applies the setting again after a reopen. The
    // result returned is that of set_no_cache alone.
    if (on)
        obj->state.fetch_or(kStateNoCache);
    else
        obj->state.fetch_and(static_cast<uint8_t>(~kStateNoCache));
    int rc = host::set_no_cache(p.fd(), on);
    (void)host::set_single_writer(p.fd(), on);
    return rc;
}

bool fd_get_no_cache(fd_ptr *obj) { return obj && (obj->state.load() & kStateNoCache); }

int fd_zero_fill_on_sync(fd_ptr *obj, bool on) {
    if (!obj) return 0;
    if (on)
        obj->state.fetch_or(kStateZeroFillWanted);
    else
        obj->state.fetch_and(static_cast<uint8_t>(~kStateZeroFillWanted));
    return 0;
}

int fd_rename(fd_ptr *obj, const char *new_name) {
    char path[kRealPathSize];
    if (!obj || !new_name) {
        errno = EINVAL;
        kiLogError(LOG_GENERAL, "rename(%s, %s) err:%d", "", new_name ? new_name : "", errno);
        return -1;
    }
    check_magic(obj);
    std::string name = copy_name(obj);
    int rc = -1;
    {
        DirScope dir(obj->dirfd);
        if (dir)
            rc = renameat(host::thread_dir_fd(), name.c_str(), host::thread_dir_fd(), new_name);
    }
    if (rc != 0) {
        int err = errno;
        if (!fd_realpath(obj, path)) std::snprintf(path, sizeof path, "%s", name.c_str());
        kiLogError(LOG_GENERAL, "rename(%s, %s) err:%d", path, new_name, err);
        errno = err;
        return -1;
    }
    char *copy = strdup(new_name);
    if (copy) {
        char *old;
        {
            // Swapped under the lock and freed after it: readers copy or compare the name while
            // holding the lock, so none can still be using the old pointer.
            NameLock hold(g_name_lock);
            old = obj->name;
            obj->name = copy;
        }
        std::free(old);
    }
    return 0;
}

void fd_make_readonly(fd_ptr *obj) {
    if (!obj) return;
    check_magic(obj);
    // The flags change before the descriptor is dropped, so the pin that reopens the file opens it
    // read-only. A descriptor that is pinned right now stays as it is.
    obj->flags.store(O_RDONLY | O_NOFOLLOW);
    int toClose = -1;
    {
        FdListLock hold;
        if (obj->open_count == 0 && obj->fd >= 0) toClose = list_remove_descriptor(obj);
    }
    close_keeping_errno(toClose);
}

void fd_invalidate(fd_ptr *obj) {
    if (!obj) return;
    check_magic(obj);
    FdListLock hold;
    obj->invalid = true;
    // A pinned descriptor moves to taken_fd for the last unpin to close; an idle one stays until a
    // sweep or the final release. New pins fail with EBADF in both cases. A second call finds fd
    // at -1 and leaves taken_fd alone.
    if (obj->open_count > 0 && obj->fd >= 0) obj->taken_fd = list_remove_descriptor(obj);
}

void fd_close_inactive(int dirfd, const char *prefix) {
    // Until the first object is made the list is empty and its limits are not set, so there is
    // nothing to sweep.
    if (!gFdListReady.load(std::memory_order_acquire)) return;
    SweepFilter filter;
    filter.dirfd = dirfd;
    filter.prefix = prefix;
    sweep(filter);
}

bool setDir(int dirfd, int *saved) {
    int previous;
    // On failure saved is left unwritten, so resetDir must be called only after a true result.
    if (!saved || !host::enter_thread_dir(dirfd, &previous)) return false;
    *saved = previous;
    return true;
}

void resetDir(int saved) { host::leave_thread_dir(saved); }

int ci_ftruncate(int fd, off_t length) {
    int rc = ftruncate(fd, length);
    if (rc == 0) return 0;
    int err = errno;
    // EINVAL is tried a second time. If that succeeds the call returns 0 but is still logged, with
    // error 0.
    if (err == EINVAL) {
        errno = 0;
        rc = ftruncate(fd, length);
    }
    int logged = rc == 0 ? 0 : errno;
    char path[kRealPathSize];
    if (!faccurate_realpath(fd, path)) path[0] = '\0';
    kiLogError(LOG_CI, "ftruncate(%d %s, %lld) error:%d", fd, path, static_cast<long long>(length),
               logged);
    if (rc != 0) errno = logged;
    return rc;
}

int sync_invalidate_mapping(void *address, size_t length) {
    constexpr size_t kStep = 131072;
    if (address == MAP_FAILED) {
        errno = EINVAL;
        kiLogInfo(LOG_GENERAL, "msync(%p) err %d", address, errno);
        return -1;
    }
    auto start = reinterpret_cast<uintptr_t>(address);
    // Refuses an empty range and one that wraps past the end of the address space; errno is not
    // set in this case.
    if (length == 0 || start + length < start) return -1;
    // Works in steps of 131072 bytes: a length of 300000 takes 131072, 131072 and 37856. msync
    // needs a page-aligned address, so the caller's address must be aligned; whole steps then keep
    // it so for common page sizes.
    for (size_t done = 0; done < length; done += kStep) {
        size_t step = std::min(kStep, length - done);
        if (msync(reinterpret_cast<void *>(start + done), step, MS_SYNC | MS_INVALIDATE) != 0) {
            kiLogInfo(LOG_GENERAL, "msync(%p) err %d", address, errno);
            return -1;
        }
    }
    return 0;
}

int sync_invalidate_fd(int fd, off_t offset, size_t length) {
    if (length == 0) return 0;
    constexpr off_t kPage = 4096;
    // A mapping must start on a page boundary, so offset 5000 with length 100 maps from 4096, and
    // the span grows by 904 to 1004.
    off_t start = offset & ~(kPage - 1);
    size_t span = length + static_cast<size_t>(offset - start);
    const Mapping map = Mapping::map(span, PROT_READ, MAP_SHARED, fd, start);
    if (!map) return -1;
    return sync_invalidate_mapping(map.data(), map.size());
}

// Whether g_fd_lock is held is known only at run time (tHoldsFdLock): no static analysis here.
extern "C" void __message_fd_ptr_assert(const char *condition, fd_ptr *obj, const char *path,
                                        unsigned line, const char *fmt,
                                        ...) NO_THREAD_SAFETY_ANALYSIS {
    char message[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(message, sizeof message, fmt ? fmt : "", args);
    va_end(args);
    // Under g_fd_lock the descriptor is read directly: pinning would take the lock again.
    char where[kRealPathSize];
    where[0] = '\0';
    // An object whose magic is wrong is not read any further, and the message then carries no
    // path.
    if (obj && obj->_magic.load() == kFdMagic) {
        bool found = false;
        if (tHoldsFdLock) {
            found = obj->fd >= 0 && faccurate_realpath(obj->fd, where);
        } else {
            found = fd_realpath(obj, where) != nullptr;
        }
        // Falls back to the path of the directory when the file's own cannot be found.
        if (!found && !faccurate_realpath(obj->dirfd, where)) where[0] = '\0';
    }
    if (char *text = ki_assertion_text(path, line, condition, where, "%s", message)) {
        _kiLogWrite("%s", text);  // logs it and heads the crash string with it
        std::free(text);
    }
    // A region guarded for assertions resumes elsewhere without running destructors: the list
    // lock must not stay taken behind it.
    if (tHoldsFdLock) {
        tHoldsFdLock = false;
        g_fd_lock.unlock();
    }
    ki_assert_fault();
}
