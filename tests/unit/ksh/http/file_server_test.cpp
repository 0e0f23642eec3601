// The file server through a real HTTP listener on loopback and through the
// kit's fake transport, and WSQL_File.
#include "http/file_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "http/kdh_server.h"
#include "http_server/kdh1.h"
#include "soap_client/ksh1.h"
#include "support/fake_http.h"
#include "support/peer_http.h"
#include "support/temp_dir.h"

using testkit::FakeHttp;

namespace {

// gRoot is made in Env::SetUp and released in TearDown, and every test reads from gDir, its "html"
// subdirectory, through KSH_DIRECTORY. The file "secret" sits beside gDir, outside the served
// directory.
std::unique_ptr<testkit::TempDir> gRoot;  // holds the file directory "html" and a secret beside it
std::string gDir;

// kSecret is written both outside the directory and as the dot file ".profile" inside it. The
// refusal tests search reply bodies for it to show that neither file was ever sent.
const char kSecret[] = "TOP-SECRET-CONTENT";
const time_t kModified = 1796119200;  // Tue, 01 Dec 2026 10:00:00 GMT

// Both the access and modification times are set to kModified, so the last-modified header is the
// same fixed text whenever the tests run.
void writeFile(const std::string& path, const std::string& content) {
    testkit::writeFile(path, content);
    struct timeval times[2] = {{kModified, 0}, {kModified, 0}};
    utimes(path.c_str(), times);
}

// A stand-in for the hub: the file server needs only its service name.
struct HubStandIn {
    const char* getServiceName() const { return "soap"; }
};

int fileService(KDH1_request_struct* r) {
    WSQL_KDHServer server(r);
    HubStandIn hub;
    return WSQL_FileServer::serveFile(&server, &hub);
}

// Every test shares these. The listener thread stays inside KDH1_Listen, so TearDown deletes the
// server before the join; the join would block if Delete did not end the listen loop.
KDH1_server_t gServer = 0;
std::thread gListener;

class Env : public ::testing::Environment {
public:
    // The directories, files, links and environment variables all exist before the listener
    // starts, so the first request already sees the finished tree.
    void SetUp() override {
        gRoot = std::make_unique<testkit::TempDir>("kshfile");
        gDir = gRoot->file("html");
        mkdir(gDir.c_str(), 0755);
        mkdir((gDir + "/docs.old").c_str(), 0755);
        mkdir((gDir + "/sub").c_str(), 0755);
        writeFile(gRoot->file("secret"), kSecret);
        // The names cover a mixed-case lookup, known and unknown extensions, a double extension, a
        // dotted directory name, the hub file and a dot file holding the secret.
        for (auto [name, text] : {std::pair{"index.htm", "<p>index</p>"}, {"default.htm", "<p>default</p>"},
                                  {"kshhsoap.htm", "<p>front page</p>"}, {"style.css", "p{}"}, {"doc.pdf", "%PDF-1.4"}, {"page.js", "x;"},
                                  {"readme", "read me"}, {"data.tar.gz", "gz"}, {"docs.old/page.xml", "<page/>"},
                                  {"hubs-here.xml", "<ENTERPRISE/>"}, {".profile", kSecret}})
            writeFile(gDir + "/" + name, text);
        // link.htm leads outside the directory, alias.htm stays inside it, and sub/out climbs two
        // levels up. The link tests expect only alias.htm to be followed.
        symlink("../secret", (gDir + "/link.htm").c_str());
        symlink("index.htm", (gDir + "/alias.htm").c_str());
        symlink("../..", (gDir + "/sub/out").c_str());
        // KSH_HUB_FILE is what makes a request for kshxhubs.xml return hubs-here.xml.
        setenv("KSH_DIRECTORY", gDir.c_str(), 1);
        setenv("KSH_HUB_FILE", "hubs-here.xml", 1);

        // Port 0 lets the system pick a port. The wait for a nonzero KDH1_BoundPort keeps any test
        // from fetching before the socket is bound.
        KDH1_SetListenAddress("127.0.0.1", 0);
        ASSERT_EQ(KDH1_New(&gServer, "soap", fileService, nullptr, 0, 0), 0u);
        gListener = std::thread([] { KDH1_Listen(gServer, 0); });
        ASSERT_TRUE(testkit::waitFor([] { return KDH1_BoundPort() != 0; }));
    }
    void TearDown() override {
        KDH1_Delete(gServer);
        gListener.join();
        gRoot.reset();
    }
};
// The environment is registered during static initialisation, so gtest runs its SetUp once before
// the first test and its TearDown after the last.
const auto* env = ::testing::AddGlobalTestEnvironment(new Env);

using Reply = testkit::Fetched;
// get goes through the real listener, so the HTTP layer decodes the path once before the file
// server sees it.
Reply get(const std::string& path) { return testkit::fetch("http://127.0.0.1:" + std::to_string(KDH1_BoundPort()) + path); }

// What the file server writes for `path` on the fake transport.
std::unique_ptr<FakeHttp> serve(const std::string& path) {
    // serve skips the HTTP layer: the path reaches serveFile exactly as written, and what it would
    // send collects in FakeHttp::sent.
    auto http = std::make_unique<FakeHttp>();
    http->path = path;
    WSQL_FileServer::serveFile(http.get(), "soap");
    return http;
}

// The name is the path after the service prefix, as the file server saw it. For example,
// "/soap/%252e%252e/secret" arrives decoded once and shows as "%2e%2e/secret".
std::string notFoundPage(const std::string& name) {
    return "<HTML><HEAD><TITLE>File " + name + " not found</TITLE></HEAD><BODY><H3>File <EM>" + name +
           "</EM> not found</H3> </BODY></HTML>";
}

}  // namespace

