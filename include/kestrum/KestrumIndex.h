// The exported entry points of the index library.
#ifndef KESTRUM_KESTRUMINDEX_H
#define KESTRUM_KESTRUMINDEX_H

#include <kestrum/KITypes.h>

KI_EXTERN_C_BEGIN

// Logging and diagnostics.
KI_EXPORT void KISetLogging(uint32_t category, uint32_t level);
KI_EXPORT void KICrashStringInit(char *buffer, uint32_t size);
KI_EXPORT const char *_KIGetErrorString(void);

KI_EXTERN_C_END

#endif
