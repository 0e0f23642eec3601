// sql1store: the hub store (SQLite file) behind the sql1 layer: connections
// and their pool, creation from schema and seed, the dictionary, settings,
// users, the server registry with servers.conf, and the test hooks.
#include <fcntl.h>
#include <limits.h>
#include <sodium.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "bss1/bss1.h"
#include "ras1/ras1.h"
#include "sql1/sql1int.h"

// The module name given to the trace macros; the RAS1_FLOW and RAS1_Printf calls further down
// report under it.
RAS1_UNIT("sql1store");

namespace {

// Each thread keeps its own last failure text, so a failure on one request's thread never
// overwrites another's. The pointer SQL1_LastError hands out stays valid until the same thread
// records its next failure.
thread_local std::string tLastError;

// Upper-cases byte by byte through toupper. The cast to unsigned char keeps bytes above 127 from
// reaching toupper as negative values. Every key of tables_ and of the server map is made with it,
// so those look-ups ignore case.
std::string upper(std::string_view s) {
    std::string u(s);
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

// The size test runs first, so strncasecmp never reads past the end of a shorter s. For example,
// "sql" against "sqlite:" is false without any comparison.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

// The layer's own tables and SQLite's: never reachable by client statements.
bool internalName(const char* name) {
    return name != nullptr &&
           (startsWithNoCase(name, "CSIT_") || startsWithNoCase(name, "sqlite_") || startsWithNoCase(name, "pragma_"));
}

// Statements sent through the layer may read every store table, write every
// table but the system ones, and nothing else (no DDL, PRAGMA, ATTACH,
// transactions). The layer's own statements run in internal mode.
int authorize(void* arg, int action, const char* a, const char*, const char*, const char*) {
    // arg is the connection that open registered with sqlite3_set_authorizer. SQLite calls this
    // while a statement is prepared, not while it runs.
    const Sql1Conn* conn = static_cast<const Sql1Conn*>(arg);
    // Set only inside an Sql1Internal scope, which runInternal and execInternal open around their
    // prepare and run.
    if (conn->internal) return SQLITE_OK;
    // A SQLITE_DENY makes the prepare fail with SQLITE_AUTH, which Sql1_Status turns into
    // SQL1_ST_DENIED.
    switch (action) {
    case SQLITE_SELECT:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE:
        return SQLITE_OK;
    case SQLITE_READ:
        // For a read, `a` is the table name, so a column of CSIT_USERS or sqlite_master cannot be
        // selected.
        return internalName(a) ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
        // For writes, `a` is the target table. Tables whose names start with "SYSTEM." stay
        // readable through the SQLITE_READ case but cannot be changed.
        return internalName(a) || startsWithNoCase(a != nullptr ? a : "", "SYSTEM.") ? SQLITE_DENY : SQLITE_OK;
    default:
        return SQLITE_DENY;
    }
}

// Binary mode hands the bytes over unchanged. The function reports false only when the file cannot
// be opened.
bool readFile(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    *out = ss.str();
    return true;
}

bool fileExists(const std::string& path) {
    struct stat st;
    // Any path that stat accepts counts, a folder included.
    return ::stat(path.c_str(), &st) == 0;
}

// "VV.RR" -> VVRR, or -1.
int versionNumber(const char* v) {
    // The string must have exactly five characters: two digits, a dot and two digits. So "6.30"
    // and "06.3" give -1.
    if (v == nullptr || std::strlen(v) != 5 || !std::isdigit(static_cast<unsigned char>(v[0])) ||
        !std::isdigit(static_cast<unsigned char>(v[1])) || v[2] != '.' ||
        !std::isdigit(static_cast<unsigned char>(v[3])) || !std::isdigit(static_cast<unsigned char>(v[4]))) {
        return -1;
    }
    // For example, "06.30" gives (0*10+6)*100 + 3*10+0 = 630.
    return ((v[0] - '0') * 10 + (v[1] - '0')) * 100 + (v[3] - '0') * 10 + (v[4] - '0');
}

bool useMinimalHash(int flag) {
    // The minimal cost is chosen either by the caller's flag or for the whole process by
    // SQL1_PWHASH=min in the environment.
    return flag != 0 || std::strcmp(BSS1_GetEnv("SQL1_PWHASH", ""), "min") == 0;
}

// `out` receives the encoded hash string, which carries its own salt and cost parameters.
// crypto_pwhash_str_verify later reads those back from it.
int hashPassword(const char* password, int minimalHash, char out[crypto_pwhash_STRBYTES]) {
    bool min = useMinimalHash(minimalHash);
    // The slot is held until return, so a hashing counts against the same core limit as a logon's
    // verification.
    Sql1VerifySlot slot;  // a hashing costs what a verification does
    int rc = crypto_pwhash_str(out, password, std::strlen(password),
                               min ? crypto_pwhash_OPSLIMIT_MIN : crypto_pwhash_OPSLIMIT_INTERACTIVE,
                               min ? crypto_pwhash_MEMLIMIT_MIN : crypto_pwhash_MEMLIMIT_INTERACTIVE);
    // Every failure of crypto_pwhash_str is reported as SQL1_ST_NOMEM.
    return rc == 0 ? SQL1_OK : SQL1_ST_NOMEM;
}

// One internal statement with text bindings, stepped to the end; the
// callback (may be null) sees each row. The statement is kept prepared on the
// connection for the next run of the same text.
template <class RowFn>
int runInternal(Sql1Conn* conn, const char* sql, const std::vector<std::string>& binds, RowFn&& onRow) {
    // Internal mode covers the prepare inside acquireInternal as well, which is where the
    // authorizer is consulted.
    Sql1Internal in(conn);
    sqlite3_stmt* st = nullptr;
    const std::string text(sql);
    int status = conn->acquireInternal(text, &st);
    if (status != SQL1_OK) return status;
    for (size_t i = 0; i < binds.size(); i++) {
        // Placeholders are numbered from 1. SQLITE_TRANSIENT makes SQLite copy each text, so the
        // binds vector need not outlive the step.
        sqlite3_bind_text(st, static_cast<int>(i + 1), binds[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) onRow(st);
    // Only SQLITE_DONE counts as success. A busy or constraint result ends the loop and is mapped
    // through Sql1_Status.
    status = rc == SQLITE_DONE ? SQL1_OK : Sql1_Status(rc);
    // The message is taken before giveBackInternal resets the statement, because a reset can
    // change what sqlite3_errmsg reports.
    if (status != SQL1_OK) Sql1_SetError(sqlite3_errmsg(conn->db));
    // The statement goes back to the cache on failure as well; keep resets it and clears its
    // bindings.
    conn->giveBackInternal(text, st);
    return status;
}

const char* col(sqlite3_stmt* st, int i) {
    const unsigned char* t = sqlite3_column_text(st, i);
    // A NULL column reads as an empty string. The pointer stays valid only until the statement
    // steps again or is reset.
    return t != nullptr ? reinterpret_cast<const char*>(t) : "";
}

// Process-wide registry of servers and stores.
struct Registry {
    BSS1_Mutex mu;
    // Filled by SQL1_RegisterServer. A name missing here is looked up in servers.conf on each
    // request.
    std::map<std::string, std::string> servers GUARDED_BY(mu);  // upper-case LMS name -> store path
    // Empty until a server is registered with options->local. CT/DS paths resolve through it.
    std::string localName GUARDED_BY(mu);                       // upper-case LMS name of the local server
    // The folder that holds servers.conf and against which relative sqlite: paths in it are
    // resolved. SQL1_SetHome changes it.
    std::string home GUARDED_BY(mu) = ".";
    // One Sql1Store per canonical path, so two spellings of the same file share one pool and one
    // cache.
    std::map<std::string, std::shared_ptr<Sql1Store>> stores GUARDED_BY(mu);  // canonical path -> store
    // Absolute paths as asked for -> their canonical path, for stores once
    // opened: every request names its store, and resolving the path anew
    // would cost a look at each folder on it.
    std::map<std::string, std::string, std::less<>> resolved GUARDED_BY(mu);
};

Registry& registry() {
    // The function-local static is initialised once, even with concurrent first calls.
    static Registry* r = new Registry;  // never destroyed: stores may outlive static destruction
    return *r;
}

// Absolute path of `path` (the folder resolved, the file need not exist).
std::string canonical(const std::string& path) {
    char buf[PATH_MAX];
    // An existing file resolves whole, including symbolic links.
    if (::realpath(path.c_str(), buf) != nullptr) return buf;
    // For a file that does not exist yet, only its folder is resolved. For example, "data/hub.db"
    // with data at /srv/data gives "/srv/data/hub.db"; "/hub.db" keeps "/" as folder and gives
    // "/hub.db".
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // If the folder cannot be resolved either, the path comes back as given, possibly relative.
    if (::realpath(dir.c_str(), buf) == nullptr) return path;
    return std::string(buf) + (std::strcmp(buf, "/") == 0 ? "" : "/") + name;
}

// "NAME[QUALIFIER]" -> "NAME".
std::string baseName(std::string_view name) {
    // For example, "HUB1[X]" gives "HUB1". A name without '[' is returned whole.
    size_t b = name.find('[');
    return std::string(b == std::string::npos ? name : name.substr(0, b));
}

// Looks `name` up in servers.conf of the home folder.
bool fromServersConf(const Registry& r, const std::string& name, std::string* storePath) REQUIRES(r.mu) {
    // The file is read anew on each call, so an edit takes effect on the next look-up. A missing
    // file simply matches nothing.
    std::ifstream in(r.home + "/servers.conf");
    std::string line;
    while (in && std::getline(in, line)) {
        std::istringstream ls(line);
        std::string lms, uri;
        // Each line is "NAME URI" separated by white space. Blank lines, lines whose first word
        // starts with '#', and lines with one word are skipped.
        if (!(ls >> lms) || lms[0] == '#' || !(ls >> uri)) continue;
        if (strcasecmp(lms.c_str(), name.c_str()) != 0) continue;
        // Only sqlite: URIs are accepted; a line with the right name but another scheme is passed
        // over, and the search goes on.
        if (!startsWithNoCase(uri, "sqlite:")) continue;  // the only scheme known
        std::string p = uri.substr(7);
        *storePath = !p.empty() && p[0] == '/' ? p : r.home + "/" + p;
        return true;
    }
    return false;
}

// Store path of the server `name`; false when unknown.
bool serverStorePath(const std::string& name, std::string* storePath, bool* local) {
    Registry& r = registry();
    // The lock covers the map and the servers.conf read, since fromServersConf reads home under
    // it.
    BSS1_MutexLock g(&r.mu);
    std::string key = upper(baseName(name));
    auto it = r.servers.find(key);
    *local = it != r.servers.end() && key == r.localName;
    if (it != r.servers.end()) {
        *storePath = it->second;
        return true;
    }
    // The name is passed without upper-casing; fromServersConf compares without case anyway.
    return fromServersConf(r, baseName(name), storePath);
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

void Sql1_SetError(const std::string& text) { tLastError = text; }

const char* SQL1_LastError() { return tLastError.c_str(); }

// Stops at the first NUL or after 16 bytes, whichever comes first, so the field need not be
// terminated.
std::string Sql1_Field16(const char* field) { return std::string(field, strnlen(field, 16)); }

int Sql1_Status(int sqliteRc) {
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
        {SQLITE_TOOBIG, SQL1_ST_TOOLONG},
        {SQLITE_BUSY, SQL1_ST_BUSY},
        {SQLITE_LOCKED, SQL1_ST_BUSY},
        {SQLITE_AUTH, SQL1_ST_DENIED},
        {SQLITE_READONLY, SQL1_ST_DENIED},
        {SQLITE_NOMEM, SQL1_ST_NOMEM},
        {SQLITE_ERROR, SQL1_ST_SYNTAX},
    };
    // Connections report extended codes (open turns them on), so the low byte picks the primary
    // code. For example, SQLITE_IOERR_READ (266) & 0xFF = 10 = SQLITE_IOERR, which maps to
    // SQL1_ST_IOERR.
    int primary = sqliteRc & 0xFF;
    for (const auto& m : map) {
        if (m.sqlite == primary) return m.status;
    }
    // Any primary code not in the table, such as SQLITE_MISMATCH or SQLITE_RANGE, becomes
    // SQL1_ST_EXEC.
    return SQL1_ST_EXEC;
}

// ---------------------------------------------------------------------------
// Connections
// ---------------------------------------------------------------------------

Sql1Conn::~Sql1Conn() {
    // Cached statements are finalized before the close. Otherwise sqlite3_close_v2 would leave the
    // handle open until the last statement is gone.
    for (auto& e : idle_) sqlite3_finalize(e.second);
    for (auto& e : internalIdle_) sqlite3_finalize(e.second);
    // On a failed open, sqlite3_open_v2 can still leave a handle in db; it is closed here.
    if (db != nullptr) sqlite3_close_v2(db);
}

int Sql1Conn::open(const std::string& path, bool create, int busyMillis) {
    // FULLMUTEX serialises calls on the handle. The file is created only when `create` is set, so
    // pool connections never make a new file.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // The message comes from the handle if one was allocated; otherwise the open failed for
        // lack of memory.
        Sql1_SetError(std::string("cannot open store ") + path + ": " + (db ? sqlite3_errmsg(db) : "no memory"));
        return rc == SQLITE_NOMEM ? SQL1_ST_NOMEM : SQL1_ST_CONNLOST;
    }
    // The double-quoted-string fallback goes off before anything is prepared.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    // This is the DDL half of the setting above; both must be off before any prepare.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    // Extension loading is switched off for the connection.
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    // Defensive mode disables features that could write the file's structures directly, such as
    // changing sqlite_master through writable_schema.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_extended_result_codes(db, 1);
    // A locked file is retried for busyMillis before SQLITE_BUSY is returned, which becomes
    // SQL1_ST_BUSY.
    sqlite3_busy_timeout(db, busyMillis);
    // `this` is the authorizer's argument, so the connection must stay at its heap address for the
    // handle's life. The copy operations are deleted for that reason.
    sqlite3_set_authorizer(db, authorize, this);
    return execInternal("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
}

int Sql1Conn::execInternal(const char* sql) {
    Sql1Internal in(this);
    char* err = nullptr;
    // sqlite3_exec prepares and runs each statement of the text in turn and stops at the first
    // failure. None of them enter the cache.
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        // exec's own message is preferred. errstr is the generic text for the code when exec gave
        // none.
        Sql1_SetError(err != nullptr ? err : sqlite3_errstr(rc));
        sqlite3_free(err);
        return Sql1_Status(rc);
    }
    return SQL1_OK;
}

// Prepared with internal off, so the authorizer applies its rules to request statements.
int Sql1Conn::acquire(const std::string& sql, sqlite3_stmt** stmt) { return take(idle_, sql, stmt); }

void Sql1Conn::giveBack(const std::string& sql, sqlite3_stmt* stmt) { keep(idle_, sql, stmt); }

int Sql1Conn::acquireInternal(const std::string& sql, sqlite3_stmt** stmt) { return take(internalIdle_, sql, stmt); }

void Sql1Conn::giveBackInternal(const std::string& sql, sqlite3_stmt* stmt) { keep(internalIdle_, sql, stmt); }

int Sql1Conn::take(std::unordered_multimap<std::string, sqlite3_stmt*>& cache, const std::string& sql,
                   sqlite3_stmt** stmt) {
    // A cached statement is taken out of the map, so it is never handed to two users at once. Two
    // users of the same text get two statements.
    auto it = cache.find(sql);
    if (it != cache.end()) {
        *stmt = it->second;
        cache.erase(it);
        return SQL1_OK;
    }
    const char* tail = nullptr;
    // The length is passed with the text. PERSISTENT tells SQLite that the statement is meant to
    // be kept and reused.
    int rc = sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, stmt, &tail);
    if (rc != SQLITE_OK) {
        Sql1_SetError(sqlite3_errmsg(db));
        *stmt = nullptr;
        return Sql1_Status(rc);
    }
    while (tail != nullptr && *tail != '\0' && std::isspace(static_cast<unsigned char>(*tail))) tail++;
    // A null statement with success means the text held no statement at all, for instance only
    // white space or a comment.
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
    // Reset and cleared bindings let the next take hand the statement out ready for new binds.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    // The limit counts the statements of all texts together, so at most 32 wait in each cache. A
    // statement returned past that is finalized.
    if (cache.size() >= kCacheMax) {
        sqlite3_finalize(stmt);
        return;
    }
    cache.emplace(sql, stmt);
}

// ---------------------------------------------------------------------------
// Store
// ---------------------------------------------------------------------------

Sql1Store::~Sql1Store() {
    // Only idle connections are freed here; one still held by a request is not in idle_.
    for (Sql1Conn* c : idle_) delete c;
}

int Sql1Store::load(const SQL1_StoreOptions* options, bool allowCreate) {
    RAS1_FLOW(flow);
    // A zero or negative busyMillis keeps the default of 5000 ms.
    if (options != nullptr && options->busyMillis > 0) busyMillis_ = options->busyMillis;
    bool existed = fileExists(path_);
    // Without create, a missing file reports CONNLOST rather than letting SQLite make an empty
    // file.
    if (!existed && !allowCreate) {
        Sql1_SetError("no store at " + path_);
        return flow.rc(SQL1_ST_CONNLOST);
    }
    // A new store holds the users' password hashes: it is made readable by
    // its owner only, before SQLite opens it; its WAL and shared-memory
    // files take their mode from it.
    if (!existed) {
        // O_EXCL leaves a file made meanwhile by another process untouched; any failure here is
        // ignored, and SQLite's open decides.
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    }
    auto conn = std::make_unique<Sql1Conn>();
    int rc = conn->open(path_, allowCreate, busyMillis_);
    bool empty = false;
    if (rc == SQL1_OK) {
        // A fresh file, or an existing file of zero length, has no schema rows, so the count is 0.
        rc = runInternal(conn.get(), "SELECT count(*) FROM sqlite_master", {},
                         [&](sqlite3_stmt* st) { empty = sqlite3_column_int(st, 0) == 0; });
    }
    // This also creates the store for an existing empty file when creation is allowed.
    if (rc == SQL1_OK && empty) {
        if (!allowCreate) {
            Sql1_SetError(path_ + " is not a hub store");
            rc = SQL1_ST_CONNBAD;
        } else {
            rc = create(conn.get(), options);
        }
    }
    // Steps run in this order, and each needs the one before: the dictionary and settings, then
    // the ADMIN column, then the index, then the options. The first failure skips the rest.
    if (rc == SQL1_OK) rc = loadDictionary(conn.get());
    if (rc == SQL1_OK) rc = upgradeUsers(conn.get());
    // An index that cannot be made does not stop the load.
    if (rc == SQL1_OK) upgradeIndexes(conn.get());
    // With options, applyOptions takes a second connection from the still-empty pool and returns
    // it to idle_. After a load, the pool then holds two connections, and openCount_ counts both.
    if (rc == SQL1_OK) rc = applyOptions(options);
    if (rc == SQL1_OK) {
        BSS1_MutexLock g(&mu_);
        // The loading connection becomes the pool's first idle one. On any failure, the unique_ptr
        // closes it instead.
        idle_.push_back(conn.release());
        openCount_++;
    }
    if (rc != SQL1_OK) RAS1_Printf(RAS1_THIS, __LINE__, "store %s not opened, status %d: %s", path_.c_str(), rc, SQL1_LastError());
    return flow.rc(rc);
}

// Schema, seed rows and the administrator, in one transaction.
int Sql1Store::create(Sql1Conn* conn, const SQL1_StoreOptions* o) {
    // The data folder comes from the options, else from SQL1_STORE_DATA.
    const char* dir = o != nullptr && o->dataDir != nullptr ? o->dataDir : BSS1_GetEnv("SQL1_STORE_DATA", nullptr);
    const char* admin = o != nullptr && o->adminUser != nullptr ? o->adminUser : "sysadmin";
    const char* password = o != nullptr ? o->adminPassword : nullptr;
    std::string schema, seed;
    // User ids and passwords fill at most the 16 bytes of a login id field.
    if (dir == nullptr || password == nullptr || *password == '\0' || *admin == '\0' || std::strlen(admin) > 16 ||
        std::strlen(password) > 16) {
        Sql1_SetError("a new store needs its data folder and an administrator with a password of 1 to 16 characters");
        return SQL1_ST_BADARG;
    }
    if (!readFile(std::string(dir) + "/schema.sql", &schema) || !readFile(std::string(dir) + "/seed.sql", &seed)) {
        Sql1_SetError(std::string("cannot read schema.sql and seed.sql in ") + dir);
        return SQL1_ST_BADARG;
    }
    char hash[crypto_pwhash_STRBYTES];
    // `o` is not null here, because `password` can only be non-null when it came from `o`.
    int rc = hashPassword(password, o->minimalHash, hash);
    // IMMEDIATE takes the write lock at once. Two creators then run one after the other, and the
    // second sees the first's tables in the count below.
    if (rc == SQL1_OK) rc = conn->execInternal("BEGIN IMMEDIATE");
    if (rc != SQL1_OK) return rc;
    // Another process or thread may have created it meanwhile.
    bool empty = true;
    rc = runInternal(conn, "SELECT count(*) FROM sqlite_master", {},
                     [&](sqlite3_stmt* st) { empty = sqlite3_column_int(st, 0) == 0; });
    // When another creator got there first, the empty transaction is committed and that store is
    // loaded as it stands; this call's administrator is not added.
    if (rc != SQL1_OK || !empty) {
        int end = conn->execInternal("COMMIT");
        return rc != SQL1_OK ? rc : end;
    }
    // Schema and seed run in internal mode, since their DDL would be denied otherwise. schema.sql
    // must create CSIT_USERS with an ADMIN column for the insert below.
    rc = conn->execInternal(schema.c_str());
    if (rc == SQL1_OK) rc = conn->execInternal(seed.c_str());
    if (rc == SQL1_OK) {
        rc = runInternal(conn, "INSERT INTO CSIT_USERS (USERID, PWHASH, ENABLED, ADMIN) VALUES (?, ?, 'Y', 'Y')",
                         {admin, hash}, [](sqlite3_stmt*) {});
    }
    // A failed COMMIT turns the result into SQL1_ST_IOERR. After an earlier failure, a successful
    // ROLLBACK keeps that earlier status.
    rc = conn->execInternal(rc == SQL1_OK ? "COMMIT" : "ROLLBACK") == SQL1_OK ? rc : SQL1_ST_IOERR;
    if (rc == SQL1_OK) RAS1_Printf(RAS1_THIS, __LINE__, "created store %s with administrator %s", path_.c_str(), admin);
    return rc;
}

int Sql1Store::loadDictionary(Sql1Conn* conn) {
    std::vector<std::string> names;
    // Views are included, so client statements can name them like tables.
    int rc = runInternal(conn, "SELECT name FROM sqlite_master WHERE type IN ('table','view')", {},
                         [&](sqlite3_stmt* st) { names.push_back(col(st, 0)); });
    bool hubStore = false;
    for (size_t i = 0; rc == SQL1_OK && i < names.size(); i++) {
        // CSIT_TABLES is the table that marks a hub store. Its absence makes an otherwise valid
        // SQLite file fail the load.
        if (names[i] == "CSIT_TABLES") hubStore = true;
        // Internal tables stay out of the dictionary, so find never returns them.
        if (internalName(names[i].c_str())) continue;
        SQL1_DialTable t;
        t.name = names[i];
        std::string sql = "SELECT name, type FROM pragma_table_info(?)";
        rc = runInternal(conn, sql.c_str(), {names[i]}, [&](sqlite3_stmt* st) {
            SQL1_DialColumn c;
            c.name = col(st, 0);
            // The declared type text of the column is passed on to SQL1_TypeFromDecl, which fills
            // the column's type and maximum length.
            SQL1_TypeFromDecl(col(st, 1), 256, &c.type, &c.maxLength);
            t.columns.push_back(std::move(c));
        });
        tables_[upper(t.name)] = std::move(t);
    }
    if (rc == SQL1_OK && !hubStore) {
        Sql1_SetError(path_ + " is not a hub store");
        return SQL1_ST_CONNBAD;
    }
    if (rc == SQL1_OK) {
        // Each row adds hub attributes to a table already in the dictionary. A row that names a
        // missing or internal table is skipped.
        rc = runInternal(conn, "SELECT TABLENAME, NODECOLUMN, VIATHRU, HISTTABLE, ACTION FROM CSIT_TABLES", {},
                         [&](sqlite3_stmt* st) {
                             auto it = tables_.find(upper(col(st, 0)));
                             if (it == tables_.end()) return;
                             it->second.nodeColumn = col(st, 1);
                             // Any non-zero integer counts as true; a NULL or text value reads as
                             // 0.
                             it->second.viaThru = sqlite3_column_int(st, 2) != 0;
                             it->second.histTable = col(st, 3);
                             it->second.actionColumn = col(st, 4);
                         });
    }
    // Settings are read only once the dictionary is complete, so a store without CSIT_TABLES never
    // reaches them.
    return rc == SQL1_OK ? loadSettings(conn) : rc;
}

int Sql1Store::loadSettings(Sql1Conn* conn) {
    // This starts from the defaults of Sql1Settings, so a key missing from SYSTEM.SERVERINFO keeps
    // its default.
    Sql1Settings s;
    int rc = runInternal(conn, "SELECT NAME, VALUE FROM \"SYSTEM.SERVERINFO\"", {}, [&](sqlite3_stmt* st) {
        std::string name = col(st, 0), value = col(st, 1);
        // A malformed VERSION, or "00.00", whose number is 0, leaves the default in place.
        if (name == "VERSION" && versionNumber(value.c_str()) > 0) {
            s.version = value;
            s.versionNumber = versionNumber(value.c_str());
        } else if (name == "BUILD") {
            // A BUILD that is not a number reads as 0.
            s.build = std::atoi(value.c_str());
        } else if (name == "HUBNODE") {
            s.hubNode = value;
        } else if (name == "VALIDATE") {
            // Only "N" turns validation off; an empty or other value keeps it on. NLS below
            // follows the same rule.
            s.validate = value != "N";
        } else if (name == "NLS") {
            s.nls = value != "N";
        }
    });
    if (rc != SQL1_OK) return rc;
    BSS1_MutexLock g(&mu_);
    // For example, with no override and VERSION "06.30", the level is 630; an override of 700
    // gives 700 whatever the version.
    s.level = levelOverride_ > 0 ? levelOverride_ : s.versionNumber;
    settings_ = s;
    return SQL1_OK;
}

int Sql1Store::applyOptions(const SQL1_StoreOptions* o) {
    if (o == nullptr) return SQL1_OK;
    // The version is checked before anything is written, so a bad one changes nothing.
    if (o->serverVersion != nullptr && versionNumber(o->serverVersion) < 0) {
        Sql1_SetError(std::string("server version must have the form VV.RR: ") + o->serverVersion);
        return SQL1_ST_BADARG;
    }
    std::vector<std::pair<std::string, std::string>> rows;
    if (o->serverVersion != nullptr) rows.emplace_back("VERSION", o->serverVersion);
    // A negative validate or nls leaves the stored value as it is; 0 and positive values write "N"
    // or "Y".
    if (o->validate >= 0) rows.emplace_back("VALIDATE", o->validate ? "Y" : "N");
    if (o->nls >= 0) rows.emplace_back("NLS", o->nls ? "Y" : "N");
    {
        BSS1_MutexLock g(&mu_);
        // The level override is kept in memory only, never written to the file. It holds for every
        // later loadSettings of this store object.
        if (o->level > 0) levelOverride_ = o->level;
    }
    Sql1Conn* conn = nullptr;
    int rc = acquire(&conn);
    if (rc != SQL1_OK) return rc;
    // Only a non-empty list opens a transaction, so all the rows commit together or none do.
    if (!rows.empty()) rc = conn->execInternal("BEGIN IMMEDIATE");
    for (size_t i = 0; rc == SQL1_OK && i < rows.size(); i++) {
        rc = runInternal(conn, "INSERT OR REPLACE INTO \"SYSTEM.SERVERINFO\" (NAME, VALUE) VALUES (?, ?)",
                         {rows[i].first, rows[i].second}, [](sqlite3_stmt*) {});
    }
    if (!rows.empty()) {
        int end = conn->execInternal(rc == SQL1_OK ? "COMMIT" : "ROLLBACK");
        if (rc == SQL1_OK) rc = end;
    }
    // Settings are reloaded even when nothing was written, which is how a new level override takes
    // effect.
    if (rc == SQL1_OK) rc = loadSettings(conn);
    release(conn);
    return rc;
}

const SQL1_DialTable* Sql1Store::find(std::string_view tableName) const {
    // No lock is taken: tables_ is written only during load, before the store is shared.
    auto it = tables_.find(upper(tableName));
    return it == tables_.end() ? nullptr : &it->second;
}

Sql1Settings Sql1Store::settings() const {
    // A copy is returned under the lock, so callers never see a half-updated settings_.
    BSS1_MutexLock g(&mu_);
    return settings_;
}

int Sql1Store::acquire(Sql1Conn** conn) {
    // A request holds its connection from creation to release; beyond this
    // many open connections a store refuses more rather than exhaust files.
    constexpr int kMaxOpen = 128;
    {
        BSS1_MutexLock g(&mu_);
        if (!idle_.empty()) {
            *conn = idle_.back();
            idle_.pop_back();
            return SQL1_OK;
        }
        if (openCount_ >= kMaxOpen) {
            Sql1_SetError("too many open requests on store " + path_);
            return SQL1_ST_BUSY;
        }
        // The slot is counted before the open, which runs outside the lock. A failed open gives
        // the slot back below.
        openCount_++;
    }
    auto c = std::make_unique<Sql1Conn>();
    // Pool connections never create the file; load has already made it.
    int rc = c->open(path_, false, busyMillis_);
    if (rc != SQL1_OK) {
        BSS1_MutexLock g(&mu_);
        openCount_--;
        return rc;
    }
    *conn = c.release();
    return SQL1_OK;
}

void Sql1Store::release(Sql1Conn* conn) {
    // Idle connections kept for reuse: as many as the HTTP layer runs requests
    // at once, so a loaded gateway does not reopen (and re-read the schema of)
    // a connection for most requests.
    constexpr size_t kMaxIdle = 64;
    // A null connection is ignored, so callers may release whatever acquire left.
    if (conn == nullptr) return;
    {
        BSS1_MutexLock g(&mu_);
        if (idle_.size() < kMaxIdle) {
            idle_.push_back(conn);
            return;
        }
        // Past 64 idle connections, the returned one is closed and no longer counted.
        openCount_--;
    }
    delete conn;
}

int Sql1Store::inject() {
    BSS1_MutexLock g(&mu_);
    // With no count left, nothing is injected and skips are not used up.
    if (injectCount_ <= 0) return SQL1_OK;
    // Skips are spent first. For example, setInjection(SQL1_ST_BUSY, 2, 1) lets the next call
    // pass, fails the two after it with BUSY, then passes again.
    if (injectSkip_ > 0) {
        injectSkip_--;
        return SQL1_OK;
    }
    injectCount_--;
    Sql1_SetError("injected status " + std::to_string(injectStatus_));
    return injectStatus_;
}

void Sql1Store::setInjection(int status, int count, int skip) {
    BSS1_MutexLock g(&mu_);
    injectStatus_ = status;
    injectCount_ = count;
    injectSkip_ = skip;
}

// ---------------------------------------------------------------------------
// Users
// ---------------------------------------------------------------------------

int Sql1Store::logon(const char* user, const char* password, const char* client, int* admin) {
    if (admin != nullptr) *admin = 0;
    // With validation off, any login passes, and *admin stays 0.
    if (!settings().validate) return SQL1_OK;
    // user and password must not be null; they are read directly.
    if (*user == '\0') return SQL1_ST_LOGON_NOUSER;
    if (*password == '\0') return SQL1_ST_LOGON_NOPASSWORD;
    const std::string who(user), from(client != nullptr ? client : "");
    // A blocked user or address is refused before anything is looked at, so
    // that a guess costs nothing and tells nothing, not even a right one.
    int rc = guard_.check(who, from);
    if (rc != SQL1_OK) return rc;
    // The key is made once per process from random bytes. Entries of verified_ therefore mean
    // nothing to another process or after a restart.
    static unsigned char key[crypto_generichash_KEYBYTES];
    static BSS1_Once once;
    BSS1_InitializeOnce(&once, [](void*) { randombytes_buf(key, sizeof key); }, nullptr);
    Sql1Conn* conn = nullptr;
    rc = acquire(&conn);
    if (rc != SQL1_OK) return rc;
    std::string stored, enabled, isAdmin;
    bool found = false;
    // The id is bound as given, so it matches as the USERID column's collation compares.
    rc = runInternal(conn, "SELECT PWHASH, ENABLED, ADMIN FROM CSIT_USERS WHERE USERID = ?", {user},
                     [&](sqlite3_stmt* st) {
                         stored = col(st, 0);
                         enabled = col(st, 1);
                         isAdmin = col(st, 2);
                         found = true;
                     });
    // The connection goes back before any hashing, so a long verification holds no pool
    // connection.
    release(conn);
    if (rc != SQL1_OK) return rc;
    if (!found) {
        // Spend the time of a real check, so that the answer's delay does not
        // tell which user ids exist.
        static char dummy[crypto_pwhash_STRBYTES];
        static BSS1_Once dummyOnce;
        // The dummy hash is made once, at the default cost, and never stored anywhere.
        BSS1_InitializeOnce(&dummyOnce, [](void*) { (void)hashPassword("-", 0, dummy); }, nullptr);
        {
            Sql1VerifySlot slot;
            // Its outcome does not matter: the user does not exist either way.
            [[maybe_unused]] const int decoy = crypto_pwhash_str_verify(dummy, password, std::strlen(password));
        }
        guard_.failed(who, from);
        return SQL1_ST_LOGON_UNKNOWN;
    }
    // Only "N" marks a user disabled; any other value lets the check go on.
    if (enabled == "N") {
        guard_.failed(who, from);
        return SQL1_ST_LOGON_DISABLED;
    }

    // A keyed hash of the login, never the password itself, remembers a
    // successful check for a few minutes: Argon2 on every request would cost
    // tens of milliseconds and megabytes each.
    constexpr long long kVerifiedMillis = 300000;
    unsigned char digest[32];
    // The NUL separator keeps ("ab", "c") and ("a", "bc") apart.
    std::string msg = std::string(user) + '\0' + password;
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), key,
                       sizeof key);
    // The buffer held the password, so it is cleared as soon as the digest is made.
    sodium_memzero(msg.data(), msg.size());
    std::string id(reinterpret_cast<char*>(digest), sizeof digest);
    long long now = BSS1_MonotonicMillis();
    bool cached = false;
    {
        BSS1_MutexLock g(&mu_);
        auto it = verified_.find(id);
        // A hit needs the same stored hash as well as an unexpired time. A password changed in the
        // file by another process therefore forces a real check.
        cached = it != verified_.end() && it->second.first == stored && it->second.second > now;
    }
    if (!cached) {
        Sql1VerifySlot slot;
        // The wait for the slot may have been long: failures counted meanwhile block this one too.
        rc = guard_.check(who, from);
        if (rc != SQL1_OK) return rc;
        // A mismatch sets the status; it is counted as a failure just below, like the other
        // refusals.
        if (crypto_pwhash_str_verify(stored.c_str(), password, std::strlen(password)) != 0) rc = SQL1_ST_LOGON_PASSWORD;
    }
    if (rc != SQL1_OK) {
        guard_.failed(who, from);
        return rc;
    }
    if (!cached) {
        BSS1_MutexLock g(&mu_);
        // At 256 entries, the whole map is emptied rather than evicting single entries.
        if (verified_.size() >= 256) verified_.clear();
        // The entry expires five minutes after the start of this check.
        verified_[id] = {stored, now + kVerifiedMillis};
    }
    // The administrator flag is set only on success, and only for "Y".
    if (admin != nullptr) *admin = isAdmin == "Y" ? 1 : 0;
    return SQL1_OK;
}

