// sql1lite: one SQLite connection of a store file (see sql1liteconn.h):
// its settings, the authorizer, the caches of prepared statements and the
// layer's own statements.
#include "sql_sqlite/sql1liteconn.h"

#include <strings.h>

#include <cctype>
#include <cstring>

#include "base/bss1.h"
#include "base/bss1text.h"
#include "trace/ras1.h"
#include "sql_client/sql1limits.h"
#include "sql_sqlite/sql1mem.h"

RAS1_UNIT("sql1lite");

int Sql1_LiteStatus(int sqliteRc) {
    static const struct {
        int sqlite;
        int status;
    } map[] = {
        {SQLITE_OK, SQL1_OK},
        {SQLITE_CANTOPEN, SQL1_ST_CONNLOST},
        {SQLITE_IOERR, SQL1_ST_IOERR},
        {SQLITE_FULL, SQL1_ST_IOERR},
        {SQLITE_CORRUPT, SQL1_ST_CONNBAD},
        {SQLITE_NOTADB, SQL1_ST_CONNBAD},
        {SQLITE_CONSTRAINT, SQL1_ST_CONSTRAINT},
        {SQLITE_TOOBIG, SQL1_ST_VALUE_LIMIT},
        {SQLITE_BUSY, SQL1_ST_BUSY},
        {SQLITE_LOCKED, SQL1_ST_BUSY},
        {SQLITE_AUTH, SQL1_ST_DENIED},
        {SQLITE_READONLY, SQL1_ST_DENIED},
        {SQLITE_NOMEM, SQL1_ST_NOMEM},
        {SQLITE_ERROR, SQL1_ST_SYNTAX},
    };
    // Extended result codes are on for each connection (see open), so the low byte picks the
    // primary code: SQLITE_IOERR_READ, 266, masks to 10, SQLITE_IOERR, and maps to SQL1_ST_IOERR.
    int primary = sqliteRc & 0xFF;
    for (const auto& m : map) {
        if (m.sqlite == primary) return m.status;
    }
    // Codes missing from the table, such as SQLITE_INTERRUPT or SQLITE_MISUSE, end as
    // SQL1_ST_EXEC.
    return SQL1_ST_EXEC;
}

namespace {

// Statements sent through the layer may read every store table, write every
// table but the system ones, and nothing else (no DDL, PRAGMA, ATTACH,
// transactions), and call only the listed functions. The layer's own
// statements run in internal mode.
int authorize(void* arg, int action, const char* a, const char* b, const char*, const char*) {
    Sql1Conn* conn = static_cast<Sql1Conn*>(arg);
    // SQLite calls the authorizer while preparing, so a statement prepared in internal mode keeps
    // its rights when it is later taken from the cache.
    if (conn->internal) return SQLITE_OK;
    switch (action) {
    case SQLITE_SELECT:
    case SQLITE_RECURSIVE:
        return SQLITE_OK;
    case SQLITE_FUNCTION:
        // For SQLITE_FUNCTION, SQLite passes the function name in the fourth argument, here `b`.
        if (b != nullptr && Sql1_FunctionAllowed(b, SQL1_Dialect::Sqlite)) return SQLITE_OK;
        // Only the first refused name of a prepare is kept; take() clears the field before each
        // prepare.
        if (conn->refused.empty()) conn->refused = b != nullptr ? b : "";
        return SQLITE_DENY;
    case SQLITE_READ:
        // For SQLITE_READ, `a` is the table name.
        return Sql1_InternalName(a) ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
        return Sql1_InternalName(a) || BSS1_StartsWithNoCase(a != nullptr ? a : "", "SYSTEM.") ? SQLITE_DENY : SQLITE_OK;
    default:
        // Any other action is denied, and a denial makes the prepare fail.
        return SQLITE_DENY;
    }
}

}  // namespace

