// ksh1: SOAP posts over libcurl (see ksh1.h).
#include "soap_client/ksh1.h"

#include <curl/curl.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/bss1.h"
#include "trace/ras1.h"

RAS1_UNIT("ksh1");

namespace {

// An answer or header block that would pass 64 MiB makes collect stop the transfer.
constexpr size_t kMaxResponse = 64u * 1024u * 1024u;
// With kLowSpeedSeconds, libcurl ends a transfer whose speed stays under 1 byte a second for 30
// seconds.
constexpr long kLowSpeedBytes = 1;
constexpr long kLowSpeedSeconds = 30;

// One easy handle per thread, kept between calls so that its connection
// stays open; cleaned up when the thread ends.
struct ThreadHandle {
    CURL* curl = nullptr;
    long lastStatus = 0;
    ~ThreadHandle() {
        if (curl != nullptr) curl_easy_cleanup(curl);
    }
};
// One per thread; its destructor releases the easy handle when the thread ends.
thread_local ThreadHandle tHandle;

CURL* threadCurl() {
    static std::once_flag once;
    // Global libcurl setup runs once per process, before the first easy handle is made.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (tHandle.curl == nullptr) tHandle.curl = curl_easy_init();
    else curl_easy_reset(tHandle.curl);
    return tHandle.curl;
}

// Accepts only a whole positive decimal: "30" gives 30, while "0", "-5", "30s" or an empty value
// give `dflt`. The result is in seconds; callers multiply by 1000.
long secondsFromEnv(const char* name, long dflt) {
    const char* v = BSS1_GetEnv(name, nullptr);
    if (v == nullptr) return dflt;
    char* end = nullptr;
    long n = strtol(v, &end, 10);
    return end != v && *end == '\0' && n > 0 ? n : dflt;
}

// The answer being collected.
struct Sink {
    // Buffer from the C allocator, kept NUL-terminated; capacity counts the terminator.
    char* data = nullptr;
    size_t length = 0;
    size_t capacity = 0;
    bool tooLarge = false;
    bool noMemory = false;
};

// libcurl write callback. Returning anything but n makes libcurl end the transfer with a write
// error.
size_t collect(char* bytes, size_t size, size_t count, void* user) {
    auto* s = static_cast<Sink*>(user);
    size_t n = size * count;
    if (s->length + n > kMaxResponse) {
        s->tooLarge = true;
        return 0;  // makes the transfer fail
    }
    if (s->length + n + 1 > s->capacity) {
        // The size starts at 4096 and doubles: an empty sink given 5000 bytes needs 5001, so 4096
        // becomes 8192.
        size_t want = s->capacity ? s->capacity : 4096;
        while (want < s->length + n + 1) want *= 2;
        char* grown = static_cast<char*>(realloc(s->data, want));
        if (grown == nullptr) {
            s->noMemory = true;
            return 0;
        }
        s->data = grown;
        s->capacity = want;
    }
    memcpy(s->data + s->length, bytes, n);
    s->length += n;
    // The terminator lets the buffer be handed out directly as a C string.
    s->data[s->length] = '\0';
    return n;
}

bool httpUrl(const char* endpoint) {
    // The scheme is checked here, before libcurl is involved, so any other scheme is refused with
    // no transfer attempted.
    return strncasecmp(endpoint, "http://", 7) == 0 || strncasecmp(endpoint, "https://", 8) == 0;
}

// The layer's result for a finished transfer.
int resultOf(CURLcode cc, long status, const Sink& sink) {
    // Checked before the curl code, because a callback refusal shows up only as a write error,
    // which would otherwise fall to KSH1_FAILED.
    if (sink.noMemory || sink.tooLarge) return KSH1_NOMEM;
    switch (cc) {
    case CURLE_OK:
        // For the SOAP post, a completed transfer with status 400 or above counts as an HTTP
        // error.
        return status >= 400 ? KSH1_HTTPERROR : KSH1_OK;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
        return KSH1_UNREACHABLE;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
        return KSH1_HTTPERROR;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return KSH1_TLSFAILED;
    case CURLE_OUT_OF_MEMORY:
        return KSH1_NOMEM;
    default:
        return KSH1_FAILED;
    }
}

int post(CURL* c, const char* endpoint, const char* text, unsigned long length, unsigned options, long connectMs,
         long totalMs, Sink* sink, long* status) {
    struct curl_slist* headers = nullptr;
    const bool soap = (options & KSH1_SOAP11) != 0;
    headers = curl_slist_append(headers, soap ? "Content-Type: text/xml; charset=utf-8" : "Content-Type: application/xml");
    if (headers != nullptr && soap) headers = curl_slist_append(headers, "SOAPAction: \"\"");
    // A null list after either append means no memory, and nothing has been sent.
    if (headers == nullptr) return KSH1_NOMEM;
    curl_easy_setopt(c, CURLOPT_URL, endpoint);
    // Limits the transfer, and any redirection, to http and https, whatever the endpoint says.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Needed for timeouts in a threaded process: libcurl then uses no signals.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // With no caller limit and KSH1_CONNECT_TIMEOUT unset, the limit is 5 * 1000 = 5000 ms.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     connectMs > 0 ? connectMs : secondsFromEnv("KSH1_CONNECT_TIMEOUT", 5) * 1000);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, totalMs > 0 ? totalMs : secondsFromEnv("KSH1_TIMEOUT", 60) * 1000);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl does not copy the text, so `text` must stay valid until perform returns. The
    // explicit size lets it hold zero bytes and need no terminator.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, text);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, sink);
    CURLcode cc = curl_easy_perform(c);
    // The status stays 0 when no answer line arrived.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, status);
    // Detached from the handle before the list is freed, so the handle never points at freed
    // headers.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    int rc = resultOf(cc, *status, *sink);
    if (rc != KSH1_OK)
        RAS1_Printf(RAS1_THIS, __LINE__, "SOAP post to \"%s\" failed: %s, HTTP status %ld, result %d", endpoint,
                    curl_easy_strerror(cc), *status, rc);
    return rc;
}

}  // namespace

