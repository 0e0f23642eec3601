// kshmtrq: the meta request's fixed order of steps and the batch of
// sub-requests (see special/meta_request.h).
#include "special/meta_request.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/bss1file.h"
#include "special/execute.h"
#include "http/http_request.h"
#include "hub/hub_actions.h"
#include "request/identity.h"
#include "request/method_defaults.h"
#include "request/pipeline.h"
#include "request/soap_parse.h"
#include "special/route.h"
#include "hub/hub_list.h"
#include "xml_document.h"
#include "trace/ras1.h"
#include "result_codes.h"

// Drives every meta request through seven steps in a fixed order: common parameters, the
// subclass's parse, prefix output, the batch, then suffix and capture of the response buffer.
// After those come an optional stylesheet transform and the subclass's processing of the result.
// The batch walks each "request" element, wraps its output in an XML element when it has an id,
// and runs the step matching its first child's tag. CT_Get steps share the subRequest record and
// action, which are cleared around each use. Prefix, suffix and transformed text belong to the
// object and are freed by its destructor.
RAS1_UNIT("kshmtrq");

namespace {

const char kAttachFailed[] = "\n<error>Unable to attach file</error>\n";
const char kTransformFailed[] = "<transform>FAILED</transform>";

// The client address without its port, as the SOAP start-up takes it.
void takeClientHost(WSQL_HttpServer* http, WSQL_Request_t* rec) {
    // For a client given as host:port, only the host part is copied, at most WSQL_CREDENTIAL_SIZE
    // bytes and with no terminator written; with no colon the field keeps its cleared contents.
    const char* client = http->getRequestClient();
    const char* colon = client != nullptr ? strchr(client, ':') : nullptr;
    if (colon == nullptr) return;
    size_t n = static_cast<size_t>(colon - client);
    memcpy(rec->clientHost, client, std::min<size_t>(n, WSQL_CREDENTIAL_SIZE));
}

// Reads up to `n` bytes of `fd` (fewer only at its end): the count, or -1.
ssize_t readAll(int fd, char* p, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t k = read(fd, p + got, n - got);
        // An interrupted read is retried; a read of zero means end of file and returns the shorter
        // count.
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) return -1;
        if (k == 0) break;
        got += static_cast<size_t>(k);
    }
    return static_cast<ssize_t>(got);
}

}  // namespace

// The steps of a batch by the tag of the sub-request.
const WSQL_BatchStep WSQL_MetaRequest::kBatchSteps[] = {
    {"CT_Get", &WSQL_MetaRequest::getRequest},    {"CT_Redirect", &WSQL_MetaRequest::routeStep},
    {"attach", &WSQL_MetaRequest::attachRequest}, {"insert", &WSQL_MetaRequest::insertRequest},
    {"execute", &WSQL_MetaRequest::executeStep},
};

WSQL_MetaRequest::WSQL_MetaRequest(WSQL_Hub* hub, WSQL_HttpServer* http, KSH_XML* document)
    : WSQL_Request(hub, http),
      action(nullptr),
      document(document),
      transformResult(0),
      outputData(nullptr),
      outputLength(0),
      transformedData(nullptr),
      transformedLength(0),
      stylesheet(nullptr),
      subHub(nullptr),
      prefixName(nullptr),
      prefixText(nullptr),
      prefixLength(0),
      suffixName(nullptr),
      suffixText(nullptr),
      suffixLength(0),
      subRequestId(nullptr),
      batchSteps(kBatchSteps),
      batchStepCount(sizeof kBatchSteps / sizeof kBatchSteps[0]) {
    memset(&subRequest, 0, sizeof subRequest);
}

WSQL_MetaRequest::~WSQL_MetaRequest() {
    free(prefixText);
    free(suffixText);
    free(transformedData);
}

