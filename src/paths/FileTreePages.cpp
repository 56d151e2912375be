// Directory-store pages: the key hash, leaf pages (open addressing, each run of occupied slots in
// ascending (hash, id) order along the probe), tree pages (255 slots, one per hash byte), growth,
// splits and deletes, and the read-only walk. Checks on page contents are failed assertions,
// which the stores' guarded calls turn into errors.
#include <algorithm>
#include <cstring>

#include "base/KIErrors.h"
#include "paths/FileTreeInternal.h"

namespace {

using ki::paths::mark_offsets;
using ki::paths::mark_page;
using ki::paths::page_at;
using ki::paths::page_header;
using ki::paths::page_items;
using ki::paths::tree_slots;

constexpr uint32_t kLeafMaxSizeClass = 8;
constexpr uint32_t kTreeSizeClass = 5;

uint64_t mix(uint64_t x) {
    uint64_t b = ((x - 8) << 9) ^ (0x9E3779B97F4A7C13ull - x);
    uint64_t c = (b >> 8) ^ (16 - x - b);
    uint64_t a = (c >> 38) ^ (x - 8 - b - c);
    b = (a << 23) ^ (b - c - a);
    c = (b >> 5) ^ (c - a - b);
    a = (c >> 35) ^ (a - b - c);
    b = (a << 49) ^ (b - c - a);
    c = (b >> 11) ^ (c - a - b);
    a = (c >> 12) ^ (a - b - c);
    b = (a << 18) ^ (b - c - a);
    return (b >> 22) ^ (c - a - b);
}

bool has_zero_byte(uint64_t h) {
    for (int i = 0; i < 8; ++i)
        if (((h >> (8 * i)) & 0xFF) == 0) return true;
    return false;
}

// Home slot of a hash in a leaf page: the 10 bits after the hash bytes the tree pages above
// used, cut to the page's slots.
uint32_t leaf_home(uint64_t h, uint32_t depth, uint32_t sizeClass) {
    uint32_t v = static_cast<uint32_t>(h >> ((54 - 8 * static_cast<int>(depth)) & 63)) & 0x3FF;
    v >>= (8 - sizeClass);
    return v ? v - 1 : 0;
}

uint32_t tree_slot(uint64_t h, uint32_t depth) {
    return static_cast<uint32_t>((h >> (56 - 8 * depth)) & 0xFF) - 1;
}

// Cluster order: hashes unsigned, ids signed.
bool key_greater(uint64_t h1, uint64_t id1, uint64_t h2, uint64_t id2) {
    if (h1 != h2) return h1 > h2;
    return static_cast<int64_t>(id1) > static_cast<int64_t>(id2);
}

uint32_t next_slot(uint32_t slot, uint32_t slots) { return slot + 1 == slots ? 0 : slot + 1; }

uint32_t size_class_of(uint32_t bytes) {
    uint32_t c = 0;
    while ((64u << c) < bytes) ++c;
    return c;
}

bool is_leaf_reference(offset_t reference) { return (reference & kLeafPageBit) != 0; }
bool is_page_reference(offset_t reference) {
    return reference != 0 && !(reference & kPostingReferenceBit);
}

// Writes item at slot (opened by shiftEntries when taken) and counts it.
void put_item(void *page, uint32_t slot, uint32_t slots, const CIDirectory_t &item) {
    shiftEntries(page, slot, slots);
    page_items(page)[slot] = item;
    page_header(page)->end = static_cast<uint16_t>(page_header(page)->end + sizeof(CIDirectory_t));
}

// Places item at its ordered position in a leaf page: its home when that is empty.
void place_item(void *page, const CIDirectory_t &item, uint32_t depth) {
    const uint32_t slots = directoryStorePageGetSize(page);
    const uint32_t home = leaf_home(hash64(item.fileId), depth, page_header(page)->sizeClass);
    CIDirectory_t *items = page_items(page);
    if (items[home].fileId == 0) {
        items[home] = item;
        page_header(page)->end =
            static_cast<uint16_t>(page_header(page)->end + sizeof(CIDirectory_t));
        return;
    }
    uint32_t slot = 0;
    CIDirectory_t *found = directoryStorePageFindItemOffset(page, item.fileId, &slot, depth);
    KI_CHECK(__FILE__, found == nullptr, "element==0");
    put_item(page, slot, slots, item);
}

// Inserts item below a tree page reached through the walk with create.
[[nodiscard]] bool insert_through_tree(storage_t *storage, offset_t tree, const CIDirectory_t &item,
                                       uint32_t depth) {
    refPage trail{};
    uint32_t slot = 0;
    int error = 0;
    CIDirectory_t *found = directoryStoreTreeFindItemOffset(storage, tree, item.fileId, &trail,
                                                            &slot, depth, true, &error);
    if (error) return false;
    KI_CHECK(__FILE__, found == nullptr, "element==0");
    KI_CHECK(__FILE__, trail.leafPageOffset != 0, "*flat");
    KI_CHECK(__FILE__, (trail.leafPageOffset & kPageOffsetMask) != tree,
             "outPage.leafPageOffset != getOffset(newChildPage)");
    uint8_t *leaf = page_at(storage, trail.leafPageOffset);
    put_item(leaf, slot, directoryStorePageGetSize(leaf), item);
    mark_page(storage, leaf);
    return true;
}

// The item, found again after an allocation may have moved the mapping.
CIDirectory_t *locate(storage_t *storage, CIDirectory_t *item, offset_t holder, uint32_t slot) {
    return holder ? ki::paths::item_at(storage, holder, slot) : item;
}

void mark_holder(storage_t *storage, offset_t holder) {
    if (holder) mark_page(storage, page_at(storage, holder));
}

// Case C: the leaf page becomes a tree page at its depth, its items spread below it.
offset_t split_leaf(storage_t *storage, CIDirectory_t *item, offset_t holder, uint32_t holderSlot,
                    offset_t leafRef) {
    CIDirectory_t saved[kLeafPageMaxSlots];
    uint32_t count = 0;
    uint8_t *leaf = page_at(storage, leafRef);
    const uint32_t slots = directoryStorePageGetSize(leaf);
    const StorePageHeader h = *page_header(leaf);
    for (uint32_t i = 0; i < slots; ++i)
        if (page_items(leaf)[i].fileId >= 2) saved[count++] = page_items(leaf)[i];
    const offset_t leafOffset = leafRef & kPageOffsetMask;
    storageFreeOffset(storage, leafOffset, 64ull << h.sizeClass);
    mark_offsets(storage, &leafOffset, 1);
    const offset_t tree = directoryStoreNewTreePage(storage, h.depth, kOriginSplit, h.specialBits);
    // The room kept ahead of every insertion covers a split; running out here leaves the items
    // of a freed page unplaced.
    KI_CHECK(__FILE__, tree != 0, "newChildPage", "no room to split page %llx",
             static_cast<unsigned long long>(leafOffset));
    for (uint32_t i = 0; i < count; ++i)
        KI_CHECK(__FILE__, insert_through_tree(storage, tree, saved[i], h.depth), "newChildPage",
                 "no room to split page %llx", static_cast<unsigned long long>(leafOffset));
    locate(storage, item, holder, holderSlot)->childPage = tree;
    mark_holder(storage, holder);
    return tree;
}

// Case A: the item has a leaf page.
offset_t ensure_leaf(storage_t *storage, CIDirectory_t *item, offset_t holder, uint32_t holderSlot,
                     uint32_t hint, uint32_t addCount, bool *changed, uint32_t depth) {
    const offset_t reference = item->childPage;
    uint8_t *page = page_at(storage, reference);
    const uint32_t slots = directoryStorePageGetSize(page);
    const uint32_t count = page_header(page)->end / sizeof(CIDirectory_t);
    const uint32_t needed = addCount ? count + addCount : hint;
    uint32_t n = needed >= count ? needed : count + 1;
    if (n < 3) ++n;
    if (5 * n < 4 * slots) return reference;
    *changed = true;
    if (slots == kLeafPageMaxSlots || 5 * n >= 4093)
        return split_leaf(storage, item, holder, holderSlot, reference);
    const uint32_t oldSize = 64u << page_header(page)->sizeClass;
    uint32_t newSize = oldSize * 2;
    while (newSize < ((20 * n) & ~15u) + 16) newSize *= 2;
    KI_CHECK(__FILE__, newSize <= kLeafPageMaxSize, "reSize<=((1<<(10))* sizeof(CIDirectory_t))");
    const offset_t offset = reference & kPageOffsetMask;
    offset_t moved = offset;
    if (!storageExtendOffset(storage, offset, oldSize, newSize)) {
        offset_t touched[kStorageDirtyListSize];
        uint32_t touchedCount = 0;
        moved = storageGrowOffset(storage, offset, oldSize, newSize, touched, &touchedCount);
        if (!moved) {
            kiLogError(LOG_PATH, "error %d expanding from old:%d new:%d", ENOSPC,
                       static_cast<int>(oldSize), static_cast<int>(newSize));
            return 0;
        }
        mark_offsets(storage, touched, touchedCount);
    }
    page = page_at(storage, moved);
    page_header(page)->sizeClass = static_cast<uint8_t>(size_class_of(newSize));
    page = page_at(storage, moved);  // the whole grown page inside the used region
    if (moved != offset) page_header(page)->depth = static_cast<uint16_t>(depth);
    rehashPage(page, slots, depth);
    mark_page(storage, page);
    const offset_t grown = moved | kLeafPageBit;
    locate(storage, item, holder, holderSlot)->childPage = grown;
    mark_holder(storage, holder);
    return grown;
}

// Case B: the item has no page (0 or a posting reference).
offset_t make_child_page(storage_t *storage, CIDirectory_t *item, offset_t holder,
                         uint32_t holderSlot, uint32_t hint, uint32_t addCount, bool *changed,
                         uint32_t depth, refPage *trail) {
    const offset_t posting = item->childPage;
    const uint64_t id = item->fileId;
    const uint64_t needed =
        addCount ? uint64_t(addCount) + ((posting & kPostingReferenceBit) ? 1 : 0) : hint;
    offset_t reference;
    if (16 * needed <= kLeafPageMaxSize) {
        uint32_t size = 64;
        while (size < 16 * needed) size *= 2;
        offset_t touched[kStorageDirtyListSize];
        uint32_t touchedCount = 0;
        const offset_t offset = storageAllocOffset(storage, size, touched, &touchedCount);
        if (!offset) {
            kiLogError(LOG_PATH, "no room for a page of %u bytes", size);
            return 0;
        }
        mark_offsets(storage, touched, touchedCount);
        KI_CHECK(__FILE__, (offset & ~kPageOffsetMask) == 0, "!(offset & (3ull << 62))");
        auto *page = static_cast<uint8_t *>(storageResolvePtr(storage, offset, size));
        KI_CHECK(__FILE__, page != nullptr, "page");
        std::memset(page, 0, size);
        *page_header(page) = StorePageHeader{0, static_cast<uint8_t>(size_class_of(size)), 0,
                                             kOriginLeafPage, static_cast<uint16_t>(depth)};
        mark_page(storage, page);
        if (trail) trail->pathDepth = depth;
        reference = offset | kLeafPageBit;
    } else {
        reference = directoryStoreNewTreePage(storage, depth, kOriginLargeDirectory, 0);
        if (!reference) return 0;
    }
    *changed = true;
    if (posting & kPostingReferenceBit) {
        // The reference moves whole: merges and compactions store references above 2^32.
        const CIDirectory_t self{id, posting};
        if (is_leaf_reference(reference)) {
            uint8_t *page = page_at(storage, reference);
            uint32_t slot = 0;
            KI_CHECK(__FILE__, directoryStorePageFindItemOffset(page, id, &slot, depth) == nullptr,
                     "element==0");
            put_item(page, slot, directoryStorePageGetSize(page), self);
            mark_page(storage, page);
        } else if (!insert_through_tree(storage, reference, self, depth)) {
            // The new tree page stays unreferenced: the item keeps its posting reference.
            return 0;
        }
    }
    locate(storage, item, holder, holderSlot)->childPage = reference;
    mark_holder(storage, holder);
    return reference;
}

// A tree page for the walks: a page reference of a page of size class 5 at depth.
void check_tree_page(const void *page, offset_t reference, uint32_t depth) {
    KI_CHECK(__FILE__, !is_leaf_reference(reference), "!flat");
    const auto *h = static_cast<const StorePageHeader *>(page);
    KI_CHECK(__FILE__, h->sizeClass == kTreeSizeClass, "getNum8(page->sizeClass)==5",
             "page %llx has size class %d", static_cast<unsigned long long>(reference),
             h->sizeClass);
    KI_CHECK(__FILE__, h->depth == depth, "getNum16(page->depth)==(unsigned)depth",
             "Expected depth %d; page has %d", depth, h->depth);
    KI_CHECK(__FILE__, depth <= kTreeMaxDepth, "depth <= 7", "depth %d", depth);
}

const uint8_t *reader_bytes(const DirectoryStoreReader *reader, offset_t offset, uint64_t size) {
    if (reader->window)
        return static_cast<const uint8_t *>(storage_reader_ptr(reader->window, offset, size));
    const StorageWindow &w = reader->storage->_window1;
    if (!w.memory || offset < w.mappedStart || offset + size > w.mappedEnd ||
        offset + size < offset)
        return nullptr;
    return static_cast<const uint8_t *>(w.memory) + (offset - w.mappedStart);
}

}  // namespace

