// The opcli program run as a user would, where no server is needed: help,
// exit statuses of bad command lines, a login that cannot be checked, and
// logout. Logins and creations against a real gateway are end-to-end tests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "e2efix.h"

namespace {

using e2e::Outcome;

class Opcli : public ::testing::Test {
protected:
    // Runs opcli with `args` and this test's OPCLI_HOME (the end-to-end
    // tests' runner).
    Outcome run(const std::vector<std::string>& args) { return e2e::opcli(home.path() / "opcli", args); }
    bool haveSession() {
        struct stat st;
        return stat(home.file("opcli/session").c_str(), &st) == 0;
    }
    testkit::TempDir home{"opcli"};
};

TEST_F(Opcli, HelpExplainsTheCommandsAndBadCommandLinesFail) {
    Outcome h = run({"help", "createsit"});
    EXPECT_EQ(h.status, 0);
    for (const char* s : {"-i, --import FILE", "-s, --situation NAME", "-b, --basedon BASE", "-p, --property",
                          "INTERVAL", "RUNONSTART", "SITINFO", "DISTRIBUTION"})
        EXPECT_NE(h.out.find(s), std::string::npos) << s;
    EXPECT_EQ(run({"help"}).status, 0);
    EXPECT_EQ(run({"help", "nosuch"}).status, 1);
    EXPECT_EQ(run({}).status, 1);
    EXPECT_EQ(run({"frobnicate"}).status, 1);
    EXPECT_EQ(run({"login", "--server", "ftp://x", "--user", "u", "--password", "p"}).status, 1);
    EXPECT_EQ(run({"login", "--server", "http://127.0.0.1:1/", "--user", std::string(17, 'u'), "--password", "p"}).status,
              1);
    EXPECT_FALSE(haveSession());
}

TEST_F(Opcli, AnUnreachableLoginIsKeptUncheckedAndLogoutRemovesIt) {
    Outcome u = run({"login", "--server=http://127.0.0.1:1/", "--user=sysadmin", "--password=pw"});
    EXPECT_EQ(u.status, 0);
    EXPECT_NE(u.err.find("cannot be reached"), std::string::npos);
    EXPECT_TRUE(haveSession());
    Outcome c = run({"createsit", "-s", "NEWSIT", "-b", "BASESIT"});
    EXPECT_EQ(c.status, 1);
    EXPECT_NE(c.err.find("CSIT014E"), std::string::npos) << c.err;
    EXPECT_NE(c.err.find("\n  Check"), std::string::npos) << "a class C message says what to check: " << c.err;

    EXPECT_EQ(run({"logout"}).status, 0);
    EXPECT_FALSE(haveSession());
    EXPECT_EQ(run({"createsit", "-i", home.file("none.xml")}).err.find("CSIT008E"), 0u);
}

}  // namespace
