// Preferences and server options: values set in this process, then the environment, then the
// settings file (read once, on first use, until reset). Every lookup takes gPrefsLock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "host/tessel/TSInternal.h"

namespace ts {
namespace {

// A larger file is not cut short but left unread: the size test fails, the buffer stays empty and
// the parse then yields no settings.
constexpr size_t kMaxSettingsBytes = 4 << 20;

// Held across the whole of a lookup, the first reading of the settings file included, so
// concurrent first lookups wait and the file is parsed once.
std::mutex gPrefsLock;
TSMutableDictionaryRef gOverrides = nullptr;  // guarded by gPrefsLock: domain -> key -> value
TSDictionaryRef gFile = nullptr;              // guarded by gPrefsLock: the settings file
// Kept apart from gFile because a NULL gFile also stands for a file that is absent or malformed;
// without the flag such a file would be opened again on each lookup that gets this far.
bool gFileRead = false;                       // guarded by gPrefsLock

// The caller holds gPrefsLock and takes over the returned reference. NULL covers both a file that
// can't be opened and one whose content isn't a dictionary.
TSDictionaryRef read_settings_file() {
    const char *path = getenv("KESTRUM_SETTINGS");
    if (!path || !*path) path = "/etc/kestrum/settings.plist";
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    std::string bytes;
    struct stat st;
    // The size is checked before the buffer is sized from it, and on the open descriptor, so the
    // check and the reads concern the same file.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<size_t>(st.st_size) <= kMaxSettingsBytes) {
        bytes.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        // read may deliver less than was asked for, so it is repeated until the buffer is full,
        // the file ends or an error occurs.
        while (got < bytes.size()) {
            ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        // If the file shrank after fstat, this drops the unfilled zero bytes, which the parser
        // would refuse as text after the property list.
        bytes.resize(got);
    }
    close(fd);
    std::string error;
    TSTypeRef v = plist_from_xml(bytes.data(), bytes.size(), kTSPropertyListImmutable, error);
    if (v && TSGetTypeID(v) != kTypeDictionary) {
        TSRelease(v);
        v = nullptr;
    }
    // A malformed file counts as no settings at all: every key reads as absent.
    return static_cast<TSDictionaryRef>(v);
}

// Lets through letters, digits and underscores. A domain such as "org.example" therefore has no
// environment form, and its keys go straight on to the settings file.
bool env_safe(const std::string &s) {
    for (char c : s)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    return !s.empty();
}

// A value from the environment, as a string; NULL when unset or the names don't make a variable.
TSTypeRef env_value(TSStringRef key, TSStringRef domain) {
    std::string k = string_utf8(key), d = string_utf8(domain);
    if (!env_safe(k) || !env_safe(d)) return nullptr;
    // The domain comes before the key, in reverse of the parameters, and case is kept: key "Port"
    // in domain "net" reads the variable ending in net_Port.
    const char *v = getenv(("KESTRUM_" + d + "_" + k).c_str());
    return v ? string_from_utf8_lenient(v) : nullptr;
}

// Short of memory (for the variable's name, the settings file) the key reads as absent.
TSTypeRef lookup(TSStringRef key, TSStringRef domain) {
    // The result carries a reference that the caller must release.
    return no_throw(
        [&]() -> TSTypeRef {
            if (TSGetTypeID(key) != kTypeString || TSGetTypeID(domain) != kTypeString)
                return nullptr;
            std::lock_guard<std::mutex> hold(gPrefsLock);
            if (gOverrides) {
                auto d = static_cast<TSDictionaryRef>(TSDictionaryGetValue(gOverrides, domain));
                // Retained while the lock is still held: afterwards another thread may replace the
                // value or reset the tables and drop the last reference.
                if (const void *v = d ? TSDictionaryGetValue(d, key) : nullptr) return TSRetain(v);
            }
            // Returning here means the settings file isn't even opened for a key that the
            // environment answers.
            if (TSTypeRef v = env_value(key, domain)) return v;
            if (!gFileRead) {
                gFile = read_settings_file();
                // Set after the call, so an exception from the reader leaves it false and the next
                // lookup tries again, while a plain NULL result is remembered until
                // TSPreferencesReset.
                gFileRead = true;
            }
            auto d =
                static_cast<TSDictionaryRef>(gFile ? TSDictionaryGetValue(gFile, domain) : nullptr);
            // The file's author may have put something other than a dictionary under the domain;
            // that counts as no value.
            if (TSGetTypeID(d) != kTypeDictionary) return nullptr;
            const void *v = TSDictionaryGetValue(d, key);
            return v ? TSRetain(v) : nullptr;
        },
        static_cast<TSTypeRef>(nullptr));
}

// v must be a string. Blanks and tabs are trimmed at both ends, so " Yes\t" gives "yes" and a text
// of nothing but blanks gives "".
std::string lower_text(TSTypeRef v) {
    std::string s = string_utf8(static_cast<TSStringRef>(v));
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

}  // namespace
}  // namespace ts

using namespace ts;

extern "C" TSTypeRef TSPreferencesCopyAppValue(TSStringRef key, TSStringRef applicationID) {
    return lookup(key, applicationID);
}

extern "C" Boolean TSPreferencesGetAppBooleanValue(TSStringRef key, TSStringRef applicationID,
                                                   Boolean *keyExistsAndHasValidFormat) {
    TSTypeRef v = lookup(key, applicationID);
    bool valid = false, value = false;
    switch (TSGetTypeID(v)) {
        case kTypeBoolean:
            valid = true, value = TSBooleanGetValue(static_cast<TSBooleanRef>(v));
            break;
        case kTypeNumber: {
            int64_t i = 0;
            // The comma expression fills i first and then compares it, so 7 reads as true and 0 as
            // false.
            valid = true,
            value =
                (TSNumberGetValue(static_cast<TSNumberRef>(v), kTSNumberSInt64Type, &i), i != 0);
            break;
        }
        case kTypeString:
            // Text outside the two word lists, such as "on" or "2", leaves valid and value false,
            // and so does running out of memory in lower_text.
            no_throw([&] {
                std::string s = lower_text(v);
                if (s == "true" || s == "yes" || s == "1") valid = true, value = true;
                if (s == "false" || s == "no" || s == "0") valid = true, value = false;
            });
            break;
        default:
            break;
    }
    TSRelease(v);
    if (keyExistsAndHasValidFormat) *keyExistsAndHasValidFormat = valid;
    return value;
}

extern "C" TSIndex TSPreferencesGetAppIntegerValue(TSStringRef key, TSStringRef applicationID,
                                                   Boolean *keyExistsAndHasValidFormat) {
    TSTypeRef v = lookup(key, applicationID);
    bool valid = false;
    int64_t value = 0;
    if (TSGetTypeID(v) == kTypeNumber) {
        valid = TSNumberGetValue(static_cast<TSNumberRef>(v), kTSNumberSInt64Type, &value);
    } else if (TSGetTypeID(v) == kTypeString) {
        no_throw([&] {
            std::string s = lower_text(v);
            char *endp = nullptr;
            // strtoll sets errno on overflow but doesn't clear it on success, so a stale value
            // would make a good number look bad.
            errno = 0;
            long long n = s.empty() ? 0 : strtoll(s.c_str(), &endp, 10);
            // The whole text has to be the number: "42" gives 42, "42px" stops at the p and is
            // refused, and 9223372036854775808 is refused through errno.
            if (!s.empty() && endp && *endp == '\0' && errno == 0) valid = true, value = n;
        });
    } else if (TSGetTypeID(v) == kTypeBoolean) {
        valid = true, value = TSBooleanGetValue(static_cast<TSBooleanRef>(v));
    }
    TSRelease(v);
    if (keyExistsAndHasValidFormat) *keyExistsAndHasValidFormat = valid;
    return valid ? static_cast<TSIndex>(value) : 0;
}

// A NULL value takes the override away, so that the environment and then the settings file show
// through again for this key.
extern "C" void TSPreferencesSetAppValue(TSStringRef key, TSTypeRef value,
                                         TSStringRef applicationID) {
    if (TSGetTypeID(key) != kTypeString || TSGetTypeID(applicationID) != kTypeString) return;
    std::lock_guard<std::mutex> hold(gPrefsLock);
    if (!gOverrides)
        gOverrides = TSDictionaryCreateMutable(nullptr, 0, &kTSCopyStringDictionaryKeyCallBacks,
                                               &kTSTypeDictionaryValueCallBacks);
    // The cast is sound because the values of gOverrides are the mutable dictionaries that this
    // function creates.
    auto d = static_cast<TSMutableDictionaryRef>(
        const_cast<void *>(TSDictionaryGetValue(gOverrides, applicationID)));
    if (!d) {
        d = TSDictionaryCreateMutable(nullptr, 0, &kTSCopyStringDictionaryKeyCallBacks,
                                      &kTSTypeDictionaryValueCallBacks);
        TSDictionarySetValue(gOverrides, applicationID, d);
        TSRelease(d);
    }
    if (value)
        TSDictionarySetValue(d, key, value);
    else
        TSDictionaryRemoveValue(d, key);
}

// Values handed out earlier stay valid, since lookup gave their callers references of their own.
// The next lookup that reaches the file also picks its path afresh from the environment.
extern "C" void TSPreferencesReset(void) {
    std::lock_guard<std::mutex> hold(gPrefsLock);
    TSRelease(gOverrides);
    gOverrides = nullptr;
    TSRelease(gFile);
    gFile = nullptr;
    gFileRead = false;
}
