// kshhttp: one HTTP request as the gateway sees it, and its response.
//
// WSQL_HttpServer wraps a request for its whole life: what was asked (method,
// query string and its items, path, client), the response body collected in
// a growing WSQL_ResponseBuffer, the first request error, and the writers of
// the response: HTTP headers, the XML declaration with its processing
// instructions, the SOAP envelope around the body, a SOAP fault, or a small
// HTML error page. The transport is supplied by a subclass (WSQL_KDHServer
// over the HTTP service layer). One object per request, used by one thread.
//
// Results: 0 success; 1 no response buffer, or it could not grow; 6 the body
// of a SOAP response could not be sent; 7 no memory for a header line; the
// write operations return the HTTP layer's status unchanged.
//
// Text a client controls is escaped for XML/HTML wherever these writers put
// it into markup: the SOAP fault string and detail, the error page's message
// and the href of a stylesheet line.
//
// SOAP answers go out in the version of the request: SOAP 1.1 (text/xml;
// charset=utf-8, the envelope and faults the gateway has always written) or
// SOAP 1.2 (application/soap+xml; charset=utf-8, a 1.2 envelope, 1.2 faults
// with the HTTP status 400 for a client fault and 500 for a server fault).
// The request's envelope decides (decideSoapVersion); a request without one
// is answered in the version its content type names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "http_server/kdh1.h"

class LinkedList;

// The text of the first response buffer a request gets, and of size 0.
constexpr size_t WSQL_DEFAULT_BUFFER_SIZE = 10240;
// Query items kept per request; later items are ignored.
constexpr int WSQL_MAX_QUERY_ITEMS = 20;
// Headers a request may add to its response (addResponseHeader).
constexpr uint32_t WSQL_MAX_RESPONSE_HEADERS = 4;
// Room of an authenticated user id or password: 16 characters and the NUL.
constexpr size_t WSQL_AUTH_FIELD_SIZE = 17;

// The SOAP versions of an answer (and of a request's envelope).
enum : int {
    WSQL_SOAP_UNKNOWN = 0,
    WSQL_SOAP_11 = 11,
    WSQL_SOAP_12 = 12,
};

// A growing text buffer. The allocated size is always capacity + 1, so the
// content can be NUL-terminated; bytes after the content are zero right after
// allocation or growth. Owns its array: from the heap, or for large arrays
// (1 MiB and up, with the default allocator) a mapping of its own that grows
// without its content being copied.
class WSQL_ResponseBuffer {
public:
    // A zeroed buffer of `size` bytes (0: WSQL_DEFAULT_BUFFER_SIZE), capacity
    // size - 1. When memory is short the buffer has no data (valid() false)
    // and every append returns 1.
    explicit WSQL_ResponseBuffer(size_t size = 0);
    virtual ~WSQL_ResponseBuffer();
    WSQL_ResponseBuffer(const WSQL_ResponseBuffer&) = delete;
    WSQL_ResponseBuffer& operator=(const WSQL_ResponseBuffer&) = delete;

    bool valid() const { return data != nullptr; }
    // Adds `n` bytes (growing first when they do not fit): 0, or 1 when the
    // buffer cannot grow (nothing is appended).
    int append(const char* bytes, size_t n);
    int append(const char* text);
    // Grows to (extra + capacity) x 2 bytes, keeping the content: 0, or 1
    // (the old array stays).
    int reallocBuffer(size_t extra);
    // The end of the content, for a caller that writes a NUL-terminated text
    // there directly (at most freeSpace() characters); the next getLength()
    // counts it in.
    operator char*();
    // Content length, after counting in text written at the end directly.
    size_t getLength();
    void recalc();
    // Empties the buffer (the bytes are not erased).
    void clear();
    size_t freeSpace() { return static_cast<size_t>(capacity - getLength()); }
    size_t getMaxLength() const { return static_cast<size_t>(capacity); }
    char* getBuffer() const { return data; }

