// kdh1svc: services and the listener: the service registry, routing, the worker
// threads that run callbacks, the watchdog, and starting and stopping the
// HTTP engine with the first and last listening service.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sodium.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/bss1.h"
#include "http_server/kdh1hist.h"
#include "http_server/kdh1int.h"
#include "recovery/pfm1.h"
#include "trace/ras1.h"

RAS1_UNIT("kdh1svc");

using namespace kdh1;

namespace {

constexpr size_t kMaxName = 63;
constexpr long long kWatchdogTickMillis = 25;
constexpr unsigned kPeerCheckTicks = 40;  // every second
constexpr unsigned kHeaderCheckTicks = 10;  // every quarter of a second
// A queue that no worker has taken from for this long while jobs wait means
// every worker is blocked (a slow database or client): the watchdog adds one.
constexpr long long kStuckMillis = 20;

// Worker threads. One more than there are cores is started as requests need
// them: callbacks mostly compute, with short waits (the store, the client),
// and more threads would only take turns (measured: twice the cores cost a
// tenth more CPU per request under load). A worker that finds jobs
// waiting takes the next without sleeping.
// When jobs wait and no worker has taken one for kStuckMillis (the workers
// are all blocked, on a database or a slow client), the watchdog starts one
// more, up to the listener's maxWorkers; threads are kept until the listener
// stops.
struct Pool {
    BSS1_Mutex mu;
    BSS1_Condition cv;
    std::deque<KDH1_Request*> jobs GUARDED_BY(mu);
    std::vector<std::thread> threads GUARDED_BY(mu);
    size_t idle GUARDED_BY(mu) = 0;
    long long lastTake GUARDED_BY(mu) = 0;  // monotonic ms a worker last took a job
    bool stop GUARDED_BY(mu) = false;
    size_t base = 2;                        // started without delay; set while no listener runs
    size_t max = 64;                        // set while no listener runs
};
Pool& pool() {
    static Pool p;
    return p;
}

struct Watchdog {
    std::thread thread;
    BSS1_Condition cv;  // waits under Layer::mu
    bool stop = false;  // guarded by Layer::mu
};
Watchdog& watchdog() {
    static Watchdog w;
    return w;
}

Service* findLocked(Layer& L, KDH1_server_t id) REQUIRES(L.mu) {
    for (Service* s : L.services)
        if (s->id == id) return s;
    return nullptr;
}

// Counts a request of `s` done and takes it out of the registry. Only the
// thread ending a deleted service waits for its count to reach 0: the
// listening threads are not woken for every request.
void serviceDone(Service* s, KDH1_Request* r) {
    Layer& L = layer();
    BSS1_MutexLock g(&L.mu);
    L.registry.erase(r);
    if (--s->active == 0 && s->deleted) L.changed.SignalAll();
}

// Ends a request the layer could not give to a worker: the client gets 503.
void refuse(KDH1_Request* r) {
    {
        BSS1_MutexLock g(&r->mu);
        r->producerDone = true;
        cancelLocked(r, BSS1_MonotonicMillis());
    }
    serviceDone(r->service, r);
    release(r);
}

long long monotonicMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Renews the verdict of the request's fingerprint with the run that began
// at `start` (kdh1hist.h).
void judgeRun(KDH1_Request* r, long long start) EXCLUDES(r->mu) {
    long long wall = monotonicMicros() - start;
    BSS1_MutexLock g(&r->mu);
    recordRun(r->print, wall, r->accepted, r->cancelled);
}

// Runs the request's callback, on its network thread (`here`) or a worker.
void runCallback(KDH1_Request* r, bool here) {
    int ras = RAS1_Sync(RAS1_THIS);
    Service* s = r->service;
    long long start = r->print != 0 ? monotonicMicros() : 0;
    int rc = PFM1_Guard("kdh1 service callback", [&] { return s->callback(&r->record); });
    if (r->print != 0) judgeRun(r, start);
    if (ras & RAS1_DETAIL)
        RAS1_Printf(RAS1_THIS, __LINE__, "Service %s request done rc=%d on %s", s->name.c_str(), rc,
                    here ? "its network thread" : "a worker");
    finishCallback(r);
    serviceDone(s, r);
}

void runJob(KDH1_Request* r) {
    runCallback(r, false);
    release(r);
}

void workerMain() {
    Pool& P = pool();
    BSS1_MutexLock g(&P.mu);
    for (;;) {
        while (P.jobs.empty() && !P.stop) {
            P.idle++;
            P.cv.Wait(&P.mu);
            P.idle--;
        }
        if (P.jobs.empty()) return;
        KDH1_Request* r = P.jobs.front();
        P.jobs.pop_front();
        P.lastTake = BSS1_MonotonicMillis();
        g.Unlock();
        runJob(r);
        g.Lock();
    }
}

// Starts a worker: false when no thread can be started. REQUIRES: P.mu.
bool startWorkerLocked(Pool& P) REQUIRES(P.mu) {
    try {
        P.threads.emplace_back(workerMain);
        return true;
    } catch (...) {
        RAS1_Printf(RAS1_THIS, __LINE__, "Cannot start a worker thread (%zu running)", P.threads.size());
        return false;
    }
}

// The watchdog's look at the pool: one more worker when jobs wait and the
// workers there are have not taken one for kStuckMillis.
void unstickPool(long long now) {
    Pool& P = pool();
    BSS1_MutexLock g(&P.mu);
    if (P.jobs.empty() || P.idle > 0 || P.stop || P.threads.size() >= P.max) return;
    if (now - P.lastTake < kStuckMillis) return;
    if (startWorkerLocked(P)) {
        P.lastTake = now;  // give the new worker its turn before judging again
        if (RAS1_Sync(RAS1_THIS) & RAS1_DETAIL)
            RAS1_Printf(RAS1_THIS, __LINE__, "Workers all busy, %zu now", P.threads.size());
    }
}

void stopPool() {
    Pool& P = pool();
    std::vector<std::thread> threads;
    {
        BSS1_MutexLock g(&P.mu);
        P.stop = true;
        threads.swap(P.threads);
    }
    P.cv.SignalAll();
    for (auto& t : threads) t.join();
    BSS1_MutexLock g(&P.mu);
    P.stop = false;
}

// True when the client has closed its end of a parked connection.
bool peerClosed(int fd) {
    if (fd < 0) return false;
    char c;
    ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// One look at a parked request, or one whose callback runs on its network
// thread. REQUIRES: Layer::mu held as well.
void watchRequest(KDH1_Request* r, long long now, bool peerCheck) REQUIRES(r->mu) {
    // A callback running on its network thread is watched as a parked one:
    // nothing else would notice its client leave while it works.
    if (!r->parked && !r->inlineRun) return;
    if (peerCheck && peerClosed(r->fd)) {
        r->peerGone = true;
        cancelLocked(r, now);
        return;
    }
    if (r->entityCreated && r->pendingSince && now - r->pendingSince >= kFlushMillis) {
        wakeLocked(r, now, true);
        return;
    }
    long long stall = (long long)layer().running.stallSeconds * 1000;
    if (now - r->lastProgress >= stall) {
        RAS1_Printf(RAS1_THIS, __LINE__, "Request %s stalled for %lld ms, cancelled", r->pathRaw.c_str(),
                    now - r->lastProgress);
        cancelLocked(r, now);
    }
}

void watchdogMain() {
    Layer& L = layer();
    Watchdog& W = watchdog();
    BSS1_MutexLock g(&L.mu);
    unsigned tick = 0;
    while (!W.stop) {
        (void)W.cv.WaitFor(&L.mu, kWatchdogTickMillis);
        bool peerCheck = ++tick % kPeerCheckTicks == 0;
        long long now = BSS1_MonotonicMillis();
        for (KDH1_Request* r : L.registry) {
            BSS1_MutexLock rg(&r->mu);
            watchRequest(r, now, peerCheck);
        }
        unstickPool(now);
        if (tick % kHeaderCheckTicks == 0) {
            size_t closed = closeLateConnections(now, L.running.headerSeconds, L.running.requestSeconds);
            if (closed > 0 && (RAS1_Sync(RAS1_THIS) & RAS1_STATE))
                RAS1_Printf(RAS1_THIS, __LINE__, "%zu connections closed: no request header within %u s", closed,
                            L.running.headerSeconds);
        }
    }
}

void engineLog(void*, const char* fmt, va_list ap) { RAS1_VPrintf(RAS1_THIS, __LINE__, fmt, ap); }

// Opens, binds and listens on the layer's address; -1 on failure, with the
// reason in *why.
int openListenSocket(const std::string& address, int port, int* bound, std::string* why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    addrinfo* list = nullptr;
    int gai = getaddrinfo(address.c_str(), service, &hints, &list);
    if (gai != 0) {
        RAS1_Printf(RAS1_THIS, __LINE__, "Cannot resolve listen address %s: %s", address.c_str(), gai_strerror(gai));
        *why = "cannot resolve the listen address " + address + ": " + gai_strerror(gai);
        return -1;
    }
    int fd = -1;
    for (addrinfo* a = list; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 511) != 0) {
            int err = errno;
            RAS1_Printf(RAS1_THIS, __LINE__, "Cannot listen on %s:%d: %s", address.c_str(), port, strerror(err));
            *why = "cannot listen on " + address + " port " + std::to_string(port) + ": " + strerror(err);
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(list);
    if (fd < 0) return -1;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    *bound = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return fd;
}

// Forgets the running listener's TLS texts, wiping the key.
void dropRunningTls(Layer& L) REQUIRES(L.mu) {
    if (!L.runningKey.empty()) sodium_memzero(L.runningKey.data(), L.runningKey.size());
    L.runningKey.clear();
    L.runningCertificate.clear();
    L.runningTls = false;
}

// REQUIRES: no listener running.
uint32_t startListenerLocked(Layer& L) REQUIRES(L.mu) {
    int ras = RAS1_Sync(RAS1_THIS);
    L.running = effectiveLimits(L.limits);
    L.runningTls = !L.tlsCertificate.empty();
    if (L.runningTls && MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
        L.listenError = "the HTTP engine of this system cannot serve TLS";
        RAS1_Printf(RAS1_THIS, __LINE__, "%s", L.listenError.c_str());
        L.runningTls = false;
        return KDH1_STC_LISTENFAILED;
    }
    int bound = 0;
    int fd = openListenSocket(L.address, L.port, &bound, &L.listenError);
    if (fd < 0) return KDH1_STC_LISTENFAILED;
    {
        Pool& P = pool();
        BSS1_HostInfo info;
        size_t cores = BSS1_Info(&info) == 0 && info.cpuCount > 0 ? static_cast<size_t>(info.cpuCount) : 1;
        P.max = L.running.maxWorkers;
        P.base = std::min<size_t>(std::max<size_t>(cores + 1, 2), P.max);
    }
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    if (L.runningTls) {
        flags |= MHD_USE_TLS;
        L.runningCertificate = L.tlsCertificate;
        L.runningKey = L.tlsKey;
    }
    // One network thread runs without a pool (the engine refuses a pool of 1).
    unsigned threads = L.running.networkThreads;
    // The layer keeps the per-address limit itself, so as to answer the
    // connections over it (the engine would close them without a word).
    resetConnections(L.running);
    std::vector<MHD_OptionItem> options = {
        {MHD_OPTION_EXTERNAL_LOGGER, (intptr_t)engineLog, nullptr},
        {MHD_OPTION_LISTEN_SOCKET, fd, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, (intptr_t)L.running.connectionLimit, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, (intptr_t)L.running.connectionTimeout, nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, (intptr_t)L.running.connectionMemory, nullptr},
        {MHD_OPTION_URI_LOG_CALLBACK, (intptr_t)uriCallback, nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, (intptr_t)completedCallback, nullptr},
        {MHD_OPTION_NOTIFY_CONNECTION, (intptr_t)connectionCallback, nullptr},
    };
    if (L.runningTls) {
        options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(L.runningCertificate.c_str())});
        options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(L.runningKey.c_str())});
    }
    if (threads > 1) options.push_back({MHD_OPTION_THREAD_POOL_SIZE, (intptr_t)threads, nullptr});
    options.push_back({MHD_OPTION_END, 0, nullptr});
    MHD_Daemon* d = MHD_start_daemon(flags, 0, nullptr, nullptr, accessCallback, nullptr, MHD_OPTION_ARRAY,
                                     options.data(), MHD_OPTION_END);
    if (!d) {
        RAS1_Printf(RAS1_THIS, __LINE__, "HTTP engine did not start on %s:%d", L.address.c_str(), bound);
        L.listenError = "the HTTP engine did not start on " + L.address + " port " + std::to_string(bound);
        if (L.runningTls) L.listenError += " (is the TLS certificate or key unusable?)";
        dropRunningTls(L);
        close(fd);
        return KDH1_STC_LISTENFAILED;
    }
    L.daemon = d;
    L.listenFd = fd;
    L.boundPort = bound;
    watchdog().stop = false;
    watchdog().thread = std::thread(watchdogMain);
    if (ras & RAS1_STATE)
        RAS1_Printf(RAS1_THIS, __LINE__, "Listening on %s:%d%s", L.address.c_str(), bound,
                    L.runningTls ? " (TLS)" : "");
    return KDH1_STC_OK;
}

