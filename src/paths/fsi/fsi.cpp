// The walk and the hybrid search. The walk keeps a stack of open directories, each with the
// records of its pending subdirectories; a directory is entered by openat(O_DIRECTORY|O_NOFOLLOW)
// relative to its parent's descriptor and entered only when its device and inode are still the
// ones its listing gave, and each directory is entered at most once per walk, so a tree that
// changes under the walk can neither redirect it nor make it loop.
#include "paths/fsi/fsi.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/KILog.h"
#include "common/files/QVUtil.h"
#include "host/fileops/ThreadDir.h"

namespace {

// Walks a directory tree depth first and hands regular files and directories of one volume to a
// callback, a directory when entered and again when left. Creating an iterator opens the root's
// parent and records the root as its one child; walk_iterate then delivers queued files, enters
// and lists the next pending directory, or leaves a finished one. All progress lives in the FSI,
// so a suspended walk goes on where it stood at the next iterate call. A hybrid owns such a walk
// and puts its own callback in between, which applies the search criteria before the caller sees
// an entry.
std::atomic<int64_t> gIteratorCount{0};
std::atomic<int64_t> gDescriptorCount{0};

constexpr size_t kMaxRootPath = 1024;
constexpr uint32_t kMaxParamBytes = 1u << 16;
constexpr uint32_t kDirviewInvisible = 0x4000;  // in the big-endian flags word at byte 8

// Offsets rather than pointers, because the arena may move in memory while the listing is still
// being added to it.
struct Child {
    uint32_t rec;   // offset of the record in the arena
    uint32_t name;  // offset of the NUL-terminated name in the arena
    uint32_t nameLen;
    uint32_t type;
    uint64_t ino;
};

struct Frame {
    int fd = -1;
    size_t pathLen = 0;  // this directory's path is path[0, pathLen)
    size_t nameAt = 0;   // where its name starts in the path
    uint64_t ino = 0;
    // Stays valid while this frame is open: the parent's listing is finished by then, and moving a
    // Frame when the stack grows keeps the arena's heap buffer.
    const char *record = nullptr;  // this directory's record, in the parent frame's arena
    // errno of a listing that broke off; delivered with the leave visit, after the entries that
    // were read before it.
    int listError = 0;
    std::vector<char> arena;
    std::vector<Child> children;
    size_t next = 0;
};

attrlist list_of(uint32_t common, uint32_t dir, uint32_t file) {
    return attrlist{ATTR_BIT_MAP_COUNT, 0, common, 0, dir, file, 0};
}

}  // namespace

struct FSI {
    int kind = kFSIKindWalk;
    std::string root;
    std::string rootParent;
    std::string rootLast;
    std::string rootName;
    attrlist attrs{};
    size_t recordSize = 0;
    int options = 0;
    std::atomic<bool> suspendRequest{false};
    std::atomic<bool> suspended{false};

    // Walk state.
    bool useReaddir = false;
    uint32_t format = 0, interfaces = 0;  // the volume's capability words
    uint64_t device = 0;
    // Offsets of the attributes the walk itself reads from each record; 0 means absent, as a
    // record begins with its length.
    uint32_t nameOff = 0, typeOff = 0, devOff = 0, idOff = 0, mountOff = 0;
    std::vector<Frame> stack;
    std::vector<char> fileArena;
    std::vector<Child> files;
    size_t fileNext = 0;
    // Level reported for queued files, one more than that of the directory that holds them.
    size_t fileLevel = 0;
    std::unordered_set<uint64_t> seen;
    std::unordered_set<uint64_t> entered;
    FSIENT ent{};
    std::string path;
    int fdCount = 0;
    std::vector<char> listBuf;
    void *context = nullptr;
    fsi_callback callback = nullptr;

    // Saved for a reset.
    attrlist givenAttrs{};
    bool hadAttrs = false;
    size_t givenRecordSize = 0;

    // Hybrid state.
    FSI *walk = nullptr;
    int searchOptions = 0;
    // Each begins with a 32-bit length that counts itself.
    std::vector<char> params1, params2;
    attrlist searchAttrs{};
    double timeLimit = 0;
    FSIATTRDESC searchDesc{};
    FSIATTRDESC returnDesc{};
    std::vector<char> mapped;
    size_t dirviewOff = 0;  // Dirview information in the walk's records
    // Set anew by each iterate call, so the time limit applies to one call, not to the whole
    // search.
    std::chrono::steady_clock::time_point began;
};

