// kshprs: the request pipeline. Every request the hubs' services hand over
// passes one table of named phases, walked by one loop (pipeline.cpp):
//
//   query-string action:  read, action, identify, authorize, run
//   posted SOAP body:     read, document, write
//   SOAP document:        parse, hub, identify, method, authorize, check,
//                         defaults, target, run
//
// The SOAP document's phases also serve an executed file (CT_Execute) and
// the documents of batch steps. A phase that fails ends the walk, except the
// ones marked to run anyway (identify names the user of a refused document
// in the access log; write always answers, also after a phase that
// completed the answer). Each phase traces its name
// (RAS1 detail) and a failing phase its result (RAS1 state).
//
// Who the request runs for is decided by WSQL_Identify (request/identity.h)
// and whether it may run by WSQL_Authorize (request/auth.h), for every kind.
//
// Thread safety: each call serves one HTTP request on the calling thread;
// the record, the document and the defaults buffer are that thread's own.
#pragma once

#include "request_record.h"

class KSH_XML;
class WSQL_Hub;
class WSQL_HttpServer;

// GET entry: dispatches on the query item "action"; an unknown or missing
// action is answered with the HTML page "Error 400". An action that needs a
// user or an administrator runs only once WSQL_Authorize let it (otherwise
// 401 or 403 is answered and that is the result). The handler's result, or 0.
int WSQL_ParseRequest(WSQL_HttpServer* http, WSQL_Hub* hub);
// POST entry: reads the body, runs it as a SOAP document and always writes
// the SOAP response (or fault). The result of WSQL_StartSoapRequest, or 0
// when the body could not be read (the fault says so).
int WSQL_ParsePostRequest(WSQL_HttpServer* http, WSQL_Hub* hub);
// Runs one SOAP document of `*length` bytes at `buffer` (a NUL-terminated
// text the caller owns) with the zero-filled record `req`; *action receives
// the action string (a pointer into the document or a static text, valid
// while the call runs). The response body, or the error, is left on `http`
// for the caller to write.
int WSQL_StartSoapRequest(WSQL_HttpServer* http, WSQL_Hub* hub, char* buffer, unsigned long* length,
                          WSQL_Request_t* req, char** action);

// The runner of the special methods (CT_Affinity, CT_EMail, CT_Export,
// CT_Redirect, CT_Execute), which live above this layer: the special
// methods' layer hands it over when the library is loaded. Until then a
// special method is answered as one that cannot start.
using WSQL_SpecialRunner = int (*)(unsigned methods, WSQL_Hub* hub, WSQL_HttpServer* http, KSH_XML* doc);
void WSQL_SetSpecialRunner(WSQL_SpecialRunner runner);
