// The trace facility: configuration grammar, cached levels, whole lines.
#include "trace/ras1.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

RAS1_UNIT("kshreq");

TEST(Ras1Config, UnitItemsWinOverTheDefaultAndTheLongestPrefixWins) {
    EXPECT_EQ(RAS1_LevelFor(nullptr, "kshreq"), RAS1_ERROR);
    EXPECT_EQ(RAS1_LevelFor("", "kshreq"), RAS1_ERROR);
    EXPECT_EQ(RAS1_LevelFor("NONE", "kshreq"), 0);
    EXPECT_EQ(RAS1_LevelFor("kshreq:ALL,kui:STATE", "kshreq"), RAS1_ALL);
    EXPECT_EQ(RAS1_LevelFor("kshreq:ALL,kui:STATE", "kuicreatesit"), RAS1_STATE);
    EXPECT_EQ(RAS1_LevelFor("kshreq:ALL,kui:STATE", "kshhub"), RAS1_ERROR);
    EXPECT_EQ(RAS1_LevelFor("ksh:FLOW,kshreq:STATE+ERROR", "kshreq"), RAS1_STATE | RAS1_ERROR);
    EXPECT_EQ(RAS1_LevelFor("kshreq:STATE,ksh:FLOW", "kshreq"), RAS1_STATE);
    EXPECT_EQ(RAS1_LevelFor("kshreq:STATE,NONE", "kshreq"), RAS1_STATE);
    EXPECT_EQ(RAS1_LevelFor("NONE,kshreq:STATE", "kshhub"), 0);
    // Unknown level words are ignored, not guessed.
    EXPECT_EQ(RAS1_LevelFor("kshreq:LOUD", "kshreq"), RAS1_ERROR);
}

class Ras1Output : public ::testing::Test {
protected:
    testkit::TempDir dir{"ras1"};
    std::string path = dir.file("trace.log");
    void TearDown() override { RAS1_Configure("", ""); }
    std::vector<std::string> lines() {
        std::ifstream in(path);
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
};

// A function of the usual shape: flow scope, a state line, a result.
int rowsFunction(int rows) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    RAS1_TRACE_IF(ras, RAS1_STATE, "rows %d\n", rows);
    return flow.rc(7);
}

TEST_F(Ras1Output, ReconfigurationReachesCachedUnitsAndEventsCarryResults) {
    RAS1_Configure("kshreq:ERROR", path.c_str());
    int ras = RAS1_Sync(RAS1_THIS);
    EXPECT_EQ(ras, RAS1_ERROR);
    EXPECT_EQ(rowsFunction(3), 7);  // flow is off: nothing written
    RAS1_Configure("kshreq:FLOW+STATE", path.c_str());
    ras = RAS1_Sync(RAS1_THIS);
    EXPECT_EQ(ras, RAS1_FLOW | RAS1_STATE);
    EXPECT_EQ(rowsFunction(3), 7);
    auto l = lines();
    ASSERT_EQ(l.size(), 3u);
    EXPECT_NE(l[0].find("kshreq:"), std::string::npos);
    EXPECT_NE(l[0].find("Entry "), std::string::npos);
    EXPECT_NE(l[1].find("rows 3"), std::string::npos);
    EXPECT_EQ(l[1].back(), '3');  // the trailing newline of the format is not doubled
    EXPECT_NE(l[2].find("rc=7"), std::string::npos);
}

TEST_F(Ras1Output, LinesFromConcurrentThreadsNeverInterleave) {
    RAS1_Configure("ALL", path.c_str());
    const int kThreads = 8, kLines = 500;
    std::string payload(300, 'x');
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < kLines; i++) RAS1_Printf(RAS1_THIS, __LINE__, "T%d <%s>", t, payload.c_str());
        });
    for (auto& t : ts) t.join();
    auto l = lines();
    ASSERT_EQ(l.size(), (size_t)kThreads * kLines);
    for (const auto& line : l) {
        auto open = line.find('<');
        ASSERT_NE(open, std::string::npos);
        EXPECT_EQ(line.substr(open), "<" + payload + ">");
    }
}

