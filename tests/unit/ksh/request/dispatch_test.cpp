// Requests through the entry points WSQL_ParseRequest and
// WSQL_ParsePostRequest against a real hub store: what each route answers,
// the rows it leaves in the store, and the refusals that touch nothing. The
// SQL text, the parsed records and the method defaults have tests of their
// own (sql_build_test, soap_parse_test).
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "request/dispatch.h"
#include "request/method_defaults.h"
#include "request/pipeline.h"
#include "request/soap_parse.h"
#include "support/gateway.h"

using testkit::contains;
using testkit::kFrozenStamp;
using testkit::Rows;
using testkit::soap;
using testkit::soapEnvelope;

namespace {

class KshPrs : public testkit::GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        // Serving this page lets answers that return the front page be checked.
        file("kshhsoap.htm", "<html>front page</html>");  // the page of the path "/soap"
    }
    // A fingerprint of the tables requests write, to show that nothing did.
    std::string storeState() const {
        std::string s;
        // The counts of the tables that status, activation, WTO, threshold and insert requests
        // write, joined with '/'. Equal strings before and after a run show that none of those
        // requests wrote a row.
        for (const char* t : {"O4SRV.TSITSTSH", "O4SRV.TOBJACCL", "O4SRV.CLACTLCL", "O4SRV.CLACTRMT", "O4SRV.TNAME"})
            s += std::to_string(store->count(t)) + "/";
        return s;
    }
};

}  // namespace

TEST_F(KshPrs, QueryStringActionsRunAgainstTheStore) {
    // (A start and an insert over HTTP: access_e2e and e2e_gateway.)
    get("action=insert&table=O4SRV.TNAME&filter1=ID;EQ;NEWSIT&filter2=FULLNAME;EQ;A%20long%20name");
    const std::string name = "SELECT FULLNAME FROM \"O4SRV.TNAME\" WHERE ID = 'NEWSIT'";
    EXPECT_EQ(store->query(name), Rows{{"A long name"}});
    // A query string carries no values to set: an update is refused.
    auto update = get("action=update&table=O4SRV.TNAME&filter1=ID;EQ;NEWSIT&column=FULLNAME");
    EXPECT_NE(lastRc, 0);
    // The refusal page shows 25 in its first cell, and the row keeps its value.
    EXPECT_TRUE(contains(update->sent, "<TD>25</TD>")) << update->sent;
    EXPECT_EQ(store->query(name), Rows{{"A long name"}});

    auto events = get("action=events&table=O4SRV.ISITSTSH");
    EXPECT_EQ(lastRc, 0);
    // The events action lists each managed object with its state.
    EXPECT_TRUE(contains(events->sent, "<MO name='Storage east' state='Critical' />")) << events->sent;
}

TEST_F(KshPrs, QueryStringRefusalsAnswerWithTheirPages) {
    // Actions are matched exactly (the status over HTTP: e2e_gateway).
    EXPECT_TRUE(contains(get("action=Start&table=O4SRV.TSITDESC")->sent,
                         "<H1>Error 400</H1><P>Invalid or missing action in query string.</P>"));
    // A request with no action at all is answered with status 400.
    EXPECT_EQ(get("table=O4SRV.TSITDESC")->headers.at(0).status, KDH1_STC_BADREQUEST);

    std::string elevenParma;
    // Builds eleven well-formed parma entries. The count alone gets the request refused.
    for (int i = 0; i < 11; ++i) elevenParma += "&parma=P" + std::to_string(i) + ";v";
    const struct {
        std::string query;
        int code;
    } refused[] = {
        {"action=start&column=SITNAME", 1},                                // no table
        {"action=start&table=O4SRV.TSITDESC&filter1=SITNAME;EQ", 1},       // malformed filter
        {"action=start&table=O4SRV.TSITDESC&parma=NOVALUE", 1},            // malformed parma
        {"action=start&table=O4SRV.TSITDESC" + elevenParma, 1},
        {"action=start&table=O4SRV.TSITDESC%22%3BDROP&column=SITNAME", 5},  // not a plain name
    };
    const std::string before = storeState();
    for (const auto& r : refused) {
        auto page = get(r.query);
        // Each refusal returns its code and shows it on the page next to 25, and nothing is
        // written.
        EXPECT_EQ(lastRc, r.code) << r.query;
        EXPECT_TRUE(contains(page->sent, "<TD>25</TD><TD>" + std::to_string(r.code) +
                                             "</TD><TD>Unable to start request.</TD>"))
            << r.query << page->sent;
    }
    EXPECT_EQ(storeState(), before);
}

