// kshssrv: the hubs the gateway serves and the hub list file (see
// server/hub_list.h).
#include "hub/hub_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/bss1.h"
#include "core/anchor.h"
#include "http/http_request.h"
#include "hub/hub.h"
#include "core/text_util.h"
#include "xml_document.h"
#include "trace/ras1.h"
#include "result_codes.h"

RAS1_UNIT("kshssrv");

namespace {
// Who starts the service of an added hub (the gateway's hub services).
std::atomic<WSQL_HubStarter> gHubStarter{nullptr};
}  // namespace

LinkedList* gHubList = nullptr;

namespace {

constexpr const char* kDefaultHubFile = "kshxhubs.xml";
// The address of the default hub when neither a hub list nor a sites file
// names one: this machine.
constexpr const char* kDefaultAddress = "ip:127.0.0.1";
constexpr size_t kReadLine = 1024;     // hub file lines read at start (1023 characters)
constexpr size_t kRewriteLine = 4096;  // lines of a rewrite (4095 characters)
constexpr size_t kPathSize = 4096;
constexpr size_t kNameSize = 512;
constexpr unsigned kDefaultMaxHubs = 64;

// The file directory read by startServer; empty before.
char gFileDirectory[kPathSize];

std::atomic<WSQL_HubFileWriteHook> gWriteHook{nullptr};

// Serialises the rewrites of the hub list file: they share the new-version
// and backup names.
BSS1_Mutex gRewriteLock;

bool startMode(const WSQL_Anchor* anchor) {
    return anchor != nullptr && (anchor->flags & WSQL_ANCHOR_EMBEDDED) != 0;
}

const char* hubFileName() { return BSS1_GetEnv("KSH_HUB_FILE", kDefaultHubFile); }

void destroyHub(void* hub) { delete static_cast<WSQL_Hub*>(hub); }

// The text of the immediate child `name` of `parent`, or null when it is
// missing or empty.
const char* childText(KSH_DOMNode* parent, const char* name) {
    for (KSH_DOMNode* c = parent->getFirstChild(); c != nullptr; c = parent->getNextChild()) {
        if (std::strcmp(c->getName(), name) != 0) continue;
        parent->resetChildIter();
        const char* v = c->getValue();
        return (v != nullptr && *v != '\0') ? v : nullptr;
    }
    return nullptr;
}

KSH_DOMNode* childNode(KSH_DOMNode* parent, const char* name) {
    for (KSH_DOMNode* c = parent->getFirstChild(); c != nullptr; c = parent->getNextChild()) {
        if (std::strcmp(c->getName(), name) == 0) {
            parent->resetChildIter();
            return c;
        }
    }
    return nullptr;
}

// A list of copies of the User texts below `group` (a Query or Update
// element), or null when there is none.
LinkedList* userList(KSH_DOMNode* group, const char* kind) {
    int ras = RAS1_Sync(RAS1_THIS);
    LinkedList* users = nullptr;
    for (KSH_DOMNode* c = group->getFirstChild(); c != nullptr; c = group->getNextChild()) {
        if (std::strcmp(c->getName(), "User") != 0 || c->getValue() == nullptr) continue;
        char* copy = WSQL_Strdup(c->getValue());
        if (copy == nullptr) continue;
        if (users == nullptr) users = new LinkedList(WSQL_FreeText);
        if (users->AppendEntry(copy) != WSQL_OK) {
            std::free(copy);
            continue;
        }
        if (ras & RAS1_STATE) RAS1_Printf(RAS1_THIS, __LINE__, "Added \"%s\" to %s list", copy, kind);
    }
    return users;
}

void readAccessLists(WSQL_Hub* hub, KSH_DOMNode* hubNode) {
    KSH_DOMNode* access = childNode(hubNode, "Access");
    if (access == nullptr) return;
    if (KSH_DOMNode* q = childNode(access, "Query")) {
        if (LinkedList* users = userList(q, "Query")) hub->setQueryUserList(users);
    }
    if (KSH_DOMNode* u = childNode(access, "Update")) {
        if (LinkedList* users = userList(u, "Update")) hub->setUpdateUserList(users);
    }
}

// Adds the hub described by one HUB element to *list (created on the first
// hub). False when the element lacks Alias or LMS_Name: reading ends there.
bool addFileHub(WSQL_Anchor* anchor, KSH_DOMNode* hubNode, LinkedList** list) {
    int ras = RAS1_Sync(RAS1_THIS);
    const char* alias = childText(hubNode, "Alias");
    const char* lms = childText(hubNode, "LMS_Name");
    if (alias == nullptr || lms == nullptr) {
        RAS1_Printf(RAS1_THIS, __LINE__, "HUB without %s ends the hub list", alias == nullptr ? "Alias" : "LMS_Name");
        return false;
    }
    const char* service = childText(hubNode, "Service_Name");
    if (service == nullptr) service = "";
    if (WSQL_CaseCompare(alias, "soap") == 0) {
        if (anchor != nullptr) anchor->flags |= WSQL_ANCHOR_LOCALHUB;
        service = "soap";
    }
    auto* hub = new WSQL_Hub(lms, service, alias, nullptr);
    if (*list == nullptr) *list = new LinkedList(destroyHub);
    if ((*list)->AppendEntry(hub) != WSQL_OK) {
        delete hub;
        return false;
    }
    if (ras & RAS1_STATE)
        RAS1_Printf(RAS1_THIS, __LINE__, "Hub alias %s LMS_Name %s Service_Name %s", alias, lms, service);
    readAccessLists(hub, hubNode);
    return true;
}

// ---- file names in the file directory

bool buildPath(char* out, size_t size, const char* directory, const char* name) {
    int n = std::snprintf(out, size, "%s/%s", directory, name);
    return n >= 0 && static_cast<size_t>(n) < size;
}

// Copies `from` to the new file `to` (mode 0600) and syncs it: 0 or errno.
int copyFile(const char* from, const char* to) {
    int in = open(from, O_RDONLY | O_CLOEXEC);
    int out = in >= 0 ? open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600) : -1;
    int rc = out >= 0 ? 0 : errno;
    char chunk[8192];
    for (ssize_t n = 1; rc == 0 && n > 0;) {
        n = read(in, chunk, sizeof chunk);
        if (n < 0 || (n > 0 && write(out, chunk, static_cast<size_t>(n)) != n)) rc = errno != 0 ? errno : EIO;
    }
    if (rc == 0 && fsync(out) != 0) rc = errno;
    if (out >= 0 && close(out) != 0 && rc == 0) rc = errno;
    if (in >= 0) close(in);
    if (rc != 0 && out >= 0) (void)unlink(to);
    return rc;
}

