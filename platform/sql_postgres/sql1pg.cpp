// sql1pg: the PostgreSQL backend of the hub store (see sql1int.h): a
// database on a server that several gateways share.
//
// - A pool of connections per store, each keeping its prepared statements
//   (PQprepare once per text and connection). A select's rows are read one
//   at a time (sql1pgrows.h), the server refusing a row longer than
//   kSql1RowLimit: up to Sql1PgAhead's bound at open, so that a request
//   with a small answer gives its connection back at once, the rest as the
//   request fetches them, holding its connection to the last row, a
//   failure or its close (which stops a statement still running). The
//   result of any other statement is read whole at open.
// - Descriptors come from the declared types of the SQLite schema the store
//   was made from (kept in CSIT_COLUMNS): a result column that is a column
//   of a store table (PQftable/PQftablecol) has its declared type and name,
//   any other is text of up to 4096 bytes, as SQLite describes expressions.
// - A connection the server dropped fails its statement with 150 and moves
//   the pool to a new generation: idle connections of the old one are
//   closed, not reused. New connections are retried for up to
//   kReconnectMillis, so that requests made during a server restart wait
//   for it rather than fail.
// - Time limits go to the server as statement_timeout; a cancel flag or
//   callback is looked at while the statement runs and stops it with
//   PQcancel.
// - A new store (schema from schema.sql with the types translated, seed
//   rows, administrator, CSIT_COLUMNS, CSIT_STORE) is made in one
//   transaction under an advisory lock: a second process starting at the
//   same time waits for it and then finds the store made.
#include <libpq-fe.h>
#include <poll.h>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "base/bss1.h"
#include "metrics/mtr1.h"
#include "trace/ras1.h"
#include "sql_store/sql1int.h"
#include "sql_client/sql1limits.h"
#include "sql_postgres/sql1pgrows.h"

RAS1_UNIT("sql1pg");

namespace {

// The advisory lock of store creation and of the layer's own writes ("CSIT").
constexpr long long kLockKey = 0x43534954;
// The schema version a new store records in CSIT_STORE.
constexpr const char* kSchemaVersion = "1";
// How long a new connection is retried while the server cannot be reached.
constexpr long long kReconnectMillis = 15000;
// Connections of one store in one process (SQL1_PG_POOL overrides).
constexpr int kPoolDefault = 16;
// Prepared statements kept per connection.
constexpr size_t kPreparedMax = 256;
// Shapes (descriptions of statements) kept per store.
constexpr size_t kShapesMax = 1024;

// ---------------------------------------------------------------------------
// Connections
// ---------------------------------------------------------------------------

class PgConn {
public:
    PgConn() = default;
    ~PgConn() {
        if (cancel_ != nullptr) PQfreeCancel(cancel_);
        if (c_ != nullptr) PQfinish(c_);
    }
    PgConn(const PgConn&) = delete;
    PgConn& operator=(const PgConn&) = delete;

    // Connects to `uri` (one attempt). 0 or SQL1_ST_CONNLOST.
    int connect(const std::string& uri, const std::string& shown) {
        const char* keys[] = {"connect_timeout", "client_encoding", "application_name", "dbname", nullptr};
        const char* values[] = {"5", "UTF8", "createsit", uri.c_str(), nullptr};
        c_ = PQconnectdbParams(keys, values, 1);
        if (c_ == nullptr || PQstatus(c_) != CONNECTION_OK) {
            Sql1_SetError("cannot connect to " + shown + ": " + Sql1_PgMessage(c_, nullptr));
            return SQL1_ST_CONNLOST;
        }
        cancel_ = PQgetCancel(c_);
        return exec("SET statement_timeout = 0");
    }

