/*
 * Runs a small HTTP server on the KDH1 layer for tests that need a remote peer, plus a fetch
 * helper that sends one request through the KSH1 client. Each HttpPeer registers a service under a
 * unique name and listens on a thread of its own. For every request it records the method, path,
 * query, client, body and chosen headers under a mutex, then asks its handler for the answer. The
 * answer is sent back as a status and XML body, or withheld while the connection stays open.
 */
#include "support/peer_http.h"

#include <algorithm>
#include <chrono>
#include <sstream>

#include "soap_client/ksh1.h"

namespace testkit {

namespace {

std::atomic<int> serial{0};

// The layer's status for an HTTP status.
uint32_t statusOf(int http) {
    static const struct {
        int http;
        uint32_t status;
    } table[] = {
        {200, KDH1_STC_OK},         {400, KDH1_STC_BADREQUEST},  {401, KDH1_STC_UNAUTHORIZED},
        {403, KDH1_STC_FORBIDDEN},  {404, KDH1_STC_NOTFOUND},    {405, KDH1_STC_BADMETHOD},
        {408, KDH1_STC_TIMEOUT},    {413, KDH1_STC_TOOLARGE},    {501, KDH1_STC_NOTIMPLEMENTED},
        {503, KDH1_STC_UNAVAILABLE},
    };
    for (const auto& t : table)
        if (t.http == http) return t.status;
    // Any status not in the table maps to KDH1_STC_SERVERERROR, for example 302 or 500.
    return KDH1_STC_SERVERERROR;
}

std::string text(const char* value) { return value != nullptr ? value : ""; }

void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

}  // namespace

Fetched fetch(const std::string& url, FetchOptions how) {
    // A body is sent for a POST or for any explicit method other than GET. Otherwise the body
    // pointer is null, even if how.body holds text.
    const bool send = how.post || (how.method != nullptr && std::string(how.method) != "GET");
    // The client takes the headers as a null-terminated array, so a null is appended to this copy
    // of the options.
    how.headers.push_back(nullptr);
    KSH1_Request rq{.method = how.method, .url = url.c_str(), .headers = how.headers.data(),
                    .body = send ? how.body.data() : nullptr, .bodyLength = how.body.size(),
                    .totalTimeoutMs = how.totalMs};
    KSH1_Response answer;
    Fetched reply;
    reply.rc = KSH1_HttpRequest(&rq, &answer);
    // On failure only rc is set; status, body and headers keep their defaults.
    if (reply.rc != KSH1_OK) return reply;
    reply.status = answer.status;
    reply.body.assign(answer.body, answer.bodyLength);
    std::istringstream lines(std::string(answer.headers, answer.headersLength));
    for (std::string line; std::getline(lines, line);) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        // Names are lowercased, and values lose leading spaces and a trailing carriage return.
        // "Content-Type: text/xml\r" becomes content-type → text/xml. Lines without a colon are
        // skipped, and a repeated header keeps its last value.
        for (auto& c : name) c = static_cast<char>(tolower(c));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        value.erase(value.find_last_not_of("\r") + 1);
        reply.headers[name] = value;
    }
    KSH1_FreeResponse(&answer);
    return reply;
}

HttpPeer::HttpPeer(Handler handler, std::vector<std::string> keepHeaders)
    : handler_(std::move(handler)), keep_(std::move(keepHeaders)), name_("peer" + std::to_string(++serial)) {
    // The listen address is set only while KDH1_BoundPort() reports no port.
    if (KDH1_BoundPort() == 0) KDH1_SetListenAddress("127.0.0.1", 0);
    // A failed registration leaves server_ at 0 and returns before the thread starts, so the
    // destructor has nothing to delete or join.
    if (KDH1_New(&server_, name_.c_str(), serve, this, 0, 0) != KDH1_STC_OK) {
        server_ = 0;
        return;
    }
    listener_ = std::thread([this] {
        KDH1_Listen(server_, 0);
        ended_ = true;
    });
    // Waits up to 4000 pauses of 5 ms, about 20 s, for the service to report listening with a
    // bound port. It stops early if the listener thread has already ended.
    for (int i = 0; i < 4000 && !up_ && !ended_; i++) {
        KDH1_service_info info;
        up_ = KDH1_QueryService(server_, &info) == KDH1_STC_OK && info.listening && KDH1_BoundPort() != 0;
        if (!up_) pause();
    }
    port_ = KDH1_BoundPort();
}