// The backup of the current file: a second name of it where the file system
// allows one, else a copy. 0 or errno.
int keepBackup(const char* file, const char* backup) {
    if (link(file, backup) == 0) return 0;
    return errno == EEXIST ? EEXIST : copyFile(file, backup);
}

// Makes the renames in `dir` durable.
void syncDirectory(const char* dir) {
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)fsync(fd);
    close(fd);
}

// The three names of a rewrite: the file, "_file" (new version) and
// "_file~" (backup).
struct HubFileNames {
    char file[kNameSize];
    char newVersion[kNameSize];
    char backup[kNameSize];
    bool ok;
    HubFileNames() {
        const char* f = hubFileName();
        int a = std::snprintf(file, sizeof file, "%s", f);
        int b = std::snprintf(newVersion, sizeof newVersion, "_%s", f);
        int c = std::snprintf(backup, sizeof backup, "_%s~", f);
        ok = a >= 0 && b >= 0 && c >= 0 && static_cast<size_t>(c) < sizeof backup;
    }
};

// One rewrite of the hub list file: the current file read line by line, the
// new version written beside it. Every write is checked; the new version is
// swapped in only when all of it, its flush, sync and close succeeded.
class HubFileRewrite {
public:
    HubFileRewrite() = default;
    ~HubFileRewrite() {
        if (in != nullptr) std::fclose(in);
        if (out != nullptr) {
            std::fclose(out);
            discardNewVersion();
        }
    }
    HubFileRewrite(const HubFileRewrite&) = delete;
    HubFileRewrite& operator=(const HubFileRewrite&) = delete;

