// Reader-writer locks of the payloads; for the positions payload this is the positions lock. A
// failed lock call is fatal: the lock's state can no longer be trusted.
#pragma once

#include <pthread.h>

typedef pthread_rwlock_t positionlock_t;

int paylock_init(positionlock_t *lock);
int paylock_destroy(positionlock_t *lock);
int poslock(positionlock_t *lock);
int posreadlock(positionlock_t *lock);
int poswriteunlock(positionlock_t *lock);
int posreadunlock(positionlock_t *lock);
