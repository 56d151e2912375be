// Logging, crash strings, per-thread error texts and assertions.
// The crash-string buffer belongs to the caller; only its mutex is ours.
#include "base/KILog.h"

#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>


// Writes log lines, keeps recent messages in a crash buffer lent by the host, and ends failed
// checks with a deliberate fault. A message passes through the installed formatter into the crash
// string, then gets the directory in front and leaves through emit. __message_assert sends its
// text to the same two places before it faults. Levels, formatter and directory source are
// atomics, the sink and the crash buffer have a mutex each, and error and activity texts belong to
// one thread.
std::atomic<int32_t> gKILogLevels[kKILogCategoryCount] = {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};

namespace ki {

namespace {

// Indexed by category number, so the order must follow the kKILog numbers. The last word is empty:
// its lines read "Index in" where Store gives "IndexStore in".
constexpr const char *kCategoryWords[kKILogCategoryCount] = {
    "General", "Query", "LiveQuery", "Scheduler", "Store", "Fetch",
    "Path",    "SDB",   "CI",        "State",     "",
};

// Priority 1: the most urgent level below emergency.
constexpr int kLogPriority = LOG_ALERT;

std::mutex gSinkLock;
LogSink gSink = nullptr;  // guarded by gSinkLock
// Changes together with gSink under the same lock, so a sink never receives another sink's
// context.
void *gSinkContext = nullptr;

enum class Destination { Syslog, Stderr, None };

// The environment is read once, when the first line without a sink is written; later changes to
// the variable have no effect. An unknown value means syslog.
Destination configured_destination() {
    static const Destination dest = [] {
        const char *v = std::getenv("KESTRUM_LOG");
        if (v && std::strcmp(v, "stderr") == 0) return Destination::Stderr;
        if (v && std::strcmp(v, "none") == 0) return Destination::None;
        return Destination::Syslog;
    }();
    return dest;
}

void emit(const char *line) {
    {
        // Held during the sink's call, so log_set_sink returns only after a running call has ended
        // and the old context is free to go. A sink must therefore not log or replace itself, as
        // the mutex is not recursive.
        std::lock_guard<std::mutex> hold(gSinkLock);
        if (gSink) {
            gSink(kLogPriority, line, gSinkContext);
            return;
        }
    }
    switch (configured_destination()) {
    case Destination::Syslog:
        // The line is passed as an argument because it may contain percent signs.
        syslog(kLogPriority, "%s", line);
        break;
    case Destination::Stderr:
        std::fprintf(stderr, "%s\n", line);
        break;
    case Destination::None:
        break;
    }
}

// Until the object framework installs its formatter, %@ prints the object's address: the
// argument list is consumed exactly as the framework would.
void plain_format(std::string &out, const char *fmt, va_list args) {
    std::string rewritten(fmt);
    for (size_t i = 0; i + 1 < rewritten.size(); ++i) {
        if (rewritten[i] != '%') continue;
        if (rewritten[i + 1] == '%') {
            ++i;
            // Steps over the second percent sign, so "%%@" keeps its literal "@".
            continue;
        }
        size_t j = i + 1;
        while (j < rewritten.size() && std::strchr("-+ #0123456789.*", rewritten[j])) ++j;
        // Flags, width and precision stay in place: "%-8@" becomes "%-8p".
        if (j < rewritten.size() && rewritten[j] == '@') rewritten[j] = 'p';
        i = j;
    }
    // The arguments are walked twice, once to measure and once to write, and a va_list cannot be
    // reused after the first walk.
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, rewritten.c_str(), copy);
    va_end(copy);
    if (n <= 0) return;
    const size_t at = out.size();
    // The extra byte takes the terminator that vsnprintf writes; the last resize cuts it off
    // again.
    out.resize(at + static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data() + at, static_cast<size_t>(n) + 1, rewritten.c_str(), args);
    out.resize(at + static_cast<size_t>(n));
}

bool process_directory(char *buf, size_t size) {
    if (size == 0) return false;
    buf[0] = '\0';
    return getcwd(buf, size) != nullptr;
}

// Never null, since the setters put the default back for null; the callers can call what they load
// without a test.
std::atomic<LogFormatter> gFormatter{plain_format};
std::atomic<LogDirectorySource> gDirectorySource{process_directory};

std::string vformat(const char *fmt, va_list args) {
    std::string out;
    gFormatter.load(std::memory_order_acquire)(out, fmt, args);
    return out;
}

bool directory_path(char *buf, size_t size) {
    return gDirectorySource.load(std::memory_order_acquire)(buf, size);
}

std::mutex gCrashLock;
char *gCrashBuffer = nullptr;  // guarded by gCrashLock
uint32_t gCrashSize = 0;       // guarded by gCrashLock

// Freed when the thread ends. A pointer from thread_error_text holds only until that thread sets
// or clears its text again.
thread_local std::unique_ptr<char[]> tErrorText;
thread_local std::unique_ptr<char[]> tActivityText;

}  // namespace

const char *log_category_word(uint32_t category) {
    return category < kKILogCategoryCount ? kCategoryWords[category] : "";
}

void log_set_formatter(LogFormatter formatter) {
    gFormatter.store(formatter ? formatter : plain_format, std::memory_order_release);
}

void log_set_directory_source(LogDirectorySource source) {
    gDirectorySource.store(source ? source : process_directory, std::memory_order_release);
}

void log_set_sink(LogSink sink, void *context) {
    std::lock_guard<std::mutex> hold(gSinkLock);
    gSink = sink;
    gSinkContext = context;
}

void log_set_level(uint32_t category, uint32_t level) {
    gKILogLevels[category].store(static_cast<int32_t>(level), std::memory_order_relaxed);
}

