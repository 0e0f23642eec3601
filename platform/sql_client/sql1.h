// sql1: the SQL client layer of the monitoring server, over the hub store:
// an SQLite file (the default), or a database on a PostgreSQL server that
// several gateways may share. A store is named by its path ("sqlite:PATH"
// or PATH) or by a libpq connection URI (postgresql://USER@HOST:PORT/DB or
// postgres://...; the password from the URI, PGPASSFILE or ~/.pgpass).
//
// This is the layer's one public header: callers above the platform include
// only it (and sql1schema.h). Its functions are defined across the layer's
// folders: handles, paths and requests in sql_client/ (sql1.cpp,
// sql1req.cpp, sql1limits.cpp), stores, users, the server registry, the
// logon guard and sessions in sql_store/ (sql1store.cpp, sql1users.cpp,
// sql1registry.cpp, sql1guard.cpp, sql1session.cpp). Each folder's own
// internal headers pair with its sources.
//
// A caller reaches a server in four steps:
//   1. SQL1_LbLookup(lmsName) finds the server (its server path and hub node);
//   2. sql1cpth(serverPath, loginId, &path) logs on and gives a path handle;
//   3. through the operation vector of the handles (path.object->ops):
//        prepare(path, sql, &stmt)             dialect text -> statement
//        createRequest(stmt, flags, exit, &request, &row)
//        getInputDescriptor(request, &in)      parameter markers
//        getOutputDescriptor(row, &out)        result columns
//        open(request, in)                     bind, execute (asynchronous with an exit)
//        fetch(row, out) ... 514               next row into out
//        close(request)                        back to the created state
//        release(request), release(stmt), release(path)
//   4. path properties (getProperty/setProperty) tell the server's version,
//      level, user validation and NLS capability.
//
// Every object is reached through a handle {16-bit id, object}. Objects'
// slots are never freed, so a handle can always be checked: an operation on
// a handle whose object's id changed (released, reused) fails with
// SQL1_ST_STALE (2) and touches nothing. Releasing a path releases every
// statement and request made on it; releasing a request releases its row.
//
// The dialect (translated before the store sees it): "text" and N"text" are
// string literals ('...' and N'...' too); O4SRV.TSITDESC and other qualified
// names name the store's tables; `T AT ("n1","n2")` limits the rows of T to
// the named nodes where T has a node column ("*HUB" is the hub's own node);
// `T HISTORY()` reads T's history table; SYSTEM.PARMA(name, value, length)
// terms are parameters, not predicates (see getParma). Only SELECT, INSERT,
// UPDATE and DELETE run; the layer's own tables (CSIT_*) are out of reach and
// SYSTEM.* tables are read-only.
//
// Thread safety: every call may be made from any thread. Operations on one
// handle are serialised; requests of one path run concurrently (an SQLite
// request holds a connection of its own; a PostgreSQL request takes one of
// the store's pool while its statement runs and reads its rows after).
//
// A store on PostgreSQL answers as an SQLite store does: the same
// descriptors (type codes and lengths come from the same schema file), the
// same rows, the same statuses. A connection the server dropped (restart,
// network) fails the statement that was running on it with 150; the pool
// drops its other connections then, and new ones are made (waiting up to
// 15 s for the server to come back), so the path made after the loss works.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// ---------------------------------------------------------------------------
// Statuses. 0 is success; every other value is a failure of the call.
// ---------------------------------------------------------------------------
enum : int {
    SQL1_OK = 0,                 // success
    SQL1_ST_STALE = 2,           // null or stale handle, or a handle of the wrong kind
    SQL1_ST_NOTFOUND = 5,        // server name not known (look-up, path creation)
    SQL1_ST_NOMEM = 7,           // allocation failure
    SQL1_ST_FAULT = 8,           // internal fault (exception caught, unexpected library error)
    SQL1_ST_LOGON_PASSWORD = 1005,  // logon refused: wrong password
    SQL1_ST_LOGON_NOPASSWORD = 1006,// logon refused: no password given
    SQL1_ST_LOGON_DISABLED = 1010,  // logon refused: the user is disabled
    SQL1_ST_LOGON_NOUSER = 1011,    // logon refused: no user id given
    SQL1_ST_LOGON_UNKNOWN = 1021,   // logon refused: no such user
    SQL1_ST_LOGON_BLOCKED = 1012,   // logon refused at once: too many failed logons of the user or
                                    //   from the client address lately (see sql1cpth)
    SQL1_ST_LOGON_REFUSED = 11,     // logon refused by a server for a reason of its own (never from the hub store)
    SQL1_ST_LOGON_EXTERNAL = 1015,  // logon refused by a server's external check (never from the hub store)
    SQL1_ST_CONN_FIRST = 150,    // 150..199: the connection to the server is lost; the
    SQL1_ST_CONN_LAST = 199,     //   path is dead, release it and look the server up again
    SQL1_ST_CONNLOST = 150,      // store cannot be reached (missing, cannot be opened, the
                                 //   server dropped the connection)
    SQL1_ST_CONNBAD = 152,       // the file is not a hub store, or it is damaged
    SQL1_ST_EOD = 514,           // end of data
    SQL1_ST_SYNTAX = 1100,       // the statement cannot be translated or prepared
    SQL1_ST_CONSTRAINT = 1101,   // a constraint refused the change (duplicate key, NOT NULL)
    SQL1_ST_TOOLONG = 1102,      // a value is longer than its column (or than 65535 bytes)
    SQL1_ST_BUSY = 1103,         // the store stayed locked beyond the busy time-out, or no
                                 //   connection could be had
    SQL1_ST_DENIED = 1104,       // statement kind or table not allowed through this layer
    SQL1_ST_EXEC = 1105,         // other execution error
    SQL1_ST_STATE = 1106,        // call not valid in the object's state (fetch before open, ...)
    SQL1_ST_BADARG = 1107,       // bad argument (null pointer, unknown property, bad option)
    SQL1_ST_RANGE = 1108,        // a stored value does not fit its column's type
    SQL1_ST_IOERR = 1109,        // the store could not be read or written (I/O error, disk
                                 //   full); the path stays usable: not a lost connection
    SQL1_ST_TIMEOUT = 1110,      // the statement ran past its time limit and was stopped
    SQL1_ST_CANCELLED = 1111,    // the statement was stopped because its caller cancelled it
    SQL1_ST_FUNCTION = 1112,     // the statement calls a function not allowed through this layer
    SQL1_ST_VALUE_LIMIT = 1113,  // the statement makes a value (or is a text) longer than 1 MiB
    SQL1_ST_ANSWER_LIMIT = 1114, // the rows of one open came to more than the answer limit
                                 //   (SQL1_MAX_ANSWER_MB, default 64 MiB)
    SQL1_ST_ROW_LIMIT = 1115,    // one row of the answer is longer than 4 MiB as text
                                 //   (PostgreSQL stores: refused by the server)
    SQL1_ST_MEMORY_LIMIT = 1116, // SQLite stores: running the statement took more memory
                                 //   than its bound (SQL1_MAX_STATEMENT_MB, default 32 MiB)
};

