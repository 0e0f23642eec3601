// End to end, on PostgreSQL only: several vemsd gateways on one hub store.
// Two gateways started at the same moment make the store once; what one
// writes the other reads; two creations of one name through two gateways
// at the same moment leave one situation; a restart of the database server
// during a burst fails at most the requests that were running.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2efix.h"

using namespace e2e;

namespace {

// The situation every creation below copies as its base, and the one row the burst readers expect
// to find.
constexpr const char* kBase = "ZAG_CPU_Busy";

// Counts of a few tables, "TSITDESC/TOBJACCL/TNAME".
std::string totals(const std::string& store) {
    // The three counts are joined with '/' in SQL, so one scalar returns them all; callers split
    // on the first and last '/', e.g. "12/30/3" gives 12 situations, 30 distribution rows and 3
    // names.
    return scalar(store, "SELECT (SELECT COUNT(*) FROM \"O4SRV.TSITDESC\") || '/' || "
                         "(SELECT COUNT(*) FROM \"O4SRV.TOBJACCL\") || '/' || (SELECT COUNT(*) FROM \"O4SRV.TNAME\")");
}

class MultiGatewayE2E : public ::testing::Test {
protected:
    // Two gateways on one new database, started at the same moment.
    void startBoth() {
        store = newDatabase("multi");
        ASSERT_FALSE(store.empty());
        a = std::make_unique<Vemsd>(tmp.path() / "a", std::vector<std::string>{"--store", store});
        b = std::make_unique<Vemsd>(tmp.path() / "b", std::vector<std::string>{"--store", store});
        bool startedA = false, startedB = false;
        // B starts on a second thread while A starts here, so both gateways find the new database
        // empty at the same moment; the join comes before the asserts so that a failing ASSERT
        // never leaves the thread joinable.
        std::thread other([&] { startedB = b->start(); });
        startedA = a->start();
        other.join();
        ASSERT_TRUE(startedA) << a->output();
        ASSERT_TRUE(startedB) << b->output();
    }
    void TearDown() override { stopRunning({a.get(), b.get()}); }

    TempDir tmp;
    std::string store;
    std::unique_ptr<Vemsd> a, b;
};

// Both gateways are started by the test body rather than SetUp, so each test can check its store
// precondition first.
TEST_F(MultiGatewayE2E, TwoGatewaysMakeTheStoreOnceAndReadWhatTheOtherWrote) {
    ASSERT_TRUE(onPostgres()) << "this suite runs on PostgreSQL";
    startBoth();
    // One schema, one set of seed rows, one administrator.
    EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM CSIT_STORE WHERE NAME = 'SCHEMA_VERSION'"), "1");
    EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM CSIT_USERS"), "1");
    EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM \"O4SRV.INODESTS\""), "5");

    const fs::path homeA = tmp.path() / "opcli-a", homeB = tmp.path() / "opcli-b";
    ASSERT_EQ(opcliLogin(homeA, a->url()).status, 0);
    ASSERT_EQ(opcliLogin(homeB, b->url()).status, 0);
    const std::string longName = "Situation made through the first gateway with a long name";
    // The long name is stored through TNAME under a short ID, and the distribution gives the
    // situation two rows in TOBJACCL.
    Outcome r = opcli(homeA, {"createsit", "-s", longName, "-b", kBase, "-p", "DISTRIBUTION=*ZAG_HOSTS,*EAST"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // The long name, the definition and the distribution, read through the other.
    Reply reply = http("POST", b->url(), ctSql("O4SRV.TNAME", "SELECT ID FROM O4SRV.TNAME WHERE FULLNAME = \"" + longName + "\""));
    const std::string body = soapBody(reply);
    // at + 4 skips the "<ID>" tag: in "<ID>ABC</ID>" at is 0 and end is 7, so the substring is
    // "ABC".
    const size_t at = body.find("<ID>"), end = body.find("</ID>");
    ASSERT_NE(at, std::string::npos) << body;
    const std::string shortName = body.substr(at + 4, end - at - 4);
    reply = http("POST", b->url(), ctSql("O4SRV.TOBJACCL", "SELECT NODEL FROM O4SRV.TOBJACCL WHERE OBJNAME = \"" +
                                                              shortName + "\" ORDER BY NODEL"));
    // ORDER BY NODEL puts *EAST before *ZAG_HOSTS, which is the row order the expected text spells
    // out.
    EXPECT_TRUE(contains(soapBody(reply), "<NODEL>*EAST</NODEL>\n</ROW>\n<ROW>\n<NODEL>*ZAG_HOSTS</NODEL>"))
        << reply.body;
    reply = http("POST", b->url(),
                 ctSql("O4SRV.TSITDESC", "SELECT SITNAME FROM O4SRV.TSITDESC WHERE SITNAME = \"" + shortName + "\""));
    EXPECT_TRUE(contains(soapBody(reply), "<SITNAME>" + shortName + "</SITNAME>")) << reply.body;

    // The same name through the other gateway is refused as a duplicate.
    r = opcli(homeB, {"createsit", "-s", longName, "-b", kBase});
    // The second gateway sees the first one's row and refuses, with status 1 and CSIT004E; the
    // count below shows no second name row was written.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "CSIT004E")) << r.out << r.err;
    EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM \"O4SRV.TNAME\" WHERE FULLNAME = '" + longName + "'"), "1");
}