int KSH1_SoapRequest(const char* endpoint, const char* text, unsigned long length, char** response,
                     unsigned long* responseLength, unsigned options) {
    return KSH1_SoapRequestLimited(endpoint, text, length, response, responseLength, options, 0, 0);
}

int KSH1_SoapRequestLimited(const char* endpoint, const char* text, unsigned long length, char** response,
                            unsigned long* responseLength, unsigned options, long connectTimeoutMs,
                            long totalTimeoutMs) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    int rc = KSH1_OK;
    // Reset first, so a call that fails before sending reports status 0.
    tHandle.lastStatus = 0;
    if (endpoint == nullptr || text == nullptr || response == nullptr || responseLength == nullptr ||
        (options & ~static_cast<unsigned>(KSH1_SOAP11)) != 0) {
        rc = KSH1_BADARG;
    } else if (!httpUrl(endpoint)) {
        RAS1_Printf(RAS1_THIS, __LINE__, "Endpoint \"%s\" is not an http or https URL", endpoint);
        rc = KSH1_HTTPERROR;
    }
    CURL* c = rc == KSH1_OK ? threadCurl() : nullptr;
    if (rc == KSH1_OK && c == nullptr) rc = KSH1_NOMEM;
    Sink sink;
    if (rc == KSH1_OK) {
        if (ras & RAS1_STATE) RAS1_Printf(RAS1_THIS, __LINE__, "POST %lu bytes to \"%s\"", length, endpoint);
        rc = post(c, endpoint, text, length, options, connectTimeoutMs, totalTimeoutMs, &sink, &tHandle.lastStatus);
    }
    // The sink has no buffer when no bytes arrived. One zeroed byte gives the caller an empty text
    // instead of null.
    if (rc == KSH1_OK && sink.data == nullptr) {  // an empty answer is an empty text
        sink.data = static_cast<char*>(calloc(1, 1));
        if (sink.data == nullptr) rc = KSH1_NOMEM;
    }
    if (rc == KSH1_OK) {
        *response = sink.data;
        *responseLength = sink.length;
        // Ownership has passed to the caller; nulling the pointer keeps the free below from
        // releasing it.
        sink.data = nullptr;
        if (ras & RAS1_STATE) RAS1_Printf(RAS1_THIS, __LINE__, "Answer of %zu bytes, HTTP status %ld", sink.length, tHandle.lastStatus);
    }
    // Releases a partial answer after a failure; it does nothing after success.
    free(sink.data);
    return flow.rc(rc);
}

// Only the SOAP calls write this field; KSH1_HttpRequest keeps its status in the response.
long KSH1_LastHttpStatus() { return tHandle.lastStatus; }

namespace {

// Sets the transfer options every exchange shares: protocols, no redirects,
// no signals, time limits, and where the answer goes.
void commonOptions(CURL* c, const char* url, long connectMs, long totalMs, Sink* body, Sink* headers) {
    curl_easy_setopt(c, CURLOPT_URL, url);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     connectMs > 0 ? connectMs : secondsFromEnv("KSH1_CONNECT_TIMEOUT", 5) * 1000);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, totalMs > 0 ? totalMs : secondsFromEnv("KSH1_TIMEOUT", 60) * 1000);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, body);
    // Header lines go through the same collector into a sink of their own, so each has its own 64
    // MiB limit.
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, headers);
}

