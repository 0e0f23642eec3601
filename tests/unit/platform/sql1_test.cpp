// The SQL client layer against real hub stores (SQLite files in a temp dir,
// created from data/store/schema.sql and seed.sql).
#include "sql_client/sql1.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/bss1.h"
#include "support/plat_sql1.h"
#include "support/temp_dir.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

using testkit::ops;
using testkit::sqlValueText;
using Req = testkit::SqlRequest;

// Fetches every row of an open request as text.
int fetchAll(const Req& r, Rows* rows) {
    int rc;
    while ((rc = ops(r.row)->fetch(r.row, r.out)) == SQL1_OK) {
        std::vector<std::string> row;
        for (int i = 0; i < r.out->used; i++) row.push_back(sqlValueText(r.out->var[i]));
        rows->push_back(row);
    }
    return rc == SQL1_ST_EOD ? SQL1_OK : rc;
}

// The rows of an open request (none when a fetch fails, which is reported).
Rows fetched(const Req& r) {
    Rows rows;
    EXPECT_EQ(fetchAll(r, &rows), SQL1_OK) << SQL1_LastError();
    return rows;
}

// Runs `sql` (no markers) on `path`; 0 or the first failure.
int run(SQL1_Handle path, const char* sql, Rows* rows = nullptr) {
    Req r;
    Rows ignored;
    int rc = r.create(path, sql);
    if (rc == SQL1_OK) rc = ops(r.req)->open(r.req, r.in);
    if (rc == SQL1_OK) rc = fetchAll(r, rows != nullptr ? rows : &ignored);
    r.release();
    return rc;
}

class Sql1Store : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(SQL1_RegisterServer("HUBLMS", db_.c_str(), options()), SQL1_OK) << SQL1_LastError();
        SQL1_SetHome(dir_.c_str());
        p = path();
    }
    void TearDown() override {
        if (SQL1_IsCurrent(p)) (void)ops(p)->release(p);
        SQL1_Shutdown();
    }
    const SQL1_StoreOptions* options() {
        opts_.dataDir = data_.c_str();
        opts_.adminPassword = "Adm1n-pw";
        opts_.minimalHash = 1;
        opts_.local = 1;
        return &opts_;
    }
    SQL1_Handle path(const char* server = "HUBLMS") {
        SQL1_LoginId id;
        sql1cpli(&id);
        SQL1_Handle p{};
        EXPECT_EQ(sql1cpth(server, &id, &p), SQL1_OK) << SQL1_LastError();
        return p;
    }
    // The rows of `sql` on `p` (none when it fails, which is reported).
    Rows select(SQL1_Handle p, const std::string& sql) {
        Rows rows;
        EXPECT_EQ(run(p, sql.c_str(), &rows), SQL1_OK) << sql << ": " << SQL1_LastError();
        return rows;
    }
    long count(SQL1_Handle p, const std::string& table, const std::string& where = "") {
        Rows rows = select(p, "SELECT COUNT(*) FROM " + table + (where.empty() ? "" : " WHERE " + where));
        return rows.empty() ? -1 : std::stol(rows[0][0]);
    }

    testkit::TempDir tmp_{"sql1"};
    std::string dir_ = tmp_.str(), db_ = tmp_.file("hub.db"), data_ = testkit::sourceDir() + "/data/store";
    SQL1_StoreOptions opts_;
    SQL1_Handle p{};  // a path of the process's own identity, released after the test
};

