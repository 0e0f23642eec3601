// opcli: the command-line framework.
//
//   opcli login --server URL --user USER [--password-stdin | --password PASS]
//               [--cacert FILE | --insecure]
//   opcli logout
//   opcli createsit [--dry-run] ([--atomic] -i FILE|DIR ... | -s NAME -b BASE [-p NAME=VALUE ...])
//   opcli exportsit (-s NAME [-o FILE] | -s NAME ... -d DIR | --all -d DIR)
//   opcli help [COMMAND], opcli --help, opcli COMMAND --help, opcli --version
//
// Exit status: 0 when the command succeeded, 2 for a command line that is
// wrong (opcli's own, or one the command refuses as such), 1 for any other
// failure. Help needs no login.
//
// Where things are found at run time:
//   session       $OPCLI_HOME/session (default ~/.opcli/session)
//   command module $OPCLI_MODULE_PATH (a ':'-list of folders, or the path of
//                 the library itself), else ../LIBDIR beside the opcli binary,
//                 else the binary's own folder, else the loader's search path
//   message files $OPCLI_MSGDIR, else ../share/createsit beside the binary,
//                 else the binary's own folder
//   trace         $RAS1_LOG, else $OPCLI_HOME/trace.log (levels: $RAS1_TRACE)
#include <dlfcn.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <termios.h>
#include <unicode/ucnv.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/bss1.h"
#include "soap_client/ksh1.h"
#include "kuimsg.h"
#include "kuisupport.h"
#include "opclictx.h"
#include "opclitoken.h"
#include "secrets/sec1.h"
#include "trace/ras1.h"

RAS1_UNIT("opcli");

