// bss1text: small text helpers shared by the platform and the programs on
// it: trimming, a case-blind prefix test, reading a whole file.
#pragma once

#include <string>
#include <string_view>

// The blanks of isspace in the C locale, the default set of BSS1_Trim.
inline constexpr std::string_view kBSS1_Space = " \t\n\v\f\r";

// `s` without the characters of `blanks` at either end (a view into `s`).
std::string_view BSS1_Trim(std::string_view s, std::string_view blanks = kBSS1_Space);

// `s` without the characters of `blanks` at its end (a view into `s`).
std::string_view BSS1_TrimEnd(std::string_view s, std::string_view blanks = kBSS1_Space);

// Does `s` begin with `prefix`, ASCII letters compared without case?
bool BSS1_StartsWithNoCase(std::string_view s, std::string_view prefix);

// Reads the whole file at `path` into *out (emptied first). 0, or the errno
// of the failed open or read (ENOENT when there is no such file).
int BSS1_ReadFile(const std::string& path, std::string* out);

// Appends `text` to *out as a JSON string, quotes included: the quote, the
// backslash and control characters escaped, valid UTF-8 kept, any other
// byte written as \u00XX, so that the result is always valid JSON.
void BSS1_AppendJson(std::string* out, std::string_view text);
