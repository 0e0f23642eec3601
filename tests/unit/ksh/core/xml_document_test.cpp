// The document model: values built from the parser's pieces, error texts,
// the navigation cursors and well-formed serialisation.
#include "xml_document.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "trace/ras1.h"
#include "support/temp_dir.h"

namespace {

std::unique_ptr<KSH_XML> parsed(const std::string& text, int expectRc = 0) {
    auto doc = std::make_unique<KSH_XML>();
    EXPECT_EQ(doc->parseMessage(text.data(), (unsigned)text.size()), expectRc) << text;
    return doc;
}

std::string value(KSH_DOMNode* n) { return n && n->getValue() ? std::string(n->getValue(), n->getValueLength()) : "<none>"; }

std::string serialised(KSH_XML& doc, KSH_DOMNode* node) {
    char* text = nullptr;
    unsigned len = 0;
    int rc = doc.extractMessage(node, &text, &len);
    if (rc != 0) return "<rc " + std::to_string(rc) + ">";
    EXPECT_EQ(strlen(text), len);
    return std::string(text, len);
}

const char* kTable =
    "<TABLE name='T'>"
    "<OBJECT>O4SRV.TSITDESC</OBJECT>"
    "<DATA>"
    "<ROW><SITNAME>one</SITNAME><PDT>*IF a</PDT></ROW>"
    "<ROW><SITNAME>two</SITNAME><PDT></PDT></ROW>"
    "<ROW><SITNAME>three</SITNAME></ROW>"
    "</DATA>"
    "<OTHER><ROW><SITNAME>elsewhere</SITNAME></ROW></OTHER>"
    "</TABLE>";

}  // namespace

TEST(XmlParse, ValuesKeepInnerWhiteSpaceAndDropWhiteSpaceAroundElements) {
    auto doc = parsed(
        "<A>\n"
        "  <S> x </S>\n"
        "  <E> \n\t </E>\n"
        "  <M>line one\nline two\r\n\n  line four</M>\n"
        "  <R>a&amp;b&#10;c &lt; d</R>\n"
        "  <P>\nlead and trail\n</P>\n"
        "  <B>1</B>2\n"
        "</A>");
    KSH_DOMNode* a = doc->getRoot();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(value(a), "<none>");  // white space between elements is dropped
    std::vector<std::string> values;
    for (KSH_DOMNode* c = a->getFirstChild(); c != nullptr; c = a->getNextChild()) values.push_back(value(c));
    // Text after a child's end tag goes to the element started last.
    EXPECT_EQ(values, (std::vector<std::string>{" x ", "<none>", "line one\nline two\n\n  line four", "a&b\nc < d",
                                                "lead and trail", "12"}));
    EXPECT_EQ(a->getParent(), nullptr);
}

TEST(XmlParse, LongValuesBuiltFromManyPiecesArriveWhole) {
    // Many references make many pieces; the value grows well past the size
    // kept with the nodes and must still be exact, with its line breaks.
    std::string text = "<R><big>";
    std::string expect;
    for (int i = 0; i < 400; ++i) {
        text += "part" + std::to_string(i) + "&amp;&lt;\n";
        expect += "part" + std::to_string(i) + "&<\n";
    }
    text += "end</big><next>n</next></R>";
    expect += "end";
    auto doc = parsed(text);
    KSH_DOMNode* big = doc->getRoot()->getFirstChild();
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(value(big), expect);
    EXPECT_EQ(big->getValueLength(), expect.size());
    EXPECT_EQ(value(doc->getRoot()->getNextChild()), "n");
    std::string out = serialised(*doc, big);
    auto again = parsed(out);
    EXPECT_EQ(value(again->getRoot()), expect);
}