// True for the statuses that mean the connection was lost.
inline bool SQL1_IsConnectionLost(int status) {
    return status >= SQL1_ST_CONN_FIRST && status <= SQL1_ST_CONN_LAST;
}

// ---------------------------------------------------------------------------
// Type codes of descriptor entries. Codes carry no nullable bit: a NULL value
// is an entry with nullInd -1 and length 0.
// ---------------------------------------------------------------------------
enum : int16_t {
    SQL1_T_VARCHAR = 448,     // varying character, current length in bytes
    SQL1_T_CHAR = 452,        // fixed character, padded with blanks to the maximum
    SQL1_T_NVARCHAR = 1018,   // varying national character (UTF-8)
    SQL1_T_NCHAR = 1022,      // fixed national character (UTF-8), blank padded
    SQL1_T_SMALLINT = 500,    // 2-byte signed integer
    SQL1_T_USMALLINT = 2,     // 2-byte unsigned integer
    SQL1_T_INTEGER = 496,     // 4-byte signed integer
    SQL1_T_UINTEGER = 1006,   // 4-byte unsigned integer
    SQL1_T_BIGINT = 492,      // 8-byte signed integer
    SQL1_T_UBIGINT = 1032,    // 8-byte unsigned integer
    SQL1_T_DOUBLE = 480,      // 8-byte floating point
    SQL1_T_FLOAT8 = 1000,     // 8-byte floating point (accepted on input, never declared)
    SQL1_T_DECIMAL = 484,     // decimal number carried as text
    SQL1_T_BINARY = 1008,     // bytes
};

