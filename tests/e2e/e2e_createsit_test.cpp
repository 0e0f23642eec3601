// End to end: opcli createsit against a running vemsd, the rows it leaves
// in the hub store, and the messages of the failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>

#include "e2efix.h"

using namespace e2e;

namespace {

// Long enough that createsit stores it under a generated short name: the first test finds that
// name through O4SRV.TNAME and checks it is at most 31 bytes.
const std::string kLongName = "E2E_situation_with_a_rather_long_name";  // 37 characters

// Quotes the table name because names such as O4SRV.TSITDESC hold a dot. It gives the count as
// text, or "" when the query fails, because scalar returns "" for no rows and query drops its rows
// on an error.
std::string count(const fs::path& store, const std::string& table) {
    return scalar(store, "SELECT COUNT(*) FROM \"" + table + "\"");
}

// The fixture's login and createsit both run opcli with opcliHome, which opcli() passes as
// OPCLI_HOME. A createsit therefore runs with the same opcli home that the test's login used.
class CreatesitE2E : public OneHub {
protected:
    // The default is the password that Vemsd::start gives the hub as --admin-password. The
    // fresh-store test passes the random one instead.
    Outcome login(const std::string& password = kAdminPassword) {
        return opcliLogin(opcliHome, hub->url(), "sysadmin", password);
    }
    // Takes args by value, so putting the subcommand in front leaves the caller's vector
    // unchanged.
    Outcome createsit(std::vector<std::string> args) {
        args.insert(args.begin(), "createsit");
        return opcli(opcliHome, args);
    }

    fs::path opcliHome = tmp.path() / "opcli";
};

TEST_F(CreatesitE2E, CreationFromABaseWritesTheDefinitionAndDistributionThroughTheGateway) {
    Outcome r = login();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Logged in to HUB_MAIN as sysadmin.\n");
    const fs::path store = hub->store();
    // Sorts the NODEL rows so that two situations' distribution lists compare equal whatever order
    // their rows were inserted in.
    auto distOf = [&](const std::string& name) {
        return query(store, "SELECT NODEL FROM \"O4SRV.TOBJACCL\" WHERE OBJNAME = '" + name + "' ORDER BY NODEL");
    };
    // The base must have distribution rows. Otherwise the check that the copy's list equals the
    // base's would pass with two empty lists.
    ASSERT_FALSE(distOf("ZAG_CPU_Busy").empty());

    // The test expects INTERVAL=000/000500 to be split into REEV_DAYS "000" and REEV_TIME
    // "000500", and DESC to land in TEXT.
    r = createsit({"-s", "E2E_NEW", "-b", "ZAG_CPU_Busy", "-p", "INTERVAL=000/000500", "DESC=Made end to end"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("CSIT005I"), std::string::npos) << r.out;
    // The fourth column compares E2E_NEW's PDT with the base's PDT. A true comparison reads as 1,
    // so "|1" shows the predicate was copied unchanged.
    EXPECT_EQ(query(store, "SELECT REEV_DAYS, REEV_TIME, TEXT, PDT = (SELECT PDT FROM \"O4SRV.TSITDESC\" "
                           "WHERE SITNAME = 'ZAG_CPU_Busy') FROM \"O4SRV.TSITDESC\" WHERE SITNAME = 'E2E_NEW'"),
              std::vector<std::string>{"000|000500|Made end to end|1"});
    EXPECT_EQ(distOf("E2E_NEW"), distOf("ZAG_CPU_Busy"));
    // The same name again: message 4, and still one row.
    r = createsit({"-s", "E2E_NEW", "-b", "ZAG_CPU_Busy"});
    // Status 1 and not 2: a name that is already taken is not counted as a command-line mistake.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("CSIT004E"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM \"O4SRV.TSITDESC\" WHERE SITNAME = 'E2E_NEW'"), "1");

    // A long name gets a generated short name and a long-name row.
    ASSERT_EQ(createsit({"-s", kLongName, "-b", "ZAG_CPU_Busy"}).status, 0);
    // The generated short name is found through the long-name row, whose FULLNAME holds what was
    // typed.
    std::string shortName = scalar(store, "SELECT ID FROM \"O4SRV.TNAME\" WHERE FULLNAME = '" + kLongName + "'");
    ASSERT_FALSE(shortName.empty());
    EXPECT_LE(shortName.size(), 31u);
    EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM \"O4SRV.TSITDESC\" WHERE SITNAME = '" + shortName + "'"), "1");
    EXPECT_EQ(distOf(shortName), distOf("ZAG_CPU_Busy"));
}

