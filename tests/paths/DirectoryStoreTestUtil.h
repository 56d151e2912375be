// Helpers of the directory-store tests: guarded calls that turn faults and failed checks into
// codes, a bare storage laid out as both stores lay theirs (for the page tests), ids chosen by
// where their hash puts them, and a term-id container.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ScratchDir.h"
#include "common/files/fd_obj.h"
#include "common/storage/StorageSync.h"
#include "host/faults/ContentIndexExceptionHandler.h"
#include "paths/FileTree.h"

namespace paths_test {

using kitest::ScratchDir;

constexpr int kFaulted = 9101;   // a guarded call ended by a caught fault
constexpr int kAsserted = 9102;  // a guarded call ended by a failed check

// work() inside the storage's fault guard and a guard for failed checks.
template <class Work>
int guarded(storage_t *storage, Work &&work) {
    return ci_guarded_call(sStorageExceptionCallbacks, storage, kFaulted, [&] {
        return ci_guarded_call(sAssertExceptionCallbacks, nullptr, kAsserted, work);
    });
}

// A storage over "pages" in its own directory: bytes 0-63 outside the allocator, a zeroed
// 1024-byte header page at 64 (state word 0), then whatever the test allocates.
struct PageStore {
    ScratchDir dir{"ki-pages"};
    storage_t s{};

    PageStore() {
        _storageInit(&s, true);
        fd_ptr *file = fd_create(dir.fd(), "pages", O_RDWR | O_CREAT | O_TRUNC);
        EXPECT_NE(file, nullptr);
        EXPECT_TRUE(storageInit(&s, kDirectoryStoreInitialSize, 0, kDirectoryStoreFirstBlock,
                                kDirectoryStoreMapReserve, file, true, kDirectoryStoreAdvice, false,
                                false, kDirectoryStoreVersion));
        offset_t touched[kStorageDirtyListSize];
        uint32_t n = 0;
        EXPECT_EQ(storageAllocOffset(&s, kDirectoryHeaderPageSize, touched, &n),
                  kDirectoryHeaderPageOffset);
        auto *header = static_cast<uint8_t *>(
            storageResolvePtr(&s, kDirectoryHeaderPageOffset, kDirectoryHeaderPageSize));
        std::memset(header, 0, kDirectoryHeaderPageSize);
        header[2] = 4;
    }
    ~PageStore() { storageClose(&s); }
    PageStore(const PageStore &) = delete;
    PageStore &operator=(const PageStore &) = delete;

    void *page(offset_t reference) { return storageResolvePtr(&s, reference & kPageOffsetMask, 8); }
};

// The home slot of id in a leaf page, by the layout's rule.
inline uint32_t home_of(uint64_t id, uint32_t depth, uint32_t sizeClass) {
    uint32_t v = static_cast<uint32_t>(hash64(id) >> ((54 - 8 * int(depth)) & 63)) & 0x3FF;
    v >>= (8 - sizeClass);
    return v ? v - 1 : 0;
}

inline uint32_t tree_byte(uint64_t id, uint32_t depth) {
    return static_cast<uint32_t>((hash64(id) >> (56 - 8 * depth)) & 0xFF);
}

// n ids from `from` on that share a home slot (and, with treeDepth >= 0, the tree bytes 0 to
// treeDepth of `like`).
inline std::vector<uint64_t> ids_homed_at(uint32_t home, uint32_t depth, uint32_t sizeClass,
                                          size_t n, uint64_t from = 3) {
    std::vector<uint64_t> ids;
    for (uint64_t id = from; ids.size() < n; ++id)
        if (home_of(id, depth, sizeClass) == home) ids.push_back(id);
    return ids;
}

// A term-id container the test owns.
struct Container {
    TermIdContainer_t c{};
    explicit Container(uint32_t highest = 0) { c.highestTermId = highest; }
    ~Container() { free(c.entries); }
    Container(const Container &) = delete;
    Container &operator=(const Container &) = delete;
};

}  // namespace paths_test
