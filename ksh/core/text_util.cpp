// kshutil: string and date-time helpers (see core/text_util.h).
#include "core/text_util.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/bss1.h"
#include "trace/ras1.h"
#include "result_codes.h"

RAS1_UNIT("kshutil");

namespace {

int upper(char c) { return toupper((unsigned char)c); }

// The two-character tokens in the order they are tried; "mm" is resolved by
// the token before it.
struct TokenKind {
    const char* token;
    uint8_t kind;
};
constexpr uint8_t kAmbiguousMM = 0xFF;
constexpr TokenKind kTokens[] = {
    {"yy", WSQL_DT_YEAR},   {"mm", kAmbiguousMM},  {"dd", WSQL_DT_DAY},    {"hh", WSQL_DT_HOUR},
    {"ss", WSQL_DT_SECOND}, {"mo", WSQL_DT_MONTH}, {"mi", WSQL_DT_MINUTE},
};

// Kind of the pair at `p` (both characters readable) given the kind of the
// token before it; -1 for an "mm" that neither a year nor an hour precedes.
int tokenKind(const char* p, int previous) {
    for (const TokenKind& t : kTokens) {
        if (upper(p[0]) != upper(t.token[0]) || upper(p[1]) != upper(t.token[1])) continue;
        if (t.kind != kAmbiguousMM) return t.kind;
        if (previous == WSQL_DT_YEAR) return WSQL_DT_MONTH;
        if (previous == WSQL_DT_HOUR) return WSQL_DT_MINUTE;
        return -1;
    }
    return WSQL_DT_OTHER;
}

}  // namespace

int WSQL_CaseCompare(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return (a != nullptr) - (b != nullptr);
    for (;; ++a, ++b) {
        int d = upper(*a) - upper(*b);
        if (d != 0 || *a == '\0') return d;
    }
}

int WSQL_NCaseCompare(const char* a, const char* b, size_t n) {
    if (n == 0) return 0;
    if (a == nullptr || b == nullptr) return (a != nullptr) - (b != nullptr);
    for (size_t i = 0; i < n; ++i) {
        int d = upper(a[i]) - upper(b[i]);
        if (d != 0 || a[i] == '\0') return d;
    }
    return 0;
}

char* WSQL_Strdup(const char* s, size_t n) {
    if (s == nullptr) return nullptr;
    if (n == 0) n = strlen(s);
    char* copy = static_cast<char*>(malloc(n + 1));
    if (copy == nullptr) return nullptr;
    memcpy(copy, s, n);
    copy[n] = '\0';
    return copy;
}

char* WSQL_CopyUnpad(char* dst, char* src, size_t len) {
    if (src == nullptr) return nullptr;
    size_t n = len == 0 ? strlen(src) : strnlen(src, len);
    while (n > 0 && src[n - 1] == ' ') --n;
    if (dst == nullptr) {
        src[n] = '\0';
        return src;
    }
    memcpy(dst, src, n);
    dst[n] = '\0';
    return dst;
}

unsigned parseDateTimeVariable(const char* text, dateTimeVariableParms* parms) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    memset(parms, 0, sizeof *parms);
    parms->start = -1;
    const char* open = text ? strchr(text, '$') : nullptr;
    const char* close = open ? strchr(open + 1, '$') : nullptr;
    if (close == nullptr) {
        return flow.rc(WSQL_NOTFOUND);
    }
    // Offsets are 16-bit; a variable further in cannot be described.
    if (close - text + 1 > INT16_MAX) {
        return flow.rc(WSQL_BADINPUT);
    }
    parms->start = (int16_t)(open - text);
    parms->end = (int16_t)(close - text + 1);

    unsigned rc = WSQL_OK;
    const char* p = open + 1;
    for (int pos = 0;; ++pos, p += 2) {
        if (pos == 6) {
            // Six tokens that ran past the '$' taken as the end would make the
            // replacement longer than the text: such a variable is malformed.
            if (p - text > parms->end) rc = WSQL_BADINPUT;
            break;
        }
        if (p[0] == '$') {
            parms->end = (int16_t)(p - text + 1);
            break;
        }
        // A text ending inside a token (either character) is malformed; the
        // second test also keeps the reading within the string.
        if (p[0] == '\0' || p[1] == '\0' || p + 2 - text > INT16_MAX) {
            rc = WSQL_BADINPUT;
            break;
        }
        int kind = tokenKind(p, pos > 0 ? parms->kinds[pos - 1] : WSQL_DT_OTHER);
        if (kind < 0) {
            rc = WSQL_BADINPUT;
            break;
        }
        parms->kinds[pos] = (uint8_t)kind;
        parms->count++;
    }
    if (ras & RAS1_DETAIL)
        RAS1_Printf(RAS1_THIS, __LINE__, "variable in \"%s\": rc %u count %d start %d end %d", text, rc,
                    parms->count, parms->start, parms->end);
    return flow.rc(rc);
}

