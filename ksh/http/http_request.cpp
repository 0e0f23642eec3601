// kshhttp: the request/response object, its response buffer and the URL
// helpers (see http/http_request.h).
#include "http/http_request.h"

#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "linked_list.h"
#include "core/text_util.h"
#include "trace/ras1.h"
#include "secrets/sec1.h"
#include "result_codes.h"

RAS1_UNIT("kshhttp");

namespace {

// The default allocator: calloc with element size 1, so every array starts zeroed, which recalc
// relies on when it counts text up to the first NUL.
void* zeroedArray(size_t size) { return calloc(size, 1); }
// Compared by address in the constructor and moveTo: only while it is still zeroedArray are large
// arrays mapped, so a replaced allocator receives every allocation.
WSQL_BufferAllocator gAllocate = zeroedArray;

// Arrays from this size on are mappings of their own (with the default
// allocator): growing one moves its pages instead of copying them, so a
// large answer is never held twice, and fresh pages are zero without being
// touched.
constexpr size_t kMapFrom = size_t{1} << 20;

// Rounds up to whole pages: with 4096-byte pages, 10240 gives (10240 + 4095) / 4096 * 4096 =
// 12288, and an exact multiple stays as it is.
size_t pageRounded(size_t size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
}

// A zeroed mapping of at least `size` bytes, or null.
char* mapArray(size_t size) {
    // An anonymous private mapping reads as zero, so it needs no clearing; release and moveTo
    // round capacity + 1 the same way to unmap or remap exactly this span.
    void* p = mmap(nullptr, pageRounded(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

// Passed to the LinkedList of XML header lines, which are malloc'd, so free releases each of them.
void freeLine(void* p) { free(p); }

// SOAP 1.1 envelope and encoding namespaces; the check namespace is ours.
constexpr const char kEnvelopeHead[] =
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"  "
    "SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"> <SOAP-ENV:Body>";
constexpr const char kSuccessOpen[] =
    "<SOAP-CHK:Success xmlns:SOAP-CHK = \"urn:lanthe-soap:check\" xmlns=\"urn:lanthe-soap:attributes\">";
constexpr const char kSuccessClose[] = "</SOAP-CHK:Success></SOAP-ENV:Body></SOAP-ENV:Envelope>";
constexpr const char kFaultClose[] = "</SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>";
// The same in SOAP 1.2: the success element is the one of 1.1.
constexpr const char kEnvelope12Head[] =
    "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\"><soap:Body>";
constexpr const char kSuccess12Close[] = "</SOAP-CHK:Success></soap:Body></soap:Envelope>";
constexpr const char kFault12Close[] = "</soap:Fault></soap:Body></soap:Envelope>";
constexpr const char kSoap12ContentType[] = "application/soap+xml";
constexpr const char kXmlDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr const char kMemoryError[] = "Unable to obtain memory.";

// The XML header's one extra header: kind 59 with the value "cache".
const KDH1_sendhdr_struct kCacheHeader = {KDH1_HDR_CACHE, 5, "cache"};

}  // namespace

// A null allocator restores the default, which also makes large arrays mapped again.
void WSQL_SetBufferAllocator(WSQL_BufferAllocator allocator) { gAllocate = allocator ? allocator : zeroedArray; }

// ---------------------------------------------------------------- buffer

WSQL_ResponseBuffer::WSQL_ResponseBuffer(size_t size)
    : data(nullptr), length(0), capacity(0), needsRecount(false), mapped(false) {
    // Example: size 0 becomes 10240 bytes, so the buffer gets capacity 10239.
    if (size == 0) size = WSQL_DEFAULT_BUFFER_SIZE;
    // Only a size of 1 MiB or more with the default allocator is mapped; an array from a replaced
    // allocator is always a heap array that release frees with free().
    mapped = size >= kMapFrom && gAllocate == zeroedArray;
    data = mapped ? mapArray(size) : static_cast<char*>(gAllocate(size));
    // On failure capacity stays 0 and valid() is false. One byte is held back so that
    // data[capacity] can always hold the terminating NUL.
    if (data) capacity = size - 1;
}

WSQL_ResponseBuffer::~WSQL_ResponseBuffer() { release(); }

void WSQL_ResponseBuffer::release() {
    // A mapping must be unmapped with the rounded length it was made with, recomputed from
    // capacity + 1; a heap array, or null, goes to free.
    if (mapped && data) munmap(data, pageRounded(static_cast<size_t>(capacity) + 1));
    else free(data);
    // Leaves data null, so a later release does nothing.
    data = nullptr;
}

// The content in an array of `size` bytes, zero after the content: 0, or 1
// (the old array stays).
int WSQL_ResponseBuffer::moveTo(size_t size) {
    // Uses the same test as the constructor: a target of 1 MiB or more with the default allocator
    // always ends up mapped, whether the old array was a heap array or a mapping.
    if (size >= kMapFrom && gAllocate == zeroedArray) {
        const size_t old = static_cast<size_t>(capacity) + 1;
        char* grown = nullptr;
        if (mapped && data) {
            // MREMAP_MAYMOVE lets the pages move to a new address without their content being
            // copied. On failure the old mapping is untouched and keeps the content.
            void* p = mremap(data, pageRounded(old), pageRounded(size), MREMAP_MAYMOVE);
            if (p == MAP_FAILED) return WSQL_NORESPONSE;
            grown = static_cast<char*>(p);
            // Bytes past the content may hold text that was cut off since.
            memset(grown + length, 0, old - static_cast<size_t>(length));
        } else {
            // The old array was a heap array or missing: a fresh zeroed mapping gets a copy of the
            // content first, and only then is the old array freed.
            grown = mapArray(size);
            if (!grown) return WSQL_NORESPONSE;
            if (data) memcpy(grown, data, static_cast<size_t>(length));
            release();
        }
        data = grown;
        mapped = true;
        capacity = size - 1;
        return WSQL_OK;
    }
    // Below 1 MiB, or with another allocator, the content moves into a new heap array; if that
    // allocation fails, the old array stays in place.
    char* grown = static_cast<char*>(gAllocate(size));
    if (!grown) return WSQL_NORESPONSE;
    if (data) memcpy(grown, data, static_cast<size_t>(length));
    release();
    data = grown;
    mapped = false;
    capacity = size - 1;
    return WSQL_OK;
}

int WSQL_ResponseBuffer::reallocBuffer(size_t extra) {
    int ras = RAS1_Sync(RAS1_THIS);
    // Each term under a quarter of SIZE_MAX keeps (extra + capacity) * 2 from wrapping.
    if (extra > (SIZE_MAX / 4) || capacity > (SIZE_MAX / 4)) return WSQL_NORESPONSE;
    // Example: capacity 10239 and extra 500 give (500 + 10239) * 2 = 21478 bytes, capacity 21477.
    // Growth is based on capacity, not length, so the usable room at least doubles.
    size_t size = (extra + static_cast<size_t>(capacity)) * 2;
    // With capacity 0 and extra 0 the product is 0; 2 bytes keep the new capacity, size - 1, at 1
    // or more.
    if (size < 2) size = 2;
    if (moveTo(size) != WSQL_OK) {
        RAS1_Printf(RAS1_THIS, __LINE__, "Unable to grow response buffer to %zu bytes", size);
        return WSQL_NORESPONSE;
    }
    if (ras & RAS1_DETAIL) RAS1_Printf(RAS1_THIS, __LINE__, "Response buffer grown to %zu bytes", size);
    return WSQL_OK;
}

int WSQL_ResponseBuffer::append(const char* bytes, size_t n) {
    if (!data) return WSQL_NORESPONSE;
    // Counts in text written directly through operator char*, so the new bytes go after it.
    getLength();
    // Example: with length 10200, capacity 10239 and n 100, the bytes do not fit, so the buffer
    // grows to (100 + 10239) * 2 = 20678 bytes. One growth always suffices, because 2 * (n +
    // capacity) - 1 is at least length + n.
    if (length + n > capacity && reallocBuffer(n) != WSQL_OK) return WSQL_NORESPONSE;
    if (n) memcpy(data + length, bytes, n);
    length += n;
    return WSQL_OK;
}

int WSQL_ResponseBuffer::append(const char* text) { return append(text ? text : "", text ? strlen(text) : 0); }

// Marks the length as stale, so the next getLength, append or appendEscaped adds the directly
// written text through recalc.
WSQL_ResponseBuffer::operator char*() {
    if (!data) return nullptr;
    getLength();
    needsRecount = true;
    return data + length;
}

size_t WSQL_ResponseBuffer::getLength() {
    if (needsRecount) recalc();
    return static_cast<size_t>(length);
}

void WSQL_ResponseBuffer::recalc() {
    needsRecount = false;
    if (!data) return;
    // The text written at the end is bounded by the capacity: the byte at
    // data[capacity] is never written and stays the terminating NUL.
    length += strnlen(data + length, static_cast<size_t>(capacity - length));
}

// Only the length is reset and the old bytes stay. Text later written directly must therefore be
// NUL-terminated, or recalc counts the old bytes after it too.
void WSQL_ResponseBuffer::clear() {
    length = 0;
    needsRecount = false;
}

// Unlike append, it writes each character or entity straight into the array and writes the NUL
// itself.
int WSQL_ResponseBuffer::appendEscaped(const char* text) {
    if (!data) return WSQL_NORESPONSE;
    getLength();
    for (const char* p = text ? text : ""; *p; p++) {
        // Grows until WSQL_XML_ENTITY_MAX bytes are free, so the longest entity fits without
        // further checks. The NUL written first keeps the text terminated if growth fails and 1 is
        // returned.
        while (capacity - length < WSQL_XML_ENTITY_MAX) {
            data[length] = '\0';
            if (reallocBuffer(0) != WSQL_OK) return WSQL_NORESPONSE;
        }
        // A special character gets its entity text; any other character is copied as its one byte.
        const char* e = WSQL_XmlEntity(*p);
        size_t n = e ? strlen(e) : 1;
        memcpy(data + length, e ? e : p, n);
        length += n;
    }
    // data[capacity] lies inside the array, so this NUL fits even when the last entity filled the
    // capacity; for empty text it terminates at the old length.
    data[length] = '\0';
    return WSQL_OK;
}

// ---------------------------------------------------------------- URL helpers

char x2c(const char* what) {
    // Letters are folded to upper case by clearing bit 0x20, so 'a' and 'A' both give 10; for "3C"
    // the result is 3 * 16 + 12 = 60.
    auto digit = [](char c) -> int {
        if (c < 'A') return c - '0';
        return (c & ~0x20) - 'A' + 10;
    };
    return static_cast<char>(digit(what[0]) * 16 + digit(what[1]));
}

void WSQL_UnescapeURL(char* url) {
    if (!url) return;
    char* out = url;
    // Decoding in place works because each step writes at most one byte for the one to three bytes
    // it reads.
    for (char* in = url; *in; in++) {
        // A '%' is decoded only when two more characters follow, so "50%" and "%4" keep their '%'.
        if (*in == '%' && in[1] != '\0' && in[2] != '\0') {
            *out++ = x2c(in + 1);
            in += 2;
        } else {
            *out++ = *in == '+' ? ' ' : *in;
        }
    }
    *out = '\0';
}

// Splits destructively: each '&' and each item's first '=' become NUL, so names and values are
// views into `text` and are valid while it lives.
int WSQL_ParseQueryString(char* text, WSQL_QueryItem* items, int max) {
    int count = 0;
    char* p = text;
    // Stops after `max` items with the rest of the text unsplit. An empty item, as after a
    // trailing '&' or between "a&&b", also ends the split there.
    while (p && *p && count < max) {
        char* amp = strchr(p, '&');
        char* next = nullptr;
        if (amp) {
            *amp = '\0';
            next = amp + 1;
        }
        char* eq = strchr(p, '=');
        items[count].name = p;
        if (eq) {
            *eq = '\0';
            items[count].value = eq + 1;
            // The value is decoded only after its item and name were cut off, so a decoded '&' or
            // '=' cannot split it again.
            WSQL_UnescapeURL(eq + 1);
        } else {
            items[count].value = p + strlen(p);  // the item's own terminating NUL: empty
        }
        count++;
        p = next;
    }
    return count;
}

// ---------------------------------------------------------------- request object

WSQL_HttpServer::WSQL_HttpServer(size_t bufferSize)
    : buffer(nullptr),
      queryItems{},
      xmlHeaders(nullptr),
      numQueryItems(0),
      errorFlags(0),
      faultString(nullptr),
      faultDetail(nullptr),
      errorCode(0),
      queryCopy(nullptr) {
    // A failed allocation leaves buffer null; each append then returns 1.
    setBuffer(bufferSize);
}

WSQL_HttpServer::~WSQL_HttpServer() {
    // The password bytes are overwritten before the object's storage is released.
    SEC1_Wipe(authPassword, sizeof authPassword);
    delete buffer;
    delete xmlHeaders;
    free(faultString);
    free(faultDetail);
    free(queryCopy);
}

int WSQL_HttpServer::setBuffer(size_t size) {
    // The old buffer goes first, so after a failed call the request has no buffer at all.
    delete buffer;
    buffer = new (std::nothrow) WSQL_ResponseBuffer(size);
    // A buffer without an array is discarded, so a non-null buffer always has data.
    if (buffer && !buffer->valid()) {
        delete buffer;
        buffer = nullptr;
    }
    return buffer ? WSQL_OK : WSQL_NORESPONSE;
}

int WSQL_HttpServer::append(const char* text) { return buffer ? buffer->append(text) : WSQL_NORESPONSE; }
int WSQL_HttpServer::appendUTF8(const char* text) { return append(text); }
int WSQL_HttpServer::appendText(const char* text) { return buffer ? buffer->appendEscaped(text) : WSQL_NORESPONSE; }
int WSQL_HttpServer::appendTextUTF8(const char* text) { return appendText(text); }

int WSQL_HttpServer::writeClientBuffer() {
    if (!buffer) return WSQL_NORESPONSE;
    // The buffer is emptied whatever writeClient returns, so the next call does not send the same
    // content again.
    int rc = writeClient(buffer->getBuffer(), buffer->getLength());
    buffer->clear();
    return rc;
}

int WSQL_HttpServer::writeClientBufferUTF8() {
    if (!buffer) return WSQL_NORESPONSE;
    int rc = writeClientUTF8(buffer->getBuffer(), buffer->getLength());
    buffer->clear();
    return rc;
}

void WSQL_HttpServer::dump() {
    int ras = RAS1_Sync(RAS1_THIS);
    if (ras & RAS1_DETAIL) {
        RAS1_Printf(RAS1_THIS, __LINE__, "Method=%s", getRequestMethod());
        char masked[1024];  // a longer query string is traced cut
        RAS1_Printf(RAS1_THIS, __LINE__, "QueryString=%s", KDH1_MaskQuery(getQueryString(), masked, sizeof masked));
    }
}

int WSQL_HttpServer::parseQueryString() {
    RAS1_FLOW(flow);
    // The items point into a copy of our own, so the transport's text stays
    // as it came.
    free(queryCopy);
    // A repeated call frees the earlier copy, so item pointers kept from before become invalid; a
    // failed copy leaves no items.
    queryCopy = WSQL_Strdup(getQueryString());
    numQueryItems = queryCopy ? WSQL_ParseQueryString(queryCopy, queryItems, WSQL_MAX_QUERY_ITEMS) : 0;
    return flow.rc(numQueryItems);
}

const char* WSQL_HttpServer::getQueryValue(const char* name) const {
    if (!name) return nullptr;
    // Names are compared exactly and undecoded, and the first of duplicate names wins.
    for (int i = 0; i < numQueryItems; i++)
        if (strcmp(queryItems[i].name, name) == 0) return queryItems[i].value;
    return nullptr;
}

int WSQL_HttpServer::addResponseHeader(KDH1_hdr_t kind, const char* value) {
    // A null value is refused like a full table. The value is copied into a std::string, so the
    // caller's text need not outlive the call.
    if (numAdded >= WSQL_MAX_RESPONSE_HEADERS || value == nullptr) return WSQL_NOMEM;
    added[numAdded].kind = kind;
    added[numAdded].value = value;
    numAdded++;
    return WSQL_OK;
}

uint32_t WSQL_HttpServer::withResponseHeaders(uint32_t count, const KDH1_sendhdr_struct* given,
                                              KDH1_sendhdr_struct* out, uint32_t max) const {
    uint32_t n = 0;
    // The call's own headers come first, then the added ones, all cut at `max`. The added values
    // point into this object's strings.
    for (uint32_t i = 0; i < count && given != nullptr && n < max; i++) out[n++] = given[i];
    for (uint32_t i = 0; i < numAdded && n < max; i++)
        out[n++] = {added[i].kind, static_cast<uint32_t>(added[i].value.size()), added[i].value.c_str()};
    return n;
}

void WSQL_HttpServer::setAuthenticated(const char* user, const char* password) {
    // snprintf cuts each text at 16 characters, the field less its NUL; null counts as empty.
    snprintf(authUser, sizeof authUser, "%s", user != nullptr ? user : "");
    // Wipes the old password first, so a shorter new one leaves none of its characters behind.
    SEC1_Wipe(authPassword, sizeof authPassword);
    snprintf(authPassword, sizeof authPassword, "%s", password != nullptr ? password : "");
}

int WSQL_HttpServer::addXMLHeader(char* text) {
    if (!xmlHeaders) xmlHeaders = new (std::nothrow) LinkedList(freeLine);
    if (!xmlHeaders || xmlHeaders->AppendEntry(text) != WSQL_OK) {
        // Ownership passed with the call, so the line is freed here on any failure.
        free(text);
        return WSQL_NOMEM;
    }
    return WSQL_OK;
}

int WSQL_HttpServer::addRawXMLHeader(const char* text) {
    char* copy = WSQL_Strdup(text ? text : "");
    return copy ? addXMLHeader(copy) : WSQL_NOMEM;
}

int WSQL_HttpServer::addXSLReference(const char* href) {
    std::string line = "<?xml-stylesheet type=\"text/xsl\" href=\"";
    WSQL_AppendXmlEscaped(line, href);
    line += "\" ?>\n";
    char* copy = WSQL_Strdup(line.c_str());
    // A failed copy returns 0, so a missing stylesheet line never fails the request.
    return copy ? addXMLHeader(copy) : WSQL_OK;
}

void WSQL_HttpServer::writePrologue() {
    // The declaration always comes first, then the header lines in the order added, all sent in
    // one writeClient call.
    std::string prologue = kXmlDeclaration;
    if (xmlHeaders) {
        LinkedListIter it(xmlHeaders);
        while (const char* line = static_cast<const char*>(it.Next())) prologue += line;
    }
    writeClient(prologue.data(), prologue.size());
}

int WSQL_HttpServer::writeXMLHeader(uint32_t headerCount, const KDH1_sendhdr_struct* headers) {
    int rc = writeHeaders(KDH1_STC_OK, KDH1_MEDIA_XML, 0, headerCount, headers);
    writePrologue();
    return rc;
}

void WSQL_HttpServer::decideSoapVersion(int envelope) {
    int ras = RAS1_Sync(RAS1_THIS);
    if (soapVersion != WSQL_SOAP_UNKNOWN) return;
    // Any other envelope value, WSQL_SOAP_UNKNOWN included, falls back to the content type:
    // application/soap+xml gives 12, anything else 11.
    soapVersion = envelope == WSQL_SOAP_11 || envelope == WSQL_SOAP_12 ? envelope : getSoapVersion();
    if (ras & RAS1_STATE) RAS1_Printf(RAS1_THIS, __LINE__, "SOAP version %d.%d", soapVersion / 10, soapVersion % 10);
}

bool WSQL_MediaTypeIs(const char* type, const char* media) {
    if (type == nullptr) return false;
    while (*type == ' ' || *type == '\t') type++;
    size_t n = strlen(media);
    return strncasecmp(type, media, n) == 0 &&
           (type[n] == '\0' || type[n] == ';' || type[n] == ' ' || type[n] == '\t');
}

int WSQL_HttpServer::getSoapVersion() {
    if (soapVersion != WSQL_SOAP_UNKNOWN) return soapVersion;
    // Before a decision the header is read on each call, so output written before
    // decideSoapVersion follows the content type.
    return WSQL_MediaTypeIs(getContentType(), kSoap12ContentType) ? WSQL_SOAP_12 : WSQL_SOAP_11;
}

int WSQL_HttpServer::startSoapResponse() {
    soapAnswer = true;
    std::string open;
    if (getSoapVersion() == WSQL_SOAP_12) {
        // A 1.2 answer needs its own media type, so writeXMLHeader cannot be used and its two
        // steps are done here.
        writeHeaders(KDH1_STC_OK, KDH1_MEDIA_SOAP12, 0, 1, &kCacheHeader);
        writePrologue();
        open = std::string(kEnvelope12Head) + kSuccessOpen;
    } else {
        writeXMLHeader(1, &kCacheHeader);
        open = std::string(kEnvelopeHead) + kSuccessOpen;
    }
    writeClient(open.data(), open.size());
    return WSQL_OK;
}

int WSQL_HttpServer::finishSoapResponse() {
    if (getSoapVersion() == WSQL_SOAP_12)
        writeClient(kSuccess12Close, sizeof kSuccess12Close - 1);
    else
        writeClient(kSuccessClose, sizeof kSuccessClose - 1);
    return WSQL_OK;
}

int WSQL_HttpServer::WriteSoapResponse() {
    RAS1_FLOW(flow);
    int rc = WSQL_OK;
    if (isRequestErrorSet()) {
        rc = writeSoapErrorResponse();
    } else {
        startSoapResponse();
        // A failed body send still closes the envelope, and the result is WSQL_BADINPUT.
        if (writeClientBufferUTF8() != 0) rc = WSQL_BADINPUT;
        finishSoapResponse();
    }
    return flow.rc(rc);
}

void WSQL_HttpServer::setTokenRefused() {
    if (isRequestErrorSet()) return;  // an earlier fault stays the answer
    setRequestError(true, "The session token is expired or revoked.", nullptr, 0);
    // The flag turns the fault's status into 401 through faultStatus; it is set only when this
    // call recorded the fault.
    errorFlags |= kTokenRefused;
    (void)addResponseHeader(KDH1_HDR_WWWAUTHENTICATE, "Bearer error=\"invalid_token\"");
}

uint32_t WSQL_HttpServer::faultStatus(uint32_t fallback) const {
    return (errorFlags & kTokenRefused) != 0 ? static_cast<uint32_t>(KDH1_STC_UNAUTHORIZED) : fallback;
}

int WSQL_HttpServer::writeSoapErrorResponse() {
    soapAnswer = true;
    if (getSoapVersion() == WSQL_SOAP_12) return writeSoap12Fault();
    // A 1.1 fault goes out with HTTP 200 unless a refused token makes it 401.
    writeHeaders(faultStatus(KDH1_STC_OK), KDH1_MEDIA_XML, 0, 1, &kCacheHeader);
    writePrologue();
    std::string fault = std::string(kEnvelopeHead) + "<SOAP-ENV:Fault>";
    fault += isClientFault() ? "\n<faultcode>SOAP-ENV:Client</faultcode>" : "\n<faultcode>SOAP-ENV:Server</faultcode>";
    fault += "\n<faultstring>";
    WSQL_AppendXmlEscaped(fault, faultString);
    fault += "</faultstring>";
    if (isClientFault() && faultDetail) {
        fault += "\n<detail>";
        WSQL_AppendXmlEscaped(fault, faultDetail);
        fault += "</detail>\n";
    }
    fault += kFaultClose;
    writeClient(fault.data(), fault.size());
    return WSQL_OK;
}

// A 1.2 fault carries the same texts as a 1.1 fault in the 1.2 elements:
// Code/Value Sender or Receiver, Reason/Text, and Detail for a client fault
// with a detail. The HTTP status is the one the 1.2 HTTP binding gives the
// code: 400 for Sender, 500 for Receiver.
int WSQL_HttpServer::writeSoap12Fault() {
    const bool client = isClientFault();
    writeHeaders(faultStatus(client ? KDH1_STC_BADREQUEST : KDH1_STC_SERVERERROR), KDH1_MEDIA_SOAP12, 0, 1,
                 &kCacheHeader);
    writePrologue();
    std::string fault = std::string(kEnvelope12Head) + "<soap:Fault>";
    fault += client ? "\n<soap:Code><soap:Value>soap:Sender</soap:Value></soap:Code>"
                    : "\n<soap:Code><soap:Value>soap:Receiver</soap:Value></soap:Code>";
    fault += "\n<soap:Reason><soap:Text xml:lang=\"en\">";
    WSQL_AppendXmlEscaped(fault, faultString);
    fault += "</soap:Text></soap:Reason>";
    if (client && faultDetail) {
        fault += "\n<soap:Detail>";
        WSQL_AppendXmlEscaped(fault, faultDetail);
        fault += "</soap:Detail>\n";
    }
    fault += kFault12Close;
    writeClient(fault.data(), fault.size());
    return WSQL_OK;
}

void WSQL_HttpServer::setRequestError(bool clientFault, const char* text, const char* detail, uint32_t code) {
    int ras = RAS1_Sync(RAS1_THIS);
    // Only the first error is kept; later calls, setRequestMemoryError included, change nothing.
    if (isRequestErrorSet()) return;
    // A failed copy leaves the field null while the flag below still records the fault.
    faultString = text ? WSQL_Strdup(text) : nullptr;
    faultDetail = detail ? WSQL_Strdup(detail) : nullptr;
    errorCode = code;
    errorFlags |= clientFault ? kClientFault : kServerFault;
    if (ras & RAS1_STATE)
        RAS1_Printf(RAS1_THIS, __LINE__, "Request error %s fault code %u: %s", clientFault ? "client" : "server",
                    code, text ? text : "");
}

void WSQL_HttpServer::setRequestMemoryError() { setRequestError(false, kMemoryError, nullptr, 0); }

int WSQL_HttpServer::returnError(uint32_t status, const char* message, int code) {
    RAS1_FLOW(flow);
    // The error code shown is the status less the HTTP layer's status base
    // (a status below the base shows as a negative number).
    int shown = static_cast<int>(static_cast<int64_t>(status) - static_cast<int64_t>(KDH1_STC_BASE));
    char numbers[64];
    snprintf(numbers, sizeof numbers, "<TD>%d</TD><TD>%d</TD><TD>", shown, code);
    std::string page =
        "<HTML><HEAD><TITLE>Request Failed</TITLE></HEAD><BODY><H2>Request Failed:</H2><TABLE><TR><TH>Error Code</TH>"
        "<TH>Status</TH><TH>Message</TH></TR>";
    page += numbers;
    // The message is escaped because it may carry client text; the two numbers are formatted
    // integers.
    WSQL_AppendXmlEscaped(page, message);
    page += "</TD></TABLE></BODY></HTML>";
    // The page itself reports the failure; the HTTP status stays success and no length is
    // announced.
    writeHeaders(KDH1_STC_OK, KDH1_MEDIA_HTML, 0, 0, nullptr);
    writeClient(page.data(), page.size());
    return flow.rc(WSQL_OK);
}