int Sql1_LiteRunInternal(Sql1Conn* conn, const char* sql, const std::vector<std::string>& binds, const Sql1RowFn& onRow) {
    // Internal mode lasts to the end of this function.
    Sql1Internal in(conn);
    sqlite3_stmt* st = nullptr;
    const std::string text(sql);
    int status = conn->acquireInternal(text, &st);
    if (status != SQL1_OK) return status;
    for (size_t i = 0; i < binds.size(); i++) {
        // Parameters are numbered from 1. SQLITE_TRANSIENT makes SQLite copy each text, so `binds`
        // need not outlive the step.
        sqlite3_bind_text(st, static_cast<int>(i + 1), binds[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    std::vector<const char*> values;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        // Without a callback the rows are still stepped through, so a write runs to its end.
        if (!onRow) continue;
        int n = sqlite3_column_count(st);
        // Pointers from sqlite3_column_text stay valid only until the next step, so the callback
        // must copy what it keeps. A NULL column gives a null pointer.
        values.assign(static_cast<size_t>(n), nullptr);
        for (int i = 0; i < n; i++) values[static_cast<size_t>(i)] = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        onRow(values.data(), n);
    }
    // Only SQLITE_DONE counts as success.
    status = rc == SQLITE_DONE ? SQL1_OK : Sql1_LiteStatus(rc);
    if (status != SQL1_OK) Sql1_SetError(sqlite3_errmsg(conn->db));
    // The statement is given back on failure too; keep() resets it.
    conn->giveBackInternal(text, st);
    return status;
}

// Cached statements are finalized first. sqlite3_close_v2 keeps the handle alive until any
// statement still out is finalized.
Sql1Conn::~Sql1Conn() {
    for (auto& e : idle_) sqlite3_finalize(e.second);
    for (auto& e : internalIdle_) sqlite3_finalize(e.second);
    if (db != nullptr) sqlite3_close_v2(db);
}

void Sql1_LiteConfigure() {
    static BSS1_Once once;
    // sqlite3_config works only before SQLite initializes, which is why open() calls this before
    // its first sqlite3_open_v2.
    BSS1_InitializeOnce(&once, [](void*) {
        (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        if (!Sql1_InstallMemAllocator()) RAS1_Printf(RAS1_THIS, __LINE__, "statements run without a memory bound");
    }, nullptr);
}

int Sql1Conn::open(const std::string& path, bool create, int busyMillis) {
    Sql1_LiteConfigure();
    // A connection is used by one request at a time (the store's pool hands it
    // out whole), so it needs no lock of its own; sqlite3_interrupt and the
    // progress handler are safe without one.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    // On failure SQLite usually still returns a handle holding the message. db stays set, and the
    // destructor closes it.
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        Sql1_SetError(std::string("cannot open store ") + path + ": " + (db ? sqlite3_errmsg(db) : "no memory"));
        return rc == SQLITE_NOMEM ? SQL1_ST_NOMEM : SQL1_ST_CONNLOST;
    }
    // The double-quoted-string fallback goes off before anything is prepared.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    // A longer value or statement text fails with SQLITE_TOOBIG, which take() reports through
    // Sql1_ValueRefused.
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, static_cast<int>(kSql1ValueLimit));
    sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, static_cast<int>(kSql1ValueLimit));
    sqlite3_limit(db, SQLITE_LIMIT_COLUMN, kSql1ColumnLimit);
    sqlite3_limit(db, SQLITE_LIMIT_FUNCTION_ARG, kSql1ArgumentLimit);
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, busyMillis);
    // The authorizer gets this connection so it can read `internal` and record `refused`.
    sqlite3_set_authorizer(db, authorize, this);
    return execInternal("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
}

int Sql1Conn::execInternal(const char* sql) {
    Sql1Internal in(this);
    char* err = nullptr;
    // sqlite3_exec runs the statements in order and stops at the first failure. Its message is
    // allocated by SQLite and is freed with sqlite3_free.
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        Sql1_SetError(err != nullptr ? err : sqlite3_errstr(rc));
        sqlite3_free(err);
        return Sql1_LiteStatus(rc);
    }
    return SQL1_OK;
}

int Sql1Conn::acquire(const std::string& sql, sqlite3_stmt** stmt) { return take(idle_, sql, stmt); }

void Sql1Conn::giveBack(const std::string& sql, sqlite3_stmt* stmt) { keep(idle_, sql, stmt); }

int Sql1Conn::acquireInternal(const std::string& sql, sqlite3_stmt** stmt) { return take(internalIdle_, sql, stmt); }

void Sql1Conn::giveBackInternal(const std::string& sql, sqlite3_stmt* stmt) { keep(internalIdle_, sql, stmt); }

int Sql1Conn::take(std::unordered_multimap<std::string, sqlite3_stmt*>& cache, const std::string& sql,
                   sqlite3_stmt** stmt) {
    // The multimap may hold several prepared copies of one text. The erase keeps a copy from being
    // handed out twice while it is in use.
    auto it = cache.find(sql);
    if (it != cache.end()) {
        *stmt = it->second;
        cache.erase(it);
        return SQL1_OK;
    }
    const char* tail = nullptr;
    // The field is cleared so that a name recorded by an earlier prepare is not blamed for this
    // one.
    refused.clear();
    int rc = sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, stmt, &tail);
    if (rc != SQLITE_OK) {
        *stmt = nullptr;
        // The function name recorded by the authorizer gives the error in place of SQLite's own
        // message.
        if (!refused.empty()) {
            Sql1_SetError(Sql1_FunctionRefused(refused));
            return SQL1_ST_FUNCTION;
        }
        Sql1_SetError(rc == SQLITE_TOOBIG ? Sql1_ValueRefused() : std::string(sqlite3_errmsg(db)));
        return Sql1_LiteStatus(rc);
    }
    while (tail != nullptr && *tail != '\0' && std::isspace(static_cast<unsigned char>(*tail))) tail++;
    // An empty or all-white-space text prepares to a null statement and is refused the same way.
    if (*stmt == nullptr || (tail != nullptr && *tail != '\0')) {
        sqlite3_finalize(*stmt);
        *stmt = nullptr;
        Sql1_SetError("the text must hold exactly one statement");
        return SQL1_ST_SYNTAX;
    }
    return SQL1_OK;
}

void Sql1Conn::keep(std::unordered_multimap<std::string, sqlite3_stmt*>& cache, const std::string& sql,
                    sqlite3_stmt* stmt) {
    // The statement is reset and its bindings cleared, so the next user starts at the first row
    // with nothing bound.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    // The cap holds for each of the two caches separately. When a cache is full, the returned
    // statement is finalized; nothing already cached is evicted.
    if (cache.size() >= kCacheMax) {
        sqlite3_finalize(stmt);
        return;
    }
    cache.emplace(sql, stmt);
}

