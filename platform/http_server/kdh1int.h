// kdh1 internals shared by its sources: the service registry, the request
// object and the listener. Nothing outside platform/http_server includes this.
//
// Threads:
//   network threads (the HTTP engine's pool) parse requests, park them while a
//   callback works, and copy streamed body bytes to the socket;
//   worker threads run service callbacks;
//   the watchdog wakes parked requests whose pending bytes have waited long
//   enough, cancels requests (parked, or running on a network thread) whose
//   client went away or that stalled, and
//   closes connections whose request header or body is late (kdh1conn.cpp);
//   listening threads block in KDH1_Listen.
// Locks: Layer::mu (services, registry, listener state) is taken before a
// request's mu, never after; Connections::mu is a leaf (nothing else is taken
// while it is held). The engine's suspend/resume calls are made with
// the request's mu held, so "parked" always says whether the connection is
// suspended.
#pragma once

#include <microhttpd.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/bss1.h"
#include "http_server/kdh1.h"
#include "http_server/kdh1frame.h"

namespace kdh1 {

// Returns a stream buffer to the layer's pool (or frees it); null is ignored.
void giveBuffer(void* buffer);

struct Service {
    KDH1_server_t id = 0;
    std::string name;
    KDH1_service_t callback = nullptr;
    void* userData = nullptr;
    std::string title;
    bool hasTitle = false;
    std::string servicePoint;
    bool listening = false;  // guarded by Layer::mu
    bool deleted = false;    // guarded by Layer::mu
    int active = 0;          // callbacks queued or running; guarded by Layer::mu
    std::atomic<KDH1_quick_t> quick{nullptr};  // KDH1_SetQuick
};

enum class Phase { Receiving, Parked, Streaming, Answered };

// A client address as a key: IPv6, or IPv4 mapped into IPv6.
struct AddressKey {
    uint64_t hi = 0, lo = 0;
    bool operator==(const AddressKey&) const = default;
};

// Open connections per client address, for the per-address limit: an
// open-addressing table (linear probing, deletion by backward shift) made
// at listener start with room for the addresses of every connection the
// engine admits, so that it never allocates while connections come and go.
class AddressCounts {
public:
    // Empties the table and makes room for `connections` open connections.
    void reset(size_t connections);
    // Counts one more connection of `key`: the count with it; 0 when the
    // table has no room (the connection is not counted).
    unsigned add(const AddressKey& key);
    // Counts one connection of `key` less (none counted: nothing happens).
    void remove(const AddressKey& key);

private:
    struct Slot {
        AddressKey key;
        unsigned count = 0;  // 0: empty
    };
    size_t find(const AddressKey& key) const;  // its slot, or the empty slot where it would go
    std::vector<Slot> slots;                   // a power of two in size, or none
    size_t used = 0;
};

// One TCP connection from its accept to its close: the engine's socket
// context. The engine closes the socket only after its closed notice, which
// takes the record out of the registry under Connections::mu; so while that
// lock is held, the descriptor of every record in the registry is still the
// connection's own.
struct Connection {
    int fd = -1;
    std::string client;  // "address:port" of the peer, "" when unknown; fixed at the accept
    AddressKey address;  // fixed at the accept
    bool counted = false;  // counted in Connections::perAddress; guarded by Connections::mu
    // Monotonic ms since the connection waits for a request header (from
    // its accept, then from the end of each request); 0 while a request is
    // under way.
    std::atomic<long long> headerSince{0};
    // The whole request (header and body) must be in by requestSeconds
    // after this: monotonic ms from the same start as headerSince; 0 once
    // the request is received; -1 when the layer has answered the
    // connection itself (refused it, or answered its late request): nothing
    // more is served on it.
    std::atomic<long long> requestSince{0};
    std::atomic<bool> lineSeen{false};  // the current request's line has come
    std::atomic<int> answered{0};       // the status of that answer (503, 408); 0 when none was sent
};

struct Connections {
    BSS1_Mutex mu;
    std::unordered_set<Connection*> open GUARDED_BY(mu);
    AddressCounts perAddress GUARDED_BY(mu);
    unsigned perAddressLimit GUARDED_BY(mu) = 0;  // 0: no limit; set at listener start
};
Connections& connections();

// The connection record of `conn` (its socket context), or null.
Connection* connectionOf(MHD_Connection* conn);
// "address:port" of the peer of `conn`, "" when unknown.
std::string clientAddress(MHD_Connection* conn);

}  // namespace kdh1

// One request, shared by the network side (from the URI callback to the
// completion callback) and by the worker running its callback. Freed when
// both have let go (refs).
struct KDH1_Request {
    KDH1_Request(const KDH1_Request&) = delete;
    KDH1_Request& operator=(const KDH1_Request&) = delete;
    KDH1_Request(MHD_Connection* c, const char* uri) : conn(c), target(uri ? uri : "") {}
    ~KDH1_Request();

