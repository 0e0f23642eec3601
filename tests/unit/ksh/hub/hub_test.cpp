// The hub's topology cache over a real store: templates queried once and
// shared between situations, their managed systems, and names that stay
// values. (Node lists and the node status refresh: the routing of
// sql_build_test; the hub's names and server paths: every test that reaches
// a store through a hub.)
#include "hub/hub.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

