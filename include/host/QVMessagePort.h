// Send rights to the metadata server's message services, as KIVolumeParams names them. A right
// names a Unix-domain stream socket that lies in a directory of mode 0700 owned by the server's
// user; every request checks that directory and the connected peer's user. Plain C.
#ifndef HOST_QVMESSAGEPORT_H
#define HOST_QVMESSAGEPORT_H

#include <kestrum/KITypes.h>
#include <stdint.h>

KI_EXTERN_C_BEGIN

// A new send right for the socket at socketPath, whose server runs as serverUid; every request
// on it waits at most replyTimeoutMs for its reply (0: 30 seconds). The right's name (never 0),
// or 0 with errno (EINVAL: path not absolute or too long for a socket address; ENOMEM).
KI_EXPORT uint32_t QVMessagePortCreate(const char *socketPath, uint32_t serverUid,
                                       uint32_t replyTimeoutMs) KI_NOEXCEPT;
// Gives up the right; 0, or EINVAL when name holds none. Calls in flight finish on it.
KI_EXPORT int QVMessagePortDeallocate(uint32_t name) KI_NOEXCEPT;

KI_EXTERN_C_END

#endif