namespace {

const char kModuleFile[] = "libcreatesit.so";
const char kMessageFile[] = "kuicreatesitErr.xml";  // also opcli's own messages (044E)
const char kDryRun[] = "--dry-run";
// The gateway takes user ids and passwords of at most 16 characters.
constexpr size_t kMaxCredential = 16;

// Exit statuses.
enum : int {
    kExitOk = 0,
    kExitFailed = 1,  // the command ran and failed
    kExitUsage = 2,   // the command line is wrong
};

// The createsit command's messages about its command line (an option
// missing, combined with another or malformed; a property name or value it
// refuses; a name too long or not fit for the hub's version): the run ends
// as a usage error. 040 (too long) is one when its value names -p or -s.
const char* const kUsageMessages[] = {"001", "002", "006", "015", "016", "019", "022", "024", "027", "028",
                                      "029", "030", "031", "032", "035", "036", "037", "038", "051", "105"};
// opcli's own message about a session folder it does not trust.
const char kUnsafeSessionDir[] = "044E@S";

// The command entry of a command module.
using CommandEntry = int (*)(int argc, char** argv, char* msgBuf, char** respSlot, int, void*, char* done, void*,
                             void* serverCtx);

std::string binaryDir() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = '\0';
    std::string p(path);
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

bool readable(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

std::string messageDir() {
    const char* env = BSS1_GetEnv("OPCLI_MSGDIR", nullptr);
    if (env) return env;
    std::string bin = binaryDir();
    std::string share = bin + "/../share/createsit";
    if (readable(share + "/" + kMessageFile)) return share;
    return bin;
}

std::vector<std::string> moduleCandidates() {
    std::vector<std::string> out;
    const char* env = BSS1_GetEnv("OPCLI_MODULE_PATH", nullptr);
    if (env) {
        std::string list(env);
        size_t pos = 0;
        while (pos <= list.size()) {
            size_t colon = list.find(':', pos);
            std::string item = list.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
            if (!item.empty()) {
                bool isLibrary = item.size() > 3 && item.compare(item.size() - 3, 3, ".so") == 0;
                out.push_back(isLibrary ? item : item + "/" + kModuleFile);
            }
            if (colon == std::string::npos) break;
            pos = colon + 1;
        }
    }
    std::string bin = binaryDir();
    out.push_back(bin + "/../" CSIT_LIBDIR "/" + kModuleFile);
    out.push_back(bin + "/" + kModuleFile);
    out.push_back(kModuleFile);  // the loader's own search path
    return out;
}

// The process's code page is what the command converts its arguments from.
// Under the plain C locale that is ASCII, which would turn every non-ASCII
// byte of a name into a substitute; such a process is taken to speak UTF-8.
void setUpCodePage() {
    setlocale(LC_ALL, "");
    const char* cs = nl_langinfo(CODESET);
    if (!cs || strcmp(cs, "ANSI_X3.4-1968") == 0 || strcasecmp(cs, "US-ASCII") == 0 || strcasecmp(cs, "ASCII") == 0)
        ucnv_setDefaultName("UTF-8");
}

// Trace lines are diagnostics, not output: unless RAS1_LOG names a file they
// go to trace.log in the session folder (when it can be made and others
// cannot change it), so that the terminal shows only the command's own
// messages.
void setUpTrace() {
    if (BSS1_GetEnv("RAS1_LOG", nullptr) || OPCLI_CheckSessionDir() != OPCLI_OK) return;
    std::string dir = OPCLI_SessionDir();
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 && mkdir(dir.c_str(), 0700) != 0) return;
    RAS1_Configure(nullptr, (dir + "/trace.log").c_str());
}

// A session folder that others may change is not used (OPCLI_CheckSessionDir):
// the coded message says so and how to fix it. The exit status.
int refuseSessionDir() {
    KUI_MessageFile messages;
    (void)messages.load(KUI_MessagePath(messageDir(), kMessageFile));
    const std::string coded = std::string(kUnsafeSessionDir) + "@1@" + OPCLI_SessionDir();
    std::string line;
    (void)messages.render(coded.c_str(), "", &line);
    fputs(line.c_str(), stderr);
    return kExitFailed;
}

// --- help texts

const char kUsage[] =
    "usage: opcli COMMAND [ARGUMENTS]\n"
    "commands:\n"
    "  login      log in to a hub monitoring server and keep the session\n"
    "  logout     end the session on the server and forget it\n"
    "  createsit  create a situation on the hub monitoring server\n"
    "  exportsit  write situations of the hub as export files\n"
    "  help       explain a command: opcli help COMMAND (or opcli COMMAND --help)\n"
    "opcli --version prints the version. Exit status: 0 success, 1 failure,\n"
    "2 wrong command line.\n";

const char kLoginHelp[] =
    "opcli login --server URL --user USER [--password-stdin | --password PASS]\n"
    "            [--cacert FILE | --insecure]\n"
    "  Logs in to the hub monitoring server whose SOAP service answers at URL\n"
    "  (e.g. https://hub.example:15200/). The password is traded for a client\n"
    "  token of the server, and the login is checked with a harmless query; a\n"
    "  server that cannot be reached or refuses the login keeps no session\n"
    "  (exit status 1).\n"
    "  The password: with --password-stdin the first line of standard input;\n"
    "  else the environment variable OPCLI_PASSWORD; else it is asked for\n"
    "  without echo when standard input is a terminal, or read from its first\n"
    "  line. --password PASS works too, but shows the password to other users\n"
    "  of the machine while opcli starts.\n"
    "  An https server's certificate is always checked: against the system's\n"
    "  certificate authorities, or those in FILE (PEM) with --cacert FILE.\n"
    "  --insecure turns the check off (anyone on the way could read the\n"
    "  password and the token). The later commands of the session check the\n"
    "  same way.\n"
    "  The session is kept in $OPCLI_HOME/session (default ~/.opcli/session),\n"
    "  mode 0600: the server, the user and the token, never the password. The\n"
    "  token lasts until it is left unused too long or grows too old (the\n"
    "  server's KSH_TOKEN_EXPIRY and KSH_TOKEN_MAX_AGE), or until opcli logout\n"
    "  or vemsd user revoke ends it; then the commands ask you to log in again.\n";

const char kLogoutHelp[] =
    "opcli logout\n"
    "  Ends the session's token on the server and removes the session kept by\n"
    "  opcli login. When the server cannot be reached the session is removed\n"
    "  all the same, and the token stays valid on the server until it expires\n"
    "  (exit status 1).\n";

const char kCreatesitHelp[] =
    "opcli createsit [--dry-run] [--atomic] -i FILE|DIR [FILE|DIR ...]\n"
    "opcli createsit [--dry-run] -s NAME -b BASE [-p NAME=VALUE ...]\n"
    "  Creates a situation on the hub monitoring server you are logged in to.\n"
    "\n"
    "  -i, --import FILE       create the situation a situation export file\n"
    "                          describes (cannot be combined with -s, -b, -p);\n"
    "                          several files, or a folder (its *.xml files in\n"
    "                          name order), make a set: one login, one line a\n"
    "                          file, a summary; each file all or nothing\n"
    "  --atomic                the whole set or nothing: the first file that\n"
    "                          fails ends it and the situations created before\n"
    "                          it are removed again\n"
    "  -s, --situation NAME    name of the new situation; a name of more than 31\n"
    "                          characters or with characters outside Latin-1 is\n"
    "                          a long name, kept beside a generated short name\n"
    "                          (servers of version 06.21 and later)\n"
    "  -b, --basedon BASE      existing situation to copy (required with -s)\n"
    "  --dry-run               check everything and show the statements that\n"
    "                          would write the situation, without sending them:\n"
    "                          nothing is written\n"
    "  -p, --property, --properties NAME=VALUE ...\n"
    "                          properties that replace the base's values; -p\n"
    "                          must be the last option (at most 7 pairs):\n"
    "      DESC, DESCRIPTION   description\n"
    "      INTERVAL            sampling interval DDD/HHMMSS, e.g. 000/001500\n"
    "      FORMULA             predicate formula (not empty)\n"
    "      DISTRIBUTION        comma list of managed systems and lists; a blank\n"
    "                          value distributes the situation nowhere\n"
    "      ADVICE              expert advice\n"
    "      ACTION              action command (empty: none)\n"
    "      RUNONSTART          YES or NO\n"
    "      SITINFO             KEY=VALUE items separated by ';': SEV (Fatal,\n"
    "                          Critical, Minor, Warning, Harmless, Informational,\n"
    "                          Unknown), TFWD (Y or N), TDST (event destination\n"
    "                          ids), ATOM (attribute name), COUNT (positive)\n"
    "\n"
    "  Options are recognised in any letter case. The result is one message;\n"
    "  when an export file or a property value is refused, a line under it\n"
    "  names the column or property, its value and the rule it breaks.\n"
    "  Exit status: 0 when the situation was created; 2 for a mistake in the\n"
    "  command line (an option, a property name or value, a name); 1 for a\n"
    "  file, the server or the store.\n";

const char kExportsitHelp[] =
    "opcli exportsit -s NAME [-o FILE]\n"
    "opcli exportsit -s NAME [-s NAME ...] -d DIR\n"
    "opcli exportsit --all -d DIR\n"
    "  Writes situations of the hub you are logged in to as situation export\n"
    "  files, which opcli createsit -i creates again on this hub or another.\n"
    "\n"
    "  -s, --situation NAME    the situation, by its name or its long name\n"
    "  -o, --output FILE       the file to write (one situation); without -o and\n"
    "                          -d the file goes to standard output and the\n"
    "                          messages to standard error\n"
    "  -d, --directory DIR     one file per situation in DIR, named after the\n"
    "                          situation's short name: letters, digits, _ and -\n"
    "                          as they are, any other byte as %XX, then .xml\n"
    "  --all                   every situation of the hub (with -d)\n"
    "\n"
    "  A name the hub does not know is reported and nothing is written for it;\n"
    "  the others still are. A file is written whole or not at all: a failed\n"
    "  write leaves a file that was there before as it was.\n"
    "  Exit status: 0 when every situation was exported; 2 for a mistake in\n"
    "  the command line; 1 otherwise.\n";

const char kHelpHelp[] =
    "opcli help [COMMAND]\n"
    "  Lists the commands, or explains one of them.\n";

// --- commands

int runLogin(int argc, char** argv);
int runLogout(int argc, char** argv);
int runCreatesit(int argc, char** argv);
int runExportsit(int argc, char** argv);
int runHelp(int argc, char** argv);

struct Command {
    const char* name;
    int (*run)(int argc, char** argv);  // argv[0] is "opcli", argv[1] the command
    const char* help;
};

const Command kCommands[] = {
    {"login", runLogin, kLoginHelp},
    {"logout", runLogout, kLogoutHelp},
    {"createsit", runCreatesit, kCreatesitHelp},
    {"exportsit", runExportsit, kExportsitHelp},
    {"help", runHelp, kHelpHelp},
};

const Command* findCommand(const char* name) {
    for (const Command& c : kCommands)
        if (strcmp(c.name, name) == 0) return &c;
    return nullptr;
}

int runHelp(int argc, char** argv) {
    if (argc < 3) {
        fputs(kUsage, stdout);
        return kExitOk;
    }
    const Command* c = findCommand(argv[2]);
    if (!c) {
        fprintf(stderr, "opcli: no command named %s\n%s", argv[2], kUsage);
        return kExitUsage;
    }
    fputs(c->help, stdout);
    return kExitOk;
}

// "opcli COMMAND --help" (anywhere after the command) or "opcli COMMAND -h".
bool asksForHelp(int argc, char** argv) {
    for (int i = 2; i < argc; ++i)
        if (strcmp(argv[i], "--help") == 0 || (i == 2 && strcmp(argv[i], "-h") == 0)) return true;
    return false;
}

// Asks the server for its hub node with the context's token: 0 with *hub, 4
// no gateway answers (unreachable, or an answer that is not SOAP), 7 refused.
int verifyLogin(OPCLI_Context* ctx, std::string* hub) {
    std::vector<char> buf(KUI_MSGBUF_SIZE, '\0');
    snprintf(buf.data(), buf.size(), "<![CDATA[SELECT VALUE FROM SYSTEM.SERVERINFO WHERE NAME = \"HUBNODE\"]]>");
    char* reply = nullptr;
    int rc = issueSoapRequest(ctx, buf.data(), 0, &reply, nullptr);
    if (ctx->tokenRefused) return KUI_SERVER;
    if (rc != KUI_OK || !reply) return KUI_COMM;
    // A SOAP fault is the gateway's refusal; any other answer is not a gateway's.
    if (!strstr(reply, "</TABLE>")) rc = strstr(reply, "Fault>") ? KUI_SERVER : KUI_COMM;
    char** values = nullptr;
    int count = 0;
    if (rc == KUI_OK && parseSoapResponseIntoArray(reply, &count, 1, &values) == 0 && count > 0) *hub = values[0];
    releaseSoapResponseArray(values, count);
    free(reply);
    return rc;
}

// One line of standard input into *out, without its line break; at a
// terminal after `prompt` (on standard error) and without echo.
bool readPasswordLine(const char* prompt, bool terminal, std::string* out) {
    termios saved{};
    bool quiet = terminal && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        fputs(prompt, stderr);
        fflush(stderr);
    }
    if (quiet) {
        termios noEcho = saved;
        noEcho.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &noEcho);
    }
    bool ok = static_cast<bool>(std::getline(std::cin, *out));
    if (quiet) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    if (terminal) fputc('\n', stderr);
    if (!ok) out->clear();
    if (!out->empty() && out->back() == '\r') out->pop_back();
    return ok;
}