    // False when the server has closed the connection or sent it something
    // while it was idle (the notice of a shutdown): it is not used again.
    bool idleAndAlive() {
        if (broken || PQstatus(c_) != CONNECTION_OK) return false;
        pollfd p{PQsocket(c_), POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }

    // Runs `sql` (several statements allowed) and drops its results. 0 or a status.
    int exec(const char* sql) {
        PGresult* r = PQexec(c_, sql);
        int rc = r != nullptr && (PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK)
                     ? SQL1_OK
                     : failed(r);
        PQclear(r);
        return rc;
    }

    // One statement with text parameters; `row` sees each row. 0 or a status.
    int query(const char* sql, const std::vector<std::string>& binds, const Sql1RowFn& row) {
        std::vector<const char*> values;
        for (const std::string& b : binds) values.push_back(b.c_str());
        std::string text = Sql1_PgNumbered(sql);
        PGresult* r = PQexecParams(c_, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                                   nullptr, 0);
        ExecStatusType st = r != nullptr ? PQresultStatus(r) : PGRES_FATAL_ERROR;
        int rc = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK ? SQL1_OK : failed(r);
        if (rc == SQL1_OK && row && st == PGRES_TUPLES_OK) {
            int n = PQnfields(r);
            std::vector<const char*> v(static_cast<size_t>(n));
            for (int i = 0; i < PQntuples(r); i++) {
                for (int j = 0; j < n; j++) v[static_cast<size_t>(j)] = PQgetisnull(r, i, j) ? nullptr : PQgetvalue(r, i, j);
                row(v.data(), n);
            }
        }
        PQclear(r);
        return rc;
    }

    // The name of `sql` prepared on this connection (prepared now when new).
    int prepare(const SQL1_Translation& tr, const std::string& sql, std::string* name) {
        auto it = prepared_.find(sql);
        if (it != prepared_.end()) {
            *name = it->second;
            return SQL1_OK;
        }
        if (prepared_.size() >= kPreparedMax) {
            int rc = exec("DEALLOCATE ALL");
            if (rc != SQL1_OK) return rc;
            prepared_.clear();
        }
        std::vector<Oid> types;
        for (const SQL1_Marker& m : tr.markers) types.push_back(Sql1_PgMarkerType(m.type));
        char label[32];
        snprintf(label, sizeof label, "s%llu", static_cast<unsigned long long>(++serial_));
        std::string n = label;
        PGresult* r = PQprepare(c_, n.c_str(), sql.c_str(), static_cast<int>(types.size()), types.data());
        int rc = r != nullptr && PQresultStatus(r) == PGRES_COMMAND_OK ? SQL1_OK : failed(r);
        PQclear(r);
        if (rc != SQL1_OK) return rc;
        prepared_.emplace(sql, n);
        *name = n;
        return SQL1_OK;
    }

    // The description of a prepared statement (free with PQclear). 0 or a status.
    int describe(const std::string& name, PGresult** out) {
        PGresult* r = PQdescribePrepared(c_, name.c_str());
        if (r == nullptr || PQresultStatus(r) != PGRES_COMMAND_OK) {
            int rc = failed(r);
            PQclear(r);
            return rc;
        }
        *out = r;
        return SQL1_OK;
    }

    // Runs `sql` (several statements allowed) as SQL1_StoreExec does: each
    // row of each statement to `row`. 0, or SQL1_ST_SYNTAX (or a lost
    // connection's status) once a statement failed.
    int script(const char* sql, SQL1_RowCallback row, void* context) {
        if (PQsendQuery(c_, sql) == 0) return failed(nullptr);
        int rc = SQL1_OK;
        while (PGresult* r = PQgetResult(c_)) {
            ExecStatusType st = PQresultStatus(r);
            if (st == PGRES_TUPLES_OK && row != nullptr && rc == SQL1_OK) {
                int n = PQnfields(r);
                std::vector<const char*> names(static_cast<size_t>(n)), values(static_cast<size_t>(n));
                for (int j = 0; j < n; j++) names[static_cast<size_t>(j)] = PQfname(r, j);
                for (int i = 0; i < PQntuples(r); i++) {
                    for (int j = 0; j < n; j++) {
                        const char* v = PQgetisnull(r, i, j) ? nullptr : PQgetvalue(r, i, j);
                        if (v != nullptr && PQftype(r, j) == kOidBool) v = v[0] == 't' ? "1" : "0";
                        values[static_cast<size_t>(j)] = v;
                    }
                    row(context, n, values.data(), names.data());
                }
            } else if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK && st != PGRES_EMPTY_QUERY && rc == SQL1_OK) {
                rc = failed(r);
                if (!SQL1_IsConnectionLost(rc)) rc = SQL1_ST_SYNTAX;
            }
            PQclear(r);
        }
        return rc;
    }

    // Sends the prepared statement `name` under `limits` (a select's rows
    // to be read one at a time when `rows`), `spent` being the time it has
    // run so far. 0, or a status (SQL1_ST_TIMEOUT when no time is left,
    // SQL1_ST_CANCELLED when the limits stop it already).
    int send(const std::string& name, Sql1PgParams& p, const SQL1_Limits& limits, long long spent, bool rows);
    // Runs the prepared statement `name` under `limits`. 0 with *out (free
    // with PQclear), or a status.
    int run(const std::string& name, Sql1PgParams& p, const SQL1_Limits& limits, long long* spent, PGresult** out);
    // The next row of the select sent with `rows`: 0 with *out (one row,
    // free with PQclear); else the select has ended: SQL1_ST_EOD after its
    // last row, or a status.
    int row(const SQL1_Limits& limits, long long* spent, PGresult** out);
    // Ends the select being read before its last row; a connection that
    // does not come back to idle is dropped.
    void abandon() {
        if (!stmt_.abandon()) dropped = true;
    }

