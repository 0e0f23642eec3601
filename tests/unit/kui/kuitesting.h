// Shared pieces of the command's unit tests: a fixture that gives every test
// a fresh module state, a fresh double and a folder of its own, a runner for
// createsit, a base situation the double can serve, and an export-file
// writer.
#pragma once

#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kuicreatesit.h"
#include "kuidouble.h"
#include "kuistate.h"
#include "kuisupport.h"
#include "support/temp_dir.h"

struct KuiRunResult {
    int rc;
    std::string message;
    std::string detail;  // the detail line handed over with the result ("" when none)
};

// Runs createsit with "opcli createsit" followed by `args`, from a fresh
// module state as a new process would; the double's record of statements,
// look-ups and displayed messages starts empty too.
inline KuiRunResult kuiRun(const std::vector<std::string>& args) {
    kuiResetState();
    kuiFake().statements.clear();
    kuiFake().lookups.clear();
    kuiFake().displayed.clear();
    kuiFake().detail.clear();
    std::vector<std::string> owned = {"opcli", "createsit"};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : owned) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    std::vector<char> buf(KUI_MSGBUF_SIZE, 'x');  // garbage the command must clear
    char* slot = nullptr;
    char done = 'N';
    int rc = createsit((int)owned.size(), argv.data(), buf.data(), &slot, 0, nullptr, &done, nullptr, nullptr);
    // Whatever the path: the completion flag is set and the buffer holds
    // the coded message only, never a statement.
    std::string message(buf.data());
    EXPECT_EQ(done, 'Y');
    EXPECT_EQ(message.find("SELECT"), std::string::npos) << message;
    EXPECT_EQ(message.find("INSERT"), std::string::npos) << message;
    EXPECT_NE(message.find('@'), std::string::npos) << "a coded message: " << message;
    return {rc, message, kuiFake().detail};
}

// The 27 columns of a situation row, in the order the base query names them.
inline const std::vector<std::string>& kuiSituationColumns() {
    static const std::vector<std::string> columns = {
        "ADVISE",     "AFFINITIES", "ALERTLIST",  "AUTOSOPT", "AUTOSTART", "CMD",       "DESTNODE",
        "HUB",        "LOCFLAG",    "LSTCCSID",   "LSTDATE",  "LSTRELEASE", "LSTUSRPRF", "NOTIFYARGS",
        "NOTIFYOPTS", "OBJECTLOCK", "PDT",        "PRNAMES",  "QIBSCOPE",  "REEV_DAYS", "REEV_TIME",
        "REFLEXOK",   "SENDMSGQ",   "SITINFO",    "SITNAME",  "SOURCE",    "TEXT"};
    return columns;
}

// A plausible value for each situation column.
inline std::string kuiColumnValue(const std::string& column, const std::string& name) {
    static const std::map<std::string, std::string> values = {
        {"PDT", "*IF *VALUE ZAG_CPU.BUSYPCT *GT 9000"}, {"AUTOSTART", "*YES"}, {"ALERTLIST", "*NO"}, {"HUB", "N"},
        {"REEV_DAYS", "0"}, {"REEV_TIME", "001500"}, {"TEXT", "CPU busy"}, {"SITINFO", "SEV=Critical;OV=1;TFWD=Y"},
        {"LSTUSRPRF", "OLDUSER"}, {"AFFINITIES", "ZAG#AFFINITY"}};
    auto it = values.find(column);
    return column == "SITNAME" ? name : it == values.end() ? "" : it->second;
}

// Serves base situation `name` (its row and its distribution `targets`).
inline void kuiServeBase(const std::string& name, const std::vector<std::string>& targets) {
    kuiFake().situations.insert(name);
    KuiRow row;
    for (const std::string& c : kuiSituationColumns()) row.emplace_back(c, kuiColumnValue(c, name));
    kuiFake().scripts.push_back({"FROM O4SRV.TSITDESC WHERE SITNAME =\"" + name + "\"", 0,
                                 kuiTableReply("O4SRV.TSITDESC", {row})});
    std::vector<KuiRow> dist;
    for (const std::string& t : targets) dist.push_back({{"NODEL", t}});
    kuiFake().scripts.push_back({"FROM O4SRV.TOBJACCL WHERE OBJNAME =\"" + name + "\"", 0,
                                 kuiTableReply("O4SRV.TOBJACCL", dist)});
}

// (column, value) pairs of an export row (no value: an empty element).
using KuiPairs = std::vector<std::pair<std::string, std::optional<std::string>>>;

// An export file: the situation row and the slot rows.
struct KuiExport {
    KuiPairs columns;
    std::vector<KuiPairs> slots;

    // The 27 columns of a situation named `name`.
    static KuiExport situation(const std::string& name) {
        KuiExport e;
        for (const std::string& c : kuiSituationColumns()) {
            std::string v = c == "SITINFO" ? "SEV=Critical" : kuiColumnValue(c, name);
            e.columns.emplace_back(c, v.empty() ? std::nullopt : std::optional<std::string>(v));
        }
        return e;
    }
    void set(const std::string& column, std::optional<std::string> value) {
        auto it = std::find_if(columns.begin(), columns.end(), [&](const auto& p) { return p.first == column; });
        if (it == columns.end()) columns.emplace_back(column, value);
        else it->second = value;
    }
    void drop(const std::string& column) {
        std::erase_if(columns, [&](const auto& p) { return p.first == column; });
    }
    std::string text() const {
        std::vector<KuiPairs> rows = {columns};
        rows.insert(rows.end(), slots.begin(), slots.end());
        std::string t = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<TABLE>\n";
        for (const KuiPairs& row : rows) {
            t += " <ROW>\n";
            for (const auto& [c, v] : row) {
                std::string text;
                for (char ch : v.value_or("")) text += ch == '<' ? "&lt;" : ch == '&' ? "&amp;" : ch == '>' ? "&gt;" : std::string(1, ch);
                t += "  <" + c + ">" + text + "</" + c + ">\n";
            }
            t += " </ROW>\n";
        }
        return t + "</TABLE>\n";
    }
};

// A slot row for situation `id` with the map text `map`.
inline KuiPairs kuiSlot(const std::string& id, const std::string& map) {
    return {{"ID", id},          {"OBJCLASS", "2250"},  {"SEQUENCE", "1"},       {"TYPE", "1"},
            {"LSTDATE", "1261206120000000"}, {"LSTUSRPRF", "SOMEONE"}, {"LSTRELEASE", "V630"},
            {"LOCFLAG", ""},     {"RESERVED", std::nullopt}, {"MAP", map}};
}

class KuiTest : public ::testing::Test {
protected:
    void SetUp() override {
        ucnv_setDefaultName("UTF-8");  // the framework's choice for a C-locale process
        kuiResetState();
        kuiResetFake();
    }
    void TearDown() override { kuiResetState(); }
    // Writes `text` to a file of the test's folder and returns its path.
    std::string writeFile(const std::string& name, const std::string& text) {
        testkit::writeFile(temp.file(name), text);
        return temp.file(name);
    }
    // Runs an import of `e`.
    KuiRunResult import(const KuiExport& e) { return kuiRun({"-i", writeFile("sit.xml", e.text())}); }
    // The definition row statement of the last run ("" when none was sent).
    static std::string definition() {
        std::vector<std::string> s = kuiFake().sent("<![CDATA[INSERT INTO O4SRV.TSITDESC(");
        return s.empty() ? "" : s[0];
    }

    testkit::TempDir temp{"kuitest"};
    std::string dir = temp.str();
};
