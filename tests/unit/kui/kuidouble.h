// A double of the support library's server side for the command's unit
// tests: scripted look-up answers and replies per statement, and a record of
// every statement and look-up the command made. The text helpers
// (kuitext.cpp, kuireply.cpp) are the real ones.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/plat_kuireply.h"

// One scripted reply: the first script whose `match` occurs in a statement
// answers it (`uses` times, -1 for ever) with `rc` and, when rc is 0, `reply`.
struct KuiScript {
    std::string match;
    int rc = 0;
    std::string reply;
    int uses = -1;
};

struct KuiFakeServer {
    std::string version = "06.30";
    std::set<std::string> situations;              // short names in TSITDESC
    std::map<std::string, std::string> longNames;  // TNAME: full name -> short name
    int eventRc = 0;                               // GetEventID result
    std::vector<std::string> events;               // event destination ids
    std::vector<KuiScript> scripts;
    // Look-up results forced for the next calls of a kind ("TNAME",
    // "TSITDESC", "UADVISOR"), consumed front first.
    std::map<std::string, std::vector<int>> forced;

    std::vector<std::string> statements;  // every statement issueSoapRequest got
    std::vector<std::string> lookups;     // "TNAME:x", "TSITDESC:x", "UADVISOR:x", "VERSION", "EVENTS"
    std::vector<std::string> displayed;   // ids shown with displayMsg (" | detail" when one was set)
    std::string detail;                   // the detail line last set and not yet shown
    int uuids = 0;                        // identifiers handed out

    // Statements that begin with `prefix`.
    std::vector<std::string> sent(const std::string& prefix) const;
};

KuiFakeServer& kuiFake();
void kuiResetFake();