// One descriptor entry: a result column or a parameter marker. Integers and
// floating-point values are in the machine's byte order.
struct SQL1_SqlVar {
    int16_t type;        // SQL1_T_* code
    uint16_t length;     // current length in bytes
    uint16_t maxLength;  // maximum length (the column's declared length; fixed sizes for numbers)
    char* data;          // value bytes; owned by the descriptor (see below)
    int16_t nullInd;     // -1: the value is NULL; 0 otherwise (set it on input to bind NULL)
    char name[65];       // column name (output), or the column a marker stands for (input)
};

// A descriptor (SQLDA). Descriptors belong to the request (input) or its row
// (output) and are freed when the request is released.
//  - input: each entry's data has room for maxLength bytes (+1 for a
//    terminator), zero-filled at creation; the caller writes values there
//    before open. 448/1018/1008 take `length` bytes (1008 with length 0: the
//    maximum). For 452/1022/484 a nonzero length gives the value's length,
//    otherwise the value runs to the first NUL within the maximum; trailing
//    blanks do not count, and open resets such a length to 0 so that a later
//    text value is not cut by it. Numbers are read in their fixed sizes.
//  - output: fetch fills data and length; data always has room for length
//    bytes plus a terminating NUL, and may move when a row holds a value
//    longer than any before; read it only until the next fetch.
struct SQL1_Sqlda {
    uint16_t allocated;  // entries allocated
    uint16_t used;       // entries in use
    SQL1_SqlVar* var;    // the entries
};

// ---------------------------------------------------------------------------
// Handles and the operation vector.
// ---------------------------------------------------------------------------
struct SQL1_Ops;

// The part of every library object that callers may look at. The object's
// storage is never freed, so reading `id` through a stale handle is safe.
struct SQL1_Object {
    const SQL1_Ops* ops;        // the operation vector of the object
    std::atomic<uint16_t> id;   // current id; 0 while the slot is unused
};

// A handle: the id the object had when the handle was issued and the object.
struct SQL1_Handle {
    uint16_t id;
    SQL1_Object* object;
};

// True when `h` still names a live object (its id matches).
inline bool SQL1_IsCurrent(SQL1_Handle h) {
    return h.object != nullptr && h.id != 0 && h.object->id.load(std::memory_order_acquire) == h.id;
}

// Exit block of an asynchronous open: with kind SQL1_EXIT_CALLBACK the
// library calls callback(status, arg) from a thread of its own when the open
// has finished (status 0 or the open's failure). The library copies the block
// in createRequest; the caller's block need not outlive that call.
enum : int { SQL1_EXIT_CALLBACK = 2 };
struct SQL1_Exit {
    int kind;
    void (*callback)(long status, void* arg);
    void* arg;
};

// Limits of a request's statement (SQL1_Ops::setLimits). A statement that
// passes one is stopped inside the store where it is (in the middle of a
// join or a recursive query), its open or fetch fails, and the request may
// be closed and opened again.
//  - timeoutMillis: the time the statement may spend running in the store,
//    summed over its open and its fetches until it is closed (time between
//    fetches does not count); past it: SQL1_ST_TIMEOUT. 0: no limit.
//  - cancel: a flag of the caller's; once it is set (from any thread) the
//    running or next step stops with SQL1_ST_CANCELLED. Null: none.
//  - cancelled(arg): asked on the thread running the statement when a step
//    starts and about every 100 ms while it runs; true stops it with
//    SQL1_ST_CANCELLED. Null: none.
// The flag and `arg` must outlive the request, or the limits be replaced
// before they go.
struct SQL1_Limits {
    long timeoutMillis = 0;
    const std::atomic<bool>* cancel = nullptr;
    bool (*cancelled)(void* arg) = nullptr;
    void* arg = nullptr;
};

