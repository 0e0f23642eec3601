// Rendering coded messages with the shipped message file, and the session
// on disk.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include "kuimsg.h"
#include "opclictx.h"
#include "support/temp_dir.h"

namespace {

using testkit::sourceDir;

// Each test starts from the create command's message file; load returns 0 when it reads.
class KuiMsg : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(file.load(sourceDir() + "/framework/kuicreatesitErr.xml"), 0); }
    KUI_MessageFile file;
};

TEST_F(KuiMsg, EveryMessageTheCommandCanProduceHasATextAndOtherFilesAreRefused) {
    const char* ids[] = {"005I", "034I", "025I", "098W", "001E", "002E", "003E", "004E", "005E", "006E",
                         "007E", "008E", "009E", "011E", "014E", "015E", "016E", "017E", "019E", "021E",
                         "022E", "024E", "026E", "027E", "028E", "029E", "030E", "031E", "032E", "033E",
                         "035E", "036E", "037E", "038E", "039E", "045I", "046E", "047E", "048E", "049I",
                         "050E", "051E", "097E", "099E"};
    KUI_MessageFile exports;
    ASSERT_EQ(exports.load(sourceDir() + "/framework/kuiexportsitErr.xml"), 0);
    const char* exportIds[] = {"101I", "102E", "103I", "104E", "105E", "106E", "107E", "108E"};
    // Both files get the same checks: each listed id has a text over 20 characters on a single
    // line, and class C has a class text.
    for (auto [f, list] : {std::pair{&file, std::vector<const char*>(std::begin(ids), std::end(ids))},
                           std::pair{&exports, std::vector<const char*>(std::begin(exportIds), std::end(exportIds))}}) {
        for (const char* id : list) {
            const std::string* t = f->text(id);
            ASSERT_NE(t, nullptr) << id;
            EXPECT_GT(t->size(), 20u) << id;
            EXPECT_EQ(t->find('\n'), std::string::npos) << "texts are flattened to one line";
        }
        EXPECT_NE(f->classText('C'), nullptr);
    }

    KUI_MessageFile f;
    // load returns 5 for a file that cannot be opened and 6 for one that opens but is not a
    // message file: a wrong root element, or a MESSAGE left unclosed.
    EXPECT_EQ(f.load("/nonexistent/kuicreatesitErr.xml"), 5);
    std::string path = testing::TempDir() + "/bad.xml";
    // Each std::ofstream temporary truncates and rewrites the file and is closed at the end of its
    // statement, before load reads it.
    std::ofstream(path) << "<OTHER/>";
    EXPECT_EQ(f.load(path), 6);
    std::ofstream(path) << "<MESSAGES><MESSAGE id=\"001E\">x</MESSAGES>";
    EXPECT_EQ(f.load(path), 6);
}

TEST_F(KuiMsg, CodedMessagesAreRenderedWithTheirValuesAndClassAndNameTheTraceFile) {
    std::string out;
    // A coded message is the id, a class letter, a value count and the values, joined by '@';
    // render returns the id's last letter and fills the hub from its second argument.
    EXPECT_EQ(file.render("005I@S@2@NEWSIT@HP", "HUB_MAIN", &out), 'I');
    EXPECT_EQ(out, "CSIT005I: Situation NEWSIT was created on hub HUB_MAIN.\n");
    // With a count of 2, HP is taken as the last value and everything between as the first, so the
    // '@' signs inside name@with@at survive.
    EXPECT_EQ(file.render("004E@S@2@name@with@at@HP", "H", &out), 'E');
    EXPECT_EQ(out, "CSIT004E: A situation named name@with@at already exists on hub H.\n");
    // A count of 1 takes all that follows as the one value; class C adds its class text as a
    // second line indented by two blanks.
    EXPECT_EQ(file.render("011E@C@1@/tmp/a@b.xml", "H", &out), 'E');
    EXPECT_EQ(out, "CSIT011E: The file /tmp/a@b.xml was not found.\n  " + *file.classText('C') + "\n");
    EXPECT_EQ(file.render("014E@C", "H", &out), 'E');
    EXPECT_NE(out.find("\n  Check"), std::string::npos) << out;
    EXPECT_EQ(file.render("003E@S", "H", &out), 'E');
    EXPECT_EQ(out.find("\n  "), std::string::npos) << "class S has no second line";
    EXPECT_EQ(file.render("777E@S@1@v", "H", &out), 'E');
    EXPECT_EQ(out, "CSIT777E: v\n") << "an unknown id keeps its values";
    // Text that is not coded is echoed as it stands plus a newline and gives 0, the same result
    // the next line expects for 005I with three values.
    EXPECT_EQ(file.render("garbage", "H", &out), 0);
    EXPECT_EQ(out, "garbage\n");
    EXPECT_EQ(file.render("005I@S@3@a@b@c", "H", &out), 0);

    // Messages that send the user to the trace name its file.
    file.setTraceFile("/var/tmp/opcli/trace.log");
    // Once a trace file is set, each of these messages carries the path between blanks and no
    // {trace} mark is left.
    for (const char* coded : {"097E@S", "099E@S", "041E@S@2@NEWSIT@HP"}) {
        EXPECT_EQ(file.render(coded, "HUB_MAIN", &out), 'E');
        EXPECT_NE(out.find(" /var/tmp/opcli/trace.log "), std::string::npos) << out;
        EXPECT_EQ(out.find("{trace}"), std::string::npos) << out;
    }
    // out still holds the last render, for 041E, whose two values fill in the situation and the
    // hub.
    EXPECT_NE(out.find("Situation NEWSIT could not be created on hub HUB_MAIN"), std::string::npos) << out;
    EXPECT_EQ(file.render("040E@S@1@-p DESC", "H", &out), 'E');
    // Offset 10 is the length of "CSIT040E: ", four letters, the id, a colon and a blank, so the
    // text starts right after the prefix.
    EXPECT_EQ(out.find("The value given with -p DESC is too long."), 10u) << out;
    EXPECT_EQ(file.render("042I@S@2@NEWSIT@HP", "H", &out), 'I');
    EXPECT_EQ(out.find("Dry run: situation NEWSIT would be created on hub H."), 10u) << out;
    EXPECT_NE(file.text("043I"), nullptr);
}

