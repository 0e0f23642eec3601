// kdh1hist: the verdicts of past runs (see kdh1hist.h).
#include "http_server/kdh1hist.h"

#include <sodium.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace kdh1 {

namespace {

constexpr size_t kSlots = 4096;  // a power of two

struct History {
    History() {
        // The key is drawn whatever the answer: randombytes works before the
        // library is set up too, from the system's own source.
        if (sodium_init() < 0) {
        }
        randombytes_buf(key, sizeof key);
    }
    unsigned char key[crypto_shorthash_KEYBYTES];
    // Each slot: the fingerprint with its lowest bit set for short, clear for
    // long; 0 when empty.
    std::atomic<uint64_t> slots[kSlots] = {};
};

History& history() {
    static History h;
    return h;
}

std::atomic<uint64_t>& slotOf(uint64_t print) { return history().slots[(print >> 1) & (kSlots - 1)]; }

}  // namespace

uint64_t fingerprint(const char* method, const char* target, const char* body, size_t bodyLength) {
    const unsigned char* key = history().key;
    auto hash = [key](const void* data, size_t n) {
        uint64_t out = 0;
        crypto_shorthash(reinterpret_cast<unsigned char*>(&out), static_cast<const unsigned char*>(data), n, key);
        return out;
    };
    uint64_t parts[3] = {hash(method, strlen(method)), hash(target, strlen(target)), hash(body, bodyLength)};
    return hash(parts, sizeof parts) | 2;  // never 0, whatever the verdict bit
}

long long shortRunMicros() {
    static const long long micros = [] {
        const char* text = getenv("KDH1_SHORT_RUN_MICROS");
        long long v = text != nullptr ? strtoll(text, nullptr, 10) : 0;
        return v > 0 ? v : kShortRunMicros;
    }();
    return micros;
}

bool provedShort(uint64_t print) { return slotOf(print).load(std::memory_order_relaxed) == (print | 1); }

void recordRun(uint64_t print, long long wallMicros, uint64_t answered, bool cancelled) {
    bool quick = !cancelled && wallMicros <= shortRunMicros() && answered <= kShortAnswerBytes;
    slotOf(print).store(quick ? (print | 1) : (print & ~uint64_t{1}), std::memory_order_relaxed);
}

}  // namespace kdh1
