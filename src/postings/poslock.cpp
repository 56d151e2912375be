// Positions lock and payload locks over POSIX reader-writer locks.
#include "postings/poslock.h"

#include "base/KILog.h"

// Each function makes one pthread reader-writer lock call, passes a nonzero error number to
// KI_CHECK, and gives 0 back to the caller. A lock runs from paylock_init through paired lock and
// unlock calls to paylock_destroy. poslock takes it exclusively and posreadlock shared; both
// unlock functions make the same call, since pthread_rwlock_unlock releases either kind of hold.
int paylock_init(positionlock_t *lock) {
    const int result = pthread_rwlock_init(lock, nullptr);
    KI_CHECK(__FILE__, result == 0, "result==0", "result==0 (%d)", result);
    return 0;
}
int paylock_destroy(positionlock_t *lock) {
    const int result = pthread_rwlock_destroy(lock);
    KI_CHECK(__FILE__, result == 0, "result==0", "result==0 (%d)", result);
    return 0;
}
int poslock(positionlock_t *lock) {
    const int result = pthread_rwlock_wrlock(lock);
    KI_CHECK(__FILE__, result == 0, "result==0", "result==0 (%d)", result);
    return 0;
}
int posreadlock(positionlock_t *lock) {
    const int result = pthread_rwlock_rdlock(lock);
    KI_CHECK(__FILE__, result == 0, "result==0", "result==0 (%d)", result);
    return 0;
}
int poswriteunlock(positionlock_t *lock) {
    const int result = pthread_rwlock_unlock(lock);
    KI_CHECK(__FILE__, result == 0, "result==0", "result==0 (%d)", result);
    return 0;
}
int posreadunlock(positionlock_t *lock) {
    const int result = pthread_rwlock_unlock(lock);
    KI_CHECK(__FILE__, result == 0, "result==0", "result==0 (%d)", result);
    return 0;
}