// Path property identifiers.
enum : int {
    SQL1_PROP_CODEPAGE_SET = 9,   // set: the client's code page (1208 is UTF-8)
    SQL1_PROP_OPTIONS_SET = 10,   // set: the client's option bits
    SQL1_PROP_READONLY_SET = 13,  // set: 1 makes the path read-only for good: prepare refuses
                                  //   every statement that would write (SQL1_ST_DENIED); 0 is
                                  //   accepted only while it is not read-only
    SQL1_PROP_NLS_CONVERT = 11,   // get: > 0 when the server converts national text
    SQL1_PROP_NLS_WIDTH = 12,     // get: > 0, the bytes per national character (0: no NLS)
    SQL1_PROP_VERSION = 100,      // get: server version VVRR as a number ("06.30" -> 630)
    SQL1_PROP_LEVEL = 103,        // get: server level (the version unless the store sets one)
    SQL1_PROP_CODEPAGE = 108,     // get: code page of stored text (1208)
    SQL1_PROP_BUILD = 110,        // get: server build number
    SQL1_PROP_DIALECT = 111,      // get: dialect level of the SQL interface (1)
    SQL1_PROP_VALIDATE = 112,     // get: 1 when the server validates users, 0 when not
    SQL1_PROP_ADMIN = 113,        // get: 1 when the path was made for a user the server validated
                                  //   who is one of its administrators, 0 otherwise
};

// The code page of UTF-8 (SQL1_PROP_CODEPAGE_SET, SQL1_PROP_CODEPAGE).
constexpr long SQL1_CODEPAGE_UTF8 = 1208;

struct SQL1_Ops {
    // Translates `sql` (the dialect, NUL-terminated) into a statement on `path`.
    int (*prepare)(SQL1_Handle path, const char* sql, SQL1_Handle* stmt);
    // Makes an executable request of `stmt` with its row handle. `flags` is
    // kept but not interpreted. `exit` may be null (synchronous open).
    int (*createRequest)(SQL1_Handle stmt, int flags, const SQL1_Exit* exit, SQL1_Handle* request,
                         SQL1_Handle* row);
    // The request's input descriptor (one entry per parameter marker; none: used 0).
    int (*getInputDescriptor)(SQL1_Handle request, SQL1_Sqlda** sqlda);
    // The row's output descriptor (one entry per result column; used 0 for
    // statements without a result).
    int (*getOutputDescriptor)(SQL1_Handle row, SQL1_Sqlda** sqlda);
    // Binds the values of `input` (the request's own input descriptor, or
    // null) and executes: a select is positioned before its first row, an
    // insert, update or delete is done. With an exit block the call returns 0
    // at once and the exit reports the open's status.
    int (*open)(SQL1_Handle request, SQL1_Sqlda* input);
    // Next row into `output` (the row's own output descriptor, or null);
    // SQL1_ST_EOD after the last row and for statements without a result.
    int (*fetch)(SQL1_Handle row, SQL1_Sqlda* output);
    // Ends the open; the request may be opened again.
    int (*close)(SQL1_Handle request);
    // Releases a path, statement or request (not a row: it goes with its request).
    int (*release)(SQL1_Handle object);
    int (*getProperty)(SQL1_Handle path, int id, long* value);
    int (*setProperty)(SQL1_Handle path, int id, long value);
    // The index-th SYSTEM.PARMA term of a statement or request (0-based):
    // name and value point into the object and live as long as it does.
    // SQL1_ST_EOD when there is no such term.
    int (*getParma)(SQL1_Handle stmtOrRequest, int index, const char** name, const char** value);
    // Rows changed by the last open of an insert, update or delete request.
    int (*changes)(SQL1_Handle request, long* rows);
    // Sets (copies) the limits of the request's statement for its next
    // opens; null clears them. Not while an asynchronous open runs (the call
    // waits for it).
    int (*setLimits)(SQL1_Handle request, const SQL1_Limits* limits);
    // Names who runs the request and why (copied; null clears it). From
    // then on, each open of a statement that changes the store adds one row
    // to the store's audit trail in the change's own transaction (see
    // SQL1_ReadAudit); a statement that only reads is not touched.
    int (*setAudit)(SQL1_Handle request, const struct SQL1_AuditNote* note);
};