// The service prefix and the extensions are matched without regard to case, as "/SOAP/Index.HTM"
// and "DOC.PDF" show.
TEST(KshFileServer, ServesFilesWithTheirMediaTypeLengthAndModificationTime) {
    const struct {
        const char* path;
        const char* body;
        const char* type;
    } cases[] = {
        {"/SOAP/Index.HTM", "<p>index</p>", "text/html"},
        {"/soap/style.css", "p{}", "text/css"},
        {"/soap/page.js", "x;", "text/javascript; charset=utf-8"},  // a browser runs only scripts of a script type
        {"/soap/DOC.PDF", "%PDF-1.4", "application/pdf"},
        {"/soap/readme", "read me", "text/plain"},
        {"/soap/data.tar.gz", "gz", "application/octet-stream"},
        {"/soap/docs.old/page.xml", "<page/>", "application/octet-stream"},
        {"/soap/alias.htm", "<p>index</p>", "text/html"},  // a link that stays inside is followed
    };
    // The content-length must equal the length of the expected body, and the last-modified header
    // must show the time writeFile set.
    for (const auto& c : cases) {
        Reply r = get(c.path);
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
        EXPECT_EQ(r.headers["content-type"], c.type) << c.path;
        EXPECT_EQ(r.headers["content-length"], std::to_string(strlen(c.body))) << c.path;
        EXPECT_EQ(r.headers["last-modified"], "Tue, 01 Dec 2026 10:00:00 GMT") << c.path;
    }
    // A prefix of an extension is no match.
    for (auto [name, media] : {std::pair{"report.pdf", 60u}, {"README", 2u}, {"a.wsdl", 17u}, {"a.js", 63u}, {"a.jsx", 44u}, {"a.xs", 44u}, {"a.", 44u}})
        EXPECT_EQ(WSQL_FileServer::determineMediaType(name), media) << name;
    // Judging by the results, the name loses its extension and is cut to eight characters, the
    // qualifier is also cut to eight, and both are uppercased and joined by a dot:
    // "averylongname.htm" gives "AVERYLON", and "qualifierlong" gives "QUALIFIE". A null qualifier
    // leaves an empty part after the dot.
    char mvs[WSQL_MVS_NAME_SIZE];
    WSQL_FileServer::convertMVSFilename("qualifierlong", "averylongname.htm", mvs);
    EXPECT_STREQ(mvs, "AVERYLON.QUALIFIE");
    WSQL_FileServer::convertMVSFilename(nullptr, "x", mvs);
    EXPECT_STREQ(mvs, "X.");
}

