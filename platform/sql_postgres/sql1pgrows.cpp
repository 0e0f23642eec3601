// sql1pgrows: reading a statement's results on PostgreSQL (see sql1pgrows.h).
#include "sql_postgres/sql1pgrows.h"

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/bss1.h"
#include "trace/ras1.h"
#include "sql_client/sql1limits.h"

RAS1_UNIT("sql1pgrows");

namespace {

// The text the guard of a too long row casts to an integer, so that the
// server fails the statement with it (followed by the row's length).
constexpr const char* kRowMarker = "sql1 row past its limit: ";

// Copies sizeof(T) bytes into a local instead of casting the pointer, so the value is read
// correctly whatever the alignment of the buffer.
template <class T>
T readAs(const char* data) {
    T v;
    std::memcpy(&v, data, sizeof v);
    return v;
}

}  // namespace

// Gives the server type for number and binary input types, and 0 for every other type. Each
// unsigned type widens one step (USMALLINT to int4, UINTEGER to int8, UBIGINT to numeric) so that
// its whole range fits.
Oid Sql1_PgMarkerType(int16_t type) {
    switch (type) {
    case SQL1_T_SMALLINT: return kOidInt2;
    case SQL1_T_USMALLINT:
    case SQL1_T_INTEGER: return kOidInt4;
    case SQL1_T_UINTEGER:
    case SQL1_T_BIGINT: return kOidInt8;
    case SQL1_T_UBIGINT: return kOidNumeric;
    case SQL1_T_DOUBLE:
    case SQL1_T_FLOAT8: return kOidFloat8;
    case SQL1_T_BINARY: return kOidBytea;
    default: return 0;
    }
}

// Numbers every '?' in order of appearance, wherever it stands in the text; "a = ? AND b = ?"
// becomes "a = $1 AND b = $2".
std::string Sql1_PgNumbered(const char* sql) {
    std::string out;
    int n = 0;
    for (const char* p = sql; *p != '\0'; p++) {
        if (*p == '?') {
            out.push_back('$');
            out.append(std::to_string(++n));
        } else {
            out.push_back(*p);
        }
    }
    return out;
}

// Fills libpq's parallel arrays for the first min(used, markers) variables. Each values entry
// points into the matching text string, so text must not be changed or dropped while values is in
// use.
void Sql1PgParams::build(const SQL1_Sqlda& in, size_t markers) {
    size_t n = std::min<size_t>(in.used, markers);
    text.assign(n, std::string());
    values.assign(n, nullptr);
    lengths.assign(n, 0);
    formats.assign(n, 0);
    for (size_t i = 0; i < n; i++) {
        const SQL1_SqlVar& v = in.var[i];
        // A negative null indicator leaves the slot with a null value, length 0 and text format.
        if (v.nullInd < 0) continue;
        char num[48];
        switch (v.type) {
        case SQL1_T_SMALLINT: std::snprintf(num, sizeof num, "%d", readAs<int16_t>(v.data)); break;
        case SQL1_T_USMALLINT: std::snprintf(num, sizeof num, "%u", readAs<uint16_t>(v.data)); break;
        case SQL1_T_INTEGER: std::snprintf(num, sizeof num, "%d", readAs<int32_t>(v.data)); break;
        case SQL1_T_UINTEGER: std::snprintf(num, sizeof num, "%u", readAs<uint32_t>(v.data)); break;
        case SQL1_T_BIGINT: std::snprintf(num, sizeof num, "%lld", static_cast<long long>(readAs<int64_t>(v.data))); break;
        case SQL1_T_UBIGINT:
            std::snprintf(num, sizeof num, "%llu", static_cast<unsigned long long>(readAs<uint64_t>(v.data)));
            break;
        case SQL1_T_DOUBLE:
        // Seventeen significant digits let the server's double read back the same bits.
        case SQL1_T_FLOAT8: std::snprintf(num, sizeof num, "%.17g", readAs<double>(v.data)); break;
        case SQL1_T_BINARY:
            // Sends length bytes, capped at maxLength, or the whole maxLength when length is 0.
            // Format 1 makes the server take the bytes raw rather than as escaped text.
            text[i].assign(v.data, v.length != 0 ? std::min(v.length, v.maxLength) : v.maxLength);
            formats[i] = 1;
            // Clearing num keeps the copy below from overwriting text that is already set.
            num[0] = '\0';
            break;
        default: {
            std::string_view t = Sql1_InputText(v);
            text[i].assign(t.data(), t.size());
            num[0] = '\0';
        }
        }
        if (num[0] != '\0') text[i] = num;
        // The pointer is taken only after text[i] has its final contents.
        values[i] = text[i].c_str();
        lengths[i] = static_cast<int>(text[i].size());
    }
}

