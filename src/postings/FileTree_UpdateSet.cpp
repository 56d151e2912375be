// Directory update set: child tables, path walks, posting records, moves, scoped postings and the
// stream form. Paths come from callers and streams from files, so both are checked before they
// can reach the tree's invariants.
#include "postings/FileTree_UpdateSet.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/KIAlloc.h"
#include "base/KIErrors.h"
#include "base/KIHash.h"
#include "base/KILog.h"
#include "postings/disk_utils.h"

namespace {

// Records documents in a tree of directories, moves directories with all they hold, and writes the
// tree to a stream or reads it back. Paths run leaf first, so a walk starts at the last entry and
// ends at path[0]; depth 0 means the root. The table work is left to the ki::dirtree templates,
// whose checks are kept by refusing unsound paths and streams beforehand. Node pointers lead into
// the child tables, so an insertion that doubles a table makes earlier pointers into it stale.
enum class Record { append, add, remove };

constexpr uint64_t kCheckedChildCount = 4096;

// Drops a trailing root id: paths may or may not end with it.
int normalized_depth(const CIUpdateDirectory_t *root, int depth, const uint64_t *path) {
    if (depth > 0 && (path[depth - 1] == root->fileid || path[depth - 1] == kDirectoryRootId))
        --depth;
    return depth;
}

// Every id of a normalized path becomes a node below the root: all must be live ids, and none
// its own parent.
bool path_is_sound(const uint64_t *path, int depth) {
    for (int i = 0; i < depth; ++i) {
        // Ids are unsigned, so this refuses 0, 1 and 2. A search for 0 or 1 would match an unused
        // slot as though it were a child.
        if (path[i] <= kDirectoryRootId) {
            kiLogError(LOG_PATH, "Got parent[%d] with id %lld depth: %d", i,
                       static_cast<long long>(path[i]), depth);
            return false;
        }
        if (i + 1 < depth && path[i] == path[i + 1]) {
            kiLogError(LOG_PATH, "Got parent with id %lld twice in a row",
                       static_cast<long long>(path[i]));
            return false;
        }
    }
    return true;
}

int do_child_file(PostingBase *base, CIUpdateDirectory_t *root, int depth, const uint64_t *parents,
                  uint64_t docId, Record kind) {
    // directoryHasPostings takes low 32 id bits of 0 as no posting, so a document such as
    // 0x100000000 would be recorded and then not be seen.
    if (depth < 0 || (depth > 0 && !parents) || uint32_t(docId) == 0) {
        kiLogError(LOG_PATH, "refused document %llu at depth %d",
                   static_cast<unsigned long long>(docId), depth);
        return ki::kErrInvalid;
    }
    depth = normalized_depth(root, depth, parents);
    if (!path_is_sound(parents, depth)) return ki::kErrInvalid;
    // Index depth - 1 starts at the topmost ancestor and ends at the document's own parent; at
    // depth 0 it is -1 and the root takes the posting.
    CIUpdateDirectory_t *node = getDirectory(root, depth - 1, parents, true);
    const bool isUpdate = kind != Record::append;
    TermUpdate &head = node->lastPosting;
    // The old head must be handed to the list before the fields below overwrite it. A node without
    // postings has nothing to hand on, so just its link is set.
    if (directoryHasPostings(*node))
        addToExistingTermUpdateList(base, &head, isUpdate);
    else
        head.rel.link = isUpdate ? 1 : 0;
    if (isUpdate) {
        head.upd.type = kind == Record::add ? kUpdatePostingAdded : kUpdatePostingRemoved;
        head.upd.docId = docId;
    } else {
        head.rel.freq = 1;
        head.rel.docId = uint32_t(docId);
        head.rel.termId = 0;
    }
    return 0;
}

using ki::dirtree::for_each_below;

void write_node(const PostingBase *base, const CIUpdateDirectory_t *node, store_stream_t *stream) {
    ci::store_stream_write_vint64(stream, node->fileid);
    if (directoryHasPostings(*node)) PostingListWrite(stream, base, node->lastPosting);
    // The reader takes this byte in two ways: after a posting list it is a position count that
    // must be 0, otherwise a posting count of 0. Node 7 without postings or table comes out as 7,
    // 0, 0.
    const uint8_t zero = 0;
    store_stream_write_bytes(stream, &zero, 1);
    if (node->children)
        ci::store_stream_write_vint64(stream, node->children->childCount);
    else
        store_stream_write_bytes(stream, &zero, 1);
}

// Reads what follows a node's id: postings and the child count, making the table. False for a
// damaged or cut stream; a stream that ends at the child count leaves the node without children.
bool read_body(PostingBase *base, CIUpdateDirectory_t *node, store_stream_t *stream,
               uint64_t *childCount) {
    *childCount = 0;
    if (store_stream_at_end(stream)) return false;
    const uint32_t postings = store_stream_read_vint32(stream);
    if (stream->error) return false;
    if (postings) {
        if (!PostingListRead(stream, base, &node->lastPosting, postings, 0, nullptr)) return false;
        if (store_stream_at_end(stream)) return false;
        const uint32_t positions = store_stream_read_vint32(stream);
        if (stream->error || positions != 0) return false;
    }
    if (store_stream_at_end(stream)) return !stream->error;
    const uint64_t count = store_stream_read_vint(stream);
    if (stream->error) return false;
    if (count == 0) return true;
    // A child takes at least two bytes of what is left; large tables are bounded by the file
    // before they are allocated.
    if (count > kCheckedChildCount && count > store_stream_bytes_left(stream) / 2) return false;
    // Uses the same fullness limit as insertDirectory, so the table can be filled without growth:
    // 2 children fit 4 places (10 < 12), 3 need 8 (15 >= 12, then 15 < 28).
    uint64_t pageSize = 4;
    while (5 * count >= 4 * pageSize - 4) pageSize *= 2;
    size_t bytes;
    if (count > kCheckedChildCount && !ki_block_fits(pageSize, sizeof(CIUpdateDirectory_t), &bytes))
        return false;
    node->children = ki::dirtree::new_table<CIUpdateChildren>(pageSize);
    if (!node->children) return false;
    *childCount = count;
    return true;
}

}  // namespace

