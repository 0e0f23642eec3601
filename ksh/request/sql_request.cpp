// kshreq: request life cycle, the request list and its expiry thread (see
// request/sql_request.h). SQL construction is in request/sql_build.cpp, result writing in
// request/row_writer.cpp and request/row_fetch.cpp.
#include "request/sql_request.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "handles/anc1.h"
#include "base/bss1.h"
#include "modules/cnt1.h"
#include "catalog/catalog.h"
#include "catalog/column.h"
#include "http/http_request.h"
#include "core/anchor.h"
#include "hub/hub.h"
#include "catalog/table.h"
#include "core/text_util.h"
#include "recovery/pfm1.h"
#include "request/audit_name.h"
#include "request/auth.h"
#include "request/sql_build.h"
#include "trace/ras1.h"
#include "result_codes.h"

RAS1_UNIT("kshreq");

namespace {

// Codes carried by the request list timer.
enum : int {
    kTimerNone = 0,      // a timed-out wait: time for a pass
    kTimerExit = 1,      // terminate: the expiry thread ends
    kTimerScanNow = 2,   // test hook: one pass now
    kTimerCancelled = 4, // a request cancelled by terminate is gone
};

// The expiry thread waits this long between passes.
constexpr long long kPassMillis = 60 * 1000;

// Class-wide state. The recursive list mutex may be taken again by a
// request's destructor while a scan that deletes it holds it.
BSS1_Mutex gListMutex(BSS1_MUTEX_RECURSIVE);        // requestListMutex
LinkedList* gRequestList GUARDED_BY(gListMutex) = nullptr;  // for scans and its life
WSQL_SignalEvent gTimer;                   // requestListTimer
BSS1_Thread* gExpiryThread = nullptr;      // requestListThreadID
std::atomic<int> gExpiry{WSQL_DEFAULT_EXPIRY};
std::atomic<KFA_ResolveThruNode_t> gResolver{nullptr};
std::atomic<bool> gRunning{false};

// Pass accounting for expiryPassNow.
BSS1_Mutex gPassMu;
BSS1_Condition gPassCv;
unsigned gPassesStarted GUARDED_BY(gPassMu) = 0;
unsigned gPassesCompleted GUARDED_BY(gPassMu) = 0;

// The statements of a request that lives within one HTTP request stop when
// its client goes away (a persisted request outlives its HTTP requests: its
// statements keep only their time limit).
bool httpClientGone(void* http) { return static_cast<WSQL_HttpServer*>(http)->clientGone(); }

void watchClientOf(DS_SQLRequest* stmt, WSQL_HttpServer* http, bool persisted) {
    if (stmt != nullptr && http != nullptr && !persisted) stmt->watchClient(httpClientGone, http);
}

// Credential field copy: at most 16 bytes, the rest zero.
void copyCredential(char* dst, const char* src) {
    size_t n = strnlen(src, WSQL_CREDENTIAL_SIZE);
    std::memset(dst, 0, WSQL_CREDENTIAL_SIZE);
    std::memcpy(dst, src, n);
}

bool isAction(const char* action, const char* name) { return action != nullptr && WSQL_CaseCompare(action, name) == 0; }

}  // namespace

// ---------------------------------------------------------------------------
// Signal event
// ---------------------------------------------------------------------------

void WSQL_SignalEvent::clear() {
    BSS1_MutexLock g(&mu);
    code_ = 0;
    signaled = 0;
}

void WSQL_SignalEvent::signalLocked(int code) {
    code_ = code;
    signaled = 1;
    cond.SignalAll();
}

void WSQL_SignalEvent::signal(int code) {
    BSS1_MutexLock g(&mu);
    signalLocked(code);
}

int WSQL_SignalEvent::wait(int* code) {
    BSS1_MutexLock l(&mu);
    while (signaled == 0) cond.Wait(&mu);
    if (code != nullptr) *code = code_;
    code_ = 0;
    signaled = 0;
    return WAIT_OK;
}

int WSQL_SignalEvent::waitMarked(int* code, std::atomic<uint32_t>& word, uint32_t bit) {
    BSS1_MutexLock l(&mu);
    word.fetch_or(bit);
    while (signaled == 0) cond.Wait(&mu);
    word.fetch_and(~bit);
    if (code != nullptr) *code = code_;
    code_ = 0;
    signaled = 0;
    return WAIT_OK;
}

