// kshsess: the sessions and client tokens of the gateway's users.
//
// A session is a random 256-bit token (64 hexadecimal characters) that
// stands for the user who logged on. The store of the hub the user logged on
// to keeps it, hashed, with its user, kind, times and expiry (the SQL
// layer's SQL1_OpenSession and friends): it holds no password, any gateway
// on the same store honours it at once, a restart keeps it, and "logout",
// "vemsd user remove|passwd|revoke" end it for every gateway at its next
// request. Two kinds:
//   - a browser session, opened by the "login" action and carried in the
//     cookie KSHSESSION; it ends after KSH_SESSION_EXPIRY seconds unused
//     (default 1800);
//   - a client token, opened by the "token" action (opcli login) and carried
//     in an "Authorization: Bearer" header; it ends after KSH_TOKEN_EXPIRY
//     seconds unused (default 28800) and at the latest KSH_TOKEN_MAX_AGE
//     seconds after it was made (default 604800).
//
// A request that carries a live session runs for its user with the password
// the SQL layer reserves for users this process has authenticated otherwise
// (SQL1_VouchedPassword): the logon then checks only that the user still
// exists and is enabled, and the user's access lists and administrator flag
// apply as for a logon with the password.
//
// Thread safety: every call may be made from any thread.
#pragma once

#include <cstddef>
#include <ctime>

class WSQL_Hub;

// Characters of a token and room for it with its terminator.
constexpr size_t WSQL_SESSION_TOKEN_LENGTH = 64;
constexpr size_t WSQL_SESSION_TOKEN_SIZE = WSQL_SESSION_TOKEN_LENGTH + 1;
// The cookie that carries a browser session's token.
constexpr const char* WSQL_SESSION_COOKIE = "KSHSESSION";

// The kinds of session.
enum WSQL_SessionKind : int {
    WSQL_SESSION_BROWSER = 'B',
    WSQL_SESSION_CLIENT = 'C',
};

// Opens a session of `kind` for `user` (who has just logged on to `hub`)
// and writes its token into `token`. WSQL_OK, else the SQL layer's status.
int WSQL_OpenSession(WSQL_Hub* hub, const char* user, int kind, char token[WSQL_SESSION_TOKEN_SIZE]);
// The user of the live session `token` of `hub`'s store (a buffer of 17
// bytes) and the password that stands for it (17 bytes; see above). False
// when the token is malformed, unknown, expired or revoked.
bool WSQL_UseSession(WSQL_Hub* hub, const char* token, char* user, char* password);
// Ends the session `token`; false when there was none.
bool WSQL_CloseSession(WSQL_Hub* hub, const char* token);
// Live sessions and tokens in `hub`'s store; -1 when it cannot answer.
long WSQL_LiveSessions(WSQL_Hub* hub);

// Seconds a session of `kind` may stay unused, and at most live (0: no limit).
time_t WSQL_SessionIdleSeconds(int kind);
time_t WSQL_SessionMaxSeconds(int kind);
