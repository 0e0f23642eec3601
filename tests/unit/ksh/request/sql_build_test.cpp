// The SQL text a request builds (InitReq) for each request shape, the
// routing over the hub's topology, and the refusals that keep request text
// out of the statement: escaped literals, names that must be identifiers,
// statements that do not fit.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "catalog/column.h"
#include "catalog/table.h"
#include "hub/hub.h"
#include "request/sql_build.h"
#include "request/sql_request.h"
#include "result_codes.h"
#include "support/gateway.h"
#include "support/ksh_lists.h"

using testkit::FakeHttp;
using testkit::FrozenClock;
using testkit::Record;

namespace {

class KshReqSql : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_NE(testkit::catalog(), nullptr);
        ASSERT_EQ(WSQL_Request::initialize(), 0);
    }
    static void TearDownTestSuite() { (void)WSQL_Request::terminate(); }

    // The SQL of `rec` for `action` on `on` (a hub without store when null);
    // InitReq's result goes to lastRc, the fake to last.
    std::string build(Record& rec, const char* action = "start", WSQL_Hub* on = nullptr) {
        last = std::make_unique<FakeHttp>();
        WSQL_Request req(on != nullptr ? on : &hub, last.get());
        lastRc = req.InitReq(&rec.r, action);
        lastType = req.getType();
        hadSelect = req.getSelect() != nullptr;
        return req.getSQL();
    }
    // InitReq's result for `rec`; no statement may have been made when it fails.
    int refusal(Record& rec, const char* action = "start", WSQL_Hub* on = nullptr) {
        (void)build(rec, action, on);
        EXPECT_TRUE(lastRc == 0 || !hadSelect) << action;
        return lastRc;
    }

    WSQL_Hub hub{"REQSQL_NOSTORE", "soap", "sql", nullptr};
    std::unique_ptr<FakeHttp> last;
    int lastRc = -1;
    uint32_t lastType = 0;
    bool hadSelect = false;
};

}  // namespace

TEST_F(KshReqSql, SelectShapesFollowTheDialectExactly) {
    EXPECT_EQ(build(Record().table("O4SRV.TSITDESC").column("PDT").column("SITNAME").parma("NODELIST", "*ALL")),
              "SELECT PDT,SITNAME FROM O4SRV.TSITDESC WHERE  SYSTEM.PARMA(\"NODELIST\", \"*ALL\", 4)");
    EXPECT_TRUE(lastType & WSQL_TYPE_SELECT);
    EXPECT_EQ(build(Record().table("O4SRV.TSITSTSH").column("SITNAME").filter("DELTASTAT", "EQ", "Y").history().thru(
                  "REMOTE_EAST")),
              "SELECT SITNAME FROM O4SRV.TSITSTSH AT (\"REMOTE_EAST\") HISTORY() WHERE  DELTASTAT = \"Y\"");
    // Attribute form: unknown attributes are left out with their comma.
    EXPECT_EQ(build(Record().table("ZAG.CPU").column("Busy_Percent").column("Nope").column("CPU_ID").attributes()),
              "SELECT BUSYPCT,CPUID FROM ZAG.CPU ");
    // No columns: every column of the table in catalog order.
    EXPECT_EQ(build(Record().table("ZAG.CPU").parma("NODELIST", "x").filter("CPUID", "eq", "1").filter("BUSYPCT", "GT",
                                                                                                      "9000")),
              "SELECT ORIGINNODE,TIMESTAMP,CPUID,BUSYPCT,USERPCT,SYSPCT FROM ZAG.CPU WHERE  SYSTEM.PARMA(\"NODELIST\", "
              "\"x\", 1) AND  CPUID = 1 AND BUSYPCT > 9000");

    // History adds WRITETIME in front of a private copy of the table.
    Record e;
    e.table("ZAG.DISK").column("MOUNT").history();
    FakeHttp server;
    WSQL_Request req(&hub, &server);
    ASSERT_EQ(req.InitReq(&e.r, "start"), 0);
    EXPECT_STREQ(req.getSQL(), "SELECT MOUNT FROM ZAG.DISK HISTORY() ");
    WSQL_Table* copy = req.getTable();
    EXPECT_NE(copy, testkit::catalog()->GetTable("ZAG.DISK"));
    WSQL_Column* first = testkit::listValues<WSQL_Column>(copy->Columns()).at(0);
    EXPECT_STREQ(first->ColName(), "WRITETIME");
    EXPECT_STREQ(first->AttrName(), "Write_Time");
    EXPECT_EQ(testkit::catalog()->GetTable("ZAG.DISK")->GetColumn("WRITETIME"), nullptr);
}