TEST_F(Sql1Store, DescriptorsCarryTheDeclaredTypesAndValuesOfTheStoresColumnsAndMarkersBindThem) {
    Req r;
    ASSERT_EQ(r.create(p, "SELECT SITNAME, TEXT, REEV_TIME, SITINFO FROM O4SRV.TSITDESC WHERE SITNAME = \"ZAG_Disk_Full\""),
              SQL1_OK) << SQL1_LastError();
    ASSERT_EQ(r.out->used, 4);
    const struct {
        int16_t type;
        uint16_t max;
        const char* name;
    } expect[] = {{452, 32, "SITNAME"}, {1018, 1024, "TEXT"}, {452, 6, "REEV_TIME"}, {448, 256, "SITINFO"}};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(r.out->var[i].type, expect[i].type) << i;
        EXPECT_EQ(r.out->var[i].maxLength, expect[i].max) << i;
        EXPECT_STREQ(r.out->var[i].name, expect[i].name);
    }
    EXPECT_EQ(r.in->used, 0);
    ASSERT_EQ(ops(r.req)->open(r.req, r.in), SQL1_OK);
    ASSERT_EQ(ops(r.row)->fetch(r.row, r.out), SQL1_OK);
    // Fixed character values come back padded to their maximum.
    EXPECT_EQ(r.out->var[0].length, 32);
    EXPECT_EQ(std::string(r.out->var[0].data, 14), "ZAG_Disk_Full ");
    EXPECT_EQ(sqlValueText(r.out->var[1]), "File system nearly full");
    EXPECT_EQ(r.out->var[1].length, std::strlen("File system nearly full"));
    EXPECT_EQ(ops(r.row)->fetch(r.row, r.out), SQL1_ST_EOD);
    EXPECT_EQ(ops(r.row)->fetch(r.row, r.out), SQL1_ST_EOD);
    r.release();

    // Numbers in their sizes; an expression column is text; NULL has its indicator.
    Req n;
    ASSERT_EQ(n.create(p, "SELECT CPUID, BUSYPCT, COUNT(*), NULL FROM ZAG.CPU WHERE ORIGINNODE = \"alpha:ZAG\" AND CPUID = 1"),
              SQL1_OK);
    EXPECT_EQ(n.out->var[0].type, 500);
    EXPECT_EQ(n.out->var[1].type, 496);
    EXPECT_EQ(n.out->var[2].type, 448);
    ASSERT_EQ(ops(n.req)->open(n.req, nullptr), SQL1_OK);
    EXPECT_EQ(fetched(n), (Rows{{"1", "4020", "1", "<null>"}}));
    n.release();

    EXPECT_EQ(select(p, "SELECT SIZEMB FROM ZAG.DISK WHERE MOUNT = \"/var\" AND ORIGINNODE = \"alpha:ZAG\""),
              (Rows{{"102400"}}));
    // A text the store's own SQL made longer than declared comes back whole,
    // up to 65535 bytes.
    const char* sitinfo = "SELECT SITINFO FROM O4SRV.TSITDESC WHERE SITNAME = \"ZAG_Disk_Full\"";
    auto fill = [&](int n) {
        std::string sql = "UPDATE \"O4SRV.TSITDESC\" SET SITINFO = printf('%." + std::to_string(n) + "c', 'x')";
        return SQL1_StoreExec(db_.c_str(), sql.c_str(), nullptr, nullptr);
    };
    ASSERT_EQ(fill(300), SQL1_OK) << SQL1_LastError();
    EXPECT_EQ(select(p, sitinfo), (Rows{{std::string(300, 'x')}}));
    ASSERT_EQ(fill(70000), SQL1_OK);
    EXPECT_EQ(run(p, sitinfo), SQL1_ST_TOOLONG);
    // A value too large for its declared type is an error, not a wrapped number.
    ASSERT_EQ(run(p, "UPDATE ZAG.CPU SET BUSYPCT = 5000000000 WHERE CPUID = 1"), SQL1_OK);
    EXPECT_EQ(run(p, "SELECT BUSYPCT FROM ZAG.CPU WHERE CPUID = 1"), SQL1_ST_RANGE);

    // Markers bind values of their column's type.
    Req ins;
    ASSERT_EQ(ins.create(p, "INSERT INTO ZAG.CPU AT (\"*HUB\") ( ORIGINNODE,CPUID,BUSYPCT,TIMESTAMP) VALUES( ?, ?, ?, ? )"),
              SQL1_OK) << SQL1_LastError();
    ASSERT_EQ(ins.in->used, 4);  // (their types: sql1_dialect_test's markers case)
    // A fixed character marker blank-filled over its maximum; the integers
    // in their sizes; the varying timestamp... is CHAR(16) too: zero-filled.
    std::memset(ins.in->var[0].data, ' ', ins.in->var[0].maxLength);
    std::memcpy(ins.in->var[0].data, "delta:ZAG", 9);
    int16_t cpu = 7;
    int32_t busy = -12345;
    std::memcpy(ins.in->var[1].data, &cpu, sizeof cpu);
    std::memcpy(ins.in->var[2].data, &busy, sizeof busy);
    std::memcpy(ins.in->var[3].data, "1260101000000000", 16);
    ASSERT_EQ(ops(ins.req)->open(ins.req, ins.in), SQL1_OK) << SQL1_LastError();
    long changed = 0;
    EXPECT_EQ(ops(ins.req)->changes(ins.req, &changed), SQL1_OK);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(ops(ins.row)->fetch(ins.row, ins.out), SQL1_ST_EOD);
    EXPECT_EQ(ops(ins.req)->open(ins.req, ins.in), SQL1_ST_STATE);  // still open
    ASSERT_EQ(ops(ins.req)->close(ins.req), SQL1_OK);
    // Reopened with a NULL timestamp and another name.
    std::memcpy(ins.in->var[0].data, "omega:ZAG", 9);
    ins.in->var[3].nullInd = -1;
    ASSERT_EQ(ops(ins.req)->open(ins.req, ins.in), SQL1_OK);
    ins.release();

    Req sel;
    ASSERT_EQ(sel.create(p, "SELECT ORIGINNODE, BUSYPCT, TIMESTAMP FROM ZAG.CPU WHERE ORIGINNODE = ? AND CPUID = ?"), SQL1_OK);
    ASSERT_EQ(sel.in->used, 2);
    // The text form (string, no length): read up to the first NUL.
    std::snprintf(sel.in->var[0].data, sel.in->var[0].maxLength + 1u, "%s", "delta:ZAG");
    std::memcpy(sel.in->var[1].data, &cpu, sizeof cpu);
    ASSERT_EQ(ops(sel.req)->open(sel.req, sel.in), SQL1_OK);
    EXPECT_EQ(fetched(sel), (Rows{{"delta:ZAG", "-12345", "1260101000000000"}}));
    ASSERT_EQ(ops(sel.req)->close(sel.req), SQL1_OK);
    std::memset(sel.in->var[0].data, 0, sel.in->var[0].maxLength);
    std::memcpy(sel.in->var[0].data, "omega:ZAG", 9);
    ASSERT_EQ(ops(sel.req)->open(sel.req, nullptr), SQL1_OK);
    EXPECT_EQ(fetched(sel), (Rows{{"omega:ZAG", "-12345", "<null>"}}));
    sel.release();
}

