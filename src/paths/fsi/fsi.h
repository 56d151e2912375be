// File-system iterators: a walk that lists directories in bulk with packed attribute records, and
// the hybrid that answers a catalog search on such a walk (no file system here can search by
// itself, so a catalog-only iterator cannot be created: ENOTSUP). An iterator belongs to one
// thread at a time; only fsi_suspend may come from another.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "host/fileops/AttrList.h"

struct FSI;

// One item handed to the callback. path and name stay valid during the call only.
struct FSIENT {
    int level;  // 0 the walk's root, 1 its entries, ...
    int visit;  // kFSIVisitFile, kFSIVisitEnter or kFSIVisitLeave
    uint64_t pathlen;
    char *path;  // from the walk's root, as the root was given
    uint64_t namelen;
    char *name;        // inside path; "/" or "." for such a root
    int error;         // why a directory could not be opened or listed, else 0
    int placeholder;   // 1 while the entry is a cloud placeholder not yet downloaded
    void *attributes;  // the entry's raw attribute record
};

enum : int { kFSIVisitFile = 0, kFSIVisitEnter = 1, kFSIVisitLeave = 2 };
// Callback answers.
enum : int { kFSIContinue = 0, kFSIStop = 1, kFSISkipSubtree = 2 };
// Iterator kinds.
enum : int { kFSIKindWalk = 0, kFSIKindSearch = 1, kFSIKindHybrid = 2 };

// Walk options.
enum : int {
    kFSIWalkSkipSeenIds = 0x1,      // hard links: an id already seen is not reported again
    kFSIWalkIdPathsMask = 0x6,      // id-addressed paths: none here, so ignored (directories
                                    // are opened relative to their parent, resolving no path)
    kFSIWalkReaddirMask = 0x18,     // 0x18 always, 0x10 never list with readdir
    kFSIWalkReportAsListed = 0x20,  // files reported while their directory is listed
    kFSIWalkPlaceholders = 0x40,    // entered directories tested for cloud placeholders
    kFSIWalkRawRecords = 0x80,      // hybrid: the caller gets raw records, unmapped
};

// Catalog search options.
enum : int {
    kFSISearchStart = 0x1,
    kFSISearchPartialNames = 0x2,
    kFSISearchMatchDirs = 0x4,
    kFSISearchMatchFiles = 0x8,
    kFSISearchSkipInvisible = 0x20,
    kFSISearchSkipPackages = 0x40,
    kFSISearchNegate = static_cast<int>(0x80000000u),
};

// Walk limits: deeper directories and longer listings are reported with an error, not followed.
constexpr int kFSIMaxDepth = 512;
constexpr uint32_t kFSIMaxEntriesPerDirectory = 1u << 22;
constexpr uint32_t kFSIEntriesPerListing = 1024;

typedef int (*fsi_callback)(FSI *iterator, FSIENT *entry, void *context, int error,
                            void *attributes);
using fsi_block = std::function<int(FSI *iterator, FSIENT *entry, int error, void *attributes)>;

// How a raw record's fields land in a target record. Offsets 0 in the raw record mean absent
// (offset 0 is the record's length).
struct FSIATTRDESC {
    struct Field {
        uint32_t size;
        uint32_t rawOffset;
        uint32_t targetOffset;
        bool variable;
        bool searchable;
        uint8_t type;
        uint8_t group;
        uint32_t bit;
        uint32_t maxSize;
    };
    uint32_t count;
    uint32_t dirFirst, dirCount;
    uint32_t fileFirst, fileCount;
    uint32_t objTypeOffset;  // in the raw record, 0 when absent
    uint32_t accessOffset;   // the access mask in the raw record, 0 when absent
    uint32_t fileIdOffset;   // in the raw record, 0 when absent
    uint32_t targetFixedSize;
    size_t maxRawSize;
    Field fields[48];
};

FSI *fsi_create_walk(const char *root, const attrlist *attrs, size_t recordSize, int options);
// Catalog search: no volume here can search, so NULL with ENOTSUP (or EINVAL for bad arguments).
FSI *fsi_create_search(const char *root, const attrlist *attrs, size_t recordSize,
                       int searchOptions, const attrlist *searchAttrs, const void *params1,
                       const void *params2, int fsiOptions, double timeLimit);
FSI *fsi_create_hybrid(const char *root, const attrlist *attrs, size_t recordSize,
                       int searchOptions, const attrlist *searchAttrs, const void *params1,
                       const void *params2, int walkOptions, double timeLimit);

// 0 finished (or suspended: fsi_is_suspended), -1 stopped by the callback, 1 failed with errno.
int fsi_iterate_f(FSI *iterator, void *context, fsi_callback callback);
int fsi_iterate(FSI *iterator, const fsi_block &block);
// -2 when the walk cannot be created.
int fsi_walk_once(const char *root, const attrlist *attrs, size_t recordSize, int options,
                  const fsi_block &block);
int fsi_walk_once_f(const char *root, const attrlist *attrs, size_t recordSize, int options,
                    void *context, fsi_callback callback);
int fsi_search_once(const char *root, const attrlist *attrs, size_t recordSize, int searchOptions,
                    const attrlist *searchAttrs, const void *params1, const void *params2,
                    int fsiOptions, double timeLimit, const fsi_block &block);

void fsi_close(FSI *iterator);
void fsi_suspend(FSI *iterator);
int fsi_reset(FSI *iterator);
int fsi_level(FSI *iterator);
int64_t fsi_total_descriptor_count();
int64_t fsi_total_iterator_count();
int fsi_get_type(FSI *iterator);
const attrlist *fsi_get_attrs(FSI *iterator);
bool fsi_is_suspended(FSI *iterator);

// Attribute records.
size_t fsi_attr_size(const attrlist *attrs);
size_t fsi_attr_offset(const attrlist *attrs, const attrlist *one);
uint32_t fsi_attr_mapping_descriptor(const attrlist *raw, const attrlist *target,
                                     FSIATTRDESC *desc);
// target must hold fsi_attr_size of the descriptor's target list.
size_t fsi_copy_attr(const FSIATTRDESC *desc, const void *raw, void *target);
bool fsi_compare_attr(int searchOptions, const FSIATTRDESC *desc, const void *raw,
                      const void *params1, const void *params2);

// Builders of target records. Each finds its attribute's slot through the list; false when the
// list does not hold it (or, for data, when it does not fit the record's size).
bool fsi_attr_set_scalar(const attrlist *attrs, void *record, int group, uint32_t bit,
                         uint64_t value);
bool fsi_attr_set_fixed_data(const attrlist *attrs, void *record, int group, uint32_t bit,
                             const void *data, size_t length);
bool fsi_attr_set_variable_data(const attrlist *attrs, void *record, size_t recordSize, int group,
                                uint32_t bit, const void *data, size_t length);
bool fsi_attr_set_string(const attrlist *attrs, void *record, size_t recordSize, int group,
                         uint32_t bit, const char *string);
// Writes the record's total length: the fixed part and the variable data written so far.
void fsi_attr_finalize(const attrlist *attrs, void *record);

// The string an attribute reference at ref names, or nullptr when it lies outside the record.
const char *fsi_attr_string(const void *record, const void *ref);
