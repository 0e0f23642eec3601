// kshprs: what the pipeline (request/pipeline.cpp) runs: the query-string
// actions table and its handlers ("start" and the other SQL actions; the
// session actions are in request/session_actions.cpp), the checks of a SOAP method's elements and target,
// and the run of a data method by the request engine.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http_server/kdh1.h"
#include "request/auth.h"
#include "request/identity.h"
#include "request/session.h"
#include "request/session_actions.h"
#include "secrets/sec1.h"
#include "sql_client/sql1.h"
#include "http/file_server.h"
#include "http/http_request.h"
#include "hub/hub.h"
#include "hub/hub_actions.h"
#include "request/dispatch.h"
#include "request/parse_util.h"
#include "request/sql_build.h"
#include "request/sql_request.h"
#include "core/text_util.h"
#include "trace/ras1.h"
#include "result_codes.h"

RAS1_UNIT("kshprs");

// Looked up by exact name, and the null entry ends the table. When the hub validates users, the
// five SQL actions need a logged-on user and addhub and delhub need an administrator. Login,
// logout and token need nothing, so a client can obtain credentials before it has any.
const WSQL_Action actions[] = {
    {"start", WSQL_StartRequest, WSQL_NEEDS_USER},   {"login", WSQL_LMS_Login, WSQL_NEEDS_NOTHING},
    {"insert", WSQL_StartRequest, WSQL_NEEDS_USER},  {"delete", WSQL_StartRequest, WSQL_NEEDS_USER},
    {"update", WSQL_StartRequest, WSQL_NEEDS_USER},  {"events", WSQL_StartRequest, WSQL_NEEDS_USER},
    {"addhub", WSQL_AddHub, WSQL_NEEDS_ADMIN},       {"delhub", WSQL_DeleteHub, WSQL_NEEDS_ADMIN},
    {"logout", WSQL_LMS_Logout, WSQL_NEEDS_NOTHING}, {"token", WSQL_LMS_Token, WSQL_NEEDS_NOTHING},
    {nullptr, nullptr, WSQL_NEEDS_NOTHING},
};

