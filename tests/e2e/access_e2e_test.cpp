// End to end: a fresh vemsd with user validation on, attacked over loopback
// the way it could be before its requests needed credentials: query-string
// SQL against the store, hub list changes, exports anywhere, redirects to
// anywhere (and to listeners that never answer), and password guessing.
// Each attack fails with its status or fault and leaves the store, the hub
// list file and the file system as they were; the same requests with good
// credentials (Basic, the session cookie, a SOAP userid and password)
// succeed, and a user who may only query cannot write.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2efix.h"
#include "support/loopback_socket.h"

using namespace e2e;

namespace {

// Every file below `dir` with its size, one "path size" text each.
std::set<std::string> filesBelow(const fs::path& dir) {
    std::set<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        const std::string name = e.path().filename().string();
        // The store's journal and the trace change with every request.
        if (name.rfind("hub.db", 0) == 0 || name == "trace.log") continue;
        files.insert(e.path().string() + " " + std::to_string(e.file_size()));
    }
    return files;
}

// The HTTP status of a GET sent from the loopback address `from` (any
// 127.x.y.z is this machine) to `port`, 0 when the exchange failed.
int statusFrom(const char* from, int port, const std::string& target, const std::string& header) {
    std::string answer = testkit::exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + header +
                                                     "\r\nConnection: close\r\n\r\n", from).text;
    return answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
}

class SecurityE2E : public OneHub {
protected:
    // The redirect test sends 70 requests at once from one address.
    std::vector<std::string> options() const override { return {"--max-conns-per-ip", "0"}; }
    Reply get(const std::string& path, const std::vector<std::string>& headers = {}) {
        return http("GET", hub->url() + path, "", headers);
    }
    // What an attack could have changed.
    std::string storeState() {
        return scalar(hub->store(), "SELECT (SELECT count(*) FROM \"O4SRV.TNAME\") || '/' || "
                                    "(SELECT count(*) || '/' || total(length(PDT)) FROM \"O4SRV.TSITDESC\")");
    }
    void expectUnauthorized(const Reply& r, const std::string& what) {
        EXPECT_EQ(r.status, 401) << what;
        EXPECT_EQ(r.header("WWW-Authenticate"), "Basic realm=\"vemsd\"") << what;
        EXPECT_TRUE(contains(r.body, "<H1>Error 401</H1>")) << what << r.body;
    }
};

