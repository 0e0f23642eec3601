// sql1store: the users of a hub store and their logon: the password
// hashes, the check of a login with its short memory of verified logins,
// and the user administration (add, password, remove, list), which ends a
// changed user's sessions. It traces nothing itself.
#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "base/bss1.h"
#include "sql_store/sql1int.h"

namespace {

bool useMinimalHash(int flag) {
    return flag != 0 || std::strcmp(BSS1_GetEnv("SQL1_PWHASH", ""), "min") == 0;
}

// Spends the time of a real check of `password`, so that the answer's delay
// does not tell which user ids exist.
void decoyCheck(const char* password) {
    static char dummy[crypto_pwhash_STRBYTES];
    static BSS1_Once dummyOnce;
    BSS1_InitializeOnce(&dummyOnce, [](void*) { (void)Sql1_HashPassword("-", 0, dummy); }, nullptr);
    Sql1VerifySlot slot;
    // Its outcome does not matter: the user does not exist either way.
    [[maybe_unused]] const int decoy = crypto_pwhash_str_verify(dummy, password, std::strlen(password));
}

// The audit row of a change of users (`vemsd user ...`): the command and
// the user's name, never a password or its hash.
int userAudit(Sql1Tx& tx, const char* what, const std::string& statement) {
    Sql1AuditNote note = Sql1_LocalNote(what, "vemsd " + std::string(what) + " " + statement);
    return Sql1_WriteAudit(tx, note, nullptr, nullptr, 1);
}

// Ends every session and client token of `user` (in the change's transaction).
int endSessions(Sql1Tx& tx, const char* user) {
    return tx.run("DELETE FROM CSIT_SESSIONS WHERE USERID = ?", {user}, nullptr);
}

}  // namespace

int Sql1_HashPassword(const char* password, int minimalHash, char* out) {
    bool min = useMinimalHash(minimalHash);
    Sql1VerifySlot slot;  // a hashing costs what a verification does
    int rc = crypto_pwhash_str(out, password, std::strlen(password),
                               min ? crypto_pwhash_OPSLIMIT_MIN : crypto_pwhash_OPSLIMIT_INTERACTIVE,
                               min ? crypto_pwhash_MEMLIMIT_MIN : crypto_pwhash_MEMLIMIT_INTERACTIVE);
    return rc == 0 ? SQL1_OK : SQL1_ST_NOMEM;
}

// ---------------------------------------------------------------------------
// Users
// ---------------------------------------------------------------------------

int Sql1Store::logon(const char* user, const char* password, const char* client, int* admin) {
    if (admin != nullptr) *admin = 0;
    if (!settings().validate) return SQL1_OK;
    if (*user == '\0') return SQL1_ST_LOGON_NOUSER;
    if (*password == '\0') return SQL1_ST_LOGON_NOPASSWORD;
    const std::string who(user), from(client != nullptr ? client : "");
    // The guard's block comes with the user's row, and a blocked user or
    // address is refused before the password is looked at, so that a guess
    // costs nothing and tells nothing, not even a right one.
    UserRow row;
    bool found = false;
    int rc = userRow(who, from, &row, &found);
    if (rc != SQL1_OK) return rc;
    if (BSS1_Time() < row.blockedUntil) return SQL1_ST_LOGON_BLOCKED;
    if (!found) {
        decoyCheck(password);
        logonFailed(who, from);
        return SQL1_ST_LOGON_UNKNOWN;
    }
    if (row.enabled == "N") {
        logonFailed(who, from);
        return SQL1_ST_LOGON_DISABLED;
    }
    rc = verify(who, from, password, row.hash);
    if (rc == SQL1_ST_LOGON_PASSWORD) logonFailed(who, from);  // a block found meanwhile counts no failure
    if (rc != SQL1_OK) return rc;
    if (admin != nullptr) *admin = row.admin == "Y" ? 1 : 0;
    return SQL1_OK;
}