int WSQL_SignalEvent::waitUntil(long long deadlineMillis, int* code) {
    BSS1_MutexLock l(&mu);
    int rc = WAIT_OK;
    while (signaled == 0) {
        long long left = deadlineMillis - BSS1_MonotonicMillis();
        if (left <= 0) {
            rc = WAIT_TIMEOUT;
            break;
        }
        (void)cond.WaitFor(&mu, left);
    }
    if (code != nullptr) *code = code_;
    code_ = 0;
    signaled = 0;
    return rc;
}

bool WSQL_SignalEvent::posted() {
    BSS1_MutexLock g(&mu);
    return signaled != 0;
}

// ---------------------------------------------------------------------------
// Class start and stop
// ---------------------------------------------------------------------------

int WSQL_Request::initialize() {
    RAS1_FLOW(flow);
    int ras = flow.level();
    {
        BSS1_MutexLock g(&gListMutex);
        if (gRunning.load()) {
            return flow.rc(0);
        }
        if (gRequestList == nullptr) gRequestList = new LinkedList(nullptr);
        gTimer.clear();
        const char* env = BSS1_GetEnv("KSH_REQUEST_EXPIRY", nullptr);
        int expiry = WSQL_DEFAULT_EXPIRY;
        if (env != nullptr) {
            char* end = nullptr;
            long v = std::strtol(env, &end, 10);
            if (end != env && v > 0 && v <= 0x7FFFFFFF) expiry = static_cast<int>(v);
            RAS1_TRACE_IF(ras, RAS1_STATE, "Request expiry interval set to %d seconds", expiry);
        }
        gExpiry.store(expiry);
        // Sized like every thread of the gateway: the anchor's stack size.
        size_t stack = gAnchor != nullptr ? gAnchor->threadStackSize : 0;
        int st = BSS1_CreateThread(&gExpiryThread, stack,
                                   [](void* list) { deleteExpiredRequests(static_cast<LinkedList*>(list)); },
                                   gRequestList);
        if (st != 0) {
            RAS1_Printf(RAS1_THIS, __LINE__, "Unable to start the request expiry thread st=%d", st);
            gExpiryThread = nullptr;
        }
        gRunning.store(true);
    }
    // The thru-node resolver: a module of that name when one is installed,
    // otherwise the one the platform library carries.
    void* sym = nullptr;
    int rc = CNT1_Load("KFAPRB", "KFARSVTN", &sym);
    if (rc != CNT1_OK) rc = CNT1_Load("platform", "KFARSVTN", &sym);
    if (rc != CNT1_OK) {
        RAS1_Printf(RAS1_THIS, __LINE__, "KFA_ResolveThruNode not initialized - CNT1 load error - %s", CNT1_LastError());
        sym = nullptr;
    }
    gResolver.store(reinterpret_cast<KFA_ResolveThruNode_t>(sym));
    return flow.rc(0);
}

void WSQL_Request::deleteExpiredRequests(LinkedList* list) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    for (;;) {
        int code = 0;
        int rc = gTimer.waitUntil(BSS1_MonotonicMillis() + kPassMillis, &code);
        bool pass = (rc == WSQL_SignalEvent::WAIT_TIMEOUT && code == kTimerNone) ||
                    (rc == WSQL_SignalEvent::WAIT_OK && code == kTimerScanNow);
        if (!pass) {
            RAS1_TRACE_IF(ras, RAS1_STATE, "Signal received: exiting rc=%d code=%d", rc, code);
            break;
        }
        {
            BSS1_MutexLock g(&gPassMu);
            gPassesStarted++;
        }
        time_t now = BSS1_Time();
        RAS1_TRACE_IF(ras, RAS1_STATE, "Scouting for expired requests - Wakeup at %d/%d rc=%d code=%d",
                      static_cast<int>(now), static_cast<int>(now % 60), rc, code);
        {
            BSS1_MutexLock g(&gListMutex);
            now = BSS1_Time();
            LinkedListIter it(list);
            for (void* v = it.Next(); v != nullptr; v = it.Next()) {
                auto* r = static_cast<WSQL_Request*>(v);
                char d[160];
                r->describe(d, sizeof d);
                if (!r->isPersisted()) {
                    RAS1_TRACE_IF(ras, RAS1_DETAIL, "Skipping Non-Persisted Request %s", d);
                } else if (!r->hasExpired(now)) {
                    RAS1_TRACE_IF(ras, RAS1_DETAIL, "Skipping Non-Expired Persist Request %s", d);
                } else if (!r->isActive()) {
                    RAS1_TRACE_IF(ras, RAS1_STATE, "Deleting Expired Persist Request %s", d);
                    (void)r->Done(0);
                    delete r;
                } else if ((r->getType() & WSQL_TYPE_ASYNC) == 0) {
                    RAS1_TRACE_IF(ras, RAS1_DETAIL, "Skipping Active Expired Persist Request %s", d);
                } else {
                    BSS1_MutexLock cg(r->completion.mutex());
                    if (r->state.load() & STATE_WAITING) {
                        r->state.fetch_and(~STATE_PERSISTED);
                        r->completion.signalLocked(WSQL_CANCELLED);
                        RAS1_TRACE_IF(ras, RAS1_STATE, "Signal Cancel Persist Request status=>%d %s", WSQL_CANCELLED, d);
                    } else {
                        RAS1_TRACE_IF(ras, RAS1_DETAIL, "Skipping Active Expired Persist Asynch Request %s", d);
                    }
                }
            }
        }
        {
            BSS1_MutexLock g(&gPassMu);
            gPassesCompleted++;
        }
        gPassCv.SignalAll();
    }
}

