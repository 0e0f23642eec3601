// opclitoken: the login's token request and the logout's end of the token.
#include "opclitoken.h"

#include <cstring>

#include "secrets/sec1.h"
#include "soap_client/ksh1.h"
#include "trace/ras1.h"

// Carries out the login's and logout's HTTP GET exchanges with the gateway. OPCLI_RequestToken
// sends user and password in a Basic header to the "token" action and accepts only a 200 answer
// whose body is a token. OPCLI_EndToken sends the context's token in a Bearer header to the
// "logout" action. Both go through get, which applies the context's time limits and certificate
// settings and records the transport result in ctx->lastTransport. The header strings that held
// secrets are wiped after the request.
RAS1_UNIT("opclitoken");

namespace {

// Base64 with "=" padding, three bytes to four characters: "ab" (0x61 0x62) becomes "YWI=".
std::string base64(const std::string& in) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        unsigned n = (unsigned char)in[i] << 16;
        if (i + 1 < in.size()) n |= (unsigned char)in[i + 1] << 8;
        if (i + 2 < in.size()) n |= (unsigned char)in[i + 2];
        out += digits[(n >> 18) & 63];
        out += digits[(n >> 12) & 63];
        out += i + 1 < in.size() ? digits[(n >> 6) & 63] : '=';
        out += i + 2 < in.size() ? digits[n & 63] : '=';
    }
    return out;
}

void wipe(std::string& s) {
    if (!s.empty()) SEC1_Wipe(&s[0], s.size());
}

// GET of `url` with the header line `auth`. OPCLI_TOKEN_OK with *answer
// (released with KSH1_FreeResponse), or OPCLI_TOKEN_UNREACHABLE.
int get(OPCLI_Context* ctx, const std::string& url, const std::string& auth, KSH1_Response* answer) {
    // The header list ends with a null pointer. auth outlives the call, so its c_str() stays valid
    // throughout.
    const char* headers[] = {auth.c_str(), nullptr};
    KSH1_Request rq{.method = "GET",
                    .url = url.c_str(),
                    .headers = headers,
                    .connectTimeoutMs = ctx->connectTimeoutMs,
                    .totalTimeoutMs = ctx->totalTimeoutMs,
                    .caFile = ctx->caFile.empty() ? nullptr : ctx->caFile.c_str(),
                    .insecure = ctx->insecure};
    int rc = KSH1_HttpRequest(&rq, answer);
    // Recorded on success too, so lastTransport always describes the latest request.
    ctx->lastTransport = rc;
    if (rc == KSH1_OK) return OPCLI_TOKEN_OK;
    RAS1_Printf(RAS1_THIS, __LINE__, "GET %s failed (%d)", url.c_str(), rc);
    return OPCLI_TOKEN_UNREACHABLE;
}

// The token of an answer's body: 64 hex characters and a line end.
bool takeToken(const KSH1_Response& answer, std::string* token) {
    // A null body counts as empty. Trailing CR/LF are dropped so "TOKEN\r\n" passes, while any
    // other extra text fails. The copy is wiped whatever the outcome.
    std::string body(answer.body ? answer.body : "", answer.bodyLength);
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    bool ok = OPCLI_IsToken(body);
    if (ok) *token = body;
    wipe(body);
    return ok;
}

}  // namespace

std::string OPCLI_ActionUrl(const std::string& server, const char* action) {
    return server + (server.find('?') == std::string::npos ? "?" : "&") + "action=" + action;
}

std::string OPCLI_BearerHeader(const std::string& token) { return "Authorization: Bearer " + token; }

int OPCLI_RequestToken(OPCLI_Context* ctx, const std::string& password, std::string* token) {
    RAS1_FLOW(flow);
    // pair and auth hold the password in clear until they are wiped right after the request.
    std::string pair = ctx->user + ":" + password;
    std::string auth = "Authorization: Basic " + base64(pair);
    const std::string url = OPCLI_ActionUrl(ctx->serverUrl, "token");
    KSH1_Response answer;
    int rc = get(ctx, url, auth, &answer);
    wipe(pair);
    wipe(auth);
    // 401 or 403 means the login was refused (7). Any other non-200 status, or a 200 whose body is
    // not a token, means 6.
    if (rc == OPCLI_TOKEN_OK && (answer.status == 401 || answer.status == 403)) rc = OPCLI_TOKEN_REFUSED;
    else if (rc == OPCLI_TOKEN_OK && (answer.status != 200 || !takeToken(answer, token))) rc = OPCLI_TOKEN_NOGATEWAY;
    if (rc != OPCLI_TOKEN_OK && rc != OPCLI_TOKEN_UNREACHABLE)
        RAS1_Printf(RAS1_THIS, __LINE__, "No token from %s: HTTP status %ld", url.c_str(), answer.status);
    // The body is wiped before release because on success it holds the token.
    if (answer.body) SEC1_Wipe(answer.body, answer.bodyLength);
    KSH1_FreeResponse(&answer);
    return flow.rc(rc);
}

int OPCLI_EndToken(OPCLI_Context* ctx) {
    RAS1_FLOW(flow);
    // The header copy is wiped here; the context's own token is left to the context's destructor.
    std::string auth = OPCLI_BearerHeader(ctx->token);
    const std::string url = OPCLI_ActionUrl(ctx->serverUrl, "logout");
    KSH1_Response answer;
    int rc = get(ctx, url, auth, &answer);
    wipe(auth);
    // Any answer below 500 ends the token: the gateway ended it, or answered
    // 401 because it was no longer live.
    if (rc == OPCLI_TOKEN_OK && answer.status >= 500) {
        RAS1_Printf(RAS1_THIS, __LINE__, "Logout at %s answered with HTTP status %ld", url.c_str(), answer.status);
        rc = OPCLI_TOKEN_SERVERFAULT;
    }
    KSH1_FreeResponse(&answer);
    return flow.rc(rc);
}
