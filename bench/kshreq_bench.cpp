// Cost of the request engine against a dedicated reference, on a hub store of
// its own (a temporary folder, users validated, 100,000 extra process rows):
//   - a one-row CT_SQL select with logon through the engine (InitReq, Start,
//     Fetch, Done) and through the whole POST entry (SOAP parse, dispatch,
//     logon, engine, envelope), each against the reference: what a server
//     written for this one request does with SQLite directly - the SOAP body
//     read by the streaming parser (xml1, Expat unchanged), the user's row
//     read by a statement prepared once and the password checked against a
//     remembered keyed digest (as the store remembers a verified logon), the
//     select run from a statement prepared once, and the same answer (the
//     envelope and the row, values escaped) written into a reused buffer;
//   - writing a 100,000-row CT_Get as XML, against the same streaming parser
//     reading that XML with empty callbacks, and the peak resident memory a
//     100,000-row CT_Get posted through the POST entry adds, against the size
//     of its answer (measured once, before the timed runs).
// After the run the ratios are printed with their goals.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "reference/bref.h"
#include "catalog/catalog.h"
#include "http/http_request.h"
#include "hub/hub.h"
#include "request/dispatch.h"
#include "request/pipeline.h"
#include "request/sql_request.h"
#include "request_record.h"
#include "trace/ras1.h"
#include "sql_client/sql1.h"
#include "xml_parser/xml1.h"
#include "xml_document.h"

namespace {

using benchkit::BenchHttp;
using benchkit::printRatio;
using benchkit::sourceDir;

const char kLms[] = "BENCH_HUB";
const char kSelect[] = "SELECT SITNAME FROM O4SRV.TSITDESC WHERE SITNAME = \"ZAG_CPU_Busy\"";
constexpr int kBigRows = 100000;
const char kUser[] = "sysadmin";
const char kPassword[] = "benchpw";

// The store, the hub and the request layer, set up once.
struct Setup {
    std::string dir, store;
    WSQL_Hub* hub = nullptr;
    bool ok = false;

    Setup() {
        RAS1_Configure("NONE", nullptr);
        setenv("CT_ATTRLIB", (sourceDir() + "/data/attrlib").c_str(), 1);
        char tmpl[] = "/tmp/kshreq-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        store = dir + "/hub.db";
        std::string data = sourceDir() + "/data/store";
        std::string rows =
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kBigRows) +
            ") INSERT INTO \"ZAG.PROCESS\" (ORIGINNODE, TIMESTAMP, PID, NAME, STATE, RSSKB, CPUPCT) "
            "SELECT 'alpha:ZAG', '1260115093000000', 100000 + i, 'process-' || i, 'S', i * 10, i % 10000 FROM n;";
        SQL1_StoreOptions o;
        o.dataDir = data.c_str();
        o.adminPassword = kPassword;
        o.minimalHash = 1;
        o.validate = 1;
        if (SQL1_RegisterServer(kLms, store.c_str(), &o) != 0) return;
        if (SQL1_StoreExec(store.c_str(), rows.c_str(), nullptr, nullptr) != SQL1_OK) return;
        if (WSQL_GetCatalog() == nullptr || WSQL_Request::initialize() != 0) return;
        hub = new WSQL_Hub(kLms, "soap", "soap", nullptr);
        ok = true;
    }
    ~Setup() {
        delete hub;
        (void)WSQL_Request::terminate();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Setup& setup() {
    static Setup* s = new Setup;
    return *s;
}

const std::string& soapSelect() {
    static const std::string body = std::string(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<SOAP-ENV:Body><CT_SQL><userid>") + kUser + "</userid><password>" + kPassword +
        "</password><table>O4SRV.TSITDESC</table><sql><![CDATA[" + kSelect +
        "]]></sql></CT_SQL></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    return body;
}

// One request of the engine over `rec`; false on failure.
bool runEngine(WSQL_Request_t* rec, const char* action, BenchHttp* http) {
    WSQL_Request req(setup().hub, http);
    int rc = req.InitReq(rec, action);
    if (rc == 0) rc = req.Start();
    if (rc == 0) rc = req.Fetch(action, true);
    (void)req.Done(rc);
    return rc == 0;
}

// The reference server, on the same store.
BREF_SitSelectServer& reference() {
    static auto* r = new BREF_SitSelectServer(setup().store.c_str(), kUser, kPassword, "ZAG_CPU_Busy");
    return *r;
}

void BM_Reference(benchmark::State& state) {
    BREF_SitSelectServer& ref = reference();
    if (!setup().ok || !ref.ok()) return state.SkipWithError("setup failed");
    for (auto _ : state) {
        if (ref.request(soapSelect()) != 1) state.SkipWithError("reference request failed");
        benchmark::DoNotOptimize(ref.answer().data());
    }
}

void BM_EngineSelect(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) return state.SkipWithError("setup failed");
    char table[] = "O4SRV.TSITDESC";
    char sql[sizeof kSelect];
    std::memcpy(sql, kSelect, sizeof kSelect);
    for (auto _ : state) {
        WSQL_Request_t rec;
        std::memset(&rec, 0, sizeof rec);
        rec.table = table;
        rec.sql = sql;
        std::memcpy(rec.userid, kUser, sizeof kUser - 1);
        std::memcpy(rec.password, kPassword, sizeof kPassword - 1);
        BenchHttp http;
        if (!runEngine(&rec, "sql", &http)) state.SkipWithError("request failed");
    }
}

void BM_PostSelect(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) return state.SkipWithError("setup failed");
    for (auto _ : state) {
        BenchHttp http(&soapSelect());
        if (WSQL_ParsePostRequest(&http, s.hub) != 0 || http.sent == 0) state.SkipWithError("post failed");
    }
}

// The 100,000-row CT_Get (the process rows of one managed system) through the
// engine into `http`.
bool bigGet(BenchHttp* http) {
    char table[] = "ZAG.PROCESS";
    char col[] = "ORIGINNODE", op[] = "EQ", val[] = "alpha:ZAG";
    WSQL_Request_t rec;
    std::memset(&rec, 0, sizeof rec);
    rec.table = table;
    rec.numFilters = 1;
    rec.filters[0] = {col, op, val, 0};
    std::memcpy(rec.userid, kUser, sizeof kUser - 1);
    std::memcpy(rec.password, kPassword, sizeof kPassword - 1);
    return runEngine(&rec, "start", http);
}

// The 100,000-row answer, written once to measure the parser on it.
const std::string& bigAnswer() {
    static std::string xml;
    if (xml.empty() && setup().ok) {
        BenchHttp http;
        if (bigGet(&http)) xml = std::string(http.getBuffer()->getBuffer(), http.getBuffer()->getLength());
    }
    return xml;
}

void BM_WriteRows(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok || bigAnswer().empty()) return state.SkipWithError("setup failed");
    size_t bytes = 0;
    for (auto _ : state) {
        BenchHttp http;
        if (!bigGet(&http)) state.SkipWithError("request failed");
        bytes += http.getBuffer()->getLength();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void noStart(void*, const XML1_Char*, const XML1_Char**) {}
void noEnd(void*, const XML1_Char*) {}
void noText(void*, const XML1_Char*, int) {}

void BM_RawParserRows(benchmark::State& state) {
    const std::string& xml = bigAnswer();
    if (xml.empty()) return state.SkipWithError("setup failed");
    for (auto _ : state) {
        XML1_Parser p = XML1_ParserCreate(nullptr);
        XML1_SetElementHandler(p, noStart, noEnd);
        XML1_SetCharacterDataHandler(p, noText);
        if (XML1_Parse(p, xml.data(), static_cast<int>(xml.size()), 1) != XML1_STATUS_OK) state.SkipWithError("parse");
        XML1_ParserFree(p);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(xml.size()));
}

BENCHMARK(BM_Reference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineSelect)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PostSelect)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawParserRows)->Unit(benchmark::kMillisecond);

