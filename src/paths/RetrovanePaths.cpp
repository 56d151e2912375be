// Backup-snapshot paths. The names come from settings once; the two attribute caches are
// process-wide and every compare or replace of an entry runs under gRVCacheLock. Attribute values
// that become path components are checked to be one component.
#include "paths/RetrovanePaths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/KILog.h"
#include "base/UniqueFd.h"
#include "paths/KIPersistentIDStore.h"

namespace ki {

KIMutex gRVCacheLock;

namespace {

struct RVSettings {
    std::string backupFolderA = "Rewinds.rvdb";
    std::string backupFolderB = ".Roamvault";
    std::string machineAttribute = "user.rv.machine-address";
    std::string volumeAttribute = "user.rv.volume-uuid";
    std::string dateAttribute = "user.rv.snapshot-start";
};

constexpr char kNewestPrefix[] = "user._kRetrovaneNewestSnapshot";
constexpr char kOldestPrefix[] = "user._kRetrovaneOldestSnapshot";
constexpr char kInProgress[] = ".inProgress";  // 11 characters
constexpr size_t kAttrMax = 1023;

KIMutex gSettingsLock;
RVSettings gSettings GUARDED_BY(gSettingsLock);
bool gSettingsRead GUARDED_BY(gSettingsLock) = false;

RVCache machine_cache;  // its fields are guarded by gRVCacheLock
RVCache volume_cache;

void read_setting(const char *key, std::string &value) {
    TSStringRef k = TSStringCreateWithCString(nullptr, key, kTSStringEncodingUTF8);
    TSTypeRef v = TSPreferencesCopyAppValue(k, TSSTR(kTSPreferencesMetadataServerDomain));
    char buf[kAttrMax + 1];
    if (v && TSGetTypeID(v) == TSStringGetTypeID() &&
        TSStringGetCString(static_cast<TSStringRef>(v), buf, sizeof buf, kTSStringEncodingUTF8) &&
        buf[0] && !strchr(buf, '/'))
        value = buf;
    TSRelease(v);
    TSRelease(k);
}

RVSettings settings() {
    KIMutexLock hold(gSettingsLock);
    if (!gSettingsRead) {
        gSettings = RVSettings();
        read_setting("BackupFolderName", gSettings.backupFolderA);
        read_setting("LocalSnapshotFolderName", gSettings.backupFolderB);
        read_setting("BackupMachineAddressAttribute", gSettings.machineAttribute);
        read_setting("BackupVolumeUUIDAttribute", gSettings.volumeAttribute);
        read_setting("BackupSnapshotDateAttribute", gSettings.dateAttribute);
        gSettingsRead = true;
    }
    return gSettings;
}

// A value that is to become one path component: non-empty, no NUL inside, no "/", not "." or
// "..". The attribute read leaves a NUL at its end; an earlier NUL means a value with NUL bytes.
bool one_component(const char *value, size_t readLength) {
    const size_t n = strlen(value);
    if (n == 0 || n != readLength || strchr(value, '/')) return false;
    return strcmp(value, ".") != 0 && strcmp(value, "..") != 0;
}

// The attribute, read with its length; a heap string or NULL.
char *copy_attribute(int fd, const char *name, size_t *length) {
    const ssize_t size = fgetxattr(fd, name, nullptr, 0);
    if (size < 1) return nullptr;
    auto *buf = static_cast<char *>(calloc(size_t(size) + 1, 1));
    if (!buf) return nullptr;
    const ssize_t got = fgetxattr(fd, name, buf, size_t(size));
    if (got < 1) {
        free(buf);
        return nullptr;
    }
    buf[got] = '\0';
    if (length) *length = size_t(got);
    return buf;
}

// The component that starts at pos: its end (the next slash or the end of the path).
size_t component_end(const char *path, size_t pos) {
    while (path[pos] && path[pos] != '/') ++pos;
    return pos;
}

bool append(char *out, size_t limit, const char *text, size_t length) {
    const size_t have = strlen(out);
    if (have + length >= limit) return false;
    memcpy(out + have, text, length);
    out[have + length] = '\0';
    return true;
}

// A folder attribute that becomes a component of a salient path, through cache.
char *component_attribute(const char *path, size_t prefixLength, RVCache *cache,
                          const std::string &name) {
    char *value = _get_and_cache_xattr(path, int(prefixLength), cache, name.c_str());
    if (value && !one_component(value, strlen(value))) {
        kiLogInfo(LOG_PATH, "attribute %s of %.*s is not one path component", name.c_str(),
                  int(prefixLength), path);
        free(value);
        return nullptr;
    }
    return value;
}

// The machine part of a salient path ("<address>/") into out; false when the address is missing.
bool salient_machine(const char *path, const RVSpan &machine, const RVSettings &s, char *out) {
    out[0] = '\0';
    char *address = component_attribute(path, size_t(machine.offset + machine.length),
                                        &machine_cache, s.machineAttribute);
    if (!address) return false;
    const size_t n = strlen(address);
    const bool ok =
        n < kAttrMax && append(out, kPathSize, address, n) && append(out, kPathSize, "/", 1);
    free(address);
    return ok;
}

// The volume folder after a complete snapshot span: its start and end in path (start == end when
// there is none).
void volume_folder(const char *path, const RVSpan &snapshot, size_t *start, size_t *end) {
    size_t p = size_t(snapshot.offset + snapshot.length);
    if (path[p] == '/') ++p;
    *start = p;
    *end = component_end(path, p);
}

// The snapshot volume's UUID (volume folder path[0, end)) appended to out.
bool append_volume(const char *path, size_t end, const RVSettings &s, char *out) {
    char *uuid = component_attribute(path, end, &volume_cache, s.volumeAttribute);
    if (!uuid) return false;
    const bool ok =
        strlen(out) + strlen(uuid) <= 1022 && append(out, kPathSize, uuid, strlen(uuid));
    free(uuid);
    return ok;
}

// The directory rule: a directory's salient path ends with "/"; anything else leaves its parent
// directory's, cut after the last slash.
bool directory_rule(const char *itemPath, char *out) {
    struct stat st;
    if (stat(itemPath, &st) == 0 && S_ISDIR(st.st_mode)) {
        const size_t n = strlen(out);
        return (n > 0 && out[n - 1] == '/') || append(out, kPathSize, "/", 1);
    }
    if (char *slash = strrchr(out, '/')) slash[1] = '\0';
    return true;
}

// A date attribute value: decimal microseconds since 1970, as framework seconds.
bool parse_date(const char *text, TSAbsoluteTime *at) {
    char *end = nullptr;
    errno = 0;
    const long long micros = strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno) return false;
    *at = double(micros / 1000000) - kTSAbsoluteTimeIntervalSince1970;
    return true;
}

// The calendar time of a "/YYYY-MM-DD-HHMMSS" folder part in the default time zone.
bool folder_date(const char *part, TSAbsoluteTime *at) {
    const char *f = part + 1;
    for (int i = 0; i < 17; ++i) {
        const bool hyphen = i == 4 || i == 7 || i == 10;
        if (hyphen ? f[i] != '-' : (f[i] < '0' || f[i] > '9')) return false;
    }
    auto num = [&](int from, int n) {
        int v = 0;
        for (int i = 0; i < n; ++i) v = v * 10 + (f[from + i] - '0');
        return v;
    };
    TSCalendarRef cal = TSCalendarCopyCurrent();
    if (!cal) return false;
    const bool ok = TSCalendarComposeAbsoluteTime(cal, at, "yMdHms", num(0, 4), num(5, 2),
                                                  num(8, 2), num(11, 2), num(13, 2), num(15, 2));
    TSRelease(cal);
    return ok;
}

struct NameSpaceContext {
    std::set<long> setA, setB;
    TSAbsoluteTime date;
};

// nameSpaceFunction: one metadata attribute of a snapshot directory.
void nameSpaceFunction(const char *key, TSAbsoluteTime value, NameSpaceContext *ctx) {
    const bool newest = strncmp(key, kNewestPrefix, sizeof kNewestPrefix - 1) == 0;
    const bool oldest = !newest && strncmp(key, kOldestPrefix, sizeof kOldestPrefix - 1) == 0;
    if (!newest && !oldest) return;
    const char *digits = key + (sizeof kNewestPrefix - 1);
    char *end = nullptr;
    const long number = strtol(digits, &end, 10);
    if (end == digits || *end != '\0') return;
    if (newest ? value < ctx->date : value > ctx->date) return;
    if (ctx->setB.count(number))
        ctx->setA.insert(number);
    else
        ctx->setB.insert(number);
}

// The snapshots of the directory at path whose newest date is not before and whose oldest date
// is not after date: an array of plain integers (no retain callbacks).
TSArrayRef snapshot_list(const char *path, TSAbsoluteTime date) {
    NameSpaceContext ctx;
    ctx.date = date;
    if (const UniqueFd fd(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC)); fd) {
        const ssize_t size = flistxattr(fd.get(), nullptr, 0);
        std::vector<char> names(size > 0 ? size_t(size) : 0);
        const ssize_t got = size > 0 ? flistxattr(fd.get(), names.data(), names.size()) : 0;
        for (ssize_t at = 0; at < got; at += ssize_t(strlen(names.data() + at)) + 1) {
            const char *name = names.data() + at;
            char *value = copy_attribute(fd.get(), name, nullptr);
            TSAbsoluteTime when;
            if (value && parse_date(value, &when)) nameSpaceFunction(name, when, &ctx);
            free(value);
        }
    }
    std::vector<const void *> values;
    for (long n : ctx.setA) values.push_back(reinterpret_cast<const void *>(n));
    return TSArrayCreate(nullptr, values.data(), TSIndex(values.size()), nullptr);
}

