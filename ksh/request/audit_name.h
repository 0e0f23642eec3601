// The name the audit trail of a hub store gives to what a request does:
// the SOAP method of the request record's method bits ("CT_SQL",
// "CT_Alert", ...), else the GET action ("insert", "update", "delete").
#pragma once

#include <cstdint>

// `action` is the request's GET action (null or empty for a SOAP method).
// A static text; "request" when nothing names it.
const char* WSQL_AuditName(uint32_t methods, const char* action);
