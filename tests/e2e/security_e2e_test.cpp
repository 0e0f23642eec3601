// End to end: the transport side of a vemsd that is safe to expose. HTTPS
// with opcli and curl, connections that trickle their headers, traces and
// files that keep passwords to themselves, and statements stopped at their
// time limit or when their client leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "e2efix.h"
#include "support/loopback_socket.h"
#include "support/tls_cert.h"

using namespace e2e;

namespace {

using Clock = std::chrono::steady_clock;


// Measures on the steady clock, so a change of the wall clock during a test cannot shorten or
// stretch the timings below.
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Returns only the permission bits, e.g. 0600 for a file its owner alone may read and write; a
// failed stat gives -1, which no expected mode equals, so a missing file fails the check.
int modeOf(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// Sends the statement as sysadmin with the given password; the CDATA section lets operators such
// as < and > in the SQL go unescaped.
std::string ctSqlAs(const std::string& password, const std::string& sql) {
    return soap("<CT_SQL><userid>sysadmin</userid><password>" + password +
                "</password><table>O4SRV.TSITDESC</table><sql><![CDATA[" + sql + "]]></sql></CT_SQL>");
}

// A select that counts to a billion: minutes of work unless it is stopped.
const char kSlowSelect[] =
    "SELECT (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000000) "
    "SELECT count(*) FROM c) FROM O4SRV.TSITDESC";

TEST(SecurityE2E, OverTlsOpcliAndCurlReachTheGatewayWhilePlainHttpAndAStrangeCaGetNothing) {
    TempDir tmp("sec-tls");
    testkit::TlsFiles hubCert, stranger;
    std::string why;
    // On failure makeSelfSigned explains why in `why`; the stranger's certificate is used later as
    // a CA the hub's certificate does not chain to.
    ASSERT_TRUE(testkit::makeSelfSigned(tmp.path(), "hub", &hubCert, &why)) << why;
    ASSERT_TRUE(testkit::makeSelfSigned(tmp.path(), "stranger", &stranger, &why)) << why;
    Vemsd hub(tmp.path() / "home", {"--tls-cert", hubCert.certificate, "--tls-key", hubCert.key});
    ASSERT_TRUE(hub.start()) << hub.output();
    // rfind with position 0 is a prefix test: the hub must advertise an https address once it has
    // a certificate and key.
    ASSERT_EQ(hub.url().rfind("https://", 0), 0u) << hub.output();

    const fs::path session = tmp.path() / "opcli";
    Outcome login = opcli(session,
                          {"login", "--server", hub.url(), "--user", "sysadmin", "--password-stdin", "--cacert",
                           fs::relative(hubCert.certificate).string()},
                          std::string(kAdminPassword) + "\n");
    // The CA is given as a relative path; the session check below requires it stored absolute, so
    // later commands run from any directory still find it.
    ASSERT_EQ(login.status, 0) << login.err;
    EXPECT_TRUE(contains(login.out, "Logged in to HUB_MAIN as sysadmin.")) << login.out;
    EXPECT_TRUE(contains(readFile(session / "session"), "cacert=" + hubCert.certificate + "\n"))
        << "kept as an absolute path";
    // The session keeps the CA for the later commands.
    Outcome made = opcli(session, {"createsit", "-s", "TLS_Sit", "-b", "ZAG_CPU_Busy"});
    // This createsit passes no --cacert and still succeeds, which shows the CA comes from the
    // session file.
    EXPECT_EQ(made.status, 0) << made.out << made.err;
    EXPECT_EQ(scalar(hub.store(), "SELECT count(*) FROM \"O4SRV.TSITDESC\" WHERE SITNAME = 'TLS_Sit'"), "1");

    // Kept as text for the plain-HTTP address built further down.
    const std::string port = std::to_string(hub.port());
    // curl trusts the hub through the same CA file and posts the CT_SQL body straight to the
    // gateway address; the reply must list the situation opcli just created.
    Outcome viaCurl = run(tmp.path(), {"/usr/bin/curl", "-sS", "--cacert", hubCert.certificate, "-H",
                                       "Content-Type: text/xml", "--data-binary",
                                       ctSqlAs(kAdminPassword, "SELECT SITNAME FROM O4SRV.TSITDESC"), hub.url()});
    EXPECT_EQ(viaCurl.status, 0) << viaCurl.err;
    EXPECT_TRUE(contains(viaCurl.out, "<SITNAME>TLS_Sit</SITNAME>")) << viaCurl.out;
    Outcome wsdl = run(tmp.path(), {"/usr/bin/curl", "-sS", "--cacert", hubCert.certificate,
                                    "https://127.0.0.1:" + std::to_string(hub.port()) + "/soap/gateway.wsdl"});
    EXPECT_TRUE(contains(wsdl.out, "location=\"https://127.0.0.1:")) << "the WSDL names the https address";

    // --max-time 5 bounds the wait should the server hold the connection; a TLS-only port must
    // give curl an error and no body at all.
    Outcome plain = run(tmp.path(), {"/usr/bin/curl", "-sS", "--max-time", "5", "http://127.0.0.1:" + port + "/"});
    EXPECT_NE(plain.status, 0) << "plain HTTP on the TLS port: " << plain.out;
    EXPECT_EQ(plain.out, "");

    // Two trust settings that must both fail: the stranger's CA, and no --cacert at all; each
    // exits 1, says why, and leaves no session file behind.
    for (const std::vector<std::string>& trust : std::vector<std::vector<std::string>>{
             {"--cacert", stranger.certificate}, {}}) {
        std::vector<std::string> args = {"login", "--server", hub.url(), "--user", "sysadmin", "--password-stdin"};
        args.insert(args.end(), trust.begin(), trust.end());
        Outcome refused = opcli(tmp.path() / "stranger", args, std::string(kAdminPassword) + "\n");
        EXPECT_EQ(refused.status, 1) << refused.out;
        EXPECT_TRUE(contains(refused.err, "no trusted TLS connection")) << refused.err;
        EXPECT_FALSE(fs::exists(tmp.path() / "stranger" / "session"));
    }
    Outcome insecure = opcli(tmp.path() / "insecure",
                             {"login", "--server", hub.url(), "--user", "sysadmin", "--password-stdin", "--insecure"},
                             std::string(kAdminPassword) + "\n");
    // --insecure is the one way in without the CA, and must be asked for explicitly.
    EXPECT_EQ(insecure.status, 0) << "only when asked for: " << insecure.err;
    EXPECT_EQ(hub.stop(), 0) << hub.output();

    // A key that is no key ends the start with one line; half the pair is a
    // usage error.
    Outcome badKey = run(tmp.path(), {vemsdPath(), "--home", (tmp.path() / "bad").string(), "--port", "0",
                                      "--tls-cert", hubCert.certificate, "--tls-key", hubCert.certificate},
                         "", 30000);
    // The certificate passed as the key is not a key, so the start ends with status 1 and an error
    // naming TLS.
    EXPECT_EQ(badKey.status, 1) << badKey.out << badKey.err;
    EXPECT_TRUE(contains(badKey.err, "TLS")) << badKey.err;
    Outcome half = run(tmp.path(), {vemsdPath(), "--home", (tmp.path() / "half").string(), "--tls-cert",
                                    hubCert.certificate});
    // A certificate without its key is a usage error, status 2, distinct from the start failure
    // above.
    EXPECT_EQ(half.status, 2) << half.err;
}

// One connection that sends a request line and then headers slowly, never the blank line that ends
// them.
struct Slow {
    int fd = -1;
    Clock::time_point opened;
    double closedAfter = -1;  // seconds from its connect to the server's close; -1 while open
    bool refused = false;     // closed before the first look, a second after the last connect
};

// Marks the connections the server has closed (end of stream or reset).
void noteClosed(std::vector<Slow>& conns) {
    // A zero wait makes this a poll; the guard on closedAfter keeps the first observed close time,
    // so its precision is the polling interval (about 250 ms plus one request).
    for (Slow& s : conns)
        if (s.closedAfter < 0 && testkit::closedWithin(s.fd, 0)) s.closedAfter = secondsSince(s.opened);
}

TEST(SecurityE2E, SixHundredSlowHeaderConnectionsAreClosedAfterTenSecondsAndNeverStarveOthers) {
    TempDir tmp("sec-slow");
    Vemsd hub(tmp.path() / "home");
    ASSERT_TRUE(hub.start()) << hub.output();
    // 600 connections from twelve addresses, 50 each: one address may hold
    // 32 (the default of --max-conns-per-ip); the others are closed at once.
    constexpr int kAddresses = 12, kEach = 50, kPerAddress = 32;
    std::vector<Slow> conns;
    for (int a = 0; a < kAddresses; a++) {
        for (int i = 0; i < kEach; i++) {
            Slow s;
            s.fd = testkit::connectFrom("127.0.0." + std::to_string(a + 2), hub.port());
            ASSERT_GE(s.fd, 0) << "connection " << conns.size();
            s.opened = Clock::now();
            // Only the request line, with no end of headers, so the server must wait for more.
            testkit::sendNow(s.fd, "GET /soap/login.htm HTTP/1.1\r\n");
            conns.push_back(s);
        }
    }
    // A refusal for exceeding the per-address limit is immediate; after a second anything already
    // closed counts as refused, e.g. 12 × (50 − 32) = 216.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    noteClosed(conns);
    int refused = 0;
    for (Slow& s : conns) {
        s.refused = s.closedAfter >= 0;
        refused += s.refused;
    }
    EXPECT_EQ(refused, kAddresses * (kEach - kPerAddress));

    // The held ones trickle a header line every 5 s (the idle time-out never
    // fires); meanwhile a client of another address asks every 250 ms.
    std::vector<double> latencies;
    int failures = 0, trickles = 0;
    auto lastTrickle = Clock::now();
    auto start = Clock::now();
    // Trickles fire about 5 s and 10 s into the loop, so at least two happen; 13 s covers the
    // ten-second close of connections opened about a second before the loop, with margin.
    while (secondsSince(start) < 13) {
        if (secondsSince(lastTrickle) >= 5) {
            for (Slow& s : conns)
                if (s.closedAfter < 0) testkit::sendNow(s.fd, "X-Slow-" + std::to_string(trickles) + ": 1\r\n");
            trickles++;
            lastTrickle = Clock::now();
        }
        auto asked = Clock::now();
        // The other client's request must succeed with a page containing "action" every time while
        // 384 connections hang.
        Reply r = http("GET", hub.url() + "soap/login.htm");
        latencies.push_back(secondsSince(asked) * 1000);
        if (r.status != 200 || !contains(r.body, "action")) failures++;
        noteClosed(conns);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    noteClosed(conns);
    EXPECT_EQ(failures, 0);
    EXPECT_GE(trickles, 2);
    // Earliest and latest close times are taken over held connections only; refused ones closed
    // within the first second.
    double earliest = 1e9, latest = 0;
    int held = 0, stillOpen = 0;
    for (const Slow& s : conns) {
        if (s.refused) continue;
        held++;
        if (s.closedAfter < 0) {
            stillOpen++;
            continue;
        }
        earliest = std::min(earliest, s.closedAfter);
        latest = std::max(latest, s.closedAfter);
    }
    // 12 addresses × 32 held = 384, and none may still be open after 13 s.
    EXPECT_EQ(held, kAddresses * kPerAddress);
    EXPECT_EQ(stillOpen, 0);
    // Closing between 9.5 and 12.5 s after connect shows the ten-second limit counts from the
    // connect, and trickled headers do not extend it.
    EXPECT_GE(earliest, 9.5);
    EXPECT_LE(latest, 12.5);
    // Sorted for the median at size/2; the loop runs at least once, so latencies is never empty
    // here.
    std::sort(latencies.begin(), latencies.end());
    std::printf("slow headers: %zu connections, %d refused at once, %d held and closed %.2f..%.2f s after their "
                "connect; %zu requests of another client meanwhile, latency median %.1f ms, max %.1f ms\n",
                conns.size(), refused, held, earliest, latest, latencies.size(), latencies[latencies.size() / 2],
                latencies.back());
    // Every descriptor, refused or not, is still the test's to close.
    for (Slow& s : conns) close(s.fd);
    EXPECT_EQ(hub.stop(), 0) << hub.output();
}

// The text of every trace file in `dir`.
std::string tracesIn(const fs::path& dir) {
    // All files are joined into one text, so a search finds a password in any of them regardless
    // of iteration order.
    std::string all;
    for (const auto& e : fs::directory_iterator(dir)) all += readFile(e.path());
    return all;
}

TEST(SecurityE2E, ATraceAtAllHoldsNoPasswordAndTheStoreAndItsHomeAreTheOwnersAlone) {
    TempDir tmp("sec-trace");
    // A distinctive value, so its absence from output and traces means something.
    const std::string secret = "Tr4ce-Secret9";
    const fs::path passwordFile = tmp.path() / "admin-password";
    // The file ends with a newline, yet every login below uses the bare secret, so the newline is
    // not part of the password.
    writeFile(passwordFile, secret + "\n");
    const fs::path traces = tmp.path() / "traces";
    fs::create_directories(traces);
    // The same trace settings go to the hub and to opcli, so every process writes its trace into
    // the one folder that is searched.
    const std::vector<std::string> traceAll = {"RAS1_TRACE=ALL", "RAS1_LOG=" + (traces / "t-%p.log").string()};
    Vemsd hub(tmp.path() / "home", {"--admin-password-file", passwordFile.string()}, false);
    hub.setEnvironment(traceAll);
    ASSERT_TRUE(hub.start()) << hub.output();
    // The start output must not echo the password read from the file.
    EXPECT_FALSE(contains(hub.output(), secret));

    // The password of the file is the administrator's: a GET login, a Basic
    // header, a SOAP request and opcli all use it.
    Reply page = http("GET", hub.url() + "soap/situations.htm?action=login&userid=sysadmin&password=" + secret);
    EXPECT_TRUE(contains(page.body, "Situations of the hub")) << page.body;
    Outcome basic = run(tmp.path(), {"/usr/bin/curl", "-sS", "-u", "sysadmin:" + secret,
                                     hub.url() + "soap/?action=start&table=O4SRV.TSITDESC&column=SITNAME"});
    EXPECT_TRUE(contains(basic.out, "ZAG_CPU_Busy")) << basic.out << basic.err;
    Reply sql = http("POST", hub.url(), ctSqlAs(secret, "SELECT SITNAME FROM O4SRV.TSITDESC"));
    EXPECT_TRUE(contains(sql.body, "<SITNAME>ZAG_CPU_Busy</SITNAME>")) << sql.body;
    std::vector<std::string> opcliEnv = traceAll;
    // opcli takes its password from OPCLI_PASSWORD here, with no standard input.
    opcliEnv.push_back("OPCLI_PASSWORD=" + secret);
    Outcome login = opcli(tmp.path() / "opcli", {"login", "--server", hub.url(), "--user", "sysadmin"}, "", opcliEnv);
    EXPECT_EQ(login.status, 0) << login.err;
    Outcome made = opcli(tmp.path() / "opcli", {"createsit", "-s", "Traced_Sit", "-b", "ZAG_CPU_Busy"}, "", traceAll);
    EXPECT_EQ(made.status, 0) << made.err;
    // Modes are checked before stop, while the hub runs and the store's -wal and -shm files sit
    // beside hub.db.
    EXPECT_EQ(modeOf(hub.home()), 0700);
    for (const char* suffix : {"", "-wal", "-shm"})
        EXPECT_EQ(modeOf(hub.home() / ("hub.db" + std::string(suffix))), 0600) << suffix;
    EXPECT_EQ(hub.stop(), 0) << hub.output();

    // Read after stop, so every trace file has been fully written.
    const std::string traced = tracesIn(traces);
    // The GET login itself is traced, with its password shown as ***.
    EXPECT_TRUE(contains(traced, "password=***")) << "the GET login is in the traces, masked";
    EXPECT_TRUE(contains(traced, "CT_SQL")) << "so are the SOAP requests";
    EXPECT_FALSE(contains(traced, secret)) << "no trace holds the password";

    // A password on the command line is not left there for ps to show.
    Vemsd second(tmp.path() / "second");
    ASSERT_TRUE(second.start()) << second.output();
    // /proc/<pid>/cmdline holds the arguments separated by NUL bytes; the option name must remain
    // while its value is gone.
    std::string cmdline = readFile("/proc/" + std::to_string(second.processId()) + "/cmdline");
    EXPECT_TRUE(contains(cmdline, "--admin-password")) << cmdline;
    EXPECT_FALSE(contains(cmdline, kAdminPassword));
    EXPECT_EQ(second.stop(), 0) << second.output();
}

TEST(SecurityE2E, ALongQueryIsStoppedAtItsTimeLimitWithAServerFaultAndWhenItsClientLeaves) {
    TempDir tmp("sec-query");
    Vemsd hub(tmp.path() / "home");
    // KSH_QUERY_TIMEOUT=2 gives statements a two-second limit, which the timing bounds below
    // expect.
    hub.setEnvironment({"KSH_QUERY_TIMEOUT=2"});
    ASSERT_TRUE(hub.start()) << hub.output();
    auto asked = Clock::now();
    Reply slow = http("POST", hub.url(), ctSqlAs(kAdminPassword, kSlowSelect));
    double took = secondsSince(asked);
    EXPECT_TRUE(contains(slow.body, "SOAP-ENV:Server")) << slow.body;
    EXPECT_TRUE(contains(slow.body, "time limit")) << slow.body;
    // At least about the limit (1.9 s), and far less than counting to a billion would take.
    EXPECT_GE(took, 1.9);
    EXPECT_LT(took, 10);
    // A query right after the fault proves the hub still answers.
    Reply next = http("POST", hub.url(), ctSqlAs(kAdminPassword, "SELECT SITNAME FROM O4SRV.TSITDESC"));
    EXPECT_TRUE(contains(next.body, "<SITNAME>ZAG_CPU_Busy</SITNAME>")) << "the hub goes on: " << next.body;
    EXPECT_EQ(hub.stop(), 0) << hub.output();

    // With the default limit of a minute, a client that gives up after a
    // second takes its statement with it.
    const fs::path trace = tmp.path() / "leave.log";
    Vemsd patient(tmp.path() / "patient");
    // Only RAS1_LOG, no RAS1_TRACE=ALL: the cancellation line is written at the default trace
    // level.
    patient.setEnvironment({"RAS1_LOG=" + trace.string()});
    ASSERT_TRUE(patient.start()) << patient.output();
    // curl gives up after one second and closes its connection, which is what must cancel the
    // statement.
    Outcome gone = run(tmp.path(), {"/usr/bin/curl", "-sS", "--max-time", "1", "-H", "Content-Type: text/xml",
                                    "--data-binary", ctSqlAs(kAdminPassword, kSlowSelect), patient.url()});
    EXPECT_NE(gone.status, 0) << "the client gave up: " << gone.out;
    auto left = Clock::now();
    // Polls every 100 ms for up to 20 s; the check below then requires the cancellation within 10
    // s of curl returning.
    while (!contains(readFile(trace), "the statement was cancelled") && secondsSince(left) < 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(contains(readFile(trace), "the statement was cancelled")) << readFile(trace);
    EXPECT_LT(secondsSince(left), 10) << "stopped soon after the client left";
    EXPECT_EQ(patient.stop(), 0) << patient.output();
}

}  // namespace
