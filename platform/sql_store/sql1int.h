// sql1int: the hub store behind the sql1 layer. Internal to the sql_ folders.
//
// This header is the folder's internal interface: it declares what the
// sources of sql_store/, sql_sqlite/ and sql_postgres/ share, whichever of
// them defines it.
//
// The store is split in two halves:
//   - Sql1Store: what every store has: the dictionary of tables and columns
//     the translation works with, the settings and the test hooks
//     (sql1store.cpp), the users and their logon (sql1users.cpp), the
//     logon guard (sql1guard.cpp), sessions and client tokens
//     (sql1session.cpp); the server registry with servers.conf is in
//     sql1registry.cpp. It reaches its database only through the
//     operations a backend implements (open, columns, transactions,
//     cursors);
//   - the backends: Sql1LiteStore (sql1lite.cpp), an SQLite file, the
//     embedded default; Sql1PgStore (sql1pg.cpp), a database on a
//     PostgreSQL server, which several gateways may share.
// A request of sql1.cpp runs its statement through a Sql1Cursor, which
// the backend makes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/bss1.h"
#include "sql_client/sql1.h"
#include "sql_dialect/sql1dial.h"

// Who changed what, for the audit trail (CSIT_AUDIT; sql1audit.cpp).
struct Sql1AuditNote {
    std::string user, client, hub, what, statement;
};

// A result column as the store describes it.
struct Sql1Column {
    std::string name;
    int16_t type;
    uint16_t maxLength;
};

// How a value of the current row is held by the store.
enum class Sql1Kind { Null, Int, Real, Text, Blob };

// The store's half of one request: its translated statement, prepared on
// the store. Used by one thread at a time (whoever has the request).
class Sql1Cursor {
public:
    virtual ~Sql1Cursor() = default;
    // The result columns (none for statements without rows).
    virtual const std::vector<Sql1Column>& columns() const = 0;
    // Binds the values of `in` and runs the statement under `limits`
    // (*spent: the time it has run since the request's open, added to).
    // 0 with a first row, SQL1_ST_EOD without one, SQL1_ST_TIMEOUT or
    // SQL1_ST_CANCELLED when the limits stopped it, else a status (150..199
    // when the connection was lost). SQL1_LastError says why.
    virtual int open(const SQL1_Sqlda& in, const SQL1_Limits& limits, long long* spent) = 0;
    // The next row: 0, SQL1_ST_EOD or a status as for open.
    virtual int next(const SQL1_Limits& limits, long long* spent) = 0;
    // Values of the current row (valid until the next call of open, next or close).
    virtual Sql1Kind kind(int column) = 0;
    virtual int64_t asInt(int column) = 0;
    virtual double asReal(int column) = 0;
    virtual const char* asText(int column, size_t* length) = 0;  // NUL-terminated
    virtual const void* asBlob(int column, size_t* length) = 0;
    // Ends the run; the cursor may be opened again.
    virtual void close() = 0;
    // Rows changed by the last open of an insert, update or delete.
    virtual long changes() const = 0;

    // The request's audit note (SQL1_Ops::setAudit), or null: an open of a
    // statement that writes (or records an action) then adds its row to
    // CSIT_AUDIT in the change's own transaction. Set by whoever has the
    // request to itself, before the open.
    std::shared_ptr<const Sql1AuditNote> audit;
};

// The text of a character input entry as it is bound: a set length gives
// the value (448/1018: that many bytes), otherwise it runs to the first NUL
// within the maximum; 452/1022/484 lose their trailing blanks.
std::string_view Sql1_InputText(const SQL1_SqlVar& v);

// One statement of the layer's own inside a transaction: `sql` with ?
// markers bound to `binds` as text; `row` (may be empty) sees each row's
// values as text (null for NULL). 0 or a status.
using Sql1RowFn = std::function<void(const char* const* values, int columns)>;
class Sql1Tx {
public:
    virtual ~Sql1Tx() = default;
    virtual int run(const char* sql, const std::vector<std::string>& binds, const Sql1RowFn& row) = 0;
};

struct Sql1Settings {
    std::string version = "06.30";  // VV.RR
    int versionNumber = 630;        // VVRR
    int build = 0;
    int level = 0;                  // property 103
    std::string hubNode;
    bool validate = true;
    bool nls = true;
};

// A column of the store's tables and views, as the schema declares it.
struct Sql1DeclaredColumn {
    std::string table;
    std::string column;
    std::string decl;  // declared type, e.g. "CHAR(32)"
};