TEST_F(Sql1Store, AtAndHistoryReturnTheRowsOfTheNamedNodes) {
    // The hub's agents (alpha, gamma) and the remote server's (beta).
    EXPECT_EQ(select(p, "SELECT DISTINCT ORIGINNODE FROM ZAG.CPU AT (\"*HUB\") ORDER BY ORIGINNODE"),
              (Rows{{"alpha:ZAG"}, {"gamma:ZAG"}}));
    EXPECT_EQ(select(p, "SELECT DISTINCT ORIGINNODE FROM ZAG.CPU AT (\"REMOTE_EAST\")"), (Rows{{"beta:ZAG"}}));
    EXPECT_EQ(select(p, "SELECT MOUNT FROM ZAG.DISK AT (\"beta:ZAG\") WHERE  USEDPCT > 90"), (Rows{{"/var"}}));
    // History rows with their write time.
    EXPECT_EQ(select(p, "SELECT WRITETIME, BUSYPCT FROM ZAG.CPU AT (\"alpha:ZAG\") HISTORY() WHERE  CPUID = 0 ORDER BY "
                        "WRITETIME"),
              (Rows{{"1260115081500000", "2210"}, {"1260115083000000", "5105"}, {"1260115084500000", "9020"}}));
    // The applications of one node; a table without node column is not limited.
    EXPECT_EQ(select(p, "SELECT APPL_NAME, VERSION, LEVEL, TIMESTAMP FROM SYSTEM.SYSAPPLS AT (\"REMOTE_EAST\")"),
              (Rows{{"ZAG", "01.02.00", "00", "1260101000000000"}}));
    EXPECT_EQ(count(p, "O4SRV.TSITDESC AT (\"nowhere\")"), 5);

    // Parma terms do not filter; the caller reads them from the request.
    Req r;
    ASSERT_EQ(r.create(p, "SELECT NODEL FROM O4SRV.TOBJACCL WHERE OBJNAME =\"ZAG_Disk_Full\" AND SYSTEM.PARMA('QIBNODE', "
                          "'QPANOSCOPE', 32)"),
              SQL1_OK) << SQL1_LastError();
    const char* name = nullptr;
    const char* value = nullptr;
    ASSERT_EQ(ops(r.req)->getParma(r.req, 0, &name, &value), SQL1_OK);
    EXPECT_STREQ(name, "QIBNODE");
    EXPECT_STREQ(value, "QPANOSCOPE");
    EXPECT_EQ(ops(r.stmt)->getParma(r.stmt, 0, &name, &value), SQL1_OK);
    EXPECT_EQ(ops(r.req)->getParma(r.req, 1, &name, &value), SQL1_ST_EOD);
    ASSERT_EQ(ops(r.req)->open(r.req, nullptr), SQL1_OK);
    EXPECT_EQ(fetched(r), (Rows{{"alpha:ZAG"}, {"beta:ZAG"}}));
    r.release();
}

TEST_F(Sql1Store, LogonIsRefusedWithItsReasonAndTheLayersTablesStayOutOfReach) {
    ASSERT_EQ(SQL1_SetUser(db_.c_str(), "oper", "op-pass", 1, 1), SQL1_OK);
    ASSERT_EQ(SQL1_SetUser(db_.c_str(), "gone", "gone-pass", 0, 1), SQL1_OK);
    ASSERT_EQ(SQL1_SetUser(db_.c_str(), "sixteen-chars-id", "sixteen-char-pwd", 1, 1), SQL1_OK);  // fills the fields
    EXPECT_EQ(SQL1_SetUser(db_.c_str(), "seventeen-chars-x", "pw", 1, 1), SQL1_ST_BADARG);
    const struct {
        const char* user;
        const char* password;
        int status;
    } cases[] = {
        {"sysadmin", "Adm1n-pw", SQL1_OK},
        {"oper", "op-pass", SQL1_OK},
        {"oper", "op-pass", SQL1_OK},  // remembered check
        {"oper", "op-Pass", SQL1_ST_LOGON_PASSWORD},
        {"oper", "", SQL1_ST_LOGON_NOPASSWORD},
        {"", "op-pass", SQL1_ST_LOGON_NOUSER},
        {"nobody", "op-pass", SQL1_ST_LOGON_UNKNOWN},
        {"gone", "gone-pass", SQL1_ST_LOGON_DISABLED},
        {"sixteen-chars-id", "sixteen-char-pwd", SQL1_OK},
        {"sixteen-chars-id", "sixteen-char-pw", SQL1_ST_LOGON_PASSWORD},
    };
    for (const auto& c : cases) {
        SQL1_LoginId id = testkit::sqlLogin(c.user, c.password);
        SQL1_Handle h{};
        EXPECT_EQ(sql1cpth("HUBLMS", &id, &h), c.status) << c.user << "/" << c.password;
        EXPECT_EQ(SQL1_IsCurrent(h), c.status == SQL1_OK);
        if (c.status == SQL1_OK) (void)ops(h)->release(h);
    }
    // Another process marks its change of users by growing the stamp beside
    // the store (a password changed so while serving: deploy_e2e's users);
    // without a stamp every logon reads its user's row.
    // (From 10.9.9.9: testhost failed five times above.)
    auto operLogon = [] { return testkit::sqlLogon("HUBLMS", "oper", "op-pass", "10.9.9.9"); };
    const std::string stamp = db_ + "-users";
    ASSERT_EQ(operLogon(), SQL1_OK);
    ASSERT_EQ(SQL1_StoreExec(db_.c_str(), "UPDATE CSIT_USERS SET ENABLED = 'N' WHERE USERID = 'oper'", nullptr, nullptr),
              SQL1_OK);
    std::ofstream(stamp, std::ios::app) << '\n';
    EXPECT_EQ(operLogon(), SQL1_ST_LOGON_DISABLED);
    ASSERT_EQ(std::remove(stamp.c_str()), 0);
    ASSERT_EQ(SQL1_StoreExec(db_.c_str(), "UPDATE CSIT_USERS SET ENABLED = 'Y' WHERE USERID = 'oper'", nullptr, nullptr),
              SQL1_OK);
    EXPECT_EQ(operLogon(), SQL1_OK);

    // Statements cannot reach the users, nor switch validation off.
    EXPECT_EQ(run(p, "SELECT PWHASH FROM CSIT_USERS"), SQL1_ST_DENIED);
    EXPECT_EQ(run(p, "SELECT name FROM pragma_table_info(\"CSIT_USERS\")"), SQL1_ST_DENIED);
    EXPECT_EQ(run(p, "UPDATE SYSTEM.SERVERINFO SET VALUE = \"N\" WHERE NAME = \"VALIDATE\""), SQL1_ST_DENIED);
    EXPECT_EQ(run(p, "DELETE FROM SYSTEM.SERVERINFO"), SQL1_ST_DENIED);
    long v = 0;
    ASSERT_EQ(ops(p)->getProperty(p, SQL1_PROP_VALIDATE, &v), SQL1_OK);
    EXPECT_EQ(v, 1);
    // (A store that does not validate: e2e_gateway's GatewayValidationE2E.)
}