// What opcli login was told.
struct LoginArgs {
    ~LoginArgs() {
        if (!password.empty()) SEC1_Wipe(&password[0], password.size());
    }
    OPCLI_Session session;
    std::string password;
    bool havePassword = false;  // --password
    bool passwordStdin = false;
};

// Parses the arguments of opcli login; 0 or kExitUsage (reported). The value
// of --password is blotted out in argv once copied: other users of the
// machine see a process's arguments.
int parseLoginArgs(int argc, char** argv, LoginArgs* a) {
    OPCLI_Session& s = a->session;
    struct Flag {
        const char* name;
        std::string* value;  // null: a switch
        bool* on;
    } flags[] = {{"--server", &s.server, nullptr},     {"--user", &s.user, nullptr},
                 {"--password", &a->password, &a->havePassword}, {"--cacert", &s.caFile, nullptr},
                 {"--password-stdin", nullptr, &a->passwordStdin}, {"--insecure", nullptr, &s.insecure}};
    for (int i = 2; i < argc; i++) {
        bool known = false;
        for (Flag& f : flags) {
            size_t n = strlen(f.name);
            char* value = nullptr;
            if (f.value == nullptr && strcmp(argv[i], f.name) == 0) {
                *f.on = true;
                known = true;
                break;
            }
            if (f.value == nullptr) continue;
            if (strcmp(argv[i], f.name) == 0 && i + 1 < argc) value = argv[++i];
            else if (strncmp(argv[i], f.name, n) == 0 && argv[i][n] == '=') value = argv[i] + n + 1;
            else continue;
            *f.value = value;
            if (f.on != nullptr) *f.on = true;
            if (f.value == &a->password) memset(value, 'x', strlen(value));
            known = true;
            break;
        }
        if (!known) {
            fprintf(stderr, "opcli login: unexpected argument %s\n%s", argv[i], kLoginHelp);
            return kExitUsage;
        }
    }
    const char* problem = nullptr;
    bool https = s.server.compare(0, 8, "https://") == 0;
    if (!https && s.server.compare(0, 7, "http://") != 0) problem = "--server must be an http:// or https:// URL";
    else if (s.user.empty() || s.user.size() > kMaxCredential) problem = "--user must have 1 to 16 characters";
    else if (a->havePassword && a->passwordStdin) problem = "--password and --password-stdin exclude each other";
    else if (!s.caFile.empty() && s.insecure) problem = "--cacert and --insecure exclude each other";
    else if ((!s.caFile.empty() || s.insecure) && !https)
        problem = "--cacert and --insecure go with an https:// server";
    if (problem != nullptr) {
        fprintf(stderr, "opcli login: %s\n", problem);
        return kExitUsage;
    }
    return kExitOk;
}

