// End to end: SOAP and GET requests to a running vemsd over HTTP, user
// validation on and off, the hub administration actions with a restart, and
// stopping under load. What each method and action answers, the gateway's
// unit tests tell; here the real program's parts meet.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2efix.h"
#include "sql_client/sql1.h"

using namespace e2e;

namespace {

class GatewayE2E : public OneHub {
protected:
    // A GET of the store's administrator.
    std::string page(const std::string& path) {
        return http("GET", hub->url() + path, "", {basic("sysadmin", kAdminPassword)}).body;
    }
};

TEST_F(GatewayE2E, SoapMethodsGetActionsAndFilesAnswerOverHttp) {
    // CT_Get of two columns of the situation table.
    Reply r = http("POST", hub->url() + "soap/",
                   soap("<CT_Get>" + credentials() +
                        "<table>O4SRV.TSITDESC</table><column>SITNAME</column><column>REEV_TIME</column></CT_Get>"));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(contains(r.body, "<SOAP-CHK:Success")) << r.body;
    EXPECT_TRUE(contains(r.body, "<ROW>\n<SITNAME>ZAG_CPU_Busy</SITNAME>\n<REEV_TIME>000500</REEV_TIME>\n</ROW>"))
        << r.body;

    // CT_SQL posted to a path that names no service reaches the local hub.
    r = http("POST", hub->url() + "no/such/service",
             ctSql("O4SRV.TOBJACCL", "SELECT NODEL FROM O4SRV.TOBJACCL WHERE OBJNAME = \"ZAG_Disk_Full\""));
    EXPECT_TRUE(contains(r.body, "<NODEL>alpha:ZAG</NODEL>")) << r.body;
    EXPECT_TRUE(contains(r.body, "<NODEL>beta:ZAG</NODEL>")) << r.body;

    // A GET action runs a select and answers with the whole document. The
    // query item "action" is matched exactly: "Action" is no action, and
    // other methods go to the file server too.
    std::string doc = page("soap/?action=start&table=O4SRV.TSITDESC&column=SITNAME");
    EXPECT_TRUE(contains(doc, "<REQUEST")) << doc;
    EXPECT_TRUE(contains(doc, "<SITNAME>ZAG_Proc_Missing</SITNAME>")) << doc;
    EXPECT_TRUE(contains(doc, "</REQUEST>")) << doc;
    EXPECT_EQ(http("GET", hub->url() + "soap/?action=Start").status, 400);
    EXPECT_TRUE(contains(page("soap/?Action=start"), "Hub web services"));
    EXPECT_TRUE(contains(http("PUT", hub->url() + "soap/", "x").body, "Hub web services"));
    EXPECT_TRUE(contains(http("POST", hub->url() + "soap/?action=start", "not xml").body,
                         "<faultstring>XML parse error</faultstring>"));

    // The front end: files, and the login action serving the asked-for page.
    EXPECT_TRUE(contains(page(""), "Hub web services"));
    EXPECT_TRUE(contains(page("soap/login.htm"), "name=\"action\" value=\"login\""));
    EXPECT_TRUE(contains(page("soap/situations.htm?action=login&userid=sysadmin&password=bad"), "Error 401"));
    std::string ok = page(std::string("soap/situations.htm?action=login&userid=sysadmin&password=") + kAdminPassword);
    EXPECT_TRUE(contains(ok, "Situations of the hub")) << ok;
    EXPECT_TRUE(contains(page("soap/sitlist.xsl"), "xsl:stylesheet"));
}

// The HTTP layer's trace tells where each request ran.
class GatewayInlineE2E : public OneHub {
protected:
    std::vector<std::string> environment() const override {
        // A build under sanitizers is slower than the layer's slice allows.
        return {"RAS1_TRACE=kdh1svc:DETAIL", "RAS1_LOG=" + (tmp.path() / "t.log").string(),
                "KDH1_SHORT_RUN_MICROS=100000"};
    }
    int onNetworkThread() const { return testkit::countOf(readFile(tmp.path() / "t.log"), "on its network thread"); }
};

TEST_F(GatewayInlineE2E, ARepeatedSelectIsAnsweredOnTheNetworkThreadAndChangesAndOtherMethodsNeverAre) {
    const std::string select =
        ctSql("O4SRV.TSITDESC", "SELECT SITNAME FROM O4SRV.TSITDESC WHERE SITNAME = \"ZAG_CPU_Busy\"");
    const std::string get =
        soap("<CT_Get>" + credentials() + "<table>O4SRV.TSITDESC</table><column>SITNAME</column></CT_Get>");
    for (int i = 0; i < 20; i++)
        ASSERT_TRUE(contains(http("POST", hub->url(), select).body, "<SITNAME>ZAG_CPU_Busy</SITNAME>"));
    const int selects = onNetworkThread();
    // A store over the network makes every statement wait for its server.
    if (onPostgres()) {
        EXPECT_EQ(selects, 0) << "a select on a store over the network waits on a worker";
    } else {
        EXPECT_GE(selects, 5) << "a select that proved short runs where it arrived";
    }
    for (int i = 0; i < 20; i++) ASSERT_TRUE(contains(http("POST", hub->url(), get).body, "ZAG_CPU_Busy"));
    EXPECT_EQ(onNetworkThread(), selects) << "other methods may wait for other servers: never there";
    const std::string change = ctSql("O4SRV.TSITDESC", "UPDATE O4SRV.TSITDESC SET TEXT = 'x' WHERE SITNAME = 'NONE'");
    const std::string locking = ctSql("O4SRV.TSITDESC", " select SITNAME FROM O4SRV.TSITDESC FOR  UPDATE");
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(http("POST", hub->url(), change).status, 200);
        (void)http("POST", hub->url(), locking);
    }
    EXPECT_EQ(onNetworkThread(), selects) << "a change may wait for the store's locks: never there";
}

