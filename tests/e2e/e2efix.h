// Support of the end-to-end tests: the real vemsd started on a free loopback
// port with a home of its own, the real opcli run with a home of its own,
// HTTP requests through the kit's client (ksh1), and a look into a hub
// store through the platform's store calls (sql1). Temporary folders and
// files come from the tests' kit.
//
// The programs come from the environment CTest sets: VEMSD and OPCLI (the
// binaries), CSIT_SOURCE_DIR (the source tree, for data/), CSIT_BINARY_DIR
// (the build folder).
//
// The store: an SQLite file in the home by default; with CSIT_STORE=postgresql
// every vemsd gets a new database on the tests' PostgreSQL cluster (the
// first line of the file CSIT_PG_STATE is its maintenance URI), so that one
// suite runs against either store.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "support/peer_http.h"
#include "support/temp_dir.h"

namespace e2e {

namespace fs = std::filesystem;

using testkit::readFile;
using testkit::sourceDir;
using testkit::TempDir;
using testkit::writeFile;
using testkit::contains;

// The administrator's password of every store the tests create, and that of
// the user "reader" OneHub::addReader() makes.
constexpr const char* kAdminPassword = "e2e-Secret1";
constexpr const char* kReaderPassword = "Reader-pw1";

// One vemsd process.
class Vemsd {
public:
    // `args` follow the defaults --home HOME --port 0 and, with
    // `withPassword`, --admin-password kAdminPassword.
    explicit Vemsd(fs::path home, std::vector<std::string> args = {}, bool withPassword = true);
    // NAME=VALUE entries of its environment, taking the place of the test's
    // own (set before start).
    void setEnvironment(std::vector<std::string> entries) { env = std::move(entries); }
    // Kills the process when a test left it running.
    ~Vemsd();
    Vemsd(const Vemsd&) = delete;
    Vemsd& operator=(const Vemsd&) = delete;

