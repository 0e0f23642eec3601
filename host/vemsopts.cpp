// vemsopts: vemsd's command line (see vemsd.h).
#include <getopt.h>
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "trace/ras1.h"
#include "sql_client/sql1.h"
#include "vemsd.h"

RAS1_UNIT("vemsopts");

namespace {

// Every setter has this one signature so that kFlags can hold them all. Each returns 0, or
// VEMSD_EXIT_USAGE after writing *error. setText is the only one that uses the pointer-to-member:
// it stores the value into whichever string member the row names.
int setText(VemsdOptions* o, std::string VemsdOptions::*field, const char* value, std::string*) {
    o->*field = value;
    return 0;
}

int setPort(VemsdOptions* o, std::string VemsdOptions::*, const char* value, std::string* error) {
    char* end = nullptr;
    long v = std::strtol(value, &end, 10);
    // The empty check is needed because strtol on "" returns 0 and leaves end at the terminator,
    // which would otherwise pass as port 0. "8080x" stops end at 'x' and is refused.
    if (*value == '\0' || *end != '\0' || v < 0 || v > 65535) {
        *error = std::string("--port needs a number from 0 to 65535, not '") + value + "'";
        return VEMSD_EXIT_USAGE;
    }
    o->port = static_cast<int>(v);
    return 0;
}

int setValidate(VemsdOptions* o, std::string VemsdOptions::*, const char* value, std::string* error) {
    if (strcasecmp(value, "yes") == 0) {
        o->validate = true;
    } else if (strcasecmp(value, "no") == 0) {
        o->validate = false;
    } else {
        *error = std::string("--validate takes yes or no, not '") + value + "'";
        return VEMSD_EXIT_USAGE;
    }
    return 0;
}

int setVersion(VemsdOptions* o, std::string VemsdOptions::*, const char* value, std::string* error) {
    // The && chain stops at the first false, so a value shorter than five characters is never
    // indexed at 3 or 4. "06.30" passes, while "6.30" (four characters) and "06,30" (no dot) fail.
    bool ok = std::strlen(value) == 5 && value[2] == '.';
    for (int i : {0, 1, 3, 4}) ok = ok && std::isdigit(static_cast<unsigned char>(value[i]));
    if (!ok) {
        *error = std::string("--server-version takes VV.RR (e.g. 06.30), not '") + value + "'";
        return VEMSD_EXIT_USAGE;
    }
    o->serverVersion = value;
    return 0;
}

int setPassword(VemsdOptions* o, std::string VemsdOptions::*, const char* value, std::string* error) {
    size_t n = std::strlen(value);
    // The length is counted in bytes, not characters.
    if (n < 1 || n > 16) {
        *error = "--admin-password takes 1 to 16 characters";
        return VEMSD_EXIT_USAGE;
    }
    // The copy must be taken before the memset below, or the option would hold only 'x'
    // characters.
    o->adminPassword = value;
    // Other users see a process's arguments (ps, /proc/PID/cmdline): the copy
    // is kept, the argument's bytes are overwritten.
    std::memset(const_cast<char*>(value), 'x', n);
    return 0;
}

int setConnections(VemsdOptions* o, std::string VemsdOptions::*, const char* value, std::string* error) {
    char* end = nullptr;
    long v = std::strtol(value, &end, 10);
    // 0 is accepted, and the usage text gives it as no limit. The upper bound keeps the value well
    // inside unsigned.
    if (*value == '\0' || *end != '\0' || v < 0 || v > 100000) {
        *error = std::string("--max-conns-per-ip needs a number from 0 (no limit) to 100000, not '") + value + "'";
        return VEMSD_EXIT_USAGE;
    }
    o->maxConnsPerIp = static_cast<unsigned>(v);
    return 0;
}

int setRequestTimeout(VemsdOptions* o, std::string VemsdOptions::*, const char* value, std::string* error) {
    char* end = nullptr;
    long v = std::strtol(value, &end, 10);
    // Unlike the other numbers, 0 is refused here: the lowest timeout is one second.
    if (*value == '\0' || *end != '\0' || v < 1 || v > 3600) {
        *error = std::string("--request-timeout needs a number of seconds from 1 to 3600, not '") + value + "'";
        return VEMSD_EXIT_USAGE;
    }
    o->requestTimeout = static_cast<unsigned>(v);
    return 0;
}

int setAccessLog(VemsdOptions* o, std::string VemsdOptions::*, const char* value, std::string* error) {
    // Any non-empty name is kept exactly as given, "-" included.
    if (*value == '\0') {
        *error = "--access-log needs a file name, or - for standard output";
        return VEMSD_EXIT_USAGE;
    }
    o->accessLog = value;
    return 0;
}

int setLogFormat(VemsdOptions* o, std::string VemsdOptions::*, const char* value, std::string* error) {
    std::string v = value;
    // The comparison is exact and case-sensitive, unlike --validate's strcasecmp.
    if (v != "plain" && v != "json") {
        *error = "--log-format needs plain or json, not '" + v + "'";
        return VEMSD_EXIT_USAGE;
    }
    o->logJson = v == "json";
    return 0;
}

// The options that take a value, in the order of getopt_long's table below
// (each option's index in it is its code).
struct Flag {
    const char* name;
    // Receives the row's field, optarg and the error string. A non-zero result ends
    // vemsdParseOptions with that code.
    int (*set)(VemsdOptions*, std::string VemsdOptions::*, const char*, std::string*);
    std::string VemsdOptions::*field;  // for setText
};
// A row's index is its getopt_long code. With 16 rows, the codes are 0 to 15 and kHelp, kVersion
// and kMetricsOpen are 16 to 18. These stay clear of ':' (58) and 'h' (104) only while kFlagCount
// + 2 is below 58.
const Flag kFlags[] = {
    {"home", setText, &VemsdOptions::home},
    {"listen", setText, &VemsdOptions::listen},
    {"port", setPort, nullptr},
    {"store", setText, &VemsdOptions::store},
    {"validate", setValidate, nullptr},
    {"admin", setText, &VemsdOptions::admin},
    {"admin-password", setPassword, nullptr},
    {"server-version", setVersion, nullptr},
    {"access-log", setAccessLog, nullptr},
    {"admin-password-file", setText, &VemsdOptions::adminPasswordFile},
    {"tls-cert", setText, &VemsdOptions::tlsCert},
    {"tls-key", setText, &VemsdOptions::tlsKey},
    {"max-conns-per-ip", setConnections, nullptr},
    {"request-timeout", setRequestTimeout, nullptr},
    {"log-format", setLogFormat, nullptr},
    {"trusted-proxies", setText, &VemsdOptions::trustedProxies},
};
constexpr int kFlagCount = sizeof kFlags / sizeof kFlags[0];
// Codes of the options without a value, after those of kFlags.
enum : int { kHelp = kFlagCount, kVersion, kMetricsOpen };

}  // namespace

