// kshauth: who a request runs for, and whether it may run (see
// request/auth.h).
#include "request/auth.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "http/http_request.h"
#include "hub/hub.h"
#include "http_server/kdh1.h"
#include "trace/ras1.h"
#include "hub/db_request.h"
#include "request/session.h"
#include "result_codes.h"
#include "secrets/sec1.h"
#include "sql_client/sql1.h"

RAS1_UNIT("kshauth");

namespace {

// The 401 page sends the browser back to login.htm after two seconds.
const char kUnauthorizedPage[] =
    "<HTML><HEAD><META HTTP-EQUIV='Refresh' CONTENT='2; URL=login.htm'></META><TITLE>Error</TITLE></HEAD><BODY>"
    "<H1>Error 401</H1> <P>Invalid user ID or password.</P></BODY></HTML>";
const char kForbiddenPage[] =
    "<HTML><TITLE>Error</TITLE><BODY><H1>Error 403</H1><P>Only an administrator of the hub may change the hub "
    "list.</P></BODY></HTML>";
// kChallenge makes a browser prompt for Basic credentials. kTokenChallenge tells a Bearer client
// that its token is invalid.
const char kChallenge[] = "Basic realm=\"vemsd\"";
const char kTokenChallenge[] = "Bearer error=\"invalid_token\"";

// The statuses of a refused logon (the credentials, not the server, failed).
const int kLogonRefusals[] = {SQL1_ST_LOGON_UNKNOWN,  SQL1_ST_LOGON_PASSWORD, SQL1_ST_LOGON_NOPASSWORD,
                              SQL1_ST_LOGON_DISABLED, SQL1_ST_LOGON_NOUSER,   SQL1_ST_LOGON_REFUSED,
                              SQL1_ST_LOGON_EXTERNAL, SQL1_ST_LOGON_BLOCKED,  SQL1_ST_FAULT};

void writeForbidden(WSQL_HttpServer* http) {
    http->writeHeaders(KDH1_STC_FORBIDDEN, KDH1_MEDIA_HTML, 0, 0, nullptr);
    http->append(kForbiddenPage);
    http->writeClientBuffer();
}

}  // namespace

// An UNKNOWN validation setting is settled by a logon probe without credentials over the global
// path. The probe's status is ignored; only its effect on getValidate counts. Any setting but OFF
// counts as validating, so a setting still UNKNOWN after the probe validates.
bool WSQL_HubValidates(WSQL_Hub* hub) {
    if (hub->getValidate() == WSQL_VALIDATE_UNKNOWN) {
        DS_SQLRequest probe(hub, nullptr);
        probe.useGlobalPath();
        (void)probe.login(0);
    }
    return hub->getValidate() != WSQL_VALIDATE_OFF;
}

int WSQL_LogonUser(WSQL_HttpServer* http, WSQL_Hub* hub, const char* user, const char* password, int* admin) {
    RAS1_FLOW(flow);
    // Cleared first so that every early return leaves *admin at 0.
    if (admin != nullptr) *admin = 0;
    size_t ul = strlen(user), pl = strlen(password);
    // Credentials longer than WSQL_CREDENTIAL_SIZE are refused as a wrong password without any
    // logon attempt.
    if (ul > WSQL_CREDENTIAL_SIZE || pl > WSQL_CREDENTIAL_SIZE) {
        return flow.rc(SQL1_ST_LOGON_PASSWORD);
    }
    DS_SQLRequest logon(hub, nullptr);
    SQL1_LoginId* id = logon.loginId();
    // Zeroing the login id first leaves each copied field followed by zeros.
    memset(id, 0, sizeof *id);
    memcpy(id->userId, user, ul);
    memcpy(id->password, password, pl);
    char client[64];
    WSQL_ClientAddress(http->getRequestClient(), client, sizeof client);
    // The client address is cut to the size of the clientHost field.
    memcpy(id->clientHost, client, strnlen(client, sizeof id->clientHost));
    int st = logon.login(0);
    long isAdmin = 0;
    // The admin property is read only after a successful logon, and only when the caller asked for
    // it. A value other than 1, or a failed read, leaves 0.
    if (st == WSQL_OK && admin != nullptr && logon.pathProperty(SQL1_PROP_ADMIN, &isAdmin) == WSQL_OK)
        *admin = isAdmin == 1 ? 1 : 0;
    return flow.rc(st);
}

