// sql1audit: the audit trail of a hub store (CSIT_AUDIT, see sql1.h): the
// row each change adds, written by the backends' cursors inside the
// change's transaction or here in one of its own; its reading and the
// removal of old rows. Passwords are masked before a row is made: in the
// statement text (a name holding PASSW or PWD followed by = or : and a
// value) and in bound values of such columns.
#include <cctype>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "base/bss1.h"
#include "base/bss1text.h"
#include "sql_store/sql1int.h"
#include "trace/ras1.h"

RAS1_UNIT("sql1audit");

// upgradeAudit creates this table together with an index on AUDITTIME, which serves readAudit's
// range and order and expireAudit's delete.
const char* const kSql1AuditTable =
    "CREATE TABLE IF NOT EXISTS CSIT_AUDIT (AUDITTIME VARCHAR(32) NOT NULL, USERID VARCHAR(64) DEFAULT '', "
    "CLIENT VARCHAR(64) DEFAULT '', HUB VARCHAR(64) DEFAULT '', ACTION VARCHAR(64) DEFAULT '', "
    "STMT VARCHAR(65536) DEFAULT '', ROWSAFFECTED INTEGER DEFAULT 0)";

namespace {

// statementOf keeps the first 65520 characters of a longer text and appends " ...(cut)", nine
// more, so the result stays within STMT's 65536.
constexpr size_t kMaxStatement = 65536;  // longer statements are cut (the row says so)

BSS1_Mutex gActorMu;
// These name the actor of Sql1_LocalNote and are read and written only under gActorMu. Until
// SQL1_SetAuditActor is called, the user is "*LOCAL" and the client is empty.
std::string gActorUser GUARDED_BY(gActorMu) = "*LOCAL";
std::string gActorClient GUARDED_BY(gActorMu);

// Quotes and dots count as name characters, so a quoted or qualified name such as "T"."PWD" is
// read whole.
bool nameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '"' || c == '.'; }

// Is there a password-like name ending just before `end` (its start at or after `from`)?
bool secretName(std::string_view s, size_t from, size_t end) {
    // The scan walks back from `end` over name characters, never before `from`, then matches the
    // upper-cased name. For "SET db_Pwd" with end 10, the name is "DB_PWD", which holds PWD.
    size_t b = end;
    while (b > from && nameChar(s[b - 1])) b--;
    std::string name;
    for (size_t i = b; i < end; i++) name += static_cast<char>(std::toupper(static_cast<unsigned char>(s[i])));
    return name.find("PASSW") != std::string::npos || name.find("PWD") != std::string::npos;
}

// The text is fixed-width UTC with milliseconds and a trailing Z, so text order is time order for
// readAudit's >= and ORDER BY and for expireAudit's <.
std::string nowText() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm utc;
    gmtime_r(&ts.tv_sec, &utc);
    char out[40];
    size_t n = strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(out + n, sizeof out - n, ".%03ldZ", ts.tv_nsec / 1000000);
    return out;
}

// The number of type T held by `v`, as text.
template <class T>
std::string number(const SQL1_SqlVar& v) {
    T x;
    // The bytes are copied rather than cast, so v.data needs no alignment for T.
    std::memcpy(&x, v.data, sizeof x);
    return std::to_string(x);
}

// `v` as an SQL literal (text quoted, NULL, numbers as numbers).
std::string literal(const SQL1_SqlVar& v, bool secret) {
    // NULL is checked first, so a NULL password still shows as NULL.
    if (v.nullInd < 0) return "NULL";
    if (secret) return "'***'";
    switch (v.type) {
        case SQL1_T_SMALLINT: return number<int16_t>(v);
        case SQL1_T_USMALLINT: return number<uint16_t>(v);
        case SQL1_T_INTEGER: return number<int32_t>(v);
        case SQL1_T_UINTEGER: return number<uint32_t>(v);
        case SQL1_T_BIGINT: return number<int64_t>(v);
        case SQL1_T_UBIGINT: return number<uint64_t>(v);
        case SQL1_T_DOUBLE:
        case SQL1_T_FLOAT8: return number<double>(v);
        case SQL1_T_BINARY: return "X'...'";
        default: break;
    }
    std::string out = "'";
    // Single quotes are doubled, so the text reads back as one SQL literal.
    for (char c : Sql1_InputText(v)) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// The statement of the row: the text, then its bound values.
std::string statementOf(const Sql1AuditNote& note, const SQL1_Translation* tr, const SQL1_Sqlda* in) {
    std::string text = Sql1_MaskSecrets(note.statement);
    // Values are listed only when both a translation and the input are given; audit() passes
    // neither, so its rows hold the masked text alone. A value is masked when its column name is
    // password-like.
    if (tr != nullptr && in != nullptr && in->used > 0) {
        text += " -- values:";
        for (uint16_t i = 0; i < in->used; i++) {
            std::string_view col = in->var[i].name;
            text += i == 0 ? " " : ", ";
            text += literal(in->var[i], secretName(col, 0, col.size()));
        }
    }
    if (text.size() > kMaxStatement) text = text.substr(0, kMaxStatement - 16) + " ...(cut)";
    return text;
}

}  // namespace

