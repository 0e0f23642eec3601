// sql1guard: what keeps password checks from being used against the
// process: the count of failed logons per user and client address with its
// back-off, and the verification slots that bound how many Argon2
// verifications (each tens of milliseconds and 64 MiB) run at once.
#include <algorithm>
#include <atomic>

#include "base/bss1.h"
#include "trace/ras1.h"
#include "sql_store/sql1int.h"

RAS1_UNIT("sql1guard");

namespace {

std::string userKey(const std::string& user) { return "u:" + user; }
std::string clientKey(const std::string& client) { return "a:" + client; }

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

}  // namespace

// ---------------------------------------------------------------------------
// Failed logons
// ---------------------------------------------------------------------------

bool Sql1LogonGuard::blocked(const std::string& key, time_t now) {
    auto it = keys_.find(key);
    return it != keys_.end() && now < it->second.blockedUntil;
}

int Sql1LogonGuard::check(const std::string& user, const std::string& client) {
    time_t now = BSS1_Time();
    BSS1_MutexLock g(&mu_);
    bool refused = blocked(userKey(user), now) || (!client.empty() && blocked(clientKey(client), now));
    return refused ? SQL1_ST_LOGON_BLOCKED : SQL1_OK;
}

// One failure of `key`: the fifth within the window blocks it. The ring
// holds the times of the last kFailures failures, so the oldest of them
// tells whether all fell within the window.
void Sql1LogonGuard::count(const std::string& key, time_t now) {
    Entry& e = keys_[key];
    if (e.backoff > 0 && now - e.lastFailure > kForget) e = Entry{};
    e.lastFailure = now;
    e.recent[e.next] = now;
    e.next = (e.next + 1) % kFailures;
    if (e.count < kFailures) e.count++;
    time_t oldest = e.recent[e.next];  // after a full turn, the slot written next is the oldest
    if (e.count < kFailures || now - oldest >= kWindow) return;
    e.backoff = e.backoff == 0 ? kFirstBackoff : std::min(e.backoff * 2, kMaxBackoff);
    e.blockedUntil = now + e.backoff;
    e.count = 0;
    RAS1_Printf(RAS1_THIS, __LINE__, "logons %s %s blocked for %ld seconds after %d failures",
                key[0] == 'u' ? "of user" : "from", key.c_str() + 2, static_cast<long>(e.backoff), kFailures);
}

// Keeps the table bounded: keys without a block and without a failure in
// the window go first; when that is not enough, every key not blocked now.
void Sql1LogonGuard::prune(time_t now) {
    if (keys_.size() < kMaxKeys) return;
    for (auto it = keys_.begin(); it != keys_.end();) {
        bool idle = now >= it->second.blockedUntil && now - it->second.lastFailure >= kWindow;
        it = idle ? keys_.erase(it) : std::next(it);
    }
    for (auto it = keys_.begin(); keys_.size() >= kMaxKeys && it != keys_.end();)
        it = now >= it->second.blockedUntil ? keys_.erase(it) : std::next(it);
}

void Sql1LogonGuard::failed(const std::string& user, const std::string& client) {
    time_t now = BSS1_Time();
    BSS1_MutexLock g(&mu_);
    prune(now);
    count(userKey(user), now);
    if (!client.empty()) count(clientKey(client), now);
}

// ---------------------------------------------------------------------------
// Verification slots
// ---------------------------------------------------------------------------

Sql1VerifySlot::Sql1VerifySlot() {
    Slots& s = slots();
    BSS1_MutexLock g(&s.mu);
    if (s.limit == 0) s.limit = coreCount();
    while (s.inUse >= s.limit) s.freed.Wait(&s.mu);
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
