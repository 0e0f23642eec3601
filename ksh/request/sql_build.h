// kshreqsql: what request/sql_build.cpp offers besides the members of
// WSQL_Request it defines (those are declared in request/sql_request.h):
// the name check the SQL builders apply. Literal escaping and attribute
// name cleaning are text helpers of core/text_util.h.
#pragma once

// True when `name` may be pasted into SQL as a name: a letter, '_', '#',
// '@' or '$' first, then letters, digits, '_', '#', '@', '$' and '.'.
bool WSQL_IsPlainName(const char* name);

// The fault text of a column or filter column its table does not have
// (client fault, the name as detail); nothing is added to the catalog.
constexpr const char* WSQL_UNKNOWN_COLUMN = "Unknown column";
