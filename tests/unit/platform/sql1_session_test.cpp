// Sessions, client tokens and the vouched logon of the hub store (the
// guard shared by gateways: fleet_e2e). Built twice: on an SQLite file, and
// with SQL1_SESSION_PG on a database of the tests' PostgreSQL cluster
// (platform_sql1_session_pg_test).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/bss1.h"
#include "sql_client/sql1.h"
#include "support/plat_sql1.h"
#include "support/temp_dir.h"
#ifdef SQL1_SESSION_PG
#include "e2efix.h"
#endif

namespace {

std::atomic<time_t> gNow{2000000};
time_t steppedClock() { return gNow.load(); }

class Sql1Session : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = BSS1_SetClock(steppedClock);
#ifdef SQL1_SESSION_PG
        store_ = server_ = e2e::newDatabase("pgsess");
#else
        store_ = tmp_.file("hub.db"), server_ = "sqlite:" + store_;
#endif
        SQL1_StoreOptions o;
        o.dataDir = data_.c_str(), o.adminPassword = "Adm1n-pw", o.minimalHash = 1;
        ASSERT_EQ(SQL1_CreateStore(store_.c_str(), &o), SQL1_OK) << SQL1_LastError();
        for (const char* u : {"oper", "gone", "moved", "off", "rev"})
            ASSERT_EQ(SQL1_AddUser(store_.c_str(), u, "op-pass", 0, 1), SQL1_OK) << SQL1_LastError();
    }
    void TearDown() override {
        SQL1_Shutdown();
        BSS1_SetClock(previous_);
    }
    std::string open(const char* user, long idle, long max = 0, int kind = SQL1_SESSION_BROWSER) {
        char token[SQL1_TOKEN_LENGTH + 1] = "";
        SQL1_SessionTerms terms{idle, max};
        last_ = SQL1_OpenSession(server_.c_str(), user, kind, &terms, token);
        return token;
    }
    // The status of a use of `token`, its user and kind after a colon.
    std::string use(const std::string& token) {
        char user[17];
        int kind = 0;
        int rc = SQL1_UseSession(server_.c_str(), token.c_str(), user, &kind);
        return rc != SQL1_OK ? std::to_string(rc) : std::string(user) + ":" + static_cast<char>(kind);
    }
    int logon(const char* user, const char* password, const char* from = "testhost") {
        SQL1_LoginId id = testkit::sqlLogin(user, password);
        std::snprintf(id.clientHost, sizeof id.clientHost, "%s", from);
        SQL1_Handle p{};
        int rc = sql1cpth(server_.c_str(), &id, &p);
        admin_ = -1;
        if (rc == SQL1_OK) (void)testkit::ops(p)->getProperty(p, SQL1_PROP_ADMIN, &admin_);
        if (rc == SQL1_OK) (void)testkit::ops(p)->release(p);
        return rc;
    }
    long lastUse() {
        long v = -1;
        auto read = [](void* c, int, const char* const* v, const char* const*) { *static_cast<long*>(c) = std::atol(v[0]); };
        EXPECT_EQ(SQL1_StoreExec(store_.c_str(), "SELECT LASTUSE FROM CSIT_SESSIONS", read, &v), SQL1_OK);
        return v;
    }

    testkit::TempDir tmp_{"sql1sess"};
    std::string store_, server_, data_ = testkit::sourceDir() + "/data/store";
    BSS1_Clock previous_ = nullptr;
    int last_ = -1;
    long admin_ = -1;
};

const std::string kNotFound = std::to_string(SQL1_ST_NOTFOUND);