int WSQL_MetaRequest::processRequest() {
    RAS1_FLOW(flow);
    // Member pointers dispatch virtually, so the overrides run.
    static int (WSQL_MetaRequest::*const kSteps[])() = {
        &WSQL_MetaRequest::parseCommonParms, &WSQL_MetaRequest::parseXML,         &WSQL_MetaRequest::setupOutput,
        &WSQL_MetaRequest::retrieveData,     &WSQL_MetaRequest::finishOutput,     &WSQL_MetaRequest::transformResults,
        &WSQL_MetaRequest::processResults,
    };
    int rc = WSQL_OK;
    // Any nonzero result skips every later step, so processResults runs only when all earlier
    // steps succeeded.
    for (auto step : kSteps) {
        rc = (this->*step)();
        if (rc != WSQL_OK) break;
    }
    return flow.rc(rc);
}

int WSQL_MetaRequest::parseXML() { return WSQL_OK; }
int WSQL_MetaRequest::insertRequestData() { return WSQL_OK; }

int WSQL_MetaRequest::parseCommonParms() {
    RAS1_FLOW(flow);
    int ras = flow.level();
    unsigned n = 0;
    // An absent element leaves its pointer null; readFile then returns 0 without text for a null
    // name, so no prefix or suffix is appended.
    if (document->getElementValue("stylesheet", &stylesheet, &n) != WSQL_OK) stylesheet = nullptr;
    if (document->getElementValue("prefix", &prefixName, &n) != WSQL_OK) prefixName = nullptr;
    if (document->getElementValue("suffix", &suffixName, &n) != WSQL_OK) suffixName = nullptr;
    // A prefix or suffix that cannot be read leaves its text empty.
    (void)readFile(prefixName, &prefixText, &prefixLength);
    (void)readFile(suffixName, &suffixText, &suffixLength);
    if (ras & RAS1_STATE)
        RAS1_Printf(RAS1_THIS, __LINE__, "stylesheet \"%s\" prefix \"%s\" (%u) suffix \"%s\" (%u)",
                    stylesheet ? stylesheet : "", prefixName ? prefixName : "", prefixLength,
                    suffixName ? suffixName : "", suffixLength);
    return flow.rc(WSQL_OK);
}

bool WSQL_MetaRequest::staysInFileDirectory(const char* name) {
    // Traces: "a/b" passes; "a/.b" fails once p reaches ".b" after the slash; "../x" fails at its
    // first character; an empty or absolute name fails at once. Only the first character of each
    // part is tested, so "a..b" passes.
    if (name == nullptr || *name == '\0' || *name == '/') return false;
    for (const char* p = name; p != nullptr; p = strchr(p, '/')) {
        if (*p == '/') ++p;
        if (*p == '.') return false;
    }
    return true;
}

int WSQL_MetaRequest::readFile(const char* name, char** text, uint32_t* length) {
    return readFileIn(WSQL_GetFileDirectory(), name, text, length);
}

