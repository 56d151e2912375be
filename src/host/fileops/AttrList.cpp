// Attribute records packed from statx, and the bulk listing of a directory from getdents64.
// Only what a list asks for is stated: the statx mask follows the list's bits.
#include "host/fileops/AttrList.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace host {

namespace {

// Only feeds the worst-case size of a name field: pack copies a name whole, so this must stay at
// least as large as the longest name plus its NUL.
constexpr uint32_t kNameMax = 766;  // 255 UTF-16 units as UTF-8, with the NUL
// Bound on a full path with its NUL. Unlike kNameMax it is enforced: pack cuts a longer path to
// 1023 bytes, which keeps attr_max_record_size true.
constexpr uint32_t kPathMax = 1024;
// One getdents64 batch. DirAttrReader keeps it between calls, so entries that were listed but not
// yet packed wait there.
constexpr size_t kDentsBytes = 32768;

// Row order is record order: pack walks this table from top to bottom and advances by the fixed
// size, so moving a row moves its field for whoever parses the record. The two numbers are the
// fixed size and the most a field can take in total; they differ only for strings, whose fixed
// part is an 8-byte reference to text stored later. Fixed sizes must stay multiples of 4, as pack
// adds no padding between fields.
const AttrRow kRows[] = {
    {"ATTR_CMN_NAME", kGroupCommon, ATTR_CMN_NAME, 8, 8 + kNameMax, FSI_TYPE_STRING, true},
    {"ATTR_CMN_DEVID", kGroupCommon, ATTR_CMN_DEVID, 4, 4, FSI_TYPE_U32, true},
    {"ATTR_CMN_FSID", kGroupCommon, ATTR_CMN_FSID, 8, 8, FSI_TYPE_U32, true},
    {"ATTR_CMN_OBJTYPE", kGroupCommon, ATTR_CMN_OBJTYPE, 4, 4, FSI_TYPE_U32, true},
    {"ATTR_CMN_OBJID", kGroupCommon, ATTR_CMN_OBJID, 8, 8, FSI_TYPE_U32, true},
    {"ATTR_CMN_PAROBJID", kGroupCommon, ATTR_CMN_PAROBJID, 8, 8, FSI_TYPE_U32, true},
    {"ATTR_CMN_CRTIME", kGroupCommon, ATTR_CMN_CRTIME, 16, 16, FSI_TYPE_U64, true},
    {"ATTR_CMN_MODTIME", kGroupCommon, ATTR_CMN_MODTIME, 16, 16, FSI_TYPE_U64, true},
    {"ATTR_CMN_CHGTIME", kGroupCommon, ATTR_CMN_CHGTIME, 16, 16, FSI_TYPE_U64, true},
    {"ATTR_CMN_ACCTIME", kGroupCommon, ATTR_CMN_ACCTIME, 16, 16, FSI_TYPE_U64, true},
    {"ATTR_CMN_BKUPTIME", kGroupCommon, ATTR_CMN_BKUPTIME, 16, 16, FSI_TYPE_U64, true},
    {"ATTR_CMN_FNDRINFO", kGroupCommon, ATTR_CMN_FNDRINFO, 32, 32, FSI_TYPE_MASKED, true},
    {"ATTR_CMN_OWNERID", kGroupCommon, ATTR_CMN_OWNERID, 4, 4, FSI_TYPE_U32, true},
    {"ATTR_CMN_GRPID", kGroupCommon, ATTR_CMN_GRPID, 4, 4, FSI_TYPE_U32, true},
    {"ATTR_CMN_ACCESSMASK", kGroupCommon, ATTR_CMN_ACCESSMASK, 4, 4, FSI_TYPE_U32, true},
    {"ATTR_CMN_FLAGS", kGroupCommon, ATTR_CMN_FLAGS, 4, 4, FSI_TYPE_MASKED, true},
    {"ATTR_CMN_FILEID", kGroupCommon, ATTR_CMN_FILEID, 8, 8, FSI_TYPE_U64, true},
    {"ATTR_CMN_PARENTID", kGroupCommon, ATTR_CMN_PARENTID, 8, 8, FSI_TYPE_U64, true},
    {"ATTR_CMN_FULLPATH", kGroupCommon, ATTR_CMN_FULLPATH, 8, 8 + kPathMax, FSI_TYPE_STRING, false},
    {"ATTR_VOL_CAPABILITIES", kGroupVolume, ATTR_VOL_CAPABILITIES, 32, 32, FSI_TYPE_IGNORE, false},
    {"ATTR_VOL_ATTRIBUTES", kGroupVolume, ATTR_VOL_ATTRIBUTES, 40, 40, FSI_TYPE_IGNORE, false},
    {"ATTR_VOL_INFO", kGroupVolume, ATTR_VOL_INFO, 0, 0, FSI_TYPE_IGNORE, false},
    {"ATTR_DIR_LINKCOUNT", kGroupDir, ATTR_DIR_LINKCOUNT, 4, 4, FSI_TYPE_U32, true},
    {"ATTR_DIR_ENTRYCOUNT", kGroupDir, ATTR_DIR_ENTRYCOUNT, 4, 4, FSI_TYPE_U32, true},
    {"ATTR_DIR_MOUNTSTATUS", kGroupDir, ATTR_DIR_MOUNTSTATUS, 4, 4, FSI_TYPE_U32, false},
    {"ATTR_FILE_LINKCOUNT", kGroupFile, ATTR_FILE_LINKCOUNT, 4, 4, FSI_TYPE_U32, true},
    {"ATTR_FILE_TOTALSIZE", kGroupFile, ATTR_FILE_TOTALSIZE, 8, 8, FSI_TYPE_U64, true},
    {"ATTR_FILE_ALLOCSIZE", kGroupFile, ATTR_FILE_ALLOCSIZE, 8, 8, FSI_TYPE_U64, true},
    {"ATTR_FILE_IOBLOCKSIZE", kGroupFile, ATTR_FILE_IOBLOCKSIZE, 4, 4, FSI_TYPE_U32, false},
    {"ATTR_FILE_DATALENGTH", kGroupFile, ATTR_FILE_DATALENGTH, 8, 8, FSI_TYPE_U64, true},
    {"ATTR_FILE_DATAALLOCSIZE", kGroupFile, ATTR_FILE_DATAALLOCSIZE, 8, 8, FSI_TYPE_U64, true},
    {"ATTR_FILE_RSRCLENGTH", kGroupFile, ATTR_FILE_RSRCLENGTH, 8, 8, FSI_TYPE_U64, true},
    {"ATTR_FILE_RSRCALLOCSIZE", kGroupFile, ATTR_FILE_RSRCALLOCSIZE, 8, 8, FSI_TYPE_U64, true},
};

// Shared by the whole process and read with a relaxed load, which suffices as long as the pointer
// itself is the only thing published through it.
std::atomic<DeviceHook> gDeviceHook{nullptr};

// What one record is packed from.
struct Item {
    // The pointers in an item are borrowed: what they point at must live until pack returns.
    const struct statx *st;
    const char *name;  // the record's name
    uint64_t parentId;
    int dirfd;                   // what openPath is relative to (entry counts)
    const char *openPath;        // the item from dirfd
    unsigned openFlags;          // O_NOFOLLOW or 0
    // Read only for ATTR_CMN_FULLPATH. With dirPathIsItem false, pack appends a slash where needed
    // and then the name.
    const std::string *dirPath;  // full path of the directory holding the item, or the item's own
    bool dirPathIsItem;          // when it already names the item
    uint32_t mountStatus;
};

// Rounds up to a multiple of 4: 13 becomes 16, and 16 stays 16.
uint32_t align4(size_t n) { return static_cast<uint32_t>((n + 3) & ~size_t{3}); }

// Type and inode are asked for whatever the list holds: the type decides whether directory or file
// fields apply, and the inode goes to the device hook. A new row that reads another statx field
// needs its bit here too, or the field may come back unfilled.
unsigned statx_mask(const attrlist &list) {
    unsigned m = STATX_TYPE | STATX_INO;
    const uint32_t c = list.commonattr;
    if (c & ATTR_CMN_CRTIME) m |= STATX_BTIME;
    if (c & ATTR_CMN_MODTIME) m |= STATX_MTIME;
    if (c & ATTR_CMN_CHGTIME) m |= STATX_CTIME;
    if (c & ATTR_CMN_ACCTIME) m |= STATX_ATIME;
    if (c & ATTR_CMN_OWNERID) m |= STATX_UID;
    if (c & ATTR_CMN_GRPID) m |= STATX_GID;
    if (c & ATTR_CMN_ACCESSMASK) m |= STATX_MODE;
    if ((list.dirattr & ATTR_DIR_LINKCOUNT) || (list.fileattr & ATTR_FILE_LINKCOUNT))
        m |= STATX_NLINK;
    // One test covers the sizes and the block count, so a list with just a link count asks for
    // them as well.
    if (list.fileattr) m |= STATX_SIZE | STATX_BLOCKS;
    return m;
}

// Masks off the permission bits first, so 0100644 and 0100755 both give the regular type.
uint32_t obj_type(uint32_t mode) {
    switch (mode & S_IFMT) {
        case S_IFREG:
            return kObjTypeRegular;
        case S_IFDIR:
            return kObjTypeDirectory;
        case S_IFBLK:
            return kObjTypeBlock;
        case S_IFCHR:
            return kObjTypeCharacter;
        case S_IFLNK:
            return kObjTypeLink;
        case S_IFSOCK:
            return kObjTypeSocket;
        case S_IFIFO:
            return kObjTypeFifo;
        default:
            return kObjTypeNone;
    }
}

// Folds the device into one number, major above 20 bits of minor: major 8, minor 1 gives 0x800001.
// A hook, when set, receives that number and the inode and its result is used instead. Records and
// identity_of_fd both come through here, so their device numbers can be compared.
uint64_t device_of(const struct statx &st) {
    const uint64_t dev = (uint64_t{st.stx_dev_major} << 20) | (st.stx_dev_minor & 0xFFFFF);
    const DeviceHook hook = gDeviceHook.load(std::memory_order_relaxed);
    return hook ? hook(dev, st.stx_ino) : dev;
}

// The mount-root bit counts only when the attribute mask says the kernel and file system report
// it; otherwise a clear bit would not mean "not a mount point".
uint32_t mount_status_of(const struct statx &st) {
    uint32_t status = 0;
    if ((st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
        (st.stx_attributes & STATX_ATTR_MOUNT_ROOT))
        status |= DIR_MNTSTATUS_MNTPOINT;
    if (st.stx_attributes & STATX_ATTR_AUTOMOUNT) status |= DIR_MNTSTATUS_TRIGGER;
    return status;
}

// Entries of a directory but "." and ".."; 0 when it cannot be listed.
uint32_t count_entries(int dirfd, const char *name, unsigned openFlags) {
    // Opens a descriptor of its own, so the count starts at the first entry and does not move the
    // read position of dirfd.
    const int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | openFlags | O_CLOEXEC);
    if (fd < 0) return 0;
    alignas(8) char buf[16384];
    uint32_t count = 0;
    for (;;) {
        const long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n <= 0) break;
        for (long pos = 0; pos < n;) {
            uint16_t reclen;
            // In a getdents64 record the inode and offset take 16 bytes, then come the 2-byte
            // record length, a type byte and, at 19, the NUL-terminated name.
            std::memcpy(&reclen, buf + pos + 16, sizeof reclen);
            const char *d = buf + pos + 19;
            if (!(d[0] == '.' && (d[1] == 0 || (d[1] == '.' && d[2] == 0)))) ++count;
            pos += reclen;
        }
    }
    close(fd);
    return count;
}