    // -1 when either file cannot be opened (nothing changes then).
    int open() REQUIRES(gRewriteLock) {
        if (!names.ok) return WSQL_HUBFILE_NOTOPEN;
        in = WSQL_open_file(names.file, nullptr, "read");
        if (in == nullptr) return WSQL_HUBFILE_NOTOPEN;
        out = WSQL_open_file(names.newVersion, nullptr, "write");
        return out != nullptr ? WSQL_OK : WSQL_HUBFILE_NOTOPEN;
    }
    bool readLine(char* line, size_t size) { return std::fgets(line, static_cast<int>(size), in) != nullptr; }
    void write(const char* data, size_t n) {
        if (failed || n == 0) return;
        WSQL_HubFileWriteHook hook = gWriteHook.load();
        ++writes;
        if (hook != nullptr && hook(writes) != 0) {
            fail(EIO);
        } else if (std::fwrite(data, 1, n, out) != n) {
            fail(errno);
        }
    }
    void write(const char* text) { write(text, std::strlen(text)); }
    // Refuses the new version (it is deleted, the file stays).
    void abandon(int rc) {
        failed = true;
        result = rc;
    }
    // Closes both files and swaps the new version in. 0, 8 (the new
    // version was incomplete; deleted), the abandon status, or the swap's.
    int finish() {
        if (std::ferror(in)) fail(errno);
        std::fclose(in);
        in = nullptr;
        if (!failed && std::fflush(out) != 0) fail(errno);
        if (!failed && fsync(fileno(out)) != 0) fail(errno);
        int closeRc = std::fclose(out);
        out = nullptr;
        if (!failed && closeRc != 0) fail(errno);
        if (failed) {
            discardNewVersion();
            return result;
        }
        return WSQL_Backup_and_Save(names.file, names.backup, names.newVersion);
    }

private:
    void fail(int err) {
        if (failed) return;
        failed = true;
        result = WSQL_FAULT;
        RAS1_Printf(RAS1_THIS, __LINE__, "Error writing %s: errno=%d; %s is kept", names.newVersion, err,
                    names.file);
    }
    void discardNewVersion() {
        char path[kPathSize];
        if (buildPath(path, sizeof path, WSQL_GetFileDirectory(), names.newVersion)) (void)std::remove(path);
    }

    HubFileNames names;
    FILE* in = nullptr;
    FILE* out = nullptr;
    bool failed = false;
    int result = WSQL_OK;
    unsigned writes = 0;
};

// True when `p` (the text after a '<') is the closing tag of `name`, the
// name compared in any case.
bool isClosingTag(const char* p, const char* name) {
    size_t n = std::strlen(name);
    if (p[0] != '/' || WSQL_NCaseCompare(p + 1, name, n) != 0) return false;
    unsigned char after = static_cast<unsigned char>(p[1 + n]);
    return after == '>' || after == '\0' || std::isspace(after);
}

bool isBlankLine(const char* line) {
    for (; *line != '\0'; ++line)
        if (!std::isspace(static_cast<unsigned char>(*line))) return false;
    return true;
}

// The six lines of a new HUB block.
std::string hubBlock(const WSQL_Hub* hub) {
    std::string b = "<HUB>\n<LMS_Name>";
    WSQL_AppendXmlEscaped(b, hub->getLMSName());
    b += "</LMS_Name>\n<Service_Name>";
    WSQL_AppendXmlEscaped(b, hub->getServiceName());
    b += "</Service_Name>\n<Alias>";
    WSQL_AppendXmlEscaped(b, hub->getAliasName());
    b += "</Alias>\n</HUB>\n\n";
    return b;
}

