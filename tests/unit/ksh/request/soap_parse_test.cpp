// SOAP documents parsed into the request record, and the method defaults
// and CT_Get completion applied to the parsed records. No database work:
// the hub has a node name but no store.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "http/http_request.h"
#include "hub/hub.h"
#include "request/dispatch.h"
#include "request/method_defaults.h"
#include "request/pipeline.h"
#include "request/soap_parse.h"
#include "support/gateway.h"
#include "xml_document.h"

using testkit::kFrozenStamp;
using testkit::soapEnvelope;

namespace {

// Turns a null field into "(null)" so fields can be compared and concatenated as std::string
// without undefined behaviour on null.
std::string str(const char* s) { return s != nullptr ? s : "(null)"; }

// Everything one call of WSQL_ParseSoapRequest produces, held together: the parser gets a writable
// pointer into body and fills doc and req, so text, document and record stay alive as one unit for
// the whole test.
struct Parsed {
    std::string body;
    testkit::FakeHttp http;
    KSH_XML doc;
    // Value-initialised, so every count starts at 0, every pointer is null and the userid and
    // clientHost arrays are zero-filled before parsing.
    WSQL_Request_t req{};
    char* action = nullptr;
    // Stays -1 until parse stores the parser's return code.
    int rc = -1;
    // Scratch space handed to WSQL_SetupMethodDefaults together with its full size.
    char defaults[WSQL_DEFAULTS_SIZE] = {};

    // Linear search by exact name; returns the first match, or -1 when the record has no such
    // column.
    int columnIndex(const char* name) const {
        for (int i = 0; i < req.numColumns; ++i)
            if (std::string(req.columns[i]) == name) return i;
        return -1;
    }
    std::string column(const char* name) const {
        // Tells a missing column, "(none)", apart from a present column whose value is null,
        // "(null)".
        int i = columnIndex(name);
        return i < 0 ? "(none)" : str(req.values[i]);
    }
    std::string filter(const char* name) const {
        // Returns the value of the first filter on that column; later filters on the same column
        // are not seen.
        for (int i = 0; i < req.numFilters; ++i)
            if (std::string(req.filters[i].column) == name) return str(req.filters[i].value);
        return "(none)";
    }
    // The parma as "NAME=value", the columns, the columns with their values
    // as "COLUMN=value" and the filters, each joined with ",", filters as
    // "column oper value" or, without an operator, "column: value" ("*"
    // marks an afilter).
    template <class Item>
    static std::string joined(int n, Item item) {
        // Calls item for 0 to n-1 and puts a comma before all but the first, so n of 3 gives
        // "a,b,c" and n of 0 an empty string.
        std::string out;
        for (int i = 0; i < n; ++i) out.append(i ? "," : "").append(item(i));
        return out;
    }
    std::string parmas() const {
        return joined(req.numParma, [&](int i) { return str(req.parma[i].name) + "=" + str(req.parma[i].value); });
    }
    std::string columns() const { return joined(req.numColumns, [&](int i) { return str(req.columns[i]); }); }
    std::string row() const {
        return joined(req.numColumns, [&](int i) { return str(req.columns[i]) + "=" + str(req.values[i]); });
    }
    std::string filters() const {
        return joined(req.numFilters, [&](int i) {
            const auto& f = req.filters[i];
            // With an operator the pieces are spaced, without one a colon follows the column; an
            // afilter on ZAG_DISK.Used_Percent with GE and 90 gives "*ZAG_DISK.Used_Percent GE
            // 90".
            std::string op = f.oper ? std::string(" ").append(f.oper).append(" ") : std::string(": ");
            return std::string(f.isAfilter ? "*" : "").append(str(f.column)).append(op).append(str(f.value));
        });
    }
    // Method defaults with the record's method bits, as the request start
    // calls them.
    int defaultsRc() {
        // Clears the WSQL_METHODS_LOW bits of the record's methods before passing them on; hub
        // must already be set, which only parse does.
        return WSQL_SetupMethodDefaults(&http, hub, &req, defaults, WSQL_DEFAULTS_SIZE, req.methods & ~WSQL_METHODS_LOW);
    }
    // Null until parse points it at the fixture's hub, so a Parsed built any other way cannot run
    // defaultsRc.
    WSQL_Hub* hub = nullptr;
};

class KshPrsParse : public ::testing::Test {
protected:
    // Fails the whole suite early when the test catalog cannot be had, since the completion and
    // defaults tests check object and attribute names against it.
    static void SetUpTestSuite() { ASSERT_NE(testkit::catalog(), nullptr); }
    // Runs before each test, so every test starts with the same server path on the fixture's hub.
    void SetUp() override { hub.setServerPath("HUBLMS", "HUB_MAIN"); }

    std::unique_ptr<Parsed> parse(const std::string& text, const std::string& client = "10.1.2.3:4567",
                                  const std::string& contentType = "text/xml") {
        // Built on the heap so the object never moves after parsing, which keeps any pointer the
        // parser left into body or doc valid while the test holds the unique_ptr.
        auto p = std::make_unique<Parsed>();
        p->body = text;
        p->hub = &hub;
        p->http.client = client;
        p->http.contentType = contentType;
        // The client host, as the request start takes it.
        size_t colon = client.find(':');
        // Copies the host part before the colon, at most 16 bytes: "host:port" has its colon at 4
        // and gives the 4 bytes "host", terminated by the zeroed record; without a colon
        // clientHost stays empty.
        if (colon != std::string::npos) memcpy(p->req.clientHost, client.data(), colon < 16 ? colon : 16);
        char* buffer = p->body.data();
        // Passed by pointer, so the parser may change the length it reports.
        unsigned long length = p->body.size();
        // The parser may write through buffer, so body must be the writable string owned by the
        // Parsed, not a temporary that dies here.
        p->rc = WSQL_ParseSoapRequest(&p->http, &hub, buffer, &length, &p->req, &p->action, &p->doc);
        return p;
    }

