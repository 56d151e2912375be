// The index head: every scalar of a segment that survives a restart, in one 4096-byte page.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/KILog.h"
#include "contentindex/ContentIndex.h"
#include "contentindex/ContentIndexInit.h"
#include "contentindex/ContentIndexInternal.h"
#include "postings/disk_utils.h"

namespace {

// Copies bytes instead of casting the pointer, because the trailing length lands wherever the
// variable-length fields end and may be unaligned. The word is stored in the machine's own byte
// order.
void put_u32(uint8_t *page, size_t offset, uint32_t value) { memcpy(page + offset, &value, 4); }
uint32_t get_u32(const uint8_t *page, size_t offset) {
    uint32_t value;
    memcpy(&value, page + offset, 4);
    return value;
}

// Holds a reference to the caller's pointer, not a copy, so writes through this struct and the
// direct writes between them advance one shared position.
struct HeadWriter {
    uint8_t *&cursor;
    // Keeps only the low 32 bits of the value, also for the 64-bit counters passed to it.
    void v32(uint64_t value) { cursor += ci::writeVInt32(cursor, 0, static_cast<uint32_t>(value)); }
    void v64(uint64_t value) { cursor += ci::writeVInt64(cursor, 0, value); }
    void str(const char *s) {
        // The length includes the terminator, so the longest string accepted has 31 characters.
        const size_t len = strlen(s) + 1;
        KI_ASSERT(len > 0 && len <= 32, "len > 0 && len <= 32");
        memcpy(cursor, s, len);
        cursor += len;
    }
};

// Failure is sticky: after the first bad read every later one returns 0 and leaves the offset
// alone. The caller can therefore read the whole sequence unchecked and test ok once at the end.
struct HeadReader {
    const uint8_t *page;
    size_t offset;
    bool ok = true;
    uint32_t v32() {
        uint32_t value = 0;
        if (ok && !ci::readVInt32(page, &offset, kCIHeadSize, &value)) ok = false;
        return ok ? value : 0;
    }
    uint64_t v64() {
        uint64_t value = 0;
        if (ok && !ci::readVInt64(page, &offset, kCIHeadSize, &value)) ok = false;
        return ok ? value : 0;
    }
    // Reads a terminated string that must end inside the page. A null out skips the string but
    // still moves past it.
    void str(char *out) {
        if (!ok) return;
        size_t n = 0;
        while (offset + n < kCIHeadSize && page[offset + n] != 0) ++n;
        if (offset + n >= kCIHeadSize) {
            ok = false;
            return;
        }
        if (out) {
            // An overlong string is cut to fit the field, yet the offset below advances by its
            // full stored length, so the fields after it are still read from the right place.
            const size_t copy = n < kCIVersionStringSize - 1 ? n : kCIVersionStringSize - 1;
            memcpy(out, page + offset, copy);
            out[copy] = 0;
        }
        offset += n + 1;
    }
};

void copy_version_string(char *out, const char *s) {
    strncpy(out, s, kCIVersionStringSize - 1);
    // strncpy adds no terminator when the source fills the space, so the last byte is set by hand.
    out[kCIVersionStringSize - 1] = 0;
}

}  // namespace

// Runs the set-up first, since the string is empty until then.
const char *index_buildString() {
    _ContentIndexInit();
    return buildVersionCStr;
}

void index_fillCreatorStrings(ContentIndexPtr index) {
    _ContentIndexInit();
    copy_version_string(index->creatorBuild, buildVersionCStr);
    copy_version_string(index->creatorOSVersion, sysVersionCStr);
}

