// Test log sinks. The library keeps one sink and cannot say which, so the sink installed through
// these helpers is remembered here for the scope that ends to put back.
#include "TestLog.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

#include "base/KILog.h"

namespace kitest {
namespace {

// The sink installed through these helpers; nullptr is the library's default destination.
LogSinkFn gSink = nullptr;
void *gContext = nullptr;

void install(LogSinkFn sink, void *context) {
    gSink = sink;
    gContext = context;
    ki::log_set_sink(sink, context);
}

void drop_line(int, const char *, void *) {}

void stderr_line(int, const char *line, void *) {
    iovec parts[2] = {{const_cast<char *>(line), std::strlen(line)}, {const_cast<char *>("\n"), 1}};
    (void)!writev(STDERR_FILENO, parts, 2);
}

}  // namespace

ScopedLogSink::ScopedLogSink(LogSinkFn sink, void *context)
    : savedSink_(gSink), savedContext_(gContext) {
    install(sink, context);
}

ScopedLogSink::~ScopedLogSink() { install(savedSink_, savedContext_); }

QuietLog::QuietLog() : sink_(drop_line, nullptr) {}

LogCapture::LogCapture() : sink_(keep, this) {}

LogCapture::LogCapture(uint32_t category, int32_t level)
    : category_(category), savedLevel_(gKILogLevels[category].load()), sink_(keep, this) {
    gKILogLevels[category] = level;
}

LogCapture::~LogCapture() {
    if (category_ != UINT32_MAX) gKILogLevels[category_] = savedLevel_;
}

void LogCapture::keep(int, const char *line, void *context) {
    auto *self = static_cast<LogCapture *>(context);
    std::lock_guard<std::mutex> hold(self->lock_);
    self->lines_.emplace_back(line);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_;
}

size_t LogCapture::count(std::string_view needle) const {
    std::lock_guard<std::mutex> hold(lock_);
    size_t n = 0;
    for (const std::string &l : lines_) n += l.find(needle) != std::string::npos;
    return n;
}

std::string LogCapture::last() const {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_.empty() ? std::string() : lines_.back();
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> hold(lock_);
    lines_.clear();
}

std::string LogCapture::text() const {
    std::lock_guard<std::mutex> hold(lock_);
    std::string out;
    for (const std::string &l : lines_) out += l + "\n";
    return out;
}

void log_to_stderr() { install(stderr_line, nullptr); }

}  // namespace kitest
