// The library's error numbers and what each means here. The values are fixed: callers and stored
// records know them, whatever the host's <errno.h> says.
#pragma once

#include <kestrum/KITypes.h>

#include <cerrno>

namespace ki {

enum : int {
    kErrNotFound = 2,   // no such object, field, name or entry
    kErrTooBig = 7,     // a value, field or object over its size limit, or more than a record holds
    kErrNoMemory = 12,  // an allocation failed, or a table that is full could not grow
    kErrReadOnly = 13,  // a change asked of a store opened read-only
    kErrExists = 17,    // the key or field is already there
    kErrInvalid = 22,   // a bad argument, a damaged record, or a failed call that set no errno
    kErrNoSpace = 28,   // no id could be given (the id space or the file is full)
    kErrMore = 35,      // more to come: a field or a scan batch was handed out
};
// Cancelled work returns kKICanceledError (89, <kestrum/KITypes.h>).

// On Linux these are the host's numbers too, so a result may come from errno or a <cerrno> name.
// kErrMore and kKICanceledError are not: never compare them with EAGAIN or ECANCELED.
static_assert(kErrNotFound == ENOENT && kErrTooBig == E2BIG && kErrNoMemory == ENOMEM &&
              kErrReadOnly == EACCES && kErrExists == EEXIST && kErrInvalid == EINVAL &&
              kErrNoSpace == ENOSPC);

// The error of a call that failed: errno when it set one, else fallback (a failure that left errno
// 0 must not read as success).
[[nodiscard]] inline int errno_or(int fallback) { return errno ? errno : fallback; }

}  // namespace ki
