// sql1lite: the SQLite backend of the hub store (see sql1int.h): a store
// file with its pool of connections (each one in sql1liteconn.cpp), the
// cursors of requests, creation from schema and seed.
#include <fcntl.h>
#include <sodium.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/bss1.h"
#include "metrics/mtr1.h"
#include "trace/ras1.h"
#include "sql_store/sql1int.h"
#include "sql_client/sql1limits.h"
#include "sql_sqlite/sql1liteconn.h"
#include "sql_sqlite/sql1mem.h"

RAS1_UNIT("sql1lite");

namespace {

bool fileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

class LiteStore;

// ---------------------------------------------------------------------------
// Cursors
// ---------------------------------------------------------------------------

template <class T>
T readAs(const char* data) {
    T v;
    std::memcpy(&v, data, sizeof v);
    return v;
}

// Binds input entry `v` to marker k (1-based).
int bindOne(sqlite3_stmt* st, int k, const SQL1_SqlVar* v) {
    if (v->nullInd < 0) return sqlite3_bind_null(st, k);
    const char* d = v->data;
    switch (v->type) {
    case SQL1_T_VARCHAR:
    case SQL1_T_NVARCHAR:
    case SQL1_T_CHAR:
    case SQL1_T_NCHAR:
    case SQL1_T_DECIMAL: {
        std::string_view t = Sql1_InputText(*v);
        return sqlite3_bind_text(st, k, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    }
    case SQL1_T_SMALLINT:
        return sqlite3_bind_int64(st, k, readAs<int16_t>(d));
    case SQL1_T_USMALLINT:
        return sqlite3_bind_int64(st, k, readAs<uint16_t>(d));
    case SQL1_T_INTEGER:
        return sqlite3_bind_int64(st, k, readAs<int32_t>(d));
    case SQL1_T_UINTEGER:
        return sqlite3_bind_int64(st, k, readAs<uint32_t>(d));
    case SQL1_T_BIGINT:
        return sqlite3_bind_int64(st, k, readAs<int64_t>(d));
    case SQL1_T_UBIGINT: {
        uint64_t u = readAs<uint64_t>(d);
        if (u > static_cast<uint64_t>(INT64_MAX)) return sqlite3_bind_double(st, k, static_cast<double>(u));
        return sqlite3_bind_int64(st, k, static_cast<int64_t>(u));
    }
    case SQL1_T_DOUBLE:
    case SQL1_T_FLOAT8:
        return sqlite3_bind_double(st, k, readAs<double>(d));
    default:  // 1008 and anything else: bytes
        return sqlite3_bind_blob(st, k, d, v->length != 0 ? std::min(v->length, v->maxLength) : v->maxLength,
                                 SQLITE_TRANSIENT);
    }
}

// Virtual machine steps between two looks of the progress handler: a look
// costs a clock reading, and this many steps take well under a millisecond.
constexpr int kProgressSteps = 1000;
// How often a running statement asks its `cancelled` callback.
constexpr long long kAskMillis = 100;

// What the progress handler of one step looks at.
struct StepWatch {
    const SQL1_Limits* limits;
    long long deadline;     // monotonic ms; 0: no time limit
    long long nextAsk;      // when to ask `cancelled` next
    int stopped = SQL1_OK;  // SQL1_ST_TIMEOUT or SQL1_ST_CANCELLED once it stopped the step
};

// Why the statement must stop now (0: it may go on).
int stopReason(StepWatch* w, long long now) {
    const SQL1_Limits* l = w->limits;
    if (w->deadline != 0 && now >= w->deadline) return SQL1_ST_TIMEOUT;
    if (l->cancel != nullptr && l->cancel->load(std::memory_order_relaxed)) return SQL1_ST_CANCELLED;
    if (l->cancelled != nullptr && now >= w->nextAsk) {
        w->nextAsk = now + kAskMillis;
        if (l->cancelled(l->arg)) return SQL1_ST_CANCELLED;
    }
    return SQL1_OK;
}

// SQLite's progress handler: a non-zero result interrupts the statement.
int onProgress(void* arg) {
    auto* w = static_cast<StepWatch*>(arg);
    w->stopped = stopReason(w, BSS1_MonotonicMillis());
    return w->stopped != SQL1_OK ? 1 : 0;
}

bool hasLimits(const SQL1_Limits& l) { return l.timeoutMillis > 0 || l.cancel != nullptr || l.cancelled != nullptr; }

// A request's statement on a connection of its own, held until the cursor goes.
class LiteCursor : public Sql1Cursor {
public:
    LiteCursor(std::shared_ptr<LiteStore> store, std::shared_ptr<const SQL1_Translation> tr)
        : store_(std::move(store)), tr_(std::move(tr)) {}
    ~LiteCursor() override;
    LiteCursor(const LiteCursor&) = delete;
    LiteCursor& operator=(const LiteCursor&) = delete;

    int init();
    const std::vector<Sql1Column>& columns() const override { return columns_; }
    int open(const SQL1_Sqlda& in, const SQL1_Limits& limits, long long* spent) override;
    int next(const SQL1_Limits& limits, long long* spent) override;
    Sql1Kind kind(int j) override {
        switch (sqlite3_column_type(st_, j)) {
        case SQLITE_NULL: return Sql1Kind::Null;
        case SQLITE_INTEGER: return Sql1Kind::Int;
        case SQLITE_FLOAT: return Sql1Kind::Real;
        case SQLITE_BLOB: return Sql1Kind::Blob;
        default: return Sql1Kind::Text;
        }
    }
    int64_t asInt(int j) override { return sqlite3_column_int64(st_, j); }
    double asReal(int j) override { return sqlite3_column_double(st_, j); }
    const char* asText(int j, size_t* n) override {
        const char* t = reinterpret_cast<const char*>(sqlite3_column_text(st_, j));
        *n = static_cast<size_t>(sqlite3_column_bytes(st_, j));
        return t;
    }
    const void* asBlob(int j, size_t* n) override {
        const void* b = sqlite3_column_blob(st_, j);
        *n = static_cast<size_t>(sqlite3_column_bytes(st_, j));
        return b;
    }
    void close() override {
        Sql1MemScope armed(&budget_);
        sqlite3_reset(st_);
    }
    long changes() const override { return audited_ ? changes_ : sqlite3_changes(conn_->db); }

private:
    int bind(sqlite3_stmt* st, const SQL1_Sqlda& in);
    // Ends the transaction of an audited change: the audit row after the
    // change (`rc` its status), then commit, or roll back on a failure.
    int endAudited(int rc, const SQL1_Sqlda& in);
    int step(const SQL1_Limits& limits, long long* spent);
    // The status of SQLite's failure `src` on the connection, its text set.
    int failure(int src);

    std::shared_ptr<LiteStore> store_;
    std::shared_ptr<const SQL1_Translation> tr_;
    Sql1Conn* conn_ = nullptr;
    sqlite3_stmt* st_ = nullptr;
    sqlite3_stmt* record_ = nullptr;  // the action table's recording insert, or null
    std::vector<Sql1Column> columns_;
    Sql1MemBudget budget_;  // armed while the statement prepares, runs and resets
    bool audited_ = false;  // the last open changed the store in a transaction with its audit row
    long changes_ = 0;      // what that change did (the audit row's insert counts too in SQLite's)
};

// ---------------------------------------------------------------------------
// The store
// ---------------------------------------------------------------------------

class LiteStore : public Sql1Store, public std::enable_shared_from_this<LiteStore> {
public:
    explicit LiteStore(const std::string& path) : Sql1Store(path), usersStamp_(path + "-users") {}
    ~LiteStore() override {
        for (Sql1Conn* c : idle_) delete c;
    }
    SQL1_Dialect dialect() const override { return SQL1_Dialect::Sqlite; }
    int newCursor(const std::shared_ptr<const SQL1_Translation>& tr, std::unique_ptr<Sql1Cursor>* cursor) override {
        auto c = std::make_unique<LiteCursor>(shared_from_this(), tr);
        int rc = c->init();
        if (rc == SQL1_OK) *cursor = std::move(c);
        return rc;
    }

    // A connection of the pool (give it back with release). 0 or a status.
    int acquire(Sql1Conn** conn);
    void release(Sql1Conn* conn);

protected:
    int open(const SQL1_StoreOptions* options, bool create, bool* created) override;
    int declaredColumns(std::vector<Sql1DeclaredColumn>* columns) override;
    int transaction(bool write, const std::function<int(Sql1Tx&)>& body) override;
    // The users' stamp: a file beside the store ("<store>-users") that grows
    // by a byte with every change of users, so that a serving process sees a
    // change made by another (`vemsd user ...`) with one stat, without a
    // read of the store on every logon. Its identity and size are the token.
    uint64_t usersToken() override;
    void usersChanged() override;

private:
    const std::string usersStamp_;  // the users' stamp, looked at on every logon
    int create(Sql1Conn* conn, const SQL1_StoreOptions* options, bool* created);
    // Gives a store made before users had an administrator flag its ADMIN
    // column; the users it held then (its administrators) keep their rights.
    int upgradeUsers(Sql1Conn* conn);
    // Gives a store made before it had them the indexes of the current
    // schema (the long names' index on O4SRV.TNAME). A store where the index
    // cannot be made (read-only) still opens: it is only slower.
    void upgradeIndexes(Sql1Conn* conn);

    BSS1_Mutex poolMu_;
    MTR1_GaugedList<Sql1Conn*> idle_ GUARDED_BY(poolMu_) = MTR1_GaugedList<Sql1Conn*>(MTR1_SQLITE_IDLE);
    int openCount_ GUARDED_BY(poolMu_) = 0;
};

class LiteTx : public Sql1Tx {
public:
    explicit LiteTx(Sql1Conn* conn) : conn_(conn) {}
    int run(const char* sql, const std::vector<std::string>& binds, const Sql1RowFn& row) override {
        return Sql1_LiteRunInternal(conn_, sql, binds, row);
    }

private:
    Sql1Conn* conn_;
};

int LiteStore::transaction(bool write, const std::function<int(Sql1Tx&)>& body) {
    Sql1Conn* conn = nullptr;
    int rc = acquire(&conn);
    if (rc != SQL1_OK) return rc;
    // The bracketing statements stay prepared on the connection: a logon's
    // read runs in one of these on every request.
    rc = Sql1_LiteRunInternal(conn, write ? "BEGIN IMMEDIATE" : "BEGIN", {}, {});
    if (rc == SQL1_OK) {
        LiteTx tx(conn);
        rc = body(tx);
        int end = Sql1_LiteRunInternal(conn, rc == SQL1_OK ? "COMMIT" : "ROLLBACK", {}, {});
        if (rc == SQL1_OK) rc = end;
    }
    release(conn);
    return rc;
}

int LiteStore::open(const SQL1_StoreOptions* options, bool allowCreate, bool* created) {
    bool existed = fileExists(path());
    if (!existed && !allowCreate) {
        Sql1_SetError("no store at " + path());
        return SQL1_ST_CONNLOST;
    }
    // A new store holds the users' password hashes: it is made readable by
    // its owner only, before SQLite opens it; its WAL and shared-memory
    // files take their mode from it.
    if (!existed) {
        int fd = ::open(path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    }
    auto conn = std::make_unique<Sql1Conn>();
    int rc = conn->open(path(), allowCreate, busyMillis_);
    bool empty = false;
    if (rc == SQL1_OK) {
        rc = Sql1_LiteRunInternal(conn.get(), "SELECT count(*) FROM sqlite_master", {},
                         [&](const char* const* v, int) { empty = std::atoi(v[0] != nullptr ? v[0] : "0") == 0; });
    }
    if (rc == SQL1_OK && empty) {
        if (!allowCreate) {
            Sql1_SetError(path() + " is not a hub store");
            rc = SQL1_ST_CONNBAD;
        } else {
            rc = create(conn.get(), options, created);
        }
    }
    if (rc == SQL1_OK) rc = upgradeUsers(conn.get());
    if (rc == SQL1_OK) upgradeIndexes(conn.get());
    if (rc == SQL1_OK && !fileExists(usersStamp_)) usersChanged();
    if (rc == SQL1_OK) {
        BSS1_MutexLock g(&poolMu_);
        idle_.push_back(conn.release());
        openCount_++;
    }
    return rc;
}

uint64_t LiteStore::usersToken() {
    struct stat st;
    if (::stat(usersStamp_.c_str(), &st) != 0) return 0;
    uint64_t token = static_cast<uint64_t>(st.st_ino) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(st.st_size);
    return token != 0 ? token : 1;
}

void LiteStore::usersChanged() {
    int fd = ::open(usersStamp_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool marked = fd >= 0 && ::write(fd, "\n", 1) == 1;
    if (fd >= 0) ::close(fd);
    // A stamp that cannot grow must not be trusted: without it, every logon reads.
    if (!marked) {
        RAS1_Printf(RAS1_THIS, __LINE__, "cannot mark the users' change in %s: %s", usersStamp_.c_str(),
                    std::strerror(errno));
        (void)::unlink(usersStamp_.c_str());
    }
}

// Schema, seed rows and the administrator, in one transaction.
int LiteStore::create(Sql1Conn* conn, const SQL1_StoreOptions* o, bool* created) {
    NewStore data;
    int rc = newStoreData(o, &data);
    if (rc == SQL1_OK) rc = conn->execInternal("BEGIN IMMEDIATE");
    if (rc != SQL1_OK) return rc;
    // Another process or thread may have created it meanwhile.
    bool empty = true;
    rc = Sql1_LiteRunInternal(conn, "SELECT count(*) FROM sqlite_master", {},
                     [&](const char* const* v, int) { empty = std::atoi(v[0] != nullptr ? v[0] : "0") == 0; });
    if (rc != SQL1_OK || !empty) {
        int end = conn->execInternal("COMMIT");
        return rc != SQL1_OK ? rc : end;
    }
    rc = conn->execInternal(data.schema.c_str());
    if (rc == SQL1_OK) rc = conn->execInternal(data.seed.c_str());
    if (rc == SQL1_OK) {
        rc = Sql1_LiteRunInternal(conn, "INSERT INTO CSIT_USERS (USERID, PWHASH, ENABLED, ADMIN) VALUES (?, ?, 'Y', 'Y')",
                         {data.admin, data.hash}, nullptr);
    }
    rc = conn->execInternal(rc == SQL1_OK ? "COMMIT" : "ROLLBACK") == SQL1_OK ? rc : SQL1_ST_IOERR;
    if (rc == SQL1_OK) {
        *created = true;
        RAS1_Printf(RAS1_THIS, __LINE__, "created store %s with administrator %s", path().c_str(), data.admin.c_str());
    }
    return rc;
}

int LiteStore::upgradeUsers(Sql1Conn* conn) {
    auto hasAdmin = [&](bool* has) {
        *has = false;
        return Sql1_LiteRunInternal(conn, "SELECT 1 FROM pragma_table_info('CSIT_USERS') WHERE name = 'ADMIN'", {},
                           [&](const char* const*, int) { *has = true; });
    };
    bool has = false;
    int rc = hasAdmin(&has);
    if (rc != SQL1_OK || has) return rc;
    // Another process may be upgrading the same file: look again once the
    // write lock is held.
    rc = conn->execInternal("BEGIN IMMEDIATE");
    if (rc == SQL1_OK) rc = hasAdmin(&has);
    if (rc == SQL1_OK && !has)
        rc = conn->execInternal("ALTER TABLE CSIT_USERS ADD COLUMN ADMIN CHAR(1) NOT NULL DEFAULT 'N'; "
                                "UPDATE CSIT_USERS SET ADMIN = 'Y'");
    int end = conn->execInternal(rc == SQL1_OK ? "COMMIT" : "ROLLBACK");
    if (rc == SQL1_OK && !has) RAS1_Printf(RAS1_THIS, __LINE__, "store %s: users have an administrator flag now", path().c_str());
    return rc == SQL1_OK ? end : rc;
}

void LiteStore::upgradeIndexes(Sql1Conn* conn) {
    // Only a store that has the table and lacks the index needs the write lock.
    auto missing = [&](bool* lacks) {
        *lacks = false;
        return Sql1_LiteRunInternal(conn,
                           "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'O4SRV.TNAME' AND NOT EXISTS "
                           "(SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'O4SRV.TNAME_FULLNAME')",
                           {}, [&](const char* const*, int) { *lacks = true; });
    };
    bool lacks = false;
    if (missing(&lacks) != SQL1_OK || !lacks) return;
    // The index keeps one situation per long name, as in a new store; a store
    // that already holds two of one name gets a plain index of the same name.
    int rc = conn->execInternal("BEGIN IMMEDIATE");
    bool unique = true;
    if (rc == SQL1_OK) {
        // A failed statement is undone alone: the transaction goes on.
        rc = conn->execInternal("CREATE UNIQUE INDEX IF NOT EXISTS \"O4SRV.TNAME_FULLNAME\" ON \"O4SRV.TNAME\" (FULLNAME)");
        if (rc == SQL1_ST_CONSTRAINT) {
            unique = false;
            rc = conn->execInternal("CREATE INDEX IF NOT EXISTS \"O4SRV.TNAME_FULLNAME\" ON \"O4SRV.TNAME\" (FULLNAME)");
        }
    }
    int end = conn->execInternal(rc == SQL1_OK ? "COMMIT" : "ROLLBACK");
    if (rc == SQL1_OK && end == SQL1_OK)
        RAS1_Printf(RAS1_THIS, __LINE__, "store %s: long names have an index now%s", path().c_str(),
                    unique ? "" : " (not unique: some long names are there twice)");
    else
        RAS1_Printf(RAS1_THIS, __LINE__, "store %s: no index on long names (%d): %s", path().c_str(), rc, SQL1_LastError());
}

// The columns of every table and view of an open SQLite database.
int liteColumns(Sql1Conn* conn, const std::string& name, std::vector<Sql1DeclaredColumn>* columns) {
    std::vector<std::string> names;
    int rc = Sql1_LiteRunInternal(conn, "SELECT name FROM sqlite_master WHERE type IN ('table','view')", {},
                         [&](const char* const* v, int) { names.emplace_back(v[0] != nullptr ? v[0] : ""); });
    bool hubStore = false;
    for (size_t i = 0; rc == SQL1_OK && i < names.size(); i++) {
        if (names[i] == "CSIT_TABLES") hubStore = true;
        if (Sql1_InternalName(names[i].c_str())) continue;
        rc = Sql1_LiteRunInternal(conn, "SELECT name, type FROM pragma_table_info(?)", {names[i]},
                         [&](const char* const* v, int) {
                             columns->push_back({names[i], v[0] != nullptr ? v[0] : "", v[1] != nullptr ? v[1] : ""});
                         });
    }
    if (rc == SQL1_OK && !hubStore) {
        Sql1_SetError(name + " is not a hub store");
        return SQL1_ST_CONNBAD;
    }
    return rc;
}

int LiteStore::declaredColumns(std::vector<Sql1DeclaredColumn>* columns) {
    Sql1Conn* conn = nullptr;
    int rc = acquire(&conn);
    if (rc != SQL1_OK) return rc;
    rc = liteColumns(conn, path(), columns);
    release(conn);
    return rc;
}

int LiteStore::acquire(Sql1Conn** conn) {
    // A request holds its connection from creation to release; beyond this
    // many open connections a store refuses more rather than exhaust files.
    constexpr int kMaxOpen = 128;
    {
        BSS1_MutexLock g(&poolMu_);
        if (!idle_.empty()) {
            *conn = idle_.back();
            idle_.pop_back();
            return SQL1_OK;
        }
        if (openCount_ >= kMaxOpen) {
            Sql1_SetError("too many open requests on store " + path());
            return SQL1_ST_BUSY;
        }
        openCount_++;
    }
    auto c = std::make_unique<Sql1Conn>();
    int rc = c->open(path(), false, busyMillis_);
    if (rc != SQL1_OK) {
        BSS1_MutexLock g(&poolMu_);
        openCount_--;
        return rc;
    }
    *conn = c.release();
    return SQL1_OK;
}

void LiteStore::release(Sql1Conn* conn) {
    // Idle connections kept for reuse: as many as the HTTP layer runs requests
    // at once, so a loaded gateway does not reopen (and re-read the schema of)
    // a connection for most requests.
    constexpr size_t kMaxIdle = 64;
    if (conn == nullptr) return;
    {
        BSS1_MutexLock g(&poolMu_);
        if (idle_.size() < kMaxIdle) {
            idle_.push_back(conn);
            return;
        }
        openCount_--;
    }
    delete conn;
}

// ---------------------------------------------------------------------------
// Cursor operations
// ---------------------------------------------------------------------------

LiteCursor::~LiteCursor() {
    if (conn_ == nullptr) return;
    if (st_ != nullptr) conn_->giveBack(tr_->sql, st_);
    if (record_ != nullptr) conn_->giveBack(tr_->record, record_);
    store_->release(conn_);
}

int LiteCursor::init() {
    int rc = store_->acquire(&conn_);
    if (rc != SQL1_OK) return rc;
    Sql1_RestartBudget(&budget_);
    {
        Sql1MemScope armed(&budget_);
        rc = conn_->acquire(tr_->sql, &st_);
        if (rc == SQL1_OK && !tr_->record.empty()) rc = conn_->acquire(tr_->record, &record_);
    }
    if (rc != SQL1_OK && budget_.hit) {
        Sql1_SetError(Sql1_MemoryRefused());
        rc = SQL1_ST_MEMORY_LIMIT;
    }
    if (rc == SQL1_OK && sqlite3_bind_parameter_count(st_) != static_cast<int>(tr_->markers.size())) {
        Sql1_SetError("parameter markers other than ? are not supported");
        rc = SQL1_ST_SYNTAX;
    }
    int n = rc == SQL1_OK ? sqlite3_column_count(st_) : 0;
    for (int j = 0; j < n; j++) {
        Sql1Column c;
        const char* decl = sqlite3_column_decltype(st_, j);
        // An expression has no declared type: text, with room for a long value.
        SQL1_TypeFromDecl(decl, decl == nullptr ? 4096 : 256, &c.type, &c.maxLength);
        const char* name = sqlite3_column_name(st_, j);
        c.name = name != nullptr ? name : "";
        columns_.push_back(std::move(c));
    }
    return rc;
}

int LiteCursor::bind(sqlite3_stmt* st, const SQL1_Sqlda& in) {
    for (uint16_t i = 0; i < in.used && i < tr_->markers.size(); i++) {
        int rc = bindOne(st, i + 1, &in.var[i]);
        if (rc != SQLITE_OK) {
            Sql1_SetError(sqlite3_errmsg(conn_->db));
            return Sql1_LiteStatus(rc);
        }
    }
    return SQL1_OK;
}

// Steps the statement under its limits: 0 with a row, SQL1_ST_EOD at the
// end, else a status.
int LiteCursor::step(const SQL1_Limits& limits, long long* spent) {
    Sql1MemScope armed(&budget_);
    int stopped = SQL1_OK;
    int src;
    if (!hasLimits(limits)) {
        src = sqlite3_step(st_);
    } else {
        long long start = BSS1_MonotonicMillis();
        long long left = limits.timeoutMillis - *spent;
        StepWatch w{&limits, limits.timeoutMillis > 0 ? start + std::max(left, 0LL) : 0, start};
        stopped = stopReason(&w, start);
        src = SQLITE_INTERRUPT;
        if (stopped == SQL1_OK) {
            sqlite3_progress_handler(conn_->db, kProgressSteps, onProgress, &w);
            src = sqlite3_step(st_);
            sqlite3_progress_handler(conn_->db, 0, nullptr, nullptr);
            *spent += BSS1_MonotonicMillis() - start;
            if (src == SQLITE_INTERRUPT) stopped = w.stopped;
        }
    }
    if (src == SQLITE_ROW) return SQL1_OK;
    if (src == SQLITE_DONE) return SQL1_ST_EOD;
    if (stopped != SQL1_OK) {
        Sql1_SetError(stopped == SQL1_ST_TIMEOUT
                          ? "the statement ran past its time limit of " + std::to_string(limits.timeoutMillis) + " ms"
                          : std::string("the statement was cancelled"));
        sqlite3_reset(st_);
        return stopped;
    }
    return failure(src);
}

int LiteCursor::failure(int src) {
    if ((src & 0xFF) == SQLITE_NOMEM && budget_.hit) {
        Sql1_SetError(Sql1_MemoryRefused());
        return SQL1_ST_MEMORY_LIMIT;
    }
    Sql1_SetError((src & 0xFF) == SQLITE_TOOBIG ? Sql1_ValueRefused() : std::string(sqlite3_errmsg(conn_->db)));
    return Sql1_LiteStatus(src);
}

int LiteCursor::open(const SQL1_Sqlda& in, const SQL1_Limits& limits, long long* spent) {
    Sql1_RestartBudget(&budget_);
    Sql1MemScope armed(&budget_);
    sqlite3_reset(st_);
    audited_ = audit != nullptr && Sql1_Changes(*tr_);
    int rc = audited_ ? Sql1_LiteRunInternal(conn_, "BEGIN IMMEDIATE", {}, {}) : SQL1_OK;
    if (rc != SQL1_OK) return rc;
    if (record_ != nullptr) {  // record the action first, so that the select finds it
        sqlite3_reset(record_);
        rc = bind(record_, in);
        int src = rc == SQL1_OK ? sqlite3_step(record_) : SQLITE_OK;
        if (rc == SQL1_OK && src != SQLITE_DONE) rc = failure(src);
        sqlite3_reset(record_);
        if (audited_) rc = endAudited(rc, in);  // committed before the select's rows are read
    }
    if (rc == SQL1_OK) rc = bind(st_, in);
    if (rc == SQL1_OK) rc = step(limits, spent);
    if (audited_ && record_ == nullptr) rc = endAudited(rc, in);
    return rc;
}

int LiteCursor::endAudited(int rc, const SQL1_Sqlda& in) {
    if (rc == SQL1_OK || rc == SQL1_ST_EOD) {
        changes_ = sqlite3_changes(conn_->db);
        LiteTx tx(conn_);
        int st = Sql1_WriteAudit(tx, *audit, tr_.get(), &in, changes_);
        if (st != SQL1_OK) rc = st;
    }
    if (record_ == nullptr) sqlite3_reset(st_);  // a change has no rows to keep
    bool keep = rc == SQL1_OK || rc == SQL1_ST_EOD;
    int end = Sql1_LiteRunInternal(conn_, keep ? "COMMIT" : "ROLLBACK", {}, {});
    return keep && end != SQL1_OK ? end : rc;
}

int LiteCursor::next(const SQL1_Limits& limits, long long* spent) { return step(limits, spent); }

struct ExecRows {
    SQL1_RowCallback row;
    void* context;
};
int execRow(void* arg, int columns, char** values, char** names) {
    auto* r = static_cast<ExecRows*>(arg);
    r->row(r->context, columns, values, names);
    return 0;
}

}  // namespace

std::shared_ptr<Sql1Store> Sql1_NewLiteStore(const std::string& path) { return std::make_shared<LiteStore>(path); }

int Sql1_LiteExec(const char* path, const char* sql, SQL1_RowCallback row, void* context) {
    sqlite3* db = nullptr;
    int rc = SQL1_OK;
    Sql1_LiteConfigure();
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        Sql1_SetError(std::string("cannot open ") + path + ": " + (db != nullptr ? sqlite3_errmsg(db) : "no memory"));
        rc = SQL1_ST_CONNLOST;
    }
    if (rc == SQL1_OK) {
        sqlite3_busy_timeout(db, 5000);
        ExecRows rows{row, context};
        char* error = nullptr;
        if (sqlite3_exec(db, sql, row != nullptr ? execRow : nullptr, &rows, &error) != SQLITE_OK) {
            Sql1_SetError(error != nullptr ? error : sqlite3_errmsg(db));
            rc = SQL1_ST_SYNTAX;
        }
        sqlite3_free(error);
    }
    sqlite3_close(db);
    return rc;
}

int Sql1_SchemaColumns(const std::string& schema, std::vector<Sql1DeclaredColumn>* columns) {
    Sql1Conn conn;
    int rc = conn.open(":memory:", true, 0);
    if (rc == SQL1_OK) rc = conn.execInternal(schema.c_str());
    if (rc == SQL1_OK) rc = liteColumns(&conn, "the schema", columns);
    return rc;
}