// Writes one page: five fixed 32-bit words (version, state, flags, meta sync count, total length),
// then variable-length fields, nested headers and strings, then the length again. No field carries
// a tag, so order and width must match indexRestoreFromBuffer exactly. On return cursor stands
// just past the trailing length, not at the page end.
void indexStoreToBuffer(ContentIndexPtr index, uint8_t *&cursor) {
    uint8_t *page = cursor;
    memset(page, 0, kCIHeadSize);
    put_u32(page, 0, index->version);
    put_u32(page, 4, index->shutdownState);
    put_u32(page, 8, index->flags);
    put_u32(page, 12, index->metaSyncCount);
    // Placeholder; the length is known only once everything else has been written.
    put_u32(page, 16, 0);
    cursor = page + 20;
    HeadWriter w{cursor};
    const uint64_t *c = index->counts.counts;
    w.v32(index->highestMerged);
    w.v32(index->payloadCount);
    w.v32(index->capacity);
    w.v32(c[0]);
    w.v32(c[1]);
    // The reader applies the same version test. Changing it on one side only would shift every
    // later field.
    if (index->version >= 87) {
        w.v32(c[2]);
        w.v32(c[9]);
    }
    w.v64(index->base);
    w.v32(index->deleteCount);
    w.v32(index->mergeCount);
    w.v32(index->reserved);
    w.v32(index->trie.root);
    w.v32(index->trie.baseFatCount);
    w.v32(index->trie.fatCapacity);
    w.v64(index->postings.payloadLimit);
    w.v64(index->postings.payloadIndex);
    w.v64(index->postings.payloadSize);
    w.v64(index->postings.payloadBaseSize);
    w.v32(index->transactionId);
    *cursor++ = index->emergency ? 1 : 0;
    termIdStoreHeaderStore(&index->postings.termIds, cursor);
    w.v64(index->positions.payloadLimit);
    w.v64(index->positions.payloadIndex);
    w.v64(index->positions.payloadSize);
    w.v64(index->positions.payloadBaseSize);
    // Two reserved slots that the reader reads and discards; they must stay to keep the following
    // fields in place.
    w.v32(0);
    w.v32(0);
    termIdStoreHeaderStore(&index->positions.termIds, cursor);
    storeHeaderToBufferMF(&index->trie.bases, cursor);
    storageHeaderStore(&index->trie.flatStore, cursor);
    // Refreshed just before it is stored, so the head names the build that wrote it last, while
    // the creator strings keep their earlier values.
    copy_version_string(index->writerBuild, buildVersionCStr);
    w.str(index->creatorOSVersion);
    w.str(index->creatorBuild);
    w.str(sysVersionCStr);
    w.str(index->writerBuild);
    w.v64(static_cast<uint64_t>(index->timeStamps[0]));
    // Slot order is part of the format and does not follow the counter numbers: c[12] sits in slot
    // 3, and the restore takes slot 3 back into c[12].
    const uint64_t tail[kCIHeadTailCount] = {index->syncCount,
                                             c[6],
                                             c[7],
                                             c[12],
                                             c[3],
                                             c[4],
                                             c[11],
                                             static_cast<uint64_t>(index->timeStamps[1]),
                                             c[10]};
    for (uint32_t i = 0; i < kCIHeadTailCount; ++i) {
        index->headTail[i] = tail[i];
        w.v64(tail[i]);
    }
    // The total includes the four bytes of the trailing copy: if the fields end at byte 300, 304
    // is stored both at byte 300 and at byte 16.
    const uint32_t total = static_cast<uint32_t>(cursor - page) + 4;
    put_u32(cursor, 0, total);
    cursor += 4;
    put_u32(page, 16, total);
}

