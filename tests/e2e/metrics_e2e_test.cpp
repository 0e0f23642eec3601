// End to end: the operations pages of a running vemsd. A real Prometheus
// server scrapes /metrics with basic auth and answers queries about it;
// promtool accepts the exposition; /readyz follows the store as it is taken
// away and given back.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <cstdlib>
#include <regex>
#include <string>

#include "e2efix.h"

using namespace e2e;

namespace {

// The value of the sample `series` (name and labels as written) in an
// exposition, -1 when it is absent.
double sample(const std::string& text, const std::string& series) {
    size_t at = text.find("\n" + series + " ");
    return at == std::string::npos ? -1 : std::atof(text.c_str() + at + series.size() + 2);
}

std::string urlEncode(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(hex);
    }
    return out;
}

// Debian's Prometheus server on a free loopback port, scraping `target`
// every second as the administrator; killed at the end.
class Prometheus {
public:
    Prometheus(const fs::path& dir, int target) : port(freePort()) {
        writeFile(dir / "pw", kAdminPassword);
        writeFile(dir / "prometheus.yml",
                  "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n  - job_name: vemsd\n"
                  "    basic_auth:\n      username: sysadmin\n      password_file: " + (dir / "pw").string() +
                      "\n    static_configs:\n      - targets: ['127.0.0.1:" + std::to_string(target) + "']\n");
        pid = launch({"/usr/bin/prometheus", "--config.file=" + (dir / "prometheus.yml").string(),
                      "--storage.tsdb.path=" + (dir / "tsdb").string(), "--web.listen-address=127.0.0.1:" + std::to_string(port)},
                     -1, -1, dir / "prometheus.log");
    }
    ~Prometheus() {
        if (pid > 0) end(pid, SIGKILL);
    }
    Prometheus(const Prometheus&) = delete;
    Prometheus& operator=(const Prometheus&) = delete;

    // The value of the instant query `promql`, "" when it has none.
    std::string value(const std::string& promql) const {
        Reply r = http("GET", "http://127.0.0.1:" + std::to_string(port) + "/api/v1/query?query=" + urlEncode(promql));
        std::smatch m;
        static const std::regex kValue("\"value\":\\[[0-9.]+,\"([^\"]+)\"\\]");
        return std::regex_search(r.body, m, kValue) ? m[1].str() : "";
    }

    const int port;
    pid_t pid = -1;
};

class MetricsE2E : public OneHub {};