// The count of failed logons of a store, by user and by client address (see
// sql1cpth in sql1.h), kept in the store's table CSIT_LOGON_GUARD so that
// every process on the store counts against the same limit: 5 failures of
// one key within a minute block the key for a back-off that starts at 30
// seconds and doubles up to 5 minutes. A key's minute starts with its first
// failure (or its first after a block); a key an hour without failures is
// forgotten. Stateless: every call works inside the caller's transaction.
class Sql1LogonGuard {
public:
    static std::string userKey(const std::string& user) { return "u:" + user; }
    static std::string clientKey(const std::string& client) { return "a:" + client; }
    // Counts one failed logon of `user` from `client` (empty: not counted)
    // at `now`, inside `tx`, which must hold the store's write lock. 0 or a status.
    static int failed(Sql1Tx& tx, const std::string& user, const std::string& client, time_t now);
    // A select-list term giving the later BLOCKEDUNTIL of two keys (NULL
    // when neither has a row); its binds are (userKey, clientKey).
    static const char* const kBlockTerm;

    static constexpr int kFailures = 5;          // failures that block a key...
    static constexpr time_t kWindow = 60;        // ...within this many seconds
    static constexpr time_t kFirstBackoff = 30;  // seconds of the first block
    static constexpr time_t kMaxBackoff = 300;   // the longest block
    static constexpr time_t kForget = 3600;      // a key quiet this long starts afresh

private:
    static int count(Sql1Tx& tx, const std::string& key, time_t now);
};

// The layer's tables of sessions and of the logon guard, for a store made
// before it had them (sql1session.cpp).
extern const char* const kSql1SessionTables[];

// One of the process's verification slots, held from construction to
// destruction: at most as many password verifications or hashings run at
// once as the machine has cores; a further one waits here for a slot.
class Sql1VerifySlot {
public:
    Sql1VerifySlot();
    ~Sql1VerifySlot();
    Sql1VerifySlot(const Sql1VerifySlot&) = delete;
    Sql1VerifySlot& operator=(const Sql1VerifySlot&) = delete;
    // Did this slot have to wait for another verification to end?
    bool waited() const { return waited_; }

private:
    bool waited_ = false;
};

class Sql1Store : public SQL1_DialDictionary {
public:
    // `path` is the store's key: a file's canonical path, or a URI.
    explicit Sql1Store(std::string path) : path_(std::move(path)) { display_ = path_; }
    ~Sql1Store() override = default;
    Sql1Store(const Sql1Store&) = delete;
    Sql1Store& operator=(const Sql1Store&) = delete;

    // The store of `path`: PostgreSQL for a postgresql:// or postgres://
    // URI, otherwise an SQLite file (the caller strips "sqlite:").
    static std::shared_ptr<Sql1Store> make(const std::string& path);

    // Opens the store (creating it when `create` and it is new or empty;
    // *created then tells whether this call made it) and loads its
    // dictionary and settings; then applies the options.
    int load(const SQL1_StoreOptions* options, bool create, bool* created);
    // Applies the options that are set (version, validation, NLS, level).
    int applyOptions(const SQL1_StoreOptions* options);

    const SQL1_DialTable* find(std::string_view tableName) const override;
    const std::string& path() const { return path_; }
    // The store's name for traces and messages (a URI without its password).
    const std::string& display() const { return display_; }
    Sql1Settings settings() const;
    virtual SQL1_Dialect dialect() const = 0;

    // A cursor of the translated statement `tr`. 0 or a status.
    virtual int newCursor(const std::shared_ptr<const SQL1_Translation>& tr, std::unique_ptr<Sql1Cursor>* cursor) = 0;

    // Checks a login against the users (only when the store validates),
    // `client` being the client's address for the logon guard. 0 or a
    // SQL1_ST_LOGON_* status; *admin (may be null) is set to 1 for a
    // validated user marked administrator, else 0.
    int logon(const char* user, const char* password, const char* client, int* admin);
    int setUser(const char* user, const char* password, int enabled, int minimalHash);
    // The user administration of SQL1_AddUser and the calls after it.
    int addUser(const char* user, const char* password, int admin, int minimalHash);
    int setPassword(const char* user, const char* password, int minimalHash);
    int removeUser(const char* user);
    int listUsers(SQL1_UserCallback each, void* context);
    // The audit trail (sql1audit.cpp): a row in a transaction of its own,
    // the rows asked for, the removal of old rows; and the table made in a
    // store opened before it had one (a failure is only traced).
    int audit(const Sql1AuditNote& note, long rows);
    int readAudit(const char* since, const char* user, long limit, SQL1_AuditCallback each, void* context);
    int expireAudit(int days, long* removed);
    void upgradeAudit();
    // Sessions and client tokens (sql1session.cpp; see SQL1_OpenSession).
    // The guard's and sessions' tables made in a store opened before it had
    // them (a failure is only traced).
    void upgradeSessions();
    int openSession(const char* user, int kind, const SQL1_SessionTerms* terms, char* token);
    int useSession(const char* token, char* user, int* kind);
    int closeSession(const char* token);
    int revokeSessions(const char* user, int* ended);
    int countSessions(long* live);
    // The logon of `user` whom this process vouches for (sql1cpth with
    // SQL1_VouchedPassword): no password and no guard; 0 or a
    // SQL1_ST_LOGON_* status, *admin as for logon.
    int vouched(const char* user, int* admin);

