// kshdhtpsvc: the hubs' HTTP services and the request callback (see
// http/hub_services.h).
#include "server/hub_services.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/bss1.h"
#include "base/bss1text.h"
#include "core/anchor.h"
#include "http/kdh_server.h"
#include "http/file_server.h"
#include "hub/hub.h"
#include "linked_list.h"
#include "request/pipeline.h"
#include "metrics/mtr1.h"
#include "server/metrics_page.h"
#include "server/audit_service.h"
#include "hub/hub_list.h"
#include "recovery/pfm1.h"
#include "sql_client/sql1.h"
#include "trace/ras1.h"
#include "result_codes.h"

RAS1_UNIT("kshdhtpsvc");

namespace {

int quickRequest(const KDH1_request_struct* request);

constexpr const char* kDefaultServiceId = "lms";
constexpr const char* kDefaultTitle = "Ondex Velstra Monitoring Web Services";

// Guards gHubList's publication, the hubs' server handles and the stopping
// flag, so that a stop and a starting service thread (or a hub being added)
// cannot miss each other. Lock order: this lock, then gHubList's own lock.
BSS1_Mutex gServiceLock;
bool gStopping GUARDED_BY(gServiceLock) = false;

// The HTTP layer hands a request whose path names no service to the service
// created first. That must be the local hub's ("soap"), so its thread is
// started first and the others only once it has created its service (or
// failed to). Start-up then waits until every other hub has done the same,
// so that the gateway is ready when the host says it listens: a request for
// a hub whose service does not exist yet would reach the local hub. Each wait
// is bounded: a stuck thread delays the start only.
constexpr int kServiceWaitMillis = 5000;
struct ServiceStart {
    BSS1_Mutex mu;
    BSS1_Condition cond;
    std::vector<WSQL_Hub*> awaited GUARDED_BY(mu);  // hubs whose service is not created yet
    std::vector<WSQL_Hub*> gaveUp GUARDED_BY(mu);   // hubs whose thread will not listen
};
ServiceStart gServiceStart;
void serviceCreated(WSQL_Hub* hub, bool created = true) {
    ServiceStart& f = gServiceStart;
    BSS1_MutexLock held(&f.mu);
    if (!created) f.gaveUp.push_back(hub);
    auto it = std::find(f.awaited.begin(), f.awaited.end(), hub);
    if (it == f.awaited.end()) return;
    f.awaited.erase(it);
    f.cond.SignalAll();
}

void hubThreadBody(void* hub) { (void)WSQL_KDH_StartServer(static_cast<WSQL_Hub*>(hub)); }

// Marks `hub`'s thread as one that will not (or no longer) listen.
void serviceEnded(WSQL_Hub* hub) {
    ServiceStart& f = gServiceStart;
    BSS1_MutexLock held(&f.mu);
    f.gaveUp.push_back(hub);
}

// Starts the service thread of `hub`.
int startHubThread(WSQL_Hub* hub) REQUIRES(gServiceLock) {
    {
        ServiceStart& f = gServiceStart;
        BSS1_MutexLock held(&f.mu);
        std::erase(f.gaveUp, hub);
    }
    BSS1_Thread* thread = nullptr;
    size_t stack = gAnchor != nullptr ? gAnchor->threadStackSize : 0;
    int rc = BSS1_CreateThread(&thread, stack, hubThreadBody, hub);
    if (rc != 0) {
        RAS1_Printf(RAS1_THIS, __LINE__, "Error: can't start new hub thread; rc(%d)", rc);
        return rc;
    }
    hub->setThreadID(thread);
    return WSQL_OK;
}

// Starts the threads of `hubs` and waits until each has created its service
// (the threads do not need the service lock to create them).
void startAndAwait(const std::vector<WSQL_Hub*>& hubs) REQUIRES(gServiceLock) EXCLUDES(gServiceStart.mu) {
    ServiceStart& f = gServiceStart;
    BSS1_MutexLock held(&f.mu);
    f.awaited.clear();
    held.Unlock();
    for (WSQL_Hub* hub : hubs) {
        held.Lock();
        f.awaited.push_back(hub);
        held.Unlock();
        if (startHubThread(hub) != WSQL_OK) serviceCreated(hub, false);
    }
    held.Lock();
    long long deadline = BSS1_MonotonicMillis() + kServiceWaitMillis;
    while (!f.awaited.empty() && f.cond.WaitUntil(&f.mu, deadline)) {
    }
    for (WSQL_Hub* hub : f.awaited)
        RAS1_Printf(RAS1_THIS, __LINE__, "Hub %s has not created its service yet", hub->getAliasName());
    f.awaited.clear();
}

bool listeningOrGone(WSQL_Hub* hub) EXCLUDES(gServiceLock, gServiceStart.mu) {
    {
        ServiceStart& f = gServiceStart;
        BSS1_MutexLock held(&f.mu);
        if (std::find(f.gaveUp.begin(), f.gaveUp.end(), hub) != f.gaveUp.end()) return true;
    }
    BSS1_MutexLock held(&gServiceLock);
    KDH1_service_info info{};
    KDH1_server_t server = hub->getKDHServer();
    return gStopping || (server != 0 && KDH1_QueryService(server, &info) == KDH1_STC_OK && info.listening);
}

// Waits (boundedly, as above) until the service of each of `hubs` listens
// or its thread has given up. The HTTP layer routes only to listening
// services: before that, a request for the hub would reach the local one.
void awaitListening(const std::vector<WSQL_Hub*>& hubs) EXCLUDES(gServiceLock, gServiceStart.mu) {
    long long deadline = BSS1_MonotonicMillis() + kServiceWaitMillis;
    for (WSQL_Hub* hub : hubs) {
        while (!listeningOrGone(hub) && BSS1_MonotonicMillis() < deadline) BSS1_Sleep(1);
    }
}

// Records the new service in the hub unless the gateway is stopping: then
// the service is deleted at once and the thread does not listen.
bool registerService(WSQL_Hub* hub, KDH1_server_t server) EXCLUDES(gServiceLock) {
    BSS1_MutexLock held(&gServiceLock);
    if (gStopping) return false;
    hub->setKDHServer(server);
    return true;
}

// The service thread's work between creating and deleting its service.
int serveHub(WSQL_Hub* hub) {
    int ras = RAS1_Sync(RAS1_THIS);
    KDH1_server_t server = 0;
    int rc = static_cast<int>(KDH1_New(&server, hub->getServiceName(), default_service, hub, 0, 0));
    if (rc == WSQL_OK) (void)KDH1_SetQuick(server, quickRequest);
    serviceCreated(hub, rc == WSQL_OK);
    if (rc != WSQL_OK) {
        RAS1_Printf(RAS1_THIS, __LINE__, "Unable to create the service %s for hub %s, status %x", hub->getServiceName(),
                    hub->getAliasName(), static_cast<unsigned>(rc));
        return rc;
    }
    char point[WSQL_SERVICE_POINT_SIZE];
    WSQL_ServicePointName(hub->getNodeID(), point);
    (void)KDH1_PublishService(server, 0, 0, WSQL_ServiceTitle(), 0, point, 0);
    if (!registerService(hub, server)) {
        (void)KDH1_Delete(server);
        return WSQL_OK;
    }
    if (ras & RAS1_DETAIL) RAS1_Printf(RAS1_THIS, __LINE__, "Listening for requests for %s", hub->getAliasName());
    uint32_t status = KDH1_Listen(server, 0);
    // A service whose listener never started is this thread's to delete:
    // nothing else ends it when the gateway ends without a stop.
    if (status != KDH1_STC_OK) (void)KDH1_Delete(server);
    return static_cast<int>(status);
}

// ---- routing

bool isPost(const char* method, const char*, const char*) { return std::strcmp(method, "POST") == 0; }
// Exactly these six lower-case letters: "Action=..." is a file request.
bool isAction(const char*, const char* query, const char*) { return std::strncmp(query, "action", 6) == 0; }
// /metrics, /livez, /readyz: ahead of the file server, which would look for
// files of those names.
bool isOperations(const char* method, const char*, const char* path) {
    return (std::strcmp(method, "GET") == 0 || std::strcmp(method, "HEAD") == 0) && WSQL_IsOperationsPath(path);
}
bool isAudit(const char* method, const char*, const char* path) {
    return std::strcmp(method, "GET") == 0 && WSQL_IsAuditPath(path);
}
bool always(const char*, const char*, const char*) { return true; }

int serveFile(WSQL_HttpServer* server, WSQL_Hub* hub) { return WSQL_FileServer::serveFile(server, hub); }

// Whether a SOAP body asks for CT_SQL alone: every "CT_" in it, in any case
// (method names are matched so), begins the name CT_SQL. Such a request
// waits for nothing but the hub's store; the other methods may post to
// other servers (this one among them), send mail or run programs.
bool sqlOnly(std::string_view body) {
    auto nameChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'; };
    auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    bool seen = false;
    for (size_t u = body.find('_'); u != std::string_view::npos; u = body.find('_', u + 1)) {
        if (u < 2 || lower(body[u - 2]) != 'c' || lower(body[u - 1]) != 't') continue;
        if (body.size() - u < 4 || !BSS1_StartsWithNoCase(body.substr(u + 1), "sql") ||
            (body.size() - u > 4 && nameChar(body[u + 4])))
            return false;
        seen = true;
    }
    return seen;
}

// Whether the body's one sql element (any prefix, any case) holds a select,
// in a CDATA section or not, that locks no rows. A read never waits for a
// writer in the store; a change may wait for the store's write lock, or for
// rows another transaction holds, as long as the statement time limit.
bool readsOnly(std::string_view body) {
    std::string_view statement;
    for (size_t at = body.find('<'); at != std::string_view::npos; at = body.find('<', at + 1)) {
        std::string_view tag = body.substr(at + 1);
        size_t colon = tag.find_first_of(":>/ ");
        if (colon != std::string_view::npos && tag[colon] == ':') tag.remove_prefix(colon + 1);
        if (!BSS1_StartsWithNoCase(tag, "sql>")) continue;
        if (!statement.empty()) return false;  // more than one: left to the method
        statement = tag.substr(4);
    }
    statement = BSS1_Trim(statement);
    if (BSS1_StartsWithNoCase(statement, "<![CDATA[")) statement = BSS1_Trim(statement.substr(9));
    if (!BSS1_StartsWithNoCase(statement, "select") || statement.size() < 7 ||
        !std::isspace(static_cast<unsigned char>(statement[6])))
        return false;
    // SELECT ... FOR UPDATE / FOR SHARE (and their KEY forms) lock rows.
    for (size_t f = statement.find_first_of("fF"); f != std::string_view::npos && f + 4 < statement.size();
         f = statement.find_first_of("fF", f + 1)) {
        if (!BSS1_StartsWithNoCase(statement.substr(f), "for") ||
            !std::isspace(static_cast<unsigned char>(statement[f + 3])))
            continue;
        std::string_view next = BSS1_Trim(statement.substr(f + 3));
        for (std::string_view lock : {"update", "share", "no", "key"})
            if (BSS1_StartsWithNoCase(next, lock)) return false;
    }
    return true;
}

// Whether the hub's store is read in this process's own files. A store
// over the network (PostgreSQL) makes every statement wait for its server,
// a wait that would hold the network thread's other connections: its
// requests go to the workers, who wait for it many at once.
bool storeInProcess(const KDH1_request_struct* request) {
    auto* hub = static_cast<WSQL_Hub*>(request->userData);
    char path[512];
    return hub != nullptr && hub->copyServerPath(path, sizeof path) && SQL1_ServerInProcess(path);
}

// Requests answered on the network thread. The file server only opens a
// local file and hands it to the HTTP layer (or answers a short page):
// always quick. A CT_SQL select on a store in this process's files is as a
// rule short (a read, rows written from memory), but it may take long or
// answer much: it runs here once the same request has proved short, else
// on a worker (KDH1_QUICK_IF_SHORT). Selects on a store over the network,
// changes, which may wait for the store's locks, the operations pages, the
// audit trail and the other SOAP and URL requests wait for the store, a
// log-on or other servers: never on the network thread.
int quickRequest(const KDH1_request_struct* request) {
    const char* method = KDH1_GetHeader(request, KDH1_HDR_METHOD);
    const char* query = KDH1_GetHeader(request, KDH1_HDR_QUERYSTRING);
    const char* path = KDH1_GetHeader(request, KDH1_HDR_PATHINFO);
    method = method ? method : "";
    query = query ? query : "";
    if (isPost(method, query, path)) {
        const char* data = nullptr;
        size_t n = 0;
        if (KDH1_PeekEntity(request->handle, &data, &n) != KDH1_STC_OK || data == nullptr) return 0;
        std::string_view body(data, n);
        return sqlOnly(body) && readsOnly(body) && storeInProcess(request) ? KDH1_QUICK_IF_SHORT : 0;
    }
    return !isAction(method, query, path) && !isOperations(method, query, path) && !isAudit(method, query, path) ? 1 : 0;
}

struct Route {
    bool (*matches)(const char* method, const char* query, const char* path);
    int (*handler)(WSQL_HttpServer* server, WSQL_Hub* hub);
    const char* name;
    MTR1_kind kind;  // what the request counts as in /metrics
};
// Searched in order; the last entry takes every request.
constexpr Route kRoutes[] = {
    {isPost, WSQL_ParsePostRequest, "SOAP", MTR1_KIND_SOAP},
    {isAction, WSQL_ParseRequest, "URL", MTR1_KIND_ACTION},
    {isOperations, WSQL_ServeOperations, "operations", MTR1_KIND_OPERATIONS},
    {isAudit, WSQL_ServeAudit, "audit", MTR1_KIND_OPERATIONS},
    {always, serveFile, "file", MTR1_KIND_FILE},
};

// How a routed request ended: its fault, else the class of its HTTP status.
MTR1_outcome outcomeOf(const WSQL_KDHServer& server) {
    if (server.isRequestErrorSet()) return server.isClientFault() ? MTR1_CLIENT_FAULT : MTR1_SERVER_FAULT;
    int status = server.getAnsweredStatus();
    return status >= 500 ? MTR1_SERVER_FAULT : status >= 400 ? MTR1_CLIENT_FAULT : MTR1_SUCCESS;
}

long long nowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Counted without a lock (metrics/mtr1.h): in flight while the handler runs
// (also when it throws), then kind, outcome and duration.
int runRoute(const Route& r, WSQL_KDHServer* server, WSQL_Hub* hub) {
    MTR1_Held inFlight(MTR1_IN_FLIGHT);
    long long start = nowMicros();
    int rc = r.handler(server, hub);
    MTR1_Request(r.kind, outcomeOf(*server), static_cast<uint64_t>(nowMicros() - start));
    server->noteForLog(hub->getLMSName(), WSQL_RequestKindName(r.kind));
    return rc;
}

int routeRequest(KDH1_request_struct* request, WSQL_Hub* hub, const char** pathInfo) {
    WSQL_KDHServer server(request);
    *pathInfo = server.getPathInfo();
    const char* method = server.getRequestMethod();
    const char* query = server.getQueryString();
    for (const Route& r : kRoutes) {
        if (!r.matches(method, query, *pathInfo)) continue;
        int ras = RAS1_Sync(RAS1_THIS);
        if (ras & RAS1_DETAIL) RAS1_Printf(RAS1_THIS, __LINE__, "%s %s goes to the %s handler", method, *pathInfo, r.name);
        return runRoute(r, &server, hub);
    }
    return WSQL_OK;
}

}  // namespace

