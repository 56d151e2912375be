// The C library's own assertion failure, kept in release builds for checks whose failure would
// corrupt a structure (the message and the abort are the standard ones).
#pragma once

extern "C" [[noreturn]] void __assert_fail(const char *assertion, const char *file,
                                           unsigned int line, const char *function) noexcept;

#define KI_STD_CHECK(condition) \
    ((condition) ? (void)0 : __assert_fail(#condition, __FILE__, __LINE__, __func__))