int Sql1Store::setUser(const char* user, const char* password, int enabled, int minimalHash) {
    // Lengths are in bytes, as strlen counts them, so a 16-byte login field holds any accepted
    // value.
    if (user == nullptr || password == nullptr || *user == '\0' || std::strlen(user) > 16 || *password == '\0' ||
        std::strlen(password) > 16) {
        Sql1_SetError("user id and password must have 1 to 16 characters");
        return SQL1_ST_BADARG;
    }
    char hash[crypto_pwhash_STRBYTES];
    int rc = hashPassword(password, minimalHash, hash);
    Sql1Conn* conn = nullptr;
    if (rc == SQL1_OK) rc = acquire(&conn);
    if (rc != SQL1_OK) return rc;
    // An existing user keeps its administrator flag.
    rc = runInternal(conn,
                     "INSERT INTO CSIT_USERS (USERID, PWHASH, ENABLED) VALUES (?, ?, ?) "
                     "ON CONFLICT (USERID) DO UPDATE SET PWHASH = excluded.PWHASH, ENABLED = excluded.ENABLED",
                     {user, hash, enabled ? "Y" : "N"}, [](sqlite3_stmt*) {});
    release(conn);
    BSS1_MutexLock g(&mu_);
    // The cache is cleared even when the write failed. Every cached login of the store is then
    // checked again on its next logon.
    verified_.clear();
    return rc;
}

