// Creation from a situation export file: reading the file, the export rules,
// the column set, the name checks and the event-console slot rows.
#include <functional>

#include "kuitesting.h"

namespace {

using KuiImport = KuiTest;

TEST_F(KuiImport, AValidExportIsWrittenWithItsColumnsInFileOrder) {
    // Dropping LSTUSRPRF and leaving CMD and REEV_TIME without values lets the writer supply its
    // own values. CMD becomes N"*NONE" and REEV_TIME becomes "001500".
    KuiExport e = KuiExport::situation("IMPSIT");
    e.drop("LSTUSRPRF");
    e.set("CMD", std::nullopt);
    e.set("REEV_TIME", std::nullopt);
    e.set("DISTRIBUTION", "NODE1,NODE2");
    KuiRunResult r = import(e);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.message, "005I@S@2@IMPSIT@HP");
    std::string def = definition();
    // LSTUSRPRF and QIBCLASSID are appended after the file's columns; the
    // distribution is no column.
    EXPECT_NE(def.find("SOURCE ,TEXT ,LSTUSRPRF ,QIBCLASSID) VALUES ("), std::string::npos) << def;
    EXPECT_EQ(def.find("DISTRIBUTION"), std::string::npos);
    EXPECT_NE(def.find("N\"*NONE\""), std::string::npos);                   // CMD without value
    EXPECT_NE(def.find(",\"001500\" ,"), std::string::npos);               // REEV_TIME without value
    EXPECT_NE(def.find("N\"CPU busy\" ,\"&QIBUSER\" ,\"5140\")]]>"), std::string::npos);
    // The two distribution targets become two TOBJACCL rows. An export without slot rows writes no
    // EVNTMAP row.
    EXPECT_EQ(kuiFake().sent("INSERT INTO O4SRV.TOBJACCL(").size(), 2u);
    EXPECT_TRUE(kuiFake().sent("INSERT INTO O4SRV.EVNTMAP").empty());
}

