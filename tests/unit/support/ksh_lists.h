// Small readers of the gateway's containers for its unit tests: the values
// of a list in walk order and a table's column names. Header only: the
// kit's library does not link the gateway.
#pragma once

#include <string>
#include <vector>

#include "catalog/column.h"
#include "catalog/table.h"
#include "linked_list.h"

namespace testkit {

// The values of `list` (none when null), as the type the list holds.
template <class T = void>
std::vector<T*> listValues(LinkedList* list) {
    std::vector<T*> out;
    if (list == nullptr) return out;
    LinkedListIter it(list);
    for (void* v = it.Next(); v != nullptr; v = it.Next()) out.push_back(static_cast<T*>(v));
    return out;
}

// The column names of `table` in catalog order, joined with ",".
inline std::string columnNames(const WSQL_Table* table) {
    std::string out;
    for (WSQL_Column* c : listValues<WSQL_Column>(table->Columns())) out.append(out.empty() ? "" : ",").append(c->ColName());
    return out;
}

}  // namespace testkit