TEST_F(MetricsE2E, PrometheusScrapesTheRequestsTheGatewayServed) {
    if (onPostgres()) GTEST_SKIP() << "the scrape does not depend on the store; /readyz covers PostgreSQL";
    ASSERT_TRUE(fs::exists("/usr/bin/prometheus")) << "Debian's prometheus package is missing (scripts/install-deps)";
    const std::string metrics = hub->url() + "metrics";
    Reply anonymous = http("GET", metrics);
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_TRUE(contains(anonymous.header("WWW-Authenticate"), "Basic")) << anonymous.header("WWW-Authenticate");
    EXPECT_EQ(http("GET", metrics, "", {basic("sysadmin", "wrong-pw")}).status, 401);

    const fs::path opcliHome = tmp.path() / "opcli";
    Outcome r = opcliLogin(opcliHome, hub->url());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = opcli(opcliHome, {"createsit", "-s", "E2E_Scraped", "-b", "ZAG_CPU_Busy"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    (void)post("<CT_Bogus/>");  // a client fault
    EXPECT_EQ(http("GET", hub->url()).status, 200);  // the file server's index page

    Reply scraped = http("GET", metrics, "", {basic("sysadmin", kAdminPassword)});
    ASSERT_EQ(scraped.status, 200) << scraped.body;
    const std::string& text = scraped.body;
    const double soap = sample(text, "vemsd_requests_total{kind=\"soap\",outcome=\"success\"}");
    EXPECT_GE(soap, 1) << text;
    EXPECT_GE(sample(text, "vemsd_requests_total{kind=\"soap\",outcome=\"client_fault\"}"), 1);
    EXPECT_EQ(sample(text, "vemsd_requests_total{kind=\"file\",outcome=\"success\"}"), 1);
    EXPECT_GT(sample(text, "vemsd_file_sent_bytes_total"), 0);
    EXPECT_GE(sample(text, "vemsd_store_statements_total"), 1);
    EXPECT_GE(sample(text, "vemsd_logons_total{result=\"succeeded\"}"), 1);
    EXPECT_GE(sample(text, "vemsd_logons_total{result=\"failed\"}"), 1);
    EXPECT_EQ(sample(text, "vemsd_hubs"), 1);
    EXPECT_EQ(sample(text, "vemsd_requests_in_flight"), 1);  // this scrape
    EXPECT_TRUE(contains(text, "\nvemsd_build_info{version=\"")) << text;
    Outcome check = run(tmp.path(), {"/usr/bin/promtool", "check", "metrics"}, text);
    EXPECT_EQ(check.status, 0) << check.out << check.err;

    Prometheus server(tmp.path(), hub->port());
    ASSERT_GT(server.pid, 0);
    // Two scrapes at least, and the counters of the SOAP requests as vemsd
    // itself showed them (nothing but scrapes came since).
    const std::string soapQuery = "sum(vemsd_requests_total{kind=\"soap\",outcome=\"success\"})";
    bool seen = testkit::waitFor(
        [&] {
            std::string scrapes = server.value("count_over_time(vemsd_hubs[5m])");
            return !scrapes.empty() && std::atof(scrapes.c_str()) >= 2 && std::atof(server.value(soapQuery).c_str()) == soap;
        },
        60000);
    EXPECT_TRUE(seen) << readFile(tmp.path() / "prometheus.log");
    const std::string median =
        server.value("histogram_quantile(0.5, sum by (le) (vemsd_request_duration_seconds_bucket{kind=\"soap\"}))");
    ASSERT_FALSE(median.empty());
    EXPECT_GT(std::atof(median.c_str()), 0);
    EXPECT_LE(std::atof(median.c_str()), 10);
    EXPECT_EQ(server.value("up{job=\"vemsd\"}"), "1");
}

class HealthE2E : public OneHub {
protected:
    std::vector<std::string> options() const override { return {"--metrics-open"}; }

    // SQLite: the store file moved away (its open connections would go on
    // reading it). PostgreSQL: the database refusing connections and its
    // sessions ended.
    void takeStore(bool away) {
        const std::string store = hub->store().string();
        if (!onPostgres()) {
            fs::rename(away ? store : store + ".away", away ? store + ".away" : store);
            return;
        }
        const std::string db = store.substr(store.rfind('/') + 1);
        ASSERT_TRUE(execute(clusterUri(), "ALTER DATABASE " + db + " ALLOW_CONNECTIONS " + (away ? "false" : "true")));
        if (away)
            (void)query(clusterUri(), "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + db + "'");
    }
    long readyz() { return http("GET", hub->url() + "readyz").status; }
};

TEST_F(HealthE2E, ReadyzFollowsTheStoreAndOpenMetricsNeedNoCredentials) {
    Reply live = http("GET", hub->url() + "livez");
    EXPECT_EQ(live.status, 200);
    EXPECT_EQ(live.body, "ok\n");
    Reply ready = http("GET", hub->url() + "readyz");
    EXPECT_EQ(ready.status, 200);
    EXPECT_EQ(ready.body, "ready\n");
    EXPECT_EQ(http("GET", hub->url() + "metrics").status, 200);

    takeStore(true);
    Reply down;
    EXPECT_TRUE(testkit::waitFor([&] { return (down = http("GET", hub->url() + "readyz")).status == 503; }, 20000));
    EXPECT_TRUE(std::regex_match(down.body, std::regex("not ready: [^\n]+\n"))) << down.body;
    EXPECT_EQ(http("GET", hub->url() + "livez").status, 200);

    takeStore(false);
    EXPECT_TRUE(testkit::waitFor([&] { return readyz() == 200; }, 30000));
}

}  // namespace
