// kshprs: what the request pipeline (request/pipeline.h) runs. A GET names
// its operation in the query item "action" and is dispatched through the
// actions table; a POST carries a SOAP document whose method element is one
// of the CT methods; its elements are checked here and a data method is run
// as a WSQL_Request.
//
// Every refusal is recorded on the HTTP object as the request's first error
// (a client fault unless said otherwise) and answered as a SOAP fault, or as
// an HTML error page for the query-string actions.
//
// Names that a request supplies for tables, columns and attributes are used
// in SQL only when they are plain identifiers (letters, digits and "_",
// not beginning with a digit; a table name may be qualified with "."); any
// other name is answered as not found. Values written into SQL literals have
// their double quotes doubled.
//
// Results: 0 success; 1 a refused request or document; 6 a malformed
// date/time variable in a filter; 7 no room (the 4096-byte defaults buffer
// or an array of the record is full); 8 an abnormal end caught while
// parsing; 400 a refused method (the message is set); other values are
// those of the request engine.
//
// Thread safety: each call serves one HTTP request on the calling thread;
// the record, the document and the defaults buffer are that thread's own.
#pragma once

#include <cstdint>

#include "request_record.h"

// Results of the front door besides the gateway's result codes.
enum : int {
    WSQL_PRS_REFUSED = 1,    // the request or document is refused (the error is set)
    WSQL_PRS_BADATTR = 1,    // an invalid alert attribute (the error is set)
    WSQL_PRS_INVALID = 400,  // a refused method, answered as HTTP status 400 (the error is set)
};

class KSH_XML;
class WSQL_Hub;
class WSQL_HttpServer;

// One query-string action: its exact name, its handler, and what it needs
// of its user when the hub validates users (WSQL_Needs, request/auth.h).
struct WSQL_Action {
    const char* name;
    int (*handler)(WSQL_HttpServer*, WSQL_Hub*);
    int needs;
};

// One SOAP method: its element tag, default action and `methods` bit.
struct WSQL_CTMethod {
    const char* tag;
    const char* action;
    uint32_t bit;
};

// The tables, ended by a null name / tag. Searched in order, exact and
// case-sensitive.
extern const WSQL_Action actions[];
extern const WSQL_CTMethod CTMethods[];

// Handler of the query-string actions that run SQL ("start", "insert",
// "delete", "update", "events"): the record is filled from the query items
// and run; the response is the query-string XML document, or the error page
// "Unable to start request.".
int WSQL_StartRequest(WSQL_HttpServer* http, WSQL_Hub* hub);
// The checks of a CT status, activation, CT_WTO or CT_Thresholds method's
// elements (`m`: the method bits without WSQL_METHODS_LOW); every other
// method passes. 0, 1 refused or 400 (the error is set).
int WSQL_CheckMethodElements(WSQL_HttpServer* http, const WSQL_Request_t* req, uint32_t m);
// True for the methods WSQL_SetupMethodDefaults completes.
bool WSQL_MethodHasDefaults(uint32_t m);
// A table (or a statement of CT_SQL) and an action the request engine can
// run: 0, 1 refused, or 2 for a table name that is not a plain name (the
// error is set).
int WSQL_CheckDataTarget(WSQL_HttpServer* http, const WSQL_Request_t* req, const char* action);
// Runs a data method: resumes the persisted request its handle names, else
// a new request (kept when it is persisted and succeeded). The engine's result.
int WSQL_RunDataRequest(WSQL_HttpServer* http, WSQL_Hub* hub, WSQL_Request_t* req, const char* action);