void WSQL_ServicePointName(const char* nodeId, char* out) {
    const char* id = BSS1_GetEnv("KSH_SERVICEID", kDefaultServiceId);
    size_t idLen = std::strlen(id);
    // Room for the node part: 253 less the identifier (an underscore, the
    // identifier and the terminator must still fit the 256 bytes).
    size_t room = idLen < 253 ? 253 - idLen : 0;
    char node[WSQL_SERVICE_POINT_SIZE] = "";
    const char* wanted = BSS1_GetEnv("KSH_SERVICEPOINT", nodeId != nullptr && *nodeId != '\0' ? nodeId : nullptr);
    if (wanted != nullptr && std::strlen(wanted) < room) {
        std::snprintf(node, sizeof node, "%s", wanted);
    } else {
        BSS1_HostInfo info;
        if (room > 0 && BSS1_Info(&info) == 0) std::snprintf(node, sizeof node, "%.*s", static_cast<int>(room), info.hostName);
    }
    char* underscore = std::strrchr(node, '_');
    if (underscore != nullptr && std::strcmp(underscore, "_ms") == 0) *underscore = '\0';
    if (node[0] != '\0') {
        int n = std::snprintf(out, WSQL_SERVICE_POINT_SIZE, "%s_%.*s", node,
                              static_cast<int>(WSQL_SERVICE_POINT_SIZE - 2 - std::strlen(node)), id);
        if (n < 0 || static_cast<size_t>(n) >= WSQL_SERVICE_POINT_SIZE)
            RAS1_Printf(RAS1_THIS, __LINE__, "service point name of %s cut to %s", node, out);
    } else {
        std::snprintf(out, WSQL_SERVICE_POINT_SIZE, "%s", id);
    }
}

