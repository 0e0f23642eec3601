// kshsess: the query-string actions that open and end sessions and client
// tokens (request/session.h holds the sessions themselves).
#pragma once

class WSQL_Hub;
class WSQL_HttpServer;

// Query action "login": logs on with the items "userid" and "password", or
// without them with an HTTP Basic header, opens a browser session whose
// cookie KSHSESSION goes with the answer, and serves the requested file; or
// answers with the "Error 401" page. 0; 1 for a request with an item other
// than these or without credentials (nothing is written).
int WSQL_LMS_Login(WSQL_HttpServer* http, WSQL_Hub* hub);
// Query action "token": logs on as "login" does and answers 200 text/plain,
// not to be cached, with a new client token and a line feed: the client
// sends it back in an "Authorization: Bearer" header. The refusals as
// "login"'s.
int WSQL_LMS_Token(WSQL_HttpServer* http, WSQL_Hub* hub);
// Query action "logout": ends the client token of the request's Bearer
// header and the browser session of its KSHSESSION cookie (those it has),
// clears the cookie and serves the requested file. 0.
int WSQL_LMS_Logout(WSQL_HttpServer* http, WSQL_Hub* hub);
