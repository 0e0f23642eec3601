// sql1store: what every hub store has, whatever its backend (see
// sql1int.h): the dictionary, settings, users, the server registry with
// servers.conf, and the test hooks.
#include <limits.h>
#include <sodium.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/bss1.h"
#include "trace/ras1.h"
#include "sql_store/sql1int.h"

RAS1_UNIT("sql1store");

namespace {

thread_local std::string tLastError;

std::string upper(std::string_view s) {
    std::string u(s);
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

bool readFile(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    *out = ss.str();
    return true;
}

// "VV.RR" -> VVRR, or -1.
int versionNumber(const char* v) {
    if (v == nullptr || std::strlen(v) != 5 || !std::isdigit(static_cast<unsigned char>(v[0])) ||
        !std::isdigit(static_cast<unsigned char>(v[1])) || v[2] != '.' ||
        !std::isdigit(static_cast<unsigned char>(v[3])) || !std::isdigit(static_cast<unsigned char>(v[4]))) {
        return -1;
    }
    return ((v[0] - '0') * 10 + (v[1] - '0')) * 100 + (v[3] - '0') * 10 + (v[4] - '0');
}

bool useMinimalHash(int flag) {
    return flag != 0 || std::strcmp(BSS1_GetEnv("SQL1_PWHASH", ""), "min") == 0;
}

int hashPassword(const char* password, int minimalHash, char out[crypto_pwhash_STRBYTES]) {
    bool min = useMinimalHash(minimalHash);
    Sql1VerifySlot slot;  // a hashing costs what a verification does
    int rc = crypto_pwhash_str(out, password, std::strlen(password),
                               min ? crypto_pwhash_OPSLIMIT_MIN : crypto_pwhash_OPSLIMIT_INTERACTIVE,
                               min ? crypto_pwhash_MEMLIMIT_MIN : crypto_pwhash_MEMLIMIT_INTERACTIVE);
    return rc == 0 ? SQL1_OK : SQL1_ST_NOMEM;
}

// The first value of a row as text ("" for NULL).
std::string text(const char* const* values, int columns, int i) {
    return i < columns && values[i] != nullptr ? values[i] : "";
}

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
        if (!startsWithNoCase(uri, "sqlite:")) continue;  // the only other scheme known
        std::string p = uri.substr(7);
        *storePath = !p.empty() && p[0] == '/' ? p : r.home + "/" + p;
        return true;
    }
    return false;
}

// Store path of the server `name`; false when unknown.
bool serverStorePath(const std::string& name, std::string* storePath, bool* local) {
    Registry& r = registry();
    BSS1_MutexLock g(&r.mu);
    std::string key = upper(baseName(name));
    auto it = r.servers.find(key);
    *local = it != r.servers.end() && key == r.localName;
    if (it != r.servers.end()) {
        *storePath = it->second;
        return true;
    }
    return fromServersConf(r, baseName(name), storePath);
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

void Sql1_SetError(const std::string& text) { tLastError = text; }

const char* SQL1_LastError() { return tLastError.c_str(); }

std::string Sql1_Field16(const char* field) { return std::string(field, strnlen(field, 16)); }

std::string Sql1_Upper(std::string_view s) { return upper(s); }

bool Sql1_InternalName(const char* name) {
    return name != nullptr &&
           (startsWithNoCase(name, "CSIT_") || startsWithNoCase(name, "sqlite_") || startsWithNoCase(name, "pragma_"));
}

bool Sql1_IsPgUri(std::string_view path) {
    return startsWithNoCase(path, "postgresql://") || startsWithNoCase(path, "postgres://");
}

std::string_view Sql1_InputText(const SQL1_SqlVar& v) {
    const char* d = v.data;
    if (v.type == SQL1_T_VARCHAR || v.type == SQL1_T_NVARCHAR) return {d, std::min(v.length, v.maxLength)};
    // A set length gives the value; otherwise the value runs to the first
    // NUL within the maximum. Trailing blanks do not count.
    size_t n = v.length != 0 ? std::min(v.length, v.maxLength) : strnlen(d, v.maxLength);
    while (n > 0 && (d[n - 1] == ' ' || d[n - 1] == '\0')) n--;
    return {d, n};
}

void SQL1_RedactStore(const char* store, char* out, size_t size) {
    if (out == nullptr || size == 0) return;
    std::string s = store != nullptr ? store : "";
    if (Sql1_IsPgUri(s)) {
        // user:PASSWORD@ in the authority
        size_t from = s.find("://") + 3;
        size_t at = s.find('@', from);
        size_t slash = s.find('/', from);
        if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
            size_t colon = s.find(':', from);
            if (colon != std::string::npos && colon < at) s.replace(colon + 1, at - colon - 1, "***");
        }
        // password=... among the parameters
        for (size_t p = s.find('?'); p != std::string::npos; p = s.find('&', p + 1)) {
            if (strncasecmp(s.c_str() + p + 1, "password=", 9) != 0) continue;
            size_t b = p + 10;
            size_t e = s.find('&', b);
            s.replace(b, (e == std::string::npos ? s.size() : e) - b, "***");
        }
    }
    std::snprintf(out, size, "%s", s.c_str());
}

