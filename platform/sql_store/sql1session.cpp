// sql1session: sessions and client tokens of a hub store (CSIT_SESSIONS,
// see SQL1_OpenSession in sql1.h). The token is handed to the caller once;
// the store keeps its SHA-256 only, and nothing here traces either.
//
// A use reads the session's row with its user's (ENABLED, ADMIN) in one
// statement; a backend with a users' token (SQLite) keeps the rows read
// under it, by the token itself, so that a use of a kept session costs
// neither a hash nor a read, only a look at the users' stamp. Every end of a
// session (close, revoke, user removed, password set, user disabled) marks
// the users changed, which drops the kept rows in every process. The last
// use is written at most once per min(60 s, idle / 4) of a session and
// process: a token used 10,000 times a minute costs one write a minute.
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/bss1.h"
#include "sql_store/sql1int.h"
#include "trace/ras1.h"

RAS1_UNIT("sql1session");

const char* const kSql1SessionTables[] = {
    "CREATE TABLE IF NOT EXISTS CSIT_SESSIONS (TOKENHASH CHAR(64) NOT NULL PRIMARY KEY, "
    "USERID VARCHAR(16) NOT NULL, KIND CHAR(1) NOT NULL, CREATED BIGINT NOT NULL, LASTUSE BIGINT NOT NULL, "
    "IDLE BIGINT NOT NULL, EXPIRES BIGINT NOT NULL DEFAULT 0)",
    "CREATE INDEX IF NOT EXISTS CSIT_SESSIONS_USER ON CSIT_SESSIONS (USERID)",
    "CREATE TABLE IF NOT EXISTS CSIT_LOGON_GUARD (GUARDKEY VARCHAR(32) NOT NULL PRIMARY KEY, "
    "FAILURES INTEGER NOT NULL, WINDOWSTART BIGINT NOT NULL, LASTFAILURE BIGINT NOT NULL, "
    "BACKOFF BIGINT NOT NULL, BLOCKEDUNTIL BIGINT NOT NULL)",
    nullptr,
};

namespace {

// The user a successful use of a session vouched for on this thread, so
// that the logon made for the same request right after it (sql1cpth with
// the vouched password) need not read the user's row again.
struct VouchNote {
    const Sql1Store* store = nullptr;
    std::string user, admin;
    long long until = 0;  // monotonic ms
};
thread_local VouchNote tVouch;

bool validToken(const char* token) {
    if (token == nullptr || strnlen(token, SQL1_TOKEN_LENGTH + 1) != SQL1_TOKEN_LENGTH) return false;
    return std::all_of(token, token + SQL1_TOKEN_LENGTH,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The key of `token` in the store: its SHA-256 as hex, into `hex`.
void tokenHash(const char* token, std::array<char, 65>* hex) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(token), SQL1_TOKEN_LENGTH);
    sodium_bin2hex(hex->data(), hex->size(), digest, sizeof digest);
}

std::string tokenHash(const char* token) {
    std::array<char, 65> hex;
    tokenHash(token, &hex);
    return hex.data();
}

bool live(long long lastUse, long long idle, long long expires, long long now) {
    return now - lastUse < idle && (expires == 0 || now < expires);
}

// How old the stored last use may grow before a use writes it again.
long long batchSeconds(long long idle) { return std::min<long long>(60, idle / 4); }

long long number(const char* const* v, int n, int i) { return std::atoll(Sql1_RowText(v, n, i).c_str()); }

// The store `path` names, or null with *rc.
std::shared_ptr<Sql1Store> storeOf(const char* path, bool server, int* rc) {
    *rc = SQL1_OK;
    return server ? Sql1_ResolveServer(path, rc) : Sql1_OpenStore(path != nullptr ? path : "", nullptr, false, rc);
}

}  // namespace

