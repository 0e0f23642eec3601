// bss1mutex: the one lock of the system, its scoped holder and the
// condition to wait on under it, all annotated for clang's thread-safety
// analysis (-Wthread-safety).
//
// Annotating: a field says which mutex guards it with GUARDED_BY (the
// pointee of a pointer field with PT_GUARDED_BY); a function that expects
// a mutex held says REQUIRES, one that takes it itself may say EXCLUDES; a
// function handing out a mutex says RETURN_CAPABILITY. Where a lock is
// taken in one function and let go in another on purpose, the narrowest
// function carries NO_THREAD_SAFETY_ANALYSIS with a comment saying why.
//
// The analysis knows nothing of recursion: a recursive mutex taken again
// further down a call chain is not reported, and a function that may be
// entered with the mutex held must not be marked EXCLUDES.
#pragma once

#include <pthread.h>

#if defined(__clang__)
#define BSS1_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BSS1_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) BSS1_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY BSS1_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) BSS1_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) BSS1_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) BSS1_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) BSS1_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) BSS1_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) BSS1_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) BSS1_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) BSS1_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS BSS1_THREAD_ANNOTATION(no_thread_safety_analysis)

enum BSS1_MutexKind {
    BSS1_MUTEX_PLAIN,      // taking it again on the thread that holds it deadlocks
    BSS1_MUTEX_RECURSIVE,  // the holder may take it again; released on the last unlock
};

// A mutual-exclusion lock. Constructed at compile time (a namespace-scope
// mutex is ready before any constructor runs) and never fails. Recursive
// only when asked for: the lists' locks (a destroy callback may use the list
// that calls it), the request list (a request's destructor leaves the list
// during a scan that deletes it) and the hub's locks (its calls nest).
//
// The destructor is trivial, so a global mutex stays usable by threads that
// still run while static objects are destroyed at exit. A mutex must not be
// destroyed (or its memory reused) while held or waited on.
class CAPABILITY("mutex") BSS1_Mutex {
public:
    constexpr explicit BSS1_Mutex(BSS1_MutexKind kind = BSS1_MUTEX_PLAIN) noexcept
        : mutex_(kind == BSS1_MUTEX_RECURSIVE ? pthread_mutex_t PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP
                                              : pthread_mutex_t PTHREAD_MUTEX_INITIALIZER) {}
    ~BSS1_Mutex() = default;
    BSS1_Mutex(const BSS1_Mutex&) = delete;
    BSS1_Mutex& operator=(const BSS1_Mutex&) = delete;

    void Lock() ACQUIRE();
    void Unlock() RELEASE();
    // Takes the mutex only when that needs no wait; true when taken.
    bool TryLock() TRY_ACQUIRE(true);

private:
    friend class BSS1_Condition;
    pthread_mutex_t mutex_;
};

// Holds `mutex` from construction to destruction. Unlock and Lock let go of
// it and take it again inside the scope (a wait for something that needs
// the mutex); the destructor releases it only when held.
class SCOPED_CAPABILITY BSS1_MutexLock {
public:
    explicit BSS1_MutexLock(BSS1_Mutex* mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_->Lock(); }
    ~BSS1_MutexLock() RELEASE() {
        if (held_) mutex_->Unlock();
    }
    BSS1_MutexLock(const BSS1_MutexLock&) = delete;
    BSS1_MutexLock& operator=(const BSS1_MutexLock&) = delete;

    void Unlock() RELEASE() {
        mutex_->Unlock();
        held_ = false;
    }
    void Lock() ACQUIRE() {
        mutex_->Lock();
        held_ = true;
    }

private:
    BSS1_Mutex* mutex_;
    bool held_ = true;
};

// A condition variable used with a BSS1_Mutex. A wait lets go of the mutex
// while it sleeps and holds it again when it returns; it may return without
// a signal, so the caller waits in a loop on the condition it needs. A
// recursive mutex must be held once only by a waiter. Time limits run on the
// monotonic clock of BSS1_MonotonicMillis (never on the replaceable clock).
class BSS1_Condition {
public:
    constexpr BSS1_Condition() noexcept : cond_(pthread_cond_t PTHREAD_COND_INITIALIZER) {}
    ~BSS1_Condition() = default;
    BSS1_Condition(const BSS1_Condition&) = delete;
    BSS1_Condition& operator=(const BSS1_Condition&) = delete;

    void Wait(BSS1_Mutex* mutex) REQUIRES(mutex);
    // Waits until the BSS1_MonotonicMillis() time `deadlineMillis`; false
    // once that time has come (the mutex is held again either way).
    bool WaitUntil(BSS1_Mutex* mutex, long long deadlineMillis) REQUIRES(mutex);
    // Waits at most `millis` milliseconds; false when they ran out.
    bool WaitFor(BSS1_Mutex* mutex, long long millis) REQUIRES(mutex);
    // Wakes one waiter, or every waiter.
    void Signal();
    void SignalAll();

private:
    pthread_cond_t cond_;
};