// The password of opcli login from where it was asked to come: --password,
// --password-stdin, OPCLI_PASSWORD, a prompt at a terminal, or the first
// line of standard input.
void takePassword(LoginArgs* a) {
    std::string& password = a->password;
    if (a->havePassword) return;
    const char* env = BSS1_GetEnv("OPCLI_PASSWORD", nullptr);
    if (!a->passwordStdin && env != nullptr) {
        password = env;
        return;
    }
    bool terminal = !a->passwordStdin && isatty(STDIN_FILENO) != 0;
    (void)readPasswordLine("Password: ", terminal, &password);
}

// Trades the password for a client token and checks it with the hub node
// query: 0 with s->token and s->hub, else the failure reported (no session
// kept) and kExitFailed. A token the check does not accept is ended again.
int takeToken(OPCLI_Context* ctx, const std::string& password, OPCLI_Session* s) {
    int rc = OPCLI_RequestToken(ctx, password, &s->token);
    if (rc == OPCLI_TOKEN_OK) {
        ctx->token = s->token;
        int vrc = verifyLogin(ctx, &s->hub);
        rc = vrc == KUI_OK ? OPCLI_TOKEN_OK : vrc == KUI_SERVER ? OPCLI_TOKEN_REFUSED : OPCLI_TOKEN_NOGATEWAY;
        if (rc != OPCLI_TOKEN_OK && !ctx->tokenRefused) (void)OPCLI_EndToken(ctx);
    }
    if (rc == OPCLI_TOKEN_OK) return kExitOk;
    const char* server = s->server.c_str();
    if (rc == OPCLI_TOKEN_REFUSED)
        fprintf(stderr, "opcli login: the server at %s refused the login of %s; no session kept\n", server,
                s->user.c_str());
    else if (rc == OPCLI_TOKEN_UNREACHABLE && ctx->lastTransport == KSH1_TLSFAILED)
        fprintf(stderr,
                "opcli login: no trusted TLS connection to %s (is its certificate signed by %s?); no session kept\n",
                server, s->caFile.empty() ? "a certificate authority of this system" : s->caFile.c_str());
    else if (rc == OPCLI_TOKEN_NOGATEWAY && ctx->token.empty())
        fprintf(stderr,
                "opcli login: the server at %s gave no client token (not a SOAP gateway, or one older than this "
                "opcli); no session kept\n",
                server);
    else
        fprintf(stderr, "opcli login: no SOAP gateway answers at %s; no session kept\n", server);
    return kExitFailed;
}

