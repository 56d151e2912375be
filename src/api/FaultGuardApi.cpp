// Exported fault-guard query: the exception port of hosts that receive faults themselves.
#include <kestrum/KestrumIndex.h>

#include "api/ApiCall.h"
#include "host/faults/ContentIndexExceptionHandler.h"

extern "C" KI_EXPORT Boolean KIGetExceptionPort(uint32_t *port, handler_t *handler) noexcept {
    return ki::api::call(__func__, false, [&] { return ki::exception_port(port, handler); });
}
