// Tests of the hub list: reading the hub list file, the hub list of each
// start mode, the rewrites of the file (with failing writes), and the
// thread stack size.
#include "hub/hub_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "server/hub_services.h"
#include "hub/hub.h"
#include "http_server/kdh1.h"
#include "core/anchor.h"
#include "server/gateway.h"
#include "support/ksh_lists.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using testkit::readFile;
using testkit::writeFile;

namespace {

// Builds one hub block in the multi-line layout the hub file uses: the LMS_Name, Service_Name and
// Alias elements each on their own line, followed by a blank line. The removal tests compare whole
// file texts, so this exact layout, including the trailing "\n\n", is part of what they check.
std::string hubBlock(const std::string& lms, const std::string& service, const std::string& alias) {
    return "<HUB>\n<LMS_Name>" + lms + "</LMS_Name>\n<Service_Name>" + service + "</Service_Name>\n<Alias>" + alias +
           "</Alias>\n</HUB>\n\n";
}

// Returns the list's entries as WSQL_Hub pointers in list order, so the tests can inspect them or
// delete them one by one.
std::vector<WSQL_Hub*> hubsOf(LinkedList* list) { return testkit::listValues<WSQL_Hub>(list); }

// "alias/LMS name/service" of each hub, joined with ","; deletes the list.
std::string describe(LinkedList* list) {
    // Joining the fields into one string checks both the order of the hubs and every field at
    // once. An empty service name shows as a trailing slash, as in "west/LMS_WEST/".
    std::string out;
    for (WSQL_Hub* h : hubsOf(list)) {
        if (!out.empty()) out += ",";
        out.append(h->getAliasName()).append("/").append(h->getLMSName()).append("/").append(h->getServiceName());
    }
    // Deleting the list here means each call takes over its argument. Callers therefore pass a
    // fresh result from readHubs or WSQL_build_hub_list straight in, and use the list no further.
    delete list;
    return out;
}

// Gives each test a private HTML folder under a temporary root. The environment variables and the
// file directory point there, so the hub file, the sites file and the backups a test touches are
// only the ones it wrote itself.
class HubFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = temp.path();
        dir = root / "HTML";
        fs::create_directories(dir);
        setenv("KSH_DIRECTORY", dir.c_str(), 1);
        // Later tests set KDC_GLBSITES and KSH_TASK_NAME. Clearing these variables first keeps a
        // value from an earlier test from redirecting the sites file or changing the default hub's
        // names.
        for (const char* v : {"KSH_HUB_FILE", "KDC_GLBSITES", "KSH_TASK_NAME"}) unsetenv(v);
        WSQL_SetFileDirectory(dir.c_str());
        // Removes any write hook that a failing-write test left installed, so rewrites in this
        // test write normally.
        WSQL_SetHubFileWriteHook(nullptr);
        // Hubs started here listen on a port of their own.
        ASSERT_EQ(KDH1_SetListenAddress("127.0.0.1", 0), 0u);
    }
    // The start-mode test points gAnchor at an anchor on its own stack. Clearing gAnchor here
    // keeps a later test from reaching that anchor after it has gone.
    void TearDown() override {
        WSQL_SetHubFileWriteHook(nullptr);
        WSQL_SetFileDirectory(nullptr);
        gAnchor = nullptr;
    }
    // Writes the text as kshxhubs.xml, opens it by name relative to the file directory, and parses
    // it against the given anchor. On a failed open it records a failed expectation and returns
    // null. The caller owns the returned list.
    LinkedList* readHubs(WSQL_Anchor* anchor, const std::string& text) {
        writeFile(dir / "kshxhubs.xml", text);
        FILE* f = WSQL_open_file("kshxhubs.xml", nullptr, "read");
        EXPECT_NE(f, nullptr);
        if (f == nullptr) return nullptr;
        LinkedList* list = WSQL_process_hub_file(anchor, f);
        fclose(f);
        return list;
    }

    testkit::TempDir temp{"kshssrv"};
    fs::path root;
    fs::path dir;
};