    bool broken = false;        // the connection is lost: not to be used again
    bool dropped = false;       // a statement could not be stopped: not to be used again
    unsigned long generation = 0;  // the pool's generation it was made in

private:
    // The status of a failed result, with its message recorded; a lost
    // connection is marked broken.
    int failed(const PGresult* r) {
        int rc = Sql1_PgStatus(c_, r);
        Sql1_SetError(rc == SQL1_ST_ROW_LIMIT ? Sql1_RowRefused() : Sql1_PgMessage(c_, r));
        if (SQL1_IsConnectionLost(rc)) broken = true;
        return rc;
    }
    int setTimeout(long millis) {
        if (millis == timeout_) return SQL1_OK;
        int rc = exec(("SET statement_timeout = " + std::to_string(millis)).c_str());
        if (rc == SQL1_OK) timeout_ = millis;
        return rc;
    }
    // The status of the last result `r` of a statement that failed, a stop
    // by the limits told as such.
    int ended(const PGresult* r, const SQL1_Limits& limits);

    PGconn* c_ = nullptr;
    PGcancel* cancel_ = nullptr;
    long timeout_ = 0;  // the session's statement_timeout
    std::unordered_map<std::string, std::string> prepared_;  // text -> statement name
    unsigned serial_ = 0;
    Sql1PgRun stmt_;  // the statement being read
    MTR1_Held open_{MTR1_PG_OPEN};
};

int PgConn::send(const std::string& name, Sql1PgParams& p, const SQL1_Limits& limits, long long spent, bool rows) {
    long want = 0;
    if (limits.timeoutMillis > 0) {
        want = limits.timeoutMillis - static_cast<long>(spent);
        if (want <= 0) {
            Sql1_SetError("the statement ran past its time limit of " + std::to_string(limits.timeoutMillis) + " ms");
            return SQL1_ST_TIMEOUT;
        }
    }
    int rc = setTimeout(want);
    long long nextAsk = BSS1_MonotonicMillis();
    if (rc == SQL1_OK && Sql1_PgWantsStop(limits, nextAsk, &nextAsk)) {
        Sql1_SetError("the statement was cancelled");
        return SQL1_ST_CANCELLED;
    }
    if (rc != SQL1_OK) return rc;
    if (PQsendQueryPrepared(c_, name.c_str(), static_cast<int>(p.values.size()), p.values.data(), p.lengths.data(),
                            p.formats.data(), 0) == 0) {
        return failed(nullptr);
    }
    if (stmt_.begin(c_, cancel_, rows)) return SQL1_OK;
    abandon();
    Sql1_SetError("the rows of a select cannot be read one at a time");
    return SQL1_ST_EXEC;
}

int PgConn::run(const std::string& name, Sql1PgParams& p, const SQL1_Limits& limits, long long* spent, PGresult** out) {
    int rc = send(name, p, limits, *spent, false);
    if (rc != SQL1_OK) return rc;
    PGresult* last = nullptr;
    while (PGresult* r = stmt_.next(limits, spent)) {
        PQclear(last);
        last = r;
    }
    ExecStatusType st = last != nullptr ? PQresultStatus(last) : PGRES_FATAL_ERROR;
    if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK) {
        *out = last;
        return SQL1_OK;
    }
    rc = ended(last, limits);
    PQclear(last);
    return rc;
}

int PgConn::row(const SQL1_Limits& limits, long long* spent, PGresult** out) {
    PGresult* r = stmt_.next(limits, spent);
    if (r != nullptr && PQresultStatus(r) == PGRES_SINGLE_TUPLE) {
        *out = r;
        return SQL1_OK;
    }
    int rc = r != nullptr && PQresultStatus(r) == PGRES_TUPLES_OK ? SQL1_ST_EOD : ended(r, limits);
    PQclear(r);
    while ((r = stmt_.next(limits, spent)) != nullptr) PQclear(r);
    return rc;
}

