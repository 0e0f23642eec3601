// ras1: trace configuration, formatting and the one writer all threads share.
#include "trace/ras1.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

// bss1 is below ras1: it traces nothing, so ras1 can lock with its mutex.
#include "base/bss1mutex.h"
#include "base/bss1text.h"

// Starts at 1 so that a unit's first RAS1_Sync (generation 0) reads the configuration.
std::atomic<unsigned> RAS1_generation{1};

namespace {

// The configuration and the output descriptor. Guarded by configMutex; the
// writer takes writeMutex only, so tracing never waits for a reconfiguration
// longer than one line.
BSS1_Mutex configMutex;
std::string traceConfig GUARDED_BY(configMutex);
bool configured GUARDED_BY(configMutex) = false;
std::string logSetting GUARDED_BY(configMutex);  // the log path as configured ("" for standard error)
BSS1_Mutex writeMutex;
// Descriptor 2 is standard error; openLog closes only descriptors above 2, so standard error
// itself is never closed.
int logFd GUARDED_BY(writeMutex) = 2;
std::string logName GUARDED_BY(writeMutex);  // the file behind logFd; empty: standard error

struct LevelName {
    const char* name;
    int bits;
};
const LevelName kLevels[] = {
    {"ERROR", RAS1_ERROR}, {"FLOW", RAS1_FLOW},     {"STATE", RAS1_STATE}, {"CATALOG", RAS1_CATALOG},
    {"DUMP", RAS1_DUMP},   {"DETAIL", RAS1_DETAIL}, {"ALL", RAS1_ALL},     {"NONE", 0},
};

// "STATE+ERROR" -> bits; -1 when a word is unknown.
int parseLevel(const std::string& text) {
    // Words are split at '+' and their bits ORed, case ignored; e.g. "state+Error" gives
    // RAS1_STATE|RAS1_ERROR. An empty word, as in "STATE+", matches no name and makes the whole
    // text -1.
    int bits = 0;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t plus = text.find('+', pos);
        std::string word = text.substr(pos, plus == std::string::npos ? std::string::npos : plus - pos);
        bool known = false;
        for (const LevelName& l : kLevels) {
            if (strcasecmp(word.c_str(), l.name) == 0) {
                bits |= l.bits;
                known = true;
            }
        }
        if (!known) return -1;
        if (plus == std::string::npos) break;
        pos = plus + 1;
    }
    return bits;
}

// The log path with each "%p" replaced by the process id.
std::string expandLogPath(const char* path) {
    std::string out;
    for (const char* p = path; *p; p++) {
        // Only the exact pair "%p" is replaced: with process id 4321, "/tmp/t%p.log" becomes
        // "/tmp/t4321.log"; any other '%' is copied as it stands.
        if (p[0] == '%' && p[1] == 'p') {
            out += std::to_string((long)getpid());
            p++;
        } else {
            out += *p;
        }
    }
    return out;
}

void openLog(const char* path) {
    std::string name = path ? expandLogPath(path) : std::string();
    BSS1_MutexLock g(&writeMutex);
    // Falls back to standard error first, so a path that is empty or fails to open leaves tracing
    // on standard error rather than on a closed descriptor.
    if (logFd > 2) close(logFd);
    logFd = 2;
    logName.clear();
    if (!name.empty()) {
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            logFd = fd;
            logName = name;
        }
    }
}

void ensureConfigured() {
    // Locks configMutex and then writeMutex (inside openLog); no path here takes configMutex while
    // holding writeMutex.
    BSS1_MutexLock g(&configMutex);
    if (configured) return;
    const char* config = getenv("RAS1_TRACE");
    traceConfig = config ? config : "";
    const char* log = getenv("RAS1_LOG");
    logSetting = log ? log : "";
    openLog(log);
    configured = true;
}

