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
#include "request/db_request.h"
#include "request/session.h"
#include "result_codes.h"
#include "secrets/sec1.h"
#include "sql_client/sql1.h"

RAS1_UNIT("kshauth");

namespace {

const char kUnauthorizedPage[] =
    "<HTML><HEAD><META HTTP-EQUIV='Refresh' CONTENT='2; URL=login.htm'></META><TITLE>Error</TITLE></HEAD><BODY>"
    "<H1>Error 401</H1> <P>Invalid user ID or password.</P></BODY></HTML>";
const char kForbiddenPage[] =
    "<HTML><TITLE>Error</TITLE><BODY><H1>Error 403</H1><P>Only an administrator of the hub may change the hub "
    "list.</P></BODY></HTML>";
const char kChallenge[] = "Basic realm=\"vemsd\"";

// The statuses of a refused logon (the credentials, not the server, failed).
const int kLogonRefusals[] = {SQL1_ST_LOGON_UNKNOWN,  SQL1_ST_LOGON_PASSWORD, SQL1_ST_LOGON_NOPASSWORD,
                              SQL1_ST_LOGON_DISABLED, SQL1_ST_LOGON_NOUSER,   SQL1_ST_LOGON_REFUSED,
                              SQL1_ST_LOGON_EXTERNAL, SQL1_ST_LOGON_BLOCKED,  SQL1_ST_FAULT};

// The value of a base64 digit, -1 for any other character.
int base64Digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Decodes standard base64 (padding optional) into `out`; false for a
// character outside the alphabet, misplaced padding, or more than `size`
// bytes of output. *length receives the bytes written.
bool decodeBase64(const char* text, size_t n, unsigned char* out, size_t size, size_t* length) {
    while (n > 0 && text[n - 1] == '=') n--;
    if (n % 4 == 1) return false;
    unsigned bits = 0;
    int held = 0;
    size_t w = 0;
    for (size_t i = 0; i < n; i++) {
        int d = base64Digit(text[i]);
        if (d < 0) return false;
        bits = (bits << 6) | static_cast<unsigned>(d);
        held += 6;
        if (held >= 8) {
            held -= 8;
            if (w >= size) return false;
            out[w++] = static_cast<unsigned char>((bits >> held) & 0xFF);
        }
    }
    *length = w;
    return true;
}

void forget(WSQL_Credentials* c) { SEC1_Wipe(c, sizeof *c); }

void writeForbidden(WSQL_HttpServer* http) {
    http->writeHeaders(KDH1_STC_FORBIDDEN, KDH1_MEDIA_HTML, 0, 0, nullptr);
    http->append(kForbiddenPage);
    http->writeClientBuffer();
}

// The credentials of a query-string request: the Basic header, else the
// session cookie. *fromSession tells which; `token` receives the session's.
bool requestCredentials(WSQL_HttpServer* http, WSQL_Credentials* c, bool* fromSession, char* token, size_t size) {
    *fromSession = false;
    const char* basic = http->getHeader(KDH1_HDR_AUTHORIZATION);
    if (basic != nullptr && *basic != '\0') return WSQL_ParseBasic(basic, c);
    if (!WSQL_CookieValue(http->getHeader(KDH1_HDR_COOKIE), WSQL_SESSION_COOKIE, token, size)) return false;
    *fromSession = WSQL_SessionTable::instance().use(token, c->user, c->password);
    return *fromSession;
}

}  // namespace

bool WSQL_ParseBasic(const char* header, WSQL_Credentials* out) {
    memset(out, 0, sizeof *out);
    if (header == nullptr || strncasecmp(header, "Basic ", 6) != 0) return false;
    const char* b64 = header + 6;
    while (*b64 == ' ') b64++;
    size_t n = strlen(b64);
    while (n > 0 && b64[n - 1] == ' ') n--;
    // user, ':' and password of 16 characters each at most
    unsigned char plain[2 * WSQL_CREDENTIAL_SIZE + 1];
    size_t length = 0;
    bool ok = decodeBase64(b64, n, plain, sizeof plain, &length);
    const unsigned char* colon = ok ? static_cast<const unsigned char*>(memchr(plain, ':', length)) : nullptr;
    size_t userLength = colon != nullptr ? static_cast<size_t>(colon - plain) : 0;
    size_t passwordLength = colon != nullptr ? length - userLength - 1 : 0;
    ok = colon != nullptr && userLength > 0 && userLength <= WSQL_CREDENTIAL_SIZE &&
         passwordLength <= WSQL_CREDENTIAL_SIZE && memchr(plain, '\0', length) == nullptr;
    if (ok) {
        memcpy(out->user, plain, userLength);
        memcpy(out->password, colon + 1, passwordLength);
    }
    SEC1_Wipe(plain, sizeof plain);
    return ok;
}

bool WSQL_TransportCredentials(WSQL_HttpServer* http, WSQL_Credentials* out) {
    memset(out, 0, sizeof *out);
    bool fromSession = false;
    char token[WSQL_SESSION_TOKEN_SIZE] = "";
    bool ok = requestCredentials(http, out, &fromSession, token, sizeof token);
    SEC1_Wipe(token, sizeof token);
    if (!ok) forget(out);
    return ok;
}