namespace {

// Accepts 1 to 16 bytes. Null and empty are refused.
bool validCredential(const char* text) { return text != nullptr && *text != '\0' && std::strlen(text) <= 16; }

}  // namespace

int Sql1Store::upgradeUsers(Sql1Conn* conn) {
    auto hasAdmin = [&](bool* has) {
        *has = false;
        return runInternal(conn, "SELECT 1 FROM pragma_table_info('CSIT_USERS') WHERE name = 'ADMIN'", {},
                           [&](sqlite3_stmt*) { *has = true; });
    };
    bool has = false;
    int rc = hasAdmin(&has);
    // A store that already has the column needs no write lock at all.
    if (rc != SQL1_OK || has) return rc;
    // Another process may be upgrading the same file: look again once the
    // write lock is held.
    rc = conn->execInternal("BEGIN IMMEDIATE");
    if (rc == SQL1_OK) rc = hasAdmin(&has);
    if (rc == SQL1_OK && !has)
        rc = conn->execInternal("ALTER TABLE CSIT_USERS ADD COLUMN ADMIN CHAR(1) NOT NULL DEFAULT 'N'; "
                                "UPDATE CSIT_USERS SET ADMIN = 'Y'");
    // If another process added the column meanwhile, the empty transaction is just committed.
    int end = conn->execInternal(rc == SQL1_OK ? "COMMIT" : "ROLLBACK");
    if (rc == SQL1_OK && !has) RAS1_Printf(RAS1_THIS, __LINE__, "store %s: users have an administrator flag now", path_.c_str());
    return rc == SQL1_OK ? end : rc;
}