TEST_F(KuiImport, TheShapeOfTheExportAndItsColumnRulesAreCheckedAndTheDetailNamesTheRule) {
    // Every refusal gives 007E@S, with a detail that names the column or element whose rule
    // failed.
    auto refused = [&](const KuiExport& e, const std::string& detail) {
        KuiRunResult r = import(e);
        EXPECT_EQ(r.message, "007E@S");
        EXPECT_EQ(r.detail, detail);
    };
    KuiExport e = KuiExport::situation("IMPSIT");
    e.drop("SOURCE");
    // Without SOURCE the row has 26 columns, one below the allowed range of 27 to 29.
    refused(e, "ROW: 26 columns; a situation row has 27 to 29");
    e = KuiExport::situation("IMPSIT");
    // FULLNAME and DISTRIBUTION stay as columns without values, and adding QIBCLASSID takes the
    // count to 30.
    e.set("FULLNAME", std::nullopt);
    e.set("DISTRIBUTION", std::nullopt);
    e.set("QIBCLASSID", "5140");
    refused(e, "ROW: 30 columns; a situation row has 27 to 29");
    // Back at 29 columns, the upper bound, the row is accepted and no detail is set.
    e.drop("QIBCLASSID");  // 29
    EXPECT_EQ(import(e).message, "005I@S@2@IMPSIT@HP");
    EXPECT_EQ(kuiFake().detail, "");
    // Dropping FULLNAME and adding EXTRA keeps 29 columns, so only the unknown column name is
    // refused.
    e.drop("FULLNAME");
    e.set("EXTRA", "1");
    refused(e, "EXTRA: not a column of a situation row");
    // The root element must be TABLE, and its first child must be the situation row ROW.
    KuiRunResult r = kuiRun({"-i", writeFile("t.xml", "<TABLES><ROW/></TABLES>")});
    EXPECT_EQ(r.message + " " + r.detail, "007E@S TABLE: the document's root element is TABLES, not TABLE");
    r = kuiRun({"-i", writeFile("t.xml", "<TABLE></TABLE>")});
    EXPECT_EQ(r.message + " " + r.detail, "007E@S ROW: the first element in TABLE is missing, not the situation row ROW");

    // Column rules refuse invalid values; "" marks a valid one.
    struct Case {
        const char* column;
        std::optional<std::string> value;
        const char* detail;
    } cases[] = {
        {"AUTOSTART", "*SYN", "AUTOSTART: \"*SYN\" marks a historical or enterprise situation, which cannot be imported"},
        {"AUTOSTART", std::nullopt, "AUTOSTART: (none) is not *YES or *NO"},
        {"AUTOSTART", "*NO", ""},
        {"ALERTLIST", "YES", "ALERTLIST: \"YES\" is not *YES, *NO or empty"},
        {"HUB", "X", "HUB: \"X\" is not Y, N or empty"},
        {"HUB", std::nullopt, ""},
        {"QIBSCOPE", "AB", "QIBSCOPE: \"AB\" is not one character"},
        {"QIBSCOPE", "A", ""},
        {"PDT", "*IF *VALUE EIB_Changes.Userid *EQ x",
         "PDT: \"*IF *VALUE EIB_Changes.Userid *EQ x\" uses EIB_Changes.Userid, which a situation may not"},
        {"PDT", std::nullopt, "PDT: a situation needs a formula"},
        {"REEV_TIME", "240000", "REEV_TIME: hour 24 is outside 00-23"},
        {"REEV_TIME", "000060", "REEV_TIME: second 60 is outside 00-59"},
        {"REEV_TIME", "235959", ""},
        {"REEV_TIME", "00150", "REEV_TIME: \"00150\" is not six digits HHMMSS"},
        {"REEV_TIME", "0a1500", "REEV_TIME: \"0a1500\" is not six digits HHMMSS"},
        {"REEV_DAYS", "1000", "REEV_DAYS: \"1000\" is not a number of at most 3 digits"},
        {"REEV_DAYS", "-1", "REEV_DAYS: \"-1\" is not a number of at most 3 digits"},
        {"REEV_DAYS", "999", ""},
        {"SITINFO", "SEV=Nope", "SITINFO: SEV \"Nope\" is not Fatal, Critical, Minor, Warning, Harmless, Informational "
                                "or Unknown"},
        {"SITNAME", std::nullopt, "SITNAME: a situation needs a name"},
        {"SITNAME", "A&B", "SITNAME: \"A&B\" holds \"&\", which a situation name may not"},
        {"SITNAME", "\xD0\x96urnal", "SITNAME: \"\xD0\x96urnal\" has characters outside Latin-1; such a name belongs "
                                    "in FULLNAME"},
        {"SITINFO", "~", ""},
    };
    // Each case starts from a fresh, valid export with one column changed, so any refusal comes
    // from that column alone.
    for (const Case& c : cases) {
        KuiExport one = KuiExport::situation("IMPSIT");
        one.set(c.column, c.value);
        KuiRunResult run = import(one);
        EXPECT_EQ(run.message, *c.detail ? "007E@S" : "005I@S@2@IMPSIT@HP") << c.column << "=" << c.value.value_or("(none)");
        EXPECT_EQ(run.detail, c.detail);
    }
    // The last case's SITINFO "~" is written empty.
    EXPECT_NE(definition().find(",\"\" ,\"IMPSIT\""), std::string::npos) << definition();
}

TEST_F(KuiImport, FileProblemsNameTheFileInUtf8AndANameBeyond511BytesIsTooLong) {
    // A missing file gives 011E@C with the path as given.
    EXPECT_EQ(kuiRun({"-i", dir + "/missing.xml"}).message, "011E@C@1@" + dir + "/missing.xml");
    std::string longName = dir + "/" + std::string(600, 'f');
    // A 600-byte file name is refused as too long (040E) before any attempt to open it.
    EXPECT_EQ(kuiRun({"-i", longName}).message, "040E@S@1@-i") << "a name beyond the buffer is too long";
    EXPECT_EQ(kuiRun({"-i", writeFile("empty.xml", "")}).message, "021E@C@1@" + dir + "/empty.xml");
    // A file that begins with "{AES256}" gives 026E. The name holding the two-byte UTF-8 character
    // is reported byte for byte.
    EXPECT_EQ(kuiRun({"-i", writeFile("s\xC3\xA9.xml", "{AES256}<TABLE/>")}).message, "026E@S@1@" + dir + "/s\xC3\xA9.xml");
    EXPECT_EQ(kuiRun({"-i", writeFile("bad.xml", "<TABLE><ROW></TABLE>")}).message, "017E@S@1@" + dir + "/bad.xml");
    // None of these file problems sends a statement.
    EXPECT_TRUE(kuiFake().statements.empty());

    // "/" followed by 511 bytes makes 512, one over the limit. At 511 bytes the length check
    // passes, and the run fails later when the file cannot be opened.
    KuiRunResult r = kuiRun({"-i", "/" + std::string(511, 'f')});
    EXPECT_EQ(r.message + " " + r.detail, "040E@S@1@-i -i: the file name has 512 bytes; at most 511 fit");
    EXPECT_EQ(kuiRun({"-i", "/" + std::string(510, 'f')}).message, "011E@C@1@/" + std::string(510, 'f'));
}

