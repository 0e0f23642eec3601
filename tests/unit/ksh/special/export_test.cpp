// CT_Export through the real SOAP dispatch: output files with date/time
// variables and refused names, and warehouse exports whose snapshot record
// lands in real hub stores, also when several run at the same time.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "request/dispatch.h"
#include "request/method_defaults.h"
#include "request/pipeline.h"
#include "request/soap_parse.h"
#include "core/anchor.h"
#include "special/export.h"
#include "support/gateway.h"

using testkit::readFile;
using testkit::Rows;

namespace {

class Export : public testkit::GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        // What gateway start does, in the current directory: the snapshot
        // files go there.
        dir = store->dir().str();
        ASSERT_NE(getcwd(previousDir, sizeof previousDir), nullptr);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        ASSERT_EQ(WSQL_ExportRequest::initOnce(), 0);
    }
    void TearDown() override {
        gAnchor = nullptr;
        ASSERT_EQ(chdir(previousDir), 0);
        GatewayTest::TearDown();
    }
    static bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
    static Rows snapshots(const testkit::Store& in) {
        return in.query("SELECT USERID, WRITETIME, HOSTNAME, XMLDATA FROM \"WAREHOUSE.SNAPSHOT\" ORDER BY rowid");
    }
    Rows snapshots() const { return snapshots(*store); }

    std::string dir;
    char previousDir[4096] = {};
};