// Stops the engine. By now every callback has returned, so no connection
// stays suspended (the engine must not be stopped with suspended ones).
// Layer::mu must not be held: the engine's threads may be waiting for it.
void stopListener(MHD_Daemon* d, int fd) EXCLUDES(layer().mu) {
    {
        BSS1_MutexLock g(&layer().mu);
        watchdog().stop = true;
    }
    watchdog().cv.SignalAll();
    watchdog().thread.join();
    MHD_quiesce_daemon(d);  // the listening socket stays ours to close
    MHD_stop_daemon(d);
    close(fd);
    stopPool();
}

// Waits for the service's callbacks, frees it, and stops the listener when it
// was the last one listening. REQUIRES: s was listening. Lets go of Layer::mu
// while the listener stops and holds it again on return.
void leaveListen(Layer& L, Service* s) REQUIRES(L.mu) {
    while (s->active != 0) L.changed.Wait(&L.mu);
    delete s;
    if (--L.listeners > 0 || !L.daemon) return;
    MHD_Daemon* d = L.daemon;
    int fd = L.listenFd;
    L.daemon = nullptr;
    L.listenFd = -1;
    L.boundPort = 0;
    L.stopping = true;
    L.mu.Unlock();
    stopListener(d, fd);
    L.mu.Lock();
    dropRunningTls(L);
    L.stopping = false;
    L.changed.SignalAll();
}

}  // namespace

