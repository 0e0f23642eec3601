// Who a request runs for: the Basic header and the session
// cookie read strictly, the session the login action opens and the
// logout ends, and the client token of the token action. (What each action needs is tried end to end, against vemsd.)
#include "request/identity.h"

#include "request/auth.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "request/dispatch.h"
#include "request/method_defaults.h"
#include "request/pipeline.h"
#include "request/soap_parse.h"
#include "request/session.h"
#include "support/gateway.h"

using testkit::contains;
using testkit::FakeHttp;
using testkit::soap;

namespace {

TEST(AuthParts, BasicHeadersCookiesAndClientAddressesAreReadStrictly) {
    WSQL_Credentials c;
    ASSERT_TRUE(WSQL_ParseBasic(testkit::basicAuth("ops", "secret").c_str(), &c));
    EXPECT_STREQ(c.user, "ops");
    EXPECT_STREQ(c.password, "secret");
    // The scheme is matched in lower case, with two spaces before the encoded part and a trailing
    // space; substr(6) drops the 6 characters of "Basic " so only the encoded credentials are
    // reused.
    ASSERT_TRUE(WSQL_ParseBasic(("basic  " + testkit::basicAuth("a", "b:c").substr(6) + " ").c_str(), &c));
    EXPECT_STREQ(c.user, "a");
    EXPECT_STREQ(c.password, "b:c");  // the user id ends at the first ':'
    // Both parts of exactly 16 characters are accepted, while the 17-character ones in the refused
    // list fail. That puts the limit at 16 for the user id and for the password.
    ASSERT_TRUE(WSQL_ParseBasic(testkit::basicAuth("sixteen-chars-id", "sixteen-char-pwd").c_str(), &c));
    EXPECT_STREQ(c.password, "sixteen-char-pwd");
    // Refused cases: an empty user id, an over-long user id or password, no ':' separator, a
    // character outside the base64 alphabet, padding only, another scheme, an empty header and the
    // scheme alone.
    const std::string refused[] = {
        testkit::basicAuth("", "secret"),  testkit::basicAuth("seventeen-chars-x", "pw"),
        testkit::basicAuth("ops", "seventeen-chars-x"), "Basic b3Bzc2VjcmV0",  // "opssecret": no ':'
        "Basic b3Bz*2VjcmV0", "Basic =", "Bearer b3BzOnNlY3JldA==", "", "Basic",
    };
    for (const std::string& h : refused) {
        EXPECT_FALSE(WSQL_ParseBasic(h.c_str(), &c)) << h;
        // A refused header leaves the user empty even though `c` held "ops" from the earlier
        // successful parse, so a failed call cannot leave stale credentials behind.
        EXPECT_STREQ(c.user, "") << h;
    }
    EXPECT_FALSE(WSQL_ParseBasic(nullptr, &c));

    char v[8];
    // With `v` of 8 bytes, a value needs room for its terminator: "abc" fits. Spaces around the
    // value and a ';' with no space after it are both tolerated.
    EXPECT_TRUE(WSQL_CookieValue("a=1; KSHSESSION=abc ;b=2", "KSHSESSION", v, sizeof v));
    EXPECT_STREQ(v, "abc");
    // Names must match whole, so neither a longer name ending in KSHSESSION nor one starting with
    // it counts.
    EXPECT_FALSE(WSQL_CookieValue("XKSHSESSION=abc; KSHSESSIONX=1", "KSHSESSION", v, sizeof v));
    EXPECT_FALSE(WSQL_CookieValue("KSHSESSION=12345678", "KSHSESSION", v, sizeof v));  // does not fit
    EXPECT_FALSE(WSQL_CookieValue(nullptr, "KSHSESSION", v, sizeof v));

    char a[64];
    // The port is cut at the last ':', even in an unbracketed IPv6 form: "fe80::1:2:3" keeps
    // "fe80::1:2". With no ':', the text is kept whole.
    for (auto [client, address] : {std::pair{"127.0.0.1:5000", "127.0.0.1"}, {"::1:5000", "::1"},
                                   {"fe80::1:2:3", "fe80::1:2"}, {"host", "host"}, {"", ""}}) {
        WSQL_ClientAddress(client, a, sizeof a);
        EXPECT_STREQ(a, address) << client;
    }
}

class Auth : public testkit::GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        // The environment outlives each test, and the idle-expiry test sets this variable, so it
        // is cleared here to start every test from the default expiry.
        unsetenv("KSH_SESSION_EXPIRY");
        // The page that a successful login or logout answers with; the tests look for its text in
        // the response.
        file("kshhsoap.htm", "<html>front page</html>");
    }
    // A GET with the given request headers.
    std::unique_ptr<FakeHttp> getWith(const std::string& query, std::map<KDH1_hdr_t, std::string> headers,
                                      bool secure = false) {
        auto http = std::make_unique<FakeHttp>(query);
        http->requestHeaders = std::move(headers);
        http->secure = secure;
        // The parse result is kept in `lastRc` for the assertions that follow, while the FakeHttp
        // itself keeps what was written.
        lastRc = WSQL_ParseRequest(http.get(), hub.get());
        return http;
    }
    std::unique_ptr<FakeHttp> withCookie(const std::string& query, const std::string& token) {
        // Another cookie comes first, so the session value must be found among several cookies.
        return getWith(query, {{KDH1_HDR_COOKIE, "theme=dark; KSHSESSION=" + token}});
    }
    // The token of a Set-Cookie value, "" when none.
    static std::string tokenOf(const std::string& setCookie) {
        size_t at = setCookie.find("KSHSESSION=");
        // 11 is the length of "KSHSESSION=". For "KSHSESSION=abc; Path=/", `at` is 0 and the ';'
        // is at 14, giving a length of 14-0-11=3 and the token "abc". With no ';', the rest of the
        // value is taken.
        return at == std::string::npos ? "" : setCookie.substr(at + 11, setCookie.find(';', at) - at - 11);
    }
    // The full shape of a refused request: the return code, one header, status 401, a Basic
    // challenge for realm "vemsd" and the error page.
    void expectUnauthorized(const FakeHttp& h, const std::string& what) {
        EXPECT_EQ(lastRc, WSQL_AUTH_UNAUTHORIZED) << what;
        ASSERT_EQ(h.headers.size(), 1u) << what;
        EXPECT_EQ(h.headers[0].status, KDH1_STC_UNAUTHORIZED) << what;
        EXPECT_EQ(h.responseHeader(KDH1_HDR_WWWAUTHENTICATE), "Basic realm=\"vemsd\"") << what;
        EXPECT_TRUE(contains(h.sent, "<H1>Error 401</H1> <P>Invalid user ID or password.</P>")) << what;
    }
};

