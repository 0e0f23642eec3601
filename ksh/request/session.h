// kshsess: the sessions of the front end's users.
//
// A successful "login" action opens a session: a random 256-bit token
// (64 hexadecimal characters) that the client sends back in the cookie
// KSHSESSION, standing for the user who logged on. The table keeps, per
// token, the user id and password (the requests of the session log on with
// them, so that a changed password or a removed user ends what the session
// may do at its next request) and the time of its last use. A session not
// used for KSH_SESSION_EXPIRY seconds (default 1800) is gone; "logout" ends
// one at once. Times are BSS1_Time's, so tests step them.
//
// Sessions live in memory only: a restart of the gateway ends them all.
// At most WSQL_MAX_SESSIONS are kept; beyond that the longest idle one makes
// room. A password leaves the table wiped.
//
// Thread safety: every call may be made from any thread; the table's lock
// is held only inside the calls.
#pragma once

#include <cstddef>
#include <ctime>
#include <map>
#include <string>

#include "base/bss1.h"

// Characters of a token and room for it with its terminator.
constexpr size_t WSQL_SESSION_TOKEN_LENGTH = 64;
constexpr size_t WSQL_SESSION_TOKEN_SIZE = WSQL_SESSION_TOKEN_LENGTH + 1;
// Sessions kept at most.
constexpr size_t WSQL_MAX_SESSIONS = 4096;
// The cookie that carries the token.
constexpr const char* WSQL_SESSION_COOKIE = "KSHSESSION";

class WSQL_SessionTable {
public:
    // The gateway's one table.
    static WSQL_SessionTable& instance();

    WSQL_SessionTable() = default;
    ~WSQL_SessionTable();
    WSQL_SessionTable(const WSQL_SessionTable&) = delete;
    WSQL_SessionTable& operator=(const WSQL_SessionTable&) = delete;

    // Opens a session for `user` and `password` (each at most 16
    // characters) and writes its token into `token`. 0, 6 for a user id or
    // password that does not fit, 8 when no random token can be made.
    int open(const char* user, const char* password, char token[WSQL_SESSION_TOKEN_SIZE]) EXCLUDES(mu_);
    // The user id and password of the live session `token` (buffers of 17
    // bytes); its idle time starts again. False when there is no such
    // session or it has expired (it is removed then).
    bool use(const char* token, char* user, char* password) EXCLUDES(mu_);
    // Ends the session `token`; false when there was none.
    bool close(const char* token) EXCLUDES(mu_);
    // Live sessions (expired ones not yet removed count too).
    size_t size() const EXCLUDES(mu_);
    // Ends every session.
    void clear() EXCLUDES(mu_);

    // Seconds a session may stay unused: KSH_SESSION_EXPIRY, default 1800.
    static time_t expirySeconds();

private:
    struct Session {
        char user[17] = {};
        char password[17] = {};
        time_t lastUse = 0;
    };
    static void wipe(Session* s);
    void removeExpired(time_t now) REQUIRES(mu_);

    mutable BSS1_Mutex mu_;
    std::map<std::string, Session> sessions_ GUARDED_BY(mu_);
};
