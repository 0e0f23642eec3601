// kshprshub: the requests that concern the hub list: the hub a SOAP request
// names by alias, and the query actions "addhub" and "delhub" that add a
// hub to the hub list file or remove hubs from it.
#include <cstdio>
#include <cstring>

#include "http_server/kdh1.h"
#include "http/file_server.h"
#include "http/http_request.h"
#include "hub/hub.h"
#include "hub/hub_actions.h"
#include "hub/hub_list.h"
#include "core/text_util.h"
#include "sql_client/sql1.h"
#include "trace/ras1.h"
#include "result_codes.h"

RAS1_UNIT("kshprshub");

namespace {

constexpr uint32_t kStatusStartFailed = KDH1_STC_NOTFOUND;
// Result of an action whose items are missing (the page says so).
constexpr int kRefused = 1;

// The value of the query item `name` (ignoring case; the last one counts),
// or null. An empty value counts as none.
const char* itemValue(WSQL_HttpServer* http, const char* name) {
    const char* found = nullptr;
    WSQL_QueryItem* items = http->getQueryItems();
    for (int i = 0; i < http->getNumQueryItems(); ++i)
        if (WSQL_CaseCompare(items[i].name, name) == 0 && items[i].value[0] != '\0') found = items[i].value;
    return found;
}

int failed(WSQL_HttpServer* http, int code) {
    http->returnError(kStatusStartFailed, "Unable to start request.", code);
    return kRefused;
}

// One row of the hub store's audit trail for a change of the hub list,
// made once the file has changed (the file is not in the store: the row
// cannot share its transaction). A failure is traced, the change stands.
void auditHubChange(WSQL_HttpServer* http, WSQL_Hub* hub, const char* what, const char* change) {
    char path[1024];
    if (hub == nullptr || !hub->copyServerPath(path, sizeof path)) return;
    // The client's address without its port ("IP:port", "[IPv6]:port").
    char client[64];
    const char* from = http->getRequestClient();
    std::snprintf(client, sizeof client, "%s", from != nullptr ? from + (from[0] == '[' ? 1 : 0) : "");
    char* cut = client[0] != '\0' && from[0] == '[' ? std::strchr(client, ']') : std::strchr(client, ':');
    if (cut != nullptr && (from[0] == '[' || std::strchr(cut + 1, ':') == nullptr)) *cut = '\0';
    SQL1_AuditNote note{http->authenticatedUser(), client, hub->getLMSName(), what, change};
    if (SQL1_AuditRecord(path, &note, 1) != SQL1_OK)
        RAS1_Printf(RAS1_THIS, __LINE__, "audit row of %s not written: %s", what, SQL1_LastError());
}

}  // namespace

WSQL_Hub* WSQL_ResolveHubAlias(const char* alias, WSQL_Hub* defaultHub) {
    (void)defaultHub;
    return alias ? searchHubList(alias) : nullptr;
}

int WSQL_AddHub(WSQL_HttpServer* http, WSQL_Hub* hub) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    const char* lms = itemValue(http, "lmsname");
    const char* service = itemValue(http, "servicename");
    const char* alias = itemValue(http, "aliasname");
    const char* port = itemValue(http, "portno");
    int rc = kRefused;
    if (lms == nullptr || service == nullptr || alias == nullptr) {
        rc = failed(http, kRefused);
    } else {
        int st = WSQL_Add_New_Hub(lms, service, alias, port);
        if (ras & RAS1_STATE) RAS1_Printf(RAS1_THIS, __LINE__, "Add hub %s %s %s status %d", lms, service, alias, st);
        // A hub that could not be added is reported, not answered with the
        // page of a success.
        if (st == 0) {
            char change[1024];
            std::snprintf(change, sizeof change, "addhub lmsname=%s servicename=%s aliasname=%s portno=%s", lms,
                          service, alias, port != nullptr ? port : "");
            auditHubChange(http, hub, "addhub", change);
        }
        rc = st == 0 ? WSQL_FileServer::serveFile(http, hub) : failed(http, st);
    }
    return flow.rc(rc);
}

int WSQL_DeleteHub(WSQL_HttpServer* http, WSQL_Hub* hub) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    const char* list = nullptr;
    WSQL_QueryItem* items = http->getQueryItems();
    for (int i = 0; i < http->getNumQueryItems(); ++i) {
        int position = 0;
        if (strcmp(items[i].name, "DelHubList") == 0 && sscanf(items[i].value, "#%d", &position) == 1)
            list = items[i].value;
    }
    int rc = kRefused;
    if (list == nullptr) {
        rc = failed(http, kRefused);
    } else {
        int st = WSQL_Remove_Hubs(list);
        if (ras & RAS1_STATE) RAS1_Printf(RAS1_THIS, __LINE__, "Remove hubs %s status %d", list, st);
        if (st == 0) {
            char change[1024];
            std::snprintf(change, sizeof change, "delhub DelHubList=%s", list);
            auditHubChange(http, hub, "delhub", change);
        }
        rc = st == 0 ? WSQL_FileServer::serveFile(http, hub) : failed(http, st);
    }
    return flow.rc(rc);
}
