// Text-content cache files, written relative to the index directory's descriptor (no change of
// working directory). The temporary is unlinked and then created O_EXCL|O_NOFOLLOW with mode
// 0600, so a link planted at "<id>.tmp" is removed, never written through; the rename makes the
// new "<id>.txt" appear whole. No data sync: a killed writer leaves the old file or the new one,
// and the cache clean-up removes stray temporaries.
#include "core/index/KITextCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/KILog.h"
#include "common/files/QVFileUtil.h"
#include "core/index/KestrumIndex.h"
#include "host/credentials/ThreadIOPolicy.h"
#include "paths/KIPermissionCheck.h"

namespace ki::testing {
// Null by default. step() tests the pointer before each call, so cache writes run unchanged when
// no hook is set.
void (*gTextCacheStep)(const char *step) = nullptr;
int (*gTextCacheAccess)(size_t count, const oid_t *oids, char *verdicts) = nullptr;
}  // namespace ki::testing

namespace {

// Largest conversion done on the stack. 21845 characters need 21845 * 3 + 1 = 65536 bytes and
// still fit; one more character moves the buffer to the heap.
constexpr size_t kStackTextBytes = 65536;
// Upper bound of one write call. A text of 150000 bytes goes out as 65536, 65536 and 18928 bytes
// if no write is short, with a "wrote" step after each.
constexpr size_t kWriteChunk = 65536;
constexpr mode_t kCacheDirMode = 0700;
constexpr mode_t kCacheFileMode = 0600;

void step(const char *name) {
    if (ki::testing::gTextCacheStep) ki::testing::gTextCacheStep(name);
}

// Creates "Cache" and its three levels above the file rel names; false when a level fails for
// another reason than existing already.
bool make_cache_dirs(int dirfd, const char *rel) {
    char dir[kKICachePathMax];
    snprintf(dir, sizeof dir, "%s", rel);
    // Cuts the copy at each slash in turn, so parents are made before children: "Cache",
    // "Cache/0000" and so on. The file name has no slash after it and is never made a directory.
    for (char *p = strchr(dir, '/'); p; p = strchr(p + 1, '/')) {
        *p = '\0';
        // A level that exists already is the normal case, and another writer may also have just
        // made it, so EEXIST lets the walk go on.
        if (mkdirat(dirfd, dir, kCacheDirMode) != 0 && errno != EEXIST) return false;
        *p = '/';
    }
    return true;
}

int create_temporary(int dirfd, const char *tmp) {
    // Having no stale temporary is normal, so ENOENT passes. Any other failure stops here, because
    // O_EXCL could not succeed over a name that is still there.
    if (unlinkat(dirfd, tmp, 0) != 0 && errno != ENOENT) return -1;
    step("unlinked");
    return openat(dirfd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kCacheFileMode);
}

// Writes every byte; 0 or the errno of the failed write.
int write_all(int fd, const char *bytes, size_t length) {
    while (length > 0) {
        const size_t chunk = std::min(length, kWriteChunk);
        const ssize_t n = write(fd, bytes, chunk);
        if (n < 0) {
            // An interrupted call wrote nothing, so the same bytes are tried again.
            if (errno == EINTR) continue;
            return errno ? errno : EIO;
        }
        // A write that makes no progress counts as an error; otherwise the loop could spin
        // forever.
        if (n == 0) return EIO;
        bytes += n;
        length -= size_t(n);
        step("wrote");
    }
    return 0;
}

void write_cache_file(KIRef index, int64_t oid, const char *bytes, size_t length) {
    char tmp[kKICachePathMax], txt[kKICachePathMax];
    if (!ki_cache_relative_path(oid, "tmp", tmp)) return;
    int fd = create_temporary(index->dirFd, tmp);
    if (fd < 0) {
        // The directories are made only after a first creation fails, so the usual write costs no
        // mkdirat calls. There is one retry, whatever the first failure was.
        if (!make_cache_dirs(index->dirFd, tmp)) return;
        fd = create_temporary(index->dirFd, tmp);
        if (fd < 0) return;
    }
    step("created");
    int err = write_all(fd, bytes, length);
    if (err) kiLogError(LOG_GENERAL, "Failed writing stream:%lld error:%d", (long long)oid, err);
    // The descriptor is closed even after a failed write. A close error counts too, since it can
    // report data that never reached the file, but it does not replace an earlier error.
    if (close(fd) != 0 && !err) {
        err = errno;
        kiLogError(LOG_GENERAL, "Failed closing stream:%lld error:%d", (long long)oid, err);
    }
    // The rename is reached only with every byte written and the close successful. Every other
    // outcome falls through to the unlink, which leaves the previous ".txt" alone.
    if (!err && ki_cache_relative_path(oid, "txt", txt) &&
        renameat(index->dirFd, tmp, index->dirFd, txt) == 0) {
        step("renamed");
        return;
    }
    unlinkat(index->dirFd, tmp, 0);
}

}  // namespace

