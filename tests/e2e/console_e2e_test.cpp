// End to end: the gateway's console (kshhsoap.htm and console.js) in a real
// browser. The real vemsd, validating users, serves the page; headless
// Chromium driven by python3-selenium (console_browser.py) logs in, sends
// methods, filters and sorts the situations, shows the hubs and a fault and
// logs out, saving a screenshot of each view under the build folder
// (console-screenshots/). Here: what the script saw, that the screenshots
// are pictures, and that the password went nowhere but the logon.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include "e2efix.h"

using namespace e2e;

namespace {

using ConsoleE2E = OneHub;

// The folder the screenshots stay in after the run.
fs::path screenshotDir() {
    const char* build = getenv("CSIT_BINARY_DIR");
    return fs::path(build != nullptr ? build : ".") / "console-screenshots";
}

TEST_F(ConsoleE2E, ABrowserLogsInQueriesFiltersSortsSeesFaultsAndLogsOut) {
    // A situation whose text is markup: the page must show it as text.
    ASSERT_TRUE(execute(hub->store(), "INSERT INTO \"O4SRV.TSITDESC\" (SITNAME, TEXT, REEV_TIME) VALUES "
                                      "('ZAG_Markup', '<b id=\"xss\">bold</b>', '001500')"));
    const fs::path shots = screenshotDir();
    fs::remove_all(shots);
    const fs::path script = fs::path(sourceDir()) / "tests" / "e2e" / "console_browser.py";
    Outcome o = run(tmp.path(), {"/usr/bin/python3", script.string(), hub->url(), "sysadmin", kAdminPassword,
                                 shots.string()},
                    "", 150000);
    std::cout << o.out;
    ASSERT_EQ(o.status, 0) << o.out << o.err << hub->output();
    for (const char* line : {"logged in, and still after a reload\n", "templates for 16 methods\n",
                             "CT_Get: ", "ZAG_CPU_Busy among them\n", "filtered to ['ZAG_CPU_Busy'], sorted both ways\n",
                             "hubs: ['HUB_MAIN']\n",
                             "fault: SOAP-ENV:Client CT_Get table \"O4SRV.NO_SUCH_TABLE\" Not Found.\n",
                             "logged out\n", "done\n"})
        EXPECT_TRUE(contains(o.out, line)) << line << "\n" << o.out;
    EXPECT_FALSE(contains(o.out, "browser SEVERE")) << o.out;

    for (const char* view : {"login", "request", "situations-filtered", "situations", "hubs", "fault", "logout"}) {
        const fs::path png = shots / (std::string(view) + ".png");
        EXPECT_TRUE(contains(o.out, "screenshot " + png.string() + "\n")) << o.out;
        const std::string picture = readFile(png);
        EXPECT_GT(picture.size(), 1000u) << png;
        EXPECT_EQ(picture.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << png;
    }

    // The password reached neither vemsd's output nor a file of its home.
    EXPECT_EQ(hub->stop(), 0);
    EXPECT_FALSE(contains(hub->output(), kAdminPassword));
    for (const auto& entry : fs::recursive_directory_iterator(hub->home())) {
        if (entry.is_regular_file() && entry.path().extension() != ".db") {
            EXPECT_FALSE(contains(readFile(entry.path()), kAdminPassword)) << entry.path();
        }
    }
}

}  // namespace
