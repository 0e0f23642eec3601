// kshhub: the hub object and its topology cache (see hub/hub.h).
#include "hub/hub.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "server/anchor.h"
#include "request/sql_build.h"
#include "request/sql_request.h"
#include "core/text_util.h"
#include "trace/ras1.h"
#include "result_codes.h"

RAS1_UNIT("kshhub");

// The anchor of the running gateway. Defined here until the gateway's start
// component owns it.
WSQL_Anchor* gAnchor = nullptr;

// Frees a malloc'd string; it is the item destructor of retiredIds, whose entries are old nodeId
// copies made by dupText.
void WSQL_FreeText(void* text) { std::free(text); }

namespace {

const char kLocalPath[] = "CT/DS:{SERVER=SRVR01 USER=KSH}";
// Format for the path to a remote server: setServerPath fills its single %s with the LMS name.
const char kRemotePath[] = "NCS:{SOCKET=%s} CT/DS:{SERVER=SRVR01 USER=KSH TERMPATH=INVOWNER OWNER=KSH}";
// Node-list name whose lookup primes the node cache; its query also takes the rows of node list
// "*HUB".
const char kAllLms[] = "*ALL_LMS";

// Room for one topology query with an escaped name of up to 255 bytes.
constexpr size_t kQuerySize = 768;

// Copies at most `max` characters of `src` (`len` < 0: up to the
// terminator) into `dst` (max + 1 bytes), trailing blanks removed.
void copyTrimmed(char* dst, size_t max, const char* src, int len) {
    // The length is cut to `max` so `dst` never needs more than max + 1 bytes. Example: src "ABC
    // ", len -1, max 32 gives n 5, and trimming leaves "ABC". A null source or zero length gives
    // an empty string.
    size_t n = 0;
    if (src != nullptr) n = len < 0 ? strnlen(src, max) : (static_cast<size_t>(len) < max ? static_cast<size_t>(len) : max);
    if (n > 0) std::memcpy(dst, src, n);
    while (n > 0 && dst[n - 1] == ' ') n--;
    dst[n] = '\0';
}

// A malloc'd trimmed copy of `len` bytes (< 0: to the terminator).
char* dupTrimmed(const char* src, int len) {
    // With len >= 0, strnlen stops at an earlier terminator, so a short string is not read past
    // its end. A null source yields an allocated empty string; only a failed malloc returns null.
    size_t n = src == nullptr ? 0 : len < 0 ? std::strlen(src) : strnlen(src, static_cast<size_t>(len));
    while (n > 0 && src[n - 1] == ' ') n--;
    char* out = static_cast<char*>(std::malloc(n + 1));
    if (out == nullptr) return nullptr;
    if (n > 0) std::memcpy(out, src, n);
    out[n] = '\0';
    return out;
}

char* dupText(const char* s) {
    // A null argument is copied as an empty string, so the result is null only when malloc fails.
    const char* t = s != nullptr ? s : "";
    size_t n = std::strlen(t);
    char* out = static_cast<char*>(std::malloc(n + 1));
    if (out != nullptr) std::memcpy(out, t, n + 1);
    return out;
}

// Formats `fmt` with one name escaped for a double-quoted literal; false
// when the name does not fit.
bool formatQuery(char* out, size_t size, const char* fmt, const char* name) {
    // The escaped name gets half of kQuerySize (384 bytes), leaving the rest for the statement
    // text. A negative result from the escape is treated as "does not fit".
    char escaped[kQuerySize / 2];
    if (WSQL_EscapeLiteral(name, -1, escaped, sizeof escaped) < 0) return false;
    int n = std::snprintf(out, size, fmt, escaped);
    // snprintf returns the length it wanted, so a value of `size` or more means the statement was
    // cut short and is rejected rather than run.
    return n > 0 && static_cast<size_t>(n) < size;
}

// Exact, case-sensitive match against a list of C strings. A null list or null user is never a
// member.
bool onList(LinkedList* list, const char* user) {
    if (list == nullptr || user == nullptr) return false;
    LinkedListIter it(list);
    for (void* v = it.Next(); v != nullptr; v = it.Next()) {
        if (std::strcmp(static_cast<const char*>(v), user) == 0) return true;
    }
    return false;
}

// Linear scan by exact name; the first match wins.
Node* findNode(LinkedList* list, const char* name) {
    if (list == nullptr || name == nullptr) return nullptr;
    LinkedListIter it(list);
    for (void* v = it.Next(); v != nullptr; v = it.Next()) {
        Node* n = static_cast<Node*>(v);
        if (std::strcmp(n->getName(), name) == 0) return n;
    }
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Cache entities
// ---------------------------------------------------------------------------

Application::Application(const char* n, int nl, const char* v, int vl, const char* l, int ll, const char* t, int tl) {
    // Each field is cut to its maximum and stripped of trailing blanks, so the fixed-width column
    // values from the application query compare equal to unpadded names.
    copyTrimmed(name, WSQL_APPL_NAME_MAX, n, nl);
    copyTrimmed(version, WSQL_APPL_VERSION_MAX, v, vl);
    copyTrimmed(level, WSQL_APPL_LEVEL_MAX, l, ll);
    copyTrimmed(timestamp, WSQL_APPL_TIMESTAMP_MAX, t, tl);
}

// `online` stays blank until refreshLocked stores the flag from a node status row.
Node::Node(const char* n, int length) : online(' '), refreshTime(0), members(nullptr), appls(nullptr) {
    copyTrimmed(name, WSQL_NODE_NAME_MAX, n, length);
    thrunode[0] = '\0';
}

Node::~Node() {
    // The member list is built by lookupNodeLocked with no item destructor, so deleting it leaves
    // the member nodes to the hub's node cache.
    delete members.load();
    delete appls.load();
}

void Node::setThrunode(const char* text, int length) { copyTrimmed(thrunode, WSQL_NODE_NAME_MAX, text, length); }

// Loads the node's application list once: when a list is already published it returns 0 without a
// query. Otherwise it runs one SYSTEM.SYSAPPLS query at this node over the hub's global path.
int Node::getNodeAppls(WSQL_Hub* hub) {
    RAS1_FLOW(flow);
    if (getApplList() != nullptr) {
        return flow.rc(0);
    }
    char sql[kQuerySize];
    if (!formatQuery(sql, sizeof sql, "SELECT APPL_NAME, VERSION, LEVEL, TIMESTAMP FROM SYSTEM.SYSAPPLS AT (\"%s\")",
                     name)) {
        // A node name too long to escape into the query is reported as WSQL_NOMEM.
        return flow.rc(WSQL_NOMEM);
    }
    DS_SQLSelect query(hub, sql);
    query.useGlobalPath();
    int rc = query.login(0);
    if (rc == 0) rc = query.create(0, nullptr);
    // A failed login or create returns at once; the local request's destructor drops anything it
    // created.
    if (rc != 0) {
        RAS1_Printf(RAS1_THIS, __LINE__, "Unable to Create Application query at %.32s. %d", name, rc);
        return flow.rc(rc);
    }
    rc = query.open();
    if (rc != 0) RAS1_Printf(RAS1_THIS, __LINE__, "Application query Open Error. %d at node %s", rc, name);
    LinkedList* list = nullptr;
    // The loop runs only when the open succeeded. Each row must carry at least four columns,
    // otherwise the rows collected so far are discarded with WSQL_BADINPUT.
    while (rc == 0 && (rc = query.fetch()) == 0) {
        SQL1_Sqlda* out = query.getOutputSQLDA();
        if (out == nullptr || out->used < 4) {
            rc = WSQL_BADINPUT;
            break;
        }
        SQL1_SqlVar* v = out->var;
        auto* appl = new Application(v[0].data, v[0].length, v[1].data, v[1].length, v[2].data, v[2].length,
                                     v[3].data, v[3].length);
        // The list is made on the first row, so a node with no rows leaves `appls` null and the
        // next call queries again.
        if (list == nullptr) list = new LinkedList(destroy_Application);
        if (list->AppendEntry(appl) != 0) delete appl;
    }
    // Reaching the end of the rows is the normal finish, not an error.
    if (rc == WSQL_ENDOFDATA) rc = 0;
    (void)query.close();
    (void)query.drop();
    // Published whole, so readers never see a list still being filled.
    if (rc == 0 && list != nullptr) {
        appls.store(list, std::memory_order_release);
    } else {
        delete list;
    }
    return flow.rc(rc);
}

// Only searches an application list that is already loaded; it never queries. A null name matches
// nothing.
Application* Node::lookupNodeAppl(const char* applName) const {
    int ras = RAS1_Sync(RAS1_THIS);
    LinkedList* list = getApplList();
    if (list == nullptr) {
        RAS1_TRACE_IF(ras, RAS1_DETAIL, "Appl list not initialized yet from Node: %.*s Appl %.*s Not Found", 32, name, 8,
                      applName);
        return nullptr;
    }
    LinkedListIter it(list);
    for (void* v = it.Next(); v != nullptr; v = it.Next()) {
        auto* a = static_cast<Application*>(v);
        if (applName != nullptr && std::strcmp(a->getApplName(), applName) == 0) {
            RAS1_TRACE_IF(ras, RAS1_DETAIL, "Appl %.*s found at Node: %.*s", 8, applName, 32, name);
            return a;
        }
    }
    RAS1_TRACE_IF(ras, RAS1_DETAIL, "Appl %.*s Not Found at Node: %.*s", 8, applName != nullptr ? applName : "", 32,
                  name);
    return nullptr;
}

ManagedObj::ManagedObj(const char* n, int nl, const char* nd, int ndl)
    : name(dupTrimmed(n, nl)), node(nullptr), msList(new LinkedList(nullptr)) {
    size_t len = nd == nullptr ? 0 : ndl < 0 ? std::strlen(nd) : strnlen(nd, static_cast<size_t>(ndl));
    node = static_cast<char*>(std::malloc(len + 1));
    if (node != nullptr) {
        if (len > 0) std::memcpy(node, nd, len);
        node[len] = '\0';
    }
}

ManagedObj::~ManagedObj() {
    delete msList;
    std::free(name);
    std::free(node);
}

// A null node is ignored. A node with no member list is appended itself, without a duplicate
// check. Otherwise each of its members is appended unless msList already holds it.
void ManagedObj::addMS(Node* n) {
    if (n == nullptr) return;
    LinkedList* members = n->getNodeList();
    if (members == nullptr) {
        (void)msList->AppendEntry(n);
        return;
    }
    LinkedListIter it(members);
    for (void* v = it.Next(); v != nullptr; v = it.Next()) {
        if (!msList->OnList(v)) (void)msList->AppendEntry(v);
    }
}

// The managed-object list starts null; getMOsForTemp sets it only when the template has at least
// one managed object.
SitTemplate::SitTemplate(const char* n, int nl, const char* s, int sl) : state(dupTrimmed(s, sl)), moList(nullptr) {
    copyTrimmed(name, WSQL_NODE_NAME_MAX, n, nl);
}

SitTemplate::~SitTemplate() {
    delete moList.load();
    std::free(state);
}

// Splits each managed object's node text at commas and adds the cached node for each name.
// Example: "NODEA, NODEB " gives "NODEA", then " NODEB " with its leading blank skipped and
// trailing blank trimmed to "NODEB". Empty pieces such as ",," add nothing.
void SitTemplate::buildMSLists(WSQL_Hub* hub) {
    LinkedList* mos = getMOList();
    if (mos == nullptr) return;
    LinkedListIter it(mos);
    for (void* v = it.Next(); v != nullptr; v = it.Next()) {
        auto* mo = static_cast<ManagedObj*>(v);
        const char* text = mo->getNode();
        while (text != nullptr && *text != '\0') {
            const char* comma = std::strchr(text, ',');
            size_t len = comma != nullptr ? static_cast<size_t>(comma - text) : std::strlen(text);
            char nodeName[WSQL_NODE_NAME_MAX + 1];
            while (len > 0 && *text == ' ') {
                text++;
                len--;
            }
            copyTrimmed(nodeName, WSQL_NODE_NAME_MAX, text, static_cast<int>(len));
            // lookupCachedNode may run a node-list query for a name it has not cached yet.
            if (nodeName[0] != '\0') mo->addMS(hub->lookupCachedNode(nodeName));
            text = comma != nullptr ? comma + 1 : nullptr;
        }
    }
}

// The situation owns `templates`. getCachedTemplates builds that list without an item destructor,
// so the templates themselves stay in the hub's template cache.
Situation::Situation(const char* n, LinkedList* t) : name(dupText(n)), templates(t) {}

Situation::~Situation() {
    delete templates;
    std::free(name);
}

// Item destructors handed to the owning LinkedLists so that each cache deletes its entries.
void destroy_Node(void* item) { delete static_cast<Node*>(item); }
void destroy_SitTemplate(void* item) { delete static_cast<SitTemplate*>(item); }
void destroy_ManagedObj(void* item) { delete static_cast<ManagedObj*>(item); }
void destroy_Situation(void* item) { delete static_cast<Situation*>(item); }
void destroy_Application(void* item) { delete static_cast<Application*>(item); }

// ---------------------------------------------------------------------------
// Hub
// ---------------------------------------------------------------------------

WSQL_Hub::WSQL_Hub(const char* lms, const char* service, const char* aliasName, const char* qualifier)
    : lmsName(nullptr), serviceName(dupText(service)), alias(dupText(aliasName)) {
    // A non-empty qualifier makes the name "lms[qualifier]". The + 3 covers the two brackets and
    // the terminator: "HUB1" with "A" needs 4 + 1 + 3 = 8 bytes for "HUB1[A]".
    if (qualifier != nullptr && *qualifier != '\0') {
        size_t n = std::strlen(lms != nullptr ? lms : "") + std::strlen(qualifier) + 3;
        lmsName = static_cast<char*>(std::malloc(n));
        if (lmsName != nullptr) std::snprintf(lmsName, n, "%s[%s]", lms != nullptr ? lms : "", qualifier);
    } else {
        lmsName = dupText(lms);
    }
    // The service name is lowercased in place.
    for (char* p = serviceName; p != nullptr && *p != '\0'; p++) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    // The situation, template and node caches own their entries through their destructors;
    // retiredIds frees old node id strings.
    situations = new LinkedList(destroy_Situation);
    templates = new LinkedList(destroy_SitTemplate);
    nodes = new LinkedList(destroy_Node);
    retiredIds = new LinkedList(WSQL_FreeText);
}

WSQL_Hub::~WSQL_Hub() {
    // The hub lock is held through the teardown so no look-up or global-path creation runs against
    // freed fields.
    lock.Lock();
    delete nodeStatusQuery;
    nodeStatusQuery = nullptr;
    // The global path is released only while its handle is still current.
    if (globalPath != nullptr && SQL1_IsCurrent(globalPathHdl)) (void)globalPathHdl.object->ops->release(globalPathHdl);
    globalPath = nullptr;
    globalPathHdl = SQL1_Handle{};
    std::free(lmsName);
    std::free(serviceName);
    std::free(alias);
    std::free(serverPath);
    // Only the current id is freed here; earlier copies go with retiredIds.
    std::free(nodeId.load());
    // Situations first: their lists point at templates the template cache
    // owns; templates point at nodes.
    delete situations;
    delete templates;
    delete nodes;
    delete retiredIds;
    delete queryUsers;
    delete updateUsers;
    lock.Unlock();
}

void WSQL_Hub::setHubIsNLS(bool on) {
    if (on) {
        // The flag bit is changed atomically, so readers of `flags` need no lock.
        flags.fetch_or(WSQL_HUB_NLS);
    } else {
        flags.fetch_and(~WSQL_HUB_NLS);
    }
}

bool WSQL_Hub::copyServerPath(char* buffer, size_t size) {
    lock.Lock();
    // The path must fit with its terminator: a 10-character path needs size 11 or more. When it
    // does not fit, `buffer` is left unchanged.
    bool ok = serverPath != nullptr && std::strlen(serverPath) < size;
    if (ok) std::snprintf(buffer, size, "%s", serverPath);
    lock.Unlock();
    return ok;
}

bool WSQL_Hub::hasServerPath() {
    lock.Lock();
    // A snapshot only; the path can be dropped by setGlobalPathStatus right after the lock is
    // released.
    bool has = serverPath != nullptr;
    lock.Unlock();
    return has;
}

void WSQL_Hub::setQueryUserList(LinkedList* users) {
    // Takes ownership of `users` and deletes the previous list. No lock is taken, so this must not
    // race with verifyUser.
    delete queryUsers;
    queryUsers = users;
}

void WSQL_Hub::setUpdateUserList(LinkedList* users) {
    delete updateUsers;
    updateUsers = users;
}

// Records the node id and rebuilds the server path under the hub lock. It returns the new path's
// length, or 0 when the allocation failed.
int WSQL_Hub::setServerPath(const char* lms, const char* nodeIdentifier) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    lock.Lock();
    const char* idText = nodeIdentifier != nullptr ? nodeIdentifier : "";
    char* current = nodeId.load();
    // The id is replaced only when its text changes. The old string is parked on retiredIds
    // instead of freed, because a pointer from getNodeID may still be in use.
    if (current == nullptr || std::strcmp(current, idText) != 0) {
        char* copy = dupText(idText);
        if (copy != nullptr) {
            nodeId.store(copy, std::memory_order_release);
            if (current != nullptr && retiredIds->AppendEntry(current) != 0) {
                // Cannot be kept for its readers: leaking it is the safe choice.
            }
        }
    }
    const WSQL_LocalServer* local = gAnchor != nullptr ? gAnchor->localServer : nullptr;
    size_t idLen = std::strlen(idText);
    // The server is local only when the node id equals the local server's alias byte for byte and
    // in length, and that length is within the alias buffer.
    bool isLocal = local != nullptr && local->aliasLength >= 0 && static_cast<size_t>(local->aliasLength) == idLen &&
                   idLen < sizeof local->alias && std::memcmp(local->alias, idText, idLen) == 0;
    std::free(serverPath);
    serverPath = nullptr;
    int length = 0;
    if (isLocal) {
        serverPath = dupText(kLocalPath);
        // For the local server, validation, LMS version, build and NLS support are taken from the
        // anchor and local server rather than learned later.
        setValidate((gAnchor->flags & WSQL_ANCHOR_VALIDATE) != 0 ? WSQL_VALIDATE_ON : WSQL_VALIDATE_OFF);
        setLMSVersion(local->version);
        setLMSBuild(local->build);
        setHubIsNLS((local->options & WSQL_LOCAL_NLS) != 0);
    } else {
        const char* name = lms != nullptr ? lms : "";
        // The template's %s is replaced by the name, so its length plus the name's length plus 1
        // is enough.
        size_t n = std::strlen(kRemotePath) + std::strlen(name) + 1;
        serverPath = static_cast<char*>(std::malloc(n));
        if (serverPath != nullptr) std::snprintf(serverPath, n, kRemotePath, name);
    }
    if (serverPath != nullptr) length = static_cast<int>(std::strlen(serverPath));
    RAS1_TRACE_IF(ras, RAS1_DETAIL, "Path to LMS %s(%s) set to %s", lms != nullptr ? lms : "", idText,
                  serverPath != nullptr ? serverPath : "");
    lock.Unlock();
    return flow.rc(length);
}

// With neither list set, every user gets update access. The update list is checked first, so a
// user on both lists gets update. A null user gets none once either list exists.
int WSQL_Hub::verifyUser(const char* user) const {
    if (queryUsers == nullptr && updateUsers == nullptr) return WSQL_ACCESS_UPDATE;
    if (onList(updateUsers, user)) return WSQL_ACCESS_UPDATE;
    if (onList(queryUsers, user)) return WSQL_ACCESS_QUERY;
    return WSQL_ACCESS_NONE;
}

// The caller holds the hub lock. The handles are cleared and the state reset whether or not a
// release was made, and validation becomes unknown until the next global logon learns it again.
void WSQL_Hub::dropGlobalPathLocked() {
    int ras = RAS1_Sync(RAS1_THIS);
    const char* path = serverPath != nullptr ? serverPath : "";
    // The node status query is cacheLock's, which is never taken inside this
    // lock: its next user sees the mark and replaces it (a mark without a
    // query is cleared when the next one is made).
    RAS1_TRACE_IF(ras, RAS1_DETAIL, "Dropping Global Node Status Request to LMS %s(%s) set to %s", lmsName,
                  getNodeID(), path);
    nodeStatusStale.store(true);
    // The handle is released only when it is still current and belongs to the path recorded in
    // globalPath.
    if (SQL1_IsCurrent(globalPathHdl) && globalPathHdl.object == globalPath) {
        RAS1_TRACE_IF(ras, RAS1_DETAIL, "Dropping Global Path to LMS %s(%s) set to %s", lmsName, getNodeID(), path);
        (void)globalPathHdl.object->ops->release(globalPathHdl);
    }
    globalPathHdl = SQL1_Handle{};
    globalPath = nullptr;
    setGlobalState(DS_SQLRequest::SQL_NOTLOGGEDON);
    setValidate(WSQL_VALIDATE_UNKNOWN);
}

int WSQL_Hub::setGlobalPathStatus(int status) {
    // Statuses that are not a lost connection leave everything as it is. The result is 0 in every
    // case.
    if (!SQL1_IsConnectionLost(status)) return 0;
    lock.Lock();
    if (globalPath != nullptr) dropGlobalPathLocked();
    // The server path is discarded as well, so setServerPath must run again before a new path is
    // built.
    std::free(serverPath);
    serverPath = nullptr;
    lock.Unlock();
    return 0;
}

// ---------------------------------------------------------------------------
// Topology cache
// ---------------------------------------------------------------------------

LinkedList* WSQL_Hub::runAuxQuery(const char* sql, int resultsType, char* hubName, int hubNameSize) {
    // Runs one auxiliary query through a WSQL_Request and returns its result list, or null when
    // initialisation, start or collection fails. Done gets the status in every case before the
    // request is deleted. `hubName` goes to GetResults; lookupNodeLocked passes the node's
    // thrunode buffer.
    cacheQueries.fetch_add(1);
    auto* req = new WSQL_Request(this, nullptr);
    LinkedList* result = nullptr;
    int rc = req->InitializeAuxReq(sql);
    if (rc == 0) rc = req->Start();
    if (rc == 0) result = req->GetResults(static_cast<ResultsType>(resultsType), hubName, hubNameSize);
    (void)req->Done(rc);
    delete req;
    return result;
}

// Returns the situation's cached template list, running the queries once. The list stays owned by
// the Situation.
LinkedList* WSQL_Hub::getCachedTempsForSit(const char* situation) {
    RAS1_FLOW(flow);
    if (situation == nullptr) return nullptr;
    auto find = [&]() -> Situation* {
        LinkedListIter it(situations);
        for (void* v = it.Next(); v != nullptr; v = it.Next()) {
            auto* s = static_cast<Situation*>(v);
            if (std::strcmp(s->getSitName(), situation) == 0) return s;
        }
        return nullptr;
    };
    // The first search runs without cacheLock. The search is repeated under the lock before
    // inserting, so two threads cannot both add the same situation.
    Situation* sit = find();
    if (sit == nullptr) {
        cacheLock.Lock();
        sit = find();
        if (sit == nullptr) {
            // A null template list is cached too, so a situation without templates is not queried
            // again.
            sit = new Situation(situation, getTempsForSit(situation));
            if (situations->AppendEntry(sit) != 0) {
                // Not cached: hand back nothing rather than a list nobody owns.
                delete sit;
                sit = nullptr;
            }
        }
        cacheLock.Unlock();
    }
    LinkedList* result = sit != nullptr ? sit->getTemplates() : nullptr;
    return result;
}

LinkedList* WSQL_Hub::getTempsForSit(const char* situation) {
    char sql[kQuerySize];
    if (!formatQuery(sql, sizeof sql, "SELECT TEMPLATE, STATE FROM O4SRV.TTMPLSIT WHERE NAME = \"%s\"", situation))
        return nullptr;
    // getCachedTemplates takes over `list` and deletes it.
    LinkedList* list = runAuxQuery(sql, RESULTS_TEMPLATES, nullptr, 0);
    return list != nullptr ? getCachedTemplates(list) : nullptr;
}

// Consumes `list`. A template already cached by name replaces the new copy, which is deleted. A
// new template has its managed objects loaded and joins the cache even when it has none. Only
// templates with at least one managed object are returned. Example: rows T1 (cached, two objects)
// and T2 (new, none) give [T1], with T2 now cached.
LinkedList* WSQL_Hub::getCachedTemplates(LinkedList* list) {
    cacheLock.Lock();
    auto* result = new LinkedList(nullptr);
    for (void* v = list->RemoveFirst(); v != nullptr; v = list->RemoveFirst()) {
        auto* t = static_cast<SitTemplate*>(v);
        SitTemplate* cached = nullptr;
        {
            LinkedListIter it(templates);
            for (void* c = it.Next(); c != nullptr; c = it.Next()) {
                if (std::strcmp(static_cast<SitTemplate*>(c)->getTemplate(), t->getTemplate()) == 0) {
                    cached = static_cast<SitTemplate*>(c);
                    break;
                }
            }
        }
        if (cached != nullptr) {
            delete t;
        } else {
            (void)getMOsForTemp(t);
            if (templates->AppendEntry(t) != 0) {
                delete t;
                continue;
            }
            cached = t;
        }
        LinkedList* mos = cached->getMOList();
        if (mos != nullptr && mos->NumEntries() > 0) (void)result->AppendEntry(cached);
    }
    delete list;
    // An empty result is returned as null rather than as an empty list.
    if (result->NumEntries() == 0) {
        delete result;
        result = nullptr;
    }
    cacheLock.Unlock();
    return result;
}

// Returns the number of managed objects, 0 when the query could not be formatted or returned
// nothing. The list is kept only when it is non-empty, and the member lists are built from it at
// once.
int WSQL_Hub::getMOsForTemp(SitTemplate* tmpl) {
    char sql[kQuerySize];
    if (!formatQuery(sql, sizeof sql, "SELECT NAME,NODE FROM O4SRV.TMANOBJS WHERE TEMPLATE = \"%s\"",
                     tmpl->getTemplate()))
        return 0;
    LinkedList* list = runAuxQuery(sql, RESULTS_MANAGEDOBJS, nullptr, 0);
    int count = list != nullptr ? static_cast<int>(list->NumEntries()) : 0;
    if (count > 0) {
        tmpl->setMOList(list);
        tmpl->buildMSLists(this);
    } else {
        delete list;
    }
    return count;
}

Node* WSQL_Hub::findCachedNode(const char* name) const { return findNode(nodes, name); }

Node* WSQL_Hub::lookupCachedNode(const char* name) {
    if (name == nullptr) return nullptr;
    // Before priming, the lock-free search is skipped, so the first callers all go through the
    // lock.
    Node* n = nodesPrimed.load() ? findCachedNode(name) : nullptr;
    if (n != nullptr) return n;
    cacheLock.Lock();
    if (!nodesPrimed.load()) primeNodeCache();
    n = findCachedNode(name);
    // A name not yet cached is queried and added under the same lock.
    if (n == nullptr) n = lookupNodeLocked(name);
    cacheLock.Unlock();
    return n;
}

// The caller holds cacheLock. When the "*ALL_LMS" lookup fails, the cache is not marked primed, so
// the next lookup tries again. Each member's thrunode is set to its own name.
void WSQL_Hub::primeNodeCache() {
    Node* all = findCachedNode(kAllLms);
    if (all == nullptr) all = lookupNodeLocked(kAllLms);
    if (all == nullptr) return;
    LinkedList* members = all->getNodeList();
    if (members != nullptr) {
        LinkedListIter it(members);
        for (void* v = it.Next(); v != nullptr; v = it.Next()) {
            auto* m = static_cast<Node*>(v);
            m->setThrunode(m->getName());
        }
    }
    nodesPrimed.store(true);
}

Node* WSQL_Hub::lookupNode(const char* name) {
    cacheLock.Lock();
    Node* n = lookupNodeLocked(name);
    cacheLock.Unlock();
    return n;
}

// The caller holds cacheLock. This always builds a new Node and appends it without checking for an
// existing one of that name; lookupCachedNode checks first.
Node* WSQL_Hub::lookupNodeLocked(const char* name) {
    RAS1_FLOW(flow);
    char sql[kQuerySize];
    bool ok = std::strcmp(name, kAllLms) == 0
                  ? formatQuery(sql, sizeof sql,
                                "SELECT NODE,NODETYPE FROM O4SRV.TNODELST WHERE NODELIST = \"%s\" OR NODELIST = \"*HUB\"",
                                kAllLms)
                  : formatQuery(sql, sizeof sql, "SELECT NODE,NODETYPE FROM O4SRV.TNODELST WHERE NODELIST = \"%s\"", name);
    if (!ok) {
        return nullptr;
    }
    auto* node = new Node(name);
    LinkedList* rows = runAuxQuery(sql, RESULTS_NODES, node->thrunodeBuffer(), WSQL_NODE_NAME_MAX);
    // When the query fails, nothing is cached and the caller gets null.
    if (rows == nullptr) {
        delete node;
        return nullptr;
    }
    // An empty thrunode from the results defaults to the node's own name.
    if (node->getThrunode()[0] == '\0') node->setThrunode(node->getName());
    if (rows->NumEntries() > 0) {
        // Members already cached are replaced by the cached node; the others
        // join the cache. The list is complete before the node is shared.
        auto* members = new LinkedList(nullptr);
        for (void* v = rows->RemoveFirst(); v != nullptr; v = rows->RemoveFirst()) {
            auto* m = static_cast<Node*>(v);
            Node* cached = findCachedNode(m->getName());
            if (cached != nullptr) {
                delete m;
                m = cached;
            } else {
                if (m->getThrunode()[0] == '\0') m->setThrunode(m->getName());
                if (nodes->AppendEntry(m) != 0) {
                    delete m;
                    continue;
                }
            }
            (void)members->AppendEntry(m);
        }
        // The member list is attached only after it is complete, so other threads never see it
        // half built.
        node->addNodeList(members);
    }
    delete rows;
    // The node is cached even when it has no members.
    if (nodes->AppendEntry(node) != 0) {
        delete node;
        node = nullptr;
    }
    return node;
}

int WSQL_Hub::refreshCachedNodeStatus(const char* nodeList) {
    RAS1_FLOW(flow);
    // lookupCachedNode takes and releases cacheLock itself; the refresh then takes it again. An
    // unknown list refreshes nothing and returns 0.
    Node* list = lookupCachedNode(nodeList);
    int rc = 0;
    if (list != nullptr) {
        cacheLock.Lock();
        rc = refreshLocked(list);
        cacheLock.Unlock();
    }
    return flow.rc(rc);
}

int WSQL_Hub::prepareNodeStatusQuery() {
    int ras = RAS1_Sync(RAS1_THIS);
    // The caller holds cacheLock. A stale mark, or a statement not in the created state (for
    // example after a failed open dropped it), makes the statement be rebuilt. exchange also
    // clears the mark.
    if (nodeStatusQuery != nullptr && (nodeStatusStale.exchange(false) ||
                                       nodeStatusQuery->CurrentState() != DS_SQLRequest::SQL_CREATED)) {
        delete nodeStatusQuery;
        nodeStatusQuery = nullptr;
    }
    if (nodeStatusQuery != nullptr) return 0;
    // Clears a mark left from a time when no statement existed.
    nodeStatusStale.store(false);
    static const char kSql[] = "SELECT O4ONLINE,ORIGINNODE,PRODUCT FROM O4SRV.INODESTS WHERE PRODUCT = ? OR  PRODUCT = ?;";
    auto* q = new DS_SQLSelect(this, kSql);
    q->useGlobalPath();
    int rc = q->login(0);
    if (rc == 0) rc = q->create(0, nullptr);
    if (rc != 0) {
        RAS1_Printf(RAS1_THIS, __LINE__, "Unable to Create NodeStatus query %s %s. status %d", alias, lmsName, rc);
        delete q;
        RAS1_Printf(RAS1_THIS, __LINE__, "Unable to locate NodeStatus query %s %s. status %d", alias, lmsName, rc);
        // Every login or create failure is reported as WSQL_NOTFOUND, not as the library's status.
        return WSQL_NOTFOUND;
    }
    (void)ras;
    nodeStatusQuery = q;
    return 0;
}

int WSQL_Hub::refreshLocked(Node* list) {
    int ras = RAS1_Sync(RAS1_THIS);
    time_t now = BSS1_Time();
    // Refreshes are throttled per list. A list refreshed at time t returns 0 until t +
    // WSQL_NODE_REFRESH_SECONDS has passed. The time is stored before the query, so a failed query
    // is not retried within that interval either.
    if (now <= list->getRefreshTime() + WSQL_NODE_REFRESH_SECONDS) return 0;
    list->setRefreshTime(now);
    int rc = prepareNodeStatusQuery();
    if (rc != 0) return rc;
    cacheQueries.fetch_add(1);
    DS_SQLSelect* q = nodeStatusQuery;
    // Both markers are bound again for each refresh of the reused statement.
    if (q->setInputValue(0, "EM", -1) != 0 || q->setInputValue(1, "SM", -1) != 0) {
        RAS1_Printf(RAS1_THIS, __LINE__, "NodeStatus query Set Input Error. %d node %s", DS_SQLRequest::PROTOCOL_ERROR,
                    list->getName());
        return WSQL_HUB_BIND_FAILED;
    }
    rc = q->open();
    if (rc != 0) {
        RAS1_Printf(RAS1_THIS, __LINE__, "NodeStatus query Open Error. %d node %s", rc, list->getName());
        return rc;
    }
    LinkedList* members = list->getNodeList();
    while ((rc = q->fetch()) == 0) {
        SQL1_Sqlda* out = q->getOutputSQLDA();
        if (out == nullptr || out->used < 3) {
            rc = WSQL_NOTFOUND;
            break;
        }
        const SQL1_SqlVar& onl = out->var[0];
        const SQL1_SqlVar& origin = out->var[1];
        // An origin node name of 33 bytes or more cannot fit the name buffer, so the whole refresh
        // stops with WSQL_NOTFOUND.
        if (origin.length >= 33) {
            rc = WSQL_NOTFOUND;
            RAS1_TRACE_IF(ras, RAS1_DETAIL, "NodeStatus Node Name incorrect length=%d s/b 32. status=%d", origin.length, rc);
            RAS1_Printf(RAS1_THIS, __LINE__, "NodeStatus query SQLDA error. %d", rc);
            break;
        }
        char name[WSQL_NODE_NAME_MAX + 1];
        copyTrimmed(name, WSQL_NODE_NAME_MAX, origin.data, origin.length);
        Node* member = findNode(members, name);
        // Status rows for nodes outside this list are skipped.
        if (member == nullptr) continue;
        // The online flag is the value's first byte, or blank when the value is empty.
        char flag = onl.length > 0 && onl.data != nullptr ? onl.data[0] : ' ';
        // A node's applications are loaded the first time it reports 'Y'.
        if (member->getApplList() == nullptr && flag == 'Y') {
            cacheQueries.fetch_add(1);
            int st = member->getNodeAppls(this);
            if (st != 0) RAS1_Printf(RAS1_THIS, __LINE__, "Application query error. %d at %.32s", st, member->getName());
        }
        member->setOnline(flag);
        member->setRefreshTime(now);
        RAS1_TRACE_IF(ras, RAS1_DETAIL, "Node %s Online=%.1s", member->getName(), &flag);
    }
    if (rc == WSQL_ENDOFDATA) rc = 0;
    (void)q->close();
    return rc;
}
