// kshsess: the login, token and logout actions (see request/session_actions.h).
#include "request/session_actions.h"

#include <cstdio>
#include <cstring>

#include "core/text_util.h"
#include "http/file_server.h"
#include "http/http_request.h"
#include "http_server/kdh1.h"
#include "hub/hub.h"
#include "request/auth.h"
#include "request/dispatch.h"
#include "request/identity.h"
#include "request/session.h"
#include "result_codes.h"
#include "secrets/sec1.h"
#include "sql_client/sql1.h"
#include "trace/ras1.h"

RAS1_UNIT("kshsess");

namespace {

// The "userid" and "password" items, else the Basic header; false when
// another item is present or neither gives both.
bool loginCredentials(WSQL_HttpServer* http, WSQL_Credentials* c) {
    memset(c, 0, sizeof *c);
    const char* user = nullptr;
    const char* password = nullptr;
    WSQL_QueryItem* items = http->getQueryItems();
    for (int i = 0; i < http->getNumQueryItems(); ++i) {
        if (WSQL_CaseCompare(items[i].name, "userid") == 0)
            user = items[i].value;
        else if (WSQL_CaseCompare(items[i].name, "password") == 0)
            password = items[i].value;
        else if (WSQL_CaseCompare(items[i].name, "action") != 0)
            return false;
    }
    if (user == nullptr || password == nullptr) return WSQL_ParseBasic(http->getHeader(KDH1_HDR_AUTHORIZATION), c);
    // A user id or password longer than the login id's 16-byte fields can
    // name no user: an empty user id makes it a failed logon without trying one.
    if (strlen(user) > WSQL_CREDENTIAL_SIZE || strlen(password) > WSQL_CREDENTIAL_SIZE) return true;
    snprintf(c->user, sizeof c->user, "%s", user);
    snprintf(c->password, sizeof c->password, "%s", password);
    return true;
}

// Logs on with the action's credentials and opens a session of `kind` into
// `token`. WSQL_PRS_REFUSED for a request that names no credentials; else
// WSQL_OK or the refusal's status.
int logOnAndOpen(WSQL_HttpServer* http, WSQL_Hub* hub, int kind, char (&token)[WSQL_SESSION_TOKEN_SIZE]) {
    WSQL_Credentials c;
    token[0] = '\0';
    if (!loginCredentials(http, &c)) {
        SEC1_Wipe(&c, sizeof c);
        return WSQL_PRS_REFUSED;
    }
    http->setRequestUser(c.user, strlen(c.user));
    int st = c.user[0] != '\0' ? WSQL_LogonUser(http, hub, c.user, c.password, nullptr) : SQL1_ST_LOGON_UNKNOWN;
    if (RAS1_Sync(RAS1_THIS) & RAS1_STATE)
        RAS1_Printf(RAS1_THIS, __LINE__, "%s of '%.16s' status %d", kind == WSQL_SESSION_CLIENT ? "Token" : "Login",
                    c.user, st);
    if (st == WSQL_OK) st = WSQL_OpenSession(hub, c.user, kind, token);
    SEC1_Wipe(&c, sizeof c);
    return st;
}

}  // namespace

int WSQL_LMS_Login(WSQL_HttpServer* http, WSQL_Hub* hub) {
    RAS1_FLOW(flow);
    char token[WSQL_SESSION_TOKEN_SIZE];
    int st = logOnAndOpen(http, hub, WSQL_SESSION_BROWSER, token);
    if (st == WSQL_PRS_REFUSED) return flow.rc(st);
    if (st == WSQL_OK) {
        char cookie[160];
        WSQL_SessionCookie(http, token, cookie, sizeof cookie);
        (void)http->addResponseHeader(KDH1_HDR_SETCOOKIE, cookie);
        SEC1_Wipe(cookie, sizeof cookie);
        WSQL_FileServer::serveFile(http, hub);
    } else {
        WSQL_WriteUnauthorized(http, false);
    }
    SEC1_Wipe(token, sizeof token);
    return flow.rc(WSQL_OK);
}

int WSQL_LMS_Token(WSQL_HttpServer* http, WSQL_Hub* hub) {
    RAS1_FLOW(flow);
    char token[WSQL_SESSION_TOKEN_SIZE];
    int st = logOnAndOpen(http, hub, WSQL_SESSION_CLIENT, token);
    if (st == WSQL_PRS_REFUSED) return flow.rc(st);
    if (st == WSQL_OK) {
        char line[WSQL_SESSION_TOKEN_SIZE + 1];
        int n = snprintf(line, sizeof line, "%s\n", token);
        static const KDH1_sendhdr_struct kNoStore = {KDH1_HDR_CACHE, 8, "no-store"};
        http->writeHeaders(KDH1_STC_OK, KDH1_MEDIA_TEXT, static_cast<size_t>(n), 1, &kNoStore);
        (void)http->writeClient(line, static_cast<size_t>(n));
        SEC1_Wipe(line, sizeof line);
    } else {
        WSQL_WriteUnauthorized(http, false);
    }
    SEC1_Wipe(token, sizeof token);
    return flow.rc(WSQL_OK);
}

int WSQL_LMS_Logout(WSQL_HttpServer* http, WSQL_Hub* hub) {
    RAS1_FLOW(flow);
    char token[WSQL_SESSION_TOKEN_SIZE];
    if (WSQL_ParseBearer(http->getHeader(KDH1_HDR_AUTHORIZATION), token, sizeof token))
        (void)WSQL_CloseSession(hub, token);
    if (WSQL_CookieValue(http->getHeader(KDH1_HDR_COOKIE), WSQL_SESSION_COOKIE, token, sizeof token))
        (void)WSQL_CloseSession(hub, token);
    SEC1_Wipe(token, sizeof token);
    char cookie[160];
    WSQL_SessionCookie(http, "", cookie, sizeof cookie);
    (void)http->addResponseHeader(KDH1_HDR_SETCOOKIE, cookie);
    WSQL_FileServer::serveFile(http, hub);
    return flow.rc(WSQL_OK);
}
