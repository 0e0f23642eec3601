// kdh1req: request calls: what a service callback uses to read its request and
// write its response, the status/media/header tables, and the stream buffer
// between KDH1_Put and the network thread.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/bss1.h"
#include "http_server/kdh1int.h"
#include "trace/ras1.h"

RAS1_UNIT("kdh1req");

using namespace kdh1;

namespace {

// Maps a status of the layer to the HTTP code sent for it; KDH1_HttpStatus scans the table and
// falls back to 500 for any status not listed.
struct StatusEntry {
    uint32_t status;
    int http;
};
const StatusEntry kStatuses[] = {
    {KDH1_STC_OK, MHD_HTTP_OK},
    {KDH1_STC_BADREQUEST, MHD_HTTP_BAD_REQUEST},
    {KDH1_STC_UNAUTHORIZED, MHD_HTTP_UNAUTHORIZED},
    {KDH1_STC_FORBIDDEN, MHD_HTTP_FORBIDDEN},
    {KDH1_STC_NOTFOUND, MHD_HTTP_NOT_FOUND},
    {KDH1_STC_BADMETHOD, MHD_HTTP_METHOD_NOT_ALLOWED},
    {KDH1_STC_TIMEOUT, MHD_HTTP_REQUEST_TIMEOUT},
    {KDH1_STC_TOOLARGE, MHD_HTTP_CONTENT_TOO_LARGE},
    {KDH1_STC_SERVERERROR, MHD_HTTP_INTERNAL_SERVER_ERROR},
    {KDH1_STC_NOTIMPLEMENTED, MHD_HTTP_NOT_IMPLEMENTED},
    {KDH1_STC_UNAVAILABLE, MHD_HTTP_SERVICE_UNAVAILABLE},
};

struct MediaEntry {
    uint32_t media;
    const char* contentType;
};
// Content types for response media; entries that carry parameters never match in
// mediaOfContentType, which compares only the part before ';' or a blank, so they serve responses
// only.
const MediaEntry kMedia[] = {
    {KDH1_MEDIA_TEXT, "text/plain"},
    {KDH1_MEDIA_HTML, "text/html"},
    {KDH1_MEDIA_CSS, "text/css"},
    {KDH1_MEDIA_XML, "text/xml"},
    {KDH1_MEDIA_OTHER, "application/octet-stream"},
    {KDH1_MEDIA_PDF, "application/pdf"},
    {KDH1_MEDIA_XML_UTF8, "text/xml; charset=utf-8"},
    {KDH1_MEDIA_SOAP12, "application/soap+xml; charset=utf-8"},
    {KDH1_MEDIA_JAVASCRIPT, "text/javascript; charset=utf-8"},
};
// Further request content types that read as one of the media above.
const MediaEntry kMoreMedia[] = {
    {KDH1_MEDIA_XML, "application/xml"},
    {KDH1_MEDIA_XML, "application/soap+xml"},
    {KDH1_MEDIA_TEXT, "application/x-www-form-urlencoded"},
};

// Header kinds known to the layer. The name is matched case-insensitively when requests are
// parsed, and `sendable` says whether KDH1_Response may send that kind.
struct HeaderEntry {
    KDH1_hdr_t kind;
    const char* name;
    bool sendable;
};
const HeaderEntry kHeaders[] = {
    {KDH1_HDR_ACCEPT, "Accept", true},
    {KDH1_HDR_AUTHORIZATION, "Authorization", false},
    {KDH1_HDR_CONTENTDISPOSITION, "Content-Disposition", true},
    {KDH1_HDR_CONTENTLENGTH, "Content-Length", false},
    {KDH1_HDR_CONTENTTYPE, "Content-Type", false},
    {KDH1_HDR_HOST, "Host", false},
    {KDH1_HDR_USERAGENT, "User-Agent", false},
    {KDH1_HDR_SOAPACTION, "SOAPAction", false},
    {KDH1_HDR_LASTMODIFIED, "Last-Modified", true},
    {KDH1_HDR_IFMODIFIEDSINCE, "If-Modified-Since", false},
    {KDH1_HDR_LOCATION, "Location", true},
    {KDH1_HDR_WWWAUTHENTICATE, "WWW-Authenticate", true},
    {KDH1_HDR_SETCOOKIE, "Set-Cookie", true},
    {KDH1_HDR_COOKIE, "Cookie", false},
    {KDH1_HDR_CACHE, "Cache-Control", true},
};

// Stream buffers are all of the listener's stream-buffer size and are
// reused: allocating and freeing them per request (often on different
// threads) costs more than the copying they serve.
struct BufferPool {
    BSS1_Mutex mu;
    std::vector<char*> free GUARDED_BY(mu);
    // Set by takeBuffer; when a different size is asked for, every pooled buffer is freed and this
    // changes.
    size_t size GUARDED_BY(mu) = 0;  // size of every pooled buffer
};
BufferPool& bufferPool() {
    // A leaked function-local static, so the pool outlives any static destructor that might
    // otherwise run before the last request ends.
    static BufferPool* p = new BufferPool;  // never destroyed: buffers may come back at exit
    return *p;
}
// giveBuffer keeps at most this many idle buffers and frees the rest.
constexpr size_t kPooledBuffers = 32;

// Returns a pooled buffer of `size` bytes, or a fresh malloc when none is idle; may return null.
// Only the pool lookup is under the mutex.
char* takeBuffer(size_t size) {
    BufferPool& P = bufferPool();
    {
        BSS1_MutexLock g(&P.mu);
        if (P.size != size) {
            for (char* b : P.free) ::free(b);
            P.free.clear();
            P.size = size;
        }
        if (!P.free.empty()) {
            char* b = P.free.back();
            P.free.pop_back();
            return b;
        }
    }
    return static_cast<char*>(malloc(size));
}

// Makes room for `need` more bytes after wr: the pending bytes move to the
// front. REQUIRES: need <= limit - pending, unless the callback runs inline.
bool makeRoom(KDH1_Request* r, size_t need, size_t limit) REQUIRES(r->mu) {
    // The buffer is taken lazily on the first write, so a response without a body never holds one.
    if (!r->buf) {
        r->buf = takeBuffer(limit);
        if (!r->buf) return false;
        r->cap = limit;
    }
    // Compacts only when the tail is too short. Example: cap 64K, rd 40K, wr 60K, need 10K: 70K
    // exceeds 64K, so the 20K pending move to the front and wr becomes 20K.
    if (r->wr + need > r->cap && r->rd > 0) {
        memmove(r->buf, r->buf + r->rd, r->wr - r->rd);
        r->wr -= r->rd;
        r->rd = 0;
    }
    // Only an inline callback grows the buffer; others are made to wait in KDH1_Put instead.
    // Example: cap 64K, wr 60K, need 100K gives max(128K, 160K) = 160K.
    if (r->wr + need > r->cap && r->inlineRun) {
        // A quick callback must not wait for the network thread it runs on:
        // the buffer grows to hold its whole body.
        size_t size = std::max(r->cap * 2, r->wr + need);
        char* grown = static_cast<char*>(malloc(size));
        if (!grown) return false;
        memcpy(grown, r->buf, r->wr);
        // The old buffer goes back where it came from. The grown one is plain malloc memory, so
        // ownBuf makes later owners free it instead of pooling it.
        if (r->ownBuf) ::free(r->buf);
        else giveBuffer(r->buf);
        r->buf = grown;
        r->cap = size;
        r->ownBuf = true;
    }
    // False when there is still too little room; callers turn that into KDH1_STC_NOMEMORY or a
    // fallback.
    return r->wr + need <= r->cap;
}

// Whether a query item's name (`n` bytes, perhaps percent-encoded) names a
// secret: it holds "password" or "passwd" in any case.
bool secretItemName(const char* name, size_t n) {
    std::string plain;
    for (size_t i = 0; i < n; i++) {
        char c = name[i];
        // A '%' is decoded only when two hex digits follow it, so "Pass%57ord" reads as "password"
        // while a lone '%' stays as it is.
        if (c == '%' && i + 2 < n && isxdigit((unsigned char)name[i + 1]) && isxdigit((unsigned char)name[i + 2])) {
            char hex[3] = {name[i + 1], name[i + 2], '\0'};
            c = static_cast<char>(strtol(hex, nullptr, 16));
            i += 2;
        }
        plain.push_back(static_cast<char>(tolower((unsigned char)c)));
    }
    return plain.find("password") != std::string::npos || plain.find("passwd") != std::string::npos;
}

// An empty string when there is no buffer; otherwise snprintf cuts the text to size-1 bytes and
// NUL-terminates it.
const char* copyOut(const std::string& text, char* out, size_t size) {
    if (out == nullptr || size == 0) return "";
    snprintf(out, size, "%s", text.c_str());
    return out;
}

// "name=value; name=value" with each value as "***"; with `firstOnly` the
// pairs after the first (a Set-Cookie's attributes) are kept.
std::string maskCookies(const char* value, bool firstOnly) {
    std::string out;
    const char* p = value;
    bool first = true;
    while (*p != '\0') {
        const char* end = strchr(p, ';');
        size_t n = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        std::string pair(p, n);
        size_t eq = pair.find('=');
        // A pair without '=' is kept unchanged. Example: "a=1; Path=/" becomes "a=***; Path=/"
        // with firstOnly, and "a=***; Path=***" without it.
        if (eq != std::string::npos && (first || !firstOnly)) pair = pair.substr(0, eq + 1) + "***";
        out += pair;
        first = false;
        if (end == nullptr) break;
        out += ';';
        p = end + 1;
    }
    return out;
}

}  // namespace

