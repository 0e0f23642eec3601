/*
 * Supplies the shared gateway fixture. catalog() loads the catalog lazily. Record fills a
 * WSQL_Request_t while owning every string it points to. The test base loads the catalog before
 * initializing the request engine for the suite. Each SetUp makes a store with user ops, creates
 * the file and execute directories, exports the directories through environment variables and
 * builds a hub on the store. post, call and get wrap a FakeHttp around the text, hand it to a
 * dispatch entry point and keep its return code in lastRc.
 */
#include "support/gateway.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "request/dispatch.h"
#include "request/method_defaults.h"
#include "request/pipeline.h"
#include "request/soap_parse.h"
#include "request/sql_request.h"
#include "hub/hub_list.h"

namespace testkit {

WSQL_Catalog* catalog() {
    // The static initializer sets CT_ATTRLIB once per process, before the first WSQL_GetCatalog;
    // later calls skip it.
    static const bool set = [] { return setenv("CT_ATTRLIB", (sourceDir() + "/data/attrlib").c_str(), 1) == 0; }();
    (void)set;
    return WSQL_GetCatalog();
}

// ---- Record

Record::Record() { std::memset(&r, 0, sizeof r); }

// texts_ is a deque, so push_back never moves earlier strings. Every pointer stored in r stays
// valid as long as the Record lives.
char* Record::keep(const std::string& s) {
    texts_.push_back(s);
    return texts_.back().data();
}
Record& Record::table(const std::string& t) { r.table = keep(t); return *this; }
Record& Record::column(const std::string& c) { r.columns[r.numColumns++] = keep(c); return *this; }
// Columns and values grow separately. After column("A") and value("B", "1"), columns holds A,B
// while values holds 1 at index 0.
Record& Record::value(const std::string& column, const std::string& v) {
    r.columns[r.numColumns++] = keep(column);
    r.values[r.numValues++] = keep(v);
    return *this;
}
Record& Record::filter(const std::string& column, const std::string& op, const std::string& v, bool attribute) {
    r.filters[r.numFilters++] = {keep(column), keep(op), keep(v), static_cast<unsigned char>(attribute)};
    return *this;
}
Record& Record::parma(const std::string& name, const std::string& v) {
    r.parma[r.numParma++] = {keep(name), keep(v)};
    return *this;
}
Record& Record::soap(uint32_t methods, const char* user, const char* password) {
    // Bits are ORed into type and methods, so soap adds to earlier type() calls rather than
    // replacing them.
    r.type |= WSQL_TYPE_SOAP;
    r.methods |= methods;
    std::strncpy(r.userid, user, sizeof r.userid);
    std::strncpy(r.password, password, sizeof r.password);
    std::strncpy(r.clientHost, "127.0.0.1", sizeof r.clientHost);
    return *this;
}
Record& Record::persist() { r.elements |= WSQL_ELEM_PERSIST; return *this; }
Record& Record::thru(const std::string& node) { r.thrunode = keep(node); return *this; }
Record& Record::target(const std::string& t) { r.target = keep(t); return *this; }
Record& Record::sql(const std::string& text) { r.sql = keep(text); return *this; }
Record& Record::history() { r.history = 1; return *this; }
Record& Record::attributes() { r.attributeForm = 1; return *this; }
Record& Record::type(uint32_t bits) { r.type |= bits; return *this; }

// ---- GatewayTest

void GatewayTest::SetUpTestSuite() {
    ASSERT_NE(catalog(), nullptr);
    ASSERT_EQ(WSQL_Request::initialize(), 0);
}

void GatewayTest::TearDownTestSuite() { (void)WSQL_Request::terminate(); }

void GatewayTest::SetUp() {
    // Each test gets a store of its own. The user ops/secret added here is what creds() sends by
    // default.
    store = std::make_unique<Store>("", SQL1_StoreOptions{.validate = 1, .local = 1});
    ASSERT_EQ(store->addUser("ops", "secret"), 0);
    html = store->dir().file("HTML");
    ASSERT_EQ(mkdir(html.c_str(), 0700), 0);
    setenv("KSH_DIRECTORY", html.c_str(), 1);
    // exportDir is only named and exported; unlike html and executeDir, it is not created here.
    exportDir = store->dir().file("export");
    setenv("KSH_EXPORT_DIRECTORY", exportDir.c_str(), 1);
    executeDir = store->dir().file("execute");
    ASSERT_EQ(mkdir(executeDir.c_str(), 0700), 0);
    setenv("KSH_EXECUTE_DIRECTORY", executeDir.c_str(), 1);
    WSQL_SetFileDirectory(html.c_str());
    hub = std::make_unique<WSQL_Hub>(store->lms(), "soap", "soap", nullptr);
}

// KSH_DIRECTORY stays set after the test; the next SetUp overwrites it. The hub is released before
// the file directory is cleared.
void GatewayTest::TearDown() {
    unsetenv("KSH_EXPORT_DIRECTORY");
    unsetenv("KSH_EXECUTE_DIRECTORY");
    hub.reset();
    WSQL_SetFileDirectory(nullptr);
}

// With an empty query and doc as body, the fake reports POST. It is returned so the test can
// inspect what the gateway wrote.
std::unique_ptr<FakeHttp> GatewayTest::post(const std::string& doc) {
    auto http = std::make_unique<FakeHttp>("", doc);
    lastRc = WSQL_ParsePostRequest(http.get(), hub.get());
    return http;
}

std::unique_ptr<FakeHttp> GatewayTest::call(const std::string& method, const std::string& inner) {
    // Only these method names get the ops credentials put before inner; any other method is sent
    // with inner unchanged. For example, call("CT_Export", "<x/>") posts
    // <CT_Export><userid>ops</userid><password>secret</password><x/></CT_Export> inside an
    // envelope.
    static const char* const kSpecial[] = {"CT_Affinity", "CT_EMail", "CT_Email", "CT_Export", "CT_Redirect",
                                           "CT_Execute"};
    bool special = false;
    for (const char* m : kSpecial) special = special || method == m;
    return post(soap(method, special ? creds() + inner : inner));
}

std::unique_ptr<FakeHttp> GatewayTest::get(const std::string& query, const std::string& user,
                                           const std::string& password) {
    auto http = std::make_unique<FakeHttp>(query);
    // An empty user sends no Authorization header at all, so the request reaches WSQL_ParseRequest
    // without credentials.
    if (!user.empty()) http->requestHeaders[KDH1_HDR_AUTHORIZATION] = basicAuth(user, password);
    lastRc = WSQL_ParseRequest(http.get(), hub.get());
    return http;
}

void GatewayTest::file(const std::string& name, const std::string& text) const { writeFile(html + "/" + name, text); }
void GatewayTest::executable(const std::string& name, const std::string& text) const {
    writeFile(executeDir + "/" + name, text);
}

std::string GatewayTest::creds(const char* user, const char* password) {
    return std::string("<userid>") + user + "</userid><password>" + password + "</password>";
}

std::string GatewayTest::sitGet() {
    return "<CT_Get><table>O4SRV.TSITDESC</table><column>SITNAME</column><filter>SITNAME;EQ;ZAG_CPU_Busy</filter>" +
           creds() + "</CT_Get>";
}

}  // namespace testkit
