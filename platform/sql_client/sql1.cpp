// sql1: handles, paths and statements of the SQL client layer (see sql1.h)
// and the operations of every handle; a request's descriptors, running and
// fetching are in sql1req.cpp. The store itself is in sql_store/ and its
// backends in sql_sqlite/ and sql_postgres/.
#include "sql_client/sql1.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>

#include "base/bss1.h"
#include "metrics/mtr1.h"
#include "recovery/pfm1.h"
#include "trace/ras1.h"
#include "sql_store/sql1int.h"
#include "sql_client/sql1limits.h"
#include "sql_client/sql1req.h"

RAS1_UNIT("sql1");

namespace {

enum class Kind : uint8_t { None, Path, Stmt, Request, Row };

// A slot: the never-freed home of one object at a time. `mu` serialises the
// operations on the object and guards kind, impl and changes of id.
struct Slot : SQL1_Object {
    BSS1_Mutex mu;
    Kind kind GUARDED_BY(mu) = Kind::None;
    void* impl GUARDED_BY(mu) = nullptr;
};

// Gives a slot fresh off the free list its object. No slot lock: whoever
// reads kind and impl does so only after seeing the id, stored last with
// release ordering (and read with acquire); the analysis cannot see that.
void publish(Slot* s, Kind kind, void* impl, uint16_t id) NO_THREAD_SAFETY_ANALYSIS {
    s->kind = kind;
    s->impl = impl;
    s->id.store(id, std::memory_order_release);
}

extern const SQL1_Ops kOps;

// Slots come in chunks that are never freed, so that a stale handle can
// always be checked. Released slots are reused oldest first and every
// object gets the next id of a 16-bit counter (0 skipped), which makes a
// stale handle that happens to match rare.
class SlotTable {
public:
    // Callers may hold another slot's lock; no slot lock is taken here.
    Slot* alloc(Kind kind, void* impl, SQL1_Handle* h) {
        Slot* s;
        uint16_t id;
        {
            BSS1_MutexLock g(&mu_);
            if (free_.empty()) {
                constexpr size_t kChunk = 256;
                Slot* chunk = new Slot[kChunk];
                for (size_t i = 0; i < kChunk; i++) free_.push_back(&chunk[i]);
            }
            s = free_.front();
            free_.pop_front();
            if (++nextId_ == 0) nextId_ = 1;
            id = nextId_;
        }
        // No slot lock here: the slot came off the free list (after its
        // release, through mu_).
        s->ops = &kOps;
        publish(s, kind, impl, id);
        *h = {id, s};
        return s;
    }
    void recycle(Slot* s) {
        BSS1_MutexLock g(&mu_);
        free_.push_back(s);
    }

private:
    BSS1_Mutex mu_;
    std::deque<Slot*> free_ GUARDED_BY(mu_);
    uint16_t nextId_ GUARDED_BY(mu_) = 0;
};

SlotTable& slots() {
    static SlotTable* t = new SlotTable;  // never destroyed, like the slots
    return *t;
}

struct PathObj {
    std::shared_ptr<Sql1PathCore> core;
};

struct StmtObj {
    std::shared_ptr<Sql1PathCore> core;
    std::shared_ptr<const SQL1_Translation> tr;
    SQL1_Handle self{};
};

struct RowObj {
    Sql1Request* req;
};

// Runs `body(object)` on the live object of handle `h` of kind `kind`,
// holding the slot's lock, inside a recovery frame.
template <class T, class Body>
int withObject(SQL1_Handle h, Kind kind, const char* where, Body&& body) {
    Slot* s = static_cast<Slot*>(h.object);
    if (s == nullptr || h.id == 0) return SQL1_ST_STALE;
    BSS1_MutexLock g(&s->mu);
    if (s->id.load(std::memory_order_acquire) != h.id || s->kind != kind) return SQL1_ST_STALE;
    T* obj = static_cast<T*>(s->impl);
    return PFM1_Guard(where, [&] { return body(*obj); });
}

void destroy(Kind kind, void* impl);

// Releases the object of `h`: the id changes at once (later calls through
// the handle fail as stale), then the object and what hangs on it go.
int releaseHandle(SQL1_Handle h, bool allowRow) {
    Slot* s = static_cast<Slot*>(h.object);
    if (s == nullptr || h.id == 0) return SQL1_ST_STALE;
    Kind kind;
    void* impl;
    {
        BSS1_MutexLock g(&s->mu);
        if (s->id.load(std::memory_order_acquire) != h.id) return SQL1_ST_STALE;
        if (s->kind == Kind::Row && !allowRow) return SQL1_ST_BADARG;
        kind = s->kind;
        impl = s->impl;
        s->id.store(0, std::memory_order_release);
        s->kind = Kind::None;
        s->impl = nullptr;
    }
    destroy(kind, impl);
    slots().recycle(s);
    return SQL1_OK;
}

void destroyRequest(Sql1Request* r) {
    std::thread worker;
    {
        BSS1_MutexLock l(&r->mu);
        r->waitIdle();
        worker.swap(r->worker);
    }
    if (worker.joinable()) {
        // Released from inside its own exit: the thread ends on its own.
        if (worker.get_id() == std::this_thread::get_id()) {
            worker.detach();
        } else {
            worker.join();
        }
    }
    (void)releaseHandle(r->row, true);
    r->cur.reset();
    Sql1_FreeSqlda(&r->in);
    Sql1_FreeSqlda(&r->out);
    r->core->forget(r->self);
    delete r;
}

void destroy(Kind kind, void* impl) {
    switch (kind) {
    case Kind::Path: {
        auto* p = static_cast<PathObj*>(impl);
        std::vector<SQL1_Handle> children;
        {
            BSS1_MutexLock g(&p->core->mu);
            children.swap(p->core->children);
        }
        for (SQL1_Handle c : children) (void)releaseHandle(c, false);
        delete p;
        break;
    }
    case Kind::Stmt: {
        auto* s = static_cast<StmtObj*>(impl);
        s->core->forget(s->self);
        delete s;
        break;
    }
    case Kind::Request:
        destroyRequest(static_cast<Sql1Request*>(impl));
        break;
    case Kind::Row:
        delete static_cast<RowObj*>(impl);
        break;
    case Kind::None:
        break;
    }
}

// ---------------------------------------------------------------------------
// The operations
// ---------------------------------------------------------------------------

int opPrepare(SQL1_Handle path, const char* sql, SQL1_Handle* stmt) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    if (sql == nullptr || stmt == nullptr) return flow.rc(SQL1_ST_BADARG);
    int rc = withObject<PathObj>(path, Kind::Path, "SQL1 prepare", [&](PathObj& p) -> int {
        int st = p.core->check(true);
        if (st != SQL1_OK) return st;
        std::shared_ptr<const SQL1_Translation> tr;
        std::string error;
        st = p.core->store->translate(sql, &tr, &error);
        if (st != SQL1_OK) {
            Sql1_SetError(error);
            return st;
        }
        // A select on an action table records its command: a write too.
        bool writes = tr->kind != SQL1_StmtKind::Select || !tr->record.empty();
        bool readOnly = false;
        {
            BSS1_MutexLock g(&p.core->mu);
            readOnly = p.core->readOnly;
        }
        if (writes && readOnly) {
            Sql1_SetError("the path may only read");
            return SQL1_ST_DENIED;
        }
        auto* s = new StmtObj{p.core, std::move(tr)};
        slots().alloc(Kind::Stmt, s, &s->self);
        p.core->adopt(s->self);
        *stmt = s->self;
        return SQL1_OK;
    });
    if (rc != SQL1_OK) RAS1_TRACE_IF(ras, RAS1_ERROR, "prepare failed %d: %s", rc, SQL1_LastError());
    return flow.rc(rc);
}