namespace kdh1 {

Layer& layer() {
    static Layer L;
    return L;
}

RequestLog& requestLog() {
    static RequestLog log;
    return log;
}

KDH1_limits_struct effectiveLimits(const KDH1_limits_struct& set) {
    KDH1_limits_struct e = set;
    BSS1_HostInfo info;
    int cores = BSS1_Info(&info) == 0 && info.cpuCount > 0 ? info.cpuCount : 1;
    if (!e.maxEntity) e.maxEntity = 8u << 20;
    if (!e.connectionLimit) e.connectionLimit = 512;
    if (!e.connectionTimeout) e.connectionTimeout = 60;
    // The engine zeroes the whole of a connection's memory after each
    // request, and half of it again once the request is in, so that every
    // byte of it costs every request. It holds the request header (a little
    // less than the whole: with 36 KiB, a header of about 35 KiB; a larger
    // one is answered 431) and the chunk of a streamed body being sent (the
    // engine makes the chunk smaller to fit). Above 32 KiB the engine maps
    // each connection's memory on its own and unmaps it when the connection
    // closes; at 32 KiB or less it takes it from the heap, which then grows
    // with every change of connections.
    if (!e.connectionMemory) e.connectionMemory = 36u << 10;
    if (e.connectionMemory < 16u << 10) e.connectionMemory = 16u << 10;
    if (!e.networkThreads) e.networkThreads = static_cast<unsigned>(cores);
    if (!e.maxWorkers) e.maxWorkers = 64;
    if (!e.streamBuffer) e.streamBuffer = 256u << 10;
    if (!e.stallSeconds) e.stallSeconds = 300;
    if (!e.perAddressLimit) e.perAddressLimit = 32;
    if (!e.headerSeconds) e.headerSeconds = 10;
    if (!e.requestSeconds) e.requestSeconds = 30;
    return e;
}

Service* routeAndRegister(KDH1_Request* r) {
    Layer& L = layer();
    const std::string& p = r->pathInfo;
    size_t begin = p.empty() || p[0] != '/' ? 0 : 1;
    size_t end = p.find('/', begin);
    size_t n = (end == std::string::npos ? p.size() : end) - begin;
    BSS1_MutexLock g(&L.mu);
    Service* chosen = nullptr;
    for (Service* s : L.services) {
        if (!s->listening) continue;
        if (!chosen) chosen = s;
        if (n > 0 && s->name.size() == n && strncasecmp(s->name.c_str(), p.c_str() + begin, n) == 0) {
            chosen = s;
            break;
        }
    }
    if (!chosen) return nullptr;
    chosen->active++;
    r->service = chosen;
    L.registry.insert(r);
    return chosen;
}

void runHere(KDH1_Request* r) {
    {
        BSS1_MutexLock g(&r->mu);
        r->inlineRun = true;
        r->lastProgress = BSS1_MonotonicMillis();
    }
    runCallback(r, true);
}

void submit(KDH1_Request* r) {
    Pool& P = pool();
    BSS1_MutexLock g(&P.mu);
    P.jobs.push_back(r);
    if (P.idle > 0) {
        g.Unlock();  // the woken worker should not find the lock still taken
        P.cv.Signal();
        return;
    }
    if (P.threads.size() >= P.base) return;  // a busy worker takes it next
    if (!startWorkerLocked(P) && P.threads.empty()) {
        P.jobs.pop_back();
        g.Unlock();
        refuse(r);
    }
}

}  // namespace kdh1