// Prefers the result's message and falls back to the connection's. It trims trailing newlines and
// spaces and turns inner newlines into spaces, so the message stays on one line; an empty message
// becomes a fixed text.
std::string Sql1_PgMessage(PGconn* c, const PGresult* r) {
    std::string m = r != nullptr ? PQresultErrorMessage(r) : "";
    if (m.empty() && c != nullptr) m = PQerrorMessage(c);
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    for (char& ch : m) ch = ch == '\n' ? ' ' : ch;
    return m.empty() ? "the server did not answer" : m;
}

int Sql1_PgStatus(PGconn* c, const PGresult* r) {
    const char* state = r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    // A missing connection, a bad connection or a result without SQLSTATE all count as a lost
    // connection.
    if (c == nullptr || PQstatus(c) == CONNECTION_BAD || state == nullptr) return SQL1_ST_CONNLOST;
    const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    // 22P02 is the invalid text representation the row guard's failing cast raises; the marker in
    // the primary message separates it from other bad casts.
    if (std::strcmp(state, "22P02") == 0 && primary != nullptr && std::strstr(primary, kRowMarker) != nullptr)
        return SQL1_ST_ROW_LIMIT;
    // Prefixes are tried in order and the first match wins, so a specific code must precede its
    // class: 42501 gives DENIED, while 42601 falls to "42" and gives SYNTAX.
    static const struct {
        const char* prefix;
        int status;
    } map[] = {
        {"08", SQL1_ST_CONNLOST},    {"57P01", SQL1_ST_CONNLOST}, {"57P02", SQL1_ST_CONNLOST},
        {"57P03", SQL1_ST_CONNLOST}, {"57014", SQL1_ST_TIMEOUT},  {"23", SQL1_ST_CONSTRAINT},
        {"22001", SQL1_ST_TOOLONG},  {"22003", SQL1_ST_RANGE},    {"42501", SQL1_ST_DENIED},
        {"42", SQL1_ST_SYNTAX},      {"40", SQL1_ST_BUSY},        {"55P03", SQL1_ST_BUSY},
        {"53", SQL1_ST_IOERR},       {"58", SQL1_ST_IOERR},       {"XX001", SQL1_ST_CONNBAD},
        {"XX002", SQL1_ST_CONNBAD},
    };
    for (const auto& m : map) {
        if (std::strncmp(state, m.prefix, std::strlen(m.prefix)) == 0) return m.status;
    }
    return SQL1_ST_EXEC;
}

// The select goes inside a subquery limited by OFFSET 0, which the planner
// neither flattens nor pushes conditions into, so that it is planned as it
// would be alone; the condition on its whole row is a filter above it,
// which keeps its order. A trailing ";" ends the inner select early, so it
// goes; comments are gone from the translated text.
std::string Sql1_PgGuardRows(const std::string& sql) {
    // Drops trailing whitespace and a final ';' with the whitespace before it.
    size_t end = sql.find_last_not_of(" \t\r\n");
    if (end != std::string::npos && sql[end] == ';') end = sql.find_last_not_of(" \t\r\n", end - 1);
    // The row's size is the byte length of its text form. Above kSql1RowLimit, the CASE casts the
    // marker followed by that length to an integer; the cast fails and the whole statement aborts.
    // A 5000-byte row fails with text ending in "5000".
    std::string size = "octet_length(CAST(ROW(sql1_rows.*) AS TEXT))";
    return "SELECT * FROM (SELECT * FROM (\n" + sql.substr(0, end == std::string::npos ? 0 : end + 1) +
           "\n) AS sql1_select OFFSET 0) AS sql1_rows WHERE CASE WHEN " + size + " <= " +
           std::to_string(kSql1RowLimit) + " THEN TRUE ELSE CAST('" + kRowMarker + "' || " + size +
           " AS INTEGER) = 0 END";
}

