// kshprsns: XML namespaces of SOAP documents (see request/soap_names.h).
#include "request/soap_names.h"

#include <cstring>

#include "http/http_request.h"
#include "linked_list.h"
#include "xml_document.h"
#include "trace/ras1.h"

RAS1_UNIT("kshprsns");

namespace {

constexpr char kXmlNamespace[] = "http://www.w3.org/XML/1998/namespace";

// The prefix of `name`: the text before its first colon, "" without one.
std::string_view prefixOf(const char* name) {
    const char* colon = strchr(name, ':');
    return colon ? std::string_view(name, static_cast<size_t>(colon - name)) : std::string_view();
}

}  // namespace

const char* WSQL_LocalName(const char* name) {
    const char* colon = name ? strchr(name, ':') : nullptr;
    return colon ? colon + 1 : name;
}

void WSQL_NamespaceScope::enter(KSH_DOMNode* node) {
    marks.push_back(declared.size());
    LinkedList* attrs = node ? node->getAttributes() : nullptr;
    if (attrs == nullptr) return;
    // A walk of our own: the node's attribute walk belongs to its readers.
    LinkedListIter it(attrs);
    for (void* p = it.Next(); p != nullptr; p = it.Next()) {
        auto* a = static_cast<KSH_XMLAttribute*>(p);
        const char* n = a->getName();
        std::string_view prefix;
        if (strcmp(n, "xmlns") == 0)
            prefix = std::string_view();
        else if (strncmp(n, "xmlns:", 6) == 0)
            prefix = std::string_view(n + 6);
        else
            continue;
        bindings[prefix].push_back(a->getValue());
        declared.push_back(prefix);
    }
}

void WSQL_NamespaceScope::leave() {
    if (marks.empty()) return;
    for (size_t keep = marks.back(); declared.size() > keep; declared.pop_back()) {
        auto found = bindings.find(declared.back());
        if (found == bindings.end()) continue;
        found->second.pop_back();
        if (found->second.empty()) bindings.erase(found);
    }
    marks.pop_back();
}

const char* WSQL_NamespaceScope::resolve(const char* name) const {
    if (name == nullptr || *name == ':') return nullptr;  // an empty prefix is no prefix of any namespace
    std::string_view prefix = prefixOf(name);
    auto found = bindings.find(prefix);
    if (found != bindings.end()) {
        const char* uri = found->second.back();
        return uri != nullptr && *uri != '\0' ? uri : nullptr;
    }
    return prefix == "xml" ? kXmlNamespace : nullptr;
}

int WSQL_SoapEnvelopeVersion(KSH_DOMNode* node, const WSQL_NamespaceScope& scope) {
    if (node == nullptr || strcmp(WSQL_LocalName(node->getName()), "Envelope") != 0) return WSQL_SOAP_UNKNOWN;
    const char* uri = scope.resolve(node->getName());
    if (uri == nullptr) return WSQL_SOAP_UNKNOWN;
    if (strcmp(uri, WSQL_NS_SOAP11) == 0) return WSQL_SOAP_11;
    if (strcmp(uri, WSQL_NS_SOAP12) == 0) return WSQL_SOAP_12;
    return WSQL_SOAP_UNKNOWN;
}

namespace {

// Cuts the prefix of `node` when it stands for the gateway's namespace.
// Unprefixed names are left alone whatever their default namespace is.
void dropIfGateway(KSH_DOMNode* node, const WSQL_NamespaceScope& scope) {
    if (strchr(node->getName(), ':') == nullptr) return;
    const char* uri = scope.resolve(node->getName());
    if (uri != nullptr && strcmp(uri, WSQL_NS_GATEWAY) == 0) node->dropNamePrefix();
}

}  // namespace

void WSQL_DropGatewayPrefixes(KSH_DOMNode* top, WSQL_NamespaceScope& scope) {
    RAS1_FLOW(flow);
    if (top == nullptr) return;
    dropIfGateway(top, scope);
    // Depth first without recursion (a document may nest thousands of
    // elements): down through each child walk, up through the parents.
    top->resetChildIter();
    KSH_DOMNode* node = top;
    for (;;) {
        KSH_DOMNode* child = node->getNextChild();
        if (child != nullptr) {
            scope.enter(child);
            dropIfGateway(child, scope);
            child->resetChildIter();
            node = child;
            continue;
        }
        if (node == top) return;
        scope.leave();
        node = node->getParent();
    }
}
