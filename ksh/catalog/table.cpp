// kshtab: catalog tables and their column lists.
#include "catalog/table.h"

#include <cctype>
#include <cstring>

#include "catalog/column.h"
#include "linked_list.h"
#include "trace/ras1.h"

// Keeps one catalog table: its names, an owned list of WSQL_Column destroyed through
// destroy_WSQL_Column, and two case-blind indexes from column name and attribute name to the first
// column bearing it. Columns enter only through addColumn. It links each column into the list and
// then indexes it under indexMu_, so a lookup is one map probe instead of a list walk. The copy
// constructor rebuilds both list and indexes by appending copies in the source's order.
RAS1_UNIT("kshtab");

// objectName_ may read tableName_ here because the header declares tableName_ before it.
WSQL_Table::WSQL_Table(const char* tableName, const char* objectName, const char* attrFile)
    : tableName_(tableName ? tableName : ""),
      objectName_(objectName && *objectName ? objectName : tableName_),
      attrFile_(attrFile ? attrFile : ""),
      columns_(new LinkedList(destroy_WSQL_Column)) {}

WSQL_Table::WSQL_Table(const WSQL_Table& other)
    : tableName_(other.tableName_),
      objectName_(other.objectName_),
      attrFile_(other.attrFile_),
      columns_(new LinkedList(destroy_WSQL_Column)),
      dynamic_(other.dynamicAdd()) {
    LinkedListIter it(other.columns_);
    while (auto* c = static_cast<WSQL_Column*>(it.Next())) {
        auto* copy = new WSQL_Column(*c);
        // A column the list refuses stays the caller's, so the copy is freed here instead of
        // leaking.
        if (addColumn(copy, false) != 0) delete copy;
    }
}

WSQL_Table::~WSQL_Table() { delete columns_; }

const char* WSQL_Table::UnqualifiedTableName() const {
    const char* name = tableName_.c_str();
    const char* dot = strchr(name, '.');
    // For "APP.TAB" this gives "TAB"; for "A.B.C" it gives "B.C", since only the first dot counts.
    return dot ? dot + 1 : name;
}

namespace {

// The index key of a name: upper-cased character by character as
// WSQL_CaseCompare compares them, so that equal keys are names it finds equal.
std::string nameKey(const char* name) {
    std::string key(name);
    for (char& c : key) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return key;
}

WSQL_Column* lookUp(const std::unordered_map<std::string, WSQL_Column*>& index, const std::string& key) {
    auto it = index.find(key);
    return it == index.end() ? nullptr : it->second;
}

}  // namespace

int WSQL_Table::addColumn(WSQL_Column* column, bool atFront) {
    BSS1_MutexLock g(&indexMu_);
    int rc = atFront ? columns_->AddEntry(column) : columns_->AppendEntry(column);
    // The list is tried first: when it refuses, the indexes are left as they were and still match
    // the list.
    if (rc != 0) return rc;
    // At the front a column becomes the first of its name; at the end it is
    // the first only when no other bears the name.
    auto index = [&](std::unordered_map<std::string, WSQL_Column*>& map, const char* name) {
        // operator[] replaces any entry for the key, while emplace leaves an existing one alone.
        if (atFront) map[nameKey(name)] = column;
        else map.emplace(nameKey(name), column);
    };
    index(byColumn_, column->ColName());
    if (column->HasAttrName()) index(byAttr_, column->AttrName());
    return 0;
}

int WSQL_Table::AppendColumn(WSQL_Column* column) { return addColumn(column, false); }

int WSQL_Table::InsertColumn(WSQL_Column* column) { return addColumn(column, true); }

WSQL_Column* WSQL_Table::GetColumn(const char* name) const {
    if (!name) return nullptr;
    // The key is built before locking so that the lock covers only the probe.
    const std::string key = nameKey(name);
    BSS1_MutexLock g(&indexMu_);
    return lookUp(byColumn_, key);
}

WSQL_Column* WSQL_Table::GetAttr(const char* name) const {
    if (!name) return nullptr;
    const std::string key = nameKey(name);
    BSS1_MutexLock g(&indexMu_);
    return lookUp(byAttr_, key);
}

void WSQL_Table::Dump(int level) const {
    RAS1_Printf(RAS1_THIS, __LINE__, "Table: %s[%s]", tableName_.c_str(), objectName_.c_str());
    if (level == 0) return;
    LinkedListIter it(columns_);
    while (auto* c = static_cast<WSQL_Column*>(it.Next())) c->Dump();
}