TEST_F(KshPrs, ABatchRunsOnlyWithTheMethodsOwnCredentials) {
    // Tells whether the export wrote the named file into the export folder.
    auto exported = [&](const std::string& name) { return access((exportDir + "/" + name).c_str(), F_OK) == 0; };
    // (No credentials, wrong ones and executed files: access_e2e and files_e2e;
    // an overlong userid: soap_parse_test.)
    // A sub-request's credentials speak for the sub-request only.
    auto inner = post(soap("CT_Export", "<filename>s.xml</filename><request>" + sitGet() + "</request>"));
    EXPECT_EQ(inner->fault(), "Missing Userid or Password for LMS validation.");
    EXPECT_FALSE(exported("s.xml"));
    auto good = post(soap("CT_Export", creds() + "<filename>s.xml</filename><request>" + sitGet() + "</request>"));
    EXPECT_FALSE(good->isRequestErrorSet()) << good->fault();
    EXPECT_TRUE(exported("s.xml"));
}

TEST_F(KshPrs, StatusMethodsWriteTheStatusHistory) {
    // LOCFLAG is a fixed character column: its two blanks are read trimmed.
    const std::string q = "SELECT ORIGINNODE, ATOMIZE, TYPE, NODE, DELTASTAT, RESULTS, LCLTMSTMP, GBLTMSTMP, RTRIM(LOCFLAG) "
                          "FROM \"O4SRV.TSITSTSH\" WHERE SITNAME = ";
    auto alert = call("CT_Alert", "<name>New_Sit</name><source>HUB_MAIN</source>" + creds());
    EXPECT_EQ(lastRc, 0) << alert->fault();
    EXPECT_TRUE(contains(alert->soapBody(), "<RC>0</RC>"));
    // The new row is raised (Y) for the source node, and its results record the user along with a
    // default data text.
    EXPECT_EQ(store->query(q + "'New_Sit'"), (Rows{{"HUB_MAIN", "", "0", "HUB_MAIN", "Y",
                                                    "USR=ops;DATA=No data was provided~", kFrozenStamp, kFrozenStamp, ""}}));

    // An origin the hub's node cache knows gets its thru-node there, for a
    // managed system its own name.
    call("CT_Alert", "<name>Far_Sit</name><source>beta:ZAG</source>" + creds());
    // beta:ZAG is a managed system the node cache knows, so its own name is written as the node.
    EXPECT_EQ(store->query("SELECT NODE FROM \"O4SRV.TSITSTSH\" WHERE SITNAME = 'Far_Sit'"), Rows{{"beta:ZAG"}});

    // The acknowledgement copies each raised row with the new status.
    auto ack = call("CT_Acknowledge", "<name>ZAG_Disk_Full</name><source>beta:ZAG</source><expire>3600</expire>" + creds());
    EXPECT_EQ(lastRc, 0) << ack->fault();
    // The acknowledgement's results carry the global, local and acknowledgement times, all the
    // frozen stamp.
    const std::string stamps = std::string(kFrozenStamp) + ";LTM=" + kFrozenStamp + ";ATM=" + kFrozenStamp;
    // The acknowledged copy keeps the raised row's origin, atomize value and node. The expire
    // value 3600 appears in the global timestamp column.
    EXPECT_EQ(store->query(q + "'ZAG_Disk_Full' AND DELTASTAT = 'A'"),
              (Rows{{"beta:ZAG", "/var", "0", "REMOTE_EAST", "A", "USR=ops;IUS=ops;GTM=" + stamps + ";EXP=3600~",
                     kFrozenStamp, "3600", ""}}));

    // Resurfacing needs the acknowledged row; a reset needs a raised one.
    call("CT_Resurface", "<name>ZAG_Disk_Full</name><data>back again</data>" + creds());
    EXPECT_EQ(store->query(q + "'ZAG_Disk_Full' AND DELTASTAT = 'E'"),
              (Rows{{"beta:ZAG", "/var", "0", "REMOTE_EAST", "E", "USR=ops;DATA=back again~", kFrozenStamp, kFrozenStamp,
                     ""}}));
    const size_t before = store->count("O4SRV.TSITSTSH");
    // The situation was raised, but nothing acknowledged it, so no row is copied.
    call("CT_Resurface", "<name>New_Sit</name>" + creds());  // nothing acknowledged: nothing to copy
    EXPECT_EQ(store->count("O4SRV.TSITSTSH"), before);
    call("CT_Reset", "<name>ZAG_Disk_Full</name><item>/var</item>" + creds());
    // The reset with item /var adds one N row for the situation.
    EXPECT_EQ(store->count("O4SRV.TSITSTSH", "SITNAME = 'ZAG_Disk_Full' AND DELTASTAT = 'N'"), 1u);
}

