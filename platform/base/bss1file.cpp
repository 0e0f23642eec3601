// bss1file: opening a file beneath a folder (see bss1file.h).
#include "base/bss1file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

int BSS1_OpenBeneath(int dirFd, const char* name, int flags) {
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    while (*name == '/') name++;  // "dir//x" names dir/x, as a path would
    // An absolute name would be refused by RESOLVE_BENEATH, hence the slashes skipped above; an
    // empty name becomes "." and opens the folder itself.
    return static_cast<int>(syscall(SYS_openat2, dirFd, *name ? name : ".", &how, sizeof how));
}

int BSS1_ReplaceFile(const char* path, const void* data, size_t size, unsigned mode) {
    std::string temp = std::string(path) + ".XXXXXX";
    // mkostemp replaces the six X with a unique suffix in the same folder as `path`, so the later
    // rename stays within one file system.
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    // mkostemp creates the file with mode 0600, so the wanted mode is set before any data goes in.
    int rc = fchmod(fd, static_cast<mode_t>(mode)) == 0 ? 0 : errno;
    const char* p = static_cast<const char*>(data);
    for (size_t done = 0; rc == 0 && done < size;) {
        ssize_t n = write(fd, p + done, size - done);
        if (n > 0) done += static_cast<size_t>(n);
        else if (n == 0 || errno != EINTR) rc = n == 0 ? EIO : errno;
    }
    // Synced before the rename, so the name never points at data not yet on disk.
    if (rc == 0 && fsync(fd) != 0) rc = errno;
    if (close(fd) != 0 && rc == 0) rc = errno;
    if (rc == 0 && rename(temp.c_str(), path) != 0) rc = errno;
    // Any failure after mkostemp removes the temporary file, leaving `path` untouched.
    if (rc != 0) unlink(temp.c_str());
    return rc;
}