// A bare service path serves kshhsoap.htm, a trailing slash serves default.htm, and a path naming
// another service also gets the front page. KSH_DEFAULTFILE overrides the bare case, and it is
// unset again so later tests see the usual defaults.
TEST(KshFileServer, PathsWithoutAFileServeTheDefaultFiles) {
    EXPECT_EQ(get("/soap").body, "<p>front page</p>");
    EXPECT_EQ(get("/elsewhere").body, "<p>front page</p>") << "no service name in the path";
    EXPECT_EQ(get("/soap/").body, "<p>default</p>");
    EXPECT_EQ(get("/soap/kshxhubs.xml").body, "<ENTERPRISE/>") << "the hub file under its default name";
    setenv("KSH_DEFAULTFILE", "/index.htm", 1);
    EXPECT_EQ(get("/soap").body, "<p>index</p>");
    unsetenv("KSH_DEFAULTFILE");
}

// A refused path still answers with a page, not a dropped connection. The page carries the illegal
// filename text and the code 22, and never the secret.
TEST(KshFileServer, NoEncodingOrLinkReachesOutsideTheFileDirectory) {
    auto refused = [](const std::string& path, const std::string& body) {
        EXPECT_EQ(body.find(kSecret), std::string::npos) << path;
        EXPECT_NE(body.find("Illegal filename specified"), std::string::npos) << path << ": " << body;
        EXPECT_NE(body.find("<TD>22</TD>"), std::string::npos) << path;
    };
    // Over HTTP the path is decoded once before the file server sees it;
    // the fake transport hands over paths as a client could have sent them.
    for (const char* path : {"/soap/%2e%2e/secret", "/soap/%2E%2E%2Fsecret", "/soap/..%2fsecret", "/soap/.%2e/secret",
                             "/soap/%2e./secret", "/soap/sub/%2e%2e/%2e%2e/secret", "/soap/%5c..%5csecret",
                             "/soap/sub%5c..%5c..%5csecret", "/soap/%2eprofile", "/soap/%2e"}) {
        // The refusal comes back with status 200; only the body tells that the request failed.
        Reply r = get(path);
        EXPECT_EQ(r.status, 200) << path;
        refused(path, r.body);
    }
    // Raw dot pairs, backslashes and dot files in subdirectories can only reach the file server
    // unchanged through the fake transport.
    for (const char* path : {"/soap/../secret", "/soap/..\\secret", "/soap/.profile", "/soap/sub/.profile"})
        refused(path, serve(path)->sent);
    // Decoded once only: a doubly encoded dot pair is just an odd file name.
    Reply twice = get("/soap/%252e%252e/secret");
    EXPECT_EQ(twice.body, notFoundPage("%2e%2e/secret"));
    // Links that lead out are not followed.
    for (const char* path : {"/soap/link.htm", "/soap/sub/out/secret", "/soap//etc/passwd", "/soap/sub"}) {
        Reply r = get(path);
        EXPECT_EQ(r.body.find(kSecret), std::string::npos) << path;
        EXPECT_EQ(r.body.find("root:"), std::string::npos) << path;
        EXPECT_NE(r.body.find("not found"), std::string::npos) << path << ": " << r.body;
    }
}

// The three sizes sit just at, just over and well past the point where the server changes how it
// sends.
TEST(KshFileServer, FilesOfEverySizeArriveWholeAndAReplacedDirectoryIsServedAsItIsNow) {
    // Small files leave with their header in one write, larger ones from the descriptor.
    for (size_t size : {size_t{16} << 10, (size_t{16} << 10) + 1, size_t{200} << 10}) {
        std::string content(size, '\0');
        // The repeating a–z pattern makes a lost or reordered block show up. The check uses
        // EXPECT_TRUE rather than EXPECT_EQ so that a failure prints the size, not 200 KiB of
        // text.
        for (size_t i = 0; i < size; i++) content[i] = static_cast<char>('a' + i % 26);
        writeFile(gDir + "/sized.bin", content);
        Reply r = get("/soap/sized.bin");
        EXPECT_EQ(r.status, 200) << size;
        EXPECT_TRUE(r.body == content) << size << ": " << r.body.size() << " bytes";
    }
    ASSERT_EQ(std::remove((gDir + "/sized.bin").c_str()), 0);
    // The directory moved away and made again: a file only the new one has
    // is found at once, and one both have comes from the new one within a
    // second (the directory's identity is checked again).
    const std::string moved = gRoot->file("html.moved");
    // The old directory keeps its contents under the new name while an empty directory takes over
    // the path.
    ASSERT_EQ(rename(gDir.c_str(), moved.c_str()), 0);
    ASSERT_EQ(mkdir(gDir.c_str(), 0755), 0);
    writeFile(gDir + "/fresh.htm", "<p>fresh</p>");
    writeFile(gDir + "/index.htm", "<p>new index</p>");
    EXPECT_EQ(get("/soap/fresh.htm").body, "<p>fresh</p>");
    // The polling allows for the server still reading index.htm from the old directory until it
    // checks the directory's identity again.
    EXPECT_TRUE(testkit::waitFor([] { return get("/soap/index.htm").body == "<p>new index</p>"; }));
    // The original directory is put back for the tests that follow, and the wait makes sure the
    // server serves from it again before going on.
    for (const char* f : {"/fresh.htm", "/index.htm"}) std::remove((gDir + f).c_str());
    ASSERT_EQ(rmdir(gDir.c_str()), 0);
    ASSERT_EQ(rename(moved.c_str(), gDir.c_str()), 0);
    EXPECT_TRUE(testkit::waitFor([] { return get("/soap/index.htm").body == "<p>index</p>"; }));
}

