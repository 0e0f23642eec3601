// kshcat: the attribute catalog and the process-wide access point to it.
#include "catalog/catalog.h"

#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "catalog/attribute_files.h"
#include "catalog/column.h"
#include "catalog/table.h"
#include "core/text_util.h"
#include "recovery/pfm1.h"
#include "trace/ras1.h"
#include "result_codes.h"
#include "sql_client/sql1.h"
#include "sql_client/sql1schema.h"

// Keeps the catalog's tables in a map ordered by qualified name, guarded by the catalog's mutex,
// and builds the process-wide catalog once. Every look-up, insert and removal takes that lock for
// one call only, and a removed table is deleted after the lock is released. GetStoreTable turns to
// the store's declared schema when a name is missing, building a dynamic table and settling a race
// with AddTable's duplicate result. WSQL_GetCatalog runs WSQL_InitCatalog once; that function
// reads the default attribute directory through the parser and then makes sure a catalog exists
// even if reading failed.
RAS1_UNIT("kshcat");

WSQL_Catalog::WSQL_Catalog() = default;

WSQL_Catalog::~WSQL_Catalog() {
    // The map owns every table, so each is deleted here; the lock is not taken.
    for (auto& entry : tables_) delete entry.second;
}

WSQL_Table* WSQL_Catalog::GetTable(const char* name) const {
    if (!name) return nullptr;
    BSS1_MutexLock hold(&lock_);
    auto it = tables_.find(name);
    return it == tables_.end() ? nullptr : it->second;
}

namespace {

// A new dynamic table of the declared table `st`, or null when a column
// could not be added.
WSQL_Table* tableOfSchema(const SQL1_SchemaTable& st) {
    auto* t = new WSQL_Table(st.name.c_str(), st.name.c_str(), "DynamicObject");
    t->setDynamic(true);
    for (const SQL1_SchemaColumn& c : st.columns) {
        auto* col = new WSQL_Column(c.name.c_str(), c.name.c_str(), false);
        col->SetType(c.type);
        // A column whose append failed is not yet owned by the table, so it is deleted separately
        // before the table; a partly built table is dropped rather than added.
        if (t->AppendColumn(col) != 0) {
            delete col;
            delete t;
            return nullptr;
        }
    }
    return t;
}

}  // namespace

WSQL_Table* WSQL_Catalog::GetStoreTable(const char* name, const char* server) {
    WSQL_Table* known = GetTable(name);
    SQL1_SchemaTable st;
    // The store is asked only when the exact name is missing, and a failed describe returns that
    // null look-up. Example: "zag.disk" is absent and the store declares "ZAG.DISK"; the next
    // look-up tries "ZAG.DISK".
    if (known != nullptr || name == nullptr || SQL1_DescribeTable(server, name, &st) != SQL1_OK) return known;
    known = GetTable(st.name.c_str());
    if (known != nullptr) return known;
    WSQL_Table* made = tableOfSchema(st);
    if (made == nullptr) return nullptr;
    // Another thread may add the same name between the look-up above and this insert. AddTable
    // then fails and the caller still owns `made`, so it is deleted and whatever the catalog now
    // holds is returned.
    if (AddTable(made) != 0) {
        delete made;
        return GetTable(st.name.c_str());  // another request added it meanwhile
    }
    int ras = RAS1_Sync(RAS1_THIS);
    RAS1_TRACE_IF(ras, RAS1_CATALOG, "Table %s of the store added with %d columns", st.name.c_str(),
                  static_cast<int>(st.columns.size()));
    return made;
}

WSQL_Table* WSQL_Catalog::GetUnqualifiedTable(const char* name) const {
    if (!name) return nullptr;
    BSS1_MutexLock hold(&lock_);
    for (const auto& entry : tables_)
        if (strcmp(entry.second->UnqualifiedTableName(), name) == 0) return entry.second;
    return nullptr;
}

WSQL_Table* WSQL_Catalog::GetTableByObject(const char* name) const {
    if (!name) return nullptr;
    BSS1_MutexLock hold(&lock_);
    for (const auto& entry : tables_)
        if (WSQL_CaseCompare(entry.second->ObjectName(), name) == 0) return entry.second;
    return nullptr;
}

