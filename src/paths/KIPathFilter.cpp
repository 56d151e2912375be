// Path filters: a framework object around the caller's context and three callbacks. Nothing in
// it changes after creation, so any thread may evaluate it.
#include "paths/KIPathFilter.h"

#include <cerrno>

#include "base/KILog.h"

extern "C" KI_EXPORT const QVFilterVerdict QVFILTER_FORCE_FILTER_IN = {kQVFilterVerdictPass, 0, 0,
                                                                       0};

static_assert(sizeof(QVFilterVerdict) == 28);

struct __KIPathFilter {
    TSRuntimeBase base;
    const void *context;  // as the retain callback returned it
    KIPathFilterReleaseCallBack release;
    KIPathFilterEvaluateCallBack evaluate;
};

namespace ki {

namespace {

void filter_init(TSTypeRef obj) {
    auto *f = static_cast<__KIPathFilter *>(const_cast<void *>(obj));
    f->context = nullptr;
    f->release = nullptr;
    f->evaluate = nullptr;
}

void filter_finalize(TSTypeRef obj) {
    auto *f = static_cast<__KIPathFilter *>(const_cast<void *>(obj));
    if (f->release) f->release(f->context);
}

const TSRuntimeClass kPathFilterClass = {0,       "KIPathFilter", filter_init, filter_finalize,
                                         nullptr, nullptr,        nullptr};

TSTypeID path_filter_type_id() {
    static const TSTypeID id = TSRuntimeRegisterClass(&kPathFilterClass);
    return id;
}

}  // namespace

KIPathFilterRef path_filter_create(TSAllocatorRef allocator, const void *context,
                                   KIPathFilterRetainCallBack retain,
                                   KIPathFilterReleaseCallBack release,
                                   KIPathFilterEvaluateCallBack evaluate) {
    if (!evaluate) {
        _ki_set_error_str("KIPathFilterCreate: no evaluate callback");
        errno = EINVAL;
        return nullptr;
    }
    const TSTypeID type = path_filter_type_id();
    auto *f = type == kTSRuntimeNotATypeID
                  ? nullptr
                  : static_cast<__KIPathFilter *>(const_cast<void *>(TSRuntimeCreateInstance(
                        allocator, type, sizeof(__KIPathFilter) - sizeof(TSRuntimeBase))));
    if (!f) {
        // Nothing was retained yet: the caller's context is as it was.
        _ki_set_error_str("KIPathFilterCreate: out of memory");
        errno = ENOMEM;
        return nullptr;
    }
    f->context = retain ? retain(context) : context;
    f->release = release;
    f->evaluate = evaluate;
    return f;
}

QVFilterVerdict path_filter_evaluate(KIPathFilterRef filter, const char *path) {
    if (!filter || !path) return QVFilterVerdict{};
    return filter->evaluate(filter->context, path);
}

bool path_filter_filter(KIPathFilterRef filter, const char *path) {
    return (path_filter_evaluate(filter, path).flags & kQVFilterVerdictMask) ==
           kQVFilterVerdictPass;
}

}  // namespace ki
