// bss1text: small text helpers (see bss1text.h).
#include "base/bss1text.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>

std::string_view BSS1_Trim(std::string_view s, std::string_view blanks) {
    size_t b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return s.substr(s.size());
    return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

std::string_view BSS1_TrimEnd(std::string_view s, std::string_view blanks) {
    size_t e = s.find_last_not_of(blanks);
    return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}

bool BSS1_StartsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

int BSS1_ReadFile(const std::string& path, std::string* out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    out->clear();
    char chunk[4096];
    ssize_t n;
    int rc = 0;
    while (rc == 0 && (n = ::read(fd, chunk, sizeof chunk)) != 0) {
        if (n > 0) out->append(chunk, static_cast<size_t>(n));
        else if (errno != EINTR) rc = errno;
    }
    ::close(fd);
    return rc;
}