int exchange(CURL* c, const KSH1_Request* rq, Sink* body, Sink* headerSink, long* status) {
    struct curl_slist* headers = nullptr;
    for (const char* const* h = rq->headers; h != nullptr && *h != nullptr; ++h) {
        struct curl_slist* more = curl_slist_append(headers, *h);
        // On a failed append, the list built so far is freed before returning.
        if (more == nullptr) {
            curl_slist_free_all(headers);
            return KSH1_NOMEM;
        }
        headers = more;
    }
    commonOptions(c, rq->url, rq->connectTimeoutMs, rq->totalTimeoutMs, body, headerSink);
    // The library checks by default; said here so that no reuse of the
    // thread's handle can leave a check off.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, rq->insecure ? 0L : 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, rq->insecure ? 0L : 2L);
    if (rq->caFile != nullptr && *rq->caFile != '\0') curl_easy_setopt(c, CURLOPT_CAINFO, rq->caFile);
    const char* method = rq->method != nullptr ? rq->method : (rq->body != nullptr ? "POST" : "GET");
    if (rq->body != nullptr) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, rq->body);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(rq->bodyLength));
    }
    // With a body, CURLOPT_POST is already set, so POST needs nothing more. HEAD asks for no body.
    // Any other verb, including an explicit GET with a body, is sent as a custom request line
    // carrying the body.
    if (strcasecmp(method, "GET") == 0 && rq->body == nullptr) curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    else if (strcasecmp(method, "HEAD") == 0) curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    else if (strcasecmp(method, "POST") != 0) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    CURLcode cc = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, status);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    // Status 0 is passed so that any HTTP status counts as an answer; the caller reads it from the
    // response.
    int rc = resultOf(cc, 0, *body);
    // resultOf sees only the body sink, so an overflow while collecting header lines is checked
    // here.
    if (rc == KSH1_OK && (headerSink->noMemory || headerSink->tooLarge)) rc = KSH1_NOMEM;
    if (rc != KSH1_OK)
        RAS1_Printf(RAS1_THIS, __LINE__, "%s \"%s\" failed: %s, result %d", method, rq->url, curl_easy_strerror(cc), rc);
    return rc;
}

// Hands a collected text to the caller: an empty answer is an empty text.
bool takeText(Sink* sink, char** text, unsigned long* length) {
    // The same empty-text rule as the SOAP path, applied to the body and to the headers.
    if (sink->data == nullptr) sink->data = static_cast<char*>(calloc(1, 1));
    if (sink->data == nullptr) return false;
    *text = sink->data;
    *length = sink->length;
    sink->data = nullptr;
    return true;
}

}  // namespace

int KSH1_HttpRequest(const KSH1_Request* request, KSH1_Response* response) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    int rc = KSH1_OK;
    if (request == nullptr || response == nullptr || request->url == nullptr) rc = KSH1_BADARG;
    else if (!httpUrl(request->url)) rc = KSH1_HTTPERROR;
    // Cleared even when the arguments fail, so the caller can always free or inspect it.
    if (response != nullptr) *response = KSH1_Response{};
    CURL* c = rc == KSH1_OK ? threadCurl() : nullptr;
    if (rc == KSH1_OK && c == nullptr) rc = KSH1_NOMEM;
    Sink body;
    Sink headers;
    long status = 0;
    if (rc == KSH1_OK) rc = exchange(c, request, &body, &headers, &status);
    // If the headers cannot be handed over, the body already handed over is freed again, and the
    // response is left empty.
    if (rc == KSH1_OK && !(takeText(&body, &response->body, &response->bodyLength) &&
                           takeText(&headers, &response->headers, &response->headersLength))) {
        KSH1_FreeResponse(response);
        rc = KSH1_NOMEM;
    }
    if (rc == KSH1_OK) {
        response->status = status;
        if (ras & RAS1_STATE)
            RAS1_Printf(RAS1_THIS, __LINE__, "Answer of %lu bytes, HTTP status %ld", response->bodyLength, status);
    }
    // These are null after a successful takeText, so only texts not handed over are freed.
    free(body.data);
    free(headers.data);
    return flow.rc(rc);
}

void KSH1_FreeResponse(KSH1_Response* response) {
    // Freeing and emptying twice is harmless, because the fields are reset to null.
    if (response == nullptr) return;
    free(response->body);
    free(response->headers);
    *response = KSH1_Response{};
}