const char* WSQL_ServiceTitle() {
    const char* title = BSS1_GetEnv("KSH_SERVICETITLE", kDefaultTitle);
    return std::strcmp(title, "*") == 0 ? nullptr : title;
}

int WSQL_KDH_StartServers() {
    RAS1_FLOW(flow);
    std::vector<WSQL_Hub*> started;
    BSS1_MutexLock held(&gServiceLock);
    if (gHubList != nullptr) {
        WSQL_Hub* local = nullptr;
        {
            LinkedListIter it(gHubList);
            for (void* v = it.Next(); v != nullptr && local == nullptr; v = it.Next())
                if (std::strcmp(static_cast<WSQL_Hub*>(v)->getServiceName(), "soap") == 0) local = static_cast<WSQL_Hub*>(v);
        }
        if (local != nullptr) startAndAwait({local});
        std::vector<WSQL_Hub*> others;
        LinkedListIter it(gHubList);
        for (void* v = it.Next(); v != nullptr; v = it.Next())
            if (v != local) others.push_back(static_cast<WSQL_Hub*>(v));
        startAndAwait(others);
        started = std::move(others);
        if (local != nullptr) started.push_back(local);
    }
    held.Unlock();
    awaitListening(started);
    return flow.rc(WSQL_OK);
}