// The probe starts one below the masked hash and wraps after the last usable slot: with pageSize
// 8, hashes 0 and 1 start at slot 0, hash 5 at slot 4, and slot 6 is followed by 0. The table must
// not be null.
CIUpdateDirectory_t *findChild(CIUpdateChildren *table, uint64_t id, uint64_t *slot) {
    return ki::dirtree::find_child(table, id, slot);
}

void checkDirectory(const CIUpdateDirectory_t *node) { ki::dirtree::check_node(node); }

CIUpdateDirectory_t *doInsertDirectory(CIUpdateChildren *table, const CIUpdateDirectory_t &node) {
    return ki::dirtree::do_insert(table, node);
}

// The slot must come from findChild on the same table with no insertion in between; it is ignored
// when a table is made or doubled, as the new one is probed afresh. A table of 4 doubles at its
// third child (5 * 2 + 5 >= 12), and doubling leaves tombstones behind.
CIUpdateDirectory_t *insertDirectory(CIUpdateDirectory_t *parent, uint64_t slot,
                                     const CIUpdateDirectory_t &node) {
    return ki::dirtree::insert_child(parent, slot, node);
}

CIUpdateDirectory_t *getDirectory(CIUpdateDirectory_t *node, int index, const uint64_t *path,
                                  bool create) {
    return ki::dirtree::get_node(node, index, path, create);
}

// The callback is empty because a node owns nothing but its child table; older postings lie in the
// PostingBase.
void freeDirectory(CIUpdateDirectory_t *node) {
    ki::dirtree::free_below(node, [](CIUpdateDirectory_t *) {});
}

void freeDirectoryUpdates(CIUpdateDirectory_t *root) { freeDirectory(root); }

int appendChildFile(PostingBase *base, CIUpdateDirectory_t *root, int depth,
                    const uint64_t *parents, uint64_t docId) {
    return do_child_file(base, root, depth, parents, docId, Record::append);
}

int addChildFile(PostingBase *base, CIUpdateDirectory_t *root, int depth, const uint64_t *parents,
                 uint64_t docId) {
    return do_child_file(base, root, depth, parents, docId, Record::add);
}

int removeChildFile(PostingBase *base, CIUpdateDirectory_t *root, int depth,
                    const uint64_t *parents, uint64_t docId) {
    return do_child_file(base, root, depth, parents, docId, Record::remove);
}

bool moveDirectory(CIUpdateDirectory_t *root, int oldDepth, const uint64_t *oldPath, int newDepth,
                   const uint64_t *newParentPath) {
    if (oldDepth < 1 || newDepth < 0 || !oldPath || (newDepth > 0 && !newParentPath)) return false;
    oldDepth = normalized_depth(root, oldDepth, oldPath);
    newDepth = normalized_depth(root, newDepth, newParentPath);
    if (oldDepth < 1 || !path_is_sound(oldPath, oldDepth) ||
        !path_is_sound(newParentPath, newDepth))
        return false;
    const uint64_t id = oldPath[0];
    for (int i = 0; i < newDepth; ++i) {
        if (newParentPath[i] == id) {
            kiLogError(LOG_PATH, "directory %lld cannot move below itself",
                       static_cast<long long>(id));
            return false;
        }
    }
    // Leaves out oldPath[0] to reach the old parent: {7, 5} looks up 5, and a lone {7} gives index
    // -1, the root.
    CIUpdateDirectory_t *parent = getDirectory(root, oldDepth - 2, oldPath + 1, false);
    if (!parent || !parent->children || parent->children->childCount == 0) return false;
    uint64_t slot;
    CIUpdateDirectory_t *node = findChild(parent->children, id, &slot);
    if (!node) return false;
    KI_CHECK(__FILE__, parent->children->nodes[slot].fileid == id,
             "directory->children->nodes[slot].fileid==p1[0]");
    const CIUpdateDirectory_t moved = *node;
    // An empty slot here would end the probe for children placed past it, so the slot becomes a
    // tombstone. The table pointer is cleared because the copy now owns the subtree.
    node->fileid = kDirectoryTombstone;
    node->children = nullptr;
    --parent->children->childCount;

    // The removal comes first, so a move to the same parent does not meet the directory as a
    // duplicate: it is put back there and the result is true.
    CIUpdateDirectory_t *target = getDirectory(root, newDepth - 1, newParentPath, true);
    uint64_t targetSlot = 0;
    if (target->children && findChild(target->children, id, &targetSlot)) {
        // The directory is in the tree twice: leave it where it was.
        kiLogError(LOG_PATH, "directory %lld is already below %lld", static_cast<long long>(id),
                   static_cast<long long>(target->fileid));
        // Making the target path may have doubled the table that holds the old parent, so the
        // earlier pointer can be stale.
        parent = getDirectory(root, oldDepth - 2, oldPath + 1, false);
        KI_CHECK(__FILE__, parent != nullptr, "0");
        uint64_t back = 0;
        if (parent->children) findChild(parent->children, id, &back);
        insertDirectory(parent, back, moved);
        return false;
    }
    insertDirectory(target, targetSlot, moved);
    return true;
}

