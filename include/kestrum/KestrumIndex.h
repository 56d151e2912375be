// The exported entry points of the index library.
#ifndef KESTRUM_KESTRUMINDEX_H
#define KESTRUM_KESTRUMINDEX_H

#include <kestrum/KITypes.h>

KI_EXTERN_C_BEGIN

// Logging and diagnostics.
KI_EXPORT void KISetLogging(uint32_t category, uint32_t level) KI_NOEXCEPT;
KI_EXPORT void KICrashStringInit(char *buffer, uint32_t size) KI_NOEXCEPT;
KI_EXPORT const char *_KIGetErrorString(void) KI_NOEXCEPT;

// File operations supplied by the host. open opens a file of the index directory: (path, open
// flags, mode) returns a descriptor or -1. The other two travel with it wherever it is handed on.
typedef struct KIFileOps {
    int (*open)(const char *path, int flags, int mode);
    void (*op2)(void);
    void (*op3)(void);
} KIFileOps;

// Fault guard. Serves one exception message for a host that receives on the port itself.
typedef Boolean (*handler_t)(void *request, void *reply);
// Stores the exception port and its message handler; true when the port was created now. Faults
// are caught by signal handlers on this platform: the port is 0 and the handler NULL.
KI_EXPORT Boolean KIGetExceptionPort(uint32_t *port, handler_t *handler) KI_NOEXCEPT;

KI_EXTERN_C_END

#endif
