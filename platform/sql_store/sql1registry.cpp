// sql1store: the registry of servers and stores: which store a server's
// name or path leads to (the servers registered, then servers.conf of the
// home folder), the stores opened once per process, and the public calls
// that create, describe and look up stores.
#include <limits.h>
#include <sodium.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/bss1.h"
#include "base/bss1text.h"
#include "trace/ras1.h"
#include "sql_store/sql1int.h"

RAS1_UNIT("sql1store");

namespace {


// Process-wide registry of servers and stores.
struct Registry {
    BSS1_Mutex mu;
    std::map<std::string, std::string> servers GUARDED_BY(mu);  // upper-case LMS name -> store path
    std::string localName GUARDED_BY(mu);                       // upper-case LMS name of the local server
    std::string home GUARDED_BY(mu) = ".";
    std::map<std::string, std::shared_ptr<Sql1Store>> stores GUARDED_BY(mu);  // canonical path -> store
    // Absolute paths as asked for -> their canonical path, for stores once
    // opened: every request names its store, and resolving the path anew
    // would cost a look at each folder on it.
    std::map<std::string, std::string, std::less<>> resolved GUARDED_BY(mu);
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: stores may outlive static destruction
    return *r;
}

// Absolute path of `path` (the folder resolved, the file need not exist).
std::string canonical(const std::string& path) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) != nullptr) return buf;
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (::realpath(dir.c_str(), buf) == nullptr) return path;
    return std::string(buf) + (std::strcmp(buf, "/") == 0 ? "" : "/") + name;
}

// "NAME[QUALIFIER]" -> "NAME".
std::string baseName(std::string_view name) {
    size_t b = name.find('[');
    return std::string(b == std::string::npos ? name : name.substr(0, b));
}

// Looks `name` up in servers.conf of the home folder.
bool fromServersConf(const Registry& r, const std::string& name, std::string* storePath) REQUIRES(r.mu) {
    std::ifstream in(r.home + "/servers.conf");
    std::string line;
    while (in && std::getline(in, line)) {
        std::istringstream ls(line);
        std::string lms, uri;
        if (!(ls >> lms) || lms[0] == '#' || !(ls >> uri)) continue;
        if (strcasecmp(lms.c_str(), name.c_str()) != 0) continue;
        if (Sql1_IsPgUri(uri)) {
            *storePath = uri;
            return true;
        }
        if (!BSS1_StartsWithNoCase(uri, "sqlite:")) continue;  // the only other scheme known
        std::string p = uri.substr(7);
        *storePath = !p.empty() && p[0] == '/' ? p : r.home + "/" + p;
        return true;
    }
    return false;
}

// Store path of the server `name`; false when unknown. *registered tells
// whether it came from the servers registered (else from servers.conf).
bool serverStorePath(const std::string& name, std::string* storePath, bool* local, bool* registered = nullptr) {
    Registry& r = registry();
    BSS1_MutexLock g(&r.mu);
    std::string key = Sql1_Upper(baseName(name));
    auto it = r.servers.find(key);
    *local = it != r.servers.end() && key == r.localName;
    if (registered != nullptr) *registered = it != r.servers.end();
    if (it != r.servers.end()) {
        *storePath = it->second;
        return true;
    }
    return fromServersConf(r, baseName(name), storePath);
}

// Moves on every change of what a server path resolves to (servers
// registered, the local server, the home folder); stores, once open, stay.
std::atomic<uint64_t> gRegistryGeneration{1};

// The last server path this thread resolved, and its store: a worker serves
// the same hub request after request, and resolving costs two look-ups
// under the registry's lock. Not kept for a server found in servers.conf,
// which may change under us.
struct LastServer {
    uint64_t generation = 0;
    std::string path;
    std::weak_ptr<Sql1Store> store;  // the registry owns it; a shutdown ends it
};
thread_local LastServer tLastServer;

}  // namespace

// ---------------------------------------------------------------------------
// Registry and look-up
// ---------------------------------------------------------------------------