TEST_F(KuiImport, NameChecksOnTheServer) {
    KuiExport e = KuiExport::situation("IMPSIT");
    // A taken short name without a long name is refused before any statement is sent.
    kuiFake().situations.insert("IMPSIT");
    EXPECT_EQ(import(e).message, "004E@S@2@IMPSIT@HP");
    EXPECT_TRUE(kuiFake().statements.empty());

    // Taken short name, but the export carries a long name: a short name is
    // generated and used in every row.
    e.set("FULLNAME", "Imported situation with a long name");
    e.set("DISTRIBUTION", "NODE1");
    e.slots.push_back(kuiSlot("IMPSIT", "slot map"));
    KuiRunResult r = import(e);
    EXPECT_EQ(r.message, "005I@S@2@Imported situation with a long name@HP");
    // The long name cut at 31 bytes ends in "_", so it is cut again to 30: "Imported_" is 9 bytes,
    // "situation_" brings it to 19, "with_" to 24, "a_" to 26 and "long" to 30.
    const std::string generated = "Imported_situation_with_a_long";
    EXPECT_NE(definition().find("\"" + generated + "\""), std::string::npos) << definition();
    ASSERT_EQ(kuiFake().sent("INSERT INTO O4SRV.TOBJACCL(").size(), 1u);
    EXPECT_NE(kuiFake().sent("INSERT INTO O4SRV.TOBJACCL(")[0].find("\"" + generated + "\" ,\"5535\")"), std::string::npos);
    EXPECT_EQ(kuiFake().sent("<![CDATA[INSERT INTO O4SRV.TNAME").size(), 1u);
    ASSERT_EQ(kuiFake().sent("INSERT INTO O4SRV.EVNTMAP").size(), 1u);
    EXPECT_NE(kuiFake().sent("INSERT INTO O4SRV.EVNTMAP")[0].find("VALUES(\"" + generated + "\""), std::string::npos);

    // A long name already present in TNAME gives 009E, which quotes that long name.
    kuiFake().longNames["Imported situation with a long name"] = "OTHER";
    EXPECT_EQ(import(e).message, "009E@S@2@Imported situation with a long name@HP");
}

TEST_F(KuiImport, ALatinNameOfMoreThan31BytesIsCurtailedAndAnOldServerDropsALongName) {
    // The 30 ASCII bytes come first. Cutting at 31 bytes would split the final two-byte character,
    // so the cut is made at 30. A 025I message names the curtailed name.
    std::string name = "Capacity_of_the_data_disks_low\xC3\xA9";  // 31 characters, 32 bytes
    KuiExport e = KuiExport::situation(name);
    e.slots.push_back(kuiSlot(name.substr(0, 30), "m"));  // the slot names the curtailed name
    KuiRunResult r = import(e);
    EXPECT_EQ(r.message, "005I@S@2@" + name.substr(0, 30) + "@HP") << "cut before the two-byte character, not inside it";
    EXPECT_EQ(kuiFake().displayed, (std::vector<std::string>{"025I@S@1@" + name.substr(0, 30)}));
    // So is a name of more than 31 characters.
    e = KuiExport::situation("A situation name of more than 31 characters");
    EXPECT_EQ(import(e).message, "005I@S@2@A situation name of more than 3@HP");

    // An old server drops the long name with a warning.
    kuiFake().version = "06.10";
    e = KuiExport::situation("IMPSIT");
    e.set("FULLNAME", "Imported situation with a long name");
    EXPECT_EQ(import(e).message, "005I@S@2@IMPSIT@HP");
    EXPECT_EQ(kuiFake().displayed, (std::vector<std::string>{"098W"}));
    EXPECT_TRUE(kuiFake().sent("<![CDATA[INSERT INTO O4SRV.TNAME").empty());
}

