// kshdhtp: WSQL_KDHServer, the request/response object over kdh1 (see
// http/kdh_server.h).
#include "http/kdh_server.h"

#include <cstdlib>

#include "trace/ras1.h"
#include "result_codes.h"

// Answers a gateway request through the kdh1 layer: the header getters read the request record and
// give "" for a missing header, and a response goes out as writeHeaders followed by writeClient,
// writeClientUTF8 or writeClientFile. readClient opens the request entity once, keeps its type and
// length in the object, then copies the whole body into a malloc'd buffer. Traced header values
// pass through traceable, so query-string passwords and Authorization credentials appear masked,
// while getHeader skips the trace altogether. dump, noteForLog and clientGone report on the
// request without changing its state.
RAS1_UNIT("kshdhtp");

// entityType starts at 0 so the first readClient knows the entity has not been opened yet;
// answeredStatus starts at 0 through its member initializer.
WSQL_KDHServer::WSQL_KDHServer(KDH1_request_struct* r)
    : WSQL_HttpServer(WSQL_DEFAULT_BUFFER_SIZE), request(r), entityType(0), entityLength(0) {}

WSQL_KDHServer::~WSQL_KDHServer() = default;

namespace {

// Room for a header or query string as traced (longer ones are cut).
constexpr size_t kTraceText = 1024;

// `value` of a header of `kind` as it may be traced: a query string's
// passwords and the credentials of an Authorization header masked.
const char* traceable(KDH1_hdr_t kind, const char* value, char* out, size_t size) {
    // Only query strings and Authorization headers are masked; any other kind is traced as it
    // stands.
    if (kind == KDH1_HDR_QUERYSTRING) return KDH1_MaskQuery(value, out, size);
    if (kind == KDH1_HDR_AUTHORIZATION) return KDH1_MaskHeader("Authorization", value, out, size);
    return value;
}

}  // namespace

// The named header getters below all funnel through here, so each lookup is traced at detail
// level, and a missing header comes back as "" so callers never see null.
const char* WSQL_KDHServer::getHeaderValue(KDH1_hdr_t kind) {
    int ras = RAS1_Sync(RAS1_THIS);
    const char* v = KDH1_GetHeader(request, kind);
    if (!v) v = "";
    if (ras & RAS1_DETAIL) {
        // Only the trace is masked and cut to kTraceText; the value handed back below is the full,
        // unmasked one.
        char masked[kTraceText];
        RAS1_Printf(RAS1_THIS, __LINE__, "Header is <%s>", traceable(kind, v, masked, sizeof masked));
    }
    return v;
}

const char* WSQL_KDHServer::getRequestMethod() { return getHeaderValue(KDH1_HDR_METHOD); }
const char* WSQL_KDHServer::getQueryString() { return getHeaderValue(KDH1_HDR_QUERYSTRING); }
const char* WSQL_KDHServer::getPathInfo() { return getHeaderValue(KDH1_HDR_PATHINFO); }
// Reads the path-info header as well, so it returns exactly what getPathInfo does.
const char* WSQL_KDHServer::getPathTranslated() { return getHeaderValue(KDH1_HDR_PATHINFO); }
const char* WSQL_KDHServer::getRequestClient() { return getHeaderValue(KDH1_HDR_CLIENT); }
const char* WSQL_KDHServer::getContentType() { return getHeaderValue(KDH1_HDR_CONTENTTYPE); }
const char* WSQL_KDHServer::getHost() { return getHeaderValue(KDH1_HDR_HOST); }
// Decided by the connection handle's TLS state rather than by any request header.
const char* WSQL_KDHServer::getScheme() { return KDH1_IsSecure(getRequest()->handle) ? "https" : "http"; }

// The same lookup as getHeaderValue but without a trace line, for headers whose values must stay
// out of the log.
const char* WSQL_KDHServer::getHeader(KDH1_hdr_t kind) {
    const char* v = KDH1_GetHeader(request, kind);
    return v != nullptr ? v : "";
}

bool WSQL_KDHServer::isSecureTransport() { return KDH1_IsSecure(getRequest()->handle) != 0; }

int WSQL_KDHServer::writeHeaders(uint32_t status, uint32_t media, uint64_t contentLength, uint32_t headerCount,
                                 const KDH1_sendhdr_struct* headers) {
    RAS1_FLOW(flow);
    // Room for up to WSQL_MAX_RESPONSE_HEADERS caller headers plus 8 more; withResponseHeaders
    // fills `all` and returns how many entries are to be sent.
    KDH1_sendhdr_struct all[8 + WSQL_MAX_RESPONSE_HEADERS];
    uint32_t n = withResponseHeaders(headerCount, headers, all, sizeof all / sizeof all[0]);
    KDH1_Response(request->handle, status, n, all);
    // Kept for getAnsweredStatus, converted by KDH1_HttpStatus from the status just passed to
    // KDH1_Response.
    answeredStatus = KDH1_HttpStatus(status);
    // For GET only, the activity options are read, the persist bit is OR'd in and the set is
    // written back, so the other options keep their values.
    if (request->code == KDH1_METHOD_GET) {
        uint32_t options = 0;
        KDH1_ActivityOptions(request->handle, KDH1_OPTSET_ACTIVITY, nullptr, &options);
        options |= KDH1_OPT_PERSIST;
        KDH1_ActivityOptions(request->handle, KDH1_OPTSET_ACTIVITY, &options, nullptr);
    }
    // A SOAP answer announces its XML as UTF-8; other XML keeps the media type the caller chose.
    if (media == KDH1_MEDIA_XML && isSoapAnswer()) media = KDH1_MEDIA_XML_UTF8;
    // The entity is created with the announced length; the body bytes follow through the write
    // calls, and this status is the method's result.
    int rc = static_cast<int>(KDH1_CreateEntity(request->handle, media, contentLength));
    return flow.rc(rc);
}

