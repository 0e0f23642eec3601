// kuidetail: the detail line of a refusal. When an export file or a -p value
// is refused, the coded message says what kind of input is wrong; the detail
// line under it says which column, element or property, the value (shortened)
// and the rule it breaks, e.g. "REEV_TIME: hour 25 is outside 00-23".
//
// A run keeps one detail: the first refusal records it, later ones do not
// replace it (the first failing check is the one the message reports). The
// detail is handed to the framework with the result (setResultDetail).
#pragma once

#include <string>

// Records the detail of the refusal: `field`, ": " and the printf-formatted
// text. Ignored when the run has a detail already. The line is bounded at
// KUI_DETAIL_SIZE - 1 bytes.
void kuiDetail(const char* field, const char* format, ...) __attribute__((format(printf, 2, 3)));

// `value` for a detail line: in double quotes, at most 40 bytes of it, cut at
// a character boundary and followed by "..." when cut; "(none)" for null.
std::string kuiShown(const char* value);

// The run's detail ("" when none) and its reset (the start of every run).
const std::string& kuiDetailText();
void kuiClearDetail();

enum : int { KUI_DETAIL_SIZE = 512 };
