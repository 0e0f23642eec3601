// The request/response object over the kit's fake transport, its buffer and
// the URL helpers.
#include "http/http_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "support/fake_http.h"

using testkit::FailBufferGrowth;
using testkit::FakeHttp;

namespace {

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
const std::string kHead =
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"  "
    "SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"> <SOAP-ENV:Body>";

}  // namespace

// Both growth paths are checked with exact numbers. Appending 10240 bytes to a buffer whose
// maximum is 10239 forces a growth. The expected 40957 pins the result of the growth rule, so any
// change to that rule shows up here first.
TEST(KshResponseBuffer, GrowsByDoublingTheNeedAndCountsTextWrittenInPlace) {
    WSQL_ResponseBuffer b;
    EXPECT_EQ(b.getMaxLength(), 10239u);
    std::string big(10240, 'x');
    ASSERT_EQ(b.append(big.data(), big.size()), 0);
    EXPECT_EQ(b.getMaxLength(), 40957u);
    EXPECT_EQ(b.getLength(), 10240u);
    EXPECT_EQ(std::string(b.getBuffer()), big) << "content kept and terminated across growth";

    // The char* conversion points at the end of the current content, so strcpy writes after it.
    // getLength then reports 10240 + 4 = 10244, which shows that the length follows text written
    // in place and not only text passed to append.
    strcpy(static_cast<char*>(b), "tail");  // writing at the end directly
    EXPECT_EQ(b.getLength(), 10244u);
    EXPECT_EQ(b.freeSpace(), 40957u - 10244u);
    // clear drops the length to zero, so the next append starts at the front of the buffer.
    b.clear();
    EXPECT_EQ(b.getLength(), 0u);
    ASSERT_EQ(b.append("again"), 0);
    EXPECT_EQ(std::string(b.getBuffer(), b.getLength()), "again");
}

// Four pieces of 900000 bytes, 3.6 million in all, are enough to force each of the growth steps
// described below.
TEST(KshResponseBuffer, LargeBuffersKeepTheirContentAndZeroesPastItAcrossGrowth) {
    // From a heap array to a mapping, then the mapping grown twice.
    WSQL_ResponseBuffer b;
    std::string expected;
    for (char c : {'a', 'b', 'c', 'd'}) {
        std::string piece(900000, c);
        ASSERT_EQ(b.append(piece.data(), piece.size()), 0);
        expected += piece;
    }
    ASSERT_GE(b.getMaxLength(), expected.size());
    EXPECT_EQ(std::string(b.getBuffer()), expected) << "content kept and terminated";
    // tail points at the terminator. The count covers it and every byte up to the maximum, which
    // is maxLength - length + 1 bytes, and all of them must be zero.
    const char* tail = b.getBuffer() + b.getLength();
    EXPECT_EQ(std::count(tail, tail + (b.getMaxLength() - b.getLength()) + 1, '\0'),
              static_cast<long>(b.getMaxLength() - b.getLength() + 1))
        << "zero after the content";
    // Text written in place and escaped text go on across a growth as well.
    b.clear();
    // "<in place>" is 10 characters, written straight at the end of the now empty buffer.
    strcpy(static_cast<char*>(b), "<in place>");
    // The fill leaves 3 free bytes. "<&>" escapes to 4 + 5 + 4 = 13 bytes, so appendEscaped has to
    // grow the buffer partway through.
    std::string fill(b.getMaxLength() - b.getLength() - 3, 'e');
    ASSERT_EQ(b.append(fill.data(), fill.size()), 0);
    ASSERT_EQ(b.appendEscaped("<&>"), 0);
    EXPECT_EQ(std::string(b.getBuffer()), "<in place>" + fill + "&lt;&amp;&gt;");
    // The length is 10 for the in-place text, plus the fill, plus 13 for the escaped text.
    EXPECT_EQ(b.getLength(), 10 + fill.size() + 13);
}