    // Adds `text` with the five XML special characters replaced by entity
    // references, writing in place and doubling the buffer whenever fewer than
    // 6 bytes remain: 0, or 1 when it cannot grow (what was written stays).
    int appendEscaped(const char* text);

private:
    // Frees the array (a mapping or a heap array); data is null after it.
    void release();
    int moveTo(size_t size);

    char* data;
    uint64_t length;    // bytes in use
    uint64_t capacity;  // usable bytes: allocated size - 1
    bool needsRecount;  // text was written at the end directly
    bool mapped;        // data is a mapping of its own (large arrays), else a heap array
};

// Test hook: replaces the allocator of zeroed response buffer arrays (null:
// calloc again). The allocator returns memory that free() releases.
using WSQL_BufferAllocator = void* (*)(size_t size);
void WSQL_SetBufferAllocator(WSQL_BufferAllocator allocator);

// One query item: pointers into the text the query string was split in.
struct WSQL_QueryItem {
    char* name;
    char* value;
};

// The byte whose two hexadecimal digits `what[0]` and `what[1]` are (both must
// be readable). No validation: other characters give some byte.
char x2c(const char* what);
// Decodes `url` in place: "%XY" becomes one byte, '+' a blank, everything
// else stays. A '%' with fewer than two characters after it is kept as it is.
void WSQL_UnescapeURL(char* url);
// Splits `text` in place into at most `max` items at '&'; each item's name
// ends at its first '=' (none: the whole item, value empty); values are
// decoded, names are not. Returns the number of items.
int WSQL_ParseQueryString(char* text, WSQL_QueryItem* items, int max);

// Whether the Content-Type value `type` names the media type `media` (any
// letter case, parameters after it allowed); false for a null `type`.
bool WSQL_MediaTypeIs(const char* type, const char* media);

class WSQL_HttpServer {
public:
    // A request with a response buffer of `bufferSize` bytes (0: default).
    explicit WSQL_HttpServer(size_t bufferSize = 0);
    virtual ~WSQL_HttpServer();
    WSQL_HttpServer(const WSQL_HttpServer&) = delete;
    WSQL_HttpServer& operator=(const WSQL_HttpServer&) = delete;