// ---------------------------------------------------------------------------
// Logon.
// ---------------------------------------------------------------------------

// A login id: three fixed fields of 16 bytes, each NUL-terminated when
// shorter (a 16-byte value has no terminator). gcc is told that they are
// not strings, so that it checks their copies as fixed fields.
#if defined(__GNUC__) && !defined(__clang__)
#define SQL1_NONSTRING __attribute__((nonstring))
#else
#define SQL1_NONSTRING
#endif
struct SQL1_LoginId {
    char userId[16] SQL1_NONSTRING;
    char password[16] SQL1_NONSTRING;
    char clientHost[16] SQL1_NONSTRING;
};
static_assert(sizeof(SQL1_LoginId) == 48, "a login id is 3 x 16 bytes");

// The library's default login id: the process's own trusted identity (its
// password field is a random token of this process). Paths made with it are
// not subject to user validation.
void sql1cpli(SQL1_LoginId* loginId);

// Creates a path to the server named by `serverPath` and logs on with
// `loginId`. serverPath is one of:
//   "CT/DS:{...}"                          the local server (SQL1_RegisterServer, local)
//   "NCS:{SOCKET=NAME} CT/DS:{...}"        the server with LMS name NAME
//   "sqlite:PATH"                          the store at PATH
//   "postgresql://..."                     the store on a PostgreSQL server
//   NAME                                   the server with LMS name NAME
// ("NAME[QUALIFIER]" stands for NAME). When the server validates users, a
// login id other than the default must name an enabled user with the right
// password, else a SQL1_ST_LOGON_* status is returned and no path is made.
//
// Password checks are guarded, since each costs the time and memory of an
// Argon2 verification (64 MiB with the interactive limits):
//   - at most as many verifications run at once in the process as it has
//     cores; further logons wait for one to end (a logon whose password was
//     verified in the last minutes needs no verification);
//   - after 5 failed logons (wrong password, unknown or disabled user) of
//     one user, or from one client address (the login id's clientHost), within
//     a minute, further logons of that user, or from that address, fail at
//     once with SQL1_ST_LOGON_BLOCKED for a back-off of 30 seconds, doubled
//     by every further block up to 5 minutes (forgotten after an hour without
//     failures). The count is kept in the store (CSIT_LOGON_GUARD), so every
//     process on it counts against the same limit; the times are BSS1_Time's.
// A login id whose password is SQL1_VouchedPassword() checks no password
// and is not counted by the guard: its user must only exist and be enabled.
[[nodiscard]] int sql1cpth(const char* serverPath, const SQL1_LoginId* loginId, SQL1_Handle* path);

// ---------------------------------------------------------------------------
// Sessions and client tokens (CSIT_SESSIONS of every store; a store made
// before the table existed gets it when opened). A session is known by a
// token of 32 random bytes as 64 hex characters; the store keeps only its
// SHA-256, with its user, kind, times of creation and last use (epoch
// seconds of BSS1_Time), idle limit and hard limit. Every process on the
// store honours it at once. `serverPath` is what sql1cpth takes.
// ---------------------------------------------------------------------------
enum : int { SQL1_SESSION_BROWSER = 'B', SQL1_SESSION_CLIENT = 'C' };
constexpr size_t SQL1_TOKEN_LENGTH = 64;          // hex characters of 32 random bytes
struct SQL1_SessionTerms { long idleSeconds; long maxSeconds; };  // maxSeconds 0: no hard limit
// Opens a session of `user` (an enabled user of the store; with validation
// off any name of 1 to 16 characters) and writes its new token. Expired
// sessions are removed first. SQL1_ST_LOGON_UNKNOWN or _DISABLED for a user
// who may not log on, SQL1_ST_BADARG for a bad kind or terms.
[[nodiscard]] int SQL1_OpenSession(const char* serverPath, const char* user, int kind, const SQL1_SessionTerms* terms,
                                   char token[SQL1_TOKEN_LENGTH + 1]);
