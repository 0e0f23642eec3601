// mtr1: the process's operating figures (see metrics/mtr1.h).
#include "metrics/mtr1.h"

#include <atomic>
#include <chrono>
#include <cstring>

namespace {

// Sets of slots: enough that the threads of a busy gateway seldom share one;
// each set starts on its own cache lines.
constexpr size_t kSets = 16;

// One set of every figure; alignas(64) starts each set on its own cache lines. A kind has
// MTR1_BUCKETS + 1 buckets, the last for durations above the largest bound.
struct alignas(64) Slots {
    std::atomic<uint64_t> counters[MTR1_COUNTERS];
    std::atomic<int64_t> gauges[MTR1_GAUGES];
    std::atomic<uint64_t> requests[MTR1_KINDS][MTR1_OUTCOMES];
    std::atomic<uint64_t> buckets[MTR1_KINDS][MTR1_BUCKETS + 1];
    std::atomic<uint64_t> micros[MTR1_KINDS];
};
// Zero-initialised static storage: usable before any constructor runs.
Slots gSets[kSets];
// Hands sets to threads round robin: the counter only grows and the modulo wraps it, so the 17th
// thread shares set 0 with the first.
std::atomic<unsigned> gNextSet{0};

Slots& mine() {
    // The set is chosen once per thread, at its first bump, and kept for the thread's life.
    thread_local Slots* set = &gSets[gNextSet.fetch_add(1, std::memory_order_relaxed) % kSets];
    return *set;
}

// Bucket bounds in microseconds, for the comparison on the hot path.
constexpr uint64_t kBoundMicros[MTR1_BUCKETS] = {1000,   2500,   5000,    10000,   25000,   50000,
                                                 100000, 250000, 500000, 1000000, 2500000, 10000000};

// Taken while this unit's statics are initialised.
const double gStart = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

}  // namespace

// Entry by entry these are kBoundMicros in seconds: 1000 µs is 0.001.
const double MTR1_BUCKET_BOUNDS[MTR1_BUCKETS] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                 0.1,   0.25,   0.5,   1,    2.5,   10};

void MTR1_Count(MTR1_counter counter, uint64_t n) {
    if (counter >= 0 && counter < MTR1_COUNTERS) mine().counters[counter].fetch_add(n, std::memory_order_relaxed);
}

void MTR1_Move(MTR1_gauge gauge, int64_t delta) {
    if (gauge >= 0 && gauge < MTR1_GAUGES) mine().gauges[gauge].fetch_add(delta, std::memory_order_relaxed);
}

void MTR1_Request(MTR1_kind kind, MTR1_outcome outcome, uint64_t micros) {
    if (kind < 0 || kind >= MTR1_KINDS || outcome < 0 || outcome >= MTR1_OUTCOMES) return;
    size_t b = 0;
    while (b < MTR1_BUCKETS && micros > kBoundMicros[b]) ++b;
    Slots& s = mine();
    s.requests[kind][outcome].fetch_add(1, std::memory_order_relaxed);
    s.buckets[kind][b].fetch_add(1, std::memory_order_relaxed);
    s.micros[kind].fetch_add(micros, std::memory_order_relaxed);
}

MTR1_counter MTR1_StatusClass(int httpStatus) {
    if (httpStatus < 100 || httpStatus > 599) return MTR1_HTTP_NONE;
    // Example: 404 / 100 = 4, so MTR1_HTTP_1XX + 3 = MTR1_HTTP_4XX; 0 or 600 gives MTR1_HTTP_NONE.
    return static_cast<MTR1_counter>(MTR1_HTTP_1XX + httpStatus / 100 - 1);
}

void MTR1_Read(MTR1_Snapshot* out) {
    // The sets are read one by one with relaxed loads while others may still count. One set's
    // gauge can be negative when an up and its down landed on different sets; only the total is a
    // level.
    std::memset(out, 0, sizeof *out);
    for (const Slots& s : gSets) {
        for (int i = 0; i < MTR1_COUNTERS; ++i) out->counters[i] += s.counters[i].load(std::memory_order_relaxed);
        for (int i = 0; i < MTR1_GAUGES; ++i) out->gauges[i] += s.gauges[i].load(std::memory_order_relaxed);
        for (int k = 0; k < MTR1_KINDS; ++k) {
            for (int o = 0; o < MTR1_OUTCOMES; ++o)
                out->requests[k][o] += s.requests[k][o].load(std::memory_order_relaxed);
            for (size_t b = 0; b <= MTR1_BUCKETS; ++b)
                out->buckets[k][b] += s.buckets[k][b].load(std::memory_order_relaxed);
            out->micros[k] += s.micros[k].load(std::memory_order_relaxed);
        }
    }
}

double MTR1_StartTime() { return gStart; }
