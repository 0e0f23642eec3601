// kdh1 framing checks: whether a request's head says unambiguously where
// the request ends. The HTTP engine reads the body by the first
// Content-Length header, or as chunked when Transfer-Encoding is there at
// all, and keeps a header name with a blank before its colon as a name of
// its own; a proxy in front that reads the same bytes another way would
// take part of a body for a second request (or the other way round). So
// the layer refuses, before any body byte is read, every head that two
// readers could frame differently; the connection is closed after the
// answer, so nothing sent behind such a request is ever read.
//
// The engine checks the chunk-size lines of a chunked body itself (hex
// digits up to an extension or the line end, else 400); what is left to
// judge here is the request target and the header fields.
//
// The checks allocate nothing and read each byte once: they run on the
// network thread for every request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

// The error page of an answer of the layer itself, e.g.
// KDH1_ERROR_PAGE("400", "Malformed header name.").
#define KDH1_ERROR_PAGE(code, text) \
    "<HTML><TITLE>Error</TITLE><BODY><H1>Error " code "</H1><P>" text "</P></BODY></HTML>"

namespace kdh1 {

// Why a head is refused: the HTTP status, the error page sent with it, and
// a few words for the trace.
struct FramingFault {
    int http;
    const char* page;
    const char* reason;
};

// The request target as it came on the request line (`n` bytes, which may
// hold a raw NUL): null when every byte is visible ASCII or above (no
// blank, no control character), else the fault (400).
const FramingFault* judgeTarget(const char* target, size_t n);

// The header fields of a request, in the order received (duplicates kept),
// and whether it is HTTP/1.1 (else 1.0). Null when the framing is sound,
// with *contentLength the announced body length (saturating at UINT64_MAX;
// 0 when none is announced); else the fault. Refused (400 unless noted):
// a name that is empty or not a token (e.g. a blank before the colon); a
// value with a control character other than a tab; a Content-Length that
// is not all digits (a list of equal values included) or that differs
// from another; Content-Length with Transfer-Encoding; Transfer-Encoding
// in HTTP/1.0; a transfer coding list other than "chunked" alone (501 when
// it is other codings followed by chunked once).
using HeaderField = std::pair<std::string, std::string>;
const FramingFault* judgeFraming(const HeaderField* fields, size_t count, bool http11, uint64_t* contentLength);

}  // namespace kdh1