int WSQL_Catalog::AddTable(WSQL_Table* table) {
    int ras = RAS1_Sync(RAS1_THIS);
    if (!table) return WSQL_NOTHING;
    int rc = 0;
    {
        BSS1_MutexLock hold(&lock_);
        try {
            // emplace leaves the map unchanged for an existing key. A bad_alloc while the node is
            // made becomes 7, and the caller keeps the table.
            rc = tables_.emplace(table->TableName(), table).second ? 0 : WSQL_CAT_EXISTS;
        } catch (const std::bad_alloc&) {
            rc = WSQL_NOMEM;
        }
    }
    if (ras & RAS1_CATALOG)
        RAS1_Printf(RAS1_THIS, __LINE__, "AddTable %s[%s] st=%d", table->TableName(), table->ObjectName(), rc);
    return rc;
}

int WSQL_Catalog::RemoveTable(const char* name) {
    if (!name) return WSQL_NOTFOUND;
    WSQL_Table* gone = nullptr;
    {
        BSS1_MutexLock hold(&lock_);
        auto it = tables_.find(name);
        if (it == tables_.end()) return WSQL_NOTFOUND;
        gone = it->second;
        // The table is erased under the lock, but its destructor runs after the lock is released.
        tables_.erase(it);
    }
    delete gone;
    return 0;
}

int WSQL_Catalog::RemoveAttributeFile(const char* name) {
    if (!name) return 0;
    // Collect first, remove afterwards: erasing while walking the map would
    // invalidate the walk.
    std::vector<std::string> names;
    {
        BSS1_MutexLock hold(&lock_);
        for (const auto& entry : tables_)
            if (WSQL_CaseCompare(entry.second->AttributeFilename(), name) == 0) names.push_back(entry.first);
    }
    int rc = 0;
    // A name removed by another thread after collection gives 5. Only the last status survives.
    for (const auto& n : names) rc = RemoveTable(n.c_str());
    return rc;
}

size_t WSQL_Catalog::NumTables() const {
    BSS1_MutexLock hold(&lock_);
    return tables_.size();
}

WSQL_Table* WSQL_Catalog::NextTable(const char* after) const {
    BSS1_MutexLock hold(&lock_);
    // upper_bound finds the first key strictly greater than `after`, so passing the previous
    // table's name continues the walk.
    auto it = after ? tables_.upper_bound(after) : tables_.begin();
    return it == tables_.end() ? nullptr : it->second;
}

void WSQL_Catalog::Dump(int level) const {
    BSS1_MutexLock hold(&lock_);
    for (const auto& entry : tables_) entry.second->Dump(level);
}

// ---- process-wide access point ----------------------------------------

namespace {
// Holds the one process-wide catalog; it is set once and never replaced or deleted here.
std::atomic<WSQL_Catalog*> theCatalog{nullptr};
BSS1_Once catalogOnce;
}  // namespace

WSQL_Catalog* WSQL_EnsureCatalog() {
    WSQL_Catalog* cat = theCatalog.load(std::memory_order_acquire);
    if (cat) return cat;
    auto* fresh = new WSQL_Catalog;
    // `cat` is null here. On failure, compare_exchange loads the pointer the other thread stored
    // into `cat`.
    if (theCatalog.compare_exchange_strong(cat, fresh, std::memory_order_acq_rel)) return fresh;
    delete fresh;  // another thread stored one first
    return cat;
}

void WSQL_InitCatalog(void*) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    // Files are read only when nothing has created the catalog yet. parseDir(nullptr) scans the
    // CT_ATTRLIB, ATTRLIB or "." directory.
    if (!theCatalog.load(std::memory_order_acquire)) {
        WSQL_AttrParser parser;
        int rc = PFM1_Guard("WSQL_InitCatalog", [&] { return parser.parseDir(nullptr); });
        if (ras & RAS1_STATE) RAS1_Printf(RAS1_THIS, __LINE__, "Catalog read, st=%d", rc);
    }
    // The parser stores the catalog even when no file was read; a fault
    // before that point still leaves an (empty) catalog.
    PFM1_Guard("WSQL_InitCatalog", [] {
        // This guarantees a non-null catalog even when the guarded parse never reached
        // WSQL_EnsureCatalog.
        WSQL_EnsureCatalog();
        return 0;
    });
}

WSQL_Catalog* WSQL_GetCatalog() {
    // The done check skips the once call on every call after the first build.
    if (!BSS1_OnceDone(&catalogOnce)) BSS1_InitializeOnce(&catalogOnce, WSQL_InitCatalog, nullptr);
    return theCatalog.load(std::memory_order_acquire);
}
