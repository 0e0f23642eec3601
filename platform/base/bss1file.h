// bss1file: opening a file beneath a folder, no link leading out of it;
// replacing a file whole.
//
// The kernel resolves the name under the folder's descriptor and refuses
// any step that would leave it: "..", an absolute link, a link to a place
// outside, and the /proc "magic" links. Links that stay inside are
// followed. Nothing is checked by name, so no window opens between a check
// and the open.
#pragma once

#include <cstddef>

// Opens `name` beneath the folder open on `dirFd` (O_PATH is enough) with
// the open flags `flags` (O_CLOEXEC is added); leading slashes of `name` are
// skipped and an empty name opens the folder itself. The descriptor, or -1
// with errno: EXDEV or ELOOP for a name that leads out, ENOSYS (or EPERM
// under a filter that forbids the call) where the kernel cannot open
// beneath a folder, else the open's own error.
int BSS1_OpenBeneath(int dirFd, const char* name, int flags);

// Writes the `size` bytes at `data` to `path` through a new temporary file
// beside it (mode `mode`, synced) renamed over `path`: a reader finds the old
// file or the new one whole, and a failed write leaves the old one as it
// was. 0, or the errno of the step that failed (the temporary file is gone).
int BSS1_ReplaceFile(const char* path, const void* data, size_t size, unsigned mode);
