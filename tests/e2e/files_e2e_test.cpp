// End to end: what a client of vemsd could reach through the files and
// relays the gateway uses on its behalf. A file run by CT_Execute never
// lends its caller the credentials written in it, lives in a folder the
// file server never serves, and no file a request names is reached through
// a link out of its folder; mail goes only to listed relays; the hub list
// file is whole at every moment of its rewrites; opcli keeps no session in
// a folder others may change.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "e2efix.h"
#include "support/peer_smtp.h"

using namespace e2e;

namespace {

class FilesE2E : public OneHub {
protected:
    std::string names() { return scalar(hub->store(), "SELECT coalesce(group_concat(ID), '') FROM \"O4SRV.TNAME\" WHERE ID LIKE 'EX%'"); }
};

TEST_F(FilesE2E, AnExecutedFileRunsAsItsCallerFromAnUnservedFolderAndNoLinkLeadsOut) {
    // Links out of the file directory: a prefix, an attachment.
    writeFile(tmp.path() / "secret.txt", "SECRET-TEXT");
    fs::create_symlink(tmp.path() / "secret.txt", hub->home() / "HTML" / "pre.xml");
    fs::create_symlink(tmp.path() / "secret.txt", hub->home() / "HTML" / "att.xml");
    Reply r = post("<CT_Export>" + credentials() + "<filename>l.xml</filename><prefix>pre.xml</prefix>"
                   "<request><attach>att.xml</attach></request></CT_Export>");
    EXPECT_EQ(soapBody(r), "\n<error>Unable to attach file</error>\n") << r.body;
    EXPECT_FALSE(contains(readFile(hub->home() / "export" / "l.xml"), "SECRET")) << r.body;

    addReader();
    const fs::path exec = hub->home() / "execute";
    ASSERT_TRUE(fs::is_directory(exec));
    EXPECT_EQ(fs::status(exec).permissions() & fs::perms::all, fs::perms::owner_all);

    // Files carrying the administrator's credentials: an insert, a batch
    // whose CT_Get would write with them, a route.
    auto insert = [](const std::string& id) {
        return "<CT_SQL>" + credentials() + "<table>O4SRV.TNAME</table><sql>INSERT INTO O4SRV.TNAME (ID, FULLNAME) "
               "VALUES ('" + id + "', 'x')</sql></CT_SQL>";
    };
    writeFile(exec / "addname.xml", insert("EX1"));
    const std::string routed = soap(insert("EX3"));
    writeFile(exec / "batch.xml", "<CT_Export>" + credentials() + "<filename>b.xml</filename><request><CT_Get>" +
                                      credentials() + "<table>O4SRV.TNAME</table><sql>INSERT INTO O4SRV.TNAME (ID, "
                                      "FULLNAME) VALUES ('EX2', 'x')</sql></CT_Get></request></CT_Export>");
    writeFile(exec / "route.xml", "<CT_Redirect>" + credentials() + "<request endpoint=\"" + hub->url() + "soap\">" +
                                      routed.substr(routed.find("<SOAP-ENV:Envelope")) + "</request></CT_Redirect>");
    const std::string reader = credentials("reader", kReaderPassword);
    EXPECT_EQ(clientFault(post("<CT_Execute>" + reader + "<filename>addname.xml</filename></CT_Execute>")),
              "Hub User Access List Validation Failed.");
    (void)post("<CT_Execute>" + reader + "<filename>batch.xml</filename></CT_Execute>");
    EXPECT_EQ(clientFault(post("<CT_Execute>" + reader + "<filename>route.xml</filename></CT_Execute>")),
              "Redirect not allowed in an executed file.");
    EXPECT_EQ(names(), "");
    // The administrator's own request writes; the file server knows nothing
    // of the folder.
    r = post("<CT_Execute>" + credentials() + "<filename>addname.xml</filename></CT_Execute>");
    EXPECT_EQ(names(), "EX1") << r.body;
    EXPECT_TRUE(contains(http("GET", hub->url() + "soap/execute/addname.xml").body, "not found"));

    writeFile(tmp.path() / "outside.xml", insert("EX4"));
    fs::create_symlink(tmp.path() / "outside.xml", exec / "out.xml");
    EXPECT_EQ(clientFault(post("<CT_Execute>" + credentials() + "<filename>out.xml</filename></CT_Execute>")),
              "Unable to open or read execute file.");
    EXPECT_EQ(names(), "EX1");
}

TEST_F(FilesE2E, MailGoesOnlyThroughTheListedRelays) {
    testkit::SmtpPeer listed, other;
    ASSERT_TRUE(listed.up() && other.up()) << "aiosmtpd did not start";
    auto mail = [&](const testkit::SmtpPeer& to) {
        return post("<CT_EMail>" + credentials() + "<server>" + to.address() + "</server><sender>gw@example.net"
                    "</sender><receiver>ops@example.net</receiver><subject>s</subject></CT_EMail>");
    };
    // None listed (the default): refused before any connection.
    EXPECT_EQ(clientFault(mail(listed)), "Email not enabled: no mail relay is allowed.");
    setenv("KSH_MAIL_RELAYS", ("smtp.example.net:25, " + listed.address()).c_str(), 1);
    restartHub();
    unsetenv("KSH_MAIL_RELAYS");
    EXPECT_EQ(clientFault(mail(other)), "Email server is not an allowed mail relay.");
    EXPECT_EQ(soapBody(mail(listed)), "");
    ASSERT_TRUE(listed.waitFor(1));
    EXPECT_EQ(listed.part(1, "subject"), "s");
    EXPECT_FALSE(listed.has(2));
    EXPECT_FALSE(other.has(1));
}

TEST_F(FilesE2E, TheHubListIsWholeAtEveryMomentOfItsRewrites) {
    const std::string admin = basic("sysadmin", kAdminPassword);
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, broken{0};
    std::thread reader([&] {
        for (; !done.load(); reads++)
            if (!contains(readFile(hubFile()), "</ENTERPRISE>")) broken++;
    });
    // Each addition and each removal of a position the file lacks rewrites it.
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; w++)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 150; i++) {
                const std::string n = std::to_string(w * 1000 + i);
                const std::string q = i % 10 == 0 ? "addhub&lmsname=HUB_" + n + "&servicename=s" + n + "&aliasname=a" + n
                                                  : std::string("delhub&DelHubList=%23999");
                EXPECT_EQ(http("GET", hub->url() + "soap/index.htm?action=" + q, "", {admin}).status, 200);
            }
        });
    for (auto& t : writers) t.join();
    done = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(broken.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_TRUE(contains(readFile(hubFile()), "<Alias>a1010</Alias>"));
}