    // Translates `text` in the store's dialect for its hub node, or gives the
    // translation made for the same text before: a translation depends on
    // nothing else, the dictionary being fixed after load. 0 or a status of
    // SQL1_Translate (failures are not kept).
    int translate(const char* text, std::shared_ptr<const SQL1_Translation>* out, std::string* error);

    // Test hook: 0, or the status the next counted operation must fail with.
    int inject();
    void setInjection(int status, int count, int skip);

protected:
    // The backend's first opening: connects, creates the store when allowed
    // and it is empty (schema, seed rows, administrator), brings an older
    // store up to date. 0 or a status.
    virtual int open(const SQL1_StoreOptions* options, bool create, bool* created) = 0;
    // Every column of the store's tables and views (not the layer's own),
    // in declaration order. SQL1_ST_CONNBAD when it is no hub store.
    virtual int declaredColumns(std::vector<Sql1DeclaredColumn>* columns) = 0;
    // Runs `body` as one transaction (`write`: holding the store's write
    // lock from the start), committed when it returns 0, else rolled back.
    virtual int transaction(bool write, const std::function<int(Sql1Tx&)>& body) = 0;
    // Called once the dictionary is loaded (find works). 0 or a status.
    virtual int dictionaryLoaded() { return SQL1_OK; }
    // A token of the store's users as they are now, which every change of
    // users made through this layer, in any process, changes; 0 when the
    // backend keeps none (every logon then reads its user's row).
    virtual uint64_t usersToken() { return 0; }
    // Marks a change of users, once it is committed.
    virtual void usersChanged() {}

    // Schema and seed texts of a new store and the administrator's hash.
    struct NewStore {
        std::string schema, seed, admin, hash;
    };
    static int newStoreData(const SQL1_StoreOptions* options, NewStore* data);

    std::string display_;
    int busyMillis_ = 5000;

private:
    int loadDictionary();
    int loadSettings();
    // A user's row as the logon needs it, with the guard's block on the
    // user and on the client address it was read for.
    struct UserRow {
        uint64_t token = 0;  // usersToken() when it was read
        std::string hash, enabled, admin;
        time_t blockedUntil = 0;
    };
    // The row of `user` (logging on from `client`), from the rows read
    // before while usersToken() has not changed, else from the store in one
    // statement. 0 or a status; *found false when there is no such user
    // (the block is read all the same).
    int userRow(const std::string& user, const std::string& client, UserRow* row, bool* found);
    // Counts a failed logon in the store's guard and marks the users changed.
    void logonFailed(const std::string& user, const std::string& client);
    // A session's row (sql1session.cpp), with its user's ENABLED and ADMIN.
    struct SessionRow {
        uint64_t token = 0;  // usersToken() when it was read
        std::array<char, 65> hash{};  // the session's key in the store: SHA-256 of its token, hex
        std::string user, enabled, admin;
        int kind = 0;
        long long lastUse = 0, idle = 0, expires = 0;
    };
    // The row of the session of `token` (64 hex digits), kept or read.
    int sessionRow(const std::string& token, bool fresh, SessionRow* row, bool* found);
    int touchSession(const std::string& token, SessionRow* row, long long now);
    // Checks `password` of `who` (from `from`) against its `stored` hash, or
    // finds it verified a short while ago. 0, SQL1_ST_LOGON_PASSWORD, or
    // SQL1_ST_LOGON_BLOCKED when a block came while it waited for a slot.
    int verify(const std::string& who, const std::string& from, const char* password, const std::string& stored);
    // Forgets what was read or verified of the users (after a change).
    void forgetUsers();

    const std::string path_;
    std::map<std::string, SQL1_DialTable> tables_;  // key: upper-case name; fixed after load