int Sql1Store::translate(const char* text, std::shared_ptr<const SQL1_Translation>* out, std::string* error) {
    constexpr size_t kKeptTranslations = 256;
    std::string key;
    {
        BSS1_MutexLock g(&mu_);
        // The key is the hub node, a NUL, then the text. The same text for two hub nodes therefore
        // caches apart.
        key.reserve(settings_.hubNode.size() + 1 + std::strlen(text));
        key.append(settings_.hubNode).push_back('\0');
        key.append(text);
        auto it = translations_.find(key);
        if (it != translations_.end()) {
            *out = it->second;
            return SQL1_OK;
        }
    }
    auto tr = std::make_shared<SQL1_Translation>();
    // The hub node is read back from the key. It is the value seen under the lock, even if
    // settings change before SQL1_Translate runs.
    int rc = SQL1_Translate(text, *this, key.substr(0, key.find('\0')), tr.get());
    if (rc != SQL1_OK) {
        *error = tr->error;
        return rc;
    }
    BSS1_MutexLock g(&mu_);
    // At 256 entries, the whole cache is emptied before the new one is added.
    if (translations_.size() >= kKeptTranslations) translations_.clear();
    // If another thread stored the same key meanwhile, emplace keeps that entry. This caller still
    // gets its own translation.
    translations_.emplace(std::move(key), tr);
    *out = std::move(tr);
    return SQL1_OK;
}