TEST_F(Auth, TheLoginOpensASessionThatStandsForItsUserUntilLogoutOrIdleExpiry) {
    const std::string select = "action=start&table=O4SRV.TSITDESC&column=SITNAME";
    auto login = get("action=login&userid=ops&password=secret", "");
    EXPECT_EQ(lastRc, 0);
    EXPECT_TRUE(contains(login->sent, "<html>front page</html>")) << login->sent;
    const std::string cookie = login->responseHeader(KDH1_HDR_SETCOOKIE);
    const std::string token = tokenOf(cookie);
    // A session token is 64 characters; every later check of a token relies on this length.
    ASSERT_EQ(token.size(), 64u) << cookie;
    EXPECT_EQ(cookie, "KSHSESSION=" + token + "; Path=/; HttpOnly; SameSite=Strict");

    // Basic credentials log on too; over TLS the cookie is Secure.
    auto viaBasic = getWith("action=login", {{KDH1_HDR_AUTHORIZATION, testkit::basicAuth("ops", "secret")}}, true);
    EXPECT_TRUE(contains(viaBasic->sent, "front page"));
    const std::string secure = viaBasic->responseHeader(KDH1_HDR_SETCOOKIE);
    EXPECT_EQ(secure, "KSHSESSION=" + tokenOf(secure) + "; Path=/; HttpOnly; SameSite=Strict; Secure");
    // Each login opens its own session with a fresh token, even for the same user.
    EXPECT_NE(tokenOf(secure), token);
    // A refused login answers with its page and opens nothing; another item,
    // or a missing value, makes the request invalid: nothing is written.
    for (const char* q : {"action=login&userid=ops&password=wrong", "action=login&USERID=nosuchuser&Password=secret",
                          "action=login&userid=abcdefghijklmnopq&password=secret"}) {
        auto bad = get(q, "");
        EXPECT_EQ(lastRc, 0) << q;
        ASSERT_EQ(bad->headers.size(), 1u) << q;
        EXPECT_EQ(bad->headers[0].status, KDH1_STC_UNAUTHORIZED);
        EXPECT_EQ(bad->headers[0].media, KDH1_MEDIA_HTML);
        EXPECT_TRUE(contains(bad->sent, "<H1>Error 401</H1> <P>Invalid user ID or password.</P>")) << q;
        EXPECT_FALSE(contains(bad->sent, "front page"));
        EXPECT_EQ(bad->responseHeader(KDH1_HDR_SETCOOKIE), "") << q;
    }
    // An unexpected item or a missing password fails the parse with code 1 before anything is
    // written.
    for (const char* q : {"action=login&userid=ops&password=secret&extra=1", "action=login&userid=ops"}) {
        auto invalid = get(q, "");
        EXPECT_EQ(lastRc, 1) << q;
        EXPECT_TRUE(invalid->sent.empty()) << q;
        EXPECT_TRUE(invalid->headers.empty()) << q;
    }
    // Only the form login and the Basic login opened sessions; none of the refused or invalid
    // requests added one.
    EXPECT_EQ(WSQL_LiveSessions(hub.get()), 2);

    // Logout ends the session and clears the cookie.
    auto out = withCookie("action=logout", token);
    EXPECT_TRUE(contains(out->sent, "front page"));
    EXPECT_EQ(out->responseHeader(KDH1_HDR_SETCOOKIE), "KSHSESSION=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
    // The old token no longer identifies anyone, so the select falls to the 401 challenge.
    expectUnauthorized(*withCookie(select, token), "after logout");

    // Idle for KSH_SESSION_EXPIRY seconds, a session is gone.
    setenv("KSH_SESSION_EXPIRY", "120", 1);
    const std::string other = tokenOf(get("action=login&userid=ops&password=secret", "")->responseHeader(KDH1_HDR_SETCOOKIE));
    clock.step(119);
    // ZAG_CPU_Busy appears only when the select actually ran, so its presence shows the session
    // still stood for its user at 119 seconds.
    EXPECT_TRUE(contains(withCookie(select, other)->sent, "ZAG_CPU_Busy"));
    clock.step(120);
    expectUnauthorized(*withCookie(select, other), "idle");
}

TEST_F(Auth, SoapMethodsWithoutCredentialsRunForTheUserOfTheBasicHeaderOrTheSession) {
    const std::string select = soap("CT_Get", "<table>O4SRV.TSITDESC</table><column>SITNAME</column>");
    // POSTs the SOAP document with the given headers and content type, keeping the parse result in
    // `lastRc`.
    auto postWith = [&](const std::string& doc, std::map<KDH1_hdr_t, std::string> headers,
                        const char* type = "text/xml; charset=utf-8") {
        auto http = std::make_unique<FakeHttp>("", doc);
        http->requestHeaders = std::move(headers);
        http->contentType = type;
        lastRc = WSQL_ParsePostRequest(http.get(), hub.get());
        return http;
    };
    const std::string login =
        tokenOf(get("action=login&userid=ops&password=secret", "")->responseHeader(KDH1_HDR_SETCOOKIE));
    ASSERT_EQ(login.size(), 64u);

    auto tokenAnswer = get("action=token&userid=ops&password=secret", "");
    // The token action answers with the client token as the first line of its body.
    const std::string bearer = tokenAnswer->sent.substr(0, tokenAnswer->sent.find('\n'));
    ASSERT_EQ(bearer.size(), 64u) << tokenAnswer->sent;
    // A client token is distinct from the session token of a login by the same user.
    EXPECT_NE(bearer, login);

    // The three carriers of identity: a Basic header, the session cookie and a Bearer client
    // token.
    for (auto headers : {std::map<KDH1_hdr_t, std::string>{{KDH1_HDR_AUTHORIZATION, testkit::basicAuth("ops", "secret")}},
                         std::map<KDH1_hdr_t, std::string>{{KDH1_HDR_COOKIE, "KSHSESSION=" + login}},
                         std::map<KDH1_hdr_t, std::string>{{KDH1_HDR_AUTHORIZATION, "Bearer " + bearer}}}) {
        auto ok = postWith(select, headers);
        EXPECT_TRUE(contains(ok->sent, "<SITNAME>ZAG_CPU_Busy</SITNAME>")) << ok->sent;
        // A special method takes them too.
        auto affinity = postWith(soap("CT_Affinity", "<resid>KSH.GATEWAY</resid>"), headers, "application/soap+xml");
        EXPECT_TRUE(contains(affinity->sent, "<RESID>KSH.GATEWAY</RESID>")) << affinity->sent;
        // What another site's form could post does not act for the user.
        for (const char* type : {"text/plain", "application/x-www-form-urlencoded", "multipart/form-data", "text/xmlish", ""}) {
            auto forged = postWith(select, headers, type);
            EXPECT_FALSE(contains(forged->sent, "ZAG_CPU_Busy")) << type;
            EXPECT_TRUE(contains(forged->sent, "Missing Userid or Password")) << type << forged->sent;
        }
    }

    // The body's own credentials win over the header's.
    auto own = postWith(soap("CT_Get", creds("ops", "wrong") + "<table>O4SRV.TSITDESC</table>"),
                        {{KDH1_HDR_AUTHORIZATION, testkit::basicAuth("ops", "secret")}});
    EXPECT_EQ(own->fault(), "LMS logon validation failed.");
    // Wrong, unknown or ended credentials are refused as ever, and the
    // password never shows.
    auto wrong = postWith(select, {{KDH1_HDR_AUTHORIZATION, testkit::basicAuth("ops", "not-this")}});
    EXPECT_TRUE(contains(wrong->sent, "<faultstring>LMS logon validation failed.</faultstring>")) << wrong->sent;
    EXPECT_FALSE(contains(wrong->sent, "not-this"));
    withCookie("action=logout", login);
    // A client token that is not live (ended by logout, unknown, malformed)
    // is refused with 401 and a Bearer challenge, never run without a user.
    getWith("action=logout", {{KDH1_HDR_AUTHORIZATION, "Bearer " + bearer}});
    // A token revoked by logout, a well-formed but unknown token and a malformed one are all
    // answered the same way.
    for (const std::string& dead : {bearer, std::string(64, 'a'), std::string("not-a-token")}) {
        auto post = postWith(select, {{KDH1_HDR_AUTHORIZATION, "Bearer " + dead}});
        ASSERT_EQ(post->headers.size(), 1u) << dead;
        EXPECT_EQ(post->headers[0].status, KDH1_STC_UNAUTHORIZED) << dead;
        EXPECT_EQ(post->fault(), "The session token is expired or revoked.") << dead;
        EXPECT_EQ(post->responseHeader(KDH1_HDR_WWWAUTHENTICATE), "Bearer error=\"invalid_token\"");
        auto action = getWith("action=start&table=O4SRV.TSITDESC", {{KDH1_HDR_AUTHORIZATION, "Bearer " + dead}});
        EXPECT_EQ(lastRc, WSQL_AUTH_UNAUTHORIZED) << dead;
        EXPECT_EQ(action->responseHeader(KDH1_HDR_WWWAUTHENTICATE), "Bearer error=\"invalid_token\"");
        EXPECT_FALSE(contains(action->sent, "ZAG_CPU_Busy"));
    }
    // Both the login session and the client token have been ended by their logouts.
    EXPECT_EQ(WSQL_LiveSessions(hub.get()), 0);
    // Unlike a dead Bearer token, an ended cookie, an unreadable Basic header or no header at all
    // gives no 401; the request is treated as carrying no credentials.
    for (auto headers : {std::map<KDH1_hdr_t, std::string>{{KDH1_HDR_COOKIE, "KSHSESSION=" + login}},
                         std::map<KDH1_hdr_t, std::string>{{KDH1_HDR_AUTHORIZATION, "Basic !!"}},
                         std::map<KDH1_hdr_t, std::string>{}}) {
        auto refused = postWith(select, headers);
        EXPECT_TRUE(contains(refused->sent,
                             "<faultstring>Missing Userid or Password for LMS validation.</faultstring>"))
            << refused->sent;
    }
}

}  // namespace