// Cancels the request's wait for its asynchronous open at a stop; true when
// it was waiting.
bool WSQL_Request::cancelForStop() {
    if ((getType() & WSQL_TYPE_ASYNC) == 0) return false;
    BSS1_MutexLock cg(completion.mutex());
    if ((state.load() & STATE_WAITING) == 0) return false;
    state.fetch_and(~STATE_PERSISTED);
    state.fetch_or(STATE_SHUTDOWN_CANCEL);
    completion.signalLocked(WSQL_CANCELLED);
    return true;
}

// The stop's pass over the request list: waiting requests are cancelled,
// inactive persisted ones deleted. True when active requests are left.
bool WSQL_Request::settleRequestsAtStop() {
    int ras = RAS1_Sync(RAS1_THIS);
    bool activeLeft = false;
    BSS1_MutexLock l(&gListMutex);
    LinkedListIter it(gRequestList);
    for (void* v = it.Next(); v != nullptr; v = it.Next()) {
        auto* r = static_cast<WSQL_Request*>(v);
        char d[160];
        r->describe(d, sizeof d);
        if (r->cancelForStop()) {
            RAS1_TRACE_IF(ras, RAS1_STATE, "Wait on request cancel to Complete %s", d);
            // The list mutex is let go while waiting: the cancelled
            // request's own thread needs it to leave the list. The
            // registered iterator keeps the walk safe meanwhile.
            l.Unlock();
            int code = 0;
            int rc = gTimer.waitUntil(BSS1_MonotonicMillis() + 1000, &code);
            l.Lock();
            RAS1_TRACE_IF(ras, RAS1_STATE, "Request cancel wait Completed rc=%d code=%d. %s", rc, code, d);
        } else if (r->isPersisted() && !r->isActive()) {
            RAS1_TRACE_IF(ras, RAS1_STATE, "Deleting Inactive Persist Request %s", d);
            (void)r->Done(0);
            delete r;
        } else if (r->isPersisted()) {
            RAS1_TRACE_IF(ras, RAS1_STATE, "Skipping Active Persist Request %s", d);
            activeLeft = true;
        } else {
            RAS1_TRACE_IF(ras, RAS1_STATE, "Skipping Active Request %s", d);
            activeLeft = true;
        }
    }
    return activeLeft;
}

namespace {

// Gives active requests up to ten seconds to end (`activeLeft`), or lets
// the other threads run once.
void awaitActiveRequests(bool activeLeft) {
    int ras = RAS1_Sync(RAS1_THIS);
    int code = 0;
    if (activeLeft) {
        RAS1_TRACE_IF(ras, RAS1_STATE, "Waiting %d seconds for Active Request(s) to complete", 10);
        // Nothing signals the end of an ordinary request: look at the list
        // now and then, so that a stop does not always take ten seconds.
        long long deadline = BSS1_MonotonicMillis() + 10000;
        while (WSQL_Request::requestCount() > 0 && BSS1_MonotonicMillis() < deadline) {
            long long next = BSS1_MonotonicMillis() + 50;
            (void)gTimer.waitUntil(next < deadline ? next : deadline, &code);
        }
    } else {
        RAS1_TRACE_IF(ras, RAS1_DETAIL, "Yielding requestList");
        (void)gTimer.waitUntil(BSS1_MonotonicMillis(), &code);
    }
}

// Traces the requests still alive; the list goes when it is empty (else it
// is reused by the next initialize).
void releaseRequestList() {
    BSS1_MutexLock g(&gListMutex);
    LinkedListIter* it = new LinkedListIter(gRequestList);
    for (void* v = it->Next(); v != nullptr; v = it->Next()) {
        auto* r = static_cast<WSQL_Request*>(v);
        RAS1_Printf(RAS1_THIS, __LINE__, "Active Request detected (%p) %d a=%d p=%d", static_cast<void*>(r),
                    static_cast<int>(r->getAlias()), r->isActive() ? 1 : 0, r->isPersisted() ? 1 : 0);
    }
    delete it;
    if (gRequestList->NumEntries() == 0) {
        delete gRequestList;
        gRequestList = nullptr;
    }
}

}  // namespace

