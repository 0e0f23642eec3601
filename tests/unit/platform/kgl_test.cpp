// Directory scan: bad arguments and fields too small are refused without
// overrun. (What a scan yields and in which order: the attribute parser's
// directory scans, attribute_files_test.)
#include "kgl/kgl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/temp_dir.h"

namespace {

class KglDirTest : public ::testing::Test {
protected:
    std::string mkdir_(const std::string& rel) {
        std::string p = tmp_.file(rel);
        EXPECT_EQ(mkdir(p.c_str(), 0700), 0);
        return p;
    }
    void touch(const std::string& path) { testkit::writeFile(path, ""); }
    testkit::TempDir tmp_{"kgl"};
    std::string root_ = tmp_.str();
};

TEST_F(KglDirTest, BadArgumentsAndSmallFieldsAreRefusedWithoutOverrun) {
    KGL_Dir* scan = reinterpret_cast<KGL_Dir*>(1);
    EXPECT_EQ(kglqpopd(nullptr, KGL_BYPATH, &scan), KGL_BADARG);
    EXPECT_EQ(scan, nullptr);
    EXPECT_EQ(kglqpopd("", KGL_BYPATH, &scan), KGL_BADARG);
    EXPECT_EQ(kglqpopd(root_.c_str(), 'X', &scan), KGL_BADARG);
    EXPECT_EQ(kglqpopd((root_ + "/nope").c_str(), KGL_BYPATH, &scan), KGL_NOTFOUND);
    touch(root_ + "/plain");
    EXPECT_EQ(kglqpopd((root_ + "/plain").c_str(), KGL_BYPATH, &scan), KGL_NOTFOUND);
    EXPECT_EQ(kglqprdd(nullptr, nullptr, 0), KGL_BADARG);
    EXPECT_EQ(kglqpcld(nullptr), KGL_BADARG);

    // A name that does not fit the field is skipped, not cut; the next one
    // that fits is returned. A directory that does not fit gives KGL_NOROOM.
    std::string d = mkdir_("n");
    touch(d + "/abcdefgh");
    touch(d + "/b");
    ASSERT_EQ(kglqpopd(d.c_str(), KGL_BYPATH, &scan), KGL_OK);
    char small[4];
    ASSERT_EQ(kglqprdd(scan, small, sizeof small), KGL_OK);
    EXPECT_STREQ(small, "b");
    EXPECT_EQ(kglqpqdr(scan, small, sizeof small), KGL_NOROOM);
    EXPECT_STREQ(small, "");
    kglqpcld(scan);
}

}  // namespace
