// kfa: the thru-node resolver over the hub store (see kfa.h).
#include "thru_node/kfa.h"

#include <cstdio>
#include <cstring>

#include "trace/ras1.h"
#include "sql_client/sql1.h"

RAS1_UNIT("kfa");

namespace {

const char kQuery[] = "SELECT THRUNODE FROM O4SRV.INODESTS WHERE NODE = ?";

// Runs the query on `path`; copies the first row's value into `out`.
int lookUp(SQL1_Handle path, const char* node, char* out, int size) {
    // Each later step runs only while rc is still SQL1_OK, so the first failure skips the rest and
    // falls through to the releases at the end, which free whichever handles were created.
    const SQL1_Ops* ops = path.object->ops;
    SQL1_Handle stmt{}, request{}, row{};
    SQL1_Sqlda* in = nullptr;
    SQL1_Sqlda* result = nullptr;
    int rc = ops->prepare(path, kQuery, &stmt);
    if (rc == SQL1_OK) rc = ops->createRequest(stmt, 0, nullptr, &request, &row);
    if (rc == SQL1_OK) rc = ops->getInputDescriptor(request, &in);
    if (rc == SQL1_OK) rc = ops->getOutputDescriptor(row, &result);
    // The query has one parameter and one result column; descriptors without a slot for either are
    // treated as a fault rather than indexed.
    if (rc == SQL1_OK && (in == nullptr || in->used < 1 || result == nullptr || result->used < 1)) rc = SQL1_ST_FAULT;
    if (rc == SQL1_OK) {
        SQL1_SqlVar& v = in->var[0];
        // The node name is cut at the parameter's maxLength and the rest of the field is zeroed;
        // e.g. a 10-byte name in a 32-byte field gives length 10 followed by 22 zero bytes.
        size_t n = strnlen(node, v.maxLength);
        std::memset(v.data, 0, v.maxLength);
        std::memcpy(v.data, node, n);
        v.length = static_cast<uint16_t>(n);
        rc = ops->open(request, in);
    }
    if (rc == SQL1_OK) {
        int st = ops->fetch(row, result);
        if (st == SQL1_OK) {
            const SQL1_SqlVar& v = result->var[0];
            // A SQL null gives an empty text, and trailing blanks of the column are dropped before
            // copying. No row (SQL1_ST_EOD) leaves rc at SQL1_OK and out untouched, so the text
            // the caller already emptied stays empty.
            size_t n = v.nullInd < 0 ? 0 : v.length;
            while (n > 0 && v.data[n - 1] == ' ') n--;
            std::snprintf(out, static_cast<size_t>(size), "%.*s", static_cast<int>(n), v.data);
        } else if (st != SQL1_ST_EOD) {
            rc = st;
        }
        (void)ops->close(request);
    }
    if (request.object != nullptr) (void)ops->release(request);
    if (stmt.object != nullptr) (void)ops->release(stmt);
    return rc;
}

}  // namespace

extern "C" int KFARSVTN(const char* lmsName, const char* managedSystem, char* thruNode, int size) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    if (thruNode == nullptr || size <= 0) return flow.rc(SQL1_ST_BADARG);
    thruNode[0] = '\0';
    if (lmsName == nullptr || managedSystem == nullptr) return flow.rc(SQL1_ST_BADARG);
    SQL1_LbLookup_t* lb = nullptr;
    int rc = SQL1_LbLookup(lmsName, SQL1_LB_HUB, &lb);
    SQL1_Handle path{};
    // Only the first hub entry of the lookup is used; a lookup that succeeds with no entries
    // counts as not found.
    if (rc == SQL1_OK && (lb == nullptr || lb->count < 1)) rc = SQL1_ST_NOTFOUND;
    if (rc == SQL1_OK) {
        SQL1_LoginId id;
        sql1cpli(&id);
        rc = sql1cpth(lb->entries[0].serverPath, &id, &path);
    }
    if (lb != nullptr) (void)SQL1_DestroyLbLookup(lb);
    if (rc == SQL1_OK) {
        rc = lookUp(path, managedSystem, thruNode, size);
        (void)path.object->ops->release(path);
    }
    if (rc != SQL1_OK) thruNode[0] = '\0';
    RAS1_TRACE_IF(ras, RAS1_STATE, "thru-node of %s at %s: '%s' rc %d", managedSystem, lmsName, thruNode, rc);
    return flow.rc(rc);
}