uint32_t KDH1_SetListenAddress(const char* address, int port) {
    if (!address || !*address || strlen(address) > 255 || port < 0 || port > 65535) return KDH1_STC_BADARG;
    Layer& L = layer();
    BSS1_MutexLock g(&L.mu);
    L.address = address;
    L.port = port;
    return KDH1_STC_OK;
}

uint32_t KDH1_SetTls(const char* certificate, const char* key) {
    if ((certificate == nullptr) != (key == nullptr)) return KDH1_STC_BADARG;
    if (certificate != nullptr && (*certificate == '\0' || *key == '\0')) return KDH1_STC_BADARG;
    Layer& L = layer();
    BSS1_MutexLock g(&L.mu);
    if (!L.tlsKey.empty()) sodium_memzero(L.tlsKey.data(), L.tlsKey.size());
    L.tlsCertificate = certificate != nullptr ? certificate : "";
    L.tlsKey = key != nullptr ? key : "";
    return KDH1_STC_OK;
}

int KDH1_IsSecure(KDH1_request_t request) { return request != nullptr && request->secure ? 1 : 0; }

void KDH1_SetRequestLog(KDH1_log_t hook, void* context) {
    RequestLog& log = requestLog();
    log.hook.store(nullptr, std::memory_order_release);
    log.context.store(context, std::memory_order_release);
    log.hook.store(hook, std::memory_order_release);
}

