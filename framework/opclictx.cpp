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
#include <vector>

#include "base/bss1.h"
#include "base/bss1file.h"
#include "base/bss1text.h"
#include "trace/ras1.h"
#include "secrets/sec1.h"

// Keeps the login session on disk and holds the per-run server context. OPCLI_SaveSession checks
// the session folder and validates the fields. It then creates the folder and key when missing,
// seals the token and replaces the session file. OPCLI_LoadSession goes back through readFile,
// parseSession and openToken, and empties *s on any failure. The save, load and remove calls each
// start with OPCLI_CheckSessionDir, so an unsafe folder yields 9 before any file is touched.
// OPCLI_Context takes its fields from a loaded session through useSession and reads its time
// limits from the environment. One context at a time can be published through a process-wide
// atomic pointer that its destructor clears.
RAS1_UNIT("opclictx");

namespace {

// The active context: set by setActive, read by active(), and cleared by a destructor only while
// it still points at that destructor's context.
std::atomic<OPCLI_Context*> activeContext{nullptr};

const char kSessionFile[] = "session";
// The key the token is sealed with (an earlier login sealed its password
// with the same file).
const char kKeyFile[] = "session.key";
// The token's seal: "v2:" and the hex of the sealed token. An earlier login
// kept "password=v1:..." instead.
const char kSealPrefix[] = "v2:";
constexpr size_t kTokenLength = 64;

// Takes the variable only when it is a positive decimal with nothing after it: "2500" gives 2500,
// while unset, "", "0", "-1" and "2500ms" all give dflt.
long envMillis(const char* name, long dflt) {
    const char* v = BSS1_GetEnv(name, nullptr);
    if (!v) return dflt;
    char* end = nullptr;
    long n = strtol(v, &end, 10);
    return (end && *end == '\0' && n > 0) ? n : dflt;
}

// Reads the whole file at `path` into *out. 0, 5 when it does not exist, 8.
int readFile(const std::string& path, std::string* out) {
    // Only ENOENT maps to 5 and every other nonzero result to 8, so callers can tell "no session
    // yet" from a read failure.
    int err = BSS1_ReadFile(path, out);
    return err == 0 ? OPCLI_OK : err == ENOENT ? OPCLI_NOTFOUND : OPCLI_FAULT;
}

int ensureDir(const std::string& dir) {
    struct stat st;
    // An existing folder is accepted with whatever mode it has, because OPCLI_CheckSessionDir
    // judges it. An existing non-folder is 8. Only a missing folder is made, one level deep with
    // 0700, so a missing parent makes mkdir fail with 8.
    if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? OPCLI_OK : OPCLI_FAULT;
    return mkdir(dir.c_str(), 0700) == 0 ? OPCLI_OK : OPCLI_FAULT;
}

// Two lowercase digits per byte, high nibble first: byte 0xA5 becomes "a5".
std::string toHex(const unsigned char* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; i++) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Fails on odd length or any non-hex character and accepts either case, so "A5" and "a5" both give
// 0xA5. An empty text succeeds with an empty vector.
bool fromHex(const std::string& text, std::vector<unsigned char>* out) {
    if (text.size() % 2) return false;
    out->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
    return true;
}

// Loads the secret key, creating it when `create` is set and it is missing.
// A missing key, or one that group or others may access, is refused (6).
int loadKey(const std::string& dir, bool create, unsigned char key[SEC1_KEY_SIZE]) {
    std::string path = dir + "/" + kKeyFile;
    // sealToken passes create as true and openToken passes false, so loading a session never
    // creates a key and a missing key reads as 6.
    int rc = SEC1_LoadKey(path.c_str(), create ? 1 : 0, key);
    if (rc == SEC1_OK) return OPCLI_OK;
    return rc == SEC1_NOTFOUND || rc == SEC1_REFUSED ? OPCLI_BADINPUT : OPCLI_FAULT;
}

// The token sealed with the folder's key (made when missing): "v2:HEX".
int sealToken(const std::string& dir, const std::string& token, std::string* sealedText) {
    unsigned char key[SEC1_KEY_SIZE];
    int rc = loadKey(dir, true, key);
    // Room for the token plus the seal's fixed overhead. length receives the bytes actually
    // written, and only those are hex-encoded. A 64-character token gives 64 + SEC1_SEAL_OVERHEAD
    // bytes, twice that in hex after "v2:".
    std::vector<unsigned char> sealed(token.size() + SEC1_SEAL_OVERHEAD);
    size_t length = 0;
    if (rc == OPCLI_OK && SEC1_Seal(key, token.data(), token.size(), sealed.data(), sealed.size(), &length) != SEC1_OK)
        rc = OPCLI_FAULT;
    if (rc == OPCLI_OK) *sealedText = kSealPrefix + toHex(sealed.data(), length);
    // The key is wiped on every path, including a failed load or seal.
    SEC1_Wipe(key, sizeof key);
    return rc;
}

// The token of a "v2:HEX" seal; 6 for another form, a wrong key or a seal
// that was changed.
int openToken(const std::string& dir, const std::string& sealedText, std::string* token) {
    std::vector<unsigned char> sealed;
    // The prefix length without the terminating zero: 3 for "v2:".
    const size_t prefix = sizeof kSealPrefix - 1;
    // Requiring at least SEC1_SEAL_OVERHEAD sealed bytes keeps the size subtraction below from
    // wrapping around.
    if (sealedText.compare(0, prefix, kSealPrefix) != 0 || !fromHex(sealedText.substr(prefix), &sealed) ||
        sealed.size() < SEC1_SEAL_OVERHEAD)
        return OPCLI_BADINPUT;
    unsigned char key[SEC1_KEY_SIZE];
    int rc = loadKey(dir, false, key);
    if (rc != OPCLI_OK) return rc;
    // length, not a terminator, bounds the token taken from this buffer.
    std::vector<char> clear(sealed.size() - SEC1_SEAL_OVERHEAD + 1);
    size_t length = 0;
    int src = SEC1_Open(key, sealed.data(), sealed.size(), clear.data(), clear.size(), &length);
    // The key is wiped as soon as the open is done, and the clear buffer is wiped after its text
    // is copied into *token.
    SEC1_Wipe(key, sizeof key);
    if (src == SEC1_OK) token->assign(clear.data(), length);
    else rc = src == SEC1_REFUSED ? OPCLI_BADINPUT : OPCLI_FAULT;
    SEC1_Wipe(clear.data(), clear.size());
    return rc;
}

// Removes `path`; one that is not there is no fault.
int removeFile(const std::string& path) { return unlink(path.c_str()) == 0 || errno == ENOENT ? OPCLI_OK : OPCLI_FAULT; }

// A value with a line break could add its own lines, e.g. a user of "a\nserver=x" would add a
// second server line that parseSession takes as the later, winning value.
bool hasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// The session file's text; the sealed token's line comes last.
std::string sessionText(const OPCLI_Session& s, const std::string& sealedToken) {
    std::string text = "# opcli session: written by \"opcli login\", removed by \"opcli logout\"\n";
    text += "server=" + s.server + "\n";
    text += "user=" + s.user + "\n";
    text += "hub=" + s.hub + "\n";
    if (!s.caFile.empty()) text += "cacert=" + s.caFile + "\n";
    if (s.insecure) text += "insecure=1\n";
    text += "token=" + sealedToken + "\n";
    return text;
}

// Reads the KEY=VALUE lines of `text` into *s. 0, or 6 for a line without "=".
int parseSession(const std::string& text, OPCLI_Session* s, std::string* sealedToken) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        // On the last line end equals text.size(), so pos passes the end and the loop stops.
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
        else if (k == "token") *sealedToken = v;
    }
    return OPCLI_OK;
}

}  // namespace

