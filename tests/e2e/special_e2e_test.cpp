// End to end: the special requests of a running vemsd over HTTP, where the
// parts only meet in the real program: a batch of every kind of step over
// the files of vemsd's home (an executed file with an affinity look-up in
// the home's table), routing to a second vemsd, mail to a real SMTP server
// on loopback (the kit's peer), and an export to the warehouse table of the
// hub store. The variations of each request are unit tests of ksh/special.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "e2efix.h"
#include "support/peer_smtp.h"

using namespace e2e;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string credentials() { return std::string("<userid>sysadmin</userid><password>") + kAdminPassword + "</password>"; }

std::string sitGet() {
    return "<CT_Get>" + credentials() +
           "<table>O4SRV.TSITDESC</table><column>SITNAME</column><filter>SITNAME;EQ;ZAG_CPU_Busy</filter></CT_Get>";
}

// The body of a successful SOAP answer, or what came instead.
std::string body(const Reply& r) {
    size_t at = r.body.find("<SOAP-CHK:Success");
    size_t from = at == std::string::npos ? at : r.body.find('>', at);
    size_t to = r.body.find("</SOAP-CHK:Success>");
    if (from == std::string::npos || to == std::string::npos) return "(not a success: " + r.body + ")";
    return r.body.substr(from + 1, to - from - 1);
}

class SpecialE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // vemsd runs in its home: the snapshot files and the affinity table
        // copied there are its own, wherever it was started from.
        ASSERT_NE(getcwd(previousDir, sizeof previousDir), nullptr);
        ASSERT_EQ(chdir(tmp.path().c_str()), 0);
        unsetenv("AFF1_TABLE");
        hub = std::make_unique<Vemsd>(tmp.path() / "home");
        ASSERT_TRUE(hub->start()) << hub->output();
        html = hub->home() / "HTML";
    }
    void TearDown() override {
        if (hub && hub->running()) {
            EXPECT_EQ(hub->stop(), 0) << hub->output();
        }
        EXPECT_EQ(chdir(previousDir), 0);
    }
    Reply post(const std::string& methodXml) { return http("POST", hub->url() + "soap", soap(methodXml)); }

    TempDir tmp;
    std::unique_ptr<Vemsd> hub;
    fs::path html;
    char previousDir[4096] = {};
};

TEST_F(SpecialE2E, BatchOfEveryStepKindWithPrefixSuffixAndStylesheet) {
    writeFile(html / "pre.xml", "<batch>");
    writeFile(html / "post.xml", "</batch>");
    writeFile(html / "note.txt", "attached text");
    writeFile(html / "inner.xml", "<CT_Affinity><resid>KSH.GATEWAY</resid></CT_Affinity>");
    Reply r = post("<CT_Export>" + credentials() +
                   "<filename>batch-out.xml</filename><prefix>pre.xml</prefix><suffix>post.xml</suffix>"
                   "<stylesheet>report.xsl</stylesheet>"
                   "<request id=\"get\">" + sitGet() + "</request>"
                   "<request id=\"att\"><attach>note.txt</attach></request>"
                   "<request id=\"ins\"><insert><note kind=\"fixed\">inserted</note></insert></request>"
                   "<request><attach>no-such-file.txt</attach></request>"
                   "<request id=\"exe\"><execute>inner.xml</execute></request>"
                   "</CT_Export>");
    ASSERT_EQ(r.status, 200);
    const std::string b = body(r);
    const std::string expectedTail =
        "<XML ID=\"att\">attached text</XML>"
        "<XML ID=\"ins\"><note kind=\"fixed\">inserted</note></XML>"
        "\n<error>Unable to attach file</error>\n"
        "<XML ID=\"exe\">\n<DATA>\n<AFFINITY><STATIC>2100</STATIC><TEXT>SOAP gateway of the monitoring server</TEXT>"
        "<PRODUCT>KSH</PRODUCT><RESID>KSH.GATEWAY</RESID></AFFINITY>\n</DATA>\n</XML>"
        "</batch><transform>FAILED</transform>";
    EXPECT_EQ(b.rfind("<batch><XML ID=\"get\"><TABLE name=\"O4SRV.TSITDESC\">", 0), 0u) << b;
    EXPECT_TRUE(contains(b, "<SITNAME>ZAG_CPU_Busy</SITNAME>")) << b;
    ASSERT_GE(b.size(), expectedTail.size());
    EXPECT_EQ(b.substr(b.size() - expectedTail.size()), expectedTail) << b;
    // The export file, in the export directory of the home, has the output
    // without the transform's mark.
    EXPECT_EQ(readFile(hub->home() / "export" / "batch-out.xml"), b.substr(0, b.size() - 29));
}

