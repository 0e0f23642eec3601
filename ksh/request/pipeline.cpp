// kshprs: the request pipeline (see request/pipeline.h): the tables of
// phases, the loop that walks them, and each phase.
#include "request/pipeline.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "core/text_util.h"
#include "http/http_request.h"
#include "http_server/kdh1.h"
#include "hub/db_request.h"
#include "hub/hub.h"
#include "hub/hub_actions.h"
#include "recovery/pfm1.h"
#include "request/audit_name.h"
#include "request/auth.h"
#include "request/dispatch.h"
#include "request/identity.h"
#include "request/method_defaults.h"
#include "request/soap_parse.h"
#include "request/sql_request.h"
#include "trace/ras1.h"
#include "xml_document.h"
#include "result_codes.h"

RAS1_UNIT("kshprs");

namespace {

// Written by WSQL_SetSpecialRunner and read by every request thread, hence atomic; null until the
// special methods' layer registers a runner.
std::atomic<WSQL_SpecialRunner> gSpecialRunner{nullptr};

// What the phases of one request share.
struct Pipe {
    WSQL_HttpServer* http;
    WSQL_Hub* hub;
    // a query-string action
    const WSQL_Action* getAction = nullptr;
    bool checkUser = false;  // the action needs a user and the hub validates users
    // a posted body
    char* body = nullptr;
    uint32_t bodyLength = 0;
    // a SOAP document
    char* buffer = nullptr;
    unsigned long* length = nullptr;
    WSQL_Request_t* req = nullptr;
    char** action = nullptr;
    KSH_XML* doc = nullptr;
    char* defaults = nullptr;  // the 4096-byte defaults buffer
    uint32_t methods = 0;      // the record's method bits without WSQL_METHODS_LOW
    WSQL_Identity who{};
    int rc = WSQL_OK;   // the result so far
    // Like a failure, done stops every phase not marked always, but it leaves rc at 0 because the
    // answer is already written.
    bool done = false;  // the answer is complete: no further phase runs
};

struct Phase {
    const char* name;
    int (*run)(Pipe&);
    bool always;  // runs after a failed phase too
};

// The one loop: each phase in turn while the request goes on.
template <size_t N>
int walk(const Phase (&table)[N], Pipe& p) {
    int ras = RAS1_Sync(RAS1_THIS);
    for (const Phase& phase : table) {
        if ((p.done || p.rc != WSQL_OK) && !phase.always) continue;
        if (ras & RAS1_DETAIL) RAS1_Printf(RAS1_THIS, __LINE__, "phase %s", phase.name);
        int rc = phase.run(p);
        // The first failure is kept: a later always-run phase cannot replace it, and its own
        // failure is only traced. In the post table a document result of 400 survives the write
        // phase's 0.
        if (p.rc == WSQL_OK) p.rc = rc;
        if (rc != WSQL_OK && (ras & RAS1_STATE)) RAS1_Printf(RAS1_THIS, __LINE__, "phase %s result %d", phase.name, rc);
    }
    return p.rc;
}

int refuse(WSQL_HttpServer* http, const char* fault, const char* trace) {
    if (trace != nullptr) RAS1_Printf(RAS1_THIS, __LINE__, "%s", trace);
    // The first argument true marks the fault as the client's.
    http->setRequestError(true, fault, nullptr, 0);
    return WSQL_PRS_REFUSED;
}

// ------------------------------------------------------------ query-string action

const char kBadActionPage[] =
    "<HTML><TITLE>Error</TITLE><BODY><H1>Error 400</H1><P>Invalid or missing action in query string.</P></BODY>"
    "</HTML>";

int readQuery(Pipe& p) {
    p.http->dump();
    p.http->parseQueryString();
    return WSQL_OK;
}

// The action named by the item "action"; none is answered with "Error 400".
int findAction(Pipe& p) {
    const char* action = p.http->getQueryValue("action");
    const WSQL_Action* a = actions;
    while (a->name != nullptr && (action == nullptr || strcmp(a->name, action) != 0)) ++a;
    if (a->name != nullptr) {
        p.getAction = a;
        p.http->setRequestOperation(a->name);
        return WSQL_OK;
    }
    p.http->writeHeaders(KDH1_STC_BADREQUEST, KDH1_MEDIA_HTML, 0, 0, nullptr);
    p.http->append(kBadActionPage);
    p.http->writeClientBuffer();
    // The page is the whole answer, so done ends the walk with result 0 rather than a failure.
    p.done = true;
    return WSQL_OK;
}

int identifyActionUser(Pipe& p) {
    // When the action needs nothing or the hub does not validate users, identify and authorize
    // both do nothing.
    p.checkUser = p.getAction->needs != WSQL_NEEDS_NOTHING && WSQL_HubValidates(p.hub);
    // The identify result is dropped; WSQL_Authorize decides from what was filled into who.
    if (p.checkUser) (void)WSQL_Identify(p.http, p.hub, WSQL_ASK_ACTION, nullptr, false, &p.who);
    return WSQL_OK;
}

int authorizeAction(Pipe& p) {
    if (!p.checkUser) return WSQL_OK;
    int rc = WSQL_Authorize(p.http, p.hub, p.getAction->needs, &p.who);
    // The refusal's code becomes the result and done keeps the handler from running.
    if (rc != WSQL_OK) p.done = true;  // the refusal is written
    return rc;
}

int runAction(Pipe& p) { return p.getAction->handler(p.http, p.hub); }

const Phase kActionPhases[] = {
    {"read", readQuery, false},           {"action", findAction, false}, {"identify", identifyActionUser, false},
    {"authorize", authorizeAction, false}, {"run", runAction, false},
};

// ------------------------------------------------------------ posted body

int readBody(Pipe& p) {
    int st = p.http->readClient(&p.body, &p.bodyLength);
    if (RAS1_Sync(RAS1_THIS) & RAS1_STATE)
        RAS1_Printf(RAS1_THIS, __LINE__, "Read Client buf %p len %d status %d", static_cast<void*>(p.body),
                    static_cast<int>(p.bodyLength), st);
    if (st == 0) return WSQL_OK;
    RAS1_Printf(RAS1_THIS, __LINE__, "Unable to read client data. status %d.", st);
    p.http->setRequestError(false, "Unable to extract client data from posted request.", nullptr, 0);
    p.done = true;  // answered with that fault; the result stays 0
    return WSQL_OK;
}

int runDocument(Pipe& p) {
    WSQL_Request_t rec;
    // WSQL_StartSoapRequest expects a zero-filled record.
    memset(&rec, 0, sizeof rec);
    // A local copy, because the length is passed by pointer.
    unsigned long n = p.bodyLength;
    char* action = nullptr;
    int rc = PFM1_Guard("WSQL_ParsePostRequest",
                        [&]() { return WSQL_StartSoapRequest(p.http, p.hub, p.body, &n, &rec, &action); });
    // An abend that set no error still needs a fault for the write phase to answer with.
    if (rc == PFM1_ABEND && !p.http->isRequestErrorSet())
        p.http->setRequestError(false, "Unable to start request (8)", nullptr, 0);
    return rc;
}

int writeAnswer(Pipe& p) {
    p.http->WriteSoapResponse();
    // Write also runs after a failed read, so body may be null here; free of null does nothing.
    free(p.body);
    p.body = nullptr;
    return WSQL_OK;
}

const Phase kPostPhases[] = {
    {"read", readBody, false},
    {"document", runDocument, false},
    {"write", writeAnswer, true},
};

// ------------------------------------------------------------ SOAP document

// The client address without its port, at most 16 characters (an IPv6
// address is cut: the guard of failed logons counts its prefix), then the
// document into the record.
int parseDocument(Pipe& p) {
    const char* client = p.http->getRequestClient();
    // Only an address containing a colon is rewritten; any other client host stays as the record
    // had it.
    if (client != nullptr && strchr(client, ':') != nullptr) {
        char address[64];
        WSQL_ClientAddress(client, address, sizeof address);
        // Up to 16 bytes are copied, unterminated when full, as in every credential field.
        memcpy(p.req->clientHost, address, strnlen(address, WSQL_CREDENTIAL_SIZE));
    }
    int rc = WSQL_ParseSoapRequest(p.http, p.hub, p.buffer, p.length, p.req, p.action, p.doc);
    // WSQL_METHODS_LOW is masked off so only the named methods count; zero fails the method phase
    // later.
    p.methods = p.req->methods & ~WSQL_METHODS_LOW;
    if (p.methods != 0) p.http->setRequestOperation(WSQL_AuditName(p.req->methods, nullptr));
    return rc;
}

// The hub named by "hub", and a first logon when the hub has no server path yet.
int chooseHub(Pipe& p) {
    if (p.req->hubAlias != nullptr) {
        WSQL_Hub* found = WSQL_ResolveHubAlias(p.req->hubAlias, p.hub);
        // An unknown alias ends the request as a client fault and the hub stays unchanged.
        if (found == nullptr) return refuse(p.http, "Invalid Hub Alias.", nullptr);
        p.hub = found;
    }
    // A hub with a server path skips the probe; otherwise one logon over the global path tests
    // that its server answers.
    if (p.hub->hasServerPath()) return WSQL_OK;
    DS_SQLRequest probe(p.hub, nullptr);
    probe.useGlobalPath();
    int st = probe.login(0);
    if (st == WSQL_OK) return WSQL_OK;
    // WSQL_NONLS from a hub without NLS is reported as a version mismatch, every other failure as
    // an unreachable server.
    if (st == WSQL_NONLS && !p.hub->isHubNLS())
        p.http->setRequestError(true, "HUB Version is incompatible.", p.hub->getLMSName(), 0);
    else
        p.http->setRequestError(true, "Unable to contact LMS server.", nullptr, 0);
    return st;
}

int identifyDocumentUser(Pipe& p) {
    (void)WSQL_Identify(p.http, p.hub, WSQL_ASK_POSTED, p.req, p.rc == WSQL_OK, &p.who);
    return WSQL_OK;
}

int checkMethod(Pipe& p) {
    if (p.methods != 0) return WSQL_OK;
    return refuse(p.http, "Invalid or missing CT method in string.", "Must specify a valid CT method in request.");
}

int authorizeMethod(Pipe& p) {
    bool special = (p.req->methods & WSQL_METHODS_SPECIAL) != 0;
    // Special methods need only a logon; data methods need credentials.
    return WSQL_Authorize(p.http, p.hub, special ? WSQL_NEEDS_LOGON : WSQL_NEEDS_CREDENTIALS, &p.who);
}

int checkElements(Pipe& p) { return WSQL_CheckMethodElements(p.http, p.req, p.methods); }

int setupDefaults(Pipe& p) {
    const uint32_t m = p.methods;
    // CT_Get alone or with the action bit has its own setup; every other combination uses the
    // defaults only when it has them.
    if (m == WSQL_METHOD_GET || m == (WSQL_METHOD_GET | WSQL_METHOD_ACTION)) return WSQL_SetupGetMethod(p.http, p.req);
    if (!WSQL_MethodHasDefaults(m)) return WSQL_OK;
    return WSQL_SetupMethodDefaults(p.http, p.hub, p.req, p.defaults, WSQL_DEFAULTS_SIZE, m);
}

int checkTarget(Pipe& p) {
    // Special methods skip the data target check.
    if (p.req->methods & WSQL_METHODS_SPECIAL) return WSQL_OK;
    return WSQL_CheckDataTarget(p.http, p.req, *p.action);
}

int runMethod(Pipe& p) {
    const uint32_t special = p.req->methods & WSQL_METHODS_SPECIAL;
    if (special == 0) return WSQL_RunDataRequest(p.http, p.hub, p.req, *p.action);
    // Acquire pairs with the release in WSQL_SetSpecialRunner, so a runner stored by another
    // thread is seen whole.
    WSQL_SpecialRunner runner = gSpecialRunner.load(std::memory_order_acquire);
    // Without a runner the method fails with WSQL_FAULT, which WSQL_StartSoapRequest turns into
    // the generic start fault.
    return runner != nullptr ? runner(special, p.hub, p.http, p.doc) : WSQL_FAULT;
}

const Phase kDocumentPhases[] = {
    {"parse", parseDocument, false},     {"hub", chooseHub, false},          {"identify", identifyDocumentUser, true},
    {"method", checkMethod, false},      {"authorize", authorizeMethod, false}, {"check", checkElements, false},
    {"defaults", setupDefaults, false},  {"target", checkTarget, false},     {"run", runMethod, false},
};

}  // namespace