int Sql1Store::verify(const std::string& who, const std::string& from, const char* password, const std::string& stored) {
    static unsigned char key[crypto_generichash_KEYBYTES];
    static BSS1_Once once;
    BSS1_InitializeOnce(&once, [](void*) { randombytes_buf(key, sizeof key); }, nullptr);
    // A keyed hash of the login, never the password itself, remembers a
    // successful check for a few minutes: Argon2 on every request would cost
    // tens of milliseconds and megabytes each.
    constexpr long long kVerifiedMillis = 300000;
    unsigned char digest[32];
    std::string msg = who + '\0' + password;
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), key,
                       sizeof key);
    sodium_memzero(msg.data(), msg.size());
    std::string id(reinterpret_cast<char*>(digest), sizeof digest);
    long long now = BSS1_MonotonicMillis();
    {
        BSS1_MutexLock g(&mu_);
        auto it = verified_.find(id);
        if (it != verified_.end() && it->second.first == stored && it->second.second > now) return SQL1_OK;
    }
    {
        Sql1VerifySlot slot;
        // The wait for the slot may have been long: failures counted meanwhile block this one too.
        if (slot.waited()) {
            UserRow again;
            bool found = false;
            int rc = userRow(who, from, &again, &found);
            if (rc != SQL1_OK) return rc;
            if (BSS1_Time() < again.blockedUntil) return SQL1_ST_LOGON_BLOCKED;
        }
        if (crypto_pwhash_str_verify(stored.c_str(), password, std::strlen(password)) != 0) return SQL1_ST_LOGON_PASSWORD;
    }
    BSS1_MutexLock g(&mu_);
    if (verified_.size() >= 256) verified_.clear();
    verified_[id] = {stored, now + kVerifiedMillis};
    return SQL1_OK;
}

int Sql1Store::userRow(const std::string& user, const std::string& client, UserRow* row, bool* found) {
    // The token is taken before the read: a change committed meanwhile
    // leaves a row kept under a token that no longer matches.
    const uint64_t token = usersToken();
    const std::string key = user + '\0' + client;
    if (token != 0) {
        BSS1_MutexLock g(&mu_);
        auto it = users_.find(key);
        if (it != users_.end() && it->second.token == token) {
            *row = it->second;
            *found = true;
            return SQL1_OK;
        }
    }
    const std::string sql = std::string("SELECT ") + Sql1LogonGuard::kBlockTerm +
                            ", U.PWHASH, U.ENABLED, U.ADMIN FROM (SELECT 1 AS ONE) O "
                            "LEFT JOIN CSIT_USERS U ON U.USERID = ?";
    const std::string clientKey = client.empty() ? std::string() : Sql1LogonGuard::clientKey(client);
    int rc = transaction(false, [&](Sql1Tx& tx) {
        return tx.run(sql.c_str(), {Sql1LogonGuard::userKey(user), clientKey, user}, [&](const char* const* v, int n) {
            row->blockedUntil = static_cast<time_t>(std::atoll(Sql1_RowText(v, n, 0).c_str()));
            *found = n > 1 && v[1] != nullptr;
            row->hash = Sql1_RowText(v, n, 1);
            row->enabled = Sql1_RowText(v, n, 2);
            row->admin = Sql1_RowText(v, n, 3);
        });
    });
    if (rc == SQL1_OK && *found && token != 0) {
        row->token = token;
        BSS1_MutexLock g(&mu_);
        if (users_.size() >= 256) users_.clear();
        users_[key] = *row;
    }
    return rc;
}

void Sql1Store::forgetUsers() {
    usersChanged();
    BSS1_MutexLock g(&mu_);
    verified_.clear();
    users_.clear();
    sessions_.clear();
}

int Sql1Store::setUser(const char* user, const char* password, int enabled, int minimalHash) {
    if (user == nullptr || password == nullptr || *user == '\0' || std::strlen(user) > 16 || *password == '\0' ||
        std::strlen(password) > 16) {
        Sql1_SetError("user id and password must have 1 to 16 characters");
        return SQL1_ST_BADARG;
    }
    char hash[crypto_pwhash_STRBYTES];
    int rc = Sql1_HashPassword(password, minimalHash, hash);
    if (rc != SQL1_OK) return rc;
    // An existing user keeps its administrator flag.
    // Its sessions end: its password, or whether it may log on, changed.
    rc = transaction(true, [&](Sql1Tx& tx) {
        int st = tx.run("INSERT INTO CSIT_USERS (USERID, PWHASH, ENABLED) VALUES (?, ?, ?) "
                        "ON CONFLICT (USERID) DO UPDATE SET PWHASH = excluded.PWHASH, ENABLED = excluded.ENABLED",
                        {user, hash, enabled ? "Y" : "N"}, nullptr);
        return st != SQL1_OK ? st : endSessions(tx, user);
    });
    forgetUsers();
    return rc;
}

namespace {

bool validCredential(const char* text) { return text != nullptr && *text != '\0' && std::strlen(text) <= 16; }

// The hash to store for a new user or password (`hash`: crypto_pwhash_STRBYTES
// bytes), after the user id and password are checked.
int credentialHash(const char* user, const char* password, int minimalHash, char* hash) {
    if (!validCredential(user) || !validCredential(password)) {
        Sql1_SetError("user id and password must have 1 to 16 characters");
        return SQL1_ST_BADARG;
    }
    return Sql1_HashPassword(password, minimalHash, hash);
}

}  // namespace

