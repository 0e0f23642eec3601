// The hub object: its names and server path, and the topology cache over a
// real store, queried once with templates shared between situations. (Node
// lists and the node status refresh: the routing of sql_build_test.)
#include "hub/hub.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "server/anchor.h"
#include "request/sql_request.h"
#include "support/store.h"
#include "result_codes.h"

using testkit::Store;

namespace {

std::vector<std::string> names(LinkedList* nodes) {
    std::vector<std::string> out;
    if (nodes == nullptr) return out;
    LinkedListIter it(nodes);
    for (void* v = it.Next(); v != nullptr; v = it.Next()) out.emplace_back(static_cast<Node*>(v)->getName());
    return out;
}

SitTemplate* templateNamed(LinkedList* temps, const char* name) {
    if (temps == nullptr) return nullptr;
    LinkedListIter it(temps);
    for (void* v = it.Next(); v != nullptr; v = it.Next()) {
        auto* t = static_cast<SitTemplate*>(v);
        if (std::strcmp(t->getTemplate(), name) == 0) return t;
    }
    return nullptr;
}

ManagedObj* firstMO(SitTemplate* t) {
    LinkedListIter it(t->getMOList());
    return static_cast<ManagedObj*>(it.Next());
}

class KshHubCache : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(WSQL_Request::initialize(), 0); }
    static void TearDownTestSuite() { (void)WSQL_Request::terminate(); }
};

}  // namespace

TEST(KshHub, NamesAndServerPathOfLocalAndRemoteHubs) {
    WSQL_Hub hub("LMS_A", "SoAp", "alias", "qual");
    EXPECT_STREQ(hub.getLMSName(), "LMS_A[qual]");
    EXPECT_STREQ(hub.getServiceName(), "soap");
    EXPECT_STREQ(hub.getAliasName(), "alias");

    const std::string remote = "NCS:{SOCKET=LMS_A} CT/DS:{SERVER=SRVR01 USER=KSH TERMPATH=INVOWNER OWNER=KSH}";
    EXPECT_EQ(hub.setServerPath("LMS_A", "HUB_A"), static_cast<int>(remote.size()));
    char path[256];
    ASSERT_TRUE(hub.copyServerPath(path, sizeof path));
    EXPECT_EQ(remote, path);
    EXPECT_FALSE(hub.copyServerPath(path, 10));  // does not fit: nothing cut
    EXPECT_STREQ(hub.getNodeID(), "HUB_A");
    EXPECT_EQ(hub.getValidate(), WSQL_VALIDATE_UNKNOWN);

    // The node named like the local server's alias is the local hub: its
    // settings come from the host's record, not from a logon.
    WSQL_LocalServer local{};
    std::snprintf(local.alias, sizeof local.alias, "%s", "HUB_LOCAL");
    local.aliasLength = 9;
    local.version = 621;
    local.build = 77;
    local.options = WSQL_LOCAL_NLS;
    WSQL_Anchor anchor;
    anchor.flags = WSQL_ANCHOR_EMBEDDED | WSQL_ANCHOR_VALIDATE;
    anchor.localServer = &local;
    gAnchor = &anchor;
    WSQL_Hub lh("LOCAL_LMS", "soap", "soap", nullptr);
    EXPECT_EQ(lh.setServerPath("LOCAL_LMS", "HUB_LOCAL"), 30);
    ASSERT_TRUE(lh.copyServerPath(path, sizeof path));
    EXPECT_STREQ(path, "CT/DS:{SERVER=SRVR01 USER=KSH}");
    EXPECT_EQ(lh.getValidate(), WSQL_VALIDATE_ON);
    EXPECT_EQ(lh.getLMSVersion(), 621);
    EXPECT_TRUE(lh.isHubNLS());
    // Same bytes but a different length is not the local alias.
    WSQL_Hub near("LOCAL_LMS", "soap", "x", nullptr);
    (void)near.setServerPath("LOCAL_LMS", "HUB_LOCAL2");
    ASSERT_TRUE(near.copyServerPath(path, sizeof path));
    EXPECT_EQ(std::strncmp(path, "NCS:", 4), 0);
    gAnchor = nullptr;
}

TEST_F(KshHubCache, TemplatesAreQueriedOnceAndSharedBetweenSituations) {
    Store store;
    WSQL_Hub hub(store.lms(), "soap", "tmpl", nullptr);

    LinkedList* disk = hub.getCachedTempsForSit("ZAG_Disk_Full");
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->NumEntries(), 2u);
    unsigned afterFirst = hub.getCacheQueryCount();
    EXPECT_EQ(hub.getCachedTempsForSit("ZAG_Disk_Full"), disk);
    EXPECT_EQ(hub.getCacheQueryCount(), afterFirst);

    SitTemplate* health = templateNamed(disk, "ZAG_Host_Health");
    SitTemplate* storage = templateNamed(disk, "ZAG_Storage");
    ASSERT_NE(health, nullptr);
    ASSERT_NE(storage, nullptr);
    EXPECT_STREQ(health->getState(), "Critical");  // the state of the row that cached it
    EXPECT_EQ(names(firstMO(storage)->getMSList()), (std::vector<std::string>{"beta:ZAG", "gamma:ZAG"}));
    EXPECT_EQ(names(firstMO(health)->getMSList()),
              (std::vector<std::string>{"alpha:ZAG", "beta:ZAG", "gamma:ZAG"}));

    // The second situation of the shared template: one query for its
    // templates, none for the template's managed objects.
    LinkedList* cpu = hub.getCachedTempsForSit("ZAG_CPU_Busy");
    EXPECT_EQ(hub.getCacheQueryCount(), afterFirst + 1);
    ASSERT_NE(cpu, nullptr);
    EXPECT_EQ(templateNamed(cpu, "ZAG_Host_Health"), health);

    // A situation without templates is remembered as such.
    EXPECT_EQ(hub.getCachedTempsForSit("UADVISOR_ZAG_CPU"), nullptr);
    unsigned n = hub.getCacheQueryCount();
    EXPECT_EQ(hub.getCachedTempsForSit("UADVISOR_ZAG_CPU"), nullptr);
    EXPECT_EQ(hub.getCacheQueryCount(), n);

    // A name with a quote is a value, never part of the statement.
    EXPECT_EQ(hub.getCachedTempsForSit("x\" OR \"1\"=\"1"), nullptr);
}

