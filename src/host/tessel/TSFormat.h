// The framework's printf formatter for C++ callers inside the library (logging): printf
// conversions plus %@ (object description), %S (UTF-16 string) and %C (UTF-16 unit), to UTF-8.
#pragma once

#include <cstdarg>
#include <string>

namespace ts {
void format_append_utf8(std::string &out, const char *fmt, va_list args);
}
