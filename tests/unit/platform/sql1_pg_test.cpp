// The SQL client layer on PostgreSQL, beside SQLite: two stores made from
// the same data answer the statements the gateway and the command send with
// the same descriptors, rows and statuses. Runs on the tests' cluster (the
// first line of the file CSIT_PG_STATE is its maintenance URI).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "e2efix.h"
#include "sql_client/sql1.h"
#include "support/plat_sql1.h"
#include "support/temp_dir.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

using testkit::kSlowSelect;
using testkit::ops;
using Request = testkit::SqlRequest;

// What a statement gave: its status, descriptors, rows and changes.
struct Answer {
    // These defaults stay when create fails, so two stores that both refuse a statement compare
    // equal.
    int rc = -1;
    // Output descriptors come first, then one "? ..." entry per marker that was given a text.
    std::vector<std::string> described;  // "NAME type length" per column, then per marker
    Rows rows;
    long changes = -1;
    // The defaulted == compares every field, so one EXPECT_EQ checks status, descriptors, rows and
    // changes together.
    bool operator==(const Answer&) const = default;
};

// gtest uses this to print a mismatch: each row on its own line, with values separated by |.
std::ostream& operator<<(std::ostream& o, const Answer& a) {
    o << "rc " << a.rc << ", changes " << a.changes << ", described:";
    for (const std::string& d : a.described) o << " [" << d << "]";
    for (const auto& row : a.rows) {
        o << "\n  ";
        for (const std::string& v : row) o << "|" << v;
    }
    return o;
}

// Runs `sql` on `path` with `texts` in its markers (character markers).
Answer ask(SQL1_Handle path, const std::string& sql, const std::vector<std::string>& texts = {}) {
    Answer a;
    Request r;
    // Nothing is described for a statement that fails to create, but the request is still
    // released.
    a.rc = r.create(path, sql);
    if (a.rc != SQL1_OK) {
        r.release();
        return a;
    }
    for (uint16_t j = 0; j < r.out->used; j++) {
        const SQL1_SqlVar& v = r.out->var[j];
        a.described.push_back(std::string(v.name) + " " + std::to_string(v.type) + " " + std::to_string(v.maxLength));
    }
    // Only as many markers are filled as there are texts; any others keep their state from
    // creation.
    for (uint16_t i = 0; i < r.in->used && i < texts.size(); i++) {
        SQL1_SqlVar& v = r.in->var[i];
        a.described.push_back("? " + std::string(v.name) + " " + std::to_string(v.type) + " " + std::to_string(v.maxLength));
        // snprintf is limited to maxLength + 1, so a text longer than the marker is cut to its
        // maximum, and the length is then measured from what was copied.
        std::snprintf(v.data, static_cast<size_t>(v.maxLength) + 1, "%s", texts[i].c_str());
        v.length = static_cast<uint16_t>(std::strlen(v.data));
    }
    a.rc = ops(r.req)->open(r.req, r.in);
    // The first failure of open or fetch ends the loop and stays in rc.
    while (a.rc == SQL1_OK && (a.rc = ops(r.row)->fetch(r.row, r.out)) == SQL1_OK) {
        std::vector<std::string> row;
        // Padding included: it must be the same.
        for (uint16_t j = 0; j < r.out->used; j++) row.push_back(testkit::sqlValueText(r.out->var[j], false));
        a.rows.push_back(row);
    }
    // The end of data is a normal finish, so it is recorded as OK.
    if (a.rc == SQL1_ST_EOD) a.rc = SQL1_OK;
    (void)ops(r.req)->changes(r.req, &a.changes);
    r.release();
    return a;
}

// Two servers with the same data and administrator: LITE on an SQLite file, PG on a new database
// of the cluster.
class Sql1Pg : public ::testing::Test {
protected:
    void SetUp() override {
        uri_ = e2e::newDatabase("pgunit");
        opts_.dataDir = data_.c_str();
        opts_.adminPassword = "Adm1n-pw";
        opts_.minimalHash = 1;
        ASSERT_EQ(SQL1_RegisterServer("LITE", lite_.c_str(), &opts_), SQL1_OK) << SQL1_LastError();
        int created = 0;
        // created is 1 when the call made the store itself.
        ASSERT_EQ(SQL1_CreateStore(uri_.c_str(), &opts_, &created), SQL1_OK) << SQL1_LastError();
        EXPECT_EQ(created, 1);
        ASSERT_EQ(SQL1_RegisterServer("PG", uri_.c_str(), &opts_), SQL1_OK) << SQL1_LastError();
    }
    void TearDown() override { SQL1_Shutdown(); }
    // With no user, the process's own login id is used. last_ keeps the logon status, so refused
    // logons can be checked after the call.
    SQL1_Handle path(const char* server, const char* user = nullptr, const char* password = "") {
        SQL1_LoginId id = testkit::sqlLogin(user != nullptr ? user : "", password);
        if (user == nullptr) sql1cpli(&id);
        SQL1_Handle p{};
        last_ = sql1cpth(server, &id, &p);
        return p;
    }

