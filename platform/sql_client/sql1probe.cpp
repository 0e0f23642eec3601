// sql1probe: the store file check of a readiness probe (see
// sql_client/sql1probe.h).
#include "sql_client/sql1probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "sql_client/sql1.h"
#include "sql_store/sql1int.h"

int SQL1_CheckStoreFile(const char* serverPath, char* why, size_t size) {
    int rc = SQL1_OK;
    std::shared_ptr<Sql1Store> store = Sql1_ResolveServer(serverPath, &rc);
    if (store == nullptr) {
        std::snprintf(why, size, "no store is known for the hub");
        return rc != SQL1_OK ? rc : SQL1_ST_NOTFOUND;
    }
    if (store->dialect() != SQL1_Dialect::Sqlite) return SQL1_OK;
    // O_RDONLY alone: the check must not create the file.
    int fd = ::open(store->path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::snprintf(why, size, "the store file cannot be read");
        return SQL1_ST_CONNLOST;
    }
    ::close(fd);
    return SQL1_OK;
}
