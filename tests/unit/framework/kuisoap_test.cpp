// The support library's SOAP requests and look-ups against a real HTTP peer
// on loopback: the wire form, the judging of replies, transfer failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "kuisupport.h"
#include "opclictx.h"
#include "support/peer_http.h"
#include "support/plat_kuireply.h"

namespace {

using testkit::HttpPeer;
using testkit::PeerAnswer;
using testkit::PeerRequest;

class KuiSoap : public ::testing::Test {
protected:
    // The context starts logged in with a 64-character token and a server URL nothing answers on,
    // so a request made before serve fails to connect; buf is the buffer the look-ups write their
    // statements into.
    void SetUp() override {
        ctx.serverUrl = "http://127.0.0.1:1/";
        ctx.user = "sysadmin";
        ctx.token = std::string(64, 'f');
        ctx.loggedIn = true;
        buf.assign(KUI_MSGBUF_SIZE, '\0');
    }
    // Points the context at a peer answering every request with what `handler` returns.
    void serve(HttpPeer::Handler handler) {
        // The old peer is stopped before the new one starts, so requests() and connections() count
        // only the new peer's traffic; only the three listed headers are recorded.
        peer.reset();
        peer = std::make_unique<HttpPeer>(std::move(handler),
                                          std::vector<std::string>{"Content-Type", "SOAPAction", "Authorization"});
        ctx.serverUrl = peer->url();
    }
    void serve(PeerAnswer answer) {
        serve([answer](const PeerRequest&) { return answer; });
    }
    std::string body(size_t i) { return peer->requests().at(i).body; }
    // When a reply comes back, checks that the reported length matches its C string, copies it if
    // asked, and frees it in any case.
    int request(const char* sql, std::string* reply = nullptr) {
        char* r = nullptr;
        int len = -1;
        int rc = issueSoapRequest(&ctx, sql, 0, &r, &len);
        if (r && reply) *reply = r;
        if (r) {
            EXPECT_EQ(len, (int)strlen(r));
        }
        free(r);
        return rc;
    }
    OPCLI_Context ctx;
    std::vector<char> buf;
    std::unique_ptr<HttpPeer> peer;
};

TEST_F(KuiSoap, TheRequestCarriesTheTokenTheTableAndTheStatement) {
    serve(PeerAnswer{200, kuiTableReply("T", {})});
    std::string reply;
    // CDATA sections go out unchanged while the text between them is escaped, & as &amp; and the
    // quote as &quot;; the table after INSERT INTO is sent in its own element.
    EXPECT_EQ(request("<![CDATA[INSERT INTO O4SRV.TSITDESC(A) VALUES (\"x & <y>\")]]> & \"more\" <![CDATA[a&b]]>", &reply),
              0);
    EXPECT_NE(reply.find("</TABLE>"), std::string::npos);
    ASSERT_EQ(peer->requests().size(), 1u);
    std::string sent = body(0);
    EXPECT_NE(sent.find("<CT_SQL><table>O4SRV.TSITDESC</table><sql><![CDATA[INSERT INTO O4SRV.TSITDESC(A) VALUES "
                        "(\"x & <y>\")]]> &amp; &quot;more&quot; <![CDATA[a&b]]></sql></CT_SQL>"),
              std::string::npos)
        << sent;
    EXPECT_NE(sent.find("<SOAP-ENV:Envelope"), std::string::npos);
    EXPECT_EQ(peer->requests()[0].headers["Content-Type"], "text/xml; charset=utf-8");
    EXPECT_EQ(peer->requests()[0].headers["SOAPAction"], "\"CT_SQL\"");
    EXPECT_EQ(peer->requests()[0].headers["Authorization"], "Bearer " + ctx.token);
    // Without a CDATA section everything is escaped; the table follows FROM.
    EXPECT_EQ(request("SELECT NODEL FROM O4SRV.TOBJACCL WHERE OBJNAME =\"A&B\""), 0);
    EXPECT_NE(body(1).find("<table>O4SRV.TOBJACCL</table><sql>SELECT NODEL FROM O4SRV.TOBJACCL WHERE OBJNAME "
                           "=&quot;A&amp;B&quot;</sql>"),
              std::string::npos)
        << body(1);
    // An opening without its close is text like any other.
    EXPECT_EQ(request("SELECT X FROM T WHERE A = \"<![CDATA[\""), 0);
    EXPECT_NE(body(2).find("&lt;![CDATA[&quot;</sql>"), std::string::npos) << body(2);
    EXPECT_EQ(peer->connections(), 1) << "one connection serves the whole run";
}

TEST_F(KuiSoap, TransferFailuresAreCommunicationErrors) {
    EXPECT_EQ(request("SELECT 1 FROM T"), KUI_COMM);  // connection refused
    serve(PeerAnswer{500, "<html>broken</html>"});
    EXPECT_EQ(request("SELECT 1 FROM T"), KUI_COMM);
    serve(PeerAnswer{404, ""});
    EXPECT_EQ(request("SELECT 1 FROM T"), KUI_COMM);
    serve(PeerAnswer{200, "", true});  // never answers
    // A 200 ms total limit ends the wait on the silent peer; it is set back to 60000 so later
    // requests are not cut short.
    ctx.totalTimeoutMs = 200;
    EXPECT_EQ(request("SELECT 1 FROM T"), KUI_COMM);
    ctx.totalTimeoutMs = 60000;
    // A SOAP fault is the server's answer, whatever the status: handed back.
    serve(PeerAnswer{500, kuiFaultReply()});
    std::string reply;
    EXPECT_EQ(request("SELECT 1 FROM T", &reply), 0);
    EXPECT_NE(reply.find("faultstring"), std::string::npos);
    EXPECT_FALSE(ctx.tokenRefused);
    // 401, even with a fault: the token is dead, and nothing more is sent.
    serve(PeerAnswer{401, kuiFaultReply()});
    // The 401 marks the token refused and logs the context out, so the next request fails without
    // being sent and the peer keeps its one request.
    EXPECT_EQ(request("SELECT 1 FROM T"), KUI_COMM);
    EXPECT_TRUE(ctx.tokenRefused);
    EXPECT_FALSE(ctx.loggedIn) << "getUserAuthorization answers 0 now";
    EXPECT_EQ(request("SELECT 1 FROM T"), KUI_COMM);
    EXPECT_EQ(peer->requests().size(), 1u);
    OPCLI_Context none;
    char* r = nullptr;
    // A context that never logged in, or no context at all, fails the same way and leaves the
    // reply pointer null.
    EXPECT_EQ(issueSoapRequest(&none, "SELECT 1 FROM T", 0, &r, nullptr), KUI_COMM);
    EXPECT_EQ(issueSoapRequest(nullptr, "SELECT 1 FROM T", 0, &r, nullptr), KUI_COMM);
    EXPECT_EQ(r, nullptr);
}

TEST_F(KuiSoap, ADryRunPrintsTheWritesAndSendsOnlyTheReads) {
    serve(PeerAnswer{200, kuiTableReply("T", {{{"SITNAME", "X"}}})});
    // With dryRun set, each write is printed without its CDATA wrappers as a statement ending in
    // ';' and a newline, and answered locally with a table named after its target; the split
    // ]]]]><![CDATA[> prints as ]]>.
    ctx.dryRun = true;
    testing::internal::CaptureStdout();
    std::string reply;
    EXPECT_EQ(request("<![CDATA[INSERT INTO O4SRV.TNAME(ID) VALUES (\"a]]]]><![CDATA[>b\")]]>", &reply), 0);
    EXPECT_NE(reply.find("<TABLE name=\"O4SRV.TNAME\">"), std::string::npos) << reply;
    EXPECT_NE(reply.find("</TABLE>"), std::string::npos);
    // Lower case and a leading blank do not hide a DELETE; a SELECT whose literal says INSERT is
    // still a read and is the only request sent.
    EXPECT_EQ(request(" delete FROM O4SRV.TOBJACCL WHERE NODEL = \"N\""), 0);
    EXPECT_EQ(request("SELECT SITNAME FROM O4SRV.TSITDESC WHERE SITNAME = \"INSERT\"", &reply), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "INSERT INTO O4SRV.TNAME(ID) VALUES (\"a]]>b\");\n delete FROM O4SRV.TOBJACCL WHERE NODEL = \"N\";\n");
    ASSERT_EQ(peer->requests().size(), 1u) << "only the read reached the server";
    EXPECT_NE(body(0).find("SELECT SITNAME"), std::string::npos);
    EXPECT_NE(reply.find("<SITNAME>X</SITNAME>"), std::string::npos);
}

TEST_F(KuiSoap, LookUpsComposeTheirStatementAndReadTheReply) {
    std::string next;
    // The handler answers with whatever next holds when the request arrives, so each step sets
    // next before its call.
    serve([&next](const PeerRequest&) { return PeerAnswer{200, next}; });
    char name[KUI_SHORTNAME_SIZE];

    next = kuiTableReply("T", {{{"ID", "SHORT_01"}}});
    // The statement written into buf doubles each quote in the name and splits ]]> across two
    // CDATA sections so the whole statement stays inside CDATA.
    EXPECT_EQ(getSitNamefromTNAME(&ctx, buf.data(), nullptr, "A \"long\" name ]]> x", name), 0);
    EXPECT_STREQ(name, "SHORT_01");
    EXPECT_STREQ(buf.data(),
                 "<![CDATA[SELECT ID FROM O4SRV.TNAME WHERE FULLNAME = N\"A \"\"long\"\" name ]]]]><![CDATA[> x\"]]>");
    next = kuiTableReply("T", {});
    // A table with no rows gives KUI_ABSENT and an empty name; a fault gives KUI_SERVER.
    EXPECT_EQ(getSitNamefromTNAME(&ctx, buf.data(), nullptr, "nothing", name), KUI_ABSENT);
    EXPECT_STREQ(name, "");
    next = kuiFaultReply();
    EXPECT_EQ(getSitNamefromTNAME(&ctx, buf.data(), nullptr, "x", name), KUI_SERVER);

    next = kuiTableReply("T", {{{"SITNAME", "BASE"}}});
    EXPECT_EQ(checkSitExistsinTSITDESC(&ctx, buf.data(), nullptr, "BASE"), 0);
    EXPECT_STREQ(buf.data(), "<![CDATA[SELECT SITNAME FROM O4SRV.TSITDESC WHERE SITNAME = \"BASE\"]]>");
    next = kuiTableReply("T", {});
    EXPECT_EQ(checkSitExistsinTSITDESC(&ctx, buf.data(), nullptr, "BASE"), KUI_ABSENT);
    EXPECT_EQ(checkUADVISORSituation(&ctx, buf.data(), nullptr, "BASE", "BASE"), KUI_ABSENT);
    // The count taken here shows that the refusal below sends no request.
    size_t before = peer->requests().size();
    EXPECT_EQ(checkUADVISORSituation(&ctx, buf.data(), nullptr, "UADVISOR_ZAG_CPU", "UADVISOR_ZAG_CPU"), KUI_BADINPUT);
    EXPECT_EQ(peer->requests().size(), before) << "an internal situation is refused without a query";
    next = kuiTableReply("T", {{{"SITNAME", "BASE"}}});
    EXPECT_EQ(checkUADVISORSituation(&ctx, buf.data(), nullptr, "BASE", "BASE"), 0);

    next = kuiTableReply("T", {{{"VALUE", "06.30"}}});
    char* version = nullptr;
    EXPECT_EQ(getVemsVersion(&ctx, buf.data(), nullptr, &version), 0);
    EXPECT_STREQ(version, "06.30");
    // A reply that is not a table gives KUI_SERVER, while a table that fails to parse gives
    // KUI_INTERNAL.
    next = "<html/>";
    EXPECT_EQ(getVemsVersion(&ctx, buf.data(), nullptr, &version), KUI_SERVER);
    next = "<TABLE><ROW><VALUE>06.30</ROW></TABLE>";  // a table, but not well-formed
    EXPECT_EQ(getVemsVersion(&ctx, buf.data(), nullptr, &version), KUI_INTERNAL);
}

}  // namespace