// ---------------------------------------------------------------------------
// Store
// ---------------------------------------------------------------------------

std::shared_ptr<Sql1Store> Sql1Store::make(const std::string& path) {
    return Sql1_IsPgUri(path) ? Sql1_NewPgStore(path) : Sql1_NewLiteStore(path);
}

int Sql1Store::load(const SQL1_StoreOptions* options, bool allowCreate, bool* created) {
    RAS1_FLOW(flow);
    if (options != nullptr && options->busyMillis > 0) busyMillis_ = options->busyMillis;
    *created = false;
    int rc = open(options, allowCreate, created);
    if (rc == SQL1_OK) rc = loadDictionary();
    if (rc == SQL1_OK) rc = dictionaryLoaded();
    if (rc == SQL1_OK) rc = loadSettings();
    if (rc == SQL1_OK) rc = applyOptions(options);
    if (rc != SQL1_OK) RAS1_Printf(RAS1_THIS, __LINE__, "store %s not opened, status %d: %s", display_.c_str(), rc, SQL1_LastError());
    return flow.rc(rc);
}

int Sql1Store::translate(const char* text, std::shared_ptr<const SQL1_Translation>* out, std::string* error) {
    constexpr size_t kKeptTranslations = 256;
    const SQL1_Dialect dial = dialect();
    std::string key;
    size_t hubEnd;
    {
        BSS1_MutexLock g(&mu_);
        key.reserve(1 + settings_.hubNode.size() + 1 + std::strlen(text));
        key.push_back(static_cast<char>('0' + static_cast<int>(dial)));
        key.append(settings_.hubNode);
        hubEnd = key.size();
        key.push_back('\0');
        key.append(text);
        auto it = translations_.find(key);
        if (it != translations_.end()) {
            *out = it->second;
            return SQL1_OK;
        }
    }
    auto tr = std::make_shared<SQL1_Translation>();
    int rc = SQL1_Translate(text, *this, key.substr(1, hubEnd - 1), tr.get(), dial);
    if (rc != SQL1_OK) {
        *error = tr->error;
        return rc;
    }
    BSS1_MutexLock g(&mu_);
    if (translations_.size() >= kKeptTranslations) translations_.clear();
    translations_.emplace(std::move(key), tr);
    *out = std::move(tr);
    return SQL1_OK;
}

