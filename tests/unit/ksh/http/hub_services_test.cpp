// Tests of the hub services and the request callback: service-point names,
// the modes of kshstart, and a gateway started in START mode on a real store
// whose requests are routed by method and query string.
#include "http/hub_services.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "bss1/bss1.h"
#include "hub/hub.h"
#include "kdh1/kdh1.h"
#include "ksh1/ksh1.h"
#include "server/anchor.h"
#include "server/gateway.h"
#include "server/hub_list.h"
#include "support/store.h"

namespace {

// The posted flag of a completion event, read under its mutex.
uint32_t postedOf(WSQL_AnchorEvent& event) {
    // The posted flag is read while holding the event's mutex.
    BSS1_MutexLock hold(&event.mutex);
    return event.posted;
}

// SetUp and TearDown clear the three variables so that no test's settings leak into another.
class ServicePointTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : {"KSH_SERVICEID", "KSH_SERVICETITLE", "KSH_SERVICEPOINT"}) unsetenv(v);
    }
    void TearDown() override { SetUp(); }
    std::string name(const char* node) {
        char out[WSQL_SERVICE_POINT_SIZE];
        // The name is written into a buffer of WSQL_SERVICE_POINT_SIZE bytes and returned as a
        // string.
        WSQL_ServicePointName(node, out);
        return out;
    }
};

TEST_F(ServicePointTest, NamesComeFromTheNodeAndTheServiceIdentifier) {
    EXPECT_EQ(name("MYHOST"), "MYHOST_lms");
    // Only an exact trailing "_ms" is replaced by "_lms". "_msx" is kept whole, and in "A_ms_ms"
    // only the last "_ms" is replaced.
    EXPECT_EQ(name("HOST_ms"), "HOST_lms");
    EXPECT_EQ(name("HOST_msx"), "HOST_msx_lms");
    EXPECT_EQ(name("A_ms_ms"), "A_ms_lms");
    setenv("KSH_SERVICEID", "web", 1);
    EXPECT_EQ(name("MYHOST"), "MYHOST_web");
    // KSH_SERVICEPOINT replaces the node, and its own "_ms" suffix is stripped in the same way.
    setenv("KSH_SERVICEPOINT", "POINT_ms", 1);
    EXPECT_EQ(name("MYHOST"), "POINT_web");
}

TEST_F(ServicePointTest, AMissingOrOverlongNodeIsReplacedByTheHostName) {
    BSS1_HostInfo info;
    ASSERT_EQ(BSS1_Info(&info), 0);
    std::string host = info.hostName;
    size_t cut = host.rfind('_');
    // The expected host part drops a trailing "_ms", following the same rule as for a given node.
    if (cut != std::string::npos && host.substr(cut) == "_ms") host.erase(cut);
    EXPECT_EQ(name(nullptr), host + "_lms");
    EXPECT_EQ(name(""), host + "_lms");
    // 250 characters do not fit beside "_lms" in 256 bytes.
    EXPECT_EQ(name(std::string(250, 'N').c_str()), host + "_lms");
    // 249 characters is the longest node that is kept as given.
    EXPECT_EQ(name(std::string(249, 'N').c_str()), std::string(249, 'N') + "_lms");
    // An identifier that leaves no room for a node part stands alone.
    setenv("KSH_SERVICEID", std::string(254, 'i').c_str(), 1);
    EXPECT_EQ(name("MYHOST"), std::string(254, 'i'));
}

TEST_F(ServicePointTest, TheTitleIsTheDefaultOrTheVariableAndStarMeansNone) {
    ASSERT_NE(WSQL_ServiceTitle(), nullptr);
    EXPECT_STREQ(WSQL_ServiceTitle(), "Ondex Velstra Monitoring Web Services");
    setenv("KSH_SERVICETITLE", "My hub", 1);
    EXPECT_STREQ(WSQL_ServiceTitle(), "My hub");
    setenv("KSH_SERVICETITLE", "*", 1);
    // "*" yields a null title.
    EXPECT_EQ(WSQL_ServiceTitle(), nullptr);
}