void WSQL_SetSpecialRunner(WSQL_SpecialRunner runner) { gSpecialRunner.store(runner, std::memory_order_release); }

int WSQL_ParseRequest(WSQL_HttpServer* http, WSQL_Hub* hub) {
    RAS1_FLOW(flow);
    // Every other field takes its default; the action phases fill getAction, checkUser and who as
    // they run.
    Pipe p{http, hub};
    // The whole walk runs under the abend guard, and who is forgotten afterwards whatever the
    // result.
    int rc = PFM1_Guard("WSQL_ParseRequest", [&]() { return walk(kActionPhases, p); });
    WSQL_Forget(&p.who);
    return flow.rc(rc);
}

int WSQL_ParsePostRequest(WSQL_HttpServer* http, WSQL_Hub* hub) {
    RAS1_FLOW(flow);
    Pipe p{http, hub};
    // No guard here: runDocument guards the document, so the write phase still runs after an
    // abend.
    int rc = walk(kPostPhases, p);
    return flow.rc(rc);
}

int WSQL_StartSoapRequest(WSQL_HttpServer* http, WSQL_Hub* hub, char* buffer, unsigned long* length,
                          WSQL_Request_t* req, char** action) {
    RAS1_FLOW(flow);
    char defaults[WSQL_DEFAULTS_SIZE];
    // The defaults buffer lives on this frame, so texts the defaults phase places in the record
    // are valid only while this call runs.
    memset(defaults, 0, sizeof defaults);
    char* noAction = nullptr;
    // A caller that does not want the action string may pass null; the phases still get a place to
    // write it.
    if (action == nullptr) action = &noAction;
    *action = nullptr;
    KSH_XML doc;
    Pipe p{http, hub};
    p.buffer = buffer;
    p.length = length;
    p.req = req;
    p.action = action;
    p.doc = &doc;
    p.defaults = defaults;
    int rc = walk(kDocumentPhases, p);
    WSQL_Forget(&p.who);
    // A failure that no phase described gets a generic fault with its code, such as "Unable to
    // start request (7)".
    if (rc != WSQL_OK && !http->isRequestErrorSet()) {
        char msg[64];
        snprintf(msg, sizeof msg, "Unable to start request (%d)", rc);
        http->setRequestError(false, msg, nullptr, 0);
    }
    return flow.rc(rc);
}
