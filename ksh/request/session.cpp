// kshsess: the sessions and client tokens of the gateway's users (see
// request/session.h).
#include "request/session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hub/hub.h"
#include "result_codes.h"
#include "sql_client/sql1.h"
#include "trace/ras1.h"

RAS1_UNIT("kshsess");

namespace {

// Defaults in seconds: a browser session may sit unused 30 minutes, a client token 8 hours, and a
// client token lives at most 7 days.
constexpr time_t kBrowserIdle = 1800;
constexpr time_t kClientIdle = 8 * 3600;
constexpr time_t kClientMaxAge = 7 * 24 * 3600;

// Only a whole, positive decimal number counts: "600" gives 600, while an unset variable, "",
// "10m", "0" or "-5" gives `fallback`.
time_t seconds(const char* name, time_t fallback) {
    const char* v = BSS1_GetEnv(name, nullptr);
    char* end = nullptr;
    long n = v != nullptr ? strtol(v, &end, 10) : 0;
    return v != nullptr && end != v && *end == '\0' && n > 0 ? static_cast<time_t>(n) : fallback;
}

// A token must be exactly 64 characters, all lowercase hexadecimal; an uppercase digit or a wrong
// length fails before the store is asked.
bool wellFormed(const char* token) {
    return token != nullptr && strlen(token) == WSQL_SESSION_TOKEN_LENGTH &&
           strspn(token, "0123456789abcdef") == WSQL_SESSION_TOKEN_LENGTH;
}

// The hub's server path into `path`; false when it has none yet.
bool serverPath(WSQL_Hub* hub, char (&path)[512]) { return hub != nullptr && hub->copyServerPath(path, sizeof path); }

}  // namespace

time_t WSQL_SessionIdleSeconds(int kind) {
    return kind == WSQL_SESSION_CLIENT ? seconds("KSH_TOKEN_EXPIRY", kClientIdle)
                                       : seconds("KSH_SESSION_EXPIRY", kBrowserIdle);
}

// A browser session gets 0, which means no limit on its age.
time_t WSQL_SessionMaxSeconds(int kind) {
    return kind == WSQL_SESSION_CLIENT ? seconds("KSH_TOKEN_MAX_AGE", kClientMaxAge) : 0;
}

int WSQL_OpenSession(WSQL_Hub* hub, const char* user, int kind, char token[WSQL_SESSION_TOKEN_SIZE]) {
    RAS1_FLOW(flow);
    // The token is emptied first, so a failure at any step hands back an empty string.
    token[0] = '\0';
    char path[512];
    if (!serverPath(hub, path)) return flow.rc(WSQL_FAULT);
    SQL1_SessionTerms terms{static_cast<long>(WSQL_SessionIdleSeconds(kind)),
                            static_cast<long>(WSQL_SessionMaxSeconds(kind))};
    int st = SQL1_OpenSession(path, user, kind, &terms, token);
    if (st != SQL1_OK) {
        RAS1_Printf(RAS1_THIS, __LINE__, "no session for '%.16s': status %d", user, st);
        token[0] = '\0';
    }
    return flow.rc(st);
}

bool WSQL_UseSession(WSQL_Hub* hub, const char* token, char* user, char* password) {
    // Both outputs are emptied up front, so every false return leaves them empty.
    user[0] = password[0] = '\0';
    char path[512];
    if (!wellFormed(token) || !serverPath(hub, path)) return false;
    int kind = 0;
    int st = SQL1_UseSession(path, token, user, &kind);
    if (st != SQL1_OK) {
        if (RAS1_Sync(RAS1_THIS) & RAS1_STATE) RAS1_Printf(RAS1_THIS, __LINE__, "session not live: status %d", st);
        user[0] = '\0';
        return false;
    }
    // The vouched password is filled in only once the store has confirmed the token.
    SQL1_VouchedPassword(password);
    return true;
}

bool WSQL_CloseSession(WSQL_Hub* hub, const char* token) {
    char path[512];
    if (!wellFormed(token) || !serverPath(hub, path)) return false;
    return SQL1_CloseSession(path, token) == SQL1_OK;
}

long WSQL_LiveSessions(WSQL_Hub* hub) {
    char path[512];
    long live = -1;
    // The result is -1 when the hub has no server path yet or the count fails.
    if (!serverPath(hub, path) || SQL1_CountSessions(path, &live) != SQL1_OK) return -1;
    return live;
}
