// The one fake of the gateway's HTTP request object: a request made of
// plain fields, and a record of everything the gateway writes back instead
// of sending it. It can refuse the request body, fail the Nth write, and
// (FailBufferGrowth) make the response buffer unable to grow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "http/http_request.h"
#include "support/basic_auth.h"

namespace testkit {

class FakeHttp : public WSQL_HttpServer {
public:
    // A request with `query` and request body `body`; a response buffer of
    // `bufferSize` bytes (0: the default).
    explicit FakeHttp(std::string query = "", std::string body = "", size_t bufferSize = 0);

    // The request. An empty method is GET without a body and POST with one.
    std::string method;
    std::string query;
    std::string body;
    std::string path = "/soap";
    std::string client = "127.0.0.1:5000";
    std::string contentType;
    std::string host;
    std::string scheme = "http";
    std::map<KDH1_hdr_t, std::string> requestHeaders;  // Authorization, Cookie, ...
    bool secure = false;  // the request came over TLS
    int readStatus = 0;  // nonzero: readClient fails with it
    int failWrite = 0;   // nonzero: write number failWrite (from 1) and later ones fail...
    int failStatus = 8;  // ...with this status

    // What was written.
    struct Headers {
        uint32_t status;
        uint32_t media;
        uint64_t length;
        std::vector<std::pair<uint32_t, std::string>> extra;
    };
    std::vector<Headers> headers;
    std::string sent;            // every byte written, in order
    std::vector<size_t> writes;  // the length of each successful write
    int failedWrites = 0;
    int utf8Writes = 0;

    // The recorded fault's texts, "" without one.
    std::string fault() const;
    std::string detail() const;
    // The response body collected in the buffer and not yet sent.
    std::string collected();
    // What was sent inside the SOAP success element, or a text saying what
    // came instead.
    std::string soapBody() const;

    const char* getRequestMethod() override;
    const char* getQueryString() override { return query.c_str(); }
    const char* getPathInfo() override { return path.c_str(); }
    const char* getPathTranslated() override { return path.c_str(); }
    const char* getRequestClient() override { return client.c_str(); }
    const char* getContentType() override { return contentType.c_str(); }
    const char* getHost() override { return host.c_str(); }
    const char* getScheme() override { return scheme.c_str(); }
    const char* getHeader(KDH1_hdr_t kind) override;
    bool isSecureTransport() override { return secure; }
    // The extra header of `kind` of the first response headers, "" when none.
    std::string responseHeader(KDH1_hdr_t kind) const;
    int writeHeaders(uint32_t status, uint32_t media, uint64_t length, uint32_t count,
                     const KDH1_sendhdr_struct* extra) override;
    int writeClient(const char* data, size_t length) override;
    int writeClientUTF8(const char* data, size_t length) override;
    int readClient(char** data, uint32_t* length) override;
};

// While alive, the response buffers' allocations fail after `allowed` more
// have succeeded.
class FailBufferGrowth {
public:
    explicit FailBufferGrowth(int allowed = 0);
    ~FailBufferGrowth();
    FailBufferGrowth(const FailBufferGrowth&) = delete;
    FailBufferGrowth& operator=(const FailBufferGrowth&) = delete;
};

// A SOAP 1.1 envelope around `body`, and one around the method element
// <method>inner</method>.
std::string soapEnvelope(const std::string& body);
std::string soap(const std::string& method, const std::string& inner);

}  // namespace testkit