TEST_F(Export, OutputFilesAndTheirNames) {
    const std::string batch = "<request><insert><row>1 &amp; 2</row></insert></request>";
    const std::string& out = exportDir;
    auto dated = call("CT_Export", "<filename>exp$yymmddhhmiss$.xml</filename>" + batch);
    EXPECT_EQ(lastRc, 0);
    EXPECT_EQ(dated->soapBody(), "<row>1 &amp; 2</row>");
    EXPECT_EQ(readFile(out + "/exp260304050607.xml"), "<row>1 &amp; 2</row>");
    struct stat st;  // (the directory's mode: access_e2e's exports case)
    ASSERT_EQ(stat((out + "/exp260304050607.xml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(exists(html + "/exp260304050607.xml"));

    // A name with "/" names a file in a folder of the export directory.
    ASSERT_EQ(mkdir((out + "/sub").c_str(), 0700), 0);
    call("CT_Export", "<filename>sub/own-$yymm$.xml</filename>" + batch);
    EXPECT_EQ(lastRc, 0);
    EXPECT_EQ(readFile(out + "/sub/own-2603.xml"), "<row>1 &amp; 2</row>");

    // (Absolute names and names climbing out: access_e2e.)
    struct {
        std::string name;
        std::string fault;
        int rc;
    } refused[] = {
        {".profile", "Invalid export filename.", 6},
        {"$..$x", "Invalid export filename.", 6},  // a pair the variable keeps as it is
        {"exp$mm$.xml", "Invalid export filename date/time stamp variable.", 6},
        {std::string(300, 'n'), "Export filename too long.", 6},
    };
    for (const auto& r : refused) {
        auto h = call("CT_Export", "<filename>" + r.name + "</filename>" + batch);
        EXPECT_EQ(lastRc, r.rc) << r.name;
        EXPECT_TRUE(h->isClientFault()) << r.name;
        EXPECT_EQ(h->fault(), r.fault) << r.name;
        EXPECT_EQ(h->detail(), r.name);
    }
    EXPECT_FALSE(exists(html + "/.profile"));
    EXPECT_FALSE(exists(html + "/..x"));

    auto neither = call("CT_Export", batch);
    EXPECT_EQ(lastRc, 6);
    EXPECT_EQ(neither->fault(), "Unable to start request (6)");

    auto unwritable = call("CT_Export", "<filename>nodir/out.xml</filename>" + batch);
    EXPECT_EQ(unwritable->fault(), "Unable to open file.");
}

TEST_F(Export, LinksOutOfTheExportDirectoryAndTheServedFolderAreRefusedWithoutAWrite) {
    const std::string batch = "<request><insert><p>pwned</p></insert></request>";
    const std::string& out = exportDir;
    file("kshxhubs.xml", "<ENTERPRISE/>\n");
    // A link as a folder on the way, and a second name (hard link) of a file
    // outside: each would write where the export may not. (A link as the
    // file: access_e2e's exports case.)
    ASSERT_EQ(symlink(html.c_str(), (out + "/served").c_str()), 0);
    ASSERT_EQ(link((html + "/kshxhubs.xml").c_str(), (out + "/second.xml").c_str()), 0);
    for (const char* name : {"served/pwn.htm", "second.xml"}) {
        auto h = call("CT_Export", std::string("<filename>") + name + "</filename>" + batch);
        EXPECT_EQ(lastRc, 6) << name;
        EXPECT_EQ(h->fault(), "Invalid export filename.") << name;
    }
    EXPECT_EQ(readFile(html + "/kshxhubs.xml"), "<ENTERPRISE/>\n");
    EXPECT_FALSE(exists(html + "/pwn.htm"));

    // The file directory is never an export directory, nor any folder in it.
    setenv("KSH_EXPORT_DIRECTORY", html.c_str(), 1);
    auto served = call("CT_Export", "<filename>pwn.htm</filename>" + batch);
    EXPECT_EQ(served->fault(), "Invalid export filename.");
    ASSERT_EQ(mkdir((html + "/reports").c_str(), 0700), 0);
    setenv("KSH_EXPORT_DIRECTORY", (html + "/reports").c_str(), 1);
    call("CT_Export", "<filename>pwn.htm</filename>" + batch);
    EXPECT_EQ(lastRc, 6);
    setenv("KSH_EXPORT_DIRECTORY", exportDir.c_str(), 1);
    EXPECT_FALSE(exists(html + "/pwn.htm"));
    EXPECT_FALSE(exists(html + "/reports/pwn.htm"));
}

TEST_F(Export, WarehouseRecordOfTheLastGetAndTheCutOutput) {
    EXPECT_EQ(readFile(dir + "/kshsnap.hdr"),
              "SNAPSHOT.USERID(char,0,16)\tWRITETIME(char,16,16)\tSNAPSHOT.XMLDATA(char,32,32000)");

    // The file name is ignored when the warehouse is asked for.
    const std::string large(33000, 'z');
    auto h = call("CT_Export", "<warehouse/><filename>ignored.xml</filename><request>" + sitGet() +
                                   "</request><request><insert><big>" + large + "</big></insert></request>");
    ASSERT_FALSE(h->isRequestErrorSet()) << h->fault();
    EXPECT_FALSE(exists(html + "/ignored.xml"));
    const std::string cut = h->soapBody().substr(0, 32000);
    EXPECT_EQ(readFile(dir + "/kshsnap"), "ops             1260304050607000" + cut);
    EXPECT_EQ(snapshots(), (Rows{{"ops", "1260304050607000", "", cut}}));  // no host anchor

    // Without a CT_Get the record names no user. (A short output's record
    // whole, and the anchor's host name in the row: special_e2e.)
    call("CT_Export", "<warehouse/><request><insert><s>short</s></insert></request>");
    EXPECT_EQ(readFile(dir + "/kshsnap").substr(0, 44), std::string(16, ' ') + "1260304050607000<s>short</s>");
}

TEST_F(Export, AnchorNamesChooseTheWarehouses) {
    testkit::Store other(std::string(store->lms()) + "X");
    char names[2][33] = {};
    snprintf(names[0], sizeof names[0], "%s", other.lms());
    WSQL_LocalServer local{};
    local.numNames = 1;
    local.names = names;
    WSQL_Anchor anchor;
    anchor.localServer = &local;
    gAnchor = &anchor;
    auto h = call("CT_Export", "<warehouse/><request><insert><o>1</o></insert></request>");
    EXPECT_FALSE(h->isRequestErrorSet()) << h->fault();
    EXPECT_TRUE(snapshots().empty());
    ASSERT_EQ(snapshots(other).size(), 1u);
    EXPECT_EQ(snapshots(other)[0][3], "<o>1</o>");

    // A name the server look-up does not know fails the export.
    snprintf(names[0], sizeof names[0], "NOSUCHHUB");
    auto failed = call("CT_Export", "<warehouse/><request><insert><o>2</o></insert></request>");
    EXPECT_FALSE(failed->isClientFault());
    EXPECT_EQ(failed->fault(), "Error attempting to export to Data Warehouse.");
}

TEST_F(Export, ConcurrentWarehouseExportsKeepTheirOwnRecords) {
    constexpr int kThreads = 4;
    constexpr int kEach = 6;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kEach; i++) {
                std::string doc = testkit::soapEnvelope("<CT_Export>" + creds() + "<warehouse/><request><insert><r>" + std::to_string(t) + "-" +
                                               std::to_string(i) + std::string(2000, 'p') +
                                               "</r></insert></request></CT_Export>");
                testkit::FakeHttp http("", doc);
                WSQL_ParsePostRequest(&http, hub.get());
                EXPECT_FALSE(http.isRequestErrorSet()) << http.fault();
            }
        });
    }
    for (auto& th : threads) th.join();
    std::set<std::string> expected, got;
    for (int t = 0; t < kThreads; t++)
        for (int i = 0; i < kEach; i++)
            expected.insert("<r>" + std::to_string(t) + "-" + std::to_string(i) + std::string(2000, 'p') + "</r>");
    for (const auto& r : snapshots()) got.insert(r[3]);
    EXPECT_EQ(snapshots().size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(got, expected);
}

}  // namespace