int WSQL_Request::terminate() {
    RAS1_FLOW(flow);
    if (!gRunning.exchange(false)) {
        return flow.rc(0);
    }
    gTimer.signal(kTimerExit);
    if (gExpiryThread != nullptr) (void)BSS1_JoinThread(gExpiryThread);
    gExpiryThread = nullptr;
    gTimer.clear();
    awaitActiveRequests(settleRequestsAtStop());
    releaseRequestList();
    return flow.rc(0);
}

int WSQL_Request::expiryPassNow() {
    if (!gRunning.load() || gExpiryThread == nullptr) return WSQL_NOTFOUND;
    BSS1_MutexLock l(&gPassMu);
    unsigned target = gPassesStarted + 1;
    gTimer.signal(kTimerScanNow);
    while (gPassesCompleted < target && gRunning.load()) gPassCv.Wait(&gPassMu);
    return gPassesCompleted >= target ? 0 : WSQL_NOTFOUND;
}

unsigned WSQL_Request::requestCount() {
    BSS1_MutexLock g(&gListMutex);
    return gRequestList != nullptr ? gRequestList->NumEntries() : 0;
}

int WSQL_Request::getRequestExpiry() { return gExpiry.load(); }

KFA_ResolveThruNode_t WSQL_Request::getResolver() { return gResolver.load(); }

KFA_ResolveThruNode_t WSQL_Request::setResolver(KFA_ResolveThruNode_t resolver) { return gResolver.exchange(resolver); }

// ---------------------------------------------------------------------------
// Handles and the asynchronous exit
// ---------------------------------------------------------------------------

WSQL_Request* WSQL_Request::locateRequest(unsigned handle, WSQL_HttpServer* http) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    BSS1_MutexLock g(&gListMutex);
    void* obj = nullptr;
    WSQL_Request* r = nullptr;
    if (handle != 0 && ANC1_Convert(handle, &obj) == ANC1_OK && obj != nullptr) {
        r = static_cast<WSQL_Request*>(obj);
        // One HTTP request at a time drives a statement: a request that is
        // active elsewhere is not handed out a second time.
        uint32_t old = r->state.fetch_or(STATE_ACTIVE);
        if ((old & STATE_ACTIVE) != 0 || (old & STATE_PERSISTED) == 0) {
            if ((old & STATE_ACTIVE) == 0) r->state.fetch_and(~STATE_ACTIVE);
            RAS1_TRACE_IF(ras, RAS1_STATE, "Request %u is in use or not persisted", handle);
            r = nullptr;
        } else {
            r->http = http;
        }
    }
    return r;
}

void WSQL_Request::Exit(long status, void* arg) {
    // The argument is the request's handle, not its address: the open may
    // finish after the request was cancelled and destroyed, and a handle is
    // checked where an address could not be.
    unsigned alias = static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg));
    int rc = PFM1_Guard("Request Exit", [&]() -> int {
        int ras = RAS1_Sync(RAS1_THIS);
        BSS1_MutexLock g(&gListMutex);
        void* obj = nullptr;
        if (ANC1_Convert(alias, &obj) != ANC1_OK || obj == nullptr) {
            RAS1_TRACE_IF(ras, RAS1_STATE, "Request Exit alias %d object(%p) != parm(%p) reqStatus %d ",
                          static_cast<int>(alias), obj, arg, static_cast<int>(status));
            return 0;
        }
        auto* r = static_cast<WSQL_Request*>(obj);
        char d[160];
        r->describe(d, sizeof d);
        BSS1_MutexLock cg(r->completion.mutex());
        // A cancel the waiter has not seen yet wins over the open's late
        // report: the request is no longer persisted and must end.
        if (r->completion.pendingLocked(WSQL_CANCELLED)) return 0;
        r->completion.signalLocked(static_cast<int>(status));
        RAS1_TRACE_IF(ras, RAS1_STATE, "Signal request status=%d %s", static_cast<int>(status), d);
        return 0;
    });
    if (rc != 0)
        RAS1_Printf(RAS1_THIS, __LINE__, "Request Exit Abend parm(%p) reqStatus %d request(%p), alias %d ", arg,
                    static_cast<int>(status), arg, static_cast<int>(alias));
}