// A fixed answer becomes a handler that ignores the request.
HttpPeer::HttpPeer(PeerAnswer answer) : HttpPeer([answer](const PeerRequest&) { return answer; }) {}

HttpPeer::~HttpPeer() {
    if (server_ != 0) KDH1_Delete(server_);
    if (listener_.joinable()) listener_.join();
}

std::string HttpPeer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + name_ + path;
}

std::vector<PeerRequest> HttpPeer::requests() const {
    std::lock_guard<std::mutex> g(mu_);
    return received_;
}

// Counts distinct client values among the recorded requests; several requests from one client
// value count once.
int HttpPeer::connections() const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> clients;
    for (const PeerRequest& r : received_)
        if (std::find(clients.begin(), clients.end(), r.client) == clients.end()) clients.push_back(r.client);
    return static_cast<int>(clients.size());
}

PeerRequest HttpPeer::record(KDH1_request_struct* r) const {
    PeerRequest rq;
    rq.method = text(KDH1_GetHeader(r, KDH1_HDR_METHOD));
    rq.path = text(KDH1_GetHeader(r, KDH1_HDR_PATHINFO));
    rq.query = text(KDH1_GetHeader(r, KDH1_HDR_QUERYSTRING));
    rq.client = text(KDH1_GetHeader(r, KDH1_HDR_CLIENT));
    uint32_t type = 0, length = 0;
    // The body is read only when the entity opens with a nonzero length, and it is cut to the byte
    // count KDH1_Get reports in got.
    if (KDH1_OpenEntity(r->handle, &type, &length) == KDH1_STC_OK && length > 0) {
        rq.body.resize(length);
        uint32_t got = length;
        KDH1_Get(r->handle, rq.body.data(), &got);
        rq.body.resize(got);
    }
    for (const std::string& name : keep_)
        if (const char* v = KDH1_GetNamedHeader(r->handle, name.c_str())) rq.headers[name] = v;
    return rq;
}

int HttpPeer::serve(KDH1_request_struct* r) {
    auto* self = static_cast<HttpPeer*>(r->userData);
    // The request is recorded before the handler runs, so requests() shows it while the handler,
    // or a silent wait, is still going.
    PeerRequest rq = self->record(r);
    {
        std::lock_guard<std::mutex> g(self->mu_);
        self->received_.push_back(rq);
    }
    PeerAnswer a = self->handler_(rq);
    if (a.silent) {
        // The layer reports the client's leaving, or the peer's end, here.
        while (KDH1_Status(r->handle) == KDH1_STC_OK) pause();
        return 0;
    }
    uint32_t persist = KDH1_OPT_PERSIST;
    KDH1_ActivityOptions(r->handle, KDH1_OPTSET_ACTIVITY, &persist, nullptr);
    // Each step runs only if the one before returned OK. An empty body sends no entity, and the
    // last status reached is returned.
    uint32_t rc = KDH1_Response(r->handle, statusOf(a.status), 0, nullptr);
    if (rc == KDH1_STC_OK && !a.body.empty()) rc = KDH1_CreateEntity(r->handle, KDH1_MEDIA_XML, a.body.size());
    if (rc == KDH1_STC_OK && !a.body.empty()) rc = KDH1_Put(r->handle, a.body.data(), a.body.size());
    return static_cast<int>(rc);
}

}  // namespace testkit
