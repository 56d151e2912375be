// Dump and rebuild of forward directory stores: a depth-first walk of the old store through a
// private read window, reporting each directory's path and posting reference, and a rebuild that
// creates each reported directory in a new store with its mapped reference. The old store is only
// read, so a rebuild that stops for any reason leaves it as it was.
#include <algorithm>
#include <cstring>

#include "base/KIErrors.h"
#include "paths/FileTreeInternal.h"

namespace {

using ki::paths::GuardEnd;

constexpr uint32_t kDumpPathIds = 512;
constexpr uint64_t kPostingValueMask = ~kPostingReferenceBit;

bool is_page_reference(offset_t v) { return v != 0 && !(v & kPostingReferenceBit); }

// A tree frame walks a tree page's slots; a leaf frame walks a sorted copy of a leaf page's
// items (kept in the dump's item pool from `first`). pos: where the owning directory's path
// starts in the path buffer.
struct DumpFrame {
    offset_t tree;  // 0 for a leaf frame
    uint32_t pos;
    uint32_t next;
    size_t first;
    uint32_t count;
    bool secondPass;
};

struct Dump {
    const DirectoryStoreReader *reader;
    bool postingsOnly;
    dumpDirectoryStoreBlock block;
    void *context;
    uint64_t ids[kDumpPathIds];
    // Declared outside the guarded region, so their destructors run however it ends.
    ki::paths::GuardedArray<DumpFrame> *frames;
    ki::paths::GuardedArray<CIDirectory_t> *pool;
    bool stopped = false;

    bool report(uint32_t pos, uint64_t posting) {
        stopped = block(context, kDumpPathIds - pos, ids + pos, posting);
        return stopped;
    }

    // A frame for the page that reference names (pages outside the window count as absent).
    int push_page(offset_t reference, uint32_t pos) {
        bool leaf = false;
        const void *page = _directoryStoreReaderGetPage(reader, reference, &leaf);
        if (!page) return 0;
        const auto *bytes = static_cast<const uint8_t *>(page);
        if (!leaf) {
            KI_CHECK(__FILE__, reinterpret_cast<const StorePageHeader *>(page)->sizeClass == 5,
                     "flat==0");
            return frames->push(DumpFrame{reference, pos, 0, 0, 0, false}) ? 0 : ki::kErrNoMemory;
        }
        const uint32_t slots = directoryStorePageGetSize(page);
        const uint32_t expected = directoryStorePageGetItemCount(page);
        const auto *items = reinterpret_cast<const CIDirectory_t *>(bytes + 8);
        const size_t first = pool->count;
        if (!pool->reserve(first + expected + 1)) return ki::kErrNoMemory;
        uint32_t count = 0;
        for (uint32_t i = 0; i < slots; ++i) {
            const CIDirectory_t item = items[i];
            KI_CHECK(__FILE__, item.fileId != markerOid, "0");
            if (item.fileId == 0) {
                KI_CHECK(__FILE__, item.childPage == 0,
                         "95<=75 || page->items[i].childPage.offset==0");
                continue;
            }
            KI_CHECK(__FILE__, count < expected, "itemCount==count");
            pool->data[first + count++] = item;
        }
        KI_CHECK(__FILE__, count == expected, "itemCount==count");
        pool->count = first + count;
        std::sort(pool->data + first, pool->data + first + count,
                  [](const CIDirectory_t &a, const CIDirectory_t &b) {
                      const uint64_t ha = hash64(a.fileId), hb = hash64(b.fileId);
                      if (ha != hb) return ha < hb;
                      return int64_t(a.fileId) < int64_t(b.fileId);
                  });
        return frames->push(DumpFrame{0, pos, 0, first, count, false}) ? 0 : ki::kErrNoMemory;
    }