// Each character is copied. After each = or :, the name before the sign is checked, past any
// spaces, and a password-like name has its value replaced: "PASSWORD = 'a''b' WHERE" becomes
// "PASSWORD = '***' WHERE", and "pwd=secret,x" becomes "pwd=***,x".
std::string Sql1_MaskSecrets(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        out += c;
        i++;
        if (c != '=' && c != ':') continue;
        size_t nameEnd = out.size() - 1;
        while (nameEnd > 0 && out[nameEnd - 1] == ' ') nameEnd--;
        if (!secretName(out, 0, nameEnd)) continue;
        while (i < s.size() && s[i] == ' ') out += s[i++];
        if (i < s.size() && (s[i] == '\'' || s[i] == '"')) {
            char q = s[i++];
            while (i < s.size() && !(s[i] == q && (i + 1 >= s.size() || s[i + 1] != q))) i += s[i] == q ? 2 : 1;
            out += q;
            out += "***";
            if (i < s.size()) out += s[i++];
        } else {
            while (i < s.size() && std::string_view(" ,)&;\n\t").find(s[i]) == std::string_view::npos) i++;
            out += "***";
        }
    }
    return out;
}

int Sql1_WriteAudit(Sql1Tx& tx, const Sql1AuditNote& note, const SQL1_Translation* tr, const SQL1_Sqlda* in,
                    long rows) {
    // The row is written in the caller's transaction, so it is committed or rolled back with the
    // change it records.
    return tx.run(
        "INSERT INTO CSIT_AUDIT (AUDITTIME, USERID, CLIENT, HUB, ACTION, STMT, ROWSAFFECTED) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        {nowText(), note.user, note.client, note.hub, note.what, statementOf(note, tr, in), std::to_string(rows)},
        nullptr);
}

Sql1AuditNote Sql1_LocalNote(const char* what, const std::string& statement) {
    BSS1_MutexLock g(&gActorMu);
    // The actor is copied under the lock; the hub is left empty.
    return Sql1AuditNote{gActorUser, gActorClient, "", what, statement};
}

int Sql1Store::audit(const Sql1AuditNote& note, long rows) {
    // The row is written in a write transaction of its own and holds only the statement text.
    return transaction(true, [&](Sql1Tx& tx) { return Sql1_WriteAudit(tx, note, nullptr, nullptr, rows); });
}

int Sql1Store::readAudit(const char* since, const char* user, long limit, SQL1_AuditCallback each, void* context) {
    // A null `since` becomes "", and every stamp is >= "", so all rows qualify. A null or empty
    // `user` makes "? = ''" true, which matches every user.
    std::string from = since != nullptr ? since : "", who = user != nullptr ? user : "";
    std::string sql =
        "SELECT AUDITTIME, USERID, CLIENT, HUB, ACTION, STMT, ROWSAFFECTED FROM CSIT_AUDIT "
        "WHERE AUDITTIME >= ? AND (? = '' OR USERID = ?) ORDER BY AUDITTIME LIMIT " +
        std::to_string(limit > 0 ? limit : 10000);
    return transaction(false, [&](Sql1Tx& tx) {
        return tx.run(sql.c_str(), {from, who, who}, [&](const char* const* v, int n) {
            // The texts are copied into owned strings; the SQL1_AuditRow built on them is valid
            // only during this call of `each`.
            std::string t[6];
            for (int i = 0; i < 6; i++) t[i] = Sql1_RowText(v, n, i);
            SQL1_AuditRow row{t[0].c_str(),
                              t[1].c_str(),
                              t[2].c_str(),
                              t[3].c_str(),
                              t[4].c_str(),
                              t[5].c_str(),
                              std::atol(Sql1_RowText(v, n, 6).c_str())};
            each(context, &row);
        });
    });
}

