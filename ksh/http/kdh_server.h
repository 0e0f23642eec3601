// kshdhtp: the gateway's binding to the HTTP service layer (kdh1).
//
// WSQL_KDHServer is the concrete WSQL_HttpServer: it answers the request
// questions from the kdh1 request record and sends headers and body through
// the kdh1 calls. The per-hub service threads and the request callback that
// routes each request (POST to the SOAP parser, "action" queries to the URL
// parser, everything else to the file server) belong beside it in this
// component.
#pragma once

#include <cstdint>

#include "http_server/kdh1.h"
#include "http/http_request.h"

class WSQL_KDHServer : public WSQL_HttpServer {
public:
    // Wraps `request` (not owned; valid for the callback the object lives in)
    // with a response buffer of the default size.
    explicit WSQL_KDHServer(KDH1_request_struct* request);
    ~WSQL_KDHServer() override;

    const char* getRequestMethod() override;
    const char* getQueryString() override;
    const char* getPathInfo() override;
    const char* getPathTranslated() override;  // the same as the path info
    const char* getRequestClient() override;
    const char* getContentType() override;
    const char* getHost() override;
    // "https" for a request that came over TLS, else "http".
    const char* getScheme() override;
    // KDH1_Response, for GET the persistent-connection option, then
    // KDH1_CreateEntity, whose status is the result. The XML of a SOAP answer
    // is announced as UTF-8.
    int writeHeaders(uint32_t status, uint32_t media, uint64_t contentLength, uint32_t headerCount,
                     const KDH1_sendhdr_struct* headers) override;
    int writeClient(const char* data, size_t length) override;
    // On the first call opens the request entity (and marks the connection
    // as reading it). 0 with *data a malloc'd NUL-terminated copy of the body
    // (the caller frees it; left null for an empty body), the layer's status,
    // or 7 when the copy cannot be allocated.
    int readClient(char** data, uint32_t* length) override;
    int writeClientUTF8(const char* data, size_t length) override;
    // KDH1_PutFile: the layer hands the file to the kernel.
    int writeClientFile(int fd, uint64_t length) override;
    void dump() override;
    void setRequestUser(const char* user, size_t length) override;
    // KDH1_SetRequestNote with the operation and the fault code ("Client",
    // "Server"; "" for a request without a fault).
    void noteForLog(const char* hub, const char* kind) override;
    // KDH1_Status of the request: the layer notices a closed client within
    // about a second.
    bool clientGone() override;
    // The header's value without a trace line (it may carry credentials).
    const char* getHeader(KDH1_hdr_t kind) override;
    // Whether the request came over TLS (session cookies are then "Secure").
    bool isSecureTransport() override;

    // The value of the request header of `kind`, "" when there is none.
    const char* getHeaderValue(KDH1_hdr_t kind);
    KDH1_request_struct* getRequest() const { return request; }
    // The HTTP status of the last writeHeaders; 0 before one.
    int getAnsweredStatus() const { return answeredStatus; }

private:
    KDH1_request_struct* request;
    int answeredStatus = 0;
    uint32_t entityType;    // 0 until the entity is opened
    uint32_t entityLength;  // bytes of the request entity
};