// Statuses outside kLogonRefusals, such as connection failures, mean the server failed rather than
// the credentials.
bool WSQL_IsLogonRefusal(int status) {
    for (int code : kLogonRefusals)
        if (status == code) return true;
    return false;
}

// Callers pass false when they have already set their own WWW-Authenticate header, as refuseToken
// does with the Bearer challenge.
void WSQL_WriteUnauthorized(WSQL_HttpServer* http, bool challenge) {
    if (challenge) (void)http->addResponseHeader(KDH1_HDR_WWWAUTHENTICATE, kChallenge);
    http->writeHeaders(KDH1_STC_UNAUTHORIZED, KDH1_MEDIA_HTML, 0, 0, nullptr);
    http->append(kUnauthorizedPage);
    http->writeClientBuffer();
}

void WSQL_SessionCookie(WSQL_HttpServer* http, const char* token, char* out, size_t size) {
    // An empty token gives Max-Age=0, which expires the cookie at once. Secure is added only over
    // a secure transport. snprintf truncates the cookie to `size`.
    snprintf(out, size, "%s=%s; Path=/; %sHttpOnly; SameSite=Strict%s", WSQL_SESSION_COOKIE, token,
             *token == '\0' ? "Max-Age=0; " : "", http->isSecureTransport() ? "; Secure" : "");
}

namespace {

// A refused SOAP request: the client fault `fault`, traced with `trace`.
int refuse(WSQL_HttpServer* http, const char* fault, const char* trace) {
    RAS1_Printf(RAS1_THIS, __LINE__, "%s", trace);
    // A client fault plus WSQL_AUTH_REFUSED tells the caller not to run the request.
    http->setRequestError(true, fault, nullptr, 0);
    return WSQL_AUTH_REFUSED;
}

// A query-string action of a user of the store (an administrator for ADMIN).
int authorizeAction(WSQL_HttpServer* http, WSQL_Hub* hub, int needs, const WSQL_Identity* who) {
    // Without credentials the client gets a 401 with a Basic challenge, so a browser prompts for
    // them.
    if (who->source == WSQL_FROM_NONE) {
        if (RAS1_Sync(RAS1_THIS) & RAS1_STATE) RAS1_Printf(RAS1_THIS, __LINE__, "Query action without usable credentials");
        WSQL_WriteUnauthorized(http, true);
        return WSQL_AUTH_UNAUTHORIZED;
    }
    const WSQL_Credentials& c = who->credentials;
    // The user is recorded before the logon, so a refused request still names its user.
    http->setRequestUser(c.user, strlen(c.user));
    int admin = 0;
    int st = WSQL_LogonUser(http, hub, c.user, c.password, needs == WSQL_NEEDS_ADMIN ? &admin : nullptr);
    if (st != WSQL_OK) {
        RAS1_Printf(RAS1_THIS, __LINE__, "Query action of '%s' refused, logon status %d", c.user, st);
        // Refused credentials give another 401 prompt. Any other status means the server could not
        // be reached: it becomes an error page, and the raw status is returned.
        if (WSQL_IsLogonRefusal(st)) {
            WSQL_WriteUnauthorized(http, true);
            return WSQL_AUTH_UNAUTHORIZED;
        }
        http->returnError(KDH1_STC_NOTFOUND, "Unable to start request.", st);
        return st;
    }
    // Example: a successful logon whose admin property is 0 gets the 403 page for an ADMIN action.
    if (needs == WSQL_NEEDS_ADMIN && admin != 1) {
        RAS1_Printf(RAS1_THIS, __LINE__, "Hub list change by '%s' refused: not an administrator", c.user);
        writeForbidden(http);
        return WSQL_AUTH_FORBIDDEN;
    }
    http->setAuthenticated(c.user, c.password);
    return WSQL_OK;
}

// A special method's user logs on, unless the request was authenticated
// before (an executed file runs with its runner's rights).
int authorizeLogon(WSQL_HttpServer* http, WSQL_Hub* hub, const WSQL_Identity* who) {
    // A request that is already authenticated, or a hub that does not validate, passes without a
    // logon.
    if (*http->authenticatedUser() != '\0' || !WSQL_HubValidates(hub)) return WSQL_OK;
    if (who->source == WSQL_FROM_NONE)
        return refuse(http, "Missing Userid or Password for LMS validation.",
                      "Must specify a Userid or Password for LMS validation.");
    const WSQL_Credentials& c = who->credentials;
    int st = WSQL_LogonUser(http, hub, c.user, c.password, nullptr);
    if (st == WSQL_OK) {
        http->setAuthenticated(c.user, c.password);
    } else if (WSQL_IsLogonRefusal(st)) {
        http->setRequestError(true, "LMS logon validation failed.", c.user, 0);
    } else {
        http->setRequestError(true, "Unable to connect to LMS.", hub->getLMSName(), 0);
    }
    return st;
}

// The hub's access lists, for a request about to run.
int authorizeAccess(WSQL_HttpServer* http, WSQL_Hub* hub, int needs, const WSQL_Identity* who) {
    const char* user = who->credentials.user;
    // An empty user is passed as null. UPDATE_LIST needs the update level, while QUERY_LIST
    // accepts query or update. Example: the query level under QUERY_LIST gives
    // WSQL_AUTH_READ_ONLY.
    int level = hub->verifyUser(user[0] != '\0' ? user : nullptr);
    bool ok = needs == WSQL_NEEDS_UPDATE_LIST ? level == WSQL_ACCESS_UPDATE
                                               : level == WSQL_ACCESS_QUERY || level == WSQL_ACCESS_UPDATE;
    if (ok) return level == WSQL_ACCESS_QUERY ? static_cast<int>(WSQL_AUTH_READ_ONLY) : static_cast<int>(WSQL_OK);
    // `http` may be null; then only the status reports the failure.
    if (http != nullptr) http->setRequestError(true, "Hub User Access List Validation Failed.", nullptr, 0);
    return WSQL_BADINPUT;
}

// A Bearer token that is not live: 401 with a Bearer challenge, as the
// error page of an action or as a SOAP client fault.
int refuseToken(WSQL_HttpServer* http, int needs) {
    RAS1_Printf(RAS1_THIS, __LINE__, "request with a token that is not live refused");
    // USER and ADMIN requests get the 401 page with only the Bearer challenge. Other requests are
    // marked token-refused instead.
    if (needs == WSQL_NEEDS_USER || needs == WSQL_NEEDS_ADMIN) {
        (void)http->addResponseHeader(KDH1_HDR_WWWAUTHENTICATE, kTokenChallenge);
        WSQL_WriteUnauthorized(http, false);
        return WSQL_AUTH_UNAUTHORIZED;
    }
    http->setTokenRefused();
    return WSQL_AUTH_REFUSED;
}

}  // namespace