void Sql1Store::upgradeIndexes(Sql1Conn* conn) {
    // Only a store that has the table and lacks the index needs the write lock.
    auto missing = [&](bool* lacks) {
        *lacks = false;
        return runInternal(conn,
                           "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'O4SRV.TNAME' AND NOT EXISTS "
                           "(SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'O4SRV.TNAME_FULLNAME')",
                           {}, [&](sqlite3_stmt*) { *lacks = true; });
    };
    bool lacks = false;
    // A failed query is treated like an index already present, and nothing is tried.
    if (missing(&lacks) != SQL1_OK || !lacks) return;
    int rc = conn->execInternal("BEGIN IMMEDIATE");
    // IF NOT EXISTS covers another process having made the index between the check and the lock.
    if (rc == SQL1_OK) rc = conn->execInternal("CREATE INDEX IF NOT EXISTS \"O4SRV.TNAME_FULLNAME\" ON \"O4SRV.TNAME\" (FULLNAME)");
    int end = conn->execInternal(rc == SQL1_OK ? "COMMIT" : "ROLLBACK");
    if (rc == SQL1_OK && end == SQL1_OK)
        RAS1_Printf(RAS1_THIS, __LINE__, "store %s: long names have an index now", path_.c_str());
    else
        RAS1_Printf(RAS1_THIS, __LINE__, "store %s: no index on long names (%d): %s", path_.c_str(), rc, SQL1_LastError());
}

