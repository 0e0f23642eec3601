// kshexreq: running a file of the execute directory as a SOAP request (see
// special/execute.h).
#include "special/execute.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/bss1.h"

#include "http/http_request.h"
#include "request/identity.h"
#include "request/pipeline.h"
#include "xml_document.h"
#include "trace/ras1.h"
#include "request_record.h"
#include "result_codes.h"

// Runs a SOAP document kept in the execute directory as though it had been posted, writing into
// the same response. For a top-level request, parseXML only checks that a "filename" element
// exists, and retrieveData then reads the current node's text as the file name. A batch's execute
// step calls executeRequest directly on its fragment, skipping parseXML.
RAS1_UNIT("kshexreq");


const char* WSQL_ExecuteDirectory() { return BSS1_GetEnv("KSH_EXECUTE_DIRECTORY", "execute"); }

int WSQL_EnsureExecuteDirectory() {
    const char* dir = WSQL_ExecuteDirectory();
    // An entry that already exists counts as success, so every start-up after the first still
    // returns 0.
    if (mkdir(dir, 0700) == 0 || errno == EEXIST) return WSQL_OK;
    RAS1_Printf(RAS1_THIS, __LINE__, "Execute directory %s cannot be created - %d", dir, errno);
    return WSQL_FAULT;
}

WSQL_ExecuteRequest::WSQL_ExecuteRequest(WSQL_Hub* hub, WSQL_HttpServer* http, KSH_XML* document)
    : WSQL_MetaRequest(hub, http, document) {}

int WSQL_ExecuteRequest::parseXML() {
    if (document->testElement("filename") == WSQL_OK) return WSQL_OK;
    getHttp()->setRequestError(true, "Execute filename tag missing.", nullptr, 0);
    return WSQL_NOTFOUND;
}

int WSQL_ExecuteRequest::retrieveData() { return executeRequest(); }

int WSQL_ExecuteRequest::processResults() { return WSQL_OK; }

int WSQL_ExecuteRequest::executeRequest() {
    RAS1_FLOW(flow);
    int ras = flow.level();
    WSQL_HttpServer* http = getHttp();
    char* name = nullptr;
    unsigned n = 0;
    char* text = nullptr;
    uint32_t length = 0;
    int rc = WSQL_OK;
    if (document->getNodeValue(&name, &n) != WSQL_OK) {
        http->setRequestError(true, "Execute filename missing.", nullptr, 0);
        rc = WSQL_NOTFOUND;
    } else if (readFileIn(WSQL_ExecuteDirectory(), name, &text, &length) != WSQL_OK || text == nullptr) {
        http->setRequestError(true, "Unable to open or read execute file.", name, 0);
        rc = WSQL_NOTFOUND;
    } else if (WSQL_ExecuteDepth() >= WSQL_MAX_EXECUTE_DEPTH) {
        RAS1_Printf(RAS1_THIS, __LINE__, "Execute of \"%s\" nested deeper than %d", name, WSQL_MAX_EXECUTE_DEPTH);
        http->setRequestError(true, "Execute files nested too deeply.", name, 0);
        rc = WSQL_NOTFOUND;
    } else {
        if (ras & RAS1_STATE) RAS1_Printf(RAS1_THIS, __LINE__, "Execute \"%s\" (%u bytes)", name, length);
        // Cleared so the nested start-up fills a fresh record instead of one left from an earlier
        // step.
        memset(&subRequest, 0, sizeof subRequest);
        unsigned long len = length;
        {
            // `running` is scoped to the nested start-up alone and ends before action is cleared.
            WSQL_ExecutedFile running;
            rc = WSQL_StartSoapRequest(http, getHub(), text, &len, &subRequest, &action);
        }
        action = nullptr;  // it pointed into the executed document
    }
    free(text);
    return flow.rc(rc);
}