    // Fixed before the callback runs; read without the lock.
    MHD_Connection* conn;
    std::string target;  // the raw request target
    kdh1::Connection* connection = nullptr;  // its connection's record (null when none); fixed at creation
    const kdh1::FramingFault* targetFault = nullptr;  // why the target is refused; fixed at creation
    std::string method, pathRaw, pathInfo, query, client;
    std::vector<std::pair<std::string, std::string>> headers;  // every request header
    std::vector<KDH1_header_struct> table;                     // the known kinds, into the strings above
    KDH1_request_struct record{};
    std::string body;  // the request body, at most the entity limit
    size_t bodyRead = 0;
    int fd = -1;
    kdh1::Service* service = nullptr;
    kdh1::Phase phase = kdh1::Phase::Receiving;  // network threads only
    bool firstCall = true;                       // network threads only
    bool tooLarge = false;                       // network threads only
    size_t discarded = 0;                        // network threads only
    long long arrivalMicros = 0;                 // monotonic; network threads only
    int httpStatus = 0;                          // status queued; network threads only
    uint64_t wholeBytes = 0;                     // body of a response sent in one piece; network threads only
    bool secure = false;                         // came over TLS; fixed before the callback runs
    uint64_t print = 0;  // fingerprint whose verdict the run renews (KDH1_QUICK_IF_SHORT), else 0; fixed before the callback runs
    std::atomic<int> refs{1};

    BSS1_Mutex mu;
    BSS1_Condition room;  // a producer waits here for buffer space
    bool responded GUARDED_BY(mu) = false;       // KDH1_Response was called
    bool entityCreated GUARDED_BY(mu) = false;   // KDH1_CreateEntity was called
    uint32_t status GUARDED_BY(mu) = KDH1_STC_OK;
    std::vector<std::pair<std::string, std::string>> extra GUARDED_BY(mu);  // extra response headers
    uint32_t media GUARDED_BY(mu) = KDH1_MEDIA_NONE;
    uint64_t contentLength GUARDED_BY(mu) = 0;  // announced, 0 = not announced
    uint64_t accepted GUARDED_BY(mu) = 0;       // body bytes taken by KDH1_Put
    uint64_t sent GUARDED_BY(mu) = 0;           // body bytes handed to the engine
    uint32_t options GUARDED_BY(mu) = 0;        // activity option set 4
    char* buf GUARDED_BY(mu) = nullptr;         // stream buffer (pooled, cap bytes), bytes [rd, wr) pending
    bool ownBuf GUARDED_BY(mu) = false;         // buf was grown past the pool's size (freed, not pooled)
    bool inlineRun GUARDED_BY(mu) = false;      // the callback runs on the network thread (KDH1_SetQuick)
    int fileFd GUARDED_BY(mu) = -1;             // KDH1_PutFile: the body is this file's (owned until the engine takes it)
    uint64_t fileOffset GUARDED_BY(mu) = 0;     // where in the file the body starts
    bool bodyWhole GUARDED_BY(mu) = false;      // KDH1_PutFile read the whole (small) file into buf
    size_t rd GUARDED_BY(mu) = 0, wr GUARDED_BY(mu) = 0, cap GUARDED_BY(mu) = 0;
    bool producerDone GUARDED_BY(mu) = false;   // the callback has returned
    bool cancelled GUARDED_BY(mu) = false;      // client gone, stalled or service deleted
    bool peerGone GUARDED_BY(mu) = false;       // the client closed its end
    bool mhdDone GUARDED_BY(mu) = false;        // the engine finished with the connection
    bool parked GUARDED_BY(mu) = false;         // the connection is suspended
    bool started GUARDED_BY(mu) = false;        // the response was handed to the engine
    long long lastProgress GUARDED_BY(mu) = 0;  // monotonic ms of the last step forward
    long long pendingSince GUARDED_BY(mu) = 0;  // monotonic ms since headers or bytes wait while parked
    std::string user GUARDED_BY(mu);            // for the request log
    std::string note[4] GUARDED_BY(mu);         // hub, kind, operation, fault: for the request log
};

