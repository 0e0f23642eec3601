// Throughput of the document model on a 1 MiB table of 1,000 rows with 30
// columns each: building the tree (parseMessage, construction to
// destruction) and serialising it (extractDocumentXML), against two
// references on the same text: the platform's streaming parser alone with
// empty callbacks (xml1 hands its callbacks to Expat unchanged, so per
// element and per piece of text it costs what Expat costs), and pugixml
// building its own tree (load_buffer) and writing it out again (save). The
// benchmarks run in interleaved repetitions; after the run the pairwise
// ratios of their rates (from CPU time) are printed as min/median/max.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <pugixml.hpp>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "trace/ras1.h"
#include "xml_parser/xml1.h"
#include "xml_document.h"

namespace {

constexpr int kRows = 1000;
constexpr int kColumns = 30;
constexpr size_t kTarget = 1 << 20;

// An indented table like the gateway's result rows, padded to about 1 MiB.
std::string makeDocument() {
    const size_t markup = 10 + 13 + 5 + 5;  // per column: indent, tags, line break
    size_t perValue = kTarget / ((size_t)kRows * kColumns) - markup;
    std::string doc = "<TABLE name=\"O4SRV.TSITDESC\">\n<OBJECT>TSITDESC</OBJECT>\n<DATA>\n";
    char cell[64];
    for (int r = 0; r < kRows; ++r) {
        doc += "  <ROW>\n";
        for (int c = 0; c < kColumns; ++c) {
            snprintf(cell, sizeof cell, "    <COL%02d>", c);
            doc += cell;
            std::string v = "r";
            v.append(std::to_string(r)).append("c").append(std::to_string(c)).append(" &amp; ");
            while (v.size() < perValue) v += (char)('a' + (v.size() % 26));
            doc += v;
            snprintf(cell, sizeof cell, "</COL%02d>\n", c);
            doc += cell;
        }
        doc += "  </ROW>\n";
    }
    doc += "</DATA>\n</TABLE>\n";
    return doc;
}

const std::string& document() {
    static const std::string doc = makeDocument();
    return doc;
}

// Bytes handled per iteration: the rate on the console, and a counter the
// summary divides by the CPU time per iteration.
void setBytes(benchmark::State& state, size_t perIteration) {
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)perIteration);
    state.counters["bytes"] = benchmark::Counter((double)perIteration);
}

void noStart(void*, const XML1_Char*, const XML1_Char**) {}
void noEnd(void*, const XML1_Char*) {}
void noText(void*, const XML1_Char*, int) {}

void BM_RawParser(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        XML1_Parser p = XML1_ParserCreate(nullptr);
        XML1_SetElementHandler(p, noStart, noEnd);
        XML1_SetCharacterDataHandler(p, noText);
        if (XML1_Parse(p, doc.data(), (int)doc.size(), 1) != XML1_STATUS_OK) state.SkipWithError("parse failed");
        XML1_ParserFree(p);
    }
    setBytes(state, doc.size());
}

void BM_DomBuild(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        KSH_XML xml;
        if (xml.parseMessage(doc.data(), (unsigned)doc.size()) != 0) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(xml.getRoot());
    }
    setBytes(state, doc.size());
}

void BM_Serialise(benchmark::State& state) {
    const std::string& doc = document();
    KSH_XML xml;
    if (xml.parseMessage(doc.data(), (unsigned)doc.size()) != 0) {
        state.SkipWithError("parse failed");
        return;
    }
    unsigned length = 0;
    for (auto _ : state) {
        char* text = nullptr;
        if (xml.extractDocumentXML(&text, &length) != 0) state.SkipWithError("serialise failed");
        benchmark::DoNotOptimize(text);
    }
    setBytes(state, length);
}

void BM_PugiBuild(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        pugi::xml_document xml;
        if (!xml.load_buffer(doc.data(), doc.size())) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(xml.first_child());
    }
    setBytes(state, doc.size());
}

// Collects pugixml's output in one string, as extractDocumentXML hands out one text.
struct StringWriter : pugi::xml_writer {
    std::string text;
    void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
};

void BM_PugiSave(benchmark::State& state) {
    const std::string& doc = document();
    pugi::xml_document xml;
    if (!xml.load_buffer(doc.data(), doc.size())) {
        state.SkipWithError("parse failed");
        return;
    }
    size_t length = 0;
    for (auto _ : state) {
        StringWriter w;
        xml.save(w, "", pugi::format_raw);
        length = w.text.size();
        benchmark::DoNotOptimize(w.text.data());
    }
    setBytes(state, length);
}

BENCHMARK(BM_RawParser)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PugiBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PugiSave)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DomBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Serialise)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    RAS1_Configure("NONE", nullptr);
    if (!benchkit::initializeInterleaved(argc, argv)) return 1;
    benchkit::PairReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    auto& r = reporter.rate;
    printf("document: %zu bytes, %d rows x %d columns\n", document().size(), kRows, kColumns);
    benchkit::printRatio("DOM build / raw parser (Expat): ", r["BM_DomBuild"], r["BM_RawParser"], "goal >= 0.65");
    benchkit::printRatio("DOM build / pugixml build:      ", r["BM_DomBuild"], r["BM_PugiBuild"], "for information");
    benchkit::printRatio("serialise / pugixml save:       ", r["BM_Serialise"], r["BM_PugiSave"], "for information");
    benchkit::printRatio("serialise / raw parser (Expat): ", r["BM_Serialise"], r["BM_RawParser"], "for information");
    return 0;
}