// Takes the lock, so once this returns no writer still uses the former buffer. The new buffer must
// be initialised, with a zero first byte if empty, because KISetCrashStr reads its contents as
// history.
void crash_string_init(char *buffer, uint32_t size) {
    std::lock_guard<std::mutex> hold(gCrashLock);
    gCrashBuffer = buffer;
    gCrashSize = buffer ? size : 0;
}

const char *thread_error_text() { return tErrorText ? tErrorText.get() : ""; }

// Without create the result is null for a thread that has made no text yet.
char *thread_activity_text(bool create) {
    if (!tActivityText && create) {
        tActivityText = std::make_unique<char[]>(kActivityTextSize);
        tActivityText[0] = '\0';
    }
    return tActivityText.get();
}

}  // namespace ki

extern "C" {

// Does not test the level; the macros do that. errno is put back because formatting, the directory
// lookup and the output may change it.
void _kiLogWrite(const char *fmt, ...) {
    int savedErrno = errno;
    va_list args;
    va_start(args, fmt);
    std::string message = ki::vformat(fmt, args);
    va_end(args);
    // Happens before emit, so the crash string gets the message even when the destination is none.
    KISetLastErrorStr(message.c_str());
    char dir[1024];
    if (!ki::directory_path(dir, sizeof dir)) dir[0] = '\0';
    std::string line;
    line.reserve(std::strlen(dir) + message.size() + 2);
    line.append("(").append(dir).append(")").append(message);
    ki::emit(line.c_str());
    errno = savedErrno;
}

void KISetCrashStr(const char *text) {
    if (!text) return;
    std::lock_guard<std::mutex> hold(ki::gCrashLock);
    char *buf = ki::gCrashBuffer;
    const size_t size = ki::gCrashSize;
    if (!buf || size == 0) return;

    // The history: a line break, then at most 1022 characters of the former contents.
    char history[1024];
    // The old contents are copied out first because the new heading overwrites the start of the
    // buffer.
    history[0] = '\0';
    if (buf[0] != '\0') {
        history[0] = '\n';
        size_t keep = strnlen(buf, size);
        if (keep > sizeof history - 2) keep = sizeof history - 2;
        std::memcpy(history + 1, buf, keep);
        history[1 + keep] = '\0';
    }

    int prefix = std::snprintf(buf, size, "[%p]", reinterpret_cast<void *>(pthread_self()));
    // snprintf returns the length it wanted, which may exceed the buffer; the clamp keeps room at
    // 1 or more.
    size_t used = prefix < 0 ? 0 : std::min<size_t>(static_cast<size_t>(prefix), size - 1);
    size_t room = size - used;  // includes the terminator
    size_t textLen = std::strlen(text);
    // With a 256-byte buffer and a 16-character prefix, room is 240: a text of 239 characters
    // fits, one of 240 does not.
    if (textLen >= room) {
        // The message does not fit: keep the history as it was, clipped to the buffer.
        std::snprintf(buf, size, "%s", history);
        return;
    }
    std::memcpy(buf + used, text, textLen + 1);
    used += textLen;
    // Clips at the end of the buffer, so the oldest messages are lost first.
    if (history[0] != '\0') std::snprintf(buf + used, size - used, "%s", history);
}

// Writes the shared crash string, not the per-thread text that _ki_set_error_str keeps.
void KISetLastErrorStr(const char *text) { KISetCrashStr(text); }

void _ki_set_error_str(const char *text) {
    if (!text) {
        ki::tErrorText.reset();
        return;
    }
    size_t n = std::strlen(text);
    // The copy is complete before the old text is released, so text may point into the current
    // error text.
    auto copy = std::make_unique<char[]>(n + 1);
    std::memcpy(copy.get(), text, n + 1);
    ki::tErrorText = std::move(copy);
}

// The result comes from asprintf and must be released with free; it is null when that fails. A
// missing directory or activity text leaves its place empty.
char *ki_assertion_text(const char *path, unsigned line, const char *condition,
                        const char *directory, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string message = ki::vformat(fmt ? fmt : "", args);
    va_end(args);
    const char *activity = ki::thread_activity_text(false);
    char *out = nullptr;
    if (asprintf(&out, "%s:%u: failed assertion '%s' %s %s %s\n", path, line, condition,
                 directory ? directory : "", activity ? activity : "", message.c_str()) < 0)
        return nullptr;
    return out;
}

void ki_assert_fault(void) {
    // 0xBAD is never mapped; the fault guard recognises a fault there as an assertion.
    uintptr_t address = 0xBAD;
    // Hides the constant from the optimiser, so the store below is compiled as an ordinary write
    // to an unknown address.
    asm volatile("" : "+r"(address));
    uint32_t word = 0xdeadbeef;
    std::memcpy(reinterpret_cast<void *>(address), &word, sizeof word);
    abort();
}

void __message_assert(const char *path, const char *condition, unsigned line, const char *fmt,
                      ...) {
    {
        // Gone before the fault: a region that catches it jumps past any destructor.
        va_list args;
        va_start(args, fmt);
        std::string message = ki::vformat(fmt ? fmt : "", args);
        va_end(args);
        char dir[1024];
        if (!ki::directory_path(dir, sizeof dir)) dir[0] = '\0';
        // The finished message goes in through "%s" so that its percent signs are not formatted
        // again. If no text can be made, the fault still follows.
        if (char *text = ki_assertion_text(path, line, condition, dir, "%s", message.c_str())) {
            KISetCrashStr(text);
            ki::emit(text);
            std::free(text);
        }
    }
    ki_assert_fault();
}

}  // extern "C"