int Sql1Store::expireAudit(int days, long* removed) {
    // With 86400 seconds a day, days 30 puts the cut 2592000 seconds before now. The stamp has no
    // milliseconds or Z, so a row stamped in the cut second itself sorts after it as the longer
    // text with the same prefix, and is kept.
    time_t cut = time(nullptr) - static_cast<time_t>(days) * 86400;
    struct tm utc;
    gmtime_r(&cut, &utc);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    long n = 0;
    int rc = transaction(true, [&](Sql1Tx& tx) {
        // RETURNING yields one row per deleted row, and the callback counts these into n.
        return tx.run("DELETE FROM CSIT_AUDIT WHERE AUDITTIME < ? RETURNING 1", {stamp},
                      [&](const char* const*, int) { n++; });
    });
    if (removed != nullptr) *removed = n;
    return rc;
}

void Sql1Store::upgradeAudit() {
    bool present = false;
    int rc = transaction(false, [&](Sql1Tx& tx) {
        // WHERE 0 = 1 reads no rows, but the statement fails when the table is missing, which
        // makes it a probe for the table.
        int st = tx.run("SELECT 1 FROM CSIT_AUDIT WHERE 0 = 1", {}, nullptr);
        present = st == SQL1_OK;
        return st;
    });
    // When the connection is lost, no creation is tried.
    if (present || SQL1_IsConnectionLost(rc)) return;
    rc = transaction(true, [&](Sql1Tx& tx) {
        int st = tx.run(kSql1AuditTable, {}, nullptr);
        return st != SQL1_OK
                   ? st
                   : tx.run("CREATE INDEX IF NOT EXISTS CSIT_AUDIT_TIME ON CSIT_AUDIT (AUDITTIME)", {}, nullptr);
    });
    // A failure here is only logged, and the store goes on without an audit trail.
    if (rc != SQL1_OK)
        RAS1_Printf(RAS1_THIS, __LINE__, "store %s has no audit trail and none could be made, status %d: %s",
                    display().c_str(), rc, SQL1_LastError());
}

// ---------------------------------------------------------------------------
// Public calls
// ---------------------------------------------------------------------------

void SQL1_SetAuditActor(const char* user, const char* client) {
    BSS1_MutexLock g(&gActorMu);
    // Null arguments are stored as empty strings.
    gActorUser = user != nullptr ? user : "";
    gActorClient = client != nullptr ? client : "";
}

int SQL1_AuditRecord(const char* serverPath, const SQL1_AuditNote* note, long rows) {
    if (note == nullptr) return SQL1_ST_BADARG;
    int rc = SQL1_OK;
    std::shared_ptr<Sql1Store> store = Sql1_ResolveServer(serverPath, &rc);
    if (store == nullptr) return rc;
    auto text = [](const char* t) { return std::string(t != nullptr ? t : ""); };
    // Null fields of the public note become empty strings in an owned copy.
    Sql1AuditNote copy{text(note->user), text(note->client), text(note->hub), text(note->what), text(note->statement)};
    return store->audit(copy, rows);
}

int SQL1_ReadAudit(const char* serverPath, const char* since, const char* user, long limit, SQL1_AuditCallback each,
                   void* context) {
    if (each == nullptr) return SQL1_ST_BADARG;
    int rc = SQL1_OK;
    std::shared_ptr<Sql1Store> store = Sql1_ResolveServer(serverPath, &rc);
    return store == nullptr ? rc : store->readAudit(since, user, limit, each, context);
}

// The output is one JSON object with its keys in fixed order. Each text goes through
// BSS1_AppendJson, null texts become "", and "rows" comes last as a bare number.
std::string SQL1_AuditJson(const SQL1_AuditRow& row) {
    std::string out;
    const std::pair<const char*, const char*> texts[] = {{"time", row.time},     {"user", row.user},
                                                         {"client", row.client}, {"hub", row.hub},
                                                         {"action", row.what},   {"statement", row.statement}};
    for (const auto& t : texts) {
        out += out.empty() ? "{\"" : ",\"";
        out += t.first;
        out += "\":";
        BSS1_AppendJson(&out, t.second != nullptr ? t.second : "");
    }
    return out + ",\"rows\":" + std::to_string(row.rows) + "}";
}

int SQL1_ExpireAudit(const char* serverPath, int days, long* removed) {
    // The count is zeroed first, so it reads 0 when the store cannot be resolved.
    if (removed != nullptr) *removed = 0;
    int rc = SQL1_OK;
    std::shared_ptr<Sql1Store> store = Sql1_ResolveServer(serverPath, &rc);
    return store == nullptr ? rc : store->expireAudit(days, removed);
}