TEST_F(SecurityE2E, QueryStringSqlNeedsAUserWhoLogsOnAndAReaderCannotWrite) {
    const std::string before = storeState();
    const std::set<std::string> files = filesBelow(hub->home());
    const std::string attacks[] = {
        "soap/?action=start&table=O4SRV.TNAME&sql=DELETE%20FROM%20O4SRV.TNAME",
        "soap/?action=delete&table=O4SRV.TSITDESC",
        "soap/?action=start&table=O4SRV.TSITDESC&sql=UPDATE%20O4SRV.TSITDESC%20SET%20PDT%3D%22x%22",
        "soap/?action=start&table=O4SRV.TSITDESC&column=PDT",
        "soap/?action=update&table=O4SRV.TNAME&filter1=ID;EQ;ZAG_CPU_Busy&column=FULLNAME",
        "soap/?action=events&table=O4SRV.ISITSTSH",
    };
    for (const std::string& a : attacks) {
        Reply r = get(a);
        expectUnauthorized(r, a);
        EXPECT_FALSE(contains(r.body, "<PDT>")) << a;
        expectUnauthorized(get(a, {"Authorization: Basic !!"}), a + " (malformed)");
        expectUnauthorized(get(a, {"Cookie: KSHSESSION=" + std::string(64, 'a')}), a + " (no such session)");
    }
    // (a few wrong passwords only: five would block the user and this address)
    for (int i = 0; i < 3; i++) expectUnauthorized(get(attacks[i], {basic("sysadmin", "not-it")}), attacks[i]);
    EXPECT_EQ(storeState(), before);
    EXPECT_EQ(filesBelow(hub->home()), files);

    // Basic credentials; the cookie of a login, which a logout ends.
    const std::string select = "soap/?action=start&table=O4SRV.TSITDESC&column=SITNAME";
    EXPECT_TRUE(contains(get(select, {basic("sysadmin", kAdminPassword)}).body, "<SITNAME>ZAG_CPU_Busy</SITNAME>"));
    Reply login = get(std::string("soap/situations.htm?action=login&userid=sysadmin&password=") + kAdminPassword);
    const std::string cookie = login.header("Set-Cookie");
    ASSERT_EQ(cookie.rfind("KSHSESSION=", 0), 0u) << cookie;
    EXPECT_TRUE(contains(cookie, "; HttpOnly") && contains(cookie, "; SameSite=Strict")) << cookie;
    const std::string session = "Cookie: " + cookie.substr(0, cookie.find(';'));
    EXPECT_TRUE(contains(get(select, {session}).body, "<SITNAME>ZAG_CPU_Busy</SITNAME>"));
    EXPECT_EQ(get("soap/index.htm?action=logout", {session}).status, 200);
    expectUnauthorized(get(select, {session}), "after the logout");

    // A user who may only query reads, but writes neither by an action, nor
    // by a statement of its own, nor through SOAP.
    addReader();
    const std::string reader = basic("reader", kReaderPassword);
    EXPECT_TRUE(contains(get(select, {reader}).body, "<SITNAME>ZAG_CPU_Busy</SITNAME>"));
    for (const std::string& w : {std::string("soap/?action=insert&table=O4SRV.TNAME&filter=ID;EQ;RD1&filter2=FULLNAME;EQ;x"),
                                 attacks[0], attacks[1], attacks[2]}) {
        Reply r = get(w, {reader});
        EXPECT_EQ(r.status, 200) << w;
        EXPECT_TRUE(contains(r.body, "Unable to start request.")) << w << r.body;
    }
    Reply sql = post("<CT_SQL>" + credentials("reader", kReaderPassword) +
                     "<table>O4SRV.TNAME</table><sql>DELETE FROM O4SRV.TNAME</sql></CT_SQL>");
    EXPECT_TRUE(contains(sql.body, "<faultstring>Hub User Access List Validation Failed.</faultstring>")) << sql.body;
    EXPECT_EQ(storeState(), before);
    Reply insert = get("soap/?action=insert&table=O4SRV.TNAME&filter=ID;EQ;AD1&filter2=FULLNAME;EQ;x",
                       {basic("sysadmin", kAdminPassword)});
    EXPECT_TRUE(contains(insert.body, "<RC>0</RC>")) << insert.body;
    EXPECT_EQ(scalar(hub->store(), "SELECT count(*) FROM \"O4SRV.TNAME\" WHERE ID = 'AD1'"), "1");
}

