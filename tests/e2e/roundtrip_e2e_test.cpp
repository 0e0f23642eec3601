// End to end: situations exported from one hub with opcli exportsit and
// created on another with opcli createsit -i arrive as the same rows, column
// by column, in the four tables a creation writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "e2efix.h"

using namespace e2e;

namespace {

// The tables a creation writes, each read in one fixed order, without the
// seed rows' internal data-collection situation (*SYN: no import takes it).
struct Table {
    const char* name;
    const char* order;
};
const Table kTables[] = {{"O4SRV.TSITDESC", "SITNAME"}, {"O4SRV.TNAME", "ID"},
                         {"O4SRV.TOBJACCL", "OBJNAME, NODEL"}, {"O4SRV.EVNTMAP", "ID, SEQUENCE"}};
const char kInternal[] = "UADVISOR_ZAG_CPU";

std::string othersOf(const Table& t) {
    const std::string order = t.order;
    return std::string("\"") + t.name + "\" WHERE " + order.substr(0, order.find(',')) + " <> '" + kInternal + "'";
}

class RoundTrip : public ::testing::Test {
protected:
    void SetUp() override {
        for (int h = 0; h < 2; h++) {
            hubs[h] = std::make_unique<Vemsd>(tmp.path() / ("home" + std::to_string(h)));
            ASSERT_TRUE(hubs[h]->start()) << hubs[h]->output();
            Outcome r = opcliLogin(homeOf(h), hubs[h]->url());
            ASSERT_EQ(r.status, 0) << r.err;
        }
    }
    void TearDown() override { stopRunning({hubs[0].get(), hubs[1].get()}); }
    fs::path homeOf(int h) const { return tmp.path() / ("opcli" + std::to_string(h)); }
    Outcome on(int h, std::vector<std::string> args) { return opcli(homeOf(h), args); }