std::shared_ptr<Sql1Store> Sql1_OpenStore(const std::string& path, const SQL1_StoreOptions* options, bool create,
                                          int* rc, bool* created) {
    bool made = false;
    if (created == nullptr) created = &made;
    *created = false;
    // Hashes and random salts need the crypto library; without it no store opens.
    static BSS1_Once sodiumOnce;
    static int sodiumStatus = 0;
    BSS1_InitializeOnce(&sodiumOnce, [](void*) { sodiumStatus = sodium_init(); }, nullptr);
    if (sodiumStatus < 0) {
        Sql1_SetError("the crypto library cannot start");
        *rc = SQL1_ST_FAULT;
        return nullptr;
    }
    Registry& r = registry();
    std::shared_ptr<Sql1Store> store;
    const bool absolute = !path.empty() && path[0] == '/';
    {
        BSS1_MutexLock g(&r.mu);
        auto known = absolute ? r.resolved.find(path) : r.resolved.end();
        if (known != r.resolved.end()) {
            auto it = r.stores.find(known->second);
            if (it != r.stores.end()) store = it->second;
        }
    }
    std::string key;
    if (store == nullptr) {
        key = Sql1_IsPgUri(path) ? path : canonical(path);
        BSS1_MutexLock g(&r.mu);
        auto it = r.stores.find(key);
        if (it != r.stores.end()) {
            store = it->second;
            if (absolute) r.resolved[path] = key;
        }
    }
    if (store != nullptr) {
        *rc = store->applyOptions(options);
        return *rc == SQL1_OK ? store : nullptr;
    }
    store = Sql1Store::make(key);
    *rc = store->load(options, create, created);
    if (*rc != SQL1_OK) return nullptr;
    BSS1_MutexLock g(&r.mu);
    auto ins = r.stores.emplace(key, store);  // another thread may have won the race
    if (absolute) r.resolved[path] = key;
    return ins.first->second;
}

std::shared_ptr<Sql1Store> Sql1_ResolveServer(const char* serverPath, int* rc) {
    const char* asked = serverPath != nullptr ? serverPath : "";
    const uint64_t generation = gRegistryGeneration.load(std::memory_order_acquire);
    LastServer& last = tLastServer;
    if (last.generation == generation && last.path == asked) {
        if (std::shared_ptr<Sql1Store> store = last.store.lock()) {
            *rc = SQL1_OK;
            return store;
        }
    }
    std::string sp = asked;
    std::string storePath;
    bool local = false, keep = true;
    size_t sock = sp.find("NCS:{SOCKET=");
    if (BSS1_StartsWithNoCase(sp, "sqlite:")) {
        storePath = sp.substr(7);
    } else if (Sql1_IsPgUri(sp)) {
        storePath = sp;
    } else if (sock != std::string::npos) {
        size_t b = sock + 12;
        size_t e = sp.find('}', b);
        if (e == std::string::npos || !serverStorePath(sp.substr(b, e - b), &storePath, &local, &keep)) storePath.clear();
    } else if (BSS1_StartsWithNoCase(sp, "CT/DS:")) {
        Registry& r = registry();
        BSS1_MutexLock g(&r.mu);
        auto it = r.servers.find(r.localName);
        if (it != r.servers.end() && !r.localName.empty()) storePath = it->second;
    } else if (!sp.empty() && !serverStorePath(sp, &storePath, &local, &keep)) {
        storePath.clear();
    }
    if (storePath.empty()) {
        Sql1_SetError("no server for path " + sp);
        *rc = SQL1_ST_NOTFOUND;
        return nullptr;
    }
    std::shared_ptr<Sql1Store> store = Sql1_OpenStore(storePath, nullptr, false, rc);
    if (store != nullptr && keep) last = LastServer{generation, std::move(sp), store};
    return store;
}

bool SQL1_ServerInProcess(const char* serverPath) {
    const char* sp = serverPath != nullptr ? serverPath : "";
    if (BSS1_StartsWithNoCase(sp, "sqlite:")) return true;
    if (!BSS1_StartsWithNoCase(sp, "CT/DS:")) return false;
    Registry& r = registry();
    BSS1_MutexLock g(&r.mu);
    auto it = r.servers.find(r.localName);
    return it != r.servers.end() && !r.localName.empty() && !Sql1_IsPgUri(it->second);
}

// ---------------------------------------------------------------------------
// Public store calls
// ---------------------------------------------------------------------------

int SQL1_CreateStore(const char* path, const SQL1_StoreOptions* options, int* created) {
    if (created != nullptr) *created = 0;
    if (path == nullptr || *path == '\0') return SQL1_ST_BADARG;
    int rc = SQL1_OK;
    bool made = false;
    std::shared_ptr<Sql1Store> store = Sql1_OpenStore(path, options, true, &rc, &made);
    if (created != nullptr) *created = made ? 1 : 0;
    return rc;
}

int SQL1_RegisterServer(const char* lmsName, const char* storePath, const SQL1_StoreOptions* options) {
    if (lmsName == nullptr || *lmsName == '\0' || std::strlen(lmsName) > 255) return SQL1_ST_BADARG;
    int rc = SQL1_CreateStore(storePath, options);
    if (rc != SQL1_OK) return rc;
    Registry& r = registry();
    BSS1_MutexLock g(&r.mu);
    std::string key = Sql1_Upper(baseName(lmsName));
    r.servers[key] = Sql1_IsPgUri(storePath) ? std::string(storePath) : canonical(storePath);
    if (options != nullptr && options->local) r.localName = key;
    gRegistryGeneration.fetch_add(1, std::memory_order_release);
    char shown[512];
    SQL1_RedactStore(storePath, shown, sizeof shown);
    RAS1_Printf(RAS1_THIS, __LINE__, "server %s registered with store %s", lmsName, shown);
    return SQL1_OK;
}