int addHubToFile(const WSQL_Hub* hub) REQUIRES(gRewriteLock) {
    RAS1_FLOW(flow);
    HubFileRewrite rw;
    int rc = rw.open();
    if (rc == WSQL_OK) {
        std::string block = hubBlock(hub);
        char line[kRewriteLine];
        bool added = false;
        while (rw.readLine(line, sizeof line)) {
            const char* lt = std::strchr(line, '<');
            if (!added && lt != nullptr && isClosingTag(lt + 1, "ENTERPRISE")) {
                rw.write(line, static_cast<size_t>(lt - line));
                rw.write("\n");
                rw.write(block.data(), block.size());
                rw.write(lt);
                added = true;
            } else {
                rw.write(line);
            }
        }
        // Without the closing root tag the hub would silently not be kept.
        if (!added) {
            RAS1_Printf(RAS1_THIS, __LINE__, "No closing ENTERPRISE tag in %s; hub %s not added to the file",
                        hubFileName(), hub->getAliasName());
            rw.abandon(WSQL_BADINPUT);
        }
        rc = rw.finish();
    }
    return flow.rc(rc);
}

// The positions of a removal list "#2#5": only "#N" items, N from 1,
// ascending. False for anything else (nothing is removed then).
bool removalTargets(const char* list, std::vector<int>* targets) {
    targets->clear();
    const char* p = list != nullptr ? list : "";
    while (*p == '#') {
        if (!std::isdigit(static_cast<unsigned char>(p[1]))) return false;
        char* end = nullptr;
        long v = std::strtol(p + 1, &end, 10);
        if (v < 1 || v >= 1000000 || (!targets->empty() && v <= targets->back())) return false;
        targets->push_back(static_cast<int>(v));
        p = end;
    }
    return *p == '\0' && !targets->empty();
}

// True when `p` (the text after a '<') begins an element named HUB, the way
// the rewrite counts hubs: the three letters in any case.
bool opensHub(const char* p) { return WSQL_NCaseCompare(p, "HUB", 3) == 0; }

// The text between <Alias> and </Alias> in `hubText`, blanks trimmed; "" when none.
std::string aliasIn(const std::string& hubText) {
    size_t open = hubText.find("<Alias>");
    size_t close = open == std::string::npos ? open : hubText.find("</Alias>", open);
    if (close == std::string::npos) return "";
    std::string alias = hubText.substr(open + 7, close - open - 7);
    size_t first = alias.find_first_not_of(" \t\r\n");
    size_t last = alias.find_last_not_of(" \t\r\n");
    return first == std::string::npos ? "" : alias.substr(first, last - first + 1);
}

// The positions (counted as the removal counts them) of the hubs of the
// file whose alias is "soap": the local hub, which is never removed.
std::vector<int> localHubPositions() {
    std::vector<int> positions;
    FILE* f = WSQL_open_file(hubFileName(), nullptr, "read");
    if (f == nullptr) return positions;
    char line[kRewriteLine];
    int counter = 0;
    std::string hubText;
    auto close = [&] {
        if (counter > 0 && WSQL_CaseCompare(aliasIn(hubText).c_str(), "soap") == 0) positions.push_back(counter);
        hubText.clear();
    };
    while (std::fgets(line, sizeof line, f) != nullptr) {
        const char* lt = std::strchr(line, '<');
        if (lt != nullptr && opensHub(lt + 1)) {
            close();
            ++counter;
        }
        if (counter > 0) hubText += line;
    }
    close();
    std::fclose(f);
    return positions;
}

// The largest number of hubs the gateway serves: KSH_MAX_HUBS, default 64.
unsigned maxHubs() {
    const char* v = BSS1_GetEnv("KSH_MAX_HUBS", nullptr);
    char* end = nullptr;
    long n = v != nullptr ? std::strtol(v, &end, 10) : 0;
    return v != nullptr && end != v && *end == '\0' && n > 0 ? static_cast<unsigned>(n) : kDefaultMaxHubs;
}