// Each test points OPCLI_HOME at a directory h inside its own temporary directory; h is not made
// here, and TearDown clears the variable again.
class Session : public ::testing::Test {
protected:
    void SetUp() override { setenv("OPCLI_HOME", home.file("h").c_str(), 1); }
    void TearDown() override { unsetenv("OPCLI_HOME"); }
    std::string read(const std::string& name) { return testkit::readFile(home.file("h/" + name)); }
    void write(const std::string& name, const std::string& text) { testkit::writeFile(home.file("h/" + name), text); }
    testkit::TempDir home{"opclisess"};
};

TEST_F(Session, TheSessionKeepsTheTokenNeverAPasswordAndReplacesWhatAnEarlierLoginLeft) {
    const std::string token = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";
    // An earlier login: a sealed password, the key beside it. It cannot be used.
    ASSERT_EQ(mkdir(home.file("h").c_str(), 0700), 0);
    write("session", "server=http://127.0.0.1:15200/\nuser=sysadmin\nhub=HUB_MAIN\npassword=v1:a0a1a2\n");
    write("session.key", std::string(32, 'k'));
    ASSERT_EQ(chmod(home.file("h/session.key").c_str(), 0600), 0);
    OPCLI_Session back;
    // A session holding a password line is refused with 6 even with its key beside it.
    EXPECT_EQ(OPCLI_LoadSession(&back), 6);

    OPCLI_Session s{"https://hub:15200/", "sysadmin", token, "HUB_MAIN", "/etc/hub-ca.pem", false};
    // (The token sealed, the file the user's alone: fleet_e2e.)
    ASSERT_EQ(OPCLI_SaveSession(s), 0);
    // The saved file has no password line, the token reads back unchanged, and a context takes it
    // over through useSession.
    EXPECT_EQ(read("session").find("password"), std::string::npos) << read("session");
    ASSERT_EQ(OPCLI_LoadSession(&back), 0);
    EXPECT_EQ(back.token, token);
    EXPECT_EQ(back.hub, "HUB_MAIN");
    EXPECT_EQ(back.caFile, "/etc/hub-ca.pem");
    OPCLI_Context ctx;
    ctx.useSession(back);
    EXPECT_EQ(ctx.token, token);
    // RemoveOldSession gives 0 and leaves a session in the current form in place.
    EXPECT_EQ(OPCLI_RemoveOldSession(), 0);
    EXPECT_EQ(OPCLI_LoadSession(&back), 0) << "a usable session stays";
    // A seal that was changed, or a key that is not the one it was sealed
    // with, gives no token.
    const std::string sealed = read("session");
    std::string changed = sealed;
    // One character near the end is swapped between '0' and '1', so the text no longer matches its
    // seal; load gives 6 and the original is written back.
    changed[changed.size() - 2] = changed[changed.size() - 2] == '0' ? '1' : '0';
    write("session", changed);
    EXPECT_EQ(OPCLI_LoadSession(&back), 6);
    write("session", sealed);
    const std::string key = read("session.key");
    // A key of the same length but other bytes also gives 6; the saved key is restored so later
    // loads succeed.
    write("session.key", std::string(32, 'j'));
    EXPECT_EQ(OPCLI_LoadSession(&back), 6);
    write("session.key", key);

    // Only a token of 64 hex digits is written, a sealed one read; no value
    // may add a line.
    for (const std::string& bad : {std::string(63, 'a'), std::string(64, 'g'), token + "0"}) {
        s.token = bad;
        EXPECT_EQ(OPCLI_SaveSession(s), 6) << bad;
    }
    write("session", "server=http://h/\nuser=u\ntoken=" + token + "\n");
    EXPECT_EQ(OPCLI_LoadSession(&back), 6) << "a token in clear is not taken";
    s.token = token;
    // This CA path would put a line of its own into the file, so save refuses it with 6.
    s.caFile = "/ca\ninsecure=1";
    EXPECT_EQ(OPCLI_SaveSession(s), 6);

    EXPECT_EQ(OPCLI_RemoveSession(), 0);
    // The first removal gives 0; with no session left the second gives 5.
    EXPECT_EQ(OPCLI_RemoveSession(), 5);
    // A folder made by the first save is for the user alone.
    unsetenv("OPCLI_HOME");
    // A home that does not exist yet: the save below creates it, and its permission bits must come
    // out as 0700.
    setenv("OPCLI_HOME", home.file("new").c_str(), 1);
    s.caFile.clear();
    ASSERT_EQ(OPCLI_SaveSession(s), 0);
    struct stat st;
    ASSERT_EQ(stat(home.file("new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
