// Page compression (LZ4 for speed, zlib as the general method and fallback) and the byte-order
// conversion of pages. A compressed page keeps the 20-byte header with flag 0x8 and the
// uncompressed used bytes in its last word; the data after the header is compressed whole.
#include <lz4.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/KIErrors.h"
#include "base/KILog.h"
#include "common/files/fd_obj.h"
#include "common/streams/VInt.h"
#include "store/datastore/SDB2.h"

namespace {

// Running totals for the whole process, atomic because no lock here guards them. They grow only
// while logging for LOG_SDB is on.
struct CompressionStats {
    std::atomic<uint64_t> in{0}, out{0}, good{0}, bad{0};
};
CompressionStats gLZ4Stats, gZipStats;

bool stats_on() { return gKILogLevels[LOG_SDB].load(std::memory_order_relaxed) != 0; }

void note(CompressionStats &s, uint64_t in, uint64_t out, bool ok) {
    if (!stats_on()) return;
    if (ok) {
        s.in += in;
        s.out += out;
        ++s.good;
    } else {
        ++s.bad;
    }
}

uint32_t bswap(uint32_t v) { return __builtin_bswap32(v); }

}  // namespace

// On battery the result makes page_compress try LZ4 without a zlib attempt after it; 0 selects
// zlib.
int update_level(const datastore_info *dst) { return store_on_battery(dst) ? kCompressFast : 0; }

// Converts a page in place between host and file order, taking the direction from the signature,
// so a second call undoes the first. A page with neither signature is left alone. Outside string
// pages, the five header words are all that changes.
void db2_swap_page(uint32_t /*store_flags*/, db_page *page) {
    if (!page) return;
    const bool swapped = page->signature == bswap(kPageSignature);
    if (page->signature != kPageSignature && !swapped) return;
    // Saved in host order before the words are turned: once the page is in file order, its header
    // can no longer bound the walk below.
    const uint32_t flags = swapped ? bswap(page->flags) : page->flags;
    const uint32_t used = swapped ? bswap(page->used_bytes) : page->used_bytes;
    const uint32_t size = swapped ? bswap(page->size) : page->size;
    uint32_t *w = reinterpret_cast<uint32_t *>(page);
    for (int i = 0; i < 5; ++i) w[i] = bswap(w[i]);
    if (!(flags & kPageStringKinds) || used > size) return;
    uint8_t *p = page_bytes(page);
    uint32_t link;
    std::memcpy(&link, p + 20, 4);
    link = bswap(link);
    std::memcpy(p + 20, &link, 4);
    // Entries: u32 id, the table's extra bytes, then a NUL-terminated string (tables 0, 1) or a
    // length-prefixed key (tables 2-4, kinds 0x40 and 0x80).
    const bool keyed = (flags & 0xC0) != 0;
    const uint32_t extra = (flags & 0x10) ? 2 : 0;
    uint32_t off = kStringPageHeaderSize;
    while (off + 4 < used) {
        uint32_t id;
        std::memcpy(&id, p + off, 4);
        id = bswap(id);
        std::memcpy(p + off, &id, 4);
        // The extra bytes and the text stay as they are. For a keyed entry at 100 with no extra
        // bytes and a length of 5 stored in one byte, the id ends at 104, the key starts at 105
        // and the next entry is at 110.
        off += 4 + extra;
        if (keyed) {
            size_t pos = off;
            bool malformed = false;
            const uint32_t len = v2_readVInt32(p, &pos, used, &malformed);
            // The walk stops at a malformed entry. A second call stops at the same place, so a
            // round trip still restores the page.
            if (malformed) return;
            off = static_cast<uint32_t>(pos) + len;
        } else {
            const void *nul = std::memchr(p + off, 0, used - off);
            if (!nul) return;
            off = static_cast<uint32_t>(static_cast<const uint8_t *>(nul) - p) + 1;
        }
    }
}