int WSQL_KDH_StartServer(WSQL_Hub* hub) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    // A fault while serving ends this hub's thread with 8; the clean-up runs
    // on every way out. (The platform keeps no per-thread error context
    // beyond this recovery frame.)
    int rc = PFM1_Guard("WSQL_KDH_StartServer", [hub] { return serveHub(hub); });
    serviceEnded(hub);  // whoever waits for it to listen stops waiting (its listener may have failed)
    if (gAnchor != nullptr && (ras & RAS1_DETAIL))
        RAS1_Printf(RAS1_THIS, __LINE__, "anchor = %p anchor->parm[0] = %s", static_cast<void*>(gAnchor),
                    gAnchor->startParm != nullptr ? gAnchor->startParm : "");
    RAS1_Printf(RAS1_THIS, __LINE__, "Thread for hub %s is exiting with status %x", hub->getAliasName(),
                static_cast<unsigned>(rc));
    cleanupServer(hub);
    return flow.rc(rc);
}

void cleanupServer(WSQL_Hub* hub) {
    BSS1_MutexLock held(&gServiceLock);
    hub->setKDHServer(0);
}

int WSQL_KDH_StopServer() {
    RAS1_FLOW(flow);
    int rc = WSQL_NOTHING;
    BSS1_MutexLock held(&gServiceLock);
    gStopping = true;
    LinkedList* list = gHubList;
    WSQL_Hub* hub = nullptr;
    rc = PFM1_Guard("WSQL_KDH_StopServer", [&] {
        int last = WSQL_NOTHING;
        if (list == nullptr) return last;
        LinkedListIter it(list);
        for (void* v = it.Next(); v != nullptr; v = it.Next()) {
            hub = static_cast<WSQL_Hub*>(v);
            KDH1_server_t server = hub->getKDHServer();
            last = server != 0 ? static_cast<int>(KDH1_Delete(server)) : WSQL_OK;
        }
        return last;
    });
    if (rc == PFM1_ABEND)
        RAS1_Printf(RAS1_THIS, __LINE__, "Stop Server fault. list = %p hub = %p", static_cast<void*>(list),
                    static_cast<void*>(hub));
    return flow.rc(rc);
}

