// Attribute lists and packed attribute records over statx and getdents64: the record asked of one
// name (getattrlist_at) and the bulk listing of a directory with a record per entry
// (DirAttrReader). A record is a u32 total length, then each requested attribute in table order
// at its packed size; variable data (names, paths) follows the fixed part, reached through an
// attribute reference whose offset counts from the reference itself.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct attrlist {
    uint16_t bitmapcount;  // ATTR_BIT_MAP_COUNT
    uint16_t reserved;
    uint32_t commonattr;
    uint32_t volattr;
    uint32_t dirattr;
    uint32_t fileattr;
    uint32_t forkattr;
};

struct attrreference {
    int32_t attr_dataoffset;  // from this reference to the data
    uint32_t attr_length;     // bytes of data, a string's NUL included
};

struct attr_timespec {
    int64_t tv_sec;
    int64_t tv_nsec;
};

enum : uint16_t { ATTR_BIT_MAP_COUNT = 5 };

// Attribute bits, per group. A record holds them in ascending bit order, group by group.
enum : uint32_t {
    ATTR_CMN_NAME = 1u << 0,         // attrreference: UTF-8 name with its NUL
    ATTR_CMN_DEVID = 1u << 1,        // u32 device (major << 20 | minor)
    ATTR_CMN_FSID = 1u << 2,         // two u32: device, 0
    ATTR_CMN_OBJTYPE = 1u << 3,      // u32 kObjType...
    ATTR_CMN_OBJID = 1u << 4,        // two u32: low and high word of the file id
    ATTR_CMN_PAROBJID = 1u << 5,     // two u32: low and high word of the parent's id
    ATTR_CMN_CRTIME = 1u << 6,       // attr_timespec (birth time; zero where none is kept)
    ATTR_CMN_MODTIME = 1u << 7,      // attr_timespec
    ATTR_CMN_CHGTIME = 1u << 8,      // attr_timespec
    ATTR_CMN_ACCTIME = 1u << 9,      // attr_timespec
    ATTR_CMN_BKUPTIME = 1u << 10,    // attr_timespec, always zero
    ATTR_CMN_FNDRINFO = 1u << 11,    // 32 bytes of Dirview information, big-endian; zero here
    ATTR_CMN_OWNERID = 1u << 12,     // u32
    ATTR_CMN_GRPID = 1u << 13,       // u32
    ATTR_CMN_ACCESSMASK = 1u << 14,  // u32 st_mode
    ATTR_CMN_FLAGS = 1u << 15,       // u32 kFileFlag... bits
    ATTR_CMN_FILEID = 1u << 16,      // u64 inode number
    ATTR_CMN_PARENTID = 1u << 17,    // u64 inode number of the directory listed
    ATTR_CMN_FULLPATH = 1u << 18,    // attrreference: absolute path with its NUL

    ATTR_VOL_CAPABILITIES = 1u << 0,  // u32 capabilities[4], u32 valid[4]
    ATTR_VOL_ATTRIBUTES = 1u << 1,    // u32 valid[5], u32 native[5]: what the volume gives
    ATTR_VOL_INFO = 1u << 31,         // asks for volume attributes; no data of its own

    ATTR_DIR_LINKCOUNT = 1u << 0,    // u32
    ATTR_DIR_ENTRYCOUNT = 1u << 1,   // u32 entries but "." and ".."
    ATTR_DIR_MOUNTSTATUS = 1u << 2,  // u32 DIR_MNTSTATUS_... bits

    ATTR_FILE_LINKCOUNT = 1u << 0,      // u32
    ATTR_FILE_TOTALSIZE = 1u << 1,      // u64 logical size of all forks
    ATTR_FILE_ALLOCSIZE = 1u << 2,      // u64 allocated size of all forks
    ATTR_FILE_IOBLOCKSIZE = 1u << 3,    // u32
    ATTR_FILE_DATALENGTH = 1u << 4,     // u64
    ATTR_FILE_DATAALLOCSIZE = 1u << 5,  // u64 (512-byte blocks times 512)
    ATTR_FILE_RSRCLENGTH = 1u << 6,     // u64, 0: no resource forks here
    ATTR_FILE_RSRCALLOCSIZE = 1u << 7,  // u64, 0
};

enum : uint32_t { DIR_MNTSTATUS_MNTPOINT = 0x1, DIR_MNTSTATUS_TRIGGER = 0x2 };

// Object types: the file-type codes of the attribute records.
enum : uint32_t {
    kObjTypeNone = 0,
    kObjTypeRegular = 1,
    kObjTypeDirectory = 2,
    kObjTypeBlock = 3,
    kObjTypeCharacter = 4,
    kObjTypeLink = 5,
    kObjTypeSocket = 6,
    kObjTypeFifo = 7,
};

