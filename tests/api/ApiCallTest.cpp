// The C boundary's catch: every exception becomes the documented failure result, the thread's
// error text and errno; a call that succeeds leaves both alone.
#include "api/ApiCall.h"

#include <gtest/gtest.h>
#include <kestrum/KIResultQueue.h>
#include <kestrum/KISort.h>
#include <kestrum/KestrumIndex.h>
#include <kestrum/RLEOIDArray.h>

#include <cerrno>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "base/KILog.h"

namespace {

// err is checked against both errno and the value call_errno returns; text is what the thread's
// error string must read after the throw.
struct Thrown {
    const char *name;
    std::function<void()> raise;
    int err;
    const char *text;
};
const Thrown kThrown[] = {
    {"bad_alloc", [] { throw std::bad_alloc(); }, ENOMEM, "F: out of memory"},
    {"length_error", [] { throw std::length_error("too long"); }, EIO, "F: too long"},
    {"not a std::exception", [] { throw 42; }, EIO, "F: unexpected exception"},
};

TEST(ApiCall, ExceptionsBecomeTheFailureResultWithErrorTextAndErrno) {
    for (const Thrown &t : kThrown) {
        _ki_set_error_str(nullptr);
        errno = 0;
        // raise returns nothing, so the comma expression gives the lambda an int result to match
        // the fallback -7; the 1 is never reached.
        EXPECT_EQ(ki::api::call("F", -7, [&] { return t.raise(), 1; }), -7) << t.name;
        EXPECT_EQ(errno, t.err) << t.name;
        EXPECT_STREQ(_KIGetErrorString(), t.text) << t.name;

        // Cleared again, or the value left by the first call would satisfy the check after this
        // one.
        errno = 0;
        EXPECT_EQ(ki::api::call_errno("F", [&] { return t.raise(), 0; }), t.err) << t.name;
        EXPECT_EQ(errno, t.err) << t.name;

        // The void form has no failure result to compare, so the flag shows instead that the throw
        // cut the body short.
        bool after = false;
        ki::api::call("F", [&] {
            t.raise();
            after = true;
        });
        EXPECT_FALSE(after) << t.name;
        EXPECT_STREQ(_KIGetErrorString(), t.text) << t.name;
    }
}

TEST(ApiCall, SuccessLeavesErrorTextAndErrnoAlone) {
    _ki_set_error_str("earlier");
    errno = EAGAIN;
    EXPECT_EQ(ki::api::call("F", -1, [] { return 5; }), 5);
    // EBADF is an ordinary return value here: it must come back without being stored in errno,
    // which still has to read EAGAIN below.
    EXPECT_EQ(ki::api::call_errno("F", [] { return EBADF; }), EBADF);
    int ran = 0;
    ki::api::call("F", [&] { ++ran; });
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_STREQ(_KIGetErrorString(), "earlier");
    _ki_set_error_str(nullptr);
}

// C++ hosts may rely on it: no exported function lets an exception out.
static_assert(noexcept(KISetLogging(0, 0)));
// The operand of noexcept is not evaluated, so the null arguments are never passed.
static_assert(noexcept(_KIGetErrorString()));
static_assert(noexcept(KIGetExceptionPort(nullptr, nullptr)));

}  // namespace