int Sql1Store::newStoreData(const SQL1_StoreOptions* o, NewStore* data) {
    const char* dir = o != nullptr && o->dataDir != nullptr ? o->dataDir : BSS1_GetEnv("SQL1_STORE_DATA", nullptr);
    const char* admin = o != nullptr && o->adminUser != nullptr ? o->adminUser : "sysadmin";
    const char* password = o != nullptr ? o->adminPassword : nullptr;
    // User ids and passwords fill at most the 16 bytes of a login id field.
    if (dir == nullptr || password == nullptr || *password == '\0' || *admin == '\0' || std::strlen(admin) > 16 ||
        std::strlen(password) > 16) {
        Sql1_SetError("a new store needs its data folder and an administrator with a password of 1 to 16 characters");
        return SQL1_ST_BADARG;
    }
    if (!readFile(std::string(dir) + "/schema.sql", &data->schema) || !readFile(std::string(dir) + "/seed.sql", &data->seed)) {
        Sql1_SetError(std::string("cannot read schema.sql and seed.sql in ") + dir);
        return SQL1_ST_BADARG;
    }
    char hash[crypto_pwhash_STRBYTES];
    int rc = hashPassword(password, o->minimalHash, hash);
    data->admin = admin;
    data->hash = hash;
    return rc;
}

int Sql1Store::loadDictionary() {
    std::vector<Sql1DeclaredColumn> columns;
    int rc = declaredColumns(&columns);
    for (const Sql1DeclaredColumn& d : columns) {
        SQL1_DialTable& t = tables_[upper(d.table)];
        t.name = d.table;
        SQL1_DialColumn c;
        c.name = d.column;
        SQL1_TypeFromDecl(d.decl.c_str(), 256, &c.type, &c.maxLength);
        t.columns.push_back(std::move(c));
    }
    if (rc != SQL1_OK) return rc;
    return transaction(false, [&](Sql1Tx& tx) {
        return tx.run("SELECT TABLENAME, NODECOLUMN, VIATHRU, HISTTABLE, ACTION FROM CSIT_TABLES", {},
                      [&](const char* const* v, int n) {
                          auto it = tables_.find(upper(text(v, n, 0)));
                          if (it == tables_.end()) return;
                          it->second.nodeColumn = text(v, n, 1);
                          it->second.viaThru = std::atoi(text(v, n, 2).c_str()) != 0;
                          it->second.histTable = text(v, n, 3);
                          it->second.actionColumn = text(v, n, 4);
                      });
    });
}

int Sql1Store::loadSettings() {
    Sql1Settings s;
    int rc = transaction(false, [&](Sql1Tx& tx) {
        return tx.run("SELECT NAME, VALUE FROM \"SYSTEM.SERVERINFO\"", {}, [&](const char* const* v, int n) {
            std::string name = text(v, n, 0), value = text(v, n, 1);
            if (name == "VERSION" && versionNumber(value.c_str()) > 0) {
                s.version = value;
                s.versionNumber = versionNumber(value.c_str());
            } else if (name == "BUILD") {
                s.build = std::atoi(value.c_str());
            } else if (name == "HUBNODE") {
                s.hubNode = value;
            } else if (name == "VALIDATE") {
                s.validate = value != "N";
            } else if (name == "NLS") {
                s.nls = value != "N";
            }
        });
    });
    if (rc != SQL1_OK) return rc;
    BSS1_MutexLock g(&mu_);
    s.level = levelOverride_ > 0 ? levelOverride_ : s.versionNumber;
    settings_ = s;
    return SQL1_OK;
}

