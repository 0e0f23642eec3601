// The support library's text helpers: the SITINFO rules, name classes and
// identifiers.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "linked_list.h"
#include "kuisupport.h"

namespace {

// Runs validateVEC; *out receives the text written.
int vec(const std::string& in, LinkedList* destinations, std::string* out) {
    // The buffer is pre-filled with '#' so that bytes validateVEC never writes stay visible, and
    // it leaves two bytes of room beyond the input and its terminator.
    std::vector<char> buf(in.size() + 3, '#');
    char* p = buf.data();
    int rc = validateVEC(in.c_str(), destinations, &p);
    // The result may be at most one byte longer than the input, which is room for a closing ';'
    // that the normalised text always carries.
    EXPECT_LE(strlen(p), in.size() + 1);
    *out = p;
    return rc;
}

TEST(KuiText, SitinfoItemsAreCheckedAndNormalised) {
    // The list owns its strdup'd entries and releases each one with free.
    LinkedList destinations([](void* p) { free(p); });
    // "0" and "12" are the only destinations that TDST accepts below, so "TDST=5" is refused with
    // 3.
    ASSERT_EQ(destinations.AppendEntry(strdup("0")), 0);
    ASSERT_EQ(destinations.AppendEntry(strdup("12")), 0);
    std::string out;
    // Keywords are upper-cased, the SEV value is capitalised, blanks around '=' and values are
    // dropped, as are empty TDST elements (",,") and empty items (";;"), leading zeros leave
    // COUNT, and every item ends in ';'.
    EXPECT_EQ(vec("sev=critical; tfwd = y ;TDST= 12 ,,0;ATOM=ZAG_DISK.MOUNT;COUNT=007;OV=9;;", &destinations, &out), 0);
    EXPECT_EQ(out, "SEV=Critical;TFWD=Y;TDST=12,0;ATOM=ZAG_DISK.MOUNT;COUNT=7;OV=9;");
    // The return code names the failing item: 1 SEV, 2 TFWD, 3 TDST, 4 ATOM, 5 COUNT, 6 a
    // malformed or repeated keyword; 0 means valid.
    struct Case {
        const char* text;
        int rc;
    } cases[] = {
        {"SEV=Severe", 1},  {"SEV=", 1},           {"TFWD=Yes", 2},          {"TDST=5", 3},
        {"TDST= , ", 3},    {"ATOM=9lives", 4},    {"ATOM=A.B.C", 4},        {"ATOM=A-B", 4},
        {"COUNT=0", 5},     {"COUNT=-2", 5},       {"COUNT=1234567890", 5},  {"COUNT=x", 5},
        {"SEV", 6},         {"=x", 6},             {"SEV=Minor;sev=Fatal", 6}, {"ATOM=Name_1", 0},
        {"COUNT=999999999", 0}, {"", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vec(c.text, &destinations, &out), c.rc) << c.text;
        if (c.rc) {
            EXPECT_EQ(out, c.text) << "an invalid text is handed back unchanged";
        }
    }
    // Without destinations (facility disabled) a TDST item is dropped.
    LinkedList none;
    // With an empty destination list the TDST item is removed rather than refused, so the call
    // still returns 0.
    EXPECT_EQ(vec("SEV=Minor;TDST=5", &none, &out), 0);
    EXPECT_EQ(out, "SEV=Minor;");
}

TEST(KuiText, NameClassesReadCutSequencesByteByByte) {
    EXPECT_FALSE(isLongName(std::string(31, 'a').c_str()));
    // 32 bytes is the first length counted as long; 31 is not.
    EXPECT_TRUE(isLongName(std::string(32, 'a').c_str()));
    EXPECT_TRUE(hasNonLatin("abc\xC4\x80"));  // U+0100, the first beyond Latin-1
    // A cut three-byte lead sequence must stop at the terminator, not read beyond it.
    EXPECT_FALSE(hasNonLatin("\xE6\x97"));     // never read past the end
}

TEST(KuiText, IdentifiersAreUniqueWithinAndAcrossProcesses) {
    std::set<std::string> seen;
    char id[KUI_UUID_SIZE];
    for (int i = 0; i < 20000; i++) {
        memset(id, '#', sizeof id);
        getUUID(id);
        // Each identifier is exactly 16 characters drawn from digits and upper-case letters.
        ASSERT_EQ(strlen(id), 16u);
        ASSERT_EQ(strspn(id, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"), 16u) << id;
        ASSERT_TRUE(seen.insert(id).second) << id;
    }
    // Children made at the same moment each hand back their identifiers.
    int fds[2];
    // All four children share one pipe; each 16-byte write is below PIPE_BUF, so it arrives whole
    // and is never interleaved with another child's.
    ASSERT_EQ(pipe(fds), 0);
    for (int c = 0; c < 4; c++) {
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            for (int i = 0; i < 500; i++) {
                getUUID(id);
                if (write(fds[1], id, 16) != 16) _exit(1);
            }
            _exit(0);
        }
    }
    // The parent closes its write end so read returns 0 once every child has exited, which ends
    // the loop below.
    close(fds[1]);
    char block[16];
    int read16 = 0;
    while (read(fds[0], block, 16) == 16) {
        ASSERT_TRUE(seen.insert(std::string(block, 16)).second);
        read16++;
    }
    close(fds[0]);
    for (int c = 0; c < 4; c++) {
        int status = 0;
        wait(&status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    // 4 children times 500 identifiers each gives 2000 blocks, each also unique against the 20000
    // made in this process.
    EXPECT_EQ(read16, 2000);
}

}  // namespace
