// opclictx: the server context and the login session on disk.
#include "opclictx.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/bss1.h"
#include "base/bss1file.h"
#include "base/bss1text.h"
#include "trace/ras1.h"
#include "secrets/sec1.h"

RAS1_UNIT("opclictx");

namespace {

std::atomic<OPCLI_Context*> activeContext{nullptr};

const char kSessionFile[] = "session";
// The key an earlier login sealed its password with; removed on sight.
const char kOldKeyFile[] = "session.key";
constexpr size_t kTokenLength = 64;

long envMillis(const char* name, long dflt) {
    const char* v = BSS1_GetEnv(name, nullptr);
    if (!v) return dflt;
    char* end = nullptr;
    long n = strtol(v, &end, 10);
    return (end && *end == '\0' && n > 0) ? n : dflt;
}

// Reads the whole file at `path` into *out. 0, 5 when it does not exist, 8.
int readFile(const std::string& path, std::string* out) {
    int err = BSS1_ReadFile(path, out);
    return err == 0 ? OPCLI_OK : err == ENOENT ? OPCLI_NOTFOUND : OPCLI_FAULT;
}

int ensureDir(const std::string& dir) {
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? OPCLI_OK : OPCLI_FAULT;
    return mkdir(dir.c_str(), 0700) == 0 ? OPCLI_OK : OPCLI_FAULT;
}

// Removes `path`; one that is not there is no fault.
int removeFile(const std::string& path) { return unlink(path.c_str()) == 0 || errno == ENOENT ? OPCLI_OK : OPCLI_FAULT; }

bool hasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// The session file's text; the token line comes last.
std::string sessionText(const OPCLI_Session& s) {
    std::string text = "# opcli session: written by \"opcli login\", removed by \"opcli logout\"\n";
    text += "server=" + s.server + "\n";
    text += "user=" + s.user + "\n";
    text += "hub=" + s.hub + "\n";
    if (!s.caFile.empty()) text += "cacert=" + s.caFile + "\n";
    if (s.insecure) text += "insecure=1\n";
    text += "token=" + s.token + "\n";
    return text;
}

// Reads the KEY=VALUE lines of `text` into *s. 0, or 6 for a line without "=".
int parseSession(const std::string& text, OPCLI_Session* s) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) return OPCLI_BADINPUT;
        std::string k = line.substr(0, eq), v = line.substr(eq + 1);
        if (k == "server") s->server = v;
        else if (k == "user") s->user = v;
        else if (k == "hub") s->hub = v;
        else if (k == "cacert") s->caFile = v;
        else if (k == "insecure") s->insecure = v == "1";
        else if (k == "token") s->token = v;
    }
    return OPCLI_OK;
}

}  // namespace

bool OPCLI_IsToken(const std::string& text) {
    if (text.size() != kTokenLength) return false;
    for (char c : text)
        if (!isxdigit((unsigned char)c)) return false;
    return true;
}

std::string OPCLI_SessionDir() {
    const char* home = BSS1_GetEnv("OPCLI_HOME", nullptr);
    if (home) return home;
    return std::string(BSS1_GetEnv("HOME", ".")) + "/.opcli";
}

int OPCLI_CheckSessionDir() {
    std::string dir = OPCLI_SessionDir();
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return errno == ENOENT ? OPCLI_OK : OPCLI_FAULT;
    return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 ? OPCLI_OK : OPCLI_UNSAFE;
}

int OPCLI_SaveSession(const OPCLI_Session& s) {
    RAS1_FLOW(flow);
    int rc = OPCLI_CheckSessionDir();
    if (rc != OPCLI_OK) return flow.rc(rc);
    if (hasLineBreak(s.server) || hasLineBreak(s.user) || hasLineBreak(s.hub) || hasLineBreak(s.caFile) ||
        !OPCLI_IsToken(s.token))
        rc = OPCLI_BADINPUT;
    std::string dir = OPCLI_SessionDir();
    if (rc == OPCLI_OK) rc = ensureDir(dir);
    if (rc == OPCLI_OK) {
        std::string text = sessionText(s);
        std::string path = dir + "/" + kSessionFile;
        rc = BSS1_ReplaceFile(path.c_str(), text.data(), text.size(), 0600) == 0 ? OPCLI_OK : OPCLI_FAULT;
        SEC1_Wipe(&text[0], text.size());
    }
    if (rc == OPCLI_OK) rc = removeFile(dir + "/" + kOldKeyFile);
    if (rc) RAS1_Printf(RAS1_THIS, __LINE__, "Unable to save the session in %s (%d)", dir.c_str(), rc);
    return flow.rc(rc);
}

int OPCLI_LoadSession(OPCLI_Session* s) {
    RAS1_FLOW(flow);
    std::string dir = OPCLI_SessionDir();
    std::string text;
    int rc = OPCLI_CheckSessionDir();
    if (rc == OPCLI_OK) rc = readFile(dir + "/" + kSessionFile, &text);
    *s = OPCLI_Session();
    if (rc == OPCLI_OK) rc = parseSession(text, s);
    // A file of an earlier login holds a sealed password and no token.
    if (rc == OPCLI_OK && (s->server.empty() || !OPCLI_IsToken(s->token))) rc = OPCLI_BADINPUT;
    if (!text.empty()) SEC1_Wipe(&text[0], text.size());
    if (rc != OPCLI_OK) *s = OPCLI_Session();
    if (rc != OPCLI_OK && rc != OPCLI_NOTFOUND) RAS1_Printf(RAS1_THIS, __LINE__, "Session in %s not usable (%d)", dir.c_str(), rc);
    return flow.rc(rc);
}

int OPCLI_RemoveSession() {
    if (int rc = OPCLI_CheckSessionDir(); rc != OPCLI_OK) return rc;
    std::string dir = OPCLI_SessionDir();
    if (removeFile(dir + "/" + kOldKeyFile) != OPCLI_OK) return OPCLI_FAULT;
    std::string path = dir + "/" + kSessionFile;
    if (unlink(path.c_str()) == 0) return OPCLI_OK;
    return errno == ENOENT ? OPCLI_NOTFOUND : OPCLI_FAULT;
}

int OPCLI_RemoveOldSession() {
    if (int rc = OPCLI_CheckSessionDir(); rc != OPCLI_OK) return rc;
    std::string dir = OPCLI_SessionDir();
    OPCLI_Session s;
    int rc = OPCLI_LoadSession(&s) == OPCLI_BADINPUT ? removeFile(dir + "/" + kSessionFile) : OPCLI_OK;
    if (removeFile(dir + "/" + kOldKeyFile) != OPCLI_OK) rc = OPCLI_FAULT;
    return rc;
}

OPCLI_Context::OPCLI_Context() {
    connectTimeoutMs = envMillis("OPCLI_CONNECT_TIMEOUT_MS", connectTimeoutMs);
    totalTimeoutMs = envMillis("OPCLI_TIMEOUT_MS", totalTimeoutMs);
}

OPCLI_Context::~OPCLI_Context() {
    if (!token.empty()) SEC1_Wipe(&token[0], token.size());
    OPCLI_Context* self = this;
    activeContext.compare_exchange_strong(self, nullptr);
}

void OPCLI_Context::useSession(const OPCLI_Session& s) {
    serverUrl = s.server;
    user = s.user;
    token = s.token;
    hub = s.hub;
    caFile = s.caFile;
    insecure = s.insecure;
    loggedIn = true;
}

OPCLI_Context* OPCLI_Context::active() { return activeContext.load(); }
void OPCLI_Context::setActive(OPCLI_Context* ctx) { activeContext.store(ctx); }