// A framework string in file-system form (UTF-8 on this system) into buf.
bool fs_form(TSStringRef path, char *buf) {
    return path && TSGetTypeID(path) == TSStringGetTypeID() &&
           TSStringGetCString(path, buf, kPathSize, kTSStringEncodingUTF8);
}

}  // namespace

Boolean _getRVSkipChars(const char *path, RVSpan *snapshot, RVSpan *machine) {
    *snapshot = RVSpan();
    *machine = RVSpan();
    const RVSettings s = settings();
    const char *found = strstr(path, s.backupFolderA.c_str());
    size_t folderLength = s.backupFolderA.size();
    if (!found) {
        found = strstr(path, s.backupFolderB.c_str());
        folderLength = s.backupFolderB.size();
    }
    if (!found) return false;
    size_t pos = size_t(found - path) + folderLength;
    if (path[pos] == '/') ++pos;
    machine->offset = int(pos);
    const size_t machineEnd = component_end(path, pos);
    if (path[machineEnd] != '/') return false;
    machine->length = int(machineEnd - pos + 1);
    snapshot->offset = int(machineEnd);
    size_t end = component_end(path, machineEnd + 1);
    const size_t n = end - (machineEnd + 1);
    if (n >= 11 && path[end] == '/' && memcmp(path + end - 11, kInProgress, 11) == 0)
        end = component_end(path, end + 1);
    if (path[end] != '/') {
        *snapshot = RVSpan();
        return false;
    }
    snapshot->length = int(end - machineEnd);
    return true;
}