bool WSQL_CookieValue(const char* header, const char* name, char* out, size_t size) {
    if (size > 0) out[0] = '\0';
    if (header == nullptr || name == nullptr || size == 0) return false;
    const size_t nameLength = strlen(name);
    const char* p = header;
    while (*p != '\0') {
        while (*p == ' ' || *p == ';') p++;
        const char* end = strchr(p, ';');
        size_t itemLength = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        if (itemLength > nameLength && strncmp(p, name, nameLength) == 0 && p[nameLength] == '=') {
            size_t valueLength = itemLength - nameLength - 1;
            while (valueLength > 0 && p[nameLength + valueLength] == ' ') valueLength--;
            if (valueLength >= size) return false;
            memcpy(out, p + nameLength + 1, valueLength);
            out[valueLength] = '\0';
            return true;
        }
        p += itemLength;
    }
    return false;
}

void WSQL_ClientAddress(const char* client, char* out, size_t size) {
    if (size == 0) return;
    const char* c = client != nullptr ? client : "";
    const char* colon = strrchr(c, ':');
    size_t n = colon != nullptr ? static_cast<size_t>(colon - c) : strlen(c);
    snprintf(out, size, "%.*s", static_cast<int>(n), c);
}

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
    if (admin != nullptr) *admin = 0;
    size_t ul = strlen(user), pl = strlen(password);
    if (ul > WSQL_CREDENTIAL_SIZE || pl > WSQL_CREDENTIAL_SIZE) {
        return flow.rc(SQL1_ST_LOGON_PASSWORD);
    }
    DS_SQLRequest logon(hub, nullptr);
    SQL1_LoginId* id = logon.loginId();
    memset(id, 0, sizeof *id);
    memcpy(id->userId, user, ul);
    memcpy(id->password, password, pl);
    char client[64];
    WSQL_ClientAddress(http->getRequestClient(), client, sizeof client);
    memcpy(id->clientHost, client, strnlen(client, sizeof id->clientHost));
    int st = logon.login(0);
    long isAdmin = 0;
    if (st == WSQL_OK && admin != nullptr && logon.pathProperty(SQL1_PROP_ADMIN, &isAdmin) == WSQL_OK)
        *admin = isAdmin == 1 ? 1 : 0;
    return flow.rc(st);
}

bool WSQL_IsLogonRefusal(int status) {
    for (int code : kLogonRefusals)
        if (status == code) return true;
    return false;
}

void WSQL_WriteUnauthorized(WSQL_HttpServer* http, bool challenge) {
    if (challenge) (void)http->addResponseHeader(KDH1_HDR_WWWAUTHENTICATE, kChallenge);
    http->writeHeaders(KDH1_STC_UNAUTHORIZED, KDH1_MEDIA_HTML, 0, 0, nullptr);
    http->append(kUnauthorizedPage);
    http->writeClientBuffer();
}

void WSQL_SessionCookie(WSQL_HttpServer* http, const char* token, char* out, size_t size) {
    snprintf(out, size, "%s=%s; Path=/; %sHttpOnly; SameSite=Strict%s", WSQL_SESSION_COOKIE, token,
             *token == '\0' ? "Max-Age=0; " : "", http->isSecureTransport() ? "; Secure" : "");
}

int WSQL_AuthorizeQuery(WSQL_HttpServer* http, WSQL_Hub* hub, int needs) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    if (needs == WSQL_NEEDS_NOTHING || !WSQL_HubValidates(hub)) {
        return flow.rc(WSQL_OK);
    }
    WSQL_Credentials c;
    memset(&c, 0, sizeof c);
    bool fromSession = false;
    char token[WSQL_SESSION_TOKEN_SIZE] = "";
    if (!requestCredentials(http, &c, &fromSession, token, sizeof token)) {
        if (ras & RAS1_STATE) RAS1_Printf(RAS1_THIS, __LINE__, "Query action without usable credentials");
        forget(&c);
        WSQL_WriteUnauthorized(http, true);
        return flow.rc(WSQL_AUTH_UNAUTHORIZED);
    }
    http->setRequestUser(c.user, strlen(c.user));
    int admin = 0;
    int st = WSQL_LogonUser(http, hub, c.user, c.password, needs == WSQL_NEEDS_ADMIN ? &admin : nullptr);
    if (st != WSQL_OK) {
        RAS1_Printf(RAS1_THIS, __LINE__, "Query action of '%s' refused, logon status %d", c.user, st);
        // A session whose user can no longer log on (password changed, user
        // removed) ends; one only held back by the guard stays.
        if (fromSession && WSQL_IsLogonRefusal(st) && st != SQL1_ST_LOGON_BLOCKED)
            (void)WSQL_SessionTable::instance().close(token);
        forget(&c);
        if (WSQL_IsLogonRefusal(st)) {
            WSQL_WriteUnauthorized(http, true);
            return flow.rc(WSQL_AUTH_UNAUTHORIZED);
        }
        http->returnError(KDH1_STC_NOTFOUND, "Unable to start request.", st);
        return flow.rc(st);
    }
    if (needs == WSQL_NEEDS_ADMIN && admin != 1) {
        RAS1_Printf(RAS1_THIS, __LINE__, "Hub list change by '%s' refused: not an administrator", c.user);
        forget(&c);
        writeForbidden(http);
        return flow.rc(WSQL_AUTH_FORBIDDEN);
    }
    http->setAuthenticated(c.user, c.password);
    forget(&c);
    return flow.rc(WSQL_OK);
}