// Either case of hex digit passes, although toHex writes lowercase.
bool OPCLI_IsToken(const std::string& text) {
    if (text.size() != kTokenLength) return false;
    for (char c : text)
        if (!isxdigit((unsigned char)c)) return false;
    return true;
}

std::string OPCLI_SessionDir() {
    // A set OPCLI_HOME is used as given, without ".opcli" appended. With HOME unset the folder is
    // "./.opcli".
    const char* home = BSS1_GetEnv("OPCLI_HOME", nullptr);
    if (home) return home;
    return std::string(BSS1_GetEnv("HOME", ".")) + "/.opcli";
}

int OPCLI_CheckSessionDir() {
    std::string dir = OPCLI_SessionDir();
    struct stat st;
    // A missing folder is acceptable because saving creates it with 0700; any other stat failure
    // is 8.
    if (stat(dir.c_str(), &st) != 0) return errno == ENOENT ? OPCLI_OK : OPCLI_FAULT;
    // Only owner and write bits are checked: a folder of the effective user with mode 0755 passes,
    // while 0775 or another owner gives 9.
    return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 ? OPCLI_OK : OPCLI_UNSAFE;
}

int OPCLI_SaveSession(const OPCLI_Session& s) {
    RAS1_FLOW(flow);
    int rc = OPCLI_CheckSessionDir();
    // The folder is checked first, so an unsafe folder reports 9 even when s is also malformed.
    if (rc != OPCLI_OK) return flow.rc(rc);
    if (hasLineBreak(s.server) || hasLineBreak(s.user) || hasLineBreak(s.hub) || hasLineBreak(s.caFile) ||
        !OPCLI_IsToken(s.token))
        rc = OPCLI_BADINPUT;
    std::string dir = OPCLI_SessionDir();
    // Each step runs only while rc is still 0, so the first failure skips the rest and is logged
    // once below.
    if (rc == OPCLI_OK) rc = ensureDir(dir);
    std::string sealed;
    if (rc == OPCLI_OK) rc = sealToken(dir, s.token, &sealed);
    if (rc == OPCLI_OK) {
        std::string text = sessionText(s, sealed);
        std::string path = dir + "/" + kSessionFile;
        rc = BSS1_ReplaceFile(path.c_str(), text.data(), text.size(), 0600) == 0 ? OPCLI_OK : OPCLI_FAULT;
    }
    // Only the folder and the code are traced, never the token or its seal.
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
    std::string sealed;
    if (rc == OPCLI_OK) rc = parseSession(text, s, &sealed);
    // A file of an earlier login holds a sealed password and no token.
    if (rc == OPCLI_OK && (s->server.empty() || sealed.empty())) rc = OPCLI_BADINPUT;
    if (rc == OPCLI_OK) rc = openToken(dir, sealed, &s->token);
    // The opened text must also have a token's form, so a seal of anything else reads as 6.
    if (rc == OPCLI_OK && !OPCLI_IsToken(s->token)) rc = OPCLI_BADINPUT;
    // Empties *s again so that no fields parsed before a failure are returned.
    if (rc != OPCLI_OK) *s = OPCLI_Session();
    // 5 only means nobody logged in yet, so it is not traced.
    if (rc != OPCLI_OK && rc != OPCLI_NOTFOUND) RAS1_Printf(RAS1_THIS, __LINE__, "Session in %s not usable (%d)", dir.c_str(), rc);
    return flow.rc(rc);
}