int opCreateRequest(SQL1_Handle stmt, int flags, const SQL1_Exit* exit, SQL1_Handle* request, SQL1_Handle* row) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    if (request == nullptr) return flow.rc(SQL1_ST_BADARG);
    int rc = withObject<StmtObj>(stmt, Kind::Stmt, "SQL1 createRequest", [&](StmtObj& s) -> int {
        int st = s.core->check(true);
        if (st != SQL1_OK) return st;
        auto r = std::make_unique<Sql1Request>();
        r->core = s.core;
        r->tr = s.tr;
        r->flags = flags;
        if (exit != nullptr && exit->kind == SQL1_EXIT_CALLBACK && exit->callback != nullptr) {
            r->hasExit = true;
            r->exit = *exit;
        }
        st = s.core->store->newCursor(r->tr, &r->cur);
        if (st == SQL1_OK) st = Sql1_BuildDescriptors(*r);
        if (st != SQL1_OK) {
            r->cur.reset();
            Sql1_FreeSqlda(&r->in);
            Sql1_FreeSqlda(&r->out);
            return s.core->note(st);
        }
        Sql1Request* req = r.release();
        auto* ro = new RowObj{req};
        slots().alloc(Kind::Request, req, &req->self);
        slots().alloc(Kind::Row, ro, &req->row);
        s.core->adopt(req->self);
        *request = req->self;
        if (row != nullptr) *row = req->row;
        return SQL1_OK;
    });
    if (rc != SQL1_OK) RAS1_TRACE_IF(ras, RAS1_ERROR, "createRequest failed %d: %s", rc, SQL1_LastError());
    return flow.rc(rc);
}