// The atomic flag is checked on every call. The callback is asked at most once per kAskMillis, and
// *nextAsk moves forward each time it is asked.
bool Sql1_PgWantsStop(const SQL1_Limits& l, long long now, long long* nextAsk) {
    if (l.cancel != nullptr && l.cancel->load(std::memory_order_relaxed)) return true;
    if (l.cancelled != nullptr && now >= *nextAsk) {
        *nextAsk = now + Sql1PgRun::kAskMillis;
        return l.cancelled(l.arg);
    }
    return false;
}

// Resets per-statement state. Returns false only when single-row mode was requested and libpq
// refused it.
bool Sql1PgRun::begin(PGconn* conn, PGcancel* cancel, bool singleRow) {
    conn_ = conn;
    cancel_ = cancel;
    nextAsk_ = BSS1_MonotonicMillis() + kAskMillis;  // the caller has just asked
    cancelled_ = false;
    return !singleRow || PQsetSingleRowMode(conn) != 0;
}

// Sets cancelled_ before the request, so next and abandon never ask twice even when the request
// fails; a failure is only traced.
void Sql1PgRun::stop() {
    char why[256];
    cancelled_ = true;
    if (cancel_ == nullptr || PQcancel(cancel_, why, sizeof why) == 0)
        RAS1_Printf(RAS1_THIS, __LINE__, "a statement could not be cancelled: %s", cancel_ ? why : "no handle");
}

// Waits in kPollMillis slices and checks for a stop between slices, then adds the time spent to
// *spent. A null result ends the statement's results, so the run drops the connection and later
// calls return null at once.
PGresult* Sql1PgRun::next(const SQL1_Limits& limits, long long* spent) {
    if (conn_ == nullptr) return nullptr;
    long long start = BSS1_MonotonicMillis();
    if (!cancelled_ && Sql1_PgWantsStop(limits, start, &nextAsk_)) stop();
    while (PQisBusy(conn_)) {
        pollfd pf{PQsocket(conn_), POLLIN, 0};
        (void)::poll(&pf, 1, kPollMillis);
        // When reading input fails, waiting stops and PQgetResult reports the state.
        if (PQconsumeInput(conn_) == 0) break;
        if (!cancelled_ && Sql1_PgWantsStop(limits, BSS1_MonotonicMillis(), &nextAsk_)) stop();
    }
    PGresult* r = PQgetResult(conn_);
    *spent += BSS1_MonotonicMillis() - start;
    if (r == nullptr) conn_ = nullptr;
    return r;
}

// Discards pending results until the terminating null and cancels the statement once if it is
// still running. Returns true when fully drained and false when reading fails or kDrainMillis
// passes; in both cases the run lets go of the connection.
bool Sql1PgRun::abandon() {
    if (conn_ == nullptr) return true;
    long long deadline = BSS1_MonotonicMillis() + kDrainMillis;
    for (;;) {
        while (!PQisBusy(conn_)) {
            PGresult* r = PQgetResult(conn_);
            if (r == nullptr) {
                conn_ = nullptr;
                return true;
            }
            PQclear(r);
        }
        if (!cancelled_) stop();
        pollfd pf{PQsocket(conn_), POLLIN, 0};
        (void)::poll(&pf, 1, kPollMillis);
        if (PQconsumeInput(conn_) == 0 || BSS1_MonotonicMillis() >= deadline) break;
    }
    conn_ = nullptr;
    return false;
}

// Takes a single-row result and adds the lengths of row 0's fields to the buffered byte count.
void Sql1PgAhead::push(PGresult* row) {
    for (int j = 0; j < PQnfields(row); j++) bytes_ += static_cast<size_t>(PQgetlength(row, 0, j));
    rows_.push_back(row);
}