// Zero with a page in *compressed means write that page, which the caller then owns; zero with
// null means store the original as it is; an error means the data does not fit or could not be
// processed. The original has its old contents again on return.
int page_compress(datastore_info *dst, db_page *page, db_page **compressed, int32_t *capacity,
                  int level) {
    if (!page || !compressed) return kDBInvalid;
    const uint32_t disk = page_stored_size(page);
    if (!(page->flags & (kPageCompressible | kPageCompressed))) {
        *compressed = nullptr;
        if (capacity) *capacity = static_cast<int32_t>(disk);
        return 0;
    }
    if (page->flags & kPageCompressed) {
        kiLogInfo(LOG_SDB, "page_compress: ERR: page is already compressed!\n");
        return kDBInvalid;
    }
    if (disk < 4096 || (disk & 4095) || page->used_bytes < kPageHeaderSize) return kDBInvalid;
    db_page *out = page_buffer_alloc(disk);
    if (!out) {
        *compressed = nullptr;
        return kDBNoMemory;
    }
    const uint32_t room = disk - kPageHeaderSize;
    const uint32_t data = page->used_bytes - kPageHeaderSize;
    const uint8_t *src = page_bytes(page) + kPageHeaderSize;
    uint8_t *dstBytes = page_bytes(out) + kPageHeaderSize;
    const bool swap = store_swapped(dst);
    // The page is turned to file order in place so that the compressed bytes are in that order,
    // and turned back before any exit. Until then its header fields must not be read, which is why
    // room and data are taken first.
    if (swap) db2_swap_page(dst->hdr.flags, page);

    int err = kDBTooBig;
    uLongf produced = 0;
    bool lz4 = false, level9 = false;
    if (level & kCompressFast) {
        // LZ4 is tried only if the data is at most seven times the room: a 4096-byte page has 4076
        // bytes of room, so the limit is 28532. For zlib the factor is 12, or 48912 bytes, unless
        // kCompressThorough forces the attempt.
        if (static_cast<uint64_t>(room) * 7 >= data) {
            const int n = LZ4_compress_default(reinterpret_cast<const char *>(src),
                                               reinterpret_cast<char *>(dstBytes),
                                               static_cast<int>(data), static_cast<int>(room));
            note(gLZ4Stats, data, n > 0 ? n : 0, n > 0);
            if (n > 0) {
                produced = static_cast<uLongf>(n);
                lz4 = true;
                err = 0;
            } else {
                kiLogDebug(LOG_SDB, "Failed compressing %d bytes\n", static_cast<int>(data));
            }
        }
    }
    if (!lz4 && (!(level & kCompressFast) || (level & kCompressThorough))) {
        // Starts as Z_BUF_ERROR so that a skipped attempt counts as too big.
        int zr = Z_BUF_ERROR;
        if ((level & kCompressThorough) || static_cast<uint64_t>(room) * 12 >= data) {
            produced = room;
            zr = compress2(dstBytes, &produced, src, data, 3);
            if (zr != Z_OK)
                kiLogDebug(LOG_SDB, "Zip Failed compressing %ld bytes\n", static_cast<long>(data));
            // Level 9 is slower, so it is kept for data that did not fit at level 3. compress2
            // uses produced as both capacity and result, so it must be reset.
            if (zr == Z_BUF_ERROR && (level & kCompressThorough)) {
                produced = room;
                zr = compress2(dstBytes, &produced, src, data, 9);
                level9 = true;
            }
            note(gZipStats, data, produced, zr == Z_OK);
        }
        if (zr == Z_OK)
            err = 0;
        else if (zr == Z_BUF_ERROR)
            err = kDBTooBig;
        else if (zr == Z_MEM_ERROR)
            err = kDBNoMemory;
        else
            err = kDBInvalid;
    }
    if (swap) db2_swap_page(dst->hdr.flags, page);
    if (err) {
        page_buffer_free(out);
        *compressed = nullptr;
        // A page whose raw bytes fit its space on disk can be stored uncompressed, so this is not
        // an error. The error is returned for a page that holds more than that.
        if (page->used_bytes <= disk) {
            if (capacity) *capacity = static_cast<int32_t>(disk);
            return 0;
        }
        return err;
    }
    out->signature = kPageSignature;
    out->size = disk;
    out->used_bytes = kPageHeaderSize + static_cast<uint32_t>(produced);
    out->flags = (page->flags & ~(kPageCompressible | kPageCompressed | kPageLZ4)) |
                 kPageCompressed | (lz4 ? kPageLZ4 : 0);
    out->disk_size = page->used_bytes;
    std::memset(page_bytes(out) + out->used_bytes, 0, disk - out->used_bytes);
    // Estimates how far the page may grow, counting each free compressed byte as four. With 20000
    // used bytes, 16384 on disk and 12288 compressed, it is 20000 + 4 * 4096 = 36384. After level
    // 9 no growth is allowed.
    if (capacity)
        *capacity = static_cast<int32_t>(level9 ? page->used_bytes
                                                : page->used_bytes + 4 * (disk - out->used_bytes));
    if (stats_on()) {
        const CompressionStats &s = lz4 ? gLZ4Stats : gZipStats;
        const double ratio = s.out ? static_cast<double>(s.in) / static_cast<double>(s.out) : 0;
        if (lz4)
            kiLogDebug(LOG_SDB, "Compression ratio: %f good:%lld bad:%lld\n", ratio,
                       static_cast<long long>(s.good.load()), static_cast<long long>(s.bad.load()));
        else
            kiLogDebug(LOG_SDB, "Zip Compression ratio: %f good:%lld bad:%lld\n", ratio,
                       static_cast<long long>(s.good.load()), static_cast<long long>(s.bad.load()));
    }
    // The compressed data is already in file order, so the header alone is turned.
    if (swap) {
        uint32_t *w = reinterpret_cast<uint32_t *>(out);
        for (int i = 0; i < 5; ++i) w[i] = bswap(w[i]);
    }
    *compressed = out;
    return 0;
}

