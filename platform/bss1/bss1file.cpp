// bss1file: opening a file beneath a folder (see bss1file.h).
#include "bss1/bss1file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

int BSS1_OpenBeneath(int dirFd, const char* name, int flags) {
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    while (*name == '/') name++;  // "dir//x" names dir/x, as a path would
    return static_cast<int>(syscall(SYS_openat2, dirFd, *name ? name : ".", &how, sizeof how));
}