// ---------------------------------------------------------------------------
// Construction and destruction
// ---------------------------------------------------------------------------

WSQL_Request::WSQL_Request(WSQL_Hub* h, WSQL_HttpServer* server)
    : table(nullptr),
      select(nullptr),
      subSelect(nullptr),
      parse(0),
      historyTable(0),
      type(0),
      hub(h),
      credentials(nullptr),
      record(nullptr),
      alias(0),
      _expiry(0),
      http(server),
      state(0),
      exitBlock{},
      subSqlCopy(nullptr) {
    sqlText[0] = '\0';
    userid[0] = password[0] = clientHost[0] = '\0';
    std::memset(userid, 0, sizeof userid);
    std::memset(password, 0, sizeof password);
    std::memset(clientHost, 0, sizeof clientHost);
    routeNode[0] = '\0';
    setExpiry();
    BSS1_MutexLock g(&gListMutex);
    if (ANC1_Reserve(this, &alias) != ANC1_OK) alias = 0;
    state.fetch_or(STATE_ACTIVE);
    if (gRequestList != nullptr && gRequestList->AppendEntry(this) != 0)
        RAS1_Printf(RAS1_THIS, __LINE__, "Request (%p) could not join the request list", static_cast<void*>(this));
}

WSQL_Request::~WSQL_Request() {
    RAS1_FLOW(flow);
    {
        // Out of the list before the active bit goes: an expiry pass must
        // never see this request inactive and delete it a second time.
        BSS1_MutexLock g(&gListMutex);
        if (alias != 0) (void)ANC1_Release(alias);
        if (gRequestList != nullptr) (void)gRequestList->RemoveEntry(this);
        state.fetch_and(~STATE_ACTIVE);
    }
    // Out of the list: a stop waiting for this cancelled request may go on
    // while the statements are released below.
    if (type.load() & WSQL_TYPE_ASYNC) {
        BSS1_MutexLock cg(completion.mutex());
        if (state.load() & STATE_SHUTDOWN_CANCEL) {
            state.fetch_and(~STATE_SHUTDOWN_CANCEL);
            gTimer.signal(kTimerCancelled);
        }
    }
    delete subSelect;
    delete select;
    if (historyTable) delete table;
    std::free(subSqlCopy);
}

void WSQL_Request::setExpiry() {
    int ras = RAS1_Sync(RAS1_THIS);
    time_t e = BSS1_Time() + gExpiry.load();
    _expiry.store(e);
    RAS1_TRACE_IF(ras, RAS1_DETAIL, "_expiry set to %d", static_cast<int>(e));
}

void WSQL_Request::describe(char* out, size_t size) const {
    // Only a persisted request's names are read here: they are written
    // before the persisted bit is published, and never change afterwards.
    bool named = isPersisted();
    const char* tableName = named && table != nullptr ? table->TableName() : "";
    std::snprintf(out, size, "%s %.16s[%.16s] (%p) %d", tableName, named ? userid : "", named ? clientHost : "",
                  static_cast<const void*>(this), static_cast<int>(alias));
}

// ---------------------------------------------------------------------------
// InitReq
// ---------------------------------------------------------------------------

int WSQL_Request::InitReq(WSQL_Request_t* rec, const char* action) {
    RAS1_FLOW(flow);
    int rc = PFM1_Guard("InitReq", [&] { return initReqBody(rec, action); });
    if (rc == PFM1_ABEND) RAS1_Printf(RAS1_THIS, __LINE__, "Abend detected creating Client Request");
    return flow.rc(rc);
}

WSQL_Column* WSQL_Request::resultColumn(const char* name, int colType) {
    for (const auto& c : resultColumns)
        if (std::strcmp(c->ColName(), name) == 0) return c.get();
    resultColumns.push_back(std::make_unique<WSQL_Column>(name, name, false));
    resultColumns.back()->SetType(colType);
    return resultColumns.back().get();
}