TEST(KshResponseBuffer, GrowthFailuresKeepWhatWasCollected) {
    // With this construction the first ten bytes fit but a second ten do not, as the message on
    // the next failing append states.
    FakeHttp s("", "", 16);
    ASSERT_EQ(s.append("0123456789"), 0);
    // While noMemory is in scope, growth attempts fail. Every failing call below returns 1 and
    // leaves what was collected so far.
    FailBufferGrowth noMemory;
    EXPECT_EQ(s.append("0123456789"), 1) << "does not fit, cannot grow";
    // "<<<<" escapes to 16 bytes, which cannot fit without growing, so nothing past the first ten
    // bytes is kept.
    EXPECT_EQ(s.appendText("<<<<"), 1) << "escaping stops when it cannot grow";
    WSQL_ResponseBuffer* b = s.getBuffer();
    std::string kept(b->getBuffer(), b->getLength());
    EXPECT_EQ(kept, "0123456789");
    // The terminator is still in place after the failed appends.
    EXPECT_EQ(b->getBuffer()[b->getLength()], '\0');

    // A failed setBuffer leaves no buffer at all. After that, every write path returns 1 and
    // WriteSoapResponse returns 6.
    EXPECT_EQ(s.setBuffer(0), 1) << "no memory for a new buffer";
    EXPECT_EQ(s.getBuffer(), nullptr);
    EXPECT_EQ(s.append("x"), 1);
    EXPECT_EQ(s.appendText("x"), 1);
    EXPECT_EQ(s.writeClientBuffer(), 1);
    EXPECT_EQ(s.WriteSoapResponse(), 6) << "the body could not be sent";
}

TEST(KshQueryString, ItemsAreSplitAndValuesDecoded) {
    // This query covers a '+' turning into a space, an item with no '=', an empty value, escapes
    // in either hex case, cut-off escapes and an escape inside a name.
    FakeHttp s("a=1&b=x%41y+z&c&d=&Name=%7e%7E&e=%4&f=%&x%41=2");
    // The return value is the number of items parsed.
    ASSERT_EQ(s.parseQueryString(), 8);
    // A cut-off escape stays as it is; names are not decoded.
    for (auto [name, value] : {std::pair{"a", "1"}, {"b", "xAy z"}, {"c", ""}, {"d", ""}, {"Name", "~~"}, {"e", "%4"},
                               {"f", "%"}, {"x%41", "2"}})
        EXPECT_STREQ(s.getQueryValue(name), value) << name;
    // "Name" is stored, so "name" is not found: the lookup is case-sensitive.
    EXPECT_EQ(s.getQueryValue("name"), nullptr) << "names match exactly";
    // Values are decoded into separate storage, so the query field keeps the raw text.
    EXPECT_EQ(s.query, "a=1&b=x%41y+z&c&d=&Name=%7e%7E&e=%4&f=%&x%41=2") << "the request's own text is untouched";

    std::string many;
    // This builds "k0=0&k1=1&...&k24=24", which is 25 items.
    for (int i = 0; i < 25; i++) many += (i ? "&k" : "k") + std::to_string(i) + "=" + std::to_string(i);
    FakeHttp t(many);
    // Only the first 20 items are kept and counted. k19 is the last one found, and k20 onward are
    // dropped.
    EXPECT_EQ(t.parseQueryString(), 20);
    EXPECT_STREQ(t.getQueryValue("k19"), "19");
    EXPECT_EQ(t.getQueryValue("k20"), nullptr);
    // Items keep the order in which they appear in the query string.
    EXPECT_STREQ(t.getQueryItems()[19].name, "k19");
}

