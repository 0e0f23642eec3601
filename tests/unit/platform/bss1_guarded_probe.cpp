// Compiled by bss1_thread_safety_check.cmake, never linked: with
// CSIT_HOLD_LOCK the guarded counter is used under its mutex and the file
// compiles; without it both uses below must be refused by clang's
// -Werror=thread-safety.
#include "base/bss1.h"

namespace {

BSS1_Mutex counterLock;
int count GUARDED_BY(counterLock) = 0;

void bumpLocked() REQUIRES(counterLock) { ++count; }

}  // namespace

int probe() {
#ifdef CSIT_HOLD_LOCK
    BSS1_MutexLock hold(&counterLock);
#endif
    count = 1;
    bumpLocked();
#ifdef CSIT_HOLD_LOCK
    return count;
#else
    return 0;
#endif
}