unsigned insertDateTimeValue(const char* src, char* dst, const dateTimeVariableParms* parms) {
    size_t len = strlen(src);
    // Anything but a variable parseDateTimeVariable found leaves the text as
    // it is: the replacement must never grow past strlen(src).
    bool usable = parms->start >= 0 && parms->count >= 0 && parms->count <= 6 &&
                  (size_t)parms->end <= len && parms->start + 1 + 2 * parms->count <= parms->end;
    if (!usable) {
        memcpy(dst, src, len + 1);
        return WSQL_OK;
    }
    struct tm now;
    BSS1_LocalTime(BSS1_Time(), &now);
    const int values[7] = {0, now.tm_year % 100, now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec};

    char* out = dst;
    memcpy(out, src, (size_t)parms->start);
    out += parms->start;
    const char* token = src + parms->start + 1;
    for (int i = 0; i < parms->count; ++i, token += 2, out += 2) {
        int kind = parms->kinds[i];
        if (kind >= WSQL_DT_YEAR && kind <= WSQL_DT_SECOND) {
            char two[12];  // room for any int, of which two digits are used
            snprintf(two, sizeof two, "%02d", values[kind] % 100);
            memcpy(out, two, 2);
        } else {
            memcpy(out, token, 2);  // an unrecognised pair keeps its own characters
        }
    }
    memcpy(out, src + parms->end, len - (size_t)parms->end + 1);
    return WSQL_OK;
}

void genTimeStamp(char* buf) {
    struct tm now;
    BSS1_LocalTime(BSS1_Time(), &now);
    // Each field is taken modulo its width, so the stamp has its 16 characters.
    auto two = [](int v) { return static_cast<unsigned>(v) % 100u; };
    snprintf(buf, 17, "%1u%02u%02u%02u%02u%02u%02u000", static_cast<unsigned>(now.tm_year / 100) % 10u, two(now.tm_year),
             two(now.tm_mon + 1), two(now.tm_mday), two(now.tm_hour), two(now.tm_min), two(now.tm_sec));
}

const char* WSQL_XmlEntity(char c) {
    switch (c) {
        case '"': return "&quot;";
        case '&': return "&amp;";
        case '\'': return "&apos;";
        case '<': return "&lt;";
        case '>': return "&gt;";
        default: return nullptr;
    }
}

void WSQL_AppendXmlEscaped(std::string& out, const char* text, size_t n) {
    for (size_t i = 0; text != nullptr && i < n && text[i] != '\0'; ++i) {
        const char* e = WSQL_XmlEntity(text[i]);
        if (e != nullptr)
            out += e;
        else
            out += text[i];
    }
}

int WSQL_EscapeLiteral(const char* value, int n, char* out, size_t size) {
    if (out == nullptr || size == 0) return -1;
    size_t len = value == nullptr ? 0 : n < 0 ? std::strlen(value) : strnlen(value, static_cast<size_t>(n));
    size_t o = 0;
    for (size_t i = 0; i < len; i++) {
        size_t need = value[i] == '"' ? 2 : 1;
        if (o + need >= size) {
            out[0] = '\0';
            return -1;
        }
        out[o++] = value[i];
        if (value[i] == '"') out[o++] = '"';
    }
    out[o] = '\0';
    return static_cast<int>(o);
}

int WSQL_ConvertAttr(char* name) {
    if (name == nullptr) return 0;
    char* w = name;
    for (char* r = name; *r != '\0'; r++) {
        if (std::isalnum(static_cast<unsigned char>(*r)) || *r == '_') *w++ = *r;
    }
    *w = '\0';
    char* first = name;
    while (*first != '\0' && !std::isalpha(static_cast<unsigned char>(*first))) first++;
    if (first != name) std::memmove(name, first, std::strlen(first) + 1);
    return 0;
}
