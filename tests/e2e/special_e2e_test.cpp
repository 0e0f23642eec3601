// End to end: the special requests of a running vemsd over HTTP, where the
// parts only meet in the real program: a batch over the files of vemsd's
// home (an executed file of its execute folder with an affinity look-up in
// the home's table),
// routing to a second vemsd, mail to a real SMTP server on loopback (the
// kit's peer), and an export to the warehouse table of the hub store. The
// variations of each request are unit tests of ksh/special.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "e2efix.h"
#include "support/peer_smtp.h"

using namespace e2e;

namespace {

std::string sitGet() {
    return "<CT_Get>" + credentials() +
           "<table>O4SRV.TSITDESC</table><column>SITNAME</column><filter>SITNAME;EQ;ZAG_CPU_Busy</filter></CT_Get>";
}

class SpecialE2E : public OneHub {
protected:
    void SetUp() override {
        // vemsd runs in its home: the snapshot files and the affinity table
        // copied there are its own, wherever it was started from.
        ASSERT_NE(getcwd(previousDir, sizeof previousDir), nullptr);
        ASSERT_EQ(chdir(tmp.path().c_str()), 0);
        unsetenv("AFF1_TABLE");
        OneHub::SetUp();
    }
    void TearDown() override {
        OneHub::TearDown();
        EXPECT_EQ(chdir(previousDir), 0);
    }

    char previousDir[4096] = {};
};

TEST_F(SpecialE2E, BatchOverTheFilesOfTheHome) {
    writeFile(hub->home() / "HTML" / "pre.xml", "<batch>");
    writeFile(hub->home() / "HTML" / "post.xml", "</batch>");
    writeFile(hub->home() / "execute" / "inner.xml", "<CT_Affinity><resid>KSH.GATEWAY</resid></CT_Affinity>");
    Reply r = post("<CT_Export>" + credentials() + "<filename>batch-out.xml</filename><prefix>pre.xml</prefix><suffix>post.xml</suffix>"
                   "<request id=\"get\">" + sitGet() + "</request>"
                   "<request id=\"exe\"><execute>inner.xml</execute></request></CT_Export>");
    ASSERT_EQ(r.status, 200);
    const std::string b = soapBody(r);
    EXPECT_EQ(b.rfind("<batch><XML ID=\"get\"><TABLE name=\"O4SRV.TSITDESC\">", 0), 0u) << b;
    EXPECT_TRUE(contains(b, "<SITNAME>ZAG_CPU_Busy</SITNAME>")) << b;
    EXPECT_TRUE(contains(b, "<XML ID=\"exe\">\n<DATA>\n<AFFINITY><STATIC>2100</STATIC><TEXT>SOAP gateway of the "
                            "monitoring server</TEXT><PRODUCT>KSH</PRODUCT><RESID>KSH.GATEWAY</RESID></AFFINITY>\n"
                            "</DATA>\n</XML></batch>"))
        << b;
    // The file lands in the export directory of the home.
    EXPECT_EQ(readFile(hub->home() / "export" / "batch-out.xml"), b);
}

TEST_F(SpecialE2E, RedirectCarriesTheRequestToASecondGatewayAndItsAnswerBack) {
    Vemsd second(tmp.path() / "home2");
    ASSERT_TRUE(second.start()) << second.output();
    // The first gateway routes only where it is told it may.
    setenv("KSH_REDIRECT_ALLOW", (second.url() + "soap").c_str(), 1);
    restartHub();
    unsetenv("KSH_REDIRECT_ALLOW");
    ASSERT_TRUE(execute(second.store(), "INSERT INTO \"O4SRV.TNAME\" (ID, FULLNAME) VALUES ('ONLY2', 'Only in the second hub')"));
    const std::string envelope = soap("<CT_Get>" + credentials() +
                                      "<table>O4SRV.TNAME</table><column>FULLNAME</column>"
                                      "<filter>ID;EQ;ONLY2</filter></CT_Get>");
    // The routed envelope without its XML declaration.
    const std::string inner = envelope.substr(envelope.find("<SOAP-ENV:Envelope"));
    Reply r = post("<CT_Redirect>" + credentials() + "<request endpoint=\"" + second.url() + "soap\" id=\"r\">" + inner +
                   "</request></CT_Redirect>");
    // The second gateway's success element with the rows sits in the first
    // one's body; its envelope and body tags do not.
    EXPECT_EQ(soapBody(r).rfind("<SOAP-CHK:Success", 0), 0u) << r.body;
    EXPECT_TRUE(contains(r.body, "<FULLNAME>Only in the second hub</FULLNAME>")) << r.body;
    EXPECT_EQ(r.body.find("<SOAP-ENV:Body"), r.body.rfind("<SOAP-ENV:Body")) << r.body;
    EXPECT_EQ(second.stop(), 0) << second.output();
}

TEST_F(SpecialE2E, MailAndTheWarehouseExportTakeTheOutputOfTheBatch) {
    testkit::SmtpPeer smtp;
    ASSERT_TRUE(smtp.up()) << "aiosmtpd did not start";
    // vemsd mails only through the relays it is given.
    setenv("KSH_MAIL_RELAYS", smtp.address().c_str(), 1);
    restartHub();
    unsetenv("KSH_MAIL_RELAYS");
    Reply r = post("<CT_EMail>" + credentials() + "<server>" + smtp.address() + "</server><sender>gateway@example.net</sender>"
                   "<receiver>operator@example.net</receiver><subject>Situations</subject><attachmenttitle>sits.xml"
                   "</attachmenttitle><message>Situations &lt; today.</message>"
                   "<request id=\"s\">" + sitGet() + "</request></CT_EMail>");
    // The message goes before the CT_Get's rows, escaped.
    std::string b = soapBody(r);
    EXPECT_EQ(b.rfind("<XML ID=\"s\"><MESSAGE>Situations &lt; today.</MESSAGE>\n<TABLE name=\"O4SRV.TSITDESC\">", 0), 0u) << b;
    EXPECT_TRUE(contains(b, "<SITNAME>ZAG_CPU_Busy</SITNAME>")) << b;
    ASSERT_TRUE(smtp.waitFor(1));
    EXPECT_EQ(smtp.part(1, "to"), "operator@example.net");
    EXPECT_EQ(smtp.part(1, "subject"), "Situations");
    EXPECT_EQ(smtp.part(1, "name"), "sits.xml");
    EXPECT_EQ(smtp.part(1, "att"), b);

    // The record file in the home; the row with the hub's node name, which
    // vemsd announces, as its host.
    b = soapBody(post("<CT_Export>" + credentials() + "<warehouse/><request>" + sitGet() + "</request></CT_Export>"));
    ASSERT_TRUE(contains(b, "<SITNAME>ZAG_CPU_Busy</SITNAME>")) << b;
    EXPECT_EQ(readFile(hub->home() / "kshsnap").substr(0, 16), "sysadmin        ");
    const std::string out = hub->output();
    const size_t at = out.find("vemsd: hub ");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string node = out.substr(at + 11, out.find(',', at) - at - 11);
    EXPECT_EQ(query(hub->store(), "SELECT USERID, HOSTNAME, XMLDATA FROM \"WAREHOUSE.SNAPSHOT\""),
              std::vector<std::string>{"sysadmin|" + node + "|" + b});
}

}  // namespace
