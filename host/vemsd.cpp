// vemsd: the gateway's host process (see vemsd.h).
//
// Signals: SIGTERM, SIGINT, SIGHUP and SIGUSR1 are blocked before any thread
// exists, so every thread inherits the mask and the main thread alone takes
// them with sigtimedwait; no work is done in a signal handler. The gateway
// thread raises SIGUSR1 when kshstart returns, so the main thread also learns
// of a gateway that ended by itself (its listener could not start): it says
// why on standard error and ends with status 1. SIGHUP reopens the trace and
// access log files.
#include "vemsd.h"

#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "base/bss1.h"
#include "http_server/kdh1.h"
#include "core/anchor.h"
#include "server/gateway.h"
#include "trace/ras1.h"
#include "secrets/sec1.h"
#include "sql_client/sql1.h"

RAS1_UNIT("vemsd");

namespace fs = std::filesystem;

namespace {

// How long vemsd waits for the listener after starting the gateway.
constexpr int kListenWaitMillis = 20000;

// The host side of the anchor's calls. Set before the gateway starts and
// read-only afterwards.
struct HostState {
    WSQL_LocalServer local{};
    bool validate = true;
};
HostState gHost;

int serverInformation(void** /*hostField*/, WSQL_LocalServer** localServer) {
    *localServer = &gHost.local;
    return 0;
}

int configurationCompare(const char* name, const char* value) {
    if (name == nullptr || value == nullptr || strcasecmp(name, "VALIDATE") != 0) return WSQL_CONFIG_DIFFERS;
    return strcasecmp(value, gHost.validate ? "YES" : "NO") == 0 ? 0 : WSQL_CONFIG_DIFFERS;
}

// "VV.RR" -> VVRR.
int versionNumber(const char* v) { return (v[0] - '0') * 1000 + (v[1] - '0') * 100 + (v[3] - '0') * 10 + (v[4] - '0'); }

void describeLocalServer(const SQL1_StoreInfo& info, bool validate) {
    WSQL_LocalServer& l = gHost.local;
    std::snprintf(l.alias, sizeof l.alias, "%s", info.hubNode);
    l.aliasLength = static_cast<int32_t>(std::strlen(l.alias));
    std::snprintf(l.lmsName, sizeof l.lmsName, "%s", info.hubNode);
    l.version = std::strlen(info.version) == 5 ? versionNumber(info.version) : 0;
    l.build = info.build;
    l.options = info.nls ? WSQL_LOCAL_NLS : 0u;
    l.hubNodeRef = 0;
    l.numNames = 0;
    l.names = nullptr;
    gHost.validate = validate;
}

// True when standard output is systemd's journal: JOURNAL_STREAM names the
// device and inode of the stream it gave the service.
bool outputIsJournal() {
    const char* stream = getenv("JOURNAL_STREAM");
    unsigned long long dev = 0, ino = 0;
    struct stat st;
    if (stream == nullptr || std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2 || fstat(STDOUT_FILENO, &st) != 0)
        return false;
    return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

// A store made by an earlier version may be open to other users: the store
// and its WAL files get mode 0600 (the users' password hashes are in it).
void narrowStore(const std::string& storePath) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string file = storePath + suffix;
        struct stat st;
        if (::stat(file.c_str(), &st) != 0 || (st.st_mode & 077) == 0) continue;
        if (::chmod(file.c_str(), 0600) == 0)
            std::printf("vemsd: %s was open to other users; its mode is 0600 now\n", file.c_str());
        else
            std::fprintf(stderr, "vemsd: %s is open to other users and its mode cannot be changed: %s\n",
                         file.c_str(), std::strerror(errno));
    }
}

// A store on a database server (a postgresql:// URI) rather than a file.
bool onServer(const std::string& store) {
    return strncasecmp(store.c_str(), "postgresql://", 13) == 0 || strncasecmp(store.c_str(), "postgres://", 11) == 0;
}

