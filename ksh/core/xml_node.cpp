// kshxmlxp: the pieces of the XML document model (see xml_document.h): the
// arena that holds a document's nodes, the attribute, and the element node
// with its value, children and attributes.
//
// A node's attribute list is made on first use, since most elements have
// none; its children are linked through their sibling pointers. Lists have
// no lock (a document is used by one thread at a time).
#include "xml_document.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KSHXMLXP_ASAN 1
#endif
#elif defined(__SANITIZE_ADDRESS__)
#define KSHXMLXP_ASAN 1
#endif
#ifdef KSHXMLXP_ASAN
#include <sanitizer/asan_interface.h>
#define KSHXMLXP_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define KSHXMLXP_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define KSHXMLXP_POISON(p, n) ((void)(p), (void)(n))
#define KSHXMLXP_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

#include "base/bss1.h"
#include "core/text_util.h"
#include "trace/ras1.h"
#include "result_codes.h"

RAS1_UNIT("kshxmlxp");

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// White space a value's first room leaves for what may follow it.
constexpr size_t kBlankRoom = 8;

bool allBlank(const char* s, int len) {
    for (int i = 0; i < len; ++i)
        if (!isBlank(s[i])) return false;
    return true;
}

}  // namespace

// ---------------------------------------------------------------- KSH_Arena

namespace {
// Chunks of 64 KiB; pieces above 2 KiB go to malloc instead (a chunk would
// waste too much of itself on them). Under ASan, room not handed out stays
// poisoned and each piece is followed by a poisoned gap, so overruns are
// still caught.
constexpr size_t kChunkSize = 64 * 1024;
constexpr size_t kLargestPiece = 2 * 1024;
constexpr size_t kAlign = alignof(std::max_align_t);
#ifdef KSHXMLXP_ASAN
constexpr size_t kGap = kAlign;
#else
constexpr size_t kGap = 0;
#endif
struct alignas(std::max_align_t) ChunkHeader {
    void* next;
};

// Chunks of finished documents, kept for the next ones (up to 4 MiB): the C
// allocator would otherwise hand the pages back to the system and the next
// document would fault them in again.
constexpr size_t kCachedChunks = 64;
struct ChunkCache {
    BSS1_Mutex lock;
    void* chunks GUARDED_BY(lock) = nullptr;
    size_t count GUARDED_BY(lock) = 0;
};

// Never destroyed: documents may be released by static destructors at exit.
ChunkCache& chunkCache() {
    static ChunkCache* cache = new ChunkCache();
    return *cache;
}

void* takeChunk() {
    ChunkCache& cache = chunkCache();
    BSS1_MutexLock hold(&cache.lock);
    void* chunk = cache.chunks;
    if (chunk != nullptr) {
        KSHXMLXP_UNPOISON(chunk, sizeof(ChunkHeader));
        cache.chunks = static_cast<ChunkHeader*>(chunk)->next;
        cache.count--;
    }
    hold.Unlock();
    return chunk != nullptr ? chunk : malloc(kChunkSize);
}

// Returns a document's chain of chunks: cached while there is room, else freed.
void giveChunks(void* chain) {
    ChunkCache& cache = chunkCache();
    BSS1_MutexLock hold(&cache.lock);
    while (chain != nullptr && cache.count < kCachedChunks) {
        void* chunk = chain;
        KSHXMLXP_UNPOISON(chunk, kChunkSize);
        chain = static_cast<ChunkHeader*>(chunk)->next;
        static_cast<ChunkHeader*>(chunk)->next = cache.chunks;
        KSHXMLXP_POISON(static_cast<char*>(chunk) + sizeof(ChunkHeader), kChunkSize - sizeof(ChunkHeader));
        cache.chunks = chunk;
        cache.count++;
    }
    hold.Unlock();
    while (chain != nullptr) {
        void* chunk = chain;
        KSHXMLXP_UNPOISON(chunk, kChunkSize);
        chain = static_cast<ChunkHeader*>(chunk)->next;
        free(chunk);
    }
}
}  // namespace

void* KSH_Arena::alloc(size_t n) {
    if (n == 0 || n > kLargestPiece) return nullptr;
    size_t room = (n + kGap + kAlign - 1) & ~(kAlign - 1);
    if (room > left) {
        void* chunk = takeChunk();
        if (chunk == nullptr) return nullptr;
        static_cast<ChunkHeader*>(chunk)->next = chunks;
        chunks = chunk;
        next = static_cast<char*>(chunk) + sizeof(ChunkHeader);
        left = kChunkSize - sizeof(ChunkHeader);
        KSHXMLXP_POISON(next, left);
    }
    char* p = next;
    next += room;
    left -= room;
    KSHXMLXP_UNPOISON(p, n);
    return p;
}

KSH_Arena::~KSH_Arena() { giveChunks(chunks); }

// --------------------------------------------------------- KSH_XMLAttribute

