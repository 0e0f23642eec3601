// xml1: the streaming parser, over Expat. A parser handle is the Expat
// parser itself; the callback shapes are Expat's with char strings.
#include "xml_parser/xml1.h"

#include <expat.h>

#include <sys/random.h>

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "trace/ras1.h"

RAS1_UNIT("xml1");

static_assert(std::is_same_v<XML_Char, XML1_Char>, "the parser must report char (UTF-8) strings");
static_assert(std::is_same_v<XML_StartElementHandler, XML1_StartElementHandler>);
static_assert(std::is_same_v<XML_EndElementHandler, XML1_EndElementHandler>);
static_assert(std::is_same_v<XML_CharacterDataHandler, XML1_CharacterDataHandler>);

namespace {
XML_Parser native(XML1_Parser p) { return reinterpret_cast<XML_Parser>(p); }

// The salt of Expat's name hashes (its guard against crafted names that all
// land in one bucket). Expat would ask the kernel for random bytes for every
// parser; instead each parser gets a value of its own derived from one
// random key of the process and a count.
unsigned long nextHashSalt() {
    static const uint64_t key = [] {
        uint64_t k = 0;
        if (getrandom(&k, sizeof k, 0) != static_cast<ssize_t>(sizeof k))
            k = reinterpret_cast<uintptr_t>(&k) ^ static_cast<uint64_t>(__builtin_ia32_rdtsc());
        return k;
    }();
    static std::atomic<uint64_t> count{0};
    // splitmix64 of key + count: distinct, unpredictable values per parser.
    uint64_t z = key + 0x9E3779B97F4A7C15ull * (count.fetch_add(1, std::memory_order_relaxed) + 1);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<unsigned long>(z ^ (z >> 31));
}
}  // namespace

XML1_Parser XML1_ParserCreate(const XML1_Char* encoding) {
    XML_Parser p = XML_ParserCreate(encoding);
    if (p == nullptr) RAS1_Printf(RAS1_THIS, __LINE__, "parser creation failed");
    else XML_SetHashSalt(p, nextHashSalt());
    return reinterpret_cast<XML1_Parser>(p);
}

int XML1_ParserReset(XML1_Parser parser, const XML1_Char* encoding) {
    if (XML_ParserReset(native(parser), encoding) != XML_TRUE) return 0;
    XML_SetHashSalt(native(parser), nextHashSalt());
    return 1;
}

void XML1_ParserFree(XML1_Parser parser) {
    if (parser != nullptr) XML_ParserFree(native(parser));
}

void XML1_SetElementHandler(XML1_Parser parser, XML1_StartElementHandler start, XML1_EndElementHandler end) {
    XML_SetElementHandler(native(parser), start, end);
}

void XML1_SetCharacterDataHandler(XML1_Parser parser, XML1_CharacterDataHandler handler) {
    XML_SetCharacterDataHandler(native(parser), handler);
}

void XML1_SetUserData(XML1_Parser parser, void* userData) { XML_SetUserData(native(parser), userData); }

void* XML1_GetBuffer(XML1_Parser parser, int len) { return XML_GetBuffer(native(parser), len); }

int XML1_ParseBuffer(XML1_Parser parser, int len, int isFinal) {
    return XML_ParseBuffer(native(parser), len, isFinal) == XML_STATUS_OK ? XML1_STATUS_OK : XML1_STATUS_ERROR;
}

int XML1_Parse(XML1_Parser parser, const char* s, int len, int isFinal) {
    return XML_Parse(native(parser), s, len, isFinal) == XML_STATUS_OK ? XML1_STATUS_OK : XML1_STATUS_ERROR;
}

int XML1_StopParser(XML1_Parser parser) {
    return XML_StopParser(native(parser), XML_FALSE) == XML_STATUS_OK ? XML1_STATUS_OK : XML1_STATUS_ERROR;
}

int XML1_GetErrorCode(XML1_Parser parser) { return (int)XML_GetErrorCode(native(parser)); }

// Expat answers null for codes it does not know; codes outside 0..63 are kept
// from the enum conversion altogether (that range covers every code Expat has).
const XML1_Char* XML1_ErrorString(int code) {
    if (code < 0 || code > 63) return nullptr;
    return XML_ErrorString((enum XML_Error)code);
}

unsigned long XML1_GetCurrentLineNumber(XML1_Parser parser) {
    return (unsigned long)XML_GetCurrentLineNumber(native(parser));
}

unsigned long XML1_GetCurrentColumnNumber(XML1_Parser parser) {
    return (unsigned long)XML_GetCurrentColumnNumber(native(parser));
}
