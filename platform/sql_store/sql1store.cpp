// sql1store: what every hub store has, whatever its backend (see
// sql1int.h): the dictionary, the settings and the test hooks, with the
// layer's small helpers. Users and logon are in sql1users.cpp, the server
// registry with servers.conf in sql1registry.cpp (same trace unit).
#include <sodium.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/bss1.h"
#include "base/bss1text.h"
#include "trace/ras1.h"
#include "sql_store/sql1int.h"

RAS1_UNIT("sql1store");

namespace {

// Each thread sees only its own last error, so one thread's failure never overwrites the text
// another thread is about to read.
thread_local std::string tLastError;

std::string upper(std::string_view s) {
    std::string u(s);
    // The cast to unsigned char keeps bytes above 127 from reaching toupper as negative values.
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

// "VV.RR" -> VVRR, or -1.
int versionNumber(const char* v) {
    if (v == nullptr || std::strlen(v) != 5 || !std::isdigit(static_cast<unsigned char>(v[0])) ||
        !std::isdigit(static_cast<unsigned char>(v[1])) || v[2] != '.' ||
        !std::isdigit(static_cast<unsigned char>(v[3])) || !std::isdigit(static_cast<unsigned char>(v[4]))) {
        return -1;
    }
    // For example "05.30" gives (0*10+5)*100 + 3*10+0 = 530, while "5.3" or "05-30" fail the
    // checks above and give -1.
    return ((v[0] - '0') * 10 + (v[1] - '0')) * 100 + (v[3] - '0') * 10 + (v[4] - '0');
}

}  // namespace

std::string Sql1_RowText(const char* const* values, int columns, int i) {
    // A column past the row's end and an SQL NULL both read as "", so a caller that must tell NULL
    // from empty tests values[i] itself.
    return i < columns && values[i] != nullptr ? values[i] : "";
}

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

void Sql1_SetError(const std::string& text) { tLastError = text; }

// The pointer stays valid only until this thread's next Sql1_SetError.
const char* SQL1_LastError() { return tLastError.c_str(); }

// Reads at most 16 bytes, so a field filled to 16 with no NUL still yields all 16 characters.
std::string Sql1_Field16(const char* field) { return std::string(field, strnlen(field, 16)); }

std::string Sql1_Upper(std::string_view s) { return upper(s); }

bool Sql1_InternalName(const char* name) {
    return name != nullptr &&
           (BSS1_StartsWithNoCase(name, "CSIT_") || BSS1_StartsWithNoCase(name, "sqlite_") || BSS1_StartsWithNoCase(name, "pragma_"));
}

bool Sql1_IsPgUri(std::string_view path) {
    return BSS1_StartsWithNoCase(path, "postgresql://") || BSS1_StartsWithNoCase(path, "postgres://");
}

std::string_view Sql1_InputText(const SQL1_SqlVar& v) {
    const char* d = v.data;
    // VARCHAR and NVARCHAR keep their trailing blanks; other types are trimmed below, e.g. length
    // 0, maxLength 8 and "AB  " followed by NUL gives strnlen 4, trimmed to "AB".
    if (v.type == SQL1_T_VARCHAR || v.type == SQL1_T_NVARCHAR) return {d, std::min(v.length, v.maxLength)};
    // A set length gives the value; otherwise the value runs to the first
    // NUL within the maximum. Trailing blanks do not count.
    size_t n = v.length != 0 ? std::min(v.length, v.maxLength) : strnlen(d, v.maxLength);
    while (n > 0 && (d[n - 1] == ' ' || d[n - 1] == '\0')) n--;
    return {d, n};
}

// Only PostgreSQL URIs are altered; snprintf truncates to size - 1 characters and always ends the
// output with a NUL.
void SQL1_RedactStore(const char* store, char* out, size_t size) {
    if (out == nullptr || size == 0) return;
    std::string s = store != nullptr ? store : "";
    if (Sql1_IsPgUri(s)) {
        // user:PASSWORD@ in the authority
        size_t from = s.find("://") + 3;
        size_t at = s.find('@', from);
        size_t slash = s.find('/', from);
        // An '@' counts only before the first '/' after the scheme, so one in the database name or
        // parameters is not taken for credentials.
        if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
            size_t colon = s.find(':', from);
            // A user without a colon has no password to hide and stays as is.
            if (colon != std::string::npos && colon < at) s.replace(colon + 1, at - colon - 1, "***");
        }
        // password=... among the parameters
        for (size_t p = s.find('?'); p != std::string::npos; p = s.find('&', p + 1)) {
            // p sits on '?' or '&', so p + 1 starts a parameter name; the match ignores case, so
            // PASSWORD= is hidden too.
            if (strncasecmp(s.c_str() + p + 1, "password=", 9) != 0) continue;
            size_t b = p + 10;
            size_t e = s.find('&', b);
            // For "...?sslmode=x&password=y" this yields "...?sslmode=x&password=***"; the search
            // then resumes after p and finds any later parameter.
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
    // busyMillis_ is set before open so the opening already uses it.
    if (options != nullptr && options->busyMillis > 0) busyMillis_ = options->busyMillis;
    *created = false;
    int rc = open(options, allowCreate, created);
    // The audit upgrade runs only for a store that existed before; sessions tables are checked
    // either way.
    if (rc == SQL1_OK && !*created) upgradeAudit();
    if (rc == SQL1_OK) upgradeSessions();  // the schema file does not make them
    if (rc == SQL1_OK) rc = loadDictionary();
    if (rc == SQL1_OK) rc = dictionaryLoaded();
    if (rc == SQL1_OK) rc = loadSettings();
    // Options come last so their values override what loadSettings just read.
    if (rc == SQL1_OK) rc = applyOptions(options);
    if (rc != SQL1_OK) RAS1_Printf(RAS1_THIS, __LINE__, "store %s not opened, status %d: %s", display_.c_str(), rc, SQL1_LastError());
    return flow.rc(rc);
}

// The key is the dialect digit, the hub node, a NUL and the text; the NUL keeps hub "A" with text
// "BC" apart from hub "AB" with text "C".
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
    // The hub node is cut back out of the key, so the translation uses the same hub node the key
    // was built with, even if settings change meanwhile; the translation itself runs without the
    // lock.
    int rc = SQL1_Translate(text, *this, key.substr(1, hubEnd - 1), tr.get(), dial);
    if (rc != SQL1_OK) {
        *error = tr->error;
        return rc;
    }
    BSS1_MutexLock g(&mu_);
    // The whole cache is dropped at 256 entries; callers holding a shared_ptr keep their
    // translation alive.
    if (translations_.size() >= kKeptTranslations) translations_.clear();
    translations_.emplace(std::move(key), tr);
    *out = std::move(tr);
    return SQL1_OK;
}

int Sql1Store::newStoreData(const SQL1_StoreOptions* o, NewStore* data) {
    // The folder comes from the options, else the SQL1_STORE_DATA environment variable; the
    // administrator defaults to sysadmin.
    const char* dir = o != nullptr && o->dataDir != nullptr ? o->dataDir : BSS1_GetEnv("SQL1_STORE_DATA", nullptr);
    const char* admin = o != nullptr && o->adminUser != nullptr ? o->adminUser : "sysadmin";
    const char* password = o != nullptr ? o->adminPassword : nullptr;
    // User ids and passwords fill at most the 16 bytes of a login id field.
    if (dir == nullptr || password == nullptr || *password == '\0' || *admin == '\0' || std::strlen(admin) > 16 ||
        std::strlen(password) > 16) {
        Sql1_SetError("a new store needs its data folder and an administrator with a password of 1 to 16 characters");
        return SQL1_ST_BADARG;
    }
    if (BSS1_ReadFile(std::string(dir) + "/schema.sql", &data->schema) != 0 ||
        BSS1_ReadFile(std::string(dir) + "/seed.sql", &data->seed) != 0) {
        Sql1_SetError(std::string("cannot read schema.sql and seed.sql in ") + dir);
        return SQL1_ST_BADARG;
    }
    char hash[crypto_pwhash_STRBYTES];
    // o cannot be null here: a null o leaves password null and returned above.
    int rc = Sql1_HashPassword(password, o->minimalHash, hash);
    data->admin = admin;
    data->hash = hash;
    return rc;
}

int Sql1Store::loadDictionary() {
    std::vector<Sql1DeclaredColumn> columns;
    int rc = declaredColumns(&columns);
    // Columns are added even if declaredColumns failed partway; rc is returned only after, and
    // table keys are upper-cased so lookups ignore case.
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
                          auto it = tables_.find(upper(Sql1_RowText(v, n, 0)));
                          // CSIT_TABLES rows naming a table with no declared columns are ignored.
                          if (it == tables_.end()) return;
                          it->second.nodeColumn = Sql1_RowText(v, n, 1);
                          // VIATHRU is true for any nonzero integer; text that is not a number
                          // reads as 0 and so false.
                          it->second.viaThru = std::atoi(Sql1_RowText(v, n, 2).c_str()) != 0;
                          it->second.histTable = Sql1_RowText(v, n, 3);
                          it->second.actionColumn = Sql1_RowText(v, n, 4);
                      });
    });
}