void Sql1Store::upgradeSessions() {
    bool present = false;
    int rc = transaction(false, [&](Sql1Tx& tx) {
        int st = tx.run("SELECT 1 FROM CSIT_SESSIONS, CSIT_LOGON_GUARD WHERE 0 = 1", {}, nullptr);
        present = st == SQL1_OK;
        return st;
    });
    if (present || SQL1_IsConnectionLost(rc)) return;
    rc = transaction(true, [&](Sql1Tx& tx) {
        int st = SQL1_OK;
        for (int i = 0; st == SQL1_OK && kSql1SessionTables[i] != nullptr; i++) st = tx.run(kSql1SessionTables[i], {}, nullptr);
        return st;
    });
    if (rc != SQL1_OK)
        RAS1_Printf(RAS1_THIS, __LINE__, "store %s has no sessions table and none could be made, status %d: %s",
                    display().c_str(), rc, SQL1_LastError());
}

int Sql1Store::openSession(const char* user, int kind, const SQL1_SessionTerms* terms, char* token) {
    if (user == nullptr || *user == '\0' || std::strlen(user) > 16 || terms == nullptr || token == nullptr ||
        terms->idleSeconds <= 0 || terms->maxSeconds < 0 || (kind != SQL1_SESSION_BROWSER && kind != SQL1_SESSION_CLIENT)) {
        Sql1_SetError("a session needs a user of 1 to 16 characters, a kind B or C and an idle time");
        return SQL1_ST_BADARG;
    }
    unsigned char bytes[SQL1_TOKEN_LENGTH / 2];
    randombytes_buf(bytes, sizeof bytes);
    char made[SQL1_TOKEN_LENGTH + 1];
    sodium_bin2hex(made, sizeof made, bytes, sizeof bytes);
    sodium_memzero(bytes, sizeof bytes);
    const long long now = BSS1_Time();
    const std::string n = std::to_string(now);
    const bool validate = settings().validate;
    std::string enabled;
    bool found = false;
    int rc = transaction(true, [&](Sql1Tx& tx) {
        int st = tx.run("DELETE FROM CSIT_SESSIONS WHERE LASTUSE + IDLE <= CAST(? AS BIGINT) "
                        "OR (EXPIRES > 0 AND EXPIRES <= CAST(? AS BIGINT))",
                        {n, n}, nullptr);
        if (st == SQL1_OK && validate)
            st = tx.run("SELECT ENABLED FROM CSIT_USERS WHERE USERID = ?", {user}, [&](const char* const* v, int c) {
                found = true;
                enabled = Sql1_RowText(v, c, 0);
            });
        if (st == SQL1_OK && validate && (!found || enabled == "N"))
            return found ? int{SQL1_ST_LOGON_DISABLED} : int{SQL1_ST_LOGON_UNKNOWN};
        if (st != SQL1_OK) return st;
        return tx.run("INSERT INTO CSIT_SESSIONS (TOKENHASH, USERID, KIND, CREATED, LASTUSE, IDLE, EXPIRES) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?)",
                      {tokenHash(made), user, std::string(1, static_cast<char>(kind)), n, n,
                       std::to_string(terms->idleSeconds),
                       std::to_string(terms->maxSeconds > 0 ? now + terms->maxSeconds : 0)},
                      nullptr);
    });
    if (rc == SQL1_ST_LOGON_UNKNOWN || rc == SQL1_ST_LOGON_DISABLED)
        Sql1_SetError(std::string("user ") + user + (found ? " is disabled" : " is not known"));
    if (rc == SQL1_OK) std::memcpy(token, made, sizeof made);
    sodium_memzero(made, sizeof made);
    return rc;
}

