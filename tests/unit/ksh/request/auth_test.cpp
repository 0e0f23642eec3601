// Who a query-string request runs for: the Basic header and the session
// cookie read strictly, the actions that reach the store refused without a
// user who logs on (nothing touched), the session the login action opens and
// the logout ends, the hub list changed by administrators only, and a hub
// that does not validate users left open.
#include "request/auth.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "request/dispatch.h"
#include "request/session.h"
#include "support/gateway.h"

using testkit::contains;
using testkit::FakeHttp;

namespace {

TEST(AuthParts, BasicHeadersCookiesAndClientAddressesAreReadStrictly) {
    WSQL_Credentials c;
    ASSERT_TRUE(WSQL_ParseBasic(testkit::basicAuth("ops", "secret").c_str(), &c));
    EXPECT_STREQ(c.user, "ops");
    EXPECT_STREQ(c.password, "secret");
    // The scheme is matched without regard to case. Extra spaces before the encoded part and a
    // trailing space are accepted.
    ASSERT_TRUE(WSQL_ParseBasic(("basic  " + testkit::basicAuth("a", "b:c").substr(6) + " ").c_str(), &c));
    EXPECT_STREQ(c.user, "a");
    EXPECT_STREQ(c.password, "b:c");  // the user id ends at the first ':'
    // Sixteen characters is accepted for both user and password; the refused list shows that
    // seventeen is not.
    ASSERT_TRUE(WSQL_ParseBasic(testkit::basicAuth("sixteen-chars-id", "sixteen-char-pwd").c_str(), &c));
    EXPECT_STREQ(c.password, "sixteen-char-pwd");
    // The refusals cover: an empty user, a seventeen-character user or password, no colon, a
    // character outside base64, a lone padding sign, another scheme, an empty header, and a scheme
    // with nothing after it.
    const std::string refused[] = {
        testkit::basicAuth("", "secret"),  testkit::basicAuth("seventeen-chars-x", "pw"),
        testkit::basicAuth("ops", "seventeen-chars-x"), "Basic b3Bzc2VjcmV0",  // "opssecret": no ':'
        "Basic b3Bz*2VjcmV0", "Basic =", "Bearer b3BzOnNlY3JldA==", "", "Basic",
    };
    for (const std::string& h : refused) {
        EXPECT_FALSE(WSQL_ParseBasic(h.c_str(), &c)) << h;
        // A refused header leaves the user empty, so no name from an earlier parse survives in the
        // structure.
        EXPECT_STREQ(c.user, "") << h;
    }
    EXPECT_FALSE(WSQL_ParseBasic(nullptr, &c));

    char v[8];
    // The matched value is trimmed of the space before the next ';'.
    EXPECT_TRUE(WSQL_CookieValue("a=1; KSHSESSION=abc ;b=2", "KSHSESSION", v, sizeof v));
    EXPECT_STREQ(v, "abc");
    // Only a cookie whose whole name matches counts; names that merely contain it are skipped.
    EXPECT_FALSE(WSQL_CookieValue("XKSHSESSION=abc; KSHSESSIONX=1", "KSHSESSION", v, sizeof v));
    // Eight characters plus the terminator need nine bytes, one more than the buffer holds. The
    // value is refused rather than cut short.
    EXPECT_FALSE(WSQL_CookieValue("KSHSESSION=12345678", "KSHSESSION", v, sizeof v));  // does not fit
    EXPECT_FALSE(WSQL_CookieValue(nullptr, "KSHSESSION", v, sizeof v));

    char a[64];
    // Only the text after the last colon is dropped, so "fe80::1:2:3" keeps "fe80::1:2". A client
    // without a colon is kept whole.
    for (auto [client, address] : {std::pair{"127.0.0.1:5000", "127.0.0.1"}, {"::1:5000", "::1"},
                                   {"fe80::1:2:3", "fe80::1:2"}, {"host", "host"}, {"", ""}}) {
        WSQL_ClientAddress(client, a, sizeof a);
        EXPECT_STREQ(a, address) << client;
    }
}

// The session table is one shared instance. Clearing it before and after each test keeps sessions
// from leaking between tests, and the front page is what login and logout answer with.
class Auth : public testkit::GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        WSQL_SessionTable::instance().clear();
        unsetenv("KSH_SESSION_EXPIRY");
        file("kshhsoap.htm", "<html>front page</html>");
    }
    void TearDown() override {
        WSQL_SessionTable::instance().clear();
        GatewayTest::TearDown();
    }
    // A GET with the given request headers.
    std::unique_ptr<FakeHttp> getWith(const std::string& query, std::map<KDH1_hdr_t, std::string> headers,
                                      bool secure = false) {
        // The headers and the secure flag are set before the request is parsed. lastRc keeps the
        // parser's return code for the checks that follow.
        auto http = std::make_unique<FakeHttp>(query);
        http->requestHeaders = std::move(headers);
        http->secure = secure;
        lastRc = WSQL_ParseRequest(http.get(), hub.get());
        return http;
    }
    std::unique_ptr<FakeHttp> withCookie(const std::string& query, const std::string& token) {
        // Another cookie comes first, so the session has to be picked out by its name.
        return getWith(query, {{KDH1_HDR_COOKIE, "theme=dark; KSHSESSION=" + token}});
    }
    // The token of a Set-Cookie value, "" when none.
    static std::string tokenOf(const std::string& setCookie) {
        size_t at = setCookie.find("KSHSESSION=");
        // 11 is the length of "KSHSESSION=". When no ';' follows the token, find returns npos, and
        // substr then takes the rest of the string.
        return at == std::string::npos ? "" : setCookie.substr(at + 11, setCookie.find(';', at) - at - 11);
    }
    // A refusal must give exactly one 401 header, the Basic challenge for the realm, and the error
    // page, all with the unauthorized return code.
    void expectUnauthorized(const FakeHttp& h, const std::string& what) {
        EXPECT_EQ(lastRc, WSQL_AUTH_UNAUTHORIZED) << what;
        ASSERT_EQ(h.headers.size(), 1u) << what;
        EXPECT_EQ(h.headers[0].status, KDH1_STC_UNAUTHORIZED) << what;
        EXPECT_EQ(h.responseHeader(KDH1_HDR_WWWAUTHENTICATE), "Basic realm=\"vemsd\"") << what;
        EXPECT_TRUE(contains(h.sent, "<H1>Error 401</H1> <P>Invalid user ID or password.</P>")) << what;
    }
    // The row count of O4SRV.TNAME as text. Comparing it before and after shows that no insert or
    // delete got through.
    std::string names() const { return std::to_string(store->count("O4SRV.TNAME")); }
};