// Items are split on '&'; only an item whose name holds a secret has its value replaced. Example:
// "user=x&Password=y" gives "user=x&Password=***". An item without '=' is kept as it is, and a
// null query yields "".
const char* KDH1_MaskQuery(const char* query, char* out, size_t size) {
    std::string masked;
    const char* p = query != nullptr ? query : "";
    while (true) {
        const char* end = strchr(p, '&');
        size_t n = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        const char* eq = static_cast<const char*>(memchr(p, '=', n));
        if (eq != nullptr && secretItemName(p, static_cast<size_t>(eq - p))) {
            masked.append(p, static_cast<size_t>(eq - p) + 1);
            masked += "***";
        } else {
            masked.append(p, n);
        }
        if (end == nullptr) break;
        masked += '&';
        p = end + 1;
    }
    return copyOut(masked, out, size);
}

// Authorization values keep their scheme: "Basic abc" becomes "Basic ***", and a value without a
// blank becomes "***". Cookies are masked per pair; any other header is copied unchanged.
const char* KDH1_MaskHeader(const char* name, const char* value, char* out, size_t size) {
    std::string text = value != nullptr ? value : "";
    if (name != nullptr && (strcasecmp(name, "Authorization") == 0 || strcasecmp(name, "Proxy-Authorization") == 0)) {
        size_t blank = text.find(' ');
        text = blank == std::string::npos ? "***" : text.substr(0, blank) + " ***";
    } else if (name != nullptr && strcasecmp(name, "Cookie") == 0) {
        text = maskCookies(text.c_str(), false);
    } else if (name != nullptr && strcasecmp(name, "Set-Cookie") == 0) {
        text = maskCookies(text.c_str(), true);
    }
    return copyOut(text, out, size);
}

