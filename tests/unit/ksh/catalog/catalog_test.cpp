// Attribute catalog: look-ups, ownership, enumeration pairs, the
// process-wide access point, and the shipped attribute files checked
// against the hub store's schema.
#include "catalog/catalog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "catalog/attribute_files.h"
#include "catalog/column.h"
#include "catalog/table.h"
#include "linked_list.h"
#include "support/ksh_lists.h"
#include "support/temp_dir.h"

namespace {

using testkit::columnNames;

// Builds a table whose columns use one name as both column and attribute name; the caller owns the
// table until AddTable accepts it.
WSQL_Table* tableWith(const char* name, const char* object, const char* file, std::vector<const char*> cols) {
    auto* t = new WSQL_Table(name, object, file);
    for (const char* c : cols) EXPECT_EQ(t->AppendColumn(new WSQL_Column(c, c, false)), 0);
    return t;
}

TEST(Catalog, LookUpsFollowTheirCaseRulesAndTreeOrder) {
    WSQL_Catalog cat;
    ASSERT_EQ(cat.AddTable(tableWith("O4SRV.TSITDESC", "Situation_Definition", "o4srv.atr", {"SITNAME"})), 0);
    ASSERT_EQ(cat.AddTable(tableWith("KAB.TSITDESC", "Copy", "kab.atr", {"X"})), 0);
    ASSERT_EQ(cat.AddTable(tableWith("NODOT", "", "", {})), 0);

    // GetTable matches the full name case-sensitively, while GetTableByObject ignores case.
    EXPECT_EQ(cat.GetTable("o4srv.tsitdesc"), nullptr);
    ASSERT_NE(cat.GetTable("O4SRV.TSITDESC"), nullptr);
    EXPECT_STREQ(cat.GetTableByObject("situation_DEFINITION")->TableName(), "O4SRV.TSITDESC");
    // Two tables share the unqualified name TSITDESC; the look-up returns the first in byte order,
    // and "KAB." sorts before "O4SRV.".
    EXPECT_STREQ(cat.GetUnqualifiedTable("TSITDESC")->TableName(), "KAB.TSITDESC");  // KAB sorts first
    EXPECT_EQ(cat.GetUnqualifiedTable("tsitdesc"), nullptr);
    WSQL_Table* nodot = cat.GetUnqualifiedTable("NODOT");
    ASSERT_NE(nodot, nullptr);
    // An empty object name falls back to the table name, and a name with no dot is its own
    // unqualified name.
    EXPECT_STREQ(nodot->ObjectName(), "NODOT");  // empty object name: the table name
    EXPECT_STREQ(nodot->UnqualifiedTableName(), "NODOT");
    EXPECT_EQ(cat.GetTable(nullptr), nullptr);
    EXPECT_EQ(cat.GetTableByObject("nothing"), nullptr);

    // A second table of the same name is refused and stays the caller's.
    WSQL_Table* dup = tableWith("KAB.TSITDESC", "Dup", "", {});
    // A duplicate name returns 6 and leaves the first table in place; the refused table stays the
    // caller's, hence the delete.
    EXPECT_EQ(cat.AddTable(dup), 6);
    EXPECT_STREQ(cat.GetTable("KAB.TSITDESC")->ObjectName(), "Copy");
    delete dup;
    // A null table returns 2.
    EXPECT_EQ(cat.AddTable(nullptr), 2);

    // Walking by name visits every table once, in byte order.
    std::string walk;
    // NextTable(nullptr) gives the first table, and NextTable(name) gives the one after that name
    // in byte order, so 'N' of NODOT falls between 'K' and 'O'.
    for (WSQL_Table* t = cat.NextTable(nullptr); t; t = cat.NextTable(t->TableName())) walk += std::string(t->TableName()) + " ";
    EXPECT_EQ(walk, "KAB.TSITDESC NODOT O4SRV.TSITDESC ");
    EXPECT_EQ(cat.NextTable("O4SRV.TSITDESC"), nullptr);

    EXPECT_EQ(cat.RemoveTable("KAB.TSITDESC"), 0);
    // Removing a name that is no longer present returns 5.
    EXPECT_EQ(cat.RemoveTable("KAB.TSITDESC"), 5);
    // With KAB gone, the unqualified look-up now finds the O4SRV table.
    EXPECT_STREQ(cat.GetUnqualifiedTable("TSITDESC")->TableName(), "O4SRV.TSITDESC");
    EXPECT_EQ(cat.NumTables(), 2u);
}

// Three readers look up one table, its column, its object and its unqualified name while two
// writers add tables and columns.
TEST(Catalog, LookUpsStaySoundWhileOtherThreadsAddTables) {
    WSQL_Catalog cat;
    ASSERT_EQ(cat.AddTable(tableWith("KAB.BASE", "Base", "", {"C"})), 0);
    std::atomic<bool> stop{false};
    std::atomic<long> found{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; r++)
        readers.emplace_back([&] {
            while (!stop) {
                WSQL_Table* b = cat.GetTable("KAB.BASE");
                if (b && b->GetColumn("C") && cat.GetTableByObject("base") && cat.GetUnqualifiedTable("BASE")) found++;
            }
        });
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; w++)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 300; i++) {
                // Writer numbers keep the names of the two writers apart, so every add should
                // succeed; on a refusal the object is still the caller's and is deleted.
                std::string n = "DYN" + std::to_string(w) + "." + std::to_string(i);
                auto* t = new WSQL_Table(n.c_str(), "", "");
                if (cat.AddTable(t) != 0) delete t;
                WSQL_Table* base = cat.GetTable("KAB.BASE");
                auto* c = new WSQL_Column(n.c_str(), n.c_str(), false);
                if (base->AppendColumn(c) != 0) delete c;
            }
        });
    for (auto& t : writers) t.join();
    // Readers stop only after both writers have finished, so their look-ups overlap every add.
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_GT(found.load(), 0);
    // 1 base table plus 2 writers times 300 gives 601 tables; the base table likewise ends with 1
    // + 600 columns.
    EXPECT_EQ(cat.NumTables(), 601u);
    EXPECT_EQ(cat.GetTable("KAB.BASE")->Columns()->NumEntries(), 601u);
}