// Asks procfs for the path behind a descriptor. readlink adds no NUL, so the string is built from
// the returned length; a path beyond 4095 bytes would be cut. On failure out is left as it was.
bool fd_path(int fd, std::string *out) {
    char link[64];
    char buf[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, buf, sizeof buf - 1);
    if (n < 0) return false;
    out->assign(buf, static_cast<size_t>(n));
    return true;
}

// Copied with memcpy because fields are only 4-byte aligned: the first one sits at offset 4, even
// when it is 8 bytes wide.
void put32(char *p, uint32_t v) { std::memcpy(p, &v, 4); }
void put64(char *p, uint64_t v) { std::memcpy(p, &v, 8); }
void put_time(char *p, int64_t sec, uint32_t nsec) {
    const attr_timespec t{sec, nsec};
    std::memcpy(p, &t, sizeof t);
}

uint32_t flags_of(const struct statx &st) {
    uint32_t f = 0;
    if (st.stx_attributes & STATX_ATTR_IMMUTABLE) f |= kFileFlagLocked;
    if (st.stx_attributes & STATX_ATTR_APPEND) f |= kFileFlagAppendOnly;
    return f;
}

// Fills two sets of per-group bit words: what a record can state, taken from the table, and the
// part of it the file system really stores. Each array needs room for kAttrGroups words.
void volume_attributes(const struct statx &st, uint32_t *valid, uint32_t *native) {
    for (int g = 0; g < kAttrGroups; ++g) valid[g] = native[g] = 0;
    for (const AttrRow &r : kRows) valid[r.group] |= r.bit;
    for (int g = 0; g < kAttrGroups; ++g) native[g] = valid[g];
    // Kept as zeros or computed, not stored by the file system.
    native[kGroupCommon] &= ~(ATTR_CMN_BKUPTIME | ATTR_CMN_FNDRINFO);
    // Without a birth time in the statx result, creation time is still stated as valid but not as
    // native; pack then leaves that field zero.
    if (!(st.stx_mask & STATX_BTIME)) native[kGroupCommon] &= ~ATTR_CMN_CRTIME;
    native[kGroupFile] &= ~(ATTR_FILE_RSRCLENGTH | ATTR_FILE_RSRCALLOCSIZE);
}