    testkit::TempDir tmp_{"sql1pg"};
    std::string lite_ = tmp_.file("hub.db"), uri_, data_ = testkit::sourceDir() + "/data/store";
    SQL1_StoreOptions opts_;
    int last_ = -1;
};

TEST_F(Sql1Pg, AStoreOnPostgresAnswersTheGatewaysAndTheCommandsStatementsAsSqliteDoes) {
    SQL1_Handle lite = path("LITE"), pg = path("PG");
    ASSERT_TRUE(SQL1_IsCurrent(pg)) << SQL1_LastError();
    const struct {
        const char* sql;
        std::vector<std::string> markers;
    } statements[] = {
        {"SELECT ADVISE,AFFINITIES,CMD,HUB,LSTDATE,PDT,REEV_DAYS,REEV_TIME,SITINFO,TEXT FROM O4SRV.TSITDESC "
         "WHERE SITNAME = \"ZAG_CPU_Busy\"", {}},
        {"SELECT NODEL FROM O4SRV.TOBJACCL WHERE OBJNAME =\"ZAG_Disk_Full\" ORDER BY NODEL", {}},
        {"SELECT AFFINITIES FROM O4SRV.TSITDESC WHERE SITNAME = \"no such\"", {}},
        {"SELECT SITNAME, ORIGINNODE, ATOMIZE, TYPE, NODE,DELTASTAT FROM O4SRV.ISITSTSH AT (\"*HUB\")", {}},
        {"SELECT APPL_NAME, VERSION, LEVEL, TIMESTAMP FROM SYSTEM.SYSAPPLS AT (\"HUB_MAIN\")", {}},
        {"SELECT NODE,NODETYPE FROM O4SRV.TNODELST WHERE NODELIST = \"*ZAG_HOSTS\" OR NODELIST = \"*HUB\"", {}},
        {"SELECT O4ONLINE,ORIGINNODE,PRODUCT FROM O4SRV.INODESTS WHERE PRODUCT = ? OR  PRODUCT = ?;", {"EM", "SM"}},
        {"SELECT ORIGINNODE, CPUID, BUSYPCT FROM ZAG.CPU AT (\"REMOTE_EAST\") ORDER BY ORIGINNODE, CPUID", {}},
        {"SELECT WRITETIME, BUSYPCT FROM ZAG.CPU HISTORY() AT (\"alpha:ZAG\") WHERE SYSTEM.PARMA(\"TIMEOUT\", \"30\", 2) "
         "AND CPUID = 0 ORDER BY WRITETIME", {}},
        {"SELECT COUNT(*), MAX(BUSYPCT), SUM(SIZEMB) / 2, 'x' || COUNT(*) AS Label FROM ZAG.CPU, ZAG.DISK", {}},
        {"SELECT * FROM O4SRV.TEVTDEST ORDER BY DESTID", {}},
        {"SELECT MOUNT, SIZEMB, USEDPCT FROM ZAG.DISK WHERE ORIGINNODE LIKE 'ALPHA%' ORDER BY MOUNT", {}},
        {"SELECT VALUE FROM SYSTEM.SERVERINFO WHERE NAME = \"VERSION\"", {}},
        {"INSERT INTO O4SRV.TNAME(ID,FULLNAME,OBJCLASS,LSTUSRPRF,QIBCLASSID) VALUES (\"PGT\",N\"P g t\",\"5140\","
         "\"&QIBUSER\",\"2012\")", {}},
        {"INSERT INTO O4SRV.TOBJACCL(OBJNAME,NODEL) VALUES (?, ?)", {"PGT", "*ZAG_HOSTS"}},
        {"UPDATE O4SRV.TNAME SET FULLNAME = ? WHERE ID = ?", {"P g t 2", "PGT"}},
        {"SELECT ID, FULLNAME, OBJCLASS FROM O4SRV.TNAME WHERE ID LIKE ?", {"pg%"}},
        {"SELECT ACTSECURE, CLCMD FROM O4SRV.CLACTLCL WHERE ACTSECURE = \"op\" AND CLCMD = \"echo hi\"", {}},
        {"DELETE FROM O4SRV.TOBJACCL WHERE OBJNAME = \"PGT\"", {}},
        // Refusals and failures.
        {"INSERT INTO O4SRV.TNAME(ID,FULLNAME) VALUES (\"PGT\", \"again\")", {}},
        {"SELECT PWHASH FROM CSIT_USERS", {}},
        {"UPDATE SYSTEM.SERVERINFO SET VALUE = \"N\" WHERE NAME = \"VALIDATE\"", {}},
        {"DROP TABLE \"O4SRV.TSITDESC\"", {}},
        {"SELECT SITNAME FROM O4SRV.TSITDESC; SELECT 1", {}},
        {"INSERT INTO O4SRV.TOBJACCL(OBJNAME,NODEL) VALUES (\"PGT\", \"a name longer than thirty-two bytes\")", {}},
    };
    // SQLite answers first, then Postgres. Writes run on both in the same order, so later
    // statements see the same data, and the repeated PGT insert fails on both.
    for (const auto& s : statements) {
        Answer fromLite = ask(lite, s.sql, s.markers);
        EXPECT_EQ(ask(pg, s.sql, s.markers), fromLite) << s.sql;
    }
    // Postgres's own catalog is denied like SQLite's.
    EXPECT_EQ(ask(pg, "SELECT * FROM pg_authid").rc, SQL1_ST_DENIED);
    (void)ops(lite)->release(lite);
    (void)ops(pg)->release(pg);

    // The users: the same hashes and refusals.
    ASSERT_EQ(SQL1_AddUser(uri_.c_str(), "oper", "op-pass", 0, 1), SQL1_OK);
    // A second add of an existing user is a constraint failure.
    EXPECT_EQ(SQL1_AddUser(uri_.c_str(), "oper", "op-pass", 0, 1), SQL1_ST_CONSTRAINT);
    SQL1_Handle p = path("PG", "oper", "op-pass");
    EXPECT_EQ(last_, SQL1_OK);
    if (SQL1_IsCurrent(p)) (void)ops(p)->release(p);
    (void)path("PG", "oper", "op-Pass");
    EXPECT_EQ(last_, SQL1_ST_LOGON_PASSWORD);
    (void)path("PG", "nobody", "x");
    EXPECT_EQ(last_, SQL1_ST_LOGON_UNKNOWN);
    // Removing the only administrator is denied.
    EXPECT_EQ(SQL1_RemoveUser(uri_.c_str(), "sysadmin"), SQL1_ST_DENIED) << "the last administrator stays";
}

