// The audit trail's name of a request (audit_name.h). It traces nothing.
#include "request/audit_name.h"

#include "request_record.h"

// Scans kMethods in table order and returns the first name whose bit is set, so a record with both
// the Get and SQL bits is named "CT_Get". Only when no listed bit is set does the GET action name
// the request.
const char* WSQL_AuditName(uint32_t methods, const char* action) {
    static const struct {
        uint32_t bit;
        const char* name;
    } kMethods[] = {
        {WSQL_METHOD_ALERT, "CT_Alert"},
        {WSQL_METHOD_ACKNOWLEDGE, "CT_Acknowledge"},
        {WSQL_METHOD_RESET, "CT_Reset"},
        {WSQL_METHOD_RESURFACE, "CT_Resurface"},
        {WSQL_METHOD_GET, "CT_Get"},
        {WSQL_METHOD_SQL, "CT_SQL"},
        {WSQL_METHOD_WTO, "CT_WTO"},
        {WSQL_METHOD_ACTION, "CT_Action"},
        {WSQL_METHOD_ACTIVATE, "CT_Activate"},
        {WSQL_METHOD_DEACTIVATE, "CT_Deactivate"},
        {WSQL_METHOD_THRESHOLDS, "CT_Thresholds"},
        {WSQL_METHOD_EXECUTE, "CT_Execute"},
    };
    for (const auto& m : kMethods)
        if ((methods & m.bit) != 0) return m.name;
    // A null action and an empty action both give "request"; any other action is returned as the
    // caller's own pointer.
    return action != nullptr && *action != '\0' ? action : "request";
}