    // Reports one item of a leaf frame. *descend: the child page to enter now (postings only).
    int visit_item(const DumpFrame &f, const CIDirectory_t &item, offset_t *descend) {
        const uint64_t owner = ids[f.pos];
        const offset_t v = item.childPage;
        if (item.fileId == owner) {  // the owner's self-entry
            KI_CHECK(__FILE__, !is_page_reference(v), "0", "self-entry of %llx holds a page",
                     static_cast<unsigned long long>(owner));
            if (!v) return 0;
            ids[f.pos - 1] = owner;
            report(f.pos - 1, v & kPostingValueMask);
            return 0;
        }
        if (f.pos < 2) return ki::kErrTooBig;  // no room for [C, C, ...] in the path buffer
        ids[f.pos - 1] = item.fileId;
        if (v & kPostingReferenceBit) {
            ids[f.pos - 2] = item.fileId;
            report(f.pos - 2, v & kPostingValueMask);
        } else if (postingsOnly) {
            if (v) *descend = v;
        } else {
            report(f.pos - 1, 0);
        }
        return 0;
    }

    int run(const CIDirectory_t &root) {
        ids[kDumpPathIds - 1] = kStoreRootOid;
        const uint32_t rootPos = kDumpPathIds - 1;
        if (root.childPage & kPostingReferenceBit) {
            ids[rootPos - 1] = kStoreRootOid;
            report(rootPos - 1, root.childPage & kPostingValueMask);
            return 0;
        }
        if (root.childPage == 0) return 0;
        if (int err = push_page(root.childPage, rootPos)) return err;
        // Each page is entered once in a sound store and none is smaller than 64 bytes: more
        // entries than that mean references that lead back.
        const uint64_t most = reader->storage->_freeRegion / 64 + 1;
        uint64_t entered = 1;
        while (frames->count && !stopped) {
            DumpFrame &f = frames->data[frames->count - 1];
            offset_t descend = 0;
            if (f.tree) {
                bool leaf = false;
                const void *page = _directoryStoreReaderGetPage(reader, f.tree, &leaf);
                const auto *slots =
                    page
                        ? reinterpret_cast<const offset_t *>(static_cast<const uint8_t *>(page) + 8)
                        : nullptr;
                while (slots && f.next < kTreePageSlots && slots[f.next] == 0) ++f.next;
                if (!slots || f.next == kTreePageSlots) {
                    --frames->count;
                    continue;
                }
                descend = slots[f.next++];
                KI_CHECK(__FILE__, !(descend & kPostingReferenceBit), "!(offset & (1ull << 63))");
            } else if (f.next < f.count) {
                const CIDirectory_t item = pool->data[f.first + f.next++];
                if (!f.secondPass) {
                    if (int err = visit_item(f, item, &descend)) return err;
                } else if (is_page_reference(item.childPage) && item.fileId != ids[f.pos]) {
                    ids[f.pos - 1] = item.fileId;
                    descend = item.childPage;
                }
                if (!descend) continue;
            } else if (!postingsOnly && !f.secondPass) {
                f.secondPass = true;
                f.next = 0;
                continue;
            } else {
                pool->count = f.first;
                --frames->count;
                continue;
            }
            // A tree page's children belong to the same directory; an item's to the item.
            const uint32_t pos = f.tree ? f.pos : f.pos - 1;
            KI_CHECK(__FILE__, ++entered <= most, "pages <= freeRegion / 64",
                     "more than %llu pages", static_cast<unsigned long long>(most));
            if (int err = push_page(descend, pos)) return err;
        }
        return 0;
    }
};

// The 8-byte-aligned value of size bytes at offset of a mapped storage, inside its fault guard.
template <class T>
int read_mapped(storage_t *storage, uint64_t offset, T *out) {
    if (offset + sizeof(T) > storage->_freeRegion || offset + sizeof(T) < offset)
        return ki::kErrInvalid;
    int value = ki::kErrInvalid;
    const GuardEnd end = ki::paths::guarded_writer(storage, &value, [&]() -> int {
        const void *at = storageResolvePtr(storage, offset, sizeof(T));
        if (!at) return ki::kErrInvalid;
        std::memcpy(out, at, sizeof(T));
        return 0;
    });
    return end == GuardEnd::kDone ? value : EFAULT;
}

// The new reference of p: through the map and the table, or p itself.
int map_reference(const uint32_map_t *map, storage_t *table, uint64_t p, uint64_t *out) {
    if (p == 0 || !map) {
        *out = p;
        return 0;
    }
    if (p >= map->count) {
        kiLogError(LOG_PATH,
                   "posting reference %llu outside the map of %u (position && position < "
                   "inMap->count)",
                   static_cast<unsigned long long>(p), map->count);
        return ki::kErrInvalid;
    }
    uint32_t index = 0;
    if (int err = read_mapped(const_cast<storage_t *>(&map->storage), p * 4, &index)) return err;
    return read_mapped(table, uint64_t(index) * 8, out);
}

struct Compaction {
    ForwardDirectoryStoreRef target;
    const uint32_map_t *map;
    storage_t *table;
    const KICancelFlag *cancel;
    const DirectoryStoreProgress *progress;
    int error = 0;
    bool canceled = false;