    mutable BSS1_Mutex mu_;
    Sql1Settings settings_ GUARDED_BY(mu_);
    int levelOverride_ GUARDED_BY(mu_) = 0;
    int injectStatus_ GUARDED_BY(mu_) = 0, injectCount_ GUARDED_BY(mu_) = 0, injectSkip_ GUARDED_BY(mu_) = 0;
    std::atomic<bool> injectArmed_{false};  // setInjection armed a count (then inject() looks under mu_)
    // verified logins: keyed hash of user and password -> the stored hash it was checked against
    std::unordered_map<std::string, std::pair<std::string, long long>> verified_ GUARDED_BY(mu_);
    std::unordered_map<std::string, UserRow> users_ GUARDED_BY(mu_);  // user id NUL client -> row, under its token
    // token -> its session's row, under its users' token. Kept by the token
    // itself, as the request that carries it holds it, so that a use of a
    // kept session costs no hashing; it never leaves this process's memory.
    std::unordered_map<std::string, SessionRow> sessions_ GUARDED_BY(mu_);
    // dialect, hub node, NUL, statement text -> its translation
    std::unordered_map<std::string, std::shared_ptr<const SQL1_Translation>> translations_ GUARDED_BY(mu_);
};

// The audit trail (sql1audit.cpp). The table, for stores made before it:
extern const char* const kSql1AuditTable;
// Adds the row of `note` (the statement's bound values from `in` after its
// text, passwords masked) with `rows` changed, inside `tx`. 0 or a status.
int Sql1_WriteAudit(Sql1Tx& tx, const Sql1AuditNote& note, const SQL1_Translation* tr, const SQL1_Sqlda* in,
                    long rows);
// `text` with the value after each password-like name (PASSWORD=..., pwd: ...) as ***.
std::string Sql1_MaskSecrets(std::string_view text);
// The note of a change that `vemsd user` (or another local program) makes:
// its actor (SQL1_SetAuditActor) and `what`, `statement`.
Sql1AuditNote Sql1_LocalNote(const char* what, const std::string& statement);
// Does an open of `tr` change the store (a write, or a select recording an action)?
inline bool Sql1_Changes(const SQL1_Translation& tr) {
    return tr.kind != SQL1_StmtKind::Select || !tr.record.empty();
}

// The backends (sql1lite.cpp, sql1pg.cpp).
std::shared_ptr<Sql1Store> Sql1_NewLiteStore(const std::string& path);
std::shared_ptr<Sql1Store> Sql1_NewPgStore(const std::string& uri);
// Is `path` a PostgreSQL URI (postgresql:// or postgres://)?
bool Sql1_IsPgUri(std::string_view path);
// True, with the layer's error set, when `tr` would change a SYSTEM. table:
// those are read-only to client statements.
bool Sql1_WritesSystemTable(const SQL1_Translation& tr);

// SQL1_StoreExec of each backend.
int Sql1_LiteExec(const char* path, const char* sql, SQL1_RowCallback row, void* context);
int Sql1_PgExec(const char* uri, const char* sql, SQL1_RowCallback row, void* context);
// The tables and columns an SQLite schema declares (for a PostgreSQL store
// made from the same schema file). 0 or a status.
int Sql1_SchemaColumns(const std::string& schema, std::vector<Sql1DeclaredColumn>* columns);
// Is `name` one of the layer's own (CSIT_...) or the engine's tables?
bool Sql1_InternalName(const char* name);

// The store a server path names (see sql1cpth), opened on first use.
std::shared_ptr<Sql1Store> Sql1_ResolveServer(const char* serverPath, int* rc);
// The store at `path` (opened on first use; created when `options` allow).
std::shared_ptr<Sql1Store> Sql1_OpenStore(const std::string& path, const SQL1_StoreOptions* options, bool create,
                                          int* rc, bool* created = nullptr);

// Records the calling thread's last failure text.
void Sql1_SetError(const std::string& text);
// Bounded copy of a 16-byte login field into a terminated string.
std::string Sql1_Field16(const char* field);
// Upper-case copy.
std::string Sql1_Upper(std::string_view s);
// The value `i` of a row of Sql1Tx::run as text ("" for NULL).
std::string Sql1_RowText(const char* const* values, int columns, int i);
// The Argon2id hash of `password` into `out` (crypto_pwhash_STRBYTES bytes),
// at the minimal cost when `minimalHash` or SQL1_PWHASH=min (sql1users.cpp).
// 0 or SQL1_ST_NOMEM.
int Sql1_HashPassword(const char* password, int minimalHash, char* out);
