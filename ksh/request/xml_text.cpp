// kshxtext: stored text made fit for an XML 1.0 answer (see request/xml_text.h).
#include "request/xml_text.h"

namespace {

// Per ASCII byte: 1 markup, 4 control character XML cannot carry.
struct AsciiClasses {
    unsigned char of[128] = {};
    constexpr AsciiClasses() {
        for (int c = 0; c < 0x20; c++) of[c] = WSQL_XML_ESCAPE;
        for (unsigned char c : {'\t', '\n', '\r'}) of[c] = 0;
        for (unsigned char c : {'"', '&', '\'', '<', '>'}) of[c] = WSQL_XML_MARKUP;
    }
};
constexpr AsciiClasses kAscii;

bool inRange(const unsigned char* p, size_t i, unsigned char lo, unsigned char hi) {
    return p[i] >= lo && p[i] <= hi;
}

// Length of the UTF-8 sequence of an XML character that starts at `p` (its
// lead byte 0x80 or more; `n` bytes left) and may be written as it is; 0
// when its first byte must be escaped: a malformed sequence, U+FFFE, U+FFFF
// or a character from U+E000 to U+E0FF.
size_t plainSequence(const unsigned char* p, size_t n) {
    unsigned char c = p[0];
    if (c >= 0xC2 && c <= 0xDF) return n >= 2 && inRange(p, 1, 0x80, 0xBF) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (n < 3 || !inRange(p, 2, 0x80, 0xBF)) return 0;
        unsigned char lo = c == 0xE0 ? 0xA0 : c == 0xEE ? 0x84 : 0x80;
        unsigned char hi = c == 0xED ? 0x9F : 0xBF;
        if (!inRange(p, 1, lo, hi)) return 0;
        return c == 0xEF && p[1] == 0xBF && p[2] >= 0xBE ? 0 : 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (n < 4 || !inRange(p, 2, 0x80, 0xBF) || !inRange(p, 3, 0x80, 0xBF)) return 0;
        unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
        unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
        return inRange(p, 1, lo, hi) ? 4 : 0;
    }
    return 0;
}

}  // namespace

unsigned WSQL_XmlTextScan(const char* v, size_t n) {
    const auto* p = reinterpret_cast<const unsigned char*>(v);
    unsigned found = 0;
    for (size_t i = 0; i < n;) {
        if (p[i] < 0x80) {
            found |= kAscii.of[p[i++]];
            continue;
        }
        found |= WSQL_XML_HIGH;
        size_t len = plainSequence(p + i, n - i);
        if (len == 0) {
            found |= WSQL_XML_ESCAPE;
            len = 1;
        }
        i += len;
    }
    return found;
}

void WSQL_XmlTextEscape(const char* v, size_t n, std::string* out) {
    const auto* p = reinterpret_cast<const unsigned char*>(v);
    out->reserve(out->size() + n + 8);
    for (size_t i = 0; i < n;) {
        size_t len = p[i] < 0x80 ? (kAscii.of[p[i]] & WSQL_XML_ESCAPE ? 0 : 1) : plainSequence(p + i, n - i);
        if (len > 0) {
            out->append(v + i, len);
            i += len;
            continue;
        }
        const char mark[3] = {static_cast<char>(0xEE), static_cast<char>(0x80 | (p[i] >> 6)),
                              static_cast<char>(0x80 | (p[i] & 0x3F))};
        out->append(mark, sizeof mark);
        i++;
    }
}

std::string WSQL_XmlSafe(std::string v) {
    if ((WSQL_XmlTextScan(v.data(), v.size()) & WSQL_XML_ESCAPE) == 0) return v;
    std::string out;
    WSQL_XmlTextEscape(v.data(), v.size(), &out);
    return out;
}
