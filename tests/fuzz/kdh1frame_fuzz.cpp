// Fuzzes the HTTP layer's framing checks with request heads, split into
// fields as the engine splits them. A head the checks pass is framed alike
// by every reader (the engine's: the first Content-Length, chunked when
// Transfer-Encoding is there at all; one that takes the last length, or a
// length even beside Transfer-Encoding); a pass never depends on the order
// of the fields; a conflicting length or a coding added to it fails.
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "http_server/kdh1frame.h"

namespace {

using kdh1::HeaderField;

void check(bool ok, const char* what) {
    if (ok) return;
    fprintf(stderr, "fuzz check failed: %s\n", what);
    abort();
}

// The request line and the header fields of the head that begins `text`.
std::vector<HeaderField> fieldsOf(const std::string& text, std::string* requestLine) {
    std::vector<HeaderField> fields;
    for (size_t at = 0, n = 0; at <= text.size(); n++) {
        size_t end = std::min(text.find('\n', at), text.size());
        std::string l = text.substr(at, end - at);
        at = end + 1;
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (n == 0) {
            *requestLine = l;
            continue;
        }
        if (l.empty()) break;
        bool folded = l[0] == ' ' || l[0] == '\t';
        size_t colon = folded ? 0 : l.find(':');
        if (colon == std::string::npos || (folded && fields.empty())) continue;  // the engine refuses it itself
        size_t v = l.find_first_not_of(" \t", folded ? 0 : colon + 1);
        std::string value = v == std::string::npos ? "" : l.substr(v);
        if (folded) fields.back().second += " " + value;
        else fields.emplace_back(l.substr(0, colon), value);
    }
    return fields;
}

bool named(const HeaderField& f, const char* name) { return strcasecmp(f.first.c_str(), name) == 0; }

// How a reader frames the body: -1 chunked, else the first (or last) length.
long long frameAs(const std::vector<HeaderField>& fields, bool lastLength, bool lengthFirst) {
    long long length = 0;
    bool seen = false, coding = false;
    for (const HeaderField& f : fields) {
        if (named(f, "Transfer-Encoding")) coding = true;
        if (named(f, "Content-Length") && (lastLength || !seen)) {
            length = strtoll(f.second.c_str(), nullptr, 10);
            seen = true;
        }
    }
    return coding && !(lengthFirst && seen) ? -1 : length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string line;
    std::vector<HeaderField> fields = fieldsOf(text, &line);
    size_t first = line.find(' '), last = line.rfind(' ');
    if (first != std::string::npos && last > first) {
        const kdh1::FramingFault* t = kdh1::judgeTarget(line.data() + first + 1, last - first - 1);
        check(t == nullptr || t->http == 400, "a bad target is a 400");
    }
    bool http11 = line.size() >= 8 && line.compare(line.size() - 8, 8, "HTTP/1.1") == 0;

    uint64_t length = 0;
    const kdh1::FramingFault* fault = kdh1::judgeFraming(fields.data(), fields.size(), http11, &length);
    check(fault == nullptr || std::string(fault->page).find("<H1>Error " + std::to_string(fault->http) + "</H1>") !=
                                  std::string::npos, "the page names the status");
    std::vector<HeaderField> reversed(fields.rbegin(), fields.rend());
    uint64_t other = 0;
    check((kdh1::judgeFraming(reversed.data(), reversed.size(), http11, &other) == nullptr) == (fault == nullptr),
          "a pass does not depend on the order of the fields");
    if (fault != nullptr) return 0;
    check(other == length, "the same length in either order");

    long long engine = frameAs(fields, false, false);
    check(engine == frameAs(fields, true, false), "the first and the last Content-Length agree");
    check(engine == frameAs(fields, false, true), "no Content-Length beside Transfer-Encoding");
    check(engine == -1 ? http11 && length == 0 : length == static_cast<uint64_t>(engine) || length > (1ull << 62),
          "the length announced is the engine's");

    bool framed = engine == -1 ||
                  std::any_of(fields.begin(), fields.end(), [](const HeaderField& f) { return named(f, "Content-Length"); });
    if (!framed) return 0;
    std::vector<HeaderField> more = fields;
    more.emplace_back("Content-Length", std::to_string(length + 1));
    check(kdh1::judgeFraming(more.data(), more.size(), http11, &other) != nullptr, "a second length is refused");
    more.back() = {"Transfer-Encoding", "chunked"};
    check(kdh1::judgeFraming(more.data(), more.size(), http11, &other) != nullptr, "a coding beside a length is refused");
    return 0;
}