int WSQL_KDH_AddHub(WSQL_Hub* hub) {
    BSS1_MutexLock held(&gServiceLock);
    if (gStopping || gHubList == nullptr) {
        RAS1_Printf(RAS1_THIS, __LINE__, "Hub %s not started: the gateway is not running", hub->getAliasName());
        delete hub;
        return WSQL_NOTHING;
    }
    if (gHubList->AppendEntry(hub) != WSQL_OK) {
        RAS1_Printf(RAS1_THIS, __LINE__, "Hub %s cannot be listed", hub->getAliasName());
        delete hub;
        return WSQL_NOMEM;
    }
    int rc = startHubThread(hub);
    if (rc != WSQL_OK) {
        (void)gHubList->RemoveEntry(hub);  // the list's destructor deletes it
        return rc;
    }
    // Answered once the new hub's service takes requests. (The hub stays
    // listed, and owned by the list, while this thread waits unlocked.)
    held.Unlock();
    awaitListening({hub});
    return rc;
}

void WSQL_KDH_PublishHubList(LinkedList* list) {
    BSS1_MutexLock held(&gServiceLock);
    gHubList = list;
}

LinkedList* WSQL_KDH_JoinServers(int* joined) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    *joined = 0;
    for (;;) {
        WSQL_Hub* hub = nullptr;
        BSS1_Thread* thread = nullptr;
        {
            BSS1_MutexLock held(&gServiceLock);
            if (gHubList == nullptr) break;
            LinkedListIter it(gHubList);
            for (void* v = it.Next(); v != nullptr && hub == nullptr; v = it.Next()) {
                auto* h = static_cast<WSQL_Hub*>(v);
                if (h->getThreadID() != nullptr) hub = h;
            }
            if (hub == nullptr) {
                // No thread left, and none can be added any more.
                LinkedList* list = gHubList;
                gHubList = nullptr;
                return list;
            }
            thread = static_cast<BSS1_Thread*>(hub->getThreadID());
            hub->setThreadID(nullptr);
        }
        if (ras & RAS1_STATE)
            RAS1_Printf(RAS1_THIS, __LINE__, "Waiting for hub %.255s %.255s termination.", hub->getAliasName(),
                        hub->getLMSName());
        (void)BSS1_JoinThread(thread);
        if (ras & RAS1_STATE)
            RAS1_Printf(RAS1_THIS, __LINE__, "Hub %.255s %.255s terminated.", hub->getAliasName(), hub->getLMSName());
        ++*joined;
    }
    return nullptr;
}