TEST_F(Sql1Store, PathPropertiesTellVersionLevelValidationAndNls) {
    auto expectProperties = [&](std::initializer_list<std::pair<int, long>> want) {
        for (auto [id, value] : want) {
            long v = -1;
            EXPECT_EQ(ops(p)->getProperty(p, id, &v), SQL1_OK) << id;
            EXPECT_EQ(v, value) << id;
        }
    };
    expectProperties({{SQL1_PROP_VERSION, 630}, {SQL1_PROP_LEVEL, 630}, {SQL1_PROP_VALIDATE, 1},
                      {SQL1_PROP_NLS_CONVERT, 1}, {SQL1_PROP_NLS_WIDTH, 4}, {SQL1_PROP_CODEPAGE, 1208},
                      {SQL1_PROP_BUILD, 2026011}});
    long v = 0;
    EXPECT_EQ(ops(p)->getProperty(p, 4711, &v), SQL1_ST_BADARG);
    ASSERT_EQ(ops(p)->setProperty(p, SQL1_PROP_CODEPAGE_SET, 1208), SQL1_OK);
    ASSERT_EQ(ops(p)->setProperty(p, SQL1_PROP_OPTIONS_SET, 0x03480001), SQL1_OK);
    EXPECT_EQ(ops(p)->setProperty(p, SQL1_PROP_VERSION, 1), SQL1_ST_BADARG);

    // An older server, a low level, no NLS: as configured by the host.
    SQL1_StoreOptions o;
    o.serverVersion = "06.10";
    o.level = 300;
    o.nls = 0;
    ASSERT_EQ(SQL1_RegisterServer("HUBLMS", db_.c_str(), &o), SQL1_OK);
    expectProperties({{SQL1_PROP_VERSION, 610}, {SQL1_PROP_LEVEL, 300}, {SQL1_PROP_NLS_CONVERT, 0},
                      {SQL1_PROP_NLS_WIDTH, 0}});
    SQL1_StoreInfo info;
    ASSERT_EQ(SQL1_GetStoreInfo(db_.c_str(), &info), SQL1_OK);
    EXPECT_STREQ(info.version, "06.10");
    EXPECT_STREQ(info.hubNode, "HUB_MAIN");
    o = SQL1_StoreOptions{};
    o.serverVersion = "6.3";
    EXPECT_EQ(SQL1_CreateStore(db_.c_str(), &o), SQL1_ST_BADARG);
}

TEST_F(Sql1Store, AReadOnlyPathRefusesEveryWriteForGood) {
    // (Who is an administrator: the 403s of access_e2e and audit_e2e.)
    ASSERT_EQ(SQL1_SetUser(db_.c_str(), "oper", "op-pass", 1, 1), SQL1_OK);
    SQL1_LoginId oper = testkit::sqlLogin("oper", "op-pass");
    SQL1_Handle ro{};
    ASSERT_EQ(sql1cpth("HUBLMS", &oper, &ro), SQL1_OK);
    ASSERT_EQ(ops(ro)->setProperty(ro, SQL1_PROP_READONLY_SET, 1), SQL1_OK);
    const long names = count(p, "O4SRV.TNAME"), commands = count(p, "O4SRV.CLACTLCL");
    EXPECT_EQ(select(ro, "SELECT COUNT(*) FROM O4SRV.TNAME"), (Rows{{std::to_string(names)}}));
    for (const char* write : {"INSERT INTO O4SRV.TNAME (ID, FULLNAME) VALUES (\"RO\", \"x\")",
                              "UPDATE O4SRV.TNAME SET FULLNAME = \"x\"", "DELETE FROM O4SRV.TNAME",
                              "SELECT CLCMD FROM O4SRV.CLACTLCL WHERE ACTSECURE = \"oper\" AND CLCMD = \"message:x\""})
        EXPECT_EQ(run(ro, write), SQL1_ST_DENIED) << write;
    EXPECT_EQ(count(p, "O4SRV.TNAME"), names);
    EXPECT_EQ(count(p, "O4SRV.CLACTLCL"), commands);
    // Read-only is for good; other paths of the same user are not touched.
    EXPECT_EQ(ops(ro)->setProperty(ro, SQL1_PROP_READONLY_SET, 0), SQL1_ST_BADARG);
    SQL1_Handle q{};
    ASSERT_EQ(sql1cpth("HUBLMS", &oper, &q), SQL1_OK);
    EXPECT_EQ(run(q, "DELETE FROM O4SRV.TNAME WHERE ID = \"none\""), SQL1_OK);
    for (SQL1_Handle h : {ro, q}) (void)ops(h)->release(h);
}

void collectJson(void* lines, const SQL1_AuditRow* row) {
    static_cast<std::vector<std::string>*>(lines)->push_back(SQL1_AuditJson(*row));
}