int Sql1Store::loadSettings() {
    Sql1Settings s;
    int rc = transaction(false, [&](Sql1Tx& tx) {
        return tx.run("SELECT NAME, VALUE FROM \"SYSTEM.SERVERINFO\"", {}, [&](const char* const* v, int n) {
            std::string name = Sql1_RowText(v, n, 0), value = Sql1_RowText(v, n, 1);
            // A VERSION not of the form VV.RR, or "00.00", is ignored and leaves the default.
            if (name == "VERSION" && versionNumber(value.c_str()) > 0) {
                s.version = value;
                s.versionNumber = versionNumber(value.c_str());
            } else if (name == "BUILD") {
                s.build = std::atoi(value.c_str());
            } else if (name == "HUBNODE") {
                s.hubNode = value;
            } else if (name == "VALIDATE") {
                // Anything but exactly "N", including "n" or an empty value, turns validation on;
                // NLS reads the same way.
                s.validate = value != "N";
            } else if (name == "NLS") {
                s.nls = value != "N";
            }
        });
    });
    if (rc != SQL1_OK) return rc;
    BSS1_MutexLock g(&mu_);
    // A positive level override wins over the stored version number; settings are replaced whole
    // under the lock so settings() never returns a mix.
    s.level = levelOverride_ > 0 ? levelOverride_ : s.versionNumber;
    settings_ = s;
    return SQL1_OK;
}