namespace {

// KDH1 status of the page written when a query-string request cannot start.
constexpr uint32_t kStatusStartFailed = KDH1_STC_NOTFOUND;

// The actions a CT_Action request may carry.
const char* const kDataActions[] = {"start", "insert", "delete", "events"};

// Traces `trace` when it is given, records `fault` as the request's error with no detail, and
// returns WSQL_PRS_REFUSED (1), so callers can write `return refuse(...)`.
int refuse(WSQL_HttpServer* http, const char* fault, const char* trace) {
    if (trace != nullptr) RAS1_Printf(RAS1_THIS, __LINE__, "%s", trace);
    http->setRequestError(true, fault, nullptr, 0);
    return WSQL_PRS_REFUSED;
}

// A table name is pasted into SQL only when it is a plain name; any other
// is answered like a table that does not exist.
int checkTableName(WSQL_HttpServer* http, const char* table) {
    // A null table passes here because startQueryRequest has already refused a missing one and
    // WSQL_CheckDataTarget lets CT_SQL run without one. A name that is not plain is traced (cut to
    // 79 characters) and refused with WSQL_NOTFOUND, with the name as the fault detail.
    if (table == nullptr || WSQL_IsPlainName(table)) return WSQL_OK;
    RAS1_Printf(RAS1_THIS, __LINE__, "Unable to find table/object %.79s", table);
    http->setRequestError(true, "Invalid object name", table, 0);
    return WSQL_NOTFOUND;
}

// ------------------------------------------------------------ query string

struct QueryCtx {
    // Carries what queryItem needs from item to item: the HTTP object for XSL references, the
    // record being filled, and the client string, which is used only in trace messages.
    WSQL_HttpServer* http;
    WSQL_Request_t* req;
    const char* client;
};

// Any failure to add the parameter is traced as too many parma settings and refuses the whole
// query string.
int queryParma(QueryCtx& q, char* name, char* value) {
    if (WSQL_AddParma(q.req, name, value) == WSQL_OK) return WSQL_OK;
    RAS1_Printf(RAS1_THIS, __LINE__, "Request %s has too many parma settings.", q.client);
    return WSQL_PRS_REFUSED;
}

// One query item into the record: 0, or 1 for a malformed item.
int queryItem(QueryCtx& q, char* name, char* value) {
    WSQL_Request_t* r = q.req;
    // Names are matched case-insensitively. An unknown name, such as "action", is ignored and
    // returns 0.
    if (WSQL_CaseCompare(name, "table") == 0) {
        // The record keeps a pointer to the item's own text rather than a copy, and a repeated
        // "table" item replaces the earlier one.
        r->table = value;
    } else if (WSQL_CaseCompare(name, "intv") == 0) {
        // Base-10 strtol with no end check, so "30s" gives 30 and a non-number gives 0.
        r->intv = static_cast<int32_t>(strtol(value, nullptr, 10));
    } else if (WSQL_CaseCompare(name, "results") == 0) {
        // Only the value "parse" (any case) sets the flag; any other value leaves it at 0 from the
        // memset.
        if (WSQL_CaseCompare(value, "parse") == 0) r->parse = 1;
    } else if (WSQL_CaseCompare(name, "targets") == 0) {
        // "targets" and "name" are shorthands for the NODELIST and SITNAME parameters.
        return queryParma(q, WSQL_Literal("NODELIST"), value);
    } else if (WSQL_CaseCompare(name, "name") == 0) {
        return queryParma(q, WSQL_Literal("SITNAME"), value);
    } else if (WSQL_CaseCompare(name, "parma") == 0) {
        // The value must split at a semicolon into a parameter name and value, so "A;B" gives A
        // and B. A value that does not split refuses the request.
        char* parts[2];
        if (!WSQL_SplitAtSemicolons(value, 1, parts)) {
            RAS1_Printf(RAS1_THIS, __LINE__, "Request %s has incorrectly formatted parma.", q.client);
            return WSQL_PRS_REFUSED;
        }
        return queryParma(q, parts[0], parts[1]);
    } else if (WSQL_NCaseCompare(name, "filter", 6) == 0 || WSQL_NCaseCompare(name, "afilter", 7) == 0) {
        char* parts[3];
        if (r->numFilters >= WSQL_MAX_FILTERS || !WSQL_SplitAtSemicolons(value, 2, parts)) {
            RAS1_Printf(RAS1_THIS, __LINE__, "Malformed filter: %s", value);
            return WSQL_PRS_REFUSED;
        }
        // The name already matched one of the two prefixes, so its first letter tells an afilter
        // from a filter. WSQL_AddFilter's result is ignored because the count was checked above.
        unsigned char isAfilter = (name[0] == 'a' || name[0] == 'A') ? 1 : 0;
        (void)WSQL_AddFilter(r, parts[0], parts[1], parts[2], isAfilter);
    } else if (WSQL_CaseCompare(name, "xsl") == 0) {
        q.http->addXSLReference(value);
    } else if (WSQL_CaseCompare(name, "history") == 0) {
        // Only a value starting with Y or y turns history on; any other value, including an empty
        // one, turns it off.
        r->history = (value[0] == 'Y' || value[0] == 'y') ? 1 : 0;
    } else if (WSQL_CaseCompare(name, "column") == 0) {
        // Columns beyond WSQL_MAX_COLUMNS are dropped rather than refused.
        if (r->numColumns < WSQL_MAX_COLUMNS) r->columns[r->numColumns++] = value;
    } else if (WSQL_CaseCompare(name, "sql") == 0) {
        r->sql = value;
    } else if (WSQL_CaseCompare(name, "thrunode") == 0) {
        r->thrunode = value;
    }
    return WSQL_OK;
}

// Creates, runs and finishes the request of a query string. 0 or the code
// of InitReq or Start.
int runQueryRequest(WSQL_HttpServer* http, WSQL_Hub* hub, WSQL_Request_t* rec, const char* action) {
    // The steps stop at the first failure. A persisted request that started is deactivated and
    // kept, so it is neither Done nor deleted. Every other path calls Done with the result and
    // frees the request.
    auto* request = new WSQL_Request(hub, http);
    int rc = request->InitReq(rec, action);
    if (rc == WSQL_OK) rc = request->Start();
    if (rc == WSQL_OK) {
        request->WriteResponse();
        if (request->isPersisted()) {
            request->deactiveRequest();
            return WSQL_OK;
        }
    }
    request->Done(rc);
    delete request;
    return rc;
}

// The client address, and the authenticated user (if any) whose path the
// request logs on with.
void takeQueryUser(WSQL_HttpServer* http, WSQL_Request_t* rec) {
    char client[64];
    // WSQL_ClientAddress cuts everything from the last colon. At most WSQL_CREDENTIAL_SIZE bytes
    // are copied, with no terminator, into the record that startQueryRequest zeroed.
    WSQL_ClientAddress(http->getRequestClient(), client, sizeof client);
    memcpy(rec->clientHost, client, strnlen(client, WSQL_CREDENTIAL_SIZE));
    const char* user = http->authenticatedUser();
    // When no user was authenticated, the record gets no credentials and no USERLOGON type.
    if (*user == '\0') return;
    const char* password = http->authenticatedPassword();
    memcpy(rec->userid, user, strnlen(user, WSQL_CREDENTIAL_SIZE));
    memcpy(rec->password, password, strnlen(password, WSQL_CREDENTIAL_SIZE));
    rec->type |= WSQL_TYPE_USERLOGON;
}

// The message of a query-string request that did not start: the column
// the request named and its table lacks, else the general text.
const char* startFailure(WSQL_HttpServer* http, char* out, size_t size) {
    // Only a client fault whose string is exactly WSQL_UNKNOWN_COLUMN gets the specific text, with
    // at most 64 characters of the fault detail appended; every other failure gets the general
    // text.
    if (!http->isClientFault() || strcmp(http->getFaultString(), WSQL_UNKNOWN_COLUMN) != 0)
        return "Unable to start request.";
    snprintf(out, size, "%s %.64s", WSQL_UNKNOWN_COLUMN, http->getFaultDetail() != nullptr ? http->getFaultDetail() : "");
    return out;
}

// Fills a zeroed record from the query items in order and stops at the first refusal. It then
// requires a table, checks the name, takes the user and runs the request. Any nonzero result, from
// parsing or from the engine, is answered with the not-found status and the start-failure page,
// and is returned.
int startQueryRequest(WSQL_HttpServer* http, WSQL_Hub* hub) {
    // The trace level is read once, so the detail trace for each item costs only a flag test.
    int ras = RAS1_Sync(RAS1_THIS);
    char message[96];
    WSQL_Request_t rec;
    memset(&rec, 0, sizeof rec);
    const char* client = http->getRequestClient();
    QueryCtx q{http, &rec, client};
    WSQL_QueryItem* items = http->getQueryItems();
    int rc = WSQL_OK;
    for (int i = 0; i < http->getNumQueryItems() && rc == WSQL_OK; ++i) {
        if (ras & RAS1_DETAIL) RAS1_Printf(RAS1_THIS, __LINE__, "query item '%s'", items[i].name);
        rc = queryItem(q, items[i].name, items[i].value);
    }
    if (rc == WSQL_OK && rec.table == nullptr) {
        RAS1_Printf(RAS1_THIS, __LINE__, "Must specify a table with request.");
        rc = WSQL_PRS_REFUSED;
    }
    if (rc == WSQL_OK) rc = checkTableName(http, rec.table);
    if (rc == WSQL_OK) {
        takeQueryUser(http, &rec);
        const char* action = http->getQueryValue("action");
        // Without an "action" item the request runs as "start".
        rc = runQueryRequest(http, hub, &rec, action ? action : "start");
    }
    if (rc != WSQL_OK) http->returnError(kStatusStartFailed, startFailure(http, message, sizeof message), rc);
    return rc;
}

// ------------------------------------------------------------ SOAP methods

int statusChecks(WSQL_HttpServer* http, const WSQL_Request_t* req, uint32_t m) {
    // The first failing check wins. CT_Alert needs a source, and results need a timestamp and
    // exclude data. An acknowledge's expire, when given, must parse as a positive integer, so "0",
    // "-5" and "abc" are refused.
    const uint32_t el = req->elements;
    if ((m & WSQL_METHOD_ALERT) && !(el & WSQL_ELEM_SOURCE))
        return refuse(http, "Invalid or missing source name for CT_Alert.", "Must specify an source name with CT_Alert.");
    if ((el & WSQL_ELEM_RESULTS) && !(el & WSQL_ELEM_TIMESTAMP))
        return refuse(http, "Missing timestamp for results in CT status method.", nullptr);
    if ((el & WSQL_ELEM_RESULTS) && (el & WSQL_ELEM_DATA))
        return refuse(http, "Results and data cannot both be specified in CT status method.", nullptr);
    if ((m & WSQL_METHOD_ACKNOWLEDGE) && req->expire != nullptr && strtol(req->expire, nullptr, 10) <= 0)
        return refuse(http, "Invalid CT_Alert expire value.", nullptr);
    return WSQL_OK;
}

// Status and activation methods need an object name, and activation methods also need a type. A
// missing type gets the same fault text as a missing name and differs only in the trace.
int objectChecks(WSQL_HttpServer* http, const WSQL_Request_t* req, uint32_t m) {
    const uint32_t el = req->elements;
    if (!(el & WSQL_ELEM_NAME))
        return refuse(http, "Invalid or missing object name.", "Must specify an object name with CT status method.");
    if ((m & WSQL_METHODS_ACTIVATION) && !(el & WSQL_ELEM_TYPE))
        return refuse(http, "Invalid or missing object name.", "Must specify an object type with CT Activation method.");
    return WSQL_OK;
}

int thresholdChecks(WSQL_HttpServer* http, const WSQL_Request_t* req) {
    const uint32_t el = req->elements;
    const char* msg = nullptr;
    // A target is always required, and overrides skip every later check. Otherwise a situation
    // name and both threshold name and value are needed, and a key name and key value must come
    // together. These failures return 400 instead of 1.
    if (!(el & WSQL_ELEM_TARGET)) {
        msg = "Must specify a target with CT Thresholds method";
    } else if (el & WSQL_ELEM_OVERRIDES) {
        msg = nullptr;
    } else if (!(el & WSQL_ELEM_NAME)) {
        msg = "Must specify a situation name with CT Thresholds method";
    } else if (!(el & WSQL_ELEM_THRESHOLDNAME) || !(el & WSQL_ELEM_THRESHOLDVALUE)) {
        msg = "Must specify Threshold Name/Value with CT Thresholds method.";
    } else if ((el & WSQL_ELEM_KEYNAME) && !(el & WSQL_ELEM_KEYVALUE)) {
        msg = "Must specify a key value with key name for CT Thresholds method";
    } else if ((el & WSQL_ELEM_KEYVALUE) && !(el & WSQL_ELEM_KEYNAME)) {
        msg = "Must specify a key name with key value for CT Thresholds method";
    }
    if (msg == nullptr) return WSQL_OK;
    RAS1_Printf(RAS1_THIS, __LINE__, "CT Thresholds method Error Http Status %d: '%s'", WSQL_PRS_INVALID, msg);
    http->setRequestError(true, msg, nullptr, 0);
    return WSQL_PRS_INVALID;
}

// Resumes a persisted request. 0 with *request null when the handle names none.
int resumeRequest(WSQL_HttpServer* http, WSQL_Request_t* req, const char* action, WSQL_Request** request) {
    *request = WSQL_Request::locateRequest(static_cast<unsigned>(strtoul(req->requestHandle, nullptr, 10)), http);
    // The handle is parsed as a decimal unsigned number, and a non-number gives 0. A request with
    // bound input needs new values or filters before it fetches again. The request is deactivated
    // on every path and never deleted here.
    if (*request == nullptr) return WSQL_OK;
    WSQL_Request* r = *request;
    int rc = WSQL_OK;
    if (r->getType() & WSQL_TYPE_BOUNDINPUT) {
        if (req->numValues > 0 || req->numFilters > 0)
            rc = r->buildInput(req);
        else
            rc = refuse(http, "Invalid or missing updates to resume request.", nullptr);
    }
    if (rc == WSQL_OK) rc = r->Fetch(action, true);
    if (rc == WSQL_OK) rc = r->Process(action);
    r->deactiveRequest();
    return rc;
}

// A new request, kept when it is persisted and succeeded.
int newRequest(WSQL_HttpServer* http, WSQL_Hub* hub, WSQL_Request_t* req, const char* action) {
    // InitReq, Start, Fetch and Process run in this order and stop at the first failure.
    auto* request = new WSQL_Request(hub, http);
    int rc = request->InitReq(req, action);
    if (rc == WSQL_OK) rc = request->Start();
    if (rc == WSQL_OK) rc = request->Fetch(action, true);
    if (rc == WSQL_OK) rc = request->Process(action);
    if (rc == WSQL_OK && request->isPersisted()) {
        request->deactiveRequest();
        return rc;
    }
    request->Done(rc);
    delete request;
    return rc;
}

}  // namespace

