// kshprsspc: the special methods (CT_Affinity, CT_EMail, CT_Export,
// CT_Redirect, CT_Execute) as the request pipeline runs them.
#pragma once

class KSH_XML;
class WSQL_Hub;
class WSQL_HttpServer;

// Special methods run only for a user who logs on (the "userid" and
// "password" children of the method element) when the hub validates users,
// unless the HTTP object names an authenticated user already (an executed
// file runs with the rights of the request that executes it).
//
// Runs the special method selected by `methods` (CT_Affinity, CT_EMail,
// CT_Export, CT_Redirect, CT_Execute, in this order of precedence) on the
// parsed document. Its result is the request's result; errors are set on
// `http`.
int WSQL_RunSpecialRequest(unsigned methods, WSQL_Hub* hub, WSQL_HttpServer* http, KSH_XML* doc);
