// Directory scan: bad arguments and fields too small are refused without
// overrun. (What a scan yields and in which order: the attribute parser's
// directory scans, attribute_files_test.)
#include "system/kgl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/temp_dir.h"

namespace {

TEST(KglDirTest, BadArgumentsAndSmallFieldsAreRefusedWithoutOverrun) {
    testkit::TempDir tmp("kgl");
    const std::string root = tmp.str(), d = tmp.file("n");
    KGL_Dir* scan = reinterpret_cast<KGL_Dir*>(1);
    EXPECT_EQ(kglqpopd(nullptr, KGL_BYPATH, &scan), KGL_BADARG);
    EXPECT_EQ(scan, nullptr);
    EXPECT_EQ(kglqpopd("", KGL_BYPATH, &scan), KGL_BADARG);
    EXPECT_EQ(kglqpopd(root.c_str(), 'X', &scan), KGL_BADARG);
    EXPECT_EQ(kglqpopd((root + "/nope").c_str(), KGL_BYPATH, &scan), KGL_NOTFOUND);
    testkit::writeFile(root + "/plain", "");
    EXPECT_EQ(kglqpopd((root + "/plain").c_str(), KGL_BYPATH, &scan), KGL_NOTFOUND);
    EXPECT_EQ(kglqprdd(nullptr, nullptr, 0), KGL_BADARG);
    EXPECT_EQ(kglqpcld(nullptr), KGL_BADARG);

    // A name that does not fit the field is skipped, not cut; the next one
    // that fits is returned. A directory that does not fit gives KGL_NOROOM.
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    testkit::writeFile(d + "/abcdefgh", "");
    testkit::writeFile(d + "/b", "");
    ASSERT_EQ(kglqpopd(d.c_str(), KGL_BYPATH, &scan), KGL_OK);
    char small[4];
    ASSERT_EQ(kglqprdd(scan, small, sizeof small), KGL_OK);
    EXPECT_STREQ(small, "b");
    EXPECT_EQ(kglqpqdr(scan, small, sizeof small), KGL_NOROOM);
    EXPECT_STREQ(small, "");
    kglqpcld(scan);
}

}  // namespace