TEST(KshSoap, ASuccessfulResponseWrapsTheBodyInTheEnvelope) {
    FakeHttp s;
    // The raw header follows the XML declaration and comes before the stylesheet reference, in the
    // order the calls were made.
    ASSERT_EQ(s.addRawXMLHeader("<?first ?>\n"), 0);
    // The href is escaped: '&' becomes &amp; and '"' becomes &quot;, as the expected text below
    // shows.
    ASSERT_EQ(s.addXSLReference("view.xsl?a=1&b=\"2\""), 0);
    s.append("<DATA>1</DATA>");
    ASSERT_EQ(s.WriteSoapResponse(), 0);
    // A successful answer writes exactly one header record. Its fields must match these values
    // exactly.
    ASSERT_EQ(s.headers.size(), 1u);
    EXPECT_EQ(s.headers[0].status, 0u);
    EXPECT_EQ(s.headers[0].media, 17u);
    EXPECT_EQ(s.headers[0].length, 0u);
    ASSERT_EQ(s.headers[0].extra.size(), 1u);
    EXPECT_EQ(s.headers[0].extra[0], std::make_pair(59u, std::string("cache")));
    EXPECT_EQ(s.sent, kDecl + "<?first ?>\n" +
                          "<?xml-stylesheet type=\"text/xsl\" href=\"view.xsl?a=1&amp;b=&quot;2&quot;\" ?>\n" +
                          kHead +
                          "<SOAP-CHK:Success xmlns:SOAP-CHK = \"urn:lanthe-soap:check\" "
                          "xmlns=\"urn:lanthe-soap:attributes\"><DATA>1</DATA>"
                          "</SOAP-CHK:Success></SOAP-ENV:Body></SOAP-ENV:Envelope>");
    // The whole body is sent through a single UTF-8 write.
    EXPECT_EQ(s.utf8Writes, 1) << "the body goes out through the UTF-8 writer";
    EXPECT_EQ(s.getBuffer()->getLength(), 0u) << "the buffer is emptied once sent";

    FakeHttp cut;
    cut.append("<DATA/>");
    // The third write fails, so WriteSoapResponse returns 6, the same code as when there is no
    // buffer.
    cut.failWrite = 3;  // the declaration and the envelope go out, the body does not
    EXPECT_EQ(cut.WriteSoapResponse(), 6);
}

TEST(KshSoap, OnlyTheFirstErrorIsRecordedAndItsTextsAreEscaped) {
    FakeHttp s;
    s.append("<PARTIAL/>");
    // The first argument true gives a client fault with code 42. The second call finds an error
    // already set and changes nothing.
    s.setRequestError(true, "Bad <name> & more", "row \"7\"", 42);
    s.setRequestError(false, "second", "ignored", 43);
    EXPECT_TRUE(s.isRequestErrorSet());
    EXPECT_EQ(s.getErrorCode(), 42u);
    // The fault replaces the collected body: "<PARTIAL/>" does not appear in the expected output.
    // WriteSoapResponse still returns 0.
    ASSERT_EQ(s.WriteSoapResponse(), 0);
    EXPECT_EQ(s.sent, kDecl + kHead +
                          "<SOAP-ENV:Fault>\n<faultcode>SOAP-ENV:Client</faultcode>\n"
                          "<faultstring>Bad &lt;name&gt; &amp; more</faultstring>\n<detail>row &quot;7&quot;</detail>\n"
                          "</SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>");

    // (Server faults and the memory fault: the dispatch's and the method
    // defaults' tests.)
}

TEST(KshSoap, TheContentTypeDecidesTheVersionUntilAnEnvelopeDid) {
    const struct {
        const char* contentType;
        int version;
    } cases[] = {
        {"application/soap+xml", WSQL_SOAP_12},  {"Application/SOAP+XML; charset=utf-8; action=\"CT_SQL\"", WSQL_SOAP_12},
        {"text/xml; charset=utf-8", WSQL_SOAP_11}, {"application/soap+xmlx", WSQL_SOAP_11},
        {"", WSQL_SOAP_11},
    };
    for (const auto& c : cases) {
        // A fresh object is used for each case, so no earlier decision carries over.
        FakeHttp s;
        s.contentType = c.contentType;
        EXPECT_EQ(s.getSoapVersion(), c.version) << c.contentType;
    }
    // The first decision holds: a document run on behalf of the request
    // does not change the version of its answer.
    FakeHttp s;
    s.contentType = "application/soap+xml";
    s.decideSoapVersion(WSQL_SOAP_11);
    s.decideSoapVersion(WSQL_SOAP_12);
    EXPECT_EQ(s.getSoapVersion(), WSQL_SOAP_11);
    FakeHttp bare;
    bare.contentType = "application/soap+xml";
    // Deciding with WSQL_SOAP_UNKNOWN fixes the version from the content type at that moment. The
    // later change to text/xml does not alter it.
    bare.decideSoapVersion(WSQL_SOAP_UNKNOWN);  // no envelope: the content type's
    bare.contentType = "text/xml";
    EXPECT_EQ(bare.getSoapVersion(), WSQL_SOAP_12);
}