    static bool add(void *context, uint32_t count, const uint64_t *path, uint64_t posting) {
        auto *c = static_cast<Compaction *>(context);
        uint64_t reference = 0;
        c->error = map_reference(c->map, c->table, posting, &reference);
        if (!c->error)
            c->error =
                directoryStoreMakePathWithPostingsOffset(c->target, int(count), path, reference);
        if (c->error) return true;
        if (ki_canceled(c->cancel) ||
            (c->progress && c->progress->callback &&
             c->progress->callback(c->progress->context) != kProgressContinue))
            c->canceled = true;
        return c->canceled;
    }
};

}  // namespace

int dumpDirectoryStore(ForwardDirectoryStoreRef fs, bool postingsOnly,
                       dumpDirectoryStoreBlock block, void *context) {
    if (!fs || !block) return ki::kErrInvalid;
    // Either way nothing is reported; the error keeps a rebuild from passing for complete.
    if (fs->invalid.load()) return ki::kErrInvalid;
    if (!ki::paths::storage_mapped(&fs->store)) {
        kiLogInfo(LOG_CI, "Skipping because index is shut down");
        return EFAULT;
    }
    storage_reader_t reader;
    storage_reader_init(&fs->store, &reader);
    ki::paths::GuardedArray<DumpFrame> frames;
    ki::paths::GuardedArray<CIDirectory_t> pool;
    int value = 0;
    GuardEnd end = GuardEnd::kNoGuard;
    if (reader.valid) {
        const DirectoryStoreReader view{&fs->store, &reader};
        const CIDirectory_t root = fs->root;
        Dump dump{&view, postingsOnly, block, context, {}, &frames, &pool};
        end = ki::paths::guarded_reader(&reader, &value, [&] { return dump.run(root); });
    }
    storage_reader_destroy(&reader);
    if (end == GuardEnd::kDone) return value;
    if (end == GuardEnd::kChecked) ki::paths::mark_invalid(fs->invalid, __func__);
    return EFAULT;
}

int compactForwardDirectoryStore(ForwardDirectoryStoreRef oldStore,
                                 ForwardDirectoryStoreRef newStore, const uint32_map_t *positionMap,
                                 storage_t *newReferences, const KICancelFlag *cancel,
                                 const DirectoryStoreProgress *progress) {
    if (!oldStore || !newStore || oldStore == newStore || (positionMap && !newReferences))
        return ki::kErrInvalid;
    Compaction c{newStore, positionMap, newReferences, cancel, progress};
    const int err = dumpDirectoryStore(oldStore, false, Compaction::add, &c);
    if (c.error) return c.error;
    if (err) return err;
    if (c.canceled || ki_canceled(cancel)) return kKICanceledError;
    return flushForwardStore(newStore, 0);
}
