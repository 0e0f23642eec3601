// The run flow of createsit: result messages, the login check, the option
// checks and property validation.
#include "system/kglcnmnt.h"
#include "kuitesting.h"

namespace {

// Fixture in which the double serves BASESIT, with NODE1 and NODE2 as its distribution targets,
// before each test.
class KuiRun : public KuiTest {
protected:
    // Runs a copy of BASESIT named NEWSIT with the given -p pairs.
    KuiRunResult copyWith(const std::vector<std::string>& pairs) {
        std::vector<std::string> args = {"-s", "NEWSIT", "-b", "BASESIT"};
        // -p is added only for a non-empty list, so copyWith({}) runs a plain copy with no
        // property list.
        if (!pairs.empty()) args.push_back("-p");
        args.insert(args.end(), pairs.begin(), pairs.end());
        return kuiRun(args);
    }
    void SetUp() override {
        KuiTest::SetUp();
        kuiServeBase("BASESIT", {"NODE1", "NODE2"});
    }
};

// Each case pairs an argument list with the coded message its run must end with.
TEST_F(KuiRun, OptionCombinationsAndBlankNamesAreCheckedInOrderBeforeAnyLookUp) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{}, "006E@S"},
        {{"-s", "NEWSIT"}, "001E@S"},
        {{"-b", "BASESIT"}, "006E@S"},
        {{"-i", "f.xml", "-b", "BASESIT"}, "015E@S"},
        {{"-I", "f.xml", "--PROPERTY", "DESC=x"}, "015E@S"},            // options in any case
        {{"-s", "-b", "BASESIT"}, "001E@S"},                            // "-b" became the name
        {{"-s", "NEWSIT", "-p", "DESC=x", "-b", "BASESIT"}, "002E@S"},  // -p must be last
        {{"-s", "NEWSIT", "-b", "BASESIT", "-p"}, "002E@S"},
        {{"-s", "NEWSIT", "-b", "BASESIT", "-p", "=x"}, "002E@S"},
        {{"-s", "NEWSIT", "-b", "BASESIT", "-p", "DESC=a", "-p", "ADVICE=b"}, "002E@S"},  // a second -p
        {{"-s", "NEWSIT", "-b", "BASESIT", "-p", "A=1", "B=2", "C=3", "D=4", "E=5", "F=6", "G=7", "H=8"}, "002E@S"},
        {{"-s", std::string(257, 'N'), "-b", "BASESIT"}, "035E@S"},
        {{"-s", "NEWSIT", "-b", std::string(257, 'B')}, "036E@S"},
        {{"-s", "", "-b", "BASESIT"}, "001E@S"},  // blank names are refused like missing ones
        {{"-s", "   ", "-b", "BASESIT"}, "001E@S"},
        {{"-s", "\t", "-b", "BASESIT"}, "001E@S"},
        {{"-s", "NEWSIT", "-b", "BASESIT", "--atomic"}, "051E@S"},  // sets are of files
        {{"-i", "a.xml", "b.xml", "-s", "NEWSIT"}, "015E@S"},
    };
    for (const Case& c : cases) {
        // The argument list is printed with any failure, so a failing case in the table can be
        // found.
        SCOPED_TRACE(testing::PrintToString(c.args));
        KuiRunResult r = kuiRun(c.args);
        EXPECT_EQ(r.message, c.message);
        EXPECT_NE(r.rc, 0);
        // Empty look-up and statement records show that each refusal happens before the base
        // situation is read.
        EXPECT_TRUE(kuiFake().lookups.empty());
        EXPECT_TRUE(kuiFake().statements.empty());
    }
}

TEST_F(KuiRun, SituationNamesAreTrimmedAndAtMost256BytesAfterConversion) {
    // Two leading spaces and one trailing space are trimmed, and the 254 N's that remain appear in
    // the success message.
    KuiRunResult r = kuiRun({"-s", "  " + std::string(254, 'N') + " ", "-b", "BASESIT"});
    EXPECT_EQ(r.message, "005I@S@2@" + std::string(254, 'N') + "@HP");
    // 128 two-byte characters: 256 bytes in UTF-8 pass, one more fails.
    std::string latin;
    // "\xC3\xA9" is two bytes in UTF-8: 128 of them make 256 bytes, and one more "x" gives 257,
    // refused with the same code as 257 ASCII N's in the option table.
    for (int i = 0; i < 128; i++) latin += "\xC3\xA9";
    EXPECT_EQ(kuiRun({"-s", latin, "-b", "BASESIT"}).message, "005I@S@2@" + latin + "@HP");
    EXPECT_EQ(kuiRun({"-s", latin + "x", "-b", "BASESIT"}).message, "035E@S");
}

