// kshmetrics: the operations pages /metrics, /livez and /readyz (see
// server/metrics_page.h).
#include "server/metrics_page.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/bss1.h"
#include "core/anchor.h"
#include "http/http_request.h"
#include "hub/db_request.h"
#include "hub/hub.h"
#include "request/auth.h"
#include "request/identity.h"
#include "request/session.h"
#include "request/sql_request.h"
#include "server/hub_services.h"
#include "sql_client/sql1probe.h"
#include "trace/ras1.h"
#include "result_codes.h"

RAS1_UNIT("kshmetrics");

namespace {

// ------------------------------------------------------------ the exposition

// Appends one printf-formatted line (every line fits 256 bytes: the texts
// put in are ours or cut).
__attribute__((format(printf, 2, 3))) void line(std::string* out, const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    // vsnprintf returns the length the whole line would need, not what fit, so the append is
    // capped at 255 bytes: a 300-byte line appends its first 255, and a negative or zero n appends
    // nothing.
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n > 0) out->append(text, std::min(static_cast<size_t>(n), sizeof text - 1));
}

void family(std::string* out, const char* name, const char* type, const char* help) {
    // Every metric family opens with its HELP and TYPE lines, which the text exposition format
    // wants before that family's samples.
    line(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

void single(std::string* out, const char* name, const char* type, const char* help, double value) {
    family(out, name, type, help);
    // %.17g prints enough digits to give back the exact double, so a counter cast to double keeps
    // its exact value up to 2^53.
    line(out, "%s %.17g\n", name, value);
}

// Labels are chosen by position, so these arrays must follow the order of the MTR1 kind and
// outcome numbers.
constexpr const char* kKinds[MTR1_KINDS] = {"soap", "action", "file", "operations"};
constexpr const char* kOutcomes[MTR1_OUTCOMES] = {"success", "client_fault", "server_fault"};

void requests(const MTR1_Snapshot& s, std::string* out) {
    family(out, "vemsd_requests_total", "counter", "Requests served, by kind and outcome.");
    for (int k = 0; k < MTR1_KINDS; ++k)
        for (int o = 0; o < MTR1_OUTCOMES; ++o)
            line(out, "vemsd_requests_total{kind=\"%s\",outcome=\"%s\"} %" PRIu64 "\n", kKinds[k], kOutcomes[o],
                 s.requests[k][o]);
    family(out, "vemsd_request_duration_seconds", "histogram", "Time from routing a request to its answer, by kind.");
    for (int k = 0; k < MTR1_KINDS; ++k) {
        uint64_t cumulative = 0;
        // The snapshot counts each bucket on its own, but exposition buckets are cumulative:
        // per-bucket counts 3, 0, 2 are written as 3, 3, 5.
        for (size_t b = 0; b < MTR1_BUCKETS; ++b) {
            cumulative += s.buckets[k][b];
            line(out, "vemsd_request_duration_seconds_bucket{kind=\"%s\",le=\"%g\"} %" PRIu64 "\n", kKinds[k],
                 MTR1_BUCKET_BOUNDS[b], cumulative);
        }
        // The slot after the last bound holds requests slower than every bound; adding it gives
        // the +Inf bucket, which is also the _count.
        cumulative += s.buckets[k][MTR1_BUCKETS];
        line(out, "vemsd_request_duration_seconds_bucket{kind=\"%s\",le=\"+Inf\"} %" PRIu64 "\n", kKinds[k], cumulative);
        // micros is in microseconds and the exposition wants seconds: 2500000 becomes 2.500000.
        line(out, "vemsd_request_duration_seconds_sum{kind=\"%s\"} %.6f\n", kKinds[k], s.micros[k] / 1e6);
        line(out, "vemsd_request_duration_seconds_count{kind=\"%s\"} %" PRIu64 "\n", kKinds[k], cumulative);
    }
    family(out, "vemsd_http_responses_total", "counter",
           "Responses by HTTP status class (\"none\": the request ended without one).");
    constexpr const char* kClasses[] = {"1xx", "2xx", "3xx", "4xx", "5xx", "none"};
    // Walks the consecutive counters from MTR1_HTTP_1XX through MTR1_HTTP_NONE, so kClasses needs
    // one label per counter in that range, in the same order.
    for (int c = 0; c <= MTR1_HTTP_NONE - MTR1_HTTP_1XX; ++c)
        line(out, "vemsd_http_responses_total{code=\"%s\"} %" PRIu64 "\n", kClasses[c], s.counters[MTR1_HTTP_1XX + c]);
}

void store(const MTR1_Snapshot& s, std::string* out) {
    single(out, "vemsd_store_statements_total", "counter", "Statements run in the store for requests.",
           static_cast<double>(s.counters[MTR1_STORE_STATEMENTS]));
    single(out, "vemsd_store_statement_failures_total", "counter", "Statements that failed.",
           static_cast<double>(s.counters[MTR1_STORE_FAILED]));
    single(out, "vemsd_store_statement_time_limit_total", "counter", "Statements stopped by their time limit.",
           static_cast<double>(s.counters[MTR1_STORE_TIME_LIMIT]));
    family(out, "vemsd_store_connections", "gauge", "Store connections held by requests (in_use) or kept (idle).");
    const struct {
        const char* backend;
        MTR1_gauge open, idle;
    } kPools[] = {{"sqlite", MTR1_SQLITE_OPEN, MTR1_SQLITE_IDLE}, {"postgresql", MTR1_PG_OPEN, MTR1_PG_IDLE}};
    for (const auto& p : kPools) {
        // The open gauge counts every connection, idle ones included, so in_use is open minus
        // idle: 5 open and 2 idle give 3 in use.
        line(out, "vemsd_store_connections{backend=\"%s\",state=\"in_use\"} %" PRId64 "\n", p.backend,
             s.gauges[p.open] - s.gauges[p.idle]);
        line(out, "vemsd_store_connections{backend=\"%s\",state=\"idle\"} %" PRId64 "\n", p.backend, s.gauges[p.idle]);
    }
    family(out, "vemsd_logons_total", "counter", "Logons to the store, by result.");
    line(out, "vemsd_logons_total{result=\"succeeded\"} %" PRIu64 "\n", s.counters[MTR1_LOGON_OK]);
    line(out, "vemsd_logons_total{result=\"failed\"} %" PRIu64 "\n", s.counters[MTR1_LOGON_FAILED]);
    line(out, "vemsd_logons_total{result=\"blocked\"} %" PRIu64 "\n", s.counters[MTR1_LOGON_BLOCKED]);
}

// ------------------------------------------------------------ the pages

void answer(WSQL_HttpServer* http, uint32_t status, const char* text, size_t length) {
    // The exact body length goes into the headers before the body is written.
    http->writeHeaders(status, KDH1_MEDIA_TEXT, length, 0, nullptr);
    (void)http->writeClient(text, length);
}

int metricsPage(WSQL_HttpServer* http, WSQL_Hub* hub) {
    // With the anchor's open flag, /metrics skips authentication; without it, a user is still
    // asked for only when the hub validates.
    bool open = gAnchor != nullptr && (gAnchor->flags & WSQL_ANCHOR_METRICS_OPEN) != 0;
    if (!open && WSQL_HubValidates(hub)) {
        WSQL_Identity who{};
        (void)WSQL_Identify(http, hub, WSQL_ASK_ACTION, nullptr, false, &who);
        int rc = WSQL_Authorize(http, hub, WSQL_NEEDS_USER, &who);
        WSQL_Forget(&who);
        if (rc != WSQL_OK) return rc;  // the refusal is written
    }
    WSQL_GatewayFigures f{};
    MTR1_Read(&f.counted);
    f.hubs = WSQL_KDH_HubCount();
    long live = WSQL_LiveSessions(hub);  // one count in the store per scrape
    // The figure is unsigned, so a negative count from the store is shown as 0.
    f.sessions = live > 0 ? static_cast<uint64_t>(live) : 0;
    f.persisted = WSQL_Request::requestCount();
    std::string text;
    // Reserved up front so the many small appends seldom have to grow the string.
    text.reserve(8192);
    WSQL_RenderMetrics(f, &text);
    answer(http, KDH1_STC_OK, text.data(), text.size());
    return WSQL_OK;
}

// One probe of the store at a time; see the header. Guarded by its mutex;
// the probe's thread owns nothing but reads `hub`, which lives until the
// gateway's end (WSQL_HealthEnd joins the thread before that).
struct Probe {
    BSS1_Mutex mu;
    BSS1_Condition cond;
    BSS1_Thread* thread GUARDED_BY(mu) = nullptr;
    bool done GUARDED_BY(mu) = false;
    int rc GUARDED_BY(mu) = WSQL_OK;
    char why[160] GUARDED_BY(mu) = "";
};
// One probe state for the whole process, shared by every hub's service; it probes the hub of
// whichever request started the current probe.
Probe gProbe;
constexpr long long kProbeMillis = 1000;
// A trivial select; reaching the end of data without a row still counts as the store answering.
constexpr const char* kProbeSql = "SELECT ID FROM O4SRV.TNAME WHERE ID = ''";

void probeBody(void* arg) {
    auto* hub = static_cast<WSQL_Hub*>(arg);
    // The reason kept when the statement fails; the store-file check may put its own reason here.
    char why[160] = "the store does not answer";
    int rc;
    {
        // The query sits in its own scope so it is destroyed before the probe lock is taken,
        // keeping store work out of the critical section.
        DS_SQLSelect query(hub, kProbeSql);
        query.useGlobalPath();
        rc = query.login(0);
        if (rc == WSQL_OK) rc = query.create(0, nullptr);
        if (rc == WSQL_OK) rc = query.open();
        if (rc == WSQL_OK) rc = query.fetch();
        if (rc == WSQL_ENDOFDATA) rc = WSQL_OK;
        (void)query.close();
        (void)query.drop();
    }
    char path[1024];
    // The store file is checked only after the statement worked and the hub gave a server path;
    // without a path the statement's result stands.
    if (rc == WSQL_OK && hub->copyServerPath(path, sizeof path)) rc = SQL1_CheckStoreFile(path, why, sizeof why);
    BSS1_MutexLock held(&gProbe.mu);
    gProbe.rc = rc;
    std::snprintf(gProbe.why, sizeof gProbe.why, "%s", why);
    gProbe.done = true;
    // Several askers may be waiting on the same probe, so all of them are woken.
    gProbe.cond.SignalAll();
}

// The probe's thread, for the caller to join once it has let go of the lock.
BSS1_Thread* takeThread() REQUIRES(gProbe.mu) {
    // Clearing the field under the lock lets the next asker start a fresh probe; the join must
    // wait until the lock is released, because the probe's thread takes the same lock to finish.
    BSS1_Thread* thread = gProbe.thread;
    gProbe.thread = nullptr;
    return thread;
}

// 0 when the store answered within a second; otherwise why not, in `why`.
int probeStore(WSQL_Hub* hub, char* why, size_t size) {
    BSS1_MutexLock held(&gProbe.mu);
    // While a probe runs, a later asker does not start another; it waits for the running probe's
    // result.
    if (gProbe.thread == nullptr) {
        gProbe.done = false;
        if (BSS1_CreateThread(&gProbe.thread, 0, probeBody, hub) != 0) {
            // Reset after a failed creation so later askers do not wait on a thread that was never
            // made.
            gProbe.thread = nullptr;
            std::snprintf(why, size, "the store cannot be probed");
            return WSQL_FAULT;
        }
    }
    // The deadline is per asker: one who joins a probe already half a second old still waits a
    // full second.
    long long deadline = BSS1_MonotonicMillis() + kProbeMillis;
    // The loop repeats after wakeups that leave done false, and ends when WaitUntil reports the
    // deadline passed.
    while (!gProbe.done && gProbe.cond.WaitUntil(&gProbe.mu, deadline)) {
    }
    // On a timeout the thread stays recorded and running, so the next asker waits on that same
    // probe instead of piling more threads onto a hung store.
    if (!gProbe.done) {
        std::snprintf(why, size, "the store did not answer within one second");
        return WSQL_FAULT;
    }
    int rc = gProbe.rc;
    std::snprintf(why, size, "%s", gProbe.why);
    BSS1_Thread* finished = takeThread();
    held.Unlock();
    (void)BSS1_JoinThread(finished);
    return rc;
}

int readyPage(WSQL_HttpServer* http, WSQL_Hub* hub) {
    char why[200];
    // The store is probed first, and the listeners are checked only when it answered, so `why`
    // holds the first reason that failed.
    if (probeStore(hub, why, sizeof why) == WSQL_OK && WSQL_KDH_AllListening(why, sizeof why)) {
        answer(http, KDH1_STC_OK, "ready\n", 6);
        return WSQL_OK;
    }
    if (RAS1_Sync(RAS1_THIS) & RAS1_STATE) RAS1_Printf(RAS1_THIS, __LINE__, "not ready: %s", why);
    // Room for the reason plus the "not ready: " prefix and the newline.
    char text[sizeof why + 16];
    int n = std::snprintf(text, sizeof text, "not ready: %s\n", why);
    // snprintf reports the untruncated length, so the body length is capped at what the buffer
    // holds.
    answer(http, KDH1_STC_UNAVAILABLE, text, static_cast<size_t>(std::min<int>(n, sizeof text - 1)));
    // A 503 still returns OK: the answer has been written, so the request itself succeeded.
    return WSQL_OK;
}

}  // namespace

bool WSQL_IsOperationsPath(const char* path) {
    // Only exact matches count: a trailing slash or any other suffix makes the path an ordinary
    // one.
    return path != nullptr &&
           (std::strcmp(path, "/metrics") == 0 || std::strcmp(path, "/livez") == 0 || std::strcmp(path, "/readyz") == 0);
}

int WSQL_ServeOperations(WSQL_HttpServer* http, WSQL_Hub* hub) {
    const char* path = http->getPathInfo();
    if (std::strcmp(path, "/metrics") == 0) return metricsPage(http, hub);
    if (std::strcmp(path, "/readyz") == 0) return readyPage(http, hub);
    // Any path other than the two above gets the liveness answer, so /livez needs no test of its
    // own.
    answer(http, KDH1_STC_OK, "ok\n", 3);
    return WSQL_OK;
}

void WSQL_RenderMetrics(const WSQL_GatewayFigures& f, std::string* out) {
    const MTR1_Snapshot& s = f.counted;
    requests(s, out);
    single(out, "vemsd_requests_in_flight", "gauge", "Requests being served.",
           static_cast<double>(s.gauges[MTR1_IN_FLIGHT]));
    single(out, "vemsd_persisted_requests", "gauge", "Persisted requests held for their clients.",
           static_cast<double>(f.persisted));
    single(out, "vemsd_sessions_open", "gauge", "Live browser sessions and client tokens in the store.", static_cast<double>(f.sessions));
    store(s, out);
    single(out, "vemsd_file_sent_bytes_total", "counter", "Body bytes the file server sent.",
           static_cast<double>(s.counters[MTR1_FILE_BYTES]));
    single(out, "vemsd_hubs", "gauge", "Hubs in the hub list.", f.hubs);
    family(out, "vemsd_build_info", "gauge", "The running version.");
    // An info metric: its value is always 1, and the version travels as a label.
    line(out, "vemsd_build_info{version=\"%s\"} 1\n", CSIT_VERSION);
    single(out, "vemsd_start_time_seconds", "gauge", "Start of the process, seconds since the epoch.", MTR1_StartTime());
}

void WSQL_HealthEnd() {
    BSS1_MutexLock held(&gProbe.mu);
    // The thread is taken under the lock but joined after the unlock, because probeBody must take
    // the same lock before it can end.
    BSS1_Thread* running = takeThread();
    held.Unlock();
    if (running != nullptr) (void)BSS1_JoinThread(running);
}

// A kind outside the range gives an empty label instead of indexing past kKinds.
const char* WSQL_RequestKindName(MTR1_kind kind) { return kind >= 0 && kind < MTR1_KINDS ? kKinds[kind] : ""; }