TEST(GatewayValidationE2E, ValidationDecidesWhetherRequestsNeedCredentials) {
    TempDir tmp;
    const std::string select =
        soap("<CT_SQL><table>O4SRV.TSITDESC</table><sql>SELECT SITNAME FROM O4SRV.TSITDESC WHERE SITNAME = "
             "\"ZAG_CPU_Busy\"</sql></CT_SQL>");
    Vemsd strict(tmp.path() / "strict");
    ASSERT_TRUE(strict.start()) << strict.output();
    Reply r = http("POST", strict.url(), select);
    EXPECT_TRUE(contains(r.body, "<SOAP-ENV:Fault>")) << r.body;
    EXPECT_FALSE(contains(r.body, "ZAG_CPU_Busy")) << r.body;
    EXPECT_EQ(strict.stop(), 0);

    const std::string openStore = newStore(tmp.path() / "open.db");
    Vemsd open(tmp.path() / "open", {"--validate", "no", "--store", openStore});
    ASSERT_TRUE(open.start()) << open.output();
    r = http("POST", open.url(), select);
    EXPECT_TRUE(contains(r.body, "<SITNAME>ZAG_CPU_Busy</SITNAME>")) << r.body;
    r = http("GET", open.url() + "soap/?action=insert&table=O4SRV.TNAME&filter1=ID;EQ;OPEN1&filter2=FULLNAME;EQ;x");
    EXPECT_TRUE(contains(r.body, "<RC>0</RC>")) << r.body;
    EXPECT_EQ(scalar(openStore, "SELECT count(*) FROM \"O4SRV.TNAME\" WHERE ID = 'OPEN1'"), "1");
    EXPECT_FALSE(fs::exists(tmp.path() / "open" / "hub.db"));
    EXPECT_EQ(open.stop(), 0);
}

