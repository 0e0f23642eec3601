// bss1mutex: the mutex and condition over POSIX threads (see bss1mutex.h).
//
// The pthread calls cannot fail here: the mutexes are initialised statically
// with a valid kind, and the lock and unlock calls are made only in the
// pairs the annotations check. Their results are therefore not looked at.
#include "base/bss1mutex.h"

#include <cerrno>
#include <ctime>

void BSS1_Mutex::Lock() { (void)pthread_mutex_lock(&mutex_); }

void BSS1_Mutex::Unlock() { (void)pthread_mutex_unlock(&mutex_); }

bool BSS1_Mutex::TryLock() { return pthread_mutex_trylock(&mutex_) == 0; }

void BSS1_Condition::Wait(BSS1_Mutex* mutex) { (void)pthread_cond_wait(&cond_, &mutex->mutex_); }

namespace {
// Waits on `cond` until the monotonic time `at`; false when it has come.
bool waitUntil(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec& at) {
    return pthread_cond_clockwait(cond, mutex, CLOCK_MONOTONIC, &at) != ETIMEDOUT;
}
}  // namespace

bool BSS1_Condition::WaitUntil(BSS1_Mutex* mutex, long long deadlineMillis) {
    if (deadlineMillis < 0) deadlineMillis = 0;
    struct timespec at;
    at.tv_sec = static_cast<time_t>(deadlineMillis / 1000);
    at.tv_nsec = static_cast<long>(deadlineMillis % 1000) * 1000000L;
    return waitUntil(&cond_, &mutex->mutex_, at);
}

bool BSS1_Condition::WaitFor(BSS1_Mutex* mutex, long long millis) {
    if (millis < 0) millis = 0;
    struct timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    at.tv_sec += static_cast<time_t>(millis / 1000);
    at.tv_nsec += static_cast<long>(millis % 1000) * 1000000L;
    if (at.tv_nsec >= 1000000000L) {
        at.tv_sec += 1;
        at.tv_nsec -= 1000000000L;
    }
    return waitUntil(&cond_, &mutex->mutex_, at);
}

void BSS1_Condition::Signal() { (void)pthread_cond_signal(&cond_); }

void BSS1_Condition::SignalAll() { (void)pthread_cond_broadcast(&cond_); }