    // The clock stays still for each test, so expanded date variables and default timestamps
    // compare against fixed values such as kFrozenStamp.
    testkit::FrozenClock clock;
    WSQL_Hub hub{"HUBLMS", "soap", "soap", nullptr};
};

}  // namespace

TEST_F(KshPrsParse, FindsTheMethodInAnEnvelopeOrABareDocumentAndRefusesBrokenDocuments) {
    const struct {
        std::string doc;
        uint32_t methods;
        const char* action;  // null: not looked at
    } found[] = {
        {soapEnvelope("<CT_Get><object>ZAG_CPU</object></CT_Get>"), WSQL_METHOD_GET | WSQL_ACTION_START, "start"},
        {"<CT_Reset><name>S1</name></CT_Reset>", WSQL_METHOD_RESET, "insert"},
        // The method may sit below first children of the top element.
        {"<wrap><inner><CT_Alert persist=\"YES\" handle=\"42\"/></inner></wrap>", WSQL_METHOD_ALERT, nullptr},
        {"<wrap><CT_Unknown/></wrap>", 0, nullptr},
        {soapEnvelope("<CT_Login/>"), WSQL_METHOD_LOGIN, nullptr},
        // Both spellings of the mail method; a special method reads nothing more.
        {"<CT_EMail><table>T</table></CT_EMail>", WSQL_METHOD_EMAIL, nullptr},
        {"<CT_Email><table>T</table></CT_Email>", WSQL_METHOD_EMAIL, nullptr},
    };
    for (const auto& f : found) {
        auto p = parse(f.doc);
        EXPECT_EQ(p->rc, 0) << f.doc;
        EXPECT_EQ(p->req.methods, f.methods) << f.doc;
        if (f.action != nullptr) {
            EXPECT_STREQ(p->action, f.action) << f.doc;
        }
        // The SOAP type bit is set exactly when a method was recognised, so the CT_Unknown case
        // leaves it clear while still returning 0.
        EXPECT_EQ(p->req.type & WSQL_TYPE_SOAP, f.methods != 0 ? WSQL_TYPE_SOAP : 0u) << f.doc;
        if (f.methods == WSQL_METHOD_EMAIL) {
            // A special method reads no further children, so the table element is ignored and the
            // table stays null.
            EXPECT_EQ(p->req.table, nullptr);
        }
    }
    // Parsed again because the loop checks only methods and action; the persist and handle
    // attributes of CT_Alert set the PERSIST bit and the request handle.
    auto nested = parse(found[2].doc);
    EXPECT_EQ(nested->req.elements & WSQL_ELEM_PERSIST, WSQL_ELEM_PERSIST);
    EXPECT_STREQ(nested->req.requestHandle, "42");

    auto noBody = parse("<SOAP-ENV:Envelope><SOAP-ENV:Header/></SOAP-ENV:Envelope>");
    // An envelope without a Body is refused with 1 and a client fault, not merely left without a
    // method.
    EXPECT_EQ(noBody->rc, 1);
    EXPECT_TRUE(noBody->http.isClientFault());
    EXPECT_EQ(noBody->http.fault(), "Invalid SOAP message");

    auto broken = parse("<CT_Get><table>T</CT_Get>");
    EXPECT_EQ(broken->rc, 1);
    EXPECT_TRUE(broken->http.isClientFault());
    EXPECT_EQ(broken->http.fault(), "XML parse error");
    // Malformed XML is a client fault too, with a non-empty detail besides the fault text.
    EXPECT_FALSE(broken->http.detail().empty());
}