// Creates or opens the store, registers it as the local server and fills
// the local server record. 0 or 1 (reported). A file store is new when the
// file is missing; a store on a server when its database holds none yet,
// which only the creation itself can tell (another gateway may make it at
// the same moment): such a store is given a random password in any case,
// kept only when this start made the store.
int prepareStore(const VemsdOptions& o, const std::string& storePath) {
    const bool server = onServer(storePath);
    const bool fresh = server || !fs::exists(storePath);
    if (!fresh) narrowStore(storePath);
    std::string password = o.adminPassword;
    const std::string secretPath = (fs::path(o.home) / "initial-admin-password").string();
    if (fresh && password.empty()) {
        password = vemsdRandomPassword();
        if (password.empty()) {
            std::fprintf(stderr, "vemsd: no randomness for the administrator's password\n");
            return VEMSD_EXIT_FAILED;
        }
    }
    char shown[512];
    SQL1_RedactStore(storePath.c_str(), shown, sizeof shown);
    const std::string dataDir = (fs::path(vemsdDataDir()) / "store").string();
    SQL1_StoreOptions opts;
    opts.serverVersion = o.serverVersion.c_str();
    opts.validate = o.validate ? 1 : 0;
    opts.dataDir = dataDir.c_str();
    opts.adminUser = o.admin.c_str();
    opts.adminPassword = password.empty() ? nullptr : password.c_str();
    opts.local = 1;
    int created = 0;
    int rc = SQL1_CreateStore(storePath.c_str(), &opts, &created);
    SQL1_StoreInfo info{};
    if (rc == SQL1_OK) rc = SQL1_GetStoreInfo(storePath.c_str(), &info);
    if (rc == SQL1_OK) rc = SQL1_RegisterServer(info.hubNode, storePath.c_str(), &opts);
    if (rc != SQL1_OK) {
        std::fprintf(stderr, "vemsd: the hub store %s cannot be used (status %d): %s\n", shown, rc, SQL1_LastError());
        return VEMSD_EXIT_FAILED;
    }
    if (created && o.adminPassword.empty()) {
        int err = vemsdWriteSecret(secretPath, password);
        if (err != 0) {
            std::fprintf(stderr, "vemsd: cannot write %s: %s\n", secretPath.c_str(), std::strerror(err));
            return VEMSD_EXIT_FAILED;
        }
        // Not shown when the output goes to the service journal, a log.
        if (!outputIsJournal())
            std::printf("vemsd: new hub store; administrator %s, password %s (also in %s)\n", o.admin.c_str(),
                        password.c_str(), secretPath.c_str());
        else
            std::printf("vemsd: new hub store; administrator %s, password in %s\n", o.admin.c_str(),
                        secretPath.c_str());
    }
    describeLocalServer(info, o.validate);
    std::printf("vemsd: hub %s, store %s, server version %s, user validation %s\n", info.hubNode, shown,
                info.version, o.validate ? "on" : "off");
    return 0;
}

void gatewayThread(void* anchor) {
    (void)kshstart(static_cast<WSQL_Anchor*>(anchor));
    // Tell the main thread that the gateway has ended.
    (void)kill(getpid(), SIGUSR1);
}

// Waits for one of the blocked signals for at most `millis`; the signal, or
// 0 after the time. SIGHUP is handled here (the log files are reopened) and
// counts as no signal.
int waitSignal(const sigset_t& set, long millis) {
    struct timespec limit = {millis / 1000, (millis % 1000) * 1000000L};
    siginfo_t info;
    int sig = sigtimedwait(&set, &info, &limit);
    if (sig != SIGHUP) return sig > 0 ? sig : 0;
    int ras = RAS1_Sync(RAS1_THIS);
    if (ras & RAS1_STATE) RAS1_Printf(RAS1_THIS, __LINE__, "SIGHUP: the log files are reopened");
    RAS1_Reopen();
    (void)vemsdReopenAccessLog();
    return 0;
}

// Whether the gateway has said that every hub's service exists.
bool gatewayReady(WSQL_Anchor& anchor) {
    BSS1_MutexLock hold(&anchor.ready.mutex);
    return anchor.ready.posted != 0;
}

