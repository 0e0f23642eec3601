// sql1schema: the tables a hub store declares, for callers above the SQL
// layer that keep their own dictionary of them (the gateway's catalog).
//
// The answer comes from the dictionary the store loaded when it was opened
// (its declared tables and views, never the layer's own CSIT_ tables), so a
// look-up reads no row and takes no lock of the store's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SQL1_SchemaColumn {
    std::string name;     // as declared
    int16_t type;         // descriptor type code (SQL1_T_...)
    uint16_t maxLength;   // descriptor maximum length
};

struct SQL1_SchemaTable {
    std::string name;  // the store's own spelling, e.g. "ZAG.CPU_HIST"
    std::vector<SQL1_SchemaColumn> columns;  // in declaration order
};

// Looks `table` up, without regard to case, among the tables of the store of
// `server` (an LMS name or a server path; null: the local server). 0 with
// *out filled; SQL1_ST_NOTFOUND when the store has no such table, or there
// is no such server (SQL1_LastError says which); another status when the
// store cannot be opened.
[[nodiscard]] int SQL1_DescribeTable(const char* server, const char* table, SQL1_SchemaTable* out);