TEST(KshSoap, Soap12AnswersAndFaultsUseThe12EnvelopeMediaAndStatuses) {
    const std::string head = "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\"><soap:Body>";
    FakeHttp ok;
    // Deciding 1.2 directly, with no content type set, is enough to select the 1.2 envelope and
    // media.
    ok.decideSoapVersion(WSQL_SOAP_12);
    ok.append("<DATA>1</DATA>");
    ASSERT_EQ(ok.WriteSoapResponse(), 0);
    ASSERT_EQ(ok.headers.size(), 1u);
    EXPECT_EQ(ok.headers[0].status, 0u);
    EXPECT_EQ(ok.headers[0].media, static_cast<uint32_t>(KDH1_MEDIA_SOAP12));
    EXPECT_EQ(ok.sent, kDecl + head +
                           "<SOAP-CHK:Success xmlns:SOAP-CHK = \"urn:lanthe-soap:check\" "
                           "xmlns=\"urn:lanthe-soap:attributes\"><DATA>1</DATA></SOAP-CHK:Success></soap:Body></soap:Envelope>");

    FakeHttp client;
    client.decideSoapVersion(WSQL_SOAP_12);
    // A client fault in 1.2 gives status KDH1_STC_BADREQUEST, the Sender code, an English Reason
    // and an escaped Detail.
    client.setRequestError(true, "Bad <name>", "row & 7", 0);
    ASSERT_EQ(client.WriteSoapResponse(), 0);
    ASSERT_EQ(client.headers.size(), 1u);
    EXPECT_EQ(client.headers[0].status, static_cast<uint32_t>(KDH1_STC_BADREQUEST));
    EXPECT_EQ(client.headers[0].media, static_cast<uint32_t>(KDH1_MEDIA_SOAP12));
    EXPECT_EQ(client.sent, kDecl + head +
                               "<soap:Fault>\n<soap:Code><soap:Value>soap:Sender</soap:Value></soap:Code>\n"
                               "<soap:Reason><soap:Text xml:lang=\"en\">Bad &lt;name&gt;</soap:Text></soap:Reason>\n"
                               "<soap:Detail>row &amp; 7</soap:Detail>\n</soap:Fault></soap:Body></soap:Envelope>");

    // A server fault: Receiver, 500, and (as in 1.1) no detail.
    FakeHttp server;
    // Here no decision was made, so the version comes from the content type. The false flag marks
    // a server fault, so the detail text is dropped.
    server.contentType = "application/soap+xml";
    server.setRequestError(false, "Unable to start request (8)", "not shown", 0);
    ASSERT_EQ(server.WriteSoapResponse(), 0);
    EXPECT_EQ(server.headers[0].status, static_cast<uint32_t>(KDH1_STC_SERVERERROR));
    EXPECT_NE(server.sent.find("<soap:Value>soap:Receiver</soap:Value>"), std::string::npos) << server.sent;
    EXPECT_EQ(server.sent.find("Detail"), std::string::npos) << server.sent;
}

TEST(KshSoap, TheErrorPageShowsTheStatusLessTheBaseAndAnEscapedMessage) {
    FakeHttp s;
    // The page shows 22, which is the code less KDH1_STC_BASE, then the status 3, then the escaped
    // message.
    ASSERT_EQ(s.returnError(KDH1_STC_BASE + 22, "No <b>file</b>", 3), 0);
    ASSERT_EQ(s.headers.size(), 1u);
    EXPECT_EQ(s.headers[0].status, 0u);
    EXPECT_EQ(s.headers[0].media, 6u);
    EXPECT_EQ(s.sent,
              "<HTML><HEAD><TITLE>Request Failed</TITLE></HEAD><BODY><H2>Request Failed:</H2><TABLE><TR><TH>Error "
              "Code</TH><TH>Status</TH><TH>Message</TH></TR><TD>22</TD><TD>3</TD><TD>No &lt;b&gt;file&lt;/b&gt;</TD>"
              "</TABLE></BODY></HTML>");
    FakeHttp low;
    // The difference is printed as a signed number, so a code below the base appears negative.
    low.returnError(0x5C4C8002u, "Unable to allocate memory for filename.", 0);
    EXPECT_NE(low.sent.find("<TD>-536870910</TD>"), std::string::npos);
}