// The caller owns the returned result. bytes_ is not reduced per pop and resets only when the
// queue empties, so it counts everything buffered since the queue was last empty.
PGresult* Sql1PgAhead::pop() {
    if (rows_.empty()) return nullptr;
    PGresult* r = rows_.front();
    rows_.pop_front();
    if (rows_.empty()) bytes_ = 0;
    return r;
}

void Sql1PgAhead::clear() {
    for (PGresult* r : rows_) PQclear(r);
    rows_.clear();
    bytes_ = 0;
}

// Only the unescaped bytea buffer is freed here; res_ is just forgotten.
void Sql1PgValues::clear() {
    res_ = nullptr;
    if (blob_ != nullptr) PQfreemem(blob_);
    blob_ = nullptr;
}

// bool counts as an integer; numeric is decided by its text.
Sql1Kind Sql1PgValues::kind(int j) const {
    if (PQgetisnull(res_, row_, j)) return Sql1Kind::Null;
    switch (type(j)) {
    case kOidBool:
    case kOidInt2:
    case kOidInt4:
    case kOidInt8: return Sql1Kind::Int;
    case kOidFloat4:
    case kOidFloat8: return Sql1Kind::Real;
    case kOidBytea: return Sql1Kind::Blob;
    case kOidNumeric: return numericKind(value(j));
    default: return Sql1Kind::Text;
    }
}

// A numeric (SUM of a BIGINT, say) is a whole number as SQLite's integers
// are when it has no fraction and fits, a real when it has a fraction;
// longer ones stay text, read exactly where they are read.
Sql1Kind Sql1PgValues::numericKind(const char* v) {
    // "123.000" has 3 digits and then only zeros after the dot, giving Int. "1.50" stops at '5',
    // giving Real. More than 18 digits, or none, as in NaN, stays Text.
    const char* p = v + (*v == '-' ? 1 : 0);
    size_t digits = std::strspn(p, "0123456789");
    if (digits == 0 || digits > 18) return Sql1Kind::Text;
    p += digits;
    if (*p == '.') p += 1 + std::strspn(p + 1, "0");
    return *p == '\0' ? Sql1Kind::Int : Sql1Kind::Real;
}

// strtoll stops at the dot, so an integer-valued numeric "123.000" gives 123.
int64_t Sql1PgValues::asInt(int j) const {
    const char* v = value(j);
    if (type(j) == kOidBool) return v[0] == 't' ? 1 : 0;
    return std::strtoll(v, nullptr, 10);
}

double Sql1PgValues::asReal(int j) const {
    const char* v = value(j);
    if (type(j) == kOidBool) return v[0] == 't' ? 1 : 0;
    return std::strtod(v, nullptr);
}

// bytea is returned unescaped, copied into text_, and stays valid until the next asText.
const char* Sql1PgValues::asText(int j, size_t* n) {
    if (type(j) == kOidBool) {
        *n = 1;
        return value(j)[0] == 't' ? "1" : "0";
    }
    if (type(j) == kOidBytea) {
        const void* b = asBlob(j, n);
        text_.assign(static_cast<const char*>(b), *n);
        return text_.c_str();
    }
    const char* v = value(j);
    *n = static_cast<size_t>(PQgetlength(res_, row_, j));
    if (type(j) == kOidNumeric && numericKind(v) == Sql1Kind::Int) {
        const char* dot = std::strchr(v, '.');
        // "123.000" is reported with length 3, so the text reads "123".
        if (dot != nullptr) *n = static_cast<size_t>(dot - v);  // text as SQLite writes the integer
    }
    return v;
}

// Non-bytea columns return their raw text. bytea is unescaped into a libpq buffer that replaces
// the previous one and lasts until the next asBlob or clear. A failed unescape yields an empty
// blob of length 0.
const void* Sql1PgValues::asBlob(int j, size_t* n) {
    if (type(j) != kOidBytea) {
        *n = static_cast<size_t>(PQgetlength(res_, row_, j));
        return value(j);
    }
    if (blob_ != nullptr) PQfreemem(blob_);
    blob_ = PQunescapeBytea(reinterpret_cast<const unsigned char*>(value(j)), n);
    if (blob_ == nullptr) *n = 0;
    return blob_ != nullptr ? static_cast<const void*>(blob_) : "";
}
