// kshauth: whether a request may run (who it runs for is decided by
// WSQL_Identify, request/identity.h).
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
#include "request/identity.h"

class WSQL_Hub;
class WSQL_HttpServer;

// What a query-string action needs of its user.
enum WSQL_Needs : int {
    WSQL_NEEDS_NOTHING = 0,  // open to everybody ("login", "logout")
    WSQL_NEEDS_USER = 1,     // a user of the hub's store
    WSQL_NEEDS_ADMIN = 2,    // an administrator of the hub's store
    WSQL_NEEDS_CREDENTIALS,  // a data method: credentials the store checks when it runs
    WSQL_NEEDS_LOGON,        // a special method: a user who logs on now
    WSQL_NEEDS_QUERY_LIST,   // the hub's access lists let the user query
    WSQL_NEEDS_UPDATE_LIST,  // the hub's access lists let the user update
};

// Results of WSQL_Authorize besides 0 and the store's statuses.
enum : int {
    WSQL_AUTH_UNAUTHORIZED = 401,  // no credentials, or they did not log on (the page is written)
    WSQL_AUTH_FORBIDDEN = 403,     // not an administrator (the page is written)
    WSQL_AUTH_READ_ONLY = 404,     // may run, but only on a path that refuses to write
    WSQL_AUTH_REFUSED = 1,         // a SOAP request refused (the fault is set)
};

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

// Decides whether the user `who` (WSQL_Identify's answer) may do what the
// request asks of `hub`, given what it `needs`. Every refusal of a request
// is decided here:
//   - WSQL_NEEDS_NOTHING: yes;
//   - WSQL_NEEDS_USER, WSQL_NEEDS_ADMIN (query-string actions): on a hub that
//     validates users, the user must log on to the hub's store (on a path of
//     its own) and, for ADMIN, be an administrator of it; otherwise the
//     refusal page has been written: WSQL_AUTH_UNAUTHORIZED (no credentials,
//     or they did not log on),
//     WSQL_AUTH_FORBIDDEN, or a status of the store with the "Unable to start
//     request." page. On success http->setAuthenticated names the user;
//   - WSQL_NEEDS_CREDENTIALS (a data method): on a hub whose users are
//     validated, the method must carry a userid or password; the store
//     checks them when the request logs on with them;
//   - WSQL_NEEDS_LOGON (a special method): unless the request was
//     authenticated already (an executed file), on a hub that validates
//     users, the method's user must log on; then http->setAuthenticated;
//   - WSQL_NEEDS_QUERY_LIST, WSQL_NEEDS_UPDATE_LIST (a request about to run):
//     the hub's access lists must let `who` query (update); a user who may
//     only query gets WSQL_AUTH_READ_ONLY for a query.
// A request whose Bearer token is not live (WSQL_FROM_DEAD_TOKEN) is refused
// for anything but NOTHING: an action with the 401 page and the challenge
// 'Bearer error="invalid_token"', a SOAP method with a client fault answered
// with HTTP 401 (WSQL_AUTH_REFUSED).
// Faults of SOAP requests are set on `http`. 0 when the request may go on.
int WSQL_Authorize(WSQL_HttpServer* http, WSQL_Hub* hub, int needs, const WSQL_Identity* who);

// Answers with HTTP 401, the WWW-Authenticate header when `challenge`, and
// the login action's "Error 401" page.
void WSQL_WriteUnauthorized(WSQL_HttpServer* http, bool challenge);

// The Set-Cookie value that hands `token` to the client ("" ends the
// session's cookie), with HttpOnly, SameSite=Strict and, over TLS, Secure.
void WSQL_SessionCookie(WSQL_HttpServer* http, const char* token, char* out, size_t size);