// ---- the default hub of plain mode

// The first non-empty line of the sites file, or false.
bool sitesAddress(char* out, size_t size) {
    const char* sites = BSS1_GetEnv("KDC_GLBSITES", "./glb_site.txt");
    char path[kPathSize];
    int n = sites[0] == '/' ? std::snprintf(path, sizeof path, "%s", sites)
                            : std::snprintf(path, sizeof path, "%s/../%s", WSQL_GetFileDirectory(), sites);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) return false;
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) return false;
    char line[kReadLine];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f) != nullptr) {
        line[std::strcspn(line, "\r\n")] = '\0';
        if (line[0] == '\0') continue;
        std::snprintf(out, size, "%s", line);
        found = true;
    }
    std::fclose(f);
    return found;
}

LinkedList* defaultHubList() {
    int ras = RAS1_Sync(RAS1_THIS);
    char address[kReadLine];
    if (!sitesAddress(address, sizeof address)) std::snprintf(address, sizeof address, "%s", kDefaultAddress);
    const char* task = BSS1_GetEnv("KSH_TASK_NAME", "websql");
    if (ras & RAS1_STATE)
        RAS1_Printf(RAS1_THIS, __LINE__, "Default hub LMS_Name=%s Service_Name=%s Alias_Name=%s", address, task, task);
    auto* list = new LinkedList(destroyHub);
    auto* hub = new WSQL_Hub(address, task, task, nullptr);
    if (list->AppendEntry(hub) != WSQL_OK) delete hub;
    return list;
}

void appendLocalHub(WSQL_Anchor* anchor, LinkedList** list) {
    int ras = RAS1_Sync(RAS1_THIS);
    const WSQL_LocalServer* local = anchor->localServer;
    if (local == nullptr) {
        RAS1_Printf(RAS1_THIS, __LINE__, "No local server record: no local hub");
        return;
    }
    char alias[sizeof local->alias];
    int len = local->aliasLength;
    if (len < 0 || static_cast<size_t>(len) >= sizeof alias) len = static_cast<int>(strnlen(local->alias, sizeof alias - 1));
    std::snprintf(alias, sizeof alias, "%.*s", len, local->alias);
    char lms[sizeof local->lmsName];
    std::snprintf(lms, sizeof lms, "%.*s", static_cast<int>(sizeof lms - 1), local->lmsName);
    if (ras & RAS1_STATE)
        RAS1_Printf(RAS1_THIS, __LINE__, "Web service for Local LMS_Name=%s Service_Name=soap Alias_Name=%s", lms,
                    alias);
    auto* hub = new WSQL_Hub(lms, "soap", alias, nullptr);
    hub->setServerPath(lms, alias);
    if (*list == nullptr) *list = new LinkedList(destroyHub);
    if ((*list)->AppendEntry(hub) != WSQL_OK) delete hub;
}

}  // namespace

const char* WSQL_GetFileDirectory() {
    return gFileDirectory[0] != '\0' ? gFileDirectory : BSS1_GetEnv("KSH_DIRECTORY", "HTML");
}

void WSQL_SetFileDirectory(const char* dir) {
    std::snprintf(gFileDirectory, sizeof gFileDirectory, "%s", dir != nullptr ? dir : "");
}

void WSQL_SetHubFileWriteHook(WSQL_HubFileWriteHook hook) { gWriteHook.store(hook); }

WSQL_Hub* searchHubList(const char* alias) {
    int ras = RAS1_Sync(RAS1_THIS);
    LinkedList* list = gHubList;
    if (list == nullptr || alias == nullptr) return nullptr;
    LinkedListIter it(list);
    for (void* v = it.Next(); v != nullptr; v = it.Next()) {
        auto* hub = static_cast<WSQL_Hub*>(v);
        if (ras & RAS1_DETAIL) RAS1_Printf(RAS1_THIS, __LINE__, "Search alias: \"%s\"", hub->getAliasName());
        if (WSQL_CaseCompare(hub->getAliasName(), alias) == 0) return hub;
    }
    return nullptr;
}