TEST_F(KuiRun, IntervalValuesAreCheckedAndWritten) {
    const std::pair<const char*, const char*> bad[] = {
        {"INTERVAL=1/240000", "hour 24 is outside 00-23"},
        {"INTERVAL=1/006000", "minute 60 is outside 00-59"},
        {"INTERVAL=1234/00010", "days \"1234\" are not a number of at most 3 digits"},
        {"INTERVAL=12/0001", "time \"0001\" is not six digits HHMMSS"},
        {"INTERVAL=000500", "\"000500\" is not DDD/HHMMSS"},
        {"INTERVAL=a/000100", "days \"a\" are not a number of at most 3 digits"},
        {"INTERVAL=0/00010x", "time \"00010x\" is not six digits HHMMSS"},
        {"INTERVAL=000/0005000", "\"000/0005000\" is not DDD/HHMMSS"}};
    // Every bad value gives 016E@S, and the detail starts "-p INTERVAL: " followed by the reason.
    for (auto [p, detail] : bad) {
        KuiRunResult r = copyWith({p});
        EXPECT_EQ(r.message, "016E@S") << p;
        EXPECT_EQ(r.detail, std::string("-p INTERVAL: ") + detail);
    }
    KuiRunResult r = copyWith({"INTERVAL=000/000500"});
    EXPECT_EQ(r.message, "005I@S@2@NEWSIT@HP");
    // Days and time are written side by side as REEV_DAYS and REEV_TIME, and the days keep the
    // given form "000".
    EXPECT_NE(definition().find("\"000\" ,\"000500\""), std::string::npos) << definition();  // REEV_DAYS, REEV_TIME
    EXPECT_EQ(definition().find("BASESIT"), std::string::npos) << "the base name must not survive in the new row";
    // Empty days before the slash are accepted and written as "0".
    EXPECT_EQ(copyWith({"INTERVAL=/000100"}).rc, 0);
    EXPECT_NE(definition().find("\"0\" ,\"000100\""), std::string::npos) << definition();
    // The lower-case property name is accepted, and 0 days with time 000000 are written as given.
    EXPECT_EQ(copyWith({"interval=0/000000"}).rc, 0);  // names are upper-cased
    EXPECT_NE(definition().find("\"0\" ,\"000000\""), std::string::npos);
}

TEST_F(KuiRun, PropertiesReplaceTheBaseColumns) {
    // Each pair replaces one base column: desc sets TEXT, an empty ACTION gives CMD "*NONE",
    // RUNONSTART=No gives AUTOSTART "*NO", FORMULA sets PDT, and ADVICE sets ADVISE.
    EXPECT_EQ(copyWith({"desc=A \"quoted\" ]]> text", "ACTION=", "RUNONSTART=No", "FORMULA=*IF x==1", "ADVICE=Call=me"})
                  .message,
              "005I@S@2@NEWSIT@HP");
    std::string def = definition();
    // Inside the CDATA-wrapped statement, quotes in a value are doubled and "]]>" is split, so "A
    // "quoted" ]]> text" is stored whole.
    EXPECT_NE(def.find("N\"A \"\"quoted\"\" ]]]]><![CDATA[> text\""), std::string::npos) << def;  // TEXT, escaped
    EXPECT_NE(def.find("N\"*NONE\""), std::string::npos);                         // CMD
    EXPECT_NE(def.find("\"*NO\""), std::string::npos);                            // AUTOSTART
    EXPECT_NE(def.find("N\"*IF x==1\""), std::string::npos);                      // PDT
    EXPECT_NE(def.find("N\"Call=me\""), std::string::npos);                       // ADVISE keeps the second "="
    // The base TEXT "CPU busy" is gone once desc replaces it.
    EXPECT_EQ(def.find("CPU busy"), std::string::npos);
}