int opGetInputDescriptor(SQL1_Handle request, SQL1_Sqlda** sqlda) {
    if (sqlda == nullptr) return SQL1_ST_BADARG;
    return withObject<Sql1Request>(request, Kind::Request, "SQL1 input descriptor", [&](Sql1Request& r) -> int {
        *sqlda = &r.in;
        return SQL1_OK;
    });
}

int opGetOutputDescriptor(SQL1_Handle row, SQL1_Sqlda** sqlda) {
    if (sqlda == nullptr) return SQL1_ST_BADARG;
    return withObject<RowObj>(row, Kind::Row, "SQL1 output descriptor", [&](RowObj& ro) -> int {
        *sqlda = &ro.req->out;
        return SQL1_OK;
    });
}

int opOpen(SQL1_Handle request, SQL1_Sqlda* input) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    int rc = withObject<Sql1Request>(request, Kind::Request, "SQL1 open",
                                    [&](Sql1Request& r) -> int { return Sql1_OpenRequest(r, input); });
    if (rc != SQL1_OK) RAS1_TRACE_IF(ras, RAS1_ERROR, "open failed %d: %s", rc, SQL1_LastError());
    return flow.rc(rc);
}

int opFetch(SQL1_Handle row, SQL1_Sqlda* output) {
    return withObject<RowObj>(row, Kind::Row, "SQL1 fetch", [&](RowObj& ro) -> int { return Sql1_FetchRow(*ro.req, output); });
}

int opClose(SQL1_Handle request) {
    return withObject<Sql1Request>(request, Kind::Request, "SQL1 close",
                                  [&](Sql1Request& r) -> int { return Sql1_CloseRequest(r); });
}


int opRelease(SQL1_Handle object) {
    return PFM1_Guard("SQL1 release", [&]() -> int { return releaseHandle(object, false); });
}

int opGetProperty(SQL1_Handle path, int id, long* value) {
    if (value == nullptr) return SQL1_ST_BADARG;
    return withObject<PathObj>(path, Kind::Path, "SQL1 get property", [&](PathObj& p) -> int {
        int st = p.core->check(true);
        if (st != SQL1_OK) return st;
        Sql1Settings s = p.core->store->settings();
        BSS1_MutexLock g(&p.core->mu);
        const struct {
            int id;
            long value;
        } props[] = {
            {SQL1_PROP_VERSION, s.versionNumber},   {SQL1_PROP_BUILD, s.build},
            {SQL1_PROP_LEVEL, s.level},             {SQL1_PROP_DIALECT, 1},
            {SQL1_PROP_VALIDATE, s.validate ? 1 : 0}, {SQL1_PROP_CODEPAGE, SQL1_CODEPAGE_UTF8},
            {SQL1_PROP_NLS_CONVERT, s.nls ? 1 : 0}, {SQL1_PROP_NLS_WIDTH, s.nls ? 4 : 0},
            {SQL1_PROP_CODEPAGE_SET, p.core->codepage}, {SQL1_PROP_OPTIONS_SET, p.core->options},
            {SQL1_PROP_READONLY_SET, p.core->readOnly ? 1 : 0}, {SQL1_PROP_ADMIN, p.core->admin},
        };
        for (const auto& e : props) {
            if (e.id == id) {
                *value = e.value;
                return SQL1_OK;
            }
        }
        Sql1_SetError("unknown path property " + std::to_string(id));
        return SQL1_ST_BADARG;
    });
}

int opSetProperty(SQL1_Handle path, int id, long value) {
    return withObject<PathObj>(path, Kind::Path, "SQL1 set property", [&](PathObj& p) -> int {
        int st = p.core->check(true);
        if (st != SQL1_OK) return st;
        BSS1_MutexLock g(&p.core->mu);
        if (id == SQL1_PROP_CODEPAGE_SET) {
            p.core->codepage = value;
        } else if (id == SQL1_PROP_OPTIONS_SET) {
            p.core->options = value;
        } else if (id == SQL1_PROP_READONLY_SET && (value == 1 || (value == 0 && !p.core->readOnly))) {
            p.core->readOnly = value == 1;
        } else {
            Sql1_SetError("path property " + std::to_string(id) + " cannot be set");
            return SQL1_ST_BADARG;
        }
        return SQL1_OK;
    });
}