int PgConn::ended(const PGresult* r, const SQL1_Limits& limits) {
    int rc = failed(r);
    if (rc == SQL1_ST_TIMEOUT && stmt_.cancelled()) {
        rc = SQL1_ST_CANCELLED;
        Sql1_SetError("the statement was cancelled");
    } else if (rc == SQL1_ST_TIMEOUT) {
        Sql1_SetError("the statement ran past its time limit of " + std::to_string(limits.timeoutMillis) + " ms");
    }
    return rc;
}

// ---------------------------------------------------------------------------
// The store
// ---------------------------------------------------------------------------

// What a prepared statement gives back: its columns and, per column, the
// server's type; and the text run for it (a select inside its row guard).
struct PgShape {
    std::vector<Sql1Column> columns;
    std::vector<Oid> types;
    std::string sql;
};

// A store table as the server knows it: its columns by number.
struct PgTable {
    const SQL1_DialTable* table = nullptr;
    std::unordered_map<int, std::string> columns;  // attnum -> name
};

class PgStore : public Sql1Store, public std::enable_shared_from_this<PgStore> {
public:
    explicit PgStore(const std::string& uri) : Sql1Store(uri) {
        char shown[1024];
        SQL1_RedactStore(uri.c_str(), shown, sizeof shown);
        display_ = shown;
        long pool = std::strtol(BSS1_GetEnv("SQL1_PG_POOL", ""), nullptr, 10);
        poolMax_ = pool > 0 && pool < 1000 ? static_cast<int>(pool) : kPoolDefault;
    }
    ~PgStore() override {
        for (PgConn* c : idle_) delete c;
    }
    SQL1_Dialect dialect() const override { return SQL1_Dialect::Postgres; }
    int newCursor(const std::shared_ptr<const SQL1_Translation>& tr, std::unique_ptr<Sql1Cursor>* cursor) override;

    // A connection of the pool, waiting for the server up to
    // kReconnectMillis when `patient`. 0 or a status.
    int acquire(PgConn** conn, bool patient = true);
    // Gives a connection back; a broken one is closed and ends its generation.
    void release(PgConn* conn);
    // The description of `tr`'s statement (cached). 0 or a status.
    int shape(const SQL1_Translation& tr, std::shared_ptr<const PgShape>* out);

protected:
    int open(const SQL1_StoreOptions* options, bool create, bool* created) override;
    int declaredColumns(std::vector<Sql1DeclaredColumn>* columns) override;
    int transaction(bool write, const std::function<int(Sql1Tx&)>& body) override;
    int dictionaryLoaded() override {
        PgConn* conn = nullptr;
        int rc = acquire(&conn, false);
        if (rc == SQL1_OK) rc = loadTables(conn);
        release(conn);
        return rc;
    }

private:
    int create(PgConn* conn, const SQL1_StoreOptions* options, bool* created);
    int loadTables(PgConn* conn);
    Sql1Column column(const PGresult* desc, int j) const;

    BSS1_Mutex poolMu_;
    BSS1_Condition poolCv_;
    MTR1_GaugedList<PgConn*> idle_ GUARDED_BY(poolMu_) = MTR1_GaugedList<PgConn*>(MTR1_PG_IDLE);
    int open_ GUARDED_BY(poolMu_) = 0;
    unsigned long generation_ GUARDED_BY(poolMu_) = 1;
    int poolMax_ = kPoolDefault;

    std::unordered_map<Oid, PgTable> oids_;  // fixed after open

    BSS1_Mutex shapeMu_;
    std::unordered_map<std::string, std::shared_ptr<const PgShape>> shapes_ GUARDED_BY(shapeMu_);
};

int PgStore::acquire(PgConn** conn, bool patient) {
    long long deadline = BSS1_MonotonicMillis() + busyMillis_;
    unsigned long generation = 0;
    {
        BSS1_MutexLock g(&poolMu_);
        for (;;) {
            while (!idle_.empty()) {
                PgConn* c = idle_.back();
                idle_.pop_back();
                if (c->generation == generation_ && c->idleAndAlive()) {
                    *conn = c;
                    return SQL1_OK;
                }
                if (c->generation == generation_) generation_++;  // the server dropped it: so the others too
                open_--;
                delete c;
            }
            if (open_ < poolMax_) break;
            if (!poolCv_.WaitUntil(&poolMu_, deadline)) {
                Sql1_SetError("no connection to " + display() + " became free in time");
                return SQL1_ST_BUSY;
            }
        }
        open_++;
        generation = generation_;
    }
    auto c = std::make_unique<PgConn>();
    long long until = BSS1_MonotonicMillis() + (patient ? kReconnectMillis : 0);
    int rc;
    while ((rc = c->connect(path(), display())) != SQL1_OK && BSS1_MonotonicMillis() < until) {
        c = std::make_unique<PgConn>();
        BSS1_Sleep(200);
    }
    if (rc != SQL1_OK) {
        BSS1_MutexLock g(&poolMu_);
        open_--;
        poolCv_.Signal();
        return rc;
    }
    c->generation = generation;
    *conn = c.release();
    return SQL1_OK;
}

