// vemsaudit: "vemsd audit ..." (see vemsd.h), the audit trail of a hub store:
//
//   vemsd audit [--since TIME] [--user NAME] [--json]
//   options: --home DIR (default ./vems-home), --store FILE|URI (default HOME/hub.db)
//
// It reads the store directly, as `vemsd user list` does: whoever may read
// the store (its owner, or the database role) may read its trail, which
// makes it an administrator's command. Oldest row first; TIME is a UTC
// prefix ("2025-03-14", "2025-03-14T09:30"). Plain output is one line per
// row: TIME USER CLIENT HUB ACTION ROWS STATEMENT; --json one object a line.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/bss1.h"
#include "sql_client/sql1.h"
#include "trace/ras1.h"
#include "vemsd.h"

// Implements "vemsd audit", which reads a hub store's audit rows directly and prints them, and
// also the periodic removal of old audit rows. vemsdAuditCommand parses options with
// parseAuditArgs and resolves the store to a PostgreSQL URI or a "sqlite:"-prefixed file. It then
// hands printRow to SQL1_ReadAudit with the json flag as its context. vemsdExpireAudit is separate
// from the command: its caller invokes it repeatedly with its own timestamp variable, and it
// deletes rows older than KSH_AUDIT_DAYS at most once per 24 hours.
RAS1_UNIT("vemsaudit");

namespace fs = std::filesystem;

namespace {

const char kAuditUsage[] =
    "usage: vemsd audit [--since TIME] [--user NAME] [--json] [--home DIR] [--store FILE|URI]\n"
    "  --since TIME  rows at or after TIME (UTC, e.g. 2025-03-14 or 2025-03-14T09:30)\n"
    "  --user NAME   rows of this user only\n"
    "  --json        one JSON object per row\n"
    "  --home DIR    vemsd's home folder (default ./vems-home)\n"
    "  --store FILE|URI  the hub store (default HOME/hub.db), a file or a postgresql:// URI\n";

// An empty store means HOME/hub.db, resolved in vemsdAuditCommand.
struct AuditArgs {
    std::string home = "./vems-home", store, since, user;
    bool json = false, help = false;
};

int parseAuditArgs(int argc, char** argv, AuditArgs* a, std::string* error) {
    enum : int { kHome = 1, kStore, kSince, kUser, kJson, kHelp };
    const option longOptions[] = {{"home", required_argument, nullptr, kHome},
                                  {"store", required_argument, nullptr, kStore},
                                  {"since", required_argument, nullptr, kSince},
                                  {"user", required_argument, nullptr, kUser},
                                  {"json", no_argument, nullptr, kJson},
                                  {"help", no_argument, nullptr, kHelp},
                                  {nullptr, 0, nullptr, 0}};
    // A zero optind makes getopt_long restart its scan, so parsing works even after an earlier
    // getopt pass in the same process.
    optind = 0;
    // getopt prints nothing itself. The leading ":" in the optstring makes a missing option
    // argument return ':' instead of '?', and both land in the default branch.
    opterr = 0;
    int code;
    while ((code = getopt_long(argc, argv, ":h", longOptions, nullptr)) != -1) {
        switch (code) {
            case kHome: a->home = optarg; break;
            case kStore: a->store = optarg; break;
            case kSince: a->since = optarg; break;
            case kUser: a->user = optarg; break;
            case kJson: a->json = true; break;
            case kHelp:
            case 'h': a->help = true; break;
            default:
                *error = vemsdOptionError(code, argv[optind - 1]);
                return VEMSD_EXIT_USAGE;
        }
    }
    // Positional arguments are not accepted.
    if (optind < argc) {
        *error = std::string("unexpected argument '") + argv[optind] + "'";
        return VEMSD_EXIT_USAGE;
    }
    return 0;
}

void printRow(void* context, const SQL1_AuditRow* row) {
    // context points at AuditArgs::json, passed by vemsdAuditCommand.
    if (*static_cast<bool*>(context)) {
        std::printf("%s\n", SQL1_AuditJson(*row).c_str());
        return;
    }
    // A null or empty column prints as "-" so that it still shows as a field; time and statement
    // are printed as they are.
    auto dash = [](const char* t) { return t != nullptr && *t != '\0' ? t : "-"; };
    std::printf("%s %s %s %s %s %ld %s\n", row->time, dash(row->user), dash(row->client), dash(row->hub),
                dash(row->what), row->rows, row->statement);
}

}  // namespace