bool WSQL_MethodHasDefaults(uint32_t m) {
    // Compared with ==, so a value that carries more than one method's bits matches none of them.
    return m == WSQL_METHOD_ALERT || m == WSQL_METHOD_ACKNOWLEDGE || m == WSQL_METHOD_RESET ||
           m == WSQL_METHOD_RESURFACE || m == WSQL_METHOD_ACTIVATE || m == WSQL_METHOD_DEACTIVATE ||
           m == WSQL_METHOD_WTO || m == WSQL_METHOD_THRESHOLDS;
}

int WSQL_CheckMethodElements(WSQL_HttpServer* http, const WSQL_Request_t* req, uint32_t m) {
    // The four status methods get statusChecks and then objectChecks, activate and deactivate get
    // only objectChecks, CT_WTO needs data, and CT_Thresholds gets its own checks.
    if (m == WSQL_METHOD_ALERT || m == WSQL_METHOD_ACKNOWLEDGE || m == WSQL_METHOD_RESET || m == WSQL_METHOD_RESURFACE) {
        int rc = statusChecks(http, req, m);
        return rc == WSQL_OK ? objectChecks(http, req, m) : rc;
    }
    if (m == WSQL_METHOD_ACTIVATE || m == WSQL_METHOD_DEACTIVATE) return objectChecks(http, req, m);
    if (m == WSQL_METHOD_WTO && !(req->elements & WSQL_ELEM_DATA))
        return refuse(http, "Must specify data for CT WTO method", nullptr);
    if (m == WSQL_METHOD_THRESHOLDS) return thresholdChecks(http, req);
    return WSQL_OK;  // CT_Get, CT_SQL, CT_Action, special methods, explicit actions
}