TEST_F(HubFileTest, FileHubsKeepOrderAccessListsAndTheSoapAliasMarksTheLocalHubUntilAHubWithoutLmsName) {
    WSQL_Anchor anchor;
    LinkedList* list = readHubs(&anchor,
                                "<?xml version=\"1.0\"?>\n<ENTERPRISE>\n"
                                "<HUB><Alias>east</Alias><LMS_Name>LMS_EAST</LMS_Name><Service_Name>EastSvc</Service_Name>"
                                "<Access><Query><User>reader</User><User>viewer</User></Query>"
                                "<Update><User>admin</User></Update></Access></HUB>\n"
                                "<HUB><Alias>SOAP</Alias><LMS_Name>LMS_MAIN</LMS_Name><Service_Name>other</Service_Name></HUB>\n"
                                "<HUB><Alias>west</Alias><LMS_Name>LMS_WEST</LMS_Name></HUB>\n"
                                "</ENTERPRISE>\n");
    // Positions 0, 1 and 2 in the loop below are the file's hubs in the order they were written.
    std::vector<WSQL_Hub*> hubs = hubsOf(list);
    ASSERT_EQ(hubs.size(), 3u);
    // User names are compared exactly; a hub without lists lets anyone update.
    for (auto [hub, user, access] : {std::tuple{0, "reader", WSQL_ACCESS_QUERY}, {0, "viewer", WSQL_ACCESS_QUERY},
                                     {0, "admin", WSQL_ACCESS_UPDATE}, {0, "stranger", WSQL_ACCESS_NONE},
                                     {0, "READER", WSQL_ACCESS_NONE}, {2, "anyone", WSQL_ACCESS_UPDATE}})
        EXPECT_EQ(hubs[hub]->verifyUser(user), access) << user;
    // The hub whose alias is SOAP marks the anchor as having a local hub.
    EXPECT_NE(anchor.flags & WSQL_ANCHOR_LOCALHUB, 0u);
    // The local hub's service is "soap" whatever the file says.
    EXPECT_EQ(describe(list), "east/LMS_EAST/eastsvc,SOAP/LMS_MAIN/soap,west/LMS_WEST/");

    // A hub without LMS_Name ends the reading; a broken file gives none.
    WSQL_Anchor plain;
    // Hub b has no LMS_Name, so reading stops at it: hub c is not read, even though it is
    // complete, and only a is returned.
    EXPECT_EQ(describe(readHubs(&plain, "<ENTERPRISE><HUB><Alias>a</Alias><LMS_Name>LA</LMS_Name></HUB>"
                                         "<HUB><Alias>b</Alias></HUB>"
                                         "<HUB><Alias>c</Alias><LMS_Name>LC</LMS_Name></HUB></ENTERPRISE>")),
              "a/LA/");
    // No hub here has the SOAP alias, so the flag stays clear on this anchor.
    EXPECT_EQ(plain.flags & WSQL_ANCHOR_LOCALHUB, 0u);
    // The root tag is never closed, so the whole file is rejected and the complete first hub is
    // lost with it.
    EXPECT_EQ(readHubs(&plain, "<ENTERPRISE><HUB><Alias>a</Alias><LMS_Name>LA</LMS_Name></HUB>"), nullptr);
    // A well-formed file with no hubs gives null rather than an empty list.
    EXPECT_EQ(readHubs(&plain, "<ENTERPRISE></ENTERPRISE>"), nullptr);
}

TEST_F(HubFileTest, StartModeAppendsTheLocalHubLastUnlessTheFileNamesIt) {
    WSQL_LocalServer local{};
    std::snprintf(local.alias, sizeof local.alias, "HUB_LOCAL");
    // 9 is the length of "HUB_LOCAL". The length is set by hand because snprintf fills only the
    // text.
    local.aliasLength = 9;
    std::snprintf(local.lmsName, sizeof local.lmsName, "LMS_LOCAL");
    WSQL_Anchor anchor;
    anchor.flags = WSQL_ANCHOR_EMBEDDED;
    anchor.localServer = &local;
    // Points the global anchor at this test's anchor while the list is built; TearDown clears it
    // again.
    gAnchor = &anchor;

    writeFile(dir / "kshxhubs.xml",
              "<ENTERPRISE>\n" + hubBlock("LMS_A", "sa", "a") + hubBlock("LMS_B", "sb", "b") + "</ENTERPRISE>\n");
    // The file's hubs keep their order, and the local server's hub follows last with the service
    // name soap.
    EXPECT_EQ(describe(WSQL_build_hub_list(&anchor)), "a/LMS_A/sa,b/LMS_B/sb,HUB_LOCAL/LMS_LOCAL/soap");
    writeFile(dir / "kshxhubs.xml", "<ENTERPRISE>\n" + hubBlock("LMS_MAIN", "x", "soap") + "</ENTERPRISE>\n");
    // The file's hub with alias soap counts as the local hub. Nothing is appended, and its service
    // name x is replaced by soap.
    EXPECT_EQ(describe(WSQL_build_hub_list(&anchor)), "soap/LMS_MAIN/soap");

    // A file that does not parse: only the local hub.
    anchor.flags = WSQL_ANCHOR_EMBEDDED;
    // The root element and its HUB are left open, so the file does not parse. The build falls back
    // to the local hub alone.
    writeFile(dir / "kshxhubs.xml", "<ENTERPRISE><HUB>");
    EXPECT_EQ(describe(WSQL_build_hub_list(&anchor)), "HUB_LOCAL/LMS_LOCAL/soap");
}

