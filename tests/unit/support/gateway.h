// The gateway's parts for a test: the catalog read from data/attrlib, a
// parsed request record built field by field, and a fixture with a hub over
// a validating store of its own, a file directory, a frozen clock and
// requests through the dispatch entry points. Tests using this header link
// the gateway's objects.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "catalog/catalog.h"
#include "hub/hub.h"
#include "request_record.h"
#include "support/fake_http.h"
#include "support/store.h"

namespace testkit {

// The process's catalog, read from data/attrlib on first use.
WSQL_Catalog* catalog();

// A parsed request record whose strings the builder keeps alive.
class Record {
public:
    Record();
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

    char* keep(const std::string& s);
    Record& table(const std::string& t);
    Record& column(const std::string& c);
    Record& value(const std::string& column, const std::string& v);
    Record& filter(const std::string& column, const std::string& op, const std::string& v, bool attribute = false);
    Record& parma(const std::string& name, const std::string& v);
    // A SOAP method request with credentials (the store's administrator).
    Record& soap(uint32_t methods, const char* user = kAdminUser, const char* password = kAdminPassword);
    Record& persist();
    // The fields of the same name.
    Record& thru(const std::string& node);
    Record& target(const std::string& t);
    Record& sql(const std::string& text);
    Record& history();
    Record& attributes();
    Record& type(uint32_t bits);

    WSQL_Request_t r;

private:
    std::deque<std::string> texts_;
};

// A hub over a validating local store with the user ops/secret, the request
// engine started for the suite, a file directory (html, also the gateway's),
// an export directory (exportDir, KSH_EXPORT_DIRECTORY; made by the first
// export) and the clock frozen at frozenDefault().
class GatewayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // A POST of `doc` (WSQL_ParsePostRequest), a SOAP method with `inner`
    // (a special method gets the credentials of ops first), and a GET with
    // `query` (WSQL_ParseRequest) with the Basic header of `user` (none for
    // an empty one); the entry point's result goes to lastRc.
    std::unique_ptr<FakeHttp> post(const std::string& doc);
    std::unique_ptr<FakeHttp> call(const std::string& method, const std::string& inner);
    std::unique_ptr<FakeHttp> get(const std::string& query, const std::string& user = kAdminUser,
                                  const std::string& password = kAdminPassword);
    // Writes a file of the file directory, of the execute directory.
    void file(const std::string& name, const std::string& text) const;
    void executable(const std::string& name, const std::string& text) const;
    static std::string creds(const char* user = "ops", const char* password = "secret");
    // A CT_Get of one situation's name; its rows read
    // <SITNAME>ZAG_CPU_Busy</SITNAME>.
    static std::string sitGet();

    FrozenClock clock;
    std::unique_ptr<Store> store;
    std::unique_ptr<WSQL_Hub> hub;
    std::string html;
    std::string exportDir;
    std::string executeDir;  // KSH_EXECUTE_DIRECTORY
    int lastRc = -1;
};

}  // namespace testkit
