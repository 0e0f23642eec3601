// End to end: the audit trail of the hub store (the rows of an opcli
// createsit run, none for a refused write or a read; vemsd user; reading it
// with vemsd audit and GET /audit) and the access log as JSON lines. Runs on
// SQLite and on PostgreSQL stores.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2efix.h"

using namespace e2e;

namespace {

// Runs python3 on `script` with `input`; its standard output.
Outcome python(const fs::path& dir, const std::string& script, const std::string& input) {
    return run(dir, {"/usr/bin/python3", "-c", script}, input);
}

class AuditE2E : public OneHub {
protected:
    std::vector<std::string> options() const override {
        return {"--access-log", (tmp.path() / "access.log").string(), "--log-format", "json"};
    }
    std::string count(const std::string& where) {
        return scalar(hub->store(), "SELECT COUNT(*) FROM CSIT_AUDIT WHERE " + where);
    }
    Outcome vemsd(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), vemsdPath());
        args.insert(args.end(), {"--home", hub->home().string(), "--store", hub->store().string()});
        return run(tmp.path(), args, input);
    }
};

TEST_F(AuditE2E, ACreatesitRunLeavesARowPerInsertAndARefusedWriteOrAReadNone) {
    addReader();
    const fs::path opcliHome = tmp.path() / "opcli";
    Outcome r = opcliLogin(opcliHome, hub->url());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = opcli(opcliHome, {"createsit", "-s", "E2E_AUDITED", "-b", "ZAG_CPU_Busy"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // Every row the run inserted is counted by an INSERT's row of the run's user.
    const fs::path store = hub->store();
    const std::string inserted =
        scalar(store,
               "SELECT (SELECT COUNT(*) FROM \"O4SRV.TSITDESC\" WHERE SITNAME = 'E2E_AUDITED') + "
               "(SELECT COUNT(*) FROM \"O4SRV.TOBJACCL\" WHERE OBJNAME = 'E2E_AUDITED')");
    ASSERT_GT(std::stoi(inserted), 1);
    EXPECT_EQ(scalar(store, "SELECT SUM(ROWSAFFECTED) FROM CSIT_AUDIT WHERE STMT LIKE 'INSERT%E2E_AUDITED%'"),
              inserted);
    EXPECT_EQ(count("STMT LIKE 'INSERT%E2E_AUDITED%' AND NOT (USERID = 'sysadmin' AND CLIENT = '127.0.0.1' AND "
                    "HUB = 'HUB_MAIN' AND ACTION = 'CT_SQL')"),
              "0");

    // A write the reader may not make, one the store refuses and a read add nothing.
    const std::string before = count("1 = 1");
    std::string asReader = soap("<CT_SQL>" + credentials("reader", kReaderPassword) +
                                "<table>O4SRV.TSITDESC</table><sql>INSERT INTO O4SRV.TSITDESC (SITNAME) "
                                "VALUES (\"E2E_NOT\")</sql></CT_SQL>");
    Reply denied = http("POST", hub->url(), asReader);
    EXPECT_EQ(clientFault(denied), "Hub User Access List Validation Failed.");
    // A write the store refuses (a duplicate key) is rolled back with its row.
    Reply duplicate = http("POST", hub->url(),
                           ctSql("O4SRV.TSITDESC", "INSERT INTO O4SRV.TSITDESC (SITNAME) VALUES (\"E2E_AUDITED\")"));
    EXPECT_TRUE(contains(duplicate.body, "Unable to open request (1101)")) << duplicate.body;
    EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM \"O4SRV.TSITDESC\" WHERE SITNAME = 'E2E_NOT'"), "0");
    Reply read = http("POST", hub->url(), ctSql("O4SRV.TSITDESC", "SELECT SITNAME FROM O4SRV.TSITDESC"));
    ASSERT_EQ(read.status, 200);
    EXPECT_EQ(count("1 = 1"), before);
}