TEST_F(FilesE2E, OpcliRefusesASessionFolderOthersMayChange) {
    const fs::path folder = tmp.path() / "opcli";
    fs::create_directory(folder);
    const std::string password = std::string(kAdminPassword) + "\n";
    const std::vector<std::string> login = {"login", "--server", hub->url(), "--user", "sysadmin", "--password-stdin"};
    for (mode_t mode : {0777, 0720, 0702}) {
        ASSERT_EQ(chmod(folder.c_str(), mode), 0);
        Outcome o = opcli(folder, login, password);
        EXPECT_EQ(o.status, 1) << mode;
        EXPECT_TRUE(contains(o.err, "CSIT044E: The session folder " + folder.string() + " can be changed") &&
                    contains(o.err, "chmod 0700 " + folder.string())) << o.err;
        EXPECT_EQ(opcli(folder, {"logout"}).status, 1) << mode;
        EXPECT_FALSE(fs::exists(folder / "session.key")) << mode;
    }
    // Another user's folder, however narrow (a test run by root can make one).
    ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
        EXPECT_EQ(opcli(folder, login, password).status, 1);
        EXPECT_FALSE(fs::exists(folder / "session.key"));
        ASSERT_EQ(chown(folder.c_str(), 0, 0), 0);
    }
    Outcome o = opcli(folder, login, password);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(fs::exists(folder / "session"));
}

}  // namespace