TEST_F(HubFileTest, PlainModeWithoutHubsServesTheDefaultHubOfTheSitesFile) {
    WSQL_Anchor anchor;  // an anchor outside START mode
    writeFile(root / "glb_site.txt", "\n\nip:10.1.2.3\nip:10.9.9.9\n");
    EXPECT_EQ(describe(WSQL_build_hub_list(&anchor)), "websql/ip:10.1.2.3/websql");
    fs::remove(root / "glb_site.txt");
    setenv("KSH_TASK_NAME", "MyTask", 1);
    // With no sites file the address falls back to ip:127.0.0.1. The task name becomes the alias
    // as written, and its lowercased form becomes the service name.
    EXPECT_EQ(describe(WSQL_build_hub_list(&anchor)), "MyTask/ip:127.0.0.1/mytask");
    // KDC_GLBSITES names another sites file, relative to the folder above.
    writeFile(root / "sites.lst", "ip:192.0.2.7\r\n");
    setenv("KDC_GLBSITES", "sites.lst", 1);
    // The CRLF ending is stripped, leaving ip:192.0.2.7.
    EXPECT_EQ(describe(WSQL_build_hub_list(&anchor)), "MyTask/ip:192.0.2.7/mytask");
    // Without an anchor nothing is made up.
    EXPECT_EQ(WSQL_build_hub_list(nullptr), nullptr);
}

TEST_F(HubFileTest, RemovingHubsNeverTakesTheLocalHubAndDropsTheLinesOfAscendingPositionsKeepingABackup) {
    // The second hub is the local one. Its alias is spread over several lines with surrounding
    // spaces and mixed case, and it must still be recognised.
    const std::string withLocal = "<ENTERPRISE>\n" + hubBlock("L1", "s1", "one") +
                                  "<HUB>\n<LMS_Name>LOCAL</LMS_Name>\n<Alias>\n  Soap\n</Alias>\n</HUB>\n\n" +
                                  hubBlock("L3", "s3", "three") + "</ENTERPRISE>\n";
    writeFile(dir / "kshxhubs.xml", withLocal);
    // Every list here is refused with 6, with no file change and no backup. The lists either name
    // the local hub (#2), use position 0, repeat a position, run in descending order, carry
    // trailing text, lack the leading '#', name no position, or are negative.
    for (const char* list : {"#2", "#1#2", "#0", "#3#1", "#1#1", "#2x", "2", "#", "", "#-1"}) {
        EXPECT_EQ(WSQL_Remove_Hubs(list), 6) << list;
        EXPECT_EQ(readFile(dir / "kshxhubs.xml"), withLocal) << list;
        EXPECT_FALSE(fs::exists(dir / "_kshxhubs.xml~")) << list;
    }
    // Positions 1 and 3 are ascending and neither is the local hub, so both blocks go. The local
    // hub's lines are kept as they were.
    ASSERT_EQ(WSQL_Remove_Hubs("#1#3"), 0);
    EXPECT_EQ(readFile(dir / "kshxhubs.xml"),
              "<ENTERPRISE>\n\n<HUB>\n<LMS_Name>LOCAL</LMS_Name>\n<Alias>\n  Soap\n</Alias>\n</HUB>\n\n</ENTERPRISE>\n");

    const std::string original = "<?xml version=\"1.0\"?>\n<ENTERPRISE>\n\n" + hubBlock("L1", "s1", "one") +
                                 hubBlock("L2", "s2", "two") + hubBlock("L3", "s3", "three") + "</ENTERPRISE>\n";
    writeFile(dir / "kshxhubs.xml", original);
    ASSERT_EQ(WSQL_Remove_Hubs("#2"), 0);
    const std::string after = readFile(dir / "kshxhubs.xml");
    EXPECT_EQ(after, "<?xml version=\"1.0\"?>\n<ENTERPRISE>\n\n" + hubBlock("L1", "s1", "one") +
                         hubBlock("L3", "s3", "three") + "</ENTERPRISE>\n");
    // Removing a block does not leave a run of two blank lines behind.
    EXPECT_EQ(after.find("\n\n\n"), std::string::npos);
    // The backup holds the file exactly as it was before the rewrite.
    EXPECT_EQ(readFile(dir / "_kshxhubs.xml~"), original);
    // The new version is written as _kshxhubs.xml and then takes the hub file's place, so no copy
    // under that name is left behind.
    EXPECT_FALSE(fs::exists(dir / "_kshxhubs.xml"));

    // Several positions at once, and a hub written on one line.
    writeFile(dir / "kshxhubs.xml", "<ENTERPRISE>\n<HUB><Alias>x</Alias><LMS_Name>LX</LMS_Name></HUB>\n" +
                                        hubBlock("L2", "s2", "two") + hubBlock("L3", "s3", "three") + "</ENTERPRISE>\n");
    ASSERT_EQ(WSQL_Remove_Hubs("#1#3"), 0);
    EXPECT_EQ(readFile(dir / "kshxhubs.xml"), "<ENTERPRISE>\n" + hubBlock("L2", "s2", "two") + "</ENTERPRISE>\n");

    fs::remove(dir / "kshxhubs.xml");
    // With no hub file to rewrite the call returns -1.
    EXPECT_EQ(WSQL_Remove_Hubs("#1"), -1);
}