TEST_F(SecurityE2E, OnlyAnAdministratorChangesTheHubListNeverBeyondItsLimitNorTheLocalHub) {
    const std::string original = readFile(hubFile());
    auto threads = [&] {
        return std::distance(fs::directory_iterator("/proc/" + std::to_string(hub->processId()) + "/task"),
                             fs::directory_iterator{});
    };
    const auto threadsBefore = threads();
    // Many additions without credentials: every one refused, nothing started.
    for (int i = 0; i < 1000; i++) {
        Reply r = get("soap/?action=addhub&lmsname=L" + std::to_string(i) + "&servicename=s" + std::to_string(i) +
                      "&aliasname=a" + std::to_string(i));
        ASSERT_EQ(r.status, 401) << i;
    }
    expectUnauthorized(get("soap/?action=delhub&DelHubList=%230"), "delhub");
    // (The HTTP layer starts a few worker threads as requests come; a hub
    // would have been a thread each.)
    EXPECT_LT(threads(), threadsBefore + 8);

    // A user who is no administrator: 403.
    ASSERT_EQ(run(tmp.path(), {vemsdPath(), "user", "add", "oper", "--home", hub->home().string()}, "Oper-pw1\n").status, 0);
    for (const char* q : {"soap/?action=addhub&lmsname=L1&servicename=s1&aliasname=a1", "soap/?action=delhub&DelHubList=%231"}) {
        Reply r = get(q, {basic("oper", "Oper-pw1")});
        EXPECT_EQ(r.status, 403) << q;
        EXPECT_TRUE(contains(r.body, "Error 403")) << r.body;
    }
    EXPECT_EQ(readFile(hubFile()), original);

    // The administrator never removes the local hub (#1 here), nor a hub
    // "#0", nor adds beyond KSH_MAX_HUBS (3: the local hub and two more).
    const std::string admin = basic("sysadmin", kAdminPassword);
    for (const char* q : {"soap/index.htm?action=delhub&DelHubList=%230", "soap/index.htm?action=delhub&DelHubList=%231"}) {
        Reply r = get(q, {admin});
        EXPECT_TRUE(contains(r.body, "Request Failed")) << q << r.body;
        EXPECT_EQ(readFile(hubFile()), original) << q;
    }
    setenv("KSH_MAX_HUBS", "3", 1);
    restartHub();
    unsetenv("KSH_MAX_HUBS");
    std::string full;
    for (int i = 1; i <= 10; i++) {
        const std::string n = std::to_string(i);
        Reply r = get("soap/index.htm?action=addhub&lmsname=HUB_X" + n + "&servicename=x" + n + "&aliasname=x" + n, {admin});
        EXPECT_TRUE(contains(r.body, i <= 2 ? "Hub web services" : "Request Failed")) << i << r.body;
        if (i == 2) full = readFile(hubFile());
    }
    EXPECT_EQ(readFile(hubFile()), full);
}

TEST_F(SecurityE2E, ExportsNeedAUserAndStayInTheExportDirectory) {
    const fs::path outside = tmp.path() / "outside.xml";
    const fs::path exportDir = hub->home() / "export";
    const std::string hubs = readFile(hubFile());
    const std::string batch = "<request><insert><script>alert(1)</script></insert></request>";
    Reply anonymous = post("<CT_Export><filename>" + outside.string() + "</filename>" + batch + "</CT_Export>");
    EXPECT_TRUE(contains(anonymous.body, "<faultstring>Missing Userid or Password for LMS validation.</faultstring>"))
        << anonymous.body;
    Reply wrong = post("<CT_Export>" + credentials("sysadmin", "not-it") + "<filename>x.xml</filename>" + batch +
                       "</CT_Export>");
    EXPECT_TRUE(contains(wrong.body, "<faultstring>LMS logon validation failed.</faultstring>")) << wrong.body;
    // Client faults, naming the user and never echoing the password.
    EXPECT_TRUE(contains(anonymous.body, "<faultcode>SOAP-ENV:Client</faultcode>")) << anonymous.body;
    EXPECT_TRUE(contains(wrong.body, "<detail>sysadmin</detail>")) << wrong.body;
    EXPECT_FALSE(contains(wrong.body, "not-it")) << wrong.body;

    fs::create_symlink(hubFile(), exportDir / "hubs.xml");
    const std::set<std::string> files = filesBelow(hub->home());
    for (const std::string& name : {outside.string(), std::string("../HTML/kshxhubs.xml"), std::string("hubs.xml"),
                                    std::string("../../outside.xml")}) {
        Reply r = post("<CT_Export>" + credentials() + "<filename>" + name + "</filename>" + batch + "</CT_Export>");
        EXPECT_TRUE(contains(r.body, "<faultstring>Invalid export filename.</faultstring>")) << name << r.body;
    }
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_EQ(readFile(hubFile()), hubs);
    EXPECT_EQ(filesBelow(hub->home()), files);

    // A page with a script lands in the export directory, which is not served.
    Reply ok = post("<CT_Export>" + credentials() + "<filename>pwn.htm</filename>" + batch + "</CT_Export>");
    EXPECT_TRUE(contains(ok.body, "<SOAP-CHK:Success")) << ok.body;
    EXPECT_EQ(readFile(exportDir / "pwn.htm"), "<script>alert(1)</script>");
    EXPECT_EQ(fs::status(exportDir).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(hub->home() / "HTML" / "pwn.htm"));
    EXPECT_FALSE(contains(get("soap/pwn.htm").body, "alert(1)"));
}