TEST_F(KshReqSql, FilterValuesAreQuotedByColumnTypeAndAlwaysEscaped) {
    for (auto [in, out] : {std::pair{"eq", "="}, {"Ne", "<>"}, {"LIKE", "LIKE"}, {"=", ""}})
        EXPECT_STREQ(WSQL_Request::filterOper(in), out) << in;
    EXPECT_STREQ(WSQL_Request::filterOper(nullptr), "");

    Record r;
    r.table("O4SRV.TSITDESC").column("SITNAME");
    r.filter("SITNAME", "EQ", "x\" OR \"1\"=\"1");   // character: quoted, quote doubled
    r.filter("Text", "EQ", "caf\xc3\xa9", true);      // attribute of a national column
    r.filter("REEV_DAYS", "NE", "0");
    EXPECT_EQ(build(r),
              "SELECT SITNAME FROM O4SRV.TSITDESC WHERE  SITNAME = \"x\"\" OR \"\"1\"\"=\"\"1\" AND TEXT =  N\"caf\xc3\xa9\" "
              "AND REEV_DAYS <> \"0\"");
    // The attribute filter now names its column.
    EXPECT_STREQ(r.r.filters[1].column, "TEXT");
    EXPECT_EQ(r.r.filters[1].isAfilter, 0);

    // An integer column takes numbers bare, anything else as a literal.
    EXPECT_EQ(build(Record().table("ZAG.CPU").column("CPUID").filter("CPUID", "EQ", "1 OR 1=1").filter("BUSYPCT", "GE",
                                                                                                      "-12.5")),
              "SELECT CPUID FROM ZAG.CPU WHERE  CPUID = \"1 OR 1=1\" AND BUSYPCT >= -12.5");
    // A request that keeps its statement binds markers instead.
    EXPECT_EQ(build(Record().table("ZAG.CPU").column("CPUID").filter("CPUID", "EQ", "1").persist()),
              "SELECT CPUID FROM ZAG.CPU WHERE  CPUID = ?");
    EXPECT_EQ(lastType & (WSQL_TYPE_PERSISTED | WSQL_TYPE_ASYNC | WSQL_TYPE_BOUNDINPUT),
              WSQL_TYPE_PERSISTED | WSQL_TYPE_ASYNC | WSQL_TYPE_BOUNDINPUT);

}

TEST_F(KshReqSql, NamesThatAreNotIdentifiersNeverReachTheStatement) {
    EXPECT_EQ(refusal(Record().table("ZAG.CPU WHERE 1=1 --").column("CPUID")), WSQL_NOTFOUND);
    EXPECT_EQ(last->fault(), "Invalid object name");
    EXPECT_TRUE(last->isClientFault());
    for (const char* name : {"CPUID,BUSYPCT", "1=1", "A B", "X\"Y", ""}) {
        EXPECT_EQ(refusal(Record().table("ZAG.CPU").column(name)), WSQL_NOTFOUND) << name;
        EXPECT_EQ(last->fault(), "No valid attributes found for object");
        EXPECT_EQ(refusal(Record().table("ZAG.CPU").column("CPUID").filter(name, "EQ", "1")), WSQL_NOTFOUND) << name;
        EXPECT_EQ(refusal(Record().table("O4SRV.TEVTDEST").value("DESTID", "1").value(name, "x"), "insert"), WSQL_NOTFOUND)
            << name;
    }
    // A quoted node name is a value: escaped, not refused.
    EXPECT_EQ(build(Record().table("O4SRV.TSITDESC").column("SITNAME").thru("N\"1")),
              "SELECT SITNAME FROM O4SRV.TSITDESC AT (\"N\"\"1\")  ");
}

TEST_F(KshReqSql, StatementsThatDoNotFitFailWithoutBeingSent) {
    // Doubled quotes make 10000 bytes; a caller's statement may be too long.
    EXPECT_EQ(refusal(Record().table("O4SRV.TSITDESC").column("SITNAME").filter("SITNAME", "EQ", std::string(5000, '"'))),
              WSQL_NOMEM);
    EXPECT_EQ(refusal(Record().table("O4SRV.TSITDESC").sql("SELECT SITNAME FROM O4SRV.TSITDESC WHERE SITNAME <> \"" +
                                                           std::string(8100, 'x') + "\"")),
              WSQL_NOMEM);
    EXPECT_EQ(build(Record().table("O4SRV.TSITDESC").sql("SELECT SITNAME FROM O4SRV.TSITDESC")),
              "SELECT SITNAME FROM O4SRV.TSITDESC");
    EXPECT_EQ(lastRc, 0);
}