void SQL1_SetHome(const char* homeDir) {
    Registry& r = registry();
    BSS1_MutexLock g(&r.mu);
    r.home = homeDir != nullptr && *homeDir != '\0' ? homeDir : ".";
    gRegistryGeneration.fetch_add(1, std::memory_order_release);
}

int SQL1_GetStoreInfo(const char* storePath, SQL1_StoreInfo* info) {
    if (storePath == nullptr || info == nullptr) return SQL1_ST_BADARG;
    int rc = SQL1_OK;
    std::shared_ptr<Sql1Store> store = Sql1_OpenStore(storePath, nullptr, false, &rc);
    if (store == nullptr) return rc;
    Sql1Settings s = store->settings();
    std::snprintf(info->hubNode, sizeof info->hubNode, "%s", s.hubNode.c_str());
    std::snprintf(info->version, sizeof info->version, "%s", s.version.c_str());
    info->build = s.build;
    info->validate = s.validate ? 1 : 0;
    info->nls = s.nls ? 1 : 0;
    return SQL1_OK;
}

int SQL1_LbLookup(const char* lmsName, unsigned options, SQL1_LbLookup_t** result) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    (void)options;  // every look-up is of a hub's server
    if (result == nullptr) return flow.rc(SQL1_ST_BADARG);
    *result = nullptr;
    std::string storePath;
    bool local = false;
    if (lmsName == nullptr || !serverStorePath(lmsName, &storePath, &local)) {
        Sql1_SetError(std::string("unknown server ") + (lmsName ? lmsName : "(null)"));
        return flow.rc(SQL1_ST_NOTFOUND);
    }
    auto* r = static_cast<SQL1_LbLookup_t*>(std::calloc(1, sizeof(SQL1_LbLookup_t)));
    auto* e = static_cast<SQL1_LbEntry*>(std::calloc(1, sizeof(SQL1_LbEntry)));
    if (r == nullptr || e == nullptr) {
        std::free(r);
        std::free(e);
        return flow.rc(SQL1_ST_NOMEM);
    }
    std::snprintf(e->lmsName, sizeof e->lmsName, "%s", baseName(lmsName).c_str());
    std::snprintf(e->serverPath, sizeof e->serverPath, "%s%s", Sql1_IsPgUri(storePath) ? "" : "sqlite:",
                  storePath.c_str());
    e->local = local ? 1 : 0;
    int rc = SQL1_OK;
    std::shared_ptr<Sql1Store> store = Sql1_OpenStore(storePath, nullptr, false, &rc);
    if (store != nullptr) std::snprintf(e->nodeName, sizeof e->nodeName, "%s", store->settings().hubNode.c_str());
    r->count = 1;
    r->entries = e;
    *result = r;
    char shown[512];
    SQL1_RedactStore(e->serverPath, shown, sizeof shown);
    RAS1_TRACE_IF(ras, RAS1_STATE, "server %s: %s node %s", lmsName, shown, e->nodeName);
    return flow.rc(SQL1_OK);
}

int SQL1_DestroyLbLookup(SQL1_LbLookup_t* result) {
    if (result == nullptr) return SQL1_ST_BADARG;
    std::free(result->entries);
    std::free(result);
    return SQL1_OK;
}

int SQL1_InjectStatus(const char* server, int status, int count, int skip) {
    if (server == nullptr) return SQL1_ST_BADARG;
    std::string storePath;
    bool local = false;
    if (!serverStorePath(server, &storePath, &local)) storePath = server;
    int rc = SQL1_OK;
    std::shared_ptr<Sql1Store> store = Sql1_OpenStore(storePath, nullptr, false, &rc);
    if (store == nullptr) return rc;
    store->setInjection(status, count, skip);
    return SQL1_OK;
}

void SQL1_Shutdown() {
    Registry& r = registry();
    std::map<std::string, std::shared_ptr<Sql1Store>> stores;
    {
        BSS1_MutexLock g(&r.mu);
        stores.swap(r.stores);
        r.servers.clear();
        r.localName.clear();
        gRegistryGeneration.fetch_add(1, std::memory_order_release);
    }
}

int SQL1_StoreExec(const char* path, const char* sql, SQL1_RowCallback row, void* context) {
    if (path == nullptr || sql == nullptr) return SQL1_ST_STALE;
    return Sql1_IsPgUri(path) ? Sql1_PgExec(path, sql, row, context) : Sql1_LiteExec(path, sql, row, context);
}