int WSQL_Request::resolveTable(WSQL_Request_t* rec) {
    WSQL_Catalog* cat = WSQL_GetCatalog();
    const char* name = rec->table;
    table = nullptr;
    if (cat == nullptr || name == nullptr || !WSQL_IsPlainName(name)) return WSQL_NOTFOUND;
    bool byObject = (rec->methods & WSQL_METHOD_GET) != 0 && (rec->elements & WSQL_ELEM_OBJECT) != 0;
    auto find = [&](const char* n) { return byObject ? cat->GetTableByObject(n) : cat->GetTable(n); };
    WSQL_Table* t = find(name);
    const char* dotV = std::strstr(name, ".V");
    if (t == nullptr && dotV != nullptr) {
        char unversioned[256];
        size_t head = static_cast<size_t>(dotV - name) + 1;
        if (std::strlen(name) < sizeof unversioned) {
            std::snprintf(unversioned, sizeof unversioned, "%.*s%s", static_cast<int>(head), name, dotV + 2);
            t = find(unversioned);
            if (t != nullptr) rec->versionedTable = 1;
        }
    }
    // Else a table of the hub's store the attribute files do not describe.
    if (t == nullptr) t = cat->GetStoreTable(name, hub != nullptr ? hub->getLMSName() : nullptr);
    table = t;
    return t != nullptr ? 0 : WSQL_NOTFOUND;
}

int WSQL_Request::initReqBody(WSQL_Request_t* rec, const char* action) {
    int ras = RAS1_Sync(RAS1_THIS);
    RAS1_TRACE_IF(ras, RAS1_STATE, "req->methods = %#.08X", rec->methods);
    (void)resolveTable(rec);
    record = rec;
    type.fetch_or(rec->type);
    copyCredential(userid, rec->userid);
    copyCredential(password, rec->password);
    copyCredential(clientHost, rec->clientHost);
    credentials = userid;
    if (rec->history && table != nullptr) {
        WSQL_Table* copy = CreateHistoricalTable(table);
        if (copy == nullptr) return WSQL_NOMEM;
        table = copy;
        historyTable = 1;
    }
    if (rec->elements & WSQL_ELEM_PERSIST) {
        uint32_t t = WSQL_TYPE_PERSISTED | WSQL_TYPE_ASYNC;
        if (rec->numFilters > 0 || rec->numValues > 0) t |= WSQL_TYPE_BOUNDINPUT;
        type.fetch_or(t);
        // Published last: the expiry thread reads the names once it sees it.
        state.fetch_or(STATE_PERSISTED);
    }
    if (type.load() & WSQL_TYPE_ASYNC) {
        completion.clear();
        exitBlock.kind = SQL1_EXIT_CALLBACK;
        exitBlock.callback = Exit;
        exitBlock.arg = reinterpret_cast<void*>(static_cast<uintptr_t>(alias));
    }
    if (table == nullptr) {
        RAS1_Printf(RAS1_THIS, __LINE__, "Unable to find table/object %s", rec->table != nullptr ? rec->table : "");
        if (http != nullptr) http->setRequestError(true, "Invalid object name", rec->table, 0);
        return WSQL_NOTFOUND;
    }
    return createStatements(rec, action);
}

// Builds the SQL of `action` and creates the statements over it.
int WSQL_Request::createStatements(WSQL_Request_t* rec, const char* action) {
    int rc;
    if (isAction(action, "insert")) {
        rc = buildInsertSQL(rec);
        type.fetch_or(WSQL_TYPE_INSERT);
    } else if (isAction(action, "delete")) {
        rc = buildDeleteSQL(rec);
        type.fetch_or(WSQL_TYPE_DELETE);
    } else if (isAction(action, "update")) {
        rc = buildUpdateSQL(rec);
        type.fetch_or(WSQL_TYPE_UPDATE);
    } else {
        rc = buildSQL(rec);
        type.fetch_or(WSQL_TYPE_SELECT);
    }
    if (rc != 0) return rc;
    select = new DS_SQLSelect(hub, sqlText);
    watchClientOf(select, http, isPersisted());
    select->setAudit(WSQL_AuditName(rec->methods, action), userid, clientHost);
    parse = rec->parse;
    if (type.load() & WSQL_TYPE_SUBSELECT) {
        // The record's texts live only as long as this HTTP request; a
        // persisted request keeps its statements longer.
        subSqlCopy = WSQL_Strdup(rec->subSql != nullptr ? rec->subSql : "");
        if (subSqlCopy == nullptr) return WSQL_NOMEM;
        subSelect = new DS_SQLSelect(hub, subSqlCopy);
        watchClientOf(subSelect, http, isPersisted());
    }
    return 0;
}