    TempDir tmp;
    std::unique_ptr<Vemsd> hubs[2];
};

// An export file of the samples with a 40-character name (cut to 31 bytes
// on import), a non-Latin long name and values that need escaping.
std::string craftedExport() {
    std::string text = readFile(fs::path(sourceDir()) / "data" / "export" / "process_missing_slots.xml");
    const std::string cut = "RT_Export_name_of_forty_characte";  // 31 bytes of the name below
    text = std::regex_replace(text, std::regex("<SITNAME>Zag_Process_Missing"),
                              "<SITNAME>" + cut + "rs_long</SITNAME><FULLNAME>\xD0\x9F\xD1\x80\xD0\xBE\xD1\x86\xD0\xB5"
                              "\xD1\x81\xD1\x81 backupd &amp; co</FULLNAME><X>");
    text = std::regex_replace(text, std::regex("<X>[^<]*</SITNAME>"), "");
    text = std::regex_replace(text, std::regex("<ID>Zag_Process_Missing"), "<ID>" + cut.substr(0, 31));
    text = std::regex_replace(text, std::regex("<TEXT>[^<]*</TEXT>"),
                              "<TEXT>Say &quot;hi&quot; &amp; wave &lt;bye&gt; &#13;</TEXT>");
    return std::regex_replace(text, std::regex("slot name=\"host\""), "slot name='it''s ]]]]><![CDATA[> here'");
}

TEST_F(RoundTrip, EverySituationCreatesitMakesComesBackOnAnotherHubRowForRow) {
    const std::string eacute = "\xC3\xA9";
    std::string accented;
    for (int i = 0; i < 20; i++) accented += eacute;
    const std::vector<std::vector<std::string>> creations = {
        {"-s", "RT_Props", "-b", "ZAG_CPU_Busy", "-p", "INTERVAL=002/063000", "DESC= & said \"hi\" <left>",
         "FORMULA=*IF *VALUE ZAG_CPU.Busy_Percent *GT 8000", "ADVICE=Call ops; it's late", "ACTION=", "RUNONSTART=no",
         "SITINFO=sev=minor;TFWD=y;TDST=1;COUNT=02"},
        {"-s", "RT_Dist", "-b", "ZAG_Disk_Full", "-p", "DISTRIBUTION=alpha:ZAG,*EAST"},
        {"-s", "RT \"quoted\" & ../ampersand long name here", "-b", "ZAG_CPU_Busy"},
        {"-s", "A&B", "-b", "ZAG_Proc_Missing"},
        {"-s", "\xD0\x9D\xD0\xB0\xD0\xB3\xD1\x80\xD1\x83\xD0\xB7\xD0\xBA\xD0\xB0 CPU", "-b", "ZAG_CPU_Busy"},
        {"-s", accented, "-b", "ZAG_CPU_Busy", "-p", "DISTRIBUTION= "},
        {"-s", "RT long name copied from a long-named base", "-b",
         "ZAG memory pressure on all production hosts of the eastern region"},
    };
    for (std::vector<std::string> args : creations) {
        args.insert(args.begin(), "createsit");
        Outcome r = on(0, args);
        ASSERT_EQ(r.status, 0) << args[2] << "\n" << r.out << r.err;
    }
    writeFile(tmp.path() / "crafted.xml", craftedExport());
    std::vector<fs::path> files = {tmp.path() / "crafted.xml"};
    for (const char* f : {"cpu_busy.xml", "disk_space_long_name.xml", "process_missing_slots.xml"})
        files.push_back(fs::path(sourceDir()) / "data" / "export" / f);
    for (const fs::path& f : files) {
        Outcome r = on(0, {"createsit", "-i", f.string()});
        ASSERT_EQ(r.status, 0) << f << "\n" << r.out << r.err;
    }

    const fs::path dir = tmp.path() / "exported";
    fs::create_directories(dir);
    Outcome r = on(0, {"exportsit", "--all", "-d", dir.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "CSIT103I: 16 situations were exported from hub HUB_MAIN.")) << r.out;
    // A name of any characters makes a file name of the folder.
    EXPECT_TRUE(fs::exists(dir / "A_B.xml") && fs::exists(dir / "RT_%22quoted%22___%2E%2E%2Fampersand_long.xml"));

    // The seed situations leave the second hub, to come back from the files;
    // the internal situation's file is refused, and says why.
    const fs::path store = hubs[1]->store();
    for (const Table& t : kTables) ASSERT_TRUE(execute(store, "DELETE FROM " + othersOf(t)));
    const fs::path internal = dir / (std::string(kInternal) + ".xml");
    Outcome c = on(1, {"createsit", "-i", internal.string()});
    EXPECT_EQ(c.status, 1);
    EXPECT_TRUE(contains(c.err, "CSIT007E") &&
                contains(c.err, "\n  AUTOSTART: \"*SYN\" marks a historical or enterprise situation")) << c.err;
    fs::remove(internal);
    c = on(1, {"createsit", "-i", dir.string()});
    EXPECT_EQ(c.status, 0) << c.out << c.err;
    EXPECT_TRUE(contains(c.out, "CSIT045I: 15 situations were created on hub HUB_MAIN")) << c.out;
    for (const Table& t : kTables) {
        const std::string rows = "SELECT * FROM " + othersOf(t) + " ORDER BY " + t.order;
        std::vector<std::string> there = query(hubs[0]->store(), rows);
        EXPECT_EQ(query(store, rows), there) << t.name;
        EXPECT_FALSE(there.empty()) << t.name;
    }
}

// Fifty export files of cpu_busy.xml under names SET_00 ... SET_49 in
// `dir`; file `bad` (if any) has an hour of 25.
void fiftyFiles(const fs::path& dir, int bad) {
    const std::string text = readFile(fs::path(sourceDir()) / "data" / "export" / "cpu_busy.xml");
    fs::create_directories(dir);
    for (int i = 0; i < 50; i++) {
        char name[8];
        snprintf(name, sizeof name, "SET_%02d", i);
        std::string t = std::regex_replace(text, std::regex("Zag_CPU_Busy_Critical"), name);
        if (i == bad) t = std::regex_replace(t, std::regex("<REEV_TIME>[0-9]*<"), "<REEV_TIME>250000<");
        writeFile(dir / (std::string(name) + ".xml"), t);
    }
}

std::string setRows(const fs::path& store) {
    return scalar(store, "SELECT COUNT(*) FROM \"O4SRV.TSITDESC\" WHERE SITNAME LIKE 'SET_%'") + "/" +
           scalar(store, "SELECT COUNT(*) FROM \"O4SRV.TOBJACCL\" WHERE OBJNAME LIKE 'SET_%'");
}

TEST_F(RoundTrip, ASetOfFiftyFilesIsCreatedFileByFileOrWithAtomicWholeOrNotAtAll) {
    fiftyFiles(tmp.path() / "bad", 17);
    const fs::path store = hubs[0]->store();
    const std::string hour25 = "SET_17.xml: REEV_TIME: hour 25 is outside 00-23\n";
    Outcome r = on(0, {"createsit", "-i", (tmp.path() / "bad").string(), "--atomic"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "CSIT007E") && contains(r.err, hour25) &&
                contains(r.err, "CSIT047E: An export file of the set failed, and the set was to be created whole "
                                "(--atomic): the 17 situations")) << r.err;
    EXPECT_EQ(setRows(store), "0/0");

    r = on(0, {"createsit", "-i", (tmp.path() / "bad").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, hour25) && contains(r.err, "CSIT046E: 1 of 50 export files gave no situation on hub HUB_MAIN"))
        << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 49) << r.out;  // one line a file
    EXPECT_EQ(setRows(store), "49/49");