// Fills the index field by field and validates at the end, so after false the index may hold
// partial values and must not be used. cursor moves only on success.
bool indexRestoreFromBuffer(ContentIndexPtr index, const uint8_t *&cursor,
                            int32_t expectedVersion) {
    const uint8_t *page = cursor;
    const int32_t stored = static_cast<int32_t>(get_u32(page, 0));
    index->version = static_cast<uint32_t>(stored);
    // Versions 94 to 96 are interchangeable: stored 94 with expected 96 passes, stored 93 with
    // expected 96 does not. Outside that range only an exact match passes. The index keeps the
    // stored version, not the expected one.
    const bool inRange =
        stored >= 94 && stored <= 96 && expectedVersion >= 94 && expectedVersion <= 96;
    if (stored != expectedVersion && !inRange) {
        kiLogError(LOG_CI, "Invalid version (%d) expected (%d)", stored, expectedVersion);
        return false;
    }
    index->shutdownState = get_u32(page, 4);
    index->flags = get_u32(page, 8);
    index->metaSyncCount = get_u32(page, 12);
    const uint32_t lengthWord = get_u32(page, 16);
    HeadReader r{page, 20};
    uint64_t *c = index->counts.counts;
    // Counters the head does not carry, such as c[5] and c[8], must start at zero rather than keep
    // old values.
    memset(c, 0, sizeof(index->counts));
    index->highestMerged = r.v32();
    index->payloadCount = r.v32();
    index->capacity = r.v32();
    c[0] = r.v32();
    c[1] = r.v32();
    if (index->version >= 87) {
        c[2] = r.v32();
        c[9] = r.v32();
    }
    index->base = r.v64();
    index->deleteCount = r.v32();
    index->mergeCount = r.v32();
    index->reserved = r.v32();
    index->trie.root = r.v32();
    index->trie.baseFatCount = r.v32();
    index->trie.fatCapacity = r.v32();
    index->postings.payloadLimit = r.v64();
    index->postings.payloadIndex = r.v64();
    // The safe point is not stored; after a restore it equals the payload index. The positions
    // below are treated likewise.
    index->postings.payloadSafePoint = index->postings.payloadIndex;
    index->postings.payloadSize = r.v64();
    index->postings.payloadBaseSize = r.v64();
    index->transactionId = r.v32();
    bool subOk = true;
    // This is a raw byte read outside the reader's methods, so it needs its own bounds check.
    if (r.ok && r.offset < kCIHeadSize) {
        index->emergency = page[r.offset++] != 0;
    } else {
        r.ok = false;
    }
    const uint8_t *end = page + kCIHeadSize;
    // Lends the nested restore functions a plain pointer and takes the position back into the
    // reader. A rejected nested header is noted in subOk and fails the final check; a position
    // beyond the page stops all further reads.
    auto sub = [&](auto &&restore) {
        if (!r.ok) return;
        const uint8_t *p = page + r.offset;
        if (!restore(p)) subOk = false;
        r.offset = static_cast<size_t>(p - page);
        if (r.offset > kCIHeadSize) r.ok = false;
    };
    sub([&](const uint8_t *&p) {
        return termIdStoreHeaderRestore(&index->postings.termIds, p, end);
    });
    index->positions.payloadLimit = r.v64();
    index->positions.payloadIndex = r.v64();
    index->positions.payloadSafePoint = index->positions.payloadIndex;
    index->positions.payloadSize = r.v64();
    index->positions.payloadBaseSize = r.v64();
    r.v32();
    r.v32();
    sub([&](const uint8_t *&p) {
        return termIdStoreHeaderRestore(&index->positions.termIds, p, end);
    });
    sub([&](const uint8_t *&p) { return restoreHeaderFromBufferMF(&index->trie.bases, p, end); });
    sub([&](const uint8_t *&p) {
        return storageHeaderRestore(&index->trie.flatStore, p, end, false);
    });
    r.str(index->creatorOSVersion);
    r.str(index->creatorBuild);
    // Steps over the system release of the last writer, which no field of the index keeps.
    r.str(nullptr);
    r.str(index->writerBuild);
    index->timeStamps[0] = static_cast<int64_t>(r.v64());
    for (uint32_t i = 0; i < kCIHeadTailCount; ++i) index->headTail[i] = r.v64();
    index->syncCount = index->headTail[0];
    c[6] = index->headTail[1];
    c[7] = index->headTail[2];
    c[12] = index->headTail[3];
    c[3] = index->headTail[4];
    c[4] = index->headTail[5];
    c[11] = index->headTail[6];
    index->timeStamps[1] = static_cast<int64_t>(index->headTail[7]);
    c[10] = index->headTail[8];
    // A head with no second time stamp falls back to the first.
    if (index->timeStamps[1] == 0) index->timeStamps[1] = index->timeStamps[0];
    uint32_t trailing = 0;
    if (r.ok && r.offset + 4 <= kCIHeadSize) {
        trailing = get_u32(page, r.offset);
        r.offset += 4;
    } else {
        r.ok = false;
    }
    const uint32_t consumed = static_cast<uint32_t>(r.offset);
    // The length at byte 16, its copy at the end and the bytes actually consumed must all agree.
    // With 304 stored twice, a walk that ends at 303 is rejected, which catches truncated records
    // and layout mismatches. Version 0 then marks the index as not restored.
    if (!r.ok || !subOk || lengthWord != trailing || lengthWord != consumed) {
        kiLogError(LOG_CI, "invalid file (%d, %d, %d)\n", lengthWord, trailing, consumed);
        index->version = 0;
        return false;
    }
    cursor = page + r.offset;
    return true;
}