int WSQL_Request::InitializeAuxReq(const char* sql) {
    RAS1_FLOW(flow);
    int rc = 0;
    if (sql == nullptr || std::strlen(sql) >= sizeof sqlText) {
        rc = WSQL_NOMEM;
    } else {
        std::snprintf(sqlText, sizeof sqlText, "%s", sql);
        select = new DS_SQLSelect(hub, sqlText);
        watchClientOf(select, http, isPersisted());
        type.fetch_or(WSQL_TYPE_SELECT);
    }
    return flow.rc(rc);
}

// ---------------------------------------------------------------------------
// Start
// ---------------------------------------------------------------------------

int WSQL_Request::Start() {
    RAS1_FLOW(flow);
    int rc = PFM1_Guard("Start", [&] { return startBody(); });
    if (rc == PFM1_ABEND) RAS1_Printf(RAS1_THIS, __LINE__, "Abend detected starting Client Request");
    return flow.rc(rc);
}

int WSQL_Request::verifyAccess() {
    WSQL_Identity who;
    std::memset(&who, 0, sizeof who);
    std::snprintf(who.credentials.user, sizeof who.credentials.user, "%.16s", userid);
    uint32_t methods = record != nullptr ? record->methods : 0;
    bool writes = (methods & WSQL_METHODS_UPDATING) != 0 ||
                  (type.load() & (WSQL_TYPE_INSERT | WSQL_TYPE_DELETE | WSQL_TYPE_UPDATE)) != 0;
    int rc = WSQL_Authorize(http, hub, writes ? WSQL_NEEDS_UPDATE_LIST : WSQL_NEEDS_QUERY_LIST, &who);
    if (rc != WSQL_AUTH_READ_ONLY) return rc;
    // A user who may only query runs even a statement of its own (CT_SQL,
    // "sql") on a path that refuses to write.
    if (select != nullptr) select->setReadOnly();
    if (subSelect != nullptr) subSelect->setReadOnly();
    return WSQL_OK;
}

int WSQL_Request::logon(DS_SQLSelect* stmt, bool own) {
    int rc;
    if (own) {
        if (credentials != nullptr) {
            SQL1_LoginId* id = stmt->loginId();
            std::memcpy(id->userId, userid, sizeof id->userId);
            std::memcpy(id->password, password, sizeof id->password);
            std::memcpy(id->clientHost, clientHost, sizeof id->clientHost);
        }
        rc = stmt->login(1);
    } else {
        stmt->useGlobalPath();
        rc = stmt->login(0);
    }
    if (rc == 0 || http == nullptr) return rc;
    if (WSQL_IsLogonRefusal(rc)) {
        char user[WSQL_CREDENTIAL_SIZE + 1];
        std::snprintf(user, sizeof user, "%.16s", userid);
        http->setRequestError(true, "LMS logon validation failed.", user, 0);
    } else if (rc == WSQL_NONLS && !hub->isHubNLS()) {
        http->setRequestError(true, "HUB Version is incompatible.", hub->getLMSName(), 0);
    } else {
        http->setRequestError(true, "Unable to connect to LMS.", hub->getLMSName(), 0);
    }
    return rc;
}

// A second statement reads the current rows; each row drives one execution
// of the main statement, whose empty values take the row's values.
int WSQL_Request::startUpdates() {
    int ras = RAS1_Sync(RAS1_THIS);
    int rc = logon(subSelect, false);
    if (rc == 0) rc = subSelect->create(0, nullptr);
    if (rc == 0) rc = select->create(0, nullptr);
    if (rc == 0 && (type.load() & WSQL_TYPE_SUBINPUT) && record != nullptr) rc = buildSubInput(record);
    if (rc == 0) rc = subSelect->open();
    while (rc == 0 && (rc = subSelect->fetch()) == 0) {
        if (select->CurrentState() != DS_SQLRequest::SQL_CREATED) {
            RAS1_TRACE_IF(ras, RAS1_ERROR, "Request not Created %d.", static_cast<int>(select->CurrentState()));
            rc = WSQL_BADINPUT;
            break;
        }
        if (record != nullptr) rc = buildInput(record);
        if (rc != 0) break;
        if (select->CurrentState() == DS_SQLRequest::SQL_OPEN) (void)select->close();
        rc = select->open();
        if (rc == 0) rc = select->close();
    }
    if (rc == WSQL_ENDOFDATA) rc = 0;
    if (subSelect->CurrentState() == DS_SQLRequest::SQL_OPEN) (void)subSelect->close();
    return rc;
}