    // All fifty, on the other hub; a dry run first writes nothing.
    fiftyFiles(tmp.path() / "good", -1);
    r = on(1, {"createsit", "--dry-run", "-i", (tmp.path() / "good").string()});
    EXPECT_TRUE(r.status == 0 && contains(r.out, "CSIT049I: Dry run: 50 situations would be created")) << r.out << r.err;
    EXPECT_EQ(setRows(hubs[1]->store()), "0/0");
    r = on(1, {"createsit", "-i", (tmp.path() / "good").string()});
    EXPECT_TRUE(r.status == 0 && contains(r.out, "CSIT045I: 50 situations were created on hub HUB_MAIN")) << r.out << r.err;
    EXPECT_EQ(setRows(hubs[1]->store()), "50/50");
}

TEST_F(RoundTrip, ExportNamesWhatItCannotFindWritesTheRestAndNeverHalfAFile) {
    const fs::path dir = tmp.path() / "some";
    fs::create_directories(dir);
    writeFile(dir / "ZAG_CPU_Busy.xml", "kept");
    Outcome r = on(0, {"exportsit", "-s", "No such one", "-s", "ZAG_CPU_Busy", "-d", dir.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "CSIT102E: No situation named No such one exists on hub HUB_MAIN")) << r.err;
    EXPECT_TRUE(contains(readFile(dir / "ZAG_CPU_Busy.xml"), "<SITNAME>ZAG_CPU_Busy</SITNAME>"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

    // Standard output holds the file alone; a write that fails leaves what
    // was there, and no part of the new file.
    r = on(0, {"exportsit", "-s", "ZAG memory pressure on all production hosts of the eastern region"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.rfind("<?xml", 0) == 0 && contains(r.out, "<FULLNAME>ZAG memory pressure")) << r.out;
    EXPECT_TRUE(contains(r.err, "CSIT101I")) << r.err;
    const fs::path old = tmp.path() / "old";
    fs::create_directories(old / "old.xml");  // a folder of that name takes no file
    writeFile(old / "old.xml" / "kept", "old");
    r = on(0, {"exportsit", "-s", "ZAG_CPU_Busy", "-o", (old / "old.xml").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "CSIT106E: The file " + (old / "old.xml").string() + " could not be written")) << r.err;
    EXPECT_EQ(readFile(old / "old.xml" / "kept"), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(old), fs::directory_iterator()), 1);
}

}  // namespace