int Sql1Store::addUser(const char* user, const char* password, int admin, int minimalHash) {
    if (!validCredential(user) || !validCredential(password)) {
        Sql1_SetError("user id and password must have 1 to 16 characters");
        return SQL1_ST_BADARG;
    }
    char hash[crypto_pwhash_STRBYTES];
    int rc = hashPassword(password, minimalHash, hash);
    Sql1Conn* conn = nullptr;
    if (rc == SQL1_OK) rc = acquire(&conn);
    if (rc != SQL1_OK) return rc;
    // A plain INSERT: an existing id fails with a constraint error instead of being overwritten.
    rc = runInternal(conn, "INSERT INTO CSIT_USERS (USERID, PWHASH, ENABLED, ADMIN) VALUES (?, ?, 'Y', ?)",
                     {user, hash, admin ? "Y" : "N"}, [](sqlite3_stmt*) {});
    release(conn);
    if (rc == SQL1_ST_CONSTRAINT) Sql1_SetError(std::string("a user ") + user + " exists already");
    return rc;
}

int Sql1Store::setPassword(const char* user, const char* password, int minimalHash) {
    if (!validCredential(user) || !validCredential(password)) {
        Sql1_SetError("user id and password must have 1 to 16 characters");
        return SQL1_ST_BADARG;
    }
    char hash[crypto_pwhash_STRBYTES];
    int rc = hashPassword(password, minimalHash, hash);
    Sql1Conn* conn = nullptr;
    if (rc == SQL1_OK) rc = acquire(&conn);
    if (rc != SQL1_OK) return rc;
    bool found = false;
    // RETURNING gives one row for each updated user, which is how an unknown id is told apart. The
    // binds follow the placeholders: hash, then id.
    rc = runInternal(conn, "UPDATE CSIT_USERS SET PWHASH = ? WHERE USERID = ? RETURNING USERID", {hash, user},
                     [&](sqlite3_stmt*) { found = true; });
    release(conn);
    if (rc == SQL1_OK && !found) {
        Sql1_SetError(std::string("no user ") + user);
        rc = SQL1_ST_NOTFOUND;
    }
    BSS1_MutexLock g(&mu_);
    verified_.clear();
    return rc;
}

