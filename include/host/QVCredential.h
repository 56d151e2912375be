// The credential record of a user identity, as the exported entry points pass it (user contexts,
// volume parameters, persistent-id stores). Plain C.
#ifndef HOST_QVCREDENTIAL_H
#define HOST_QVCREDENTIAL_H

#include <stdint.h>

// uid, then the groups; the first group is the primary group. 1100 bytes.
typedef struct QVCredential {
    uint32_t uid;
    uint32_t group_count;
    uint32_t groups[273];
} QVCredential;

#endif
