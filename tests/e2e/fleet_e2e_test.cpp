// End to end: a fleet of gateways acting as one. Three vemsd on one
// PostgreSQL store behind Debian's nginx on loopback (round robin, the next
// gateway on a connection error): the console in headless Chromium
// (fleet_browser.py) and opcli's client token work through any of them, a
// gateway killed outright costs at most the requests it held, a logout or
// `vemsd user revoke` ends a session on all of them, failed logons spread
// over them add up to one block, and no file of opcli, vemsd or the store
// holds a password or a token. Then one gateway alone, on either store: its
// sessions and tokens outlive a restart.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "e2efix.h"

using namespace e2e;

namespace {

constexpr int kGateways = 3;
constexpr const char* kTargetPassword = "Target-pw1";
const std::string kQuery = soap("<CT_Get><table>O4SRV.TSITDESC</table><column>SITNAME</column></CT_Get>");

// nginx in the foreground with a prefix and configuration in `dir`: one
// server on a free loopback port, round robin over the gateways' ports.
class Nginx {
public:
    Nginx(const fs::path& folder, const std::vector<int>& ports) : dir(folder), port(freePort()) {
        fs::create_directories(dir / "logs");
        std::string upstream;
        for (int p : ports) upstream += "    server 127.0.0.1:" + std::to_string(p) + " max_fails=1 fail_timeout=2s;\n";
        const std::string d = dir.string();
        std::string temp;
        for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            temp += std::string("  ") + t + "_temp_path " + d + "/" + t + ";\n";
        // Run by root, the workers would switch to nobody, who cannot enter the test's folders.
        writeFile(dir / "nginx.conf",
                  std::string(geteuid() == 0 ? "user root;\n" : "") + "daemon off;\nworker_processes 1;\npid " + d +
                      "/nginx.pid;\nerror_log " + d + "/logs/error.log;\nevents { worker_connections 256; }\nhttp {\n" +
                      "  log_format fleet '$request $status $upstream_addr $upstream_status';\n  access_log " + d +
                      "/logs/access.log fleet;\n" + temp + "  upstream vemsd {\n" + upstream +
                      "  }\n  server {\n    listen 127.0.0.1:" + std::to_string(port) +
                      ";\n    location / {\n      proxy_pass http://vemsd;\n      proxy_set_header Host $http_host;\n"
                      "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
                      "      proxy_next_upstream error timeout http_502 http_503;\n      proxy_connect_timeout 2s;\n"
                      "    }\n  }\n}\n");
    }
    ~Nginx() {
        if (pid > 0) end(pid, SIGQUIT);
    }
    // Starts it and waits until the gateways answer through it.
    bool start() {
        pid = launch({"/usr/sbin/nginx", "-p", dir.string(), "-e", (dir / "logs/error.log").string(), "-c",
                      (dir / "nginx.conf").string()},
                     -1, -1, dir / "nginx.err");
        for (int i = 0; i < 200; ++i) {
            if (http("GET", url() + "livez").status == 200) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
    std::string logs() const { return readFile(dir / "nginx.err") + readFile(dir / "logs/error.log"); }

private:
    fs::path dir;
    int port;
    pid_t pid = -1;
};

// fleet_browser.py: the console in Chromium, one command a line.
class Browser {
public:
    Browser(const std::string& base, const fs::path& dir) : errFile(dir / "browser.err") {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        const fs::path script = fs::path(sourceDir()) / "tests" / "e2e" / "fleet_browser.py";
        pid = launch({"/usr/bin/python3", "-u", script.string(), base, (dir / "shots").string()}, in[0], out[1],
                     errFile);
        close(in[0]);
        close(out[1]);
        toBrowser = in[1];
        fromBrowser = out[0];
    }
    ~Browser() {
        if (pid <= 0) return;
        ask("quit", 1000);
        close(toBrowser);
        close(fromBrowser);
        end(pid, SIGTERM);
    }
    // Its answer to `command`, "" when none came within `limitMillis`.
    std::string ask(const std::string& command, int limitMillis = 90000) {
        const std::string line = command + "\n";
        if (pid <= 0 || write(toBrowser, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
        return answer(limitMillis);
    }
    std::string answer(int limitMillis = 90000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMillis);
        while (held.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
            pollfd p{fromBrowser, POLLIN, 0};
            char buf[512];
            ssize_t n = poll(&p, 1, 200) > 0 ? read(fromBrowser, buf, sizeof buf) : 0;
            if (n < 0 || (n == 0 && (p.revents & POLLHUP) != 0)) break;
            held.append(buf, static_cast<size_t>(n > 0 ? n : 0));
        }
        const size_t eol = held.find('\n');
        std::string line = held.substr(0, eol);
        held.erase(0, eol == std::string::npos ? held.size() : eol + 1);
        return line;
    }
    std::string errors() const { return readFile(errFile); }

private:
    fs::path errFile;
    pid_t pid = -1;
    int toBrowser = -1, fromBrowser = -1;
    std::string held;
};

// The 64 hex characters standing alone in `text`, "" when none.
std::string tokenIn(const std::string& text) {
    static const std::regex token("(^|[^0-9a-fA-F])([0-9a-fA-F]{64})([^0-9a-fA-F]|$)");
    std::smatch m;
    return std::regex_search(text, m, token) ? std::string(m[2]) : "";
}

// SHA-256 of `text` in hex, by coreutils.
std::string sha256(const fs::path& dir, const std::string& text) {
    return run(dir, {"/usr/bin/sha256sum"}, text).out.substr(0, 64);
}

// Succeeded when the answer holds the situations' rows.
bool answered(const Reply& r) { return r.status == 200 && contains(r.body, "<SITNAME>ZAG_CPU_Busy</SITNAME>"); }

// The HTTP status curl got for a `login` of `user` from the loopback address `from`.
// A process killed on purpose leaves function entries without their exits
// in its trace (when the suite runs traced, RAS1_LOG naming a file per
// process): its file goes, so that the trace check sees only processes that
// ended on their own.
void forgetTrace(pid_t pid) {
    const char* log = getenv("RAS1_LOG");
    std::string path = log != nullptr ? log : "";
    size_t at = path.find("%p");
    if (at == std::string::npos) return;
    path.replace(at, 2, std::to_string(pid));
    std::error_code ec;
    fs::remove(path, ec);
}

std::string loginFrom(const fs::path& dir, const std::string& from, const std::string& url, const std::string& user,
                      const std::string& password, const std::string& forwardedFor = "") {
    std::vector<std::string> argv = {"/usr/bin/curl", "-s",   "-o", "/dev/null", "-w", "%{http_code}", "--interface",
                                     from,            "-H",   basic(user, password)};
    if (!forwardedFor.empty()) argv.insert(argv.end(), {"-H", "X-Forwarded-For: " + forwardedFor});
    argv.push_back(url + "?action=login");
    return run(dir, argv).out;
}

class FleetE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!onPostgres()) GTEST_SKIP() << "gateways share a store on PostgreSQL only";
        store = newDatabase("fleet");
        ASSERT_FALSE(store.empty());
        std::vector<int> ports;
        for (int i = 0; i < kGateways; ++i) {
            ports.push_back(freePort());
            const fs::path home = tmp.path() / ("gw" + std::to_string(i));
            gw[i] = std::make_unique<Vemsd>(home, std::vector<std::string>{"--store", store, "--port",
                                                                          std::to_string(ports.back()), "--access-log",
                                                                          home.string() + ".access",
                                                                          "--trusted-proxies", "127.0.0.1"});
            ASSERT_TRUE(gw[i]->start()) << gw[i]->output();
        }
        ASSERT_EQ(run(io, {vemsdPath(), "user", "add", "target", "--home", gw[0]->home().string(), "--store", store},
                      std::string(kTargetPassword) + "\n")
                      .status,
                  0);
        nginx = std::make_unique<Nginx>(tmp.path() / "nginx", ports);
        ASSERT_TRUE(nginx->start()) << nginx->logs();
    }
    void TearDown() override {
        for (auto& g : gw) stopRunning({g.get()});
    }
    // POST lines of the console's requests answered by gateway `i`.
    int consolePosts(int i) {
        const std::string log = readFile(gw[i]->home().string() + ".access");
        int n = 0;
        for (size_t at = log.find(" POST /soap 200 "); at != std::string::npos; at = log.find(" POST /soap 200 ", at + 1))
            ++n;
        return n;
    }
    Outcome cli(const std::vector<std::string>& args, const std::string& input = "") {
        return opcli(io, args, input, {"OPCLI_HOME=" + opcliHome.string()});
    }
    // Every file under the test's folder but its own input files: none holds `secret`.
    void expectNowhere(const std::string& secret) {
        ASSERT_GE(secret.size(), 10u);
        static const std::regex ownInput("(run-)?in[0-9]+");
        for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
            if (!e.is_regular_file() ||
                (e.path().parent_path() == io && std::regex_match(e.path().filename().string(), ownInput)))
                continue;
            EXPECT_FALSE(contains(readFile(e.path()), secret)) << e.path() << " holds " << secret;
        }
    }