TEST_F(KshReqSql, InsertUpdateAndDeleteShapes) {
    EXPECT_EQ(build(Record().table("O4SRV.TEVTDEST").value("NAME", "x").value("DESTID", "5"), "insert"),
              "INSERT INTO O4SRV.TEVTDEST AT (\"*HUB\") ( NAME,DESTID) VALUES( \"x\",  5  )");
    EXPECT_TRUE(lastType & WSQL_TYPE_INSERT);
    EXPECT_EQ(build(Record().table("O4SRV.TSITDESC").value("SITNAME", "S\"1").value("TEXT", "t").value("REEV_DAYS", "0")
                        .value("UNKNOWNCOL", "u").thru("REMOTE_EAST"),
                    "INSERT"),
              "INSERT INTO O4SRV.TSITDESC AT (\"REMOTE_EAST\") ( SITNAME,TEXT,REEV_DAYS,UNKNOWNCOL) VALUES( \"S\"\"1\","
              "N\"t\",  0 , \"u\" )");
    // Filters stand in for values; bound input writes markers.
    EXPECT_EQ(build(Record().table("O4SRV.CLACTRMT").filter("ACTSECURE", "EQ", "me").filter("CLCMD", "EQ", "thresh:x")
                        .type(WSQL_TYPE_BOUNDINPUT),
                    "insert"),
              "INSERT INTO O4SRV.CLACTRMT AT (\"*HUB\") ( ACTSECURE,CLCMD) VALUES( ?, ? )");
    // Nothing to write.
    EXPECT_EQ(refusal(Record().table("O4SRV.TEVTDEST"), "insert"), WSQL_NOTFOUND);
    EXPECT_EQ(refusal(Record().table("O4SRV.TEVTDEST"), "update"), WSQL_NOTFOUND);

    EXPECT_EQ(build(Record().table("O4SRV.TEVTDEST").value("NAME", "x"), "update"),
              "UPDATE O4SRV.TEVTDEST SET NAME =  \"x\" ");
    EXPECT_EQ(build(Record().table("O4SRV.TEVTDEST").value("NAME", "it's \"new\"").value("DESTID", "3").filter(
                        "DESTID", "EQ", "5").filter("NAME", "NE", "y").thru("REMOTE_EAST"),
                    "update"),
              "UPDATE O4SRV.TEVTDEST AT (\"REMOTE_EAST\") SET NAME =  \"it's \"\"new\"\"\",DESTID =   3  WHERE DESTID =   5  AND "
              "NAME <>  \"y\" ");
    EXPECT_TRUE(lastType & WSQL_TYPE_UPDATE);
    EXPECT_EQ(build(Record().table("O4SRV.TEVTDEST").filter("DESTID", "EQ", "1").filter("NAME", "EQ", "a\"b"), "delete"),
              "DELETE FROM O4SRV.TEVTDEST AT (\"*HUB\") WHERE  DESTID = \"1\" AND  NAME = \"a\"\"b\"");
    EXPECT_TRUE(lastType & WSQL_TYPE_DELETE);
}

TEST_F(KshReqSql, TableResolutionByObjectAndVersion) {
    Record obj;
    obj.table("ZAG_DISK").column("MOUNT");
    obj.r.methods = WSQL_METHOD_GET;
    obj.r.elements = WSQL_ELEM_OBJECT;
    EXPECT_EQ(build(obj), "SELECT MOUNT FROM ZAG.DISK ");

    // A versioned name the catalog knows only without the V.
    Record ver;
    EXPECT_EQ(build(ver.table("ZAG.VDISK").column("MOUNT")), "SELECT MOUNT FROM ZAG.VDISK ");
    EXPECT_EQ(ver.r.versionedTable, 1);

    // A name neither the catalog nor the store knows is refused, and stays unknown.
    EXPECT_EQ(refusal(Record().table("NODOT").column("A")), WSQL_NOTFOUND);
    EXPECT_EQ(testkit::catalog()->GetTable("NODOT"), nullptr);
    EXPECT_EQ(refusal(Record().table("NO.SUCH_TABLE")), WSQL_NOTFOUND);
    EXPECT_EQ(last->detail(), "NO.SUCH_TABLE");

    char name[] = "1.Disk_Name%";
    EXPECT_EQ(WSQL_ConvertAttr(name), 0);
    EXPECT_STREQ(name, "Disk_Name");
}