TEST_F(KshPrsParse, EnvelopesUnderAnyPrefixAndMethodsInTheGatewaysNamespaceParseAlike) {
    const std::string soap11 = "http://schemas.xmlsoap.org/soap/envelope/";
    const std::string soap12 = "http://www.w3.org/2003/05/soap-envelope";
    const std::string gw = "urn:createsit:gateway";
    const std::string inner = "<userid>u</userid><table>O4SRV.TSITDESC</table><column>SITNAME</column>"
                              "<filter>SITNAME;EQ;ZAG_CPU_Busy</filter>";
    const std::string qualified = "<g:userid>u</g:userid><g:table>O4SRV.TSITDESC</g:table><g:column>SITNAME</g:column>"
                                  "<g:filter>SITNAME;EQ;ZAG_CPU_Busy</g:filter>";
    const struct {
        std::string doc;
        int version;
    } alike[] = {
        {soapEnvelope("<CT_Get>" + inner + "</CT_Get>"), WSQL_SOAP_11},
        // A toolkit's template: its own prefix, an empty Header, a method and
        // children in the gateway's namespace.
        {"<soapenv:Envelope xmlns:soapenv='" + soap11 + "' xmlns:g='" + gw + "'><soapenv:Header/><soapenv:Body>"
         "<g:CT_Get>" + qualified + "</g:CT_Get></soapenv:Body></soapenv:Envelope>", WSQL_SOAP_11},
        // A Header with content, and a method there, is passed over.
        {"<s:Envelope xmlns:s='" + soap11 + "'><s:Header><CT_Alert><source>h</source></CT_Alert></s:Header>"
         "<s:Body><CT_Get xmlns='" + gw + "'>" + inner + "</CT_Get></s:Body></s:Envelope>", WSQL_SOAP_11},
        {"<env:Envelope xmlns:env='" + soap12 + "'><env:Body><ns0:CT_Get xmlns:ns0='" + gw + "'>" + inner +
         "</ns0:CT_Get></env:Body></env:Envelope>", WSQL_SOAP_12},
        {"<SOAP-ENV:Envelope xmlns:SOAP-ENV='" + soap12 + "'><SOAP-ENV:Body><CT_Get xmlns:g='" + gw + "'>" +
         qualified + "</CT_Get></SOAP-ENV:Body></SOAP-ENV:Envelope>", WSQL_SOAP_12},
    };
    for (const auto& a : alike) {
        auto p = parse(a.doc);
        // Each spelling must yield the same record, method bits, table, column, filter and userid,
        // whatever prefixes or namespace declarations carry them.
        ASSERT_EQ(p->rc, 0) << a.doc;
        EXPECT_EQ(p->req.methods, WSQL_METHOD_GET | WSQL_ACTION_START) << a.doc;
        EXPECT_EQ(str(p->req.table), "O4SRV.TSITDESC") << a.doc;
        EXPECT_EQ(p->columns(), "SITNAME") << a.doc;
        EXPECT_EQ(p->filters(), "SITNAME EQ ZAG_CPU_Busy") << a.doc;
        EXPECT_EQ(std::string(p->req.userid), "u") << a.doc;
        // The version is taken from the envelope's namespace, not its prefix: SOAP-ENV bound to
        // the 1.2 namespace gives 1.2.
        EXPECT_EQ(p->http.getSoapVersion(), a.version) << a.doc;
    }

    // A method of another namespace, or under an unbound prefix, is no method.
    for (const std::string& doc : {soapEnvelope("<x:CT_Get xmlns:x='urn:other'>" + inner + "</x:CT_Get>"),
                                   soapEnvelope("<g:CT_Get>" + inner + "</g:CT_Get>")}) {
        auto p = parse(doc);
        // Not a fault: the document parses with 0 but gets no method bits.
        EXPECT_EQ(p->rc, 0) << doc;
        EXPECT_EQ(p->req.methods, 0u) << doc;
    }
    // Without an envelope the content type names the version.
    EXPECT_EQ(parse("<CT_Get>" + inner + "</CT_Get>", "10.1.2.3:4567", "application/soap+xml")->http.getSoapVersion(),
              WSQL_SOAP_12);
    // An envelope's namespace wins over the content type: a 1.1 envelope stays 1.1 even when sent
    // as application/soap+xml.
    auto envelope11 = parse(soapEnvelope("<CT_Get>" + inner + "</CT_Get>"), "10.1.2.3:4567", "application/soap+xml");
    EXPECT_EQ(envelope11->http.getSoapVersion(), WSQL_SOAP_11);
}

TEST_F(KshPrsParse, CTGetElementsLandInTheRecord) {
    auto p = parse(soapEnvelope(
        "<CT_Get><userid>user1</userid><password>pw</password><object>ZAG_DISK</object>"
        "<target>*ALL</target><parma>A;b;c</parma><parma>X;y</parma>"
        "<afilter>ZAG_DISK.Used_Percent;GE;90</afilter><afilter>Mount_Point;EQ;/var</afilter>"
        "<attribute>ZAG_DISK.Mount_Point</attribute><attribute>Free_MB</attribute>"
        "<history>yes</history><results>PARSE</results><intv>300</intv><thrunode>REMOTE_EAST</thrunode>"
        "<hub>east</hub><sql>ignored by CT_Get</sql></CT_Get>"));
    ASSERT_EQ(p->rc, 0);
    const WSQL_Request_t& r = p->req;
    EXPECT_EQ(str(r.table), "ZAG_DISK");
    EXPECT_EQ(r.elements & WSQL_ELEM_OBJECT, WSQL_ELEM_OBJECT);
    EXPECT_EQ(str(r.target), "*ALL");
    // A target of *ALL sets the all-targets bit and becomes the NODELIST parma ahead of the
    // explicit ones.
    EXPECT_EQ(r.type & WSQL_TYPE_ALLTARGETS, WSQL_TYPE_ALLTARGETS);
    EXPECT_EQ(p->parmas(), "NODELIST=*ALL,A=b;c,X=y");  // split at the first ";" only
    // Both afilters are kept in document order and marked as afilters by the leading "*".
    EXPECT_EQ(p->filters(), "*ZAG_DISK.Used_Percent GE 90,*Mount_Point EQ /var");
    // Columns given as attribute elements set attributeForm, and each loses its object prefix:
    // ZAG_DISK.Mount_Point becomes Mount_Point.
    EXPECT_EQ(r.attributeForm, 1);
    EXPECT_EQ(p->columns(), "Mount_Point,Free_MB");
    EXPECT_EQ(r.history, 1);
    // history "yes" and results "PARSE" each become a flag of 1; the sql element is not read for
    // CT_Get.
    EXPECT_EQ(r.parse, 1);
    EXPECT_EQ(r.intv, 300);
    EXPECT_EQ(str(r.thrunode), "REMOTE_EAST");
    EXPECT_EQ(str(r.hubAlias), "east");
    EXPECT_EQ(std::string(r.userid), "user1");
    EXPECT_EQ(r.elements & (WSQL_ELEM_USERID | WSQL_ELEM_PASSWORD), WSQL_ELEM_USERID | WSQL_ELEM_PASSWORD);

    // "filter" elements win over "afilter" ones; the object of the first
    // attribute names the table when none is given.
    auto q = parse("<CT_Get><filter>ORIGINNODE;EQ;a</filter><afilter>X;EQ;b</afilter>"
                   "<attribute>ZAG_CPU.Busy_Percent</attribute><attribute>Nodot</attribute></CT_Get>");
    // When both kinds are present only the filter elements are kept, so the afilter on X is gone.
    EXPECT_EQ(q->filters(), "ORIGINNODE EQ a");
    EXPECT_EQ(str(q->req.table), "ZAG_CPU");
    // An attribute without a dot stays whole as its column name.
    EXPECT_EQ(q->columns(), "Busy_Percent,Nodot");
    // No target, so no all-targets bit yet; the implicit NODELIST comes only from
    // WSQL_SetupGetMethod, as the completion test shows.
    EXPECT_EQ(q->req.type & WSQL_TYPE_ALLTARGETS, 0u);

    // Empty column elements name nothing (and leave no static text to be
    // cleaned in place later).
    auto empty = parse("<CT_Get><object>ZAG_DISK</object><attribute></attribute><attribute>Free_MB</attribute>"
                       "<attribute/></CT_Get>");
    // Both the empty element and the self-closing one are skipped, leaving Free_MB alone.
    ASSERT_EQ(empty->req.numColumns, 1);
    // Completion then runs over the record without tripping on the skipped entries.
    EXPECT_EQ(WSQL_SetupGetMethod(&empty->http, &empty->req), 0);

    // Columns are read only for a "start" action.
    auto ins = parse("<CT_Get><action>insert</action><table>T</table><column>A</column></CT_Get>");
    EXPECT_EQ(ins->req.numColumns, 0);
    // An insert action puts the action bit and the insert bit beside the GET bit instead of
    // ACTION_START.
    EXPECT_EQ(ins->req.methods, WSQL_METHOD_GET | WSQL_METHOD_ACTION | WSQL_ACTION_INSERT);
    EXPECT_STREQ(ins->action, "insert");
}

