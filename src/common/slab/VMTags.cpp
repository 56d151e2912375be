// Per-tag accounting of the library's anonymous mappings. The counters are the only shared state
// and change atomically; mappings are named "kestrum-tag-<n>" where the kernel supports it.
#include "common/slab/VMTags.h"

#include <sys/mman.h>
#include <sys/prctl.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#ifndef PR_SET_VMA
// Supplied for system headers without these names; whether the running kernel accepts the call is
// found out at run time.
#define PR_SET_VMA 0x53564d41
#endif
#ifndef PR_SET_VMA_ANON_NAME
#define PR_SET_VMA_ANON_NAME 0
#endif

namespace {

// One counter per tag, indexed by tag minus 240, so tag 250 uses slot 10. Mapping, unmapping and
// resizing all adjust these, and relaxed order is enough because no other data is published
// through them.
std::atomic<int64_t> tag_sizes[kVMTagLast - kVMTagFirst + 1];

bool counted(int tag) { return tag >= kVMTagFirst && tag <= kVMTagLast; }

// Kernels without anonymous-mapping names refuse the call; the mapping simply stays unnamed.
void name_mapping(void *address, size_t length, int tag) {
    if (!counted(tag)) return;
    // Indexed like the counters: widening the tag range needs a name added here.
    static const char *const kNames[] = {"kestrum-tag-240", "kestrum-tag-241", "kestrum-tag-242",
                                         "kestrum-tag-243", "kestrum-tag-244", "kestrum-tag-245",
                                         "kestrum-tag-246", "kestrum-tag-247", "kestrum-tag-248",
                                         "kestrum-tag-249", "kestrum-tag-250"};
    // A refused name is not an error for the caller, so errno is put back.
    int saved = errno;
    (void)prctl(PR_SET_VMA, PR_SET_VMA_ANON_NAME, address, length, kNames[tag - kVMTagFirst]);
    errno = saved;
}

}  // namespace

int64_t my_vm_tag_usage(int tag) {
    return counted(tag) ? tag_sizes[tag - kVMTagFirst].load(std::memory_order_relaxed) : 0;
}

int64_t my_vm_tag_size_add(int tag, int64_t delta) {
    if (!counted(tag)) return 0;
    // fetch_add returns the value before the addition, hence the extra delta.
    return tag_sizes[tag - kVMTagFirst].fetch_add(delta, std::memory_order_relaxed) + delta;
}

int64_t my_vm_tag_flags_size_add(int flags, int64_t delta) {
    // The shift is done unsigned because tags from 240 up set the sign bit: 0xF0000000 must give
    // 240, not -16.
    return my_vm_tag_size_add(static_cast<int>(static_cast<uint32_t>(flags) >> 24), delta);
}

int my_vm_reallocate(void **place, size_t oldLength, size_t newLength, int tag) {
    void *old = *place;
    if (old != nullptr && oldLength != 0) {
        // The pages move with the mapping: a growing buffer is never held twice.
        void *moved = mremap(old, oldLength, newLength, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED) return 3;
        name_mapping(moved, newLength, tag);
        // Just the difference is counted, after the move succeeded: growing 4096 to 12288 adds
        // 8192, and shrinking adds a negative amount.
        my_vm_tag_size_add(tag, static_cast<int64_t>(newLength) - static_cast<int64_t>(oldLength));
        *place = moved;
        return 0;
    }
    void *fresh = ki::vm_map_anon(newLength, tag);
    if (fresh == MAP_FAILED) {
        *place = MAP_FAILED;
        return 3;
    }
    *place = fresh;
    return 0;
}

namespace ki {

void *vm_map_anon(size_t length, int tag) {
    void *address =
        mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (address == MAP_FAILED) return MAP_FAILED;
    name_mapping(address, length, tag);
    my_vm_tag_size_add(tag, static_cast<int64_t>(length));
    return address;
}

// length and tag must match those the mapping is counted under, or the counter drifts.
void vm_unmap_anon(void *address, size_t length, int tag) {
    munmap(address, length);
    my_vm_tag_size_add(tag, -static_cast<int64_t>(length));
}

void vm_populate(void *address, size_t length) {
#ifdef MADV_POPULATE_WRITE
    constexpr uintptr_t kPage = 4096;
    // Rounds inward so that partly covered pages are left alone. For address 0x1100 and length
    // 0x3000 the range is 0x2000 to 0x4000, two pages.
    const uintptr_t from = (reinterpret_cast<uintptr_t>(address) + kPage - 1) & ~(kPage - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(address) + length) & ~(kPage - 1);
    // A range inside a single page rounds to an end below its start, and the unsigned subtraction
    // would wrap.
    if (to > from) {
        const int saved = errno;
        (void)madvise(reinterpret_cast<void *>(from), to - from, MADV_POPULATE_WRITE);
        errno = saved;
    }
#else
    (void)address;
    (void)length;
#endif
}

}  // namespace ki