TEST(KshFileServer, MissingFilesAnswerWithAnEscapedPageOrXmlDocument) {
    // With an xsl query the missing file is reported as an XML document that names the stylesheet,
    // not as an HTML page.
    Reply xml = get("/soap/nothere.htm?xsl=err.xsl");
    EXPECT_EQ(xml.status, 200);
    EXPECT_EQ(xml.headers["content-type"], "text/xml");
    EXPECT_EQ(xml.body,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<?xml-stylesheet type=\"text/xsl\" href=\"err.xsl\" ?>\n"
              "<REQUEST>\n<PARMS>\n<error>Not found</error>\n</PARMS>\n</REQUEST>");
    // The query decodes to a quote, '>', '<x>' and ".xsl". All three must come back as references
    // inside href, so none of them can close the attribute or open a tag.
    Reply quoted = get("/soap/nothere.htm?xsl=a%22%3e%3cx%3e.xsl");
    EXPECT_NE(quoted.body.find("href=\"a&quot;&gt;&lt;x&gt;.xsl\""), std::string::npos) << quoted.body;

    Reply html = get("/soap/nothere.htm");
    EXPECT_EQ(html.headers["content-type"], "text/html");
    EXPECT_EQ(html.body, notFoundPage("nothere.htm"));
    // The decoded file name is echoed in the page, so its markup must appear only as escaped text.
    Reply markup = get("/soap/%3cscript%3ealert(1)%3c%2fscript%3e.htm");
    EXPECT_EQ(markup.body.find("<script>"), std::string::npos);
    EXPECT_NE(markup.body.find("&lt;script&gt;alert(1)&lt;"), std::string::npos) << markup.body;
}

// Only gateway.wsdl has @GATEWAY_URL@ replaced; other.wsdl, with the same text, comes back
// unchanged.
TEST(KshFileServer, TheGatewayWsdlNamesTheAddressItWasAskedAt) {
    const std::string wsdl =
        "<definitions><soap:address location=\"@GATEWAY_URL@\"/><soap12:address location=\"@GATEWAY_URL@\"/>"
        "</definitions>";
    auto served = [](const std::string& url) {
        return "<definitions><soap:address location=\"" + url + "\"/><soap12:address location=\"" + url +
               "\"/></definitions>";
    };
    writeFile(gDir + "/gateway.wsdl", wsdl);
    writeFile(gDir + "/other.wsdl", wsdl);
    const std::string base = "http://127.0.0.1:" + std::to_string(KDH1_BoundPort());
    testkit::FetchOptions asked;
    asked.headers = {"Host: gw.example:8443"};
    Reply r = testkit::fetch(base + "/SOAP/Gateway.WSDL", asked);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, served("http://gw.example:8443/soap"));
    EXPECT_EQ(r.headers["content-type"], "text/xml");
    // The content-length follows the body after the address is filled in, not the length of the
    // file on disk.
    EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size()));
    EXPECT_EQ(r.headers["last-modified"], "Tue, 01 Dec 2026 10:00:00 GMT");
    // A Host header that is not a plain host and port does not reach the
    // markup: the listener's own address stands in.
    asked.headers = {"Host: a\"/><x y=\""};
    r = testkit::fetch(base + "/soap/gateway.wsdl", asked);
    EXPECT_EQ(r.body, served("http://localhost:" + std::to_string(KDH1_BoundPort()) + "/soap")) << r.body;
    // The transport's scheme; any other file is served as it is.
    auto fake = std::make_unique<FakeHttp>();
    fake->path = "/soap/gateway.wsdl";
    fake->host = "[::1]:15200";
    fake->scheme = "https";
    WSQL_FileServer::serveFile(fake.get(), "soap");
    EXPECT_EQ(fake->sent, served("https://[::1]:15200/soap"));
    ASSERT_EQ(fake->headers.size(), 1u);
    EXPECT_EQ(fake->headers[0].length, fake->sent.size());
    EXPECT_EQ(get("/soap/other.wsdl").body, wsdl);
}