TEST_F(Sql1Session, SessionsLiveUntilIdleHardLimitCloseRevokeOrAChangeOfTheirUser) {
    const time_t t0 = gNow;
    std::string idle = open("oper", 100), quarter = open("oper", 100), hard = open("oper", 1000, 150, SQL1_SESSION_CLIENT);
    ASSERT_EQ(last_, SQL1_OK);
    EXPECT_EQ(idle.size(), SQL1_TOKEN_LENGTH);
    std::string closed = open("oper", 100), r1 = open("rev", 100), r2 = open("rev", 100, 0, SQL1_SESSION_CLIENT);
    std::string gone = open("gone", 100), moved = open("moved", 100), off = open("off", 100);
    const struct {
        time_t at;
        std::string token, expected;
    } steps[] = {
        {0, idle, "oper:B"}, {0, hard, "oper:C"}, {0, idle + "0", kNotFound}, {0, std::string(64, 'g'), kNotFound},
        {30, quarter, "oper:B"},     // a quarter of its idle time old: written
        {99, idle, "oper:B"},        // 99 s idle: still live, and its use is written
        {129, quarter, "oper:B"},    // 99 s after the use at 30
        {149, hard, "oper:C"},       // a second before its hard limit
        {150, hard, kNotFound},      // however recently used
        {198, idle, "oper:B"},
        {298, idle, kNotFound},      // 100 s idle
        {298, gone, kNotFound},      // its user removed, password set, disabled (below)
        {298, moved, kNotFound}, {298, off, kNotFound}, {298, closed, kNotFound}, {298, r1, kNotFound}, {298, r2, kNotFound},
    };
    // Each is used (and kept, on SQLite) before it ends.
    for (const std::string* t : {&closed, &r1, &gone, &moved, &off}) EXPECT_NE(use(*t), kNotFound);
    EXPECT_EQ(SQL1_CloseSession(server_.c_str(), closed.c_str()), SQL1_OK);
    EXPECT_EQ(SQL1_CloseSession(server_.c_str(), closed.c_str()), SQL1_ST_NOTFOUND);
    int ended = 0;
    EXPECT_EQ(SQL1_RevokeSessions(store_.c_str(), "rev", &ended), SQL1_OK);
    EXPECT_EQ(ended, 2);
    EXPECT_EQ(SQL1_RevokeSessions(store_.c_str(), "nobody", &ended), SQL1_ST_NOTFOUND);
    EXPECT_EQ(SQL1_RemoveUser(store_.c_str(), "gone"), SQL1_OK);
    EXPECT_EQ(SQL1_SetPassword(store_.c_str(), "moved", "new-pass", 1), SQL1_OK);
    EXPECT_EQ(SQL1_SetUser(store_.c_str(), "off", "op-pass", 0, 1), SQL1_OK);
    long live = -1;
    EXPECT_EQ(SQL1_CountSessions(server_.c_str(), &live), SQL1_OK);
    EXPECT_EQ(live, 3);
    for (const auto& s : steps) {
        gNow = t0 + s.at;
        EXPECT_EQ(use(s.token), s.expected) << "at +" << s.at;
    }
    EXPECT_EQ(SQL1_CountSessions(server_.c_str(), &live), SQL1_OK);
    EXPECT_EQ(live, 0);  // the quarter one idled out at +229
    (void)open("gone", 100);
    EXPECT_EQ(last_, SQL1_ST_LOGON_UNKNOWN);
    (void)open("off", 100);
    EXPECT_EQ(last_, SQL1_ST_LOGON_DISABLED);

    // The vouched password logs an enabled user on with its rights, and only such a user.
    char vouched[17];
    SQL1_VouchedPassword(vouched);
    SQL1_LoginId own;
    sql1cpli(&own);
    ASSERT_TRUE(std::strlen(vouched) == 16 && std::memcmp(vouched, own.password, 16) != 0);
    EXPECT_EQ(logon("oper", vouched), SQL1_OK);
    EXPECT_EQ(admin_, 0);
    EXPECT_EQ(logon("sysadmin", vouched), SQL1_OK);
    EXPECT_EQ(admin_, 1);
    for (int i = 0; i < 6; i++) {  // and its refusals count no failure
        EXPECT_EQ(logon("off", vouched), SQL1_ST_LOGON_DISABLED);
        EXPECT_EQ(logon("gone", vouched), SQL1_ST_LOGON_UNKNOWN);
    }
    EXPECT_EQ(logon("oper", "0123456789abcdef"), SQL1_ST_LOGON_PASSWORD);
    EXPECT_EQ(logon("oper", "op-pass"), SQL1_OK);
}

// 3000 uses in five minutes: four writes, one a minute.
TEST_F(Sql1Session, ATokenUsedTenTimesASecondWritesItsLastUseOnceAMinute) {
    const time_t t0 = gNow;
    std::string token = open("oper", 1800);
    for (int s = 0; s < 300; s++) {
        gNow = t0 + s;
        for (int i = 0; i < 10; i++) ASSERT_EQ(use(token), "oper:B");
        EXPECT_EQ(lastUse(), t0 + s / 60 * 60) << "at +" << s;
    }
}

}  // namespace