int OPCLI_RemoveSession() {
    if (int rc = OPCLI_CheckSessionDir(); rc != OPCLI_OK) return rc;
    std::string path = OPCLI_SessionDir() + "/" + kSessionFile;
    // Only the session file goes; session.key stays and the next save seals with it.
    if (unlink(path.c_str()) == 0) return OPCLI_OK;
    return errno == ENOENT ? OPCLI_NOTFOUND : OPCLI_FAULT;
}

int OPCLI_RemoveOldSession() {
    if (int rc = OPCLI_CheckSessionDir(); rc != OPCLI_OK) return rc;
    std::string dir = OPCLI_SessionDir();
    OPCLI_Session s;
    // Only a 6 from loading deletes the file, and the result is then that removal's. Success, 5
    // and 8 leave the file and return 0.
    return OPCLI_LoadSession(&s) == OPCLI_BADINPUT ? removeFile(dir + "/" + kSessionFile) : OPCLI_OK;
}

OPCLI_Context::OPCLI_Context() {
    // Invalid or unset variables keep the member defaults of 5000 and 60000 ms.
    connectTimeoutMs = envMillis("OPCLI_CONNECT_TIMEOUT_MS", connectTimeoutMs);
    totalTimeoutMs = envMillis("OPCLI_TIMEOUT_MS", totalTimeoutMs);
}

OPCLI_Context::~OPCLI_Context() {
    // Overwrites the token's bytes before the string releases its storage.
    if (!token.empty()) SEC1_Wipe(&token[0], token.size());
    OPCLI_Context* self = this;
    // Clears the shared pointer only when it holds this context, so destroying an inactive context
    // leaves the active one in place.
    activeContext.compare_exchange_strong(self, nullptr);
}

void OPCLI_Context::useSession(const OPCLI_Session& s) {
    serverUrl = s.server;
    user = s.user;
    // A copy: the caller's OPCLI_Session keeps its own token, which this destructor does not wipe.
    token = s.token;
    hub = s.hub;
    caFile = s.caFile;
    insecure = s.insecure;
    loggedIn = true;
}

OPCLI_Context* OPCLI_Context::active() { return activeContext.load(); }
void OPCLI_Context::setActive(OPCLI_Context* ctx) { activeContext.store(ctx); }
