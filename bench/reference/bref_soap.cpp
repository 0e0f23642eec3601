// The one-request SOAP server: streaming parse, remembered logon, prepared
// select, escaped answer.
#include <sodium.h>
#include <sqlite3.h>

#include <cstring>

#include "reference/bref.h"
#include "xml_parser/xml1.h"

namespace {

// The parts of a CT_SQL body, as the streaming parser finds them.
struct SoapFields {
    std::string userid, password, table, sql;
    // Points at the field whose element is open, so that character data goes to it; null between
    // or outside the four elements.
    std::string* current = nullptr;
};

void fieldStart(void* data, const XML1_Char* name, const XML1_Char**) {
    auto* f = static_cast<SoapFields*>(data);
    // Names are compared whole, and any other element start, such as the envelope or body, clears
    // current so its text is dropped.
    f->current = std::strcmp(name, "userid") == 0     ? &f->userid
                 : std::strcmp(name, "password") == 0 ? &f->password
                 : std::strcmp(name, "table") == 0    ? &f->table
                 : std::strcmp(name, "sql") == 0      ? &f->sql
                                                      : nullptr;
}
// Closing any element ends collection, so text after a child element inside a field is not kept.
void fieldEnd(void* data, const XML1_Char*) { static_cast<SoapFields*>(data)->current = nullptr; }
void fieldText(void* data, const XML1_Char* text, int n) {
    auto* f = static_cast<SoapFields*>(data);
    // Text of one element may arrive in several calls, so each piece is appended rather than
    // assigned.
    if (f->current != nullptr) f->current->append(text, static_cast<size_t>(n));
}

bool parse(const std::string& body, SoapFields* f) {
    XML1_Parser p = XML1_ParserCreate(nullptr);
    XML1_SetUserData(p, f);
    XML1_SetElementHandler(p, fieldStart, fieldEnd);
    XML1_SetCharacterDataHandler(p, fieldText);
    bool parsed = XML1_Parse(p, body.data(), static_cast<int>(body.size()), 1) == XML1_STATUS_OK;
    XML1_ParserFree(p);
    return parsed;
}

// Escapes the five XML special characters so that a table name or column value cannot break the
// envelope; "a<b" becomes "a&lt;b".
void appendEscaped(std::string* out, const char* text) {
    for (const char* p = text; *p != '\0'; p++) {
        switch (*p) {
        case '<': *out += "&lt;"; break;
        case '>': *out += "&gt;"; break;
        case '&': *out += "&amp;"; break;
        case '"': *out += "&quot;"; break;
        case '\'': *out += "&apos;"; break;
        default: *out += *p;
        }
    }
}

const char* text(sqlite3_stmt* st, int col) { return reinterpret_cast<const char*>(sqlite3_column_text(st, col)); }

}  // namespace

BREF_SitSelectServer::BREF_SitSelectServer(const char* store, const char* user, const char* password,
                                           const char* sitname)
    : sitname_(sitname) {
    // The key must have libsodium's generic-hash key size, since digest() passes sizeof key_ as
    // the key length.
    static_assert(sizeof key_ == crypto_generichash_KEYBYTES);
    if (sodium_init() < 0) return;
    if (sqlite3_open_v2(store, &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) return;
    if (sqlite3_prepare_v3(db_, "SELECT PWHASH, ENABLED FROM CSIT_USERS WHERE USERID = ?", -1,
                           SQLITE_PREPARE_PERSISTENT, &user_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v3(db_, "SELECT SITNAME, REEV_TIME FROM \"O4SRV.TSITDESC\" WHERE SITNAME = ?", -1,
                           SQLITE_PREPARE_PERSISTENT, &select_, nullptr) != SQLITE_OK)
        return;
    // A fresh random key per server means verified_ can only be matched by digests made by this
    // same object.
    randombytes_buf(key_, sizeof key_);
    std::string hash;
    // The costly password-hash check runs once here; each request then compares only the stored
    // hash and a keyed digest.
    if (!userRow(user, &hash) || crypto_pwhash_str_verify(hash.c_str(), password, std::strlen(password)) != 0) return;
    storedHash_ = hash;
    digest(user, password, verified_);
    ok_ = true;
}

BREF_SitSelectServer::~BREF_SitSelectServer() {
    sqlite3_finalize(user_);
    sqlite3_finalize(select_);
    sqlite3_close(db_);
    sodium_memzero(verified_, sizeof verified_);
}

bool BREF_SitSelectServer::userRow(const std::string& id, std::string* hash) {
    // SQLITE_STATIC needs id to outlive the step; it does, since the statement is reset before
    // this method returns.
    sqlite3_bind_text(user_, 1, id.c_str(), static_cast<int>(id.size()), SQLITE_STATIC);
    bool found = sqlite3_step(user_) == SQLITE_ROW;
    if (found) *hash = text(user_, 0);
    // The user is refused when no row exists or when ENABLED is exactly "N"; any other value
    // counts as enabled.
    bool enabled = found && std::strcmp(text(user_, 1), "N") != 0;
    sqlite3_reset(user_);
    return enabled;
}

void BREF_SitSelectServer::digest(const std::string& id, const std::string& password, unsigned char* out) const {
    // The NUL between id and password keeps "ab"+"c" and "a"+"bc" from giving the same message.
    std::string msg = id + '\0' + password;
    crypto_generichash(out, 32, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), key_, sizeof key_);
}

int BREF_SitSelectServer::request(const std::string& body) {
    SoapFields f;
    // The sql text only has to be non-empty; it is never run, and every request selects sitname_
    // through the prepared select.
    if (!parse(body, &f) || f.sql.empty()) return -1;
    std::string hash;
    unsigned char d[32];
    if (!userRow(f.userid, &hash)) return -1;
    digest(f.userid, f.password, d);
    // A request passes only if the user's stored hash is unchanged since start and its id and
    // password digest equal the verified one; sodium_memcmp compares in constant time.
    if (hash != storedHash_ || sodium_memcmp(d, verified_, sizeof d) != 0) return -1;
    // The answer buffer is reused, and assign keeps its capacity from earlier requests.
    std::string& a = answer_;
    a.assign("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/"
             "soap/envelope/\"  SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"> <SOAP-ENV:Body>"
             "<SOAP-CHK:Success xmlns:SOAP-CHK = \"urn:lanthe-soap:check\" xmlns=\"urn:lanthe-soap:attributes\">"
             "<TABLE name=\"");
    appendEscaped(&a, f.table.c_str());
    a += "\">\n<OBJECT>Situation_Definition</OBJECT>\n";
    sqlite3_bind_text(select_, 1, sitname_.c_str(), static_cast<int>(sitname_.size()), SQLITE_STATIC);
    int rows = 0;
    while (sqlite3_step(select_) == SQLITE_ROW) {
        // DATA is opened on the first row only; with no rows the TABLE holds just OBJECT and the
        // method returns 0.
        if (rows++ == 0) a += "<DATA>\n";
        a += "<ROW>\n<SITNAME>";
        appendEscaped(&a, text(select_, 0));
        a += "</SITNAME>\n<REEV_TIME>";
        appendEscaped(&a, text(select_, 1));
        a += "</REEV_TIME>\n</ROW>\n";
    }
    // Reset so the next request can bind and step the select again.
    sqlite3_reset(select_);
    if (rows > 0) a += "</DATA>";
    a += "\n</TABLE>\n</SOAP-CHK:Success></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    return rows;
}
