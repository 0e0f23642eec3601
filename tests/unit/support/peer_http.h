// A real HTTP server on loopback for tests: a service of the project's own
// HTTP layer (platform/http_server) that answers each request with what the test's
// handler returns, keeps connections open between requests, and records
// what it received. And the client side: one exchange through the
// platform's HTTP client (platform/soap_client).
//
// The peers of a process share its one kdh1 listener: the first one starts
// it on 127.0.0.1 with a port the system picks (when nothing else of the
// process listens yet), the last one gone stops it. Each peer is a service of
// its own name, the first segment of its url().
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_server/kdh1.h"

namespace testkit {

// One request as the peer received it.
struct PeerRequest {
    std::string method;
    std::string path;    // decoded, the peer's own first segment included
    std::string query;   // raw text after '?'
    std::string body;
    std::string client;  // "IP:port" of the connection it came on
    std::map<std::string, std::string> headers;  // the kept headers present, by the names given
};

// What the peer answers.
struct PeerAnswer {
    int status = 200;  // 200, 400, 401, 403, 404, 405, 408, 413, 500, 501 or 503 (others answer 500)
    std::string body;  // sent as text/xml
    bool silent = false;  // no answer at all: the request is held until its client leaves or the peer goes
};

// One exchange through the platform's HTTP client. Without a method it is a
// GET, or a POST when `post`; the body is sent with POST and other methods.
struct FetchOptions {
    const char* method = nullptr;
    bool post = false;
    std::string body;
    std::vector<const char*> headers;  // "Name: value"
    long totalMs = 60000;
};
struct Fetched {
    int rc = -1;  // the client's result, 0 when an answer came
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // names in lower case
};
Fetched fetch(const std::string& url, FetchOptions how = {});

class HttpPeer {
public:
    using Handler = std::function<PeerAnswer(const PeerRequest&)>;

    // Serves with `handler` (called on the layer's threads, one call per
    // request) and keeps the request headers named in `keepHeaders`.
    explicit HttpPeer(Handler handler, std::vector<std::string> keepHeaders = {"Content-Type", "SOAPAction"});
    // Answers every request with `answer`.
    explicit HttpPeer(PeerAnswer answer = {});
    // Stops serving; requests in progress end first.
    ~HttpPeer();
    HttpPeer(const HttpPeer&) = delete;
    HttpPeer& operator=(const HttpPeer&) = delete;

    // True once the peer serves.
    bool up() const { return up_; }
    // http://127.0.0.1:PORT/NAME followed by `path`.
    std::string url(const std::string& path = "/") const;
    // The requests received so far, in order.
    std::vector<PeerRequest> requests() const;
    // How many connections the requests came on.
    int connections() const;

private:
    static int serve(KDH1_request_struct* request);
    PeerRequest record(KDH1_request_struct* r) const;

    Handler handler_;
    std::vector<std::string> keep_;
    std::string name_;
    KDH1_server_t server_ = 0;
    std::thread listener_;
    std::atomic<bool> ended_{false};  // KDH1_Listen returned
    bool up_ = false;
    int port_ = 0;
    mutable std::mutex mu_;
    std::vector<PeerRequest> received_;  // guarded by mu_
};

}  // namespace testkit
