// kshprsxml: a SOAP document into a request record.
//
// Thread safety: each call serves one request on the calling thread.
#pragma once

#include "request_record.h"

class KSH_XML;
class WSQL_Hub;
class WSQL_HttpServer;

// Parses the document into `doc` and fills `req`. The record's strings then
// point into `doc` (which the caller keeps alive as long as the record) or
// are static texts: nobody writes into a record string except where it came
// from the document. 0 the record is usable; 1 refused (the error is set);
// 6 a malformed date/time variable in a filter; 8 an abnormal end.
int WSQL_ParseSoapRequest(WSQL_HttpServer* http, WSQL_Hub* hub, char*& buffer, unsigned long* length,
                          WSQL_Request_t* req, char** action, KSH_XML* doc);
