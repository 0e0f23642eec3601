// kshroreq: routing SOAP envelopes to other endpoints (see special/route.h).
#include "special/route.h"

#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/bss1.h"
#include "core/text_util.h"
#include "hub/hub.h"
#include "http_server/kdh1.h"
#include "soap_client/ksh1.h"
#include "linked_list.h"
#include "hub/hub_list.h"
#include "request/identity.h"
#include "http/http_request.h"
#include "xml_document.h"
#include "trace/ras1.h"
#include "result_codes.h"

// Routes the SOAP envelopes of a request document to other endpoints. retrieveData walks the
// "request" elements and calls routeRequest for each one. routeRequest uses prepareRoute to read
// the endpoint attribute and serialise the envelope child, then calls post. post checks the
// endpoint against KSH_REDIRECT_ALLOW and the hub list, refuses inside an executed file, takes a
// slot in the process-wide counter gRoutes and posts with time limits; copyBody then appends the
// answer's body. routedResponse is freed before and after each post, so an answer never outlives
// one call.
RAS1_UNIT("kshroreq");

namespace {

// Routes running now in the process.
std::atomic<int> gRoutes{0};

// One route's place among the WSQL_RouteLimit() that may run at once, held
// while it lives (when held()).
class RouteSlot {
public:
    // The counter is raised first and its old value compared, so concurrent constructors get
    // distinct old values and at most limit_ slots are held. A loser undoes its raise: with limit
    // 16 and 16 routes running, the old value 16 is not below the limit.
    RouteSlot() : limit_(WSQL_RouteLimit()) {
        held_ = gRoutes.fetch_add(1) < limit_;
        if (!held_) gRoutes.fetch_sub(1);
    }
    // Only a held slot gives back its raise, which keeps gRoutes balanced.
    ~RouteSlot() {
        if (held_) gRoutes.fetch_sub(1);
    }
    RouteSlot(const RouteSlot&) = delete;
    RouteSlot& operator=(const RouteSlot&) = delete;
    bool held() const { return held_; }
    int limit() const { return limit_; }

private:
    int limit_;
    bool held_ = false;
};

bool startsNoCase(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

// An endpoint the route may post to at all: http or https, printable without
// blanks or backslashes, no user part in the authority.
bool wellFormed(const std::string& e, std::string* authority, std::string* rest) {
    size_t start = startsNoCase(e, "http://") ? 7 : startsNoCase(e, "https://") ? 8 : 0;
    if (start == 0) return false;
    // A control character, blank, DEL, non-ASCII byte or backslash anywhere in the URL, not only
    // in the authority, rejects it.
    for (unsigned char ch : e)
        if (ch <= 0x20 || ch >= 0x7F || ch == '\\') return false;
    size_t end = e.find_first_of("/?#", start);
    *authority = e.substr(start, end == std::string::npos ? std::string::npos : end - start);
    *rest = end == std::string::npos ? "" : e.substr(end);
    return !authority->empty() && authority->find('@') == std::string::npos;
}

// A prefix of KSH_REDIRECT_ALLOW admits `e` when `e` begins with it and goes
// on with a new part of the URL there (or the prefix ends with "/"): the
// prefix http://hub.example does not admit http://hub.example.net.
bool admittedBy(const std::string& e, const std::string& prefix) {
    if (prefix.empty() || !startsNoCase(e, prefix)) return false;
    if (prefix.back() == '/' || e.size() == prefix.size()) return true;
    char next = e[prefix.size()];
    return next == '/' || next == '?' || next == '#';
}

bool listedInAllow(const std::string& e) {
    // The list is read from the environment on every check. Items are split on commas and trimmed
    // of blanks and tabs; empty items, such as ",," or a trailing comma, have no non-blank
    // character and are skipped.
    std::string allow = BSS1_GetEnv("KSH_REDIRECT_ALLOW", "");
    size_t at = 0;
    while (at <= allow.size()) {
        size_t comma = allow.find(',', at);
        std::string item = allow.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        size_t first = item.find_first_not_of(" \t");
        size_t last = item.find_last_not_of(" \t");
        if (first != std::string::npos && admittedBy(e, item.substr(first, last - first + 1))) return true;
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return false;
}

// The endpoints of the hub list: the services of the gateway's own hubs on
// its own listener, reached over loopback (http://127.0.0.1:PORT/SERVICE...).
bool hubEndpoint(const std::string& authority, const std::string& rest) {
    // Without a bound port no endpoint is a hub endpoint. The rest must be at least "/" and one
    // character.
    int port = KDH1_BoundPort();
    if (port <= 0 || rest.size() < 2 || rest[0] != '/') return false;
    const std::string number = std::to_string(port);
    bool local = false;
    for (const char* host : {"127.0.0.1", "localhost", "[::1]"}) {
        std::string candidate(host);
        candidate.append(1, ':').append(number);
        local = local || WSQL_CaseCompare(authority.c_str(), candidate.c_str()) == 0;
    }
    if (!local || gHubList == nullptr) return false;
    // The service is the first path segment: for "/soap/x" the delimiter is at 5, giving "soap".
    // With no further delimiter, npos minus 1 makes substr take the whole remainder.
    std::string service = rest.substr(1, rest.find_first_of("/?#", 1) - 1);
    LinkedListIter it(gHubList);
    for (void* v = it.Next(); v != nullptr; v = it.Next()) {
        const char* name = static_cast<WSQL_Hub*>(v)->getServiceName();
        // Hubs with a null or empty service name never match.
        if (name != nullptr && *name != '\0' && WSQL_CaseCompare(name, service.c_str()) == 0) return true;
    }
    return false;
}

}  // namespace

// Well-formedness is checked before either list, so a malformed URL is refused even if a prefix
// would admit it.
bool WSQL_RedirectAllowed(const char* endpoint) {
    if (endpoint == nullptr) return false;
    const std::string e(endpoint);
    std::string authority, rest;
    if (!wellFormed(e, &authority, &rest)) return false;
    return listedInAllow(e) || hubEndpoint(authority, rest);
}

int WSQL_RouteLimit() {
    KDH1_limits_struct limits{};
    KDH1_GetLimits(&limits);
    // With no configured worker count, 64 is assumed, giving a limit of 16; 1 to 7 workers still
    // give a limit of 1.
    int workers = limits.maxWorkers > 0 ? static_cast<int>(limits.maxWorkers) : 64;
    return workers / 4 > 0 ? workers / 4 : 1;
}

WSQL_RouteRequest::WSQL_RouteRequest(WSQL_Hub* hub, WSQL_HttpServer* http, KSH_XML* document)
    : WSQL_MetaRequest(hub, http, document), routedResponse(nullptr), routeCount(0) {}

WSQL_RouteRequest::~WSQL_RouteRequest() { free(routedResponse); }

int WSQL_RouteRequest::parseXML() { return WSQL_OK; }
int WSQL_RouteRequest::processResults() { return WSQL_OK; }

// getArray positions the document on the first "request" element and nextNode moves on. The result
// is 0 whatever the routes did; failures are recorded on the HTTP object.
int WSQL_RouteRequest::retrieveData() {
    RAS1_FLOW(flow);
    unsigned count = 0;
    for (int more = document->getArray("request", &count); more == WSQL_OK; more = document->nextNode())
        if (routeRequest() != WSQL_OK) break;
    return flow.rc(WSQL_OK);
}

// Writes a NUL into routedResponse at "</SOAP-ENV:Body". strchr starts after the body tag's own
// '<' and so lands on its first child. "<SOAP-ENV:Body><r/></SOAP-ENV:Body>" sends "<r/>"; if any
// marker is missing, the whole answer is appended.
void WSQL_RouteRequest::copyBody() {
    int ras = RAS1_Sync(RAS1_THIS);
    char* copied = routedResponse;
    char* body = strstr(routedResponse, "<SOAP-ENV:Body");
    char* first = body != nullptr ? strchr(body + 1, '<') : nullptr;
    char* close = first != nullptr ? strstr(first, "</SOAP-ENV:Body") : nullptr;
    if (close != nullptr) {
        *close = '\0';
        copied = first;
    }
    (void)getHttp()->append(copied);
    if (ras & RAS1_DETAIL) {
        RAS1_Printf(RAS1_THIS, __LINE__, "SOAP Response:\n");
        RAS1_Dump(RAS1_THIS, __LINE__, copied, strlen(copied));
    }
}

int WSQL_RouteRequest::post(const char* endpoint, const char* text, unsigned length) {
    int ras = RAS1_Sync(RAS1_THIS);
    if (ras & RAS1_STATE) RAS1_Printf(RAS1_THIS, __LINE__, "Route to \"%s\"", endpoint);
    // Frees any answer left from an earlier call before anything can fail.
    free(routedResponse);
    routedResponse = nullptr;
    if (!WSQL_RedirectAllowed(endpoint)) {
        RAS1_Printf(RAS1_THIS, __LINE__, "Route to \"%s\" refused: not a hub's nor an allowed endpoint", endpoint);
        getHttp()->setRequestError(true, "Redirect endpoint not allowed.", endpoint, 0);
        return KSH1_BADARG;
    }
    if (WSQL_RunningExecutedFile()) {
        // The envelope would carry the file's credentials to the endpoint.
        RAS1_Printf(RAS1_THIS, __LINE__, "Route to \"%s\" refused: an executed file does not route", endpoint);
        getHttp()->setRequestError(true, "Redirect not allowed in an executed file.", endpoint, 0);
        return KSH1_BADARG;
    }
    // The slot is released when post returns, on every path after this line.
    RouteSlot slot;
    if (!slot.held()) {
        RAS1_Printf(RAS1_THIS, __LINE__, "Route to \"%s\" refused: %d routes run already", endpoint, slot.limit());
        getHttp()->setRequestError(false, "Too many redirected requests at once.", nullptr, 0);
        return KSH1_UNREACHABLE;
    }
    unsigned long responseLength = 0;
    // The count includes posts that then fail.
    routeCount++;
    int st = KSH1_SoapRequestLimited(endpoint, text, length, &routedResponse, &responseLength, KSH1_SOAP11,
                                     WSQL_ROUTE_CONNECT_MS, WSQL_ROUTE_TOTAL_MS);
    // A null answer with an OK status is treated as a failure too.
    if (st != KSH1_OK || routedResponse == nullptr) {
        getHttp()->setRequestError(true, "Unable to redirect SOAP request.", endpoint, 0);
    } else {
        copyBody();
    }
    free(routedResponse);
    routedResponse = nullptr;
    return st;
}

int WSQL_RouteRequest::prepareRoute(char** endpoint, char** text, unsigned* length) {
    WSQL_HttpServer* http = getHttp();
    // getAttributeList must run before getAttribute; a missing list and a missing endpoint get the
    // same fault.
    if (document->getAttributeList() != WSQL_OK || document->getAttribute("endpoint", endpoint) != WSQL_OK) {
        http->setRequestError(true, "No endpoint attribute specified for CT_Redirect request.", nullptr, 0);
        return WSQL_NOTFOUND;
    }
    char* id = nullptr;
    (void)document->getAttribute("id", &id);  // read, not otherwise used
    if (document->testElementImmediate("SOAP-ENV:Envelope") != WSQL_OK) {
        http->setRequestError(true, "Unable to redirect SOAP request - SOAP-ENV:Envelope element missing.", nullptr, 0);
        return WSQL_NOTFOUND;
    }
    // The test moved the current node to the envelope: it goes out whole.
    KSH_XML* fragment = document->createFragment(nullptr);
    // The fragment belongs to the document. A null fragment or failed serialisation returns
    // WSQL_NOMEM without recording a fault.
    if (fragment == nullptr || fragment->extractDocumentXML(text, length) != WSQL_OK) {
        RAS1_Printf(RAS1_THIS, __LINE__, "Envelope for \"%s\" could not be serialised", *endpoint);
        return WSQL_NOMEM;
    }
    return WSQL_OK;
}

int WSQL_RouteRequest::routeRequest() {
    RAS1_FLOW(flow);
    char* endpoint = nullptr;
    char* text = nullptr;
    unsigned length = 0;
    // A failed prepareRoute skips the post; post's status is dropped, since its faults are already
    // recorded.
    if (prepareRoute(&endpoint, &text, &length) == WSQL_OK) (void)post(endpoint, text, length);
    return flow.rc(WSQL_OK);
}