int runLogin(int argc, char** argv) {
    LoginArgs a;
    OPCLI_Session& s = a.session;
    if (int rc = parseLoginArgs(argc, argv, &a); rc != kExitOk) return rc;
    takePassword(&a);
    if (a.password.size() > kMaxCredential) {
        fprintf(stderr, "opcli login: a password has at most %zu characters\n", kMaxCredential);
        return kExitUsage;
    }
    if (!s.caFile.empty()) {
        // Later commands may run from another folder.
        s.caFile = std::filesystem::absolute(s.caFile).lexically_normal().string();
        if (!readable(s.caFile)) {
            fprintf(stderr, "opcli login: the CA file %s cannot be read\n", s.caFile.c_str());
            return kExitFailed;
        }
    }
    // What an earlier login kept its password in goes first, whatever the outcome.
    (void)OPCLI_RemoveOldSession();
    OPCLI_Session earlier;
    const bool replacing = OPCLI_LoadSession(&earlier) == OPCLI_OK;
    OPCLI_Context ctx;
    ctx.useSession(s);
    if (takeToken(&ctx, a.password, &s) != kExitOk) return kExitFailed;
    if (OPCLI_SaveSession(s) != OPCLI_OK) {
        (void)OPCLI_EndToken(&ctx);
        fprintf(stderr, "opcli login: the session cannot be saved in %s\n", OPCLI_SessionDir().c_str());
        return kExitFailed;
    }
    if (replacing) {
        // The token of the session this login replaces ends on its server
        // (when that server cannot hear it, it expires there on its own).
        OPCLI_Context old;
        old.useSession(earlier);
        (void)OPCLI_EndToken(&old);
        SEC1_Wipe(earlier.token.data(), earlier.token.size());
    }
    printf("Logged in to %s as %s.\n", s.hub.empty() ? s.server.c_str() : s.hub.c_str(), s.user.c_str());
    return kExitOk;
}