TEST(GatewayModes, UnsupportedParametersAndAFailingHostStartNothing) {
    // No hub list exists yet, so stopping returns 2. The stop state is then reset so it does not
    // carry into the starts below.
    EXPECT_EQ(WSQL_KDH_StopServer(), 2);  // no hub list: nothing to delete
    WSQL_KDH_ResetStop();

    WSQL_Anchor bad;
    bad.parmPresent = 1;
    bad.startParm = "begin";
    // An unknown start parameter makes kshstart return 0 without building a hub list or posting
    // the completion event.
    EXPECT_EQ(kshstart(&bad), 0);
    EXPECT_EQ(gHubList, nullptr);
    EXPECT_EQ(postedOf(bad.completion), 0u);

    WSQL_Anchor noHost;
    noHost.parmPresent = 1;
    noHost.startParm = "start";  // any case; but the host cannot describe the local server
    // A nonzero return from serverInfo means the gateway does not start embedded and posts
    // nothing.
    noHost.serverInfo = [](void**, WSQL_LocalServer**) { return 8; };
    EXPECT_EQ(kshstart(&noHost), 0);
    EXPECT_EQ(noHost.flags & WSQL_ANCHOR_EMBEDDED, 0u);
    EXPECT_EQ(postedOf(noHost.completion), 0u);
}

// ---- a running gateway

struct Reply {
    long status = 0;  // 0: no answer
    std::string body;
};

Reply request(const char* method, const std::string& url, const std::string& body = "") {
    KSH1_Request rq;
    rq.method = method;
    rq.url = url.c_str();
    // POST and PUT always send a body, even an empty one. Other methods send a body only when one
    // is given.
    if (!body.empty() || std::string(method) == "POST" || std::string(method) == "PUT") {
        rq.body = body.c_str();
        rq.bodyLength = body.size();
    }
    KSH1_Response rs;
    Reply r;
    // The reply is filled in only when the transport call succeeds. The response is freed either
    // way.
    if (KSH1_HttpRequest(&rq, &rs) == 0) r = {rs.status, std::string(rs.body, rs.bodyLength)};
    KSH1_FreeResponse(&rs);
    return r;
}

WSQL_LocalServer gLocal{};
bool gValidate = true;

int hostInfo(void**, WSQL_LocalServer** out) {
    *out = &gLocal;
    return 0;
}
int hostConfig(const char* name, const char* value) {
    // This returns 0 only for VALIDATE with the value matching gValidate. With gValidate true the
    // gateway sets WSQL_ANCHOR_VALIDATE.
    return std::string(name) == "VALIDATE" && std::string(value) == (gValidate ? "YES" : "NO") ? 0 : 1;
}

class RunningGateway : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("CT_ATTRLIB", (testkit::sourceDir() + "/data/attrlib").c_str(), 1);
        // "*" means the service is published with no title, which the hub test below checks.
        setenv("KSH_SERVICETITLE", "*", 1);
        unsetenv("KSH_HUB_FILE");
        unsetenv("KSH_SERVICEPOINT");
        store = std::make_unique<testkit::Store>("TEST_LMS", SQL1_StoreOptions{.local = 1});
        const std::string html = store->dir().file("HTML");
        ASSERT_EQ(mkdir(html.c_str(), 0700), 0);
        testkit::writeFile(html + "/default.htm", "<html>default page</html>");
        setenv("KSH_DIRECTORY", html.c_str(), 1);

        std::snprintf(gLocal.alias, sizeof gLocal.alias, "TESTHUB_ms");
        // 10 is the length of "TESTHUB_ms".
        gLocal.aliasLength = 10;
        std::snprintf(gLocal.lmsName, sizeof gLocal.lmsName, "TEST_LMS");
        SQL1_StoreInfo info{};
        ASSERT_EQ(SQL1_GetStoreInfo(store->path().c_str(), &info), 0);
        // For a version text such as "06.30", this gives 6 * 100 + 30 = 630.
        gLocal.version = std::atoi(info.version) * 100 + std::atoi(info.version + 3);
        gLocal.build = info.build;
        gLocal.options = info.nls ? WSQL_LOCAL_NLS : 0u;
        anchor.parmPresent = 1;
        anchor.startParm = "START";
        anchor.serverInfo = hostInfo;
        anchor.configCompare = hostConfig;
        // Listening on port 0 lets the system choose a free port, which KDH1_BoundPort reports
        // once bound.
        ASSERT_EQ(KDH1_SetListenAddress("127.0.0.1", 0), 0u);
        // In START mode, kshstart runs until kshstop is called, so it needs a thread of its own.
        starter = std::thread([this] { (void)kshstart(&anchor); });
        // The bound port is polled every 10 ms, at most 1000 times, for up to about 10 seconds.
        for (int i = 0; i < 1000 && port == 0; ++i) {
            port = KDH1_BoundPort();
            if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_NE(port, 0);
        base = "http://127.0.0.1:" + std::to_string(port);
    }
    void TearDown() override {
        // The stop test has already stopped and joined the thread. A joinable thread here means
        // the gateway is still running.
        if (starter.joinable()) {
            EXPECT_EQ(kshstop(&anchor), 0);
            starter.join();
        }
    }

    std::unique_ptr<testkit::Store> store;
    WSQL_Anchor anchor;
    std::thread starter;
    int port = 0;
    std::string base;
};