TEST_F(KuiImport, TheEventDestinationIsCheckedWhateverTheCaseOfItsKeyAndDroppedWhenTheFacilityIsOff) {
    // GetEventID result 9: the TDST item is removed from SITINFO and the run ends with 034I
    // instead of 005I. Result 4 gives 014E@C.
    kuiFake().eventRc = 9;
    KuiExport e = KuiExport::situation("IMPSIT");
    e.set("SITINFO", "SEV=Minor;TDST=3");
    EXPECT_EQ(import(e).message, "034I@S@2@IMPSIT@HP");
    EXPECT_NE(definition().find("\"SEV=Minor;\""), std::string::npos) << definition();
    kuiFake().eventRc = 4;
    EXPECT_EQ(import(e).message, "014E@C");
    kuiFake().eventRc = 0;
    kuiFake().events = {"3"};
    // The prefix "SEV=Minor;TDST=3;ATOM=ZAG_DISK.MOUNT;" is 37 bytes. The item of 250 "x" and "=1"
    // adds 252, and normalising adds a final ";", which makes 290 bytes.
    e.set("SITINFO", "SEV=Minor;TDST=3;ATOM=ZAG_DISK.MOUNT;" + std::string(250, 'x') + "=1");
    KuiRunResult r = import(e);
    EXPECT_EQ(r.message, "007E@S") << "a validated SITINFO longer than its buffer is refused";
    EXPECT_EQ(r.detail, "SITINFO: 290 bytes once normalised; the column holds 255");

    // The destination is checked whatever the case of its key.
    e.set("SITINFO", "sev=Minor; tdst =9");
    r = import(e);
    EXPECT_EQ(r.message + " " + r.detail, "007E@S SITINFO: TDST \"9\" names a destination id the hub does not know");
    kuiFake().events = {"3", "9"};
    EXPECT_EQ(import(e).message, "005I@S@2@IMPSIT@HP");
    EXPECT_NE(definition().find("\"SEV=Minor;TDST=9;\""), std::string::npos) << definition();
}

TEST_F(KuiImport, SlotRowsAreCheckedBeforeAnythingIsWrittenThenWrittenInFileOrderUpToAFailure) {
    // Each case changes the second of two slot rows, so the detail names "slot row 2". When a case
    // is refused, no statement is sent, because all rows are checked before any is written.
    struct Case {
        std::function<void(KuiPairs&)> change;
        const char* detail;  // "": valid
    } cases[] = {
        {[](auto& s) { s.pop_back(); }, "slot row 2: 9 elements; a slot row has 10"},
        {[](auto& s) { s.emplace_back("EXTRA", "1"); }, "slot row 2: 11 elements; a slot row has 10"},
        {[](auto& s) { s[0].second = "OTHERSIT"; }, "slot row 2 ID: \"OTHERSIT\" is not the situation's name \"IMPSIT\""},
        {[](auto& s) { s[9].second = std::nullopt; }, "slot row 2 MAP: a slot row needs a map"},
        {[](auto& s) { s[4].first = "WHATEVER"; }, "slot row 2 WHATEVER: not an element of a slot row"},
        {[](auto& s) { s[4].first = "ID"; }, "slot row 2 ID: given twice"},
        {[](auto& s) { s[8].second = std::nullopt; }, ""},  // RESERVED may be empty
    };
    for (const Case& c : cases) {
        KuiExport e = KuiExport::situation("IMPSIT");
        e.slots.push_back(kuiSlot("IMPSIT", "m"));
        e.slots.push_back(kuiSlot("IMPSIT", "m"));
        c.change(e.slots[1]);
        KuiRunResult r = import(e);
        EXPECT_EQ(r.message, *c.detail ? "007E@S" : "005I@S@2@IMPSIT@HP");
        EXPECT_EQ(r.detail, c.detail);
        if (*c.detail) { EXPECT_TRUE(kuiFake().statements.empty()); }
    }

    // Valid slot rows are written in file order, and the writing stops at the
    // first failure.
    KuiExport e = KuiExport::situation("IMPSIT");
    // The map text keeps its quotes and "&" inside a CDATA section within an N'...' literal.
    e.slots.push_back(kuiSlot("IMPSIT", "<map a=\"1\">x & y</map>"));
    auto second = kuiSlot("IMPSIT", "it's ]]> here");
    // Rotating by 9 moves the tenth element, MAP, to the front.
    std::rotate(second.begin(), second.begin() + 9, second.end());  // MAP first: written by name, not position
    e.slots.push_back(second);
    EXPECT_EQ(import(e).rc, 0);
    std::vector<std::string> rows = kuiFake().sent("INSERT INTO O4SRV.EVNTMAP");
    ASSERT_EQ(rows.size(), 2u);
    // (Each column's value in the store: roundtrip_e2e compares the rows.)
    EXPECT_NE(rows[0].find(", \"\", N'<![CDATA[<map a=\"1\">x & y</map>]]>', \"2250\")"), std::string::npos) << rows[0];
    // The single quote is doubled for the literal, and "]]>" is split as "]]]]><![CDATA[>" so that
    // the CDATA section does not end early.
    EXPECT_NE(rows[1].find(", \"\", N'<![CDATA[it''s ]]]]><![CDATA[> here]]>', \"2250\")"), std::string::npos) << rows[1];

    // The first script answers only the first EVNTMAP insert, with success. The second script then
    // faults every later EVNTMAP insert.
    kuiFake().scripts.push_back({"INSERT INTO O4SRV.EVNTMAP", 0, kuiInsertReply(), 1});
    kuiFake().scripts.push_back({"INSERT INTO O4SRV.EVNTMAP", 0, kuiFaultReply()});
    EXPECT_EQ(import(e).message, "097E@S");
    EXPECT_EQ(kuiFake().sent("INSERT INTO O4SRV.EVNTMAP").size(), 2u);
    EXPECT_EQ(kuiFake().sent("<![CDATA[INSERT INTO O4SRV.TSITDESC").size(), 1u) << "rows written before stay";
}