// Fails the write numbered kFailAt of the next rewrite.
std::atomic<unsigned> gFailAt{0};
// Installed as the hub file write hook. A nonzero return makes the write whose number equals
// gFailAt fail; every other write succeeds.
int failNthWrite(unsigned n) { return n == gFailAt.load() ? 1 : 0; }

TEST_F(HubFileTest, ARewriteThatCannotBeWrittenCompletelyLeavesTheFileAsItWas) {
    const std::string original = "<ENTERPRISE>\n" + hubBlock("L1", "s1", "one") + hubBlock("L2", "s2", "two") +
                                 "</ENTERPRISE>\n";
    writeFile(dir / "kshxhubs.xml", original);
    // A backup already exists, to show that a failed rewrite does not replace the backup either.
    writeFile(dir / "_kshxhubs.xml~", "old backup\n");
    WSQL_SetHubFileWriteHook(failNthWrite);
    // Failing the first, third or seventh write each gives 8, leaves the hub file and the old
    // backup untouched, and leaves no new version behind.
    for (unsigned n : {1u, 3u, 7u}) {
        gFailAt = n;
        EXPECT_EQ(WSQL_Remove_Hubs("#1"), 8) << "write " << n;
        EXPECT_EQ(readFile(dir / "kshxhubs.xml"), original);
        EXPECT_EQ(readFile(dir / "_kshxhubs.xml~"), "old backup\n");
        EXPECT_FALSE(fs::exists(dir / "_kshxhubs.xml"));
    }
    // A full device as the new version: the flush fails.
    WSQL_SetHubFileWriteHook(nullptr);
    // The new version's name is pointed at /dev/full. On Linux, writes to it fail with no space
    // left, so the buffered text cannot be flushed.
    fs::create_symlink("/dev/full", dir / "_kshxhubs.xml");
    EXPECT_EQ(WSQL_Remove_Hubs("#1"), 8);
    EXPECT_EQ(readFile(dir / "kshxhubs.xml"), original);
    // Removes the link so the later rewrite can create a real file under that name.
    fs::remove(dir / "_kshxhubs.xml");

    // A file without its closing root tag gets no hub appended.
    writeFile(dir / "kshxhubs.xml", "<ENTERPRISE>\n" + hubBlock("L1", "s1", "one"));
    // Publishes an empty hub list before the addition, in the same way the adding test does.
    WSQL_KDH_PublishHubList(new LinkedList(nullptr));
    // With no closing root tag there is nowhere to insert the block. The call returns 6 and the
    // file is left as it was.
    EXPECT_EQ(WSQL_Add_New_Hub("L9", "s9", "nine", nullptr), 6);
    EXPECT_EQ(readFile(dir / "kshxhubs.xml"), "<ENTERPRISE>\n" + hubBlock("L1", "s1", "one"));
    (void)WSQL_KDH_StopServer();
    int joined = 0;
    // Joining after the stop reports one joined service thread and hands back the published list.
    LinkedList* list = WSQL_KDH_JoinServers(&joined);
    EXPECT_EQ(joined, 1);
    // The hubs belong to the list only when its destructor deletes them:
    // hand them over before the list goes.
    for (WSQL_Hub* h : hubsOf(list)) delete h;
    delete list;
    // Clears the stop state so that later tests can add hubs again. While stopping, additions are
    // refused, as the next test shows.
    WSQL_KDH_ResetStop();
}