void writeLine(const char* unit, int line, const char* text, size_t textLen) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tmv;
    localtime_r(&tv.tv_sec, &tmv);
    char head[128];
    int n = snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d.%03d [%ld] %s:%d ", tmv.tm_year + 1900,
                     tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, (int)(tv.tv_usec / 1000),
                     (long)syscall(SYS_gettid), unit, line);
    if (n < 0) return;
    // snprintf returns the untruncated length, so an overlong header is cut to the buffer's 127
    // bytes rather than dropped.
    if ((size_t)n >= sizeof head) n = sizeof head - 1;
    while (textLen > 0 && (text[textLen - 1] == '\n' || text[textLen - 1] == '\r')) textLen--;
    // The whole line is built before locking, so each record is written while the mutex is held
    // and lines of different threads do not interleave; the loop resumes after partial writes and
    // stops on an error.
    std::string rec;
    rec.reserve((size_t)n + textLen + 1);
    rec.append(head, (size_t)n).append(text, textLen).push_back('\n');
    BSS1_MutexLock g(&writeMutex);
    size_t off = 0;
    while (off < rec.size()) {
        ssize_t w = write(logFd, rec.data() + off, rec.size() - off);
        if (w <= 0) break;
        off += (size_t)w;
    }
}

}  // namespace

// Items are comma-separated: a bare level sets the default, "prefix:level" applies to units whose
// name starts with prefix. The longest matching prefix wins, a later one on a tie; e.g. "ERROR,
// kf:FLOW, kfa:STATE" gives kfa STATE, kfd FLOW, others ERROR.
int RAS1_LevelFor(const char* config, const char* unitName) {
    int level = RAS1_ERROR;
    size_t bestLen = 0;
    std::string all = config ? config : "";
    size_t pos = 0;
    while (pos <= all.size()) {
        size_t comma = all.find(',', pos);
        std::string item(BSS1_Trim(all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos)));
        // After the last item pos moves past the text's end, ending the loop; an empty config thus
        // yields RAS1_ERROR.
        pos = comma == std::string::npos ? all.size() + 1 : comma + 1;
        if (item.empty()) continue;
        size_t colon = item.find(':');
        if (colon == std::string::npos) {
            int bits = parseLevel(item);
            if (bits >= 0 && bestLen == 0) level = bits;  // a unit item always wins
            continue;
        }
        std::string prefix(BSS1_Trim(item.substr(0, colon)));
        int bits = parseLevel(std::string(BSS1_Trim(item.substr(colon + 1))));
        if (bits < 0 || prefix.empty()) continue;
        if (BSS1_StartsWithNoCase(unitName, prefix) && prefix.size() >= bestLen) {
            level = bits;
            bestLen = prefix.size();
        }
    }
    return level;
}

int RAS1_Refresh(RAS1_Unit& unit) {
    ensureConfigured();
    unsigned gen;
    int level;
    {
        BSS1_MutexLock g(&configMutex);
        // The generation is read under the same lock as the text, so a unit never pairs an old
        // level with a newer generation; level is stored before the release store of generation,
        // so a reader that acquires the new generation also sees the new level.
        gen = RAS1_generation.load(std::memory_order_relaxed);
        level = RAS1_LevelFor(traceConfig.c_str(), unit.name);
    }
    unit.level.store(level, std::memory_order_relaxed);
    unit.generation.store(gen, std::memory_order_release);
    return level;
}

size_t RAS1_LogFile(char* out, size_t size) {
    ensureConfigured();
    BSS1_MutexLock g(&writeMutex);
    if (out && size) snprintf(out, size, "%s", logName.c_str());
    // Returns the full name length, so a result not below size tells the caller the copy was cut;
    // 0 means standard error.
    return logName.size();
}

void RAS1_Configure(const char* config, const char* logPath) {
    BSS1_MutexLock g(&configMutex);
    // A null argument falls back to the environment, as on first use; the generation bump
    // afterwards makes units' cached generations stale.
    const char* s = config ? config : getenv("RAS1_TRACE");
    traceConfig = s ? s : "";
    const char* log = logPath ? logPath : getenv("RAS1_LOG");
    logSetting = log ? log : "";
    openLog(log);
    configured = true;
    RAS1_generation.fetch_add(1, std::memory_order_release);
}