TEST_F(MultiGatewayE2E, TwoCreationsOfOneNameAtOnceThroughTwoGatewaysLeaveOneWholeSituation) {
    ASSERT_TRUE(onPostgres()) << "this suite runs on PostgreSQL";
    startBoth();
    const fs::path homeA = tmp.path() / "opcli-a", homeB = tmp.path() / "opcli-b";
    ASSERT_EQ(opcliLogin(homeA, a->url()).status, 0);
    ASSERT_EQ(opcliLogin(homeB, b->url()).status, 0);
    // Each new situation is expected to copy the base's distribution rows, so this count is what
    // every raced situation must end with in TOBJACCL.
    const int targets = std::stoi(scalar(store, std::string("SELECT COUNT(*) FROM \"O4SRV.TOBJACCL\" WHERE OBJNAME = '") + kBase + "'"));
    const std::string before = totals(store);
    // std::stoi stops at the first '/', so on "30/3" the middle count parses as 30.
    const int sits = std::stoi(before.substr(0, before.find('/')));
    const int dists = std::stoi(before.substr(before.find('/') + 1));
    const int names = std::stoi(before.substr(before.rfind('/') + 1));

    constexpr int kRounds = 20;
    int longRounds = 0;
    for (int round = 0; round < kRounds; round++) {
        // Even rounds race on a short name, odd ones on a long name, whose
        // short names the two runs may choose differently.
        const bool isLong = round % 2 == 1;
        const std::string name = isLong ? "Raced situation number " + std::to_string(round) + " of the long kind"
                                        : "Race_" + std::to_string(round);
        longRounds += isLong ? 1 : 0;
        Outcome first, second;
        // B's run goes on a thread and A's here, so the two creations of one name overlap.
        std::thread other([&] { second = opcli(homeB, {"createsit", "-s", name, "-b", kBase}); });
        first = opcli(homeA, {"createsit", "-s", name, "-b", kBase});
        other.join();
        const bool firstWon = first.status == 0, secondWon = second.status == 0;
        // Exactly one run may succeed; both winning or both failing breaks the test.
        EXPECT_NE(firstWon, secondWon) << name << "\n" << first.out << first.err << second.out << second.err;
        const Outcome& loser = firstWon ? second : first;
        // The loser may be refused with either of two messages, depending on where the two runs
        // collide.
        EXPECT_TRUE(contains(loser.err, "CSIT004E") || contains(loser.err, "CSIT097E"))
            << name << ": " << loser.out << loser.err;
        // A short name is the situation's own name; a long one is looked up in TNAME, which must
        // then hold exactly one row for it.
        const std::string shortName =
            isLong ? scalar(store, "SELECT ID FROM \"O4SRV.TNAME\" WHERE FULLNAME = '" + name + "'") : name;
        EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM \"O4SRV.TSITDESC\" WHERE SITNAME = '" + shortName + "'"), "1")
            << name;
        EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM \"O4SRV.TOBJACCL\" WHERE OBJNAME = '" + shortName + "'"),
                  std::to_string(targets))
            << name;
    }
    // Nothing of a losing run is left anywhere.
    EXPECT_EQ(totals(store), std::to_string(sits + kRounds) + "/" + std::to_string(dists + kRounds * targets) + "/" +
                                 std::to_string(names + longRounds));
}

