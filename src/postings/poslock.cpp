// Positions lock and payload locks over POSIX reader-writer locks.
#include "postings/poslock.h"

#include "base/KILog.h"

#define POSLOCK_CHECK(call)                               \
    do {                                                  \
        const int result = (call);                        \
        KI_ASSERT(result == 0, "result==0 (%d)", result); \
    } while (0)

int paylock_init(positionlock_t *lock) {
    POSLOCK_CHECK(pthread_rwlock_init(lock, nullptr));
    return 0;
}
int paylock_destroy(positionlock_t *lock) {
    POSLOCK_CHECK(pthread_rwlock_destroy(lock));
    return 0;
}
int poslock(positionlock_t *lock) {
    POSLOCK_CHECK(pthread_rwlock_wrlock(lock));
    return 0;
}
int posreadlock(positionlock_t *lock) {
    POSLOCK_CHECK(pthread_rwlock_rdlock(lock));
    return 0;
}
int poswriteunlock(positionlock_t *lock) {
    POSLOCK_CHECK(pthread_rwlock_unlock(lock));
    return 0;
}
int posreadunlock(positionlock_t *lock) {
    POSLOCK_CHECK(pthread_rwlock_unlock(lock));
    return 0;
}