TEST_F(KuiImport, AFailedInsertTakesBackEveryRowTheRunWroteNewestFirst) {
    KuiExport e = KuiExport::situation("IMPSIT");
    e.set("FULLNAME", "Imported \"quoted\" long name");
    e.set("DISTRIBUTION", "NODE1,NODE2");
    e.slots.push_back(kuiSlot("IMPSIT", "m1"));
    e.slots.push_back(kuiSlot("IMPSIT", "m2"));
    e.slots[1][2].second = "2";  // SEQUENCE
    // The first slot insert succeeds and the second faults. That leaves five rows to take back:
    // TSITDESC, TNAME, two TOBJACCL rows and EVNTMAP sequence 1.
    kuiFake().scripts.push_back({"INSERT INTO O4SRV.EVNTMAP", 0, kuiInsertReply(), 1});
    kuiFake().scripts.push_back({"INSERT INTO O4SRV.EVNTMAP", 0, kuiFaultReply(), 1});
    EXPECT_EQ(import(e).message, "097E@S");
    // Newest first; that every row goes, e2e_createsit's AnInsertTheStoreRefuses... reads in the store.
    std::vector<std::string> deletes = kuiFake().sent("DELETE");
    ASSERT_EQ(deletes.size(), 5u);
    EXPECT_EQ(deletes.front(), "DELETE FROM O4SRV.EVNTMAP WHERE ID = \"IMPSIT\" AND SEQUENCE = \"1\" AND TYPE = \"1\"");
    EXPECT_EQ(deletes.back(), "DELETE FROM O4SRV.TSITDESC WHERE SITNAME = \"IMPSIT\"");

    // A row that cannot be removed is told, with the situation's name; the
    // others are removed all the same. Nothing is taken back before a write.
    kuiFake().scripts.push_back({"INSERT INTO O4SRV.EVNTMAP", 0, kuiFaultReply()});
    kuiFake().scripts.push_back({"DELETE FROM O4SRV.TNAME", 4, ""});
    EXPECT_EQ(import(e).message, "041E@S@2@Imported \"quoted\" long name@HP");
    EXPECT_EQ(kuiFake().sent("DELETE").size(), 4u);
    // Put at the front, this script fails the first insert with rc 4. The run ends with 014E@C,
    // and no delete is sent because nothing had been written.
    kuiFake().scripts.insert(kuiFake().scripts.begin(), {"INSERT INTO O4SRV.TSITDESC", 4, ""});
    EXPECT_EQ(import(e).message, "014E@C");
    EXPECT_TRUE(kuiFake().sent("DELETE").empty());
}

}  // namespace
