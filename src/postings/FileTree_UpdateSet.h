// Directory update set: the in-memory tree of the directories whose documents changed since the
// last flush, each node holding the posting list of its documents (placed, added by a move or
// removed) like a term's, older postings in the owning term update set's PostingBase. Child
// tables are open-addressed by a quick hash of the 64-bit id with tombstones. The tree has no lock
// of its own: the term update set's lock covers it. Every walk is iterative, so no path depth
// reaches the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/KIAlloc.h"
#include "base/KIHash.h"
#include "base/KILog.h"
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

// The child-table mechanics of in-memory directory trees, for any node of 32 bytes that begins
// with {u64 fileid, table *children} and any table {u64 childCount, u64 pageSize, nodes[]}: the
// update set's tree below and the directory overlay's (paths/FileTree_Overlay) share them.
namespace ki::dirtree {

template <class Table>
using NodeOf = std::remove_reference_t<decltype(std::declval<Table &>().nodes[0])>;

// A zeroed table with room for pageSize nodes after its header; NULL without memory.
template <class Table>
Table *new_table(uint64_t pageSize) {
    auto *t =
        static_cast<Table *>(calloc(1, offsetof(Table, nodes) + pageSize * sizeof(NodeOf<Table>)));
    if (t) t->pageSize = pageSize;
    return t;
}

template <class Table>
bool too_full(const Table *t) {
    return 5 * t->childCount + 5 >= 4 * t->pageSize - 4;
}

// The child with id (or NULL); *slot receives its slot or, when absent, where it would go: the
// first tombstone passed, else the empty slot that ended the probe.
template <class Table>
NodeOf<Table> *find_child(Table *table, uint64_t id, uint64_t *slot) {
    const uint64_t slots = table->pageSize - 1;
    const uint64_t s = QVHashQuick64(id) & (table->pageSize - 1);
    uint64_t i = s ? s - 1 : 0;
    uint64_t tombstone = UINT64_MAX;
    for (uint64_t probe = 0; probe < table->pageSize; ++probe) {
        NodeOf<Table> *n = &table->nodes[i];
        if (n->fileid == id) {
            *slot = i;
            return n;
        }
        if (n->fileid == 0) break;
        if (n->fileid == 1 && tombstone == UINT64_MAX) tombstone = i;
        i = i + 1 == slots ? 0 : i + 1;
    }
    *slot = tombstone != UINT64_MAX ? tombstone : i;
    return nullptr;
}

template <class Node>
void check_node(const Node *node) {
    KI_CHECK(__FILE__, node->fileid != 0, "directory->fileid");
    if (node->children)
        KI_CHECK(__FILE__, node->children->childCount < node->children->pageSize - 1,
                 "directory->children->childCount < directory->children->pageSize-1");
}

template <class Table>
NodeOf<Table> *do_insert(Table *table, const NodeOf<Table> &node) {
    uint64_t slot;
    NodeOf<Table> *dir = find_child(table, node.fileid, &slot);
    KI_CHECK(__FILE__, dir == nullptr, "dir==0");
    KI_CHECK(__FILE__, table->childCount < table->pageSize - 1,
             "directory->children->childCount < directory->children->pageSize-1");
    table->nodes[slot] = node;
    ++table->childCount;
    return &table->nodes[slot];
}

// Places node below parent at slot (from find_child), doubling the table first when it is too
// full: live nodes move with their tables and payloads. The node's new place.
template <class Node>
Node *insert_child(Node *parent, uint64_t slot, const Node &node) {
    using Table = std::remove_pointer_t<decltype(parent->children)>;
    check_node(parent);
    KI_CHECK(__FILE__, node.fileid > 2, "newDirectory.fileid >2", "got file id %lld",
             static_cast<long long>(node.fileid));
    KI_CHECK(__FILE__, node.fileid != parent->fileid, "newDirectory.fileid != directory->fileid");
    Table *t = parent->children;
    if (!t) {
        parent->children = new_table<Table>(4);
        KI_CHECK_ALLOC(__FILE__, parent->children, "directory->children");
        return do_insert(parent->children, node);
    }
    if (too_full(t)) {
        Table *grown = new_table<Table>(t->pageSize * 2);
        KI_CHECK_ALLOC(__FILE__, grown, "directory->children");
        for (uint64_t i = 0; i + 1 < t->pageSize; ++i)
            if (t->nodes[i].fileid >= 2) do_insert(grown, t->nodes[i]);
        Node *placed = do_insert(grown, node);
        free(t);
        parent->children = grown;
        return placed;
    }
    KI_CHECK(__FILE__, t->nodes[slot].fileid <= 1, "directory->children->nodes[slot].fileid<=1");
    t->nodes[slot] = node;
    ++t->childCount;
    return &t->nodes[slot];
}

// The node reached from node by path[index], path[index - 1], ..., path[0]; index -1 is node
// itself. Missing nodes are made (zeroed but for their id) with create, else the result is NULL.
template <class Node>
Node *get_node(Node *node, int index, const uint64_t *path, bool create) {
    KI_CHECK(__FILE__, index >= -1, "depth >= 0");
    for (int i = index; i >= 0; --i) {
        uint64_t slot = 0;
        Node *child = node->children ? find_child(node->children, path[i], &slot) : nullptr;
        if (!child) {
            if (!create) return nullptr;
            Node fresh{};
            fresh.fileid = path[i];
            child = insert_child(node, slot, fresh);
        }
        node = child;
    }
    return node;
}

// Pre-order over the live children of a table and their subtrees, children in slot order;
// f(node) for each. Iterative: no depth reaches the stack.
template <class Table, class F>
void for_each_below(Table *table, F &&f) {
    struct Frame {
        Table *table;
        uint64_t next;
    };
    std::vector<Frame> stack;
    if (table && table->pageSize > 1) stack.push_back({table, 0});
    while (!stack.empty()) {
        Frame &top = stack.back();
        const uint64_t slots = top.table->pageSize - 1;
        while (top.next < slots && top.table->nodes[top.next].fileid < 2) ++top.next;
        if (top.next == slots) {
            stack.pop_back();
            continue;
        }
        NodeOf<Table> *node = &top.table->nodes[top.next++];
        f(node);
        if (node->children && node->children->pageSize > 1) stack.push_back({node->children, 0});
    }
}

// Frees the node's table and every table below it, calling f(node) first for each live node
// below (to free what a node owns); the node itself stays.
template <class Node, class F>
void free_below(Node *node, F &&f) {
    using Table = std::remove_pointer_t<decltype(node->children)>;
    if (!node->children) return;
    std::vector<Table *> tables{node->children};
    for_each_below(node->children, [&](Node *n) {
        f(n);
        if (n->children) tables.push_back(n->children);
    });
    for (Table *t : tables) free(t);
    node->children = nullptr;
}

}  // namespace ki::dirtree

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