TEST_F(Ras1Output, DumpWritesHexAndPrintableTextAndPercentPInALogPathIsTheProcessId) {
    RAS1_Configure("ALL", path.c_str());
    const char data[] = "ABCDEFGHIJKLMNOPQ";
    RAS1_Dump(RAS1_THIS, __LINE__, data, 17);
    auto l = lines();
    ASSERT_EQ(l.size(), 3u);
    EXPECT_NE(l[1].find("41 42 43"), std::string::npos);
    EXPECT_NE(l[1].find("ABCDEFGHIJKLMNOP"), std::string::npos);
    EXPECT_NE(l[2].find("51"), std::string::npos);

    std::string pattern = path + "-%p.log";
    std::string mine = path + "-" + std::to_string(getpid()) + ".log";
    RAS1_Configure("ALL", pattern.c_str());
    RAS1_Printf(RAS1_THIS, __LINE__, "hello");
    RAS1_Configure("", "");
    std::ifstream in(mine);
    std::string line;
    EXPECT_TRUE(std::getline(in, line));
    EXPECT_TRUE(line.ends_with("hello")) << line;
    unlink(mine.c_str());
}

// "unit:line" of a trace line.
std::string where(const std::string& line) {
    size_t b = line.find("kshreq:");
    return line.substr(b, line.find(' ', b) - b);
}

// Each flow scope below records its entry at the line of RAS1_FLOW and its
// exit at the line of the return that gave the result.
int earlyOut(bool early) {
    RAS1_FLOW(flow);
    if (early) return flow.rc(4);
    return flow.rc(0);
}

void voidFunction(bool early, int* calls) {
    RAS1_FLOW(flow);
    if (early) return;
    ++*calls;
}

int throwingFunction() {
    RAS1_FLOW(flow);
    throw std::runtime_error("fault");
}

// Switches the trace off half-way through the call.
unsigned reconfiguring(const char* config, const char* log) {
    RAS1_FLOW(flow);
    RAS1_Configure(config, log);
    return flow.rc(9u);
}

TEST_F(Ras1Output, FlowScopesCloseOnEveryPathAndRecordTheResultWhateverTheConfigurationBecomes) {
    RAS1_Configure("kshreq:FLOW", path.c_str());
    EXPECT_EQ(earlyOut(true), 4);
    EXPECT_EQ(earlyOut(false), 0);
    int calls = 0;
    voidFunction(true, &calls);
    voidFunction(false, &calls);
    EXPECT_EQ(calls, 1);
    EXPECT_THROW(throwingFunction(), std::runtime_error);
    auto l = lines();
    ASSERT_EQ(l.size(), 10u);
    EXPECT_NE(l[0].find("Entry earlyOut"), std::string::npos) << l[0];
    EXPECT_NE(l[1].find("Exit earlyOut, rc=4"), std::string::npos) << l[1];
    EXPECT_NE(l[3].find("Exit earlyOut, rc=0"), std::string::npos) << l[3];
    // Exits carry the line of the return that gave the result.
    EXPECT_NE(where(l[1]), where(l[3]));
    EXPECT_NE(where(l[0]), where(l[1]));
    EXPECT_NE(l[4].find("Entry voidFunction"), std::string::npos) << l[4];
    EXPECT_TRUE(l[5].ends_with("Exit voidFunction")) << l[5];
    EXPECT_TRUE(l[7].ends_with("Exit voidFunction")) << l[7];
    EXPECT_NE(l[8].find("Entry throwingFunction"), std::string::npos) << l[8];
    EXPECT_TRUE(l[9].ends_with("Exit throwingFunction, exception")) << l[9];

    // The exit follows the entry whatever the configuration becomes. Flow on
    // at entry, off before the exit: the exit is still written.
    EXPECT_EQ(reconfiguring("NONE", path.c_str()), 9u);
    // Flow off at entry, on before the exit: no exit without its entry.
    EXPECT_EQ(reconfiguring("kshreq:FLOW", path.c_str()), 9u);
    l = lines();
    ASSERT_EQ(l.size(), 12u);
    EXPECT_NE(l[10].find("Entry reconfiguring"), std::string::npos) << l[10];
    EXPECT_NE(l[11].find("Exit reconfiguring, rc=9"), std::string::npos) << l[11];
}