// Packs item's record for list into buf: its length, or -1 with ERANGE when it does not fit.
ssize_t pack(const attrlist &list, const Item &item, char *buf, size_t size) {
    // A record is a 4-byte total length, the fixed fields in table order, then the string bytes.
    // For a name and an object type with the name "a.txt": the fixed part is 4 + 8 + 4 = 16, the
    // text takes 6 bytes padded to 8, and the total is 24. On failure buf may be partly written.
    const struct statx &st = *item.st;
    const uint32_t type = obj_type(st.stx_mode);
    // Sums the fixed part before anything is written. Passing the size check below is what lets
    // the loop write fields through p without testing the bounds again; bits that have no table
    // row add nothing and are skipped.
    size_t fixed = 4;
    for (const AttrRow &r : kRows)
        if (attr_group(list, r.group) & r.bit) fixed += r.size;
    if (fixed > size) {
        errno = ERANGE;
        return -1;
    }
    // Strings are appended from here on while p moves through the fixed fields, so the two write
    // positions never meet.
    size_t var = align4(fixed);
    char *p = buf + 4;
    // Appends a string and stores a reference to it at p. It returns false, with nothing written,
    // when the padded text does not fit.
    auto put_ref = [&](const char *data, size_t len) -> bool {
        const size_t need = align4(len + 1);
        if (var + need > size) return false;
        std::memcpy(buf + var, data, len);
        std::memset(buf + var + len, 0, need - len);
        // The offset counts from the reference itself, not from the start of the record: in the
        // 24-byte example it is 16 - 4 = 12. The length includes the NUL, so "a.txt" gives 6.
        const attrreference ref{static_cast<int32_t>(buf + var - p),
                                static_cast<uint32_t>(len + 1)};
        std::memcpy(p, &ref, sizeof ref);
        var += need;
        return true;
    };
    // Worked out once per record, so a hook is called even when the list asks for no device field.
    const uint64_t dev = device_of(st);
    for (const AttrRow &r : kRows) {
        if (!(attr_group(list, r.group) & r.bit)) continue;
        // Clearing first makes zero the answer for a field that does not apply or has no value.
        // The field still takes its space, so offsets depend on the list and not on the kind of
        // item.
        std::memset(p, 0, r.size);
        bool ok = true;
        switch (r.group) {
            case kGroupCommon:
                switch (r.bit) {
                    case ATTR_CMN_NAME:
                        ok = put_ref(item.name, std::strlen(item.name));
                        break;
                    case ATTR_CMN_DEVID:
                        put32(p, static_cast<uint32_t>(dev));
                        break;
                    case ATTR_CMN_FSID:
                        put32(p, static_cast<uint32_t>(dev));
                        break;
                    case ATTR_CMN_OBJTYPE:
                        put32(p, type);
                        break;
                    case ATTR_CMN_OBJID:
                        put64(p, st.stx_ino);
                        break;
                    case ATTR_CMN_PAROBJID:
                        put64(p, item.parentId);
                        break;
                    case ATTR_CMN_CRTIME:
                        // Not every file system keeps a birth time; the time stays zero when statx
                        // did not supply one.
                        if (st.stx_mask & STATX_BTIME)
                            put_time(p, st.stx_btime.tv_sec, st.stx_btime.tv_nsec);
                        break;
                    case ATTR_CMN_MODTIME:
                        put_time(p, st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec);
                        break;
                    case ATTR_CMN_CHGTIME:
                        put_time(p, st.stx_ctime.tv_sec, st.stx_ctime.tv_nsec);
                        break;
                    case ATTR_CMN_ACCTIME:
                        put_time(p, st.stx_atime.tv_sec, st.stx_atime.tv_nsec);
                        break;
                    case ATTR_CMN_OWNERID:
                        put32(p, st.stx_uid);
                        break;
                    case ATTR_CMN_GRPID:
                        put32(p, st.stx_gid);
                        break;
                    case ATTR_CMN_ACCESSMASK:
                        // The whole mode goes out, file type bits included, not just the
                        // permissions.
                        put32(p, st.stx_mode);
                        break;
                    case ATTR_CMN_FLAGS:
                        put32(p, flags_of(st));
                        break;
                    case ATTR_CMN_FILEID:
                        put64(p, st.stx_ino);
                        break;
                    case ATTR_CMN_PARENTID:
                        put64(p, item.parentId);
                        break;
                    case ATTR_CMN_FULLPATH: {
                        // Works on a copy, since in a bulk listing the directory path is shared by
                        // the records that follow.
                        std::string path = item.dirPath ? *item.dirPath : std::string();
                        if (!item.dirPathIsItem) {
                            if (path.empty() || path.back() != '/') path += '/';
                            path += item.name;
                        }
                        // A path that is too long is shortened and does not fail the record.
                        if (path.size() >= kPathMax) path.resize(kPathMax - 1);
                        ok = put_ref(path.data(), path.size());
                        break;
                    }
                    default:  // backup time and Dirview information: zero here
                        break;
                }
                break;
            case kGroupVolume:
                if (r.bit == ATTR_VOL_CAPABILITIES) {
                    // Four capability words, then four that say which bits of the first four are
                    // meaningful. A bit set only in the second half is a definite "no": here
                    // searching and persistent object ids are known to be absent, while attribute
                    // listing is known to be present.
                    const uint32_t caps[8] = {0,
                                              kVolInterfaceReadDirAttr,
                                              0,
                                              0,
                                              kVolFormatPersistentObjectIds,
                                              kVolInterfaceSearchFS | kVolInterfaceReadDirAttr,
                                              0,
                                              0};
                    std::memcpy(p, caps, sizeof caps);
                } else if (r.bit == ATTR_VOL_ATTRIBUTES) {
                    uint32_t words[10];
                    volume_attributes(st, words, words + 5);
                    std::memcpy(p, words, sizeof words);
                }
                break;
            case kGroupDir:
                // For other types the directory fields stay zero but keep their place in the
                // record.
                if (type != kObjTypeDirectory) break;
                if (r.bit == ATTR_DIR_LINKCOUNT) put32(p, st.stx_nlink);
                // The costly field: it opens and reads the whole subdirectory for this one number.
                // A directory that cannot be opened counts as 0 and does not fail the record.
                if (r.bit == ATTR_DIR_ENTRYCOUNT)
                    put32(p, count_entries(item.dirfd, item.openPath, item.openFlags));
                if (r.bit == ATTR_DIR_MOUNTSTATUS) put32(p, item.mountStatus);
                break;
            case kGroupFile: {
                if (type != kObjTypeRegular) break;
                // statx counts blocks in units of 512 bytes whatever the file system's block size,
                // so 8 blocks are 4096 bytes.
                const uint64_t alloc = st.stx_blocks * 512;
                switch (r.bit) {
                    case ATTR_FILE_LINKCOUNT:
                        put32(p, st.stx_nlink);
                        break;
                    case ATTR_FILE_TOTALSIZE:
                    case ATTR_FILE_DATALENGTH:
                        put64(p, st.stx_size);
                        break;
                    case ATTR_FILE_ALLOCSIZE:
                    case ATTR_FILE_DATAALLOCSIZE:
                        put64(p, alloc);
                        break;
                    case ATTR_FILE_IOBLOCKSIZE:
                        put32(p, st.stx_blksize);
                        break;
                    // The resource fork sizes end up here and stay zero.
                    default:
                        break;
                }
                break;
            }
            default:
                break;
        }
        if (!ok) {
            errno = ERANGE;
            return -1;
        }
        p += r.size;
    }
    const uint32_t total = align4(var);
    if (total > size) {
        errno = ERANGE;
        return -1;
    }
    std::memset(buf + var, 0, total - var);
    // The length goes in last, when the strings are placed. It is a multiple of 4, so a reader can
    // step by it to the next record and find it aligned.
    put32(buf, total);
    return total;
}