namespace kdh1 {

// Process-wide state of the layer.
struct Layer {
    BSS1_Mutex mu;
    BSS1_Condition changed;  // listening threads and listener start/stop wait here
    std::vector<Service*> services GUARDED_BY(mu);  // in order of KDH1_New
    KDH1_server_t nextId GUARDED_BY(mu) = 1;
    std::string address GUARDED_BY(mu) = "127.0.0.1";
    int port GUARDED_BY(mu) = 15200;
    KDH1_limits_struct limits GUARDED_BY(mu){};  // as set; zero fields use defaults
    // Effective values of the running listener: written under mu while no
    // listener runs, read without it by the listener's threads.
    KDH1_limits_struct running{};
    MHD_Daemon* daemon GUARDED_BY(mu) = nullptr;
    int listenFd GUARDED_BY(mu) = -1;
    int boundPort GUARDED_BY(mu) = 0;
    int listeners GUARDED_BY(mu) = 0;
    bool stopping GUARDED_BY(mu) = false;
    std::unordered_set<KDH1_Request*> registry GUARDED_BY(mu);  // requests whose callback is queued or running
    std::string listenError GUARDED_BY(mu);  // why the listener last failed to start
    std::string tlsCertificate GUARDED_BY(mu), tlsKey GUARDED_BY(mu);  // PEM texts (KDH1_SetTls); empty: plain HTTP
    // The running listener's TLS texts (the engine reads them while it
    // runs) and whether it serves TLS: written under mu while no listener
    // runs, read without it by the listener's threads.
    std::string runningCertificate, runningKey;
    bool runningTls = false;
};

// The request log hook (KDH1_SetRequestLog); the context is stored first.
struct RequestLog {
    std::atomic<KDH1_log_t> hook{nullptr};
    std::atomic<void*> context{nullptr};
};
RequestLog& requestLog();

Layer& layer();

// Effective settings: `set` with defaults filled in.
KDH1_limits_struct effectiveLimits(const KDH1_limits_struct& set);

// Bytes pending before a parked request is woken to send them.
constexpr size_t kWakeBytes = 128 * 1024;
// Milliseconds pending bytes may wait in a parked request before the watchdog
// sends them anyway (a producer that pauses between small writes).
constexpr long long kFlushMillis = 20;

// Request reference counting.
inline void addRef(KDH1_Request* r) { r->refs.fetch_add(1, std::memory_order_relaxed); }
void release(KDH1_Request* r);

// Resumes the connection when the request is parked and has reason to go on
// (cancelled, callback done, enough pending bytes or `force`).
void wakeLocked(KDH1_Request* r, long long now, bool force = false) REQUIRES(r->mu);
// Marks the request cancelled and wakes whoever waits on it.
void cancelLocked(KDH1_Request* r, long long now) REQUIRES(r->mu);

// The engine's callbacks (kdh1mhd.cpp).
void* uriCallback(void* cls, const char* uri, MHD_Connection* conn);
MHD_Result accessCallback(void* cls, MHD_Connection* conn, const char* url, const char* method,
                          const char* version, const char* uploadData, size_t* uploadSize, void** ctx);
void completedCallback(void* cls, MHD_Connection* conn, void** ctx, MHD_RequestTerminationCode toe);
void connectionCallback(void* cls, MHD_Connection* conn, void** socketContext, MHD_ConnectionNotificationCode code);

// The watchdog's look at the open connections (every quarter of a second):
// shuts down those that have waited for a request header `headerSeconds`
// or longer, and answers 408 to those whose request is not in
// `requestSeconds` after its start (see Connection::requestSince); the
// engine then closes them. The number closed for a late header.
size_t closeLateConnections(long long now, unsigned headerSeconds, unsigned requestSeconds);
// The request has been received, or is answered before its body: its
// deadline no longer runs. False when the layer has answered its
// connection already (late or refused): nothing more may be sent then.
bool endReceipt(KDH1_Request* r);
// Makes the per-address table for the listener's settings (at its start).
void resetConnections(const KDH1_limits_struct& limits);

// Routes a request: the service for its first path segment, else the first
// listening one; counts it active and registers the request. Null when no
// service listens. (kdh1svc.cpp)
Service* routeAndRegister(KDH1_Request* r);
// Hands a routed request to a worker thread (kdh1svc.cpp).
void submit(KDH1_Request* r);
// Runs a routed quick request's callback on this thread, then counts it done
// (kdh1svc.cpp).
void runHere(KDH1_Request* r);
// Called by the worker when the callback has returned (kdh1req.cpp).
void finishCallback(KDH1_Request* r) EXCLUDES(r->mu);

// The client of a request: `peer` ("ADDRESS:PORT" of the connection), or,
// when `peerAddress` is a trusted proxy (KDH1_SetTrustedProxies) and the
// request has an X-Forwarded-For header `forwarded`, the client it names,
// as "ADDRESS:0" (kdh1proxy.cpp).
std::string forwardedClient(const std::string& peer, const std::string& peerAddress, const std::string& forwarded);

// Tables (kdh1req.cpp).
KDH1_hdr_t kindOfHeaderName(const char* name);  // 0 when not a known kind
const char* sendableHeaderName(uint32_t kind);  // null when the kind cannot be sent
uint32_t mediaOfContentType(const char* contentType);

}  // namespace kdh1
