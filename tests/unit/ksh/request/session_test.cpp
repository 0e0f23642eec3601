// The session table: tokens that stand for a user until they are closed or
// stay unused too long, and a table that does not grow without bound.
#include "request/session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "support/store.h"

namespace {

TEST(Sessions, ATokenStandsForItsUserUntilClosedOrIdleTooLong) {
    testkit::FrozenClock clock;
    unsetenv("KSH_SESSION_EXPIRY");
    WSQL_SessionTable table;
    char token[WSQL_SESSION_TOKEN_SIZE];
    ASSERT_EQ(table.open("ops", "secret", token), 0);
    EXPECT_EQ(strlen(token), 64u);
    EXPECT_EQ(strspn(token, "0123456789abcdef"), 64u);

    char user[17], password[17];
    ASSERT_TRUE(table.use(token, user, password));
    EXPECT_STREQ(user, "ops");
    EXPECT_STREQ(password, "secret");
    // Every use starts the idle time again; 1800 seconds unused end it.
    clock.step(1799);
    EXPECT_TRUE(table.use(token, user, password));
    clock.step(1799);
    EXPECT_TRUE(table.use(token, user, password));
    clock.step(1800);
    EXPECT_FALSE(table.use(token, user, password));
    EXPECT_EQ(table.size(), 0u);

    // KSH_SESSION_EXPIRY sets the idle time; closing ends a session at once.
    setenv("KSH_SESSION_EXPIRY", "60", 1);
    char other[WSQL_SESSION_TOKEN_SIZE];
    ASSERT_EQ(table.open("ops", "secret", token), 0);
    ASSERT_EQ(table.open("sysadmin", "adminpw", other), 0);
    EXPECT_STRNE(token, other);
    clock.step(60);
    EXPECT_FALSE(table.use(token, user, password));
    unsetenv("KSH_SESSION_EXPIRY");
    EXPECT_TRUE(table.use(other, user, password));
    EXPECT_STREQ(user, "sysadmin");
    EXPECT_TRUE(table.close(other));
    EXPECT_FALSE(table.close(other));
    EXPECT_FALSE(table.use(other, user, password));

    // Nothing but a whole token of a live session is one.
    ASSERT_EQ(table.open("ops", "secret", token), 0);
    std::string prefix(token, 63);
    for (const char* guess : {prefix.c_str(), "", static_cast<const char*>(nullptr)})
        EXPECT_FALSE(table.use(guess, user, password));
    EXPECT_EQ(table.open("seventeen-chars-x", "pw", other), 6);
    EXPECT_EQ(table.open("ops", "seventeen-chars-x", other), 6);
}

TEST(Sessions, AFullTableMakesRoomByEndingTheLongestIdleSession) {
    testkit::FrozenClock clock;
    WSQL_SessionTable table;
    char first[WSQL_SESSION_TOKEN_SIZE], token[WSQL_SESSION_TOKEN_SIZE];
    ASSERT_EQ(table.open("first", "pw", first), 0);
    std::set<std::string> tokens{first};
    clock.step(1);
    for (size_t i = 1; i < WSQL_MAX_SESSIONS; i++) {
        ASSERT_EQ(table.open("u", "pw", token), 0);
        tokens.insert(token);
    }
    EXPECT_EQ(tokens.size(), WSQL_MAX_SESSIONS);  // every token is new
    ASSERT_EQ(table.open("late", "pw", token), 0);
    EXPECT_EQ(table.size(), WSQL_MAX_SESSIONS);
    char user[17], password[17];
    EXPECT_FALSE(table.use(first, user, password));
    EXPECT_TRUE(table.use(token, user, password));
}

}  // namespace