TEST_F(Auth, QueryActionsReachTheStoreOnlyForAUserWhoLogsOn) {
    const std::string before = names();
    const std::string actions[] = {
        "action=start&table=O4SRV.TSITDESC&column=SITNAME",
        "action=insert&table=O4SRV.TNAME&filter1=ID;EQ;X1&filter2=FULLNAME;EQ;x",
        "action=delete&table=O4SRV.TNAME&filter1=ID;EQ;ZAG_CPU_Busy",
        "action=update&table=O4SRV.TNAME&filter1=ID;EQ;X1&column=FULLNAME",
        "action=events&table=O4SRV.ISITSTSH",
        "action=start&table=O4SRV.TNAME&sql=DELETE%20FROM%20O4SRV.TNAME",
    };
    // Every action is refused without credentials, with a malformed header, and with a well-formed
    // token that names no session.
    for (const std::string& q : actions) {
        expectUnauthorized(*get(q, ""), q);
        // (a few only: five failed logons would block ops and this address)
        if (&q < &actions[2]) expectUnauthorized(*get(q, "ops", "wrong"), q + " (wrong password)");
        expectUnauthorized(*getWith(q, {{KDH1_HDR_AUTHORIZATION, "Basic !!"}}), q + " (malformed)");
        expectUnauthorized(*withCookie(q, std::string(64, 'a')), q + " (no such session)");
    }
    EXPECT_EQ(names(), before);

    auto ok = get(actions[0], "ops", "secret");
    EXPECT_EQ(lastRc, 0);
    EXPECT_TRUE(contains(ok->sent, "<SITNAME>ZAG_CPU_Busy</SITNAME>")) << ok->sent;

    // The request runs as its user: the hub's lists apply. A user who may
    // only query writes neither by an action nor by a statement of its own.
    auto* readers = new LinkedList(WSQL_FreeText);
    ASSERT_EQ(readers->AppendEntry(strdup("ops")), 0);
    hub->setQueryUserList(readers);
    auto* writers = new LinkedList(WSQL_FreeText);
    ASSERT_EQ(writers->AppendEntry(strdup("sysadmin")), 0);
    hub->setUpdateUserList(writers);
    EXPECT_TRUE(contains(get(actions[0], "ops", "secret")->sent, "ZAG_CPU_Busy"));
    // The insert, the delete and a start carrying its own DELETE statement are each refused for a
    // user who may only query.
    for (const std::string& q : {actions[1], actions[2], actions[5]}) {
        auto page = get(q, "ops", "secret");
        EXPECT_NE(lastRc, 0) << q;
        EXPECT_TRUE(contains(page->sent, "Unable to start request.")) << q << page->sent;
    }
    EXPECT_EQ(names(), before);
    get(actions[1], testkit::kAdminUser, testkit::kAdminPassword);
    EXPECT_EQ(lastRc, 0);
    // The administrator's insert wrote exactly one X1 row.
    EXPECT_EQ(store->count("O4SRV.TNAME", "ID = 'X1'"), 1u);
}