int Sql1Store::sessionRow(const std::string& key, bool fresh, SessionRow* row, bool* found) {
    const uint64_t token = usersToken();  // taken before the read, as for a user's row
    if (token != 0 && !fresh) {
        BSS1_MutexLock g(&mu_);
        auto it = sessions_.find(key);
        if (it != sessions_.end() && it->second.token == token) {
            *row = it->second;
            *found = true;
            return SQL1_OK;
        }
    }
    tokenHash(key.c_str(), &row->hash);
    const std::string hash = row->hash.data();
    int rc = transaction(false, [&](Sql1Tx& tx) {
        return tx.run("SELECT S.USERID, S.KIND, S.LASTUSE, S.IDLE, S.EXPIRES, U.ENABLED, U.ADMIN, U.USERID "
                      "FROM CSIT_SESSIONS S LEFT JOIN CSIT_USERS U ON U.USERID = S.USERID WHERE S.TOKENHASH = ?",
                      {hash}, [&](const char* const* v, int n) {
                          *found = true;
                          row->user = Sql1_RowText(v, n, 0);
                          row->kind = Sql1_RowText(v, n, 1)[0];
                          row->lastUse = number(v, n, 2);
                          row->idle = number(v, n, 3);
                          row->expires = number(v, n, 4);
                          // A user who is gone reads as disabled.
                          row->enabled = n > 7 && v[7] != nullptr ? Sql1_RowText(v, n, 5) : "N";
                          row->admin = Sql1_RowText(v, n, 6);
                      });
    });
    if (rc == SQL1_OK && *found && token != 0) {
        row->token = token;
        BSS1_MutexLock g(&mu_);
        if (sessions_.size() >= 4096) sessions_.clear();
        sessions_[key] = *row;
    }
    return rc;
}

int Sql1Store::touchSession(const std::string& key, SessionRow* row, long long now) {
    const std::string n = std::to_string(now);
    int rc = transaction(true, [&](Sql1Tx& tx) {
        return tx.run("UPDATE CSIT_SESSIONS SET LASTUSE = ? WHERE TOKENHASH = ? AND LASTUSE < ?",
                      {n, std::string(row->hash.data()), n}, nullptr);
    });
    if (rc != SQL1_OK) return rc;
    row->lastUse = now;
    BSS1_MutexLock g(&mu_);
    auto it = sessions_.find(key);
    if (it != sessions_.end()) it->second.lastUse = now;
    return SQL1_OK;
}

int Sql1Store::useSession(const char* token, char* user, int* kind) {
    if (!validToken(token)) return SQL1_ST_NOTFOUND;
    const std::string key(token, SQL1_TOKEN_LENGTH);
    const long long now = BSS1_Time();
    SessionRow row;
    bool found = false;
    int rc = sessionRow(key, false, &row, &found);
    // A kept row may be older than the last use another process wrote.
    if (rc == SQL1_OK && found && row.token != 0 && !live(row.lastUse, row.idle, row.expires, now)) {
        found = false;
        rc = sessionRow(key, true, &row, &found);
    }
    if (rc != SQL1_OK) return rc;
    const bool validate = settings().validate;
    if (!found || !live(row.lastUse, row.idle, row.expires, now) || (validate && row.enabled == "N")) {
        Sql1_SetError("no such session");
        return SQL1_ST_NOTFOUND;
    }
    if (now - row.lastUse >= batchSeconds(row.idle)) {
        rc = touchSession(key, &row, now);
        if (rc != SQL1_OK) return rc;
    }
    std::snprintf(user, 17, "%s", row.user.c_str());
    if (kind != nullptr) *kind = row.kind;
    tVouch = VouchNote{this, row.user, row.admin, BSS1_MonotonicMillis() + 1000};
    return SQL1_OK;
}

int Sql1Store::vouched(const char* user, int* admin) {
    *admin = 0;
    if (!settings().validate) return SQL1_OK;
    // The session used for this request just now read the user's row.
    VouchNote note;
    std::swap(note, tVouch);
    if (note.store == this && note.user == user && BSS1_MonotonicMillis() < note.until) {
        *admin = note.admin == "Y" ? 1 : 0;
        return SQL1_OK;
    }
    UserRow row;
    bool found = false;
    int rc = userRow(user, "", &row, &found);
    if (rc != SQL1_OK) return rc;
    if (!found) return SQL1_ST_LOGON_UNKNOWN;
    if (row.enabled == "N") return SQL1_ST_LOGON_DISABLED;
    *admin = row.admin == "Y" ? 1 : 0;
    return SQL1_OK;
}

