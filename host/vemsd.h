// vemsd: the host process of the gateway, standing in for the monitoring
// server. It prepares its home folder and hub store, describes the local
// server to the gateway through the anchor record, runs kshstart on a thread
// of its own and calls kshstop on SIGTERM or SIGINT. SIGHUP reopens the trace
// and access log files. "vemsd user ..." manages the store's users instead.
//
// The sources: vemsd.cpp (the run: store, anchor, gateway thread, signals),
// vemsopts.cpp (the command line), vemshome.cpp (the home folder and the data
// it is made from), vemslog.cpp (the access log), vemsuser.cpp (the user
// commands).
#pragma once

#include <string>

// Exit statuses.
enum : int {
    VEMSD_EXIT_OK = 0,      // stopped by a signal, everything ended
    VEMSD_EXIT_FAILED = 1,  // the home, the store or the gateway could not be set up
    VEMSD_EXIT_USAGE = 2,   // bad command line
};

struct VemsdOptions {
    std::string home = "./vems-home";
    std::string listen = "127.0.0.1";
    int port = 15200;
    std::string store;  // empty: HOME/hub.db
    bool validate = true;
    std::string admin = "sysadmin";
    std::string adminPassword;  // empty: a random one for a new store
    std::string adminPasswordFile;  // read at start into adminPassword (first line)
    std::string serverVersion = "06.30";
    std::string accessLog;  // empty: none; "-": standard output
    bool logJson = false;   // --log-format json: the access log as JSON lines
    std::string tlsCert, tlsKey;  // PEM files: HTTPS when given (both or neither)
    unsigned maxConnsPerIp = 32;  // open connections from one client address; 0: no limit
    unsigned requestTimeout = 30;  // seconds a whole request may take to arrive (1..3600)
    bool help = false;
    bool version = false;
    bool metricsOpen = false;  // /metrics without credentials
    std::string trustedProxies;  // comma-separated addresses whose X-Forwarded-For is believed
};

// Parses argv into *options (GNU long options: "--port N" and "--port=N").
// 0, or VEMSD_EXIT_USAGE with the reason in *error. The value of
// --admin-password is blotted out in argv once copied, so that the process
// list shows it no longer.
int vemsdParseOptions(int argc, char** argv, VemsdOptions* options, std::string* error);
// The usage text.
const char* vemsdUsage();
// The message for getopt_long's answer `code` (':' a missing value, else an
// unknown option) about `arg`, the argument it stopped at.
std::string vemsdOptionError(int code, const char* arg);
// "vemsd VERSION" and a line break.
const char* vemsdVersionLine();

// "vemsd user SUBCOMMAND ...": argv[0] is "user". The exit status.
int vemsdUserCommand(int argc, char** argv);
// "vemsd audit [--since TIME] [--user NAME] [--json]": argv[0] is "audit".
// The exit status.
int vemsdAuditCommand(int argc, char** argv);
// Removes the audit rows older than KSH_AUDIT_DAYS days (default 90; 0
// keeps them all) from the store at `store` (a file or a URI), when a day
// has passed since *lastMillis (a monotonic time it sets; 0 at first).
void vemsdExpireAudit(const std::string& store, long long* lastMillis);

// The folder vemsd copies its home and its new stores from: VEMSD_DATA_DIR,
// else share/createsit beside the folder of the vemsd binary
// (BIN/../share/createsit), the same below a build folder and an
// installation prefix.
std::string vemsdDataDir();
// Creates what is missing of the home folder from `dataDir` (never
// overwriting a file; a new home folder gets mode 0700, its parents the
// usual mode): HOME/HTML with the front end files and the hub list
// file, HOME/attrlib with the attribute files, HOME/servers.conf. 0, or
// VEMSD_EXIT_FAILED with the reason in *error.
int vemsdPrepareHome(const std::string& home, const std::string& dataDir, std::string* error);
// Sets the gateway's environment defaults for `home` (file directory,
// attribute directory); variables already set keep their values.
void vemsdSetEnvironment(const std::string& home);
// A random password of 16 letters and digits, or "" when the system gives no
// randomness.
std::string vemsdRandomPassword();
// Writes `password` to `path` with mode 0600 (the file must not exist yet).
// 0, or errno.
int vemsdWriteSecret(const std::string& path, const std::string& password);
// Reads the whole file at `path` into *text (at most `limit` bytes; a
// larger file is refused). 0, or errno (EFBIG for a file over the limit).
int vemsdReadFile(const std::string& path, size_t limit, std::string* text);
// The first line of the file at `path` (without its line break) as a
// password: 0, or 1 with the reason in *error (unreadable, or not 1 to 16
// characters).
int vemsdReadPasswordFile(const std::string& path, std::string* password, std::string* error);

// The access log: one line per ended request, written by the HTTP layer's
// request log hook (platform/http_server) from its network threads:
//   TIME CLIENT USER METHOD PATH STATUS BYTES MICROSECONDS
// TIME is local ISO 8601 with milliseconds and offset, USER "-" when none is
// known, PATH without the query string; bytes outside printable ASCII and
// blanks are written as \xHH so that a line always has its eight fields.
// Opens `path` ("-": standard output) for appending and installs the hook.
// 0, or errno.
// `json`: one JSON object per line instead (vemsdAccessJson).
int vemsdOpenAccessLog(const std::string& path, bool json = false);
// Opens the access log file again under its name (after log rotation); 0
// or errno (the old file is kept then).
int vemsdReopenAccessLog();
// One access log line for `entry` at wall time `nowMicros` (microseconds
// since the epoch), with its line break.
struct KDH1_request_log;
std::string vemsdAccessLine(const KDH1_request_log& entry, long long nowMicros);
// The same request as one JSON object and a line break (--log-format json):
//   {"time":"2025-03-14T09:30:00.125Z","client":"127.0.0.1","user":"sysadmin",
//    "method":"POST","path":"/","status":200,"bytes":1843,
//    "duration_seconds":0.002310,"request_id":"1f2a-42"}
// time in UTC (RFC 3339, milliseconds), user null when none is known; the
// request id is the process id and the request's number in the process,
// both in hex. Texts are JSON strings (BSS1_AppendJson), so that a line is
// always valid JSON.
std::string vemsdAccessJson(const KDH1_request_log& entry, long long nowMicros);