void WSQL_KDH_ResetStop() {
    BSS1_MutexLock held(&gServiceLock);
    gStopping = false;
}

int WSQL_KDH_HubCount() {
    BSS1_MutexLock held(&gServiceLock);
    return gHubList != nullptr ? gHubList->NumEntries() : 0;
}

bool WSQL_KDH_AllListening(char* why, size_t size) {
    BSS1_MutexLock held(&gServiceLock);
    if (gStopping || gHubList == nullptr || gHubList->NumEntries() == 0) {
        std::snprintf(why, size, "the gateway serves no hub");
        return false;
    }
    LinkedListIter it(gHubList);
    for (void* v = it.Next(); v != nullptr; v = it.Next()) {
        auto* hub = static_cast<WSQL_Hub*>(v);
        KDH1_service_info info{};
        KDH1_server_t server = hub->getKDHServer();
        if (server == 0 || KDH1_QueryService(server, &info) != KDH1_STC_OK || !info.listening) {
            std::snprintf(why, size, "the service of hub %.64s does not listen", hub->getAliasName());
            return false;
        }
    }
    return true;
}

bool WSQL_KDH_Stopping() {
    BSS1_MutexLock held(&gServiceLock);
    return gStopping;
}

int default_service(KDH1_request_struct* request) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    auto* hub = static_cast<WSQL_Hub*>(request->userData);
    const char* pathInfo = nullptr;
    bool finished = false;
    int rc = PFM1_Guard("default_service", [&] {
        if (ras & RAS1_DETAIL) RAS1_Printf(RAS1_THIS, __LINE__, "Processing request for %s", hub ? hub->getAliasName() : "");
        int status = routeRequest(request, hub, &pathInfo);
        finished = true;
        return status;
    });
    if (!finished && pathInfo != nullptr && hub != nullptr)
        RAS1_Printf(RAS1_THIS, __LINE__, "System Error Request %s for %s", pathInfo, hub->getAliasName());
    return flow.rc(rc);
}

namespace {
// The hub list (a layer below) starts the service of an added hub through this.
[[maybe_unused]] const bool kHubStarterSet = (WSQL_SetHubStarter(WSQL_KDH_AddHub), true);
}  // namespace
