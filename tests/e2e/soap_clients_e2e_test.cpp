// End to end: a standard SOAP toolkit as the gateway's client. The real
// vemsd, validating users, serves its WSDL; python3-zeep builds its client
// from it and calls the CT methods over the SOAP 1.1 and 1.2 bindings
// (zeep_client.py, which checks the answers as Python objects and the faults
// of a wrong password). Here what the calls left behind is checked: the
// alerts in the hub store and the files of the exports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2efix.h"

using namespace e2e;

namespace {

using SoapClientsE2E = OneHub;

TEST_F(SoapClientsE2E, ZeepBuildsItsClientFromTheWsdlAndCallsOverBothBindings) {
    const fs::path script = fs::path(sourceDir()) / "tests" / "e2e" / "zeep_client.py";
    Outcome o = run(tmp.path(), {"/usr/bin/python3", script.string(), hub->url(), "sysadmin", kAdminPassword});
    ASSERT_EQ(o.status, 0) << o.out << o.err << hub->output();
    for (const std::string binding : {"GatewaySoap11", "GatewaySoap12"}) {
        EXPECT_TRUE(contains(o.out, binding + " CT_SQL ZAG_CPU_Busy 000500\n")) << o.out;
        EXPECT_TRUE(contains(o.out, binding + " Fault LMS logon validation failed.\n")) << o.out;

        // The alert raised the situation for the source the client named.
        EXPECT_EQ(query(hub->store(), "SELECT SITNAME, DELTASTAT, RESULTS FROM \"O4SRV.TSITSTSH\" WHERE ORIGINNODE = 'zeep-" +
                                          binding + "'"),
                  std::vector<std::string>{"ZAG_CPU_Busy|Y|USR=sysadmin;DATA=raised by " + binding + "~"});

        // The export's file is in the file directory, holding the batch's output.
        const std::string exported = readFile(hub->home() / "export" / ("zeep-" + binding + ".xml"));
        EXPECT_EQ(exported.rfind("<XML ID=\"sits\"><TABLE name=\"O4SRV.TSITDESC\">", 0), 0u) << exported;
        EXPECT_TRUE(contains(exported, "<SITNAME>ZAG_Proc_Missing</SITNAME>")) << exported;
    }
}

}  // namespace