int WSQL_KDHServer::writeClient(const char* data, size_t length) {
    int ras = RAS1_Sync(RAS1_THIS);
    uint32_t rc = KDH1_Put(request->handle, data, length);
    if (ras & RAS1_DETAIL)
        RAS1_Printf(RAS1_THIS, __LINE__, "Wrote %u of %u to client, status = %u", (unsigned)length, (unsigned)length,
                    rc);
    return static_cast<int>(rc);
}

int WSQL_KDHServer::writeClientFile(int fd, uint64_t length) {
    int ras = RAS1_Sync(RAS1_THIS);
    uint32_t rc = KDH1_PutFile(request->handle, fd, 0, length);
    if (ras & RAS1_DETAIL)
        RAS1_Printf(RAS1_THIS, __LINE__, "File of %llu bytes handed to the layer, status = %u",
                    static_cast<unsigned long long>(length), rc);
    return static_cast<int>(rc);
}

// No conversion takes place: the data is sent as given.
int WSQL_KDHServer::writeClientUTF8(const char* data, size_t length) { return writeClient(data, length); }

int WSQL_KDHServer::readClient(char** data, uint32_t* length) {
    RAS1_FLOW(flow);
    int rc = WSQL_OK;
    // entityType stays 0 until the entity is opened, so the options and KDH1_OpenEntity run once
    // per request and later calls reuse entityLength.
    if (entityType == 0) {
        uint32_t options = 0;
        KDH1_ActivityOptions(request->handle, KDH1_OPTSET_ACTIVITY, nullptr, &options);
        options |= KDH1_OPT_ENTITY | KDH1_OPT_PERSIST;
        KDH1_ActivityOptions(request->handle, KDH1_OPTSET_ACTIVITY, &options, nullptr);
        rc = static_cast<int>(KDH1_OpenEntity(request->handle, &entityType, &entityLength));
        if (rc != WSQL_OK) RAS1_Printf(RAS1_THIS, __LINE__, "Unable to open entity, rc=%x", (unsigned)rc);
    }
    // A zero-length entity leaves *data and *length untouched and returns 0.
    if (rc == WSQL_OK && entityLength != 0) {
        // One extra byte holds the terminating NUL, so a 5-byte body gets a 6-byte buffer.
        char* body = static_cast<char*>(malloc(static_cast<size_t>(entityLength) + 1));
        uint32_t got = 0;
        if (!body) rc = WSQL_NOMEM;
        // The layer hands out what it holds; read until the entity is in.
        while (rc == WSQL_OK && got < entityLength) {
            uint32_t n = entityLength - got;
            rc = static_cast<int>(KDH1_Get(request->handle, body + got, &n));
            // A read that yields no bytes ends the loop early, so *length can be less than
            // entityLength.
            if (n == 0) break;
            got += n;
        }
        // Even after a failed read, whatever was read is handed over, and the caller must free it.
        if (body) {
            body[got] = '\0';
            *data = body;
            *length = got;
        }
    }
    return flow.rc(rc);
}

void WSQL_KDHServer::dump() {
    int ras = RAS1_Sync(RAS1_THIS);
    // Without detail tracing nothing is queried, so the getters' own trace lines do not fire
    // either.
    if (!(ras & RAS1_DETAIL)) return;
    RAS1_Printf(RAS1_THIS, __LINE__, "Request version = %0x", request->version);
    RAS1_Printf(RAS1_THIS, __LINE__, "Request code = %x", request->code);
    RAS1_Printf(RAS1_THIS, __LINE__, "Request Method = %s", getRequestMethod());
    char masked[kTraceText];
    // The query string is masked here on its own account, apart from the masking in
    // getHeaderValue's trace.
    RAS1_Printf(RAS1_THIS, __LINE__, "Query String = %s", KDH1_MaskQuery(getQueryString(), masked, sizeof masked));
    RAS1_Printf(RAS1_THIS, __LINE__, "Path Info = %s", getPathInfo());
    RAS1_Printf(RAS1_THIS, __LINE__, "Path Translated = %s", getPathTranslated());
    RAS1_Printf(RAS1_THIS, __LINE__, "Entity Type = %u", entityType);
    RAS1_Printf(RAS1_THIS, __LINE__, "Request Client = %s", getRequestClient());
    // The path is length-delimited rather than NUL-terminated, hence %.* with pathLength.
    if (request->path) RAS1_Printf(RAS1_THIS, __LINE__, "Path = %.*s", (int)request->pathLength, request->path);
}

void WSQL_KDHServer::setRequestUser(const char* user, size_t length) {
    (void)KDH1_SetRequestUser(request->handle, user, length);
}

void WSQL_KDHServer::noteForLog(const char* hub, const char* kind) {
    // The fault text is "" when no request error was set; otherwise isClientFault picks Client or
    // Server.
    const char* fault = !isRequestErrorSet() ? "" : isClientFault() ? "Client" : "Server";
    (void)KDH1_SetRequestNote(request->handle, hub, kind, requestOperation(), fault);
}

// Any status other than KDH1_STC_OK counts as a client that is gone.
bool WSQL_KDHServer::clientGone() { return KDH1_Status(request->handle) != KDH1_STC_OK; }