int WSQL_MetaRequest::readFileIn(const char* dir, const char* name, char** text, uint32_t* length) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    // With no name, nothing is read and *text is left as it was; callers treat a null text as no
    // file.
    if (name == nullptr) {
        return flow.rc(WSQL_OK);
    }
    if (dir == nullptr || *dir == '\0') dir = ".";
    int rc = WSQL_META_FAILED;
    if (!staysInFileDirectory(name)) {
        RAS1_Printf(RAS1_THIS, __LINE__, "File name \"%s\" refused: it could leave %s", name, dir);
        return flow.rc(rc);
    }
    // Opened beneath the folder as the file server opens its files: a link
    // that leads out of it is refused.
    int d = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    // O_NONBLOCK keeps a pipe from blocking the open; the S_ISREG test below then rejects it.
    int fd = d >= 0 ? BSS1_OpenBeneath(d, name, O_RDONLY | O_NONBLOCK) : -1;
    int err = errno;
    if (d >= 0) close(d);
    struct stat st;
    // A size of UINT32_MAX or more is refused, so the length always fits the uint32_t field.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size >= UINT32_MAX) {
        if (fd < 0 && (err == EXDEV || err == ELOOP))
            RAS1_Printf(RAS1_THIS, __LINE__, "File \"%s\" refused: it leads out of %s", name, dir);
        else if (ras & RAS1_STATE)
            RAS1_Printf(RAS1_THIS, __LINE__, "Unable to open \"%s/%s\"", dir, name);
    } else {
        // One byte more than the file, for the terminator; if the file has shrunk, the read stops
        // early at its end.
        size_t size = static_cast<size_t>(st.st_size) + 1;
        char* buf = static_cast<char*>(malloc(size));
        ssize_t got = buf != nullptr ? readAll(fd, buf, size - 1) : -1;
        if (got < 0) {
            RAS1_Printf(RAS1_THIS, __LINE__, "Unable to read \"%s/%s\" (%zu bytes)", dir, name, size);
            free(buf);
        } else {
            buf[got] = '\0';
            free(*text);
            *text = buf;
            *length = static_cast<uint32_t>(strlen(buf));
            rc = WSQL_OK;
        }
    }
    if (fd >= 0) close(fd);
    return flow.rc(rc);
}

int WSQL_MetaRequest::setupOutput() {
    if (prefixText != nullptr) (void)getHttp()->append(prefixText);
    return WSQL_OK;
}

void WSQL_MetaRequest::takeOutput() {
    WSQL_ResponseBuffer* b = getHttp()->getBuffer();
    if (b == nullptr || !b->valid()) {
        outputData = nullptr;
        outputLength = 0;
        return;
    }
    outputLength = static_cast<uint32_t>(b->getLength());
    // outputData points into the response buffer and is not owned; any later append may move the
    // buffer and leave this pointer stale.
    outputData = b->getBuffer();
    outputData[outputLength] = '\0';  // the buffer always has room for its terminator
}

int WSQL_MetaRequest::finishOutput() {
    if (suffixText != nullptr) (void)getHttp()->append(suffixText);
    takeOutput();
    return WSQL_OK;
}

int WSQL_MetaRequest::transformResults() {
    RAS1_FLOW(flow);
    if (stylesheet != nullptr) {
        char* text = nullptr;
        uint32_t n = 0;
        // transformResult keeps the transformer's status while the step itself always returns 0,
        // so a failed transform never stops processResults.
        transformResult = transformer.transformObject(outputData, outputLength, stylesheet, &text, &n);
        if (transformResult != WSQL_OK) {
            (void)getHttp()->append(kTransformFailed);
            // The append may have moved the buffer: the output keeps its
            // length but is read from where the buffer is now.
            uint32_t keep = outputLength;
            takeOutput();
            // Example: 100 bytes of output and a failed transform; the 29-character marker makes
            // the buffer 129 bytes, and outputLength goes back to 100, so the output passed on
            // leaves out the marker that the response still carries.
            if (outputData != nullptr && keep <= outputLength) outputLength = keep;
        } else {
            // On success the owned transformed text replaces the output, after any earlier result
            // is freed.
            free(transformedData);
            transformedData = text;
            transformedLength = n;
            outputData = transformedData;
            outputLength = transformedLength;
        }
    }
    return flow.rc(WSQL_OK);
}

int WSQL_MetaRequest::insertXMLTagHeader() {
    if (subRequestId == nullptr) return WSQL_OK;
    WSQL_HttpServer* http = getHttp();
    (void)http->append("<XML ID=\"");
    (void)http->appendText(subRequestId);
    // The id is escaped through appendText; only the result of the last append is returned.
    return http->append("\">");
}

int WSQL_MetaRequest::insertXMLTagTrailer() {
    return subRequestId != nullptr ? getHttp()->append("</XML>") : WSQL_OK;
}