TEST(KshFile, WritesReadsAndReportsFailuresToTheRequest) {
    std::string name = gDir + "/export.txt";
    {
        // getBytesWritten adds up each successful write: 9 + 9 = 18.
        WSQL_File out(name.c_str(), WSQL_FILE_WRITE);
        ASSERT_EQ(out.open(nullptr), 0);
        EXPECT_EQ(out.write("line one\n", 9, nullptr), 0);
        EXPECT_EQ(out.write("line two\n", 9, nullptr), 0);
        EXPECT_EQ(out.getBytesWritten(), 18u);
        // Left open on purpose: the destructor closes and flushes it.
    }
    WSQL_File in(name.c_str(), WSQL_FILE_READ);
    // The size is known before open: the 18 bytes on disk plus one.
    EXPECT_EQ(in.getFileSize(), 19u) << "the size plus room for a NUL";
    ASSERT_EQ(in.open(nullptr), 0);
    char line[6];
    // A six-byte buffer holds five characters and the NUL, so the record stops at "line ".
    EXPECT_EQ(in.readRecord(line, sizeof line, nullptr), 0);
    EXPECT_STREQ(line, "line ");
    WSQL_ResponseBuffer* rest = nullptr;
    // Even with 4 passed, the response buffer holds all 13 bytes that are left, from "one\n" to
    // the end.
    EXPECT_EQ(in.read(&rest, 4, nullptr), 0);
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(std::string(rest->getBuffer(), rest->getLength()), "one\nline two\n");
    delete rest;
    char byte;
    // With nothing left, a read reports 5.
    EXPECT_EQ(in.read(&byte, 1, nullptr), 5) << "end of file";
    in.close();

    // buildPath puts a relative name under KSH_DIRECTORY.
    WSQL_File relative("export.txt", WSQL_FILE_READ);
    ASSERT_EQ(relative.buildPath(), 0);
    EXPECT_EQ(std::string(relative.getPath()), gDir + "/export.txt");
    // Three hundred characters do not fit the path, so buildPath returns 7 and the size comes back
    // 0.
    std::string longName(300, 'n');
    WSQL_File tooLong(longName.c_str(), WSQL_FILE_READ);
    EXPECT_EQ(tooLong.buildPath(), 7) << "a path that does not fit is not cut";
    EXPECT_EQ(tooLong.getFileSize(), 0u);

    FakeHttp request;
    WSQL_File missing((gDir + "/no/such/file").c_str(), WSQL_FILE_READ);
    // A failed open with a request at hand returns 5 and records a client fault; its detail is the
    // full path.
    EXPECT_EQ(missing.open(&request), 5);
    EXPECT_TRUE(request.isClientFault());
    EXPECT_STREQ(request.getFaultString(), "Unable to open file.");
    EXPECT_EQ(std::string(request.getFaultDetail()), gDir + "/no/such/file");
    // Mode 3 is neither read nor write, and open refuses it with 6.
    WSQL_File odd(name.c_str(), static_cast<WSQL_File_Open_Mode>(3));
    EXPECT_EQ(odd.open(nullptr), 6);

    // /dev/full opens for writing, but a 64 KiB write fails with 8, and the fault is recorded as a
    // server fault, not a client one.
    WSQL_File full("/dev/full", WSQL_FILE_WRITE);
    ASSERT_EQ(full.open(nullptr), 0);
    std::string lots(1 << 16, 'f');
    FakeHttp writer;
    EXPECT_EQ(full.write(lots.data(), lots.size(), &writer), 8);
    EXPECT_STREQ(writer.getFaultString(), "Error writing to file.");
    EXPECT_FALSE(writer.isClientFault());
}
