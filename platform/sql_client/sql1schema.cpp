// sql1schema: a store's declared tables, as its dictionary holds them.
#include "sql_client/sql1schema.h"

#include <string>

#include "sql_client/sql1.h"
#include "sql_dialect/sql1dial.h"
#include "sql_store/sql1int.h"

int SQL1_DescribeTable(const char* server, const char* table, SQL1_SchemaTable* out) {
    if (table == nullptr || out == nullptr) return SQL1_ST_BADARG;
    int rc = SQL1_OK;
    // A null server resolves the "CT/DS:" path; if resolution fails without setting rc, the caller
    // still gets SQL1_ST_NOTFOUND.
    std::shared_ptr<Sql1Store> store = Sql1_ResolveServer(server != nullptr ? server : "CT/DS:", &rc);
    if (store == nullptr) return rc != SQL1_OK ? rc : SQL1_ST_NOTFOUND;
    // Internal names are reported as not found without a look-up, so callers never see the layer's
    // own tables.
    const SQL1_DialTable* t = Sql1_InternalName(table) ? nullptr : store->find(table);
    if (t == nullptr) {
        Sql1_SetError(std::string("no table ") + table);
        return SQL1_ST_NOTFOUND;
    }
    out->name = t->name;
    // Clearing first lets a reused out hold only this table's columns.
    out->columns.clear();
    for (const SQL1_DialColumn& c : t->columns) out->columns.push_back({c.name, c.type, c.maxLength});
    return SQL1_OK;
}