void RAS1_Reopen() {
    ensureConfigured();
    BSS1_MutexLock g(&configMutex);
    // Reopens the configured path, expanded anew; with no path set, standard error stays in use.
    if (!logSetting.empty()) openLog(logSetting.c_str());
}

void RAS1_VPrintf(RAS1_Unit& unit, int line, const char* fmt, va_list ap) {
    char small[1024];
    va_list copy;
    // vsnprintf consumes a va_list, so the first try uses a copy and ap stays usable for a second
    // pass; e.g. a 1500-byte message misses the 1024-byte buffer and is formatted again into 1501
    // bytes.
    va_copy(copy, ap);
    int n = vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return;
    if ((size_t)n < sizeof small) {
        writeLine(unit.name, line, small, (size_t)n);
        return;
    }
    std::string big((size_t)n + 1, '\0');
    vsnprintf(big.data(), big.size(), fmt, ap);
    writeLine(unit.name, line, big.data(), (size_t)n);
}

void RAS1_Printf(RAS1_Unit& unit, int line, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    RAS1_VPrintf(unit, line, fmt, ap);
    va_end(ap);
}

void RAS1_Event(RAS1_Unit& unit, int line, const char* func, RAS1_EventKind kind, long result) {
    switch (kind) {
        case RAS1_EV_ENTRY: RAS1_Printf(unit, line, "Entry %s", func); break;
        case RAS1_EV_EXIT: RAS1_Printf(unit, line, "Exit %s", func); break;
        case RAS1_EV_EXIT_RC: RAS1_Printf(unit, line, "Exit %s, rc=%ld", func, result); break;
        case RAS1_EV_EXIT_THROW: RAS1_Printf(unit, line, "Exit %s, exception", func); break;
    }
}

void RAS1_Flow::enter() {
    // Records how many exceptions are already in flight, so leave can tell a new throw from a
    // normal return inside a catch handler or destructor.
    uncaught_ = std::uncaught_exceptions();
    RAS1_Event(unit_, line_, func_, RAS1_EV_ENTRY);
}

// Runs in a destructor, possibly while an exception unwinds the function: a
// failure to write the line (an allocation) must not escape.
void RAS1_Flow::leave() noexcept {
    RAS1_EventKind kind = RAS1_EV_EXIT;
    // More exceptions in flight than at entry means the function is left by a throw, which takes
    // precedence over a recorded result.
    if (std::uncaught_exceptions() > uncaught_)
        kind = RAS1_EV_EXIT_THROW;
    else if (hasResult_)
        kind = RAS1_EV_EXIT_RC;
    try {
        RAS1_Event(unit_, line_, func_, kind, result_);
    } catch (...) {
    }
}

void RAS1_Dump(RAS1_Unit& unit, int line, const void* data, size_t length) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    RAS1_Printf(unit, line, "Dump of %zu bytes at %p", length, data);
    // Prints sixteen bytes per line as hex plus text, with unprintable bytes shown as '.'; e.g. 20
    // bytes give lines at offsets 0 and 0x10, the second with 4 bytes. A null pointer prints only
    // the header.
    for (size_t off = 0; p && off < length; off += 16) {
        char hex[16 * 3 + 1] = {0};
        char txt[17] = {0};
        size_t n = length - off < 16 ? length - off : 16;
        for (size_t i = 0; i < n; i++) {
            snprintf(hex + i * 3, sizeof hex - i * 3, "%02X ", p[off + i]);
            txt[i] = isprint(p[off + i]) ? (char)p[off + i] : '.';
        }
        RAS1_Printf(unit, line, "  %08zX  %-48s %s", off, hex, txt);
    }
}