void PgStore::release(PgConn* conn) {
    if (conn == nullptr) return;
    {
        BSS1_MutexLock g(&poolMu_);
        if (!conn->broken && !conn->dropped && conn->generation == generation_) {
            idle_.push_back(conn);
            poolCv_.Signal();
            return;
        }
        if (conn->broken && conn->generation == generation_) generation_++;
        open_--;
        poolCv_.Signal();
    }
    delete conn;
}

class PgTx : public Sql1Tx {
public:
    explicit PgTx(PgConn* conn) : conn_(conn) {}
    int run(const char* sql, const std::vector<std::string>& binds, const Sql1RowFn& row) override {
        return conn_->query(sql, binds, row);
    }

private:
    PgConn* conn_;
};

int PgStore::transaction(bool write, const std::function<int(Sql1Tx&)>& body) {
    PgConn* conn = nullptr;
    int rc = acquire(&conn);
    if (rc != SQL1_OK) return rc;
    rc = conn->exec("BEGIN");
    if (rc == SQL1_OK && write) rc = conn->exec(("SELECT pg_advisory_xact_lock(" + std::to_string(kLockKey) + ")").c_str());
    if (rc == SQL1_OK) {
        PgTx tx(conn);
        rc = body(tx);
    }
    if (!conn->broken) {
        std::string why = rc != SQL1_OK ? SQL1_LastError() : "";
        int end = conn->exec(rc == SQL1_OK ? "COMMIT" : "ROLLBACK");
        if (rc == SQL1_OK) rc = end;
        if (!why.empty()) Sql1_SetError(why);
    }
    release(conn);
    return rc;
}

int PgStore::open(const SQL1_StoreOptions* options, bool allowCreate, bool* created) {
    PgConn* conn = nullptr;
    int rc = acquire(&conn, false);
    if (rc != SQL1_OK) return rc;
    bool exists = false;
    rc = conn->query("SELECT to_regclass('csit_columns') IS NOT NULL", {},
                     [&](const char* const* v, int) { exists = v[0] != nullptr && v[0][0] == 't'; });
    if (rc == SQL1_OK && !exists) {
        if (!allowCreate) {
            Sql1_SetError(display() + " holds no hub store");
            rc = SQL1_ST_CONNBAD;
        } else {
            rc = create(conn, options, created);
        }
    }
    release(conn);
    return rc;
}

