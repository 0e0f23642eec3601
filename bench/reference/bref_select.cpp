// The direct prepared selects on SQLite and PostgreSQL.
#include "reference/bref.h"

#include <libpq-fe.h>
#include <sqlite3.h>

namespace {
// Keeps a value read from a row from being optimised away.
void keep(const void* p) { asm volatile("" : : "g"(p) : "memory"); }
}  // namespace

// When the open fails, stmt_ stays null and ok() reports false; the destructor still finalizes and
// closes whatever handles were set.
BREF_LiteSelect::BREF_LiteSelect(const char* path, const char* sql) {
    if (sqlite3_open_v2(path, &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
}

BREF_LiteSelect::~BREF_LiteSelect() {
    sqlite3_finalize(stmt_);
    sqlite3_close(db_);
}

int BREF_LiteSelect::run() {
    int rows = 0;
    while (sqlite3_step(stmt_) == SQLITE_ROW) {
        keep(sqlite3_column_text(stmt_, 0));
        rows++;
    }
    // Resetting returns the statement to its start, so each later run() steps through the rows
    // again instead of finding it finished.
    sqlite3_reset(stmt_);
    return rows;
}

BREF_PgSelect::BREF_PgSelect(const char* uri, const char* sql) {
    conn_ = PQconnectdb(uri);
    if (PQstatus(conn_) != CONNECTION_OK) return;
    // The statement is prepared on the server under the name "direct", with no parameters, and
    // run() executes it by that name.
    PGresult* r = PQprepare(conn_, "direct", sql, 0, nullptr);
    ok_ = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
}

BREF_PgSelect::~BREF_PgSelect() { PQfinish(conn_); }

int BREF_PgSelect::run() {
    PGresult* r = PQexecPrepared(conn_, "direct", 0, nullptr, nullptr, nullptr, 0);
    // A failed execution counts as -1, so the loop below reads nothing.
    int rows = PQresultStatus(r) == PGRES_TUPLES_OK ? PQntuples(r) : -1;
    for (int i = 0; i < rows; i++) keep(PQgetvalue(r, i, 0));
    PQclear(r);
    return rows;
}