// The script named by CSIT_PGCLUSTER starts a cluster and writes a state file whose first line is
// the maintenance database URI.
TEST(MultiGatewayRestartE2E, ARestartOfTheDatabaseServerDuringABurstFailsAtMostTheRunningRequests) {
    ASSERT_TRUE(onPostgres()) << "this suite runs on PostgreSQL";
    // A cluster of this test's own, so that its restart disturbs no other test.
    TempDir tmp;
    const std::string script = std::getenv("CSIT_PGCLUSTER") != nullptr ? std::getenv("CSIT_PGCLUSTER") : "";
    const std::string state = (tmp.path() / "cluster.state").string();
    ASSERT_EQ(run(tmp.path(), {script, "start", state}).status, 0);
    std::string text = readFile(state);
    const std::string maintenance = text.substr(0, text.find('\n'));
    ASSERT_TRUE(execute(maintenance, "CREATE DATABASE burst"));
    // The store URI is the maintenance URI up to its last '/', followed by "burst".
    const std::string store = maintenance.substr(0, maintenance.rfind('/') + 1) + "burst";
    Vemsd hub(tmp.path() / "home", {"--store", store});
    ASSERT_TRUE(hub.start()) << hub.output();

    constexpr int kClients = 4;
    std::atomic<bool> stop{false};
    std::atomic<int> faults{0}, wrong{0}, after{0};
    std::atomic<bool> restarted{false};
    std::vector<std::vector<std::string>> acked(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        // Each client alternates inserts (even i) and reads of the base (odd i); the ids
        // "BURST_c_i" are unique across clients and rounds.
        clients.emplace_back([&, c] {
            for (int i = 0; !stop; ++i) {
                const std::string id = "BURST_" + std::to_string(c) + "_" + std::to_string(i);
                const bool insert = i % 2 == 0;
                Reply r = http("POST", hub.url(),
                               insert ? ctSql("O4SRV.TNAME", "INSERT INTO O4SRV.TNAME (ID, FULLNAME) VALUES (\"" + id +
                                                                 "\", \"burst " + id + "\")")
                                      : ctSql("O4SRV.TSITDESC", "SELECT SITNAME FROM O4SRV.TSITDESC WHERE SITNAME = \"" +
                                                                    std::string(kBase) + "\""));
                // A failed transfer or a reply with no closing envelope counts as wrong, a SOAP
                // fault as tolerated, an answered insert as acknowledged, and a read missing the
                // base row as wrong.
                if (r.rc != 0 || !contains(r.body, "</SOAP-ENV:Envelope>")) {
                    ++wrong;
                } else if (contains(r.body, "<SOAP-ENV:Fault>")) {
                    ++faults;
                } else if (insert) {
                    acked[static_cast<size_t>(c)].push_back(id);
                } else if (!contains(r.body, std::string("<SITNAME>") + kBase + "</SITNAME>")) {
                    ++wrong;
                }
                // Counted only once the restart script has returned, so it shows that the gateway
                // served requests again after the restart.
                if (restarted && contains(r.body, "<SOAP-CHK:Success")) ++after;
            }
        });
    }
    // About one second of load, the restart under that load, then 1.5 s more for the gateway to
    // reconnect.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    Outcome restart = run(tmp.path(), {script, "restart", state});
    restarted = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop = true;
    for (auto& t : clients) t.join();
    EXPECT_EQ(restart.status, 0) << restart.err;
    EXPECT_EQ(wrong.load(), 0);
    // At most one fault per client, since each client has a single request in flight at the
    // restart.
    EXPECT_LE(faults.load(), kClients) << "only the requests running at the restart may fail";
    EXPECT_GT(after.load(), 0) << "requests are answered again after the restart";
    std::set<std::string> stored;
    // Every insert the gateway acknowledged must still be in the store after the restart.
    for (const std::string& id : query(store, "SELECT ID FROM \"O4SRV.TNAME\" WHERE ID LIKE 'BURST%'")) stored.insert(id);
    for (const auto& list : acked) {
        for (const std::string& id : list) EXPECT_EQ(stored.count(id), 1u) << id;
    }
    // The gateway is stopped before its cluster, so it does not outlive the database it uses.
    EXPECT_EQ(hub.stop(), 0) << hub.output();
    EXPECT_EQ(run(tmp.path(), {script, "stop", state}).status, 0);
}

}  // namespace
