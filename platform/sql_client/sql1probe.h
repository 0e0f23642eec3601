// sql1probe: what a readiness check asks of a store beyond a statement. An
// SQLite store keeps its connections open, and an open connection goes on
// reading a file that was moved away or made unreadable; so the check also
// looks at the file itself.
//
// Thread safety: may be called from any thread.
#pragma once

#include <cstddef>

// 0 when the store of `serverPath` (as a hub path names it) is not a file,
// or its file is in place and can be opened for reading; otherwise a status
// (SQL1_ST_NOTFOUND: the path names no store; SQL1_ST_CONNLOST: the file is
// gone or unreadable) with one line saying why in `why` (`size` bytes).
int SQL1_CheckStoreFile(const char* serverPath, char* why, size_t size);