void KDH1_ListenError(char* out, size_t size) {
    if (out == nullptr || size == 0) return;
    Layer& L = layer();
    BSS1_MutexLock g(&L.mu);
    snprintf(out, size, "%s", L.listenError.c_str());
}

int KDH1_BoundPort() {
    Layer& L = layer();
    BSS1_MutexLock g(&L.mu);
    return L.boundPort;
}

uint32_t KDH1_SetLimits(const KDH1_limits_struct* limits) {
    if (!limits) return KDH1_STC_BADARG;
    Layer& L = layer();
    BSS1_MutexLock g(&L.mu);
    L.limits = *limits;
    return KDH1_STC_OK;
}

void KDH1_GetLimits(KDH1_limits_struct* limits) {
    Layer& L = layer();
    BSS1_MutexLock g(&L.mu);
    *limits = effectiveLimits(L.limits);
}

uint32_t KDH1_New(KDH1_server_t* server, const char* name, KDH1_service_t callback, void* userData, int, int) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    uint32_t rc = KDH1_STC_OK;
    if (!server || !name || !callback || strlen(name) > kMaxName) rc = KDH1_STC_BADARG;
    Layer& L = layer();
    BSS1_MutexLock g(&L.mu);
    for (Service* s : L.services)
        if (rc == KDH1_STC_OK && *name && strcasecmp(s->name.c_str(), name) == 0) rc = KDH1_STC_EXISTS;
    if (rc == KDH1_STC_OK) {
        auto* s = new (std::nothrow) Service;
        if (!s) {
            rc = KDH1_STC_NOMEMORY;
        } else {
            s->id = L.nextId++;
            s->name = name;
            s->callback = callback;
            s->userData = userData;
            L.services.push_back(s);
            *server = s->id;
            if (ras & RAS1_STATE) RAS1_Printf(RAS1_THIS, __LINE__, "Service %s created as %lu", name, s->id);
        }
    }
    return flow.rc(rc);
}

