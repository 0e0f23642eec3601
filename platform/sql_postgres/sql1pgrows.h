// sql1pgrows: what the PostgreSQL backend (sql1pg.cpp) sends with a
// statement and how it reads what the server sends back. Internal to
// the sql_ folders.
//
//   - Sql1PgParams: a request's input values as the server takes them.
//   - Sql1PgRun reads one statement's results as they arrive, looking at
//     the caller's cancel flag and callback while it waits. A select is
//     read in single-row mode: the process holds one row of it at a time,
//     whatever the size of the answer.
//   - Sql1_PgGuardRows wraps a client's select so that the server fails it,
//     before sending it, at a row longer than kSql1RowLimit bytes as text;
//     Sql1_PgStatus tells that failure (SQL1_ST_ROW_LIMIT) from others.
//   - Sql1PgValues reads the values of a row as the cursor hands them on.
#pragma once

#include <libpq-fe.h>

#include <deque>
#include <string>
#include <vector>

#include "sql_client/sql1.h"
#include "sql_store/sql1int.h"

// `sql` with its ? markers (the layer's own statements) as $1, $2, ...
std::string Sql1_PgNumbered(const char* sql);

// Type OIDs of the built-in types the backend tells apart.
enum : Oid {
    kOidBool = 16,
    kOidBytea = 17,
    kOidInt8 = 20,
    kOidInt2 = 21,
    kOidInt4 = 23,
    kOidFloat4 = 700,
    kOidFloat8 = 701,
    kOidNumeric = 1700,
};

// The type a marker is prepared with: numbers and bytes by their code;
// 0 (text) leaves it to the server, which takes the type of the column it meets.
Oid Sql1_PgMarkerType(int16_t type);

// The parameter values of one run, as the server takes them: text, but
// bytes in binary form.
struct Sql1PgParams {
    std::vector<std::string> text;
    std::vector<const char*> values;
    std::vector<int> lengths, formats;

    // The first `markers` entries of `in`.
    void build(const SQL1_Sqlda& in, size_t markers);
};

// The message of a failed result or connection, on one line.
std::string Sql1_PgMessage(PGconn* c, const PGresult* r);

// The status of a failed result: SQLSTATE classes to the layer's statuses,
// SQL1_ST_ROW_LIMIT for the failure of Sql1_PgGuardRows.
int Sql1_PgStatus(PGconn* c, const PGresult* r);

// Do `limits` say to stop now? The callback is asked at most every
// Sql1PgRun::kAskMillis (*nextAsk: when next).
bool Sql1_PgWantsStop(const SQL1_Limits& limits, long long now, long long* nextAsk);

// `sql`, a select, inside one that returns its rows as they are (names,
// types, order) and fails at a row longer than kSql1RowLimit bytes as text.
// The select is planned as before: the wrapper is a fence the planner does
// not move it through; each row is made into text once more on the server.
std::string Sql1_PgGuardRows(const std::string& sql);

// One statement sent on a connection, read result by result. Does not own
// the connection; used by whoever holds the connection, one thread at a
// time.
class Sql1PgRun {
public:
    // Starts reading the statement just sent on `conn` (its rows one at a
    // time when `singleRow`). False when single-row mode could not be set.
    bool begin(PGconn* conn, PGcancel* cancel, bool singleRow);
    // The next result (free with PQclear), null once the statement has
    // ended. While it waits, `limits`' cancel flag and callback are looked
    // at, and the server is asked to stop the statement when they say so;
    // the time waited is added to *spent.
    PGresult* next(const SQL1_Limits& limits, long long* spent);
    // Did the limits ask the server to stop the statement?
    bool cancelled() const { return cancelled_; }
    // Ends the statement before its end: reads what has come, asks the
    // server to stop it when more is to come, and reads the rest, for up to
    // kDrainMillis. False when the connection did not come back to idle
    // (it is then not to be used again).
    bool abandon();

    static constexpr int kPollMillis = 50;        // how often a wait looks at the limits
    static constexpr long long kAskMillis = 100;  // how often it asks the cancel callback
    static constexpr long long kDrainMillis = 5000;

private:
    void stop();

    PGconn* conn_ = nullptr;  // null when no statement is being read
    PGcancel* cancel_ = nullptr;
    long long nextAsk_ = 0;
    bool cancelled_ = false;
};

// Rows of a select read ahead of the fetches, up to kRows rows or kBytes
// bytes of values: a select whose rows all fit gives its connection back at
// its open, and a failure within them fails the open. Owns the rows.
class Sql1PgAhead {
public:
    Sql1PgAhead() = default;
    ~Sql1PgAhead() { clear(); }
    Sql1PgAhead(const Sql1PgAhead&) = delete;
    Sql1PgAhead& operator=(const Sql1PgAhead&) = delete;

    bool full() const { return rows_.size() >= kRows || bytes_ >= kBytes; }
    void push(PGresult* row);
    // The first row (the caller's to free), null when none is left.
    PGresult* pop();
    void clear();

    static constexpr size_t kRows = 1024;
    static constexpr size_t kBytes = 1 << 20;

private:
    std::deque<PGresult*> rows_;
    size_t bytes_ = 0;
};

// The values of the current row of a cursor: `res` (row `row`), whose
// columns have the server's `types`. Set by the cursor; a value read is
// valid until the next set or clear.
class Sql1PgValues {
public:
    Sql1PgValues() = default;
    ~Sql1PgValues() { clear(); }
    Sql1PgValues(const Sql1PgValues&) = delete;
    Sql1PgValues& operator=(const Sql1PgValues&) = delete;

    void set(const PGresult* res, int row, const std::vector<Oid>* types) {
        res_ = res;
        row_ = row;
        types_ = types;
    }
    void clear();

    Sql1Kind kind(int j) const;
    int64_t asInt(int j) const;
    double asReal(int j) const;
    const char* asText(int j, size_t* n);
    const void* asBlob(int j, size_t* n);

    // A numeric's kind: an integer when it has no fraction and fits, a real
    // when it has a fraction, text when longer.
    static Sql1Kind numericKind(const char* v);

private:
    Oid type(int j) const { return (*types_)[static_cast<size_t>(j)]; }
    const char* value(int j) const { return PQgetvalue(res_, row_, j); }

    const PGresult* res_ = nullptr;
    int row_ = 0;
    const std::vector<Oid>* types_ = nullptr;
    unsigned char* blob_ = nullptr;  // the current bytea value (PQunescapeBytea's)
    std::string text_;
};
