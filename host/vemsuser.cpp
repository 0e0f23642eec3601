// vemsuser: "vemsd user ..." (see vemsd.h), the users of a hub store:
//
//   vemsd user add NAME [--admin]   a new user; the password is asked for
//   vemsd user passwd NAME          a new password
//   vemsd user remove NAME          the user's next logon is refused
//   vemsd user revoke NAME          the user's sessions and client tokens end
//   vemsd user list                 names and administrator flags
//   options: --home DIR (default ./vems-home), --store FILE (default HOME/hub.db)
//
// The store must exist (vemsd makes it on its first start). Each change is
// one transaction of the store, so a running vemsd keeps serving and sees
// the change at the user's next logon or use of a session (removing a user
// or changing a password ends the user's sessions too). A password comes from a prompt
// without echo when standard input is a terminal (asked twice), else from
// the first line of standard input.
#include <getopt.h>
#include <pwd.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "trace/ras1.h"
#include "secrets/sec1.h"
#include "sql_client/sql1.h"
#include "vemsd.h"

RAS1_UNIT("vemsuser");

namespace fs = std::filesystem;

namespace {

const char kUserUsage[] =
    "usage: vemsd user add NAME [--admin]   add a user (password from a prompt or standard input)\n"
    "       vemsd user passwd NAME          change a user's password\n"
    "       vemsd user remove NAME          remove a user\n"
    "       vemsd user revoke NAME          end a user's sessions and client tokens\n"
    "       vemsd user list                 list the users and their administrator flag\n"
    "  --home DIR    vemsd's home folder (default ./vems-home)\n"
    "  --store FILE|URI  the hub store (default HOME/hub.db), a file or a postgresql:// URI\n"
    "  --admin       (add) the user is an administrator\n";

struct UserArgs {
    std::string home = "./vems-home";
    std::string store;
    bool admin = false;
    bool help = false;
    std::vector<std::string> words;  // subcommand and name
};

// A password that wipes itself.
struct Secret {
    std::string text;
    Secret() = default;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() {
        if (!text.empty()) SEC1_Wipe(text.data(), text.size());
    }
};

int parseUserArgs(int argc, char** argv, UserArgs* a, std::string* error) {
    enum : int { kHome = 1, kStore, kAdmin, kHelp };
    const option longOptions[] = {{"home", required_argument, nullptr, kHome},
                                  {"store", required_argument, nullptr, kStore},
                                  {"admin", no_argument, nullptr, kAdmin},
                                  {"help", no_argument, nullptr, kHelp},
                                  {nullptr, 0, nullptr, 0}};
    optind = 0;
    opterr = 0;
    int code;
    while ((code = getopt_long(argc, argv, ":h", longOptions, nullptr)) != -1) {
        switch (code) {
        case kHome: a->home = optarg; break;
        case kStore: a->store = optarg; break;
        case kAdmin: a->admin = true; break;
        case kHelp:
        case 'h': a->help = true; break;
        default:
            *error = vemsdOptionError(code, argv[optind - 1]);
            return VEMSD_EXIT_USAGE;
        }
    }
    // argv[0] is "user"; the rest are the subcommand and its name.
    for (int i = optind; i < argc; ++i) a->words.emplace_back(argv[i]);
    if (a->help) return 0;
    static const struct {
        const char* word;
        size_t words;  // with the subcommand
    } kShapes[] = {{"add", 2}, {"passwd", 2}, {"remove", 2}, {"revoke", 2}, {"list", 1}};
    for (const auto& s : kShapes) {
        if (a->words.empty() || a->words[0] != s.word) continue;
        if (a->words.size() != s.words) {
            *error = std::string("vemsd user ") + s.word + (s.words == 2 ? " takes one user name" : " takes no name");
            return VEMSD_EXIT_USAGE;
        }
        if (a->admin && a->words[0] != "add") {
            *error = "--admin goes with vemsd user add";
            return VEMSD_EXIT_USAGE;
        }
        return 0;
    }
    *error = a->words.empty() ? "vemsd user needs a subcommand" : "no user subcommand '" + a->words[0] + "'";
    return VEMSD_EXIT_USAGE;
}

// Reads one line of standard input, without echo when it is a terminal.
bool readLine(const char* prompt, bool terminal, std::string* out) {
    termios saved{};
    if (terminal) {
        std::fputs(prompt, stderr);
        std::fflush(stderr);
        termios quiet{};
        tcgetattr(STDIN_FILENO, &saved);
        quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    bool ok = static_cast<bool>(std::getline(std::cin, *out));
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputc('\n', stderr);
    }
    if (ok && !out->empty() && out->back() == '\r') out->pop_back();
    return ok;
}

// The new password: asked twice at a terminal, else one line of standard input.
bool askPassword(const std::string& user, Secret* password, std::string* error) {
    const bool terminal = isatty(STDIN_FILENO) != 0;
    std::string prompt = "New password for " + user + ": ";
    if (!readLine(prompt.c_str(), terminal, &password->text) || password->text.empty()) {
        *error = "no password given";
        return false;
    }
    if (password->text.size() > 16) {
        *error = "a password has at most 16 characters";
        return false;
    }
    if (terminal) {
        Secret again;
        if (!readLine("Again: ", terminal, &again.text) || again.text != password->text) {
            *error = "the two passwords differ";
            return false;
        }
    }
    return true;
}

void printUser(void*, const char* userId, int admin, int enabled) {
    std::printf("%-16s %s%s\n", userId, admin ? "admin" : "-", enabled ? "" : " disabled");
}

// Runs the subcommand on the store; 0 or a store status.
int runSubcommand(const UserArgs& a, const std::string& store, std::string* error) {
    const std::string& what = a.words[0];
    const char* name = a.words.size() > 1 ? a.words[1].c_str() : "";
    if (what == "list") {
        std::printf("%-16s %s\n", "USER", "ADMIN");
        return SQL1_ListUsers(store.c_str(), printUser, nullptr);
    }
    if (what == "remove") return SQL1_RemoveUser(store.c_str(), name);
    if (what == "revoke") {
        int ended = 0;
        int rc = SQL1_RevokeSessions(store.c_str(), name, &ended);
        if (rc == SQL1_OK) std::printf("vemsd: %d session%s of %s ended\n", ended, ended == 1 ? "" : "s", name);
        return rc;
    }
    Secret password;
    if (!askPassword(name, &password, error)) return SQL1_ST_BADARG;
    return what == "add" ? SQL1_AddUser(store.c_str(), name, password.text.c_str(), a.admin ? 1 : 0, 0)
                         : SQL1_SetPassword(store.c_str(), name, password.text.c_str(), 0);
}

}  // namespace