TEST_F(KshReqSql, TargetsAreRoutedThroughTheTopologyCache) {
    FrozenClock clock;
    testkit::Store store;
    WSQL_Hub routed(store.lms(), "soap", "routes", nullptr);
    DS_SQLRequest probe(&routed, nullptr);
    probe.useGlobalPath();
    ASSERT_EQ(probe.login(0), 0);

    // All targets: the hub and the online managing servers with the
    // table's application (none has an application "SYSTEM").
    Record all;
    all.table("ZAG.CPU").column("CPUID").parma("NODELIST", "*ALL").type(WSQL_TYPE_ALLTARGETS);
    EXPECT_EQ(build(all, "start", &routed),
              "SELECT CPUID FROM ZAG.CPU AT (\"*HUB\",\"REMOTE_EAST\")   WHERE  SYSTEM.PARMA(\"NODELIST\", \"*ALL\", 4)");
    EXPECT_EQ(build(Record().table("SYSTEM.SYSAPPLS").column("NODE").type(WSQL_TYPE_ALLTARGETS), "start", &routed),
              "SELECT NODE FROM SYSTEM.SYSAPPLS  ");
    ASSERT_TRUE(store.exec("UPDATE \"O4SRV.INODESTS\" SET O4ONLINE = 'N' WHERE NODE = 'REMOTE_EAST'"));
    clock.step(121);
    EXPECT_EQ(build(all, "start", &routed),
              "SELECT CPUID FROM ZAG.CPU AT (\"*HUB\")   WHERE  SYSTEM.PARMA(\"NODELIST\", \"*ALL\", 4)");

    // One target: a managed system is routed to itself, a node list not; a
    // managing server that is offline is refused.
    EXPECT_EQ(build(Record().table("ZAG.CPU").column("CPUID").target("alpha:ZAG"), "start", &routed),
              "SELECT CPUID FROM ZAG.CPU AT (\"alpha:ZAG\")  ");
    EXPECT_EQ(build(Record().table("ZAG.CPU").column("CPUID").target("*ZAG_HOSTS"), "start", &routed),
              "SELECT CPUID FROM ZAG.CPU ");
    EXPECT_EQ(refusal(Record().table("ZAG.CPU").column("CPUID").target("REMOTE_EAST"), "start", &routed), WSQL_NOTFOUND);
    EXPECT_EQ(last->fault(), "Managing system not online");
    EXPECT_FALSE(last->isClientFault());

    // A node reached through another node: the resolver decides.
    Record sw;
    sw.table("ZAG.CPU").column("CPUID").target("*ALL_LMS");
    KFA_ResolveThruNode_t loaded = WSQL_Request::setResolver(nullptr);
    EXPECT_EQ(refusal(sw, "start", &routed), WSQL_FAULT);
    EXPECT_EQ(last->fault(), "System error function not found");
    (void)WSQL_Request::setResolver([](const char*, const char*, char* out, int size) {
        std::snprintf(out, static_cast<size_t>(size), "%s", "REMOTE_EAST");
        return 0;
    });
    EXPECT_EQ(build(sw, "start", &routed), "SELECT CPUID FROM ZAG.CPU AT (\"REMOTE_EAST\")  ");
    (void)WSQL_Request::setResolver([](const char*, const char*, char* out, int) {
        out[0] = '\0';
        return 0;
    });
    EXPECT_EQ(build(sw, "start", &routed), "SELECT CPUID FROM ZAG.CPU ");  // the cached HUB_MAIN is the hub
    (void)WSQL_Request::setResolver(loaded);

    // The resolver the request layer loaded answers from the store.
    ASSERT_NE(loaded, nullptr);
    char thru[33];
    EXPECT_EQ(loaded(store.lms(), "beta:ZAG", thru, sizeof thru), 0);
    EXPECT_STREQ(thru, "REMOTE_EAST");
    EXPECT_EQ(loaded(store.lms(), "nobody", thru, sizeof thru), 0);
    EXPECT_STREQ(thru, "");
    EXPECT_NE(loaded("REQSQL_UNKNOWN_LMS", "beta:ZAG", thru, sizeof thru), 0);
}
