// kshmetrics: the operations pages every hub's service answers at GET
// /metrics, /livez and /readyz (routed in server/hub_services.cpp ahead of
// the file server).
//
//   /metrics  the process's figures in the Prometheus text format 0.0.4,
//             names prefixed vemsd_. Every hub's service answers the same
//             figures: they are the process's, not the hub's. It needs a
//             user of the hub's store (HTTP Basic or the session cookie,
//             decided by WSQL_Identify and WSQL_Authorize as for a query-string
//             action that needs a user) unless the host opened it to anyone
//             (WSQL_ANCHOR_METRICS_OPEN, vemsd --metrics-open).
//   /livez    200 "ok" while the process serves.
//   /readyz   200 "ready" when the hub's store answers a trivial statement
//             within one second and every hub's service listens; else 503
//             with one line saying which of the two failed.
// Neither health page needs credentials nor tells more than that.
//
// The store probe of /readyz runs on a thread of its own so that a store
// that hangs (a database server gone away: its reconnect waits) costs the
// asker one second only; one probe runs at a time, and askers meanwhile wait
// for its answer. WSQL_HealthEnd joins it before the hubs are released.
//
// Thread safety: every call may come from any service thread.
#pragma once

#include <cstdint>
#include <string>

#include "metrics/mtr1.h"

class WSQL_Hub;
class WSQL_HttpServer;

// True for the paths this file answers ("/metrics", "/livez", "/readyz").
bool WSQL_IsOperationsPath(const char* path);
// The label of a request kind in /metrics and the access log ("soap",
// "action", "file", "operations").
const char* WSQL_RequestKindName(MTR1_kind kind);
// Answers a GET of one of those paths on `hub`'s service. 0, or the
// refusal of WSQL_Authorize (then the 401 page is written).
int WSQL_ServeOperations(WSQL_HttpServer* http, WSQL_Hub* hub);

// What /metrics shows besides the counters of the platform.
struct WSQL_GatewayFigures {
    MTR1_Snapshot counted;
    int hubs;
    uint64_t sessions;
    uint64_t persisted;
};
// Appends the exposition of `f` to `out`.
void WSQL_RenderMetrics(const WSQL_GatewayFigures& f, std::string* out);

// Waits for a store probe still running (the gateway is ending).
void WSQL_HealthEnd();