// Peak resident KiB of the process (VmHWM); 0 when unknown.
long peakKib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// The peak memory a 100,000-row CT_Get posted through the POST entry adds,
// against its answer's size.
void measureBigGetMemory() {
    Setup& s = setup();
    if (!s.ok) return;
    const std::string body = std::string(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope "
        "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body><CT_Get><userid>") +
        kUser + "</userid><password>" + kPassword + "</password><table>ZAG.PROCESS</table><filter>ORIGINNODE;EQ;alpha:ZAG</filter></CT_Get>"
        "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
    {
        BenchHttp warm(&soapSelect());  // the store and the catalog in memory first
        (void)WSQL_ParsePostRequest(&warm, s.hub);
    }
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from the current size
    long before = peakKib();
    BenchHttp http(&body);
    int rc = WSQL_ParsePostRequest(&http, s.hub);
    long after = peakKib();
    if (rc != 0 || http.sent == 0 || before == 0) {
        std::printf("100,000-row CT_Get: not measured (status %d)\n", rc);
        return;
    }
    double growth = (after - before) * 1024.0;
    std::printf("100,000-row CT_Get: answer %zu bytes, peak memory growth %.1f MiB = %.2f x the answer (goal <= 1.5)\n",
                http.sent, growth / (1 << 20), growth / static_cast<double>(http.sent));
}

}  // namespace

int main(int argc, char** argv) {
    if (!benchkit::initializeInterleaved(argc, argv)) return 1;
    measureBigGetMemory();
    benchkit::PairReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    auto& t = reporter.time;
    printRatio("time engine select / reference:   ", t["BM_EngineSelect"], t["BM_Reference"], "goal <= 3");
    printRatio("time POST select / reference:     ", t["BM_PostSelect"], t["BM_Reference"], "goal <= 3");
    if (!bigAnswer().empty()) {
        std::printf("answer: %zu bytes, %d rows\n", bigAnswer().size(), kBigRows);
        printRatio("rate row writing / raw parser:    ", reporter.rate["BM_WriteRows"], reporter.rate["BM_RawParserRows"],
                   "goal >= 0.3");
    }
    std::fflush(stdout);
    (void)WSQL_Request::terminate();
    return 0;
}