    // The request. Each returns an empty text when the request has none; the
    // texts stay valid for the life of the object.
    virtual const char* getRequestMethod() = 0;
    virtual const char* getQueryString() = 0;
    virtual const char* getPathInfo() = 0;
    virtual const char* getPathTranslated() = 0;
    virtual const char* getRequestClient() = 0;
    // The request's Content-Type and Host headers ("" when it has none) and
    // the scheme it came by ("http" unless the transport says otherwise).
    virtual const char* getContentType() { return ""; }
    virtual const char* getHost() { return ""; }
    virtual const char* getScheme() { return "http"; }
    // Starts the response: status (KDH1_stc_t), media (KDH1_media_t), content
    // length (0: not announced) and extra headers.
    virtual int writeHeaders(uint32_t status, uint32_t media, uint64_t contentLength, uint32_t headerCount,
                             const KDH1_sendhdr_struct* headers) = 0;
    // Sends the buffer's content and empties it; 1 without a buffer.
    virtual int writeClientBuffer();
    virtual int writeClient(const char* data, size_t length) = 0;
    // The whole request body in a new malloc'd, NUL-terminated array that the
    // caller frees with free(); *data stays null for an empty body.
    virtual int readClient(char** data, uint32_t* length) = 0;
    virtual int writeClientUTF8(const char* data, size_t length) = 0;
    // Sends `length` bytes of the open regular file `fd` from its start as
    // the whole body, right after writeHeaders announced that length,
    // without reading them here: 0 when they were handed on, otherwise
    // nothing was sent and the caller sends them itself (the default: 1).
    virtual int writeClientFile(int fd, uint64_t length) { return 1; }
    virtual int writeClientBufferUTF8();
    virtual void dump();
    // Names the user the request runs for (`length` bytes of `user`), for
    // the request log of the HTTP layer; nothing by default.
    virtual void setRequestUser(const char* user, size_t length) {}
    // What the request asks for (a SOAP method's or GET action's name: a
    // static text), for the request log; the first name given stays (an
    // executed file's methods do not replace the method that runs it).
    void setRequestOperation(const char* name) {
        if (operation == nullptr) operation = name;
    }
    const char* requestOperation() const { return operation != nullptr ? operation : ""; }
    // Hands the request log of the HTTP layer where the request ran (`hub`),
    // its `kind`, its operation and its fault code; nothing by default.
    virtual void noteForLog(const char* hub, const char* kind) {}
    // True once the client is known to have gone away (it closed its end,
    // or the request was cancelled); false by default.
    virtual bool clientGone() { return false; }
    // The value of the request header of `kind` (Authorization, Cookie and
    // the other kinds the HTTP layer knows), "" when there is none. Never
    // traced: such headers carry credentials.
    virtual const char* getHeader(KDH1_hdr_t kind) { return ""; }
    // True when the request came over TLS (false unless the transport says).
    virtual bool isSecureTransport() { return false; }
    // Sends the HTML error page "Request Failed" (HTTP success, HTML) with
    // `status` less the HTTP layer's status base, `code` and `message`. 0.
    virtual int returnError(uint32_t status, const char* message, int code);
    // writeHeaders(0, XML, 0, ...), then the XML declaration and the XML
    // header lines in the order added; the status of writeHeaders.
    virtual int writeXMLHeader(uint32_t headerCount, const KDH1_sendhdr_struct* headers);
    // Replaces the response buffer by a new one of `size` bytes (0: default);
    // 1 when it cannot be allocated (the request then has none).
    virtual int setBuffer(size_t size);
    // Add text unchanged (append) or XML-escaped (appendText); 1 without a
    // buffer, else the buffer's status. The UTF8 forms do the same: the text
    // is already in the encoding that is sent.
    virtual int append(const char* text);
    virtual int appendUTF8(const char* text);
    virtual int appendText(const char* text);
    virtual int appendTextUTF8(const char* text);
    // Adds `n` bytes unchanged to the buffer (the bytes of a text without its
    // NUL); 1 without a buffer, else the buffer's status.
    int appendBytes(const char* bytes, size_t n) { return buffer ? buffer->append(bytes, n) : 1; }

    // Splits a copy of getQueryString() into items; returns their count.
    int parseQueryString();
    // The value of the first item named exactly `name`, or null.
    const char* getQueryValue(const char* name) const;
    WSQL_QueryItem* getQueryItems() { return queryItems; }
    int getNumQueryItems() const { return numQueryItems; }

    WSQL_ResponseBuffer* getBuffer() { return buffer; }

    // Adds a header (copied) to the response's next writeHeaders, after the
    // headers that call names (the HTTP layer sends only the kinds it can):
    // 0, or 7 when WSQL_MAX_RESPONSE_HEADERS are added already.
    int addResponseHeader(KDH1_hdr_t kind, const char* value);
    // The `count` headers of a writeHeaders call followed by the added ones,
    // at most `max` of them, into `out` (whose values point into `given` and
    // this object); their number.
    uint32_t withResponseHeaders(uint32_t count, const KDH1_sendhdr_struct* given, KDH1_sendhdr_struct* out,
                                 uint32_t max) const;

    // The user the request was authenticated as (an HTTP Basic header, the
    // session cookie, or the credentials of a special method that logged on)
    // and that user's password, for the logons the request makes; "" when
    // none. The copies are wiped when the object goes.
    void setAuthenticated(const char* user, const char* password);
    const char* authenticatedUser() const { return authUser; }
    const char* authenticatedPassword() const { return authPassword; }