int WSQL_MetaRequest::retrieveData() {
    RAS1_FLOW(flow);
    int ras = flow.level();
    unsigned count = 0;
    int more = document->getArray("request", &count);
    while (more == WSQL_OK) {
        subRequestId = nullptr;
        char* id = nullptr;
        // subRequestId points at the attribute value inside the document and is reset for each
        // element, so an element without an id gets no wrapper.
        if (document->getAttributeList() == WSQL_OK && document->getAttribute("id", &id) == WSQL_OK) subRequestId = id;
        KSH_DOMNode* element = document->getCurrent();
        KSH_XML* fragment = element != nullptr && element->getNumChildren() != 0 ? document->createChildFragment() : nullptr;
        char* tag = nullptr;
        // A request element with no child, or whose fragment cannot be made, ends the whole batch
        // with a server fault, while retrieveData still returns 0.
        if (fragment == nullptr || fragment->getFirstChild() == nullptr || fragment->getNodeTagname(&tag) != WSQL_OK) {
            RAS1_Printf(RAS1_THIS, __LINE__, "Internal error processing sub-request");
            getHttp()->setRequestError(false, "Internal error processing sub-request", nullptr, 0);
            break;
        }
        if (ras & RAS1_STATE) RAS1_Printf(RAS1_THIS, __LINE__, "Sub-request \"%s\" id \"%s\"", tag, id ? id : "");
        (void)insertXMLTagHeader();
        // Tags are compared exactly and step results are ignored, so an unknown tag yields only
        // the wrapper and a failing step does not stop the batch.
        for (size_t i = 0; i < batchStepCount; i++)
            if (strcmp(tag, batchSteps[i].tag) == 0) (void)(this->*batchSteps[i].run)(fragment);
        (void)insertXMLTagTrailer();
        more = document->nextNode();
    }
    subRequestId = nullptr;
    return flow.rc(WSQL_OK);
}

int WSQL_MetaRequest::parseGetRequest(KSH_XML* fragment, KSH_XML* parsed) {
    RAS1_FLOW(flow);
    WSQL_HttpServer* http = getHttp();
    fragment->resetCurrentNode();
    // The record's strings must point into a document of their own: the
    // fragment's text is parsed again into `parsed`.
    char* text = nullptr;
    unsigned n = 0;
    int rc = fragment->extractDocumentXML(&text, &n) == WSQL_OK ? WSQL_OK : WSQL_META_FAILED;
    takeClientHost(http, &subRequest);
    unsigned long length = n;
    if (rc == WSQL_OK && WSQL_ParseSoapRequest(http, getHub(), text, &length, &subRequest, &action, parsed) != WSQL_OK)
        rc = WSQL_META_FAILED;
    // A CT_Get of an executed file runs as the caller, not as the file says.
    if (rc == WSQL_OK) {
        WSQL_Identity who;
        (void)WSQL_Identify(http, getHub(), WSQL_ASK_STEP, &subRequest, true, &who);
        WSQL_Forget(&who);
    }
    if (rc == WSQL_OK && WSQL_SetupGetMethod(http, &subRequest) != WSQL_OK) rc = WSQL_META_FAILED;
    // subHub is this request's hub unless the CT_Get names a hub alias; that alias must resolve,
    // or the step fails with a client fault.
    subHub = getHub();
    if (rc == WSQL_OK && subRequest.hubAlias != nullptr) {
        subHub = WSQL_ResolveHubAlias(subRequest.hubAlias, getHub());
        if (subHub == nullptr) {
            http->setRequestError(true, "Invalid Hub Alias.", nullptr, 0);
            rc = WSQL_META_FAILED;
        }
    }
    return flow.rc(rc);
}