TEST_F(KshPrsParse, OverfullOrMalformedPartsRefuseTheDocumentWithAClientFault) {
    std::string parma, filters;
    // Eleven parma elements, one more than the ten slots the record takes.
    for (int i = 0; i < 11; ++i) parma += "<parma>P" + std::to_string(i) + ";v</parma>";
    // Twenty-one filters against twenty slots; the detail names the first one that did not fit,
    // C;EQ;20.
    for (int i = 0; i < 21; ++i) filters += "<filter>C;EQ;" + std::to_string(i) + "</filter>";
    const struct {
        std::string inner;
        int rc;
        const char* fault;
        const char* detail;
    } refused[] = {
        {"<table>T</table>" + parma, 1, "Too many parma settings in request.", ""},
        // A target takes a parma slot too: ten parma and a target are eleven.
        {"<target>N</target>" + parma.substr(parma.find("<parma>P1;")), 1, "Too many parma settings in request.", ""},
        {"<table>T</table>" + filters, 1, "Too many filters in request.", "C;EQ;20"},
        {"<filter>C;EQ</filter>", 1, "Malformed filter in request.", "C;EQ"},
        {"<parma>NOSEMICOLON</parma>", 1, "Incorrectly formatted parma in request.", "NOSEMICOLON"},
        {"<afilter>Timestamp;GE;$mm$</afilter>", 6, "Invalid afilter date/time stamp variable.", "$mm$"},
        {"<userid>abcdefghijklmnopq</userid>", 1, "Userid length exceeds 16 characters.", ""},
        // The password is never echoed.
        {"<password>abcdefghijklmnopq</password>", 1, "Password length exceeds 16 characters.", ""},
    };
    for (const auto& r : refused) {
        auto p = parse("<CT_Get>" + r.inner + "</CT_Get>");
        // Every refusal is a client fault with the listed text; only the bad date variable returns
        // 6, the rest 1.
        EXPECT_EQ(p->rc, r.rc) << r.inner;
        EXPECT_TRUE(p->http.isClientFault()) << r.inner;
        EXPECT_EQ(p->http.fault(), r.fault) << r.inner;
        EXPECT_EQ(p->http.detail(), r.detail) << r.inner;
        // Even the userid case leaves the userid field empty, so a refused document carries no
        // userid.
        EXPECT_EQ(p->req.userid[0], '\0');
    }
    // What fitted was kept.
    EXPECT_EQ(parse("<CT_Get><table>T</table>" + filters + "</CT_Get>")->req.numFilters, 20);
    // The substring keeps P1 to P10, ten elements; with the target's slot that is one too many,
    // and the record holds ten parma when refused.
    EXPECT_EQ(parse("<CT_Get><target>N</target>" + parma.substr(parma.find("<parma>P1;")) + "</CT_Get>")->req.numParma, 10);

    // A well-formed date/time variable is expanded with the frozen date.
    auto goodDate = parse("<CT_Get><afilter>Timestamp;GE;1$yymmdd$000000000</afilter></CT_Get>");
    // The 18-character value "1$yymmdd$000000000" becomes 16 characters: the 8-character variable
    // is replaced by six digits of the frozen date.
    EXPECT_EQ(goodDate->rc, 0);
    EXPECT_EQ(goodDate->filter("Timestamp"), "1260304000000000");
    // Credentials of exactly 16 characters fill the field without a terminator.
    auto sixteen = parse("<CT_Get><userid>abcdefghijklmnop</userid><password>0123456789abcdef</password></CT_Get>");
    EXPECT_EQ(sixteen->rc, 0);
    // Compared with an explicit length of 16 because a full field has no terminator; one character
    // more is refused above.
    EXPECT_EQ(std::string(sixteen->req.userid, 16), "abcdefghijklmnop");
    EXPECT_EQ(std::string(sixteen->req.password, 16), "0123456789abcdef");
}