// The URL of the listener: an IPv6 address goes in brackets.
std::string listenUrl(const std::string& address, int port, bool tls) {
    bool v6 = address.find(':') != std::string::npos;
    return std::string(tls ? "https://" : "http://") + (v6 ? "[" + address + "]" : address) + ":" +
           std::to_string(port) + "/";
}

// Waits until the gateway has created every hub's service and the listener
// is up, and says where. A signal that comes first is returned (0 once
// listening).
int awaitListener(const sigset_t& set, const VemsdOptions& o, WSQL_Anchor& anchor) {
    for (long waited = 0; waited < kListenWaitMillis; waited += 20) {
        int port = gatewayReady(anchor) ? KDH1_BoundPort() : 0;
        if (port != 0) {
            std::printf("vemsd: listening on %s\n", listenUrl(o.listen, port, !o.tlsCert.empty()).c_str());
            std::fflush(stdout);
            return 0;
        }
        if (int sig = waitSignal(set, 20)) return sig;
    }
    std::fprintf(stderr, "vemsd: the gateway is not listening yet on %s:%d\n", o.listen.c_str(), o.port);
    return 0;
}

// The gateway keeps files of its own in the current folder (the export
// snapshot files): run in the home, so that two servers on one machine never
// share them. Relative folder settings are made absolute first.
int enterHome(const std::string& home) {
    for (const char* name : {"KSH_DIRECTORY", "CT_ATTRLIB", "ATTRLIB", "AFF1_TABLE", "RAS1_LOG"}) {
        const char* v = getenv(name);
        if (v && *v && *v != '/') setenv(name, fs::absolute(v).c_str(), 1);
    }
    // The trace file keeps its absolute name, for the reopening on SIGHUP.
    RAS1_Configure(nullptr, nullptr);
    if (chdir(fs::absolute(home).c_str()) != 0) {
        std::fprintf(stderr, "vemsd: cannot enter %s: %s\n", home.c_str(), std::strerror(errno));
        return VEMSD_EXIT_FAILED;
    }
    return 0;
}

// Hands the listener its settings: the connections one address may hold, the
// time a request may take to arrive and, with --tls-cert, the certificate and
// key. 0 or 1 (reported).
int setUpListener(const VemsdOptions& o) {
    KDH1_limits_struct limits{};
    limits.perAddressLimit = o.maxConnsPerIp == 0 ? KDH1_NO_LIMIT : o.maxConnsPerIp;
    limits.requestSeconds = o.requestTimeout;
    (void)KDH1_SetLimits(&limits);
    if (KDH1_SetTrustedProxies(o.trustedProxies.c_str()) != KDH1_STC_OK) {
        std::fprintf(stderr, "vemsd: --trusted-proxies takes addresses separated by commas, not '%s'\n",
                     o.trustedProxies.c_str());
        return VEMSD_EXIT_USAGE;
    }
    if (o.tlsCert.empty()) return 0;
    // A certificate with its chain is a few KiB; a key less.
    constexpr size_t kPemLimit = 1u << 20;
    std::string certificate, key;
    int err = vemsdReadFile(o.tlsCert, kPemLimit, &certificate);
    const std::string* failed = &o.tlsCert;
    if (err == 0) {
        err = vemsdReadFile(o.tlsKey, kPemLimit, &key);
        failed = &o.tlsKey;
    }
    if (err == 0 && KDH1_SetTls(certificate.c_str(), key.c_str()) != KDH1_STC_OK) err = EINVAL;
    if (!key.empty()) SEC1_Wipe(key.data(), key.size());
    if (err != 0) {
        std::fprintf(stderr, "vemsd: cannot use %s: %s\n", failed->c_str(), std::strerror(err));
        return VEMSD_EXIT_FAILED;
    }
    return 0;
}