TEST(XmlParse, AttributesKeepOrderAndTheRootNameIsTheFirstElement) {
    auto doc = parsed("<?xml version='1.0'?><soap:Envelope z='1' a=\"2\" m='&quot;3'><b k='v'/></soap:Envelope>");
    EXPECT_STREQ(doc->getRootName(), "soap:Envelope");
    KSH_DOMNode* root = doc->getRoot();
    ASSERT_EQ(root->getAttributeCount(), 3u);
    char* n;
    char* v;
    std::string seen;
    while (root->getNextAttribute(&n, &v) == 0) seen += std::string(n) + "=" + v + ";";
    EXPECT_EQ(seen, "z=1;a=2;m=\"3;");
    // After the end the walk starts over; a reset does the same mid-walk.
    EXPECT_EQ(root->getNextAttribute(&n, &v), 0);
    EXPECT_STREQ(n, "z");
    root->resetAttributeListIter();
    EXPECT_EQ(root->getNextAttribute(&n, &v), 0);
    EXPECT_STREQ(n, "z");
    KSH_DOMNode* b = root->getFirstChild();
    EXPECT_EQ(b->getNextAttribute(&n, &v), 0);
    EXPECT_EQ(b->getNextAttribute(&n, &v), 5);
    EXPECT_EQ(root->getAttribute("a", &v), 0);
    EXPECT_STREQ(v, "2");
    EXPECT_EQ(root->getAttribute("A", &v), 5);  // attribute names are exact

    doc->setRootName(nullptr);
    EXPECT_STREQ(doc->getRootName(), "soap:Envelope");
    doc->setRootName("other");
    EXPECT_STREQ(doc->getRootName(), "other");
}

TEST(XmlParse, ErrorsGiveParserPositionOrTheOpenElementAndMoreThan65535ElementsAreRefused) {
    auto mismatched = parsed("<A>\n  <B></A>", 6);
    ASSERT_NE(mismatched->getParseError(), nullptr);
    EXPECT_STREQ(mismatched->getParseError(), "2:7: mismatched tag\n");
    // What was built before the error stays.
    EXPECT_EQ(mismatched->testElement("B"), 0);

    EXPECT_STREQ(parsed("<A><B>text", 6)->getParseError(), "no ending tag for tag name \"B\"");
    EXPECT_STREQ(parsed("", 6)->getParseError(), "1:0: no element found\n");
    EXPECT_EQ(parsed("<A/>")->getParseError(), nullptr);

    // A tag name too long for the error text is cut at a character boundary.
    std::string longName = "N";
    for (int i = 0; i < 400; ++i) longName += "\xC3\xA9";  // two-byte characters
    auto cut = parsed("<" + longName + ">", 6);
    ASSERT_NE(cut->getParseError(), nullptr);
    std::string err = cut->getParseError();
    EXPECT_LT(err.size(), 512u);
    EXPECT_EQ(err.rfind("no ending tag for tag name \"N\xC3\xA9", 0), 0u);
    EXPECT_EQ(err.substr(err.size() - 4), "...\"");
    std::string shown = err.substr(28, err.size() - 28 - 4);
    EXPECT_EQ(shown.size() % 2, 1u);  // "N" and whole two-byte characters only

    std::string children;
    for (int i = 0; i < 65534; ++i) children += "<e/>";
    EXPECT_EQ(parsed("<R>" + children + "</R>")->getRoot()->getNumChildren(), 65534u);
    EXPECT_STREQ(parsed("<R>" + children + "<e/></R>", 7)->getParseError(), "more than 65535 elements");
}

TEST(XmlParse, TextEndingInsideAnUnfinishedPieceIsTakenAsCutShort) {
    // After the root: an unfinished comment or tag is more text to come,
    // not an error; the tree is whole.
    for (const char* tail : {"<!-- c", "<", "\xC3", "  \r"}) {
        auto doc = parsed(std::string("<a>x</a>") + tail);
        EXPECT_EQ(doc->getParseError(), nullptr) << tail;
        EXPECT_EQ(value(doc->getRoot()), "x") << tail;
    }
    // Inside the root: the open element is named, and what came before,
    // including text after a closed child, is kept.
    auto open = parsed("<a><b>x</b> y", 6);
    EXPECT_STREQ(open->getParseError(), "no ending tag for tag name \"a\"");
    EXPECT_EQ(serialised(*open, open->getRoot()), "<a><b>x y</b></a>");
    EXPECT_STREQ(parsed("<a>x\xC3", 6)->getParseError(), "no ending tag for tag name \"a\"");
    EXPECT_STREQ(parsed("<a>x<!-- c", 6)->getParseError(), "no ending tag for tag name \"a\"");
    // Junk after a whole root is an error still.
    EXPECT_STREQ(parsed("<a>x</a>junk", 6)->getParseError(), "1:8: junk after document element\n");
}