TEST_F(KshPrsParse, StatusAndActivationElementsBecomeTheirColumns) {
    auto alert = parse("<CT_Alert><name>SIT1</name><source>alpha:ZAG</source><data>disk full</data>"
                       "<item>/var</item><type>pure</type></CT_Alert>");
    ASSERT_EQ(alert->rc, 0);
    EXPECT_EQ(str(alert->req.statusSitName), "SIT1");
    // name, source, data, item and type become SITNAME, ORIGINNODE, RESULTS, ATOMIZE and TYPE in
    // that order, with the type "pure" stored as 1.
    EXPECT_EQ(alert->row(), "SITNAME=SIT1,ORIGINNODE=alpha:ZAG,RESULTS=disk full,ATOMIZE=/var,TYPE=1");
    EXPECT_EQ(alert->req.elements & (WSQL_ELEM_DATA | WSQL_ELEM_ITEM | WSQL_ELEM_TYPE | WSQL_ELEM_SOURCE),
              WSQL_ELEM_DATA | WSQL_ELEM_ITEM | WSQL_ELEM_TYPE | WSQL_ELEM_SOURCE);
    for (auto [text, value] : {std::pair{"meta", "2"}, {"SAMPLED", "0"}, {"1", "1"}, {"other", "0"}}) {
        auto t = parse(std::string("<CT_Alert><name>S</name><type>") + text + "</type></CT_Alert>");
        // As shown here, "meta" is 2, "1" is 1, and "SAMPLED" or any other text is 0.
        EXPECT_EQ(t->column("TYPE"), value) << text;
    }

    // A type does not apply to the other status methods: no column, no bit.
    auto reset = parse("<CT_Reset><name>S</name><type>pure</type></CT_Reset>");
    EXPECT_EQ(reset->columnIndex("TYPE"), -1);
    EXPECT_EQ(reset->req.elements & WSQL_ELEM_TYPE, 0u);

    // Named children of "data" are data items (at most ten).
    std::string items;
    for (int i = 0; i < 12; ++i) items += "<ZAG_DISK.Mount_Point>/m" + std::to_string(i) + "</ZAG_DISK.Mount_Point>";
    auto data = parse("<CT_Alert><name>S</name><data>" + items + "</data></CT_Alert>");
    // Twelve items are given but only the first ten are kept; each gets the operator "=" and the
    // data element adds no RESULTS column.
    EXPECT_EQ(data->req.numDataItems, 10);
    EXPECT_EQ(str(data->req.dataItems[9].value), "/m9");
    EXPECT_EQ(str(data->req.dataItems[0].oper), "=");
    EXPECT_EQ(data->columnIndex("RESULTS"), -1);

    // (Activation rows: dispatch_test.)
    // Under CT_Action the name is a parma and the source no column.
    auto ctAction = parse("<CT_Action><action>start</action><table>T</table><name>S</name><source>n</source>"
                          "</CT_Action>");
    EXPECT_EQ(ctAction->columnIndex("ORIGINNODE"), -1);
    // The name becomes a SITNAME parma instead of a column, and the source adds nothing.
    EXPECT_EQ(ctAction->parmas(), "SITNAME=S");

    // The first row's named columns.
    auto row = parse("<CT_Action><action>insert</action><table>O4SRV.TNAME</table><row>"
                     "<column name=\"ID\">S1</column><column>unnamed</column><other name=\"X\">x</other>"
                     "<column name=\"FULLNAME\">Long name</column></row><row><column name=\"Z\">z</column></row>"
                     "</CT_Action>");
    // Only column elements with a name attribute count, and only from the first row; the unnamed
    // column, the other element and the second row are skipped.
    EXPECT_EQ(row->row(), "ID=S1,FULLNAME=Long name");
    EXPECT_EQ(row->req.rowNumber, 1);
}

// ------------------------------------------------------------ defaults

TEST_F(KshPrsParse, AlertDefaultsFillTheStatusHistoryInsert) {
    // (A userid as the user, and the row in the store: the status history
    // rows of dispatch_test.) Without a userid the client host is the user;
    // a data text is packed into RESULTS; a given timestamp keeps LCLTMSTMP.
    auto q = parse("<CT_Alert><name>S</name><source>HUB_MAIN</source><data>it \"broke\"</data>"
                   "<timestamp>1260101000000000</timestamp></CT_Alert>",
                   "192.168.100.200:5555");
    ASSERT_EQ(q->rc, 0);
    // The CT_Alert defaults turn the record into a bound-input insert into O4SRV.TSITSTSH without
    // the subselect bit.
    ASSERT_EQ(q->defaultsRc(), 0);
    EXPECT_EQ(str(q->req.table), "O4SRV.TSITSTSH");
    EXPECT_EQ(q->req.type & (WSQL_TYPE_BOUNDINPUT | WSQL_TYPE_SUBSELECT), WSQL_TYPE_BOUNDINPUT);
    // With no userid the client host taken at parse time is the user; the data text is copied with
    // its quotes and closed by "~".
    EXPECT_EQ(q->column("RESULTS"), "USR=192.168.100.200;DATA=it \"broke\"~");
    EXPECT_EQ(q->column("LCLTMSTMP"), "1260101000000000");
    // The global timestamp comes from the frozen clock, while the given timestamp fills LCLTMSTMP.
    EXPECT_EQ(q->column("GBLTMSTMP"), kFrozenStamp);
}