int Sql1Store::applyOptions(const SQL1_StoreOptions* o) {
    if (o == nullptr) return SQL1_OK;
    if (o->serverVersion != nullptr && versionNumber(o->serverVersion) < 0) {
        Sql1_SetError(std::string("server version must have the form VV.RR: ") + o->serverVersion);
        return SQL1_ST_BADARG;
    }
    std::vector<std::pair<std::string, std::string>> rows;
    if (o->serverVersion != nullptr) rows.emplace_back("VERSION", o->serverVersion);
    if (o->validate >= 0) rows.emplace_back("VALIDATE", o->validate ? "Y" : "N");
    if (o->nls >= 0) rows.emplace_back("NLS", o->nls ? "Y" : "N");
    {
        BSS1_MutexLock g(&mu_);
        if (o->level > 0) levelOverride_ = o->level;
    }
    int rc = SQL1_OK;
    if (!rows.empty()) {
        rc = transaction(true, [&](Sql1Tx& tx) {
            int st = SQL1_OK;
            for (size_t i = 0; st == SQL1_OK && i < rows.size(); i++) {
                st = tx.run("INSERT INTO \"SYSTEM.SERVERINFO\" (NAME, VALUE) VALUES (?, ?) "
                            "ON CONFLICT (NAME) DO UPDATE SET VALUE = excluded.VALUE",
                            {rows[i].first, rows[i].second}, nullptr);
            }
            return st;
        });
    }
    return rc == SQL1_OK ? loadSettings() : rc;
}

const SQL1_DialTable* Sql1Store::find(std::string_view tableName) const {
    auto it = tables_.find(upper(tableName));
    return it == tables_.end() ? nullptr : &it->second;
}

Sql1Settings Sql1Store::settings() const {
    BSS1_MutexLock g(&mu_);
    return settings_;
}

int Sql1Store::inject() {
    // Every statement asks: without an injection armed, no lock is taken.
    if (!injectArmed_.load(std::memory_order_acquire)) return SQL1_OK;
    BSS1_MutexLock g(&mu_);
    if (injectCount_ <= 0) return SQL1_OK;
    if (injectSkip_ > 0) {
        injectSkip_--;
        return SQL1_OK;
    }
    injectCount_--;
    Sql1_SetError("injected status " + std::to_string(injectStatus_));
    return injectStatus_;
}

void Sql1Store::setInjection(int status, int count, int skip) {
    BSS1_MutexLock g(&mu_);
    injectStatus_ = status;
    injectCount_ = count;
    injectSkip_ = skip;
    injectArmed_.store(count > 0, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Users
// ---------------------------------------------------------------------------

int Sql1Store::logon(const char* user, const char* password, const char* client, int* admin) {
    if (admin != nullptr) *admin = 0;
    if (!settings().validate) return SQL1_OK;
    if (*user == '\0') return SQL1_ST_LOGON_NOUSER;
    if (*password == '\0') return SQL1_ST_LOGON_NOPASSWORD;
    const std::string who(user), from(client != nullptr ? client : "");
    // A blocked user or address is refused before anything is looked at, so
    // that a guess costs nothing and tells nothing, not even a right one.
    int rc = guard_.check(who, from);
    if (rc != SQL1_OK) return rc;
    static unsigned char key[crypto_generichash_KEYBYTES];
    static BSS1_Once once;
    BSS1_InitializeOnce(&once, [](void*) { randombytes_buf(key, sizeof key); }, nullptr);
    UserRow row;
    bool found = false;
    rc = userRow(who, &row, &found);
    const std::string& stored = row.hash;
    if (rc != SQL1_OK) return rc;
    if (!found) {
        // Spend the time of a real check, so that the answer's delay does not
        // tell which user ids exist.
        static char dummy[crypto_pwhash_STRBYTES];
        static BSS1_Once dummyOnce;
        BSS1_InitializeOnce(&dummyOnce, [](void*) { (void)hashPassword("-", 0, dummy); }, nullptr);
        {
            Sql1VerifySlot slot;
            // Its outcome does not matter: the user does not exist either way.
            [[maybe_unused]] const int decoy = crypto_pwhash_str_verify(dummy, password, std::strlen(password));
        }
        guard_.failed(who, from);
        return SQL1_ST_LOGON_UNKNOWN;
    }
    if (row.enabled == "N") {
        guard_.failed(who, from);
        return SQL1_ST_LOGON_DISABLED;
    }

    // A keyed hash of the login, never the password itself, remembers a
    // successful check for a few minutes: Argon2 on every request would cost
    // tens of milliseconds and megabytes each.
    constexpr long long kVerifiedMillis = 300000;
    unsigned char digest[32];
    std::string msg = std::string(user) + '\0' + password;
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), key,
                       sizeof key);
    sodium_memzero(msg.data(), msg.size());
    std::string id(reinterpret_cast<char*>(digest), sizeof digest);
    long long now = BSS1_MonotonicMillis();
    bool cached = false;
    {
        BSS1_MutexLock g(&mu_);
        auto it = verified_.find(id);
        cached = it != verified_.end() && it->second.first == stored && it->second.second > now;
    }
    if (!cached) {
        Sql1VerifySlot slot;
        // The wait for the slot may have been long: failures counted meanwhile block this one too.
        rc = guard_.check(who, from);
        if (rc != SQL1_OK) return rc;
        if (crypto_pwhash_str_verify(stored.c_str(), password, std::strlen(password)) != 0) rc = SQL1_ST_LOGON_PASSWORD;
    }
    if (rc != SQL1_OK) {
        guard_.failed(who, from);
        return rc;
    }
    if (!cached) {
        BSS1_MutexLock g(&mu_);
        if (verified_.size() >= 256) verified_.clear();
        verified_[id] = {stored, now + kVerifiedMillis};
    }
    if (admin != nullptr) *admin = row.admin == "Y" ? 1 : 0;
    return SQL1_OK;
}