Boolean _makeRVSalientPath(const char *path, char *out) {
    RVSpan snapshot, machine;
    const bool complete = _getRVSkipChars(path, &snapshot, &machine);
    if (machine.length == 0 && !complete) return false;
    const RVSettings s = settings();
    if (!salient_machine(path, machine, s, out)) return false;
    if (!complete) return true;
    size_t start, end;
    volume_folder(path, snapshot, &start, &end);
    if (start == end) return true;
    if (!append_volume(path, end, s, out)) return false;
    if (path[end] == '/' && path[end + 1]) {
        const char *rest = path + end + 1;
        if (!append(out, kPathSize, "/", 1) || !append(out, kPathSize, rest, strlen(rest)))
            return false;
    }
    return true;
}

TSAbsoluteTime _getRVSnapshotDate(const char *path, const RVSpan &snapshot) {
    if (snapshot.length <= 0) return 0;
    const size_t folderEnd = size_t(snapshot.offset + snapshot.length);
    std::string folder(path, folderEnd);
    if (const UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); fd) {
        size_t length = 0;
        char *value = copy_attribute(fd.get(), settings().dateAttribute.c_str(), &length);
        TSAbsoluteTime at;
        const bool ok = value && strlen(value) == length && parse_date(value, &at);
        free(value);
        if (ok) return at;
    }
    // The folder part of the span: the snapshot folder alone when it is not in progress.
    TSAbsoluteTime at = 0;
    if (snapshot.length == 18 && folder_date(path + snapshot.offset, &at)) return at;
    return 0;
}

