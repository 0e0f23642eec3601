// String helpers and the parsing of the date/time stamp variable. (Its
// expansion under a frozen clock: the export file names of export_test and
// the afilter values of soap_parse_test.)
#include "core/text_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

TEST(Strings, StrdupCopiesWholeOrExactLengthsAndUnpadDropsTrailingBlanks) {
    char* whole = WSQL_Strdup("abcdef");
    char* three = WSQL_Strdup("abcdef", 3);
    ASSERT_NE(whole, nullptr);
    ASSERT_NE(three, nullptr);
    EXPECT_STREQ(whole, "abcdef");
    EXPECT_STREQ(three, "abc");
    EXPECT_EQ(WSQL_Strdup(nullptr, 3), nullptr);
    free(whole);
    free(three);

    char inPlace[] = "AB   ";
    EXPECT_EQ(WSQL_CopyUnpad(nullptr, inPlace, 0), inPlace);
    EXPECT_STREQ(inPlace, "AB");
    char src[] = "A B ";
    char dst[8];
    memset(dst, '#', sizeof dst);
    EXPECT_EQ(WSQL_CopyUnpad(dst, src, 3), dst);
    EXPECT_STREQ(dst, "A B");
    EXPECT_STREQ(src, "A B ");  // the source stays as it was
    char blanks[] = "    ";
    EXPECT_STREQ(WSQL_CopyUnpad(dst, blanks, 0), "");
    // Tabs are not blanks; a length beyond the string stops at its end.
    char tab[] = "A\t";
    EXPECT_STREQ(WSQL_CopyUnpad(dst, tab, 6), "A\t");
}

TEST(DateTimeVariable, FindsDelimitsAndClassifiesTokens) {
    const struct {
        std::string text;
        unsigned rc;
        int start, end;
        std::vector<int> kinds;  // checked when rc is 0
    } cases[] = {
        {"no variable", 5, -1, -1, {}},
        {"one $ only", 5, -1, -1, {}},
        {"$yymmddhhmiss$", 0, 0, 14, {1, 2, 3, 4, 5, 6}},
        {"$yymmddhhmissxx$", 0, 0, 16, {1, 2, 3, 4, 5, 6}},
        {"x$hhmm$", 0, 1, 7, {4, 5}},
        {"$MoDdYy$", 0, 0, 8, {2, 3, 1}},
        {"$hhhh$", 0, 0, 6, {4, 4}},
        {"$zzdd$", 0, 0, 6, {0, 3}},
        {"a$dd$b$hh$", 0, 1, 5, {3}},  // only the first variable counts
        {std::string(100, 'x') + "$dd$", 0, 100, 104, {3}},
        {std::string(40000, 'x') + "$dd$", 6, 0, 0, {}},  // beyond 16-bit offsets
        {"$mmdd$", 6, 0, 0, {}},
        {"$ddmm$", 6, 0, 0, {}},
        {"a$yym$", 6, 0, 0, {}},
        {"$a$b", 6, 0, 0, {}},            // the text ends in the middle of a token past the closing '$'
        {"$yyd$dhhmissxx", 6, 0, 0, {}},  // six tokens running past the '$' that closed the variable
    };
    for (const auto& c : cases) {
        dateTimeVariableParms p;
        EXPECT_EQ(parseDateTimeVariable(c.text.c_str(), &p), c.rc) << c.text;
        if (c.rc == 5) {
            EXPECT_EQ(p.start, -1) << c.text;
        }
        if (c.rc != 0) continue;
        EXPECT_EQ(p.start, c.start) << c.text;
        EXPECT_EQ(p.end, c.end) << c.text;
        EXPECT_EQ(std::vector<int>(p.kinds, p.kinds + p.count), c.kinds) << c.text;
    }
}

