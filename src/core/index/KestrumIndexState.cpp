// The index state record: reading and saving "tmp.kestrum.state", logging it, and the one place
// that moves its states (ki_set_obj_state). Saves go to ".tmp.kestrum.state", which is flushed
// and renamed over the record, all under the index's stateLock: concurrent movers never
// interleave and a crash leaves the old record or the new one, never a mixture. A list install's
// file moves are named in ".tmp.kestrum.install", which the open uses to finish them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/KIErrors.h"
#include "base/KILog.h"
#include "base/UniqueFd.h"
#include "common/files/QVFileUtil.h"
#include "core/index/KestrumIndex.h"
#include "host/fileops/FileControls.h"

namespace {

constexpr const char *kStateFile = "tmp.kestrum.state";
constexpr const char *kStateTemp = ".tmp.kestrum.state";
constexpr const char *kInstallIntent = ".tmp.kestrum.install";

char state_letter(uint8_t state) { return ki_index_state_word(state)[0]; }

// A failed internal check that must not take the process down: fatal on internal builds, else
// logged and returned as 22 with nothing changed.
[[nodiscard]] int failed_state_check(const char *text) {
#ifdef KI_INTERNAL_BUILD
    __message_assert("KestrumIndex", text, __LINE__, "");
#endif
    kiLogError(LOG_STATE, "failed assertion '%s'", text);
    _ki_set_error_str(text);
    return ki::kErrInvalid;
}

// A missing file (or directory) is the normal case of a new or legacy index: logged at Info.
int open_failed() {
    const int err = ki::errno_or(ki::kErrInvalid);
    if (err == ENOENT)
        kiLogInfo(LOG_STATE, "open index state error:%d", err);
    else
        kiLogError(LOG_STATE, "open index state error:%d", err);
    return err;
}

bool has_record(KIRef index) { return !index->legacy_ci() && index->dirFd >= 0; }

}  // namespace

std::atomic<long> gKIIndexExitAfterWrites{0};
std::atomic<void (*)(const char *name)> gKIIndexCrashPoint{nullptr};

void ki_count_index_write() {
    if (gKIIndexExitAfterWrites.load(std::memory_order_relaxed) > 0 &&
        gKIIndexExitAfterWrites.fetch_sub(1) == 1)
        _exit(77);
}

const char *ki_index_state_word(uint8_t state) {
    switch (state) {
        case kKIIndexStateDirty:
            return "dirty";
        case kKIIndexStateFastFlush:
            return "fast flush";
        case kKIIndexStateNeedsShadow:
            return "needs shadow";
        case kKIIndexStateClean:
            return "clean";
        default:
            return "unknown";
    }
}

