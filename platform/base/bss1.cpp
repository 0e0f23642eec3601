// bss1: thin, checked wrappers over POSIX and the C library.
#include "base/bss1.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char* BSS1_GetEnv(const char* name, const char* dflt) {
    // A set but empty variable counts as unset, so X="" gives `dflt`, and a null name also yields
    // the default.
    const char* v = name ? getenv(name) : nullptr;
    return (v && *v) ? v : dflt;
}

void BSS1_InitializeOnce(BSS1_Once* once, void (*init)(void*), void* arg) {
    // Fast path: the acquire load pairs with the release store below, so a caller that skips
    // call_once still sees everything init wrote.
    if (BSS1_OnceDone(once)) return;
    std::call_once(once->flag, [&] {
        init(arg);
        // Stored only after init has returned, so BSS1_OnceDone never reports true while a run is
        // still in progress.
        once->done.store(true, std::memory_order_release);
    });
}

namespace {
time_t systemClock() { return time(nullptr); }
std::atomic<BSS1_Clock> currentClock{&systemClock};
}  // namespace

time_t BSS1_Time() { return currentClock.load(std::memory_order_acquire)(); }

BSS1_Clock BSS1_SetClock(BSS1_Clock clock) {
    BSS1_Clock prev = currentClock.exchange(clock ? clock : &systemClock);
    // The system clock comes back as null, so handing the result back to BSS1_SetClock restores
    // exactly the clock that was there.
    return prev == &systemClock ? nullptr : prev;
}

long long BSS1_MonotonicMillis() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void BSS1_LocalTime(time_t t, struct tm* out) { localtime_r(&t, out); }

void BSS1_Sleep(unsigned millis) {
    struct timespec ts{(time_t)(millis / 1000), (long)(millis % 1000) * 1000000L};
    // nanosleep writes the unslept rest into ts, so after a signal the wait resumes for what
    // remains rather than starting over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

namespace {
// Copies at most size-1 bytes of src and terminates dst; a longer name is cut.
template <size_t N>
void copyField(char (&dst)[N], const char* src) {
    size_t n = strnlen(src, N - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}
}  // namespace

int BSS1_Info(BSS1_HostInfo* info) {
    // Zeroed first, so a failed uname leaves every field empty.
    memset(info, 0, sizeof *info);
    struct utsname u;
    if (uname(&u) != 0) return BSS1_NOINFO;
    copyField(info->hostName, u.nodename);
    copyField(info->systemName, u.sysname);
    copyField(info->release, u.release);
    copyField(info->machine, u.machine);
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    // A zero or failed (-1) count is reported as one processor.
    info->cpuCount = cpus > 0 ? (int)cpus : 1;
    info->processId = (long)getpid();
    return 0;
}
