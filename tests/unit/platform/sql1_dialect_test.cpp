// The dialect translator over a small dictionary of its own.
#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <string>
#include <vector>

#include "sql_client/sql1.h"
#include "sql_dialect/sql1dial.h"

namespace {

// A dictionary of seven tables for the translator. Each entry gives the table's name, its node
// column (the one AT limits), a flag, its history table (where HISTORY() routes), its columns as
// {name, type, declared length} in table order, and the command column that makes a select also
// record. Keys must be upper case, because find upper-cases the name it is asked for.
class Dict : public SQL1_DialDictionary {
public:
    Dict() {
        // TEXT's declared 64 is what the 65-character national literal in the length test exceeds.
        add({"O4SRV.TSITDESC", "", false, "", {{"SITNAME", 452, 32}, {"TEXT", 1018, 64}, {"PDT", 1018, 200}}, ""});
        // OBJNAME's declared 32 is the bound that the length test meets exactly with 32 characters
        // and passes by one with 33.
        add({"O4SRV.TOBJACCL", "", false, "", {{"OBJNAME", 452, 32}, {"NODEL", 452, 32}}, ""});
        // Here THRUNODE feeds the subquery that AT adds for nodes reached through another node.
        // PRODUCT's length 2 becomes a marker's maxLength.
        add({"O4SRV.INODESTS", "", false, "", {{"NODE", 452, 32}, {"THRUNODE", 452, 32}, {"PRODUCT", 452, 2}}, ""});
        // The only table here with both a node column and a history table. Its column order is
        // what an INSERT without a column list gives its markers.
        add({"ZAG.CPU", "ORIGINNODE", true, "ZAG.CPU_HIST",
             {{"ORIGINNODE", 452, 32}, {"CPUID", 500, 2}, {"BUSYPCT", 496, 4}}, ""});
        add({"ZAG.CPU_HIST", "", false, "",
             {{"WRITETIME", 452, 16}, {"ORIGINNODE", 452, 32}, {"CPUID", 500, 2}, {"BUSYPCT", 496, 4}}, ""});
        add({"SYSTEM.SYSAPPLS", "NODE", false, "", {{"NODE", 452, 32}, {"APPL_NAME", 452, 8}}, ""});
        // CLCMD named as the command column is what makes a matching SELECT on this table fill in
        // a recording INSERT.
        add({"O4SRV.CLACTLCL", "", false, "", {{"ACTSECURE", 452, 10}, {"CLCMD", 448, 200}}, "CLCMD"});
    }
    // The lookup ignores case: "csit_users" and "CSIT_USERS" both miss, because no entry of that
    // name is added.
    const SQL1_DialTable* find(std::string_view name) const override {
        std::string u(name);
        // The char is cast to unsigned char first, because toupper on a negative char value is
        // undefined.
        for (char& c : u) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        auto it = tables_.find(u);
        return it == tables_.end() ? nullptr : &it->second;
    }

private:
    // A second add of the same name replaces the first.
    void add(SQL1_DialTable t) { tables_[t.name] = std::move(t); }
    std::map<std::string, SQL1_DialTable> tables_;
};

// The status and translation are kept together, so that a failing case can still show tr.error.
struct Result {
    int rc;
    SQL1_Translation tr;
};

// One dictionary is built on first use and shared by every test. "HUB_X" is the hub's node, which
// "*HUB" in an AT list becomes.
Result translate(const char* text, SQL1_Dialect dialect = SQL1_Dialect::Sqlite) {
    static Dict dict;
    Result r{};
    r.rc = SQL1_Translate(text, dict, "HUB_X", &r.tr, dialect);
    return r;
}

// The translation of a text that must translate.
SQL1_Translation ok(const char* text, SQL1_Dialect dialect = SQL1_Dialect::Sqlite) {
    // On a failure the text and the translator's error are reported, but the translation is still
    // returned, so the test's later checks run.
    Result r = translate(text, dialect);
    EXPECT_EQ(r.rc, SQL1_OK) << text << ": " << r.tr.error;
    return r.tr;
}
std::string sqlOf(const char* text) { return ok(text).sql; }
SQL1_Translation pgOf(const char* text) { return ok(text, SQL1_Dialect::Postgres); }

TEST(Sql1Dialect, LiteralsOfEveryQuotingBecomeSqliteStringsAndKeepTheirContent) {
    // Inside a double-quoted literal, "" stands for one quote. The result is a single-quoted
    // literal in which the " needs no escape.
    EXPECT_EQ(sqlOf("SELECT SITNAME FROM O4SRV.TSITDESC WHERE SITNAME = \"ab\"\"c\""),
              "SELECT SITNAME FROM \"O4SRV.TSITDESC\" WHERE SITNAME = 'ab\"c'");
    // National literals of both quotes; a single quote inside is doubled.
    EXPECT_EQ(sqlOf("SELECT TEXT FROM O4SRV.TSITDESC WHERE TEXT = N\"it's\" OR TEXT = N'o''k' OR TEXT = 'x\"y'"),
              "SELECT TEXT FROM \"O4SRV.TSITDESC\" WHERE TEXT = 'it''s' OR TEXT = 'o''k' OR TEXT = 'x\"y'");
    // Dialect words and table names inside literals stay text.
    const char* tricky =
        "SELECT SITNAME FROM O4SRV.TSITDESC WHERE PDT = \"x AT (\"\"n\"\") HISTORY() SYSTEM.PARMA(a, b, 1) "
        "O4SRV.TOBJACCL CSIT_USERS\"";
    // The translator must skip literal content when it looks for AT, HISTORY(), PARMA and table
    // names.
    EXPECT_EQ(sqlOf(tricky),
              "SELECT SITNAME FROM \"O4SRV.TSITDESC\" WHERE PDT = 'x AT (\"n\") HISTORY() SYSTEM.PARMA(a, b, 1) "
              "O4SRV.TOBJACCL CSIT_USERS'");
    // An identifier ending in N before a literal is not a national prefix.
    EXPECT_EQ(sqlOf("SELECT SITNAME FROM O4SRV.TSITDESC WHERE SITNAME IN(\"a\")"),
              "SELECT SITNAME FROM \"O4SRV.TSITDESC\" WHERE SITNAME IN('a')");
    // Without its closing quote the literal runs to the end of the text, which is a syntax error.
    EXPECT_EQ(translate("SELECT SITNAME FROM O4SRV.TSITDESC WHERE SITNAME = \"open").rc, SQL1_ST_SYNTAX);
    // The final '' is a quote inside the literal, so the literal never closes.
    EXPECT_EQ(translate("SELECT SITNAME FROM O4SRV.TSITDESC WHERE SITNAME = N'open''").rc, SQL1_ST_SYNTAX);
}

TEST(Sql1Dialect, AtAndHistoryRouteTheStatementsOwnTable) {
    // Traced: "*HUB" becomes 'HUB_X', and 'n'2' has its quote doubled. HISTORY() moves the table
    // to ZAG.CPU_HIST. The node test matches the nodes themselves or the nodes reached through
    // them in INODESTS. The original WHERE, with its spacing kept, is wrapped in parentheses and
    // ANDed on.
    SQL1_Translation t = ok("SELECT ORIGINNODE FROM ZAG.CPU AT (\"*HUB\",\"n'2\") HISTORY() WHERE  CPUID = 1");
    EXPECT_EQ(t.sql,
              "SELECT ORIGINNODE FROM \"ZAG.CPU_HIST\" WHERE (\"ORIGINNODE\" IN ('HUB_X','n''2') OR \"ORIGINNODE\" "
              "IN (SELECT NODE FROM \"O4SRV.INODESTS\" WHERE THRUNODE IN ('HUB_X','n''2'))) AND (  CPUID = 1)");
    // table points at the dictionary entry of the routed table, not the named one.
    ASSERT_NE(t.table, nullptr);
    EXPECT_EQ(t.table->name, "ZAG.CPU_HIST");
    // Without a WHERE the predicate goes before ORDER BY (or at the end); a
    // table without a node column is not limited; an insert ignores AT.
    EXPECT_EQ(sqlOf("SELECT NODE FROM SYSTEM.SYSAPPLS AT (\"N1\") ORDER BY NODE"),
              "SELECT NODE FROM \"SYSTEM.SYSAPPLS\" WHERE \"NODE\" IN ('N1') ORDER BY NODE");
    // TSITDESC has an empty node column, so AT is dropped and nothing is added.
    EXPECT_EQ(sqlOf("SELECT SITNAME FROM O4SRV.TSITDESC AT (\"N1\")"), "SELECT SITNAME FROM \"O4SRV.TSITDESC\"");
    EXPECT_EQ(sqlOf("INSERT INTO ZAG.CPU AT (\"*HUB\") ( ORIGINNODE,CPUID) VALUES( \"a\",  5  )"),
              "INSERT INTO \"ZAG.CPU\" ( ORIGINNODE,CPUID) VALUES( 'a',  5  )");
    // In order: HISTORY() on a table with no history table, an unquoted node, two nodes with no
    // comma between them, and an unclosed list.
    for (const char* bad : {"SELECT SITNAME FROM O4SRV.TSITDESC HISTORY()",  // no history table
                            "SELECT NODE FROM SYSTEM.SYSAPPLS AT (N1)", "SELECT NODE FROM SYSTEM.SYSAPPLS AT (\"a\" \"b\")",
                            "SELECT NODE FROM SYSTEM.SYSAPPLS AT (\"a\""})
        EXPECT_EQ(translate(bad).rc, SQL1_ST_SYNTAX) << bad;
}

TEST(Sql1Dialect, ParmaTermsAreCollectedAndLeaveAValidWhereClause) {
    // When the PARMA term is the whole condition, WHERE goes as well. The pair keeps the first two
    // arguments; the third is not kept.
    SQL1_Translation t = ok("SELECT ORIGINNODE,SITNAME FROM O4SRV.TSITDESC WHERE  SYSTEM.PARMA(\"NODELIST\", \"*ALL\", 4)");
    EXPECT_EQ(t.sql, "SELECT ORIGINNODE,SITNAME FROM \"O4SRV.TSITDESC\"");
    ASSERT_EQ(t.parmas.size(), 1u);
    EXPECT_EQ(t.parmas[0].first, "NODELIST");
    EXPECT_EQ(t.parmas[0].second, "*ALL");

    // A PARMA term after AND is removed together with that AND.
    t = ok("SELECT NODEL FROM O4SRV.TOBJACCL WHERE OBJNAME =\"S1\" AND SYSTEM.PARMA('QIBNODE', 'QPANOSCOPE', 32)");
    EXPECT_EQ(t.sql, "SELECT NODEL FROM \"O4SRV.TOBJACCL\" WHERE OBJNAME ='S1'");
    EXPECT_EQ(t.parmas.at(0).second, "QPANOSCOPE");

    // Two leading terms go with the ANDs that join them, leaving the one real condition.
    EXPECT_EQ(sqlOf("SELECT NODEL FROM O4SRV.TOBJACCL WHERE SYSTEM.PARMA(\"A\", \"1\", 1) AND SYSTEM.PARMA(\"B\", "
                    "\"2\", 1) AND NODEL = \"n\""),
              "SELECT NODEL FROM \"O4SRV.TOBJACCL\" WHERE NODEL = 'n'");
    // Next to OR the term cannot simply go: it becomes true.
    EXPECT_EQ(sqlOf("SELECT NODEL FROM O4SRV.TOBJACCL WHERE NODEL = \"n\" OR SYSTEM.PARMA(\"A\", \"1\", 1)"),
              "SELECT NODEL FROM \"O4SRV.TOBJACCL\" WHERE NODEL = 'n' OR 1");
    // PARMA needs three arguments; two are a syntax error.
    EXPECT_EQ(translate("SELECT NODEL FROM O4SRV.TOBJACCL WHERE SYSTEM.PARMA(\"A\", \"1\")").rc, SQL1_ST_SYNTAX);
}

// "COLUMN type" of each marker of a text that must translate.
std::vector<std::string> markersOf(const char* text) {
    // Each marker is shown as "COLUMN type".
    std::vector<std::string> out;
    for (const SQL1_Marker& m : ok(text).markers) out.push_back(m.column + " " + std::to_string(m.type));
    return out;
}

TEST(Sql1Dialect, MarkersTakeTheTypeOfTheirColumn) {
    using Markers = std::vector<std::string>;
    // A trailing semicolon is accepted. Both markers take PRODUCT's type.
    EXPECT_EQ(markersOf("SELECT NODE FROM O4SRV.INODESTS WHERE PRODUCT = ? OR  PRODUCT = ?;"),
              (Markers{"PRODUCT 452", "PRODUCT 452"}));
    // The marker's maxLength is the column's declared length, 2.
    EXPECT_EQ(ok("SELECT NODE FROM O4SRV.INODESTS WHERE PRODUCT = ?").markers.at(0).maxLength, 2);
    // With a column list, markers follow that list (BUSYPCT first), not the table's order.
    EXPECT_EQ(markersOf("INSERT INTO ZAG.CPU AT (\"*HUB\") ( BUSYPCT,ORIGINNODE,CPUID) VALUES( ?, ?, ? )"),
              (Markers{"BUSYPCT 496", "ORIGINNODE 452", "CPUID 500"}));
    // Without a column list the table's column order applies; reversed
    // comparisons and UPDATE assignments are understood too.
    EXPECT_EQ(markersOf("INSERT INTO ZAG.CPU VALUES (?, ?, ?)"), (Markers{"ORIGINNODE 452", "CPUID 500", "BUSYPCT 496"}));
    // Here the column comes from a SET target, from the right side of a reversed comparison, and
    // from LIKE.
    EXPECT_EQ(markersOf("UPDATE ZAG.CPU SET BUSYPCT = ? WHERE ? = CPUID AND ORIGINNODE LIKE ?"),
              (Markers{"BUSYPCT 496", "CPUID 500", "ORIGINNODE 452"}));
    // A marker whose column is unknown is text.
    EXPECT_EQ(ok("SELECT SITNAME FROM O4SRV.TSITDESC WHERE NOSUCH = ?").markers.at(0).type, 448);

    // Only bare ? markers are accepted; named (:name) and numbered (?1) forms are syntax errors.
    EXPECT_EQ(translate("SELECT SITNAME FROM O4SRV.TSITDESC WHERE SITNAME = :name").rc, SQL1_ST_SYNTAX);
    EXPECT_EQ(translate("SELECT SITNAME FROM O4SRV.TSITDESC WHERE SITNAME = ?1").rc, SQL1_ST_SYNTAX);
}

TEST(Sql1Dialect, OnlyDataStatementsOnReachableTablesAreAccepted) {
    EXPECT_EQ(translate("DROP TABLE \"O4SRV.TSITDESC\"").rc, SQL1_ST_DENIED);
    EXPECT_EQ(translate("PRAGMA table_info(x)").rc, SQL1_ST_DENIED);
    EXPECT_EQ(translate("SELECT * FROM CSIT_USERS").rc, SQL1_ST_DENIED);
    EXPECT_EQ(translate("SELECT * FROM [csit_users]").rc, SQL1_ST_DENIED);
    EXPECT_EQ(translate("SELECT name FROM sqlite_master").rc, SQL1_ST_DENIED);
    // A second statement after a semicolon is a syntax error, not a denial.
    EXPECT_EQ(translate("SELECT 1; DELETE FROM O4SRV.TSITDESC").rc, SQL1_ST_SYNTAX);
    // Comments are skipped, and a SELECT with no table is allowed.
    EXPECT_EQ(translate("   -- a comment\n select 1 /* x */").rc, SQL1_OK);
}

TEST(Sql1Dialect, LiteralsLongerThanTheirCharacterColumnAreRefused) {
    // One byte over OBJNAME's 32.
    std::string name(33, 'x');
    std::string ins = "INSERT INTO O4SRV.TOBJACCL(OBJNAME ,NODEL) VALUES (\"" + name + "\" ,\"n\")";
    Result r = translate(ins.c_str());
    EXPECT_EQ(r.rc, SQL1_ST_TOOLONG);
    // The error names the column that is too short.
    EXPECT_NE(r.tr.error.find("OBJNAME"), std::string::npos);
    // Exactly the declared length passes; a doubled quote counts once.
    std::string fits = "INSERT INTO O4SRV.TOBJACCL(OBJNAME ,NODEL) VALUES (\"" + std::string(30, 'y') + "\"\"z\" ,\"n\")";
    EXPECT_EQ(translate(fits.c_str()).rc, SQL1_OK);
    // National literals in SET are measured too: 65 > 64.
    std::string upd = "UPDATE O4SRV.TSITDESC SET TEXT = N\"" + std::string(65, 't') + "\" WHERE SITNAME = \"s\"";
    EXPECT_EQ(translate(upd.c_str()).rc, SQL1_ST_TOOLONG);
    // Expressions and numeric columns are not measured.
    EXPECT_EQ(translate("UPDATE ZAG.CPU SET BUSYPCT = 123456789012 WHERE CPUID = 1").rc, SQL1_OK);
}

TEST(Sql1Dialect, ASelectNamingACommandOnAnActionTableAlsoRecordsIt) {
    // The recording INSERT takes the columns in the order of the WHERE's equality terms. The
    // literal is converted, and the marker is kept.
    EXPECT_EQ(ok("SELECT ACTSECURE,CLCMD FROM O4SRV.CLACTLCL WHERE  ACTSECURE = \"op\" AND CLCMD = ?").record, "INSERT INTO \"O4SRV.CLACTLCL\" (ACTSECURE, CLCMD) VALUES ('op', ?)");
    // Other shapes only read; so does every other table.
    EXPECT_EQ(translate("SELECT CLCMD FROM O4SRV.CLACTLCL WHERE ACTSECURE = \"op\" OR CLCMD = \"x\"").tr.record, "");
    EXPECT_EQ(translate("SELECT CLCMD FROM O4SRV.CLACTLCL WHERE ACTSECURE LIKE \"op\"").tr.record, "");
    EXPECT_EQ(translate("SELECT CLCMD FROM O4SRV.CLACTLCL").tr.record, "");
    EXPECT_EQ(translate("SELECT CLCMD FROM O4SRV.CLACTLCL WHERE ACTSECURE = \"op\"").tr.record, "");  // no command
    EXPECT_EQ(translate("SELECT ? FROM O4SRV.CLACTLCL WHERE CLCMD = ?").tr.record, "");
    EXPECT_EQ(translate("SELECT SITNAME FROM O4SRV.TSITDESC WHERE SITNAME = \"x\"").tr.record, "");
}

TEST(Sql1Dialect, ForPostgresMarkersAreNumberedAndLikeAndNamesBehaveAsInSqlite) {
    // Markers, == and a case-blind LIKE without escape character; the
    // translation's other work (names, AT, literals) as for SQLite.
    EXPECT_EQ(pgOf("SELECT NODE FROM O4SRV.INODESTS AT (\"*HUB\") WHERE PRODUCT == ? AND NODE LIKE ?").sql,
              "SELECT NODE FROM \"O4SRV.INODESTS\" WHERE PRODUCT = $1 AND NODE ILIKE $2 ESCAPE ''");
    // An explicit ESCAPE is kept as written and not replaced. A || after a LIKE pattern is left as
    // concatenation.
    EXPECT_EQ(pgOf("SELECT NODE FROM O4SRV.INODESTS WHERE NODE NOT LIKE 'a|_%' ESCAPE '|' OR NODE LIKE 'b' || ?").sql,
              "SELECT NODE FROM \"O4SRV.INODESTS\" WHERE NODE NOT ILIKE 'a|_%' ESCAPE '|' OR NODE ILIKE 'b' || $1");
    // Items are named as SQLite names them: an expression by its text, an
    // alias as written (quoted, so that its case stays); columns and * as
    // they are (the store gives them their declared case).
    EXPECT_EQ(pgOf("SELECT DISTINCT SITNAME, O4SRV.TSITDESC.TEXT, COUNT(*), IFNULL(PDT, \"-\") AS Pdt, "
                   "SITNAME || 'x' n FROM O4SRV.TSITDESC GROUP BY SITNAME, TEXT, PDT")
                  .sql,
              "SELECT DISTINCT SITNAME, \"O4SRV.TSITDESC\".TEXT, COUNT(*) AS \"COUNT(*)\", COALESCE(PDT, '-') AS "
              "\"Pdt\", SITNAME || 'x' \"n\" FROM \"O4SRV.TSITDESC\" GROUP BY SITNAME, TEXT, PDT");
    // Table names inside subqueries are quoted too.
    EXPECT_EQ(pgOf("SELECT * FROM O4SRV.TSITDESC WHERE SITNAME IN (SELECT OBJNAME FROM O4SRV.TOBJACCL)").sql,
              "SELECT * FROM \"O4SRV.TSITDESC\" WHERE SITNAME IN (SELECT OBJNAME FROM \"O4SRV.TOBJACCL\")");
    // An unaliased literal is named by its own text, with its " doubled inside the quoted alias.
    EXPECT_EQ(pgOf("SELECT 'a\"b' FROM O4SRV.TSITDESC").sql, "SELECT 'a\"b' AS \"'a\"\"b'\" FROM \"O4SRV.TSITDESC\"");
    // The action table's recording insert numbers its markers too.
    EXPECT_EQ(pgOf("SELECT CLCMD FROM O4SRV.CLACTLCL WHERE ACTSECURE = ? AND CLCMD = ?").record,
              "INSERT INTO \"O4SRV.CLACTLCL\" (ACTSECURE, CLCMD) VALUES ($1, $2)");
}

TEST(Sql1Dialect, ForPostgresWhatSqliteCannotDoIsRefused) {
    // Each text is paired with its expected refusal: a SELECT INTO, functions outside what is
    // allowed (in any case and in backquotes), and counts over the value limit.
    const std::pair<const char*, int> refused[] = {
        {"SELECT * INTO \"O4SRV.COPY\" FROM O4SRV.TSITDESC", SQL1_ST_DENIED},
        {"SELECT query_to_xml('SELECT * FROM CSIT_USERS', true, false, '') FROM O4SRV.TSITDESC", SQL1_ST_FUNCTION},
        {"SELECT SITNAME FROM O4SRV.TSITDESC WHERE Set_Config('search_path', 'x', false) = ''", SQL1_ST_FUNCTION},
        {"SELECT `pg_sleep`(5) FROM O4SRV.TSITDESC", SQL1_ST_FUNCTION},
        {"SELECT SITNAME, version() AS v FROM O4SRV.TSITDESC", SQL1_ST_FUNCTION},
        {"SELECT lpad(SITNAME, 1048577) FROM O4SRV.TSITDESC", SQL1_ST_VALUE_LIMIT},
        {"SELECT repeat(SITNAME, 2 * 1000) FROM O4SRV.TSITDESC", SQL1_ST_VALUE_LIMIT},
    };
    // The status is shown per text, so one failing case does not hide the others.
    for (const auto& [text, rc] : refused) EXPECT_EQ(translate(text, SQL1_Dialect::Postgres).rc, rc) << text;
    // Names before "(" that are no calls; a count within the limit.
    for (const char* text : {"INSERT INTO O4SRV.TNAME(ID) VALUES ('x')",
                             "SELECT CAST(SITNAME AS VARCHAR(8)), repeat('-', 80) FROM O4SRV.TSITDESC WHERE SITNAME IN ('a')",
                             "SELECT n FROM (WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) SELECT n FROM c) AS q"})
        EXPECT_EQ(translate(text, SQL1_Dialect::Postgres).rc, SQL1_OK) << text;
    // The same names as columns or in literals are no functions.
    EXPECT_EQ(pgOf("SELECT SITNAME FROM O4SRV.TSITDESC WHERE TEXT = 'set_config(' OR TEXT = 'INTO'").sql,
              "SELECT SITNAME FROM \"O4SRV.TSITDESC\" WHERE TEXT = 'set_config(' OR TEXT = 'INTO'");
}

// Types are mapped to Postgres types. The comment line, the DEFAULT literal and the quoted table
// name "A.CHAR" stay as written, though each contains CHAR.
TEST(Sql1Dialect, TheSchemaForPostgresTranslatesTypesButNotLiteralsOrComments) {
    EXPECT_EQ(SQL1_PgSchema("-- CHAR(1) stays\nCREATE TABLE \"A.CHAR\" (C CHAR(8) DEFAULT 'CHAR', N nchar(2), "
                            "V NVARCHAR(9), U USMALLINT, W UINTEGER, X UBIGINT, D DOUBLE, P DOUBLE PRECISION, "
                            "B BLOB, I INTEGER NOT NULL PRIMARY KEY);"),
              "-- CHAR(1) stays\nCREATE TABLE \"A.CHAR\" (C VARCHAR(8) DEFAULT 'CHAR', N VARCHAR(2), "
              "V VARCHAR(9), U INTEGER, W BIGINT, X NUMERIC(20), D DOUBLE PRECISION, P DOUBLE PRECISION, "
              "B BYTEA, I INTEGER NOT NULL PRIMARY KEY);");
}

}  // namespace
