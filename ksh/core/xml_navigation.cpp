// kshxmlxp: navigation in the XML document model (see xml_document.h): the
// current node, the child walk, selected arrays of same-named siblings,
// element and attribute look-ups, and the parse cursor's moves.
#include "xml_document.h"

#include <cstring>
#include <new>

#include "trace/ras1.h"
#include "result_codes.h"

RAS1_UNIT("kshxmlxp");

// With no current node the walk starts at the root and clears childParent, so the next
// getNextChild returns null. Otherwise current becomes the walk's parent, and moves to its first
// child only if there is one: on a leaf, current stays where it was.
KSH_DOMNode* KSH_XML::getFirstChild() {
    if (current == nullptr) {
        childParent = nullptr;
        current = root;
        return root;
    }
    childParent = current;
    KSH_DOMNode* child = current->getFirstChild();
    if (child != nullptr) current = child;
    return child;
}

// This steps the parent's own child iterator, which the node shares with every other walk over its
// children. At the end, current becomes null, so a following getFirstChild starts again at the
// root.
KSH_DOMNode* KSH_XML::getNextChild() {
    current = childParent ? childParent->getNextChild() : nullptr;
    return current;
}

// getArray and getArrayImmediate already step this iterator past the first entry, so the first
// call here returns the second entry.
int KSH_XML::nextNode() {
    current = arrayIter ? static_cast<KSH_DOMNode*>(arrayIter->Next()) : nullptr;
    return current ? WSQL_OK : WSQL_NOTFOUND;
}

namespace {
// Appends to `list` the children of `parent` named `name`; the first found.
KSH_DOMNode* collectNamedChildren(KSH_DOMNode* parent, const char* name, LinkedList* list, int* rc) {
    KSH_DOMNode* first = nullptr;
    // getFirstChild resets the parent's child iterator, and this loop leaves it at the end.
    for (KSH_DOMNode* c = parent->getFirstChild(); c != nullptr; c = parent->getNextChild()) {
        if (strcmp(c->getName(), name) != 0) continue;
        if (list->AppendEntry(c) != WSQL_OK) {
            *rc = WSQL_NOMEM;
            // A failed append records WSQL_NOMEM but the loop keeps going, so `first` can be set
            // while *rc reports no memory.
            continue;
        }
        if (first == nullptr) first = c;
    }
    return first;
}
}  // namespace

// The elements list is in start-tag order, so this finds the first element with the name and then
// takes its same-named siblings. For example, with <a><b/><c><b/></c><b/></a> and "b", the array
// holds a's two b children but not the b inside c.
int KSH_XML::getArray(const char* name, unsigned* count) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    int rc = WSQL_NOTFOUND;
    // The old iterator is deleted before the list it walks is cleared.
    delete arrayIter;
    arrayIter = nullptr;
    arrayParent = nullptr;
    if (arrayList) arrayList->Clear();
    if (arrayList) arrayIter = new (std::nothrow) LinkedListIter(arrayList);
    if (arrayIter == nullptr) {
        rc = WSQL_NOMEM;
    } else if (name != nullptr) {
        KSH_DOMNode* first = nullptr;
        for (unsigned i = 0; i < elementCount && first == nullptr; i++)
            if (strcmp(elements[i]->getName(), name) == 0) first = elements[i];
        if (first != nullptr) {
            rc = WSQL_OK;
            current = nullptr;
            arrayParent = first->getParent();
            if (arrayParent != nullptr) {
                current = collectNamedChildren(arrayParent, name, arrayList, &rc);
            } else if (arrayList->AppendEntry(first) == WSQL_OK) {
                current = first;  // the root: an array of itself alone
            } else {
                rc = WSQL_NOMEM;
            }
        }
        // This consumes the first entry, which `current` already holds.
        arrayIter->Next();
    }
    // The count is set even on failure; it is 0 when there is no list.
    unsigned n = arrayList ? arrayList->NumEntries() : 0;
    if (count) *count = n;
    if (ras & RAS1_DETAIL) RAS1_Printf(RAS1_THIS, __LINE__, "array \"%s\": %u entries", name ? name : "", n);
    return flow.rc(rc);
}

