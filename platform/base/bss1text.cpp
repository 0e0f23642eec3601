// bss1text: small text helpers (see bss1text.h).
#include "base/bss1text.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

std::string_view BSS1_Trim(std::string_view s, std::string_view blanks) {
    size_t b = s.find_first_not_of(blanks);
    // All blanks: an empty view at the end of s, still inside it.
    if (b == std::string_view::npos) return s.substr(s.size());
    // Example: "  ab \n" gives b=2 and last non-blank 3, so substr(2, 2) is "ab".
    return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

std::string_view BSS1_TrimEnd(std::string_view s, std::string_view blanks) {
    size_t e = s.find_last_not_of(blanks);
    // All blanks gives a default view, not one into s.
    return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}

bool BSS1_StartsWithNoCase(std::string_view s, std::string_view prefix) {
    // The size test comes first, so strncasecmp never reads past the end of s.
    return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

int BSS1_ReadFile(const std::string& path, std::string* out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    // Cleared only after a successful open, so a missing file leaves *out as it was.
    out->clear();
    char chunk[4096];
    ssize_t n;
    int rc = 0;
    // Reads 4096-byte chunks until read returns 0 at end of file; any error other than EINTR stops
    // with its errno.
    while (rc == 0 && (n = ::read(fd, chunk, sizeof chunk)) != 0) {
        if (n > 0) out->append(chunk, static_cast<size_t>(n));
        else if (errno != EINTR) rc = errno;
    }
    ::close(fd);
    return rc;
}

namespace {

// The length of the valid UTF-8 sequence at s[i] (2 to 4), or 0.
size_t utf8Length(std::string_view s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte picks the length: C2-DF two, E0-EF three, F0-F4 four; continuation bytes and
    // C0, C1 give 0.
    size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; k++)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
    return n;
}

}  // namespace

void BSS1_AppendJson(std::string* out, std::string_view text) {
    out->push_back('"');
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // A byte of 0x80 or above that starts no valid sequence falls through and is escaped
        // below.
        size_t n = c >= 0x80 ? utf8Length(text, i) : 0;
        if (n > 0) {
            out->append(text.substr(i, n));
            i += n;
            continue;
        }
        if (c == '"' || c == '\\') {
            out->push_back('\\');
            out->push_back(static_cast<char>(c));
        } else if (c < 0x20 || c >= 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04X", c);
            out->append(esc);
        } else {
            out->push_back(static_cast<char>(c));
        }
        i++;
    }
    out->push_back('"');
}
