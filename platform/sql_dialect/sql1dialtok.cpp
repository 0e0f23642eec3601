// sql1dial: splits a statement of the server dialect into tokens (see
// sql1dialtok.h).
#include "sql_dialect/sql1dialtok.h"

#include <strings.h>

#include <cctype>

#include "sql_client/sql1.h"

// Sizes are compared first, so strncasecmp reads only a.size() bytes of each view, and neither
// view needs a terminating NUL.
bool Sql1_Ieq(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// text[i] is the opening quote, and the same character closes the literal, so one reader serves
// both "..." and '...'. For example, 'it''s' read from index 0 gives value it's and returns 7.
size_t Sql1_ReadQuoted(const std::string& text, size_t i, std::string* value) {
    char q = text[i++];
    while (i < text.size()) {
        if (text[i] == q) {
            if (i + 1 < text.size() && text[i + 1] == q) {
                value->push_back(q);
                i += 2;
                continue;
            }
            return i + 1;
        }
        value->push_back(text[i++]);
    }
    // The partial content stays appended to *value, and callers treat npos as an unterminated
    // literal.
    return std::string::npos;
}

bool Sql1_IdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool Sql1_IdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '#'; }

namespace {

// Skips white space and comments from i, appending them to *space.
size_t skipSpace(const std::string& s, size_t i, std::string* space) {
    // Each comment is kept as a single space, so that tokens on either side stay apart when the
    // text is emitted again. A line comment stops before its newline, which is kept as white
    // space. An unclosed block comment takes the rest of the text.
    while (i < s.size()) {
        if (std::isspace(static_cast<unsigned char>(s[i]))) {
            space->push_back(s[i++]);
        } else if (s.compare(i, 2, "--") == 0) {
            while (i < s.size() && s[i] != '\n') i++;
            space->push_back(' ');
        } else if (s.compare(i, 2, "/*") == 0) {
            size_t e = s.find("*/", i + 2);
            i = e == std::string::npos ? s.size() : e + 2;
            space->push_back(' ');
        } else {
            break;
        }
    }
    return i;
}

const char* const kTwoCharOps[] = {"<=", ">=", "<>", "!=", "==", "||", "<<", ">>"};

// Reads the token at s[*pos] (white space skipped already) into *t and
// moves *pos past it. 0 or SQL1_ST_SYNTAX.
int readToken(const std::string& s, size_t* pos, Sql1Token& t, std::string* error) {
    size_t i = *pos;
    char c = s[i];
    char n = i + 1 < s.size() ? s[i + 1] : '\0';
    // This is tested before identifiers, so N'x' is read as a literal and not as the name N
    // followed by a string.
    if ((c == 'N' || c == 'n') && (n == '"' || n == '\'')) {
        t.kind = Sql1Tk::String;  // national literal: the store keeps UTF-8 either way
        i = Sql1_ReadQuoted(s, i + 1, &t.value);
    } else if ((c == 'X' || c == 'x') && n == '\'') {
        t.kind = Sql1Tk::Blob;
        // The decoded bytes are thrown away: the blob keeps its raw text, prefix and quotes
        // included, for emitting as written.
        std::string v;
        size_t e = Sql1_ReadQuoted(s, i + 1, &v);
        if (e != std::string::npos) t.text = s.substr(i, e - i);
        i = e;
    } else if (c == '"' || c == '\'') {
        t.kind = Sql1Tk::String;
        i = Sql1_ReadQuoted(s, i, &t.value);
    } else if (Sql1_IdentStart(c)) {
        size_t b = i;
        while (i < s.size() && Sql1_IdentChar(s[i])) i++;
        t.kind = Sql1Tk::Ident;
        t.text = s.substr(b, i - b);
    } else if (std::isdigit(static_cast<unsigned char>(c)) || (c == '.' && std::isdigit(static_cast<unsigned char>(n)))) {
        size_t b = i;
        while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '.' ||
                                ((s[i] == '+' || s[i] == '-') && (s[i - 1] == 'e' || s[i - 1] == 'E')))) {
            i++;
        }
        t.kind = Sql1Tk::Number;
        t.text = s.substr(b, i - b);
    } else if (c == '`' || c == '[') {
        char close = c == '`' ? '`' : ']';
        size_t e = s.find(close, i + 1);
        if (e == std::string::npos) {
            i = std::string::npos;
        } else {
            t.kind = Sql1Tk::QIdent;
            t.text = s.substr(i, e + 1 - i);
            i = e + 1;
        }
    } else if (c == '?') {
        if (std::isdigit(static_cast<unsigned char>(n))) {
            *error = "numbered parameter markers are not supported";
            return SQL1_ST_SYNTAX;
        }
        t.kind = Sql1Tk::Param;
        t.text.assign(1, '?');  // not = "?": gcc 12 at -O3 warns of a false overlap
        i++;
    } else if ((c == ':' || c == '@' || c == '$') && Sql1_IdentStart(n)) {
        *error = "named parameter markers are not supported";
        return SQL1_ST_SYNTAX;
    } else {
        t.kind = Sql1Tk::Punct;
        t.text = std::string(1, c);
        // All operators have two characters, so at most one can match at i. The token then covers
        // one or two characters.
        for (const char* op : kTwoCharOps) {
            if (s.compare(i, 2, op) == 0) t.text = op;
        }
        i += t.text.size();
    }
    // npos comes from an unterminated literal or quoted name, and *pos is left unchanged.
    if (i == std::string::npos) {
        *error = "unterminated literal or quoted name";
        return SQL1_ST_SYNTAX;
    }
    *pos = i;
    return SQL1_OK;
}

}  // namespace

// Each token carries the white space before it, and the End token carries any trailing space. If
// tokenizing fails, *out keeps the tokens read so far and has no End token.
int Sql1_Tokenize(const std::string& s, std::vector<Sql1Token>* out, std::string* error) {
    size_t i = 0;
    for (;;) {
        Sql1Token t;
        i = skipSpace(s, i, &t.space);
        if (i >= s.size()) {
            t.kind = Sql1Tk::End;
            out->push_back(std::move(t));
            return SQL1_OK;
        }
        int rc = readToken(s, &i, t, error);
        if (rc != SQL1_OK) return rc;
        out->push_back(std::move(t));
    }
}
