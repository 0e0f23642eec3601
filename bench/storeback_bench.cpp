// Cost of the gateway over each store backend: a one-row CT_SQL select
// through the gateway's POST entry (SOAP parse, dispatch, request engine,
// SQL client layer, envelope) against the reference of the same backend:
// the same select prepared once and run directly on the database (libpq's
// PQexecPrepared on PostgreSQL, sqlite3_step on SQLite) plus a DOM parse of
// the SOAP request. Both stores are made from the same data; the PostgreSQL
// one lives on a private cluster this program starts (tests/pg/pgcluster)
// and stops, or on the running cluster whose state file CSIT_PG_STATE names.
// After the run the two ratios are printed side by side with their goal.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "reference/bref.h"
#include "catalog/catalog.h"
#include "http/http_request.h"
#include "hub/hub.h"
#include "request/dispatch.h"
#include "request/sql_request.h"
#include "trace/ras1.h"
#include "sql_client/sql1.h"
#include "xml_document.h"

namespace {

using benchkit::BenchHttp;
using benchkit::sourceDir;

const char kSelect[] = "SELECT SITNAME FROM O4SRV.TSITDESC WHERE SITNAME = \"ZAG_CPU_Busy\"";
// The select as each database takes it directly (the store's table name).
const char kDirectSelect[] = "SELECT SITNAME FROM \"O4SRV.TSITDESC\" WHERE SITNAME = 'ZAG_CPU_Busy'";

std::string firstLine(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// Both stores, their hubs and the direct connections, set up once.
struct Setup {
    std::string dir, liteStore, pgState, pgUri;
    bool ownCluster = false;
    WSQL_Hub* liteHub = nullptr;
    WSQL_Hub* pgHub = nullptr;
    BREF_LiteSelect* lite = nullptr;
    BREF_PgSelect* pg = nullptr;
    bool ok = false;

    Setup() {
        RAS1_Configure("NONE", nullptr);
        setenv("CT_ATTRLIB", (sourceDir() + "/data/attrlib").c_str(), 1);
        char tmpl[] = "/tmp/storeback-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        liteStore = dir + "/hub.db";
        const char* shared = std::getenv("CSIT_PG_STATE");
        pgState = shared != nullptr ? shared : dir + "/pg.state";
        if (shared == nullptr) {
            std::string start = sourceDir() + "/tests/pg/pgcluster start " + pgState + " >/dev/null";
            if (std::system(start.c_str()) != 0) return;
            ownCluster = true;
        }
        std::string maintenance = firstLine(pgState);
        std::string db = "storeback_bench_" + std::to_string(getpid());
        if (SQL1_StoreExec(maintenance.c_str(), ("CREATE DATABASE " + db).c_str(), nullptr, nullptr) != SQL1_OK) return;
        pgUri = maintenance.substr(0, maintenance.rfind('/') + 1) + db;

        std::string data = sourceDir() + "/data/store";
        SQL1_StoreOptions o;
        o.dataDir = data.c_str();
        o.adminPassword = "benchpw";
        o.minimalHash = 1;
        o.validate = 0;
        if (SQL1_RegisterServer("BENCH_LITE", liteStore.c_str(), &o) != 0) return;
        if (SQL1_RegisterServer("BENCH_PG", pgUri.c_str(), &o) != 0) return;
        if (WSQL_GetCatalog() == nullptr || WSQL_Request::initialize() != 0) return;
        liteHub = new WSQL_Hub("BENCH_LITE", "soap", "soap", nullptr);
        pgHub = new WSQL_Hub("BENCH_PG", "soap", "soap", nullptr);

        lite = new BREF_LiteSelect(liteStore.c_str(), kDirectSelect);
        pg = new BREF_PgSelect(pgUri.c_str(), kDirectSelect);
        ok = lite->ok() && pg->ok();
    }
    ~Setup() {
        delete liteHub;
        delete pgHub;
        (void)WSQL_Request::terminate();
        SQL1_Shutdown();
        delete lite;
        delete pg;
        if (ownCluster) {
            std::string stop = sourceDir() + "/tests/pg/pgcluster stop " + pgState + " >/dev/null";
            (void)std::system(stop.c_str());
        }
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
        "<SOAP-ENV:Body><CT_SQL><table>O4SRV.TSITDESC</table><sql><![CDATA[") + kSelect +
        "]]></sql></CT_SQL></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    return body;
}

bool parseRequest() {
    KSH_XML doc;
    return doc.parseMessage(soapSelect().c_str(), static_cast<unsigned>(soapSelect().size())) == 0;
}

void BM_SqliteDirectAndParse(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) return state.SkipWithError("setup failed");
    for (auto _ : state) {
        if (!parseRequest()) state.SkipWithError("parse failed");
        if (s.lite->run() != 1) state.SkipWithError("expected one row");
    }
}

void BM_PgDirectAndParse(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) return state.SkipWithError("setup failed");
    for (auto _ : state) {
        if (!parseRequest()) state.SkipWithError("parse failed");
        if (s.pg->run() != 1) state.SkipWithError("expected one row");
    }
}

void postSelect(benchmark::State& state, WSQL_Hub* hub) {
    if (!setup().ok) return state.SkipWithError("setup failed");
    for (auto _ : state) {
        BenchHttp http(&soapSelect());
        if (WSQL_ParsePostRequest(&http, hub) != 0 || http.sent == 0) state.SkipWithError("post failed");
    }
}

void BM_SqlitePostSelect(benchmark::State& state) { postSelect(state, setup().liteHub); }
void BM_PgPostSelect(benchmark::State& state) { postSelect(state, setup().pgHub); }

BENCHMARK(BM_SqliteDirectAndParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqlitePostSelect)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PgDirectAndParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PgPostSelect)->Unit(benchmark::kMicrosecond);

// The console output, plus the time per iteration of each benchmark.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> time;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (!run.error_occurred) time[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    auto pick = [&](const std::string& name) {
        auto it = reporter.time.find(name + "_median");
        if (it == reporter.time.end()) it = reporter.time.find(name);
        return it == reporter.time.end() ? 0.0 : it->second;
    };
    auto ratio = [&](const char* post, const char* direct) {
        return pick(direct) > 0 ? pick(post) / pick(direct) : 0.0;
    };
    std::printf("ratio POST select / direct prepared select + DOM parse (goal <= 3):\n");
    std::printf("  PostgreSQL %.2f   SQLite %.2f\n", ratio("BM_PgPostSelect", "BM_PgDirectAndParse"),
                ratio("BM_SqlitePostSelect", "BM_SqliteDirectAndParse"));
    std::fflush(stdout);
    delete &setup();
    return 0;
}