// Ends the session's token on the server, then removes the session, also
// when the server could not end it (said so, status 1). A session that
// cannot be read (one of an earlier login) is only removed.
int runLogout(int argc, char**) {
    if (argc > 2) {
        fprintf(stderr, "opcli logout takes no arguments\n");
        return kExitUsage;
    }
    OPCLI_Session s;
    int ended = OPCLI_TOKEN_OK;
    if (OPCLI_LoadSession(&s) == OPCLI_OK) {
        OPCLI_Context ctx;
        ctx.useSession(s);
        ended = OPCLI_EndToken(&ctx);
    }
    int rc = OPCLI_RemoveSession();
    if (rc == OPCLI_FAULT) {
        fprintf(stderr, "opcli logout: the session in %s cannot be removed\n", OPCLI_SessionDir().c_str());
        return kExitFailed;
    }
    if (ended != OPCLI_TOKEN_OK) {
        fprintf(stderr,
                "opcli logout: the server at %s %s; its token stays valid there until it expires. The local "
                "session is removed.\n",
                s.server.c_str(), ended == OPCLI_TOKEN_UNREACHABLE ? "cannot be reached" : "did not end the session");
        return kExitFailed;
    }
    printf(rc == OPCLI_OK ? "Logged out.\n" : "No session to remove.\n");
    return kExitOk;
}

