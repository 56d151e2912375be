// Directory update set: the in-memory tree of the directories whose documents changed since the
// last flush, each node holding the posting list of its documents (placed, added by a move or
// removed) like a term's, older postings in the owning term update set's PostingBase. Child
// tables are open-addressed by a quick hash of the 64-bit id with tombstones. The tree has no lock
// of its own: the term update set's lock covers it. Every walk is iterative, so no path depth
// reaches the stack.
#pragma once

#include <cstdint>

#include "common/streams/StoreStream.h"
#include "postings/PostingBase.h"

struct CIUpdateChildren;

// Node ids: 0 empty slot, 1 tombstone, 2 the volume root; live children are 3 and above.
constexpr uint64_t kDirectoryEmpty = 0;
constexpr uint64_t kDirectoryTombstone = 1;
constexpr uint64_t kDirectoryRootId = 2;

struct CIUpdateDirectory_t {
    uint64_t fileid;
    CIUpdateChildren *children;  // or NULL
    TermUpdate lastPosting;      // newest posting; none while its low 32 id bits are 0
};
static_assert(sizeof(CIUpdateDirectory_t) == 32);

struct CIUpdateChildren {
    uint64_t childCount;  // live children
    uint64_t pageSize;    // a power of two, at least 4; pageSize - 1 usable slots
    CIUpdateDirectory_t nodes[1];
};

inline bool directoryHasPostings(const CIUpdateDirectory_t &d) {
    return static_cast<uint32_t>(d.lastPosting.upd.docId) != 0;
}

// The child with id (or NULL); *slot receives its slot or, when absent, where it would go.
CIUpdateDirectory_t *findChild(CIUpdateChildren *table, uint64_t id, uint64_t *slot);
// Places node in the parent's table at slot (from findChild), doubling the table first when it
// is too full (live children move with their tables and postings); the node's new place.
CIUpdateDirectory_t *insertDirectory(CIUpdateDirectory_t *parent, uint64_t slot,
                                     const CIUpdateDirectory_t &node);
// Places node (whose id must be absent) by its own probe.
CIUpdateDirectory_t *doInsertDirectory(CIUpdateChildren *table, const CIUpdateDirectory_t &node);
// The node reached from node by path[index], path[index - 1], ..., path[0]; index -1 is node
// itself. Missing nodes are made with create, else the result is NULL.
CIUpdateDirectory_t *getDirectory(CIUpdateDirectory_t *node, int index, const uint64_t *path,
                                  bool create);
void checkDirectory(const CIUpdateDirectory_t *node);
// Frees the node's table and every subtree below it; the node itself stays.
void freeDirectory(CIUpdateDirectory_t *node);
void freeDirectoryUpdates(CIUpdateDirectory_t *root);

// Records document docId under the directory that parents names (the document's parent first,
// then its ancestors, possibly ending with the root id): append gives a relative posting (docId
// relative to the set's base), add and remove an update posting (absolute) of type 2 or 0. A path
// whose ids below the root are not all above 2, or that names a directory as its own parent, is
// refused: kErrInvalid, nothing recorded (logged). Otherwise 0.
[[nodiscard]] int appendChildFile(PostingBase *base, CIUpdateDirectory_t *root, int depth,
                                  const uint64_t *parents, uint64_t docId);
[[nodiscard]] int addChildFile(PostingBase *base, CIUpdateDirectory_t *root, int depth,
                               const uint64_t *parents, uint64_t docId);
[[nodiscard]] int removeChildFile(PostingBase *base, CIUpdateDirectory_t *root, int depth,
                                  const uint64_t *parents, uint64_t docId);

// Moves the directory named by oldPath (the directory first) below the parent named by
// newParentPath, with its postings and subtree. False when the directory is not in the tree, and
// (logged) for paths that cannot be recorded, a move below itself, or a target that holds the
// directory already (then nothing changes).
bool moveDirectory(CIUpdateDirectory_t *root, int oldDepth, const uint64_t *oldPath, int newDepth,
                   const uint64_t *newParentPath);

// Calls block with the newest posting of the scope's directory, or (recursive) of every directory
// of its subtree with postings, parents first.
typedef void (*DirectoryPostingBlock)(TermUpdate *posting, void *context);
void applyToChildren(CIUpdateDirectory_t *root, int depth, const uint64_t *path, bool recursive,
                     DirectoryPostingBlock block, void *context);

// Stream form, pre-order from the root: id (64-bit base-128); the posting list and a 0, or a lone
// 0 without postings; the child count and the children, or a lone 0 without a table.
// store returns 1; restore 1, or 0 for a damaged or truncated tree, the root then left empty.
// A stream that ends where the root would start restores the empty root.
int storeDirStoreUpdateSet(const PostingBase *base, CIUpdateDirectory_t *root,
                           store_stream_t *stream);
int restoreDirStoreUpdateSet(PostingBase *base, CIUpdateDirectory_t *root, store_stream_t *stream);
