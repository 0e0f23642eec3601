// kshxmlxp: writing the XML document model out (see xml_document.h): the
// serialisation of a subtree with its character references and CDATA
// sections, the extraction into the document's buffer, and fragments (copies
// of a subtree into a document of their own).
//
// Nothing here recurses over the tree: copies and serialisations walk it with
// each node's own child iterator as the position stack and the parent
// pointers to climb back, so any nesting depth the parser accepts is safe.
#include "xml_document.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "trace/ras1.h"
#include "result_codes.h"

RAS1_UNIT("kshxmlxp");

namespace {

const char kMasked[] = "xxxxxxx";

// Character references for serialisation. Text: & < > and CR (a literal CR
// would come back as LF). Attribute values: & < " and TAB LF CR (literal
// ones would come back as blanks).
struct EscapeTable {
    const char* text[256];
    const char* attr[256];
    unsigned char textLen[256];
    unsigned char attrLen[256];
};

constexpr EscapeTable makeEscapes() {
    EscapeTable t{};
    for (int i = 0; i < 256; ++i) {
        t.text[i] = t.attr[i] = nullptr;
        t.textLen[i] = t.attrLen[i] = 1;
    }
    auto set = [&t](unsigned char c, const char* rep, bool text, bool attr) {
        unsigned char len = 0;
        while (rep[len]) ++len;
        if (text) t.text[c] = rep, t.textLen[c] = len;
        if (attr) t.attr[c] = rep, t.attrLen[c] = len;
    };
    set('&', "&amp;", true, true);
    set('<', "&lt;", true, true);
    set('>', "&gt;", true, false);
    set('"', "&quot;", false, true);
    set('\r', "&#13;", true, true);
    set('\n', "&#10;", false, true);
    set('\t', "&#9;", false, true);
    return t;
}
constexpr EscapeTable kEscapes = makeEscapes();

size_t escapedLength(const char* s, size_t len, bool attr) {
    const unsigned char* lens = attr ? kEscapes.attrLen : kEscapes.textLen;
    size_t n = 0;
    for (size_t i = 0; i < len; ++i) n += lens[(unsigned char)s[i]];
    return n;
}

// Copies `len` bytes of `s` to `out` with references for special characters.
char* writeEscaped(char* out, const char* s, size_t len, bool attr) {
    const char* const* reps = attr ? kEscapes.attr : kEscapes.text;
    const unsigned char* lens = attr ? kEscapes.attrLen : kEscapes.textLen;
    size_t run = 0;  // start of the pending run of plain characters
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = (unsigned char)s[i];
        if (reps[c] == nullptr) continue;
        memcpy(out, s + run, i - run);
        out += i - run;
        memcpy(out, reps[c], lens[c]);
        out += lens[c];
        run = i + 1;
    }
    memcpy(out, s + run, len - run);
    return out + (len - run);
}

// Output of one serialisation pass: counting bytes, or writing them.
struct MeasureSink {
    size_t n = 0;
    void put(const char* s, size_t len) { n += len; }
    void putEscaped(const char* s, size_t len, bool attr) { n += escapedLength(s, len, attr); }
};

struct WriteSink {
    char* p;
    void put(const char* s, size_t len) {
        memcpy(p, s, len);
        p += len;
    }
    void putEscaped(const char* s, size_t len, bool attr) { p = writeEscaped(p, s, len, attr); }
};

// Character references start pieces of character data of their own when the
// text is parsed again, and a piece of blanks alone is dropped. So where the
// blanks at either end of a value touch a character that is written as a
// reference, those blanks and that character go into a small CDATA section
// instead, which the parser delivers as one piece: the blanks survive. (Only
// spaces and tabs can sit at the ends of a parsed value; the sections hold no
// ']' and no CR, which the parser would treat apart.)
bool edgeBlank(char c) { return c == ' ' || c == '\t'; }
bool escapedInText(char c) { return kEscapes.text[(unsigned char)c] != nullptr && c != '\r'; }

template <class Sink>
void putCdata(Sink& sink, const char* s, size_t len) {
    sink.put("<![CDATA[", 9);
    sink.put(s, len);
    sink.put("]]>", 3);
}

template <class Sink>
void putText(Sink& sink, const char* s, size_t len) {
    size_t lead = 0;
    while (lead < len && edgeBlank(s[lead])) ++lead;
    if (lead == len) {
        sink.putEscaped(s, len, false);
        return;
    }
    size_t trail = 0;
    while (edgeBlank(s[len - 1 - trail])) ++trail;
    size_t first = lead;
    size_t last = len - 1 - trail;
    bool leadSection = lead > 0 && escapedInText(s[first]);
    bool trailSection = trail > 0 && escapedInText(s[last]);
    if (leadSection && trailSection && first == last) {
        putCdata(sink, s, len);
        return;
    }
    size_t from = 0;
    size_t to = len;
    if (leadSection) {
        putCdata(sink, s, first + 1);
        from = first + 1;
    }
    if (trailSection) to = last;
    if (to > from) sink.putEscaped(s + from, to - from, false);
    if (trailSection) putCdata(sink, s + last, len - last);
}

template <class Sink>
void writeValue(Sink& sink, KSH_DOMNode* node, bool mask) {
    if (node->getValueLength() == 0) return;
    if (mask && KSH_DOMNode::namesPassword(node->getName()))
        sink.put(kMasked, sizeof kMasked - 1);
    else
        putText(sink, node->getValue(), node->getValueLength());
}