namespace ki::paths {

uint8_t *page_at(storage_t *storage, offset_t reference) {
    const offset_t offset = reference & kPageOffsetMask;
    KI_CHECK(__FILE__, offset != 0 && (offset & 7) == 0, "MASKPAGE(offset) && !(offset & 7)",
             "offset %llx", static_cast<unsigned long long>(offset));
    auto *head = static_cast<uint8_t *>(storageResolvePtr(storage, offset, 8));
    KI_CHECK(__FILE__, head != nullptr, "page", "offset %llx unmapped",
             static_cast<unsigned long long>(offset));
    const uint32_t sizeClass = page_header(head)->sizeClass;
    KI_CHECK(__FILE__, sizeClass <= kLeafMaxSizeClass, "getNum8(page->sizeClass) <= 8",
             "offset %llx size class %d", static_cast<unsigned long long>(offset), sizeClass);
    auto *page = static_cast<uint8_t *>(storageResolvePtr(storage, offset, 64ull << sizeClass));
    KI_CHECK(__FILE__, page != nullptr, "page", "offset %llx unmapped",
             static_cast<unsigned long long>(offset));
    return page;
}

}  // namespace ki::paths

uint64_t hash64(uint64_t id) {
    uint64_t x = id;
    for (uint64_t r = 0;; ++r) {
        const uint64_t h = mix(x | r);
        if (!has_zero_byte(h)) return h;
        x = h;
    }
}

