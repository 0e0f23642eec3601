// kshprsmd: the defaults of the methods that have them: the status and
// activation methods, CT_WTO, CT_Thresholds and CT_Get.
//
// Thread safety: each call serves one request on the calling thread.
#pragma once

#include "request_record.h"

class WSQL_Hub;
class WSQL_HttpServer;

// Completes a status, activation, CT_WTO or CT_Thresholds record. `buffer`
// (`size` bytes, normally WSQL_DEFAULTS_SIZE) is cleared and receives every
// text added to the record; it must outlive the record's use. `methods` is
// the record's method bits without WSQL_METHODS_LOW. 0; 1 invalid alert
// attribute; 7 no room; 8 abnormal end; 400 invalid request. The error is
// set on `http` in every failing case.
int WSQL_SetupMethodDefaults(WSQL_HttpServer* http, WSQL_Hub* hub, WSQL_Request_t* req, char* buffer, int size,
                             unsigned int methods);
// Checks and completes a CT_Get: 0, 7, 8 or 400 (the error is set).
int WSQL_SetupGetMethod(WSQL_HttpServer* http, WSQL_Request_t* req);