// With the leading ':' in its option string, getopt_long returns ':' for an option that lacks its
// value. Every other code reaching here is reported as an unknown option.
std::string vemsdOptionError(int code, const char* arg) {
    return code == ':' ? std::string(arg) + " needs a value" : std::string("unknown option '") + arg + "'";
}

// Kept in step with kFlags and the three valueless options by hand; nothing checks the two against
// each other.
const char* vemsdUsage() {
    return "usage: vemsd [--home DIR] [--listen ADDR] [--port N] [--store FILE|URI] [--validate yes|no]\n"
           "             [--admin USER] [--admin-password-file FILE | --admin-password PASS]\n"
           "             [--server-version VV.RR] [--access-log FILE|-] [--tls-cert FILE --tls-key FILE]\n"
           "             [--max-conns-per-ip N] [--request-timeout SECONDS] [--metrics-open]\n"
           "             [--log-format plain|json] [--trusted-proxies ADDR[,ADDR...]]\n"
           "       vemsd user add NAME [--admin] | passwd NAME | remove NAME | list  [--home DIR]\n"
           "             [--store FILE|URI]\n"
           "       vemsd audit [--since TIME] [--user NAME] [--json]  [--home DIR] [--store FILE|URI]\n"
           "       vemsd --help | --version\n"
           "  --home            working folder, created on first start (default ./vems-home)\n"
           "  --listen, --port  address of the HTTP listener (default 127.0.0.1:15200; port 0: any free port)\n"
           "  --store           hub store file (default HOME/hub.db), or a PostgreSQL database that\n"
           "                    several gateways may share: postgresql://USER@HOST:PORT/DB (its\n"
           "                    password best in PGPASSFILE or ~/.pgpass)\n"
           "  --validate        whether the hub validates users (default yes)\n"
           "  --admin           administrator of a new store (default sysadmin)\n"
           "  --admin-password-file  a file whose first line is its password (--admin-password PASS\n"
           "                    also works, but shows it to other users of the machine while vemsd\n"
           "                    starts); without either a new store gets a random one, written to\n"
           "                    HOME/initial-admin-password\n"
           "  --server-version  the version the hub reports (default 06.30)\n"
           "  --access-log      one line per request in FILE (- for standard output); SIGHUP reopens it\n"
           "                    and the trace file\n"
           "  --log-format      plain (default): one line of fields per request; json: one JSON object\n"
           "                    per line\n"
           "  --tls-cert, --tls-key  serve HTTPS with this certificate (PEM, its chain may follow) and\n"
           "                    private key (PEM); plain HTTP is not served then\n"
           "  --max-conns-per-ip  open connections one client address may hold (default 32; 0: no limit);\n"
           "                    one more is answered 503 with Retry-After and closed\n"
           "  --request-timeout  seconds a whole request, header and body, may take to arrive (default\n"
           "                    30); a later one is answered 408 and its connection closed\n"
           "  --trusted-proxies  addresses of reverse proxies (e.g. a load balancer) whose\n"
           "                    X-Forwarded-For names the client: the access log and the count of\n"
           "                    failed logons per address see that client, not the proxy\n"
           "  --metrics-open    serve /metrics to anyone (default: a user of the store, HTTP Basic); only\n"
           "                    where every client that can reach the listener may see the figures\n"
           "  user              manages the users of the store (vemsd user --help)\n"
           "  audit             shows the store's audit trail (vemsd audit --help)\n";
}