    // Starts it and waits until it says it is listening. False when it
    // ended or did not listen in time.
    bool start();
    // SIGTERM, then waits for the end (at most `limitSeconds`). The exit
    // status, or -1 when it did not end (it is killed then) or died of a
    // signal.
    int stop(int limitSeconds = 60);
    bool running() const { return pid > 0; }
    pid_t processId() const { return pid; }
    int port() const { return listenPort; }
    // http:// or, when it said it listens for https, https://.
    std::string url() const {
        return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(listenPort) + "/";
    }
    const fs::path& home() const { return homeDir; }
    // The store: its --store argument, else HOME/hub.db. A URI is kept as
    // it is in the path (query() and execute() take either).
    fs::path store() const;
    std::string output() const;
    // Its peak resident memory in KiB (VmHWM), -1 when unknown.
    long peakKib() const;

private:
    fs::path homeDir;
    std::vector<std::string> extra;
    std::vector<std::string> env;
    bool password;
    bool tls = false;
    pid_t pid = -1;
    int listenPort = 0;
};

// Stops each of `hubs` that is still running, expecting a clean exit (for
// a test's TearDown; null entries are passed over).
void stopRunning(std::initializer_list<Vemsd*> hubs);

struct Outcome {
    int status = -1;  // exit status, -1 when it did not end normally
    std::string out;
    std::string err;
};

// Runs the real opcli with OPCLI_HOME = `opcliHome` and `input` as its
// standard input; `env` entries (NAME=VALUE) take the place of the test's own.
Outcome opcli(const fs::path& opcliHome, const std::vector<std::string>& args, const std::string& input = "",
              const std::vector<std::string>& env = {});
// opcli login of `user` at `url`, the password typed on standard input.
Outcome opcliLogin(const fs::path& opcliHome, const std::string& url, const std::string& user = "sysadmin",
                   const std::string& password = kAdminPassword);
// fork + exec of `argv` (argv[0] a path), standard input and output on the
// descriptors given (-1: /dev/null), standard error appended to `errFile`.
pid_t launch(const std::vector<std::string>& argv, int in, int out, const fs::path& errFile);
// Sends `signal` to `pid`, waits for its end (ten seconds at most), then kills it.
void end(pid_t pid, int signal);
// A port of 127.0.0.1 free at the moment (0 when none could be had).
int freePort();

// Runs `argv` (argv[0] a path) with `input` as its standard input, its output
// files in `dir`, and waits at most `limitMillis` (status -1 when it had to be
// killed).
Outcome run(const fs::path& dir, const std::vector<std::string>& argv, const std::string& input = "",
            long limitMillis = 120000);
// The vemsd binary the tests run (VEMSD).
std::string vemsdPath();

// A request with `body` (text/xml, sent with any method but GET) and extra
// request header lines ("Name: value"); the reply's rc is 0 when an answer
// came, and transferOk says the same.
struct Reply : testkit::Fetched {
    bool transferOk = false;
    // The value of the answer's header `name` (any case), "" when none.
    std::string header(const std::string& name) const;
};
Reply http(const std::string& method, const std::string& url, const std::string& body = "",
           const std::vector<std::string>& headers = {});
// The header line "Authorization: Basic ..." of `user` and `password`.
std::string basic(const std::string& user, const std::string& password);
// What a successful SOAP answer holds inside its success element, or a text
// saying what came instead.
std::string soapBody(const Reply& r);
// The faultstring of a SOAP client fault, or a text saying what came instead.
std::string clientFault(const Reply& r);

// A SOAP envelope around `method` XML, a user's credentials (by default the
// administrator's) as elements of a method, and a CT_SQL request of the
// administrator.
std::string soap(const std::string& methodXml);
std::string credentials(const std::string& user = "sysadmin", const std::string& password = kAdminPassword);
std::string ctSql(const std::string& table, const std::string& sql);

// True when the suite runs against PostgreSQL (CSIT_STORE=postgresql).
bool onPostgres();
// A store of its own for a test: the file `file` (not made), or on
// PostgreSQL the URI of a new, empty database.
std::string newStore(const fs::path& file);
// The servers.conf form of a store: "sqlite:PATH" or the URI.
std::string storeUri(const std::string& store);
// The URI of a new, empty database on the tests' cluster (`tag` goes in its
// name); "" with a failure of the running test when there is none.
std::string newDatabase(const std::string& tag = "e2e");
// The first and second lines of CSIT_PG_STATE: the maintenance URI and the
// cluster's folder.
std::string clusterUri();
std::string clusterState();

// The rows of `sql` on the store at `path`, each row's columns joined with
// '|' (NULL as "NULL").
std::vector<std::string> query(const fs::path& path, const std::string& sql);
// Runs `sql` on the store at `path` (test set-up); true when it succeeded.
bool execute(const fs::path& path, const std::string& sql);
// The single value of `sql` (first column of the first row), "" when none.
std::string scalar(const fs::path& path, const std::string& sql);

// A test with one vemsd (home TMP/home, started with options() and the
// environment entries environment()), stopped at the test's end when still
// running.
class OneHub : public ::testing::Test {
protected:
    void SetUp() override {
        hub = std::make_unique<Vemsd>(tmp.path() / "home", options());
        hub->setEnvironment(environment());
        ASSERT_TRUE(hub->start()) << hub->output();
    }
    void TearDown() override { stopRunning({hub.get()}); }
    virtual std::vector<std::string> options() const { return {}; }
    virtual std::vector<std::string> environment() const { return {}; }
    void restartHub() {
        ASSERT_EQ(hub->stop(), 0);
        ASSERT_TRUE(hub->start()) << hub->output();
    }
    // The user "reader", who may only query: a user of the store, and in the
    // Query list of the local hub (the administrator in its Update list);
    // vemsd starts again to read the list.
    void addReader();
    fs::path hubFile() const { return hub->home() / "HTML" / "kshxhubs.xml"; }
    Reply post(const std::string& methodXml) { return http("POST", hub->url() + "soap", soap(methodXml)); }

    TempDir tmp;
    std::unique_ptr<Vemsd> hub;
};

}  // namespace e2e