TEST_F(KshPrsParse, AcknowledgeTextAndResurfaceItemAndResetLiteralsDoubleQuotes) {
    // (The rows an acknowledgement and a resurface copy: dispatch_test.)
    auto p = parse("<CT_Acknowledge><name>SIT1</name><source>alpha:ZAG</source><expire>3600</expire>"
                   "<data>seen</data><userid>ops</userid></CT_Acknowledge>");
    ASSERT_EQ(p->defaultsRc(), 0);
    // The expiry and text are packed into RESULTS as EXP and TXT fields before the closing "~".
    EXPECT_NE(p->column("RESULTS").find(";EXP=3600;TXT=seen;~"), std::string::npos) << p->column("RESULTS");
    auto s = parse("<CT_Resurface><name>SIT1</name><item>/var</item></CT_Resurface>");
    ASSERT_EQ(s->defaultsRc(), 0);
    EXPECT_EQ(s->filter("ATOMIZE"), "/var");
    // The resurface item becomes an ATOMIZE filter and a placeholder in the subselect, so its
    // value is bound rather than written into the SQL.
    EXPECT_NE(str(s->req.subSql).find("AND ATOMIZE = ? AND DELTASTAT = ?"), std::string::npos);

    // A reset's literal statement doubles quotes, so values never end the literal.
    auto lit = parse("<CT_Reset><name>S\"1</name><source>x\" OR \"1\"=\"1</source><item>a\"b</item>"
                   "<filter>SITNAME;EQ;S</filter></CT_Reset>");
    ASSERT_EQ(lit->rc, 0);
    ASSERT_EQ(lit->defaultsRc(), 0);
    // A reset writes its values into the statement, so the subselect input bit stays clear and
    // each double quote inside a value is doubled: S"1 becomes "S""1".
    EXPECT_EQ(lit->req.type & WSQL_TYPE_SUBINPUT, 0u);
    EXPECT_EQ(str(lit->req.subSql),
              "SELECT SITNAME, ORIGINNODE, ATOMIZE, TYPE, NODE,DELTASTAT FROM O4SRV.ISITSTSH AT (\"*HUB\") "
              "WHERE SITNAME = \"S\"\"1\" AND DELTASTAT = \"Y\" AND ORIGINNODE = \"x\"\" OR \"\"1\"\"=\"\"1\" "
              "AND ATOMIZE = N\"a\"\"b\"");
    // The reset row sets DELTASTAT to N, while the subselect looks for Y.
    EXPECT_EQ(lit->column("DELTASTAT"), "N");
}

TEST_F(KshPrsParse, DataItemsBecomeAPackedPredicateOrAreRefused) {
    auto p = parse("<CT_Alert><name>Sit\"X</name><source>HUB_MAIN</source><data>"
                   "<ZAG_DISK.Mount_Point>/var</ZAG_DISK.Mount_Point><ZAG_DISK.Used_Percent>97</ZAG_DISK.Used_Percent>"
                   "</data></CT_Alert>");
    ASSERT_EQ(p->defaultsRc(), 0);
    // The quote in the situation name is doubled inside SYSTEM.PARMA, and each data item's
    // object.attribute name is replaced by its catalog column: ZAG_DISK.Mount_Point by DISK.MOUNT,
    // ZAG_DISK.Used_Percent by DISK.USEDPCT.
    EXPECT_EQ(p->column("RESULTS"),
              "*PREDICATE=SYSTEM.PARMA(\"SITNAME\", \"Sit\"\"X\", 5);DISK.MOUNT=/var;DISK.USEDPCT=97~");

    const struct {
        const char* tag;
        const char* fault;
        const char* detail;
    } bad[] = {
        {"NoDot", "Invalid alert attribute.  Must be of form object.attribute.", "NoDot"},
        {"NOSUCH.Mount_Point", "Invalid alert attribute.  Object name not found.", "NOSUCH.Mount_Point"},
        {"ZAG_DISK.Nothing", "Invalid alert attribute.  Attribute name not found.", "Nothing"},
    };
    for (const auto& b : bad) {
        auto q = parse(std::string("<CT_Alert><name>S</name><source>HUB_MAIN</source><data><") + b.tag + ">v</" +
                       b.tag + "></data></CT_Alert>");
        // Each bad tag fails the defaults with 1 and a client fault; the detail is the whole tag
        // for a missing dot or unknown object but only the attribute part for an unknown
        // attribute.
        EXPECT_EQ(q->defaultsRc(), 1) << b.tag;
        EXPECT_TRUE(q->http.isClientFault()) << b.tag;
        EXPECT_EQ(q->http.fault(), b.fault);
        EXPECT_EQ(q->http.detail(), b.detail);
    }
}