uint32_t directoryStorePageGetSize(const void *page) {
    if (!page) return 0;
    const auto *h = static_cast<const StorePageHeader *>(page);
    KI_CHECK(__FILE__, h->sizeClass <= kLeafMaxSizeClass, "getNum8(page->sizeClass) <= 8",
             "size class %d", h->sizeClass);
    const uint32_t slots = ((64u << h->sizeClass) - 8) / sizeof(CIDirectory_t);
    KI_CHECK(__FILE__, ((slots + 1) & slots) == 0, "isPowerOf2(pageSize+1)");
    KI_CHECK(__FILE__, h->end / sizeof(CIDirectory_t) < slots,
             "storePageEnd(95,(StorePageRef)page)/sizeof(CIDirectory_t) < "
             "storePageDataSize(95,(StorePageRef)page)/sizeof(CIDirectory_t)",
             "Got end %d and size %d", h->end, (64 << h->sizeClass) - 8);
    return slots;
}

uint32_t directoryStorePageGetItemCount(const void *page) {
    return page ? static_cast<const StorePageHeader *>(page)->end / sizeof(CIDirectory_t) : 0;
}

uint32_t directoryTreePageGetSize(const void *) { return kTreePageSlots; }

offset_t directoryStoreNewTreePage(storage_t *storage, uint32_t depth, uint16_t originTag,
                                   uint8_t specialBits) {
    KI_CHECK(__FILE__, specialBits == 0, "specialBits == 0");
    offset_t touched[kStorageDirtyListSize];
    uint32_t touchedCount = 0;
    const offset_t offset = storageAllocOffset(storage, kTreePageSize, touched, &touchedCount);
    if (!offset) {
        kiLogError(LOG_PATH, "no room for a tree page");
        return 0;
    }
    mark_offsets(storage, touched, touchedCount);
    KI_CHECK(__FILE__, (offset & ~kPageOffsetMask) == 0, "!(offset & (3ull << 62))", "offset %llx",
             static_cast<unsigned long long>(offset));
    auto *page = static_cast<uint8_t *>(storageResolvePtr(storage, offset, kTreePageSize));
    KI_CHECK(__FILE__, page != nullptr, "page");
    std::memset(page, 0, kTreePageSize);
    *page_header(page) = StorePageHeader{0, static_cast<uint8_t>(kTreeSizeClass), specialBits,
                                         originTag, static_cast<uint16_t>(depth)};
    mark_page(storage, page);
    return offset;
}