// ---- the process-wide catalog ------------------------------------------

TEST(CatalogAccess, TheFirstCallersShareOneCatalogReadFromTheAttributeDirectory) {
    testkit::TempDir dir("kshcat");
    testkit::writeFile(dir.file("k.atr"), "entr ATTR\nappl KAB\ntabl T\nname Things.Thing\ncolu THING\n");
    // CT_ATTRLIB points the process-wide catalog at the temporary directory.
    setenv("CT_ATTRLIB", dir.str().c_str(), 1);
    std::vector<std::thread> ts;
    std::vector<WSQL_Catalog*> got(6, nullptr);
    // Six threads ask at the same moment, and every one must receive the same catalog.
    for (size_t i = 0; i < got.size(); i++) ts.emplace_back([&, i] { got[i] = WSQL_GetCatalog(); });
    for (auto& t : ts) t.join();
    ASSERT_NE(got[0], nullptr);
    for (WSQL_Catalog* c : got) EXPECT_EQ(c, got[0]);
    ASSERT_NE(got[0]->GetTable("KAB.T"), nullptr);
    EXPECT_STREQ(got[0]->GetTableByObject("things")->TableName(), "KAB.T");

    // Built once: a file added later is not read, and the pointer stays.
    testkit::writeFile(dir.file("l.atr"), "entr ATTR\nappl KAB\ntabl U\nname Other.Thing\ncolu THING\n");
    // Later calls return the same pointer without reading the directory again, so table U from
    // l.atr stays unknown.
    EXPECT_EQ(WSQL_GetCatalog(), got[0]);
    EXPECT_EQ(got[0]->GetTable("KAB.U"), nullptr);
    EXPECT_EQ(WSQL_EnsureCatalog(), got[0]);
    // Unsetting the variable keeps it from reaching later tests.
    unsetenv("CT_ATTRLIB");
}