// The user (17 bytes) and kind of the live session `token`; its idle time
// starts again. SQL1_ST_NOTFOUND when unknown, expired (idle or hard),
// revoked, or its user is removed or disabled. The last use is written
// only when the stored one is min(60 s, idle / 4) old or more, so a session
// idles out between that much before its idle limit and the limit.
[[nodiscard]] int SQL1_UseSession(const char* serverPath, const char* token, char user[17], int* kind);
// Ends the session `token`; SQL1_ST_NOTFOUND when there is none.
[[nodiscard]] int SQL1_CloseSession(const char* serverPath, const char* token);
// Ends every session and token of `user` (`vemsd user revoke`), with an
// audit row; *ended (may be null) counts them. SQL1_ST_NOTFOUND when there
// is no such user and it had no session. `storePath` as SQL1_AddUser takes.
[[nodiscard]] int SQL1_RevokeSessions(const char* storePath, const char* user, int* ended);
// The number of live sessions and tokens of the store.
[[nodiscard]] int SQL1_CountSessions(const char* serverPath, long* live);
// The password that stands, in a login id, for a user this process has
// already authenticated by a session token: 16 random letters and digits
// made once per process (NUL-terminated in `out`).
void SQL1_VouchedPassword(char out[17]);

// ---------------------------------------------------------------------------
// Server look-up.
// ---------------------------------------------------------------------------
enum : unsigned { SQL1_LB_HUB = 0x40000000u };  // look up a hub's server (other bits are ignored)

struct SQL1_LbEntry {
    char lmsName[256];     // the name looked up, without qualifier
    char serverPath[512];  // "sqlite:PATH" or the URI of the server's store
    char nodeName[33];     // the hub's own node name (empty when the store cannot be read)
    int local;             // 1 for the local server
};
struct SQL1_LbLookup_t {
    int count;
    SQL1_LbEntry* entries;
};

// Whether `serverPath` leads to a store this process reads in its own
// files (SQLite): "sqlite:PATH", or the local server's path when the local
// server's store is one. Decided from the path and the registered servers
// alone, without opening anything or reading servers.conf: other paths,
// whatever they lead to, answer false. Cheap enough for every request.
bool SQL1_ServerInProcess(const char* serverPath);

// Looks the server with LMS name `lmsName` up: the servers registered with
// SQL1_RegisterServer first, then servers.conf in the home folder
// (SQL1_SetHome). Fills *result (free with SQL1_DestroyLbLookup) with one
// entry; an unknown name fails with SQL1_ST_NOTFOUND and *result is null.
[[nodiscard]] int SQL1_LbLookup(const char* lmsName, unsigned options, SQL1_LbLookup_t** result);
int SQL1_DestroyLbLookup(SQL1_LbLookup_t* result);

// ---------------------------------------------------------------------------
// Stores (used by the host and by tests).
// ---------------------------------------------------------------------------
struct SQL1_StoreOptions {
    const char* serverVersion = nullptr;  // "VV.RR"; null keeps the store's
    int validate = -1;                    // 1 validate users, 0 do not, -1 keep the store's
    int nls = -1;                         // 1 NLS capable, 0 not, -1 keep the store's
    int level = 0;                        // property 103 if > 0, else derived from the version
    const char* dataDir = nullptr;        // folder with schema.sql and seed.sql (new store);
                                          //   null: environment SQL1_STORE_DATA
    const char* adminUser = nullptr;      // administrator of a new store (null: "sysadmin")
    const char* adminPassword = nullptr;  // its password (1 to 16 characters); required for a new store
    int minimalHash = 0;                  // 1: Argon2 with the minimum limits (tests); the
                                          //   environment SQL1_PWHASH=min does the same
    int busyMillis = 5000;                // busy time-out of the store's connections (SQLite);
                                          //   the wait for a free connection of the pool (PostgreSQL)
    int local = 0;                        // SQL1_RegisterServer: this is the local server
};

