// Creation from a base situation: the order of the name checks for old and
// new servers, long names, short-name generation, and the base's row and
// distribution.
#include "kuishort.h"
#include "kuitesting.h"

namespace {

// Every test in this group starts with the fake serving a base situation BASESIT that is
// distributed to NODE1 and LIST2.
class KuiBase : public KuiTest {
protected:
    void SetUp() override {
        KuiTest::SetUp();
        kuiServeBase("BASESIT", {"NODE1", "LIST2"});
    }
    // The first look-up of a run is the version query, so removing the front element leaves only
    // the name checks, in the order they were made.
    std::vector<std::string> lookups() const {
        std::vector<std::string> l = kuiFake().lookups;
        l.erase(l.begin());  // VERSION
        return l;
    }
};

// This name is 41 bytes. That is beyond the 31-byte limit, so it cannot serve as a short name
// itself.
const std::string kLongName = "Disk space on the database servers is low";

// Version 06.20 makes an old server. Here the names are checked only in TSITDESC, never in TNAME,
// and no TNAME row is written.
TEST_F(KuiBase, AnOldServerKnowsShortNamesOnly) {
    kuiFake().version = "06.20";
    EXPECT_EQ(kuiRun({"-s", "NEWSIT", "-b", "BASESIT"}).message, "005I@S@2@NEWSIT@HP");
    EXPECT_EQ(lookups(), (std::vector<std::string>{"TSITDESC:BASESIT", "TSITDESC:NEWSIT", "UADVISOR:BASESIT"}));
    EXPECT_TRUE(kuiFake().sent("<![CDATA[INSERT INTO O4SRV.TNAME").empty());

    // A long -s name is refused on an old server as soon as the version is known. The detail
    // quotes the first 40 bytes of the name, followed by "...".
    KuiRunResult r = kuiRun({"-s", kLongName, "-b", "BASESIT"});
    EXPECT_EQ(r.message, "037E@S");
    EXPECT_EQ(r.detail.rfind("-s: \"" + kLongName.substr(0, 40) + "...\" needs a generated short name", 0), 0u) << r.detail;
    EXPECT_EQ(kuiFake().lookups, (std::vector<std::string>{"VERSION"}));
    // The base name here is 38 bytes, so -b is refused as a long name on an old server as well.
    r = kuiRun({"-s", "NEWSIT", "-b", "Base situation with a rather long name"});
    EXPECT_EQ(r.message + " " + r.detail, "038E@S -b: \"Base situation with a rather long name\" is a long name: "
                                          "longer than 31 bytes or with characters outside Latin-1");
    // A new name equal to the base's name counts as existing and gives 004E. A base that cannot be
    // found gives 005E.
    EXPECT_EQ(kuiRun({"-s", "BASESIT", "-b", "BASESIT"}).message, "004E@S@2@BASESIT@HP");
    EXPECT_EQ(kuiRun({"-s", "NEWSIT", "-b", "NOSUCH"}).message, "005E@S@2@NOSUCH@HP");
}

// The fake's default version, 06.30, makes a new server. The order of look-ups is: the base
// through TNAME, the generated short name in TNAME and then in TSITDESC, the base's short name in
// TSITDESC, the long name in TNAME, and finally the UADVISOR check.
TEST_F(KuiBase, ANewServerChecksLongNamesToo) {
    const std::string longBase = "Base known by its long name only, on this hub";
    kuiFake().longNames[longBase] = "BASESIT";
    EXPECT_EQ(kuiRun({"-s", kLongName, "-b", longBase}).message, "005I@S@2@" + kLongName + "@HP");
    // Blanks become underscores and the text is cut at 31 bytes: "Disk_" is 5 bytes, "space_"
    // brings it to 11, "on_" to 14, "the_" to 18, "database_" to 27 and "serv" to 31.
    const std::string shortName = "Disk_space_on_the_database_serv";  // 31 bytes
    EXPECT_EQ(lookups(), (std::vector<std::string>{"TNAME:" + longBase, "TNAME:" + shortName, "TSITDESC:" + shortName,
                                                   "TSITDESC:BASESIT", "TNAME:" + kLongName, "UADVISOR:BASESIT"}));
    // Exactly one TNAME row is written. It links the generated short name to the long name, and
    // the long name is written as an N"..." literal.
    std::vector<std::string> tname = kuiFake().sent("<![CDATA[INSERT INTO O4SRV.TNAME");
    ASSERT_EQ(tname.size(), 1u);
    EXPECT_EQ(tname[0], "<![CDATA[INSERT INTO O4SRV.TNAME(ID,FULLNAME,OBJCLASS,LSTDATE,LSTUSRPRF,QIBCLASSID) VALUES (\"" +
                            shortName + "\", N\"" + kLongName + "\", \"5140\", \"\", \"&QIBUSER\", \"2012\")]]>");
    // The base is read under its short name.
    EXPECT_EQ(kuiFake().sent("SELECT NODEL")[0],
              "SELECT NODEL FROM O4SRV.TOBJACCL WHERE OBJNAME =\"BASESIT\" AND SYSTEM.PARMA('QIBNODE', 'QPANOSCOPE', 32)");
    // The expected select joins the names from kuiSituationColumns with bare commas, in their
    // listed order.
    std::string columns;
    for (const std::string& c : kuiSituationColumns()) columns += (columns.empty() ? "" : ",") + c;
    EXPECT_EQ(kuiFake().sent("SELECT ADVISE")[0],
              "SELECT " + columns + " FROM O4SRV.TSITDESC WHERE SITNAME =\"BASESIT\"");
}

// The refusal quotes the name as the user typed it, not the short name that TNAME resolves it to.
TEST_F(KuiBase, ExistingNamesAreRefusedWithTheNameTheUserGave) {
    kuiFake().longNames[kLongName] = "OTHER";
    EXPECT_EQ(kuiRun({"-s", kLongName, "-b", "BASESIT"}).message, "004E@S@2@" + kLongName + "@HP");
    // On a new server a short-looking name is also looked up in TNAME, so a full name equal to it
    // blocks it.
    kuiFake().longNames["NEWSIT"] = "SOMETHING";  // a full name is taken as a short name too
    EXPECT_EQ(kuiRun({"-s", "NEWSIT", "-b", "BASESIT"}).message, "004E@S@2@NEWSIT@HP");
    EXPECT_EQ(kuiRun({"-s", "NEWSIT", "-b", "NOSUCH"}).message, "005E@S@2@NOSUCH@HP");
    EXPECT_EQ(kuiFake().lookups.back(), "TNAME:NOSUCH") << "a new server looks the base up as a full name";
}

// An internal base is refused with 039E before any statement is sent.
TEST_F(KuiBase, InternalBasesAndMissingRowsAreRefused) {
    kuiServeBase("UADVISOR_ZAG", {});
    EXPECT_EQ(kuiRun({"-s", "NEWSIT", "-b", "UADVISOR_ZAG"}).message, "039E@S@1@UADVISOR_ZAG");
    EXPECT_TRUE(kuiFake().statements.empty());
    // GHOST passes the existence check, but the scripted empty reply to its row query turns it
    // into a missing base.
    kuiFake().situations.insert("GHOST");  // exists by name, but its row cannot be read
    kuiFake().scripts.insert(kuiFake().scripts.begin(),
                             {"WHERE SITNAME =\"GHOST\"", 0, kuiTableReply("O4SRV.TSITDESC", {})});
    EXPECT_EQ(kuiRun({"-s", "NEWSIT", "-b", "GHOST"}).message, "005E@S@2@GHOST@HP");
    // Scripts are put at the front because the first matching script answers a statement. A fault
    // reply gives 097E. A return code of 4 from the request gives 014E@C instead.
    kuiFake().scripts.insert(kuiFake().scripts.begin(), {"WHERE SITNAME =\"BASESIT\"", 0, kuiFaultReply()});
    EXPECT_EQ(kuiRun({"-s", "NEWSIT", "-b", "BASESIT"}).message, "097E@S");
    kuiFake().scripts.insert(kuiFake().scripts.begin(), {"WHERE SITNAME =\"BASESIT\"", 4, ""});
    EXPECT_EQ(kuiRun({"-s", "NEWSIT", "-b", "BASESIT"}).message, "014E@C");
    EXPECT_TRUE(kuiFake().sent("<![CDATA[INSERT").empty());
}

TEST_F(KuiBase, TheDistributionIsCopiedUnlessOneIsGivenAndSitinfoOverridesAreNot) {
    EXPECT_EQ(kuiRun({"-s", "NEWSIT", "-b", "BASESIT"}).rc, 0);
    // One TOBJACCL row is written per target, in the order of the base's distribution.
    std::vector<std::string> rows = kuiFake().sent("INSERT INTO O4SRV.TOBJACCL(");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_NE(rows[0].find("\"NODE1\""), std::string::npos);
    EXPECT_NE(rows[1].find("\"LIST2\""), std::string::npos);
    // The override items of the base's SITINFO are not copied.
    EXPECT_NE(definition().find("\"SEV=Critical;TFWD=Y;\""), std::string::npos) << definition();
    // A SITINFO given with -p replaces the base's value entirely. Of "SEV=Warning;OV=5", only
    // "SEV=Warning;" is written.
    EXPECT_EQ(kuiRun({"-s", "NEWSIT", "-b", "BASESIT", "-p", "SITINFO=SEV=Warning;OV=5"}).rc, 0);
    EXPECT_NE(definition().find("\"SEV=Warning;\""), std::string::npos) << definition();

    // A distribution of only blanks and a tab counts as given and empty. The base's NODEL is then
    // not read, and no TOBJACCL row is written.
    EXPECT_EQ(kuiRun({"-s", "NEWSIT", "-b", "BASESIT", "-p", "DISTRIBUTION= \t"}).rc, 0);
    EXPECT_TRUE(kuiFake().sent("SELECT NODEL").empty());
    EXPECT_TRUE(kuiFake().sent("INSERT INTO O4SRV.TOBJACCL(").empty());

    // "A, B" yields two targets; the blank after the comma adds no third row.
    EXPECT_EQ(kuiRun({"-s", "NEWSIT", "-b", "BASESIT", "-p", "DISTRIBUTION=A, B"}).rc, 0);
    EXPECT_EQ(kuiFake().sent("INSERT INTO O4SRV.TOBJACCL(").size(), 2u);

    // A long distribution keeps every target.
    std::vector<std::string> targets;
    // Ten names of 23 bytes and fifty of 24, plus 59 commas, come to 1489 characters.
    for (int i = 0; i < 60; i++) targets.push_back("MANAGED_SYSTEM_NUMBER_" + std::to_string(i));
    kuiServeBase("BIGBASE", targets);  // far more than 1023 characters
    EXPECT_EQ(kuiRun({"-s", "NEWSIT", "-b", "BIGBASE"}).rc, 0);
    rows = kuiFake().sent("INSERT INTO O4SRV.TOBJACCL(");
    ASSERT_EQ(rows.size(), 60u);
    EXPECT_NE(rows[59].find("\"MANAGED_SYSTEM_NUMBER_59\""), std::string::npos);

    // When the distribution query fails, the run stops with 097E before writing any row.
    kuiFake().scripts.insert(kuiFake().scripts.begin(), {"SELECT NODEL", 0, kuiFaultReply()});
    EXPECT_EQ(kuiRun({"-s", "NEWSIT", "-b", "BASESIT"}).message, "097E@S")
        << "an error answer must not pass for a base without distribution";
    EXPECT_TRUE(kuiFake().sent("<![CDATA[INSERT").empty());
}

// These tests call generateShortName directly, after setting the globals longSitName and
// basesitShortName with kuiReplace.
class KuiShortName : public KuiTest {
protected:
    // Generates a short name for `longName` on a base-situation run.
    int generate(const std::string& longName, std::string* out) {
        kuiReplace(longSitName, longName.c_str());
        kuiReplace(basesitShortName, "BASESIT");
        std::vector<char> buf(KUI_MSGBUF_SIZE);
        char name[KUI_GEN_NAME_SIZE] = "";
        // The return code is returned, and errCode is left for the test to check. The name buffer
        // receives the generated name, or stays empty.
        int rc = generateShortName(name, nullptr, buf.data(), nullptr);
        *out = name;
        return rc;
    }
};

TEST_F(KuiShortName, AFreeReadableFormIsUsedAsItIs) {
    std::string out;
    // Case is kept and every blank becomes its own underscore. The cut falls at 31 bytes:
    // "cpu_busy__on___all__hosts_of_" is 29 bytes, and "th" makes 31.
    EXPECT_EQ(generate("cpu busy  on   all  hosts of the east region", &out), 0);
    EXPECT_EQ(out, "cpu_busy__on___all__hosts_of_th");
    EXPECT_EQ(generate("Trailing blanks are cut at the end     x", &out), 0);
    EXPECT_EQ(out, "Trailing_blanks_are_cut_at_the");  // 31 bytes ended in "_": cut to 30
    // "1_digit_first_and_short_enough_" is 31 bytes ending in "_", so it is cut to 30 bytes. The Z
    // is then inserted in front, giving 31.
    EXPECT_EQ(generate("1 digit first and short enough here", &out), 0);
    EXPECT_EQ(out, "Z1_digit_first_and_short_enough") << "30 bytes or fewer: the Z is inserted";
    // "9_digit_first_but_with_a_traili" is already 31 bytes, so the leading digit is overwritten
    // by Z instead of having a Z inserted before it.
    EXPECT_EQ(generate("9 digit first but with a trailing   x", &out), 0);
    EXPECT_EQ(out, "Z_digit_first_but_with_a_traili") << "31 bytes: the Z replaces the digit";
    // The form "_starts_with_underscore_ends__" loses both trailing underscores and is left with
    // 28 bytes. The leading underscore then gets a Z in front, giving 29 bytes.
    EXPECT_EQ(generate("_starts with underscore ends_ ", &out), 0);
    EXPECT_EQ(out, "Z_starts_with_underscore_ends") << "30 bytes or fewer: the Z is inserted";
    // No identifier is drawn while the readable form is free.
    EXPECT_EQ(kuiFake().uuids, 0);
}

TEST_F(KuiShortName, ATakenNameGetsAPrefixAndAnIdentifierAndAFailingQueryStopsGeneration) {
    // Because the readable form is taken, it is cut to the 15-byte prefix "cpu_busy_on_all", and
    // the first identifier of 16 bytes is appended, giving 31.
    kuiFake().situations.insert("cpu_busy_on_all_hosts_of_the_ea");
    std::string out;
    EXPECT_EQ(generate("cpu busy on all hosts of the east region", &out), 0);
    EXPECT_EQ(out, "cpu_busy_on_all" + std::string("ID00000000000001"));
    // Short names: the prefix is padded with "_"; taken identifiers are replaced.
    kuiFake().forced["TSITDESC"] = {0, 0};  // readable form and first identifier taken
    EXPECT_EQ(generate("short name " + std::string(25, ' ') + "x", &out), 0);
    EXPECT_EQ(out, "short_name_____ID00000000000003");
    EXPECT_EQ(out.size(), 31u);
    // A taken name is taken whether TNAME or TSITDESC holds it.
    kuiFake().longNames["cpu_busy_on_all_hosts_of_the_ea"] = "X";
    kuiFake().situations.clear();
    EXPECT_EQ(generate("cpu busy on all hosts of the east region", &out), 0);
    EXPECT_EQ(out, "cpu_busy_on_allID00000000000004");

    // A failing query stops generation.
    kuiResetFake();
    kuiFake().situations.insert("cpu_busy_on_all_hosts_of_the_ea");
    // A look-up that answers 7, which is neither "exists" nor absent, ends generation with a
    // server error.
    kuiFake().forced["TSITDESC"] = {0, 7};
    EXPECT_EQ(generate("cpu busy on all hosts of the east region", &out), KUIR_SERVER);
    EXPECT_EQ(errCode, KUIE_SERVER);
    kuiFake().forced["TNAME"] = {4};
    EXPECT_EQ(generate("cpu busy on all hosts of the east region", &out), KUIR_COMM);
    EXPECT_EQ(errCode, KUIE_COMM);
    // A server that calls every name taken does not keep the command looping.
    kuiFake().forced["TSITDESC"] = std::vector<int>(200, 0);
    EXPECT_EQ(generate("cpu busy on all hosts of the east region", &out), KUIR_INTERNAL);
    EXPECT_EQ(errCode, KUIE_INTERNAL);
}

TEST_F(KuiShortName, NonLatinNamesArePrefixedWithTheAffinity) {
    // Japanese text: three bytes a character.
    const std::string name = "\xE3\x83\x87\xE3\x82\xA3\xE3\x82\xB9\xE3\x82\xAF\xE4\xB8\x8D\xE8\xB6\xB3";
    // Here the base's AFFINITIES value supplies the prefix: "%XYZ.ZAG#01" becomes "ZXYZ_ZAG_01",
    // which is padded with underscores to 15 bytes.
    kuiFake().scripts.push_back({"SELECT AFFINITIES", 0, kuiTableReply("O4SRV.TSITDESC", {{{"AFFINITIES", "%XYZ.ZAG#01"}}})});
    std::string out;
    EXPECT_EQ(generate(name, &out), 0);
    EXPECT_EQ(out, "ZXYZ_ZAG_01____ID00000000000001");
    ASSERT_EQ(kuiFake().sent("SELECT AFFINITIES").size(), 1u);
    EXPECT_EQ(kuiFake().sent("SELECT AFFINITIES")[0], "SELECT AFFINITIES FROM O4SRV.TSITDESC WHERE SITNAME = \"BASESIT\"");
    // An empty AFFINITIES value gives the prefix Z followed by fourteen zeros.
    kuiFake().scripts[0].reply = kuiTableReply("O4SRV.TSITDESC", {{{"AFFINITIES", ""}}});
    EXPECT_EQ(generate(name, &out), 0);
    EXPECT_EQ(out, "Z00000000000000ID00000000000002");
    // When the base's row is missing, generation fails with KUIR_ABSENT and errCode
    // KUIE_NOSUCHBASE.
    kuiFake().scripts[0].reply = kuiTableReply("O4SRV.TSITDESC", {});
    EXPECT_EQ(generate(name, &out), KUIR_ABSENT);
    EXPECT_EQ(errCode, KUIE_NOSUCHBASE);
    // The cut at 31 bytes never splits a character: the readable form ends
    // before the three-byte character that would straddle it.
    EXPECT_EQ(generate("Latin characters first, then \xE3\x83\x87", &out), 0);
    EXPECT_EQ(out, "Latin_characters_first,_then");
}

}  // namespace
