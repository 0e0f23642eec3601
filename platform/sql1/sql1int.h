// sql1int: the hub store behind the sql1 layer: SQLite connections with
// their statement cache, the store's dictionary and settings, its users, the
// server registry and the test hooks. Internal to platform/sql1.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bss1/bss1.h"
#include "sql1/sql1.h"
#include "sql1/sql1dial.h"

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

struct Sql1Settings {
    std::string version = "06.30";  // VV.RR
    int versionNumber = 630;        // VVRR
    int build = 0;
    int level = 0;                  // property 103
    std::string hubNode;
    bool validate = true;
    bool nls = true;
};

// The count of failed logons of a store, by user and by client address (see
// sql1cpth in sql1.h): 5 failures of one key within a minute block the key
// for a back-off that starts at 30 seconds and doubles up to 5 minutes.
class Sql1LogonGuard {
public:
    Sql1LogonGuard() = default;
    Sql1LogonGuard(const Sql1LogonGuard&) = delete;
    Sql1LogonGuard& operator=(const Sql1LogonGuard&) = delete;

    // 0 while a logon of `user` from `client` may go on, SQL1_ST_LOGON_BLOCKED
    // while either is blocked. An empty client address is not counted.
    int check(const std::string& user, const std::string& client) EXCLUDES(mu_);
    // Counts one failed logon of `user` from `client`.
    void failed(const std::string& user, const std::string& client) EXCLUDES(mu_);

    static constexpr int kFailures = 5;          // failures that block a key...
    static constexpr time_t kWindow = 60;        // ...within this many seconds
    static constexpr time_t kFirstBackoff = 30;  // seconds of the first block
    static constexpr time_t kMaxBackoff = 300;   // the longest block
    static constexpr time_t kForget = 3600;      // a key quiet this long starts afresh
    static constexpr size_t kMaxKeys = 10000;    // keys kept before idle ones are dropped

private:
    struct Entry {
        time_t recent[kFailures] = {};  // times of the last failures, a ring
        int next = 0;                   // where the next failure goes in the ring
        int count = 0;                  // failures in the ring (at most kFailures)
        time_t blockedUntil = 0;
        time_t backoff = 0;             // the last block's length, 0 before the first
        time_t lastFailure = 0;
    };
    bool blocked(const std::string& key, time_t now) REQUIRES(mu_);
    void count(const std::string& key, time_t now) REQUIRES(mu_);
    void prune(time_t now) REQUIRES(mu_);

    BSS1_Mutex mu_;
    std::unordered_map<std::string, Entry> keys_ GUARDED_BY(mu_);
};

// One of the process's verification slots, held from construction to
// destruction: at most as many password verifications or hashings run at
// once as the machine has cores; a further one waits here for a slot.
class Sql1VerifySlot {
public:
    Sql1VerifySlot();
    ~Sql1VerifySlot();
    Sql1VerifySlot(const Sql1VerifySlot&) = delete;
    Sql1VerifySlot& operator=(const Sql1VerifySlot&) = delete;
};

class Sql1Store : public SQL1_DialDictionary {
public:
    explicit Sql1Store(std::string path) : path_(std::move(path)) {}
    ~Sql1Store() override;
    Sql1Store(const Sql1Store&) = delete;
    Sql1Store& operator=(const Sql1Store&) = delete;

    // Opens the store (creating it when `create` and the file is new or
    // empty) and loads its dictionary and settings.
    int load(const SQL1_StoreOptions* options, bool create);
    // Applies the options that are set (version, validation, NLS, level).
    int applyOptions(const SQL1_StoreOptions* options);

    const SQL1_DialTable* find(std::string_view tableName) const override;
    const std::string& path() const { return path_; }
    Sql1Settings settings() const;

    // A connection of the pool (give it back with release). 0 or a status.
    int acquire(Sql1Conn** conn);
    void release(Sql1Conn* conn);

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

    // Translates `text` for the store's hub node, or gives the translation
    // made for the same text before: a translation depends on nothing else,
    // the dictionary being fixed after load. 0 or a status of SQL1_Translate
    // (failures are not kept).
    int translate(const char* text, std::shared_ptr<const SQL1_Translation>* out, std::string* error);

    // Test hook: 0, or the status the next counted operation must fail with.
    int inject();
    void setInjection(int status, int count, int skip);

private:
    int create(Sql1Conn* conn, const SQL1_StoreOptions* options);
    int loadDictionary(Sql1Conn* conn);
    int loadSettings(Sql1Conn* conn);
    // Gives a store made before users had an administrator flag its ADMIN
    // column; the users it held then (its administrators) keep their rights.
    int upgradeUsers(Sql1Conn* conn);
    // Gives a store made before it had them the indexes of the current
    // schema (the long names' index on O4SRV.TNAME). A store where the index
    // cannot be made (read-only) still opens: it is only slower.
    void upgradeIndexes(Sql1Conn* conn);

    const std::string path_;
    int busyMillis_ = 5000;
    std::map<std::string, SQL1_DialTable> tables_;  // key: upper-case name; fixed after load

    mutable BSS1_Mutex mu_;
    Sql1Settings settings_ GUARDED_BY(mu_);
    int levelOverride_ GUARDED_BY(mu_) = 0;
    std::vector<Sql1Conn*> idle_ GUARDED_BY(mu_);
    int openCount_ GUARDED_BY(mu_) = 0;
    int injectStatus_ GUARDED_BY(mu_) = 0, injectCount_ GUARDED_BY(mu_) = 0, injectSkip_ GUARDED_BY(mu_) = 0;
    // verified logins: keyed hash of user and password -> the stored hash it was checked against
    std::unordered_map<std::string, std::pair<std::string, long long>> verified_ GUARDED_BY(mu_);
    // hub node, NUL, statement text -> its translation
    std::unordered_map<std::string, std::shared_ptr<const SQL1_Translation>> translations_ GUARDED_BY(mu_);
    Sql1LogonGuard guard_;
};

// The store a server path names (see sql1cpth), opened on first use.
std::shared_ptr<Sql1Store> Sql1_ResolveServer(const char* serverPath, int* rc);
// The store at `path` (opened on first use; created when `options` allow).
std::shared_ptr<Sql1Store> Sql1_OpenStore(const std::string& path, const SQL1_StoreOptions* options, bool create,
                                          int* rc);

// Maps an SQLite result to a status (connection-level errors to 150..199).
int Sql1_Status(int sqliteRc);
// Records the calling thread's last failure text.
void Sql1_SetError(const std::string& text);
// Bounded copy of a 16-byte login field into a terminated string.
std::string Sql1_Field16(const char* field);