TEST_F(KuiRun, RejectedPropertiesNameTheirErrorAndTooLongValuesTheProperty) {
    struct Case {
        std::string pair;
        const char* message;
        const char* detail;
    } cases[] = {
        {"RUNONSTART=y", "024E@S", "-p RUNONSTART: \"y\" is not YES or NO"},
        {"RUNONSTART=", "024E@S", "-p RUNONSTART: \"\" is not YES or NO"},
        {"FORMULA=", "022E@S", "-p FORMULA: a formula may not be empty"},
        {"TEXT=x", "019E@S", "-p TEXT: not a property name"},
        {"SITINFO=SEV=Bad", "027E@S",
         "-p SITINFO: SEV \"Bad\" is not Fatal, Critical, Minor, Warning, Harmless, Informational or Unknown"},
        {"SITINFO=TFWD=maybe", "028E@S", "-p SITINFO: TFWD \"maybe\" is not Y or N"},
        {"SITINFO=ATOM=1x", "030E@S", "-p SITINFO: ATOM \"1x\" is not an attribute name (NAME or TABLE.NAME)"},
        {"SITINFO=COUNT=0", "031E@S", "-p SITINFO: COUNT \"0\" is not a positive number of at most 9 digits"},
        {"SITINFO=SEV", "032E@S",
         "-p SITINFO: \"SEV\" has an item without \"=\", with an empty key or a key given twice"},
        // Values longer than their columns; a value whose UTF-8 form does
        // not fit the conversion buffer is refused, not cut.
        {"DESCRIPTION=" + std::string(1025, 'd'), "040E@S@1@-p DESCRIPTION", "-p DESCRIPTION: 1025 bytes; at most 1024 fit"},
        {"desc=" + std::string(1023, 'd') + "\xC3\xA9", "040E@S@1@-p DESC", "-p DESC: 1025 bytes; at most 1024 fit"},
        {"DESC=" + std::string(2048, 'd'), "040E@S@1@-p DESC", "-p DESC: its UTF-8 form has more than 2047 bytes"},
        {"DESC=" + std::string(1024, 'd'), "005I@S@2@NEWSIT@HP", ""},
        {"ADVICE=" + std::string(2048, 'a'), "040E@S@1@-p ADVICE", "-p ADVICE: its UTF-8 form has more than 2047 bytes"},
        {"ACTION=" + std::string(2001, 'a'), "040E@S@1@-p ACTION", "-p ACTION: 2001 bytes; at most 2000 fit"},
        {"SITINFO=" + std::string(250, 'K') + "=1;A=1", "040E@S@1@-p SITINFO", "-p SITINFO: 257 bytes; at most 256 fit"},
        {"SITINFO=" + std::string(250, 'K') + "=1;A=", "005I@S@2@NEWSIT@HP", ""},
    };
    // The SITINFO length cases count the stored form, which ends each item with ";" as the TDST
    // test shows: 250 K's + "=1;A=1" is 256 bytes plus ";" = 257, refused, while "A=" gives 256
    // and passes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pair.substr(0, 20));
        KuiRunResult r = copyWith({c.pair});
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.detail, c.detail);
        // Index 3 of a coded message is its severity letter, for example "040E@S" against
        // "005I@S", so only refused runs must have sent no statement.
        if (c.message[3] == 'E') {
            EXPECT_TRUE(kuiFake().statements.empty());
        }
    }
    // An empty name counts only within the counted pairs.
    KuiRunResult r = copyWith({"=x", "DESC=y"});
    EXPECT_EQ(r.message + " " + r.detail, "019E@S -p: \"=x\" names no property");
    EXPECT_EQ(copyWith({"DESC=y", "=x"}).message, "005I@S@2@NEWSIT@HP");
}

