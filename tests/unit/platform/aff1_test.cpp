// The affinity table: loading its file (malformed lines skipped), the
// look-up kinds, and the shipped table file. (Subset matching of affinity
// ids, and the entries as the gateway writes them: affinity_test.)
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "affinity/aff1.h"
#include "support/temp_dir.h"

namespace {

class Aff1 : public ::testing::Test {
protected:
    void SetUp() override {
        write("# comment line\n"
              "\n"
              "8100|8100000000000000|ZAG|Sample agent|ZAG.AGENT\n"
              "  8200 | 82 |zag| Sample agent, processor | ZAG.CPU  \n"
              "8400||ZAG|Sample agent, disks|\n"
              "4100||O4SRV|Hub server|O4SRV.HUB\n"
              "81G0||BAD|not hexadecimal|\n"
              "9||TOO|few fields\n"
              "1|2|3|4|5|6\n"
              "||NOIDS|Without ids|\n");
        AFF1_SetTableFile(file.c_str());
    }
    void TearDown() override { AFF1_SetTableFile(nullptr); }
    void write(const std::string& text) { testkit::writeFile(file, text); }

    testkit::TempDir dir{"aff1"};
    std::string file = dir.file("table.tbl");
};

TEST_F(Aff1, LoadSkipsMalformedLinesAndTrimsFieldsAndEveryKindOfLookUpFindsItsEntries) {
    int n = 0, bad = 0;
    ASSERT_EQ(AFF1_Load(&n, &bad), AFF1_OK);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(bad, 3);
    AFF1_Entry e;
    ASSERT_EQ(AFF1_GetEntry(AFF1_BY_RESID, "ZAG.CPU", 7, &e), AFF1_OK);
    EXPECT_STREQ(e.staticAffinity, "8200");
    EXPECT_STREQ(e.dynamicAffinity, "82");
    EXPECT_STREQ(e.product, "zag");
    EXPECT_STREQ(e.text, "Sample agent, processor");
    // An affinity id matches the static or the dynamic id, trailing zero
    // digits aside; a part of one is not the whole.
    ASSERT_EQ(AFF1_GetEntry(AFF1_BY_AFFINITY, "82000", 5, &e), AFF1_OK);
    EXPECT_STREQ(e.resid, "ZAG.CPU");
    EXPECT_EQ(AFF1_GetEntry(AFF1_BY_AFFINITY, "8", 1, &e), AFF1_NOTFOUND);

    // (Products and texts compared without regard to case, an empty array:
    // affinity_test.) The key length counts, not a terminator: "Hub serverXYZ" cut to 10.
    ASSERT_EQ(AFF1_GetEntry(AFF1_BY_TEXT, "Hub serverXYZ", 10, &e), AFF1_OK);
    EXPECT_EQ(AFF1_GetEntry(AFF1_BY_TEXT, "Hub", 3, &e), AFF1_NOTFOUND);
    ASSERT_EQ(AFF1_GetEntry(AFF1_BY_TEXT, "Without ids", 11, &e), AFF1_OK);
    EXPECT_STREQ(e.staticAffinity, "");
    EXPECT_STREQ(e.resid, "");
    ASSERT_EQ(AFF1_GetEntry(AFF1_BY_RESID, "o4srv.hub", 9, &e), AFF1_OK);
    EXPECT_STREQ(e.text, "Hub server");
    // A key longer than the resource id field cannot match it.
    std::string longResid(33, 'R');
    EXPECT_EQ(AFF1_GetEntry(AFF1_BY_RESID, longResid.data(), longResid.size(), &e), AFF1_NOTFOUND);

    EXPECT_EQ(AFF1_GetEntry(7, "x", 1, &e), AFF1_BADARG);
    EXPECT_EQ(AFF1_GetEntry(AFF1_BY_TEXT, "", 0, &e), AFF1_BADARG);
    EXPECT_EQ(AFF1_GetEntry(AFF1_BY_TEXT, "x", 1, nullptr), AFF1_BADARG);

    // A field one character too long makes its line malformed; one of the
    // full width loads.
    write(std::string(32, 'A') + "||P|fits|\n" + std::string(33, 'A') + "||P|too long|\n" + "||P|" +
          std::string(256, 't') + "|\n");
    AFF1_SetTableFile(file.c_str());
    ASSERT_EQ(AFF1_Load(&n, &bad), AFF1_OK);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(bad, 1);

    AFF1_SetTableFile(dir.file("missing.tbl").c_str());
    EXPECT_EQ(AFF1_GetEntry(AFF1_BY_TEXT, "x", 1, &e), AFF1_NOTABLE);
}

TEST_F(Aff1, ShippedTableLoadsCleanlyFromBesideTheAttributeFiles) {
    AFF1_SetTableFile(nullptr);
    unsetenv("AFF1_TABLE");
    setenv("CT_ATTRLIB", (testkit::sourceDir() + "/data/attrlib").c_str(), 1);
    int n = 0, bad = -1;
    ASSERT_EQ(AFF1_Load(&n, &bad), AFF1_OK);
    EXPECT_GT(n, 5);
    EXPECT_EQ(bad, 0);
    // The environment variable wins over the attribute directory.
    setenv("AFF1_TABLE", file.c_str(), 1);
    ASSERT_EQ(AFF1_Load(&n, &bad), AFF1_OK);
    EXPECT_EQ(n, 5);
    unsetenv("AFF1_TABLE");
    unsetenv("CT_ATTRLIB");
}

}  // namespace
