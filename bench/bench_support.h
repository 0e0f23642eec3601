// What the Google Benchmark programs share: the source tree, an HTTP object
// that serves a fixed request body, and the ratios taken pairwise over
// interleaved repetitions.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "http/http_request.h"

namespace benchkit {

// The source tree (CSIT_SOURCE_DIR, else the working folder).
inline std::string sourceDir() {
    const char* s = std::getenv("CSIT_SOURCE_DIR");
    return s != nullptr ? s : ".";
}

// An HTTP object that counts the answer's bytes and serves `body` (null: no
// body) as the request's.
class BenchHttp : public WSQL_HttpServer {
public:
    explicit BenchHttp(const std::string* body = nullptr) : body_(body) {}
    const char* getRequestMethod() override { return "POST"; }
    const char* getQueryString() override { return ""; }
    const char* getPathInfo() override { return "/soap"; }
    const char* getPathTranslated() override { return "/soap"; }
    const char* getRequestClient() override { return "127.0.0.1:4000"; }
    int writeHeaders(uint32_t, uint32_t, uint64_t, uint32_t, const KDH1_sendhdr_struct*) override { return 0; }
    int writeClient(const char* data, size_t n) override {
        sent += n;
        benchmark::DoNotOptimize(data);
        return 0;
    }
    int writeClientUTF8(const char* data, size_t n) override { return writeClient(data, n); }
    int readClient(char** data, uint32_t* n) override {
        *data = nullptr;
        *n = 0;
        if (body_ == nullptr) return 0;
        *data = static_cast<char*>(std::malloc(body_->size() + 1));
        if (*data == nullptr) return 7;
        std::memcpy(*data, body_->c_str(), body_->size() + 1);
        *n = static_cast<uint32_t>(body_->size());
        return 0;
    }
    size_t sent = 0;

private:
    const std::string* body_;
};

// Initialises Google Benchmark; without options of its own, five repetitions
// in random order, so that the compared runs share the machine's ups and
// downs. False for options it does not know.
inline bool initializeInterleaved(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    static char repetitions[] = "--benchmark_repetitions=5";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    if (argc == 1) {
        args.push_back(repetitions);
        args.push_back(interleave);
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    return !benchmark::ReportUnrecognizedArguments(n, args.data());
}

// The console output, plus each repetition's CPU time per iteration (the
// machine may be shared: waiting for it is not the code's cost) and bytes
// per second (the "bytes_per_second" rate, else the "bytes" counter over the
// CPU time), for ratios taken repetition by repetition.
class PairReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::map<int64_t, double>> time, rate;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            const std::string name = run.benchmark_name();
            time[name][run.repetition_index] = run.GetAdjustedCPUTime();
            double seconds = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            if (auto it = run.counters.find("bytes_per_second"); it != run.counters.end())
                rate[name][run.repetition_index] = it->second.value;
            else if (auto b = run.counters.find("bytes"); b != run.counters.end() && seconds > 0)
                rate[name][run.repetition_index] = b->second.value / seconds;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// min, median and max of a / b over the repetitions both have.
inline void printRatio(const char* label, const std::map<int64_t, double>& a, const std::map<int64_t, double>& b,
                       const char* goal) {
    std::vector<double> r;
    for (const auto& [rep, v] : a) {
        auto it = b.find(rep);
        if (it != b.end() && it->second > 0) r.push_back(v / it->second);
    }
    if (r.empty()) return;
    std::sort(r.begin(), r.end());
    double median = r.size() % 2 ? r[r.size() / 2] : (r[r.size() / 2 - 1] + r[r.size() / 2]) / 2;
    std::printf("%s min %.2f  median %.2f  max %.2f  (%zu pairs; %s)\n", label, r.front(), median, r.back(), r.size(),
                goal);
}

}  // namespace benchkit