FILE* WSQL_open_file(const char* name, const char* directory, const char* mode) {
    int ras = RAS1_Sync(RAS1_THIS);
    char path[kPathSize];
    if (name == nullptr || !buildPath(path, sizeof path, directory ? directory : WSQL_GetFileDirectory(), name)) {
        RAS1_Printf(RAS1_THIS, __LINE__, "Unable to open %s, errno=%d", name ? name : "(null)", ENAMETOOLONG);
        return nullptr;
    }
    if (ras & RAS1_DETAIL) RAS1_Printf(RAS1_THIS, __LINE__, "Using %s as path to hubs file", path);
    bool reading = mode != nullptr && std::strcmp(mode, "read") == 0;
    FILE* f = std::fopen(path, reading ? "r" : "w");
    if (f == nullptr) {
        int err = errno;
        // A missing hub list file is normal for a gateway embedded in the
        // monitoring server: it serves the local hub then.
        if (startMode(gAnchor) && err == ENOENT && std::strcmp(name, hubFileName()) == 0) {
            if (ras & RAS1_DETAIL) RAS1_Printf(RAS1_THIS, __LINE__, "Unable to open %s, errno=%d (ENOENT)", path, err);
        } else {
            RAS1_Printf(RAS1_THIS, __LINE__, "Unable to open %s, errno=%d", path, err);
        }
    }
    return f;
}

LinkedList* WSQL_process_hub_file(WSQL_Anchor* anchor, FILE* stream) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    LinkedList* list = nullptr;
    WSQL_ResponseBuffer text;
    char line[kReadLine];
    bool ok = text.valid();
    while (ok && std::fgets(line, sizeof line, stream) != nullptr) ok = text.append(line) == WSQL_OK;
    KSH_XML doc;
    if (!ok) {
        RAS1_Printf(RAS1_THIS, __LINE__, "Unable to read the hub list file");
    } else if (doc.parseMessage(text.getBuffer(), static_cast<unsigned>(text.getLength())) != WSQL_OK) {
        RAS1_Printf(RAS1_THIS, __LINE__, "Hub list file does not parse: %s",
                    doc.getParseError() ? doc.getParseError() : "");
    } else {
        unsigned count = 0;
        if (doc.getArray("HUB", &count) == WSQL_OK) {
            for (KSH_DOMNode* h = doc.getCurrent(); h != nullptr; h = doc.getCurrent()) {
                if (!addFileHub(anchor, h, &list)) break;
                if (doc.nextNode() != WSQL_OK) break;
            }
        }
    }
    if (ras & RAS1_STATE) RAS1_Printf(RAS1_THIS, __LINE__, "%u hubs in the hub list file", list ? list->NumEntries() : 0u);
    return list;
}

LinkedList* WSQL_build_hub_list(WSQL_Anchor* anchor) {
    RAS1_FLOW(flow);
    LinkedList* list = nullptr;
    if (FILE* f = WSQL_open_file(hubFileName(), WSQL_GetFileDirectory(), "read")) {
        list = WSQL_process_hub_file(anchor, f);
        std::fclose(f);
    }
    if (startMode(anchor) && (anchor->flags & WSQL_ANCHOR_LOCALHUB) == 0) appendLocalHub(anchor, &list);
    if (list == nullptr && anchor != nullptr && !startMode(anchor)) list = defaultHubList();
    return list;
}

