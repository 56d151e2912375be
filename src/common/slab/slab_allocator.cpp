// Slab allocator over anonymous mappings with per-tag accounting. The two reuse lists are
// lock-free stacks; an untagged standard slab on them is never unmapped, so a stale read of its
// next field stays safe and the generation count in the low bits of the head defeats ABA.
#include "common/slab/slab_allocator.h"

#include <sys/mman.h>

#include <atomic>

#include "base/KILog.h"
#include "common/slab/VMTags.h"

namespace {

class SlabReuseList {
public:
    void push(slab_header *slab) {
        uintptr_t old = head_.load(std::memory_order_relaxed);
        uintptr_t fresh;
        do {
            std::atomic_ref<slab_header *>(slab->next)
                .store(reinterpret_cast<slab_header *>(old & ~kGenerationMask),
                       std::memory_order_relaxed);
            fresh = reinterpret_cast<uintptr_t>(slab) | ((old + 1) & kGenerationMask);
        } while (!head_.compare_exchange_weak(old, fresh, std::memory_order_release,
                                              std::memory_order_relaxed));
        count_.fetch_add(1, std::memory_order_relaxed);
    }

    slab_header *pop() {
        uintptr_t old = head_.load(std::memory_order_acquire);
        for (;;) {
            auto *top = reinterpret_cast<slab_header *>(old & ~kGenerationMask);
            if (top == nullptr) return nullptr;
            slab_header *next =
                std::atomic_ref<slab_header *>(top->next).load(std::memory_order_relaxed);
            uintptr_t fresh = reinterpret_cast<uintptr_t>(next) | ((old + 1) & kGenerationMask);
            if (head_.compare_exchange_weak(old, fresh, std::memory_order_acquire,
                                            std::memory_order_acquire)) {
                count_.fetch_sub(1, std::memory_order_relaxed);
                return top;
            }
        }
    }

    size_t count() const { return count_.load(std::memory_order_relaxed); }

private:
    // Slabs are page aligned: the low 12 bits of the head hold a generation count.
    static constexpr uintptr_t kGenerationMask = 4095;
    std::atomic<uintptr_t> head_{0};
    std::atomic<size_t> count_{0};
};

SlabReuseList initial_slab_list;  // released untagged 32 KiB slabs
SlabReuseList big_slab_list;      // released untagged 1 MiB slabs

size_t slab_size(const slab_header *slab) {
    return static_cast<size_t>(slab->end - reinterpret_cast<const char *>(slab));
}

char *slab_data(slab_header *slab) { return reinterpret_cast<char *>(slab + 1); }

// A standard slab from the reuse list (untagged only) or a fresh mapping; NULL on failure.
slab_header *standard_slab(size_t size, int tag) {
    if (tag == kVMTagNone) {
        SlabReuseList &list = size == kSlabInitialSize ? initial_slab_list : big_slab_list;
        if (slab_header *slab = list.pop()) return slab;
    }
    void *address = ki::vm_map_anon(size, tag);
    if (address == MAP_FAILED) return nullptr;
    auto *slab = static_cast<slab_header *>(address);
    slab->end = static_cast<char *>(address) + size;
    return slab;
}

void release_slab(slab_header *slab, int tag) {
    size_t size = slab_size(slab);
    if (tag == kVMTagNone && size == kSlabInitialSize) {
        initial_slab_list.push(slab);
    } else if (tag == kVMTagNone && size == kSlabStandardSize) {
        big_slab_list.push(slab);
    } else {
        ki::vm_unmap_anon(slab, size, tag);
    }
}

void release_chain(slab_header *slab, int tag) {
    while (slab != nullptr) {
        slab_header *next = slab->next;
        release_slab(slab, tag);
        slab = next;
    }
}

// A slab taken from a reuse list may still have its link read by a pop that is about to lose its
// compare-and-swap, so the link is written atomically too.
void set_next(slab_header *slab, slab_header *next) {
    std::atomic_ref<slab_header *>(slab->next).store(next, std::memory_order_relaxed);
}

}  // namespace

slab_t slab_create(int tag) {
    slab_header *slab = standard_slab(kSlabInitialSize, tag);
    if (slab == nullptr) return nullptr;
    set_next(slab, nullptr);
    slab->current = slab_data(slab);
    return slab;
}

void *slab_new(slab_t *place, size_t size, int tag) {
    slab_header *newest = *place;
    if (size >= kSlabDedicatedThreshold) {
        size_t length = size + sizeof(slab_header);
        void *address = ki::vm_map_anon(length, tag);
        int kr = address == MAP_FAILED ? 3 : 0;
        KI_ASSERT(kr == 0, "dedicated slab of %zu bytes", length);
        auto *slab = static_cast<slab_header *>(address);
        slab->end = static_cast<char *>(address) + length;
        slab->current = slab->end;
        // Behind the newest slab, which stays the one callers bump.
        if (newest != nullptr) {
            slab->next = newest->next;
            newest->next = slab;
        } else {
            slab->next = nullptr;
            *place = slab;
        }
        return slab_data(slab);
    }
    slab_header *slab = standard_slab(kSlabStandardSize, tag);
    int kr = slab == nullptr ? 3 : 0;
    // clang-format off
    KI_ASSERT(kr==0, "standard slab");
    // clang-format on
    set_next(slab, newest);
    slab->current = slab_data(slab) + size;
    *place = slab;
    return slab_data(slab);
}

void slab_usage(slab_t slab, size_t *used, size_t *total) {
    size_t u = 0, t = 0;
    for (slab_header *s = slab; s != nullptr; s = s->next) {
        u += static_cast<size_t>(s->current - reinterpret_cast<char *>(s));
        t += slab_size(s);
    }
    if (used != nullptr) *used = u;
    if (total != nullptr) *total = t;
}

void slab_reset(slab_t *place, int tag) {
    slab_header *newest = *place;
    if (newest == nullptr) return;
    slab_header *older = newest->next;
    newest->next = nullptr;
    newest->current = slab_data(newest);
    release_chain(older, tag);
}

void slab_destroy(slab_t slab, int tag) { release_chain(slab, tag); }

void slab_evict(slab_t slab) {
    // The first page keeps the header (the chain and the bounds); only the pages after it go.
    constexpr size_t kPage = 4096;
    for (slab_header *s = slab; s != nullptr; s = s->next) {
        size_t size = slab_size(s);
        if (size > kPage)
            (void)madvise(reinterpret_cast<char *>(s) + kPage, size - kPage, MADV_FREE);
    }
}

namespace ki {
size_t slab_reuse_count(size_t slabSize) {
    return slabSize == kSlabInitialSize ? initial_slab_list.count() : big_slab_list.count();
}
}  // namespace ki
