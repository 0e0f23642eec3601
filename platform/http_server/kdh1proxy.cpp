// kdh1proxy: the client address of a request that came through a trusted
// reverse proxy (KDH1_SetTrustedProxies). Such a proxy names the client it
// served in X-Forwarded-For, appending the address it saw to what the
// client sent; so the entries are read from the right, and the first one
// that is not itself a trusted proxy is the client. Anything else sends an
// X-Forwarded-For for nothing: the address of the connection stays.
#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "base/bss1.h"
#include "http_server/kdh1int.h"

namespace {

struct Trusted {
    BSS1_Mutex mu;
    std::vector<std::string> addresses GUARDED_BY(mu);
    std::atomic<bool> any{false};
};

Trusted& trusted() {
    static Trusted* t = new Trusted;  // never destroyed: requests may end at exit
    return *t;
}

// An address as it may stand in the header: hex digits, '.' and ':' only.
bool addressText(const std::string& s) {
    return !s.empty() && s.size() <= 45 && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':';
    });
}

std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

bool isTrusted(Trusted& t, const std::string& address) REQUIRES(t.mu) {
    return std::find(t.addresses.begin(), t.addresses.end(), address) != t.addresses.end();
}

}  // namespace

uint32_t KDH1_SetTrustedProxies(const char* list) {
    std::vector<std::string> addresses;
    std::string text = list != nullptr ? list : "";
    for (size_t at = 0; at <= text.size();) {
        size_t comma = std::min(text.find(',', at), text.size());
        std::string a = trimmed(text.substr(at, comma - at));
        if (!a.empty() && !addressText(a)) return KDH1_STC_BADARG;
        if (!a.empty()) addresses.push_back(a);
        at = comma + 1;
    }
    Trusted& t = trusted();
    BSS1_MutexLock g(&t.mu);
    t.any.store(!addresses.empty(), std::memory_order_release);
    t.addresses = std::move(addresses);
    return KDH1_STC_OK;
}

namespace kdh1 {

std::string forwardedClient(const std::string& peer, const std::string& peerAddress, const std::string& forwarded) {
    Trusted& t = trusted();
    if (forwarded.empty() || !t.any.load(std::memory_order_acquire)) return peer;
    BSS1_MutexLock g(&t.mu);
    if (!isTrusted(t, peerAddress)) return peer;
    std::string client;
    for (size_t end = forwarded.size(); end != std::string::npos && end > 0;) {
        size_t comma = forwarded.rfind(',', end - 1);
        size_t begin = comma == std::string::npos ? 0 : comma + 1;
        std::string a = trimmed(forwarded.substr(begin, end - begin));
        if (!addressText(a)) return peer;  // a malformed list names nobody
        client = a;
        if (!isTrusted(t, a)) break;
        end = comma;
    }
    return client.empty() ? peer : client + ":0";
}

}  // namespace kdh1