int WSQL_Add_New_Hub(const char* lmsName, const char* serviceName, const char* alias, const char* qualifier) {
    RAS1_FLOW(flow);
    BSS1_MutexLock serialised(&gRewriteLock);
    // Each hub costs a service thread for the gateway's life: the number is bounded.
    const unsigned limit = maxHubs();
    if (gHubList != nullptr && gHubList->NumEntries() >= limit) {
        RAS1_Printf(RAS1_THIS, __LINE__, "Hub %s not added: the gateway serves %u hubs, the most it may", alias, limit);
        return flow.rc(WSQL_NOMEM);
    }
    // The hub belongs to gHubList once added (and is gone when that failed).
    auto* hub = new WSQL_Hub(lmsName, serviceName, alias, qualifier);
    WSQL_HubStarter start = gHubStarter.load(std::memory_order_acquire);
    int rc = start != nullptr ? start(hub) : WSQL_NOTHING;
    if (start == nullptr) delete hub;  // no gateway serves hubs in this process
    if (rc == WSQL_OK) rc = addHubToFile(hub);
    return flow.rc(rc);
}

void WSQL_SetHubStarter(WSQL_HubStarter start) { gHubStarter.store(start, std::memory_order_release); }

int WSQL_Remove_Hubs(const char* list) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    BSS1_MutexLock serialised(&gRewriteLock);
    std::vector<int> targets;
    if (!removalTargets(list, &targets)) {
        RAS1_Printf(RAS1_THIS, __LINE__, "Hub removal list \"%s\" refused", list != nullptr ? list : "");
        return flow.rc(WSQL_BADINPUT);
    }
    for (int local : localHubPositions()) {
        for (int t : targets) {
            if (t != local) continue;
            RAS1_Printf(RAS1_THIS, __LINE__, "Hub removal list \"%s\" names the local hub (#%d): refused", list, t);
            return flow.rc(WSQL_BADINPUT);
        }
    }
    HubFileRewrite rw;
    int rc = rw.open();
    if (rc == WSQL_OK) {
        size_t nextIndex = 0;
        auto nextTarget = [&] { return nextIndex < targets.size() ? targets[nextIndex++] : -1; };
        int target = nextTarget();
        int counter = 0;
        bool lastBlank = false;
        char line[kRewriteLine];
        while (rw.readLine(line, sizeof line)) {
            const char* lt = std::strchr(line, '<');
            bool drop = false;
            if (lt != nullptr && opensHub(lt + 1)) {
                drop = ++counter == target;
                // A HUB written on one line ends on the line it begins.
                if (drop && std::strstr(lt, "</HUB>") != nullptr) target = nextTarget();
            } else if (lt != nullptr && counter == target) {
                drop = true;
                if (isClosingTag(lt + 1, "HUB")) target = nextTarget();
            }
            if (drop) continue;
            bool blank = isBlankLine(line);
            if (blank && lastBlank) continue;
            lastBlank = blank;
            rw.write(line);
        }
        rc = rw.finish();
    }
    if (ras & RAS1_STATE) RAS1_Printf(RAS1_THIS, __LINE__, "Remove hubs %s rc=%d", list ? list : "", rc);
    return flow.rc(rc);
}

int WSQL_Backup_and_Save(const char* name, const char* backupName, const char* newName) {
    RAS1_FLOW(flow);
    const char* dir = WSQL_GetFileDirectory();
    char file[kPathSize], backup[kPathSize], fresh[kPathSize];
    if (!buildPath(file, sizeof file, dir, name) || !buildPath(backup, sizeof backup, dir, backupName) ||
        !buildPath(fresh, sizeof fresh, dir, newName)) {
        return flow.rc(ENAMETOOLONG);
    }
    // The current file stays in place until the one rename that replaces
    // it: a reader, or a crash at any moment, always finds a whole hub list.
    (void)std::remove(backup);
    int rc = keepBackup(file, backup);
    if (rc != 0) {
        RAS1_Printf(RAS1_THIS, __LINE__, "Error: could not keep %s as %s: RC=%d", file, backup, rc);
    } else {
        rc = std::rename(fresh, file) == 0 ? 0 : errno;
        if (rc != 0) RAS1_Printf(RAS1_THIS, __LINE__, "Error: could not rename %s to %s: RC=%d", fresh, file, rc);
        else syncDirectory(dir);
    }
    return flow.rc(rc);
}