void vemsdExpireAudit(const std::string& store, long long* lastMillis) {
    constexpr long long kDay = 86400LL * 1000;
    long long now = BSS1_MonotonicMillis();
    // A stored 0 means "never ran". Otherwise the call returns until 24 hours of monotonic time
    // have passed.
    if (*lastMillis != 0 && now - *lastMillis < kDay) return;
    *lastMillis = now != 0 ? now : 1;
    const char* env = BSS1_GetEnv("KSH_AUDIT_DAYS", "90");
    char* end = nullptr;
    long days = std::strtol(env, &end, 10);
    // Empty text, trailing characters, negatives and values above 100000 fall back to 90, e.g.
    // "30d" gives 90 with a trace line. The upper bound also keeps the cast to int below safe.
    if (end == env || *end != '\0' || days < 0 || days > 100000) {
        RAS1_Printf(RAS1_THIS, __LINE__, "KSH_AUDIT_DAYS '%s' is not a number of days; 90 it is", env);
        days = 90;
    }
    // 0 turns expiry off. The timestamp was already updated, so the variable is read again only
    // after another 24 hours.
    if (days == 0) return;
    // Only these two URI prefixes go to a database server; anything else is a file path and gets
    // the "sqlite:" prefix.
    const bool server = store.rfind("postgresql://", 0) == 0 || store.rfind("postgres://", 0) == 0;
    long removed = 0;
    int rc = SQL1_ExpireAudit((server ? store : "sqlite:" + store).c_str(), static_cast<int>(days), &removed);
    // Failures are always traced; successes only when the unit's trace has RAS1_STATE.
    if (rc != SQL1_OK || (RAS1_Sync(RAS1_THIS) & RAS1_STATE))
        RAS1_Printf(RAS1_THIS, __LINE__, "audit rows older than %ld days: %ld removed, status %d %s", days, removed, rc,
                    rc != SQL1_OK ? SQL1_LastError() : "");
}

int vemsdAuditCommand(int argc, char** argv) {
    RAS1_FLOW(flow);
    AuditArgs a;
    std::string error;
    if (parseAuditArgs(argc, argv, &a, &error) != 0) {
        std::fprintf(stderr, "vemsd: %s\n%s", error.c_str(), kAuditUsage);
        return flow.rc(VEMSD_EXIT_USAGE);
    }
    if (a.help) {
        std::fputs(kAuditUsage, stdout);
        return flow.rc(VEMSD_EXIT_OK);
    }
    std::string store = a.store.empty() ? (fs::path(a.home) / "hub.db").string() : a.store;
    const bool server = store.rfind("postgresql://", 0) == 0 || store.rfind("postgres://", 0) == 0;
    std::error_code ec;
    // A file store is checked first so that a missing store gets its own message. A filesystem
    // error, swallowed into ec, makes exists false and takes the same path.
    if (!server && !fs::exists(store, ec)) {
        std::fprintf(stderr, "vemsd: no hub store at %s (vemsd makes it on its first start)\n", store.c_str());
        return flow.rc(VEMSD_EXIT_FAILED);
    }
    if (!server) store = "sqlite:" + store;
    // Empty since or user strings are passed as they are.
    int rc = SQL1_ReadAudit(store.c_str(), a.since.c_str(), a.user.c_str(), 0, printRow, &a.json);
    // The error text is copied before SQL1_Shutdown, so the message does not depend on what
    // shutdown leaves behind.
    std::string why = rc != SQL1_OK ? SQL1_LastError() : "";
    SQL1_Shutdown();
    if (rc != SQL1_OK) {
        std::fprintf(stderr, "vemsd audit: %s\n", why.c_str());
        return flow.rc(VEMSD_EXIT_FAILED);
    }
    return flow.rc(VEMSD_EXIT_OK);
}