// Tries whether one record fits page_size by compressing a temporary page that holds nothing else.
// total is the record body plus its 4-byte length and the 20-byte page header, so a body of 100
// gives 124.
int test_compress_obj(datastore_info *dst, uint32_t page_size, const uint8_t *record) {
    uint32_t len;
    std::memcpy(&len, record, 4);
    const uint32_t total = len + 24;
    db_page *tmp = page_buffer_alloc(total);
    if (!tmp) return kDBNoMemory;
    tmp->signature = kPageSignature;
    tmp->size = total;
    tmp->used_bytes = total;
    tmp->flags = kPageCompressible | kPageValid;
    tmp->disk_size = page_size;
    std::memcpy(page_bytes(tmp) + kPageHeaderSize, record, len + 4);
    db_page *c = nullptr;
    int err = page_compress(dst, tmp, &c, nullptr, update_level(dst));
    page_buffer_free(c);
    page_buffer_free(tmp);
    if (err) {
        uint64_t oid = 0;
        uint32_t type = 0;
        (void)record_key(dst, record, len + 4, &oid, &type);
        kiLogInfo(LOG_SDB, "test_compress_obj: ERR %d: compressing dbo with oid 0x%llx (%d bytes)",
                  err, static_cast<unsigned long long>(oid), static_cast<int>(len + 4));
    }
    return err;
}

