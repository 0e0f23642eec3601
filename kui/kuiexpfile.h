// kuiexpfile: a situation as an export file, the text createsit -i reads
// (doc/export-format.md), its file name in a folder, and writing it without
// ever leaving a half-written file in the place of a good one.
#pragma once

#include <string>
#include <utility>
#include <vector>

// One situation as read from the hub: the definition columns in the order
// the file lists them, the long name ("" when none), the distribution
// targets and the event-console slot rows (ten values each, in the order of
// KUI_SLOT_COLUMNS).
struct KuiExported {
    std::vector<std::pair<std::string, std::string>> columns;
    std::string fullName;
    std::vector<std::string> targets;
    std::vector<std::vector<std::string>> slots;
};

// The definition columns an export file holds (27), in file order.
extern const char* const KUI_EXPORT_COLUMNS[];
enum : int { KUI_EXPORT_COLUMN_COUNT = 27 };
// The columns of a slot row (10), in file order.
extern const char* const KUI_SLOT_COLUMNS[];
enum : int { KUI_SLOT_COLUMN_COUNT = 10 };

// The export file's text: a TABLE holding the ROW (SITNAME, FULLNAME when
// there is one, the other columns, DISTRIBUTION as a comma list) and one
// SLOT per slot row. Values are written by the document model's own writer,
// so that the parser of createsit -i reads back each value as it was.
// Throws std::bad_alloc when memory runs out.
std::string kuiExportText(const KuiExported& s);

// The file name of a situation in a folder: its short name (the hub's key,
// unique on the hub, at most 31 bytes) with every byte other than a letter,
// a digit, "_" or "-" written as "%XX" (hexadecimal), and ".xml". Two
// different names never give the same file name, and none can leave the
// folder or be hidden.
std::string kuiExportFileName(const std::string& shortName);

