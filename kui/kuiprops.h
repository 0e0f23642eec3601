// kuiprops: validation of the -p properties and the UTF-8 conversion the
// command applies to names and values.
//
// Accepted property names and the column each sets (the name is replaced by
// the column's name in place, the value normalised):
//   DESC, DESCRIPTION -> TEXT (UTF-8)     FORMULA -> PDT (UTF-8, not empty)
//   ADVICE -> ADVISE (UTF-8)              ACTION -> CMD ("*NONE" when empty)
//   RUNONSTART -> AUTOSTART ("*YES"/"*NO")  SITINFO (normalised by validateVEC)
//   INTERVAL (DDD/HHMMSS into reev_days / reev_time)
//   DISTRIBUTION (the distribution list, distList)
// A value longer than its column holds (TEXT 1024 bytes, CMD 2000, SITINFO
// 256, after conversion and normalisation) or than the conversion buffer
// holds (2047 bytes: FORMULA, ADVICE) is refused with errCode 40, naming the
// property ("-p DESC"); the server would refuse it, or it could not be read.
#pragma once

class LinkedList;

// Converts `text` from the process's default code page to UTF-8 through a
// KUI_CONV_SIZE-unit UTF-16 buffer. Returns a new[] zero-filled buffer of
// KUI_CONV_SIZE bytes holding the UTF-8 text, or null when the UTF-8 form
// would not fit in KUI_CONV_SIZE - 1 bytes (nothing is ever cut).
char* kuiConvertToUtf8(const char* text);

// Validates the first `count` pairs in order; stops at the first rejected
// one (earlier pairs stay converted). Sets *distFlag when a DISTRIBUTION pair
// is met. `destinations` holds the server's event destination ids (possibly
// empty). 0 when all pairs are accepted, 1 with errCode set otherwise.
[[nodiscard]] int validatePropertyNames(int count, int* distFlag, LinkedList* destinations);

// True when the SITINFO text `sitinfo` has an item whose key is TDST in any
// letter case (blanks around the key ignored), as the SITINFO check reads it.
bool kuiHasTdstKey(const char* sitinfo);

// Checks the six digits HHMMSS of `time` for hours 00-23, minutes and
// seconds 00-59. False when they are in range; true when not, with the
// detail ("FIELD: hour 25 is outside 00-23") recorded.
bool kuiTimeDetail(const char* field, const char* time);

// Records the detail of a SITINFO text `sitinfo` that validateVEC refused
// with `result` (KUI_BADSEV ... KUI_BADITEM): the item, its value and the
// rule; `field` names where it came from ("SITINFO", "-p SITINFO").
void kuiSitinfoDetail(const char* field, const char* sitinfo, int result);