int WSQL_CheckDataTarget(WSQL_HttpServer* http, const WSQL_Request_t* req, const char* action) {
    const uint32_t methods = req->methods;
    // Only CT_SQL may lack a table. A CT_Action request's action must be exactly one of
    // kDataActions, which leaves out "update". Any other method needs only a nonempty action.
    if (req->table == nullptr && !(methods & WSQL_METHOD_SQL))
        return refuse(http, "Invalid or missing object or table in request string.", "Must specify a table with request.");
    bool ok = action != nullptr && *action != '\0';
    if (ok && (methods & WSQL_METHOD_ACTION)) {
        ok = false;
        for (const char* a : kDataActions)
            if (strcmp(action, a) == 0) ok = true;
    }
    if (!ok)
        return refuse(http, "Invalid or missing action in query string.", "Must specify a valid action with request.");
    return checkTableName(http, req->table);
}

int WSQL_RunDataRequest(WSQL_HttpServer* http, WSQL_Hub* hub, WSQL_Request_t* req, const char* action) {
    WSQL_Request* resumed = nullptr;
    int rc = WSQL_OK;
    // A handle that names no persisted request falls through to a new request built from the same
    // record. A resume that fails does not.
    if (req->requestHandle != nullptr) rc = resumeRequest(http, req, action, &resumed);
    if (resumed == nullptr && rc == WSQL_OK) rc = newRequest(http, hub, req, action);
    return rc;
}

// One handler serves all five SQL actions of the table. Which operation runs is told by the query
// item "action", read in startQueryRequest.
int WSQL_StartRequest(WSQL_HttpServer* http, WSQL_Hub* hub) {
    RAS1_FLOW(flow);
    int rc = startQueryRequest(http, hub);
    return flow.rc(rc);
}
