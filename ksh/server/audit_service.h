// kshaudsvc: GET /audit on every hub's service: the audit trail of the hub's
// store as JSON lines, one object per row, oldest first (SQL1_AuditJson),
// for administrators of the store. Query items: since=TIME (a UTC prefix,
// "2025-03-14T09:30"), user=NAME; at most 10000 rows an answer (ask again
// with the last row's time as since for more). Who asks is decided by
// WSQL_Identify (HTTP Basic, or the session cookie), whether they may by
// WSQL_Authorize(WSQL_NEEDS_ADMIN): 401 or 403 otherwise, as for addhub; a
// hub that does not validate users answers everybody, as it does addhub.
#pragma once

class WSQL_HttpServer;
class WSQL_Hub;

// Is `path` (the request's path, without the query) the audit trail's?
bool WSQL_IsAuditPath(const char* path);
// Answers the request. WSQL_OK: the answer or the refusal page is written.
int WSQL_ServeAudit(WSQL_HttpServer* http, WSQL_Hub* hub);
