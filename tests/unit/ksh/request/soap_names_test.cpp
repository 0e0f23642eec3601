// Namespace prefixes of parsed documents resolved through the xmlns
// attributes in scope, and the gateway's prefix cut from a method's subtree.
#include "request/soap_names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "http/http_request.h"
#include "xml_document.h"

namespace {

// The child of `node` at `index` (0 = first).
KSH_DOMNode* child(KSH_DOMNode* node, int index) {
    // Asks the parent, not the current child, for each next child, so the walk depends on the
    // parent's own position after getFirstChild; an index past the last child yields null.
    KSH_DOMNode* c = node->getFirstChild();
    while (c != nullptr && index-- > 0) c = node->getNextChild();
    return c;
}

// Turns null into "(null)" so results can be compared as std::string, since building a std::string
// from a null pointer is undefined.
std::string str(const char* s) { return s != nullptr ? s : "(null)"; }

}  // namespace

TEST(KshNamespaces, PrefixesResolveToTheInnermostDeclarationUntilItIsLeft) {
    KSH_XML doc;
    const std::string text =
        "<a xmlns='urn:d' xmlns:p='urn:p1'>"
        "<b xmlns:p='urn:p2' xmlns=''><c/></b>"
        "<x:e/>"
        "</a>";
    ASSERT_EQ(doc.parseMessage(text.c_str(), static_cast<unsigned>(text.size())), 0);
    KSH_DOMNode* a = doc.getRoot();
    KSH_DOMNode* b = child(a, 0);
    WSQL_NamespaceScope scope;
    // Entering the root pushes its declarations, the default urn:d and p bound to urn:p1; resolve
    // then looks from the innermost entered element outward.
    scope.enter(a);
    EXPECT_EQ(str(scope.resolve("p:name")), "urn:p1");
    EXPECT_EQ(str(scope.resolve("name")), "urn:d");
    EXPECT_EQ(scope.resolve("x:e"), nullptr) << "an unbound prefix";
    EXPECT_EQ(scope.resolve(":e"), nullptr) << "an empty prefix is not the default namespace";
    // The xml prefix resolves without any declaration in the document.
    EXPECT_EQ(str(scope.resolve("xml:lang")), "http://www.w3.org/XML/1998/namespace");
    scope.enter(b);
    // An element that declares nothing still counts as a level, which is why depth is 3 here and
    // two leaves are needed to get back to a's bindings.
    scope.enter(child(b, 0));  // declares nothing
    EXPECT_EQ(str(scope.resolve("p:name")), "urn:p2");
    EXPECT_EQ(scope.resolve("name"), nullptr) << "xmlns='' undeclares the default namespace";
    EXPECT_EQ(scope.depth(), 3u);
    scope.leave();
    scope.leave();
    EXPECT_EQ(str(scope.resolve("p:name")), "urn:p1");
    EXPECT_EQ(str(scope.resolve("name")), "urn:d");
    scope.leave();
    // Leaving with nothing entered is tolerated; depth stays at 0 and every prefix is unbound
    // again.
    scope.leave();  // one too many: nothing to take back
    EXPECT_EQ(scope.resolve("p:name"), nullptr);
    EXPECT_EQ(scope.depth(), 0u);

    EXPECT_STREQ(WSQL_LocalName("soapenv:Body"), "Body");
    EXPECT_STREQ(WSQL_LocalName("Body"), "Body");
}