int Sql1Store::addUser(const char* user, const char* password, int admin, int minimalHash) {
    char hash[crypto_pwhash_STRBYTES];
    int rc = credentialHash(user, password, minimalHash, hash);
    if (rc != SQL1_OK) return rc;
    rc = transaction(true, [&](Sql1Tx& tx) {
        int st = tx.run("INSERT INTO CSIT_USERS (USERID, PWHASH, ENABLED, ADMIN) VALUES (?, ?, 'Y', ?)",
                        {user, hash, admin ? "Y" : "N"}, nullptr);
        return st != SQL1_OK ? st : userAudit(tx, "user add", std::string(user) + (admin ? " --admin" : ""));
    });
    if (rc == SQL1_ST_CONSTRAINT) Sql1_SetError(std::string("a user ") + user + " exists already");
    if (rc == SQL1_OK) forgetUsers();
    return rc;
}

int Sql1Store::setPassword(const char* user, const char* password, int minimalHash) {
    char hash[crypto_pwhash_STRBYTES];
    int rc = credentialHash(user, password, minimalHash, hash);
    if (rc != SQL1_OK) return rc;
    bool found = false;
    rc = transaction(true, [&](Sql1Tx& tx) {
        int st = tx.run("UPDATE CSIT_USERS SET PWHASH = ? WHERE USERID = ? RETURNING USERID", {hash, user},
                        [&](const char* const*, int) { found = true; });
        if (st == SQL1_OK && found) st = endSessions(tx, user);
        return st != SQL1_OK || !found ? st : userAudit(tx, "user passwd", user);
    });
    if (rc == SQL1_OK && !found) {
        Sql1_SetError(std::string("no user ") + user);
        rc = SQL1_ST_NOTFOUND;
    }
    forgetUsers();
    return rc;
}

int Sql1Store::removeUser(const char* user) {
    if (!validCredential(user)) {
        Sql1_SetError("a user id has 1 to 16 characters");
        return SQL1_ST_BADARG;
    }
    // The last administrator stays: without one nobody could log on to manage the hub.
    bool found = false, lastAdmin = false;
    int rc = transaction(true, [&](Sql1Tx& tx) {
        int st = tx.run("SELECT CASE WHEN ADMIN = 'Y' AND (SELECT count(*) FROM CSIT_USERS WHERE ADMIN = 'Y') = 1 "
                        "THEN 1 ELSE 0 END FROM CSIT_USERS WHERE USERID = ?",
                        {user}, [&](const char* const* v, int n) {
                            found = true;
                            lastAdmin = Sql1_RowText(v, n, 0) == "1";
                        });
        if (st == SQL1_OK && found && !lastAdmin) st = tx.run("DELETE FROM CSIT_USERS WHERE USERID = ?", {user}, nullptr);
        if (st == SQL1_OK && found && !lastAdmin) st = endSessions(tx, user);
        if (st == SQL1_OK && found && !lastAdmin) st = userAudit(tx, "user remove", user);
        return st;
    });
    if (rc == SQL1_OK && !found) {
        Sql1_SetError(std::string("no user ") + user);
        rc = SQL1_ST_NOTFOUND;
    } else if (rc == SQL1_OK && lastAdmin) {
        Sql1_SetError(std::string(user) + " is the last administrator");
        rc = SQL1_ST_DENIED;
    }
    forgetUsers();
    return rc;
}

int Sql1Store::listUsers(SQL1_UserCallback each, void* context) {
    return transaction(false, [&](Sql1Tx& tx) {
        return tx.run("SELECT USERID, CASE WHEN ADMIN = 'Y' THEN 1 ELSE 0 END, CASE WHEN ENABLED <> 'N' THEN 1 ELSE 0 END "
                      "FROM CSIT_USERS ORDER BY USERID",
                      {}, [&](const char* const* v, int n) {
                          if (each != nullptr)
                              each(context, Sql1_RowText(v, n, 0).c_str(), Sql1_RowText(v, n, 1) == "1", Sql1_RowText(v, n, 2) == "1");
                      });
    });
}

int SQL1_SetUser(const char* storePath, const char* userId, const char* password, int enabled, int minimalHash) {
    int rc = SQL1_OK;
    std::shared_ptr<Sql1Store> store = Sql1_OpenStore(storePath != nullptr ? storePath : "", nullptr, false, &rc);
    return store == nullptr ? rc : store->setUser(userId, password, enabled, minimalHash);
}

namespace {

// The store at `path`, which must exist already; null with *rc otherwise.
std::shared_ptr<Sql1Store> existingStore(const char* path, int* rc) {
    *rc = SQL1_OK;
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

