// sql1lite: one SQLite connection of a store file, with its cache of
// prepared statements and the authorizer that bounds what a statement sent
// through the layer may do (sql1liteconn.cpp). Internal to sql_sqlite/.
#pragma once

#include <sqlite3.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "metrics/mtr1.h"
#include "sql_store/sql1int.h"

// Before the library's first use (every call after the first does
// nothing): no global memory statistics, whose lock every allocation of
// every connection would take; the allocator that keeps a statement within
// its memory budget.
void Sql1_LiteConfigure();

// Maps an SQLite result to a status (connection-level errors to 150..199).
int Sql1_LiteStatus(int sqliteRc);

// One SQLite connection of a store. Used by one request (or one internal
// task) at a time; the pool hands it over.
class Sql1Conn {
public:
    Sql1Conn() = default;
    ~Sql1Conn();
    Sql1Conn(const Sql1Conn&) = delete;
    Sql1Conn& operator=(const Sql1Conn&) = delete;

    // Opens `path` with the store's settings (DQS off before any statement,
    // WAL, busy time-out, the authorizer). 0 or a status.
    int open(const std::string& path, bool create, int busyMillis);
    // A prepared statement for `sql` from the cache or freshly prepared; the
    // text must hold exactly one statement. 0 or a status.
    int acquire(const std::string& sql, sqlite3_stmt** stmt);
    // Resets `stmt` and keeps it for the next acquire of the same text.
    void giveBack(const std::string& sql, sqlite3_stmt* stmt);
    // The same for the layer's own statements, prepared in internal mode (so
    // past the authorizer) and kept apart from the statements of requests.
    int acquireInternal(const std::string& sql, sqlite3_stmt** stmt);
    void giveBackInternal(const std::string& sql, sqlite3_stmt* stmt);
    // Runs `sql` (several statements allowed) as the layer itself. 0 or a status.
    int execInternal(const char* sql);

    sqlite3* db = nullptr;
    bool internal = false;  // the layer's own statements: the authorizer lets everything through
    std::string refused;    // the function the authorizer refused in the last prepare, if any
    MTR1_Held counted{MTR1_SQLITE_OPEN};

private:
    static constexpr size_t kCacheMax = 32;  // cached statements per connection
    std::unordered_multimap<std::string, sqlite3_stmt*> idle_;
    std::unordered_multimap<std::string, sqlite3_stmt*> internalIdle_;
    // Prepares one statement of `sql` or takes it from `cache`.
    int take(std::unordered_multimap<std::string, sqlite3_stmt*>& cache, const std::string& sql, sqlite3_stmt** stmt);
    void keep(std::unordered_multimap<std::string, sqlite3_stmt*>& cache, const std::string& sql, sqlite3_stmt* stmt);
};

// Scoped internal mode of a connection.
class Sql1Internal {
public:
    explicit Sql1Internal(Sql1Conn* c) : c_(c) { c_->internal = true; }
    ~Sql1Internal() { c_->internal = false; }
    Sql1Internal(const Sql1Internal&) = delete;
    Sql1Internal& operator=(const Sql1Internal&) = delete;

private:
    Sql1Conn* c_;
};

// One internal statement with text bindings, stepped to the end; the
// callback (may be empty) sees each row. The statement is kept prepared on
// the connection for the next run of the same text.
int Sql1_LiteRunInternal(Sql1Conn* conn, const char* sql, const std::vector<std::string>& binds, const Sql1RowFn& onRow);
