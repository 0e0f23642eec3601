// kshxtext: stored text made fit for an XML 1.0 answer.
//
// A stored value may hold bytes XML 1.0 cannot carry: control characters
// other than TAB, LF and CR (NUL among them), bytes that are not part of a
// well-formed UTF-8 sequence, and the non-characters U+FFFE and U+FFFF.
// Each such byte B is written as the private-use character U+E000 + B (in
// UTF-8: EE, 80 + B / 64, 80 + B % 64), so NUL becomes U+E000 and a stray
// 0xFF U+E0FF. The characters U+E000 to U+E0FF of the value itself are
// written the same way, byte by byte, so that the form can be read back
// without doubt: a reader maps every character from U+E000 to U+E0FF to the
// byte it stands for and keeps everything else, and has the stored bytes.
// Any other text is written byte for byte.
//
// The scan is one pass; text with nothing to escape is never copied.
#pragma once

#include <cstddef>
#include <string>

// What WSQL_XmlTextScan found (bits; 0 for plain ASCII text without markup).
enum : unsigned {
    WSQL_XML_MARKUP = 1,  // one of " & ' < >
    WSQL_XML_HIGH = 2,    // a byte of 0x80 or more
    WSQL_XML_ESCAPE = 4,  // a byte that must be written in the private-use form
};

// One pass over `n` bytes at `v`.
unsigned WSQL_XmlTextScan(const char* v, size_t n);

// Appends the `n` bytes at `v` to `out`, every byte that must be escaped as
// its private-use character.
void WSQL_XmlTextEscape(const char* v, size_t n, std::string* out);

// `v` with the bytes that must be escaped in their private-use form; `v`
// itself when it has none.
std::string WSQL_XmlSafe(std::string v);