// The statements of a new store: the schema for PostgreSQL, the seed rows,
// the administrator, the declared columns and the version row.
int PgStore::create(PgConn* conn, const SQL1_StoreOptions* o, bool* created) {
    NewStore data;
    std::vector<Sql1DeclaredColumn> columns;
    int rc = newStoreData(o, &data);
    if (rc == SQL1_OK) rc = Sql1_SchemaColumns(data.schema, &columns);
    if (rc == SQL1_OK) rc = conn->exec("BEGIN");
    if (rc != SQL1_OK) return rc;
    // Another gateway may be making it: wait for it, then look again.
    rc = conn->exec(("SELECT pg_advisory_xact_lock(" + std::to_string(kLockKey) + ")").c_str());
    bool exists = false;
    // (Read from pg_class itself: a name looked up earlier in this session
    // stays cached as missing until the transaction ends.)
    if (rc == SQL1_OK) {
        rc = conn->query("SELECT count(*) FROM pg_class WHERE relname = 'csit_columns' "
                         "AND relnamespace = (SELECT oid FROM pg_namespace WHERE nspname = current_schema())",
                         {}, [&](const char* const* v, int) { exists = v[0] != nullptr && std::atoi(v[0]) > 0; });
    }
    if (rc == SQL1_OK && !exists) {
        rc = conn->exec(SQL1_PgSchema(data.schema).c_str());
        if (rc == SQL1_OK) rc = conn->exec(data.seed.c_str());
        if (rc == SQL1_OK)
            rc = conn->query("INSERT INTO CSIT_USERS (USERID, PWHASH, ENABLED, ADMIN) VALUES (?, ?, 'Y', 'Y')",
                             {data.admin, data.hash}, nullptr);
        if (rc == SQL1_OK)
            rc = conn->exec("CREATE TABLE CSIT_COLUMNS (TABLENAME VARCHAR(64) NOT NULL, COLNO INTEGER NOT NULL, "
                            "COLUMNNAME VARCHAR(64) NOT NULL, DECLTYPE VARCHAR(64) NOT NULL, "
                            "PRIMARY KEY (TABLENAME, COLNO)); "
                            "CREATE TABLE CSIT_STORE (NAME VARCHAR(32) NOT NULL PRIMARY KEY, VALUE VARCHAR(256))");
        for (size_t i = 0; rc == SQL1_OK && i < columns.size(); i++) {
            rc = conn->query("INSERT INTO CSIT_COLUMNS (TABLENAME, COLNO, COLUMNNAME, DECLTYPE) VALUES (?, ?, ?, ?)",
                             {columns[i].table, std::to_string(i), columns[i].column, columns[i].decl}, nullptr);
        }
        if (rc == SQL1_OK)
            rc = conn->query("INSERT INTO CSIT_STORE (NAME, VALUE) VALUES ('SCHEMA_VERSION', ?), ('CREATED', "
                             "to_char(now(), 'YYYY-MM-DD\"T\"HH24:MI:SSOF'))",
                             {kSchemaVersion}, nullptr);
    }
    std::string why = rc != SQL1_OK ? SQL1_LastError() : "";
    int end = conn->broken ? rc : conn->exec(rc == SQL1_OK ? "COMMIT" : "ROLLBACK");
    if (rc == SQL1_OK) rc = end;
    if (!why.empty()) Sql1_SetError(why);
    if (rc == SQL1_OK && !exists) {
        *created = true;
        RAS1_Printf(RAS1_THIS, __LINE__, "created store %s with administrator %s", display().c_str(), data.admin.c_str());
    }
    return rc;
}

int PgStore::declaredColumns(std::vector<Sql1DeclaredColumn>* columns) {
    PgConn* conn = nullptr;
    int rc = acquire(&conn, false);
    if (rc != SQL1_OK) return rc;
    rc = conn->query("SELECT TABLENAME, COLUMNNAME, DECLTYPE FROM CSIT_COLUMNS ORDER BY COLNO", {},
                     [&](const char* const* v, int) {
                         columns->push_back({v[0] != nullptr ? v[0] : "", v[1] != nullptr ? v[1] : "",
                                             v[2] != nullptr ? v[2] : ""});
                     });
    release(conn);
    return rc;
}

// The server's numbers of the store's tables and their columns, for the
// descriptors (read once the dictionary is known).
int PgStore::loadTables(PgConn* conn) {
    return conn->query("SELECT c.oid, c.relname, a.attnum, a.attname FROM pg_class c "
                       "JOIN pg_attribute a ON a.attrelid = c.oid "
                       "WHERE c.relnamespace = (SELECT oid FROM pg_namespace WHERE nspname = current_schema()) "
                       "AND c.relkind IN ('r', 'v', 'm', 'p') AND a.attnum > 0 AND NOT a.attisdropped",
                       {}, [&](const char* const* v, int) {
                           const SQL1_DialTable* t = find(v[1] != nullptr ? v[1] : "");
                           if (t == nullptr) return;
                           PgTable& pt = oids_[static_cast<Oid>(std::strtoul(v[0], nullptr, 10))];
                           pt.table = t;
                           pt.columns[std::atoi(v[2])] = v[3] != nullptr ? v[3] : "";
                       });
}

Sql1Column PgStore::column(const PGresult* desc, int j) const {
    Sql1Column c;
    c.name = PQfname(desc, j);
    c.type = SQL1_T_VARCHAR;
    c.maxLength = 4096;  // an expression: text, with room for a long value (as SQLite)
    auto t = oids_.find(PQftable(desc, j));
    if (t == oids_.end()) return c;
    auto a = t->second.columns.find(PQftablecol(desc, j));
    const SQL1_DialColumn* d = a != t->second.columns.end() ? t->second.table->column(a->second) : nullptr;
    if (d == nullptr) return c;
    c.type = d->type;
    c.maxLength = d->maxLength;
    // Not aliased: the column's own name, in its declared case.
    if (strcasecmp(c.name.c_str(), d->name.c_str()) == 0) c.name = d->name;
    return c;
}