TEST_F(KshPrs, ActivationWtoAndThresholdsInsertTheirRows) {
    call("CT_Deactivate", "<name>ZAG_CPU_Busy</name><type>situation</type><source>alpha:ZAG</source>" + creds());
    EXPECT_EQ(lastRc, 0);
    // A situation deactivated on a managed system gives operation T with that system as the node.
    EXPECT_EQ(store->query("SELECT OBJCLASS, NODEL, LSTUSRPRF, OPERATION, QIBCLASSID FROM \"O4SRV.TOBJACCL\" "
                           "WHERE OBJNAME = 'ZAG_CPU_Busy' AND OPERATION = 'T'"),
              (Rows{{"5140", "alpha:ZAG", "ops", "T", "5625"}}));
    call("CT_Activate", "<name>Pol1</name><type>policy</type>" + creds());
    // A policy activated without a source gets HUB_MAIN as its node and operation R.
    EXPECT_EQ(store->query("SELECT OBJCLASS, NODEL, OPERATION FROM \"O4SRV.TOBJACCL\" WHERE OBJNAME = 'Pol1'"),
              (Rows{{"5130", "HUB_MAIN", "R"}}));

    auto wto = call("CT_WTO", "<data>say \"hello\"; then stop</data><category>ops</category>" + creds());
    EXPECT_EQ(lastRc, 0) << wto->fault();
    // The quotes and the semicolon in the data reach the command text unchanged.
    EXPECT_EQ(store->query("SELECT ACTSECURE, CLCMD FROM \"O4SRV.CLACTLCL\""),
              (Rows{{"ops", "message:severity= ;Category=ops;message=say \"hello\"; then stop"}}));

    auto thr = call("CT_Thresholds", "<target>alpha:ZAG</target><name>ZAG_Disk_Full</name><thresholdname>"
                                     "ZAG_DISK.Used_Percent</thresholdname><thresholdvalue>80</thresholdvalue>" + creds());
    EXPECT_EQ(lastRc, 0) << thr->fault();
    // The threshold name ZAG_DISK.Used_Percent is written as the column USEDPCT inside the
    // overrides document.
    EXPECT_EQ(store->query("SELECT ACTSECURE, CLCMD FROM \"O4SRV.CLACTRMT\""),
              (Rows{{"ops", "thresh:<?xml version=\"1.0\"?><overrides><situation name=\"ZAG_Disk_Full\"><threshold "
                            "column=\"USEDPCT\">80</threshold></situation></overrides>"}}));
}