// CSIT_VERSION is joined to the literal at compile time, so the line needs no buffer.
const char* vemsdVersionLine() { return "vemsd " CSIT_VERSION "\n"; }

int vemsdParseOptions(int argc, char** argv, VemsdOptions* options, std::string* error) {
    // The array holds one entry per kFlags row, three valueless options and the all-zero
    // terminator that getopt_long needs.
    option longOptions[kFlagCount + 4];
    // Setting val to i and flag to null makes getopt_long return the row index itself.
    for (int i = 0; i < kFlagCount; ++i) longOptions[i] = {kFlags[i].name, required_argument, nullptr, i};
    longOptions[kFlagCount] = {"help", no_argument, nullptr, kHelp};
    longOptions[kFlagCount + 1] = {"version", no_argument, nullptr, kVersion};
    longOptions[kFlagCount + 2] = {"metrics-open", no_argument, nullptr, kMetricsOpen};
    longOptions[kFlagCount + 3] = {nullptr, 0, nullptr, 0};
    optind = 0;  // a fresh scan, also when called more than once
    opterr = 0;  // the messages are ours
    int code;
    // ":h" also accepts -h as a short form of --help. By default GNU getopt_long moves non-option
    // words behind the options, so stray words are left for the check after the loop.
    while ((code = getopt_long(argc, argv, ":h", longOptions, nullptr)) != -1) {
        if (code == 'h' || code == kHelp) {
            options->help = true;
        } else if (code == kVersion) {
            options->version = true;
        } else if (code == kMetricsOpen) {
            options->metricsOpen = true;
        } else if (code >= 0 && code < kFlagCount) {
            // The first failing setter ends the parse. Options set before it stay set in *options,
            // and later ones are not applied.
            int rc = kFlags[code].set(options, kFlags[code].field, optarg, error);
            if (rc != 0) return rc;
        } else {
            *error = vemsdOptionError(code, argv[optind - 1]);
            return VEMSD_EXIT_USAGE;
        }
    }
    // For example, "vemsd extra --port 1" ends the loop with "extra" at argv[optind].
    if (optind < argc) {
        *error = std::string("unexpected argument '") + argv[optind] + "'";
        return VEMSD_EXIT_USAGE;
    }
    // These checks run after the whole scan, so they see the final values whatever order the flags
    // came in. "--home=" is one way home ends up empty.
    if (options->home.empty()) {
        *error = "--home must not be empty";
        return VEMSD_EXIT_USAGE;
    }
    // Exactly one of the two being set is refused; neither (plain HTTP) or both (HTTPS) is
    // accepted.
    if (options->tlsCert.empty() != options->tlsKey.empty()) {
        *error = "--tls-cert and --tls-key go together";
        return VEMSD_EXIT_USAGE;
    }
    // The check still works after setPassword has overwritten the argument, because it tests the
    // kept copy.
    if (!options->adminPassword.empty() && !options->adminPasswordFile.empty()) {
        *error = "--admin-password and --admin-password-file exclude each other";
        return VEMSD_EXIT_USAGE;
    }
    // The trace line is built only when the level returned here includes RAS1_STATE.
    int ras = RAS1_Sync(RAS1_THIS);
    char store[512];
    // Only this redacted copy of the store, in a 512-byte buffer, is traced; the raw store string
    // and the admin password never reach the trace.
    SQL1_RedactStore(options->store.c_str(), store, sizeof store);
    if (ras & RAS1_STATE)
        RAS1_Printf(RAS1_THIS, __LINE__, "home %s listen %s:%d store %s validate %d admin %s version %s tls %s",
                    options->home.c_str(), options->listen.c_str(), options->port, store,
                    options->validate ? 1 : 0, options->admin.c_str(), options->serverVersion.c_str(),
                    options->tlsCert.empty() ? "no" : options->tlsCert.c_str());
    // The result is 0 also when help or version was asked for; the caller tests those flags.
    return 0;
}
