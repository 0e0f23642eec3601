// kshxmlxp: the XML document model's core (see xml_document.h): the
// document's life, its element list, and building the tree from the parser's
// events. Nodes and the arena are in xml_node.cpp, navigation in
// xml_navigation.cpp, serialisation and fragments in xml_serialise.cpp.
//
// Building: the parser's events append nodes to the document's `elements`
// list and link them under the innermost open element. Nothing here recurses
// over the tree.
#include "xml_document.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/text_util.h"
#include "trace/ras1.h"
#include "result_codes.h"
#include "xml_parser/xml1.h"

RAS1_UNIT("kshxmlxp");

namespace {

// The most elements one document holds: its element list counts in 16 bits.
constexpr unsigned kMaxElements = 0xFFFF;
constexpr size_t kErrorTextSize = 512;

}  // namespace

// A document and its cursors are used by one thread at a time, so its lists
// take no lock (a lock per append and per step costs more than the rest of
// building a leaf element).
KSH_XML::KSH_XML()
    : fragments(new (std::nothrow) LinkedList(nullptr, xmlFragmentDestructor)),
      arrayList(new (std::nothrow) LinkedList(nullptr, nullptr)) {
    if (arrayList) arrayIter = new (std::nothrow) LinkedListIter(arrayList);
}

KSH_XML::~KSH_XML() {
    delete arrayIter;
    destroyElements();
    delete fragments;
    delete arrayList;
    free(rootName);
    free(xmlBuffer);
    free(parseError);
}

int KSH_XML::initializeXML() { return WSQL_OK; }
int KSH_XML::terminateXML() { return WSQL_OK; }

void KSH_XML::setRootName(const char* name) {
    if (name == nullptr) return;
    char* copy = WSQL_Strdup(name);
    if (copy == nullptr) return;
    free(rootName);
    rootName = copy;
}

void KSH_XML::xmlElementDestructor(void* node) { KSH_DOMNode::destroy(static_cast<KSH_DOMNode*>(node)); }

void KSH_XML::destroyElements() {
    for (unsigned i = 0; i < elementCount; i++) KSH_DOMNode::destroy(elements[i]);
    free(elements);
    elements = nullptr;
    elementCount = elementRoom = 0;
}

// Appends `node` to the elements (which then own it). 0, or 7 when the
// document is full or the room cannot grow.
int KSH_XML::appendElement(KSH_DOMNode* node) {
    if (elementCount >= kMaxElements) return WSQL_NOMEM;
    if (elementCount == elementRoom) {
        unsigned room = elementRoom == 0 ? 64 : elementRoom * 2;
        auto* grown = static_cast<KSH_DOMNode**>(realloc(elements, room * sizeof(KSH_DOMNode*)));
        if (grown == nullptr) return WSQL_NOMEM;
        elements = grown;
        elementRoom = room;
    }
    elements[elementCount++] = node;
    return WSQL_OK;
}
void KSH_XML::xmlFragmentDestructor(void* doc) { delete static_cast<KSH_XML*>(doc); }

void KSH_XML::failBuild(int rc, const char* why) {
    if (buildRc == 0) {
        buildRc = rc;
        buildWhy = why;
        RAS1_Printf(RAS1_THIS, __LINE__, "document not built: %s", why);
    }
    if (parser != nullptr) XML1_StopParser(parser);
}

namespace {

// Documents up to this size leave their parser to the thread's next
// document: resetting a parser costs less than making one, and what it keeps
// (its input buffer) stays small.
constexpr unsigned kKeptParserInput = 64 * 1024;

// The thread's spare parser, freed with the thread.
struct SpareParser {
    XML1_Parser parser = nullptr;
    ~SpareParser() { XML1_ParserFree(parser); }
};
thread_local SpareParser tSpare;

// A parser ready for a new document: the thread's spare one, reset, or a new one.
XML1_Parser takeParser() {
    XML1_Parser p = tSpare.parser;
    tSpare.parser = nullptr;
    if (p != nullptr && XML1_ParserReset(p, nullptr)) return p;
    XML1_ParserFree(p);
    return XML1_ParserCreate(nullptr);
}

// Keeps `p` as the thread's spare when the document was small, else frees it.
void giveParser(XML1_Parser p, unsigned length) {
    if (p != nullptr && length <= kKeptParserInput && tSpare.parser == nullptr) {
        tSpare.parser = p;
        return;
    }
    XML1_ParserFree(p);
}

}  // namespace