TEST(KshNamespaces, EnvelopesAreKnownByNamespaceWhateverTheirPrefix) {
    const struct {
        const char* text;
        int version;
    } cases[] = {
        {"<soapenv:Envelope xmlns:soapenv='http://schemas.xmlsoap.org/soap/envelope/'/>", WSQL_SOAP_11},
        {"<Envelope xmlns='http://www.w3.org/2003/05/soap-envelope'/>", WSQL_SOAP_12},
        {"<env:Envelope xmlns:env='urn:other'/>", WSQL_SOAP_UNKNOWN},
        {"<SOAP-ENV:Envelope/>", WSQL_SOAP_UNKNOWN},  // unbound: the parser's own rule decides
        {"<soap:Body xmlns:soap='http://schemas.xmlsoap.org/soap/envelope/'/>", WSQL_SOAP_UNKNOWN},
    };
    // Each case gets a fresh document and scope; the version comes from the namespace bound to the
    // root's prefix, so a Body in the SOAP 1.1 namespace is still unknown because only an Envelope
    // counts.
    for (const auto& c : cases) {
        KSH_XML doc;
        ASSERT_EQ(doc.parseMessage(c.text, static_cast<unsigned>(strlen(c.text))), 0) << c.text;
        WSQL_NamespaceScope scope;
        scope.enter(doc.getRoot());
        EXPECT_EQ(WSQL_SoapEnvelopeVersion(doc.getRoot(), scope), c.version) << c.text;
    }
}

TEST(KshNamespaces, OnlyTheGatewaysPrefixIsCutAndTheTreeStaysWalkable) {
    KSH_XML doc;
    const std::string text =
        "<s:Body xmlns:s='http://schemas.xmlsoap.org/soap/envelope/' xmlns:g='urn:createsit:gateway'>"
        "<g:CT_Get xmlns:o='urn:other'>"
        "<g:userid>u</g:userid><table>T</table><o:column>X</o:column>"
        "<k:filter xmlns:k='urn:createsit:gateway'>A;EQ;1</k:filter>"
        "<g:row xmlns:g='urn:other'><g:column name='C'>v</g:column></g:row>"
        "<s:Header/>"
        "</g:CT_Get></s:Body>";
    ASSERT_EQ(doc.parseMessage(text.c_str(), static_cast<unsigned>(text.size())), 0);
    KSH_DOMNode* body = doc.getRoot();
    KSH_DOMNode* method = child(body, 0);
    WSQL_NamespaceScope scope;
    // Both the Body and the method are entered first, so the document's g and s are in scope when
    // prefixes in the method's subtree are resolved.
    scope.enter(body);
    scope.enter(method);
    // Only names whose prefix resolves to urn:createsit:gateway lose it: k is cut because it is
    // bound to that namespace, while g under row is rebound to urn:other and s belongs to the
    // envelope.
    WSQL_DropGatewayPrefixes(method, scope);
    EXPECT_EQ(scope.depth(), 2u) << "the scope is left as it was";
    EXPECT_STREQ(body->getName(), "s:Body") << "above the method nothing changes";
    EXPECT_STREQ(method->getName(), "CT_Get");
    const char* expected[] = {"userid", "table", "o:column", "filter", "g:row", "s:Header"};
    for (int i = 0; i < 6; ++i) EXPECT_STREQ(child(method, i)->getName(), expected[i]) << i;
    EXPECT_STREQ(child(child(method, 4), 0)->getName(), "g:column") << "g is bound to another namespace there";

    // The renamed names are what the document's look-ups and its
    // serialisation see.
    char* value = nullptr;
    unsigned length = 0;
    // The look-up finds the element by its new unprefixed name.
    ASSERT_EQ(doc.getElementValue("filter", &value, &length), 0);
    EXPECT_STREQ(value, "A;EQ;1");
    char* xml = nullptr;
    // Serialisation keeps the xmlns:k declaration though its prefix is gone, writes attributes
    // with double quotes and writes the empty s:Header as a start and end tag pair.
    ASSERT_EQ(doc.extractMessage(method, &xml, &length), 0);
    EXPECT_EQ(std::string(xml, length),
              "<CT_Get xmlns:o=\"urn:other\"><userid>u</userid><table>T</table><o:column>X</o:column>"
              "<filter xmlns:k=\"urn:createsit:gateway\">A;EQ;1</filter><g:row xmlns:g=\"urn:other\">"
              "<g:column name=\"C\">v</g:column></g:row><s:Header></s:Header></CT_Get>");
}
