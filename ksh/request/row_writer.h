// kshreqout: what request/row_writer.cpp offers besides the members of
// WSQL_Request it defines (those are declared in request/sql_request.h).
#pragma once

// True when `s` is an XML name: a letter, '_' or ':' first, then letters,
// digits, '_', ':', '-' and '.'. Null and "" are not.
bool WSQL_IsXmlName(const char* s);