int parmaOf(const SQL1_Translation& tr, int index, const char** name, const char** value) {
    if (index < 0 || static_cast<size_t>(index) >= tr.parmas.size()) return SQL1_ST_EOD;
    *name = tr.parmas[static_cast<size_t>(index)].first.c_str();
    *value = tr.parmas[static_cast<size_t>(index)].second.c_str();
    return SQL1_OK;
}

int opGetParma(SQL1_Handle h, int index, const char** name, const char** value) {
    if (name == nullptr || value == nullptr) return SQL1_ST_BADARG;
    Slot* s = static_cast<Slot*>(h.object);
    bool isStmt = false;
    if (s != nullptr) {
        BSS1_MutexLock g(&s->mu);
        isStmt = s->id.load(std::memory_order_acquire) == h.id && s->kind == Kind::Stmt;
    }
    if (isStmt) {
        return withObject<StmtObj>(h, Kind::Stmt, "SQL1 parma", [&](StmtObj& o) -> int { return parmaOf(*o.tr, index, name, value); });
    }
    return withObject<Sql1Request>(h, Kind::Request, "SQL1 parma",
                                  [&](Sql1Request& o) -> int { return parmaOf(*o.tr, index, name, value); });
}

int opChanges(SQL1_Handle request, long* rows) {
    if (rows == nullptr) return SQL1_ST_BADARG;
    return withObject<Sql1Request>(request, Kind::Request, "SQL1 changes", [&](Sql1Request& r) -> int {
        BSS1_MutexLock l(&r.mu);
        r.waitIdle();
        *rows = r.changes;
        return SQL1_OK;
    });
}

int opSetLimits(SQL1_Handle request, const SQL1_Limits* limits) {
    return withObject<Sql1Request>(request, Kind::Request, "SQL1 limits", [&](Sql1Request& r) -> int {
        BSS1_MutexLock l(&r.mu);
        r.waitIdle();
        r.limits = limits != nullptr ? *limits : SQL1_Limits{};
        return SQL1_OK;
    });
}

// Reads are not touched: only a statement that changes the store keeps the note.
int opSetAudit(SQL1_Handle request, const SQL1_AuditNote* note) {
    return withObject<Sql1Request>(request, Kind::Request, "SQL1 audit", [&](Sql1Request& r) -> int {
        if (note != nullptr && !Sql1_Changes(*r.tr)) return SQL1_OK;  // the translation is fixed: no lock
        BSS1_MutexLock l(&r.mu);
        r.waitIdle();
        if (note == nullptr) {
            r.cur->audit.reset();
            return SQL1_OK;
        }
        auto text = [](const char* t) { return std::string(t != nullptr ? t : ""); };
        r.cur->audit = std::make_shared<const Sql1AuditNote>(Sql1AuditNote{
            text(note->user), text(note->client), text(note->hub), text(note->what), text(note->statement)});
        return SQL1_OK;
    });
}

const SQL1_Ops kOps = {
    opPrepare, opCreateRequest, opGetInputDescriptor, opGetOutputDescriptor, opOpen,     opFetch,
    opClose,   opRelease,       opGetProperty,        opSetProperty,         opGetParma, opChanges,
    opSetLimits, opSetAudit,
};

// The default login id and the vouched password, made once per process.
SQL1_LoginId gDefaultLogin;
char gVouched[16];
bool gDefaultUsable = false;  // false when the crypto library gave no randomness
BSS1_Once gDefaultOnce;

void makeDefaultLogin(void*) {
    if (sodium_init() < 0) {
        // No random token can be made: no login id is taken for the default.
        RAS1_Printf(RAS1_THIS, __LINE__, "the crypto library cannot start; the default login id is refused");
        return;
    }
    gDefaultUsable = true;
    static const char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::snprintf(gDefaultLogin.userId, sizeof gDefaultLogin.userId, "%s", "*LOCAL");
    for (char& c : gDefaultLogin.password) c = kAlnum[randombytes_uniform(sizeof kAlnum - 1)];
    do {
        for (char& c : gVouched) c = kAlnum[randombytes_uniform(sizeof kAlnum - 1)];
    } while (std::memcmp(gVouched, gDefaultLogin.password, sizeof gVouched) == 0);
    char host[256] = "";
    (void)gethostname(host, sizeof host - 1);
    std::snprintf(gDefaultLogin.clientHost, sizeof gDefaultLogin.clientHost, "%.15s", host);
}

