/*
 * Implements the fake request object. The request side answers from plain fields, and every header
 * block and byte the gateway writes is recorded instead of sent. Writes can be made to fail from a
 * chosen count on, and the body read can be refused with a status. A scoped helper swaps in a
 * counting allocator for response buffers. Two free functions build SOAP request texts.
 */
#include "support/fake_http.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace testkit {

FakeHttp::FakeHttp(std::string q, std::string b, size_t bufferSize)
    : WSQL_HttpServer(bufferSize), query(std::move(q)), body(std::move(b)) {}

std::string FakeHttp::fault() const { return getFaultString() != nullptr ? getFaultString() : ""; }
std::string FakeHttp::detail() const { return getFaultDetail() != nullptr ? getFaultDetail() : ""; }

std::string FakeHttp::collected() {
    WSQL_ResponseBuffer* b = getBuffer();
    return b != nullptr && b->valid() ? std::string(b->getBuffer(), b->getLength()) : "";
}

// Takes the text between the '>' that ends the opening SOAP-CHK:Success tag (its attributes
// included) and the first closing tag. If either is missing, it returns a message holding all of
// sent, so a failed assertion shows what came.
std::string FakeHttp::soapBody() const {
    size_t at = sent.find("<SOAP-CHK:Success");
    size_t from = at == std::string::npos ? std::string::npos : sent.find('>', at);
    size_t to = sent.find("</SOAP-CHK:Success>");
    if (from == std::string::npos || to == std::string::npos) return "(no success envelope: " + sent + ")";
    return sent.substr(from + 1, to - from - 1);
}

const char* FakeHttp::getRequestMethod() {
    if (!method.empty()) return method.c_str();
    return body.empty() ? "GET" : "POST";
}

const char* FakeHttp::getHeader(KDH1_hdr_t kind) {
    auto it = requestHeaders.find(kind);
    return it != requestHeaders.end() ? it->second.c_str() : "";
}

std::string FakeHttp::responseHeader(KDH1_hdr_t kind) const {
    if (headers.empty()) return "";
    for (const auto& e : headers[0].extra)
        if (e.first == kind) return e.second;
    return "";
}

int FakeHttp::writeHeaders(uint32_t status, uint32_t media, uint64_t length, uint32_t count,
                           const KDH1_sendhdr_struct* given) {
    KDH1_sendhdr_struct extra[16];
    // The given headers pass through withResponseHeaders into a 16-entry array, and only as many
    // entries as the count it returns are recorded.
    count = withResponseHeaders(count, given, extra, 16);
    Headers h{status, media, length, {}};
    for (uint32_t i = 0; i < count; i++) h.extra.emplace_back(extra[i].kind, std::string(extra[i].value, extra[i].length));
    headers.push_back(h);
    return 0;
}

int FakeHttp::writeClient(const char* data, size_t length) {
    // Failed attempts count along with successful ones. With failWrite 3, the first two writes
    // succeed; the third and every later one return failStatus and record nothing.
    if (failWrite > 0 && static_cast<int>(writes.size()) + failedWrites + 1 >= failWrite) {
        failedWrites++;
        return failStatus;
    }
    sent.append(data, length);
    writes.push_back(length);
    return 0;
}

int FakeHttp::writeClientUTF8(const char* data, size_t length) {
    utf8Writes++;
    return writeClient(data, length);
}

int FakeHttp::readClient(char** data, uint32_t* length) {
    *data = nullptr;
    *length = 0;
    if (readStatus != 0) return readStatus;
    if (body.empty()) return 0;
    *data = static_cast<char*>(malloc(body.size() + 1));
    memcpy(*data, body.c_str(), body.size() + 1);
    *length = static_cast<uint32_t>(body.size());
    return 0;
}

namespace {
std::atomic<int> allowedAllocations{0};
// Each allocation uses up one token. Once the counter has reached zero, fetch_sub returns zero or
// less and the allocation yields null. With allowed 2, the first two succeed and the third fails.
void* countedAllocation(size_t n) { return allowedAllocations.fetch_sub(1) > 0 ? calloc(n, 1) : nullptr; }
}  // namespace

FailBufferGrowth::FailBufferGrowth(int allowed) {
    allowedAllocations = allowed;
    WSQL_SetBufferAllocator(countedAllocation);
}

FailBufferGrowth::~FailBufferGrowth() { WSQL_SetBufferAllocator(nullptr); }

std::string soapEnvelope(const std::string& body) {
    return "<?xml version=\"1.0\"?><SOAP-ENV:Envelope "
           "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>" +
           body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

std::string soap(const std::string& method, const std::string& inner) {
    return soapEnvelope("<" + method + ">" + inner + "</" + method + ">");
}

}  // namespace testkit