TEST_F(Sql1Pg, LimitsCancelsAndADroppedConnectionGiveSqlitesStatusesAndTheNextPathWorks) {
    SQL1_Handle pg = path("PG");
    Request r;
    // The slow select is made here so that its request can also serve the dropped-connection case
    // below.
    ASSERT_EQ(r.create(pg, kSlowSelect), SQL1_OK) << SQL1_LastError();
    // While the helper checks timeouts and a cancel, a separate query must still work on the same
    // path.
    testkit::expectTimeoutsThenCancel(r, [&] {
        EXPECT_EQ(ask(pg, "SELECT COUNT(*) FROM O4SRV.TSITDESC").rows, (Rows{{"5"}})) << "the path stays usable";
    });

    // The server drops the connection of a running statement: 150, and the
    // path is dead; the next path gets a new connection and works.
    ASSERT_EQ(ops(r.req)->setLimits(r.req, nullptr), SQL1_OK);
    // The killer waits 300 ms, so the open below is already running. It then ends every other
    // backend of this database; pg_backend_pid() spares its own.
    std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(SQL1_StoreExec(uri_.c_str(),
                                 "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                 "WHERE datname = current_database() AND pid <> pg_backend_pid()",
                                 nullptr, nullptr),
                  SQL1_OK);
    });
    // The open fails as a lost connection rather than a plain error.
    EXPECT_EQ(ops(r.req)->open(r.req, r.in), SQL1_ST_CONNLOST);
    // The thread is joined before the path is examined, so its termination has finished.
    killer.join();
    long v = 0;
    // The path itself is now dead, so a property request fails the same way.
    EXPECT_EQ(ops(pg)->getProperty(pg, SQL1_PROP_VERSION, &v), SQL1_ST_CONNLOST);
    // A new path gets a new connection, and the five seeded rows are read through it.
    SQL1_Handle again = path("PG");
    ASSERT_EQ(last_, SQL1_OK);
    EXPECT_EQ(ask(again, "SELECT COUNT(*) FROM O4SRV.TSITDESC").rows, (Rows{{"5"}}));
    (void)ops(again)->release(again);
    r.release();
    (void)ops(pg)->release(pg);
}

}  // namespace