int do_statx(int dirfd, const char *path, unsigned atflags, const attrlist &list,
             struct statx *st) {
    // AT_NO_AUTOMOUNT keeps a mere query from mounting anything, so an automount point is
    // described as it stands and can be reported as a trigger.
    return statx(dirfd, path, atflags | AT_NO_AUTOMOUNT | AT_STATX_SYNC_AS_STAT, statx_mask(list),
                 st);
}

bool valid_list(const attrlist *list) {
    // Both failures set EINVAL. The null test comes first, so callers may pass a null list
    // straight in.
    if (!list || list->bitmapcount != ATTR_BIT_MAP_COUNT) {
        errno = EINVAL;
        return false;
    }
    // Volume attributes are accepted only together with the ATTR_VOL_INFO bit.
    if ((list->volattr & ~ATTR_VOL_INFO) && !(list->volattr & ATTR_VOL_INFO)) {
        errno = EINVAL;
        return false;
    }
    return true;
}

// The name a record gives path: its last component, "/" for the root.
std::string last_name(const char *path) {
    // Trailing slashes go first: "/a/b/" gives "b", and "///" shrinks to "/". A path without a
    // slash is returned whole.
    std::string p(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p == "/") return p;
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

// The span views a static array, so it stays valid for the life of the process.
std::span<const AttrRow> attrTable_table() { return kRows; }

uint32_t attr_group(const attrlist &list, int group) {
    switch (group) {
        case kGroupCommon:
            return list.commonattr;
        case kGroupVolume:
            return list.volattr;
        case kGroupDir:
            return list.dirattr;
        case kGroupFile:
            return list.fileattr;
        default:
            // A group number that is none of the four above lands on the fork word.
            return list.forkattr;
    }
}

// The writable twin, which lets attr_known and other callers set bits by group number.
uint32_t &attr_group(attrlist &list, int group) {
    switch (group) {
        case kGroupCommon:
            return list.commonattr;
        case kGroupVolume:
            return list.volattr;
        case kGroupDir:
            return list.dirattr;
        case kGroupFile:
            return list.fileattr;
        default:
            return list.forkattr;
    }
}

attrlist attr_known(const attrlist &list) {
    // Keeps just the bits that have a table row. Since pack skips unknown bits silently, comparing
    // the result with the request shows what a record would leave out.
    attrlist out{ATTR_BIT_MAP_COUNT, 0, 0, 0, 0, 0, 0};
    for (const AttrRow &r : kRows) attr_group(out, r.group) |= attr_group(list, r.group) & r.bit;
    return out;
}

size_t attr_max_record_size(const attrlist &list) {
    // Starts at 4 for the length word. A list with only the name gives 4 + 774 = 778, rounded to
    // 780, which is also what pack needs at worst: 12 fixed bytes and 768 of padded text.
    size_t n = 4;
    for (const AttrRow &r : kRows)
        if (attr_group(list, r.group) & r.bit) n += r.maxSize;
    return align4(n);
}

int getattrlist_at(int dirfd, const char *path, const attrlist *list, void *buf, size_t size,
                   unsigned options) {
    if (!valid_list(list) || !path || !*path || !buf) {
        errno = EINVAL;
        return -1;
    }
    struct statx st;
    const bool nofollow = options & kAttrNoFollow;
    if (do_statx(dirfd, path, nofollow ? AT_SYMLINK_NOFOLLOW : 0, *list, &st) != 0) return -1;
    // The parent's id: through ".." for a directory, else the directory the name is in.
    std::string parent = path;
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    // The directory part of the path as written: "a/b" gives "a", "/a" gives "/", and a bare "a"
    // gives ".".
    const size_t slash = parent.rfind('/');
    if (slash == std::string::npos)
        parent = ".";
    else
        parent.resize(slash == 0 ? 1 : slash);
    // A directory is asked for its own "..", because its path may be "." or a followed link, where
    // cutting the text would name the wrong parent.
    const std::string up = S_ISDIR(st.stx_mode) ? std::string(path) + "/.." : parent;
    struct statx pst;
    // Failing to state the parent does not fail the call; the id is then 0.
    const uint64_t parentId =
        statx(dirfd, up.c_str(), AT_NO_AUTOMOUNT, STATX_INO, &pst) == 0 ? pst.stx_ino : 0;
    std::string full;
    if (list->commonattr & ATTR_CMN_FULLPATH) {
        // A relative path is put behind the working directory or the path of dirfd. The text is
        // joined as given, so "." and ".." components and links are not resolved.
        if (path[0] != '/') {
            if (dirfd == AT_FDCWD) {
                char cwd[4096];
                if (getcwd(cwd, sizeof cwd)) full = cwd;
            } else {
                (void)fd_path(dirfd, &full);
            }
            if (full.empty() || full.back() != '/') full += '/';
        }
        full += path;
    }
    // Held in a local because the item keeps only a pointer to its characters. For a followed link
    // this is the link's name, not the target's.
    const std::string name = last_name(path);
    const Item item{&st,   name.c_str(), parentId,
                    dirfd, path,         nofollow ? static_cast<unsigned>(O_NOFOLLOW) : 0u,
                    &full, true,         mount_status_of(st)};
    // The record length is dropped from the result; the caller finds it in the first word of buf.
    return pack(*list, item, static_cast<char *>(buf), size) < 0 ? -1 : 0;
}

int fgetattrlist_fd(int fd, const attrlist *list, void *buf, size_t size) {
    if (!valid_list(list) || !buf) {
        errno = EINVAL;
        return -1;
    }
    std::string path;
    // Goes back through the path because a name, a parent and a full path cannot be had from the
    // descriptor alone. Whatever made the lookup fail, the caller sees EBADF.
    if (!fd_path(fd, &path)) {
        errno = EBADF;
        return -1;
    }
    return getattrlist_at(AT_FDCWD, path.c_str(), list, buf, size, 0);
}

DirAttrReader::DirAttrReader(int dirfd, unsigned flags)
    : dirfd_(dirfd), flags_(flags), dents_(new char[kDentsBytes]) {}

int DirAttrReader::read(const attrlist &list, void *buf, size_t size, uint32_t maxCount,
                        bool *eof) {
    *eof = false;
    // Volume attributes are refused here, even with ATTR_VOL_INFO set.
    if (!valid_list(&list) || list.volattr) {
        errno = EINVAL;
        return -1;
    }
    // The directory's inode is the parent id of its entries, so one lookup serves the reader's
    // whole life.
    if (!dirIdKnown_) {
        struct statx st;
        if (statx(dirfd_, "", AT_EMPTY_PATH, STATX_INO, &st) != 0) return -1;
        dirId_ = st.stx_ino;
        dirIdKnown_ = true;
    }
    if ((list.commonattr & ATTR_CMN_FULLPATH) && dirPath_.empty()) (void)fd_path(dirfd_, &dirPath_);
    char *out = static_cast<char *>(buf);
    size_t used = 0;
    uint32_t count = 0;
    while (count < maxCount) {
        // Refills only when the batch is used up. A call that stopped early, on maxCount or a full
        // buffer, resumes at pos_ in the same batch.
        if (pos_ >= end_) {
            if (exhausted_) break;
            const long n = syscall(SYS_getdents64, dirfd_, dents_.get(), kDentsBytes);
            if (n < 0) {
                if (count) break;  // the error comes back on the next call
                return -1;
            }
            // The end is known only once getdents64 returns nothing. A call that stops at maxCount
            // on the very last entry therefore reports eof false, and the next one returns 0 with
            // eof true.
            if (n == 0) {
                exhausted_ = true;
                break;
            }
            pos_ = 0;
            end_ = static_cast<size_t>(n);
        }
        const char *ent = dents_.get() + pos_;
        uint16_t reclen;
        std::memcpy(&reclen, ent + 16, sizeof reclen);
        const unsigned char dtype = static_cast<unsigned char>(ent[18]);
        const char *name = ent + 19;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) {
            pos_ += reclen;
            continue;
        }
        // Some file systems do not give a type in the listing. Such entries pass the filter, so a
        // caller that needs certainty must ask for the object type.
        if ((flags_ & kOnlyFilesAndDirs) && dtype != DT_REG && dtype != DT_DIR &&
            dtype != DT_UNKNOWN) {
            pos_ += reclen;
            continue;
        }
        struct statx st;
        if (do_statx(dirfd_, name, AT_SYMLINK_NOFOLLOW, list, &st) != 0) {
            pos_ += reclen;  // gone since the listing, or not ours to state
            continue;
        }
        const Item item{&st,       name,  dirId_,
                        dirfd_,    name,  static_cast<unsigned>(O_NOFOLLOW),
                        &dirPath_, false, mount_status_of(st)};
        const ssize_t n = pack(list, item, out + used, size - used);
        // pos_ has not moved, so the entry is not lost. If it was the first of this call, the
        // caller gets ERANGE and can try again with a larger buffer.
        if (n < 0) {
            if (count) break;  // this entry starts the next call
            return -1;
        }
        // Record lengths are multiples of 4, so records follow one another without gaps.
        used += static_cast<size_t>(n);
        ++count;
        pos_ += reclen;
    }
    *eof = exhausted_ && pos_ >= end_;
    return static_cast<int>(count);
}

int identity_of_fd(int fd, uint32_t *device, uint64_t *inode) {
    struct statx st;
    // The empty path makes statx describe the descriptor itself. On failure neither output is
    // touched.
    if (statx(fd, "", AT_EMPTY_PATH, STATX_INO, &st) != 0) return -1;
    *device = static_cast<uint32_t>(device_of(st));
    *inode = st.stx_ino;
    return 0;
}

int volume_capabilities(int fd, uint32_t *format, uint32_t *interfaces) {
    struct statx st;
    // The result of statx is not used; the call only makes a bad descriptor fail. The answer is
    // the same for every volume and agrees with what pack states for ATTR_VOL_CAPABILITIES.
    if (statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &st) != 0) return -1;
    // No catalog search and no id-addressed paths; directory entries come with attributes.
    *format = 0;
    *interfaces = kVolInterfaceReadDirAttr;
    return 0;
}

bool is_cloud_placeholder(const char *) { return false; }

// Null brings back the plain device number. The hook is loaded anew for each record, so a change
// during a listing shows in the entries that follow, and it may be called from several threads at
// once.
void set_attr_device_hook(DeviceHook hook) { gDeviceHook.store(hook); }

}  // namespace host
