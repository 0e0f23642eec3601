// Secrets: key files made once and refused when others may read them,
// sealed texts that open only unaltered and under their key.
#include "secrets/sec1.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/temp_dir.h"

namespace {

// With a create flag of 0 a missing file gives SEC1_NOTFOUND. With 1 the file is made.
TEST(Sec1Key, AKeyFileIsMadeOnceWithMode0600AndRefusedWhenOpenOrShort) {
    testkit::TempDir dir("sec1");
    const std::string path = dir.file("key");
    unsigned char key[SEC1_KEY_SIZE], again[SEC1_KEY_SIZE];
    EXPECT_EQ(SEC1_LoadKey(path.c_str(), 0, key), SEC1_NOTFOUND);
    ASSERT_EQ(SEC1_LoadKey(path.c_str(), 1, key), SEC1_OK);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The key file is readable only by its owner and holds exactly SEC1_KEY_SIZE bytes.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, (off_t)SEC1_KEY_SIZE);
    // Loading again with create set returns the stored bytes rather than new ones.
    ASSERT_EQ(SEC1_LoadKey(path.c_str(), 1, again), SEC1_OK);  // read, not made anew
    EXPECT_EQ(std::string(key, key + SEC1_KEY_SIZE), std::string(again, again + SEC1_KEY_SIZE));

    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    EXPECT_EQ(SEC1_LoadKey(path.c_str(), 1, again), SEC1_REFUSED);
    EXPECT_EQ(std::string(again, again + SEC1_KEY_SIZE), std::string(SEC1_KEY_SIZE, '\0')) << "wiped";
    // A 5-byte file with the right mode is still refused, not read and not remade.
    testkit::writeFile(path, "short");
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(SEC1_LoadKey(path.c_str(), 0, again), SEC1_REFUSED);
    // A key cannot be made in a folder that does not exist.
    EXPECT_EQ(SEC1_LoadKey(dir.file("no/such/folder/key").c_str(), 1, again), SEC1_FAILED);
    EXPECT_EQ(SEC1_LoadKey(nullptr, 1, again), SEC1_BADARG);
}

TEST(Sec1Seal, ASealedTextOpensOnlyUnalteredAndUnderItsKey) {
    // The two keys differ only in their third byte; the rest is zero.
    unsigned char key[SEC1_KEY_SIZE] = {1, 2, 3}, other[SEC1_KEY_SIZE] = {1, 2, 4};
    const std::string clear = "Secret-Pw-42";
    unsigned char sealed[64], second[64];
    size_t n = 0, m = 0;
    ASSERT_EQ(SEC1_Seal(key, clear.data(), clear.size(), sealed, sizeof sealed, &n), SEC1_OK);
    // Sealing adds a fixed SEC1_SEAL_OVERHEAD to the 12 clear bytes.
    EXPECT_EQ(n, clear.size() + SEC1_SEAL_OVERHEAD);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(sealed), n).find(clear), std::string::npos);
    ASSERT_EQ(SEC1_Seal(key, clear.data(), clear.size(), second, sizeof second, &m), SEC1_OK);
    EXPECT_NE(std::string(sealed, sealed + n), std::string(second, second + m)) << "a fresh nonce each time";

    char out[64];
    size_t got = 0;
    ASSERT_EQ(SEC1_Open(key, sealed, n, out, sizeof out, &got), SEC1_OK);
    EXPECT_EQ(std::string(out, got), clear);
    EXPECT_EQ(SEC1_Open(other, sealed, n, out, sizeof out, &got), SEC1_REFUSED);
    // One bit is flipped at the first byte, at offset SEC1_NONCE_SIZE and at the last byte, and
    // each flip is refused. It is flipped back each time so later opens see the intact text.
    for (size_t at : {size_t{0}, size_t{SEC1_NONCE_SIZE}, n - 1}) {
        sealed[at] ^= 0x40;
        EXPECT_EQ(SEC1_Open(key, sealed, n, out, sizeof out, &got), SEC1_REFUSED) << at;
        sealed[at] ^= 0x40;
    }
    // Buffers too small, texts too short to be sealed.
    EXPECT_EQ(SEC1_Seal(key, clear.data(), clear.size(), second, clear.size() + 39, &m), SEC1_BADARG);
    // An output buffer one byte shorter than the clear text is refused.
    EXPECT_EQ(SEC1_Open(key, sealed, n, out, clear.size() - 1, &got), SEC1_BADARG);
    EXPECT_EQ(SEC1_Open(key, sealed, SEC1_SEAL_OVERHEAD - 1, out, sizeof out, &got), SEC1_BADARG);
    // The empty text seals and opens too.
    ASSERT_EQ(SEC1_Seal(key, nullptr, 0, second, sizeof second, &m), SEC1_OK);
    ASSERT_EQ(SEC1_Open(key, second, m, out, sizeof out, &got), SEC1_OK);
    EXPECT_EQ(got, 0u);

    SEC1_Wipe(out, sizeof out);
    EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, '\0'));
    // Wiping a null pointer must simply return.
    SEC1_Wipe(nullptr, 4);
}

}  // namespace