// Creates the store at `path` (schema, seed rows, administrator) when the
// file does not exist or holds no tables, otherwise opens it; then applies
// the options that are set (version, validation, NLS). 0 or a status.
// `created`, when not null, is set to 1 when this call made the store.
// A PostgreSQL database gets the store in one transaction when it has none
// (a CSIT_STORE row tells the schema version that made it); a process
// creating the same store meanwhile waits for that one and then opens it.
[[nodiscard]] int SQL1_CreateStore(const char* path, const SQL1_StoreOptions* options, int* created = nullptr);

// SQL1_CreateStore, then registers the store as the server `lmsName`
// (replacing an earlier registration of that name).
[[nodiscard]] int SQL1_RegisterServer(const char* lmsName, const char* storePath, const SQL1_StoreOptions* options);

// The folder holding servers.conf ("LMSNAME STORE-URI" lines, '#' comments;
// STORE-URI "sqlite:PATH", PATH relative to this folder unless absolute, or
// a postgresql:// URI).
void SQL1_SetHome(const char* homeDir);

// What the host needs of a store.
struct SQL1_StoreInfo {
    char hubNode[33];    // the hub's own node name
    char version[8];     // "VV.RR"
    int build;
    int validate;        // 1 or 0
    int nls;             // 1 or 0
};
[[nodiscard]] int SQL1_GetStoreInfo(const char* storePath, SQL1_StoreInfo* info);

// Adds or replaces a user of the store (user id and password of 1 to 16
// characters; the password hashed with Argon2, the clear text not kept).
// enabled 0 keeps the user but refuses its logon.
[[nodiscard]] int SQL1_SetUser(const char* storePath, const char* userId, const char* password, int enabled,
                               int minimalHash);

// User administration of an existing store (safe while other processes use
// it: each call is one transaction, waiting up to the busy time-out for the
// store's write lock). A server that has the store open sees the change at
// the user's next logon. Users have an administrator flag; a store made
// before the flag existed is given it when opened, its users then being its
// administrators.
//   SQL1_AddUser      a new user (1 to 16 characters, password 1 to 16);
//                     SQL1_ST_CONSTRAINT when the user exists
//   SQL1_SetPassword  a new password; SQL1_ST_NOTFOUND when there is no such user
//   SQL1_RemoveUser   SQL1_ST_NOTFOUND when there is no such user,
//                     SQL1_ST_DENIED for the last administrator
//   SQL1_ListUsers    calls `each` for every user in order of name (never
//                     with the password hash)
// SQL1_ST_CONNLOST when there is no store at `storePath`; SQL1_LastError
// says why a call failed.
using SQL1_UserCallback = void (*)(void* context, const char* userId, int admin, int enabled);
[[nodiscard]] int SQL1_AddUser(const char* storePath, const char* userId, const char* password, int admin,
                               int minimalHash);
[[nodiscard]] int SQL1_SetPassword(const char* storePath, const char* userId, const char* password, int minimalHash);
[[nodiscard]] int SQL1_RemoveUser(const char* storePath, const char* userId);
[[nodiscard]] int SQL1_ListUsers(const char* storePath, SQL1_UserCallback each, void* context);

// Runs `sql` (one or more statements of the store's own dialect, not
// translated and not subject to the users' rights) on the store at `path`
// (a file or a URI), on a connection of its own that is closed before the
// call returns. PostgreSQL's booleans come back as 1 and 0, as from SQLite.
// For the host's set-up and for tests that prepare or inspect a store.
// `row`, when not null, is called with `context` for each result row:
// `values` are the row's column texts (null for NULL), `names` the column
// names. 0, or a status with SQL1_LastError set (SQL1_ST_CONNLOST when the
// file cannot be opened, SQL1_ST_SYNTAX for a statement that fails).
using SQL1_RowCallback = void (*)(void* context, int columns, const char* const* values, const char* const* names);
[[nodiscard]] int SQL1_StoreExec(const char* path, const char* sql, SQL1_RowCallback row, void* context);

