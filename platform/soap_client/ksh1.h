// ksh1: the SOAP client of the platform. Posts a SOAP envelope to an HTTP
// endpoint and hands back the text of the answer.
//
// Transport: an HTTP/1.1 POST with libcurl. Each calling thread keeps one
// connection handle of its own, so that calls to the same endpoint reuse the
// connection. Only http:// and https:// endpoints are accepted (also for
// redirections, which are not followed); a client-supplied endpoint cannot
// make the process read local files or speak other protocols.
//
// Time limits (the library's defaults would wait for ever): connecting may
// take KSH1_CONNECT_TIMEOUT seconds (default 5), the whole exchange
// KSH1_TIMEOUT seconds (default 60), and an answer that arrives slower than
// 1 byte a second for 30 seconds is given up. Signals are not used
// (CURLOPT_NOSIGNAL). An answer larger than 64 MiB is refused.
//
// https: the server's certificate and name are always checked, against the
// system's certificate authorities or those of KSH1_Request::caFile; only an
// explicit KSH1_Request::insecure turns the check off.
//
// Results: 0 success; 2 bad argument (null endpoint or text, or an
// `options` bit this layer does not know); 5 the endpoint cannot be reached
// (name not resolved, connection refused, time-out); 6 the endpoint answered
// with an HTTP error status (400 and above) or the endpoint is not an
// http/https URL; 7 no memory, or the answer is too large; 8 any other
// transport failure; 9 no TLS session could be made: the server's
// certificate is not trusted or not for its name, the CA file cannot be
// read, or the handshake failed (e.g. the server does not speak TLS).
//
// KSH1_HttpRequest is the general HTTP exchange under the SOAP post: any
// method, extra request headers, any body, and the answer's status, header
// lines and body, whatever the status. The command-line framework's support
// library and the tests speak HTTP through it.
//
// Thread safety: every call may be made from any thread; a call blocks its
// thread until the answer is complete or a time limit passes.
#pragma once

#include <cstddef>

enum : int {
    KSH1_OK = 0,
    KSH1_BADARG = 2,
    KSH1_UNREACHABLE = 5,
    KSH1_HTTPERROR = 6,
    KSH1_NOMEM = 7,
    KSH1_FAILED = 8,
    KSH1_TLSFAILED = 9,
};

// Bits of the `options` argument.
enum : unsigned {
    // The text is a SOAP 1.1 envelope: sent as "text/xml; charset=utf-8" with
    // an empty SOAPAction header. Without it the text goes as
    // "application/xml".
    KSH1_SOAP11 = 0x100,
};

// Posts `length` bytes of `text` to `endpoint` (a NUL-terminated URL).
// The caller sets *response to null and *responseLength to 0 before the call.
// On success *response is a new NUL-terminated text of *responseLength bytes
// (malloc'd; the caller releases it with free); on failure both stay as they
// were. The HTTP status of the last call on this thread is kept for
// KSH1_LastHttpStatus.
[[nodiscard]] int KSH1_SoapRequest(const char* endpoint, const char* text, unsigned long length, char** response,
                                   unsigned long* responseLength, unsigned options);

// KSH1_SoapRequest within time limits of the caller's: connecting may take
// at most `connectTimeoutMs` and the whole exchange `totalTimeoutMs`
// milliseconds (0: the defaults above); a limit that runs out gives 5.
[[nodiscard]] int KSH1_SoapRequestLimited(const char* endpoint, const char* text, unsigned long length,
                                          char** response, unsigned long* responseLength, unsigned options,
                                          long connectTimeoutMs, long totalTimeoutMs);

// The HTTP status of this thread's last KSH1_SoapRequest (0 when none was
// received).
long KSH1_LastHttpStatus();

// One HTTP exchange. Fields left zero take the defaults noted.
struct KSH1_Request {
    const char* method = nullptr;          // null: POST when a body is given, else GET
    const char* url = nullptr;             // http:// or https://
    const char* const* headers = nullptr;  // null-terminated list of "Name: value" lines
    const char* body = nullptr;            // null: no body
    unsigned long bodyLength = 0;
    long connectTimeoutMs = 0;             // 0: KSH1_CONNECT_TIMEOUT seconds (default 5)
    long totalTimeoutMs = 0;               // 0: KSH1_TIMEOUT seconds (default 60)
    const char* caFile = nullptr;          // https: PEM file of the CAs to trust; null: the system's
    bool insecure = false;                 // https: do not check the server's certificate at all
};

// The answer. `headers` and `body` are NUL-terminated, allocated with the C
// allocator and owned by the caller (KSH1_FreeResponse frees both).
struct KSH1_Response {
    long status = 0;                // HTTP status of the answer
    char* headers = nullptr;        // the answer's header lines as received, CRLF separated
    unsigned long headersLength = 0;
    char* body = nullptr;
    unsigned long bodyLength = 0;
};

// Sends `request` and fills `response`. 0 when an answer arrived, whatever
// its HTTP status; otherwise the results above (2 bad argument, 5
// unreachable, 6 not an http/https URL, 7 no memory or answer too large,
// 8 other failure, 9 no trusted TLS session) with `response` left empty.
[[nodiscard]] int KSH1_HttpRequest(const KSH1_Request* request, KSH1_Response* response);

// Frees what KSH1_HttpRequest allocated in `response` and empties it.
void KSH1_FreeResponse(KSH1_Response* response);
