// Support of the end-to-end tests (see e2efix.h).
#include "e2efix.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "sql_client/sql1.h"
#include "support/basic_auth.h"

// Declared for spawn, which copies the whole current environment into the child.
extern char** environ;

namespace e2e {

namespace {

// Treats an unset variable and an empty one alike: both give dflt.
std::string envOr(const char* name, const char* dflt) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : dflt;
}

// The NAME of a NAME=VALUE entry.
std::string envName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// fork + exec of `argv` with `extraEnv` added to this process's environment
// (an entry there replaces one of the same name, and a later one an earlier),
// standard input from `inFile`, output and error into the given files.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, const fs::path& outFile,
            const fs::path& errFile, const fs::path& inFile = "/dev/null") {
    // Starts from the whole environment. Each extra entry first erases any entry of the same name,
    // so with RAS1_LOG=a in the environment and RAS1_LOG=b in extraEnv, only RAS1_LOG=b reaches
    // the child.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const std::string& x : extraEnv) {
        std::erase_if(env, [&](const std::string& old) { return envName(old) == envName(x); });
        env.push_back(x);
    }
    // The pointer arrays are built before fork, so the child does no allocation between fork and
    // exec. They point into env and argv, which outlive the exec.
    std::vector<char*> cargv, cenv;
    for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const std::string& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Uses O_APPEND because start passes the same file for both output and error, so both
        // streams add to the file without overwriting each other.
        int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int in = ::open(inFile.c_str(), O_RDONLY);
        // 127 is the child's exit code when a file cannot be opened or execve fails. The parent
        // sees it as an ordinary exit status.
        if (out < 0 || err < 0 || in < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // execve does no PATH search, so argv[0] must name the file to run.
        execve(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    return pid;
}

// Waits for `pid` at most `limitMillis`; the wait status, or -1 when it is
// still running.
int waitFor(pid_t pid, long limitMillis) {
    // Polls every 10 ms with WNOHANG. If waitpid fails, the loop keeps polling until the limit
    // passes and then returns -1.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMillis);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (std::chrono::steady_clock::now() > end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A timeout (-1) and a child ended by a signal both give -1.
int exitCode(int waitStatus) { return waitStatus >= 0 && WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1; }

// Every child gets the fast password hash and a trace file of its own, unless
// the suite runs with a trace file setting of its own (one file a process).
std::vector<std::string> childEnv(const fs::path& dir) {
    // Later entries from callers override these, since spawn keeps the last entry of each name.
    std::vector<std::string> env = {"SQL1_PWHASH=min"};
    if (std::getenv("RAS1_LOG") == nullptr) env.push_back("RAS1_LOG=" + (dir / "trace.log").string());
    return env;
}

// Runs `argv` with `env` added and `input` as its standard input, its files
// PREFIX{in,out,err}N in `dir`; waits at most `limitMillis` (status -1 when
// it had to be killed).
Outcome runIn(const fs::path& dir, const std::string& prefix, const std::vector<std::string>& argv,
              const std::string& input, const std::vector<std::string>& env, long limitMillis) {
    // The counter is shared by all prefixes and threads, so concurrent runs in one directory get
    // distinct file numbers.
    static std::atomic<int> counter{0};
    fs::create_directories(dir);
    const std::string n = std::to_string(++counter);
    const fs::path out = dir / (prefix + "out" + n), err = dir / (prefix + "err" + n), in = dir / (prefix + "in" + n);
    // The input is written to a file first, and the child reads that file as its standard input.
    writeFile(in, input);
    pid_t pid = spawn(argv, env, out, err, in);
    // A failed fork (pid <= 0) is reported as status -1 without waiting.
    int status = pid > 0 ? waitFor(pid, limitMillis) : -1;
    // After a timeout the child is killed and reaped, so no zombie is left and the files are
    // complete before they are read.
    if (pid > 0 && status < 0) {
        kill(pid, SIGKILL);
        waitFor(pid, 10000);
    }
    return Outcome{exitCode(status), readFile(out), readFile(err)};
}

// Each row as its columns joined with '|' (NULL as "NULL").
void joinRow(void* rows, int columns, const char* const* values, const char* const*) {
    // Columns are joined with '|', so a row such as "000|000500|Made end to end|1" carries several
    // columns. A NULL reads as the text NULL, the same as a stored string "NULL".
    std::string row;
    for (int i = 0; i < columns; ++i) row += std::string(i > 0 ? "|" : "") + (values[i] != nullptr ? values[i] : "NULL");
    static_cast<std::vector<std::string>*>(rows)->push_back(row);
}

}  // namespace

// On PostgreSQL a fresh database is added unless the caller already passed --store.
Vemsd::Vemsd(fs::path home, std::vector<std::string> args, bool withPassword)
    : homeDir(std::move(home)), extra(std::move(args)), password(withPassword) {
    if (onPostgres() && std::find(extra.begin(), extra.end(), "--store") == extra.end())
        extra.insert(extra.end(), {"--store", newDatabase()});
}

// Returns the value after --store. If there is none, or --store is the last argument, it returns
// home/hub.db.
fs::path Vemsd::store() const {
    auto it = std::find(extra.begin(), extra.end(), "--store");
    return it != extra.end() && it + 1 != extra.end() ? fs::path(*(it + 1)) : homeDir / "hub.db";
}

bool onPostgres() { return envOr("CSIT_STORE", "sqlite") == "postgresql"; }

std::string clusterState() { return envOr("CSIT_PG_STATE", ""); }

// The cluster state file's first line is the maintenance URI.
std::string clusterUri() {
    std::string text = readFile(clusterState());
    return text.substr(0, text.find('\n'));
}

// The name joins tag, process id and a per-process serial, for example tag_4242_3, so no two
// processes or calls share a database. The returned URI is the maintenance URI with its part after
// the last '/' replaced by that name. On failure it records a non-fatal test failure and returns
// "".
std::string newDatabase(const std::string& tag) {
    static std::atomic<int> serial{0};
    const std::string name = tag + "_" + std::to_string(getpid()) + "_" + std::to_string(++serial);
    const std::string maintenance = clusterUri();
    if (maintenance.empty() || !execute(maintenance, "CREATE DATABASE " + name)) {
        ADD_FAILURE() << "no database on the cluster of " << clusterState() << ": " << SQL1_LastError();
        return "";
    }
    return maintenance.substr(0, maintenance.rfind('/') + 1) + name;
}

// On SQLite the store is the file itself; on PostgreSQL it is a new database URI.
std::string newStore(const fs::path& file) { return onPostgres() ? newDatabase() : file.string(); }

// rfind with position 0 is a prefix test. A PostgreSQL URI passes through as it is, and anything
// else gets "sqlite:" in front.
std::string storeUri(const std::string& store) {
    return store.rfind("postgresql://", 0) == 0 ? store : "sqlite:" + store;
}

// Kills without SIGTERM, only if start left a pid. stop sets pid to -1, so a stopped hub is not
// signalled again.
Vemsd::~Vemsd() {
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitFor(pid, 10000);
    }
}