int KDH1_HttpStatus(uint32_t status) {
    for (const auto& e : kStatuses)
        if (e.status == status) return e.http;
    return MHD_HTTP_INTERNAL_SERVER_ERROR;
}

// Null for an unknown media code; buildResponseLocked then sends no Content-Type header.
const char* KDH1_MediaType(uint32_t media) {
    for (const auto& e : kMedia)
        if (e.media == media) return e.contentType;
    return nullptr;
}

namespace kdh1 {

KDH1_hdr_t kindOfHeaderName(const char* name) {
    for (const auto& e : kHeaders)
        if (strcasecmp(e.name, name) == 0) return e.kind;
    return KDH1_HDR_NONE;
}

// Null both for kinds absent from kHeaders and for kinds that are request-only, so KDH1_Response
// drops those headers.
const char* sendableHeaderName(uint32_t kind) {
    for (const auto& e : kHeaders)
        if (e.kind == kind) return e.sendable ? e.name : nullptr;
    return nullptr;
}

// Compares the whole media type before any parameter, case-insensitively. Example:
// "Application/XML; charset=x" gives n = 15, which matches "application/xml" and yields
// KDH1_MEDIA_XML. A null or unknown type reads as KDH1_MEDIA_OTHER.
uint32_t mediaOfContentType(const char* contentType) {
    if (!contentType) return KDH1_MEDIA_OTHER;
    size_t n = strcspn(contentType, "; \t");
    for (const auto* table : {kMedia, kMoreMedia}) {
        // The initializer list holds bare pointers, so each table's length is chosen by identity.
        size_t count = table == kMedia ? std::size(kMedia) : std::size(kMoreMedia);
        for (size_t i = 0; i < count; i++)
            if (strlen(table[i].contentType) == n && strncasecmp(table[i].contentType, contentType, n) == 0)
                return table[i].media;
    }
    return KDH1_MEDIA_OTHER;
}

// Does not check the buffer's size; a stale size is caught by takeBuffer, which flushes the pool
// when sizes differ.
void giveBuffer(void* buffer) {
    if (!buffer) return;
    BufferPool& P = bufferPool();
    {
        BSS1_MutexLock g(&P.mu);
        if (P.free.size() < kPooledBuffers) {
            P.free.push_back(static_cast<char*>(buffer));
            return;
        }
    }
    ::free(buffer);
}

}  // namespace kdh1