// ---- the shipped attribute files ---------------------------------------

// Tables and their column names, in order, from the store's CREATE TABLE
// statements.
std::map<std::string, std::vector<std::string>> schemaTables(const std::string& path) {
    std::string text = testkit::readFile(path);
    std::map<std::string, std::vector<std::string>> out;
    // Captures the quoted table name and the parenthesised body up to the closing ");".
    std::regex create(R"re(CREATE TABLE "([A-Z0-9_.]+)" \(([^;]*)\);)re");
    // A column line starts, after optional blanks, with an upper-case name followed by a word
    // beginning with a capital letter.
    std::regex column(R"(^\s*([A-Z_0-9]+)\s+[A-Z])");
    for (auto m = std::sregex_iterator(text.begin(), text.end(), create); m != std::sregex_iterator(); ++m) {
        std::vector<std::string> cols;
        std::istringstream body((*m)[2].str());
        std::string line;
        while (std::getline(body, line)) {
            std::smatch c;
            if (std::regex_search(line, c, column)) cols.push_back(c[1]);
        }
        // Column names keep their order of appearance within each CREATE TABLE body.
        out[(*m)[1]] = cols;
    }
    return out;
}

TEST(ShippedAttributeFiles, DescribeTheStoreTablesColumnForColumn) {
    WSQL_Catalog cat;
    WSQL_AttrParser parser(&cat);
    ASSERT_EQ(parser.parseDir((testkit::sourceDir() + "/data/attrlib").c_str()), 0);

    auto schema = schemaTables(testkit::sourceDir() + "/data/store/schema.sql");
    ASSERT_GT(schema.size(), 10u);
    std::set<std::string> described;
    for (const auto& [name, cols] : schema) {
        // History tables are skipped, since they are read through HISTORY() on the base table and
        // need no entry of their own.
        bool history = name.size() > 5 && name.compare(name.size() - 5, 5, "_HIST") == 0;
        if (history) continue;  // read through HISTORY() on the base table
        WSQL_Table* t = cat.GetTable(name.c_str());
        ASSERT_NE(t, nullptr) << name << " has no attribute file entry";
        std::string want;
        for (const auto& c : cols) want += (want.empty() ? "" : ",") + c;
        EXPECT_EQ(columnNames(t), want) << name;
        described.insert(name);
    }
    // Views are tables to the gateway too.
    ASSERT_NE(cat.GetTable("O4SRV.ISITSTSH"), nullptr);
    EXPECT_EQ(columnNames(cat.GetTable("O4SRV.ISITSTSH")), columnNames(cat.GetTable("O4SRV.TSITSTSH")));
    // The catalog holds exactly the described tables plus the one view, so no attribute file
    // describes a table the schema lacks.
    EXPECT_EQ(cat.NumTables(), described.size() + 1);

    // Server tables answer with their column names as element names, so
    // that rows read back can be written again unchanged.
    for (const char* n : {"O4SRV.TSITDESC", "O4SRV.TOBJACCL", "O4SRV.TNAME", "O4SRV.EVNTMAP"}) {
        for (WSQL_Column* c : testkit::listValues<WSQL_Column>(cat.GetTable(n)->Columns())) {
            EXPECT_STREQ(c->AttrName(), c->ColName()) << n;
            EXPECT_FALSE(c->Enumerated()) << n;
            EXPECT_FALSE(c->Hidden()) << n;
        }
    }
    // PDT must have type 1022 and REEV_TIME type 452.
    EXPECT_EQ(cat.GetTable("O4SRV.TSITDESC")->GetColumn("PDT")->GetType(), 1022);
    EXPECT_EQ(cat.GetTable("O4SRV.TSITDESC")->GetColumn("REEV_TIME")->GetType(), 452);

    // (The agent tables' objects, scales and enumerations as they are
    // answered: sql_request_test.)
    EXPECT_STREQ(cat.GetTable("ZAG.PROCESS")->GetAttr("Origin_Node")->ColName(), "ORIGINNODE");
}

}  // namespace
