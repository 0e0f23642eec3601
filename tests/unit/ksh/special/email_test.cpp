// CT_EMail / CT_Email through the real SOAP dispatch: the output of a batch
// mailed to the kit's SMTP peer, the MESSAGE element written before each
// CT_Get, and the faults of missing fields and failed sends. How the mail
// itself is put together is the mail layer's test (khd_test).
#include <gtest/gtest.h>

#include <string>

#include "special/email.h"
#include "support/gateway.h"
#include "support/peer_smtp.h"

namespace {

using testkit::contains;

class EMail : public testkit::GatewayTest {
protected:
    testkit::SmtpPeer smtp;
    std::string fields = "<server>" + smtp.address() + "</server><sender>gw@example.net</sender>";
};

TEST_F(EMail, MailsTheOutputOfTheBatch) {
    ASSERT_TRUE(smtp.up());
    auto h = call("CT_EMail", fields + "<receiver>ops@example.net</receiver><subject>Situations</subject>"
                                       "<message>a &lt; b</message><attachmenttitle>sits.xml</attachmenttitle>"
                                       "<request id=\"s\">" + sitGet() + "</request>");
    EXPECT_EQ(lastRc, 0);
    ASSERT_FALSE(h->isRequestErrorSet()) << h->fault();
    const std::string body = h->soapBody();
    // The message goes before the CT_Get's rows, escaped.
    EXPECT_EQ(body.rfind("<XML ID=\"s\"><MESSAGE>a &lt; b</MESSAGE>\n<TABLE name=\"O4SRV.TSITDESC\">", 0), 0u) << body;
    EXPECT_TRUE(contains(body, "<SITNAME>ZAG_CPU_Busy</SITNAME>"));
    ASSERT_TRUE(smtp.waitFor(1));
    EXPECT_EQ(smtp.part(1, "subject"), "Situations");
    EXPECT_EQ(smtp.part(1, "name"), "sits.xml");
    EXPECT_EQ(smtp.part(1, "att"), body);
}

TEST_F(EMail, MissingFieldsAndFailedSends) {
    const std::string server = "<server>" + smtp.address() + "</server>";
    const struct {
        std::string inner;
        std::string fault;
    } cases[] = {
        // Every check runs; the first fault recorded is the answer.
        {"<subject>s</subject>", "Email server name/address missing."},
        {server + "<receiver>ops@example.net</receiver>", "Email sender name missing."},
        {server + "<sender>gw@example.net</sender>", "Email receiver name missing."},
        {fields + "<receiver>nobody@example.net</receiver>", "Unable to email data."},
        {"<server>127.0.0.1:1</server><sender>gw@example.net</sender><receiver>ops@example.net</receiver>",
         "Unable to email data."},
    };
    for (const auto& c : cases) {
        auto h = call("CT_EMail", c.inner);
        EXPECT_EQ(lastRc, 6) << c.inner;
        EXPECT_TRUE(h->isClientFault()) << c.inner;
        EXPECT_EQ(h->fault(), c.fault) << c.inner;
    }
    EXPECT_FALSE(smtp.has(1));
}

}  // namespace