TEST_F(RunningGateway, RequestsAreRoutedByMethodAndAnExactLowerCaseActionQuery) {
    EXPECT_NE(anchor.flags & WSQL_ANCHOR_EMBEDDED, 0u);
    EXPECT_NE(anchor.flags & WSQL_ANCHOR_VALIDATE, 0u);
    // The stack size must be a multiple of 64 * 4096 = 262144 bytes.
    EXPECT_EQ(anchor.threadStackSize % (64 * 4096), 0u);

    const struct {
        const char* method;
        const char* path;
        std::string body;
        const char* answer;
    } routes[] = {
        // "action" goes to the URL parser: an unknown action is its Error 400 page.
        {"GET", "/soap/?action=Start", "", "<H1>Error 400</H1><P>Invalid or missing action in query string."},
        // "Action" (capital A), PUT and HEAD go to the file server.
        {"GET", "/soap/?Action=start", "", "default page"},
        {"PUT", "/soap/", "x", "default page"},
        {"GET", "/soap/missing.htm", "", "File <EM>missing.htm</EM> not found"},
        // Any POST goes to the SOAP parser, whatever its query string.
        {"POST", "/soap/?action=start", "not xml at all", "<faultstring>XML parse error</faultstring>"},
        // A path that names no service reaches the local hub: a CT_SQL
        // answers with rows of its store.
        {"POST", "/nothing/here",
         "<CT_SQL><userid>sysadmin</userid><password>adminpw</password><table>O4SRV.TSITDESC</table>"
         "<sql>SELECT SITNAME FROM O4SRV.TSITDESC WHERE SITNAME = \"ZAG_CPU_Busy\"</sql></CT_SQL>",
         "<SITNAME>ZAG_CPU_Busy</SITNAME>"},
    };
    for (const auto& r : routes) {
        Reply reply = request(r.method, base + r.path, r.body);
        // Each route only has to contain its marker text somewhere in the body.
        EXPECT_NE(reply.body.find(r.answer), std::string::npos) << r.method << " " << r.path << ": " << reply.body;
    }
    EXPECT_EQ(request("GET", base + "/soap/?action=Start").status, 400);
}

TEST_F(RunningGateway, TheLocalHubIsPublishedUnderItsServicePointWithoutTitle) {
    // The alias is "TESTHUB_ms", so this lookup shows that hub names match regardless of case.
    WSQL_Hub* local = searchHubList("testhub_MS");
    ASSERT_NE(local, nullptr);
    EXPECT_STREQ(local->getServiceName(), "soap");
    KDH1_service_info info{};
    ASSERT_EQ(KDH1_QueryService(local->getKDHServer(), &info), 0u);
    EXPECT_STREQ(info.name, "soap");
    EXPECT_STREQ(info.servicePoint, "TESTHUB_lms");
    EXPECT_FALSE(info.hasTitle);
    EXPECT_TRUE(info.listening);
}

TEST_F(RunningGateway, StopEndsTheMainRoutineAndPostsTheCompletionEvent) {
    WSQL_Hub* local = searchHubList("TESTHUB_ms");
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(kshstop(&anchor), 0);
    starter.join();
    // kshstop consumed the event; the hub list is gone, the service deleted.
    EXPECT_EQ(postedOf(anchor.completion), 0u);
    EXPECT_EQ(gHubList, nullptr);
    EXPECT_EQ(searchHubList("TESTHUB_ms"), nullptr);
    EXPECT_FALSE(WSQL_KDH_Stopping());
    // Status 0 is the helper's value for no answer at all.
    EXPECT_EQ(request("GET", base + "/soap/").status, 0);  // no listener any more
}

}  // namespace