bool ki_text_cache_applies(KIRef index) {
    return index && !index->legacy_ci() && index->metaInfo.version >= 95 && index->dirStore &&
           index->has_flag(kKIFlagSameDevice) && index->has_flag(kKIFlagIndexCap8000) &&
           !index->has_flag(kKIFlagOption1);
}

bool ki_cache_relative_path(int64_t oid, const char *extension, char *buffer) {
    // Unsigned, so the shifts bring in zeros for a negative id. Id 4886718345 (0x123456789) gives
    // "Cache/0000/0001/2345/4886718345.txt"; the low 16 bits pick no directory, so up to 65536
    // neighbouring ids share one.
    const uint64_t u = uint64_t(oid);
    const int n = snprintf(buffer, kKICachePathMax, "Cache/%4.4x/%4.4x/%4.4x/%lld.%s",
                           unsigned(u >> 48 & 0xffff), unsigned(u >> 32 & 0xffff),
                           unsigned(u >> 16 & 0xffff), (long long)oid, extension);
    // snprintf returns the length it needed, so a value at or above the buffer size means the path
    // was cut short.
    return n > 0 && size_t(n) < kKICachePathMax;
}

char *ki_cache_path_for_oid(KIRef index, int64_t oid, const char *extension, char *buffer) {
    char real[kKICachePathMax];
    char rel[kKICachePathMax];
    if (!faccurate_realpath(index->dirFd, real)) return nullptr;
    if (!ki_cache_relative_path(oid, extension, rel)) return nullptr;
    const int n = snprintf(buffer, kKICachePathMax, "%s/%s", real, rel);
    return n > 0 && size_t(n) < kKICachePathMax ? buffer : nullptr;
}

char *ki_text_cache_path_for_oid(KIRef index, int64_t oid, char *buffer) {
    return ki_cache_path_for_oid(index, oid, "txt", buffer);
}

void ki_update_text_content_cache_for_oid(KIRef index, int64_t oid, TSStringRef text) {
    if (!ki_text_cache_applies(index) || !text) return;
    const TSIndex chars = TSStringGetLength(text);
    if (chars < 1) return;
    const char *bytes = TSStringGetCStringPtr(text, kTSStringEncodingUTF8);
    // ASCII bytes are already valid UTF-8, so either direct pointer can be written as it stands,
    // without a conversion.
    if (!bytes) bytes = TSStringGetCStringPtr(text, kTSStringEncodingASCII);
    char stackBuffer[kStackTextBytes];
    std::unique_ptr<char[]> heap;
    if (!bytes) {
        // Three bytes for each counted character and one for the terminator.
        const size_t room = size_t(chars) * 3 + 1;
        char *buffer = stackBuffer;
        if (room > sizeof stackBuffer) {
            heap.reset(new (std::nothrow) char[room]);
            if (!heap) return;
            buffer = heap.get();
        }
        if (!TSStringGetCString(text, buffer, TSIndex(room), kTSStringEncodingUTF8)) return;
        bytes = buffer;
    }
    // The setting is per thread, so it is switched back right after the write, whichever way
    // write_cache_file returns.
    QVSetThreadVNodeRapidAging(true);
    write_cache_file(index, oid, bytes, strlen(bytes));
    QVSetThreadVNodeRapidAging(false);
}

int ki_remove_text_content_cache_for_oid(KIRef index, int64_t oid) {
    if (!ki_text_cache_applies(index)) return -1;
    char rel[kKICachePathMax];
    if (!ki_cache_relative_path(oid, "txt", rel)) return errno ? errno : -1;
    return unlinkat(index->dirFd, rel, 0);
}

int ki_remove_icon_cache_for_oid(KIRef, int64_t) { return -1; }

int ki_textcache_fds_for_oids_impl(KIRef index, KIUserCtxRef user, uint32_t count,
                                   const oid_t *oids, int *fds) {
    // Filled before any return, so the caller can rely on every slot even when the cache does not
    // apply.
    for (uint32_t i = 0; i < count; i++) fds[i] = -1;
    // An index without the cache hands out nothing, whatever files its directory holds.
    if (count == 0 || !ki_text_cache_applies(index)) return 0;
    std::unique_ptr<char[]> verdicts(new char[count]);
    // 1 means refused. An item the check leaves untouched therefore gets no descriptor.
    memset(verdicts.get(), 1, count);
    ki::PermissionIndex pi;
    pi.store = index->psid;
    pi.dirFd = index->dirFd;
    const int err =
        ki::testing::gTextCacheAccess
            ? ki::testing::gTextCacheAccess(count, oids, verdicts.get())
            : ki::checkAccessForOIDs(count, oids, verdicts.get(), user, &pi, nullptr, false, false);
    if (err != 0) memset(verdicts.get(), 1, count);  // a failed check refuses every item
    for (uint32_t i = 0; i < count; i++) {
        fds[i] = -1;
        char rel[kKICachePathMax];
        if (verdicts[i] != 0 || !ki_cache_relative_path(int64_t(oids[i]), "txt", rel)) continue;
        // The descriptor passes to the caller; nothing here closes it.
        fds[i] = qv_openat(index->dirFd, rel, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    return 0;
}