int KSH_XML::getArrayImmediate(const char* name, unsigned* count, void* parent) {
    int rc = WSQL_NOTFOUND;
    delete arrayIter;
    arrayIter = nullptr;
    arrayParent = nullptr;
    if (arrayList) arrayList->Clear();
    if (arrayList) arrayIter = new (std::nothrow) LinkedListIter(arrayList);
    if (arrayIter == nullptr) {
        rc = WSQL_NOMEM;
    } else {
        // With no parent given, the array is taken from the current node. `current` stays null
        // unless a match is found.
        arrayParent = parent ? static_cast<KSH_DOMNode*>(parent) : current;
        current = nullptr;
        if (arrayParent != nullptr && name != nullptr) {
            int growRc = WSQL_OK;
            current = collectNamedChildren(arrayParent, name, arrayList, &growRc);
            // A failed append outranks a match.
            rc = growRc != WSQL_OK ? growRc : current ? WSQL_OK : WSQL_NOTFOUND;
        }
        arrayIter->Next();
    }
    if (count) *count = arrayList ? arrayList->NumEntries() : 0;
    return rc;
}

// The search keeps the first element in document order whose name matches and whose parent
// matches. KSH_ANY_PARENT skips the parent test, and a null parent matches only the root. When a
// value is asked for, an empty value gives WSQL_NOTFOUND and leaves `current` unchanged, but
// *tagName is still set.
int KSH_XML::getElementValue(const char* name, char** value, unsigned* length, char** tagName,
                             KSH_DOMNode* parent) {
    if (name == nullptr) return WSQL_NOTFOUND;
    KSH_DOMNode* found = nullptr;
    for (unsigned i = 0; i < elementCount && found == nullptr; i++) {
        KSH_DOMNode* e = elements[i];
        if ((parent == KSH_ANY_PARENT || e->getParent() == parent) && strcmp(e->getName(), name) == 0) found = e;
    }
    if (found == nullptr) return WSQL_NOTFOUND;
    int rc = WSQL_NOTFOUND;
    if (value == nullptr) {
        rc = WSQL_OK;
        current = found;
    } else if (found->getValueLength() != 0) {
        rc = WSQL_OK;
        current = found;
        *value = found->getValue();
        if (length) *length = found->getValueLength();
    }
    if (tagName) *tagName = found->getName();
    return rc;
}

int KSH_XML::testElement(const char* name) { return getElementValue(name, nullptr, nullptr, nullptr, KSH_ANY_PARENT); }

int KSH_XML::testElementImmediate(const char* name) {
    // This looks among the children of the current node, or of the root when there is no current
    // node.
    return getElementValue(name, nullptr, nullptr, nullptr, current ? current : root);
}

int KSH_XML::getNodeValue(KSH_DOMNode* node, char** value, unsigned* length) {
    if (node == nullptr) return WSQL_NOTFOUND;
    if (value) *value = node->getValue();
    if (length) *length = node->getValueLength();
    // The pointers are written even when the result is WSQL_NOTFOUND.
    return node->getValue() != nullptr && node->getValueLength() != 0 ? WSQL_OK : WSQL_NOTFOUND;
}

int KSH_XML::getNodeValue(char** value, unsigned* length) { return getNodeValue(current, value, length); }

int KSH_XML::getNodeTagname(char** name) {
    if (current == nullptr) return WSQL_NOTFOUND;
    if (name) *name = current->getName();
    return WSQL_OK;
}

int KSH_XML::getAttribute(const char* name, char** value) {
    return current ? current->getAttribute(name, value) : WSQL_NOTFOUND;
}

// Resetting makes getNextAttribute start again from the first attribute. If no iterator exists
// yet, getNextAttribute creates a new one.
int KSH_XML::getAttributeList() {
    if (current == nullptr || current->getAttributeCount() == 0) return WSQL_NOTFOUND;
    current->resetAttributeListIter();
    return WSQL_OK;
}

int KSH_XML::getNextAttribute(char** name, char** value) {
    return current ? current->getNextAttribute(name, value) : WSQL_NOTFOUND;
}

// The parse cursor moves to the next child through that node's child iterator. The result is
// WSQL_NOMEM when there is no cursor or no further child.
int KSH_XML::getChild() {
    cursor = cursor ? cursor->getNextChild() : nullptr;
    return cursor ? WSQL_OK : WSQL_NOMEM;
}

// At the root the cursor becomes null and the call returns WSQL_FAULT.
int KSH_XML::getParent() {
    cursor = cursor ? cursor->getParent() : nullptr;
    return cursor ? WSQL_OK : WSQL_FAULT;
}
