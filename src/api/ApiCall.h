// The one catch of the C boundary: an exported function runs its module's internal call through
// ki::api::call, which turns any C++ exception into the function's documented failure result.
// Argument checks come first, in the exported function itself, as its header documents them.
#pragma once

#include <type_traits>

namespace ki::api {

// Records the exception being handled (call only from a catch handler): logs it, sets the
// thread's error text to "<function>: <what>" and errno, and returns that errno value: ENOMEM for
// an allocation failure, EIO for any other exception.
int note_exception(const char *function) noexcept;

// body() or, when it throws, failure. Pass __func__ as function.
template <class F, class R = std::invoke_result_t<F &>>
R call(const char *function, std::type_identity_t<R> failure, F &&body) noexcept {
    try {
        return body();
    } catch (...) {
        note_exception(function);
        return failure;
    }
}

// For functions without a result: a failure leaves only the error text and errno.
template <class F>
void call(const char *function, F &&body) noexcept {
    try {
        body();
    } catch (...) {
        note_exception(function);
    }
}

// For functions whose failure result is the error number itself.
template <class F>
int call_errno(const char *function, F &&body) noexcept {
    try {
        return body();
    } catch (...) {
        return note_exception(function);
    }
}

}  // namespace ki::api
