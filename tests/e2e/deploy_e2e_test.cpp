// vemsd and opcli as an operator meets them: an installation in a prefix of
// its own, far from the source and build folders; the Debian package; a
// start that fails; signals and the access log; the users of the store.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include "e2efix.h"
#include "soap_client/ksh1.h"

namespace e2e {
namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Points VEMSD and OPCLI at other binaries for one scope.
class Programs {
public:
    Programs(const fs::path& bin) : vemsd(env("VEMSD")), opcli(env("OPCLI")) {
        setenv("VEMSD", (bin / "vemsd").c_str(), 1);
        setenv("OPCLI", (bin / "opcli").c_str(), 1);
    }
    ~Programs() {
        setenv("VEMSD", vemsd.c_str(), 1);
        setenv("OPCLI", opcli.c_str(), 1);
    }

private:
    std::string vemsd, opcli;
};

// Whether a file holds `text` as bytes (a path compiled into a binary).
bool fileHolds(const fs::path& file, const std::string& text) { return contains(readFile(file), text); }

TEST(Deploy, AnInstalledTreeCopiedElsewhereServesAndCreatesSituations) {
    TempDir tmp("deploy");
    const fs::path prefix = tmp.path() / "prefix", moved = tmp.path() / "elsewhere";
    Outcome install =
        run(tmp.path(), {env("CMAKE_COMMAND"), "--install", env("CSIT_BINARY_DIR"), "--prefix", prefix.string()});
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    // The service unit (naming bin/vemsd of its prefix) passes systemd's own
    // check, when the tool can run here.
    Outcome verify = run(tmp.path(), {"/usr/bin/systemd-analyze", "verify", (prefix / "lib/systemd/system/vemsd.service").string()});
    if (verify.status == 127 || contains(verify.err, "Failed to initialize") || contains(verify.err, "not been booted"))
        std::cout << "systemd-analyze cannot run here; the unit is not verified: " << verify.err << "\n";
    else
        EXPECT_TRUE(verify.status == 0 && verify.out.empty() && verify.err.empty()) << verify.out << verify.err;

    fs::copy(prefix, moved, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::remove_all(prefix);

    for (const char* f : {"bin/vemsd", "bin/opcli", "lib/libcreatesit.so", "lib/libplatform.so", "lib/libopcli_support.so",
                          "include/createsit/createsit.h", "lib/pkgconfig/createsit.pc",
                          "share/createsit/kuicreatesitErr.xml", "share/createsit/store/schema.sql",
                          "share/createsit/store/seed.sql", "share/createsit/attrlib/o4srv.atr",
                          "share/createsit/HTML/index.htm", "share/createsit/kshxhubs.xml", "share/createsit/servers.conf",
                          "share/createsit/affinity/affinity.tbl", "share/createsit/export/cpu_busy.xml",
                          "lib/systemd/system/vemsd.service", "lib/sysusers.d/vemsd.conf"})
        EXPECT_TRUE(fs::exists(moved / f)) << f;
    // No binary names the tree it was built from: not its data, not its
    // libraries. A sanitizer or coverage build keeps the source files' full
    // names in its diagnostics' or counters' metadata, so there only the
    // folders a program could look in are checked.
    for (const char* f : {"bin/vemsd", "bin/opcli", "lib/libcreatesit.so", "lib/libplatform.so", "lib/libopcli_support.so"}) {
#ifdef CSIT_SANITIZED
        for (const char* dir : {"/data", "/share", "/lib"}) {
            EXPECT_FALSE(fileHolds(moved / f, env("CSIT_BINARY_DIR") + dir)) << f << dir;
            EXPECT_FALSE(fileHolds(moved / f, env("CSIT_SOURCE_DIR") + dir)) << f << dir;
        }
#else
        EXPECT_FALSE(fileHolds(moved / f, env("CSIT_BINARY_DIR"))) << f;
        EXPECT_FALSE(fileHolds(moved / f, env("CSIT_SOURCE_DIR"))) << f;
#endif
    }

    // The header compiles on its own in C++, with the flags pkg-config gives.
    setenv("PKG_CONFIG_PATH", (moved / "lib/pkgconfig").c_str(), 1);
    Outcome flags = run(tmp.path(), {"/usr/bin/pkg-config", "--cflags", "--libs", "createsit"});
    unsetenv("PKG_CONFIG_PATH");
    ASSERT_EQ(flags.status, 0) << flags.err;
    EXPECT_TRUE(contains(flags.out, "-lcreatesit")) << flags.out;
    std::vector<std::string> compile = {env("CSIT_CXX"), "-std=c++20", "-Wall", "-Wextra", "-Werror", "-fsyntax-only"};
    for (const std::string& w : words(flags.out))
        if (w.rfind("-I", 0) == 0) compile.push_back(w);
    writeFile(tmp.path() / "host.cpp",
              "#include <createsit/createsit.h>\n"
              "static csit_anchor anchor = {0, 1, \"START\", nullptr, nullptr, {PTHREAD_COND_INITIALIZER,\n"
              "  PTHREAD_MUTEX_INITIALIZER, 0, 0}, {PTHREAD_COND_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, 0, 0},\n"
              "  0, nullptr, nullptr};\n"
              "int main() { return kshstart(&anchor) + kshstop(&anchor) + cnt1entd(); }\n");
    compile.push_back((tmp.path() / "host.cpp").string());
    Outcome cc = run(tmp.path(), compile);
    EXPECT_EQ(cc.status, 0) << cc.err;

    Programs installed(moved / "bin");
    Vemsd hub(tmp.path() / "home");
    ASSERT_TRUE(hub.start()) << hub.output();
    const fs::path me = tmp.path() / "opcli";
    Outcome login = opcliLogin(me, hub.url());
    EXPECT_EQ(login.status, 0) << login.err;
    Outcome made = opcli(me, {"createsit", "-i", (moved / "share/createsit/export/cpu_busy.xml").string()});
    EXPECT_EQ(made.status, 0) << made.out << made.err;
    EXPECT_TRUE(contains(made.out, "CSIT005I")) << made.out;
    EXPECT_EQ(hub.stop(), 0) << hub.output();
}

TEST(Deploy, ThePackageHoldsTheInstalledFilesAndInstalls) {
    TempDir tmp("package");
    Outcome pack = run(tmp.path(), {env("CPACK_COMMAND"), "-G", "DEB", "-B", tmp.str(), "--config",
                                    env("CSIT_BINARY_DIR") + "/CPackConfig.cmake"},
                       "", 600000);
    ASSERT_EQ(pack.status, 0) << pack.out << pack.err;
    fs::path deb;
    for (const auto& e : fs::directory_iterator(tmp.path()))
        if (e.path().extension() == ".deb") deb = e.path();
    ASSERT_FALSE(deb.empty()) << pack.out;
    Outcome list = run(tmp.path(), {"/usr/bin/dpkg-deb", "-c", deb.string()});
    ASSERT_EQ(list.status, 0) << list.err;
    for (const char* f : {"./usr/bin/vemsd", "./usr/bin/opcli", "./usr/lib/libcreatesit.so", "./usr/lib/libplatform.so",
                          "./usr/lib/libopcli_support.so", "./usr/include/createsit/createsit.h",
                          "./usr/lib/pkgconfig/createsit.pc", "./usr/share/createsit/export/cpu_busy.xml",
                          "./usr/share/createsit/kuicreatesitErr.xml", "./usr/share/createsit/store/schema.sql",
                          "./usr/lib/systemd/system/vemsd.service", "./usr/lib/sysusers.d/vemsd.conf"})
        EXPECT_TRUE(contains(list.out, std::string(f) + "\n")) << f;
    Outcome fields = run(tmp.path(), {"/usr/bin/dpkg-deb", "-f", deb.string(), "Package", "Depends"});
    EXPECT_TRUE(contains(fields.out, "Package: createsit")) << fields.out;
    EXPECT_TRUE(contains(fields.out, "libsqlite3")) << "dependencies come from the libraries: " << fields.out;

    if (geteuid() != 0 || fs::exists("/usr/bin/vemsd")) {
        std::cout << "not root, or a vemsd is installed already: the package is not installed\n";
        return;
    }
    Outcome in = run(tmp.path(), {"/usr/bin/dpkg", "-i", deb.string()}, "", 300000);
    ASSERT_EQ(in.status, 0) << in.out << in.err;
    Outcome version = run(tmp.path(), {"/usr/bin/vemsd", "--version"});
    Outcome out = run(tmp.path(), {"/usr/bin/dpkg", "-r", "createsit"}, "", 300000);
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out.rfind("vemsd ", 0), 0u) << version.out;
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_FALSE(fs::exists("/usr/bin/vemsd"));
}

TEST(Deploy, AStartThatCannotWorkEndsAtOnceWithOneLineAndBadCommandLinesAreUsageErrors) {
    TempDir tmp("start");
    Vemsd first(tmp.path() / "first");
    ASSERT_TRUE(first.start()) << first.output();
    auto began = std::chrono::steady_clock::now();
    Outcome busy = run(tmp.path(), {vemsdPath(), "--home", (tmp.path() / "second").string(), "--admin-password", "pw",
                                    "--port=" + std::to_string(first.port())},
                       "", 10000);
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(busy.status, 1) << busy.out << busy.err;
    EXPECT_LT(took, std::chrono::seconds(2));
    ASSERT_EQ(lines(busy.err).size(), 1u) << busy.err;
    EXPECT_TRUE(contains(busy.err, "port " + std::to_string(first.port()))) << busy.err;
    EXPECT_TRUE(contains(busy.err, "in use")) << busy.err;

    writeFile(tmp.path() / "plain-file", "x");
    Outcome home = run(tmp.path(), {vemsdPath(), "--home", (tmp.path() / "plain-file/home").string(), "--port", "0"});
    EXPECT_EQ(home.status, 1);
    EXPECT_EQ(lines(home.err).size(), 1u) << home.err;

    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"--bogus"}, {"--port"}, {"--port", "x"}, {"--validate=maybe"}, {"stray"}, {"user"}, {"user", "frob"},
             {"user", "add"}, {"user", "list", "--admin"}}) {
        std::vector<std::string> argv = {vemsdPath()};
        argv.insert(argv.end(), bad.begin(), bad.end());
        Outcome o = run(tmp.path(), argv);
        EXPECT_EQ(o.status, 2) << bad.back() << ": " << o.err;
        EXPECT_TRUE(contains(o.err, "usage: vemsd")) << bad.back();
    }
    Outcome version = run(tmp.path(), {vemsdPath(), "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("vemsd ", 0), 0u);
    EXPECT_EQ(lines(version.out).size(), 1u);
    EXPECT_EQ(first.stop(), 0) << first.output();

    // An IPv6 listener is named with its address in brackets.
    Vemsd six(tmp.path() / "six", {"--listen", "::1"});
    if (six.start()) {
        EXPECT_TRUE(contains(six.output(), "listening on http://[::1]:" + std::to_string(six.port()) + "/"));
        EXPECT_EQ(six.stop(), 0) << six.output();
    } else {
        std::cout << "no IPv6 loopback here: " << six.output() << "\n";
    }
}

TEST(Deploy, SighupReopensTheLogsAndTheAccessLogHasALinePerRequest) {
    TempDir tmp("signals");
    const fs::path log = tmp.path() / "access.log", trace = tmp.path() / "trace.log";
    const std::string suiteLog = env("RAS1_LOG");  // a traced run's own setting, kept for the others
    setenv("RAS1_LOG", trace.c_str(), 1);
    Vemsd hub(tmp.path() / "home", {"--access-log", log.string()});
    bool started = hub.start();
    if (suiteLog.empty())
        unsetenv("RAS1_LOG");
    else
        setenv("RAS1_LOG", suiteLog.c_str(), 1);
    ASSERT_TRUE(started) << hub.output();

    Reply page = http("GET", hub.url() + "soap/kshhsoap.htm?x=1");
    Reply sql = http("POST", hub.url(), ctSql("O4SRV.TSITDESC", "SELECT SITNAME FROM O4SRV.TSITDESC"));
    ASSERT_EQ(page.status, 200);
    ASSERT_EQ(sql.status, 200);
    ASSERT_TRUE(testkit::waitFor([&] { return lines(readFile(log)).size() == 2; })) << readFile(log);

    fs::rename(log, tmp.path() / "access.log.1");
    fs::rename(trace, tmp.path() / "trace.log.1");
    ASSERT_EQ(kill(hub.processId(), SIGHUP), 0);
    ASSERT_TRUE(testkit::waitFor([&] { return fs::exists(log) && fs::exists(trace); }));
    static const char* const basic[] = {"Authorization: Basic YWxpY2U6bm90LXNlbnQ=", nullptr};  // alice:not-sent
    const std::string cssUrl = hub.url() + "soap/vems.css";
    KSH1_Request rq;
    rq.url = cssUrl.c_str();
    rq.headers = basic;
    KSH1_Response answer;
    ASSERT_EQ(KSH1_HttpRequest(&rq, &answer), KSH1_OK) << "serving after SIGHUP";
    EXPECT_EQ(answer.status, 200);
    const size_t cssBytes = answer.bodyLength;
    KSH1_FreeResponse(&answer);
    ASSERT_TRUE(testkit::waitFor([&] { return lines(readFile(log)).size() == 1; })) << readFile(log);

    std::vector<std::string> before = lines(readFile(tmp.path() / "access.log.1"));
    ASSERT_EQ(before.size(), 2u);
    std::vector<std::string> get = words(before[0]), post = words(before[1]), css = words(lines(readFile(log))[0]);
    ASSERT_EQ(get.size(), 8u) << before[0];
    ASSERT_EQ(post.size(), 8u) << before[1];
    ASSERT_EQ(css.size(), 8u);
    EXPECT_EQ(get[1], "127.0.0.1");
    EXPECT_EQ(std::vector<std::string>(get.begin() + 2, get.begin() + 7),
              (std::vector<std::string>{"-", "GET", "/soap/kshhsoap.htm", "200", std::to_string(page.body.size())}));
    EXPECT_EQ(std::vector<std::string>(post.begin() + 2, post.begin() + 7),
              (std::vector<std::string>{"sysadmin", "POST", "/", "200", std::to_string(sql.body.size())}));
    EXPECT_EQ(std::vector<std::string>(css.begin() + 2, css.begin() + 7),
              (std::vector<std::string>{"alice", "GET", "/soap/vems.css", "200", std::to_string(cssBytes)}));
    EXPECT_GT(std::stoll(post[7]), 0) << "microseconds";
    EXPECT_FALSE(contains(readFile(tmp.path() / "access.log.1") + readFile(log), kAdminPassword));
    EXPECT_EQ(hub.stop(), 0) << hub.output();
}

TEST(Deploy, UsersAreManagedWhileServingAndARemovedUserIsRefused) {
    TempDir tmp("users");
    Vemsd hub(tmp.path() / "home");
    ASSERT_TRUE(hub.start()) << hub.output();
    const std::string home = hub.home().string();
    auto user = [&](std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), {vemsdPath(), "user"});
        args.insert(args.end(), {"--home", home});
        return run(tmp.path(), args, input);
    };
    Outcome added = user({"add", "alice"}, "alice-Pw1\n");
    EXPECT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(user({"add", "alice"}, "other\n").status, 1) << "a user is added once";
    EXPECT_EQ(user({"add", "bob", "--admin"}, "bob-Pw1\n").status, 0);
    EXPECT_EQ(user({"add", "carol"}, "").status, 1) << "no password given";
    Outcome list = user({"list"});
    EXPECT_EQ(list.status, 0);
    std::vector<std::string> rows = lines(list.out);
    ASSERT_EQ(rows.size(), 4u) << list.out;
    EXPECT_EQ(words(rows[1]), (std::vector<std::string>{"alice", "-"}));
    EXPECT_EQ(words(rows[2]), (std::vector<std::string>{"bob", "admin"}));
    EXPECT_EQ(words(rows[3]), (std::vector<std::string>{"sysadmin", "admin"}));
    EXPECT_FALSE(contains(list.out, "argon2"));

    const fs::path me = tmp.path() / "alice";
    auto login = [&](const std::string& password) {
        return opcliLogin(me, hub.url(), "alice", password);
    };
    EXPECT_EQ(login("alice-Pw1").status, 0);
    EXPECT_EQ(user({"passwd", "alice"}, "alice-Pw2\n").status, 0);
    Outcome old = login("alice-Pw1");
    EXPECT_EQ(old.status, 1);
    EXPECT_TRUE(contains(old.err, "refused")) << old.err;
    EXPECT_EQ(login("alice-Pw2").status, 0);
    EXPECT_EQ(user({"remove", "alice"}).status, 0);
    Outcome gone = opcli(me, {"createsit", "-s", "AliceSit", "-b", "ZAG_CPU_Busy"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_TRUE(contains(gone.err, "CSIT")) << gone.err;
    EXPECT_EQ(scalar(hub.store(), "SELECT count(*) FROM \"O4SRV.TSITDESC\" WHERE SITNAME = 'AliceSit'"), "0");
    EXPECT_EQ(user({"remove", "alice"}).status, 1) << "gone already";
    EXPECT_EQ(user({"remove", "bob"}).status, 0);
    EXPECT_EQ(user({"remove", "sysadmin"}).status, 1) << "the last administrator stays";

    // A command line the command refuses is a usage error; a session whose
    // server went away is a communication error.
    ASSERT_EQ(opcliLogin(me, hub.url()).status, 0);
    Outcome noBase = opcli(me, {"createsit", "-s", "NoBaseSit"});
    EXPECT_EQ(noBase.status, 2) << noBase.err;
    EXPECT_EQ(hub.stop(), 0) << hub.output();
    Outcome away = opcli(me, {"createsit", "-s", "LateSit", "-b", "ZAG_CPU_Busy"});
    EXPECT_EQ(away.status, 1);
    EXPECT_TRUE(contains(away.err, "CSIT014E")) << away.err;

    // A store from before the administrator flag gets it, its users being its administrators.
    ASSERT_TRUE(execute(hub.store(), "ALTER TABLE CSIT_USERS DROP COLUMN ADMIN"));
    Outcome upgraded = user({"list"});
    EXPECT_EQ(upgraded.status, 0) << upgraded.err;
    EXPECT_TRUE(contains(upgraded.out, "sysadmin         admin")) << upgraded.out;
}

}  // namespace
}  // namespace e2e