int ki_read_index_state(KIRef index) {
    if (!has_record(index)) return 0;
    UniqueFd fd(openat(index->dirFd, kStateFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return open_failed();
    uint8_t buf[kKIStateRecordSize];
    size_t got = 0;
    while (got < sizeof buf) {
        const ssize_t n = pread(fd.get(), buf + got, sizeof buf - got, off_t(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = ki::errno_or(ki::kErrInvalid);
            kiLogError(LOG_STATE, "read index state error:%d", err);
            return err;
        }
        if (n == 0) break;
        got += size_t(n);
    }
    if (got < sizeof buf) {
        kiLogError(LOG_STATE, "read index state error:%d", ki::kErrInvalid);
        return ki::kErrInvalid;
    }
    fd.reset();
    KIMutexLock lock(index->stateLock);
    const size_t states = size_t(buf[4] | buf[5] << 8) + size_t(buf[6] | buf[7] << 8);
    if (buf[0] == 1 && states > kKIStateRecordStates) {
        // Counts beyond the record's room come from a damaged file: every later step indexes
        // states by them.
        kiLogError(LOG_STATE, "invalid index state counts:%zu", states);
    } else if (buf[0] == 1) {
        std::memcpy(index->stateRecord.bytes, buf, sizeof buf);
        kiLogInfo(LOG_STATE, "read state:%s", ki_index_state_word(buf[1]));
    } else {
        kiLogError(LOG_STATE, "invalid version:%d", buf[0]);
    }
    _ki_dump_index_state_locked(index, kKILogInfo);
    return 0;
}

namespace {

// The whole record in name, or false.
bool read_record_file(int dirFd, const char *name, ki_index_state_record *out) {
    UniqueFd fd(openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return false;
    size_t got = 0;
    while (got < kKIStateRecordSize) {
        const ssize_t n = pread(fd.get(), out->bytes + got, kKIStateRecordSize - got, off_t(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    return got == kKIStateRecordSize && out->bytes[0] == 1 &&
           size_t(out->scanCount()) + out->liveCount() <= kKIStateRecordStates;
}

bool has_head(int dirFd, bool live, uint32_t position) {
    char name[64];
    snprintf(name, sizeof name, live ? "live.%u.indexHead" : "%u.indexHead", position);
    struct stat st {};
    return fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Positions [from, count) all have their head.
bool heads_from(int dirFd, bool live, uint32_t from, uint32_t count) {
    for (uint32_t i = from; i < count; ++i)
        if (!has_head(dirFd, live, i)) return false;
    return true;
}

bool merge_temporaries_left(int dirFd) {
    DIR *d = open_listing(dirFd);
    if (!d) return true;
    bool found = false;
    while (struct dirent *e = readdir(d))
        if (std::strncmp(e->d_name, "tmp.merge.", 10) == 0) found = true;
    closedir(d);
    return found;
}

}  // namespace

namespace {

// ".tmp.kestrum.install": version 1, the list (1 live), two zero bytes, then little-endian
// progress, start, count and length before, the merged prefix (NUL-ended, in 64 bytes) and a
// check word over all that.
constexpr size_t kIntentName = 20;
constexpr size_t kIntentCheck = 84;
constexpr size_t kIntentSize = 88;

void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t get32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// FNV-1a.
uint32_t intent_check(const uint8_t *b) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < kIntentCheck; ++i) h = (h ^ b[i]) * 16777619u;
    return h;
}

void encode_intent(const ki_list_install &install, uint32_t progress, uint8_t *b) {
    std::memset(b, 0, kIntentSize);
    b[0] = 1;
    b[1] = install.live ? 1 : 0;
    put32(b + 4, progress);
    put32(b + 8, install.start);
    put32(b + 12, install.count);
    put32(b + 16, install.before);
    std::memcpy(b + kIntentName, install.merged.data(), install.merged.size());
    put32(b + kIntentCheck, intent_check(b));
}

bool write_all(int fd, const uint8_t *bytes, size_t size, off_t at) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(fd, bytes + done, size - done, at + off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// The install the intent names, with its progress; false when it is missing or not one.
bool read_intent(int dirFd, ki_list_install *out, uint32_t *progress) {
    UniqueFd fd(openat(dirFd, kInstallIntent, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return false;
    uint8_t b[kIntentSize + 1];
    size_t got = 0;
    while (got < sizeof b) {
        const ssize_t n = pread(fd.get(), b + got, sizeof b - got, off_t(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    if (got != kIntentSize || b[0] != 1 || b[1] > 1 || get32(b + kIntentCheck) != intent_check(b))
        return false;
    const char *name = reinterpret_cast<const char *>(b + kIntentName);
    const size_t length = strnlen(name, kIntentCheck - kIntentName);
    if (length == kIntentCheck - kIntentName || std::strncmp(name, "tmp.merge.", 10) != 0 ||
        std::memchr(name, '/', length))
        return false;
    out->live = b[1] == 1;
    *progress = get32(b + 4);
    out->start = get32(b + 8);
    out->count = get32(b + 12);
    out->before = get32(b + 16);
    out->merged.assign(name, length);
    return out->count > 0 && uint64_t(out->start) + out->count <= out->before &&
           out->before <= kKIStateRecordStates && *progress <= out->before - out->start - out->count + 1;
}

std::string position_prefix(bool live, uint32_t position) {
    char name[32];
    snprintf(name, sizeof name, live ? "live.%u." : "%u.", position);
    return name;
}

// The names under prefix that an index's files take: the prefix, then a letter.
std::vector<std::string> files_of(int dirFd, const std::string &prefix) {
    std::vector<std::string> names;
    DIR *d = open_listing(dirFd);
    if (!d) return names;
    while (struct dirent *e = readdir(d))
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0 &&
            std::isalpha(static_cast<unsigned char>(e->d_name[prefix.size()])))
            names.emplace_back(e->d_name);
    closedir(d);
    return names;
}

void remove_files(int dirFd, const std::string &prefix) {
    for (const std::string &name : files_of(dirFd, prefix)) (void)unlinkat(dirFd, name.c_str(), 0);
}

// Renames what is left under from to the same names under to.
bool move_files(int dirFd, const std::string &from, const std::string &to) {
    bool ok = true;
    for (const std::string &name : files_of(dirFd, from)) {
        const std::string target = to + name.substr(from.size());
        if (renameat(dirFd, name.c_str(), dirFd, target.c_str()) != 0) {
            kiLogError(LOG_STATE, "move error:%d, %s to %s", errno, name.c_str(), target.c_str());
            ok = false;
        }
    }
    return ok;
}

uint32_t list_count(const ki_index_state_record &r, bool live) {
    return live ? r.liveCount() : r.scanCount();
}

// Renames the staged record over the record and cuts the meta info's counts to it.
void take_up(KIRef index, const ki_index_state_record &staged) {
    const int dirFd = index->dirFd;
    if (renameat(dirFd, kStateTemp, dirFd, kStateFile) != 0) {
        kiLogError(LOG_STATE, "write index state error:%d", errno);
        return;
    }
    (void)fsync(dirFd);
    kiLogInfo(LOG_STATE, "took up the staged state: scan:%d live:%d", staged.scanCount(),
              staged.liveCount());
    // The meta info may still count the sources.
    CIMetaInfo &m = index->metaInfo;
    if (m.readOnly || !m.file || CIMetaInfoRead(&m, 1) != 0) return;
    const uint32_t scan = staged.scanCount(), live = staged.liveCount();
    if (m.cleanScanCount <= scan && m.shadowScanCount <= scan && m.cleanLiveCount <= live &&
        m.shadowLiveCount <= live)
        return;
    m.cleanScanCount = std::min(m.cleanScanCount, scan);
    m.shadowScanCount = std::min(m.shadowScanCount, scan);
    m.cleanLiveCount = std::min(m.cleanLiveCount, live);
    m.shadowLiveCount = std::min(m.shadowLiveCount, live);
    (void)CIMetaInfoSync(&m);
}

// An install named by the intent, cut short after its record was staged: its moves are made
// again from where the progress says, in the same order, and the staged record is taken up. True
// when it was; the intent is gone either way.
bool finish_install(KIRef index) {
    const int dirFd = index->dirFd;
    ki_list_install in;
    uint32_t progress = 0;
    const bool named = read_intent(dirFd, &in, &progress);
    ki_index_state_record staged{}, saved{};
    struct stat st {};
    bool finish = false;
    if (named && fstatat(dirFd, kStateTemp, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        read_record_file(dirFd, kStateTemp, &staged) && read_record_file(dirFd, kStateFile, &saved)) {
        // The staged record is the install's: its list shorter by the sources but one, the other
        // list as it was. Without it the install stopped before its staging or after its commit.
        const bool other = list_count(staged, !in.live) == list_count(saved, !in.live);
        finish = other && list_count(saved, in.live) == in.before &&
                 list_count(staged, in.live) == in.before - in.count + 1;
        // Until the sources go, the merged index is whole under its temporary prefix.
        if (finish && progress == 0 &&
            fstatat(dirFd, (in.merged + "indexHead").c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            kiLogError(LOG_STATE, "list install without its merged index: %s", in.merged.c_str());
            (void)unlinkat(dirFd, kStateTemp, 0);
            finish = false;
        }
    }
    if (finish) {
        kiLogInfo(LOG_STATE, "finishing a list install: %u at %u of %u %s indexes, step %u",
                  in.count, in.start, in.before, in.live ? "live" : "scan", progress);
        bool ok = true;
        if (progress == 0)
            for (uint32_t p = in.start; p < in.start + in.count; ++p)
                remove_files(dirFd, position_prefix(in.live, p));
        // Follower f moves from start + count + f to start + 1 + f; the one the progress names
        // may have moved in part, the later ones not at all.
        const uint32_t following = in.before - in.start - in.count;
        if (in.count > 1)
            for (uint32_t f = progress ? progress - 1 : 0; f < following; ++f)
                ok &= move_files(dirFd, position_prefix(in.live, in.start + in.count + f),
                                 position_prefix(in.live, in.start + 1 + f));
        ok &= move_files(dirFd, in.merged, position_prefix(in.live, in.start));
        (void)fsync(dirFd);
        if (ok) take_up(index, staged);
        else (void)unlinkat(dirFd, kStateTemp, 0);
        finish = ok;
    }
    (void)unlinkat(dirFd, kInstallIntent, 0);
    return finish;
}

}  // namespace

int ki_begin_list_install(KIRef index, const ki_list_install &install) {
    if (!has_record(index)) return 0;
    if (install.merged.size() >= kIntentCheck - kIntentName) return ki::kErrInvalid;
    uint8_t b[kIntentSize];
    encode_intent(install, 0, b);
    UniqueFd fd(openat(index->dirFd, kInstallIntent,
                       O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    int err = 0;
    if (!fd || !write_all(fd.get(), b, sizeof b, 0)) err = ki::errno_or(ki::kErrInvalid);
    else if (fdatasync(fd.get()) != 0 || fsync(index->dirFd) != 0)
        err = ki::errno_or(ki::kErrInvalid);
    ki_count_index_write();
    if (err) {
        kiLogError(LOG_STATE, "write install intent error:%d", err);
        if (fd) (void)unlinkat(index->dirFd, kInstallIntent, 0);
    }
    return err;
}

void ki_note_list_install(KIRef index, const ki_list_install &install, uint32_t progress) {
    if (!has_record(index)) return;
    UniqueFd fd(openat(index->dirFd, kInstallIntent, O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    uint8_t b[kIntentSize];
    encode_intent(install, progress, b);
    ki_count_index_write();
    if (fd && write_all(fd.get(), b, sizeof b, 0) && fdatasync(fd.get()) == 0) return;
    // A progress the file does not hold would have the open move files twice: without the
    // intent it keeps to what the files themselves show.
    kiLogError(LOG_STATE, "write install intent error:%d", errno);
    (void)unlinkat(index->dirFd, kInstallIntent, 0);
}

void ki_end_list_install(KIRef index) {
    if (has_record(index)) (void)unlinkat(index->dirFd, kInstallIntent, 0);
}

void ki_take_up_staged_index_state(KIRef index) {
    if (!has_record(index)) return;
    if (finish_install(index)) return;
    const int dirFd = index->dirFd;
    ki_index_state_record staged{}, saved{};
    struct stat st {};
    if (fstatat(dirFd, kStateTemp, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    bool take = false;
    if (read_record_file(dirFd, kStateTemp, &staged) && read_record_file(dirFd, kStateFile, &saved)) {
        // An install shrinks one list by the merged sources; nothing else changes the counts.
        const bool liveMerged = staged.scanCount() == saved.scanCount() &&
                                staged.liveCount() < saved.liveCount();
        const bool scanMerged = staged.liveCount() == saved.liveCount() &&
                                staged.scanCount() < saved.scanCount();
        if (liveMerged || scanMerged) {
            const bool live = liveMerged;
            const uint32_t before = live ? saved.liveCount() : saved.scanCount();
            const uint32_t after = live ? staged.liveCount() : staged.scanCount();
            // Every old head still there: the files never moved and the old record holds. Every
            // new position filled, the rest empty and the merged index renamed: they all moved.
            const bool old = heads_from(dirFd, live, 0, before);
            const bool moved = !old && heads_from(dirFd, live, 0, after) &&
                               !has_head(dirFd, live, after) && !merge_temporaries_left(dirFd);
            take = moved;
            if (!old && !moved)
                kiLogError(LOG_STATE, "list install interrupted: %u of %u %s indexes", after,
                           before, live ? "live" : "scan");
        }
    }
    if (take) take_up(index, staged);
    else (void)unlinkat(dirFd, kStateTemp, 0);
}

int ki_write_index_state(KIRef index, bool recount, bool fullSync) {
    KIMutexLock lock(index->stateLock);
    return ki_write_index_state_locked(index, recount, fullSync);
}

namespace {

// The version, the counts and every content index's state, from the lists given.
int fill_record(ki_index_state_record &s, const ContentIndexList *sync,
                const ContentIndexList *live) {
    const ki_content_index_ops &ci = ki_ci_ops();
    const uint32_t scan = ci.list_count(sync);
    const uint32_t lives = ci.list_count(live);
    if (size_t(uint16_t(scan)) + uint16_t(lives) > kKIStateRecordStates)
        return failed_state_check("scanCount + liveCount <= 4088");
    s.version() = 1;
    s.set_counts(uint16_t(scan), uint16_t(lives));
    for (uint32_t i = 0; i < uint16_t(scan); ++i) s.index_state(false, i) = ci.get_state(sync, i);
    for (uint32_t i = 0; i < uint16_t(lives); ++i) s.index_state(true, i) = ci.get_state(live, i);
    return 0;
}

// Writes the record to the temporary and flushes it: the rename must not overtake the data.
int write_temp(KIRef index, const ki_index_state_record &s, bool fullSync) {
    UniqueFd fd(openat(index->dirFd, kStateTemp,
                       O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return open_failed();
    ki_index_crash_point("state-temp-open");
    errno = 0;
    const ssize_t n = pwrite(fd.get(), s.bytes, kKIStateRecordSize, 0);
    ki_count_index_write();
    int err = 0;
    if (n != ssize_t(kKIStateRecordSize))
        err = n < 0 ? ki::errno_or(ki::kErrInvalid) : ki::kErrInvalid;
    else if ((fullSync ? host::full_flush(fd.get()) : fdatasync(fd.get())) != 0)
        err = ki::errno_or(ki::kErrInvalid);
    ki_index_crash_point("state-temp-written");
    if (err) {
        kiLogError(LOG_STATE, "write index state error:%d", err);
        (void)unlinkat(index->dirFd, kStateTemp, 0);
    }
    return err;
}

int rename_temp(KIRef index, bool fullSync) {
    int err = 0;
    if (renameat(index->dirFd, kStateTemp, index->dirFd, kStateFile) != 0)
        err = ki::errno_or(ki::kErrInvalid);
    ki_count_index_write();
    if (err) {
        kiLogError(LOG_STATE, "write index state error:%d", err);
        (void)unlinkat(index->dirFd, kStateTemp, 0);
        return err;
    }
    if (fullSync) (void)fsync(index->dirFd);
    ki_index_crash_point("state-renamed");
    return 0;
}

// Saves wait for a staged install to be committed; the staging thread itself never waits (a save
// of its own ends the staging: its record replaces the staged one).
void wait_for_staged(KIRef index) REQUIRES(index->stateLock) {
    while (index->stateStaged && index->stagedBy != std::this_thread::get_id())
        index->stateStagedCond.wait(index->stateLock);
    index->stateStaged = false;
}

}  // namespace

int ki_write_index_state_locked(KIRef index, bool recount, bool fullSync) {
    if (!has_record(index)) return 0;
    wait_for_staged(index);
    ki_index_state_record &s = index->stateRecord;
    if (recount) {
        if (int e = fill_record(s, index->syncSet, index->liveSet)) return e;
    }
    if (int e = write_temp(index, s, fullSync)) return e;
    if (int e = rename_temp(index, fullSync)) return e;
    kiLogInfo(LOG_STATE, "write state:%s", ki_index_state_word(s.state()));
    _ki_dump_index_state_locked(index, kKILogInfo);
    return 0;
}

int ki_stage_index_state(KIRef index, const ContentIndexList *sync, const ContentIndexList *live) {
    if (!has_record(index)) return 0;
    KIMutexLock lock(index->stateLock);
    wait_for_staged(index);
    ki_index_state_record staged = index->stateRecord;
    if (int e = fill_record(staged, sync, live)) return e;
    if (int e = write_temp(index, staged, true)) return e;
    (void)fsync(index->dirFd);
    index->stateRecord = staged;
    index->stateStaged = true;
    index->stagedBy = std::this_thread::get_id();
    return 0;
}

int ki_commit_index_state(KIRef index) {
    if (!has_record(index)) return 0;
    KIMutexLock lock(index->stateLock);
    if (!index->stateStaged) return ki_write_index_state_locked(index, true, true);
    index->stateStaged = false;
    index->stateStagedCond.notify_all();
    if (int e = rename_temp(index, true)) {
        // The files moved: the record must follow them.
        return ki_write_index_state_locked(index, true, true) == 0 ? 0 : e;
    }
    kiLogInfo(LOG_STATE, "write state:%s", ki_index_state_word(index->stateRecord.state()));
    _ki_dump_index_state_locked(index, kKILogInfo);
    return 0;
}

void _ki_dump_index_state(KIRef index, int level) {
    KIMutexLock lock(index->stateLock);
    _ki_dump_index_state_locked(index, level);
}

void _ki_dump_index_state_locked(KIRef index, int level) {
    if (!has_record(index) || !ki::log_enabled(LOG_STATE, level)) return;
    ki_index_state_record &s = index->stateRecord;
    const uint32_t scan = s.scanCount(), live = s.liveCount();
    char scanText[kKIStateRecordStates + 1], liveText[kKIStateRecordStates + 1];
    uint32_t i = 0;
    for (; i < scan && i < kKIStateRecordStates; ++i) scanText[i] = state_letter(s.bytes[8 + i]);
    scanText[i] = 0;
    uint32_t j = 0;
    for (; j < live && scan + j < kKIStateRecordStates; ++j)
        liveText[j] = state_letter(s.bytes[8 + scan + j]);
    liveText[j] = 0;
    if (level == kKILogError)
        kiLogError(LOG_STATE, "(ver:%d main:%s sdb:%s path:%s scan:%d %s, live:%d %s", s.version(),
                   ki_index_state_word(s.state()), ki_index_state_word(s.sdb_state()),
                   ki_index_state_word(s.directory_state()), scan, scanText, live, liveText);
    else
        kiLogInfo(LOG_STATE, "(ver:%d main:%s sdb:%s path:%s scan:%d %s, live:%d %s", s.version(),
                  ki_index_state_word(s.state()), ki_index_state_word(s.sdb_state()),
                  ki_index_state_word(s.directory_state()), scan, scanText, live, liveText);
}

int ki_set_obj_state(KIRef index, const void *object, uint8_t state) {
    if (index->legacy_ci()) return 0;
    const bool whole = !object || object == index;
    if (!whole && state != kKIIndexStateDirty)
        return failed_state_check("state==kKIIndexStateDirty");
    if (state < kKIIndexStateDirty || state > kKIIndexStateClean)
        return failed_state_check("state>=kKIIndexStateDirty && state<=kKIIndexStateClean");

    const ki_content_index_ops &ci = ki_ci_ops();
    KIMutexLock lock(index->stateLock);
    ki_index_state_record &s = index->stateRecord;
    if (s.state() == kKIIndexStateNeedsShadow && state == kKIIndexStateDirty) {
        _ki_dump_index_state_locked(index, kKILogError);
        return failed_state_check(
            "!(s->state==kKIIndexStateNeedsShadow && state==kKIIndexStateDirty)");
    }
    if (s.state() == kKIIndexStateDirty && state == kKIIndexStateClean)
        return failed_state_check("!(s->state==kKIIndexStateDirty && state==kKIIndexStateClean)");

    const uint32_t scan = ci.list_count(index->syncSet), live = ci.list_count(index->liveSet);
    // Lists replaced since the last save (a split's swap saves nothing itself): the record must
    // take their counts even when no state moves, or the next open refuses it.
    const bool recount = s.scanCount() != scan || s.liveCount() != live;
    // Every content index, sync set first: f(list, position).
    auto each_index = [&](auto &&f) {
        for (uint32_t i = 0; i < scan; ++i) f(index->syncSet, i);
        for (uint32_t i = 0; i < live; ++i) f(index->liveSet, i);
    };

    if (!whole) {
        // Checks first, so that a refused move changes nothing.
        if (s.state() != kKIIndexStateDirty) {
            if (s.sdb_state() == kKIIndexStateNeedsShadow)
                return failed_state_check("s->sdb_state!=kKIIndexStateNeedsShadow");
            if (s.directory_state() == kKIIndexStateNeedsShadow)
                return failed_state_check("s->directory_state!=kKIIndexStateNeedsShadow");
        }
        bool changed = false;
        uint32_t position = 0;
        auto set_part = [&](uint8_t &part) {
            if (part != state) part = state, changed = true;
        };
        if (object == index->store && index->store) {
            set_part(s.sdb_state());
        } else if (object == index->dirStore && index->dirStore) {
            set_part(s.directory_state());
        } else if (ci.find(index->syncSet, object, &position)) {
            if (ci.get_state(index->syncSet, position) != state)
                ci.set_state(index->syncSet, position, state), changed = true;
        } else if (ci.find(index->liveSet, object, &position)) {
            if (ci.get_state(index->liveSet, position) != state)
                ci.set_state(index->liveSet, position, state), changed = true;
        } else {
            return failed_state_check("object of the index");
        }
        if (s.state() == kKIIndexStateDirty)
            return changed || recount ? ki_write_index_state_locked(index, true, false) : 0;
        if (s.sdb_state() == kKIIndexStateFastFlush) s.sdb_state() = kKIIndexStateDirty;
        if (s.directory_state() == kKIIndexStateFastFlush) s.directory_state() = kKIIndexStateDirty;
        each_index([&](ContentIndexList *list, uint32_t i) {
            if (ci.get_state(list, i) == kKIIndexStateFastFlush)
                ci.set_state(list, i, kKIIndexStateDirty);
        });
        s.state() = kKIIndexStateDirty;
        return ki_write_index_state_locked(index, true, false);
    }

    const bool full = state == kKIIndexStateNeedsShadow || state == kKIIndexStateClean;
    if (s.state() == state) return recount ? ki_write_index_state_locked(index, true, full) : 0;
    bool changed = false;
    switch (state) {
        case kKIIndexStateFastFlush:
        case kKIIndexStateNeedsShadow: {
            auto take = [&](uint8_t &part) {
                if (part != state && part != kKIIndexStateClean) part = state, changed = true;
            };
            take(s.sdb_state());
            take(s.directory_state());
            each_index([&](ContentIndexList *list, uint32_t i) {
                const uint8_t now = ci.get_state(list, i);
                if (now != state && now != kKIIndexStateClean)
                    ci.set_state(list, i, state), changed = true;
            });
            // A dirty index whose parts are all clean (a fresh one is marked so) moves too: its
            // commit covered everything, and the clean move that follows may not start at dirty.
            if (s.state() == kKIIndexStateDirty) changed = true;
            if (changed) s.state() = state;
            break;
        }
        case kKIIndexStateClean:
            s.sdb_state() = kKIIndexStateClean;
            s.directory_state() = kKIIndexStateClean;
            each_index([&](ContentIndexList *list, uint32_t i) {
                ci.set_state(list, i, kKIIndexStateClean);
            });
            s.state() = kKIIndexStateClean;
            changed = true;
            break;
        default:  // dirty: the parts keep theirs
            s.state() = kKIIndexStateDirty;
            changed = true;
            break;
    }
    if (!changed && !recount) return 0;
    return ki_write_index_state_locked(index, true, full);
}

namespace ki::testing {
ki_index_state_record index_state_record(KIRef index) {
    KIMutexLock lock(index->stateLock);
    return index->stateRecord;
}
void set_index_state_record(KIRef index, const ki_index_state_record &record) {
    KIMutexLock lock(index->stateLock);
    index->stateRecord = record;
}
}  // namespace ki::testing