CIDirectory_t *directoryStorePageFindItemOffset(void *page, uint64_t id, uint32_t *wantedSlot,
                                                uint32_t depth) {
    const StorePageHeader *h = page_header(page);
    KI_CHECK(__FILE__, h->depth == depth, "getNum16(page->depth)==(unsigned)depth",
             "Expected depth %d; page has %d", depth, h->depth);
    const uint32_t slots = directoryStorePageGetSize(page);
    KI_CHECK(__FILE__, slots != 0, "pageSize");
    if (id < 2) return nullptr;  // 0 and 1 name no item
    CIDirectory_t *items = page_items(page);
    const uint64_t wantedHash = hash64(id);
    uint32_t s = leaf_home(wantedHash, depth, h->sizeClass);
    bool wrapped = false;
    for (uint32_t probes = 0; probes <= slots; ++probes) {
        CIDirectory_t &item = items[s];
        if (item.fileId == id) {
            if (wantedSlot) *wantedSlot = s;
            return &item;
        }
        if (item.fileId == 0) break;
        KI_CHECK(__FILE__, item.fileId != markerOid, "0", "marker in slot %u", s);
        if (wantedSlot) {
            const uint64_t otherHash = hash64(item.fileId);
            const uint32_t home = leaf_home(otherHash, depth, h->sizeClass);
            if ((key_greater(otherHash, item.fileId, wantedHash, id) && (s < home) == wrapped) ||
                (wrapped && home <= s)) {
                *wantedSlot = s;
                return nullptr;
            }
        }
        s = next_slot(s, slots);
        if (s == 0) wrapped = true;
    }
    if (wantedSlot) *wantedSlot = s;
    return nullptr;
}