TEST_F(KshPrsParse, ThresholdTemplatesAndTheirRefusals) {
    // Values are escaped for the XML of the command; the situation name is
    // cut to 32 characters before that.
    auto esc = parse("<CT_Thresholds><target>t</target><name>" + std::string(30, 'n') + "&lt;&amp;x</name>"
                     "<keyname>ZAG_DISK.Mount_Point</keyname><keyvalue>/v&quot;r</keyvalue>"
                     "<thresholdname>ZAG_DISK.Used_Percent</thresholdname><thresholdvalue>80</thresholdvalue>"
                     "<userid>ops</userid></CT_Thresholds>");
    // The name is 30 n plus "<&x" after XML decoding, 33 characters; cutting to 32 drops the x,
    // and escaping turns "<&" into "&lt;&amp;".
    ASSERT_EQ(esc->defaultsRc(), 0) << esc->http.fault();
    EXPECT_EQ(str(esc->req.table), "O4SRV.CLACTRMT");
    EXPECT_EQ(esc->filter("ACTSECURE"), "ops");
    // The key and threshold names become their catalog columns, MOUNT and USEDPCT, and the userid
    // becomes the ACTSECURE filter.
    EXPECT_EQ(esc->filter("CLCMD"), "thresh:<?xml version=\"1.0\"?><overrides><situation name=\"" +
                                        std::string(30, 'n') + "&lt;&amp;\"><key column=\"MOUNT\" value=\"/v&quot;r\">"
                                        "<threshold column=\"USEDPCT\">80</threshold></key></situation></overrides>");
    // The other combinations of key and default (without either: the row
    // dispatch_test's thresholds case reads in the store).
    const std::string thr = "<threshold column=\"USEDPCT\">80</threshold>";
    const std::string dflt = "<default><threshold column=\"USEDPCT\">90</threshold></default>";
    const struct {
        std::string extra, command;
    } shapes[] = {
        {"<thresholddefault>90</thresholddefault>", thr + dflt},
        {"<keyname>ZAG_DISK.Mount_Point</keyname><keyvalue>/var</keyvalue><thresholddefault>90</thresholddefault>",
         "<key column=\"MOUNT\" value=\"/var\">" + thr + "</key>" + dflt},
    };
    for (const auto& c : shapes) {
        auto p = parse("<CT_Thresholds><target>t</target><name>S</name><thresholdname>ZAG_DISK.Used_Percent"
                       "</thresholdname><thresholdvalue>80</thresholdvalue>" + c.extra + "</CT_Thresholds>");
        ASSERT_EQ(p->defaultsRc(), 0) << c.extra;
        // In both shapes the threshold default follows as its own default element, after the
        // threshold or after the key that wraps it.
        EXPECT_EQ(p->filter("CLCMD"), "thresh:<?xml version=\"1.0\"?><overrides><situation name=\"S\">" + c.command +
                                          "</situation></overrides>");
    }
    // Overrides travel as the XML of the element's children.
    auto ov = parse("<CT_Thresholds><target>t</target><overrides>ignored<situation name=\"A&amp;B\"><threshold "
                    "column=\"C\">5</threshold></situation><situation name=\"Z\"/></overrides></CT_Thresholds>");
    // The overrides element sets its own type bit and its children are copied as XML: the loose
    // text is dropped, the escaped ampersand stays escaped and the empty situation gets an end
    // tag.
    EXPECT_EQ(ov->req.type & WSQL_TYPE_OVERRIDES, WSQL_TYPE_OVERRIDES);
    ASSERT_EQ(ov->defaultsRc(), 0);
    EXPECT_EQ(ov->filter("CLCMD"), "thresh:<?xml version=\"1.0\"?><overrides><situation name=\"A&amp;B\"><threshold "
                                   "column=\"C\">5</threshold></situation><situation name=\"Z\"></situation></overrides>");

    const struct {
        std::string doc;
        const char* fault;
    } refused[] = {
        {"<thresholdname>NOSUCH.Used_Percent</thresholdname><thresholdvalue>1</thresholdvalue>",
         "Missing or Invalid Object for key, threshold Name for CT_Thresholds method."},
        {"<thresholdname>ZAG_DISK.Nothing</thresholdname><thresholdvalue>1</thresholdvalue>",
         "Invalid thresholdname for CT_Thresholds method."},
        {"<keyname>ZAG_DISK.Nope</keyname><keyvalue>k</keyvalue><thresholdname>ZAG_DISK.Used_Percent</thresholdname>"
         "<thresholdvalue>1</thresholdvalue>",
         "Invalid keyname for CT_Thresholds method."},
    };
    for (const auto& c : refused) {
        auto p = parse("<CT_Thresholds><target>t</target><name>S</name>" + c.doc + "</CT_Thresholds>");
        // An unknown object, threshold name or key name each return 400 with a client fault.
        EXPECT_EQ(p->defaultsRc(), 400) << c.doc;
        EXPECT_TRUE(p->http.isClientFault());
        EXPECT_EQ(p->http.fault(), c.fault);
    }
}