// Feeds `text` to `p` as one buffer (the parser must be fresh or reset);
// the parser's status, or -1 when it has no room for the text.
int KSH_XML::runParser(XML1_Parser p, const char* text, unsigned length, bool final) {
    void* buf = XML1_GetBuffer(p, (int)length + 1);
    if (buf == nullptr) return -1;
    XML1_SetElementHandler(p, static_cast<XML1_StartElementHandler>(&KSH_XML::startXMLElement), endXMLElement);
    XML1_SetCharacterDataHandler(p, XMLCharDataHandler);
    XML1_SetUserData(p, this);
    if (length != 0) memcpy(buf, text, length);
    static_cast<char*>(buf)[length] = '\0';
    parser = p;
    int status = XML1_ParseBuffer(p, (int)length, final ? 1 : 0);
    parser = nullptr;
    return status;
}

// Forgets what a parse built in a document that was empty before it.
void KSH_XML::dropBuilt() {
    destroyElements();
    root = newest = cursor = nullptr;
    free(rootName);
    rootName = nullptr;
}

// The text is parsed as a part that more text could follow: a document cut
// short is reported as an element without its end tag, not as a parser
// error. A document that was empty is first parsed as the whole input,
// which spares the parser a pass over the text to count lines once it
// returns; the callbacks of a whole, well-formed document are the same
// either way, and any other outcome is parsed again as a part.
int KSH_XML::parseMessage(const char* text, unsigned length) {
    RAS1_FLOW(flow);
    int rc = WSQL_OK;
    xmlLength = (int)(length <= (unsigned)INT32_MAX ? length : INT32_MAX);
    XML1_Parser p = nullptr;
    int status = XML1_STATUS_OK;
    if (fragments == nullptr || arrayList == nullptr) {
        failBuild(WSQL_NOMEM, "no memory for the document");
    } else if (length >= (unsigned)INT32_MAX) {
        failBuild(WSQL_NOMEM, "text too long to parse");
    } else if ((p = takeParser()) == nullptr) {
        failBuild(WSQL_NOMEM, "no parser");
    } else {
        bool empty = root == nullptr && cursor == nullptr && newest == nullptr && rootName == nullptr &&
                     elementCount == 0 && buildRc == 0;
        status = runParser(p, text, length, empty || length == 0);
        if (empty && length != 0 && status != XML1_STATUS_OK && buildRc == 0) {
            dropBuilt();
            status = XML1_ParserReset(p, nullptr) ? runParser(p, text, length, false) : -1;
        }
        if (status == -1) failBuild(WSQL_NOMEM, "no parser buffer");
        // A failure while building takes precedence: the parser would only
        // report that it was stopped.
        if (buildRc == 0 && status != XML1_STATUS_OK) {
            reportXMLParserError(p);
            rc = WSQL_BADINPUT;
        } else if (buildRc == 0 && cursor != nullptr) {
            reportXMLIncompleteError(p, cursor->getName());
            rc = WSQL_BADINPUT;
        }
    }
    if (buildRc != 0) {
        rc = buildRc;
        free(parseError);
        parseError = WSQL_Strdup(buildWhy);
    }
    giveParser(p, length);
    return flow.rc(rc);
}

void KSH_XML::reportXMLParserError(XML1_ParserStruct* p) {
    int code = XML1_GetErrorCode(p);
    const char* message = XML1_ErrorString(code);
    free(parseError);
    parseError = nullptr;
    if (message == nullptr) {
        RAS1_Printf(RAS1_THIS, __LINE__, "(unknown message %d)\n", code);
        return;
    }
    char buf[kErrorTextSize];
    snprintf(buf, sizeof buf, "%d:%d: %s\n", (int)XML1_GetCurrentLineNumber(p), (int)XML1_GetCurrentColumnNumber(p),
             message);
    parseError = WSQL_Strdup(buf);
    RAS1_Printf(RAS1_THIS, __LINE__, "%s", buf);
}

