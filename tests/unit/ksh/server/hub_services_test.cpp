// Tests of the hub services: service-point names and titles, and the modes
// of kshstart that start nothing. (A gateway started in START mode, its
// requests routed by method and query string, and its stop: vemsd, the
// end-to-end tests.)
#include "server/hub_services.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/bss1.h"
#include "core/anchor.h"
#include "server/gateway.h"
#include "hub/hub_list.h"

namespace {

// The posted flag of a completion event, read under its mutex.
uint32_t postedOf(WSQL_AnchorEvent& event) {
    BSS1_MutexLock hold(&event.mutex);
    return event.posted;
}

class ServicePointTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : {"KSH_SERVICEID", "KSH_SERVICETITLE", "KSH_SERVICEPOINT"}) unsetenv(v);
    }
    void TearDown() override { SetUp(); }
    std::string name(const char* node) {
        char out[WSQL_SERVICE_POINT_SIZE];
        WSQL_ServicePointName(node, out);
        return out;
    }
};

TEST_F(ServicePointTest, NamesComeFromTheNodeAndTheServiceIdentifierAndTheTitleFromItsVariable) {
    EXPECT_EQ(name("MYHOST"), "MYHOST_lms");
    EXPECT_EQ(name("HOST_ms"), "HOST_lms");
    EXPECT_EQ(name("HOST_msx"), "HOST_msx_lms");
    EXPECT_EQ(name("A_ms_ms"), "A_ms_lms");
    setenv("KSH_SERVICEID", "web", 1);
    EXPECT_EQ(name("MYHOST"), "MYHOST_web");
    setenv("KSH_SERVICEPOINT", "POINT_ms", 1);
    EXPECT_EQ(name("MYHOST"), "POINT_web");

    EXPECT_STREQ(WSQL_ServiceTitle(), "Ondex Velstra Monitoring Web Services");
    setenv("KSH_SERVICETITLE", "My hub", 1);
    EXPECT_STREQ(WSQL_ServiceTitle(), "My hub");
    setenv("KSH_SERVICETITLE", "*", 1);
    EXPECT_EQ(WSQL_ServiceTitle(), nullptr);
}

TEST_F(ServicePointTest, AMissingOrOverlongNodeIsReplacedByTheHostName) {
    BSS1_HostInfo info;
    ASSERT_EQ(BSS1_Info(&info), 0);
    std::string host = info.hostName;
    size_t cut = host.rfind('_');
    if (cut != std::string::npos && host.substr(cut) == "_ms") host.erase(cut);
    EXPECT_EQ(name(nullptr), host + "_lms");
    EXPECT_EQ(name(""), host + "_lms");
    // 250 characters do not fit beside "_lms" in 256 bytes.
    EXPECT_EQ(name(std::string(250, 'N').c_str()), host + "_lms");
    EXPECT_EQ(name(std::string(249, 'N').c_str()), std::string(249, 'N') + "_lms");
    // An identifier that leaves no room for a node part stands alone.
    setenv("KSH_SERVICEID", std::string(254, 'i').c_str(), 1);
    EXPECT_EQ(name("MYHOST"), std::string(254, 'i'));
}

TEST(GatewayModes, UnsupportedParametersAndAFailingHostStartNothing) {
    EXPECT_EQ(WSQL_KDH_StopServer(), 2);  // no hub list: nothing to delete
    WSQL_KDH_ResetStop();

    WSQL_Anchor bad;
    bad.parmPresent = 1;
    bad.startParm = "begin";
    EXPECT_EQ(kshstart(&bad), 0);
    EXPECT_EQ(gHubList, nullptr);
    EXPECT_EQ(postedOf(bad.completion), 0u);

    WSQL_Anchor noHost;
    noHost.parmPresent = 1;
    noHost.startParm = "start";  // any case; but the host cannot describe the local server
    noHost.serverInfo = [](void**, WSQL_LocalServer**) { return 8; };
    EXPECT_EQ(kshstart(&noHost), 0);
    EXPECT_EQ(noHost.flags & WSQL_ANCHOR_EMBEDDED, 0u);
    EXPECT_EQ(postedOf(noHost.completion), 0u);
}

}  // namespace