TEST_F(SpecialE2E, RedirectCarriesTheRequestToASecondGatewayAndItsAnswerBack) {
    Vemsd second(tmp.path() / "home2");
    ASSERT_TRUE(second.start()) << second.output();
    // The first gateway routes only where it is told it may.
    setenv("KSH_REDIRECT_ALLOW", (second.url() + "soap").c_str(), 1);
    ASSERT_EQ(hub->stop(), 0);
    ASSERT_TRUE(hub->start()) << hub->output();
    unsetenv("KSH_REDIRECT_ALLOW");
    ASSERT_TRUE(execute(second.store(), "INSERT INTO \"O4SRV.TNAME\" (ID, FULLNAME) VALUES ('ONLY2', 'Only in the second hub')"));
    const std::string envelope = soap("<CT_Get>" + credentials() +
                                      "<table>O4SRV.TNAME</table><column>FULLNAME</column>"
                                      "<filter>ID;EQ;ONLY2</filter></CT_Get>");
    // The routed envelope without its XML declaration.
    const std::string inner = envelope.substr(envelope.find("<SOAP-ENV:Envelope"));
    const std::string endpoint = second.url() + "soap";
    Reply r = post("<CT_Redirect>" + credentials() + "<request endpoint=\"" + endpoint + "\" id=\"r\">" + inner +
                   "</request></CT_Redirect>");
    // The second gateway's body (its success element with the rows) sits in
    // the first one's body; its envelope and body tags do not.
    const std::string b = body(r);
    EXPECT_EQ(b.rfind("<SOAP-CHK:Success", 0), 0u) << b;
    EXPECT_TRUE(contains(b, "><TABLE name=\"O4SRV.TNAME\">")) << b;
    EXPECT_TRUE(contains(r.body, "<FULLNAME>Only in the second hub</FULLNAME>")) << r.body;
    EXPECT_EQ(r.body.find("<SOAP-ENV:Body"), r.body.rfind("<SOAP-ENV:Body")) << r.body;
    EXPECT_TRUE(contains(r.body, "</SOAP-CHK:Success></SOAP-CHK:Success>")) << r.body;

    EXPECT_EQ(second.stop(), 0) << second.output();
}

TEST_F(SpecialE2E, MailArrivesWithTheOutputAttached) {
    testkit::SmtpPeer smtp;
    ASSERT_TRUE(smtp.up()) << "aiosmtpd did not start";
    Reply r = post("<CT_EMail>" + credentials() + "<server>" + smtp.address() + "</server><sender>gateway@example.net</sender>"
                   "<receiver>operator@example.net</receiver><subject>Busy situations</subject>"
                   "<message>Situations as of today.</message><attachmenttitle>situations.xml</attachmenttitle>"
                   "<request id=\"s\">" + sitGet() + "</request></CT_EMail>");
    ASSERT_TRUE(contains(r.body, "<SOAP-CHK:Success")) << r.body;
    const std::string b = body(r);
    EXPECT_EQ(b.rfind("<XML ID=\"s\"><MESSAGE>Situations as of today.</MESSAGE>\n<TABLE", 0), 0u) << b;
    ASSERT_TRUE(smtp.waitFor(1));
    EXPECT_EQ(smtp.part(1, "from"), "gateway@example.net");
    EXPECT_EQ(smtp.part(1, "to"), "operator@example.net");
    EXPECT_EQ(smtp.part(1, "subject"), "Busy situations");
    EXPECT_TRUE(contains(smtp.part(1, "text"), "Situations as of today.")) << smtp.part(1, "text");
    EXPECT_EQ(smtp.part(1, "name"), "situations.xml");
    EXPECT_EQ(smtp.part(1, "att"), b);
}

TEST_F(SpecialE2E, ExportToTheWarehouseOfTheHubStore) {
    // The warehouse: the record of the CT_Get's user, the output cut at
    // 32000 bytes.
    const std::string big(40000, 'w');
    Reply r = post("<CT_Export>" + credentials() + "<warehouse/><request>" + sitGet() + "</request><request><insert><big>" + big +
                   "</big></insert></request></CT_Export>");
    const std::string b = body(r);
    ASSERT_GT(b.size(), 40000u) << b.substr(0, 300);
    const std::string record = readFile(hub->home() / "kshsnap");
    ASSERT_EQ(record.size(), 32032u);
    EXPECT_EQ(record.substr(0, 16), "sysadmin        ");
    EXPECT_EQ(record.substr(32), b.substr(0, 32000));
    EXPECT_EQ(readFile(hub->home() / "kshsnap.hdr").size(), 80u);
    auto rows = query(hub->store(), "SELECT USERID, length(WRITETIME), length(XMLDATA), HOSTNAME FROM \"WAREHOUSE.SNAPSHOT\"");
    ASSERT_EQ(rows.size(), 1u);
    // The host name is the hub's node name, which vemsd announces.
    const std::string out = hub->output();
    const size_t at = out.find("vemsd: hub ");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string node = out.substr(at + 11, out.find(',', at) - at - 11);
    EXPECT_EQ(rows[0], "sysadmin|16|32000|" + node);
    EXPECT_EQ(scalar(hub->store(), "SELECT XMLDATA FROM \"WAREHOUSE.SNAPSHOT\""), b.substr(0, 32000));
}

}  // namespace
