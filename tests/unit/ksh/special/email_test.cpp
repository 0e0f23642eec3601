// CT_EMail through the real SOAP dispatch: the faults of missing fields and
// failed sends. A mailed batch is the end-to-end test's (special_e2e_test);
// how the mail itself is put together is the mail layer's (khd_test).
#include <gtest/gtest.h>

#include <string>

#include "support/gateway.h"
#include "support/peer_smtp.h"

namespace {

class EMail : public testkit::GatewayTest {
protected:
    void SetUp() override {
        testkit::GatewayTest::SetUp();
        setenv("KSH_MAIL_RELAYS", (smtp.address() + ",127.0.0.1:1").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("KSH_MAIL_RELAYS");
        testkit::GatewayTest::TearDown();
    }
    testkit::SmtpPeer smtp;
    std::string fields = "<server>" + smtp.address() + "</server><sender>gw@example.net</sender>";
};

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