int Sql1Store::userRow(const std::string& user, UserRow* row, bool* found) {
    // The token is taken before the read: a change committed meanwhile
    // leaves a row kept under a token that no longer matches.
    const uint64_t token = usersToken();
    if (token != 0) {
        BSS1_MutexLock g(&mu_);
        auto it = users_.find(user);
        if (it != users_.end() && it->second.token == token) {
            *row = it->second;
            *found = true;
            return SQL1_OK;
        }
    }
    int rc = transaction(false, [&](Sql1Tx& tx) {
        return tx.run("SELECT PWHASH, ENABLED, ADMIN FROM CSIT_USERS WHERE USERID = ?", {user},
                      [&](const char* const* v, int n) {
                          row->hash = text(v, n, 0);
                          row->enabled = text(v, n, 1);
                          row->admin = text(v, n, 2);
                          *found = true;
                      });
    });
    if (rc == SQL1_OK && *found && token != 0) {
        row->token = token;
        BSS1_MutexLock g(&mu_);
        if (users_.size() >= 256) users_.clear();
        users_[user] = *row;
    }
    return rc;
}

void Sql1Store::forgetUsers() {
    usersChanged();
    BSS1_MutexLock g(&mu_);
    verified_.clear();
    users_.clear();
}

int Sql1Store::setUser(const char* user, const char* password, int enabled, int minimalHash) {
    if (user == nullptr || password == nullptr || *user == '\0' || std::strlen(user) > 16 || *password == '\0' ||
        std::strlen(password) > 16) {
        Sql1_SetError("user id and password must have 1 to 16 characters");
        return SQL1_ST_BADARG;
    }
    char hash[crypto_pwhash_STRBYTES];
    int rc = hashPassword(password, minimalHash, hash);
    if (rc != SQL1_OK) return rc;
    // An existing user keeps its administrator flag.
    rc = transaction(true, [&](Sql1Tx& tx) {
        return tx.run("INSERT INTO CSIT_USERS (USERID, PWHASH, ENABLED) VALUES (?, ?, ?) "
                      "ON CONFLICT (USERID) DO UPDATE SET PWHASH = excluded.PWHASH, ENABLED = excluded.ENABLED",
                      {user, hash, enabled ? "Y" : "N"}, nullptr);
    });
    forgetUsers();
    return rc;
}

namespace {

bool validCredential(const char* text) { return text != nullptr && *text != '\0' && std::strlen(text) <= 16; }

// The hash to store for a new user or password (`hash`: crypto_pwhash_STRBYTES
// bytes), after the user id and password are checked.
int credentialHash(const char* user, const char* password, int minimalHash, char* hash) {
    if (!validCredential(user) || !validCredential(password)) {
        Sql1_SetError("user id and password must have 1 to 16 characters");
        return SQL1_ST_BADARG;
    }
    return hashPassword(password, minimalHash, hash);
}

}  // namespace