// Returns 0 or -1. The index's head fields are reset first, so even a failed open loses their
// earlier values.
int indexReadHead(int dirFd, const char *prefix, bool shadow, ContentIndexPtr index,
                  int32_t expectedVersion) {
    index_resetForHeadRead(index);
    char name[kCIPrefixMax + 32];
    snprintf(name, sizeof name, "%s%s", prefix, shadow ? "shadowIndexHead" : "indexHead");
    const int fd = openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    uint8_t page[kCIHeadSize];
    const ssize_t n = pread(fd, page, sizeof page, 0);
    close(fd);
    if (n != static_cast<ssize_t>(sizeof page)) {
        // A short read is not a system error and leaves errno unset, so one is supplied here.
        if (n >= 0) errno = EINVAL;
        return -1;
    }
    const uint8_t *cursor = page;
    return indexRestoreFromBuffer(index, cursor, expectedVersion) ? 0 : -1;
}

// A sync reads the state of indexes that a freeze beside it writes: loaded and stored whole.
uint32_t indexShutdownState(const ContentIndex *index) {
    return __atomic_load_n(&index->shutdownState, __ATOMIC_RELAXED);
}

// Rewrites only the first 16 bytes of the head, so the length word and everything behind it stay
// as last stored. The caller must hold the set lock exclusively; on return it is held downgraded.
// The block is filled before the downgrade, while the fields cannot change under that lock.
// Without a head file only the state in memory changes.
void indexWriteShutdowState(ContentIndexPtr index, uint32_t state) {
    __atomic_store_n(&index->shutdownState, state, __ATOMIC_RELAXED);
    uint8_t block[16];
    put_u32(block, 0, index->version);
    put_u32(block, 4, state);
    put_u32(block, 8, index->flags);
    put_u32(block, 12, index->metaSyncCount);
    // Readers of the update sets may run during the disk write.
    index_setLockDowngrade(index);
    if (index->headFile) {
        if (fd_pwrite(index->headFile, block, sizeof block, 0) == 16)
            (void)fd_sync(index->headFile, true);
    }
}

// Call before modifying the index and go on only if it returns true. An index that is not valid
// also yields true, with nothing written.
bool indexMarkDirty(ContentIndexPtr index) {
    if (index->openedReadOnly) {
        // Shared by all indexes, so only the first refusal in the process is logged.
        static std::atomic<bool> logged{false};
        if (!logged.exchange(true))
            kiLogError(LOG_CI, "trying to modify read only index %s", index->prefix);
        return false;
    }
    if (!index->valid || index->shutdownState == kIndexShutDownStateDirty) return true;
    bool result;
    _CISetLockWrite(index);
    // Checked again under the lock, because another thread may have marked the index dirty since
    // the unlocked test above.
    if (index->shutdownState == kIndexShutDownStateDirty) {
        result = true;
    } else if (index->shutdownState == kIndexShutDownStateSynced || index->closing.load()) {
        kiLogError(LOG_CI, "indexMarkDirty failed - state:%x closing:%d", index->shutdownState,
                   index->closing.load());
        // A synced or closing index takes no more changes, so its state is left as it is.
        result = false;
    } else if (index->dirtyCallback && index->dirtyCallback->callback &&
               index->dirtyCallback->callback(index->dirtyCallback->context) != 0) {
        result = false;
    } else {
        // Reached only after the callback has agreed by returning 0. The state is written out
        // before the caller gets true, so the head file is updated ahead of the changes it
        // announces.
        indexWriteShutdowState(index, kIndexShutDownStateDirty);
        result = true;
    }
    _CISetLockUnlock(index);
    return result;
}
