// kshident: who a request runs for. WSQL_Identify is the one place that
// decides it, for every kind of request:
//
//   - a query-string action: the HTTP Basic header, else the user of the
//     live client token of an "Authorization: Bearer" header, else the user
//     of the live session its KSHSESSION cookie names (the Authorization
//     header wins when both are given; a Bearer token that is not live is
//     WSQL_FROM_DEAD_TOKEN, which WSQL_Authorize refuses with 401);
//   - a SOAP document (posted, or one step of a batch): while the thread runs
//     a file of the execute directory, the user the running request was
//     authenticated as, whatever the file says (none when it has none);
//     otherwise the "userid" and "password" children of the method element;
//     and for a posted document without them, on a hub that validates users,
//     the Basic header, token or session of its HTTP request, when the body was
//     posted as SOAP (text/xml or application/soap+xml: a form of another
//     page cannot post those) and the request is not authenticated already.
//
// Whether that user may do what the request asks is decided elsewhere, by
// WSQL_Authorize (request/auth.h).
//
// Thread safety: every call serves one request on the calling thread; the
// execute depth is the calling thread's own.
#pragma once

#include <cstddef>

#include "request_record.h"
#include "request/session.h"

class WSQL_Hub;
class WSQL_HttpServer;

// A user id and password of at most 16 characters each, terminated.
struct WSQL_Credentials {
    char user[WSQL_CREDENTIAL_SIZE + 1];
    char password[WSQL_CREDENTIAL_SIZE + 1];
};

// Where a request's user came from.
enum WSQL_Source : int {
    WSQL_FROM_NONE = 0,   // no usable credentials
    WSQL_FROM_DOCUMENT,   // the method element's userid and password
    WSQL_FROM_BASIC,      // the HTTP Basic header
    WSQL_FROM_SESSION,    // the KSHSESSION cookie's session
    WSQL_FROM_CALLER,     // the request that runs the executed file
    WSQL_FROM_TOKEN,      // the client token of an "Authorization: Bearer" header
    WSQL_FROM_DEAD_TOKEN, // a Bearer token that is malformed, unknown, expired or revoked
};

// What asks who the user is.
enum WSQL_Asker : int {
    WSQL_ASK_ACTION = 0,  // a query-string action
    WSQL_ASK_POSTED,      // a SOAP document of an HTTP request (posted or executed)
    WSQL_ASK_STEP,        // a CT_Get step of a batch
};

// The answer of WSQL_Identify. The password and the session token are
// secrets: WSQL_Forget wipes them when the identity is done with.
struct WSQL_Identity {
    WSQL_Credentials credentials;
    WSQL_Source source;
    char token[WSQL_SESSION_TOKEN_SIZE];  // the session's or client token's, when one was given
};

// Decides who the request runs for (see above) into *who. For a SOAP
// document, `rec` is its parsed record: its userid, password and their
// element bits are made to say the same, and the HTTP object's request user
// (the access log's) is set; `parsed` false (the document was refused) looks
// no further than an executed file's caller and the document. The source.
WSQL_Source WSQL_Identify(WSQL_HttpServer* http, WSQL_Hub* hub, WSQL_Asker asker, WSQL_Request_t* rec, bool parsed,
                          WSQL_Identity* who);
// Wipes the identity's secrets.
void WSQL_Forget(WSQL_Identity* who);

// Decodes the value of an Authorization header of the Basic scheme into
// `out` (the user id up to the first ':' of the decoded text, the password
// after it). False, with `out` emptied, when the header is null, of another
// scheme, not valid base64, without ':', with an empty user id, or with a
// user id or password longer than 16 characters.
bool WSQL_ParseBasic(const char* header, WSQL_Credentials* out);

// Copies the token of an Authorization header of the Bearer scheme into
// `out` (`size` bytes); false for another scheme or a token that does not fit.
bool WSQL_ParseBearer(const char* header, char* out, size_t size);

// Copies the value of the cookie `name` in the Cookie header `header` into
// `out` (`size` bytes); false when the cookie is absent or its value does
// not fit.
bool WSQL_CookieValue(const char* header, const char* name, char* out, size_t size);

// The address of a client given as "ADDRESS:PORT" ("127.0.0.1:5000",
// "::1:5000"): ADDRESS, copied into `out` (`size` bytes, cut to fit). A text
// without ':' is copied whole.
void WSQL_ClientAddress(const char* client, char* out, size_t size);

// Files of the execute directory being run on the calling thread (0: none).
int WSQL_ExecuteDepth();
// True while the calling thread runs an executed file.
bool WSQL_RunningExecutedFile();
// While one lives, the calling thread runs one more executed file.
class WSQL_ExecutedFile {
public:
    WSQL_ExecutedFile();
    ~WSQL_ExecutedFile();
    WSQL_ExecutedFile(const WSQL_ExecutedFile&) = delete;
    WSQL_ExecutedFile& operator=(const WSQL_ExecutedFile&) = delete;
};