CIDirectory_t *directoryStoreTreeFindItemOffset(storage_t *storage, offset_t tree, uint64_t id,
                                                refPage *trail, uint32_t *wantedSlot,
                                                uint32_t depth, bool create, int *error) {
    const uint64_t h = hash64(id);
    for (uint32_t d = depth;; ++d) {
        KI_CHECK(__FILE__, is_page_reference(tree),
                 "!((pageOffset & (1ull << 63)) || pageOffset==0)");
        uint8_t *page = page_at(storage, tree);
        check_tree_page(page, tree, d);
        if (trail) {
            KI_CHECK(__FILE__, trail->pathDepth < 8, "refPage->pathDepth < 8");
            trail->pageOffset[trail->pathDepth++] = tree;
        }
        const uint32_t slot = tree_slot(h, d);
        offset_t v = tree_slots(page)[slot];
        KI_CHECK(__FILE__, !(v & kPostingReferenceBit), "!(offset & (1ull << 63))");
        if (create) {
            CIDirectory_t temporary{id, v};
            bool changed = false;
            const offset_t made = directoryStoreEnsurePage(storage, &temporary, 0, 0, v ? 0 : 4,
                                                           v ? 1 : 0, &changed, d + 1, trail);
            if (!made) {
                if (error) *error = ENOSPC;
                return nullptr;
            }
            if (changed) {
                page = page_at(storage, tree);
                tree_slots(page)[slot] = made;
                mark_page(storage, page);
            }
            v = made;
        } else if (v == 0) {
            return nullptr;
        }
        if (is_leaf_reference(v)) {
            if (trail) trail->leafPageOffset = v;
            uint8_t *leaf = page_at(storage, v);
            if (create)
                KI_CHECK(__FILE__,
                         (directoryStorePageGetItemCount(leaf) + 1) * 5 <
                             directoryStorePageGetSize(leaf) * 4,
                         "(directoryStorePageGetItemCount(subPage)+1) * 5 < "
                         "(directoryStorePageGetSize(subPage)) * 4");
            return directoryStorePageFindItemOffset(leaf, id, wantedSlot, d + 1);
        }
        tree = v;
    }
}