TEST_F(KshPrs, EveryClientRefusalAnswersWithItsFault) {
    const std::string c = creds();
    const std::string name = "<name>ZAG_CPU_Busy</name>";
    const std::string thr = "<target>t</target>" + name;
    const std::string value = "<thresholdname>ZAG_DISK.Used_Percent</thresholdname><thresholdvalue>1</thresholdvalue>";
    const struct {
        std::string doc;
        const char* fault;
    } refused[] = {
        {soap("CT_Get", "<hub>elsewhere</hub>" + c), "Invalid Hub Alias."},
        {soap("CT_Login", c), "Invalid or missing CT method in string."},
        {soapEnvelope("<NotAMethod/>"), "Invalid or missing CT method in string."},
        {soap("CT_Alert", name + c), "Invalid or missing source name for CT_Alert."},
        {soap("CT_Reset", name + "<results>r</results>" + c), "Missing timestamp for results in CT status method."},
        {soap("CT_Reset", name + "<results>r</results><timestamp>1</timestamp><data>d</data>" + c),
         "Results and data cannot both be specified in CT status method."},
        {soap("CT_Acknowledge", name + "<expire>0</expire>" + c), "Invalid CT_Alert expire value."},
        {soap("CT_Reset", c), "Invalid or missing object name."},
        {soap("CT_Activate", name + c), "Invalid or missing object name."},
        {soap("CT_WTO", c), "Must specify data for CT WTO method"},
        {soap("CT_Thresholds", name + c), "Must specify a target with CT Thresholds method"},
        {soap("CT_Thresholds", "<target>t</target>" + c), "Must specify a situation name with CT Thresholds method"},
        {soap("CT_Thresholds", thr + c), "Must specify Threshold Name/Value with CT Thresholds method."},
        {soap("CT_Thresholds", thr + value + "<keyname>ZAG_DISK.Mount_Point</keyname>" + c),
         "Must specify a key value with key name for CT Thresholds method"},
        {soap("CT_Thresholds", thr + value + "<keyvalue>v</keyvalue>" + c),
         "Must specify a key name with key value for CT Thresholds method"},
        {soap("CT_Action", "<table>O4SRV.TNAME</table>" + c), "Invalid or missing action in query string."},
        {soap("CT_Action", "<action>update</action><table>O4SRV.TNAME</table>" + c),
         "Invalid or missing action in query string."},
        {soap("CT_Get", "<object>NOSUCH</object>" + c), "Invalid object name"},
        {soap("CT_Action", "<action>insert</action><table>O4SRV.TNAME\"x</table><row><column name=\"ID\">1</column>"
                           "</row>" + c),
         "Invalid object name"},
    };
    const std::string before = storeState();
    for (const auto& r : refused) {
        auto h = post(r.doc);
        // Every refusal is a client fault, carries no success marker, and leaves all five tables
        // as they were.
        EXPECT_TRUE(h->isClientFault()) << r.doc << " -> " << h->fault();
        EXPECT_EQ(h->fault(), r.fault) << r.doc;
        EXPECT_TRUE(contains(h->sent, "<faultcode>SOAP-ENV:Client</faultcode>")) << r.doc;
        EXPECT_FALSE(contains(h->sent, "SOAP-CHK:Success")) << r.doc;
    }
    EXPECT_EQ(storeState(), before);

    // A body that cannot be read is a server fault.
    testkit::FakeHttp unreadable("", "x");
    // A nonzero read status makes reading the body fail. That counts as a server fault, not a
    // client one.
    unreadable.readStatus = 5;
    WSQL_ParsePostRequest(&unreadable, hub.get());
    EXPECT_FALSE(unreadable.isClientFault());
    EXPECT_EQ(unreadable.fault(), "Unable to extract client data from posted request.");
    EXPECT_TRUE(contains(unreadable.sent, "<faultcode>SOAP-ENV:Server</faultcode>"));
}