// Zero with *page null means raw was not compressed and can be used itself, converted in place if
// needed; otherwise *page is a new page for the caller. A compressed raw page is back in its
// original byte order on each exit.
int db2_page_uncompress_swap(datastore_info *dst, db_page *raw, db_page **page,
                             page_uncompress_alloc_fn alloc) {
    if (!raw || !page) return kDBInvalid;
    const bool swapped = raw->signature == bswap(kPageSignature);
    if (raw->signature != kPageSignature && !swapped) return kDBInvalid;
    const uint32_t flags = swapped ? bswap(raw->flags) : raw->flags;
    if (!(flags & kPageCompressed)) {
        if (swapped) db2_swap_page(dst ? dst->hdr.flags : 0, raw);
        *page = nullptr;
        return 0;
    }
    auto swapHeader = [&]() {
        uint32_t *w = reinterpret_cast<uint32_t *>(raw);
        for (int i = 0; i < 5; ++i) w[i] = bswap(w[i]);
    };
    if (swapped) swapHeader();
    const uint32_t disk = raw->size;
    const uint32_t cused = raw->used_bytes;
    const uint32_t uused = raw->disk_size;
    // A compressed page must describe itself within its size on disk.
    if (disk < 4096 || (disk & 4095) || disk > 0x1000000 || cused < kPageHeaderSize ||
        cused > disk || uused < kPageHeaderSize || uused > 0x1000000) {
        if (swapped) swapHeader();
        *page = nullptr;
        return kDBInvalid;
    }
    // The formula matches page_compress, with the disk size as lower limit: 20000 used, 16384 on
    // disk and 12288 compressed give 36384, and the allocation is rounded to 36864.
    const uint64_t capacity = std::max<uint64_t>(uused + 4ull * (disk - cused), disk);
    const size_t rounded = (capacity + 4095) & ~uint64_t{4095};
    db_page *out = nullptr;
    // If alloc returns null, page_buffer_alloc is used. Memory from alloc must suit
    // page_buffer_free, which releases out on error.
    if (alloc) out = static_cast<db_page *>(alloc(dst, rounded));
    if (!out) out = page_buffer_alloc(rounded);
    if (!out) {
        if (swapped) swapHeader();
        *page = nullptr;
        return kDBNoMemory;
    }
    const uint8_t *src = page_bytes(raw) + kPageHeaderSize;
    uint8_t *dstBytes = page_bytes(out) + kPageHeaderSize;
    const uint32_t bound = static_cast<uint32_t>(capacity) - kPageHeaderSize;
    uint64_t outLen = 0;
    int err = 0;
    // A page with a header and no data skips decompression and passes the check below only if
    // uused equals the header size too.
    if (cused > kPageHeaderSize) {
        const uint32_t clen = cused - kPageHeaderSize;
        if (flags & kPageLZ4) {
            const int n = LZ4_decompress_safe(reinterpret_cast<const char *>(src),
                                              reinterpret_cast<char *>(dstBytes),
                                              static_cast<int>(clen), static_cast<int>(bound));
            if (n >= 0) {
                outLen = static_cast<uint64_t>(n);
            } else {
                // Data flagged as LZ4 that fails to decode is tried as zlib, so a page with the
                // wrong flag can still be read.
                uLongf zl = bound;
                const int zr = uncompress(dstBytes, &zl, src, clen);
                if (zr == Z_OK) {
                    kiLogError(LOG_SDB,
                               "db2_page_uncompress_swap: Failed to decompress with LZ4 (%d), "
                               "succeeded with compress",
                               n);
                    outLen = zl;
                } else {
                    kiLogError(LOG_SDB,
                               "db2_page_uncompress_swap: Failed to decompress with LZ4 (%d), "
                               "failed with compress (%d)",
                               n, zr);
                    err = zr == Z_MEM_ERROR ? kDBNoMemory : kDBInvalid;
                }
            }
        } else {
            uLongf zl = bound;
            const int zr = uncompress(dstBytes, &zl, src, clen);
            if (zr == Z_OK)
                outLen = zl;
            else
                err = zr == Z_MEM_ERROR ? kDBNoMemory : kDBInvalid;
        }
    }
    // The header's figure of uncompressed bytes must match what came out.
    if (!err && outLen + kPageHeaderSize != uused) err = kDBInvalid;
    if (err) {
        kiLogError(LOG_SDB, "db2_page_uncompress_swap: ERR %d: unable to uncompress page", err);
        if (swapped) swapHeader();
        page_buffer_free(out);
        *page = nullptr;
        return err;
    }
    out->signature = kPageSignature;
    out->size = static_cast<uint32_t>(capacity);
    out->used_bytes = kPageHeaderSize + static_cast<uint32_t>(outLen);
    out->flags = (flags & ~(kPageCompressed | kPageCompressible)) | kPageCompressible;
    out->disk_size = disk;
    if (swapped) {
        swapHeader();
        // The data bytes were compressed in file order; object records need no conversion.
    }
    *page = out;
    return 0;
}

// Takes over both buffers, so the caller must not use either afterwards. If the write cache does
// not accept the pair, the compressed page is written straight to the shadow.
void page_release_dirty_compressed(datastore_info *dst, db_page *page, db_page *compressed,
                                   uint32_t pgnum) {
    if (!page) return;
    if (!compressed) {
        (void)page_release(dst, page, pgnum, kReleaseDirty, 0);
        return;
    }
    // An older cached copy of this page must not be served after the change.
    page_cache_invalidate(dst, pgnum);
    if (db_cache_dirty_page(dst->write_cache, page, compressed, pgnum) == 0) return;
    const uint32_t disk = page_stored_size(page);
    // The chunk is listed before the write, because a page in the shadow that is not listed would
    // not be copied to the master.
    if (add_dirty_chunk(dst, pgnum, disk) != 0) {
        page_buffer_free(compressed);
        page_buffer_free(page);
        return;
    }
    (void)page_cache_add(dst, &page, pgnum, false);
    const uint64_t off = static_cast<uint64_t>(pgnum) << kPageShift;
    KI_ASSERT((off & 4095) == 0 && (disk & 4095) == 0);
    errno = 0;
    if (sdb_pwrite(dst->shadow, compressed, disk, static_cast<off_t>(off)) !=
        static_cast<ssize_t>(disk)) {
        // The function returns nothing, so a failed write is reported through this flag, which
        // makes later flushes fail, and through a nonzero errno.
        dst->hdr.flags |= kDSWriteError;
        errno = ki::errno_or(EINVAL);
    }
    page_buffer_free(compressed);
    page_buffer_free(page);
}
