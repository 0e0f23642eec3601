// kshexreq: the execute request (method CT_Execute, or an "execute" step of
// a batch).
//
// A file of the execute directory (KSH_EXECUTE_DIRECTORY, default "execute"
// in the gateway's working folder, created with mode 0700 at start; the file
// server never serves it) holds a SOAP document; it is run through the SOAP
// start-up (WSQL_StartSoapRequest) as if it had been posted, writing into the
// same response. What it runs never has more rights than the request that
// runs it: every request of the file, its batches' CT_Get steps included,
// runs as the user the running request was authenticated as (none when the
// hub does not validate users), whatever userid and password the file
// carries; and a file cannot route (CT_Redirect), which would post the
// file's credentials on. For a top-level CT_Execute the
// "filename" element names the file; for a batch step the "execute"
// element's own text does. A file that itself executes files may nest at
// most WSQL_MAX_EXECUTE_DEPTH deep, so a file that executes itself ends with
// a fault instead of exhausting the stack.
#pragma once

#include "special/meta_request.h"

// Nesting limit of executed files.
constexpr int WSQL_MAX_EXECUTE_DEPTH = 8;

struct WSQL_Request_t;

// The execute directory: KSH_EXECUTE_DIRECTORY, default "execute".
const char* WSQL_ExecuteDirectory();
// Creates the execute directory (mode 0700) when it is missing: 0, or 8
// (traced).
int WSQL_EnsureExecuteDirectory();

class WSQL_ExecuteRequest : public WSQL_MetaRequest {
public:
    WSQL_ExecuteRequest(WSQL_Hub* hub, WSQL_HttpServer* http, KSH_XML* document);
    ~WSQL_ExecuteRequest() override = default;

    // The document must hold a "filename" element (it becomes the current
    // node): 0, or 5 with the client fault "Execute filename tag missing.".
    int parseXML() override;
    // executeRequest.
    int retrieveData() override;
    // Nothing to do: 0.
    int processResults() override;

    // Runs the file named by the current node's text: 5 (no name, a file
    // that cannot be read, too deep a nesting; the fault is set) or the
    // result of the SOAP start-up.
    int executeRequest();
};
