// kshsess: the sessions of the front end's users (see request/session.h).
#include "request/session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "trace/ras1.h"
#include "result_codes.h"
#include "secrets/sec1.h"

RAS1_UNIT("kshsess");

namespace {

constexpr time_t kDefaultExpiry = 1800;
constexpr size_t kTokenBytes = 32;  // 256 bits

}  // namespace

WSQL_SessionTable& WSQL_SessionTable::instance() {
    static WSQL_SessionTable* table = new WSQL_SessionTable;  // never destroyed: requests may end at exit
    return *table;
}

WSQL_SessionTable::~WSQL_SessionTable() { clear(); }

time_t WSQL_SessionTable::expirySeconds() {
    const char* v = BSS1_GetEnv("KSH_SESSION_EXPIRY", nullptr);
    char* end = nullptr;
    long n = v != nullptr ? strtol(v, &end, 10) : 0;
    return v != nullptr && end != v && *end == '\0' && n > 0 ? static_cast<time_t>(n) : kDefaultExpiry;
}

void WSQL_SessionTable::wipe(Session* s) {
    SEC1_Wipe(s->password, sizeof s->password);
    SEC1_Wipe(s->user, sizeof s->user);
}

void WSQL_SessionTable::removeExpired(time_t now) {
    const time_t expiry = expirySeconds();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (now - it->second.lastUse >= expiry) {
            wipe(&it->second);
            it = sessions_.erase(it);
        } else {
            ++it;
        }
    }
}

int WSQL_SessionTable::open(const char* user, const char* password, char token[WSQL_SESSION_TOKEN_SIZE]) {
    RAS1_FLOW(flow);
    token[0] = '\0';
    if (user == nullptr || password == nullptr || strlen(user) > 16 || strlen(password) > 16) {
        return flow.rc(WSQL_BADINPUT);
    }
    unsigned char random[kTokenBytes];
    if (SEC1_Random(random, sizeof random) != SEC1_OK) {
        return flow.rc(WSQL_FAULT);
    }
    for (size_t i = 0; i < kTokenBytes; i++) snprintf(token + 2 * i, 3, "%02x", random[i]);
    SEC1_Wipe(random, sizeof random);
    Session s;
    snprintf(s.user, sizeof s.user, "%s", user);
    snprintf(s.password, sizeof s.password, "%s", password);
    s.lastUse = BSS1_Time();
    BSS1_MutexLock g(&mu_);
    if (sessions_.size() >= WSQL_MAX_SESSIONS) removeExpired(s.lastUse);
    if (sessions_.size() >= WSQL_MAX_SESSIONS) {
        auto oldest = sessions_.begin();
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
            if (it->second.lastUse < oldest->second.lastUse) oldest = it;
        wipe(&oldest->second);
        sessions_.erase(oldest);
    }
    sessions_[token] = s;
    wipe(&s);
    return flow.rc(WSQL_OK);
}

bool WSQL_SessionTable::use(const char* token, char* user, char* password) {
    if (token == nullptr || strlen(token) != WSQL_SESSION_TOKEN_LENGTH) return false;
    time_t now = BSS1_Time();
    BSS1_MutexLock g(&mu_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return false;
    if (now - it->second.lastUse >= expirySeconds()) {
        wipe(&it->second);
        sessions_.erase(it);
        return false;
    }
    it->second.lastUse = now;
    memcpy(user, it->second.user, sizeof it->second.user);
    memcpy(password, it->second.password, sizeof it->second.password);
    return true;
}

bool WSQL_SessionTable::close(const char* token) {
    if (token == nullptr) return false;
    BSS1_MutexLock g(&mu_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return false;
    wipe(&it->second);
    sessions_.erase(it);
    return true;
}

size_t WSQL_SessionTable::size() const {
    BSS1_MutexLock g(&mu_);
    return sessions_.size();
}

void WSQL_SessionTable::clear() {
    BSS1_MutexLock g(&mu_);
    for (auto& e : sessions_) wipe(&e.second);
    sessions_.clear();
}
