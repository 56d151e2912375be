// Where the library's log lines go in tests: a scoped sink that puts back the one before it, a
// capture that keeps the lines for checks, a quiet scope, and an echo to stderr for death tests.
// Install sinks only through these, so that nested scopes restore each other.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kitest {

using LogSinkFn = void (*)(int priority, const char *line, void *context);

// Sends every log line to sink while in scope; the sink in force before comes back at the end.
// Scopes nest: end them in the reverse order of their start.
class ScopedLogSink {
public:
    ScopedLogSink(LogSinkFn sink, void *context);
    ~ScopedLogSink();
    ScopedLogSink(const ScopedLogSink &) = delete;
    ScopedLogSink &operator=(const ScopedLogSink &) = delete;

private:
    LogSinkFn savedSink_;
    void *savedContext_;
};

// Drops every line while in scope: tests that provoke logged failures on purpose.
class QuietLog {
public:
    QuietLog();

private:
    ScopedLogSink sink_;
};

// Keeps every line while in scope, from any thread. The second form also raises one category
// to level for the scope (kiLogInfo sites are off by default).
class LogCapture {
public:
    LogCapture();
    LogCapture(uint32_t category, int32_t level);
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<std::string> lines() const;
    // How many lines contain needle.
    size_t count(std::string_view needle) const;
    bool contains(std::string_view needle) const { return count(needle) > 0; }
    // The newest line, or "" before the first.
    std::string last() const;
    void clear();
    // Every line, one per row, for failure messages.
    std::string text() const;

private:
    static void keep(int priority, const char *line, void *context);

    mutable std::mutex lock_;
    std::vector<std::string> lines_;  // guarded by lock_
    uint32_t category_ = UINT32_MAX;  // the raised category, if any
    int32_t savedLevel_ = 0;
    ScopedLogSink sink_;  // last: installed once the rest is ready, removed first
};

// Writes each line to stderr with one write(2) and no lock: fit for a child that is about to die
// on a failed check. Stays until another sink is installed.
void log_to_stderr();

// For programs whose death tests look for failed-check texts on stderr:
//   const auto *const kLog = ::testing::AddGlobalTestEnvironment(new kitest::StderrLogEnvironment);
class StderrLogEnvironment : public ::testing::Environment {
public:
    void SetUp() override { log_to_stderr(); }
};

}  // namespace kitest