TEST_F(AuditE2E, AdministratorsReadTheTrailAndTheJsonAccessLogHoldsTheFieldsWithoutPasswords) {
    Outcome added = vemsd({"user", "add", "bob"}, "Bob-Secret1\n");
    ASSERT_EQ(added.status, 0) << added.err;
    const std::string userRows = count("ACTION = 'user add' AND STMT = 'vemsd user add bob' AND ROWSAFFECTED = 1");
    EXPECT_EQ(userRows, "1");
    EXPECT_EQ(count("STMT LIKE '%Bob-Secret1%' OR STMT LIKE '%argon%'"), "0");
    ASSERT_EQ(post("<CT_SQL>" + credentials() +
                   "<table>O4SRV.TSITDESC</table><sql>UPDATE O4SRV.TSITDESC SET TEXT = "
                   "\"audited\" WHERE SITNAME = \"ZAG_CPU_Busy\"</sql></CT_SQL>")
                  .status,
              200);

    // A method without credentials is a client fault.
    (void)post("<CT_SQL><table>O4SRV.TSITDESC</table><sql>SELECT SITNAME FROM O4SRV.TSITDESC</sql></CT_SQL>");

    // GET /audit: JSON lines for an administrator, 403 for another user, 401 for nobody.
    Reply trail = http("GET", hub->url() + "audit?since=2000", "", {basic("sysadmin", kAdminPassword)});
    ASSERT_EQ(trail.status, 200) << trail.body;
    EXPECT_EQ(http("GET", hub->url() + "audit", "", {basic("bob", "Bob-Secret1")}).status, 403);
    EXPECT_EQ(http("GET", hub->url() + "audit").status, 401);
    const char* const kRows =
        "import json,sys\n"
        "rows=[json.loads(l) for l in sys.stdin if l.strip()]\n"
        "for r in rows: print(r['action'], r['user'], r['hub'] or '-', r['rows'], r['statement'])\n";
    Outcome viaHttp = python(tmp.path(), kRows, trail.body);
    ASSERT_EQ(viaHttp.status, 0) << viaHttp.err << trail.body;
    EXPECT_NE(viaHttp.out.find(" - 1 vemsd user add bob\n"), std::string::npos) << viaHttp.out;
    EXPECT_NE(viaHttp.out.find("CT_SQL sysadmin HUB_MAIN 1 UPDATE O4SRV.TSITDESC SET TEXT = \"audited\""),
              std::string::npos)
        << viaHttp.out;
    // vemsd audit --json tells the same; --user and --since narrow it.
    Outcome viaCommand = vemsd({"audit", "--json"});
    ASSERT_EQ(viaCommand.status, 0) << viaCommand.err;
    EXPECT_EQ(python(tmp.path(), kRows, viaCommand.out).out, viaHttp.out);
    Outcome admins = vemsd({"audit", "--user", "sysadmin"});
    EXPECT_EQ(admins.out.find("vemsd user add"), std::string::npos);
    EXPECT_NE(admins.out.find(" sysadmin 127.0.0.1 HUB_MAIN CT_SQL 1 UPDATE"), std::string::npos) << admins.out;
    EXPECT_EQ(vemsd({"audit", "--since", "2999"}).out, "");

    // The access log: one JSON object a line with the request's fields.
    const fs::path log = tmp.path() / "access.log";
    ASSERT_TRUE(testkit::waitFor([&] { return contains(readFile(log), "/audit\""); })) << readFile(log);
    Outcome lines = python(tmp.path(),
                           "import json,sys\n"
                           "for l in sys.stdin:\n"
                           "  r=json.loads(l)\n"
                           "  assert r['time'].endswith('Z') and len(r['time'])==24, r\n"
                           "  assert isinstance(r['duration_seconds'], float) and r['request_id'], r\n"
                           "  print(r['method'], r['path'], r['status'], r['user'], r['client'], r['bytes'] > 0,\n"
                           "        r['kind'], r['operation'], r['hub'], r['fault'])\n",
                           readFile(log));
    ASSERT_EQ(lines.status, 0) << lines.err << readFile(log);
    EXPECT_NE(lines.out.find("POST /soap 200 sysadmin 127.0.0.1 True soap CT_SQL HUB_MAIN None\n"), std::string::npos)
        << lines.out;
    EXPECT_NE(lines.out.find("True soap CT_SQL HUB_MAIN Client\n"), std::string::npos) << lines.out;
    EXPECT_NE(lines.out.find("GET /audit 200 sysadmin 127.0.0.1 True operations None HUB_MAIN None\n"), std::string::npos)
        << lines.out;
    EXPECT_NE(lines.out.find("GET /audit 403 bob 127.0.0.1 True operations None HUB_MAIN None\n"), std::string::npos)
        << lines.out;
    EXPECT_FALSE(contains(readFile(log), kAdminPassword));
    EXPECT_FALSE(contains(readFile(log), "Bob-Secret1"));
}

}  // namespace
