// kshident: who a request runs for (see request/identity.h).
#include "request/identity.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "http/http_request.h"
#include "http_server/kdh1.h"
#include "request/auth.h"
#include "request/session.h"
#include "secrets/sec1.h"
#include "trace/ras1.h"
#include "result_codes.h"

RAS1_UNIT("kshident");

namespace {

// Files being executed on this thread, outermost first.
thread_local int tDepth = 0;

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

// Copies `text` (at most 16 characters are taken) into a credential
// field, NUL-padded.
void setField(char (&field)[WSQL_CREDENTIAL_SIZE], const char* text) {
    memset(field, 0, sizeof field);
    memcpy(field, text, strnlen(text, sizeof field));
}

void setCredentials(WSQL_Credentials* c, const char* user, const char* password) {
    memset(c, 0, sizeof *c);
    snprintf(c->user, sizeof c->user, "%.*s", static_cast<int>(strnlen(user, WSQL_CREDENTIAL_SIZE)), user);
    snprintf(c->password, sizeof c->password, "%.*s", static_cast<int>(strnlen(password, WSQL_CREDENTIAL_SIZE)),
             password);
}

// The Basic header, else the Bearer header's client token, else the session
// of the KSHSESSION cookie (a use of either).
WSQL_Source transportUser(WSQL_HttpServer* http, WSQL_Hub* hub, WSQL_Identity* who) {
    const char* authorization = http->getHeader(KDH1_HDR_AUTHORIZATION);
    if (authorization != nullptr && *authorization != '\0') {
        if (WSQL_ParseBasic(authorization, &who->credentials)) return WSQL_FROM_BASIC;
        if (strncasecmp(authorization, "Bearer ", 7) != 0) return WSQL_FROM_NONE;
        bool live = WSQL_ParseBearer(authorization, who->token, sizeof who->token) &&
                    WSQL_UseSession(hub, who->token, who->credentials.user, who->credentials.password);
        return live ? WSQL_FROM_TOKEN : WSQL_FROM_DEAD_TOKEN;
    }
    if (!WSQL_CookieValue(http->getHeader(KDH1_HDR_COOKIE), WSQL_SESSION_COOKIE, who->token, sizeof who->token))
        return WSQL_FROM_NONE;
    if (WSQL_UseSession(hub, who->token, who->credentials.user, who->credentials.password)) return WSQL_FROM_SESSION;
    return WSQL_FROM_NONE;
}

// Whether the body was posted as a SOAP document. Another page's form can
// post text/plain, form or multipart bodies here without asking first, and a
// browser adds the Basic credentials it remembers for this server; a script
// of another page cannot post text/xml or application/soap+xml without a
// preflight this server never grants.
bool postedAsSoap(WSQL_HttpServer* http) {
    const char* type = http->getContentType();
    return WSQL_MediaTypeIs(type, "text/xml") || WSQL_MediaTypeIs(type, "application/soap+xml");
}

// The record says `c` (both emptied, with their element bits, when its
// user is empty).
void putOnRecord(WSQL_Request_t* rec, const WSQL_Credentials& c) {
    setField(rec->userid, c.user);
    setField(rec->password, c.password);
    if (c.user[0] != '\0')
        rec->elements |= WSQL_ELEM_USERID | WSQL_ELEM_PASSWORD;
    else
        rec->elements &= ~static_cast<uint32_t>(WSQL_ELEM_USERID | WSQL_ELEM_PASSWORD);
}

// A SOAP document's user: an executed file's caller, else the document's.
WSQL_Source documentUser(WSQL_HttpServer* http, WSQL_Request_t* rec, WSQL_Identity* who) {
    if (WSQL_RunningExecutedFile()) {
        setCredentials(&who->credentials, http->authenticatedUser(), http->authenticatedPassword());
        putOnRecord(rec, who->credentials);  // never the file's credentials
        return who->credentials.user[0] != '\0' ? WSQL_FROM_CALLER : WSQL_FROM_NONE;
    }
    if (!(rec->elements & (WSQL_ELEM_USERID | WSQL_ELEM_PASSWORD))) return WSQL_FROM_NONE;
    char user[WSQL_CREDENTIAL_SIZE + 1], password[WSQL_CREDENTIAL_SIZE + 1];
    snprintf(user, sizeof user, "%.*s", static_cast<int>(strnlen(rec->userid, WSQL_CREDENTIAL_SIZE)), rec->userid);
    snprintf(password, sizeof password, "%.*s", static_cast<int>(strnlen(rec->password, WSQL_CREDENTIAL_SIZE)),
             rec->password);
    setCredentials(&who->credentials, user, password);
    SEC1_Wipe(password, sizeof password);
    return WSQL_FROM_DOCUMENT;
}

// A posted method without a userid or password of its own runs for the user
// its HTTP request names, as a query-string action does: a browser logs in
// once and posts its methods without credentials.
WSQL_Source postedUser(WSQL_HttpServer* http, WSQL_Hub* hub, WSQL_Request_t* rec, WSQL_Identity* who) {
    if (*http->authenticatedUser() != '\0' || !WSQL_HubValidates(hub) || !postedAsSoap(http)) return WSQL_FROM_NONE;
    WSQL_Source source = transportUser(http, hub, who);
    if (source == WSQL_FROM_NONE || source == WSQL_FROM_DEAD_TOKEN) return source;
    putOnRecord(rec, who->credentials);
    return source;
}

}  // namespace