uint32_t KDH1_PublishService(KDH1_server_t server, int, int, const char* title, int, const char* servicePoint, int) {
    int ras = RAS1_Sync(RAS1_THIS);
    Layer& L = layer();
    BSS1_MutexLock g(&L.mu);
    Service* s = findLocked(L, server);
    if (!s) return KDH1_STC_BADHANDLE;
    s->hasTitle = title != nullptr;
    s->title = title ? title : "";
    s->servicePoint = servicePoint ? servicePoint : "";
    if (ras & RAS1_STATE)
        RAS1_Printf(RAS1_THIS, __LINE__, "Service %s published as %s", s->name.c_str(), s->servicePoint.c_str());
    return KDH1_STC_OK;
}

uint32_t KDH1_Listen(KDH1_server_t server, int) {
    RAS1_FLOW(flow);
    Layer& L = layer();
    BSS1_MutexLock g(&L.mu);
    Service* s = findLocked(L, server);
    if (!s || s->listening) {
        return flow.rc(KDH1_STC_BADHANDLE);
    }
    // Listening from here on, so that a Delete while the listener is still
    // stopping leaves the service to this thread.
    s->listening = true;
    while (L.stopping) L.changed.Wait(&L.mu);
    uint32_t rc = KDH1_STC_OK;
    if (!s->deleted && !L.daemon) rc = startListenerLocked(L);
    if (rc != KDH1_STC_OK || s->deleted) {
        s->listening = false;
        if (s->deleted) delete s;
        return flow.rc(rc);
    }
    L.listeners++;
    while (!s->deleted) L.changed.Wait(&L.mu);
    leaveListen(L, s);
    return flow.rc(rc);
}

uint32_t KDH1_Delete(KDH1_server_t server) {
    RAS1_FLOW(flow);
    Layer& L = layer();
    BSS1_MutexLock g(&L.mu);
    Service* s = findLocked(L, server);
    if (!s) {
        return flow.rc(KDH1_STC_BADHANDLE);
    }
    std::erase(L.services, s);
    s->deleted = true;
    long long now = BSS1_MonotonicMillis();
    for (KDH1_Request* r : L.registry) {
        if (r->service != s) continue;
        BSS1_MutexLock rg(&r->mu);
        cancelLocked(r, now);
    }
    if (s->listening) {
        // The listening thread frees it once its callbacks have returned.
        s->listening = false;
        L.changed.SignalAll();
    } else {
        delete s;
    }
    return flow.rc(KDH1_STC_OK);
}

uint32_t KDH1_SetQuick(KDH1_server_t server, KDH1_quick_t quick) {
    Layer& L = layer();
    BSS1_MutexLock g(&L.mu);
    Service* s = findLocked(L, server);
    if (!s) return KDH1_STC_BADHANDLE;
    s->quick.store(quick, std::memory_order_release);
    return KDH1_STC_OK;
}

uint32_t KDH1_QueryService(KDH1_server_t server, KDH1_service_info* info) {
    if (!info) return KDH1_STC_BADARG;
    Layer& L = layer();
    BSS1_MutexLock g(&L.mu);
    Service* s = findLocked(L, server);
    if (!s) return KDH1_STC_BADHANDLE;
    snprintf(info->name, sizeof info->name, "%s", s->name.c_str());
    snprintf(info->title, sizeof info->title, "%s", s->title.c_str());
    snprintf(info->servicePoint, sizeof info->servicePoint, "%s", s->servicePoint.c_str());
    info->hasTitle = s->hasTitle;
    info->listening = s->listening;
    return KDH1_STC_OK;
}
