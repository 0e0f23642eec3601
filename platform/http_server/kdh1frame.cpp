// kdh1 framing checks (see kdh1frame.h).
#include "http_server/kdh1frame.h"

#include <strings.h>

#include <array>
#include <string_view>

namespace kdh1 {

namespace {

// Byte classes, one table lookup a byte.
enum : uint8_t {
    // A byte can hold several classes at once, so each entry is a bit mask and a test is one AND
    // against the wanted class.
    kToken = 1,   // may stand in a header name (RFC 9110 tchar)
    kValue = 2,   // may stand in a header value: visible, blank, tab, or above ASCII
    kTarget = 4,  // may stand in a request target: visible or above ASCII
};

// Built at compile time, giving one entry per byte value. For example, 'a' gets all three bits, '
// ' only kValue, ':' kValue and kTarget (visible but not a tchar), and 0x00 or 0x7f none.
constexpr std::array<uint8_t, 256> makeClasses() {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; c++) {
        bool visible = c > 0x20 && c < 0x7f;
        bool high = c >= 0x80;
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool mark = false;
        for (char m : std::string_view("!#$%&'*+-.^_`|~")) mark = mark || c == m;
        t[c] = static_cast<uint8_t>((alnum || mark ? kToken : 0) | (visible || high || c == ' ' || c == '\t' ? kValue : 0) |
                                    (visible || high ? kTarget : 0));
    }
    return t;
}
constexpr std::array<uint8_t, 256> kClass = makeClasses();

// Returns true for an empty string, so callers that must refuse an empty name check for it
// themselves.
bool allOf(const std::string& s, uint8_t cls) {
    for (unsigned char c : s)
        if (!(kClass[c] & cls)) return false;
    return true;
}

#define KDH1_PAGE KDH1_ERROR_PAGE
// Each fault is a static object, so the pointer handed back stays valid for the life of the
// program.
const FramingFault kBadTarget{400, KDH1_PAGE("400", "Malformed request target."), "malformed request target"};
const FramingFault kBadName{400, KDH1_PAGE("400", "Malformed header name."), "malformed header name"};
const FramingFault kBadValue{400, KDH1_PAGE("400", "Control character in a header value."),
                             "control character in a header value"};
const FramingFault kBadLength{400, KDH1_PAGE("400", "Malformed Content-Length."), "malformed Content-Length"};
const FramingFault kConflict{400, KDH1_PAGE("400", "Conflicting Content-Length."), "conflicting Content-Length"};
const FramingFault kLengthAndCoding{400, KDH1_PAGE("400", "Content-Length with Transfer-Encoding."),
                                    "Content-Length with Transfer-Encoding"};
const FramingFault kCodingIn10{400, KDH1_PAGE("400", "Transfer-Encoding in an HTTP/1.0 request."),
                               "Transfer-Encoding in an HTTP/1.0 request"};
const FramingFault kBadCoding{400, KDH1_PAGE("400", "Malformed Transfer-Encoding."), "malformed Transfer-Encoding"};
const FramingFault kOtherCoding{501, KDH1_PAGE("501", "Transfer coding not supported."),
                                "transfer coding other than chunked"};
#undef KDH1_PAGE

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A Content-Length value: digits between optional blanks (a list, even of
// equal values, is refused). The value saturates at UINT64_MAX.
bool parseLength(const std::string& v, uint64_t* n) {
    size_t i = 0, end = v.size();
    while (i < end && isBlank(v[i])) i++;
    while (end > i && isBlank(v[end - 1])) end--;
    // An empty or all-blank value is refused. "  12 " gives 12, while "1,1" fails at the comma.
    if (i == end) return false;
    uint64_t x = 0;
    for (; i < end; i++) {
        if (v[i] < '0' || v[i] > '9') return false;
        unsigned d = static_cast<unsigned>(v[i] - '0');
        // The test asks whether x*10+d would overflow. With x = 1844674407370955161 and d = 6, the
        // bound is (UINT64_MAX-6)/10 = 1844674407370955160, so x is clamped to UINT64_MAX. Once
        // clamped, x stays above the bound for every later digit.
        x = x > (UINT64_MAX - d) / 10 ? UINT64_MAX : x * 10 + d;
    }
    *n = x;
    return true;
}

// The transfer codings named so far over every Transfer-Encoding field.
struct Codings {
    unsigned elements = 0;
    unsigned chunked = 0;
    // Whether the last non-empty element seen, across all fields, was chunked.
    bool lastChunked = false;
};

// Adds the elements of one field value (a comma list; empty elements do
// not count).
void addCodings(const std::string& v, Codings* c) {
    size_t i = 0;
    // The loop uses <= so the segment after the last comma is still visited. An empty value is
    // visited once and adds no element.
    while (i <= v.size()) {
        size_t comma = v.find(',', i);
        if (comma == std::string::npos) comma = v.size();
        size_t b = i, e = comma;
        while (b < e && isBlank(v[b])) b++;
        while (e > b && isBlank(v[e - 1])) e--;
        if (e > b) {
            // The length test comes first, so "chunkedx" or "chunk" never match.
            bool chunked = e - b == 7 && strncasecmp(v.data() + b, "chunked", 7) == 0;
            c->elements++;
            c->chunked += chunked ? 1 : 0;
            c->lastChunked = chunked;
        }
        i = comma + 1;
    }
}

}  // namespace

const FramingFault* judgeTarget(const char* target, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (!(kClass[static_cast<unsigned char>(target[i])] & kTarget)) return &kBadTarget;
    return nullptr;
}

const FramingFault* judgeFraming(const HeaderField* fields, size_t count, bool http11, uint64_t* contentLength) {
    bool haveLength = false;
    uint64_t length = 0;
    Codings codings;
    bool haveCoding = false;
    // Fields are judged in order, and the first fault found is returned.
    for (size_t i = 0; i < count; i++) {
        const std::string& name = fields[i].first;
        const std::string& value = fields[i].second;
        if (name.empty() || !allOf(name, kToken)) return &kBadName;
        if (!allOf(value, kValue)) return &kBadValue;
        // The length check comes before strcasecmp. A NUL inside a name cannot reach it, since the
        // token check above refuses it.
        if (name.size() == 14 && strcasecmp(name.c_str(), "Content-Length") == 0) {
            uint64_t n = 0;
            if (!parseLength(value, &n)) return &kBadLength;
            // Repeated fields with equal values pass. Only a differing value is refused.
            if (haveLength && n != length) return &kConflict;
            haveLength = true;
            length = n;
        } else if (name.size() == 17 && strcasecmp(name.c_str(), "Transfer-Encoding") == 0) {
            haveCoding = true;
            addCodings(value, &codings);
        }
    }
    *contentLength = 0;
    if (haveCoding) {
        // The HTTP/1.0 test comes first, so a 1.0 request carrying both headers gets kCodingIn10.
        if (!http11) return &kCodingIn10;
        if (haveLength) return &kLengthAndCoding;
        if (codings.elements == 1 && codings.chunked == 1) return nullptr;
        // "gzip, chunked" gives 501. "chunked, gzip", "chunked, chunked" and an empty value give
        // 400.
        return codings.lastChunked && codings.chunked == 1 ? &kOtherCoding : &kBadCoding;
    }
    *contentLength = length;
    return nullptr;
}

}  // namespace kdh1
