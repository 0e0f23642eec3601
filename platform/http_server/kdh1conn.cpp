// kdh1conn: connections: the registry of open connections, the per-address
// limit, and the header and request deadlines the watchdog keeps.
//
// The engine's own per-address limit closes a surplus connection at its
// accept without a word; the layer counts the addresses itself instead and
// answers the surplus connection 503 with Retry-After before closing it.
// A request whose body is still coming at its deadline cannot be answered
// through the engine either (it queues responses only to complete
// requests). Both answers are written straight to the socket, on which the
// engine has sent nothing and then sends nothing more (the connection is
// shut down right after). Over TLS no such bytes could be read: there the
// connection is only shut down.
#include <netinet/in.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/bss1.h"
#include "http_server/kdh1int.h"
#include "metrics/mtr1.h"
#include "trace/ras1.h"

RAS1_UNIT("kdh1conn");

using namespace kdh1;

namespace {

struct RawAnswer {
    int http;
    const char* reason;  // the status line's reason phrase
    const char* extra;   // further header lines, each ending in CRLF
    const char* page;
};
const RawAnswer kRefused{503, "Service Unavailable", "Retry-After: 1\r\n",
                         KDH1_ERROR_PAGE("503", "Too many connections from this address.")};
const RawAnswer kLate{408, "Request Timeout", "", KDH1_ERROR_PAGE("408", "Request not complete in time.")};

// Writes `a` to the socket in one piece, without blocking; false when it
// could not (or the connection is TLS).
bool sendRaw(int fd, const RawAnswer& a) {
    if (fd < 0 || layer().runningTls) return false;
    char date[40];
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    char text[512];
    int n = snprintf(text, sizeof text,
                     "HTTP/1.1 %d %s\r\nDate: %s\r\nContent-Type: text/html\r\nContent-Length: %zu\r\n%s"
                     "Connection: close\r\n\r\n%s",
                     a.http, a.reason, date, strlen(a.page), a.extra, a.page);
    if (n < 0 || static_cast<size_t>(n) >= sizeof text) return false;
    return send(fd, text, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT) == n;
}

const sockaddr* peerOf(MHD_Connection* conn) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    return info != nullptr ? info->client_addr : nullptr;
}