namespace {

void count_fd(FSI *it, int delta) {
    it->fdCount += delta;
    gDescriptorCount.fetch_add(delta, std::memory_order_relaxed);
    KI_ASSERT(it->fdCount >= 0);
}

void close_fd(FSI *it, int &fd) {
    if (fd < 0) return;
    close(fd);
    fd = -1;
    count_fd(it, -1);
}

// Closes each frame's descriptor before dropping the stack, since a Frame has no destructor that
// would do it.
void teardown_walk(FSI *it) {
    for (Frame &f : it->stack) close_fd(it, f.fd);
    it->stack.clear();
    it->fileArena.clear();
    it->files.clear();
    it->fileNext = 0;
    it->seen.clear();
    it->entered.clear();
}

// Splits the root into the directory it is opened from and its last name.
bool split_root(FSI *it, const char *root) {
    std::string r = root;
    // "././a/b/" ends up as "a/b", to be opened as "b" from "a".
    while (r.size() >= 2 && r[0] == '.' && r[1] == '/') {
        r.erase(0, 2);
        while (!r.empty() && r[0] == '/' && r.size() > 1) r.erase(0, 1);
    }
    if (r.empty()) r = ".";
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    if (r.size() > kMaxRootPath) {
        errno = ENAMETOOLONG;
        return false;
    }
    it->root = r;
    // The root directory has no parent to open it from, so it is opened as "." from itself.
    if (r == "/") {
        it->rootParent = "/";
        it->rootLast = ".";
        it->rootName = "/";
    } else if (r.find('/') == std::string::npos) {
        it->rootParent = ".";
        it->rootLast = r;
        it->rootName = r;
    } else {
        const size_t slash = r.rfind('/');
        it->rootParent = slash == 0 ? "/" : r.substr(0, slash);
        it->rootLast = r.substr(slash + 1);
        it->rootName = it->rootLast;
    }
    return true;
}

// The volume's capabilities, asked once per iterator.
bool initCapabilities(FSI *it) {
    // O_PATH needs no read permission on the root itself.
    const int fd = openat(host::thread_dir_fd(), it->root.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return false;
    const int r = host::volume_capabilities(fd, &it->format, &it->interfaces);
    const int err = errno;
    close(fd);
    errno = err;
    return r == 0;
}

// Builds the starting state from the saved given values and not from attrs, which is overwritten
// below, so fsi_reset can call it again. On failure the stack is still empty.
bool initWalk(FSI *it) {
    const attrlist defaults = list_of(ATTR_CMN_NAME | ATTR_CMN_DEVID | ATTR_CMN_OBJTYPE |
                                          ATTR_CMN_OWNERID | ATTR_CMN_GRPID | ATTR_CMN_FILEID,
                                      ATTR_DIR_MOUNTSTATUS, 0);
    it->attrs = host::attr_known(it->hadAttrs ? it->givenAttrs : defaults);
    if (it->attrs.volattr) {
        errno = EINVAL;
        return false;
    }
    const size_t largest = host::attr_max_record_size(it->attrs);
    // A size smaller than the attributes can need is raised, so that the largest record fits the
    // buffer.
    it->recordSize = it->givenRecordSize ? std::max(it->givenRecordSize, largest) : largest;
    if (!initCapabilities(it)) return false;
    // With the whole mask set the walk uses readdir; with exactly 0x10 it uses bulk listing even
    // where the volume does not announce it; otherwise the volume's capability decides.
    const int readdirBits = it->options & kFSIWalkReaddirMask;
    // Directories are never reached by id-addressed paths (the volumes have none):
    // descriptor-relative opens resolve no path either.
    it->useReaddir = readdirBits == kFSIWalkReaddirMask ||
                     (readdirBits != 0x10 && !(it->interfaces & kVolInterfaceReadDirAttr));
    auto off = [&](int group, uint32_t bit) {
        attrlist one{ATTR_BIT_MAP_COUNT, 0, 0, 0, 0, 0, 0};
        host::attr_group(one, group) = bit;
        return static_cast<uint32_t>(fsi_attr_offset(&it->attrs, &one));
    };
    it->nameOff = off(host::kGroupCommon, ATTR_CMN_NAME);
    it->typeOff = off(host::kGroupCommon, ATTR_CMN_OBJTYPE);
    it->devOff = off(host::kGroupCommon, ATTR_CMN_DEVID);
    it->idOff = off(host::kGroupCommon, ATTR_CMN_FILEID);
    it->mountOff = off(host::kGroupDir, ATTR_DIR_MOUNTSTATUS);
    // The name may be missing with readdir, which supplies it from the directory entry.
    if ((!it->nameOff && !it->useReaddir) || !it->typeOff || !it->devOff || !it->idOff ||
        !it->mountOff) {
        kiLogError(LOG_GENERAL, "walk attributes lack name, type, device, id or mount status\n");
        errno = EINVAL;
        return false;
    }
    it->listBuf.assign(it->recordSize * (it->useReaddir ? 1 : kFSIEntriesPerListing), 0);
    it->stack.reserve(64);
    it->fileArena.reserve(64 * 1024);
    it->files.reserve(256);

    // The root's record, then the bottom entry: the root's parent with the root as only child.
    std::vector<char> rec(it->recordSize);
    // Without kAttrNoFollow a root that is a link is resolved, matching the way enter opens the
    // root.
    if (host::getattrlist_at(host::thread_dir_fd(), it->root.c_str(), &it->attrs, rec.data(),
                             rec.size(), 0) != 0)
        return false;
    // Entries whose record names another device are dropped by take_entry, which keeps the walk on
    // the root's volume.
    it->device = host::record_u32(rec.data() + it->devOff);
    const int pfd = openat(host::thread_dir_fd(), it->rootParent.c_str(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (pfd < 0) return false;
    // This frame is never reported. It lets the root go through the same code as other directories
    // and makes the stack's size less one the level of the next entry: 0 for the root with one
    // frame, 1 for the root's entries with two.
    Frame bottom;
    bottom.fd = pfd;
    count_fd(it, 1);
    const uint32_t length = host::record_u32(rec.data());
    bottom.arena.assign(rec.data(), rec.data() + length);
    const uint32_t nameAt = static_cast<uint32_t>(bottom.arena.size());
    bottom.arena.insert(bottom.arena.end(), it->rootName.begin(), it->rootName.end());
    bottom.arena.push_back('\0');
    bottom.children.push_back({0, nameAt, static_cast<uint32_t>(it->rootName.size()),
                               host::record_u32(rec.data() + it->typeOff),
                               host::record_u64(rec.data() + it->idOff)});
    it->stack.push_back(std::move(bottom));
    return true;
}

FSI *new_iterator(int kind) {
    FSI *it = new (std::nothrow) FSI;
    if (!it) {
        errno = ENOMEM;
        return nullptr;
    }
    it->kind = kind;
    gIteratorCount.fetch_add(1, std::memory_order_relaxed);
    return it;
}

// path and name point into it->path, which changes after the delivery, so a callback that needs
// them later must copy them.
void set_entry(FSI *it, int level, int visit, size_t nameAt, int error, const char *record) {
    FSIENT &e = it->ent;
    e.level = level;
    e.visit = visit;
    e.path = it->path.data();
    e.pathlen = it->path.size();
    e.name = it->path.data() + nameAt;
    e.namelen = it->path.size() - nameAt;
    e.error = error;
    e.placeholder = 0;
    e.attributes = const_cast<char *>(record);
}

int deliver(FSI *it) {
    const int r = it->callback(it, &it->ent, it->context, it->ent.error, it->ent.attributes);
    return r;
}

// path becomes the directory's path followed by name; the result is where name starts.
size_t push_name(FSI *it, size_t dirLen, const char *name, size_t nameLen) {
    // With dirLen 2 on "/a" and the name "b" this gives "/a/b" and returns 3; after "/" no second
    // slash is added. A caller that does not descend cuts the path back afterwards.
    it->path.resize(dirLen);
    if (!it->path.empty() && it->path.back() != '/') it->path.push_back('/');
    const size_t at = it->path.size();
    it->path.append(name, nameLen);
    return at;
}

// One listed entry of the top directory: filtered, then queued, reported or kept for descent.
// Returns kFSIStop when the callback stopped the walk.
int take_entry(FSI *it, const char *rec, const char *name) {
    const uint32_t type = host::record_u32(rec + it->typeOff);
    if (host::record_u32(rec + it->devOff) != it->device) return 0;
    if (type != kObjTypeRegular && type != kObjTypeDirectory) return 0;
    const uint64_t id = host::record_u64(rec + it->idOff);
    // insert reports false for an id already present, so a file with two hard links is taken under
    // the first name listed and dropped under the second.
    if ((it->options & kFSIWalkSkipSeenIds) && !it->seen.insert(id).second) return 0;
    // A mount point would lead to another volume, and entering a trigger could cause a mount.
    if (type == kObjTypeDirectory &&
        (host::record_u32(rec + it->mountOff) & (DIR_MNTSTATUS_MNTPOINT | DIR_MNTSTATUS_TRIGGER)))
        return 0;
    if (!name) name = fsi_attr_string(rec, rec + it->nameOff);
    if (!name || !*name) return 0;
    const size_t nameLen = std::strlen(name);
    Frame &top = it->stack.back();
    const uint32_t length = host::record_u32(rec);
    // Delivers from within the listing: the record still lies in the listing buffer, which is
    // reused, so it serves the callback for this one call. Directories are kept back even in this
    // mode.
    if (type == kObjTypeRegular && (it->options & kFSIWalkReportAsListed)) {
        const size_t at = push_name(it, top.pathLen, name, nameLen);
        set_entry(it, static_cast<int>(it->stack.size() - 1), kFSIVisitFile, at, 0, rec);
        const int r = deliver(it);
        it->path.resize(top.pathLen);
        return r == kFSIStop ? kFSIStop : 0;
    }
    // Files share one arena, since they are delivered before another directory is entered. A
    // directory's record goes to the frame instead, because its leave visit needs it after the
    // whole subtree.
    std::vector<char> &arena = type == kObjTypeRegular ? it->fileArena : top.arena;
    const uint32_t recAt = static_cast<uint32_t>(arena.size());
    arena.insert(arena.end(), rec, rec + length);
    const uint32_t nameAt = static_cast<uint32_t>(arena.size());
    arena.insert(arena.end(), name, name + nameLen + 1);
    const Child c{recAt, nameAt, static_cast<uint32_t>(nameLen), type, id};
    (type == kObjTypeRegular ? it->files : top.children).push_back(c);
    return 0;
}

int list_bulk(FSI *it, int fd) {
    host::DirAttrReader reader(fd, host::DirAttrReader::kOnlyFilesAndDirs);
    uint32_t total = 0;
    for (bool eof = false; !eof;) {
        const int n = reader.read(it->attrs, it->listBuf.data(), it->listBuf.size(),
                                  kFSIEntriesPerListing, &eof);
        if (n < 0) {
            it->stack.back().listError = errno;
            return 0;
        }
        const char *rec = it->listBuf.data();
        for (int i = 0; i < n; ++i) {
            if (take_entry(it, rec, nullptr) == kFSIStop) return kFSIStop;
            rec += host::record_u32(rec);
        }
        total += static_cast<uint32_t>(n);
        if (total >= kFSIMaxEntriesPerDirectory) {
            kiLogError(LOG_GENERAL, "directory %s listed beyond %u entries; rest passed over\n",
                       it->path.c_str(), kFSIMaxEntriesPerDirectory);
            it->stack.back().listError = E2BIG;
            return 0;
        }
    }
    return 0;
}

int list_readdir(FSI *it, int fd) {
    // closedir closes the descriptor it works on, so it gets a duplicate; the frame's own must
    // stay open for opening the children.
    const int dfd = dup(fd);
    DIR *dir = dfd >= 0 ? fdopendir(dfd) : nullptr;
    if (!dir) {
        it->stack.back().listError = errno;
        if (dfd >= 0) close(dfd);
        return 0;
    }
    uint32_t total = 0;
    int result = 0;
    while (struct dirent *e = readdir(dir)) {
        const char *name = e->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        unsigned char t = e->d_type;
        if (t == DT_UNKNOWN) {
            struct stat st;
            if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            t = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
        }
        if (t != DT_REG && t != DT_DIR) continue;
        // An entry whose attributes cannot be read, such as one just deleted, is passed over
        // without ending the listing.
        if (host::getattrlist_at(fd, name, &it->attrs, it->listBuf.data(), it->listBuf.size(),
                                 host::kAttrNoFollow) != 0)
            continue;
        if (take_entry(it, it->listBuf.data(), name) == kFSIStop) {
            result = kFSIStop;
            break;
        }
        if (++total >= kFSIMaxEntriesPerDirectory) {
            it->stack.back().listError = E2BIG;
            break;
        }
    }
    closedir(dir);
    return result;
}

// Enters the directory child of the top frame. Returns kFSIStop when the callback stopped.
int enter(FSI *it, const Child &c) {
    // The child goes through checks in a fixed order: depth, entered before, open, identity,
    // callback. A frame is pushed and the directory listed only when they all let it through, and
    // only a pushed frame later brings a leave visit.
    const size_t parentIndex = it->stack.size() - 1;
    Frame &parent = it->stack.back();
    const char *rec = parent.arena.data() + c.rec;
    const char *name = parent.arena.data() + c.name;
    const int level = static_cast<int>(parentIndex);
    const size_t nameAt = parentIndex == 0 ? 0 : push_name(it, parent.pathLen, name, c.nameLen);
    if (parentIndex == 0) it->path = it->root;
    const size_t rootNameAt =
        parentIndex == 0 ? it->path.size() - std::min(it->path.size(), it->rootName.size()) : 0;
    const size_t entryNameAt = parentIndex == 0 ? rootNameAt : nameAt;
    // Reports the directory as entered with an error; no frame is pushed, so no leave visit
    // follows.
    auto report_error = [&](int error) {
        set_entry(it, level, kFSIVisitEnter, entryNameAt, error, rec);
        const int r = deliver(it);
        it->path.resize(parent.pathLen);
        return r == kFSIStop ? kFSIStop : 0;
    };
    if (level > kFSIMaxDepth) return report_error(ELOOP);
    if (it->entered.count(c.ino)) {
        it->path.resize(parent.pathLen);
        return 0;  // met again after a move: entered once only
    }
    // The root may be reached through a link; below it O_NOFOLLOW refuses one that has taken a
    // directory's place.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (parentIndex == 0 ? 0 : O_NOFOLLOW);
    const char *openName = parentIndex == 0 ? it->rootLast.c_str() : name;
    int fd = openat(parent.fd, openName, flags);
    if (fd < 0) {
        const int err = errno;
        it->path.resize(parent.pathLen);
        // Gone, or swapped for a link or a file since the listing: passed over.
        if (err == ENOENT || err == ENOTDIR || err == ELOOP) return 0;
        return report_error(err);
    }
    count_fd(it, 1);
    uint32_t devNow = 0;
    uint64_t inoNow = 0;
    // Asked of the open descriptor and not of the name, so the directory checked is the very one
    // that is listed below.
    if (host::identity_of_fd(fd, &devNow, &inoNow) != 0 || inoNow != c.ino ||
        devNow != it->device) {
        close_fd(it, fd);
        it->path.resize(parent.pathLen);
        return 0;  // another directory now stands under this name
    }
    // Recorded before the callback answers, so a directory whose subtree is skipped is not entered
    // again under another name either.
    it->entered.insert(c.ino);
    // The thread's directory is this one during the callback and the listing. It is put back here
    // when the walk does not descend; otherwise walk_iterate moves it on leaving.
    const int savedDir = host::set_thread_dir_fd(fd);
    set_entry(it, level, kFSIVisitEnter, entryNameAt, 0, rec);
    bool placeholder = false;
    if ((it->options & kFSIWalkPlaceholders) && it->nameOff &&
        host::is_cloud_placeholder(it->path.c_str())) {
        placeholder = true;
        it->ent.placeholder = 1;
    }
    int r = deliver(it);
    it->ent.placeholder = 0;
    // Continuing into a placeholder is turned into a skip; a stop still counts.
    if (placeholder && r == kFSIContinue) r = kFSISkipSubtree;
    if (r != kFSIContinue) {
        close_fd(it, fd);
        host::set_thread_dir_fd(savedDir);
        it->path.resize(parent.pathLen);
        return r == kFSIStop ? kFSIStop : 0;
    }
    Frame f;
    f.fd = fd;
    f.pathLen = it->path.size();
    f.nameAt = entryNameAt;
    f.ino = c.ino;
    f.record = rec;
    // Must come before the listing, as take_entry adds to the top frame. The push may move the
    // stack's frames, so parent must not be used after it.
    it->stack.push_back(std::move(f));
    it->fileLevel = it->stack.size() - 1;
    return it->useReaddir ? list_readdir(it, fd) : list_bulk(it, fd);
}

// Returns 0 both when the tree is finished and when the walk was suspended, which fsi_is_suspended
// tells apart, and -1 when the callback stopped it.
int walk_iterate(FSI *it, void *context, fsi_callback callback) {
    it->suspended = false;
    it->suspendRequest = false;
    if (it->stack.empty()) return 0;
    it->context = context;
    it->callback = callback;
    // A resumed walk must take up the directory it stopped in, as the thread's directory was put
    // back when the last call ended.
    const int savedDir = host::set_thread_dir_fd(it->stack.back().fd);
    int result = 0;
    while (!it->stack.empty()) {
        // Looked at between visits: a request made during a listing takes effect once that listing
        // has ended.
        if (it->suspendRequest.load(std::memory_order_relaxed)) {
            it->suspended = true;
            break;
        }
        // Queued files come before any subdirectory, so the queue belongs to the top frame and its
        // path can serve for all of them.
        if (it->fileNext < it->files.size()) {
            const Child &c = it->files[it->fileNext++];
            Frame &top = it->stack.back();
            const size_t at = push_name(it, top.pathLen, it->fileArena.data() + c.name, c.nameLen);
            set_entry(it, static_cast<int>(it->fileLevel), kFSIVisitFile, at, 0,
                      it->fileArena.data() + c.rec);
            const int r = deliver(it);
            it->path.resize(top.pathLen);
            if (r == kFSIStop) {
                result = -1;
                break;
            }
            continue;
        }
        if (!it->files.empty()) {
            it->files.clear();
            it->fileArena.clear();
            it->fileNext = 0;
        }
        Frame &top = it->stack.back();
        if (top.next < top.children.size()) {
            const Child c = top.children[top.next++];
            int r = 0;
            if (c.type == kObjTypeDirectory) {
                r = enter(it, c);
            } else {  // a root that is a file
                it->path = it->root;
                const char *rec = top.arena.data() + c.rec;
                set_entry(it, 0, kFSIVisitFile, it->path.size() - it->rootName.size(), 0, rec);
                r = deliver(it) == kFSIStop ? kFSIStop : 0;
            }
            if (r == kFSIStop) {
                result = -1;
                break;
            }
            continue;
        }
        // Leaving the top directory.
        Frame done = std::move(it->stack.back());
        // The frame was moved out first, because the leave visit still needs its path length, name
        // and record. The record lies in the arena of the parent, which is still on the stack.
        it->stack.pop_back();
        close_fd(it, done.fd);
        if (it->stack.empty()) break;  // the bottom entry: nothing is left to walk
        // The leave visit runs with the parent as the thread's directory, the left one being
        // closed already.
        host::set_thread_dir_fd(it->stack.back().fd);
        it->path.resize(done.pathLen);
        // With the frame popped, the size less one gives the same level as the enter visit: 0 for
        // the root, when just the bottom frame is left.
        set_entry(it, static_cast<int>(it->stack.size() - 1), kFSIVisitLeave, done.nameAt,
                  done.listError, done.record);
        const int r = deliver(it);
        it->path.resize(it->stack.back().pathLen);
        if (r == kFSIStop) {
            result = -1;
            break;
        }
    }
    // Reached on finish, suspension and stop alike, so the caller gets its own thread directory
    // back.
    host::set_thread_dir_fd(savedDir);
    return result;
}

// The hybrid's callback on its walk: the catalog search's criteria and options on each entry.
int hybridSearch(FSI *walk, FSIENT *e, void *context, int error, void *attributes) {
    (void)walk;
    FSI *h = static_cast<FSI *>(context);
    const char *raw = static_cast<const char *>(attributes);
    // Leave visits are not passed to the caller. They are where the time limit is checked, so a
    // search can run past it until the next directory is left.
    if (e->visit == kFSIVisitLeave) {
        if (h->timeLimit > 0 &&
            std::chrono::duration<double>(std::chrono::steady_clock::now() - h->began).count() >
                h->timeLimit)
            fsi_suspend(h);
        return kFSIContinue;
    }
    bool skipped = false;
    bool invisible = false;
    // Level 0 is exempt from both skip options, so a root that is itself a package or has a dotted
    // name is still searched.
    if (e->level > 0) {
        if (e->visit == kFSIVisitEnter && (h->searchOptions & kFSISearchSkipPackages) &&
            path_bundle_index(e->path) >= 0)
            skipped = true;
        if (h->searchOptions & kFSISearchSkipInvisible) {
            if (h->dirviewOff) {
                // Two bytes read one by one in big-endian order, whatever the host's: 0x40 then
                // 0x00 gives 0x4000, the invisible flag.
                const auto *b = reinterpret_cast<const unsigned char *>(raw + h->dirviewOff + 8);
                invisible = ((uint32_t{b[0]} << 8 | b[1]) & kDirviewInvisible) != 0;
            }
            if (e->name[0] == '.') invisible = true;
            if (invisible && e->visit == kFSIVisitEnter) skipped = true;
        }
    }
    // A skipped package can still match and be delivered itself; what lies under it is left out.
    const int skipAnswer = skipped ? kFSISkipSubtree : kFSIContinue;
    const bool counts = e->visit == kFSIVisitFile ? (h->searchOptions & kFSISearchMatchFiles)
                                                  : (h->searchOptions & kFSISearchMatchDirs);
    if (!counts) return skipAnswer;
    if (!fsi_compare_attr(h->searchOptions, &h->searchDesc, raw, h->params1.data(),
                          h->params2.data()))
        return skipAnswer;
    // An invisible entry is not delivered, and a directory's subtree goes with it through
    // skipAnswer; an invisible file just drops out.
    if (invisible) return skipAnswer;
    void *out = attributes;
    // Raw records hold the walk's full attribute list, which can be longer than the one asked for.
    // The mapped copy holds the requested attributes in one buffer that the next match overwrites.
    if (!(h->options & kFSIWalkRawRecords)) {
        fsi_copy_attr(&h->returnDesc, raw, h->mapped.data());
        out = h->mapped.data();
    }
    e->attributes = out;
    // Called with h, not the walk, so that fsi_suspend and fsi_level act on the iterator the
    // caller knows.
    const int r = h->callback(h, e, h->context, error, out);
    e->attributes = attributes;
    if (r == kFSIStop) return kFSIStop;
    return skipped ? kFSISkipSubtree : r;
}

// Keeps a private copy, so the caller may free its parameters once the iterator is created. NULL
// becomes a block of four bytes that holds just its own length, 4; lengths below 4 or above 65536
// are refused.
bool copy_params(const void *src, std::vector<char> *dst) {
    if (!src) {
        dst->assign(4, 0);
        const uint32_t four = 4;
        std::memcpy(dst->data(), &four, 4);
        return true;
    }
    const uint32_t length = host::record_u32(static_cast<const char *>(src));
    if (length < 4 || length > kMaxParamBytes) return false;
    const char *p = static_cast<const char *>(src);
    dst->assign(p, p + length);
    return true;
}

int callBlock(FSI *it, FSIENT *e, void *context, int error, void *attributes) {
    return (*static_cast<const fsi_block *>(context))(it, e, error, attributes);
}

}  // namespace

FSI *fsi_create_walk(const char *root, const attrlist *attrs, size_t recordSize, int options) {
    if (!root || (attrs && attrs->bitmapcount != ATTR_BIT_MAP_COUNT)) {
        errno = EINVAL;
        return nullptr;
    }
    if (std::strlen(root) > kMaxRootPath) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    FSI *it = new_iterator(kFSIKindWalk);
    if (!it) return nullptr;
    it->options = options;
    it->hadAttrs = attrs != nullptr;
    if (attrs) it->givenAttrs = *attrs;
    it->givenRecordSize = recordSize;
    if (!split_root(it, root) || !initWalk(it)) {
        const int err = errno;
        fsi_close(it);
        errno = err;
        return nullptr;
    }
    return it;
}

FSI *fsi_create_search(const char *root, const attrlist *attrs, size_t, int, const attrlist *,
                       const void *, const void *, int, double) {
    if (!root || !attrs) {
        errno = EINVAL;
        return nullptr;
    }
    // Tells a root that cannot be examined, with the errno of statx, from one that merely has no
    // catalog search.
    struct statx st;
    if (statx(host::thread_dir_fd(), root, 0, STATX_TYPE, &st) != 0) return nullptr;
    errno = ENOTSUP;  // no catalog search on these volumes: the hybrid answers instead
    return nullptr;
}

FSI *fsi_create_hybrid(const char *root, const attrlist *attrs, size_t recordSize,
                       int searchOptions, const attrlist *searchAttrs, const void *params1,
                       const void *params2, int walkOptions, double timeLimit) {
    if (!root || !attrs || attrs->bitmapcount != ATTR_BIT_MAP_COUNT ||
        (searchAttrs && searchAttrs->bitmapcount != ATTR_BIT_MAP_COUNT)) {
        errno = EINVAL;
        return nullptr;
    }
    FSI *h = new_iterator(kFSIKindHybrid);
    if (!h) return nullptr;
    h->options = walkOptions;
    h->searchOptions = searchOptions;
    h->timeLimit = timeLimit;
    h->hadAttrs = true;
    h->givenAttrs = host::attr_known(*attrs);
    h->attrs = h->givenAttrs;
    h->givenRecordSize = recordSize;
    // No criteria: every file id lies between 0 and the largest value.
    const uint64_t allIds[2] = {0, ~uint64_t{0}};
    std::vector<char> lo(12), hi(12);
    if (searchAttrs) {
        h->searchAttrs = host::attr_known(*searchAttrs);
    } else {
        h->searchAttrs = list_of(ATTR_CMN_FILEID, 0, 0);
        // Twelve bytes: the 4-byte length, then the 8-byte id, 0 in the lower block and all ones
        // in the upper.
        const uint32_t twelve = 12;
        std::memcpy(lo.data(), &twelve, 4);
        std::memcpy(lo.data() + 4, &allIds[0], 8);
        std::memcpy(hi.data(), &twelve, 4);
        std::memcpy(hi.data() + 4, &allIds[1], 8);
        params1 = lo.data();
        params2 = hi.data();
    }
    if (!copy_params(params1, &h->params1) || !copy_params(params2, &h->params2)) {
        fsi_close(h);
        errno = EINVAL;
        return nullptr;
    }
    // The walk must fetch what is returned, what is compared and what it and the invisible test
    // need, so these lists are joined.
    attrlist walkList = h->attrs;
    for (int g = 0; g < host::kAttrGroups; ++g)
        host::attr_group(walkList, g) |= host::attr_group(h->searchAttrs, g);
    walkList.commonattr |=
        ATTR_CMN_NAME | ATTR_CMN_DEVID | ATTR_CMN_OBJTYPE | ATTR_CMN_FNDRINFO | ATTR_CMN_FILEID;
    walkList.dirattr |= ATTR_DIR_MOUNTSTATUS;
    walkList.volattr = 0;
    // Passes on the option bits below kFSIWalkRawRecords; that one is handled in hybridSearch.
    h->walk = fsi_create_walk(root, &walkList, 0, walkOptions & (kFSIWalkRawRecords - 1));
    if (!h->walk) {
        const int err = errno;
        fsi_close(h);
        errno = err;
        return nullptr;
    }
    const attrlist dirview = list_of(ATTR_CMN_FNDRINFO, 0, 0);
    // Offsets and mappings are taken from the walk's own list and not from walkList, since
    // initWalk passes it through attr_known and the records follow that result.
    h->dirviewOff = fsi_attr_offset(fsi_get_attrs(h->walk), &dirview);
    fsi_attr_mapping_descriptor(fsi_get_attrs(h->walk), &h->searchAttrs, &h->searchDesc);
    fsi_attr_mapping_descriptor(fsi_get_attrs(h->walk), &h->attrs, &h->returnDesc);
    h->recordSize = std::max(recordSize, fsi_attr_size(&h->attrs));
    h->mapped.assign(h->recordSize, 0);
    return h;
}

int fsi_iterate_f(FSI *it, void *context, fsi_callback callback) {
    if (!it || !callback) {
        errno = EINVAL;
        return 1;
    }
    if (it->kind == kFSIKindHybrid) {
        it->context = context;
        it->callback = callback;
        it->began = std::chrono::steady_clock::now();
        it->suspended = false;
        it->suspendRequest = false;
        const int r = walk_iterate(it->walk, it, hybridSearch);
        // The walk's loop is what acts on a request, so its state is copied for fsi_is_suspended
        // on the hybrid.
        it->suspended = it->walk->suspended.load();
        return r;
    }
    if (it->kind != kFSIKindWalk) {
        errno = ENOTSUP;
        return 1;
    }
    return walk_iterate(it, context, callback);
}

int fsi_iterate(FSI *it, const fsi_block &block) {
    return fsi_iterate_f(it, const_cast<fsi_block *>(&block), callBlock);
}

// Returns -2 when the iterator cannot be created, otherwise the result of the iteration, with its
// errno kept across the close.
int fsi_walk_once_f(const char *root, const attrlist *attrs, size_t recordSize, int options,
                    void *context, fsi_callback callback) {
    FSI *it = fsi_create_walk(root, attrs, recordSize, options);
    if (!it) return -2;
    const int r = fsi_iterate_f(it, context, callback);
    const int err = errno;
    fsi_close(it);
    errno = err;
    return r;
}

int fsi_walk_once(const char *root, const attrlist *attrs, size_t recordSize, int options,
                  const fsi_block &block) {
    return fsi_walk_once_f(root, attrs, recordSize, options, const_cast<fsi_block *>(&block),
                           callBlock);
}

int fsi_search_once(const char *root, const attrlist *attrs, size_t recordSize, int searchOptions,
                    const attrlist *searchAttrs, const void *params1, const void *params2,
                    int fsiOptions, double timeLimit, const fsi_block &block) {
    FSI *it = fsi_create_search(root, attrs, recordSize, searchOptions, searchAttrs, params1,
                                params2, fsiOptions, timeLimit);
    if (!it) return -2;
    int r;
    do {
        r = fsi_iterate(it, block);
    } while (r != 0 && errno == EAGAIN);
    fsi_close(it);
    return r;
}

// Must not be called from a callback: walk_iterate goes on using the iterator after the callback
// returns.
void fsi_close(FSI *it) {
    if (!it) return;
    teardown_walk(it);
    if (it->walk) fsi_close(it->walk);
    gIteratorCount.fetch_sub(1, std::memory_order_relaxed);
    delete it;
}

// Just sets flags. On a hybrid the inner walk's flag is the one that ends the loop, so the request
// is handed down.
void fsi_suspend(FSI *it) {
    if (!it) return;
    it->suspendRequest.store(true);
    if (it->walk) fsi_suspend(it->walk);
}

// Starts again from the root with empty seen and entered sets, so entries reported earlier can be
// reported again. A hybrid keeps its criteria and resets its walk.
int fsi_reset(FSI *it) {
    if (!it) {
        errno = EINVAL;
        return -1;
    }
    if (it->kind == kFSIKindHybrid) return fsi_reset(it->walk);
    teardown_walk(it);
    it->suspended = false;
    it->suspendRequest = false;
    return initWalk(it) ? 0 : -1;
}

// Level of the innermost open directory: the bottom frame and the root make 2 frames and give 0,
// one more directory gives 1. During an enter visit the new directory is not on the stack yet.
int fsi_level(FSI *it) {
    if (!it) return 0;
    if (it->walk) return fsi_level(it->walk);
    return it->stack.size() > 1 ? static_cast<int>(it->stack.size() - 2) : 0;
}

int64_t fsi_total_descriptor_count() { return gDescriptorCount.load(); }
int64_t fsi_total_iterator_count() { return gIteratorCount.load(); }
int fsi_get_type(FSI *it) { return it ? it->kind : -1; }
const attrlist *fsi_get_attrs(FSI *it) { return it ? &it->attrs : nullptr; }
bool fsi_is_suspended(FSI *it) { return it && it->suspended.load(); }
