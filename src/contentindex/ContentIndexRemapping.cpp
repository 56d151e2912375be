// Document-id remapping and its file. The file is packed in the writer's byte order: magic
// 0x0FFFFFFE, base (8), entry count (4), then per entry first (8), count (4) and count new ids
// (4 each). A file whose magic reads 0xFEFFFF0F came from the other byte order and is swapped
// field by field. Nothing from the file is allocated before the file is known to hold it.
#include "contentindex/ContentIndexRemapping.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/KILog.h"

namespace {

void remapping_finalize(TSTypeRef obj) {
    auto *r = static_cast<ContentIndexRemapping *>(const_cast<void *>(obj));
    CIRemappingContextFree(r->context);
    r->context = nullptr;
}

const TSRuntimeClass kRemappingClass = {
    0, "CIRemapping", nullptr, remapping_finalize, nullptr, nullptr, nullptr,
};

// The entry holding old id d (first < d < first + count), or NULL.
const DocIdRemappingEntry *entry_for(const ContentIndexRemapping *r, uint64_t d) {
    if (!r->context) return nullptr;
    for (int64_t i = 0; i < r->context->count; ++i) {
        const DocIdRemappingEntry &e = r->context->entries[i];
        if (e.first < d && d < e.first + e.count) return &e;
    }
    return nullptr;
}

bool write_all(int fd, const void *data, size_t n, off_t at) {
    const auto *p = static_cast<const uint8_t *>(data);
    while (n > 0) {
        const ssize_t w = pwrite(fd, p, n, at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
        at += w;
    }
    return true;
}

bool read_all(int fd, void *data, size_t n, off_t at) {
    auto *p = static_cast<uint8_t *>(data);
    while (n > 0) {
        const ssize_t r = pread(fd, p, n, at);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
        at += r;
    }
    return true;
}

struct Reader {
    int fd;
    bool swapped;
    off_t at;
    bool u32(uint32_t *v) {
        if (!read_all(fd, v, 4, at)) return false;
        at += 4;
        if (swapped) *v = __builtin_bswap32(*v);
        return true;
    }
    bool u64(uint64_t *v) {
        if (!read_all(fd, v, 8, at)) return false;
        at += 8;
        if (swapped) *v = __builtin_bswap64(*v);
        return true;
    }
};

void file_name(uint64_t number, char *buf, size_t size) {
    snprintf(buf, size, "remapping%ld", long(number));
}

// Reads the table after the base: NULL on a short file or an inconsistent table.
DocIDRemappingContext *read_table(Reader &in, uint64_t fileSize) {
    uint32_t n = 0;
    if (!in.u32(&n)) return nullptr;
    // Every entry takes at least 12 bytes: a count the file cannot hold is refused unallocated.
    if (uint64_t(n) * 12 > fileSize - uint64_t(in.at)) return nullptr;
    auto *ctx = static_cast<DocIDRemappingContext *>(calloc(1, sizeof(DocIDRemappingContext)));
    if (!ctx) return nullptr;
    ctx->entries =
        n ? static_cast<DocIdRemappingEntry *>(calloc(n, sizeof(DocIdRemappingEntry))) : nullptr;
    if (n && !ctx->entries) {
        free(ctx);
        return nullptr;
    }
    uint64_t total = 0;
    uint64_t prevEnd = 0;  // first + count of the previous entry
    bool ok = true;
    for (uint32_t i = 0; ok && i < n; ++i) {
        DocIdRemappingEntry &e = ctx->entries[i];
        ok = in.u64(&e.first) && in.u32(&e.count);
        if (!ok) break;
        // Ranges (first, first + count) ascend and do not overlap; the sum must not wrap.
        if (e.first + e.count < e.first || (i > 0 && e.first + 1 < prevEnd) ||
            uint64_t(e.count) * 4 > fileSize - uint64_t(in.at)) {
            ok = false;
            break;
        }
        prevEnd = e.first + e.count;
        total += e.count;
        ctx->count = i + 1;
        if (e.count == 0) continue;
        e.newIds = static_cast<uint32_t *>(malloc(size_t(e.count) * 4));
        if (!e.newIds || !read_all(in.fd, e.newIds, size_t(e.count) * 4, in.at)) {
            ok = false;
            break;
        }
        in.at += off_t(e.count) * 4;
        for (uint32_t j = 0; j < e.count; ++j) {
            if (in.swapped) e.newIds[j] = __builtin_bswap32(e.newIds[j]);
            if (j > 0 && e.newIds[j] >= total) ok = false;
        }
    }
    ctx->count = n;
    if (!ok) {
        CIRemappingContextFree(ctx);
        return nullptr;
    }
    return ctx;
}

}  // namespace

TSTypeID CIRemappingGetTypeID() {
    static const TSTypeID id = TSRuntimeRegisterClass(&kRemappingClass);
    return id;
}

void CIRemappingContextFree(DocIDRemappingContext *context) {
    if (!context) return;
    for (int64_t i = 0; context->entries && i < context->count; ++i)
        free(context->entries[i].newIds);
    free(context->entries);
    free(context);
}

ContentIndexRemappingRef CIRemappingCreateWithContext(TSAllocatorRef allocator, uint64_t base,
                                                      DocIDRemappingContext *context) {
    auto *r = static_cast<ContentIndexRemapping *>(const_cast<void *>(
        TSRuntimeCreateInstance(allocator, CIRemappingGetTypeID(),
                                TSIndex(sizeof(ContentIndexRemapping) - sizeof(TSRuntimeBase)))));
    if (!r) {
        CIRemappingContextFree(context);
        return nullptr;
    }
    r->context = context;
    r->base = base;
    return r;
}

bool ContentIndexRemapDocId(ContentIndexRemappingRef remapping, uint64_t *id) {
    const uint64_t d = *id;
    if (d < remapping->barrier) return false;
    const DocIdRemappingEntry *e = entry_for(remapping, d);
    if (!e) return false;
    const uint32_t n = e->newIds[d - e->first];
    *id = n ? remapping->base + n : kCIRemappedDeleted;
    return true;
}

uint64_t ContentIndexNewDocId(ContentIndexRemappingRef remapping, uint64_t old) {
    const DocIdRemappingEntry *e = entry_for(remapping, old);
    if (!e) return old;
    const uint32_t n = e->newIds[old - e->first];
    return n ? remapping->base + n : 0;
}

uint64_t ContentIndexRemappingNextDocId(ContentIndexRemappingRef remapping, uint64_t *old) {
    if (!remapping->context) return 0;
    uint64_t cursor = remapping->barrier;
    uint64_t total = 0;
    for (int64_t i = 0; i < remapping->context->count; ++i) {
        const DocIdRemappingEntry &e = remapping->context->entries[i];
        if (e.first >= cursor) cursor = e.first + 1;
        total += e.count;
        while (e.first < cursor && cursor < e.first + e.count) {
            *old = cursor;
            const uint32_t n = e.newIds[cursor - e.first];
            if (n != 0) {
                KI_ASSERT(n > 0 && n < total, "newId>0 && newId < count");
                return remapping->base + n;
            }
            ++cursor;
        }
    }
    return 0;
}

void ContentIndexRemappingSetBarrier(ContentIndexRemappingRef remapping, uint64_t barrier) {
    remapping->barrier = barrier;
}

void CIRemappingSetNumber(ContentIndexRemappingRef remapping, uint64_t number) {
    remapping->number = number;
}

off_t ContentIndexRemappingSerialize(ContentIndexRemappingRef remapping, int fd, off_t offset) {
    const DocIDRemappingContext *ctx = remapping->context;
    const uint32_t magic = kCIRemappingMagic;
    const uint32_t n = ctx ? uint32_t(ctx->count) : 0;
    bool ok = write_all(fd, &magic, 4, offset) && write_all(fd, &remapping->base, 8, offset + 4) &&
              write_all(fd, &n, 4, offset + 12);
    off_t p = offset + 16;
    for (uint32_t i = 0; ok && i < n; ++i) {
        const DocIdRemappingEntry &e = ctx->entries[i];
        ok = write_all(fd, &e.first, 8, p) && write_all(fd, &e.count, 4, p + 8) &&
             (e.count == 0 || write_all(fd, e.newIds, size_t(e.count) * 4, p + 12));
        p += 12 + off_t(e.count) * 4;
    }
    if (!ok) {
        kiLogWarning(LOG_GENERAL,
                     "Failed writing remapping data. Will cause index corruption if remapping "
                     "fails.");
        return -1;
    }
    return p;
}

void CIRemappingDelete(ContentIndexRemappingRef remapping, int dirFd) {
    char name[64];
    file_name(remapping->number, name, sizeof name);
    (void)unlinkat(dirFd, name, 0);
}

TSDictionaryRef CIEncodeRemappingMetadata(ContentIndexRemappingRef remapping) {
    const int32_t barrier = int32_t(uint32_t(remapping->barrier));
    const TSIndex number = TSIndex(remapping->number);
    TSNumberRef values[2] = {TSNumberCreate(nullptr, kTSNumberSInt32Type, &barrier),
                             TSNumberCreate(nullptr, kTSNumberTSIndexType, &number)};
    const void *keys[2] = {TSSTR("kIndexRemappingBarrier"), TSSTR("kIndexRemappingIndex")};
    TSDictionaryRef dict = nullptr;
    if (values[0] && values[1])
        dict = TSDictionaryCreate(nullptr, keys, reinterpret_cast<const void **>(values), 2,
                                  &kTSTypeDictionaryKeyCallBacks, &kTSTypeDictionaryValueCallBacks);
    TSRelease(values[0]);
    TSRelease(values[1]);
    return dict;
}

ContentIndexRemappingRef CIDecodeRemappingMetadata(TSDictionaryRef metadata, int dirFd) {
    if (!metadata) return nullptr;
    const void *b = TSDictionaryGetValue(metadata, TSSTR("kIndexRemappingBarrier"));
    const void *x = TSDictionaryGetValue(metadata, TSSTR("kIndexRemappingIndex"));
    if (!b || !x || TSGetTypeID(b) != TSNumberGetTypeID() || TSGetTypeID(x) != TSNumberGetTypeID())
        return nullptr;
    int32_t barrier = 0;
    TSIndex number = 0;
    if (!TSNumberGetValue(static_cast<TSNumberRef>(b), kTSNumberSInt32Type, &barrier) ||
        !TSNumberGetValue(static_cast<TSNumberRef>(x), kTSNumberTSIndexType, &number))
        return nullptr;
    char name[64];
    file_name(uint64_t(number), name, sizeof name);
    const int fd = openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    ContentIndexRemappingRef result = nullptr;
    struct stat st;
    uint32_t magic = 0;
    uint64_t base = 0;
    if (fstat(fd, &st) == 0 && st.st_size >= 16 && read_all(fd, &magic, 4, 0) &&
        (magic == kCIRemappingMagic || magic == kCIRemappingMagicSwapped)) {
        Reader in{fd, magic == kCIRemappingMagicSwapped, 4};
        if (in.u64(&base)) {
            if (DocIDRemappingContext *ctx = read_table(in, uint64_t(st.st_size))) {
                result = CIRemappingCreateWithContext(nullptr, base, ctx);
                if (result) {
                    result->barrier = uint32_t(barrier);
                    result->number = uint64_t(number);
                }
            }
        }
    }
    close(fd);
    return result;
}
