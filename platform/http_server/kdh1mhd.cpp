// kdh1mhd: the network side: the HTTP engine's callbacks. A request is taken apart
// when its headers arrive, its body is collected up to the limit, then it is
// parked (the connection suspended) and handed to a worker. When the callback
// has produced headers and enough body, or has returned, the connection is
// resumed and the response is queued: in one piece when the callback is done,
// otherwise as a stream read from the request's buffer.
#include <sodium.h>
#include <strings.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/bss1.h"
#include "http_server/kdh1hist.h"
#include "http_server/kdh1int.h"
#include "metrics/mtr1.h"
#include "trace/ras1.h"

RAS1_UNIT("kdh1mhd");

using namespace kdh1;

namespace {

// Bytes the engine asks for per read of a streamed body.
constexpr size_t kBlockSize = 16 * 1024;

struct MethodEntry {
    const char* name;
    uint32_t code;
};
const MethodEntry kMethods[] = {
    {"GET", KDH1_METHOD_GET},   {"HEAD", KDH1_METHOD_HEAD},     {"POST", KDH1_METHOD_POST},
    {"PUT", KDH1_METHOD_PUT},   {"DELETE", KDH1_METHOD_DELETE}, {"OPTIONS", KDH1_METHOD_OPTIONS},
};

uint32_t methodCode(const std::string& m) {
    for (const auto& e : kMethods)
        if (m == e.name) return e.code;
    return KDH1_METHOD_OTHER;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decodes `raw` once into `out`. A '%' without two hex digits stays as
// it is. False when the text decodes to a NUL byte, which no path may hold.
bool decodePath(const std::string& raw, std::string* out) {
    out->clear();
    out->reserve(raw.size());
    for (size_t i = 0; i < raw.size(); i++) {
        int hi, lo;
        if (raw[i] == '%' && i + 2 < raw.size() && (hi = hexDigit(raw[i + 1])) >= 0 &&
            (lo = hexDigit(raw[i + 2])) >= 0) {
            char c = static_cast<char>(hi * 16 + lo);
            if (c == '\0') return false;
            out->push_back(c);
            i += 2;
        } else {
            out->push_back(raw[i]);
        }
    }
    return true;
}

// Splits the request target into the raw path and the query string. An
// absolute-form target ("http://host/path") keeps only its path.
void splitTarget(const std::string& target, std::string* path, std::string* query, bool* hasQuery) {
    size_t start = 0;
    size_t scheme = target.find("://");
    if (!target.empty() && target[0] != '/' && scheme != std::string::npos) {
        start = target.find('/', scheme + 3);
        if (start == std::string::npos) start = target.size();
    }
    size_t q = target.find('?', start);
    *hasQuery = q != std::string::npos;
    *path = target.substr(start, (*hasQuery ? q : target.size()) - start);
    if (path->empty() || (*path)[0] != '/') path->insert(path->begin(), '/');
    *query = *hasQuery ? target.substr(q + 1) : std::string();
}

MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto* r = static_cast<KDH1_Request*>(cls);
    r->headers.emplace_back(key ? key : "", value ? value : "");
    return MHD_YES;
}

long long monotonicMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The user name of a Basic Authorization header (never its password); ""
// when the header is absent, of another scheme or malformed.
std::string basicUser(const char* authorization) {
    if (authorization == nullptr || strncasecmp(authorization, "Basic ", 6) != 0) return std::string();
    const char* b64 = authorization + 6;
    while (*b64 == ' ') b64++;
    std::string plain(strlen(b64), '\0');
    size_t n = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(plain.data()), plain.size(), b64, strlen(b64), nullptr, &n,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::string();
    size_t colon = plain.find(':');
    std::string user = colon < n ? plain.substr(0, colon) : std::string();
    sodium_memzero(plain.data(), plain.size());
    return user;
}

// Hands the ended request to the request log hook, when there is one.
void logRequest(KDH1_Request* r) {
    MTR1_Count(MTR1_StatusClass(r->httpStatus));
    RequestLog& log = requestLog();
    KDH1_log_t hook = log.hook.load(std::memory_order_acquire);
    if (hook == nullptr) return;
    std::string user, note[4];
    uint64_t bytes = r->wholeBytes;
    {
        BSS1_MutexLock g(&r->mu);
        user = r->user;
        for (int i = 0; i < 4; i++) note[i] = r->note[i];
        if (r->phase == Phase::Streaming) bytes = r->sent;
    }
    size_t colon = r->client.rfind(':');
    std::string client = colon == std::string::npos ? r->client : r->client.substr(0, colon);
    KDH1_request_log entry{client.c_str(),
                           r->method.c_str(),
                           r->pathRaw.c_str(),
                           user.c_str(),
                           r->httpStatus,
                           bytes,
                           static_cast<uint64_t>(monotonicMicros() - r->arrivalMicros),
                           note[0].c_str(),
                           note[1].c_str(),
                           note[2].c_str(),
                           note[3].c_str()};
    hook(&entry, log.context.load(std::memory_order_acquire));
}

// Queues a short answer of the layer itself (400, 413, 501, 503: plain
// text, or an error page) and closes the connection after it.
MHD_Result answer(KDH1_Request* r, unsigned http, const char* text, const char* type = "text/plain") {
    if (!endReceipt(r)) return MHD_NO;
    r->phase = Phase::Answered;
    r->httpStatus = static_cast<int>(http);
    r->wholeBytes = strlen(text);
    MHD_Response* resp =
        MHD_create_response_from_buffer(strlen(text), const_cast<char*>(text), MHD_RESPMEM_PERSISTENT);
    if (!resp) return MHD_NO;
    MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_add_response_header(resp, MHD_HTTP_HEADER_CONNECTION, "close");
    MHD_Result rc = MHD_queue_response(r->conn, http, resp);
    MHD_destroy_response(resp);
    return rc;
}

// The request's header table: the facts of the request, then the first
// header of each known kind. The table was reserved large enough not to move.
void buildRecord(KDH1_Request* r, bool hasQuery) {
    r->record.headers = r->table.data();
    auto add = [r](KDH1_hdr_t kind, const std::string& v) {
        r->table.push_back({kind, static_cast<uint32_t>(v.size()), v.c_str()});
        r->record.headerCount = static_cast<uint32_t>(r->table.size());
    };
    add(KDH1_HDR_PATHINFO, r->pathInfo);
    if (hasQuery) add(KDH1_HDR_QUERYSTRING, r->query);
    add(KDH1_HDR_METHOD, r->method);
    for (const auto& h : r->headers) {
        if (strcasecmp(h.first.c_str(), "X-Forwarded-For") != 0) continue;
        size_t colon = r->client.rfind(':');
        r->client = forwardedClient(r->client, r->client.substr(0, colon), h.second);
        break;
    }
    add(KDH1_HDR_CLIENT, r->client);
    const char* contentType = nullptr;
    for (const auto& h : r->headers) {
        KDH1_hdr_t kind = kindOfHeaderName(h.first.c_str());
        if (kind == KDH1_HDR_NONE || KDH1_GetHeader(&r->record, kind)) continue;
        if (kind == KDH1_HDR_CONTENTTYPE) contentType = h.second.c_str();
        add(kind, h.second);
    }
    r->record.handle = r;
    r->record.path = r->pathRaw.c_str();
    r->record.pathLength = static_cast<uint32_t>(r->pathRaw.size());
    r->record.entityType = mediaOfContentType(contentType);
}

// Refuses a request whose head cannot be framed unambiguously (see
// kdh1frame.h): one trace line, the error page, and the connection closed.
MHD_Result refuseFraming(KDH1_Request* r, const FramingFault* fault) {
    if (RAS1_Sync(RAS1_THIS) & RAS1_ERROR)
        RAS1_Printf(RAS1_THIS, __LINE__, "Request from %s refused with %d: %s", r->client.c_str(), fault->http,
                    fault->reason);
    return answer(r, static_cast<unsigned>(fault->http), fault->page, "text/html");
}

// First call: the request line and headers are in.
MHD_Result takeHeaders(KDH1_Request* r, const char* method, const char* version) {
    Connection* connection = r->connection;
    if (connection != nullptr) {
        // A connection the layer has answered itself serves nothing more.
        if (connection->requestSince.load(std::memory_order_relaxed) < 0) return MHD_NO;
        connection->headerSince.store(0, std::memory_order_relaxed);
    }
    r->secure = layer().runningTls;
    bool hasQuery = false;
    splitTarget(r->target, &r->pathRaw, &r->query, &hasQuery);
    r->method = method ? method : "";
    r->record.code = methodCode(r->method);
    r->record.version = (version && strcmp(version, MHD_HTTP_VERSION_1_1) == 0) ? 0x0101 : 0x0100;
    MHD_get_connection_values(r->conn, MHD_HEADER_KIND, collectHeader, r);
    r->table.reserve(r->headers.size() + 4);
    r->client = connection != nullptr ? connection->client : clientAddress(r->conn);
    if (const MHD_ConnectionInfo* fi = MHD_get_connection_info(r->conn, MHD_CONNECTION_INFO_CONNECTION_FD))
        r->fd = fi->connect_fd;
    uint64_t length = 0;
    const FramingFault* fault = r->targetFault;
    if (fault == nullptr)
        fault = judgeFraming(r->headers.data(), r->headers.size(), r->record.version == 0x0101, &length);
    if (fault != nullptr) return refuseFraming(r, fault);
    if (!decodePath(r->pathRaw, &r->pathInfo)) return answer(r, MHD_HTTP_BAD_REQUEST, "Bad request path\n");
    buildRecord(r, hasQuery);
    if (requestLog().hook.load(std::memory_order_relaxed) != nullptr) {
        std::string user = basicUser(KDH1_GetHeader(&r->record, KDH1_HDR_AUTHORIZATION));
        BSS1_MutexLock g(&r->mu);
        r->user = std::move(user);
    }
    if (length > layer().running.maxEntity) {
        r->tooLarge = true;
        RAS1_Printf(RAS1_THIS, __LINE__, "Request body of %llu bytes refused", static_cast<unsigned long long>(length));
        return answer(r, MHD_HTTP_CONTENT_TOO_LARGE, "Request body too large\n");
    }
    return MHD_YES;
}

// Body bytes. Past the limit they are dropped (the answer will be 413); a
// client that keeps sending as much again loses its connection.
MHD_Result takeBody(KDH1_Request* r, const char* data, size_t n) {
    size_t limit = layer().running.maxEntity;
    if (!r->tooLarge && r->body.size() + n > limit) {
        r->tooLarge = true;
        RAS1_Printf(RAS1_THIS, __LINE__, "Request body over %zu bytes refused", limit);
        r->discarded = r->body.size();
        std::string().swap(r->body);
    }
    if (r->tooLarge) {
        r->discarded += n;
        return r->discarded > 2 * limit ? MHD_NO : MHD_YES;
    }
    r->body.append(data, n);
    return MHD_YES;
}

MHD_Result startResponse(KDH1_Request* r);

// Last call of a received request: route it and park it for a worker (or,
// when its service says it is quick, or that it is and it proved short the
// last time, answer it here).
MHD_Result dispatch(KDH1_Request* r) {
    if (r->tooLarge) return answer(r, MHD_HTTP_CONTENT_TOO_LARGE, "Request body too large\n");
    if (!endReceipt(r)) return MHD_NO;  // answered 408 meanwhile
    if (!routeAndRegister(r)) return answer(r, MHD_HTTP_SERVICE_UNAVAILABLE, "No service\n");
    r->record.userData = r->service->userData;
    KDH1_quick_t quick = r->service->quick.load(std::memory_order_acquire);
    int here = quick != nullptr ? quick(&r->record) : 0;
    if (here == KDH1_QUICK_IF_SHORT) {
        r->print = fingerprint(r->method.c_str(), r->target.c_str(), r->body.data(), r->body.size());
        here = provedShort(r->print) ? 1 : 0;
    }
    if (here != 0) {
        // Answered here and now: the response goes out as soon as the callback returns.
        r->phase = Phase::Parked;
        runHere(r);
        return startResponse(r);
    }
    {
        BSS1_MutexLock g(&r->mu);
        r->parked = true;
        r->lastProgress = BSS1_MonotonicMillis();
        MHD_suspend_connection(r->conn);
    }
    r->phase = Phase::Parked;
    addRef(r);
    submit(r);
    return MHD_YES;
}

ssize_t readBody(void* cls, uint64_t, char* out, size_t max) {
    auto* r = static_cast<KDH1_Request*>(cls);
    BSS1_MutexLock g(&r->mu);
    if (r->cancelled) return MHD_CONTENT_READER_END_WITH_ERROR;
    size_t pending = r->wr - r->rd;
    if (pending > 0) {
        size_t n = pending < max ? pending : max;
        memcpy(out, r->buf + r->rd, n);
        r->rd += n;
        r->sent += n;
        if (r->rd == r->wr) r->rd = r->wr = 0;
        if (r->wr - r->rd <= layer().running.streamBuffer / 2) r->room.SignalAll();
        r->lastProgress = BSS1_MonotonicMillis();
        return static_cast<ssize_t>(n);
    }
    if (r->producerDone) {
        // A body shorter than its announced length must not look complete.
        bool shortBody = r->contentLength && r->sent < r->contentLength;
        return shortBody ? MHD_CONTENT_READER_END_WITH_ERROR : MHD_CONTENT_READER_END_OF_STREAM;
    }
    // Nothing to send yet: park instead of being asked again at once.
    r->parked = true;
    r->pendingSince = 0;
    MHD_suspend_connection(r->conn);
    return 0;
}

// Builds the response once the callback has given its headers (or returned).
MHD_Response* buildResponseLocked(KDH1_Request* r, unsigned* http) REQUIRES(r->mu) {
    uint32_t status = r->responded || r->entityCreated ? r->status : KDH1_STC_SERVERERROR;
    *http = static_cast<unsigned>(KDH1_HttpStatus(status));
    size_t pending = r->wr - r->rd;
    // A file body is complete as soon as it is given, whether or not the
    // callback has returned (a small one was read into the buffer).
    bool file = r->fileFd >= 0;
    bool whole = file || r->bodyWhole || (r->producerDone && (r->contentLength == 0 || r->accepted == r->contentLength));
    MHD_Response* resp = nullptr;
    r->wholeBytes = file ? r->contentLength : whole ? pending : 0;
    if (file) {
        // The response owns the descriptor once made.
        resp = MHD_create_response_from_fd_at_offset64(r->contentLength, r->fileFd, r->fileOffset);
        if (resp) r->fileFd = -1;
    } else if (whole && pending > 0 && r->rd == 0) {
        resp = MHD_create_response_from_buffer_with_free_callback(pending, r->buf, r->ownBuf ? free : giveBuffer);
        if (resp) {
            r->buf = nullptr;
            r->ownBuf = false;
            r->rd = r->wr = r->cap = 0;
        }
    } else if (whole) {
        resp = MHD_create_response_from_buffer(pending, r->buf ? r->buf + r->rd : nullptr, MHD_RESPMEM_MUST_COPY);
        r->rd = r->wr = 0;
    } else {
        uint64_t size = r->contentLength ? r->contentLength : MHD_SIZE_UNKNOWN;
        resp = MHD_create_response_from_callback(size, kBlockSize, readBody, r, nullptr);
        r->phase = Phase::Streaming;
    }
    if (!resp) return nullptr;
    if (const char* type = KDH1_MediaType(r->media)) MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    for (const auto& h : r->extra) MHD_add_response_header(resp, h.first.c_str(), h.second.c_str());
    if (!(r->options & KDH1_OPT_PERSIST)) MHD_add_response_header(resp, MHD_HTTP_HEADER_CONNECTION, "close");
    if (whole) r->phase = Phase::Answered;
    r->started = true;
    return resp;
}

// Called when a parked request is resumed before its response started.
MHD_Result startResponse(KDH1_Request* r) {
    BSS1_MutexLock g(&r->mu);
    if (r->peerGone) return MHD_NO;
    if (r->cancelled) {
        g.Unlock();
        return answer(r, MHD_HTTP_SERVICE_UNAVAILABLE, "Request cancelled\n");
    }
    if (!r->entityCreated && !r->producerDone) {
        // Woken without headers to send: park again.
        r->parked = true;
        MHD_suspend_connection(r->conn);
        return MHD_YES;
    }
    unsigned http = MHD_HTTP_INTERNAL_SERVER_ERROR;
    MHD_Response* resp = buildResponseLocked(r, &http);
    g.Unlock();
    if (!resp) return MHD_NO;
    r->httpStatus = static_cast<int>(http);
    MHD_Result rc = MHD_queue_response(r->conn, http, resp);
    MHD_destroy_response(resp);
    return rc;
}

// The length of the request target the engine hands over: up to the NUL it
// put before the HTTP version ("\0HTTP/1.x\0"); a NUL before that is a raw
// NUL byte of the target. (A target that itself holds such a sequence is
// cut there; it is refused all the same.)
size_t targetLength(const char* uri) {
    auto versionAt = [](const char* nul) {
        return memcmp(nul + 1, "HTTP/1.", 7) == 0 && nul[8] >= '0' && nul[8] <= '9' && nul[9] == '\0';
    };
    size_t n = strlen(uri);
    while (!versionAt(uri + n)) n += 1 + strlen(uri + n + 1);
    return n;
}

// Right after this callback the engine splits the query string into a list
// of its own, one record per item taken from the connection's memory: a
// few hundred items use it up, and the engine then neither answers nor
// reads on until the header deadline. The layer never reads that list (it
// splits the query itself, from its own copy of the target), so a NUL put
// after the '?' the engine found (the target's first) leaves it nothing
// to split. The bytes are the engine's read buffer, which it hands over
// as const but writes itself.
void detachQuery(const char* uri, size_t n) {
    if (const void* q = memchr(uri, '?', n)) static_cast<char*>(const_cast<void*>(q))[1] = '\0';
}

}  // namespace