KSH_XMLAttribute::KSH_XMLAttribute(const char* n, const char* v) : name(nullptr), value(nullptr) {
    if (n == nullptr || v == nullptr) return;
    size_t nl = strlen(n);
    size_t vl = strlen(v);
    char* block = static_cast<char*>(malloc(nl + vl + 2));
    if (block == nullptr) return;
    memcpy(block, n, nl + 1);
    memcpy(block + nl + 1, v, vl + 1);
    name = block;
    value = block + nl + 1;
}

KSH_XMLAttribute::~KSH_XMLAttribute() { free(name); }

// -------------------------------------------------------------- KSH_DOMNode

bool KSH_DOMNode::namesPassword(const char* name) {
    static const char word[] = "password";
    const size_t n = sizeof word - 1;
    for (const char* p = name; *p; ++p) {
        size_t i = 0;
        while (i < n && p[i] && (p[i] | 0x20) == word[i]) ++i;
        if (i == n) return true;
    }
    return false;
}

void* KSH_DOMNode::operator new(size_t size) noexcept(false) {
    void* p = malloc(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void* KSH_DOMNode::operator new(size_t size, const std::nothrow_t&) noexcept { return malloc(size); }

void KSH_DOMNode::operator delete(void* p) noexcept { free(p); }

KSH_DOMNode* KSH_DOMNode::create(const char* n, const char** atts, KSH_Arena* arena) {
    if (n == nullptr) return nullptr;
    size_t len = strlen(n);
    size_t bytes = sizeof(KSH_DOMNode) + len + 1;
    void* block = arena ? arena->alloc(bytes) : nullptr;
    bool fromArena = block != nullptr;
    if (block == nullptr) block = malloc(bytes);
    if (block == nullptr) return nullptr;
    char* inlineName = static_cast<char*>(block) + sizeof(KSH_DOMNode);
    memcpy(inlineName, n, len + 1);
    return ::new (block) KSH_DOMNode(inlineName, len, atts, fromArena, InlineName{});
}

void KSH_DOMNode::destroy(KSH_DOMNode* node) {
    if (node == nullptr) return;
    if (node->inArena)
        node->~KSH_DOMNode();
    else
        delete node;
}

KSH_DOMNode::KSH_DOMNode(char* n, size_t length, const char** atts, bool fromArena, InlineName)
    : name(n), ownsName(false), inArena(fromArena) {
    setNameLength(length);
    addAttributes(atts);
}

KSH_DOMNode::KSH_DOMNode(const char* n, const char** atts) : name(WSQL_Strdup(n)) {
    if (name == nullptr) return;
    setNameLength(strlen(name));
    addAttributes(atts);
}

KSH_DOMNode::KSH_DOMNode(const char* n, LinkedList* attrs) : name(WSQL_Strdup(n)) {
    if (name == nullptr) return;
    setNameLength(strlen(name));
    if (attrs == nullptr) return;
    LinkedListIter it(attrs);
    for (void* v = it.Next(); v != nullptr; v = it.Next()) {
        auto* a = static_cast<KSH_XMLAttribute*>(v);
        if (addAttribute(a->getName(), a->getValue()) != WSQL_OK) break;
    }
}

KSH_DOMNode::~KSH_DOMNode() {
    delete attributeIter;
    delete attributes;
    if (ownsName) free(name);
    if (!valueInArena) free(value);
}

void KSH_DOMNode::setNameLength(size_t length) { nameLength = (uint16_t)(length < 0xFFFF ? length : 0xFFFF); }

void KSH_DOMNode::addAttributes(const char** atts) {
    for (int i = 0; atts != nullptr && atts[i] != nullptr && atts[i + 1] != nullptr; i += 2)
        if (addAttribute(atts[i], atts[i + 1]) != WSQL_OK) break;
}

size_t KSH_DOMNode::fullNameLength() const { return nameLength < 0xFFFF ? nameLength : strlen(name); }

void KSH_DOMNode::dropNamePrefix() {
    char* colon = name ? strchr(name, ':') : nullptr;
    if (colon == nullptr) return;
    size_t length = strlen(colon + 1);
    memmove(name, colon + 1, length + 1);
    setNameLength(length);
}

int KSH_DOMNode::addAttribute(const char* n, const char* v) {
    if (attributes == nullptr) attributes = new (std::nothrow) LinkedList(nullptr, xmlAttributeDestructor);
    auto* a = new (std::nothrow) KSH_XMLAttribute(n, v);
    if (attributes == nullptr || a == nullptr || a->getName() == nullptr || attributes->AppendEntry(a) != WSQL_OK) {
        delete a;
        attributeFailed = true;
        return WSQL_NOMEM;
    }
    return WSQL_OK;
}

void KSH_DOMNode::xmlAttributeDestructor(void* attribute) { delete static_cast<KSH_XMLAttribute*>(attribute); }

int KSH_DOMNode::addChild(KSH_DOMNode* child) {
    if (child == nullptr || childCount == UINT32_MAX) return WSQL_NOMEM;
    child->nextSibling = nullptr;
    if (lastChild != nullptr) lastChild->nextSibling = child;
    else firstChild = child;
    lastChild = child;
    childCount++;
    return WSQL_OK;
}

// The value buffer grows by doubling (a value that arrives in one piece is
// allocated exactly); held-back white space lives after the value's NUL.
bool KSH_DOMNode::ensureValueRoom(size_t bytes, KSH_Arena* arena) {
    if (bytes <= valueCapacity) return true;
    if (bytes > UINT32_MAX) return false;
    size_t grown = valueCapacity == 0 ? bytes : (size_t)valueCapacity * 2;
    if (grown < bytes) grown = bytes;
    if (grown > UINT32_MAX) grown = UINT32_MAX;
    char* p;
    if (valueInArena) {
        // Arena room cannot grow in place: move the value (and held-back
        // white space) to new room, in the arena while it is small.
        p = arena ? static_cast<char*>(arena->alloc(grown)) : nullptr;
        if (p == nullptr) {
            p = static_cast<char*>(malloc(grown));
            if (p == nullptr) return false;
            valueInArena = false;
        }
        memcpy(p, value, valueCapacity);
    } else {
        p = static_cast<char*>(realloc(value, grown));
        if (p == nullptr) return false;
    }
    value = p;
    valueCapacity = (uint32_t)grown;
    return true;
}

int KSH_DOMNode::appendValue(const char* s, int len, KSH_Arena* arena) {
    if (s == nullptr || len <= 0) return WSQL_OK;
    size_t n = (size_t)len;
    if (allBlank(s, len)) {
        // Only white space between two pieces of text is kept: hold it back
        // until a piece with text follows.
        if (valueLength == 0) return WSQL_OK;
        if (!ensureValueRoom((size_t)valueLength + 1 + pendingLength + n, arena)) return WSQL_NOMEM;
        memcpy(value + valueLength + 1 + pendingLength, s, n);
        pendingLength += (uint32_t)n;
        return WSQL_OK;
    }
    if (value == nullptr && arena != nullptr) {
        // Room for the white space that usually follows a leaf's end tag
        // too, so that holding it back does not move the value.
        size_t room = (n + 1 + kBlankRoom + 15) & ~(size_t)15;
        if ((value = static_cast<char*>(arena->alloc(room))) != nullptr) {
            valueInArena = true;
            valueCapacity = (uint32_t)room;
        }
    }
    if (!ensureValueRoom((size_t)valueLength + pendingLength + n + 1, arena)) return WSQL_NOMEM;
    if (pendingLength != 0) {
        memmove(value + valueLength, value + valueLength + 1, pendingLength);
        valueLength += pendingLength;
        pendingLength = 0;
    }
    memcpy(value + valueLength, s, n);
    valueLength += (uint32_t)n;
    value[valueLength] = '\0';

    int ras = RAS1_Sync(RAS1_THIS);
    if (ras & RAS1_STATE) {
        if (namesPassword(name))
            RAS1_Printf(RAS1_THIS, __LINE__, "\"%s\" set to \"xxxxxxx\" ", name);
        else
            RAS1_Printf(RAS1_THIS, __LINE__, "\"%s\" set to \"%s\"", name, value);
    }
    return WSQL_OK;
}

KSH_DOMNode* KSH_DOMNode::getFirstChild() {
    resetChildIter();
    return getNextChild();
}

KSH_DOMNode* KSH_DOMNode::getNextChild() {
    childAt = childAt == nullptr ? firstChild : childAt->nextSibling;
    return childAt;
}

void KSH_DOMNode::resetChildIter() { childAt = nullptr; }

int KSH_DOMNode::getAttribute(const char* n, char** v) {
    if (attributes == nullptr || n == nullptr) return WSQL_NOTFOUND;
    LinkedListIter it(attributes);
    for (void* p = it.Next(); p != nullptr; p = it.Next()) {
        auto* a = static_cast<KSH_XMLAttribute*>(p);
        if (strcmp(a->getName(), n) != 0) continue;
        if (v) *v = a->getValue();
        return WSQL_OK;
    }
    return WSQL_NOTFOUND;
}

int KSH_DOMNode::getNextAttribute(char** n, char** v) {
    if (attributes == nullptr) return WSQL_NOTFOUND;
    if (attributeIter == nullptr) attributeIter = new (std::nothrow) LinkedListIter(attributes);
    if (attributeIter == nullptr) return WSQL_NOTFOUND;
    auto* a = static_cast<KSH_XMLAttribute*>(attributeIter->Next());
    if (a == nullptr) return WSQL_NOTFOUND;
    if (n) *n = a->getName();
    if (v) *v = a->getValue();
    return WSQL_OK;
}

void KSH_DOMNode::resetAttributeListIter() {
    if (attributeIter) attributeIter->Reset();
}