// Whether the coded result message is one about the command line.
bool usageMessage(const char* coded) {
    for (const char* number : kUsageMessages)
        if (strncmp(coded, number, 3) == 0) return true;
    return strncmp(coded, "040E@S@1@-p", 11) == 0 || strncmp(coded, "040E@S@1@-s", 11) == 0;
}

// Loads the command module and finds `symbol` in it. The module stays loaded
// until the process ends: opcli runs one command, and the libraries under
// the module keep process-wide caches that must stay reachable.
CommandEntry loadCommand(const char* symbol) {
    std::string errors;
    for (const std::string& path : moduleCandidates()) {
        bool bare = path.find('/') == std::string::npos;
        if (!bare && !readable(path)) continue;
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle) {
            void* sym = dlsym(handle, symbol);
            if (sym) return reinterpret_cast<CommandEntry>(sym);
            errors += path + ": no entry " + symbol + "\n";
            dlclose(handle);
        } else {
            const char* e = dlerror();
            errors += std::string(e ? e : path.c_str()) + "\n";
        }
    }
    fprintf(stderr, "opcli: the command module %s cannot be loaded\n%s", kModuleFile, errors.c_str());
    return nullptr;
}

// A command of the module: its entry, its message file and its coded "not
// logged in" message for the command line given.
struct ModuleCommand {
    const char* entry;
    const char* messageFile;
    const char* (*notLoggedIn)(int argc, char** argv);
};

// Results that say rows of the run were left on the server (041E, 048E).
bool leavesRows(const char* coded) { return strncmp(coded, "041E", 4) == 0 || strncmp(coded, "048E", 4) == 0; }

// The result line(s) of a run, in *out; its severity. After the server
// refused the session's token the run ends with the command's "not logged
// in" message, under a result that says rows were left behind.
char renderResult(const KUI_MessageFile& messages, OPCLI_Context& ctx, const char* coded, const std::string& notLoggedIn,
                  std::string* out) {
    const std::string& hub = ctx.hub.empty() ? ctx.serverUrl : ctx.hub;
    out->clear();
    if (ctx.tokenRefused && leavesRows(coded)) {
        (void)messages.render(coded, hub, out);
        *out += KUI_TakeDetail(&ctx);
    }
    if (ctx.tokenRefused) (void)KUI_TakeDetail(&ctx);  // a detail of a result not shown
    std::string line;
    char severity = messages.render(ctx.tokenRefused ? notLoggedIn.c_str() : coded, hub, &line);
    *out += line + KUI_TakeDetail(&ctx);
    return severity;
}

