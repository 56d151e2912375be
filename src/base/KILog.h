// Leveled logging per category, the crash-string buffer, per-thread error texts and the library's
// failed-assertion routine. All of it works before any index is open and needs no set-up call.
#pragma once

#include <kestrum/KITypes.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

// Category numbers used by log sites.
enum : uint32_t {
    LOG_GENERAL = kKILogGeneral,
    LOG_QUERY = kKILogQuery,
    LOG_LIVEQUERY = kKILogLiveQuery,
    LOG_SCHEDULER = kKILogScheduler,
    LOG_STORE = kKILogStore,
    LOG_FETCH = kKILogFetch,
    LOG_PATH = kKILogPath,
    LOG_SDB = kKILogSDB,
    LOG_CI = kKILogCI,
    LOG_STATE = kKILogState,
    LOG_INDEXING = kKILogIndexing,
};

// One level per category; 3 in every entry at load. Read without a lock by every log site.
extern std::atomic<int32_t> gKILogLevels[kKILogCategoryCount];

namespace ki {
const char *log_category_word(uint32_t category);
inline bool log_enabled(uint32_t category, int32_t level) {
    return category < kKILogCategoryCount &&
           gKILogLevels[category].load(std::memory_order_relaxed) >= level;
}

// Where written messages go besides the crash string. The default comes from the environment
// variable KESTRUM_LOG ("syslog", the default, "stderr" or "none"); a sink set here (tests)
// receives every line instead.
using LogSink = void (*)(int priority, const char *line, void *context);
void log_set_sink(LogSink sink, void *context);

// Formats a message into out (printf conversions; %@ for framework objects). The object
// framework installs its own when it loads; before that %@ prints the object's address.
using LogFormatter = void (*)(std::string &out, const char *fmt, va_list args);
void log_set_formatter(LogFormatter formatter);

// The calling thread's working directory, which prefixes every line. The platform layer installs
// its per-thread directory; the default is the process's.
using LogDirectorySource = bool (*)(char *buf, size_t size);
void log_set_directory_source(LogDirectorySource source);

// Sets the level of a category (< kKILogCategoryCount) that every later log site reads.
void log_set_level(uint32_t category, uint32_t level);
// Hands the library the host's crash-string buffer of size bytes; NULL takes it back.
void crash_string_init(char *buffer, uint32_t size);
// The calling thread's error text, "" when none was set.
const char *thread_error_text();

// The calling thread's 4096-byte activity text, made on first use when create is set.
char *thread_activity_text(bool create);
constexpr size_t kActivityTextSize = 4096;
}  // namespace ki

extern "C" {
// Writes one message. fmt is printf-style with %@ for framework objects; every library format
// begins with the "(%s) Index%s in %s:" prefix filled by the kiLog macros.
void _kiLogWrite(const char *fmt, ...);

// Heads the crash-string buffer with the calling thread's identity and text, older messages
// following newest first.
void KISetCrashStr(const char *text);
void KISetLastErrorStr(const char *text);

// The calling thread's error text (a heap copy); NULL clears it.
void _ki_set_error_str(const char *text);

// Failed internal check: logs the assertion text, stores it as the crash string, then faults at
// the reserved address 0xBAD (a guarded region opened for assertions turns that into an error
// return) and aborts should execution continue.
[[noreturn]] void __message_assert(const char *path, const char *condition, unsigned line,
                                   const char *fmt, ...);
// Formats the assertion line into a heap string (caller frees) without failing; the routine above
// and its file-object variant share it.
char *ki_assertion_text(const char *path, unsigned line, const char *condition,
                        const char *directory, const char *fmt, ...);
[[noreturn]] void ki_assert_fault(void);
}

#define KI_LOG_AT(level, word, category, fmt, ...)                                               \
    do {                                                                                         \
        if (ki::log_enabled((category), (level))) {                                              \
            int ki_saved_errno_ = errno;                                                         \
            _kiLogWrite("(%s) Index%s in %s: " fmt, word, ki::log_category_word(category),       \
                        __PRETTY_FUNCTION__ __VA_OPT__(, ) __VA_ARGS__);                         \
            errno = ki_saved_errno_;                                                             \
        }                                                                                        \
    } while (0)

#define kiLogError(category, fmt, ...) \
    KI_LOG_AT(kKILogError, "Error", category, fmt __VA_OPT__(, ) __VA_ARGS__)
#define kiLogWarning(category, fmt, ...) \
    KI_LOG_AT(kKILogWarning, "Warning", category, fmt __VA_OPT__(, ) __VA_ARGS__)
#define kiLogInfo(category, fmt, ...) \
    KI_LOG_AT(kKILogInfo, "Info", category, fmt __VA_OPT__(, ) __VA_ARGS__)
#define kiLogDebug(category, fmt, ...) \
    KI_LOG_AT(kKILogDebug, "Debug", category, fmt __VA_OPT__(, ) __VA_ARGS__)
// "Normal" messages are written without the level test (recovery progress, timings).
#define kiLogNormal(category, fmt, ...)                                                          \
    do {                                                                                         \
        int ki_saved_errno_ = errno;                                                             \
        _kiLogWrite("(%s) Index%s in %s: " fmt, "Normal", ki::log_category_word(category),       \
                    __PRETTY_FUNCTION__ __VA_OPT__(, ) __VA_ARGS__);                             \
        errno = ki_saved_errno_;                                                                 \
    } while (0)

// Checked assertions. KI_CHECK is the library's one checked assertion: module fills the source
// slot of the assertion line (a module word that logs and crash reports are matched against, such
// as "KIScheduler", else __FILE__), text is the check as those reports quote it, and a printf-style
// message may follow; a failure goes to __message_assert. KI_ASSERT is KI_CHECK for this source
// file with the condition's own text. KI_CHECK_OR makes another report instead, for checks whose
// report does more than __message_assert (KI_FD_CHECK names a file object).
#define KI_CHECK_OR(condition, report)                 \
    do {                                               \
        if (__builtin_expect(!(condition), 0)) report; \
    } while (0)
#define KI_CHECK(module, condition, text, ...) \
    KI_CHECK_OR(condition, __message_assert((module), (text), __LINE__, "" __VA_ARGS__))
#define KI_ASSERT(condition, ...) KI_CHECK(__FILE__, condition, #condition, __VA_ARGS__)