// "<name a=\"v\" ...>" and the node's value; restarts the node's child walk.
template <class Sink>
void openTag(Sink& sink, KSH_DOMNode* node, bool mask) {
    sink.put("<", 1);
    sink.put(node->getName(), node->fullNameLength());
    node->resetAttributeListIter();
    char* an;
    char* av;
    while (node->getNextAttribute(&an, &av) == WSQL_OK) {
        sink.put(" ", 1);
        sink.put(an, strlen(an));
        sink.put("=\"", 2);
        if (mask && KSH_DOMNode::namesPassword(an))
            sink.put(kMasked, sizeof kMasked - 1);
        else
            sink.putEscaped(av, strlen(av), true);
        sink.put("\"", 1);
    }
    sink.put(">", 1);
    writeValue(sink, node, mask);
    node->resetChildIter();
}

template <class Sink>
void closeTag(Sink& sink, KSH_DOMNode* node) {
    sink.put("</", 2);
    sink.put(node->getName(), node->fullNameLength());
    sink.put(">", 1);
}

// Writes the subtree of `top` in document order: each node's start tag, its
// value, its children, its end tag. `mask` hides password values.
template <class Sink>
void serialise(Sink& sink, KSH_DOMNode* top, bool mask) {
    KSH_DOMNode* node = top;
    openTag(sink, node, mask);
    for (;;) {
        KSH_DOMNode* child = node->getNextChild();
        if (child != nullptr) {
            openTag(sink, child, mask);
            node = child;
            continue;
        }
        closeTag(sink, node);
        if (node == top || node->getParent() == nullptr) return;
        node = node->getParent();
    }
}

}  // namespace

// ------------------------------------------------- fragments, serialisation

KSH_XML* KSH_XML::createFragment(KSH_DOMNode* node) {
    if (node == nullptr) node = current;
    if (node == nullptr || fragments == nullptr) return nullptr;
    auto* fragment = new (std::nothrow) KSH_XML();
    if (fragment == nullptr) return nullptr;
    fragment->setXMLLength(xmlLength);
    if (fragments->AppendEntry(fragment) != WSQL_OK) {
        delete fragment;
        return nullptr;
    }
    return dupTree(fragment, node) == WSQL_OK ? fragment : nullptr;
}

KSH_XML* KSH_XML::createChildFragment() { return createFragment(getFirstChild()); }

int KSH_XML::dupTree(KSH_XML* target, KSH_DOMNode* top) {
    if (target == nullptr || top == nullptr) return WSQL_NOTFOUND;
    auto open = [target](KSH_DOMNode* n) {
        startXMLElement(target, n->getName(), n->getAttributes());
        if (n->getValueLength() != 0) XMLNativeCharDataHandler(target, n->getValue(), (int)n->getValueLength());
        n->resetChildIter();
    };
    KSH_DOMNode* node = top;
    open(node);
    while (target->buildRc == 0) {
        KSH_DOMNode* child = node->getNextChild();
        if (child != nullptr) {
            open(child);
            node = child;
            continue;
        }
        endXMLElement(target, node->getName());
        if (node == top || node->getParent() == nullptr) break;
        node = node->getParent();
    }
    return target->buildRc;
}

size_t KSH_XML::measureXML(KSH_DOMNode* node) {
    if (node == nullptr) return 0;
    MeasureSink sink;
    serialise(sink, node, false);
    return sink.n;
}

void KSH_XML::buildXML(KSH_DOMNode* node, char** out) {
    if (node == nullptr) return;
    WriteSink sink{*out};
    serialise(sink, node, false);
    *out = sink.p;
}

void KSH_XML::insertTagname(KSH_DOMNode* node, char** out) {
    size_t n = node->fullNameLength();
    memcpy(*out, node->getName(), n);
    *out += n;
}

void KSH_XML::insertNodeValue(KSH_DOMNode* node, char** out, bool leadingBlank) {
    if (node->getValueLength() == 0) return;
    if (leadingBlank) *(*out)++ = ' ';
    WriteSink sink{*out};
    putText(sink, node->getValue(), node->getValueLength());
    *out = sink.p;
}

int KSH_XML::extractMessage(KSH_DOMNode* node, char** text, unsigned* length) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    free(xmlBuffer);
    xmlBuffer = nullptr;
    int rc = WSQL_OK;
    size_t size = node ? measureXML(node) : 0;
    if (node == nullptr) {
        rc = WSQL_NOTFOUND;
    } else if (size >= UINT32_MAX || (xmlBuffer = static_cast<char*>(malloc(size + 1))) == nullptr) {
        rc = WSQL_NOMEM;
    } else {
        char* out = xmlBuffer;
        buildXML(node, &out);
        *out = '\0';
        if (text) *text = xmlBuffer;
        if (length) *length = (unsigned)size;
        if (ras & RAS1_STATE) {
            // The trace gets a copy with password values hidden.
            MeasureSink m;
            serialise(m, node, true);
            char* shown = static_cast<char*>(malloc(m.n + 1));
            if (shown != nullptr) {
                WriteSink w{shown};
                serialise(w, node, true);
                *w.p = '\0';
                RAS1_Printf(RAS1_THIS, __LINE__, "XML:");
                RAS1_Printf(RAS1_THIS, __LINE__, "\"%s\"", shown);
                free(shown);
            }
        }
    }
    return flow.rc(rc);
}

int KSH_XML::extractDocumentXML(char** text, unsigned* length) { return extractMessage(root, text, length); }

int KSH_XML::extractChildNodeXML(char** text, unsigned* length) {
    getFirstChild();
    return extractMessage(current, text, length);
}