TEST_F(Sql1Store, AnAuditedChangeShowsItsValuesAndMasksPasswords) {
    const char* insert = "INSERT INTO O4SRV.TNAME (ID, FULLNAME) VALUES (?, ?)";
    SQL1_AuditNote note{"alice", "10.0.0.7", "HUBLMS", "CT_SQL", insert};
    auto audited = [&](const char* sql, const char* id) {
        Req r;
        int rc = r.create(p, sql);
        if (rc == SQL1_OK) rc = ops(r.req)->setAudit(r.req, &note);
        for (int i = 0; rc == SQL1_OK && i < r.in->used; i++)
            r.in->var[i].length = static_cast<uint16_t>(
                std::snprintf(r.in->var[i].data, r.in->var[i].maxLength + 1u, "%s", i == 0 ? id : "it's"));
        if (rc == SQL1_OK) rc = ops(r.req)->open(r.req, r.in);
        r.release();
        return rc;
    };
    EXPECT_EQ(audited(insert, "AUD1"), SQL1_OK) << SQL1_LastError();
    SQL1_AuditNote hub{"bob", "::1", "HUBLMS", "addhub", "addhub password=abc&x=1 PASSWORD = 'a''b', pwd:zz"};
    EXPECT_EQ(SQL1_AuditRecord("HUBLMS", &hub, 1), SQL1_OK);
    std::vector<std::string> lines;
    ASSERT_EQ(SQL1_ReadAudit("HUBLMS", "2000", "", 0, collectJson, &lines), SQL1_OK) << SQL1_LastError();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("(?, ?) -- values: 'AUD1', 'it''s'\",\"rows\":1}"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("\"addhub password=***&x=1 PASSWORD = '***', pwd:***\""), std::string::npos) << lines[1];
}

// A clock the guard tests step by hand.
std::atomic<time_t> gNow{1000000};
time_t steppedClock() { return gNow.load(); }

TEST_F(Sql1Store, FailedLogonsBlockTheirUserAndAddressForABackOffThatDoubles) {
    BSS1_Clock previous = BSS1_SetClock(steppedClock);
    ASSERT_EQ(SQL1_SetUser(db_.c_str(), "oper", "op-pass", 1, 1), SQL1_OK);
    ASSERT_EQ(SQL1_SetUser(db_.c_str(), "other", "ot-pass", 1, 1), SQL1_OK);
    auto logon = [](const char* user, const char* pw, const char* from) { return testkit::sqlLogon("HUBLMS", user, pw, from); };
    // Five failures of one user within a minute (from two addresses): the
    // user is blocked, even with the right password, and so is the address
    // that failed five times; another user from elsewhere is not slowed.
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(logon("oper", "wrong", "10.0.0.1"), SQL1_ST_LOGON_PASSWORD);
        gNow += 10;
    }
    EXPECT_EQ(logon("nobody", "wrong", "10.0.0.1"), SQL1_ST_LOGON_UNKNOWN);  // the address's fifth
    EXPECT_EQ(logon("oper", "wrong", "10.0.0.2"), SQL1_ST_LOGON_PASSWORD);   // the user's fifth
    EXPECT_EQ(logon("oper", "op-pass", "10.0.0.3"), SQL1_ST_LOGON_BLOCKED);
    EXPECT_EQ(logon("other", "ot-pass", "10.0.0.1"), SQL1_ST_LOGON_BLOCKED);
    EXPECT_EQ(logon("other", "ot-pass", "10.0.0.3"), SQL1_OK);
    // 30 seconds later the user may try again; the next five failures block
    // it for twice as long.
    gNow += 29;
    EXPECT_EQ(logon("oper", "op-pass", "10.0.0.3"), SQL1_ST_LOGON_BLOCKED);
    gNow += 1;
    EXPECT_EQ(logon("oper", "op-pass", "10.0.0.3"), SQL1_OK);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(logon("oper", "wrong", "10.0.0.4"), SQL1_ST_LOGON_PASSWORD);
    }
    gNow += 59;
    EXPECT_EQ(logon("oper", "op-pass", "10.0.0.3"), SQL1_ST_LOGON_BLOCKED);
    gNow += 1;
    EXPECT_EQ(logon("oper", "op-pass", "10.0.0.3"), SQL1_OK);
    // Failures spread over more than a minute block nothing.
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(logon("other", "wrong", "10.0.0.5"), SQL1_ST_LOGON_PASSWORD);
        gNow += 15;
    }
    EXPECT_EQ(logon("other", "ot-pass", "10.0.0.5"), SQL1_OK);
    BSS1_SetClock(previous);
}