int WSQL_Authorize(WSQL_HttpServer* http, WSQL_Hub* hub, int needs, const WSQL_Identity* who) {
    RAS1_FLOW(flow);
    int rc = WSQL_OK;
    // A dead token is refused before the switch, so even a hub without validation rejects it.
    // NEEDS_NOTHING passes, and a null `http` skips this check.
    if (who->source == WSQL_FROM_DEAD_TOKEN && needs != WSQL_NEEDS_NOTHING && http != nullptr)
        return flow.rc(refuseToken(http, needs));
    switch (needs) {
    case WSQL_NEEDS_USER:
    case WSQL_NEEDS_ADMIN:
        // On a hub that does not validate, USER and ADMIN actions pass without a logon.
        if (WSQL_HubValidates(hub)) rc = authorizeAction(http, hub, needs, who);
        break;
    case WSQL_NEEDS_CREDENTIALS:
        // Only an explicit ON setting insists on credentials here; UNKNOWN is not probed. No logon
        // is made in this case.
        if (hub->getValidate() == WSQL_VALIDATE_ON && who->source == WSQL_FROM_NONE)
            rc = refuse(http, "Missing Userid or Password for LMS validation.",
                        "Must specify a Userid or Password for LMS validation.");
        break;
    case WSQL_NEEDS_LOGON:
        rc = authorizeLogon(http, hub, who);
        break;
    case WSQL_NEEDS_QUERY_LIST:
    case WSQL_NEEDS_UPDATE_LIST:
        rc = authorizeAccess(http, hub, needs, who);
        break;
    // Any other `needs` value passes with WSQL_OK.
    default:
        break;
    }
    return flow.rc(rc);
}