TEST_F(CreatesitE2E, ExportFilesLandWithDistributionLongNameSlotsAndSpecialCharacters) {
    ASSERT_EQ(login().status, 0);
    const fs::path exports = fs::path(sourceDir()) / "data" / "export";
    // Each export must succeed. The ASSERT stops at the first failure and names the file that
    // failed.
    for (const char* f : {"cpu_busy.xml", "disk_space_long_name.xml", "process_missing_slots.xml"}) {
        Outcome r = createsit({"-i", (exports / f).string()});
        ASSERT_EQ(r.status, 0) << f << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find("CSIT005I"), std::string::npos) << r.out;
    }
    const fs::path store = hub->store();
    // The join yields one row per distribution entry. A single expected row means the file's only
    // target is *ZAG_HOSTS.
    EXPECT_EQ(query(store, "SELECT REEV_TIME, TEXT, NODEL FROM \"O4SRV.TSITDESC\" JOIN \"O4SRV.TOBJACCL\" "
                           "ON OBJNAME = SITNAME WHERE SITNAME = 'Zag_CPU_Busy_Critical'"),
              std::vector<std::string>{"000200|Processor busy above 95 percent on a ZAG host|*ZAG_HOSTS"});
    // The long full name must have a TNAME row whose ID also keys a TSITDESC row, and that ID must
    // be the expected short form.
    EXPECT_EQ(query(store, "SELECT ID FROM \"O4SRV.TNAME\" JOIN \"O4SRV.TSITDESC\" ON SITNAME = ID WHERE FULLNAME = "
                           "'Disk space low on any mounted file system of the database hosts'"),
              std::vector<std::string>{"Disk_space_low_on_any_mounted"});
    // Rows come back as "SEQUENCE|MAP", so the first slot row starts with "1|" followed by its
    // XML.
    std::vector<std::string> slots =
        query(store, "SELECT SEQUENCE, MAP FROM \"O4SRV.EVNTMAP\" WHERE ID = 'Zag_Process_Missing' ORDER BY SEQUENCE");
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_NE(slots[0].find("1|<situation name=\"Zag_Process_Missing\"><slot name=\"process\""), std::string::npos)
        << slots[0];
    // The &{...} reference is stored as written and is not expanded when the situation is created.
    EXPECT_EQ(scalar(store, "SELECT CMD FROM \"O4SRV.TSITDESC\" WHERE SITNAME = 'Zag_Process_Missing'"),
              "echo backupd missing on &{ZAG_PROCESS.Origin_Node}");

    // Values holding a double quote, an ampersand or a less-than sign land
    // as they are.
    std::string text = readFile(exports / "cpu_busy.xml");
    // The situation is renamed so it does not collide with Zag_CPU_Busy_Critical, which was
    // created from the same file above.
    text = std::regex_replace(text, std::regex("Zag_CPU_Busy_Critical"), "E2E_Quoted");
    // TEXT carries XML entities, which must be decoded. ADVISE carries raw characters inside
    // CDATA, which must be kept. Both are expected in the store unescaped.
    text = std::regex_replace(text, std::regex("<TEXT>[^<]*</TEXT>"),
                              "<TEXT>Say &quot;hi&quot; &amp; wave &lt;bye&gt;</TEXT>");
    text = std::regex_replace(text, std::regex("<ADVISE>[^<]*</ADVISE>"),
                              "<ADVISE><![CDATA[If a<b & \"c\" then 'd']]></ADVISE>");
    writeFile(tmp.path() / "quoted.xml", text);
    Outcome r = createsit({"-i", (tmp.path() / "quoted.xml").string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(query(store, "SELECT TEXT, ADVISE FROM \"O4SRV.TSITDESC\" WHERE SITNAME = 'E2E_Quoted'"),
              std::vector<std::string>{"Say \"hi\" & wave <bye>|If a<b & \"c\" then 'd'"});
}

// The rows of `name` in the four tables a creation writes, as "TSITDESC/TOBJACCL/TNAME/EVNTMAP" counts.
std::string rowsOf(const fs::path& store, const std::string& name) {
    // Each subquery counts one table and || joins the counts. For example, "1/2/0/0" means one
    // description, two distribution rows, no long-name row and no slot rows.
    return scalar(store, "SELECT (SELECT COUNT(*) FROM \"O4SRV.TSITDESC\" WHERE SITNAME = '" + name +
                             "') || '/' || (SELECT COUNT(*) FROM \"O4SRV.TOBJACCL\" WHERE OBJNAME = '" + name +
                             "') || '/' || (SELECT COUNT(*) FROM \"O4SRV.TNAME\" WHERE ID = '" + name +
                             "') || '/' || (SELECT COUNT(*) FROM \"O4SRV.EVNTMAP\" WHERE ID = '" + name + "')");
}

TEST_F(CreatesitE2E, AnInsertTheStoreRefusesLeavesNothingOfTheSituation) {
    ASSERT_EQ(login().status, 0);
    const fs::path store = hub->store();
    // An export with a long name and two slot rows, the second's SEQUENCE
    // longer than its column: every table holds a row of it when that fails.
    std::string text = readFile(fs::path(sourceDir()) / "data" / "export" / "process_missing_slots.xml");
    // Renames the situation so its rows cannot be confused with the seeded or earlier ones.
    text = std::regex_replace(text, std::regex("Zag_Process_Missing"), "E2E_Undo");
    // Adds a FULLNAME element, so a long-name row is also written before the failing slot insert.
    text = std::regex_replace(text, std::regex("</DISTRIBUTION>"), "</DISTRIBUTION><FULLNAME>E2E undo long</FULLNAME>");
    // Only the second slot's SEQUENCE is changed, so the first slot row has already been inserted
    // when the store refuses.
    writeFile(tmp.path() / "undo.xml", std::regex_replace(text, std::regex("<SEQUENCE>2<"), "<SEQUENCE>12345678901234567<"));
    EXPECT_NE(createsit({"-i", (tmp.path() / "undo.xml").string()}).err.find("CSIT097E"), std::string::npos);
    // All four counts are zero, so the rows written before the refused insert did not stay.
    EXPECT_EQ(rowsOf(store, "E2E_Undo"), "0/0/0/0");

    // A distribution entry of 33 characters, then fixed.
    const std::string entry(33, 'N');
    // The second distribution entry holds 33 characters, and the store refuses it with CSIT097E.
    Outcome r = createsit({"-s", "E2E_Undo2", "-b", "ZAG_CPU_Busy", "-p", "DISTRIBUTION=*ZAG_HOSTS," + entry});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("CSIT097E"), std::string::npos) << r.err;
    // The error text must point to a trace file by an absolute path.
    EXPECT_NE(r.err.find("The trace file /"), std::string::npos) << r.err;
    EXPECT_EQ(rowsOf(store, "E2E_Undo2"), "0/0/0/0");
    // Dropping one character (32 'N's) is accepted. The result "1/2/0/0" shows two distribution
    // rows, and no TNAME row because the name is short.
    r = createsit({"-s", "E2E_Undo2", "-b", "ZAG_CPU_Busy", "-p", "DISTRIBUTION=*ZAG_HOSTS," + entry.substr(1)});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(rowsOf(store, "E2E_Undo2"), "1/2/0/0");
}

