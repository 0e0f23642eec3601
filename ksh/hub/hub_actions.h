// kshprshub: the requests that concern the hub list: the hub a SOAP request
// names by alias, and the query actions "addhub" and "delhub".
//
// Thread safety: each call serves one request on the calling thread; the hub
// list is changed under its own lock (hub/hub_list.h).
#pragma once

class WSQL_Hub;
class WSQL_HttpServer;

// Query action "addhub": adds the hub named by the items "lmsname",
// "servicename", "aliasname" (and "portno", the qualifier, when not empty)
// to the gateway and its hub list file, then serves the requested file.
// Query action "delhub": removes the hubs listed by the item "DelHubList"
// ("#2#5") from the hub list file, then serves the requested file. Both
// answer with the page "Unable to start request." when items are missing
// (code 1) or the hub list cannot be changed (the failure status); 0 or 1.
int WSQL_AddHub(WSQL_HttpServer* http, WSQL_Hub* hub);
int WSQL_DeleteHub(WSQL_HttpServer* http, WSQL_Hub* hub);

// The hub a request names by its alias (ignoring case) in the gateway's hub
// list, or null when no hub has that alias. `defaultHub` is the hub the
// request arrived at.
WSQL_Hub* WSQL_ResolveHubAlias(const char* alias, WSQL_Hub* defaultHub);