TEST_F(Auth, TheLoginOpensASessionThatStandsForItsUserUntilLogoutOrIdleExpiry) {
    const std::string select = "action=start&table=O4SRV.TSITDESC&column=SITNAME";
    // The login's user and password come from the query string itself. The request carries no
    // Basic header.
    auto login = get("action=login&userid=ops&password=secret", "");
    EXPECT_TRUE(contains(login->sent, "front page"));
    const std::string cookie = login->responseHeader(KDH1_HDR_SETCOOKIE);
    const std::string token = tokenOf(cookie);
    // A session token is 64 characters long.
    ASSERT_EQ(token.size(), 64u) << cookie;
    EXPECT_EQ(cookie, "KSHSESSION=" + token + "; Path=/; HttpOnly; SameSite=Strict");
    EXPECT_TRUE(contains(withCookie(select, token)->sent, "<SITNAME>ZAG_CPU_Busy</SITNAME>"));

    // Basic credentials log on too; over TLS the cookie is Secure; a failed
    // login opens nothing.
    auto viaBasic = getWith("action=login", {{KDH1_HDR_AUTHORIZATION, testkit::basicAuth("ops", "secret")}}, true);
    EXPECT_TRUE(contains(viaBasic->sent, "front page"));
    const std::string secure = viaBasic->responseHeader(KDH1_HDR_SETCOOKIE);
    EXPECT_EQ(secure, "KSHSESSION=" + tokenOf(secure) + "; Path=/; HttpOnly; SameSite=Strict; Secure");
    // Each login gets a token of its own.
    EXPECT_NE(tokenOf(secure), token);
    auto failed = get("action=login&userid=ops&password=wrong", "");
    EXPECT_EQ(failed->headers.at(0).status, KDH1_STC_UNAUTHORIZED);
    EXPECT_EQ(failed->responseHeader(KDH1_HDR_SETCOOKIE), "");
    // The two successful logins opened one session each; the failed login opened none.
    EXPECT_EQ(WSQL_SessionTable::instance().size(), 2u);

    // Logout ends the session and clears the cookie.
    auto out = withCookie("action=logout", token);
    EXPECT_TRUE(contains(out->sent, "front page"));
    // Max-Age=0 with an empty value makes the browser drop its cookie.
    EXPECT_EQ(out->responseHeader(KDH1_HDR_SETCOOKIE), "KSHSESSION=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
    expectUnauthorized(*withCookie(select, token), "after logout");

    // Idle for KSH_SESSION_EXPIRY seconds, a session is gone.
    setenv("KSH_SESSION_EXPIRY", "120", 1);
    const std::string other = tokenOf(secure);
    clock.step(119);
    // At 119 idle seconds the session still works. This use restarts the idle time, so the step of
    // 120 that follows brings it to exactly the limit, and it is refused.
    EXPECT_TRUE(contains(withCookie(select, other)->sent, "ZAG_CPU_Busy"));
    clock.step(120);
    expectUnauthorized(*withCookie(select, other), "idle");

    // A changed password ends what a session may do.
    const std::string third = tokenOf(get("action=login&userid=ops&password=secret", "")->responseHeader(KDH1_HDR_SETCOOKIE));
    ASSERT_EQ(store->addUser("ops", "changed"), 0);
    expectUnauthorized(*withCookie(select, third), "password changed");
    // All three ended sessions are gone from the table, not merely refused: the logged-out one,
    // the idle one and the one whose password changed.
    EXPECT_EQ(WSQL_SessionTable::instance().size(), 0u);
}

TEST_F(Auth, OnlyAdministratorsChangeTheHubList) {
    const std::string hubs = html + "/kshxhubs.xml";
    file("kshxhubs.xml", "<ENTERPRISE>\n<HUB>\n<Alias>one</Alias>\n<LMS_Name>L1</LMS_Name>\n</HUB>\n\n"
                         "<HUB>\n<Alias>two</Alias>\n<LMS_Name>L2</LMS_Name>\n</HUB>\n</ENTERPRISE>\n");
    const std::string original = testkit::readFile(hubs);
    // %23 is an encoded '#', so the list reads "#2".
    const std::string actions[] = {"action=delhub&DelHubList=%232",
                                   "action=addhub&lmsname=L3&servicename=three&aliasname=three"};
    for (const std::string& q : actions) {
        expectUnauthorized(*get(q, ""), q);
        // Logging on correctly is not enough: a non-administrator gets 403, and the file is
        // unchanged.
        auto forbidden = get(q, "ops", "secret");
        EXPECT_EQ(lastRc, WSQL_AUTH_FORBIDDEN) << q;
        ASSERT_EQ(forbidden->headers.size(), 1u);
        EXPECT_EQ(forbidden->headers[0].status, KDH1_STC_FORBIDDEN);
        EXPECT_TRUE(contains(forbidden->sent, "<H1>Error 403</H1>")) << forbidden->sent;
        EXPECT_EQ(testkit::readFile(hubs), original) << q;
    }
    auto done = get(actions[0]);  // the store's administrator
    EXPECT_EQ(lastRc, 0);
    EXPECT_TRUE(contains(done->sent, "front page"));
    // The administrator's removal took out the second hub.
    EXPECT_FALSE(contains(testkit::readFile(hubs), "two"));
}

TEST_F(Auth, AHubThatDoesNotValidateUsersLetsEveryQueryActionThrough) {
    const SQL1_StoreOptions open{.validate = 0};
    // Recreates the store at the same path with validation turned off, then gives the test a new
    // hub over it.
    ASSERT_EQ(SQL1_CreateStore(store->path().c_str(), &open), 0);
    hub = std::make_unique<WSQL_Hub>(store->lms(), "soap", "soap", nullptr);
    auto page = get("action=start&table=O4SRV.TSITDESC&column=SITNAME", "");
    EXPECT_EQ(lastRc, 0);
    EXPECT_TRUE(contains(page->sent, "<SITNAME>ZAG_CPU_Busy</SITNAME>")) << page->sent;
    get("action=insert&table=O4SRV.TNAME&filter1=ID;EQ;OPEN1&filter2=FULLNAME;EQ;x", "");
    EXPECT_EQ(store->count("O4SRV.TNAME", "ID = 'OPEN1'"), 1u);
}

}  // namespace
