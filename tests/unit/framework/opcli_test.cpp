// The opcli program run as a user would, where no server is needed: help,
// exit statuses of bad command lines (2) and of failures (1), a login that
// cannot be checked, and logout. Logins and creations against a real gateway are end-to-end tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2efix.h"
#include "support/temp_dir.h"

namespace {

using e2e::Outcome;

class Opcli : public ::testing::Test {
protected:
    // Runs opcli with `args` and this test's OPCLI_HOME.
    Outcome run(const std::vector<std::string>& args) { return e2e::opcli(home.path() / "opcli", args); }
    bool haveSession() { return std::filesystem::exists(home.path() / "opcli" / "session"); }
    testkit::TempDir home{"opcli"};
};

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
    EXPECT_EQ(run({"exportsit", "-s", "A", "-s", "B"}).status, 2);  // several names need -d
    Outcome all = run({"--help"});
    EXPECT_EQ(all.status, 0);
    EXPECT_NE(all.out.find("createsit"), std::string::npos);
    EXPECT_EQ(run({"help"}).out, all.out);
    Outcome v = run({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out.rfind("opcli ", 0), 0u) << v.out;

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

    Outcome u = run({"login", "--server=http://127.0.0.1:1/", "--user=sysadmin", "--password=pw"});
    EXPECT_EQ(u.status, 1);
    EXPECT_NE(u.err.find("no session kept"), std::string::npos) << u.err;
    EXPECT_EQ(u.out, "");
    EXPECT_FALSE(haveSession());
    Outcome l = run({"logout"});
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(l.out, "No session to remove.\n");
    EXPECT_EQ(run({"createsit", "-i", home.file("none.xml")}).err.find("CSIT008E"), 0u);
}

}  // namespace