AddressKey keyOf(const sockaddr* sa) {
    unsigned char b[16] = {};
    if (sa != nullptr && sa->sa_family == AF_INET6) {
        memcpy(b, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    } else if (sa != nullptr && sa->sa_family == AF_INET) {
        b[10] = b[11] = 0xff;
        memcpy(b + 12, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    }
    AddressKey k;
    memcpy(&k.hi, b, 8);
    memcpy(&k.lo, b + 8, 8);
    return k;
}

size_t hashOf(const AddressKey& k) {
    uint64_t h = (k.hi ^ (k.lo * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
    return static_cast<size_t>(h ^ (h >> 31));
}

// Answers a connection over the per-address limit (`open` already open
// from its address) and shuts it down; one access log entry and one trace
// line say why. On the network thread of its accept.
void refuse(Connection* c, unsigned open) {
    bool sent = sendRaw(c->fd, kRefused);
    c->answered.store(sent ? kRefused.http : 0, std::memory_order_release);
    (void)shutdown(c->fd, SHUT_RDWR);
    size_t colon = c->client.rfind(':');
    std::string client = colon == std::string::npos ? c->client : c->client.substr(0, colon);
    if (RAS1_Sync(RAS1_THIS) & RAS1_ERROR)
        RAS1_Printf(RAS1_THIS, __LINE__, "Connection from %s refused%s: %u open from that address", client.c_str(),
                    sent ? " with 503" : "", open);
    MTR1_Count(MTR1_StatusClass(sent ? kRefused.http : 0));
    RequestLog& log = requestLog();
    KDH1_log_t hook = log.hook.load(std::memory_order_acquire);
    if (hook == nullptr) return;
    KDH1_request_log entry{client.c_str(), "", "", "", sent ? kRefused.http : 0, sent ? strlen(kRefused.page) : 0, 0};
    hook(&entry, log.context.load(std::memory_order_acquire));
}

// A connection whose request is not in by its deadline: answered 408 when
// its request line has come (else it was only idle), and shut down. True
// when the 408 went out. REQUIRES: Connections::mu (the descriptor is the
// connection's own).
bool closeLate(Connection* c) {
    bool sent = c->lineSeen.load(std::memory_order_relaxed) && sendRaw(c->fd, kLate);
    if (sent) c->answered.store(kLate.http, std::memory_order_release);
    (void)shutdown(c->fd, SHUT_RDWR);
    c->headerSince.store(0, std::memory_order_relaxed);
    return sent;
}

}  // namespace

namespace kdh1 {

void AddressCounts::reset(size_t connections) {
    size_t n = 16;
    while (n < 2 * connections) n *= 2;
    slots.assign(n, Slot{});
    used = 0;
}

size_t AddressCounts::find(const AddressKey& key) const {
    size_t mask = slots.size() - 1;
    size_t i = hashOf(key) & mask;
    while (slots[i].count != 0 && !(slots[i].key == key)) i = (i + 1) & mask;
    return i;
}

unsigned AddressCounts::add(const AddressKey& key) {
    if (slots.empty()) return 0;
    size_t i = find(key);
    if (slots[i].count == 0) {
        if (used + 1 >= slots.size()) return 0;  // keeps an empty slot, which ends every search
        slots[i].key = key;
        used++;
    }
    return ++slots[i].count;
}

void AddressCounts::remove(const AddressKey& key) {
    if (slots.empty()) return;
    size_t i = find(key);
    if (slots[i].count == 0 || --slots[i].count > 0) return;
    // Backward shift: move up every later entry of the run whose home slot
    // is not between the hole and it, so that no search stops short.
    size_t mask = slots.size() - 1;
    for (size_t j = (i + 1) & mask; slots[j].count != 0; j = (j + 1) & mask) {
        size_t home = hashOf(slots[j].key) & mask;
        bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
        if (stays) continue;
        slots[i] = slots[j];
        i = j;
    }
    slots[i].count = 0;
    used--;
}

Connections& connections() {
    static Connections* c = new Connections;  // never destroyed: the engine may still call in at exit
    return *c;
}

Connection* connectionOf(MHD_Connection* conn) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info != nullptr ? static_cast<Connection*>(info->socket_context) : nullptr;
}

std::string clientAddress(MHD_Connection* conn) {
    const sockaddr* sa = peerOf(conn);
    if (sa == nullptr) return std::string();
    socklen_t len = sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    if (getnameinfo(sa, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return std::string();
    return std::string(host) + ":" + serv;
}

void resetConnections(const KDH1_limits_struct& limits) {
    Connections& C = connections();
    BSS1_MutexLock g(&C.mu);
    C.perAddressLimit = limits.perAddressLimit == KDH1_NO_LIMIT ? 0 : limits.perAddressLimit;
    C.perAddress.reset(C.perAddressLimit != 0 ? limits.connectionLimit : 0);
}

void connectionCallback(void*, MHD_Connection* conn, void** socketContext, MHD_ConnectionNotificationCode code) {
    Connections& C = connections();
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto* c = new (std::nothrow) Connection;
        if (c == nullptr) return;  // no record: this connection has no deadlines and is not counted
        const MHD_ConnectionInfo* fi = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
        c->fd = fi != nullptr ? fi->connect_fd : -1;
        c->client = clientAddress(conn);
        c->address = keyOf(peerOf(conn));
        long long now = BSS1_MonotonicMillis();
        c->headerSince.store(now, std::memory_order_relaxed);
        c->requestSince.store(now, std::memory_order_relaxed);
        unsigned open = 0;
        bool over = false;
        {
            BSS1_MutexLock g(&C.mu);
            C.open.insert(c);
            if (C.perAddressLimit != 0) {
                open = C.perAddress.add(c->address);
                over = open > C.perAddressLimit;
                if (over) C.perAddress.remove(c->address);
                c->counted = open != 0 && !over;
            }
        }
        *socketContext = c;
        if (over) {
            c->headerSince.store(0, std::memory_order_relaxed);
            c->requestSince.store(-1, std::memory_order_relaxed);
            refuse(c, open - 1);
        }
        return;
    }
    auto* c = static_cast<Connection*>(*socketContext);
    if (c == nullptr) return;
    *socketContext = nullptr;
    {
        BSS1_MutexLock g(&C.mu);
        C.open.erase(c);
        if (c->counted) C.perAddress.remove(c->address);
    }
    delete c;
}

bool endReceipt(KDH1_Request* r) {
    Connection* c = r->connection;
    if (c == nullptr) return true;
    long long v = c->requestSince.load(std::memory_order_relaxed);
    while (v > 0 && !c->requestSince.compare_exchange_weak(v, 0, std::memory_order_acq_rel)) {
    }
    return v >= 0;
}

size_t closeLateConnections(long long now, unsigned headerSeconds, unsigned requestSeconds) {
    const long long headerLimit = static_cast<long long>(headerSeconds) * 1000;
    const long long requestLimit = static_cast<long long>(requestSeconds) * 1000;
    Connections& C = connections();
    std::vector<std::pair<std::string, bool>> late;  // traced once the lock is let go
    size_t closed = 0;
    {
        BSS1_MutexLock g(&C.mu);
        for (Connection* c : C.open) {
            if (c->fd < 0) continue;
            long long since = c->requestSince.load(std::memory_order_relaxed);
            // Taken from the network side only while the request is still
            // coming: once it is received (or answered) it is no longer late.
            if (since > 0 && now - since >= requestLimit &&
                c->requestSince.compare_exchange_strong(since, -1, std::memory_order_acq_rel)) {
                late.emplace_back(c->client, closeLate(c));
                continue;
            }
            since = c->headerSince.load(std::memory_order_relaxed);
            if (since == 0 || now - since < headerLimit) continue;
            // Shut down, not closed: the descriptor stays the engine's, which
            // sees the end of the stream and closes the connection itself.
            (void)shutdown(c->fd, SHUT_RDWR);
            c->headerSince.store(0, std::memory_order_relaxed);
            closed++;
        }
    }
    if (!late.empty() && (RAS1_Sync(RAS1_THIS) & RAS1_ERROR))
        for (const auto& [client, answered] : late)
            RAS1_Printf(RAS1_THIS, __LINE__, "Request from %s not complete within %u s: %s", client.c_str(),
                        requestSeconds, answered ? "answered 408 and closed" : "closed");
    return closed;
}

}  // namespace kdh1