int vemsdUserCommand(int argc, char** argv) {
    RAS1_FLOW(flow);
    UserArgs a;
    std::string error;
    if (parseUserArgs(argc, argv, &a, &error) != 0) {
        std::fprintf(stderr, "vemsd: %s\n%s", error.c_str(), kUserUsage);
        return flow.rc(VEMSD_EXIT_USAGE);
    }
    if (a.help) {
        std::fputs(kUserUsage, stdout);
        return flow.rc(VEMSD_EXIT_OK);
    }
    const std::string store = a.store.empty() ? (fs::path(a.home) / "hub.db").string() : a.store;
    std::error_code ec;
    const bool server = store.rfind("postgresql://", 0) == 0 || store.rfind("postgres://", 0) == 0;
    if (!server && !fs::exists(store, ec)) {
        std::fprintf(stderr, "vemsd: no hub store at %s (vemsd makes it on its first start)\n", store.c_str());
        return flow.rc(VEMSD_EXIT_FAILED);
    }
    // The audit trail names the account that ran the command, from this machine.
    const passwd* pw = getpwuid(geteuid());
    SQL1_SetAuditActor(pw != nullptr ? pw->pw_name : "*LOCAL", "local");
    int rc = runSubcommand(a, store, &error);
    SQL1_Shutdown();
    if (rc != SQL1_OK) {
        std::fprintf(stderr, "vemsd user %s: %s\n", a.words[0].c_str(), !error.empty() ? error.c_str() : SQL1_LastError());
        return flow.rc(VEMSD_EXIT_FAILED);
    }
    if (a.words[0] != "list" && a.words[0] != "revoke") std::printf("vemsd: user %s %s\n", a.words[1].c_str(),
                                          a.words[0] == "add" ? "added" : a.words[0] == "remove" ? "removed" : "changed");
    return flow.rc(VEMSD_EXIT_OK);
}