int PgStore::shape(const SQL1_Translation& tr, std::shared_ptr<const PgShape>* out) {
    {
        BSS1_MutexLock g(&shapeMu_);
        auto it = shapes_.find(tr.sql);
        if (it != shapes_.end()) {
            *out = it->second;
            return SQL1_OK;
        }
    }
    if (oids_.empty()) return SQL1_ST_FAULT;
    auto s = std::make_shared<PgShape>();
    s->sql = tr.kind == SQL1_StmtKind::Select ? Sql1_PgGuardRows(tr.sql) : tr.sql;
    PgConn* conn = nullptr;
    int rc = acquire(&conn);
    std::string name;
    PGresult* desc = nullptr;
    if (rc == SQL1_OK) rc = conn->prepare(tr, s->sql, &name);
    if (rc == SQL1_OK) rc = conn->describe(name, &desc);
    release(conn);
    if (rc != SQL1_OK) return rc;
    if (PQnparams(desc) != static_cast<int>(tr.markers.size())) {
        Sql1_SetError("parameter markers other than ? are not supported");
        rc = SQL1_ST_SYNTAX;
    }
    for (int j = 0; rc == SQL1_OK && j < PQnfields(desc); j++) {
        s->columns.push_back(column(desc, j));
        s->types.push_back(PQftype(desc, j));
    }
    PQclear(desc);
    if (rc != SQL1_OK) return rc;
    BSS1_MutexLock g(&shapeMu_);
    if (shapes_.size() >= kShapesMax) shapes_.clear();
    shapes_[tr.sql] = s;
    *out = std::move(s);
    return SQL1_OK;
}

// ---------------------------------------------------------------------------
// Cursors
// ---------------------------------------------------------------------------

// A select's rows are read ahead at open, up to a bound; the rest come
// from the server as they are fetched (conn_ set until the last row). Any
// other statement's result is read whole at open (res_ holds it).
class PgCursor : public Sql1Cursor {
public:
    PgCursor(std::shared_ptr<PgStore> store, std::shared_ptr<const SQL1_Translation> tr,
             std::shared_ptr<const PgShape> shape)
        : store_(std::move(store)), tr_(std::move(tr)), shape_(std::move(shape)) {}
    ~PgCursor() override { close(); }
    PgCursor(const PgCursor&) = delete;
    PgCursor& operator=(const PgCursor&) = delete;

    const std::vector<Sql1Column>& columns() const override { return shape_->columns; }
    int open(const SQL1_Sqlda& in, const SQL1_Limits& limits, long long* spent) override;
    int next(const SQL1_Limits& limits, long long* spent) override;
    Sql1Kind kind(int j) override { return values_.kind(j); }
    int64_t asInt(int j) override { return values_.asInt(j); }
    double asReal(int j) override { return values_.asReal(j); }
    const char* asText(int j, size_t* n) override { return values_.asText(j, n); }
    const void* asBlob(int j, size_t* n) override { return values_.asBlob(j, n); }
    void close() override {
        values_.clear();
        ahead_.clear();
        PQclear(res_);
        res_ = nullptr;
        if (conn_ != nullptr) {
            conn_->abandon();
            store_->release(conn_);
            conn_ = nullptr;
        }
    }
    long changes() const override { return changes_; }

private:
    // Ends an audited change's transaction on `conn`: its audit row (when
    // `rc` is 0), then commit, or roll back on a failure.
    int endAudited(PgConn* conn, int rc, const SQL1_Sqlda& in, long rows) {
        PgTx tx(conn);
        if (rc == SQL1_OK) rc = Sql1_WriteAudit(tx, *audit, tr_.get(), &in, rows);
        int end = conn->broken ? rc : conn->exec(rc == SQL1_OK ? "COMMIT" : "ROLLBACK");
        return rc == SQL1_OK ? end : rc;
    }
    // `res` as the current row (row_ of it); 0, or SQL1_ST_EXEC when it has
    // other columns than described.
    int current(PGresult* res);
    // Reads the select's first rows ahead (see Sql1PgAhead), then steps to
    // the first: 0, SQL1_ST_EOD or a status, as for open.
    int readAhead(const SQL1_Limits& limits, long long* spent);

    std::shared_ptr<PgStore> store_;
    std::shared_ptr<const SQL1_Translation> tr_;
    std::shared_ptr<const PgShape> shape_;
    PgConn* conn_ = nullptr;   // the pool's, while a select's rows are read
    PGresult* res_ = nullptr;  // the current row, or a whole result
    Sql1PgAhead ahead_;
    int row_ = 0;
    long changes_ = 0;
    Sql1PgValues values_;
};