TEST_F(SecurityE2E, RedirectsGoOnlyWhereAllowedAndSilentTargetsHoldAQuarterOfTheWorkersAtMost) {
    // A peer that takes requests and never answers, until it goes.
    auto silent = std::make_unique<testkit::HttpPeer>(testkit::PeerAnswer{200, "", true});
    ASSERT_TRUE(silent->up());
    const std::string target = silent->url();
    const std::string envelope = soap("<CT_SQL>" + credentials() + "<table>O4SRV.TNAME</table><sql>SELECT ID FROM "
                                      "O4SRV.TNAME</sql></CT_SQL>");
    const std::string inner = envelope.substr(envelope.find("<SOAP-ENV:Envelope"));
    auto redirect = [&](const std::string& who) {
        return post("<CT_Redirect>" + who + "<request endpoint=\"" + target + "\">" + inner +
                    "</request></CT_Redirect>");
    };
    Reply anonymous = redirect("");
    EXPECT_TRUE(contains(anonymous.body, "<faultstring>Missing Userid or Password for LMS validation.</faultstring>"));
    Reply refused = redirect(credentials());
    EXPECT_TRUE(contains(refused.body, "<faultstring>Redirect endpoint not allowed.</faultstring>")) << refused.body;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(silent->requests().empty()) << "nothing sent before the check";

    // Allowed, but the target never answers: of 70 redirects at once, at
    // most a quarter of the 64 workers wait; the others fail at once, and
    // the gateway keeps answering.
    setenv("KSH_REDIRECT_ALLOW", target.c_str(), 1);
    restartHub();
    unsetenv("KSH_REDIRECT_ALLOW");
    constexpr int kRedirects = 70;
    std::atomic<int> busy{0}, done{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kRedirects; i++) {
        clients.emplace_back([&] {
            Reply r = redirect(credentials());
            if (contains(r.body, "<faultstring>Too many redirected requests at once.</faultstring>")) ++busy;
            ++done;
        });
    }
    auto start = std::chrono::steady_clock::now();
    while (done < kRedirects - 16 && std::chrono::steady_clock::now() - start < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(busy.load(), kRedirects - 16);
    EXPECT_LE(silent->requests().size(), 16u);
    auto t0 = std::chrono::steady_clock::now();
    Reply meanwhile = http("POST", hub->url() + "soap", envelope);
    EXPECT_TRUE(contains(meanwhile.body, "<SOAP-CHK:Success")) << meanwhile.body;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    silent.reset();  // the waiting routes end with their connections
    for (auto& c : clients) c.join();
    EXPECT_EQ(done.load(), kRedirects);
}

TEST_F(SecurityE2E, WrongPasswordsBlockTheirUserAndAddressWhileOthersGoOn) {
    addReader();
    const std::string select = "soap/?action=start&table=O4SRV.TSITDESC&column=SITNAME";
    for (int i = 0; i < 5; i++) expectUnauthorized(get(select, {basic("sysadmin", "guess-" + std::to_string(i))}), "guess");
    // Now even the right password fails at once, over every route.
    auto t0 = std::chrono::steady_clock::now();
    expectUnauthorized(get(select, {basic("sysadmin", kAdminPassword)}), "blocked");
    Reply soapLogon = post("<CT_SQL>" + credentials() + "<table>O4SRV.TNAME</table><sql>SELECT ID FROM O4SRV.TNAME</sql></CT_SQL>");
    EXPECT_TRUE(contains(soapLogon.body, "<faultstring>LMS logon validation failed.</faultstring>")) << soapLogon.body;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    // Another user from another address is not slowed; from the blocked
    // address nobody gets in for now.
    const std::string reader = basic("reader", kReaderPassword);
    EXPECT_EQ(statusFrom("127.0.0.2", hub->port(), "/" + select, reader), 200);
    EXPECT_EQ(statusFrom("127.0.0.1", hub->port(), "/" + select, reader), 401);
}

}  // namespace