bool isDefaultLogin(const SQL1_LoginId* id) {
    BSS1_InitializeOnce(&gDefaultOnce, makeDefaultLogin, nullptr);
    return gDefaultUsable && std::memcmp(id->userId, gDefaultLogin.userId, sizeof id->userId) == 0 &&
           sodium_memcmp(id->password, gDefaultLogin.password, sizeof id->password) == 0;
}

// Does the login id carry the vouched password (16 characters, no terminator)?
bool isVouched(const SQL1_LoginId* id) {
    BSS1_InitializeOnce(&gDefaultOnce, makeDefaultLogin, nullptr);
    static_assert(sizeof gVouched == sizeof id->password, "the vouched password fills the field");
    return gDefaultUsable && sodium_memcmp(id->password, gVouched, sizeof gVouched) == 0;
}

}  // namespace

void SQL1_VouchedPassword(char out[17]) {
    BSS1_InitializeOnce(&gDefaultOnce, makeDefaultLogin, nullptr);
    if (out == nullptr) return;
    std::memcpy(out, gVouched, sizeof gVouched);
    out[sizeof gVouched] = '\0';
    if (!gDefaultUsable) out[0] = '\0';  // no randomness: nothing is vouched for
}

void sql1cpli(SQL1_LoginId* loginId) {
    BSS1_InitializeOnce(&gDefaultOnce, makeDefaultLogin, nullptr);
    if (loginId != nullptr) *loginId = gDefaultLogin;
}

// A logon's outcome in the process's figures: refusals for the credentials
// count as failed, the guard's as blocked; a store that cannot answer counts
// as neither.
void countLogon(int status) {
    if (status == SQL1_OK) MTR1_Count(MTR1_LOGON_OK);
    else if (status == SQL1_ST_LOGON_BLOCKED) MTR1_Count(MTR1_LOGON_BLOCKED);
    else if (status >= SQL1_ST_LOGON_PASSWORD && status <= SQL1_ST_LOGON_UNKNOWN) MTR1_Count(MTR1_LOGON_FAILED);
}

int sql1cpth(const char* serverPath, const SQL1_LoginId* loginId, SQL1_Handle* path) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    if (path == nullptr || loginId == nullptr) return flow.rc(SQL1_ST_BADARG);
    *path = SQL1_Handle{};
    int rc = PFM1_Guard("sql1cpth", [&]() -> int {
        int st = SQL1_OK;
        std::shared_ptr<Sql1Store> store = Sql1_ResolveServer(serverPath, &st);
        if (store == nullptr) return st;
        st = store->inject();
        if (st != SQL1_OK) return st;
        std::string user = Sql1_Field16(loginId->userId);
        int admin = 0;
        // A user the process vouches for (by a session token) is only
        // looked up; any other login but the default checks its password.
        if (isVouched(loginId)) {
            st = store->vouched(user.c_str(), &admin);
        } else if (!isDefaultLogin(loginId)) {
            std::string password = Sql1_Field16(loginId->password);
            std::string client = Sql1_Field16(loginId->clientHost);
            st = store->logon(user.c_str(), password.c_str(), client.c_str(), &admin);
            sodium_memzero(password.data(), password.size());
        }
        if (!isDefaultLogin(loginId)) countLogon(st);
        if (st != SQL1_OK) {
            // Always traced; the password never is.
            RAS1_Printf(RAS1_THIS, __LINE__, "logon of '%s' to %s refused, status %d", user.c_str(),
                        store->display().c_str(), st);
            return st;
        }
        auto* p = new PathObj{std::make_shared<Sql1PathCore>()};
        p->core->store = std::move(store);
        p->core->admin = admin;
        slots().alloc(Kind::Path, p, path);
        return SQL1_OK;
    });
    if (ras & RAS1_STATE) {
        char shown[512];
        SQL1_RedactStore(serverPath != nullptr ? serverPath : "(null)", shown, sizeof shown);
        RAS1_Printf(RAS1_THIS, __LINE__, "path to %s: status %d", shown, rc);
    }
    return flow.rc(rc);
}