int WSQL_MetaRequest::getRequest(KSH_XML* fragment) {
    RAS1_FLOW(flow);
    // Each CT_Get starts from an empty record and no action, so nothing carries over from the
    // previous step.
    memset(&subRequest, 0, sizeof subRequest);
    action = nullptr;
    KSH_XML parsed;
    int rc = parseGetRequest(fragment, &parsed);
    if (rc == WSQL_OK) rc = insertRequestData();
    WSQL_Request* located = nullptr;
    if (rc == WSQL_OK && subRequest.requestHandle != nullptr)
        located = WSQL_Request::locateRequest(static_cast<unsigned>(atoi(subRequest.requestHandle)), getHttp());
    if (rc == WSQL_OK && located != nullptr) {
        rc = located->Fetch(action, false);
        if (rc == WSQL_OK) rc = located->Process(action);
        located->deactiveRequest();  // an active request would never expire
    } else if (rc == WSQL_OK) {
        auto* request = new (std::nothrow) WSQL_Request(subHub, getHttp());
        if (request == nullptr) {
            getHttp()->setRequestMemoryError();
            rc = WSQL_NOMEM;
        } else {
            rc = request->InitReq(&subRequest, action);
            if (rc == WSQL_OK) rc = request->Start();
            if (rc == WSQL_OK) rc = request->Fetch(action, false);
            if (rc == WSQL_OK) rc = request->Process(action);
            // Kept only as the SOAP path keeps one: persisted and run through.
            if (rc == WSQL_OK && request->isPersisted()) {
                request->deactiveRequest();
            } else {
                // A failed or non-persisted request is finished and deleted here; a persisted one
                // stays, deactivated, for later handles.
                request->Done(0);
                delete request;
            }
        }
    }
    // The record's strings pointed into `parsed`, which ends here: only the
    // user id (which the warehouse export records) is kept.
    char userid[WSQL_CREDENTIAL_SIZE];
    memcpy(userid, subRequest.userid, sizeof userid);
    memset(&subRequest, 0, sizeof subRequest);
    memcpy(subRequest.userid, userid, sizeof userid);
    action = nullptr;
    return flow.rc(rc);
}

int WSQL_MetaRequest::attachRequest(KSH_XML* fragment) {
    char* name = nullptr;
    unsigned n = 0;
    char* text = nullptr;
    uint32_t length = 0;
    int rc = fragment->getNodeValue(&name, &n) == WSQL_OK ? readFile(name, &text, &length) : WSQL_META_FAILED;
    // readFile reports success without any text when it gets no name, so a null text also counts
    // as a failed attachment.
    if (rc == WSQL_OK && text == nullptr) rc = WSQL_META_FAILED;
    if (rc != WSQL_OK) {
        (void)getHttp()->append(kAttachFailed);
    } else {
        (void)getHttp()->append(text);
    }
    free(text);
    return rc;
}

int WSQL_MetaRequest::insertRequest(KSH_XML* fragment) {
    char* xml = nullptr;
    unsigned n = 0;
    int rc = fragment->extractChildNodeXML(&xml, &n);
    // The child's XML is appended as it is, without escaping.
    if (rc == WSQL_OK) rc = getHttp()->append(xml);
    return rc;
}

int WSQL_MetaRequest::routeStep(KSH_XML* fragment) {
    auto* route = new (std::nothrow) WSQL_RouteRequest(getHub(), getHttp(), fragment);
    if (route == nullptr) {
        RAS1_Printf(RAS1_THIS, __LINE__, "Unable to create WSQL_RouteRequest");
        return WSQL_NOMEM;
    }
    // The route request takes the fragment as its document and is deleted right after it runs; its
    // result returns to retrieveData, which ignores it.
    int rc = route->routeRequest();
    delete route;
    return rc;
}

int WSQL_MetaRequest::executeStep(KSH_XML* fragment) {
    auto* exec = new (std::nothrow) WSQL_ExecuteRequest(getHub(), getHttp(), fragment);
    if (exec == nullptr) {
        RAS1_Printf(RAS1_THIS, __LINE__, "Unable to create WSQL_ExecuteRequest");
        return WSQL_NOMEM;
    }
    // executeRequest reads the file name from the fragment's current node, skipping parseXML and
    // its filename check.
    int rc = exec->executeRequest();
    delete exec;
    return rc;
}