int Sql1Store::removeUser(const char* user) {
    if (!validCredential(user)) {
        Sql1_SetError("a user id has 1 to 16 characters");
        return SQL1_ST_BADARG;
    }
    Sql1Conn* conn = nullptr;
    int rc = acquire(&conn);
    if (rc != SQL1_OK) return rc;
    // The last administrator stays: without one nobody could log on to manage the hub.
    bool found = false, lastAdmin = false;
    // The write lock is held from the count to the delete, so no other writer can change the
    // administrators in between.
    rc = conn->execInternal("BEGIN IMMEDIATE");
    if (rc == SQL1_OK)
        rc = runInternal(conn,
                         "SELECT ADMIN = 'Y' AND (SELECT count(*) FROM CSIT_USERS WHERE ADMIN = 'Y') = 1 "
                         "FROM CSIT_USERS WHERE USERID = ?",
                         {user}, [&](sqlite3_stmt* st) {
                             found = true;
                             lastAdmin = sqlite3_column_int(st, 0) != 0;
                         });
    if (rc == SQL1_OK && found && !lastAdmin)
        rc = runInternal(conn, "DELETE FROM CSIT_USERS WHERE USERID = ?", {user}, [](sqlite3_stmt*) {});
    // The transaction ends before the connection goes back, so a pooled connection never carries
    // an open transaction.
    int end = conn->execInternal(rc == SQL1_OK ? "COMMIT" : "ROLLBACK");
    release(conn);
    if (rc == SQL1_OK) rc = end;
    if (rc == SQL1_OK && !found) {
        Sql1_SetError(std::string("no user ") + user);
        rc = SQL1_ST_NOTFOUND;
    } else if (rc == SQL1_OK && lastAdmin) {
        Sql1_SetError(std::string(user) + " is the last administrator");
        rc = SQL1_ST_DENIED;
    }
    BSS1_MutexLock g(&mu_);
    verified_.clear();
    return rc;
}

int Sql1Store::listUsers(SQL1_UserCallback each, void* context) {
    Sql1Conn* conn = nullptr;
    int rc = acquire(&conn);
    if (rc != SQL1_OK) return rc;
    // Columns 1 and 2 are comparisons, so they read as 0 or 1. With a null callback, the rows are
    // still read and nothing is reported.
    rc = runInternal(conn, "SELECT USERID, ADMIN = 'Y', ENABLED <> 'N' FROM CSIT_USERS ORDER BY USERID", {},
                     [&](sqlite3_stmt* st) {
                         if (each != nullptr)
                             each(context, col(st, 0), sqlite3_column_int(st, 1), sqlite3_column_int(st, 2));
                     });
    release(conn);
    return rc;
}

// ---------------------------------------------------------------------------
// Registry and look-up
// ---------------------------------------------------------------------------

std::shared_ptr<Sql1Store> Sql1_OpenStore(const std::string& path, const SQL1_StoreOptions* options, bool create,
                                          int* rc) {
    // Hashes and random salts need the crypto library; without it no store opens.
    static BSS1_Once sodiumOnce;
    static int sodiumStatus = 0;
    // sodium_init returns 0 or 1 on success and -1 on failure. The result is kept, so every later
    // call refuses in the same way.
    BSS1_InitializeOnce(&sodiumOnce, [](void*) { sodiumStatus = sodium_init(); }, nullptr);
    if (sodiumStatus < 0) {
        Sql1_SetError("the crypto library cannot start");
        *rc = SQL1_ST_FAULT;
        return nullptr;
    }
    Registry& r = registry();
    std::shared_ptr<Sql1Store> store;
    const bool absolute = !path.empty() && path[0] == '/';
    {
        BSS1_MutexLock g(&r.mu);
        // Only absolute paths use the resolved map: a relative path depends on the current folder
        // and is resolved each time.
        auto known = absolute ? r.resolved.find(path) : r.resolved.end();
        if (known != r.resolved.end()) {
            auto it = r.stores.find(known->second);
            if (it != r.stores.end()) store = it->second;
        }
    }
    std::string key;
    if (store == nullptr) {
        // realpath runs outside the lock, since it reads the file system.
        key = canonical(path);
        BSS1_MutexLock g(&r.mu);
        auto it = r.stores.find(key);
        if (it != r.stores.end()) {
            store = it->second;
            if (absolute) r.resolved[path] = key;
        }
    }
    if (store != nullptr) {
        *rc = store->applyOptions(options);
        return *rc == SQL1_OK ? store : nullptr;
    }
    // The load runs outside the lock, so two threads may load the same file at once. Each builds
    // its own store object.
    store = std::make_shared<Sql1Store>(key);
    *rc = store->load(options, create);
    if (*rc != SQL1_OK) return nullptr;
    BSS1_MutexLock g(&r.mu);
    auto ins = r.stores.emplace(key, store);  // another thread may have won the race
    if (absolute) r.resolved[path] = key;
    // The store kept in the registry is returned. A store that lost the race is freed when its
    // last shared_ptr goes.
    return ins.first->second;
}

std::shared_ptr<Sql1Store> Sql1_ResolveServer(const char* serverPath, int* rc) {
    std::string sp = serverPath != nullptr ? serverPath : "";
    std::string storePath;
    bool local = false;
    size_t sock = sp.find("NCS:{SOCKET=");
    if (startsWithNoCase(sp, "sqlite:")) {
        storePath = sp.substr(7);
    } else if (sock != std::string::npos) {
        // 12 is the length of "NCS:{SOCKET=". For example, "NCS:{SOCKET=HUB1}" gives the name
        // "HUB1", looked up like a bare name.
        size_t b = sock + 12;
        size_t e = sp.find('}', b);
        if (e == std::string::npos || !serverStorePath(sp.substr(b, e - b), &storePath, &local)) storePath.clear();
    } else if (startsWithNoCase(sp, "CT/DS:")) {
        Registry& r = registry();
        BSS1_MutexLock g(&r.mu);
        auto it = r.servers.find(r.localName);
        // With no local server registered, the path stays empty and the call reports NOTFOUND.
        if (it != r.servers.end() && !r.localName.empty()) storePath = it->second;
    } else if (!sp.empty() && !serverStorePath(sp, &storePath, &local)) {
        storePath.clear();
    }
    if (storePath.empty()) {
        Sql1_SetError("no server for path " + sp);
        *rc = SQL1_ST_NOTFOUND;
        return nullptr;
    }
    // Resolved stores are never created, so a server whose file is missing reports CONNLOST.
    return Sql1_OpenStore(storePath, nullptr, false, rc);
}

// ---------------------------------------------------------------------------
// Public store calls
// ---------------------------------------------------------------------------

int SQL1_CreateStore(const char* path, const SQL1_StoreOptions* options) {
    if (path == nullptr || *path == '\0') return SQL1_ST_BADARG;
    int rc = SQL1_OK;
    // The store is kept open in the registry; this call returns only its status.
    std::shared_ptr<Sql1Store> store = Sql1_OpenStore(path, options, true, &rc);
    return rc;
}

int SQL1_RegisterServer(const char* lmsName, const char* storePath, const SQL1_StoreOptions* options) {
    if (lmsName == nullptr || *lmsName == '\0' || std::strlen(lmsName) > 255) return SQL1_ST_BADARG;
    // The store is opened, or made, before the name is recorded, so a failed store leaves the
    // registry unchanged.
    int rc = SQL1_CreateStore(storePath, options);
    if (rc != SQL1_OK) return rc;
    Registry& r = registry();
    BSS1_MutexLock g(&r.mu);
    std::string key = upper(baseName(lmsName));
    // The path is stored canonical, so it keys the same registry entry the store was opened under.
    r.servers[key] = canonical(storePath);
    if (options != nullptr && options->local) r.localName = key;
    RAS1_Printf(RAS1_THIS, __LINE__, "server %s registered with store %s", lmsName, storePath);
    return SQL1_OK;
}

void SQL1_SetHome(const char* homeDir) {
    Registry& r = registry();
    BSS1_MutexLock g(&r.mu);
    // A null or empty folder resets home to the current folder.
    r.home = homeDir != nullptr && *homeDir != '\0' ? homeDir : ".";
}

