// kshreqsql: what request/sql_build.cpp offers besides the members of
// WSQL_Request it defines (those are declared in request/sql_request.h):
// literal escaping and the name checks the SQL builders apply.
#pragma once

#include <cstddef>

// Writes `value` (`n` bytes; n < 0: up to the terminator) into `out` as the
// inside of a double-quoted SQL literal: every double quote is doubled.
// Returns the length written, or -1 when it does not fit in `size` bytes
// with its terminator (`out` then holds "").
int WSQL_EscapeLiteral(const char* value, int n, char* out, size_t size);
// True when `name` may be pasted into SQL as a name: a letter, '_', '#',
// '@' or '$' first, then letters, digits, '_', '#', '@', '$' and '.'.
bool WSQL_IsPlainName(const char* name);

// Cleans an attribute name in place: every character other than a letter,
// digit or '_' is deleted, then leading characters up to the first letter.
// Returns 0.
int WSQL_ConvertAttr(char* name);

// The fault text of a column or filter column its table does not have
// (client fault, the name as detail); nothing is added to the catalog.
constexpr const char* WSQL_UNKNOWN_COLUMN = "Unknown column";
