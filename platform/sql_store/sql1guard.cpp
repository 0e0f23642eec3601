// sql1guard: what keeps password checks from being used against the
// process: the count of failed logons per user and client address with its
// back-off, counted in the store so that every process on it shares them,
// and the verification slots that bound how many Argon2 verifications (each
// tens of milliseconds and 64 MiB) run at once in the process.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "base/bss1.h"
#include "trace/ras1.h"
#include "sql_store/sql1int.h"

RAS1_UNIT("sql1guard");

namespace {

// The verification slots of the process.
struct Slots {
    BSS1_Mutex mu;
    BSS1_Condition freed;
    int inUse GUARDED_BY(mu) = 0;
    int limit GUARDED_BY(mu) = 0;  // set on first use
    int peak GUARDED_BY(mu) = 0;
};

Slots& slots() {
    static Slots* s = new Slots;  // never destroyed: a verification may still end at exit
    return *s;
}

int coreCount() {
    BSS1_HostInfo info{};
    return BSS1_Info(&info) == 0 && info.cpuCount > 0 ? info.cpuCount : 1;
}

// A key's row of CSIT_LOGON_GUARD.
struct GuardRow {
    long long failures = 0, windowStart = 0, lastFailure = 0, backoff = 0, blockedUntil = 0;
};

long long number(const char* const* v, int n, int i) { return std::atoll(Sql1_RowText(v, n, i).c_str()); }

}  // namespace

// ---------------------------------------------------------------------------
// Failed logons, counted in the store
// ---------------------------------------------------------------------------

const char* const Sql1LogonGuard::kBlockTerm =
    "(SELECT max(BLOCKEDUNTIL) FROM CSIT_LOGON_GUARD WHERE GUARDKEY IN (?, ?))";

// One failure of `key`: the fifth within its window blocks it.
int Sql1LogonGuard::count(Sql1Tx& tx, const std::string& key, time_t now) {
    GuardRow e;
    int rc = tx.run("SELECT FAILURES, WINDOWSTART, LASTFAILURE, BACKOFF, BLOCKEDUNTIL FROM CSIT_LOGON_GUARD "
                    "WHERE GUARDKEY = ?",
                    {key}, [&](const char* const* v, int n) {
                        e = GuardRow{number(v, n, 0), number(v, n, 1), number(v, n, 2), number(v, n, 3), number(v, n, 4)};
                    });
    if (rc != SQL1_OK) return rc;
    if (e.failures == 0 || now - e.windowStart >= kWindow) {
        e.failures = 0;
        e.windowStart = now;
    }
    e.failures++;
    e.lastFailure = now;
    if (e.failures >= kFailures) {
        e.backoff = e.backoff == 0 ? kFirstBackoff : std::min<long long>(e.backoff * 2, kMaxBackoff);
        e.blockedUntil = now + e.backoff;
        e.failures = 0;
        RAS1_Printf(RAS1_THIS, __LINE__, "logons %s %s blocked for %lld seconds after %d failures",
                    key[0] == 'u' ? "of user" : "from", key.c_str() + 2, e.backoff, kFailures);
    }
    auto text = [](long long x) { return std::to_string(x); };
    return tx.run("INSERT INTO CSIT_LOGON_GUARD (GUARDKEY, FAILURES, WINDOWSTART, LASTFAILURE, BACKOFF, BLOCKEDUNTIL) "
                  "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (GUARDKEY) DO UPDATE SET FAILURES = excluded.FAILURES, "
                  "WINDOWSTART = excluded.WINDOWSTART, LASTFAILURE = excluded.LASTFAILURE, "
                  "BACKOFF = excluded.BACKOFF, BLOCKEDUNTIL = excluded.BLOCKEDUNTIL",
                  {key, text(e.failures), text(e.windowStart), text(e.lastFailure), text(e.backoff),
                   text(e.blockedUntil)},
                  nullptr);
}

int Sql1LogonGuard::failed(Sql1Tx& tx, const std::string& user, const std::string& client, time_t now) {
    // Keys quiet for an hour are forgotten: the table holds only the last
    // hour's failures, however many addresses tried.
    int rc = tx.run("DELETE FROM CSIT_LOGON_GUARD WHERE LASTFAILURE < ?", {std::to_string(now - kForget)}, nullptr);
    if (rc == SQL1_OK) rc = count(tx, userKey(user), now);
    if (rc == SQL1_OK && !client.empty()) rc = count(tx, clientKey(client), now);
    return rc;
}

void Sql1Store::logonFailed(const std::string& user, const std::string& client) {
    time_t now = BSS1_Time();
    int rc = transaction(true, [&](Sql1Tx& tx) { return Sql1LogonGuard::failed(tx, user, client, now); });
    // Rows kept under the users' token are read again: they may carry a block now.
    usersChanged();
    if (rc != SQL1_OK)
        RAS1_Printf(RAS1_THIS, __LINE__, "failed logon of '%s' not counted in %s, status %d: %s", user.c_str(),
                    display().c_str(), rc, SQL1_LastError());
}

// ---------------------------------------------------------------------------
// Verification slots
// ---------------------------------------------------------------------------

Sql1VerifySlot::Sql1VerifySlot() {
    Slots& s = slots();
    BSS1_MutexLock g(&s.mu);
    if (s.limit == 0) s.limit = coreCount();
    while (s.inUse >= s.limit) {
        waited_ = true;
        s.freed.Wait(&s.mu);
    }
    s.inUse++;
    s.peak = std::max(s.peak, s.inUse);
}

Sql1VerifySlot::~Sql1VerifySlot() {
    Slots& s = slots();
    BSS1_MutexLock g(&s.mu);
    s.inUse--;
    s.freed.Signal();
}

int SQL1_VerificationPeak() {
    Slots& s = slots();
    BSS1_MutexLock g(&s.mu);
    return s.peak;
}

void SQL1_ResetVerificationPeak() {
    Slots& s = slots();
    BSS1_MutexLock g(&s.mu);
    s.peak = s.inUse;
}
