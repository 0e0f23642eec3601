// vemslog: vemsd's access log (see vemsd.h). The HTTP layer calls the hook
// from its network threads once a request has ended; each line goes out in
// one write on a file opened for appending, so lines of concurrent requests
// never mix. The descriptor is swapped under a lock when the file is reopened.
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/bss1.h"
#include "http_server/kdh1.h"
#include "trace/ras1.h"
#include "vemsd.h"

RAS1_UNIT("vemslog");

namespace {

struct AccessLog {
    BSS1_Mutex mu;
    std::string path GUARDED_BY(mu);  // "-": standard output
    int fd GUARDED_BY(mu) = -1;
    bool json = false;  // set before the hook is installed, read-only after
};
AccessLog gLog;

// Opens `path` for appending; standard output for "-". The descriptor, or
// -1 with errno.
int openFile(const std::string& path) {
    if (path == "-") return STDOUT_FILENO;
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
}

// Appends `text` with every byte outside printable ASCII, the blank, the
// double quote and the backslash written as \xHH.
void appendField(std::string* line, const char* text) {
    if (text == nullptr || *text == '\0') {
        *line += '-';
        return;
    }
    for (const char* p = text; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c <= 0x20 || c >= 0x7f || c == '"' || c == '\\') {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            *line += hex;
        } else {
            *line += static_cast<char>(c);
        }
    }
}

void writeEntry(const KDH1_request_log* entry, void*) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    long long micros = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_usec;
    std::string line = gLog.json ? vemsdAccessJson(*entry, micros) : vemsdAccessLine(*entry, micros);
    BSS1_MutexLock g(&gLog.mu);
    if (gLog.fd < 0) return;
    size_t off = 0;
    while (off < line.size()) {
        ssize_t w = ::write(gLog.fd, line.data() + off, line.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        off += static_cast<size_t>(w);
    }
}

}  // namespace

std::string vemsdAccessLine(const KDH1_request_log& e, long long nowMicros) {
    time_t seconds = static_cast<time_t>(nowMicros / 1000000);
    struct tm local;
    localtime_r(&seconds, &local);
    char stamp[64];
    size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    char zone[8];
    if (strftime(zone, sizeof zone, "%z", &local) == 0) zone[0] = '\0';
    std::snprintf(stamp + n, sizeof stamp - n, ".%03d%s", static_cast<int>(nowMicros % 1000000 / 1000), zone);
    std::string line = stamp;
    for (const char* field : {e.client, e.user, e.method, e.path}) {
        line += ' ';
        appendField(&line, field);
    }
    char numbers[80];
    std::snprintf(numbers, sizeof numbers, " %d %" PRIu64 " %" PRIu64 "\n", e.status, e.bytes, e.micros);
    return line + numbers;
}

int vemsdOpenAccessLog(const std::string& path, bool json) {
    int fd = openFile(path);
    if (fd < 0) return errno;
    gLog.json = json;
    {
        BSS1_MutexLock g(&gLog.mu);
        gLog.path = path;
        gLog.fd = fd;
    }
    KDH1_SetRequestLog(writeEntry, nullptr);
    return 0;
}

int vemsdReopenAccessLog() {
    BSS1_MutexLock g(&gLog.mu);
    if (gLog.fd < 0 || gLog.path == "-") return 0;
    int fd = openFile(gLog.path);
    if (fd < 0) {
        int err = errno;
        RAS1_Printf(RAS1_THIS, __LINE__, "access log %s not reopened: %s", gLog.path.c_str(), std::strerror(err));
        return err;
    }
    ::close(gLog.fd);
    gLog.fd = fd;
    return 0;
}
