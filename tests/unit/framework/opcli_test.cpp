// The opcli program run as a user would, where no server is needed: help,
// exit statuses of bad command lines (2) and of failures (1), a login that
// cannot be checked, and logout; the token exchanges of login, the commands
// and logout against a peer that answers as the gateway does. Logins and
// creations against a real gateway are end-to-end tests.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "e2efix.h"
#include "support/basic_auth.h"
#include "support/peer_http.h"
#include "support/plat_kuireply.h"
#include "support/temp_dir.h"

namespace {

using e2e::Outcome;

// Each test gets its own temporary home; run passes home/opcli as the opcli directory, and a
// session exists exactly when the file "session" is there.
class Opcli : public ::testing::Test {
protected:
    // Runs opcli with `args` and this test's OPCLI_HOME.
    Outcome run(const std::vector<std::string>& args) { return e2e::opcli(home.path() / "opcli", args); }
    bool haveSession() { return std::filesystem::exists(home.path() / "opcli" / "session"); }
    testkit::TempDir home{"opcli"};
};

// Help for one command is captured once, then every other way of asking must print the same text
// with status 0.
TEST_F(Opcli, HelpExplainsTheCommandsWithoutALoginAndBadCommandLinesAreUsageErrors) {
    Outcome h = run({"help", "createsit"});
    EXPECT_EQ(h.status, 0);
    for (const char* s : {"-i, --import FILE", "-s, --situation NAME", "-b, --basedon BASE", "-p, --property",
                          "INTERVAL", "RUNONSTART", "SITINFO", "DISTRIBUTION"})
        EXPECT_NE(h.out.find(s), std::string::npos) << s;
    // Every way of asking for help answers on standard output, logged in or not.
    for (const std::vector<std::string>& ask : std::vector<std::vector<std::string>>{
             {"createsit", "--help"}, {"createsit", "-s", "X", "--help"}, {"createsit", "-h"}}) {
        Outcome o = run(ask);
        EXPECT_EQ(o.status, 0) << ask.back();
        EXPECT_EQ(o.out, h.out) << ask.back();
    }
    EXPECT_NE(run({"login", "--help"}).out.find("opcli login --server URL"), std::string::npos);
    EXPECT_NE(run({"help", "exportsit"}).out.find("opcli exportsit --all -d DIR"), std::string::npos);
    // Naming several situations without a target directory is a command-line error, status 2.
    EXPECT_EQ(run({"exportsit", "-s", "A", "-s", "B"}).status, 2);  // several names need -d
    Outcome all = run({"--help"});
    EXPECT_EQ(all.status, 0);
    EXPECT_NE(all.out.find("createsit"), std::string::npos);
    EXPECT_EQ(run({"help"}).out, all.out);
    Outcome v = run({"--version"});
    EXPECT_EQ(v.status, 0);
    // rfind with position 0 tests that the version line starts with "opcli ".
    EXPECT_EQ(v.out.rfind("opcli ", 0), 0u) << v.out;

    // Each of these exits with 2, unlike the 1 of the unreachable login further down, so they are
    // turned away on the command line alone: an unknown help topic, no command, an unknown
    // command, an extra operand, a non-HTTP scheme, a 17-character user and an unknown option.
    EXPECT_EQ(run({"help", "nosuch"}).status, 2);
    EXPECT_EQ(run({}).status, 2);
    EXPECT_EQ(run({"frobnicate"}).status, 2);
    EXPECT_EQ(run({"logout", "now"}).status, 2);
    EXPECT_EQ(run({"login", "--server", "ftp://x", "--user", "u", "--password", "p"}).status, 2);
    EXPECT_EQ(run({"login", "--server", "http://127.0.0.1:1/", "--user", std::string(17, 'u'), "--password", "p"}).status,
              2);
    EXPECT_EQ(run({"login", "--server", "http://127.0.0.1:1/", "--bogus"}).status, 2);
    EXPECT_FALSE(haveSession());
}

TEST_F(Opcli, LoginOptionsThatCannotGoTogetherAreUsageErrors) {
    // The conflicts are two password sources, --cacert with --insecure, either of them on plain
    // http, and --cacert with no value; each prints the login usage on standard error.
    const std::string https = "--server=https://127.0.0.1:1/", http = "--server=http://127.0.0.1:1/";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"login", http, "--user=u", "--password=p", "--password-stdin"},
             {"login", https, "--user=u", "--password=p", "--cacert=/ca.pem", "--insecure"},
             {"login", http, "--user=u", "--password=p", "--cacert=/ca.pem"},
             {"login", http, "--user=u", "--password=p", "--insecure"},
             {"login", https, "--user=u", "--password=p", "--cacert"}}) {
        Outcome o = run(args);
        EXPECT_EQ(o.status, 2) << args[4] << " " << (args.size() > 5 ? args[5] : "");
        EXPECT_NE(o.err.find("opcli login"), std::string::npos) << o.err;
    }
    // A CA file that cannot be read is a failure (1), not a usage error.
    Outcome missing = run({"login", https, "--user=u", "--password=p", "--cacert=" + home.file("none.pem")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("cannot be read"), std::string::npos) << missing.err;
    EXPECT_FALSE(haveSession());
}