TEST(XmlParse, PasswordValuesNeverReachTheTrace) {
    testkit::TempDir dir("kshxmlxp");
    const std::string path = dir.file("trace");
    RAS1_Configure("kshxmlxp:STATE", path.c_str());
    {
        auto doc = parsed(
            "<login user='u' Password='attr-secret'><userid>admin</userid><password>s3cr&amp;et</password>"
            "<newPassword>other-secret</newPassword></login>");
        char* text;
        unsigned len;
        ASSERT_EQ(doc->extractDocumentXML(&text, &len), 0);
        // The document itself keeps the password.
        EXPECT_NE(std::string(text).find("<password>s3cr&amp;et</password>"), std::string::npos);
    }
    RAS1_Configure("", "");
    const std::string trace = testkit::readFile(path);
    EXPECT_EQ(trace.find("s3cr"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("secret"), std::string::npos) << trace;
    EXPECT_NE(trace.find("\"password\" set to \"xxxxxxx\" "), std::string::npos);
    EXPECT_NE(trace.find("\"userid\" set to \"admin\""), std::string::npos);
    EXPECT_NE(trace.find("Nodename: \"login\" (\"login\")"), std::string::npos);
    EXPECT_NE(trace.find("XML:"), std::string::npos);
    EXPECT_NE(trace.find("<password>xxxxxxx</password>"), std::string::npos);
}

TEST(XmlNavigate, ArraysAreTheSiblingsOfTheFirstMatchAndWalkIndependentlyOfChildWalks) {
    auto doc = parsed(kTable);
    unsigned n = 99;
    ASSERT_EQ(doc->getArray("ROW", &n), 0);
    EXPECT_EQ(n, 3u);  // the ROW under OTHER is not counted
    std::string names;
    for (unsigned i = 0; i < n; ++i) {
        ASSERT_NE(doc->getCurrent(), nullptr);
        // Walk the entry's children; the array position is not disturbed.
        for (KSH_DOMNode* c = doc->getFirstChild(); c; c = doc->getNextChild()) names += value(c) + ",";
        names += "|";
        EXPECT_EQ(doc->nextNode(), i + 1 < n ? 0 : 5);
    }
    EXPECT_EQ(names, "one,*IF a,|two,<none>,|three,|");
    EXPECT_EQ(doc->getCurrent(), nullptr);
    ASSERT_EQ(doc->nextNode(), 0);  // starts over at the first entry
    char* v;
    unsigned len;
    EXPECT_EQ(doc->getElementValue("SITNAME", &v, &len, nullptr, doc->getCurrent()), 0);
    EXPECT_EQ(std::string(v, len), "one");

    EXPECT_EQ(doc->getArray("NOPE", &n), 5);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(doc->nextNode(), 5);

    // The root as array: an array of itself.
    ASSERT_EQ(doc->getArray("TABLE", &n), 0);
    EXPECT_EQ(n, 1u);
    EXPECT_STREQ(doc->getCurrent()->getName(), "TABLE");

    // Immediate arrays: among the children of the given node or of current.
    ASSERT_EQ(doc->testElement("OTHER"), 0);
    KSH_DOMNode* other = doc->getCurrent();
    ASSERT_EQ(doc->getArrayImmediate("ROW", &n, nullptr), 0);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(doc->getCurrent()->getParent(), other);
    ASSERT_EQ(doc->testElement("DATA"), 0);
    EXPECT_EQ(doc->getArrayImmediate("ROW", &n, doc->getCurrent()), 0);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(doc->getArrayImmediate("SITNAME", &n, other), 5);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(doc->getCurrent(), nullptr);
    EXPECT_EQ(doc->getArrayImmediate("ROW", &n, nullptr), 5);  // no parent, no current
}

TEST(XmlSerialise, WritesStartTagsValuesChildrenAndEndTagsAsWellFormedXml) {
    auto doc = parsed("<E a='1' b=\"2\">v<X/><Y>y</Y></E>");
    EXPECT_EQ(serialised(*doc, doc->getRoot()), "<E a=\"1\" b=\"2\">v<X></X><Y>y</Y></E>");
    EXPECT_EQ(serialised(*doc, nullptr), "<rc 5>");

    // A serialisation longer than the text parsed still fits its buffer.
    auto tiny = parsed("<a/>");
    EXPECT_EQ(serialised(*tiny, tiny->getRoot()), "<a></a>");

    // Special characters come back as references, and the result reparses
    // to the same values.
    auto special = parsed(
        "<V q='a&amp;b &lt; &quot;c&quot; &gt; d&#10;e&#9;f&#13;'>1 &lt; 2 &amp;&amp; 3 &gt; 2 ]]&gt; x&#13;y</V>");
    std::string out = serialised(*special, special->getRoot());
    EXPECT_EQ(out,
              "<V q=\"a&amp;b &lt; &quot;c&quot; > d&#10;e&#9;f&#13;\">"
              "1 &lt; 2 &amp;&amp; 3 &gt; 2 ]]&gt; x&#13;y</V>");
    auto again = parsed(out);
    char* q;
    ASSERT_EQ(again->getRoot()->getAttribute("q", &q), 0);
    EXPECT_STREQ(q, "a&b < \"c\" > d\ne\tf\r");
    EXPECT_EQ(value(again->getRoot()), "1 < 2 && 3 > 2 ]]> x\ry");

    // Blanks at the ends of a value with special characters survive the
    // round trip (escaped, they would come back as white-space-only pieces).
    auto edges = parsed(
        "<S><c><![CDATA[  <x> & ]]></c><g>\t]] a > b</g><t><![CDATA[x ]]]]><![CDATA[> ]]></t><o><![CDATA[ & ]]></o><p>a&#13; b</p></S>");
    std::string edgeText = serialised(*edges, edges->getRoot());
    EXPECT_EQ(edgeText,
              "<S><c><![CDATA[  <]]>x&gt; <![CDATA[& ]]></c><g>\t]] a &gt; b</g><t>x ]]<![CDATA[> ]]></t>"
              "<o><![CDATA[ & ]]></o><p>a&#13; b</p></S>");
    auto edgesAgain = parsed(edgeText);
    KSH_DOMNode* e = edgesAgain->getRoot()->getFirstChild();
    for (const char* want : {"  <x> & ", "\t]] a > b", "x ]]> ", " & ", "a\r b"}) {
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(value(e), want);
        e = edgesAgain->getRoot()->getNextChild();
    }

    // extractChildNodeXML: the first child of current (the root without one).
    auto table = parsed(kTable);
    ASSERT_EQ(table->testElement("ROW"), 0);
    char* text;
    unsigned len;
    ASSERT_EQ(table->extractChildNodeXML(&text, &len), 0);
    EXPECT_STREQ(text, "<SITNAME>one</SITNAME>");
}

TEST(XmlSerialise, DeepNestingIsCopiedAndWrittenWithoutRecursion) {
    const int depth = 60000;
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<d>";
    text += "x";
    for (int i = 0; i < depth; ++i) text += "</d>";
    auto doc = parsed(text);
    char* out;
    unsigned len;
    ASSERT_EQ(doc->extractDocumentXML(&out, &len), 0);
    EXPECT_EQ(std::string(out, len), text);
    KSH_XML* frag = doc->createFragment(doc->getRoot());
    ASSERT_NE(frag, nullptr);
    ASSERT_EQ(frag->extractDocumentXML(&out, &len), 0);
    EXPECT_EQ(len, text.size());
}
