// File-backed arena with 32-bit offsets: growth through expandUnsafeMapNew, no dirty tracking.
// One writer at a time (the owner's lock); nothing here is locked.
#include "common/storage/MFMalloc.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/KILog.h"
#include "common/storage/SizeClasses.h"
#include "common/storage/StorageInternal.h"
#include "common/streams/VInt.h"

namespace {

using ki::storage::kSizeClassCount;
using ki::storage::size_class;

constexpr int32_t kReadAheadBytes = 8192;

std::atomic<MFReadAdviseFunction> gReadAdvise{nullptr};

// Uses the installed hook, or fd_read_advise when there is none. The acquire load pairs with the
// release store in mf_set_read_advise_function, so whatever was written before installing the hook
// is visible to it.
int read_advise(fd_ptr *file, ReadAdvisory advisory) {
    if (MFReadAdviseFunction fn = gReadAdvise.load(std::memory_order_acquire))
        return fn(file, advisory);
    return fd_read_advise(file, advisory);
}

// A free block keeps the offset of the next free block of its class in its first four bytes, with
// 0 ending the list. memcpy avoids any alignment demand on the offset.
uint32_t read_link(MemDataRef m, uint64_t offset) {
    uint32_t link;
    std::memcpy(&link, static_cast<uint8_t *>(m->memory) + offset, sizeof link);
    return link;
}

void write_link(MemDataRef m, uint64_t offset, uint32_t link) {
    std::memcpy(static_cast<uint8_t *>(m->memory) + offset, &link, sizeof link);
}

// Gives take_buddy its view of the free lists. Offsets are 64 bits wide in this interface but
// narrowed to 32 when stored.
struct ArenaHeap {
    MemDataRef m;
    uint64_t base() const { return m->baseSize; }
    uint64_t highest() const { return m->highestFreeClass; }
    void set_highest(uint32_t c) { m->highestFreeClass = c; }
    uint64_t head(uint32_t c) const { return m->freeLists[c]; }
    void set_head(uint32_t c, uint64_t offset) { m->freeLists[c] = static_cast<uint32_t>(offset); }
    uint64_t link(uint64_t offset) { return read_link(m, offset); }
    void set_link(uint64_t offset, uint64_t value) {
        write_link(m, offset, static_cast<uint32_t>(value));
    }
    void written(uint64_t) {}
};

void apply_advice(MemDataRef m) {
    if (m->memory && m->advice) (void)madvise(m->memory, m->size, m->advice);
}

// Grows the file and its mapping once; false (the arena mapped as before) on failure.
bool grow(MemDataRef m, ExpandNoSpaceCallback noSpace, void *context) {
    // The mapping may move, so pointers into the arena do not survive a call that grows it;
    // offsets do.
    void *map = m->memory;
    size_t count = 0;
    // errno is kept across the remapping, which may overwrite it. If that fails too, memory
    // becomes null and mmalloc returns 0 from then on.
    if (expandUnsafeMapNew(&map, m->fdPtr, m->size, 1, &count, m->noCache, noSpace, context) != 0) {
        // The old mapping is gone and the file kept its size: map it again.
        const int err = errno;
        void *again = fd_mmap(m->fdPtr, m->size, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
        m->memory = again == MAP_FAILED ? nullptr : again;
        apply_advice(m);
        errno = err;
        return false;
    }
    m->memory = map;
    m->size = count;
    // Advice belongs to a mapping, not to the file, so a new mapping needs it again.
    apply_advice(m);
    return true;
}

}  // namespace

void mf_set_read_advise_function(MFReadAdviseFunction function) {
    gReadAdvise.store(function, std::memory_order_release);
}

// With create false, baseSize, freeRegion, size and the free lists must already be filled in, as
// restoreHeaderFromBufferMF does. A mapping already present in memory is kept.
bool initMF(MemDataRef m, uint64_t size, uint32_t baseSize, fd_ptr *file, bool create,
            int32_t advice, bool noCache, bool readOnly) {
    if (!file) {
        kiLogError(LOG_CI, "NULL file reference");
        return false;
    }
    m->fdPtr = file;
    if (create) {
        m->baseSize = baseSize;
        // Blocks start at offset 8, which leaves 0 free to mean an empty list or a failed
        // allocation.
        m->freeRegion = 8;
        std::fill(std::begin(m->freeLists), std::end(m->freeLists), 0u);
        m->highestFreeClass = 0;
        m->size = size;
    } else {
        struct stat st;
        if (fd_stat(file, &st) != 0 || static_cast<uint64_t>(st.st_size) < m->freeRegion) {
            kiLogError(LOG_CI, "arena file too short or unreadable (%llu bytes in use)",
                       static_cast<unsigned long long>(m->freeRegion));
            return false;
        }
    }
    m->advice = advice;
    m->noCache = noCache;
    if (!m->memory) {
        const int prot = readOnly ? PROT_READ : PROT_READ | PROT_WRITE;
        // A zero length cannot be mapped, so it is reported as EINVAL without trying.
        void *map = m->size ? fd_mmap(file, m->size, prot, MAP_SHARED, 0) : MAP_FAILED;
        if (map == MAP_FAILED) {
            kiLogError(LOG_CI, "mmap err: %d", m->size ? errno : EINVAL);
            return false;
        }
        m->memory = map;
        apply_advice(m);
    }
    if (readOnly) return true;
    // Pages mapped past the end of the file fault when touched, so the file is brought to the
    // mapped size before anyone uses the arena.
    if (fd_truncate(file, static_cast<off_t>(m->size)) != 0) {
        kiLogError(LOG_CI, "ftruncate err: %d", errno);
        return false;
    }
    return true;
}

void closeMF(MemDataRef m) {
    if (m->fdPtr) {
        fd_release(m->fdPtr);
        m->fdPtr = nullptr;
    }
    kiLogInfo(LOG_CI, "Memsize: %luKB %f%% used\n", static_cast<unsigned long>(m->size / 1024),
              m->size ? m->freeRegion * 100.0 / m->size : 0.0);
    // munmap needs the mapped length, which is why grow updates size together with memory.
    if (m->memory) munmap(m->memory, m->size);
    m->memory = nullptr;
}

// Both steps run even if the first fails; the result is the first errno met, or 0.
int syncMF(MemDataRef m) {
    int err = 0;
    if (m->memory && ki::storage::storage_msync(m->memory, m->size, MS_SYNC) != 0) err = errno;
    if (m->fdPtr && fd_sync(m->fdPtr, false) != 0 && !err) err = errno;
    return err;
}

uint32_t mmalloc(uint64_t size, MemDataRef m, ExpandNoSpaceCallback noSpace, void *context) {
    const uint32_t idx = size_class(size, m->baseSize);
    KI_ASSERT(idx < (16), "size %llu", static_cast<unsigned long long>(size));
    if (!m->memory) return 0;
    // Reuse is tried first: with a list 8, 40, 0 this returns 8 and makes 40 the head.
    if (const uint32_t head = m->freeLists[idx]) {
        const uint32_t next = read_link(m, head);
        m->freeLists[idx] = next;
        // The block the next allocation of this class will use.
        if (next) (void)read_advise(m->fdPtr, ReadAdvisory{next, kReadAheadBytes});
        return head;
    }
    ArenaHeap heap{m};
    if (const uint64_t split = ki::storage::take_buddy(heap, idx))
        return static_cast<uint32_t>(split);
    KI_CHECK(__FILE__, m->fdPtr, "m->fdPtr", "NULL file reference");
    const uint64_t block = m->baseSize + (8ull << idx);
    // Grows until there is room to spare beyond the block. With baseSize 0 and class 2 (32 bytes),
    // freeRegion 8 needs a size above 8 + 64 + 8 = 80; then 8 is returned and freeRegion becomes
    // 40.
    while (m->freeRegion + m->baseSize + 2 * (8ull << idx) + 8 >= m->size)
        if (!grow(m, noSpace, context)) return 0;
    const uint64_t result = m->freeRegion;
    m->freeRegion += block;
    return static_cast<uint32_t>(result);
}

// The size must give the same class as at allocation, since no size is stored with the block.
void mfree(uint32_t offset, uint64_t size, MemDataRef m) {
    const uint32_t idx = size_class(size, m->baseSize);
    KI_ASSERT(idx < (16), "size %llu", static_cast<unsigned long long>(size));
    KI_ASSERT(offset != 0 && offset + 4ull <= m->size, "offset %u, size %llu", offset,
              static_cast<unsigned long long>(m->size));
    // A block ending exactly at freeRegion is given back by lowering it and joins no list: class 2
    // at offset 104 with freeRegion 136 sets it to 104.
    if (offset + (8ull << idx) == m->freeRegion) {
        m->freeRegion = offset;
        return;
    }
    m->highestFreeClass = std::max(m->highestFreeClass, idx);
    // The link must be written before the head changes, or the rest of the list would be lost.
    write_link(m, offset, m->freeLists[idx]);
    m->freeLists[idx] = offset;
}

// The order here is the format: restoreHeaderFromBufferMF reads the same values by position.
void storeHeaderToBufferMF(MemDataRef m, uint8_t *&cursor) {
    storeVInt64(cursor, m->baseSize);
    storeVInt64(cursor, static_cast<uint32_t>(m->freeRegion));
    storeVInt64(cursor, static_cast<uint32_t>(m->size));
    for (uint32_t head : m->freeLists) storeVInt64(cursor, head);
}

bool restoreHeaderFromBufferMF(MemDataRef m, const uint8_t *&cursor, const uint8_t *end) {
    bool malformed = false;
    uint32_t values[3 + kSizeClassCount];
    // The malformed flag is checked once after the loop, and nothing reaches the arena before the
    // checks below pass.
    for (uint32_t &v : values) v = restoreVInt32(cursor, end, &malformed);
    if (malformed) {
        kiLogError(LOG_CI, "invalid arena data");
        return false;
    }
    // A head outside the used region would hand out memory the file does not hold.
    for (uint32_t i = 0; i < kSizeClassCount; ++i) {
        if (values[3 + i] != 0 && values[3 + i] >= values[1]) {
            kiLogError(LOG_CI, "offset(%u) < freeRegion (%u)", values[3 + i], values[1]);
            return false;
        }
    }
    m->baseSize = values[0];
    m->freeRegion = values[1];
    m->size = values[2];
    std::copy(values + 3, values + 3 + kSizeClassCount, m->freeLists);
    // By now the fields are overwritten, so on false the caller must not use the arena.
    return m->size >= m->freeRegion;
}