int run(const VemsdOptions& o) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    std::string error;
    if (vemsdPrepareHome(o.home, vemsdDataDir(), &error) != 0) {
        std::fprintf(stderr, "vemsd: %s\n", error.c_str());
        return flow.rc(VEMSD_EXIT_FAILED);
    }
    vemsdSetEnvironment(o.home);
    SQL1_SetHome(fs::absolute(o.home).c_str());
    const std::string storePath =
        onServer(o.store) ? o.store : fs::absolute(o.store.empty() ? fs::path(o.home) / "hub.db" : fs::path(o.store)).string();
    if (prepareStore(o, storePath) != 0) return flow.rc(VEMSD_EXIT_FAILED);
    if (setUpListener(o) != 0) return flow.rc(VEMSD_EXIT_FAILED);
    if (enterHome(o.home) != 0) return flow.rc(VEMSD_EXIT_FAILED);
    if (KDH1_SetListenAddress(o.listen.c_str(), o.port) != KDH1_STC_OK) {
        std::fprintf(stderr, "vemsd: cannot listen on %s:%d\n", o.listen.c_str(), o.port);
        return flow.rc(VEMSD_EXIT_FAILED);
    }
    if (!o.accessLog.empty()) {
        std::string path = o.accessLog == "-" ? o.accessLog : fs::absolute(o.accessLog).string();
        if (int err = vemsdOpenAccessLog(path, o.logJson)) {
            std::fprintf(stderr, "vemsd: cannot open the access log %s: %s\n", path.c_str(), std::strerror(err));
            return flow.rc(VEMSD_EXIT_FAILED);
        }
    }

    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, nullptr);

    WSQL_Anchor anchor;
    anchor.parmPresent = 1;
    anchor.startParm = "START";
    anchor.serverInfo = serverInformation;
    anchor.configCompare = configurationCompare;
    if (o.metricsOpen) anchor.flags |= WSQL_ANCHOR_METRICS_OPEN;
    BSS1_Thread* thread = nullptr;
    int rc = BSS1_CreateThread(&thread, 0, gatewayThread, &anchor);
    if (rc != 0) {
        std::fprintf(stderr, "vemsd: cannot start the gateway thread: %s\n", std::strerror(rc));
        return flow.rc(VEMSD_EXIT_FAILED);
    }
    int sig = awaitListener(set, o, anchor);
    long long lastExpiry = 0;
    if (sig == 0) vemsdExpireAudit(storePath, &lastExpiry);
    while (sig == 0) {
        sig = waitSignal(set, 60000);
        if (sig == 0) vemsdExpireAudit(storePath, &lastExpiry);
    }
    int status = VEMSD_EXIT_OK;
    if (ras & RAS1_STATE) RAS1_Printf(RAS1_THIS, __LINE__, "signal %d", sig);
    if (sig == SIGUSR1) {
        char why[256];
        KDH1_ListenError(why, sizeof why);
        std::fprintf(stderr, "vemsd: %s\n", why[0] != '\0' ? why : "the gateway ended by itself");
        status = VEMSD_EXIT_FAILED;
    } else {
        std::printf("vemsd: %s, stopping\n", sig == SIGTERM ? "SIGTERM" : "SIGINT");
        std::fflush(stdout);
        (void)kshstop(&anchor);
    }
    (void)BSS1_JoinThread(thread);
    SQL1_Shutdown();
    if (status == VEMSD_EXIT_OK) std::printf("vemsd: stopped\n");
    return flow.rc(status);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "user") == 0) return vemsdUserCommand(argc - 1, argv + 1);
    if (argc > 1 && std::strcmp(argv[1], "audit") == 0) return vemsdAuditCommand(argc - 1, argv + 1);
    VemsdOptions options;
    std::string error;
    if (vemsdParseOptions(argc, argv, &options, &error) != 0) {
        std::fprintf(stderr, "vemsd: %s\n%s", error.c_str(), vemsdUsage());
        return VEMSD_EXIT_USAGE;
    }
    if (options.help) {
        std::fputs(vemsdUsage(), stdout);
        return VEMSD_EXIT_OK;
    }
    if (options.version) {
        std::fputs(vemsdVersionLine(), stdout);
        return VEMSD_EXIT_OK;
    }
    if (!options.adminPasswordFile.empty() &&
        vemsdReadPasswordFile(options.adminPasswordFile, &options.adminPassword, &error) != 0) {
        std::fprintf(stderr, "vemsd: %s\n", error.c_str());
        return VEMSD_EXIT_FAILED;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return run(options);
}