TEST_F(Opcli, WithoutASessionCreationIsRefusedAndALoginToAnUnreachableServerKeepsNone) {
    Outcome r = run({"createsit", "-s", "NEWSIT", "-b", "BASESIT"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("CSIT003E: You are not logged in."), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");

    // Nothing listens on port 1 of the loopback address, so the login fails with 1 and writes no
    // session.
    Outcome u = run({"login", "--server=http://127.0.0.1:1/", "--user=sysadmin", "--password=pw"});
    EXPECT_EQ(u.status, 1);
    EXPECT_NE(u.err.find("no session kept"), std::string::npos) << u.err;
    EXPECT_EQ(u.out, "");
    EXPECT_FALSE(haveSession());
    // A logout without a session succeeds and only says so.
    Outcome l = run({"logout"});
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(l.out, "No session to remove.\n");
    // A missing import file is reported ahead of the missing login.
    EXPECT_EQ(run({"createsit", "-i", home.file("none.xml")}).err.find("CSIT008E"), 0u);
}

TEST_F(Opcli, LoginKeepsOnlyTheTokenTheCommandsSendItAndLogoutEndsItOnTheServer) {
    const std::string token(64, 'a'), password = "Pw-1";
    std::atomic<bool> revoked{false};
    // The peer hands out the token only for the right basic credentials, accepts a logout only
    // with that token as bearer, and answers other requests with a one-row table while the token
    // is live and not revoked, otherwise with 401.
    testkit::HttpPeer peer(
        [&](const testkit::PeerRequest& r) {
            auto auth = r.headers.find("Authorization");
            std::string given = auth == r.headers.end() ? "" : auth->second;
            if (r.query == "action=token")
                return given == testkit::basicAuth("sysadmin", password) ? testkit::PeerAnswer{200, token + "\n"}
                                                                         : testkit::PeerAnswer{401, "no"};
            if (r.query == "action=logout") return testkit::PeerAnswer{given == "Bearer " + token ? 200 : 400, ""};
            bool live = given == "Bearer " + token && !revoked;
            // The "VALUE" cell HUB_P is the hub name that the successful login reports.
            return testkit::PeerAnswer{live ? 200 : 401, kuiTableReply("T", {{{"VALUE", "HUB_P"}}})};
        },
        {"Authorization"});
    // What an earlier login kept: a sealed password and its key.
    const std::filesystem::path dir = home.path() / "opcli";
    std::filesystem::create_directory(dir);
    // An older session holding a sealed password ("v1:") and a 32-byte key readable and writable
    // by the owner alone.
    testkit::writeFile((dir / "session").string(), "server=" + peer.url() + "\nuser=sysadmin\npassword=v1:00aa\n");
    testkit::writeFile((dir / "session.key").string(), std::string(32, 'k'));
    std::filesystem::permissions(dir / "session.key", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::vector<std::string> trace = {"RAS1_TRACE=ALL", "RAS1_LOG=" + home.file("trace.log")};
    const std::vector<std::string> login = {"login", "--server", peer.url(), "--user", "sysadmin", "--password-stdin"};
    // The wrong password arrives on standard input; full tracing into trace.log lets the end of
    // the test check that no secret is traced.
    Outcome wrong = e2e::opcli(dir, login, "Pw-2\n", trace);
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("refused the login of sysadmin; no session kept"), std::string::npos) << wrong.err;
    // A refused login removes the earlier session as well.
    EXPECT_FALSE(haveSession()) << "the session of the earlier login is gone all the same";

    // This peer answers every request with 200 and an HTML page, so login finds no token in the
    // reply.
    testkit::HttpPeer page(testkit::PeerAnswer{200, "<html>login page</html>"});  // a gateway without tokens
    Outcome old = e2e::opcli(dir, {"login", "--server", page.url(), "--user", "sysadmin", "--password", password});
    EXPECT_NE(old.err.find("gave no client token"), std::string::npos) << old.err;
    EXPECT_FALSE(haveSession());

    Outcome in = e2e::opcli(dir, login, password + "\n", trace);
    ASSERT_EQ(in.status, 0) << in.err;
    EXPECT_EQ(in.out, "Logged in to HUB_P as sysadmin.\n");
    // (The session file, sealed and the user's alone: kuimsg_test's Session
    // and fleet_e2e.)
    const std::string kept = testkit::readFile((dir / "session").string());
    // After login the commands authenticate with the bearer token only, so the last request body
    // carries no user id.
    EXPECT_EQ(peer.requests().back().body.find("<userid>"), std::string::npos) << "the envelope holds no credentials";

    // The server ends the token: the next command is told to log in again.
    revoked = true;
    Outcome refused = e2e::opcli(dir, {"createsit", "-s", "NEWSIT", "-b", "BASE"}, "", trace);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err.find("CSIT003E: You are not logged in. Log in with opcli login"), 0u) << refused.err;
    // exportsit reports the same condition with its own message code.
    EXPECT_EQ(e2e::opcli(dir, {"exportsit", "-s", "X"}).err.find("CSIT107E"), 0u);
    size_t before = peer.requests().size();
    Outcome out = e2e::opcli(dir, {"logout"}, "", trace);
    EXPECT_EQ(out.status, 0) << out.err;
    // Logout sends exactly one request, carrying the bearer token, and then removes the session.
    ASSERT_EQ(peer.requests().size(), before + 1);
    EXPECT_EQ(peer.requests().back().headers["Authorization"], "Bearer " + token);
    EXPECT_FALSE(haveSession());
    // Neither the token nor the password may appear in any output or in the trace file.
    for (const std::string& shown : {wrong.out + wrong.err, in.out + in.err, refused.out + refused.err,
                                     out.out + out.err, testkit::readFile(home.file("trace.log"))}) {
        EXPECT_EQ(shown.find(token), std::string::npos) << "a token is never shown or traced";
        EXPECT_EQ(shown.find(password), std::string::npos);
    }

    // A logout the server cannot hear still forgets the session, and says so.
    std::string elsewhere = kept;
    // The session now names an address where nothing listens.
    elsewhere.replace(elsewhere.find(peer.url()), peer.url().size(), "http://127.0.0.1:1/");
    testkit::writeFile((dir / "session").string(), elsewhere);
    Outcome unheard = e2e::opcli(dir, {"logout"});
    // Logout still removes the session locally but exits with 1 and warns that the token stays
    // valid on the server.
    EXPECT_EQ(unheard.status, 1);
    EXPECT_NE(unheard.err.find("cannot be reached; its token stays valid there until it expires"), std::string::npos)
        << unheard.err;
    EXPECT_FALSE(haveSession());
}

}  // namespace