// ---------------------------------------------------------------------------
// The audit trail: the table CSIT_AUDIT of every store, one row per change
// (time UTC "YYYY-MM-DDTHH:MM:SS.mmmZ", user, client address, hub, what was
// done, the statement as sent with its bound values after it and every
// password in it masked as ***, rows changed). A store made before the table
// existed gets it when opened.
// ---------------------------------------------------------------------------
struct SQL1_AuditNote {
    const char* user;       // who (a user of the store, or the local actor)
    const char* client;     // from where (client address)
    const char* hub;        // the hub's name
    const char* what;       // the method or action ("CT_SQL", "insert", "addhub", ...)
    const char* statement;  // the statement or the change, as sent
};
// The actor of the changes this process makes without a request (vemsd
// user ...): user and client (copied). Default: "*LOCAL" and "".
void SQL1_SetAuditActor(const char* user, const char* client);
// Adds one row for `note` with `rows` changed, in a transaction of its own
// (changes kept outside the store: the hub list). 0 or a status.
[[nodiscard]] int SQL1_AuditRecord(const char* serverPath, const SQL1_AuditNote* note, long rows);
// The rows at or after `since` (a time prefix such as "2025-03-14" or
// "2025-03-14T09:30"; null or "": all) of `user` (null or "": everyone),
// oldest first, at most `limit` (0: 10000). Texts valid during the call.
struct SQL1_AuditRow {
    const char *time, *user, *client, *hub, *what, *statement;
    long rows;
};
using SQL1_AuditCallback = void (*)(void* context, const SQL1_AuditRow* row);
[[nodiscard]] int SQL1_ReadAudit(const char* serverPath, const char* since, const char* user, long limit,
                                 SQL1_AuditCallback each, void* context);
// The row as one JSON object (no line break): {"time":...,"user":...,
// "client":...,"hub":...,"action":...,"statement":...,"rows":N}.
std::string SQL1_AuditJson(const SQL1_AuditRow& row);
// Removes the rows older than `days` days; *removed (may be null) counts them.
[[nodiscard]] int SQL1_ExpireAudit(const char* serverPath, int days, long* removed);

// `store` (a path or URI) fit for a trace or a message: a URI's password
// (user:PASSWORD@ or password=...) is replaced by ***. Bounded copy.
void SQL1_RedactStore(const char* store, char* out, size_t size);

// Closes idle connections and forgets registrations and stores; objects still
// alive keep their store until they are released.
void SQL1_Shutdown();

// The text of the calling thread's last failure (empty when none).
const char* SQL1_LastError();

// For a status that refuses what a client sent (SQL1_ST_FUNCTION, ..._VALUE_LIMIT,
// ..._ANSWER_LIMIT, ..._ROW_LIMIT, ..._MEMORY_LIMIT): writes the text to answer it with, naming the function
// or the bound, into `out` (bounded by `size`) and returns 1; else 0. For
// SQL1_ST_FUNCTION it uses the calling thread's last error, which the refused
// prepare (always on the caller's thread) set.
int SQL1_RefusalText(int status, char* out, size_t size);

// ---------------------------------------------------------------------------
// Test hooks.
// ---------------------------------------------------------------------------

// The most password verifications (and hashings) that ran at the same time
// since the last reset, and the reset.
int SQL1_VerificationPeak();
void SQL1_ResetVerificationPeak();

// Fails operations that reach the store `server` (an LMS name or a store
// path): after `skip` further operations, the next `count` fail with `status`
// (a status from 150 to 199 also marks the failing path as lost). Counted
// operations: sql1cpth, prepare, createRequest, open, fetch, getProperty,
// setProperty. count 0 clears the hook.
[[nodiscard]] int SQL1_InjectStatus(const char* server, int status, int count, int skip);