// The output file sits next to the home directory and is named after it with ".out".
std::string Vemsd::output() const { return readFile(homeDir.parent_path() / (homeDir.filename().string() + ".out")); }

// Removes the previous output, so the search below, and output(), see only this start. Port 0 lets
// the hub pick its own port, which is then read from its output. The fixture's env entries come
// after childEnv and so override it.
bool Vemsd::start() {
    fs::path out = homeDir.parent_path() / (homeDir.filename().string() + ".out");
    fs::remove(out);
    std::vector<std::string> argv = {envOr("VEMSD", "vemsd"), "--home", homeDir.string(), "--port", "0"};
    if (password) argv.insert(argv.end(), {"--admin-password", kAdminPassword});
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<std::string> environment = childEnv(homeDir.parent_path());
    environment.insert(environment.end(), env.begin(), env.end());
    pid = spawn(argv, environment, out, out);
    if (pid <= 0) return false;
    // Matches an IPv4 or bracketed IPv6 listening line. Group 1 gives the scheme, which sets tls,
    // and group 2 gives the port.
    static const std::regex listening("listening on (https?)://(?:[0-9.]+|\\[[0-9a-f:]+\\]):([0-9]+)/");
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits up to 60 s. If the child exits first, pid is cleared and start fails. On timeout pid
    // stays set, so stop or the destructor can still kill the child.
    while (std::chrono::steady_clock::now() < end) {
        std::smatch m;
        std::string text = readFile(out);
        if (std::regex_search(text, m, listening)) {
            tls = m[1] == "https";
            listenPort = std::stoi(m[2]);
            return true;
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Sends SIGTERM and waits limitSeconds. If the child is still running, it is killed and -1 is
// returned; otherwise the child's exit code is returned.
int Vemsd::stop(int limitSeconds) {
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    int status = waitFor(pid, limitSeconds * 1000L);
    if (status < 0) {
        kill(pid, SIGKILL);
        waitFor(pid, 10000);
    }
    pid = -1;
    return exitCode(status);
}

std::string vemsdPath() { return envOr("VEMSD", "vemsd"); }

// The password reaches opcli on standard input, ended by a line feed.
Outcome opcliLogin(const fs::path& opcliHome, const std::string& url, const std::string& user,
                   const std::string& password) {
    return opcli(opcliHome, {"login", "--server", url, "--user", user}, password + "\n");
}

// A negative in or out descriptor means /dev/null. Unlike spawn, execv passes the current
// environment unchanged.
pid_t launch(const std::vector<std::string>& argv, int in, int out, const fs::path& errFile) {
    std::vector<char*> cargv;
    for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(in >= 0 ? in : null, 0);
        dup2(out >= 0 ? out : null, 1);
        dup2(err, 2);
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    return pid;
}

// Waits up to about 10 s (1000 polls of 10 ms) for the process to exit, then sends SIGKILL in
// either case.
void end(pid_t pid, int signal) {
    kill(pid, signal);
    for (int i = 0; i < 1000 && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, WNOHANG);
}

void stopRunning(std::initializer_list<Vemsd*> hubs) {
    for (Vemsd* v : hubs) {
        if (v != nullptr && v->running()) {
            EXPECT_EQ(v->stop(), 0) << v->output();
        }
    }
}

// Binds to port 0 on loopback, so the kernel picks a port, reads that port back, and closes the
// socket. It returns 0 if any step fails.
int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), n) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

Outcome run(const fs::path& dir, const std::vector<std::string>& argv, const std::string& input, long limitMillis) {
    return runIn(dir, "run-", argv, input, childEnv(dir), limitMillis);
}

// Sets opcli's connect and request time limits. extraEnv comes last, so a caller can override any
// of these entries. The whole run is limited to 120 s.
Outcome opcli(const fs::path& opcliHome, const std::vector<std::string>& args, const std::string& input,
              const std::vector<std::string>& extraEnv) {
    std::vector<std::string> argv = {envOr("OPCLI", "opcli")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = childEnv(opcliHome);
    env.insert(env.end(), {"OPCLI_HOME=" + opcliHome.string(), "OPCLI_CONNECT_TIMEOUT_MS=2000", "OPCLI_TIMEOUT_MS=30000"});
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return runIn(opcliHome, "", argv, input, env, 120000);
}

// Lower-cases the name before the lookup, so the headers map must hold lower-case keys. An absent
// header gives "".
std::string Reply::header(const std::string& name) const {
    std::string key = name;
    for (auto& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    auto it = headers.find(key);
    return it == headers.end() ? "" : it->second;
}

std::string basic(const std::string& user, const std::string& password) {
    return "Authorization: " + testkit::basicAuth(user, password);
}

// Only a request that is not a GET gets the XML content type. The extra headers are passed as
// pointers into extra, which lives until fetch returns.
Reply http(const std::string& method, const std::string& url, const std::string& body,
           const std::vector<std::string>& extra) {
    testkit::FetchOptions how;
    how.method = method.c_str();
    how.body = body;
    if (method != "GET") how.headers.push_back("Content-Type: text/xml; charset=utf-8");
    for (const std::string& h : extra) how.headers.push_back(h.c_str());
    Reply r;
    static_cast<testkit::Fetched&>(r) = testkit::fetch(url, how);
    r.transferOk = r.rc == 0;
    return r;
}

std::string soap(const std::string& methodXml) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
           "<SOAP-ENV:Body>" +
           methodXml + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

std::string credentials(const std::string& user, const std::string& password) {
    return "<userid>" + user + "</userid><password>" + password + "</password>";
}

// The SQL goes inside CDATA, so its double quotes and '<' need no escaping.
std::string ctSql(const std::string& table, const std::string& sql) {
    return soap("<CT_SQL>" + credentials() + "<table>" + table + "</table><sql><![CDATA[" + sql + "]]></sql></CT_SQL>");
}

// from is the '>' that ends the opening Success tag, so the result is the text between the two
// tags. Without both tags it returns a marker string that contains the whole body.
std::string soapBody(const Reply& r) {
    size_t at = r.body.find("<SOAP-CHK:Success");
    size_t from = at == std::string::npos ? at : r.body.find('>', at);
    size_t to = r.body.find("</SOAP-CHK:Success>");
    if (from == std::string::npos || to == std::string::npos) return "(not a success: " + r.body + ")";
    return r.body.substr(from + 1, to - from - 1);
}

// 13 is the length of "<faultstring>", so the result is only the fault text. Without a client
// fault code, it returns the first 600 characters of the body.
std::string clientFault(const Reply& r) {
    size_t from = r.body.find("<faultstring>"), to = r.body.find("</faultstring>");
    if (!contains(r.body, "<faultcode>SOAP-ENV:Client</faultcode>") || from == std::string::npos || to == std::string::npos)
        return "(no client fault: " + r.body.substr(0, 600) + ")";
    return r.body.substr(from + 13, to - from - 13);
}

// The VmHWM line reads like "VmHWM:  1234 kB". stol skips the spaces and stops before " kB". It
// returns -1 if the line is not found.
long Vemsd::peakKib() const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Adds the user "reader" with its password on standard input, then writes a hub list that gives
// reader query access and sysadmin update access, and restarts the hub.
void OneHub::addReader() {
    Outcome o = run(tmp.path(),
                    {vemsdPath(), "user", "add", "reader", "--home", hub->home().string(), "--store",
                     hub->store().string()},
                    std::string(kReaderPassword) + "\n");
    ASSERT_EQ(o.status, 0) << o.err;
    writeFile(hubFile(), "<ENTERPRISE>\n<HUB>\n<LMS_Name>HUB_MAIN</LMS_Name>\n<Service_Name>soap</Service_Name>\n"
                         "<Alias>soap</Alias>\n<Access><Query><User>reader</User></Query>"
                         "<Update><User>sysadmin</User></Update></Access>\n</HUB>\n\n</ENTERPRISE>\n");
    restartHub();
}

// A failed statement returns no rows, just like a query that matches nothing.
std::vector<std::string> query(const fs::path& path, const std::string& sql) {
    std::vector<std::string> rows;
    if (SQL1_StoreExec(path.c_str(), sql.c_str(), joinRow, &rows) != SQL1_OK) rows.clear();
    return rows;
}

bool execute(const fs::path& path, const std::string& sql) {
    return SQL1_StoreExec(path.c_str(), sql.c_str(), nullptr, nullptr) == SQL1_OK;
}

// Returns only the first row. Both an empty result and an error give "".
std::string scalar(const fs::path& path, const std::string& sql) {
    std::vector<std::string> rows = query(path, sql);
    return rows.empty() ? "" : rows[0];
}

}  // namespace e2e
