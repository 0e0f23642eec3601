// End to end: what one CT_SQL statement of a user may cost and call. Values
// and answers are bounded, huge statements at once leave the process's
// memory where it was, and only listed functions run; each refusal is a
// client fault that names what was hit. Runs on SQLite and PostgreSQL.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "e2efix.h"

using namespace e2e;

namespace {

// A vemsd whose answers may take 1 MiB and whose statements may hold 4 MiB
// (eight at once stay well within the 256 MiB the test allows).
class StoreLimitsE2E : public OneHub {
protected:
    std::vector<std::string> environment() const override { return {"SQL1_MAX_ANSWER_MB=1", "SQL1_MAX_STATEMENT_MB=4"}; }
    Reply sql(const std::string& text) { return http("POST", hub->url(), ctSql("O4SRV.TSITDESC", text)); }
};

const char kNormal[] =
    "SELECT count(*) AS N, upper(SITNAME) AS U, length(SITNAME) AS L, coalesce(TEXT, 'none') AS T, "
    "substr(SITNAME, 1, 3) AS S, trim(SITNAME) AS R, CAST(max(SITNAME) AS VARCHAR(64)) AS M "
    "FROM O4SRV.TSITDESC WHERE SITNAME LIKE 'zag_cpu%' GROUP BY SITNAME ORDER BY SITNAME";

TEST_F(StoreLimitsE2E, EightHugeStatementsAtOnceAreRefusedLeaveMemoryWhereItWasAndASmallerAnswerComesWhole) {
    ASSERT_TRUE(contains(soapBody(sql(kNormal)), "<U>ZAG_CPU_BUSY</U>"));
    const long resting = hub->peakKib();
    ASSERT_GT(resting, 0);
    // A value of 200 MB (and 400 MB of text from it); 78,125 rows of 56
    // values from seven copies of a table of five rows; on PostgreSQL one
    // row of 32 MiB made of values of 1 MiB each and a row of 5 MiB after
    // 2,000 small ones.
    std::vector<std::pair<std::string, std::string>> attacks = {
        {onPostgres() ? "SELECT length(repeat('x', 200000000)) AS N FROM O4SRV.TSITDESC"
                      : "SELECT length(hex(zeroblob(200000000))) AS N FROM O4SRV.TSITDESC",
         "Value or statement longer than 1048576 bytes (1113)"},
        {"SELECT a.*, b.*, c.*, d.*, e.*, f.*, g.* FROM ZAG.DISK a, ZAG.DISK b, ZAG.DISK c, ZAG.DISK d, "
         "ZAG.DISK e, ZAG.DISK f, ZAG.DISK g",
         "Answer larger than 1048576 bytes (1114)"}};
    if (!onPostgres()) {
        // What SQLite makes whole before the layer sees it: 250 values of
        // about 1 MB in one row; a max of 32 maxes of ten such values, all
        // distinct (within the gateway's 8 KB of statement text).
        auto mb = [](int i) { return "hex(zeroblob(" + std::to_string(500000 + i) + "))"; };
        std::string wide = "SELECT " + mb(0) + " AS C0", nested = "max(" + mb(0);
        for (int i = 1; i < 250; i++) wide += ", " + mb(i) + " AS C" + std::to_string(i);
        for (int i = 1; i < 32; i++) {
            std::string inner = "max(" + mb(100 * i);
            for (int k = 1; k < 10; k++) inner += ", " + mb(100 * i + k);
            nested += ", " + inner + ")";
        }
        const std::string refused = "Statement used more than 4194304 bytes of memory (1116)";
        attacks.emplace_back(wide + " FROM O4SRV.TSITDESC", refused);
        attacks.emplace_back("SELECT length(" + nested + ")) AS N FROM O4SRV.TSITDESC", refused);
    } else {
        const std::string mib = "repeat('a', 1048576)";
        std::string wide = "SELECT " + mib + " AS C0";
        for (int i = 1; i < 32; i++) wide += ", " + mib + " AS C" + std::to_string(i);
        attacks.emplace_back(wide + " FROM (SELECT 1 AS ONE) AS S", "Row larger than 4194304 bytes (1115)");
        attacks.emplace_back("SELECT x, CASE WHEN x <= 2000 THEN 'small' ELSE concat(" + mib + ", " + mib + ", " + mib +
                                 ", " + mib + ", " + mib + ") END AS V FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION "
                                 "ALL SELECT x + 1 FROM c WHERE x < 2001) SELECT x FROM c) AS n ORDER BY x",
                             "Row larger than 4194304 bytes (1115)");
    }
    for (const auto& [text, want] : attacks) {
        std::vector<Reply> replies(8);
        std::vector<std::thread> clients;
        for (Reply& r : replies) clients.emplace_back([&, t = text] { r = sql(t); });
        for (std::thread& c : clients) c.join();
        for (const Reply& r : replies) EXPECT_EQ(clientFault(r), want) << text.substr(0, 80);
        EXPECT_LT(hub->peakKib() - resting, 256 * 1024)
            << "KiB above the resting peak of " << resting << " after " << text.substr(0, 80);
    }
    EXPECT_TRUE(contains(soapBody(sql(kNormal)), "<U>ZAG_CPU_BUSY</U>")) << "still answering";
    // An answer of about 130 KB counted comes whole.
    std::string small = soapBody(sql("SELECT x FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                                     "WHERE x < 5000) SELECT x FROM c) AS n"));
    EXPECT_TRUE(contains(small, "<x>1</x>") && contains(small, "<x>5000</x>")) << small.substr(0, 300);
}

TEST_F(StoreLimitsE2E, OnlyListedFunctionsRunAndARefusalNamesTheFunction) {
    const std::vector<std::pair<std::string, std::string>> refused =
        onPostgres() ? std::vector<std::pair<std::string, std::string>>{
                           {"SELECT version() AS V FROM O4SRV.TSITDESC", "version"},
                           {"SELECT pg_read_file('/etc/passwd') AS F FROM O4SRV.TSITDESC", "pg_read_file"},
                           {"SELECT SITNAME FROM O4SRV.TSITDESC WHERE current_setting('port') <> ''", "current_setting"},
                           {"SELECT LO_IMPORT('/etc/passwd') AS F FROM O4SRV.TSITDESC", "LO_IMPORT"},
                           {"SELECT pg_catalog.inet_server_port() AS P FROM O4SRV.TSITDESC", "inet_server_port"},
                           {"SELECT SITNAME FROM O4SRV.TSITDESC WHERE length(set_config('work_mem', '1GB', false)) > 0",
                            "set_config"},
                           {"SELECT string_agg(PDT, ',') AS A FROM O4SRV.TSITDESC", "string_agg"}}
                     : std::vector<std::pair<std::string, std::string>>{
                           {"SELECT hex(fts3_tokenizer('simple')) AS H FROM O4SRV.TSITDESC", "fts3_tokenizer"},
                           {"SELECT load_extension('/tmp/x') AS E FROM O4SRV.TSITDESC", "load_extension"},
                           {"SELECT SITNAME FROM O4SRV.TSITDESC WHERE randomblob(4) IS NOT NULL", "randomblob"}};
    for (const auto& [text, name] : refused)
        EXPECT_EQ(clientFault(sql(text)), "Function " + name + " is not allowed (1112)") << text;
    std::string rows = soapBody(sql(kNormal));
    EXPECT_TRUE(contains(rows, "<N>1</N>") && contains(rows, "<S>ZAG</S>") && contains(rows, "<M>ZAG_CPU_Busy</M>"))
        << rows;
}

}  // namespace
