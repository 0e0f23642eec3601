// kshaudsvc: GET /audit (see audit_service.h).
#include "server/audit_service.h"

#include <cstring>
#include <string>

#include "http/http_request.h"
#include "http_server/kdh1.h"
#include "hub/hub.h"
#include "request/auth.h"
#include "request/identity.h"
#include "result_codes.h"
#include "sql_client/sql1.h"
#include "trace/ras1.h"

RAS1_UNIT("kshaudsvc");

namespace {

constexpr long kMaxRows = 10000;

// This is the row callback of SQL1_ReadAudit. The context is the body string passed as its last
// argument, and each row is appended as one JSON line.
void appendRow(void* context, const SQL1_AuditRow* row) {
    auto* body = static_cast<std::string*>(context);
    *body += SQL1_AuditJson(*row);
    *body += '\n';
}

}  // namespace

bool WSQL_IsAuditPath(const char* path) { return path != nullptr && std::strcmp(path, "/audit") == 0; }

int WSQL_ServeAudit(WSQL_HttpServer* http, WSQL_Hub* hub) {
    RAS1_FLOW(flow);
    http->parseQueryString();
    WSQL_Identity who;
    std::memset(&who, 0, sizeof who);
    (void)WSQL_Identify(http, hub, WSQL_ASK_ACTION, nullptr, false, &who);
    int rc = WSQL_Authorize(http, hub, WSQL_NEEDS_ADMIN, &who);
    WSQL_Forget(&who);
    if (rc != WSQL_OK) return flow.rc(WSQL_OK);  // the refusal is written
    char path[1024];
    std::string body;
    // A hub with no server path is reported as SQL1_ST_CONNLOST, so it takes the same logged 500
    // answer as a failed read.
    int st = hub->copyServerPath(path, sizeof path) ? SQL1_OK : SQL1_ST_CONNLOST;
    if (st == SQL1_OK)
        st =
            SQL1_ReadAudit(path, http->getQueryValue("since"), http->getQueryValue("user"), kMaxRows, appendRow, &body);
    if (st != SQL1_OK) {
        RAS1_Printf(RAS1_THIS, __LINE__, "audit trail of %s not read, status %d: %s", hub->getLMSName(), st,
                    SQL1_LastError());
        http->writeHeaders(KDH1_STC_SERVERERROR, KDH1_MEDIA_TEXT, 0, 0, nullptr);
        // Subtracting one keeps the array's terminating null out of the written length.
        const char kFailed[] = "The audit trail cannot be read.\n";
        http->writeClient(kFailed, sizeof kFailed - 1);
        return flow.rc(WSQL_OK);
    }
    // The whole body is gathered before the headers so that its length is known. An empty trail is
    // still a 200 with length 0.
    http->writeHeaders(KDH1_STC_OK, KDH1_MEDIA_TEXT, body.size(), 0, nullptr);
    if (!body.empty()) http->writeClient(body.data(), body.size());
    return flow.rc(WSQL_OK);
}