namespace kdh1 {

void* uriCallback(void*, const char* uri, MHD_Connection* conn) {
    auto* r = new (std::nothrow) KDH1_Request(conn, uri);
    if (r == nullptr) return r;
    r->arrivalMicros = monotonicMicros();
    if (uri != nullptr) {
        size_t n = targetLength(uri);
        r->targetFault = judgeTarget(uri, n);
        detachQuery(uri, n);
    }
    r->connection = connectionOf(conn);
    if (r->connection != nullptr) r->connection->lineSeen.store(true, std::memory_order_relaxed);
    return r;
}

MHD_Result accessCallback(void*, MHD_Connection*, const char*, const char* method, const char* version,
                          const char* uploadData, size_t* uploadSize, void** ctx) {
    auto* r = static_cast<KDH1_Request*>(*ctx);
    if (!r) return MHD_NO;
    if (r->firstCall) {
        r->firstCall = false;
        return takeHeaders(r, method, version);
    }
    if (*uploadSize > 0) {
        size_t n = *uploadSize;
        *uploadSize = 0;
        return r->phase == Phase::Receiving ? takeBody(r, uploadData, n) : MHD_YES;
    }
    switch (r->phase) {
    case Phase::Receiving: return dispatch(r);
    case Phase::Parked: return startResponse(r);
    default: return MHD_YES;
    }
}

void completedCallback(void*, MHD_Connection*, void** ctx, MHD_RequestTerminationCode toe) {
    auto* r = static_cast<KDH1_Request*>(*ctx);
    if (!r) return;
    *ctx = nullptr;
    // A connection kept open waits for its next request from now, unless
    // the layer has answered it itself (then it is closing).
    int answered = 0;
    if (Connection* c = r->connection) {
        answered = c->answered.load(std::memory_order_acquire);
        if (c->requestSince.load(std::memory_order_relaxed) >= 0) {
            long long now = BSS1_MonotonicMillis();
            c->lineSeen.store(false, std::memory_order_relaxed);
            c->headerSince.store(now, std::memory_order_relaxed);
            c->requestSince.store(now, std::memory_order_relaxed);
        }
    }
    if (answered != 0) r->httpStatus = answered;
    {
        BSS1_MutexLock g(&r->mu);
        r->mhdDone = true;
        r->parked = false;
        r->cancelled = true;  // any later KDH1_Put learns that the client is gone
        r->room.SignalAll();
    }
    int ras = RAS1_Sync(RAS1_THIS);
    if ((ras & RAS1_DETAIL) && toe != MHD_REQUEST_TERMINATED_COMPLETED_OK)
        RAS1_Printf(RAS1_THIS, __LINE__, "Request %s ended early (%d)", r->pathRaw.c_str(), (int)toe);
    if (answered != MHD_HTTP_SERVICE_UNAVAILABLE) logRequest(r);  // a refused connection has its entry
    release(r);
}

}  // namespace kdh1