WSQL_Source WSQL_Identify(WSQL_HttpServer* http, WSQL_Hub* hub, WSQL_Asker asker, WSQL_Request_t* rec, bool parsed,
                          WSQL_Identity* who) {
    memset(who, 0, sizeof *who);
    if (asker == WSQL_ASK_ACTION) {
        who->source = transportUser(http, hub, who);
    } else {
        who->source = documentUser(http, rec, who);
        if (asker == WSQL_ASK_POSTED && rec->userid[0] != '\0')
            http->setRequestUser(rec->userid, strnlen(rec->userid, WSQL_CREDENTIAL_SIZE));
        if (asker == WSQL_ASK_POSTED && parsed && who->source == WSQL_FROM_NONE &&
            !(rec->elements & (WSQL_ELEM_USERID | WSQL_ELEM_PASSWORD))) {
            who->source = postedUser(http, hub, rec, who);
            if (who->credentials.user[0] != '\0') http->setRequestUser(who->credentials.user, strlen(who->credentials.user));
        }
    }
    if (who->source == WSQL_FROM_NONE || who->source == WSQL_FROM_DEAD_TOKEN)
        SEC1_Wipe(&who->credentials, sizeof who->credentials);
    int ras = RAS1_Sync(RAS1_THIS);
    if (ras & RAS1_STATE) RAS1_Printf(RAS1_THIS, __LINE__, "identify: '%.16s' from %d", who->credentials.user, who->source);
    return who->source;
}

void WSQL_Forget(WSQL_Identity* who) { SEC1_Wipe(who, sizeof *who); }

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

bool WSQL_ParseBearer(const char* header, char* out, size_t size) {
    if (size > 0) out[0] = '\0';
    if (header == nullptr || size == 0 || strncasecmp(header, "Bearer ", 7) != 0) return false;
    const char* t = header + 7;
    while (*t == ' ') t++;
    size_t n = strlen(t);
    while (n > 0 && t[n - 1] == ' ') n--;
    if (n == 0 || n >= size) return false;
    memcpy(out, t, n);
    out[n] = '\0';
    return true;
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

int WSQL_ExecuteDepth() { return tDepth; }

bool WSQL_RunningExecutedFile() { return tDepth > 0; }

WSQL_ExecutedFile::WSQL_ExecutedFile() { tDepth++; }

WSQL_ExecutedFile::~WSQL_ExecutedFile() { tDepth--; }