int Sql1Store::closeSession(const char* token) {
    if (!validToken(token)) return SQL1_ST_NOTFOUND;
    bool found = false;
    int rc = transaction(true, [&](Sql1Tx& tx) {
        return tx.run("DELETE FROM CSIT_SESSIONS WHERE TOKENHASH = ? RETURNING 1", {tokenHash(token)},
                      [&](const char* const*, int) { found = true; });
    });
    if (rc == SQL1_OK) usersChanged();
    if (rc == SQL1_OK && !found) {
        Sql1_SetError("no such session");
        rc = SQL1_ST_NOTFOUND;
    }
    return rc;
}

int Sql1Store::revokeSessions(const char* user, int* ended) {
    if (user == nullptr || *user == '\0' || std::strlen(user) > 16) {
        Sql1_SetError("a user id has 1 to 16 characters");
        return SQL1_ST_BADARG;
    }
    int count = 0;
    bool known = false;
    int rc = transaction(true, [&](Sql1Tx& tx) {
        int st = tx.run("SELECT 1 FROM CSIT_USERS WHERE USERID = ?", {user}, [&](const char* const*, int) { known = true; });
        if (st == SQL1_OK)
            st = tx.run("DELETE FROM CSIT_SESSIONS WHERE USERID = ? RETURNING 1", {user},
                        [&](const char* const*, int) { count++; });
        if (st != SQL1_OK || (!known && count == 0)) return st;
        Sql1AuditNote note = Sql1_LocalNote("user revoke", std::string("vemsd user revoke ") + user);
        return Sql1_WriteAudit(tx, note, nullptr, nullptr, count);
    });
    if (rc == SQL1_OK) usersChanged();
    if (ended != nullptr) *ended = rc == SQL1_OK ? count : 0;
    if (rc == SQL1_OK && !known && count == 0) {
        Sql1_SetError(std::string("no user ") + user);
        rc = SQL1_ST_NOTFOUND;
    }
    return rc;
}

int Sql1Store::countSessions(long* live) {
    const std::string n = std::to_string(BSS1_Time());
    *live = 0;
    return transaction(false, [&](Sql1Tx& tx) {
        return tx.run("SELECT count(*) FROM CSIT_SESSIONS WHERE LASTUSE + IDLE > CAST(? AS BIGINT) "
                      "AND (EXPIRES = 0 OR EXPIRES > CAST(? AS BIGINT))",
                      {n, n}, [&](const char* const* v, int c) { *live = static_cast<long>(number(v, c, 0)); });
    });
}

// ---------------------------------------------------------------------------
// Public calls
// ---------------------------------------------------------------------------

int SQL1_OpenSession(const char* serverPath, const char* user, int kind, const SQL1_SessionTerms* terms,
                     char token[SQL1_TOKEN_LENGTH + 1]) {
    if (token != nullptr) *token = '\0';
    int rc;
    std::shared_ptr<Sql1Store> store = storeOf(serverPath, true, &rc);
    return store == nullptr ? rc : store->openSession(user, kind, terms, token);
}

int SQL1_UseSession(const char* serverPath, const char* token, char user[17], int* kind) {
    if (user == nullptr) return SQL1_ST_BADARG;
    *user = '\0';
    int rc;
    std::shared_ptr<Sql1Store> store = storeOf(serverPath, true, &rc);
    return store == nullptr ? rc : store->useSession(token, user, kind);
}

int SQL1_CloseSession(const char* serverPath, const char* token) {
    int rc;
    std::shared_ptr<Sql1Store> store = storeOf(serverPath, true, &rc);
    return store == nullptr ? rc : store->closeSession(token);
}

int SQL1_RevokeSessions(const char* storePath, const char* user, int* ended) {
    if (ended != nullptr) *ended = 0;
    int rc;
    std::shared_ptr<Sql1Store> store = storeOf(storePath, false, &rc);
    return store == nullptr ? rc : store->revokeSessions(user, ended);
}

int SQL1_CountSessions(const char* serverPath, long* live) {
    if (live == nullptr) return SQL1_ST_BADARG;
    *live = 0;
    int rc;
    std::shared_ptr<Sql1Store> store = storeOf(serverPath, true, &rc);
    return store == nullptr ? rc : store->countSessions(live);
}