int SQL1_GetStoreInfo(const char* storePath, SQL1_StoreInfo* info) {
    if (storePath == nullptr || info == nullptr) return SQL1_ST_BADARG;
    int rc = SQL1_OK;
    std::shared_ptr<Sql1Store> store = Sql1_OpenStore(storePath, nullptr, false, &rc);
    if (store == nullptr) return rc;
    Sql1Settings s = store->settings();
    // snprintf cuts the text to the field's size and always ends it with a NUL.
    std::snprintf(info->hubNode, sizeof info->hubNode, "%s", s.hubNode.c_str());
    std::snprintf(info->version, sizeof info->version, "%s", s.version.c_str());
    info->build = s.build;
    info->validate = s.validate ? 1 : 0;
    info->nls = s.nls ? 1 : 0;
    return SQL1_OK;
}

int SQL1_SetUser(const char* storePath, const char* userId, const char* password, int enabled, int minimalHash) {
    int rc = SQL1_OK;
    // A null path becomes empty, which fails to open rather than being dereferenced.
    std::shared_ptr<Sql1Store> store = Sql1_OpenStore(storePath != nullptr ? storePath : "", nullptr, false, &rc);
    return store == nullptr ? rc : store->setUser(userId, password, enabled, minimalHash);
}

namespace {

// The store at `path`, which must exist already; null with *rc otherwise.
std::shared_ptr<Sql1Store> existingStore(const char* path, int* rc) {
    *rc = SQL1_OK;
    // create is false, so a missing store reports CONNLOST instead of being made.
    return Sql1_OpenStore(path != nullptr ? path : "", nullptr, false, rc);
}

}  // namespace

int SQL1_AddUser(const char* storePath, const char* userId, const char* password, int admin, int minimalHash) {
    int rc = SQL1_OK;
    std::shared_ptr<Sql1Store> store = existingStore(storePath, &rc);
    return store == nullptr ? rc : store->addUser(userId, password, admin, minimalHash);
}

int SQL1_SetPassword(const char* storePath, const char* userId, const char* password, int minimalHash) {
    int rc = SQL1_OK;
    std::shared_ptr<Sql1Store> store = existingStore(storePath, &rc);
    return store == nullptr ? rc : store->setPassword(userId, password, minimalHash);
}

int SQL1_RemoveUser(const char* storePath, const char* userId) {
    int rc = SQL1_OK;
    std::shared_ptr<Sql1Store> store = existingStore(storePath, &rc);
    return store == nullptr ? rc : store->removeUser(userId);
}

int SQL1_ListUsers(const char* storePath, SQL1_UserCallback each, void* context) {
    int rc = SQL1_OK;
    std::shared_ptr<Sql1Store> store = existingStore(storePath, &rc);
    return store == nullptr ? rc : store->listUsers(each, context);
}

int SQL1_LbLookup(const char* lmsName, unsigned options, SQL1_LbLookup_t** result) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    (void)options;  // every look-up is of a hub's server
    if (result == nullptr) return flow.rc(SQL1_ST_BADARG);
    *result = nullptr;
    std::string storePath;
    bool local = false;
    if (lmsName == nullptr || !serverStorePath(lmsName, &storePath, &local)) {
        Sql1_SetError(std::string("unknown server ") + (lmsName ? lmsName : "(null)"));
        return flow.rc(SQL1_ST_NOTFOUND);
    }
    // calloc zeroes both blocks, so nodeName stays empty if the store cannot be opened.
    auto* r = static_cast<SQL1_LbLookup_t*>(std::calloc(1, sizeof(SQL1_LbLookup_t)));
    auto* e = static_cast<SQL1_LbEntry*>(std::calloc(1, sizeof(SQL1_LbEntry)));
    if (r == nullptr || e == nullptr) {
        std::free(r);
        std::free(e);
        return flow.rc(SQL1_ST_NOMEM);
    }
    std::snprintf(e->lmsName, sizeof e->lmsName, "%s", baseName(lmsName).c_str());
    std::snprintf(e->serverPath, sizeof e->serverPath, "sqlite:%s", storePath.c_str());
    e->local = local ? 1 : 0;
    int rc = SQL1_OK;
    // A store that does not open does not fail the look-up; only the node name is then missing.
    std::shared_ptr<Sql1Store> store = Sql1_OpenStore(storePath, nullptr, false, &rc);
    if (store != nullptr) std::snprintf(e->nodeName, sizeof e->nodeName, "%s", store->settings().hubNode.c_str());
    // There is always exactly one entry. SQL1_DestroyLbLookup frees both blocks with free.
    r->count = 1;
    r->entries = e;
    *result = r;
    RAS1_TRACE_IF(ras, RAS1_STATE, "server %s: %s node %s", lmsName, e->serverPath, e->nodeName);
    return flow.rc(SQL1_OK);
}

int SQL1_DestroyLbLookup(SQL1_LbLookup_t* result) {
    if (result == nullptr) return SQL1_ST_BADARG;
    std::free(result->entries);
    std::free(result);
    return SQL1_OK;
}

int SQL1_InjectStatus(const char* server, int status, int count, int skip) {
    if (server == nullptr) return SQL1_ST_BADARG;
    std::string storePath;
    bool local = false;
    // A name that is not a known server is tried as a store path.
    if (!serverStorePath(server, &storePath, &local)) storePath = server;
    int rc = SQL1_OK;
    std::shared_ptr<Sql1Store> store = Sql1_OpenStore(storePath, nullptr, false, &rc);
    if (store == nullptr) return rc;
    store->setInjection(status, count, skip);
    return SQL1_OK;
}

void SQL1_Shutdown() {
    Registry& r = registry();
    std::map<std::string, std::shared_ptr<Sql1Store>> stores;
    {
        BSS1_MutexLock g(&r.mu);
        // The stores are swapped out under the lock and released when the local map ends, after
        // the lock is gone. A store still held by a caller lives on until that reference is
        // dropped.
        stores.swap(r.stores);
        r.servers.clear();
        r.localName.clear();
    }
}

namespace {
struct ExecRows {
    SQL1_RowCallback row;
    void* context;
};
int execRow(void* arg, int columns, char** values, char** names) {
    auto* r = static_cast<ExecRows*>(arg);
    r->row(r->context, columns, values, names);
    // Returning 0 lets sqlite3_exec go on to the next row.
    return 0;
}
}  // namespace

int SQL1_StoreExec(const char* path, const char* sql, SQL1_RowCallback row, void* context) {
    if (path == nullptr || sql == nullptr) return SQL1_ST_STALE;
    sqlite3* db = nullptr;
    int rc = SQL1_OK;
    // This connection is separate from the pool and has no authorizer, so any statement runs. It
    // is closed again before return.
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        Sql1_SetError(std::string("cannot open ") + path + ": " + (db != nullptr ? sqlite3_errmsg(db) : "no memory"));
        rc = SQL1_ST_CONNLOST;
    }
    if (rc == SQL1_OK) {
        sqlite3_busy_timeout(db, 5000);
        ExecRows rows{row, context};
        char* error = nullptr;
        // Rows reach the callback only when one is given. Every failure of the text is reported as
        // SQL1_ST_SYNTAX.
        if (sqlite3_exec(db, sql, row != nullptr ? execRow : nullptr, &rows, &error) != SQLITE_OK) {
            Sql1_SetError(error != nullptr ? error : sqlite3_errmsg(db));
            rc = SQL1_ST_SYNTAX;
        }
        sqlite3_free(error);
    }
    // This also closes the handle a failed open may have left; sqlite3_close on null does nothing.
    sqlite3_close(db);
    return rc;
}