int Sql1Store::applyOptions(const SQL1_StoreOptions* o) {
    if (o == nullptr) return SQL1_OK;
    // The version is checked before anything is written, so a bad one changes nothing.
    if (o->serverVersion != nullptr && versionNumber(o->serverVersion) < 0) {
        Sql1_SetError(std::string("server version must have the form VV.RR: ") + o->serverVersion);
        return SQL1_ST_BADARG;
    }
    std::vector<std::pair<std::string, std::string>> rows;
    if (o->serverVersion != nullptr) rows.emplace_back("VERSION", o->serverVersion);
    // A negative validate or nls leaves the stored value as it is.
    if (o->validate >= 0) rows.emplace_back("VALIDATE", o->validate ? "Y" : "N");
    if (o->nls >= 0) rows.emplace_back("NLS", o->nls ? "Y" : "N");
    {
        BSS1_MutexLock g(&mu_);
        // The level override lives only in memory, and a level of 0 keeps an earlier one.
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
    // The re-read applies both the written rows and the level override.
    return rc == SQL1_OK ? loadSettings() : rc;
}

const SQL1_DialTable* Sql1Store::find(std::string_view tableName) const {
    auto it = tables_.find(upper(tableName));
    return it == tables_.end() ? nullptr : &it->second;
}

Sql1Settings Sql1Store::settings() const {
    BSS1_MutexLock g(&mu_);
    // Returns a copy, so callers need not hold the lock while using it.
    return settings_;
}

int Sql1Store::inject() {
    // Every statement asks: without an injection armed, no lock is taken.
    if (!injectArmed_.load(std::memory_order_acquire)) return SQL1_OK;
    BSS1_MutexLock g(&mu_);
    // For setInjection(s, 2, 1): the first call passes, the next two return s, later ones pass;
    // injectArmed_ stays set but injectCount_ stops further failures.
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
    // The release store pairs with the acquire load in inject, so a thread seeing the flag also
    // sees the counts.
    injectArmed_.store(count > 0, std::memory_order_release);
}

bool Sql1_WritesSystemTable(const SQL1_Translation& tr) {
    // Any statement but a SELECT on a table named SYSTEM. (any case) is refused; true means
    // refuse, with the error already set.
    if (tr.kind == SQL1_StmtKind::Select || tr.table == nullptr || !BSS1_StartsWithNoCase(tr.table->name, "SYSTEM."))
        return false;
    Sql1_SetError("table " + tr.table->name + " is read-only");
    return true;
}
