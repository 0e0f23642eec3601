// sql1dial: the tokens of a statement in the server dialect, as the
// translator of sql1dial.cpp rewrites them (sql1dialtok.cpp). Internal to
// sql_dialect/.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

enum class Sql1Tk { Ident, QIdent, String, Blob, Number, Param, Punct, End };

// One token, with what the translation puts before, after or instead of it.
struct Sql1Token {
    Sql1Tk kind = Sql1Tk::End;
    std::string text;     // raw text (idents, numbers, punctuation, quoted identifiers, blobs)
    std::string value;    // decoded value of a string literal
    std::string space;    // white space (and comments) before the token
    std::string before;   // text emitted before the token (inserted clauses)
    std::string replace;  // when set, emitted instead of the token
    std::string after;    // text emitted after the token (PostgreSQL names and escapes)
    bool replaced = false;
    bool deleted = false;
};

// Equal but for the case of ASCII letters?
bool Sql1_Ieq(std::string_view a, std::string_view b);
// May a name begin with c, go on with c?
bool Sql1_IdentStart(char c);
bool Sql1_IdentChar(char c);
// Reads a quoted literal whose quote is text[i]; a doubled quote stands for
// one. Returns the index after the closing quote, or npos when unterminated.
size_t Sql1_ReadQuoted(const std::string& text, size_t i, std::string* value);
// Splits `s` into tokens; the last token is End. 0 or SQL1_ST_SYNTAX with
// *error saying why.
int Sql1_Tokenize(const std::string& s, std::vector<Sql1Token>* out, std::string* error);
