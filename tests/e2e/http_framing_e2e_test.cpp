// End to end: a vemsd facing hostile HTTP clients on raw sockets. Requests
// that a proxy in front could frame differently are refused before their
// body and nothing hidden behind them is answered; a long query string is
// answered at once; a request whose body trickles in is answered 408 at its
// deadline; a connection over the per-address limit is answered 503 with
// Retry-After. Each refusal leaves one access log line and one trace line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "e2efix.h"
#include "support/loopback_socket.h"

using namespace e2e;
using testkit::countOf;
using testkit::exchange;
using testkit::Exchange;

namespace {

bool startsWith(const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; }

// At most two connections per address and a request deadline of 2 s.
class HttpFramingE2E : public OneHub {
protected:
    std::vector<std::string> options() const override {
        return {"--access-log", accessLog().string(), "--max-conns-per-ip", "2", "--request-timeout", "2"};
    }
    std::vector<std::string> environment() const override { return {"RAS1_LOG=" + trace().string()}; }
    fs::path accessLog() const { return tmp.path() / "access.log"; }
    fs::path trace() const { return tmp.path() / "trace.log"; }
};

const std::string kHidden = "GET /soap/login.htm HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

TEST_F(HttpFramingE2E, RequestsThatCouldBeFramedTwoWaysAre400AndNothingBehindThemIsAnswered) {
    const std::string post = "POST /soap HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\n";
    const std::string hidden = std::to_string(kHidden.size());
    const std::pair<const char*, std::string> smuggled[] = {
        {"length and chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"two lengths", post + "Content-Length: 0\r\nContent-Length: " + hidden + "\r\n\r\n"},
        {"a list of lengths", post + "Content-Length: 0\r\nContent-Length: 0, " + hidden + "\r\n\r\n"},
        {"a blank before the colon", post + "Content-Length : " + hidden + "\r\n\r\n"},
        {"a coding other than chunked", post + "Transfer-Encoding: identity\r\n\r\n"},
    };
    for (const auto& [what, head] : smuggled) {
        Exchange x = exchange(hub->port(), head + kHidden);
        EXPECT_TRUE(startsWith(x.text, "HTTP/1.1 400 ") && contains(x.text, "<H1>Error 400</H1>")) << what << x.text;
        EXPECT_EQ(countOf(x.text, "HTTP/1.1 "), 1) << what << ": the hidden request was answered";
        EXPECT_TRUE(x.closed) << what;
    }
    // A chunked body alone is framed one way: answered, and so is the next
    // request on the connection.
    const std::string envelope = ctSql("O4SRV.TSITDESC", "SELECT SITNAME FROM O4SRV.TSITDESC");
    char size[16];
    snprintf(size, sizeof size, "%zx", envelope.size());
    Exchange chunked = exchange(hub->port(), post + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + envelope +
                                                 "\r\n0\r\n\r\n" + kHidden);
    EXPECT_TRUE(contains(chunked.text, "<SITNAME>ZAG_CPU_Busy</SITNAME>")) << chunked.text;
    EXPECT_EQ(countOf(chunked.text, "HTTP/1.1 200 "), 2) << chunked.text;

    EXPECT_EQ(countOf(readFile(accessLog()), "POST /soap 400 "), std::ssize(smuggled));
    EXPECT_EQ(countOf(readFile(trace()), "refused with 400"), std::ssize(smuggled)) << readFile(trace());
}

TEST_F(HttpFramingE2E, ALongQueryStringIsAnsweredAtOnce) {
    std::string items;
    for (int i = 0; i < 800; i++) items += (i ? "&a" : "a") + std::to_string(i) + "=" + std::to_string(i);
    const std::pair<std::string, const char*> cases[] = {
        {"/soap/login.htm?" + items, "HTTP/1.1 200 "},
        {std::string("/soap/log\0in.htm?", 17) + items, "HTTP/1.1 400 "},
        {"/soap/login.htm?" + std::string(63 * 1024, 'a'), "HTTP/1.1 414 "},
    };
    for (const auto& [target, status] : cases) {
        Exchange x = exchange(hub->port(), "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(startsWith(x.text, status)) << status << x.text.substr(0, 200);
        EXPECT_LT(x.seconds, 5) << status;  // the fault held it until the 10 s header deadline
    }
}

TEST_F(HttpFramingE2E, BodiesThatTrickleInAreAnswered408AtTheRequestDeadline) {
    // Ten clients of ten addresses, each sending its body a byte every half
    // second; a request that is whole in time is served meanwhile.
    constexpr int kClients = 10;
    std::vector<int> fds;
    std::vector<Exchange> got(kClients);
    auto start = std::chrono::steady_clock::now();
    auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    for (int i = 0; i < kClients; i++) {
        fds.push_back(testkit::connectFrom("127.0.0." + std::to_string(20 + i), hub->port()));
        ASSERT_GE(fds.back(), 0);
        testkit::sendNow(fds.back(), "POST /soap HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: 1000\r\n\r\n");
    }
    while (since() < 8 && std::any_of(got.begin(), got.end(), [](const Exchange& x) { return !x.closed; })) {
        for (int i = 0; i < kClients; i++) {
            if (got[i].closed) continue;
            testkit::sendNow(fds[i], "<");
            testkit::readUntilClosed(fds[i], &got[i], 0);
            if (got[i].closed) got[i].seconds = since();
        }
        EXPECT_EQ(http("GET", hub->url() + "soap/login.htm").status, 200);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    for (int i = 0; i < kClients; i++) {
        close(fds[i]);
        EXPECT_TRUE(got[i].closed) << i;
        EXPECT_TRUE(startsWith(got[i].text, "HTTP/1.1 408 ") && contains(got[i].text, "<H1>Error 408</H1>")) << got[i].text;
        EXPECT_GE(got[i].seconds, 1.5) << i;
        EXPECT_LT(got[i].seconds, 8) << i;
    }
    EXPECT_EQ(countOf(readFile(accessLog()), "POST /soap 408 "), kClients);
    EXPECT_EQ(countOf(readFile(trace()), "not complete within 2 s: answered 408"), kClients);
}

TEST_F(HttpFramingE2E, AConnectionOverThePerAddressLimitIsAnswered503WithRetryAfter) {
    // Two connections of one address are kept alive after an answer each, so
    // the server surely counts both (it accepts on several threads, and a
    // connection it has not yet counted would take a held one's place); a
    // third is answered and closed at once.
    const std::string keepAlive = "GET /soap/login.htm HTTP/1.1\r\nHost: x\r\n\r\n";
    int held[2];
    for (int& fd : held) {
        fd = testkit::connectFrom("127.0.0.40", hub->port());
        ASSERT_GE(fd, 0);
        testkit::sendNow(fd, keepAlive);
        Exchange first;
        for (int i = 0; i < 100 && !contains(first.text, "</html>"); i++) testkit::readUntilClosed(fd, &first, 50);
        ASSERT_TRUE(startsWith(first.text, "HTTP/1.1 200 ") && !first.closed) << first.text;
    }
    Exchange over = exchange(hub->port(), kHidden, "127.0.0.40", 1000);
    EXPECT_TRUE(startsWith(over.text, "HTTP/1.1 503 ") && contains(over.text, "\r\nRetry-After: ") &&
                contains(over.text, "<H1>Error 503</H1>")) << over.text;
    EXPECT_TRUE(over.closed);
    EXPECT_LT(over.seconds, 1);
    // Another address is not held back; once one of the two has gone, the
    // address is served again (refused until the server has seen it go).
    EXPECT_TRUE(startsWith(exchange(hub->port(), kHidden, "127.0.0.41").text, "HTTP/1.1 200 "));
    close(held[0]);
    int refusals = 1;
    Exchange again;
    for (int i = 0; i < 100 && !startsWith(again.text, "HTTP/1.1 200 "); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        again = exchange(hub->port(), kHidden, "127.0.0.40");
        refusals += startsWith(again.text, "HTTP/1.1 503 ") ? 1 : 0;
    }
    EXPECT_TRUE(startsWith(again.text, "HTTP/1.1 200 ")) << again.text;
    close(held[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(countOf(readFile(accessLog()), " 127.0.0.40 - - - 503 "), refusals) << readFile(accessLog());
    EXPECT_EQ(countOf(readFile(trace()), "Connection from 127.0.0.40 refused with 503"), refusals);
}

}  // namespace
