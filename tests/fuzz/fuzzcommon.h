// Shared by the gateway's fuzz targets: a hub without a store over the
// catalog of data/attrlib, the checks' failure report, and the check of a
// parsed request record. The HTTP request object is the tests' kit's fake.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hub/hub.h"
#include "trace/ras1.h"
#include "request_record.h"
#include "support/fake_http.h"
#include "support/gateway.h"

namespace fuzzcommon {

using testkit::FakeHttp;

// A hub named FUZZ_NO_STORE with the node HUB_MAIN and no store behind it;
// the catalog is read and tracing is off once it is made.
inline WSQL_Hub* hub() {
    static WSQL_Hub* made = [] {
        // The source tree: CSIT_SOURCE_DIR, else the one this file was
        // compiled from (tests/fuzz/ below it).
        if (getenv("CSIT_SOURCE_DIR") == nullptr) {
            std::string root = __FILE__;
            setenv("CSIT_SOURCE_DIR", root.substr(0, root.rfind("/tests/fuzz/")).c_str(), 1);
        }
        RAS1_Configure("NONE", "/dev/null");
        testkit::catalog();
        auto* h = new WSQL_Hub("FUZZ_NO_STORE", "soap", "soap", nullptr);
        h->setServerPath("FUZZ_NO_STORE", "HUB_MAIN");
        return h;
    }();
    return made;
}

// Reports a failed check and aborts, so that the fuzzer keeps the input.
[[noreturn]] inline void fail(const char* what) {
    fprintf(stderr, "fuzz check failed: %s\n", what);
    abort();
}

// Reads the whole string (ASan reports a string that is not terminated
// inside its allocation).
inline size_t touch(const char* s) { return s ? strlen(s) : 0; }

inline void checkFilters(const WSQL_Filter_t* f, int n, int max) {
    if (n < 0 || n > max) fail("filter count");
    for (int i = 0; i < n; ++i) {
        if (f[i].column == nullptr || f[i].value == nullptr) fail("filter without column or value");
        touch(f[i].column);
        touch(f[i].oper);
        touch(f[i].value);
    }
}

// Every count of the record is within its array, every string readable.
inline void checkRecord(const WSQL_Request_t& r) {
    if (r.numParma < 0 || r.numParma > WSQL_MAX_PARMA) fail("parma count");
    for (int i = 0; i < r.numParma; ++i) {
        touch(r.parma[i].name);
        touch(r.parma[i].value);
    }
    checkFilters(r.filters, r.numFilters, WSQL_MAX_FILTERS);
    checkFilters(r.dataItems, r.numDataItems, WSQL_MAX_DATAITEMS);
    if (r.numColumns < 0 || r.numColumns > WSQL_MAX_COLUMNS) fail("column count");
    if (r.numValues < 0 || r.numValues > WSQL_MAX_COLUMNS) fail("value count");
    for (int i = 0; i < r.numColumns; ++i) touch(r.columns[i]);
    for (int i = 0; i < r.numValues; ++i) touch(r.values[i]);
    for (const char* s : {r.table, r.target, r.sql, r.thrunode, r.subSql, r.requestHandle, r.hubAlias,
                          r.statusSitName, r.expire})
        touch(s);
}

}  // namespace fuzzcommon