    TempDir tmp;
    const fs::path io = tmp.path() / "io", opcliHome = tmp.path() / "opcli";
    std::string store;
    std::unique_ptr<Vemsd> gw[kGateways];
    std::unique_ptr<Nginx> nginx;
};

TEST_F(FleetE2E, GatewaysBehindNginxShareSessionsTokensAndTheLogonThrottle) {
    // A client token, through nginx.
    Reply t = http("GET", nginx->url() + "?action=token", "", {basic("sysadmin", kAdminPassword)});
    EXPECT_EQ(t.status, 200) << t.body;
    EXPECT_EQ(t.header("Content-Type").rfind("text/plain", 0), 0u) << t.header("Content-Type");
    EXPECT_EQ(t.header("Cache-Control"), "no-store");
    EXPECT_TRUE(std::regex_match(t.body, std::regex("[0-9a-f]{64}\n"))) << t.body;
    const std::string directToken = tokenIn(t.body);

    // The console logs in once; its requests land on every gateway.
    Browser browser(nginx->url(), io);
    ASSERT_EQ(browser.answer(), "ready") << browser.errors();
    const std::string login = browser.ask(std::string("login sysadmin ") + kAdminPassword);
    EXPECT_EQ(login.rfind("ok ", 0), 0u) << login << browser.errors();
    const std::string cookie = login.size() > 3 ? login.substr(3) : "";
    EXPECT_EQ(browser.ask("send 6"), "sent 6 ok 6 view app");
    EXPECT_EQ(browser.ask("reload"), "view app");
    for (int i = 0; i < kGateways; ++i) EXPECT_GT(consolePosts(i), 0) << "gateway " << i;

    // opcli logs in once; twenty creations, gateway 2 killed during the eighth.
    Outcome o = cli({"login", "--server", nginx->url(), "--user", "sysadmin"}, std::string(kAdminPassword) + "\n");
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    // Its session file holds the token sealed, no password; the store holds
    // the hash of each client token, never the token.
    const fs::path sessionFile = opcliHome / "session";
    EXPECT_EQ(tokenIn(readFile(sessionFile)), "") << readFile(sessionFile);
    EXPECT_TRUE(contains(readFile(sessionFile), "token=v2:")) << readFile(sessionFile);
    EXPECT_FALSE(contains(readFile(sessionFile), kAdminPassword));
    EXPECT_EQ(fs::status(sessionFile).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM CSIT_SESSIONS WHERE KIND = 'C' AND USERID = 'sysadmin'"), "2");
    EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM CSIT_SESSIONS WHERE LOWER(TOKENHASH) = '" + sha256(io, directToken) + "'"),
              "1");
    int failed = 0;
    const pid_t killed = gw[2]->processId();
    for (int run = 0; run < 20; ++run) {
        std::thread killer;
        if (run == 7) {
            killer = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
                kill(killed, SIGKILL);
            });
        }
        const std::string name = "Fleet_" + std::to_string(run);
        o = cli({"createsit", "-s", name, "-b", "ZAG_CPU_Busy"});
        if (killer.joinable()) killer.join();
        if (o.status != 0) {
            ++failed;
            continue;
        }
        EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM \"O4SRV.TSITDESC\" WHERE SITNAME = '" + name + "'"), "1");
    }
    EXPECT_LE(failed, 1) << "only the run gateway 2 held may fail\n" << nginx->logs();
    EXPECT_NE(gw[2]->stop(10), 0);  // reaps it: it died of the signal
    forgetTrace(killed);
    EXPECT_EQ(browser.ask("send 4"), "sent 4 ok 4 view app");
    EXPECT_EQ(browser.ask("reload"), "view app");

    // The tokens and the cookie work on each gateway directly and through
    // nginx; once logged out, a token is refused everywhere.
    ASSERT_TRUE(gw[2]->start()) << gw[2]->output();
    std::vector<std::string> everywhere = {nginx->url() + "soap"};
    for (auto& g : gw) everywhere.push_back(g->url() + "soap");
    for (const std::string& url : everywhere) {
        EXPECT_TRUE(answered(http("POST", url, kQuery, {"Authorization: Bearer " + directToken}))) << url;
        EXPECT_TRUE(answered(http("POST", url, kQuery, {"Cookie: KSHSESSION=" + cookie}))) << url;
    }
    // A copy of opcli's session, kept from before its logout, no longer
    // works through any gateway: the server ended the token.
    const fs::path kept = io / "opcli-kept";
    fs::copy(opcliHome, kept, fs::copy_options::recursive);
    o = cli({"logout"});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    http("GET", nginx->url() + "?action=logout", "", {"Authorization: Bearer " + directToken});
    const std::string keptText = readFile(kept / "session");
    for (const std::string& url : everywhere) {
        Reply r = http("POST", url, kQuery, {"Authorization: Bearer " + directToken});
        EXPECT_EQ(r.status, 401) << url << "\n" << r.body;
        EXPECT_TRUE(contains(r.header("WWW-Authenticate"), "Bearer error=\"invalid_token\"")) << url;
        std::string pointed = keptText;
        pointed.replace(pointed.find(nginx->url()), nginx->url().size(), url.substr(0, url.size() - 4));
        writeFile(kept / "session", pointed);
        Outcome refused = opcli(kept, {"createsit", "-s", "After_Logout", "-b", "ZAG_CPU_Busy"});
        EXPECT_NE(refused.status, 0) << url;
        EXPECT_TRUE(contains(refused.err, "CSIT003E")) << url << "\n" << refused.err;
    }

    // `vemsd user revoke` ends the browser's session on every gateway.
    o = run(io, {vemsdPath(), "user", "revoke", "sysadmin", "--home", gw[1]->home().string(), "--store", store});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    for (const std::string& url : everywhere)
        EXPECT_FALSE(answered(http("POST", url, kQuery, {"Cookie: KSHSESSION=" + cookie}))) << url;
    EXPECT_EQ(browser.ask("send 1"), "sent 1 ok 0 view login");

    // Five wrong passwords from 127.0.0.2, directly to the gateways in turn,
    // block the user: the right one, from 127.0.0.3, is refused by all.
    EXPECT_EQ(loginFrom(io, "127.0.0.3", gw[0]->url(), "target", kTargetPassword), "200");
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(loginFrom(io, "127.0.0.2", gw[i % kGateways]->url(), "target", "wrong-pw"), "401") << i;
    for (const std::string& url : everywhere) {
        const std::string base = url.substr(0, url.size() - 4);
        EXPECT_NE(loginFrom(io, "127.0.0.3", base, "target", kTargetPassword), "200") << base;
    }
    // Through nginx, whose X-Forwarded-For the gateways trust, failures count
    // against the client's address, not nginx's: five from 127.0.0.4 block
    // that address and no other.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(loginFrom(io, "127.0.0.4", nginx->url(), "nobody" + std::to_string(i), "wrong-pw"), "401") << i;
    EXPECT_EQ(loginFrom(io, "127.0.0.4", nginx->url(), "sysadmin", kAdminPassword), "401");
    EXPECT_EQ(loginFrom(io, "127.0.0.5", nginx->url(), "sysadmin", kAdminPassword), "200");
    // A client that names another address itself is not believed.
    EXPECT_EQ(loginFrom(io, "127.0.0.4", gw[0]->url(), "sysadmin", kAdminPassword, "127.0.0.5"), "401");
    EXPECT_EQ(loginFrom(io, "127.0.0.4", nginx->url(), "sysadmin", kAdminPassword, "127.0.0.5"), "401");

    // No file of opcli, the gateways or the store holds a secret in clear.
    for (auto& g : gw) EXPECT_EQ(g->stop(), 0) << g->output();
    EXPECT_EQ(run(io, {"/usr/bin/pg_dump", "-d", store, "-f", (io / "store.sql").string()}).status, 0);
    EXPECT_GT(readFile(io / "store.sql").size(), 1000u);
    EXPECT_EQ(fs::status(opcliHome).permissions() & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);
    for (const std::string& secret : {std::string(kAdminPassword), std::string(kTargetPassword)}) expectNowhere(secret);
    for (const std::string& secret : {directToken, cookie})
        if (!secret.empty()) expectNowhere(secret);
}

