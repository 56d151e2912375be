// Translation of exceptions at the C boundary into error texts and errno values. Nothing here may
// throw: it runs inside the catch handlers of noexcept functions, often short of memory.
#include "api/ApiCall.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <new>

#include "base/KILog.h"

namespace ki::api {

int note_exception(const char *function) noexcept {
    int err = EIO;
    const char *what = "unexpected exception";
    try {
        throw;
    } catch (const std::bad_alloc &) {
        err = ENOMEM;
        what = "out of memory";
    } catch (const std::exception &e) {
        what = e.what();
    } catch (...) {
    }
    char text[256];
    std::snprintf(text, sizeof text, "%s: %s", function, what);
    try {
        kiLogError(LOG_GENERAL, "%s", text);
    } catch (...) {
        // The log line could not be formatted; the error text below still says what failed.
    }
    try {
        _ki_set_error_str(text);
    } catch (...) {
        _ki_set_error_str(nullptr);  // a stale text would name another failure
    }
    errno = err;
    return err;
}

}  // namespace ki::api