TEST_F(Sql1Store, NoMoreVerificationsRunAtOnceThanTheMachineHasCores) {
    constexpr int kUsers = 6;
    auto name = [](int i) { return std::string(1, 'u').append(std::to_string(i)); };
    // Hashes with the interactive limits: each check takes its 64 MiB.
    for (int i = 0; i < kUsers; i++) ASSERT_EQ(SQL1_SetUser(db_.c_str(), name(i).c_str(), "pw", 1, 0), SQL1_OK);
    BSS1_HostInfo info{};
    ASSERT_EQ(BSS1_Info(&info), 0);
    SQL1_ResetVerificationPeak();
    std::vector<std::thread> threads;
    for (int i = 0; i < kUsers; i++) {
        // Each from an address of its own: six failures from one are more
        // than the throttle lets through.
        threads.emplace_back([&, i] {
            EXPECT_EQ(testkit::sqlLogon("HUBLMS", name(i).c_str(), "not-it", name(i).c_str()), SQL1_ST_LOGON_PASSWORD);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_GE(SQL1_VerificationPeak(), 1);
    EXPECT_LE(SQL1_VerificationPeak(), std::max(info.cpuCount, 1));
}

TEST_F(Sql1Store, LookUpFindsRegisteredAndConfiguredServersOnly) {
    // A second store, reached through servers.conf.
    std::string remote = dir_ + "/remote.db";
    SQL1_StoreOptions o;
    o.dataDir = data_.c_str();
    o.adminPassword = "r3mote";
    o.minimalHash = 1;
    ASSERT_EQ(SQL1_CreateStore(remote.c_str(), &o), SQL1_OK);
    testkit::writeFile(dir_ + "/servers.conf", "# hubs\n\nREMOTE1 sqlite:remote.db\nBROKEN sqlite:missing.db\n");

    SQL1_LbLookup_t* lb = nullptr;
    ASSERT_EQ(SQL1_LbLookup("hublms[q1]", SQL1_LB_HUB, &lb), SQL1_OK);
    ASSERT_EQ(lb->count, 1);
    EXPECT_STREQ(lb->entries[0].nodeName, "HUB_MAIN");
    EXPECT_EQ(lb->entries[0].local, 1);
    EXPECT_EQ(std::string(lb->entries[0].serverPath).rfind("sqlite:/", 0), 0u);
    EXPECT_EQ(SQL1_DestroyLbLookup(lb), SQL1_OK);
    EXPECT_EQ(SQL1_LbLookup("NOSUCH", SQL1_LB_HUB, &lb), SQL1_ST_NOTFOUND);
    EXPECT_EQ(lb, nullptr);

    // Path forms: local, by socket name, by store URI; a configured server
    // whose store is missing is a lost connection, an unknown one not found.
    SQL1_LoginId id;
    sql1cpli(&id);
    SQL1_Handle p{};
    ASSERT_EQ(sql1cpth("CT/DS:{SERVER=SRVR01 USER=KSH}", &id, &p), SQL1_OK);
    EXPECT_EQ(count(p, "O4SRV.TSITDESC"), 5);
    ASSERT_EQ(run(p, "DELETE FROM O4SRV.TSITDESC WHERE SITNAME = \"ZAG_CPU_Busy\""), SQL1_OK);
    SQL1_Handle r{};
    ASSERT_EQ(sql1cpth("NCS:{SOCKET=REMOTE1} CT/DS:{SERVER=SRVR01 USER=KSH TERMPATH=INVOWNER OWNER=KSH}", &id, &r), SQL1_OK);
    EXPECT_EQ(count(r, "O4SRV.TSITDESC"), 5);  // the other store is untouched
    EXPECT_EQ(count(p, "O4SRV.TSITDESC"), 4);
    SQL1_Handle u{};
    ASSERT_EQ(sql1cpth(("sqlite:" + remote).c_str(), &id, &u), SQL1_OK);
    EXPECT_EQ(sql1cpth("NCS:{SOCKET=BROKEN} CT/DS:{}", &id, &u), SQL1_ST_CONNLOST);
    EXPECT_EQ(sql1cpth("NCS:{SOCKET=NOSUCH} CT/DS:{}", &id, &u), SQL1_ST_NOTFOUND);
    (void)ops(p)->release(p);
    (void)ops(r)->release(r);

    // A path resolved before follows its server at once when the server is
    // registered again elsewhere, or servers.conf names another store.
    testkit::writeFile(dir_ + "/servers.conf", "REMOTE1 sqlite:" + db_ + "\n");
    ASSERT_EQ(sql1cpth("NCS:{SOCKET=REMOTE1} CT/DS:{}", &id, &r), SQL1_OK);
    EXPECT_EQ(count(r, "O4SRV.TSITDESC"), 4);
    (void)ops(r)->release(r);
    for (int expected : {4, 5}) {
        ASSERT_EQ(sql1cpth("CT/DS:{SERVER=SRVR01 USER=KSH}", &id, &p), SQL1_OK);
        EXPECT_EQ(count(p, "O4SRV.TSITDESC"), expected);
        (void)ops(p)->release(p);
        ASSERT_EQ(SQL1_RegisterServer("HUBLMS", remote.c_str(), &o), SQL1_OK);
    }
}

TEST_F(Sql1Store, StaleHandlesFailWithoutTouchingTheStore) {
    Req r;
    ASSERT_EQ(r.create(p, "SELECT SITNAME FROM O4SRV.TSITDESC"), SQL1_OK);
    SQL1_Handle stmt = r.stmt;
    ASSERT_EQ(ops(stmt)->release(stmt), SQL1_OK);
    EXPECT_EQ(ops(stmt)->release(stmt), SQL1_ST_STALE);
    SQL1_Handle req2{}, row2{};
    EXPECT_EQ(ops(stmt)->createRequest(stmt, 0, nullptr, &req2, &row2), SQL1_ST_STALE);
    // The request outlives its statement; a row is not released on its own.
    ASSERT_EQ(ops(r.req)->open(r.req, nullptr), SQL1_OK);
    EXPECT_EQ(ops(r.row)->release(r.row), SQL1_ST_BADARG);
    // A handle of the wrong kind is refused like a stale one.
    SQL1_Sqlda* d = nullptr;
    EXPECT_EQ(ops(p)->getInputDescriptor(r.row, &d), SQL1_ST_STALE);
    EXPECT_EQ(ops(p)->fetch(r.req, nullptr), SQL1_ST_STALE);
    // Releasing the path takes its request and row with it; the slots may be
    // reused by new objects, which old handles never reach.
    ASSERT_EQ(ops(p)->release(p), SQL1_OK);
    EXPECT_EQ(ops(p)->fetch(r.row, nullptr), SQL1_ST_STALE);
    EXPECT_EQ(ops(p)->close(r.req), SQL1_ST_STALE);
    long v = 0;
    EXPECT_EQ(ops(p)->getProperty(p, SQL1_PROP_VERSION, &v), SQL1_ST_STALE);
    SQL1_Handle fresh[4];
    for (SQL1_Handle& f : fresh) f = path();
    EXPECT_EQ(ops(p)->getProperty(p, SQL1_PROP_VERSION, &v), SQL1_ST_STALE);
    for (SQL1_Handle& f : fresh) {
        EXPECT_EQ(ops(f)->getProperty(f, SQL1_PROP_VERSION, &v), SQL1_OK);
        (void)ops(f)->release(f);
    }
    EXPECT_EQ(ops(p)->release(SQL1_Handle{}), SQL1_ST_STALE);
}

// What the exit of asynchronous opens was told: how often, the last status,
// and on which thread.
struct ExitRecord {
    std::atomic<int> calls{0};
    std::atomic<long> status{-1};
    std::atomic<std::thread::id> thread{};
};

void onExit(long status, void* arg) {
    auto* e = static_cast<ExitRecord*>(arg);
    e->status = status;
    e->thread = std::this_thread::get_id();
    e->calls++;
}

// The status the exit got with its `n`th call, once that came (-1 if never).
long waitExit(const ExitRecord& e, int n) {
    return testkit::waitFor([&] { return e.calls >= n; }) ? e.status.load() : -1;
}

TEST_F(Sql1Store, AnAsynchronousOpenReportsThroughTheExitFromAnotherThread) {
    ExitRecord rec;
    SQL1_Exit exit{SQL1_EXIT_CALLBACK, onExit, &rec};
    Req r;
    ASSERT_EQ(r.create(p, "SELECT SITNAME FROM O4SRV.TSITDESC WHERE SITNAME LIKE \"ZAG%\" ORDER BY SITNAME", &exit),
              SQL1_OK);
    ASSERT_EQ(ops(r.req)->open(r.req, nullptr), SQL1_OK);
    EXPECT_EQ(waitExit(rec, 1), 0);
    EXPECT_NE(rec.thread.load(), std::this_thread::get_id());
    EXPECT_EQ(fetched(r).size(), 4u);
    // Closed and opened again: a second report.
    ASSERT_EQ(ops(r.req)->close(r.req), SQL1_OK);
    ASSERT_EQ(ops(r.req)->open(r.req, nullptr), SQL1_OK);
    EXPECT_EQ(waitExit(rec, 2), 0);
    r.release();

    // A failing open reports its status; fetch without waiting still sees
    // the finished open.
    Req bad;
    ASSERT_EQ(bad.create(p, "INSERT INTO O4SRV.TSITDESC(SITNAME) VALUES (\"ZAG_Disk_Full\")", &exit), SQL1_OK);
    ASSERT_EQ(ops(bad.req)->open(bad.req, nullptr), SQL1_OK);
    EXPECT_EQ(ops(bad.row)->fetch(bad.row, nullptr), SQL1_ST_STATE);
    EXPECT_EQ(waitExit(rec, 3), SQL1_ST_CONSTRAINT);
    bad.release();
    // Released while its open may still run: the release waits for it.
    Req quick;
    ASSERT_EQ(quick.create(p, "SELECT SITNAME FROM O4SRV.TSITDESC", &exit), SQL1_OK);
    ASSERT_EQ(ops(quick.req)->open(quick.req, nullptr), SQL1_OK);
    quick.release();
    EXPECT_EQ(waitExit(rec, 4), 0);
}

// The names of the store's indexes on O4SRV.TNAME ("NAME unique" for a
// unique one), read past the layer.
std::vector<std::string> longNameIndexes(const std::string& db) {
    std::vector<std::string> names;
    auto each = [](void* out, int, const char* const* values, const char* const*) {
        static_cast<std::vector<std::string>*>(out)->push_back(values[0]);
    };
    EXPECT_EQ(SQL1_StoreExec(db.c_str(),
                             "SELECT name || CASE WHEN sql LIKE 'CREATE UNIQUE %' THEN ' unique' ELSE '' END "
                             "FROM sqlite_master WHERE type = 'index' AND tbl_name = 'O4SRV.TNAME' AND sql IS NOT NULL",
                             each, &names),
              SQL1_OK);
    return names;
}

TEST_F(Sql1Store, ReopeningAStoreKeepsItsRowsAndANewStoreNeedsItsAdministrator) {
    const std::vector<std::string> unique{"O4SRV.TNAME_FULLNAME unique"};
    EXPECT_EQ(longNameIndexes(db_), unique) << "a new store has it";
    ASSERT_EQ(run(p, "DELETE FROM O4SRV.TNAME"), SQL1_OK);
    (void)ops(p)->release(p);
    SQL1_Shutdown();
    // A store made before long names had an index gets it when it is opened.
    ASSERT_EQ(SQL1_StoreExec(db_.c_str(), "DROP INDEX \"O4SRV.TNAME_FULLNAME\"", nullptr, nullptr), SQL1_OK);
    ASSERT_TRUE(longNameIndexes(db_).empty());
    ASSERT_EQ(SQL1_RegisterServer("HUBLMS", db_.c_str(), options()), SQL1_OK);
    EXPECT_EQ(longNameIndexes(db_), unique);
    p = path();
    EXPECT_EQ(count(p, "O4SRV.TNAME"), 0);  // not seeded again
    (void)ops(p)->release(p);
    SQL1_Shutdown();
    // One that already holds a long name twice still gets an index, a plain one.
    ASSERT_EQ(SQL1_StoreExec(db_.c_str(),
                             "DROP INDEX \"O4SRV.TNAME_FULLNAME\"; "
                             "INSERT INTO \"O4SRV.TNAME\" (ID, FULLNAME) VALUES ('S1', 'Twice'), ('S2', 'Twice')",
                             nullptr, nullptr),
              SQL1_OK);
    ASSERT_EQ(SQL1_RegisterServer("HUBLMS", db_.c_str(), options()), SQL1_OK);
    EXPECT_EQ(longNameIndexes(db_), std::vector<std::string>{"O4SRV.TNAME_FULLNAME"});
    p = path();
    EXPECT_EQ(count(p, "O4SRV.TNAME"), 2);

    SQL1_StoreOptions o;
    o.dataDir = data_.c_str();
    EXPECT_EQ(SQL1_CreateStore((dir_ + "/new.db").c_str(), &o), SQL1_ST_BADARG);  // no password
    o.adminPassword = "pw";
    o.dataDir = "/nonexistent";
    EXPECT_EQ(SQL1_CreateStore((dir_ + "/new.db").c_str(), &o), SQL1_ST_BADARG);
    testkit::writeFile(dir_ + "/junk.db", "this is not a database");
    o.dataDir = data_.c_str();
    EXPECT_EQ(SQL1_CreateStore((dir_ + "/junk.db").c_str(), &o), SQL1_ST_CONNBAD);
}

using testkit::kSlowSelect;
using testkit::millisSince;

TEST_F(Sql1Store, AStatementPastItsLimitsIsStoppedWhereItRunsAndItsRequestRunsAgainButPausesDoNotCount) {
    Req r;
    ASSERT_EQ(r.create(p, kSlowSelect), SQL1_OK) << SQL1_LastError();
    testkit::expectTimeoutsThenCancel(r, [&] {
        EXPECT_FALSE(SQL1_IsConnectionLost(SQL1_ST_TIMEOUT));
        EXPECT_EQ(count(p, "O4SRV.TSITDESC"), 5) << "the path stays usable";
    });

    // A callback asked while the statement runs (on its thread), about
    // every 100 ms.
    struct Asked {
        std::thread::id thread;
        int times = 0;
        bool elsewhere = false;
    } asked{std::this_thread::get_id()};
    SQL1_Limits limits;
    limits.cancelled = [](void* arg) {
        auto* a = static_cast<Asked*>(arg);
        a->elsewhere = a->elsewhere || std::this_thread::get_id() != a->thread;
        return ++a->times >= 4;
    };
    limits.arg = &asked;
    ASSERT_EQ(ops(r.req)->setLimits(r.req, &limits), SQL1_OK);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ops(r.req)->open(r.req, r.in), SQL1_ST_CANCELLED);
    EXPECT_EQ(asked.times, 4);
    EXPECT_FALSE(asked.elsewhere);
    EXPECT_GE(millisSince(start), 250);
    EXPECT_LT(millisSince(start), 3000);
    r.release();

    // The time limit counts the statement's running, not the caller's
    // pauses between fetches.
    Req paced;
    ASSERT_EQ(paced.create(p, "SELECT x FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3) "
                              "SELECT x FROM c) JOIN O4SRV.TSITDESC ON SITNAME = 'ZAG_CPU_Busy'"),
              SQL1_OK) << SQL1_LastError();
    limits = SQL1_Limits{};
    limits.timeoutMillis = 200;
    ASSERT_EQ(ops(paced.req)->setLimits(paced.req, &limits), SQL1_OK);
    ASSERT_EQ(ops(paced.req)->open(paced.req, paced.in), SQL1_OK);
    int rows = 0, rc;
    while ((rc = ops(paced.row)->fetch(paced.row, paced.out)) == SQL1_OK) {
        rows++;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    EXPECT_EQ(rc, SQL1_ST_EOD);
    EXPECT_EQ(rows, 3);
    paced.release();
}

TEST_F(Sql1Store, AStoreThatCannotBeWrittenIsAnIoErrorNotALostConnection) {
    ASSERT_EQ(count(p, "O4SRV.TNAME", "ID = 'IOERR'"), 0);
    // No file of the process may grow past 4 KiB: the store's next write
    // fails as a full disk would.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    sighandler_t oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int rc = run(p, "INSERT INTO O4SRV.TNAME (ID, FULLNAME) VALUES (\"IOERR\", \"cannot be written\")");
    std::string why = SQL1_LastError();
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(rc, SQL1_ST_IOERR) << why;
    EXPECT_FALSE(SQL1_IsConnectionLost(rc));
    // The path is not dead: the next statement on it works.
    EXPECT_EQ(run(p, "INSERT INTO O4SRV.TNAME (ID, FULLNAME) VALUES (\"IOERR\", \"written\")"), SQL1_OK)
        << SQL1_LastError();
    EXPECT_EQ(count(p, "O4SRV.TNAME", "ID = 'IOERR'"), 1);
}

TEST_F(Sql1Store, AWritePastItsMemoryBoundIsUndoneWholeAndTheConnectionGoesOn) {
    // Rows 1 and 2 are written; row 3 holds 63 values of about 1 MB at once
    // (a max whose 32 arguments are maxes of 32), past the default 32 MiB.
    std::string leaf = "hex(zeroblob(500000 + x))", inner = "max(" + leaf, outer = "max(";
    for (int i = 1; i < 32; i++) inner += ", " + leaf;
    inner += ")";
    for (int i = 0; i < 32; i++) outer += (i > 0 ? ", " : "") + inner;
    std::string write = "INSERT INTO O4SRV.TNAME (ID, FULLNAME) SELECT 'MEM' || x, CASE WHEN x < 3 THEN 'small' || x ELSE "
                        "length(" + outer + ")) END FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                        "FROM c WHERE x < 3) SELECT x FROM c) AS n";
    for (int round = 0; round < 2; round++) {
        EXPECT_EQ(run(p, write.c_str()), SQL1_ST_MEMORY_LIMIT) << SQL1_LastError();
        char text[192];
        ASSERT_EQ(SQL1_RefusalText(SQL1_ST_MEMORY_LIMIT, text, sizeof text), 1);
        EXPECT_STREQ(text, "Statement used more than 33554432 bytes of memory (1116)");
        EXPECT_EQ(count(p, "O4SRV.TNAME", "ID LIKE 'MEM%'"), 0);
        EXPECT_EQ(run(p, "INSERT INTO O4SRV.TNAME (ID, FULLNAME) VALUES (\"MEM\", \"written\")"), SQL1_OK);
        EXPECT_EQ(run(p, "DELETE FROM O4SRV.TNAME WHERE ID = 'MEM'"), SQL1_OK) << SQL1_LastError();
    }
}

}  // namespace