// One gateway with a fixed port (opcli's session names it), on the suite's store.
class SessionRestartE2E : public OneHub {
protected:
    std::vector<std::string> options() const override { return {"--port", std::to_string(port)}; }
    const int port = freePort();
};

TEST_F(SessionRestartE2E, ACookieAndAClientTokenOutliveARestart) {
    Reply login = http("GET", hub->url() + "soap/default.htm?action=login", "", {basic("sysadmin", kAdminPassword)});
    ASSERT_EQ(login.status, 200) << login.body;
    std::smatch m;
    const std::string setCookie = login.header("Set-Cookie");
    ASSERT_TRUE(std::regex_search(setCookie, m, std::regex("KSHSESSION=([^;]+)"))) << setCookie;
    const std::string cookie = "Cookie: KSHSESSION=" + std::string(m[1]);
    const fs::path home = tmp.path() / "opcli";
    ASSERT_EQ(opcliLogin(home, hub->url()).status, 0);
    const std::string token = tokenIn(
        http("GET", hub->url() + "?action=token", "", {basic("sysadmin", kAdminPassword)}).body);
    EXPECT_FALSE(token.empty());

    restartHub();
    EXPECT_TRUE(answered(http("POST", hub->url() + "soap", kQuery, {cookie})));
    EXPECT_TRUE(answered(http("POST", hub->url() + "soap", kQuery, {"Authorization: Bearer " + token})));
    Outcome o = opcli(home, {"createsit", "-s", "After_Restart", "-b", "ZAG_CPU_Busy"});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
}

}  // namespace