int Sql1Store::addUser(const char* user, const char* password, int admin, int minimalHash) {
    char hash[crypto_pwhash_STRBYTES];
    int rc = credentialHash(user, password, minimalHash, hash);
    if (rc != SQL1_OK) return rc;
    rc = transaction(true, [&](Sql1Tx& tx) {
        return tx.run("INSERT INTO CSIT_USERS (USERID, PWHASH, ENABLED, ADMIN) VALUES (?, ?, 'Y', ?)",
                      {user, hash, admin ? "Y" : "N"}, nullptr);
    });
    if (rc == SQL1_ST_CONSTRAINT) Sql1_SetError(std::string("a user ") + user + " exists already");
    if (rc == SQL1_OK) forgetUsers();
    return rc;
}

int Sql1Store::setPassword(const char* user, const char* password, int minimalHash) {
    char hash[crypto_pwhash_STRBYTES];
    int rc = credentialHash(user, password, minimalHash, hash);
    if (rc != SQL1_OK) return rc;
    bool found = false;
    rc = transaction(true, [&](Sql1Tx& tx) {
        return tx.run("UPDATE CSIT_USERS SET PWHASH = ? WHERE USERID = ? RETURNING USERID", {hash, user},
                      [&](const char* const*, int) { found = true; });
    });
    if (rc == SQL1_OK && !found) {
        Sql1_SetError(std::string("no user ") + user);
        rc = SQL1_ST_NOTFOUND;
    }
    forgetUsers();
    return rc;
}

int Sql1Store::removeUser(const char* user) {
    if (!validCredential(user)) {
        Sql1_SetError("a user id has 1 to 16 characters");
        return SQL1_ST_BADARG;
    }
    // The last administrator stays: without one nobody could log on to manage the hub.
    bool found = false, lastAdmin = false;
    int rc = transaction(true, [&](Sql1Tx& tx) {
        int st = tx.run("SELECT CASE WHEN ADMIN = 'Y' AND (SELECT count(*) FROM CSIT_USERS WHERE ADMIN = 'Y') = 1 "
                        "THEN 1 ELSE 0 END FROM CSIT_USERS WHERE USERID = ?",
                        {user}, [&](const char* const* v, int n) {
                            found = true;
                            lastAdmin = text(v, n, 0) == "1";
                        });
        if (st == SQL1_OK && found && !lastAdmin) st = tx.run("DELETE FROM CSIT_USERS WHERE USERID = ?", {user}, nullptr);
        return st;
    });
    if (rc == SQL1_OK && !found) {
        Sql1_SetError(std::string("no user ") + user);
        rc = SQL1_ST_NOTFOUND;
    } else if (rc == SQL1_OK && lastAdmin) {
        Sql1_SetError(std::string(user) + " is the last administrator");
        rc = SQL1_ST_DENIED;
    }
    forgetUsers();
    return rc;
}