offset_t directoryStoreEnsurePage(storage_t *storage, CIDirectory_t *item, offset_t holder,
                                  uint32_t holderSlot, uint32_t hint, uint32_t addCount,
                                  bool *changed, uint32_t depth, refPage *trail) {
    const offset_t reference = item->childPage;
    if (reference == 0 || (reference & kPostingReferenceBit))
        return make_child_page(storage, item, holder, holderSlot, hint, addCount, changed, depth,
                               trail);
    if (is_leaf_reference(reference))
        return ensure_leaf(storage, item, holder, holderSlot, hint, addCount, changed, depth);
    return reference;  // a tree page only routes: it never fills
}

void shiftEntries(void *page, uint32_t slot, uint32_t slots) {
    CIDirectory_t *items = page_items(page);
    if (items[slot].fileId < 2) return;
    CIDirectory_t carry = items[slot];
    for (uint32_t i = next_slot(slot, slots);; i = next_slot(i, slots)) {
        KI_CHECK(__FILE__, i != slot, "0", "no free slot in a page of %u", slots);
        if (items[i].fileId < 2) {
            KI_CHECK(__FILE__, items[i].fileId != markerOid,
                     "page->items[i].fileId.storeOID!=markerOid.storeOID");
            KI_CHECK(__FILE__, items[i].childPage == 0,
                     "95<=75 || page->items[i].childPage.offset==0");
            items[i] = carry;
            return;
        }
        std::swap(carry, items[i]);
    }
}