TEST_F(GatewayE2E, AddedAndRemovedHubsRewriteTheHubListFileAndServeAfterARestart) {
    // A second hub's store with one situation only it has. Both stores come
    // from the same seed; hubs are told apart by their node names, so the
    // second one gets a name of its own.
    const std::string east = newStore(tmp.path() / "east.db");
    const std::string data = sourceDir() + "/data/store";
    SQL1_StoreOptions o;
    o.dataDir = data.c_str();
    o.adminPassword = kAdminPassword;
    o.minimalHash = 1;
    ASSERT_EQ(SQL1_CreateStore(east.c_str(), &o), SQL1_OK);
    ASSERT_TRUE(execute(east, "INSERT INTO \"O4SRV.TSITDESC\" (SITNAME) VALUES ('EAST_ONLY'); "
                              "UPDATE \"SYSTEM.SERVERINFO\" SET VALUE = 'HUB_EAST' WHERE NAME = 'HUBNODE'"));
    writeFile(hub->home() / "servers.conf", "HUB_EAST " + storeUri(east) + "\n");

    // The added hub is in the hub list file and served, also after a restart;
    // a removed one is served until the next restart. (How the file is
    // rewritten, and which additions are refused, the hub list's and the
    // dispatch's unit tests tell.)
    const fs::path file = hub->home() / "HTML" / "kshxhubs.xml";
    EXPECT_TRUE(contains(page("soap/index.htm?action=addhub&lmsname=HUB_EAST&servicename=east&aliasname=east"),
                         "Hub web services"));
    EXPECT_TRUE(contains(readFile(file), "<LMS_Name>HUB_EAST</LMS_Name>")) << readFile(file);
    const std::string select = ctSql("O4SRV.TSITDESC", "SELECT SITNAME FROM O4SRV.TSITDESC WHERE SITNAME = \"EAST_ONLY\"");
    auto viaEast = [&] { return http("POST", hub->url() + "east/", select).body; };
    EXPECT_TRUE(contains(viaEast(), "<SITNAME>EAST_ONLY</SITNAME>")) << viaEast();
    ASSERT_EQ(hub->stop(), 0) << hub->output();
    ASSERT_TRUE(hub->start()) << hub->output();
    EXPECT_TRUE(contains(viaEast(), "<SITNAME>EAST_ONLY</SITNAME>")) << viaEast();
    const std::string local = http("POST", hub->url() + "soap/", select).body;
    EXPECT_TRUE(contains(local, "<SOAP-CHK:Success")) << local;
    EXPECT_FALSE(contains(local, "EAST_ONLY")) << local;

    EXPECT_TRUE(contains(page("soap/index.htm?action=delhub&DelHubList=%232"), "Hub web services"));
    EXPECT_TRUE(contains(viaEast(), "<SITNAME>EAST_ONLY</SITNAME>")) << "still served until the restart";
    ASSERT_EQ(hub->stop(), 0) << hub->output();
    ASSERT_TRUE(hub->start()) << hub->output();
    const std::string after = viaEast();
    EXPECT_TRUE(contains(after, "<SOAP-CHK:Success")) << after;  // the local hub answers now
    EXPECT_FALSE(contains(after, "EAST_ONLY")) << after;
}

TEST_F(GatewayE2E, SigtermDuringABurstEndsPromptlyWithEveryAnswerCompleteAndEveryAckedRowStored) {
    constexpr int kClients = 8;
    std::atomic<bool> signalled{false};
    std::atomic<int> truncated{0};
    std::vector<std::vector<std::string>> acked(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; i < 100000; ++i) {
                std::string id = "E2E_" + std::to_string(c) + "_" + std::to_string(i);
                Reply r = http("POST", hub->url(),
                               ctSql("O4SRV.TNAME", "INSERT INTO O4SRV.TNAME (ID, FULLNAME) VALUES (\"" + id +
                                                        "\", \"full name of " + id + "\")"));
                if (r.rc != 0) {
                    if (signalled) return;  // the gateway is gone
                    continue;
                }
                // A request that was served has its whole answer: it ends with
                // the envelope. Services being deleted refuse with 503.
                if (r.status != 200) {
                    if (r.status != 503) ++truncated;
                    continue;
                }
                if (!contains(r.body, "</SOAP-ENV:Envelope>")) ++truncated;
                if (contains(r.body, "<SOAP-CHK:Success")) acked[c].push_back(id);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    signalled = true;
    int status = hub->stop(60);
    for (auto& t : clients) t.join();
    EXPECT_EQ(status, 0) << hub->output();
    EXPECT_EQ(truncated.load(), 0);

    std::set<std::string> stored;
    for (const std::string& row : query(hub->store(), "SELECT ID, FULLNAME FROM \"O4SRV.TNAME\" WHERE ID LIKE 'E2E_%'")) {
        std::string id = row.substr(0, row.find('|'));
        EXPECT_EQ(row, id + "|full name of " + id);  // no half-written row
        stored.insert(id);
    }
    size_t total = 0;
    for (const auto& list : acked) {
        total += list.size();
        for (const std::string& id : list) EXPECT_EQ(stored.count(id), 1u) << id;
    }
    EXPECT_GT(total, 0u);
    EXPECT_GE(stored.size(), total);
}

}  // namespace