int Sql1Store::listUsers(SQL1_UserCallback each, void* context) {
    return transaction(false, [&](Sql1Tx& tx) {
        return tx.run("SELECT USERID, CASE WHEN ADMIN = 'Y' THEN 1 ELSE 0 END, CASE WHEN ENABLED <> 'N' THEN 1 ELSE 0 END "
                      "FROM CSIT_USERS ORDER BY USERID",
                      {}, [&](const char* const* v, int n) {
                          if (each != nullptr)
                              each(context, text(v, n, 0).c_str(), text(v, n, 1) == "1", text(v, n, 2) == "1");
                      });
    });
}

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
    std::string sp = serverPath != nullptr ? serverPath : "";
    std::string storePath;
    bool local = false;
    size_t sock = sp.find("NCS:{SOCKET=");
    if (startsWithNoCase(sp, "sqlite:")) {
        storePath = sp.substr(7);
    } else if (Sql1_IsPgUri(sp)) {
        storePath = sp;
    } else if (sock != std::string::npos) {
        size_t b = sock + 12;
        size_t e = sp.find('}', b);
        if (e == std::string::npos || !serverStorePath(sp.substr(b, e - b), &storePath, &local)) storePath.clear();
    } else if (startsWithNoCase(sp, "CT/DS:")) {
        Registry& r = registry();
        BSS1_MutexLock g(&r.mu);
        auto it = r.servers.find(r.localName);
        if (it != r.servers.end() && !r.localName.empty()) storePath = it->second;
    } else if (!sp.empty() && !serverStorePath(sp, &storePath, &local)) {
        storePath.clear();
    }
    if (storePath.empty()) {
        Sql1_SetError("no server for path " + sp);
        *rc = SQL1_ST_NOTFOUND;
        return nullptr;
    }
    return Sql1_OpenStore(storePath, nullptr, false, rc);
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
    std::string key = upper(baseName(lmsName));
    r.servers[key] = Sql1_IsPgUri(storePath) ? std::string(storePath) : canonical(storePath);
    if (options != nullptr && options->local) r.localName = key;
    char shown[512];
    SQL1_RedactStore(storePath, shown, sizeof shown);
    RAS1_Printf(RAS1_THIS, __LINE__, "server %s registered with store %s", lmsName, shown);
    return SQL1_OK;
}

void SQL1_SetHome(const char* homeDir) {
    Registry& r = registry();
    BSS1_MutexLock g(&r.mu);
    r.home = homeDir != nullptr && *homeDir != '\0' ? homeDir : ".";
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

int SQL1_SetUser(const char* storePath, const char* userId, const char* password, int enabled, int minimalHash) {
    int rc = SQL1_OK;
    std::shared_ptr<Sql1Store> store = Sql1_OpenStore(storePath != nullptr ? storePath : "", nullptr, false, &rc);
    return store == nullptr ? rc : store->setUser(userId, password, enabled, minimalHash);
}

namespace {

// The store at `path`, which must exist already; null with *rc otherwise.
std::shared_ptr<Sql1Store> existingStore(const char* path, int* rc) {
    *rc = SQL1_OK;
    return Sql1_OpenStore(path != nullptr ? path : "", nullptr, false, rc);
}

}  // namespace

int SQL1_AddUser(const char* storePath, const char* userId, const char* password, int admin, int minimalHash) {
    int rc = SQL1_OK;
    std::shared_ptr<Sql1Store> store = existingStore(storePath, &rc);
    return store == nullptr ? rc : store->addUser(userId, password, admin, minimalHash);
}

int SQL1_SetPassword(const char* storePath, const char* userId, const char* password, int minimalHash) {
    int rc = SQL1_OK;
    std::shared_ptr<Sql1Store> store = existingStore(storePath, &rc);
    return store == nullptr ? rc : store->setPassword(userId, password, minimalHash);
}

int SQL1_RemoveUser(const char* storePath, const char* userId) {
    int rc = SQL1_OK;
    std::shared_ptr<Sql1Store> store = existingStore(storePath, &rc);
    return store == nullptr ? rc : store->removeUser(userId);
}

int SQL1_ListUsers(const char* storePath, SQL1_UserCallback each, void* context) {
    int rc = SQL1_OK;
    std::shared_ptr<Sql1Store> store = existingStore(storePath, &rc);
    return store == nullptr ? rc : store->listUsers(each, context);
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
    }
}

int SQL1_StoreExec(const char* path, const char* sql, SQL1_RowCallback row, void* context) {
    if (path == nullptr || sql == nullptr) return SQL1_ST_STALE;
    return Sql1_IsPgUri(path) ? Sql1_PgExec(path, sql, row, context) : Sql1_LiteExec(path, sql, row, context);
}
