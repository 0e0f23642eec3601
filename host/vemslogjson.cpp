// The access log's JSON form (see vemsd.h, vemsdAccessJson):
// one object per request, for log collectors that read JSON lines. It
// traces nothing.
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <utility>

#include "base/bss1text.h"
#include "http_server/kdh1.h"
#include "vemsd.h"

namespace {

std::atomic<uint64_t> gSequence{0};

// Appends `text` as a JSON string, or null when it is empty or absent.
void appendString(std::string* out, const char* text) {
    if (text == nullptr || *text == '\0')
        *out += "null";
    else
        BSS1_AppendJson(out, text);
}

}  // namespace

std::string vemsdAccessJson(const KDH1_request_log& e, long long nowMicros) {
    time_t seconds = static_cast<time_t>(nowMicros / 1000000);
    struct tm utc;
    gmtime_r(&seconds, &utc);
    char stamp[48];
    size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(stamp + n, sizeof stamp - n, ".%03dZ", static_cast<int>(nowMicros % 1000000 / 1000));
    const std::pair<const char*, const char*> texts[] = {
        {"client", e.client}, {"user", e.user}, {"method", e.method},       {"path", e.path},
        {"hub", e.hub},       {"kind", e.kind}, {"operation", e.operation}, {"fault", e.fault},
    };
    std::string line = std::string("{\"time\":\"") + stamp + "\"";
    for (const auto& [name, text] : texts) {
        line += ",\"";
        line += name;
        line += "\":";
        appendString(&line, text);
    }
    char rest[160];
    std::snprintf(rest, sizeof rest,
                  ",\"status\":%d,\"bytes\":%" PRIu64 ",\"duration_seconds\":%.6f,\"request_id\":\"%x-%" PRIx64 "\"}\n",
                  e.status, e.bytes, static_cast<double>(e.micros) / 1e6, static_cast<unsigned>(getpid()),
                  gSequence.fetch_add(1, std::memory_order_relaxed) + 1);
    return line + rest;
}