    // Adds `text` (malloc'd; ownership passes, also on failure) as an XML
    // header line: 0, or 7 when the list cannot be created.
    int addXMLHeader(char* text);
    // Adds a copy of `text`: 0, or 7.
    int addRawXMLHeader(const char* text);
    // Adds the line <?xml-stylesheet type="text/xsl" href="HREF" ?> (with a
    // line feed) with `href` escaped; addXMLHeader's result, 0 when the line
    // cannot be allocated.
    int addXSLReference(const char* href);

    // Settles the SOAP version of the answer on the first call: `envelope`
    // (WSQL_SOAP_11 or WSQL_SOAP_12), or with WSQL_SOAP_UNKNOWN the version
    // of the content type. Later calls (documents run on behalf of this one)
    // change nothing.
    void decideSoapVersion(int envelope);
    // The version the answer is written in: the one decided, or before any
    // decision the content type's (WSQL_SOAP_12 for application/soap+xml).
    int getSoapVersion();

    // The SOAP envelope: opening (after the XML header with the cache header),
    // closing, and the whole response: the collected body in the envelope, or
    // the fault when an error is recorded. 0, or 6 when the body could not be
    // sent.
    int startSoapResponse();
    int finishSoapResponse();
    int WriteSoapResponse();
    int writeSoapErrorResponse();

    // Records the first error only: a client or server fault with copies of
    // its text and detail (either may be null) and its code.
    void setRequestError(bool clientFault, const char* faultString, const char* detail, uint32_t code);
    void setRequestMemoryError();
    bool isRequestErrorSet() const { return (errorFlags & (kClientFault | kServerFault)) != 0; }
    bool isClientFault() const { return (errorFlags & kClientFault) != 0; }
    const char* getFaultString() const { return faultString; }
    const char* getFaultDetail() const { return faultDetail; }
    uint32_t getErrorCode() const { return errorCode; }

    // Records the client fault of a request whose Bearer token is not live:
    // its answer goes out with HTTP 401 and a Bearer challenge.
    void setTokenRefused();

    static constexpr uint32_t kClientFault = 0x80000000u;  // error flag bit 31
    static constexpr uint32_t kTokenRefused = 0x20000000u; // error flag bit 29: answer 401
    static constexpr uint32_t kServerFault = 0x40000000u;  // error flag bit 30

protected:
    // True once the SOAP writers started an answer: the XML they send is
    // UTF-8, which a transport may announce in the content type.
    bool isSoapAnswer() const { return soapAnswer; }
    // The XML declaration and the XML header lines, in the order added.
    void writePrologue();
    // The fault response of a SOAP 1.2 request.
    int writeSoap12Fault();
    // The HTTP status of a fault: 401 for a refused token, else `fallback`.
    uint32_t faultStatus(uint32_t fallback) const;

    WSQL_ResponseBuffer* buffer;                    // owned, or null
    WSQL_QueryItem queryItems[WSQL_MAX_QUERY_ITEMS];
    LinkedList* xmlHeaders;                         // owned malloc'd lines, or null
    int numQueryItems;
    uint32_t errorFlags;
    char* faultString;                              // malloc'd, or null
    char* faultDetail;                              // malloc'd, or null
    uint32_t errorCode;
    char* queryCopy;                                // the split copy the items point into (malloc'd)
    int soapVersion = WSQL_SOAP_UNKNOWN;            // settled by decideSoapVersion
    bool soapAnswer = false;

private:
    struct AddedHeader {
        KDH1_hdr_t kind = KDH1_HDR_NONE;
        std::string value;
    };
    AddedHeader added[WSQL_MAX_RESPONSE_HEADERS];
    uint32_t numAdded = 0;
    const char* operation = nullptr;  // static text
    char authUser[WSQL_AUTH_FIELD_SIZE] = {};
    char authPassword[WSQL_AUTH_FIELD_SIZE] = {};
};
