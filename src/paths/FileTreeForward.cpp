// Forward directory store of one content index: each directory's child page holds an item per
// child directory {child id, its child page or posting reference}, and the directory's own posting
// reference as a self-entry {its own id, posting} once it has a page. The root item lives in the
// handle. Writers are serialized by the content index; scoped lookups read through private read
// windows and never follow a reference past the mapping they took.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/KIErrors.h"
#include "common/files/QVFileUtil.h"
#include "common/files/copyFile.h"
#include "common/files/fd_obj.h"
#include "common/streams/VInt.h"
#include "paths/FileTreeInternal.h"

namespace {

using ki::paths::GuardEnd;
using ki::paths::header_page;
using ki::paths::mark_page;
using ki::paths::page_at;
using ki::paths::page_header;
using ki::paths::page_items;

constexpr const char *kStoreName = "directoryStoreFile";
constexpr const char *kShadowSuffix = ".shadow";
// Clears the top bit that marks a posting reference. A term id of 7 is stored as
// kPostingReferenceBit | 7 and comes back as 7 through this mask.
constexpr uint64_t kPostingValueMask = ~kPostingReferenceBit;

// A childPage has three states: 0 for neither page nor posting, the posting bit with a value, or a
// page reference. A page reference carries kLeafPageBit when it names a leaf page instead of a
// tree page, and its offset is what kPageOffsetMask leaves.
bool is_page_reference(offset_t v) { return v != 0 && !(v & kPostingReferenceBit); }

void mark_invalid(ForwardDirectoryStore *fs, const char *operation) {
    ki::paths::mark_invalid(fs->invalid, operation);
}

// The root's child reference must lie below the free region (checked around every writer).
void check_root(ForwardDirectoryStore *fs) {
    const offset_t v = fs->root.childPage;
    // A root without a page passes, whether it is 0 or a posting. For a page reference the flag
    // bits are masked off first, since they would make the comparison with the free region
    // meaningless.
    KI_CHECK(__FILE__, !is_page_reference(v) || (v & kPageOffsetMask) < fs->store._freeRegion,
             "CHILDLESS(offset) || MASKPAGE(offset) <store->_freeRegion",
             "Expected offset (%llx) to be less than free region (%llx)",
             static_cast<unsigned long long>(v & kPageOffsetMask),
             static_cast<unsigned long long>(fs->store._freeRegion));
}

// A writer: refusal on an invalid or read-only store, fallback when unmapped or when the work did
// not finish (a failed check or a fault marks the store invalid).
template <class Work>
int run_writer(ForwardDirectoryStore *fs, const char *operation, int fallback, int refusal,
               Work &&work) {
    // Refusal is returned before the mapping is touched, so the caller can tell a store that takes
    // no writes from work that began and did not finish, which gives fallback.
    if (fs->invalid.load() || fs->store.readOnly) return refusal;
    return ki::paths::run_guarded(&fs->store, fs->invalid, operation, fallback, [&] {
        // The first check keeps the work from walking in from a bad root, and the second catches
        // work that left the root pointing past the free region.
        check_root(fs);
        const int result = work();
        check_root(fs);
        return result;
    });
}

// Where an item stands: in the handle (page 0) or at slot of a leaf page. Pages move with the
// mapping, so an item is found again from here after every allocation.
struct DirLocation {
    // For an item in a page this pointer is good just until the next allocation. The root's item
    // is in the handle and does not move.
    CIDirectory_t *item;
    // Holds the reference with its flag bits as found; 0 says that item points into the handle.
    offset_t page;
    uint32_t slot;
};

CIDirectory_t *relocate(storage_t *s, const DirLocation &at) {
    // Page and slot are resolved anew against the current mapping. They survive an allocation, but
    // not an insertion or deletion in the same page, which can shift items to other slots.
    return at.page ? ki::paths::item_at(s, at.page, at.slot) : at.item;
}

void mark_location(storage_t *s, const DirLocation &at) {
    // The root item has no page to mark. It reaches the file when flushForwardStore encodes it
    // into the header page.
    if (at.page) mark_page(s, page_at(s, at.page));
}

// The child id below the item at parent, or nothing.
DirLocation find_child(storage_t *s, const DirLocation &parent, uint64_t id) {
    // Reads the parent through relocate instead of through parent.item, because callers keep
    // locations across insertions that may have moved the mapping.
    const offset_t v = relocate(s, parent)->childPage;
    if (!is_page_reference(v)) return {};
    uint32_t slot = 0;
    // A lone leaf page is searched directly and its own reference becomes the location. Below a
    // tree page the item sits in some leaf further down, so the location must take the leaf that
    // the descent left in trail.
    if (v & kLeafPageBit) {
        CIDirectory_t *e = directoryStorePageFindItemOffset(page_at(s, v), id, &slot, 0);
        return e ? DirLocation{e, v, slot} : DirLocation{};
    }
    refPage trail{};
    CIDirectory_t *e = directoryStoreTreeFindItemOffset(s, v, id, &trail, &slot, 0, false, nullptr);
    return e ? DirLocation{e, trail.leafPageOffset, slot} : DirLocation{};
}

// Inserts item below the item at parent; its location, or nothing with *error set.
DirLocation insert_directory(storage_t *s, const DirLocation &parent, const CIDirectory_t &item,
                             int *error) {
    // Ids below 2 are treated as no directory by the lookup and the merge, so an item stored under
    // one would not be found again.
    KI_CHECK(__FILE__, item.fileId >= 2, "getStoreOID(newDirectory.fileId) >= 2");
    // Room is had before anything changes, so a full disk returns here with the parent untouched.
    if ((*error = ki::paths::reserve_room(s))) return {};
    bool changed = false;
    refPage trail{};
    // The returned reference is used from here on, not the parent's pointer, since this call may
    // allocate and move the pages. Zero means that no page could be had.
    const offset_t child = directoryStoreEnsurePage(s, relocate(s, parent), parent.page,
                                                    parent.slot, 0, 1, &changed, 0, &trail);
    if (!child) {
        *error = ENOSPC;
        return {};
    }
    uint32_t slot = 0;
    offset_t leafRef = child;
    if (child & kLeafPageBit) {
        // The search does two jobs: it must miss, because an id stands once below a parent, and
        // the slot it leaves behind is where the new item goes.
        KI_CHECK(
            __FILE__,
            directoryStorePageFindItemOffset(page_at(s, child), item.fileId, &slot, 0) == nullptr,
            "elem==0");
    } else {
        // In a tree the search also has to name the leaf page that takes the item, which it leaves
        // in walk. The error is looked at before the two checks, as a failed search gives no
        // usable slot or leaf.
        refPage walk{};
        CIDirectory_t *e =
            directoryStoreTreeFindItemOffset(s, child, item.fileId, &walk, &slot, 0, true, error);
        if (*error) return {};
        KI_CHECK(__FILE__, e == nullptr, "elem==0");
        KI_CHECK(__FILE__, walk.leafPageOffset != 0, "flat");
        leafRef = walk.leafPageOffset;
    }
    // The address is taken after the calls above, because a reference outlasts a moved mapping and
    // a pointer does not.
    uint8_t *page = page_at(s, leafRef);
    const uint32_t slots = directoryStorePageGetSize(page);
    // The shift comes before the write: the slot may be occupied, and writing first would
    // overwrite the item that stands there.
    shiftEntries(page, slot, slots);
    page_items(page)[slot] = item;
    // The page's end moves by the size of one item with each insertion, and remove_directory takes
    // the same amount off again. Both must stay in step with the items really placed.
    page_header(page)->end = static_cast<uint16_t>(page_header(page)->end + sizeof item);
    mark_page(s, page);
    // Keeps a leaf page less than four fifths full after the insertion. With 10 slots, 7 items
    // pass (40 > 35) and 8 fail (40 > 40).
    KI_CHECK(__FILE__, slots * 4 > directoryStorePageGetItemCount(page) * 5,
             "directoryStorePageGetSize(page)*4>directoryStorePageGetItemCount(page)*5");
    return DirLocation{&page_items(page)[slot], leafRef, slot};
}

// The item that path[index], path[index - 1], ..., path[0] names below start; missing items are
// made with create. Nothing when absent (or, with create, when no room could be had: *error).
DirLocation directory_with_path(storage_t *s, DirLocation at, int index, const uint64_t *path,
                                bool create, int *error) {
    // Paths run from the directory up to its topmost ancestor, so the walk goes from the high
    // index down. For path {30, 20, 10} and index 2 it finds 10, then 20 below it, then 30. An
    // index of -1 returns the start itself, which is how the root is addressed.
    for (; index >= 0; --index) {
        DirLocation child = find_child(s, at, path[index]);
        if (!child.item) {
            if (!create) return {};
            // A made item starts with childPage 0, neither page nor posting. If a later insertion
            // on the path fails, the items made before it stay in the store.
            child = insert_directory(s, at, CIDirectory_t{path[index], 0}, error);
            if (!child.item) return {};
        }
        at = child;
    }
    return at;
}

// Takes the directory path[0] out of its parent's page, its subtree intact behind the copy
// returned ({0, 0} when it was not there).
CIDirectory_t remove_directory(storage_t *s, const DirLocation &root, int depth,
                               const uint64_t *path) {
    int unused = 0;
    // Skipping path[0] gives the parent: for depth 3 and {30, 20, 10} the walk takes 10, then 20.
    // With depth 1 the index is -1 and the parent is the root.
    const DirLocation parent = directory_with_path(s, root, depth - 2, path + 1, false, &unused);
    if (!parent.item) return {};
    const offset_t v = relocate(s, parent)->childPage;
    if (!is_page_reference(v)) return {};
    uint32_t slot = 0, leafDepth = 0;
    offset_t leafRef = v;
    CIDirectory_t *e;
    if (v & kLeafPageBit) {
        e = directoryStorePageFindItemOffset(page_at(s, v), path[0], &slot, 0);
    } else {
        refPage trail{};
        e = directoryStoreTreeFindItemOffset(s, v, path[0], &trail, &slot, 0, false, nullptr);
        leafRef = trail.leafPageOffset;
        leafDepth = trail.pathDepth;
    }
    if (!e) return {};
    // The copy is taken before the slot is cleared. It carries the child reference, so the whole
    // subtree moves with it and no page below is touched.
    const CIDirectory_t taken = *e;
    uint8_t *page = page_at(s, leafRef);
    *e = CIDirectory_t{0, 0};
    // The slot is emptied and the end lowered before the remaining items are shifted over the
    // hole. leafDepth stays 0 for a lone leaf page and otherwise comes from the descent. The
    // parent's own item is not changed here.
    page_header(page)->end = static_cast<uint16_t>(page_header(page)->end - sizeof taken);
    shiftEntriesForDelete(page, slot, directoryStorePageGetSize(page), leafDepth);
    mark_page(s, page);
    return taken;
}

// Drops a trailing root id.
int normalized(const ForwardDirectoryStore *fs, int depth, const uint64_t *path) {
    // Root-relative and full paths become the same: {30, 20, 2} gives depth 2, and {2} gives 0.
    // Just one trailing id is dropped, so {2, 2} keeps depth 1, which
    // directoryStoreMakePathWithPostingsOffset relies on.
    return depth > 0 && path[depth - 1] == fs->root.fileId ? depth - 1 : depth;
}

// ---- Merge ----

struct MergeFrame {
    // The node is opaque here and is read through the DirectoryTreeSource alone, so the update
    // set's layout stays out of the merge.
    const void *node;
    DirLocation at;
    // The slot to resume at when the frame is on top again after a child's subtree is finished.
    uint64_t nextSlot;
};

using MergeStack = ki::paths::GuardedArray<MergeFrame>;

int append_term(TermIdContainer_t *c, TermId termId, const TermUpdate *posting) {
    // Grows while one entry is still free, so a spare one remains after each append: with capacity
    // 16 the fifteenth entry fits and the sixteenth doubles the array to 32. The first allocation
    // is 16.
    if (c->count + 1 >= c->capacity) {
        const uint64_t grown = c->capacity ? c->capacity * 2 : 16;
        auto *p =
            static_cast<DirectoryTermId *>(realloc(c->entries, grown * sizeof(DirectoryTermId)));
        // realloc leaves the old array in place when it fails, so the container still owns valid
        // entries and an unchanged count.
        if (!p) return ki::kErrNoMemory;
        c->entries = p;
        c->capacity = grown;
    }
    // The entry keeps the pointer to the posting, not a copy, so the update set must outlive the
    // use of the container.
    c->entries[c->count++] = DirectoryTermId{posting, termId};
    return 0;
}

// The posting reference of the directory at `at`: its own, or a new term id.
int merge_postings(storage_t *s, const DirLocation &at, uint64_t id, const TermUpdate *posting,
                   TermIdContainer_t *c) {
    CIDirectory_t *item = relocate(s, at);
    uint64_t t;
    // Without a page the directory's posting sits in its own item, and its term id is used again,
    // so later postings of one directory go to the same term.
    if (item->childPage & kPostingReferenceBit) {
        t = item->childPage & kPostingValueMask;
    } else if (item->childPage == 0) {
        // A directory with neither page nor posting gets the next term id. If highestTermId was 7,
        // the item receives kPostingReferenceBit | 8 and the container moves on to 8.
        t = ++c->highestTermId;
        item->childPage = kPostingReferenceBit | t;
        mark_location(s, at);
    } else {
        // Once the item holds a page, the posting has to live inside that page under the
        // directory's own id. The self-entry is made on first need and filled right below, so it
        // does not stay at 0.
        DirLocation self = find_child(s, at, id);
        if (!self.item) {
            int error = 0;
            self = insert_directory(s, at, CIDirectory_t{id, 0}, &error);
            if (!self.item) return error;
        }
        CIDirectory_t *entry = relocate(s, self);
        KI_CHECK(__FILE__, !is_page_reference(entry->childPage), "0",
                 "self-entry of %llx holds a page", static_cast<unsigned long long>(id));
        if (entry->childPage == 0) {
            t = ++c->highestTermId;
            entry->childPage = kPostingReferenceBit | t;
            mark_location(s, self);
        } else {
            t = entry->childPage & kPostingValueMask;
        }
    }
    return append_term(c, static_cast<uint32_t>(t), posting);
}

// Room in the directory's child page for its children, before they are placed.
int prepare_children(storage_t *s, const DirLocation &at, uint64_t hint) {
    if (int err = ki::paths::reserve_room(s)) return err;
    bool changed = false;
    refPage trail{};
    // Saturates instead of wrapping: a hint of 2^32 + 1 cut to 32 bits would ask for room for a
    // single child.
    const uint32_t wanted = hint > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(hint);
    return directoryStoreEnsurePage(s, relocate(s, at), at.page, at.slot, wanted, 0, &changed, 0,
                                    &trail)
               ? 0
               : ENOSPC;
}

int merge_tree(ForwardDirectoryStore *fs, const DirectoryTreeSource &source, const void *root,
               TermIdContainer_t *c, MergeStack &stack) {
    storage_t *s = &fs->store;
    const DirLocation rootAt{&fs->root, 0, 0};
    // The root's page is prepared here since the loop prepares pages for children just before it
    // pushes them, and the root is pushed by hand.
    if (source.child_slots(root) && prepare_children(s, rootAt, source.child_count(root)))
        return ENOSPC;
    if (!stack.push(MergeFrame{root, rootAt, 0})) return ki::kErrNoMemory;
    while (stack.count) {
        // This reference points into the stack's array, which a push may move. Nothing below uses
        // top after a push; the loop starts over and takes it again.
        MergeFrame &top = stack.data[stack.count - 1];
        if (top.nextSlot < source.child_slots(top.node)) {
            // The slot is advanced before the child is pushed, so the frame continues with the
            // next child when it comes back to the top. A null child is an empty or deleted slot.
            const void *child = source.child_at(top.node, top.nextSlot++);
            if (!child) continue;
            const uint64_t id = source.node_id(child);
            if (id < 2) continue;
            int error = 0;
            const DirLocation childAt = directory_with_path(s, top.at, 0, &id, true, &error);
            if (!childAt.item) return error ? error : ENOSPC;
            if (source.child_slots(child)) {
                if (int err = prepare_children(s, childAt, source.child_count(child))) return err;
            }
            if (!stack.push(MergeFrame{child, childAt, 0})) return ki::kErrNoMemory;
            continue;
        }
        // The frame is copied before its place is given up. A directory's own posting is merged
        // after its children, so by then it has its page if it needs one and the posting goes
        // straight into the self-entry. For A with children B and C the order is B, C, A.
        const MergeFrame done = top;
        --stack.count;
        if (const TermUpdate *posting = source.last_posting(done.node))
            if (int err = merge_postings(s, done.at, source.node_id(done.node), posting, c))
                return err;
    }
    return 0;
}

// ---- Scoped lookup ----

struct HeapEntry {
    offset_t page;
    // The directory whose children the page holds. Tree pages hand it on to their subpages, and
    // the overlay needs it as the parent in its removed-item test.
    uint64_t owner;
};

// The recursive lookup's min-heap by page offset.
struct PageHeap {
    ki::paths::GuardedArray<HeapEntry> a;
    // Flag bits are masked off, so leaf and tree pages are ordered together by where they lie, and
    // the lowest offset waiting is read next.
    static uint64_t key(const HeapEntry &e) { return e.page & kPageOffsetMask; }
    size_t size() const { return a.count; }
    void clear() { a.count = 0; }
    void push(HeapEntry e) {
        KI_CHECK_ALLOC(__FILE__, a.reserve(a.count + 1) ? a.data : nullptr, "heap",
                       "no memory for %zu pages", a.count + 1);
        size_t i = a.count++;
        // Parents move down into the gap until the new entry fits, and it is written once at the
        // end. Pushing 5 onto keys 10, 20, 15 starts at index 3, moves 20 down, then 10, and puts
        // 5 at index 0.
        while (i > 0 && key(a.data[(i - 1) / 2]) > key(e)) {
            a.data[i] = a.data[(i - 1) / 2];
            i = (i - 1) / 2;
        }
        a.data[i] = e;
    }
    HeapEntry pop() {
        // The heap must not be empty, as the count is lowered without a test; lookup_walk asks
        // size() before each call.
        HeapEntry *h = a.data;
        const HeapEntry top = h[0];
        const HeapEntry last = h[--a.count];
        size_t i = 0;
        for (;;) {
            size_t child = 2 * i + 1;
            if (child >= a.count) break;
            // The smaller child rises into the gap until the last entry fits. Popping from 5, 10,
            // 15, 20 returns 5, lifts 10 to the top and puts 20 at index 1, which leaves 10, 20,
            // 15. When the popped entry was the only one, nothing is written back.
            if (child + 1 < a.count && key(h[child + 1]) < key(h[child])) ++child;
            if (key(h[child]) >= key(last)) break;
            h[i] = h[child];
            i = child;
        }
        if (a.count) h[i] = last;
        return top;
    }
};

void push_posting(OQueue_offset_t *queue, offset_t v) {
    const uint64_t value = v & kPostingValueMask;
    // With the top bit cleared, the one value that fails is 2^63 - 1.
    // directoryStoreMakePathWithPostingsOffset refuses the same value on the way in.
    KI_CHECK(__FILE__, value < 9223372036854775807ull,
             "(offset & (~(1ull << 63))) < 9223372036854775807LL");
    oqpush_offset_t(queue, value);
}

// The item of a normalized path through the reader; false when absent.
bool reader_directory(const DirectoryStoreReader *r, const CIDirectory_t &root, int depth,
                      const uint64_t *path, CIDirectory_t *out) {
    // Items are copied out at each level, so no pointer into a page is carried on to the next.
    // Depth 0 returns the root itself.
    CIDirectory_t at = root;
    for (int index = depth - 1; index >= 0; --index) {
        const offset_t v = at.childPage;
        // A directory without a page has no children, so a path that goes on below it is absent,
        // not an error. The same holds for a page outside the read window.
        if (!is_page_reference(v)) return false;
        bool leaf = false;
        const void *page = _directoryStoreReaderGetPage(r, v, &leaf);
        if (!page) return false;
        const CIDirectory_t *e = leaf
                                     ? directoryStorePageFindItemOffset(const_cast<void *>(page),
                                                                        path[index], nullptr, 0)
                                     : directoryStoreReaderTreeFindItemOffset(r, v, path[index], 0);
        if (!e) return false;
        at = *e;
    }
    *out = at;
    return true;
}

void lookup_walk(const DirectoryStoreReader *r, const CIDirectory_t &root,
                 DirectoryOverlayView *overlay, int depth, const uint64_t *path,
                 OQueue_offset_t *queue, bool recursive, PageHeap &heap) {
    CIDirectory_t dir;
    if (!reader_directory(r, root, depth, path, &dir)) return;
    // The walk needs the directory's id to find its self-entry and to name it as the owner of its
    // page.
    const uint64_t id = depth > 0 ? path[0] : root.fileId;
    const offset_t v = dir.childPage;
    // A posting in the item itself means that the directory has no page, so there are no children
    // and the recursive and plain lookups end alike.
    if (v & kPostingReferenceBit) {
        push_posting(queue, v);
        return;
    }
    if (v == 0) return;
    if (!recursive) {
        bool leaf = false;
        const void *page = _directoryStoreReaderGetPage(r, v, &leaf);
        if (!page) return;
        const CIDirectory_t *self =
            leaf ? directoryStorePageFindItemOffset(const_cast<void *>(page), id, nullptr, 0)
                 : directoryStoreReaderTreeFindItemOffset(r, v, id, 0);
        if (!self) return;
        // A self-entry is inserted by the writers just to take a posting, so one without the
        // posting bit is damage and not an empty result.
        KI_CHECK(__FILE__, self->childPage & kPostingReferenceBit, "(offset & (1ull << 63))");
        push_posting(queue, self->childPage);
        return;
    }
    // The heap's array is shared by the walks of one lookup; resetting the count reuses the memory
    // and drops whatever an earlier walk left.
    heap.clear();
    heap.push(HeapEntry{v, id});
    // Every page is visited once in a sound store, and no page is smaller than 64 bytes: more
    // visits than that mean references that lead back (a damaged store).
    const uint64_t most = r->storage->_freeRegion / 64 + 1;
    for (uint64_t visits = 0; heap.size(); ++visits) {
        // For a free region of 6400 bytes most is 101, so 101 pages may be visited and the next
        // one fails the check. Without the bound a loop of references would not end.
        KI_CHECK(__FILE__, visits < most, "visits < freeRegion / 64",
                 "directory %llx: more than %llu pages", static_cast<unsigned long long>(id),
                 static_cast<unsigned long long>(most));
        const HeapEntry next = heap.pop();
        bool leaf = false;
        const void *page = _directoryStoreReaderGetPage(r, next.page, &leaf);
        if (!page) continue;  // outside the window: absent
        const auto *bytes = static_cast<const uint8_t *>(page);
        if (!leaf) {
            KI_CHECK(__FILE__, reinterpret_cast<const StorePageHeader *>(page)->sizeClass == 5,
                     "flat==0");
            const auto *slots = reinterpret_cast<const offset_t *>(bytes + 8);
            for (uint32_t i = 0; i < kTreePageSlots; ++i)
                if (is_page_reference(slots[i])) heap.push(HeapEntry{slots[i], next.owner});
            continue;
        }
        const uint32_t slots = directoryStorePageGetSize(page);
        const auto *items = reinterpret_cast<const CIDirectory_t *>(bytes + 8);
        for (uint32_t i = 0; i < slots; ++i) {
            const CIDirectory_t &item = items[i];
            // Empty slots have id 0. The page is read slot by slot in storage order, since a
            // recursive lookup wants all its items and needs no search.
            if (item.fileId < 2) continue;
            // The caller holds the removed-item lock for this call. Skipping an item hides its
            // posting and also its subtree, because its page is not pushed.
            if (overlay && overlay->contains_removed_item_locked(item.fileId, next.owner)) continue;
            // This takes both the postings of children without a page and the owner's self-entry,
            // so one scan of the page covers the directory and its childless children.
            if (item.childPage & kPostingReferenceBit)
                push_posting(queue, item.childPage);
            else if (item.childPage)
                heap.push(HeapEntry{item.childPage, item.fileId});
        }
    }
}

// Paths the overlay hands out, kept for the walk: per path its count, then its ids.
struct OverlayPaths {
    // Paths lie one after another: {30, 20} and {40} are stored as 2, 30, 20, 1, 40. The reader
    // steps by count + 1, from index 0 to 3.
    ki::paths::GuardedArray<uint64_t> ids;
    bool failed = false;
    static void add(void *context, uint32_t count, const uint64_t *path) {
        auto *self = static_cast<OverlayPaths *>(context);
        if (!self->ids.reserve(self->ids.count + count + 1, 64)) {
            // The callback returns nothing and cannot stop the overlay, so the failure is kept
            // here and the lookup tests it afterwards instead of walking an incomplete list.
            self->failed = true;
            return;
        }
        self->ids.data[self->ids.count++] = count;
        std::memcpy(self->ids.data + self->ids.count, path, count * sizeof(uint64_t));
        self->ids.count += count;
    }
};

// The directory tree of an update set, as a merge reads it: child tables in slot order, empty
// slots and tombstones skipped.
class UpdateSetDirectories final : public DirectoryTreeSource {
public:
    uint64_t node_id(const void *node) const override { return as(node)->fileid; }
    uint64_t child_slots(const void *node) const override {
        const CIUpdateChildren *t = as(node)->children;
        // One entry less than pageSize is offered, so the last is not read as a child. Without a
        // table the result is 0, and child_at, which dereferences the table, must then not be
        // called.
        return t && t->pageSize > 1 ? t->pageSize - 1 : 0;
    }
    const void *child_at(const void *node, uint64_t slot) const override {
        const CIUpdateDirectory_t *child = &as(node)->children->nodes[slot];
        return child->fileid > kDirectoryTombstone ? child : nullptr;
    }
    uint64_t child_count(const void *node) const override {
        return as(node)->children ? as(node)->children->childCount : 0;
    }
    const TermUpdate *last_posting(const void *node) const override {
        // Null tells merge_tree to give the directory no term id, though its item is still created
        // as part of the tree.
        return directoryHasPostings(*as(node)) ? &as(node)->lastPosting : nullptr;
    }

private:
    static const CIUpdateDirectory_t *as(const void *node) {
        return static_cast<const CIUpdateDirectory_t *>(node);
    }
};

bool name_for(char *out, size_t size, const char *prefix, bool shadow) {
    char base[1024];
    // A prefix of "0." gives "0.directoryStoreFile", and with shadow
    // "0.directoryStoreFile.shadow". False means that a name did not fit its buffer, and out is
    // then not to be used.
    return ki::paths::store_file_name(base, sizeof base, prefix, kStoreName) &&
           ki::paths::store_file_name(out, size, base, shadow ? kShadowSuffix : "");
}

bool file_exists(int dirfd, const char *name) {
    struct stat st;
    // A symbolic link counts as the file itself, even when its target is gone. A failed fstatat of
    // whatever cause reads as absent.
    return fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

ForwardDirectoryStore *new_store() {
    auto *fs = new (std::nothrow) ForwardDirectoryStore();
    if (fs) _storageInit(&fs->store, true);
    return fs;
}

void log_init_failed(fd_ptr *file, const char *name) {
    char path[1024];
    const char *real = file ? fd_realpath(file, path) : nullptr;
    kiLogError(LOG_PATH, "init storage failed %s", real ? real : name);
}

}  // namespace

// ---- Life cycle ----

ForwardDirectoryStoreRef createForwardStore(int dirfd, const char *prefix) {
    char name[1024];
    if (!name_for(name, sizeof name, prefix, false)) return nullptr;
    ForwardDirectoryStore *fs = new_store();
    if (!fs) return nullptr;
    // O_TRUNC empties a file that already has this name, so creation does not continue an existing
    // store.
    fd_ptr *file = fd_create(dirfd, name, O_RDWR | O_CREAT | O_TRUNC);
    bool ok = file && storageInit(&fs->store, kDirectoryStoreInitialSize, 0,
                                  kDirectoryStoreFirstBlock, kDirectoryStoreMapReserve, file, true,
                                  kDirectoryStoreAdvice, false, false, kDirectoryStoreVersion);
    if (ok) {
        ki::paths::preset_dirty_vector(&fs->store.dirtyChunks);
        // Starts as a failure, so success needs both a guarded region that ran to its end and a
        // result of 0 from it.
        int value = -1;
        ok = ki::paths::guarded_writer(
                 &fs->store, &value,
                 [&] {
                     storage_t *s = &fs->store;
                     offset_t touched[kStorageDirtyListSize];
                     uint32_t touchedCount = 0;
                     const offset_t header =
                         storageAllocOffset(s, kDirectoryHeaderPageSize, touched, &touchedCount);
                     // The header must be the first block handed out, because openForwardStore
                     // reads it at this fixed offset before it knows anything else about the file.
                     KI_CHECK(__FILE__, header == kDirectoryHeaderPageOffset, "realOffset==(64)");
                     uint8_t *page = header_page(s);
                     std::memset(page, 0, kDirectoryHeaderPageSize);
                     page[2] = 4;  // 1024 bytes
                     mark_page(s, page);
                     return 0;
                 }) == GuardEnd::kDone &&
             value == 0;
    }
    if (!ok) {
        log_init_failed(file, name);
        // Until the storage has taken the file over, it belongs to this function and is released
        // here; afterwards closing the storage deals with it. Releasing it in both cases would
        // give it up twice.
        if (file && !fs->store.file) fd_release(file);
        freeForwardDirectoryStore(fs);
        return nullptr;
    }
    fs->root = CIDirectory_t{kStoreRootOid, 0};
    // Set so that the first flush writes the header even when no directory was added;
    // flushForwardStore does nothing on an unmodified store.
    fs->modified = 1;
    return fs;
}

ForwardDirectoryStoreRef openForwardStore(int dirfd, const char *prefix, bool readOnly,
                                          bool fromShadow) {
    char name[1024];
    if (!name_for(name, sizeof name, prefix, fromShadow)) return nullptr;
    // A store opened from its shadow takes no writes, since run_writer refuses read-only stores.
    readOnly = readOnly || fromShadow;
    ForwardDirectoryStore *fs = new_store();
    if (!fs) return nullptr;
    fd_ptr *file = fd_create(dirfd, name, readOnly ? O_RDONLY : O_RDWR);
    bool ok = file != nullptr;
    uint8_t head[kDirectoryHeaderPageSize];
    if (ok) {
        // The header is read with a plain file read because storageInit, which sets up the
        // mapping, needs the restored header first. A short read means that the file cannot hold a
        // store.
        const ssize_t got = fd_pread(file, head, sizeof head, kDirectoryHeaderPageOffset);
        if (got != static_cast<ssize_t>(sizeof head)) {
            char path[1024];
            const char *real = fd_realpath(file, path);
            kiLogError(LOG_PATH, "init storage failed %s; could not read header got %ld bytes",
                       real ? real : name, static_cast<long>(got));
            ok = false;
        }
    }
    if (ok) {
        const uint8_t *cursor = head + 8;
        const uint8_t *end = head + sizeof head;
        bool malformed = false;
        // The order of decoding must match flushForwardStore: storage header, the root's child
        // reference, then its id. A change to one side needs the same change on the other.
        ok = storageHeaderRestore(&fs->store, cursor, end, true);
        fs->root.childPage = ok ? restoreVInt64(cursor, end, &malformed) : 0;
        fs->root.fileId = ok ? restoreVInt64(cursor, end, &malformed) : 0;
        ok = ok && !malformed &&
             storageInit(&fs->store, kDirectoryStoreInitialSize, 0, kDirectoryStoreFirstBlock,
                         kDirectoryStoreMapReserve, file, false, kDirectoryStoreAdvice, readOnly,
                         false, kDirectoryStoreVersion);
        if (!ok) log_init_failed(file, name);
    }
    if (ok) {
        ki::paths::preset_dirty_vector(&fs->store.dirtyChunks);
        const offset_t v = fs->root.childPage;
        // The same bound as in check_root, tested at opening so that the store is refused here and
        // not at its first write.
        if (is_page_reference(v) && (v & kPageOffsetMask) >= fs->store._freeRegion) {
            kiLogError(LOG_PATH, "%s: Expected offset (%llx) to be less than free region (%llx)",
                       name, static_cast<unsigned long long>(v & kPageOffsetMask),
                       static_cast<unsigned long long>(fs->store._freeRegion));
            ok = false;
        }
    }
    // Free lists matter to allocation alone, and a read-only store does not get that far, so the
    // walk over them is spared there.
    if (ok && !readOnly) {
        int value = -1;
        ok = ki::paths::guarded_writer(&fs->store, &value,
                                       [&] {
                                           for (uint32_t c = 0; c < ki::storage::kSizeClassCount;
                                                ++c)
                                               if (freeListVerify(&fs->store, c) < 0) return -1;
                                           return 0;
                                       }) == GuardEnd::kDone &&
             value == 0;
        if (!ok) kiLogError(LOG_PATH, "%s: bad free list", name);
    }
    if (!ok) {
        if (file && !fs->store.file) fd_release(file);
        freeForwardDirectoryStore(fs);
        return nullptr;
    }
    // The stored id is parsed to check the encoding, but the handle goes on with the constant that
    // the path functions and their checks compare against.
    fs->root.fileId = kStoreRootOid;
    return fs;
}

void freeForwardDirectoryStore(ForwardDirectoryStoreRef fs) {
    if (!fs) return;
    // The root item lives in the handle, so changes to it since the last flushForwardStore are
    // lost here. Failed creations and openings also end in this function with a partly set up
    // storage.
    storageClose(&fs->store);
    bit_vector_free(&fs->store.dirtyChunks);
    delete fs;
}

int flushForwardStore(ForwardDirectoryStoreRef fs, uint64_t syncCount) {
    if (!fs->modified || !ki::paths::storage_mapped(&fs->store)) return 0;
    return run_writer(fs, __func__, EFAULT, ki::kErrInvalid, [&] {
        storage_t *s = &fs->store;
        // The sync count goes to the very start of the file, ahead of the header page, and is
        // written in the same guarded pass as the header.
        std::memcpy(storageResolvePtr(s, 0, sizeof syncCount), &syncCount, sizeof syncCount);
        uint8_t *header = header_page(s);
        uint8_t *cursor = header + (kDirectoryStorageHeaderOffset - kDirectoryHeaderPageOffset);
        storageHeaderStore(s, cursor);
        storeVInt64(cursor, fs->root.childPage);
        storeVInt64(cursor, fs->root.fileId);
        // The integers have variable length, so a shorter encoding than last time would leave old
        // bytes behind it; the rest of the page is cleared.
        std::memset(cursor, 0, static_cast<size_t>(header + kDirectoryHeaderPageSize - cursor));
        // Marked before the sync, so that the header's chunk is among those written. The modified
        // mark stays set, so a partial shadow copy after this flush is not skipped.
        mark_page(s, header);
        return storageSyncPages(s, &s->dirtyChunks, kDirectoryShadowChunkSize);
    });
}

int shadowForwardStore(ForwardDirectoryStoreRef fs, bool full, const KICancelFlag *cancel) {
    // A full copy is made even of an unchanged store. The copy reads the file, so the root must
    // have been put in the header by flushForwardStore beforehand.
    if (!fs->modified && !full) return 0;
    // An invalid store is not copied, which leaves the shadow with its earlier contents for
    // recoverForwardStore.
    if (fs->invalid.load()) return ki::kErrInvalid;
    return ki::paths::copy_store_to_shadow(&fs->store, full, cancel);
}

bool recoverForwardStore(int dirfd, const char *prefix, const KICancelFlag *cancel) {
    char name[1024], shadow[1024];
    if (!name_for(name, sizeof name, prefix, false) ||
        !name_for(shadow, sizeof shadow, prefix, true))
        return false;
    return copyFile(dirfd, shadow, dirfd, name, cancel);
}

// ---- Merge, lookup, move ----

int directoryStoreMergeUpdateSet(ForwardDirectoryStoreRef fs, TermUpdateSetRef,
                                 const CIUpdateDirectory_t *root, TermIdContainer_t *container) {
    const UpdateSetDirectories source;
    return directoryStoreMergeUpdateSet(fs, source, root, container);
}

int directoryStoreMergeUpdateSet(ForwardDirectoryStoreRef fs, const DirectoryTreeSource &source,
                                 const void *root, TermIdContainer_t *container) {
    if (!fs) {
        // Having no store is fine as long as the update set brings no directories and no root
        // posting; otherwise they would be dropped without notice.
        if (root && (source.child_slots(root) || source.last_posting(root))) {
            kiLogError(LOG_PATH,
                       "no store for the update set's directories "
                       "(rootDirectory->children==0)");
            return ki::kErrInvalid;
        }
        return 0;
    }
    if (!root) return 0;
    uint64_t rootId = source.node_id(root);
    // An update set root with id 0 stands for the store's root. Other ids have to match, or the
    // tree would be merged below the wrong directory.
    if (rootId == 0) rootId = kStoreRootOid;
    if (rootId != fs->root.fileId) {
        kiLogError(LOG_PATH,
                   "update set root %lld is not the store's (rootDirectory->fileid == "
                   "getStoreOID(root.directory->fileId))",
                   static_cast<long long>(rootId));
        return ki::kErrInvalid;
    }
    fs->modified = 1;
    // Declared outside the guarded work, so its destructor frees the frames however that work
    // ends.
    MergeStack stack;
    return run_writer(fs, __func__, EFAULT, ki::kErrInvalid,
                      [&] { return merge_tree(fs, source, root, container, stack); });
}

int directoryStoreGetFileListOffsets(ForwardDirectoryStoreRef fs, DirectoryOverlayView *overlay,
                                     int depth, const uint64_t *path, OQueue_offset_t *queue,
                                     bool recursive) {
    // A missing, invalid or unmapped store gives 0 with nothing queued, so a caller cannot tell
    // this from a directory without postings.
    if (!fs || fs->invalid.load() || !ki::paths::storage_mapped(&fs->store)) return 0;
    depth = normalized(fs, depth, path);
    OverlayPaths moved;
    bool hidden = false;
    if (overlay) {
        // Returns holding the removed-item lock shared.
        if (!overlay->directory_paths(depth, path, recursive, &hidden, OverlayPaths::add, &moved) ||
            moved.failed) {
            // The lock is held on the failure path too, so it is released before returning.
            overlay->unlock_removed();
            return ki::kErrNoMemory;
        }
        // One removed directory along the path hides the whole lookup. For {30, 20} the pairs
        // tested are 30 below 20, then 20 below the root. At depth 0 there is nothing to test.
        for (int i = 0; i < depth && !hidden; ++i) {
            // A path without the root id: its last directory's parent is the root.
            const uint64_t parent = i + 1 < depth ? path[i + 1] : kStoreRootOid;
            hidden = overlay->contains_removed_item_locked(path[i], parent);
        }
    }
    storage_reader_t reader;
    storage_reader_init(&fs->store, &reader);
    PageHeap heap;
    int value = 0;
    // Stays at kDone when no read window could be had, so the lookup then returns 0 with nothing
    // added.
    GuardEnd end = GuardEnd::kDone;
    if (reader.valid) {
        const DirectoryStoreReader view{&fs->store, &reader};
        const CIDirectory_t root = fs->root;
        end = ki::paths::guarded_reader(&reader, &value, [&] {
            // Directories that the overlay places here are walked at the paths it gave, even when
            // the requested path itself is hidden.
            for (size_t at = 0; at < moved.ids.count; at += moved.ids.data[at] + 1) {
                const int count = static_cast<int>(moved.ids.data[at]);
                lookup_walk(&view, root, overlay, count, moved.ids.data + at + 1, queue, recursive,
                            heap);
            }
            if (!hidden) lookup_walk(&view, root, overlay, depth, path, queue, recursive, heap);
            return 0;
        });
    }
    storage_reader_destroy(&reader);
    // Released after the last walk, since lookup_walk uses the locked form of the removed-item
    // test throughout.
    if (overlay) overlay->unlock_removed();
    // A failed check condemns the store for later calls, while a fault returns EFAULT and leaves
    // the mark alone.
    if (end == GuardEnd::kChecked) mark_invalid(fs, __func__);
    return end == GuardEnd::kDone ? value : EFAULT;
}

bool directoryStoreMoveDirectory(ForwardDirectoryStoreRef fs, int oldDepth, const uint64_t *oldPath,
                                 int newDepth, const uint64_t *newParentPath) {
    if (!fs) return false;
    fs->modified = 1;
    oldDepth = normalized(fs, oldDepth, oldPath);
    newDepth = normalized(fs, newDepth, newParentPath);
    // After normalizing, depth 0 is the root, which has no parent to be taken from.
    if (oldDepth < 1) return false;
    const uint64_t moved = oldPath[0];
    for (int i = 0; i < newDepth; ++i) {
        // Moving 20 below {30, 20, 10} would hang it under its own child and cut the subtree off
        // from the root. The target itself is tested too, as newParentPath[0].
        if (newParentPath[i] == moved) {
            kiLogError(LOG_PATH, "refused: %lld would move below itself",
                       static_cast<long long>(moved));
            return false;
        }
    }
    // Both fallback and refusal are 0, because just the value 1 counts as moved.
    return run_writer(fs, __func__, 0, 0, [&]() -> int {
               storage_t *s = &fs->store;
               KI_CHECK(__FILE__, fs->root.fileId == kStoreRootOid, "getStoreOID(root->fileId)==2");
               const DirLocation rootAt{&fs->root, 0, 0};
               int error = 0;
               // The source is looked up before the target path is made, so a move of an absent
               // directory creates nothing.
               if (!directory_with_path(s, rootAt, oldDepth - 1, oldPath, false, &error).item)
                   return 0;
               DirLocation target =
                   directory_with_path(s, rootAt, newDepth - 1, newParentPath, true, &error);
               if (!target.item) return 0;
               // Covers a move to the present parent as well as another item with the same id;
               // either would put the id twice into one page.
               if (find_child(s, target, moved).item) {
                   kiLogError(LOG_PATH, "refused: %lld is a child of the target already",
                              static_cast<long long>(moved));
                   return 0;
               }
               // Room for the insertion below before the item leaves its place.
               if (ki::paths::reserve_room(s)) return 0;
               const CIDirectory_t taken = remove_directory(s, rootAt, oldDepth, oldPath);
               if (!taken.fileId) return 0;
               // The deletion may have moved items of the target's page.
               target = directory_with_path(s, rootAt, newDepth - 1, newParentPath, false, &error);
               // From here on the item is out of its page, so a failure is a failed check, which
               // marks the store invalid, and not a quiet return that would lose the subtree.
               KI_CHECK(__FILE__, target.item != nullptr, "newParent");
               KI_CHECK(__FILE__, insert_directory(s, target, taken, &error).item != nullptr,
                        "inserted", "error %d", error);
               return 1;
           }) == 1;
}

int directoryStoreMakePathWithPostingsOffset(ForwardDirectoryStoreRef fs, int depth,
                                             const uint64_t *path, uint64_t posting) {
    if (!fs || depth < 0 || (depth > 0 && !path)) return ki::kErrInvalid;
    if (posting >= 0x7FFFFFFFFFFFFFFFull) {
        kiLogError(LOG_PATH, "refused posting %llx (postings<9223372036854775807LL)",
                   static_cast<unsigned long long>(posting));
        return ki::kErrInvalid;
    }
    fs->modified = 1;
    depth = normalized(fs, depth, path);
    // The posting form repeats the directory's id; [2, 2] is the root's own.
    bool postingForm = false;
    // {30, 30, 20} becomes {30, 20} with the posting form noted. For the root, {2, 2} has already
    // lost its trailing id and arrives as {2}, which becomes depth 0.
    if (depth >= 2 && path[0] == path[1]) {
        postingForm = true;
        ++path;
        --depth;
    } else if (depth == 1 && path[0] == fs->root.fileId) {
        postingForm = true;
        depth = 0;
    }
    for (int i = 0; i < depth; ++i) {
        // The root id or a smaller one in the middle of a path names no ordinary directory, so the
        // path is refused before anything is created.
        if (path[i] <= kStoreRootOid) {
            kiLogError(LOG_PATH, "refused path with id %lld at %d", static_cast<long long>(path[i]),
                       i);
            return ki::kErrInvalid;
        }
    }
    return run_writer(fs, __func__, EFAULT, ki::kErrInvalid, [&]() -> int {
        storage_t *s = &fs->store;
        KI_CHECK(__FILE__, fs->root.fileId == kStoreRootOid, "getStoreOID(root->fileId)==2");
        const DirLocation rootAt{&fs->root, 0, 0};
        int error = 0;
        const DirLocation at = directory_with_path(s, rootAt, depth - 1, path, true, &error);
        if (!at.item) return error ? error : ENOSPC;
        // A posting of 0 asks for the path alone, which by now exists.
        if (posting == 0) return 0;
        DirLocation slot = at;
        // The posting form moves to the self-entry when the directory already has a page. Without
        // a page the posting goes into the item itself, as in merge_postings.
        if (postingForm && is_page_reference(relocate(s, at)->childPage)) {
            const uint64_t id = depth ? path[0] : fs->root.fileId;
            slot = find_child(s, at, id);
            if (!slot.item) slot = insert_directory(s, at, CIDirectory_t{id, 0}, &error);
            if (!slot.item) return error ? error : ENOSPC;
        }
        CIDirectory_t *item = relocate(s, slot);
        // An occupied item is not overwritten. This also ends the plain form for a directory that
        // already has a page, whose reference would be lost.
        if (item->childPage != 0) return ki::kErrExists;  // !target.directory->childPage.offset
        item->childPage = kPostingReferenceBit | posting;
        mark_location(s, slot);
        return 0;
    });
}

// ---- Files ----

int subvertForwardDirectoryStore(ForwardDirectoryStoreRef oldStore,
                                 ForwardDirectoryStoreRef newStore) {
    char oldName[1024], oldShadow[1024], newName[1024], newShadow[1024];
    if (!fd_name(oldStore->store.file, oldName, sizeof oldName) ||
        !fd_name(newStore->store.file, newName, sizeof newName) ||
        !ki::paths::store_file_name(oldShadow, sizeof oldShadow, oldName, kShadowSuffix) ||
        !ki::paths::store_file_name(newShadow, sizeof newShadow, newName, kShadowSuffix))
        return ki::kErrInvalid;
    if (strstr(oldShadow, ".shadow.shadow") || strstr(newShadow, ".shadow.shadow")) {
        kiLogError(LOG_PATH, "refused: shadow of a shadow (%s, %s)", oldShadow, newShadow);
        return ki::kErrInvalid;
    }
    const int oldDir = fd_parent_fd(oldStore->store.file);
    const int newDir = fd_parent_fd(newStore->store.file);
    // The new file replaces the old in one rename: a failure or a crash before it leaves the old
    // store whole, after it the new one. The old shadow then goes, replaced by the new shadow
    // when there is one.
    if (fd_rename(newStore->store.file, oldName) != 0) return ki::errno_or(-1);
    ki::paths::count_file_step();
    // From here the old handle is gone even if a later step returns an error, so the caller must
    // not use it again. Before the rename succeeds both handles remain the caller's.
    freeForwardDirectoryStore(oldStore);
    if (file_exists(newDir, newShadow)) {
        if (renameat(newDir, newShadow, oldDir, oldShadow) != 0) return ki::errno_or(-1);
    } else if (file_exists(oldDir, oldShadow) && unlinkat(oldDir, oldShadow, 0) != 0) {
        return ki::errno_or(-1);
    }
    ki::paths::count_file_step();
    // Synced after the store and its shadow have both been dealt with, so one call covers the
    // changed entries of this directory.
    ki::paths::sync_directory(oldDir);
    return 0;
}

int changeForwardStorePrefix(ForwardDirectoryStoreRef fs, const char *prefix) {
    char current[1024], currentShadow[1024], name[1024], shadow[1024];
    // A file without a name has nothing to rename, which counts as success.
    if (!fd_name(fs->store.file, current, sizeof current)) return 0;
    if (!ki::paths::store_file_name(currentShadow, sizeof currentShadow, current, kShadowSuffix) ||
        !name_for(name, sizeof name, prefix, false) ||
        !name_for(shadow, sizeof shadow, prefix, true))
        return ki::kErrInvalid;
    if (strstr(currentShadow, ".shadow.shadow")) {
        kiLogError(LOG_PATH, "refused: shadow of a shadow (%s)", currentShadow);
        return ki::kErrInvalid;
    }
    const int dir = fd_parent_fd(fs->store.file);
    if (fd_rename(fs->store.file, name) != 0) return ki::errno_or(-1);
    // The shadow follows the store's file. If this second rename fails, the store already has its
    // new name while the shadow keeps the old one.
    if (file_exists(dir, currentShadow) && renameat(dir, currentShadow, dir, shadow) != 0)
        return ki::errno_or(-1);
    return 0;
}

int truncateDirectoryStore(ForwardDirectoryStoreRef fs) { return fd_zero_truncate(fs->store.file); }

int unlinkDirectoryStore(const char *prefix) {
    char name[1024];
    // The prefix is resolved against the current directory, not a directory descriptor as in
    // createForwardStore. A name that is too long gives -1 and removes nothing.
    return name_for(name, sizeof name, prefix, false) ? qv_unlinkat(kQVCurrentDir, name, 0) : -1;
}

int unlinkDirectoryStoreShadow(const char *prefix) {
    char name[1024];
    return name_for(name, sizeof name, prefix, true) ? qv_unlinkat(kQVCurrentDir, name, 0) : -1;
}