TEST_F(KshPrs, HubListActionsWithoutTheirItemsAndUnreachableOrOldHubsAreRefused) {
    const std::string now = "<ENTERPRISE>\n<HUB>\n<Alias>one</Alias>\n<LMS_Name>L1</LMS_Name>\n</HUB>\n</ENTERPRISE>\n";
    file("kshxhubs.xml", now);
    // Without a usable list, or without the three names, nothing changes.
    // (The rewrites themselves: hub_list_test, and the end-to-end tests.)
    for (const char* q : {"action=delhub&DelHubList=abc", "action=delhub", "action=addhub&lmsname=L4&aliasname=four",
                          "action=addhub&lmsname=L4&servicename=&aliasname=four"}) {
        auto bad = get(q);
        EXPECT_EQ(lastRc, 1) << q;
        EXPECT_TRUE(contains(bad->sent, "<TD>25</TD><TD>1</TD><TD>Unable to start request.</TD>")) << q;
        EXPECT_EQ(testkit::readFile(html + "/kshxhubs.xml"), now) << q;
    }

    WSQL_Hub other("NO_SUCH_LMS", "soap", "soap", nullptr);
    // This hub names an LMS that does not exist, so the request cannot reach a store.
    testkit::FakeHttp http("", soap("CT_Get", "<object>ZAG_CPU</object>" + creds()));
    WSQL_ParsePostRequest(&http, &other);
    EXPECT_EQ(http.fault(), "Unable to contact LMS server.");

    const SQL1_StoreOptions noNls{.nls = 0};  // the same store, no longer NLS capable
    // Recreates the same store without NLS support. A hub over it is refused as incompatible, and
    // the fault detail names the LMS.
    ASSERT_EQ(SQL1_CreateStore(store->path().c_str(), &noNls), 0);
    hub = std::make_unique<WSQL_Hub>(store->lms(), "soap", "soap", nullptr);
    auto old = call("CT_Get", "<object>ZAG_CPU</object>" + creds());
    EXPECT_EQ(old->fault(), "HUB Version is incompatible.");
    EXPECT_EQ(old->detail(), store->lms());
}

TEST_F(KshPrs, PersistedRequestIsResumedByItsHandle) {
    const std::string select = "<table>O4SRV.TSITDESC</table><column>SITNAME</column>" + creds();
    auto first = post(soapEnvelope("<CT_Get persist=\"yes\">" + select + "<filter>SITNAME;EQ;ZAG_CPU_Busy</filter>"
                                   "</CT_Get>"));
    EXPECT_EQ(lastRc, 0) << first->fault();
    std::string body = first->soapBody();
    size_t at = body.find("handle=\"");
    ASSERT_NE(at, std::string::npos) << body;
    // 8 is the length of `handle="`; the handle runs up to the next quote.
    const std::string handle = body.substr(at + 8, body.find('"', at + 8) - at - 8);
    EXPECT_TRUE(contains(body, "<SITNAME>ZAG_CPU_Busy</SITNAME>"));

    // The filter was bound: a resume must bring new values, which select
    // another row through the same statement.
    auto bare = post(soapEnvelope("<CT_Get handle=\"" + handle + "\">" + select + "</CT_Get>"));
    EXPECT_EQ(bare->fault(), "Invalid or missing updates to resume request.");
    auto again = post(soapEnvelope("<CT_Get handle=\"" + handle + "\">" + select +
                                   "<filter>SITNAME;EQ;ZAG_Disk_Full</filter></CT_Get>"));
    EXPECT_EQ(lastRc, 0) << again->fault();
    body = again->soapBody();
    EXPECT_TRUE(contains(body, "<SITNAME>ZAG_Disk_Full</SITNAME>")) << body;
    EXPECT_FALSE(contains(body, "ZAG_CPU_Busy"));

    // A handle nobody issued starts a new request.
    auto unknown = post(soapEnvelope("<CT_Get handle=\"999999\">" + select + "</CT_Get>"));
    EXPECT_EQ(lastRc, 0) << unknown->fault();
    EXPECT_TRUE(contains(unknown->soapBody(), "<SITNAME>ZAG_Disk_Full</SITNAME>"));
}