// The buffer is freed or pooled according to ownBuf. A descriptor still held here was never handed
// to a response, because buildResponseLocked sets fileFd to -1 once it does.
KDH1_Request::~KDH1_Request() {
    if (ownBuf) ::free(buf);
    else kdh1::giveBuffer(buf);
    if (fileFd >= 0) ::close(fileFd);
}

namespace kdh1 {

// Only the caller that drops the last reference deletes; acq_rel makes the other holders' writes
// visible before the delete.
void release(KDH1_Request* r) {
    if (r->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete r;
}

// Resumes a suspended connection only while it is parked and the engine has not finished it.
// Clearing parked before the resume keeps a second call from resuming the connection twice.
void wakeLocked(KDH1_Request* r, long long now, bool force) {
    if (!r->parked || r->mhdDone) return;
    bool go = force || r->cancelled || r->producerDone;
    if (!go && r->entityCreated) {
        // Headers not yet sent, or bytes waiting: go on once there is a
        // worthwhile amount (so that a small response goes out in one piece);
        // the watchdog sends smaller amounts after kFlushMillis.
        size_t pending = r->wr - r->rd;
        // The threshold is capped by the stream buffer, so a buffer smaller than kWakeBytes still
        // wakes the connection once it is full.
        go = pending >= std::min(kWakeBytes, layer().running.streamBuffer);
        // Records only the first moment a wake was held back, so the watchdog can measure the wait
        // from there.
        if (!go && (pending > 0 || !r->started) && r->pendingSince == 0) r->pendingSince = now;
    }
    if (!go) return;
    r->parked = false;
    r->pendingSince = 0;
    MHD_resume_connection(r->conn);
}

// Signalling room releases a KDH1_Put waiting for space, which then sees cancelled and returns
// KDH1_STC_CLOSED. The wake always goes through, because cancelled is set.
void cancelLocked(KDH1_Request* r, long long now) {
    r->cancelled = true;
    r->room.SignalAll();
    wakeLocked(r, now);
}

// Marks the callback as returned; since producerDone is set, the wake always resumes a parked
// connection.
void finishCallback(KDH1_Request* r) {
    BSS1_MutexLock g(&r->mu);
    r->producerDone = true;
    r->lastProgress = BSS1_MonotonicMillis();
    wakeLocked(r, r->lastProgress);
}

}  // namespace kdh1

// Returns the first entry of that kind in the table built by buildRecord, or null.
const char* KDH1_GetHeader(const KDH1_request_struct* request, KDH1_hdr_t kind) {
    if (!request) return nullptr;
    for (uint32_t i = 0; i < request->headerCount; i++)
        if (request->headers[i].kind == kind) return request->headers[i].value;
    return nullptr;
}

// Searches every received header, including those without a known kind, and returns the first
// case-insensitive match.
const char* KDH1_GetNamedHeader(KDH1_request_t request, const char* name) {
    if (!request || !name) return nullptr;
    for (const auto& h : request->headers)
        if (strcasecmp(h.first.c_str(), name) == 0) return h.second.c_str();
    return nullptr;
}

// Allowed once, and only before KDH1_CreateEntity; a later call returns KDH1_STC_STATE. The status
// is turned into HTTP only when the response is built.
uint32_t KDH1_Response(KDH1_request_t request, uint32_t status, uint32_t headerCount,
                       const KDH1_sendhdr_struct* headers) {
    int ras = RAS1_Sync(RAS1_THIS);
    if (!request || (headerCount > 0 && !headers)) return KDH1_STC_BADARG;
    BSS1_MutexLock g(&request->mu);
    if (request->responded || request->entityCreated) return KDH1_STC_STATE;
    for (uint32_t i = 0; i < headerCount; i++) {
        const KDH1_sendhdr_struct& h = headers[i];
        const char* name = sendableHeaderName(h.kind);
        // The value is taken by its given length, so it may hold bytes a C string would end at;
        // the check below catches them.
        std::string value(h.value ? h.value : "", h.value ? h.length : 0);
        // A header that cannot be sent, or whose value would split the
        // header block, is left out rather than sent damaged.
        if (!name || value.find_first_of("\r\n", 0) != std::string::npos || value.find('\0') != std::string::npos) {
            RAS1_Printf(RAS1_THIS, __LINE__, "Extra header kind %u refused", (unsigned)h.kind);
            continue;
        }
        request->extra.emplace_back(name, std::move(value));
    }
    request->status = status;
    request->responded = true;
    // Counts the headers that were asked for, including any that were refused.
    if (ras & RAS1_STATE) RAS1_Printf(RAS1_THIS, __LINE__, "Response status %x, %u headers", status, headerCount);
    return KDH1_STC_OK;
}

uint32_t KDH1_ActivityOptions(KDH1_request_t request, uint32_t optionSet, const uint32_t* newOptions,
                              uint32_t* oldOptions) {
    // The old options are read before the new ones are stored, under one lock. Without
    // KDH1_OPT_PERSIST the response carries "Connection: close".
    if (!request || optionSet != KDH1_OPTSET_ACTIVITY) return KDH1_STC_BADARG;
    BSS1_MutexLock g(&request->mu);
    if (oldOptions) *oldOptions = request->options;
    if (newOptions) request->options = *newOptions;
    return KDH1_STC_OK;
}

// A content length of 0 means unknown: KDH1_Put sets no cap and the response is streamed without a
// size. The wake here usually holds back until enough bytes are pending or the callback returns.
uint32_t KDH1_CreateEntity(KDH1_request_t request, uint32_t media, uint64_t contentLength) {
    int ras = RAS1_Sync(RAS1_THIS);
    if (!request) return KDH1_STC_BADARG;
    BSS1_MutexLock g(&request->mu);
    if (request->entityCreated) return KDH1_STC_STATE;
    if (request->cancelled || request->mhdDone) return KDH1_STC_CLOSED;
    request->media = media;
    request->contentLength = contentLength;
    request->entityCreated = true;
    request->lastProgress = BSS1_MonotonicMillis();
    wakeLocked(request, request->lastProgress);
    if (ras & RAS1_STATE)
        RAS1_Printf(RAS1_THIS, __LINE__, "Entity media %u length %llu", media, (unsigned long long)contentLength);
    return KDH1_STC_OK;
}

uint32_t KDH1_Put(KDH1_request_t request, const void* data, size_t length) {
    if (!request || (length > 0 && !data)) return KDH1_STC_BADARG;
    const char* p = static_cast<const char*>(data);
    BSS1_MutexLock g(&request->mu);
    if (!request->entityCreated) return KDH1_STC_STATE;
    uint32_t rc = KDH1_STC_OK;
    // Cuts the write to what the announced length allows. Example: length 100, accepted 90, a put
    // of 20: 10 bytes are copied and KDH1_STC_OVERFLOW is returned.
    if (request->contentLength && request->accepted + length > request->contentLength) {
        length = request->contentLength - request->accepted;
        rc = KDH1_STC_OVERFLOW;
    }
    const size_t limit = layer().running.streamBuffer;
    while (length > 0) {
        if (request->cancelled || request->mhdDone) return KDH1_STC_CLOSED;
        size_t pending = request->wr - request->rd;
        if (pending >= limit && !request->inlineRun) {
            // Full: make sure the network side is draining, then wait for it.
            wakeLocked(request, BSS1_MonotonicMillis(), true);
            // Waiting releases the mutex. readBody signals once at most half the buffer is
            // pending, and cancelling or completion also signal; the loop then re-checks
            // cancelled.
            request->room.Wait(&request->mu);
            continue;
        }
        // An inline callback writes everything at once, since makeRoom grows the buffer for it.
        size_t n = request->inlineRun ? length : std::min(length, limit - pending);
        if (!makeRoom(request, n, limit)) return KDH1_STC_NOMEMORY;
        memcpy(request->buf + request->wr, p, n);
        request->wr += n;
        request->accepted += n;
        p += n;
        length -= n;
        long long now = BSS1_MonotonicMillis();
        request->lastProgress = now;
        wakeLocked(request, now);
    }
    return rc;
}

namespace {

// Files up to this size are read into the response buffer, so that they leave
// with their headers in one write instead of a header write and a file send.
constexpr uint64_t kInlineFileBytes = 16u << 10;

// Reads `length` bytes of `fd` at `offset` as the whole body; false (and
// nothing kept) when the file gives fewer.
bool readWholeBody(KDH1_Request* r, int fd, uint64_t offset, uint64_t length) REQUIRES(r->mu) {
    size_t n = static_cast<size_t>(length);
    // Makes room within the stream-buffer limit; a file longer than the buffer fails here, and
    // KDH1_PutFile then sends the descriptor instead.
    if (!makeRoom(r, n, layer().running.streamBuffer)) return false;
    size_t got = 0;
    while (got < n) {
        // pread leaves the descriptor's file offset untouched.
        ssize_t k = pread(fd, r->buf + r->wr + got, n - got, static_cast<off_t>(offset + got));
        if (k < 0 && errno == EINTR) continue;
        // End of file or an error: wr is not advanced, so the bytes already read are never sent.
        if (k <= 0) return false;
        got += static_cast<size_t>(k);
    }
    r->wr += n;
    r->accepted = n;
    // Makes buildResponseLocked treat the body as complete even before the callback returns.
    r->bodyWhole = true;
    return true;
}

}  // namespace

uint32_t KDH1_PutFile(KDH1_request_t request, int fd, uint64_t offset, uint64_t length) {
    if (!request || fd < 0) return KDH1_STC_BADARG;
    BSS1_MutexLock g(&request->mu);
    if (request->cancelled || request->mhdDone) return KDH1_STC_CLOSED;
    // The whole body and nothing else, before the response has started.
    if (!request->entityCreated || request->started || request->accepted != 0 || request->fileFd >= 0 ||
        request->contentLength != length || length == 0)
        return KDH1_STC_STATE;
    // A small file is read into the buffer; if that fails, the descriptor path below is used.
    if (length <= kInlineFileBytes && readWholeBody(request, fd, offset, length)) {
        request->lastProgress = BSS1_MonotonicMillis();
        wakeLocked(request, request->lastProgress, true);
        return KDH1_STC_OK;
    }
    // The copy is close-on-exec and owned by the request, so the caller may close its own
    // descriptor. A failed duplicate is reported as KDH1_STC_NOMEMORY.
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return KDH1_STC_NOMEMORY;
    request->fileFd = copy;
    request->fileOffset = offset;
    // Counts the whole file as accepted.
    request->accepted = length;
    request->lastProgress = BSS1_MonotonicMillis();
    wakeLocked(request, request->lastProgress, true);
    return KDH1_STC_OK;
}

uint32_t KDH1_SetRequestUser(KDH1_request_t request, const char* user, size_t length) {
    if (!request || !user) return KDH1_STC_BADARG;
    constexpr size_t kMaxUser = 64;
    BSS1_MutexLock g(&request->mu);
    // Keeps at most 64 bytes and stops at an earlier NUL; this replaces the user taken from a
    // Basic Authorization header for the log.
    request->user.assign(user, strnlen(user, std::min(length, kMaxUser)));
    return KDH1_STC_OK;
}

uint32_t KDH1_SetRequestNote(KDH1_request_t request, const char* hub, const char* kind, const char* operation,
                             const char* fault) {
    if (!request) return KDH1_STC_BADARG;
    // Only the request log reads the note: without one, nothing to keep.
    if (requestLog().hook.load(std::memory_order_acquire) == nullptr) return KDH1_STC_OK;
    constexpr size_t kMaxNote = 64;
    const char* texts[4] = {hub, kind, operation, fault};
    BSS1_MutexLock g(&request->mu);
    // Each text is cut at 64 bytes; a null text is stored as empty.
    for (int i = 0; i < 4; i++) request->note[i].assign(texts[i] ? texts[i] : "", texts[i] ? strnlen(texts[i], kMaxNote) : 0);
    return KDH1_STC_OK;
}

uint32_t KDH1_Status(KDH1_request_t request) {
    if (!request) return KDH1_STC_BADARG;
    BSS1_MutexLock g(&request->mu);
    return request->cancelled || request->mhdDone ? KDH1_STC_CLOSED : KDH1_STC_OK;
}

uint32_t KDH1_OpenEntity(KDH1_request_t request, uint32_t* entityType, uint32_t* entityLength) {
    if (!request) return KDH1_STC_BADARG;
    // Reads without the mutex: the body is filled only by takeBody while the request is still
    // being received, before dispatch hands it on.
    if (entityType) *entityType = request->record.entityType;
    if (entityLength) *entityLength = static_cast<uint32_t>(request->body.size());
    return KDH1_STC_OK;
}

uint32_t KDH1_Get(KDH1_request_t request, void* buffer, uint32_t* length) {
    if (!request || !length || (*length > 0 && !buffer)) return KDH1_STC_BADARG;
    // bodyRead is a cursor that advances with each read. Example: body 10, bodyRead 6, *length 8:
    // 4 bytes are copied. At the end of the body the call returns OK with *length 0.
    size_t left = request->body.size() - request->bodyRead;
    size_t n = std::min<size_t>(*length, left);
    if (n) memcpy(buffer, request->body.data() + request->bodyRead, n);
    request->bodyRead += n;
    *length = static_cast<uint32_t>(n);
    return KDH1_STC_OK;
}

uint32_t KDH1_PeekEntity(KDH1_request_t request, const char** data, size_t* length) {
    if (!request || !data || !length) return KDH1_STC_BADARG;
    *data = request->body.empty() ? nullptr : request->body.data();
    *length = request->body.size();
    return KDH1_STC_OK;
}
