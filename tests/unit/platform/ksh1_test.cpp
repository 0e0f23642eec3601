// The SOAP client against a real HTTP peer on loopback: what it sends, what
// it hands back, and how it fails (HTTP errors, refused connections,
// endpoints that are not http URLs).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "soap_client/ksh1.h"
#include "support/peer_http.h"
#include "support/temp_dir.h"

namespace {

using testkit::HttpPeer;
using testkit::PeerAnswer;
using testkit::PeerRequest;

using testkit::contains;

TEST(Ksh1, PostsTheEnvelopeAndHandsBackTheAnswer) {
    PeerAnswer answer{200, "<SOAP-ENV:Envelope><SOAP-ENV:Body><r>1 &amp; 2</r></SOAP-ENV:Body></SOAP-ENV:Envelope>"};
    HttpPeer server([&](const PeerRequest&) { return answer; });
    const std::string envelope = "<SOAP-ENV:Envelope><SOAP-ENV:Body><CT_Get/></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    char* response = nullptr;
    unsigned long length = 0;
    ASSERT_EQ(KSH1_SoapRequest(server.url("/soap").c_str(), envelope.c_str(), envelope.size(), &response, &length,
                               KSH1_SOAP11),
              KSH1_OK);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(std::string(response, length), answer.body);
    EXPECT_EQ(response[length], '\0');
    EXPECT_EQ(KSH1_LastHttpStatus(), 200);
    free(response);

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_TRUE(contains(reqs[0].path, "/soap"));
    EXPECT_EQ(reqs[0].headers["Content-Type"], "text/xml; charset=utf-8");
    EXPECT_EQ(reqs[0].headers["SOAPAction"], "\"\"");
    EXPECT_EQ(reqs[0].body, envelope);

    // Only `length` bytes of the text are sent; a second call on this
    // thread reuses the connection; an empty answer is an empty text.
    answer.body = "";
    response = nullptr;
    length = 7;
    ASSERT_EQ(KSH1_SoapRequest(server.url().c_str(), "<a/>trailing", 4, &response, &length, KSH1_SOAP11), KSH1_OK);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_STREQ(response, "");
    free(response);
    reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].body, "<a/>");
    EXPECT_EQ(reqs[1].headers.count("SOAPAction"), 1u);
    EXPECT_EQ(server.connections(), 1);

    // Without the SOAP bit the text goes as plain XML.
    ASSERT_EQ(KSH1_SoapRequest(server.url().c_str(), "<a/>", 4, &response, &length, 0), KSH1_OK);
    free(response);
    EXPECT_EQ(server.requests()[2].headers["Content-Type"], "application/xml");
    EXPECT_EQ(server.requests()[2].headers.count("SOAPAction"), 0u);
}

TEST(Ksh1, FailuresLeaveTheResponseAlone) {
    char* response = nullptr;
    unsigned long length = 0;
    // Nobody listens on the port of a peer that has gone.
    std::string gone;
    {
        HttpPeer closed;
        gone = closed.url();
    }
    EXPECT_EQ(KSH1_SoapRequest(gone.c_str(), "<a/>", 4, &response, &length, KSH1_SOAP11), KSH1_UNREACHABLE);
    EXPECT_EQ(response, nullptr);

    HttpPeer server(PeerAnswer{500, "<fault/>"});
    EXPECT_EQ(KSH1_SoapRequest(server.url().c_str(), "<a/>", 4, &response, &length, KSH1_SOAP11), KSH1_HTTPERROR);
    EXPECT_EQ(KSH1_LastHttpStatus(), 500);
    EXPECT_EQ(response, nullptr);
    EXPECT_EQ(length, 0u);

    // Only http and https: a local file is never read, no other protocol spoken.
    for (const char* other : {"file:///etc/hostname", "gopher://127.0.0.1/"})
        EXPECT_EQ(KSH1_SoapRequest(other, "<a/>", 4, &response, &length, KSH1_SOAP11), KSH1_HTTPERROR) << other;
    EXPECT_EQ(response, nullptr);
    EXPECT_EQ(KSH1_SoapRequest(nullptr, "<a/>", 4, &response, &length, KSH1_SOAP11), KSH1_BADARG);
    EXPECT_EQ(KSH1_SoapRequest(server.url().c_str(), "<a/>", 4, &response, &length, 0x1), KSH1_BADARG);
    EXPECT_EQ(server.requests().size(), 1u);
    // So for the general exchange (whose wire form kuisoap_test and opcli's
    // end-to-end tests check).
    KSH1_Request rq{.url = "file:///etc/passwd"};
    KSH1_Response answer;
    EXPECT_EQ(KSH1_HttpRequest(&rq, &answer), KSH1_HTTPERROR);
    EXPECT_EQ(KSH1_HttpRequest(nullptr, &answer), KSH1_BADARG);
}

}  // namespace
