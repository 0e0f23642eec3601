// kshauth: who a request runs for, and whether it may run.
//
// When a hub validates users (its store says so; vemsd's --validate), the
// query-string actions that reach the store ("start", "insert", "update",
// "delete", "events") need a user, and "addhub" and "delhub" an
// administrator of the hub's store. A query-string request names its user
// with an HTTP Basic header (Authorization: Basic) or the session cookie
// KSHSESSION that the "login" action sets (see request/session.h); the Basic
// header wins when both are given. The user logs on to the hub's store on a
// path of its own (never the hub's shared path); the request then runs as
// that user, so the hub's query and update lists apply to it. A request
// without credentials, or whose credentials do not log on, is answered with
// HTTP 401, WWW-Authenticate: Basic realm="vemsd" and the login action's
// "Error 401" page; a user who is not an administrator of the store with
// HTTP 403. Nothing reaches the store then. A hub that does not validate
// users lets every query-string action through, as on a trusted network.
//
// The logons count against the store's guard of failed logons (sql1cpth):
// the client's address goes with each one.
//
// Thread safety: every call serves one request on the calling thread.
#pragma once

#include <cstddef>

#include "request_record.h"

class WSQL_Hub;
class WSQL_HttpServer;

// What a query-string action needs of its user.
enum WSQL_Needs : int {
    WSQL_NEEDS_NOTHING = 0,  // open to everybody ("login", "logout")
    WSQL_NEEDS_USER = 1,     // a user of the hub's store
    WSQL_NEEDS_ADMIN = 2,    // an administrator of the hub's store
};

// Results of WSQL_AuthorizeQuery besides 0.
enum : int {
    WSQL_AUTH_UNAUTHORIZED = 401,  // no credentials, or they did not log on (the page is written)
    WSQL_AUTH_FORBIDDEN = 403,     // not an administrator (the page is written)
};

// A user id and password of at most 16 characters each, terminated.
struct WSQL_Credentials {
    char user[WSQL_CREDENTIAL_SIZE + 1];
    char password[WSQL_CREDENTIAL_SIZE + 1];
};

// Decodes the value of an Authorization header of the Basic scheme into
// `out` (the user id up to the first ':' of the decoded text, the password
// after it). False, with `out` emptied, when the header is null, of another
// scheme, not valid base64, without ':', with an empty user id, or with a
// user id or password longer than 16 characters.
bool WSQL_ParseBasic(const char* header, WSQL_Credentials* out);

// The credentials an HTTP request carries outside its body: its Basic
// header, else the user and password of the live session its KSHSESSION
// cookie names (which counts as a use of the session). False, with `out`
// emptied, when it carries neither or they cannot be read.
bool WSQL_TransportCredentials(WSQL_HttpServer* http, WSQL_Credentials* out);

// Copies the value of the cookie `name` in the Cookie header `header` into
// `out` (`size` bytes); false when the cookie is absent or its value does
// not fit.
bool WSQL_CookieValue(const char* header, const char* name, char* out, size_t size);

// The address of a client given as "ADDRESS:PORT" ("127.0.0.1:5000",
// "::1:5000"): ADDRESS, copied into `out` (`size` bytes, cut to fit). A text
// without ':' is copied whole.
void WSQL_ClientAddress(const char* client, char* out, size_t size);

// True unless the hub is known not to validate users; the first call for a
// hub logs on over its shared path to learn it (a hub that cannot be
// reached counts as validating).
bool WSQL_HubValidates(WSQL_Hub* hub);

// Logs `user` with `password` on to the hub's store on a path of its own,
// with the request's client address. 0 or the SQL layer's status (a
// SQL1_ST_LOGON_* refusal among them); *admin (may be null) is 1 when the
// user is an administrator of the store, else 0.
int WSQL_LogonUser(WSQL_HttpServer* http, WSQL_Hub* hub, const char* user, const char* password, int* admin);

// True for the statuses that mean the credentials were refused.
bool WSQL_IsLogonRefusal(int status);

// Decides whether the query-string action of `http` may run on `hub`, given
// what it `needs`. 0: it may (http->authenticatedUser() names the user, ""
// when the hub does not validate or nothing is needed); otherwise the
// refusal page has been written: WSQL_AUTH_UNAUTHORIZED or
// WSQL_AUTH_FORBIDDEN.
int WSQL_AuthorizeQuery(WSQL_HttpServer* http, WSQL_Hub* hub, int needs);

// Answers with HTTP 401, the WWW-Authenticate header when `challenge`, and
// the login action's "Error 401" page.
void WSQL_WriteUnauthorized(WSQL_HttpServer* http, bool challenge);

// The Set-Cookie value that hands `token` to the client ("" ends the
// session's cookie), with HttpOnly, SameSite=Strict and, over TLS, Secure.
void WSQL_SessionCookie(WSQL_HttpServer* http, const char* token, char* out, size_t size);
