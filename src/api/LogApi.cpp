// Exported logging and diagnostics: log levels, the host's crash-string buffer, the thread's
// error text. Out-of-range categories are ignored, as KISetLogging documents.
#include <kestrum/KestrumIndex.h>

#include "api/ApiCall.h"
#include "base/KILog.h"

extern "C" {

KI_EXPORT void KISetLogging(uint32_t category, uint32_t level) noexcept {
    if (category >= kKILogCategoryCount) return;
    ki::api::call(__func__, [&] { ki::log_set_level(category, level); });
}

KI_EXPORT void KICrashStringInit(char *buffer, uint32_t size) noexcept {
    ki::api::call(__func__, [&] { ki::crash_string_init(buffer, size); });
}

KI_EXPORT const char *_KIGetErrorString(void) noexcept {
    return ki::api::call(__func__, "", [] { return ki::thread_error_text(); });
}

}  // extern "C"
