// kuidetail: recording the detail line of a refusal.
#include "kuidetail.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Bytes of a value kuiShown keeps before cutting; a longer value shows its first 40 bytes, or
// fewer at a character boundary, then "...".
constexpr size_t kShownBytes = 40;
std::string detail;

}  // namespace

void kuiDetail(const char* field, const char* format, ...) {
    // The first refusal wins: later calls return here until kuiClearDetail empties the line.
    if (!detail.empty()) return;
    char text[KUI_DETAIL_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    detail = std::string(field ? field : "") + ": " + text;
    // The field name and ": " count toward the bound too, so a long field leaves less room for the
    // text.
    if (detail.size() >= KUI_DETAIL_SIZE) detail.resize(KUI_DETAIL_SIZE - 1);
}

std::string kuiShown(const char* value) {
    if (!value) return "(none)";
    size_t n = strlen(value);
    std::string shown(1, '"');
    if (n <= kShownBytes) return shown.append(value).append(1, '"');
    // Back up over continuation bytes so that no character is split.
    size_t cut = kShownBytes;
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) cut--;
    return shown.append(value, cut).append("...\"");
}

const std::string& kuiDetailText() { return detail; }

void kuiClearDetail() { detail.clear(); }