// A tag name too long for the 512-byte text is cut at a character boundary
// and marked with "...".
void KSH_XML::reportXMLIncompleteError(XML1_ParserStruct*, const char* tagName) {
    static const char fixed[] = "no ending tag for tag name \"\"";
    const size_t room = kErrorTextSize - 1 - (sizeof fixed - 1) - 3;
    char buf[kErrorTextSize];
    size_t n = tagName ? strlen(tagName) : 0;
    if (n <= room) {
        snprintf(buf, sizeof buf, "no ending tag for tag name \"%s\"", tagName ? tagName : "");
    } else {
        n = room;
        while (n > 0 && ((unsigned char)tagName[n] & 0xC0) == 0x80) --n;
        snprintf(buf, sizeof buf, "no ending tag for tag name \"%.*s...\"", (int)n, tagName);
    }
    free(parseError);
    parseError = WSQL_Strdup(buf);
    RAS1_Printf(RAS1_THIS, __LINE__, "%s", buf);
}

void KSH_XML::startXMLElement(void* doc, const char* name, const char** atts) {
    int ras = RAS1_Sync(RAS1_THIS);
    if (ras & RAS1_STATE) RAS1_Printf(RAS1_THIS, __LINE__, "Nodename: \"%s\" (\"%s\")", name, name);
    static_cast<KSH_XML*>(doc)->addElement(name, atts);
}

void KSH_XML::startXMLElement(void* doc, const char* name, LinkedList* attrs) {
    static_cast<KSH_XML*>(doc)->addElement(name, attrs);
}

void KSH_XML::endXMLElement(void* doc, const char*) { static_cast<KSH_XML*>(doc)->closeElement(); }

void KSH_XML::XMLCharDataHandler(void* doc, const char* s, int len) {
    static_cast<KSH_XML*>(doc)->setElementValue(s, len);
}

void KSH_XML::XMLNativeCharDataHandler(void* doc, const char* s, int len) {
    static_cast<KSH_XML*>(doc)->setNativeElementValue(s, len);
}

int KSH_XML::addElement(const char* name, const char** atts) {
    if (buildRc != 0) return buildRc;
    return insertNode(KSH_DOMNode::create(name, atts, &arena));
}

int KSH_XML::addElement(const char* name, LinkedList* attrs) {
    if (buildRc != 0) return buildRc;
    return insertNode(new (std::nothrow) KSH_DOMNode(name, attrs));
}

int KSH_XML::insertNode(KSH_DOMNode* node) {
    if (node == nullptr || !node->valid()) {
        const char* why = node && node->getName() ? "too many attributes or no memory for one"
                                                  : "no memory for an element";
        KSH_DOMNode::destroy(node);
        failBuild(WSQL_NOMEM, why);
        return WSQL_NOMEM;
    }
    if (appendElement(node) != WSQL_OK) {
        bool full = elementCount >= kMaxElements;
        KSH_DOMNode::destroy(node);
        failBuild(WSQL_NOMEM, full ? "more than 65535 elements" : "no memory for an element");
        return WSQL_NOMEM;
    }
    if (rootName == nullptr && (rootName = WSQL_Strdup(node->getName())) == nullptr) {
        failBuild(WSQL_NOMEM, "no memory for the root name");
        return WSQL_NOMEM;
    }
    if (newest) newest->dropPending();
    newest = node;
    if (root == nullptr) root = node;
    if (cursor != nullptr) {
        if (cursor->addChild(node) != WSQL_OK) {
            failBuild(WSQL_NOMEM, "no memory for a child");
            return WSQL_NOMEM;
        }
        node->setParent(cursor);
    }
    cursor = node;
    return WSQL_OK;
}

void KSH_XML::closeElement() {
    if (newest) newest->dropPending();
    if (cursor != nullptr) cursor = cursor->getParent();
}

int KSH_XML::setElementValue(const char* s, int len) {
    if (newest == nullptr || buildRc != 0) return WSQL_OK;
    int rc = newest->appendValue(s, len, &arena);
    if (rc != WSQL_OK) failBuild(rc, "no memory for a value");
    return rc;
}