TEST_F(KshPrsParse, DefaultsNeverWritePastTheirBuffer) {
    // A data text that cannot fit the 4096-byte buffer fails with 7 and the
    // memory error; so does any buffer too small for the defaults.
    auto big = parse("<CT_Alert><name>S</name><source>HUB_MAIN</source><data>" + std::string(5000, 'd') +
                     "</data></CT_Alert>");
    // Running out of buffer is reported as a memory error, not as a client fault.
    EXPECT_EQ(big->defaultsRc(), 7);
    EXPECT_EQ(big->http.fault(), "Unable to obtain memory.");
    EXPECT_FALSE(big->http.isClientFault());
    // Each size is far below what an acknowledgement needs; the 64 G bytes placed just past size
    // must be unchanged, showing nothing was written beyond the given length.
    for (int size : {1, 16, 40, 120}) {
        auto p = parse("<CT_Acknowledge><name>SIT1</name><source>alpha:ZAG</source><expire>3600</expire>"
                       "</CT_Acknowledge>");
        std::string guard(64, 'G');
        // The 64 spare bytes beyond the full defaults size leave room for the guard after the
        // largest size tried.
        char area[WSQL_DEFAULTS_SIZE + 64];
        memcpy(area + size, guard.data(), guard.size());
        EXPECT_EQ(WSQL_SetupMethodDefaults(&p->http, &hub, &p->req, area, size,
                                           p->req.methods & ~WSQL_METHODS_LOW),
                  7)
            << size;
        EXPECT_EQ(std::string(area + size, guard.size()), guard) << size;
    }
    // A long data item list overflows the predicate cleanly.
    std::string items;
    // Ten items of 450 characters put 4500 characters of values alone into the predicate.
    for (int i = 0; i < 10; ++i)
        items += "<ZAG_DISK.Mount_Point>" + std::string(450, 'm') + "</ZAG_DISK.Mount_Point>";
    auto pred = parse("<CT_Alert><name>S</name><source>HUB_MAIN</source><data>" + items + "</data></CT_Alert>");
    EXPECT_EQ(pred->defaultsRc(), 7);
}

TEST_F(KshPrsParse, GetCompletionChecksNamesAgainstTheCatalog) {
    auto all = parse("<CT_Get><object>ZAG_CPU</object></CT_Get>");
    // Completion, not parse, adds NODELIST=*ALL and the all-targets bit when no target is given.
    ASSERT_EQ(WSQL_SetupGetMethod(&all->http, &all->req), 0);
    EXPECT_EQ(all->parmas(), "NODELIST=*ALL");
    EXPECT_EQ(all->req.type & WSQL_TYPE_ALLTARGETS, WSQL_TYPE_ALLTARGETS);

    // Attribute names are cleaned in the record; a history request may name
    // the write time.
    auto attrs = parse("<CT_Get><target>alpha:ZAG</target><attribute>ZAG_CPU.1.Busy_Percent%</attribute>"
                       "<attribute>ZAG_CPU.Write_Time</attribute><history>Y</history>"
                       "<afilter>CPU_ID;EQ;1</afilter><filter>BUSYPCT;GT;5</filter></CT_Get>");
    ASSERT_EQ(WSQL_SetupGetMethod(&attrs->http, &attrs->req), 0) << attrs->http.fault();
    // The object, the middle part and the trailing percent are stripped, leaving Busy_Percent;
    // Write_Time is accepted here because history is set.
    EXPECT_EQ(str(attrs->req.columns[0]), "Busy_Percent");
    // The target's parma is the only one: an explicit target means no implicit NODELIST.
    EXPECT_EQ(attrs->req.numParma, 1);  // the target's only

    const struct {
        std::string doc;
        const char* fault;
    } refused[] = {
        {"<object>NOSUCH</object><column>A</column>", "CT_Get object \"NOSUCH\" Not Found."},
        {"<table>ZAG.NOSUCH</table><column>A</column>", "CT_Get table \"ZAG.NOSUCH\" Not Found."},
        {"<table>ZAG.CPU</table><column>BUSYPCT</column><column>NOPE</column>", "CT_Get column \"NOPE\" Not Found."},
        {"<attribute>ZAG_CPU.Bad%Name!</attribute>", "CT_Get attribute \"Bad%Name!\" Not Found."},
        {"<table>ZAG.CPU</table><filter>NOPE;EQ;1</filter>", "CT_Get filter column \"NOPE\" Not Found."},
        {"<table>ZAG.CPU</table><afilter>Nope;EQ;1</afilter>", "CT_Get filter attribute \"Nope\" Not Found."},
        {"<table>ZAG.CPU</table><column>WRITETIME</column>", "CT_Get column \"WRITETIME\" Not Found."},
        // With CT_Action an unknown table is tolerated, but not a name that
        // could not stand in SQL.
        {"<action>start</action><table>T; DROP</table><column>A</column>", "CT_Get table \"T; DROP\" Not Found."},
        {"<action>start</action><table>NEWTAB</table><column>A B</column>", "CT_Get column \"A B\" Not Found."},
    };
    for (const auto& c : refused) {
        auto p = parse("<CT_Get>" + c.doc + "</CT_Get>");
        ASSERT_EQ(p->rc, 0) << c.doc;
        // Parsing accepts each document; completion refuses it with 400 and a client fault naming
        // the offending name.
        EXPECT_EQ(WSQL_SetupGetMethod(&p->http, &p->req), 400) << c.doc;
        EXPECT_TRUE(p->http.isClientFault());
        EXPECT_EQ(p->http.fault(), c.fault);
    }
    auto dynamic = parse("<CT_Get><action>start</action><table>NEWTAB</table><column>A</column></CT_Get>");
    // With an action, an unknown table is accepted as long as its names could stand in SQL.
    EXPECT_EQ(WSQL_SetupGetMethod(&dynamic->http, &dynamic->req), 0);
    EXPECT_EQ(dynamic->req.numParma, 0);  // CT_Action: no implicit target
}