int PgCursor::open(const SQL1_Sqlda& in, const SQL1_Limits& limits, long long* spent) {
    close();
    Sql1PgParams p;
    p.build(in, tr_->markers.size());
    PgConn* conn = nullptr;
    int rc = store_->acquire(&conn);
    if (rc != SQL1_OK) return rc;
    std::string name;
    PGresult* r = nullptr;
    const bool audited = audit != nullptr && Sql1_Changes(*tr_);
    if (audited) rc = conn->exec("BEGIN");
    if (rc == SQL1_OK && !tr_->record.empty()) {  // record the action first, so that the select finds it
        rc = conn->prepare(*tr_, tr_->record, &name);
        if (rc == SQL1_OK) rc = conn->run(name, p, limits, spent, &r);
        PQclear(r);
        r = nullptr;
        if (audited) rc = endAudited(conn, rc, in, 1);  // committed before the select's rows are read
    }
    bool rows = tr_->kind == SQL1_StmtKind::Select;
    if (rc == SQL1_OK) rc = conn->prepare(*tr_, shape_->sql, &name);
    if (rc == SQL1_OK) rc = rows ? conn->send(name, p, limits, *spent, true) : conn->run(name, p, limits, spent, &r);
    if (rc == SQL1_OK && rows) {
        conn_ = conn;
        return readAhead(limits, spent);
    }
    if (audited && !rows) rc = endAudited(conn, rc, in, rc == SQL1_OK ? std::strtol(PQcmdTuples(r), nullptr, 10) : 0);
    store_->release(conn);
    if (rc != SQL1_OK) {
        PQclear(r);
        return rc;
    }
    changes_ = std::strtol(PQcmdTuples(r), nullptr, 10);
    rc = current(r);
    return rc != SQL1_OK ? rc : PQntuples(res_) > 0 ? SQL1_OK : SQL1_ST_EOD;
}

int PgCursor::readAhead(const SQL1_Limits& limits, long long* spent) {
    int rc = SQL1_OK;
    while (rc == SQL1_OK && !ahead_.full()) {
        PGresult* r = nullptr;
        if ((rc = conn_->row(limits, spent, &r)) == SQL1_OK) ahead_.push(r);
    }
    if (rc != SQL1_OK) {
        store_->release(conn_);
        conn_ = nullptr;
    }
    if (rc != SQL1_OK && rc != SQL1_ST_EOD) {
        ahead_.clear();
        return rc;
    }
    return next(limits, spent);
}

int PgCursor::next(const SQL1_Limits& limits, long long* spent) {
    if (PGresult* r = ahead_.pop()) {
        values_.clear();
        PQclear(res_);
        return current(r);
    }
    if (conn_ == nullptr) {  // a whole result, or the end of a select
        if (res_ == nullptr || ++row_ >= PQntuples(res_)) return SQL1_ST_EOD;
        values_.set(res_, row_, &shape_->types);
        return SQL1_OK;
    }
    values_.clear();
    PQclear(res_);
    res_ = nullptr;
    PGresult* r = nullptr;
    int rc = conn_->row(limits, spent, &r);
    if (rc != SQL1_OK) {
        store_->release(conn_);
        conn_ = nullptr;
        return rc;
    }
    return current(r);
}

int PgCursor::current(PGresult* res) {
    res_ = res;
    row_ = 0;
    values_.set(res_, row_, &shape_->types);
    if (PQnfields(res_) == static_cast<int>(shape_->columns.size())) return SQL1_OK;
    // The table changed under a cached description.
    close();
    Sql1_SetError("the statement's result no longer has the columns it was described with");
    return SQL1_ST_EXEC;
}

int PgStore::newCursor(const std::shared_ptr<const SQL1_Translation>& tr, std::unique_ptr<Sql1Cursor>* cursor) {
    // SQLite's authorizer refuses the same there.
    if (Sql1_WritesSystemTable(*tr)) return SQL1_ST_DENIED;
    std::shared_ptr<const PgShape> s;
    int rc = shape(*tr, &s);
    if (rc == SQL1_OK) *cursor = std::make_unique<PgCursor>(shared_from_this(), tr, std::move(s));
    return rc;
}

}  // namespace

std::shared_ptr<Sql1Store> Sql1_NewPgStore(const std::string& uri) { return std::make_shared<PgStore>(uri); }

int Sql1_PgExec(const char* uri, const char* sql, SQL1_RowCallback row, void* context) {
    char shown[1024];
    SQL1_RedactStore(uri, shown, sizeof shown);
    PgConn conn;
    int rc = conn.connect(uri, shown);
    return rc == SQL1_OK ? conn.script(sql, row, context) : rc;
}
