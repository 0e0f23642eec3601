// Cost of the operations figures: one scrape of /metrics (the snapshot of
// every slot set and the exposition) with 64 hubs listed and 100,000 requests
// counted, goal under 5 ms; and the cost of counting one request on the
// request path (kind, outcome, duration bucket), which takes no lock.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "metrics/mtr1.h"
#include "server/metrics_page.h"

namespace {

void countRequests(int n) {
    for (int i = 0; i < n; ++i)
        MTR1_Request(static_cast<MTR1_kind>(i % MTR1_KINDS), static_cast<MTR1_outcome>(i % MTR1_OUTCOMES),
                     static_cast<uint64_t>(i % 20000));
}

void renderScrape(std::string* out) {
    WSQL_GatewayFigures f{};
    MTR1_Read(&f.counted);
    f.hubs = 64;
    f.sessions = 10;
    f.persisted = 3;
    out->clear();
    WSQL_RenderMetrics(f, out);
}

void BM_Scrape(benchmark::State& state) {
    std::string text;
    text.reserve(8192);
    for (auto _ : state) {
        renderScrape(&text);
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_Scrape)->Unit(benchmark::kMicrosecond);

void BM_CountOneRequest(benchmark::State& state) {
    uint64_t micros = 0;
    for (auto _ : state) MTR1_Request(MTR1_KIND_SOAP, MTR1_SUCCESS, ++micros % 5000);
}
BENCHMARK(BM_CountOneRequest)->ThreadRange(1, 2);

}  // namespace

int main(int argc, char** argv) {
    countRequests(100000);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::string text;
    auto start = std::chrono::steady_clock::now();
    constexpr int kRounds = 100;
    for (int i = 0; i < kRounds; ++i) renderScrape(&text);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / kRounds;
    std::printf("scrape of /metrics, 64 hubs, 100,000 requests counted: %.3f ms (goal under 5 ms), %zu bytes\n", ms,
                text.size());
    benchmark::Shutdown();
    return 0;
}