int WSQL_Request::startBody() {
    int ras = RAS1_Sync(RAS1_THIS);
    if (select == nullptr) return WSQL_NOTFOUND;
    int rc = 0;
    if (credentials != nullptr) rc = verifyAccess();
    if (rc != 0) return rc;
    uint32_t t = type.load();
    // the main statement logs on through the global path of the hub unless
    // the request came from a SOAP method, which carries its own user, or
    // from the query string of an authenticated user
    rc = logon(select, (t & (WSQL_TYPE_SOAP | WSQL_TYPE_USERLOGON)) != 0);
    if (rc == 0) {
        if ((t & (WSQL_TYPE_SUBSELECT | WSQL_TYPE_BOUNDINPUT)) == (WSQL_TYPE_SUBSELECT | WSQL_TYPE_BOUNDINPUT) &&
            subSelect != nullptr) {
            rc = startUpdates();
        } else {
            bool async = (t & (WSQL_TYPE_SOAP | WSQL_TYPE_ASYNC)) == (WSQL_TYPE_SOAP | WSQL_TYPE_ASYNC);
            rc = select->create(0, async ? &exitBlock : nullptr);
            if (rc == 0 && (t & WSQL_TYPE_BOUNDINPUT)) {
                if (select->CurrentState() != DS_SQLRequest::SQL_CREATED) {
                    RAS1_TRACE_IF(ras, RAS1_ERROR, "Request not Created %d.", static_cast<int>(select->CurrentState()));
                    rc = WSQL_BADINPUT;
                } else if (record != nullptr) {
                    rc = buildInput(record);
                }
            }
        }
    }
    if (rc == SQL1_ST_DENIED && select->isReadOnly() && http != nullptr) {
        // The statement would write, and the user may only query.
        http->setRequestError(true, "Hub User Access List Validation Failed.", nullptr, 0);
    }
    char refusal[192];  // a statement the store layer refuses (function, bound)
    if (http != nullptr && SQL1_RefusalText(rc, refusal, sizeof refusal)) http->setRequestError(true, refusal, nullptr, 0);
    if (rc == DS_SQLRequest::PROTOCOL_ERROR) {
        RAS1_TRACE_IF(ras, RAS1_ERROR, "Request Protocol Error (-1) %d.", rc);
        rc = WSQL_BADINPUT;
    } else if (rc != 0) {
        RAS1_TRACE_IF(ras, RAS1_ERROR, "Request Error %d.", rc);
    }
    return rc;
}

int WSQL_Request::Process(const char* action) { return 0; }

int WSQL_Request::Done(int status) {
    RAS1_FLOW(flow);
    if (subSelect != nullptr) {
        subSelect->Lock();
        (void)subSelect->close();
        (void)subSelect->drop();
        subSelect->Unlock();
    }
    if (select != nullptr) {
        select->Lock();
        // A cancelled request is not closed: its open may still be running.
        if (select->CurrentState() == DS_SQLRequest::SQL_OPEN && status != WSQL_CANCELLED) (void)select->close();
        (void)select->drop();
        select->Unlock();
    }
    return flow.rc(0);
}

namespace {

// The topology cache's queries (hub/hub.h) run as auxiliary requests.
LinkedList* runAuxQuery(WSQL_Hub* hub, const char* sql, int resultsType, char* hubName, int hubNameSize) {
    auto* req = new WSQL_Request(hub, nullptr);
    LinkedList* result = nullptr;
    int rc = req->InitializeAuxReq(sql);
    if (rc == 0) rc = req->Start();
    if (rc == 0) result = req->GetResults(static_cast<ResultsType>(resultsType), hubName, hubNameSize);
    (void)req->Done(rc);
    delete req;
    return result;
}

[[maybe_unused]] const bool kAuxRunnerSet = (WSQL_SetAuxQueryRunner(runAuxQuery), true);

}  // namespace
