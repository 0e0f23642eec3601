// End to end: a vemsd facing hostile HTTP clients on raw sockets. Requests
// that a proxy in front could frame differently are refused before their
// body and nothing hidden behind them is answered; a long query string is
// answered at once; a request whose body trickles in is answered 408 at its
// deadline; a connection over the per-address limit is answered 503 with
// Retry-After. Each refusal leaves one access log line and one trace line.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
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

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// What came back on one raw connection until the server closed it (or the
// time ran out).
struct Exchange {
    std::string text;
    bool closed = false;
    double seconds = 0;
};

// Reads `fd` until the end of the stream, a reset or `limitMillis` (0:
// what has come so far).
void readUntilClosed(int fd, Exchange* x, int limitMillis) {
    auto start = Clock::now();
    char buf[8192];
    do {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, limitMillis > 0 ? 50 : 0) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) x->text.append(buf, static_cast<size_t>(n));
        else x->closed = true;
    } while (!x->closed && secondsSince(start) * 1000 < limitMillis);
    x->seconds = secondsSince(start);
}

Exchange exchange(int port, const std::string& request, const std::string& from = "127.0.0.1",
                  int limitMillis = 5000) {
    Exchange x;
    int fd = testkit::connectFrom(from, port);
    if (fd < 0) return x;
    // All of it, however long (the server may close before the end).
    for (size_t sent = 0; sent < request.size();) {
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    readUntilClosed(fd, &x, limitMillis);
    close(fd);
    return x;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// vemsd with an access log, a trace file of its own, at most two
// connections per address and a request deadline of 2 s.
class HttpFramingE2E : public ::testing::Test {
protected:
    void SetUp() override {
        hub = std::make_unique<Vemsd>(tmp.path() / "home",
                                      std::vector<std::string>{"--access-log", accessLog().string(),
                                                               "--max-conns-per-ip", "2", "--request-timeout", "2"});
        hub->setEnvironment({"RAS1_LOG=" + trace().string()});
        ASSERT_TRUE(hub->start()) << hub->output();
    }
    void TearDown() override {
        if (hub && hub->running()) EXPECT_EQ(hub->stop(), 0) << hub->output();
    }
    fs::path accessLog() const { return tmp.path() / "access.log"; }
    fs::path trace() const { return tmp.path() / "trace.log"; }

    TempDir tmp;
    std::unique_ptr<Vemsd> hub;
};

const std::string kHidden = "GET /soap/login.htm HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

TEST_F(HttpFramingE2E, RequestsThatCouldBeFramedTwoWaysAre400AndNothingBehindThemIsAnswered) {
    const std::string post = "POST /soap HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\n";
    struct Case {
        const char* what;
        std::string head;
        std::string body;
    };
    const Case smuggled[] = {
        {"length and chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", "0\r\n\r\n"},
        {"two lengths", post + "Content-Length: 0\r\nContent-Length: " + std::to_string(kHidden.size()) + "\r\n\r\n", ""},
        {"a list of lengths", post + "Content-Length: 0\r\nContent-Length: 0, " + std::to_string(kHidden.size()) + "\r\n\r\n", ""},
        {"a blank before the colon", post + "Content-Length : " + std::to_string(kHidden.size()) + "\r\n\r\n", ""},
        {"a coding other than chunked", post + "Transfer-Encoding: identity\r\n\r\n", ""},
    };
    for (const Case& c : smuggled) {
        Exchange x = exchange(hub->port(), c.head + c.body + kHidden);
        EXPECT_EQ(x.text.rfind("HTTP/1.1 400 ", 0), 0u) << c.what << ": " << x.text;
        EXPECT_TRUE(contains(x.text, "<H1>Error 400</H1>")) << c.what;
        EXPECT_EQ(count(x.text, "HTTP/1.1 "), 1u) << c.what << ": the hidden request was answered: " << x.text;
        EXPECT_TRUE(x.closed) << c.what;
    }
    // A chunked body alone is framed one way: answered, and so is the next
    // request on the connection.
    const std::string envelope = soap("<CT_SQL>" + credentials() + "<table>O4SRV.TSITDESC</table><sql>SELECT "
                                      "SITNAME FROM O4SRV.TSITDESC</sql></CT_SQL>");
    char size[16];
    snprintf(size, sizeof size, "%zx", envelope.size());
    Exchange chunked =
        exchange(hub->port(), post + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + envelope + "\r\n0\r\n\r\n" + kHidden);
    EXPECT_TRUE(contains(chunked.text, "<SITNAME>ZAG_CPU_Busy</SITNAME>")) << chunked.text;
    EXPECT_EQ(count(chunked.text, "HTTP/1.1 200 "), 2u) << chunked.text;

    EXPECT_EQ(count(readFile(accessLog()), "POST /soap 400 "), std::size(smuggled));
    EXPECT_EQ(count(readFile(trace()), "refused with 400"), std::size(smuggled)) << readFile(trace());
}

TEST_F(HttpFramingE2E, ALongQueryStringIsAnsweredAtOnce) {
    std::string items;
    for (int i = 0; i < 800; i++) items += (i ? "&a" : "a") + std::to_string(i) + "=" + std::to_string(i);
    ASSERT_GT(items.size(), 5000u);
    struct Case {
        const char* what;
        std::string target;
        const char* status;
    };
    const Case cases[] = {
        {"800 query items", "/soap/login.htm?" + items, "HTTP/1.1 200 "},
        {"a raw NUL byte before them", std::string("/soap/log\0in.htm?", 17) + items, "HTTP/1.1 400 "},
        {"a query past the engine's buffer", "/soap/login.htm?" + std::string(63 * 1024, 'a'), "HTTP/1.1 414 "},
    };
    for (const Case& c : cases) {
        Exchange x = exchange(hub->port(), "GET " + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(x.text.rfind(c.status, 0), 0u) << c.what << ": " << x.text.substr(0, 200);
        EXPECT_LT(x.seconds, 5) << c.what;  // the fault held it until the 10 s header deadline
    }
}

TEST_F(HttpFramingE2E, BodiesThatTrickleInAreAnswered408AtTheRequestDeadline) {
    // Ten clients of ten addresses, each sending its body a byte every half
    // second; a request that is whole in time is served meanwhile.
    constexpr int kClients = 10;
    std::vector<int> fds;
    std::vector<Exchange> got(kClients);
    auto start = Clock::now();
    for (int i = 0; i < kClients; i++) {
        fds.push_back(testkit::connectFrom("127.0.0." + std::to_string(20 + i), hub->port()));
        ASSERT_GE(fds.back(), 0);
        testkit::sendNow(fds.back(), "POST /soap HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: 1000\r\n\r\n");
    }
    while (secondsSince(start) < 8 && std::any_of(got.begin(), got.end(), [](const Exchange& x) { return !x.closed; })) {
        for (int i = 0; i < kClients; i++) {
            if (got[i].closed) continue;
            testkit::sendNow(fds[i], "<");
            readUntilClosed(fds[i], &got[i], 0);
            if (got[i].closed) got[i].seconds = secondsSince(start);
        }
        EXPECT_EQ(http("GET", hub->url() + "soap/login.htm").status, 200);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    for (int i = 0; i < kClients; i++) {
        close(fds[i]);
        EXPECT_TRUE(got[i].closed) << i;
        EXPECT_EQ(got[i].text.rfind("HTTP/1.1 408 ", 0), 0u) << i << ": " << got[i].text;
        EXPECT_TRUE(contains(got[i].text, "<H1>Error 408</H1>")) << got[i].text;
        EXPECT_GE(got[i].seconds, 1.5) << i;
        EXPECT_LT(got[i].seconds, 8) << i;
    }
    EXPECT_EQ(count(readFile(accessLog()), "POST /soap 408 "), static_cast<size_t>(kClients));
    EXPECT_EQ(count(readFile(trace()), "not complete within 2 s: answered 408"), static_cast<size_t>(kClients));
}

TEST_F(HttpFramingE2E, AConnectionOverThePerAddressLimitIsAnswered503WithRetryAfter) {
    // Two connections of one address wait with half a header; a third is
    // answered and closed at once.
    int held[2];
    for (int& fd : held) {
        fd = testkit::connectFrom("127.0.0.40", hub->port());
        ASSERT_GE(fd, 0);
        testkit::sendNow(fd, "GET /soap/login.htm HTTP/1.1\r\n");
    }
    // The server may accept on several threads, so the two are counted a
    // moment after their connect returned: until then the third is served.
    Exchange over;
    for (int i = 0; i < 40 && over.text.rfind("HTTP/1.1 503 ", 0) != 0; i++) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        over = exchange(hub->port(), kHidden, "127.0.0.40", 1000);
    }
    EXPECT_EQ(over.text.rfind("HTTP/1.1 503 ", 0), 0u) << over.text;
    EXPECT_TRUE(contains(over.text, "\r\nRetry-After: ")) << over.text;
    EXPECT_TRUE(contains(over.text, "<H1>Error 503</H1>")) << over.text;
    EXPECT_TRUE(over.closed);
    EXPECT_LT(over.seconds, 1);
    // Another address is not held back; once one of the two has gone, the
    // address is served again (refused until the server has seen it go).
    EXPECT_EQ(exchange(hub->port(), kHidden, "127.0.0.41").text.rfind("HTTP/1.1 200 ", 0), 0u);
    close(held[0]);
    size_t refusals = 1;
    Exchange again;
    for (int i = 0; i < 20 && again.text.rfind("HTTP/1.1 200 ", 0) != 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        again = exchange(hub->port(), kHidden, "127.0.0.40");
        refusals += again.text.rfind("HTTP/1.1 503 ", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(again.text.rfind("HTTP/1.1 200 ", 0), 0u) << again.text;
    close(held[1]);
    // One access log line and one trace line for each refusal.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(count(readFile(accessLog()), " 127.0.0.40 - - - 503 "), refusals) << readFile(accessLog());
    EXPECT_EQ(count(readFile(trace()), "Connection from 127.0.0.40 refused with 503"), refusals);
}

}  // namespace
