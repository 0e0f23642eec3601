// opclitoken: the exchanges of "opcli login" and "opcli logout" with the
// gateway's query actions. The login trades the user's password for a client
// token once (action "token", the password in a Basic header); every later
// request of the session carries the token as "Authorization: Bearer" (see
// issueSoapRequest); the logout ends the token on the server (action
// "logout" with the Bearer header). Neither the password nor the token is
// traced.
#pragma once

#include <string>

#include "opclictx.h"

// Results of the exchanges.
enum : int {
    OPCLI_TOKEN_OK = 0,
    OPCLI_TOKEN_UNREACHABLE = 4,  // no answer (ctx->lastTransport tells why, e.g. KSH1_TLSFAILED)
    OPCLI_TOKEN_NOGATEWAY = 6,    // an answer, but not a token (not a gateway that gives client tokens)
    OPCLI_TOKEN_REFUSED = 7,      // the login was refused (401, 403)
    OPCLI_TOKEN_SERVERFAULT = 8,  // the gateway failed (5xx): the token may still be live
};

// `server` with `?action=NAME` added (`&action=NAME` when it has a query
// already): the path of the server URL is kept.
OPCLI_API std::string OPCLI_ActionUrl(const std::string& server, const char* action);

// "Authorization: Bearer TOKEN", the header line of a request made with the
// session's token. The caller wipes it after use (SEC1_Wipe).
OPCLI_API std::string OPCLI_BearerHeader(const std::string& token);

// Asks the context's server for a client token of ctx->user with `password`.
// OPCLI_TOKEN_OK with *token (64 hex characters), or a result above.
[[nodiscard]] OPCLI_API int OPCLI_RequestToken(OPCLI_Context* ctx, const std::string& password, std::string* token);

// Ends the context's token on its server. OPCLI_TOKEN_OK also when the
// server answers that the token was no longer live (401); 4 or 8 when it may
// still be.
[[nodiscard]] OPCLI_API int OPCLI_EndToken(OPCLI_Context* ctx);