// Runs a command of the module with the session as its server context and
// renders its coded result (and the detail line under it). Info goes to
// standard output unless `quiet` (the command writes its own output there).
int runModule(int argc, char** argv, const ModuleCommand& command, bool quiet) {
    OPCLI_Context ctx;
    ctx.messageDir = messageDir();
    OPCLI_Session s;
    int src = OPCLI_LoadSession(&s);
    if (src == OPCLI_OK) ctx.useSession(s);
    else if (src != OPCLI_NOTFOUND)
        fprintf(stderr, "opcli: the session in %s is not usable; log in again\n", OPCLI_SessionDir().c_str());
    OPCLI_Context::setActive(&ctx);

    CommandEntry entry = loadCommand(command.entry);
    if (!entry) return kExitFailed;

    // The command may trim its arguments in place: it gets copies. The
    // framework's own option --dry-run is taken out; the support library
    // acts on it (see OPCLI_Context::dryRun).
    std::vector<std::unique_ptr<char[]>> owned;
    std::vector<char*> args;
    for (int i = 0; i < argc; i++) {
        if (i >= 2 && strcmp(argv[i], kDryRun) == 0) {
            ctx.dryRun = true;
            continue;
        }
        const char* a = i == 0 ? "opcli" : argv[i];
        size_t n = strlen(a) + 1;
        owned.emplace_back(new char[n]);
        memcpy(owned.back().get(), a, n);
        args.push_back(owned.back().get());
    }
    const int count = (int)args.size();
    args.push_back(nullptr);
    std::vector<char> msg(KUI_MSGBUF_SIZE, '\0');
    char* slot = nullptr;
    char done = 'N';
    int rc = entry(count, args.data(), msg.data(), &slot, 0, nullptr, &done, nullptr, &ctx);
    msg.back() = '\0';
    if (ctx.dryRun) KUI_MarkDryRun(msg.data());
    if (done != 'Y') fprintf(stderr, "opcli: %s did not complete\n", command.entry);

    KUI_MessageFile messages;
    if (messages.load(KUI_MessagePath(ctx.messageDir, command.messageFile)) != 0)
        fprintf(stderr, "opcli: the message file %s cannot be read; the result is shown coded\n", command.messageFile);
    std::string line;
    char severity = renderResult(messages, ctx, msg.data(), command.notLoggedIn(argc, argv), &line);
    fputs(line.c_str(), severity == 'I' && !quiet ? stdout : stderr);
    OPCLI_Context::setActive(nullptr);
    if (ctx.tokenRefused) return kExitFailed;
    if (rc == 0 && done == 'Y') return kExitOk;
    return usageMessage(msg.data()) ? kExitUsage : kExitFailed;
}

// createsit says 003E when given -s NAME, else 008E.
const char* createsitNotLoggedIn(int argc, char** argv) {
    for (int i = 2; i + 1 < argc; i++)
        if (strcasecmp(argv[i], "-s") == 0 || strcasecmp(argv[i], "--situation") == 0) return "003E@S";
    return "008E@S";
}

const char* exportsitNotLoggedIn(int, char**) { return "107E@S"; }

int runCreatesit(int argc, char** argv) {
    return runModule(argc, argv, {"createsit", kMessageFile, createsitNotLoggedIn}, false);
}

// Without -o and -d the export goes to standard output: the messages go to
// standard error.
int runExportsit(int argc, char** argv) {
    bool toFile = false;
    for (int i = 2; i < argc; i++)
        for (const char* o : {"-o", "--output", "-d", "--directory"})
            if (strcmp(argv[i], o) == 0) toFile = true;
    return runModule(argc, argv, {"exportsit", "kuiexportsitErr.xml", exportsitNotLoggedIn}, !toFile);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(kUsage, stdout);
        return kExitOk;
    }
    if (argc >= 2 && strcmp(argv[1], "--version") == 0) {
        printf("opcli %s\n", CSIT_VERSION);
        return kExitOk;
    }
    setUpCodePage();
    setUpTrace();
    if (argc < 2) {
        fputs(kUsage, stderr);
        return kExitUsage;
    }
    const Command* c = findCommand(argv[1]);
    if (!c) {
        fprintf(stderr, "opcli: no command named %s\n%s", argv[1], kUsage);
        return kExitUsage;
    }
    if (asksForHelp(argc, argv)) {
        fputs(c->help, stdout);
        return kExitOk;
    }
    if (c->run != runHelp && OPCLI_CheckSessionDir() == OPCLI_UNSAFE) return refuseSessionDir();
    int ras = RAS1_Sync(RAS1_THIS);
    RAS1_TRACE_IF(ras, RAS1_STATE, "opcli %s", argv[1]);
    return c->run(argc, argv);
}
