// kuiexpfile: the export file's text, its name and its writing.
#include "kuiexpfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>

#include "xml_document.h"

const char* const KUI_EXPORT_COLUMNS[] = {
    "SITNAME",    "TEXT",      "PDT",        "CMD",        "ADVISE",     "AFFINITIES", "ALERTLIST",
    "AUTOSOPT",   "AUTOSTART", "DESTNODE",   "HUB",        "LOCFLAG",    "LSTCCSID",   "LSTDATE",
    "LSTRELEASE", "LSTUSRPRF", "NOTIFYARGS", "NOTIFYOPTS", "OBJECTLOCK", "PRNAMES",    "QIBSCOPE",
    "REEV_DAYS",  "REEV_TIME", "REFLEXOK",   "SENDMSGQ",   "SITINFO",    "SOURCE"};
const char* const KUI_SLOT_COLUMNS[] = {"ID",        "OBJCLASS",   "SEQUENCE", "TYPE",     "LSTDATE",
                                        "LSTUSRPRF", "LSTRELEASE", "LOCFLAG",  "RESERVED", "MAP"};

namespace {

// "<name>value</name>" as the document model writes it: escaped so that the
// parser createsit -i reads files with gives back the same value, blanks at
// its ends included (the model's writer knows where the parser would drop
// them). An all-blank value is written empty: the parser keeps none.
void element(std::string& out, const char* indent, const std::string& name, const std::string& value) {
    KSH_XML doc;
    char* text = nullptr;
    unsigned length = 0;
    int rc = doc.addElement(name.c_str(), static_cast<const char**>(nullptr));
    if (rc == 0) rc = doc.setElementValue(value.data(), (int)value.size());
    if (rc == 0) doc.closeElement();
    if (rc == 0) rc = doc.extractMessage(doc.getRoot(), &text, &length);
    if (rc != 0) throw std::bad_alloc();  // the model fails for want of memory only
    out += indent;
    out.append(text, length);
    out += "\n";
}

}  // namespace

std::string kuiExportText(const KuiExported& s) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<TABLE>\n  <ROW>\n";
    for (size_t c = 0; c < s.columns.size(); c++) {
        element(out, "    ", s.columns[c].first, s.columns[c].second);
        if (c == 0 && !s.fullName.empty()) element(out, "    ", "FULLNAME", s.fullName);
    }
    std::string list;
    for (const std::string& t : s.targets) list += (list.empty() ? "" : ",") + t;
    element(out, "    ", "DISTRIBUTION", list);
    out += "  </ROW>\n";
    for (const std::vector<std::string>& slot : s.slots) {
        out += "  <SLOT>\n";
        for (int c = 0; c < KUI_SLOT_COLUMN_COUNT && c < (int)slot.size(); c++)
            element(out, "    ", KUI_SLOT_COLUMNS[c], slot[c]);
        out += "  </SLOT>\n";
    }
    return out + "</TABLE>\n";
}

std::string kuiExportFileName(const std::string& shortName) {
    std::string out;
    for (unsigned char c : shortName) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (plain) {
            out += (char)c;
        } else {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out + ".xml";
}