// ATTR_CMN_FLAGS bits. The lowest is what a search for locked items asks about.
enum : uint32_t { kFileFlagLocked = 0x1, kFileFlagAppendOnly = 0x2 };

// Volume capability words: index 0 the format, index 1 the interfaces.
enum : uint32_t {
    kVolFormatPersistentObjectIds = 0x1,
    kVolInterfaceSearchFS = 0x1,
    kVolInterfaceReadDirAttr = 0x8,
};

// Field types of the attribute table.
enum : uint8_t {
    FSI_TYPE_IGNORE = 0,
    FSI_TYPE_U32 = 1,     // a run of u32 values
    FSI_TYPE_U64 = 2,     // a run of u64 values
    FSI_TYPE_STRING = 3,  // an attribute reference
    FSI_TYPE_MASKED = 4,  // raw u32 words compared under a mask
};

namespace host {

// Words of a record, which need not be aligned.
inline uint16_t record_u16(const void *p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline uint32_t record_u32(const void *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline uint64_t record_u64(const void *p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

enum AttrGroup : uint8_t { kGroupCommon, kGroupVolume, kGroupDir, kGroupFile, kGroupFork };
constexpr int kAttrGroups = 5;

// One row of the attribute table: packed size in a record and the largest size with its data.
struct AttrRow {
    const char *name;
    uint8_t group;
    uint32_t bit;
    uint32_t size;
    uint32_t maxSize;
    uint8_t type;
    bool searchable;
};

// The attribute table, in record order: common, volume, directory, file, fork.
std::span<const AttrRow> attrTable_table();

// The group words of a list, indexed by AttrGroup.
uint32_t attr_group(const attrlist &list, int group);
uint32_t &attr_group(attrlist &list, int group);
// The bits of the list that the table knows, group by group (unknown bits dropped).
attrlist attr_known(const attrlist &list);

// Largest record the list can produce.
size_t attr_max_record_size(const attrlist &list);

// Options of getattrlist_at.
enum : unsigned { kAttrNoFollow = 0x1 };

// The record of path (relative to dirfd, AT_FDCWD for the thread-independent process directory)
// into buf: 0, or -1 with errno (ERANGE when buf is too small for it). A list with ATTR_VOL_INFO
// describes the volume that holds path.
int getattrlist_at(int dirfd, const char *path, const attrlist *list, void *buf, size_t size,
                   unsigned options);
int fgetattrlist_fd(int fd, const attrlist *list, void *buf, size_t size);

// Bulk listing of an open directory: records of its entries but "." and "..", as many as fit per
// call. Entries that vanish between the listing and their statx are passed over.
class DirAttrReader {
public:
    enum : unsigned {
        kOnlyFilesAndDirs = 0x1,  // entries listed as neither are not stated nor returned
    };
    // dirfd stays the caller's; it must stay open while the reader is used.
    DirAttrReader(int dirfd, unsigned flags);
    DirAttrReader(const DirAttrReader &) = delete;
    DirAttrReader &operator=(const DirAttrReader &) = delete;

    // Up to maxCount records, one after another (each a multiple of 4 bytes), into buf: their
    // count, or -1 with errno. *eof is set once the directory has no more entries.
    int read(const attrlist &list, void *buf, size_t size, uint32_t maxCount, bool *eof);

private:
    int dirfd_;
    unsigned flags_;
    uint64_t dirId_ = 0;
    bool dirIdKnown_ = false;
    std::unique_ptr<char[]> dents_;  // getdents64 buffer, not cleared
    size_t pos_ = 0;
    size_t end_ = 0;
    bool exhausted_ = false;
    std::string dirPath_;  // for ATTR_CMN_FULLPATH, found on first need
};

// Device (as records give it) and inode of the open file fd: 0, or -1 with errno.
int identity_of_fd(int fd, uint32_t *device, uint64_t *inode);

// Capabilities of the volume holding the open file fd: format and interface words.
int volume_capabilities(int fd, uint32_t *format, uint32_t *interfaces);

// Whether the path names a cloud placeholder not yet downloaded: never, here.
bool is_cloud_placeholder(const char *path);

// Test seam: maps (device, inode) of every stated item to the device the records report, so a
// test can make a directory look like another volume's. nullptr restores the real devices.
using DeviceHook = uint64_t (*)(uint64_t device, uint64_t inode);
void set_attr_device_hook(DeviceHook hook);

}  // namespace host
