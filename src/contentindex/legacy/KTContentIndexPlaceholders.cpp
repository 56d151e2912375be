// Placeholders of the legacy family: each refuses and says so once per process, so a store of the
// legacy format fails its open instead of being read wrongly.
#include <atomic>

#include "base/KILog.h"
#include "contentindex/legacy/KTContentIndex.h"

namespace {

void refuse_once(std::atomic<bool> &logged, const char *name) {
    if (!logged.exchange(true, std::memory_order_relaxed))
        kiLogError(LOG_CI, "%s: legacy content indexes are not supported", name);
}

template <class... T>
void ignore(const T &...) {}

}  // namespace

#define KTCI(result, name, params, args, refusal) \
    result name params {                          \
        static std::atomic<bool> logged{false};   \
        ignore args;                              \
        refuse_once(logged, #name);               \
        return refusal;                           \
    }
#define KTCI_VOID(name, params, args)           \
    void name params {                          \
        static std::atomic<bool> logged{false}; \
        ignore args;                            \
        refuse_once(logged, #name);             \
    }
#include "contentindex/legacy/KTContentIndexRoutines.def"
#undef KTCI
#undef KTCI_VOID