TEST_F(HubFileTest, AddingAHubStartsItsServiceAndWritesItsBlockBeforeTheIndentedClosingTag) {
    // The closing root tag is indented by three spaces.
    writeFile(dir / "kshxhubs.xml", "<ENTERPRISE>\n" + hubBlock("L1", "s1", "one") + "   </ENTERPRISE>\n");
    auto* list = new LinkedList(nullptr);
    WSQL_KDH_PublishHubList(list);
    // The port is appended to the LMS name in brackets, the service name is lowercased, and the
    // alias's '<' is written escaped. The new block goes just before the closing tag, and the
    // indent stays behind on its own line.
    ASSERT_EQ(WSQL_Add_New_Hub("LMS2", "Svc2", "a<b", "7000"), 0);
    EXPECT_EQ(readFile(dir / "kshxhubs.xml"),
              "<ENTERPRISE>\n" + hubBlock("L1", "s1", "one") + "   \n" + hubBlock("LMS2[7000]", "svc2", "a&lt;b") +
                  "</ENTERPRISE>\n");
    // Adding, like removing, first keeps the previous text as the backup.
    EXPECT_EQ(readFile(dir / "_kshxhubs.xml~"), "<ENTERPRISE>\n" + hubBlock("L1", "s1", "one") + "   </ENTERPRISE>\n");
    // The search uses the unescaped alias, and "A<B" finds the hub added as "a<b", so the letter
    // case of the alias does not matter here.
    WSQL_Hub* added = searchHubList("A<B");
    ASSERT_NE(added, nullptr);
    EXPECT_STREQ(added->getLMSName(), "LMS2[7000]");
    // A nonzero server value shows the new hub's service was started.
    EXPECT_NE(added->getKDHServer(), 0u);
    // (Served at once, and read back after a restart: e2e_gateway's added hubs.)
    // A stop ends the new hub's service thread; later additions are refused.
    (void)WSQL_KDH_StopServer();
    EXPECT_TRUE(WSQL_KDH_Stopping());
    EXPECT_EQ(WSQL_Add_New_Hub("LMS3", "svc3", "three", nullptr), 2);
    int joined = 0;
    LinkedList* done = WSQL_KDH_JoinServers(&joined);
    // The list handed back is the one published before the addition, now holding the added hub.
    EXPECT_EQ(done, list);
    EXPECT_EQ(joined, 1);
    // After the join the hub no longer holds a server.
    EXPECT_EQ(added->getKDHServer(), 0u);
    for (WSQL_Hub* h : hubsOf(done)) delete h;
    delete done;
    WSQL_KDH_ResetStop();
    // Once the list has been handed back and deleted, the added alias is no longer found.
    EXPECT_EQ(searchHubList("a<b"), nullptr);
}

TEST(StackSize, TheMinimumIsRoundedAndALargerSettingWins) {
    // 16 KiB minimum: 16 -> 128 units of 4096 bytes. A minimum of 200 KiB
    // rounds up to 256 units; 129 KiB of minimum too.
    for (auto [minimum, setting, size] : {std::tuple{16384u, "100", 524288u}, {16384u, "200", 1048576u},
                                          {16384u, nullptr, 524288u}, {16384u, "2x0", 524288u}, {0u, nullptr, 524288u},
                                          {200u * 1024, "100", 1048576u}, {129u * 1024 - 1, nullptr, 1048576u}})
        EXPECT_EQ(WSQL_ThreadStackSize(minimum, setting), size) << minimum << " " << (setting ? setting : "-");
    // Absurd settings are capped to what a 32-bit size can hold.
    EXPECT_GT(WSQL_ThreadStackSize(16384, "99999999999999"), 1048576u);
    // Even the capped size is a whole multiple of 64 pages of 4096 bytes.
    EXPECT_EQ(WSQL_ThreadStackSize(16384, "99999999999999") % (64 * 4096), 0u);

    // With none of the three variables set there is no setting at all.
    unsetenv("OVM_THREADSTACKSIZE");
    unsetenv("KDC_TASK_STACK_SIZE");
    unsetenv("KDS_THREADSTACKSIZE");
    EXPECT_EQ(WSQL_StackSizeSetting(), nullptr);
    setenv("KDS_THREADSTACKSIZE", "300", 1);
    setenv("KDC_TASK_STACK_SIZE", "200", 1);
    // KDC_TASK_STACK_SIZE takes precedence over KDS_THREADSTACKSIZE when both are set.
    EXPECT_STREQ(WSQL_StackSizeSetting(), "200");
    unsetenv("KDC_TASK_STACK_SIZE");
    EXPECT_STREQ(WSQL_StackSizeSetting(), "300");
    // Unset so the variable does not reach other tests in the process.
    unsetenv("KDS_THREADSTACKSIZE");
}

}  // namespace
