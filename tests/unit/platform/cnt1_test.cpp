// Module symbol loading: what a failed look-up reports. (A module found and
// its symbol loaded: the request layer's thru-node resolver, sql_build_test.)
#include "modules/cnt1.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Cnt1, MissingModulesAndSymbolsFailWithAReason) {
    void* addr = reinterpret_cast<void*>(1);
    EXPECT_EQ(CNT1_Load("NOSUCHMODULE", "KFARSVTN", &addr), CNT1_NOMODULE);
    EXPECT_EQ(addr, nullptr);
    EXPECT_NE(std::string(CNT1_LastError()).find("NOSUCHMODULE"), std::string::npos);
    addr = reinterpret_cast<void*>(1);
    EXPECT_EQ(CNT1_Load("platform", "CNT1_NOSUCHSYMBOL", &addr), CNT1_NOSYMBOL);
    EXPECT_EQ(addr, nullptr);
    EXPECT_NE(std::string(CNT1_LastError()).find("CNT1_NOSUCHSYMBOL"), std::string::npos);
    EXPECT_EQ(CNT1_Load("", "x", &addr), CNT1_BADARG);
    EXPECT_EQ(CNT1_Load("platform", nullptr, &addr), CNT1_BADARG);
    EXPECT_EQ(CNT1_Load("platform", "x", nullptr), CNT1_BADARG);
}

}  // namespace
