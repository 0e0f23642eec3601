// kshprsns: XML namespaces of SOAP documents.
//
// The document model keeps element names as they were written, prefix
// included ("soapenv:Body", "ns0:CT_SQL"). A request names its envelope and
// its method through prefixes of the client's choosing, so the parser
// resolves them through the xmlns attributes in scope: a
// WSQL_NamespaceScope is entered node by node while walking down the tree
// and left on the way back up, and answers which namespace a name's prefix
// stands for at the node entered last.
//
// Elements of the gateway's own namespace below the method element have
// their prefix cut (WSQL_DropGatewayPrefixes), so that the readers of the
// request, which look elements up by their plain names, find them.
//
// A scope is used by one thread; it points into the nodes' attributes, which
// stay valid as long as their document.
#pragma once

#include <cstddef>
#include <string_view>
#include <unordered_map>
#include <vector>

class KSH_DOMNode;

// The SOAP 1.1 and 1.2 envelope namespaces and the gateway's own (the
// target namespace of its WSDL).
inline constexpr char WSQL_NS_SOAP11[] = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr char WSQL_NS_SOAP12[] = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr char WSQL_NS_GATEWAY[] = "urn:createsit:gateway";

// The local part of `name`: the text after its first colon, or the whole
// name when it has none.
const char* WSQL_LocalName(const char* name);

class WSQL_NamespaceScope {
public:
    WSQL_NamespaceScope() = default;
    WSQL_NamespaceScope(const WSQL_NamespaceScope&) = delete;
    WSQL_NamespaceScope& operator=(const WSQL_NamespaceScope&) = delete;

    // Brings the declarations of `node` (its xmlns and xmlns:P attributes)
    // into scope, over those of the nodes entered before.
    void enter(KSH_DOMNode* node);
    // Takes back the declarations of the node entered last.
    void leave();
    // The namespace the prefix of `name` is bound to: for a name without a
    // prefix the default namespace. Null when it is unbound (or the default
    // namespace was undeclared with xmlns=""). The prefix "xml" is bound to
    // the XML namespace without a declaration.
    const char* resolve(const char* name) const;
    // The nodes entered and not left.
    size_t depth() const { return marks.size(); }

private:
    // Each prefix's bindings, innermost last; "" is the default namespace.
    std::unordered_map<std::string_view, std::vector<const char*>> bindings;
    std::vector<std::string_view> declared;  // prefixes in the order declared
    std::vector<size_t> marks;               // `declared` size when each node was entered
};

// The SOAP version of an envelope element (local name "Envelope" in the 1.1
// or 1.2 envelope namespace, resolved in `scope`, where the node was
// entered last): WSQL_SOAP_11 or WSQL_SOAP_12 (http/http_request.h), or
// WSQL_SOAP_UNKNOWN (0) for any other element.
int WSQL_SoapEnvelopeVersion(KSH_DOMNode* node, const WSQL_NamespaceScope& scope);

// Cuts the prefix of every element of `top`'s subtree (`top` included) whose
// prefix is bound to the gateway's namespace. `top` is the node entered last
// in `scope`; the scope is left as it was. The walk goes over the children
// of each node once, so their child walks start again at the first child
// afterwards.
void WSQL_DropGatewayPrefixes(KSH_DOMNode* top, WSQL_NamespaceScope& scope);