TEST_F(CreatesitE2E, DestinationsAndNamesAreCheckedAsTheStoreWillHoldThem) {
    ASSERT_EQ(login().status, 0);
    const fs::path store = hub->store();
    // The hub knows the destinations 0 and 1.
    // A refused value is a mistake in the command line (2); the line under
    // the message names the item and the rule.
    Outcome r = createsit({"-s", "E2E_Tdst", "-b", "ZAG_CPU_Busy", "-p", "SITINFO=SEV=Minor;tdst=7"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("CSIT029E: "), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.err.find("\n  -p SITINFO: TDST \"7\" names a destination id the hub does not know\n"), std::string::npos)
        << r.err;
    r = createsit({"-s", "E2E_Tdst", "-b", "ZAG_CPU_Busy", "-p", "SITINFO=SEV=Minor;tdst=1"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The stored value is normalised: the key is upper-cased and a ';' ends each pair, so
    // "SEV=Minor;tdst=1" becomes "SEV=Minor;TDST=1;".
    EXPECT_EQ(scalar(store, "SELECT SITINFO FROM \"O4SRV.TSITDESC\" WHERE SITNAME = 'E2E_Tdst'"), "SEV=Minor;TDST=1;");
    std::string text = readFile(fs::path(sourceDir()) / "data" / "export" / "cpu_busy.xml");
    text = std::regex_replace(text, std::regex("Zag_CPU_Busy_Critical"), "E2E_TdstFile");
    text = std::regex_replace(text, std::regex("<SITINFO>[^<]*</SITINFO>"), "<SITINFO>SEV=Critical;Tdst=7</SITINFO>");
    writeFile(tmp.path() / "tdst.xml", text);
    // The same rule, applied to a file, gives status 1, CSIT007E and an item line without "-p ".
    r = createsit({"-i", (tmp.path() / "tdst.xml").string()});
    EXPECT_EQ(r.status, 1);  // a file
    EXPECT_NE(r.err.find("CSIT007E"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.err.find("\n  SITINFO: TDST \"7\" names a destination id the hub does not know\n"), std::string::npos)
        << r.err;

    // 20 accented letters: 40 bytes, more than the key holds.
    std::string accented;
    // Each "\xC3\xA9" is one two-byte UTF-8 letter.
    for (int i = 0; i < 20; i++) accented += "\xC3\xA9";
    r = createsit({"-s", accented, "-b", "ZAG_CPU_Busy"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("CSIT005I: Situation " + accented + " was created"), std::string::npos) << r.out;
    std::string shortName = scalar(store, "SELECT ID FROM \"O4SRV.TNAME\" WHERE FULLNAME = '" + accented + "'");
    // The short name is the first 30 bytes, which is exactly 15 whole letters, so no letter is cut
    // in half.
    EXPECT_EQ(shortName, accented.substr(0, 30));
    // The distribution count is read from the base rather than fixed, so the test follows the
    // seed. The expected result is "1/N/1/0": one description, N targets, one long-name row and no
    // slots.
    const std::string baseTargets =
        scalar(store, "SELECT COUNT(*) FROM \"O4SRV.TOBJACCL\" WHERE OBJNAME = 'ZAG_CPU_Busy'");
    EXPECT_EQ(rowsOf(store, shortName), "1/" + baseTargets + "/1/0");

    // An empty name must be refused with CSIT001E before anything is written, so the TSITDESC
    // count stays the same.
    const std::string before = count(store, "O4SRV.TSITDESC");
    r = createsit({"-s", "", "-b", "ZAG_CPU_Busy"});
    EXPECT_EQ(r.status, 2);  // message 1 is about the command line
    EXPECT_NE(r.err.find("CSIT001E"), std::string::npos) << r.err;
    EXPECT_EQ(count(store, "O4SRV.TSITDESC"), before);
}

TEST_F(CreatesitE2E, ADryRunShowsTheStatementsWritesNothingAndRefusesAsARealRun) {
    ASSERT_EQ(login().status, 0);
    const fs::path store = hub->store();
    // Joins the counts of the four tables with a trailing "/", so a single string comparison
    // catches a write to any of them.
    auto tables = [&] {
        std::string all;
        for (const char* t : {"O4SRV.TSITDESC", "O4SRV.TOBJACCL", "O4SRV.TNAME", "O4SRV.EVNTMAP"})
            all += count(store, t) + "/";
        return all;
    };
    const std::string before = tables();
    const std::string file = (fs::path(sourceDir()) / "data" / "export" / "process_missing_slots.xml").string();
    Outcome r = createsit({"--dry-run", "-i", file});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The dry run prints plain statements: no CDATA, the first statement starts at offset 0 with
    // the TSITDESC insert, and the TOBJACCL insert follows after ";\n".
    EXPECT_EQ(r.out.find("<![CDATA["), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("INSERT INTO O4SRV.TSITDESC("), 0u) << r.out;
    EXPECT_NE(r.out.find(";\nINSERT INTO O4SRV.TOBJACCL("), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("CSIT042I: Dry run: situation Zag_Process_Missing would be created"), std::string::npos) << r.out;
    r = createsit({"-s", "E2E_Dry", "-b", "ZAG_CPU_Busy", "-p", "DESC=dry", "--dry-run"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The DESC value appears in the printed statement as the literal N"dry".
    EXPECT_NE(r.out.find("N\"dry\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("CSIT042I"), std::string::npos) << r.out;
    EXPECT_EQ(tables(), before);

    // Refusals read as in a real run.
    for (std::vector<std::string> args : {std::vector<std::string>{"-i", "/nonexistent/e2e.xml"},
                                          std::vector<std::string>{"-s", "ZAG_Disk_Full", "-b", "ZAG_CPU_Busy"}}) {
        Outcome real = createsit(args);
        // args is a copy made for each iteration, so putting --dry-run in front does not affect
        // the next case.
        args.insert(args.begin(), "--dry-run");
        Outcome dry = createsit(args);
        EXPECT_EQ(dry.status, 1);
        EXPECT_EQ(dry.status, real.status);
        EXPECT_EQ(dry.out, real.out);
        EXPECT_EQ(dry.err, real.err);
        EXPECT_NE(dry.err.find("CSIT0"), std::string::npos) << dry.err;
    }
    EXPECT_EQ(tables(), before);
}

TEST_F(CreatesitE2E, ANewStoreWithoutPasswordGetsARandomOneWrittenOnce) {
    // Another vemsd, on a new home and store, without --admin-password.
    ASSERT_EQ(hub->stop(), 0);
    // Passes no arguments and withPassword false. On SQLite the new home "fresh" gives a new
    // hub.db; on PostgreSQL the constructor adds a new database.
    hub = std::make_unique<Vemsd>(tmp.path() / "fresh", std::vector<std::string>{}, false);
    ASSERT_TRUE(hub->start()) << hub->output();
    const fs::path secret = hub->home() / "initial-admin-password";
    std::string password = readFile(secret);
    ASSERT_FALSE(password.empty());
    // The file holds the password followed by one line feed. That line feed is removed before the
    // password is compared with the output and used to log in.
    password.pop_back();  // the line feed
    EXPECT_EQ(password.size(), 16u);
    struct stat st;
    ASSERT_EQ(stat(secret.c_str(), &st), 0);
    // Only the owner may read or write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(hub->output().find(password), std::string::npos);
    EXPECT_EQ(login(password).status, 0);
    ASSERT_EQ(hub->stop(), 0);

    // The next start opens the store: no new password, none printed.
    ASSERT_TRUE(hub->start()) << hub->output();
    EXPECT_EQ(hub->output().find(password), std::string::npos) << hub->output();
    EXPECT_EQ(readFile(secret), password + "\n");
    EXPECT_EQ(login(password).status, 0);
}

}  // namespace