void shiftEntriesForDelete(void *page, uint32_t slot, uint32_t slots, uint32_t depth) {
    CIDirectory_t *items = page_items(page);
    const uint32_t sizeClass = page_header(page)->sizeClass;
    uint32_t hole = slot;
    for (uint32_t i = next_slot(slot, slots);; i = next_slot(i, slots)) {
        KI_CHECK(__FILE__, i != slot, "0", "no end to the run in a page of %u", slots);
        const CIDirectory_t item = items[i];
        KI_CHECK(__FILE__, item.fileId != markerOid,
                 "page->items[i].fileId.storeOID!=markerOid.storeOID");
        if (item.fileId == 0) break;
        if (leaf_home(hash64(item.fileId), depth, sizeClass) == i) break;
        items[hole] = item;
        hole = i;
    }
    items[hole] = CIDirectory_t{0, 0};
}

void rehashPage(void *page, uint32_t oldSlots, uint32_t depth) {
    StorePageHeader *h = page_header(page);
    KI_CHECK(__FILE__, h->depth == depth, "getNum16(page->depth)==(unsigned)depth",
             "Expected depth %d; page has %d", depth, h->depth);
    const uint32_t slots = directoryStorePageGetSize(page);
    KI_CHECK(__FILE__, oldSlots <= slots, "oldSize <= newSize");
    CIDirectory_t *items = page_items(page);
    std::memset(static_cast<void *>(items + oldSlots), 0,
                (slots - oldSlots) * sizeof(CIDirectory_t));
    CIDirectory_t saved[kLeafPageMaxSlots];
    uint32_t count = 0;
    for (uint32_t i = 0; i < oldSlots; ++i) {
        if (items[i].fileId >= 2) saved[count++] = items[i];
        items[i] = CIDirectory_t{0, 0};
    }
    h->end = 0;
    for (uint32_t i = 0; i < count; ++i) place_item(page, saved[i], depth);
}

const void *_directoryStoreReaderGetPage(const DirectoryStoreReader *reader, offset_t reference,
                                         bool *leaf) {
    if (leaf) *leaf = is_leaf_reference(reference);
    const offset_t offset = reference & kPageOffsetMask;
    if (offset == 0 || (offset & 7)) return nullptr;
    const uint8_t *head = reader_bytes(reader, offset, sizeof(StorePageHeader));
    if (!head) return nullptr;
    const auto *h = reinterpret_cast<const StorePageHeader *>(head);
    KI_CHECK(__FILE__, h->sizeClass <= kLeafMaxSizeClass, "getNum8(page->sizeClass) <= 8",
             "offset %llx size class %d", static_cast<unsigned long long>(offset), h->sizeClass);
    const uint32_t size = 64u << h->sizeClass;
    const uint8_t *page = reader_bytes(reader, offset, size);
    if (!page) return nullptr;
    h = reinterpret_cast<const StorePageHeader *>(page);
    KI_CHECK(
        __FILE__, h->end <= size - 8,
        "storePageEnd(version,(StorePageRef)page) <= storePageDataSize(version,(StorePageRef)page)",
        "Got end %d and size %d", h->end, size - 8);
    return page;
}

const CIDirectory_t *directoryStoreReaderTreeFindItemOffset(const DirectoryStoreReader *reader,
                                                            offset_t tree, uint64_t id,
                                                            uint32_t depth) {
    const uint64_t h = hash64(id);
    for (uint32_t d = depth;; ++d) {
        if (!is_page_reference(tree)) return nullptr;
        bool leaf = false;
        const void *page = _directoryStoreReaderGetPage(reader, tree, &leaf);
        if (!page) return nullptr;
        check_tree_page(page, tree, d);
        const offset_t v = reinterpret_cast<const offset_t *>(static_cast<const uint8_t *>(page) +
                                                              8)[tree_slot(h, d)];
        if (v == 0) return nullptr;
        KI_CHECK(__FILE__, !(v & kPostingReferenceBit), "!(offset & (1ull << 63))");
        if (is_leaf_reference(v)) {
            const void *sub = _directoryStoreReaderGetPage(reader, v, &leaf);
            if (!sub) return nullptr;
            return directoryStorePageFindItemOffset(const_cast<void *>(sub), id, nullptr, d + 1);
        }
        tree = v;
    }
}
