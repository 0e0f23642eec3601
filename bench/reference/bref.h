// Reference workloads for the benchmarks: what a program written for one job
// does with the databases and the crypto library directly, with nothing of
// the gateway in between. The benchmarks under bench/ measure the gateway
// against these. The folder is built into its own static library
// (bench_ref) only when benchmarks are configured; no product code links it.
#ifndef BREF_H
#define BREF_H

#include <cstddef>
#include <string>

struct sqlite3;
struct sqlite3_stmt;
struct pg_conn;

// A read-only SQLite connection and one statement without parameters,
// prepared once.
class BREF_LiteSelect {
public:
    BREF_LiteSelect(const char* path, const char* sql);
    ~BREF_LiteSelect();
    BREF_LiteSelect(const BREF_LiteSelect&) = delete;
    BREF_LiteSelect& operator=(const BREF_LiteSelect&) = delete;
    bool ok() const { return stmt_ != nullptr; }
    // Runs the statement, reading the first column of every row; the rows.
    int run();

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

// A PostgreSQL connection and one statement without parameters, prepared once.
class BREF_PgSelect {
public:
    BREF_PgSelect(const char* uri, const char* sql);
    ~BREF_PgSelect();
    BREF_PgSelect(const BREF_PgSelect&) = delete;
    BREF_PgSelect& operator=(const BREF_PgSelect&) = delete;
    bool ok() const { return ok_; }
    // Runs the statement, reading the first column of every row; the rows,
    // -1 on failure.
    int run();

private:
    pg_conn* conn_ = nullptr;
    bool ok_ = false;
};

// A server written for one request only: a CT_SQL select of one situation by
// name (SITNAME and REEV_TIME of O4SRV.TSITDESC) from a user whose password it
// checks. It reads the SOAP body with the streaming parser, reads the user's
// row with a statement prepared once and checks the password against a keyed
// digest of the logon it verified at start (as the store remembers a verified
// logon), runs the select from a statement prepared once and writes the
// envelope with the rows, values escaped, into a buffer it reuses.
class BREF_SitSelectServer {
public:
    // Opens `store` read only and verifies `user`/`password` once; `sitname`
    // is the situation every request selects.
    BREF_SitSelectServer(const char* store, const char* user, const char* password, const char* sitname);
    ~BREF_SitSelectServer();
    BREF_SitSelectServer(const BREF_SitSelectServer&) = delete;
    BREF_SitSelectServer& operator=(const BREF_SitSelectServer&) = delete;
    bool ok() const { return ok_; }
    // Answers one CT_SQL body; the rows of the answer (which stays in
    // answer() until the next request), -1 when the request is refused.
    int request(const std::string& body);
    const std::string& answer() const { return answer_; }

private:
    bool userRow(const std::string& id, std::string* hash);
    void digest(const std::string& id, const std::string& password, unsigned char* out) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* user_ = nullptr;
    sqlite3_stmt* select_ = nullptr;
    std::string sitname_;
    unsigned char key_[32]{};
    unsigned char verified_[32]{};
    std::string storedHash_;
    std::string answer_;
    bool ok_ = false;
};

#endif