char *_CopyExtendedAttributeForKey(int fd, const char *name) {
    return copy_attribute(fd, name, nullptr);
}

char *_get_and_cache_xattr(const char *path, int prefixLength, RVCache *cache,
                           const char *attributeName) {
    if (prefixLength <= 0 || size_t(prefixLength) >= kPathSize) return nullptr;
    const std::string prefix(path, size_t(prefixLength));
    if (cache) {
        KIMutexLock hold(gRVCacheLock);
        if (cache->value[0] && prefix == cache->prefix) return strdup(cache->value);
    }
    const UniqueFd fd(open(prefix.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return nullptr;
    size_t length = 0;
    char *value = copy_attribute(fd.get(), attributeName, &length);
    if (value && strlen(value) != length) {  // NUL bytes inside: not a text value
        free(value);
        return nullptr;
    }
    if (cache && value && prefix.size() < sizeof cache->prefix && length < sizeof cache->value) {
        KIMutexLock hold(gRVCacheLock);
        memcpy(cache->prefix, prefix.c_str(), prefix.size() + 1);
        memcpy(cache->value, value, length + 1);
    }
    return value;
}

Boolean DefaultGetRetrovanePath(KIPersistentIDStoreRef store, oid_t oid, Boolean a, Boolean b,
                                TSStringRef path, char *out, TSAbsoluteTime *date,
                                TSArrayRef *snapshots) {
    if (date) *date = 0;
    if (snapshots) *snapshots = nullptr;
    out[0] = '\0';
    const RVSettings s = settings();
    if (b) {
        char snap[kPathSize];
        if (!fs_form(path, snap)) return false;
        RVSpan snapshot, machine;
        const bool complete = _getRVSkipChars(snap, &snapshot, &machine);
        if (!complete && machine.length == 0) return false;
        const TSAbsoluteTime when = _getRVSnapshotDate(snap, snapshot);
        if (date) *date = when;
        const size_t n = strlen(snap);
        if ((n == 0 || snap[n - 1] != '/') && !append(snap, kPathSize, "/", 1)) return false;
        if (!_makeRVSalientPath(snap, out)) return false;
        struct stat st;
        if (stat(snap, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        const size_t m = strlen(out);
        if ((m == 0 || out[m - 1] != '/') && !append(out, kPathSize, "/", 1)) return false;
        if (snapshots) *snapshots = snapshot_list(snap, when);
        return true;
    }
    char item[kPathSize];
    if (!store || store->closed.load() || !store->ops.oid_to_path ||
        !store->ops.oid_to_path(store, oid, item, nullptr))
        return false;
    if (!a) return _makeRVSalientPath(item, out) && directory_rule(item, out);
    char inside[kPathSize];
    if (!fs_form(path, inside)) return false;
    RVSpan snapshot, machine;
    const bool complete = _getRVSkipChars(item, &snapshot, &machine);
    if (machine.length == 0 && !complete) return false;
    if (!salient_machine(item, machine, s, out)) return false;
    size_t start = 0, end = 0;
    if (complete) volume_folder(item, snapshot, &start, &end);
    if (complete && start != end) {
        if (!append_volume(item, end, s, out)) return false;
        if (item[end] == '/' && item[end + 1] && !append(out, kPathSize, "/", 1)) return false;
        if (!append(out, kPathSize, inside, strlen(inside))) return false;
    }
    return directory_rule(item, out);
}

}  // namespace ki

namespace ki::testing {

void rv_reload_settings() {
    {
        KIMutexLock hold(gSettingsLock);
        gSettingsRead = false;
    }
    KIMutexLock hold(gRVCacheLock);
    for (RVCache *c : {&machine_cache, &volume_cache}) c->prefix[0] = c->value[0] = '\0';
}

}  // namespace ki::testing