void applyToChildren(CIUpdateDirectory_t *root, int depth, const uint64_t *path, bool recursive,
                     DirectoryPostingBlock block, void *context) {
    if (depth < 0 || (depth > 0 && !path)) return;
    depth = normalized_depth(root, depth, path);
    CIUpdateDirectory_t *node = getDirectory(root, depth - 1, path, false);
    if (!node) return;
    if (directoryHasPostings(*node)) block(&node->lastPosting, context);
    if (!recursive) return;
    // The walk keeps pointers to the tables, so block must not insert into or free this tree.
    for_each_below(node->children, [&](CIUpdateDirectory_t *n) {
        if (directoryHasPostings(*n)) block(&n->lastPosting, context);
    });
}

int storeDirStoreUpdateSet(const PostingBase *base, CIUpdateDirectory_t *root,
                           store_stream_t *stream) {
    struct Frame {
        CIUpdateChildren *table;
        uint64_t next;
        uint64_t written;
    };
    write_node(base, root, stream);
    std::vector<Frame> stack;
    if (root->children) stack.push_back({root->children, 0, 0});
    while (!stack.empty()) {
        Frame &top = stack.back();
        const uint64_t slots = top.table->pageSize - 1;
        while (top.next < slots && top.table->nodes[top.next].fileid < kDirectoryRootId) ++top.next;
        if (top.next == slots) {
            // write_node put the count out ahead of the children, so with another number of them
            // the reader would lose its place.
            KI_CHECK(__FILE__, uint32_t(top.written) == uint32_t(top.table->childCount),
                     "(uint32_t)outChildren == (uint32_t)root->children->childCount");
            stack.pop_back();
            continue;
        }
        // The slot is passed before the push below, which can reallocate the stack and leave top
        // dangling.
        CIUpdateDirectory_t *node = &top.table->nodes[top.next++];
        ++top.written;
        write_node(base, node, stream);
        if (node->children) stack.push_back({node->children, 0, 0});
    }
    return 1;
}

// Rebuilds the tree with a stack of nodes that still wait for children. The root must own no table
// on entry, since its fields are overwritten without freeing one. For 2, 0, 1, 7, 0, 0 the root
// gets a table and a frame with one child remaining; 7 has count 0 and adds no frame.
int restoreDirStoreUpdateSet(PostingBase *base, CIUpdateDirectory_t *root, store_stream_t *stream) {
    struct Frame {
        CIUpdateDirectory_t *node;
        uint64_t remaining;
    };
    *root = CIUpdateDirectory_t{};
    root->fileid = kDirectoryRootId;
    if (store_stream_at_end(stream)) return stream->error ? 0 : 1;
    const uint64_t rootId = store_stream_read_vint(stream);
    uint64_t count = 0;
    if (stream->error || rootId != kDirectoryRootId || !read_body(base, root, stream, &count)) {
        freeDirectory(root);
        return 0;
    }
    std::vector<Frame> stack;
    if (count) stack.push_back({root, count});
    while (!stack.empty()) {
        Frame &top = stack.back();
        if (top.remaining == 0) {
            stack.pop_back();
            continue;
        }
        --top.remaining;
        CIUpdateDirectory_t *parent = top.node;
        bool ok = !store_stream_at_end(stream);
        const uint64_t id = ok ? store_stream_read_vint(stream) : 0;
        uint64_t slot = 0;
        // The parent's table exists here, because a frame is pushed for a nonzero count only. A
        // repeated id has to stop here, before doInsertDirectory checks for it.
        ok = ok && !stream->error && id > kDirectoryRootId && id != parent->fileid &&
             !findChild(parent->children, id, &slot);
        CIUpdateDirectory_t *child = nullptr;
        if (ok) {
            CIUpdateDirectory_t fresh{};
            fresh.fileid = id;
            // Tables are sized for their count up front, so places never move while reading.
            child = doInsertDirectory(parent->children, fresh);
            ok = read_body(base, child, stream, &count);
        }
        if (!ok) {
            freeDirectory(root);
            return 0;
        }
        if (count) stack.push_back({child, count});
    }
    return 1;
}