TEST_F(KuiRun, EventDestinationsAreFetchedWhenTdstOccursAnywhereInAnyCase) {
    // The double knows destination ids 0 and 7 only.
    kuiFake().events = {"0", "7"};
    EXPECT_EQ(copyWith({"SITINFO=sev=minor;TDST=7, 0;COUNT=003"}).rc, 0);
    // The stored SITINFO is normalised: the severity becomes "Minor", the space in "7, 0" is
    // dropped, COUNT "003" becomes "3", and every item ends with ";".
    EXPECT_NE(definition().find("\"SEV=Minor;TDST=7,0;COUNT=3;\""), std::string::npos) << definition();
    KuiRunResult r = copyWith({"SITINFO=TDST=9"});
    EXPECT_EQ(r.message + " " + r.detail, "029E@S -p SITINFO: TDST \"9\" names a destination id the hub does not know");
    // TDST in a DESC value still triggers the EVENTS fetch, which the next line finds as the first
    // look-up.
    EXPECT_EQ(copyWith({"DESC=mentions TDST"}).rc, 0);
    EXPECT_EQ(kuiFake().lookups.at(0), "EVENTS");
    // The key in any letter case (e2e_createsit: "tdst=1" is stored as
    // "TDST=1"), a value is no key.
    r = copyWith({"SITINFO=SEV=Minor; Tdst = 9"});
    // Only the key is trimmed and upper-cased: the value keeps its leading space, so " 9" is
    // checked and refused.
    EXPECT_EQ(r.message + " " + r.detail, "029E@S -p SITINFO: TDST \" 9\" names a destination id the hub does not know");
    // "tdst" as the value of ATOM is no TDST key, so the run succeeds.
    EXPECT_EQ(copyWith({"SITINFO=SEV=Minor;ATOM=tdst"}).rc, 0);
    // Each return code of the event fetch maps to its own coded message, whatever the letter case
    // of the key.
    for (auto [rc, message] : {std::pair{9, "033E@S"}, {7, "097E@S"}, {4, "014E@C"}, {8, "099E@S"}}) {
        kuiFake().eventRc = rc;
        EXPECT_EQ(copyWith({"SITINFO=TDST=0"}).message, message) << rc;
        EXPECT_EQ(copyWith({"SITINFO=tdst=0"}).message, message) << rc;
    }
}

TEST_F(KuiRun, ANameOfMoreThan31BytesGetsAShortNameThatSplitsNoCharacter) {
    std::string name, fifteen, seven;
    // Twenty two-byte characters make a 40-byte name, over the 31-byte limit.
    for (int i = 0; i < 20; i++) name += "\xC3\xA9";  // 20 characters, 40 bytes
    for (int i = 0; i < 15; i++) fifteen += "\xC3\xA9";
    for (int i = 0; i < 7; i++) seven += "\xC3\xA9";
    EXPECT_EQ(kuiRun({"-s", name, "-b", "BASESIT"}).message, "005I@S@2@" + name + "@HP");
    // The short name is the first 15 characters, 30 bytes: a 16th would make 32, over 31, and the
    // cut never falls inside a character.
    EXPECT_NE(definition().find("\"" + fifteen + "\""), std::string::npos) << definition();
    // (Its long-name row: e2e_createsit's DestinationsAndNamesAreChecked...)
    // Its readable form taken: 7 characters fill 14 bytes of the 15-byte
    // prefix, the 15th is "_", then the identifier: 31 bytes.
    kuiFake().situations.insert(fifteen);
    EXPECT_EQ(kuiRun({"-s", name, "-b", "BASESIT"}).rc, 0);
    EXPECT_NE(definition().find("\"" + seven + "_ID00000000000001\""), std::string::npos) << definition();
    // With the server at 06.20, a name that needs a generated short name is refused with 037E@S.
    kuiFake().version = "06.20";
    EXPECT_EQ(kuiRun({"-s", name, "-b", "BASESIT"}).message, "037E@S");
    // "&" never reaches a short name: such a name is a long one, or too new
    // for an old server.
    KuiRunResult r = kuiRun({"-s", "A&B", "-b", "BASESIT"});
    EXPECT_EQ(r.message, "037E@S");
    EXPECT_NE(r.detail.find("-s: \"A&B\" needs a generated short name"), std::string::npos) << r.detail;
    // At 06.30, each "&" and space becomes "_": "R&D team & ops" gives "R_D_team___ops", 14 bytes.
    kuiFake().version = "06.30";
    EXPECT_EQ(kuiRun({"-s", "R&D team & ops", "-b", "BASESIT"}).rc, 0);
    EXPECT_NE(definition().find("\"R_D_team___ops\""), std::string::npos) << definition();
}

TEST(KuiInventory, TheModuleDescribesItselfToTheInventory) {
    // After cnt1entd returns 0, the query finds an entry named createsit and returns null for a
    // name it does not hold.
    EXPECT_EQ(cnt1entd(), 0);
    const KGL_Contents* c = kglcnqry("createsit");
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->name, "createsit");
    EXPECT_EQ(kglcnqry("nothing"), nullptr);
}

}  // namespace
